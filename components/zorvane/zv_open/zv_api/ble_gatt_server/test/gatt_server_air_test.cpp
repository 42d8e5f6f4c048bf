/* The open GATT server with Bluetooth switched on through the application
 * task, over the emulated LE air, against a second controller driven by the
 * test over H4 as a central: the module advertises with the parameters,
 * data and scan response the API set; the peer scans, connects, discovers
 * the primary services (the base service kept in front), reads and writes
 * the application's characteristic (events 106 and 105), subscribes, and
 * receives a notification and an indication, which it confirms. */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../../../../../bt/test/air_event_log.h"
#include "../../../../../bt/test/raw_controller.h"
#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_le_air.h"
#include "sim_wcn.h"
#include "zv_ble.h"
#include "zv_ble_gatt_server.h"

namespace {

using Bytes = bttest::RawController::Bytes;

// Holds a copy of what the test needs from an event, because the payload behind param2 is released
// once the callback returns. The bytes and handle are filled for events 105 and 106; for other
// events they stay empty and 0.
struct Seen {
    uint32_t id;
    uint32_t param3;
    Bytes bytes;
    uint16_t handle;
};

bttest::EventLog<Seen> gEvents;

void onEvent(zv_event_t *e, void *)
{
    sim::HostAllocScope host;
    Seen s{e->id, e->param3, {}, 0};
    const uint32_t n = e->id - ZV_BT_BASE;
    // param2 carries the payload's address as an integer, hence the cast through uintptr_t. A read
    // or write event without a payload is still logged, so waits that count events see it, with
    // empty bytes and handle 0.
    if ((n == 105 || n == 106) && e->param2 != 0) {
        auto *d = reinterpret_cast<const zv_ble_gatt_data_s *>(uintptr_t(e->param2));
        s.bytes.assign(d->data, d->data + d->len);
        s.handle = d->att_handle;
    }
    gEvents.add(s);
}

std::vector<Seen> events(uint32_t n) { return gEvents.with(ZV_BT_BASE + n); }

/* Waits in firmware time for the count-th event n. */
bool waitFor(uint32_t n, size_t count = 1, int ms = 20000) { return gEvents.waitFor(ZV_BT_BASE + n, count, ms); }

zv_ble_gatt_uuid_s u16(uint16_t v)
{
    zv_ble_gatt_uuid_s u = {};
    u.uuid_type = ZV_BLE_GATT_SHORT_UUID;
    u.uuid_s = v;
    return u;
}

Bytes att(const Bytes &pdu) { return bttest::attOverL2cap(pdu); }

TEST(ZvBleAir, ServerAdvertisesIsReadWrittenAndNotifiesACentral)
{
    sim::leair::Air air;
    ASSERT_TRUE(air.ready());
    // The module's controller and the peer's join the same air through its path. Both are attached
    // before the firmware starts, so neither side has to wait for the other to appear.
    ASSERT_TRUE(sim::wcn::connectController(air.path()));
    bttest::RawController raw(air.path());
    ASSERT_TRUE(raw.ok());
    raw.command(0x0C03);
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());

    // These flags are the handshake between the two threads: the firmware raises the first to let
    // the peer start, and the peer raises the second when it has finished listening. The byte
    // buffers need no lock, as the main thread reads them after join().
    std::atomic<bool> advertising{false}, notified{false};
    Bytes advData, scanRsp, groups, readRsp, writeRsp, cccRsp, note, ind;
    std::thread peer([&] {
        for (int i = 0; i < 40000 && !advertising; i++)
            usleep(1000);
        if (!advertising)
            return;
        // Interval and window are both 0x0010, 16 x 0.625 ms = 10 ms, so the scan is continuous.
        // It must be active, since a passive scanner sends no scan request and would get no scan
        // response.
        raw.command(0x200B, {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}); /* active scan */
        raw.waitEvent(0x0E);
        raw.command(0x200C, {0x01, 0x00});
        raw.waitEvent(0x0E);
        Bytes moduleAddr;
        for (int i = 0; i < 100 && (advData.empty() || scanRsp.empty()); i++) {
            Bytes e = raw.waitEvent(0x3E);
            // An LE advertising report (subevent 0x02) has the event type at 2, the address type
            // at 3, the address at 4 to 9, the data length at 10, the data from 11 and the RSSI
            // last. Twelve bytes is therefore a report with no data. The slicing below takes one
            // report per event.
            if (e.size() < 12 || e[0] != 0x02)
                continue;
            (e[2] == 0x04 ? scanRsp : advData) = Bytes(e.begin() + 11, e.end() - 1);
            // The seven bytes are the address type followed by the address, which is the form the
            // connect command takes, so they are inserted there unchanged.
            if (e[2] == 0x00)
                moduleAddr = Bytes(e.begin() + 3, e.begin() + 10);
        }
        raw.command(0x200C, {0x00, 0x00});
        raw.waitEvent(0x0E);
        if (moduleAddr.size() != 7)
            return;
        // LE Create Connection takes 25 bytes: these 5, the 7 of the peer's address and 13 more.
        // The interval is 0x18 to 0x28 in units of 1.25 ms, 30 to 50 ms, and the supervision
        // timeout 0x48 x 10 ms = 720 ms.
        Bytes cc = {0x10, 0x00, 0x10, 0x00, 0x00};
        cc.insert(cc.end(), moduleAddr.begin(), moduleAddr.end());
        cc.insert(cc.end(), {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x48, 0x00, 0, 0, 0, 0});
        raw.command(0x200D, cc);
        // 0xFFFF can mark "not connected" because a real connection handle has only 12 bits.
        uint16_t h = 0xFFFF;
        for (int i = 0; i < 20 && h == 0xFFFF; i++) {
            Bytes e = raw.waitEvent(0x3E);
            if (e.size() >= 4 && e[0] == 0x01 && e[1] == 0)
                h = uint16_t(e[2] | e[3] << 8);
        }
        if (h == 0xFFFF)
            return;
        /* One request, its answer (the ATT PDU). */
        auto ask = [&](const Bytes &pdu) {
            // Received packets keep the H4 type byte in front, so the channel id is at 7 and the
            // ATT PDU starts at 9. The first ATT PDU is taken as the answer whatever its opcode,
            // so requests must go out one at a time.
            raw.acl(h, att(pdu), 0x00);
            for (int i = 0; i < 20; i++) {
                Bytes a = raw.waitAcl();
                if (a.size() > 9 && a[7] == 0x04)
                    return Bytes(a.begin() + 9, a.end());
            }
            return Bytes{};
        };
        groups = ask({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28});
        readRsp = ask({0x0A, 18, 0x00});
        writeRsp = ask({0x12, 18, 0x00, 'w', 'r'});
        // Handle 19 is the CCC; the value 0x0003 sets bit 0 for notifications and bit 1 for
        // indications.
        cccRsp = ask({0x12, 19, 0x00, 0x03, 0x00});
        for (int i = 0; i < 40 && (note.empty() || ind.empty()); i++) {
            Bytes a = raw.waitAcl();
            if (a.size() > 9 && a[7] == 0x04 && a[9] == 0x1B)
                note = Bytes(a.begin() + 9, a.end());
            if (a.size() > 9 && a[7] == 0x04 && a[9] == 0x1D) {
                ind = Bytes(a.begin() + 9, a.end());
                raw.acl(h, att({0x1E}), 0x00);
            }
        }
        // Raised even when the loop above gave up, so the firmware side does not sit out its whole
        // wait after a failure.
        notified = true;
        raw.command(0x0406, {uint8_t(h), uint8_t(h >> 8), 0x13});
        raw.waitEvent(0x05);
    });

    // Results start at -1 because ZV_BT_SUCCESS is 0: a call that was never reached then fails its
    // check.
    int32_t init = -1, start = -1, adv = -1, data = -1, rsp = -1, advOn = -1, commit = -1, notify = -1,
            indicate = -1, stopBt = -1;
    bool on = false, up = false, wrote = false, read = false, down = false, off = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        bt_ap_init();
        init = zv_ble_gatt_server_init(onEvent);
        start = zv_bt_start();
        on = waitFor(1);
        /* One service 0x180F: a readable, writable, notifying and
         * indicating characteristic 0x2A19 of 4 bytes with its CCC. */
        const uint8_t v[4] = {'v', 'a', 'l', '1'}, ccc[2] = {0, 0};
        zv_ble_gatt_add_service(1, u16(0x180F), 1);
        // 0x3A is read 0x02 + write 0x08 + notify 0x10 + indicate 0x20.
        zv_ble_gatt_add_chara(1, 1, 0x3A, u16(0x2A19));
        zv_ble_gatt_add_chara_value(1, 1, BLE_PERM_READ | BLE_PERM_WRITE, u16(0x2A19), 4, v);
        zv_ble_gatt_add_chara_desc(1, 1, BLE_PERM_READ | BLE_PERM_WRITE, u16(0x2902), 2, ccc);
        commit = zv_ble_gatt_add_or_clear_service_complete(1, ZV_RESERVED_SERVICE_KEEP);
        zv_bleadv_param_s p = {};
        p.min_adv = p.max_adv = 32;
        p.adv_type = ZV_BLEADV_INV;
        p.own_addr_type = 1;
        p.channel_map = 7;
        adv = zv_bleadv_set_param(p);
        zv_bleadv_set_data_s d = {};
        const uint8_t ad[] = {0x02, 0x01, 0x06, 0x05, 0x09, 'z', 'v', 'l', 'e'};
        d.date_len = sizeof ad;
        memcpy(d.data, ad, sizeof ad);
        data = zv_bleadv_set_data(d);
        const uint8_t sr[] = {0x03, 0x03, 0x0F, 0x18};
        // The record is reused, so the tail of the advertising data is still behind these four
        // bytes; date_len is what ends the scan response.
        d.date_len = sizeof sr;
        memcpy(d.data, sr, sizeof sr);
        rsp = zv_bleadv_set_scan_rsp_data(d);
        advOn = zv_bleadv_start();
        osiThreadSleep(300);
        advertising = true;
        up = waitFor(100, 1, 30000);
        read = waitFor(106);
        // The second write is the CCC's. Waiting for both means the peer has subscribed before
        // anything is sent to it.
        wrote = waitFor(105, 2);
        const uint8_t n[3] = {'n', '0', '1'};
        notify = zv_ble_send_notification_data(0, 18, 3, n);
        indicate = zv_ble_send_indication_data(0, 18, 3, n);
        for (int t = 0; t < 20000 && !notified; t += 20)
            osiThreadSleep(20);
        down = waitFor(101, 1, 30000);
        stopBt = zv_bt_stop();
        off = waitFor(2);
        zv_ble_gatt_server_release();
    }, paced);
    // Releases a peer still polling if the firmware ended before it advertised; otherwise join()
    // would wait for its 40000 polls.
    advertising = true;
    peer.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(init, ZV_BT_SUCCESS);
    EXPECT_EQ(start, ZV_BT_SUCCESS);
    ASSERT_TRUE(on);
    EXPECT_EQ(commit, ZV_BT_SUCCESS);
    EXPECT_EQ(adv, ZV_BT_SUCCESS);
    EXPECT_EQ(data, ZV_BT_SUCCESS);
    EXPECT_EQ(rsp, ZV_BT_SUCCESS);
    EXPECT_EQ(advOn, ZV_BT_SUCCESS);
    EXPECT_EQ(advData, (Bytes{0x02, 0x01, 0x06, 0x05, 0x09, 'z', 'v', 'l', 'e'}));
    EXPECT_EQ(scanRsp, (Bytes{0x03, 0x03, 0x0F, 0x18}));
    ASSERT_TRUE(up);
    /* The base service's two groups, then the application's from 16. */
    EXPECT_EQ(groups, (Bytes{0x11, 6, 1, 0, 11, 0, 0x00, 0x18, 12, 0, 15, 0, 0x01, 0x18, 16, 0, 0xFF, 0xFF, 0x0F,
                             0x18}));
    EXPECT_EQ(readRsp, (Bytes{0x0B, 'v', 'a', 'l', '1'}));
    EXPECT_EQ(writeRsp, (Bytes{0x13}));
    EXPECT_EQ(cccRsp, (Bytes{0x13}));
    // Guards the [0] below, as the 105 check does for [0] and [1].
    ASSERT_TRUE(read);
    EXPECT_EQ(events(106)[0].handle, 18);
    EXPECT_EQ(events(106)[0].bytes, (Bytes{'v', 'a', 'l', '1'}));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(events(105)[0].handle, 18);
    EXPECT_EQ(events(105)[0].bytes, (Bytes{'w', 'r'}));
    EXPECT_EQ(events(105)[1].handle, 19);
    EXPECT_EQ(notify, ZV_BT_SUCCESS);
    EXPECT_EQ(indicate, ZV_BT_SUCCESS);
    EXPECT_EQ(note, (Bytes{0x1B, 18, 0, 'n', '0', '1'}));
    EXPECT_EQ(ind, (Bytes{0x1D, 18, 0, 'n', '0', '1'}));
    EXPECT_TRUE(down);
    EXPECT_EQ(stopBt, ZV_BT_SUCCESS);
    EXPECT_TRUE(off);
}

} // namespace
