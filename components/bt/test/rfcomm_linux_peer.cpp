/* Linux's RFCOMM as the module's peer: the test VM (tools/usbvm) attaches a
 * second controller of btvirt's air, as in the Linux-peer test. The VM's
 * rfcomm tool connects a serial port (/dev/rfcomm0) to the module's Serial
 * Port Profile channel, writes the lines of "seq 1 600" and reads back what
 * the module echoes; the module compares what it took. Then the module
 * connects an RFCOMM port of its own to the VM's channel 3 (rfcomm listen)
 * and sends the lines of "seq 1 3000" in one burst: Linux's seven initial credits run
 * out, the writes wait for its credits and go on; the VM compares, and the
 * module closes the channel, which the VM sees as a hang-up. */
#include <gtest/gtest.h>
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
#include "bt_mgr.h"
#include "bt_rfcomm.h"
#include "bt_spp.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "h4_relay.h"
#include "linux_vm.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

constexpr UINT8 kOwner = 31;  /* the test's RFCOMM client port */
constexpr UINT8 kVmChannel = 3; /* rfcomm listen in the VM */
constexpr UINT16 kConnect = 0x7101, kSend = 0x7102, kClose = 0x7103;

struct Shared {
    std::atomic<bool> vmReady{false}, vmListening{false}, vmReading{false}, vmReceived{false}, vmDone{false};
    bool sending = false;
    UINT8 vmAddr[6] = {};
    std::mutex lock;
    std::string console;
    /* The module's serial port (Bluetooth Task only, read after the run). */
    bt_conn_t *sppConn = nullptr;
    UINT16 sppPort = 0;
    std::vector<UINT8> sppReceived, echoPending;
    UINT16 lastRemaining = 0;
    std::atomic<int> sppConnected{0}, sppDisconnected{0}, sppRetries{0}, sppFlowGo{0};
    /* The module's client port to the VM. */
    std::atomic<int> cliConnect{-1}, cliStatus{-1}, cliFlowStops{0}, cliFlowGo{0}, cliDisc{-1}, cliClose{-1};
    std::atomic<UINT8> cliDlci{0};
    std::atomic<UINT16> cliFrame{0};
    std::atomic<size_t> cliSent{0};
} *gShared;

/* The lines of "seq 1 n". */
std::string lines(int n)
{
    sim::HostAllocScope host;
    std::string s;
    for (int i = 1; i <= n; i++)
        s += std::to_string(i) + "\n";
    return s;
}
/* What the VM sends to the module's serial port. */
const std::string &expected()
{
    static const std::string s = lines(600);
    return s;
}
/* What the module sends to the VM: more frames than Linux's initial credits. */
const std::string &burst()
{
    static const std::string s = lines(3000);
    return s;
}

std::string section(const std::string &console, const char *name) { return bttest::vmSection(console, name); }

std::string colon(const UINT8 *a) { return bttest::colonAddress(a); }

/* The echo: what the serial port took goes back, as far as credits let it. */
void pumpEcho()
{
    Shared &s = *gShared;
    while (!s.echoPending.empty() && s.sppConn != nullptr) {
        const UINT16 n = UINT16(std::min<size_t>(s.echoPending.size(), 1000));
        s.lastRemaining = 0;
        const int r = spp_send_data_to_peer(s.sppConn, s.echoPending.data(), n, s.sppPort);
        sim::HostAllocScope host;
        if (r == 0) {
            s.echoPending.erase(s.echoPending.begin(), s.echoPending.begin() + n);
        } else if (r == BT_RETRY) {
            s.sppRetries++;
            s.echoPending.erase(s.echoPending.begin(), s.echoPending.begin() + (n - s.lastRemaining));
            break;
        } else {
            break;
        }
    }
}

const bt_spp_cb_t kSppCallbacks = {
    [](bt_conn_t *c, UINT8 state, UINT16) {
        if (state == BTSPP_CONNECTION_STATE_CONNECTED) {
            gShared->sppConn = c;
            if (bt_spp_t *p = bt_spp_port_of(c))
                gShared->sppPort = p->now_port;
            gShared->sppConnected++;
        } else {
            gShared->sppDisconnected++;
        }
    },
    [](UINT16, const UINT8 *data, UINT16 length) {
        {
            sim::HostAllocScope host;
            gShared->sppReceived.insert(gShared->sppReceived.end(), data, data + length);
            gShared->echoPending.insert(gShared->echoPending.end(), data, data + length);
        }
        pumpEcho();
    },
    [](UINT8 flow) {
        if (flow) {
            gShared->sppFlowGo++;
            pumpEcho();
        }
    },
    nullptr,
    [](UINT16 remaining) { gShared->lastRemaining = remaining; },
};

void pumpClient()
{
    Shared &s = *gShared;
    const std::string &data = burst();
    while (s.sending && s.cliSent < data.size() && s.cliFrame > 0) {
        const UINT16 n = UINT16(std::min<size_t>(s.cliFrame, data.size() - s.cliSent));
        hci_data_t *b = nullptr;
        if (rse_get_write_buffer(s.vmAddr, s.cliDlci, n, 1, &b) != 0)
            return;
        memcpy(b->data, data.data() + s.cliSent, n);
        b->len = n;
        const int r = rse_write(s.vmAddr, s.cliDlci, b);
        if (r != 0) {
            rse_free_write_buffer(b);
            if (r == BT_FLOWCTRL)
                s.cliFlowStops++;
            return;
        }
        s.cliSent += n;
    }
}

void owner(module_message_t *msg)
{
    Shared &s = *gShared;
    switch (msg->msg_id) {
    case kConnect: s.cliConnect = rse_cliconnect_port(s.vmAddr, kVmChannel, 667, kOwner); return;
    case kSend:
        s.sending = true;
        pumpClient();
        return;
    case kClose: s.cliClose = rse_clidisconnect_port(s.vmAddr, kVmChannel); return;
    case RSE_CONNECT_IND: osi_free(msg->data); return;
    default: break;
    }
    if (msg->length < sizeof(st_t_RSE_Msg_Para_t))
        return;
    st_t_RSE_Msg_Para_t m;
    memcpy(&m, msg->data, sizeof(m));
    switch (msg->msg_id) {
    case RSE_CONNECT_CFM:
        s.cliDlci = m.dlci;
        s.cliFrame = m.max_frame_size;
        s.cliStatus = m.status;
        if (m.status == 0)
            pumpClient();
        break;
    case RSE_FLOW_IND:
        if (m.status == 1) {
            s.cliFlowGo++;
            pumpClient();
        }
        break;
    case RSE_DATA_IND: rse_free_write_buffer(m.p_buf); break;
    case RSE_DISCONNECT_IND: s.cliDisc = m.status; break;
    default: break;
    }
}

TEST(BtRfcommLinuxPeer, SerialPortAndRfcommDataGoBothWaysWithLinux)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/bin/rfcomm", X_OK) != 0 ||
        access("/usr/bin/l2ping", X_OK) != 0 || access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 ||
        access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez and dbus-daemon (the test VM's Bluetooth tools)");
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));
    bttest::H4Relay relay(air.socket("bredr"));

    Shared shared;
    gShared = &shared;
    (void)expected();
    (void)burst();
    std::string moduleAddr;
    UINT8 channel = 0;
    /* The VM, once the module is on: its console read line by line. */
    const std::vector<bttest::VmMarker> markers = {{"BTVM-RFLISTEN", &shared.vmListening},
                                                   {"BTVM-RFREADY", &shared.vmReading},
                                                   {"BTVM-RECV-END", &shared.vmReceived}};
    bttest::LinuxVm vm(relay.path(), &shared.lock, &shared.console,
                       bttest::vmMarkers(shared.vmAddr, &shared.vmReady, &shared.vmDone, markers), &shared.vmDone);

    bool on = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        on = bttest::classicStackUp();
        btspp_get_interface()->init(&kSppCallbacks);
        bt_main_set_module(kOwner, nullptr, owner);
        /* The VM pairs with no one: the test's channels ask for no security. */
        bt_stack_register_service_securitylevel(2, bt_spp_server_channel(), 0);
        bt_stack_register_service_securitylevel(2, kVmChannel, 0);
        bt_stack_get_interface()->set_visible(MGR_SET_ALL_VISIABLE);
        {
            sim::HostAllocScope host;
            moduleAddr = colon(hci_get_controller_info()->bd_addr);
            channel = bt_spp_server_channel();
            vm.boot("usbvm=rfcomm usbvm.btaddr=" + moduleAddr + " usbvm.rfch=" + std::to_string(channel));
        }
        bttest::waitOnVm(6000, shared.vmDone, [&] { return shared.vmListening.load(); });
        if (shared.vmListening) {
            host_send_message(kConnect, kOwner, kOwner, 0, nullptr);
            bttest::waitOnVm(900, shared.vmDone, [&] { return shared.vmReading.load(); });
            host_send_message(kSend, kOwner, kOwner, 0, nullptr);
            bttest::waitOnVm(900, shared.vmDone, [&] { return shared.vmReceived.load(); });
            host_send_message(kClose, kOwner, kOwner, 0, nullptr);
            for (int i = 0; i < 300 && shared.cliDisc == -1; i++)
                osiThreadSleep(100);
        }
        bttest::waitForVmEnd(6000, shared.vmDone);
        bttest::classicStackDown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    const std::string console = shared.console;
    ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                            << " timed out " << r.timedOut << " watchdog " << r.watchdogReset << " up "
                            << r.upTimeMs << "\n"
                            << bttest::consoleTail(console, 3000);
    ASSERT_TRUE(on);
    ASSERT_TRUE(shared.vmReady) << bttest::consoleTail(console, 4000);
    const std::string mon = section(console, "MON");
    /* The VM's serial port to the module's: the lines there and back. */
    const std::string echo = section(console, "ECHO");
    EXPECT_NE(channel, 0);
    EXPECT_EQ(shared.sppConnected.load(), 1) << echo << mon;
    EXPECT_EQ(std::string(shared.sppReceived.begin(), shared.sppReceived.end()), expected()) << echo;
    EXPECT_NE(echo.find("BTVM-ECHO-END 0"), std::string::npos) << echo << mon;
    EXPECT_EQ(shared.sppDisconnected.load(), 1) << echo;
    /* The module's port to the VM: a burst that runs out of Linux's
     * credits, waits for more, and arrives whole. */
    const std::string recv = section(console, "RECV");
    EXPECT_EQ(shared.cliConnect.load(), BT_PENDING);
    EXPECT_EQ(shared.cliStatus.load(), 0) << recv << mon;
    EXPECT_EQ(shared.cliSent.load(), burst().size()) << recv;
    EXPECT_GE(shared.cliFlowStops.load(), 1);
    EXPECT_GE(shared.cliFlowGo.load(), 1);
    EXPECT_NE(recv.find("BTVM-RECV-END 0"), std::string::npos) << recv << mon;
    EXPECT_EQ(shared.cliClose.load(), 0);
    EXPECT_EQ(shared.cliDisc.load(), 0);
    EXPECT_NE(section(console, "HANGUP").find("Disconnected"), std::string::npos) << section(console, "HANGUP");
}

} // namespace
