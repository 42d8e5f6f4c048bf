/* The open Bluetooth API end to end against Linux in the test VM (tools/usbvm,
 * "usbvm=btapi"), which attaches a second controller of btvirt's air: the
 * application switches Bluetooth on through the application task, runs an
 * inquiry that finds the VM, lets the VM pair, connects its serial port to the
 * VM's (found through the VM's SDP records), sends the lines of "seq 1 500",
 * which the VM compares, takes the VM's answer as a data event, closes the
 * port and switches Bluetooth off. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_wait.h"
#include "bt_app_task.h"
#include "bt_hci_transport.h"
#include "bt_store.h"
#include "btvirt_peer.h"
#include "h4_relay.h"
#include "linux_vm.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"
#include "zv_bt_spp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The state where three parties meet: the VM's console callback sets the flags and the address,
// the API's event callback fills the fields under "What the API thread saw", and the firmware body
// polls both. The flags are atomic because they are polled without the lock; the event fields are
// written with the lock held.
struct Shared {
    std::atomic<bool> vmReady{false}, vmListening{false}, vmReading{false}, vmReceived{false}, vmSent{false},
        vmDone{false};
    uint8_t vmAddr[6] = {}; /* least significant byte first */
    std::mutex lock;
    std::string console;
    /* What the API thread saw. */
    std::vector<uint32_t> ids;
    std::vector<Bytes> found;
    std::string received;
    // Stays -1 until a connect event with a payload arrives, so a missing payload cannot pass for
    // a real state.
    int32_t connectState = -1;
    Bytes connectAddr;
} *gShared;

// Builds the text that "seq 1 n" prints, one number and a newline per line. For 500 that is 9*2 +
// 90*3 + 401*4 = 1892 bytes, which fits the 16-bit length of the single send below.
std::string lines(int n)
{
    sim::HostAllocScope host;
    std::string s;
    for (int i = 1; i <= n; i++)
        s += std::to_string(i) + "\n";
    return s;
}

// Notes the id of each event and copies what the test needs out of the payload, so no payload
// pointer is kept after the callback returns. param2 carries the payload's address as an integer;
// with zero there, the id still counts but nothing is copied.
void onEvent(zv_event_t *ev, void *)
{
    Shared &s = *gShared;
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(s.lock);
    s.ids.push_back(ev->id);
    if (ev->id == ZORV_BT_INQUIRY_IND && ev->param2 != 0) {
        auto *i = reinterpret_cast<zv_bt_inquiry_info_s *>(uintptr_t(ev->param2));
        s.found.emplace_back(i->addr.addr, i->addr.addr + 6);
    }
    if (ev->id == ZORV_BT_SPP_CONNECT_IND && ev->param2 != 0) {
        auto *i = reinterpret_cast<zv_bt_spp_event_info_t *>(uintptr_t(ev->param2));
        // A later connect event overwrites the state and address of an earlier one.
        s.connectState = i->state;
        s.connectAddr.assign(i->addr.addr, i->addr.addr + 6);
    }
    if (ev->id == ZORV_BT_SPP_RECV_DATA_IND && ev->param2 != 0) {
        auto *d = reinterpret_cast<zv_bt_spp_data_info_t *>(uintptr_t(ev->param2));
        // The length is taken from the event, so the data needs no terminator. Appending joins an
        // answer that arrives in several events.
        s.received.append(reinterpret_cast<const char *>(d->buf), d->dataLen);
    }
}

// Takes the lock itself, so a caller must not already hold it: std::mutex is not recursive.
int count(uint32_t id)
{
    std::lock_guard<std::mutex> g(gShared->lock);
    int n = 0;
    for (uint32_t i : gShared->ids)
        n += i == id;
    return n;
}

/* Waits (bounded, on the firmware's clock) until `done`; stops early when
 * the VM is gone, unless told to wait regardless (the test's checks then
 * say what is missing). A wait that runs out fails with what it waited for. */
template <typename F> bool waitFor(bttest::Waits &w, const std::string &what, F done, int limitMs, bool whileVm = true)
{
    // The result of until() is not used, because it can also end when the VM does. Whether the
    // condition holds is asked again at the end.
    w.until(what, [&] { return done() || (whileVm && gShared->vmDone); }, limitMs);
    if (!done() && whileVm && gShared->vmDone) {
        fprintf(stderr, "[bt wait] module: the VM ended before %s\n", what.c_str());
        fflush(stderr);
    }
    return done();
}

/* The same for the first event `id` from the API. */
bool waitForEvent(bttest::Waits &w, const std::string &what, uint32_t id, int limitMs, bool whileVm = true)
{
    // Recorded events are not consumed, so one that arrives between the API call and this wait
    // still satisfies it.
    return waitFor(w, what, [id] { return count(id) > 0; }, limitMs, whileVm);
}

// Compares six bytes in the order the events deliver them, least significant first. It means
// something only after the VM has reported its address, which is why the inquiry starts after that
// wait.
bool foundVm()
{
    std::lock_guard<std::mutex> g(gShared->lock);
    for (auto &f : gShared->found)
        if (f == Bytes(gShared->vmAddr, gShared->vmAddr + 6))
            return true;
    return false;
}

TEST(BtApiLinuxPeer, InquiryFindsTheVmAndTheSerialPortCarriesDataBothWays)
{
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/bin/rfcomm", X_OK) != 0 ||
        access("/usr/bin/sdptool", X_OK) != 0 || access("/usr/libexec/bluetooth/bluetoothd", X_OK) != 0 ||
        access("/usr/bin/dbus-daemon", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86, bluez and dbus-daemon (the test VM's Bluetooth tools)");
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));
    bttest::H4Relay relay(air.socket("bredr"));

    Shared shared;
    // Set before the VM and the firmware run, since the callbacks go through it. The object is
    // declared before the VM, which holds pointers into it, and so is destroyed after it.
    gShared = &shared;
    const std::string toVm = lines(500);
    bttest::LinuxVm vm(
        relay.path(), &shared.lock, &shared.console,
        [&](const char *line) {
            // The address is written before the flag is set, so whoever sees the flag finds the
            // address complete.
            if (bttest::vmReadyAddress(line, shared.vmAddr))
                shared.vmReady = true;
            if (strstr(line, "BTVM-SPPLISTEN") != nullptr)
                shared.vmListening = true;
            if (strstr(line, "BTVM-SPPREADING") != nullptr)
                shared.vmReading = true;
            if (strstr(line, "BTVM-SPPRECV-END") != nullptr)
                shared.vmReceived = true;
            if (strstr(line, "BTVM-SPPSENT") != nullptr)
                shared.vmSent = true;
            if (strstr(line, "BTVM-DONE") != nullptr)
                shared.vmDone = true;
        },
        &shared.vmDone);

    // A result left at -1 marks a call that was not reached, such as the connect when the VM does
    // not listen.
    int32_t init = -1, start = -1, inquiry = -1, cancel = -1, scan = -1, connect = -1, send = -1, disc = -1,
            stop = -1;
    bool on = false, found = false, connected = false, off = false;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    /* The device database keeps the bond in the module's store: a bond it
     * cannot store is reported to the application as a failure. */
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    auto r = sim::runFirmware([&] {
        bttest::mountStore();
        // A Waits object stops waiting once one of its waits has run out. The closing waits have
        // their own, so a failure earlier does not cut the shutdown short.
        bttest::Waits w("module"), end("module, at the end");
        zv_bt_init();
        bt_ap_init();
        init = zv_bt_spp_init(onEvent);
        start = zv_bt_start();
        on = waitForEvent(w, "the start status event", ZORV_BT_START_STATUS_IND, 20000);
        {
            sim::HostAllocScope host;
            // The VM boots only after Bluetooth is on, because its command line carries the
            // controller's address.
            vm.boot("usbvm=btapi usbvm.btaddr=" + bttest::colonAddress(hci_get_controller_info()->bd_addr));
        }
        waitFor(w, "the VM's controller (BTVM-READY)", [&] { return shared.vmReady.load(); }, 300000);
        inquiry = zv_classic_bt_start_inquiry(ZV_BT_SERVICE_ALL);
        found = waitFor(w, "the inquiry to find the VM", foundVm, 60000);
        cancel = zv_classic_bt_cancel_inquiry();
        scan = zv_classic_bt_set_scanmode(ZV_BT_PAGE_AND_INQUIRY_ENABLE);
        waitFor(w, "the VM's serial port to listen (BTVM-SPPLISTEN)", [&] { return shared.vmListening.load(); },
                300000);
        // Without a listener there is nothing to connect to. The steps are skipped, but the VM's
        // end and the stop still run.
        if (shared.vmListening) {
            zv_bt_addr_s a;
            memcpy(a.addr, shared.vmAddr, 6);
            connect = zv_bt_spp_connect(a);
            connected = waitForEvent(w, "the serial port's connect event", ZORV_BT_SPP_CONNECT_IND, 60000);
            // A connected port does not yet mean that the VM reads from it, so the lines wait for
            // the reader.
            waitFor(w, "the VM's reader on its serial port (BTVM-SPPREADING)", [&] { return shared.vmReading.load(); },
                    30000);
            // The text belongs to the test's scope and outlives the firmware run, so the buffer
            // stays valid even if the send is still pending on return.
            send = zv_bt_spp_data_send(reinterpret_cast<const uint8_t *>(toVm.data()), uint16_t(toVm.size()));
            waitFor(w, "the VM's answer sent (BTVM-SPPSENT)", [&] { return shared.vmSent.load(); }, 60000);
            waitForEvent(w, "the data event with the VM's answer", ZORV_BT_SPP_RECV_DATA_IND, 30000);
            // The first data event may carry just part of the answer; the pause leaves time for
            // the rest to be appended.
            osiThreadSleep(1000);
            disc = zv_bt_spp_disconnect();
            waitForEvent(w, "the serial port's disconnect event", ZORV_BT_SPP_DISCONNECT_IND, 30000);
        }
        // The VM's end is the goal here, not a reason to give up. The stop wait below also passes
        // false: vmDone is normally set by then and would end it at once.
        waitFor(end, "the VM's run to end (BTVM-DONE)", [&] { return shared.vmDone.load(); }, 600000, false);
        stop = zv_bt_stop();
        off = waitForEvent(end, "the stop status event", ZORV_BT_STOP_STATUS_IND, 20000, false);
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    // Copied without the lock, after the VM has been joined.
    const std::string console = shared.console;
    // Keeps at most the last 6000 characters for failure messages: a console of 10000 starts at
    // 4000, one of 1500 at 0.
    const std::string tail = console.substr(console.size() > 6000 ? console.size() - 6000 : 0);
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << "\n" << tail;
    EXPECT_EQ(init, ZV_BT_SUCCESS);
    EXPECT_EQ(start, ZV_BT_SUCCESS);
    ASSERT_TRUE(on);
    ASSERT_TRUE(shared.vmReady) << tail;
    EXPECT_EQ(inquiry, ZV_BT_SUCCESS);
    EXPECT_TRUE(found);
    EXPECT_EQ(cancel, ZV_BT_SUCCESS);
    EXPECT_EQ(scan, ZV_BT_SUCCESS);
    const std::string mon = bttest::vmSection(console, "MON");
    ASSERT_TRUE(shared.vmListening) << bttest::vmSection(console, "PAIR") << mon;
    EXPECT_EQ(connect, ZV_BT_SUCCESS);
    ASSERT_TRUE(connected) << bttest::vmSection(console, "PAIR") << bttest::vmSection(console, "LOG") << mon;
    EXPECT_EQ(shared.connectState, 2);
    EXPECT_EQ(shared.connectAddr, Bytes(shared.vmAddr, shared.vmAddr + 6));
    // Pending is accepted too; whether the lines arrived is decided by the VM's comparison below.
    EXPECT_TRUE(send == ZV_BT_SUCCESS || send == ZV_BT_PENDING) << send;
    const std::string recv = bttest::vmSection(console, "SPPRECV");
    // The 0 belongs to the match: the end marker followed by, say, 1 fails.
    EXPECT_NE(recv.find("BTVM-SPPRECV-END 0"), std::string::npos) << recv << mon;
    EXPECT_EQ(shared.received, "linux says hello\n");
    EXPECT_EQ(disc, ZV_BT_SUCCESS);
    // Exactly one: a repeated disconnect event fails as much as a missing one.
    EXPECT_EQ(count(ZORV_BT_SPP_DISCONNECT_IND), 1);
    EXPECT_NE(bttest::vmSection(console, "HANGUP").find("Disconnected"), std::string::npos) << bttest::vmSection(console, "HANGUP");
    EXPECT_EQ(stop, ZV_BT_SUCCESS);
    EXPECT_TRUE(off);
}

} // namespace
