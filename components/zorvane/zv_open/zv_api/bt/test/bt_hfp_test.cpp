/* The open hands-free API over a scripted stack: the flat interface's
 * hands-free calls and the audio device's voice-path calls are recorded and
 * answered by the test (the linker wraps them), and the profile's callbacks
 * are driven as the Bluetooth task would; events arrive on the API thread. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bt_app_task.h"
#include "bt_hfp_if.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "zv_bt.h"
#include "zv_bt_classic.h"
#include "zv_bt_hfp.h"

namespace {

using Calls = std::vector<std::string>;

// Holds both the answers the wrapped functions give and the log of what they were asked. They
// reach it through `gS` without a null check, so it must be set before anything calls into the
// stack.
struct Script {
    Calls calls;
    int aclResult = BT_SUCCESS;
    // One answer shared by the profile's requests (connect, disconnect, call, dial, gain, voice
    // recognition); the ACL connect has its own, so a test can fail the two stages separately.
    int stackResult = BT_SUCCESS;
    // Stays null until the API registers its callback table; tests then call through it to play
    // the stack's part.
    const bt_hfp_cb_t *hfp = nullptr;
    bool started = true;
    bt_hfp_t record = {};
} *gS;

// A copy of each event taken inside the callback, so the checks after the run do not depend on the
// event's own memory.
struct Ev {
    uint32_t n;
    int32_t state;
    uint32_t param3;
    std::vector<uint8_t> addr;
};
std::vector<Ev> *gEv;

// The scope covers the vector's growth, because the log is still read and freed after the firmware
// run has ended.
void note(const std::string &s)
{
    sim::HostAllocScope host;
    gS->calls.push_back(s);
}

std::string num(int v)
{
    sim::HostAllocScope host;
    return std::to_string(v);
}

void onEvent(zv_event_t *ev, void *)
{
    // The lower and upper bounds keep only events 200 to 211. An event whose `param2` is 0 carries
    // no info to read and is dropped, so the "on" event that `run` posts does not appear in the
    // list.
    const uint32_t n = ev->id - ZV_BT_BASE;
    if (n < 200 || n > 211 || ev->param2 == 0)
        return;
    auto *i = reinterpret_cast<zv_bt_hfp_event_info_t *>(uintptr_t(ev->param2));
    sim::HostAllocScope host;
    gEv->push_back({n, i->state, ev->param3, {i->addr.addr, i->addr.addr + 6}});
}

// Gives the API thread time to work off what was posted to it. It is a plain delay and confirms
// nothing, so tests call it wherever the next step depends on that thread.
void settle() { osiThreadSleep(50); }

} // namespace

extern "C" {
int __wrap_bt_device_acl_connect(const bt_stack_inquiry_info_t *info)
{
    note("acl " + num(info->page_scan_repetition_mode));
    return gS->aclResult;
}
// Keeps the table for the test to drive. It is not logged, so registration is absent from the
// expected call lists.
int __wrap_bt_hfp_cb_register(const bt_hfp_cb_t *cb)
{
    gS->hfp = cb;
    return 0;
}
// Logs the timeout but drops the timeout callback, so a connect request here never times out; the
// test itself decides how the attempt ends.
int __wrap_bt_hfp_connect_req(const UINT8 *, UINT32 timeout, bt_hfp_connect_timeout_cb_t)
{
    note("connect " + num(int(timeout)));
    return gS->stackResult;
}
int __wrap_bt_hfp_disconnect_req(bt_conn_t *)
{
    note("disconnect");
    return gS->stackResult;
}
int __wrap_bt_hfp_call_resp(bt_conn_t *, UINT8 cmd, UINT8 hold)
{
    note("call " + num(cmd) + " " + num(hold));
    return gS->stackResult;
}
// A null number is logged as "-", which is how the tests tell a redial ("dial -") from a dialled
// number ("dial 0123").
int __wrap_bt_hfp_call_num(bt_conn_t *, const char *number)
{
    sim::HostAllocScope host;
    gS->calls.push_back(std::string("dial ") + (number != nullptr ? number : "-"));
    return gS->stackResult;
}
int __wrap_bt_hfp_adjust_vol(bt_conn_t *, bthfp_volume_type_t kind, UINT8 vol)
{
    note("gain " + num(kind) + " " + num(vol));
    return gS->stackResult;
}
int __wrap_bt_hfp_voice_recognition_enable(bt_conn_t *)
{
    note("vr on");
    return gS->stackResult;
}
int __wrap_bt_hfp_voice_recognition_disable(bt_conn_t *)
{
    note("vr off");
    return gS->stackResult;
}
// Ignores which connection is asked about and returns the one scripted record. A gateway with
// another address would therefore look connected too, so refusing it has to rest on the address.
bt_hfp_t *__wrap_bt_hfp_record_of(const bt_conn_t *) { return &gS->record; }
int __wrap_bt_set_role(UINT8 is_phone)
{
    note("role " + num(is_phone));
    return BT_SUCCESS;
}
// Read afresh at each call, so a test can switch Bluetooth "off" and back on in the middle of a
// run.
BOOL __wrap_app_bt_state_get(void) { return gS->started ? 1 : 0; }
int __wrap_bt_visibility_get(UINT8 *v)
{
    *v = MGR_SET_ALL_VISIABLE;
    return 0;
}
int __wrap_bt_visibility_set(UINT8) { return 0; }
bool __wrap_audevStopTone(void)
{
    note("tone stop");
    return true;
}
bool __wrap_audevPlayTone(audevTone_t tone, unsigned ms)
{
    note("tone " + num(tone) + " " + num(int(ms)));
    return true;
}
bool __wrap_audevBtVoiceStop(void)
{
    note("voice stop");
    return true;
}
bool __wrap_audevBtVoiceStart(void)
{
    note("voice start");
    return true;
}
bool __wrap_audevBtVoiceSetWorkMode(auBtVoiceWorkMode_t mode)
{
    note("voice mode " + num(mode));
    return true;
}
bool __wrap_audevSetVoiceVolume(unsigned vol)
{
    note("voice volume " + num(int(vol)));
    return true;
}
}

namespace {

const UINT8 kGateway[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// The full sequence for opening the voice path, in order: whatever is sounding is stopped before
// the mode is set and the voice started. An active call and an outgoing set-up must both produce
// exactly this.
const Calls kVoiceStart = {"tone stop", "voice stop", "voice mode 0", "voice start"};

zv_bt_addr_s addrOf(const UINT8 *a)
{
    zv_bt_addr_s r;
    memcpy(r.addr, a, 6);
    return r;
}

// Every call clears and returns the same static object. The pointer stays valid after the return,
// but a second call wipes any state set through the first.
bt_conn_t *gatewayConn()
{
    static bt_conn_t c;
    memset(&c, 0, sizeof(c));
    memcpy(c.dev.bdAddress, kGateway, 6);
    return &c;
}

/* The API initialised for hands-free, Bluetooth on (the on event registers
 * the profile's callbacks), the scripted stack behind. */
template <typename F> void run(Script &s, std::vector<Ev> &ev, F body)
{
    // Both pointers are set before the firmware starts, since the wrapped functions and `onEvent`
    // use them from the first call on.
    gS = &s;
    gEv = &ev;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        zv_bt_inquiry_cb_set(nullptr);
        // A failed assertion in this lambda leaves only the lambda: the body is skipped, and the
        // test's own checks still run on their initial values.
        ASSERT_EQ(zv_bt_hfp_init(onEvent), ZV_BT_SUCCESS);
        const zv_event_t on = {ZORV_BT_START_STATUS_IND, 0, 0, 0};
        zv_bt_ble_send_event(&on);
        // The callbacks are registered on the API thread in answer to the "on" event; without this
        // wait the body could find `gS->hfp` still null.
        settle();
        body();
        // Lets events posted by the body's last step arrive before the run ends and the lists are
        // compared.
        settle();
    });
    ASSERT_TRUE(r.finished);
}

/* The gateway's link is up and its service level connection came up. */
bt_conn_t *gatewayUp()
{
    bt_conn_t *c = gatewayConn();
    bt_app_comm_callbacks()->mgr.connection_complete_cb(c, 0);
    // Must precede the callback, which is handed only the connection and takes the outcome from
    // the record: the same callback with a failed status posts no event.
    gS->record.slc_status = HFP_SLC_UP;
    gS->hfp->slc_connection_cb(c);
    return c;
}

TEST(BtApiHfp, ConnectOpensTheLinkThenTheProfileAndEventsFollowTheGateway)
{
    Script s;
    std::vector<Ev> ev;
    int32_t connect = -1, again = -1;
    // The 9 is a value the check does not expect, so a run that never reaches the assignment
    // cannot pass as idle.
    uint32_t statusAfterAcl = 0, statusAfterSlc = 9;
    run(s, ev, [&] {
        ASSERT_NE(s.hfp, nullptr);
        connect = zv_bt_hfp_connect(addrOf(kGateway));
        statusAfterAcl = g_zv_bt_status;
        /* The link comes up: the API thread asks for the profile. */
        bt_conn_t *c = gatewayConn();
        bt_app_comm_callbacks()->mgr.connection_complete_cb(c, 0);
        // Without this wait the service level connection could be reported before the API thread
        // has asked for the profile, and "connect 0" would not be sure of its place in the log.
        settle();
        /* A failed set-up posts nothing; the one that comes up does. */
        s.record.slc_status = HFP_SLC_FAILED;
        s.hfp->slc_connection_cb(c);
        s.record.slc_status = HFP_SLC_UP;
        s.hfp->slc_connection_cb(c);
        statusAfterSlc = g_zv_bt_status;
        // Tried while the connection is up: it must be refused without a second "acl" entry in the
        // log.
        again = zv_bt_hfp_connect(addrOf(kGateway));
        s.record.slc_status = HFP_SLC_NONE;
        s.hfp->slc_disconnection_cb(c);
    });
    EXPECT_EQ(connect, ZV_BT_SUCCESS) << std::hex << connect;
    EXPECT_EQ(statusAfterAcl, ZV_BT_STATUS_CONNECTING);
    EXPECT_EQ(statusAfterSlc, ZV_BT_STATUS_IDLE);
    EXPECT_EQ(again, ZV_BT_HFP_CONNECTED_ERR);
    // The final "tone stop" and "voice stop" belong to the disconnection, which closes the voice
    // path even though no call took place.
    EXPECT_EQ(s.calls, (Calls{"role 0", "acl 1", "connect 0", "tone stop", "voice stop"}));
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].n, 200u);
    EXPECT_EQ(ev[0].state, 2);
    EXPECT_EQ(ev[0].addr, std::vector<uint8_t>(kGateway, kGateway + 6));
    EXPECT_EQ(ev[1].n, 201u);
    EXPECT_EQ(ev[1].state, 0);
}

TEST(BtApiHfp, IndicatorsRingAndGainsBecomeEventsAndDriveTheVoicePath)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture the case's script and go
        // through `gS` instead.
        void (*drive)(bt_conn_t *c);
        Calls audio;
        std::vector<uint32_t> events; /* event number, state, param3 in turn */
    };
    // The gains show the scaling from the 0 to 15 range to percent, rounded down: 15 gives 100,
    // and 7 gives 7 * 100 / 15 = 46. For gain events the state is the kind (1 microphone, 0
    // speaker) and `param3` the gain.
    const Case cases[] = {
        {"service", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, SERVICE_IND, 1); }, {}, {204, 1, 0}},
        {"call active", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, CALL_IND, 1); }, kVoiceStart, {202, 1, 0}},
        {"call ended", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, CALL_IND, 0); }, {}, {202, 0, 0}},
        {"incoming set-up", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, CALLSETUP_IND, 1); }, {}, {203, 1, 0}},
        {"outgoing set-up", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, CALLSETUP_IND, 2); }, kVoiceStart,
         {203, 2, 0}},
        {"held", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, CALLHELD_IND, 1); }, {}, {207, 1, 0}},
        {"battery", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, BATTCHG_IND, 4); }, {}, {206, 4, 0}},
        {"signal", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, SIGNAL_IND, 3); }, {}, {205, 3, 0}},
        {"roaming", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, ROAM_IND, 1); }, {}, {210, 1, 0}},
        {"unknown indicator", [](bt_conn_t *c) { gS->hfp->ciev_cb(c, 0, 1); }, {}, {}},
        {"ring", [](bt_conn_t *c) { gS->hfp->ring_cb(c); }, {"tone stop", "voice stop", "tone 16 200"}, {211, 0, 0}},
        {"microphone gain 15", [](bt_conn_t *c) { gS->hfp->volume_cb(c, BTHFP_VOLUME_TYPE_MIC, 15); },
         {"voice volume 100"}, {209, 1, 15}},
        {"speaker gain 7", [](bt_conn_t *c) { gS->hfp->volume_cb(c, BTHFP_VOLUME_TYPE_SPK, 7); },
         {"voice volume 46"}, {209, 0, 7}},
    };
    for (const Case &k : cases) {
        // Each case gets its own script and firmware run, so no indicator or voice state carries
        // over from the case before.
        Script s;
        std::vector<Ev> ev;
        run(s, ev, [&] {
            bt_conn_t *c = gatewayUp();
            settle();
            // Drops what bringing the gateway up logged, after the wait so that no late entry
            // slips in. The events are not cleared, which is why the comparison below starts at
            // index 1.
            s.calls.clear();
            k.drive(c);
        });
        EXPECT_EQ(s.calls, k.audio) << k.name;
        std::vector<uint32_t> got;
        for (size_t i = 1; i < ev.size(); i++) /* after the connect event */
            got.insert(got.end(), {ev[i].n, uint32_t(ev[i].state), ev[i].param3});
        EXPECT_EQ(got, k.events) << k.name;
    }
}

TEST(BtApiHfp, CallsAreCheckedAgainstTheGatewayAndItsIndicators)
{
    const UINT8 other[6] = {9, 9, 9, 9, 9, 9};
    struct Case {
        const char *name;
        // Call is 0 or 1; set-up is 0 for none, 1 incoming, 2 outgoing and 3 alerting at the far
        // end.
        UINT8 call, setup; /* the indicators before the call */
        int32_t (*op)(zv_bt_addr_s a);
        const UINT8 *addr;
        int32_t result;
        Calls calls;
    };
    // The gain cases also fix the order of the checks: gain 0 in a call is a data error, but
    // without a call the same gain is refused as not allowed, so the call state is tested before
    // the range. In the log, "call" is followed by the command (0 answer, 1 hang up, 2 refuse, 3
    // three-way) and its argument.
    const Case cases[] = {
        {"answer an incoming call", 0, 1, zv_bt_hfp_answer_accept_call, kGateway, ZV_BT_SUCCESS, {"call 0 0"}},
        {"answer during an outgoing set-up", 0, 2, zv_bt_hfp_answer_accept_call, kGateway,
         ZV_BT_HFP_NOT_OPERATION_ERR, {}},
        {"refuse an alerting call", 0, 3, zv_bt_hfp_answer_reject_call, kGateway, ZV_BT_SUCCESS, {"call 2 0"}},
        {"refuse without a set-up", 0, 0, zv_bt_hfp_answer_reject_call, kGateway, ZV_BT_HFP_NOT_OPERATION_ERR,
         {}},
        {"hang up the active call", 1, 0, zv_bt_hfp_reject_call, kGateway, ZV_BT_SUCCESS, {"call 1 0"}},
        {"hang up without a call", 0, 0, zv_bt_hfp_reject_call, kGateway, ZV_BT_HFP_NOT_OPERATION_ERR, {}},
        {"another gateway", 1, 0, zv_bt_hfp_reject_call, other, ZV_BT_HFP_NOT_CONN_ADDR_ERR, {}},
        {"dial 0123", 0, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_dial(a, "0123"); }, kGateway, ZV_BT_SUCCESS,
         {"dial 0123"}},
        {"dial +4912", 0, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_dial(a, "+4912"); }, kGateway,
         ZV_BT_PRAMA_DATA_ERR, {}},
        {"dial during a call", 1, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_dial(a, "1"); }, kGateway,
         ZV_BT_HFP_NOT_OPERATION_ERR, {}},
        {"redial", 0, 0, zv_bt_hfp_redial, kGateway, ZV_BT_SUCCESS, {"dial -"}},
        {"gain 0 in a call", 1, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_set_volume(a, 0); }, kGateway,
         ZV_BT_PRAMA_DATA_ERR, {}},
        {"gain 16 in a call", 1, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_set_volume(a, 16); }, kGateway,
         ZV_BT_PRAMA_DATA_ERR, {}},
        {"gain 0 without a call", 0, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_set_volume(a, 0); }, kGateway,
         ZV_BT_HFP_NOT_OPERATION_ERR, {}},
        {"gain 9 in a call", 1, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_set_volume(a, 9); }, kGateway,
         ZV_BT_SUCCESS, {"gain 0 9", "gain 1 9"}},
        {"voice recognition", 0, 0, zv_bt_hfp_vr_enable, kGateway, ZV_BT_SUCCESS,
         {"vr on", "tone stop", "voice stop", "voice mode 0", "voice start"}},
        {"voice recognition in a call set-up", 0, 1, zv_bt_hfp_vr_enable, kGateway, ZV_BT_HFP_NOT_OPERATION_ERR,
         {}},
        {"voice recognition off", 0, 0, zv_bt_hfp_vr_disable, kGateway, ZV_BT_SUCCESS, {"vr off"}},
        {"three-way call", 1, 0, [](zv_bt_addr_s a) { return zv_bt_hfp_ctrl_three_way_call(a, 2); }, kGateway,
         ZV_BT_SUCCESS, {"call 3 2"}},
        {"disconnect", 0, 0, zv_bt_hfp_disconnect, kGateway, ZV_BT_SUCCESS, {"disconnect"}},
    };
    for (const Case &k : cases) {
        Script s;
        std::vector<Ev> ev;
        int32_t result = -1;
        run(s, ev, [&] {
            bt_conn_t *c = gatewayUp();
            // These indicators have effects of their own: a call of 1 or a set-up of 2 opens the
            // voice path. The wait and clear that follow keep those entries out of the expected
            // calls.
            s.hfp->ciev_cb(c, CALL_IND, k.call);
            s.hfp->ciev_cb(c, CALLSETUP_IND, k.setup);
            settle();
            s.calls.clear();
            result = k.op(addrOf(k.addr));
        });
        EXPECT_EQ(result, k.result) << k.name << std::hex << " " << result;
        // For a refused operation the expected list is empty, which shows that the request never
        // reached the stack.
        EXPECT_EQ(s.calls, k.calls) << k.name;
    }
}

TEST(BtApiHfp, WithoutAServiceLevelConnectionOrBluetoothCallsAreRefused)
{
    Script s;
    std::vector<Ev> ev;
    int32_t noSlc = -1, dialNoLink = -1, stopped = -1, stackError = -1;
    run(s, ev, [&] {
        // No link has been reported yet, so both calls must fail on the missing connection before
        // the stack is asked.
        noSlc = zv_bt_hfp_answer_accept_call(addrOf(kGateway));
        dialNoLink = zv_bt_hfp_dial(addrOf(kGateway), "1");
        s.started = false;
        stopped = zv_bt_hfp_connect(addrOf(kGateway));
        s.started = true;
        gatewayUp();
        // Set only once the gateway is up, so that the disconnect alone meets it. The API must
        // pass on the translated stack code; a pending answer does not count as success here.
        s.stackResult = BT_PENDING;
        stackError = zv_bt_hfp_disconnect(addrOf(kGateway));
    });
    EXPECT_EQ(noSlc, ZV_BT_HFP_NOT_CONNECTED_ERR);
    EXPECT_EQ(dialNoLink, ZV_BT_HFP_NOT_CONNECTED_ERR);
    EXPECT_EQ(stopped, ZV_BT_NOT_START_ERR);
    EXPECT_EQ(stackError, zv_bt_sys_abs_err_to_zv_error(BT_PENDING));
}

} // namespace
