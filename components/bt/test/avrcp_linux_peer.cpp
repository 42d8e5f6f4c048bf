/* BlueZ's daemon as the module's AVRCP peer: the test VM (tools/usbvm,
 * "usbvm=avrcp") attaches a second controller of btvirt's air, runs D-Bus
 * and bluetoothd, pairs with the module and trusts it. The module, as the
 * controller, finds the VM's AVRCP service by SDP, opens the control
 * channel (BlueZ asks for an encrypted link, which the bond gives), asks
 * BlueZ's target for its capabilities, presses and releases play and
 * pause, and closes. BlueZ's own controller side asks the module's target
 * on the same channel (capabilities, notifications, the play status, which
 * the test's application answers); the VM's HCI trace shows both. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bt_avrcp.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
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

constexpr UINT8 kOwner = 31;
constexpr UINT16 kConnect = 0x7301, kPlay = 0x7302, kPause = 0x7303, kClose = 0x7304, kDrop = 0x7305;

struct Shared {
    std::atomic<bool> vmReady{false}, avrcpReady{false}, vmDone{false};
    UINT8 vmAddr[6] = {};
    std::mutex lock;
    std::string console;
    std::atomic<int> connected{0}, disconnected{0}, capabilities{0}, capabilityCount{-1}, keyAnswers{0};
    std::atomic<int> connectResult{-1}, retries{0}, registrations{0}, playStatusAsks{0};
    std::vector<std::string> keys;
} *gShared;

osiSemaphore_t *gStateSem;

const bt_avrcp_cb_t kCallbacks = {
    [](bt_conn_t *, UINT8 ch, UINT8 st) {
        if (ch == 0 && st == AVRCP_CHANNEL_CONNECTED)
            gShared->connected++;
    },
    [](bt_conn_t *, UINT8 ch) {
        if (ch == 0)
            gShared->disconnected++;
    },
    [](bt_conn_t *, bt_passthrough_data_t *k) {
        sim::HostAllocScope host;
        std::lock_guard<std::mutex> g(gShared->lock);
        gShared->keys.push_back(std::to_string(k->state_flag) + " " + std::to_string(k->operation_id));
        gShared->keyAnswers++;
    },
    [](bt_conn_t *c, bt_vendor_data_t *v) {
        if (v->pdu_id == AVRCP_PDU_GET_CAPABILITIES && v->param_len >= 2 && v->param[0] == 0x03) {
            gShared->capabilityCount = v->param[1];
            gShared->capabilities++;
        } else if (v->pdu_id == AVRCP_PDU_REGISTER_NOTIFICATION && v->param_len == 5) {
            gShared->registrations++; /* BlueZ's controller follows this side */
        } else if (v->pdu_id == AVRCP_PDU_GET_PLAY_STATUS) {
            /* Playing, 5 minutes long, 1 s in. */
            UINT8 status[9] = {0x00, 0x04, 0x93, 0xE0, 0x00, 0x00, 0x03, 0xE8, AVRCP_PLAYBACK_STATUS_PLAYING};
            bt_vendor_data_t rsp = {{0x00, 0x19, 0x58}, AVRCP_PDU_GET_PLAY_STATUS, 0, 9, status};
            btavrcp_get_interface()->send_notification_resp(c, &rsp);
            gShared->playStatusAsks++;
        }
    },
};

void owner(module_message_t *msg)
{
    const bt_avrcp_if_t *itf = btavrcp_get_interface();
    bt_conn_t *c = bt_stack_find_conn_by_addr(gShared->vmAddr);
    bt_passthrough_data_t key = {0, 0, 0};
    switch (msg->msg_id) {
    case kConnect:
        if (c == nullptr)
            c = bt_stack_conn_alloc(gShared->vmAddr);
        gShared->connectResult = itf->connect(c, 0, nullptr);
        break;
    case kPlay:
    case kPause:
        key.operation_id = msg->msg_id == kPlay ? AVRCP_OP_PLAY : AVRCP_OP_PAUSE;
        itf->send_passthrough(c, &key);
        break;
    case kClose: itf->disconnect(c); break;
    case kDrop:
        if (c != nullptr && c->acl.aclState == ACL_STATE_CONNECTED)
            bt_stack_disconnect(c->acl.aclHandle, 0x13);
        break;
    default: break;
    }
}

TEST(BtAvrcpLinuxPeer, ControllerAgainstBlueZ)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 ||
        access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez and dbus-daemon (the test VM's AVRCP peer)");
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));
    bttest::H4Relay relay(air.socket("bredr"));

    Shared shared;
    gShared = &shared;
    bttest::LinuxVm vm(
        relay.path(), &shared.lock, &shared.console,
        [&](const char *line) {
            if (bttest::vmReadyAddress(line, shared.vmAddr))
                shared.vmReady = true;
            if (strstr(line, "BTVM-AVRCPREADY") != nullptr)
                shared.avrcpReady = true;
            if (strstr(line, "BTVM-DONE") != nullptr)
                shared.vmDone = true;
        },
        &shared.vmDone);

    bool on = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gStateSem); }, nullptr};
        bt_stack_init(bt_stack_default_config(), &cbs);
        const bt_avrcp_if_t *itf = btavrcp_get_interface();
        itf->init(&kCallbacks);
        itf->set_role(BT_AVRCP_ROLE_CT);
        itf->set_config({0x1001, 1, 0});
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_main_set_module(kOwner, nullptr, owner);
        /* The remote control over a bonded, encrypted link. */
        bt_stack_register_service_securitylevel(1, AVCTP_PSM, 2);
        bt_stack_get_interface()->set_visible(MGR_SET_ALL_VISIABLE);
        {
            sim::HostAllocScope host;
            vm.boot("usbvm=avrcp usbvm.btaddr=" + bttest::colonAddress(hci_get_controller_info()->bd_addr));
        }
        for (int i = 0; i < 6000 && !shared.avrcpReady && !shared.vmDone; i++)
            osiThreadSleep(100);
        if (shared.avrcpReady) {
            /* Linux refuses a channel that arrives before it has read the
             * new encryption key's size ("security block"), which on the
             * emulated air comes at once after the encryption: once the
             * channel has failed, the application connects again on the
             * link that is still up (at most three times). */
            host_send_message(kConnect, kOwner, kOwner, 0, nullptr);
            for (int i = 0; i < 3000 && shared.connected == 0; i++) {
                osiThreadSleep(10);
                /* The service was found, and the channel is neither up nor
                 * being set up: it failed. */
                const bt_avrcp_t *rec = bt_avrcp_record_of(bt_stack_find_conn_by_addr(shared.vmAddr));
                if (rec != nullptr && rec->sdp_status == 1 && rec->status == AVRCP_CHANNEL_IDLE &&
                    shared.retries < 3) {
                    shared.retries++;
                    osiThreadSleep(50);
                    host_send_message(kConnect, kOwner, kOwner, 0, nullptr);
                    osiThreadSleep(100);
                }
            }
            for (int i = 0; i < 100 && shared.capabilities == 0; i++)
                osiThreadSleep(100);
            host_send_message(kPlay, kOwner, kOwner, 0, nullptr);
            for (int i = 0; i < 100 && shared.keyAnswers < 2; i++)
                osiThreadSleep(100);
            host_send_message(kPause, kOwner, kOwner, 0, nullptr);
            for (int i = 0; i < 100 && shared.keyAnswers < 4; i++)
                osiThreadSleep(100);
            osiThreadSleep(1000);
            host_send_message(kClose, kOwner, kOwner, 0, nullptr);
            for (int i = 0; i < 100 && shared.disconnected == 0; i++)
                osiThreadSleep(100);
            osiThreadSleep(1000);
            host_send_message(kDrop, kOwner, kOwner, 0, nullptr);
        }
        for (int i = 0; i < 6000 && !shared.vmDone; i++)
            osiThreadSleep(100);
        bt_stack_disable();
        osiSemaphoreTryAcquire(gStateSem, 20000);
        bt_chip_shutdown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    const std::string console = shared.console;
    ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                            << console.substr(console.size() > 3000 ? console.size() - 3000 : 0);
    ASSERT_TRUE(on);
    ASSERT_TRUE(shared.vmReady) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
    const std::string pair = bttest::vmSection(console, "PAIR"), mon = bttest::vmSection(console, "MON"), log = bttest::vmSection(console, "LOG");
    ASSERT_TRUE(shared.avrcpReady) << pair;
    EXPECT_TRUE(shared.connectResult == 0 || shared.connectResult == BT_PENDING) << shared.connectResult;
    EXPECT_EQ(shared.connected.load(), 1) << pair << log << mon;
    /* BlueZ's target lists the events it supports. */
    EXPECT_EQ(shared.capabilities.load(), 1) << log << mon;
    EXPECT_GT(shared.capabilityCount.load(), 0);
    /* Each key is answered; this side then sends its release, answered too. */
    EXPECT_EQ(shared.keys, (std::vector<std::string>{"0 68", "1 68", "0 70", "1 70"})) << log << mon;
    EXPECT_EQ(shared.disconnected.load(), 1);
    /* BlueZ's own controller side asked this side's target: its capability
     * answer, the interims of its registrations and the play status, as
     * BlueZ's monitor decodes them. */
    EXPECT_GE(shared.registrations.load(), 1) << mon;
    EXPECT_GE(shared.playStatusAsks.load(), 1) << mon;
    EXPECT_NE(mon.find("CapabilityCount: 0x02"), std::string::npos) << mon;
    EXPECT_NE(mon.find("PlayStatus: 0x00 (STOPPED)"), std::string::npos) << mon;
    EXPECT_NE(mon.find("PlayStatus: 0x01 (PLAYING)"), std::string::npos) << mon;
}

} // namespace
