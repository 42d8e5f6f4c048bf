/* The player: parse and decode on its own "play queue", PCM through an
 * 8192-byte pipe to the audio device, which pulls it with the device mutex
 * held (the same, recursive, mutex guards the player). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'P', 'L')

#include "audio_player.h"

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"

// Plays a file or pipe stream by running parse and decode as works on the player's own queue and
// letting the audio device pull PCM from a pipe. A start queues the parse work, which repeats
// until the format is known, then starts the device and queues the play work. That work decodes
// frame by frame and waits when the pipe is full; the device's pull wakes it. Status, shared under
// the device mutex, tells the works when to quit. A finished player must be stopped before it can
// start again, and the stop waits for the queue to drain before it frees the decoder and reader.
struct auPlayer {
    // True from the start until the parse work has started the device. Pause, resume and stop use
    // it to choose between handling the parse work and handling the device.
    bool parseing;
    // The play work is queued or running; resume queues it again only when this is false.
    bool work_in_wq;
    uint8_t flags;
    uint8_t stream_mode;
    // Changed under the lock, but also read without it, by the play loop and the start checks.
    volatile auPlayerStatus_t status;
    audevPlayType_t type;
    // Format of the stream and, in sample_stamp, the position of the frame last written to the
    // pipe, from which the play time is worked out.
    auFrame_t frame;
    // State of the decoding: AUFRAME_END lets the pull mark the end of the stream, AUFRAME_ERROR
    // makes it fail.
    volatile auFrameStatus_t Mestatus;
    // Holds the free space of the pipe in bytes, so kPipeSize minus this is the PCM still waiting.
    uint32_t frame_consumed;
    auStreamFormat_t stream_format;
    auReader_t *reader;
    auDecoder_t *decoder;
    osiWorkQueue_t *play_queue;
    osiWork_t *play_work;
    osiWork_t *parse_work;
    osiWork_t *error_work;
    osiWork_t *barrier_work;
    osiPipe_t *pipe_audio;
    // Wakes a play work that waits for room in the pipe, or that has to notice a new status.
    osiSemaphore_t *auPipe_seam;
    osiSemaphore_t *finish_sema;
    osiSemaphore_t *barrier_sema;
    osiMutex_t *lock;
    auPlayerEventCallback_t event_cb;
    void *event_cb_ctx;
    uint32_t seek_gen; /* grows at every pause: a frame decoded before it is stale */
};

namespace {

constexpr unsigned kPipeSize = 8192;
constexpr unsigned kPullBlock = 4096;
// With 20 ms between attempts, a file gets about ten seconds to yield its format.
constexpr unsigned kParseRetries = 512;
constexpr unsigned kParseRetryMs = 20;
constexpr unsigned kNoDataMs = 5;
constexpr unsigned kPipeWaitMs = 1000;
constexpr unsigned kPipeWriteMs = 100;
constexpr uint8_t kOwnsDecoder = 0x1;
constexpr uint8_t kOwnsReader = 0x2;
constexpr uint8_t kStreamFile = 0;
constexpr uint8_t kStreamPipe = 2;

unsigned gParseFailures = 0; /* shared by all players */

// Holds the lock for a scope. The mutex is recursive, so this also works inside device callbacks
// that already hold it.
class Locked {
public:
    explicit Locked(auPlayer_t *d) : mLock(d->lock) { osiMutexLock(mLock); }
    ~Locked() { osiMutexUnlock(mLock); }

private:
    osiMutex_t *mLock;
};

void notify(auPlayer_t *d, auPlayerEvent_t event)
{
    if (d->event_cb != nullptr)
        d->event_cb(d->event_cb_ctx, event);
}

// The device's pull: returns the bytes copied, 0 when the pipe is empty for now, or -1 after a
// decoding error.
int prvGetFrame(void *ctx, auFrame_t *frame, uint8_t *buf, unsigned size)
{
    auto *d = static_cast<auPlayer_t *>(ctx);
    if (buf == nullptr || size == 0 || d->Mestatus == AUFRAME_ERROR)
        return -1;
    Locked lock(d);
    int avail = osiPipeReadAvail(d->pipe_audio);
    unsigned want = avail > 0 && unsigned(avail) < size ? unsigned(avail) : (avail > 0 ? size : 0);
    int got = want > 0 ? osiPipeRead(d->pipe_audio, buf, want) : 0;
    got = got < 0 ? 0 : got;
    // The end is flagged only on a short read after the last frame was decoded. If the last bytes
    // exactly fill the request, the next pull reads 0 and carries the flag.
    if (d->Mestatus == AUFRAME_END && unsigned(got) < size)
        frame->flags |= AUFRAME_FLAG_END;
    int space = osiPipeWriteAvail(d->pipe_audio);
    d->frame_consumed = space < 0 ? 0 : uint32_t(space);
    // Wakes the writer when there is enough room, judged by what was just read: after a full 4096
    // bytes any space will do, after 1024 bytes it takes more than 6144.
    if (d->frame_consumed > 2 * (kPullBlock - (unsigned(got) < kPullBlock ? unsigned(got) : kPullBlock)))
        osiSemaphoreRelease(d->auPipe_seam);
    return got;
}

void prvHandleEvent(void *ctx, audevPlayEvent_t event)
{
    auto *d = static_cast<auPlayer_t *>(ctx);
    if (event != AUDEV_PLAY_EVENT_FINISH)
        return;
    Locked lock(d);
    d->status = AUPLAYER_STATUS_FINISHED;
    osiSemaphoreRelease(d->finish_sema);
    // The callback runs with the lock held, on the thread that delivered the device's event.
    notify(d, AUPLAYER_EVENT_FINISHED);
}

const audevPlayOps_t gPlayOps = {prvGetFrame, prvHandleEvent};

// Ends the play after a parse failure (lock held). The application is told from a separate work,
// which checks the status again, so a stop in between silences the report.
void errorEnd(auPlayer_t *d)
{
    OSI_LOGE("audio prvParseWork error");
    d->status = AUPLAYER_STATUS_FINISHED;
    gParseFailures = 0;
    osiWorkEnqueue(d->error_work, d->play_queue);
}

void errorWork(void *ctx)
{
    auto *d = static_cast<auPlayer_t *>(ctx);
    Locked lock(d);
    // A stop or a new start has overtaken this error, so there is nothing left to report.
    if (d->status != AUPLAYER_STATUS_FINISHED)
        return;
    osiSemaphoreRelease(d->finish_sema);
    notify(d, AUPLAYER_EVENT_PLAY_ERR);
    notify(d, AUPLAYER_EVENT_FINISHED);
}

// One parse attempt. It ends by starting the device, by an error, or by queuing itself again after
// a pause of 20 ms.
void parseWork(void *ctx)
{
    auto *d = static_cast<auPlayer_t *>(ctx);
    osiMutexLock(d->lock);
    if (d->status == AUPLAYER_STATUS_IDLE) {
        /* Stopped meanwhile: nothing to report. */
        osiMutexUnlock(d->lock);
        return;
    }
    if (d->status != AUPLAYER_STATUS_PLAY) {
        errorEnd(d);
        osiMutexUnlock(d->lock);
        return;
    }
    int r = auDecoderParse(d->decoder, &d->frame);
    if (r < 0) {
        errorEnd(d);
        osiMutexUnlock(d->lock);
        return;
    }
    if (r > 0)
        OSI_LOGI("audio prvGetSFrameInfo1 sample/%d, chanel/%d, rate/%ld", d->frame.sample_format,
                 d->frame.channel_count, long(d->frame.sample_rate));
    // Bit 0 is the parser's sign that playing can begin; it is cleared before the frame is handed
    // to the device.
    if ((d->frame.flags & 1) != 0) {
        d->frame.flags = 0;
        if (!audevStartPlayV2(d->type, &gPlayOps, d, &d->frame)) {
            errorEnd(d);
        } else {
            // The device pulls under this same mutex, so it cannot see the player before these
            // fields are set.
            d->parseing = false;
            d->work_in_wq = true;
            d->Mestatus = AUFRAME_DATA;
            gParseFailures = 0;
            osiWorkEnqueue(d->play_work, d->play_queue);
        }
        osiMutexUnlock(d->lock);
        return;
    }
    d->parseing = true;
    // Attempts on a pipe are not counted, since its data may still be on the way.
    if (d->stream_mode != kStreamPipe)
        gParseFailures++;
    if (gParseFailures >= kParseRetries) {
        OSI_LOGE("audio parse fail %d times!", int(gParseFailures));
        errorEnd(d);
        osiMutexUnlock(d->lock);
        return;
    }
    // Sleeps without the lock so that the device, a pause or a stop can get in; for that reason
    // the state is tested again before the work is queued.
    osiMutexUnlock(d->lock);
    osiThreadSleep(kParseRetryMs);
    osiMutexLock(d->lock);
    if (d->status == AUPLAYER_STATUS_PLAY && d->parseing)
        osiWorkEnqueue(d->parse_work, d->play_queue);
    osiMutexUnlock(d->lock);
}

/* Waits for room for `f` while playing; false when the play ended or the
 * frame went stale with a pause's seek. */
bool writeToPipe(auPlayer_t *d, const auFrame_t &f, uint32_t gen)
{
    for (;;) {
        osiMutexLock(d->lock);
        auPlayerStatus_t status = d->status;
        if (status != AUPLAYER_STATUS_PLAY && status != AUPLAYER_STATUS_PAUSE) {
            OSI_LOGI("audio prvPlayWork d->status %d", int(status));
            osiMutexUnlock(d->lock);
            return false;
        }
        if (gen != d->seek_gen) {
            osiMutexUnlock(d->lock);
            return true; /* dropped: decoding goes on from the new position */
        }
        int space = osiPipeWriteAvail(d->pipe_audio);
        // Writes only when the whole frame fits, so the write need not wait for a reader while the
        // lock is held. A frame must therefore not exceed the pipe's 8192 bytes. While paused
        // nothing is written and the frame waits here.
        if (status == AUPLAYER_STATUS_PLAY && space >= 0 && unsigned(space) >= f.bytes) {
            osiPipeWriteAll(d->pipe_audio, reinterpret_cast<const void *>(f.data), f.bytes, kPipeWriteMs);
            // The position moves only with a frame that is really in the pipe, which keeps the
            // play time right.
            d->frame.sample_stamp = f.sample_stamp;
            space = osiPipeWriteAvail(d->pipe_audio);
            d->frame_consumed = space < 0 ? 0 : uint32_t(space);
            osiMutexUnlock(d->lock);
            return true;
        }
        osiMutexUnlock(d->lock);
        // The wait is bounded, and each round looks at status and space afresh, so a missed or a
        // surplus release does no more than shift the next look.
        osiSemaphoreTryAcquire(d->auPipe_seam, kPipeWaitMs);
    }
}

// Occupies the queue's thread for the whole decoding; error and barrier works queued meanwhile run
// after it returns.
void playWork(void *ctx)
{
    auto *d = static_cast<auPlayer_t *>(ctx);
    auto *f = static_cast<auFrame_t *>(calloc(1, sizeof(auFrame_t)));
    if (f == nullptr) {
        Locked lock(d);
        d->work_in_wq = false;
        d->status = AUPLAYER_STATUS_FINISHED;
        osiWorkEnqueue(d->error_work, d->play_queue);
        return;
    }
    for (;;) {
        if (d->status != AUPLAYER_STATUS_PLAY && d->status != AUPLAYER_STATUS_PAUSE)
            break;
        // Taken before decoding: a pause that seeks during the decode raises seek_gen, and
        // writeToPipe then drops the outdated frame.
        osiMutexLock(d->lock);
        uint32_t gen = d->seek_gen;
        osiMutexUnlock(d->lock);
        int n = auDecoderDecode(d->decoder, f);
        if (n < 0) {
            d->Mestatus = AUFRAME_ERROR;
            break;
        }
        if (n == 0) {
            d->Mestatus = AUFRAME_NO_DATA;
            // No data together with the end flag closes the decoding, while the device goes on
            // draining the pipe. No data without it means the source is behind, so the loop tries
            // again after 5 ms.
            if ((f->flags & AUFRAME_FLAG_END) != 0) {
                d->Mestatus = AUFRAME_END;
                break;
            }
            osiThreadSleep(kNoDataMs);
            continue;
        }
        d->Mestatus = AUFRAME_DATA;
        if (!writeToPipe(d, *f, gen))
            break;
    }
    osiMutexLock(d->lock);
    osiSemaphoreRelease(d->finish_sema);
    d->work_in_wq = false;
    osiMutexUnlock(d->lock);
    free(f);
    OSI_LOGI("audio prvPlayWork exit");
}

void barrierWork(void *ctx) { osiSemaphoreRelease(static_cast<auPlayer_t *>(ctx)->barrier_sema); }

// Takes ownership of the reader, which is deleted here if no decoder can be made for the format.
// On success the player is in PLAY at once, although sound begins only when the parse work has
// started the device.
bool start(auPlayer_t *d, audevPlayType_t type, auStreamFormat_t format, const auDecoderParamSet_t *params,
           auReader_t *reader, uint8_t mode)
{
    if (reader == nullptr)
        return false;
    Locked lock(d);
    d->flags = kOwnsDecoder | kOwnsReader;
    d->reader = reader;
    d->stream_mode = mode;
    d->decoder = auDecoderCreate(reader, format);
    if (d->decoder == nullptr) {
        auReaderDelete(d->reader);
        d->reader = nullptr;
        d->flags = 0;
        d->status = AUPLAYER_STATUS_IDLE;
        return false;
    }
    if (params != nullptr)
        auDecoderSetMultiParams(d->decoder, params);
    auDecoderGetParam(d->decoder, AU_DEC_PARAM_FORMAT, &d->frame);
    d->frame.sample_stamp = 0;
    d->frame.bytes = 0;
    d->type = type;
    d->stream_format = format;
    d->Mestatus = AUFRAME_DATA;
    d->parseing = true;
    d->status = AUPLAYER_STATUS_PLAY;
    osiWorkEnqueue(d->parse_work, d->play_queue);
    return true;
}

// Position being heard (lock held): the start time of the last piped frame less what is still
// pending in the pipe and the device. With 8000 Hz mono, a frame at 1000 ms, 3200 bytes in the
// pipe (200 ms) and 100 ms in the device give 700 ms.
unsigned playTimeLocked(auPlayer_t *d)
{
    if (d->status == AUPLAYER_STATUS_IDLE || d->frame.sample_rate == 0)
        return 0;
    uint64_t perSecond = uint64_t(d->frame.channel_count) * d->frame.sample_rate;
    uint64_t inPipe = perSecond == 0 ? 0
                                      : ((uint64_t(kPipeSize) - d->frame_consumed) * 1000 + perSecond) / (2 * perSecond);
    uint64_t pending = inPipe + audevPlayRemainTime();
    unsigned startMs = auFrameStartTime(&d->frame);
    // Just after a start or seek more can be pending than the stamp covers, so the result stops at
    // 0 instead of wrapping.
    return pending > startMs ? 0 : unsigned(startMs - pending);
}

// Resets the space count along with the pipe, or the play time would still subtract discarded PCM
// (lock held).
void emptyPipe(auPlayer_t *d)
{
    osiPipeReset(d->pipe_audio);
    d->frame_consumed = kPipeSize;
    d->frame.bytes = 0;
}

} // namespace

extern "C" auPlayer_t *auPlayerCreate(void)
{
    osiMutex_t *lock = audevMutex();
    if (lock == nullptr)
        return nullptr;
    auto *d = static_cast<auPlayer_t *>(calloc(1, sizeof(auPlayer_t)));
    if (d == nullptr)
        return nullptr;
    // Borrowed from the device, so auPlayerDelete leaves it alone.
    d->lock = lock;
    d->finish_sema = osiSemaphoreCreate(1, 0);
    d->auPipe_seam = osiSemaphoreCreate(1, 0);
    d->barrier_sema = osiSemaphoreCreate(1, 0);
    d->pipe_audio = osiPipeCreate(kPipeSize);
    d->play_queue = osiWorkQueueCreate("play queue", 1, 32, 8192);
    d->play_work = osiWorkCreate(playWork, nullptr, d);
    d->parse_work = osiWorkCreate(parseWork, nullptr, d);
    d->error_work = osiWorkCreate(errorWork, nullptr, d);
    d->barrier_work = osiWorkCreate(barrierWork, nullptr, d);
    // Set before the check below, because auPlayerDelete reads it to decide whether a stop is
    // needed.
    d->status = AUPLAYER_STATUS_IDLE;
    d->stream_format = AUSTREAM_FORMAT_UNKNOWN;
    auInitSampleFormat(&d->frame);
    d->frame_consumed = kPipeSize;
    if (d->finish_sema == nullptr || d->auPipe_seam == nullptr || d->barrier_sema == nullptr ||
        d->pipe_audio == nullptr || d->play_queue == nullptr || d->play_work == nullptr ||
        d->parse_work == nullptr || d->error_work == nullptr || d->barrier_work == nullptr) {
        auPlayerDelete(d);
        return nullptr;
    }
    return d;
}

extern "C" void auPlayerSetEventCallback(auPlayer_t *d, auPlayerEventCallback_t cb, void *ctx)
{
    if (d == nullptr)
        return;
    Locked lock(d);
    d->event_cb = cb;
    d->event_cb_ctx = ctx;
}

extern "C" bool auPlayerStartFileV2(auPlayer_t *d, audevPlayType_t type, auStreamFormat_t format,
                                    const auDecoderParamSet_t *params, const char *fname)
{
    // Only an idle player starts: after FINISHED, auPlayerStop has to come first.
    if (d == nullptr || d->status != AUPLAYER_STATUS_IDLE)
        return false;
    return start(d, type, format, params, auFileReaderCreate(fname), kStreamFile);
}

extern "C" bool auPlayerStartPipeV2(auPlayer_t *d, audevPlayType_t type, auStreamFormat_t format,
                                    const auDecoderParamSet_t *params, osiPipe_t *pipe)
{
    if (d == nullptr || d->status != AUPLAYER_STATUS_IDLE)
        return false;
    return start(d, type, format, params, auPipeReaderCreate(pipe), kStreamPipe);
}

extern "C" bool auPlayerPause(auPlayer_t *d)
{
    if (d == nullptr)
        return false;
    Locked lock(d);
    if (d->status != AUPLAYER_STATUS_PLAY)
        return false;
    d->status = AUPLAYER_STATUS_PAUSE;
    // Before the device has started there is no sound to stop and no position to keep; resume
    // simply queues the parse again.
    if (d->parseing) {
        osiWorkCancel(d->parse_work);
        return true;
    }
    // Measured before the device stops, as it depends on what the device still has to play.
    unsigned t = playTimeLocked(d);
    if (!audevStopPlay())
        return false;
    /* A stream that cannot seek (a pipe) keeps the PCM already decoded:
     * emptying it could not be undone, only the DSP's ring is lost. */
    if (!auDecoderSeek(d->decoder, t))
        return true;
    // With the pipe empty, the stamp alone must give the paused position: 700 ms at 8000 Hz is
    // sample 5600.
    d->frame.sample_stamp = (uint64_t(t) * d->frame.sample_rate + 500) / 1000;
    d->seek_gen++;
    emptyPipe(d);
    return true;
}

extern "C" bool auPlayerResume(auPlayer_t *d)
{
    if (d == nullptr)
        return false;
    Locked lock(d);
    if (d->status != AUPLAYER_STATUS_PAUSE)
        return false;
    d->status = AUPLAYER_STATUS_PLAY;
    if (d->parseing) {
        osiWorkEnqueue(d->parse_work, d->play_queue);
        return true;
    }
    if (!audevStartPlayV2(d->type, &gPlayOps, d, &d->frame)) {
        // Back to PAUSE, so that the caller can try to resume again.
        d->status = AUPLAYER_STATUS_PAUSE;
        return false;
    }
    if (!d->work_in_wq) {
        /* The decoding had reached the end before the pause's seek. */
        d->work_in_wq = true;
        d->Mestatus = AUFRAME_DATA;
        osiWorkEnqueue(d->play_work, d->play_queue);
    }
    // The play work may be waiting in writeToPipe with a frame held over from the pause.
    osiSemaphoreRelease(d->auPipe_seam);
    return true;
}

// Stops from any state and returns only when the works have ended. It must not be called on the
// play queue's own thread, where the barrier could not run during the wait, nor with the lock
// held, since the play work needs the lock to finish.
extern "C" bool auPlayerStop(auPlayer_t *d)
{
    if (d == nullptr)
        return true;
    osiMutexLock(d->lock);
    if (d->status != AUPLAYER_STATUS_IDLE) {
        if (d->parseing) {
            osiWorkCancel(d->parse_work);
            d->parseing = false;
        } else {
            audevStopPlay();
        }
    }
    d->status = AUPLAYER_STATUS_IDLE;
    d->Mestatus = AUFRAME_DATA;
    // Lets a waiting play work see the idle status now and not after up to a second.
    osiSemaphoreRelease(d->auPipe_seam);
    osiMutexUnlock(d->lock);
    /* The decoder and reader outlive their last use: every work queued
     * before this barrier, the play work included, has ended when it runs. */
    osiWorkEnqueueLast(d->barrier_work, d->play_queue);
    osiSemaphoreAcquire(d->barrier_sema);
    osiMutexLock(d->lock);
    osiWorkCancel(d->parse_work);
    if ((d->flags & kOwnsDecoder) != 0)
        auDecoderDelete(d->decoder);
    // The reader goes after the decoder that was created on it.
    if ((d->flags & kOwnsReader) != 0)
        auReaderDelete(d->reader);
    d->decoder = nullptr;
    d->reader = nullptr;
    d->flags = 0;
    d->work_in_wq = false;
    emptyPipe(d);
    osiMutexUnlock(d->lock);
    return true;
}

extern "C" void auPlayerDelete(auPlayer_t *d)
{
    if (d == nullptr)
        return;
    if (d->status != AUPLAYER_STATUS_IDLE && d->play_queue != nullptr)
        auPlayerStop(d);
    // The queue goes first, because its works use the semaphores, the pipe and the player itself.
    if (d->play_queue != nullptr)
        osiWorkQueueDelete(d->play_queue);
    /* The queue's thread finishes the work it runs; no work of this player
     * is queued or running after a stop. */
    osiWorkDelete(d->play_work);
    osiWorkDelete(d->parse_work);
    osiWorkDelete(d->error_work);
    osiWorkDelete(d->barrier_work);
    // These may be NULL when auPlayerCreate gave up halfway and called this to tidy up.
    if (d->finish_sema != nullptr)
        osiSemaphoreDelete(d->finish_sema);
    if (d->auPipe_seam != nullptr)
        osiSemaphoreDelete(d->auPipe_seam);
    if (d->barrier_sema != nullptr)
        osiSemaphoreDelete(d->barrier_sema);
    if (d->pipe_audio != nullptr)
        osiPipeDelete(d->pipe_audio);
    free(d);
}

extern "C" unsigned auPlayerPlayTime(auPlayer_t *d)
{
    if (d == nullptr)
        return 0;
    Locked lock(d);
    return playTimeLocked(d);
}

extern "C" auPlayerStatus_t auPlayerGetStatus(auPlayer_t *d) { return d != nullptr ? d->status : AUPLAYER_STATUS_IDLE; }
// The player keeps ownership: the reader is gone after auPlayerStop.
extern "C" auReader_t *auPlayerGetReader(auPlayer_t *d) { return d != nullptr ? d->reader : nullptr; }
