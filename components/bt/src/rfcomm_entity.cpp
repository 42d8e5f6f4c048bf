/* The RFCOMM stack entity (RSE): the port layer of the profiles. Server
 * ports on server channels, client ports to a peer's channel, writes under
 * both flow states, and the events to the owning module as host messages.
 * Underneath, the entity core opens the multiplexer on demand, holds DLC
 * requests until it is up and accepts every incoming session. */
#include <string.h>

#include "bt_mgr.h"
#include "bt_osi.h"
#include "rfcomm_internal.h"

// Called at the end of each successful paramneg, for a peer's request as well as a confirm, with
// the frame size the record then holds. A null pointer means nobody is told.
void (*bt_rfcomm_mtu_result_hook)(UINT16 max_frame_size);

namespace {

// One DLC request waiting for its multiplexer. It keeps the server channel, not the final DLCI,
// because the lowest DLCI bit depends on which side initiated the session.
struct kvrbt_rfcomm_entity_pending_dlc {
    kvrbt_rfcomm_entity_pending_dlc *next;
    UINT8 remote_schan;
    bt_t_rfcomm_dlc_params dlc_params;
    // Set to 0 when queued, the DLCI under which the client's record waits as well; rfstartConf
    // uses it to find that record.
    UINT8 dlci;
};

// One entry per peer whose multiplexer is being started. It owns its chain of waiting DLC
// requests, and dropPending frees both.
struct bt_rfcomm_entity_pending_conns {
    bt_rfcomm_entity_pending_conns *next;
    UINT8 bd_addr[6];
    bt_rfcomm_l2cap_inst *multi_inst;
    kvrbt_rfcomm_entity_pending_dlc *pending_dlc_head;
};

// Server ports and connections share this list, newest first. A portnum of 1 to 30 marks a server
// port; any other value marks a connection.
kvrbt_rfcomm_se_user *bt_rfcomm_se_head;
bt_rfcomm_entity_pending_conns *bt_rfcomm_pending_list;
bool bt_rfcomm_entity_started;
/* The modules whose ports give credits back as the module takes the data
 * (bit = module id). */
UINT32 gCreditsByOwner;

/* A new connection of a module that takes its data itself. */
void creditsByOwner(const kvrbt_rfcomm_se_user *u, bt_rfcomm_l2cap_inst *session)
{
    // The range test must come first: shifting a 32-bit value by 32 or more is undefined.
    if (u->moudle_id < 32 && (gCreditsByOwner >> u->moudle_id & 1) != 0)
        bt_rfcomm_ue_credits_by_owner(u->dlci, session);
}

extern const bt_rfcomm_dlc_cb kRseCallbacks;

void initSeStruct(kvrbt_rfcomm_se_user *u)
{
    u->port_params = {3, 3, 0, 0, 0, 0, 0, 0x11, 0x13};
    u->dlc_params = {};
    u->dlc_params.max_frame_size = 127;
    u->dlci = 0;
    // Both states have to be GO before rse_write sends anything, so a new record starts out
    // writable.
    u->local_flow_state = BT_RFCOMM_FLOW_DATA_GO;
    u->agg_flow_state = BT_RFCOMM_FLOW_DATA_GO;
}

kvrbt_rfcomm_se_user *newUser()
{
    // The zeroed memory matters: portnum 0 makes the record a connection, not a server port, until
    // the caller sets it.
    auto *u = static_cast<kvrbt_rfcomm_se_user *>(osi_calloc(sizeof(kvrbt_rfcomm_se_user)));
    if (u == nullptr)
        return nullptr;
    initSeStruct(u);
    u->next = bt_rfcomm_se_head;
    bt_rfcomm_se_head = u;
    return u;
}

void freeUser(kvrbt_rfcomm_se_user *u)
{
    // pp walks the link fields themselves, so removing the head needs no special case.
    kvrbt_rfcomm_se_user **pp = &bt_rfcomm_se_head;
    while (*pp != nullptr && *pp != u)
        pp = &(*pp)->next;
    if (*pp != nullptr)
        *pp = u->next;
    osi_free(u);
}

kvrbt_rfcomm_se_user *byAddrDlci(const UINT8 *addr, UINT8 dlci)
{
    kvrbt_rfcomm_se_user *u = nullptr;
    return bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&u, addr, dlci) == BT_SUCCESS ? u : nullptr;
}

/* Channel 0 names no server: client records carry port number 0. */
kvrbt_rfcomm_se_user *serverPort(UINT8 schan)
{
    kvrbt_rfcomm_se_user *u = nullptr;
    if (schan == 0 || bt_rfcomm_se_lookup_stack_entity_by_portnum(&u, schan) != BT_SUCCESS)
        return nullptr;
    return u;
}

/* A connection record copied from the server port of the DLC's channel. */
kvrbt_rfcomm_se_user *copyFromServer(const UINT8 *addr, UINT8 dlci, UINT32 offset)
{
    // The shift drops the direction bit: DLCIs 10 and 11 both lead to the server port of channel
    // 5.
    kvrbt_rfcomm_se_user *sp = serverPort(UINT8(dlci >> 1));
    if (sp == nullptr)
        return nullptr;
    kvrbt_rfcomm_se_user *u = newUser();
    if (u == nullptr)
        return nullptr;
    // The struct copy below also overwrites the link, so the new record's own next is saved and
    // put back. Without that, the list would jump to whatever follows the server port.
    kvrbt_rfcomm_se_user *keep = u->next;
    *u = *sp;
    u->next = keep;
    // DLCI 0 means negotiated but not open. estabInd accepts only such a record and then fills in
    // the real DLCI.
    u->dlci = 0;
    // The offset lifts the number out of the server range 1 to 30: DLCI 11 with 0xFF00 gives
    // 0xFF05. Lookups by address then see the copy, and lookups by channel still find the server
    // port.
    u->portnum = (dlci >> 1) + offset;
    memcpy(u->remote_device_addr, addr, 6);
    return u;
}

/* False when the message could not be queued (the buffer is then freed). */
bool post(UINT16 id, const kvrbt_rfcomm_se_user *u, UINT8 status, hci_data_t *buf)
{
    st_t_RSE_Msg_Para_t m = {};
    m.schan = UINT8(u->dlci >> 1);
    memcpy(m.address, u->remote_device_addr, 6);
    m.status = status;
    m.dlci = u->dlci;
    m.max_frame_size = u->dlc_params.max_frame_size;
    m.p_buf = buf;
    // A connect indication travels as a pointer to a heap block with length 0, while other events
    // pass the struct and its size. The block is freed here only if queueing fails; once queued it
    // must stay valid for the receiver.
    if (id == RSE_CONNECT_IND) {
        auto *block = static_cast<st_t_RSE_Msg_Para_t *>(osi_malloc(sizeof(m)));
        if (block == nullptr)
            return false;
        *block = m;
        if (host_send_message(id, BT_MODULE_RFCOMM, u->moudle_id, 0, block) != 0) {
            osi_free(block);
            return false;
        }
        return true;
    }
    if (host_send_message(id, BT_MODULE_RFCOMM, u->moudle_id, sizeof(m), &m) != 0) {
        if (buf != nullptr)
            host_buf_hci_buf_free(buf);
        return false;
    }
    return true;
}

// Gives 1 only if both the DLC's own flow state and the aggregate one are GO. The same value is
// the status of the RSE_FLOW_IND messages from control and aggFlow.
UINT8 bothGo(const kvrbt_rfcomm_se_user *u)
{
    return u->local_flow_state == BT_RFCOMM_FLOW_DATA_GO && u->agg_flow_state == BT_RFCOMM_FLOW_DATA_GO;
}

// Sent once a DLC is open, by estabConf for a client and by rse_srv_connect_response for a server,
// since RFCOMM expects a modem status exchange before user data flows.
void sendModemStatus(kvrbt_rfcomm_se_user *u)
{
    const bt_t_rfcomm_control_params c = {11, 0, BT_RFCOMM_FLOW_DATA_GO};
    bt_rfcomm_ue_control_req(u->dlci, &c, u->multi_inst);
}

const UINT8 *addrOf(bt_rfcomm_l2cap_inst *s)
{
    // Stands in when the session has no address, so that callers such as copyFromServer can copy
    // six bytes without a null check.
    static const UINT8 kNone[6] = {};
    const UINT8 *a = bt_rfcomm_session_addr(s);
    return a != nullptr ? a : kNone;
}

/* ---- the RSE's DLC callbacks ---- */

int estabInd(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params, bt_rfcomm_l2cap_inst *session)
{
    // Three tries in order: a record already on this DLCI, one left at DLCI 0 by an earlier
    // negotiation, then a fresh copy of the server port.
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, dlci);
    if (u == nullptr)
        u = byAddrDlci(bd_addr, 0);
    if (u == nullptr)
        u = copyFromServer(bd_addr, dlci, 0xFF00);
    // A non-zero DLCI here means the first lookup hit a DLC already in use, so a second open of it
    // is refused.
    if (u == nullptr || u->dlci != 0)
        return BT_NORESOURCES;
    // From here on rse_srv_connect_response can find the record by address and DLCI, which the
    // owner needs to answer the indication.
    u->dlci = dlci;
    u->multi_inst = session;
    memcpy(u->remote_device_addr, bd_addr, 6);
    // Once paramneg has agreed on credit flow the frame size is settled, and the values passed
    // here must not replace it.
    if (params != nullptr && params->max_frame_size != 0 && !u->dlc_params.credit_flow_enabled)
        u->dlc_params.max_frame_size = params->max_frame_size;
    creditsByOwner(u, session);
    post(RSE_CONNECT_IND, u, 0, nullptr);
    // Cleared so that a leftover reason does not colour the status of this connection's later
    // disconnect.
    kvrbt_rfcomm_disconnection_reason = 0;
    return 0;
}

// Ends a client's connect attempt. rfstartConf also calls it with accept 0 to report requests that
// never got as far as a DLC.
int estabConf(const UINT8 *bd_addr, UINT8 dlci, const bt_t_rfcomm_dlc_params *params, UINT8 accept,
              bt_rfcomm_l2cap_inst *session)
{
    BT_LOG("[RFCOMM]-%s accept=0x%x", __func__, accept);
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, dlci);
    if (u == nullptr)
        return 0;
    kvrbt_rfcomm_disconnection_reason = 0;
    if (accept) {
        u->multi_inst = session;
        creditsByOwner(u, session);
        // The size can only shrink: with 990 asked, a confirm of 667 gives 667, and a confirm of
        // 1000 leaves 990.
        if (params != nullptr && params->max_frame_size != 0 && params->max_frame_size < u->dlc_params.max_frame_size)
            u->dlc_params.max_frame_size = params->max_frame_size;
        if (bt_rfcomm_session_credit_state(session) == CREDIT_ON && params != nullptr) {
            u->dlc_params.credit_flow_enabled = 1;
            // The peer granted no credits yet, so writes get BT_FLOWCTRL until creditFlow reports
            // GO.
            if (params->peer_credits == 0)
                u->local_flow_state = BT_RFCOMM_FLOW_DATA_STOP;
        }
        sendModemStatus(u);
        post(RSE_CONNECT_CFM, u, 0, nullptr);
        return 0;
    }
    // The event is built from a copy because the record is unlinked and freed first. A new attempt
    // by the owner then meets no stale record.
    const kvrbt_rfcomm_se_user copy = *u;
    freeUser(u);
    post(RSE_CONNECT_CFM, &copy, 1, nullptr);
    return 0;
}

int dataInd(UINT8 dlci, hci_data_t *buffer, bt_rfcomm_l2cap_inst *session)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(addrOf(session), dlci);
    if (u == nullptr) {
        host_buf_hci_buf_free(buffer);
        bt_rfcomm_ue_data_taken(dlci, session, 1); /* nobody will take it */
        return BT_INVALIDPARAM;
    }
    // On failure post has already freed the buffer. Only the credit is left to give back, or the
    // peer would slowly run out of them.
    if (!post(RSE_DATA_IND, u, 0, buffer))
        bt_rfcomm_ue_data_taken(dlci, session, 1);
    return 0;
}

int relInd(UINT8 dlci, bt_rfcomm_l2cap_inst *session)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(addrOf(session), dlci);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    UINT8 status = 0;
    // The global reason works once: 1 turns into status 1 and is reset, so the next release
    // reports 0 again unless it is set anew.
    if (kvrbt_rfcomm_disconnection_reason == 1) {
        status = 1;
        kvrbt_rfcomm_disconnection_reason = 0;
    }
    const kvrbt_rfcomm_se_user copy = *u;
    freeUser(u);
    post(RSE_DISCONNECT_IND, &copy, status, nullptr);
    return 0;
}

/* The record of a negotiation: the port's own, or a copy of the server
 * port for a DLC the peer opens to a registered channel. */
kvrbt_rfcomm_se_user *negotiationRecord(UINT8 dlci, bt_rfcomm_l2cap_inst *session, UINT32 offset, UINT8 cbtype)
{
    const UINT8 *addr = addrOf(session);
    kvrbt_rfcomm_se_user *u = byAddrDlci(addr, dlci);
    if (u == nullptr)
        u = byAddrDlci(addr, 0); /* negotiated earlier, DLC not open yet */
    // Only a request from the peer may create a record. A confirm answers a request of our own, so
    // a missing record there is an error.
    if (u == nullptr && cbtype == BT_RFCOMM_CB_IND && bt_rfcomm_check_channel_state(UINT8(dlci >> 1)))
        u = copyFromServer(addr, dlci, offset);
    return u;
}

// Settles frame size and credits before the DLC opens. A confirm can only lower the stored size; a
// request gets an answer, and the agreed values stay in the record for estabInd and rse_write.
int paramneg(UINT8 dlci, const bt_t_rfcomm_dlc_params *params, bt_rfcomm_l2cap_inst *session, UINT8 cbtype)
{
    kvrbt_rfcomm_se_user *u = negotiationRecord(dlci, session, 0xFF00, cbtype);
    if (u == nullptr || params == nullptr)
        return BT_INVALIDPARAM;
    if (cbtype == BT_RFCOMM_CB_CFM) {
        if (params->max_frame_size != 0 && params->max_frame_size < u->dlc_params.max_frame_size)
            u->dlc_params.max_frame_size = params->max_frame_size;
    } else {
        bt_t_rfcomm_dlc_params answer = *params;
        // A repeated negotiation with credit flow already on gets the size agreed before, whatever
        // the peer now proposes.
        if (u->dlc_params.credit_flow_enabled) {
            answer.max_frame_size = u->dlc_params.max_frame_size;
        } else {
            // Takes the smallest of three limits. If the peer proposes 2000, the configuration
            // allows 1000 and the session carries 672, the answer is 672. A proposal of 0 counts
            // as none and starts from the configured limit.
            UINT16 n1 = params->max_frame_size;
            if (n1 == 0 || n1 > rfcomm_config.max_frame_size)
                n1 = rfcomm_config.max_frame_size;
            /* Nor above what the session's L2CAP channel carries. */
            const UINT16 sessionMax = bt_rfcomm_session_max_frame_size(session);
            if (sessionMax != 0 && n1 > sessionMax)
                n1 = sessionMax;
            answer.max_frame_size = n1;
            u->dlc_params.max_frame_size = n1;
        }
        if (params->credit_flow_enabled) {
            // Also makes later calls keep this frame size, both in the branch above and in
            // estabInd.
            u->dlc_params.credit_flow_enabled = 1;
            u->dlc_params.peer_credits = params->peer_credits;
            u->dlc_params.priority = params->priority;
            u->dlc_params.local_credits = rfcomm_config.init_credit;
            // Without starting credits from the peer nothing may be sent, so the DLC is stopped
            // until creditFlow says GO.
            if (params->peer_credits == 0)
                u->local_flow_state = BT_RFCOMM_FLOW_DATA_STOP;
            bt_rfcomm_ue_parneg_credit_resp(dlci, &answer, 1, rfcomm_config.init_credit, session);
        } else {
            bt_rfcomm_ue_parneg_resp(dlci, &answer, 1, session);
        }
    }
    if (bt_rfcomm_mtu_result_hook != nullptr)
        bt_rfcomm_mtu_result_hook(u->dlc_params.max_frame_size);
    return 0;
}

// Merges the peer's port settings into the record and answers with the result. A confirm only
// checks that a record exists.
int portneg(UINT8 dlci, const bt_t_rfcomm_port_params *p, bt_rfcomm_l2cap_inst *session, UINT8 cbtype)
{
    kvrbt_rfcomm_se_user *u = negotiationRecord(dlci, session, 0xEF00, cbtype);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    if (cbtype != BT_RFCOMM_CB_IND)
        return 0;
    // Stays 0 if the peer sent no values; the answer then carries the current settings and an
    // empty mask.
    UINT16 mask = 0;
    if (p != nullptr) {
        mask = p->param_mask;
        bt_t_rfcomm_port_params &q = u->port_params;
        if (mask & 0x01) q.port_speed = p->port_speed;
        if (mask & 0x02) q.data_bits = p->data_bits;
        if (mask & 0x04) q.stop_bits = p->stop_bits;
        if (mask & 0x08) q.parity_enable = p->parity_enable;
        if (mask & 0x10) q.paritytype = p->paritytype;
        if (mask & 0x20) q.xon = p->xon;
        if (mask & 0x40) q.xoff = p->xoff;
        // Mask bits 8 to 13 each select one of the flow_mask bits 0 to 5. With mask 0x0200, a
        // stored 0x01 and a received 0x02, only bit 1 is taken over and the result is 0x03.
        for (unsigned b = 0; b < 6; b++)
            if (mask & (0x100u << b))
                q.flow_mask = UINT8((q.flow_mask & ~(1u << b)) | (p->flow_mask & (1u << b)));
    }
    bt_t_rfcomm_port_params answer = u->port_params;
    answer.param_mask = mask;
    return bt_rfcomm_ue_portneg_resp(dlci, &answer, 1, session);
}

int control(UINT8 dlci, const bt_t_rfcomm_control_params *c, bt_rfcomm_l2cap_inst *session, UINT8)
{
    BT_LOG("[RFCOMM]-%s", __func__);
    // With credit flow on, credits alone govern sending, so the flow state in a modem status is
    // ignored.
    if (bt_rfcomm_session_credit_state(session) == CREDIT_ON || c == nullptr)
        return 0;
    kvrbt_rfcomm_se_user *u = byAddrDlci(addrOf(session), dlci);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    u->local_flow_state = c->flow_state;
    post(RSE_FLOW_IND, u, bothGo(u), nullptr);
    return 0;
}

// Line status changes are accepted and dropped; no owner hears of them.
int linestat(UINT8, UINT8, bt_rfcomm_l2cap_inst *, UINT8) { return 0; }

// Stores the aggregate state in this DLC's record. Unlike creditFlow it posts each time, even if
// the combined state stays the same.
int aggFlow(UINT8 dlci, UINT8 flow, bt_rfcomm_l2cap_inst *session)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(addrOf(session), dlci);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    u->agg_flow_state = flow;
    post(RSE_FLOW_IND, u, bothGo(u), nullptr);
    return 0;
}

int creditFlow(UINT8 dlci, UINT8 flow, bt_rfcomm_l2cap_inst *session)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(addrOf(session), dlci);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    // Taken before the update to detect a change. While the aggregate state is STOP, a credit GO
    // leaves the combination at 0 and posts nothing; aggFlow sends the message once it reports GO.
    const bool was = bothGo(u);
    u->local_flow_state = flow;
    /* Every credit grant says GO: only a change is worth a message. */
    if (was != bool(bothGo(u)))
        post(RSE_FLOW_IND, u, flow == BT_RFCOMM_FLOW_DATA_GO ? 1 : 0, nullptr);
    return 0;
}

// Filled by position, so the order must match the members of bt_rfcomm_dlc_cb.
const bt_rfcomm_dlc_cb kRseCallbacks = {estabInd, estabConf, dataInd, relInd,  portneg,
                                        control,  linestat,  aggFlow, paramneg, creditFlow};

/* ---- entity core ---- */

bt_rfcomm_entity_pending_conns *pendingOf(const UINT8 *addr)
{
    for (auto *p = bt_rfcomm_pending_list; p != nullptr; p = p->next)
        if (memcmp(p->bd_addr, addr, 6) == 0)
            return p;
    return nullptr;
}

void dropPending(bt_rfcomm_entity_pending_conns *p)
{
    // Also works for an entry already unlinked, as rfstartConf passes it: the walk ends at null
    // and only the freeing remains.
    bt_rfcomm_entity_pending_conns **pp = &bt_rfcomm_pending_list;
    while (*pp != nullptr && *pp != p)
        pp = &(*pp)->next;
    if (*pp != nullptr)
        *pp = p->next;
    while (auto *d = p->pending_dlc_head) {
        p->pending_dlc_head = d->next;
        osi_free(d);
    }
    osi_free(p);
}

// Runs when a multiplexer start has ended, well or badly, and either opens each waiting DLC or
// reports its failure.
void rfstartConf(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *, UINT8 accept,
                 bt_rfcomm_l2cap_inst *session)
{
    bt_rfcomm_entity_pending_conns *p = pendingOf(bd_addr);
    if (p == nullptr)
        return;
    /* Taken off the list first: the calls below may open new requests. */
    bt_rfcomm_entity_pending_conns **pp = &bt_rfcomm_pending_list;
    // Needs no null test, since pendingOf has just found p on this same list.
    while (*pp != p)
        pp = &(*pp)->next;
    *pp = p->next;
    p->next = nullptr;
    UINT8 addr[6];
    // A copy of our own, so that the loop does not depend on bd_addr staying valid across the
    // calls.
    memcpy(addr, bd_addr, 6);
    // Requests and client records are both added at the head. Going newest first therefore pairs
    // each request with its own record when several wait under DLCI 0; changing the order of one
    // list would mix them up.
    for (auto *d = p->pending_dlc_head; d != nullptr; d = d->next) {
        // The low bit is 0 if we initiated the session and 1 if the peer did: channel 5 becomes
        // DLCI 10 or 11.
        const UINT8 dlci = UINT8(d->remote_schan << 1 | (accept ? !bt_rfcomm_session_initiating(session) : 0));
        if (accept) {
            /* The client record waits under DLCI 0 until the DLCI is known. */
            if (kvrbt_rfcomm_se_user *u = byAddrDlci(addr, d->dlci))
                u->dlci = dlci;
            if (bt_rfcomm_ue_dlc_estab_req(addr, dlci, &d->dlc_params, &kRseCallbacks, session) == 0)
                continue;
        }
        // The DLCI must be the one the record carries now: the new one if the session came up,
        // otherwise still 0. estabConf then frees the record and tells the owner.
        estabConf(addr, accept ? dlci : d->dlci, nullptr, 0, session);
    }
    dropPending(p); /* no longer listed: only freed */
}

void rfstartInd(const UINT8 *bd_addr, const bt_t_rfcomm_start_sys_params *, UINT8, bt_rfcomm_l2cap_inst *session)
{
    // Static, because only its address is handed over and the table must outlive this call.
    static const bt_rfcomm_multi_cb cbs = {rfstartConf, nullptr};
    bt_rfcomm_ue_start_resp(bd_addr, nullptr, 1, &cbs, session);
}

/* `bt_rfcomm_entity_connect_port`: the DLCI is reported when known at once. */
int entityConnectPort(const UINT8 *bd_addr, UINT8 rem_schan, UINT8 *dlci, const bt_t_rfcomm_dlc_params *params)
{
    bt_rfcomm_l2cap_inst *session = nullptr;
    // Three cases follow: 0 means the multiplexer is up and the DLC is requested at once,
    // BT_PENDING means the request joins a start under way, and any other value starts a new
    // multiplexer.
    const int state = bt_rfcomm_ue_get_multiplexer_state(bd_addr, &session);
    if (state == 0) {
        *dlci = UINT8(rem_schan << 1 | !bt_rfcomm_session_initiating(session));
        return bt_rfcomm_ue_dlc_estab_req(bd_addr, *dlci, params, &kRseCallbacks, session);
    }
    auto *d = static_cast<kvrbt_rfcomm_entity_pending_dlc *>(osi_calloc(sizeof(kvrbt_rfcomm_entity_pending_dlc)));
    if (d == nullptr)
        return BT_NORESOURCES;
    d->remote_schan = rem_schan;
    d->dlc_params = *params;
    d->dlci = 0;
    *dlci = 0;
    if (state == BT_PENDING) {
        bt_rfcomm_entity_pending_conns *p = pendingOf(bd_addr);
        // With no entry for this peer, rfstartConf would never pick the request up, so it is
        // refused instead of left hanging.
        if (p == nullptr) {
            osi_free(d);
            return BT_NORESOURCES;
        }
        d->next = p->pending_dlc_head;
        p->pending_dlc_head = d;
        return BT_PENDING;
    }
    auto *p = static_cast<bt_rfcomm_entity_pending_conns *>(osi_calloc(sizeof(bt_rfcomm_entity_pending_conns)));
    if (p == nullptr) {
        osi_free(d);
        return BT_NORESOURCES;
    }
    memcpy(p->bd_addr, bd_addr, 6);
    p->pending_dlc_head = d;
    // Listed before the start request, so that a confirm arriving during that call already finds
    // the entry.
    p->next = bt_rfcomm_pending_list;
    bt_rfcomm_pending_list = p;
    static const bt_rfcomm_multi_cb cbs = {rfstartConf, nullptr};
    const bt_t_rfcomm_start_sys_params sp = {0, rfcomm_config.max_frame_size, 1};
    const int r = bt_rfcomm_ue_start_req(bd_addr, &sp, &cbs, &p->multi_inst);
    if (r != 0 && r != BT_PENDING) {
        // rfstartConf may have run inside the call and freed p. Only the pointer is compared, and
        // p is dropped only if it is still listed.
        if (pendingOf(bd_addr) == p)
            dropPending(p);
    }
    return r;
}

// Frees records and waiting requests without posting any event to their owners.
void removeAllUsers()
{
    while (bt_rfcomm_se_head != nullptr)
        freeUser(bt_rfcomm_se_head);
    while (bt_rfcomm_pending_list != nullptr)
        dropPending(bt_rfcomm_pending_list);
}

} // namespace

extern "C" int bt_rfcomm_entity_init(void)
{
    bt_rfcomm_core_init();
    bt_rfcomm_ue_register_rfstart_ind_cb(rfstartInd);
    /* The multiplexer carries no user data of its own: its channels are
     * gated each at the level its profile registers for its server channel
     * (by default the gate's). Its L2CAP channel asks level 1: encrypted on
     * a link where both sides do simple pairing (a peer in security mode 4
     * refuses it otherwise), nothing on a legacy link. */
    bt_stack_register_service_securitylevel(1, RFCOMM_PSM, 1);
    bt_rfcomm_entity_started = true;
    return 0;
}

extern "C" void bt_rse_layer_ctrl(UINT8 flags)
{
    if (bt_stack_get_host_mode() == 2)
        return;
    // Done for a stop as well as a start, so a start begins with empty lists. The bits in
    // gCreditsByOwner survive.
    removeAllUsers();
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART))
        bt_rfcomm_entity_init();
    else
        bt_rfcomm_entity_started = false;
}

// schan works both ways: 0 asks for a free channel and gets its number written back, while 1 to 30
// asks for that very channel and fails if it is taken.
extern "C" int rse_srv_register_port(UINT8 *schan, UINT8 module_id)
{
    if (schan == nullptr || *schan > 30)
        return BT_INVALIDPARAM;
    if (*schan == 0) {
        const int r = bt_rfcomm_ue_allocate_server_channel(schan);
        if (r != 0)
            return r;
    } else if (bt_rfcomm_check_channel_state(*schan)) {
        return BT_INVALIDPARAM;
    }
    kvrbt_rfcomm_se_user *u = newUser();
    if (u == nullptr) {
        bt_rfcomm_ue_deallocate_server_channel(*schan);
        return BT_NORESOURCES;
    }
    // A number from 1 to 30 makes this record the template that copyFromServer uses, so each
    // accepted connection inherits the module id below.
    u->portnum = *schan;
    u->moudle_id = module_id;
    // Comes last, so the record is in place before a peer can reach the channel. On failure both
    // the record and the channel are given back.
    const int r = bt_rfcomm_ue_register_server(*schan, &kRseCallbacks);
    if (r != 0) {
        freeUser(u);
        bt_rfcomm_ue_deallocate_server_channel(*schan);
    }
    return r;
}

// Success is reported as BT_PENDING, even if the DLC request went out at once; the outcome follows
// as RSE_CONNECT_CFM.
extern "C" int rse_cliconnect_port(const UINT8 *bd_addr, UINT8 rem_schan, UINT16 max_frame_size, UINT8 module_id)
{
    if (bd_addr == nullptr || rem_schan < 1 || rem_schan > 30)
        return BT_INVALIDPARAM;
    kvrbt_rfcomm_se_user *u = newUser();
    if (u == nullptr)
        return BT_NORESOURCES;
    u->moudle_id = module_id;
    memcpy(u->remote_device_addr, bd_addr, 6);
    u->dlc_params.max_frame_size = max_frame_size;
    u->dlc_params.local_credits = rfcomm_config.init_credit;
    UINT8 dlci = 0;
    const int r = entityConnectPort(bd_addr, rem_schan, &dlci, &u->dlc_params);
    if (r == 0 || r == BT_PENDING) {
        // Still 0 while the multiplexer is starting; rfstartConf enters the real DLCI later.
        u->dlci = dlci;
        return BT_PENDING;
    }
    freeUser(u);
    return r;
}

extern "C" int rse_srv_connect_response(const UINT8 *bd_addr, UINT8 dlci, UINT8 accept)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, dlci);
    // DLCI 0 is refused because it would match a record that is only negotiated or still waiting.
    if (u == nullptr || dlci == 0)
        return BT_INVALIDPARAM;
    const int r = bt_rfcomm_ue_dlc_estab_resp(bd_addr, dlci, &u->dlc_params, accept, u->multi_inst);
    // A refused or failed connection ends here, so its record goes too; after an accept it stays
    // until relInd.
    if (!accept || r != 0) {
        freeUser(u);
        return r;
    }
    sendModemStatus(u);
    return 0;
}

extern "C" int rse_srv_disconnect_port(const UINT8 *bd_addr, UINT8 schan)
{
    if (schan < 1 || schan > 30)
        return BT_INVALIDPARAM;
    // The direction bit depends on who initiated the session, so both are tried: channel 5 means
    // DLCI 10, then 11.
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, UINT8(schan * 2));
    if (u == nullptr) /* a channel opened with the other direction bit */
        u = byAddrDlci(bd_addr, UINT8(schan * 2 + 1));
    if (u == nullptr || u->dlci == 0)
        return BT_INVALIDPARAM;
    // The record is kept for now; relInd frees it and posts RSE_DISCONNECT_IND when the release is
    // reported.
    return bt_rfcomm_ue_dlc_rel_req(u->dlci, u->multi_inst);
}

extern "C" int rse_clidisconnect_port(const UINT8 *bd_addr, UINT8 schan)
{
    bt_rfcomm_l2cap_inst *session = nullptr;
    if (bt_rfcomm_ue_get_multiplexer_state(bd_addr, &session) != 0)
        return BT_INVALIDPARAM;
    // Built by the same rule as when connecting, so it matches the DLCI stored in the client's
    // record.
    const UINT8 dlci = UINT8(schan << 1 | !bt_rfcomm_session_initiating(session));
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, dlci);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    return bt_rfcomm_ue_dlc_rel_req(dlci, session);
}

extern "C" int rse_write(const UINT8 *bd_addr, UINT8 dlci, hci_data_t *buffer)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, dlci);
    if (u == nullptr || dlci == 0 || buffer == nullptr)
        return BT_INVALIDPARAM;
    // Nothing is split here: a buffer longer than the negotiated frame size is rejected whole.
    if (buffer->len > u->dlc_params.max_frame_size)
        return BT_INVALIDPARAM;
    // The buffer is neither queued nor freed, so it stays with the caller, who can retry after an
    // RSE_FLOW_IND with status 1.
    if (!bothGo(u))
        return BT_FLOWCTRL;
    return bt_rfcomm_ue_data_req(dlci, buffer, u->multi_inst);
}

extern "C" int rse_get_write_buffer(const UINT8 *bd_addr, UINT8 dlci, UINT16 length, UINT8 flags, hci_data_t **buffer)
{
    return bt_rfcomm_ue_get_write_buffer(bd_addr, dlci, length, flags, buffer);
}

extern "C" int rse_free_write_buffer(hci_data_t *buffer) { return bt_rfcomm_ue_release_write_buffer(buffer); }

extern "C" int rse_get_cid_from_connection(const UINT8 *bd_addr, UINT8 dlci, UINT16 *cid)
{
    kvrbt_rfcomm_se_user *u = byAddrDlci(bd_addr, dlci);
    if (u == nullptr)
        return BT_INVALIDPARAM;
    // The channel belongs to the session, so all DLCs to the same peer over it share one cid.
    return bt_rfcomm_ue_get_l2cap_cid_from_multiplexer(u->multi_inst, cid);
}

// Takes effect for connections made afterwards, because the bit is read only when a DLC is
// indicated or confirmed.
extern "C" void rse_set_credits_by_owner(UINT8 module_id, UINT8 on)
{
    if (module_id >= 32)
        return;
    if (on)
        gCreditsByOwner |= UINT32(1) << module_id;
    else
        gCreditsByOwner &= ~(UINT32(1) << module_id);
}

// Gives back credits for frames the owner has consumed, the counterpart of
// rse_set_credits_by_owner. DLCI 0 is refused, as no open connection carries it.
extern "C" int rse_data_taken(const UINT8 *bd_addr, UINT8 dlci, UINT16 frames)
{
    kvrbt_rfcomm_se_user *u = bd_addr != nullptr ? byAddrDlci(bd_addr, dlci) : nullptr;
    if (u == nullptr || dlci == 0)
        return BT_INVALIDPARAM;
    return bt_rfcomm_ue_data_taken(dlci, u->multi_inst, frames);
}

// Finds a connection, the newest match first. With DLCI 0 it finds a record whose DLC is not open
// yet. On a miss *port is null.
extern "C" int bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(kvrbt_rfcomm_se_user **port, const UINT8 *bd_addr,
                                                                  UINT8 dlci)
{
    if (port == nullptr || bd_addr == nullptr)
        return BT_INVALIDPARAM;
    *port = nullptr;
    for (auto *u = bt_rfcomm_se_head; u != nullptr; u = u->next) {
        if (u->portnum >= 1 && u->portnum <= 30)
            continue; /* a server port is a template, never a connection */
        if (memcmp(u->remote_device_addr, bd_addr, 6) == 0 && u->dlci == dlci) {
            *port = u;
            return BT_SUCCESS;
        }
    }
    return BT_INVALIDPARAM;
}

// Finds a server port by its channel. Accepted connections carry an offset such as 0xFF05 and so
// never hide it, but 0 would match a client record, which is why serverPort rules it out.
extern "C" int bt_rfcomm_se_lookup_stack_entity_by_portnum(kvrbt_rfcomm_se_user **port, UINT32 portnum)
{
    if (port == nullptr)
        return BT_INVALIDPARAM;
    *port = nullptr;
    for (auto *u = bt_rfcomm_se_head; u != nullptr; u = u->next) {
        if (u->portnum == portnum) {
            *port = u;
            return BT_SUCCESS;
        }
    }
    return BT_INVALIDPARAM;
}
