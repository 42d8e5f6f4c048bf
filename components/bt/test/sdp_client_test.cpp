/* The SDP client against a scripted peer: the stop rule checked, two
 * browses queued, the first answered in three continued parts joined into
 * one result that parses into the services of an HFP record, the second
 * refused by the peer and reported with the refusal; the parser kept within
 * the answer's bytes. */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_sdp.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;
// Module number the test takes for itself: browses name it as the receiver, and pump hands
// messages for it to asker.
constexpr UINT8 kAsker = 9;
constexpr UINT16 kHandle = 1;
// The same six bytes stand in the Connection Complete events below, so a browse to this address
// finds the link with kHandle already up.
const UINT8 kPeer[6] = {1, 2, 3, 4, 5, 6};

// asker is registered as a plain function pointer and can capture nothing, so it reaches the
// running test's vector through this pointer. The test must set it before the first pump.
std::vector<t_SDP_Results *> *gResults;

void asker(module_message_t *msg)
{
    if (msg->msg_id == SDP_SEARCH_RESULT_MSG) {
        // Containers that outlive the firmware run are grown under a HostAllocScope, here and in
        // the tests below.
        sim::HostAllocScope host;
        gResults->push_back(static_cast<t_SDP_Results *>(msg->data));
    }
}

// Runs the stack by hand: takes messages until the queue is empty, including those that handlers
// post meanwhile, so on return the stack has nothing left to do until the peer acts.
void pump()
{
    while (module_message_t *m = bthost_get_front_message()) {
        if (m->dest_id == BT_MODULE_L2CAP)
            bt_l2cap_module_msg_dispatch(m);
        else if (m->dest_id == BT_MODULE_SDP_CLI)
            bt_sdp_cli_module_msg_dispatch(m);
        else if (m->dest_id == kAsker)
            asker(m);
        // Data goes with its message only when a length is given. asker keeps the bare pointer of
        // a result, which works only because such a message has length 0; the test frees the
        // result later.
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
}

// Builds a received ACL buffer as two allocations, the descriptor and its bytes, with data and
// tail both at the start. The caller passes it on to L2CAP and does not free it.
hci_data_t *acl(const Bytes &bytes)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(bytes.size()));
    memcpy(p, bytes.data(), bytes.size());
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_ACL;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p;
    h->len = UINT16(bytes.size());
    h->hci_handle_flags = kHandle;
    return h;
}

void peerPdu(UINT16 cid, const Bytes &payload)
{
    // Basic L2CAP header, length then channel, both low byte first: a 12-byte payload for channel
    // 1 starts 0C 00 01 00. The length counts the payload without these four bytes.
    Bytes pdu = {UINT8(payload.size()), UINT8(payload.size() >> 8), UINT8(cid), UINT8(cid >> 8)};
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    host_l2cap_sar_data_ind(kHandle, acl(pdu), 0x2000);
    pump();
}

// Sends one signalling command on channel 1. The high length byte is fixed at 0, so data must stay
// under 256 bytes. A response must carry the identifier of the request it answers.
void peerSignal(UINT8 code, UINT8 id, Bytes data)
{
    Bytes c = {code, id, UINT8(data.size()), 0};
    c.insert(c.end(), data.begin(), data.end());
    peerPdu(1, c);
}


/* L2CAP payloads the module sent (CID first), credits given back. */
std::vector<Bytes> takeSent()
{
    // Six bytes are dropped from each packet: four of ACL header and two of L2CAP length. In the
    // result b[0] and b[1] are therefore the channel, and b[2] is the first payload byte.
    std::vector<Bytes> out;
    {
        sim::HostAllocScope host;
        for (auto &s : bttest::sent())
            if (s.type == HCI_PKT_ACL && s.bytes.size() >= 8)
                out.push_back(Bytes(s.bytes.begin() + 6, s.bytes.end()));
        bttest::sent().clear();
    }
    // Number Of Completed Packets for kHandle, with a fixed count of 8 however many packets were
    // taken. The list was cleared before this, so whatever the returned credits let out during the
    // pump waits for the next takeSent.
    hci_data_t *e = bttest::event({0x13, 5, 1, UINT8(kHandle), 0, 8, 0});
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
    pump();
    return out;
}

/* An HFP record: classes {0x111E, 0x1203}, RFCOMM channel 3, profile
 * 0x111E version 1.7, features 0x3F; as the peer's AttributeLists. */
const Bytes kLists = {0x35, 0x31, 0x35, 0x2F,
                      0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x19, 0x12, 0x03,
                      0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03,
                      0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x07,
                      0x09, 0x03, 0x11, 0x09, 0x00, 0x3F};

// Builds a Service Search Attribute Response holding bytes from..to of kLists, followed by the
// continuation state: a length byte and that many bytes, or a lone 0 when the answer is complete.
Bytes ssaResponse(UINT16 tid, size_t from, size_t to, Bytes cont)
{
    Bytes p = {0x07, UINT8(tid >> 8), UINT8(tid), 0, 0, UINT8((to - from) >> 8), UINT8(to - from)};
    p.insert(p.end(), kLists.begin() + long(from), kLists.begin() + long(to));
    p.insert(p.end(), cont.begin(), cont.end());
    // The parameter length excludes the five header bytes and is known only now. For the first
    // part it is 7 + 20 + 3 - 5 = 25: the two-byte count, 20 list bytes and three of state. Only
    // the low byte is filled, which is enough for the 51 bytes of kLists.
    p[4] = UINT8(p.size() - 5);
    return p;
}

TEST(BtSdpClient, ContinuedAnswersJoinIntoOneResultAndQueuedBrowsesRunInTurn)
{
    std::vector<t_SDP_Results *> results;
    std::vector<Bytes> requests;
    // The firmware lambda only records values and the checks follow the run. The starting values
    // differ from the expected ones, so a step that never ran shows up as a failure.
    int shortDuration = 0, fewBytes = 0, first = 0, second = 0, parsedOk = -1;
    t_SDP_service_Parse_Results parsed = {};
    Bytes data;
    UINT8 refusedStatus = 0xFF;
    auto r = sim::runFirmware([&] {
        gResults = &results;
        bttest::installStack();
        // Static, because the stack is handed a pointer to the table and not a temporary. The
        // middle callback tells L2CAP that credits are back, so that waiting packets can go out.
        static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
        hci_set_upper_callbacks(&up);
        bt_main_set_module(BT_MODULE_SDP_CLI, nullptr, bt_sdp_cli_module_msg_dispatch);
        bt_main_set_module(kAsker, nullptr, asker);
        host_l2cap_layer_ctrl(BT_LAYER_START);
        bt_sdp_cli_layer_ctrl(BT_LAYER_START);
        bt_mgr_init();
        bt_stack_register_service_securitylevel(1, 1, 0); /* as the SDP server's start does */
        hci_read_buf_size_event_handle(1021, 60, 8, 2);
        // Connection Complete: status 0, kHandle, the address of kPeer, an ACL link, no
        // encryption. Both handlers read the same buffer, so it is freed once, after the second.
        hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
        hci_event_flow_handle(e);
        bt_mgr_handle_event(e);
        host_buf_hci_buf_free(e);

        // One attribute range packed into 32 bits, first ID in the upper half and last in the
        // lower: 0x0000FFFF asks for every attribute from 0 to 0xFFFF.
        UINT32 uuid = 0x111E, ids = 0x0000FFFF;
        UINT8 range = 1;
        t_SDP_SearchPattern pattern = {1, &uuid};
        t_SDP_AttributeIDs attrs = {1, &range, &ids};
        // Each bad rule differs from the good one in a single field, 1 instead of 10 or 49 instead
        // of 1000, so a refusal can come only from that field.
        t_SDP_StopRule badTime = {10, 1, 1000}, badBytes = {10, 10, 49}, rule = {10, 10, 1000};
        shortDuration = sdp_service_browse(kPeer, &pattern, &attrs, &badTime, kAsker);
        fewBytes = sdp_service_browse(kPeer, &pattern, &attrs, &badBytes, kAsker);
        first = sdp_service_browse(kPeer, &pattern, &attrs, &rule, kAsker);
        // Asked before any message is pumped, so the first browse is still unfinished and this one
        // has to wait its turn.
        second = sdp_service_browse(kPeer, &pattern, &attrs, &rule, kAsker);
        pump();
        takeSent(); /* the Connection Request (identifier 69) */
        // Connection Response with success: the peer's end is channel 0x0060 and ours 0x0040. From
        // here on requests are recognised by b[0] == 0x60, and the peer's answers go to 0x0040.
        peerSignal(0x03, 69, {0x60, 0x00, 0x40, 0x00, 0, 0, 0, 0});
        takeSent(); /* our Configuration Request (identifier 70) */
        peerSignal(0x05, 70, {0x40, 0x00, 0, 0, 0, 0});
        // The peer's own Configuration Request, with an MTU option of 100. A channel opens only
        // when both directions are configured, so the first SDP request can follow only after this
        // and the response above.
        peerSignal(0x04, 5, {0x40, 0x00, 0, 0, 0x01, 2, 100, 0});
        auto s = takeSent(); /* our Configuration Response, then the first request */
        {
            sim::HostAllocScope host;
            for (auto &b : s)
                if (b.size() >= 3 && b[0] == 0x60)
                    requests.push_back(b);
        }
        // The state {2, 0, 20} is two bytes of the peer's choosing, which the client must send
        // back unchanged. The three parts of 20, 20 and 11 bytes make up the 51 of kLists.
        peerPdu(0x0040, ssaResponse(0, 0, 20, {2, 0, 20}));
        auto s2 = takeSent();
        peerPdu(0x0040, ssaResponse(1, 20, 40, {2, 0, 40}));
        auto s3 = takeSent();
        peerPdu(0x0040, ssaResponse(2, 40, kLists.size(), {0}));
        {
            sim::HostAllocScope host;
            for (auto *v : {&s2, &s3})
                for (auto &b : *v)
                    if (b.size() >= 3 && b[0] == 0x60)
                        requests.push_back(b);
        }
        // The result is parsed and its bytes copied out here, because it is freed before the run
        // ends.
        if (!results.empty()) {
            parsedOk = sdp_service_result_parse(results[0], &parsed);
            if (results[0]->element != nullptr) {
                sim::HostAllocScope host;
                data.assign(results[0]->element->pData, results[0]->element->pData + results[0]->element->dataLen);
            }
        }
        /* The second browse's channel is refused by the peer. */
        auto s4 = takeSent();
        // Code 0x02 on channel 1 is a Connection Request. The reply takes its identifier from b[3]
        // and echoes the source channel from b[8] and b[9]; result 2 refuses it and is the status
        // the second result must report.
        for (auto &b : s4)
            if (b.size() >= 10 && b[0] == 0x01 && b[2] == 0x02)
                peerSignal(0x03, b[3], {0x00, 0x00, b[8], b[9], 2, 0, 0, 0});
        if (results.size() >= 2)
            refusedStatus = results[1]->status;
        for (auto *res : results)
            sdp_free_results(res);
        // Layers stop in the reverse order of their start, the SDP client before the L2CAP it runs
        // on.
        bt_sdp_cli_layer_ctrl(BT_LAYER_STOP);
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(shortDuration, BT_INVALIDPARAM);
    EXPECT_EQ(fewBytes, BT_INVALIDPARAM);
    EXPECT_EQ(first, BT_PENDING);
    EXPECT_EQ(second, BT_PENDING);
    /* Three requests, transaction IDs 0, 1, 2, carrying the peer's states. */
    ASSERT_EQ(requests.size(), 3u);
    // After the two channel bytes come the PDU ID 0x06, the transaction ID high byte first, and
    // the parameter length, so b[4] is the low byte of the transaction ID.
    for (UINT8 i = 0; i < 3; i++) {
        ASSERT_GE(requests[i].size(), 8u);
        EXPECT_EQ(requests[i][2], 0x06);
        EXPECT_EQ(requests[i][4], i);
    }
    // A request ends with its continuation state: a single 0 when nothing is being continued,
    // otherwise the three bytes of the previous answer.
    EXPECT_EQ(Bytes(requests[0].end() - 1, requests[0].end()), Bytes{0});
    EXPECT_EQ(Bytes(requests[1].end() - 3, requests[1].end()), (Bytes{2, 0, 20}));
    EXPECT_EQ(Bytes(requests[2].end() - 3, requests[2].end()), (Bytes{2, 0, 40}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(data, kLists);
    EXPECT_EQ(parsedOk, 0);
    // The record counts as two services because its class list holds two UUIDs.
    ASSERT_EQ(parsed.total_searched, 2u);
    EXPECT_EQ(parsed.service[0].SC_uuid, 0x111Eu);
    EXPECT_EQ(parsed.service[0].chn_num, 3u);
    EXPECT_EQ(parsed.service[0].PDL_uuid, 0x111Eu);
    EXPECT_EQ(parsed.service[0].profile_ver, 0x0107);
    EXPECT_EQ(parsed.service[0].feature, 0x3F);
    EXPECT_EQ(parsed.service[1].SC_uuid, 0x1203u);
    EXPECT_EQ(refusedStatus, 2);
}

// Wraps content as a data element sequence with a one-byte length, so content must stay under 256
// bytes: {19 01 00} becomes 35 03 19 01 00.
Bytes seq(const Bytes &content)
{
    Bytes out = {0x35, UINT8(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
/* Attribute 0x0004: L2CAP, then the RFCOMM descriptor given. */
Bytes protocols(const Bytes &rfcomm) { return cat({{0x09, 0x00, 0x04}, seq(cat({seq({0x19, 0x01, 0x00}), rfcomm}))}); }

/* The parser reads a peer's attribute lists within their bytes: an RFCOMM
 * descriptor whose last byte is the header of a one-byte integer names no
 * channel (the value would lie past the descriptor, and when the descriptor
 * ends the answer, past the answer). Each answer lies in a buffer of
 * exactly its size, so that the sanitizer build sees any read beyond it. */
TEST(BtSdpClient, ParserReadsNothingBeyondADescriptorOrTheAnswer)
{
    struct Case {
        const char *what;
        Bytes lists;
        UINT32 channel;
        UINT16 feature;
    };
    // Placed after a damaged protocol list, this attribute shows that the parser still finds its
    // way to the next one.
    const Bytes features = {0x09, 0x03, 0x11, 0x09, 0x00, 0x3F};
    // The outer seq is the list of records and the inner one a single record. In both cases with
    // features behind a cut descriptor, the next byte is the 0x09 that starts the attribute, so
    // reading past the descriptor would give channel 9 instead of 0.
    const std::vector<Case> cases = {
        {"a one-byte channel", seq(seq(protocols(seq({0x19, 0x00, 0x03, 0x08, 0x03})))), 3, 0},
        {"a two-byte channel", seq(seq(protocols(seq({0x19, 0x00, 0x03, 0x09, 0x00, 0x05})))), 5, 0},
        {"an integer header ending the descriptor, an attribute after it",
         seq(seq(cat({protocols(seq({0x19, 0x00, 0x03, 0x08})), features}))), 0, 0x3F},
        {"an integer header as the answer's last byte", seq(seq(protocols(seq({0x19, 0x00, 0x03, 0x08})))), 0, 0},
        {"a channel element cut short by its descriptor",
         seq(seq(cat({protocols(seq({0x19, 0x00, 0x03, 0x09, 0x00})), features}))), 0, 0x3F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<UINT8[]> exact(new UINT8[c.lists.size()]);
        memcpy(exact.get(), c.lists.data(), c.lists.size());
        t_SDP_Element element = {};
        element.pData = exact.get();
        element.dataLen = UINT16(c.lists.size());
        const t_SDP_Results results = {0, 2, 1, &element};
        t_SDP_service_Parse_Results parsed = {};
        // A descriptor without a readable channel is no parse error: the call still returns 0, and
        // the record counts as one service although it has no class list.
        EXPECT_EQ(sdp_service_result_parse(&results, &parsed), 0);
        ASSERT_EQ(parsed.total_searched, 1u);
        EXPECT_EQ(parsed.service[0].chn_num, c.channel);
        EXPECT_EQ(parsed.service[0].feature, c.feature);
    }
}

// Filled through gFound by the discovery callback, which cannot capture. The four vectors run in
// parallel: one index describes one service.
struct Discovered {
    void *conn = nullptr;
    int type = 0;
    std::vector<UINT32> classes, profiles;
    std::vector<UINT16> features, versions;
    int calls = 0;
} *gFound;

/* The stack's SDP interface asks a phone (class of device with a major
 * class under 0x300) for the service classes of every L2CAP-based service
 * and hands the parsed lists, with the peer's record, to the application. */
TEST(BtSdpClient, InterfaceListsThePeersServicesToTheApplication)
{
    Discovered found;
    Bytes request;
    int started = -1, noConn = -1;
    bt_conn_t *record = nullptr;
    auto r = sim::runFirmware([&] {
        gFound = &found;
        bttest::installStack();
        static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
        hci_set_upper_callbacks(&up);
        bt_main_set_module(BT_MODULE_SDP_CLI, nullptr, bt_sdp_cli_module_msg_dispatch);
        host_l2cap_layer_ctrl(BT_LAYER_START);
        bt_sdp_cli_layer_ctrl(BT_LAYER_START);
        bt_mgr_init();
        bt_stack_register_service_securitylevel(1, 1, 0); /* as the SDP server's start does */
        hci_read_buf_size_event_handle(1021, 60, 8, 2);
        hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(kHandle), 0, 1, 2, 3, 4, 5, 6, 1, 0});
        hci_event_flow_handle(e);
        bt_mgr_handle_event(e);
        host_buf_hci_buf_free(e);
        record = bt_stack_find_conn_by_addr(kPeer);
        // The major class sits in bits 8 to 12: 0x5A0204 & 0x1F00 is 0x200, under the 0x300 limit.
        // It must be set before get_srv_list, which chooses what to ask for by it.
        record->dev.classOfDevice = 0x5A0204;

        bt_sdp_cb_t cbs = {};
        cbs.srv_discover_cb = [](void *conn, bt_property_t *p) {
            sim::HostAllocScope host;
            gFound->calls++;
            gFound->conn = conn;
            gFound->type = p->type;
            auto *rec = static_cast<bt_service_record *>(p->val);
            for (UINT16 i = 0; i < rec->list_count; i++) {
                gFound->classes.push_back(rec->service_class_list[i]);
                gFound->profiles.push_back(rec->profile_uuid_list[i]);
                gFound->features.push_back(rec->feature_list[i]);
                gFound->versions.push_back(rec->profile_ver_list[i]);
            }
        };
        const bt_sdp_if_t *sdp = btsdp_get_interface();
        sdp->init(&cbs);
        // Without a connection the call is refused at once, and the browse that follows must still
        // start normally.
        noConn = sdp->get_srv_list(nullptr);
        started = sdp->get_srv_list(record);
        pump();
        takeSent();
        peerSignal(0x03, 69, {0x60, 0x00, 0x40, 0x00, 0, 0, 0, 0});
        takeSent();
        peerSignal(0x05, 70, {0x40, 0x00, 0, 0, 0, 0});
        peerSignal(0x04, 5, {0x40, 0x00, 0, 0, 0x01, 2, 100, 0});
        for (auto &b : takeSent()) {
            if (b.size() >= 3 && b[0] == 0x60) {
                sim::HostAllocScope host;
                request = b;
            }
        }
        // The whole record arrives in one part, with parameter length 2 + 51 + 1 = 54. It holds
        // more than the class list that was asked for, which is why profile, version and features
        // can be checked too.
        peerPdu(0x0040, ssaResponse(0, 0, kLists.size(), {0}));
        takeSent();
        bt_sdp_cli_layer_ctrl(BT_LAYER_STOP);
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(noConn, BT_INVALIDPARAM);
    EXPECT_EQ(started, BT_PENDING);
    /* CID, PDU header, then: pattern {UUID 0x0100}, byte count, IDs {0x0001}. */
    ASSERT_EQ(request.size(), 2u + 5u + 5u + 2u + 5u + 1u);
    // Offset 7 skips two channel bytes and five of PDU header. Bytes 12 and 13 are the maximum
    // byte count, left unchecked, so the attribute IDs start at 14.
    EXPECT_EQ(Bytes(request.begin() + 7, request.begin() + 12), (Bytes{0x35, 0x03, 0x19, 0x01, 0x00}));
    EXPECT_EQ(Bytes(request.begin() + 14, request.begin() + 19), (Bytes{0x35, 0x03, 0x09, 0x00, 0x01}));
    EXPECT_EQ(found.calls, 1);
    EXPECT_EQ(found.conn, record);
    EXPECT_EQ(found.type, BT_PRO_UUIDS);
    EXPECT_EQ(found.classes, (std::vector<UINT32>{0x111E, 0x1203}));
    EXPECT_EQ(found.profiles[0], 0x111Eu);
    EXPECT_EQ(found.versions[0], 0x0107);
    EXPECT_EQ(found.features[0], 0x3F);
}

} // namespace
