// The AT side's modem glue: the shared context, the AT event thread's start,
// start-up stage 4 when the modem reports power-on, the SIM initialisation
// machine, the modem-error to +CME map and the +CIND values.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'F')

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
#include "zv_common.h"
#include "zv_nw.h"

// Turns the modem's start-up events into per-SIM state and unsolicited reports. atCfwInit clears
// the shared context and registers the network handlers; atCfwPowerOn registers the handlers for
// the initialisation events and then sends the stored settings to the modem. From there
// atCfwOnInitInd moves each SIM through its phases: init_status holds the latest stage and
// zorv_cfw_init_done what has been announced. The remaining functions use the same context to
// answer who owns the call and what the indicators show, or translate error codes.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
// Services of other parts that join the system separately; absent, the
// step is skipped.
bool audevInit(uint32_t priority) __attribute__((weak));
uint32_t zorv_get_bat_capicity(void) __attribute__((weak));
void zorv_cfw_poweron(void);

atCfwCtx_t gAtCfwCtx = {};
// Start-up progress per SIM: -1 before the first indication, 0 once that was handled or no card
// was found, then bit 1 for an announced card state, bit 2 for SMS and bit 4 for the phonebook. A
// SIM that passes all three ends at 1 | 2 | 4 = 7.
int zorv_cfw_init_done[2] = {-1, -1};
char ncimi[2][16] = {};
}

namespace {

// Lookup goes by value2; value1 may repeat, since several modem codes share one +CME number.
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
// Pins the row count so that a row lost or added by accident stops the build; change the number
// together with the table.
static_assert(sizeof(gAtCfwToCmeErrorMap) / sizeof(gAtCfwToCmeErrorMap[0]) == 62, "62 rows");

constexpr int kCmeDefault = 50;

CFW_SIM_ID simId(uint8_t nSim) { return CFW_SIM_ID(nSim); }

// A start-up indication for every channel (SIM 1 uses the "DS" forms).
void emit(const char *text)
{
    zorv_urc_send(nullptr, text, unsigned(strlen(text)), URC_OUT_METHOD_BROADCAST);
}

// Called while progress is still -1 and moves it to 0, so the radio state is reported ahead of any
// card state and not repeated by the next indication. An enabled radio gives 1, a disabled one 4
// if the stored flight mode is 4, and everything else, a failed query included, gives 0.
void onFirstIndication(uint8_t sim)
{
    zorv_cfw_init_done[sim] = 0;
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
    emit(text);
}

// Progress 0 means there is no announced card to lose, so a repeated event stays silent. The
// caller passes `first` because onFirstIndication has already set progress to 0, which would
// otherwise hide the first report. A SIM at 7 that loses its card is reported once and falls back
// to 0.
void onNoSim(uint8_t sim, bool first)
{
    const bool suppressed = zorv_cfw_init_done[sim] == 0 && !first;
    ZV_LOG("s urc:%#x f:%d i:%d", suppressed, first, zorv_cfw_init_done[sim]);
    if (!suppressed)
        emit(sim == 1 ? "+CPINDS: NOT READY" : "+CPIN: NOT READY");
    zorv_cfw_init_done[sim] = 0;
}

// Tests the flags in order of precedence: 0x20 wins over 0x08, which wins over 0x10 and 0x04. With
// none of them set, status and progress stay as they are, but both comm flags are still cleared.
void onSimPhase(uint8_t sim, uint32_t flags)
{
    gAtCfwCtx.setComFlag[sim] = false;
    gAtCfwCtx.powerCommFlag[sim] = false;
    uint8_t &status = gAtCfwCtx.init_status[sim];
    if (flags & 0x20) {
        // A ready flag that comes again at another stage, with the card already announced, is
        // ignored; it would otherwise send READY twice and pull status back.
        if (status == 0 || status == 2 || status == 3 || zorv_cfw_init_done[sim] <= 0) {
            status = AT_MODULE_INIT_SIM_AUTH_READY;
            emit(sim == 1 ? "+CPINDS: READY" : "+CPIN: READY");
            // Relies on -1 having been replaced by 0 beforehand: -1 | 1 is still -1, and the SMS
            // and phonebook bits would then never be added.
            zorv_cfw_init_done[sim] |= 1;
        }
    } else if (flags & 0x08) {
        status = AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1;
        emit(sim == 1 ? "+CPINDS: SIM PIN" : "+CPIN: SIM PIN");
        zorv_cfw_init_done[sim] |= 1;
    } else if (flags & (0x10 | 0x04)) {
        status = AT_MODULE_INIT_SIM_AUTH_WAIT_PUK1;
        emit(sim == 1 ? "+CPINDS: SIM PUK" : "+CPIN: SIM PUK");
        zorv_cfw_init_done[sim] |= 1;
    }
}

void onSrvStatus(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    // Status 0 is what atCfwInit leaves behind, so a service report that comes before any card
    // phase has moved it on is dropped.
    if (sim >= 2 || gAtCfwCtx.init_status[sim] == 0)
        return;
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    if (type == 0x10)
        gAtCfwCtx.init_status[sim] = AT_MODULE_INIT_SIM_SMS_OK;
    else if (type == 0x11)
        gAtCfwCtx.init_status[sim] = AT_MODULE_INIT_SIM_SMS_ERROR;
    // One flag serves both SIMs, and it is set for every type that gets this far, the error type
    // 0x11 included.
    gAtCfwCtx.smsReady = true;
}

} // namespace

extern "C" {

void atCfwOnInitInd(const osiEvent_t *event)
{
    const uint8_t sim = CFW_EVENT_FLAG(event->param3);
    const uint8_t phase = CFW_EVENT_TYPE(event->param3);
    if (sim >= 2)
        return;
    gAtCfwCtx.g_gc_pwroff = 0;
    ZV_LOG("event:%d, %d, nSim:%d, init=%d/%d", phase, (int)event->param1, sim, zorv_cfw_init_done[sim],
           gAtCfwCtx.init_status[sim]);
    // Must be read before onFirstIndication, which overwrites the -1.
    const bool first = zorv_cfw_init_done[sim] == -1;
    if (first)
        onFirstIndication(sim);
    uint8_t &status = gAtCfwCtx.init_status[sim];
    switch (phase) {
    case EV_CFW_INIT_IND_PHASE_NO_SIM:
        status = AT_MODULE_INIT_NO_SIM;
        onNoSim(sim, first);
        break;
    case EV_CFW_INIT_IND_PHASE_SIM:
        onSimPhase(sim, event->param1);
        break;
    case EV_CFW_INIT_IND_PHASE_SAT:
        // Status 0, 2 and 3 let a later ready flag through in onSimPhase. Overwriting them here
        // could leave an already announced card without its READY report.
        if (status != 0 && status != 2 && status != 3)
            status = (event->param1 & 0x2000) ? AT_MODULE_INIT_SAT_ERROR : AT_MODULE_INIT_SAT_OK;
        break;
    case EV_CFW_INIT_IND_PHASE_SIM_CARD:
        if (status != 0) {
            const bool b800 = event->param1 & 0x800, b1000 = event->param1 & 0x1000;
            // The pair is tested before the single bits, as 0x1800 would otherwise match the 0x800
            // case. 0x400 counts only when neither is set.
            if (b800 && b1000)
                status = AT_MODULE_INIT_NORMAL_CHANGED_SIM_CARD;
            else if (b800)
                status = AT_MODULE_INIT_NORMAL_SIM_CARD;
            else if (b1000)
                status = AT_MODULE_INIT_CHANGED_SIM_CARD;
            else if (event->param1 & 0x400)
                status = AT_MODULE_INIT_TEST_SIM_CARD;
        }
        break;
    case EV_CFW_INIT_IND_PHASE_SMS:
        if (status == 0)
            break;
        gAtCfwCtx.sim[sim].sms_init_done = 1;
        // Adds the bit only to a positive value, so that SMS readiness cannot make an unannounced
        // card look announced to onNoSim.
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
        gAtCfwCtx.pbkReady = true;
        if (zorv_cfw_init_done[sim] > 0)
            zorv_cfw_init_done[sim] |= 4;
        break;
    // Passing false means that only a card announced before is reported as lost. If 130 is the
    // very first indication, just the +CFUN report goes out.
    case 130:
        status = AT_MODULE_INIT_NO_SIM;
        onNoSim(sim, false);
        break;
    default:
        break;
    }
}

// The context is wiped before the handlers are registered, since they write to it and an early
// event would be lost the other way round.
void atCfwInit(void)
{
    memset(&gAtCfwCtx, 0, sizeof gAtCfwCtx);
    atCfwNwInit();
}

void atCfwPowerOn(const osiEvent_t *event)
{
    (void)event;
    ZV_LOG("modem started");
    OSI_LOGI("stage4 start");
    if (osiGetBootMode() == OSI_BOOTMODE_PSM_RESTORE)
        at_NotifyLeavePsm();
    // Registered ahead of the settings below, so that an indication they provoke finds its
    // handler. The list of id and handler pairs ends with 0.
    atEventsRegister(EV_CFW_INIT_IND, atCfwOnInitInd, EV_CFW_SRV_STATUS_IND, onSrvStatus, 0);
    const bool poc = CFW_CfgGetPocEnable() != 0;
    if (!poc)
        CFW_CfgNwSetCgclassType(gAtSetting.CgClassType[0], CFW_SIM_0);
    for (uint8_t sim = 0; sim < zv_model_feature_ctx.sim_count; sim++)
        CFW_SimSetAttribute(5, simId(sim));
    if (atGetFlightModeFlag(0) == 1)
        CFW_CfgNwSetFM(CFW_ENABLE_COMM, CFW_SIM_0);
    atSetJammingDetect(gAtSetting.jammingDetectSetting[0].bEnable, 0);
    Cfw_SetTimezone(gAtSetting.timezone);
    CFW_CfgSetNwStatus(1, CFW_SIM_1);
    CFW_CfgSetNwStatus(1, CFW_SIM_0);
    CFW_CfgSetCharacterSet(1);
    CFW_ShellControl(0);
    CFW_EnableLpsLock(gAtSetting.csclk == 0, CFW_SIM_0);
    // With this option on, both SIMs get class 1 and the stored class, NV flags and band lock are
    // not sent at all.
    if (poc) {
        gAtCfwCtx.g_uClassType = 1;
        CFW_CfgNwSetCgclassType(1, CFW_SIM_0);
        CFW_CfgNwSetCgclassType(1, CFW_SIM_1);
    } else {
        CFW_CcSetCsfbmtFlag(1, CFW_SIM_0);
        gAtSetting.sim[0].cfgNvFlag |= 0xFF;
        CFW_SetNvUpdateFlag(gAtSetting.sim[0].cfgNvFlag, CFW_SIM_0);
        CFW_CfgNwSetLockedFrequencyBand(gAtSetting.nLockedFrequencyBand[0], CFW_SIM_0);
    }
    atCfwGprsInit();
    atResetJammingStatus(0);
    if (zv_model_feature_ctx.dsim_feature == DSIM_DSDS)
        atResetJammingStatus(1);
    if (audevInit != nullptr)
        audevInit(32);
    zorv_cfw_poweron();
    OSI_LOGI("stage4 over");
}

// Compares the whole 32-bit code: 0x10080007 gives 6, an unlisted 0x99 gives 50. Call it for
// failures only, as 0 has no row and would also come out as 50.
int atCfwToCmeError(uint32_t nCfwErrorCode)
{
    for (const CmeRow &row : gAtCfwToCmeErrorMap) {
        if (row.value2 == nCfwErrorCode)
            return int(row.value1);
    }
    return kCmeDefault;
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
    // Zeroed first, so an indicator whose query fails below reads 0.
    memset(result, 0, sizeof *result);
    const uint32_t bat = zorv_get_bat_capicity != nullptr ? zorv_get_bat_capicity() : 100;
    // The first threshold reached decides: 72 gives 4, 9 gives 0. A reading above 100 is taken as
    // invalid and gives 0.
    result->battchg = uint8_t(bat > 100 ? 0 : bat >= 90 ? 5 : bat >= 70 ? 4 : bat >= 50 ? 3 : bat >= 30 ? 2 : bat >= 10 ? 1 : 0);
    // 99 lies outside 1 to 31, so a query that leaves it untouched yields signal 0.
    uint8_t csq = 99;
    zv_nw_get_csq(nSim, &csq);
    result->signal = uint8_t(csq >= 1 && csq <= 31 ? (csq - 1) / 6 + 1 : 0);
    zv_nw_reg_status_info_s reg;
    if (zv_nw_get_reg_status(nSim, &reg) == 0) {
        uint8_t state = reg.data_reg.state;
        // The circuit domain stands in when the packet domain has state 0 or 3, unless it is
        // itself 3. Packet 3 with circuit 5 gives service 1 and roam 1; packet 0 with circuit 3
        // stays 0.
        if ((state == 0 || state == 3) && reg.voice_reg.state != 3)
            state = reg.voice_reg.state;
        result->service = state == 1 || state == 5;
        result->roam = state == 5;
    }
    if (nSim < 2)
        result->sounder = gAtCfwCtx.sim[nSim].cc_sounder;
    result->call = gAtCfwCtx.cc.state != AT_CHANNEL_CC_NONE;
}

// Needs an owner as well as a state, so atCfwCcIsChannelActive cannot match a null engine.
bool atCfwCcIsActive(void) { return gAtCfwCtx.cc.state != AT_CHANNEL_CC_NONE && gAtCfwCtx.cc.engine != nullptr; }

bool atCfwCcIsChannelActive(struct zv_dispatch *engine)
{
    return atCfwCcIsActive() && gAtCfwCtx.cc.engine == engine;
}

void atCfwCcSetOffline(void)
{
    gAtCfwCtx.cc.emc_dailing = 0;
    gAtCfwCtx.cc.state = AT_CHANNEL_CC_NONE;
    gAtCfwCtx.cc.engine = nullptr;
}

void atCfwCcSetOnline(struct zv_dispatch *engine)
{
    gAtCfwCtx.cc.emc_dailing = 0;
    gAtCfwCtx.cc.state = AT_CHANNEL_CC_ONLINE;
    gAtCfwCtx.cc.engine = engine;
}

} // extern "C"
