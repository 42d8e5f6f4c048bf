/* Linux's Bluetooth stack as the module's peer: the test VM (tools/usbvm)
 * attaches a second controller of the same emulated air (btvirt) through
 * its serial port with btattach, as a Linux host attaches a serial
 * controller, while the module's stack drives its own controller behind the
 * WCN model. Linux pings the module over L2CAP (l2ping); then the module's
 * inquiry finds the VM's controller. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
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
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

struct Shared {
    std::atomic<bool> vmReady{false}, vmListening{false}, vmDone{false};
    UINT8 vmAddr[6] = {};
    std::mutex lock;
    std::string console;
} *gShared;

osiSemaphore_t *gStateSem, *gInquirySem;
std::atomic<bool> gVmFound{false};
std::string gEvents;

std::string section(const std::string &console, const char *name)
{
    const std::string begin = std::string("BTVM-") + name + "-BEGIN", end = std::string("BTVM-") + name + "-END";
    size_t b = console.find(begin), e = console.find(end);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return "";
    return console.substr(b + begin.size(), e - b - begin.size() + end.size() + 4);
}

std::string colon(const UINT8 *a)
{
    char s[18];
    snprintf(s, sizeof(s), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return s;
}

TEST(BtLinuxPeer, BlueZToolsInTheVmReachTheModule)
{
    const char *src = getenv("FW_SOURCE_DIR");
    const std::string runSh = std::string(src != nullptr ? src : FW_SOURCE_DIR) + "/tools/usbvm/run.sh";
    if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0 || access("/usr/bin/l2ping", X_OK) != 0)
        SIM_PEER_MISSING("qemu-system-x86 and bluez (the test VM's Bluetooth tools)");
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    ASSERT_TRUE(sim::wcn::connectController(air.socket("bredr")));

    Shared shared;
    gShared = &shared;
    std::atomic<bool> moduleOn{false};
    std::string moduleAddr;
    std::mutex addrLock;
    /* The VM, once the module is on: its console read line by line. */
    std::thread vm([&] {
        for (int i = 0; i < 60000 && !moduleOn; i++)
            usleep(1000);
        if (!moduleOn)
            return;
        std::string cmd;
        {
            std::lock_guard<std::mutex> g(addrLock);
            cmd = "'" + runSh + "' --bt '" + air.socket("bredr") + "' --append 'usbvm=bt usbvm.btaddr=" + moduleAddr +
                  "' /nonexistent </dev/null 2>&1";
        }
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return;
        char line[1024];
        while (fgets(line, sizeof(line), p) != nullptr) {
            std::lock_guard<std::mutex> g(shared.lock);
            shared.console += line;
            std::cmatch m;
            if (std::regex_search(line, m, std::regex("BTVM-READY ([0-9A-F:]{17})"))) {
                unsigned b[6];
                if (sscanf(m[1].str().c_str(), "%x:%x:%x:%x:%x:%x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]) == 6) {
                    for (int i = 0; i < 6; i++)
                        shared.vmAddr[i] = UINT8(b[i]);
                    shared.vmReady = true;
                }
            }
            if (strstr(line, "BTVM-LISTEN") != nullptr)
                shared.vmListening = true;
            if (strstr(line, "BTVM-DONE") != nullptr)
                shared.vmDone = true;
        }
        pclose(p);
        shared.vmDone = true;
    });

    bool on = false, found = false;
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
        bt_stack_get_interface()->set_visible(MGR_SET_ALL_VISIABLE);
        {
            sim::HostAllocScope host;
            std::lock_guard<std::mutex> g(addrLock);
            moduleAddr = colon(hci_get_controller_info()->bd_addr);
        }
        moduleOn = true;
        /* The VM's tools first; then the module's turn while it listens. */
        for (int i = 0; i < 6000 && !shared.vmListening && !shared.vmDone; i++)
            osiThreadSleep(100);
        if (shared.vmListening) {
            bt_stack_inquiry(0x9E8B33, 4, 0);
            osiSemaphoreTryAcquire(gInquirySem, 30000);
            found = gVmFound;
        }
        for (int i = 0; i < 6000 && !shared.vmDone; i++)
            osiThreadSleep(100);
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
    EXPECT_TRUE(found) << console;
}

} // namespace
