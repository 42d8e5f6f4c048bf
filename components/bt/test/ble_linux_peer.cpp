/* Linux's Bluetooth stack as the module's LE peer: the test VM (tools/usbvm)
 * attaches a controller of the emulated LE air (sim_le_air.h) through its
 * serial port with btattach, while the module's stack drives its own
 * controller on the same air behind the WCN model. The module advertises a
 * GATT server; BlueZ's daemon in the VM, driven by bluetoothctl, scans and
 * sees it, connects, reads its characteristic 0x2A29 and pairs with Secure
 * Connections; the module stores the bond in its device database, and
 * the VM's next connection is encrypted from the stored keys without
 * pairing again. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "ble_smp.h"
#include "ble_stack_interface.h"
#include "bt_h4_link.h"
#include "bt_stack.h"
#include "bt_store.h"
#include "fs_mount.h"
#include "h4_relay.h"
#include "linux_vm.h"
#include "nvm.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_le_air.h"
#include "sim_modem.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "vfs.h"

namespace {

std::atomic<int> gConnects{0}, gPaired{-1}, gSaved{-1}, gPairings{0}, gEncrypted{0};
osiSemaphore_t *gStateSem;

UINT8 gSvc[2] = {0x0A, 0x18};
UINT8 gDecl[5] = {0x02, 0, 0, 0x29, 0x2A};
UINT8 gValue[8] = {'L', 'T', 'E', '-', 'C', 'A', 'T', '1'};

void onConnState(ble_conn_t *c, UINT8)
{
    if (c->acl.acl_state == 1)
        gConnects++;
    else
        ble_stack_set_adv_enable(1); /* connectable again for the next one */
}

/* The module has no input or output: a Just Works pairing goes ahead. */
void onConfirm(ble_conn_t *c, UINT8 mode, UINT32) { ble_smp_user_confirm(c, mode, 0); }

/* What the application does when pairing completes: the bond is stored. */
void onPaired(ble_conn_t *c, UINT8 code)
{
    gPairings++;
    gPaired = code;
    if (code == PAIR_SUCCESS)
        gSaved = DB_SaveBleSmpPairedInfo(c);
}

/* Encryption of a bonded link from its stored key. */
void onEncrypt(ble_conn_t *, UINT8 err)
{
    if (err == 0)
        gEncrypted++;
}

std::string section(const std::string &console, const char *name)
{
    const std::string begin = std::string("BTVM-") + name + "-BEGIN", end = std::string("BTVM-") + name + "-END";
    size_t b = console.find(begin), e = console.find(end);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return "";
    return console.substr(b + begin.size(), e - b - begin.size());
}

std::string colon(const UINT8 *a)
{
    char s[18];
    snprintf(s, sizeof(s), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return s;
}

TEST(BleLinuxPeer, BlueZScansConnectsReadsAndPairsWithSecureConnections)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/bin/bluetoothctl", X_OK) != 0 ||
        access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez and dbus-daemon (the test VM's Bluetooth tools and daemon)");
    /* A fresh flash: the device database keeps the bond in its NV item. */
    sim::modem::clearProgram();
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    sim::leair::Air air;
    ASSERT_TRUE(air.ready());
    ASSERT_TRUE(sim::wcn::connectController(air.path()));
    bttest::H4Relay relay(air.path());

    std::atomic<bool> vmDone{false};
    std::string advAddr, console;
    std::mutex lock;
    /* The VM, once the module advertises: its console read line by line. */
    bttest::LinuxVm vm(relay.path(), &lock, &console, {}, &vmDone);

    bool on = false;
    UINT8 storedCount = 0;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        bttest::mountStore();
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gStateSem); }, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        static ble_stack_common_callbacks_t comm = {};
        comm.connection_state_change_cb = onConnState;
        static const ble_stack_smp_callbacks_t smp = {onEncrypt, onPaired, onConfirm};
        static const ble_stack_callbacks_t ble = {nullptr, nullptr, &comm, &smp};
        ble_stack_init(&ble);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        static ble_gatt_element_t e[3] = {
            {2, BLE_PERM_READ, 0x2800, 0x09 | (2u << 22), gSvc, nullptr, nullptr},
            {5, BLE_PERM_READ, 0x2803, 0x03, gDecl, nullptr, nullptr},
            {8, BLE_PERM_READ, 0x2A29, 0x17, gValue, nullptr, nullptr},
        };
        ble_stack_add_service(e, 3);
        const ble_stack_data_t *d = ble_stack_get_data();
        ble_adv_param_t adv = {0x20, 0x20, 0x00, d->addr_type, 0, {}, 0x07, 0};
        ble_stack_set_adv_param(&adv);
        const UINT8 data[] = {0x02, 0x01, 0x06, 0x07, 0x09, 'L', 'T', 'E', '-', 'B', 'T'};
        ble_stack_set_adv_data_info(data, sizeof(data));
        ble_stack_set_adv_enable(1);
        {
            sim::HostAllocScope host;
            advAddr = colon(d->addr_type ? d->random_addr : d->local_addr);
            vm.boot("usbvm=ble usbvm.btaddr=" + advAddr);
        }
        for (int i = 0; i < 6000 && !vmDone; i++)
            osiThreadSleep(100);
        if (bt_stack_storage_t *db = DB_GetStorage())
            storedCount = db->le_paired_count;
        bt_stack_disable();
        osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_chip_shutdown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    const std::string le = section(console, "LE"), why = section(console, "MON") + section(console, "LOG");
    ASSERT_NE(console.find("BTVM-READY"), std::string::npos) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
    EXPECT_NE(le.find("Device " + advAddr + " LTE-BT"), std::string::npos) << le << why;
    EXPECT_GE(gConnects.load(), 1) << le << why;
    EXPECT_NE(le.find("4c 54 45 2d 43 41 54 31"), std::string::npos) << le << why;
    EXPECT_NE(le.find("Pairing successful"), std::string::npos) << le << why;
    EXPECT_EQ(gPaired.load(), PAIR_SUCCESS) << le;
    EXPECT_EQ(gSaved.load(), 0);
    EXPECT_EQ(storedCount, 1);
    /* BlueZ keeps the bond too; its reconnection is encrypted from the
     * stored key with no second pairing. */
    EXPECT_NE(le.find("Bonded: yes"), std::string::npos) << le;
    EXPECT_GE(gConnects.load(), 2) << le << why;
    EXPECT_EQ(gPairings.load(), 1) << le << why;
    EXPECT_GE(gEncrypted.load(), 1) << le << why;
}

} // namespace
