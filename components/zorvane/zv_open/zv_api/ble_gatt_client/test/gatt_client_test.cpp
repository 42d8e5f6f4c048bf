/* The open GATT client over the LE stack with a scripted peer server on the
 * ATT channel: the requests each procedure sends, discoveries that continue
 * to the end of the range (16 entries per event), UUID fill-in, renamed
 * events by procedure state, long reads blob by blob, long writes executed,
 * notifications and indications (confirmed), the link check, and the scan report path with its same-device filter. */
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

/* The client role with a link to the peer (this side central). */
template <typename F> void connected(F body)
{
    // The body runs with the link up and the connection's own traffic already removed. A failing
    // ASSERT inside the body returns only from that lambda, so the disconnect below still runs,
    // and so do the checks after connected(). Those therefore test a vector's size before they
    // index it.
    withRole(Role::Client, [&] {
        bletest::connect(kHandle, 0, kPeer);
        // Drops the ATT PDUs and the connect event (100) left by the connection, so that the
        // body's counts include only what it caused itself.
        bletest::pdus(kAtt);
        take(100);
        body();
        bletest::disconnect(kHandle);
    });
}

/* What the module sent on the ATT channel (taken). */
std::vector<Bytes> sent() { return bletest::pdus(kAtt); }

// Delivers one ATT PDU, opcode first, as if the peer had sent it over the link.
void peer(const Bytes &pdu) { bletest::acl(kHandle, kAtt, pdu); }

// The structure is zeroed first, so the long UUID bytes are 0 and only the short form is set.
zv_ble_gatt_uuid_s u16(uint16_t v)
{
    zv_ble_gatt_uuid_s u = {};
    u.uuid_type = ZV_BLE_GATT_SHORT_UUID;
    u.uuid_s = v;
    return u;
}

TEST(ZvGattClient, AllServicesSixteenPerEventThenContinued)
{
    std::vector<Bytes> first, follow;
    std::vector<Seen> events;
    int32_t wrongId = 0;
    connected([&] {
        // Connection id 1 doesn't exist here. The requests are collected after both calls, so
        // finding exactly one also shows that the refused call sent nothing.
        wrongId = zv_ble_gatt_discover_all_service(1);
        ASSERT_EQ(zv_ble_gatt_discover_all_service(0), ZV_BT_SUCCESS);
        first = sent();
        Bytes rsp = {0x11, 6};
        // Seventeen services of four handles each, one more than an event holds. Entry i covers 1
        // + 4i to 4 + 4i, so entry 15 is 61 to 64 and entry 16 is 65 to 68.
        for (uint16_t i = 0; i < 17; i++)
            rsp = cat({rsp, le16(uint16_t(1 + i * 4)), le16(uint16_t(4 + i * 4)), le16(uint16_t(0x1800 + i))});
        peer(rsp);
        follow = sent();
        events = take(111);
    });
    EXPECT_EQ(wrongId, ZV_BT_NOT_CONN_ID_ERR);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], cat({{0x10}, le16(1), le16(0xFFFF), le16(0x2800)}));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].services.num, 16);
    EXPECT_EQ(events[0].services.uuid_handle[15].start_handle, 61);
    EXPECT_EQ(events[0].services.uuid_handle[15].end_handle, 64);
    EXPECT_EQ(events[0].services.uuid_handle[15].uuid_s, 0x180F);
    ASSERT_EQ(follow.size(), 1u);
    // The search resumes right after the last service that was reported, 64 + 1 = 65, and not
    // after the last one received. The seventeenth service, which didn't fit in the event, is thus
    // asked for again.
    EXPECT_EQ(follow[0], cat({{0x10}, le16(65), le16(0xFFFF), le16(0x2800)}));
}

TEST(ZvGattClient, DiscoveryByLongUuidFillsInItsBytesTwelveAndThirteen)
{
    std::vector<Bytes> req;
    std::vector<Seen> events;
    connected([&] {
        zv_ble_gatt_uuid_s u = {};
        u.uuid_type = ZV_BLE_GATT_LONG_UUID;
        // Byte i is 0xA0 + i, so every position can be told apart: bytes 12 and 13 are 0xAC and
        // 0xAD, which read low byte first give 0xADAC.
        for (int i = 0; i < 16; i++)
            u.uuid_l[i] = uint8_t(0xA0 + i);
        ASSERT_EQ(zv_ble_gatt_discover_by_uuid(0, u), ZV_BT_SUCCESS);
        req = sent();
        // A Find By Type Value response holds only handle ranges, here 0x10 to 0x18 and 0x30 to
        // 0x38. The UUID in the event can therefore only come from the request.
        peer(cat({{0x07}, le16(0x10), le16(0x18), le16(0x30), le16(0x38)}));
        events = take(111);
    });
    ASSERT_EQ(req.size(), 1u);
    // The request searches the whole range for primary services (0x2800) whose value is the UUID,
    // appended in the order the application gave it.
    Bytes want = cat({{0x06}, le16(1), le16(0xFFFF), le16(0x2800)});
    for (int i = 0; i < 16; i++)
        want.push_back(uint8_t(0xA0 + i));
    EXPECT_EQ(req[0], want);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].services.num, 2);
    EXPECT_EQ(events[0].services.uuid_handle[1].start_handle, 0x30);
    EXPECT_EQ(events[0].services.uuid_handle[1].end_handle, 0x38);
    EXPECT_EQ(events[0].services.uuid_handle[0].uuid_s, 0xADAC);
    EXPECT_EQ(events[0].services.uuid_handle[1].uuid_s, 0xADAC);
}

TEST(ZvGattClient, CharacteristicsContinueUntilTheErrorResponse)
{
    std::vector<Bytes> reqs;
    std::vector<Seen> chars, errors, byUuid;
    connected([&] {
        ASSERT_EQ(zv_ble_gatt_discover_all_characteristic(0, 1, 0xFFFF), ZV_BT_SUCCESS);
        /* Two declarations of 7 bytes: handle, properties, value handle, UUID. */
        peer(cat({{0x09, 7}, le16(2), {0x02}, le16(3), le16(0x2A00), le16(4), {0x0A}, le16(5), le16(0x2A01)}));
        // Answers the continuation, which started at 6, with Attribute Not Found. That ends the
        // discovery and reaches the application as event 121.
        peer({0x01, 0x08, 0x06, 0x00, 0x0A});
        {
            auto s = sent();
            sim::HostAllocScope host;
            reqs = s;
        }
        chars = take(112);
        errors = take(121);
        /* Read by UUID: its answer, and a declarations answer arriving while
         * it is the current procedure, both come as 117. */
        ASSERT_EQ(zv_ble_gatt_read_chara_value_by_uuid(0, u16(0x2A00), 1, 0x10), ZV_BT_SUCCESS);
        // Entry length 4: a two-byte handle and the two-byte value.
        peer(cat({{0x09, 4}, le16(3), {'o', 'k'}}));
        peer({0x01, 0x08, 0x04, 0x00, 0x0A});
        // Discards the requests of the read by UUID; only its event is checked.
        sent();
        byUuid = take(117);
    });
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], cat({{0x08}, le16(1), le16(0xFFFF), le16(0x2803)}));
    // The last characteristic has its value at handle 5, so the search goes on from 6.
    EXPECT_EQ(reqs[1], cat({{0x08}, le16(6), le16(0xFFFF), le16(0x2803)}));
    ASSERT_EQ(chars.size(), 1u);
    // The event's payload starts at the entry length byte, without the opcode: 1 + 2 * 7 = 15.
    EXPECT_EQ(chars[0].bytes.size(), 15u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param2, 0x0Au);
    ASSERT_EQ(byUuid.size(), 1u);
    // Here too the entry length comes first, so a reader of this event finds the handle at byte 1
    // and the value at byte 3.
    EXPECT_EQ(byUuid[0].bytes, cat({{4}, le16(3), {'o', 'k'}}));
}

/* Included services: the whole handle range is asked whatever range the
 * call names, and kept for continuations; the procedure state stays that
 * of the procedure started before; the answer reaches the application as
 * no event (there is none for it), and asks nothing more. */
TEST(ZvGattClient, IncludeDiscoveryAsksTheWholeRangeAndKeepsTheProcedureState)
{
    std::vector<Bytes> req, after;
    int32_t wrongId = 0, result = -1;
    uint8_t stateBefore = 0, stateAfter = 0;
    uint16_t start = 0, end = 0;
    // Starts at a value no check accepts, so the expected 0 has to come from the count inside the
    // body.
    size_t events = 99;
    connected([&] {
        ASSERT_EQ(zv_ble_gatt_discover_all_characteristic(0, 0x10, 0x20), ZV_BT_SUCCESS);
        // Ends the characteristic discovery. Its requests and events are then cleared, so that
        // what is counted later belongs to the include discovery.
        peer({0x01, 0x08, 0x10, 0x00, 0x0A});
        sent();
        clearSeen();
        // Read after the error response: the state still names the characteristic discovery
        // although that procedure has ended.
        stateBefore = zv_bt_ble_info.cur_state;
        wrongId = zv_ble_gatt_discover_all_includes(1, 0x20, 0x30);
        result = zv_ble_gatt_discover_all_includes(0, 0x20, 0x30);
        req = sent();
        stateAfter = zv_bt_ble_info.cur_state;
        start = zv_gatt_client_start_handle;
        end = zv_gatt_client_end_handle;
        /* One include declaration: its handle, the included service's
         * range and its 16-bit UUID. */
        peer(cat({{0x09, 8}, le16(0x11), le16(0x30), le16(0x38), le16(0x180F)}));
        after = sent();
        settle();
        sim::HostAllocScope host;
        events = seen().size();
    });
    EXPECT_EQ(wrongId, ZV_BT_NOT_CONN_ID_ERR);
    EXPECT_EQ(result, ZV_BT_SUCCESS);
    ASSERT_EQ(req.size(), 1u);
    // Attribute type 0x2802 is the include declaration. Only one request is found, so the call
    // with the wrong connection id sent none.
    EXPECT_EQ(req[0], cat({{0x08}, le16(1), le16(0xFFFF), le16(0x2802)}));
    EXPECT_EQ(stateBefore, ZV_BLE_STATE_GATT_DISCOVER_CHARACTERISTIC);
    EXPECT_EQ(stateAfter, ZV_BLE_STATE_GATT_DISCOVER_CHARACTERISTIC);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 0xFFFF);
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(events, 0u);
}

// With an MTU of 23 a blob response carries 22 bytes after its opcode. The 100 bytes therefore
// take five requests, at offsets 0, 22, 44, 66 and 88.
TEST(ZvGattClient, LongReadCollectsBlobsAfterTheMtuExchange)
{
    std::vector<Bytes> reqs;
    std::vector<Seen> values, alone;
    Bytes value(100);
    for (int i = 0; i < 100; i++)
        value[i] = uint8_t(i);
    connected([&] {
        ASSERT_EQ(zv_ble_exchange_mtu(0, 23), ZV_BT_SUCCESS);
        sent();
        peer({0x03, 23, 0});
        take(104);
        /* Without a completed exchange the first blob would come alone. */
        ASSERT_EQ(zv_ble_gatt_read_chara_value_by_handle(0, 0x20, 0, 1), ZV_BT_SUCCESS);
        // Each round takes the request the module has just sent and answers it, which triggers the
        // next one. The last blob has 100 - 88 = 12 bytes; being shorter than 22, it marks the end
        // of the value.
        for (uint16_t at = 0; at < 100; at += 22) {
            std::vector<Bytes> r = sent();
            Bytes blob = {0x0D};
            {
                sim::HostAllocScope host;
                reqs.insert(reqs.end(), r.begin(), r.end());
                const uint16_t n = uint16_t(std::min<int>(22, 100 - at));
                blob.insert(blob.end(), value.begin() + at, value.begin() + at + n);
            }
            peer(blob);
        }
        values = take(116);
        // Puts the context back to having no exchanged MTU. The same full blob of 22 bytes is then
        // delivered at once as an event of its own, where before it was held until the rest had
        // arrived.
        zorv_gatt_client_ctx.mtu = 0;
        ASSERT_EQ(zv_ble_gatt_read_chara_value_by_handle(0, 0x20, 0, 1), ZV_BT_SUCCESS);
        sent();
        peer(cat({{0x0D}, Bytes(value.begin(), value.begin() + 22)}));
        alone = take(116);
    });
    ASSERT_EQ(reqs.size(), 5u);
    for (size_t i = 0; i < reqs.size(); i++)
        EXPECT_EQ(reqs[i], cat({{0x0C}, le16(0x20), le16(uint16_t(22 * i))})) << i;
    // All five blobs arrive as one event, joined in order.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].bytes, value);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].bytes.size(), 22u);
}

TEST(ZvGattClient, WritesShortLongWithoutResponseAndDescriptors)
{
    std::vector<Bytes> reqs;
    std::vector<Seen> acks, descAcks, noRsp;
    connected([&] {
        const uint8_t v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        // The last two arguments are the offset 5 and the choice of a long write, so this goes out
        // as a Prepare Write (0x16) and not as a plain write.
        ASSERT_EQ(zv_ble_gatt_write_chara_value(0, 0x21, 10, v, 5, 1), ZV_BT_SUCCESS);
        {
            auto s = sent();
            sim::HostAllocScope host;
            reqs.insert(reqs.end(), s.begin(), s.end());
        }
        // The response repeats the handle, offset and value of the request. Receiving it makes the
        // module send the Execute Write without another call from the application.
        peer(cat({{0x17}, le16(0x21), le16(5), Bytes(v, v + 10)}));
        {
            auto s = sent(); /* the execute */
            sim::HostAllocScope host;
            reqs.insert(reqs.end(), s.begin(), s.end());
        }
        // The Execute Write Response completes the long write, and the whole exchange gives a
        // single 114.
        peer({0x19});
        acks = take(114);
        // v + 1 points at the second byte, so the two bytes written are 1 and 2.
        ASSERT_EQ(zv_ble_gatt_write_chara_desc(0, 0x22, 2, v + 1), ZV_BT_SUCCESS);
        {
            auto s = sent();
            sim::HostAllocScope host;
            reqs.insert(reqs.end(), s.begin(), s.end());
        }
        peer({0x13});
        descAcks = take(119);
        ASSERT_EQ(zv_ble_gatt_write_chara_value_no_rsp(0, 0x23, 3, v), ZV_BT_SUCCESS);
        {
            auto s = sent();
            sim::HostAllocScope host;
            reqs.insert(reqs.end(), s.begin(), s.end());
        }
        // A write without response gets no answer from the peer, yet the application still
        // receives an event for it, 115.
        noRsp = take(115);
    });
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0], cat({{0x16}, le16(0x21), {5, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}));
    // The flag 0x01 tells the peer to carry out the prepared writes; 0x00 would cancel them.
    EXPECT_EQ(reqs[1], (Bytes{0x18, 0x01}));
    EXPECT_EQ(reqs[2], cat({{0x12}, le16(0x22), {1, 0x01 + 1}}));
    EXPECT_EQ(reqs[3], cat({{0x52}, le16(0x23), {0, 1, 2}}));
    EXPECT_EQ(acks.size(), 1u);
    EXPECT_EQ(descAcks.size(), 1u);
    EXPECT_EQ(noRsp.size(), 1u);
}

TEST(ZvGattClient, NotificationsAndConfirmedIndications)
{
    std::vector<Seen> notes, inds;
    std::vector<Bytes> confirms;
    connected([&] {
        peer({0x1B, 0x30, 0x00, 0xAA, 0xBB});
        peer({0x1D, 0x31, 0x00, 0xCC});
        // Taken after both PDUs were delivered, so the single confirmation (0x1E) also shows that
        // the notification isn't confirmed. The application makes no call for it.
        confirms = sent();
        notes = take(107);
        inds = take(108);
    });
    ASSERT_EQ(notes.size(), 1u);
    // The handle stays in front of the value, low byte first, so the application can tell which
    // characteristic it belongs to.
    EXPECT_EQ(notes[0].bytes, (Bytes{0x30, 0x00, 0xAA, 0xBB}));
    ASSERT_EQ(inds.size(), 1u);
    EXPECT_EQ(inds[0].bytes, (Bytes{0x31, 0x00, 0xCC}));
    EXPECT_EQ(confirms, (std::vector<Bytes>{{0x1E}}));
}

/* An advertising report: event type, address type, address, data, RSSI. */
Bytes report(uint8_t type, uint8_t last, const Bytes &data, uint8_t rssi = 0xC4)
{
    // The addresses differ only in their sixth byte, last, which is all the filter has to go by in
    // the tests below. The default RSSI 0xC4 is -60 as a signed byte.
    Bytes r = {type, 0, 1, 2, 3, 4, 5, last, uint8_t(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    r.push_back(rssi);
    return r;
}

// Hands the report straight to the callback. The length given is one less than the buffer, so the
// RSSI byte lies just after the counted bytes.
void scanReport(const Bytes &r) { zv_ble_gatt_client_scan_cb(r.data(), UINT16(r.size() - 1)); }

TEST(ZvGattClient, ScanReportsPassTheSameDeviceFilter)
{
    std::vector<Seen> first, afterStop, unfiltered, afterWrap;
    withRole(Role::Client, [&] {
        ASSERT_EQ(zv_blescan_start(), ZV_BT_SUCCESS);
        // Twelve bytes in three AD structures: the flags, the complete name "abc" (0x09) and the
        // shortened name "xy" (0x08).
        const Bytes named = {0x02, 0x01, 0x06, 0x04, 0x09, 'a', 'b', 'c', 0x03, 0x08, 'x', 'y'};
        scanReport(report(0, 9, named));
        scanReport(report(0, 9, named)); /* duplicate */
        scanReport(report(4, 9, {}));    /* its scan response, once */
        scanReport(report(4, 9, {}));
        // Legacy advertising data holds at most 31 bytes, so 32 is refused. This report and the
        // next use addresses not seen before, so it can't be the filter that drops them.
        scanReport(report(0, 8, Bytes(32, 0))); /* data too long */
        // The AD structure claims 31 bytes after its length, but only one is there.
        scanReport(report(0, 7, {0x1F, 0x09}));  /* AD past the report */
        first = take(103);
        ASSERT_EQ(zv_blescan_stop(), ZV_BT_SUCCESS);
        // A new address, yet no event may come, because the scan has been stopped.
        scanReport(report(0, 6, {}));
        afterStop = take(103);
        ASSERT_EQ(zv_blescan_start(), ZV_BT_SUCCESS);
        zorv_bt_filter_info.zorv_bt_same_dev_filter_switch = ZV_BT_SAME_DEV_FILTER_OFF;
        // The same address twice: with the filter off, both reports get through.
        scanReport(report(0, 9, {}));
        scanReport(report(0, 9, {}));
        unfiltered = take(103);
        // The switch is a global that outlives this scan, so it is turned on again before the ring
        // is tested.
        zorv_bt_filter_info.zorv_bt_same_dev_filter_switch = ZV_BT_SAME_DEV_FILTER_ON;
        ASSERT_EQ(zv_blescan_stop(), ZV_BT_SUCCESS);
        ASSERT_EQ(zv_blescan_start(), ZV_BT_SUCCESS);
        // Addresses 0 to 254 fill the ring in order. The checks below need address 0 in slot 0, so
        // nothing from the earlier scans may still be held after the restart.
        for (int i = 0; i < 255; i++)
            scanReport(report(0, uint8_t(i), {}));
        // Drops the events of the filling, leaving only those of the four reports below.
        clearSeen();
        /* The ring is full: a new address takes slot 0 from the first one,
         * which is then new again; one still held stays filtered. */
        scanReport(report(0, 0, {}));
        scanReport(report(0, 255, {}));
        scanReport(report(0, 0, {}));
        scanReport(report(0, 100, {}));
        afterWrap = take(103);
    });
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].report.name_length, 1u + 1u); /* the second name wins */
    EXPECT_EQ(first[0].report.name[0], 'x');
    // 0xC4 without its top bit is 0x44, so this is 128 - 68 = 60: the event gives the strength as
    // a positive number for -60.
    EXPECT_EQ(first[0].report.rssi, 128 - 0x44);
    EXPECT_EQ(first[0].report.data_length, 12);
    EXPECT_EQ(first[0].report.addr.addr[5], 9);
    EXPECT_EQ(first[1].report.event_type, 4);
    EXPECT_TRUE(afterStop.empty());
    EXPECT_EQ(unfiltered.size(), 2u);
    // Of the four reports only 255 and the second 0 get through: the first 0 is still held, 255
    // pushes it out, and 100 is held throughout.
    ASSERT_EQ(afterWrap.size(), 2u);
    EXPECT_EQ(afterWrap[0].report.addr.addr[5], 255);
    EXPECT_EQ(afterWrap[1].report.addr.addr[5], 0);
}

} // namespace

namespace {

TEST(ZvGattClient, ReadMultipleReadsTheFirstHandleAndTheCallbackSlotIsShared)
{
    std::vector<Bytes> req;
    std::vector<Seen> values;
    int32_t serverInit = 0;
    connected([&] {
        // Two handles, 0x002A and 0x002B, each high byte first. The count passed below is in
        // bytes, so 4 stands for two handles.
        const uint8_t handles[4] = {0x00, 0x2A, 0x00, 0x2B};
        ASSERT_EQ(zv_ble_gatt_read_mul_chara_value(0, handles, 4), ZV_BT_SUCCESS);
        req = sent();
        peer({0x0B, 'x', 'y'});
        values = take(116);
        /* One callback for every role: a server init now is refused. */
        serverInit = zv_ble_gatt_server_init(onEvent);
    });
    // A plain Read Request (0x0A) for 0x002A, now low byte first as ATT requires. The second
    // handle is never asked for.
    EXPECT_EQ(req, (std::vector<Bytes>{{0x0A, 0x2A, 0x00}}));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].bytes, (Bytes{'x', 'y'}));
    EXPECT_EQ(serverInit, ZV_BT_ALREADY_REGISTERED_ERR);
}

} // namespace
