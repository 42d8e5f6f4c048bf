/* Linux's Bluetooth stack as the peer of the open GATT server: the test VM
 * (tools/usbvm, "usbvm=ble") attaches a controller of the emulated LE air
 * with btattach while the module switches Bluetooth on through the
 * application task and, through the open API only, describes and commits a
 * service 0x180A with the characteristic 0x2A29, sets its advertising and
 * starts it. BlueZ's daemon, driven by bluetoothctl, scans and sees the
 * module, connects, reads the characteristic (event 106), pairs with Secure
 * Connections Just Works (event 141, answered by the application; event 140
 * and the bond stored), disconnects and connects again, encrypted from the
 * stored bond (event 140 again) without pairing. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../../../../../bt/test/h4_relay.h"
#include "../../../../../bt/test/linux_vm.h"
#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "fs_mount.h"
#include "nvm.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_le_air.h"
#include "sim_modem.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "vfs.h"
#include "zv_ble.h"
#include "zv_ble_gatt_server.h"

namespace {

std::mutex gLock;
std::atomic<int> gConnects{0}, gReads{0}, gConfirmRequests{0}, gConfirmAnswer{-1}, gPairedOk{0}, gPairFailed{0};
std::atomic<int> gPairMode{-1};
std::atomic<uint16_t> gReadHandle{0};

void onEvent(zv_event_t *e, void *)
{
    switch (e->id - ZV_BT_BASE) {
    case 100: gConnects++; break;
    case 106:
        gReads++;
        if (e->param2 != 0)
            gReadHandle = reinterpret_cast<const zv_ble_gatt_data_s *>(uintptr_t(e->param2))->att_handle;
        break;
    case 141: {
        /* No input or output here either: confirm the Just Works pairing. */
        gConfirmRequests++;
        if (e->param2 != 0)
            gPairMode = reinterpret_cast<const zv_ble_smp_user_info_s *>(uintptr_t(e->param2))->pair_mode;
        zv_ble_smp_user_confirm_s c = {ZV_SMP_PAIR_CONFIRM_WHIHOUT_PIN, 0};
        gConfirmAnswer = zv_ble_smp_user_confirm(0, &c);
        break;
    }
    case 140: (e->param1 == 0 ? gPairedOk : gPairFailed)++; break;
    default: break;
    }
}

zv_ble_gatt_uuid_s u16(uint16_t v)
{
    zv_ble_gatt_uuid_s u = {};
    u.uuid_type = ZV_BLE_GATT_SHORT_UUID;
    u.uuid_s = v;
    return u;
}

TEST(ZvBleLinuxPeer, BlueZReadsTheApisServiceAndPairsThroughTheApi)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/bin/bluetoothctl", X_OK) != 0 ||
        access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez and dbus-daemon (the test VM's Bluetooth tools and daemon)");
    sim::modem::clearProgram();
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    sim::leair::Air air;
    ASSERT_TRUE(air.ready());
    ASSERT_TRUE(sim::wcn::connectController(air.path()));
    bttest::H4Relay relay(air.path());

    std::atomic<bool> vmDone{false};
    std::string advAddr, console;
    bttest::LinuxVm vm(relay.path(), &gLock, &console, {}, &vmDone);

    bool on = false;
    int32_t init = -1, commit = -1, adv = -1, data = -1, start = -1;
    UINT8 storedCount = 0;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(fsMountAll());
        ASSERT_EQ(fsRemountFactory(0), 0);
        vfs_mkdir(NVM_RUNNING_DIR, 0);
        zv_bt_init();
        bt_ap_init();
        init = zv_ble_gatt_server_init(onEvent);
        zv_bt_start();
        zv_bt_state_e state = ZV_BT_STOPED;
        for (int t = 0; t < 20000 && !on; t += 50) {
            osiThreadSleep(50);
            on = bt_state_get() == BT_STARTED && zv_bt_get_state(&state) == ZV_BT_SUCCESS && state == ZV_BT_STARTED;
        }
        const uint8_t value[8] = {'L', 'T', 'E', '-', 'C', 'A', 'T', '1'};
        zv_ble_gatt_add_service(1, u16(0x180A), 1);
        zv_ble_gatt_add_chara(1, 1, 0x02, u16(0x2A29));
        zv_ble_gatt_add_chara_value(1, 1, BLE_PERM_READ, u16(0x2A29), 8, value);
        commit = zv_ble_gatt_add_or_clear_service_complete(1, ZV_RESERVED_SERVICE_KEEP);
        const ble_stack_data_t *d = ble_stack_get_data();
        zv_bleadv_param_s p = {};
        p.min_adv = p.max_adv = 32;
        p.adv_type = ZV_BLEADV_INV;
        p.own_addr_type = d->addr_type;
        p.channel_map = 7;
        adv = zv_bleadv_set_param(p);
        const uint8_t ad[] = {0x02, 0x01, 0x06, 0x07, 0x09, 'L', 'T', 'E', '-', 'B', 'T'};
        zv_bleadv_set_data_s s = {};
        s.date_len = sizeof ad;
        memcpy(s.data, ad, sizeof ad);
        data = zv_bleadv_set_data(s);
        start = zv_bleadv_start();
        {
            sim::HostAllocScope host;
            advAddr = bttest::colonAddress(d->addr_type ? d->random_addr : d->local_addr);
            vm.boot("usbvm=ble usbvm.btaddr=" + advAddr);
        }
        for (int i = 0; i < 6000 && !vmDone; i++)
            osiThreadSleep(100);
        if (bt_stack_storage_t *db = DB_GetStorage())
            storedCount = db->le_paired_count;
        zv_bt_stop();
        for (int t = 0; t < 20000 && bt_state_get() != BT_STOPED; t += 50)
            osiThreadSleep(50);
        zv_ble_gatt_server_release();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    EXPECT_EQ(init, ZV_BT_SUCCESS);
    EXPECT_EQ(commit, ZV_BT_SUCCESS);
    EXPECT_EQ(adv, ZV_BT_SUCCESS);
    EXPECT_EQ(data, ZV_BT_SUCCESS);
    EXPECT_EQ(start, ZV_BT_SUCCESS);
    const std::string le = bttest::vmSection(console, "LE"), why = bttest::vmSection(console, "MON") + bttest::vmSection(console, "LOG");
    ASSERT_NE(console.find("BTVM-READY"), std::string::npos)
        << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
    EXPECT_NE(le.find("Device " + advAddr + " LTE-BT"), std::string::npos) << le << why;
    EXPECT_NE(le.find("4c 54 45 2d 43 41 54 31"), std::string::npos) << le << why;
    EXPECT_GE(gReads.load(), 1) << le;
    EXPECT_EQ(gReadHandle.load(), 18); /* after the base service's 15 handles */
    EXPECT_NE(le.find("Pairing successful"), std::string::npos) << le << why;
    EXPECT_EQ(gConfirmRequests.load(), 1) << le;
    EXPECT_EQ(gPairMode.load(), ZV_SMP_SECURE_JUST_WORK);
    EXPECT_EQ(gConfirmAnswer.load(), ZV_BT_SUCCESS);
    EXPECT_EQ(storedCount, 1);
    EXPECT_NE(le.find("Bonded: yes"), std::string::npos) << le;
    EXPECT_GE(gConnects.load(), 2) << le << why;
    /* The pairing, then the reconnection's encryption from the bond. */
    EXPECT_GE(gPairedOk.load(), 2) << le << why;
    EXPECT_EQ(gPairFailed.load(), 0);
}

} // namespace
