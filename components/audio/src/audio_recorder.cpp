/* The recorder: the audio device's record sink, encoding each PCM frame
 * into a writer. Its lock is the device mutex (recursive), so a stop never
 * interleaves with an encode on the "audio" thread. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'R', 'C')

#include <stdlib.h>

#include "audio_recorder.h"

// Whenever the lock is free, RECORD means that encoder and writer are both set, and IDLE means
// that both are null and flags is 0. The lock is borrowed from the audio device, so deleting a
// recorder leaves it alone.
struct auRecorder {
    bool started;
    uint8_t flags; /* bit 0: owns the encoder, bit 1: owns the writer */
    auRecorderStatus_t status;
    audevRecordType_t type;
    auEncoder_t *encoder;
    auWriter_t *writer;
    osiMutex_t *lock;
    auStreamFormat_t stream_format;
    auRecorderEventCallback_t event_cb;
    void *event_cb_ctx;
};

namespace audio {
namespace {

constexpr uint8_t kOwnsEncoder = 0x1;
constexpr uint8_t kOwnsWriter = 0x2;

// Passes one frame from the device to the encoder. A null frame, a frame outside RECORD or a
// negative encoder result gives false, which drainRing takes as a sink error: it offers no more
// frames and reports FINISH.
bool prvEncodeFrame(void *ctx, const auFrame_t *frame)
{
    auto *d = static_cast<auRecorder_t *>(ctx);
    if (frame == nullptr)
        return false;
    osiMutexLock(d->lock);
    bool ok = false;
    if (d->status != AURECORDER_STATUS_RECORD) {
        OSI_LOGW("recorder not recording, frame dropped");
    } else {
        int result = auEncoderEncode(d->encoder, frame);
        OSI_LOGD("recorder frame %d/%u/%u bytes %u: %d", frame->channel_count, unsigned(frame->sample_rate),
                 unsigned(frame->sample_format), unsigned(frame->bytes), result);
        ok = result >= 0;
    }
    osiMutexUnlock(d->lock);
    return ok;
}

void prvHandleEvent(void *ctx, audevRecordEvent_t event)
{
    auto *d = static_cast<auRecorder_t *>(ctx);
    if (event != AUDEV_RECORD_EVENT_FINISH)
        return;
    osiMutexLock(d->lock);
    // The callback runs with the lock held. Since the mutex is recursive, it can call
    // auRecorderStop on this thread without blocking itself.
    if (d->event_cb != nullptr)
        d->event_cb(d->event_cb_ctx, AURECORDER_EVENT_FINISHED);
    osiMutexUnlock(d->lock);
}

const audevRecordOps_t gRecordOps = {prvEncodeFrame, prvHandleEvent};

/* Deletes what the recorder owns and returns it to IDLE (lock held). */
void release(auRecorder_t *d)
{
    // The encoder was created on top of the writer, so it goes first, while the writer still
    // exists. After a failed start the bits can be set with null pointers, so either delete may
    // receive null.
    if ((d->flags & kOwnsEncoder) != 0)
        auEncoderDelete(d->encoder);
    if ((d->flags & kOwnsWriter) != 0)
        auWriterDelete(d->writer);
    d->encoder = nullptr;
    d->writer = nullptr;
    d->flags = 0;
    d->started = false;
    d->status = AURECORDER_STATUS_IDLE;
}

} // namespace
} // namespace audio

using namespace audio;

extern "C" auRecorder_t *auRecorderCreate(void)
{
    osiMutex_t *lock = audevMutex();
    if (lock == nullptr)
        return nullptr;
    auto *d = static_cast<auRecorder_t *>(calloc(1, sizeof(auRecorder_t)));
    if (d == nullptr)
        return nullptr;
    d->lock = lock;
    d->status = AURECORDER_STATUS_IDLE;
    return d;
}

extern "C" void auRecorderSetEventCallback(auRecorder_t *d, auRecorderEventCallback_t cb, void *ctx)
{
    if (d == nullptr)
        return;
    osiMutexLock(d->lock);
    d->event_cb = cb;
    d->event_cb_ctx = ctx;
    osiMutexUnlock(d->lock);
}

extern "C" bool auRecorderStartPipe(auRecorder_t *d, audevRecordType_t type, auStreamFormat_t format,
                                    const auEncoderParamSet_t *params, osiPipe_t *pipe)
{
    if (d == nullptr)
        return false;
    osiMutexLock(d->lock);
    if (d->status != AURECORDER_STATUS_IDLE) {
        osiMutexUnlock(d->lock);
        return false;
    }
    d->stream_format = format;
    // Ownership is claimed before anything is created, so a single release call cleans up after a
    // failure at any later step.
    d->flags = kOwnsEncoder | kOwnsWriter;
    d->type = type;
    d->writer = auPipeWriterCreate(pipe);
    d->encoder = d->writer != nullptr ? auEncoderCreate(d->writer, format) : nullptr;
    bool ok = d->encoder != nullptr;
    if (ok) {
        if (params != nullptr)
            auEncoderSetMultiParams(d->encoder, params);
        // The lock stays held until the device has answered, so a frame from another thread waits
        // and then sees either RECORD or, after a refusal, IDLE.
        d->started = true;
        d->status = AURECORDER_STATUS_RECORD;
        ok = audevStartRecord(type, &gRecordOps, d);
    }
    if (!ok) {
        OSI_LOGW("recorder start type %d format %d failed", int(type), int(format));
        release(d);
    }
    osiMutexUnlock(d->lock);
    return ok;
}

extern "C" bool auRecorderStop(auRecorder_t *d)
{
    if (d == nullptr)
        return false;
    osiMutexLock(d->lock);
    // audevStopRecord names no owner, so this check keeps an idle recorder from ending a recording
    // it did not start. The device is stopped before the encoder goes; a repeated stop does
    // nothing and returns true.
    if (d->status != AURECORDER_STATUS_IDLE) {
        audevStopRecord();
        release(d);
    }
    osiMutexUnlock(d->lock);
    return true;
}

extern "C" void auRecorderDelete(auRecorder_t *d)
{
    if (d == nullptr)
        return;
    auRecorderStop(d);
    free(d);
}

extern "C" auRecorderStatus_t auRecorderGetStatus(auRecorder_t *d)
{
    return d != nullptr ? d->status : AURECORDER_STATUS_IDLE;
}
