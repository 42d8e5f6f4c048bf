/* The hands-free profile's operation table: the checks done at the
 * interface, the AT lines each operation sends through the layer, and the
 * connect timer that reports a connect that did not come up. The
 * operations run in the caller's task, as the profile's other interfaces
 * do; callers serialise their calls. */
#include <stdio.h>
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_hfp_if.h"
#include "bt_host_kernel.h"
#include "bt_l2cap_codec.h"
#include "bt_osi.h"
#include "bt_stack.h"

namespace {

// Callers reach these file-local operations through the table that bthfp_get_interface hands out.
// Those that send an AT line on the established link mostly pass idleRecord first, which finds the
// profile record and refuses while cmd_pending_index is set. sendAwaiting sets that index in the
// hands-free role, so a caller must expect BT_PENDING until the earlier command has its result.
// Connecting takes another path: it issues the request, may arm the single timer in gConnectTimer,
// and connectTimeout later judges the outcome from the connection's state.
constexpr UINT8 kHfpActiveProfile = 8; /* hands-free unit towards a gateway */
constexpr UINT8 kMaxGain = 15;
constexpr UINT16 kMaxRawLength = 32;
// Written to scoState by bt_hfp_audio_disconnect_if once the disconnect command has been handed to
// the transport.
constexpr UINT8 kScoDisconnecting = 4;
constexpr UINT8 kReasonUserEnded = 0x13;
constexpr UINT32 kMaxConnectTimeoutMs = 5000;

/* The one connect timer's argument: a second connect before expiry
 * overwrites it. */
struct ConnectTimer {
    // Only the pointer is kept, so the caller's address bytes must stay valid until the timer has
    // expired.
    const UINT8 *addr;
    bt_hfp_connect_timeout_cb_t cb;
    // 0 means that no timer is running; a new connect cancels any other handle before it arms its
    // own.
    UINT8 handle;
} gConnectTimer;

/* The record of a usable connection, or NULL. */
bt_hfp_t *recordOf(bt_conn_t *p_conn) { return p_conn != nullptr ? bt_hfp_record_of(p_conn) : nullptr; }

/* The record of a link that can take a new command: BT_INVALIDPARAM without
 * one, BT_PENDING (logged under `op`) while a command awaits its result. */
int idleRecord(bt_conn_t *p_conn, const char *op, bt_hfp_t **out)
{
    // The record is stored before the checks, so on BT_PENDING the caller still receives it, and
    // on BT_INVALIDPARAM it receives NULL.
    bt_hfp_t *r = recordOf(p_conn);
    *out = r;
    if (r == nullptr)
        return BT_INVALIDPARAM;
    if (r->cmd_pending_index != 0) {
        BT_LOG("[hfp_if]-%s pending cmd index is %d", op, r->cmd_pending_index);
        return BT_PENDING;
    }
    return BT_SUCCESS;
}

/* Sends one line and marks the result it awaits (0: none). */
int sendAwaiting(bt_conn_t *p_conn, bt_hfp_t *r, UINT8 index, UINT8 type, const char *param)
{
    const int result = hfp_at_cmd_send(p_conn, index, type, param);
    // The mark is set only after a successful send: a line that never left gets no result, and
    // marking it would block the link for later commands. In the gateway role nothing is marked,
    // so its own lines do not hold each other up.
    if (index != 0 && result == BT_SUCCESS && r->role == BT_HFP_ROLE_HF)
        r->cmd_pending_index = index;
    return result;
}

void connectTimeout(void *)
{
    // Work on a copy, because the callback may start a new connect, which overwrites the shared
    // timer record.
    const ConnectTimer t = gConnectTimer;
    // The one-shot timer has expired; clearing the handle keeps the next connect from cancelling a
    // timer that is gone.
    gConnectTimer.handle = 0;
    // The connection is looked up afresh by address, since it may have appeared or vanished while
    // the timer ran.
    bt_conn_t *c = t.addr != nullptr ? bt_stack_find_conn_by_addr(t.addr) : nullptr;
    if (c == nullptr || bt_hfp_record_of(c) == nullptr) {
        BT_LOG("hfp connect error");
        // NULL tells the callback that there is no connection or no profile record; the later call
        // passes the connection when it exists but its service level is not up.
        if (t.cb != nullptr)
            t.cb(nullptr);
        return;
    }
    if (bt_hfp_record_of(c)->slc_status == HFP_SLC_UP) {
        BT_LOG("hfp connect successful!");
        return;
    }
    BT_LOG("hfp connect timeout!");
    if (t.cb != nullptr)
        t.cb(c);
}

int bt_hfp_init_if(const bt_hfp_cb_t *callbacks)
{
    // NULL is refused here because registering NULL is how bt_hfp_close_if removes the callbacks.
    if (callbacks == nullptr) {
        BT_LOG("callback of hfp is NULL!");
        return BT_INVALIDPARAM;
    }
    return bt_hfp_cb_register(callbacks);
}

int bt_hfp_set_role_if(bt_hfp_role_t role)
{
    hfp_set_role(role);
    return BT_SUCCESS;
}

int bt_hfp_connect_if(const UINT8 *addr, UINT32 timeout_ms, bt_hfp_connect_timeout_cb_t cb)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    bt_conn_t *c = bt_stack_find_conn_by_addr(addr);
    const bt_hfp_t *r = c != nullptr ? bt_hfp_record_of(c) : nullptr;
    // With the service level already up, no request is sent, the callback is not armed, and a
    // timer from an earlier connect is left alone.
    if (r != nullptr && r->slc_status == HFP_SLC_UP) {
        BT_LOG("%s, hfp already connected", __func__);
        return BT_SUCCESS;
    }
    const int result = hfp_connect_req(c, kHfpActiveProfile);
    // Without a callback, or with a time outside 1 to 5000 ms, the connect goes ahead but nobody
    // is told when it fails to come up.
    if (timeout_ms >= 1 && timeout_ms <= kMaxConnectTimeoutMs && cb != nullptr) {
        if (gConnectTimer.handle != 0)
            uki_cancel_timer(gConnectTimer.handle);
        gConnectTimer.addr = addr;
        gConnectTimer.cb = cb;
        // The timer counts in tenths of a second: 5000 ms becomes 50.
        gConnectTimer.handle = uki_timer_create(timeout_ms / 100, connectTimeout, nullptr, UKI_TIMER_ONESHOT);
    }
    return result;
}

int bt_hfp_disconnect_if(bt_conn_t *p_conn)
{
    if (recordOf(p_conn) == nullptr)
        return BT_INVALIDPARAM;
    return hfp_release_slc(p_conn);
}

int bt_hfp_audio_switch_if(bt_conn_t *p_conn, UINT8 on)
{
    if (recordOf(p_conn) == nullptr)
        return BT_INVALIDPARAM;
    const bt_stack_interface_t *bt = bt_stack_get_interface();
    // Only the value 1 opens the voice link; any other value closes it. BT_SUCCESS means that the
    // request was passed on, not that the link has changed.
    if (on == 1)
        bt->create_sco_connection(p_conn);
    else
        bt->disconnect_sco(p_conn, kReasonUserEnded);
    return BT_SUCCESS;
}

int bt_hfp_call_answer_if(bt_conn_t *p_conn, UINT8 cmd, UINT8 hold_value)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    // Room for three digits and the terminator, enough for the largest UINT8, 255.
    char value[4];
    switch (cmd) {
    case BTHFP_CALL_ANSWER: sendAwaiting(p_conn, r, HFP_CMD_ATA, HFP_AT_PLAIN, nullptr); break;
    case BTHFP_CALL_HANGUP:
    case BTHFP_CALL_REFUSE: sendAwaiting(p_conn, r, HFP_CMD_CHUP, HFP_AT_PLAIN, nullptr); break;
    case BTHFP_CALL_HOLD:
        snprintf(value, sizeof(value), "%u", unsigned(hold_value));
        sendAwaiting(p_conn, r, HFP_CMD_CHLD, HFP_AT_SET, value);
        break;
    // The idle check comes first, so an unknown code on a busy link yields BT_PENDING rather than
    // BT_INVALIDPARAM.
    default: BT_LOG("invalid cmd of HFP!"); return BT_INVALIDPARAM;
    }
    return BT_SUCCESS;
}

int bt_hfp_call_outgoing_if(bt_conn_t *p_conn, const char *number)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    // No number means redial: the gateway is asked to call the last number it knows.
    if (number == nullptr) {
        hfp_at_cmd_send(p_conn, HFP_CMD_BLDN, HFP_AT_PLAIN, nullptr);
        return BT_SUCCESS;
    }
    /* The raw line: ATD, the number, ';' and CR; the layer's own dial-string
     * rules bound what a gateway accepts, this side only bounds the line. */
    const size_t len = strlen(number);
    if (len > HFP_DIAL_NUM_MAX)
        return BT_INVALIDPARAM;
    // The six extra bytes are "ATD", ';', CR and the terminator, so a number of the full
    // HFP_DIAL_NUM_MAX characters still fits. snprintf's count leaves out the terminator, which is
    // therefore not sent.
    char line[HFP_DIAL_NUM_MAX + 6];
    const int n = snprintf(line, sizeof(line), "ATD%s;\r", number);
    hfp_send_raw_data(p_conn, reinterpret_cast<const UINT8 *>(line), UINT16(n));
    return BT_SUCCESS;
}

int bt_hfp_adjust_volume_if(bt_conn_t *p_conn, bthfp_volume_type_t kind, UINT8 level)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    // A gain above the range is lowered, not refused: 20 is sent as 15.
    if (level > kMaxGain)
        level = kMaxGain;
    char value[4];
    snprintf(value, sizeof(value), "%u", unsigned(level));
    if (kind == BTHFP_VOLUME_TYPE_SPK)
        sendAwaiting(p_conn, r, HFP_CMD_VGS, HFP_AT_SET, value);
    else if (kind == BTHFP_VOLUME_TYPE_MIC)
        sendAwaiting(p_conn, r, HFP_CMD_VGM, HFP_AT_SET, value);
    else {
        BT_LOG("type is invalid!");
        return BT_FAIL;
    }
    return BT_SUCCESS;
}

int bt_hfp_send_raw_data_if(bt_conn_t *p_conn, const UINT8 *data, UINT16 length)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    // The bytes go out as given, without a terminator or CR being added, so the caller supplies
    // the complete line of at most 32 bytes.
    if (data == nullptr || length > kMaxRawLength) {
        BT_LOG("%s, param is invalid!", __func__);
        return BT_FAIL;
    }
    hfp_send_raw_data(p_conn, data, length);
    return BT_SUCCESS;
}

int bt_hfp_send_ciev_if(bt_conn_t *p_conn, hfp_cind_t indicator, UINT8 value)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    for (UINT8 i = 0; i < HFP_INDICATOR_COUNT; i++) {
        hfp_indicator_t &ind = r->indicator[i];
        if (ind.index != indicator)
            continue;
        // An unchanged value sends nothing and returns BT_FAIL, so that result does not by itself
        // mean a broken link.
        if (ind.value == value) {
            BT_LOG("[hfp_if]-%s indicator value do not change, return directly!", __func__);
            return BT_FAIL;
        }
        ind.value = value;
        char text[8];
        // The unit knows indicators by their position counted from 1, not by their id: the entry
        // at i = 0 with value 1 goes out as "1,1".
        snprintf(text, sizeof(text), "%d,%d", i + 1, value);
        hfp_at_cmd_send(p_conn, HFP_CMD_CIEV, HFP_AT_RESULT, text);
        return BT_SUCCESS;
    }
    return BT_INVALIDPARAM;
}

int bt_hfp_send_ring(bt_conn_t *p_conn)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    hfp_at_cmd_send(p_conn, HFP_CMD_RING, HFP_AT_PLAIN, nullptr);
    return BT_SUCCESS;
}

int bt_hfp_set_voice_recognition_if(bt_conn_t *p_conn, UINT8 status)
{
    // Only the record is required here; a pending command does not hold this line back. Any status
    // other than HF_VR_START sends "0".
    if (recordOf(p_conn) == nullptr)
        return BT_INVALIDPARAM;
    hfp_at_cmd_send(p_conn, HFP_CMD_BVRA, HFP_AT_SET, status == HF_VR_START ? "1" : "0");
    return BT_SUCCESS;
}

int bt_hfp_audio_disconnect_if(bt_conn_t *p_conn)
{
    if (recordOf(p_conn) == nullptr)
        return BT_INVALIDPARAM;
    if (p_conn->acl.scoState == SCO_STATE_UP) {
        hci_data_t *cmd = nullptr;
        if (hci_disconnect(&cmd, p_conn->acl.scoHandle, kReasonUserEnded) != 0 ||
            hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr) != BT_SUCCESS)
            return BT_SUCCESS;
        // Leaving the up state keeps a repeated call from sending a second disconnect. BT_PENDING
        // tells the caller that the link is still going down.
        p_conn->acl.scoState = kScoDisconnecting;
        return BT_PENDING;
    }
    return p_conn->acl.scoState == SCO_STATE_NONE ? BT_SUCCESS : BT_UNKNOWNERROR;
}

// Shared by OK and ERROR; while a command of our own awaits its result, the final line is not sent
// and BT_PENDING is returned.
int sendFinal(bt_conn_t *p_conn, UINT8 index)
{
    bt_hfp_t *r = nullptr;
    if (const int refused = idleRecord(p_conn, __func__, &r); refused != BT_SUCCESS)
        return refused;
    hfp_at_cmd_send(p_conn, index, HFP_AT_FINAL, nullptr);
    return BT_SUCCESS;
}

int bt_hfp_send_ok_if(bt_conn_t *p_conn) { return sendFinal(p_conn, HFP_CMD_OK); }
int bt_hfp_send_error_if(bt_conn_t *p_conn) { return sendFinal(p_conn, HFP_CMD_ERROR); }

int bt_hfp_close_if(bt_conn_t *p_conn)
{
    // The callbacks go first and for the whole profile, so even a NULL connection, refused below,
    // leaves them unregistered.
    bt_hfp_cb_register(nullptr);
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    bt_hfp_free_record(p_conn);
    return BT_SUCCESS;
}

// The entries are matched by position, so their order must follow the members of bt_hfp_if_t.
const bt_hfp_if_t bthfp_if = {
    bt_hfp_init_if,          bt_hfp_set_role_if,      bt_hfp_connect_if,
    bt_hfp_disconnect_if,    bt_hfp_audio_switch_if,  bt_hfp_call_answer_if,
    bt_hfp_call_outgoing_if, bt_hfp_adjust_volume_if, bt_hfp_send_raw_data_if,
    bt_hfp_send_ciev_if,     bt_hfp_send_ring,        bt_hfp_set_voice_recognition_if,
    bt_hfp_audio_disconnect_if, bt_hfp_send_ok_if,    bt_hfp_send_error_if,
    bt_hfp_close_if,
};

} // namespace

extern "C" const bt_hfp_if_t *bthfp_get_interface(void) { return &bthfp_if; }
