/* The audio family's playing half (the part built so far): start-up, the
 * play context with file playback through the media framework's player,
 * push-to-talk, key-tone detection, and the hooks of call control (ring
 * and call events), which stop local audio when a call begins. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'U', 'D')

#include <stdlib.h>
#include <string.h>

#include "ats_cc.h"
#include "audio_ktdetect.h"
#include "audio_player.h"
#include "audio_recorder.h"
#include "cfw_event.h"
#include "zv_audio.h"
#include "zv_file.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kEvSpeechCallInd = 5006;
constexpr uint32_t kEvTiAssignedInd = 5067;
constexpr unsigned kPathMax = 256;

typedef void (*AudEventHandler_t)(const osiEvent_t *event);

struct AudPlayContext {
    auPlayer_t *player;
    uint8_t direct; /* PLAY_NONE 0, PLAY_FILE 1 */
    uint8_t type;
    cb_on_player aud_cb;
};

struct {
    osiMutex_t *record_mutex, *player_mutex;
    bool is_ringtone_start;
    cb_on_ring_tone ring_tone_callback;
    bool init_done;
    AudPlayContext *gAudioPlayCtx;
    struct {
        bool active;
        AudEventHandler_t cb;
    } AudEventWaiter[4];
} audio_mg;

zv_tonedet_cb_t gToneDetCb = nullptr;

void onPlayerEvent(void *, auPlayerEvent_t event)
{
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || ctx->aud_cb == nullptr)
        return;
    if (event == AUPLAYER_EVENT_FINISHED)
        ctx->aud_cb(nullptr, 0, AUD_PLAYER_FINISHED);
    else if (event == AUPLAYER_EVENT_PLAY_ERR)
        ctx->aud_cb(nullptr, 0, AUD_PLAYER_ERROR);
}

void disarm(AudCallbackID_e id) { audio_mg.AudEventWaiter[id].active = false; }

void playCleanup(AudPlayContext *ctx)
{
    auPlayerDelete(ctx->player);
    disarm(ctx->type == ZV_AUDIO_PLAY_TYPE_VOICE ? AUD_CBID_PLAYER_CALL : AUD_CBID_PLAYER_LOCAL);
    memset(ctx, 0, sizeof(*ctx));
}

bool playerRunning()
{
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    return ctx != nullptr && ctx->player != nullptr && auPlayerGetStatus(ctx->player) != AUPLAYER_STATUS_IDLE;
}

unsigned callCount() { return unsigned(AT_CC_GetCCCount(0)) + unsigned(AT_CC_GetCCCount(1)); }

bool playbackAllowed(AudPlayType_e type)
{
    if (!audio_mg.init_done) {
        ZV_LOG("not init");
        return false;
    }
    if (playerRunning()) {
        ZV_LOG("not support when playing");
        return false;
    }
    unsigned calls = callCount();
    if (calls == 0)
        return type != ZV_AUDIO_PLAY_TYPE_VOICE;
    return type != ZV_AUDIO_PLAY_TYPE_LOCAL || audio_mg.is_ringtone_start;
}

void AudLocalOnEventCB(const osiEvent_t *event)
{
    if (event->id != kEvSpeechCallInd && event->id != kEvTiAssignedInd)
        return;
    if (playerRunning()) {
        ZV_LOG("stop local play");
        zv_aud_player_stop();
    }
}

void onDetectedKey(uint8_t key)
{
    if (gToneDetCb != nullptr)
        gToneDetCb(key);
}

} // namespace

extern "C" {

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

int AudEventCb(const osiEvent_t *event)
{
    for (auto &w : audio_mg.AudEventWaiter) {
        if (w.active && w.cb != nullptr)
            w.cb(event);
    }
    return 0;
}

static void audEventHook(const osiEvent_t *event) { AudEventCb(event); }

void zv_audio_init(void)
{
    atCcEventHook_t *hooks[] = {
        &pAT_CC_SPEECH_CALL_IND_CB,       &pAT_CC_RELEASE_CALL_IND_CB,        &pAT_CC_PROGRESS_IND_CB,
        &pAT_CC_ERROR_IND_CB,             &pAT_CC_CALL_INFO_IND_CB,           &pAT_CC_CRSSINFO_IND_CB,
        &pAT_CC_AUDIOON_IND_CB,           &pAT_CC_ALERT_IND_CB,               &pAT_CC_ACCEPT_SPEECH_CALL_RSP_CB,
        &pAT_CC_CALL_PATH_IND_CB,         &pAT_CC_CALL_TI_ASSIGNED_IND_CB,    &pAT_CC_AUDIO_RESTART_IND_CB,
        &pAT_CC_INITIATE_SPEECH_CALL_RSP_CB, &pAT_CC_RELEASE_CALL_RSP_CB, &pAT_CC_CALL_HOLD_MULTIPARTY_RSP_CB,
    };
    memset(audio_mg.AudEventWaiter, 0, sizeof(audio_mg.AudEventWaiter));
    for (atCcEventHook_t *h : hooks)
        *h = audEventHook;
    audio_mg.record_mutex = osiMutexCreate();
    audio_mg.player_mutex = osiMutexCreate();
    if (audio_mg.record_mutex == nullptr || audio_mg.player_mutex == nullptr)
        return;
    audio_mg.gAudioPlayCtx = static_cast<AudPlayContext *>(calloc(1, sizeof(AudPlayContext)));
    if (audio_mg.gAudioPlayCtx == nullptr) {
        ZV_LOG("player no mem");
        return;
    }
    zv_aud_gain_init();
    zorv_set_tonedet_cb(onDetectedKey);
    audio_mg.init_done = true;
}

bool zv_get_audio_state(void) { return audio_mg.init_done; }

AudioStatus_e zv_aud_get_play_state(void)
{
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    return ctx != nullptr && ctx->player != nullptr ? AudioStatus_e(auPlayerGetStatus(ctx->player))
                                                    : ZV_AUDIO_STATUS_IDLE;
}

AudioStatus_e zv_aud_get_record_state(void) { return ZV_AUDIO_STATUS_IDLE; }

int zv_aud_play_file_start(const char *file_name, AudPlayType_e type, cb_on_player play_cb)
{
    if (file_name == nullptr ||
        (type != ZV_AUDIO_PLAY_TYPE_LOCAL && type != ZV_AUDIO_PLAY_TYPE_VOICE && type != ZV_AUDIO_PLAY_TYPE_POC))
        return ZV_AUDIO_INVALID_PARAM;
    if (!playbackAllowed(type)) {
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
    } else if (zv_file_exist(file_name) <= 0) {
        ZV_LOG("file is not exist");
        rc = ZV_AUDIO_INVALID_PARAM;
    }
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
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    if (ctx->player != nullptr && ctx->direct != 1) {
        osiMutexUnlock(audio_mg.player_mutex);
        free(real);
        return ZV_AUDIO_DEVICE_BUSY;
    }
    if (ctx->player == nullptr)
        ctx->player = auPlayerCreate();
    if (ctx->player == nullptr) {
        osiMutexUnlock(audio_mg.player_mutex);
        free(real);
        return ZV_AUDIO_PLAYER_SYS_FAIL;
    }
    ctx->direct = 1;
    ctx->type = uint8_t(type);
    ctx->aud_cb = play_cb;
    auPlayerSetEventCallback(ctx->player, onPlayerEvent, ctx);
    AudCallbackID_e slot = type == ZV_AUDIO_PLAY_TYPE_VOICE ? AUD_CBID_PLAYER_CALL : AUD_CBID_PLAYER_LOCAL;
    if (type != ZV_AUDIO_PLAY_TYPE_VOICE) {
        audio_mg.AudEventWaiter[slot].cb = AudLocalOnEventCB;
        audio_mg.AudEventWaiter[slot].active = true;
    }
    bool ok = auPlayerStartFileV2(ctx->player, audevPlayType_t(type), format, nullptr, real);
    free(real);
    if (!ok) {
        playCleanup(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        return ZV_AUDIO_PLAY_FAIL;
    }
    if (play_cb != nullptr)
        play_cb(nullptr, 0, AUD_PLAYER_START);
    osiMutexUnlock(audio_mg.player_mutex);
    return ZV_AUDIO_SUCCESS;
}

int zv_aud_player_pause(void)
{
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || ctx->player == nullptr || !auPlayerPause(ctx->player))
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    if (ctx->aud_cb != nullptr)
        ctx->aud_cb(nullptr, 0, AUD_PLAYER_PAUSE);
    return 0;
}

int zv_aud_player_resume(void)
{
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || ctx->player == nullptr || !auPlayerResume(ctx->player))
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    if (ctx->aud_cb != nullptr)
        ctx->aud_cb(nullptr, 0, AUD_PLAYER_RESUME);
    return 0;
}

int zv_aud_player_stop(void)
{
    AudPlayContext *ctx = audio_mg.gAudioPlayCtx;
    if (ctx == nullptr || !audio_mg.init_done)
        return ZV_AUDIO_NOT_INIT;
    osiMutexLock(audio_mg.player_mutex);
    if (ctx->player != nullptr) {
        cb_on_player cb = ctx->aud_cb;
        auPlayerStop(ctx->player);
        playCleanup(ctx);
        if (cb != nullptr)
            cb(nullptr, 0, AUD_PLAYER_CLOSE);
    }
    osiMutexUnlock(audio_mg.player_mutex);
    return 0;
}

int zv_aud_tone_detect_set_cb(zv_tonedet_cb_t func)
{
    if (func == nullptr)
        return ZV_AUDIO_PARAM_SET_FAIL;
    gToneDetCb = func;
    zorv_set_tonedet_cb(onDetectedKey);
    return 0;
}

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

void zv_aud_bind_ring_tone_cb(cb_on_ring_tone cb) { audio_mg.ring_tone_callback = cb; }

void zv_audio_start_ring_handler(void)
{
    switch (zv_aud_get_ringtone_type()) {
    case ZV_AUD_RING_DIAL_TONE:
        audevPlayTone(AUDEV_TONE_DIAL, 500);
        break;
    case ZV_AUD_RING_NONE:
    case ZV_AUD_RING_NOKIA:
        audio_mg.is_ringtone_start = true;
        break;
    case ZV_AUD_RING_CUSTOMER_DEF:
        if (!audio_mg.is_ringtone_start) {
            audio_mg.is_ringtone_start = true;
            if (audio_mg.ring_tone_callback != nullptr)
                audio_mg.ring_tone_callback(1);
        }
        break;
    default:
        break;
    }
}

void zv_audio_stop_ring_handler(void)
{
    uint8_t type = zv_aud_get_ringtone_type();
    if (type == ZV_AUD_RING_DIAL_TONE) {
        audevStopTone();
    } else if (type <= ZV_AUD_RING_CUSTOMER_DEF && audio_mg.is_ringtone_start) {
        audio_mg.is_ringtone_start = false;
        if (audio_mg.ring_tone_callback != nullptr)
            audio_mg.ring_tone_callback(0);
    }
}

} // extern "C"
