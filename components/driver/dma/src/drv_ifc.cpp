/* IFC peripheral DMA: descriptor table, channel managers, transfers. */
#include "drv_ifc.h"

#include "hal_dma.h"
#include "osi_api.h"

// Moves data between memory and peripherals over hardware channels borrowed from two managers, one
// always-on and one for applications. drvIfcChannelInit binds a handle to its row of gIfcDescs and
// must come first, since the other calls refuse a handle without a row. An always-on channel is
// requested once and kept across starts; an application channel is released and taken anew at each
// start. Later access goes through ownedRegs, because an application channel may have passed to
// another user in the meantime.
struct drvIfcManager {
    // Chooses between asking the get_ch register for a channel and searching the bitmap. With
    // get_ch the bitmap is updated but does not decide.
    bool use_get_ch;
    uint8_t ch_count;
    uint32_t bitmap; /* free channels */
    uint32_t reg_base;
};

/* The module's feature record as far as this driver reads it (its owner lays
 * it out; the channel count of the application manager is at byte 12). */
struct zvModelFeatureView;
extern "C" const zvModelFeatureView zv_model_feature_ctx __attribute__((weak));

namespace {

constexpr uint8_t kNoChannel = 255;
constexpr uint32_t kWaitStepMs = 60;
constexpr uint8_t kDefaultApChannels = 7;
constexpr uint32_t kFeatureApIfcCountOffset = 12;

drvIfcManager gAonIfcManager = {true, HAL_IFC_AON_HW_CHANNELS, 0x3, REG_IFC_AON_BASE};
drvIfcManager gApIfcManager = {true, kDefaultApChannels, (1u << kDefaultApChannels) - 1, REG_IFC_AP_BASE};
bool gApCountApplied = false;
// Shared by the waiters of all channels, so a wake-up is a reason to try again, not a promise of a
// channel.
osiSemaphore_t *gWaitSema = nullptr;

constexpr uint32_t tag(char a, char b, char c, char d) { return OSI_MAKE_TAG(a, b, c, d); }

// The mode word supplies the request line, the default width and the auto-disable flag; program
// adds the enable bit to it.
const drvIfcDesc_t gIfcDescs[] = {
    {tag('D', 'U', 'R', 'T'), DRV_IFC_RX, 0x0114, &gAonIfcManager},
    {tag('D', 'U', 'R', 'T'), DRV_IFC_TX, 0x0014, &gAonIfcManager},
    {tag('S', 'P', 'I', '1'), DRV_IFC_RX, 0x0514, &gApIfcManager},
    {tag('S', 'P', 'I', '1'), DRV_IFC_TX, 0x0414, &gApIfcManager},
    {tag('S', 'P', 'I', '2'), DRV_IFC_RX, 0x0714, &gApIfcManager},
    {tag('S', 'P', 'I', '2'), DRV_IFC_TX, 0x0614, &gApIfcManager},
    {tag('S', 'D', 'C', '1'), DRV_IFC_RX, 0x0134, &gApIfcManager},
    {tag('S', 'D', 'C', '1'), DRV_IFC_TX, 0x0034, &gApIfcManager},
    {tag('S', 'D', 'C', '2'), DRV_IFC_RX, 0x0334, &gApIfcManager},
    {tag('S', 'D', 'C', '2'), DRV_IFC_TX, 0x0234, &gApIfcManager},
    {tag('C', 'A', 'M', '1'), DRV_IFC_RX, 0x1334, &gApIfcManager},
};

// Takes effect once, before the first application channel is taken: a later run would mark
// channels in use as free. A feature byte of 4 gives ch_count 4 and bitmap (1 << 4) - 1 = 0xF; a
// value above the hardware's channel count is cut to it.
void applyApChannelCount()
{
    if (gApCountApplied)
        return;
    gApCountApplied = true;
    uint8_t count = kDefaultApChannels;
    if (&zv_model_feature_ctx != nullptr)
        count = reinterpret_cast<const uint8_t *>(&zv_model_feature_ctx)[kFeatureApIfcCountOffset];
    if (count > HAL_IFC_AP_HW_CHANNELS)
        count = HAL_IFC_AP_HW_CHANNELS;
    gApIfcManager.ch_count = count;
    gApIfcManager.bitmap = (1u << count) - 1;
}

hal::IfcChannel *channelRegs(const drvIfcManager *mgr, uint8_t id)
{
    // The first 16 bytes of the block are not a channel, so channel 0 sits at offset 16 and
    // channel 2 at 48.
    return reinterpret_cast<hal::IfcChannel *>(uintptr_t(mgr->reg_base + 16u * (id + 1u)));
}

bool autoDisable(const drvIfcChannel_t *ch) { return (ch->ifc_desc->mode & IFC_CONTROL_AUTO_DISABLE) != 0; }

uint32_t descRequest(const drvIfcChannel_t *ch) { return IFC_CONTROL_REQ(ch->ifc_desc->mode); }

/* An application-manager channel that disabled itself may already serve
 * another user: it is ours only while it still carries our request line. */
hal::IfcChannel *ownedRegs(const drvIfcChannel_t *ch)
{
    if (ch == nullptr || ch->ifc_desc == nullptr || ch->hwp_channel == nullptr)
        return nullptr;
    auto *hw = static_cast<hal::IfcChannel *>(ch->hwp_channel);
    if (ch->ifc_desc->mgr == &gApIfcManager && IFC_CONTROL_REQ(hw->control.read()) != descRequest(ch))
        return nullptr;
    return hw;
}

bool takeId(drvIfcManager *mgr, uint8_t *id)
{
    if (mgr->use_get_ch) {
        int32_t got = int32_t(reinterpret_cast<hal::Ifc *>(uintptr_t(mgr->reg_base))->get_ch.read());
        // The register is read as signed, so a value with the top bit set is negative and means no
        // channel. With ch_count 7, ids 0 to 6 pass and 7 is refused.
        if (got < 0 || got >= mgr->ch_count)
            return false;
        mgr->bitmap &= ~(1u << got);
        *id = uint8_t(got);
        return true;
    }
    for (uint8_t n = 0; n < mgr->ch_count; n++) {
        if (mgr->bitmap & (1u << n)) {
            mgr->bitmap &= ~(1u << n);
            *id = n;
            return true;
        }
    }
    return false;
}

void giveBack(drvIfcManager *mgr, hal::IfcChannel *hw, uint8_t id)
{
    hw->control = IFC_CONTROL_DISABLE | (IFC_REQ_NONE << IFC_CONTROL_REQ_SHIFT);
    mgr->bitmap |= 1u << id;
}

bool waitIdle(hal::IfcChannel *hw)
{
    for (uint32_t us = 0; us <= DRV_IFC_IDLE_TIMEOUT_US; us++) {
        // One read has to show both conditions: a disabled channel whose FIFO still holds data is
        // not ready for a new user.
        if ((hw->status.read() & (IFC_STATUS_ENABLED | IFC_STATUS_FIFO_EMPTY)) == IFC_STATUS_FIFO_EMPTY)
            return true;
        osiDelayUS(1);
    }
    return false;
}

bool requestChannel(drvIfcChannel_t *ch)
{
    drvIfcManager *mgr = ch->ifc_desc->mgr;
    if (mgr == &gApIfcManager)
        applyApChannelCount();
    uint32_t critical = osiEnterCritical();
    uint8_t id = kNoChannel;
    bool ok = takeId(mgr, &id);
    if (ok) {
        hal::IfcChannel *hw = channelRegs(mgr, id);
        /* A channel that never quiesces is handed back rather than waited
         * for without end. */
        if (waitIdle(hw)) {
            // Puts our request line into the channel while the critical section is still held;
            // ownedRegs recognises an application channel by it. The transfer itself starts later,
            // in program.
            hw->control = ch->ifc_desc->mode;
            ch->hwp_channel = hw;
            ch->channel_id = id;
        } else {
            giveBack(mgr, hw, id);
            ok = false;
        }
    }
    osiExitCritical(critical);
    if (!ok) {
        uint32_t name = ch->ifc_desc->name;
        OSI_LOGW("ifc: no channel for %c%c%c%c dir %d", char(name), char(name >> 8), char(name >> 16),
                 char(name >> 24), int(ch->ifc_desc->dir));
        return false;
    }
    if (gWaitSema == nullptr)
        gWaitSema = osiSemaphoreCreate(1, 1);
    return true;
}

} // namespace

extern "C" bool drvIfcChannelInit(drvIfcChannel_t *ch, uint32_t name, drvIfcDirection_t dir)
{
    if (ch == nullptr)
        return false;
    // A channel still held is forgotten here, not released, so release a handle in use before
    // initialising it again.
    ch->ifc_desc = nullptr;
    ch->hwp_channel = nullptr;
    ch->channel_id = kNoChannel;
    for (const drvIfcDesc_t &d : gIfcDescs) {
        if (d.name == name && d.dir == dir) {
            ch->ifc_desc = &d;
            // This is a default: program takes the width from peri_size, so a caller may change it
            // after init.
            ch->peri_size = (d.mode & IFC_CONTROL_SIZE_32) ? DRV_IFC_PERI_32BIT : DRV_IFC_PERI_8BIT;
            if (d.mgr == &gApIfcManager)
                applyApChannelCount();
            /* Made here, in the caller's thread: a start from an interrupt
             * handler must find it. */
            if (gWaitSema == nullptr)
                gWaitSema = osiSemaphoreCreate(1, 1);
            return true;
        }
    }
    return false;
}

extern "C" bool drvIfcRequestChannel(drvIfcChannel_t *ch)
{
    if (ch == nullptr || ch->ifc_desc == nullptr)
        return false;
    // For an application channel this reports true without taking anything, because its hardware
    // channel is chosen at start.
    if (ch->hwp_channel != nullptr || ch->ifc_desc->mgr != &gAonIfcManager)
        return true;
    return requestChannel(ch);
}

extern "C" void drvIfcWaitChannel(drvIfcChannel_t *ch)
{
    if (ch == nullptr || ch->ifc_desc == nullptr)
        return;
    while (ch->hwp_channel == nullptr) {
        if (requestChannel(ch))
            return;
        // The wait is bounded because a channel that disables itself releases no semaphore; a
        // fresh request is needed to find it.
        if (gWaitSema != nullptr)
            osiSemaphoreTryAcquire(gWaitSema, kWaitStepMs);
        else
            osiThreadSleep(kWaitStepMs);
    }
}

namespace {

void program(drvIfcChannel_t *ch, const void *address, uint32_t size)
{
    auto *hw = static_cast<hal::IfcChannel *>(ch->hwp_channel);
    uint32_t control = (ch->ifc_desc->mode & ~IFC_CONTROL_SIZE_32) | IFC_CONTROL_ENABLE;
    if (ch->peri_size == DRV_IFC_PERI_32BIT)
        control |= IFC_CONTROL_SIZE_32;
    uint32_t critical = osiEnterCritical();
    hw->start_addr = uint32_t(uintptr_t(address));
    // Bits above IFC_TC_MASK are dropped, so a caller has to split larger transfers.
    hw->tc = size & IFC_TC_MASK;
    hw->control = control;
    osiExitCritical(critical);
}

} // namespace

extern "C" void drvIfcStart(drvIfcChannel_t *ch, const void *address, uint32_t size)
{
    if (ch == nullptr || ch->ifc_desc == nullptr)
        return;
    if (ch->ifc_desc->mgr == &gApIfcManager) {
        drvIfcReleaseChannel(ch);
        drvIfcWaitChannel(ch);
    }
    if (ch->hwp_channel == nullptr || address == nullptr || size == 0)
        return;
    program(ch, address, size);
}

extern "C" bool drvIfcTryStart(drvIfcChannel_t *ch, const void *address, uint32_t size)
{
    if (ch == nullptr || ch->ifc_desc == nullptr || address == nullptr || size == 0)
        return false;
    if (ch->ifc_desc->mgr == &gApIfcManager) {
        // The old channel goes even if no new one is free. When the request then fails, the handle
        // holds none and drvIfcGetTC returns 0 for the previous transfer.
        drvIfcReleaseChannel(ch);
        if (!requestChannel(ch))
            return false;
    }
    if (ch->hwp_channel == nullptr)
        return false;
    program(ch, address, size);
    return true;
}

extern "C" void drvIfcStop(drvIfcChannel_t *ch)
{
    hal::IfcChannel *hw = ownedRegs(ch);
    // Auto-disable channels are left to end by themselves; drvIfcReleaseChannel is the way to cut
    // one short.
    if (hw == nullptr || autoDisable(ch))
        return;
    hw->control = hw->control.read() | IFC_CONTROL_DISABLE;
}

extern "C" void drvIfcReleaseChannel(drvIfcChannel_t *ch)
{
    if (ch == nullptr || ch->ifc_desc == nullptr || ch->hwp_channel == nullptr)
        return;
    drvIfcManager *mgr = ch->ifc_desc->mgr;
    uint32_t critical = osiEnterCritical();
    /* An application channel that still carries our request line is ours
     * even when it never ran: left enabled-less but assigned, the hardware
     * would never hand it out again. */
    hal::IfcChannel *owned = ownedRegs(ch);
    // Evaluated before hwp_channel is cleared, since drvIfcIsRunning needs it. An always-on
    // channel with auto-disable that is no longer running keeps its control word.
    bool giveBackToHardware = mgr == &gApIfcManager || drvIfcIsRunning(ch) || !autoDisable(ch);
    if (owned != nullptr && giveBackToHardware)
        owned->control = IFC_CONTROL_DISABLE | (IFC_REQ_NONE << IFC_CONTROL_REQ_SHIFT);
    mgr->bitmap |= 1u << ch->channel_id;
    ch->hwp_channel = nullptr;
    ch->channel_id = kNoChannel;
    osiExitCritical(critical);
    if (gWaitSema != nullptr)
        osiSemaphoreRelease(gWaitSema);
}

extern "C" bool drvIfcFlush(drvIfcChannel_t *ch)
{
    hal::IfcChannel *hw = ownedRegs(ch);
    if (hw == nullptr)
        return false;
    hw->control = hw->control.read() | IFC_CONTROL_FLUSH;
    // True means the flush was requested, not completed; drvIfcIsFifoEmpty tells when the FIFO has
    // drained.
    return true;
}

extern "C" uint32_t drvIfcGetTC(drvIfcChannel_t *ch)
{
    hal::IfcChannel *hw = ownedRegs(ch);
    return hw != nullptr ? (hw->tc.read() & IFC_TC_MASK) : 0;
}

extern "C" bool drvIfcIsFifoEmpty(drvIfcChannel_t *ch)
{
    hal::IfcChannel *hw = ownedRegs(ch);
    // A channel no longer ours counts as empty, so a loop waiting for the FIFO to drain ends
    // instead of watching another user's.
    return hw == nullptr || (hw->status.read() & IFC_STATUS_FIFO_EMPTY) != 0;
}

extern "C" bool drvIfcIsRunning(drvIfcChannel_t *ch)
{
    hal::IfcChannel *hw = ownedRegs(ch);
    // Needs both tests: a channel without auto-disable can still be enabled when its count has
    // reached zero, and that does not count as running.
    return hw != nullptr && (hw->status.read() & IFC_STATUS_ENABLED) != 0 && (hw->tc.read() & IFC_TC_MASK) != 0;
}
