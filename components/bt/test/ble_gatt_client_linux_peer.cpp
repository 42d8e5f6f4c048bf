/* The module's GATT client against a GATT server of Linux's Bluetooth stack
 * in the test VM, over the emulated LE air: bluetoothctl registers a
 * service 0xFFF0 with a characteristic 0xFFF2 (read, write, notify,
 * "Linux-VM") in BlueZ's daemon and connects to the module; the module
 * discovers the VM's primary services, the characteristic and its client
 * configuration descriptor, reads the value, subscribes, writes a new value
 * (which BlueZ's side both reports and notifies back to the subscriber),
 * and writes a last value ("mod-done") that ends the VM's run. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

using Bytes = std::vector<UINT8>;

osiSemaphore_t *gStateSem, *gPduSem;
std::atomic<ble_conn_t *> gConn{nullptr};
std::mutex gLock;
std::deque<Bytes> gPdus; /* what the client received, oldest first */

void onConnState(ble_conn_t *c, UINT8)
{
    if (c->acl.acl_state == 1)
        gConn = c;
    else
        gConn = nullptr;
}

void onGatt(ble_conn_t *c)
{
    {
        sim::HostAllocScope host;
        std::lock_guard<std::mutex> g(gLock);
        gPdus.emplace_back(c->gatt.buff, c->gatt.buff + c->gatt.buff_len);
    }
    osiSemaphoreRelease(gPduSem);
}

/* The next received PDU (empty after 10 s without one). */
Bytes nextPdu()
{
    if (!osiSemaphoreTryAcquire(gPduSem, 10000))
        return {};
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gLock);
    Bytes p = gPdus.front();
    gPdus.pop_front();
    return p;
}

/* The next PDU with opcode `op`, notifications met on the way kept in
 * `notes`. */
Bytes awaitOp(UINT8 op, std::vector<Bytes> *notes)
{
    for (int i = 0; i < 8; i++) {
        Bytes p = nextPdu();
        if (p.empty())
            return p;
        if (p[0] == op || p[0] == 0x01)
            return p;
        if (p[0] == 0x1B && notes != nullptr) {
            sim::HostAllocScope host;
            notes->push_back(p);
        }
    }
    return {};
}

UINT16 le16(const UINT8 *p) { return UINT16(p[0] | p[1] << 8); }

/* A 16-bit UUID, or the 16-bit part of one on the Bluetooth base. */
int uuid16(const UINT8 *p, size_t n)
{
    static const UINT8 kBase[12] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};
    if (n == 2)
        return le16(p);
    if (n == 16 && memcmp(p, kBase, 12) == 0 && p[14] == 0 && p[15] == 0)
        return le16(p + 12);
    return -1;
}

struct Found {
    std::vector<int> services;
    UINT16 start = 0, end = 0, value = 0, ccc = 0;
    Bytes read, readRsp, cccRsp, writeRsp, lastRsp;
    std::vector<Bytes> notes;
};

void runClient(ble_conn_t *c, Found *f)
{
    sim::HostAllocScope host;
    /* Primary services, one request per answer until the server has no
     * more. */
    for (UINT16 from = 1; from != 0;) {
        ble_gatt_discover_t d = {0, 0, from, 0xFFFF};
        if (ble_gatt_discover_all_primary_service(c, &d) != 0)
            return;
        Bytes p = awaitOp(0x11, nullptr);
        if (p.size() < 2 || p[0] != 0x11 || p[1] < 6)
            break;
        const size_t each = p[1];
        UINT16 last = 0;
        for (size_t at = 2; at + each <= p.size(); at += each) {
            const int u = uuid16(&p[at + 4], each - 4);
            f->services.push_back(u);
            if (u == 0xFFF0) {
                f->start = le16(&p[at]);
                f->end = le16(&p[at + 2]);
            }
            last = le16(&p[at + 2]);
        }
        from = last == 0xFFFF ? 0 : UINT16(last + 1);
    }
    if (f->start == 0)
        return;
    /* Its characteristics: the value handle of 0xFFF2. */
    for (UINT16 from = f->start; from != 0 && from <= f->end;) {
        ble_gatt_discover_t d = {0, 0, from, f->end};
        if (ble_gatt_discover_all_char(c, &d) != 0)
            return;
        Bytes p = awaitOp(0x09, nullptr);
        if (p.size() < 2 || p[0] != 0x09 || p[1] < 7)
            break;
        const size_t each = p[1];
        UINT16 last = 0;
        for (size_t at = 2; at + each <= p.size(); at += each) {
            if (uuid16(&p[at + 5], each - 5) == 0xFFF2)
                f->value = le16(&p[at + 3]);
            last = le16(&p[at]);
        }
        from = UINT16(last + 1);
    }
    if (f->value == 0)
        return;
    /* Its descriptors: the client configuration. */
    {
        ble_gatt_discover_t d = {0, 0, UINT16(f->value + 1), f->end};
        if (ble_gatt_discover_all_char_desc(c, &d) != 0)
            return;
        Bytes p = awaitOp(0x05, nullptr);
        if (p.size() >= 2 && p[0] == 0x05) {
            const size_t each = p[1] == 1 ? 4 : 18;
            for (size_t at = 2; at + each <= p.size(); at += each)
                if (uuid16(&p[at + 2], each - 2) == 0x2902 && f->ccc == 0)
                    f->ccc = le16(&p[at]);
        }
    }
    ble_gatt_rw_t rd = {0, f->value, 0, nullptr};
    if (ble_gatt_read_char(c, &rd) == 0)
        f->readRsp = awaitOp(0x0B, nullptr);
    if (f->readRsp.size() > 1)
        f->read.assign(f->readRsp.begin() + 1, f->readRsp.end());
    if (f->ccc != 0) {
        static UINT8 on[2] = {0x01, 0x00};
        ble_gatt_rw_t w = {0, f->ccc, 2, on};
        if (ble_gatt_write_char_req(c, &w) == 0)
            f->cccRsp = awaitOp(0x13, &f->notes);
    }
    static UINT8 value[7] = {'M', 'o', 'd', 'u', 'l', 'e', '!'};
    ble_gatt_rw_t w = {0, f->value, sizeof value, value};
    if (ble_gatt_write_char_req(c, &w) == 0)
        f->writeRsp = awaitOp(0x13, &f->notes);
    /* The notification of the new value comes before or after the
     * answer. */
    for (int i = 0; i < 3 && f->notes.empty(); i++) {
        Bytes p = nextPdu();
        if (!p.empty() && p[0] == 0x1B)
            f->notes.push_back(p);
    }
    /* (no longer than the value BlueZ's side was given) */
    static UINT8 done[8] = {'m', 'o', 'd', '-', 'd', 'o', 'n', 'e'};
    ble_gatt_rw_t last = {0, f->value, sizeof done, done};
    if (ble_gatt_write_char_req(c, &last) == 0)
        f->lastRsp = awaitOp(0x13, &f->notes);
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

TEST(BleGattClientLinuxPeer, TheModuleDiscoversReadsSubscribesAndWritesBlueZsServer)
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
    {
        std::lock_guard<std::mutex> g(gLock);
        gPdus.clear();
    }

    std::atomic<bool> vmDone{false};
    std::string advAddr, console;
    std::mutex lock;
    /* The VM, once the module advertises: its console read line by line. */
    bttest::LinuxVm vm(relay.path(), &lock, &console, {}, &vmDone);

    bool on = false, connected = false;
    Found found;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        bttest::mountStore();
        gStateSem = osiSemaphoreCreate(8, 0);
        gPduSem = osiSemaphoreCreate(64, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gStateSem); }, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        static ble_stack_common_callbacks_t comm = {};
        comm.connection_state_change_cb = onConnState;
        static ble_stack_client_callbacks_t cli = {};
        cli.gatt_cb = onGatt;
        static const ble_stack_callbacks_t ble = {nullptr, &cli, &comm, nullptr};
        ble_stack_init(&ble);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        const ble_stack_data_t *d = ble_stack_get_data();
        ble_adv_param_t adv = {0x20, 0x20, 0x00, d->addr_type, 0, {}, 0x07, 0};
        ble_stack_set_adv_param(&adv);
        const UINT8 data[] = {0x02, 0x01, 0x06, 0x07, 0x09, 'L', 'T', 'E', '-', 'B', 'T'};
        ble_stack_set_adv_data_info(data, sizeof(data));
        ble_stack_set_adv_enable(1);
        {
            sim::HostAllocScope host;
            advAddr = colon(d->addr_type ? d->random_addr : d->local_addr);
            vm.boot("usbvm=blegatt usbvm.btaddr=" + advAddr);
        }
        /* The VM connects once its service is registered; BlueZ's own
         * discovery of the module runs beside the module's. */
        for (int i = 0; i < 6000 && !vmDone && gConn == nullptr; i++)
            osiThreadSleep(50);
        if (ble_conn_t *c = gConn) {
            connected = true;
            osiThreadSleep(2000);
            runClient(c, &found);
        }
        for (int i = 0; i < 6000 && !vmDone; i++)
            osiThreadSleep(100);
        bt_stack_disable();
        osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_chip_shutdown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    const std::string gatt = section(console, "GATT"), why = section(console, "MON") + section(console, "LOG");
    ASSERT_NE(console.find("BTVM-READY"), std::string::npos) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
    ASSERT_TRUE(connected) << gatt << why;
    /* Discovery: BlueZ's own services and the registered one. */
    EXPECT_NE(std::find(found.services.begin(), found.services.end(), 0x1800), found.services.end()) << gatt;
    ASSERT_NE(found.start, 0) << gatt << why;
    ASSERT_NE(found.value, 0) << gatt << why;
    EXPECT_GT(found.value, found.start);
    EXPECT_GT(found.ccc, found.value);
    EXPECT_EQ(std::string(found.read.begin(), found.read.end()), "Linux-VM") << gatt;
    EXPECT_EQ(found.cccRsp, (Bytes{0x13})) << gatt;
    EXPECT_EQ(found.writeRsp, (Bytes{0x13})) << gatt;
    EXPECT_EQ(found.lastRsp, (Bytes{0x13})) << gatt;
    /* The subscription brought the written value back as a notification. */
    ASSERT_FALSE(found.notes.empty()) << gatt << why;
    Bytes note = {0x1B, UINT8(found.value), UINT8(found.value >> 8), 'M', 'o', 'd', 'u', 'l', 'e', '!'};
    EXPECT_EQ(found.notes[0], note) << gatt;
    /* BlueZ's side saw the subscription and both values. */
    EXPECT_NE(gatt.find("AcquireNotify: " + advAddr), std::string::npos) << gatt;
    EXPECT_NE(gatt.find("4d 6f 64 75 6c 65 21"), std::string::npos) << gatt;
    EXPECT_NE(gatt.find("6d 6f 64 2d 64 6f 6e 65"), std::string::npos) << gatt;
}

} // namespace
