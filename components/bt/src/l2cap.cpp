/* L2CAP: the link and channel tables, their timers, the events to owner
 * modules, the owners' data interface, reassembly of inbound PDUs, framing
 * and segmentation of outbound ones, and the message entry of module 4. */
#include <string.h>

#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_osi.h"
#include "l2cap_internal.h"

namespace l2cap {
namespace {

// Moves data between the ACL link and the modules that own channels. Inbound fragments enter
// through host_l2cap_sar_data_ind, are gathered per link, and pass whole to deliver, which picks
// signalling, a fixed channel or the owner of a dynamic one. Outbound PDUs go through sendPdu into
// one queue, which drainTx empties as the controller grants credits. Links are found by handle or
// address and channels by CID, and timers carry those keys instead of pointers, so a late timer
// finds nothing rather than freed memory. The layer must be started before channels can be
// allocated.
Link *gLinks[L2CAP_MAX_LINKS];
// True only after allocLink found no free slot; a failed memory allocation leaves it false, so
// callers can tell the two apart.
bool kvrbt_l2_link_full;
// Indexed by CID minus L2CAP_FIRST_DYNAMIC_CID; a null entry is a free CID.
Channel **gChannels;
UINT8 gMaxChannel;
// The handle whose idle disconnect is pending, 0 for none. There is room for one, and freeChannel
// replaces it along with its timer.
UINT16 gDisconnectHandle;
UINT8 gDisconnectTimer;
/* ACL connect confirm held for 0.3 s (a second one overwrites it). */
l2cap_connect_cfm_msg_t gPendingCfm;
UINT8 gCfmTimer;

/* Outbound fragments waiting for controller credits, oldest first. */
constexpr unsigned kTxQueueMax = 64;
hci_data_t *gTxQueue[kTxQueueMax];
unsigned gTxHead, gTxCount;

/* Fragments leave in order, each under the credits of its link's
 * transport (LE links have buffers of their own in the controller). */
void drainTx()
{
    // The loop stops at the first fragment without credit, even if one behind it could go on the
    // other transport, since overtaking would break the queue's order. Credits are read again for
    // each fragment.
    while (gTxCount > 0) {
        hci_data_t *b = gTxQueue[gTxHead];
        const bool le = isLeHandle(b->hci_handle_flags & 0x0FFF);
        if ((le ? hci_get_acl_le_credits() : hci_get_acl_classic_credits()) == 0)
            return;
        gTxHead = (gTxHead + 1) % kTxQueueMax;
        gTxCount--;
        hci_acl_transmit(le ? HCI_TRANSPORT_LE : HCI_TRANSPORT_CLASSIC, b);
    }
}

// Frees the queued fragments of one handle, or all of them, and packs the rest from index 0 in
// their old order. With the head at 62 and four entries (62, 63, 0, 1), dropping the one at 63
// leaves three in slots 0 to 2.
void dropTx(UINT16 handle, bool all)
{
    unsigned kept = 0;
    hci_data_t *keep[kTxQueueMax];
    for (unsigned i = 0; i < gTxCount; i++) {
        hci_data_t *b = gTxQueue[(gTxHead + i) % kTxQueueMax];
        if (all || (b->hci_handle_flags & 0x0FFF) == handle)
            host_buf_hci_buf_free(b);
        else
            keep[kept++] = b;
    }
    gTxHead = 0;
    gTxCount = kept;
    memcpy(gTxQueue, keep, kept * sizeof(keep[0]));
}

// Also forgets an owed reject, so it can't be answered from the fragments of a later packet.
// segment_cid is left as it was.
void dropPartial(Link *l)
{
    host_buf_hci_buf_free(l->cur_buf);
    l->cur_buf = nullptr;
    l->cur_len = l->length = 0;
    l->owed_reject_cid = 0;
}

void dataLost(Channel *c)
{
    // 0xFFFF is the value allocChannel starts with and stands for a channel without a flush limit;
    // on other channels loss is expected and goes unreported.
    if (c != nullptr && c->outFlush == 0xFFFF) {
        l2cap_ctrl_cb_args_t a = {};
        a.cid = c->local_cid;
        sendEvent(c->module_id, L2CA_DATA_LOST_IND, a);
    }
}

/* A PDU of a dynamic channel could not be taken (longer than the channel's
 * MTU, or than its own header said). On a channel whose data must all
 * arrive the stream has a hole its owner cannot mend: the owner hears of
 * the loss and the channel is closed, rather than going on as if nothing
 * were missing. */
void pduLost(Channel *c)
{
    // The loss is reported first, while the channel and its owner's module id are still certain to
    // exist.
    dataLost(c);
    if (c != nullptr && c->outFlush == 0xFFFF)
        channelLost(c);
}

/* A signalling packet longer than the signalling MTU is not taken; the peer
 * hears a Command Reject "signalling MTU exceeded" under the identifier of
 * the packet's first command. A first fragment too short to hold that
 * identifier leaves the reject owed to the fragments that follow. */
void signallingTooLong(Link *l, UINT16 handle, UINT16 cid, const UINT8 *payload, UINT16 n)
{
    // Byte 0 of a command is its code and byte 1 its identifier, so two payload bytes are enough
    // to answer.
    if (n >= 2) {
        rejectMtuExceeded(handle, cid, payload[1]);
        return;
    }
    l->owed_reject_cid = cid;
    l->owed_reject_seen = UINT8(n);
}

/* A continuing fragment of a signalling packet whose reject is owed. */
void owedReject(Link *l, UINT16 handle, const hci_data_t *buf)
{
    // The identifier's index within this fragment: 1 if no payload byte has been seen, 0 if the
    // code byte has. After 0 bytes seen, a one-byte fragment only raises the count to 1, and the
    // next fragment supplies the identifier at index 0.
    const UINT8 at = UINT8(1 - l->owed_reject_seen);
    if (buf->len > at) {
        rejectMtuExceeded(handle, l->owed_reject_cid, buf->data[at]);
        l->owed_reject_cid = 0;
    } else {
        l->owed_reject_seen = UINT8(l->owed_reject_seen + buf->len);
    }
}

void idleDisconnectExpired(void *)
{
    gDisconnectTimer = 0;
    const UINT16 h = gDisconnectHandle;
    gDisconnectHandle = 0;
    // A channel may have been opened on the handle during the wait, so use is checked again here.
    // The link is looked up only after the disconnect call, in case that call already removed it.
    if (h != 0 && !handleInUse(h)) {
        bt_stack_disconnect(h, 0x13);
        if (Link *l = linkByHandle(h))
            freeLink(l);
    }
}

void channelTimer(void *cid)
{
    Channel *c = channel(UINT16(uintptr_t(cid)));
    if (c == nullptr)
        return;
    // The one-shot slot is already free again. Keeping its index would let a later stopTimer
    // cancel a timer that has since been given the same slot.
    c->timer_handle = 0;
    channelTimerExpired(c);
}

// Runs when configuration has not finished within the 20 s set by startCfgTimer, and gives the
// channel up by disconnecting it.
void cfgTimer(void *cid)
{
    Channel *c = channel(UINT16(uintptr_t(cid)));
    if (c == nullptr)
        return;
    c->config_timer_handle = 0;
    l2_disconnect(c->local_cid);
}

void linkTimer(void *handle)
{
    Link *l = linkByHandle(UINT16(uintptr_t(handle)));
    if (l == nullptr)
        return;
    l->timer_handle = 0;
    linkTimerExpired(l);
}

void cfmTimer(void *)
{
    gCfmTimer = 0;
    const UINT32 hs = bt_stack_get_host_state();
    if (hs == HOST_STATE_DISABLING || hs == HOST_CTRL_SHUTING_DOWN)
        return;
    // The link may have been freed while the confirm was held, so its pointer is only compared
    // with the table's entries and used once a match is found.
    for (Link *l : gLinks) {
        if (l != nullptr && l == gPendingCfm.tid) {
            aclConfirm(l, gPendingCfm.result, gPendingCfm.handle);
            return;
        }
    }
}

/* A dynamic channel belongs to the link it was opened on: a PDU that names
 * its CID on another link finds no channel (any device with a bare ACL link
 * could otherwise feed, move or close another peer's channel). */
Channel *channelOn(UINT16 cid, UINT16 handle)
{
    Channel *c = channel(cid);
    return c != nullptr && c->handle == handle ? c : nullptr;
}

/* Traffic on a link postpones its sniff mode. */
void refreshSniff(UINT16 handle)
{
    if (bt_conn_t *conn = bt_stack_find_conn_by_handle(handle))
        bt_stack_update_sniff_timer(conn);
}

/* A whole PDU for `cid`, in `buf` positioned at its payload. */
int deliver(Link *l, UINT16 cid, UINT16 handle, hci_data_t *buf)
{
    // Every path disposes of buf: it is freed here, handed to fixedDeliver, or handed to
    // sendEvent. An empty PDU is dropped without telling anyone and counts as success.
    if (buf->len == 0) {
        host_buf_hci_buf_free(buf);
        return 0;
    }
    // The signalling CIDs are tested before isFixedCid, so they never reach fixedDeliver.
    if (cid == L2CAP_SIGNALLING_CID) {
        signalling(handle, buf->data, buf->len);
        host_buf_hci_buf_free(buf);
        return 0;
    }
    if (cid == L2CAP_LE_SIGNALLING_CID) {
        leSignalling(handle, buf->data, buf->len);
        host_buf_hci_buf_free(buf);
        return 0;
    }
    if (isFixedCid(cid)) {
        fixedDeliver(handle, cid, buf);
        return 0;
    }
    Channel *c = channelOn(cid, handle);
    if (c == nullptr) {
        host_buf_hci_buf_free(buf);
        return BT_UNKNOWNERROR;
    }
    refreshSniff(handle);
    l2cap_ctrl_cb_args_t a = {};
    memcpy(a.BDAddress, l->bd_addr, 6);
    a.cid = cid;
    a.aclhandle = handle;
    a.p_buf = buf;
    sendEvent(c->module_id, L2CA_DATA_IND, a);
    return 0;
}

} // namespace

Link *linkByHandle(UINT16 handle)
{
    for (Link *l : gLinks) {
        // A link still waiting for its handle holds 0, so a lookup of 0 must not match it.
        if (l != nullptr && l->handle == handle && handle != 0)
            return l;
    }
    return nullptr;
}

Link *linkByAddr(const UINT8 *addr)
{
    for (Link *l : gLinks) {
        if (l != nullptr && memcmp(l->bd_addr, addr, 6) == 0)
            return l;
    }
    return nullptr;
}

bool linkTableFull() { return kvrbt_l2_link_full; }

// Returns a blank record for the address. An existing record is reused in place, so pointers to it
// stay good, but its handle, pending CID and partial PDU are lost. Null means a full table or no
// memory.
Link *allocLink(const UINT8 *addr, UINT16 pending_cid)
{
    kvrbt_l2_link_full = false;
    Link *l = linkByAddr(addr);
    if (l == nullptr) {
        Link **slot = nullptr;
        for (Link *&s : gLinks) {
            if (s == nullptr) {
                slot = &s;
                break;
            }
        }
        if (slot == nullptr) {
            BT_LOG("[bt_l2cap] %s  no resource", __func__);
            kvrbt_l2_link_full = true;
            return nullptr;
        }
        l = static_cast<Link *>(osi_calloc(sizeof(Link)));
        if (l == nullptr) {
            BT_LOG("[bt_l2cap] %s  malloc fail", __func__);
            return nullptr;
        }
        *slot = l;
    } else {
        // The buffer and timer must be let go before the record is wiped below, which would lose
        // the only references to them.
        host_buf_hci_buf_free(l->cur_buf);
        if (l->timer_handle != 0)
            uki_cancel_timer(l->timer_handle);
    }
    *l = Link{};
    memcpy(l->bd_addr, addr, 6);
    l->pending_cid = pending_cid;
    return l;
}

// The record is freed only if the table holds it; a pointer not found there is left alone.
void freeLink(Link *l)
{
    BT_LOG("[bt_l2cap]%s p_link- %x", __func__, unsigned(uintptr_t(l)));
    for (Link *&s : gLinks) {
        if (s == l) {
            stopLinkRtx(l);
            host_buf_hci_buf_free(l->cur_buf);
            osi_free(l);
            s = nullptr;
        }
    }
}

// Null for a CID outside the dynamic range, for a free slot, and while the layer is stopped, so
// callers need only this one check.
Channel *channel(UINT16 cid)
{
    if (gChannels == nullptr || cid < L2CAP_FIRST_DYNAMIC_CID || cid >= L2CAP_FIRST_DYNAMIC_CID + gMaxChannel)
        return nullptr;
    return gChannels[cid - L2CAP_FIRST_DYNAMIC_CID];
}

UINT8 maxChannels() { return gMaxChannel; }

// Takes the lowest free slot, so a CID just released can be given out again at once. The caller
// still has to fill in the handle, owner and remote CID.
Channel *allocChannel()
{
    if (gChannels == nullptr)
        return nullptr;
    for (UINT8 i = 0; i < gMaxChannel; i++) {
        if (gChannels[i] != nullptr)
            continue;
        auto *c = static_cast<Channel *>(osi_calloc(sizeof(Channel)));
        if (c == nullptr)
            return nullptr;
        c->local_cid = UINT16(L2CAP_FIRST_DYNAMIC_CID + i);
        c->mode = 255;
        c->state = KVRBT_L2_CLOSED;
        c->inMTU = btu_get_bt_stack_config()->l2cap_config.max_in_mtu;
        // 672 is the MTU L2CAP assumes until the peer configures another.
        c->outMTU = 672;
        c->inFlush = c->outFlush = 0xFFFF;
        gChannels[i] = c;
        return c;
    }
    return nullptr;
}

// Looks at dynamic channels only; traffic on fixed channels does not make a handle count as used.
bool handleInUse(UINT16 handle)
{
    for (UINT8 i = 0; gChannels != nullptr && i < gMaxChannel; i++) {
        if (gChannels[i] != nullptr && gChannels[i]->handle == handle)
            return true;
    }
    return false;
}

// Bit 0x02 in flags skips helperRemove, and bit 0x01 arms the idle disconnect if this was the
// handle's last channel. Both timers are stopped before the memory goes.
void freeChannel(Channel *c, UINT8 flags)
{
    if (c == nullptr || channel(c->local_cid) != c)
        return;
    if (!(flags & 0x02))
        helperRemove(c->local_cid);
    osi_free(c->outQOS);
    stopTimer(c);
    stopCfgTimer(c);
    avctpChannelGone(c->local_cid);
    // The slot is emptied before handleInUse runs below; otherwise the channel being freed would
    // count as a user of its own handle.
    gChannels[c->local_cid - L2CAP_FIRST_DYNAMIC_CID] = nullptr;
    const UINT16 handle = c->handle;
    osi_free(c);
    if ((flags & 0x01) && handle != 0 && !handleInUse(handle)) {
        gDisconnectHandle = handle;
        if (gDisconnectTimer != 0)
            uki_cancel_timer(gDisconnectTimer);
        // The link gets 0.5 s in which a new channel can keep it alive; idleDisconnectExpired
        // checks for one.
        gDisconnectTimer = uki_timer_create(5, idleDisconnectExpired, nullptr, UKI_TIMER_ONESHOT);
    }
}

// For L2CA_DATA_IND the buffer goes with the message. If sending fails it is freed here, so the
// caller must not touch p_buf afterwards in either case.
void sendEvent(UINT8 module, UINT16 event, const l2cap_ctrl_cb_args_t &args)
{
    l2cap_ctrl_cb_args_t copy = args;
    if (host_send_message(event, BT_MODULE_L2CAP, module, sizeof(copy), &copy) != 0 && event == L2CA_DATA_IND)
        host_buf_hci_buf_free(args.p_buf); /* nobody will get it */
}

void startRtx(Channel *c)
{
    // A running timer is pushed back to 13 s in its own slot. If the change is refused because the
    // slot is no longer in use, a new timer is created instead.
    if (c->timer_handle != 0 && uki_change_timer(c->timer_handle, 130) == 0) {
        c->timer_active = 1;
        return;
    }
    c->timer_handle = uki_timer_create(130, channelTimer, reinterpret_cast<void *>(uintptr_t(c->local_cid)),
                                       UKI_TIMER_ONESHOT);
    c->timer_active = 1;
}

void startErtx(Channel *c)
{
    stopTimer(c);
    // 80 tenths, that is 8 s. timer_active tells the channel's timers apart, as they share one
    // handle: 1 from startRtx, 2 from here, 3 from startRequestRetry.
    c->timer_handle = uki_timer_create(80, channelTimer, reinterpret_cast<void *>(uintptr_t(c->local_cid)),
                                       UKI_TIMER_ONESHOT);
    c->timer_active = 2;
}

void startRequestRetry(Channel *c, UINT8 tenths)
{
    stopTimer(c);
    c->timer_handle = uki_timer_create(tenths, channelTimer, reinterpret_cast<void *>(uintptr_t(c->local_cid)),
                                       UKI_TIMER_ONESHOT);
    c->timer_active = 3;
}

void stopTimer(Channel *c)
{
    if (c->timer_handle != 0)
        uki_cancel_timer(c->timer_handle);
    // The handle is cleared along with the timer, since the slot can be reused by others as soon
    // as it is cancelled.
    c->timer_handle = 0;
    c->timer_active = 0;
}

void startCfgTimer(Channel *c)
{
    // A running timer is not restarted, so the 20 s cover the configuration from its first start,
    // however many exchanges it takes.
    if (c->config_timer_handle == 0)
        c->config_timer_handle = uki_timer_create(200, cfgTimer, reinterpret_cast<void *>(uintptr_t(c->local_cid)),
                                                  UKI_TIMER_ONESHOT);
}

void stopCfgTimer(Channel *c)
{
    if (c->config_timer_handle != 0)
        uki_cancel_timer(c->config_timer_handle);
    c->config_timer_handle = 0;
}

void startLinkRtx(Link *l)
{
    stopLinkRtx(l);
    // The handle must already be set on the link: it is the key linkTimer searches by, and 0 finds
    // no link.
    l->timer_handle = uki_timer_create(130, linkTimer, reinterpret_cast<void *>(uintptr_t(l->handle)),
                                       UKI_TIMER_ONESHOT);
}

void stopLinkRtx(Link *l)
{
    if (l->timer_handle != 0)
        uki_cancel_timer(l->timer_handle);
    l->timer_handle = 0;
}

/* 0 when the PDU is queued (the buffer is L2CAP's); on failure the buffer is
 * the caller's again, as it came. */
int sendPdu(UINT16 handle, UINT16 cid, hci_data_t *buf)
{
    // The payload length is taken before the header space is opened. The buffer must have 4 spare
    // bytes in front of its data, as l2cap_get_write_buffer leaves.
    const UINT16 payload = buf->len;
    host_buf_release_header(buf, 4);
    bt_put_le16(buf->data, payload);
    bt_put_le16(buf->data + 2, cid);
    const UINT32 total = UINT32(payload) + 4;
    UINT16 frag = hci_get_context()->acl_data_size;
    // An LE link uses the LE buffer size if the controller reported one, and otherwise shares the
    // classic size.
    if (isLeHandle(handle) && hci_get_context()->le_acl_data_size != 0)
        frag = UINT16(hci_get_context()->le_acl_data_size);
    if (frag == 0 || frag >= total) {
        if (gTxCount >= kTxQueueMax) {
            /* Refused: the buffer goes back to the caller as it came. */
            host_buf_reserve_header(buf, 4);
            return BT_NORESOURCES;
        }
        // The low 12 bits hold the handle; 0x2000 marks a start fragment and 0x1000 a continuing
        // one.
        buf->hci_handle_flags = UINT16((handle & 0x0FFF) | 0x2000);
        gTxQueue[(gTxHead + gTxCount++) % kTxQueueMax] = buf;
        drainTx();
        return 0;
    }
    /* Fragments of the controller's ACL size: a start and continuations. */
    const unsigned n = unsigned((total + frag - 1) / frag);
    // Room for all fragments is checked beforehand, so a PDU is queued whole or not at all; this
    // also keeps n within parts. A payload of 672 makes 676 bytes, and with 255-byte fragments n
    // is 3: 255, 255 and 166.
    if (gTxCount + n > kTxQueueMax) {
        host_buf_reserve_header(buf, 4);
        return BT_NORESOURCES;
    }
    hci_data_t *parts[kTxQueueMax];
    for (unsigned i = 0; i < n; i++) {
        const UINT32 at = i * frag;
        const UINT16 len = UINT16(total - at < frag ? total - at : frag);
        parts[i] = host_buf_get_hci_buf(HCI_PKT_ACL, UINT16((handle & 0x0FFF) | (i == 0 ? 0x2000 : 0x1000)), len);
        if (parts[i] == nullptr) {
            // The fragments are copies, so dropping those made so far leaves the caller's buffer
            // intact to be returned.
            for (unsigned j = 0; j < i; j++)
                host_buf_hci_buf_free(parts[j]);
            host_buf_reserve_header(buf, 4);
            return BT_NORESOURCES;
        }
        memcpy(parts[i]->data, buf->data + at, len);
    }
    // Freed only now that no step can fail any more; from here the PDU counts as sent.
    host_buf_hci_buf_free(buf);
    for (unsigned i = 0; i < n; i++)
        gTxQueue[(gTxHead + gTxCount++) % kTxQueueMax] = parts[i];
    drainTx();
    return 0;
}

// Zeroes the module's timer handles without cancelling them, so stopLayer cancels both first.
void resetTables()
{
    for (Link *&l : gLinks) {
        if (l != nullptr) {
            stopLinkRtx(l);
            host_buf_hci_buf_free(l->cur_buf);
            osi_free(l);
            l = nullptr;
        }
    }
    dropTx(0, true);
    kvrbt_l2_link_full = false;
    gDisconnectHandle = 0;
    gDisconnectTimer = 0;
    gCfmTimer = 0;
}

// Allocates a new channel table without freeing an old one, so stopLayer must have run before any
// restart.
void startLayer()
{
    resetTables();
    signallingReset();
    gMaxChannel = btu_get_bt_stack_config()->l2cap_config.max_channel;
    // At least one entry is requested, so a null result means only lack of memory. gMaxChannel
    // then drops to 0 and no channel can be found or allocated.
    gChannels = static_cast<Channel **>(osi_calloc(sizeof(Channel *) * (gMaxChannel == 0 ? 1 : gMaxChannel)));
    if (gChannels == nullptr)
        gMaxChannel = 0;
}

void stopLayer()
{
    for (UINT8 i = 0; gChannels != nullptr && i < gMaxChannel; i++) {
        // Flags 0 lets each channel's helper entry go but arms no idle disconnect during the
        // shutdown.
        if (gChannels[i] != nullptr)
            freeChannel(gChannels[i], 0);
    }
    osi_free(gChannels);
    gChannels = nullptr;
    gMaxChannel = 0;
    helperRemoveAll();
    if (gDisconnectTimer != 0)
        uki_cancel_timer(gDisconnectTimer);
    if (gCfmTimer != 0)
        uki_cancel_timer(gCfmTimer);
    resetTables();
}

} // namespace l2cap

using namespace l2cap;

extern "C" int l2cap_send_signal(UINT16 handle, UINT8 code, UINT8 identifier, const UINT8 *data, UINT16 data_len)
{
    // The 4 bytes subtracted are the command header: code, identifier and a 16-bit length.
    if (data_len > L2CAP_SIGNALLING_MTU - 4)
        return BT_INVALIDPARAM;
    // 8 is the L2CAP header plus the command header; the first 4 bytes are reserved below for
    // sendPdu to fill.
    hci_data_t *buf = host_buf_get_hci_buf(HCI_PKT_ACL, handle, UINT16(8 + data_len));
    if (buf == nullptr)
        return BT_NORESOURCES;
    host_buf_reserve_header(buf, 4);
    UINT8 *p = buf->data;
    p[0] = code;
    p[1] = identifier;
    bt_put_le16(p + 2, data_len);
    if (data_len > 0)
        memcpy(p + 4, data, data_len);
    const int r = sendPdu(handle, L2CAP_SIGNALLING_CID, buf);
    // sendPdu returns a refused buffer to its caller, and this function's own caller never sees
    // it, so it is freed here.
    if (r != 0)
        host_buf_hci_buf_free(buf);
    return r;
}

extern "C" void l2cap_tx_credits_returned(void) { drainTx(); }

// Takes over buf on every path. A flags value of 0x1000 continues a PDU and 0x2000 or above starts
// one; the start decides whether the PDU is accepted, before memory is set aside for it.
extern "C" int host_l2cap_sar_data_ind(UINT16 handle, hci_data_t *buf, UINT16 flags)
{
    BT_LOG("%s, handle: %d", __func__, handle);
    if (buf == nullptr)
        return BT_UNKNOWNERROR;
    Link *l = linkByHandle(handle);
    if (l == nullptr) {
        /* A handle the device manager does not know is no link of ours. */
        bt_conn_t *conn = bt_stack_find_conn_by_handle(handle);
        UINT8 peer[6];
        if (conn != nullptr) {
            memcpy(peer, conn->dev.bdAddress, 6);
        } else if (!leLinkAddr(handle, peer)) {
            BT_LOG("%s,BT_INVALIDPARAM,handle:%d,", __func__, handle);
            host_buf_hci_buf_free(buf);
            return BT_INVALIDPARAM;
        }
        /* A record already waiting for this link (its confirm comes a
         * moment later) keeps what it waits to do: only the handle is new. */
        l = linkByAddr(peer);
        // A record that already carries another handle belongs to an earlier connection and is
        // reset by allocLink.
        if (l == nullptr || l->handle != 0)
            l = allocLink(peer, 0);
        if (l == nullptr) {
            host_buf_hci_buf_free(buf);
            return BT_NORESOURCES;
        }
        l->handle = handle;
    }
    if (buf->len == 0) {
        host_buf_hci_buf_free(buf);
        return BT_UNKNOWNERROR;
    }
    if (flags == 0x1000) { /* continuing fragment */
        // With no PDU being gathered, this is the rest of one already refused. It is dropped
        // quietly, except that it may carry the identifier for an owed reject.
        if (l->cur_buf == nullptr) {
            if (l->owed_reject_cid != 0)
                owedReject(l, handle, buf);
            host_buf_hci_buf_free(buf);
            return 0;
        }
        // Added in 32 bits, since the sum of two 16-bit lengths could wrap and pass the test.
        if (UINT32(l->cur_len) + buf->len > l->length) {
            Channel *c = channelOn(l->segment_cid, handle);
            dropPartial(l);
            host_buf_hci_buf_free(buf);
            pduLost(c);
            return 0;
        }
        memcpy(l->cur_buf->data + l->cur_len, buf->data, buf->len);
        l->cur_len = UINT16(l->cur_len + buf->len);
        host_buf_hci_buf_free(buf);
        if (l->cur_len == l->length) {
            // The PDU is detached from the link before delivery. Otherwise a link freed during
            // handling would free the buffer a second time.
            hci_data_t *pdu = l->cur_buf;
            l->cur_buf = nullptr;
            l->cur_len = l->length = 0;
            deliver(l, l->segment_cid, handle, pdu);
        }
        return 0;
    }
    if (flags < 0x2000) {
        host_buf_hci_buf_free(buf);
        return BT_INVALIDPARAM;
    }
    // A start fragment ends whatever was unfinished on the link, so each link gathers one PDU at a
    // time.
    dropPartial(l);
    if (buf->len < 4) {
        host_buf_hci_buf_free(buf);
        return BT_PROTOERROR;
    }
    const UINT16 length = bt_get_le16(buf->data), cid = bt_get_le16(buf->data + 2);
    const UINT16 n = UINT16(buf->len - 4);
    int err = 0;
    Channel *c = nullptr;
    // The header's length counts the payload alone. A fragment carrying more than that is refused,
    // while one carrying less has continuations to come.
    if (length < n) {
        err = BT_PROTOERROR;
        pduLost(channelOn(cid, handle));
    } else if (cid == L2CAP_SIGNALLING_CID || cid == L2CAP_LE_SIGNALLING_CID) {
        if (length > L2CAP_SIGNALLING_MTU) {
            err = BT_PROTOERROR;
            signallingTooLong(l, handle, cid, buf->data + 4, n);
        }
    } else if (cid == 0x0002) {
        if (length > btu_get_bt_stack_config()->l2cap_config.max_broadcast_mtu + 4)
            err = BT_PROTOERROR;
    } else if (isFixedCid(cid)) {
        if (!fixedAccepts(cid, length))
            err = BT_PROTOERROR;
    } else if ((c = channelOn(cid, handle)) == nullptr) {
        err = BT_INVALIDPARAM;
    } else if (c->inMTU < length) {
        // Refusing an oversized PDU at its first fragment keeps the reassembly buffer within the
        // channel's own MTU.
        err = BT_PROTOERROR;
        pduLost(c);
    }
    if (err != 0) {
        BT_LOG("%s, dropped: length %d, fragment %d, cid %#x", __func__, length, n, cid);
        host_buf_hci_buf_free(buf);
        return err;
    }
    if (length == n) {
        /* The whole PDU in one fragment: delivered in its own buffer. */
        host_buf_reserve_header(buf, 4);
        return deliver(l, cid, handle, buf);
    }
    // Sized for the whole payload. With length 500 and 27-byte fragments, the first gives 23 bytes
    // after the header, 17 more bring it to 482, and a last one of 18 completes it. If allocation
    // fails, the continuations find no buffer and are dropped.
    l->cur_buf = host_buf_get_hci_buf(HCI_PKT_ACL, handle, length);
    if (l->cur_buf == nullptr) {
        host_buf_hci_buf_free(buf);
        return BT_UNKNOWNERROR;
    }
    memcpy(l->cur_buf->data, buf->data + 4, n);
    l->cur_len = n;
    l->length = length;
    l->segment_cid = cid;
    host_buf_hci_buf_free(buf);
    return 0;
}

extern "C" int l2cap_get_write_buffer(UINT16 cid, UINT16 len, hci_data_t **buf)
{
    *buf = nullptr;
    int fixedResult = 0;
    if (fixedWriteBuffer(cid, len, buf, &fixedResult))
        return fixedResult;
    Channel *c = channel(cid);
    if (c == nullptr) {
        BT_LOG("[hci_bufalloc] - %s, l2cp get channel failed cid %#X", __func__, cid);
        return BT_INVALIDPARAM;
    }
    // Keeps len + 4 below from wrapping in 16 bits. The peer's MTU is not checked until
    // l2cap_write.
    if (len > 0xFFFF - 12)
        return BT_NORESOURCES;
    /* Room for the L2CAP header in front; outbound fragments wait for
     * controller credits in L2CAP's queue, so no credit is needed here. */
    *buf = host_buf_get_hci_buf(HCI_PKT_ACL, c->handle, UINT16(len + 4));
    if (*buf == nullptr)
        return BT_NORESOURCES;
    host_buf_reserve_header(*buf, 4);
    return 0;
}

extern "C" int l2cap_get_flushable_writebuffer(UINT16 cid, UINT16 len, hci_data_t **buf)
{
    return l2cap_get_write_buffer(cid, len, buf);
}

// For a dynamic channel, 0 means L2CAP now owns the buffer, while any error leaves it with the
// caller to free or try again. BT_RETRY means the channel exists but is not open.
extern "C" int l2cap_write(UINT16 cid, hci_data_t *buf)
{
    int fixedResult = 0;
    if (fixedWrite(cid, buf, &fixedResult))
        return fixedResult;
    Channel *c = channel(cid);
    if (c == nullptr || buf == nullptr)
        return BT_INVALIDPARAM;
    if (c->state != KVRBT_L2_OPEN)
        return BT_RETRY;
    if (buf->len > c->outMTU) {
        BT_LOG("%s, length %d above the peer's MTU %d", __func__, buf->len, c->outMTU);
        return BT_INVALIDPARAM;
    }
    // At least 8 bytes must lie ahead of the payload, of which sendPdu uses 4 for the L2CAP
    // header.
    if (buf->flags != HCI_BUF_FLAG_HOST || buf->data - buf->base < 8)
        return BT_INVALIDPARAM;
    refreshSniff(c->handle);
    return sendPdu(c->handle, c->remote_cid, buf);
}

extern "C" int l2cap_free_write_buffer(hci_data_t *buf)
{
    host_buf_hci_buf_free(buf);
    return 0;
}

// Tells only whether the channel exists, not how full the send queue is, so l2cap_write can still
// answer BT_NORESOURCES.
extern "C" int l2cap_have_buffer(UINT16 cid, UINT16) { return channel(cid) != nullptr ? 1 : BT_NORESOURCES; }

extern "C" int host_l2cap_utils_out_mtu(UINT16 cid, UINT16 *mtu)
{
    if (fixedOutMtu(cid, mtu))
        return 0;
    Channel *c = channel(cid);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    *mtu = c->outMTU;
    return 0;
}

extern "C" int l2cap_retrieve_handle(UINT16 cid, UINT16 *handle)
{
    Channel *c = channel(cid);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    *handle = c->handle;
    return 0;
}

extern "C" int l2cap_channel_state(UINT16 cid)
{
    Channel *c = channel(cid);
    return c == nullptr ? -1 : c->state;
}

// Maps a PSM to the module that receives its events. Paired PSMs share a module, as 0x0011 and
// 0x0013 both give 14; 0 means nobody is registered here.
extern "C" UINT8 host_l2cap_psm_get_module_id(UINT16 psm)
{
    switch (psm) {
    case 0x0001: return 7;
    case 0x0003: return 8;
    case 0x000F: return 18;
    case 0x0011:
    case 0x0013: return 14;
    case 0x0017:
    case 0x001B: return 12;
    case 0x0019: return 11;
    case 0x001F: return 19;
    case 0x1001:
    case 0x1003: return 10;
    case 0x2001:
    case 0x2003: return 17;
    default: return 0;
    }
}

extern "C" void bt_l2cap_module_msg_dispatch(module_message_t *msg)
{
    switch (msg->msg_id) {
    case HCI_ACL_MSG: {
        auto *d = static_cast<l2cap_data_msg_t *>(msg->data);
        host_l2cap_sar_data_ind(d->handle, d->pdu, d->flags);
        break;
    }
    case MGR_CONNECT_CFM:
        if (msg->length >= sizeof(l2cap_connect_cfm_msg_t)) {
            memcpy(&gPendingCfm, msg->data, sizeof(gPendingCfm));
            // A newer confirm replaces the held one and starts the 0.3 s again.
            if (gCfmTimer != 0)
                uki_cancel_timer(gCfmTimer);
            gCfmTimer = uki_timer_create(3, cfmTimer, nullptr, UKI_TIMER_ONESHOT);
        }
        break;
    case MGR_ACCESS_CNF:
        if (msg->length >= sizeof(mgr_access_cnf_t)) {
            mgr_access_cnf_t m;
            memcpy(&m, msg->data, sizeof(m));
            // The message's handle field can hold more than 16 bits; a larger value is ignored, as
            // cutting it down could hit another link.
            if (m.handle <= 0xFFFF)
                accessConfirm(UINT16(m.handle), m.direction, m.status);
        }
        break;
    case MGR_DISCONNECT_IND: {
        // Here data is the value itself, not a pointer: the handle in the low 12 bits and the
        // reason from bit 16. 0x00130041 gives handle 0x041 and reason 0x13.
        const UINT32 v = UINT32(uintptr_t(msg->data));
        const UINT16 handle = UINT16(v & 0x0FFF);
        // Queued fragments go first: left at the head, they could hold up other links or be sent
        // on a later connection with the same handle.
        dropTx(handle, false);
        avctpGuardClear();
        connectionLost(handle, UINT8(v >> 16));
        break;
    }
    default: break;
    }
}

extern "C" void host_l2cap_layer_ctrl(UINT8 flag)
{
    // Start also stops first, so a second start cannot leak the channel table. If several flags
    // are set, start and restart win over stop.
    if (flag & BT_LAYER_START) {
        stopLayer();
        startLayer();
    } else if (flag & BT_LAYER_RESTART) {
        stopLayer();
        startLayer();
    } else if (flag & BT_LAYER_STOP) {
        stopLayer();
    }
}
