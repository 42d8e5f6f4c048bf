/* The module's calls as a Bluetooth hands-free gateway sees them.
 *
 * The gateway (bt_hfp_gateway.h) knows nothing of the modem: this unit
 * gives it the call operations, which run this family's dial, answer and
 * hang-up on the system's low-priority work queue (the hang-up waits for
 * the modem's answer, which comes through "ZUTIHandle", so neither that
 * task nor the Bluetooth Task may run it), and it follows the modem's
 * events through the Bluetooth forwarder's call-control callbacks: after
 * each call event the modem's call list is read and its first call's state
 * reported once; after each signal or registration event the service,
 * roaming and signal indicators are. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "ats_cc.h"
#include "bt_app_task.h"
#include "bt_hfp_gateway.h"
#include "bt_osi.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "osi_work.h"
#include "zv_common.h"
#include "zv_voice_call.h"

namespace {

constexpr uint8_t kNone = 0xFF;
constexpr uint8_t kMaxCalls = 7;
/* +CLCC statuses of the modem's calls */
constexpr uint8_t kActive = 0, kHeld = 1, kDialling = 2, kAlerting = 3, kIncoming = 4, kWaiting = 5;
/* registration: home and roaming */
constexpr uint8_t kRegHome = 1, kRegRoaming = 5;

struct Link {
    uint8_t sim;
    uint8_t reported; /* the state last reported, kNone without a call */
    osiWork_t *dial, *answer, *hangUp;
    char number[HFP_DIAL_NUM_MAX + 1]; /* of the dial asked for */
};

Link *gLink;

void runDial(void *)
{
    char number[sizeof(gLink->number)];
    memcpy(number, gLink->number, sizeof(number));
    if (zv_voice_call_start(gLink->sim, number) != ZV_VC_SUCCESS)
        bt_hfp_gw_call_ended(); /* the unit's dial came to nothing */
}

void runAnswer(void *)
{
    if (zv_voice_call_answer(gLink->sim) != ZV_VC_SUCCESS)
        OSI_LOGI("bt gateway: answer failed");
}

void runHangUp(void *)
{
    if (zv_voice_call_end(gLink->sim) != ZV_VC_SUCCESS)
        OSI_LOGI("bt gateway: hang-up failed");
}

int queue(osiWork_t *work) { return osiWorkEnqueue(work, osiSysWorkQueueLowPriority()) ? 0 : -1; }

const bt_hfp_gw_call_ops_t kOps = {
    [](const char *number) {
        snprintf(gLink->number, sizeof(gLink->number), "%s", number);
        return queue(gLink->dial);
    },
    [] { return queue(gLink->answer); },
    [] { return queue(gLink->hangUp); },
    nullptr,
};

/* ---- the modem's side ---- */

void followCalls(const osiEvent_t *)
{
    CFW_CC_CURRENT_CALL_INFO calls[kMaxCalls] = {};
    uint8_t count = 0;
    if (CFW_CcGetCurrentCall(calls, &count, CFW_SIM_ID(gLink->sim)) != 0)
        count = 0;
    const uint8_t state = count > 0 ? calls[0].status : kNone;
    const uint8_t was = gLink->reported;
    if (state == was)
        return;
    gLink->reported = state;
    char number[44] = "";
    if (count > 0)
        atCcCallNumberText(&calls[0], number);
    const uint8_t type = count > 0 ? calls[0].dialNumber.nType : 0;
    switch (state) {
    case kNone: bt_hfp_gw_call_ended(); break;
    case kIncoming:
    case kWaiting: bt_hfp_gw_call_incoming(number, type); break;
    case kDialling: bt_hfp_gw_call_outgoing(number, type); break;
    case kAlerting:
        if (was != kDialling)
            bt_hfp_gw_call_outgoing(number, type);
        bt_hfp_gw_call_alerting();
        break;
    case kActive:
    case kHeld:
        if (was == kNone) /* up before the gateway saw it being set up */
            bt_hfp_gw_call_outgoing(number, type);
        bt_hfp_gw_call_active();
        break;
    default: break;
    }
}

/* Bars from the received signal strength (-113 dBm and below: none). */
uint8_t barsOf(int dbm)
{
    static const int kFloor[] = {-111, -103, -97, -89, -81};
    uint8_t bars = 0;
    for (int floor : kFloor)
        bars += dbm > floor ? 1 : 0;
    return bars;
}

void followNetwork(const osiEvent_t *)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(gLink->sim);
    CFW_NW_STATUS_INFO cs = {};
    const bool known = CFW_NwGetStatus(&cs, sim) == 0;
    const bool registered = known && (cs.nStatus == kRegHome || cs.nStatus == kRegRoaming);
    bt_hfp_gw_indicator(SERVICE_IND, registered ? 1 : 0);
    bt_hfp_gw_indicator(ROAM_IND, known && cs.nStatus == kRegRoaming ? 1 : 0);
    CFW_NW_QUAL_INFO q = {};
    bt_hfp_gw_indicator(SIGNAL_IND, registered && CFW_NwGetQualReport(&q, sim) == 0 ? barsOf(q.nRssidBm) : 0);
}

/* The modem's events reach the callbacks only through the Bluetooth
 * forwarder, which the event dispatch calls when it is linked: with the
 * gateway it always is. */
[[gnu::used]] int (*const kForwarder)(const osiEvent_t *) = bt_handle_cfw_func;

const at_cfw_cb_t kModemEvents = {
    followNetwork, followNetwork, followCalls, followCalls, followCalls,
    followCalls,   followCalls,   followCalls, followCalls, followCalls,
};

} // namespace

extern "C" {

int zv_voice_call_bt_gateway_start(uint8_t nSim)
{
    if (nSim > 1)
        return ZV_VC_PARA_ERR;
    if (gLink == nullptr) {
        auto *link = static_cast<Link *>(calloc(1, sizeof(Link)));
        if (link == nullptr)
            return ZV_VC_NO_MEMORY_ERR;
        link->dial = osiWorkCreate(runDial, nullptr, nullptr);
        link->answer = osiWorkCreate(runAnswer, nullptr, nullptr);
        link->hangUp = osiWorkCreate(runHangUp, nullptr, nullptr);
        if (link->dial == nullptr || link->answer == nullptr || link->hangUp == nullptr) {
            for (osiWork_t *w : {link->dial, link->answer, link->hangUp})
                if (w != nullptr)
                    osiWorkDelete(w);
            free(link);
            return ZV_VC_NO_MEMORY_ERR;
        }
        gLink = link;
    }
    gLink->sim = nSim;
    gLink->reported = kNone;
    if (bt_hfp_gw_start(&kOps) != 0)
        return ZV_VC_ERROR;
    at_set_call_callback(&kModemEvents);
    followNetwork(nullptr);
    followCalls(nullptr);
    return ZV_VC_SUCCESS;
}

} // extern "C"
