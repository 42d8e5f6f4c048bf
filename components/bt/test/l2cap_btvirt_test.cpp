/* L2CAP and SDP over BlueZ's emulated controllers: a second controller on
 * btvirt's air, driven by the test as the peer, pages the module, opens an
 * SDP channel (PSM 1), configures it and has its Service Search Attribute
 * request answered; the module opens a channel to the peer through the
 * configuration helper; data larger than the controller's ACL size goes
 * both ways and is compared byte for byte; both channels are closed. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_sdp.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "bt_h4_link.h"
#include "bounded_wait.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "raw_controller.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

using Bytes = bttest::RawController::Bytes;
constexpr UINT8 kOwner = 10; /* the module of PSM 0x1001 */
// Messages the test sends to its own module, so that the L2CAP and SDP calls run in the Bluetooth
// Task and not in the thread that drives the test.
constexpr UINT16 kOpen = 0x7001, kSend = 0x7002, kClose = 0x7003;
// Must stay above the controller's ACL data size, or the check for more than one fragment fails,
// and within the MTU of 1000 used on this channel.
constexpr size_t kDataSize = 500;

// Shared by the firmware and the peer's host thread. The plain fields rely on order: peerAddr and
// toPeer are filled before either side starts, moduleAddr is written before fwReady is set, and
// fromPeer before received. Keep each flag after the data it announces.
struct Shared {
    std::atomic<bool> fwReady{false}, configured{false}, received{false}, closed{false}, sdpDone{false},
        peerGotData{false};
    std::atomic<UINT16> cid{0};
    UINT8 moduleAddr[6] = {};
    UINT8 peerAddr[6] = {};
    Bytes fromPeer, toPeer;
} *gShared;

// Released once for each state callback; the tests take it once after enabling the stack and once
// after disabling it.
osiSemaphore_t *gStateSem;

void onState(bt_state_t) { osiSemaphoreRelease(gStateSem); }

/* The owner module of PSM 0x1001 on the module's side (Bluetooth Task). */
void owner(module_message_t *msg)
{
    // Static, so the pointer handed to the helper stays valid after this handler has returned.
    static const l2_config_req_params_t params = {48, 1000, 48, 1000, 0, 0};
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case kOpen: l2cap_connect_and_config(gShared->peerAddr, 0x1001, kOwner, &params); break;
    case kSend: {
        hci_data_t *b = nullptr;
        // The buffer is the caller's until l2cap_write accepts it. Only a refused one is freed
        // here; freeing an accepted one would release it twice.
        if (l2cap_get_write_buffer(gShared->cid, UINT16(kDataSize), &b) == 0) {
            memcpy(b->data, gShared->toPeer.data(), kDataSize);
            b->len = UINT16(kDataSize);
            if (l2cap_write(gShared->cid, b) != 0)
                l2cap_free_write_buffer(b);
        }
        break;
    }
    case kClose: l2_disconnect(gShared->cid); break;
    // The helper works only from the events its owner passes on. These three cases feed it, and
    // L2CA_CONFIGURED_IND then reports the outcome; dropping one would leave the channel
    // unconfigured.
    case L2CA_CONNECT_CFM: l2cap_configure_helper_conn_confirm(msg->msg_id, a); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    case L2CA_CONFIGURED_IND:
        if (a->result == 0) {
            // The CID is stored before the flag, because the send that follows the flag reads it.
            gShared->cid = a->cid;
            gShared->configured = true;
        }
        break;
    case L2CA_DATA_IND:
        {
            // fromPeer is read after the firmware run has ended, so its storage is allocated in
            // the host's scope. The scope closes before the stack's own buffer is freed.
            sim::HostAllocScope host;
            gShared->fromPeer.assign(a->p_buf->data, a->p_buf->data + a->p_buf->len);
        }
        host_buf_hci_buf_free(a->p_buf);
        gShared->received = true;
        break;
    case L2CA_DISCONNECT_CFM: gShared->closed = true; break;
    default: break;
    }
}

/* The peer's L2CAP: PDUs reassembled from the module's ACL fragments. */
struct PeerL2cap {
    bttest::RawController &raw;
    UINT16 handle = 0;
    unsigned fragments = 0;
    size_t largestFragment = 0;

    /* The next whole PDU (CID and payload), empty on silence. */
    Bytes next()
    {
        // Each packet has 5 leading bytes: the type, the handle with its flags, and the data
        // length. Boundary bits of 0x10 mark a continuation; other values start a new PDU and
        // discard a partial one. The L2CAP length leaves out its own 4-byte header, so 500 data
        // bytes make want 504 and the returned PDU, still led by its CID, 502.
        Bytes pdu;
        size_t want = 0;
        for (;;) {
            Bytes a = raw.waitAcl();
            if (a.size() < 5)
                return {};
            fragments++;
            largestFragment = std::max(largestFragment, a.size() - 5);
            Bytes part(a.begin() + 5, a.end());
            if ((a[2] & 0x30) != 0x10) {
                pdu = part;
                if (pdu.size() < 4)
                    return {};
                want = size_t(pdu[0] | pdu[1] << 8) + 4;
            } else {
                pdu.insert(pdu.end(), part.begin(), part.end());
            }
            // While want is 0 no start has been seen, so stray continuations never complete a PDU.
            if (want != 0 && pdu.size() >= want)
                return Bytes(pdu.begin() + 2, pdu.end());
        }
    }
    /* The next signalling command with this code (others are skipped). */
    Bytes signal(UINT8 code)
    {
        // The result starts at the command code: identifier at 1, length at 2, first parameter at
        // 4. Skipped PDUs are lost, so callers must ask for commands in the order they arrive. The
        // bound of 20 keeps a talkative module from holding the thread forever.
        for (int i = 0; i < 20; i++) {
            Bytes p = next();
            if (p.empty())
                return {};
            if (p.size() >= 6 && p[0] == 1 && p[1] == 0 && p[2] == code)
                return Bytes(p.begin() + 2, p.end());
        }
        return {};
    }
    // The length field counts the payload alone. Only the first fragment carries the start flag
    // 0x20. With 500 bytes and a fragment size of 100, the 504-byte PDU goes out as five fragments
    // of 100 and one of 4.
    void send(UINT16 cid, const Bytes &payload, size_t fragment = 1000)
    {
        Bytes pdu = {UINT8(payload.size()), UINT8(payload.size() >> 8), UINT8(cid), UINT8(cid >> 8)};
        pdu.insert(pdu.end(), payload.begin(), payload.end());
        for (size_t at = 0; at < pdu.size(); at += fragment) {
            size_t n = std::min(fragment, pdu.size() - at);
            raw.acl(handle, Bytes(pdu.begin() + long(at), pdu.begin() + long(at + n)), at == 0 ? 0x20 : 0x10);
        }
    }
    // The high length byte is fixed at 0, so data may hold at most 255 bytes.
    void command(UINT8 code, UINT8 id, const Bytes &data)
    {
        Bytes c = {code, id, UINT8(data.size()), 0};
        c.insert(c.end(), data.begin(), data.end());
        send(1, c);
    }
};

Bytes le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Gives 0 when the bytes are not there, which lets the peer thread run on after a missing reply.
// As 0 is also the success result, sizes are asserted before results are compared.
UINT16 get16(const Bytes &b, size_t at) { return b.size() >= at + 2 ? UINT16(b[at] | b[at + 1] << 8) : 0; }

TEST(BtVirtL2cap, ChannelsBothWaysCarrySegmentedDataAndTheSdpServerAnswers)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);
    raw.command(0x0C1A, {0x03});
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x1009); /* Read BD_ADDR */
    Bytes bd = raw.waitEvent(0x0E);
    // Command Complete carries a packet count, two opcode bytes and a status before the 6 address
    // bytes, hence at least 10 bytes and the copy from offset 4.
    ASSERT_GE(bd.size(), 10u);

    Shared shared;
    gShared = &shared;
    memcpy(shared.peerAddr, bd.data() + 4, 6);
    for (size_t i = 0; i < kDataSize; i++) {
        // The two directions use different odd multipliers, so a lost, repeated or swapped
        // fragment shows up in the comparison.
        shared.toPeer.push_back(UINT8(i * 31 + 7));
    }
    Bytes peerData;
    for (size_t i = 0; i < kDataSize; i++)
        peerData.push_back(UINT8(i * 17 + 5));

    Bytes sdpConnRsp, sdpAnswer, helperReq, dataAtPeer, discReq, sdpDiscRsp;
    unsigned dataFragments = 0;
    size_t largest = 0;
    UINT16 aclSize = 0;
    bool peerConnected = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    // The peer runs beside the firmware and only collects what it receives; the main thread judges
    // it after the join. Each step waits for the module's previous one, so the order of reads and
    // writes here is the protocol's order.
    std::thread peerThread([&] {
        if (!bttest::hostUntil("the module's readiness", [&] { return bool(shared.fwReady); }))
            return;
        Bytes cc(shared.moduleAddr, shared.moduleAddr + 6);
        // After the address come the packet types 0xCC18, page scan repetition mode 1, a reserved
        // byte, clock offset 0 and no role switch.
        cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
        raw.command(0x0405, cc);
        auto done = raw.waitEvent(0x03);
        // Connection Complete is 11 bytes long: status, handle, address, link type and encryption.
        // The handle is needed for everything that follows, and only its low 12 bits count.
        peerConnected = done.size() >= 11 && done[0] == 0;
        if (!peerConnected) {
            ADD_FAILURE() << "peer: the page of the module failed (status "
                          << (done.empty() ? -1 : int(done[0])) << ")";
            return;
        }
        PeerL2cap l2{raw, UINT16(done[1] | (done[2] & 0x0F) << 8)};
        /* SDP channel from the peer: CID 0x0041 at the peer. */
        l2.command(0x02, 1, cat({le16(0x0001), le16(0x0041)}));
        sdpConnRsp = l2.signal(0x03);
        // The response names the module's end of the channel at offset 4; later commands and data
        // to the module must carry that CID, while 0x0041 stays the peer's own.
        const UINT16 sdpCid = get16(sdpConnRsp, 4);
        Bytes cfg = l2.signal(0x04);
        l2.command(0x04, 2, cat({le16(sdpCid), le16(0), {0x01, 2}, le16(672)}));
        // Each direction is configured separately. The module's request is answered under its own
        // identifier, taken from cfg[1], since a response is matched by identifier; the peer's
        // request uses an identifier of its own.
        l2.command(0x05, cfg.size() > 1 ? cfg[1] : 0, cat({le16(sdpCid), le16(0), le16(0)}));
        l2.signal(0x05);
        /* Service Search Attribute: the SDP server's record, all attributes. */
        l2.send(sdpCid, {0x06, 0x00, 0x07, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x80, 0x35, 0x05, 0x0A,
                         0x00, 0x00, 0xFF, 0xFF, 0x00});
        Bytes ans = l2.next();
        if (ans.size() > 2)
            sdpAnswer.assign(ans.begin() + 2, ans.end());
        // Set only after the answer has been read. Were the module to open its channel sooner, its
        // Connection Request could be taken for the SDP answer.
        shared.sdpDone = true;
        /* The module opens a channel to the peer's PSM 0x1001. */
        helperReq = l2.signal(0x02);
        // In a Connection Request the PSM is at offset 4 and the sender's CID at 6. The response
        // puts the peer's new CID 0x0050 first and returns the module's after it.
        const UINT16 modCid = get16(helperReq, 6);
        l2.command(0x03, helperReq.size() > 1 ? helperReq[1] : 0,
                   cat({le16(0x0050), le16(modCid), le16(0), le16(0)}));
        Bytes cfg2 = l2.signal(0x04);
        l2.command(0x05, cfg2.size() > 1 ? cfg2[1] : 0, cat({le16(modCid), le16(0), le16(0)}));
        l2.command(0x04, 3, cat({le16(modCid), le16(0), {0x01, 2}, le16(1000)}));
        l2.signal(0x05);
        // The peer having its response does not mean the module's owner has been told, so data
        // waits for the owner's flag.
        bttest::hostUntil("the module's channel configured", [&] { return bool(shared.configured); });
        /* Data both ways, each above the controller's ACL size. */
        l2.send(modCid, peerData, 100);
        // The counters also cover signalling PDUs; clearing them here leaves only the data PDU in
        // the figures. The module sends that PDU only after it has received the peer's data.
        l2.fragments = 0;
        l2.largestFragment = 0;
        dataAtPeer = l2.next();
        dataFragments = l2.fragments;
        largest = l2.largestFragment;
        // Set even when nothing arrived, so the firmware can go on to close the channel; the size
        // check at the end reports the loss.
        shared.peerGotData = true;
        /* The module closes its channel; the peer closes the SDP one. */
        discReq = l2.signal(0x06);
        l2.command(0x07, discReq.size() > 1 ? discReq[1] : 0, cat({le16(0x0050), le16(modCid)}));
        l2.command(0x06, 4, cat({le16(sdpCid), le16(0x0041)}));
        sdpDiscRsp = l2.signal(0x07);
        // Reason 0x13 is a disconnection by the user. Waiting for the event keeps the thread alive
        // until the link is gone.
        raw.command(0x0406, {uint8_t(l2.handle), uint8_t(l2.handle >> 8), 0x13});
        raw.waitEvent(0x05);
    });
    bool on = false, configured = false, received = false, closed = false;
    bttest::Waits w("module");
    auto r = sim::runFirmware([&] {
        // Must exist before the stack is initialised, since the state callback releases it.
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {onState, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_stack_register_service_securitylevel(1, 0x1001, 0); /* the test's service: no security */
        bt_main_set_module(kOwner, nullptr, owner);
        memcpy(shared.moduleAddr, hci_get_controller_info()->bd_addr, 6);
        aclSize = hci_get_context()->acl_data_size;
        if (!on)
            w.fail("the stack did not switch on within 20 s of firmware time");
        // The peer can page the module only once page scan, bit 0x02, is on. Returning here leaves
        // fwReady false, so the peer thread does not page at all.
        if (!on || !bttest::scanEnabled(w, 0x02))
            return;
        shared.fwReady = true;
        /* Once the peer's SDP exchange is done its link is up: open ours. */
        w.until("the peer's SDP exchange", [&] { return bool(shared.sdpDone); });
        host_send_message(kOpen, kOwner, kOwner, 0, nullptr);
        configured = w.until("the channel to the peer configured", [&] { return bool(shared.configured); });
        host_send_message(kSend, kOwner, kOwner, 0, nullptr);
        received = w.until("the peer's data", [&] { return bool(shared.received); });
        w.until("the peer's receipt of the module's data", [&] { return bool(shared.peerGotData); });
        // Both directions must be finished first, or closing could cut off data still under way.
        host_send_message(kClose, kOwner, kOwner, 0, nullptr);
        closed = w.until("the channel closed", [&] { return bool(shared.closed); });
        // The peer still has to close the SDP channel and drop the link after this channel is
        // gone; the pause gives it time before the stack goes down.
        osiThreadSleep(500);
        // A state callback is awaited only when the disable request was accepted.
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
            w.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
    // The join comes before the assertions: the thread uses this function's locals, and a failed
    // ASSERT would return while it was still joinable, which ends the process.
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    ASSERT_TRUE(peerConnected);
    /* The SDP channel accepted: result 0 for the peer's CID 0x0041. */
    ASSERT_GE(sdpConnRsp.size(), 12u);
    EXPECT_EQ(get16(sdpConnRsp, 6), 0x0041);
    EXPECT_EQ(get16(sdpConnRsp, 8), 0);
    /* The SDP server record: handle 0, class 0x1000, version 0x0100, state 1. */
    const Bytes expected = {0x07, 0x00, 0x07, 0x00, 0x29, 0x00, 0x26, 0x36, 0x00, 0x23, 0x36, 0x00, 0x20,
                            0x09, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x35, 0x03,
                            0x19, 0x10, 0x00, 0x09, 0x02, 0x00, 0x35, 0x03, 0x09, 0x01, 0x00, 0x09, 0x02,
                            0x01, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00};
    // The answer repeats transaction 7. Its parameter length 0x29 is 41: a 2-byte count, 38 bytes
    // of attribute lists and the empty continuation state.
    EXPECT_EQ(sdpAnswer, expected);
    ASSERT_GE(helperReq.size(), 8u);
    EXPECT_EQ(get16(helperReq, 4), 0x1001);
    EXPECT_TRUE(configured);
    EXPECT_TRUE(received);
    EXPECT_EQ(shared.fromPeer, peerData);
    ASSERT_GE(dataAtPeer.size(), 2u);
    EXPECT_EQ(get16(dataAtPeer, 0), 0x0050);
    EXPECT_EQ(Bytes(dataAtPeer.begin() + 2, dataAtPeer.end()), shared.toPeer);
    ASSERT_GT(aclSize, 0);
    EXPECT_GT(dataFragments, 1u); /* cut to the controller's ACL size */
    // The fragment sizes leave out the packet headers, so they compare directly with the
    // controller's data size.
    EXPECT_LE(largest, size_t(aclSize));
    EXPECT_EQ(discReq.size() >= 8 ? get16(discReq, 4) : 0, 0x0050);
    EXPECT_TRUE(closed);
    ASSERT_GE(sdpDiscRsp.size(), 8u);
    EXPECT_EQ(get16(sdpDiscRsp, 6), 0x0041);
}

} // namespace

namespace {

// These point at the running test's locals and are set before the firmware starts. The parse
// result starts at -1 because 0 means success.
std::atomic<bool> *gBrowsed;
t_SDP_service_Parse_Results *gParsed;
int gParseResult = -1;

/* The module that asked for the browse (Bluetooth Task). */
void browser(module_message_t *msg)
{
    if (msg->msg_id == kOpen) {
        // The search is for UUID 0x0100, L2CAP, which the peer's record names in its protocol
        // list. The attribute range is packed into one 32-bit value, from 0x0000 in the upper half
        // to 0xFFFF in the lower.
        UINT32 uuid = 0x0100, ids = 0x0000FFFF;
        UINT8 range = 1;
        t_SDP_SearchPattern pattern = {1, &uuid};
        t_SDP_AttributeIDs attrs = {1, &range, &ids};
        t_SDP_StopRule rule = {10, 20, 2000};
        sdp_service_browse(gShared->peerAddr, &pattern, &attrs, &rule, kOwner);
    } else if (msg->msg_id == SDP_SEARCH_RESULT_MSG) {
        auto *res = static_cast<t_SDP_Results *>(msg->data);
        // The results are parsed before they are freed, and the flag comes last because the
        // firmware begins shutting the stack down once it sees it.
        gParseResult = sdp_service_result_parse(res, gParsed);
        sdp_free_results(res);
        *gBrowsed = true;
    }
}

/* The module's SDP client browses the peer, which answers as an SDP server
 * with a serial-port record on RFCOMM channel 5 in two continued parts. */
TEST(BtVirtL2cap, SdpClientBrowsesThePeer)
{
    BTVIRT_MODULE_AND_RAW_PEER(peer, raw);
    raw.command(0x0C1A, {0x03});
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x1009);
    Bytes bd = raw.waitEvent(0x0E);
    ASSERT_GE(bd.size(), 10u);
    Shared shared;
    gShared = &shared;
    memcpy(shared.peerAddr, bd.data() + 4, 6);
    std::atomic<bool> browsed{false};
    t_SDP_service_Parse_Results parsed = {};
    gBrowsed = &browsed;
    gParsed = &parsed;
    gParseResult = -1;
    /* Serial port: class 0x1101, L2CAP + RFCOMM channel 5, profile 0x1101 v1.2. */
    const Bytes lists = {0x35, 0x28, 0x35, 0x26, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01, 0x09, 0x00,
                         0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08,
                         0x05, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x01, 0x09, 0x01, 0x02};
    Bytes firstReq, secondReq;
    bool peerConnected = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    std::thread peerThread([&] {
        if (!bttest::hostUntil("the module's readiness", [&] { return bool(shared.fwReady); }))
            return;
        Bytes cc(shared.moduleAddr, shared.moduleAddr + 6);
        cc.insert(cc.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});
        raw.command(0x0405, cc);
        auto done = raw.waitEvent(0x03);
        peerConnected = done.size() >= 11 && done[0] == 0;
        if (!peerConnected) {
            ADD_FAILURE() << "peer: the page of the module failed (status "
                          << (done.empty() ? -1 : int(done[0])) << ")";
            return;
        }
        // The flag is reused here: no SDP exchange has taken place, it only tells the firmware
        // that the link exists.
        shared.sdpDone = true; /* the link is up: the module may browse */
        PeerL2cap l2{raw, UINT16(done[1] | (done[2] & 0x0F) << 8)};
        // The module is the client this time, so the peer waits for its Connection Request and
        // answers with CID 0x0070 as its own end.
        Bytes req = l2.signal(0x02);
        const UINT16 modCid = get16(req, 6);
        l2.command(0x03, req.size() > 1 ? req[1] : 0, cat({le16(0x0070), le16(modCid), le16(0), le16(0)}));
        Bytes cfg = l2.signal(0x04);
        l2.command(0x05, cfg.size() > 1 ? cfg[1] : 0, cat({le16(modCid), le16(0), le16(0)}));
        l2.command(0x04, 9, cat({le16(modCid), le16(0), {0x01, 2}, le16(672)}));
        l2.signal(0x05);
        /* Two parts: 20 bytes with continuation state {0x00, 0x14}, then the rest. */
        Bytes r1 = l2.next();
        if (r1.size() > 2)
            firstReq.assign(r1.begin() + 2, r1.end());
        // The transaction identifier is big-endian, unlike L2CAP's fields, and is copied into the
        // response so that the client can match it to its request.
        const UINT16 tid1 = firstReq.size() >= 3 ? UINT16(firstReq[1] << 8 | firstReq[2]) : 0;
        // The parameter length 25 is a 2-byte count, 20 bytes of the record and 3 bytes of
        // continuation state: the length 2, then 0x00 and 0x14.
        Bytes part1 = {0x07, UINT8(tid1 >> 8), UINT8(tid1), 0x00, 25, 0x00, 20};
        part1.insert(part1.end(), lists.begin(), lists.begin() + 20);
        part1.insert(part1.end(), {0x02, 0x00, 0x14});
        l2.send(modCid, part1);
        // The client must ask again before the rest is sent; its second request has a transaction
        // identifier of its own.
        Bytes r2 = l2.next();
        if (r2.size() > 2)
            secondReq.assign(r2.begin() + 2, r2.end());
        const UINT16 tid2 = secondReq.size() >= 3 ? UINT16(secondReq[1] << 8 | secondReq[2]) : 0;
        // The record is 42 bytes long, so 22 remain. The parameter length is again 25: the count,
        // 22 bytes and a single 0x00 that ends the continuation.
        const UINT8 rest = UINT8(lists.size() - 20);
        Bytes part2 = {0x07, UINT8(tid2 >> 8), UINT8(tid2), 0x00, UINT8(rest + 3), 0x00, rest};
        part2.insert(part2.end(), lists.begin() + 20, lists.end());
        part2.push_back(0x00);
        l2.send(modCid, part2);
        /* The client closes its channel when done. */
        Bytes disc = l2.signal(0x06);
        l2.command(0x07, disc.size() > 1 ? disc[1] : 0, cat({le16(0x0070), le16(modCid)}));
        raw.command(0x0406, {uint8_t(l2.handle), uint8_t(l2.handle >> 8), 0x13});
        raw.waitEvent(0x05);
    });
    bool on = false;
    bttest::Waits w("module");
    auto r = sim::runFirmware([&] {
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {onState, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_stack_register_service_securitylevel(1, 0x1001, 0); /* the test's service: no security */
        // The browse names kOwner as the receiver of its results, so the handler must be
        // registered under that number before kOpen is sent.
        bt_main_set_module(kOwner, nullptr, browser);
        memcpy(shared.moduleAddr, hci_get_controller_info()->bd_addr, 6);
        if (!on)
            w.fail("the stack did not switch on within 20 s of firmware time");
        if (!on || !bttest::scanEnabled(w, 0x02))
            return;
        shared.fwReady = true;
        w.until("the peer's link", [&] { return bool(shared.sdpDone); });
        // The flag reflects the peer's Connection Complete; the pause leaves the module time to
        // handle its own before it browses over the link.
        osiThreadSleep(300);
        host_send_message(kOpen, kOwner, kOwner, 0, nullptr);
        w.until("the browse's result", [&] { return bool(browsed); });
        osiThreadSleep(500);
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
            w.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
    peerThread.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    ASSERT_TRUE(peerConnected);
    ASSERT_GE(firstReq.size(), 8u);
    EXPECT_EQ(firstReq[0], 0x06);
    EXPECT_EQ(firstReq.back(), 0x00); /* no continuation state yet */
    ASSERT_GE(secondReq.size(), 8u);
    // The client has to return the continuation state exactly as it was given, with its length
    // byte in front.
    EXPECT_EQ(Bytes(secondReq.end() - 3, secondReq.end()), (Bytes{0x02, 0x00, 0x14}));
    EXPECT_TRUE(browsed);
    EXPECT_EQ(gParseResult, 0);
    // Exactly one service also shows that the two parts were joined: the split after 20 bytes
    // falls inside the protocol list, before RFCOMM channel 5 and the profile version 0x0102
    // checked below.
    ASSERT_EQ(parsed.total_searched, 1u);
    EXPECT_EQ(parsed.service[0].SC_uuid, 0x1101u);
    EXPECT_EQ(parsed.service[0].chn_num, 5u);
    EXPECT_EQ(parsed.service[0].PDL_uuid, 0x1101u);
    EXPECT_EQ(parsed.service[0].profile_ver, 0x0102);
}

} // namespace
