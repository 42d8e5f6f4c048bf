/* RFCOMM, its stack entity and the Serial Port Profile with a recording HAL
 * and a scripted peer on one ACL link: the peer opens the RFCOMM L2CAP
 * channel and the multiplexer, negotiates, opens and closes channels and
 * sends frames; what the module answers is read back frame by frame. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"
#include "bt_spp.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;
constexpr UINT8 kOwner = 10;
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

void pump()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_RFCOMM)
            bt_rfcomm_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_SPP)
            bt_spp_module_msg_dispatch(m);
        else if (m->dest_id == kOwner)
            owner(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

hci_data_t *acl(const Bytes &bytes)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(bytes.size() + 4));
    memcpy(p + 4, bytes.data(), bytes.size());
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_ACL;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p + 4;
    h->len = UINT16(bytes.size());
    h->hci_handle_flags = kHandle;
    return h;
}

void completed(UINT8 n)
{
    hci_data_t *e = bttest::event({0x13, 5, 1, UINT8(kHandle), 0, n, 0});
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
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

TEST(BtRfcommFrames, FcsAndLengthFieldsFollowTheFrameRules)
{
    /* SABM on DLCI 0 with C/R 1 and P 1. */
    const UINT8 sabm[] = {0x03, 0x3F, 0x01};
    EXPECT_EQ(bt_rfcomm_fcs(sabm, 3), 0x1C);
    struct Case {
        Bytes f;
        int result;
        UINT16 info;
    };
    Bytes info127(127, 1), info128(128, 2);
    Bytes bad = frame(0, RFCOMM_SABM | RFCOMM_PF);
    bad.back() ^= 1;
    Bytes longLen = frame(2, RFCOMM_UIH, Bytes(10, 3));
    longLen[2] = UINT8(11 << 1 | 1); /* says 11, holds 10 */
    const Case cases[] = {
        {frame(2, RFCOMM_UIH, info127), 0, 127},
        {frame(2, RFCOMM_UIH, info128), 0, 128},
        {frame(2, RFCOMM_UIH | RFCOMM_PF, {}, 5), 0, 0},
        {bad, -1, 0},
        {longLen, -1, 0},
        {Bytes{0x03, 0x3F}, -1, 0},
    };
    for (auto &c : cases) {
        bt_rfcomm_frame_t f;
        EXPECT_EQ(bt_rfcomm_parse_frame(c.f.data(), UINT16(c.f.size()), &f), c.result);
        if (c.result == 0) {
            EXPECT_EQ(f.info_len, c.info);
        }
    }
    EXPECT_EQ(frame(2, RFCOMM_UIH, info127)[2], 0xFF);    /* one length byte */
    EXPECT_EQ(frame(2, RFCOMM_UIH, info128)[2] & 1, 0);   /* two */
}

TEST(BtRfcomm, ServerChannelsAreAllocatedAndRegisteredWithinOneToThirty)
{
    int thirtyFirst = -1, first = -1, second = -1, tooHigh = -1;
    UINT8 a = 0, b = 0, c = 31;
    run([&] {
        startStack();
        first = rse_srv_register_port(&a, kOwner);
        second = rse_srv_register_port(&b, kOwner);
        tooHigh = rse_srv_register_port(&c, kOwner);
        UINT8 ch = 0;
        for (int i = 0; i < 28; i++)
            bt_rfcomm_ue_allocate_server_channel(&ch);
        thirtyFirst = bt_rfcomm_ue_allocate_server_channel(&ch);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(tooHigh, BT_INVALIDPARAM);
    EXPECT_EQ(thirtyFirst, BT_NORESOURCES);
}

TEST(BtRfcomm, PeerOpensAChannelWithCreditsAndDataFlowsBothWays)
{
    UINT8 local = 0, peer = 0, localAfter = 0, peerCapped = 0, unused = 0;
    int w127 = -1, w128 = -1, wNoCredit = -1;
    std::vector<Bytes> ua0, dm, uaData, pnRsp, credits, data, msc;
    run([&] {
        startStack();
        UINT8 ch = 1;
        bt_stack_register_service_securitylevel(2, 1, 0);
        rse_srv_register_port(&ch, kOwner);
        openSession();
        ua0 = framesOf(0, RFCOMM_UA | RFCOMM_PF);
        /* No server on channel 5: DM. */
        peerFrame(frame(10, RFCOMM_SABM | RFCOMM_PF));
        dm = framesOf(10, RFCOMM_DM | RFCOMM_PF);
        openDlc(2, 2);
        uaData = framesOf(2, RFCOMM_UA | RFCOMM_PF);
        pnRsp = mccOf(0x81);
        msc = mccOf(0xE3);
        bt_rfcomm_dlc_credits(session(), 2, &local, &peer);
        /* The first data frame brings our credits to 6 and 28 more are granted. */
        peerFrame(frame(2, RFCOMM_UIH, {1, 2, 3}));
        bt_rfcomm_dlc_credits(session(), 2, &localAfter, &peer);
        credits = framesOf(2, RFCOMM_UIH | RFCOMM_PF);
        /* Two credits from the peer: 127 bytes go, 128 are too many, then none left. */
        w127 = write(2, 127);
        w128 = write(2, 128);
        write(2, 10);
        wNoCredit = write(2, 10);
        data = framesOf(2, RFCOMM_UIH);
        /* 10 credits then 250: at most 255. */
        peerFrame(frame(2, RFCOMM_UIH | RFCOMM_PF, {}, 10));
        peerFrame(frame(2, RFCOMM_UIH | RFCOMM_PF, {}, 250));
        bt_rfcomm_dlc_credits(session(), 2, &unused, &peerCapped);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(ua0.size(), 1u);
    EXPECT_EQ(ua0[0][0], 0x03); /* the responder's response: C/R 1 */
    EXPECT_EQ(dm.size(), 1u);
    ASSERT_EQ(pnRsp.size(), 1u);
    EXPECT_EQ(pnRsp[0][3], 0xE0); /* credit-based flow control accepted */
    EXPECT_EQ(pnRsp[0][9], 7);    /* with our 7 initial credits */
    EXPECT_EQ(pnRsp[0][6] | pnRsp[0][7] << 8, 127);
    EXPECT_EQ(uaData.size(), 1u);
    EXPECT_EQ(rseCount(RSE_CONNECT_IND), 1);
    ASSERT_EQ(msc.size(), 1u);
    EXPECT_EQ(msc[0][3], 0x8D); /* RTC, RTR, DV, no flow stop */
    EXPECT_EQ(local, 7);
    EXPECT_EQ(localAfter, 34);
    ASSERT_EQ(credits.size(), 1u);
    EXPECT_EQ(credits[0][3], 28);
    ASSERT_EQ(rseCount(RSE_DATA_IND), 1);
    EXPECT_EQ(w127, 0);
    EXPECT_EQ(w128, BT_INVALIDPARAM);
    EXPECT_EQ(wNoCredit, BT_FLOWCTRL);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0][2], 0xFF); /* 127 bytes: one length byte */
    EXPECT_EQ(data[0].size(), 3u + 127 + 1);
    EXPECT_EQ(peerCapped, 255);
}

TEST(BtRfcomm, CreditsAtZeroStopWritesUntilThePeerGrantsMore)
{
    int first = -1, afterGrant = -1;
    run([&] {
        startStack();
        UINT8 ch = 1;
        bt_stack_register_service_securitylevel(2, 1, 0);
        rse_srv_register_port(&ch, kOwner);
        openSession();
        openDlc(2, 0);
        first = write(2, 5);
        peerFrame(frame(2, RFCOMM_UIH | RFCOMM_PF, {}, 1));
        afterGrant = write(2, 5);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_EQ(first, BT_FLOWCTRL);
    EXPECT_EQ(afterGrant, 0);
    int go = 0;
    for (auto &e : gLog->rse)
        go += e.id == RSE_FLOW_IND && e.m.status == 1;
    EXPECT_EQ(go, 1);
}

TEST(BtRfcomm, APnWithoutCreditFlowTurnsItOffForTheSession)
{
    int state1 = -1, state2 = -1, w = -1;
    std::vector<Bytes> pnRsp;
    run([&] {
        startStack();
        UINT8 ch = 1;
        bt_stack_register_service_securitylevel(2, 1, 0);
        rse_srv_register_port(&ch, kOwner);
        openSession();
        ch = 2;
        bt_stack_register_service_securitylevel(2, 2, 0);
        rse_srv_register_port(&ch, kOwner);
        openDlc(2, -1);
        state1 = bt_rfcomm_session_credit_state(session());
        peerFrame(frame(0, RFCOMM_UIH, pn(4, 0xF, 127, 7, true)));
        state2 = bt_rfcomm_session_credit_state(session());
        pnRsp = mccOf(0x81);
        /* Without credits a write goes as often as the caller likes. */
        for (int i = 0; i < 10; i++)
            w = write(2, 3);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_EQ(state1, CREDIT_OFF);
    EXPECT_EQ(state2, CREDIT_OFF);
    ASSERT_EQ(pnRsp.size(), 2u);
    EXPECT_NE(pnRsp[1][3], 0xE0); /* no credit-based flow control granted */
    EXPECT_EQ(w, 0);
}

TEST(BtRfcomm, ControlChannelAnswersTestUnknownTypesAndDiscAndLinkLoss)
{
    std::vector<Bytes> nsc, test, uaDisc;
    int relAfterDisc = 0, relStatus = -1;
    run([&] {
        startStack();
        UINT8 ch = 1;
        bt_stack_register_service_securitylevel(2, 1, 0);
        rse_srv_register_port(&ch, kOwner);
        openSession();
        peerFrame(frame(0, RFCOMM_UIH, {0x3F, 0x01}));
        nsc = mccOf(0x11);
        peerFrame(frame(0, RFCOMM_UIH, {0x23, 0x07, 'a', 'b', 'c'}));
        test = mccOf(0x21);
        openDlc(2, 3);
        peerFrame(frame(2, RFCOMM_DISC | RFCOMM_PF));
        uaDisc = framesOf(2, RFCOMM_UA | RFCOMM_PF);
        relAfterDisc = rseCount(RSE_DISCONNECT_IND);
        /* The channel again, then the peer drops L2CAP under it. */
        openDlc(2, 3);
        peerPdu(1, {0x06, 9, 4, 0, UINT8(gLog->cid), UINT8(gLog->cid >> 8), UINT8(kPeerCid), 0});
        for (auto &e : gLog->rse)
            if (e.id == RSE_DISCONNECT_IND)
                relStatus = e.m.status;
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(nsc.size(), 1u);
    EXPECT_EQ(nsc[0], (Bytes{0x11, 0x03, 0x3F}));
    ASSERT_EQ(test.size(), 1u);
    EXPECT_EQ(test[0], (Bytes{0x21, 0x07, 'a', 'b', 'c'}));
    EXPECT_EQ(uaDisc.size(), 2u); /* the UA of the SABM and of the DISC */
    EXPECT_EQ(rseCount(RSE_CONNECT_IND), 2);
    EXPECT_EQ(relAfterDisc, 1);
    EXPECT_EQ(rseCount(RSE_DISCONNECT_IND), 2);
    EXPECT_EQ(relStatus, 1);
}

TEST(BtRfcomm, ANegotiatedL2capMtuOf200LimitsFramesTo195)
{
    std::vector<Bytes> pnRsp;
    run([&] {
        startStack();
        UINT8 ch = 1;
        bt_stack_register_service_securitylevel(2, 1, 0);
        rse_srv_register_port(&ch, kOwner);
        openSession(200);
        openDlc(2, 7, 500);
        pnRsp = mccOf(0x81);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(pnRsp.size(), 1u);
    EXPECT_EQ(pnRsp[0][6] | pnRsp[0][7] << 8, 195);
}

TEST(BtSpp, SendsInFramesOfTheNegotiatedSizeAndAsksForTheRestWhenRefused)
{
    SppSeen seen;
    gSpp = &seen;
    int sendAll = -1, sendPart = -1, sendNone = -1;
    UINT8 channel = 0;
    Bytes payload(1500);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = UINT8(i * 7);
    std::vector<size_t> sizes;
    run([&] {
        startStack(true);
        static const bt_spp_cb_t cbs = {
            [](bt_conn_t *, UINT8 state, UINT16) {
                (state == BTSPP_CONNECTION_STATE_CONNECTED ? gSpp->connected : gSpp->disconnected)++;
            },
            [](UINT16, const UINT8 *d, UINT16 n) {
                sim::HostAllocScope host;
                gSpp->data.insert(gSpp->data.end(), d, d + n);
            },
            nullptr,
            [](UINT16 n) {
                sim::HostAllocScope host;
                gSpp->mtu.push_back(n);
            },
            [](UINT16 n) {
                sim::HostAllocScope host;
                gSpp->resend.push_back(n);
            }};
        sppif_init(&cbs);
        channel = bt_spp_server_channel();
        bt_stack_register_service_securitylevel(2, channel, 0);
        openSession(1000);
        /* Credits for four frames; the frame size asked for is capped at 500. */
        openDlc(UINT8(channel * 2), 4, 667);
        peerFrame(frame(UINT8(channel * 2), RFCOMM_UIH, {'h', 'i'}));
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        sendNone = spp_send_data_to_peer(c, payload.data(), 0, 0);
        const size_t before = gLog->frames.size();
        sendAll = spp_send_data_to_peer(c, payload.data(), 1500, 0);
        pump();
        drain();
        for (size_t i = before; i < gLog->frames.size(); i++)
            sizes.push_back(gLog->frames[i].size());
        /* One credit left: the second frame is refused, 1000 bytes remain. */
        sendPart = spp_send_data_to_peer(c, payload.data(), 1500, 0);
        peerFrame(frame(UINT8(channel * 2), RFCOMM_DISC | RFCOMM_PF));
        bt_spp_layer_ctrl(BT_LAYER_STOP);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_EQ(channel, 1); /* the low byte of the record's handle */
    EXPECT_EQ(seen.connected, 1);
    EXPECT_EQ(seen.data, (Bytes{'h', 'i'}));
    EXPECT_EQ(seen.mtu, (std::vector<UINT16>{500}));
    EXPECT_EQ(sendNone, BT_INVALIDPARAM);
    EXPECT_EQ(sendAll, 0);
    /* Three frames of 500 bytes, each with a two-byte length, address, control and FCS. */
    std::vector<size_t> want = {500 + 5, 500 + 5, 500 + 5};
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(sendPart, BT_RETRY);
    EXPECT_EQ(seen.resend, (std::vector<UINT16>{1000}));
    EXPECT_EQ(seen.disconnected, 1);
}

} // namespace
