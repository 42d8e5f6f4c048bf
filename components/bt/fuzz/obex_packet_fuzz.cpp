/* Fuzz target over OBEX's packet and header parsing: the input is a run of
 * steps as a peer and the controller make them, through the live layers (a
 * classic link, the peer's RFCOMM session, the File Transfer and Object
 * Push services registered). Each step is {kind, two-byte length, bytes}:
 *   0-1  an OBEX packet (or part of one) from the peer's client to this
 *        side's server, cut into RFCOMM frames of the channel's size;
 *   2-3  the same towards this side's File Transfer client, whose channel
 *        to the peer is open;
 *   4    a client operation (push, continue, folder listing, set path,
 *        pull, a new connect);
 *   5    a server answer (the profile's response, or automatic answers on
 *        or off);
 *   6    time passes (the sender's pacing timer);
 *   7    the controller returns ACL buffers and the peer grants RFCOMM
 *        credits.
 * Every header this side decodes lies inside the packet that carried it,
 * and every allocation the layers made for an input is given back when
 * they stop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bt_fuzz_support.h"

#include "bt_obex.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr UINT16 kHandle = 1;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};
constexpr UINT16 kPeerCid = 0x0041;
constexpr UINT16 kFrameSize = 120; /* the peer's frame size: packets span frames */

/* The frame being delivered: a header the layer reports must lie in it. */
const uint8_t *gFrame = nullptr;
size_t gFrameLen = 0;
void onHeader(bt_conn_t *, UINT8, UINT8, const UINT8 *data, UINT32 len)
{
    if (len == 0 || gFrame == nullptr)
        return;
    if (data == nullptr || data < gFrame || data + len > gFrame + gFrameLen)
        abort(); /* a header reported past the frame it came in */
}
void onConnected(bt_conn_t *, UINT8, UINT16) {}
void onDisconnected(bt_conn_t *, UINT8, UINT16) {}
void onProgress(bt_conn_t *, UINT8, UINT32) {}
void onError(bt_conn_t *, UINT8, UINT8) {}
const bt_ftp_cb_t kFtp = {onConnected, onDisconnected, onProgress, onProgress, onHeader, onError};
const bt_opp_cb_t kOpp = {onConnected, onDisconnected, onProgress, onHeader, onError};

void deliver(module_message_t *m);
void pump() { btfuzz::pump(deliver); }

/* RFCOMM data reach OBEX in the buffer they came in: the frame under check
 * is that buffer's payload. */
void deliver(module_message_t *m)
{
    switch (m->dest_id) {
    case BT_MODULE_L2CAP: bt_l2cap_module_msg_dispatch(m); break;
    case BT_MODULE_RFCOMM: bt_rfcomm_module_msg_dispatch(m); break;
    case BT_MODULE_SDP_SRV: bt_sdp_srv_module_msg_dispatch(m); break;
    case BT_MODULE_OBEX_CLI:
    case BT_MODULE_OBEX_SRV:
        gFrame = nullptr;
        if (m->msg_id == RSE_DATA_IND && m->length >= sizeof(st_t_RSE_Msg_Para_t)) {
            st_t_RSE_Msg_Para_t p;
            memcpy(&p, m->data, sizeof p);
            if (p.p_buf != nullptr) {
                gFrame = p.p_buf->data;
                gFrameLen = p.p_buf->len;
            }
        }
        if (m->dest_id == BT_MODULE_OBEX_CLI)
            bt_obex_cli_module_msg_dispatch(m);
        else
            bt_obex_srv_module_msg_dispatch(m);
        gFrame = nullptr;
        break;
    default: break;
    }
}

void peerPdu(UINT16 cid, const Bytes &payload)
{
    btfuzz::peerPdu(kHandle, cid, payload.data(), payload.size(), 1100, pump);
}

Bytes frame(UINT8 address, UINT8 control, const uint8_t *info, size_t n, int credits = -1)
{
    Bytes f = {address, control};
    if (n < 128) {
        f.push_back(uint8_t(n << 1 | 1));
    } else {
        f.push_back(uint8_t(n << 1));
        f.push_back(uint8_t(n >> 7));
    }
    if (credits >= 0)
        f.push_back(uint8_t(credits));
    f.insert(f.end(), info, info + n);
    const bool uih = (control & ~RFCOMM_PF) == RFCOMM_UIH;
    f.push_back(bt_rfcomm_fcs(f.data(), uih ? 2 : 3));
    return f;
}

/* The peer initiated the session: its frames carry C/R 1 for commands and
 * data, 0 for responses. */
UINT8 addr(UINT8 dlci, UINT8 cr) { return UINT8(dlci << 2 | cr << 1 | 1); }

/* The module's last signalling command with this code: identifier and the
 * first data word. */
void completed()
{
    const uint8_t e[] = {0x13, 5, 1, kHandle, 0, 60, 0};
    hci_data_t *h = btfuzz::received(e, sizeof e, 0);
    hci_event_flow_handle(h);
    host_buf_hci_buf_free(h);
    l2cap_tx_credits_returned();
    pump();
}

struct Session {
    UINT16 cid = 0;
    UINT8 serverDlci = 0; /* the peer's channel to this side's server */
    UINT8 clientDlci = 0; /* this side's client channel to the peer */
};

/* The module's own DLC set-up on the peer's session: its PN is answered
 * with the same values and its SABM with UA (the controller returning
 * ACL buffers as it goes). */
void answerModule(Session &s)
{

    for (int round = 0; round < 4; round++) {
        completed();
        std::vector<Bytes> sent;
        sent.swap(btfuzz::gSent);
        bool answered = false;
        for (const auto &a : sent) {
            if (a.size() < 12 || UINT16(a[6] | a[7] << 8) != kPeerCid)
                continue;
            bt_rfcomm_frame_t fr;
            Bytes f(a.begin() + 8, a.end());
            if (bt_rfcomm_parse_frame(f.data(), UINT16(f.size()), &fr) != 0)
                continue;
            const UINT8 dlci = UINT8(f[0] >> 2), control = UINT8(f[1] & ~RFCOMM_PF);
            if (dlci == 0 && control == RFCOMM_UIH && fr.info_len >= 10 && fr.info[0] == 0x83) {
                Bytes pn(fr.info, fr.info + fr.info_len);
                pn[0] = 0x81;
                pn[3] = uint8_t(0xE0); /* credit-based flow control accepted */
                pn[9] = 7;
                peerPdu(s.cid, frame(addr(0, 1), RFCOMM_UIH, pn.data(), pn.size()));
                answered = true;
            } else if (dlci != 0 && control == RFCOMM_SABM) {
                peerPdu(s.cid, frame(addr(dlci, 0), RFCOMM_UA | RFCOMM_PF, nullptr, 0));
                s.clientDlci = dlci;
                answered = true;
            }
        }
        if (!answered)
            break;
    }
}

/* The peer opens PSM 3, the multiplexer and a channel to the File Transfer
 * or Object Push server. */
bool openSession(Session &s, UINT16 uuid)
{
    const Bytes open = {0x02, 1, 4, 0, 0x03, 0x00, uint8_t(kPeerCid), uint8_t(kPeerCid >> 8)};
    peerPdu(L2CAP_SIGNALLING_CID, open);
    UINT8 id = 0;
    UINT16 unused = 0;
    if (!btfuzz::lastSignal(0x03, &id, &s.cid) || !btfuzz::lastSignal(0x04, &id, &unused))
        return false;
    const Bytes rsp = {0x05, id, 6, 0, uint8_t(s.cid), uint8_t(s.cid >> 8), 0, 0, 0, 0};
    const Bytes req = {0x04, 3, 8, 0, uint8_t(s.cid), uint8_t(s.cid >> 8), 0, 0, 0x01, 2, 0xF4, 0x01};
    peerPdu(L2CAP_SIGNALLING_CID, rsp);
    peerPdu(L2CAP_SIGNALLING_CID, req);
    peerPdu(s.cid, frame(addr(0, 1), RFCOMM_SABM | RFCOMM_PF, nullptr, 0));
    s.serverDlci = UINT8(obex_service_channel(uuid) * 2);
    const Bytes pn = {0x83, 0x11, s.serverDlci, 0xF0, 0, 0, uint8_t(kFrameSize), 0, 0, 7};
    peerPdu(s.cid, frame(addr(0, 1), RFCOMM_UIH, pn.data(), pn.size()));
    peerPdu(s.cid, frame(addr(s.serverDlci, 1), RFCOMM_SABM | RFCOMM_PF, nullptr, 0));
    return true;
}

/* OBEX bytes to a DLC, cut into frames of the channel's size. */
void obexBytes(const Session &s, UINT8 dlci, UINT8 cr, const uint8_t *p, size_t n)
{
    if (dlci == 0)
        return;
    size_t at = 0;
    do {
        const size_t len = n - at < kFrameSize ? n - at : kFrameSize;
        peerPdu(s.cid, frame(addr(dlci, cr), RFCOMM_UIH, p + at, len));
        at += len;
    } while (at < n);
}

void clientOperation(Session &s, bt_conn_t *c, const uint8_t *p, size_t n)
{
    const bt_ftp_if_t *ftp = btftp_get_interface();
    static const uint8_t kName[] = {0, 'f', 0, '.', 0, 't', 0, 'x', 0, 't', 0, 0};
    const UINT8 pick = n > 0 ? p[0] % 7 : 0;
    const UINT8 arg = n > 1 ? p[1] : 0;
    const uint8_t *data = n > 2 ? p + 2 : nullptr;
    const UINT32 len = n > 2 ? UINT32(n - 2) : 0;
    switch (pick) {
    case 0:
        ftp->set_file_infor(c, kName, sizeof kName, "text/plain", len + arg * 100u);
        ftp->push_object(c, data, len, 0);
        break;
    case 1: ftp->push_object(c, data, len, 1); break;
    case 2: ftp->get_folder(c); break;
    case 3: ftp->set_path(c, data, UINT16(len), UINT8(arg % 6)); break;
    case 4: ftp->pull_object(c, arg % 2 ? 3 : 0); break;
    case 5: btopp_get_interface()->put(c, data, len, arg % 2); break;
    default:
        /* Connect again: the peer's service is known, so the channel opens
         * at once. */
        if (bt_obex_t *o = bt_obex_alloc(c)) {
            o->sdp_status = 2;
            o->sdp_rfcom_ch = 1 + arg % 30;
            o->sdp_uuid = OBEX_UUID_FTP;
        }
        ftp->connect(c);
        break;
    }
    pump();
    answerModule(s);
}

void serverAnswer(bt_conn_t *c, const uint8_t *p, size_t n)
{
    const UINT8 pick = n > 0 ? p[0] % 4 : 0;
    const UINT8 code = n > 1 ? p[1] : OBEX_SUCCESS;
    const uint8_t *data = n > 3 ? p + 3 : nullptr;
    const UINT32 len = n > 3 ? UINT32(n - 3) : 0;
    switch (pick) {
    case 0: btftp_get_interface()->response(c, code, data, len, n > 2 ? p[2] % 8 : 0); break;
    case 1: btopp_get_interface()->response(c, code); break;
    case 2: btftp_get_interface()->autoaccept(c, code & 1); break;
    default: btopp_get_interface()->autoaccept(c, code & 1); break;
    }
    pump();
}

void credits(const Session &s)
{
    completed();
    for (UINT8 dlci : {s.serverDlci, s.clientDlci})
        if (dlci != 0)
            peerPdu(s.cid, frame(addr(dlci, 1), RFCOMM_UIH | RFCOMM_PF, nullptr, 0, 7));
}

void setUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    btfuzz::installStack();
    btfuzz::gKeepSent = true;
    bt_main_set_module(BT_MODULE_RFCOMM, bt_rfcomm_layer_ctrl, bt_rfcomm_module_msg_dispatch);
}

void linkEvent(const Bytes &e)
{
    hci_data_t *h = btfuzz::received(e.data(), e.size(), kHandle);
    hci_event_flow_handle(h);
    bt_mgr_handle_event(h);
    host_buf_hci_buf_free(h);
    pump();
}

void run(const uint8_t *data, size_t size)
{
    hci_read_buf_size_event_handle(600, 60, 8, 2);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_rfcomm_layer_ctrl(BT_LAYER_START);
    bt_obex_cli_layer_ctrl(BT_LAYER_START);
    btftp_get_interface()->init(&kFtp);
    btopp_get_interface()->init(&kOpp);
    for (UINT8 ch = 1; ch < 31; ch++)
        bt_stack_register_service_securitylevel(2, ch, 0);
    /* The peer's link: up for this input (time may drop it). */
    linkEvent({0x03, 11, 0, kHandle, 0, 1, 2, 3, 4, 5, 6, 1, 0});
    bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
    Session s;
    const UINT8 config = size > 0 ? data[0] : 0;
    if (c != nullptr && openSession(s, config & 1 ? OBEX_UUID_OPP : OBEX_UUID_FTP)) {
        /* This side's File Transfer client on the same session (it shares
         * the peer's OBEX record with the server). */
        if (config & 2) {
            const uint8_t connect[] = {6, 1};
            clientOperation(s, c, connect, sizeof connect);
        }
        for (size_t at = 1; at + 3 <= size;) {
            const UINT8 kind = data[at] % 8;
            size_t n = size_t(data[at + 1] | data[at + 2] << 8) % 1200;
            at += 3;
            if (n > size - at)
                n = size - at;
            const uint8_t *p = data + at;
            at += n;
            btfuzz::gSent.clear();
            if (bt_stack_find_conn_by_addr(kPeer) != c)
                break;
            switch (kind) {
            case 0:
            case 1: obexBytes(s, s.serverDlci, 1, p, n); break;
            case 2:
            case 3: obexBytes(s, s.clientDlci, 1, p, n); break;
            case 4: clientOperation(s, c, p, n); break;
            case 5: serverAnswer(c, p, n); break;
            case 6:
                uki_handle_expired_timers(1u + (n > 0 ? p[0] % 8 : 0));
                pump();
                break;
            default: credits(s); break;
            }
        }
    }
    linkEvent({0x05, 4, 0, kHandle, 0, 0x13});
    bt_obex_cli_layer_ctrl(BT_LAYER_STOP);
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_srv_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
    pump();
    btfuzz::gSent.clear();
    /* The commands the link's set-up queued: gone with the transport. */
    btfuzz::restartTransportAndTimers();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUpOnce();
    btfuzz::runCounted("obex_packet_fuzz", data, size, 8000, run);
    return 0;
}
