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
#include "ats_gprs.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at_event.h"
#include "zorv_modem_connect.h"
#include "zv_nw.h"

// Puts the caller's address and the line number in front of the message, so a log line can be
// traced to its place without naming the function.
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
    // Cleared by the 0xFF call of atNwReportCreg, after which the next check reports even if
    // nothing has changed.
    bool valid;
    uint8_t stat;
    uint8_t area[2];
    uint8_t cell[4];
    uint8_t act;
    // True when the area, cell and access fields were filled in. If false they stay zero and the
    // report shows the state alone.
    bool located;
};
CregShown gCregShown[2] = {};

// The IMS state last seen per SIM. 255 equals neither 0 nor 1, so the first indication counts as a
// change.
uint8_t sState[2] = {255, 255};

// Takes the SIM number as the event gives it. Handlers that index a per-SIM array with it have to
// check for 2 and above first.
uint8_t simOf(const osiEvent_t *event) { return CFW_EVENT_FLAG(event->param3); }

// For indications whose param1 is a buffer address. Others carry a plain value there, as
// onGprsStatus and onCciotopt show, and must not be passed to it.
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
    // Indications of other types are just recorded above; they trigger no event and no +CREG
    // check.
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
    CFW_NW_STATUS_INFO ps = {};
    // The attach state is read back from the modem, not taken from the event, and is passed on
    // only if that read succeeds.
    if (sim < 2 && CFW_GprsGetstatus(&ps, CFW_SIM_ID(sim)) == 0)
        zorv_modem_attach_notification(sim, ps.nStatus); // the USB network device retries on an attach
    zorv_deal_nw_gprs_status_ind(1, event);
    zorv_deal_lte_cell_resel_tau(event);
    // +CREG? follows the packet domain when the circuit one has nothing.
    atNwReportCreg(sim);
    // A non-zero top byte of param1 marks a detach by the network, which is reported on top of the
    // registration change.
    if ((event->param1 >> 24) != 0 && sim < 2)
        at_handleCGEV("+CGEV: NW DETACH", sim);
}

void onNetworkInfo(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    const void *record = reinterpret_cast<const void *>(uintptr_t(event->param1));
    // Both handlers read the record, so it is released after the second one.
    if (record != nullptr) {
        zorv_nw_nitz_ind_handler(sim, record);
        zorv_nw_oper_name_handler(sim, record);
    }
    freePayload(event);
}

// Registered for indications whose content is not used here: their buffer still has to be
// released.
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
    snprintf(text, sizeof text, "+URDL:%d", (int)(event->param1 & 0xFF));
    atCmdRespSimUrcText(simOf(event), text);
}

void onImsState(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    if (sim >= 2)
        return;
    // The event is just a trigger; the state comes from the modem. Repeated indications of the
    // same state end at the next test.
    const uint8_t state = CFW_ImsIsRegistered(0, CFW_SIM_ID(sim)) ? 1 : 0;
    if (state == sState[sim])
        return;
    // Stored even when reports are off, so switching them on later does not bring a report of an
    // old change.
    sState[sim] = state;
    char text[32];
    // For a SIM that becomes registered, setting 1 prints "+CIREGU: 1" and setting 2 prints
    // "+CIREGU: 1,5". On a loss both print "+CIREGU: 0", and setting 0 prints nothing.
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
    // param2 packs two bytes: 0x0103 is state 1 and access 3.
    const uint8_t state = uint8_t(event->param2 >> 8), access = uint8_t(event->param2);
    // Only a change of mode counts here; a new state or access within the same mode gives no
    // report. The mode is stored before the setting is tested, so it stays current while reports
    // are off.
    if (mode == gAtCfwCtx.sim[sim].cscon_mode)
        return;
    gAtCfwCtx.sim[sim].cscon_mode = mode;
    const uint8_t setting = gAtSetting.sim[sim].cscon;
    if (setting == 0)
        return;
    const char *prefix = sim == 1 ? "+CSCONDS" : "+CSCON";
    char text[48];
    // State and access are added in connected mode for settings 2 and 3. The other settings, and a
    // return to idle, print the mode alone.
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

void atCfwNwInitMore(void);

// Registers handlers as pairs of event id and function, with a 0 closing the list, so new pairs go
// before it. The call at the end adds the handlers of the second half of the network indications.
void atCfwNwInit(void)
{
    atEventsRegister(EV_CFW_NW_SIGNAL_QUALITY_IND, onSignalQuality, EV_CFW_NW_REG_STATUS_IND, onRegStatus,
                     EV_CFW_NW_STORELIST_IND, onNothing, EV_CFW_NW_CELL_LIST_INFO_IND, onNothing,
                     EV_CFW_NW_NETWORKINFO_IND, onNetworkInfo, EV_CFW_GPRS_STATUS_IND, onGprsStatus,
                     EV_CFW_ERRC_CONNSTATUS_IND, onConnStatus, EV_CFW_GPRS_CCIOTOPT_IND, onCciotopt,
                     EV_CFW_IMS_STATE_IND, onImsState, EV_CFW_NW_REPORT_DISABLE_LTE_IND, onDisableLte, 0);
    atCfwNwInitMore();
}

void zorv_deal_nw_gprs_status_ind(uint8_t ind_type, const osiEvent_t *event)
{
    // Only the packet-domain call from onGprsStatus goes further; the circuit-domain call from
    // onRegStatus passes 0 and ends here.
    if (ind_type != 1)
        return;
    const uint8_t sim = simOf(event);
    CFW_NW_STATUS_INFO st = {};
    if (sim >= 2 || CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) != 0)
        return;
    // LTE and the older networks keep their reject cause in different fields, and the type (6 or
    // 2) tells the receiver which kind it is.
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte;
    const uint8_t cause = lte ? st.reject_cause : st.StatusCause;
    const uint8_t type = lte ? 6 : 2;
    // Leaves 1..254; 0 and 255 are not passed on as causes.
    if (cause < 1 || cause > 254)
        return;
    // Only a cause the SIM's records do not hold yet is passed on.
    const zv_nw_qceer_s *q = zv_nw_get_qceer(sim);
    zv_nw_at_cause_t last = {};
    // The order matters: `last` is compared only after zv_nw_get_at_cause has filled it. An empty
    // record text makes the cause count as new even if the numbers match.
    const bool known = q != nullptr && q->text[0] != 0 && zv_nw_get_at_cause(sim, &last) == 0 &&
                       last.cause.causeDetail == cause && last.cause.causeId == type;
    if (!known)
        zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, type, cause);
}

void zorv_deal_lte_cell_resel_tau(const osiEvent_t *event)
{
    // The last packet-status check per SIM: state, area code, cell id, RAT.
    struct LastCell {
        uint8_t state;
        uint8_t area[5];
        uint8_t cell[4];
        uint8_t rat;
    };
    // Kept between calls and zero at first. The zero RAT is not LTE, so the first check of a SIM
    // just records its cell and asks for nothing.
    static LastCell last_cell_info[2] = {};
    const uint8_t sim = simOf(event);
    CFW_NW_STATUS_INFO st = {};
    if (sim >= 2 || CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) != 0)
        return;
    const uint8_t rat = CFW_NWGetStackRat(CFW_SIM_ID(sim));
    LastCell &last = last_cell_info[sim];
    uint8_t mode = 0;
    // 1 is registered at home and 5 registered while roaming.
    const bool registered = st.nStatus == 1 || st.nStatus == 5;
    // An idle reselection to another cell of the same tracking area: the
    // modem is asked for a TAU so the network learns the new cell at once.
    if (zv_nw_get_resel_tau_mode(sim, &mode) == 0 && mode == 1 && rat == kStackRatLte &&
        last.rat == kStackRatLte && registered && memcmp(last.area, st.nAreaCode, 5) == 0 &&
        memcmp(last.cell, st.nCellId, 4) != 0 && gAtNwConnStatusInfo[sim].ConnMode == 0)
        CFW_NwSetNetTAU(CFW_SIM_ID(sim));
    // Updated after the comparison and on every successful check, registered or not, so the next
    // call compares with the cell seen just before it.
    last.state = st.nStatus;
    memcpy(last.area, st.nAreaCode, 5);
    memcpy(last.cell, st.nCellId, 4);
    last.rat = rat;
}

void zorv_deal_ratchg_ind(uint8_t option, uint8_t rat, uint8_t nw_status, uint8_t nSim)
{
    (void)option;
    (void)rat;
    (void)nw_status;
    (void)nSim;
}

void atNwReportCreg(uint8_t nSim)
{
    if (nSim == 0xFF) {
        // The shown state belongs to this thread: a reset asked for elsewhere
        // runs here.
        if (osiThreadCurrent() != atEngineGetThreadId()) {
            // The repeated call finds itself on the engine's thread and takes the path below, so
            // it is posted once and not again.
            atEngineCallback([](void *) { atNwReportCreg(0xFF); }, nullptr);
            return;
        }
        memset(gCregShown, 0, sizeof gCregShown);
        return;
    }
    if (nSim >= 2)
        return;
    // With reports off the shown state is left alone, so it keeps describing the last line that
    // the host actually got.
    const uint8_t n = gAtSetting.sim[nSim].creg;
    if (n == 0)
        return;
    CFW_NW_STATUS_INFO st = {};
    CregShown now = {};
    if (zorv_get_nw_status(nSim, &st, &now.stat, zorv_creg_mode) != 0)
        return;
    now.valid = true;
    const bool lte = CFW_NWGetStackRat(CFW_SIM_ID(nSim)) == kStackRatLte;
    // The location needs mode 2 and also permission from zorv_nw_info_allow_query; without either
    // the report falls back to the state alone.
    now.located = n == 2 && zorv_nw_info_allow_query(nSim, false, zorv_creg_mode);
    if (now.located) {
        // The first three bytes of nAreaCode hold the PLMN, so the area code proper is bytes 3 and
        // 4.
        memcpy(now.area, &st.nAreaCode[3], 2);
        // An LTE cell id takes four bytes and the others two. The unused bytes stay zero from the
        // initialisation, so the four-byte comparison below works for both.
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
    // The whole record is replaced just before the line is written, so the comparison refers to
    // what the host was last told.
    last = now;
    char text[80];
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

// ---- RRC connection, jamming and emergency numbers ----

extern "C" {
// The last connection record per SIM, written by onConnStatusV2. The read form of +CSCON prints
// it, and the reselection check takes the idle state from it.
CFW_NW_CONN_STATUS_INFO gAtNwConnStatusInfo[2] = {};
AT_NW_EMC_NUM_LIST_INFO gNwEmcNumInfo = {};
// 255 means no jamming state is known: it is the start value and the one atResetJammingStatus puts
// back. Other values come from the modem's indication.
uint8_t gAtJamming[2] = {255, 255};
uint16_t zorv_lte_ta[2] = {};
uint8_t gPSMNotifyFlag = 0;
}

namespace {

osiTimer_t *pAtJammingDetectReportTimer[2] = {};
// The timer callback gets a pointer as its context, so the SIM numbers need storage that outlives
// the call which creates the timer.
uint32_t gAtJammingDetectCtx[2] = {0, 1};

void jammingReport(uint8_t sim)
{
    // Any non-zero value prints as JAMMED, the unknown 255 included, so callers have to rule that
    // out first.
    atCmdRespSimUrcText(sim, gAtJamming[sim] != 0 ? "+UJDC: JAMMED" : "+UJDC: NO JAMMING");
}

void jammingTimerCb(void *ctx);

// Arms one report; jammingTimerCb calls this again after each report. The period is read every
// time, so a changed one applies from the next start, and 0 ends the series. A period of 5 gives
// 5000 ms.
void startJammingTimer(uint8_t sim)
{
    const uint8_t period = gAtSetting.jammingDetectSetting[sim].reportPeriod;
    if (period == 0)
        return;
    // The timer is created once and then reused until deleteJammingTimer removes it. If creation
    // fails there are simply no periodic reports.
    if (pAtJammingDetectReportTimer[sim] == nullptr)
        pAtJammingDetectReportTimer[sim] =
            osiTimerCreate(OSI_TIMER_IN_SERVICE, jammingTimerCb, &gAtJammingDetectCtx[sim]);
    if (pAtJammingDetectReportTimer[sim] != nullptr)
        osiTimerStart(pAtJammingDetectReportTimer[sim], uint32_t(period) * 1000);
}

void deleteJammingTimer(uint8_t sim)
{
    if (pAtJammingDetectReportTimer[sim] == nullptr)
        return;
    osiTimerStop(pAtJammingDetectReportTimer[sim]);
    osiTimerDelete(pAtJammingDetectReportTimer[sim]);
    // Cleared so that the next start creates a new timer instead of using the deleted one.
    pAtJammingDetectReportTimer[sim] = nullptr;
}

void jammingTimerCb(void *ctx)
{
    const uint8_t sim = uint8_t(*static_cast<uint32_t *>(ctx));
    osiTimerStop(pAtJammingDetectReportTimer[sim]);
    CFW_COMM_MODE mode = CFW_ENABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) == 0 && mode == CFW_DISABLE_COMM) {
        // Radio off: the reports stop.
        deleteJammingTimer(sim);
        return;
    }
    // The status was reset, so there is nothing to report. The timer is not armed again, and the
    // series resumes with a new indication.
    if (gAtJamming[sim] == 255)
        return;
    jammingReport(sim);
    startJammingTimer(sim);
}

void onJamming(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1)); // {nMode, nJamming}
    if (sim < 2 && p != nullptr) {
        // The state is stored before the report, which prints from gAtJamming. Starting the timer
        // then makes the next periodic report count from this one.
        gAtJamming[sim] = p[1];
        jammingReport(sim);
        startJammingTimer(sim);
    }
    freePayload(event);
}

void onEmcNumList(const osiEvent_t *event)
{
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    // A failed indication leaves the previous list in place. There is one list for both SIMs, so a
    // newer one replaces it whichever SIM it came from.
    if (CFW_EVENT_TYPE(event->param3) == 0 && p != nullptr) {
        // {plmn[3], lenOfNumList, listContent[48]}
        memcpy(gNwEmcNumInfo.plmn, p, 3);
        gNwEmcNumInfo.lenOfNumList = p[3];
        // p[3] is the length as received; atNwParseEmcNumList cuts it to AT_EMC_LIST_OCTETS before
        // it reads any entry.
        atNwParseEmcNumList(p + 4, p[3], &gNwEmcNumInfo.nw_emc_num_info);
    }
    freePayload(event);
}

void onConnStatusV2(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    const auto *rec = reinterpret_cast<const CFW_NW_CONN_STATUS_INFO *>(uintptr_t(event->param1));
    if (rec == nullptr || sim >= 2) {
        ZV_LOG("conn status without record");
        return;
    }
    // The record is copied so that the modem's buffer can be released at once, before the
    // comparisons.
    const CFW_NW_CONN_STATUS_INFO now = *rec;
    freePayload(event);
    CFW_NW_CONN_STATUS_INFO &last = gAtNwConnStatusInfo[sim];
    const uint8_t setting = gAtSetting.sim[sim].cscon;
    if (setting > 5)
        return;
    char text[64] = "";
    if (setting != 0) {
        // The flags build on each other: a new mode also counts as a new state, and a new state as
        // a new access. Each setting can then test the single flag for the deepest field it
        // prints.
        const bool modeChanged = now.ConnMode != last.ConnMode;
        const bool stateChanged = modeChanged || now.State != last.State;
        const bool accessChanged = stateChanged || now.Access != last.Access;
        const bool cellChanged = now.Arfcn != last.Arfcn || now.Bsic != last.Bsic ||
                                 memcmp(now.CellId, last.CellId, 2) != 0 || memcmp(now.Lai, last.Lai, 5) != 0;
        // Idle is reported once, on leaving connected mode, and in the same short form for every
        // setting from 1 to 5.
        if (now.ConnMode == 0) {
            if (last.ConnMode != 0)
                snprintf(text, sizeof text, "+CSCON: %d", now.ConnMode);
        } else if (setting == 1 && modeChanged) {
            // With the mode still 1 and the state going from 1 to 2, setting 1 stays silent and
            // setting 2 prints "+CSCON: 1,2".
            snprintf(text, sizeof text, "+CSCON: %d", now.ConnMode);
        } else if (setting == 2 && stateChanged) {
            snprintf(text, sizeof text, "+CSCON: %d,%d", now.ConnMode, now.State);
        } else if ((setting == 3 || setting == 4) && accessChanged) {
            snprintf(text, sizeof text, setting == 4 && now.Access != 0 ? "+CSCON: %d,%d,%d,0" : "+CSCON: %d,%d,%d",
                     now.ConnMode, now.State, now.Access);
        } else if (setting == 5 && (accessChanged || cellChanged)) {
            if (now.Access != 0)
                snprintf(text, sizeof text, "+CSCON: %d,%d,%d,0", now.ConnMode, now.State, now.Access);
            else
                snprintf(text, sizeof text, "+CSCON: %d,%d,%d,,%d,%d,%d,%d", now.ConnMode, now.State, now.Access,
                         now.Arfcn, now.Bsic, now.Lai[3] * 256 + now.Lai[4], now.CellId[0] * 256 + now.CellId[1]);
        }
    }
    // Stored after the comparisons, which need the old record, and also when setting 0 prints
    // nothing, because +CSCON? and the reselection check rely on it.
    last = now;
    if (text[0] != 0)
        atCmdRespSimUrcText(sim, text);
}

// {el1ValidFlag, spare, ta int16, phr, spare}
void onEl1Report(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    if (sim < 2 && p != nullptr && p[0] == 1) {
        int16_t ta;
        // Copied bytewise, as the field inside a byte buffer need not be aligned for an int16.
        memcpy(&ta, p + 2, sizeof ta);
        // A negative value leaves the last timing advance in place. The report counts in
        // sixteenths of the stored unit: 160 is kept as 10.
        if (ta >= 0)
            zorv_lte_ta[sim] = uint16_t(ta / 16);
    }
    freePayload(event);
}

// The layer-1 and layer-2 statistics the host asked for (+PDCP, +RLC and the
// timing advance, by bits 2, 0 and 3 of the custom report flags), read from
// the modem when it says new ones are there. Only the record's eight bearer
// slots are read; a slot without a bearer (id 0) says nothing.
constexpr uint32_t kUrcRlc = 1u << 0;
constexpr uint32_t kUrcPdcp = 1u << 2;
constexpr uint32_t kUrcTa = 1u << 3;
constexpr unsigned kStatisBearers = 8;

void onStatisticsReport(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    // The payload is not read, since the indication just says that new figures are ready, so it
    // can go before the first early return.
    freePayload(event);
    const uint32_t flags = gAtSetting.cus_urc_flag;
    // Tested before the allocation, so an indication that nobody asked for costs neither memory
    // nor a call to the modem.
    if (sim >= 2 || (flags & (kUrcRlc | kUrcPdcp | kUrcTa)) == 0)
        return;
    auto *rpt = static_cast<CFW_ENG_STATIS_RPT *>(calloc(1, sizeof(CFW_ENG_STATIS_RPT)));
    if (rpt == nullptr)
        return;
    if (CFW_NwGetStatisticRpt(rpt, CFW_SIM_ID(sim)) != 0) {
        ZV_LOG("statis rpt fail");
        free(rpt);
        return;
    }
    char text[128];
    if (flags & kUrcPdcp) {
        for (unsigned i = 0; i < kStatisBearers; i++) {
            const CFW_ENGSTATISRPT_PDCP_INSTSTATIS &p = rpt->el2StatisInfo.pdcpInstStatis[i];
            // Ids outside 1..32 are skipped, which covers the empty slots with id 0. The scan goes
            // on, as slots in use need not be next to each other.
            if (p.drbId < 1 || p.drbId > 32)
                continue;
            snprintf(text, sizeof text, "+PDCP: %d,%lu", p.drbId, (unsigned long)p.ulPacketDiscardRate);
            atCmdRespSimUrcText(sim, text);
        }
    }
    if (flags & kUrcRlc) {
        for (unsigned i = 0; i < kStatisBearers; i++) {
            const CFW_ENGSTATISRPT_RLC_INSTSTATIS &r = rpt->el2StatisInfo.rlcInstStatis[i];
            if (r.drbId == 0)
                continue;
            // The counters are unsigned 32-bit: printed as such, a byte count
            // past 2^31 stays a count instead of turning negative.
            snprintf(text, sizeof text, "+RLC: %d,%d,%d,%lu,%lu,%lu,%lu,%lu,%lu", r.drbId, r.ulAmDataPduNackNum,
                     r.ulAmDataPduAckNum, (unsigned long)r.ulAmDataPduRetrRate, (unsigned long)r.ulAmNewPduByte,
                     (unsigned long)r.ulAmDataPduNackByte, (unsigned long)r.ulAmDataPduAckByte,
                     (unsigned long)r.sendBufferRemain, (unsigned long)r.dlAmPduByte);
            atCmdRespSimUrcText(sim, text);
        }
    }
    // The flag in the record tells whether its layer-1 part was filled in; without it the values
    // are not printed.
    if ((flags & kUrcTa) && rpt->el1ValidFlag == 1) {
        snprintf(text, sizeof text, "ta:%d, phr:%d", rpt->el1StatisInfo.ta, rpt->el1StatisInfo.phr);
        atCmdRespSimUrcText(sim, text);
    }
    free(rpt);
}

// {PD, msg, cause, Bsic, Arfcn uint16, Rai[6]}
void onGsmRejectCause(const osiEvent_t *event)
{
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    if (p != nullptr) {
        uint16_t arfcn;
        // The channel number is a 16-bit field at offset 4, copied out so that its alignment does
        // not matter. The last byte read below is p[11], so the record has to hold at least 12
        // bytes.
        memcpy(&arfcn, p + 4, sizeof arfcn);
        char text[80];
        snprintf(text, sizeof text, "+GsmCause:%d,0x%x,0x%x,%d,%d,\"%02x%02x%02x%02x%02x%02x\"", p[0], p[1], p[2], p[3],
                 arfcn, p[6], p[7], p[8], p[9], p[10], p[11]);
        atCmdRespSimUrcText(simOf(event), text);
    }
    freePayload(event);
}

// {a 16-bit field, one byte, seven bytes}
void onMbsInfo(const osiEvent_t *event)
{
    const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    if (p != nullptr) {
        uint16_t first;
        memcpy(&first, p, sizeof first);
        char text[64];
        // The seven bytes from offset 3 are split into two for the first string and five for the
        // second.
        snprintf(text, sizeof text, "+MBS_INFO:%d,%d,\"%X%X\",\"%X%X%X%X%X\"", first, p[2], p[3], p[4], p[5], p[6], p[7],
                 p[8], p[9]);
        atCmdRespSimUrcText(simOf(event), text);
    }
    freePayload(event);
}

} // namespace

extern "C" {

void atNwParseEmcNumList(const uint8_t *list, unsigned len, AT_EMG_NUM_LIST_T *out)
{
    // The result is cleared first, so a null or empty list, or one whose first entry is bad, gives
    // a count of 0.
    memset(out, 0, sizeof *out);
    if (list == nullptr)
        return;
    // Limits the scan to what the record can hold, whatever length the modem gave.
    if (len > AT_EMC_LIST_OCTETS)
        len = AT_EMC_LIST_OCTETS;
    unsigned at = 0;
    while (at < len && out->count < AT_EMG_NUM_MAX) {
        const unsigned l = list[at];
        // A length below 2 or of 255 ends the list; so does an entry that
        // would run past it or hold more digits than an entry keeps.
        if (l < 2 || l == 255 || at + 1 + l > len || l - 1 > AT_EMG_NUM_OCTETS)
            break;
        // The loop condition has already checked that a slot is free, and the entry is counted
        // only after its length has passed the checks above.
        AT_EMG_NUM_T &e = out->nums[out->count++];
        const uint8_t cat = list[at + 1];
        e.emg_serv_catg_val.is_police_support = cat & 0x01;
        e.emg_serv_catg_val.is_ambulance_support = cat & 0x02;
        e.emg_serv_catg_val.is_fire_brigade_support = cat & 0x04;
        e.emg_serv_catg_val.is_marine_guard_support = cat & 0x08;
        e.emg_serv_catg_val.is_mountain_rescue_support = cat & 0x10;
        e.emg_serv_catg_val.is_man_init_ecall_support = cat & 0x20;
        e.emg_serv_catg_val.is_auto_init_ecall_support = cat & 0x40;
        // The entry's length covers the category byte and the number but not itself. For 03 1F 11
        // F2, l is 3, the category is 0x1F, two octets (11 F2) are kept and `at` moves on by 4.
        // The number stays in its packed form, so this is a count of octets, not of digits.
        e.emg_num_len = uint16_t(l - 1);
        memcpy(e.emg_num, list + at + 2, l - 1);
        at += 1 + l;
    }
}

// Passes the stored thresholds to the modem, so a caller with new ones has to put them into
// gAtSetting first. Returns 0 on success, 1 for a bad SIM number, or the modem's own code.
uint32_t atSetJammingDetect(uint8_t bEnable, uint8_t nSim)
{
    if (nSim >= 2)
        return 1;
    const atJammingDetectSetting_t &j = gAtSetting.jammingDetectSetting[nSim];
    const uint32_t rc = CFW_SetJammingDetectParamEx(bEnable, j.detectPeriod, j.rssiThresholdLte, j.rsrpThreshold,
                                                    j.rsrqThreshold, j.rssiThreshold, j.snrThreshold, j.minCh,
                                                    CFW_SIM_ID(nSim));
    // If the modem refuses, the timer is not touched and reporting goes on as before.
    if (rc != 0)
        return rc;
    // Removed in both cases: switching off ends the reports, and switching on starts a fresh
    // period with the current setting.
    deleteJammingTimer(nSim);
    if (bEnable)
        startJammingTimer(nSim);
    return 0;
}

// Puts the state back to unknown. A running timer is not stopped here; its next callback sees 255
// and does not arm itself again.
void atResetJammingStatus(uint8_t nSim)
{
    if (nSim < 2)
        gAtJamming[nSim] = 255;
}

void atSimSwitchInit(void);
void atCfwNwInitReports(void);

void atCfwNwInitMore(void)
{
    atSimSwitchInit();
    atCfwNwInitReports();
    atEventsRegister(EV_CFW_NW_JAMMING_DETECT_IND, onJamming, EV_CFW_EMC_NUM_LIST_IND, onEmcNumList,
                     EV_CFW_ERRC_CONNSTATUS_V2_IND, onConnStatusV2, EV_CFW_ENG_STATIS_RPT_EL1_IND, onEl1Report,
                     EV_CFW_GSM_NET_REJCAUSE_IND, onGsmRejectCause, EV_CFW_MBS_CALL_INFO_IND, onMbsInfo,
                     EV_CFW_ENG_STATIS_RPT_V2_IND, onStatisticsReport, 0);
}

int at_NotifyEnterPsm(void)
{
    // Keeps a copy of the setting as it was at this transition. A line is written for the value 1
    // alone, and at_NotifyLeavePsm does the same on the way out.
    gPSMNotifyFlag = gAtSetting.npsmr_setting;
    if (gPSMNotifyFlag == 1)
        atCmdRespDefUrcText("+NPSMR: in");
    return 0;
}

int at_NotifyLeavePsm(void)
{
    gPSMNotifyFlag = gAtSetting.npsmr_setting;
    if (gPSMNotifyFlag == 1)
        atCmdRespDefUrcText("+NPSMR: out");
    return 0;
}

} // extern "C"
