/* The LE interface record and its callback tables: one record before and
 * after init, reports skipped when no table is registered, and connection
 * lookups by handle (connected records only) and by address (bonded ones
 * too). */
#include <gtest/gtest.h>

#include "ble_test_support.h"

namespace {

using namespace bletest;

TEST(BleInterface, TheRecordIsOneAndLookupsFollowTheLinkState)
{
    const ble_stack_interface_t *before = nullptr, *after = nullptr;
    const ble_stack_common_interface_t *comm = nullptr;
    ble_conn_t *byHandleUp = nullptr, *byHandleDown = nullptr, *byAddrDown = nullptr;
    const Bytes peer = {1, 2, 3, 4, 5, 6};
    auto r = sim::runFirmware([&] {
        before = ble_stack_get_interface();
        up();
        after = ble_stack_get_interface();
        comm = after->comm_interface;
        connect(0x40, 1, peer);
        UINT16 h = 0x40;
        byHandleUp = comm->get_conn(&h, nullptr);
        byHandleUp->dev.device_state |= BLE_DEV_LOCAL_IRK;
        disconnect(0x40);
        byHandleDown = comm->get_conn(&h, nullptr);
        byAddrDown = comm->get_conn(nullptr, peer.data());
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, after);
    ASSERT_NE(comm, nullptr);
    EXPECT_NE(byHandleUp, nullptr);
    EXPECT_EQ(byHandleDown, nullptr);
    EXPECT_EQ(byAddrDown, byHandleUp);
}

TEST(BleInterface, WithoutCallbackTablesTheStackKeepsWorking)
{
    Bytes answer;
    onLayers([&] {
        ble_stack_init(nullptr);
        connect(0x40, 1, {1, 2, 3, 4, 5, 6});
        acl(0x40, L2CAP_ATT_CID, cat({{0x02}, le16(100)}));
        auto out = pdus(L2CAP_ATT_CID);
        if (!out.empty())
            answer = out[0];
        /* A pairing that wants the user's answer, with nobody to ask. */
        acl(0x40, L2CAP_SMP_CID, {0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x00});
        disconnect(0x40);
    });
    EXPECT_EQ(answer, cat({{0x03}, le16(100)}));
    EXPECT_TRUE(reports().connState.empty());
}

} // namespace
