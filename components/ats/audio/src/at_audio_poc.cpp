/* The push-to-talk loopback test: the "poc" thread starts the audio
 * device's push-to-talk mode with a player and a recorder joined through
 * pipes; "dummyrecv" feeds the downlink from a PCM file (from its start
 * again at its end) and "dummysend" stores the uplink in another file.
 * Requests come only as events to "poc"; no command of the command set
 * posts them. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'P', 'C')

#include <stdlib.h>

#include "ats_audio.h"
#include "audio_player.h"
#include "audio_recorder.h"
#include "vfs.h"

// Runs an audio loopback under the control of events. atPocRequest posts an event to the "poc"
// thread and blocks until that thread has run the matching handler, left a result in cmd_rsp and
// released the semaphore. The handlers build or tear down the player, recorder and pipes, while
// pipe callbacks turn data and room notices into events for two worker threads that do the file
// access. All of them meet in gAtPoCCtx, so atAudioInit must run before the first request.
typedef enum {
    AUPOC_STATUS_IDLE = 0,
    AUPOC_STATUS_FULL = 1,
    AUPOC_STATUS_HALF_RECV = 2,
    AUPOC_STATUS_HALF_SEND = 3,
    AUPOC_STATUS_FINISHED = 4,
} auPoCStatus_t;

// Comes zeroed from pocCreate, so status starts as AUPOC_STATUS_IDLE, which pocStart requires. It
// owns both pipes as well as the player and recorder, and pocDelete frees them together.
struct auPoC {
    auPoCStatus_t status;
    auRecorder_t *recorder;
    osiPipe_t *rec_pipe;
    auPlayer_t *player;
    osiPipe_t *ply_pipe;
    auFrame_t frame;
    auStreamFormat_t stream_format;
};

// The start handlers only read samplerate and format, so both must be set before a start event is
// posted.
AtPoC_t gAtPoCCtx;

namespace {

// At 8000 Hz a frame is 320 bytes, so one pipe holds 100 frames, or two seconds of sound.
constexpr uint32_t kPipeSize = 32000;
constexpr uint32_t kThreadStack = 32768;
constexpr uint32_t kThreadPrio = 24;
constexpr uint32_t kEvDownlinkRoom = 6001;
constexpr uint32_t kEvUplinkData = 6002;
constexpr int kRspOk = 0, kRspFail = 50, kRspModeConflict = 51;
// Size of the workers' stack buffers. It equals one frame at 16000 Hz, so samplerate must not go
// above that.
constexpr unsigned kMaxFrame = 640;
const int32_t kAmrnbModes[] = {1, 3, 5, 7};

// Written by the "poc" thread and read by both workers after each wake-up; a worker that finds it
// set leaves its loop whatever the event was.
volatile bool gWorkersQuit = false;

// Bytes in 20 ms of 16-bit mono sound: 8000 Hz gives 2 * 8000 / 50 = 320, and 16000 Hz gives 640.
unsigned frameBytes() { return 2 * gAtPoCCtx.samplerate / 50; }

// Deletes the player and the recorder before the pipe each one uses, so neither outlives its pipe.
void pocDelete(auPoC *p)
{
    if (p == nullptr)
        return;
    auPlayerDelete(p->player);
    osiPipeDelete(p->ply_pipe);
    auRecorderDelete(p->recorder);
    osiPipeDelete(p->rec_pipe);
    free(p);
}

auPoC *pocCreate()
{
    auto *p = static_cast<auPoC *>(calloc(1, sizeof(auPoC)));
    if (p == nullptr)
        return nullptr;
    auInitSampleFormat(&p->frame);
    p->stream_format = AUSTREAM_FORMAT_UNKNOWN;
    // Creation stops at the first failure. The members not reached are still null from calloc, and
    // pocDelete releases the ones that were made.
    if ((p->recorder = auRecorderCreate()) == nullptr || (p->rec_pipe = osiPipeCreate(kPipeSize)) == nullptr ||
        (p->player = auPlayerCreate()) == nullptr || (p->ply_pipe = osiPipeCreate(kPipeSize)) == nullptr) {
        pocDelete(p);
        return nullptr;
    }
    return p;
}

// Starts the player, then the recorder, then the device mode; a failing step stops what was
// started before it. It needs an idle context and a sample rate the device accepts.
bool pocStart(auPoC *p, auStreamFormat_t format, uint32_t rate, bool fullduplex)
{
    if (p->status != AUPOC_STATUS_IDLE || !audevSetRecordSampleRate(rate))
        return false;
    osiPipeReset(p->ply_pipe);
    p->frame.channel_count = 1;
    p->frame.sample_rate = rate;
    // Raw PCM carries no header, so the player has to be told the channel count and rate. Other
    // formats get no parameters.
    const auDecoderParamSet_t pcmParams[] = {{AU_DEC_PARAM_FORMAT, &p->frame}, {0, nullptr}};
    if (!auPlayerStartPipeV2(p->player, AUDEV_PLAY_TYPE_POC, format, format == AUSTREAM_FORMAT_PCM ? pcmParams : nullptr,
                             p->ply_pipe))
        return false;
    auPipeReaderSetWait(auPlayerGetReader(p->player), 5);
    // Entry 3 of the table is mode 7. The list ends with a null entry, and formats other than
    // AMR-NB get just that end mark.
    const auEncoderParamSet_t amrParams[] = {{AU_ENC_PARAM_AMRNB_MODE, &kAmrnbModes[3]}, {0, nullptr}};
    const auEncoderParamSet_t none[] = {{0, nullptr}};
    if (!auRecorderStartPipe(p->recorder, AUDEV_RECORD_TYPE_POC, format,
                             format == AUSTREAM_FORMAT_AMRNB ? amrParams : none, p->rec_pipe)) {
        auPlayerStop(p->player);
        return false;
    }
    // Half duplex begins in the receiving direction; sending needs a later AT_POC_EV_HALF_SEND.
    p->status = fullduplex ? AUPOC_STATUS_FULL : AUPOC_STATUS_HALF_RECV;
    if (!audevStartPocMode(fullduplex)) {
        auRecorderStop(p->recorder);
        auPlayerStop(p->player);
        return false;
    }
    return true;
}

// Leaves the device's push-to-talk mode first and pauses briefly before the recorder and player
// stop. An idle context is left alone.
void pocStop(auPoC *p)
{
    if (p->status == AUPOC_STATUS_IDLE)
        return;
    audevStopPocMode();
    osiThreadSleep(10);
    auRecorderStop(p->recorder);
    auPlayerStop(p->player);
    p->status = AUPOC_STATUS_IDLE;
}

void onUplinkData(void *, unsigned event)
{
    if ((event & OSI_PIPE_EVENT_RX_ARRIVED) == 0)
        return;
    osiEvent_t ev = {kEvUplinkData, 0, 0, 0};
    // Sent with no waiting time, so the pipe's callback is not held up by a full queue. If the
    // event is dropped the bytes stay in the pipe for a later pass.
    osiEventTrySend(gAtPoCCtx.send_thread_id, &ev, 0);
}

void onDownlinkRoom(void *, unsigned event)
{
    if ((event & OSI_PIPE_EVENT_TX_COMPLETE) == 0)
        return;
    osiEvent_t ev = {kEvDownlinkRoom, 0, 0, 0};
    osiEventTrySend(gAtPoCCtx.recv_thread_id, &ev, 0);
}

/* Stores the uplink frames that wait in the recorder's pipe. */
void uplinkPass()
{
    auPoC *p = gAtPoCCtx.poc;
    if (p == nullptr)
        return;
    uint8_t frame[kMaxFrame];
    unsigned size = frameBytes();
    osiElapsedTimer_t timer;
    osiElapsedTimerStart(&timer);
    // Takes whole frames only and gives up after about 10 ms, so the worker gets back to its
    // events. With 800 bytes waiting at 8000 Hz it stores two frames of 320 and leaves 160 for the
    // next pass.
    while (osiPipeReadAvail(p->rec_pipe) >= int(size) && osiElapsedTime(&timer) <= 10) {
        int got = osiPipeReadAll(p->rec_pipe, frame, size, 20);
        if (got <= 0)
            break;
        vfs_write(gAtPoCCtx.send_fd, frame, size_t(got));
    }
}

/* Feeds the downlink file into the player's pipe while it has room. */
void downlinkPass()
{
    auPoC *p = gAtPoCCtx.poc;
    if (p == nullptr)
        return;
    uint8_t frame[kMaxFrame];
    unsigned size = frameBytes();
    osiElapsedTimer_t timer;
    osiElapsedTimerStart(&timer);
    while (osiPipeWriteAvail(p->ply_pipe) >= int(size) && osiElapsedTime(&timer) <= 4) {
        // The last read may be short and is passed on at its real length. A 700-byte file at 8000
        // Hz gives 320, 320 and 60 bytes; the read after that returns 0 and rewinds the file.
        ssize_t got = vfs_read(gAtPoCCtx.recv_fd, frame, size);
        if (got <= 0) {
            vfs_lseek(gAtPoCCtx.recv_fd, 0, SEEK_SET);
            break;
        }
        if (osiPipeWriteAll(p->ply_pipe, frame, unsigned(got), 1) <= 0)
            break;
    }
}

// Both workers share this loop, and a non-null argument selects the uplink. An event meant for the
// other direction is ignored.
void workerEntry(void *arg)
{
    const bool uplink = arg != nullptr;
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        osiEventWait(self, &ev);
        if (gWorkersQuit || ev.id == OSI_EVENT_ID_QUIT)
            break;
        if (uplink && ev.id == kEvUplinkData)
            uplinkPass();
        else if (!uplink && ev.id == kEvDownlinkRoom)
            downlinkPass();
    }
    osiThreadExit();
}

// Clears the stored id as well, because AtPoCStart creates a worker only where the id is null.
void stopWorker(osiThread_t **thread)
{
    if (*thread == nullptr)
        return;
    osiSendQuitEvent(*thread, true);
    *thread = nullptr;
    osiThreadSleep(10);
}

void AtPoCStart(AtPoC_t *ctx, bool fullduplex)
{
    ctx->cmd_rsp = kRspOk;
    if (ctx->poc != nullptr) {
        // A running loopback keeps its duplex mode: a half-duplex start during a full-duplex run
        // is answered with 51 and changes nothing.
        if (fullduplex != ctx->duplexmode) {
            ctx->cmd_rsp = kRspModeConflict;
            return;
        }
    } else {
        ctx->poc = pocCreate();
        if (ctx->poc == nullptr) {
            ctx->cmd_rsp = kRspFail;
            return;
        }
        if (!pocStart(ctx->poc, ctx->format, ctx->samplerate, fullduplex))
            ctx->cmd_rsp = kRspFail;
        ctx->duplexmode = fullduplex;
    }
    osiPipeSetReaderCallback(ctx->poc->rec_pipe, OSI_PIPE_EVENT_RX_ARRIVED, onUplinkData, ctx);
    osiPipeSetWriterCallback(ctx->poc->ply_pipe, OSI_PIPE_EVENT_TX_COMPLETE, onDownlinkRoom, ctx);
    ctx->send_fd = vfs_open(AT_POC_UPLINK_FILE, VFS_O_RDWR | VFS_O_CREAT | VFS_O_TRUNC, 0666);
    ctx->recv_fd = vfs_open(AT_POC_DOWNLINK_FILE, VFS_O_RDONLY);
    // AtPoCStop leaves this flag set, so it must be cleared before new workers run or they would
    // quit at their first event.
    gWorkersQuit = false;
    if (ctx->recv_thread_id == nullptr)
        ctx->recv_thread_id = osiThreadCreate("dummyrecv", workerEntry, nullptr, kThreadPrio, kThreadStack, 32);
    if (ctx->send_thread_id == nullptr)
        ctx->send_thread_id =
            osiThreadCreate("dummysend", workerEntry, reinterpret_cast<void *>(1), kThreadPrio, kThreadStack, 32);
    // Gives the downlink its first push, so that filling the player's pipe does not depend on a
    // room event from a pipe nothing has been written to yet.
    osiEvent_t prime = {kEvDownlinkRoom, 0, 0, 0};
    osiEventSend(ctx->recv_thread_id, &prime);
}

// Works only on a half-duplex context; with none, or in full duplex, the answer is 50. Asking for
// the direction already in use answers 0 without touching the device.
void AtPoCHalfModeSwitch(AtPoC_t *ctx, bool halfRecv)
{
    ctx->cmd_rsp = kRspOk;
    auPoC *p = ctx->poc;
    if (p == nullptr || p->status == AUPOC_STATUS_FULL) {
        ctx->cmd_rsp = kRspFail;
        return;
    }
    if (halfRecv && p->status != AUPOC_STATUS_HALF_RECV) {
        audevPocModeSwitch(2);
        p->status = AUPOC_STATUS_HALF_RECV;
    } else if (!halfRecv && p->status != AUPOC_STATUS_HALF_SEND) {
        audevPocModeSwitch(1);
        p->status = AUPOC_STATUS_HALF_SEND;
    }
}

void AtPoCStop(AtPoC_t *ctx)
{
    if (ctx->poc == nullptr)
        return;
    ctx->cmd_rsp = kRspOk;
    pocStop(ctx->poc);
    osiThreadSleep(10);
    pocDelete(ctx->poc);
    ctx->poc = nullptr;
    gWorkersQuit = true;
    stopWorker(&ctx->recv_thread_id);
    stopWorker(&ctx->send_thread_id);
    if (ctx->send_fd > 0)
        vfs_close(ctx->send_fd);
    if (ctx->recv_fd > 0)
        vfs_close(ctx->recv_fd);
    ctx->send_fd = ctx->recv_fd = -1;
}

// Handles requests one after another on a single thread, so the start, switch and stop handlers
// never overlap.
void pocThread(void *)
{
    AtPoC_t *ctx = &gAtPoCCtx;
    // Its own id, not the one atAudioInit stores: a thread of higher
    // priority runs before osiThreadCreate returns to its creator, and
    // waiting on a thread id not yet stored would return at once, for ever.
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(self, &ev))
            continue;
        switch (ev.id) {
        case AT_POC_EV_STOP:
            AtPoCStop(ctx);
            break;
        case AT_POC_EV_START_FULL:
            AtPoCStart(ctx, true);
            break;
        case AT_POC_EV_START_HALF:
            AtPoCStart(ctx, false);
            break;
        case AT_POC_EV_HALF_SEND:
            AtPoCHalfModeSwitch(ctx, false);
            break;
        case AT_POC_EV_HALF_RECV:
            AtPoCHalfModeSwitch(ctx, true);
            break;
        // An unknown event skips the semaphore release, since a release nobody waits for would let
        // a later request return before its own answer is ready.
        default:
            continue;
        }
        osiSemaphoreRelease(ctx->cmd_sync_sema);
    }
}

} // namespace

/* The AT side keeps no player or recorder of its own. */
extern "C" int GetPlayAudioStatus(void) { return 0; }
extern "C" int GetRecorderAudioStatus(void) { return 0; }

extern "C" void atAudioInit(void)
{
    gAtPoCCtx.poc = nullptr;
    gAtPoCCtx.send_fd = gAtPoCCtx.recv_fd = -1;
    // Made before the thread that releases it, and with a count of zero, so a requester blocks
    // until its answer is there.
    gAtPoCCtx.cmd_sync_sema = osiSemaphoreCreate(1, 0);
    gAtPoCCtx.cmd_thread_id = osiThreadCreate("poc", pocThread, nullptr, kThreadPrio, kThreadStack, 16);
}

// There is one semaphore and one cmd_rsp for all callers, so requests must come one at a time and
// not from the "poc" thread, which would wait for itself. The event must be one of the AT_POC_EV_
// values; any other is never answered.
extern "C" int atPocRequest(uint32_t event)
{
    osiEvent_t ev = {event, 0, 0, 0};
    if (gAtPoCCtx.cmd_thread_id == nullptr || !osiEventSend(gAtPoCCtx.cmd_thread_id, &ev))
        return kRspFail;
    osiSemaphoreAcquire(gAtPoCCtx.cmd_sync_sema);
    return gAtPoCCtx.cmd_rsp;
}
