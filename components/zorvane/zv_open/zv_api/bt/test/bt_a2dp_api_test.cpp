/* The open A2DP sink and AVRCP controller API over a scripted stack: the
 * flat interface's calls, the player and the audio API's play state and
 * volume are recorded and answered by the test (the linker wraps them), and
 * the stack's callbacks are driven as the Bluetooth task would. The media
 * the sink receives is read back from the player's pipe. */
#include <gtest/gtest.h>

#include "osi_mem.h"

#include <string.h>

#include <string>
#include <vector>

#include "osi_api.h"
#include "sim_harness.h"
#include "zv_audio.h"
#include "zv_bt.h"
#include "zv_bt_a2dp.h"
#include "zv_bt_classic.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one test sets and what it reads back: the wrapped functions answer from localPlaying,
// volume and the two records, and log calls, keys and player figures here. Each test owns its own
// object and reaches it from the C wrappers through gS, so it has to outlive the firmware run.
struct Script {
    std::vector<std::string> calls;
    // Both stay null until the API registers its callbacks; run() checks them before the body may
    // drive the stack through them.
    const bt_a2dp_cb_t *a2dp = nullptr;
    const bt_avrcp_cb_t *avrcp = nullptr;
    bt_a2dp_t a2dpRecord = {};
    bt_avrcp_t avrcpRecord = {};
    bool localPlaying = false;
    uint32_t volume = 5;
    std::vector<uint8_t> keys;           /* pass-through operation ids sent */
    std::vector<Bytes> notifyResp;       /* notification responses: params */
    std::vector<Bytes> notifyReq;        /* notification requests: params */
    // Starts at 99 because the expected timeout is 0: with a default of 0 the check would pass
    // even if no connect request were made.
    uint32_t avrcpConnectTimeout = 99;
    int playersCreated = 0, playersDeleted = 0;
    uint32_t playerRate = 0;
    uint8_t playerChannels = 0;
} *gS;

// An application event as the callback saw it. The id is relative to ZV_BT_BASE, which is why the
// tests look for plain numbers such as 301 or 402.
struct Ev {
    uint32_t id;
    int32_t state;
    Bytes addr;
    uint32_t param3;
};
std::vector<Ev> *gEv;

void note(const std::string &s)
{
    sim::HostAllocScope host;
    gS->calls.push_back(s);
}

void onEvent(zv_event_t *ev, void *)
{
    Ev e{ev->id - ZV_BT_BASE, 0, {}, ev->param3};
    // param2 is taken for a pointer only in this id range and only when it is not 0; other events
    // keep state 0 and an empty address. The address is copied here, so the later checks do not
    // depend on how long the event's info lives.
    if (e.id >= 300 && e.id <= 402 && ev->param2 != 0) {
        auto *i = reinterpret_cast<zv_bt_profile_event_info_t *>(uintptr_t(ev->param2));
        e.state = i->state;
        sim::HostAllocScope host;
        e.addr.assign(i->addr.addr, i->addr.addr + 6);
    }
    sim::HostAllocScope host;
    gEv->push_back(e);
}

// Searches from the newest event back, so a repeated id gives its last state. The pointer goes
// into the vector and is good only until the next event is stored; null means the event never
// came, hence the ASSERT_NE before each use.
const Ev *lastEv(uint32_t n)
{
    for (auto it = gEv->rbegin(); it != gEv->rend(); ++it)
        if (it->id == n)
            return &*it;
    return nullptr;
}

int countEv(uint32_t n)
{
    int c = 0;
    for (auto &e : *gEv)
        c += e.id == n;
    return c;
}

// Sleeps the calling task so that the event and audio tasks can work off what was posted to them;
// results read without it may not be there yet.
void settle() { osiThreadSleep(50); }

// Only its address is used: the wrapped player functions take the pointer and never look inside.
struct FakePlayer {
    int unused;
};

} // namespace

extern "C" {
int __wrap_bt_a2dp_cb_register(const bt_a2dp_cb_t *cb)
{
    // The pointer is kept, not a copy, so the tests call through the very table the API
    // registered.
    gS->a2dp = cb;
    return 0;
}
int __wrap_bt_avrcp_cb_register(const bt_avrcp_cb_t *cb)
{
    gS->avrcp = cb;
    return 0;
}
int __wrap_bt_set_role(UINT8 is_phone)
{
    note(is_phone ? "role phone" : "role headset");
    return 0;
}
// The timeout callback is ignored and never called, so only the request and its timeout can be
// tested here.
int __wrap_bt_avrcp_connect_req(bt_conn_t *, UINT32 timeout, bt_avrcp_connect_timeout_cb_t)
{
    gS->avrcpConnectTimeout = timeout;
    note("avrcp connect");
    return 0;
}
int __wrap_bt_a2dp_disconnect_req(bt_conn_t *)
{
    note("a2dp disconnect");
    return 0;
}
int __wrap_bt_avrcp_disconnect_req(bt_conn_t *)
{
    note("avrcp disconnect");
    return 0;
}
int __wrap_bt_avrcp_send_passthrough(bt_conn_t *, bt_passthrough_data_t *key)
{
    sim::HostAllocScope host;
    // One entry for each call, so comparing the whole list also shows a key sent twice or one sent
    // by a refused command.
    gS->keys.push_back(key->operation_id);
    return 0;
}
int __wrap_bt_avrcp_send_notification_resp(bt_conn_t *, bt_vendor_data_t *v)
{
    sim::HostAllocScope host;
    // The parameters are copied during the call, since the buffer belongs to the caller and may be
    // gone when the test compares them.
    gS->notifyResp.emplace_back(v->param, v->param + v->param_len);
    return 0;
}
int __wrap_bt_avrcp_send_notification_req(bt_conn_t *, bt_vendor_data_t *v)
{
    sim::HostAllocScope host;
    gS->notifyReq.emplace_back(v->param, v->param + v->param_len);
    return 0;
}
// The same record answers for whatever connection is asked about, so a test changes the stream
// state or the codec simply by writing to its Script.
bt_a2dp_t *__wrap_a2dp_get_record(const bt_conn_t *) { return &gS->a2dpRecord; }
bt_avrcp_t *__wrap_bt_avrcp_record_of(const bt_conn_t *) { return &gS->avrcpRecord; }
AudioStatus_e __wrap_zv_aud_get_play_state(void)
{
    return gS->localPlaying ? ZV_AUDIO_STATUS_RUNNING : ZV_AUDIO_STATUS_IDLE;
}
int __wrap_zv_set_volume(uint32_t v)
{
    gS->volume = v;
    return 0;
}
uint32_t __wrap_zv_get_volume(void) { return gS->volume; }
bool __wrap_audevStopTone(void) { return true; }
bool __wrap_audevBtVoiceStop(void) { return true; }
auPlayer_t *__wrap_auPlayerCreate(void)
{
    // The count is what tells players apart, as each call returns the same static object.
    gS->playersCreated++;
    static FakePlayer p;
    return reinterpret_cast<auPlayer_t *>(&p);
}
bool __wrap_auPlayerStartPipeV2(auPlayer_t *, audevPlayType_t, auStreamFormat_t format,
                                const auDecoderParamSet_t *params, osiPipe_t *)
{
    // Refuses a stream that is not SBC or whose first parameter is not the frame format. A refused
    // start leaves playerRate at 0, so the rate check of the stream test fails too.
    if (format != AUSTREAM_FORMAT_SBC || params == nullptr || params[0].id != AU_DEC_PARAM_FORMAT)
        return false;
    const auto *f = static_cast<const auFrame_t *>(params[0].val);
    gS->playerRate = f->sample_rate;
    gS->playerChannels = f->channel_count;
    return true;
}
bool __wrap_auPlayerStop(auPlayer_t *) { return true; }
void __wrap_auPlayerDelete(auPlayer_t *) { gS->playersDeleted++; }
}

namespace {

// Six different bytes, so that a reversed or shifted address would fail the comparison with the
// event's address.
const UINT8 kPeer[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// The connection is static, so a pointer the API keeps stays valid after the body returns. Each
// call clears and refills the same object, so two connections at once cannot be had from it.
bt_conn_t *peerConn()
{
    static bt_conn_t c;
    memset(&c, 0, sizeof(c));
    memcpy(c.dev.bdAddress, kPeer, 6);
    return &c;
}

/* The API initialised for A2DP and AVRCP, Bluetooth on (the on event
 * registers the callback records), the scripted stack behind; the "bt audio"
 * task made as start-up makes it. */
template <typename F> void run(Script &s, std::vector<Ev> &ev, F body)
{
    // Both pointers are set before the firmware starts, because the wrappers and onEvent use them
    // without a null check.
    gS = &s;
    gEv = &ev;
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        zv_bt_audio_init();
        zv_bt_inquiry_cb_set(nullptr);
        ASSERT_EQ(zv_bt_a2dp_avrcp_init(onEvent), ZV_BT_SUCCESS);
        const zv_event_t on = {ZORV_BT_START_STATUS_IND, 0, 0, 0};
        zv_bt_ble_send_event(&on);
        settle();
        // An ASSERT in here leaves only this lambda, and the test goes on to its own checks after
        // run() returns. That is why those checks must cope with events that never came.
        ASSERT_NE(s.a2dp, nullptr);
        ASSERT_NE(s.avrcp, nullptr);
        body();
        // Gives events raised by the last steps of the body time to reach onEvent before the test
        // reads them.
        settle();
    });
    ASSERT_TRUE(r.finished);
}

/* The phone's signalling channel and its remote control up. */
void phoneConnects(bt_conn_t *c)
{
    // Set before the callbacks, so that code reading the record from inside them already finds the
    // signalling channel up.
    gS->a2dpRecord.avdtp.state = AVDTP_STATE_SIGNAL;
    zorv_bt_a2dp_avrcp_set_acl_state(c, 1);
    gS->a2dp->a2dp_signaling_connction_cb(c);
    gS->avrcp->bt_avrcp_connection_cb(c, 0, 2);
}

// The bytes are a local copy that dies on return, so the sink has to take the data during the
// callback; a packet kept by pointer would not come out of the pipe intact.
void media(bt_conn_t *c, UINT16 seq, Bytes bytes)
{
    avdtp_media_data_t m = {};
    m.seq_num = seq;
    m.pkt = bytes.data();
    m.pkt_len = UINT16(bytes.size());
    gS->a2dp->a2dp_media_data_cb(c, &m);
}

// Nothing else empties the pipe, as the player is faked, so this returns what has been piped since
// the last drain. It has to run before a suspend or a disconnection, which delete the player;
// without a player the result is empty.
Bytes drainPipe()
{
    Bytes out;
    zv_auPipePlayerContext_t *ctx = zv_a2dp_player_cb.d;
    if (ctx == nullptr)
        return out;
    uint8_t buf[256];
    int n;
    while ((n = osiPipeRead(ctx->pipe, buf, sizeof(buf))) > 0) {
        sim::HostAllocScope host;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

/* The "bt audio" task belongs to start-up: the profile's init makes none,
 * and a second start-up call makes no second one. */
TEST(BtApiA2dp, TheAudioTaskComesFromStartUpOnly)
{
    // Each result starts at a value its check would reject, so a step that was skipped cannot
    // pass.
    int32_t beforeStartUp = ZV_BT_SUCCESS, afterStartUp = -1;
    uint32_t heapAfterFirst = 0, heapAfterSecond = 1;
    auto heapFree = [] {
        osiMemPoolStat_t st = {};
        osiMemPoolStat(nullptr, &st);
        return st.avail_size;
    };
    auto r = sim::runFirmware([&] {
        zv_bt_init();
        zv_bt_a2dp_avrcp_init(nullptr);
        beforeStartUp = zv_bt_send_msg_btAud_task(0x1234, nullptr);
        zv_bt_audio_init();
        heapAfterFirst = heapFree();
        zv_bt_audio_init();
        // The same free size after the second call shows that it kept no memory, as a second task
        // would have.
        heapAfterSecond = heapFree();
        afterStartUp = zv_bt_send_msg_btAud_task(0x1234, nullptr);
        osiThreadSleep(10);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeStartUp, ZV_BT_AUDIO_SEND_MSG_ERR);
    EXPECT_EQ(afterStartUp, ZV_BT_SUCCESS);
    EXPECT_EQ(heapAfterSecond, heapAfterFirst);
}

// Takes one stream from configuration to disconnection. Counts and flags that later steps change
// are copied inside the body, at the step they belong to, and checked after the run.
TEST(BtApiA2dp, AStreamIsConfiguredStartedFedToThePlayerAndSuspended)
{
    Script s;
    std::vector<Ev> ev;
    Bytes piped, expected;
    int playersAfterSuspend = -1, deletedAfterSuspend = -1, playersAfterResume = -1;
    bool allowWhilePlaying = true, allowAfterSuspend = false;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        phoneConnects(c);
        s.a2dpRecord.avdtp.sep_cfg.codec_type = SEP_CODEC_SBC;
        s.a2dpRecord.avdtp.sep_cfg.codec.sbc.sample_rate = 0x03; /* 48 and 44.1: the lowest bit wins */
        s.a2dp->a2dp_signaling_cb(c, A2DP_SET_CONFIGURATION);
        s.a2dp->a2dp_signaling_cb(c, A2DP_OPEN);
        s.a2dp->a2dp_signaling_cb(c, A2DP_START);
        allowWhilePlaying = zorv_bt_a2dp_is_allow_play();
        // Four packets of 100, 107, 114 and 121 bytes, 442 in all, each with its own pattern, so a
        // lost, cut or swapped packet changes the piped bytes.
        for (UINT16 i = 0; i < 4; i++) {
            Bytes pkt(100 + i * 7);
            for (size_t k = 0; k < pkt.size(); k++)
                pkt[k] = uint8_t(k * 3 + i);
            {
                sim::HostAllocScope host;
                expected.insert(expected.end(), pkt.begin(), pkt.end());
            }
            media(c, i, pkt);
        }
        settle();
        piped = drainPipe();
        s.a2dp->a2dp_signaling_cb(c, A2DP_SUSPEND);
        // Taken before the next packet brings up a second player: at this point one has been made
        // and one deleted.
        playersAfterSuspend = s.playersCreated;
        deletedAfterSuspend = s.playersDeleted;
        allowAfterSuspend = zorv_bt_a2dp_is_allow_play();
        /* Packets after a suspend without a start: the player comes back. */
        media(c, 9, Bytes(10, 1));
        playersAfterResume = s.playersCreated;
        s.a2dp->a2dp_signaling_disconnection_cb(c);
    });
    ASSERT_NE(lastEv(303), nullptr);
    EXPECT_EQ(lastEv(303)->state, 2);
    EXPECT_EQ(lastEv(303)->addr, Bytes(kPeer, kPeer + 6));
    ASSERT_NE(lastEv(300), nullptr);
    EXPECT_EQ(lastEv(300)->state, SEP_CODEC_SBC);
    // The event carries the raw mask of sample rates, both bits still set; the rate chosen from it
    // shows only in playerRate, 48000.
    EXPECT_EQ(lastEv(300)->param3, 0x03u);
    EXPECT_EQ(s.avrcpConnectTimeout, 0u); /* the open asks for the remote control */
    ASSERT_NE(lastEv(301), nullptr);
    EXPECT_EQ(lastEv(301)->state, 2);
    EXPECT_EQ(s.playerRate, 48000u);
    EXPECT_EQ(s.playerChannels, 2);
    EXPECT_EQ(piped, expected);
    EXPECT_FALSE(allowWhilePlaying);
    EXPECT_TRUE(allowAfterSuspend);
    ASSERT_NE(lastEv(302), nullptr);
    EXPECT_EQ(lastEv(302)->state, 1);
    EXPECT_EQ(playersAfterSuspend, 1);
    EXPECT_EQ(deletedAfterSuspend, 1);
    EXPECT_EQ(playersAfterResume, 2);
    ASSERT_NE(lastEv(304), nullptr);
    EXPECT_EQ(lastEv(304)->state, 0);
    EXPECT_EQ(s.playersDeleted, 2);
    EXPECT_EQ(zv_bt_a2dp_connection_state_get(), ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTED);
}

/* A phone catching up after a stall sends a burst of packets faster than
 * the "bt audio" task is scheduled: as long as the player's pipe has room
 * for them, none is lost. The burst is handed over in one critical section,
 * as a busy Bluetooth task above the audio task delivers it. */
TEST(BtApiA2dp, ABurstOfPacketsThePipeHasRoomForIsPlayedWhole)
{
    Script s;
    std::vector<Ev> ev;
    Bytes piped, expected;
    constexpr UINT16 kBurst = 20;     /* 290 ms of five-frame SBC packets */
    constexpr size_t kPacket = 385;   /* 7700 bytes: within the pipe */
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        phoneConnects(c);
        s.a2dpRecord.avdtp.sep_cfg.codec_type = SEP_CODEC_SBC;
        s.a2dpRecord.avdtp.sep_cfg.codec.sbc.sample_rate = 0x02;
        s.a2dp->a2dp_signaling_cb(c, A2DP_SET_CONFIGURATION);
        s.a2dp->a2dp_signaling_cb(c, A2DP_OPEN);
        s.a2dp->a2dp_signaling_cb(c, A2DP_START);
        std::vector<Bytes> burst;
        {
            sim::HostAllocScope host;
            for (UINT16 i = 0; i < kBurst; i++) {
                Bytes pkt(kPacket);
                for (size_t k = 0; k < pkt.size(); k++)
                    pkt[k] = uint8_t(k * 5 + i);
                expected.insert(expected.end(), pkt.begin(), pkt.end());
                burst.push_back(pkt);
            }
        }
        // The audio task cannot run until the section ends, so all twenty packets have to be held
        // without any being worked off in between.
        const uint32_t cs = osiEnterCritical();
        for (UINT16 i = 0; i < kBurst; i++)
            media(c, i, burst[i]);
        osiExitCritical(cs);
        settle();
        piped = drainPipe();
        s.a2dp->a2dp_signaling_disconnection_cb(c);
    });
    // The size is compared first because it tells how much was lost: one missing packet would give
    // 7315 bytes instead of 7700.
    EXPECT_EQ(piped.size(), expected.size());
    EXPECT_EQ(piped, expected);
}

TEST(BtApiA2dp, AStartWhileLocalAudioPlaysPausesThePhoneAndMakesNoPlayer)
{
    Script s;
    std::vector<Ev> ev;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        phoneConnects(c);
        s.localPlaying = true;
        s.a2dp->a2dp_signaling_cb(c, A2DP_START);
        media(c, 1, Bytes(20, 7)); /* no player is made while local audio plays */
    });
    EXPECT_EQ(countEv(301), 0);
    EXPECT_EQ(s.playersCreated, 0);
    // Exactly one key, the one zv_bt_avrcp_pause sends: the start pauses the phone, and the packet
    // after it does not send a second pause.
    EXPECT_EQ(s.keys, std::vector<uint8_t>{0x46});
}

TEST(BtApiA2dp, RemoteControlKeysAndTheirRefusals)
{
    Script s;
    std::vector<Ev> ev;
    std::vector<int32_t> got;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        // Asked before any phone has connected, which gives the invalid address error; the same
        // call after a disconnection gives the disconnect error instead.
        const int32_t before = zv_bt_avrcp_start();
        phoneConnects(c);
        const int32_t start = zv_bt_avrcp_start(), previ = zv_bt_avrcp_previ(), next = zv_bt_avrcp_next(),
                      pause = zv_bt_avrcp_pause();
        s.localPlaying = true;
        // Local audio blocks a start but not a pause, so the second call still sends its key.
        const int32_t busy = zv_bt_avrcp_start(), pauseBusy = zv_bt_avrcp_pause();
        s.localPlaying = false;
        s.avrcp->bt_avrcp_disconnection_cb(c, 0);
        const int32_t after = zv_bt_avrcp_start();
        sim::HostAllocScope host;
        got = {before, start, previ, next, pause, busy, pauseBusy, after};
    });
    const std::vector<int32_t> want = {ZV_BT_AVRCP_INVALID_ADDR_ERR, 0, 0, 0, 0, ZV_BT_AVRCP_OPT_ERR, 0,
                                       ZV_BT_AVRCP_DISCONNECT_ERR};
    EXPECT_EQ(got, want);
    // Five keys for eight calls: the starts before the connection, during local audio and after
    // the disconnection send nothing.
    EXPECT_EQ(s.keys, (std::vector<uint8_t>{0x44, 0x4C, 0x4B, 0x46, 0x46}));
    ASSERT_NE(lastEv(400), nullptr);
    EXPECT_EQ(lastEv(400)->state, 2);
    ASSERT_NE(lastEv(401), nullptr);
    EXPECT_EQ(lastEv(401)->state, 0);
}

TEST(BtApiA2dp, VolumeFollowsThePhoneAndIsReportedBack)
{
    Script s;
    std::vector<Ev> ev;
    int32_t tooLoud = -1, set = -1, getFull = -1, getZero = -1, disc = -1;
    uint32_t full = 99, zero = 99, volumeAfterPhone = 0, expect100 = 0, expect1 = 0, expect127 = 0;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        // No phone is connected yet, so the disconnect has to be refused.
        disc = zv_bt_a2dp_disconnect(zv_bt_addr_s{});
        phoneConnects(c);
        /* The phone sets the volume to full. */
        uint8_t abs[1] = {127};
        bt_vendor_data_t v = {{0x00, 0x19, 0x58}, AVRCP_PDU_SET_ABSOLUTE_VOLUME, 0, 1, abs};
        s.avrcp->bt_avrcp_vendor_data_cb(c, &v);
        settle();
        volumeAfterPhone = s.volume;
        /* The phone registers for volume changes; the module reports one. */
        s.avrcpRecord.transaction_label = 7;
        uint8_t reg[5] = {AVRCP_EVENT_VOLUME_CHANGED, 0, 0, 0, 0};
        bt_vendor_data_t r = {{0x00, 0x19, 0x58}, AVRCP_PDU_REGISTER_NOTIFICATION, 0, 5, reg};
        s.avrcp->bt_avrcp_vendor_data_cb(c, &r);
        // The label moves on, as other traffic would make it. The volume report has to go out
        // under the label of the registration, so the record is expected to hold 7 again.
        s.avrcpRecord.transaction_label = 2;
        tooLoud = zv_bt_avrcp_vol_set(12);
        set = zv_bt_avrcp_vol_set(11);
        s.avrcpRecord.play_volume = 127;
        getFull = zv_bt_avrcp_vol_get(&full);
        s.avrcpRecord.play_volume = 0;
        getZero = zv_bt_avrcp_vol_get(&zero);
        tesmar_volume_to_zv_vol(100, &expect100);
        tesmar_volume_to_zv_vol(1, &expect1);
        tesmar_volume_to_zv_vol(127, &expect127);
    });
    EXPECT_EQ(disc, ZV_BT_A2DP_DISCONNECT_ERR);
    // The phone's 127 is applied as the conversion of 100, and vol_get gives the same for 127,
    // whereas event 402 carries the conversion of 127 itself.
    EXPECT_EQ(volumeAfterPhone, expect100);
    ASSERT_NE(lastEv(402), nullptr);
    EXPECT_EQ(uint32_t(lastEv(402)->state), expect127);
    EXPECT_EQ(tooLoud, ZV_BT_AVRCP_INVALID_PARAM_ERR);
    EXPECT_EQ(set, ZV_BT_SUCCESS);
    // A single response, with level 11 reported as 75: the refused 12 told the phone nothing.
    EXPECT_EQ(s.notifyResp, (std::vector<Bytes>{{AVRCP_EVENT_VOLUME_CHANGED, 75}}));
    EXPECT_EQ(s.avrcpRecord.transaction_label, 7);
    // The registration is used up by one report; the phone has to register again to hear of the
    // next change.
    EXPECT_EQ(s.avrcpRecord.volume_changed_event_support, 0);
    EXPECT_EQ(s.volume, 11u);
    EXPECT_EQ(getFull, ZV_BT_SUCCESS);
    EXPECT_EQ(full, expect100);
    EXPECT_EQ(getZero, ZV_BT_SUCCESS);
    // A stored volume of 0 reads back as the conversion of 1, not of 0.
    EXPECT_EQ(zero, expect1);
}

TEST(BtApiA2dp, CapabilitiesAndPlaybackRegistrationsRegisterForPlaybackStatus)
{
    Script s;
    std::vector<Ev> ev;
    run(s, ev, [&] {
        bt_conn_t *c = peerConn();
        phoneConnects(c);
        uint8_t caps[4] = {0x03, 2, 0x01, 0x0D};
        bt_vendor_data_t v = {{0x00, 0x19, 0x58}, AVRCP_PDU_GET_CAPABILITIES, 0, 4, caps};
        s.avrcp->bt_avrcp_vendor_data_cb(c, &v);
        uint8_t changed[2] = {AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, 1};
        bt_vendor_data_t n = {{0x00, 0x19, 0x58}, AVRCP_PDU_REGISTER_NOTIFICATION, 0, 2, changed};
        s.avrcp->bt_avrcp_vendor_data_cb(c, &n);
    });
    const Bytes reg = {AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, 0, 0, 0, 0};
    // Two equal requests: one follows the capabilities answer, the other the reported change,
    // since an AVRCP registration covers a single change and has to be renewed.
    EXPECT_EQ(s.notifyReq, (std::vector<Bytes>{reg, reg}));
}

} // namespace
