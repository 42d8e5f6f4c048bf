/* The Hands-Free Profile (module 13): the role's service record and RFCOMM
 * server port, the peer's service found by SDP, the RFCOMM channel opened or
 * accepted, the service-level connection run as an AT exchange (driven by
 * the hands-free unit, answered by the gateway), the handlers of every
 * received line, the formatting of every line sent, sending under RFCOMM
 * flow control, and the HFP callbacks. Everything runs on the Bluetooth
 * Task; records and the line buffer come from the heap. */
#include <stdio.h>
#include <string.h>

#include "bt_hfp.h"
#include "bt_hfp_gateway.h"
#include "bt_l2cap.h"
#include "bt_main.h"
#include "bt_osi.h"
#include "bt_sdp.h"
#include "bt_stack.h"
#include "hfp_internal.h"

// Finds, opens or accepts a peer's hands-free channel and runs the AT exchange over it, for either
// role. Records sit in a fixed table keyed by connection; scm_state follows the channel and
// cmd_pending_index the exchange. Messages enter through bt_hfp_module_msg_dispatch: a search
// answer leads to hfp_connect_slc, the confirmation starts the exchange, and received bytes pass
// through hfp_receive_data to handleLine. The layer must be started before records can be made. A
// callback may free the record, so the steps that follow one look it up again.
const hfp_config_t hfp_config = {0x001F, 0x0163};

namespace {

using bt::hfp::rowText;

constexpr UINT16 kVersion = 0x0106;
// Counted in tenths of a second: 150 gives the RFCOMM channel 15 seconds to come up.
constexpr UINT32 kSlcSetupTenths = 150;
constexpr UINT32 kSlcStartTenths = 1;
constexpr UINT16 kMaxFrameSize = 200;
constexpr UINT8 kMaxDeferrals = 4;
/* One repeat covers the fall-back from the hands-free unit's UUID to the
 * gateway's; a peer with neither is not searched again. */
constexpr UINT8 kMaxSdpRepeats = 1;
// The profile values are bits that match positions in State::ports: 1 << 2 is 4 and 1 << 3 is 8.
// connectIndication depends on this when it turns a port position into a profile.
constexpr UINT8 kProfileGateway = 4;
constexpr UINT8 kProfileHandsFree = 8;

struct Attachment {
    // A null connection marks a free slot, so conn and rec are set and cleared together.
    bt_conn_t *conn;
    bt_hfp_t *rec;
};

/* Module-wide state (the tables themselves are on the heap). */
struct State {
    bt_hfp_role_t role;
    // The profile looked for in the peer, so it is the opposite of the own role: a hands-free unit
    // holds the gateway's value.
    UINT8 current_profile;
    // Position 2 holds the hands-free unit's server channel and position 3 the gateway's; 0 means
    // not registered.
    UINT8 ports[4];
    UINT8 deferrals; /* flow-control deferrals in a row */
    // Set while the buffer holds the start of a line whose end has not arrived. When it is clear,
    // the next data start at the front of the buffer.
    bool collecting;
    bool discarding; /* a line longer than the buffer: dropped to its end */
    UINT16 attach_count;
    UINT32 rx_len;
    char *rx; /* AssemblyFrameData */
    Attachment *attach;
    bt_hfp_t *last; /* p_hfp_info */
    bt_hfp_cb_t *cbs;
} g = {BT_HFP_ROLE_HF, 0, {}, 0, false, false, 0, 0, nullptr, nullptr, nullptr, nullptr};

// Stands in when nothing is registered, so that callers of cb() need to test only the member they
// want to call.
const bt_hfp_cb_t kNoCallbacks = {};

const bt_hfp_cb_t &cb() { return g.cbs != nullptr ? *g.cbs : kNoCallbacks; }

/* ---- service records ---- */

const t_SDP_dataElement kHfClass[] = {{1, SDP_UUID, 0, 0x111E}, {1, SDP_UUID, 0, 0x1203}};
// The first number is the SDP size index: 0 is one byte, 1 is two bytes, and 5 says that a length
// byte follows. A 16-bit UUID takes 3 encoded bytes with its header, so this class list is 6 bytes
// long.
const t_SDP_dataElement kAgClass[] = {{1, SDP_UUID, 0, 0x111F}, {1, SDP_UUID, 0, 0x1203}};
const t_SDP_dataElement kL2cap[] = {{1, SDP_UUID, 0, 0x0100}};
// The placeholder stands for the low byte of the record handle, the same byte that
// hfp_register_service registers as the server channel.
const t_SDP_dataElement kRfcomm[] = {{1, SDP_UUID, 0, 0x0003}, {0, SDP_UINT, 0, SDP_PLACEHOLDER_HANDLE_LOW}};
// The lengths are encoded bytes, not element counts, and must be changed by hand with the lists.
// The L2CAP entry takes 2 + 3 bytes and the RFCOMM entry 2 + 5, which gives the 12 used in the
// attribute tables.
const t_SDP_dataElement kProtocols[] = {{5, SDP_SEQUENCE, 3, uintptr_t(kL2cap)},
                                        {5, SDP_SEQUENCE, 5, uintptr_t(kRfcomm)}};
// 0x656E is "en" in ASCII, 0x006A is the number of UTF-8, and 0x0100 is the base that makes
// attribute 0x0100 the service name.
const t_SDP_dataElement kLanguage[] = {{1, SDP_UINT, 0, 0x656E}, {1, SDP_UINT, 0, 0x006A}, {1, SDP_UINT, 0, 0x0100}};
const t_SDP_dataElement kProfile[] = {{1, SDP_UUID, 0, 0x111E}, {1, SDP_UINT, 0, kVersion}};
const t_SDP_dataElement kProfiles[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kProfile)}};
const char kHfName[] = "Hands-Free unit ";
const char kAgName[] = "Handfree Audio Gateway";
// The attributes stand in ascending order of their identifiers, the order in which SDP returns
// them. Text lengths leave out the terminating zero, so the name here counts 16 bytes.
const t_SDP_attribute kHfAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 6, uintptr_t(kHfClass)}},
    {0x0004, {5, SDP_SEQUENCE, 12, uintptr_t(kProtocols)}},
    {0x0006, {5, SDP_SEQUENCE, 9, uintptr_t(kLanguage)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x0100, {5, SDP_TEXT, sizeof(kHfName) - 1, uintptr_t(kHfName)}},
    {0x0311, {1, SDP_UINT, 0, 0x001F}},
};
const t_SDP_attribute kAgAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 6, uintptr_t(kAgClass)}},
    {0x0004, {5, SDP_SEQUENCE, 12, uintptr_t(kProtocols)}},
    {0x0006, {5, SDP_SEQUENCE, 9, uintptr_t(kLanguage)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x0100, {5, SDP_TEXT, sizeof(kAgName) - 1, uintptr_t(kAgName)}},
    {0x0301, {0, SDP_UINT, 0, 0x01}},
    {0x0311, {1, SDP_UINT, 0, 0xFFF2}},
};
// The SDP database hands back this object's address, so it must stay in place while registered.
// The handle survives a restart and is set to zero on stop.
t_SDP_serviceRecord gRecord = {0, 0, nullptr, nullptr};

/* The gateway's own indicators (position: identifier, value). */
const hfp_indicator_t kDefaultAgIndicators[HFP_INDICATOR_COUNT] = {
    {SERVICE_IND, 1}, {CALL_IND, 0}, {CALLSETUP_IND, 0}, {CALLHELD_IND, 0},
    {BATTCHG_IND, 5}, {SIGNAL_IND, 5}, {ROAM_IND, 0}};

/* The list an AT+CIND=? is answered with. */
const char kCindList[] = "(\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0,3)),(\"callheld\",(0,2)),"
                         "(\"battchg\",(0,5)),(\"signal\",(0,5)),(\"roam\",(0,1))";

/* ---- records ---- */

Attachment *attachmentOf(const bt_conn_t *c)
{
    // Free slots hold a null connection, so a null argument would match one and return a slot
    // without a record.
    if (c == nullptr || g.attach == nullptr)
        return nullptr;
    for (UINT16 i = 0; i < g.attach_count; i++)
        if (g.attach[i].conn == c)
            return &g.attach[i];
    return nullptr;
}

bt_hfp_t *recordOf(const bt_conn_t *c)
{
    Attachment *a = attachmentOf(c);
    return a != nullptr ? a->rec : nullptr;
}

void cancelTimer(UINT8 &handle)
{
    if (handle != 0)
        uki_cancel_timer(handle);
    handle = 0;
}

void dropPending(bt_hfp_t *r)
{
    osi_free(r->pending_data);
    r->pending_data = nullptr;
    r->pending_data_len = 0;
}

void releaseRecord(Attachment *a)
{
    // The timers go first: their handles are stored in the record, and once it is freed they could
    // no longer be cancelled.
    cancelTimer(a->rec->slc_timer);
    cancelTimer(a->rec->at_cmd_timer);
    dropPending(a->rec);
    if (g.last == a->rec)
        g.last = nullptr;
    osi_free(a->rec);
    *a = {nullptr, nullptr};
}

bt_conn_t *connOfAddress(const UINT8 *addr) { return bt_stack_find_conn_by_addr(addr); }

/* The connection whose SDP search runs (a failed search has no address). */
bt_conn_t *searchingConn()
{
    // Status 1 means a search is running. sdpAnswer uses this when the results hold no element to
    // take an address from.
    for (UINT16 i = 0; g.attach != nullptr && i < g.attach_count; i++)
        if (g.attach[i].rec != nullptr && g.attach[i].rec->hfp_sdp_status == 1)
            return g.attach[i].conn;
    return nullptr;
}

/* ---- sending ---- */

int sendFinal(bt_conn_t *c, UINT8 index) { return hfp_at_cmd_send(c, index, HFP_AT_FINAL, nullptr); }

int sendResult(bt_conn_t *c, UINT8 index, const char *param)
{
    return hfp_at_cmd_send(c, index, HFP_AT_RESULT, param);
}

int sendDecimalResult(bt_conn_t *c, UINT8 index, UINT32 value)
{
    // Twelve bytes hold the ten digits of 4294967295 and the terminating zero.
    char text[12];
    snprintf(text, sizeof(text), "%u", unsigned(value));
    return sendResult(c, index, text);
}

// The pending value tells slcNextStep which command the next OK answers. It can differ from the
// command sent, because AT+CIND=? and AT+CIND? share one table row but lead to different steps.
void sendCommand(bt_conn_t *c, bt_hfp_t *r, UINT8 index, UINT8 type, const char *param, UINT8 pending)
{
    hfp_at_cmd_send(c, index, type, param);
    r->cmd_pending_index = pending;
}

/* ---- the service-level connection ---- */

void slcUp(bt_conn_t *c, bt_hfp_t *r)
{
    cancelTimer(r->slc_timer);
    // The callback runs only on the change to up, so a repeated AT+CMER from the peer does not
    // report the connection twice.
    const bool already = r->slc_status == HFP_SLC_UP;
    r->slc_status = HFP_SLC_UP;
    if (!already && cb().slc_connection_cb != nullptr)
        cb().slc_connection_cb(c);
}

// Runs when the RFCOMM channel opened by hfp_connect_slc was not confirmed in time. Failure is
// reported through the same callback as success, so the status is set before the call for the
// callback to tell them apart.
void slcSetupTimeout(void *arg)
{
    auto *c = static_cast<bt_conn_t *>(arg);
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr)
        return;
    // The one-shot timer is spent; a stale handle would make hfp_connect_slc try to extend it.
    r->slc_timer = 0;
    if (r->scm_state != HFP_SCM_IDLE)
        hfp_release_slc(c);
    r->slc_status = HFP_SLC_FAILED;
    if (cb().slc_connection_cb != nullptr)
        cb().slc_connection_cb(c);
}

/* 100 ms after the channel is up, the hands-free unit starts the exchange;
 * the gateway waits for it. */
void slcStartTimeout(void *arg)
{
    auto *c = static_cast<bt_conn_t *>(arg);
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr)
        return;
    r->at_cmd_timer = 0;
    // Both roles arm the timer, but only the hands-free unit speaks first. Its features go out in
    // decimal: 0x1F is sent as AT+BRSF=31.
    if (r->role != BT_HFP_ROLE_HF)
        return;
    char features[12];
    snprintf(features, sizeof(features), "%u", unsigned(r->local_feature));
    sendCommand(c, r, HFP_CMD_BRSF, HFP_AT_SET, features, HFP_CMD_BRSF);
}

void startSlcExchange(bt_conn_t *c, bt_hfp_t *r)
{
    // Cancelling first means that a second call moves the start and does not send the first
    // command twice.
    cancelTimer(r->at_cmd_timer);
    r->at_cmd_timer = uki_timer_create(kSlcStartTenths, slcStartTimeout, c, UKI_TIMER_ONESHOT);
}

/* The hands-free unit's next step after an "OK". */
void slcNextStep(bt_conn_t *c, bt_hfp_t *r)
{
    // Each OK moves one step on: BRSF, CIND=?, CIND?, CMER, CHLD=?, CCWA and CLIP. The names are
    // asked for before the values so that the values can be matched to indicators. After CLIP, or
    // with nothing pending, an OK sends no further command.
    switch (r->cmd_pending_index) {
    case HFP_CMD_BRSF: sendCommand(c, r, HFP_CMD_CIND, HFP_AT_TEST, nullptr, HFP_CMD_CIND_TEST); break;
    case HFP_CMD_CIND_TEST: sendCommand(c, r, HFP_CMD_CIND, HFP_AT_READ, nullptr, HFP_CMD_CIND); break;
    case HFP_CMD_CIND: sendCommand(c, r, HFP_CMD_CMER, HFP_AT_SET, "3, 0, 0, 1", HFP_CMD_CMER); break;
    case HFP_CMD_CMER:
        // Cleared before the callback, so an OK that arrives later without a new step does not run
        // this case again.
        r->cmd_pending_index = 0;
        slcUp(c, r);
        /* The record may have gone in the callback. */
        if ((r = recordOf(c)) == nullptr)
            return;
        // Both sides must support three-way calling: bit 1 in the hands-free unit's features and
        // bit 0 in the gateway's. Otherwise the sequence ends here.
        if ((r->local_feature & 0x02) && (r->peer_feature & 0x01))
            sendCommand(c, r, HFP_CMD_CHLD, HFP_AT_TEST, nullptr, HFP_CMD_CHLD_TEST);
        break;
    case HFP_CMD_CHLD_TEST: sendCommand(c, r, HFP_CMD_CCWA, HFP_AT_SET, "1", HFP_CMD_CCWA); break;
    case HFP_CMD_CCWA: sendCommand(c, r, HFP_CMD_CLIP, HFP_AT_SET, "1", HFP_CMD_CLIP); break;
    default: r->cmd_pending_index = 0; break;
    }
}

/* ---- received lines ---- */

struct Line {
    bt_conn_t *c;
    bt_hfp_t *r;
    hfp_at_line_t at;
    // Points into the line buffer, while the arguments in at point into a separate copy that the
    // parser cuts up. Both hold only while the line is being handled.
    const char *whole; /* the received text, uncut */
    UINT16 whole_len;
};

// Gives an empty text for a missing argument, so the handlers can pass the result to string
// functions without a null test.
const char *value(const Line &l) { return l.at.argc > 1 && l.at.argv[1] != nullptr ? l.at.argv[1] : ""; }

bool isGateway(const Line &l) { return l.r->role == BT_HFP_ROLE_AG; }

// Stores which indicator the gateway has at which position; later values and events carry
// positions only.
void indicatorNames(const Line &l)
{
    hfp_at_parse_cind_names(value(l), l.r->indicator);
}

void indicatorValues(const Line &l)
{
    UINT8 values[HFP_INDICATOR_COUNT];
    const UINT8 n = hfp_at_parse_cind_values(value(l), values);
    for (UINT8 i = 0; i < n; i++) {
        /* A callback may have closed the record. */
        if (recordOf(l.c) != l.r)
            return;
        // The value is stored in either case, but an index of 0 means that the position has no
        // known indicator, so nothing is reported for it.
        hfp_indicator_t &ind = l.r->indicator[i];
        ind.value = values[i];
        if (ind.index != 0 && cb().ciev_cb != nullptr)
            cb().ciev_cb(l.c, ind.index, ind.value);
    }
}

void indicatorEvent(const Line &l)
{
    const char *v = value(l);
    // Positions count from 1: "2,1" sets the second entry, indicator[1], to 1. Positions outside
    // the table and texts without a comma are dropped, which keeps the index below within the
    // array.
    const UINT32 position = hfp_at_number(v, 255);
    const char *comma = strchr(v, ',');
    if (position < 1 || position > HFP_INDICATOR_COUNT || comma == nullptr)
        return;
    hfp_indicator_t &ind = l.r->indicator[position - 1];
    ind.value = UINT8(hfp_at_number(comma + 1, 255));
    if (ind.index != 0 && cb().ciev_cb != nullptr)
        cb().ciev_cb(l.c, ind.index, ind.value);
}

/* AT+CMER=<mode>,<keyp>,<disp>,<ind>: indicator events on or off. */
int eventReporting(const Line &l)
{
    const char *v = value(l);
    UINT32 values[4] = {};
    int n = 0;
    for (const char *p = v; *p != 0; n++) {
        // A fifth value is refused before it could be written past the array.
        if (n == 4)
            return BT_INVALIDPARAM;
        values[n] = hfp_at_number(p, 255);
        const char *comma = strchr(p, ',');
        if (comma == nullptr) {
            // The last value has no comma after it, so it is counted here: "3,0,0,1" ends with n
            // at 4.
            n++;
            break;
        }
        p = comma + 1;
    }
    // Only mode 3 with four values changes the flag. Other well-formed requests are accepted and
    // leave it as it was.
    if (values[0] == 3 && n == 4) {
        if (values[3] == 1)
            l.r->flags |= HFP_FLAG_CMER;
        else if (values[3] == 0)
            l.r->flags &= UINT8(~HFP_FLAG_CMER);
    }
    return BT_SUCCESS;
}

void setFlag(bt_hfp_t *r, UINT8 flag, const char *v)
{
    // The value still carries the carriage return that ended the line, so "1\r" is what switches
    // on. Another text, such as "0\r", clears the flag.
    if (strcmp(v, "1\r") == 0)
        r->flags |= flag;
    else
        r->flags &= UINT8(~flag);
}

/* A gain of 0..15; anything else is refused. */
int volume(const Line &l, UINT8 kind)
{
    const char *v = value(l);
    const char *p = v;
    while (*p == ' ')
        p++;
    const UINT32 level = hfp_at_number(p, 255);
    // The digit test keeps a text without a number from counting as a gain. A value of 15 passes
    // and 16 is refused.
    const bool valid = *p >= '0' && *p <= '9' && level <= 15;
    if (valid && cb().volume_cb != nullptr)
        cb().volume_cb(l.c, kind, UINT8(level));
    // A SET is the peer's command and gets an answer; a gateway's result line gets none. Without a
    // volume callback the answer is ERROR, as nothing applied the gain.
    if (l.at.type == HFP_AT_SET)
        sendFinal(l.c, valid && cb().volume_cb != nullptr ? HFP_CMD_OK : HFP_CMD_ERROR);
    return valid ? BT_SUCCESS : BT_INVALIDPARAM;
}

// Handles one parsed line, first by table row and then by its form. The same row can be a
// question, a setting or a gateway's answer, so the type decides what is stored, answered or
// reported.
int handleLine(const Line &l, int row)
{
    bt_conn_t *c = l.c;
    bt_hfp_t *r = l.r;
    const UINT8 type = l.at.type;
    switch (row) {
    case HFP_CMD_OK:
        if (type == HFP_AT_FINAL)
            slcNextStep(c, r);
        return BT_SUCCESS;
    case HFP_CMD_ERROR:
        if (type <= HFP_AT_RESULT)
            r->cmd_pending_index = 0;
        return BT_SUCCESS;
    case HFP_CMD_BRSF:
        if (type == HFP_AT_SET || type == HFP_AT_RESULT)
            r->peer_feature = hfp_at_number(value(l), 0xFFFFFFFFu);
        // The peer's features came with the command. The gateway answers with its own first and
        // then OK, because the OK makes the other side take its next step.
        if (type == HFP_AT_SET) {
            sendDecimalResult(c, HFP_CMD_BRSF, r->local_feature);
            sendFinal(c, HFP_CMD_OK);
        }
        return BT_SUCCESS;
    case HFP_CMD_CIND:
        if (type == HFP_AT_RESULT) {
            // Names and values arrive under the same +CIND prefix and are told apart by length.
            // The list in kCindList has 121 characters, while seven one-digit values with their
            // commas have 13.
            if (strlen(value(l)) > 100)
                indicatorNames(l);
            else
                indicatorValues(l);
        } else if (type == HFP_AT_TEST && isGateway(l)) {
            sendResult(c, HFP_CMD_CIND, kCindList);
            sendFinal(c, HFP_CMD_OK);
        } else if (type == HFP_AT_READ && isGateway(l)) {
            // Four bytes for each indicator hold three digits and a comma, with one more for the
            // terminating zero. The default indicators give "1,0,0,0,5,5,0".
            char text[HFP_INDICATOR_COUNT * 4 + 1];
            size_t n = 0;
            for (UINT8 i = 0; i < HFP_INDICATOR_COUNT; i++)
                n += size_t(snprintf(text + n, sizeof(text) - n, i == 0 ? "%u" : ",%u", r->indicator[i].value));
            sendResult(c, HFP_CMD_CIND, text);
            sendFinal(c, HFP_CMD_OK);
        }
        return BT_SUCCESS;
    case HFP_CMD_CMER:
        /* Only a gateway hears AT+CMER: it completes the connection. */
        if (!isGateway(l))
            return BT_SUCCESS;
        if (type == HFP_AT_SET && eventReporting(l) != BT_SUCCESS)
            return BT_INVALIDPARAM;
        // The OK goes out before slcUp, so the peer has its answer ahead of anything the
        // connection callback may send.
        sendFinal(c, HFP_CMD_OK);
        slcUp(c, r);
        return BT_SUCCESS;
    case HFP_CMD_CHLD:
        // A hold request is left to the application, which gets the uncut line; the test form is
        // answered here from a fixed list.
        if (type == HFP_AT_SET && cb().at_cb != nullptr)
            cb().at_cb(c, l.whole, l.whole_len);
        else if (type == HFP_AT_TEST && isGateway(l)) {
            sendResult(c, HFP_CMD_CHLD, "(0,1,1x,2,2x,3,4)");
            sendFinal(c, HFP_CMD_OK);
        } else if (type == HFP_AT_RESULT)
            BT_LOG("[hfp] gateway holds: %s", value(l));
        return BT_SUCCESS;
    case HFP_CMD_CCWA:
        if (type == HFP_AT_SET) {
            setFlag(r, HFP_FLAG_CCWA, value(l));
            sendFinal(c, HFP_CMD_OK);
        }
        return BT_SUCCESS;
    case HFP_CMD_CLIP:
        if (type == HFP_AT_SET) {
            setFlag(r, HFP_FLAG_CLIP, value(l));
            sendFinal(c, HFP_CMD_OK);
        } else if (type == HFP_AT_RESULT) {
            // Parsed into a local first, so a refused line leaves the number stored in the record
            // unchanged.
            char number[HFP_PHONE_NUM_SIZE];
            UINT8 numType = 0;
            if (hfp_at_parse_clip(value(l), number, &numType) != 0) {
                BT_LOG("[hfp] caller id refused");
                return BT_INVALIDPARAM;
            }
            memcpy(r->phone_num, number, sizeof(number));
            r->num_length = UINT8(strlen(number));
            if (cb().call_identification_cb != nullptr)
                cb().call_identification_cb(c, number, numType);
        }
        return BT_SUCCESS;
    case HFP_CMD_ATA:
        if (type == HFP_AT_PLAIN && cb().call_status_cb != nullptr)
            cb().call_status_cb(c, HF_CALL_ACCEPT);
        return BT_SUCCESS;
    case HFP_CMD_CHUP:
        if (type == HFP_AT_PLAIN && cb().call_status_cb != nullptr)
            cb().call_status_cb(c, HF_CALL_REJECT);
        return BT_SUCCESS;
    case HFP_CMD_ATD:
        if (type == HFP_AT_PLAIN) {
            char number[HFP_DIAL_NUM_MAX + 1];
            UINT8 call = 0;
            // A dial command has no '=' to split at, so the number is still part of argv[0]. An
            // unreadable number is answered with ERROR and does not reach the callback.
            if (hfp_at_parse_dial(l.at.argv[0], number, &call) != 0) {
                sendFinal(c, HFP_CMD_ERROR);
                return BT_INVALIDPARAM;
            }
            if (cb().dial_cb != nullptr)
                cb().dial_cb(c, call, number);
            sendFinal(c, HFP_CMD_OK);
        }
        return BT_SUCCESS;
    case HFP_CMD_BLDN:
        if (type == HFP_AT_PLAIN && cb().dial_cb != nullptr)
            cb().dial_cb(c, HF_CALL_REDIAL, nullptr);
        return BT_SUCCESS;
    case HFP_CMD_RING:
        if (type == HFP_AT_PLAIN && cb().ring_cb != nullptr)
            cb().ring_cb(c);
        return BT_SUCCESS;
    case HFP_CMD_CIEV:
        if (type == HFP_AT_RESULT)
            indicatorEvent(l);
        return BT_SUCCESS;
    case HFP_CMD_VGS:
    case HFP_CMD_VGM:
        if (type == HFP_AT_SET || type == HFP_AT_RESULT)
            return volume(l, row == HFP_CMD_VGS ? BTHFP_VOLUME_TYPE_SPK : BTHFP_VOLUME_TYPE_MIC);
        return BT_SUCCESS;
    case HFP_CMD_BTRH:
        if (type == HFP_AT_RESULT)
            BT_LOG("[hfp] response and hold: %s", value(l));
        else if (type == HFP_AT_READ)
            sendFinal(c, HFP_CMD_ERROR);
        return BT_SUCCESS;
    case HFP_CMD_BVRA:
        if (type == HFP_AT_SET)
            BT_LOG("[hfp] voice recognition %s", value(l));
        return BT_SUCCESS;
    case HFP_CMD_CLCC:
        if (type == HFP_AT_PLAIN && cb().current_call_list_cb != nullptr) {
            // The second argument tells the two uses apart: 0 is the peer asking for the call
            // list, with the rest empty, and 1 is an entry received from the gateway.
            cb().current_call_list_cb(c, 0, 0, 0, 0, 0, 0, nullptr, 0);
        } else if (type == HFP_AT_RESULT) {
            hfp_call_entry_t e;
            if (hfp_at_parse_clcc(value(l), &e) != 0) {
                BT_LOG("[hfp] call list entry refused");
                return BT_INVALIDPARAM;
            }
            if (cb().current_call_list_cb != nullptr)
                cb().current_call_list_cb(c, 1, e.index, e.dir, e.status, e.mode, e.mpty, e.number, e.type);
        }
        return BT_SUCCESS;
    default: return BT_SUCCESS;
    }
}

/* One complete text from the peer (in the line buffer). */
void processText(bt_conn_t *c, bt_hfp_t *r, UINT32 len)
{
    // The parser cuts its text into pieces, so it works on a copy while the line buffer stays
    // whole for at_cb. The extra byte is for the terminating zero.
    auto *copy = static_cast<char *>(osi_malloc(len + 1));
    if (copy == nullptr) {
        if (cb().error_cb != nullptr)
            cb().error_cb(c, 7, 0);
        return;
    }
    memcpy(copy, g.rx, len);
    copy[len] = 0;
    Line l = {c, r, {}, g.rx, UINT16(len)};
    hfp_at_classify(copy, &l.at);
    const int row = hfp_at_find_row(l.at.argv[0]);
    // An unknown command goes to the application if it registered at_cb. Otherwise a gateway
    // answers ERROR so that the peer does not wait, and a hands-free unit stays silent.
    if (row < 0) {
        BT_LOG("[hfp] CMD not support, cmd=%s", l.at.argv[0]);
        if (cb().at_cb != nullptr)
            cb().at_cb(c, g.rx, UINT16(len));
        else if (r->role == BT_HFP_ROLE_AG)
            sendFinal(c, HFP_CMD_ERROR);
    } else {
        handleLine(l, row);
    }
    osi_free(copy);
}

bool endsLine(UINT8 b) { return b == '\r' || b == '\n'; }

/* ---- RFCOMM events ---- */

void sdpFailure(bt_conn_t *c, bt_hfp_t *r)
{
    // Puts the record back to idle before the error is reported, so the callback may start a new
    // connection attempt at once.
    cancelTimer(r->slc_timer);
    r->call_state = 2;
    r->hfp_sdp_status = 0;
    r->scm_state = HFP_SCM_IDLE;
    r->slc_status = HFP_SLC_FAILED;
    BT_LOG("[hfp] sdp search call, sdp error");
    if (cb().error_cb != nullptr)
        cb().error_cb(c, 4, 0);
}

/* An empty answer: the search once more with the record's profile. */
void searchAgain(bt_conn_t *c, bt_hfp_t *r)
{
    r->scm_state = HFP_SCM_IDLE;
    // Must be cleared before the search is repeated, or hfp_service_discover would answer
    // BT_RETRY. The first empty answer raises sdp_repeats from 0 to 1 and a second one ends in
    // sdpFailure.
    r->hfp_sdp_status = 0;
    if (r->active_profile == 0 || r->sdp_repeats >= kMaxSdpRepeats) {
        sdpFailure(c, r);
        return;
    }
    r->sdp_repeats++;
    const int result = hfp_service_discover(c, r->active_profile);
    // An answer other than BT_PENDING means that no search is running and no result will come, so
    // the failure is reported here.
    if (result != BT_PENDING && (r = recordOf(c)) != nullptr)
        sdpFailure(c, r);
}

// Owns the results and frees them on each path. The connection comes from the first element's
// address, or from the running search when there is none, and this must be read before the results
// are freed.
void sdpAnswer(t_SDP_Results *results)
{
    bt_conn_t *c = results->element != nullptr ? connOfAddress(results->element->deviceAddress) : searchingConn();
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr) {
        BT_LOG("[hfp]invalid param, p_conn=%#x", unsigned(uintptr_t(c)));
        sdp_free_results(results);
        return;
    }
    if (results->status != 0) {
        BT_LOG("[hfp] sdp status %d", results->status);
        sdp_free_results(results);
        sdpFailure(c, r);
        return;
    }
    if (results->element == nullptr) {
        sdp_free_results(results);
        searchAgain(c, r);
        return;
    }
    r->hfp_sdp_status = 0;
    auto *parsed = static_cast<t_SDP_service_Parse_Results *>(osi_calloc(sizeof(t_SDP_service_Parse_Results)));
    const bool ok = parsed != nullptr && sdp_service_result_parse(results, parsed) == 0;
    sdp_free_results(results);
    if (!ok || parsed->total_searched == 0) {
        osi_free(parsed);
        searchAgain(c, r);
        return;
    }
    // Stays 0 when no listed service is known, so the range test after the loop also covers that
    // case.
    UINT32 channel = 0;
    // The total may be larger than the array, so the loop is held to the entries that exist.
    const UINT32 n = parsed->total_searched < SDP_MAX_PARSED_SERVICES ? parsed->total_searched
                                                                      : SDP_MAX_PARSED_SERVICES;
    for (UINT32 i = 0; i < n; i++) {
        const t_SDP_service_Results &e = parsed->service[i];
        UINT8 profile = 0;
        // Hands-free unit and gateway, then headset and headset gateway. The first known service
        // in the list wins and the rest are not looked at.
        switch (e.SC_uuid) {
        case 0x111E: profile = kProfileHandsFree; break;
        case 0x111F: profile = kProfileGateway; break;
        case 0x1108: profile = 2; break;
        case 0x1112: profile = 1; break;
        default: break;
        }
        if (profile == 0)
            continue;
        r->peer_profile = profile;
        if (profile == kProfileHandsFree)
            r->peer_ver_info = e.profile_ver;
        channel = e.chn_num;
        break;
    }
    osi_free(parsed);
    /* RFCOMM server channels are 1..30. */
    if (channel == 0 || channel > 30) {
        sdpFailure(c, r);
        return;
    }
    r->srv_ch = UINT8(channel);
    r->scm_state = HFP_SCM_CONNECTING;
    // Starts the guard timer as well, so a channel that does not come up is reported by
    // slcSetupTimeout.
    hfp_connect_slc(c);
}

void connectConfirm(const st_t_RSE_Msg_Para_t &m)
{
    bt_conn_t *c = connOfAddress(m.address);
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr) {
        if (cb().error_cb != nullptr)
            cb().error_cb(c, 4, 0);
        return;
    }
    // The channel has answered, for good or bad, so the set-up guard is no longer needed.
    cancelTimer(r->slc_timer);
    if (m.status != 0) {
        r->scm_state = HFP_SCM_IDLE;
        if (cb().error_cb != nullptr)
            cb().error_cb(c, 11, 1);
        return;
    }
    // Stored from the message because hfp_send_raw_data looks up the port by this value and
    // refuses to send while it is 0.
    r->dlci = m.dlci;
    r->srv_ch = m.schan;
    // A release requested in the meantime has set another state; the confirmation then starts no
    // exchange.
    if (r->scm_state == HFP_SCM_CONNECTING) {
        r->scm_state = HFP_SCM_CONNECTED;
        if (r->active_profile == kProfileGateway)
            startSlcExchange(c, r);
    }
}

void connectIndication(const st_t_RSE_Msg_Para_t &m)
{
    bt_conn_t *c = connOfAddress(m.address);
    bt_hfp_t *r = recordOf(c);
    // A peer may connect before this side has asked for anything, so the record is made here.
    if (r == nullptr && c != nullptr)
        r = hfp_alloc_record(c);
    /* Without a link record or room for one, or while a channel is
     * already being set up or in use, the channel is refused. */
    if (r == nullptr || (r->scm_state != HFP_SCM_IDLE && r->scm_state != HFP_SCM_SDP)) {
        rse_srv_connect_response(m.address, m.dlci, 0);
        return;
    }
    r->dlci = m.dlci;
    r->srv_ch = m.schan;
    for (UINT8 i = 0; i < 4; i++) {
        // The position of the matching port gives the profile bit: a hands-free unit's channel at
        // position 2 gives 1 << 2 = 4, the gateway as peer.
        if (g.ports[i] != 0 && g.ports[i] == m.schan) {
            r->active_profile = UINT8(1u << i);
            break;
        }
    }
    UINT16 cid = 0, handle = 0;
    if (rse_get_cid_from_connection(m.address, m.dlci, &cid) == 0 && l2cap_retrieve_handle(cid, &handle) == 0)
        c->acl.aclHandle = handle;
    r->scm_state = HFP_SCM_ACCEPTING;
    // 3 marks a channel that the peer opened and 2 one that this side opened. hfp_release_slc
    // needs it to pick the matching RFCOMM call.
    r->rf_role = 3;
    if (rse_srv_connect_response(m.address, m.dlci, 1) == 0) {
        r->scm_state = HFP_SCM_CONNECTING;
        startSlcExchange(c, r);
    }
}

void dataIndication(const st_t_RSE_Msg_Para_t &m)
{
    bt_conn_t *c = connOfAddress(m.address);
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr) {
        BT_LOG("[hfp] rfcomm rx data, internel error");
        // The RFCOMM buffer is freed on both paths; hfp_receive_data copies what it has to keep.
        rse_free_write_buffer(m.p_buf);
        if (cb().error_cb != nullptr)
            cb().error_cb(c, 4, 0);
        return;
    }
    r->dlci = m.dlci;
    if (m.p_buf != nullptr)
        hfp_receive_data(c, m.p_buf->data, m.p_buf->len);
    rse_free_write_buffer(m.p_buf);
}

} // namespace

/* ---- the layer ---- */

extern "C" void hfp_set_role(bt_hfp_role_t role) { g.role = role; }
extern "C" bt_hfp_role_t hfp_get_role(void) { return g.role; }
extern "C" const bt_hfp_cb_t *bthfp_get_callback(void) { return &cb(); }
extern "C" UINT8 bt_hfp_server_channel(void) { return g.ports[g.role == BT_HFP_ROLE_HF ? 2 : 3]; }
extern "C" bt_hfp_t *bt_hfp_record_of(const bt_conn_t *p_conn) { return recordOf(p_conn); }

// Copies the table into the module's own memory, so the caller's may go away. A later call
// overwrites the same block, and null removes the callbacks.
extern "C" int bt_hfp_cb_register(const bt_hfp_cb_t *callbacks)
{
    if (callbacks == nullptr) {
        osi_free(g.cbs);
        g.cbs = nullptr;
        return BT_SUCCESS;
    }
    if (g.cbs == nullptr)
        g.cbs = static_cast<bt_hfp_cb_t *>(osi_malloc(sizeof(bt_hfp_cb_t)));
    if (g.cbs == nullptr)
        return BT_NORESOURCES;
    *g.cbs = *callbacks;
    return BT_SUCCESS;
}

extern "C" int bt_hfp_free_record(bt_conn_t *p_conn)
{
    Attachment *a = attachmentOf(p_conn);
    if (p_conn == nullptr || a == nullptr)
        return BT_INVALIDPARAM;
    releaseRecord(a);
    return BT_SUCCESS;
}

// Returns the record already there, so repeated calls do no harm. Null means that the layer is not
// started, the table is full or memory ran out.
extern "C" bt_hfp_t *hfp_alloc_record(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || g.attach == nullptr)
        return nullptr;
    if (bt_hfp_t *existing = recordOf(p_conn))
        return existing;
    Attachment *slot = nullptr;
    for (UINT16 i = 0; i < g.attach_count && slot == nullptr; i++)
        if (g.attach[i].conn == nullptr)
            slot = &g.attach[i];
    if (slot == nullptr)
        return nullptr;
    auto *r = static_cast<bt_hfp_t *>(osi_calloc(sizeof(bt_hfp_t)));
    if (r == nullptr)
        return nullptr;
    r->ver_info = kVersion;
    r->active_profile = g.current_profile;
    // Role, profile and features are taken over at this moment; a later hfp_set_role does not
    // change existing records. A gateway starts with its own indicators, while a hands-free unit
    // learns them from the peer.
    r->role = UINT8(g.role);
    if (g.role == BT_HFP_ROLE_HF) {
        r->local_feature = hfp_config.hf_feature;
    } else {
        r->local_feature = hfp_config.ag_feature;
        memcpy(r->indicator, kDefaultAgIndicators, sizeof(kDefaultAgIndicators));
    }
    *slot = {p_conn, r};
    g.last = r;
    return r;
}

/* The security gate's level for the profile's RFCOMM server channel: a
 * link key (authenticated or not) and encryption. */
constexpr UINT8 kChannelSecurityLevel = 2;

extern "C" int hfp_register_service(void)
{
    g.current_profile = g.role == BT_HFP_ROLE_HF ? kProfileGateway : kProfileHandsFree;
    UINT8 before[4];
    // The old channels are remembered because, after a restart, registering one that this layer
    // still holds may fail.
    memcpy(before, g.ports, sizeof(before));
    memset(g.ports, 0, sizeof(g.ports));
    const bool hf = g.role == BT_HFP_ROLE_HF;
    const t_SDP_attribute *attrs = hf ? kHfAttrs : kAgAttrs;
    const UINT8 num = UINT8(hf ? sizeof(kHfAttrs) / sizeof(kHfAttrs[0]) : sizeof(kAgAttrs) / sizeof(kAgAttrs[0]));
    /* A record still in the database (a restart) keeps its handle. */
    const t_SDP_serviceRecord *present = nullptr;
    UINT32 handle = gRecord.handle;
    // The address is compared as well as the handle, so a record of another service under the same
    // number is not taken for this one.
    const bool kept = handle != 0 && bt_sdp_valid_record(handle, &present) != 0 && present == &gRecord;
    gRecord.num = num;
    gRecord.attribute = attrs;
    if (!kept)
        handle = bthost_sdp_add_service(&gRecord);
    /* The record's handle names the server channel it announces; after a
     * restart that channel may still be this layer's. */
    UINT8 channel = UINT8(handle);
    int result = handle == 0 ? BT_NORESOURCES : BT_SUCCESS;
    if (result == BT_SUCCESS && rse_srv_register_port(&channel, BT_MODULE_HFP) != BT_SUCCESS &&
        before[2] != channel && before[3] != channel)
        result = BT_FAIL;
    if (result == BT_SUCCESS) {
        g.ports[hf ? 2 : 3] = channel;
        /* The channel dials and answers calls and carries the caller's
         * number: only a paired, encrypted link may open it. An
         * unauthenticated key is enough, as headsets, car kits and phones
         * pair without a passkey on both sides. */
        bt_stack_register_service_securitylevel(2, channel, kChannelSecurityLevel);
    } else
        BT_LOG("[hfp] server channel %d not registered", channel);
    return result;
}

// A restart keeps the buffer, table and records that exist and allocates only what is missing. A
// stop releases the records before their table and leaves the registered callbacks in place.
extern "C" void bt_hfp_layer_ctrl(UINT8 flags)
{
    if (bt_stack_get_host_mode() == 2)
        return;
    if (flags == BT_LAYER_START || flags == BT_LAYER_RESTART) {
        if (g.rx == nullptr)
            g.rx = static_cast<char *>(osi_calloc(HFP_RX_LINE_SIZE));
        if (g.attach == nullptr) {
            const UINT16 n = btu_get_bt_stack_config()->manager_config.max_device_list;
            // At least one slot, even when the configuration names no devices.
            g.attach_count = n != 0 ? n : 1;
            g.attach = static_cast<Attachment *>(osi_calloc(sizeof(Attachment) * g.attach_count));
        }
        if (g.rx == nullptr || g.attach == nullptr) {
            BT_LOG("[hfp] no memory for the line buffer");
            return;
        }
        g.rx_len = 0;
        g.collecting = g.discarding = false;
        g.deferrals = 0;
        hfp_register_service();
    } else if (flags == BT_LAYER_STOP) {
        osi_free(g.rx);
        g.rx = nullptr;
        g.rx_len = 0;
        g.collecting = g.discarding = false;
        for (UINT16 i = 0; g.attach != nullptr && i < g.attach_count; i++)
            if (g.attach[i].rec != nullptr)
                releaseRecord(&g.attach[i]);
        osi_free(g.attach);
        g.attach = nullptr;
        g.attach_count = 0;
        g.last = nullptr;
        // Zero makes the next start add the service record anew.
        gRecord.handle = 0;
        memset(g.ports, 0, sizeof(g.ports));
    }
}

/* ---- connections ---- */

extern "C" int hfp_connect_req(bt_conn_t *p_conn, UINT8 active_profile)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    bt_hfp_t *r = hfp_alloc_record(p_conn);
    if (r == nullptr)
        return BT_NORESOURCES;
    // With a known server channel the search is skipped. The channel is cleared on disconnection,
    // so a later attempt asks the peer again.
    if (r->srv_ch != 0) {
        r->scm_state = HFP_SCM_CONNECTING;
        return hfp_connect_slc(p_conn);
    }
    r->sdp_repeats = 0;
    return hfp_service_discover(p_conn, active_profile);
}

extern "C" int hfp_service_discover(bt_conn_t *p_conn, UINT8 active_profile)
{
    bt_hfp_t *r = recordOf(p_conn);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    // One search at a time for each record, since the answer is matched to the connection and not
    // to a request.
    if (r->hfp_sdp_status == 1)
        return BT_RETRY;
    UINT32 uuid;
    // The gateway bit is tested first and wins when both are set.
    if (active_profile & kProfileGateway)
        uuid = 0x111F;
    else if (active_profile & kProfileHandsFree)
        uuid = 0x111E;
    else
        return BT_INVALIDPARAM;
    // Set before the request and taken back if it was not accepted. BT_PENDING means that the
    // answer will arrive as SDP_SEARCH_RESULT_MSG.
    r->hfp_sdp_status = 1;
    UINT32 ids[2] = {0x0001, 0x0004};
    const t_SDP_SearchPattern pattern = {1, &uuid};
    const t_SDP_AttributeIDs attrs = {2, nullptr, ids};
    const t_SDP_StopRule rule = {10, 10, 100};
    const int result = sdp_service_browse(p_conn->dev.bdAddress, &pattern, &attrs, &rule, BT_MODULE_HFP);
    if (result == BT_PENDING) {
        r->scm_state = HFP_SCM_SDP;
        return BT_PENDING;
    }
    r->hfp_sdp_status = 0;
    return result;
}

extern "C" int hfp_connect_slc(bt_conn_t *p_conn)
{
    bt_hfp_t *r = recordOf(p_conn);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    r->rf_role = 2;
    r->scm_state = HFP_SCM_CONNECTING;
    // Extends a guard that is still running and otherwise creates one, before the connect request
    // goes out. connectConfirm cancels it.
    if (r->slc_timer == 0 || uki_change_timer(r->slc_timer, kSlcSetupTenths) != 0)
        r->slc_timer = uki_timer_create(kSlcSetupTenths, slcSetupTimeout, p_conn, UKI_TIMER_ONESHOT);
    return rse_cliconnect_port(p_conn->dev.bdAddress, r->srv_ch, kMaxFrameSize, BT_MODULE_HFP);
}

extern "C" int hfp_release_slc(bt_conn_t *p_conn)
{
    bt_hfp_t *r = recordOf(p_conn);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    if (r->scm_state == HFP_SCM_IDLE)
        return BT_SUCCESS;
    int result = BT_SUCCESS;
    if (r->rf_role == 3)
        result = rse_srv_disconnect_port(p_conn->dev.bdAddress, r->srv_ch);
    else if (r->rf_role == 2)
        result = rse_clidisconnect_port(p_conn->dev.bdAddress, r->srv_ch);
    // If the request is refused, the state stays as it was and the release can be tried again.
    // Otherwise the record waits in the disconnecting state until hfp_rfcomm_disconnect_ind makes
    // it idle.
    if (result != BT_SUCCESS && result != BT_PENDING)
        return result;
    r->scm_state = HFP_SCM_DISCONNECTING;
    return result;
}

extern "C" int hfp_rfcomm_disconnect_ind(const UINT8 *address, UINT8 dlci)
{
    bt_conn_t *c = connOfAddress(address);
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    /* Another channel of the peer (one this side refused) leaves ours be. */
    if (r->dlci != 0 && dlci != 0 && r->dlci != dlci)
        return BT_SUCCESS;
    // Both timers and the held data belong to the lost channel and go with it. The record itself
    // stays and can be used for the next connection.
    cancelTimer(r->slc_timer);
    cancelTimer(r->at_cmd_timer);
    dropPending(r);
    r->scm_state = HFP_SCM_IDLE;
    r->srv_ch = 0;
    r->dlci = 0;
    r->call_state = 2;
    r->hfp_sdp_status = 0;
    r->slc_status = HFP_SLC_NONE;
    r->cmd_pending_index = 0;
    // Drops a half-received line, so its start is not joined to the first data of a later
    // connection.
    g.collecting = g.discarding = false;
    g.rx_len = 0;
    if (cb().slc_disconnection_cb != nullptr)
        cb().slc_disconnection_cb(c);
    return BT_SUCCESS;
}

extern "C" void hfp_rfcomm_flowctrl(const UINT8 *address, UINT8 dlci, UINT8 flow_state)
{
    bt_conn_t *c = connOfAddress(address);
    bt_hfp_t *r = recordOf(c);
    if (r == nullptr) {
        if (cb().error_cb != nullptr)
            cb().error_cb(c, 4, 0);
        return;
    }
    (void)dlci;
    if (flow_state == 0 || r->pending_data == nullptr)
        return;
    UINT8 *data = r->pending_data;
    const UINT8 len = r->pending_data_len;
    // Detached from the record before sending, because hfp_send_raw_data drops the pending data
    // for each frame and would free the bytes it is still reading. If the data are held back
    // again, it makes a new copy.
    r->pending_data = nullptr;
    r->pending_data_len = 0;
    hfp_send_raw_data(c, data, len);
    osi_free(data);
}

/* ---- sending ---- */

extern "C" int hfp_send_raw_data(bt_conn_t *p_conn, const UINT8 *data, UINT16 data_len)
{
    bt_hfp_t *r = recordOf(p_conn);
    if (r == nullptr || data == nullptr)
        return BT_INVALIDPARAM;
    kvrbt_rfcomm_se_user *port = nullptr;
    if (r->dlci == 0 ||
        bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&port, p_conn->dev.bdAddress, UINT8(r->dlci)) != BT_SUCCESS)
        return BT_FAIL;
    const UINT16 frame = port->dlc_params.max_frame_size;
    if (frame == 0)
        return BT_FAIL;
    // Cuts the data to the frame size agreed for the channel: 450 bytes at 200 a frame go out as
    // 200, 200 and 50.
    for (UINT32 at = 0; at < data_len; at += frame) {
        const UINT16 size = UINT16(data_len - at < frame ? data_len - at : frame);
        hci_data_t *buf = nullptr;
        if (rse_get_write_buffer(p_conn->dev.bdAddress, UINT8(r->dlci), size, 1, &buf) != 0 || buf == nullptr)
            return BT_FAIL;
        memcpy(buf->data, data + at, size);
        buf->len = size;
        dropPending(r);
        const int w = rse_write(p_conn->dev.bdAddress, UINT8(r->dlci), buf);
        if (w == 0)
            continue;
        // A failed write leaves the buffer with this function, so it is freed here; after a
        // successful one it must not be touched.
        rse_free_write_buffer(buf);
        if (w != BT_FLOWCTRL)
            return BT_FAIL;
        /* Held back: the whole data go again when the flow is on (a byte
         * holds the length: longer data cannot be held). */
        if (g.deferrals >= kMaxDeferrals || data_len > 255) {
            // Four deferrals in a row are kept; the fifth gives the data up and starts the count
            // anew.
            g.deferrals = 0;
            return BT_NORESOURCES;
        }
        r->pending_data = static_cast<UINT8 *>(osi_malloc(data_len));
        if (r->pending_data == nullptr)
            return BT_NORESOURCES;
        memcpy(r->pending_data, data, data_len);
        r->pending_data_len = UINT8(data_len);
        g.deferrals++;
        // The data are held for hfp_rfcomm_flowctrl, yet the result is BT_FAIL, so this value
        // alone does not mean that they are lost.
        return BT_FAIL;
    }
    g.deferrals = 0;
    return BT_SUCCESS;
}

extern "C" int hfp_at_cmd_send(bt_conn_t *p_conn, UINT8 cmd_index, UINT8 cmd_type, const char *param)
{
    bt_hfp_t *r = recordOf(p_conn);
    const char *text = rowText(cmd_index);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    if (text == nullptr) {
        BT_LOG("[hfp] not found cmd name of cmd_index in hfp_cmd_table, i=%d", cmd_index);
        return BT_INVALIDPARAM;
    }
    // The link is brought out of sniff mode before the line is sent. The sleep blocks the calling
    // task.
    if (p_conn->acl.deviceMode == MGR_MODE_SNIFF) {
        bt_stack_exit_sniff(p_conn);
        osi_sleep(20);
    }
    // Eight bytes cover the longest frame around the texts: "\r\n+", ":" and "\r\n" take six, and
    // the terminating zero one. The limit below lets the length fit the 16 bits used for sending.
    const size_t room = strlen(text) + (param != nullptr ? strlen(param) : 0) + 8;
    if (room > 0xFFFF)
        return BT_INVALIDPARAM;
    auto *line = static_cast<char *>(osi_malloc(room));
    if (line == nullptr)
        return BT_NORESOURCES;
    // Stays -1 for a form that the role does not send, such as a final result from a hands-free
    // unit, and nothing is then sent.
    int n = -1;
    const char *p = param != nullptr ? param : "";
    if (r->role == BT_HFP_ROLE_HF) {
        switch (cmd_type) {
        case HFP_AT_PLAIN: n = snprintf(line, room, "%s\r", text); break;
        case HFP_AT_SET: n = snprintf(line, room, "AT+%s=%s\r", text, p); break;
        case HFP_AT_TEST: n = snprintf(line, room, "AT+%s=?\r", text); break;
        case HFP_AT_READ: n = snprintf(line, room, "AT+%s?\r", text); break;
        default: break;
        }
    } else {
        switch (cmd_type) {
        case HFP_AT_PLAIN:
        case HFP_AT_FINAL: n = snprintf(line, room, "\r\n%s\r\n", text); break;
        case HFP_AT_RESULT:
            n = param != nullptr ? snprintf(line, room, "\r\n+%s:%s\r\n", text, param)
                                 : snprintf(line, room, "\r\n+%s\r\n", text);
            break;
        default: break;
        }
    }
    if (n > 0)
        hfp_send_raw_data(p_conn, reinterpret_cast<const UINT8 *>(line), UINT16(n));
    osi_free(line);
    return BT_SUCCESS;
}

/* ---- received data ---- */

extern "C" void hfp_receive_data(bt_conn_t *p_conn, const UINT8 *data, UINT16 length)
{
    bt_hfp_t *r = recordOf(p_conn);
    if (r == nullptr || g.rx == nullptr || data == nullptr || length == 0)
        return;
    // Nothing is being collected, so these data start a new line.
    if (!g.collecting)
        g.rx_len = 0;
    // A line may come in several pieces and is complete when a piece ends with a carriage return
    // or line feed: "AT+CLI" is kept and "P=1\r" completes it.
    const bool complete = endsLine(data[length - 1]);
    /* A line longer than the buffer is dropped whole, to its end. */
    if (g.discarding || g.rx_len + length >= HFP_RX_LINE_SIZE) {
        g.discarding = !complete;
        g.collecting = !complete;
        g.rx_len = 0;
        if (complete) {
            BT_LOG("[hfp] line longer than %d bytes dropped", HFP_RX_LINE_SIZE - 1);
            if (r->role == BT_HFP_ROLE_AG)
                sendFinal(p_conn, HFP_CMD_ERROR);
        }
        return;
    }
    memcpy(g.rx + g.rx_len, data, length);
    g.rx_len += length;
    g.rx[g.rx_len] = 0;
    if (!complete) {
        g.collecting = true;
        return;
    }
    // Cleared before the text is handled, so data received afterwards begin a new line.
    g.collecting = false;
    processText(p_conn, r, g.rx_len);
    // A callback may have stopped the layer, which frees the buffer, so it is tested again before
    // it is wiped.
    if (g.rx != nullptr) {
        memset(g.rx, 0, HFP_RX_LINE_SIZE);
        g.rx_len = 0;
    }
}

/* ---- the voice link ---- */

extern "C" int hfp_audio_connect(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || recordOf(p_conn) == nullptr)
        return BT_INVALIDPARAM;
    return bt_stack_create_sco_connection(p_conn);
}

extern "C" int hfp_audio_disconnect(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || recordOf(p_conn) == nullptr)
        return BT_INVALIDPARAM;
    // 0x13 is the HCI reason for a connection ended by the user at the other side.
    return bt_stack_disconnection_sco(p_conn, 0x13);
}

extern "C" void hfp_sco_connection_ind(bt_conn_t *p_conn, UINT8 status)
{
    if (status == 0 && cb().sco_connection_cb != nullptr)
        cb().sco_connection_cb(p_conn);
}

extern "C" void hfp_sco_disconnection_ind(bt_conn_t *p_conn)
{
    if (cb().sco_disconnection_cb != nullptr)
        cb().sco_disconnection_cb(p_conn);
}

/* ---- messages ---- */

extern "C" void bt_hfp_module_msg_dispatch(module_message_t *msg)
{
    switch (msg->msg_id) {
    case SDP_SEARCH_RESULT_MSG:
        // sdpAnswer takes over the results and frees them.
        if (msg->data != nullptr)
            sdpAnswer(static_cast<t_SDP_Results *>(msg->data));
        return;
    case HFP_NOTIFY_MSG:
        if (msg->length >= 6)
            host_send_message(HFP_NOTIFY_ADP_MSG, BT_MODULE_HFP, BT_MODULE_ADP, 6, msg->data);
        return;
    case RSE_CONNECT_IND: {
        /* The payload is the receiver's. */
        auto *m = static_cast<st_t_RSE_Msg_Para_t *>(msg->data);
        if (m != nullptr && g.attach != nullptr)
            connectIndication(*m);
        else if (m != nullptr)
            rse_srv_connect_response(m->address, m->dlci, 0);
        osi_free(m);
        // Cleared after the free so that the sender's message no longer points to released memory.
        msg->data = nullptr;
        return;
    }
    default: break;
    }
    if (msg->msg_id >= HFP_GW_MSG_FIRST && msg->msg_id <= HFP_GW_MSG_LAST) {
        bt_hfp_gw_module_msg(msg);
        return;
    }
    // Relies on the RFCOMM message numbers lying together between these two. A payload shorter
    // than the structure is dropped, since the copy below reads its full size.
    if (msg->msg_id < RSE_CONNECT_CFM || msg->msg_id > RSE_DISCONNECT_IND || msg->length < sizeof(st_t_RSE_Msg_Para_t))
        return;
    st_t_RSE_Msg_Para_t m;
    memcpy(&m, msg->data, sizeof(m));
    switch (msg->msg_id) {
    case RSE_CONNECT_CFM: connectConfirm(m); break;
    case RSE_DATA_IND: dataIndication(m); break;
    // For a flow message the status field carries the flow state; 0 leaves held data where they
    // are.
    case RSE_FLOW_IND: hfp_rfcomm_flowctrl(m.address, m.dlci, m.status); break;
    case RSE_DISCONNECT_IND: hfp_rfcomm_disconnect_ind(m.address, m.dlci); break;
    default: break;
    }
}
