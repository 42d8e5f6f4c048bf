/* The audio family's playing half: start-up, the admission rules, the
 * play context with file, stream and tone playback through the media
 * framework's player, push-to-talk, key-tone detection, and the hooks of
 * call control (ring and call events), which stop local audio when a call
 * begins and call audio when the last call ends. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'U', 'D')

#include <stdlib.h>
#include <string.h>

#include "ats_cc.h"
#include "audio_ktdetect.h"
#include "drv_usb.h"
#include "zv_audio_internal.h"
#include "zv_file.h"
#include "zv_uac.h"

extern "C" {
/* Bluetooth's A2DP layer, linked only with Bluetooth audio. */
bool zorv_bt_a2dp_is_allow_play(void) __attribute__((weak));
}

namespace zvaudio {

// Keeps one play context and one record context in a shared record and admits, starts, feeds and
// tears down playback against it. A start call passes the admission tests, fills the play context
// under player_mutex, arms a call-event watcher and starts the player; stream and tone data then
// go through a pipe, written with the lock released and is_waiting set. Stopping reverses this:
// the pipe is stopped, the writer waited for, then playerDeinit zeroes the context. Call events
// arrive through hooks that walk the watcher table and call the same stop functions. zv_audio_init
// must finish first, since playback and recording are refused until init_done is set.
audio_general_mg_t audio_mg;

namespace {

constexpr uint32_t kEvReleaseCallRsp = 554;
constexpr uint32_t kEvHoldMultipartyRsp = 552;
constexpr uint32_t kEvSpeechCallInd = 5006;
constexpr uint32_t kEvReleaseCallInd = 5013;
constexpr uint32_t kEvErrorInd = 5014;
constexpr uint32_t kEvTiAssignedInd = 5067;
constexpr uint32_t kEvAudioRestartInd = 5068;
constexpr unsigned kPathMax = 256;
// One block holds 1024 ms of tone at 32 bytes per millisecond, and fits in the 36864-byte tone
// pipe when that is empty.
constexpr unsigned kToneBlock = 32768;
constexpr uint32_t kToneMaxDuration = 100000;

// Indexed by tone id, in the order zorv_DtmfCharToTone returns: 0 to 9, A to D, '#', '*', then
// three entries whose two frequencies are equal. For example '5' gives id 5 and the pair 770/1336,
// and '#' gives id 14 and 941/1477. Reordering either side alone breaks the match.
const struct {
    uint16_t low, high;
} gDtmfToneFreq[AUDIOHAL_DTMF_MAX] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477},
    {852, 1209}, {852, 1336}, {852, 1477}, {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633},
    {941, 1477}, {941, 1209}, {1400, 1400}, {2300, 2300}, {1000, 1000},
};

zv_tonedet_cb_t gToneDetCb = nullptr;

// The detector is given this function at start-up, before an application has set a callback, so a
// key detected until then is dropped here.
void onDetectedKey(uint8_t key)
{
    if (gToneDetCb != nullptr)
        gToneDetCb(key);
}

// The flag goes down before the handler is cleared. AudEventCb walks the table without a lock and
// tests both fields before it calls.
void disarm(AudCallbackID_e id)
{
    audio_mg.AudEventWaiter[id].active = false;
    audio_mg.AudEventWaiter[id].cb = nullptr;
}

// The handler is stored before the flag goes up, so an entry is not marked active while it still
// lacks its handler.
void arm(AudCallbackID_e id, AudEventHandler_t cb)
{
    audio_mg.AudEventWaiter[id].cb = cb;
    audio_mg.AudEventWaiter[id].active = true;
}

/* Stops whatever plays and records, the way a call's start or end does. */
void stopAudio(bool callInterrupts, const char *playText, const char *recText)
{
    // The play context is in one mode at a time, so the stops can be called in a row:
    // zv_aud_tone_stop acts only on PLAY_DTMF, and zv_aud_player_stop skips both PLAY_DTMF and
    // PLAY_PCM.
    if (playerRunning()) {
        ZV_LOG("%s", playText);
        zv_aud_tone_stop();
        zv_aud_player_stop();
        zv_pcm_close(audio_mg.gAudioPlayCtx);
    }
    if (recorderRunning()) {
        ZV_LOG("%s", recText);
        // Marked before the stop, so the recording context already shows the interruption while it
        // is being shut down.
        if (callInterrupts)
            audio_mg.gAudiorecordctx->stream_rec.call_int = 1;
        zv_aud_record_stop();
        zv_pcm_close(audio_mg.gAudiorecordctx);
    }
}

/* The player finished: stopped here, on the system's work queue, since the
 * player's event comes on the threads a stop waits for. */
void finishWork(void *)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    // Between queuing and running, the player may have been stopped and deleted, or started again.
    // Under the lock only a player that still exists and still reports FINISHED is touched. It is
    // stopped but not deleted, so a later file start can reuse it.
    osiMutexLock(audio_mg.player_mutex);
    cb_on_player cb = nullptr;
    if (ctx->player != nullptr && auPlayerGetStatus(ctx->player) == AUPLAYER_STATUS_FINISHED) {
        auPlayerStop(ctx->player);
        // Copied out so that the callback runs after the lock is released.
        cb = ctx->aud_cb;
    }
    osiMutexUnlock(audio_mg.player_mutex);
    if (cb != nullptr)
        cb(nullptr, 0, AUD_PLAYER_FINISHED);
}

// Waits without a time limit for room in the pipe, so when the player no longer drains it, a stop
// of the pipe is what ends the wait.
int pipeWriteForTone(void *ctx, const void *data, unsigned size)
{
    auto *play = static_cast<AudPlayContext_t *>(ctx);
    return osiPipeWriteAll(play->pipe, data, size, OSI_WAIT_FOREVER);
}

int tonePlayConfig(AudPlayType_e type)
{
    if (!a2dpAllowsPlay()) {
        ZV_LOG("device is busy");
        return ZV_AUDIO_DEVICE_BUSY;
    }
    if (!playbackAllowed(type, PLAY_DTMF)) {
        ZV_LOG("not support");
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    }
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    osiMutexLock(audio_mg.player_mutex);
    // Stricter than playbackAllowed, which only looks for a running player: even an idle one left
    // over from a finished file refuses the tone here until zv_aud_player_stop removes it.
    if (ctx->player != nullptr) {
        osiMutexUnlock(audio_mg.player_mutex);
        ZV_LOG("player busy");
        return ZV_AUDIO_DEVICE_BUSY;
    }
    uint32_t rate = type == ZV_AUDIO_PLAY_TYPE_VOICE ? 8000 : 16000;
    // From here each step runs only while err is null, so the first failure skips the rest and one
    // clean-up block serves them all.
    const char *err = nullptr;
    ctx->player = auPlayerCreate();
    if (ctx->player == nullptr)
        err = "player created failed";
    if (err == nullptr && (ctx->pipe = osiPipeCreate(kStreamPipeSize)) == nullptr)
        err = "pipe created failed";
    if (err == nullptr && (ctx->dtmf.tonegen = auToneGenCreate(rate)) == nullptr)
        err = "tonegen created failed";
    if (err == nullptr) {
        ctx->direct = PLAY_DTMF;
        // Has to be set before anything can fail after arming, because playerDeinit picks the
        // watcher to disarm from this field.
        ctx->type = uint8_t(type);
        ctx->format = ZV_AUDIO_FORMAT_PCM;
        ctx->fifo_size = kStreamPipeSize;
        ctx->dtmf.cb = pipeWriteForTone;
        ctx->dtmf.cb_ctx = ctx;
        armPlayerWatcher(uint8_t(type));
        auPlayerSetEventCallback(ctx->player, AudPlayEventCb, ctx);
        auFrame_t frame;
        pcmFrame(&frame, 1, rate);
        const auDecoderParamSet_t params[] = {{AU_DEC_PARAM_FORMAT, &frame}, {0, nullptr}};
        if (!auPlayerStartPipeV2(ctx->player, audevPlayType_t(type), AUSTREAM_FORMAT_PCM, params, ctx->pipe))
            err = "play failed";
    }
    if (err != nullptr) {
        ZV_LOG("%s", err);
        ZV_LOG("aud_play_tone_config err");
        auToneGenDelete(ctx->dtmf.tonegen);
        // Cleared because playerDeinit deletes the generator through the same field and would
        // otherwise delete it twice.
        ctx->dtmf.tonegen = nullptr;
        playerDeinit(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        return ZV_AUDIO_UNKNOWN_ERROR;
    }
    osiMutexUnlock(audio_mg.player_mutex);
    return 0;
}

/* Generates the tone into the pipe in blocks, the lock released while a
 * block waits for room. */
int toneProcess(uint32_t f1, uint32_t f2, uint32_t duration, uint32_t silence)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    osiMutexLock(audio_mg.player_mutex);
    // The generator exists only between a successful tone set-up and the stop, so this catches a
    // tone stopped after the caller's readiness check.
    if (ctx->dtmf.tonegen == nullptr) {
        osiMutexUnlock(audio_mg.player_mutex);
        ZV_LOG("not init err");
        return ZV_AUDIO_UNKNOWN_ERROR;
    }
    // 16000 samples a second of 2 bytes each make 32 bytes per millisecond. A tone of 100 ms with
    // 50 ms of silence is 150 * 32 = 4800 bytes, made in a single block; 2000 ms without silence
    // is 64000 bytes, made in two.
    uint32_t total = (duration + silence) * 32;
    auto *buf = static_cast<uint8_t *>(malloc(kToneBlock));
    if (buf == nullptr) {
        osiMutexUnlock(audio_mg.player_mutex);
        ZV_LOG("no mem err");
        return ZV_AUDIO_NO_MEMORY;
    }
    int rc = 0;
    if (!auToneGenStart(ctx->dtmf.tonegen, zv_aud_get_tone_gain(), f1, f2, duration, silence)) {
        ZV_LOG("tone start fail");
        rc = ZV_AUDIO_INVALID_PARAM;
    }
    uint32_t made = 0;
    bool locked = true;
    // The pipe and generator are tested again on each pass because the lock was released during
    // the write, and a stop may have deleted both and zeroed the context.
    while (rc == 0 && made < total && ctx->pipe != nullptr && ctx->dtmf.tonegen != nullptr) {
        uint32_t want = total - made < kToneBlock ? total - made : kToneBlock;
        auFrame_t frame = {};
        frame.data = uintptr_t(buf);
        int got = auToneGenSamples(ctx->dtmf.tonegen, &frame, want);
        if (got < 1) {
            ZV_LOG("gen tone failed");
            rc = ZV_AUDIO_INVALID_PARAM;
            break;
        }
        made += uint32_t(got);
        // Read while the lock is held, since the context can be zeroed once it is released.
        AudTonePlayerCB_t write = ctx->dtmf.cb;
        void *writeCtx = ctx->dtmf.cb_ctx;
        // Raised before the lock is released, so a stop that takes the lock next sees that a write
        // is under way and does not delete the pipe beneath it.
        ctx->is_waiting = true;
        osiMutexUnlock(audio_mg.player_mutex);
        int written = write(writeCtx, buf, unsigned(got));
        // Must be cleared before the lock is asked for again: zv_aud_tone_stop holds the lock
        // while it polls this flag, so the opposite order would leave both sides waiting for each
        // other.
        ctx->is_waiting = false;
        if (written < 0) {
            // The write failed with the lock released, so the exit below must not unlock it.
            locked = false;
            rc = ZV_AUDIO_DEVICE_BUSY;
            break;
        }
        osiMutexLock(audio_mg.player_mutex);
    }
    if (locked)
        osiMutexUnlock(audio_mg.player_mutex);
    free(buf);
    ZV_LOG("tone play res %d", rc);
    return rc;
}

// True once zv_aud_dtmf_tone_init has succeeded and until the tone is stopped; players of the
// other modes do not count.
bool tonePlayerReady()
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    return ctx != nullptr && ctx->player != nullptr && ctx->direct == PLAY_DTMF;
}

} // namespace

// The weak symbol's address is tested first, because without the Bluetooth layer it is null and
// calling it would crash.
bool a2dpAllowsPlay() { return zorv_bt_a2dp_is_allow_play == nullptr || zorv_bt_a2dp_is_allow_play(); }

// Adds the calls of both call control instances, so one call on either is enough to count as being
// in a call.
unsigned callCount() { return unsigned(AT_CC_GetCCCount(0)) + unsigned(AT_CC_GetCCCount(1)); }

// A player that exists but is idle, such as one finishWork has stopped, does not count as running.
// Paused or finished players do, as their status is not idle.
bool playerRunning()
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    return ctx != nullptr && ctx->player != nullptr && auPlayerGetStatus(ctx->player) != AUPLAYER_STATUS_IDLE;
}

bool recorderRunning()
{
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    return ctx != nullptr && ctx->recorder != nullptr &&
           auRecorderGetStatus(ctx->recorder) != AURECORDER_STATUS_IDLE;
}

bool playbackAllowed(AudPlayType_e type, uint8_t direct)
{
    if (!audio_mg.init_done) {
        ZV_LOG("not init");
        return false;
    }
    // PLAY_STREAM is let through because an open stream is fed by calling zv_aud_play_stream_start
    // again while it plays; that function then checks that the caller's settings match.
    if (playerRunning() && (direct == PLAY_FILE || direct == PLAY_DTMF)) {
        ZV_LOG("not support when playing");
        return false;
    }
    if (recorderRunning() && type != ZV_AUDIO_PLAY_TYPE_VOICE && type != ZV_AUDIO_PLAY_TYPE_POC) {
        ZV_LOG("not support when recording");
        return false;
    }
    unsigned calls = callCount();
    // Without a call, everything but VOICE may play. During a call, VOICE and POC may, while LOCAL
    // is admitted only as long as the ring flag is up, so an incoming call can still ring.
    if (calls == 0)
        return type != ZV_AUDIO_PLAY_TYPE_VOICE;
    return type != ZV_AUDIO_PLAY_TYPE_LOCAL || audio_mg.ringtone.is_ringtone_start;
}

bool recordAllowed(AudRecType_e type)
{
    if (!audio_mg.init_done) {
        ZV_LOG("not init");
        return false;
    }
    // An existing recorder refuses a new recording even when it is idle, unlike the playback test,
    // which looks at the status.
    if (audio_mg.gAudiorecordctx->recorder != nullptr) {
        ZV_LOG("recorder is exit");
        return false;
    }
    // The two voice types skip the tests below. A POC recording may run beside a player but, like
    // the remaining types, is refused while there is a call.
    if (type != ZV_REC_TYPE_VOICE && type != ZV_REC_TYPE_VOICE_DL) {
        if (playerRunning() && type != ZV_REC_TYPE_POC) {
            ZV_LOG("not support when playing");
            return false;
        }
        if (callCount() != 0) {
            ZV_LOG("error voice call play mode");
            return false;
        }
    }
    // Permission has a side effect: a tone that is sounding is stopped, so this is not a plain
    // query.
    audevStopTone();
    return true;
}

// Local playback is ended by a call beginning, call playback by the last call ending. Other types,
// POC among them, arm no watcher here, and playerDeinit has the same two cases for disarming.
void armPlayerWatcher(uint8_t type)
{
    if (type == ZV_AUDIO_PLAY_TYPE_LOCAL)
        arm(AUD_CBID_PLAYER_LOCAL, AudLocalOnEventCB);
    else if (type == ZV_AUDIO_PLAY_TYPE_VOICE)
        arm(AUD_CBID_PLAYER_CALL, AudCallOnEventCB);
}

// Only MIC recordings are treated as local; every other type is watched for the end of the call.
void armRecorderWatcher(uint8_t type)
{
    if (type == ZV_REC_TYPE_MIC)
        arm(AUD_CBID_RECORDER_LOCAL, AudLocalOnEventCB);
    else
        arm(AUD_CBID_RECORDER_CALL, AudCallOnEventCB);
}

void AudLocalOnEventCB(const osiEvent_t *event)
{
    if (event->id != kEvSpeechCallInd && event->id != kEvTiAssignedInd)
        return;
    stopAudio(true, "stop local play", "stop local recorder");
}

void AudCallOnEventCB(const osiEvent_t *event)
{
    uint32_t id = event->id;
    if (id != kEvReleaseCallRsp && id != kEvReleaseCallInd && id != kEvErrorInd && id != kEvAudioRestartInd &&
        id != kEvHoldMultipartyRsp)
        return;
    // Audio goes on until no call is left: if one of two calls is released and the count is still
    // 1, nothing is stopped.
    if (callCount() != 0)
        return;
    stopAudio(false, "stop call play", "stop call recorder");
}

// Callers here hold the player lock for the whole wait, so the blocked side must clear its flag
// without taking that lock. File playback has no pipe and returns at once.
void stopPipeAndWait(osiPipe_t *pipe, volatile bool *waiting)
{
    if (pipe == nullptr)
        return;
    osiPipeStop(pipe);
    while (*waiting)
        osiThreadSleep(5);
}

void pcmFrame(auFrame_t *frame, uint32_t channels, uint32_t rate)
{
    *frame = {};
    frame->sample_format = AUSAMPLE_FORMAT_S16;
    frame->channel_count = uint8_t(channels);
    frame->sample_rate = rate;
}

// Also cleans up after a start that failed half-way, so the player or pipe may be missing. The
// player is stopped before the pipe it reads from is deleted, and the watcher is disarmed while
// type still tells which one it was.
void playerDeinit(AudPlayContext_t *ctx)
{
    if (ctx->player != nullptr)
        auPlayerStop(ctx->player);
    // Neither 0, as left by the memset, nor -1, as set for file playback, counts as an open file.
    if (ctx->fplay.fd > 0) {
        zv_fclose(ctx->fplay.fd);
        ctx->fplay.fd = -1;
    }
    if (ctx->pipe != nullptr)
        osiPipeDelete(ctx->pipe);
    if (ctx->type == ZV_AUDIO_PLAY_TYPE_LOCAL)
        disarm(AUD_CBID_PLAYER_LOCAL);
    else if (ctx->type == ZV_AUDIO_PLAY_TYPE_VOICE)
        disarm(AUD_CBID_PLAYER_CALL);
    auToneGenDelete(ctx->dtmf.tonegen);
    auPlayerDelete(ctx->player);
    // Returns the context to its unused state, with player null and direct at PLAY_NONE. The
    // callback is lost too, so whoever wants to report AUD_PLAYER_CLOSE must do so before calling
    // this.
    memset(ctx, 0, sizeof(*ctx));
    ZV_LOG("deinit player ok");
}

void AudPlayEventCb(void *, auPlayerEvent_t event)
{
    if (event == AUPLAYER_EVENT_FINISHED)
        osiWorkEnqueue(audio_mg.finish_work, osiSysWorkQueueLowPriority());
}

} // namespace zvaudio

using namespace zvaudio;

extern "C" {

// Letters may be in either case: 'b' becomes 'B' and gives 11, 'f' gives 17. Any character outside
// the set gives -1, which is not a valid tone id.
int zorv_DtmfCharToTone(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'g')
        c = char(c - 'a' + 'A');
    if (c >= 'A' && c <= 'D')
        return 10 + (c - 'A');
    if (c == '#')
        return 14;
    if (c == '*')
        return 15;
    if (c >= 'E' && c <= 'G')
        return 16 + (c - 'E');
    return -1;
}

// Handlers run directly in the caller's context, so a call event returns only after the audio it
// stops has been torn down. A handler may disarm entries during the walk, which is why each entry
// is tested when it is reached.
int AudEventCb(const osiEvent_t *event)
{
    for (auto &w : audio_mg.AudEventWaiter) {
        if (w.active && w.cb != nullptr)
            w.cb(event);
    }
    return 0;
}

static void audEventHook(const osiEvent_t *event) { AudEventCb(event); }

static void uacEventHook(const osiEvent_t *event) { zv_uac_audeventcb(event); }

// Each slot holds one function, so installing a hook replaces the earlier one instead of adding to
// it.
static void installCallHooks(atCcEventHook_t hook)
{
    atCcEventHook_t *hooks[] = {
        &pAT_CC_SPEECH_CALL_IND_CB,       &pAT_CC_RELEASE_CALL_IND_CB,        &pAT_CC_PROGRESS_IND_CB,
        &pAT_CC_ERROR_IND_CB,             &pAT_CC_CALL_INFO_IND_CB,           &pAT_CC_CRSSINFO_IND_CB,
        &pAT_CC_AUDIOON_IND_CB,           &pAT_CC_ALERT_IND_CB,               &pAT_CC_ACCEPT_SPEECH_CALL_RSP_CB,
        &pAT_CC_CALL_PATH_IND_CB,         &pAT_CC_CALL_TI_ASSIGNED_IND_CB,    &pAT_CC_AUDIO_RESTART_IND_CB,
        &pAT_CC_INITIATE_SPEECH_CALL_RSP_CB, &pAT_CC_RELEASE_CALL_RSP_CB, &pAT_CC_CALL_HOLD_MULTIPARTY_RSP_CB,
    };
    for (atCcEventHook_t *h : hooks)
        *h = hook;
}

void zv_audio_init(void)
{
    // Emptied before the hooks go in, so a call event arriving during the rest of the start-up
    // finds no handler to run.
    memset(audio_mg.AudEventWaiter, 0, sizeof(audio_mg.AudEventWaiter));
    installCallHooks(audEventHook);
    audio_mg.rec_queue = osiMessageQueueCreate(2, 4);
    if (audio_mg.rec_queue == nullptr)
        return;
    audio_mg.zv_audio_task = osiThreadCreate("zv_audio", audio_process_task, nullptr, 32, 4096, 1);
    audio_mg.dump_mg.task_ref = osiThreadCreate("zv_audio_dump", audio_dump_data_process, nullptr, 24, 4096, 2);
    audio_mg.dump_mg.lock = osiMutexCreate();
    audio_mg.record_mutex = osiMutexCreate();
    audio_mg.player_mutex = osiMutexCreate();
    audio_mg.finish_work = osiWorkCreate(finishWork, nullptr, nullptr);
    audio_mg.rec_finish_work = osiWorkCreate(recordFinishWork, nullptr, nullptr);
    // Any failure returns with init_done still false, and from then on playbackAllowed and
    // recordAllowed turn every request down.
    if (audio_mg.zv_audio_task == nullptr || audio_mg.dump_mg.task_ref == nullptr || audio_mg.dump_mg.lock == nullptr ||
        audio_mg.record_mutex == nullptr || audio_mg.player_mutex == nullptr || audio_mg.finish_work == nullptr ||
        audio_mg.rec_finish_work == nullptr)
        return;
    audio_mg.gAudioPlayCtx = static_cast<AudPlayContext_t *>(calloc(1, sizeof(AudPlayContext_t)));
    if (audio_mg.gAudioPlayCtx == nullptr) {
        ZV_LOG("player no mem");
        return;
    }
    audio_mg.gAudiorecordctx = static_cast<AudRecContext_t *>(calloc(1, sizeof(AudRecContext_t)));
    if (audio_mg.gAudiorecordctx == nullptr) {
        ZV_LOG("record no mem");
        return;
    }
    zv_aud_gain_init();
    zorv_set_tonedet_cb(onDetectedKey);
    auKTDetectSetToneIdFn(zorv_DtmfCharToTone); /* the detector's hold counts go by this API's tone ids */
    if (zv_usb_get_enum_mode() == ZV_USB_ENUM_USBNET_COM_UAC) {
        zv_uac_open();
        // In this USB mode the call events go to zv_uac_audeventcb in place of audEventHook, in
        // all the slots.
        installCallHooks(uacEventHook);
    }
    // Set last, since the admission tests and stop functions take it as proof that the locks and
    // both contexts exist.
    audio_mg.init_done = true;
}

bool zv_get_audio_state(void) { return audio_mg.init_done; }

AudioStatus_e zv_aud_get_play_state(void)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    return ctx != nullptr && ctx->player != nullptr ? AudioStatus_e(auPlayerGetStatus(ctx->player))
                                                    : ZV_AUDIO_STATUS_IDLE;
}

int zv_aud_play_file_start(const char *file_name, AudPlayType_e type, cb_on_player play_cb)
{
    if (!a2dpAllowsPlay()) {
        ZV_LOG("device is busy");
        return ZV_AUDIO_DEVICE_BUSY;
    }
    if (file_name == nullptr ||
        (type != ZV_AUDIO_PLAY_TYPE_LOCAL && type != ZV_AUDIO_PLAY_TYPE_VOICE && type != ZV_AUDIO_PLAY_TYPE_POC))
        return ZV_AUDIO_INVALID_PARAM;
    if (!playbackAllowed(type, PLAY_FILE)) {
        ZV_LOG("not support");
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    }
    char *real = static_cast<char *>(calloc(1, kPathMax));
    if (real == nullptr)
        return ZV_AUDIO_NO_MEMORY;
    uint8_t ftype = 0;
    int rc = ZV_AUDIO_SUCCESS;
    if (zv_file_check_path(file_name, real, &ftype) != 0) {
        ZV_LOG("invalid file path");
        rc = ZV_AUDIO_INVALID_PARAM;
    } else if (zv_file_exist(file_name) != 0) { /* 0: it exists */
        ZV_LOG("file is not exist");
        rc = ZV_AUDIO_INVALID_PARAM;
    }
    // The type is judged from the suffix of the resolved path alone, not from the file's contents.
    auStreamFormat_t format = rc == 0 ? auStreamFormatBySuffix(real) : AUSTREAM_FORMAT_UNKNOWN;
    if (rc == 0 && format == AUSTREAM_FORMAT_UNKNOWN) {
        ZV_LOG("not support the file type");
        rc = ZV_AUDIO_FILE_TYPE_NOT_SUPPORT;
    }
    if (rc != 0) {
        free(real);
        return rc;
    }
    osiMutexLock(audio_mg.player_mutex);
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    // A file player may be reused once idle, but one of another mode has to be closed first, even
    // if it is no longer running.
    if (ctx->player != nullptr && ctx->direct != PLAY_FILE) {
        osiMutexUnlock(audio_mg.player_mutex);
        free(real);
        ZV_LOG("play err");
        return ZV_AUDIO_DEVICE_BUSY;
    }
    if (ctx->player == nullptr) {
        ctx->player = auPlayerCreate();
        ctx->fplay.fd = -1;
        // A new player takes the callback as given, null included. On reuse a null keeps the
        // callback of the previous file.
        ctx->aud_cb = play_cb;
    } else if (play_cb != nullptr) {
        ctx->aud_cb = play_cb;
    }
    if (ctx->player == nullptr) {
        ZV_LOG("create audio player failed");
        playerDeinit(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        free(real);
        return ZV_AUDIO_PLAYER_SYS_FAIL;
    }
    /* A reused file player that has finished starts again from idle. */
    auPlayerStop(ctx->player);
    ctx->direct = PLAY_FILE;
    ctx->type = uint8_t(type);
    ctx->format = uint8_t(format);
    armPlayerWatcher(uint8_t(type));
    auPlayerSetEventCallback(ctx->player, AudPlayEventCb, ctx);
    bool ok = auPlayerStartFileV2(ctx->player, audevPlayType_t(type), format, nullptr, real);
    free(real);
    if (!ok) {
        ZV_LOG("start player failed");
        ZV_LOG("play error");
        playerDeinit(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        return ZV_AUDIO_PLAYER_SYS_FAIL;
    }
    // Taken under the lock and called after it is released, so AUD_PLAYER_START is reported only
    // once the player has really started.
    cb_on_player cb = ctx->aud_cb;
    osiMutexUnlock(audio_mg.player_mutex);
    if (cb != nullptr)
        cb(nullptr, 0, AUD_PLAYER_START);
    return ZV_AUDIO_SUCCESS;
}

int zv_aud_play_stream_start(AudStreamFormat_e format, const void *buf, uint32_t size, AudPlayType_e type,
                             cb_on_player play_cb)
{
    if (!a2dpAllowsPlay()) {
        ZV_LOG("device is busy");
        return ZV_AUDIO_DEVICE_BUSY;
    }
    if (type < ZV_AUDIO_PLAY_TYPE_LOCAL || type > ZV_AUDIO_PLAY_TYPE_POC || format < ZV_AUDIO_FORMAT_PCM ||
        format > ZV_AUDIO_FORMAT_PCM_16K || buf == nullptr || size == 0)
        return ZV_AUDIO_INVALID_PARAM;
    /* AAC has no decoder in the media framework. */
    if (format == ZV_AUDIO_FORMAT_AAC)
        return ZV_AUDIO_FILE_TYPE_NOT_SUPPORT;
    if (!playbackAllowed(type, PLAY_STREAM)) {
        ZV_LOG("not support");
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    }
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    const auto *bytes = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    osiMutexLock(audio_mg.player_mutex);
    // A further call for an open stream only appends data, and must repeat the same format, type
    // and callback; any difference gives ZV_AUDIO_DEVICE_BUSY and leaves the stream as it is.
    if (ctx->player != nullptr) {
        if (ctx->direct != PLAY_STREAM || ctx->format != format || ctx->aud_cb != play_cb || ctx->type != type) {
            osiMutexUnlock(audio_mg.player_mutex);
            return ZV_AUDIO_DEVICE_BUSY;
        }
    } else {
        ctx->player = auPlayerCreate();
        ctx->pipe = ctx->player != nullptr ? osiPipeCreate(kStreamPipeSize) : nullptr;
        if (ctx->pipe == nullptr) {
            ZV_LOG("no mem");
            playerDeinit(ctx);
            osiMutexUnlock(audio_mg.player_mutex);
            return ZV_AUDIO_UNKNOWN_ERROR;
        }
        ctx->direct = PLAY_STREAM;
        ctx->type = uint8_t(type);
        ctx->format = uint8_t(format);
        ctx->aud_cb = play_cb;
        ctx->fifo_size = kStreamPipeSize;
        bool pcm = format == ZV_AUDIO_FORMAT_PCM || format == ZV_AUDIO_FORMAT_PCM_16K;
        // Encoded data is put in the pipe before the player starts, so it has something to read at
        // once; PCM is described by the parameters instead. Of 20000 bytes, 16384 go in here and
        // the other 3616 after the start.
        if (!pcm) {
            int n = osiPipeWrite(ctx->pipe, bytes, size < kStreamPrefill ? size : kStreamPrefill);
            done = n > 0 ? uint32_t(n) : 0;
        }
        if (play_cb != nullptr)
            play_cb(nullptr, 0, AUD_PLAYER_START);
        armPlayerWatcher(uint8_t(type));
        auPlayerSetEventCallback(ctx->player, AudPlayEventCb, ctx);
        auFrame_t frame;
        pcmFrame(&frame, 1, format == ZV_AUDIO_FORMAT_PCM_16K ? 16000 : 8000);
        const auDecoderParamSet_t params[] = {{AU_DEC_PARAM_FORMAT, &frame}, {0, nullptr}};
        // Encoded formats are cast by value, so AudStreamFormat_e and auStreamFormat_t must agree
        // on them; both PCM formats are mapped by name.
        auStreamFormat_t media = pcm ? AUSTREAM_FORMAT_PCM : auStreamFormat_t(format);
        if (!auPlayerStartPipeV2(ctx->player, audevPlayType_t(type), media, pcm ? params : nullptr, ctx->pipe)) {
            ZV_LOG("play failed");
            playerDeinit(ctx);
            osiMutexUnlock(audio_mg.player_mutex);
            return ZV_AUDIO_UNKNOWN_ERROR;
        }
    }
    // Kept in a local because the context may be zeroed once the lock is released, and for the
    // comparison after a failed write.
    osiPipe_t *pipe = ctx->pipe;
    ctx->is_waiting = true;
    osiMutexUnlock(audio_mg.player_mutex);
    // Blocks until the rest is in the pipe, so a buffer larger than the pipe is paced by playback.
    // If the prefill took it all, say 10000 of 10000 bytes, n is 0 and equals size - done below.
    int n = done < size ? osiPipeWriteAll(pipe, bytes + done, size - done, OSI_WAIT_FOREVER) : 0;
    // Cleared without the lock, as zv_aud_player_stop waits for this while holding it.
    ctx->is_waiting = false;
    if (n < 0 || uint32_t(n) != size - done) {
        ZV_LOG("write data failed");
        osiMutexLock(audio_mg.player_mutex);
        // A stop may be what broke the write off, and it has then already cleaned up. Only a
        // context that still has this pipe is torn down, not a player started since.
        if (ctx->pipe == pipe)
            playerDeinit(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        return ZV_AUDIO_UNKNOWN_ERROR;
    }
    return 0;
}

// Marks the end of the data without stopping the player. Only an open stream has such an end; in
// any other state the result is ZV_AUDIO_DEVICE_NOT_EXIST.
int zv_aud_data_done(void)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr)
        return ZV_AUDIO_NOT_INIT;
    osiMutexLock(audio_mg.player_mutex);
    int rc = ZV_AUDIO_DEVICE_NOT_EXIST;
    if (ctx->pipe != nullptr && ctx->direct == PLAY_STREAM) {
        osiPipeDataEnd(ctx->pipe);
        rc = 0;
    }
    osiMutexUnlock(audio_mg.player_mutex);
    return rc;
}

int zv_aud_player_pause(void)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || ctx->player == nullptr) {
        ZV_LOG("player is not exist");
        return ZV_AUDIO_DEVICE_NOT_EXIST;
    }
    // The callback comes before the request to the player, so whether the pause took hold is told
    // by the return value alone.
    if (ctx->aud_cb != nullptr)
        ctx->aud_cb(nullptr, 0, AUD_PLAYER_PAUSE);
    return auPlayerPause(ctx->player) ? 0 : ZV_AUDIO_PLAYER_SYS_FAIL;
}

int zv_aud_player_resume(void)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || ctx->player == nullptr) {
        ZV_LOG("player is not exist");
        return ZV_AUDIO_DEVICE_NOT_EXIST;
    }
    if (ctx->aud_cb != nullptr)
        ctx->aud_cb(nullptr, 0, AUD_PLAYER_RESUME);
    return auPlayerResume(ctx->player) ? 0 : ZV_AUDIO_PLAYER_SYS_FAIL;
}

int zv_aud_player_stop(void)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || !audio_mg.init_done)
        return 0;
    osiMutexLock(audio_mg.player_mutex);
    // Raw PCM and tone players are left alone with a result of 0, as is the case of no player, so
    // repeated stops do no harm.
    if (ctx->player != nullptr && ctx->direct != PLAY_PCM && ctx->direct != PLAY_DTMF) {
        stopPipeAndWait(ctx->pipe, &ctx->is_waiting);
        auPlayerStop(ctx->player);
        if (ctx->aud_cb != nullptr)
            ctx->aud_cb(nullptr, 0, AUD_PLAYER_CLOSE);
        playerDeinit(ctx);
    }
    osiMutexUnlock(audio_mg.player_mutex);
    return 0;
}

// Must succeed before either tone function below can play. The LOCAL type selects 16000 Hz, which
// the byte count in toneProcess relies on.
int zv_aud_dtmf_tone_init(void) { return tonePlayConfig(ZV_AUDIO_PLAY_TYPE_LOCAL); }

int zv_aud_dtmf_play(AUDIO_TONE_TYPE_E tone, uint32_t duration, uint32_t silence)
{
    // The cast turns a negative id into a large number, so one comparison keeps the table index in
    // range.
    if (unsigned(tone) >= AUDIOHAL_DTMF_MAX || duration < 1 || duration > kToneMaxDuration) {
        ZV_LOG("param err");
        return ZV_AUDIO_INVALID_PARAM;
    }
    if (!tonePlayerReady()) {
        ZV_LOG("player busy");
        return ZV_AUDIO_DEVICE_BUSY;
    }
    return toneProcess(gDtmfToneFreq[tone].low, gDtmfToneFreq[tone].high, duration, silence);
}

int zv_aud_tone_play(uint16_t f1, uint16_t f2, uint32_t duration, uint32_t silence)
{
    // Unlike zv_aud_dtmf_play, a silence of 0 is refused, and a player that is not set up is
    // reported as an invalid parameter rather than as busy.
    if (duration == 0 || silence == 0 || !tonePlayerReady() || f1 < 1 || f1 > 15999 || f2 < 1 || f2 > 15999) {
        ZV_LOG("param error");
        return ZV_AUDIO_INVALID_PARAM;
    }
    return toneProcess(f1, f2, duration, silence);
}

int zv_aud_tone_stop(void)
{
    ZV_LOG("tone close");
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || !audio_mg.init_done)
        return 0;
    osiMutexLock(audio_mg.player_mutex);
    if (ctx->player != nullptr && ctx->direct == PLAY_DTMF) {
        // Once this returns, a tone still being generated has left its write and cannot touch the
        // generator without the lock held here, so the generator can be deleted.
        stopPipeAndWait(ctx->pipe, &ctx->is_waiting);
        if (ctx->dtmf.tonegen != nullptr) {
            ZV_LOG("tone_play stop");
            auToneGenDelete(ctx->dtmf.tonegen);
            ctx->dtmf.tonegen = nullptr;
            auPlayerStop(ctx->player);
            if (ctx->aud_cb != nullptr)
                ctx->aud_cb(nullptr, 0, AUD_PLAYER_CLOSE);
            playerDeinit(ctx);
        }
    }
    osiMutexUnlock(audio_mg.player_mutex);
    return 0;
}

// Null is refused, so a callback once set can be replaced but not removed.
int zv_aud_tone_detect_set_cb(zv_tonedet_cb_t func)
{
    if (func == nullptr)
        return ZV_AUDIO_PARAM_SET_FAIL;
    gToneDetCb = func;
    zorv_set_tonedet_cb(onDetectedKey);
    return 0;
}

// Asking for the state already in force succeeds without touching the detector.
int zv_aud_tone_detect(bool en)
{
    if (en == audevIsKtdetectEnable())
        return 0;
    return auKTDetectEnable(en) ? 0 : ZV_AUDIO_OPER_NOT_SUPPORTED;
}

int zv_set_record_samplerate(uint32_t samp) { return audevSetRecordSampleRate(samp) ? 0 : ZV_AUDIO_PARAM_SET_FAIL; }

int zv_aud_start_poc_mode(zv_poc_type_e poc_type)
{
    if (poc_type != ZV_POC_TYPE_HALF_DUPLEX && poc_type != ZV_POC_TYPE_FULL_DUPLEX)
        return ZV_AUDIO_INVALID_PARAM;
    return audevStartPocMode(poc_type == ZV_POC_TYPE_FULL_DUPLEX) ? 0 : ZV_AUDIO_OPER_NOT_SUPPORTED;
}

int zv_aud_stop_poc_mode(void) { return audevStopPocMode() ? 0 : ZV_AUDIO_OPER_NOT_SUPPORTED; }

void zv_aud_bind_ring_tone_cb(cb_on_ring_tone cb) { audio_mg.ringtone.ring_tone_callback = cb; }

void zv_audio_start_ring_handler(void)
{
    ringtone_mg_t &r = audio_mg.ringtone;
    switch (zv_aud_get_ringtone_type()) {
    case ZV_AUD_RING_DIAL_TONE:
        audevPlayTone(AUDEV_TONE_DIAL, 500);
        break;
    case ZV_AUD_RING_NONE:
    case ZV_AUD_RING_NOKIA:
        // No callback for these types; raising the flag is what lets playbackAllowed admit LOCAL
        // playback while a call exists.
        r.is_ringtone_start = true;
        break;
    case ZV_AUD_RING_CUSTOMER_DEF:
        // The callback hears 1 only when the flag goes up, so repeated start requests during one
        // ringing are not passed on.
        if (!r.is_ringtone_start) {
            r.is_ringtone_start = true;
            if (r.ring_tone_callback != nullptr)
                r.ring_tone_callback(1);
        }
        break;
    default:
        break;
    }
}

void zv_audio_stop_ring_handler(void)
{
    ringtone_mg_t &r = audio_mg.ringtone;
    uint8_t type = zv_aud_get_ringtone_type();
    if (type == ZV_AUD_RING_DIAL_TONE) {
        audevStopTone();
    } else if (type <= ZV_AUD_RING_CUSTOMER_DEF && r.is_ringtone_start) {
        // Lowered before the callback, so LOCAL playback is already barred again during a call and
        // a second stop reports nothing.
        r.is_ringtone_start = false;
        if (r.ring_tone_callback != nullptr)
            r.ring_tone_callback(0);
    }
}

} // extern "C"
