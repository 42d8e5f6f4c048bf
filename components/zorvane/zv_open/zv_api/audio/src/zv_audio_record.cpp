/* The audio family's recording half: file and stream recordings through
 * the media framework's recorder into a pipe, drained on "zv_audio" into
 * the file or the application's callback; and the audio dump, delivered
 * on "zv_audio_dump". */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'U', 'R')

#include <stdlib.h>
#include <string.h>

#include "zv_audio_internal.h"
#include "zv_file.h"

namespace zvaudio {
namespace {

// The size of the drain buffer, and so also the upper limit for a stream packet set through
// rec_packet_size.
constexpr unsigned kDrainBuf = 2560;
constexpr unsigned kDefaultPacket = 1280;
constexpr unsigned kDrainWaitMs = 200;
// Room for ten full deliveries of kDumpMax bytes.
constexpr unsigned kDumpPipeSize = 12000;
constexpr unsigned kDumpMax = 1200;
// Dump deliveries are cut to multiples of this; kDumpMax is 100 units, so a full delivery needs no
// cutting.
constexpr unsigned kDumpUnit = 12;

bool recordTypeValid(AudRecType_e type)
{
    return type == ZV_REC_TYPE_MIC || type == ZV_REC_TYPE_VOICE || type == ZV_REC_TYPE_VOICE_DUAL ||
           type == ZV_REC_TYPE_POC || type == ZV_REC_TYPE_VOICE_DL;
}

/* The sample rate and encoder parameter of a recording; the caller's mode
 * is corrected in place when out of range. */
void encoderSetup(zv_aud_config *config, auStreamFormat_t format, auEncoderParamSet_t *params, int32_t *mode)
{
    // The entry filled below holds the `mode` pointer and not its value, so the caller's variable
    // must live until the recorder has been started with these parameters.
    params[0] = {0, nullptr};
    uint32_t rate;
    if (format == AUSTREAM_FORMAT_AMRWB) {
        // The AMR formats fix the rate, 16000 for wideband and 8000 for narrowband, and ignore the
        // configured one. An out-of-range mode is replaced in `config`, so the caller can see what
        // was used; the encoder's modes count from 0, hence the minus 1.
        rate = 16000;
        if (config->amrwb_param.amrwb_mode < AMRWB_MODE_660 || config->amrwb_param.amrwb_mode > AMRWB_MODE_2385)
            config->amrwb_param.amrwb_mode = AMRWB_MODE_1585;
        *mode = config->amrwb_param.amrwb_mode - 1;
        params[0] = {AU_ENC_PARAM_AMRWB_MODE, mode};
    } else if (format == AUSTREAM_FORMAT_AMRNB) {
        rate = 8000;
        if (config->amrnb_param.amrnb_mode < AMRNB_MODE_475 || config->amrnb_param.amrnb_mode > AMRNB_MODE_1220)
            config->amrnb_param.amrnb_mode = AMRNB_MODE_795;
        *mode = config->amrnb_param.amrnb_mode - 1;
        params[0] = {AU_ENC_PARAM_AMRNB_MODE, mode};
    } else {
        rate = config->samplerate == 16000 ? 16000 : 8000;
    }
    params[1] = {0, nullptr};
    // Must come before the recorder is started, which is why the callers run this function ahead
    // of startRecording.
    zv_set_record_samplerate(rate);
}

/* Starts a file or stream recording into a new pipe; the record lock held.
 * false: everything cleaned up. */
bool startRecording(AudRecContext_t *ctx, AudRecType_e type, auStreamFormat_t format,
                    const auEncoderParamSet_t *params)
{
    // The first failure is kept in `err` and handled once below. recorderDeinit also closes the
    // file the caller opened and zeroes the context, so the caller has just the lock left to
    // release.
    const char *err = nullptr;
    if ((ctx->pipe = osiPipeCreate(kRecordPipeSize)) == nullptr)
        err = "create pipe failed";
    else if ((ctx->recorder = auRecorderCreate()) == nullptr)
        err = "recorder created failed";
    if (err == nullptr) {
        armRecorderWatcher(uint8_t(type));
        auRecorderSetEventCallback(ctx->recorder, RecordEventCallback, ctx);
        // Arriving data runs PipeReadCallback, which wakes audio_process_task to drain the pipe.
        // It is set before the start so that the first data is not missed.
        osiPipeSetReaderCallback(ctx->pipe, OSI_PIPE_EVENT_RX_ARRIVED, PipeReadCallback, ctx);
        if (!auRecorderStartPipe(ctx->recorder, audevRecordType_t(type), format, params, ctx->pipe))
            err = "start pipe failed";
    }
    if (err != nullptr) {
        ZV_LOG("%s", err);
        recorderDeinit(ctx);
        return false;
    }
    return true;
}

// Hands one packet to the application and returns true if there was data, so that drainRecording
// asks again. The callback runs with the record lock held: a slow one delays starting and
// stopping.
bool drainStream(AudRecContext_t *ctx, uint8_t *buf)
{
    bool more = false;
    osiMutexLock(audio_mg.record_mutex);
    if (ctx->direct == RECORD_STREAM && ctx->stream_rec.aud_cb != nullptr && ctx->pipe != nullptr) {
        // An unset packet size means 1280 and a larger one than the buffer is cut, so 4000 becomes
        // 2560. The read takes what is there, so the callback can get less than a packet.
        unsigned packet = audio_mg.rec_packet_size == 0 ? kDefaultPacket : audio_mg.rec_packet_size;
        packet = packet > kDrainBuf ? kDrainBuf : packet;
        int n = osiPipeRead(ctx->pipe, buf, packet);
        if (n > 0) {
            more = true;
            // A non-zero result from the application counts as failure. The error bit ends the
            // drain loop and makes zv_aud_record_stop report AUD_RECORD_ERROR.
            if (ctx->stream_rec.aud_cb(reinterpret_cast<char *>(buf), n, AUD_RECORD_DATA) != 0) {
                osiPipeSetEof(ctx->pipe);
                ctx->stream_rec.sys_err |= kRecErrCallback;
                ZV_LOG("read data to cb error");
            }
        }
    }
    osiMutexUnlock(audio_mg.record_mutex);
    return more;
}

// Moves one block of up to kDrainBuf bytes to the file. The record lock is dropped while waiting
// for data, so that a stop is not held up by the wait; is_waiting tells zv_aud_record_stop that
// the pipe is still in use.
bool drainFile(AudRecContext_t *ctx, uint8_t *buf)
{
    bool more = false;
    osiMutexLock(audio_mg.record_mutex);
    if (ctx->direct == RECORD_FILE && ctx->stream_rec.fd > 0 && ctx->pipe != nullptr) {
        osiPipe_t *pipe = ctx->pipe;
        ctx->is_waiting = true;
        osiMutexUnlock(audio_mg.record_mutex);
        int n = osiPipeReadAll(pipe, buf, kDrainBuf, kDrainWaitMs);
        osiMutexLock(audio_mg.record_mutex);
        ctx->is_waiting = false;
        // The recording may have been torn down while the lock was free; recorderDeinit zeroes the
        // context, so the pipe no longer matches and the block is dropped.
        if (n > 0 && ctx->pipe == pipe) {
            more = true;
            // The block is written as one item of n bytes, so a result below 1 means it was not
            // written whole.
            if (zv_fwrite(buf, size_t(n), 1, ctx->stream_rec.fd) < 1) {
                osiPipeSetEof(pipe);
                ctx->stream_rec.sys_err |= kRecErrFile;
                ZV_LOG("read data to file error");
            }
        }
    }
    osiMutexUnlock(audio_mg.record_mutex);
    return more;
}

// Runs on the audio_process_task thread and drains until the pipe gives nothing more, so one
// message can cover many arrivals. For a file, what remains once the recorder has stopped is
// written by zv_aud_record_stop.
void drainRecording()
{
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    if (ctx->pipe == nullptr || ctx->recorder == nullptr)
        return;
    auto *buf = static_cast<uint8_t *>(malloc(kDrainBuf));
    if (buf == nullptr)
        return;
    for (;;) {
        // Checked again on every turn, since a stop can remove the recorder between two blocks.
        if (ctx->recorder == nullptr || auRecorderGetStatus(ctx->recorder) != AURECORDER_STATUS_RECORD)
            break;
        bool file = ctx->direct == RECORD_FILE;
        // Just the error bit of the current kind ends the loop; kRecErrFinished does not.
        if ((ctx->stream_rec.sys_err & (file ? kRecErrFile : kRecErrCallback)) != 0)
            break;
        if (!(file ? drainFile(ctx, buf) : drainStream(ctx, buf)))
            break;
    }
    free(buf);
}

} // namespace

// Call with the record lock held. The recorder goes before the pipe it writes into, and the
// context is zeroed last because the type is still needed to pick the watcher slot. Afterwards
// `fd` is 0, which is why descriptors count as open only above 0.
void recorderDeinit(AudRecContext_t *ctx)
{
    auRecorderDelete(ctx->recorder);
    if (ctx->stream_rec.fd > 0)
        zv_fclose(ctx->stream_rec.fd);
    if (ctx->pipe != nullptr)
        osiPipeDelete(ctx->pipe);
    AudCallbackID_e slot = ctx->type == ZV_REC_TYPE_MIC ? AUD_CBID_RECORDER_LOCAL : AUD_CBID_RECORDER_CALL;
    audio_mg.AudEventWaiter[slot].active = false;
    audio_mg.AudEventWaiter[slot].cb = nullptr;
    memset(ctx, 0, sizeof(*ctx));
    ZV_LOG("record deinit ok");
}

void RecordEventCallback(void *param, auRecorderEvent_t event)
{
    auto *ctx = static_cast<AudRecContext_t *>(param);
    if (event != AURECORDER_EVENT_FINISHED)
        return;
    // Makes sys_err non-zero, so a recording that ended by itself is reported with
    // AUD_RECORD_ERROR before AUD_RECORD_CLOSE.
    ctx->stream_rec.sys_err |= kRecErrFinished;
    /* The stop deletes the recorder, whose thread this is: it runs on the
     * system's work queue. */
    osiWorkEnqueue(audio_mg.rec_finish_work, osiSysWorkQueueLowPriority());
    // zv_aud_record_stop leaves PCM captures alone, so the pipe is told of the end here; the
    // handle stays open until zv_pcm_close.
    if (ctx->direct == RECORD_PCM && ctx->pipe != nullptr) {
        ZV_LOG("record stop");
        osiPipeRecordStop(ctx->pipe);
    }
}

void recordFinishWork(void *) { zv_aud_record_stop(); }

void PipeReadCallback(void *param, unsigned)
{
    auto *ctx = static_cast<AudRecContext_t *>(param);
    // One message drains all there is, so with two already pending a third would add nothing. The
    // put below does not wait either, which keeps the thread that delivers the data from blocking.
    if (ctx->recorder == nullptr || osiMessageQueuePendingCount(audio_mg.rec_queue) > 1)
        return;
    uint32_t msg = kMsgRecordData;
    osiMessageQueueTryPut(audio_mg.rec_queue, &msg, 0);
}

void audio_process_task(void *)
{
    for (;;) {
        uint32_t msg = 0;
        if (!osiMessageQueueGet(audio_mg.rec_queue, &msg))
            continue;
        if (msg == kMsgRecordData)
            drainRecording();
    }
}

// Delivers dump data while at least one whole unit is available, then sleeps until
// zorv_aud_data_arrive sends the next event. The callback runs under dump.lock, so zv_aud_dump_set
// cannot swap it in the middle of a delivery.
void audio_dump_data_process(void *)
{
    zv_audump_mg_t &dump = audio_mg.dump_mg;
    for (;;) {
        osiEvent_t event = {};
        osiEventWait(osiThreadCurrent(), &event);
        if (event.id != kEvDumpData)
            continue;
        while (dump.enable && dump.pipe != nullptr && dump.fifo != nullptr) {
            osiMutexLock(dump.lock);
            // The pipe is looked at again, since the loop condition was evaluated without the
            // lock.
            int avail = dump.pipe != nullptr ? osiPipeReadAvail(dump.pipe) : 0;
            unsigned size = avail > 0 ? unsigned(avail) : 0;
            // At most 1200 bytes, rounded down to whole units: 2500 available gives 1200, 1000
            // gives 996, and 11 gives 0, which stays in the pipe until more arrives.
            size = (size > kDumpMax ? kDumpMax : size) / kDumpUnit * kDumpUnit;
            if (size < kDumpUnit) {
                osiMutexUnlock(dump.lock);
                break;
            }
            int n = osiPipeRead(dump.pipe, dump.fifo, size);
            ZV_LOG("dump_size %d", n);
            if (n > 0 && dump.callback != nullptr)
                dump.callback(dump.fifo, uint32_t(n));
            osiMutexUnlock(dump.lock);
        }
    }
}

} // namespace zvaudio

using namespace zvaudio;

extern "C" {

AudioStatus_e zv_aud_get_record_state(void)
{
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    return ctx != nullptr && ctx->recorder != nullptr ? AudioStatus_e(auRecorderGetStatus(ctx->recorder))
                                                      : ZV_AUDIO_STATUS_IDLE;
}

int zv_aud_record_file_start(const char *file_name, zv_aud_config *config, AudRecType_e type,
                             cb_on_record record_cb)
{
    if (!recordAllowed(type)) {
        ZV_LOG("not support");
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    }
    if (file_name == nullptr || config == nullptr || !recordTypeValid(type))
        return ZV_AUDIO_INVALID_PARAM;
    // The file name's suffix decides the format; a suffix that is unknown or stands for MP3 or SBC
    // is refused before the context is touched.
    auStreamFormat_t format = auStreamFormatBySuffix(file_name);
    if (format == AUSTREAM_FORMAT_UNKNOWN || format == AUSTREAM_FORMAT_MP3 || format == AUSTREAM_FORMAT_SBC) {
        ZV_LOG("invalid file format");
        return ZV_AUDIO_FILE_TYPE_NOT_SUPPORT;
    }
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    osiMutexLock(audio_mg.record_mutex);
    ctx->stream_rec.format = format;
    ctx->type = uint8_t(type);
    ctx->direct = RECORD_FILE;
    // Without a callback the context keeps the one it holds, which is none after a recorderDeinit.
    if (record_cb != nullptr)
        ctx->stream_rec.aud_cb = record_cb;
    auEncoderParamSet_t params[2];
    int32_t mode = 0;
    encoderSetup(config, format, params, &mode);
    ctx->stream_rec.fd = zv_fopen(file_name, "wb+");
    // Descriptor 0 counts as a failure too, because a zeroed context must read as having no file.
    if (ctx->stream_rec.fd <= 0) {
        ZV_LOG("create record file failed");
        ctx->stream_rec.fd = -1;
        recorderDeinit(ctx);
        osiMutexUnlock(audio_mg.record_mutex);
        return ZV_AUDIO_RECORD_SYS_FAIL;
    }
    if (!startRecording(ctx, type, format, params)) {
        osiMutexUnlock(audio_mg.record_mutex);
        return ZV_AUDIO_RECORD_SYS_FAIL;
    }
    if (ctx->stream_rec.aud_cb != nullptr)
        ctx->stream_rec.aud_cb(nullptr, 0, AUD_RECORD_START);
    osiMutexUnlock(audio_mg.record_mutex);
    ZV_LOG("start record");
    return 0;
}

int zv_aud_record_stream_start_ex(zv_aud_config *config, AudRecType_e type, AudStreamFormat_e format,
                                  cb_on_record record_cb)
{
    if (!recordAllowed(type)) {
        ZV_LOG("not support");
        return ZV_AUDIO_OPER_NOT_SUPPORTED;
    }
    if (config == nullptr || record_cb == nullptr || !recordTypeValid(type))
        return ZV_AUDIO_INVALID_PARAM;
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    osiMutexLock(audio_mg.record_mutex);
    // The framework has one PCM format; the rate comes from config->samplerate through
    // encoderSetup.
    auStreamFormat_t media = format == ZV_AUDIO_FORMAT_PCM_16K ? AUSTREAM_FORMAT_PCM : auStreamFormat_t(format);
    ctx->stream_rec.format = media;
    ctx->type = uint8_t(type);
    ctx->direct = RECORD_STREAM;
    ctx->stream_rec.aud_cb = record_cb;
    ctx->stream_rec.fd = -1;
    auEncoderParamSet_t params[2] = {{0, nullptr}, {0, nullptr}};
    int32_t mode = 0;
    // The two call types skip the setup, so neither a record rate nor an AMR mode is set for them.
    if (type != ZV_REC_TYPE_VOICE && type != ZV_REC_TYPE_VOICE_DL)
        encoderSetup(config, media, params, &mode);
    if (!startRecording(ctx, type, media, params)) {
        osiMutexUnlock(audio_mg.record_mutex);
        return ZV_AUDIO_RECORD_SYS_FAIL;
    }
    // Sent while the lock is still held: drainStream needs the same lock, so no data can reach the
    // callback ahead of AUD_RECORD_START.
    record_cb(nullptr, 0, AUD_RECORD_START);
    osiMutexUnlock(audio_mg.record_mutex);
    ZV_LOG("start record");
    return 0;
}

// Ends file and stream recordings, called by the application or by recordFinishWork after the
// recorder finished by itself. PCM captures belong to zv_pcm_close. The callback is told of errors
// first, then of the close, and the close comes before the file is completed below.
int zv_aud_record_stop(void)
{
    AudRecContext_t *ctx = audio_mg.gAudiorecordctx;
    if (ctx == nullptr || ctx->recorder == nullptr || ctx->direct == RECORD_PCM)
        return 0;
    // Copied because recorderDeinit clears the context.
    cb_on_record cb = ctx->stream_rec.aud_cb;
    if (cb != nullptr && ctx->stream_rec.sys_err != 0)
        cb(nullptr, 0, AUD_RECORD_ERROR);
    if (cb != nullptr && ctx->stream_rec.call_int != 0)
        cb(nullptr, 0, AUD_RECORD_CALL_INT);
    auRecorderStop(ctx->recorder);
    if (cb != nullptr)
        cb(nullptr, 0, AUD_RECORD_CLOSE);
    // drainFile may be reading the pipe without the lock; it has to get out before the pipe is
    // deleted.
    if (ctx->is_waiting)
        stopPipeAndWait(ctx->pipe, &ctx->is_waiting);
    osiMutexLock(audio_mg.record_mutex);
    // Checked again under the lock, as another stop may have finished the teardown meanwhile.
    if (ctx->recorder != nullptr) {
        if (ctx->stream_rec.fd > 0) {
            /* What the recorder left in the pipe goes to the file first. */
            uint8_t buf[256];
            int n;
            while (ctx->pipe != nullptr && (ctx->stream_rec.sys_err & kRecErrFile) == 0 &&
                   (n = osiPipeRead(ctx->pipe, buf, sizeof(buf))) > 0) {
                if (zv_fwrite(buf, size_t(n), 1, ctx->stream_rec.fd) < 1)
                    ctx->stream_rec.sys_err |= kRecErrFile;
            }
            // The sizes in a WAV header are known only now that all data is written, and the fix
            // needs the file still open.
            if (ctx->stream_rec.format == AUSTREAM_FORMAT_WAVPCM)
                auFixWavHeaderByDesc(ctx->stream_rec.fd);
            zv_fclose(ctx->stream_rec.fd);
            // Keeps recorderDeinit from closing the descriptor a second time.
            ctx->stream_rec.fd = -1;
        }
        recorderDeinit(ctx);
    }
    osiMutexUnlock(audio_mg.record_mutex);
    ZV_LOG("recorder has stoped");
    return 0;
}

int zv_aud_dump_set(bool enable, cb_on_audio_dump cb)
{
    zv_audump_mg_t &dump = audio_mg.dump_mg;
    if (!audio_mg.init_done)
        return ZV_AUDIO_NOT_INIT;
    if (enable && cb == nullptr)
        return ZV_AUDIO_INVALID_PARAM;
    osiMutexLock(dump.lock);
    // Turned off first, so that no new data enters while the callback and the pipe are changed.
    // Switching off keeps the pipe and the buffer for the next time.
    dump.enable = false;
    if (enable) {
        if (dump.pipe == nullptr)
            dump.pipe = osiPipeCreate(kDumpPipeSize);
        if (dump.fifo == nullptr)
            dump.fifo = static_cast<uint8_t *>(malloc(kDumpMax));
        if (dump.pipe == nullptr || dump.fifo == nullptr) {
            osiMutexUnlock(dump.lock);
            return ZV_AUDIO_NO_MEMORY;
        }
        // Drops what an earlier dump left behind, so the new callback gets fresh data.
        osiPipeReset(dump.pipe);
        dump.callback = cb;
        // Set last, because zorv_aud_data_arrive reads it without the lock and writes to the pipe
        // as soon as it is true.
        dump.enable = true;
    }
    osiMutexUnlock(dump.lock);
    return 0;
}

// The audio device's dump hook, installed by zv_aud_nvm_init. It neither takes the dump lock nor
// waits, so audio is not held up: what does not fit in the pipe is lost and logged.
void zorv_aud_data_arrive(const void *buf, uint32_t size)
{
    zv_audump_mg_t &dump = audio_mg.dump_mg;
    if (!dump.enable || dump.pipe == nullptr || buf == nullptr || size == 0)
        return;
    int n = osiPipeWrite(dump.pipe, buf, size);
    if (n < 0 || uint32_t(n) != size)
        ZV_LOG("audio loss data %d %u", n, unsigned(size));
    osiEvent_t event = {};
    event.id = kEvDumpData;
    osiEventTrySend(dump.task_ref, &event, 0);
}

} // extern "C"
