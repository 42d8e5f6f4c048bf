// Network indications from the modem, handled on "ZUTIHandle": they keep
// the AT side's network state, pass registration and signal changes on to
// the open API's network thread, and write the unsolicited reports the host
// asked for (+CREG, +CSCON, +CIREGU, ...) through the engine's writer.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'N', 'I')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at_event.h"
#include "zv_nw.h"

// Each modem event registered in atCfwNwInit has a handler that picks the SIM out of param3.
// Registration, signal and reject-cause news is forwarded with zv_nw_send_event, while text for
// the host goes out through atCmdRespSimUrcText. The IMS, connection and +CREG reports compare
// against the last known state per SIM and stay silent when nothing changed. Both registration
// handlers end in atNwReportCreg, which queries the state afresh instead of trusting the event.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint8_t kStackRatLte = 4;
// The registration-status indication of the circuit domain.
constexpr uint8_t kRegStatusChanged = 2;

struct AT_CS_STAUTS {
    uint32_t nParam1;
    uint8_t nType;
};
AT_CS_STAUTS gCsStauts[2] = {};

// What the last +CREG report showed, per SIM; `valid` false: nothing yet.
struct CregShown {
    bool valid;
    uint8_t stat;
    uint8_t area[2];
    uint8_t cell[4];
    uint8_t act;
    // False when area, cell and act were left at zero; the report then shows the state alone.
    bool located;
};
CregShown gCregShown[2] = {};

// 255 is neither 0 nor 1, so the first IMS event of each SIM counts as a change.
uint8_t sState[2] = {255, 255};

uint8_t simOf(const osiEvent_t *event) { return CFW_EVENT_FLAG(event->param3); }

// Only for events whose param1 is a pointer, and only after its last use. In onCciotopt, for
// example, param1 is a plain number and must not come here.
void freePayload(const osiEvent_t *event)
{
    if (event->param1 != 0)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
}

void onSignalQuality(const osiEvent_t *event) { zv_nw_send_event(ZV_NW_EVENT_SIGNAL, simOf(event), 0, 0); }

void onRegStatus(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    if (sim >= 2)
        return;
    gCsStauts[sim] = {event->param1, CFW_EVENT_TYPE(event->param3)};
    // Other types are recorded above but start no report.
    if (CFW_EVENT_TYPE(event->param3) != kRegStatusChanged)
        return;
    zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, sim, 0, 0);
    zorv_deal_nw_gprs_status_ind(0, event);
    zorv_deal_ratchg_ind(2, CFW_NWGetStackRat(CFW_SIM_ID(sim)), 0, sim);
    atNwReportCreg(sim);
}

void onGprsStatus(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    zv_nw_send_event(ZV_NW_EVENT_DATA_REG, sim, 0, 0);
    zorv_deal_nw_gprs_status_ind(1, event);
    // +CREG? follows the packet domain when the circuit one has nothing.
    atNwReportCreg(sim);
}

void onNetworkInfo(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    const void *record = reinterpret_cast<const void *>(uintptr_t(event->param1));
    if (record != nullptr) {
        // Both handlers read the record in place, so it is released only after the second one.
        zorv_nw_nitz_ind_handler(sim, record);
        zorv_nw_oper_name_handler(sim, record);
    }
    freePayload(event);
}

// Takes events whose content is not used, so that their payload is still released.
void onNothing(const osiEvent_t *event) { freePayload(event); }

void onCciotopt(const osiEvent_t *event)
{
    char text[32];
    snprintf(text, sizeof text, "+CCIOTOPTI:  %d", (int)event->param1);
    atCmdRespSimUrcText(simOf(event), text);
}

void onDisableLte(const osiEvent_t *event)
{
    char text[24];
    // Only the low byte is shown: 0x102 prints 2.
    snprintf(text, sizeof text, "+URDL:%d", (int)(event->param1 & 0xFF));
    atCmdRespSimUrcText(simOf(event), text);
}

void onImsState(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    if (sim >= 2)
        return;
    // The state is asked from the modem; the event only says that it may have changed.
    const uint8_t state = CFW_ImsIsRegistered(0, CFW_SIM_ID(sim)) ? 1 : 0;
    if (state == sState[sim])
        return;
    // Stored before the setting is looked at, so a change made while reports are off is not
    // announced late when they are turned on. When registered, setting 1 prints "1" and setting 2
    // prints "1,5"; when not, both print "0".
    sState[sim] = state;
    char text[32];
    if (gAtSetting.cireg[sim] == 1)
        snprintf(text, sizeof text, "+CIREGU: %d", state);
    else if (gAtSetting.cireg[sim] == 2 && state != 0)
        snprintf(text, sizeof text, "+CIREGU: %d,%x", 1, 5);
    else if (gAtSetting.cireg[sim] == 2)
        snprintf(text, sizeof text, "+CIREGU: %d", 0);
    else
        return;
    atCmdRespSimUrcText(sim, text);
}

void onConnStatus(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    if (sim >= 2)
        return;
    const uint8_t mode = CFW_EVENT_TYPE(event->param3);
    // Two bytes packed in one value: 0x0304 gives state 3 and access 4.
    const uint8_t state = uint8_t(event->param2 >> 8), access = uint8_t(event->param2);
    // Only the mode decides whether there is news; a new state or access under the same mode is
    // not reported.
    if (mode == gAtCfwCtx.sim[sim].cscon_mode)
        return;
    // Kept up to date even with reports off, so that turning them on does not compare against an
    // old mode.
    gAtCfwCtx.sim[sim].cscon_mode = mode;
    const uint8_t setting = gAtSetting.sim[sim].cscon;
    if (setting == 0)
        return;
    const char *prefix = sim == 1 ? "+CSCONDS" : "+CSCON";
    char text[48];
    // The extra fields are given only in mode 1. With 0x0304, setting 2 prints "1,3" and setting 3
    // prints "1,3,4"; in any other mode both print the mode alone.
    if (setting == 2 && mode == 1)
        snprintf(text, sizeof text, "%s: %d,%d", prefix, 1, state);
    else if (setting == 3 && mode == 1)
        snprintf(text, sizeof text, "%s: %d,%d,%d", prefix, 1, state, access);
    else
        snprintf(text, sizeof text, "%s: %d", prefix, mode);
    atCmdRespSimUrcText(sim, text);
}

} // namespace

extern "C" {

// Called from atCfwInit once the context has been cleared, because onConnStatus keeps its mode
// there.
void atCfwNwInit(void)
{
    atEventsRegister(EV_CFW_NW_SIGNAL_QUALITY_IND, onSignalQuality, EV_CFW_NW_REG_STATUS_IND, onRegStatus,
                     EV_CFW_NW_STORELIST_IND, onNothing, EV_CFW_NW_CELL_LIST_INFO_IND, onNothing,
                     EV_CFW_NW_NETWORKINFO_IND, onNetworkInfo, EV_CFW_GPRS_STATUS_IND, onGprsStatus,
                     EV_CFW_ERRC_CONNSTATUS_IND, onConnStatus, EV_CFW_GPRS_CCIOTOPT_IND, onCciotopt,
                     EV_CFW_IMS_STATE_IND, onImsState, EV_CFW_NW_REPORT_DISABLE_LTE_IND, onDisableLte, 0);
}

void zorv_deal_nw_gprs_status_ind(uint8_t ind_type, const osiEvent_t *event)
{
    // Only the call from onGprsStatus does any work; onRegStatus passes 0 and returns here.
    if (ind_type != 1)
        return;
    const uint8_t sim = simOf(event);
    CFW_NW_STATUS_INFO st = {};
    if (sim >= 2 || CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) != 0)
        return;
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte;
    // The reject cause sits in a different field on LTE. The values 0 and 255 are not passed on,
    // and the event carries 6 for LTE or 2 otherwise next to the cause.
    const uint8_t cause = lte ? st.reject_cause : st.StatusCause;
    if (cause >= 1 && cause <= 254)
        zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, lte ? 6 : 2, cause);
}

void zorv_deal_ratchg_ind(uint8_t option, uint8_t rat, uint8_t nw_status, uint8_t nSim)
{
    (void)option;
    (void)rat;
    (void)nw_status;
    (void)nSim;
}

// Sends +CREG for one SIM if its content differs from the last report; 0xFF instead forgets what
// was shown for both SIMs.
void atNwReportCreg(uint8_t nSim)
{
    if (nSim == 0xFF) {
        // The shown state belongs to this thread: a reset asked for elsewhere
        // runs here.
        if (osiThreadCurrent() != atEngineGetThreadId()) {
            atEngineCallback([](void *) { atNwReportCreg(0xFF); }, nullptr);
            return;
        }
        // Clearing `valid` makes the next report of each SIM go out even if its state is the same.
        memset(gCregShown, 0, sizeof gCregShown);
        return;
    }
    if (nSim >= 2)
        return;
    const uint8_t n = gAtSetting.sim[nSim].creg;
    if (n == 0)
        return;
    CFW_NW_STATUS_INFO st = {};
    // Starts at zero because the comparison below covers every area and cell byte, filled in or
    // not.
    CregShown now = {};
    if (zorv_get_nw_status(nSim, &st, &now.stat, zorv_creg_mode) != 0)
        return;
    now.valid = true;
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(nSim)) == kStackRatLte;
    now.located = n == 2 && zorv_nw_info_allow_query(nSim, false, zorv_creg_mode);
    if (now.located) {
        memcpy(now.area, &st.nAreaCode[3], 2);
        // Off LTE only two bytes are filled; the other two stay 0 and so compare equal.
        memcpy(now.cell, st.nCellId, lte ? 4 : 2);
        now.act = lte ? 7 : Mapping_Creg_From_PsType(CFW_NWGetStackRat(CFW_SIM_ID(nSim)));
    }
    CregShown &last = gCregShown[nSim];
    // Mode 1 reports the state alone; mode 2 also a new area or cell.
    const bool changed = !last.valid || last.stat != now.stat ||
                         (n == 2 && (last.located != now.located || memcmp(last.area, now.area, 2) != 0 ||
                                     memcmp(last.cell, now.cell, 4) != 0 || last.act != now.act));
    if (!changed)
        return;
    // Updated only when a report follows, so it always holds what the host last saw.
    last = now;
    char text[80];
    // An LTE cell id has 28 bits, so its first byte is printed without a leading zero: 01 23 45 67
    // becomes "1234567". Elsewhere the two cell bytes 01 23 give "0123".
    if (!now.located)
        snprintf(text, sizeof text, "+CREG: %d", now.stat);
    else if (lte)
        snprintf(text, sizeof text, "+CREG: %d,\"%02X%02X\",\"%X%02X%02X%02X\",%d", now.stat, now.area[0],
                 now.area[1], now.cell[0], now.cell[1], now.cell[2], now.cell[3], now.act);
    else
        snprintf(text, sizeof text, "+CREG: %d,\"%02X%02X\",\"%02X%02X\",%d", now.stat, now.area[0], now.area[1],
                 now.cell[0], now.cell[1], now.act);
    atCmdRespSimUrcText(nSim, text);
}

} // extern "C"
