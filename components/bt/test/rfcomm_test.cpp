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
#include "rfcomm_peer.h"
#include "sim_harness.h"

namespace {

using namespace rfcommpeer;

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

/* The owner's port on server channel `ch`, with no security asked of the link. */
void listenOn(UINT8 ch)
{
    bt_stack_register_service_securitylevel(2, ch, 0);
    rse_srv_register_port(&ch, kOwner);
}

TEST(BtRfcomm, PeerOpensAChannelWithCreditsAndDataFlowsBothWays)
{
    UINT8 local = 0, peer = 0, localAfter = 0, peerCapped = 0, unused = 0;
    int w127 = -1, w128 = -1, wNoCredit = -1;
    std::vector<Bytes> ua0, dm, uaData, pnRsp, credits, data, msc;
    run([&] {
        startStack();
        listenOn(1);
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

/* The profiles' lookups: a server port by its channel, the connection a
 * peer opened to it by the channel + 0xFF00 it was copied with and by
 * (address, DLCI); a server port is never taken for a connection. */
TEST(BtRfcomm, PortRecordsAreFoundByAddressAndDlciOrByPortNumber)
{
    struct Found {
        int result = -1;
        bool found = false;
        UINT32 portnum = 0;
        UINT8 dlci = 0xFF, owner = 0;
        UINT16 frame = 0;
        Bytes addr;
    };
    auto seen = [](int result, const kvrbt_rfcomm_se_user *u) {
        Found f;
        f.result = result;
        f.found = u != nullptr;
        if (u != nullptr) {
            f.portnum = u->portnum;
            f.dlci = u->dlci;
            f.owner = u->moudle_id;
            f.frame = u->dlc_params.max_frame_size;
            sim::HostAllocScope host;
            f.addr.assign(u->remote_device_addr, u->remote_device_addr + 6);
        }
        return f;
    };
    Found server, connByPort, connByDlci, otherDlci, noPort, serverAsConn;
    const UINT8 none[6] = {};
    run([&] {
        startStack();
        listenOn(1);
        openSession();
        openDlc(2, 2, 100);
        kvrbt_rfcomm_se_user *u = nullptr;
        int r = bt_rfcomm_se_lookup_stack_entity_by_portnum(&u, 1);
        server = seen(r, u);
        r = bt_rfcomm_se_lookup_stack_entity_by_portnum(&u, 0xFF01);
        connByPort = seen(r, u);
        r = bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&u, kPeer, 2);
        connByDlci = seen(r, u);
        u = reinterpret_cast<kvrbt_rfcomm_se_user *>(1);
        r = bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&u, kPeer, 4);
        otherDlci = seen(r, u);
        u = reinterpret_cast<kvrbt_rfcomm_se_user *>(1);
        r = bt_rfcomm_se_lookup_stack_entity_by_portnum(&u, 7);
        noPort = seen(r, u);
        r = bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&u, none, 0);
        serverAsConn = seen(r, u);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_EQ(server.result, BT_SUCCESS);
    ASSERT_TRUE(server.found);
    EXPECT_EQ(server.portnum, 1u);
    EXPECT_EQ(server.dlci, 0);
    EXPECT_EQ(server.owner, kOwner);
    const Bytes peer(kPeer, kPeer + 6);
    for (const Found *c : {&connByPort, &connByDlci}) {
        EXPECT_EQ(c->result, BT_SUCCESS);
        ASSERT_TRUE(c->found);
        EXPECT_EQ(c->portnum, 0xFF01u);
        EXPECT_EQ(c->dlci, 2);
        EXPECT_EQ(c->owner, kOwner);
        EXPECT_EQ(c->frame, 100);
        EXPECT_EQ(c->addr, peer);
    }
    for (const Found *n : {&otherDlci, &noPort, &serverAsConn}) {
        EXPECT_EQ(n->result, BT_INVALIDPARAM);
        EXPECT_FALSE(n->found);
    }
}

TEST(BtRfcomm, CreditsAtZeroStopWritesUntilThePeerGrantsMore)
{
    int first = -1, afterGrant = -1;
    run([&] {
        startStack();
        listenOn(1);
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
        listenOn(1);
        openSession();
        listenOn(2);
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
        listenOn(1);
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
        listenOn(1);
        openSession(200);
        openDlc(2, 7, 500);
        pnRsp = mccOf(0x81);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_EQ(pnRsp.size(), 1u);
    EXPECT_EQ(pnRsp[0][6] | pnRsp[0][7] << 8, 195);
}

/* The SPP owner's view, recorded into gSpp. */
void sppConnectionChanged(bt_conn_t *, UINT8 state, UINT16)
{
    (state == BTSPP_CONNECTION_STATE_CONNECTED ? gSpp->connected : gSpp->disconnected)++;
}

void sppDataIn(UINT16, const UINT8 *d, UINT16 n)
{
    sim::HostAllocScope host;
    gSpp->data.insert(gSpp->data.end(), d, d + n);
}

/* An owner that hears of connections and data only; with `ownerTakes` it
 * reports what it has taken itself. */
void startSppOwner(bool ownerTakes)
{
    static const bt_spp_cb_t cbs = {sppConnectionChanged, sppDataIn, nullptr, nullptr, nullptr};
    sppif_init(&cbs);
    bt_spp_owner_takes_data(ownerTakes ? 1 : 0);
}

/* The credits the module granted on `dlci`, one per credit-carrying frame
 * from its `from`th on. */
std::vector<int> creditsGranted(UINT8 dlci, size_t from)
{
    std::vector<int> g;
    const auto f = framesOf(dlci, RFCOMM_UIH | RFCOMM_PF);
    for (size_t i = from; i < f.size(); i++)
        g.push_back(f[i][3]);
    return g;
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
            sppConnectionChanged,
            sppDataIn,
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

/* What the serial port's owner has not taken yet holds the peer back: the
 * peer gets credits for frames only once they are taken (when the data
 * callback returns, or, for an owner that keeps the data past it, when the
 * owner says so), never more on its way than one grant (34) counting what
 * the owner holds; a peer that sends beyond its credits loses the channel.
 * Without credit-based flow control the peer is stopped with the modem
 * status's flow bit instead, and let go once taken. */
TEST(BtSpp, ThePeersCreditsFollowTheDataItsOwnerHasTaken)
{
    struct Case {
        const char *what;
        bool ownerTakes;
        int credits; /* the peer's initial credits, -1 no credit-based flow control */
        int frames;  /* sent by the peer */
        int taken;   /* then reported taken by the owner */
        std::vector<int> grantsAfterFrames, grantsAfterTaken; /* credits the module granted */
        std::vector<UINT8> mscAfterFrames, mscAfterTaken;      /* modem status signals it sent */
        int localAfterFrames, localAfterTaken;                 /* frames the peer may still send */
        int delivered = -1; /* frames the owner got, -1 all */
        size_t discs = 0;   /* the module closed the channel */
    };
    const std::vector<Case> cases = {
        {"taken as the callback returns", false, 4, 7, 0, {28}, {}, {}, {}, 34 - 6, 34 - 6},
        {"kept by the owner: nothing back until taken", true, 4, 7, 0, {}, {}, {}, {}, 0, 0},
        /* The first one taken: 6 held, 28 more may come. */
        {"kept by the owner, then three taken", true, 4, 7, 3, {}, {28}, {}, {}, 0, 28},
        {"no credit flow: kept by the owner, then taken", true, -1, 30, 24, {}, {}, {0x8F}, {0x8D}, 0, 0},
        {"a frame beyond the peer's credits closes the channel", true, 4, 8, 0, {}, {}, {}, {}, 0, 0, 7, 1},
        /* Past the window and its slack too: still the first frame beyond
         * the credits (7) ends it. */
        {"credit flow: a peer far past its credits loses the channel at the first", true, 4, 34 + 8 + 1, 0, {}, {},
         {}, {}, 0, 0, 7, 1},
        /* Stopped at 28 held: what a peer's controller still had on its way
         * then (20 frames here, more than the window's slack of 8) is taken
         * and nothing is lost; all taken, the peer may go on. */
        {"no credit flow: frames on their way after the flow bit are kept", true, -1, 28 + 20, 28 + 20, {}, {},
         {0x8F}, {0x8D}, 0, 0},
        /* The frame beyond those a peer's controllers can hold (32) is not. */
        {"no credit flow: a peer past the flow bit loses the channel", true, -1, 28 + 32 + 8, 0, {}, {}, {0x8F}, {},
         0, 0, 28 + 32, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SppSeen seen;
        gSpp = &seen;
        std::vector<int> grantsAfterFrames, grantsAfterTaken;
        std::vector<UINT8> mscAfterFrames, mscAfterTaken;
        UINT8 localAfterFrames = 0, localAfterTaken = 0, unused = 0;
        size_t discs = 0;
        run([&] {
            startStack(true);
            startSppOwner(c.ownerTakes);
            const UINT8 dlci = UINT8(bt_spp_server_channel() * 2);
            bt_stack_register_service_securitylevel(2, bt_spp_server_channel(), 0);
            openSession(1000);
            openDlc(dlci, c.credits);
            auto signals = [&](size_t from) {
                std::vector<UINT8> m;
                const auto f = mccOf(0xE3); /* MSC commands */
                for (size_t i = from; i < f.size(); i++)
                    m.push_back(f[i][3]);
                return m;
            };
            const size_t grants0 = framesOf(dlci, RFCOMM_UIH | RFCOMM_PF).size(), msc0 = mccOf(0xE3).size();
            for (int i = 0; i < c.frames; i++)
                peerFrame(frame(dlci, RFCOMM_UIH, {UINT8(i)}));
            bt_rfcomm_dlc_credits(session(), dlci, &localAfterFrames, &unused);
            const size_t grants1 = framesOf(dlci, RFCOMM_UIH | RFCOMM_PF).size(), msc1 = mccOf(0xE3).size();
            for (int i = 0; i < c.taken; i++)
                bt_spp_data_taken(0);
            pump();
            drain();
            bt_rfcomm_dlc_credits(session(), dlci, &localAfterTaken, &unused);
            discs = framesOf(dlci, RFCOMM_DISC | RFCOMM_PF).size();
            sim::HostAllocScope host;
            grantsAfterFrames = creditsGranted(dlci, grants0);
            grantsAfterFrames.resize(grants1 - grants0);
            grantsAfterTaken = creditsGranted(dlci, grants1);
            mscAfterFrames = signals(msc0);
            mscAfterFrames.resize(msc1 - msc0);
            mscAfterTaken = signals(msc1);
        });
        EXPECT_EQ(seen.data.size(), size_t(c.delivered < 0 ? c.frames : c.delivered));
        EXPECT_EQ(discs, c.discs);
        EXPECT_EQ(grantsAfterFrames, c.grantsAfterFrames);
        EXPECT_EQ(grantsAfterTaken, c.grantsAfterTaken);
        EXPECT_EQ(mscAfterFrames, c.mscAfterFrames);
        EXPECT_EQ(mscAfterTaken, c.mscAfterTaken);
        EXPECT_EQ(localAfterFrames, c.localAfterFrames);
        EXPECT_EQ(localAfterTaken, c.localAfterTaken);
    }
}

/* What the owner reports taken of a channel that has since closed gives
 * nothing to the channel that holds the port next: that channel's peer gets
 * credits only once its own frames are taken. */
TEST(BtSpp, DataTakenOfAClosedChannelGivesThePortsNextChannelNoCredits)
{
    SppSeen seen;
    gSpp = &seen;
    std::vector<int> afterOld, afterOwn;
    run([&] {
        startStack(true);
        startSppOwner(true);
        const UINT8 dlci = UINT8(bt_spp_server_channel() * 2);
        bt_stack_register_service_securitylevel(2, bt_spp_server_channel(), 0);
        openSession(1000);
        /* Seven frames the owner keeps, then the peer closes the channel
         * and opens it again on the same port, and sends three. */
        openDlc(dlci, 4);
        for (int i = 0; i < 7; i++)
            peerFrame(frame(dlci, RFCOMM_UIH, {UINT8(i)}));
        peerFrame(frame(dlci, RFCOMM_DISC | RFCOMM_PF));
        openDlc(dlci, 4);
        for (int i = 0; i < 3; i++)
            peerFrame(frame(dlci, RFCOMM_UIH, {UINT8(0x10 + i)}));
        const size_t before = framesOf(dlci, RFCOMM_UIH | RFCOMM_PF).size();
        /* The owner takes the first channel's seven, then the three. */
        for (int i = 0; i < 7; i++)
            bt_spp_data_taken(0);
        pump();
        drain();
        const size_t middle = framesOf(dlci, RFCOMM_UIH | RFCOMM_PF).size();
        for (int i = 0; i < 3; i++)
            bt_spp_data_taken(0);
        pump();
        drain();
        sim::HostAllocScope host;
        afterOld = creditsGranted(dlci, before);
        afterOld.resize(middle - before);
        afterOwn = creditsGranted(dlci, middle);
    });
    EXPECT_EQ(seen.connected, 2);
    EXPECT_EQ(seen.disconnected, 1);
    EXPECT_EQ(seen.data.size(), 10u);
    EXPECT_EQ(afterOld, std::vector<int>{});
    EXPECT_EQ(afterOwn, std::vector<int>{28});
}

TEST(BtRfcomm, AWriteRefusedWhenTheLinkQueueIsFullStaysTheCallers)
{
    int accepted = 0, refused = -1, afterCompletion = -1;
    std::vector<UINT8> flows;
    run([&] {
        startStack();
        listenOn(1);
        openSession();
        openDlc(2, 7);
        peerFrame(frame(2, RFCOMM_UIH | RFCOMM_PF, {}, 250));
        /* The controller completes nothing: its buffers and then the
         * link's queue fill up. */
        for (int i = 0; i < 200; i++) {
            hci_data_t *b = nullptr;
            if (rse_get_write_buffer(kPeer, 2, 20, 1, &b) != 0)
                break;
            memset(b->data, 0x77, 20);
            b->len = 20;
            const int r = rse_write(kPeer, 2, b);
            if (r != 0) {
                refused = r;
                rse_free_write_buffer(b); /* still ours */
                break;
            }
            accepted++;
        }
        drain();
        /* A tenth of a second later the owner hears that it may go on. */
        uki_handle_expired_timers(1);
        pump();
        for (auto &e : gLog->rse)
            if (e.id == RSE_FLOW_IND)
                flows.push_back(e.m.status);
        afterCompletion = write(2, 20);
        bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    });
    EXPECT_GT(accepted, 8);
    EXPECT_EQ(refused, BT_FLOWCTRL);
    EXPECT_EQ(flows, (std::vector<UINT8>{0, 1}));
    EXPECT_EQ(afterCompletion, 0);
}

/* A device manager event from the controller. */
void mgrEvent(const Bytes &bytes)
{
    hci_data_t *e = bttest::event(bytes);
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    pump();
    drain();
}

/* A peer in security mode 4 on a link where both sides do simple pairing:
 * it refuses ("security block") every channel but SDP's while the link is
 * unencrypted, and, like Linux reading the new key's size, may refuse once
 * more right after encryption came up. The module's RFCOMM channel passes
 * the security gate first (the link is paired and encrypted, then the
 * request goes), and a refusal in the key-size window is asked again once;
 * a level the application registered for the channel still holds. */
TEST(BtRfcomm, ChannelToASecurityModeFourPeerGoesOnAnEncryptedLink)
{
    struct Case {
        const char *what;
        int refusalsAfterEncryption;
        int appLevel; /* registered for PSM 3 by the application, -1 none */
        std::vector<bool> requests; /* each Connection Request: on an encrypted link */
    };
    const Case cases[] = {
        {"refuses unencrypted channels", 0, -1, {true}},
        {"refuses once right after encryption", 1, 2, {true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> requests;
        bool configured = false;
        int refusedToOwner = 0, connect = -1;
        run([&] {
            startStack();
            /* Both sides do simple pairing. */
            const_cast<hci_controller_info_t *>(hci_get_controller_info())->features[6] |= 0x08;
            hci_init_set_cmd_credits();
            bt_conn_t *conn = bt_stack_find_conn_by_addr(kPeer);
            conn->dev.lmp_features[0][6] = 0x08;
            if (c.appLevel >= 0)
                bt_stack_register_service_securitylevel(1, 0x0003, UINT8(c.appLevel));
            peerPdu(1, {0x08, 1, 0, 0}); /* an echo: L2CAP knows the link */
            connect = rse_cliconnect_port(kPeer, 1, 127, kOwner);
            pump();
            drain();
            bool encrypted = false;
            int refusals = c.refusalsAfterEncryption;
            size_t seen = 0;
            for (int round = 0; round < 30 && !configured; round++) {
                if (conn->acl.accessReqState == MGR_ACCESS_AUTH_PENDING) {
                    /* Just Works: an unauthenticated key, then Authentication Complete. */
                    Bytes key = {0x18, 23, 1, 2, 3, 4, 5, 6};
                    key.insert(key.end(), 16, 0x42);
                    key.push_back(4);
                    mgrEvent(key);
                    mgrEvent({0x06, 3, 0, UINT8(kHandle), 0});
                } else if (conn->acl.accessReqState == MGR_ACCESS_ENC_PENDING) {
                    mgrEvent({0x08, 4, 0, UINT8(kHandle), 0, 1});
                    encrypted = true;
                }
                while (seen < gLog->signals.size()) {
                    const Bytes p = gLog->signals[seen++];
                    if (p.size() >= 8 && p[0] == 0x02) {
                        {
                            sim::HostAllocScope host;
                            requests.push_back(encrypted);
                        }
                        const bool refuse = !encrypted || refusals-- > 0;
                        peerPdu(1, {0x03, p[1], 8, 0, UINT8(refuse ? 0 : kPeerCid), 0, p[6], p[7], UINT8(refuse ? 3 : 0),
                                    0, 0, 0});
                    } else if (p.size() >= 4 && p[0] == 0x04) {
                        configured = true;
                    }
                }
                uki_handle_expired_timers(1);
                pump();
                drain();
            }
            for (auto &e : gLog->rse)
                refusedToOwner += e.id == RSE_CONNECT_CFM && e.m.status != 0;
            bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
        });
        EXPECT_EQ(connect, BT_PENDING);
        EXPECT_EQ(requests, c.requests);
        EXPECT_TRUE(configured);
        EXPECT_EQ(refusedToOwner, 0);
    }
}

} // namespace
