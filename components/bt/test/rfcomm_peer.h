/* A scripted RFCOMM peer for the host stack's tests: a recording HAL, one
 * ACL link, the peer's L2CAP channel to PSM 3 and its multiplexer, frames
 * with their FCS, and what the module sent, frame by frame. The module's
 * RSE events to the test's owner module are logged (and its connections
 * accepted unless told otherwise). */
#ifndef BT_RFCOMM_PEER_H
#define BT_RFCOMM_PEER_H

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bt_hfp.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_obex.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"
#include "bt_spp.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace rfcommpeer {

using Bytes = std::vector<UINT8>;
constexpr UINT8 kOwner = 30; /* the test's own ports */
constexpr UINT16 kHandle = 1;
constexpr UINT16 kPeerCid = 0x0070;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

struct Rse {
    UINT16 id;
    st_t_RSE_Msg_Para_t m;
    Bytes data;
};

/* What one test saw (host memory). */
struct Log {
    std::vector<Rse> rse;
    std::vector<Bytes> frames;  /* RFCOMM frames the module sent */
    std::vector<Bytes> signals; /* its L2CAP signalling commands */
    UINT16 cid = 0;            /* the module's channel */
    bool acceptConnections = true;
} *gLog;

struct SppSeen {
    int connected = 0, disconnected = 0;
    Bytes data;
    std::vector<UINT16> resend, mtu;
} *gSpp;

void owner(module_message_t *msg)
{
    Rse e{msg->msg_id, {}, {}};
    if (msg->msg_id == RSE_CONNECT_IND) {
        auto *m = static_cast<st_t_RSE_Msg_Para_t *>(msg->data);
        e.m = *m;
        if (gLog->acceptConnections)
            rse_srv_connect_response(m->address, m->dlci, 1);
        osi_free(m);
        msg->data = nullptr;
    } else if (msg->length >= sizeof(st_t_RSE_Msg_Para_t)) {
        memcpy(&e.m, msg->data, sizeof(e.m));
        if (msg->msg_id == RSE_DATA_IND) {
            sim::HostAllocScope host;
            e.data.assign(e.m.p_buf->data, e.m.p_buf->data + e.m.p_buf->len);
        }
        if (msg->msg_id == RSE_DATA_IND)
            rse_free_write_buffer(e.m.p_buf);
    }
    sim::HostAllocScope host;
    gLog->rse.push_back(e);
}

inline void pump()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_RFCOMM)
            bt_rfcomm_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_SPP)
            bt_spp_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_HFP)
            bt_hfp_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_OBEX_CLI)
            bt_obex_cli_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_OBEX_SRV)
            bt_obex_srv_module_msg_dispatch(m);
        else if (m->dest_id == kOwner)
            owner(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

hci_data_t *acl(const Bytes &bytes) { return bttest::receivedAcl(kHandle, bytes); }

void completed(UINT8 n)
{
    bttest::packetsCompleted(kHandle, n);
    pump();
}

/* The module's packets since the last call: signalling commands are
 * returned, RFCOMM frames go to the log. */
std::vector<Bytes> drain()
{
    std::vector<Bytes> signals;
    for (int round = 0; round < 50; round++) {
        std::vector<bttest::Sent> s;
        {
            sim::HostAllocScope host;
            s.swap(bttest::sent());
        }
        if (s.empty())
            break;
        UINT8 n = 0;
        for (auto &p : s) {
            if (p.type != HCI_PKT_ACL || p.bytes.size() < 8)
                continue;
            n++;
            const UINT16 cid = UINT16(p.bytes[6] | p.bytes[7] << 8);
            sim::HostAllocScope host;
            if (cid == 1) {
                signals.emplace_back(p.bytes.begin() + 8, p.bytes.end());
                gLog->signals.emplace_back(p.bytes.begin() + 8, p.bytes.end());
            }
            else if (cid == kPeerCid)
                gLog->frames.emplace_back(p.bytes.begin() + 8, p.bytes.end());
        }
        completed(n);
    }
    return signals;
}

void peerPdu(UINT16 cid, const Bytes &payload)
{
    Bytes pdu = {UINT8(payload.size()), UINT8(payload.size() >> 8), UINT8(cid), UINT8(cid >> 8)};
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
    pump();
    drain();
}

Bytes frame(UINT8 dlci, UINT8 control, const Bytes &info = {}, int credits = -1, UINT8 cr = 1)
{
    Bytes f = {UINT8(dlci << 2 | cr << 1 | 1), control};
    if (info.size() < 128) {
        f.push_back(UINT8(info.size() << 1 | 1));
    } else {
        f.push_back(UINT8(info.size() << 1));
        f.push_back(UINT8(info.size() >> 7));
    }
    if (credits >= 0)
        f.push_back(UINT8(credits));
    f.insert(f.end(), info.begin(), info.end());
    const bool uih = (control & ~RFCOMM_PF) == RFCOMM_UIH;
    f.push_back(bt_rfcomm_fcs(f.data(), uih ? 2 : 3));
    return f;
}

void peerFrame(const Bytes &f) { peerPdu(gLog->cid, f); }

Bytes pn(UINT8 dlci, UINT8 cl, UINT16 n1, UINT8 k, bool command)
{
    return {UINT8(command ? 0x83 : 0x81), 0x11, dlci, UINT8(cl << 4), 0, 0, UINT8(n1), UINT8(n1 >> 8), 0, k};
}

/* The stack with RFCOMM (and SPP when asked) and the peer's ACL link. */
void startStack(bool spp = false)
{
    bttest::installStack();
    static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
    hci_set_upper_callbacks(&up);
    bt_main_set_module(kOwner, nullptr, owner);
    bt_main_set_module(BT_MODULE_RFCOMM, bt_rfcomm_layer_ctrl, bt_rfcomm_module_msg_dispatch);
    bt_main_set_module(BT_MODULE_SPP, bt_spp_layer_ctrl, bt_spp_module_msg_dispatch);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_mgr_init();
    bt_rfcomm_layer_ctrl(BT_LAYER_START);
    if (spp) {
        bt_sdp_srv_layer_ctrl(BT_LAYER_START);
        bt_spp_layer_ctrl(BT_LAYER_START);
        bt_obex_cli_layer_ctrl(BT_LAYER_START);
    }
    hci_read_buf_size_event_handle(1021, 60, 8, 2);
    hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    pump();
}

/* The peer opens the RFCOMM channel (its MTU `mtu`) and the multiplexer. */
void openSession(UINT16 mtu = 1000)
{
    peerPdu(1, {0x02, 5, 4, 0, 0x03, 0x00, UINT8(kPeerCid), 0x00});
    /* The module's Connection Response names its CID; its Configuration
     * Request follows. */
    const std::vector<Bytes> s = gLog->signals;
    UINT8 cfgId = 0;
    for (auto &p : s) {
        if (p.size() >= 8 && p[0] == 0x03)
            gLog->cid = UINT16(p[4] | p[5] << 8);
        if (p.size() >= 4 && p[0] == 0x04)
            cfgId = p[1];
    }
    peerPdu(1, {0x04, 6, 8, 0, UINT8(gLog->cid), UINT8(gLog->cid >> 8), 0, 0, 0x01, 2, UINT8(mtu), UINT8(mtu >> 8)});
    peerPdu(1, {0x05, cfgId, 6, 0, UINT8(gLog->cid), UINT8(gLog->cid >> 8), 0, 0, 0, 0});
    peerFrame(frame(0, RFCOMM_SABM | RFCOMM_PF));
}

/* The peer (the initiator) opens DLCI `dlci` with credits `k` (-1: no
 * credit-based flow control asked) and frame size `n1`. */
void openDlc(UINT8 dlci, int k, UINT16 n1 = 127)
{
    peerFrame(frame(0, RFCOMM_UIH, pn(dlci, k >= 0 ? 0xF : 0, n1, UINT8(k >= 0 ? k : 0), true)));
    peerFrame(frame(dlci, RFCOMM_SABM | RFCOMM_PF));
    pump();
    drain();
}

bt_rfcomm_l2cap_inst *session()
{
    bt_rfcomm_l2cap_inst *s = nullptr;
    bt_rfcomm_ue_get_multiplexer_state(kPeer, &s);
    return s;
}

/* The frames of one kind the module sent: (dlci, control with P/F). */
std::vector<Bytes> framesOf(UINT8 dlci, UINT8 control)
{
    std::vector<Bytes> out;
    for (auto &f : gLog->frames)
        if (f.size() >= 4 && (f[0] >> 2) == dlci && f[1] == control)
            out.push_back(f);
    return out;
}

/* The texts of the UIH frames the module sent on a DLC since frame `seen`
 * of them (a line-based profile's lines); `seen` moves past them. */
std::vector<std::string> textSentOn(UINT8 dlci, size_t &seen)
{
    std::vector<std::string> all;
    for (auto &f : gLog->frames) {
        bt_rfcomm_frame_t fr;
        if (f.size() < 4 || (f[0] >> 2) != dlci || (f[1] & ~RFCOMM_PF) != RFCOMM_UIH)
            continue;
        if (bt_rfcomm_parse_frame(f.data(), UINT16(f.size()), &fr) == 0 && fr.info_len > 0) {
            sim::HostAllocScope host;
            all.emplace_back(reinterpret_cast<const char *>(fr.info), fr.info_len);
        }
    }
    sim::HostAllocScope host;
    std::vector<std::string> fresh(all.begin() + long(seen), all.end());
    seen = all.size();
    return fresh;
}

/* Control-channel messages the module sent, by type byte. */
std::vector<Bytes> mccOf(UINT8 typeByte)
{
    std::vector<Bytes> out;
    for (auto &f : framesOf(0, RFCOMM_UIH)) {
        bt_rfcomm_frame_t fr;
        if (bt_rfcomm_parse_frame(f.data(), UINT16(f.size()), &fr) == 0 && fr.info_len >= 2 && fr.info[0] == typeByte)
            out.emplace_back(fr.info, fr.info + fr.info_len);
    }
    return out;
}

int rseCount(UINT16 id)
{
    int n = 0;
    for (auto &e : gLog->rse)
        n += e.id == id;
    return n;
}

int write(UINT8 dlci, size_t n, UINT8 fill = 0x5A)
{
    hci_data_t *b = nullptr;
    if (rse_get_write_buffer(kPeer, dlci, UINT16(n), 1, &b) != 0)
        return -1;
    memset(b->data, fill, n);
    b->len = UINT16(n);
    const int r = rse_write(kPeer, dlci, b);
    if (r != 0)
        rse_free_write_buffer(b);
    pump();
    drain();
    return r;
}

template <typename F> void run(F body)
{
    static Log log;
    sim::HostAllocScope host;
    log = Log();
    gLog = &log;
    auto r = sim::runFirmware([&] { body(); });
    ASSERT_TRUE(r.finished);
}

} // namespace rfcommpeer

#endif
