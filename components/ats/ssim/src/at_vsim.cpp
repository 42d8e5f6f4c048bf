// The SIM work modes and the registry of virtual-SIM handlers. The modem's
// questions arrive on "rpc" (cfw's ap_services.cpp) through the hooks
// installed here; the modes and handlers are written by the open API's
// soft-SIM adapter on application threads, each entry a single byte or
// pointer.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('V', 'S', 'I', 'M')

#include "ats_ssim.h"

#include <string.h>

#include "cfw_ap_services.h"
#include "osi_api.h"
#include "zv_vsim_adapt.h"

namespace {

constexpr unsigned kSims = 2;
constexpr uint8_t kDefaultAtr[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

uint8_t sim_work_mode[kSims] = {};
atVsimApduProcess_t gApduHandlers[kSims] = {};

uint16_t cardModeHook(uint8_t sim) { return atGetSimWorkMode(sim); }

uint16_t resetHook(uint8_t sim, uint8_t *atr, uint8_t *atr_size) { return atVsimReset(atr, atr_size, sim); }

uint16_t apduHook(uint8_t sim, const uint8_t *tx, uint16_t tx_size, uint8_t *rx, uint16_t *rx_size)
{
    const atVsimApduProcess_t fn = sim < kSims ? gApduHandlers[sim] : nullptr;
    if (fn == nullptr)
        return 0;
    const uint16_t room = *rx_size;
    const uint16_t sw = uint16_t(fn(const_cast<uint8_t *>(tx), tx_size, rx, rx_size, sim));
    if (*rx_size > room) /* a handler that claims more than it was given */
        *rx_size = room;
    OSI_LOGI("vsim apdu: %u bytes in, %u out, sw %04x", tx_size, *rx_size, sw);
    return sw;
}

} // namespace

extern "C" {

int setVsimHandler(atVsimApduProcess_t vim_apdu_process_fn, uint8_t nSimID)
{
    if (nSimID >= kSims)
        return -1;
    // A NULL function removes the application's: the modem's APDUs must not
    // reach a handler its owner took back. The card-mode and reset answers
    // stay, so the SIM keeps the built-in answer to reset.
    gApduHandlers[nSimID] = vim_apdu_process_fn;
    if (vim_apdu_process_fn == nullptr)
        return 0;
    const cfwVsimHooks_t hooks = {cardModeHook, resetHook, apduHook};
    cfwVsimSetHooks(nSimID, &hooks);
    return 0;
}

int atSetSimWorkMode(uint8_t type, uint8_t nSimID)
{
    if (nSimID >= kSims) {
        OSI_LOGE("sim %d work mode: no such SIM", nSimID);
        return 0;
    }
    if (type != AT_SIM_WORK_MODE_PHYSICAL && type != AT_SIM_WORK_MODE_SOFT && type != AT_SIM_WORK_MODE_EMULATED) {
        OSI_LOGE("Unknown SIM Type(%d)", type);
        return 0;
    }
    sim_work_mode[nSimID] = type;
    OSI_LOGI("sim %d work as %d", nSimID, type);
    return 0;
}

uint8_t atGetSimWorkMode(uint8_t nSimID) { return nSimID < kSims ? sim_work_mode[nSimID] : 0; }

uint16_t atVsimReset(uint8_t *ATRData, uint8_t *ATRSize, uint8_t nSimID)
{
    const zv_vsim_adapt_reset reset = nSimID < kSims ? zv_vsim_adapt_ctx[nSimID].reset : nullptr;
    if (reset != nullptr) {
        const uint8_t room = *ATRSize;
        reset(ATRData, ATRSize, nSimID);
        if (*ATRSize > room)
            *ATRSize = room;
        OSI_LOGI("vsim reset: %d bytes", *ATRSize);
        return 0;
    }
    if (*ATRSize < sizeof kDefaultAtr) {
        OSI_LOGI("vsim reset: room for %d bytes only", *ATRSize);
        return 0xFFFF;
    }
    memcpy(ATRData, kDefaultAtr, sizeof kDefaultAtr);
    *ATRSize = sizeof kDefaultAtr;
    OSI_LOGI("vsim reset: %d bytes", *ATRSize);
    return 0;
}

} // extern "C"
