/* The audio family's raw PCM: a handle is the play context or the record
 * context. Playback writes into a pipe the player drains (started by the
 * first write, or at once for push-to-talk); capture reads the pipe the
 * recorder fills. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'U', 'P')

#include <string.h>

#include "zv_audio_internal.h"

namespace zvaudio {
namespace {

// A finite timeout for the blocking read in zv_pcm_read, large enough to act as no limit; the
// blocking write passes OSI_WAIT_FOREVER instead.
constexpr uint32_t kReadForever = 0x0FFFFFFF;

// The path used by zv_pcm_open, which has no path argument of its own. Callers of zv_aud_pcm_open
// name their path and bypass it.
uint8_t gPcmPath = ZV_PCM_LOCAL;

bool isPcmFormat(uint8_t format) { return format == ZV_AUDIO_FORMAT_PCM || format == ZV_AUDIO_FORMAT_PCM_16K; }

AudRecType_e recordTypeOfPath(pcm_path_e path)
{
    if (path == ZV_PCM_VOICE_DL)
        return ZV_REC_TYPE_VOICE_DL;
    if (path == ZV_PCM_POC)
        return ZV_REC_TYPE_POC;
    return AudRecType_e(path); /* LOCAL is MIC, VOICE_CALL is VOICE */
}

/* Starts the PCM player on its pipe; the player lock held. */
bool startPcmPlayer(AudPlayContext_t *ctx)
{
    // On failure the player stays in the context. The callers clean up: openPlayback through
    // playerDeinit, zv_pcm_write through zv_pcm_close.
    ctx->player = auPlayerCreate();
    if (ctx->player == nullptr) {
        ZV_LOG("create player failed");
        return false;
    }
    armPlayerWatcher(ctx->type);
    // Registered before the start, so that events raised from the start on already reach
    // AudPlayEventCb.
    auPlayerSetEventCallback(ctx->player, AudPlayEventCb, ctx);
    auFrame_t frame;
    pcmFrame(&frame, uint32_t(ctx->pcm.channels), uint32_t(ctx->pcm.samplerate));
    // The list ends with a zero entry and points at the local `frame`, so it must not be kept
    // beyond this function. Encoded formats get no list at all.
    const auDecoderParamSet_t params[] = {{AU_DEC_PARAM_FORMAT, &frame}, {0, nullptr}};
    bool pcm = isPcmFormat(ctx->format);
    // Both PCM values become the one framework PCM format, with the rate carried by the frame.
    // Other formats are cast, so their numbers must agree with the framework's.
    auStreamFormat_t media = pcm ? AUSTREAM_FORMAT_PCM : auStreamFormat_t(ctx->format);
    if (!auPlayerStartPipeV2(ctx->player, audevPlayType_t(ctx->type), media, pcm ? params : nullptr, ctx->pipe)) {
        ZV_LOG("play failed");
        return false;
    }
    return true;
}

PCM_HANDLE_T openCapture(ZV_PCM_CONFIG_T *config, AudStreamFormat_e format, uint32_t flags, pcm_path_e path)
{
    AudRecType_e type = recordTypeOfPath(path);
    if (!recordAllowed(type)) {
        ZV_LOG("not support");
        return nullptr;
    }
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    osiMutexLock(audio_mg.record_mutex);
    // Any rate other than 16000 falls back to 8000, so 44100 records at 8000.
    uint32_t rate = config->samplerate == 16000 ? 16000 : 8000;
    int32_t mode = 0;
    auEncoderParamSet_t params[2] = {{0, nullptr}, {0, nullptr}};
    if (format == ZV_AUDIO_FORMAT_AMRNB) {
        // The configured modes count from 1 and the encoder's from 0, so mode 1 is passed as 0.
        // The parameter holds a pointer to `mode`, which must therefore stay in scope until the
        // recorder has been started.
        mode = config->amrnb_param.amrnb_mode - 1;
        params[0] = {AU_ENC_PARAM_AMRNB_MODE, &mode};
    } else if (format == ZV_AUDIO_FORMAT_AMRWB) {
        mode = config->amrwb_param.amrwb_mode - 1;
        params[0] = {AU_ENC_PARAM_AMRWB_MODE, &mode};
    }
    // For the two call types the record rate is left as it stands.
    if (type != ZV_REC_TYPE_VOICE && type != ZV_REC_TYPE_VOICE_DL)
        zv_set_record_samplerate(rate);
    ctx->type = uint8_t(type);
    ctx->pcm.opt_type = int32_t(flags);
    // Marks that no file belongs to this recording; recorderDeinit closes descriptors above 0.
    ctx->stream_rec.fd = -1;
    auStreamFormat_t media = isPcmFormat(format) ? AUSTREAM_FORMAT_PCM : auStreamFormat_t(format);
    const char *err = nullptr;
    // Each step runs only if the one before it worked, and `err` keeps the failure, so that a
    // single exit below does the cleanup.
    if ((ctx->pipe = osiPipeCreate(kRecordPipeSize)) == nullptr)
        err = "create pipe failed";
    else if ((ctx->recorder = auRecorderCreate()) == nullptr)
        err = "recorder created failed";
    if (err == nullptr) {
        osiPipeSetRecordFifo(ctx->pipe, true);
        armRecorderWatcher(uint8_t(type));
        auRecorderSetEventCallback(ctx->recorder, RecordEventCallback, ctx);
        if (!auRecorderStartPipe(ctx->recorder, audevRecordType_t(type), media, params, ctx->pipe))
            err = "start pipe failed";
    }
    if (err != nullptr) {
        ZV_LOG("%s", err);
        // Also zeroes the context, so the handle is refused by zv_pcm_read until a later open
        // succeeds.
        recorderDeinit(ctx);
        osiMutexUnlock(audio_mg.record_mutex);
        return nullptr;
    }
    // Set last, since zv_pcm_read and zv_pcm_close refuse the handle without it. RECORD_PCM also
    // makes zv_aud_record_stop leave this recording alone.
    ctx->pcm.initFinish = true;
    ctx->direct = RECORD_PCM;
    osiMutexUnlock(audio_mg.record_mutex);
    ZV_LOG("open pcm reader ok");
    return ctx;
}

PCM_HANDLE_T openPlayback(ZV_PCM_CONFIG_T *config, AudStreamFormat_e format, uint32_t flags, pcm_path_e path)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    // Both are tested because an open playback may have a pipe but no player yet: outside
    // push-to-talk the player appears with the first write.
    if (!a2dpAllowsPlay() || ctx->player != nullptr || ctx->pipe != nullptr) {
        ZV_LOG("device is busy");
        return nullptr;
    }
    osiMutexLock(audio_mg.player_mutex);
    ctx->pcm.opt_type = int32_t(flags);
    ctx->format = uint8_t(format == ZV_AUDIO_FORMAT_WAVPCM ? ZV_AUDIO_FORMAT_PCM : format);
    ctx->type = uint8_t(path);
    ctx->fifo_size = kPcmPlayPipeSize;
    ctx->pipe = osiPipeCreate(kPcmPlayPipeSize);
    if (ctx->pipe == nullptr) {
        ZV_LOG("pipe created failed");
        playerDeinit(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        return nullptr;
    }
    if (isPcmFormat(ctx->format)) {
        // The 16K format forces 16000 whatever the configuration says; otherwise the configured
        // rate is taken unrounded, unlike in capture. Any channel count but 2 becomes 1.
        ctx->pcm.samplerate = int32_t(format == ZV_AUDIO_FORMAT_PCM_16K ? 16000 : config->samplerate);
        ctx->pcm.channels = config->channels == 2 ? 2 : 1;
    }
    if (path == ZV_PCM_POC && !startPcmPlayer(ctx)) {
        playerDeinit(ctx);
        osiMutexUnlock(audio_mg.player_mutex);
        return nullptr;
    }
    ctx->pcm.initFinish = true;
    ctx->direct = PLAY_PCM;
    osiMutexUnlock(audio_mg.player_mutex);
    ZV_LOG("open pcm player ok");
    return ctx;
}

} // namespace
} // namespace zvaudio

using namespace zvaudio;

extern "C" {

// The value is not checked here; zv_pcm_open hands it to the range check in zv_aud_pcm_open.
int zv_set_pcm_path(pcm_path_e type)
{
    gPcmPath = uint8_t(type);
    return 0;
}

PCM_HANDLE_T zv_pcm_open(ZV_PCM_CONFIG_T *config, uint32_t flags)
{
    return zv_aud_pcm_open(config, ZV_AUDIO_FORMAT_PCM, flags, pcm_path_e(gPcmPath));
}

PCM_HANDLE_T zv_aud_pcm_open(ZV_PCM_CONFIG_T *config, AudStreamFormat_e format, uint32_t flags, pcm_path_e type)
{
    if (config == nullptr || format < ZV_AUDIO_FORMAT_PCM || format > ZV_AUDIO_FORMAT_PCM_16K ||
        type < ZV_PCM_LOCAL || type > ZV_PCM_VOICE_DL ||
        (flags & (ZV_PCM_FLAG_CAPTURE | ZV_PCM_FLAG_PLAYBACK)) == 0 || !audio_mg.init_done) {
        ZV_LOG("invalid param");
        return nullptr;
    }
    ZV_LOG("pcm param %u %u %d %x %d", unsigned(config->channels), unsigned(config->samplerate), int(format),
           unsigned(flags), int(type));
    // Capture wins when both direction flags are set.
    if ((flags & ZV_PCM_FLAG_CAPTURE) != 0)
        return openCapture(config, format, flags, type);
    if (type == ZV_PCM_VOICE_DL) {
        /* The downlink can only be captured. */
        ZV_LOG("invalid param");
        return nullptr;
    }
    return openPlayback(config, format, flags, type);
}

// Returns the number of bytes taken, which without ZV_PCM_FLAG_BLOCK can be less than `count`; the
// caller then has to send the rest again. A failed write closes the handle, so after -1 it must be
// opened anew.
int zv_pcm_write(PCM_HANDLE_T handle, const void *data, uint32_t count)
{
    AudPlayContext_t *ctx = audio_mg.gAudioPlayCtx;
    if (handle == nullptr || handle != ctx || data == nullptr || count == 0 || !ctx->pcm.initFinish) {
        ZV_LOG("invalid param");
        // A null buffer or a zero count on an open handle ends the playback, not just this call.
        if (handle == ctx && ctx != nullptr && ctx->pcm.initFinish)
            zv_pcm_close(handle);
        return ZV_AUDIO_INVALID_PARAM;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    osiMutexLock(audio_mg.player_mutex);
    if (ctx->player == nullptr) {
        // The first chunk goes into the pipe before the player starts, so that the player finds
        // data at once. It is capped at kPcmFirstWrite; the remainder follows below, once the
        // player is there to drain it.
        uint32_t first = count < kPcmFirstWrite ? count : kPcmFirstWrite;
        int n = osiPipeWrite(ctx->pipe, bytes, first);
        const char *err = n < 0 || uint32_t(n) != first ? "pipe err" : nullptr;
        if (err == nullptr && !startPcmPlayer(ctx))
            err = "start";
        if (err != nullptr) {
            // Failures of the start were already logged by startPcmPlayer, so the first letter
            // picks out the pipe error.
            if (err[0] == 'p')
                ZV_LOG("%s", err);
            // Released first because zv_pcm_close takes the same lock itself.
            osiMutexUnlock(audio_mg.player_mutex);
            zv_pcm_close(handle);
            return -1;
        }
        done = first;
    }
    // The pipe is copied under the lock and written without it. A blocking write can last as long
    // as the player needs to drain, and zv_pcm_close must be able to get the lock meanwhile.
    osiPipe_t *pipe = ctx->pipe;
    bool blocking = (ctx->pcm.opt_type & ZV_PCM_FLAG_BLOCK) != 0;
    if (blocking)
        ctx->is_waiting = true;
    osiMutexUnlock(audio_mg.player_mutex);
    if (done == count)
        return int(count);
    int n = blocking ? osiPipeWriteAll(pipe, bytes + done, count - done, OSI_WAIT_FOREVER)
                     : osiPipeWrite(pipe, bytes + done, count - done);
    // Cleared without the player lock on purpose: zv_pcm_close holds that lock while
    // stopPipeAndWait works with this flag.
    ctx->is_waiting = false;
    if (n < 0) {
        zv_pcm_close(handle);
        return -1;
    }
    return int(done + uint32_t(n));
}

// Needs a recorder in the RECORD state; once it has left that state the result is -1, even if the
// pipe still holds data. Otherwise the pipe's own result is returned.
int zv_pcm_read(PCM_HANDLE_T handle, void *data, uint32_t count)
{
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    if (handle == nullptr || handle != ctx || data == nullptr || count == 0 || !ctx->pcm.initFinish) {
        ZV_LOG("invalid param");
        return ZV_AUDIO_INVALID_PARAM;
    }
    osiMutexLock(audio_mg.record_mutex);
    if (ctx->recorder == nullptr || auRecorderGetStatus(ctx->recorder) != AURECORDER_STATUS_RECORD) {
        osiMutexUnlock(audio_mg.record_mutex);
        ZV_LOG("not running");
        return -1;
    }
    osiPipe_t *pipe = ctx->pipe;
    bool blocking = (ctx->pcm.opt_type & ZV_PCM_FLAG_BLOCK) != 0;
    if (blocking)
        ctx->is_waiting = true;
    osiMutexUnlock(audio_mg.record_mutex);
    int n = blocking ? osiPipeReadAll(pipe, data, count, kReadForever) : osiPipeRead(pipe, data, count);
    ctx->is_waiting = false;
    return n;
}

int zv_pcm_close(PCM_HANDLE_T handle)
{
    AudPlayContext_t *play = audio_mg.gAudioPlayCtx;
    AudRecContext_t *rec = audio_mg.gAudiorecordctx;
    if (handle != nullptr && handle == play) {
        ZV_LOG("pcm player close");
        osiMutexLock(audio_mg.player_mutex);
        if (play->pcm.initFinish && play->direct == PLAY_PCM) {
            // The pipe is stopped before playerDeinit, so that a writer blocked in it can leave
            // first.
            stopPipeAndWait(play->pipe, &play->is_waiting);
            playerDeinit(play);
        }
        osiMutexUnlock(audio_mg.player_mutex);
        return 0;
    }
    if (handle != nullptr && handle == rec) {
        ZV_LOG("pcm record close");
        if (!rec->pcm.initFinish || rec->direct != RECORD_PCM)
            return ZV_AUDIO_INVALID_PARAM;
        if (rec->recorder == nullptr) {
            ZV_LOG("recorder not open");
            return 0;
        }
        // Done before the record lock is taken, to let a blocked reader out of the pipe before
        // recorderDeinit deletes it.
        stopPipeAndWait(rec->pipe, &rec->is_waiting);
        osiMutexLock(audio_mg.record_mutex);
        recorderDeinit(rec);
        osiMutexUnlock(audio_mg.record_mutex);
        return 0;
    }
    return ZV_AUDIO_INVALID_PARAM;
}

int zv_pcm_buffer_reset(PCM_HANDLE_T handle)
{
    AudPlayContext_t *play = audio_mg.gAudioPlayCtx;
    AudRecContext_t *rec = audio_mg.gAudiorecordctx;
    if (handle == nullptr)
        return ZV_AUDIO_INVALID_PARAM;
    // Playback is reset under the audio device lock, so that the pipe and the device-side buffer
    // are emptied in one go. A handle without a pipe counts as success.
    if (handle == play) {
        if (play->pipe != nullptr) {
            zorv_audio_device_lock(true);
            ZV_LOG("reset player...");
            osiPipeReload(play->pipe);
            zorv_buffer_reset();
            zorv_audio_device_lock(false);
            ZV_LOG("reset player ok");
        }
        return 0;
    }
    if (handle == rec) {
        osiMutexLock(audio_mg.record_mutex);
        if (rec->pipe != nullptr)
            osiPipeReset(rec->pipe);
        osiMutexUnlock(audio_mg.record_mutex);
        return 0;
    }
    return ZV_AUDIO_INVALID_PARAM;
}

} // extern "C"
