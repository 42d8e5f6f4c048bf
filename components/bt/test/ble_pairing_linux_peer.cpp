/* LE pairing against Linux's Bluetooth stack in the test VM, over the
 * emulated LE air, by the methods the Secure Connections Just Works run
 * (ble_linux_peer.cpp) leaves out: legacy Just Works and legacy passkey
 * entry, Secure Connections passkey entry, and pairings the module starts
 * itself: as peripheral with a Security Request, and as central, connecting
 * to the VM's advertising. The module has a keyboard
 * and a display; BlueZ's agent in the VM changes its IO capability between
 * the runs, and its passkey (shown on the VM's console) is what the test
 * types on the module's side (and its agent accepts the pairing that the
 * module asks for). Before each pairing the VM writes the
 * module's control characteristic, which chooses legacy or Secure
 * Connections, makes the module ask for security, or sends it to connect
 * to the VM as central once the link is down. After each pairing the
 * module stores the bond, and the next connection (the VM's, or the
 * module's own as central) is encrypted from the stored keys without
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
#include <vector>

#include "ble_smp.h"
#include "ble_stack_interface.h"
#include "bounded_wait.h"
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

/* What the module went through, in order: "ask<mode>" for each question
 * the pairing put to the user, "paired<code>", "saved<result>" and "enc"
 * for each link encrypted from a stored bond. */
std::mutex gLock;
std::vector<std::string> gTimeline;
void note(const std::string &what)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gLock);
    gTimeline.push_back(what);
}

osiSemaphore_t *gStateSem;
/* The question waiting for the user (0 none) and its link. */
std::atomic<int> gAsked{0};
std::atomic<ble_conn_t *> gAskedConn{nullptr};
/* The control characteristic's last command, taken by the module's loop. */
std::atomic<int> gCommand{0};
std::atomic<ble_conn_t *> gCommandConn{nullptr};
/* The LE link now (nullptr when none), and pairings finished. */
std::atomic<ble_conn_t *> gLink{nullptr};
std::atomic<int> gPairingsDone{0};
/* The passkeys the VM showed: the newest and how many so far. */
std::atomic<unsigned> gShownPasskey{0}, gShownCount{0};

UINT8 gSvc[2] = {0xF0, 0xFF};
UINT8 gDecl[5] = {0x08, 0, 0, 0xF1, 0xFF};
UINT8 gControl[1];

bool gCentralRun = false; /* the module connects itself (no advertising) */

void onConnState(ble_conn_t *c, UINT8)
{
    gLink = c->acl.acl_state == 1 ? c : nullptr;
    if (c->acl.acl_state != 1 && !gCentralRun)
        ble_stack_set_adv_enable(1); /* connectable again for the next one */
}

void onConfirm(ble_conn_t *c, UINT8 mode, UINT32)
{
    note("ask" + std::to_string(mode));
    if (mode == 3 || mode == 8) {
        /* Passkey entry: the module's user types what the VM shows. */
        gAskedConn = c;
        gAsked = mode;
        return;
    }
    ble_smp_user_confirm(c, mode, 0);
}

void onPaired(ble_conn_t *c, UINT8 code)
{
    note("paired" + std::to_string(code));
    gPairingsDone++;
    if (code == PAIR_SUCCESS)
        note("saved" + std::to_string(DB_SaveBleSmpPairedInfo(c)));
}

void onEncrypt(ble_conn_t *, UINT8 err)
{
    if (err == 0)
        note("enc");
}

int onControl(ble_conn_t *c, att_list_t *)
{
    gCommandConn = c;
    gCommand = gControl[0];
    return 0;
}

/* The module's settings for each command of the control characteristic:
 * keyboard and display, bonding with MITM, legacy (1) or Secure
 * Connections (2); 3 and 4 without MITM (the VM has no input or output
 * then): 3 starts the pairing from this side at once, 4 once this side
 * has connected to the VM as central. */
void applyCommand(int command, ble_conn_t *c)
{
    const UINT8 authReq = command == 1 ? 0x05 : command == 2 ? 0x0D : 0x09;
    smp_config_t *cfg = ble_stack_smp_config();
    cfg->ioCap = 4;
    cfg->authReq = authReq;
    if (command == 3 && c != nullptr) {
        /* Without MITM the new bond is weaker than the passkey runs' one:
         * the module's user confirms the re-pairing, or it is refused. */
        ble_smp_confirm_repairing(c);
        note("start" + std::to_string(ble_smp_start_pairing(c)));
    }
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

/* A console line without its terminal colour codes. */
std::string plain(const char *line)
{
    static const std::regex kEscape("\x1b\\[[0-9;]*[A-Za-z]|\x01|\x02");
    return std::regex_replace(std::string(line), kEscape, "");
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(BlePairingLinuxPeer, LegacyAndPasskeyPairingsAndTheModulesSecurityRequestBondWithBlueZ)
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
        gTimeline.clear();
    }

    std::atomic<bool> vmDone{false};
    std::string advAddr, console;
    std::mutex lock;
    /* The VM, once the module advertises: its console read line by line,
     * the passkeys it shows taken as they come. */
    static const std::regex kPasskey("Passkey: ([0-9]{6})");
    bttest::LinuxVm vm(
        relay.path(), &lock, &console,
        [&](const char *line) {
            const std::string text = plain(line);
            std::smatch m;
            if (std::regex_search(text, m, kPasskey)) {
                const unsigned v = unsigned(std::stoul(m[1].str()));
                if (gShownCount == 0 || v != gShownPasskey) {
                    gShownPasskey = v;
                    gShownCount++;
                }
            }
        },
        &vmDone);

    bool on = false;
    UINT8 storedCount = 0;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    paced.limitMs = 900000;
    auto r = sim::runFirmware([&] {
        bttest::Waits w("module");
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
        applyCommand(2, nullptr);
        bt_chip_startup();
        bt_stack_enable();
        on = osiSemaphoreTryAcquire(gStateSem, 20000);
        if (!on)
            w.fail("waited 20000 ms of firmware time for the stack to switch on, in vain");
        static ble_gatt_element_t e[3] = {
            {2, BLE_PERM_READ, 0x2800, 0x09 | (2u << 22), gSvc, nullptr, nullptr},
            {5, BLE_PERM_READ, 0x2803, 0x03, gDecl, nullptr, nullptr},
            {1, BLE_PERM_WRITE, 0xFFF1, BLE_FMT_UUID16 | BLE_FMT_FIXED, gControl, onControl, nullptr},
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
            vm.boot("usbvm=blepair usbvm.btaddr=" + advAddr);
        }
        /* The module's user: settings as the VM's control writes ask, and
         * each passkey typed once the pairing asks for it and the VM has
         * shown a new one. */
        unsigned typed = 0;
        UINT8 vmAddr[6] = {};
        UINT8 vmAddrType = 0;
        enum { kIdle, kLinkDown, kPairing, kPaired, kAgain, kEncrypted } central = kIdle;
        int pairingsBefore = 0;
        int rounds = 0;
        for (; rounds < 20000 && !vmDone; rounds++) {
            if (const int command = gCommand.exchange(0)) {
                applyCommand(command, gCommandConn);
                if (command == 4 && gCommandConn != nullptr) {
                    memcpy(vmAddr, gCommandConn.load()->dev.interim_addr, 6);
                    vmAddrType = gCommandConn.load()->dev.interim_addr_type;
                    /* The VM forgets this side before the run: so does the
                     * module's user (else the module, as central, would
                     * encrypt with the old bond at once). */
                    note("forget" + std::to_string(DB_RemoveBlePairedInfo(gCommandConn.load()->dev.addr)));
                    gCentralRun = true;
                    ble_stack_set_adv_enable(0);
                    central = kLinkDown;
                }
            }
            /* As central: connect to the VM once the link is down, pair,
             * leave, connect again (encrypted from the bond), leave. */
            ble_conn_t *link = gLink;
            if ((central == kLinkDown || central == kPaired) && link == nullptr) {
                ble_conn_param_t cp = {0x30, 0x30, 0, vmAddrType, {}, d->addr_type, 0x18, 0x28, 0, 0x48, 0, 0};
                memcpy(cp.peer_addr, vmAddr, 6);
                note("connect" + std::to_string(ble_stack_create_connect(&cp)));
                central = central == kLinkDown ? kPairing : kAgain;
                pairingsBefore = gPairingsDone;
                w.until("the module's connection to the VM as central",
                        [&] { return gLink.load() != nullptr || vmDone.load(); }, 60000);
                link = gLink;
                if (link != nullptr && central == kPairing)
                    note("start" + std::to_string(ble_smp_start_pairing(link)));
            } else if (central == kPairing && gPairingsDone > pairingsBefore && link != nullptr) {
                osiThreadSleep(1000);
                ble_stack_disconnect(link, 0x13);
                central = kPaired;
            } else if (central == kAgain && link != nullptr && (link->dev.device_state & BLE_DEV_BONDED_MASK) &&
                       link->acl.role == 1) {
                osiThreadSleep(3000);
                ble_stack_disconnect(link, 0x13);
                central = kEncrypted;
            }
            if (gAsked != 0 && gShownCount > typed) {
                typed = gShownCount;
                const int mode = gAsked.exchange(0);
                ble_smp_user_confirm(gAskedConn, UINT8(mode), gShownPasskey);
            }
            osiThreadSleep(50);
        }
        if (!vmDone)
            fprintf(stderr, "[bt wait] module: waited %d rounds of 50 ms of firmware time for the VM's run to end "
                            "(BTVM-DONE), in vain\n", rounds);
        if (bt_stack_storage_t *db = DB_GetStorage())
            storedCount = db->le_paired_count;
        bt_stack_disable();
        if (!osiSemaphoreTryAcquire(gStateSem, 20000))
            fprintf(stderr, "[bt wait] module: waited 20000 ms of firmware time for the stack to switch off, "
                            "in vain\n");
        bt_chip_shutdown();
    }, paced);
    vm.join();
    sim::wcn::disconnectController();
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(on);
    const std::string pair = section(console, "PAIR"), why = section(console, "MON") + section(console, "LOG");
    ASSERT_NE(console.find("BTVM-READY"), std::string::npos) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
    std::string timeline;
    {
        std::lock_guard<std::mutex> g(gLock);
        for (auto &t : gTimeline)
            timeline += t + " ";
    }
    /* Legacy Just Works, legacy passkey (typed on the module), Secure
     * Connections passkey (typed on the module), then the module's own
     * Security Request answered by a Secure Connections Just Works pairing,
     * then the module as central connecting and pairing (Secure
     * Connections, Just Works); each bond stored and the next connection
     * encrypted from it, the module's own reconnection as central too
     * (BlueZ's Security Request, which races with the module's encryption
     * from the bond, must not make it pair again). What follows the last
     * encrypted connection (the VM's BlueZ may ask once more while the
     * module is switched off at the end, on a loaded host) is past the
     * scenario. */
    const std::string scenario = "ask1 paired255 saved0 enc "
                                 "ask3 paired255 saved0 enc "
                                 "ask8 paired255 saved0 enc "
                                 "start0 ask5 paired255 saved0 enc "
                                 "forget0 connect0 start0 ask5 paired255 saved0 connect0 enc ";
    EXPECT_EQ(timeline.substr(0, scenario.size()), scenario) << timeline << pair << why;
    EXPECT_EQ(count(pair, "Pairing successful"), 3u) << pair;
    EXPECT_GE(count(pair, "Bonded: yes"), 8u) << pair;
    EXPECT_GE(gShownCount.load(), 2u);
    EXPECT_EQ(storedCount, 1);
}

} // namespace
