/* The open LE API with Bluetooth switched on through the application task,
 * over the emulated LE air (sim_le_air.h), against a second controller
 * driven by the test over H4 as an advertising peripheral with a scripted
 * GATT server: the module scans and reports the peer's advertisement and
 * scan response once each, connects to it,
 * hears the client-start event, exchanges the MTU, discovers the services
 * until the peer's error, reads, writes, subscribes and receives a
 * notification, then disconnects and switches Bluetooth off. */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "osi_api.h"
#include "../../../../../bt/test/air_event_log.h"
#include "../../../../../bt/test/raw_controller.h"
#include "sim_harness.h"
#include "sim_le_air.h"
#include "sim_wcn.h"
#include "zv_ble.h"
#include "zv_ble_gatt_client.h"

namespace {

using Bytes = bttest::RawController::Bytes;

// One event, copied while the callback runs, so that the checks made later read these fields and
// never follow a payload pointer.
struct Seen {
    uint32_t id;
    // For a scan report (103) param3 is replaced by the report's event type; for other events both
    // keep the values the event carried.
    uint32_t param2, param3;
    Bytes bytes;
    zv_bt_addr_s addr;
    // Stays -1 unless a 111 with a payload filled it in, so a missing service list can't pass for
    // an empty one.
    int services;
};

bttest::EventLog<Seen> gEvents;

void onEvent(zv_event_t *e, void *)
{
    sim::HostAllocScope host;
    Seen s{e->id, e->param2, e->param3, {}, {}, -1};
    // param2 is a pointer for some events and a plain number for others: 121 carries the ATT error
    // code 0x0A there. The cast alone is harmless; p may be dereferenced only under an event
    // number known to bring a structure.
    const void *p = reinterpret_cast<const void *>(uintptr_t(e->param2));
    const uint32_t n = e->id - ZV_BT_BASE;
    if (p != nullptr && e->param1 == 0) {
        if (n == 103) {
            s.addr = static_cast<const zv_ble_scan_report_info_s *>(p)->addr;
            s.param3 = static_cast<const zv_ble_scan_report_info_s *>(p)->event_type;
        }
        if (n == 107 || n == 116) {
            // The copied bytes start after the ATT opcode. For a notification (107) they begin
            // with the two-byte handle, for a read (116) they are the value alone.
            auto *g = static_cast<const zv_att_general_rsp_s *>(p);
            s.bytes.assign(g->pay_load, g->pay_load + g->length);
        }
        if (n == 111)
            s.services = static_cast<const zv_ble_uuid_handle_pdu_s *>(p)->num;
    }
    gEvents.add(s);
}

std::vector<Seen> events(uint32_t n) { return gEvents.with(ZV_BT_BASE + n); }

/* Waits in firmware time for the count-th event n. */
bool waitFor(uint32_t n, size_t count = 1, int ms = 20000) { return gEvents.waitFor(ZV_BT_BASE + n, count, ms); }

Bytes att(const Bytes &pdu) { return bttest::attOverL2cap(pdu); }

TEST(ZvBleAir, ClientScansConnectsDiscoversReadsWritesAndSubscribes)
{
    // The air comes first because both the module's controller and the test's own one attach
    // through its path.
    sim::leair::Air air;
    ASSERT_TRUE(air.ready());
    ASSERT_TRUE(sim::wcn::connectController(air.path()));
    bttest::RawController raw(air.path());
    ASSERT_TRUE(raw.ok());
    // HCI Reset, then Read BD_ADDR (0x1009). Each command waits for its Command Complete (0x0E)
    // before the next one is sent.
    raw.command(0x0C03);
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());
    raw.command(0x1009);
    const Bytes addrEvent = raw.waitEvent(0x0E);
    ASSERT_EQ(addrEvent.size(), 10u);
    // The event's ten bytes are the packet count, the opcode (2), the status and then the address
    // (6), which therefore starts at offset 4.
    const Bytes peerAddr(addrEvent.begin() + 4, addrEvent.end());
    /* Connectable advertising every 20 ms with a name. */
    raw.command(0x2006, {0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x07, 0x00});
    raw.waitEvent(0x0E);
    // Advertising data is a length byte and a fixed field of 31 bytes. Length 8 covers the flags
    // (02 01 06) and the name "per" (04 09 and three letters); the rest is padding.
    raw.command(0x2008, {0x08, 0x02, 0x01, 0x06, 0x04, 0x09, 'p', 'e', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0,    0,    0,    0,    0,    0,    0,   0,   0,   0});
    raw.waitEvent(0x0E);
    raw.command(0x200A, {0x01});
    raw.waitEvent(0x0E);

    /* The peer's GATT server, scripted: one service 0x180F at 1..5 with a
     * value at 3 and its CCC at 4. */
    std::atomic<bool> stop{false};
    // Filled by the peer thread without a lock, so the test may read it only after the join.
    std::vector<Bytes> asked;
    std::thread peer([&] {
        uint16_t h = 0;
        while (!stop) {
            Bytes pkt = raw.nextEvent(50);
            // LE Connection Complete with status 0. The peer's own connection handle comes from
            // here, low byte first, and is needed for every answer below.
            if (!pkt.empty() && pkt[0] == 0x3E && pkt.size() > 4 && pkt[1] == 0x01 && pkt[2] == 0)
                h = uint16_t(pkt[3] | pkt[4] << 8);
            while (!raw.aclIn.empty()) {
                Bytes a = raw.aclIn.front();
                raw.aclIn.erase(raw.aclIn.begin());
                // Byte 0 is the H4 packet type, 1 to 4 the ACL header, 5 and 6 the L2CAP length, 7
                // and 8 the channel, so the ATT PDU starts at 9. Requiring ten bytes guarantees
                // that pdu[0] exists.
                if (a.size() < 10 || a[7] != 0x04)
                    continue;
                const Bytes pdu(a.begin() + 9, a.end());
                asked.push_back(pdu);
                const uint8_t op = pdu[0];
                // Only meaningful for requests that begin with a handle. For the MTU request
                // (0x02) these bytes are the MTU, and that branch doesn't use them.
                const uint16_t handle = pdu.size() >= 3 ? uint16_t(pdu[1] | pdu[2] << 8) : 0;
                if (op == 0x02) {
                    raw.acl(h, att({0x03, 100, 0}));
                } else if (op == 0x10 && handle == 1) {
                    // One entry of 6 bytes: start 1, end 5, UUID 0x180F. Only a search from handle
                    // 1 gets it; the continuation from 6 falls through to the error below.
                    raw.acl(h, att({0x11, 6, 0x01, 0x00, 0x05, 0x00, 0x0F, 0x18}));
                } else if (op == 0x0A && handle == 3) {
                    raw.acl(h, att({0x0B, 'h', 'i'}));
                } else if (op == 0x12) {
                    // The write response goes out before the notification, which is sent only when
                    // the notify bit is written to the CCC at 4.
                    raw.acl(h, att({0x13}));
                    if (handle == 4 && pdu.size() >= 5 && pdu[3] == 0x01)
                        raw.acl(h, att({0x1B, 0x03, 0x00, 'n', 'o', 't', 'e'}));
                } else {
                    // Anything not scripted is answered with Attribute Not Found (0x0A) for the
                    // same opcode and handle. This is what ends the service discovery.
                    raw.acl(h, att({0x01, op, uint8_t(handle), uint8_t(handle >> 8), 0x0A}));
                }
            }
        }
    });

    // Results are set inside the firmware run and checked after it. They start as -1 or false so
    // that a step that was never reached doesn't look like a success.
    int32_t init = -1, start = -1, scanParam = -1, scanStart = -1, scanStop = -1, conn = -1, mtu = -1,
            discover = -1, read = -1, write = -1, subscribe = -1, disc = -1, stopBt = -1;
    bool on = false, reported = false, up = false, started = false, mtuDone = false, servicesDone = false,
         errorDone = false, readDone = false, writeDone = false, subscribed = false, noted = false, down = false,
         off = false;
    std::vector<uint32_t> peerReports;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        bt_ap_init();
        init = zv_ble_gatt_client_init(onEvent);
        start = zv_bt_start();
        on = waitFor(1);
        // The scan has to be active, since a scan response is only sent to a scanner that asks for
        // it.
        zv_blescan_scan_s sp = {ZV_BLESCAN_ACTIVE, 16, 16, 0, 0};
        scanParam = zv_blescan_set_param(sp);
        scanStart = zv_blescan_start();
        // Waits for this peer's address and not just for any 103, for at most 1000 rounds of 20
        // ms.
        for (int t = 0; t < 20000 && !reported; t += 20) {
            for (auto &e : events(103))
                reported |= Bytes(e.addr.addr, e.addr.addr + 6) == peerAddr;
            osiThreadSleep(20);
        }
        osiThreadSleep(500); /* more reports of the peer: the filter keeps them out */
        for (auto &e : events(103)) {
            sim::HostAllocScope host;
            if (Bytes(e.addr.addr, e.addr.addr + 6) == peerAddr)
                peerReports.push_back(e.param3);
        }
        scanStop = zv_blescan_stop();
        zv_bt_addr_s a;
        memcpy(a.addr, peerAddr.data(), 6);
        conn = zv_ble_conncet_public_addr(a);
        up = waitFor(100);
        started = waitFor(110);
        // From here each request waits for its event before the next is made. ATT allows one
        // outstanding request at a time, and the indexes into asked depend on this order.
        mtu = zv_ble_exchange_mtu(0, 100);
        mtuDone = waitFor(104);
        discover = zv_ble_gatt_discover_all_service(0);
        servicesDone = waitFor(111);
        errorDone = waitFor(121);
        read = zv_ble_gatt_read_chara_value_by_handle(0, 3, 0, 0);
        readDone = waitFor(116);
        const uint8_t ok[2] = {'o', 'k'};
        write = zv_ble_gatt_write_chara_value(0, 3, 2, ok, 0, 0);
        writeDone = waitFor(114);
        // The CCC value 0x0001, low byte first, turns notifications on.
        const uint8_t on1[2] = {0x01, 0x00};
        subscribe = zv_ble_gatt_write_chara_desc(0, 4, 2, on1);
        subscribed = waitFor(119);
        noted = waitFor(107);
        disc = zv_ble_disconnect(0);
        down = waitFor(101);
        stopBt = zv_bt_stop();
        off = waitFor(2);
        zv_ble_gatt_client_release();
    }, paced);
    // The peer has to keep serving until the firmware run is over, so it is stopped only now;
    // joining it also makes asked readable.
    stop = true;
    peer.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(init, ZV_BT_SUCCESS);
    EXPECT_EQ(start, ZV_BT_SUCCESS);
    ASSERT_TRUE(on);
    EXPECT_EQ(scanParam, ZV_BT_SUCCESS);
    EXPECT_EQ(scanStart, ZV_BT_SUCCESS);
    EXPECT_TRUE(reported);
    /* Its advertisement and its scan response, each once. */
    EXPECT_EQ(peerReports, (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(scanStop, ZV_BT_SUCCESS);
    EXPECT_EQ(conn, ZV_BT_SUCCESS);
    ASSERT_TRUE(up);
    EXPECT_TRUE(started);
    EXPECT_EQ(mtu, ZV_BT_SUCCESS);
    ASSERT_TRUE(mtuDone);
    EXPECT_EQ(events(104)[0].param3, 100u);
    EXPECT_EQ(discover, ZV_BT_SUCCESS);
    ASSERT_TRUE(servicesDone);
    EXPECT_EQ(events(111)[0].services, 1);
    ASSERT_TRUE(errorDone);
    EXPECT_EQ(events(121)[0].param2, 0x0Au);
    EXPECT_EQ(read, ZV_BT_SUCCESS);
    ASSERT_TRUE(readDone);
    EXPECT_EQ(events(116)[0].bytes, (Bytes{'h', 'i'}));
    EXPECT_EQ(write, ZV_BT_SUCCESS);
    EXPECT_TRUE(writeDone);
    EXPECT_EQ(subscribe, ZV_BT_SUCCESS);
    EXPECT_TRUE(subscribed);
    ASSERT_TRUE(noted);
    EXPECT_EQ(events(107)[0].bytes, (Bytes{0x03, 0x00, 'n', 'o', 't', 'e'}));
    EXPECT_EQ(disc, ZV_BT_SUCCESS);
    EXPECT_TRUE(down);
    EXPECT_EQ(stopBt, ZV_BT_SUCCESS);
    EXPECT_TRUE(off);
    /* What the peer's server was asked, in order. */
    ASSERT_GE(asked.size(), 6u);
    EXPECT_EQ(asked[0], (Bytes{0x02, 100, 0}));
    EXPECT_EQ(asked[1], (Bytes{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}));
    // The first answer ended at handle 5, so the discovery goes on from 6.
    EXPECT_EQ(asked[2], (Bytes{0x10, 0x06, 0x00, 0xFF, 0xFF, 0x00, 0x28}));
    EXPECT_EQ(asked[3], (Bytes{0x0A, 0x03, 0x00}));
    EXPECT_EQ(asked[4], (Bytes{0x12, 0x03, 0x00, 'o', 'k'}));
    EXPECT_EQ(asked[5], (Bytes{0x12, 0x04, 0x00, 0x01, 0x00}));
}

} // namespace
