/* L2CAP channels with a recording HAL and a scripted peer: a channel opened
 * by the peer and one opened by this side, both configured through the
 * helper, data both ways compared byte for byte with the outbound PDU cut
 * to the controller's ACL size and held for its credits, disconnection
 * both ways, and what the peer's bad lengths, CIDs and identifiers get. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;
constexpr UINT8 kOwner = 10; /* the module of PSM 0x1001 */
constexpr UINT16 kHandle = 1;
constexpr UINT16 kAclSize = 48;
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

struct Event {
    UINT16 id;
    l2cap_ctrl_cb_args_t a;
    Bytes data;
};

std::vector<Event> *gEvents;
l2_config_req_params_t gParams = {48, 600, 48, 600, 0, 0};

/* The owner module: records its events and answers as a profile does. */
void owner(module_message_t *msg)
{
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    Event e{msg->msg_id, *a, {}};
    if (msg->msg_id == L2CA_DATA_IND) {
        e.data.assign(a->p_buf->data, a->p_buf->data + a->p_buf->len);
        host_buf_hci_buf_free(a->p_buf);
        e.a.p_buf = nullptr;
    }
    {
        sim::HostAllocScope host;
        gEvents->push_back(e);
    }
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND: l2cap_connect_response_and_config(a->BDAddress, a->cid, 0, 0, &gParams); break;
    case L2CA_CONNECT_CFM: l2cap_configure_helper_conn_confirm(msg->msg_id, a); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    default: break;
    }
}

void pump()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == kOwner)
            owner(m);
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

hci_data_t *acl(const Bytes &bytes) { return bttest::receivedAcl(kHandle, bytes); }

/* One signalling command from the peer in one fragment. */
void peerSignal(UINT8 code, UINT8 id, Bytes data)
{
    Bytes pdu = {UINT8(data.size() + 4), 0, 0x01, 0x00, code, id, UINT8(data.size()), 0};
    pdu.insert(pdu.end(), data.begin(), data.end());
    host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
    pump();
}

Bytes le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/* The ACL packets sent since the last call (4-byte ACL header included). */
std::vector<Bytes> takeSent()
{
    sim::HostAllocScope host;
    std::vector<Bytes> out;
    for (auto &s : bttest::sent()) {
        if (s.type == HCI_PKT_ACL)
            out.push_back(s.bytes);
    }
    bttest::sent().clear();
    return out;
}

/* The controller completed `n` packets of the handle. */
void completed(UINT8 n)
{
    bttest::packetsCompleted(kHandle, n);
    pump();
}

void linkUp()
{
    hci_read_buf_size_event_handle(kAclSize, 60, 2, 2);
    hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
}

/* The link this side asked for is up: Connection Complete, then its
 * policy written, after which the device manager tells L2CAP. */
void newLinkUp(UINT16 handle)
{
    for (const Bytes &ev : {Bytes{0x03, 11, 0, UINT8(handle), 0, 9, 8, 7, 6, 5, 4, 1, 0},
                            Bytes{0x0E, 6, 1, 0x0D, 0x08, 0, UINT8(handle), 0}}) {
        hci_data_t *e = bttest::event(ev);
        hci_event_flow_handle(e);
        bt_mgr_handle_event(e);
        host_buf_hci_buf_free(e);
    }
}

void startStack()
{
    bttest::installStack();
    static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
    hci_set_upper_callbacks(&up);
    bt_main_set_module(kOwner, nullptr, owner);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_mgr_init();
    bt_stack_register_service_securitylevel(1, 0x1001, 0);
    linkUp();
}

const Event *find(const std::vector<Event> &ev, UINT16 id)
{
    for (auto &e : ev)
        if (e.id == id)
            return &e;
    return nullptr;
}

TEST(BtL2capChannel, PeerOpensConfiguresSendsSegmentedDataBothWaysAndCloses)
{
    std::vector<Event> events;
    std::vector<Bytes> afterConnect, dataOut, afterDisconnect;
    Bytes inbound, outbound;
    int stateOpen = -1, tooLong = 0, stateAfter = 0, writeResult = -1;
    UINT16 outMtu = 0;
    auto r = sim::runFirmware([&] {
        gEvents = &events;
        startStack();
        /* Connection Request for PSM 0x1001 from the peer's CID 0x0070. */
        peerSignal(0x02, 5, cat({le16(0x1001), le16(0x0070)}));
        afterConnect = takeSent();
        completed(2);
        auto more = takeSent();
        afterConnect.insert(afterConnect.end(), more.begin(), more.end());
        /* The peer's Configuration Request (MTU 300), then its answer to ours. */
        peerSignal(0x04, 6, cat({le16(0x0040), le16(0), {0x01, 2}, le16(300)}));
        peerSignal(0x05, 69, cat({le16(0x0040), le16(0), le16(0)}));
        stateOpen = l2cap_channel_state(0x0040);
        completed(2);
        takeSent();
        /* 250 bytes from the peer in fragments of 100, 100 and 54. */
        for (int i = 0; i < 250; i++)
            inbound.push_back(UINT8(i * 7 + 3));
        Bytes whole = cat({le16(250), le16(0x0040), inbound});
        host_l2cap_sar_data_ind(kHandle, acl(Bytes(whole.begin(), whole.begin() + 100)), 0x2000);
        host_l2cap_sar_data_ind(kHandle, acl(Bytes(whole.begin() + 100, whole.begin() + 200)), 0x1000);
        host_l2cap_sar_data_ind(kHandle, acl(Bytes(whole.begin() + 200, whole.end())), 0x1000);
        pump();
        /* 300 bytes to the peer: the PDU goes in 48-byte fragments, two at
         * a time as the controller's two buffers come back. */
        for (int i = 0; i < 300; i++)
            outbound.push_back(UINT8(i * 13 + 1));
        host_l2cap_utils_out_mtu(0x0040, &outMtu);
        hci_data_t *b = nullptr;
        l2cap_get_write_buffer(0x0040, 300, &b);
        memcpy(b->data, outbound.data(), 300);
        b->len = 300;
        writeResult = l2cap_write(0x0040, b);
        for (int i = 0; i < 8; i++) {
            auto s = takeSent();
            dataOut.insert(dataOut.end(), s.begin(), s.end());
            completed(2);
        }
        /* One byte above the peer's MTU is refused and stays the caller's. */
        l2cap_get_write_buffer(0x0040, 301, &b);
        b->len = 301;
        tooLong = l2cap_write(0x0040, b);
        l2cap_free_write_buffer(b);
        /* The peer closes the channel. */
        peerSignal(0x06, 7, cat({le16(0x0040), le16(0x0070)}));
        afterDisconnect = takeSent();
        stateAfter = l2cap_channel_state(0x0040);
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    /* Connection Response, then our Configuration Request (MTU 600). */
    ASSERT_EQ(afterConnect.size(), 2u);
    EXPECT_EQ(Bytes(afterConnect[0].begin() + 8, afterConnect[0].end()),
              cat({{0x03, 5, 8, 0}, le16(0x0040), le16(0x0070), le16(0), le16(0)}));
    EXPECT_EQ(Bytes(afterConnect[1].begin() + 8, afterConnect[1].end()),
              cat({{0x04, 69, 8, 0}, le16(0x0070), le16(0), {0x01, 2}, le16(600)}));
    EXPECT_EQ(stateOpen, KVRBT_L2_OPEN);
    const Event *configured = find(events, L2CA_CONFIGURED_IND);
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(configured->a.mtu, 300);
    EXPECT_EQ(configured->a.mtu_in, 600);
    EXPECT_EQ(outMtu, 300);
    const Event *data = find(events, L2CA_DATA_IND);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data, inbound);
    EXPECT_EQ(writeResult, 0);
    /* 304 bytes of PDU in 48-byte fragments: a start and six continuations. */
    ASSERT_EQ(dataOut.size(), 7u);
    Bytes pdu;
    for (size_t i = 0; i < dataOut.size(); i++) {
        const Bytes &f = dataOut[i];
        ASSERT_GE(f.size(), 5u);
        EXPECT_EQ(f[1] & 0x30, i == 0 ? 0x20 : 0x10);
        EXPECT_LE(f.size() - 4, kAclSize);
        pdu.insert(pdu.end(), f.begin() + 4, f.end());
    }
    EXPECT_EQ(pdu, cat({le16(300), le16(0x0070), outbound}));
    EXPECT_EQ(tooLong, BT_INVALIDPARAM);
    ASSERT_EQ(afterDisconnect.size(), 1u);
    EXPECT_EQ(Bytes(afterDisconnect[0].begin() + 8, afterDisconnect[0].end()),
              cat({{0x07, 7, 4, 0}, le16(0x0040), le16(0x0070)}));
    EXPECT_NE(find(events, L2CA_DISCONNECT_IND), nullptr);
    EXPECT_EQ(stateAfter, -1);
}

TEST(BtL2capChannel, ThisSideOpensThroughTheHelperClosesAndTheIdleLinkGoes)
{
    std::vector<Event> events;
    std::vector<Bytes> request, config, disc;
    int connect = -1, even = -1, stateOpen = -1, stateAfter = 0;
    bool hciDisconnect = false;
    auto r = sim::runFirmware([&] {
        gEvents = &events;
        startStack();
        UINT16 cid = 0;
        even = l2cap_connect_ex(kPeer, 0x1002, kOwner, &cid);
        connect = l2cap_connect_and_config(kPeer, 0x1001, kOwner, &gParams);
        request = takeSent();
        /* A response with another identifier is not ours. */
        peerSignal(0x03, 12, cat({le16(0x0090), le16(0x0040), le16(0), le16(0)}));
        peerSignal(0x03, 69, cat({le16(0x0090), le16(0x0040), le16(0), le16(0)}));
        completed(2);
        config = takeSent();
        peerSignal(0x05, 70, cat({le16(0x0040), le16(0), le16(0), {0x01, 2}, le16(600)}));
        peerSignal(0x04, 9, {0x40, 0x00, 0x00, 0x00});
        stateOpen = l2cap_channel_state(0x0040);
        completed(2);
        takeSent();
        l2_disconnect(0x0040);
        disc = takeSent();
        peerSignal(0x07, 71, cat({le16(0x0090), le16(0x0040)}));
        stateAfter = l2cap_channel_state(0x0040);
        /* Half a second later the link without channels is disconnected. */
        uki_handle_expired_timers(6);
        hciDisconnect = bt_stack_find_conn_by_handle(kHandle)->acl.aclState == ACL_STATE_DISCONNECTING;
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(even, BT_INVALIDPARAM);
    EXPECT_EQ(connect, 0);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(Bytes(request[0].begin() + 8, request[0].end()), cat({{0x02, 69, 4, 0}, le16(0x1001), le16(0x0040)}));
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(Bytes(config[0].begin() + 8, config[0].end()),
              cat({{0x04, 70, 8, 0}, le16(0x0090), le16(0), {0x01, 2}, le16(600)}));
    int cfms = 0;
    for (auto &e : events)
        cfms += e.id == L2CA_CONNECT_CFM;
    EXPECT_EQ(cfms, 1);
    EXPECT_EQ(stateOpen, KVRBT_L2_OPEN);
    const Event *configured = find(events, L2CA_CONFIGURED_IND);
    ASSERT_NE(configured, nullptr);
    EXPECT_EQ(configured->a.mtu, 600); /* no MTU from the peer: 896, bounded by ours */
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(Bytes(disc[0].begin() + 8, disc[0].end()), cat({{0x06, 71, 4, 0}, le16(0x0090), le16(0x0040)}));
    EXPECT_NE(find(events, L2CA_DISCONNECT_CFM), nullptr);
    EXPECT_EQ(stateAfter, -1);
    EXPECT_TRUE(hciDisconnect);
}

/* The commands sent since the last call (taken). */
std::vector<Bytes> takeCommandPackets()
{
    sim::HostAllocScope host;
    std::vector<Bytes> out;
    auto &s = bttest::sent();
    for (auto it = s.begin(); it != s.end();) {
        if (it->type == HCI_PKT_COMMAND) {
            out.push_back(it->bytes);
            it = s.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

/* An event from the controller, its command credit counted. */
void controllerEvent(const Bytes &bytes)
{
    hci_data_t *e = bttest::event(bytes);
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
}

/* A channel's link and flush time-outs go to the link before its
 * Configuration Request; one the link cannot take stops the request. */
TEST(BtL2capChannel, TheLinkTakesAChannelsTimeoutsBeforeItsConfigurationRequest)
{
    struct Case {
        const char *name;
        UINT16 linkTO, flushTO;
        Bytes command;      /* the controller command, empty for none */
        Bytes flushOption;  /* in the Configuration Request; empty: none */
        bool requestSent;
    };
    const Case cases[] = {
        {"link 2000 ms", 2000, 0, {0x37, 0x0C, 4, UINT8(kHandle), 0, 0x80, 0x0C}, {}, true},
        {"flush 100 ms", 0, 100, {0x28, 0x0C, 4, UINT8(kHandle), 0, 0xA0, 0x00}, {0x02, 2, 100, 0}, true},
        {"no flush", 0, 0xFFFF, {}, {0x02, 2, 0xFF, 0xFF}, true},
        {"link beyond 0x9FFF", 0xA000, 0, {}, {}, false},
        {"flush beyond the controller's range", 0, 1280, {}, {}, false},
    };
    for (const Case &k : cases) {
        std::vector<Bytes> commands, acls;
        std::vector<Event> events;
        UINT16 supervision = 0;
        auto r = sim::runFirmware([&] {
            gEvents = &events;
            startStack();
            hci_init_set_cmd_credits();
            takeCommandPackets(); /* the link's own set-up */
            gParams.linkTO = k.linkTO;
            gParams.flushTO = k.flushTO;
            peerSignal(0x02, 5, cat({le16(0x1001), le16(0x0070)}));
            gParams.linkTO = 0;
            gParams.flushTO = 0;
            for (int i = 0; i < 2; i++) {
                auto c = takeCommandPackets();
                commands.insert(commands.end(), c.begin(), c.end());
                auto s = takeSent();
                acls.insert(acls.end(), s.begin(), s.end());
                completed(2);
            }
            /* The controller takes the supervision time-out. */
            controllerEvent({0x0E, 6, 1, 0x37, 0x0C, 0, UINT8(kHandle), 0});
            supervision = bt_stack_find_conn_by_handle(kHandle)->acl.aclLinkSupTimeout;
            host_l2cap_layer_ctrl(BT_LAYER_STOP);
        });
        ASSERT_TRUE(r.finished) << k.name;
        Bytes request;
        for (auto &a : acls)
            if (a.size() > 8 && a[8] == 0x04)
                request = Bytes(a.begin() + 8, a.end());
        EXPECT_EQ(!request.empty(), k.requestSent) << k.name;
        std::vector<Bytes> wantCommands;
        if (!k.command.empty())
            wantCommands.push_back(k.command);
        EXPECT_EQ(commands, wantCommands) << k.name;
        if (k.requestSent) {
            Bytes want = cat({{0x04, request.size() > 1 ? request[1] : UINT8(0), UINT8(8 + k.flushOption.size()), 0},
                              le16(0x0070), le16(0), {0x01, 2}, le16(600), k.flushOption});
            EXPECT_EQ(request, want) << k.name;
        }
        if (k.linkTO == 2000) {
            EXPECT_EQ(supervision, 2000) << k.name;
        }
    }
}

/* Credits for every command the stack queued (the remote information
 * chain of a new link sends many). */
void commandCredits()
{
    for (int i = 0; i < 30; i++) {
        hci_data_t *e = bttest::event({0x0F, 4, 0, 1, 0, 0});
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
    }
}

/* The Write Automatic Flush Timeout commands sent since the last call. */
size_t flushWrites()
{
    size_t n = 0;
    for (const Bytes &c : takeCommandPackets())
        n += c.size() >= 2 && c[0] == 0x28 && c[1] == 0x0C;
    return n;
}

/* The flush time-out is the link's: the first value asked for holds until
 * the controller refuses it; 0 and the same value agree with it. */
TEST(BtL2capChannel, TheFlushTimeoutIsOneForTheLink)
{
    struct Step {
        const char *name;
        UINT16 ask;
        int result;
        UINT16 given; /* *timeout afterwards */
        size_t commands;
        Bytes complete; /* an event from the controller after the step */
    };
    const Step steps[] = {
        {"first value", 100, 0, 100, 1, {}},
        {"same value while pending", 100, 0, 100, 0, {}},
        {"another value while pending", 200, BT_FLUSHTO_DIFFERS, 100, 0, {0x0E, 6, 1, 0x28, 0x0C, 0, 1, 0}},
        {"another value once set", 300, BT_FLUSHTO_DIFFERS, 100, 0, {}},
        {"zero agrees", 0, 0, 0, 0, {}},
        {"beyond the range", 1280, BT_FLUSHTO_DIFFERS, 100, 0, {}},
    };
    std::vector<int> results;
    std::vector<UINT16> given;
    std::vector<size_t> sentCommands;
    int noLink = -1, refusedThenNew = -1;
    size_t afterRefusal = 0;
    auto r = sim::runFirmware([&] {
        startStack();
        hci_init_set_cmd_credits();
        takeCommandPackets();
        UINT16 v = 100;
        noLink = bt_stack_update_flush_timeout(0x0077, &v);
        for (const Step &s : steps) {
            UINT16 t = s.ask;
            const int res = bt_stack_update_flush_timeout(kHandle, &t);
            const size_t n = flushWrites();
            if (!s.complete.empty())
                controllerEvent(s.complete);
            sim::HostAllocScope host;
            results.push_back(res);
            given.push_back(t);
            sentCommands.push_back(n);
        }
        /* A second link: its write refused, a new value may be asked. */
        newLinkUp(2);
        commandCredits();
        takeCommandPackets();
        v = 50;
        bt_stack_update_flush_timeout(2, &v);
        controllerEvent({0x0E, 6, 1, 0x28, 0x0C, 0x12, 2, 0});
        commandCredits();
        takeCommandPackets();
        v = 60;
        refusedThenNew = bt_stack_update_flush_timeout(2, &v);
        commandCredits();
        afterRefusal = flushWrites();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(noLink, BT_INVALIDPARAM);
    ASSERT_EQ(results.size(), std::size(steps));
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_EQ(results[i], steps[i].result) << steps[i].name;
        EXPECT_EQ(given[i], steps[i].given) << steps[i].name;
        EXPECT_EQ(sentCommands[i], steps[i].commands) << steps[i].name;
    }
    EXPECT_EQ(refusedThenNew, 0);
    EXPECT_EQ(afterRefusal, 1u);
}

/* What the peer's untrusted CIDs, identifiers and lengths get. */
TEST(BtL2capChannel, BadCidsIdentifiersAndLengthsFromThePeerAreRefused)
{
    struct Case {
        const char *what;
        UINT8 code, id;
        Bytes data;
        Bytes answer; /* the signalling command sent back, empty for none */
    };
    const std::vector<Case> cases = {
        {"config request for a CID with no channel", 0x04, 20, cat({le16(0x0045), le16(0)}),
         cat({{0x01, 20, 6, 0}, le16(2), le16(0x0045), le16(0)})},
        {"connection request from a fixed CID", 0x02, 21, cat({le16(0x1001), le16(0x0001)}),
         cat({{0x03, 21, 8, 0}, le16(0), le16(0x0001), le16(6), le16(0)})},
        {"connection request for an unowned PSM", 0x02, 22, cat({le16(0x0005), le16(0x0050)}),
         cat({{0x03, 22, 8, 0}, le16(0), le16(0x0050), le16(2), le16(0)})},
        {"disconnection request for an unknown CID", 0x06, 23, cat({le16(0x0047), le16(0x0050)}), {}},
        {"config response for an unknown CID", 0x05, 24, cat({le16(0x0048), le16(0), le16(0)}),
         cat({{0x01, 24, 6, 0}, le16(2), le16(0x0048), le16(0)})},
    };
    std::vector<std::vector<Bytes>> answers;
    std::vector<Event> events;
    int channels = 0;
    auto r = sim::runFirmware([&] {
        gEvents = &events;
        startStack();
        for (auto &c : cases) {
            peerSignal(c.code, c.id, c.data);
            completed(2);
            auto s = takeSent();
            sim::HostAllocScope host;
            answers.push_back(s);
        }
        /* The peer's channel (its PDUs above the MTU: the next test). */
        peerSignal(0x02, 30, cat({le16(0x1001), le16(0x0070)}));
        /* Every dynamic channel in use: the next one cannot be had. */
        for (UINT16 i = 0; i < 12; i++) {
            UINT16 cid = 0;
            if (l2cap_connect_ex(kPeer, 0x1001, kOwner, &cid) == 0)
                channels++;
            completed(2);
        }
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].answer.empty()) {
            EXPECT_TRUE(answers[i].empty());
        } else {
            ASSERT_EQ(answers[i].size(), 1u);
            EXPECT_EQ(Bytes(answers[i][0].begin() + 8, answers[i][0].end()), cases[i].answer);
        }
    }
    EXPECT_EQ(channels, 9); /* ten in all with the peer's */
}

/* `head` followed by `n` filler bytes. */
Bytes filled(Bytes head, size_t n)
{
    head.resize(head.size() + n, 0x5A);
    return head;
}

/* The peer opens a channel to PSM 0x1001 from its CID 0x0070 (ours is
 * 0x0040) and both sides configure it with no options; what the module sent
 * on the way is taken. */
void peerOpensAChannel()
{
    peerSignal(0x02, 5, cat({le16(0x1001), le16(0x0070)}));
    peerSignal(0x04, 6, cat({le16(0x0040), le16(0)}));
    completed(4);
    UINT8 ours = 0; /* the identifier of our Configuration Request */
    for (const Bytes &b : takeSent())
        if (b.size() > 9 && b[8] == 0x04)
            ours = b[9];
    peerSignal(0x05, ours, cat({le16(0x0040), le16(0), le16(0)}));
    completed(4);
    takeSent();
}

/* A PDU the peer's channel cannot take (above the channel's incoming MTU of
 * 600, or longer than its own header says) leaves a hole in a stream whose
 * data must all arrive: its owner hears of the loss, then that the channel
 * is lost, and the peer is asked to close it. A PDU of the MTU before it is
 * delivered. */
TEST(BtL2capChannel, APduTheChannelCannotTakeClosesIt)
{
    struct Fragment {
        UINT16 flags;
        Bytes bytes;
    };
    struct Case {
        const char *what;
        std::vector<Fragment> fragments;
        int result; /* of the first fragment */
    };
    const std::vector<Case> cases = {
        {"601 bytes in one fragment", {{0x2000, filled(cat({le16(601), le16(0x0040)}), 601)}}, BT_PROTOERROR},
        {"601 bytes announced, the first 40 sent", {{0x2000, filled(cat({le16(601), le16(0x0040)}), 40)}},
         BT_PROTOERROR},
        {"a continuation beyond the 100 bytes announced",
         {{0x2000, filled(cat({le16(100), le16(0x0040)}), 60)}, {0x1000, filled({}, 41)}}, 0},
        {"a fragment carrying more than its header says", {{0x2000, filled(cat({le16(10), le16(0x0040)}), 11)}},
         BT_PROTOERROR},
    };
    std::vector<std::vector<Event>> seen;
    std::vector<std::vector<Bytes>> answers;
    std::vector<int> results, statesAfter;
    std::vector<bool> opened;
    auto r = sim::runFirmware([&] {
        std::vector<Event> events;
        gEvents = &events;
        startStack();
        for (const Case &c : cases) {
            /* The peer opens and configures a channel (CID 0x0040 here). */
            peerOpensAChannel();
            /* 600 bytes are taken. */
            host_l2cap_sar_data_ind(kHandle, acl(filled(cat({le16(600), le16(0x0040)}), 600)), 0x2000);
            pump();
            {
                sim::HostAllocScope host;
                const Event *d = find(events, L2CA_DATA_IND);
                opened.push_back(l2cap_channel_state(0x0040) == KVRBT_L2_OPEN && d != nullptr && d->data.size() == 600);
                events.clear();
            }
            int first = 1;
            for (const Fragment &f : c.fragments) {
                const int res = host_l2cap_sar_data_ind(kHandle, acl(f.bytes), f.flags);
                if (first == 1)
                    first = res;
            }
            pump();
            completed(2);
            auto sent = takeSent();
            sim::HostAllocScope host;
            results.push_back(first);
            statesAfter.push_back(l2cap_channel_state(0x0040));
            answers.push_back(sent);
            seen.push_back(events);
            events.clear();
        }
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(opened[i]);
        EXPECT_EQ(results[i], cases[i].result);
        std::vector<UINT16> ids;
        for (auto &e : seen[i])
            ids.push_back(e.id);
        EXPECT_EQ(ids, (std::vector<UINT16>{L2CA_DATA_LOST_IND, L2CA_DISCONNECT_IND}));
        if (ids.size() == 2) {
            EXPECT_EQ(seen[i][1].a.cid, 0x0040);
            EXPECT_EQ(seen[i][1].a.result, L2CAP_LOCAL_FAILURE);
        }
        ASSERT_EQ(answers[i].size(), 1u);
        EXPECT_EQ(Bytes(answers[i][0].begin() + 8, answers[i][0].end()),
                  cat({{0x06}, {answers[i][0][9]}, {4, 0}, le16(0x0070), le16(0x0040)}));
        EXPECT_EQ(statesAfter[i], -1);
    }
}

/* A configuration request in continued parts is collected and handled as
 * one; an unknown unhinted option is answered with result 3 carrying it, a
 * hinted one is skipped; parts beyond the collection buffer are refused. */
TEST(BtL2capChannel, ContinuedAndUnknownConfigurationOptions)
{
    std::vector<Event> events;
    std::vector<Bytes> partAnswer, unknownAnswer, hintedAnswer, overflowAnswer;
    auto r = sim::runFirmware([&] {
        gEvents = &events;
        startStack();
        peerSignal(0x02, 5, cat({le16(0x1001), le16(0x0070)}));
        completed(2);
        takeSent();
        peerSignal(0x04, 6, cat({le16(0x0040), le16(1), {0x01, 2}, le16(300)}));
        completed(2);
        partAnswer = takeSent();
        peerSignal(0x04, 7, cat({le16(0x0040), le16(0), {0x02, 2}, le16(0x0123)}));
        completed(2);
        takeSent();
        peerSignal(0x04, 8, cat({le16(0x0040), le16(0), {0x05, 2, 0xAA, 0xBB}}));
        completed(2);
        unknownAnswer = takeSent();
        peerSignal(0x04, 9, cat({le16(0x0040), le16(0), {0x85, 2, 0xAA, 0xBB}, {0x01, 2}, le16(200)}));
        completed(2);
        hintedAnswer = takeSent();
        /* Parts of 60 option bytes each: the third passes 128 bytes. */
        Bytes filler = {0x85, 58};
        filler.resize(60, 0);
        for (UINT8 id = 10; id < 13; id++) {
            peerSignal(0x04, id, cat({le16(0x0040), le16(1), filler}));
            completed(2);
            overflowAnswer = takeSent();
        }
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(partAnswer.size(), 1u);
    EXPECT_EQ(Bytes(partAnswer[0].begin() + 8, partAnswer[0].end()),
              cat({{0x05, 6, 6, 0}, le16(0x0070), le16(1), le16(0)}));
    std::vector<const Event *> inds;
    for (auto &e : events)
        if (e.id == L2CA_CONFIG_IND)
            inds.push_back(&e);
    ASSERT_EQ(inds.size(), 2u);
    EXPECT_EQ(inds[0]->a.mtu, 300); /* from the first part */
    EXPECT_EQ(inds[0]->a.flushTimeout, 0x0123); /* from the last */
    EXPECT_EQ(inds[1]->a.mtu, 200);
    ASSERT_EQ(unknownAnswer.size(), 1u);
    EXPECT_EQ(Bytes(unknownAnswer[0].begin() + 8, unknownAnswer[0].end()),
              cat({{0x05, 8, 10, 0}, le16(0x0070), le16(0), le16(3), {0x05, 2, 0xAA, 0xBB}}));
    ASSERT_EQ(hintedAnswer.size(), 1u);
    EXPECT_EQ(hintedAnswer[0][8 + 8], 0); /* result 0 */
    ASSERT_EQ(overflowAnswer.size(), 1u);
    EXPECT_EQ(Bytes(overflowAnswer[0].begin() + 8, overflowAnswer[0].end()),
              cat({{0x05, 12, 6, 0}, le16(0x0070), le16(0), le16(2)}));
}

/* A channel to a peer without an ACL link: the link is created first, a
 * second channel meanwhile is asked to retry, and the Connection Request
 * goes out 0.3 s after the link's confirm. */
/* The controller completed `n` packets of `handle`. */
void completedOn(UINT16 handle, UINT8 n)
{
    hci_data_t *e = bttest::event({0x13, 5, 1, UINT8(handle), UINT8(handle >> 8), n, 0});
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
    pump();
}

/* One signalling command from the peer on `handle`. */
void peerSignalOn(UINT16 handle, UINT8 code, UINT8 id, Bytes data)
{
    Bytes pdu = {UINT8(data.size() + 4), 0, 0x01, 0x00, code, id, UINT8(data.size()), 0};
    pdu.insert(pdu.end(), data.begin(), data.end());
    host_l2cap_sar_data_ind(handle, acl(pdu), 0x2000);
    pump();
}

struct Signal {
    UINT8 code, id;
    Bytes data;
};

/* The signalling commands in sent ACL packets. */
std::vector<Signal> signals(const std::vector<Bytes> &sent)
{
    sim::HostAllocScope host;
    std::vector<Signal> out;
    for (const Bytes &p : sent)
        if (p.size() >= 12 && p[6] == 0x01 && p[7] == 0)
            out.push_back({p[8], p[9], Bytes(p.begin() + 12, p.end())});
    return out;
}

/* A channel to a peer without a link waits for the link, then asks the
 * peer's extended features (and its fixed channels when it has them)
 * before the Connection Request goes; a peer that will not tell, or tells
 * too little, does not stop the channel. */
TEST(BtL2capChannel, ChannelToAPeerWithoutALinkGathersItsFeaturesFirst)
{
    struct Case {
        const char *what;
        std::vector<Bytes> answers; /* Information Responses to our requests, in turn */
        std::vector<Bytes> asked;   /* the requests' data, in turn */
    };
    const std::vector<Case> cases = {
        {"no features", {cat({le16(2), le16(0), {0, 0, 0, 0}})}, {le16(2)}},
        {"fixed channels",
         {cat({le16(2), le16(0), {0x80, 0, 0, 0}}), cat({le16(3), le16(0), {2, 0, 0, 0, 0, 0, 0, 0}})},
         {le16(2), le16(3)}},
        {"features not told", {cat({le16(2), le16(1)})}, {le16(2)}},
        {"an answer too short", {cat({le16(2), le16(0), {0x80}})}, {le16(2)}},
    };
    struct Seen {
        int first = -1, second = -1;
        bool createConnection = false, beforeLink = false;
        std::vector<Bytes> asked;
        std::vector<Signal> after; /* what followed the last answer */
    };
    std::vector<Seen> seen;
    auto r = sim::runFirmware([&] {
        for (const Case &k : cases) {
            std::vector<Event> events;
            gEvents = &events;
            startStack();
            Seen s;
            const UINT8 other[6] = {9, 8, 7, 6, 5, 4};
            UINT16 cid = 0;
            s.first = l2cap_connect_ex(other, 0x1001, kOwner, &cid);
            s.second = l2cap_connect_ex(other, 0x1001, kOwner, &cid);
            bt_conn_t *conn = bt_stack_find_conn_by_addr(other);
            s.createConnection = conn != nullptr && conn->acl.aclState == ACL_STATE_CONNECTING;
            s.beforeLink = takeSent().empty();
            newLinkUp(2);
            pump();
            uki_handle_expired_timers(4);
            pump();
            for (const Bytes &answer : k.answers) {
                auto sig = signals(takeSent());
                completedOn(2, 2);
                UINT8 id = 0;
                for (const Signal &q : sig) {
                    if (q.code == 0x0A) {
                        sim::HostAllocScope host;
                        s.asked.push_back(q.data);
                        id = q.id;
                    }
                }
                peerSignalOn(2, 0x0B, id, answer);
            }
            s.after = signals(takeSent());
            host_l2cap_layer_ctrl(BT_LAYER_STOP);
            sim::HostAllocScope host;
            seen.push_back(s);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        const Seen &s = seen[i];
        EXPECT_EQ(s.first, BT_PENDING);
        EXPECT_EQ(s.second, BT_RETRY);
        EXPECT_TRUE(s.createConnection);
        EXPECT_TRUE(s.beforeLink);
        EXPECT_EQ(s.asked, cases[i].asked);
        ASSERT_EQ(s.after.size(), 1u);
        EXPECT_EQ(s.after[0].code, 0x02); /* the Connection Request */
        EXPECT_EQ(s.after[0].data, cat({le16(0x1001), le16(0x0040)}));
    }
}

} // namespace

/* The peer speaks on a link this side is setting up before the link's
 * confirm reaches L2CAP (a Linux peer asks for the features at once): the
 * record waiting for the link keeps its channel set-up, answers the peer
 * and then sends the Connection Request. */
TEST(BtL2capChannel, PeerSignalsOnANewLinkBeforeItsConfirm)
{
    std::vector<Event> events;
    std::vector<Bytes> afterLink;
    int first = -1;
    auto r = sim::runFirmware([&] {
        gEvents = &events;
        startStack();
        const UINT8 other[6] = {9, 8, 7, 6, 5, 4};
        UINT16 cid = 0;
        first = l2cap_connect_ex(other, 0x1001, kOwner, &cid);
        takeSent();
        newLinkUp(2);
        /* Information Request (extended features) on the new handle. */
        Bytes info = {6, 0, 0x01, 0x00, 0x0A, 3, 2, 0, 2, 0};
        host_l2cap_sar_data_ind(2, acl(info), 0x2000);
        pump();
        uki_handle_expired_timers(4);
        pump();
        completedOn(2, 2);
        afterLink = takeSent();
        /* The peer tells its features in turn. */
        peerSignalOn(2, 0x0B, afterLink.size() >= 2 ? afterLink[1][9] : 0, cat({le16(2), le16(0), {0, 0, 0, 0}}));
        completedOn(2, 2);
        auto more = takeSent();
        afterLink.insert(afterLink.end(), more.begin(), more.end());
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, BT_PENDING);
    ASSERT_EQ(afterLink.size(), 3u);
    EXPECT_EQ(afterLink[0][8], 0x0B); /* the features answered */
    EXPECT_EQ(afterLink[1][8], 0x0A); /* and asked */
    EXPECT_EQ(afterLink[2][0], 0x02); /* handle 2 */
    EXPECT_EQ(Bytes(afterLink[2].begin() + 8, afterLink[2].end()), cat({{0x02, 70, 4, 0}, le16(0x1001), le16(0x0040)}));
}

/* One controller event through the transport's bookkeeping and the device
 * manager; the controller then has room for every queued command. */
void mgrEvent(Bytes e)
{
    hci_data_t *h = bttest::event(e);
    if (hci_event_flow_handle(h) != 2)
        bt_mgr_handle_event(h);
    host_buf_hci_buf_free(h);
    for (int i = 0; i < 10; i++) {
        hci_data_t *s = bttest::event({0x0F, 4, 0, 1, 0, 0});
        hci_event_flow_handle(s);
        host_buf_hci_buf_free(s);
    }
    pump();
}

std::vector<UINT16> takeCommands()
{
    sim::HostAllocScope host;
    std::vector<UINT16> out;
    for (auto &s : bttest::sent())
        if (s.type == HCI_PKT_COMMAND)
            out.push_back(UINT16(s.bytes[0] | s.bytes[1] << 8));
    return out;
}

/* The answers to a peer's Connection Requests: result and status. */
std::vector<std::pair<UINT16, UINT16>> connectionResponses(const std::vector<Bytes> &acl)
{
    std::vector<std::pair<UINT16, UINT16>> out;
    for (auto &p : acl)
        if (p.size() >= 20 && p[8] == 0x03)
            out.push_back({UINT16(p[16] | p[17] << 8), UINT16(p[18] | p[19] << 8)});
    return out;
}

/* Channels pass the security gate: a service that needs security makes an
 * unauthenticated peer wait ("pending") while the link is authenticated and
 * encrypted, then reaches its owner; one whose encryption fails is refused
 * and its link dropped; a service closed to all is refused at once, in
 * either direction. */
TEST(BtL2capChannel, ChannelsPassTheSecurityGate)
{
    struct Case {
        const char *what;
        UINT8 level;
        std::vector<Bytes> events; /* after the Connection Request */
        std::vector<std::pair<UINT16, UINT16>> answers;
        bool indicated;     /* the owner heard of the channel */
        bool authenticates; /* Authentication Requested was sent */
        bool disconnects;   /* the link was dropped */
    };
    const std::vector<Case> cases = {
        {"authenticated and encrypted: accepted", 2,
         {{0x06, 3, 0, UINT8(kHandle), 0}, {0x08, 4, 0, UINT8(kHandle), 0, 1}},
         {{1, 0}},
         true,
         true,
         false},
        {"encryption refused: refused", 2,
         {{0x06, 3, 0, UINT8(kHandle), 0}, {0x08, 4, 0x25, UINT8(kHandle), 0, 0}},
         {{1, 0}, {3, 0}},
         false,
         true,
         true},
        {"service closed to all: refused at once", 255, {}, {{3, 0}}, false, false, false},
        {"no security asked: accepted at once", 0, {}, {}, true, false, false},
    };
    struct Seen {
        std::vector<std::pair<UINT16, UINT16>> answers;
        bool indicated = false, authenticates = false, disconnects = false;
    };
    std::vector<Seen> seen;
    int outgoingClosed = -1;
    auto r = sim::runFirmware([&] {
        for (const Case &c : cases) {
            std::vector<Event> events;
            gEvents = &events;
            startStack();
            bt_stack_register_service_securitylevel(1, 0x1003, c.level);
            takeSent();
            peerSignal(0x02, 5, cat({le16(0x1003), le16(0x0070)}));
            for (const Bytes &e : c.events)
                mgrEvent(e);
            completed(4);
            Seen s;
            const auto cmds = takeCommands();
            s.answers = connectionResponses(takeSent());
            for (UINT16 op : cmds) {
                s.authenticates |= op == 0x0411;
                s.disconnects |= op == 0x0406;
            }
            s.indicated = find(events, L2CA_CONNECT_IND) != nullptr;
            if (c.level == 255) {
                UINT16 cid = 0;
                outgoingClosed = l2cap_connect_ex(kPeer, 0x1003, kOwner, &cid);
            }
            host_l2cap_layer_ctrl(BT_LAYER_STOP);
            sim::HostAllocScope host;
            seen.push_back(s);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        /* An accepted channel's final answer comes from its owner. */
        auto answers = seen[i].answers;
        if (cases[i].indicated && !answers.empty() && answers.back() == std::make_pair(UINT16(0), UINT16(0)))
            answers.pop_back();
        EXPECT_EQ(answers, cases[i].answers);
        EXPECT_EQ(seen[i].indicated, cases[i].indicated);
        EXPECT_EQ(seen[i].authenticates, cases[i].authenticates);
        EXPECT_EQ(seen[i].disconnects, cases[i].disconnects);
    }
    EXPECT_EQ(outgoingClosed, BT_DISALLOWED);
}

namespace {

/* A peer's Connection Request on `handle`: the answers it got. */
std::vector<std::pair<UINT16, UINT16>> askChannel(UINT16 handle, UINT16 psm, UINT16 srcCid, UINT8 id)
{
    peerSignalOn(handle, 0x02, id, cat({le16(psm), le16(srcCid)}));
    completedOn(handle, 4);
    return connectionResponses(takeSent());
}

void anotherLinkUp(UINT16 handle, UINT8 last)
{
    mgrEvent({0x03, 11, 0, UINT8(handle), 0, 1, 2, 3, 4, 5, last, 1, 0});
    /* Its first data gives L2CAP a record of it (an echo asks nothing). */
    peerSignalOn(handle, 0x08, 1, {});
    completedOn(handle, 4);
    takeSent();
}

} // namespace

/* One AVCTP control channel at a time: while one is being set up or is up,
 * in either direction, a second is refused both ways; it is let in again
 * once the first is closed, and the link's loss ends the guard too. */
TEST(BtL2capChannel, OneAvctpChannelAtATime)
{
    using Answers = std::vector<std::pair<UINT16, UINT16>>;
    Answers firstIn, secondIn, afterClose, againstOutgoing, afterLinkLoss;
    int outgoingRefused = -1, outgoingFirst = -1;
    auto r = sim::runFirmware([&] {
        std::vector<Event> events;
        gEvents = &events;
        startStack();
        bt_main_set_module(12, nullptr, owner);
        bt_stack_register_service_securitylevel(1, 0x0017, 0);
        takeSent();
        firstIn = askChannel(kHandle, 0x0017, 0x0070, 5);  /* to its owner: no answer yet */
        secondIn = askChannel(kHandle, 0x0017, 0x0071, 6); /* refused: no resources */
        UINT16 cid = 0;
        outgoingRefused = l2cap_connect_ex(kPeer, 0x0017, kOwner, &cid);
        /* The peer closes the first; another may come. */
        peerSignalOn(kHandle, 0x06, 7, cat({le16(0x0040), le16(0x0070)}));
        completedOn(kHandle, 4);
        takeSent();
        afterClose = askChannel(kHandle, 0x0017, 0x0072, 8);
        peerSignalOn(kHandle, 0x06, 9, cat({le16(0x0040), le16(0x0072)}));
        completedOn(kHandle, 4);
        takeSent();
        /* This side's own AVCTP channel holds the guard against the peer. */
        outgoingFirst = l2cap_connect_ex(kPeer, 0x0017, kOwner, &cid);
        completedOn(kHandle, 4);
        takeSent();
        againstOutgoing = askChannel(kHandle, 0x0017, 0x0073, 10);
        /* The link goes: a new link may carry AVCTP again. */
        mgrEvent({0x05, 4, 0, UINT8(kHandle), 0, 0x13});
        linkUp();
        pump();
        takeSent();
        afterLinkLoss = askChannel(kHandle, 0x0017, 0x0074, 11);
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(firstIn, Answers{});
    EXPECT_EQ(secondIn, (Answers{{4, 0}}));
    EXPECT_EQ(outgoingRefused, BT_NORESOURCES);
    EXPECT_EQ(afterClose, Answers{});
    EXPECT_EQ(outgoingFirst, 0);
    EXPECT_EQ(againstOutgoing, (Answers{{4, 0}}));
    EXPECT_EQ(afterLinkLoss, Answers{});
}

/* All four link records in use: a fifth link's data finds no room, and
 * until a later allocation finds some, the peers' channels are refused
 * ("no resources") except service discovery's. */
TEST(BtL2capChannel, AFullLinkTableLetsOnlyServiceDiscoveryIn)
{
    using Answers = std::vector<std::pair<UINT16, UINT16>>;
    Answers whileFull, sdpWhileFull, afterRoom;
    auto r = sim::runFirmware([&] {
        std::vector<Event> events;
        gEvents = &events;
        startStack();
        bt_main_set_module(BT_MODULE_SDP_SRV, nullptr, owner);
        bt_stack_register_service_securitylevel(1, 0x0001, 0);
        takeSent();
        peerSignalOn(kHandle, 0x08, 1, {}); /* the first peer's link record */
        completedOn(kHandle, 4);
        takeSent();
        for (UINT16 h = 2; h <= 4; h++)
            anotherLinkUp(h, UINT8(0x10 + h));
        anotherLinkUp(5, 0x15); /* no record for this one */
        whileFull = askChannel(kHandle, 0x1001, 0x0070, 20);
        sdpWhileFull = askChannel(kHandle, 0x0001, 0x0071, 21);
        /* One link goes; the fifth's next data finds room. */
        mgrEvent({0x05, 4, 0, 4, 0, 0x13});
        pump();
        anotherLinkUp(5, 0x15);
        afterRoom = askChannel(kHandle, 0x1001, 0x0072, 22);
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(whileFull, (Answers{{4, 0}}));
    EXPECT_EQ(sdpWhileFull, Answers{}); /* handed to its server */
    EXPECT_EQ(afterRoom, (Answers{{0, 0}})); /* accepted by its owner */
}

/* A dynamic channel takes PDUs only from its own link. Another link's PDUs
 * to its CID (data of any length, whole or in fragments, and signalling
 * that names it) reach nobody, neither move the channel to that link nor
 * close it, and send nothing on the channel's own link; the channel goes on
 * taking its own link's data. */
TEST(BtL2capChannel, AChannelTakesPdusOnlyFromItsOwnLink)
{
    constexpr UINT16 kOther = 2;
    struct Fragment {
        UINT16 flags;
        Bytes bytes;
    };
    auto signal = [](UINT8 code, UINT8 id, Bytes data) {
        return cat({le16(UINT16(data.size() + 4)), le16(0x0001), {code, id}, le16(UINT16(data.size())), data});
    };
    struct Case {
        const char *what;
        std::vector<Fragment> fragments;
    };
    const std::vector<Case> cases = {
        {"a short PDU", {{0x2000, filled(cat({le16(5), le16(0x0040)}), 5)}}},
        {"a PDU of the channel's MTU", {{0x2000, filled(cat({le16(600), le16(0x0040)}), 600)}}},
        {"a PDU over the channel's MTU", {{0x2000, filled(cat({le16(601), le16(0x0040)}), 601)}}},
        {"over the MTU announced, its start sent", {{0x2000, filled(cat({le16(601), le16(0x0040)}), 40)}}},
        {"a fragment longer than its header says", {{0x2000, filled(cat({le16(10), le16(0x0040)}), 11)}}},
        {"a PDU in two fragments",
         {{0x2000, filled(cat({le16(100), le16(0x0040)}), 60)}, {0x1000, filled({}, 40)}}},
        {"a continuation beyond the length announced",
         {{0x2000, filled(cat({le16(100), le16(0x0040)}), 60)}, {0x1000, filled({}, 41)}}},
        {"a configuration request naming the channel", {{0x2000, signal(0x04, 40, cat({le16(0x0040), le16(0)}))}}},
        {"a configuration response naming the channel",
         {{0x2000, signal(0x05, 69, cat({le16(0x0040), le16(0), le16(0)}))}}},
        {"a disconnection request naming the channel",
         {{0x2000, signal(0x06, 41, cat({le16(0x0040), le16(0x0070)}))}}},
    };
    struct Seen {
        std::vector<UINT16> events;
        int retrieved = -1;
        UINT16 handle = 0;
        int state = -1;
        size_t sentOnOwnLink = 0;
    };
    std::vector<Seen> seen;
    bool opened = false;
    Bytes ownAfter;
    auto r = sim::runFirmware([&] {
        std::vector<Event> events;
        gEvents = &events;
        startStack();
        /* The first peer opens and configures a channel (CID 0x0040). */
        peerOpensAChannel();
        opened = l2cap_channel_state(0x0040) == KVRBT_L2_OPEN;
        /* A second peer on a bare link of its own. */
        anotherLinkUp(kOther, 0x12);
        {
            sim::HostAllocScope host;
            events.clear();
        }
        for (const Case &c : cases) {
            for (const Fragment &f : c.fragments)
                host_l2cap_sar_data_ind(kOther, bttest::receivedAcl(kOther, f.bytes), f.flags);
            pump();
            completedOn(kOther, 4);
            completed(4);
            Seen s;
            s.retrieved = l2cap_retrieve_handle(0x0040, &s.handle);
            s.state = l2cap_channel_state(0x0040);
            const auto sent = takeSent();
            sim::HostAllocScope host;
            for (const Bytes &p : sent)
                s.sentOnOwnLink += (p[0] | (p[1] & 0x0F) << 8) == kHandle;
            for (const Event &e : events)
                s.events.push_back(e.id);
            events.clear();
            seen.push_back(s);
        }
        /* The channel's own peer is still heard. */
        host_l2cap_sar_data_ind(kHandle, acl(filled(cat({le16(3), le16(0x0040)}), 3)), 0x2000);
        pump();
        {
            sim::HostAllocScope host;
            if (const Event *d = find(events, L2CA_DATA_IND))
                ownAfter = d->data;
        }
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(opened);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(seen[i].events, std::vector<UINT16>{});
        EXPECT_EQ(seen[i].retrieved, 0);
        EXPECT_EQ(seen[i].handle, kHandle);
        EXPECT_EQ(seen[i].state, KVRBT_L2_OPEN);
        EXPECT_EQ(seen[i].sentOnOwnLink, 0u);
    }
    EXPECT_EQ(ownAfter, (Bytes{0x5A, 0x5A, 0x5A}));
}
