/* The hands-free profile's operation table and its flat forwarders against
 * a scripted peer over RFCOMM on one ACL link (the peer opens the channel
 * to the module's HFP server port and plays the other role): the checks at
 * the interface, the lines each operation sends, the pending rule, the
 * connect timer on the virtual clock and the classic interface's SCO
 * wrappers. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bt_hfp.h"
#include "bt_hfp_if.h"
#include "bt_l2cap.h"
#include "bt_main.h"
#include "bt_l2cap_codec.h"
#include "bt_mgr.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"
#include "bt_test_support.h"
#include "rfcomm_peer.h"
#include "sim_harness.h"

/* The stack here is started layer by layer, not through bt_core_init: the
 * flat forwarders see the configuration that call would have stored. */
extern "C" const bt_stack_config_t *__wrap_bt_core_config(void) { return bt_stack_default_config(); }

namespace {

using namespace rfcommpeer;
using Lines = std::vector<std::string>;

// Points to a vector local to the running test. It must be set before run(), because note()
// dereferences it without a check.
std::vector<std::string> *gEvents;

void note(const std::string &s)
{
    // The vector is read after run() has returned, so the append is made under a HostAllocScope,
    // as in the other recording callbacks.
    sim::HostAllocScope host;
    gEvents->push_back(s);
}

std::string num(int v) { return std::to_string(v); }

// The initialisers are positional and must follow the field order of bt_hfp_cb_t. Just the service
// level connection and the voice link are recorded; the null entries leave volume, ring and
// indicator reports out of the event lists.
const bt_hfp_cb_t kCallbacks = {
    [](bt_conn_t *c) { note("slc " + num(bt_hfp_record_of(c)->slc_status)); },
    [](bt_conn_t *) { note("slc down"); },
    nullptr,
    nullptr,
    [](bt_conn_t *) { note("sco up"); },
    [](bt_conn_t *) { note("sco down"); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

UINT8 gDlci;
// How far sent() has read the text on gDlci. startHfp() sets it back to 0 for the new session.
size_t gTextSeen;
const bt_hfp_if_t *hfp() { return bthfp_get_interface(); }

// Brings the stack up in dependency order: the SDP layers first, then the role, then the profile
// layer, whose server channel can be read once it runs. The peer then opens that channel, but no
// AT line has come from it yet when this returns.
void startHfp(bt_hfp_role_t role)
{
    startStack();
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_sdp_cli_layer_ctrl(BT_LAYER_START);
    hfp()->set_role(role);
    bt_hfp_layer_ctrl(BT_LAYER_START);
    hfp()->init(&kCallbacks);
    const UINT8 ch = bt_hfp_server_channel();
    // Level 0 lets the peer open the channel without pairing, which these tests do not play
    // through.
    bt_stack_register_service_securitylevel(2, ch, 0);
    openSession();
    // A DLCI is the server channel shifted left by one with the direction bit below it, here 0:
    // channel 3 would give DLCI 6.
    gDlci = UINT8(ch * 2);
    gTextSeen = 0;
    openDlc(gDlci, 7, 250);
    // The channel opens with 7 credits and this frame adds 20, so the module can send 27 frames
    // before flow control holds it back. No test here comes near that.
    peerFrame(frame(gDlci, RFCOMM_UIH | RFCOMM_PF, {}, 20));
}

// The profile stops before the layers it uses. The callbacks are still registered while it stops,
// yet no "slc down" is expected from that, as the voice link test's event list shows.
void stopHfp()
{
    bt_hfp_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_cli_layer_ctrl(BT_LAYER_STOP);
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    bt_hfp_cb_register(nullptr);
}

std::vector<std::string> sent() { return textSentOn(gDlci, gTextSeen); }

void peerSays(const std::string &text)
{
    peerFrame(frame(gDlci, RFCOMM_UIH, Bytes(text.begin(), text.end())));
    pump();
    drain();
}

// One pass is one timer tick of 100 ms. Messages posted by an expiring timer are handled before
// the next tick, so a report is seen in the tick that caused it.
void tenths(UINT32 n)
{
    for (UINT32 i = 0; i < n; i++) {
        uki_handle_expired_timers(1);
        pump();
        drain();
    }
}

// The event buffer stays owned here: it is freed as soon as the handler returns, before the
// messages the handler posted are pumped.
void controllerEvent(const Bytes &bytes)
{
    hci_data_t *e = bttest::event(bytes);
    bt_mgr_handle_event(e);
    host_buf_hci_buf_free(e);
    pump();
    drain();
}

bt_conn_t *peerConn() { return bt_stack_find_conn_by_addr(kPeer); }

/* The module as hands-free unit with the service level connection up. */
void handsFreeUp()
{
    startHfp(BT_HFP_ROLE_HF);
    // One tick lets the module send its first command, AT+BRSF, before the peer answers it.
    tenths(1);
    // The four OKs answer AT+BRSF, AT+CIND=?, AT+CIND? and AT+CMER in that order. Leaving one out
    // would stop the exchange there, with a command still pending that holds back the test's own.
    peerSays("\r\n+BRSF: 2\r\n\r\nOK\r\n");
    peerSays("\r\n+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0,3)),(\"callheld\",(0,2)),"
             "(\"signal\",(0,5)),(\"roam\",(0,1)),(\"battchg\",(0,5))\r\n\r\nOK\r\n");
    peerSays("\r\n+CIND: 1,0,0,0,3,0,4\r\n\r\nOK\r\n");
    peerSays("\r\nOK\r\n");
    // Drops the set-up lines so that a test compares just what its own calls send.
    sent();
}

/* The module as gateway after the hands-free unit's exchange. */
void gatewayUp()
{
    startHfp(BT_HFP_ROLE_AG);
    // The order is that of a real hands-free unit's exchange. AT+CMER comes last and brings the
    // service level connection up.
    for (const char *line : {"AT+BRSF=0\r", "AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r"})
        peerSays(line);
    sent();
}

TEST(BtHfpIf, EachCallOfTheHandsFreeUnitSendsItsLine)
{
    struct Case {
        const char *name;
        std::function<int(bt_conn_t *)> call;
        int result;
        Lines lines;
        // The record's cmd_pending_index after the call. 0 means that no result is awaited:
        // dialling, redialling and voice recognition send a line and still leave it at 0.
        UINT8 pending;
    };
    // Bad values are treated in different ways: a gain of 20 is cut to 15 and sent, a 20-digit
    // dial string and call command 4 give BT_INVALIDPARAM, and a bad gain kind gives BT_FAIL. The
    // refused cases expect no line and nothing pending.
    const Case cases[] = {
        {"answer", [](bt_conn_t *c) { return bt_hfp_call_resp(c, BTHFP_CALL_ANSWER, 0); }, BT_SUCCESS, {"ATA\r"},
         HFP_CMD_ATA},
        {"hang up", [](bt_conn_t *c) { return bt_hfp_call_resp(c, BTHFP_CALL_HANGUP, 0); }, BT_SUCCESS,
         {"AT+CHUP\r"}, HFP_CMD_CHUP},
        {"refuse", [](bt_conn_t *c) { return bt_hfp_call_resp(c, BTHFP_CALL_REFUSE, 0); }, BT_SUCCESS,
         {"AT+CHUP\r"}, HFP_CMD_CHUP},
        {"hold", [](bt_conn_t *c) { return bt_hfp_call_resp(c, BTHFP_CALL_HOLD, 12); }, BT_SUCCESS,
         {"AT+CHLD=12\r"}, HFP_CMD_CHLD},
        {"bad call command", [](bt_conn_t *c) { return bt_hfp_call_resp(c, 4, 0); }, BT_INVALIDPARAM, {}, 0},
        {"dial", [](bt_conn_t *c) { return bt_hfp_call_num(c, "0123"); }, BT_SUCCESS, {"ATD0123;\r"}, 0},
        {"dial string too long", [](bt_conn_t *c) { return bt_hfp_call_num(c, "01234567890123456789"); },
         BT_INVALIDPARAM, {}, 0},
        {"redial", [](bt_conn_t *c) { return bt_hfp_call_num(c, nullptr); }, BT_SUCCESS, {"AT+BLDN\r"}, 0},
        {"speaker gain above 15", [](bt_conn_t *c) { return bt_hfp_adjust_vol(c, BTHFP_VOLUME_TYPE_SPK, 20); },
         BT_SUCCESS, {"AT+VGS=15\r"}, HFP_CMD_VGS},
        {"microphone gain", [](bt_conn_t *c) { return bt_hfp_adjust_vol(c, BTHFP_VOLUME_TYPE_MIC, 7); },
         BT_SUCCESS, {"AT+VGM=7\r"}, HFP_CMD_VGM},
        {"bad gain kind", [](bt_conn_t *c) { return bt_hfp_adjust_vol(c, bthfp_volume_type_t(2), 7); }, BT_FAIL,
         {}, 0},
        {"voice recognition on", [](bt_conn_t *c) { return bt_hfp_voice_recognition_enable(c); }, BT_SUCCESS,
         {"AT+BVRA=1\r"}, 0},
        {"voice recognition off", [](bt_conn_t *c) { return bt_hfp_voice_recognition_disable(c); }, BT_SUCCESS,
         {"AT+BVRA=0\r"}, 0},
        {"raw line of 32 bytes", [](bt_conn_t *c) {
             // 8 characters of "AT+XAPL=", 14 of the identifier, a comma, 8 digits and the CR make
             // 32, the longest raw line accepted. The terminating null is not counted.
             return hfp()->send_raw_data(c, reinterpret_cast<const UINT8 *>("AT+XAPL=0000-0000-0100,10234567\r"),
                                         32);
         },
         BT_SUCCESS, {"AT+XAPL=0000-0000-0100,10234567\r"}, 0},
        {"raw line of 33 bytes", [](bt_conn_t *c) {
             // One digit more makes 33: the line is refused whole, not cut.
             return hfp()->send_raw_data(c, reinterpret_cast<const UINT8 *>("AT+XAPL=0000-0000-0100,102345678\r"),
                                         33);
         },
         BT_FAIL, {}, 0},
    };
    for (const Case &k : cases) {
        std::vector<std::string> events;
        gEvents = &events;
        int result = -1;
        Lines lines;
        UINT8 pending = 0xFF;
        // Every case gets a fresh stack, so a command left pending by one cannot hold back the
        // next.
        run([&] {
            handsFreeUp();
            result = k.call(peerConn());
            pump();
            drain();
            lines = sent();
            // Read before stopHfp(), while the connection and its record are still there.
            pending = bt_hfp_record_of(peerConn())->cmd_pending_index;
            stopHfp();
        });
        EXPECT_EQ(result, k.result) << k.name;
        EXPECT_EQ(lines, k.lines) << k.name;
        EXPECT_EQ(pending, k.pending) << k.name;
    }
}

TEST(BtHfpIf, ACommandAwaitingItsResultHoldsBackTheNextUntilTheResultComes)
{
    std::vector<std::string> events;
    gEvents = &events;
    int held = -1, afterOk = -1, vr = -1;
    Lines whileHeld, later;
    run([&] {
        handsFreeUp();
        // AT+VGS=5 goes out and stays pending, since the peer has not yet sent its OK.
        bt_hfp_adjust_vol(peerConn(), BTHFP_VOLUME_TYPE_SPK, 5);
        pump();
        drain();
        sent();
        held = bt_hfp_call_resp(peerConn(), BTHFP_CALL_ANSWER, 0);
        /* Voice recognition is not held back. */
        vr = bt_hfp_voice_recognition_enable(peerConn());
        pump();
        drain();
        whileHeld = sent();
        // Two lines are unanswered by now, but one OK is enough to free the way, because voice
        // recognition set nothing pending.
        peerSays("\r\nOK\r\n");
        afterOk = bt_hfp_call_resp(peerConn(), BTHFP_CALL_ANSWER, 0);
        pump();
        drain();
        later = sent();
        stopHfp();
    });
    EXPECT_EQ(held, BT_PENDING);
    EXPECT_EQ(vr, BT_SUCCESS);
    EXPECT_EQ(whileHeld, (Lines{"AT+BVRA=1\r"}));
    EXPECT_EQ(afterOk, BT_SUCCESS);
    // A single ATA: the answer refused with BT_PENDING was not queued. Had it been, its line would
    // show up here as well, so a caller has to repeat the call itself.
    EXPECT_EQ(later, (Lines{"ATA\r"}));
}

TEST(BtHfpIf, TheGatewaySendsIndicatorsOnChangeRingAndFinalResults)
{
    std::vector<std::string> events;
    gEvents = &events;
    int first = -1, again = -1, unknown = -1, ring = -1, ok = -1, error = -1;
    Lines lines;
    run([&] {
        gatewayUp();
        first = hfp()->send_ciev(peerConn(), CALL_IND, 1);
        // The value is already 1, so nothing is sent and the call gives BT_FAIL.
        again = hfp()->send_ciev(peerConn(), CALL_IND, 1);
        unknown = hfp()->send_ciev(peerConn(), MAX_IND, 1);
        hfp()->send_ciev(peerConn(), BATTCHG_IND, 3);
        ring = hfp()->send_ring(peerConn());
        ok = hfp()->send_ok(peerConn());
        error = hfp()->send_error(peerConn());
        pump();
        drain();
        lines = sent();
        stopHfp();
    });
    EXPECT_EQ(first, BT_SUCCESS);
    EXPECT_EQ(again, BT_FAIL);
    EXPECT_EQ(unknown, BT_INVALIDPARAM);
    EXPECT_EQ(ring, BT_SUCCESS);
    EXPECT_EQ(ok, BT_SUCCESS);
    EXPECT_EQ(error, BT_SUCCESS);
    // The number after +CIEV: is the indicator's position in the module's own +CIND list, where
    // call is second and battchg fifth. The repeated and the unknown indicator leave no line.
    EXPECT_EQ(lines, (Lines{"\r\n+CIEV:2,1\r\n", "\r\n+CIEV:5,3\r\n", "\r\nRING\r\n", "\r\nOK\r\n", "\r\nERROR\r\n"}));
}

TEST(BtHfpIf, OperationsWithoutAConnectionOrRecordAreRefused)
{
    std::vector<std::string> events;
    gEvents = &events;
    std::vector<int> results;
    run([&] {
        // The profile layer is not started, so the link exists but has no record.
        startStack();
        bt_conn_t *bare = peerConn(); /* a link without an HFP record */
        for (bt_conn_t *c : {static_cast<bt_conn_t *>(nullptr), bare}) {
            results.push_back(hfp()->disconnect(c));
            results.push_back(hfp()->audio_switch(c, 1));
            results.push_back(hfp()->call_answer(c, 0, 0));
            results.push_back(hfp()->call_outgoing(c, "1"));
            results.push_back(hfp()->adjust_volume(c, BTHFP_VOLUME_TYPE_SPK, 1));
            results.push_back(hfp()->send_raw_data(c, reinterpret_cast<const UINT8 *>("x"), 1));
            results.push_back(hfp()->send_ciev(c, CALL_IND, 1));
            results.push_back(hfp()->send_ring(c));
            results.push_back(hfp()->set_voice_recognition(c, HF_VR_START));
            results.push_back(hfp()->audio_disconnect(c));
            results.push_back(hfp()->send_ok(c));
            results.push_back(hfp()->send_error(c));
        }
        results.push_back(hfp()->close(nullptr));
        results.push_back(hfp()->init(nullptr));
        results.push_back(hfp()->connect(nullptr, 0, nullptr));
    });
    // 12 operations on two connections and 3 single calls make 27. A differing entry below 12
    // belongs to the null connection, one from 12 to 23 to the bare link, and the last three are
    // close, init and connect.
    EXPECT_EQ(results, std::vector<int>(27, BT_INVALIDPARAM));
}

std::vector<bt_conn_t *> *gTimedOut;
void timedOut(bt_conn_t *c)
{
    sim::HostAllocScope host;
    gTimedOut->push_back(c);
}

TEST(BtHfpIf, TheConnectTimerReportsOnlyAConnectThatDidNotComeUp)
{
    // No link to this address exists, so the report comes with a null connection.
    const UINT8 stranger[6] = {9, 9, 9, 9, 9, 9};
    struct Case {
        const char *name;
        const UINT8 *addr;
        UINT32 timeout_ms;
        bool slcUp;
        // Chosen one tick short of the time-out where a report is due: 500 ms is 5 ticks, so 4
        // must be quiet and the 2 run afterwards must bring it. Where none is due the wait goes
        // past it: 70 + 2 ticks are 7200 ms, beyond the 6000 ms asked for.
        UINT32 tenthsBefore; /* virtual time without a report */
        int reports;         /* -1: none; 0: with no connection; 1: with the peer's */
    };
    const Case cases[] = {
        {"no such device", stranger, 500, false, 4, 0},
        {"the gateway never answers", kPeer, 1000, false, 9, 1},
        {"the slc came up", kPeer, 1000, true, 20, -1},
        {"time-out above 5000 ms arms nothing", kPeer, 6000, false, 70, -1},
        {"time-out 0 arms nothing", kPeer, 0, false, 20, -1},
    };
    for (const Case &k : cases) {
        std::vector<std::string> events;
        gEvents = &events;
        std::vector<bt_conn_t *> timedOutSeen;
        gTimedOut = &timedOutSeen;
        // Starts at a value the check refuses, so a run that ends too soon cannot pass as quiet.
        size_t early = 99;
        bt_conn_t *peer = nullptr;
        run([&] {
            if (k.slcUp)
                handsFreeUp();
            else
                startHfp(BT_HFP_ROLE_HF);
            peer = peerConn();
            hfp()->connect(k.addr, k.timeout_ms, timedOut);
            tenths(k.tenthsBefore);
            early = timedOutSeen.size();
            tenths(2);
            stopHfp();
        });
        EXPECT_EQ(early, 0u) << k.name;
        if (k.reports < 0) {
            EXPECT_TRUE(timedOutSeen.empty()) << k.name;
        } else {
            // Exactly one report is wanted; the assertion also guards the element access below.
            ASSERT_EQ(timedOutSeen.size(), 1u) << k.name;
            EXPECT_EQ(timedOutSeen[0], k.reports == 1 ? peer : nullptr) << k.name;
        }
    }
}

TEST(BtHfpIf, TheVoiceLinksEventsReachTheProfileThroughTheClassicWrappers)
{
    std::vector<std::string> events;
    gEvents = &events;
    int noLink = -1, odd = -1;
    run([&] {
        handsFreeUp();
        bt_conn_t *c = peerConn();
        noLink = hfp()->audio_disconnect(c);
        const UINT8 was = c->acl.scoState;
        // Forced by hand to reach the error result, and put back below so that the controller's
        // events start from the true state.
        c->acl.scoState = 0; /* neither up nor down */
        odd = hfp()->audio_disconnect(c);
        c->acl.scoState = was;
        /* The controller reports a refused link, then one that comes up
         * (handle 7) and goes. */
        for (UINT8 status : {UINT8(0x0D), UINT8(0)})
            controllerEvent({0x2C, 17, status, 7, 0, 1, 2, 3, 4, 5, 6, 2, 12, 2, 60, 0, 60, 0, 2});
        // The handle, 7, has to match the one in the connection event, or the end would not belong
        // to this voice link.
        controllerEvent({0x05, 4, 0, 7, 0, 0x13});
        stopHfp();
    });
    // The refused link leaves no trace, not even a "sco down", since it was not up.
    EXPECT_EQ(events, (Lines{"slc 2", "sco up", "sco down"}));
    EXPECT_EQ(noLink, BT_SUCCESS);
    EXPECT_EQ(odd, BT_UNKNOWNERROR);
}

} // namespace

namespace {

/* The profile's server channel asks for a paired, encrypted link: a key
 * from simple pairing without MITM protection is enough, no key is not. */
TEST(BtHfpSecurity, TheChannelWantsAPairedEncryptedLinkAndTakesAnUnauthenticatedKey)
{
    struct Case {
        const char *name;
        UINT8 keyType; /* 0: not paired */
        int access;
    };
    const Case cases[] = {
        {"paired without MITM protection, encrypted", 4, BT_SUCCESS},
        {"paired with MITM protection, encrypted", 5, BT_SUCCESS},
        {"not paired: pairing is asked for first", 0, BT_PENDING},
    };
    for (const Case &k : cases) {
        std::vector<std::string> events;
        gEvents = &events;
        int access = -1;
        run([&] {
            // startHfp() is not used here: it registers level 0 for the channel, which would
            // replace the level under test.
            startStack();
            bt_sdp_srv_layer_ctrl(BT_LAYER_START);
            hfp_set_role(BT_HFP_ROLE_HF);
            bt_hfp_layer_ctrl(BT_LAYER_START);
            const_cast<hci_controller_info_t *>(hci_get_controller_info())->features[6] |= 0x08; /* simple pairing */
            bt_conn_t *c = peerConn();
            // Simple pairing needs support on both sides, so the bit is set for the peer as well
            // as for the module's controller.
            c->dev.lmp_features[0][6] |= 0x08;
            // Key, authentication and encryption are set together to make a finished secure link.
            // Without a key the link stays as startStack() left it.
            if (k.keyType != 0) {
                c->dev.linkKeyType = k.keyType;
                c->acl.authMode = MGR_AUTH_DONE;
                c->acl.encryptionMode = 1;
            }
            // Names the service by the same 2 and server channel that startHfp() registers its
            // level with.
            access = bt_stack_incoming_access_request(2, bt_hfp_server_channel(), kPeer, nullptr);
            bt_hfp_layer_ctrl(BT_LAYER_STOP);
            bt_sdp_srv_layer_ctrl(BT_LAYER_STOP);
            bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
        });
        // Key types 4 and 5 give the same result; with no key the answer is BT_PENDING, not a
        // refusal.
        EXPECT_EQ(access, k.access) << k.name;
    }
}

} // namespace
