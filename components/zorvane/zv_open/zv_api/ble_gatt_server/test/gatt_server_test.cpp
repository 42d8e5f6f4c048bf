/* The open GATT server over the LE stack with a scripted peer on the ATT
 * channel: the description's checks, the handles a commit assigns with and
 * without the reserved base service, the commit state machine, a peer's
 * discovery, reads and writes as events 105 and 106, and notifications and
 * indications with their checks. */
#include <gtest/gtest.h>

#include "../../ble/test/zv_ble_test_support.h"

namespace {

using namespace zvble;
using bletest::Bytes;
using bletest::cat;
using bletest::le16;

const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr UINT16 kHandle = 0x40;
constexpr UINT16 kAtt = L2CAP_ATT_CID;

zv_ble_gatt_uuid_s u16(uint16_t v)
{
    zv_ble_gatt_uuid_s u = {};
    u.uuid_type = ZV_BLE_GATT_SHORT_UUID;
    u.uuid_s = v;
    return u;
}

constexpr uint16_t kRw = BLE_PERM_READ | BLE_PERM_WRITE;

/* Service 1 (0x180F): characteristic 1 (read, write, notify; 0x2A19, 8
 * bytes) with a CCC; characteristic 2 (read, indicate; 0x2A1A, 4 bytes). */
void describe()
{
    // A failed ASSERT here leaves only this helper, and the caller carries on with a partial
    // description. The order of the calls sets the layout: service, declaration, value, CCC,
    // declaration, value, which makes six handles.
    ASSERT_EQ(zv_ble_gatt_add_service(1, u16(0x180F), 1), ZV_BT_SUCCESS);
    ASSERT_EQ(zv_ble_gatt_add_chara(1, 1, 0x1A, u16(0x2A19)), ZV_BT_SUCCESS);
    const uint8_t v1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(zv_ble_gatt_add_chara_value(1, 1, kRw, u16(0x2A19), 8, v1), ZV_BT_SUCCESS);
    const uint8_t ccc[2] = {0, 0};
    ASSERT_EQ(zv_ble_gatt_add_chara_desc(1, 1, kRw, u16(0x2902), 2, ccc), ZV_BT_SUCCESS);
    ASSERT_EQ(zv_ble_gatt_add_chara(1, 2, 0x22, u16(0x2A1A)), ZV_BT_SUCCESS);
    const uint8_t v2[4] = {9, 9, 9, 9};
    ASSERT_EQ(zv_ble_gatt_add_chara_value(1, 2, BLE_PERM_READ, u16(0x2A1A), 4, v2), ZV_BT_SUCCESS);
}

// Sends one PDU as the peer and returns what the server put on the ATT channel. Drain the channel
// after connecting and before the first call, or an older PDU may come out in front of the answer.
std::vector<Bytes> ask(const Bytes &pdu)
{
    bletest::acl(kHandle, kAtt, pdu);
    return bletest::pdus(kAtt);
}

// Gives an empty PDU when nothing was answered, so a missing response shows up as a failed
// comparison instead of a front() on an empty vector.
Bytes one(const std::vector<Bytes> &v)
{
    sim::HostAllocScope host;
    return v.empty() ? Bytes{} : v.front();
}

TEST(ZvGattServer, DescriptionChecks)
{
    std::vector<int32_t> got;
    withRole(Role::Server, [&] {
        const uint8_t b[3] = {1, 2, 3};
        // The initialisers run in order, and each call depends on what the earlier ones left
        // behind. The second call, for example, is refused for reusing service index 1 although
        // its UUID differs, and the fifth repeats a characteristic the fourth has just added.
        const int32_t r[] = {
            zv_ble_gatt_add_service(1, u16(0x180F), 1),
            zv_ble_gatt_add_service(1, u16(0x180A), 1),
            zv_ble_gatt_add_chara(2, 1, 0x02, u16(0x2A00)),
            zv_ble_gatt_add_chara(1, 1, 0x02, u16(0x2A00)),
            zv_ble_gatt_add_chara(1, 1, 0x02, u16(0x2A00)),
            zv_ble_gatt_add_chara_desc(2, 1, kRw, u16(0x2901), 3, b),
            zv_ble_gatt_add_chara_desc(1, 7, kRw, u16(0x2901), 3, b),
            zv_ble_gatt_add_chara_desc(1, 1, kRw, u16(0x2902), 1, b),
            zv_ble_gatt_add_chara_desc(1, 1, kRw, u16(0x2902), 3, b),
            zv_ble_gatt_add_chara_desc(1, 1, kRw, u16(0x2902), 2, b),
            zv_ble_gatt_add_chara_value(1, 1, kRw, u16(0x2A00), 3, nullptr),
            zv_ble_gatt_add_chara_value(1, 9, kRw, u16(0x2A00), 3, b),
            zv_ble_gatt_change_chara_value(1, 1, 3, b), /* no link */
        };
        sim::HostAllocScope host;
        // The array lives only inside the lambda, so the results are copied out for checking after
        // the role has ended.
        got.assign(std::begin(r), std::end(r));
    });
    // Entry i is the answer expected from call i above, so the two lists must be changed together.
    // Calls 7 to 9 try a CCC of 1, 3 and 2 bytes, and only the 2-byte one is accepted.
    const int32_t want[] = {ZV_BT_SUCCESS,
                            ZV_BT_SERVICE_ALREADY_EXITED_ERR,
                            ZV_BT_SERVICE_NOT_EXITED_ERR,
                            ZV_BT_SUCCESS,
                            ZV_BT_CHARA_ALREADY_EXITED_ERR,
                            ZV_BT_SERVICE_NOT_EXITED_ERR,
                            ZV_BT_CHARA_NOT_EXITED_ERR,
                            ZV_BT_PRAMA_LENGTH_ERR,
                            ZV_BT_PRAMA_LENGTH_ERR,
                            ZV_BT_SUCCESS,
                            ZV_BT_PRAMA_NULL_ERR,
                            ZV_BT_CHARA_NOT_EXITED_ERR,
                            ZV_BT_DISCONNECT};
    // Must stop the test on a mismatch, because the loop indexes both lists by the size of the
    // first.
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], want[i]) << "call " << i;
}

// What one commitIn() run brings back for its test to check. The results start at -1, which no
// successful call returns.
struct Commit {
    std::vector<uint16_t> handles, handlesAfterClear;
    Bytes groups;
    int32_t commit = -1, again = -1, afterClear = -1;
};

// Walks the server's own list, which holds values and descriptors but no service or declaration
// handles. That is why six attributes give three entries.
std::vector<uint16_t> listedHandles()
{
    sim::HostAllocScope host;
    std::vector<uint16_t> out;
    for (auto *e = g_ble_gatt_chara_info_list; e != nullptr; e = e->next)
        out.push_back(e->handle);
    return out;
}

/* Describe and commit in `mode`, let the peer discover the primary
 * services, commit again (refused), clear, describe and commit again. */
Commit commitIn(zv_ble_sys_service_mode_e mode)
{
    Commit run;
    withRole(Role::Server, [&] {
        describe();
        run.commit = zv_ble_gatt_add_or_clear_service_complete(1, mode);
        // Copied now because the clear and second commit further down replace the list.
        run.handles = listedHandles();
        bletest::connect(kHandle, 1, kPeer);
        // Discards whatever the server sent on connecting, so that the discovery answer is the
        // first PDU ask() returns.
        bletest::pdus(kAtt);
        run.groups = one(ask({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}));
        // Nothing was cleared since the first commit, so this one has to be refused. The call
        // after it passes 0 as the first argument, which clears instead of committing.
        run.again = zv_ble_gatt_add_or_clear_service_complete(1, mode);
        EXPECT_EQ(zv_ble_gatt_add_or_clear_service_complete(0, mode), ZV_BT_SUCCESS);
        describe();
        run.afterClear = zv_ble_gatt_add_or_clear_service_complete(1, mode);
        run.handlesAfterClear = listedHandles();
        bletest::disconnect(kHandle);
    });
    return run;
}

TEST(ZvGattServer, CommitKeepingTheBaseServiceStartsAtSixteen)
{
    const Commit run = commitIn(ZV_RESERVED_SERVICE_KEEP);
    /* Base service 1..15, then 16 service, 17 declaration, 18 value, 19 CCC,
     * 20 declaration, 21 value. */
    EXPECT_EQ(run.commit, ZV_BT_SUCCESS);
    EXPECT_EQ(run.handles, (std::vector<uint16_t>{18, 19, 21}));
    // Each entry is 6 bytes: start handle, end handle and a 16-bit UUID. The last service reports
    // 0xFFFF as its end although its last attribute is 21.
    EXPECT_EQ(run.groups, cat({{0x11, 6}, le16(1), le16(11), {0x00, 0x18}, le16(12), le16(15), {0x01, 0x18},
                               le16(16), le16(0xFFFF), {0x0F, 0x18}}));
    EXPECT_EQ(run.again, ZV_BT_SERVICE_NOT_CLEAN_ERR);
    EXPECT_EQ(run.afterClear, ZV_BT_SUCCESS);
    // The clear removes the base service's 15 handles as well, so even in keep mode the second
    // commit counts from 1: 18 - 15 = 3, 19 - 15 = 4 and 21 - 15 = 6.
    EXPECT_EQ(run.handlesAfterClear, (std::vector<uint16_t>{3, 4, 6}));
}

TEST(ZvGattServer, CommitDroppingTheBaseServiceStartsAtOne)
{
    const Commit run = commitIn(ZV_RESERVED_SERVICE_DEL);
    EXPECT_EQ(run.commit, ZV_BT_SUCCESS);
    // Without the base service the layout is 1 service, 2 declaration, 3 value, 4 CCC, 5
    // declaration, 6 value. The later tests commit in this mode and rely on these numbers.
    EXPECT_EQ(run.handles, (std::vector<uint16_t>{3, 4, 6}));
    EXPECT_EQ(run.groups, cat({{0x11, 6}, le16(1), le16(0xFFFF), {0x0F, 0x18}}));
    EXPECT_EQ(run.again, ZV_BT_SERVICE_NOT_CLEAN_ERR);
    EXPECT_EQ(run.afterClear, ZV_BT_SUCCESS);
    EXPECT_EQ(run.handlesAfterClear, (std::vector<uint16_t>{3, 4, 6}));
}

TEST(ZvGattServer, PeerReadsAndWritesArriveAsEvents)
{
    Bytes readRsp, cccRead, writeRsp, changedRead;
    std::vector<Seen> reads, writes;
    withRole(Role::Server, [&] {
        describe();
        ASSERT_EQ(zv_ble_gatt_add_or_clear_service_complete(1, ZV_RESERVED_SERVICE_DEL), ZV_BT_SUCCESS);
        bletest::connect(kHandle, 1, kPeer);
        bletest::pdus(kAtt);
        take(100);
        // 0x0A is a read request and 0x12 a write request, each followed by the handle, low byte
        // first. Handle 3 is the first characteristic's value and 4 its CCC.
        readRsp = one(ask({0x0A, 0x03, 0x00}));
        cccRead = one(ask({0x0A, 0x04, 0x00}));
        writeRsp = one(ask({0x12, 0x03, 0x00, 0xAA, 0xBB}));
        // Collected before the last read below, so exactly two reads are expected: the value's and
        // the CCC's.
        reads = take(106);
        writes = take(105);
        const uint8_t v[2] = {0x55, 0x66};
        EXPECT_EQ(zv_ble_gatt_change_chara_value(1, 1, 2, v), ZV_BT_SUCCESS);
        changedRead = one(ask({0x0A, 0x03, 0x00}));
        bletest::disconnect(kHandle);
    });
    EXPECT_EQ(readRsp, (Bytes{0x0B, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(cccRead, (Bytes{0x0B, 0, 0}));
    EXPECT_EQ(writeRsp, (Bytes{0x13}));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].handle, 3);
    EXPECT_EQ(reads[0].uuid, 0x2A19);
    EXPECT_EQ(reads[0].bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(reads[1].handle, 4); /* the CCC's 4-byte buffer reads as 2 */
    EXPECT_EQ(reads[1].uuid, 0x2902);
    EXPECT_EQ(reads[1].bytes.size(), 2u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].handle, 3);
    EXPECT_EQ(writes[0].bytes, (Bytes{0xAA, 0xBB}));
    // The change gave two bytes, so only the first two are replaced; the value keeps its length of
    // 8 and the 3 to 8 that describe() stored.
    EXPECT_EQ(changedRead, (Bytes{0x0B, 0x55, 0x66, 3, 4, 5, 6, 7, 8}));
}

TEST(ZvGattServer, NotificationsAndIndicationsOnCommittedHandles)
{
    // The refusals start at 0, which is ZV_BT_SUCCESS, and the two good sends at -1, so a call
    // that never ran fails its check in either group.
    int32_t tooLong = 0, descriptor = 0, notListed = 0, noNotify = 0, noIndicate = 0, aboveValue = 0;
    int32_t notified = -1, indicated = -1;
    std::vector<Bytes> sent;
    withRole(Role::Server, [&] {
        describe();
        ASSERT_EQ(zv_ble_gatt_add_or_clear_service_complete(1, ZV_RESERVED_SERVICE_DEL), ZV_BT_SUCCESS);
        bletest::connect(kHandle, 1, kPeer);
        bletest::pdus(kAtt);
        take(100);
        // Thirty bytes, so that the longest length passed below, 21, stays inside the array.
        const uint8_t v[30] = {0x42, 0x43};
        // A notification spends 3 bytes on opcode and handle, which leaves 23 - 3 = 20 for the
        // value.
        tooLong = zv_ble_send_notification_data(0, 3, 21, v); /* mtu 23: 21 bytes refused */
        // Handle 4 is in the list but is a CCC, not a value; handle 9 in the next call lies past
        // the last attribute, 6. Both give the same handle error.
        descriptor = zv_ble_send_notification_data(0, 4, 2, v);
        notListed = zv_ble_send_notification_data(0, 9, 2, v);
        // Handle 6 may indicate but not notify, and handle 3 in the next call the reverse, so each
        // is refused for its property.
        noNotify = zv_ble_send_notification_data(0, 6, 2, v);
        noIndicate = zv_ble_send_indication_data(0, 3, 2, v);
        // Nine bytes would fit the MTU, so this refusal comes from the characteristic's own 8-byte
        // value.
        aboveValue = zv_ble_send_notification_data(0, 3, 9, v);
        notified = zv_ble_send_notification_data(0, 3, 2, v);
        indicated = zv_ble_send_indication_data(0, 6, 2, v);
        sent = bletest::pdus(kAtt);
        bletest::disconnect(kHandle);
    });
    EXPECT_EQ(tooLong, ZV_BT_PRAMA_LENGTH_ERR);
    EXPECT_EQ(descriptor, ZV_BLE_HANDLE_ERR);
    EXPECT_EQ(notListed, ZV_BLE_HANDLE_ERR);
    EXPECT_EQ(noNotify, ZV_BLE_PROP_ERR);
    EXPECT_EQ(noIndicate, ZV_BLE_PROP_ERR);
    EXPECT_EQ(aboveValue, ZV_BT_PRAMA_LENGTH_ERR);
    EXPECT_EQ(notified, ZV_BT_SUCCESS);
    EXPECT_EQ(indicated, ZV_BT_SUCCESS);
    // Two PDUs in all also shows that none of the six refused calls put anything on the channel.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x1B, 0x03, 0x00, 0x42, 0x43}));
    EXPECT_EQ(sent[1], (Bytes{0x1D, 0x06, 0x00, 0x42, 0x43}));
}

TEST(ZvGattServer, LinkEventsKeepTheConnectionRecordAndList)
{
    std::vector<Seen> ups, downs;
    zv_bt_ble_connection_info_s during = {}, after = {};
    uint16_t idDuring = 0, idAfter = 0;
    int listed = 0;
    withRole(Role::Server, [&] {
        describe();
        zv_ble_gatt_add_or_clear_service_complete(1, ZV_RESERVED_SERVICE_DEL);
        bletest::connect(kHandle, 1, kPeer);
        ups = take(100);
        // The record and connection id are copied while the link is up, and again after the
        // disconnect, because both are overwritten when it drops.
        during = zv_ble_gatt_server_get_conn_info();
        idDuring = zv_bt_ble_info.conn_id;
        for (auto *n = g_bt_ble_connect_info_list; n != nullptr; n = n->next)
            listed += n->info.state == ZORV_BTBLE_CONNECTED;
        bletest::disconnect(kHandle);
        downs = take(101);
        after = zv_ble_gatt_server_get_conn_info();
        idAfter = zv_bt_ble_info.conn_id;
    });
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].bytes, kPeer);
    EXPECT_EQ(during.conn_state, ZV_BT_BLE_CONN_CONNECTED);
    EXPECT_EQ(Bytes(during.addr, during.addr + 6), kPeer);
    EXPECT_EQ(idDuring, 0);
    EXPECT_EQ(listed, 2); /* one entry per application value */
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].bytes, kPeer);
    EXPECT_EQ(after.conn_state, ZV_BT_BLE_CONN_DISCONNECTED);
    EXPECT_EQ(idAfter, 0xFFFF);
}

} // namespace

namespace {

/* The controller's LE credits come back (as its Number Of Completed Packets
 * would), and L2CAP's queue drains. */
void creditsBack(void *)
{
    auto *ctx = const_cast<hci_context_t *>(hci_get_context());
    // The credits are restored before L2CAP is told, since its queue can only drain against
    // credits that are already there.
    ctx->acl_le_credits = UINT16(ctx->le_acl_buffer_count);
    l2cap_tx_credits_returned();
}

TEST(ZvGattServer, NotificationsRetryWhileTheStackHasNoRoom)
{
    int32_t retried = -1, gaveUp = -1;
    int64_t retriedMs = -1, gaveUpMs = -1;
    withRole(Role::Server, [&] {
        describe();
        ASSERT_EQ(zv_ble_gatt_add_or_clear_service_complete(1, ZV_RESERVED_SERVICE_DEL), ZV_BT_SUCCESS);
        bletest::connect(kHandle, 1, kPeer);
        bletest::pdus(kAtt);
        take(100);
        const uint8_t v[2] = {1, 2};
        ble_gatt_rw_t rw = {0x2803, 3, 2, const_cast<uint8_t *>(v)};
        /* No credits: the notifications fill L2CAP's queue of 64. */
        auto fill = [&] {
            // Without credits nothing leaves the queue, so the 64 notifications stay in it and the
            // next send finds no room.
            const_cast<hci_context_t *>(hci_get_context())->acl_le_credits = 0;
            for (int i = 0; i < 64; i++)
                ble_stack_send_notification(bletest::conn(kHandle), &rw);
        };
        fill();
        // A timer has to return the credits, because this thread is inside the send call,
        // retrying, when they are due 5 ms later.
        osiTimer_t *t = osiTimerCreate(OSI_TIMER_IN_SERVICE, creditsBack, nullptr);
        osiTimerStart(t, 5);
        int64_t at = osiUpTime();
        retried = zv_ble_send_notification_data(0, 3, 2, v);
        retriedMs = osiUpTime() - at;
        osiThreadSleep(10);
        // Empties the channel after the first round, so the second fill starts from an empty
        // queue. This time no timer is started and the retries run out.
        bletest::pdus(kAtt);
        fill();
        at = osiUpTime();
        gaveUp = zv_ble_send_notification_data(0, 3, 2, v);
        gaveUpMs = osiUpTime() - at;
        // Lets the queued notifications go before the link is closed.
        creditsBack(nullptr);
        bletest::pdus(kAtt);
        osiTimerDelete(t);
        bletest::disconnect(kHandle);
    });
    EXPECT_EQ(retried, ZV_BT_SUCCESS);
    EXPECT_GE(retriedMs, 5); /* it waited for the credits */
    /* 11 attempts, 1 ms apart (each wait at least a kernel tick); the last
     * refusal is reported. */
    EXPECT_EQ(gaveUp, ZV_BT_SYS_NORESOURCES_ERR);
    // Eleven attempts have ten waits between them, each of at least 1 ms, hence 10.
    EXPECT_GE(gaveUpMs, 10);
}

} // namespace
