/* The audio gateway of the module's own calls (bt_hfp_gateway.h).
 *
 * One call at a time is reflected: the unit sees it through the call and
 * call-setup indicators, RING with the caller id every 5 s while it rings,
 * and +CLCC; its ATA, ATD, AT+BLDN and AT+CHUP become the registered call
 * operations. The network's reports are posted to the profile's module so
 * that every change of state happens on the Bluetooth Task. The state and
 * the operations live on the heap from the first start on. */
#include "bt_hfp_gateway.h"

#include <stdio.h>
#include <string.h>

#include "bt_hfp_if.h"
#include "bt_host_kernel.h"
#include "bt_main.h"
#include "bt_mgr.h"
#include "bt_osi.h"

namespace {

constexpr UINT32 kRingTenths = 50;
constexpr UINT8 kNoCall = 0xFF;

enum : UINT16 {
    kMsgIncoming = HFP_GW_MSG_FIRST,
    kMsgOutgoing,
    kMsgAlerting,
    kMsgActive,
    kMsgEnded,
    kMsgIndicator,
    kMsgStop,
};
static_assert(kMsgStop == HFP_GW_MSG_LAST, "the header's message range");

/* +CLCC status of the call */
enum : UINT8 { kActive = 0, kDialling = 2, kAlerting = 3, kIncoming = 4 };

struct Report {
    UINT8 indicator;
    UINT8 value;
    UINT8 type;
    char number[HFP_DIAL_NUM_MAX + 1];
};

struct Gateway {
    bt_hfp_gw_call_ops_t ops;
    bt_conn_t *unit;  /* the hands-free unit with its SLC up, or NULL */
    UINT8 status;     /* kNoCall or the +CLCC status */
    UINT8 direction;  /* 0 made here, 1 received */
    UINT8 type;
    char number[HFP_DIAL_NUM_MAX + 1];
    char lastDialled[HFP_DIAL_NUM_MAX + 1];
    UINT8 ringTimer;
    UINT8 values[MAX_IND]; /* by indicator id: what the modem says now */
};

Gateway *gGw;

const bt_hfp_if_t *table() { return bthfp_get_interface(); }

bool isUnit(bt_conn_t *c) { return gGw != nullptr && c != nullptr && c == gGw->unit; }

/* A dial string from the unit or the network: only what a number holds
 * reaches the telephony layer. */
bool isDialString(const char *s)
{
    if (s == nullptr || s[0] == '\0' || strlen(s) > HFP_DIAL_NUM_MAX)
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        const bool digit = *p >= '0' && *p <= '9';
        if (!digit && *p != '*' && *p != '#' && !(*p == '+' && p == s))
            return false;
    }
    return true;
}

void copyNumber(char (&to)[HFP_DIAL_NUM_MAX + 1], const char *from)
{
    to[0] = '\0';
    if (from != nullptr && isDialString(from))
        snprintf(to, sizeof(to), "%s", from);
}

/* The indicator to the unit when it changed (the profile's table keeps
 * what the unit was told and sends only a change). */
void tell(hfp_cind_t indicator)
{
    if (gGw->unit != nullptr)
        table()->send_ciev(gGw->unit, indicator, gGw->values[indicator]);
}

void setIndicator(hfp_cind_t indicator, UINT8 value)
{
    gGw->values[indicator] = value;
    tell(indicator);
}

void sendClip()
{
    bt_hfp_t *r = bt_hfp_record_of(gGw->unit);
    if (r == nullptr || (r->flags & HFP_FLAG_CLIP) == 0 || gGw->number[0] == '\0')
        return;
    char param[HFP_DIAL_NUM_MAX + 16];
    snprintf(param, sizeof(param), " \"%s\",%u", gGw->number, gGw->type);
    hfp_at_cmd_send(gGw->unit, HFP_CMD_CLIP, HFP_AT_RESULT, param);
}

void ring()
{
    if (gGw->unit == nullptr || gGw->status != kIncoming)
        return;
    table()->send_ring(gGw->unit);
    sendClip();
}

void ringTimeout(void *)
{
    if (gGw == nullptr)
        return;
    if (gGw->status == kIncoming)
        ring();
}

void stopRinging()
{
    if (gGw->ringTimer != 0) {
        uki_cancel_timer(gGw->ringTimer);
        gGw->ringTimer = 0;
    }
}

void startRinging()
{
    stopRinging();
    gGw->ringTimer = uki_timer_create(kRingTenths, ringTimeout, nullptr, UKI_TIMER_PERIODIC);
    ring();
}

/* The voice link follows the call as a phone's does: up while a call is
 * active, down when it ends (each only while the unit is connected). */
void voiceLink(bool up)
{
    if (gGw->unit == nullptr)
        return;
    const bool isUp = gGw->unit->acl.scoState == SCO_STATE_UP;
    if (up != isUp)
        table()->audio_switch(gGw->unit, up ? 1 : 0);
}

/* The call's indicators from its status. */
void reflectCall()
{
    const UINT8 st = gGw->status;
    const UINT8 setup = st == kIncoming ? 1 : st == kDialling ? 2 : st == kAlerting ? 3 : 0;
    /* An answered call is told before its set-up ends, an ended one after
     * it, so the unit never sees no call in between. */
    if (st == kActive) {
        setIndicator(CALL_IND, 1);
        setIndicator(CALLSETUP_IND, 0);
        voiceLink(true);
    } else {
        setIndicator(CALLSETUP_IND, setup);
        if (st == kNoCall) {
            setIndicator(CALL_IND, 0);
            voiceLink(false);
        }
    }
}

void onReport(UINT16 id, const Report &r)
{
    switch (id) {
    case kMsgIncoming:
    case kMsgOutgoing:
        copyNumber(gGw->number, r.number);
        gGw->type = r.type;
        gGw->direction = id == kMsgIncoming ? 1 : 0;
        gGw->status = id == kMsgIncoming ? kIncoming : kDialling;
        reflectCall();
        if (id == kMsgIncoming)
            startRinging();
        break;
    case kMsgAlerting:
        if (gGw->status == kDialling) {
            gGw->status = kAlerting;
            reflectCall();
        }
        break;
    case kMsgActive:
        stopRinging();
        if (gGw->status != kNoCall) {
            gGw->status = kActive;
            reflectCall();
        }
        break;
    case kMsgEnded:
        stopRinging();
        gGw->status = kNoCall;
        reflectCall();
        break;
    case kMsgIndicator: setIndicator(hfp_cind_t(r.indicator), r.value); break;
    default: break;
    }
}

void post(UINT16 id, const Report &r)
{
    if (host_send_message(id, BT_MODULE_HFP, BT_MODULE_HFP, UINT8(sizeof(r)), const_cast<Report *>(&r)) != BT_SUCCESS)
        BT_LOG("[hfp_gw] report %#x lost", id);
}

/* A number that does not fit is not cut: the call goes on without it. */
void postCall(UINT16 id, const char *number, UINT8 type)
{
    Report r = {};
    r.type = type;
    if (number != nullptr && strlen(number) <= HFP_DIAL_NUM_MAX)
        memcpy(r.number, number, strlen(number));
    else if (number != nullptr)
        BT_LOG("[hfp_gw] number of %u characters not passed on", unsigned(strlen(number)));
    post(id, r);
}

/* ---- the unit's side: the profile's callbacks ---- */

void finalResult(bt_conn_t *c, bool ok)
{
    if (ok)
        table()->send_ok(c);
    else
        table()->send_error(c);
}

void onSlcUp(bt_conn_t *c)
{
    bt_hfp_t *r = bt_hfp_record_of(c);
    if (gGw == nullptr || r == nullptr || r->slc_status != HFP_SLC_UP)
        return;
    gGw->unit = c;
    /* The unit read the profile's defaults: the modem's values follow. */
    for (UINT8 i = SERVICE_IND; i < MAX_IND; i++)
        tell(hfp_cind_t(i));
    if (gGw->status == kIncoming)
        ring();
    if (gGw->status == kActive)
        voiceLink(true);
}

void onSlcDown(bt_conn_t *c)
{
    if (isUnit(c))
        gGw->unit = nullptr;
}

void onCallStatus(bt_conn_t *c, UINT8 call)
{
    if (!isUnit(c))
        return;
    bool ok = false;
    if (call == HF_CALL_ACCEPT)
        ok = gGw->status == kIncoming && gGw->ops.answer() == 0;
    else if (call == HF_CALL_REJECT)
        ok = gGw->status != kNoCall && gGw->ops.hang_up() == 0;
    finalResult(c, ok);
}

/* ATD's OK has gone out with the callback (the profile answers it);
 * AT+BLDN is answered here. */
void onDial(bt_conn_t *c, UINT8 call, const char *number)
{
    if (!isUnit(c))
        return;
    const char *dial = call == HF_CALL_NUM ? number : call == HF_CALL_REDIAL ? gGw->lastDialled : nullptr;
    const bool ok = gGw->status == kNoCall && isDialString(dial) && gGw->ops.dial(dial) == 0;
    if (ok && dial != gGw->lastDialled)
        snprintf(gGw->lastDialled, sizeof(gGw->lastDialled), "%s", dial);
    if (call == HF_CALL_REDIAL)
        finalResult(c, ok);
    else if (!ok)
        BT_LOG("[hfp_gw] dial refused, code %d", call);
}

void onCallList(bt_conn_t *c, UINT8, UINT8, UINT8, UINT8, UINT8, UINT8, const char *, UINT8)
{
    if (!isUnit(c))
        return;
    if (gGw->status != kNoCall) {
        char param[HFP_DIAL_NUM_MAX + 32];
        snprintf(param, sizeof(param), " 1,%u,%u,0,0,\"%s\",%u", gGw->direction, gGw->status, gGw->number,
                 gGw->number[0] != '\0' ? gGw->type : 129);
        hfp_at_cmd_send(c, HFP_CMD_CLCC, HFP_AT_RESULT, param);
    }
    table()->send_ok(c);
}

/* A voice link that came up after its call ended (or that the unit
 * opened without a call) is closed again. */
void onVoiceLinkUp(bt_conn_t *c)
{
    if (isUnit(c) && gGw->status != kActive)
        table()->audio_switch(c, 0);
}

/* The profile answers the gain with OK itself. */
void onVolume(bt_conn_t *c, UINT8 kind, UINT8 level)
{
    if (isUnit(c) && gGw->ops.volume != nullptr)
        gGw->ops.volume(kind, level > 15 ? 15 : level);
}

/* Three-way calling and every command without a row: one call at a time
 * and nothing else offered, so they are refused. */
void onOtherLine(bt_conn_t *c, const char *, UINT16) { table()->send_error(c); }

const bt_hfp_cb_t kCallbacks = {
    onSlcUp,    onSlcDown, nullptr, nullptr,     onVoiceLinkUp, nullptr,      nullptr,
    onCallList, onVolume,  nullptr, onOtherLine, onDial,        onCallStatus, nullptr,
};

} // namespace

extern "C" {

int bt_hfp_gw_start(const bt_hfp_gw_call_ops_t *ops)
{
    if (ops == nullptr || ops->dial == nullptr || ops->answer == nullptr || ops->hang_up == nullptr)
        return BT_INVALIDPARAM;
    if (gGw == nullptr) {
        gGw = static_cast<Gateway *>(osi_calloc(sizeof(Gateway)));
        if (gGw == nullptr)
            return BT_NORESOURCES;
        gGw->status = kNoCall;
        /* The profile's defaults until the modem tells otherwise. */
        gGw->values[SERVICE_IND] = 1;
        gGw->values[BATTCHG_IND] = 5;
        gGw->values[SIGNAL_IND] = 5;
    }
    gGw->ops = *ops;
    table()->set_role(BT_HFP_ROLE_AG);
    return table()->init(&kCallbacks);
}

void bt_hfp_gw_stop(void) { post(kMsgStop, Report{}); }

void bt_hfp_gw_call_incoming(const char *number, UINT8 type) { postCall(kMsgIncoming, number, type); }
void bt_hfp_gw_call_outgoing(const char *number, UINT8 type) { postCall(kMsgOutgoing, number, type); }
void bt_hfp_gw_call_alerting(void) { post(kMsgAlerting, Report{}); }
void bt_hfp_gw_call_active(void) { post(kMsgActive, Report{}); }
void bt_hfp_gw_call_ended(void) { post(kMsgEnded, Report{}); }

void bt_hfp_gw_indicator(hfp_cind_t indicator, UINT8 value)
{
    const bool known = (indicator == SERVICE_IND && value <= 1) || (indicator == ROAM_IND && value <= 1) ||
                       ((indicator == BATTCHG_IND || indicator == SIGNAL_IND) && value <= 5);
    if (!known)
        return;
    Report r = {};
    r.indicator = UINT8(indicator);
    r.value = value;
    post(kMsgIndicator, r);
}

void bt_hfp_gw_module_msg(module_message_t *msg)
{
    if (gGw == nullptr || msg == nullptr)
        return;
    if (msg->msg_id == kMsgStop) {
        stopRinging();
        if (bthfp_get_callback()->dial_cb == onDial)
            bt_hfp_cb_register(nullptr);
        osi_free(gGw);
        gGw = nullptr;
        return;
    }
    if (msg->length < sizeof(Report) || msg->data == nullptr)
        return;
    Report r;
    memcpy(&r, msg->data, sizeof(r));
    r.number[sizeof(r.number) - 1] = '\0';
    onReport(msg->msg_id, r);
}

} // extern "C"
