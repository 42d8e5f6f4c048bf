/* The open hands-free API: the checks of each call, the stack's hands-free
 * callbacks turned into events for the API thread, and the voice path of
 * the audio device started and stopped by the gateway's indicators. */
#include "zv_bt_hfp.h"

#include <stdlib.h>
#include <string.h>

#include "bt_app_if.h"
#include "bt_app_task.h"
#include "bt_hfp_if.h"
#include "zv_bt_classic.h"
#include "zv_bt_spp.h"
#include "zv_open_internal.h"

extern "C" {
// Runs the headset end of a hands-free link. Application calls pass through check() and then
// become stack requests, while the stack's answers arrive later through the callback table, which
// updates the shared context and posts events. That context ties the two directions together: the
// callbacks write the connection state, peer address and call states, and the calls read them to
// decide whether a request is allowed. zv_bt_hfp_init() has to come first, because it resets the
// context and installs the hooks through which the callback table is registered and a new ACL link
// is carried on to a hands-free connection.
zorv_bt_hfp_ctx_t zorv_bt_hfp_ctx;
}

namespace {

zorv_bt_hfp_ctx_t &ctx = zorv_bt_hfp_ctx;

constexpr uint8_t kCheckInit = 0x01;
constexpr uint8_t kCheckStarted = 0x02;
constexpr uint8_t kCheckConnected = 0x04;
constexpr uint8_t kCheckNotConnected = 0x08;
constexpr uint8_t kCheckAddr = 0x10;
// Works out to 0x01 | 0x02 | 0x04 | 0x10 = 0x17. kCheckNotConnected stays out because it
// contradicts kCheckConnected: with both set, one of them would fail in either state.
constexpr uint8_t kStandardChecks = kCheckInit | kCheckStarted | kCheckConnected | kCheckAddr;
constexpr uint32_t kGainPauseMs = 50;
constexpr uint8_t kMaxGain = 15;

// A non-null result means a link was reported since init, not that it is still up:
// zorv_bt_hfp_set_acl_state() keeps the pointer when the link drops. Pair it with acl_conn or
// slcUp().
bt_conn_t *gatewayConn() { return static_cast<bt_conn_t *>(ctx.hfp_conn); }

bool slcUp() { return zv_bt_ble_check_role(ZV_BT_ROLE_HFP) && ctx.slc_conn == BTHFP_CONNECTION_STATE_CONNECTED; }

// The tests run in a fixed order and the first failure decides the code, so a wrong address on a
// stack that is not initialised gives ZV_BT_NOT_INIT_ERR. The address is compared with the peer of
// the last service level connection, which is kept after a disconnect, so kCheckAddr says nothing
// about the link unless kCheckConnected goes with it.
int32_t check(const char *op, const zv_bt_addr_s &addr, uint8_t bits)
{
    if ((bits & kCheckInit) && !zv_bt_ble_is_inited()) {
        ZV_LOG("%s not init", op);
        return ZV_BT_NOT_INIT_ERR;
    }
    if ((bits & kCheckStarted) && !app_bt_state_get()) {
        ZV_LOG("%s not start", op);
        return ZV_BT_NOT_START_ERR;
    }
    if ((bits & kCheckNotConnected) && slcUp()) {
        ZV_LOG("%s not disconn", op);
        return ZV_BT_HFP_CONNECTED_ERR;
    }
    if ((bits & kCheckConnected) && !slcUp()) {
        ZV_LOG("%s not conn", op);
        return ZV_BT_HFP_NOT_CONNECTED_ERR;
    }
    if ((bits & kCheckAddr) && memcmp(addr.addr, ctx.addr.addr, 6) != 0) {
        ZV_LOG("%s addr err", op);
        return ZV_BT_HFP_NOT_CONN_ADDR_ERR;
    }
    return ZV_BT_SUCCESS;
}

// Takes BT_SUCCESS alone as success; other codes, BT_PENDING and BT_DONE included, go through the
// error mapping. Success means the stack took the request; the outcome follows in a callback.
int32_t result(const char *op, int r)
{
    if (r == BT_SUCCESS) {
        ZV_LOG("%s sucess", op);
        return ZV_BT_SUCCESS;
    }
    ZV_LOG("%s error=%x", op, r);
    return zv_bt_sys_abs_err_to_zv_error(r);
}

/* Posts a hands-free event to the API thread; the payload is the thread's
 * to free after the callback. */
void post(uint32_t id, int32_t state, const uint8_t *addr, uint32_t param3 = 0)
{
    // The thread is null before init and after release. Leaving before the payload is allocated
    // means there is nothing to free.
    if (ctx.thread == nullptr) {
        ZV_LOG("thread not exit");
        return;
    }
    // Ownership passes to the thread only when the post succeeds, so a failed post frees the
    // payload here. The pointer travels as a 32-bit parameter, which requires addresses that fit
    // in 32 bits.
    zv_bt_profile_event_info_t *info = zv_bt_profile_event_info_new(state, addr);
    if (info != nullptr && !zv_bt_ble_post_event(ctx.thread, id, uint32_t(uintptr_t(info)), param3))
        free(info);
}

// Stops the tone and any running voice path first, so the work mode is set while stopped and a
// repeated start becomes a restart. An outgoing call does this twice: at CALLSETUP_IND and again
// when CALL_IND turns non-zero.
void startVoice()
{
    audevStopTone();
    audevBtVoiceStop();
    audevBtVoiceSetWorkMode(auBtVoiceWorkMode_t(ctx.audio_work_mode));
    audevBtVoiceStart();
}

void stopVoice()
{
    audevStopTone();
    audevBtVoiceStop();
}

const uint8_t *addrOf(bt_conn_t *c) { return c != nullptr ? c->dev.bdAddress : nullptr; }

/* ---- the stack's callbacks (Bluetooth Task) ---- */

void slcConnected(bt_conn_t *c)
{
    // Cleared before the record is examined, so that an attempt ending without a service level
    // connection does not leave the status at CONNECTING, which other calls answer with a busy
    // error.
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    const bt_hfp_t *r = c != nullptr ? bt_hfp_record_of(c) : nullptr;
    if (r == nullptr || r->slc_status != HFP_SLC_UP)
        return;
    // State and address are stored before the event is posted, so an application that reacts to it
    // with another call already passes check().
    ctx.slc_conn = BTHFP_CONNECTION_STATE_CONNECTED;
    memcpy(ctx.addr.addr, c->dev.bdAddress, 6);
    post(ZORV_BT_HFP_CONNECT_IND, BTHFP_CONNECTION_STATE_CONNECTED, c->dev.bdAddress);
}

void slcDisconnected(bt_conn_t *c)
{
    ctx.slc_conn = BTHFP_CONNECTION_STATE_DISCONNECTED;
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    // The voice path is stopped when there is no record or the record shows no service level
    // connection; a record in another state leaves the audio alone. The event is posted in both
    // cases.
    const bt_hfp_t *r = c != nullptr ? bt_hfp_record_of(c) : nullptr;
    if (r == nullptr || r->slc_status == HFP_SLC_NONE)
        stopVoice();
    post(ZORV_BT_HFP_DISCONNECT_IND, BTHFP_CONNECTION_STATE_DISCONNECTED, addrOf(c));
}

void indicator(bt_conn_t *c, UINT8 ind, UINT8 value)
{
    uint32_t id;
    switch (ind) {
    case SERVICE_IND: id = ZORV_BT_HFP_SERVICE_IND; break;
    case CALL_IND:
        if (value != 0)
            startVoice();
        // Stored before the event goes out. The volume, hang-up, dial, redial and voice
        // recognition calls decide by this value.
        ctx.call_state = value;
        id = ZORV_BT_HFP_CALL_IND;
        break;
    case CALLSETUP_IND:
        if (value == BTHFP_CALLSETUP_OUTGOING)
            startVoice();
        ctx.call_setup_state = value;
        id = ZORV_BT_HFP_CALLSETUP_IND;
        break;
    case CALLHELD_IND: id = ZORV_BT_HFP_CALLHELD_IND; break;
    case BATTCHG_IND: id = ZORV_BT_HFP_BATTCHG_IND; break;
    case SIGNAL_IND: id = ZORV_BT_HFP_SIGNAL_IND; break;
    case ROAM_IND: id = ZORV_BT_HFP_ROAM_IND; break;
    // An unknown indicator must leave here, since id has no value yet.
    default: return;
    }
    post(id, value, addrOf(c));
}

// Stopping first also ends a tone still playing from the previous ring, so each ring starts the
// tone afresh.
void ring(bt_conn_t *c)
{
    stopVoice();
    audevPlayTone(AUDEV_TONE_DIAL, 200);
    post(ZORV_BT_HFP_RING_IND, 0, addrOf(c));
}

void volume(bt_conn_t *c, UINT8 kind, UINT8 level)
{
    // Scales the gateway's 0 to 15 to a percentage: 15 gives 100 and 8 gives 800 / 15 = 53. The
    // multiplication comes first, as dividing first would turn each level below 15 into 0.
    audevSetVoiceVolume(unsigned(level) * 100 / kMaxGain);
    post(ZORV_BT_HFP_VOLUME_IND, kind, addrOf(c), level);
}

void scoUp(bt_conn_t *) { ZV_LOG("hfp sco connected"); }
void scoDown(bt_conn_t *) { ZV_LOG("hfp sco disconnected"); }
// Logs the length alone and keeps the text of the line out of the log.
void atLine(bt_conn_t *, const char *, UINT16 length) { ZV_LOG("hfp at line, %d bytes", length); }
void error(bt_conn_t *, UINT8 code, UINT8 detail) { ZV_LOG("hfp error %d %d", code, detail); }

// The entries are matched by position, so their order must follow the members of bt_hfp_cb_t. A
// null marks a callback not handled here.
const bt_hfp_cb_t zv_bt_hfp_callbacks = {
    slcConnected, slcDisconnected, indicator, ring,    scoUp,   scoDown, nullptr,
    nullptr,      volume,          nullptr,   atLine,  nullptr, nullptr, error,
};

/* With the hands-free role present a numeric comparison is neither shown
 * nor confirmed. */
void zv_user_confirm_result_cb(bt_conn_t *, UINT32) {}

/* The internal connect request once the API-started ACL link is up, and
 * the service search's hands-free find. */
void connectOverLink(void *conn)
{
    auto *c = static_cast<bt_conn_t *>(conn);
    if (c != nullptr)
        bt_hfp_connect_req(c->dev.bdAddress, 0, nullptr);
}

void connectFound(const uint8_t *addr) { bt_hfp_connect_req(addr, 0, nullptr); }

} // namespace

extern "C" {

// Replaces just the confirm callback in the common table and leaves the others.
// zv_bt_inquiry_cb_set() writes the same entry, so whichever runs last decides how a numeric
// comparison is handled.
void zorv_bt_stack_hfp_init(void)
{
    bt_stack_common_callbacks_t *cbs = bt_app_comm_callbacks();
    if (cbs != nullptr) {
        cbs->mgr.user_confirm_cb = zv_user_confirm_result_cb;
        bt_mgr_set_callbacks(&cbs->mgr);
    }
    bt_hfp_cb_register(&zv_bt_hfp_callbacks);
}

// Only state 1 stores the connection. Other values clear acl_conn, which keeps zv_bt_hfp_connect()
// from reusing the old link.
void zorv_bt_hfp_set_acl_state(void *conn, int state)
{
    if (state == 1) {
        ctx.hfp_conn = conn;
        ctx.acl_conn = 1;
    } else {
        ctx.acl_conn = 0;
    }
}

int32_t zv_bt_hfp_init(zv_bt_callback cb)
{
    // Registration comes first, so a refused init leaves the context and the hooks as they were.
    const int32_t r = zv_bt_ble_profile_register(cb, false, ZV_BT_ROLE_HFP);
    if (r != ZV_BT_SUCCESS)
        return r;
    /* The headset side of the three profiles; until the flat interface
     * can set all three, the hands-free layer's role is set on its own. */
    if (bt_set_role(0) != BT_SUCCESS)
        bthfp_get_interface()->set_role(BT_HFP_ROLE_HF);
    // Wipes the call states, the peer and the thread, so the work mode and the thread have to be
    // set after it.
    memset(&ctx, 0, sizeof(ctx));
    ctx.audio_work_mode = AU_BT_VOICE_WORK_MODE_NB;
    zv_bt_profile_hooks.hfp_register = zorv_bt_stack_hfp_init;
    zv_bt_profile_hooks.hfp_connect = connectOverLink;
    zv_bt_classic_profile_hooks.hfp_set_acl_state = zorv_bt_hfp_set_acl_state;
    zv_bt_sdp_profile_hooks.hfp_connect = connectFound;
    // If the lock is not obtained, the thread stays null from the reset and post() drops events.
    if (zv_bt_ble_lock() == ZV_BT_SUCCESS) {
        ctx.thread = zv_bt_ble_get_event_task();
        zv_bt_ble_unlock();
    }
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_hfp_release(void)
{
    zv_bt_ble_clear_role(ZV_BT_ROLE_HFP);
    zv_bt_release();
    // From here on post() discards late stack callbacks instead of addressing the event thread.
    ctx.thread = nullptr;
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_hfp_connect(zv_bt_addr_s addr)
{
    // No address check here: ctx.addr holds an earlier peer, not the one now asked for.
    int32_t r = check("conn", addr, kCheckInit | kCheckStarted | kCheckNotConnected);
    if (r != ZV_BT_SUCCESS)
        return r;
    bt_conn_t *c = gatewayConn();
    // With an ACL link to this very peer already up, the hands-free request goes out directly and
    // the status is not moved to CONNECTING.
    if (zv_bt_ble_check_role(ZV_BT_ROLE_HFP) && c != nullptr && ctx.acl_conn == 1 &&
        memcmp(c->dev.bdAddress, addr.addr, 6) == 0)
        return result("conn", bt_hfp_connect_req(c->dev.bdAddress, 0, nullptr));
    bt_stack_inquiry_info_t info = {};
    memcpy(info.addr, addr.addr, 6);
    info.page_scan_repetition_mode = 1;
    /* Set before the request: the link's answer may come before the call
     * returns. */
    const uint32_t before = g_zv_bt_status;
    const zv_bt_addr_s peerBefore = zorv_peer_addr;
    // The connection-complete callback carries on to the hands-free connection only while the
    // status is CONNECTING, and it reports zorv_peer_addr when a failure comes without a
    // connection.
    g_zv_bt_status = ZV_BT_STATUS_CONNECTING;
    zorv_peer_addr = addr;
    const int acl = bt_device_acl_connect(&info);
    // A refused request brings no callback to reset these, so both are put back; a status left at
    // CONNECTING would block later calls.
    if (acl != BT_SUCCESS) {
        g_zv_bt_status = before;
        zorv_peer_addr = peerBefore;
    }
    return result("conn", acl);
}

int32_t zv_bt_hfp_disconnect(zv_bt_addr_s addr)
{
    const int32_t r = check("disconn", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    return result("disconn", bt_hfp_disconnect_req(gatewayConn()));
}

int32_t zv_bt_hfp_set_volume(zv_bt_addr_s addr, uint8_t vol)
{
    const int32_t r = check("vol", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    if (ctx.call_state != BTHFP_CALL_CALL_IN_PROGRESS) {
        ZV_LOG("not call proscess=%d", ctx.call_state);
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    }
    // Accepts 1 to 15; 0 and 16 are refused.
    if (vol < 1 || vol > kMaxGain)
        return ZV_BT_PRAMA_DATA_ERR;
    bt_hfp_adjust_vol(gatewayConn(), BTHFP_VOLUME_TYPE_SPK, vol);
    // Separates the speaker and microphone requests and blocks the caller for 50 ms. The code
    // returned is that of the microphone request.
    zv_rtos_task_sleep_ms(kGainPauseMs);
    return result("vol", bt_hfp_adjust_vol(gatewayConn(), BTHFP_VOLUME_TYPE_MIC, vol));
}

// Hangs up a call already in progress; one still being set up is turned down by
// zv_bt_hfp_answer_reject_call().
int32_t zv_bt_hfp_reject_call(zv_bt_addr_s addr)
{
    const int32_t r = check("call ans rej", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    if (ctx.call_state != BTHFP_CALL_CALL_IN_PROGRESS) {
        ZV_LOG("not call proress");
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    }
    return result("call ans rej", bt_hfp_call_resp(gatewayConn(), BTHFP_CALL_HANGUP, 0));
}

int32_t zv_bt_hfp_answer_accept_call(zv_bt_addr_s addr)
{
    const int32_t r = check("call ans acc", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    if (ctx.call_setup_state != BTHFP_CALLSETUP_INCOMING) {
        ZV_LOG("can not acc");
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    }
    return result("call ans acc", bt_hfp_call_resp(gatewayConn(), BTHFP_CALL_ANSWER, 0));
}

int32_t zv_bt_hfp_answer_reject_call(zv_bt_addr_s addr)
{
    const int32_t r = check("call ans rej", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    // Any setup under way may be refused, an outgoing one too, whereas accepting requires an
    // incoming one.
    if (ctx.call_setup_state == BTHFP_CALLSETUP_NONE) {
        ZV_LOG("can not rej");
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    }
    return result("call ans rej", bt_hfp_call_resp(gatewayConn(), BTHFP_CALL_REFUSE, 0));
}

int32_t zv_bt_hfp_dial(zv_bt_addr_s addr, const char *number)
{
    if (gatewayConn() == nullptr) {
        ZV_LOG("not conn");
        return ZV_BT_HFP_NOT_CONNECTED_ERR;
    }
    const int32_t r = check("dial", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    // Both states must be zero: a call being set up blocks dialling as much as an active one.
    if (ctx.call_state != 0 || ctx.call_setup_state != 0) {
        ZV_LOG("op no support");
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    }
    if (number == nullptr || number[0] == 0) {
        ZV_LOG("param error");
        return ZV_BT_PRAMA_DATA_ERR;
    }
    // Digits only: "112" passes, while "+112" fails at its first character.
    for (const char *p = number; *p != 0; p++) {
        if (*p < '0' || *p > '9') {
            ZV_LOG("param error");
            return ZV_BT_PRAMA_DATA_ERR;
        }
    }
    bt_hfp_call_num(gatewayConn(), number);
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_hfp_redial(zv_bt_addr_s addr)
{
    if (gatewayConn() == nullptr)
        return ZV_BT_HFP_NOT_CONNECTED_ERR;
    const int32_t r = check("redial", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    if (ctx.call_state != 0 || ctx.call_setup_state != 0)
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    // The null number marks a redial; zv_bt_hfp_dial() refuses null, so the two requests cannot be
    // confused.
    return result("redial", bt_hfp_call_num(gatewayConn(), nullptr));
}

namespace {
// Serves both enable and disable, and needs the line free of active calls and calls being set up.
int32_t voiceRecognition(const zv_bt_addr_s &addr, bool enable)
{
    if (gatewayConn() == nullptr)
        return ZV_BT_HFP_NOT_CONNECTED_ERR;
    const int32_t r = check("vol rec", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    if (ctx.call_state != 0 || ctx.call_setup_state != 0) {
        ZV_LOG("oper err");
        return ZV_BT_HFP_NOT_OPERATION_ERR;
    }
    if (!enable)
        return result("vol rec", bt_hfp_voice_recognition_disable(gatewayConn()));
    const int s = bt_hfp_voice_recognition_enable(gatewayConn());
    // The audio path starts only once the stack has taken the request, so a refusal leaves the
    // audio as it was.
    if (s == BT_SUCCESS)
        startVoice();
    return result("vol rec", s);
}
} // namespace

int32_t zv_bt_hfp_vr_enable(zv_bt_addr_s addr) { return voiceRecognition(addr, true); }
int32_t zv_bt_hfp_vr_disable(zv_bt_addr_s addr) { return voiceRecognition(addr, false); }

// Does not consult the stored call states; cmd goes to the stack unchanged, as the argument of
// BTHFP_CALL_HOLD.
int32_t zv_bt_hfp_ctrl_three_way_call(zv_bt_addr_s addr, uint8_t cmd)
{
    if (gatewayConn() == nullptr)
        return ZV_BT_HFP_NOT_CONNECTED_ERR;
    const int32_t r = check("three call", addr, kStandardChecks);
    if (r != ZV_BT_SUCCESS)
        return r;
    return result("three call", bt_hfp_call_resp(gatewayConn(), BTHFP_CALL_HOLD, cmd));
}

} // extern "C"
