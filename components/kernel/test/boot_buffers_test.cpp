/* The kernel's start-up buffers (the trace area and the profile ring): taken
 * from the heap once per boot, kept through re-initialisation, and a heap
 * that cannot hold one stops the boot with a trace and a panic. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "hal_chip.h"
#include "osi_api.h"
#include "osi_mem.h"
#include "osi_profile.h"
#include "osi_trace.h"
#include "sim_harness.h"

#include "../src/boot_internal.h"

#ifdef SIM_SANITIZE
extern "C" int __sanitizer_get_ownership(const volatile void *p);
#endif

namespace {

const unsigned kTestTag = OSI_MAKE_LOG_TAG('B', 'U', 'F', 'T');

/* Where the trace buffers' storage starts: initialised again, the buffers
 * start over in their order and the first record goes to the start of the
 * area (inside a critical section, so that nothing records in between). */
const void *traceAreaAfterInit()
{
    uint32_t critical = osiEnterCritical();
    osiTraceBufInit();
    osiTraceIdBasic(OSI_TRACE_TAG_LEVEL(kTestTag, OSI_LOG_LEVEL_INFO), 1, 0x1234, 5);
    osiTraceSetFastFetch(true);
    osiBuffer_t chunk = osiTraceBufFetch();
    osiTraceBufHandled();
    osiTraceSetFastFetch(false);
    osiExitCritical(critical);
    return chunk.ptr;
}

/* Usable bytes of the heap block at `p`; 0 when `p` is no heap block. In
 * the sanitizer build the C library's allocator serves the heap. */
int heapBlockBytes(const void *p)
{
#ifdef SIM_SANITIZE
    return __sanitizer_get_ownership(p) ? osiMemAllocSize(p) : 0;
#else
    return osiMemIsHeapPointer(p) ? osiMemAllocSize(p) : 0;
#endif
}

uint32_t heapAvail()
{
    osiMemPoolStat_t st = {};
    osiMemPoolStat(gOsiDefaultHeap, &st);
    return st.avail_size;
}

} // namespace

TEST(BootBuffers, TraceAreaAndProfileRingAreHeapBlocksKeptThroughReinit)
{
    struct Seen {
        const void *trace = nullptr, *traceAgain = nullptr;
        const uint32_t *ring = nullptr, *ringAgain = nullptr;
        int traceBlock = 0, ringBlock = 0;
        uint32_t availBefore = 0, availAfter = 0;
    };
    static Seen seen;
    seen = Seen{};
    sim::RunResult r = sim::runFirmware([] {
        uint32_t critical = osiEnterCritical(); /* no other allocation in between */
        seen.availBefore = heapAvail();
        seen.trace = traceAreaAfterInit();
        osiProfileInit();
        seen.availAfter = heapAvail();
        osiExitCritical(critical);
        seen.ring = osiProfileGetContext()->start_address;
        seen.traceBlock = heapBlockBytes(seen.trace);
        seen.ringBlock = heapBlockBytes(seen.ring);

        seen.traceAgain = traceAreaAfterInit();
        osiProfileInit();
        seen.ringAgain = osiProfileGetContext()->start_address;
    });
    ASSERT_TRUE(r.finished);
    /* Not in the static RAM window: blocks of the heap, large enough for
     * all eight trace buffers and the whole ring. */
    EXPECT_GE(seen.traceBlock, OSI_TRACE_BUF_COUNT * OSI_TRACE_BUF_SIZE) << "trace area at " << seen.trace;
    EXPECT_GE(seen.ringBlock, int(OSI_PROFILE_ENTRY_COUNT * sizeof(uint32_t))) << "profile ring at " << seen.ring;
    /* Initialising again starts over in the same storage: nothing is taken
     * from the heap again, nothing leaks. */
    EXPECT_EQ(seen.availAfter, seen.availBefore);
    EXPECT_EQ(seen.traceAgain, seen.trace);
    EXPECT_EQ(seen.ringAgain, seen.ring);
}

namespace {

/* The first error trace (the blue screen writes more after it). */
char gFirstError[160];

void keepFirstError(unsigned tag, const char *text)
{
    if (((tag >> 28) & 7) == OSI_LOG_LEVEL_ERROR && gFirstError[0] == '\0')
        snprintf(gFirstError, sizeof(gFirstError), "%s", text);
}

/* The start-up code asking for a buffer the heap cannot hold. */
__attribute__((noinline)) void *askForMoreThanTheHeap()
{
    return osiBootBufferAlloc(size_t(CONFIG_HEAP_SIZE) + 4096, "test buffer");
}

} // namespace

TEST(BootBuffers, AHeapThatCannotHoldOneStopsTheBootWithATraceAndAPanic)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "malloc belongs to the C library in the sanitizer build";
#endif
    gFirstError[0] = '\0';
    static void *got;
    got = nullptr;
    sim::RunResult r = sim::runFirmware([] {
        osiTraceSetSink(keepFirstError);
        got = askForMoreThanTheHeap();
    });
    osiTraceSetSink(nullptr);
    EXPECT_TRUE(r.panicked);
    EXPECT_FALSE(r.finished) << "the caller went on with " << got;
    /* The panic names the code that asked, not the allocator. */
    const uintptr_t asker = reinterpret_cast<uintptr_t>(&askForMoreThanTheHeap);
    EXPECT_GT(r.panicCaller, asker);
    EXPECT_LT(r.panicCaller, asker + 512);
    EXPECT_NE(strstr(gFirstError, "no heap for the test buffer"), nullptr) << gFirstError;
}

TEST(BootBuffers, ABufferTheHeapHoldsIsAHeapBlock)
{
    static int block;
    block = 0;
    sim::RunResult r = sim::runFirmware([] {
        void *p = osiBootBufferAlloc(1000, "test buffer");
        block = heapBlockBytes(p);
        osiFree(p);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_GE(block, 1000);
}
