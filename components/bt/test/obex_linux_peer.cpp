/* BlueZ's OBEX daemon as the module's Object Push peer: the test VM
 * (tools/usbvm) attaches a second controller of btvirt's air and runs
 * D-Bus, BlueZ's daemon and obexd, which accepts pushes. The module finds
 * the VM's Object Push service by SDP, opens its RFCOMM channel, connects
 * with OBEX and pushes "module.txt" (the lines of "seq 1 3000", three OBEX
 * packets), then disconnects; the VM compares the file it stored. Then
 * obexctl in the VM has obexd push "lines.txt" to the module's Object Push
 * service, whose body the module collects and compares. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_mgr.h"
#include "bt_obex.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "h4_relay.h"
#include "linux_vm.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

constexpr UINT8 kOwner = 31;
constexpr UINT16 kPush = 0x7201;
constexpr UINT8 kVmOppChannel = 9;

struct Shared {
    std::atomic<bool> vmReady{false}, obexReady{false}, vmDone{false};
    UINT8 vmAddr[6] = {};
    std::mutex lock;
    std::string console;
    std::atomic<int> startResult{-1}, connected{-1}, disconnected{-1}, putFailures{0}, puts{0}, errors{0};
    std::atomic<UINT32> lastRemaining{0xFFFFFFFF};
    std::atomic<int> sdpChannel{0};
    std::string object;
    /* What the VM pushed to the module's Object Push service. */
    std::string pushedName, pushed;
    std::atomic<int> serverConnects{0}, serverDisconnects{0};
} *gShared;

std::string section(const std::string &console, const char *name) { return bttest::vmSection(console, name); }

std::string colon(const UINT8 *a) { return bttest::colonAddress(a); }

const UINT8 *objectData() { return reinterpret_cast<const UINT8 *>(gShared->object.data()); }
UINT32 objectSize() { return UINT32(gShared->object.size()); }

/* The Object Push callbacks, on the Bluetooth Task. */
const bt_opp_cb_t kOpp = {
    [](bt_conn_t *c, UINT8 status, UINT16) {
        bt_obex_t *o = bt_obex_of(c);
        if (o != nullptr && o->is_server) {
            gShared->serverConnects++;
            return;
        }
        gShared->connected = status;
        if (o != nullptr)
            gShared->sdpChannel = o->sdp_rfcom_ch;
        if (status == 0)
            btopp_get_interface()->put(c, objectData(), objectSize(), 0);
    },
    [](bt_conn_t *c, UINT8 status, UINT16) {
        bt_obex_t *o = bt_obex_of(c);
        if (o != nullptr && o->is_server)
            gShared->serverDisconnects++;
        else
            gShared->disconnected = status;
    },
    [](bt_conn_t *c, UINT8 status, UINT32 remaining) {
        gShared->puts++;
        gShared->lastRemaining = remaining;
        if (status != 0) {
            gShared->putFailures++;
            return;
        }
        if (remaining > 0 && remaining <= objectSize())
            btopp_get_interface()->put(c, objectData() + (objectSize() - remaining), remaining, 1);
    },
    [](bt_conn_t *, UINT8, UINT8 hi, const UINT8 *data, UINT32 len) {
        sim::HostAllocScope host;
        if (hi == OBEX_HI_NAME) {
            /* UTF-16, ASCII here. */
            gShared->pushedName.clear();
            for (UINT32 i = 1; i < len; i += 2)
                if (data[i] != 0)
                    gShared->pushedName += char(data[i]);
        } else if (hi == OBEX_HI_BODY || hi == OBEX_HI_END_OF_BODY || hi == OBEX_HI_BODY_MORE) {
            gShared->pushed.append(reinterpret_cast<const char *>(data), len);
        }
    },
    [](bt_conn_t *, UINT8, UINT8) { gShared->errors++; },
};

void owner(module_message_t *msg)
{
    if (msg->msg_id != kPush)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(gShared->vmAddr);
    /* "module.txt" in UTF-16 with its terminating zero. */
    UINT8 name[22] = {};
    const char *ascii = "module.txt";
    for (int i = 0; ascii[i] != 0; i++)
        name[2 * i + 1] = UINT8(ascii[i]);
    int r = c == nullptr ? BT_INVALIDPARAM : 0;
    if (r == 0)
        r = btopp_get_interface()->connect(c);
    if (r == 0)
        r = btopp_get_interface()->set_file_infor(c, name, sizeof(name), "text/plain", objectSize());
    gShared->startResult = r;
}

TEST(BtObexLinuxPeer, ObjectPushToBlueZsObexDaemon)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/libexec/bluetooth/obexd", X_OK) != 0 ||
        access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez, bluez-obexd and dbus-daemon (the test VM's OBEX peer)");
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));
    bttest::H4Relay relay(air.socket("bredr"));

    Shared shared;
    gShared = &shared;
    for (int i = 1; i <= 3000; i++)
        shared.object += std::to_string(i) + "\n";
    std::string moduleAddr;
    /* The VM, once the module is on: its console read line by line. */
    bttest::LinuxVm vm(relay.path(), &shared.lock, &shared.console,
                       bttest::vmMarkers(shared.vmAddr, &shared.vmReady, &shared.vmDone,
                                         {{"BTVM-OBEXREADY", &shared.obexReady}}),
                       &shared.vmDone);

    bool on = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        on = bttest::classicStackUp();
        btopp_get_interface()->init(&kOpp);
        bt_main_set_module(kOwner, nullptr, owner);
        /* obexd offers Object Push on RFCOMM channel 9 (BlueZ's default); the
         * VM pairs with no one, so that channel asks for no security here. */
        bt_stack_register_service_securitylevel(2, kVmOppChannel, 0);
        bt_stack_register_service_securitylevel(2, obex_service_channel(OBEX_UUID_OPP), 0);
        bt_stack_get_interface()->set_visible(MGR_SET_ALL_VISIABLE);
        {
            sim::HostAllocScope host;
            moduleAddr = colon(hci_get_controller_info()->bd_addr);
            vm.boot("usbvm=obex usbvm.btaddr=" + moduleAddr);
        }
        bttest::waitOnVm(6000, shared.vmDone, [&] { return shared.obexReady.load(); });
        if (shared.obexReady) {
            host_send_message(kPush, kOwner, kOwner, 0, nullptr);
            bttest::waitOnVm(900, shared.vmDone, [&] { return shared.disconnected != -1; });
        }
        bttest::waitForVmEnd(6000, shared.vmDone);
        bttest::classicStackDown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    const std::string console = shared.console;
    ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                            << bttest::consoleTail(console, 3000);
    ASSERT_TRUE(on);
    ASSERT_TRUE(shared.vmReady) << bttest::consoleTail(console, 4000);
    const std::string opp = section(console, "OPP"), log = section(console, "OBEXLOG"), mon = section(console, "MON");
    EXPECT_EQ(shared.startResult.load(), 0);
    EXPECT_EQ(shared.errors.load(), 0) << log;
    EXPECT_EQ(shared.connected.load(), 0) << log << mon;
    EXPECT_EQ(shared.sdpChannel.load(), kVmOppChannel);
    EXPECT_EQ(shared.putFailures.load(), 0) << log;
    EXPECT_EQ(shared.lastRemaining.load(), 0u);
    EXPECT_EQ(shared.disconnected.load(), 0) << log;
    EXPECT_NE(opp.find("module.txt"), std::string::npos) << opp << log << mon;
    EXPECT_NE(opp.find("BTVM-OPP-END 0"), std::string::npos) << opp << log;
    /* The VM's push to the module. */
    std::string lines;
    for (int i = 1; i <= 2000; i++)
        lines += std::to_string(i) + "\n";
    const std::string push = section(console, "PUSH");
    EXPECT_EQ(shared.serverConnects.load(), 1) << push << log;
    EXPECT_EQ(shared.pushedName, "lines.txt") << push;
    EXPECT_EQ(shared.pushed.size(), lines.size()) << push << log;
    EXPECT_TRUE(shared.pushed == lines);
    EXPECT_EQ(shared.serverDisconnects.load(), 1) << push;
}

} // namespace
