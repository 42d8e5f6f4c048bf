/* The interrupt controller interface: handler table, line control, the
 * dispatcher called by the port's IRQ entry, and the controller's shadow for
 * reprogramming after a power-down. */
#include <string.h>

#include "hal_chip.h"
#include "hal_gic.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "osi_profile.h"
#include "task.h"

namespace {

constexpr uint32_t kLineCount = HAL_IRQ_LINE_COUNT;
constexpr uint32_t kDumpEntryBytes = 14;
constexpr uint32_t kDefaultPriorityWord = 0x00000080u;
constexpr uint32_t kTargetWord = 0x01010101u;

struct IrqEntry {
    osiIrqHandler_t handler;
    void *ctx;
};

struct IrqContext {
    uint32_t enable[4];
    uint32_t priority[31];
    uint32_t target[31];
    uint32_t config[8];
    uint32_t group[4];
    uint32_t pmr;
    uint32_t bpr;
};

IrqEntry gIrqHandlers[kLineCount];
uint32_t gIrqCounts[kLineCount];
IrqContext gIrqShadow;

bool validLine(uint32_t irqn) { return irqn < kLineCount; }

void putLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

extern "C" void osiIrqInit(void)
{
    hal::GicDistributor &d = hal::gicd();
    hal::GicCpuInterface &c = hal::gicc();
    memset(gIrqHandlers, 0, sizeof(gIrqHandlers));
    memset(gIrqCounts, 0, sizeof(gIrqCounts));

    d.ctlr = 0;
    for (int i = 0; i < 4; i++)
        d.icenabler[i] = 0xffffffffu;
    for (int i = 0; i < 31; i++) {
        d.ipriorityr[i] = kDefaultPriorityWord;
        d.itargetsr[i] = kTargetWord * 0x11u;
    }
    /* Every line in group 1 (IRQ) except the fatal-error line, which is group
     * 0 and arrives as FIQ. */
    for (int i = 0; i < 4; i++) {
        uint32_t word = 0xffffffffu;
        if (HAL_SYSIRQ_FIQ_LINE / 32 == uint32_t(i))
            word &= ~(1u << (HAL_SYSIRQ_FIQ_LINE % 32));
        d.igroupr[i] = word;
    }
    c.pmr = 0xff;
    c.bpr = 0;
    d.ctlr = GICD_CTLR_ENABLE_GRP0 | GICD_CTLR_ENABLE_GRP1;
    c.ctlr = GICC_CTLR_ENABLE_GRP0 | GICC_CTLR_ENABLE_GRP1 | GICC_CTLR_FIQ_EN;
    osiIrqEnable(HAL_SYSIRQ_FIQ_LINE);
}

extern "C" bool osiIrqSetHandler(uint32_t irqn, osiIrqHandler_t handler, void *ctx)
{
    if (!validLine(irqn))
        return false;
    uint32_t critical = osiEnterCritical();
    gIrqHandlers[irqn].handler = handler;
    gIrqHandlers[irqn].ctx = ctx;
    osiExitCritical(critical);
    return true;
}

extern "C" bool osiIrqEnable(uint32_t irqn)
{
    if (!validLine(irqn))
        return false;
    hal::gicd().isenabler[irqn / 32] = 1u << (irqn % 32);
    return true;
}

extern "C" bool osiIrqDisable(uint32_t irqn)
{
    if (!validLine(irqn))
        return false;
    hal::gicd().icenabler[irqn / 32] = 1u << (irqn % 32);
    return true;
}

extern "C" bool osiIrqEnabled(uint32_t irqn)
{
    if (!validLine(irqn))
        return false;
    return (hal::gicd().isenabler[irqn / 32] & (1u << (irqn % 32))) != 0;
}

extern "C" bool osiIrqSetPriority(uint32_t irqn, uint32_t priority)
{
    if (!validLine(irqn))
        return false;
    uint32_t critical = osiEnterCritical();
    hal::Reg<> &word = hal::gicd().ipriorityr[irqn / 4];
    unsigned shift = (irqn % 4) * 8;
    word = (word & ~(0xffu << shift)) | ((priority & 0xffu) << shift);
    osiExitCritical(critical);
    return true;
}

extern "C" uint32_t osiIrqGetPriority(uint32_t irqn)
{
    if (!validLine(irqn))
        return 0;
    return (hal::gicd().ipriorityr[irqn / 4] >> ((irqn % 4) * 8)) & 0xffu;
}

extern "C" void osiIrqSuspend(void)
{
    hal::GicDistributor &d = hal::gicd();
    for (int i = 0; i < 4; i++) {
        gIrqShadow.enable[i] = d.isenabler[i];
        gIrqShadow.group[i] = d.igroupr[i];
    }
    for (int i = 0; i < 31; i++) {
        gIrqShadow.priority[i] = d.ipriorityr[i];
        gIrqShadow.target[i] = d.itargetsr[i];
    }
    for (int i = 0; i < 8; i++)
        gIrqShadow.config[i] = d.icfgr[i];
    gIrqShadow.pmr = hal::gicc().pmr;
    gIrqShadow.bpr = hal::gicc().bpr;
}

extern "C" void osiIrqResume(uint32_t mode, bool aborted)
{
    (void)mode;
    if (aborted)
        return;
    hal::GicDistributor &d = hal::gicd();
    hal::GicCpuInterface &c = hal::gicc();
    d.ctlr = 0;
    for (int i = 0; i < 4; i++) {
        d.igroupr[i] = gIrqShadow.group[i];
        d.icenabler[i] = 0xffffffffu;
        d.isenabler[i] = gIrqShadow.enable[i];
    }
    for (int i = 0; i < 31; i++) {
        d.ipriorityr[i] = gIrqShadow.priority[i];
        d.itargetsr[i] = gIrqShadow.target[i];
    }
    for (int i = 0; i < 8; i++)
        d.icfgr[i] = gIrqShadow.config[i];
    c.pmr = gIrqShadow.pmr;
    c.bpr = gIrqShadow.bpr;
    d.ctlr = GICD_CTLR_ENABLE_GRP0 | GICD_CTLR_ENABLE_GRP1;
    c.ctlr = GICC_CTLR_ENABLE_GRP0 | GICC_CTLR_ENABLE_GRP1 | GICC_CTLR_FIQ_EN;
}

extern "C" bool osiIrqPending(void)
{
    /* The highest pending interrupt the CPU interface would deliver. */
    return (hal::gicc().hppir & 0x3ffu) != GICC_IAR_SPURIOUS;
}

extern "C" int osiIrqDump(void *mem, int size)
{
    const int needed = int(2 + kLineCount * kDumpEntryBytes);
    if (mem == nullptr)
        return needed;
    if (size < needed)
        return -1;
    auto *p = static_cast<uint8_t *>(mem);
    p[0] = uint8_t(kLineCount);
    p[1] = 0;
    p += 2;
    for (uint32_t line = 0; line < kLineCount; line++, p += kDumpEntryBytes) {
        p[0] = uint8_t(line);
        p[1] = 0;
        putLe32(p + 2, gIrqCounts[line]);
        putLe32(p + 6, uint32_t(uintptr_t(gIrqHandlers[line].handler)));
        putLe32(p + 10, uint32_t(uintptr_t(gIrqHandlers[line].ctx)));
    }
    return needed;
}

/* Called by the port's IRQ entry with the acknowledge value. Handlers run
 * with IRQs enabled, so a line of better priority may interrupt them. Each
 * handled line is framed in the profile ring; a spurious acknowledge (no
 * line of ours) leaves a single mark so that the tool can count them. */
extern "C" void vApplicationIRQHandler(uint32_t ack)
{
    uint32_t line = ack & 0x3ffu;
    if (line >= kLineCount) {
        osiProfileIrqEnter(OSI_PROFILE_SPURIOUS_IRQ);
        return;
    }
    osiProfileIrqEnter(line);
    cpuEnableIrq();
    gIrqCounts[line]++;
    IrqEntry entry = gIrqHandlers[line];
    if (entry.handler != nullptr)
        entry.handler(entry.ctx);
    cpuDisableIrq();
    osiProfileIrqExit(line);
}

/* The only FIQ source is the fatal-error line: it ends in the blue screen.
 * The simulated core keeps no record of the interrupted code, so the fault
 * address and the interrupted status are unknown (zero). */
extern "C" void vApplicationFIQHandler(void) { osiExceptionToBlueScreen(CPSR_MODE_FIQ, 0, 0); }
