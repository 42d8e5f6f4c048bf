/* L2CAP reassembly and the signalling answers, with a recording HAL: a PDU
 * in fragments, oversized signalling, a continuation without a start, and
 * the echo limits. */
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
        /* Signalling PDUs of 77 bytes are refused, 76 accepted. */
        Bytes big = {77, 0x00, 0x01, 0x00};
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
    ASSERT_EQ(signals.size(), 4u);
    EXPECT_EQ(signals[0], (Bytes{0x09, 0x05, 0x04, 0x00, 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(signals[1].size(), 76u);
    EXPECT_EQ(signals[1][0], 0x09);
    EXPECT_EQ(signals[2], (Bytes{0x01, 0x0A, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(signals[3], (Bytes{0x03, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x41, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

} // namespace
