/* L2CAP signalling: what each command from the peer does to the channel
 * and link records, the requests and responses this side sends, the
 * channel and link time-outs, and the configuration helper through which
 * owner modules open fully configured channels with one call. */
#include <string.h>

#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_osi.h"
#include "l2cap_internal.h"

namespace l2cap {
namespace {

// Moves channel and link records through their states as commands arrive, timers run out and the
// device manager answers. signalling parses a packet and hands each command to a handler, which
// checks channel, link and identifier, updates the record and informs the owner through sendEvent.
// An outgoing channel starts in l2cap_connect_ex and, on a new ACL link, passes linkReady,
// gatherAnswer and continueSetup before requestOutgoing. Both configuration directions must finish
// before a channel is open. Helper records, found by CID, run these steps for an owner. Handlers
// may free a channel or link, so its pointer must not be used afterwards.
constexpr UINT16 kDefaultOutMtu = 896;
/* A link time-out of 0xFFFF (like 0) leaves the link's as it is. */
constexpr UINT16 kNoLinkTimeout = 0xFFFF;

// Belongs to the gHelpers list once the connect call has been made. req is a copy of the caller's
// limits, while inMTU, outMTU and flushTO collect the values agreed so far for the final
// L2CA_CONFIGURED_IND.
struct Helper {
    Helper *next;
    UINT16 cid;
    UINT8 bdaddr[6];
    UINT16 psm;
    UINT16 inMTU, outMTU, flushTO;
    l2_config_req_params_t req;
    UINT8 config_state;
};

// Progress of a helper's configuration. INIT names are for channels this side opened, NONINIT for
// those the peer opened. FINISHIND means the peer's request was answered, FINISHCFM that the peer
// accepted ours, FINISHBOTH that both happened in either order. CONN_INCONNECT is entered when the
// peer configures again after that.
enum : UINT8 {
    CONN_INIT = 1,
    CONN_INITFINISHIND,
    CONN_INITFINISHCFM,
    CONN_INITFINISHBOTH,
    CONN_NONINIT,
    CONN_NONINITFINISHIND,
    CONN_NONINITFINISHCFM,
    CONN_NONINITFINISHBOTH,
    CONN_INCONNECT,
};

Helper *gHelpers;

/* How long a request refused in the peer's key-size window waits before it
 * is asked again (0.2 s). */
constexpr UINT8 kSecurityRetryTenths = 2;

/* One AVCTP control channel at a time, in either direction: the channel
 * that holds the guard (0 none). */
constexpr UINT16 kAvctpPsm = 0x0017;
// While set, l2cap_connect_ex and connectionRequest refuse another AVCTP channel. The CID beside
// it makes sure that only the holder's end releases the guard.
bool avctp_l2cap_connection_flag;
UINT16 gAvctpCid;

// Does nothing for other PSMs, so callers can pass a channel of any service without checking
// first.
void avctpGuardSet(const Channel *c)
{
    if (c->psm != kAvctpPsm)
        return;
    avctp_l2cap_connection_flag = true;
    gAvctpCid = c->local_cid;
    BT_LOG("%s avctp_l2cap_connection_flag set = %d\n", __func__, 1);
}

int askInfo(Link *l, UINT16 type, UINT8 srcModule);
bool gatherAnswer(Link *l, UINT16 result, UINT32 mask);

/* Continued configuration request: its options collected over the parts. */
constexpr UINT16 kConfigPartMax = 128;
// One collection buffer serves all channels. A non-null pointer means that a continued request is
// being collected, gConfigContinue counts its bytes so far, and gConfigPartCid names the channel
// it belongs to.
UINT8 *gConfigPart;
UINT16 gConfigContinue;
UINT16 gConfigPartCid;

Helper *helperFind(UINT16 cid)
{
    for (Helper *h = gHelpers; h != nullptr; h = h->next) {
        if (h->cid == cid)
            return h;
    }
    return nullptr;
}

void send(UINT16 handle, UINT8 code, UINT8 id, const UINT8 *d, UINT16 n) { l2cap_send_signal(handle, code, id, d, n); }

// Reason 2 is "invalid CID in request"; the two CIDs follow it, as seen from this side: local
// first, then remote.
void rejectInvalidCid(UINT16 handle, UINT8 id, UINT16 local, UINT16 remote)
{
    UINT8 d[6];
    bt_put_le16(d, 2);
    bt_put_le16(d + 2, local);
    bt_put_le16(d + 4, remote);
    send(handle, L2CAP_COMMAND_REJECT, id, d, 6);
}

void rejectNotUnderstood(UINT16 handle, UINT8 id)
{
    UINT8 d[2] = {0, 0};
    send(handle, L2CAP_COMMAND_REJECT, id, d, 2);
}

int sendConnectionResponse(UINT16 handle, UINT8 id, UINT16 local, UINT16 remote, UINT16 result, UINT16 status)
{
    UINT8 d[8];
    bt_put_le16(d, local);
    bt_put_le16(d + 2, remote);
    bt_put_le16(d + 4, result);
    bt_put_le16(d + 6, status);
    return l2cap_send_signal(handle, L2CAP_CONNECTION_RESPONSE, id, d, 8);
}

// The caller must have set local_transaction_identifier, since the response is matched against it.
// The RTX timer starts only if the request was sent; on an error the channel is left for the
// caller to deal with.
int sendConnectionRequest(Channel *c)
{
    UINT8 d[4];
    bt_put_le16(d, c->psm);
    bt_put_le16(d + 2, c->local_cid);
    int r = l2cap_send_signal(c->handle, L2CAP_CONNECTION_REQUEST, c->local_transaction_identifier, d, 4);
    if (r == 0)
        startRtx(c);
    return r;
}

// Builds the response from remote CID, flags and result, 6 bytes in all, then options. Result 3
// (unknown options) echoes the option the decoder recorded: a 10-byte value gives 6 + 2 + 10 = 18
// bytes. Other results append opts, if given. The 4 subtracted from the MTU below is the command
// header.
int sendConfigResponse(Channel *c, UINT16 flags, UINT16 result, const l2cap_pdu_t *opts)
{
    UINT8 d[6 + 32 + 2 + 255];
    bt_put_le16(d, c->remote_cid);
    bt_put_le16(d + 2, flags);
    bt_put_le16(d + 4, result);
    UINT16 n = 6;
    if (result == 3) {
        const l2cap_unknown_option_t *u = host_l2cap_unknown_option();
        if (u->value != nullptr) {
            d[6] = u->type;
            d[7] = u->length;
            memcpy(d + 8, u->value, u->length);
            n = UINT16(8 + u->length);
        }
    } else if (opts != nullptr) {
        n = UINT16(n + host_l2cap_enc_insert_options(d + 6, opts));
    }
    if (n > L2CAP_SIGNALLING_MTU - 4)
        n = 6; /* an unknown option too long to echo: the result alone */
    return l2cap_send_signal(c->handle, L2CAP_CONFIGURATION_RESPONSE, c->remote_transaction_identifier, d, n);
}

// A copy of what events need, so that an event can still be sent after freeChannel, as
// connectionResponseHandler does for a refused channel.
l2cap_ctrl_cb_args_t argsOf(const Channel *c)
{
    l2cap_ctrl_cb_args_t a = {};
    memcpy(a.BDAddress, c->bd_addr, 6);
    a.psm = c->psm;
    a.cid = c->local_cid;
    a.aclhandle = c->handle;
    return a;
}

// Packs the CID itself into a pointer-sized value. It is not an address and must not be
// dereferenced.
void *cidHandle(const Channel *c) { return reinterpret_cast<void *>(uintptr_t(c->local_cid)); }

/* An incoming channel the security gate let through: its owner decides. */
void indicateConnect(Channel *c)
{
    // Set before the event goes out, because l2cap_connect_response refuses a channel in any other
    // state.
    c->state = KVRBT_L2_W4_L2CA_CONNECT_RSP;
    c->config_req_path = c->config_rsp_path = 0;
    l2cap_ctrl_cb_args_t a = argsOf(c);
    a.identifier = c->remote_transaction_identifier;
    sendEvent(c->module_id, L2CA_CONNECT_IND, a);
}

/* An outgoing channel on a link that is up: the gate first, then the
 * Connection Request. 0 sent, BT_PENDING waiting for the gate, or the
 * refusal or sending error (the caller decides what becomes of the
 * channel). */
int requestOutgoing(Channel *c)
{
    // The state is set before the gate is asked: accessConfirm and connectionResponseHandler both
    // ignore an outgoing channel that is not in it.
    c->state = KVRBT_L2_W4_L2CAP_CONNECT_RSP;
    const int access = bt_stack_outgoing_access_request(1, c->psm, c->bd_addr, cidHandle(c));
    BT_LOG("%s security_status %d\n", __func__, access);
    // The guard is taken already while the gate decides, so a second AVCTP channel cannot slip in.
    // The Connection Request is then sent by accessConfirm, which acts only while access_pending
    // is set.
    if (access == BT_PENDING) {
        avctpGuardSet(c);
        c->access_pending = 1;
        return BT_PENDING;
    }
    if (access != 0)
        return access;
    avctpGuardSet(c);
    return sendConnectionRequest(c);
}

/* The peer asked for a channel. */
void connectionRequest(UINT16 handle, const l2cap_pdu_t &pdu)
{
    Link *l = linkByHandle(handle);
    // An unknown link and a full channel table get the same answer: result 4, no resources, with
    // local CID 0 because no channel exists.
    Channel *c = l != nullptr ? allocChannel() : nullptr;
    if (c == nullptr) {
        sendConnectionResponse(handle, pdu.identifier, 0, pdu.src_cid, 4, 0);
        return;
    }
    c->remote_cid = pdu.src_cid;
    c->remote_transaction_identifier = pdu.identifier;
    c->handle = handle;
    c->psm = pdu.psm;
    c->module_id = host_l2cap_psm_get_module_id(pdu.psm);
    memcpy(c->bd_addr, l->bd_addr, 6);
    // Holds the result for the Connection Response: 2 PSM not supported, 4 no resources, 6 invalid
    // source CID, 0 to go on. The first check that matches decides what the peer is told.
    UINT16 refuse = 0;
    UINT8 releaseFlags = 0;
    if (pdu.src_cid < L2CAP_FIRST_DYNAMIC_CID) {
        refuse = 6; /* a source CID outside the dynamic range */
    } else if (pdu.psm == kAvctpPsm && avctp_l2cap_connection_flag) {
        BT_LOG("%s AVCTP is connecting or has been connected", __func__);
        refuse = 4;
    } else if (c->module_id == 0 || !bt_main_module_registered(c->module_id)) {
        refuse = 2;
    } else if (pdu.psm != 0x0001 && linkTableFull()) {
        /* No room for another link: only service discovery is let in. */
        refuse = 4;
        releaseFlags = 1;
    }
    if (refuse != 0) {
        sendConnectionResponse(handle, pdu.identifier, 0, pdu.src_cid, refuse, 0);
        freeChannel(c, releaseFlags);
        return;
    }
    /* The service's security level decides: at once, or once the link is
     * authenticated and encrypted (the peer hears "pending" meanwhile). */
    c->config_req_path = c->config_rsp_path = 0;
    const int access = bt_stack_incoming_access_request(1, c->psm, c->bd_addr, cidHandle(c));
    BT_LOG("%s security_status %d\n", __func__, access);
    if (access == 0 || access == BT_PENDING)
        avctpGuardSet(c);
    // Result 1 (pending) already gives the peer the local CID. The state is not moved here, as
    // accessConfirm continues an incoming channel only from KVRBT_L2_CLOSED. The final response
    // uses the same stored identifier.
    if (access == BT_PENDING) {
        c->access_pending = 1;
        sendConnectionResponse(handle, pdu.identifier, c->local_cid, pdu.src_cid, 1, 0);
        return;
    }
    // Result 3 is "security block". The peer gets local CID 0, since the record is released right
    // after.
    if (access != 0) {
        sendConnectionResponse(handle, pdu.identifier, 0, pdu.src_cid, 3, 0);
        freeChannel(c, 0);
        return;
    }
    indicateConnect(c);
}

// Searches by the identifier of the request, counting only channels that still wait for a
// Connection Response, so an equal identifier on a configured channel does not match. The link is
// not compared here; connectionResponse does that with the channel it gets back.
Channel *channelByLocalIdent(UINT8 id)
{
    for (UINT16 cid = L2CAP_FIRST_DYNAMIC_CID; cid < L2CAP_FIRST_DYNAMIC_CID + maxChannels(); cid++) {
        Channel *c = channel(cid);
        if (c == nullptr)
            continue;
        if (c->local_transaction_identifier == id && c->state == KVRBT_L2_W4_L2CAP_CONNECT_RSP)
            return c;
    }
    return nullptr;
}

void connectionResponseHandler(Channel *c, const l2cap_pdu_t &pdu)
{
    if (c->state != KVRBT_L2_W4_L2CAP_CONNECT_RSP)
        return;
    // Result 3 is "security block". security_retry becomes 1 in accessConfirm, so a request the
    // gate let through at once is not repeated. A second refusal finds the value 2 and falls
    // through to the owner.
    if (pdu.result == 3 && c->security_retry == 1) {
        /* A peer in security mode 4 reads the new key's size before it
         * counts the link as encrypted: a request that arrives in those few
         * milliseconds is refused on a link that is encrypted. It is asked
         * again once, a little later; the owner hears only the outcome. */
        c->security_retry = 2;
        startRequestRetry(c, kSecurityRetryTenths);
        return;
    }
    c->remote_cid = pdu.dest_cid;
    l2cap_ctrl_cb_args_t a = argsOf(c);
    a.result = pdu.result;
    a.status = pdu.status;
    stopTimer(c);
    // Owner and event data are taken now because the branches below may free the record before the
    // event is sent.
    const UINT8 owner = c->module_id;
    if (pdu.result == 0) {
        if (pdu.dest_cid < L2CAP_FIRST_DYNAMIC_CID) {
            /* The peer's channel would be a fixed one: not ours to use. */
            a.result = L2CAP_LOCAL_FAILURE;
            sendEvent(owner, L2CA_CONNECT_CFM, a);
            freeChannel(c, 1);
            return;
        }
        // The channel must be in this state before the owner hears of the success, as
        // l2cap_configure accepts only KVRBT_L2_CONFIG and KVRBT_L2_OPEN.
        c->state = KVRBT_L2_CONFIG;
    } else if (pdu.result == 1) {
        // Result 1 means the peer needs more time: the longer ERTX timer replaces RTX, and the
        // state stays, so the peer's final response is still accepted.
        startErtx(c);
    } else {
        freeChannel(c, 1);
    }
    sendEvent(owner, L2CA_CONNECT_CFM, a);
}

void connectionResponse(UINT16 handle, const l2cap_pdu_t &pdu, bool *stop)
{
    // Success is matched by the CID it names, any other result by the identifier of the request. A
    // "pending" answer must also name the right local CID, or it is rejected.
    if (pdu.result != 0) {
        Channel *c = channelByLocalIdent(pdu.identifier);
        if (c == nullptr || c->handle != handle)
            return;
        if (pdu.result == 1 && pdu.src_cid != c->local_cid) {
            rejectInvalidCid(handle, pdu.identifier, pdu.src_cid, pdu.dest_cid);
            return;
        }
        connectionResponseHandler(c, pdu);
        return;
    }
    Channel *c = channel(pdu.src_cid);
    if (c == nullptr || c->handle != handle) {
        rejectInvalidCid(handle, pdu.identifier, pdu.src_cid, pdu.dest_cid);
        *stop = true;
        return;
    }
    // An answer to an older request is dropped without a reject, and the rest of the packet goes
    // with it.
    if (pdu.identifier != c->local_transaction_identifier) {
        *stop = true;
        return;
    }
    connectionResponseHandler(c, pdu);
}

void configRequestHandler(Channel *c, const l2cap_pdu_t &pdu, bool hasOptions)
{
    // An MTU option that is absent or 0 gives 896, and an absent or 0 flush time-out gives 0xFFFF,
    // which means no flushing. A request with an MTU of 500 and nothing else yields 500 and
    // 0xFFFF.
    c->outMTU = hasOptions && pdu.mtu != 0 ? pdu.mtu : kDefaultOutMtu;
    c->inFlush = hasOptions && pdu.flush != 0 ? pdu.flush : 0xFFFF;
    if (hasOptions)
        c->mode = 0;
    if (c->state == KVRBT_L2_CLOSED) {
        sendConfigResponse(c, 0, 2, nullptr);
        return;
    }
    if (c->state != KVRBT_L2_OPEN && c->state != KVRBT_L2_CONFIG)
        return;
    // 1 marks a complete request that waits for the owner's l2cap_configure_response, which turns
    // it into 3 on acceptance or 0 on refusal.
    if (!pdu.config_continue)
        c->config_rsp_path = 1;
    startCfgTimer(c);
    // A request on an open channel takes it back to configuration. If config_req_path is still 3,
    // the owner's acceptance alone opens it again, because this side's own direction remains
    // agreed.
    if (c->state == KVRBT_L2_OPEN)
        c->state = KVRBT_L2_CONFIG;
    stopTimer(c);
    l2cap_ctrl_cb_args_t a = argsOf(c);
    a.mtu = c->outMTU;
    a.flushTimeout = c->inFlush;
    sendEvent(c->module_id, L2CA_CONFIG_IND, a);
}

// The three variables must be reset together: a gConfigPart left non-null would make configRequest
// treat the next plain request as the end of a continued one.
void dropConfigPart()
{
    osi_free(gConfigPart);
    gConfigPart = nullptr;
    gConfigContinue = 0;
    gConfigPartCid = 0;
}

void configRequest(UINT16 handle, const l2cap_pdu_t &in)
{
    Channel *c = channel(in.dest_cid);
    if (c == nullptr || c->handle != handle) {
        rejectInvalidCid(handle, in.identifier, in.dest_cid, 0);
        return;
    }
    // Stored before any answer can be sent, because sendConfigResponse takes its identifier from
    // the channel.
    c->remote_transaction_identifier = in.identifier;
    // The first 4 bytes are destination CID and flags, so only what follows them counts as
    // options.
    const UINT16 optLen = UINT16(in.length - 4);
    if (gConfigPart != nullptr && gConfigPartCid != c->local_cid)
        dropConfigPart(); /* another channel's parts never finished */
    if (in.config_continue || gConfigPart != nullptr) {
        /* Collect this part; parts beyond the buffer refuse the request. */
        if (gConfigPart == nullptr) {
            gConfigPart = static_cast<UINT8 *>(osi_malloc(kConfigPartMax));
            gConfigPartCid = c->local_cid;
            if (gConfigPart == nullptr) {
                sendConfigResponse(c, 0, 2, nullptr);
                return;
            }
        }
        // The limit holds for all parts together: with 100 bytes collected, another 28 fit, while
        // 29 drop the collection and refuse the request with result 2 (rejected).
        if (UINT32(gConfigContinue) + optLen > kConfigPartMax) {
            dropConfigPart();
            sendConfigResponse(c, 0, 2, nullptr);
            return;
        }
        memcpy(gConfigPart + gConfigContinue, in.p_data + 4, optLen);
        gConfigContinue = UINT16(gConfigContinue + optLen);
        // Each part but the last is acknowledged with result 0, the continuation flag and no
        // options. The owner hears nothing until the last part has come.
        if (in.config_continue) {
            sendConfigResponse(c, 1, 0, nullptr);
            return;
        }
    }
    l2cap_pdu_t pdu = in;
    UINT8 whole[4 + kConfigPartMax];
    const UINT8 *cmd = in.p_data;
    // Rebuilds one command from the parts: CID and flags from the last part, then all collected
    // options. Parts of 40 and 20 option bytes give a length of 64. The last part was added above,
    // so its own options are not lost.
    if (gConfigPart != nullptr) {
        memcpy(whole, in.p_data, 4);
        memcpy(whole + 4, gConfigPart, gConfigContinue);
        pdu.length = UINT16(4 + gConfigContinue);
        cmd = whole;
    }
    const bool hasOptions = pdu.length > 4;
    int r = 0;
    if (hasOptions)
        r = host_l2cap_enc_get_options(cmd, &pdu);
    if (r != 0) {
        // Result 3 makes sendConfigResponse echo the option that the decoder could not accept.
        sendConfigResponse(c, 0, 3, nullptr);
        osi_free(pdu.qos);
        dropConfigPart();
        return;
    }
    configRequestHandler(c, pdu, hasOptions);
    // pdu.qos may have been allocated by the option decoder. configRequestHandler does not keep
    // it, so it is released here.
    osi_free(pdu.qos);
    dropConfigPart();
}

// Stops the walk through the packet on each path, even on success. The options are decoded into a
// local copy, whose qos must be freed at every exit unless the channel has taken it over as
// outQOS.
void configResponse(UINT16 handle, const l2cap_pdu_t &in, bool *stop)
{
    *stop = true;
    l2cap_pdu_t pdu = in;
    // 10 bytes are source CID, flags and result, 6 together, plus the shortest option used here: 2
    // bytes of type and length and a 2-byte value. Anything shorter has no options to decode.
    if (pdu.length >= 10 && host_l2cap_enc_get_options(pdu.p_data, &pdu) != 0) {
        osi_free(pdu.qos);
        rejectNotUnderstood(handle, pdu.identifier);
        return;
    }
    Channel *c = channel(pdu.src_cid);
    if (c == nullptr || c->handle != handle) {
        osi_free(pdu.qos);
        rejectInvalidCid(handle, pdu.identifier, pdu.src_cid, 0);
        return;
    }
    // An answer to an older request, or one that comes after configuration has ended, is ignored
    // without a reject.
    if (pdu.identifier != c->local_transaction_identifier || c->state != KVRBT_L2_CONFIG) {
        osi_free(pdu.qos);
        return;
    }
    l2cap_ctrl_cb_args_t a = argsOf(c);
    a.result = pdu.result;
    switch (pdu.result) {
    case 0:
        stopTimer(c);
        // 3 means the peer accepted this side's request. The channel opens only when
        // config_rsp_path is 3 too, so whichever direction finishes last opens it.
        c->config_req_path = 3;
        if (pdu.mtu != 0)
            c->inMTU = pdu.mtu;
        if (pdu.flush != 0)
            c->outFlush = pdu.flush;
        if (pdu.qos != nullptr) {
            // Without a flow of its own, the channel takes the decoded one, and clearing pdu.qos
            // keeps the osi_free at the end from releasing it. Otherwise only fields still at
            // their unspecified values are filled in. A stored token rate of 0 takes the peer's
            // 1000, while a stored 500 stays. The delay variation is copied in each case.
            if (c->outQOS == nullptr) {
                c->outQOS = pdu.qos;
                pdu.qos = nullptr;
            } else {
                l2cap_flow_spec_t *o = c->outQOS;
                const l2cap_flow_spec_t *p = pdu.qos;
                if ((o->token_rate == 0 || o->token_rate == 0xFFFFFFFF) && p->token_rate != 0)
                    o->token_rate = p->token_rate;
                if ((o->token_bucket_size == 0 || o->token_bucket_size == 0xFFFFFFFF) && p->token_bucket_size != 0)
                    o->token_bucket_size = p->token_bucket_size;
                if (o->latency == 0xFFFFFFFF && p->latency != 0xFFFFFFFF)
                    o->latency = p->latency;
                if (o->peak_bandwidth == 0 && p->peak_bandwidth != 0)
                    o->peak_bandwidth = p->peak_bandwidth;
                o->delay_variation = p->delay_variation;
            }
            a.flow = c->outQOS;
        }
        // The channel is opened before the event goes out, so the owner already finds it in its
        // final state.
        if (c->config_rsp_path == 3) {
            stopCfgTimer(c);
            c->state = KVRBT_L2_OPEN;
        }
        a.mtu = c->inMTU;
        a.flushTimeout = c->outFlush;
        sendEvent(c->module_id, L2CA_CONFIG_CFM, a);
        break;
    case 1:
        stopTimer(c);
        // Result 1 means unacceptable parameters. Going back to 0 allows another l2cap_configure,
        // which returns BT_RETRY while the value is 2. The peer's proposals only go into the
        // event; the channel's own MTU and flush time-out are left as they are.
        c->config_req_path = 0;
        a.mtu = pdu.mtu != 0 ? pdu.mtu : c->inMTU;
        a.flushTimeout = pdu.flush != 0 ? pdu.flush : c->outFlush;
        if (pdu.retransOption)
            c->mode = pdu.mode;
        /* The flow pointer must outlive the message: only the channel's own. */
        a.flow = c->outQOS;
        sendEvent(c->module_id, L2CA_CONFIG_CFM, a);
        break;
    // Rejected or unknown options: the owner is told the result, and the channel keeps its state.
    case 2:
    case 3:
        stopTimer(c);
        sendEvent(c->module_id, L2CA_CONFIG_CFM, a);
        break;
    default: break;
    }
    osi_free(pdu.qos);
}

void disconnectionRequest(UINT16 handle, const l2cap_pdu_t &pdu, bool *stop)
{
    Channel *c = channel(pdu.dest_cid);
    if (c == nullptr || c->handle != handle) {
        *stop = true;
        return;
    }
    c->remote_transaction_identifier = pdu.identifier;
    // A source CID that does not fit the channel is ignored, without a response or an event.
    if (pdu.src_cid != c->remote_cid)
        return;
    UINT8 d[4];
    bt_put_le16(d, c->local_cid);
    bt_put_le16(d + 2, c->remote_cid);
    l2cap_send_signal(handle, L2CAP_DISCONNECTION_RESPONSE, pdu.identifier, d, 4);
    // The event is sent while the record still exists, and the record is freed last because both
    // the owner's module and the release flags are read from it.
    l2cap_ctrl_cb_args_t a = argsOf(c);
    sendEvent(c->module_id, L2CA_DISCONNECT_IND, a);
    // Flag 1 lets an idle ACL link be disconnected. A channel of the SDP server passes 0, so its
    // end does not take the link down.
    freeChannel(c, c->module_id == BT_MODULE_SDP_SRV ? 0 : 1);
}

// The peer mirrors the CIDs of our request, so src_cid is the local channel here. The answer
// counts only in the state l2_disconnect sets; the timer is stopped before the owner hears and the
// record goes.
void disconnectionResponse(UINT16 handle, const l2cap_pdu_t &pdu, bool *stop)
{
    Channel *c = channel(pdu.src_cid);
    if (c == nullptr || c->handle != handle || pdu.dest_cid != c->remote_cid)
        return;
    if (pdu.identifier != c->local_transaction_identifier) {
        *stop = true;
        return;
    }
    if (c->state != KVRBT_L2_W4_L2CAP_DISCON_RSP)
        return;
    l2cap_ctrl_cb_args_t a = argsOf(c);
    stopTimer(c);
    sendEvent(c->module_id, L2CA_DISCONNECT_CFM, a);
    freeChannel(c, c->psm == 0x0001 ? 0 : 1);
}

void informationRequest(UINT16 handle, const l2cap_pdu_t &pdu)
{
    bool askBack = false;
    UINT8 d[12] = {};
    // Starts with the 2-byte type and 2-byte result. The MTU makes it 6, the 32-bit feature mask 8
    // and the 64-bit channel map 12. The buffer is zeroed, so the result reads 0 (success) unless
    // it is set below, and the unused map bytes stay clear.
    UINT16 n = 4;
    bt_put_le16(d, pdu.info_type);
    if (pdu.info_type == 1) { /* connectionless MTU */
        bt_put_le16(d + 4, btu_get_bt_stack_config()->l2cap_config.max_broadcast_mtu);
        n = 6;
    } else if (pdu.info_type == 2) { /* extended features */
        bt_put_le32(d + 4, btu_get_bt_stack_config()->l2cap_config.extended_features);
        n = 8;
        askBack = true;
    } else if (pdu.info_type == 3) { /* fixed channels: signalling */
        d[4] = 0x02;
        n = 12;
    } else {
        bt_put_le16(d + 2, 1); /* not supported */
    }
    l2cap_send_signal(handle, L2CAP_INFORMATION_RESPONSE, pdu.identifier, d, n);
    /* The peer's features in turn, on a link the peer created and while
     * nothing else is asked on it. */
    Link *l = linkByHandle(handle);
    if (askBack && l != nullptr && !l->initiator && l->op_pending == 0 && l->GatherInfo == 0) {
        // The stage must be set before asking, as gatherAnswer reads it to know which question was
        // answered and ignores an answer at stage 0.
        l->GatherInfo = 2;
        askInfo(l, 2, BT_MODULE_L2CAP);
    }
}

void informationResponse(UINT16 handle, const l2cap_pdu_t &pdu)
{
    Link *l = linkByHandle(handle);
    // The answer must fit the one question outstanding on this link. One that comes late or under
    // another identifier leaves the record as it is.
    if (l == nullptr || l->identifier != pdu.identifier || l->op_pending != kOpInfoPending)
        return;
    stopLinkRtx(l);
    l->op_pending = 0;
    const UINT16 type = pdu.info_type;
    if (l->infoSrcModule == BT_MODULE_L2CAP) {
        /* An answer too short for its type counts as a failed one. */
        const bool whole = (type == 1 && pdu.length >= 6) || (type == 2 && pdu.length >= 8) ||
                           (type == 3 && pdu.length >= 12);
        const UINT16 result = (type >= 1 && type <= 3 && whole) ? pdu.result : 1;
        // False means that gatherAnswer freed the link record, so l must not be touched again. A
        // stage other than 0 means that the next question is already on its way.
        if (!gatherAnswer(l, result, pdu.ExtendFeature) || l->GatherInfo != 0)
            return;
    }
    // A record this side made only to ask a question has no channel and nothing pending by now, so
    // it is released. Records of links the peer created stay.
    if (!handleInUse(handle) && l->initiator && l->GatherInfo == 0 &&
        l->op_pending == 0)
        freeLink(l); /* the ACL link stays */
}

/* Continue an outgoing channel set-up once its ACL link is up. False
 * when the link failed and its record was freed. */
bool continueSetup(Link *l, UINT8 result)
{
    Channel *c = channel(l->pending_cid);
    if (c == nullptr) {
        BT_LOG("%s L2_CHANNEL_SETUP: no channel %#x", __func__, l->pending_cid);
        return true;
    }
    // A channel that no longer waits for the link, for example because it was closed meanwhile, is
    // left alone. True still tells the caller that the link record exists.
    if (c->state != KVRBT_L2_W4_LP_CONNECT_CFM)
        return true;
    if (result != 0) {
        l2cap_ctrl_cb_args_t a = argsOf(c);
        a.result = L2CAP_LOCAL_FAILURE;
        sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
        freeChannel(c, 0);
        freeLink(l);
        return false;
    }
    // Drawn before the gate is asked, because the request may be sent either now or later from
    // accessConfirm, and both use this stored value.
    c->local_transaction_identifier = host_l2cap_enc_derive_identifier();
    c->handle = l->handle;
    l->initiator = 1;
    const int r = requestOutgoing(c);
    if (r == 0 || r == BT_PENDING)
        return true;
    l2cap_ctrl_cb_args_t a = argsOf(c);
    // Errors of sending, as opposed to a refusal by the gate, are reported as a local failure and
    // release the channel.
    if (r == BT_NORESOURCES || r == BT_INVALIDPARAM) {
        a.result = L2CAP_LOCAL_FAILURE;
        sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
        freeChannel(c, 1);
        return true;
    }
    /* Refused by the security gate. */
    a.result = 3;
    sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
    return true;
}

/* Sends an Information Request on a link that is up; the answer is
 * awaited under the link's RTX. 0 or the sending error. */
int askInfo(Link *l, UINT16 type, UINT8 srcModule)
{
    l->infoSrcModule = srcModule;
    l->info_type = type;
    l->identifier = host_l2cap_enc_derive_identifier();
    // Set before sending and cleared again if that fails, so that the link does not stay busy:
    // l2cap_getinfo returns BT_RETRY while any operation is pending. informationResponse accepts
    // an answer only with this value and the identifier drawn above.
    l->op_pending = kOpInfoPending;
    UINT8 d[2];
    bt_put_le16(d, type);
    const int r = l2cap_send_signal(l->handle, L2CAP_INFORMATION_REQUEST, l->identifier, d, 2);
    if (r == 0)
        startLinkRtx(l);
    else
        l->op_pending = 0;
    return r;
}

/* The ACL link a record waited for is up (result 0) or failed: what the
 * record waited to do goes on. False when the record was freed. */
bool linkReady(Link *l, UINT8 result)
{
    // op_pending says what the record was waiting to do. A failed link ends that work, and a link
    // that is up starts it.
    switch (l->op_pending) {
    case kOpGatherWaitsForLink:
        if (result != 0) {
            /* A channel waiting for this link fails; the record goes unless
             * channels of the link still use it. */
            Channel *c = channel(l->pending_cid);
            if (c != nullptr && c->state == KVRBT_L2_W4_LP_CONNECT_CFM) {
                l2cap_ctrl_cb_args_t a = argsOf(c);
                a.result = L2CAP_LOCAL_FAILURE;
                // The channel gets its own handle only in continueSetup, so the event takes the
                // link's.
                a.aclhandle = l->handle;
                sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
                freeChannel(c, 0);
            }
            l->op_pending = 0;
            if (!handleInUse(l->handle)) {
                freeLink(l);
                return false;
            }
            return true;
        }
        /* The peer's features before the first channel. */
        l->GatherInfo = 2;
        // If the question cannot be sent, it is treated as answered with a failure. The channel
        // set-up then goes on without the peer's features instead of waiting for an answer that
        // will not come.
        if (askInfo(l, 2, BT_MODULE_L2CAP) != 0)
            return gatherAnswer(l, 1, 0);
        return true;
    case kOpChannelSetup: return continueSetup(l, result);
    case kOpInfoWaitsForLink:
        if (result != 0) {
            freeLink(l);
            return false;
        }
        // The question itself was stored in the record by l2cap_getinfo before the link existed.
        l->initiator = 1;
        askInfo(l, l->info_type, l->infoSrcModule);
        return true;
    default: return true;
    }
}

/* An answer (or its failure) to what the gathering asked the peer. False
 * when the link record was freed. */
bool gatherAnswer(Link *l, UINT16 result, UINT32 mask)
{
    const UINT8 stage = l->GatherInfo;
    // Cleared first, so that a further question can set the next stage and any other way out
    // leaves the gathering finished.
    l->GatherInfo = 0;
    if (stage == 0)
        return true;
    if (stage == 2 && result == 0) {
        l->RemoteExFeature = mask;
        // Bit 7 of the mask stands for fixed channels. A mask of 0x80 moves to stage 3 and asks
        // for type 3; the channel set-up then waits for that second answer. With 0x08 the set-up
        // goes on at once if this side created the link. If the second question cannot be sent,
        // the stage returns to 0 and the set-up goes on as well.
        if (mask & 0x80) { /* fixed channels: their map next */
            l->GatherInfo = 3;
            if (askInfo(l, 3, BT_MODULE_L2CAP) == 0)
                return true;
            l->GatherInfo = 0;
        } else if (mask == 0 && !l->initiator) {
            // On a link the peer created, an empty mask takes linkReady's failure branch: the
            // record is freed unless a channel still uses the handle.
            l->op_pending = kOpGatherWaitsForLink;
            return linkReady(l, 1);
        } else if (!l->initiator) {
            return true;
        }
    } else if (stage == 2 && !l->initiator) {
        return true;
    }
    /* The features are known, or the peer would not tell: the channel
     * set-up goes on either way, and the link is free for other requests. */
    l->op_pending = kOpChannelSetup;
    // linkReady may have freed the record. op_pending may therefore be cleared only after it
    // returned true.
    if (!linkReady(l, 0))
        return false;
    l->op_pending = 0;
    return true;
}

// mtu is the outgoing MTU and mtu_in the incoming one. The event starts zeroed, so its result
// reads 0 for success.
void helperConfigured(Helper *h, Channel *c)
{
    l2cap_ctrl_cb_args_t a = {};
    memcpy(a.BDAddress, h->bdaddr, 6);
    a.psm = h->psm;
    a.cid = h->cid;
    a.mtu = h->outMTU;
    a.mtu_in = h->inMTU;
    a.flushTimeout = h->flushTO;
    sendEvent(c->module_id, L2CA_CONFIGURED_IND, a);
}

} // namespace

// One packet may hold several commands; host_l2cap_parse_command returns how many bytes each took,
// and 0 for one that is malformed. A handler that sets stop drops the rest of the packet. This
// happens, for example, on a Command Reject or on a configuration request with more parts to come.
void signalling(UINT16 handle, const UINT8 *p, UINT16 len)
{
    while (len > 0) {
        l2cap_pdu_t pdu = {};
        UINT16 used = host_l2cap_parse_command(p, len, &pdu);
        if (used == 0) {
            /* A command that does not fit its own length or fields. */
            rejectNotUnderstood(handle, len >= 2 ? p[1] : 0);
            return;
        }
        bool stop = false;
        switch (pdu.opcode) {
        case L2CAP_COMMAND_REJECT: stop = true; break;
        case L2CAP_CONNECTION_REQUEST: connectionRequest(handle, pdu); break;
        case L2CAP_CONNECTION_RESPONSE: connectionResponse(handle, pdu, &stop); break;
        case L2CAP_CONFIGURATION_REQUEST:
            configRequest(handle, pdu);
            stop = pdu.config_continue != 0;
            break;
        case L2CAP_CONFIGURATION_RESPONSE: configResponse(handle, pdu, &stop); break;
        case L2CAP_DISCONNECTION_REQUEST: disconnectionRequest(handle, pdu, &stop); break;
        case L2CAP_DISCONNECTION_RESPONSE: disconnectionResponse(handle, pdu, &stop); break;
        case L2CAP_ECHO_REQUEST:
            // The data is returned unchanged. More than 256 bytes get no answer, but the walk goes
            // on to the next command.
            if (pdu.length <= 256)
                l2cap_send_signal(handle, L2CAP_ECHO_RESPONSE, pdu.identifier, pdu.p_data, pdu.length);
            break;
        case L2CAP_ECHO_RESPONSE: break;
        case L2CAP_INFORMATION_REQUEST: informationRequest(handle, pdu); break;
        case L2CAP_INFORMATION_RESPONSE: informationResponse(handle, pdu); break;
        default:
            rejectNotUnderstood(handle, pdu.identifier);
            stop = true;
            break;
        }
        if (stop)
            return;
        p += used;
        len = UINT16(len - used);
    }
}

void connectionLost(UINT16 handle, UINT8 reason)
{
    Link *l = linkByHandle(handle);
    if (handle == 0)
        return;
    // Reason 0x08 is the HCI connection time-out, which owners see as a local failure; other
    // reasons are passed on as they are.
    const UINT16 result = reason == 0x08 ? L2CAP_LOCAL_FAILURE : reason;
    for (UINT16 cid = L2CAP_FIRST_DYNAMIC_CID; cid < L2CAP_FIRST_DYNAMIC_CID + maxChannels(); cid++) {
        Channel *c = channel(cid);
        if (c == nullptr || c->handle != handle)
            continue;
        l2cap_ctrl_cb_args_t a = argsOf(c);
        // A channel still connecting gets a connect confirm, where result 0 would read as success.
        // Reason 0, which linkTimerExpired passes, is therefore turned into 3. Channels further on
        // get a disconnect indication, and closed ones go without an event.
        if (c->state == KVRBT_L2_W4_LP_CONNECT_CFM || c->state == KVRBT_L2_W4_L2CAP_CONNECT_RSP) {
            a.result = reason == 0 ? 3 : result;
            sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
        } else if (c->state != KVRBT_L2_CLOSED) {
            a.result = result;
            a.status = 1;
            sendEvent(c->module_id, L2CA_DISCONNECT_IND, a);
        }
        // Flag 0, because the link is already gone or linkTimerExpired disconnects it itself.
        freeChannel(c, 0);
    }
    if (l != nullptr)
        freeLink(l);
}

void aclConfirm(Link *l, UINT8 result, UINT16 handle)
{
    // Handle 0 means there is no link, whatever the result says: the channel that waited for it
    // fails, and both records are released.
    if (handle == 0) {
        if (Channel *c = channel(l->pending_cid)) {
            l2cap_ctrl_cb_args_t a = argsOf(c);
            a.result = L2CAP_LOCAL_FAILURE;
            sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
            freeChannel(c, 1);
        }
        freeLink(l);
        return;
    }
    l->handle = handle;
    // linkReady may free the record, so nothing may use l after it.
    linkReady(l, result);
}

void accessConfirm(UINT16 cid, UINT8 outgoing, int status)
{
    Channel *c = channel(cid);
    if (c == nullptr || !c->access_pending)
        return;
    // Cleared before anything else, so a repeated answer for the same channel finds nothing
    // pending and is ignored.
    c->access_pending = 0;
    BT_LOG("%s cid %#x outgoing %d status %d", __func__, cid, outgoing, status);
    if (outgoing) {
        if (c->state != KVRBT_L2_W4_L2CAP_CONNECT_RSP)
            return;
        /* The gate's answer came once the link was encrypted (or its key
         * refreshed) just now. */
        c->security_retry = 1;
        if (status == 0 && sendConnectionRequest(c) == 0)
            return;
        l2cap_ctrl_cb_args_t a = argsOf(c);
        // Tells the two failures apart: a positive answer means the request could not be sent, a
        // negative one is a security refusal, result 3.
        a.result = status == 0 ? L2CAP_LOCAL_FAILURE : 3;
        sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
        return;
    }
    // An incoming channel stays closed while the gate decides; in any other state it has moved on,
    // and this answer no longer applies.
    if (c->state != KVRBT_L2_CLOSED)
        return;
    if (status == 0) {
        indicateConnect(c);
        return;
    }
    /* Refused: the peer hears it, and the link that failed its security
     * goes. */
    const UINT16 handle = c->handle;
    sendConnectionResponse(handle, c->remote_transaction_identifier, c->local_cid, c->remote_cid, 3, 0);
    // Flag 0, as the link is taken down explicitly on the next line with reason 0x05,
    // authentication failure. The handle was copied beforehand because the channel record is gone
    // by then.
    freeChannel(c, 0);
    bt_stack_disconnect(handle, 0x05);
    if (Link *l = linkByHandle(handle))
        freeLink(l);
}

void channelTimerExpired(Channel *c)
{
    const UINT8 type = c->timer_active;
    // Cleared before the expiry is handled, since the steps below may start a new timer on the
    // same channel.
    c->timer_active = 0;
    if (type == 3) {
        /* The refused request goes again, under a new identifier. */
        if (c->state != KVRBT_L2_W4_L2CAP_CONNECT_RSP)
            return;
        c->local_transaction_identifier = host_l2cap_enc_derive_identifier();
        if (sendConnectionRequest(c) == 0)
            return;
        l2cap_ctrl_cb_args_t a = argsOf(c);
        // If the repeated request cannot be sent, the owner gets the peer's earlier refusal,
        // result 3, which had been held back from it.
        a.result = 3;
        sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
        freeChannel(c, 1);
        return;
    }
    l2cap_ctrl_cb_args_t t = {};
    t.cid = c->local_cid;
    t.timerType = type;
    // The time-out itself is reported first, with only CID and timer type (1 RTX, 2 ERTX). A
    // second event then tells what became of the channel.
    sendEvent(c->module_id, L2CA_TIMEOUT_IND, t);
    l2cap_ctrl_cb_args_t a = argsOf(c);
    a.result = L2CAP_LOCAL_FAILURE;
    if (c->state == KVRBT_L2_W4_L2CAP_DISCON_RSP) {
        sendEvent(c->module_id, L2CA_DISCONNECT_CFM, a);
        freeChannel(c, 1);
    } else if (c->state == KVRBT_L2_W4_L2CAP_CONNECT_RSP && type == 1) {
        /* The peer never answered our Connection Request: the owner learns
         * it with the channel's CID and the channel goes. */
        sendEvent(c->module_id, L2CA_CONNECT_CFM, a);
        freeChannel(c, 1);
    } else {
        channelLost(c);
    }
}

// Does not wait for the peer. The record is freed right after the Disconnection Request, so a
// response that comes later finds no channel and is ignored. l2_disconnect must run first, as it
// looks the channel up by CID.
void channelLost(Channel *c)
{
    l2cap_ctrl_cb_args_t a = argsOf(c);
    a.result = L2CAP_LOCAL_FAILURE;
    sendEvent(c->module_id, L2CA_DISCONNECT_IND, a);
    l2_disconnect(c->local_cid);
    freeChannel(c, 1);
}

void rejectMtuExceeded(UINT16 handle, UINT16 cid, UINT8 identifier)
{
    UINT8 d[4];
    bt_put_le16(d, 1);
    bt_put_le16(d + 2, L2CAP_SIGNALLING_MTU);
    if (cid == L2CAP_LE_SIGNALLING_CID)
        l2cap_send_le_signal(handle, L2CAP_COMMAND_REJECT, identifier, d, sizeof d);
    else
        l2cap_send_signal(handle, L2CAP_COMMAND_REJECT, identifier, d, sizeof d);
}

void linkTimerExpired(Link *l)
{
    if (l->op_pending != kOpInfoPending && l->op_pending != 8)
        return;
    // Copied out first, because the record is gone when the link is disconnected. Reason 0x13 is
    // HCI's "remote user terminated connection".
    const UINT16 handle = l->handle;
    connectionLost(handle, 0); /* frees the link record */
    bt_stack_disconnect(handle, 0x13);
}

void helperRemove(UINT16 cid)
{
    // Walks the addresses of the next pointers, so that the first record is unlinked in the same
    // way as any other. A CID without a helper changes nothing.
    for (Helper **h = &gHelpers; *h != nullptr; h = &(*h)->next) {
        if ((*h)->cid == cid) {
            Helper *gone = *h;
            *h = gone->next;
            osi_free(gone);
            return;
        }
    }
}

void helperRemoveAll()
{
    while (gHelpers != nullptr) {
        Helper *h = gHelpers;
        gHelpers = h->next;
        osi_free(h);
    }
    dropConfigPart();
}

void avctpChannelGone(UINT16 cid)
{
    // gAvctpCid is 0 while no channel holds the guard, so CID 0 must not count as a match.
    if (cid != 0 && cid == gAvctpCid)
        avctpGuardClear();
}

void avctpGuardClear()
{
    avctp_l2cap_connection_flag = false;
    gAvctpCid = 0;
}

// Resets what the signalling side shares between channels: the guard, the identifier counter, the
// helpers and any collected options. Channel and link records are not touched here.
void signallingReset()
{
    avctpGuardClear();
    host_l2cap_enc_set_cur_ident(68);
    helperRemoveAll();
}

} // namespace l2cap

using namespace l2cap;

// Returns 0 when the Connection Request is sent, BT_PENDING while the link or the gate is awaited,
// and BT_RETRY while another channel is still bringing up the link to this peer. On any other
// result the channel is freed again, so a CID already written to *cid is then no longer valid.
extern "C" int l2cap_connect_ex(const UINT8 *bdaddr, UINT16 psm, UINT8 module_id, UINT16 *cid)
{
    if (psm == kAvctpPsm && avctp_l2cap_connection_flag) {
        BT_LOG("%s  AVCTP is connecting or has been connected", __func__);
        return BT_NORESOURCES;
    }
    // A valid PSM is odd: 0x0001 and 0x0017 pass, 0x0002 is refused.
    if ((psm & 1) == 0)
        return BT_INVALIDPARAM;
    Channel *c = allocChannel();
    if (c == nullptr)
        return BT_NORESOURCES;
    c->module_id = module_id;
    c->psm = psm;
    memcpy(c->bd_addr, bdaddr, 6);
    if (cid != nullptr)
        *cid = c->local_cid;
    Link *l = linkByAddr(bdaddr);
    if (l == nullptr) {
        /* An ACL link the device manager already has needs no set-up. */
        bt_conn_t *conn = bt_stack_find_conn_by_addr(bdaddr);
        if (conn != nullptr && conn->acl.aclState == ACL_STATE_CONNECTED) {
            l = allocLink(bdaddr, c->local_cid);
            if (l != nullptr)
                l->handle = conn->acl.aclHandle;
        }
    }
    // With the link up, the request goes through the gate at once. The feature gathering that
    // comes first on a new link is skipped.
    if (l != nullptr && l->handle != 0) {
        c->local_transaction_identifier = host_l2cap_enc_derive_identifier();
        c->handle = l->handle;
        int r = requestOutgoing(c);
        if (r != 0 && r != BT_PENDING)
            freeChannel(c, 0);
        return r;
    }
    if (l != nullptr) {
        /* The link to this peer is still being set up for another channel:
         * its record is that channel's until the confirm. */
        freeChannel(c, 0);
        return BT_RETRY;
    }
    l = allocLink(bdaddr, c->local_cid);
    if (l == nullptr) {
        freeChannel(c, 0);
        return BT_NORESOURCES;
    }
    /* The peer's extended features are asked once the link is up; the
     * channel is set up after their answer. */
    l->op_pending = kOpGatherWaitsForLink;
    l->initiator = 1;
    c->state = KVRBT_L2_W4_LP_CONNECT_CFM;
    // The link record travels with the request and is named again in the confirm, so it must be
    // filled in before this call and must stay valid until then.
    int r = bt_stack_create_acl(bdaddr, l);
    if (r == 0 || r == BT_PENDING) {
        // 0 means the ACL link exists already. The confirm is then posted to L2CAP itself, so that
        // the set-up takes the same path as for a new link, and the caller sees BT_PENDING in both
        // cases. Without a connection record the handle is 0, which aclConfirm treats as a
        // failure.
        if (r == 0) {
            bt_conn_t *conn = bt_stack_find_conn_by_addr(bdaddr);
            l2cap_connect_cfm_msg_t m = {0, conn != nullptr ? conn->acl.aclHandle : UINT16(0), {}, l};
            memcpy(m.address, bdaddr, 6);
            host_send_message(MGR_CONNECT_CFM, BT_MODULE_MGR, BT_MODULE_L2CAP, sizeof(m), &m);
            r = BT_PENDING;
        }
        return r;
    }
    freeLink(l);
    freeChannel(c, 0);
    return r;
}

extern "C" int l2cap_connect_response(const UINT8 *, UINT16 cid, UINT16 response, UINT16 status)
{
    Channel *c = channel(cid);
    if (c == nullptr || c->state != KVRBT_L2_W4_L2CA_CONNECT_RSP)
        return BT_INVALIDPARAM;
    // If sending fails, the state is unchanged and the owner may answer again.
    if (sendConnectionResponse(c->handle, c->remote_transaction_identifier, c->local_cid, c->remote_cid, response,
                               status) != 0)
        return BT_NORESOURCES;
    // Response 0 opens configuration. Response 1 (pending) keeps the state, so the owner can give
    // its final answer later with another call. Any other response is a refusal and releases the
    // channel.
    if (response == 0)
        c->state = KVRBT_L2_CONFIG;
    else if (response != 1)
        freeChannel(c, 0);
    return 0;
}

extern "C" int l2cap_configure(UINT16 cid, UINT16 inMTU, UINT16 outFlushTimeout, UINT16 linkTimeout,
                               const l2cap_flow_spec_t *outFlow)
{
    Channel *c = channel(cid);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    // 2 means a request is still unanswered. A second one would replace its identifier, and the
    // peer's answer to the first would be dropped.
    if (c->config_req_path == 2)
        return BT_RETRY;
    bt_conn_t *conn = bt_stack_find_conn_by_handle(c->handle);
    if (conn == nullptr)
        return BT_INVALIDPARAM;
    if (c->state != KVRBT_L2_OPEN && c->state != KVRBT_L2_CONFIG)
        return BT_INVALIDPARAM;
    // A 0 for the MTU or the flush time-out keeps the value the channel already has.
    if (inMTU != 0)
        c->inMTU = inMTU;
    if (outFlushTimeout != 0)
        c->outFlush = outFlushTimeout;
    if (outFlow != nullptr) {
        if (c->outQOS == nullptr)
            c->outQOS = static_cast<l2cap_flow_spec_t *>(osi_calloc(sizeof(l2cap_flow_spec_t)));
        if (c->outQOS == nullptr)
            return BT_NORESOURCES;
        *c->outQOS = *outFlow;
    }
    if (c->mode == 255)
        c->mode = 0;
    /* The link's time-outs come first: a channel whose wish the link cannot
     * take sends no request. */
    if (linkTimeout != 0 && linkTimeout != kNoLinkTimeout) {
        const int r = bt_stack_set_link_timeout(conn, linkTimeout);
        if (r != 0)
            return r;
    }
    if (c->outFlush != 0) {
        const int r = bt_stack_update_flush_timeout(c->handle, &c->outFlush);
        if (r != 0)
            return r;
    }
    l2cap_pdu_t opts = {};
    // Only values given in this call are offered to the peer; stored ones are left out as 0 or
    // null. An MTU of 672 with no flush time-out and no flow therefore sends a single option.
    opts.mtu = inMTU != 0 ? c->inMTU : 0;
    opts.flush = outFlushTimeout != 0 ? c->outFlush : 0;
    opts.qos = outFlow != nullptr ? c->outQOS : nullptr;
    UINT8 d[4 + 32];
    bt_put_le16(d, c->remote_cid);
    bt_put_le16(d + 2, 0);
    const UINT16 n = UINT16(4 + host_l2cap_enc_insert_options(d + 4, &opts));
    c->local_transaction_identifier = host_l2cap_enc_derive_identifier();
    if (c->state == KVRBT_L2_OPEN)
        c->state = KVRBT_L2_CONFIG;
    // One timer covers both directions, so it starts only when neither is under way (0 not begun,
    // 3 agreed). With config_rsp_path at 1 the peer's request has already started it.
    if ((c->config_req_path == 0 || c->config_req_path == 3) && (c->config_rsp_path == 0 || c->config_rsp_path == 3))
        startCfgTimer(c);
    c->config_req_path = 2;
    int r = l2cap_send_signal(c->handle, L2CAP_CONFIGURATION_REQUEST, c->local_transaction_identifier, d, n);
    if (r == 0)
        startRtx(c);
    return r;
}

extern "C" int l2cap_configure_response(UINT16 cid, UINT16 outMTU, UINT16 response, const l2cap_flow_spec_t *inFlow)
{
    Channel *c = channel(cid);
    if (c == nullptr || c->state != KVRBT_L2_CONFIG)
        return BT_INVALIDPARAM;
    l2cap_pdu_t opts = {};
    opts.mtu = outMTU;
    opts.qos = const_cast<l2cap_flow_spec_t *>(inFlow);
    // The continuation flag is set on an acceptance given while no complete request is waiting,
    // that is, when config_rsp_path is not 1.
    const UINT16 flags = c->config_rsp_path != 1 && response == 0 ? 1 : 0;
    if (sendConfigResponse(c, flags, response, &opts) != 0)
        return BT_NORESOURCES;
    // After a refusal the path returns to 0, and the peer has to send a new request. An acceptance
    // of a complete request sets 3 and opens the channel if the peer has accepted ours too. With
    // the path at 0 only the MTU is stored.
    if (response != 0) {
        c->config_rsp_path = 0;
    } else if (c->config_rsp_path != 0) {
        c->config_rsp_path = 3;
        c->outMTU = outMTU != 0 ? outMTU : kDefaultOutMtu;
        if (c->config_req_path == 3) {
            stopCfgTimer(c);
            c->state = KVRBT_L2_OPEN;
        }
    } else {
        c->outMTU = outMTU != 0 ? outMTU : kDefaultOutMtu;
    }
    return 0;
}

extern "C" int l2_disconnect(UINT16 cid)
{
    BT_LOG("[L2CAP]-%s", __func__);
    Channel *c = channel(cid);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    // The AVCTP guard is released now and not at the peer's response, so a new control channel may
    // be opened meanwhile.
    if (c->psm == kAvctpPsm) {
        BT_LOG("%s avctp_l2cap_connection_flag clear", __func__);
        avctpChannelGone(cid);
    }
    // In other states no request is sent and 0 is returned. This also covers a channel that is
    // already waiting for the peer's Disconnection Response.
    if (c->state != KVRBT_L2_OPEN && c->state != KVRBT_L2_CONFIG && c->state != KVRBT_L2_W4_LP_CONNECT_CFM)
        return 0;
    c->local_transaction_identifier = host_l2cap_enc_derive_identifier();
    // If the peer never answers, this timer lets channelTimerExpired send the owner its disconnect
    // confirm and free the channel. It is stopped again if the request cannot be sent.
    startRtx(c);
    c->state = KVRBT_L2_W4_L2CAP_DISCON_RSP;
    UINT8 d[4];
    bt_put_le16(d, c->remote_cid);
    bt_put_le16(d + 2, c->local_cid);
    if (l2cap_send_signal(c->handle, L2CAP_DISCONNECTION_REQUEST, c->local_transaction_identifier, d, 4) != 0) {
        stopTimer(c);
        return BT_NORESOURCES;
    }
    return 0;
}

extern "C" int l2cap_connect_and_config(const UINT8 *bdaddr, UINT16 psm, UINT8 module_id,
                                        const l2_config_req_params_t *params)
{
    auto *h = static_cast<Helper *>(osi_calloc(sizeof(Helper)));
    if (h == nullptr)
        return BT_NORESOURCES;
    h->psm = psm;
    memcpy(h->bdaddr, bdaddr, 6);
    h->req = *params;
    h->config_state = CONN_INIT;
    int r = l2cap_connect_ex(bdaddr, psm, module_id, &h->cid);
    // The record joins the list only when the connection is under way. On failure it is freed, and
    // the return value is all the caller gets.
    if (r == 0 || r == BT_PENDING) {
        h->next = gHelpers;
        gHelpers = h;
    } else {
        osi_free(h);
    }
    return r;
}

extern "C" int l2cap_connect_response_and_config(const UINT8 *bdaddr, UINT16 cid, UINT16 response, UINT16 status,
                                                 const l2_config_req_params_t *params)
{
    Channel *c = channel(cid);
    auto *h = c != nullptr ? static_cast<Helper *>(osi_calloc(sizeof(Helper))) : nullptr;
    if (h == nullptr)
        return BT_NORESOURCES;
    h->cid = cid;
    h->psm = c->psm;
    memcpy(h->bdaddr, bdaddr, 6);
    h->req = *params;
    h->config_state = CONN_NONINIT;
    // Linked before the answer is sent: l2cap_connect_response frees the channel on a refusal,
    // with the flag for keeping the helper clear.
    h->next = gHelpers;
    gHelpers = h;
    int r = l2cap_connect_response(bdaddr, cid, response, status);
    BT_LOG("[l2_config]-%s ret %#x, response %#x", __func__, r, response);
    // Configuration begins only after an acceptance. With response 1 the channel is not yet in a
    // state l2cap_configure takes.
    if (r == 0 && response == 0)
        return l2cap_configure(cid, params->inMTUmax, params->flushTO, params->linkTO, nullptr);
    return r;
}

extern "C" void l2cap_configure_helper_conn_confirm(UINT16, const l2cap_ctrl_cb_args_t *args)
{
    Helper *h = helperFind(args->cid);
    Channel *c = channel(args->cid);
    if (h == nullptr)
        return;
    // On success the configuration request goes out and the helper waits for the peer. Result 1 is
    // only "pending", so nothing is done. A refusal, or a request that could not be sent, goes on
    // to the failure report below.
    int err = 0;
    if (args->result == 0) {
        err = l2cap_configure(args->cid, h->req.inMTUmax, h->req.flushTO, h->req.linkTO, nullptr);
        if (err == 0)
            return;
    } else if (args->result == 1) {
        return;
    }
    l2cap_ctrl_cb_args_t a = {};
    memcpy(a.BDAddress, h->bdaddr, 6);
    a.psm = h->psm;
    a.cid = h->cid;
    a.status = args->status;
    // A local configuration error takes precedence, since the peer's result is 0 in that case and
    // would read as success.
    a.result = UINT16(err != 0 ? err : args->result);
    const UINT8 owner = c != nullptr ? c->module_id : 0;
    // The helper is gone after this, so the event was filled in from it first, and the owner's
    // module was read before the channel is freed.
    helperRemove(args->cid);
    if (owner != 0)
        sendEvent(owner, L2CA_CONFIGURED_IND, a);
    if (c != nullptr)
        freeChannel(c, 1);
}

extern "C" void l2cap_configure_helper_indication(UINT16, const l2cap_ctrl_cb_args_t *args)
{
    Helper *h = helperFind(args->cid);
    Channel *c = channel(args->cid);
    if (h == nullptr || c == nullptr)
        return;
    // Chooses the outgoing MTU from the peer's value and the owner's limits, where a maximum of 0
    // means none. With limits 48 to 672, a peer MTU of 1000 gives 672, 500 stays 500, 30 is raised
    // to 48, and 0 gives 672. A value cut to the maximum skips the check against the minimum.
    const UINT16 m = args->mtu, lo = h->req.outMTUmin, hi = h->req.outMTUmax;
    UINT16 v;
    if (m == 0)
        v = hi != 0 ? hi : lo;
    else if (hi == 0 || m <= hi)
        v = m;
    else
        v = hi;
    if (m == 0 || hi == 0 || m <= hi)
        v = v < lo ? lo : v;
    h->outMTU = v;
    // The request is accepted in each case; only the MTU in the response may differ from the
    // peer's.
    l2cap_configure_response(args->cid, v, 0, nullptr);
    switch (h->config_state) {
    case CONN_INIT: h->config_state = CONN_INITFINISHIND; break;
    case CONN_INITFINISHCFM: h->config_state = CONN_INITFINISHBOTH; break;
    case CONN_NONINIT: h->config_state = CONN_NONINITFINISHIND; break;
    case CONN_NONINITFINISHCFM: h->config_state = CONN_NONINITFINISHBOTH; break;
    // The peer is configuring a channel that was already finished. This side sends its own request
    // again, and the new state keeps later rounds from reporting the channel as configured once
    // more.
    case CONN_INITFINISHBOTH:
    case CONN_NONINITFINISHBOTH:
        h->config_state = CONN_INCONNECT;
        l2cap_configure(args->cid, h->req.inMTUmax, h->req.flushTO, h->req.linkTO, nullptr);
        return;
    default: return;
    }
    if (h->config_state == CONN_INITFINISHBOTH || h->config_state == CONN_NONINITFINISHBOTH)
        helperConfigured(h, c);
}

extern "C" void l2cap_configure_helper_confirmation(UINT16, const l2cap_ctrl_cb_args_t *args)
{
    Helper *h = helperFind(args->cid);
    Channel *c = channel(args->cid);
    if (h == nullptr || c == nullptr)
        return;
    // The peer refused the values, and args holds its proposals or, where it made none, the
    // channel's own. The request is repeated with them; configResponse has already set
    // config_req_path to 0, so it is not turned away.
    if (args->result == 1) {
        l2cap_configure(args->cid, args->mtu, args->flushTimeout, h->req.linkTO, nullptr);
        return;
    }
    if (args->result != 0)
        return;
    switch (h->config_state) {
    case CONN_INIT: h->config_state = CONN_INITFINISHCFM; break;
    case CONN_INITFINISHIND: h->config_state = CONN_INITFINISHBOTH; break;
    case CONN_NONINIT: h->config_state = CONN_NONINITFINISHCFM; break;
    case CONN_NONINITFINISHIND: h->config_state = CONN_NONINITFINISHBOTH; break;
    default: break;
    }
    // Stored before helperConfigured reads them. Request and confirm can come in either order, and
    // the one that completes the pair sends the report.
    h->flushTO = args->flushTimeout;
    h->inMTU = args->mtu;
    if (h->config_state == CONN_INITFINISHBOTH || h->config_state == CONN_NONINITFINISHBOTH)
        helperConfigured(h, c);
}

// Returns 0 when the question was sent on a link that is up, BT_PENDING when an ACL link must be
// created first, and BT_RETRY when the link is busy or not yet up.
extern "C" int l2cap_getinfo(const UINT8 *bdaddr, UINT16 info_type, UINT8 srcModule)
{
    if (bdaddr == nullptr)
        return BT_INVALIDPARAM;
    Link *l = linkByAddr(bdaddr);
    if (l == nullptr) {
        /* An ACL link the device manager already has needs no set-up. */
        bt_conn_t *conn = bt_stack_find_conn_by_addr(bdaddr);
        if (conn != nullptr && conn->acl.aclState == ACL_STATE_CONNECTED) {
            l = allocLink(bdaddr, 0);
            if (l == nullptr)
                return BT_NORESOURCES;
            l->handle = conn->acl.aclHandle;
        }
    }
    if (l != nullptr) {
        /* One request at a time on a link, and none before it is up. */
        if (l->handle == 0 || l->op_pending != 0)
            return BT_RETRY;
        return askInfo(l, info_type, srcModule) == 0 ? 0 : BT_NORESOURCES;
    }
    l = allocLink(bdaddr, 0);
    if (l == nullptr)
        return BT_NORESOURCES;
    // The question is kept in the link record, from which linkReady sends it once the link is up.
    // If the link cannot be created, the record is freed below and the error returned.
    l->infoSrcModule = srcModule;
    l->info_type = info_type;
    l->op_pending = kOpInfoWaitsForLink;
    l->initiator = 1;
    const int r = bt_stack_create_acl(bdaddr, l);
    if (r == 0 || r == BT_PENDING)
        return BT_PENDING;
    freeLink(l);
    return r;
}
