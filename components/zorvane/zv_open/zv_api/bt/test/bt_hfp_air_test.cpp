/* The open hands-free API against an audio gateway on BlueZ's emulated air:
 * the test forks before any firmware runs; the child runs this host stack as
 * the gateway (scripted in its callbacks, as a phone would answer) on one
 * emulated controller, the parent runs the module through the application
 * task and the open API as the hands-free unit on another. The unit
 * connects (ACL link, SDP, RFCOMM, service level connection), the gateway
 * rings it (indicators, RING, caller id), the application answers, sets
 * the gains, hangs up, dials and hangs up again, then disconnects. The
 * audio device's voice-path calls are recorded (the linker wraps them); the
 * gateway's log comes back through a pipe. */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "bt_app_task.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_hfp.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "bt_store.h"
#include "btvirt_peer.h"
#include "forked_stack.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"
#include "zv_bt.h"
#include "zv_bt_hfp.h"

namespace {

constexpr UINT8 kOwner = 30;
enum : UINT16 { kRingMe = 0x7201 };

std::mutex gLock;
std::vector<std::string> *gLog;
std::vector<std::string> gAudio; /* the audio device's calls (Bluetooth task) */
UINT8 gPeer[6];

void note(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gLock);
    gLog->push_back(s);
}

int count(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gLock);
    int n = 0;
    for (auto &e : *gLog)
        n += e == s;
    return n;
}

/* This side's waits (each bounded, a failure said). */
bttest::Waits *gWaits;

/* Waits on the firmware's clock for the n-th entry `s` (the 0th is there
 * at once: no wait). */
bool waitFor(const std::string &s, int n = 1)
{
    return gWaits->until("\"" + s + "\"" + (n > 1 ? " (entry " + std::to_string(n) + ")" : ""),
                         [&] { return count(s) >= n; });
}

std::string num(int v)
{
    sim::HostAllocScope host;
    return std::to_string(v);
}

void noteAudio(const std::string &s)
{
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> g(gLock);
    gAudio.push_back(s);
}

} // namespace

/* The audio device's voice path, recorded. */
extern "C" {
bool __wrap_audevStopTone(void) { return true; }
bool __wrap_audevPlayTone(audevTone_t tone, unsigned ms)
{
    noteAudio("audio tone " + num(tone) + " " + num(int(ms)));
    return true;
}
bool __wrap_audevBtVoiceStop(void)
{
    noteAudio("audio voice stop");
    return true;
}
bool __wrap_audevBtVoiceStart(void)
{
    noteAudio("audio voice start");
    return true;
}
bool __wrap_audevBtVoiceSetWorkMode(auBtVoiceWorkMode_t) { return true; }
bool __wrap_audevSetVoiceVolume(unsigned vol)
{
    noteAudio("audio volume " + num(int(vol)));
    return true;
}
}

namespace {

/* ---- the gateway (child) ---- */

void result(bt_conn_t *c, UINT8 index, const char *param) { hfp_at_cmd_send(c, index, HFP_AT_RESULT, param); }

void callActive(bt_conn_t *c)
{
    result(c, HFP_CMD_CIEV, "2,1");
    result(c, HFP_CMD_CIEV, "3,0");
    hfp_audio_connect(c);
}

const bt_hfp_cb_t kGatewayCallbacks = {
    [](bt_conn_t *c) { note("slc " + num(bt_hfp_record_of(c)->slc_status)); },
    [](bt_conn_t *) { note("slc down"); },
    nullptr,
    nullptr,
    [](bt_conn_t *) { note("sco up"); },
    [](bt_conn_t *) { note("sco down"); },
    nullptr,
    nullptr,
    [](bt_conn_t *c, UINT8 kind, UINT8 v) {
        note("vol " + num(kind) + " " + num(v));
        hfp_at_cmd_send(c, HFP_CMD_OK, HFP_AT_FINAL, nullptr);
    },
    nullptr,
    nullptr,
    [](bt_conn_t *c, UINT8 call, const char *n) {
        note("dial " + num(call) + " " + (n != nullptr ? n : "-"));
        result(c, HFP_CMD_CIEV, "3,2");
        result(c, HFP_CMD_CIEV, "3,3");
        callActive(c);
    },
    [](bt_conn_t *c, UINT8 call) {
        note("call " + num(call));
        hfp_at_cmd_send(c, HFP_CMD_OK, HFP_AT_FINAL, nullptr);
        if (call == HF_CALL_ACCEPT) {
            callActive(c);
        } else {
            result(c, HFP_CMD_CIEV, "2,0");
            hfp_audio_disconnect(c);
        }
    },
    [](bt_conn_t *, UINT8 code, UINT8 detail) { note("error " + num(code) + " " + num(detail)); },
};

void gatewayOwner(module_message_t *msg)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(gPeer);
    if (msg->msg_id != kRingMe || c == nullptr)
        return;
    note("incoming");
    result(c, HFP_CMD_CIEV, "3,1");
    hfp_at_cmd_send(c, HFP_CMD_RING, HFP_AT_PLAIN, nullptr);
    result(c, HFP_CMD_CLIP, " \"0123456\",129");
}

osiSemaphore_t *gStateSem;
void onState(bt_state_t) { osiSemaphoreRelease(gStateSem); }

/* The child: sends its address, reads the unit's, rings it at each 'r' from
 * the parent, runs until the parent closes its pipe, then sends its log. */
[[noreturn]] void gateway(const std::string &socket, int toParent, int fromParent)
{
    std::vector<std::string> log;
    gLog = &log;
    bttest::Waits waits("gateway");
    gWaits = &waits;
    std::atomic<bool> stop{false}, gotPeer{false}, on{false};
    std::atomic<int> rings{0};
    std::thread watcher([&] {
        gotPeer = bttest::readAll(fromParent, gPeer, 6);
        char c;
        while (read(fromParent, &c, 1) > 0)
            rings += c == 'r';
        stop = true;
    });
    bool ok = sim::wcn::connectController(socket);
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        gStateSem = osiSemaphoreCreate(8, 0);
        bt_ap_init(bt_port_hal_interface());
        bt_stack_callbacks_t cbs = {onState, nullptr};
        if (ok) {
            bt_stack_init(bt_stack_default_config(), &cbs);
            bt_chip_startup();
            hfp_set_role(BT_HFP_ROLE_AG);
            bt_stack_enable();
            on = osiSemaphoreTryAcquire(gStateSem, 20000);
        }
        if (!on)
            waits.fail(ok ? "the stack did not switch on within 20 s of firmware time" : "no btvirt controller");
        if (!on) {
            bttest::writeAll(toParent, "\0\0\0\0\0\0", 6);
            return;
        }
        bt_hfp_cb_register(&kGatewayCallbacks);
        /* The two sides do not pair: no security on the profile's channels. */
        for (UINT16 ch = 1; ch <= 4; ch++)
            bt_stack_register_service_securitylevel(2, ch, 0);
        bt_main_set_module(kOwner, nullptr, gatewayOwner);
        /* The unit pages once it has the address: page scan confirmed first. */
        if (!bttest::scanEnabled(waits, 0x02)) {
            bttest::writeAll(toParent, "\0\0\0\0\0\0", 6);
            return;
        }
        bttest::writeAll(toParent, hci_get_controller_info()->bd_addr, 6);
        int rung = 0;
        /* The unit runs the exchange (its own waits are bounded) and
         * closes its pipe when done. */
        waits.until("the hands-free unit's end of the exchange", [&] {
            if (rung < rings) {
                rung++;
                host_send_message(kRingMe, kOwner, kOwner, 0, nullptr);
            }
            return bool(stop);
        }, 110000);
        osiThreadSleep(300);
        if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
            waits.fail("the stack did not switch off within 20 s of firmware time");
        bt_chip_shutdown();
    }, paced);
    watcher.join();
    sim::wcn::disconnectController();
    if (!waits.ok())
        log.push_back("failed: " + waits.firstFailure());
    bttest::sendLogAndExit(toParent, r.finished, log);
}

/* ---- the hands-free unit (parent): the module through the open API ---- */

zv_bt_addr_s gGateway;

void onEvent(zv_event_t *ev, void *)
{
    const uint32_t n = ev->id - ZV_BT_BASE;
    if (n == 1) {
        note("on");
        return;
    }
    if (n < 200 || n > 211 || ev->param2 == 0)
        return;
    auto *i = reinterpret_cast<zv_bt_hfp_event_info_t *>(uintptr_t(ev->param2));
    if (memcmp(i->addr.addr, gGateway.addr, 6) != 0) {
        note("event from another address");
        return;
    }
    note("event " + num(int(n)) + " " + num(i->state) + (n == 209 ? " " + num(int(ev->param3)) : std::string()));
}

TEST(BtApiHfpAir, TheModuleAsHandsFreeUnitConnectsTakesAndMakesCallsAndDisconnects)
{
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    bttest::ForkedStack child;
    ASSERT_TRUE(child.start(
        [&](int toParent, int fromParent) { gateway(air.socket("bredr"), toParent, fromParent); }));

    std::vector<std::string> log;
    gLog = &log;
    bttest::Waits waits("hands-free unit");
    gWaits = &waits;
    bool gotAddr = bttest::readAll(child.fromChild(), gGateway.addr, 6);
    if (!gotAddr)
        ADD_FAILURE() << "the gateway did not send its address within 60 s";
    else if (std::all_of(gGateway.addr, gGateway.addr + 6, [](uint8_t b) { return b == 0; }))
        gotAddr = false; /* the gateway did not come up: its log says why */
    const bool bridged = sim::wcn::connectController(air.socket("bredr"));
    bool on = false, slc = false;
    int32_t connect = -1, answer = -1, hangUp = -1, dial = -1, hangUpAgain = -1, disconnect = -1;
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    /* The bond the connection makes is kept in the module's store (one it
     * could not store would end the connection as a failed bond). */
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    auto r = sim::runFirmware([&] {
        if (!bridged || !gotAddr)
            return;
        bttest::mountStore();
        zv_bt_init();
        bt_ap_init();
        zv_bt_hfp_init(onEvent);
        zv_bt_start();
        on = waitFor("on");
        if (!on)
            return;
        for (UINT16 ch = 1; ch <= 4; ch++)
            bt_stack_register_service_securitylevel(2, ch, 0);
        bttest::writeAll(child.toChild(), hci_get_controller_info()->bd_addr, 6);
        connect = zv_bt_hfp_connect(gGateway);
        slc = waitFor("event 200 2");
        if (!slc)
            return;
        /* The rest of the exchange settles before the first call. */
        osiThreadSleep(500);
        bttest::writeAll(child.toChild(), "r", 1);
        waitFor("event 211 0");
        answer = zv_bt_hfp_answer_accept_call(gGateway);
        waitFor("event 202 1");
        zv_bt_hfp_set_volume(gGateway, 9);
        waitFor("event 209 1 5", 0);
        osiThreadSleep(300);
        hangUp = zv_bt_hfp_reject_call(gGateway);
        waitFor("event 202 0", 2);
        dial = zv_bt_hfp_dial(gGateway, "0123");
        waitFor("event 202 1", 2);
        osiThreadSleep(300);
        hangUpAgain = zv_bt_hfp_reject_call(gGateway);
        waitFor("event 202 0", 3);
        disconnect = zv_bt_hfp_disconnect(gGateway);
        waitFor("event 201 0");
        zv_bt_stop();
        osiThreadSleep(500);
    }, paced);
    sim::wcn::disconnectController();
    int status = 0;
    std::string gatewayLog = child.finish(&status);

    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(gotAddr);
    ASSERT_TRUE(on);
    ASSERT_TRUE(slc);
    EXPECT_EQ(connect, ZV_BT_SUCCESS);
    EXPECT_EQ(answer, ZV_BT_SUCCESS);
    EXPECT_EQ(hangUp, ZV_BT_SUCCESS);
    EXPECT_EQ(dial, ZV_BT_SUCCESS);
    EXPECT_EQ(hangUpAgain, ZV_BT_SUCCESS);
    EXPECT_EQ(disconnect, ZV_BT_SUCCESS);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    /* The module: the gateway's indicators at the connection (signal and
     * battery at 5), the incoming call rung, answered with the voice path
     * started, the hang-up, the outgoing call (voice path at its set-up and
     * when active), the second hang-up and the disconnection. */
    /* The application's events: the gateway's indicators at the connection
     * (signal and battery at 5), the incoming call rung and answered, the
     * hang-up, the outgoing call, the second hang-up and the disconnection. */
    const std::vector<std::string> events = {
        "on",          "event 204 1", "event 202 0", "event 203 0", "event 207 0", "event 206 5", "event 205 5",
        "event 210 0", "event 200 2", "event 203 1", "event 211 0", "event 202 1", "event 203 0", "event 202 0",
        "event 203 2", "event 203 3", "event 202 1", "event 203 0", "event 202 0", "event 201 0"};
    /* The voice path: stopped with the dial tone at RING, started when the
     * answered call became active, at the outgoing set-up and when that
     * call became active, stopped when the connection went. */
    const std::vector<std::string> audio = {"audio voice stop",  "audio tone 16 200", "audio voice stop",
                                            "audio voice start", "audio voice stop",  "audio voice start",
                                            "audio voice stop",  "audio voice start", "audio voice stop"};
    EXPECT_EQ(log, events);
    EXPECT_EQ(gAudio, audio);
    /* The microphone gain follows the speaker gain 50 ms later and is held
     * back while the speaker gain still awaits the gateway's OK: whether it
     * went depends on the air's round trip, so it is not part of the check. */
    for (size_t at; (at = gatewayLog.find("vol 1 9\n")) != std::string::npos;)
        gatewayLog.erase(at, 8);
    EXPECT_EQ(gatewayLog, "slc 2\nincoming\ncall 10\nsco up\nvol 0 9\ncall 11\nsco down\ndial 5 0123\nsco up\n"
                          "call 11\nsco down\nslc down\n");
}

} // namespace
