/* The hands-free profile between two of this stack on BlueZ's emulated air:
 * the test forks before any firmware runs, the child runs the whole stack
 * as audio gateway on one emulated controller and the parent runs it as
 * hands-free unit on another. The hands-free unit finds the gateway by
 * SDP, opens RFCOMM and runs the service-level connection; then an
 * incoming call (indicators, RING, caller id, answered with ATA), the
 * voice link up and down, gains both ways, an outgoing call (ATD) and the
 * release. The gateway is scripted in its own callbacks; each side keeps a
 * log of what its callbacks saw, and the child hands its log to the parent
 * through a pipe at the end. On the first voice link each side stands in
 * for its DSP at the controller's PCM port: a tone goes in at one end and
 * must come out at the other, both ways, over the controller models' voice
 * air. */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_snr.h"
#include "bounded_wait.h"
#include "bt_h4_link.h"
#include "bt_hci_transport.h"
#include "bt_hfp.h"
#include "bt_mgr.h"
#include "bt_stack.h"
#include "btvirt_peer.h"
#include "forked_stack.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

constexpr UINT8 kOwner = 30;
enum : UINT16 { kConnect = 0x7101, kRingMe, kAnswer, kVolume, kHangUp, kDial, kRelease };

struct Side {
    std::mutex lock;
    std::vector<std::string> log;
    UINT8 peer[6] = {};
    bool gateway = false;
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

std::string num(int v) { return std::to_string(v); }

/* The tones at the PCM ports (8 kHz): the gateway's downlink and the
 * unit's uplink, each a quarter second. */
constexpr double kDownlinkHz = 1000, kUplinkHz = 600;
constexpr size_t kToneSamples = 2000;
/* What each side keeps of what its port received: the tone and a margin. */
constexpr size_t kHeardKeep = 6000;

std::vector<int16_t> tone(double hz)
{
    std::vector<int16_t> t(kToneSamples);
    for (size_t i = 0; i < t.size(); i++)
        t[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / 8000)));
    return t;
}

/* Takes what waits at the port into `heard` (up to its keep). */
void drainPort(std::vector<int16_t> &heard)
{
    const size_t queued = sim::wcn::pcmPortQueued();
    if (queued == 0)
        return;
    std::vector<int16_t> got = sim::wcn::pcmPortRead(queued);
    for (int16_t v : got)
        if (heard.size() < kHeardKeep)
            heard.push_back(v);
}

/* Whether `heard` carries the tone of `hz` at some delay: the gain-fitted
 * ratio against the tone, on its middle half, in `snr`. */
bool carriesTone(const std::vector<int16_t> &heard, double hz, double *snr)
{
    const std::vector<int16_t> t = tone(hz);
    std::vector<double> ref(t.begin(), t.end()), got(heard.begin(), heard.end());
    size_t lag = 0;
    const size_t from = kToneSamples / 4, len = kToneSamples / 2;
    if (got.size() < from + len) {
        *snr = -1e9;
        return false;
    }
    *snr = bttest::bestSnr(ref, got, from, len, got.size() - from - len, &lag);
    return *snr > 60;
}

/* This side's waits (each bounded, a failure said). */
bttest::Waits *gWaits;

/* Waits on the firmware's clock for the n-th entry `s`. */
bool waitFor(const std::string &s, int n = 1)
{
    return gWaits->until("\"" + s + "\"" + (n > 1 ? " (entry " + num(n) + ")" : ""), [&] { return count(s) >= n; });
}

void result(bt_conn_t *c, UINT8 index, const char *param) { hfp_at_cmd_send(c, index, HFP_AT_RESULT, param); }

/* The gateway's side of a call. */
void callActive(bt_conn_t *c)
{
    result(c, HFP_CMD_CIEV, "2,1");
    result(c, HFP_CMD_CIEV, "3,0");
    hfp_audio_connect(c);
}

/* Only the gateway's controller hears of the voice link on the emulated
 * air: the gateway tells the hands-free unit with a line of the test's own. */
void tellVoiceLink(bt_conn_t *c, bool up)
{
    const char *text = up ? "\r\n+XSCO: 1\r\n" : "\r\n+XSCO: 0\r\n";
    if (gSide->gateway)
        hfp_send_raw_data(c, reinterpret_cast<const UINT8 *>(text), UINT16(strlen(text)));
}

const bt_hfp_cb_t kCallbacks = {
    [](bt_conn_t *c) { note("slc " + num(bt_hfp_record_of(c)->slc_status)); },
    [](bt_conn_t *) { note("slc down"); },
    [](bt_conn_t *, UINT8 ind, UINT8 v) { note("ciev " + num(ind) + " " + num(v)); },
    [](bt_conn_t *) { note("ring"); },
    [](bt_conn_t *c) {
        note("sco up");
        /* The gateway's DSP: a tone down the first voice link. */
        if (gSide->gateway && count("sco up") == 1)
            sim::wcn::pcmPortWrite(tone(kDownlinkHz));
        tellVoiceLink(c, true);
    },
    [](bt_conn_t *c) {
        note("sco down");
        tellVoiceLink(c, false);
    },
    [](bt_conn_t *, const char *n, UINT8 type) { note(std::string("clip ") + n + " " + num(type)); },
    nullptr,
    [](bt_conn_t *c, UINT8 kind, UINT8 v) {
        note("vol " + num(kind) + " " + num(v));
        /* The gateway answers a speaker gain with a microphone gain. */
        if (gSide->gateway && kind == BTHFP_VOLUME_TYPE_SPK)
            result(c, HFP_CMD_VGM, "5");
    },
    nullptr,
    [](bt_conn_t *c, const char *text, UINT16 len) {
        const std::string line(text, len);
        if (line.find("+XSCO: 1") != std::string::npos)
            note("gateway sco up");
        if (line.find("+XSCO: 0") != std::string::npos)
            note("gateway sco down");
        /* The test's own command: the gateway rings the hands-free unit. */
        if (gSide->gateway && std::string(text, len).find("AT+XCALL") != std::string::npos) {
            note("incoming");
            hfp_at_cmd_send(c, HFP_CMD_OK, HFP_AT_FINAL, nullptr);
            result(c, HFP_CMD_CIEV, "3,1");
            hfp_at_cmd_send(c, HFP_CMD_RING, HFP_AT_PLAIN, nullptr);
            result(c, HFP_CMD_CLIP, " \"0123456\",129");
        }
    },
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

/* The voice link's events reach the profile through the classic
 * interface's SCO wrappers; the application's slot sees a failure. */
const bt_mgr_callbacks_t kMgrCallbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](bt_conn_t *, UINT8 status) {
        if (status != 0)
            note("sco status " + num(status));
    },
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

void sendRaw(bt_conn_t *c, const char *text)
{
    hfp_send_raw_data(c, reinterpret_cast<const UINT8 *>(text), UINT16(strlen(text)));
}

/* The hands-free unit's steps, on the Bluetooth Task. */
void owner(module_message_t *msg)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(gSide->peer);
    switch (msg->msg_id) {
    case kConnect:
        c = bt_stack_conn_alloc(gSide->peer);
        note("connect " + num(hfp_connect_req(c, 8)));
        break;
    case kRingMe: sendRaw(c, "AT+XCALL=1\r"); break;
    case kAnswer: hfp_at_cmd_send(c, HFP_CMD_ATA, HFP_AT_PLAIN, nullptr); break;
    case kVolume: hfp_at_cmd_send(c, HFP_CMD_VGS, HFP_AT_SET, "9"); break;
    case kHangUp: hfp_at_cmd_send(c, HFP_CMD_CHUP, HFP_AT_PLAIN, nullptr); break;
    case kDial: sendRaw(c, "ATD0123;\r"); break;
    case kRelease: hfp_release_slc(c); break;
    default: break;
    }
}

/* The stack up on the bridged controller, in `role`, with no security on
 * the profile's channels (the two sides do not pair). */
bool stackOn(bt_hfp_role_t role)
{
    gStateSem = osiSemaphoreCreate(8, 0);
    bt_ap_init(bt_port_hal_interface());
    bt_stack_callbacks_t cbs = {onState, nullptr};
    bt_stack_init(bt_stack_default_config(), &cbs);
    bt_chip_startup();
    hfp_set_role(role);
    bt_stack_enable();
    const bool on = osiSemaphoreTryAcquire(gStateSem, 20000);
    if (!on)
        gWaits->fail("the stack did not switch on within 20 s of firmware time");
    bt_mgr_set_callbacks(&kMgrCallbacks);
    bt_hfp_cb_register(&kCallbacks);
    for (UINT16 ch = 1; ch <= 4; ch++)
        bt_stack_register_service_securitylevel(2, ch, 0);
    bt_main_set_module(kOwner, nullptr, owner);
    /* Confirmed before this side's address goes to the other, which may
     * page at once. */
    return on && bttest::scanEnabled(*gWaits, 0x02);
}

void stackOff()
{
    osiThreadSleep(300);
    if (bt_stack_disable() == BT_SUCCESS && !osiSemaphoreTryAcquire(gStateSem, 20000))
        gWaits->fail("the stack did not switch off within 20 s of firmware time");
    bt_chip_shutdown();
}

/* The child: the gateway. It sends its address and reads the hands-free
 * unit's, connects to it when told to, runs until the parent closes its
 * pipe, then sends its log (lines) and leaves. */
[[noreturn]] void gateway(const std::string &socket, int toParent, int fromParent, bool connects)
{
    Side side;
    side.gateway = true;
    gSide = &side;
    bttest::Waits waits("gateway");
    gWaits = &waits;
    std::atomic<bool> stop{false}, gotPeer{false};
    std::thread watcher([&] {
        gotPeer = bttest::readAll(fromParent, side.peer, 6);
        char c;
        while (read(fromParent, &c, 1) > 0) {
        }
        stop = true;
    });
    bool ok = sim::wcn::connectController(socket);
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        if (!ok || !stackOn(BT_HFP_ROLE_AG)) {
            bttest::writeAll(toParent, "\0\0\0\0\0\0", 6);
            return;
        }
        bttest::writeAll(toParent, hci_get_controller_info()->bd_addr, 6);
        waits.until("the hands-free unit's address", [&] { return gotPeer || stop; });
        if (connects && gotPeer)
            host_send_message(kConnect, kOwner, kOwner, 0, nullptr);
        /* The hands-free unit runs the exchange; its own waits are bounded.
         * Meanwhile the port's input is kept: the unit's tone. */
        std::vector<int16_t> heard;
        waits.until("the hands-free unit's end of the exchange", [&] {
            drainPort(heard);
            return bool(stop);
        }, 110000);
        stackOff();
        double snr = 0;
        note(carriesTone(heard, kUplinkHz, &snr) ? "uplink tone heard"
                                                 : "uplink tone not heard: " + num(int(snr)) + " dB over " +
                                                       num(int(heard.size())) + " samples");
    }, paced);
    watcher.join();
    sim::wcn::disconnectController();
    if (!waits.ok())
        side.log.push_back("failed: " + waits.firstFailure());
    bttest::sendLogAndExit(toParent, r.finished, side.log);
}

struct AirRun {
    std::vector<std::string> hf;
    std::string gateway;
    bool finished = false, gotAddr = false, on = false, slc = false, rang = false, answered = false, volume = false,
         hungUp = false, dialled = false, released = false, childOk = false, linkLearned = false,
         downlinkHeard = false;
    double downlinkSnr = 0;
};

/* One run: the gateway in a child process, the hands-free unit here; the
 * unit or the gateway opens the service-level connection. */
void runAir(const bttest::BtVirt &air, bool gatewayConnects, AirRun &out)
{
    bttest::ForkedStack child;
    ASSERT_TRUE(child.start([&](int toParent, int fromParent) {
        gateway(air.socket("bredr"), toParent, fromParent, gatewayConnects);
    }));

    Side side;
    gSide = &side;
    bttest::Waits waits("hands-free unit");
    gWaits = &waits;
    out.gotAddr = bttest::readAll(child.fromChild(), side.peer, 6);
    if (!out.gotAddr)
        ADD_FAILURE() << "the gateway did not send its address within 60 s";
    else if (std::all_of(side.peer, side.peer + 6, [](UINT8 b) { return b == 0; }))
        out.gotAddr = false; /* the gateway did not come up: its log says why */
    const bool bridged = sim::wcn::connectController(air.socket("bredr"));
    sim::RunOptions paced;
    paced.clock = sim::ClockMode::Paced;
    auto r = sim::runFirmware([&] {
        out.on = bridged && stackOn(BT_HFP_ROLE_HF);
        if (!out.on || !out.gotAddr)
            return;
        bttest::writeAll(child.toChild(), hci_get_controller_info()->bd_addr, 6);
        auto step = [](UINT16 id) { host_send_message(id, kOwner, kOwner, 0, nullptr); };
        if (!gatewayConnects)
            step(kConnect);
        out.slc = waitFor("slc 2");
        if (!out.slc)
            return;
        /* The rest of the exchange (three-way calling, call waiting, caller id). */
        waits.until("the rest of the service-level exchange", [] {
            bt_hfp_t *rec = bt_hfp_record_of(bt_stack_find_conn_by_addr(gSide->peer));
            return rec != nullptr && rec->cmd_pending_index == 0;
        });
        step(kRingMe);
        out.rang = waitFor("clip 0123456 129") && waitFor("ring");
        step(kAnswer);
        out.answered = waitFor("ciev 2 1") && waitFor("gateway sco up");
        /* The voice air: this side's controller learns the link from the
         * gateway's first frame; its tone goes up the link, the gateway's
         * comes down. */
        std::vector<int16_t> heard;
        out.linkLearned = out.answered && waits.until("the voice link learned from the gateway's frames", [&] {
            drainPort(heard);
            return sim::wcn::pcmPortLinked();
        });
        if (out.linkLearned)
            sim::wcn::pcmPortWrite(tone(kUplinkHz));
        /* (and this side's tone all sent before the call goes on) */
        waits.until("the gateway's tone and a margin at the port, this side's tone on the air", [&] {
            drainPort(heard);
            return heard.size() >= kHeardKeep && sim::wcn::voiceStats().framesOut * 30 >= kToneSamples + 30;
        });
        out.downlinkHeard = carriesTone(heard, kDownlinkHz, &out.downlinkSnr);
        step(kVolume);
        out.volume = waitFor("vol 1 5");
        step(kHangUp);
        /* (the first "ciev 2 0" came with the indicators at the SLC) */
        out.hungUp = waitFor("ciev 2 0", 2) && waitFor("gateway sco down");
        step(kDial);
        out.dialled = waitFor("ciev 3 3") && waitFor("ciev 2 1", 2) && waitFor("gateway sco up", 2);
        step(kHangUp);
        waitFor("ciev 2 0", 3) && waitFor("gateway sco down", 2);
        step(kRelease);
        out.released = waitFor("slc down");
        stackOff();
    }, paced);
    sim::wcn::disconnectController();
    if (!waits.ok())
        out.hf.push_back("failed: " + waits.firstFailure());
    int status = 0;
    out.gateway = child.finish(&status);
    out.finished = r.finished;
    out.childOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.hf.insert(out.hf.begin(), side.log.begin(), side.log.end());
}

/* Each case in a process of its own: the fork comes before any firmware
 * (and any thread) of the process runs. */
void checkAirRun(bool gatewayConnects)
{
    bttest::BtVirt air;
    if (!air.ready())
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");
    AirRun run;
    runAir(air, gatewayConnects, run);
    ASSERT_TRUE(run.finished);
    ASSERT_TRUE(run.gotAddr);
    ASSERT_TRUE(run.on);
    EXPECT_TRUE(run.slc);
    EXPECT_TRUE(run.rang);
    EXPECT_TRUE(run.answered);
    EXPECT_TRUE(run.volume);
    EXPECT_TRUE(run.hungUp);
    EXPECT_TRUE(run.dialled);
    EXPECT_TRUE(run.released);
    EXPECT_TRUE(run.childOk);
    EXPECT_TRUE(run.linkLearned);
    EXPECT_TRUE(run.downlinkHeard) << "the gateway's tone at the unit's port: " << run.downlinkSnr << " dB";
    /* The hands-free unit: the gateway's seven indicators at the SLC, then
     * the calls as the gateway reported them, and the voice link as the
     * gateway told of it. */
    std::vector<std::string> hf = {
        "ciev 1 1", "ciev 2 0", "ciev 3 0", "ciev 4 0", "ciev 5 5", "ciev 6 5", "ciev 7 0", "slc 2",
        "ciev 3 1", "ring", "clip 0123456 129", "ciev 2 1", "ciev 3 0", "gateway sco up", "vol 1 5", "ciev 2 0",
        "gateway sco down", "ciev 3 2", "ciev 3 3", "ciev 2 1", "ciev 3 0", "gateway sco up", "ciev 2 0",
        "gateway sco down", "slc down"};
    std::string gateway = "slc 2\nincoming\ncall 10\nsco up\nvol 0 9\ncall 11\nsco down\ndial 5 0123\n"
                          "sco up\ncall 11\nsco down\nslc down\nuplink tone heard\n";
    if (gatewayConnects)
        gateway = "connect 3\n" + gateway;
    else
        hf.insert(hf.begin(), "connect 3");
    EXPECT_EQ(run.hf, hf);
    EXPECT_EQ(run.gateway, gateway);
}

/* The unit finds the gateway by SDP (after its own UUID found nothing). */
TEST(BtHfpAir, HandsFreeUnitConnectsAndRunsCallsVolumeAndVoiceLink) { checkAirRun(false); }

/* The gateway finds the unit by SDP; the unit runs the exchange on the
 * channel it accepted. */
TEST(BtHfpAir, GatewayConnectsAndTheUnitRunsTheSameCalls) { checkAirRun(true); }

} // namespace
