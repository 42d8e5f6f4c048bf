// The modem's eDRX grants, engineering event reports and the ESM cause of an
// attach reject, handled on "ZUTIHandle". The eDRX report keeps the
// network's values that +ZPTWEDRXS and the open API read and writes
// +CEDRXP or +ZPTWEDRXP when the host asked for them; engineering reports
// are written while the host's custom report flags ask for them; the ESM
// cause reaches the open API's cause record a second after the reject, once
// the registration's own cause has been recorded.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'N', 'R')

#include <stdio.h>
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

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr unsigned kSims = 2;
constexpr uint8_t kStackRatLte = 4, kStackRatGsm = 2;

uint8_t simOf(const osiEvent_t *event) { return CFW_EVENT_FLAG(event->param3); }

void freePayload(const osiEvent_t *event)
{
    if (event->param1 != 0)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
}

/* ---- eDRX ---- */

// The eDRX event's type: 0 eDRX not in use, 255 no value.
constexpr uint8_t kEdrxNotUsed = 0, kEdrxNoValue = 255;
constexpr uint8_t kActEutran = 4;
constexpr uint8_t kReportWithValues = 2;

zv_edrx_cfg_s last_edrx_info[kSims] = {};
uint8_t last_act_type[kSims] = {255, 255};

// The four low bits as "0101".
void AT_Util_ByteToBitStr(uint8_t value, char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = (value >> (3 - i)) & 1 ? '1' : '0';
    out[4] = 0;
}

void onEdrx(const osiEvent_t *event)
{
    const uint8_t sim = simOf(event);
    if (sim >= kSims)
        return;
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    const uint8_t nwEdrx = uint8_t(event->param1), nwPtw = uint8_t(event->param2);
    zv_edrx_cfg_s rec;
    if (zv_nw_get_edrx(sim, &rec) != 0)
        return;
    uint8_t allowed = 0;
    const bool permitted = CFW_GprsGetEdrxAllowed(&allowed, CFW_SIM_ID(sim)) == 0 && allowed != 0;
    const uint8_t act = type != kEdrxNoValue && CFW_nvGetEdrxEnable(sim) != 0 && permitted ? kActEutran : 0;
    // Granted before the SIM's services are up: reported once they are.
    if (act != 0 && zorv_cfw_init_done[sim] < 1)
        return;
    const zv_edrx_cfg_s &last = last_edrx_info[sim];
    if (rec.reqEDRX == last.reqEDRX && rec.reqPTW == last.reqPTW && nwEdrx == rec.nwEDRX && nwPtw == rec.nwPTW &&
        act == last_act_type[sim])
        return;
    gAtCfwCtx.sim[sim].edrx_value = type == kEdrxNotUsed ? 0 : nwEdrx;
    gAtCfwCtx.sim[sim].edrx_ptw = type == kEdrxNotUsed ? 0 : nwPtw;

    const bool cedrxp = zv_nw_get_edrxs_mode(sim) == kReportWithValues;
    const bool ptwp = zv_nw_get_zptwedrxs_mode(sim) == kReportWithValues;
    if (!cedrxp && !ptwp)
        return;
    char reqEdrx[5], reqPtw[5], gotEdrx[5], gotPtw[5];
    AT_Util_ByteToBitStr(rec.reqEDRX, reqEdrx);
    AT_Util_ByteToBitStr(rec.reqPTW, reqPtw);
    AT_Util_ByteToBitStr(nwEdrx, gotEdrx);
    AT_Util_ByteToBitStr(nwPtw, gotPtw);
    const bool wasActive = last_act_type[sim] != 0 && last_act_type[sim] != 255;
    char text[96] = "";
    if (ptwp) {
        if (act != 0)
            snprintf(text, sizeof text, "+ZPTWEDRXP: %d,\"%s\",\"%s\",\"%s\",\"%s\"", act, reqPtw, reqEdrx, gotEdrx,
                     gotPtw);
        else if (wasActive || rec.reqEDRX != last.reqEDRX || rec.reqPTW != last.reqPTW)
            snprintf(text, sizeof text, "+ZPTWEDRXP: %d,\"%s\",\"%s\"", 0, reqPtw, reqEdrx);
    } else {
        if (act != 0)
            snprintf(text, sizeof text, "+CEDRXP: %d,\"%s\",\"%s\",\"%s\"", act, reqEdrx, gotEdrx, gotPtw);
        else if (wasActive || rec.reqEDRX != last.reqEDRX)
            snprintf(text, sizeof text, "+CEDRXP: %d,\"%s\"", 0, reqEdrx);
    }
    if (text[0] == 0)
        return;
    atCmdRespSimUrcText(sim, text);
    last_edrx_info[sim] = rec;
    last_act_type[sim] = act;
}

/* ---- engineering reports ---- */

constexpr uint32_t kUrcEngineering = 1u << 1;

// The PLMN as the reports print it: MCC and MNC as numbers, a one-digit
// MNC led by 0.
int plmnText(const uint8_t bcd[3], char *out, size_t size)
{
    const unsigned mcc = 100u * (bcd[0] & 0xF) + 10u * (bcd[0] >> 4) + (bcd[1] & 0xF);
    unsigned mnc = 10u * (bcd[2] & 0xF) + (bcd[2] >> 4);
    if ((bcd[1] >> 4) != 0xF)
        mnc += 100u * (bcd[1] >> 4);
    return mnc < 10 ? snprintf(out, size, ",%u%u%u", mcc, 0u, mnc) : snprintf(out, size, ",%u%u", mcc, mnc);
}

void onEngEvent(const osiEvent_t *event)
{
    const auto *head = reinterpret_cast<const CFW_ENG_EVENT_RPT_HEAD *>(uintptr_t(event->param1));
    const uint8_t sim = simOf(event);
    if (sim < kSims && (gAtSetting.cus_urc_flag & kUrcEngineering) != 0) {
        char text[128];
        int n = snprintf(text, sizeof text, "+ENGMODE: %d", (int)event->id);
        if (head != nullptr && (head->rat == kStackRatLte || head->rat == kStackRatGsm)) {
            const bool lte = head->rat == kStackRatLte;
            n += snprintf(text + n, sizeof text - size_t(n), ",%s,%d", lte ? "LTE" : "GSM", head->result);
            n += plmnText(head->plmn, text + n, sizeof text - size_t(n));
            if (head->cellKnown != 0 && lte)
                snprintf(text + n, sizeof text - size_t(n), ",%ld,%d,%d,%lX", (long)head->frequency, head->pciOrBsic,
                         head->areaCode, (unsigned long)head->cellId);
            else if (head->cellKnown != 0)
                snprintf(text + n, sizeof text - size_t(n), ",%ld,%ld,%d,%lX", (long)head->frequency,
                         (long)head->pciOrBsic, head->areaCode, (unsigned long)head->cellId);
            else if (lte)
                snprintf(text + n, sizeof text - size_t(n), ",%ld,%d", (long)head->frequency, head->pciOrBsic);
            else
                snprintf(text + n, sizeof text - size_t(n), ",%ld,%ld", (long)head->frequency, (long)head->pciOrBsic);
        }
        atCmdRespSimUrcText(sim, text);
    }
    freePayload(event);
}

// The GSM random-access result: one byte.
void onRachResult(const osiEvent_t *event)
{
    const auto *result = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    const uint8_t sim = simOf(event);
    if (sim < kSims && result != nullptr && (gAtSetting.cus_urc_flag & kUrcEngineering) != 0) {
        char text[48];
        snprintf(text, sizeof text, "+ENGMODE: %d,GSM,%d", (int)event->id, *result);
        atCmdRespSimUrcText(sim, text);
    }
    freePayload(event);
}

/* ---- the ESM cause of an attach reject ---- */

constexpr uint8_t kAllFieldsValid = 15;
constexpr uint8_t kAttachReject = 68;
constexpr uint32_t kEsmCauseDelayMs = 1000;
constexpr uint8_t kCauseEsm = ZORV_NW_PS_LTE_CAUSE;

osiTimer_t *gEsmCauseTimer = nullptr;
// The ESM cause in the low byte, the SIM in bits 16 to 23.
uint32_t gEsmCauseArg = 0;

// A cause the extended-error record does not show yet.
bool causeIsNew(uint8_t sim, uint8_t cause)
{
    const zv_nw_qceer_s *q = zv_nw_get_qceer(sim);
    return q != nullptr && (q->cause != cause || q->text[0] == 0);
}

void zv_esm_cause_timer_cb(void *arg)
{
    const uint32_t word = *static_cast<const uint32_t *>(arg);
    const uint8_t cause = uint8_t(word), sim = uint8_t(word >> 16);
    if (sim >= kSims || cause == 0 || cause == 255 || !causeIsNew(sim, cause))
        return;
    zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, kCauseEsm, cause);
}

void onEmmFailed(const osiEvent_t *event)
{
    const auto *info = reinterpret_cast<const CFW_NW_EMM_FAILED_PROCEDURE_INFO *>(uintptr_t(event->param1));
    const uint8_t sim = simOf(event);
    if (info != nullptr && sim < kSims && info->bitmask == kAllFieldsValid && info->emmMsgType == kAttachReject) {
        if (gEsmCauseTimer == nullptr)
            gEsmCauseTimer = osiTimerCreate(OSI_TIMER_IN_SERVICE, zv_esm_cause_timer_cb, &gEsmCauseArg);
        if (gEsmCauseTimer != nullptr) {
            gEsmCauseArg = uint32_t(info->esmCause) | uint32_t(sim) << 16;
            osiTimerStart(gEsmCauseTimer, kEsmCauseDelayMs);
        } else {
            ZV_LOG("esm cause timer fail");
        }
    }
    freePayload(event);
}

} // namespace

extern "C" {

void atCfwNwInitReports(void)
{
    atEventsRegister(EV_CFW_GPRS_EDRX_IND, onEdrx, EV_CFW_ENG_EVENT_RPT_IND, onEngEvent, EV_CFW_ENG_EVENT_RPT_V2_IND,
                     onEngEvent, EV_CFW_ENG_EVENT_RPT_V3_IND, onEngEvent, EV_CFW_ENG_EVENT_RPT_REDIRECT_IND,
                     onEngEvent, EV_CFW_ENG_EVENT_RPT_GSMTOLTE_IND, onEngEvent, EV_CFW_GSM_RACH_RESULT_IND,
                     onRachResult, EV_CFW_NW_EMM_FAILED_PROCEDURE_IND, onEmmFailed, 0);
}

} // extern "C"
