/* AXI DMA channel pool. */
#include "drv_axidma.h"

#include "hal_dma.h"
#include "osi_api.h"

// Lends DMA channels out of a fixed pool in gAxidmaCtx, programs their registers for a transfer,
// and passes one shared interrupt on to the callback of the channel concerned. Until drvAxidmaInit
// has run, channel_count is zero and allocation returns null. A user allocates a channel, sets its
// request map, registers a callback, starts it, and finally stops or releases it. Callers and the
// interrupt handler share the pool, so claims, callback changes and starts run in critical
// sections.
struct drvAxidmaCh {
    hal::AxidmaChannel *hw;
    uint8_t id;
    uint8_t req_id;
    uint8_t ack_id;
    bool occupied;
    drvAxidmaIsr_t isr;
    void *param;
};

namespace {

constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kResumeAborted = 0x80000000u;

struct drvAxidmaCtx_t {
    drvAxidmaCh_t axidma_channels[HAL_AXIDMA_AP_CHANNELS];
    uint32_t channel_count;
    osiPmSource_t *pm_source;
    uint32_t ch_irq_distr;
    uint32_t ch_maps[HAL_AXIDMA_HW_CHANNELS];
};

drvAxidmaCtx_t gAxidmaCtx;

bool usable(const drvAxidmaCh_t *ch) { return ch != nullptr && ch->occupied; }

/* Polls until `done` holds, at most DRV_AXIDMA_STOP_TIMEOUT_US: a stuck
 * engine must not hang the caller (often an interrupt handler or a port
 * being closed). */
template <typename Done>
bool pollUntil(Done done)
{
    for (uint32_t us = 0; us < DRV_AXIDMA_STOP_TIMEOUT_US; us++) {
        if (done())
            return true;
        osiDelayUS(1);
    }
    // Checks once more after the last delay, so a condition that came true in that final
    // microsecond still counts.
    return done();
}

bool waitStopped(hal::AxidmaChannel &hw)
{
    return pollUntil([&] { return (hw.status.read() & AXIDMA_STATUS_RUNNING) == 0; });
}

/* A request the peripheral raised after the last burst would start the next
 * user's transfer at once: serve it with a one-byte transfer into a local. */
void flushPendingRequest(drvAxidmaCh_t *ch, uint32_t stoppedConf)
{
    hal::Axidma &dma = hal::axidma();
    hal::AxidmaChannel &hw = *ch->hw;
    if ((dma.req_status.read() & (1u << ch->req_id)) == 0)
        return;
    volatile uint8_t sink = 0;
    uint32_t address = uint32_t(uintptr_t(&sink));
    hw.saddr = address;
    hw.daddr = address;
    hw.count = 1;
    hw.countp = 1;
    // stoppedConf has the start bit and both finish interrupt bits cleared, so this transfer runs
    // without enabling a finish interrupt for the callback.
    hw.conf = stoppedConf | AXIDMA_CONF_START;
    if (!pollUntil([&] { return (hw.conf.read() & AXIDMA_CONF_REQ_SEEN) != 0; }))
        OSI_LOGE("axidma ch%d: pending request not served", ch->id);
    hw.conf = stoppedConf;
    if (!waitStopped(hw))
        OSI_LOGE("axidma ch%d: flush transfer does not stop", ch->id);
    hw.count = 0;
    hw.status = hw.status.read();
}

void axidmaIsr(void *)
{
    uint32_t critical = osiEnterCritical();
    hal::Axidma &dma = hal::axidma();
    uint32_t pending = dma.irq_status.read();
    for (uint32_t n = 0; n < gAxidmaCtx.channel_count; n++) {
        if ((pending & (1u << n)) == 0)
            continue;
        drvAxidmaCh_t *ch = &gAxidmaCtx.axidma_channels[n];
        uint32_t status = ch->hw->status.read();
        // Written back before the callback runs, since the callback may start the channel again
        // and a later write could touch the new transfer's status.
        ch->hw->status = status;
        uint32_t events = 0;
        if (status & AXIDMA_STATUS_FINISHED)
            events |= AD_EVT_FINISH;
        if (status & AXIDMA_STATUS_PART_FINISHED)
            events |= AD_EVT_PART_FINISH;
        // Stop is derived from the engine being idle, whatever the configured mask. A finished
        // channel that is no longer running reports 1 | 4 = 5, so callbacks must test bits, not
        // compare values.
        if ((status & AXIDMA_STATUS_RUNNING) == 0)
            events |= AD_EVT_STOP;
        // Runs inside the critical section, so a callback has to be short and must not block.
        if (ch->isr != nullptr)
            ch->isr(events, ch->param);
    }
    osiExitCritical(critical);
}

void pmSuspend(void *, osiSuspendMode_t)
{
    hal::Axidma &dma = hal::axidma();
    gAxidmaCtx.ch_irq_distr = dma.irq_distr.read();
    for (uint32_t n = 0; n < HAL_AXIDMA_HW_CHANNELS; n++)
        gAxidmaCtx.ch_maps[n] = dma.ch[n].map.read();
}

void pmResume(void *, osiSuspendMode_t, uint32_t source)
{
    if (source & kResumeAborted)
        return;
    hal::Axidma &dma = hal::axidma();
    dma.irq_distr = gAxidmaCtx.ch_irq_distr;
    for (uint32_t n = 0; n < HAL_AXIDMA_HW_CHANNELS; n++)
        dma.ch[n].map = gAxidmaCtx.ch_maps[n];
}

const osiPmSourceOps_t gPmOps = {pmSuspend, pmResume, nullptr, nullptr};

uint32_t confFor(const drvAxidmaCfg_t *cfg)
{
    uint32_t conf = AXIDMA_CONF_START | AXIDMA_CONF_DATA_TYPE(cfg->data_type);
    if (cfg->sync_irq)
        conf |= AXIDMA_CONF_SYNC_IRQ;
    if (cfg->mask & AD_EVT_FINISH)
        conf |= AXIDMA_CONF_FINISH_IE;
    if (cfg->mask & AD_EVT_PART_FINISH)
        conf |= AXIDMA_CONF_PART_FINISH_IE;
    if (cfg->src_addr_fix)
        conf |= AXIDMA_CONF_SADDR_FIX;
    if (cfg->dst_addr_fix)
        conf |= AXIDMA_CONF_DADDR_FIX;
    if (cfg->force_trans)
        conf |= AXIDMA_CONF_FORCE_TRANS;
    return conf;
}

} // namespace

extern "C" void drvAxidmaInit(void)
{
    hal::Axidma &dma = hal::axidma();
    gAxidmaCtx.channel_count = HAL_AXIDMA_AP_CHANNELS;
    for (uint32_t n = 0; n < HAL_AXIDMA_AP_CHANNELS; n++) {
        drvAxidmaCh_t &ch = gAxidmaCtx.axidma_channels[n];
        ch.hw = &dma.ch[n];
        ch.id = uint8_t(n);
        ch.req_id = AXIDMA_REQ_NONE;
        ch.ack_id = AXIDMA_REQ_NONE;
        ch.occupied = false;
        ch.isr = nullptr;
        ch.param = nullptr;
    }
    for (uint32_t n = 0; n < HAL_AXIDMA_HW_CHANNELS; n++)
        dma.ch[n].map = AXIDMA_MAP(AXIDMA_REQ_NONE, AXIDMA_REQ_NONE);
    // One bit per pool channel: six channels give (1 << 6) - 1 = 0x3F.
    dma.irq_distr = (1u << HAL_AXIDMA_AP_CHANNELS) - 1;
    // The handler dereferences the hw pointers of the pool entries, so these are filled in before
    // it is installed and enabled.
    osiIrqSetHandler(HAL_SYSIRQ_AXIDMA, axidmaIsr, nullptr);
    osiIrqSetPriority(HAL_SYSIRQ_AXIDMA, kIrqPriority);
    osiIrqEnable(HAL_SYSIRQ_AXIDMA);
    gAxidmaCtx.pm_source = osiPmSourceCreate(OSI_MAKE_TAG('A', 'D', 'M', 'A'), &gPmOps, nullptr);
}

// Returns the lowest-numbered free channel, or null when all are taken. Search and claim share one
// critical section, so two callers cannot get the same slot. The request map is left from the
// previous user, so a new owner sets its own before starting.
extern "C" drvAxidmaCh_t *drvAxidmaChAllocate(void)
{
    drvAxidmaCh_t *found = nullptr;
    uint32_t critical = osiEnterCritical();
    for (uint32_t n = 0; n < gAxidmaCtx.channel_count; n++) {
        drvAxidmaCh_t *ch = &gAxidmaCtx.axidma_channels[n];
        if (!ch->occupied) {
            ch->occupied = true;
            found = ch;
            break;
        }
    }
    osiExitCritical(critical);
    return found;
}

extern "C" void drvAxidmaChSetDmamap(drvAxidmaCh_t *ch, uint8_t req, uint8_t ack)
{
    if (!usable(ch))
        return;
    ch->req_id = req;
    ch->ack_id = ack;
    ch->hw->map = AXIDMA_MAP(req, ack);
}

extern "C" void drvAxidmaChRegisterIsr(drvAxidmaCh_t *ch, drvAxidmaIsr_t isr, void *param)
{
    if (!usable(ch))
        return;
    uint32_t critical = osiEnterCritical();
    ch->isr = isr;
    ch->param = param;
    osiExitCritical(critical);
}

extern "C" bool drvAxidmaChStart(drvAxidmaCh_t *ch, const drvAxidmaCfg_t *cfg)
{
    if (!usable(ch) || cfg == nullptr || cfg->data_size == 0 || cfg->part_trans_size == 0)
        return false;
    hal::Axidma &dma = hal::axidma();
    uint32_t critical = osiEnterCritical();
    dma.gconf = dma.gconf.read() | AXIDMA_GCONF_ENABLE;
    ch->hw->saddr = cfg->src_addr;
    ch->hw->daddr = cfg->dst_addr;
    ch->hw->count = cfg->data_size;
    ch->hw->countp = cfg->part_trans_size;
    // Written last because it carries the start bit: the engine must find addresses and counts in
    // place.
    ch->hw->conf = confFor(cfg);
    osiExitCritical(critical);
    return true;
}

extern "C" uint32_t drvAxidmaChStop(drvAxidmaCh_t *ch)
{
    if (!usable(ch))
        return 0;
    hal::AxidmaChannel &hw = *ch->hw;
    uint32_t stopped =
        hw.conf.read() & ~(AXIDMA_CONF_START | AXIDMA_CONF_FINISH_IE | AXIDMA_CONF_PART_FINISH_IE);
    hw.conf = stopped;
    if (!waitStopped(hw)) {
        /* Leave the registers alone: the count is still the engine's. */
        OSI_LOGE("axidma ch%d does not stop", ch->id);
        return hw.count.read();
    }
    // Has to be read before it is cleared below. A 256-byte transfer that returns 56 had moved 200
    // bytes.
    uint32_t count = hw.count.read();
    hw.countp = 0;
    hw.count = 0;
    hw.status = hw.status.read();
    flushPendingRequest(ch, stopped);
    return count;
}

extern "C" void drvAxidmaChRelease(drvAxidmaCh_t *ch)
{
    if (!usable(ch))
        return;
    // Stopping may poll for milliseconds, so it stays outside the critical section. The callback
    // is still registered meanwhile and can be called until the lines below clear it.
    drvAxidmaChStop(ch);
    uint32_t critical = osiEnterCritical();
    ch->isr = nullptr;
    ch->param = nullptr;
    ch->occupied = false;
    osiExitCritical(critical);
}

extern "C" bool drvAxidmaChBusy(drvAxidmaCh_t *ch)
{
    // An unusable handle counts as busy, so a caller that checks first does not start on it;
    // waiting for it to become idle would never end.
    if (!usable(ch))
        return true;
    return (ch->hw->status.read() & AXIDMA_STATUS_RUNNING) != 0;
}

extern "C" void drvAxidmaStopAll(void)
{
    hal::Axidma &dma = hal::axidma();
    // Clears the start bit on allocated and free channels alike, without waiting. Ownership and
    // callbacks stay, so owners still release their channels.
    for (uint32_t n = 0; n < HAL_AXIDMA_AP_CHANNELS; n++)
        dma.ch[n].conf = dma.ch[n].conf.read() & ~AXIDMA_CONF_START;
}

extern "C" uint8_t drvAxidmaChId(const drvAxidmaCh_t *ch) { return ch != nullptr ? ch->id : 0xff; }
