/* The gateway of the module's own calls against a scripted hands-free unit
 * over RFCOMM on one ACL link: the network's reports (as the telephony
 * layer makes them) reach the unit as indicators, RING, caller id and the
 * call list; the unit's commands reach the recorded call operations. What
 * the module sends is read back from its RFCOMM frames, on the stack's
 * own clock. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bt_hfp_gateway.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"
#include "bt_test_support.h"
#include "rfcomm_peer.h"
#include "sim_harness.h"

namespace {

using namespace rfcommpeer;
using Lines = std::vector<std::string>;

/* What the telephony layer was asked, and what it answers. */
struct World {
    Lines asked;
    int answer = 0; /* the operations' result */
} *gWorld;

void asked(const std::string &s)
{
    sim::HostAllocScope host;
    gWorld->asked.push_back(s);
}

const bt_hfp_gw_call_ops_t kOps = {
    [](const char *n) {
        asked(std::string("dial ") + n);
        return gWorld->answer;
    },
    [] {
        asked("answer");
        return gWorld->answer;
    },
    [] {
        asked("hang up");
        return gWorld->answer;
    },
    [](UINT8 kind, UINT8 level) { asked("volume " + std::to_string(kind) + " " + std::to_string(level)); },
};

UINT8 gDlci;
size_t gTextSeen;

/* The gateway started before the profile layer, the unit's channel open. */
void startGateway()
{
    startStack();
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_sdp_cli_layer_ctrl(BT_LAYER_START);
    bt_hfp_gw_start(&kOps);
    bt_hfp_layer_ctrl(BT_LAYER_START);
    const UINT8 ch = bt_hfp_server_channel();
    bt_stack_register_service_securitylevel(2, ch, 0);
    openSession();
    gDlci = UINT8(ch * 2);
    gTextSeen = 0;
    openDlc(gDlci, 7, 250);
    peerFrame(frame(gDlci, RFCOMM_UIH | RFCOMM_PF, {}, 200));
}

void stopGateway()
{
    bt_hfp_gw_stop();
    pump();
    bt_hfp_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_cli_layer_ctrl(BT_LAYER_STOP);
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
}

/* The lines the module sent since the last call. */
Lines sent() { return textSentOn(gDlci, gTextSeen); }

/* The voice link's set-up and release commands the module sent. */
Lines *gVoiceCommands;

void settle()
{
    pump();
    /* The controller takes every queued command (no answer otherwise). */
    for (int i = 0; i < 4; i++) {
        hci_data_t *status = bttest::event({0x0F, 4, 0, 1, 0, 0});
        hci_event_flow_handle(status);
        host_buf_hci_buf_free(status);
    }
    pump();
    {
        sim::HostAllocScope host;
        for (auto &p : bttest::sent()) {
            if (p.type != HCI_PKT_COMMAND || p.bytes.size() < 2)
                continue;
            const UINT16 op = UINT16(p.bytes[0] | p.bytes[1] << 8);
            if (op == 0x0428)
                gVoiceCommands->push_back("sco setup");
            if (op == 0x0406)
                gVoiceCommands->push_back("disconnect");
        }
    }
    drain();
}

Lines unitSays(const std::string &text)
{
    peerFrame(frame(gDlci, RFCOMM_UIH, Bytes(text.begin(), text.end())));
    settle();
    return sent();
}

Lines seconds(UINT32 n)
{
    for (UINT32 i = 0; i < n * 10; i++) {
        uki_handle_expired_timers(1);
        settle();
    }
    return sent();
}

template <typename F> Lines network(F report)
{
    report();
    settle();
    return sent();
}

Lines askedSince(size_t &seen)
{
    sim::HostAllocScope host;
    Lines fresh(gWorld->asked.begin() + long(seen), gWorld->asked.end());
    seen = gWorld->asked.size();
    return fresh;
}

const std::string kOk = "\r\nOK\r\n", kError = "\r\nERROR\r\n", kRing = "\r\nRING\r\n";
std::string ciev(int pos, int v) { return "\r\n+CIEV:" + std::to_string(pos) + "," + std::to_string(v) + "\r\n"; }

/* One step: what happens (the unit's line, the network's report or time),
 * what the unit then receives, and what the telephony layer is asked and
 * the controller told of the voice link. */
struct Step {
    const char *what;
    std::function<Lines()> act;
    Lines toUnit;
    Lines toWorld;
};

void runSteps(const std::vector<Step> &steps)
{
    World world;
    gWorld = &world;
    Lines voice;
    gVoiceCommands = &voice;
    std::vector<Lines> gotUnit, gotWorld;
    run([&] {
        startGateway();
        size_t seen = 0;
        for (const Step &s : steps) {
            Lines u = s.act();
            Lines w = askedSince(seen);
            sim::HostAllocScope host;
            w.insert(w.end(), voice.begin(), voice.end());
            voice.clear();
            gotUnit.push_back(u);
            gotWorld.push_back(w);
        }
        stopGateway();
    });
    ASSERT_EQ(gotUnit.size(), steps.size());
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(gotUnit[i], steps[i].toUnit) << steps[i].what;
        EXPECT_EQ(gotWorld[i], steps[i].toWorld) << steps[i].what;
    }
}

/* The service-level connection; the modem's indicators follow the
 * profile's defaults that AT+CIND? read. */
std::vector<Step> slc()
{
    return {
        {"BRSF", [] { return unitSays("AT+BRSF=31\r"); }, {"\r\n+BRSF:355\r\n", kOk}, {}},
        {"CIND read", [] { return unitSays("AT+CIND?\r"); }, {"\r\n+CIND:1,0,0,0,5,5,0\r\n", kOk}, {}},
        {"CMER", [] { return unitSays("AT+CMER=3,0,0,1\r"); }, {kOk, ciev(6, 3), ciev(7, 1)}, {}},
        {"CLIP", [] { return unitSays("AT+CLIP=1\r"); }, {kOk}, {}},
    };
}

std::vector<Step> withSlc(std::vector<Step> calls)
{
    std::vector<Step> all = {
        {"signal before the link", [] { return network([] { bt_hfp_gw_indicator(SIGNAL_IND, 3); }); }, {}, {}},
        {"roaming before the link", [] { return network([] { bt_hfp_gw_indicator(ROAM_IND, 1); }); }, {}, {}},
    };
    for (auto &s : slc())
        all.push_back(s);
    for (auto &s : calls)
        all.push_back(s);
    return all;
}

TEST(BtHfpAgCalls, AnIncomingCallRingsIsAnsweredListedAndHungUpByTheUnit)
{
    runSteps(withSlc({
        {"incoming",
         [] { return network([] { bt_hfp_gw_call_incoming("0123456", 129); }); },
         {ciev(3, 1), kRing, "\r\n+CLIP: \"0123456\",129\r\n"},
         {}},
        {"rings again", [] { return seconds(5); }, {kRing, "\r\n+CLIP: \"0123456\",129\r\n"}, {}},
        {"list while ringing", [] { return unitSays("AT+CLCC\r"); }, {"\r\n+CLCC: 1,1,4,0,0,\"0123456\",129\r\n", kOk}, {}},
        {"ATA", [] { return unitSays("ATA\r"); }, {kOk}, {"answer"}},
        {"answered", [] { return network([] { bt_hfp_gw_call_active(); }); }, {ciev(2, 1), ciev(3, 0)}, {"sco setup"}},
        {"no more ringing", [] { return seconds(6); }, {}, {}},
        {"list", [] { return unitSays("AT+CLCC\r"); }, {"\r\n+CLCC: 1,1,0,0,0,\"0123456\",129\r\n", kOk}, {}},
        {"gain", [] { return unitSays("AT+VGS=7\r"); }, {kOk}, {"volume 0 7"}},
        {"signal", [] { return network([] { bt_hfp_gw_indicator(SIGNAL_IND, 1); }); }, {ciev(6, 1)}, {}},
        {"signal unchanged", [] { return network([] { bt_hfp_gw_indicator(SIGNAL_IND, 1); }); }, {}, {}},
        {"signal out of range", [] { return network([] { bt_hfp_gw_indicator(SIGNAL_IND, 9); }); }, {}, {}},
        {"AT+CHUP", [] { return unitSays("AT+CHUP\r"); }, {kOk}, {"hang up"}},
        {"released", [] { return network([] { bt_hfp_gw_call_ended(); }); }, {ciev(2, 0)}, {}},
        {"empty list", [] { return unitSays("AT+CLCC\r"); }, {kOk}, {}},
    }));
}

TEST(BtHfpAgCalls, TheUnitDialsAndTheFarEndHangsUp)
{
    runSteps(withSlc({
        {"ATD", [] { return unitSays("ATD5551234;\r"); }, {kOk}, {"dial 5551234"}},
        {"dialling",
         [] { return network([] { bt_hfp_gw_call_outgoing("5551234", 129); }); },
         {ciev(3, 2)},
         {}},
        {"alerting", [] { return network([] { bt_hfp_gw_call_alerting(); }); }, {ciev(3, 3)}, {}},
        {"list", [] { return unitSays("AT+CLCC\r"); }, {"\r\n+CLCC: 1,0,3,0,0,\"5551234\",129\r\n", kOk}, {}},
        {"answered", [] { return network([] { bt_hfp_gw_call_active(); }); }, {ciev(2, 1), ciev(3, 0)}, {"sco setup"}},
        {"far end hangs up", [] { return network([] { bt_hfp_gw_call_ended(); }); }, {ciev(2, 0)}, {}},
        {"redial", [] { return unitSays("AT+BLDN\r"); }, {kOk}, {"dial 5551234"}},
        {"refused by the network",
         [] { return network([] { bt_hfp_gw_call_ended(); }); },
         {},
         {}},
        {"a call made on the module",
         [] { return network([] { bt_hfp_gw_call_outgoing("+4912", 145); }); },
         {ciev(3, 2)},
         {}},
        {"given up", [] { return network([] { bt_hfp_gw_call_ended(); }); }, {ciev(3, 0)}, {}},
    }));
}

/* What the unit asks that does not fit the call, or that the telephony
 * layer refuses, is answered ERROR and changes nothing. */
TEST(BtHfpAgCalls, CommandsThatDoNotFitAreRefused)
{
    runSteps(withSlc({
        {"ATA without a call", [] { return unitSays("ATA\r"); }, {kError}, {}},
        {"AT+CHUP without a call", [] { return unitSays("AT+CHUP\r"); }, {kError}, {}},
        {"redial before any dial", [] { return unitSays("AT+BLDN\r"); }, {kError}, {}},
        {"three-way calling", [] { return unitSays("AT+CHLD=1\r"); }, {kError}, {}},
        {"unknown", [] { return unitSays("AT+NREC=0\r"); }, {kError}, {}},
        {"memory dial", [] { return unitSays("ATD>3;\r"); }, {kOk}, {}},
        {"incoming",
         [] { return network([] { bt_hfp_gw_call_incoming(nullptr, 0); }); },
         {ciev(3, 1), kRing},
         {}},
        {"dial while ringing", [] { return unitSays("ATD1;\r"); }, {kOk}, {}},
        {"refused answer",
         [] {
             gWorld->answer = -1;
             return unitSays("ATA\r");
         },
         {kError},
         {"answer"}},
        {"caller gives up", [] { return network([] { bt_hfp_gw_call_ended(); }); }, {ciev(3, 0)}, {}},
        {"a number too long for the unit",
         [] { return network([] { bt_hfp_gw_call_incoming("012345678901234567890", 129); }); },
         {ciev(3, 1), kRing},
         {}},
    }));
}

} // namespace
