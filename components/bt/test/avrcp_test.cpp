/* AVCTP and AVRCP against a scripted peer over a recording HAL: the peer
 * opens the control channel and sends every command the layer answers
 * (unit and subunit info, pass-through, capabilities, notifications, play
 * status, absolute volume), bad lengths, unknown PDUs and opcodes and
 * fragments; its responses to this side's commands; this side's builders
 * and labels; the controller role; the service records; the interface's
 * checks and its connect timer. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_avrcp.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_sdp.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;
// The helpers write this as the connection handle in the events and ACL packets they feed in, so
// the fake link and its traffic agree on one connection.
constexpr UINT16 kHandle = 1;
// The first channel opened in a test is expected to get this CID from the local side. The browsing
// test counts on the next one being 0x0041, and a reconnect after a disconnection on 0x0040 being
// used again.
constexpr UINT16 kLocalCid = 0x0040;
constexpr UINT16 kPeerCid = 0x0070;
// The same six bytes, in the same order, stand in the connection event that startStack feeds in.
// peerConn finds the connection by them.
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

// What one run records: the user callbacks fill calls and vendorParams, and pump fills adp. Each
// test that uses it keeps it as a local of the firmware lambda, so whatever the expectations need
// is copied out before the lambda ends.
struct Seen {
    std::vector<std::string> calls;
    std::vector<Bytes> vendorParams;
    std::vector<UINT16> adp;
};
// Must point at a live Seen before startStack, because every callback and the adaptation branch of
// pump write through it without a null check.
Seen *gSeen;

// Opens the host allocation scope itself, so a callback can call it from firmware code and the
// stored copy still belongs to the test. The temporary string made by the caller lies outside that
// scope.
void note(const std::string &s)
{
    sim::HostAllocScope host;
    gSeen->calls.push_back(s);
}

// Each callback becomes one short text that the tables compare. Numbers are decimal, so PDU 0x31
// reads "vendor 49", 0x30 "vendor 48", 0x50 "vendor 80" and 0x10 "vendor 16".
const bt_avrcp_cb_t kCallbacks = {
    [](bt_conn_t *, UINT8 ch, UINT8 st) { note("conn " + std::to_string(ch) + " " + std::to_string(st)); },
    [](bt_conn_t *, UINT8 ch) { note("disc " + std::to_string(ch)); },
    [](bt_conn_t *, bt_passthrough_data_t *k) {
        // State first, then operation. The frame's byte 0x44 gives "key 0 68" and 0xC4 gives "key
        // 1 68": the top bit is the release flag and the low seven bits are the operation.
        note("key " + std::to_string(k->state_flag) + " " + std::to_string(k->operation_id));
    },
    [](bt_conn_t *, bt_vendor_data_t *v) {
        note("vendor " + std::to_string(v->pdu_id));
        sim::HostAllocScope host;
        // The parameters are copied as bytes, so a test can check what the user was handed,
        // separately from what was answered to the peer.
        gSeen->vendorParams.push_back(Bytes(v->param, v->param + v->param_len));
    },
};

// Stands in for the host task: it takes messages until the queue is empty, so those that a handler
// posts while running are handled in the same call. Messages for a module not named here are freed
// without being delivered.
void pump()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_AVCTP)
            bt_avctp_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_ADP && m->source_id == BT_MODULE_AVCTP) {
            sim::HostAllocScope host;
            // Only the id is kept, and only for messages that AVCTP itself sent. The timer test
            // uses this to see a request being forwarded.
            gSeen->adp.push_back(m->msg_id);
        }
        // The payload is released before the message that points to it, and only when a length
        // says there is one.
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

hci_data_t *acl(const Bytes &bytes) { return bttest::receivedAcl(kHandle, bytes); }

// Low byte first, as L2CAP and HCI want it: 0x0040 becomes 40 00. The AVCTP profile id and the
// AV/C lengths are big-endian and are written out by hand elsewhere.
Bytes le16(UINT16 v) { return {UINT8(v), UINT8(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives back n transmit credits for the link, then runs the queue, so packets that were held for
// lack of credits can go out.
void completed(UINT8 n)
{
    bttest::packetsCompleted(kHandle, n);
    pump();
}

/* ACL packets sent since the last call; their credits come back. */
std::vector<Bytes> takeSent()
{
    std::vector<Bytes> out;
    // Returning credits may release more packets, so the loop collects again until a round finds
    // none. Eight rounds are the bound, which keeps a stack that goes on sending from hanging the
    // test.
    for (int round = 0; round < 8; round++) {
        size_t n = 0;
        {
            // The scope ends before completed() is called, so the copies belong to the test while
            // the stack code run by completed() allocates outside this scope.
            sim::HostAllocScope host;
            for (auto &s : bttest::sent())
                if (s.type == HCI_PKT_ACL) {
                    out.push_back(s.bytes);
                    n++;
                }
            // Clears everything recorded, so HCI packets other than ACL are thrown away here
            // without being looked at.
            bttest::sent().clear();
        }
        if (n == 0)
            break;
        completed(UINT8(n));
    }
    return out;
}

/* The AVCTP frames sent on the peer's channel (ACL and L2CAP headers off). */
std::vector<Bytes> takeFrames()
{
    sim::HostAllocScope host;
    std::vector<Bytes> frames;
    // Four bytes of ACL header and four of L2CAP come first, so the channel id is at bytes 6 and 7
    // and the frame starts at 8. Outgoing packets carry the receiver's CID, hence kPeerCid.
    // Signalling packets taken by this call are lost, so a test that needs them calls takeSent
    // instead.
    for (const Bytes &p : takeSent())
        if (p.size() >= 8 && (p[6] | p[7] << 8) == kPeerCid)
            frames.push_back(Bytes(p.begin() + 8, p.end()));
    return frames;
}

void peerSignal(UINT8 code, UINT8 id, Bytes data)
{
    // An L2CAP signalling packet on CID 1. Both lengths are written as one byte with a zero high
    // byte, so data must stay within 251 bytes. A connection request with 4 data bytes starts 08
    // 00 01 00 02 id 04 00.
    Bytes pdu = {UINT8(data.size() + 4), 0, 0x01, 0x00, code, id, UINT8(data.size()), 0};
    pdu.insert(pdu.end(), data.begin(), data.end());
    host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
    pump();
}

/* One AVCTP frame from the peer on the control channel. */
void peerFrame(const Bytes &frame)
{
    // Addressed to kLocalCid, the receiver's end. takeFrames looks for kPeerCid because it reads
    // the other direction.
    Bytes pdu = cat({le16(UINT16(frame.size())), le16(kLocalCid), frame});
    host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
    pump();
}

// Brings up the layers and a connected ACL link, but no L2CAP channel. The events argument is a
// bit mask in which event n is bit n-1: 0x1001 has bits 0 and 12 set, which the capability answer
// lists as events 1 and 13.
void startStack(bt_avrcp_role_t role, UINT16 events)
{
    bttest::installStack();
    // Hooks returned credits up to L2CAP. takeSent relies on this when it gives credits back and
    // expects waiting packets to follow.
    static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
    hci_set_upper_callbacks(&up);
    bt_main_set_module(BT_MODULE_AVCTP, bt_avctp_module_ctrl, bt_avctp_module_msg_dispatch);
    host_l2cap_layer_ctrl(BT_LAYER_START);
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_mgr_init();
    const bt_avrcp_if_t *itf = btavrcp_get_interface();
    // Callbacks, role and configuration are set before the AVCTP layer starts, so they are in
    // place when the peer's channel comes up and the role decides the first command.
    itf->init(&kCallbacks);
    itf->set_role(role);
    itf->set_config({events, 1, 0});
    bt_avctp_layer_ctrl(BT_LAYER_START);
    bt_stack_register_service_securitylevel(1, AVCTP_PSM, 0);
    hci_read_buf_size_event_handle(200, 60, 8, 2);
    // An HCI Connection Complete event: status 0, handle 1, the address in kPeer, link type 1
    // (ACL), no encryption. It goes through the flow control first and then the manager, and is
    // freed only after both have read it.
    hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    // Drops whatever the bring-up sent, so the first packets a test collects come from its own
    // steps.
    takeSent();
}

// Stops the layers in the reverse order of startStack, so the upper ones go down while L2CAP is
// still there. The tests call it inside the firmware run.
void stopStack()
{
    bt_avctp_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_srv_layer_ctrl(BT_LAYER_STOP);
    host_l2cap_layer_ctrl(BT_LAYER_STOP);
}

/* The peer opens and configures the control channel. */
std::vector<Bytes> peerOpensControlChannel()
{
    // Connection request: the PSM wanted, then the peer's own CID, which becomes the destination
    // of everything this side sends on the channel.
    peerSignal(0x02, 5, cat({le16(AVCTP_PSM), le16(kPeerCid)}));
    UINT8 configId = 0;
    // Finds this side's own configuration request (signalling CID 1, code 0x04) and keeps its
    // identifier, because the response sent below has to repeat it. Taking the packets here also
    // removes the connection response from the record.
    for (const Bytes &p : takeSent())
        if (p.size() >= 10 && p[6] == 0x01 && p[8] == 0x04)
            configId = p[9];
    // Both directions must be configured before the channel opens. This is the peer's half, with
    // an MTU option (type 1, length 2) of 672; the next signal accepts this side's half with
    // result 0.
    peerSignal(0x04, 6, cat({le16(kLocalCid), le16(0), {0x01, 2}, le16(672)}));
    peerSignal(0x05, configId, cat({le16(kLocalCid), le16(0), le16(0)}));
    // What is left on the channel is what this side sends unasked on opening: a volume
    // registration, a capability request or nothing, by role and events.
    return takeFrames();
}

bt_conn_t *peerConn() { return bt_stack_find_conn_by_addr(kPeer); }

// The label fills the high four bits and the low bits are zero for a single-packet command; the
// profile id 0x110E follows, high byte first. Label 7 gives 70 11 0E.
Bytes cmd(UINT8 label, Bytes avc) { return cat({{UINT8(label << 4), 0x11, 0x0E}, avc}); }
// Like cmd, with bit 1 set to mark a response: label 7 gives 72 11 0E.
Bytes rsp(UINT8 label, Bytes avc) { return cat({{UINT8(label << 4 | 2), 0x11, 0x0E}, avc}); }
Bytes vendor(UINT8 code, UINT8 pdu, Bytes param)
{
    // AV/C vendor-dependent head: command or response code, panel subunit 0x48, opcode 0, the
    // company id 00 19 58, the PDU, packet type 0 (not fragmented) and a big-endian parameter
    // length. Five parameters give 00 05.
    return cat({{code, 0x48, 0x00, 0x00, 0x19, 0x58, pdu, 0x00, UINT8(param.size() >> 8), UINT8(param.size())},
                param});
}

} // namespace

/* The target's side: the peer opens the control channel; this side
 * registers for volume changes at once, then answers each command as the
 * table says and passes on what its user must hear. */
TEST(BtAvrcp, TargetAnswersEveryCommandOfThePeer)
{
    // One frame from the peer and all that may follow from it. Empty answers or calls are also
    // checked, so a case without them demands silence.
    struct Case {
        const char *what;
        Bytes frame;
        std::vector<Bytes> answers;
        std::vector<std::string> calls;
    };
    // The cases run in this order over one connection, so they share its state: the interim answer
    // with volume 63 comes before the case that sets the volume to 5. The expected answers carry
    // the label of the command they belong to.
    const std::vector<Case> cases = {
        {"unit info, label 7", cmd(7, {0x01, 0xFF, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         {{0x72, 0x11, 0x0E, 0x0C, 0xFF, 0x30, 0x07, 0x48, 0x00, 0x19, 0x58}}, {}},
        {"subunit info", cmd(3, {0x01, 0xFF, 0x31, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}),
         {{0x32, 0x11, 0x0E, 0x0C, 0xFF, 0x31, 0x07, 0x48, 0xFF, 0xFF, 0xFF}}, {}},
        {"play pressed", cmd(2, {0x00, 0x48, 0x7C, 0x44, 0x00}), {rsp(2, {0x09, 0x48, 0x7C, 0x44, 0x00})},
         {"key 0 68"}},
        {"play released", cmd(3, {0x00, 0x48, 0x7C, 0xC4, 0x00}), {rsp(3, {0x09, 0x48, 0x7C, 0xC4, 0x00})},
         {"key 1 68"}},
        {"volume up", cmd(4, {0x00, 0x48, 0x7C, 0x41, 0x00}), {rsp(4, {0x09, 0x48, 0x7C, 0x41, 0x00})},
         {"key 0 65"}},
        {"capabilities: events 1 and 13", cmd(5, vendor(0x01, 0x10, {0x03})),
         {rsp(5, vendor(0x0C, 0x10, {0x03, 0x02, 0x01, 0x0D}))}, {}},
        {"notify playback status: interim", cmd(6, vendor(0x03, 0x31, {0x01, 0, 0, 0, 0})),
         {rsp(6, vendor(0x0F, 0x31, {0x01, 0x00}))}, {"vendor 49"}},
        {"notify volume: interim with the volume", cmd(7, vendor(0x03, 0x31, {0x0D, 0, 0, 0, 0})),
         {rsp(7, vendor(0x0F, 0x31, {0x0D, 63}))}, {"vendor 49"}},
        {"notify position: four bytes", cmd(8, vendor(0x03, 0x31, {0x05, 0, 0, 0x03, 0xE8})),
         {rsp(8, vendor(0x0F, 0x31, {0x05, 0, 0, 0, 0}))}, {"vendor 49"}},
        {"notify track changed: no interim", cmd(9, vendor(0x03, 0x31, {0x02, 0, 0, 0, 0})), {}, {"vendor 49"}},
        {"notify event 0xFF: rejected", cmd(10, vendor(0x03, 0x31, {0xFF})),
         {rsp(10, vendor(0x0A, 0x31, {0x01}))}, {}},
        {"notify without an event: rejected", cmd(10, vendor(0x03, 0x31, {})),
         {rsp(10, vendor(0x0A, 0x31, {0x01}))}, {}},
        {"get play status: the user answers", cmd(11, vendor(0x01, 0x30, {})), {}, {"vendor 48"}},
        {"absolute volume 0x85: 5", cmd(12, vendor(0x00, 0x50, {0x85})), {rsp(12, vendor(0x09, 0x50, {0x05}))},
         {"vendor 80"}},
        {"absolute volume without a value: rejected", cmd(13, vendor(0x00, 0x50, {})),
         {rsp(13, vendor(0x0A, 0x50, {0x00}))}, {}},
        {"unknown PDU: no answer", cmd(14, vendor(0x01, 0x20, {0x01})), {}, {}},
        {"unknown opcode: no answer", cmd(15, {0x00, 0x48, 0x40, 0x00}), {}, {}},
        {"fragment start: dropped", {0x14, 0x02, 0x11, 0x0E, 0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x50}, {}, {}},
        {"fragment end: dropped", {0x1C, 0x85}, {}, {}},
        {"another profile's PID: dropped", {0x10, 0x11, 0x0F, 0x01, 0xFF, 0x30}, {}, {}},
        {"too short for the AV/C head", {0x10, 0x11, 0x0E, 0x01}, {}, {}},
        {"pass-through cut short: dropped", cmd(1, {0x00, 0x48, 0x7C, 0x44}), {}, {}},
        {"vendor head cut short: dropped", cmd(1, {0x00, 0x48, 0x00, 0x00, 0x19}), {}, {}},
        {"parameters past the frame: rejected",
         cmd(2, {0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x50, 0x00, 0x00, 0x05, 0x40}),
         {rsp(2, vendor(0x0A, 0x50, {0x01}))}, {}},
        {"length field cut: rejected", cmd(3, {0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x50, 0x00, 0x00}),
         {rsp(3, vendor(0x0A, 0x50, {0x01}))}, {}},
    };
    struct Out {
        std::vector<Bytes> answers;
        std::vector<std::string> calls;
    };
    // Results are gathered inside the firmware run and compared after it, by index against the
    // table.
    std::vector<Out> outs;
    std::vector<Bytes> opening;
    std::vector<std::string> openingCalls;
    int volumeAfter = -1;
    Bytes volumeParam;
    auto r = sim::runFirmware([&] {
        Seen seen;
        gSeen = &seen;
        // Event 13, volume changed, is in the mask, and that is why this side registers for it as
        // soon as the channel opens.
        startStack(BT_AVRCP_ROLE_TG, 0x1001);
        opening = peerOpensControlChannel();
        openingCalls = seen.calls;
        for (const Case &c : cases) {
            seen.calls.clear();
            seen.vendorParams.clear();
            peerFrame(c.frame);
            sim::HostAllocScope host;
            // The braced list is evaluated left to right: takeFrames drains the stack first, so
            // callbacks made while credits come back are still in the copy of calls.
            outs.push_back({takeFrames(), seen.calls});
            // Picks the case by the start of its name. If that text in the table changes,
            // volumeAfter stays -1 and the check at the end fails.
            if (std::string(c.what).rfind("absolute volume 0x85", 0) == 0) {
                volumeAfter = bt_avrcp_record_of(peerConn())->play_volume;
                volumeParam = seen.vendorParams.at(0);
            }
        }
        stopStack();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(opening, (std::vector<Bytes>{cmd(1, vendor(0x03, 0x31, {0x0D, 0, 0, 0, 0}))}));
    EXPECT_EQ(openingCalls, (std::vector<std::string>{"conn 0 2"}));
    ASSERT_EQ(outs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(outs[i].answers, cases[i].answers);
        EXPECT_EQ(outs[i].calls, cases[i].calls);
    }
    // The top bit is not part of the volume: 0x85 is kept and answered as 0x05, while the user's
    // callback receives the raw byte 0x85.
    EXPECT_EQ(volumeAfter, 5);
    EXPECT_EQ(volumeParam, Bytes{0x85});
}

/* The peer's responses to this side's commands: a pressed key's accept
 * makes this side send the release with the next label; rejections and
 * interim notifications are only logged; changed notifications and the
 * capability answer reach the user. This side's builders give the frames
 * of the table, with labels 1..15 and never 0. */
TEST(BtAvrcp, ResponsesOfThePeerAndTheFramesThisSideSends)
{
    // Here the frames are the peer's responses, and sent holds the commands this side issues
    // because of them.
    struct Case {
        const char *what;
        Bytes frame;
        std::vector<Bytes> sent;
        std::vector<std::string> calls;
    };
    std::vector<Case> cases = {
        {"play accepted: release follows", rsp(2, {0x09, 0x48, 0x7C, 0x44, 0x00}),
         {cmd(2, {0x00, 0x48, 0x7C, 0xC4, 0x00})}, {"key 0 68"}},
        {"release accepted: nothing more", rsp(3, {0x09, 0x48, 0x7C, 0xC4, 0x00}), {}, {"key 1 68"}},
        {"rejected key: logged", rsp(4, {0x0A, 0x48, 0x7C, 0x46, 0x00}), {}, {}},
        {"interim notification: logged", rsp(5, vendor(0x0F, 0x31, {0x01, 0x00})), {}, {}},
        {"changed notification: to the user", rsp(5, vendor(0x0D, 0x31, {0x01, 0x01})), {}, {"vendor 49"}},
        {"capabilities: to the user", rsp(6, vendor(0x0C, 0x10, {0x03, 0x01, 0x0D})), {}, {"vendor 16"}},
        {"absolute volume accepted: logged", rsp(7, vendor(0x09, 0x50, {0x20})), {}, {}},
        {"rejected capability: logged", rsp(8, vendor(0x0A, 0x10, {0x01})), {}, {}},
        {"response cut short: dropped", rsp(9, {0x09, 0x48, 0x7C}), {}, {}},
    };
    std::vector<std::pair<std::vector<Bytes>, std::vector<std::string>>> outs;
    std::vector<Bytes> built, wrapped;
    std::vector<int> results;
    auto r = sim::runFirmware([&] {
        Seen seen;
        gSeen = &seen;
        startStack(BT_AVRCP_ROLE_TG, 0x0001); /* no volume event: nothing sent at connection */
        peerOpensControlChannel();
        bt_conn_t *c = peerConn();
        bt_avrcp_t *rec = bt_avrcp_record_of(c);
        // The field holds the last label used, so the release that follows the accepted key goes
        // out with label 2. Of the cases in the table, it is the only one that sends anything.
        rec->transaction_label = 1;
        for (const Case &k : cases) {
            seen.calls.clear();
            peerFrame(k.frame);
            sim::HostAllocScope host;
            outs.push_back({takeFrames(), seen.calls});
        }
        /* The builders, from label 3 on. */
        rec->transaction_label = 3;
        // With the field at 3, the four requests below take labels 4, 5, 6 and 7. Their frames are
        // collected together afterwards, so the order of the calls is the order of the expected
        // list.
        const bt_avrcp_if_t *itf = btavrcp_get_interface();
        bt_passthrough_data_t pause = {0, 0x46, 0};
        results.push_back(itf->send_passthrough(c, &pause));
        results.push_back(itf->set_absolute_volume(c, 0x30));
        results.push_back(avrcp_send_get_cap_req(c));
        UINT8 reg[5] = {0x01, 0, 0, 0, 0};
        bt_vendor_data_t req = {{0x00, 0x19, 0x58}, 0x31, 0, 5, reg};
        results.push_back(itf->send_notification_req(c, &req));
        UINT8 changed[2] = {0x01, 0x02};
        // Event 1 with the value 2. For PDU 0x31 the response goes out as "changed", code 0x0D.
        bt_vendor_data_t ch = {{0x00, 0x19, 0x58}, 0x31, 0, 2, changed};
        results.push_back(itf->send_notification_resp(c, &ch)); /* answers with the last label, 6 */
        // Song length 00 00 10 00 (4096 ms), position 00 00 03 E8 (1000 ms) and play status 1.
        // With PDU 0x30 the same call answers with the code 0x0C instead of 0x0D.
        UINT8 status[9] = {0, 0, 0x10, 0, 0, 0, 0x03, 0xE8, 0x01};
        bt_vendor_data_t ps = {{0x00, 0x19, 0x58}, 0x30, 0, 9, status};
        results.push_back(itf->send_notification_resp(c, &ps));
        {
            auto frames = takeFrames();
            sim::HostAllocScope host;
            built = frames;
        }
        /* Labels run 7..15, then 1. */
        rec->transaction_label = 15;
        results.push_back(avrcp_send_passthrough_req(c, &pause));
        {
            auto frames = takeFrames();
            sim::HostAllocScope host;
            wrapped = frames;
        }
        // Read after the last send. The peer never answered the volume command, so 0x30 shows that
        // set_absolute_volume stores the value when it sends it.
        results.push_back(rec->play_volume);
        stopStack();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(outs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(outs[i].first, cases[i].sent);
        EXPECT_EQ(outs[i].second, cases[i].calls);
    }
    // Seven return codes of 0, then the stored volume.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0x30}));
    // Both responses carry label 7, the one of the notification request just before them, and use
    // up no label of their own.
    EXPECT_EQ(built, (std::vector<Bytes>{
                         cmd(4, {0x00, 0x48, 0x7C, 0x46, 0x00}),
                         cmd(5, vendor(0x00, 0x50, {0x30})),
                         cmd(6, vendor(0x01, 0x10, {0x03})),
                         cmd(7, vendor(0x03, 0x31, {0x01, 0, 0, 0, 0})),
                         rsp(7, vendor(0x0D, 0x31, {0x01, 0x02})),
                         rsp(7, vendor(0x0C, 0x30, {0, 0, 0x10, 0, 0, 0, 0x03, 0xE8, 0x01})),
                     }));
    EXPECT_EQ(wrapped, (std::vector<Bytes>{cmd(1, {0x00, 0x48, 0x7C, 0x46, 0x00})}));
}

/* The controller role asks the capabilities once the channel is up; the
 * peer's disconnection is reported and the record stays; a connect from
 * this side with the service already found opens the channel at once, and
 * when the peer refuses it the record is idle again for the next connect. */
TEST(BtAvrcp, ControllerAsksCapabilitiesAndReconnects)
{
    std::vector<Bytes> opening;
    std::vector<std::string> calls;
    // The starting values differ from every expected one, so a step that never ran cannot pass for
    // a result.
    int statusAfter = -1, reconnect = -1, requestPsm = -1, chanState = -2, statusAfterRefusal = -1, retry = -1,
        retryPsm = -1;
    auto r = sim::runFirmware([&] {
        Seen seen;
        gSeen = &seen;
        startStack(BT_AVRCP_ROLE_CT, 0x1001);
        opening = peerOpensControlChannel();
        peerSignal(0x06, 9, cat({le16(kLocalCid), le16(kPeerCid)}));
        // Removes the answer to the disconnection, so the search further down sees only what the
        // reconnect sends.
        takeSent();
        bt_conn_t *c = peerConn();
        bt_avrcp_t *rec = bt_avrcp_record_of(c);
        statusAfter = rec != nullptr ? rec->status : -1;
        // Marks the service as already found, so the connect goes straight to L2CAP with no SDP
        // query first.
        rec->sdp_status = 1;
        reconnect = avrcp_connect_req(c);
        UINT8 requestId = 0;
        // Looks for this side's connection request, code 0x02. The signalling header takes bytes 8
        // to 11, so the PSM is at 12 and 13; the identifier at 9 is kept because the refusal must
        // repeat it.
        for (const Bytes &p : takeSent())
            if (p.size() >= 14 && p[6] == 0x01 && p[8] == 0x02) {
                requestPsm = p[12] | p[13] << 8;
                requestId = p[9];
            }
        chanState = l2cap_channel_state(kLocalCid);
        /* The peer refuses it (security block): idle again, and the next
         * connect asks anew. */
        peerSignal(0x03, requestId, cat({le16(0), le16(kLocalCid), le16(3), le16(0)}));
        takeSent();
        statusAfterRefusal = rec->status;
        // The test does not set sdp_status again: the refusal leaves the record ready, and this
        // connect must send a new request by itself.
        retry = avrcp_connect_req(c);
        for (const Bytes &p : takeSent())
            if (p.size() >= 14 && p[6] == 0x01 && p[8] == 0x02)
                retryPsm = p[12] | p[13] << 8;
        sim::HostAllocScope host;
        calls = seen.calls;
        stopStack();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(opening, (std::vector<Bytes>{cmd(1, vendor(0x01, 0x10, {0x03}))}));
    // The refused attempt adds nothing here: the user hears of the first opening and of its
    // closing only.
    EXPECT_EQ(calls, (std::vector<std::string>{"conn 0 2", "disc 0"}));
    EXPECT_EQ(statusAfter, 0);
    EXPECT_EQ(reconnect, 0);
    EXPECT_EQ(requestPsm, AVCTP_PSM);
    EXPECT_EQ(chanState, KVRBT_L2_W4_L2CAP_CONNECT_RSP);
    EXPECT_EQ(statusAfterRefusal, AVRCP_CHANNEL_IDLE);
    EXPECT_EQ(retry, 0);
    EXPECT_EQ(retryPsm, AVCTP_PSM);
}

/* Both service records are in the database whatever the role: the target's
 * with its browsing channel, the controller's with two classes. */
TEST(BtAvrcp, ServiceRecords)
{
    std::string answer;
    UINT16 tg = 0, ct = 0, avctp = 0;
    auto r = sim::runFirmware([&] {
        startStack(BT_AVRCP_ROLE_CT, 0x1001);
        // Counts the records that contain a UUID. The search allocates the handle list and the
        // caller frees it.
        auto count = [](UINT32 uuid) {
            UINT16 n = 0;
            UINT32 *handles = nullptr;
            bt_sdp_service_search(&uuid, 1, &n, &handles);
            osi_free(handles);
            return n;
        };
        tg = count(0x110C);
        ct = count(0x110F);
        avctp = count(0x0017);
        /* Service Search Attribute for 0x110C, every attribute. */
        const Bytes req = {0x06, 0x00, 0x01, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x11, 0x0C, 0x02, 0x00,
                           0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
        UINT8 out[600];
        // The request's length 0x000F covers the pattern (5 bytes), the limit (2), the attribute
        // range 0000 to FFFF (7) and an empty continuation state (1). The limit 0x0200 allows 512
        // attribute bytes, so the answer with its headers fits in the 600-byte buffer.
        const UINT16 n = bt_sdp_answer_request(req.data(), UINT16(req.size()), 600, out);
        sim::HostAllocScope host;
        // Assigned with an explicit length, because the answer contains zero bytes that would end
        // a C string.
        answer.assign(reinterpret_cast<char *>(out), n);
        stopStack();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(tg, 1);
    EXPECT_EQ(ct, 1);
    // Two, because both records name AVCTP (0x0017) in their protocol lists.
    EXPECT_EQ(avctp, 2);
    auto has = [&](Bytes b) { return answer.find(std::string(b.begin(), b.end())) != std::string::npos; };
    EXPECT_TRUE(has({0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0C}));
    // Protocol list (attribute 0x0004): L2CAP with PSM 0x0017, then AVCTP version 1.4. The next
    // checks find the profile 0x110E at version 1.6, the start of the additional list with the
    // browsing PSM 0x001B, and the supported features 0x0003.
    EXPECT_TRUE(has({0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17, 0x35, 0x06,
                     0x19, 0x00, 0x17, 0x09, 0x01, 0x04}));
    EXPECT_TRUE(has({0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x06}));
    EXPECT_TRUE(has({0x09, 0x00, 0x0D, 0x35, 0x12, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x1B}));
    EXPECT_TRUE(has({0x09, 0x03, 0x11, 0x09, 0x00, 0x03}));
}

/* The interface's own checks, the connect timer (only a failure is
 * reported; out-of-range time-outs arm nothing), close, and the message
 * handed on to the adaptation module. */
TEST(BtAvrcp, InterfaceChecksAndTheConnectTimer)
{
    std::vector<int> results;
    std::vector<std::string> timeouts;
    std::vector<UINT16> adp;
    bool recordAfterClose = true, callbacksCleared = false;
    auto r = sim::runFirmware([&] {
        Seen seen;
        gSeen = &seen;
        // timeoutCb has to be a plain function pointer and so cannot capture anything; it reaches
        // the test's vector through this static pointer.
        static std::vector<std::string> *gTimeouts;
        gTimeouts = &timeouts;
        startStack(BT_AVRCP_ROLE_TG, 0x0001);
        const bt_avrcp_if_t *itf = btavrcp_get_interface();
        bt_conn_t *c = peerConn();
        results.push_back(itf->init(nullptr));
        results.push_back(itf->connect(nullptr, 1000, nullptr));
        auto timeoutCb = [](bt_conn_t *p) {
            sim::HostAllocScope host;
            gTimeouts->push_back(p != nullptr ? "conn" : "null");
        };
        /* Connected when the timer expires: nothing is reported. */
        peerOpensControlChannel();
        results.push_back(itf->connect(c, 500, timeoutCb));
        uki_handle_expired_timers(6);
        pump();
        results.push_back(itf->set_absolute_volume(c, 10));
        // The second field drops from 1 to 0, and the same volume call that returned 0 just before
        // now returns BT_FAIL. The volume notification below it fails as well.
        itf->set_config({0x0001, 0, 0});
        results.push_back(itf->set_absolute_volume(c, 10));
        UINT8 vol[2] = {0x0D, 0x20};
        bt_vendor_data_t v = {{0x00, 0x19, 0x58}, 0x31, 0, 2, vol};
        results.push_back(itf->send_notification_resp(c, &v));
        takeSent();
        /* The peer closes; this side's connect is never answered. */
        peerSignal(0x06, 9, cat({le16(kLocalCid), le16(kPeerCid)}));
        takeSent();
        // The record outlives the peer's disconnection, so it can be marked as having its service
        // found for the next connect.
        bt_avrcp_record_of(c)->sdp_status = 1;
        results.push_back(itf->connect(c, 300, timeoutCb));
        takeSent();
        uki_handle_expired_timers(4);
        pump();
        /* A time-out above 5 s arms nothing (and the one channel being set
         * up refuses a second). */
        results.push_back(itf->connect(c, 6000, timeoutCb));
        uki_handle_expired_timers(70);
        pump();
        takeSent();
        /* The 0x0319 request goes on to module 1 as 3085. */
        UINT8 six[6] = {1, 2, 3, 4, 5, 6};
        // Sent to AVCTP, which passes it on to the adaptation module with itself as the source;
        // pump records just such messages in adp.
        host_send_message(AVRCP_ADP_REQUEST_MSG, BT_MODULE_APP, BT_MODULE_AVCTP, 6, six);
        pump();
        results.push_back(itf->close(nullptr));
        // Closing with null returns BT_INVALIDPARAM and still clears the callbacks, so init must
        // be called again before the close of the real connection.
        callbacksCleared = btavrcp_get_callback()->bt_avrcp_connection_cb == nullptr;
        itf->init(&kCallbacks);
        results.push_back(itf->close(c));
        recordAfterClose = bt_avrcp_record_of(c) != nullptr;
        sim::HostAllocScope host;
        adp = seen.adp;
        stopStack();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(results, (std::vector<int>{BT_INVALIDPARAM, BT_INVALIDPARAM, 0, 0, BT_FAIL, BT_FAIL, 0,
                                         BT_NORESOURCES, BT_INVALIDPARAM, 0}));
    // One entry only, from the 300 ms connect that the peer never answered.
    EXPECT_EQ(timeouts, (std::vector<std::string>{"conn"}));
    EXPECT_EQ(adp, (std::vector<UINT16>{AVRCP_ADP_FORWARD_MSG}));
    EXPECT_TRUE(callbacksCleared);
    EXPECT_FALSE(recordAfterClose);
}

/* A peer's browsing channel is accepted with the browsing MTUs (4096 in);
 * what it carries is dropped, and its closing is reported as channel 1
 * while the control channel stays up. */
TEST(BtAvrcp, PeersBrowsingChannel)
{
    // Starts at 0xFFFF because 0 is the value that means accepted.
    UINT16 browseMtu = 0, accepted = 0xFFFF;
    std::vector<Bytes> onBrowsing;
    std::vector<std::string> calls;
    int browseState = -1, controlState = -1, browseAfter = -1;
    auto r = sim::runFirmware([&] {
        Seen seen;
        gSeen = &seen;
        startStack(BT_AVRCP_ROLE_TG, 0x0001);
        bt_stack_register_service_securitylevel(1, AVCTP_BROWSING_PSM, 0);
        peerOpensControlChannel();
        peerSignal(0x02, 7, cat({le16(AVCTP_BROWSING_PSM), le16(0x0071)}));
        UINT8 configId = 0;
        // Connection response (code 0x03): the result is at bytes 16 and 17, after the two CIDs.
        // Configuration request (code 0x04): options start at 16, so an MTU option has its value
        // at 18 and 19. If several responses were sent, the last one counts.
        for (const Bytes &p : takeSent()) {
            if (p.size() >= 20 && p[6] == 0x01 && p[8] == 0x03)
                accepted = UINT16(p[16] | p[17] << 8);
            if (p.size() >= 20 && p[6] == 0x01 && p[8] == 0x04) {
                configId = p[9];
                if (p[16] == 0x01)
                    browseMtu = UINT16(p[18] | p[19] << 8);
            }
        }
        peerSignal(0x04, 8, cat({le16(0x0041), le16(0), {0x01, 2}, le16(1000)}));
        peerSignal(0x05, configId, cat({le16(0x0041), le16(0), le16(0)}));
        takeSent();
        bt_avrcp_t *rec = bt_avrcp_record_of(peerConn());
        browseState = rec != nullptr ? rec->browsing_status : -1;
        /* A browsing PDU (Get Folder Items) on it: no answer. */
        Bytes pdu = cat({le16(13), le16(0x0041), {0x10, 0x11, 0x0E, 0x71, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
        // Cuts the 16-byte frame to the 13 bytes that the L2CAP header announces; the 4 are that
        // header.
        pdu.resize(4 + 13);
        host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
        pump();
        {
            // Uses takeSent, not takeFrames, so an answer on either channel or on signalling would
            // show up here.
            auto frames = takeSent();
            sim::HostAllocScope host;
            onBrowsing = frames;
        }
        peerSignal(0x06, 9, cat({le16(0x0041), le16(0x0071)}));
        takeSent();
        controlState = rec != nullptr ? rec->status : -1;
        browseAfter = rec != nullptr ? rec->browsing_status : -1;
        sim::HostAllocScope host;
        calls = seen.calls;
        stopStack();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(browseMtu, 4096);
    EXPECT_EQ(browseState, AVRCP_CHANNEL_CONNECTED);
    EXPECT_EQ(onBrowsing, std::vector<Bytes>{});
    // Only the control channel's opening is reported; the browsing channel shows up to the user
    // when it closes.
    EXPECT_EQ(calls, (std::vector<std::string>{"conn 0 2", "disc 1"}));
    EXPECT_EQ(controlState, AVRCP_CHANNEL_CONNECTED);
    EXPECT_EQ(browseAfter, AVRCP_CHANNEL_IDLE);
}
