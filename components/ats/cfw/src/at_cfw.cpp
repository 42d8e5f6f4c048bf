// The AT side's modem glue: the shared context, the AT event thread's start,
// start-up stage 4 when the modem reports power-on, the SIM initialisation
// machine, the modem-error to +CME map and the +CIND values.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'F')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cc.h"
#include "ats_cfw.h"
#include "ats_clock.h"
#include "ats_sms.h"
#include "ats_ss.h"
#include "ats_gprs.h"
#include "ats_nw.h"
#include "ats_sat.h"
#include "ats_sim.h"
#include "nvm.h"
#include "zorv_pm.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_sms.h"
#include "zv_volte.h"
#include "zv_vsim_adapt.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
// Services of other parts that join the system separately; absent, the
// step is skipped.
bool audevInit(uint32_t priority) __attribute__((weak));
void auKTDetectInit(void) __attribute__((weak));
void zv_audio_stop_ring_handler(void) __attribute__((weak));
uint32_t zorv_get_bat_capicity(void) __attribute__((weak));
void zorv_cfw_poweron(void);
void ipc_notify_sim_detect(int num, bool connect);
extern uint8_t zv_dev_last_cfun;

atCfwCtx_t gAtCfwCtx = {};
int zorv_cfw_init_done[2] = {-1, -1};
char ncimi[2][16] = {};
char pre_iccid[2][30] = {};
uint8_t gPocMasterCard = CFW_SIM_END;
uint8_t zv_init_urc[2] = {};
}

namespace {

struct CmeRow {
    uint32_t value1; // +CME
    uint32_t value2; // modem code
};

// Modem error codes and their +CME numbers; every other code maps to 50.
constexpr CmeRow gAtCfwToCmeErrorMap[] = {
    {0, 0x10080001},  {1, 0x10080002},  {2, 0x10080003},  {3, 0x10080004},  {4, 0x10000003},  {4, 0x10080005},
    {5, 0x10080006},  {6, 0x10080007},  {7, 0x10080008},  {10, 0x1008000B}, {11, 0x1008000C}, {12, 0x1008000D},
    {13, 0x1008000E}, {13, 0x10080014}, {13, 0x21},       {13, 0x23},       {13, 0x24},       {13, 0x32},
    {14, 0x1008000F}, {14, 0x31},       {15, 0x10080107}, {15, 0x22},       {15, 0x26},       {15, 0x27},
    {15, 0x28},       {15, 0x2A},       {15, 0x2B},       {15, 0x2C},       {15, 0x2D},       {15, 0x2E},
    {15, 0x2F},       {15, 0x30},       {15, 0x33},       {16, 0x10080011}, {16, 0x20},       {16, 0x3E},
    {17, 0x10080012}, {18, 0x10080013}, {18, 0x29},       {20, 0x10},       {20, 0x10080015}, {21, 0x10080016},
    {22, 0x10080017}, {23, 0x10080018}, {24, 0x10080019}, {25, 0x1008001A}, {26, 0x1008001B}, {27, 0x1008001C},
    {30, 0x1008001F}, {31, 0x10080020}, {32, 0x10080021}, {40, 0x10080029}, {41, 0x1008002A}, {42, 0x1008002B},
    {43, 0x1008002C}, {44, 0x1008002D}, {45, 0x1008002E}, {46, 0x1008002F}, {47, 0x10080030}, {50, 0x10000001},
    {50, 0x1000001A}, {900, 0x10080101},
};
static_assert(sizeof(gAtCfwToCmeErrorMap) / sizeof(gAtCfwToCmeErrorMap[0]) == 62, "62 rows");

constexpr int kCmeDefault = 50;

CFW_SIM_ID simId(uint8_t nSim) { return CFW_SIM_ID(nSim); }

// An initialisation event kept as the modem sent it.
void keep(CFW_EVENT *slot, const osiEvent_t *event) { memcpy(slot, event, sizeof *slot); }

// The built-in IMEI of each slot (a configuration value): a module whose slot
// still holds it has not been given its own.
constexpr char kDefaultImei[2][16] = {"359000000000007", "359000000000015"};

// A start-up indication for every channel (SIM 1 uses the "DS" forms).
void emit(const char *text)
{
    zorv_urc_send(nullptr, text, unsigned(strlen(text)), URC_OUT_METHOD_BROADCAST);
}

bool psmRestoreBoot() { return osiGetBootMode() == OSI_BOOTMODE_PSM_RESTORE; }

// Bits of zv_init_urc: the start-up texts a PSM-restore boot keeps back
// once per SIM (the host heard them before the module slept).
constexpr uint8_t kUrcCfun = 0x02, kUrcCpin = 0x04, kUrcZusim = 0x08, kUrcAllSim = 0x3c;

// Emits `text` unless it is the first of its kind in a PSM-restore boot.
void emitPsm(uint8_t sim, uint8_t bit, const char *text)
{
    if (psmRestoreBoot() && (zv_init_urc[sim] & bit) == 0) {
        zv_init_urc[sim] |= bit;
        return;
    }
    emit(text);
}

// A PIN, PUK or no-SIM text: in a PSM-restore boot whose +CPIN text has not
// been kept back yet, it is kept back and so are all the SIM texts.
bool suppressSimText(uint8_t sim)
{
    if (!psmRestoreBoot() || (zv_init_urc[sim] & kUrcCpin) != 0)
        return false;
    zv_init_urc[sim] |= kUrcAllSim;
    return true;
}

// The network-status light's SIM states.
constexpr uint8_t kLightNoSim = 0, kLightSimPresent = 1, kLightSimLocked = 2, kLightSimReady = 4,
                  kLightSimRestored = 7;
// nParam2 of a no-SIM or PUK indication that is to be reported whatever
// came before (no-SIM: kept quiet instead).
constexpr uint32_t kAlwaysReport = 0xA5A5A5A5u;

void onFirstIndication(uint8_t sim, uint8_t phase)
{
    zorv_cfw_init_done[sim] = 0;
    zv_dev_last_cfun = gAtSetting.sim[sim].flight_mode;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    const uint32_t rc = CFW_GetComm(&mode, simId(sim));
    int fun = 0;
    if (rc == 0 && mode == CFW_ENABLE_COMM)
        fun = 1;
    else if (rc == 0 && gAtSetting.sim[sim].flight_mode == 4)
        fun = 4;
    ZV_LOG("nFM:%d %d %d %d", (int)rc, (int)mode, gAtSetting.sim[sim].flight_mode, fun);
    char text[64];
    snprintf(text, sizeof text, sim == 1 ? "+CFUNDS: %d" : "+CFUN: %d", fun);
    emitPsm(sim, kUrcCfun, text);
    if (phase != EV_CFW_INIT_IND_PHASE_NO_SIM)
        zorv_netstatuslight_switch(sim, kLightSimPresent);
}

void empty_pre_iccid(uint8_t sim)
{
    ZV_LOG("empty pre iccid");
    memset(pre_iccid[sim], 0, sizeof pre_iccid[sim]);
}

// On the AT event thread, which alone touches pre_iccid.
void _active_sim_poweroff_handler(void *ctx)
{
    auto *event = static_cast<osiEvent_t *>(ctx);
    if (event->param1 < 2)
        empty_pre_iccid(uint8_t(event->param1));
    free(event);
}

void zorv_at_handle_no_sim_rsp(uint8_t sim, bool first, bool noSimPhase, uint32_t param2)
{
    memset(pre_iccid[sim], 0, sizeof pre_iccid[sim]);
    const bool suppressed = suppressSimText(sim) || (noSimPhase && param2 == kAlwaysReport) ||
                            (zorv_cfw_init_done[sim] == 0 && !first);
    ZV_LOG("s urc:%#x f:%d i:%d", suppressed, first, zorv_cfw_init_done[sim]);
    if (!suppressed)
        emit(sim == 1 ? "+CPINDS: NOT READY" : "+CPIN: NOT READY");
    zorv_cfw_init_done[sim] = 0;
    zorv_netstatuslight_switch(sim, kLightNoSim);
}

const uint8_t *answerData(const osiEvent_t *event)
{
    if ((rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) == 0)
        return nullptr;
    return reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
}

constexpr unsigned kIccidBytes = 10; // 20 swapped-BCD digits on the card

// A replaced card's deregistration. The modem answers it with its
// deregistration event (5048), an indication the AT event thread never hands
// to a transaction's callback, so the answer is caught by a one-shot handler
// of that id; a guard timer ends the wait should the answer never come, so
// that the handler does not linger and take a later stop's event.
constexpr uint32_t kDeregisterWaitMs = 30000;
int gDeregisterSim = -1;
osiTimer_t *gDeregisterGuard = nullptr;

// The card is gone from the network: the modem hears that the slot emptied
// and, unless the SIM is already gone, the no-SIM path runs as if the modem
// had reported it (we are on the AT event thread already).
void afterDeregister(uint8_t sim)
{
    ipc_notify_sim_detect(sim + 1, false);
    if (gAtCfwCtx.init_status[sim] == AT_MODULE_INIT_NO_SIM)
        return;
    const osiEvent_t noSim = {EV_CFW_INIT_IND, 0, 0, CFW_EVENT_PARAM3(sim, EV_CFW_INIT_IND_PHASE_NO_SIM, 0)};
    atCfwOnInitInd(&noSim);
}

int takeDeregisterWait()
{
    const int sim = gDeregisterSim;
    gDeregisterSim = -1;
    if (gDeregisterGuard != nullptr)
        osiTimerStop(gDeregisterGuard);
    return sim;
}

void _callback_nw_deregister(void *, const osiEvent_t *event)
{
    rpcEventFreeBlocks(event);
    const int sim = takeDeregisterWait();
    if (sim >= 0)
        afterDeregister(uint8_t(sim));
}

void nwDeregisterTimeout(void *)
{
    zorv_UnsetPendingIdCmd_via_atEngine(EV_CFW_EXIT_IND);
    const int sim = takeDeregisterWait();
    ZV_LOG("dereg answer timeout sim%d", sim);
    if (sim >= 0)
        afterDeregister(uint8_t(sim));
}

void deregisterReplacedCard(uint8_t sim)
{
    if (gDeregisterGuard == nullptr)
        gDeregisterGuard = osiTimerCreate(osiThreadCurrent(), nwDeregisterTimeout, nullptr);
    const bool waiting = gDeregisterSim < 0 && gDeregisterGuard != nullptr &&
                         zorv_SetPendingIdCmd_via_atEngine(nullptr, EV_CFW_EXIT_IND, _callback_nw_deregister);
    const uint32_t rc = CFW_NwDeRegister(cfwRequestNoWaitUTI(), simId(sim));
    if (!waiting) {
        // Another wait holds the answer: go on without it.
        ZV_LOG("dereg wait busy, rc %d", (int)rc);
        if (rc == 0)
            afterDeregister(sim);
        return;
    }
    if (rc != 0) {
        zorv_UnsetPendingIdCmd_via_atEngine(EV_CFW_EXIT_IND);
        return;
    }
    gDeregisterSim = sim;
    osiTimerStart(gDeregisterGuard, kDeregisterWaitMs);
}

// The ICCID answer: a card different from the one known before means the
// card was swapped under us; the network registration of the old one goes.
void _ccidRsp(void *, const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    ZV_LOG("EV_CFW_SIM_GET_ICCID_RSP event:0x%p/0x%p/0x%p/0x%p/0x%p/0x%p", (void *)uintptr_t(event->id),
           (void *)uintptr_t(event->param1), (void *)uintptr_t(event->param2), (void *)uintptr_t(sim),
           (void *)uintptr_t(type), (void *)uintptr_t(CFW_EVENT_UTI(event->param3)));
    if (sim >= 2) {
        rpcEventFreeBlocks(event);
        return;
    }
    char *cached = pre_iccid[sim];
    ZV_LOG("o:%22.20s", cached);
    // Only a whole ICCID counts: an answer longer than the card's 10 bytes
    // is not one and is treated as a failed read, never cut to size.
    char fresh[30] = {};
    const uint8_t *bcd = answerData(event);
    bool read = type == 0 && bcd != nullptr && event->param2 != 0 && event->param2 <= kIccidBytes &&
                atSimBcdToDigits(bcd, event->param2, fresh, 21) > 0;
    rpcEventFreeBlocks(event);
    if (read)
        ZV_LOG("n:%22.20s", fresh);
    uint32_t reason = read ? 0 : 8;
    if (cached[0] == '\0')
        reason |= 4;
    if (read) {
        if (strcmp(fresh, cached) != 0) {
            reason |= 1;
            memcpy(cached, fresh, sizeof fresh);
        } else {
            reason |= 2;
        }
    }
    ZV_LOG("reason:%#x", (unsigned)reason);
    if ((reason & 5) != 1)
        return;
    ZV_LOG("NOT SAME SIM");
    deregisterReplacedCard(sim);
}

// The IMSI answer refreshes the cache that +CIMI and the open API read.
void _cimiRsp(void *, const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    ZV_LOG("EV_CFW_SIM_GET_PROVIDER_ID_RSP event:0x%p/0x%p/0x%p/0x%p/0x%p/0x%p", (void *)uintptr_t(event->id),
           (void *)uintptr_t(event->param1), (void *)uintptr_t(event->param2), (void *)uintptr_t(sim),
           (void *)uintptr_t(type), (void *)uintptr_t(CFW_EVENT_UTI(event->param3)));
    const char *digits = reinterpret_cast<const char *>(answerData(event));
    uint32_t len = event->param2;
    if (sim < 2 && type == 0 && digits != nullptr && len > 0) {
        if (len > sizeof ncimi[sim] - 1)
            len = sizeof ncimi[sim] - 1;
        bool allDigits = true;
        for (uint32_t i = 0; i < len; i++)
            allDigits = allDigits && digits[i] >= '0' && digits[i] <= '9';
        // Compared over the answer's length plus the terminator, so that a
        // shorter IMSI than the cached one is a change too.
        if (allDigits && (memcmp(ncimi[sim], digits, len) != 0 || ncimi[sim][len] != '\0')) {
            memcpy(ncimi[sim], digits, len);
            ncimi[sim][len] = '\0';
            CFW_SetSimFileUpdateCountMode(2, simId(sim));
        }
    }
    rpcEventFreeBlocks(event);
}

void requestIccid(uint8_t sim)
{
    const uint16_t uti = cfwRequestUTI(_ccidRsp, nullptr);
    if (uti == CFW_UTI_INVALID || CFW_SimGetICCID(uti, simId(sim)) != 0) {
        ZV_LOG("CFW_SimGetICCID err");
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
    }
}

void requestImsi(uint8_t sim)
{
    const uint16_t uti = cfwRequestUTI(_cimiRsp, nullptr);
    if (uti == CFW_UTI_INVALID || CFW_SimGetProviderId(uti, simId(sim)) != 0) {
        ZV_LOG("CFW_SimGetProviderId err");
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
    }
}

void onSimPhase(uint8_t sim, uint32_t flags, uint32_t param2)
{
    gAtCfwCtx.setComFlag[sim] = false;
    gAtCfwCtx.powerCommFlag[sim] = false;
    requestIccid(sim);
    uint8_t &status = gAtCfwCtx.init_status[sim];
    if (flags & 0x20) {
        if (status == 0 || status == 2 || status == 3 || zorv_cfw_init_done[sim] <= 0) {
            status = AT_MODULE_INIT_SIM_AUTH_READY;
            emitPsm(sim, kUrcCpin, sim == 1 ? "+CPINDS: READY" : "+CPIN: READY");
            CFW_SetSimFileUpdateCountMode(1, simId(sim));
            requestImsi(sim);
            char text[64];
            snprintf(text, sizeof text, sim == 1 ? "+ZUSIMDS: %d" : "+ZUSIM: %d", CFW_GetSimType(simId(sim)) ? 1 : 0);
            emitPsm(sim, kUrcZusim, text);
            zv_sim_psm_wakeup_s &restored = zv_sim_psm_wakeup[sim];
            if (restored.init_done == -1 || !psmRestoreBoot()) {
                zorv_cfw_init_done[sim] |= 1;
                zorv_netstatuslight_switch(sim, kLightSimReady);
            } else {
                // The SIM as it was when the module went to sleep, once.
                status = uint8_t(restored.init_status);
                zorv_cfw_init_done[sim] = int(restored.init_done);
                ZV_LOG("psm sim status:%d/%d", int(restored.init_done), int(restored.init_status));
                restored = {-1, 0};
                zorv_netstatuslight_switch(sim, kLightSimRestored);
            }
        }
    } else if (flags & 0x08) {
        status = AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1;
        if (!suppressSimText(sim))
            emit(sim == 1 ? "+CPINDS: SIM PIN" : "+CPIN: SIM PIN");
        zorv_cfw_init_done[sim] |= 1;
        zorv_netstatuslight_switch(sim, kLightSimLocked);
    } else if (flags & (0x10 | 0x04)) {
        status = AT_MODULE_INIT_SIM_AUTH_WAIT_PUK1;
        if (param2 == kAlwaysReport || !suppressSimText(sim))
            emit(sim == 1 ? "+CPINDS: SIM PUK" : "+CPIN: SIM PUK");
        zorv_cfw_init_done[sim] |= 1;
        zorv_netstatuslight_switch(sim, kLightSimLocked);
    }
}

void _onEV_CFW_SRV_STATUS_IND(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    if (sim >= 2 || gAtCfwCtx.init_status[sim] == 0)
        return;
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    if (type == 0x10)
        gAtCfwCtx.init_status[sim] = AT_MODULE_INIT_SIM_SMS_OK;
    else if (type == 0x11)
        gAtCfwCtx.init_status[sim] = AT_MODULE_INIT_SIM_SMS_ERROR;
    CFW_SmsInitComplete(CFW_EVENT_UTI(event->param3), simId(sim));
    const uint32_t rc = atCfwSmsInit(CFW_EVENT_UTI(event->param3), sim);
    if (rc != 0)
        ZV_LOG("sim%d: SMS start-up %u", sim, (unsigned)rc);
    keep(&gAtCfwCtx.init_info.sms[sim], event);
    gAtCfwCtx.smsReady = true;
}

// The first SMS-total answer of a SIM after its SIM phase: a second slot
// without a card is switched off the air, and that is saved.
void _onEV_CFW_SIM_GET_SMS_TOTAL_NUM_RSP(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    if (sim >= 2 || gAtCfwCtx.setComFlag[sim])
        return;
    gAtCfwCtx.setComFlag[sim] = true;
    const uint8_t other = sim ^ 1;
    const CFW_SIM_STATUS status = CFW_GetSimStatus(simId(other));
    if (status != CFW_SIM_ABSENT && status != CFW_SIM_STATUS_END)
        return;
    const uint32_t rc = CFW_SetComm(CFW_DISABLE_COMM, 1, cfwRequestNoWaitUTI(), simId(other));
    ZV_LOG("sim%d absent: radio off %u", other, (unsigned)rc);
}

// The SIM card phase on a VoLTE model: the IMS-disabled list is checked
// against the card's home network (MCC and the card's MNC length).
void checkImsPlmn(uint8_t sim)
{
    uint8_t mncLen = 2;
    CFW_GetMNCLen(&mncLen, simId(sim));
    if (mncLen != 2 && mncLen != 3)
        mncLen = 2;
    if (strlen(ncimi[sim]) < size_t(3 + mncLen))
        return;
    zv_ims_plmn_s plmn = {};
    memcpy(plmn.mcc, ncimi[sim], 3);
    memcpy(plmn.mnc, ncimi[sim] + 3, mncLen);
    zv_ims_diable_plmn_handle(sim, &plmn);
}

// Phase 128: the modem asks for an automatic emergency call to 112. It is
// retried every 500 ms while the modem refuses, at most this many times, on
// a timer of the AT event thread: every other modem event goes on meanwhile.
constexpr int kEmcDialAttempts = 20;
constexpr uint32_t kEmcDialRetryMs = 500;

struct EmcRedial {
    osiTimer_t *timer;
    int attemptsLeft;
};
EmcRedial gEmcRedial[2];

void emergencyDialAttempt(void *ctx)
{
    const uint8_t sim = uint8_t(uintptr_t(ctx));
    EmcRedial &r = gEmcRedial[sim];
    uint8_t number[2] = {0x11, 0xF2}; // "112" in BCD
    const uint32_t rc = CFW_CcEmcDial(number, sizeof number, simId(sim));
    if (rc == 0) {
        r.attemptsLeft = 0;
        return;
    }
    ZV_LOG("emergency dial refused %#x", (unsigned)rc);
    if (--r.attemptsLeft <= 0) {
        ZV_LOG("emergency dial given up");
        return;
    }
    if (r.timer == nullptr)
        r.timer = osiTimerCreate(osiThreadCurrent(), emergencyDialAttempt, ctx);
    if (r.timer == nullptr || !osiTimerStart(r.timer, kEmcDialRetryMs)) {
        ZV_LOG("emergency dial cannot be retried");
        r.attemptsLeft = 0;
    }
}

void dialAutomaticEmergency(uint8_t sim)
{
    EmcRedial &r = gEmcRedial[sim];
    if (r.timer != nullptr)
        osiTimerStop(r.timer); // a new request starts the attempts over
    r.attemptsLeft = kEmcDialAttempts;
    emergencyDialAttempt(reinterpret_cast<void *>(uintptr_t(sim)));
}

// The stores are full as the three +CPMS memories use them: 1 and 8 the
// module's, 2 the SIM's.
uint8_t atCfwSmsFull(uint8_t nSim)
{
    zv_sms_stor_info_s info;
    if (zv_sms_get_storage_info(nSim, &info) != 0)
        return 0;
    const atSimSetting_t &s = gAtSetting.sim[nSim];
    auto isMe = [](uint8_t m) { return m == 1 || m == 8; };
    const bool meFull = info.me_used == info.me_total, smFull = info.sm_used == info.sm_total;
    if (isMe(s.cpms_mem1) && isMe(s.cpms_mem2) && isMe(s.cpms_mem3))
        return meFull;
    if (s.cpms_mem1 == 2 && s.cpms_mem2 == 2 && s.cpms_mem3 == 2)
        return smFull;
    return meFull || smFull;
}

// Push-to-talk on a dual-SIM dual-standby model: one SIM is the master card.
bool pocOnDsds() { return zv_model_feature_ctx.dsim_feature == DSIM_DSDS && CFW_CfgGetPocEnable() != 0; }

// The card phase of `sim`: with no saved choice (above 1) the first card to
// get here becomes master; with a saved choice the saved SIM does (or stays).
// The new master attaches when its radio is on.
void choosePocMaster(uint8_t sim)
{
    const uint8_t saved = gAtSetting.poc_user_sim;
    bool master = false;
    if (saved > 1)
        master = gPocMasterCard == CFW_SIM_END;
    else
        master = saved == sim || gPocMasterCard == sim;
    if (!master)
        return;
    atSetPocMasterCard(sim);
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, simId(sim)) == 0 && mode == CFW_ENABLE_COMM) {
        const uint32_t rc = CFW_AttDetach(1, cfwRequestNoWaitUTI(), 1, simId(sim));
        if (rc != 0)
            ZV_LOG("poc sim%d attach %#x", sim, (unsigned)rc);
    }
}

// The saved master card has gone: the other SIM takes over (the modem is
// told when that card comes up).
void pocMasterGone(uint8_t sim)
{
    const uint8_t saved = gAtSetting.poc_user_sim;
    if (saved <= 1 && saved == sim)
        gPocMasterCard = uint8_t(sim ^ 1);
}

// The ESM failure count of a SIM, handed to the modem again at its start.
void reapplyEsmFailTimes(uint8_t sim)
{
    uint8_t times = 0;
    if (zv_nw_get_esmfail_times(sim, &times) == 0)
        zv_nw_set_esmfail_times(sim, times);
}

} // namespace

extern "C" {

void zorv_active_sim_poweroff(uint8_t nSim)
{
    if (nSim >= 2)
        return;
    auto *event = static_cast<osiEvent_t *>(calloc(1, sizeof(osiEvent_t)));
    if (event == nullptr) {
        ZV_LOG("sim%d poweroff: no memory", nSim);
        return;
    }
    event->param1 = nSim;
    if (!osiThreadCallback(atEngineGetThreadId(), _active_sim_poweroff_handler, event)) {
        ZV_LOG("sim%d poweroff: not queued", nSim);
        free(event);
    }
}

void atCfwOnInitInd(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t phase = CFW_EVENT_TYPE(event->param3);
    if (sim >= 2)
        return;
    gAtCfwCtx.g_gc_pwroff = 0;
    ZV_LOG("event:%d, %d, nSim:%d, init=%d/%d", phase, (int)event->param1, sim, zorv_cfw_init_done[sim],
           gAtCfwCtx.init_status[sim]);
    const bool first = zorv_cfw_init_done[sim] == -1;
    if (first)
        onFirstIndication(sim, phase);
    uint8_t &status = gAtCfwCtx.init_status[sim];
    CFW_INIT_INFO &kept = gAtCfwCtx.init_info;
    switch (phase) {
    case EV_CFW_INIT_IND_PHASE_NO_SIM:
        atSatCardRestarted(sim);
        status = AT_MODULE_INIT_NO_SIM;
        keep(&kept.noSim[sim], event);
        zorv_at_handle_no_sim_rsp(sim, first, true, event->param2);
        if (pocOnDsds())
            pocMasterGone(sim);
        break;
    case EV_CFW_INIT_IND_PHASE_SIM:
        atSatCardRestarted(sim);
        onSimPhase(sim, event->param1, event->param2);
        keep(&kept.sim, event);
        break;
    case EV_CFW_INIT_IND_PHASE_SAT:
        if (status != 0 && status != 2 && status != 3) {
            status = (event->param1 & 0x2000) ? AT_MODULE_INIT_SAT_ERROR : AT_MODULE_INIT_SAT_OK;
            keep(&kept.sat, event);
        }
        break;
    case EV_CFW_INIT_IND_PHASE_SIM_CARD:
        if (status != 0) {
            if (zv_model_feature_ctx.volte_enabled)
                checkImsPlmn(sim);
            const bool b800 = event->param1 & 0x800, b1000 = event->param1 & 0x1000;
            if (b800 && b1000)
                status = AT_MODULE_INIT_NORMAL_CHANGED_SIM_CARD;
            else if (b800)
                status = AT_MODULE_INIT_NORMAL_SIM_CARD;
            else if (b1000)
                status = AT_MODULE_INIT_CHANGED_SIM_CARD;
            else if (event->param1 & 0x400)
                status = AT_MODULE_INIT_TEST_SIM_CARD;
        }
        keep(&kept.simCard, event);
        if (pocOnDsds())
            choosePocMaster(sim);
        atGetSimEccInfo(sim);
        break;
    case EV_CFW_INIT_IND_PHASE_SMS:
        if (status == 0)
            break;
        {
            // The SIM's store: its slots, nothing counted yet.
            CFW_SMS_STORAGE_INFO info = {};
            info.totalSlot = uint16_t(event->param2 & 0xFF);
            CFW_CfgSetSmsStorageInfo(&info, 2, simId(sim));
            CFW_SmsMoInit(CFW_EVENT_UTI(event->param3), simId(sim));
        }
        gAtCfwCtx.sim[sim].sms_init_done = 1;
        CFW_CfgSetSSN(gAtSetting.sim[sim].cssi, gAtSetting.sim[sim].cssu, simId(sim));
        if (zorv_cfw_init_done[sim] > 0)
            zorv_cfw_init_done[sim] |= 2;
        break;
    case EV_CFW_INIT_IND_PHASE_PBK:
        if (status == 0)
            break;
        if (event->param1 == 0)
            status = AT_MODULE_INIT_SIM_PBK_OK;
        else if (event->param1 == 1)
            status = AT_MODULE_INIT_SIM_PBK_ERROR;
        keep(&kept.pbk, event);
        gAtCfwCtx.pbkReady = true;
        if (zorv_cfw_init_done[sim] > 0)
            zorv_cfw_init_done[sim] |= 4;
        break;
    case EV_CFW_INIT_IND_PHASE_TRACE:
        ZV_LOG("sim%d init phase 64: %#x", sim, (unsigned)event->param1);
        break;
    case EV_CFW_INIT_IND_PHASE_EMC_CALL:
        dialAutomaticEmergency(sim);
        break;
    case EV_CFW_INIT_IND_PHASE_SIM_DROP:
        atSatCardRestarted(sim);
        status = AT_MODULE_INIT_NO_SIM;
        zorv_at_handle_no_sim_rsp(sim, false, false, 0);
        ZV_LOG("sim%d dropped", sim);
        break;
    default:
        break;
    }
}

void atCfwInit(void)
{
    memset(&gAtCfwCtx, 0, sizeof gAtCfwCtx);
    atCfwGcInit();
    atCfwNwInit();
    atCfwSmsInitEx();

    atCfwCcInit();
    atCfwSsInit();
}

void atCfwPowerOn(const osiEvent_t *event)
{
    (void)event;
    ZV_LOG("modem started");
    OSI_LOGI("stage4 start");
    if (osiGetBootMode() == OSI_BOOTMODE_PSM_RESTORE) {
        atCfwSmsInitEx();
        at_NotifyLeavePsm();
    }
    atEventsRegister(EV_CFW_INIT_IND, atCfwOnInitInd, EV_CFW_SRV_STATUS_IND, _onEV_CFW_SRV_STATUS_IND,
                     EV_CFW_SIM_GET_SMS_TOTAL_NUM_RSP, _onEV_CFW_SIM_GET_SMS_TOTAL_NUM_RSP, 0);
    atEventRegister(EV_CFW_SAT_CMDTYPE_IND, _onEV_CFW_SAT_CMDTYPE_IND);
    // The application chooses each SIM's kind before the SIM is started.
    zv_vsim_adapt_poweron();
    const bool poc = CFW_CfgGetPocEnable() != 0;
    const bool dsds = zv_model_feature_ctx.dsim_feature == DSIM_DSDS;
    if (!poc) {
        CFW_CfgNwSetCgclassType(gAtSetting.CgClassType[0], CFW_SIM_0);
        if (dsds)
            CFW_CfgNwSetCgclassType(gAtSetting.CgClassType[1], CFW_SIM_1);
    }
    zv_nw_init_plmn_prefer();
    OSI_LOGI("atCfwPowerOn atSetFMProcess ");
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count; sim++)
        CFW_SimSetAttribute(5, simId(sim));
    if (atGetFlightModeFlag(0) == 1)
        CFW_CfgNwSetFM(CFW_ENABLE_COMM, CFW_SIM_0);
    if (dsds) {
        // The second SIM stays off the air until the factory has given its
        // slot an IMEI of its own.
        if (atGetFlightModeFlag(1) == 1 && zorv_checkImeiSet(1)) {
            ZV_LOG("sim1 set cfun1");
            CFW_CfgNwSetFM(CFW_ENABLE_COMM, CFW_SIM_1);
        } else {
            ZV_LOG("sim1 set cfun4");
            gAtSetting.sim[1].flight_mode = 4;
        }
    }
    atSetJammingDetect(gAtSetting.jammingDetectSetting[0].bEnable, 0);
    atSimOperRegister();
    atCfwGprsInit();
    Cfw_SetTimezone(gAtSetting.timezone);
    CFW_CfgSetNwStatus(1, CFW_SIM_1);
    CFW_CfgSetNwStatus(1, CFW_SIM_0);
    CFW_CfgSetCharacterSet(1);
    CFW_ShellControl(0);
    CFW_EnableLpsLock(gAtSetting.csclk == 0, CFW_SIM_0);
    if (poc) {
        gAtCfwCtx.g_uClassType = 1;
        CFW_CfgNwSetCgclassType(1, CFW_SIM_0);
        CFW_CfgNwSetCgclassType(1, CFW_SIM_1);
    } else {
        reapplyEsmFailTimes(0);
        CFW_CcSetCsfbmtFlag(1, CFW_SIM_0);
        if (dsds) {
            CFW_CcSetCsfbmtFlag(1, CFW_SIM_1);
            reapplyEsmFailTimes(1);
        }
        if (zv_model_feature_ctx.volte_enabled)
            zorv_volte_init();
        const uint8_t sims = dsds ? 2 : 1;
        for (uint8_t sim = 0; sim < sims; sim++) {
            gAtSetting.sim[sim].cfgNvFlag |= 0xFF;
            CFW_SetNvUpdateFlag(gAtSetting.sim[sim].cfgNvFlag, simId(sim));
            CFW_CfgNwSetLockedFrequencyBand(gAtSetting.nLockedFrequencyBand[sim], simId(sim));
        }
    }
    atResetJammingStatus(0);
    if (zv_model_feature_ctx.dsim_feature == DSIM_DSDS)
        atResetJammingStatus(1);
    if (audevInit != nullptr)
        audevInit(32);
    if (auKTDetectInit != nullptr)
        auKTDetectInit();
    atCmdSetKtDetectCB();
    zorv_cfw_poweron();
    OSI_LOGI("stage4 over");
}

void atSetPocMasterCard(uint8_t nSimID)
{
    gPocMasterCard = nSimID;
    CFW_NwSetPocSimIndex(simId(nSimID));
    char text[24];
    snprintf(text, sizeof text, "+POC SIM: %d", nSimID);
    atCmdRespDefUrcText(text);
}

uint8_t atGetPocMasterCard(void) { return gPocMasterCard; }

int atCfwToCmeError(uint32_t nCfwErrorCode)
{
    for (const CmeRow &row : gAtCfwToCmeErrorMap) {
        if (row.value2 == nCfwErrorCode)
            return int(row.value1);
    }
    return kCmeDefault;
}

int zorvane_read_urc_ind_flag(void) { return 0; }

bool atCfwGprsSetPCid(uint8_t cid, uint8_t pcid, uint8_t nsim)
{
    if (nsim >= AT_CFG_SIM_COUNT || cid >= AT_CFG_CID_COUNT || pcid >= AT_CFG_CID_COUNT)
        return false;
    AT_Gprs_CidInfo *records = gAtSetting.g_staAtGprsCidInfo[nsim];
    if (cid != pcid)
        records[cid] = records[pcid];
    records[cid].uCid = cid;
    records[cid].uPCid = pcid;
    return true;
}

bool zorv_checkImeiSet(uint8_t nSim)
{
    if (nSim >= 2)
        return false;
    nvmImeiStr_t imei = {};
    const int len = nvmReadImeiStr(nSim, &imei);
    ZV_LOG("imei[%d]=%.15s,Len=%d", nSim, len > 0 ? imei.sz : "", len);
    if (len != int(sizeof imei.sz))
        return false;
    return memcmp(imei.sz, kDefaultImei[nSim], sizeof imei.sz) != 0 && memcmp(imei.sz, "000000000000000", 15) != 0;
}

bool atCheckCfwEvent(const osiEvent_t *event, uint32_t expected)
{
    if (event->id == expected)
        return true;
    ZV_LOG("event %d, expected %d", (int)event->id, (int)expected);
    return false;
}

void atCfwGetIndicator(zorv_v250_cind_t *result, uint8_t nSim)
{
    memset(result, 0, sizeof *result);
    const uint32_t bat = zorv_get_bat_capicity != nullptr ? zorv_get_bat_capicity() : 100;
    result->battchg = uint8_t(bat > 100 ? 0 : bat >= 90 ? 5 : bat >= 70 ? 4 : bat >= 50 ? 3 : bat >= 30 ? 2 : bat >= 10 ? 1 : 0);
    uint8_t csq = 99;
    zv_nw_get_csq(nSim, &csq);
    result->signal = uint8_t(csq >= 1 && csq <= 31 ? (csq - 1) / 6 + 1 : 0);
    zv_nw_reg_status_info_s reg;
    if (zv_nw_get_reg_status(nSim, &reg) == 0) {
        uint8_t state = reg.data_reg.state;
        if ((state == 0 || state == 3) && reg.voice_reg.state != 3)
            state = reg.voice_reg.state;
        result->service = state == 1 || state == 5;
        result->roam = state == 5;
    }
    if (nSim < 2)
        result->sounder = gAtCfwCtx.sim[nSim].cc_sounder;
    result->call = gAtCfwCtx.cc.state != AT_CHANNEL_CC_NONE;
    if (nSim < 2) {
        result->message = gAtCfwCtx.sim[nSim].sms_newsms != 0;
        result->smsfull = atCfwSmsFull(nSim);
    }
}

bool atCfwCcIsActive(void) { return gAtCfwCtx.cc.state != AT_CHANNEL_CC_NONE && gAtCfwCtx.cc.engine != nullptr; }

bool atCfwCcIsChannelActive(struct zv_dispatch *engine)
{
    return atCfwCcIsActive() && gAtCfwCtx.cc.engine == engine;
}

static void prvCcSetMode(uint8_t state, struct zv_dispatch *engine)
{
    ZV_LOG("cc state %d -> %d, engine %p -> %p", gAtCfwCtx.cc.state, state, gAtCfwCtx.cc.engine, engine);
    gAtCfwCtx.cc.state = state;
    gAtCfwCtx.cc.engine = engine;
}

bool atCfwCcIsPermitted(struct zv_dispatch *engine)
{
    if (gAtCfwCtx.cc.engine == engine)
        return true;
    for (int dev = 0; dev <= 7; dev++) {
        struct zv_dispatch *d = zorv_get_dispatch_by_dev(dev);
        if (d != nullptr && zorv_dispatch_is_valid(d) && zorv_dispatch_get_mode(d) == ZV_ATC_MODE &&
            d == gAtCfwCtx.cc.engine)
            return false;
    }
    gAtCfwCtx.cc.engine = engine;
    return true;
}

bool atCfwCcIsDialPermitted(struct zv_dispatch *engine)
{
    return gAtCfwCtx.cc.state != AT_CHANNEL_CC_DIALING &&
           (gAtCfwCtx.cc.state == AT_CHANNEL_CC_NONE || gAtCfwCtx.cc.engine == engine);
}

struct zv_dispatch *atCfwDialingEngine(void)
{
    return gAtCfwCtx.cc.state == AT_CHANNEL_CC_DIALING ? gAtCfwCtx.cc.engine : nullptr;
}

void atCfwCcSetDialing(struct zv_dispatch *engine, uint8_t emc)
{
    gAtCfwCtx.cc.emc_dailing = emc;
    prvCcSetMode(AT_CHANNEL_CC_DIALING, engine);
}

void atCfwCcDailFinished(void)
{
    gAtCfwCtx.cc.emc_dailing = 0;
    prvCcSetMode(AT_CHANNEL_CC_ONLINE, gAtCfwCtx.cc.engine);
}

void atCfwCcSetOffline(void)
{
    if (zv_audio_stop_ring_handler != nullptr)
        zv_audio_stop_ring_handler();
    gAtCfwCtx.cc.emc_dailing = 0;
    prvCcSetMode(AT_CHANNEL_CC_NONE, nullptr);
}

void atCfwCcSetOnline(struct zv_dispatch *engine)
{
    gAtCfwCtx.cc.emc_dailing = 0;
    prvCcSetMode(AT_CHANNEL_CC_ONLINE, engine);
}

} // extern "C"
