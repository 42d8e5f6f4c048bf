/* RFCOMM sessions (module 8): the instance with its session and server
 * lists and server-channel masks, the session state machine over one
 * L2CAP channel per peer, the frames this side sends and the dispatch of
 * inbound frames to the data link connections. */
#include <string.h>

#include "bt_mgr.h"
#include "bt_osi.h"
#include "rfcomm_internal.h"

// L2CAP messages enter through bt_rfcomm_module_msg_dispatch, which finds the session by peer
// address or channel id and passes an event to bt_rfcomm_l2cap_do_event, where the session's state
// picks the handler. Data on a connected or closing session is parsed by processData and goes on
// to the state machine of the DLC it names. In the other direction, the send functions build the
// header and FCS around the caller's bytes and write to the session's channel. All of this hangs
// on the single bt_rfcomm_inst, so bt_rfcomm_core_init has to create its lock before sessions,
// servers or channel numbers are added. Handling an event can free the session, so a session
// pointer must be checked with bt_rfcomm_session_linked before it is used again.
const rfcomm_config_t rfcomm_config = {7, 255, 6, 28, 500};

bt_rfcomm_inst_t bt_rfcomm_inst;
UINT8 kvrbt_rfcomm_disconnection_reason;

namespace {

// Handle of the pending one-shot timer, 0 when none is running. It and gWaitDisCid are shared by
// all sessions and describe the latest close.
UINT8 gWaitDisDlc0Timer;
UINT16 gWaitDisCid;

// Scoped lock, so early returns release it too. Scopes are kept to list and mask updates; session
// removal takes it after the channel callbacks have run.
struct CoreLock {
    CoreLock() { osi_mutex_lock(&bt_rfcomm_inst.lock); }
    ~CoreLock() { osi_mutex_unlock(&bt_rfcomm_inst.lock); }
};

// Channels 1 to 30 each map to the bit of the same number in the 32-bit masks, so this check must
// come before shifting by a caller's value.
bool validChannel(UINT8 schan) { return schan >= 1 && schan <= 30; }

// A cid of 0 means no channel yet, as in an outgoing session before its confirmation, and matches
// nothing.
bt_rfcomm_l2cap_inst *findByCid(UINT16 cid)
{
    for (auto *s = bt_rfcomm_inst.head; s != nullptr; s = s->next)
        if (s->cid == cid && s->cid != 0)
            return s;
    return nullptr;
}

/* The session of an address, made when there is none (`bt_rfcomm_l2cap_init`). */
bt_rfcomm_l2cap_inst *sessionInit(const UINT8 *addr)
{
    // An existing session comes back in whatever state it is in, so a caller that needs a fresh
    // one must check for IDLE.
    if (auto *s = bt_rfcomm_find_session_by_addr(addr))
        return s;
    // The fields not set below, such as cid, dlc_head and cb, rely on the allocation being zeroed.
    auto *s = static_cast<bt_rfcomm_l2cap_inst *>(osi_calloc(sizeof(bt_rfcomm_l2cap_inst)));
    if (s == nullptr)
        return nullptr;
    memcpy(s->bd_addr, addr, 6);
    s->sys_params.max_frame_size = rfcomm_config.max_frame_size;
    s->l2cap_state = BT_RFCOMM_L2CAP_IDLE;
    s->credit_state = bt_rfcomm_inst.initial_credit_state ? CREDIT_NOTSELECTED : CREDIT_OFF;
    // The record is linked last, so the list holds just sessions that are filled in.
    CoreLock lock;
    s->next = bt_rfcomm_inst.head;
    bt_rfcomm_inst.head = s;
    return s;
}

l2_config_req_params_t l2capParams(const bt_rfcomm_l2cap_inst *s)
{
    // The 5 extra bytes are address, control, a two-byte length and the FCS: a frame size of 127
    // asks for an MTU of 132. w4connState subtracts the same 5.
    const UINT16 mtu = UINT16(s->sys_params.max_frame_size + 5);
    return {48, mtu, 48, mtu, 0xFFFF, 0};
}

void waitDisDlc0(void *)
{
    // The one-shot timer has fired, so its handle is cleared before closeSession could try to
    // cancel it.
    gWaitDisDlc0Timer = 0;
    // The session may have gone since the timer was set, so its cid is looked up again before the
    // disconnect is repeated.
    if (gWaitDisCid != 0 && findByCid(gWaitDisCid) != nullptr)
        l2_disconnect(gWaitDisCid);
    bt_main_stack_scheduler_execute();
}

void closeSession(bt_rfcomm_l2cap_inst *s)
{
    // The state changes before the disconnect is asked for, so that its confirmation is handled by
    // w4rlState.
    s->l2cap_state = BT_RFCOMM_L2CAP_W4RL;
    l2_disconnect(s->cid);
    if (gWaitDisDlc0Timer != 0)
        uki_cancel_timer(gWaitDisDlc0Timer);
    // If the session is still listed when the timer fires, waitDisDlc0 asks for the disconnect a
    // second time.
    gWaitDisCid = s->cid;
    gWaitDisDlc0Timer = uki_timer_create(5, waitDisDlc0, nullptr, UKI_TIMER_ONESHOT);
}

/* The session went with its L2CAP channel. */
void sessionLost(bt_rfcomm_l2cap_inst *s)
{
    bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0);
    // DLCI 0 still waiting for its UA means the start was never answered, so the starter is told
    // now, with null parameters, while the session record still exists.
    if (d0 != nullptr && d0->dlc_state == BT_RFCOMM_DLC_W4UA && s->cb.rfstart_conf != nullptr)
        s->cb.rfstart_conf(s->bd_addr, nullptr, 0, s);
    // A reason of 2 set beforehand becomes 0; any other value becomes 1.
    kvrbt_rfcomm_disconnection_reason = kvrbt_rfcomm_disconnection_reason == 2 ? 0 : 1;
    bt_rfcomm_remove_l2cap_inst(s, true);
}

// Takes over the buffer: each path either frees it or hands it to the DLC state machine with a UIH
// event.
void processData(bt_rfcomm_l2cap_inst *s, hci_data_t *buf)
{
    bt_rfcomm_frame_t f;
    if (bt_rfcomm_parse_frame(buf->data, buf->len, &f) != 0) {
        BT_LOG("[rfcomm]-%s frame dropped, len %d", __func__, buf->len);
        host_buf_hci_buf_free(buf);
        return;
    }
    bt_rfcomm_dlc_inst *dlc = bt_rfcomm_find_dlc(s, f.dlci);
    // For a known DLC the P/F bit is ignored when choosing the event. For an unknown one the full
    // control byte is compared, so a SABM without the P bit creates nothing.
    const UINT8 ctl = UINT8(f.control & ~RFCOMM_PF);
    if (dlc == nullptr) {
        if (f.control == (RFCOMM_SABM | RFCOMM_PF)) {
            if (bt_rfcomm_dlc_init(s, f.dlci, &dlc) != 0) {
                host_buf_hci_buf_free(buf);
                return;
            }
            /* A record made for the peer's SABM is always the peer's DLC. */
            dlc->dlc_state = BT_RFCOMM_DLC_CLOSED;
        } else if (f.control == (RFCOMM_DISC | RFCOMM_PF)) {
            // The buffer can go first because the DLCI was copied into f. A DISC for a DLC with no
            // record is answered with DM.
            host_buf_hci_buf_free(buf);
            bt_rfcomm_send_ctrl_frame(s, f.dlci, RFCOMM_DM | RFCOMM_PF);
            return;
        } else if (f.control == (RFCOMM_DM | RFCOMM_PF)) {
            host_buf_hci_buf_free(buf);
            // A DM for a DLC with no record here closes the whole session, not one channel.
            s->l2cap_state = BT_RFCOMM_L2CAP_W4RL;
            l2_disconnect(s->cid);
            if (bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0)) {
                // The test for a positive count keeps resp_count from wrapping below 0; the timer
                // is cancelled when the last awaited response is counted off.
                if (d0->resp_count > 0 && --d0->resp_count == 0)
                    bt_rfcomm_cc_cancel_timer(d0);
            }
            return;
        } else {
            host_buf_hci_buf_free(buf);
            return;
        }
    }
    bt_rfcomm_event_info info = {};
    memcpy(info.bd_addr, s->bd_addr, 6);
    info.dlci = f.dlci;
    // f lives on this stack frame and f.info points into the buffer, so the event handler must not
    // keep either. For events whose buffer is freed first, f.info must not be read at all; the
    // parser has already refused such frames if they carried information.
    info.frame = &f;
    switch (ctl) {
    case RFCOMM_UIH:
        /* The information field in place: the header is skipped, not copied. */
        host_buf_reserve_header(buf, UINT16(f.info - buf->data));
        // The shorter length also cuts off the FCS. A 15-byte frame with address, control, length,
        // credits, 10 bytes of information and FCS has its data moved on by 4 and its length set
        // to 10.
        buf->len = f.info_len;
        info.buffer = buf;
        bt_rfcomm_dlc_do_event(dlc, BT_RFCOMM_DLC_UIH, &info);
        return;
    case RFCOMM_DM: host_buf_hci_buf_free(buf); bt_rfcomm_dlc_do_event(dlc, BT_RFCOMM_DLC_DM, &info); return;
    case RFCOMM_SABM: host_buf_hci_buf_free(buf); bt_rfcomm_dlc_do_event(dlc, BT_RFCOMM_DLC_SABM, &info); return;
    case RFCOMM_DISC: host_buf_hci_buf_free(buf); bt_rfcomm_dlc_do_event(dlc, BT_RFCOMM_DLC_DISC, &info); return;
    case RFCOMM_UA: host_buf_hci_buf_free(buf); bt_rfcomm_dlc_do_event(dlc, BT_RFCOMM_DLC_UA, &info); return;
    default: host_buf_hci_buf_free(buf); return;
    }
}

int idleState(bt_rfcomm_l2cap_inst *s, UINT8 event, const bt_rfcomm_event_info *info)
{
    if (event == BT_RFCOMM_L2CAP_CONNECT_IND) {
        s->cid = info->cid;
        s->connector = 0;
        // Set before the L2CAP call, so that a configuration result finds the session in W4CONN.
        s->l2cap_state = BT_RFCOMM_L2CAP_W4CONN;
        const l2_config_req_params_t p = l2capParams(s);
        return l2cap_connect_response_and_config(s->bd_addr, s->cid, 0, 0, &p);
    }
    if (event == BT_RFCOMM_RFSTART_REQ) {
        if (info->multi_cb != nullptr)
            s->cb = *info->multi_cb;
        // A session with credits off stays off; otherwise the side that starts the session marks
        // them as requested.
        if (s->credit_state != CREDIT_OFF)
            s->credit_state = CREDIT_REQUESTED;
        s->connector = 1;
        s->l2cap_state = BT_RFCOMM_L2CAP_W4CONN;
        const l2_config_req_params_t p = l2capParams(s);
        UINT16 cid = 0;
        (void)cid;
        // No cid comes back from this call. The session keeps 0 until w4connState takes it from
        // the confirmation, and until then it is found by address.
        return l2cap_connect_and_config(s->bd_addr, RFCOMM_PSM, BT_MODULE_RFCOMM, &p);
    }
    return BT_INVALIDPARAM;
}

int w4connState(bt_rfcomm_l2cap_inst *s, UINT8 event, const bt_rfcomm_event_info *info)
{
    if (event == BT_RFCOMM_L2CAP_DISC_IND) {
        s->l2cap_state = BT_RFCOMM_L2CAP_IDLE;
        bt_rfcomm_remove_l2cap_inst(s, false);
        return 0;
    }
    if (event != BT_RFCOMM_L2CAP_CONNECT_CONFIG_CFM)
        return 0;
    // An incoming session has had its cid since the connect indication; an outgoing one learns it
    // here.
    if (s->cid == 0)
        s->cid = info->cid;
    if (info->status == 0) {
        s->l2cap_state = BT_RFCOMM_L2CAP_CONN;
        UINT16 mtu = 0;
        // Shrinks the frame size when a full frame plus 5 bytes would exceed the outgoing MTU.
        // With a size of 330, an MTU of 335 changes nothing, while 334 lowers it to 329. Requiring
        // more than 5 keeps the result above 0.
        if (host_l2cap_utils_out_mtu(s->cid, &mtu) == 0 && mtu > 5 && s->sys_params.max_frame_size + 4 >= mtu)
            s->sys_params.max_frame_size = UINT16(mtu - 5);
        // The connecting side opens DLCI 0 itself. The accepting side waits for the peer's SABM,
        // for which processData makes the record.
        if (s->connector == 1) {
            bt_rfcomm_dlc_inst *d0 = nullptr;
            if (bt_rfcomm_dlc_init(s, 0, &d0) != 0)
                return BT_NORESOURCES;
            bt_rfcomm_event_info e = {};
            memcpy(e.bd_addr, s->bd_addr, 6);
            return bt_rfcomm_dlc_do_event(d0, BT_RFCOMM_DLC_ESTAB_REQ, &e);
        }
        return 0;
    }
    // A status of 1 is not final and leaves the session waiting. From 2 up the connection failed,
    // and the callback runs before removal because it is given the session.
    if (info->status >= 2) {
        if (s->cb.rfstart_conf != nullptr)
            s->cb.rfstart_conf(s->bd_addr, nullptr, 0, s);
        bt_rfcomm_remove_l2cap_inst(s, false);
    }
    return 0;
}

int connState(bt_rfcomm_l2cap_inst *s, UINT8 event, const bt_rfcomm_event_info *info)
{
    switch (event) {
    case BT_RFCOMM_L2CAP_DATA_IND: processData(s, info->buffer); return 0;
    case BT_RFCOMM_DLC_ESTAB_REQ: {
        bt_rfcomm_dlc_inst *dlc = nullptr;
        const int r = bt_rfcomm_dlc_init(s, info->dlci, &dlc);
        if (r != 0)
            return r;
        return bt_rfcomm_dlc_do_event(dlc, BT_RFCOMM_DLC_ESTAB_REQ, info);
    }
    // The records stay until L2CAP reports the disconnect; w4rlState then removes them.
    case BT_RFCOMM_RFCLOSE_REQ: closeSession(s); return 0;
    case BT_RFCOMM_L2CAP_DISC_CFM:
    case BT_RFCOMM_L2CAP_DISC_IND: sessionLost(s); return 0;
    default: return 0;
    }
}

int w4rlState(bt_rfcomm_l2cap_inst *s, UINT8 event, const bt_rfcomm_event_info *info)
{
    switch (event) {
    case BT_RFCOMM_L2CAP_DISC_CFM:
    case BT_RFCOMM_L2CAP_DISC_IND:
        s->l2cap_state = BT_RFCOMM_L2CAP_IDLE;
        bt_rfcomm_remove_l2cap_inst(s, true);
        return 0;
    // Frames can still arrive while the disconnect is under way, and processData also disposes of
    // their buffers.
    case BT_RFCOMM_L2CAP_DATA_IND: processData(s, info->buffer); return 0;
    default: return 0;
    }
}

// Indexed by l2cap_state, so the order must follow BT_RFCOMM_L2CAP_STATE: IDLE, W4CONN, CONN,
// W4RL.
int (*const l2cap_state[4])(bt_rfcomm_l2cap_inst *, UINT8, const bt_rfcomm_event_info *) = {
    idleState, w4connState, connState, w4rlState};

void freeAllServers()
{
    while (auto *sv = bt_rfcomm_inst.server_list) {
        bt_rfcomm_inst.server_list = sv->next;
        osi_free(sv);
    }
}

} // namespace

// Compares the pointer without reading through it, so a handle whose session has been freed can
// still be passed in.
bool bt_rfcomm_session_linked(const bt_rfcomm_l2cap_inst *s)
{
    for (auto *p = bt_rfcomm_inst.head; p != nullptr; p = p->next)
        if (p == s)
            return s != nullptr;
    return false;
}

bt_rfcomm_l2cap_inst *bt_rfcomm_find_session_by_addr(const UINT8 *addr)
{
    for (auto *s = bt_rfcomm_inst.head; s != nullptr; s = s->next)
        if (memcmp(s->bd_addr, addr, 6) == 0)
            return s;
    return nullptr;
}

bt_rfcomm_server_inst *bt_rfcomm_find_server(UINT8 schan)
{
    for (auto *sv = bt_rfcomm_inst.server_list; sv != nullptr; sv = sv->next)
        if (sv->server_chan == schan)
            return sv;
    return nullptr;
}

// The handler may free the session, so the caller must not read s afterwards without checking that
// it is still linked.
int bt_rfcomm_l2cap_do_event(bt_rfcomm_l2cap_inst *s, UINT8 event, const bt_rfcomm_event_info *info)
{
    if (s == nullptr || s->l2cap_state > BT_RFCOMM_L2CAP_W4RL)
        return BT_INVALIDPARAM;
    return l2cap_state[s->l2cap_state](s, event, info);
}

// Frees the session and its DLCs. With do_callback false the owners are not told.
int bt_rfcomm_remove_l2cap_inst(bt_rfcomm_l2cap_inst *s, bool do_callback)
{
    if (!bt_rfcomm_session_linked(s))
        return BT_INVALIDPARAM;
    /* The channels go first, while their owners can still name the
     * session's peer; then the session itself. */
    while (bt_rfcomm_dlc_inst *d = s->dlc_head) {
        // The event may itself remove the DLC, which is why the head is compared again before
        // anything is freed. DLCI 0 gets no such event.
        if (do_callback && d->dlci != 0)
            bt_rfcomm_dlc_do_event(d, BT_RFCOMM_DLC_CLOSE_NOW, nullptr);
        if (s->dlc_head == d) {
            // Marking the release as already reported keeps bt_rfcomm_remove_dlc_instance from
            // reporting it.
            if (!do_callback)
                d->rel_reported = 1;
            bt_rfcomm_remove_dlc_instance(d);
            osi_free(d);
        }
    }
    {
        CoreLock lock;
        bt_rfcomm_l2cap_inst **pp = &bt_rfcomm_inst.head;
        while (*pp != nullptr && *pp != s)
            pp = &(*pp)->next;
        if (*pp == nullptr)
            return BT_INVALIDPARAM;
        *pp = s->next;
    }
    // Without this a pending timer could disconnect a later session that was given the same cid.
    if (gWaitDisCid == s->cid)
        gWaitDisCid = 0;
    osi_free(s);
    return 0;
}

int bt_rfcomm_send_ctrl_frame(bt_rfcomm_l2cap_inst *s, UINT8 dlci, UINT8 control)
{
    hci_data_t *buf = nullptr;
    const int r = l2cap_get_write_buffer(s->cid, 4, &buf);
    if (r != 0)
        return r;
    const bool command = (control & ~RFCOMM_PF) == RFCOMM_SABM || (control & ~RFCOMM_PF) == RFCOMM_DISC;
    // Commands carry the sender's initiating flag in the C/R bit and responses its inverse. For
    // DLCI 0 a SABM from the initiator and the UA from the other side both start with 0x03, while
    // a DISC from the other side starts with 0x01.
    const UINT8 cr = command ? s->initiating : UINT8(!s->initiating);
    buf->data[0] = UINT8(dlci << 2 | cr << 1 | 1);
    buf->data[1] = control;
    // Length 0 with the low bit set, which marks a one-byte length field.
    buf->data[2] = 0x01;
    // In these frames the FCS covers address, control and length; in UIH frames it leaves the
    // length out. bt_rfcomm_parse_frame makes the same distinction.
    buf->data[3] = bt_rfcomm_fcs(buf->data, 3);
    buf->len = 4;
    const int w = l2cap_write(s->cid, buf);
    if (w != 0)
        l2cap_free_write_buffer(buf);
    return w;
}

int bt_rfcomm_send_uih(bt_rfcomm_l2cap_inst *s, UINT8 dlci, hci_data_t *buf, bool withCredits, UINT8 credits)
{
    const UINT16 n = buf->len;
    // One length byte holds 7 bits, so 127 still fits and 128 needs the second byte.
    const UINT16 lenBytes = n < 128 ? 1 : 2;
    const UINT16 hl = UINT16(2 + lenBytes + (withCredits ? 1 : 0));
    // The header is written into the room before the data, and at least 8 bytes must remain free
    // in front of it.
    if (buf->data - buf->base < hl + 8)
        return BT_INVALIDPARAM;
    host_buf_release_header(buf, hl);
    UINT8 *p = buf->data;
    p[0] = UINT8(dlci << 2 | s->initiating << 1 | 1);
    p[1] = UINT8(withCredits ? (RFCOMM_UIH | RFCOMM_PF) : RFCOMM_UIH);
    if (lenBytes == 1) {
        p[2] = UINT8(n << 1 | 1);
    } else {
        // The clear low bit announces a second length byte. For 200 bytes these are 0x90 and 0x01,
        // which the parser joins as 72 + 128.
        p[2] = UINT8(n << 1);
        p[3] = UINT8(n >> 7);
    }
    if (withCredits)
        p[2 + lenBytes] = credits;
    // Written just past the information, so the buffer needs one spare byte at its end;
    // bt_rfcomm_ue_get_write_buffer asks for it.
    p[hl + n] = bt_rfcomm_fcs(p, 2);
    buf->len = UINT16(hl + n + 1);
    const int w = l2cap_write(s->cid, buf);
    if (w != 0) {
        /* Refused: the information field goes back to the caller as it was. */
        host_buf_reserve_header(buf, hl);
        buf->len = n;
    }
    return w;
}

extern "C" int bt_rfcomm_ue_get_write_buffer(const UINT8 *bd_addr, UINT8 dlci, UINT16 frame_size, UINT8 flags,
                                             hci_data_t **buf)
{
    (void)dlci;
    (void)flags;
    *buf = nullptr;
    bt_rfcomm_l2cap_inst *s = bt_rfcomm_find_session_by_addr(bd_addr);
    if (s == nullptr || s->cid == 0)
        return BT_INVALIDPARAM;
    // Bounds the size before the header room and FCS byte are added and the sum is cut to 16 bits.
    if (frame_size > 0xFFFF - 32)
        return BT_NORESOURCES;
    const int r = l2cap_get_write_buffer(s->cid, UINT16(frame_size + RFCOMM_HEADER_ROOM + 1), buf);
    if (r != 0)
        return r;
    // Leaves the room that bt_rfcomm_send_uih later fills with the header. The caller writes its
    // data at buf->data and sets len.
    host_buf_reserve_header(*buf, RFCOMM_HEADER_ROOM);
    (*buf)->len = 0;
    return 0;
}

extern "C" int bt_rfcomm_ue_release_write_buffer(hci_data_t *buf)
{
    host_buf_hci_buf_free(buf);
    return 0;
}

extern "C" void bt_rfcomm_core_init(void)
{
    // The lock is carried across the memset, so a repeated init keeps the existing mutex instead
    // of making another.
    void *lock = bt_rfcomm_inst.lock;
    memset(&bt_rfcomm_inst, 0, sizeof(bt_rfcomm_inst));
    bt_rfcomm_inst.initial_credit_state = 1;
    bt_rfcomm_inst.lock = lock;
    if (bt_rfcomm_inst.lock == nullptr)
        osi_mutex_new(&bt_rfcomm_inst.lock);
}

extern "C" void bt_rfcomm_core_shutdown(void)
{
    // Each pass removes the head, without telling the owners. The lock must still exist here
    // because removal takes it, so it is freed last.
    while (bt_rfcomm_inst.head != nullptr)
        bt_rfcomm_remove_l2cap_inst(bt_rfcomm_inst.head, false);
    freeAllServers();
    bt_rfcomm_inst.channel_allocation_state = 0;
    bt_rfcomm_inst.channel_registered_state = 0;
    if (gWaitDisDlc0Timer != 0)
        uki_cancel_timer(gWaitDisDlc0Timer);
    gWaitDisDlc0Timer = 0;
    if (bt_rfcomm_inst.lock != nullptr)
        osi_mutex_free(&bt_rfcomm_inst.lock);
    bt_rfcomm_inst.lock = nullptr;
}

// Hands out the lowest free channel: with 1 and 2 taken the mask is 0x6, the result is 3 and the
// mask becomes 0xE. When all 30 are taken, *schan is 0.
extern "C" int bt_rfcomm_ue_allocate_server_channel(UINT8 *schan)
{
    CoreLock lock;
    for (UINT8 c = 1; c <= 30; c++) {
        if (!(bt_rfcomm_inst.channel_allocation_state & (1u << c))) {
            bt_rfcomm_inst.channel_allocation_state |= 1u << c;
            *schan = c;
            return 0;
        }
    }
    *schan = 0;
    return BT_NORESOURCES;
}

extern "C" int bt_rfcomm_ue_deallocate_server_channel(UINT8 schan)
{
    if (!validChannel(schan))
        return BT_INVALIDPARAM;
    CoreLock lock;
    // Just the allocation bit is cleared; a registered server and its bit stay.
    bt_rfcomm_inst.channel_allocation_state &= ~(1u << schan);
    return 0;
}

extern "C" int bt_rfcomm_ue_register_server(UINT8 schan, const bt_rfcomm_dlc_cb *dlc_cbs)
{
    if (!validChannel(schan) || dlc_cbs == nullptr || (bt_rfcomm_inst.channel_registered_state & (1u << schan)))
        return BT_INVALIDPARAM;
    auto *sv = static_cast<bt_rfcomm_server_inst *>(osi_calloc(sizeof(bt_rfcomm_server_inst)));
    if (sv == nullptr)
        return BT_NORESOURCES;
    sv->server_chan = schan;
    // The callbacks are copied, so the caller's structure need not outlive the call.
    sv->dlc_cbs = *dlc_cbs;
    CoreLock lock;
    sv->next = bt_rfcomm_inst.server_list;
    bt_rfcomm_inst.server_list = sv;
    bt_rfcomm_inst.channel_registered_state |= 1u << schan;
    // A channel may be registered without being allocated first; marking it here keeps the
    // allocator from handing it out.
    bt_rfcomm_inst.channel_allocation_state |= 1u << schan;
    return 0;
}

extern "C" int bt_rfcomm_ue_get_channel_state(UINT8 schan) { return bt_rfcomm_check_channel_state(schan) ? 4 : 0; }

extern "C" int bt_rfcomm_check_channel_state(UINT8 schan)
{
    // The range check runs first because shifting a 32-bit value by 32 or more is undefined.
    return validChannel(schan) && (bt_rfcomm_inst.channel_registered_state & (1u << schan)) ? 1 : 0;
}

extern "C" int bt_rfcomm_ue_start_req(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *sys_params,
                                      const bt_rfcomm_multi_cb *callbacks, bt_rfcomm_l2cap_inst **session)
{
    // When a session for the peer exists, nothing is started and *session is not written;
    // bt_rfcomm_ue_get_multiplexer_state returns the handle.
    if (bt_rfcomm_find_session_by_addr(bd_addr) != nullptr)
        return 0;
    bt_rfcomm_l2cap_inst *s = sessionInit(bd_addr);
    if (s == nullptr)
        return BT_NORESOURCES;
    if (sys_params != nullptr) {
        s->sys_params = *sys_params;
        if (s->sys_params.max_frame_size == 0 || s->sys_params.max_frame_size > rfcomm_config.max_frame_size)
            s->sys_params.max_frame_size = rfcomm_config.max_frame_size;
    }
    // Stored before the event runs, so the caller already holds the handle if a callback arrives
    // during it.
    if (session != nullptr)
        *session = s;
    bt_rfcomm_event_info info = {};
    memcpy(info.bd_addr, bd_addr, 6);
    info.multi_cb = callbacks;
    const int r = bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_RFSTART_REQ, &info);
    // BT_PENDING counts as a start under way and keeps the session. On other errors the session is
    // removed and the handle taken back; removal checks the list first, so one that has already
    // gone does no harm.
    if (r != 0 && r != BT_PENDING) {
        bt_rfcomm_remove_l2cap_inst(s, false);
        if (session != nullptr)
            *session = nullptr;
    }
    return r;
}

extern "C" int bt_rfcomm_ue_start_resp(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *sys_params,
                                       UINT8 accept, const bt_rfcomm_multi_cb *callbacks,
                                       bt_rfcomm_l2cap_inst *session)
{
    if (!bt_rfcomm_session_linked(session))
        return BT_INVALIDPARAM;
    // On the accepting side DLCI 0 exists once the peer's SABM has arrived, so an answer before
    // that has nothing to act on.
    bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(session, 0);
    if (d0 == nullptr)
        return BT_UNKNOWNERROR;
    bt_rfcomm_event_info info = {};
    memcpy(info.bd_addr, bd_addr, 6);
    info.accept = accept;
    info.multi_cb = callbacks;
    info.sys_params = sys_params;
    return bt_rfcomm_dlc_do_event(d0, BT_RFCOMM_RFSTART_RESP, &info);
}

extern "C" void bt_rfcomm_ue_register_rfstart_ind_cb(bt_rfcomm_rfstart_ind_cb cb) { bt_rfcomm_inst.rfstart_ind_cb = cb; }

extern "C" int bt_rfcomm_ue_get_multiplexer_state(const UINT8 *bd_addr, bt_rfcomm_l2cap_inst **session)
{
    bt_rfcomm_l2cap_inst *s = bt_rfcomm_find_session_by_addr(bd_addr);
    if (session != nullptr)
        *session = s;
    if (s == nullptr)
        return BT_INVALIDPARAM;
    bt_rfcomm_dlc_inst *d0 = bt_rfcomm_find_dlc(s, 0);
    // BT_PENDING covers a session whose channel is not connected, or is closing, and one whose
    // DLCI 0 is not yet up. A connected session without DLCI 0 gives BT_INVALIDPARAM, as does no
    // session at all.
    if (s->l2cap_state != BT_RFCOMM_L2CAP_CONN || (d0 != nullptr && d0->dlc_state != BT_RFCOMM_DLC_CONN))
        return BT_PENDING;
    if (d0 == nullptr)
        return BT_INVALIDPARAM;
    return 0;
}

extern "C" int bt_rfcomm_ue_get_l2cap_cid_from_multiplexer(bt_rfcomm_l2cap_inst *session, UINT16 *cid)
{
    if (!bt_rfcomm_session_linked(session))
        return BT_INVALIDPARAM;
    *cid = session->cid;
    return 0;
}

// -1 means the handle is not a listed session, which keeps it apart from the flag value 0.
extern "C" int bt_rfcomm_session_initiating(bt_rfcomm_l2cap_inst *session)
{
    return bt_rfcomm_session_linked(session) ? session->initiating : -1;
}

// The pointer leads into the session record and is valid until that session is removed.
extern "C" const UINT8 *bt_rfcomm_session_addr(bt_rfcomm_l2cap_inst *session)
{
    return bt_rfcomm_session_linked(session) ? session->bd_addr : nullptr;
}

extern "C" int bt_rfcomm_session_credit_state(bt_rfcomm_l2cap_inst *session)
{
    return bt_rfcomm_session_linked(session) ? session->credit_state : -1;
}

// The value can drop when the L2CAP channel comes up with a smaller MTU, so one read before then
// may be too large.
extern "C" UINT16 bt_rfcomm_session_max_frame_size(bt_rfcomm_l2cap_inst *session)
{
    return bt_rfcomm_session_linked(session) ? session->sys_params.max_frame_size : 0;
}

extern "C" void bt_rfcomm_layer_ctrl(UINT8 flags)
{
    if (bt_stack_get_host_mode() == 2)
        return;
    // If several flags are set, START wins over RESTART and RESTART over STOP.
    if (flags & BT_LAYER_START) {
        bt_rse_layer_ctrl(BT_LAYER_START);
    } else if (flags & BT_LAYER_RESTART) {
        // bt_rse is stopped while the sessions and servers still exist; the core is torn down
        // after it.
        bt_rse_layer_ctrl(BT_LAYER_STOP);
        bt_rfcomm_core_shutdown();
        bt_rse_layer_ctrl(BT_LAYER_START);
    } else if (flags & BT_LAYER_STOP) {
        bt_rse_layer_ctrl(BT_LAYER_STOP);
        bt_rfcomm_core_shutdown();
    }
}

extern "C" void bt_rfcomm_module_msg_dispatch(module_message_t *msg)
{
    // This message carries a different structure, so it is handled before the length check for
    // L2CAP arguments. Its handle is passed on as the token that names the waiting DLC.
    if (msg->msg_id == MGR_ACCESS_CNF) {
        if (msg->length >= sizeof(mgr_access_cnf_t)) {
            mgr_access_cnf_t m;
            memcpy(&m, msg->data, sizeof(m));
            if (m.direction == 1)
                bt_rfcomm_incoming_servicelevel_sec_callback(m.handle, m.status);
            else
                bt_rfcomm_dlc_incoming_sec_callback(m.handle, m.status);
        }
        return;
    }
    if (msg->length < sizeof(l2cap_ctrl_cb_args_t))
        return;
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    bt_rfcomm_event_info info = {};
    memcpy(info.bd_addr, a->BDAddress, 6);
    info.cid = a->cid;
    info.l2cap = a;
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND: {
        bt_rfcomm_l2cap_inst *s = sessionInit(a->BDAddress);
        // A session just made is IDLE, so any other state means the peer already has one in use.
        if (s == nullptr || s->l2cap_state != BT_RFCOMM_L2CAP_IDLE) {
            /* One session per peer: a second channel is refused. */
            l2cap_connect_response(a->BDAddress, a->cid, 4, 0);
            return;
        }
        bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_L2CAP_CONNECT_IND, &info);
        return;
    }
    case L2CA_CONNECT_CFM:
        // Success and pending go to the configuration helper. Other results fall through and reach
        // the session as a failed connection.
        if (a->result == 0 || a->result == 1) {
            l2cap_configure_helper_conn_confirm(msg->msg_id, a);
            return;
        }
        [[fallthrough]];
    case L2CA_CONFIGURED_IND: {
        if (a->result == 1)
            return;
        // Looked up by address because an outgoing session has no cid yet.
        bt_rfcomm_l2cap_inst *s = bt_rfcomm_find_session_by_addr(a->BDAddress);
        info.status = a->result;
        if (s != nullptr)
            bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_L2CAP_CONNECT_CONFIG_CFM, &info);
        return;
    }
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); return;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); return;
    case L2CA_DISCONNECT_IND:
    case L2CA_DISCONNECT_CFM: {
        // Looked up by cid, so the end of a refused second channel does not touch the peer's real
        // session.
        bt_rfcomm_l2cap_inst *s = findByCid(a->cid);
        if (s != nullptr)
            bt_rfcomm_l2cap_do_event(
                s, msg->msg_id == L2CA_DISCONNECT_IND ? BT_RFCOMM_L2CAP_DISC_IND : BT_RFCOMM_L2CAP_DISC_CFM, &info);
        return;
    }
    case L2CA_DATA_IND: {
        bt_rfcomm_l2cap_inst *s = findByCid(a->cid);
        if (s == nullptr || a->p_buf == nullptr) {
            host_buf_hci_buf_free(a->p_buf);
            return;
        }
        info.buffer = a->p_buf;
        // The handlers for the other two states do not consume buffers, so data arriving then is
        // freed here.
        if (s->l2cap_state == BT_RFCOMM_L2CAP_CONN || s->l2cap_state == BT_RFCOMM_L2CAP_W4RL)
            bt_rfcomm_l2cap_do_event(s, BT_RFCOMM_L2CAP_DATA_IND, &info);
        else
            host_buf_hci_buf_free(a->p_buf);
        return;
    }
    default: return;
    }
}
