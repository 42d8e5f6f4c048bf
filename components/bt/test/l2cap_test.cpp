/* L2CAP reassembly and the signalling answers, with a recording HAL: a PDU
 * in fragments, oversized signalling (rejected with the signalling MTU,
 * however it is cut), a continuation without a start, and the echo
 * limits. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;

hci_data_t *acl(UINT16 handle, const Bytes &bytes) { return bttest::receivedAcl(handle, bytes); }

/* The signalling commands the module sent (L2CAP payload of each ACL). */
std::vector<Bytes> sentSignals()
{
    sim::HostAllocScope host;
    std::vector<Bytes> out;
    for (auto &s : bttest::sent()) {
        if (s.type == HCI_PKT_ACL && s.bytes.size() >= 8)
            out.push_back(Bytes(s.bytes.begin() + 8, s.bytes.end()));
    }
    return out;
}

void linkUp(UINT16 handle)
{
    hci_read_buf_size_event_handle(1021, 60, 8, 2);
    hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(handle), UINT8(handle >> 8), 1, 2, 3, 4, 5, 6, 1, 0});
    hci_event_flow_handle(e);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
}

TEST(BtL2cap, FragmentsReassembleAndSignallingIsBounded)
{
    std::vector<Bytes> signals;
    int oversize = -1, orphan = -1, badStart = -1, unknownHandle = -1;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        host_l2cap_layer_ctrl(BT_LAYER_START);
        bt_mgr_init();
        unknownHandle = host_l2cap_sar_data_ind(1, acl(1, {0x04, 0x00, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00}), 0x2000);
        linkUp(1);
        /* An echo request in two fragments. */
        host_l2cap_sar_data_ind(1, acl(1, {0x08, 0x00, 0x01, 0x00, 0x08, 0x05}), 0x2000);
        host_l2cap_sar_data_ind(1, acl(1, {0x04, 0x00, 'a', 'b', 'c', 'd'}), 0x1000);
        /* A continuation without a start is dropped silently. */
        orphan = host_l2cap_sar_data_ind(1, acl(1, {1, 2, 3}), 0x1000);
        /* Signalling PDUs of 77 bytes are refused (with a Command Reject
         * "signalling MTU exceeded"), 76 accepted. */
        Bytes big = {77, 0x00, 0x01, 0x00, 0x08, 0x0F, 73, 0x00};
        big.resize(4 + 77, 0);
        oversize = host_l2cap_sar_data_ind(1, acl(1, big), 0x2000);
        Bytes ok = {76, 0x00, 0x01, 0x00, 0x08, 0x09, 72, 0x00};
        ok.resize(4 + 76, 0x55);
        host_l2cap_sar_data_ind(1, acl(1, ok), 0x2000);
        /* A start whose header claims less than it carries. */
        badStart = host_l2cap_sar_data_ind(1, acl(1, {0x01, 0x00, 0x01, 0x00, 0x08, 0x01}), 0x2000);
        /* An unknown code: rejected as not understood. */
        host_l2cap_sar_data_ind(1, acl(1, {0x04, 0x00, 0x01, 0x00, 0x0C, 0x0A, 0x00, 0x00}), 0x2000);
        /* A connection request: refused, no channel layer. */
        host_l2cap_sar_data_ind(1, acl(1, {0x08, 0x00, 0x01, 0x00, 0x02, 0x0B, 0x04, 0x00, 0x01, 0x00, 0x41, 0x00}),
                                0x2000);
        signals = sentSignals();
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(unknownHandle, BT_INVALIDPARAM); /* no link: not answered */
    EXPECT_EQ(orphan, 0);
    EXPECT_EQ(oversize, BT_PROTOERROR);
    EXPECT_EQ(badStart, BT_PROTOERROR);
    ASSERT_EQ(signals.size(), 5u);
    EXPECT_EQ(signals[0], (Bytes{0x09, 0x05, 0x04, 0x00, 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(signals[1], (Bytes{0x01, 0x0F, 0x04, 0x00, 0x01, 0x00, 76, 0x00}));
    EXPECT_EQ(signals[2].size(), 76u);
    EXPECT_EQ(signals[2][0], 0x09);
    EXPECT_EQ(signals[3], (Bytes{0x01, 0x0A, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(signals[4], (Bytes{0x03, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x41, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

struct Fragment {
    UINT16 flags;
    Bytes bytes;
};

/* An L2CAP PDU on `cid` carrying one signalling command, cut into fragments
 * of the given sizes (the last one takes the rest). */
std::vector<Fragment> signalPdu(UINT16 cid, UINT8 code, UINT8 id, size_t dataLen, std::vector<size_t> sizes)
{
    const size_t length = 4 + dataLen;
    Bytes pdu = {UINT8(length), UINT8(length >> 8), UINT8(cid), UINT8(cid >> 8), code, id, UINT8(dataLen),
                 UINT8(dataLen >> 8)};
    for (size_t i = 0; i < dataLen; i++)
        pdu.push_back(UINT8(i));
    std::vector<Fragment> out;
    size_t at = 0;
    for (size_t i = 0; at < pdu.size(); i++) {
        const size_t n = i < sizes.size() ? sizes[i] : pdu.size() - at;
        out.push_back({UINT16(at == 0 ? 0x2000 : 0x1000), Bytes(pdu.begin() + long(at), pdu.begin() + long(at + n))});
        at += n;
    }
    return out;
}

/* A signalling packet longer than the signalling MTU (as `l2ping -s 600`
 * sends: an Echo Request with 600 bytes of data, in fragments) is answered
 * with one Command Reject "signalling MTU exceeded" carrying the MTU (76),
 * under the identifier of its first command and on the signalling channel
 * it came on, however its fragments are cut; nothing else is answered. */
TEST(BtL2cap, SignallingOverTheMtuIsRejectedWithTheMtu)
{
    struct Case {
        const char *what;
        std::vector<Fragment> fragments;
        Bytes answer; /* CID, then the command */
    };
    /* Command Reject, data length 4: reason 1, MTU 76. */
    auto answer = [](UINT8 cid, UINT8 id) { return Bytes{cid, 0x00, 0x01, id, 0x04, 0x00, 0x01, 0x00, 76, 0x00}; };
    const std::vector<Case> cases = {
        {"an Echo Request with 600 bytes of data in fragments of 27", signalPdu(1, 0x08, 0x21, 600, std::vector<size_t>(30, 27)),
         answer(1, 0x21)},
        {"an Echo Request with 73 bytes of data in one fragment", signalPdu(1, 0x08, 0x22, 73, {}), answer(1, 0x22)},
        {"77 bytes on the LE signalling channel", signalPdu(5, 0x12, 0x33, 73, {}), answer(5, 0x33)},
        {"a first fragment with the command's code alone", signalPdu(1, 0x08, 0x44, 200, {5, 27}), answer(1, 0x44)},
        {"a first fragment with the L2CAP header alone", signalPdu(1, 0x08, 0x45, 200, {4, 1, 27}), answer(1, 0x45)},
    };
    std::vector<std::vector<Bytes>> sent;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        static const hci_upper_callbacks_t up = {nullptr, [](UINT8) { l2cap_tx_credits_returned(); }, nullptr};
        hci_set_upper_callbacks(&up);
        host_l2cap_layer_ctrl(BT_LAYER_START);
        bt_mgr_init();
        linkUp(1);
        for (const Case &c : cases) {
            for (const Fragment &f : c.fragments)
                host_l2cap_sar_data_ind(1, acl(1, f.bytes), f.flags);
            sim::HostAllocScope host;
            std::vector<Bytes> s;
            for (auto &p : bttest::sent())
                if (p.type == HCI_PKT_ACL && p.bytes.size() >= 6)
                    s.push_back(Bytes(p.bytes.begin() + 6, p.bytes.end()));
            bttest::sent().clear();
            sent.push_back(s);
            bttest::packetsCompleted(1, UINT8(s.size()));
        }
        host_l2cap_layer_ctrl(BT_LAYER_STOP);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(sent[i].size(), 1u);
        EXPECT_EQ(sent[i][0], cases[i].answer);
    }
}

} // namespace
