/* RFCOMM data link connections: the six-state machine of each DLC (DLCI 0,
 * the control channel, included), the acknowledgement timers, credit-based
 * flow control and the DLC operations of the stack entity. */
#include <string.h>

#include "bt_mgr.h"
#include "bt_osi.h"
#include "rfcomm_internal.h"

namespace {

// Runs each DLC as a state machine: bt_rfcomm_dlc_do_event picks the handler by the DLC's state,
// and the handlers send frames, start timers, call the owner and may free the DLC. An outgoing
// channel negotiates parameters, passes the access check, sends SABM and waits for UA; an incoming
// one passes the check, then waits for the server's answer. Timers and security answers find their
// DLC by searching the live sessions, so a late one does no harm. Credits are counted per DLC in
// both directions, and an owner may take over the granting by reporting the frames it has taken.
UINT32 gSecToken;

// Both pointers are set, or both are null when the search found nothing.
struct Located {
    bt_rfcomm_l2cap_inst *session;
    bt_rfcomm_dlc_inst *dlc;
};

/* A DLC still linked to a live session (timers and security answers
 * arrive after the fact). */
Located locate(const bt_rfcomm_dlc_inst *dlc)
{
    // The pointer is only compared, not followed, until a match is found, because the DLC may have
    // been freed since the timer was started.
    for (auto *s = bt_rfcomm_inst.head; s != nullptr; s = s->next)
        for (auto *d = s->dlc_head; d != nullptr; d = d->next)
            if (d == dlc)
                return {s, d};
    return {nullptr, nullptr};
}

Located byToken(UINT32 token)
{
    // DLCs with no access request open hold token 0, so 0 must match nothing.
    for (auto *s = bt_rfcomm_inst.head; s != nullptr; s = s->next)
        for (auto *d = s->dlc_head; d != nullptr; d = d->next)
            if (token != 0 && d->sec_token == token)
                return {s, d};
    return {nullptr, nullptr};
}

void ackTimeout(void *arg)
{
    Located l = locate(static_cast<bt_rfcomm_dlc_inst *>(arg));
    if (l.dlc == nullptr)
        return;
    // The one-shot timer has fired, so its handle is cleared before the event; otherwise the
    // handler would cancel a timer that is gone.
    l.dlc->pfbit_timer = 0;
    bt_rfcomm_dlc_do_event(l.dlc, BT_RFCOMM_TIMEOUT, nullptr);
}

void stopTimer(bt_rfcomm_dlc_inst *d)
{
    if (d->pfbit_timer != 0)
        uki_cancel_timer(d->pfbit_timer);
    d->pfbit_timer = 0;
}

/* The link's queue had no room for a frame a moment ago: the owner hears
 * GO again once it may have (unless credits still hold it back). */
void txRetry(void *arg)
{
    Located l = locate(static_cast<bt_rfcomm_dlc_inst *>(arg));
    if (l.dlc == nullptr)
        return;
    bt_rfcomm_dlc_inst *d = l.dlc;
    d->tx_retry_timer = 0;
    // The control channel does not use credits. When a user channel has none left, GO is held back
    // here and comes with the next frame that brings credits.
    const bool credits = d->dlci != 0 && l.session->credit_state == CREDIT_ON;
    if ((!credits || d->cur_peer_credits > 0) && d->cb_valid && d->cb.credit_flow_ind != nullptr)
        d->cb.credit_flow_ind(d->dlci, BT_RFCOMM_FLOW_DATA_GO, l.session);
}

void linkRefused(bt_rfcomm_dlc_inst *d)
{
    // While a retry is pending the owner has already heard STOP, so further refusals stay silent.
    // The retry clears the handle, which lets the next refusal report again.
    if (d->tx_retry_timer != 0)
        return;
    if (d->cb_valid && d->cb.credit_flow_ind != nullptr)
        d->cb.credit_flow_ind(d->dlci, BT_RFCOMM_FLOW_DATA_STOP, d->rfcomm_l2cap_ptr);
    d->tx_retry_timer = uki_timer_create(1, txRetry, d, UKI_TIMER_ONESHOT);
}

void startTimer(bt_rfcomm_dlc_inst *d)
{
    // A DLC has one timer for SABM, DISC and, on DLCI 0, multiplexer commands. The old one is
    // cancelled first so that its handle is not lost.
    stopTimer(d);
    d->pfbit_timer = uki_timer_create(600, ackTimeout, d, UKI_TIMER_ONESHOT);
}

void reportRelease(bt_rfcomm_dlc_inst *d)
{
    // The owner hears of a release at most once. The flag is set before the callback, and paths
    // that already told the owner of a failure, or that refuse the channel themselves, set it
    // beforehand to keep this quiet.
    if (d->rel_reported)
        return;
    d->rel_reported = 1;
    if (d->cb_valid && d->cb.dlc_rel_ind != nullptr)
        d->cb.dlc_rel_ind(d->dlci, d->rfcomm_l2cap_ptr);
}

void estabConf(bt_rfcomm_dlc_inst *d, const bt_t_rfcomm_dlc_params *params, UINT8 accept)
{
    if (d->cb_valid && d->cb.dlc_estab_conf != nullptr)
        d->cb.dlc_estab_conf(d->rfcomm_l2cap_ptr->bd_addr, d->dlci, params, accept, d->rfcomm_l2cap_ptr);
    /* Reported once: a failed establishment is no release. */
    d->rel_reported = 1;
}

/* Releases and frees the DLC; closes the session when only DLCI 0 is left. */
void releaseAndFree(bt_rfcomm_dlc_inst *d, bool closeWhenLast)
{
    // The session is read out first because the DLC is gone after osi_free. Removal also reports
    // the release unless rel_reported is already set.
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    bt_rfcomm_remove_dlc_instance(d);
    osi_free(d);
    if (closeWhenLast && s->dlc_count == 1 && s->l2cap_state == BT_RFCOMM_L2CAP_CONN)
        bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_RFCLOSE_REQ, nullptr);
}

void sendPn(bt_rfcomm_l2cap_inst *s, UINT8 dlci, UINT8 cl, UINT8 priority, UINT16 n1, UINT8 k, bool command)
{
    // The frame size goes out low byte first, so 500 becomes 0xF4, 0x01, and a `cl` of 0xF becomes
    // 0xF0. Only the low three bits of `k` fit into the last byte, which limits the initial
    // credits to 0 to 7.
    const UINT8 v[8] = {UINT8(dlci & 0x3F), UINT8(cl << 4), UINT8(priority & 0x3F), 0, UINT8(n1), UINT8(n1 >> 8),
                        0,                  UINT8(k & 7)};
    bt_rfcomm_cc_send(s, RFCOMM_MCC_PN, command, v, 8);
}

/* An empty UIH frame granting `n` credits. */
void grantCredits(bt_rfcomm_dlc_inst *d, UINT8 n)
{
    hci_data_t *buf = nullptr;
    if (bt_rfcomm_ue_get_write_buffer(d->rfcomm_l2cap_ptr->bd_addr, d->dlci, 0, 0, &buf) != 0)
        return;
    if (bt_rfcomm_send_uih(d->rfcomm_l2cap_ptr, d->dlci, buf, true, n) != 0) {
        host_buf_hci_buf_free(buf);
        return;
    }
    // Credits are counted only after the frame was accepted, so the counter holds what the peer
    // was really granted. The sum is capped at the field's limit: 250 + 10 is stored as 255.
    const unsigned c = d->cur_local_credits + n;
    d->cur_local_credits = UINT8(c > 255 ? 255 : c);
}

void sendCredits(bt_rfcomm_dlc_inst *d)
{
    BT_LOG("[rfcomm_credit]-%s, auto_credit_issue %d", __func__, d->auto_credit_issue);
    // When the flag is set, the owner decides: credits are then granted from
    // bt_rfcomm_ue_data_taken and not on arrival of data.
    if (d->auto_credit_issue)
        return;
    grantCredits(d, rfcomm_config.credit_issue);
}

/* The most frames a peer may have on their way to an owner that takes its
 * data itself, counting those the owner still holds: what the automatic
 * grant lets a peer have at most. */
unsigned ownerWindow() { return unsigned(rfcomm_config.min_credit) + rfcomm_config.credit_issue; }

/* Frames beyond the window a peer with credit-based flow control may have
 * on their way: none that keeps to its credits (a frame without one closes
 * the channel first); a small margin all the same. */
constexpr unsigned kOwnerSlack = 8;

/* Frames a peer without credit-based flow control may still send once the
 * flow bit is sent: what its controller holds then and what it sends while
 * our signal waits behind our own data in ours. A controller keeps 8 to 16
 * ACL buffers (ours 8, of 1021 bytes) and every frame takes one at least (a
 * PDU never shares an ACL packet, and a frame of at most 500 bytes fits in
 * one): two controllers' worth at the larger count. */
constexpr unsigned kFlowOffSlack = 2 * 16;

/* Such an owner holds as much as a peer that keeps to its allowance can
 * make it hold: with credits one window, without them a grant's worth (when
 * the flow bit stops the peer) and what was on its way; a further frame
 * shows a peer that ignores it. */
bool ownerHoldsTheMost(const bt_rfcomm_dlc_inst *d, bool credits)
{
    // If min_credit were 3 and credit_issue 7, the limit would be 3 + 7 + 8 = 18 frames with
    // credits and 7 + 32 = 39 without.
    if (credits)
        return d->held >= ownerWindow() + kOwnerSlack;
    return d->held >= unsigned(rfcomm_config.credit_issue) + kFlowOffSlack;
}

/* Without credit-based flow control, the modem status's flow bit stops the
 * peer while such an owner holds a grant's worth of frames, and lets it go
 * once the owner holds no more than `min_credit`. */
void ownerModemFlow(bt_rfcomm_dlc_inst *d)
{
    // The gap between the two limits keeps the signal from flipping with every frame. If
    // credit_issue were 7 and min_credit 3, STOP would go out at 7 held frames, nothing at 6 to 4,
    // and GO at 3.
    const bool stop = d->held >= rfcomm_config.credit_issue;
    const bool go = d->held <= rfcomm_config.min_credit;
    if ((stop && !d->flow_stopped) || (go && d->flow_stopped)) {
        const bt_t_rfcomm_control_params c = {11, 0, UINT8(stop ? BT_RFCOMM_FLOW_DATA_STOP : BT_RFCOMM_FLOW_DATA_GO)};
        // The flag changes only when the signal was sent, so a failed attempt is repeated at the
        // next frame that arrives or is taken.
        if (bt_rfcomm_ue_control_req(d->dlci, &c, d->rfcomm_l2cap_ptr) == 0)
            d->flow_stopped = stop ? 1 : 0;
    }
}

/* Such an owner took frames: once the peer is down to `min_credit`, it gets
 * credits up to the window, counting the frames the owner still holds. */
void ownerTook(bt_rfcomm_dlc_inst *d, bool credits)
{
    if (!credits) {
        ownerModemFlow(d);
        return;
    }
    // Credits still with the peer and frames still held both count against the window. With a
    // window of 10, 2 credits out and 4 frames held, 4 more are granted. The `out` test also keeps
    // the subtraction from going below 0.
    const unsigned out = unsigned(d->cur_local_credits) + d->held;
    if (d->cur_local_credits <= rfcomm_config.min_credit && out < ownerWindow())
        grantCredits(d, UINT8(ownerWindow() - out));
}

/* The outgoing access request; the answer may come later. */
int outgoingAccess(bt_rfcomm_dlc_inst *d, const bt_rfcomm_event_info *info)
{
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    // The callbacks are stored before the access request, since the answer may come later, when
    // `info` no longer exists.
    if (info != nullptr && info->cb_valid && info->dlc_cb != nullptr) {
        d->cb = *info->dlc_cb;
        d->cb_valid = 1;
    }
    // Only the frame size and the peer's credits are taken over. The priority and local credits
    // chosen when the channel was requested stay as they are.
    if (info != nullptr && info->dlc_params != nullptr) {
        d->dlc_params.max_frame_size = info->dlc_params->max_frame_size;
        d->dlc_params.peer_credits = info->dlc_params->peer_credits;
    }
    // Each request gets a new token by which a late answer finds the DLC. After 0xFFFFFFFF the
    // counter wraps to 0, which means no request, so it is stepped once more to 1.
    d->sec_token = ++gSecToken == 0 ? ++gSecToken : gSecToken;
    /* The control channel carries no user data: no gate (and no entry in
     * the device manager's table). */
    const int r = d->dlci == 0 ? 0
                               : bt_stack_outgoing_access_request(2, UINT16(d->dlci >> 1), s->bd_addr,
                                                                  reinterpret_cast<void *>(uintptr_t(d->sec_token)));
    // The flag marks the DLC as waiting; bt_rfcomm_incoming_servicelevel_sec_callback accepts an
    // answer only while it is set.
    if (r == BT_PENDING) {
        d->outgoing_sec_state = 1;
        return BT_PENDING;
    }
    bt_rfcomm_event_info e = {};
    e.status = r;
    // An immediate answer takes the same path as a late one. A refusal frees the DLC there, so it
    // must not be used after this call.
    return bt_rfcomm_dlc_do_event(d, BT_RFCOMM_DLC_ESTAB_SEC, &e);
}

int sendpnState(bt_rfcomm_dlc_inst *d, UINT8 event, const bt_rfcomm_event_info *info)
{
    if (event != BT_RFCOMM_DLC_ESTAB_REQ)
        return 0;
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    // The DLC moves to CLOSED before the PN goes out, because the peer's response is handled in
    // that state and leads on to the access check and the SABM.
    d->dlc_state = BT_RFCOMM_DLC_CLOSED;
    if (info != nullptr && info->cb_valid && info->dlc_cb != nullptr) {
        d->cb = *info->dlc_cb;
        d->cb_valid = 1;
    }
    if (info != nullptr && info->dlc_params != nullptr)
        d->dlc_params = *info->dlc_params;
    // A frame size of 0 means no preference and takes the session's limit; a larger one is cut to
    // it.
    if (d->dlc_params.max_frame_size == 0 || d->dlc_params.max_frame_size > s->sys_params.max_frame_size)
        d->dlc_params.max_frame_size = s->sys_params.max_frame_size;
    UINT8 k = 7;
    if (s->credit_state == CREDIT_REQUESTED || s->credit_state == CREDIT_ON) {
        // What is offered to the peer is also recorded as its allowance, since each data frame
        // received is later counted against it.
        d->cur_local_credits = d->dlc_params.local_credits;
        k = d->dlc_params.local_credits;
    }
    sendPn(s, d->dlci, 0xF, d->dlc_params.priority, d->dlc_params.max_frame_size, k, true);
    return 0;
}

int closedState(bt_rfcomm_dlc_inst *d, UINT8 event, const bt_rfcomm_event_info *info)
{
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    switch (event) {
    case BT_RFCOMM_DLC_ESTAB_REQ: return outgoingAccess(d, info);
    case BT_RFCOMM_DLC_PN:
        /* Only the peer's answer to our PN moves an outgoing DLC on. */
        if (info == nullptr || info->accept != 0 || d->outgoing_sec_state != 0 || d->sec_token != 0 ||
            (d->dlci & 1) == s->initiating)
            return 0;
        // The PN event brings the negotiated parameters but no callbacks, so those stored with the
        // request stay in force.
        return outgoingAccess(d, info);
    case BT_RFCOMM_DLC_ESTAB_SEC:
        d->outgoing_sec_state = 0;
        d->sec_token = 0;
        if (info == nullptr || info->status != 0) {
            if (d->dlci == 0) {
                if (s->cb.rfstart_conf != nullptr)
                    s->cb.rfstart_conf(s->bd_addr, nullptr, 0, s);
                // The start confirmation goes out first, while the session is still there. The DLC
                // is freed without the automatic close because the next line closes the session in
                // any case.
                releaseAndFree(d, false);
                bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_RFCLOSE_REQ, nullptr);
                return 0;
            }
            // The failed confirmation sets rel_reported, so the removal that follows does not
            // report a release as well.
            estabConf(d, nullptr, 0);
            releaseAndFree(d, true);
            return 0;
        }
        // The side that opens the control channel is the initiator. This bit later decides, with
        // the lowest DLCI bit, which channels count as outgoing.
        if (d->dlci == 0)
            s->initiating = 1;
        // The credits the peer gave in its PN response become the sending allowance before the
        // channel opens.
        d->cur_peer_credits = d->dlc_params.peer_credits;
        bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_SABM | RFCOMM_PF);
        startTimer(d);
        d->dlc_state = BT_RFCOMM_DLC_W4UA;
        return 0;
    case BT_RFCOMM_DLC_SABM: {
        if (d->dlci == 0) {
            s->initiating = 0;
            // The state is set before the callback so that an answer given from inside it already
            // finds the DLC in W4PE.
            d->dlc_state = BT_RFCOMM_DLC_W4PE;
            if (bt_rfcomm_inst.rfstart_ind_cb != nullptr)
                bt_rfcomm_inst.rfstart_ind_cb(s->bd_addr, nullptr, 0, s);
            return 0;
        }
        d->dlc_state = BT_RFCOMM_DLC_W4PE;
        bt_rfcomm_server_inst *sv = bt_rfcomm_find_server(UINT8(d->dlci >> 1));
        int r = BT_DISALLOWED;
        if (sv != nullptr) {
            d->sec_token = ++gSecToken == 0 ? ++gSecToken : gSecToken;
            r = bt_stack_incoming_access_request(2, UINT16(d->dlci >> 1), s->bd_addr,
                                                 reinterpret_cast<void *>(uintptr_t(d->sec_token)));
        }
        if (r == BT_PENDING)
            return 0;
        // An immediate answer goes through the same function as a late one, and the DLC may be
        // gone afterwards. Without a server no token was created, and token 0 matches no DLC, so
        // the refusal is then sent by the branch below.
        bt_rfcomm_dlc_incoming_sec_callback(d->sec_token, sv == nullptr ? BT_DISALLOWED : r);
        if (sv == nullptr) {
            bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_DM | RFCOMM_PF);
            d->rel_reported = 1;
            releaseAndFree(d, false);
        }
        return 0;
    }
    case BT_RFCOMM_DLC_DM: {
        // A DM here is the peer's refusal of our PN. It stands in for the response on the control
        // channel, so the count of open commands is lowered as for a response.
        bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0);
        if (d0 != nullptr && d0->resp_count > 0 && --d0->resp_count == 0)
            bt_rfcomm_cc_cancel_timer(d0);
        if (d->dlci != 0)
            estabConf(d, nullptr, 0);
        releaseAndFree(d, true);
        return 0;
    }
    // Only the failure is reported. The session teardown that sends this event removes and frees
    // the DLC itself.
    case BT_RFCOMM_DLC_CLOSE_NOW:
        if (d->dlci != 0)
            estabConf(d, nullptr, 0);
        return 0;
    default: return 0;
    }
}

int w4uaState(bt_rfcomm_dlc_inst *d, UINT8 event, const bt_rfcomm_event_info *)
{
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    switch (event) {
    case BT_RFCOMM_DLC_UA:
        stopTimer(d);
        d->dlc_state = BT_RFCOMM_DLC_CONN;
        kvrbt_rfcomm_disconnection_reason = 0;
        if (d->dlci == 0) {
            if (s->cb.rfstart_conf != nullptr)
                s->cb.rfstart_conf(s->bd_addr, &s->sys_params, 1, s);
        } else if (d->cb_valid && d->cb.dlc_estab_conf != nullptr) {
            // Success does not go through estabConf, which would set rel_reported and so hide the
            // later release of this open channel.
            d->cb.dlc_estab_conf(s->bd_addr, d->dlci, &d->dlc_params, 1, s);
        }
        return 0;
    case BT_RFCOMM_DLC_DM:
    case BT_RFCOMM_TIMEOUT:
        stopTimer(d);
        if (d->dlci == 0) {
            d->rel_reported = 1;
            releaseAndFree(d, false);
            bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_RFCLOSE_REQ, nullptr);
            // Closing may have removed the session, so it is looked up again before its callbacks
            // are read.
            if (bt_rfcomm_session_linked(s) && s->cb.rfstart_conf != nullptr)
                s->cb.rfstart_conf(s->bd_addr, nullptr, 0, s);
            return 0;
        }
        estabConf(d, nullptr, 0);
        releaseAndFree(d, true);
        return 0;
    case BT_RFCOMM_DLC_CLOSE_NOW:
        if (d->dlci != 0)
            estabConf(d, nullptr, 0);
        return 0;
    case BT_RFCOMM_DLC_RELEASE_REQ:
        bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_DISC | RFCOMM_PF);
        startTimer(d);
        d->dlc_state = BT_RFCOMM_DLC_W4RL;
        return 0;
    default: return 0;
    }
}

int w4peState(bt_rfcomm_dlc_inst *d, UINT8 event, const bt_rfcomm_event_info *info)
{
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    switch (event) {
    case BT_RFCOMM_RFSTART_RESP:
    case BT_RFCOMM_DLC_ESTAB_RESP:
        // On acceptance DLCI 0 takes the session callbacks and other channels take the DLC
        // callbacks. Null parameters leave the stored ones and both credit counters unchanged.
        if (info != nullptr && info->accept) {
            d->dlc_state = BT_RFCOMM_DLC_CONN;
            if (d->dlci == 0) {
                if (info->multi_cb != nullptr)
                    s->cb = *info->multi_cb;
            } else if (info->dlc_cb != nullptr) {
                d->cb = *info->dlc_cb;
                d->cb_valid = 1;
            }
            if (info->dlc_params != nullptr) {
                d->dlc_params = *info->dlc_params;
                d->cur_local_credits = d->dlc_params.local_credits;
                d->cur_peer_credits = d->dlc_params.peer_credits;
            }
            return bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_UA | RFCOMM_PF);
        }
        d->dlc_state = BT_RFCOMM_DLC_W4RL;
        bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_DM | RFCOMM_PF);
        // The refusal came from our own side, so its owner gets no release indication.
        d->rel_reported = 1;
        releaseAndFree(d, false);
        return 0;
    case BT_RFCOMM_DLC_DM:
        d->rel_reported = 1;
        releaseAndFree(d, false);
        return 0;
    default: return 0;
    }
}

int connState(bt_rfcomm_dlc_inst *d, UINT8 event, const bt_rfcomm_event_info *info)
{
    bt_rfcomm_l2cap_inst *s = d->rfcomm_l2cap_ptr;
    const bool credits = d->dlci != 0 && s->credit_state == CREDIT_ON;
    switch (event) {
    case BT_RFCOMM_DATA_REQ: {
        // Nothing is sent and the buffer is not touched, so it still belongs to the caller. The
        // owner hears GO when the peer grants credits.
        if (credits && d->cur_peer_credits == 0)
            return BT_FLOWCTRL;
        const int r = bt_rfcomm_send_uih(s, d->dlci, info->buffer, false, 0);
        // A full link is a passing state: the owner hears STOP now and GO from the retry timer,
        // and the caller keeps the buffer.
        if (r == BT_RETRY || r == BT_NORESOURCES) {
            linkRefused(d);
            return BT_FLOWCTRL;
        }
        if (r != 0)
            return r;
        // A credit is spent only once the frame was accepted. Going from 1 to 0 still returns
        // success for this frame, and STOP warns the owner before the next.
        if (credits && --d->cur_peer_credits == 0 && d->cb_valid && d->cb.credit_flow_ind != nullptr)
            d->cb.credit_flow_ind(d->dlci, BT_RFCOMM_FLOW_DATA_STOP, s);
        return 0;
    }
    case BT_RFCOMM_DLC_UIH: {
        hci_data_t *buf = info->buffer;
        const bt_rfcomm_frame_t *f = info->frame;
        BT_LOG("[rfcomm_dlc_state]-%s, len %d, dlci %d, credit_state %d", __func__, buf->len, d->dlci,
               s->credit_state);
        if (f != nullptr && f->has_credits) {
            // Credits are added before the length check because a frame may carry credits and no
            // data. The sum is capped at 255.
            const unsigned c = d->cur_peer_credits + f->credits;
            d->cur_peer_credits = UINT8(c > 255 ? 255 : c);
            if (d->cb_valid && d->cb.credit_flow_ind != nullptr)
                d->cb.credit_flow_ind(d->dlci, BT_RFCOMM_FLOW_DATA_GO, s);
        }
        // An empty frame ends here and costs the peer no credit.
        if (buf->len == 0) {
            host_buf_hci_buf_free(buf);
            return 0;
        }
        if (d->dlci == 0) {
            bt_rfcomm_cc_data_ind(s, buf->data, buf->len);
            host_buf_hci_buf_free(buf);
            return 0;
        }
        /* A peer that sends without credit (or, without credit-based flow
         * control, past what was on its way when the flow bit stopped it)
         * to an owner that holds its data would have that owner hold
         * without end: the channel is closed. */
        if (d->auto_credit_issue && ((credits && d->cur_local_credits == 0) || ownerHoldsTheMost(d, credits))) {
            BT_LOG("[rfcomm_dlc_state]-%s, dlci %d: data beyond the peer's allowance, closing", __func__, d->dlci);
            host_buf_hci_buf_free(buf);
            // The handler is called directly since the state is CONN: it sends DISC and waits in
            // W4RL, where further data frames are dropped.
            return connState(d, BT_RFCOMM_DLC_RELEASE_REQ, nullptr);
        }
        if (credits) {
            if (d->cur_local_credits > 0)
                d->cur_local_credits--;
            BT_LOG("[rfcomm_dlc_state]-%s, cur_local_credits %d min_credit %d", __func__, d->cur_local_credits,
                   rfcomm_config.min_credit);
            // If min_credit were 3 and credit_issue 7, the frame that lowers the count from 4 to 3
            // would bring it back to 10.
            if (d->cur_local_credits <= rfcomm_config.min_credit)
                sendCredits(d);
        }
        const bool delivered = d->cb_valid && d->cb.dlc_data_ind != nullptr;
        if (d->auto_credit_issue && delivered) {
            // The frame is counted before it is delivered, because the owner may report it as
            // taken from inside the callback. Counted afterwards, it would stay in `held` for
            // good.
            d->held++;
            if (!credits)
                ownerModemFlow(d);
        }
        // Delivery hands the buffer to the owner; without a callback it is freed here.
        if (delivered)
            d->cb.dlc_data_ind(d->dlci, buf, s);
        else
            host_buf_hci_buf_free(buf);
        return 0;
    }
    case BT_RFCOMM_DLC_DISC:
        bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_UA | RFCOMM_PF);
        reportRelease(d);
        // The session is not closed here, even when only DLCI 0 is left.
        releaseAndFree(d, false);
        return 0;
    case BT_RFCOMM_DLC_DM:
        reportRelease(d);
        releaseAndFree(d, false);
        return 0;
    case BT_RFCOMM_DLC_CLOSE_NOW: reportRelease(d); return 0;
    case BT_RFCOMM_DLC_RELEASE_REQ:
        bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_DISC | RFCOMM_PF);
        startTimer(d);
        d->dlc_state = BT_RFCOMM_DLC_W4RL;
        return 0;
    case BT_RFCOMM_TIMEOUT:
        /* No answer to a multiplexer command: the whole session goes. */
        while (bt_rfcomm_dlc_inst *x = s->dlc_head) {
            // Each round starts again from the list head because the entry is freed. The loop also
            // frees the DLC that received the timeout, so only the session may be used after it.
            if (x->dlci != 0)
                bt_rfcomm_dlc_do_event(x, BT_RFCOMM_DLC_CLOSE_NOW, nullptr);
            x->rel_reported = 1;
            bt_rfcomm_remove_dlc_instance(x);
            osi_free(x);
        }
        bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_RFCLOSE_REQ, nullptr);
        return 0;
    default: return 0;
    }
}

int w4rlState(bt_rfcomm_dlc_inst *d, UINT8 event, const bt_rfcomm_event_info *info)
{
    switch (event) {
    case BT_RFCOMM_DLC_UA:
    case BT_RFCOMM_DLC_DM:
    // UA, DM and a missing answer all end the release the same way, and the session closes when no
    // user channel is left.
    case BT_RFCOMM_TIMEOUT: stopTimer(d); releaseAndFree(d, true); return 0;
    case BT_RFCOMM_DLC_UIH: host_buf_hci_buf_free(info->buffer); return 0;
    default: return 0;
    }
}

// The table is indexed by the numeric DLC state, so its order must match the BT_RFCOMM_DLC_ state
// values; bt_rfcomm_dlc_do_event rejects anything above W4RL.
int (*const dlc_state[6])(bt_rfcomm_dlc_inst *, UINT8, const bt_rfcomm_event_info *) = {
    sendpnState, closedState, w4uaState, w4peState, connState, w4rlState};

/* The DLC of an operation: its session still linked and the DLC there. */
bt_rfcomm_dlc_inst *operand(bt_rfcomm_l2cap_inst *session, UINT8 dlci)
{
    // The session pointer comes from the caller and may be stale, so it is checked before its DLC
    // list is read.
    return bt_rfcomm_session_linked(session) ? bt_rfcomm_find_dlc(session, dlci) : nullptr;
}

} // namespace

bt_rfcomm_dlc_inst *bt_rfcomm_find_dlc(bt_rfcomm_l2cap_inst *s, UINT8 dlci)
{
    for (auto *d = s->dlc_head; d != nullptr; d = d->next)
        if (d->dlci == dlci)
            return d;
    return nullptr;
}

int bt_rfcomm_dlc_init(bt_rfcomm_l2cap_inst *s, UINT8 dlci, bt_rfcomm_dlc_inst **dlc)
{
    // The memory starts zeroed, which means no timer, no token, nothing held and no release
    // reported.
    auto *d = static_cast<bt_rfcomm_dlc_inst *>(osi_calloc(sizeof(bt_rfcomm_dlc_inst)));
    *dlc = d;
    if (d == nullptr)
        return BT_NORESOURCES;
    d->dlci = dlci;
    d->rfcomm_l2cap_ptr = s;
    // A DLCI whose lowest bit equals `initiating` is opened by the peer and waits in CLOSED for
    // its SABM; others first negotiate. As initiator (1), DLCI 10 starts in SENDPN and DLCI 11 in
    // CLOSED.
    d->dlc_state = (dlci == 0 || (dlci & 1) == s->initiating) ? BT_RFCOMM_DLC_CLOSED : BT_RFCOMM_DLC_SENDPN;
    d->next = s->dlc_head;
    s->dlc_head = d;
    s->dlc_count++;
    return 0;
}

void bt_rfcomm_remove_dlc_instance(bt_rfcomm_dlc_inst *dlc)
{
    bt_rfcomm_l2cap_inst *s = dlc->rfcomm_l2cap_ptr;
    bt_rfcomm_dlc_inst **pp = &s->dlc_head;
    while (*pp != nullptr && *pp != dlc)
        pp = &(*pp)->next;
    // The count drops only if the DLC was really in the list, since the last-channel test in
    // releaseAndFree relies on it.
    if (*pp != nullptr) {
        *pp = dlc->next;
        s->dlc_count--;
    }
    // Both timers must be stopped before the caller frees the memory. The release is reported
    // last, when a search no longer finds the DLC; freeing is left to the caller.
    stopTimer(dlc);
    if (dlc->tx_retry_timer != 0)
        uki_cancel_timer(dlc->tx_retry_timer);
    dlc->tx_retry_timer = 0;
    reportRelease(dlc);
}

int bt_rfcomm_dlc_do_event(bt_rfcomm_dlc_inst *dlc, UINT8 event, const bt_rfcomm_event_info *info)
{
    if (dlc == nullptr || dlc->dlc_state > BT_RFCOMM_DLC_W4RL)
        return BT_INVALIDPARAM;
    // A data event brings a buffer that the receiver must dispose of. Only CONN can use it, so in
    // other states it is freed here.
    if (event == BT_RFCOMM_DLC_UIH && dlc->dlc_state != BT_RFCOMM_DLC_CONN) {
        host_buf_hci_buf_free(info->buffer);
        return 0;
    }
    return dlc_state[dlc->dlc_state](dlc, event, info);
}

void bt_rfcomm_incoming_servicelevel_sec_callback(UINT32 token, int status)
{
    Located l = byToken(token);
    // Despite the name, this completes an outgoing request: only a DLC marked by outgoingAccess is
    // accepted, and the answer continues in the CLOSED state.
    if (l.dlc == nullptr || !l.dlc->outgoing_sec_state)
        return;
    bt_rfcomm_event_info e = {};
    e.status = status;
    bt_rfcomm_dlc_do_event(l.dlc, BT_RFCOMM_DLC_ESTAB_SEC, &e);
}

void bt_rfcomm_dlc_incoming_sec_callback(UINT32 token, int status)
{
    Located l = byToken(token);
    if (l.dlc == nullptr || l.dlc->dlc_state != BT_RFCOMM_DLC_W4PE)
        return;
    bt_rfcomm_dlc_inst *d = l.dlc;
    // Clearing the token makes a second answer to the same request find nothing.
    d->sec_token = 0;
    bt_rfcomm_l2cap_inst *s = l.session;
    bt_rfcomm_server_inst *sv = bt_rfcomm_find_server(UINT8(d->dlci >> 1));
    // The server is looked up again because it may have been removed while the answer was pending.
    if (status != 0 || sv == nullptr) {
        BT_LOG("[rfcomm]-%s dlci %d refused (%d)", __func__, d->dlci, status);
        bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_DM | RFCOMM_PF);
        d->rel_reported = 1;
        releaseAndFree(d, false);
        return;
    }
    const bt_rfcomm_dlc_cb cbs = sv->dlc_cbs;
    // A return of 0 means the server will answer, or has already answered, through
    // bt_rfcomm_ue_dlc_estab_resp.
    if (cbs.dlc_estab_ind == nullptr || cbs.dlc_estab_ind(s->bd_addr, d->dlci, &d->dlc_params, s) != 0) {
        /* The server refused at once (its answer may also come later). */
        Located again = locate(d);
        // The callback may already have refused and freed the DLC, or accepted it. Only one that
        // still exists and still waits in W4PE gets the DM.
        if (again.dlc != nullptr && again.dlc->dlc_state == BT_RFCOMM_DLC_W4PE) {
            bt_rfcomm_send_ctrl_frame(s, d->dlci, RFCOMM_DM | RFCOMM_PF);
            d->rel_reported = 1;
            releaseAndFree(d, false);
        }
    }
}

extern "C" int bt_rfcomm_ue_dlc_estab_req(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params,
                                          const bt_rfcomm_dlc_cb *callbacks, bt_rfcomm_l2cap_inst *session)
{
    if (!bt_rfcomm_session_linked(session) || dlci == 0 || dlci > 61 || bt_rfcomm_find_dlc(session, dlci) != nullptr)
        return BT_INVALIDPARAM;
    // The parameters are copied so that the size limit does not change the caller's structure.
    bt_t_rfcomm_dlc_params p = params != nullptr ? *params : bt_t_rfcomm_dlc_params{};
    if (p.max_frame_size == 0 || p.max_frame_size > session->sys_params.max_frame_size)
        p.max_frame_size = session->sys_params.max_frame_size;
    bt_rfcomm_event_info info = {};
    memcpy(info.bd_addr, bd_addr, 6);
    info.dlci = dlci;
    info.dlc_cb = callbacks;
    info.cb_valid = callbacks != nullptr;
    info.dlc_params = &p;
    return bt_rfcomm_l2cap_do_event(session, BT_RFCOMM_DLC_ESTAB_REQ, &info);
}

extern "C" int bt_rfcomm_ue_dlc_estab_resp(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params,
                                           UINT8 accept, bt_rfcomm_l2cap_inst *session)
{
    bt_rfcomm_dlc_inst *d = operand(session, dlci);
    bt_rfcomm_server_inst *sv = bt_rfcomm_find_server(UINT8(dlci >> 1));
    // The server is needed because an accepted channel takes its callbacks from there.
    if (d == nullptr || sv == nullptr)
        return BT_INVALIDPARAM;
    bt_rfcomm_event_info info = {};
    memcpy(info.bd_addr, bd_addr, 6);
    info.dlci = dlci;
    info.accept = accept;
    info.dlc_cb = &sv->dlc_cbs;
    info.cb_valid = 1;
    info.dlc_params = params;
    // Only W4PE acts on this answer; in the other states it is ignored and the result is still 0.
    return bt_rfcomm_dlc_do_event(d, BT_RFCOMM_DLC_ESTAB_RESP, &info);
}

extern "C" int bt_rfcomm_ue_dlc_rel_req(UINT8 dlci, bt_rfcomm_l2cap_inst *session)
{
    bt_rfcomm_dlc_inst *d = operand(session, dlci);
    if (d == nullptr)
        return BT_INVALIDPARAM;
    // DISC is sent from W4UA and CONN. The remaining states ignore the request and return 0.
    return bt_rfcomm_dlc_do_event(d, BT_RFCOMM_DLC_RELEASE_REQ, nullptr);
}

extern "C" int bt_rfcomm_ue_data_req(UINT8 dlci, hci_data_t *buffer, bt_rfcomm_l2cap_inst *session)
{
    bt_rfcomm_dlc_inst *d = operand(session, dlci);
    if (d == nullptr || buffer == nullptr)
        return BT_INVALIDPARAM;
    /* Outside CONN nothing is sent: the caller keeps the buffer. */
    if (d->dlc_state != BT_RFCOMM_DLC_CONN)
        return BT_INVALIDPARAM;
    bt_rfcomm_event_info info = {};
    info.dlci = dlci;
    info.buffer = buffer;
    // On 0 the buffer has been passed on. On any other result, BT_FLOWCTRL included, it still
    // belongs to the caller.
    return bt_rfcomm_dlc_do_event(d, BT_RFCOMM_DATA_REQ, &info);
}

extern "C" int bt_rfcomm_ue_portneg_resp(UINT8 dlci, const bt_t_rfcomm_port_params *p, UINT8 accept,
                                         bt_rfcomm_l2cap_inst *session)
{
    (void)accept;
    if (!bt_rfcomm_session_linked(session) || p == nullptr)
        return BT_INVALIDPARAM;
    // The bytes are laid out as processRpn reads them. The address byte holds the DLCI above two
    // set bits, so DLCI 10 gives 0x2B.
    const UINT8 v[8] = {UINT8(dlci << 2 | 3),
                        p->port_speed,
                        UINT8((p->data_bits & 3) | (p->stop_bits & 1) << 2 | (p->parity_enable & 1) << 3 |
                              (p->paritytype & 3) << 4),
                        UINT8(p->flow_mask & 0x3F),
                        p->xon,
                        p->xoff,
                        UINT8(p->param_mask),
                        UINT8(p->param_mask >> 8)};
    return bt_rfcomm_cc_send(session, RFCOMM_MCC_RPN, false, v, 8);
}

extern "C" int bt_rfcomm_ue_control_req(UINT8 dlci, const bt_t_rfcomm_control_params *p,
                                        bt_rfcomm_l2cap_inst *session)
{
    if (operand(session, dlci) == nullptr || p == nullptr)
        return BT_INVALIDPARAM;
    // This reverses the packing in processMsc: modem_signal 11 gives 0x8D with data allowed and
    // 0x8F with STOP.
    UINT8 sig = UINT8(((p->modem_signal & 1) ? 0x04 : 0) | ((p->modem_signal & 2) ? 0x08 : 0) |
                      ((p->modem_signal & 4) ? 0x40 : 0) | ((p->modem_signal & 8) ? 0x80 : 0) |
                      (p->flow_state == BT_RFCOMM_FLOW_DATA_STOP ? 0x02 : 0) | 0x01);
    const UINT8 v[2] = {UINT8(dlci << 2 | 3), sig};
    // The signal goes out as a command, so it starts the 60 s guard and an unanswered one takes
    // the session down.
    return bt_rfcomm_cc_send(session, RFCOMM_MCC_MSC, true, v, 2);
}

extern "C" int bt_rfcomm_ue_parneg_req(UINT8 dlci, const bt_t_rfcomm_dlc_params *params,
                                       bt_rfcomm_l2cap_inst *session, UINT8 locking)
{
    return bt_rfcomm_ue_parneg_credit_req(dlci, params, 7, session, locking);
}

extern "C" int bt_rfcomm_ue_parneg_credit_req(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 init_credits,
                                              bt_rfcomm_l2cap_inst *session, UINT8 locking)
{
    (void)locking;
    if (!bt_rfcomm_session_linked(session) || params == nullptr)
        return BT_INVALIDPARAM;
    sendPn(session, dlci, 0xF, params->priority, params->max_frame_size, init_credits, true);
    return 0;
}

extern "C" int bt_rfcomm_ue_parneg_resp(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 accept,
                                        bt_rfcomm_l2cap_inst *session)
{
    (void)accept;
    if (!bt_rfcomm_session_linked(session) || params == nullptr)
        return BT_INVALIDPARAM;
    sendPn(session, dlci, 0xF, params->priority, params->max_frame_size, 7, false);
    return 0;
}

extern "C" int bt_rfcomm_ue_parneg_credit_resp(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 accept,
                                               UINT8 init_credits, bt_rfcomm_l2cap_inst *session)
{
    (void)accept;
    if (!bt_rfcomm_session_linked(session) || params == nullptr)
        return BT_INVALIDPARAM;
    // 0xE is the value that bt_rfcomm_cc_process_pn accepts in a response as agreement to
    // credit-based flow control.
    sendPn(session, dlci, 0xE, params->priority, params->max_frame_size, init_credits, false);
    return 0;
}

extern "C" int bt_rfcomm_ue_credits_by_owner(UINT8 dlci, bt_rfcomm_l2cap_inst *session)
{
    bt_rfcomm_dlc_inst *d = operand(session, dlci);
    if (d == nullptr || dlci == 0)
        return BT_INVALIDPARAM;
    // From here on, arriving frames are counted in `held` and automatic grants stop, so the owner
    // must report what it takes or the peer runs out of credits.
    d->auto_credit_issue = 1;
    return 0;
}

extern "C" int bt_rfcomm_ue_data_taken(UINT8 dlci, bt_rfcomm_l2cap_inst *session, UINT16 frames)
{
    bt_rfcomm_dlc_inst *d = operand(session, dlci);
    if (d == nullptr || !d->auto_credit_issue)
        return BT_INVALIDPARAM;
    // Reporting more frames than are held gives 0 and does not wrap.
    d->held = UINT8(frames >= d->held ? 0 : d->held - frames);
    // The count is lowered in every state, but credits or flow signals go out only while the
    // channel is open.
    if (d->dlc_state == BT_RFCOMM_DLC_CONN)
        ownerTook(d, d->rfcomm_l2cap_ptr->credit_state == CREDIT_ON);
    return 0;
}

extern "C" int bt_rfcomm_dlc_credits(bt_rfcomm_l2cap_inst *session, UINT8 dlci, UINT8 *local, UINT8 *peer)
{
    bt_rfcomm_dlc_inst *d = operand(session, dlci);
    // On failure neither output is written.
    if (d == nullptr)
        return -1;
    *local = d->cur_local_credits;
    *peer = d->cur_peer_credits;
    return 0;
}
