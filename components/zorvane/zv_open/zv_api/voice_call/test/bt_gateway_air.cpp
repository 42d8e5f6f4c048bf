// The module as hands-free gateway of its own calls, on BlueZ's emulated
// air: the test forks before any firmware runs. The child is the gateway:
// the AT side and the voice-call family with the modem model's world, the
// Bluetooth stack in the gateway role, and the two joined by
// zv_voice_call_bt_gateway_start. The parent is a hands-free unit (this
// stack's hands-free layer) that connects to it, and tells the child's
// world what the network does (a call rings, the far end hangs up, the
// registration changes) by bytes on a pipe; in the call it sets its gain. The unit's callbacks are
// logged; the child hands back what its world saw.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_hfp.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "forked_stack.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_voice_call.h"

namespace {

namespace world = sim::modem::world;

constexpr UINT8 kOwner = 30;
enum : UINT16 { kConnect = 0x7101, kAnswer, kHangUp, kDial, kVolume, kRelease };
/* The parent's words to the child's world. */
constexpr char kRing = 'c', kFarEndHangsUp = 'h', kRoaming = 'r';

struct Side {
    std::mutex lock;
    std::vector<std::string> log;
    UINT8 peer[6] = {};
} *gSide;

osiSemaphore_t *gStateSem;
void onState(bt_state_t) { osiSemaphoreRelease(gStateSem); }

void note(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gSide->lock);
    gSide->log.push_back(s);
}

int count(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gSide->lock);
    int n = 0;
    for (auto &e : gSide->log)
        n += e == s;
    return n;
}

/* Waits on the firmware's clock for the n-th entry `s` (a guard against a
 * hang, not a verdict). */
bool waitFor(const std::string &s, int n = 1)
{
    for (int i = 0; i < 6000 && count(s) < n; i++)
        osiThreadSleep(10);
    return count(s) >= n;
}

std::string num(int v) { return std::to_string(v); }

/* The hands-free unit's callbacks. */
const bt_hfp_cb_t kUnitCallbacks = {
    [](bt_conn_t *c) { note("slc " + num(bt_hfp_record_of(c)->slc_status)); },
    [](bt_conn_t *) { note("slc down"); },
    [](bt_conn_t *, UINT8 ind, UINT8 v) { note("ciev " + num(ind) + " " + num(v)); },
    [](bt_conn_t *) { note("ring"); },
    nullptr,
    nullptr,
    [](bt_conn_t *, const char *n, UINT8 type) { note(std::string("clip ") + n + " " + num(type)); },
    [](bt_conn_t *, UINT8, UINT8 idx, UINT8 dir, UINT8 st, UINT8, UINT8, const char *n, UINT8) {
        note("clcc " + num(idx) + " " + num(dir) + " " + num(st) + " " + (n != nullptr ? n : "-"));
    },
    nullptr,
    nullptr,
    [](bt_conn_t *, const char *text, UINT16 len) { note("at " + std::string(text, len)); },
    nullptr,
    nullptr,
    [](bt_conn_t *, UINT8 code, UINT8 detail) { note("error " + num(code) + " " + num(detail)); },
};

/* The unit's steps, on the Bluetooth Task. */
void owner(module_message_t *msg)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(gSide->peer);
    switch (msg->msg_id) {
    case kConnect:
        c = bt_stack_conn_alloc(gSide->peer);
        note("connect " + num(hfp_connect_req(c, 8)));
        break;
    case kAnswer: hfp_at_cmd_send(c, HFP_CMD_ATA, HFP_AT_PLAIN, nullptr); break;
    case kHangUp: hfp_at_cmd_send(c, HFP_CMD_CHUP, HFP_AT_PLAIN, nullptr); break;
    case kDial: {
        const char *line = "ATD5551234;\r";
        hfp_send_raw_data(c, reinterpret_cast<const UINT8 *>(line), UINT16(strlen(line)));
        break;
    }
    case kVolume:
        /* The gain with its awaited result marked, as the interface does. */
        hfp_at_cmd_send(c, HFP_CMD_VGS, HFP_AT_SET, "9");
        if (bt_hfp_t *r = bt_hfp_record_of(c); r != nullptr)
            r->cmd_pending_index = HFP_CMD_VGS;
        break;
    case kRelease: hfp_release_slc(c); break;
    default: break;
    }
}

/* The stack up on the bridged controller; the profile's channels without
 * security (the two sides do not pair). */
bool stackOn(bool gateway)
{
    gStateSem = osiSemaphoreCreate(8, 0);
    bt_ap_init(bt_port_hal_interface());
    bt_stack_callbacks_t cbs = {onState, nullptr};
    bt_stack_init(bt_stack_default_config(), &cbs);
    bt_chip_startup();
    if (gateway) {
        if (zv_voice_call_bt_gateway_start(0) != ZV_VC_SUCCESS)
            return false;
    } else {
        hfp_set_role(BT_HFP_ROLE_HF);
        bt_hfp_cb_register(&kUnitCallbacks);
    }
    bt_stack_enable();
    const bool on = osiSemaphoreTryAcquire(gStateSem, 20000);
    for (UINT16 ch = 1; ch <= 4; ch++)
        bt_stack_register_service_securitylevel(2, ch, 0);
    bt_main_set_module(kOwner, nullptr, owner);
    bt_stack_write_scan_enable(0x02);
    return on;
}

void stackOff()
{
    osiThreadSleep(300);
    bt_stack_disable();
    osiSemaphoreTryAcquire(gStateSem, 20000);
    bt_chip_shutdown();
}

/* The child: the gateway with its world. It sends its address, reads the
 * unit's, does what the parent's bytes say to its world until the parent
 * closes the pipe, then sends what the world's calls were and leaves. */
[[noreturn]] void gateway(const std::string &socket, int toParent, int fromParent)
{
    Side side;
    gSide = &side;
    world::reset();
    world::install();
    memfs::init(&attest::gDisk);
    std::atomic<bool> stop{false}, gotPeer{false};
    std::thread watcher([&] {
        gotPeer = bttest::readAll(fromParent, side.peer, 6);
        char c;
        while (read(fromParent, &c, 1) > 0) {
            if (c == kRing)
                world::incomingCall(0, "+15550001");
            else if (c == kFarEndHangsUp)
                world::remoteHangUp(0);
            else if (c == kRoaming)
                world::setRegistration(0, world::Reg::Roaming);
        }
        stop = true;
    });
    bool ok = sim::wcn::connectController(socket);
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        attest::startSettingsAndModem();
        attest::openUart1Channel();
        attest::startNetworkAndAnnounce();
        attest::settleWithoutEcho();
        zorv_cfw_init_done[0] = 7;
        if (!ok || !stackOn(true)) {
            bttest::writeAll(toParent, "\0\0\0\0\0\0", 6);
            return;
        }
        bttest::writeAll(toParent, hci_get_controller_info()->bd_addr, 6);
        std::string last = "calls 0";
        bool voice = false;
        while (!stop) {
            osiThreadSleep(10);
            /* The world's calls as they change, for the parent's check. */
            const world::SimWorld s = world::snapshot(0);
            sim::HostAllocScope host;
            std::string line = "calls " + num(int(s.calls.size()));
            for (auto &c : s.calls)
                line += " " + c.number;
            if (line != last) {
                last = line;
                std::lock_guard<std::mutex> g(side.lock);
                side.log.push_back(line);
            }
            /* The voice link as the gateway's controller reports it. */
            const bt_conn_t *unit = bt_stack_find_conn_by_addr(side.peer);
            const bool up = unit != nullptr && unit->acl.scoState == SCO_STATE_UP;
            if (up != voice) {
                voice = up;
                std::lock_guard<std::mutex> g(side.lock);
                side.log.push_back(up ? "sco up" : "sco down");
            }
        }
        stackOff();
    }, paced);
    watcher.join();
    sim::wcn::disconnectController();
    bttest::sendLogAndExit(toParent, r.finished, side.log);
}

struct AirRun {
    std::vector<std::string> unit;
    std::string gateway;
    bool finished = false, gotAddr = false, on = false, slc = false, rang = false, answered = false, volume = false,
         hungUp = false, dialled = false, farEndHungUp = false, roaming = false, released = false, childOk = false;
};

void runAir(const bttest::BtVirt &air, AirRun &out)
{
    bttest::ForkedStack child;
    ASSERT_TRUE(child.start([&](int toParent, int fromParent) { gateway(air.socket("bredr"), toParent, fromParent); }));

    Side side;
    gSide = &side;
    out.gotAddr = bttest::readAll(child.fromChild(), side.peer, 6);
    const bool bridged = sim::wcn::connectController(air.socket("bredr"));
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        out.on = bridged && stackOn(false);
        if (!out.on || !out.gotAddr)
            return;
        bttest::writeAll(child.toChild(), hci_get_controller_info()->bd_addr, 6);
        auto step = [](UINT16 id) { host_send_message(id, kOwner, kOwner, 0, nullptr); };
        auto tellWorld = [&](char c) { bttest::writeAll(child.toChild(), &c, 1); };
        step(kConnect);
        out.slc = waitFor("slc 2");
        if (!out.slc)
            return;
        for (int i = 0; i < 3000; i++) {
            bt_hfp_t *rec = bt_hfp_record_of(bt_stack_find_conn_by_addr(gSide->peer));
            if (rec != nullptr && rec->cmd_pending_index == 0)
                break;
            osiThreadSleep(10);
        }
        tellWorld(kRing);
        out.rang = waitFor("ring") && waitFor("clip +15550001 145");
        step(kAnswer);
        out.answered = waitFor("ciev 2 1");
        step(kVolume);
        for (int i = 0; i < 3000 && !out.volume; i++) {
            osiThreadSleep(10);
            bt_hfp_t *rec = bt_hfp_record_of(bt_stack_find_conn_by_addr(gSide->peer));
            out.volume = rec != nullptr && rec->cmd_pending_index == 0;
        }
        step(kHangUp);
        out.hungUp = waitFor("ciev 2 0", 2);
        step(kDial);
        out.dialled = waitFor("ciev 3 2") && waitFor("ciev 2 1", 2);
        tellWorld(kFarEndHangsUp);
        out.farEndHungUp = waitFor("ciev 2 0", 3);
        tellWorld(kRoaming);
        out.roaming = waitFor("ciev 7 1");
        step(kRelease);
        out.released = waitFor("slc down");
        stackOff();
    }, paced);
    sim::wcn::disconnectController();
    int status = 0;
    out.gateway = child.finish(&status);
    out.finished = r.finished;
    out.childOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.unit = side.log;
}

/* Only the entries the gateway's calls and indicators make (the SLC's
 * seven indicator values come first and are checked apart). */
std::vector<std::string> callEntries(const std::vector<std::string> &log)
{
    std::vector<std::string> out;
    bool afterSlc = false;
    int rings = 0, clips = 0;
    for (auto &e : log) {
        if (e == "slc 2") {
            afterSlc = true;
            continue;
        }
        /* The signal follows the model's figures; RING repeats every 5 s
         * until the answer, however fast the host is. */
        if (!afterSlc || e.rfind("ciev 6 ", 0) == 0 || (e == "ring" && rings++ > 0) ||
            (e.rfind("clip ", 0) == 0 && clips++ > 0))
            continue;
        out.push_back(e);
    }
    return out;
}

TEST(BtGatewayAir, TheUnitSeesAnswersMakesAndEndsTheWorldsCalls)
{
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    AirRun run;
    runAir(air, run);
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(run.gotAddr);
    ASSERT_TRUE(run.on);
    EXPECT_TRUE(run.slc);
    EXPECT_TRUE(run.rang);
    EXPECT_TRUE(run.answered);
    EXPECT_TRUE(run.volume); /* the gateway's OK to the unit's gain */
    EXPECT_TRUE(run.hungUp);
    EXPECT_TRUE(run.dialled);
    EXPECT_TRUE(run.farEndHungUp);
    EXPECT_TRUE(run.roaming);
    EXPECT_TRUE(run.released);
    EXPECT_TRUE(run.childOk);
    EXPECT_EQ(callEntries(run.unit),
              (std::vector<std::string>{"ciev 3 1", "ring", "clip +15550001 145", "ciev 2 1", "ciev 3 0",
                                        "ciev 2 0", "ciev 3 2", "ciev 2 1", "ciev 3 0", "ciev 2 0", "ciev 7 1",
                                        "slc down"}))
        << ::testing::PrintToString(run.unit);
    /* The world's calls: the one that rang, the one the unit dialled, and
     * none at the end (the moment between the two may be too short for
     * the child's look). */
    std::string calls, lastCalls, lastVoice;
    int voiceUp = 0;
    std::istringstream lines(run.gateway);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("sco ", 0) == 0) {
            lastVoice = l;
            voiceUp += l == "sco up";
            continue;
        }
        lastCalls = l;
        if (l != "calls 0")
            calls += l + "\n";
    }
    /* The child looks at the world in host time: on a busy host the dialled
     * call, short-lived, can come and go between two looks (the unit's own
     * record above shows it placed and ended). What it saw is in order. */
    EXPECT_TRUE(calls == "calls 1 +15550001\ncalls 1 5551234\n" || calls == "calls 1 +15550001\n") << run.gateway;
    EXPECT_EQ(lastCalls, "calls 0") << run.gateway;
    /* The voice link came up with an active call and is down at the end
     * (a short one may come and go between two looks). */
    EXPECT_GE(voiceUp, 1) << run.gateway;
    EXPECT_EQ(lastVoice, "sco down") << run.gateway;
}

} // namespace
