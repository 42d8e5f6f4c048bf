/* The blue-screen context and the core dump that the next boot logs. */
#include "hal_blue_screen.h"

#include <string.h>

#include "FreeRTOS.h"
#include "calclib.h"
#include "hal_cache.h"
#include "osi_mem.h"
#include "osi_profile.h"
#include "osi_time.h"
#include "osi_trace.h"
#include "task.h"

/* Neighbours referenced weakly: the build revision text and the modem IPC
 * layer are absent from some builds, and the dump does without them. */
extern "C" const char gBuildRevision[] OSI_WEAK;
extern "C" const char *ipc_get_cp_assert_cause(void) OSI_WEAK;

extern "C" {
/* The one-line text sent to the diag tool and the trace. */
char gBlueScreenInfo[90] = "!!! BLUE SCREEN pc/0x00000000 lr/0x00000000 sp/0x00000000 cpsr/0x00000000 spsr/0x00000000";
}

namespace {

constexpr size_t kPcField = 21;
constexpr size_t kLrField = 35;
constexpr size_t kSpField = 49;
constexpr size_t kCpsrField = 65;
constexpr size_t kSpsrField = 81;
static_assert(sizeof(gBlueScreenInfo) == 90, "89 characters and the NUL");

constexpr char kEndMarker[8] = "COREEND";
constexpr uint32_t kCpAssertWaitMs = 1000;
constexpr uint32_t kSectionHead = sizeof(halBscoreSectHeader_t);
/* Room kept for the end marker, so that a full dump still ends with it. */
constexpr uint32_t kEndReserve = kSectionHead + sizeof(kEndMarker);

struct MemRegion {
    uint32_t start;
    uint32_t end;
};
constexpr MemRegion kRamRegions[] = {
    {CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_PHY_ADDRESS + CONFIG_SRAM_SIZE},
    {CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_PHY_ADDRESS + CONFIG_RAM_SIZE},
};

halBscoreSectArmv7aReg_t gBlueScreenContext;

/* Scratch for the heap sections, which are gathered before their size is
 * known; static because the blue screen runs on a small stack. */
union {
    osiMemErrorBlock_t errors[HAL_BSCORE_HEAP_ERROR_MAX];
    osiMemRecord_t records[HAL_BSCORE_HEAP_RECORD_MAX];
} gHeapScratch;

uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

uint32_t boundedLength(const char *text, uint32_t max)
{
    uint32_t n = 0;
    while (text != nullptr && n < max && text[n] != '\0')
        n++;
    return n;
}

void putHex8(char *field, uint32_t value)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int n = 7; n >= 0; n--, value >>= 4)
        field[n] = kDigits[value & 0xf];
}

/* ---- the dump writer ---- */

class DumpWriter {
public:
    explicit DumpWriter(uint8_t *base) : base_(base) {}

    halBscoreHeader_t &header() { return *reinterpret_cast<halBscoreHeader_t *>(base_); }
    uint32_t used() const { return used_; }
    /* Section bytes still free, the end marker's room left aside. */
    uint32_t room() const { return HAL_BSCORE_HEADER_SIZE + HAL_BSCORE_SECTION_SPACE - kEndReserve - used_; }

    /* Reserves a section with `content` bytes; NULL (nothing written) when it
     * does not fit. The content area is zero. */
    uint8_t *open(uint32_t type, uint32_t content)
    {
        uint32_t size = kSectionHead + roundUp4(content);
        if (size > room())
            return nullptr;
        auto *head = reinterpret_cast<halBscoreSectHeader_t *>(base_ + used_);
        head->type = type;
        head->size = size;
        uint8_t *data = base_ + used_ + kSectionHead;
        used_ += size;
        return data;
    }

    void append(uint32_t type, const void *data, uint32_t bytes)
    {
        uint8_t *content = open(type, bytes);
        if (content != nullptr && bytes != 0)
            memcpy(content, data, bytes);
    }

    /* A text with its NUL, cut to `max` characters. */
    void appendText(uint32_t type, const char *text, uint32_t max)
    {
        uint32_t len = boundedLength(text, max);
        uint8_t *content = open(type, len + 1);
        if (content != nullptr && len != 0)
            memcpy(content, text, len);
    }

    void appendEnd()
    {
        /* Always room: every other section left it aside. */
        auto *head = reinterpret_cast<halBscoreSectHeader_t *>(base_ + used_);
        head->type = HAL_BSCORE_SECT_END;
        head->size = kEndReserve;
        memcpy(base_ + used_ + kSectionHead, kEndMarker, sizeof(kEndMarker));
        used_ += kEndReserve;
    }

private:
    uint8_t *base_;
    uint32_t used_ = HAL_BSCORE_HEADER_SIZE;
};

uint8_t *dumpBase() { return reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_CORE_DUMP_BUF_ADDRESS)); }

bool dumpValid(const halBscoreHeader_t &h)
{
    return h.tag == HAL_BSCORE_TAG && h.size > HAL_BSCORE_HEADER_SIZE && h.size <= CONFIG_CORE_DUMP_BUF_SIZE;
}

/* ---- sections ---- */

/* The thread section is filled from the kernel's task walk, whose callback
 * takes no context. */
halBscoreThread_t *gThreadCursor;
uint32_t gThreadRoom;
uint32_t gThreadCount;

void addThread(const TaskStatus_t *status)
{
    if (gThreadCount >= gThreadRoom)
        return;
    halBscoreThread_t &t = gThreadCursor[gThreadCount++];
    /* Cut to 8 bytes, without a NUL when the name fills them. */
    const char *name = status->pcTaskName;
    for (size_t n = 0; name != nullptr && n < sizeof(t.name) && name[n] != '\0'; n++)
        t.name[n] = name[n];
    t.min_free_stack = uint32_t(status->usStackHighWaterMark) * sizeof(StackType_t);
}

void appendThreads(DumpWriter &w)
{
    if (w.room() < HAL_BSCORE_THREAD_MIN_SPACE)
        return;
    /* As many threads as fit: write them in place, then size the section. */
    uint8_t *at = reinterpret_cast<uint8_t *>(&w.header()) + w.used();
    gThreadCursor = reinterpret_cast<halBscoreThread_t *>(at + kSectionHead);
    gThreadRoom = (w.room() - kSectionHead) / sizeof(halBscoreThread_t);
    gThreadCount = 0;
    uxTaskCheckSystemState(addThread);
    w.open(HAL_BSCORE_SECT_THREADS, gThreadCount * sizeof(halBscoreThread_t));
}

void appendProfile(DumpWriter &w)
{
    uint8_t *content = w.open(HAL_BSCORE_SECT_PROFILE, HAL_BSCORE_PROFILE_BYTES);
    if (content != nullptr)
        osiProfileGetLastest(content, HAL_BSCORE_PROFILE_BYTES);
}

/* [start, start + size) cut to the first RAM region it overlaps, 4-aligned. */
MemRegion clipToRam(uint32_t start, uint32_t size)
{
    uint64_t end = uint64_t(start) + size;
    for (const MemRegion &r : kRamRegions) {
        uint64_t lo = start > r.start ? start : r.start;
        uint64_t hi = end < r.end ? end : r.end;
        lo = (lo + 3) & ~uint64_t(3);
        hi &= ~uint64_t(3);
        if (lo < hi)
            return {uint32_t(lo), uint32_t(hi)};
    }
    return {0, 0};
}

void appendMemory(DumpWriter &w, uint32_t sp, uint32_t bytes)
{
    uint32_t from = sp >= HAL_BSCORE_STACK_BELOW_SP ? sp - HAL_BSCORE_STACK_BELOW_SP : 0;
    MemRegion range = clipToRam(from, bytes);
    uint32_t data_bytes = range.end - range.start;
    /* The content after the head: flags and address, then the data. */
    uint8_t *content = w.open(HAL_BSCORE_SECT_MEM, 8 + data_bytes);
    if (content == nullptr)
        return;
    auto *sect = reinterpret_cast<halBscoreSectMem_t *>(content - kSectionHead);
    sect->flags = 0;
    sect->address = range.start;
    if (data_bytes != 0)
        memcpy(sect->data, reinterpret_cast<const void *>(uintptr_t(range.start)), data_bytes);
}

bool inExternalRam(const void *p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= CONFIG_RAM_PHY_ADDRESS && a - CONFIG_RAM_PHY_ADDRESS < CONFIG_RAM_SIZE;
}

/* The modem writes its assertion text after it learns of this crash: give it
 * a second when the text is where it can write it. */
const char *cpAssertText()
{
    const char *text = ipc_get_cp_assert_cause != nullptr ? ipc_get_cp_assert_cause() : nullptr;
    if (text == nullptr || !inExternalRam(text))
        return text;
    osiElapsedTimer_t timer;
    osiElapsedTimerStart(&timer);
    for (;;) {
        osiDCacheInvalidate(text, 1);
        if (*reinterpret_cast<const volatile char *>(text) != '\0' || osiElapsedTime(&timer) >= kCpAssertWaitMs)
            break;
    }
    osiDCacheInvalidate(text, HAL_BSCORE_TEXT_MAX + 1);
    return text;
}

void appendCpRegisters(DumpWriter &w, halBscoreSectArmv7aCpReg_t *regs)
{
    memset(regs, 0, sizeof(*regs));
    if (halBscoreGetCpRegs != nullptr && !halBscoreGetCpRegs(regs))
        memset(regs, 0, sizeof(*regs));
    w.append(HAL_BSCORE_SECT_ARMV7A_CP_REG, regs, sizeof(*regs));
}

uint32_t svcStackUnusedBytes()
{
    const auto *words = reinterpret_cast<const uint32_t *>(uintptr_t(CONFIG_SVC_STACK_START));
    uint32_t n = 0;
    while (n < CONFIG_SVC_STACK_SIZE / 4 && words[n] == HAL_STACK_FILL_PATTERN)
        n++;
    return n * 4;
}

void appendHeap(DumpWriter &w)
{
    osiMemPoolStat_t stat;
    if (!osiMemPoolStat(nullptr, &stat))
        memset(&stat, 0, sizeof(stat));
    w.append(HAL_BSCORE_SECT_HEAP_STAT, &stat, sizeof(stat));

    int errors = osiMemScanError(gHeapScratch.errors, HAL_BSCORE_HEAP_ERROR_MAX);
    w.append(HAL_BSCORE_SECT_HEAP_ERROR, gHeapScratch.errors, uint32_t(errors) * sizeof(osiMemErrorBlock_t));

    int records = osiMemRecordGetLast(gHeapScratch.records, HAL_BSCORE_HEAP_RECORD_MAX);
    w.append(HAL_BSCORE_SECT_HEAP_RECORD, gHeapScratch.records, uint32_t(records) * sizeof(osiMemRecord_t));
}

#if defined(__arm__)
/* The fault and translation registers a post-mortem reads first. */
void saveCp15(uint32_t *cp15)
{
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(cp15[0]));  /* SCTLR */
    __asm__ volatile("mrc p15, 0, %0, c2, c0, 0" : "=r"(cp15[1]));  /* TTBR0 */
    __asm__ volatile("mrc p15, 0, %0, c2, c0, 1" : "=r"(cp15[2]));  /* TTBR1 */
    __asm__ volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(cp15[3]));  /* TTBCR */
    __asm__ volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(cp15[4]));  /* DACR */
    __asm__ volatile("mrc p15, 0, %0, c5, c0, 0" : "=r"(cp15[5]));  /* DFSR */
    __asm__ volatile("mrc p15, 0, %0, c5, c0, 1" : "=r"(cp15[6]));  /* IFSR */
    __asm__ volatile("mrc p15, 0, %0, c6, c0, 0" : "=r"(cp15[7]));  /* DFAR */
    __asm__ volatile("mrc p15, 0, %0, c6, c0, 2" : "=r"(cp15[8]));  /* IFAR */
    __asm__ volatile("mrc p15, 0, %0, c12, c0, 0" : "=r"(cp15[9])); /* VBAR */
    __asm__ volatile("mrc p15, 0, %0, c13, c0, 1" : "=r"(cp15[10])); /* CONTEXTIDR */
}
#else
/* The simulated core has no system control registers: they read zero. */
void saveCp15(uint32_t *) {}
#endif

} // namespace

extern "C" {

void halBlueScreenSaveContext(void)
{
    memcpy(&gBlueScreenContext.core, &gBlueScreenRegs, sizeof(gBlueScreenRegs));
    memset(gBlueScreenContext.cp15, 0, sizeof(gBlueScreenContext.cp15));
    saveCp15(gBlueScreenContext.cp15);

    const halBlueScreenRegs_t &r = gBlueScreenContext.core;
    putHex8(&gBlueScreenInfo[kPcField], r.pc);
    putHex8(&gBlueScreenInfo[kLrField], r.r[14]);
    putHex8(&gBlueScreenInfo[kSpField], r.r[13]);
    putHex8(&gBlueScreenInfo[kCpsrField], r.spsr);
    putHex8(&gBlueScreenInfo[kSpsrField], r.cpsr);
    osiTraceText(OSI_TRACE_TAG_LEVEL(LOG_TAG_KERNEL, OSI_LOG_LEVEL_ERROR), "%s", gBlueScreenInfo);
}

const char *halBlueScreenGetInfo(void) { return gBlueScreenInfo; }

const halBscoreSectArmv7aReg_t *halBlueScreenGetContext(void) { return &gBlueScreenContext; }

void halBscoreBufSave(void)
{
    uint8_t *base = dumpBase();
    DumpWriter w(base);
    if (dumpValid(w.header()))
        return;

    w.header().tag = HAL_BSCORE_TAG;
    w.header().size = HAL_BSCORE_HEADER_SIZE;
    w.header().crc = 0;
    memset(base + HAL_BSCORE_HEADER_SIZE, 0, HAL_BSCORE_SECTION_SPACE);

    w.appendText(HAL_BSCORE_SECT_BUILD_REV, gBuildRevision != nullptr ? gBuildRevision : "",
                 HAL_BSCORE_BUILD_REV_MAX);
    w.appendText(HAL_BSCORE_SECT_BLUE_SCREEN, gBlueScreenInfo, HAL_BSCORE_TEXT_MAX);
    appendThreads(w);
    appendProfile(w);
    w.append(HAL_BSCORE_SECT_ARMV7A_REG, &gBlueScreenContext, sizeof(gBlueScreenContext));
    appendMemory(w, gBlueScreenContext.core.r[13], HAL_BSCORE_STACK_BYTES);

    w.appendText(HAL_BSCORE_SECT_CP_ASSERT, cpAssertText(), HAL_BSCORE_TEXT_MAX);
    halBscoreSectArmv7aCpReg_t cp;
    appendCpRegisters(w, &cp);
    appendMemory(w, cp.r[13], HAL_BSCORE_CP_STACK_BYTES);

    uint32_t unused = svcStackUnusedBytes();
    w.append(HAL_BSCORE_SECT_SVC_STACK_UNUSED, &unused, sizeof(unused));
    appendHeap(w);
    w.appendEnd();

    w.header().size = w.used();
    w.header().crc = crc32Calc(base + HAL_BSCORE_HEADER_SIZE, w.used() - HAL_BSCORE_HEADER_SIZE);
}

osiBuffer_t halGetBscoreBuf(void)
{
    const auto &h = *reinterpret_cast<const halBscoreHeader_t *>(dumpBase());
    if (!dumpValid(h))
        return {nullptr, 0};
    return {dumpBase(), h.size};
}

void halClearBscoreBuf(void) { reinterpret_cast<halBscoreHeader_t *>(dumpBase())->tag = 0; }

} // extern "C"
