/* Linux's Bluetooth stack as the module's peer: the test VM (tools/usbvm)
 * attaches a second controller of the same emulated air (btvirt) through
 * its serial port with btattach, as a Linux host attaches a serial
 * controller, while the module's stack drives its own controller behind the
 * WCN model. The VM pings the module (l2ping; with 600 bytes the module
 * refuses the echo as over its signalling MTU), browses its SDP records
 * (sdptool), sends to its PSM 0x1001 (l2test) and asks for its name
 * (hcitool name and scan); then the module finds the VM by inquiry, has
 * read its name, opens a channel of its own to the VM's l2test (PSM
 * 0x1003), takes its frames, sends its own and closes the channel. With
 * BlueZ's daemon running in the VM, that PSM then asks for a bond: the
 * unpaired VM is refused, pairs with bluetoothctl, and is accepted on the
 * stored key without pairing again. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "h4_relay.h"
#include "linux_vm.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

struct Shared {
    std::atomic<bool> vmReady{false}, vmListening{false}, vmDone{false};
    std::atomic<size_t> fromVm{0}, fromVmOnOurs{0};
    std::atomic<UINT16> ourCid{0};
    std::atomic<int> openResult{-1}, ourResult{-1}, sendResult{-1}, closeResult{-1};
    std::atomic<int> incoming{0}, securedIncoming{0};
    UINT8 vmAddr[6] = {};
    std::mutex lock;
    std::string console;
} *gShared;

osiSemaphore_t *gStateSem, *gInquirySem;
std::atomic<bool> gVmFound{false};
std::string gEvents;

constexpr UINT8 kOwner = 10; /* the module of PSM 0x1001 */
/* The test's own requests to the owner, run on the Bluetooth Task. */
constexpr UINT16 kOpen = 0x7001, kSend = 0x7002, kClose = 0x7003;
constexpr UINT16 kVmPsm = 0x1003; /* l2test listens there in the VM */
constexpr size_t kToVm = 200, kFramesToVm = 3; /* l2test reads 200 at a time */

std::string section(const std::string &console, const char *name) { return bttest::vmSection(console, name); }

std::string colon(const UINT8 *a) { return bttest::colonAddress(a); }

void owner(module_message_t *msg)
{
    static const l2_config_req_params_t params = {48, 1021, 48, 1021, 0, 0};
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case kOpen: gShared->openResult = l2cap_connect_and_config(gShared->vmAddr, kVmPsm, kOwner, &params); break;
    case kSend:
        for (size_t i = 0; i < kFramesToVm; i++) {
            hci_data_t *b = nullptr;
            gShared->sendResult = l2cap_get_write_buffer(gShared->ourCid, UINT16(kToVm), &b);
            if (gShared->sendResult != 0)
                break;
            memset(b->data, int(0x41 + i), kToVm);
            b->len = UINT16(kToVm);
            gShared->sendResult = l2cap_write(gShared->ourCid, b);
            if (gShared->sendResult != 0)
                l2cap_free_write_buffer(b);
        }
        break;
    case kClose:
        gShared->closeResult = l2_disconnect(gShared->ourCid);
        /* From now on the VM's channels to this PSM need a bond. */
        bt_stack_register_service_securitylevel(1, kVmPsm, 2);
        break;
    case L2CA_CONFIGURED_IND:
        if (a->psm == kVmPsm) {
            gShared->ourResult = a->result;
            if (a->result == 0)
                gShared->ourCid = a->cid;
        }
        break;
    case L2CA_CONNECT_IND:
        if (a->psm == kVmPsm)
            gShared->securedIncoming++;
        else
            gShared->incoming++;
        l2cap_connect_response_and_config(a->BDAddress, a->cid, 0, 0, &params);
        break;
    case L2CA_CONNECT_CFM: l2cap_configure_helper_conn_confirm(msg->msg_id, a); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    case L2CA_DATA_IND:
        if (a->cid == gShared->ourCid)
            gShared->fromVmOnOurs += a->p_buf->len;
        else
            gShared->fromVm += a->p_buf->len;
        host_buf_hci_buf_free(a->p_buf);
        break;
    case L2CA_DISCONNECT_IND: l2_disconnect(a->cid); break;
    default: break;
    }
}

TEST(BtLinuxPeer, BlueZToolsInTheVmReachTheModule)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/bin/l2ping", X_OK) != 0 ||
        access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 || access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez and dbus-daemon (the test VM's Bluetooth tools and daemon)");
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));
    bttest::H4Relay relay(air.socket("bredr"));

    Shared shared;
    gShared = &shared;
    std::string moduleAddr;
    /* The VM, once the module is on: its console read line by line. */
    bttest::LinuxVm vm(
        relay.path(), &shared.lock, &shared.console,
        [&](const char *line) {
            if (bttest::vmReadyAddress(line, shared.vmAddr))
                shared.vmReady = true;
            if (strstr(line, "BTVM-LISTEN") != nullptr)
                shared.vmListening = true;
            if (strstr(line, "BTVM-DONE") != nullptr)
                shared.vmDone = true;
        },
        &shared.vmDone);

    bool on = false, found = false;
    std::string vmName;
    std::string moduleKey;
    UINT8 moduleBonding = 0;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        gStateSem = osiSemaphoreCreate(8, 0);
        gInquirySem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gStateSem); },
                                    [](const hci_data_t *e) {
                                        sim::HostAllocScope host;
                                        char t[64];
                                        snprintf(t, sizeof(t), " %02x/%02x", e->data[0], e->len > 2 ? e->data[2] : 0);
                                        gEvents += t;
                                    }};
        bt_stack_init(bt_stack_default_config(), &cbs);
        bt_mgr_callbacks_t m = {};
        m.inquiry_result_cb = [](const bt_stack_inquiry_info_t *i) {
            if (memcmp(i->addr, gShared->vmAddr, 6) == 0)
                gVmFound = true;
        };
        m.inquiry_complete_cb = [](UINT8) { osiSemaphoreRelease(gInquirySem); };
        bt_mgr_set_callbacks(&m);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_main_set_module(kOwner, nullptr, owner);
        /* The test's services ask for no security (as SDP does). */
        bt_stack_register_service_securitylevel(1, 0x1001, 0);
        bt_stack_register_service_securitylevel(1, kVmPsm, 0);
        bt_stack_get_interface()->set_visible(MGR_SET_ALL_VISIABLE);
        {
            sim::HostAllocScope host;
            moduleAddr = colon(hci_get_controller_info()->bd_addr);
            vm.boot("usbvm=bt usbvm.btaddr=" + moduleAddr);
        }
        /* The VM's tools first; then the module's turn while it listens. */
        for (int i = 0; i < 6000 && !shared.vmListening && !shared.vmDone; i++)
            osiThreadSleep(100);
        if (shared.vmListening) {
            /* An inquiry of 4 x 1.28 s; a VM that a loaded host runs slowly
             * may answer none of one, so the module asks again (as a person
             * scans again) while the VM still listens, four times at most. */
            for (int i = 0; i < 4 && !gVmFound && !shared.vmDone; i++) {
                bt_stack_inquiry(0x9E8B33, 4, 0);
                osiSemaphoreTryAcquire(gInquirySem, 30000);
            }
            found = gVmFound;
            if (bt_conn_t *c = bt_stack_find_conn_by_addr(shared.vmAddr)) {
                sim::HostAllocScope host;
                vmName = c->dev.name;
            }
            /* A channel of our own to the VM's l2test: its 4 frames come
             * in, ours go out, and we close it. */
            host_send_message(kOpen, kOwner, kOwner, 0, nullptr);
            for (int i = 0; i < 300 && shared.openResult == -1; i++)
                osiThreadSleep(100);
            for (int i = 0; i < 300 && shared.ourResult < 0 && (shared.openResult == 0 || shared.openResult == BT_PENDING);
                 i++)
                osiThreadSleep(100);
            for (int i = 0; i < 300 && shared.ourCid != 0 && shared.fromVmOnOurs < 4 * 200; i++)
                osiThreadSleep(100);
            if (shared.ourCid != 0) {
                host_send_message(kSend, kOwner, kOwner, 0, nullptr);
                osiThreadSleep(2000);
                host_send_message(kClose, kOwner, kOwner, 0, nullptr);
            }
        }
        for (int i = 0; i < 6000 && !shared.vmDone; i++)
            osiThreadSleep(100);
        if (bt_conn_t *c = bt_stack_find_conn_by_addr(shared.vmAddr)) {
            sim::HostAllocScope host;
            char hex[33];
            for (int i = 0; i < 16; i++)
                snprintf(hex + 2 * i, 3, "%02X", c->dev.linkKey[i]);
            moduleKey = hex;
            moduleBonding = c->dev.bonding;
        }
        bt_stack_disable();
        osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_chip_shutdown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    const std::string console = shared.console;
    ASSERT_TRUE(shared.vmReady) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
    const std::string ping = section(console, "L2PING");
    EXPECT_NE(ping.find("3 sent, 3 received"), std::string::npos) << ping << gEvents << section(console, "MON");
    /* 600 bytes of echo are more than the module's signalling MTU: l2ping
     * hears the Command Reject "signalling MTU exceeded" (MTU 76) at once. */
    const std::string bigPing = section(console, "BIGPING"), mon = section(console, "MON");
    EXPECT_NE(bigPing.find("Peer doesn't support Echo packets"), std::string::npos) << bigPing << mon;
    EXPECT_NE(mon.find("Signaling MTU exceeded"), std::string::npos) << mon;
    EXPECT_NE(mon.find("MTU: 76"), std::string::npos) << mon;
    EXPECT_TRUE(found) << console;
    EXPECT_EQ(vmName, "linux-vm");
    const std::string sdp = section(console, "SDP");
    EXPECT_NE(sdp.find("Browsing " + moduleAddr), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("BTVM-SDP-END 0"), std::string::npos) << sdp;
    EXPECT_GE(shared.incoming.load(), 1);
    EXPECT_GE(shared.fromVm.load(), size_t(4 * 300)) << section(console, "L2SEND");
    EXPECT_NE(section(console, "NAME").find("LTE-BT"), std::string::npos) << section(console, "NAME");
    EXPECT_NE(section(console, "SCAN").find(moduleAddr), std::string::npos) << section(console, "SCAN");
    /* The module's own channel: configured, the VM's frames in, ours out. */
    const std::string l2x = section(console, "L2X");
    EXPECT_NE(shared.ourCid.load(), 0) << shared.openResult.load() << " " << shared.ourResult.load() << l2x << gEvents;
    EXPECT_EQ(shared.fromVmOnOurs.load(), size_t(4 * 200)) << l2x;
    size_t got = 0;
    for (size_t at = l2x.find("Received "); at != std::string::npos; at = l2x.find("Received ", at + 1))
        got += size_t(atoi(l2x.c_str() + at + 9));
    EXPECT_EQ(got, kToVm * kFramesToVm) << l2x << "send " << shared.sendResult << " close " << shared.closeResult
                                         << section(console, "MON2");
    EXPECT_NE(l2x.find("Disconnect"), std::string::npos) << l2x;
    /* Security: unpaired, the VM's channel to the secured PSM is refused;
     * the VM pairs through BlueZ's daemon, both sides keep the same key,
     * and the next channel is accepted on it without pairing again. */
    const std::string unpaired = section(console, "UNPAIRED"), pair = section(console, "PAIR"),
                      bonded = section(console, "BONDED"), mon4 = section(console, "MON4");
    const std::string why = section(console, "BONDLOG") + section(console, "MON3");
    EXPECT_EQ(unpaired.find("Connected to"), std::string::npos) << unpaired << why;
    /* The module held the unpaired VM's request while it asked for
     * security, then refused it. */
    EXPECT_NE(section(console, "MON3").find("Connection pending"), std::string::npos) << why;
    EXPECT_NE(pair.find("Pairing successful"), std::string::npos) << pair << why;
    EXPECT_EQ(moduleBonding, 1) << pair;
    EXPECT_NE(pair.find("Key=" + moduleKey), std::string::npos) << pair << moduleKey;
    EXPECT_NE(bonded.find("Connected to"), std::string::npos) << bonded << why << mon4;
    EXPECT_EQ(shared.securedIncoming.load(), 1) << unpaired << bonded << why;
    EXPECT_NE(mon4.find("Link Key Request Reply"), std::string::npos) << mon4;
    EXPECT_EQ(mon4.find("IO Capability"), std::string::npos) << mon4;
}

} // namespace
