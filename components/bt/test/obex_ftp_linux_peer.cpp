/* The module's File Transfer client against BlueZ's OBEX daemon in the test
 * VM (tools/usbvm, "usbvm=obexftp"), over btvirt's air. obexd's File
 * Transfer service asks for an authenticated, encrypted link and for the
 * user's authorisation: the VM pairs with the module (simple pairing, Just
 * Works) and trusts it before the module connects, and the module has the
 * link encrypted before its first channel (SDP's). The module finds the
 * service by SDP, connects with the Folder Browsing target, lists the root
 * folder, pulls "vm.txt" and pushes "module.txt"; the listing names the
 * VM's file and folder, the pulled object is compared here and the pushed
 * one in the VM. */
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
constexpr UINT16 kStart = 0x7202;
constexpr UINT8 kVmFtpChannel = 10;

/* The client's steps, each started by the callback that ends the last. */
enum Step { kConnecting, kListing, kPulling, kPushing, kDone, kFailed };

struct Shared {
    std::atomic<bool> vmReady{false}, obexReady{false}, vmDone{false};
    UINT8 vmAddr[6] = {};
    std::mutex lock;
    std::string console;
    std::atomic<int> step{kConnecting}, connected{-1}, errors{0}, sdpChannel{0};
    std::atomic<int> listed{-1}, pulledStatus{-1}, pushed{-1};
    std::string object;
    std::string listing, pulled, failedAt;
} *gShared;

std::string section(const std::string &console, const char *name) { return bttest::vmSection(console, name); }

std::string colon(const UINT8 *a) { return bttest::colonAddress(a); }

/* An ASCII name in UTF-16 with its terminating zero. */
std::vector<UINT8> utf16(const char *ascii)
{
    sim::HostAllocScope host;
    std::vector<UINT8> out;
    for (const char *p = ascii; *p != 0; p++)
        out.insert(out.end(), {0, UINT8(*p)});
    out.insert(out.end(), {0, 0});
    return out;
}

const UINT8 *objectData() { return reinterpret_cast<const UINT8 *>(gShared->object.data()); }
UINT32 objectSize() { return UINT32(gShared->object.size()); }

void fail(const char *where)
{
    {
        sim::HostAllocScope host;
        gShared->failedAt = where;
    }
    gShared->step = kFailed;
}

void pull(bt_conn_t *c)
{
    gShared->step = kPulling;
    const std::vector<UINT8> name = utf16("vm.txt");
    btftp_get_interface()->set_file_infor(c, name.data(), UINT16(name.size()), nullptr, 0);
    btftp_get_interface()->pull_object(c, 3);
}

void push(bt_conn_t *c)
{
    gShared->step = kPushing;
    const std::vector<UINT8> name = utf16("module.txt");
    btftp_get_interface()->set_file_infor(c, name.data(), UINT16(name.size()), "text/plain", objectSize());
    btftp_get_interface()->push_object(c, objectData(), objectSize(), 0);
}

/* The File Transfer callbacks, on the Bluetooth Task. */
const bt_ftp_cb_t kFtp = {
    [](bt_conn_t *c, UINT8 status, UINT16) {
        gShared->connected = status;
        if (bt_obex_t *o = bt_obex_of(c))
            gShared->sdpChannel = o->sdp_rfcom_ch;
        if (status != 0) {
            fail("connect");
            return;
        }
        gShared->step = kListing;
        btftp_get_interface()->get_folder(c);
    },
    [](bt_conn_t *, UINT8, UINT16) {},
    [](bt_conn_t *c, UINT8 status, UINT32 remaining) {
        if (gShared->step != kPushing)
            return;
        if (status != 0) {
            gShared->pushed = status;
            fail("put");
            return;
        }
        if (remaining > 0 && remaining <= objectSize()) {
            btftp_get_interface()->push_object(c, objectData() + (objectSize() - remaining), remaining, 1);
            return;
        }
        if (bt_obex_t *o = bt_obex_of(c); o != nullptr && o->obex_status == 2) {
            gShared->pushed = 0;
            gShared->step = kDone;
        }
    },
    [](bt_conn_t *c, UINT8 status, UINT32) {
        if (gShared->step == kListing) {
            gShared->listed = status;
            if (status != 0)
                fail("listing");
            else
                pull(c);
        } else if (gShared->step == kPulling) {
            gShared->pulledStatus = status;
            if (status != 0)
                fail("pull");
            else
                push(c);
        }
    },
    [](bt_conn_t *, UINT8, UINT8 hi, const UINT8 *data, UINT32 len) {
        if (hi != OBEX_HI_BODY && hi != OBEX_HI_END_OF_BODY && hi != OBEX_HI_BODY_MORE)
            return;
        sim::HostAllocScope host;
        std::string &into = gShared->step == kListing ? gShared->listing : gShared->pulled;
        if (gShared->step == kListing || gShared->step == kPulling)
            into.append(reinterpret_cast<const char *>(data), len);
    },
    [](bt_conn_t *, UINT8, UINT8) { gShared->errors++; },
};

void owner(module_message_t *msg)
{
    if (msg->msg_id != kStart)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(gShared->vmAddr);
    if (c == nullptr || btftp_get_interface()->connect(c) != BT_PENDING)
        fail("start");
}

TEST(BtObexFtpLinuxPeer, FolderListingGetAndPutWithBlueZsObexDaemon)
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
    for (int i = 1; i <= 2500; i++)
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
        btftp_get_interface()->init(&kFtp);
        bt_main_set_module(kOwner, nullptr, owner);
        /* obexd offers File Transfer on RFCOMM channel 10 (BlueZ's
         * default); the bond the VM makes is a simple-pairing key. Between
         * two simple-pairing devices Linux refuses any channel but SDP's on
         * a link that is not encrypted ("security block"), and also while it
         * is still reading the new encryption's key size, a moment after
         * the encryption came up: this side has the link encrypted before
         * its first channel (SDP's, which Linux takes at any time), so that
         * its RFCOMM channel (PSM 3) later finds it so. */
        bt_stack_register_service_securitylevel(1, 1, 2);
        bt_stack_register_service_securitylevel(1, 3, 2);
        bt_stack_register_service_securitylevel(2, kVmFtpChannel, 2);
        bt_stack_get_interface()->set_visible(MGR_SET_ALL_VISIABLE);
        {
            sim::HostAllocScope host;
            moduleAddr = colon(hci_get_controller_info()->bd_addr);
            vm.boot("usbvm=obexftp usbvm.btaddr=" + moduleAddr);
        }
        bttest::waitOnVm(6000, shared.vmDone, [&] { return shared.obexReady.load(); });
        if (shared.obexReady) {
            host_send_message(kStart, kOwner, kOwner, 0, nullptr);
            bttest::waitOnVm(1200, shared.vmDone, [&] { return shared.step == kDone || shared.step == kFailed; });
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
    const std::string bond = section(console, "BOND"), ftp = section(console, "FTP"),
                      log = section(console, "OBEXLOG"), mon = section(console, "MON");
    EXPECT_NE(bond.find("Pairing successful"), std::string::npos) << bond << log;
    EXPECT_NE(bond.find("Trusted: yes"), std::string::npos) << bond;
    EXPECT_EQ(shared.errors.load(), 0) << log;
    EXPECT_EQ(shared.connected.load(), 0) << shared.failedAt << log << mon;
    EXPECT_EQ(shared.sdpChannel.load(), kVmFtpChannel);
    /* The listing names the VM's file with its size, and its folder. */
    std::string vmFile;
    for (int i = 1; i <= 1500; i++)
        vmFile += std::to_string(i) + "\n";
    EXPECT_EQ(shared.listed.load(), 0) << log;
    EXPECT_NE(shared.listing.find("<folder-listing"), std::string::npos) << shared.listing;
    EXPECT_NE(shared.listing.find("<file name=\"vm.txt\" size=\"" + std::to_string(vmFile.size()) + "\""),
              std::string::npos)
        << shared.listing;
    EXPECT_NE(shared.listing.find("<folder name=\"docs\""), std::string::npos) << shared.listing;
    EXPECT_EQ(shared.pulledStatus.load(), 0) << log;
    EXPECT_EQ(shared.pulled.size(), vmFile.size()) << log;
    EXPECT_TRUE(shared.pulled == vmFile);
    EXPECT_EQ(shared.pushed.load(), 0) << shared.failedAt << log << mon;
    EXPECT_EQ(shared.step.load(), kDone) << shared.failedAt;
    EXPECT_NE(ftp.find("module.txt"), std::string::npos) << ftp << log;
    EXPECT_NE(ftp.find("BTVM-FTP-END 0"), std::string::npos) << ftp << log;
}

} // namespace
