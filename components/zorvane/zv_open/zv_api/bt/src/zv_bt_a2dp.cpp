/* The open A2DP sink and AVRCP controller API. Stack callbacks run on the
 * "Bluetooth Task": they copy what they report into heap payloads for the
 * API thread, and media packets into messages for the "bt audio" task,
 * which writes them into the pipe the player decodes from; nothing there
 * blocks the stack. */
#include "zv_bt_a2dp.h"

#include <stdlib.h>
#include <string.h>

#include "audio_codec.h"
#include "audio_device.h"
#include "bt_app_if.h"
#include "osi_irq.h"
#include "zv_audio.h"
#include "zv_bt_classic.h"
#include "zv_bt_spp.h"
#include "zv_open_internal.h"

// Carries the connection handed over when the ACL link came up, which zv_bt_a2dp_disconnect later
// uses, and the audio configuration whose mode decides whether mediaData may build a player by
// itself.
zorv_bt_a2dp_avrcp_ctx_t zorv_bt_a2dp_avrcp_ctx;
// Shared by the Bluetooth callbacks and the "bt audio" task. The state gates the intake: mediaData
// queues packets only in BT_AVRCP_START. The player pointer is detached, and picked up for
// writing, inside critical sections.
zv_a2dp_player_ctrl_t zv_a2dp_player_cb;
// One bit per profile, numbered by the BT_*_POS positions; zorv_bt_player_state_get needs both the
// A2DP and the AVRCP bit before it reports anything but pause.
volatile uint32_t zv_bt_protocol_connect_state;
// Written by configured() and read when a player is created, so the stream must be configured
// before it starts. zv_bt_a2dp_stop() sets rate and channels back to 0.
uint32_t zv_audio_sample_rate;
uint8_t zv_audio_channel_mod;

namespace {

zv_task_t zv_bt_a2dp_thread;
zv_task_t zv_bt_avrcp_thread;
volatile zorv_bta2dp_connection_state_e zv_bt_a2dp_connection_state;
// Keeps the last peer's address, so that a disconnect reported without a connection can still name
// the device.
uint8_t zv_bt_a2dp_connect_addr[6];
bt_conn_t *volatile zv_avrcp_conn;
volatile btavrcp_connection_state_t zv_bt_avrcp_connection_state;
uint8_t zv_bt_avrcp_connected_peer_addr[6];
// The transaction label of the peer's volume registration, held until zv_bt_avrcp_vol_set answers
// it; the answer must carry the label of the request it belongs to.
uint8_t zv_avrcp_trans_label_resp;

osiThread_t *zv_bt_audio_task;
// Holds pointers to heap messages. Once a put succeeds the message and its payload belong to the
// task, which frees both.
osiMessageQueue_t *zv_bt_audio_task_queue;

constexpr uint32_t kAudioTaskPriority = 16;
constexpr uint32_t kAudioTaskStack = 4096;
constexpr uint32_t kAudioTaskEvents = 16;
/* Deep enough for the packets of a pipe's worth of sound (the pipe holds
 * twenty-odd packets of five SBC frames): a phone catching up after a stall
 * sends them in a burst, faster than this task is scheduled, and a packet
 * the full queue refuses is sound lost. The queue comes from the heap. */
constexpr uint32_t kAudioQueueDepth = 32;
constexpr unsigned kPipeWriteTimeoutMs = 100;
constexpr uint8_t kOpPlay = 0x44, kOpPause = 0x46, kOpForward = 0x4B, kOpBackward = 0x4C;
// The Bluetooth SIG company identifier 0x001958, high byte first, which marks the vendor-dependent
// AVRCP commands as the standard metadata ones.
constexpr uint8_t kBtSigCompany[3] = {0x00, 0x19, 0x58};

// Local playback takes precedence over the phone: while it runs, a starting stream is sent a pause
// and the play, next and previous keys are refused.
bool localAudioPlaying() { return zv_aud_get_play_state() == ZV_AUDIO_STATUS_RUNNING; }

/* ---- events to the API thread ---- */

void postProfileEvent(zv_task_t thread, uint32_t id, int32_t state, const uint8_t *addr, uint32_t param3 = 0)
{
    // No thread is set before initialisation and after release, so events that arrive then are
    // dropped here instead of being posted.
    if (thread == nullptr) {
        ZV_LOG("thread not exit");
        return;
    }
    // The payload travels as a 32-bit event parameter, so a pointer must fit in 32 bits. If the
    // post fails nobody else will take the payload, and it is freed here.
    zv_bt_profile_event_info_t *info = zv_bt_profile_event_info_new(state, addr);
    if (info != nullptr && !zv_bt_ble_post_event(thread, id, uint32_t(uintptr_t(info)), param3))
        free(info);
}

void postA2dp(uint32_t id, int32_t state, const uint8_t *addr, uint32_t param3 = 0)
{
    postProfileEvent(zv_bt_a2dp_thread, id, state, addr, param3);
}

void postAvrcp(uint32_t id, int32_t state, const uint8_t *addr)
{
    postProfileEvent(zv_bt_avrcp_thread, id, state, addr);
}

/* ---- the pipe player ---- */

zv_auPipePlayerContext_t *zv_auPipePlayerCreate()
{
    // Zeroed memory matters: the failure path below tells from the null pointers which parts were
    // created and need deleting.
    auto *ctx = static_cast<zv_auPipePlayerContext_t *>(calloc(1, sizeof(zv_auPipePlayerContext_t)));
    if (ctx == nullptr)
        return nullptr;
    ctx->format = AUSTREAM_FORMAT_SBC;
    ctx->pipe = osiPipeCreate(ZV_BT_PIPE_SIZE);
    // Without a pipe no player is made, so ctx->player stays null and control falls through to the
    // clean-up.
    if (ctx->pipe != nullptr) {
        osiPipeReset(ctx->pipe);
        ctx->player = auPlayerCreate();
    }
    if (ctx->player != nullptr) {
        auFrame_t frame = {};
        // The decoder is told the rate and channel count that configured() stored, for example
        // 44100 and 2; both are 0 if no configuration has come since the last reset.
        frame.channel_count = zv_audio_channel_mod;
        frame.sample_rate = zv_audio_sample_rate;
        const auDecoderParamSet_t params[] = {{AU_DEC_PARAM_FORMAT, &frame}, {0, nullptr}};
        if (auPlayerStartPipeV2(ctx->player, AUDEV_PLAY_TYPE_LOCAL, AUSTREAM_FORMAT_SBC, params, ctx->pipe))
            return ctx;
    }
    // Undone in reverse order of creation, the player before the pipe it was given, so that the
    // pipe outlives its reader.
    ZV_LOG("pipe player create fail");
    if (ctx->player != nullptr)
        auPlayerDelete(ctx->player);
    if (ctx->pipe != nullptr)
        osiPipeDelete(ctx->pipe);
    free(ctx);
    return nullptr;
}

/* The player is taken from the control record and its "is writing" mark
 * read in one critical section, as the "bt audio" task takes the player and
 * sets the mark in one: either the task sees no player, or the taker-down
 * sees the mark and waits for the write (which the stopped pipe ends) before
 * freeing what the task uses. */
void zv_bt_auPipePlayerDeint()
{
    const uint32_t cs = osiEnterCritical();
    zv_auPipePlayerContext_t *ctx = zv_a2dp_player_cb.d;
    // With no complete player there is nothing to take down, which makes repeated calls harmless.
    // The state is left as it was, so callers that need BT_AVRCP_PAUSE set it themselves
    // afterwards.
    if (ctx == nullptr || ctx->player == nullptr || ctx->pipe == nullptr) {
        osiExitCritical(cs);
        return;
    }
    // Pausing and detaching together means mediaData stops queueing packets and the audio task
    // finds no player for those already queued.
    zv_a2dp_player_cb.state = BT_AVRCP_PAUSE;
    zv_a2dp_player_cb.d = nullptr;
    osiExitCritical(cs);
    osiPipeSetEof(ctx->pipe);
    osiPipeStop(ctx->pipe);
    // Runs outside the critical section, since the audio task must be able to run to clear the
    // mark. From here on this function alone owns ctx.
    while (ctx->is_waiting)
        osiThreadSleep(5);
    // The player goes first because it reads from the pipe; deleting the pipe earlier would leave
    // it reading freed memory.
    auPlayerStop(ctx->player);
    auPlayerDelete(ctx->player);
    osiPipeDelete(ctx->pipe);
    free(ctx);
}

void zv_bt_auPipePlayerInit()
{
    // An existing player is kept along with its state. Otherwise the state follows the result, so
    // a failed creation leaves BT_AVRCP_PAUSE and mediaData can try again on a later packet.
    if (zv_a2dp_player_cb.d != nullptr)
        return;
    zv_a2dp_player_cb.d = zv_auPipePlayerCreate();
    zv_a2dp_player_cb.state = zv_a2dp_player_cb.d != nullptr ? BT_AVRCP_START : BT_AVRCP_PAUSE;
}

void zv_bt_a2dp_stop()
{
    // Goes further than a suspend: besides removing the player it forgets the stream format, so
    // the next player needs a new configuration first.
    zv_bt_auPipePlayerDeint();
    zv_a2dp_player_cb.state = BT_AVRCP_PAUSE;
    zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_STOPPED);
    zv_audio_sample_rate = 0;
    zv_audio_channel_mod = 0;
    zv_bt_a2dp_connection_state = ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTED;
}

/* ---- A2DP callbacks ---- */

void signalingConnected(bt_conn_t *conn)
{
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    const bt_a2dp_t *r = a2dp_get_record(conn);
    // Only a record whose signalling bit is set counts as connected; otherwise no state changes
    // except the idle status above, and no event is posted.
    if (conn == nullptr || r == nullptr || (r->avdtp.state & AVDTP_STATE_SIGNAL) == 0)
        return;
    zv_bt_a2dp_connection_state = ZORV_BTA2DP_CONNECTION_STATE_CONNECTED;
    zv_set_bt_protocol_state(BT_A2DP_POS, 1);
    memcpy(zv_bt_a2dp_connect_addr, conn->dev.bdAddress, 6);
    postA2dp(ZORV_BT_A2DP_CONNECT_IND, ZORV_BTA2DP_CONNECTION_STATE_CONNECTED, zv_bt_a2dp_connect_addr);
}

void signalingDisconnected(bt_conn_t *conn)
{
    zv_bt_a2dp_connection_state = ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTED;
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    zv_set_bt_protocol_state(BT_A2DP_POS, 0);
    // The player is gone before the application hears of the disconnect. The state is set again
    // below because the take-down returns early when there is no player.
    zv_bt_auPipePlayerDeint();
    zv_a2dp_player_cb.state = BT_AVRCP_PAUSE;
    zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_PAUSED);
    postA2dp(ZORV_BT_A2DP_DISCONNECT_IND, ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTED,
             conn != nullptr ? conn->dev.bdAddress : zv_bt_a2dp_connect_addr);
}

void mediaConnected(bt_conn_t *) { ZV_LOG("a2dp media connected"); }
void mediaDisconnected(bt_conn_t *) { ZV_LOG("a2dp media disconnected"); }

void streamStarted(bt_conn_t *conn)
{
    // The phone is told to pause, and neither a player nor a start event is produced.
    // zv_bt_avrcp_pause is usable here because, unlike the other keys, it does not refuse while
    // local audio plays.
    if (localAudioPlaying()) {
        osiThreadSleep(300);
        ZV_LOG("player busy!");
        zv_bt_avrcp_pause();
        return;
    }
    // Tones and voice prompts are stopped before the stream's player is started.
    audevStopTone();
    audevBtVoiceStop();
    // A start may arrive with an earlier player still in place; overwriting the pointer without
    // this call would leak that player and its pipe.
    zv_bt_auPipePlayerDeint();
    zv_a2dp_player_cb.d = zv_auPipePlayerCreate();
    if (zv_a2dp_player_cb.d != nullptr) {
        zv_a2dp_player_cb.state = BT_AVRCP_START;
        zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_PLAYING);
    } else {
        zv_a2dp_player_cb.state = BT_AVRCP_PAUSE;
        zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_PAUSED);
    }
    // Posted whether or not a player could be made; the player state set above tells the two cases
    // apart.
    postA2dp(ZORV_BT_A2DP_START_IND, ZORV_BTA2DP_CONNECTION_STATE_CONNECTED, conn->dev.bdAddress);
}

/* The lowest frequency bit set: bit 0 48 kHz, 1 44.1, 2 32, 3 16. */
void configured(bt_conn_t *conn)
{
    const bt_a2dp_t *r = a2dp_get_record(conn);
    // A missing record gives no bits, and then the loop below finds nothing and the earlier sample
    // rate stays.
    const UINT8 bits = r != nullptr ? r->avdtp.sep_cfg.codec.sbc.sample_rate : 0;
    static const uint32_t kRates[4] = {48000, 44100, 32000, 16000};
    // With bits 0x02, i = 0 does not match and i = 1 gives 44100. With 0x03 the loop stops at i =
    // 0 and gives 48000.
    for (int i = 0; i < 4; i++) {
        if (bits & (1u << i)) {
            zv_audio_sample_rate = kRates[i];
            break;
        }
    }
    zv_audio_channel_mod = 2;
    // The raw frequency bits go along as the third parameter, so the receiver gets the mask and
    // not the rate in hertz.
    postA2dp(ZORV_BT_A2DP_CONFIG_IND, r != nullptr ? r->avdtp.sep_cfg.codec_type : 0, conn->dev.bdAddress, bits);
}

void signaling(bt_conn_t *conn, UINT8 signal_id)
{
    if (conn == nullptr)
        return;
    switch (signal_id) {
    case A2DP_START: streamStarted(conn); break;
    // Close and suspend are handled alike: the player is torn down, not held, and the next
    // A2DP_START builds a fresh one with an empty pipe.
    case A2DP_CLOSE:
    case A2DP_SUSPEND:
        zv_bt_auPipePlayerDeint();
        zv_a2dp_player_cb.state = BT_AVRCP_PAUSE;
        zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_PAUSED);
        postA2dp(ZORV_BT_A2DP_SUSPEND_IND, ZORV_BTA2DP_CONNECTION_STATE_CONNECTING, conn->dev.bdAddress);
        break;
    case A2DP_SET_CONFIGURATION: configured(conn); break;
    // Once the stream is open, the control channel to the same peer is requested, so that keys and
    // volume can work alongside the sound.
    case A2DP_OPEN: bt_avrcp_connect_req(conn, 0, nullptr); break;
    default: break;
    }
}

void mediaData(bt_conn_t *, avdtp_media_data_t *media)
{
    if (media == nullptr || media->pkt == nullptr)
        return;
    // Covers media that arrives with no running player, for instance after local playback has
    // ended. In normal mode the player is rebuilt here, but the current packet is dropped in any
    // case; sound resumes with the next one.
    if (zv_a2dp_player_cb.state != BT_AVRCP_START) {
        if (!localAudioPlaying() &&
            zorv_bt_a2dp_avrcp_ctx.zv_bt_a2dp_audio_cfg.mode == ZV_BTA2DP_MODE_NORMAL) {
            ZV_LOG("reinit");
            zv_bt_auPipePlayerInit();
        }
        return;
    }
    auto *info = static_cast<zv_bt_a2dp_audio_info_tag *>(malloc(sizeof(zv_bt_a2dp_audio_info_tag)));
    // At least one byte is requested, because malloc(0) may return null and an empty packet would
    // then look like a lack of memory.
    auto *copy = static_cast<uint8_t *>(malloc(media->pkt_len > 0 ? media->pkt_len : 1));
    if (info == nullptr || copy == nullptr) {
        free(info);
        free(copy);
        return;
    }
    memcpy(copy, media->pkt, media->pkt_len);
    *info = {media->seq_num, 0, media->pkt_len, copy};
    // Success passes both blocks to the audio task, which frees the data and then the info. A
    // refused message leaves them here, and the packet is lost.
    if (zv_bt_send_msg_btAud_task(ZV_BT_AUDIO_MSG_A2DP_MEDIA, info) != ZV_BT_SUCCESS) {
        free(copy);
        free(info);
    }
}

void a2dpError(bt_conn_t *, UINT8 code, UINT8 detail) { ZV_LOG("a2dp error %d %d", code, detail); }

/* ---- AVRCP ---- */

bool avrcpConnected()
{
    // Both are tested because they are set separately: the state comes from the status the stack
    // reported, the pointer from the connection itself.
    return zv_bt_avrcp_connection_state == BTAVRCP_CONNECTION_STATE_CONNECTED && zv_avrcp_conn != nullptr;
}

int32_t avrcpChecks()
{
    static const uint8_t kZero[6] = {};
    // The address is zeroed at initialisation and release but kept after a disconnect. So "never
    // connected" gives the address error, while "was connected, now gone" gives the disconnect
    // error.
    if (memcmp(zv_bt_avrcp_connected_peer_addr, kZero, 6) == 0) {
        ZV_LOG("invalid addr");
        return ZV_BT_AVRCP_INVALID_ADDR_ERR;
    }
    if (!avrcpConnected()) {
        ZV_LOG("not conn");
        return ZV_BT_AVRCP_DISCONNECT_ERR;
    }
    return ZV_BT_SUCCESS;
}

int32_t sendKey(uint8_t op)
{
    // Uses zv_avrcp_conn unchecked, so callers run avrcpChecks() first.
    bt_passthrough_data_t key = {0, op, 0};
    return bt_avrcp_send_passthrough(zv_avrcp_conn, &key) == 0 ? ZV_BT_SUCCESS : ZV_BT_AVRCP_OPT_ERR;
}

int32_t keyUnlessBusy(uint8_t op)
{
    // The connection is checked before local playback, so a caller without a link gets the
    // connection error even when the speaker is busy.
    const int32_t r = avrcpChecks();
    if (r != ZV_BT_SUCCESS)
        return r;
    if (localAudioPlaying()) {
        ZV_LOG("player busy!");
        return ZV_BT_AVRCP_OPT_ERR;
    }
    return sendKey(op);
}

void registerPlaybackStatus(bt_conn_t *conn)
{
    // One event id followed by a four-byte playback interval, which is left at zero for this
    // event. The array lives on this stack frame and v.param points at it, so it is valid only
    // during the call below.
    uint8_t param[5] = {AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, 0, 0, 0, 0};
    bt_vendor_data_t v = {};
    memcpy(v.company_id, kBtSigCompany, 3);
    v.pdu_id = AVRCP_PDU_REGISTER_NOTIFICATION;
    v.param_len = sizeof(param);
    v.param = param;
    bt_avrcp_send_notification_req(conn, &v);
}

void avrcpConnection(bt_conn_t *conn, UINT8, UINT8 status)
{
    zv_avrcp_conn = conn;
    zv_set_bt_protocol_state(BT_AVRCP_POS, 1);
    const uint8_t *addr = conn != nullptr ? conn->dev.bdAddress : zv_bt_avrcp_connected_peer_addr;
    postAvrcp(ZORV_BT_AVRCP_CONNECT_IND, BTAVRCP_CONNECTION_STATE_CONNECTED, addr);
    // The status is taken over as the state, so avrcpConnected() holds only if the stack reported
    // the value of BTAVRCP_CONNECTION_STATE_CONNECTED.
    zv_bt_avrcp_connection_state = btavrcp_connection_state_t(status);
    if (conn != nullptr)
        memcpy(zv_bt_avrcp_connected_peer_addr, conn->dev.bdAddress, 6);
}

void avrcpDisconnection(bt_conn_t *conn, UINT8)
{
    // Cleared before anything else, so that key and volume calls from other threads begin to fail
    // with a disconnect error.
    zv_avrcp_conn = nullptr;
    zv_set_bt_protocol_state(BT_AVRCP_POS, 0);
    const uint8_t *addr = conn != nullptr ? conn->dev.bdAddress : zv_bt_avrcp_connected_peer_addr;
    postAvrcp(ZORV_BT_AVRCP_DISCONNECT_IND, BTAVRCP_CONNECTION_STATE_DISCONNECTED, addr);
    zv_bt_avrcp_connection_state = BTAVRCP_CONNECTION_STATE_DISCONNECTED;
    if (conn != nullptr)
        memcpy(zv_bt_avrcp_connected_peer_addr, conn->dev.bdAddress, 6);
}

void avrcpKey(bt_conn_t *, bt_passthrough_data_t *key)
{
    if (key != nullptr)
        ZV_LOG("avrcp key 0x%x state %d", key->operation_id, key->state_flag);
}

void avrcpVendor(bt_conn_t *conn, bt_vendor_data_t *v)
{
    if (conn == nullptr || v == nullptr)
        return;
    // An empty parameter reads as 0, which spares the cases below their own length checks.
    const uint8_t first = v->param != nullptr && v->param_len > 0 ? v->param[0] : 0;
    switch (v->pdu_id) {
    case AVRCP_PDU_GET_CAPABILITIES: {
        /* param: capability id, count, the event ids */
        const unsigned count = v->param_len >= 2 ? v->param[1] : 0;
        // Bounded by the announced count and by the bytes received: with param_len 4 and count 5,
        // i = 0 and 1 pass, i = 2 fails 2 + 2 < 4, and two events are logged.
        for (unsigned i = 0; i < count && 2u + i < v->param_len; i++)
            ZV_LOG("peer event %d", v->param[2 + i]);
        registerPlaybackStatus(conn);
        break;
    }
    case AVRCP_PDU_REGISTER_NOTIFICATION:
        // An AVRCP registration ends with the change it reports, so it is renewed here; without
        // that, later play and pause changes on the phone would go unreported.
        if (first == AVRCP_EVENT_PLAYBACK_STATUS_CHANGED) {
            registerPlaybackStatus(conn);
        } else if (first == AVRCP_EVENT_VOLUME_CHANGED) {
            bt_avrcp_t *r = bt_avrcp_record_of(conn);
            bt_avrcp_t *mine = zv_avrcp_conn != nullptr ? bt_avrcp_record_of(zv_avrcp_conn) : nullptr;
            if (r != nullptr)
                zv_avrcp_trans_label_resp = r->transaction_label;
            if (mine != nullptr)
                mine->volume_changed_event_support = 1;
        }
        break;
    case AVRCP_PDU_SET_ABSOLUTE_VOLUME: {
        // The byte goes to the audio task in its own heap block because that task frees every
        // payload it receives; a pointer to a local would not survive this callback.
        auto *vol = static_cast<uint8_t *>(malloc(1));
        if (vol != nullptr) {
            *vol = first;
            if (zv_bt_send_msg_btAud_task(ZV_BT_AUDIO_MSG_AVRCP_VOLUME, vol) != ZV_BT_SUCCESS)
                free(vol);
        }
        uint32_t level = 0;
        tesmar_volume_to_zv_vol(first, &level);
        postAvrcp(ZORV_BT_AVRCP_VOLUME_IND, int32_t(level), conn->dev.bdAddress);
        break;
    }
    default: break;
    }
}

/* ---- the "bt audio" task ---- */

void mediaMessage(const zv_bt_a2dp_audio_info_tag *info)
{
    const uint32_t cs = osiEnterCritical();
    zv_auPipePlayerContext_t *ctx = zv_a2dp_player_cb.d;
    if (ctx != nullptr)
        ctx->is_waiting = true;
    osiExitCritical(cs);
    if (ctx != nullptr) {
        // Starts as failure, so a missing player, pipe or info takes the same path as a write that
        // fell short.
        int n = -1;
        if (ctx->player != nullptr && ctx->pipe != nullptr && info != nullptr)
            n = osiPipeWriteAll(ctx->pipe, info->data, info->length, kPipeWriteTimeoutMs);
        // From this moment zv_bt_auPipePlayerDeint may free ctx, so nothing below may touch it.
        ctx->is_waiting = false;
        if (info != nullptr && n >= 0 && uint32_t(n) == info->length)
            return;
    }
    // The state test makes only the first failure of a run ask the phone to pause; packets still
    // queued behind it just log. The player stays allocated until the next start or take-down
    // frees it.
    if (zv_a2dp_player_cb.state != BT_AVRCP_PAUSE) {
        zv_a2dp_player_cb.state = BT_AVRCP_PAUSE;
        zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_PAUSED);
        if (zv_get_bt_specific_protocol_state(BT_AVRCP_POS))
            zv_bt_avrcp_pause();
    }
    ZV_LOG("audio_stream data fail");
}

void volumeMessage(uint8_t v)
{
    uint32_t level = 0;
    // Scales the seven-bit AVRCP volume to a percentage before mapping it to a level: 127 gives
    // 100, and 64 gives 6400 / 127 = 50.
    tesmar_volume_to_zv_vol((v & 0x7F) * 100 / 127, &level);
    // An unchanged level is not set again.
    if (level != zv_get_volume() && zv_set_volume(level) != 0)
        ZV_LOG("set volume %u fail", unsigned(level));
}

void zv_bt_audio_msg_process(void *)
{
    for (;;) {
        zv_bt_audio_msg_tag *msg = nullptr;
        if (!osiMessageQueueGet(zv_bt_audio_task_queue, &msg))
            continue;
        if (msg == nullptr) {
            ZV_LOG("msg NULL");
            continue;
        }
        if (msg->msg_id == ZV_BT_AUDIO_MSG_AVRCP_VOLUME && msg->msg_data != nullptr) {
            volumeMessage(*static_cast<uint8_t *>(msg->msg_data));
        } else if (msg->msg_id == ZV_BT_AUDIO_MSG_A2DP_MEDIA) {
            auto *info = static_cast<zv_bt_a2dp_audio_info_tag *>(msg->msg_data);
            mediaMessage(info);
            // The packet bytes hang off the info block, so they are freed before the block itself
            // goes with msg_data below.
            if (info != nullptr)
                free(info->data);
        }
        // Done for every message id, so whatever is sent to this task must be a single malloc
        // block or null.
        free(msg->msg_data);
        free(msg);
    }
}

void connectA2dp(void *conn) { bt_a2dp_connect_req(static_cast<bt_conn_t *>(conn)); }

void aclState(void *conn, int up) { zorv_bt_a2dp_avrcp_set_acl_state(static_cast<bt_conn_t *>(conn), up); }

void registerWithStack()
{
    // Installed as a hook by zv_bt_a2dp_avrcp_init, so the callbacks reach the stack when the hook
    // is run and not during initialisation.
    zorv_bt_stack_avrcp_init();
    zorv_bt_stack_a2dp_init();
}

} // namespace

extern "C" {

// Filled by position, so the order must match the members of bt_a2dp_cb_t.
const bt_a2dp_cb_t zv_bta2dp_callbacks = {signalingConnected, signalingDisconnected, mediaConnected,
                                          mediaDisconnected,  mediaData,             signaling,
                                          a2dpError};
const bt_avrcp_cb_t zv_btavrcp_callbacks = {avrcpConnection, avrcpDisconnection, avrcpKey, avrcpVendor};

void zv_set_bt_protocol_state(uint32_t pos, uint32_t on)
{
    // Shifting a 32-bit value by 32 or more is undefined, so such positions are ignored; position
    // 3, for example, sets or clears 0x8.
    if (pos >= 32)
        return;
    if (on != 0)
        zv_bt_protocol_connect_state = zv_bt_protocol_connect_state | (1u << pos);
    else
        zv_bt_protocol_connect_state = zv_bt_protocol_connect_state & ~(1u << pos);
}

uint32_t zv_get_bt_specific_protocol_state(uint32_t pos)
{
    return pos < 32 ? (zv_bt_protocol_connect_state >> pos) & 1u : 0;
}

int32_t zv_bt_a2dp_avrcp_init(zv_bt_callback cb)
{
    /* The sink could take a phone's stream but never play it: the
     * application is told at once rather than hear "streaming started"
     * over silence. */
    if (!auSbcDecoderAvailable()) {
        ZV_LOG("no SBC decoder in this build: no A2DP sink");
        return ZV_BT_NOT_SUPPORTED_ERR;
    }
    // Registered before any state is touched, so a refused registration leaves players, hooks and
    // addresses as they were.
    const int32_t r = zv_bt_ble_profile_register(cb, false, ZV_BT_ROLE_A2DP_AVRCP);
    if (r != ZV_BT_SUCCESS)
        return r;
    // Fetched after the registration has succeeded; until it is set, postProfileEvent drops what
    // the callbacks report.
    zv_bt_a2dp_thread = zv_bt_ble_get_event_task();
    /* the A2DP state */
    zorv_bt_a2dp_avrcp_ctx = {};
    zv_bt_protocol_connect_state = 0;
    zv_audio_channel_mod = 0;
    zv_audio_sample_rate = 0;
    zv_bt_a2dp_connection_state = ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTED;
    zv_a2dp_player_cb = {};
    /* the AVRCP state */
    zv_bt_avrcp_thread = zv_bt_ble_get_event_task();
    memset(zv_bt_avrcp_connected_peer_addr, 0, 6);
    zv_bt_avrcp_connection_state = BTAVRCP_CONNECTION_STATE_DISCONNECTED;
    zv_bt_profile_hooks.a2dp_avrcp_register = registerWithStack;
    zv_bt_profile_hooks.a2dp_connect = connectA2dp;
    zv_bt_sdp_profile_hooks.a2dp_connect = connectA2dp;
    zv_bt_classic_profile_hooks.a2dp_avrcp_set_acl_state = aclState;
    bt_set_role(0);
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_a2dp_avrcp_release(void)
{
    zv_bt_ble_clear_role(ZV_BT_ROLE_A2DP_AVRCP);
    zv_bt_release();
    // With the threads cleared, callbacks that still arrive can no longer post events to the
    // application.
    zv_bt_a2dp_thread = nullptr;
    zv_bt_a2dp_stop();
    zv_bt_avrcp_thread = nullptr;
    memset(zv_bt_avrcp_connected_peer_addr, 0, 6);
    zv_bt_avrcp_connection_state = BTAVRCP_CONNECTION_STATE_DISCONNECTED;
    return ZV_BT_SUCCESS;
}

void zorv_bt_stack_a2dp_init(void) { bt_a2dp_cb_register(&zv_bta2dp_callbacks); }

void zorv_bt_stack_avrcp_init(void) { bt_avrcp_cb_register(&zv_btavrcp_callbacks); }

int32_t zv_bt_a2dp_disconnect(zv_bt_addr_s)
{
    // The address argument is ignored: there is one sink connection, and its profile bit decides
    // whether there is anything to disconnect.
    if (!zv_get_bt_specific_protocol_state(BT_A2DP_POS)) {
        ZV_LOG("has disconn");
        return ZV_BT_A2DP_DISCONNECT_ERR;
    }
    // Sound and player state are reset before the requests go out, so they stay reset even if a
    // request fails and an error is returned.
    zv_bt_a2dp_stop();
    bt_conn_t *conn = zorv_bt_a2dp_avrcp_ctx.a2dp_conn;
    int r = bt_a2dp_disconnect_req(conn);
    // AVRCP is asked to disconnect only if the A2DP request was accepted; the first failure
    // decides the result.
    if (r == 0)
        r = bt_avrcp_disconnect_req(conn);
    if (r != 0) {
        ZV_LOG("disconn fail");
        return ZV_BT_A2DP_DISCONNECT_ERR;
    }
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_a2dp_get_addr(zv_bt_addr_s *addr)
{
    // Gives the last connected peer, also after it has disconnected, and zeros before the first
    // connection.
    if (addr != nullptr)
        memcpy(addr->addr, zv_bt_a2dp_connect_addr, 6);
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_a2dp_avrcp_get_cfg(zv_bt_a2dp_audio_cfg_t *cfg)
{
    if (cfg == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    *cfg = zorv_bt_a2dp_avrcp_ctx.zv_bt_a2dp_audio_cfg;
    return ZV_BT_SUCCESS;
}

zorv_bta2dp_connection_state_e zv_bt_a2dp_connection_state_get(void) { return zv_bt_a2dp_connection_state; }

btavrcp_connection_state_t zv_bt_avrcp_connection_state_get(void) { return zv_bt_avrcp_connection_state; }

bt_handle_avrcp_state_t zorv_bt_player_state_get(void)
{
    const uint32_t both = (1u << BT_AVRCP_POS) | (1u << BT_A2DP_POS);
    // A player without its control channel, or the reverse, counts as paused, so
    // zorv_bt_a2dp_is_allow_play lets local audio start.
    if ((zv_bt_protocol_connect_state & both) != both)
        return BT_AVRCP_PAUSE;
    return bt_handle_avrcp_state_t(zv_a2dp_player_cb.state);
}

bool zorv_bt_a2dp_is_allow_play(void)
{
    if (zorv_bt_player_state_get() != BT_AVRCP_PAUSE) {
        ZV_LOG("bt using player");
        return false;
    }
    return true;
}

int32_t zv_bt_avrcp_start(void) { return keyUnlessBusy(kOpPlay); }
int32_t zv_bt_avrcp_previ(void) { return keyUnlessBusy(kOpBackward); }
int32_t zv_bt_avrcp_next(void) { return keyUnlessBusy(kOpForward); }

int32_t zv_bt_avrcp_pause(void)
{
    // Goes around keyUnlessBusy on purpose: a pause must reach the phone precisely when local
    // audio occupies the player.
    const int32_t r = avrcpChecks();
    return r != ZV_BT_SUCCESS ? r : sendKey(kOpPause);
}

int32_t zv_bt_avrcp_play_state_get(ZORV_AVRCP_PLAYBACK_STATUS_e *status)
{
    if (!avrcpConnected()) {
        ZV_LOG("not connect");
        return ZV_BT_AVRCP_DISCONNECT_ERR;
    }
    const bt_avrcp_t *r = bt_avrcp_record_of(zv_avrcp_conn);
    if (status != nullptr)
        *status = ZORV_AVRCP_PLAYBACK_STATUS_e(r != nullptr ? r->cur_play_status : 0);
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_avrcp_vol_set(uint32_t vol)
{
    const int32_t r = avrcpChecks();
    if (r != ZV_BT_SUCCESS)
        return r;
    // Levels run from 0 to 11; anything higher is refused before either the peer or the speaker is
    // changed.
    if (vol > 11)
        return ZV_BT_AVRCP_INVALID_PARAM_ERR;
    uint32_t platform = 0;
    zv_volume_to_dravik_vol(vol, &platform);
    bt_avrcp_t *rec = bt_avrcp_record_of(zv_avrcp_conn);
    // A registration is good for one answer. The flag is cleared here, and until the peer
    // registers again further changes affect only the local volume.
    if (rec != nullptr && rec->volume_changed_event_support == 1) {
        rec->transaction_label = zv_avrcp_trans_label_resp;
        rec->volume_changed_event_support = 0;
        rec->play_volume = uint8_t(platform);
        uint8_t param[2] = {AVRCP_EVENT_VOLUME_CHANGED, uint8_t(platform)};
        bt_vendor_data_t v = {};
        memcpy(v.company_id, kBtSigCompany, 3);
        v.pdu_id = AVRCP_PDU_REGISTER_NOTIFICATION;
        v.param_len = sizeof(param);
        v.param = param;
        bt_avrcp_send_notification_resp(zv_avrcp_conn, &v);
    } else {
        ZV_LOG("can not send to TG");
    }
    return zv_set_volume(vol) != 0 ? ZV_BT_AVRCP_OPT_ERR : ZV_BT_SUCCESS;
}

int32_t zv_bt_avrcp_vol_get(uint32_t *vol)
{
    if (!avrcpConnected())
        return ZV_BT_AVRCP_DISCONNECT_ERR;
    const bt_avrcp_t *r = bt_avrcp_record_of(zv_avrcp_conn);
    const uint32_t p = r != nullptr ? r->play_volume : 0;
    // Integer division rounds down, so one is added below full scale: 64 gives 50 + 1 = 51, 0
    // gives 1, and 127 gives exactly 100.
    const uint32_t level = p * 100 / 127 + (p < 127 ? 1 : 0);
    uint32_t out = 0;
    tesmar_volume_to_zv_vol(level, &out);
    if (vol != nullptr)
        *vol = out;
    return ZV_BT_SUCCESS;
}

void zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_e status)
{
    // The status lives in the AVRCP record, so without a control connection it is not kept
    // anywhere.
    bt_avrcp_t *r = zv_avrcp_conn != nullptr ? bt_avrcp_record_of(zv_avrcp_conn) : nullptr;
    if (r != nullptr)
        r->cur_play_status = uint8_t(status);
}

/* Start-up's: the task's 4 KiB stack and the queue come from the heap once,
 * so a second call finds them and makes no second task. */
void zv_bt_audio_init(void)
{
    if (zv_bt_audio_task_queue != nullptr)
        return;
    zv_bt_audio_task_queue = osiMessageQueueCreate(kAudioQueueDepth, sizeof(void *));
    if (zv_bt_audio_task_queue == nullptr) {
        ZV_LOG("Create bt audio task Fail");
        return;
    }
    // Created after the queue because the task reads from it as soon as it runs.
    zv_bt_audio_task =
        osiThreadCreate("bt audio", zv_bt_audio_msg_process, nullptr, kAudioTaskPriority, kAudioTaskStack,
                        kAudioTaskEvents);
}

// On any error the data still belongs to the caller, who must free it; on success the audio task
// does.
int32_t zv_bt_send_msg_btAud_task(uint16_t msg_id, void *data)
{
    if (zv_bt_audio_task_queue == nullptr) {
        ZV_LOG("queue NULL");
        return ZV_BT_AUDIO_SEND_MSG_ERR;
    }
    auto *msg = static_cast<zv_bt_audio_msg_tag *>(malloc(sizeof(zv_bt_audio_msg_tag)));
    if (msg == nullptr) {
        ZV_LOG("ram overflow");
        return ZV_BT_AUDIO_SEND_MSG_ERR;
    }
    *msg = {msg_id, 0, data};
    // Copies the pointer, not the message, and with a zero timeout does not wait for room, since
    // the callers include Bluetooth callbacks.
    if (!osiMessageQueueTryPut(zv_bt_audio_task_queue, &msg, 0)) {
        ZV_LOG("release Error");
        free(msg);
        return ZV_BT_AUDIO_SEND_MSG_ERR;
    }
    return ZV_BT_SUCCESS;
}

void zorv_bt_a2dp_avrcp_set_acl_state(bt_conn_t *conn, int state)
{
    if (state == 1) {
        zorv_bt_a2dp_avrcp_ctx.a2dp_conn = conn;
        zorv_bt_a2dp_avrcp_ctx.acl_conn = 1;
    } else {
        // The connection pointer is kept when the link goes down; acl_conn alone tells whether it
        // is up.
        zorv_bt_a2dp_avrcp_ctx.acl_conn = 0;
    }
}

} // extern "C"
