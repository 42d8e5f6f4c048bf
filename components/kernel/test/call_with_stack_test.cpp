/* A call on another stack: the callee's frame lies in the given stack, the
 * arguments and the result pass through, and the caller's frame is intact
 * afterwards, also when the callee sleeps (the thread is switched out and
 * back on the other stack). */
#include <gtest/gtest.h>

#include <stdint.h>

#include "osi_api.h"
#include "osi_cpu.h"
#include "sim_harness.h"

namespace {

alignas(16) uint8_t gStack[32 * 1024];
uintptr_t gFrame;

uint32_t recordFrame(uint32_t first, uint32_t second)
{
    volatile uint32_t local = first;
    gFrame = reinterpret_cast<uintptr_t>(&local);
    if (second & 0x80000000u)
        osiThreadSleep(5);
    return local * 3 + second;
}

bool inStack(uintptr_t address)
{
    return address >= reinterpret_cast<uintptr_t>(gStack) && address < reinterpret_cast<uintptr_t>(gStack + sizeof(gStack));
}

TEST(CallWithStack, RunsTheCallOnTheGivenStackAndComesBack)
{
    struct Row {
        const char *what;
        uint32_t first, second;
        size_t top; // the stack pointer handed over: offset into the stack
    };
    const Row rows[] = {
        {"aligned top", 7, 11, sizeof(gStack)},
        {"unaligned top", 0x12345678, 1, sizeof(gStack) - 5},
        {"callee sleeps", 2, 0x80000000u, sizeof(gStack)},
    };
    for (const Row &row : rows) {
        uint32_t result = 0;
        uintptr_t frame = 0;
        volatile uint32_t guard = 0xa5a5a5a5;
        auto r = sim::runFirmware([&] {
            result = osiCallWithStack(gStack + row.top, recordFrame, row.first, row.second);
            frame = gFrame;
        });
        ASSERT_TRUE(r.finished) << row.what;
        EXPECT_EQ(result, row.first * 3 + row.second) << row.what;
        EXPECT_EQ(guard, 0xa5a5a5a5u) << row.what;
#ifdef SIM_SANITIZE
        EXPECT_FALSE(inStack(frame)) << row.what; // called on the thread's own stack there
#else
        EXPECT_TRUE(inStack(frame)) << row.what;
#endif
    }
}

} // namespace
