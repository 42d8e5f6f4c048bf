/* The hands-free profile against a scripted peer over RFCOMM on one ACL
 * link: the peer opens the RFCOMM channel to the module's HFP server port
 * and then plays the audio gateway (the module being the hands-free unit)
 * or the hands-free unit (the module being the gateway), line by line;
 * what the module sends is read back from its RFCOMM frames. The AT line
 * readers are checked on their own with tables of lines. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bt_hfp.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_rfcomm.h"
#include "bt_sdp.h"
#include "bt_test_support.h"
#include "rfcomm_peer.h"
#include "sim_harness.h"

namespace {

using namespace rfcommpeer;

struct Seen {
    std::vector<std::pair<int, int>> ciev;
    std::vector<std::string> events; /* "slc 2", "ring", "dial 5 12345", ... */
    std::vector<std::string> at;
    std::vector<std::pair<int, int>> volume;
} *gSeen;

void note(const std::string &s)
{
    sim::HostAllocScope host;
    gSeen->events.push_back(s);
}

std::string num(int v) { return std::to_string(v); }

const bt_hfp_cb_t kCallbacks = {
    [](bt_conn_t *c) { note("slc " + num(bt_hfp_record_of(c)->slc_status)); },
    [](bt_conn_t *) { note("slc down"); },
    [](bt_conn_t *, UINT8 ind, UINT8 v) {
        sim::HostAllocScope host;
        gSeen->ciev.emplace_back(ind, v);
    },
    [](bt_conn_t *) { note("ring"); },
    [](bt_conn_t *) { note("sco up"); },
    [](bt_conn_t *) { note("sco down"); },
    [](bt_conn_t *, const char *n, UINT8 type) { note(std::string("clip ") + n + " " + num(type)); },
    [](bt_conn_t *, UINT8 entry, UINT8 idx, UINT8 dir, UINT8 st, UINT8 mode, UINT8 mpty, const char *n, UINT8 t) {
        note("clcc " + num(entry) + " " + num(idx) + num(dir) + num(st) + num(mode) + num(mpty) + " " +
             (n != nullptr ? n : "-") + " " + num(t));
    },
    [](bt_conn_t *, UINT8 kind, UINT8 v) {
        sim::HostAllocScope host;
        gSeen->volume.emplace_back(kind, v);
    },
    nullptr,
    nullptr, /* at_cb: set per test */
    [](bt_conn_t *, UINT8 call, const char *n) { note("dial " + num(call) + " " + (n != nullptr ? n : "-")); },
    [](bt_conn_t *, UINT8 call) { note("call " + num(call)); },
    [](bt_conn_t *, UINT8 code, UINT8 detail) { note("error " + num(code) + " " + num(detail)); },
};

void atCb(bt_conn_t *, const char *text, UINT16 len)
{
    sim::HostAllocScope host;
    gSeen->at.emplace_back(text, len);
}

UINT8 gDlci;
size_t gTextSeen;

/* The module's HFP stack in `role` with its server port open to the peer,
 * which opened the RFCOMM channel with `credits` credits. */
void startHfp(bt_hfp_role_t role, bool withAtCb = false, int credits = 250, UINT16 frameSize = 250)
{
    startStack();
    bt_sdp_srv_layer_ctrl(BT_LAYER_START);
    bt_sdp_cli_layer_ctrl(BT_LAYER_START);
    hfp_set_role(role);
    bt_hfp_layer_ctrl(BT_LAYER_START);
    bt_hfp_cb_t cbs = kCallbacks;
    if (withAtCb)
        cbs.at_cb = atCb;
    bt_hfp_cb_register(&cbs);
    const UINT8 ch = bt_hfp_server_channel();
    bt_stack_register_service_securitylevel(2, ch, 0);
    openSession();
    gDlci = UINT8(ch * 2);
    gTextSeen = 0;
    openDlc(gDlci, credits > 7 ? 7 : credits, frameSize);
    /* The initial credits are at most 7: the rest come in a credit frame. */
    if (credits > 7)
        peerFrame(frame(gDlci, RFCOMM_UIH | RFCOMM_PF, {}, 20));
}

void stopHfp()
{
    bt_hfp_layer_ctrl(BT_LAYER_STOP);
    bt_sdp_cli_layer_ctrl(BT_LAYER_STOP);
    bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
    bt_hfp_cb_register(nullptr);
}

/* What the module sent on the HFP channel since the last call, frame by frame. */
std::vector<std::string> sent() { return textSentOn(gDlci, gTextSeen); }

void peerSays(const std::string &text)
{
    peerFrame(frame(gDlci, RFCOMM_UIH, Bytes(text.begin(), text.end())));
    pump();
    drain();
}

void tenths(UINT32 n)
{
    for (UINT32 i = 0; i < n; i++) {
        uki_handle_expired_timers(1);
        pump();
        drain();
    }
}

using Lines = std::vector<std::string>;

TEST(BtHfpLines, LinesAreClassifiedAndCutAsTheirFormSays)
{
    struct Case {
        const char *text;
        int type;
        const char *arg0, *arg1;
        int row;
    };
    const Case cases[] = {
        {"\r\nOK\r\n", HFP_AT_FINAL, "\r\nOK\r\n", nullptr, HFP_CMD_OK},
        {"\r\n+CME ERROR: 3\r\n", HFP_AT_FINAL, "\r\n+CME ERROR: 3\r\n", nullptr, HFP_CMD_ERROR},
        {"\r\n+BRSF: 871\r\n", HFP_AT_RESULT, "\r\n+BRSF", " 871\r\n", HFP_CMD_BRSF},
        {"\r\n+CIEV: 2,1\r\n", HFP_AT_RESULT, "\r\n+CIEV", " 2,1\r\n", HFP_CMD_CIEV},
        {"\r\nRING\r\n", HFP_AT_PLAIN, "\r\nRING\r\n", nullptr, HFP_CMD_RING},
        {"AT+BRSF=31\r", HFP_AT_SET, "AT+BRSF", "31\r", HFP_CMD_BRSF},
        {"AT+CIND=?\r", HFP_AT_TEST, "AT+CIND", nullptr, HFP_CMD_CIND},
        {"AT+CIND?\r", HFP_AT_READ, "AT+CIND", nullptr, HFP_CMD_CIND},
        {"ATD12345;\r", HFP_AT_PLAIN, "ATD12345;\r", nullptr, HFP_CMD_ATD},
        {"AT+CHUP\r", HFP_AT_PLAIN, "AT+CHUP\r", nullptr, HFP_CMD_CHUP},
        {"AT+NREC=0\r", HFP_AT_SET, "AT+NREC", "0\r", -1},
        {"", HFP_AT_PLAIN, "", nullptr, -1},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        hfp_at_line_t line;
        hfp_at_classify(text.data(), &line);
        EXPECT_EQ(line.type, c.type) << c.text;
        EXPECT_STREQ(line.argv[0], c.arg0) << c.text;
        if (c.arg1 != nullptr) {
            EXPECT_STREQ(line.argv[1], c.arg1) << c.text;
        }
        EXPECT_EQ(hfp_at_find_row(line.argv[0]), c.row) << c.text;
    }
}

TEST(BtHfpLines, ValuesFromThePeerAreBoundedAndChecked)
{
    struct Clip {
        const char *text;
        int result;
        const char *number;
        int type;
    };
    const Clip clips[] = {
        {" \"0123\",129\r\n", 0, "0123", 129},
        {" \"\",128\r\n", 0, "", 128}, /* withheld: the type is not taken for the number */
        {" \"123456789012345\",145", 0, "123456789012345", 145},
        {" \"1234567890123456\",145", -1, "", 0}, /* 16 characters: refused, not cut */
        {" \"0123", -1, "", 0},
    };
    for (const Clip &c : clips) {
        char number[HFP_PHONE_NUM_SIZE] = {};
        UINT8 type = 0;
        EXPECT_EQ(hfp_at_parse_clip(c.text, number, &type), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_STREQ(number, c.number) << c.text;
            EXPECT_EQ(type, c.type) << c.text;
        }
    }
    struct Dial {
        const char *text;
        int result;
        const char *number;
        int call;
    };
    const Dial dials[] = {
        {"ATD12345;\r", 0, "12345", HF_CALL_NUM},
        {"ATD>3;\r", 0, "3", HF_CALL_MEM},
        {"ATD+4912*31#;\r", 0, "+4912*31#", HF_CALL_NUM},
        {"ATD1234567890123456789;\r", 0, "1234567890123456789", HF_CALL_NUM},
        {"ATD12345678901234567890;\r", -1, "", 0}, /* 20 characters */
        {"ATD;\r", -1, "", 0},
        {"ATD12\x1b[2J;\r", -1, "", 0}, /* control characters are no dial string */
        {"ATD1>2;\r", -1, "", 0},
    };
    for (const Dial &d : dials) {
        char number[HFP_DIAL_NUM_MAX + 1] = {};
        UINT8 call = 0;
        EXPECT_EQ(hfp_at_parse_dial(d.text, number, &call), d.result) << d.text;
        if (d.result == 0) {
            EXPECT_STREQ(number, d.number);
            EXPECT_EQ(call, d.call);
        }
    }
    /* Every quoted name takes its position, an unknown one too. */
    hfp_indicator_t ind[HFP_INDICATOR_COUNT];
    EXPECT_EQ(hfp_at_parse_cind_names(" (\"call\",(0,1)),(\"message\",(0,1)),(\"signal\",(0,5))", ind), 3);
    EXPECT_EQ(ind[0].index, CALL_IND);
    EXPECT_EQ(ind[1].index, 0);
    EXPECT_EQ(ind[2].index, SIGNAL_IND);
    UINT8 values[HFP_INDICATOR_COUNT];
    EXPECT_EQ(hfp_at_parse_cind_values(" 1,0,999,3", values), 4);
    EXPECT_EQ(values[2], 255);
    EXPECT_EQ(hfp_at_number(" 99999999999999", 0xFFFFFFFFu), 0xFFFFFFFFu);
    hfp_call_entry_t e;
    EXPECT_EQ(hfp_at_parse_clcc(" 1,1,4,0,0,\"0123\",129\r\n", &e), 0);
    EXPECT_EQ(e.status, 4);
    EXPECT_STREQ(e.number, "0123");
    EXPECT_EQ(e.type, 129);
    EXPECT_EQ(hfp_at_parse_clcc(" 1,1,x", &e), -1);
}

/* The module as hands-free unit: the service-level connection with a
 * gateway without and with three-way calling. */
TEST(BtHfpHandsFree, TheExchangeFollowsTheGatewaysFeatures)
{
    struct Case {
        const char *features;
        Lines after; /* what follows the OK to AT+CMER */
    };
    const Case cases[] = {
        {"2", {}},
        {"1", {"AT+CHLD=?\r", "AT+CCWA=1\r", "AT+CLIP=1\r"}},
    };
    for (const Case &c : cases) {
        Seen seen;
        gSeen = &seen;
        Lines slc, rest;
        UINT8 pending = 0xFF;
        run([&] {
            startHfp(BT_HFP_ROLE_HF);
            tenths(1);
            slc = sent();
            peerSays(std::string("\r\n+BRSF: ") + c.features + "\r\n");
            peerSays("\r\nOK\r\n");
            peerSays("\r\n+CIND: (\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0,3)),(\"callheld\",(0,2)),"
                     "(\"signal\",(0,5)),(\"roam\",(0,1)),(\"battchg\",(0,5))\r\n");
            peerSays("\r\nOK\r\n");
            peerSays("\r\n+CIND: 1,0,0,0,3,0,4\r\n");
            peerSays("\r\nOK\r\n");
            Lines s = sent();
            slc.insert(slc.end(), s.begin(), s.end());
            peerSays("\r\nOK\r\n");
            rest = sent();
            for (size_t i = 0; i < c.after.size(); i++) {
                peerSays(i == 0 ? "\r\n+CHLD: (0,1,2,3)\r\n" : "");
                peerSays("\r\nOK\r\n");
                Lines more = sent();
                rest.insert(rest.end(), more.begin(), more.end());
            }
            pending = bt_hfp_record_of(bt_stack_find_conn_by_addr(kPeer))->cmd_pending_index;
            /* A later +CIEV for position 5 is the signal. */
            peerSays("\r\n+CIEV: 5,2\r\n");
            stopHfp();
        });
        EXPECT_EQ(slc, (Lines{"AT+BRSF=31\r", "AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3, 0, 0, 1\r"}));
        EXPECT_EQ(rest, c.after) << c.features;
        EXPECT_EQ(pending, 0);
        EXPECT_EQ(seen.events, (Lines{"slc 2"}));
        EXPECT_EQ(seen.ciev, (std::vector<std::pair<int, int>>{{1, 1}, {2, 0}, {3, 0}, {4, 0}, {6, 3}, {7, 0}, {5, 4},
                                                              {6, 2}}));
    }
}

TEST(BtHfpHandsFree, GatewayResultsReachTheCallbacksAndBadOnesAreRefused)
{
    Seen seen;
    gSeen = &seen;
    Lines answers, afterCombined;
    UINT8 pendingAfterCombined = 0;
    run([&] {
        startHfp(BT_HFP_ROLE_HF);
        tenths(1);
        peerSays("\r\nRING\r\n");
        peerSays("\r\n+CLIP: \"0123456\",129\r\n");
        peerSays("\r\n+CLIP: \"01234567890123456789\",129\r\n"); /* too long: no caller id */
        peerSays("\r\n+VGS: 7\r\n");
        peerSays("\r\n+VGM: 16\r\n"); /* outside 0..15 */
        peerSays("\r\n+VGS: 300\r\n");
        peerSays("\r\n+CLCC: 1,1,4,0,0,\"0123\",129\r\n");
        peerSays("\r\n+XYZ: 1\r\n"); /* no row, no at_cb: no answer */
        peerSays("\r\n+CIEV: 9,1\r\n"); /* no such position */
        peerSays("\r\n+CIEV: 0,1\r\n");
        answers = sent();
        /* A result and its OK in one frame count as the OK only. */
        peerSays("\r\n+BRSF: 1\r\n\r\nOK\r\n");
        afterCombined = sent();
        pendingAfterCombined = bt_hfp_record_of(bt_stack_find_conn_by_addr(kPeer))->cmd_pending_index;
        /* The gateway closes the channel. */
        peerFrame(frame(gDlci, RFCOMM_DISC | RFCOMM_PF));
        pump();
        stopHfp();
    });
    EXPECT_EQ(answers, (Lines{"AT+BRSF=31\r"}));
    EXPECT_EQ(afterCombined, (Lines{"AT+CIND=?\r"}));
    EXPECT_EQ(pendingAfterCombined, HFP_CMD_CIND_TEST);
    EXPECT_EQ(seen.events, (Lines{"ring", "clip 0123456 129", "clcc 1 11400 0123 129", "slc down"}));
    EXPECT_EQ(seen.volume, (std::vector<std::pair<int, int>>{{BTHFP_VOLUME_TYPE_SPK, 7}}));
    EXPECT_TRUE(seen.ciev.empty());
}

/* The module as gateway: a hands-free unit runs the exchange and then
 * calls, dials and sets gains. */
TEST(BtHfpGateway, AnswersTheHandsFreeUnitsCommands)
{
    struct Step {
        const char *from;
        Lines answer;
    };
    const Step steps[] = {
        {"AT+BRSF=31\r", {"\r\n+BRSF:355\r\n", "\r\nOK\r\n"}},
        {"AT+CIND=?\r",
         {"\r\n+CIND:(\"service\",(0,1)),(\"call\",(0,1)),(\"callsetup\",(0,3)),(\"callheld\",(0,2)),(\"battchg\",(0,5)),"
          "(\"signal\",(0,5)),(\"roam\",(0,1))\r\n",
          "\r\nOK\r\n"}},
        {"AT+CIND?\r", {"\r\n+CIND:1,0,0,0,5,5,0\r\n", "\r\nOK\r\n"}},
        {"AT+CMER=3,0,0,1\r", {"\r\nOK\r\n"}},
        {"AT+CMER=3,0,0,1,7\r", {}}, /* five values: no answer */
        {"AT+CHLD=?\r", {"\r\n+CHLD:(0,1,1x,2,2x,3,4)\r\n", "\r\nOK\r\n"}},
        {"AT+CCWA=1\r", {"\r\nOK\r\n"}},
        {"ATD12345;\r", {"\r\nOK\r\n"}},
        {"ATD>3;\r", {"\r\nOK\r\n"}},
        {"ATD12345678901234567890;\r", {"\r\nERROR\r\n"}},
        {"ATD1;rm -rf\r", {"\r\nOK\r\n"}}, /* cut at the semicolon */
        {"ATD1 2;\r", {"\r\nERROR\r\n"}},
        {"AT+BLDN\r", {}},
        {"ATA\r", {}},
        {"AT+CHUP\r", {}},
        {"AT+BTRH?\r", {"\r\nERROR\r\n"}},
        {"AT+VGS=9\r", {"\r\nOK\r\n"}},
        {"AT+VGM=255\r", {"\r\nERROR\r\n"}},
        {"AT+VGS=\r", {"\r\nERROR\r\n"}},
        {"AT+CLCC\r", {}},
        {"AT+BVRA=1\r", {}},
        {"AT+NREC=0\r", {"\r\nERROR\r\n"}}, /* no row and no at_cb */
    };
    Seen seen;
    gSeen = &seen;
    std::vector<Lines> got;
    UINT8 flags = 0, slc = 0;
    Lines split;
    run([&] {
        startHfp(BT_HFP_ROLE_AG);
        tenths(1);
        sent(); /* the gateway starts nothing */
        for (const Step &s : steps) {
            peerSays(s.from);
            Lines l = sent();
            sim::HostAllocScope host;
            got.push_back(l);
        }
        /* AT+CLIP=1 in two frames: held until the CR. */
        peerSays("AT+CLIP=1");
        split = sent();
        peerSays("\r");
        Lines l = sent();
        split.insert(split.end(), l.begin(), l.end());
        bt_hfp_t *r = bt_hfp_record_of(bt_stack_find_conn_by_addr(kPeer));
        flags = r->flags;
        slc = r->slc_status;
        stopHfp();
    });
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], steps[i].answer) << steps[i].from;
    EXPECT_EQ(split, (Lines{"\r\nOK\r\n"}));
    EXPECT_EQ(flags, HFP_FLAG_CLIP | HFP_FLAG_CMER | HFP_FLAG_CCWA);
    EXPECT_EQ(slc, HFP_SLC_UP);
    EXPECT_EQ(seen.events, (Lines{"slc 2", "dial 5 12345", "dial 6 3", "dial 5 1", "dial 7 -", "call 10", "call 11",
                                  "clcc 0 00000 - 0"}));
    EXPECT_EQ(seen.volume, (std::vector<std::pair<int, int>>{{BTHFP_VOLUME_TYPE_SPK, 9}}));
}

TEST(BtHfpGateway, LongLinesAreDroppedWholeUnknownOnesGoToTheAtCallbackAndTheSlcComesUpOnce)
{
    Seen seen;
    gSeen = &seen;
    Lines longLine, next, chld;
    run([&] {
        startHfp(BT_HFP_ROLE_AG, true);
        tenths(1);
        /* 300 bytes in three frames, then the CR: one ERROR, nothing of it handled. */
        peerSays("AT+VGS=" + std::string(93, '1'));
        peerSays(std::string(100, '2'));
        peerSays("ATA" + std::string(97, '3'));
        peerSays("\r");
        longLine = sent();
        peerSays("AT+VGS=4\r");
        next = sent();
        peerSays("AT+CHLD=1\r");
        peerSays("AT+XAPL=1,2\r");
        chld = sent();
        /* AT+CMER twice: the connection comes up once. */
        peerSays("AT+CMER=3,0,0,1\r");
        peerSays("AT+CMER=3,0,0,1\r");
        /* The end of another channel of the peer's leaves this one be. */
        st_t_RSE_Msg_Para_t m = {};
        memcpy(m.address, kPeer, 6);
        m.dlci = UINT8(gDlci + 2);
        host_send_message(RSE_DISCONNECT_IND, BT_MODULE_RFCOMM, BT_MODULE_HFP, sizeof(m), &m);
        pump();
        note(bt_hfp_record_of(bt_stack_find_conn_by_addr(kPeer))->slc_status == HFP_SLC_UP ? "still up" : "down");
        /* A restart keeps the record, its channel and the connection. */
        const UINT8 channel = bt_hfp_server_channel();
        const UINT16 records = bt_sdp_record_count();
        bt_hfp_layer_ctrl(BT_LAYER_RESTART);
        note(bt_hfp_server_channel() == channel && bt_sdp_record_count() == records &&
                     bt_hfp_record_of(bt_stack_find_conn_by_addr(kPeer)) != nullptr
                 ? "restarted"
                 : "restart lost something");
        stopHfp();
    });
    EXPECT_EQ(longLine, (Lines{"\r\nERROR\r\n"}));
    EXPECT_EQ(next, (Lines{"\r\nOK\r\n"}));
    EXPECT_TRUE(chld.empty());
    EXPECT_EQ(seen.at, (Lines{"AT+CHLD=1\r", "AT+XAPL=1,2\r"}));
    EXPECT_EQ(seen.volume, (std::vector<std::pair<int, int>>{{BTHFP_VOLUME_TYPE_SPK, 4}}));
    EXPECT_EQ(seen.events, (Lines{"slc 2", "still up", "restarted"}));
}

TEST(BtHfp, FlowControlHoldsOneCopyAndTheFifthDeferralDropsIt)
{
    Seen seen;
    gSeen = &seen;
    std::vector<int> results;
    Lines resent;
    run([&] {
        startHfp(BT_HFP_ROLE_AG, false, 1);
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        const char *lines[] = {"one", "two", "three", "four", "five", "six"};
        for (const char *l : lines) {
            const int r = hfp_send_raw_data(c, reinterpret_cast<const UINT8 *>(l), UINT16(strlen(l)));
            sim::HostAllocScope host;
            results.push_back(r);
        }
        /* Six sent: the first went, four were held in turn, the sixth
         * dropped; the seventh is held and goes when the flow is on. */
        pump();
        drain();
        const int seventh = hfp_send_raw_data(c, reinterpret_cast<const UINT8 *>("seven"), 5);
        const int held = bt_hfp_record_of(c)->pending_data != nullptr;
        sent();
        peerFrame(frame(gDlci, RFCOMM_UIH | RFCOMM_PF, {}, 10));
        hfp_rfcomm_flowctrl(kPeer, gDlci, 1);
        pump();
        drain();
        resent = sent();
        {
            sim::HostAllocScope host;
            results.push_back(seventh);
            results.push_back(held);
        }
        stopHfp();
    });
    EXPECT_EQ(results, (std::vector<int>{0, BT_FAIL, BT_FAIL, BT_FAIL, BT_FAIL, BT_NORESOURCES, BT_FAIL, 1}));
    EXPECT_EQ(resent, (Lines{"seven"}));
}

/* Outgoing connections: the SDP answers, the bound on repeated searches,
 * the RFCOMM refusal and the set-up time-out. */
TEST(BtHfp, OutgoingSetUpFailuresAreReportedOnce)
{
    Seen seen;
    gSeen = &seen;
    UINT8 afterEmpty = 0, afterSecondEmpty = 0, afterTimeout = 0;
    int first = -1;
    run([&] {
        startHfp(BT_HFP_ROLE_HF);
        bt_conn_t *c = bt_stack_find_conn_by_addr(kPeer);
        /* The gateway's channel is closed again: the record stays idle. */
        peerFrame(frame(gDlci, RFCOMM_DISC | RFCOMM_PF));
        pump();
        bt_hfp_record_of(c)->srv_ch = 0;
        first = hfp_connect_req(c, 8);
        auto empty = [] {
            auto *res = static_cast<t_SDP_Results *>(osi_calloc(sizeof(t_SDP_Results)));
            host_send_message(SDP_SEARCH_RESULT_MSG, BT_MODULE_SDP_CLI, BT_MODULE_HFP, 0, res);
            pump();
        };
        empty(); /* the search is repeated for the gateway's UUID */
        afterEmpty = bt_hfp_record_of(c)->hfp_sdp_status;
        empty(); /* and not again */
        afterSecondEmpty = bt_hfp_record_of(c)->slc_status;
        /* A known channel: RFCOMM is asked, the peer never answers. */
        bt_hfp_record_of(c)->srv_ch = 5;
        hfp_connect_req(c, 8);
        st_t_RSE_Msg_Para_t m = {};
        m.status = 1;
        memcpy(m.address, kPeer, 6);
        host_send_message(RSE_CONNECT_CFM, BT_MODULE_RFCOMM, BT_MODULE_HFP, sizeof(m), &m);
        pump();
        hfp_connect_req(c, 8);
        tenths(150);
        afterTimeout = bt_hfp_record_of(c)->slc_status;
        stopHfp();
    });
    EXPECT_EQ(first, BT_PENDING);
    EXPECT_EQ(afterEmpty, 1);
    EXPECT_EQ(afterSecondEmpty, HFP_SLC_FAILED);
    EXPECT_EQ(afterTimeout, HFP_SLC_FAILED);
    EXPECT_EQ(seen.events, (Lines{"slc down", "error 4 0", "error 11 1", "slc 3"}));
}

} // namespace

namespace {

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

/* The record of each role as a peer's SDP client reads it. */
TEST(BtHfp, EachRoleServesItsRecord)
{
    struct Case {
        bt_hfp_role_t role;
        UINT8 uuidLow;
        Bytes name, features;
        bool network;
    };
    const std::string hfName = "Hands-Free unit ", agName = "Handfree Audio Gateway";
    const Case cases[] = {
        {BT_HFP_ROLE_HF, 0x1E, Bytes(hfName.begin(), hfName.end()), {0x09, 0x03, 0x11, 0x09, 0x00, 0x1F}, false},
        {BT_HFP_ROLE_AG, 0x1F, Bytes(agName.begin(), agName.end()), {0x09, 0x03, 0x11, 0x09, 0xFF, 0xF2}, true},
    };
    for (const Case &c : cases) {
        Bytes answer;
        UINT8 channel = 0;
        run([&] {
            startStack();
            bt_sdp_srv_layer_ctrl(BT_LAYER_START);
            hfp_set_role(c.role);
            bt_hfp_layer_ctrl(BT_LAYER_START);
            channel = bt_hfp_server_channel();
            const UINT8 req[] = {0x06, 0x00, 0x01, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x11, c.uuidLow, 0x02, 0x00,
                                 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
            UINT8 out[600];
            const UINT16 n = bt_sdp_answer_request(req, sizeof(req), sizeof(out), out);
            sim::HostAllocScope host;
            answer.assign(out, out + n);
            bt_hfp_layer_ctrl(BT_LAYER_STOP);
            bt_rfcomm_layer_ctrl(BT_LAYER_STOP);
        });
        ASSERT_GT(answer.size(), 10u);
        EXPECT_EQ(answer[0], 0x07);
        EXPECT_TRUE(contains(answer, c.name));
        EXPECT_TRUE(contains(answer, c.features));
        /* Class list: the role's UUID and Generic Audio. */
        EXPECT_TRUE(contains(answer, {0x35, 0x06, 0x19, 0x11, c.uuidLow, 0x19, 0x12, 0x03}));
        /* RFCOMM with the registered channel; the profile 0x111E, version 1.6. */
        EXPECT_TRUE(contains(answer, {0x19, 0x00, 0x03, 0x08, channel}));
        EXPECT_TRUE(contains(answer, {0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x06}));
        EXPECT_TRUE(contains(answer, {0x09, 0x00, 0x06, 0x35, 0x09, 0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00}));
        EXPECT_EQ(contains(answer, {0x09, 0x03, 0x01, 0x08, 0x01}), c.network);
        EXPECT_NE(channel, 0);
    }
}

} // namespace
