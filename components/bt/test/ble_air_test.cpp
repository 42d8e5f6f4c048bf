/* The module's LE stack over the emulated LE air (sim_le_air.h), against a
 * second controller driven by the test over H4: the peer's active scan
 * sees the module's advertising data and scan response, connects to the
 * address it advertised, reads a characteristic of the module's GATT
 * server, starts encryption with a key the module never gave (refused: the
 * module answers the key request negatively), and disconnects. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ble_stack_interface.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_stack.h"
#include "osi_api.h"
#include "raw_controller.h"
#include "sim_harness.h"
#include "sim_le_air.h"
#include "sim_wcn.h"

namespace {

using Bytes = bttest::RawController::Bytes;

// gStateSem is released on each stack state change, gLinkSem on each connection or disconnection.
// The firmware task waits on them in place of polling.
osiSemaphore_t *gStateSem, *gLinkSem;
// The encryption result starts at -1, which tells "never reported" apart from an error code of 0.
std::atomic<int> gConnects{0}, gDrops{0}, gEncrypt{-1};

// State 1 counts as a connection and any other state as a drop. The counter changes before the
// release, so a task that wakes up sees it updated.
void onConnState(ble_conn_t *c, UINT8)
{
    if (c->acl.acl_state == 1)
        gConnects++;
    else
        gDrops++;
    osiSemaphoreRelease(gLinkSem);
}

void onEncrypt(ble_conn_t *, UINT8 err) { gEncrypt = err; }

/* A service 0x180A with one readable characteristic of a fixed value. */
UINT8 gSvc[2] = {0x0A, 0x18};
// Characteristic declaration: property 0x02 (read), two zero bytes where the value handle belongs,
// and the UUID 0x2A29 with its low byte first.
UINT8 gDecl[5] = {0x02, 0, 0, 0x29, 0x2A};
UINT8 gValue[8] = {'L', 'T', 'E', '-', 'C', 'A', 'T', '1'};

TEST(BleAir, APeerScansConnectsReadsAndIsRefusedAnUnknownKey)
{
    sim::leair::Air air;
    ASSERT_TRUE(air.ready());
    ASSERT_TRUE(sim::wcn::connectController(air.path()));
    bttest::RawController raw(air.path());
    ASSERT_TRUE(raw.ok());
    raw.command(0x0C03);
    ASSERT_FALSE(raw.waitEvent(0x0E).empty());

    // The two flags order the threads: the peer starts scanning only after fwReady, and the
    // firmware keeps the stack up for the peer until peerDone or its own wait runs out.
    std::atomic<bool> fwReady{false}, peerDone{false};
    Bytes report, scanRsp, connected, readRsp, encChange, moduleAdvAddr;
    std::thread peer([&] {
        for (int i = 0; i < 20000 && !fwReady; i++)
            usleep(1000);
        if (!fwReady)
            return;
        raw.command(0x200B, {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}); /* active scan */
        raw.waitEvent(0x0E);
        raw.command(0x200C, {0x01, 0x00});
        raw.waitEvent(0x0E);
        // Reports may arrive in either order and repeat, so the loop goes on until it has both
        // kinds or has tried 50 times.
        for (int i = 0; i < 50 && (report.empty() || scanRsp.empty()); i++) {
            Bytes e = raw.waitEvent(0x3E);
            // An advertising report has its event type at 2, address type at 3, address at 4 to 9
            // and data length at 10. The data starts at 11 and the last byte is the signal
            // strength, which is cut off. Type 0x04 is a scan response.
            if (e.size() < 12 || e[0] != 0x02)
                continue;
            (e[2] == 0x04 ? scanRsp : report) = Bytes(e.begin() + 11, e.end() - 1);
            if (e[2] == 0x00)
                moduleAdvAddr = Bytes(e.begin() + 3, e.begin() + 10); /* type, address */
        }
        raw.command(0x200C, {0x00, 0x00});
        raw.waitEvent(0x0E);
        if (moduleAdvAddr.size() == 7) {
            // Scan interval and window, no filter list, then the address type and address exactly
            // as the scan saw them. The interval range 0x18 to 0x28 is 30 to 50 ms and the
            // supervision time-out 0x48 is 720 ms.
            Bytes cc = {0x10, 0x00, 0x10, 0x00, 0x00};
            cc.insert(cc.end(), moduleAdvAddr.begin(), moduleAdvAddr.end());
            cc.insert(cc.end(), {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x48, 0x00, 0, 0, 0, 0});
            raw.command(0x200D, cc);
            for (int i = 0; i < 20 && connected.empty(); i++) {
                Bytes e = raw.waitEvent(0x3E);
                if (!e.empty() && e[0] == 0x01)
                    connected = e;
            }
        }
        if (connected.size() >= 4 && connected[1] == 0) {
            const uint16_t h = uint16_t(connected[2] | connected[3] << 8);
            /* Read Request, handle 3, marked non-flushable as Linux sends it. */
            raw.acl(h, {0x03, 0x00, 0x04, 0x00, 0x0A, 0x03, 0x00}, 0x00);
            for (int i = 0; i < 10 && readRsp.empty(); i++) {
                Bytes a = raw.waitAcl();
                // The packet starts with the H4 type byte, so the channel id is at 7 and the ATT
                // opcode at 9. Channel 4 with opcode 0x0B is a Read Response, and its value starts
                // at 10.
                if (a.size() > 9 && a[7] == 0x04 && a[9] == 0x0B)
                    readRsp = Bytes(a.begin() + 10, a.end());
            }
            // Start encryption takes the handle, an 8-byte random number, a 2-byte diversifier and
            // a 16-byte key. The module has no key for these values, so the Encryption Change
            // event carries an error.
            Bytes se = {uint8_t(h), uint8_t(h >> 8)};
            se.insert(se.end(), 8, 0x11);
            se.insert(se.end(), {0x34, 0x12});
            se.insert(se.end(), 16, 0x77);
            raw.command(0x2019, se);
            encChange = raw.waitEvent(0x08);
            raw.command(0x0406, {uint8_t(h), uint8_t(h >> 8), 0x13});
            raw.waitEvent(0x05);
        }
        peerDone = true;
    });

    bool on = false, up = false, down = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        gStateSem = osiSemaphoreCreate(8, 0);
        gLinkSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gStateSem); }, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        static ble_stack_common_callbacks_t comm = {};
        comm.connection_state_change_cb = onConnState;
        static const ble_stack_smp_callbacks_t smp = {onEncrypt, nullptr, nullptr};
        static const ble_stack_callbacks_t ble = {nullptr, nullptr, &comm, &smp};
        ble_stack_init(&ble);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        // The first field is the length of each value: 2, 5 and 8 bytes. Handles follow the order
        // of the table, so the value is the third one, the handle 3 that the peer reads.
        static ble_gatt_element_t e[3] = {
            {2, BLE_PERM_READ, 0x2800, 0x09 | (2u << 22), gSvc, nullptr, nullptr},
            {5, BLE_PERM_READ, 0x2803, 0x03, gDecl, nullptr, nullptr},
            {8, BLE_PERM_READ, 0x2A29, 0x17, gValue, nullptr, nullptr},
        };
        ble_stack_add_service(e, 3);
        ble_adv_param_t adv = {0x20, 0x20, 0x00, ble_stack_get_data()->addr_type, 0, {}, 0x07, 0};
        ble_stack_set_adv_param(&adv);
        // Flags 0x06, then a complete name: length 7 is the type byte plus the six letters. The
        // scan response lists the service UUID 0x180A.
        const UINT8 data[] = {0x02, 0x01, 0x06, 0x07, 0x09, 'L', 'T', 'E', '-', 'B', 'T'};
        ble_stack_set_adv_data_info(data, sizeof(data));
        const UINT8 rsp[] = {0x03, 0x03, 0x0A, 0x18};
        ble_stack_set_scan_rsp_data(rsp, sizeof(rsp));
        ble_stack_set_adv_enable(1);
        osiThreadSleep(300);
        fwReady = true;
        // The first release of gLinkSem is the connection and the second the disconnection, so the
        // two waits must stay in this order.
        up = osiSemaphoreTryAcquire(gLinkSem, 30000);
        down = osiSemaphoreTryAcquire(gLinkSem, 30000);
        // Gives the peer up to 3 s (300 times 10 ms) to take its last event before the stack is
        // switched off.
        for (int i = 0; i < 300 && !peerDone; i++)
            osiThreadSleep(10);
        bt_stack_disable();
        osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_chip_shutdown();
    }, paced);
    // Joined before anything is compared, because the thread fills the vectors that the
    // expectations read.
    peer.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    EXPECT_EQ(report, (Bytes{0x02, 0x01, 0x06, 0x07, 0x09, 'L', 'T', 'E', '-', 'B', 'T'}));
    EXPECT_EQ(scanRsp, (Bytes{0x03, 0x03, 0x0A, 0x18}));
    ASSERT_GE(connected.size(), 2u);
    EXPECT_EQ(connected[1], 0);
    EXPECT_EQ(connected[4], 0); /* the peer is central */
    EXPECT_TRUE(up);
    EXPECT_EQ(readRsp, Bytes(gValue, gValue + 8));
    ASSERT_GE(encChange.size(), 1u);
    EXPECT_NE(encChange[0], 0); /* the module gave no such key */
    EXPECT_TRUE(down);
    EXPECT_EQ(gConnects.load(), 1);
    EXPECT_EQ(gDrops.load(), 1);
    EXPECT_EQ(gEncrypt.load(), 1); /* the application hears of the failure */
}

} // namespace
