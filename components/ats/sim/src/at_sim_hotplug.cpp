// SIM hot-plug on the AT side: the SIM-detect service reports a debounced
// insertion or removal of a card; the AT event thread shows it ("+ZSLOTSTAT",
// "+ZSIMSTAT" as the maker's settings ask, "+SIMSTAT"), takes a removed card
// as gone, tells the modem that the slot emptied or filled, and calls the
// application's hot-plug callback.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'H', 'P')

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "at_sim_internal.h"
#include "ats_cfw.h"
#include "ats_sim.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "drv_md_ipc.h"
#include "osi_api.h"
#include "srv_sim_detect.h"
#include "zorv_at_event.h"
#include "zorv_setting_nv.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_sim.h"

using namespace atsim;

namespace {

constexpr uint8_t kSimDetectGpio = 4;

// What the detect service reported, packed into the callback's context so
// that nothing is allocated in interrupt context: bits 0..3 the detector
// number, bit 8 connected, bit 9 the no-SIM report.
constexpr uint32_t kConnected = 1u << 8, kReportNoSim = 1u << 9;

bool calibrationBoot() { return osiGetBootMode() == OSI_BOOTMODE_CALIB; }

void hotPlugProc(void *ctx)
{
    const uint32_t packed = uint32_t(uintptr_t(ctx));
    const uint8_t num = uint8_t(packed & 0x0F);
    const bool connect = (packed & kConnected) != 0;
    const bool reportNoSim = (packed & kReportNoSim) != 0;
    const uint8_t slot = num == 1 ? 0 : 1;
    char text[40];
    if (zorv_at_current_setting.slot_stat_urc != 0) {
        snprintf(text, sizeof text, "+ZSLOTSTAT: %d,%d", slot, connect);
        zorv_urc_send(nullptr, text, unsigned(strlen(text)), URC_OUT_METHOD_UNICAST);
    }
    uint8_t sim = slot;
    int modemNum = num;
    if (zv_model_feature_ctx.dsim_feature == DSIM_DSSS) {
        const uint8_t inUse = zv_sim_get_operate_id();
        if (slot != inUse) {
            OSI_LOGI("sim not care about:%d/%d", slot, inUse);
            if (gUserSimHotPlugCB != nullptr)
                gUserSimHotPlugCB(slot, connect);
            return;
        }
        sim = 0;
        modemNum = 1;
    }
    if (zorv_at_current_setting.sim_stat_urc == 1) {
        snprintf(text, sizeof text, sim == 0 ? "+ZSIMSTAT: %d,%d" : "+ZSIMSTATDS: %d,%d", 1, connect);
        zorv_urc_send(nullptr, text, unsigned(strlen(text)), URC_OUT_METHOD_UNICAST);
    }
    if (!connect && reportNoSim) {
        // The modem's own form of "no SIM": the initialisation machine takes
        // the card as gone.
        const osiEvent_t noSim = {EV_CFW_INIT_IND, 0, 0, CFW_EVENT_PARAM3(sim, 1, 0)};
        osiEventSend(atEngineGetThreadId(), &noSim);
    }
    snprintf(text, sizeof text, "+SIMSTAT: %d,%d", num, connect);
    if (num == 1)
        atCmdRespSimUrcText(0, text);
    const bool tellModem = !connect || (zorv_cfw_init_done[sim] == 0 && gAtSetting.sim[sim].flight_mode != 0);
    if (tellModem) {
        OSI_LOGI("ipc_notify_sim_detect: convert_num:%d num:%d connect:%d", modemNum, num, connect);
        zv_nw_set_cxreg_reject_status(uint8_t(sim), 0);
        if (!calibrationBoot()) {
            ipc_notify_sim_detect(modemNum, connect);
            // The card that comes next may be another one: its ICCID must
            // not be compared with the one that left.
            if (!connect)
                zorv_active_sim_poweroff(uint8_t(sim));
        }
    }
    if (gUserSimHotPlugCB != nullptr)
        gUserSimHotPlugCB(slot, connect);
}

} // namespace

extern "C" {

void atCfwSimHotPlugCB(uint8_t num, bool connect)
{
    uint32_t packed = num & 0x0F;
    if (connect)
        packed |= kConnected;
    else if ((num & 0xF0) == 0)
        packed |= kReportNoSim;
    osiThreadCallback(atEngineGetThreadId(), hotPlugProc, reinterpret_cast<void *>(uintptr_t(packed)));
}

uint8_t atCfwSimInitStatus(uint8_t nSim) { return nSim < 2 ? gAtCfwCtx.init_status[nSim] : 0; }

// Power-on: SIM 0's holder on GPIO 4, its interrupt as the system setting
// says (the SIM family's start-up switches it afterwards).
void zorv_sim_hotplug_interruput_init(void)
{
    if (!srvSimDetectRegister(1, kSimDetectGpio, atCfwSimHotPlugCB))
        OSI_LOGE("sim hot plug line init failed");
}

} // extern "C"
