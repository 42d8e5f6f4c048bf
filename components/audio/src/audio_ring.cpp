/* Play and record over the shared-memory rings of "audio_sm": the play
 * source fills the input ring when the DSP asks for data, record sinks are
 * fed from the ring the DSP fills, and the starts and stops of every play
 * and record type. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'D', 'R')

#include <string.h>

#include "audio_device_internal.h"
#include "cfw_rpc_api.h"
#include "hal_cache.h"

namespace audio {
namespace {

constexpr uint32_t kInRingLen = AUDSM_INPUT_SIZE;
constexpr uint32_t kOutRingLen = AUDSM_OUTPUT_SIZE;
// Added to the unread bytes when the finish timer is set, so the finish event comes a little after
// the ring should be empty. 512 bytes are 256 samples, or 32 ms of mono at 8000 Hz.
constexpr uint32_t kFinishMarginBytes = 512;
constexpr uint32_t kPocUplinkFlag = 0x1000;

const uint32_t kPlayRates[] = {8000, 9600, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

// clk_users is a bit mask of running users. With several bits in `user`, one running user is
// enough: RECORD | POC asks whether either runs.
bool active(const Device *d, uint32_t user) { return (d->clk_users & user) != 0; }
/* No user beyond those in `allowed` is running. */
bool onlyUsers(const Device *d, uint32_t allowed) { return (d->clk_users & ~allowed) == 0; }

uint8_t *inPara(Device *d) { return d->shmem + AUDSM_IN_PARA; }
uint8_t *outPara(Device *d) { return d->shmem + AUDSM_OUT_PARA; }

// Clears the given bits and keeps the others; despite the name it sets none.
void setTraceFlags(Device *d, uint32_t clear)
{
    audsmSet32(d->shmem, AUDSM_TRACE_DATA_FLAG, audsmGet32(d->shmem, AUDSM_TRACE_DATA_FLAG) & ~clear);
}

// Bytes written to the input ring that its reader has not taken yet.
uint32_t inRingUsed(Device *d)
{
    return audsmRingUsed(audsmGet16(inPara(d), AUDIN_READ_OFFSET), audsmGet16(inPara(d), AUDIN_WRITE_OFFSET),
                         kInRingLen);
}

void resetInRing(Device *d)
{
    audsmSet16(inPara(d), AUDIN_READ_OFFSET, 0);
    audsmSet16(inPara(d), AUDIN_WRITE_OFFSET, 0);
}

// Pulls PCM from the play source into the input ring until the ring is full, the source has
// nothing for now, or the stream ends. Once eos is set, later calls do nothing until storePlay
// clears it for a new play.
void fillInputRing(Device *d)
{
    PlayState &p = d->play;
    if (p.ops == nullptr || p.ops->get_frame == nullptr)
        return;
    uint8_t *ring = d->shmem + AUDSM_INPUT;
    auFrame_t frame = {};
    bool reachedEnd = false;
    while (!p.eos) {
        // Both offsets are read again on each pass, so space the DSP frees during the copy is used
        // at once.
        uint32_t rd = audsmGet16(inPara(d), AUDIN_READ_OFFSET);
        uint32_t wr = audsmGet16(inPara(d), AUDIN_WRITE_OFFSET);
        uint32_t space = audsmRingFree(rd, wr, kInRingLen);
        if (space == 0)
            break;
        // The stage and the frame start fresh for each request, so neither old samples nor an END
        // flag from the pass before can leak into this one.
        memset(p.stage, 0, sizeof(p.stage));
        frame = {};
        frame.sample_format = AUSAMPLE_FORMAT_S16;
        frame.channel_count = p.channel_count;
        frame.sample_rate = p.sample_rate;
        uint32_t ask = space < kPlayStageSize ? space : kPlayStageSize;
        int got = p.ops->get_frame(p.ctx, &frame, p.stage, ask);
        OSI_LOGD("audio get_frame %d/%d/%u flags 0x%x size %d", frame.sample_format, frame.channel_count,
                 unsigned(frame.sample_rate), frame.flags, got);
        // A negative size ends the stream as an error: unlike the END case below, the DSP's
        // file-end flag is not set.
        if (got < 0) {
            p.eos = true;
            reachedEnd = true;
            break;
        }
        // Zero bytes without END means the source has no data yet. eos stays false, so the next
        // run asks again. Zero bytes with END goes on and closes the stream.
        if (got == 0 && (frame.flags & AUFRAME_FLAG_END) == 0)
            break;
        uint32_t copy = uint32_t(got) < space ? uint32_t(got) : space;
        wr = audsmRingPut(ring, kInRingLen, wr, p.stage, copy);
        // The write offset moves only after the samples are in the ring, so the DSP is not pointed
        // at bytes still to be written.
        audsmSet16(inPara(d), AUDIN_WRITE_OFFSET, uint16_t(wr));
        p.total_bytes += uint32_t(got);
        if ((frame.flags & AUFRAME_FLAG_END) != 0) {
            p.eos = true;
            reachedEnd = true;
            audsmSet16(inPara(d), AUDIN_FILE_END_FLAG, 1);
        }
    }
    // Tested through the local flag and not eos, so the timer starts only in the call that finds
    // the end; later calls do not push it back. The delay covers what is still unread plus the
    // margin.
    if (reachedEnd) {
        auFrame_t fmt = {};
        fmt.channel_count = p.channel_count;
        fmt.sample_rate = p.sample_rate;
        osiTimerStart(d->finish_timer, auFrameByteToTime(&fmt, inRingUsed(d) + kFinishMarginBytes));
    }
}

/* Hands what waits in a DSP-filled ring to the record sink. */
void drainRing(Device *d, uint8_t *para, uint32_t rdOff, uint32_t wrOff, uint8_t *ring, uint32_t len)
{
    RecordState &r = d->record;
    for (;;) {
        uint32_t rd = audsmGet16(para, rdOff);
        uint32_t used = audsmRingUsed(rd, audsmGet16(para, wrOff), len);
        if (used == 0)
            break;
        // Data goes out in pieces of at most kRecordBufSize bytes, so one run may call the sink
        // several times.
        uint32_t take = used < kRecordBufSize ? used : kRecordBufSize;
        rd = audsmRingGet(ring, len, rd, r.buf, take);
        // The space is given back before the sink sees the data, which already sits in r.buf.
        audsmSet16(para, rdOff, uint16_t(rd));
        r.frame.data = uintptr_t(r.buf);
        r.frame.bytes = take;
        // After a sink error the ring is still emptied, but its data is thrown away, so the writer
        // of the ring does not find it full. sink_error stays set until the next audevStartRecord,
        // which also limits FINISH to one per recording.
        if (r.sink_error || r.ops == nullptr)
            continue;
        recordDataTap(r.buf, take);
        if (!r.ops->put_frame(r.ctx, &r.frame)) {
            r.sink_error = true;
            if (active(d, AUDEV_CLK_USER_RECORD | AUDEV_CLK_USER_POC) && r.ops->handle_event != nullptr)
                r.ops->handle_event(r.ctx, AUDEV_RECORD_EVENT_FINISH);
        }
    }
    r.frame.bytes = 0;
}

void drainInputRing(Device *d)
{
    drainRing(d, inPara(d), AUDIN_READ_OFFSET, AUDIN_WRITE_OFFSET, d->shmem + AUDSM_INPUT, kInRingLen);
}

void drainOutputRing(Device *d)
{
    drainRing(d, outPara(d), AUDOUT_READ_OFFSET, AUDOUT_WRITE_OFFSET, d->shmem + AUDSM_OUTPUT, kOutRingLen);
}

// Makes `ops` the current source and resets the end state. The starters call it after their
// conflict checks, so a refused start leaves a running source in place.
void storePlay(Device *d, const audevPlayOps_t *ops, void *ctx, const auFrame_t *frame)
{
    PlayState &p = d->play;
    p.channel_count = frame->channel_count;
    p.sample_rate = frame->sample_rate;
    p.eos = false;
    p.total_bytes = 0;
    p.ops = ops;
    p.ctx = ctx;
}

// Takes the bytes of 20 ms of S16 audio, rounds up to a multiple of 32 and keeps the result within
// 320 to 4608. 8000 Hz mono gives 320; 44100 Hz stereo gives 3528, rounded to 3552; 96000 Hz
// stereo gives 7680, cut to 4608. Doubled for stream.length, the largest value is 9216, which fits
// its 16 bits.
uint32_t streamSamples(uint32_t rate, uint32_t channels)
{
    uint32_t n = ((rate * channels * 2) / 50 + 31) & ~31u;
    return n < 320 ? 320 : n > 4608 ? 4608 : n;
}

// Plays through the DSP and the codec, and only when no other user runs. The parameters go to
// shared memory first, then the clock user is taken, the DSP started and last the codec stream. A
// failure in either start gives the clock user back.
bool startLocalPlay(Device *d, const audevPlayOps_t *ops, void *ctx, const auFrame_t *frame)
{
    if (d->clk_users != 0) {
        OSI_LOGW("audio local play refused, users 0x%x", unsigned(d->clk_users));
        return false;
    }
    storePlay(d, ops, ctx, frame);
    PlayState &p = d->play;
    uint32_t rate = frame->sample_rate;
    uint32_t channels = frame->channel_count == 1 ? 1 : 2;
    uint32_t n = streamSamples(rate, frame->channel_count);
    p.stream = {};
    p.stream.startAddress = uint32_t(uintptr_t(d->shmem + AUDSM_OUTPUT));
    p.stream.length = uint16_t(n * 2);
    p.stream.sampleRate = rate;
    p.stream.channelNb = channels;
    p.level = {audevVolumeToLevel(d->cfg.play_vol, d->cfg.out_mute), 0, 0, 0, 1};

    uint8_t *sm = d->shmem;
    audsmSet16(inPara(d), AUDIN_SBC_OUT_FLAG, 0);
    audsmSet32(inPara(d), AUDIN_SAMPLE_RATE, rate);
    audsmSet32(outPara(d), AUDOUT_SAMPLERATE, rate);
    audsmSet16(sm, AUDSM_MUSIC_MODE, AUDSM_MODE_LOCAL_PLAY);
    audsmSet32(inPara(d), AUDIN_BITS_PER_SAMPLE, 16);
    audsmSet16(inPara(d), AUDIN_CHANNEL_NB, uint16_t(channels));
    audsmSet16(outPara(d), AUDOUT_CHANNEL_NB, uint16_t(channels));
    audsmSet16(outPara(d), AUDOUT_LENGTH, uint16_t(n / 2));
    audsmSet16(sm, AUDSM_UPDATE_PARA_IND, 0);
    audsmSet32(outPara(d), AUDOUT_IPCRATE, 0);
    resetInRing(d);
    audsmSet16(inPara(d), AUDIN_FILE_END_FLAG, 0);
    audsmSet16(inPara(d), AUDIN_IN_LENTH, uint16_t(kInRingLen));
    memset(sm + AUDSM_INPUT, 0, kInRingLen);
    // Writes the cached parameters and the cleared ring back to memory before the DSP is started
    // on them.
    osiDCacheClean(sm, AUDIO_SHMEM_SIZE);

    clkEnable(AUDEV_CLK_USER_PLAY);
    bool ok = dspWait(DM_ZspMusicPlayStart(), ZSP_START_DONE);
    if (ok) {
        aud_SetTurvelMode(0);
        uint32_t result = DM_AudStreamStart(AUD_ITF_T(d->cfg.outdev), &p.stream, &p.level);
        notifySampleRate(rate);
        ok = dspWait(result, CODEC_STREAM_START_DONE);
    }
    if (!ok) {
        clkStop(AUDEV_CLK_USER_PLAY);
        return false;
    }
    extPaCtrl(true);
    osiElapsedTimerStart(&p.fade_timer);
    // Queues the first fill by hand. For local play ipcWork fills the ring without looking at the
    // DSP's request flag, so sound does not wait for a first request.
    osiWorkEnqueue(d->ipc_work, d->wq);
    return true;
}

// Plays into a running call. A recording may run beside it only if it is VOICE_DL: the other call
// recordings are drained from the input ring, which this play fills. A second play is refused, as
// PLAY is not among the allowed users.
bool startVoicePlay(Device *d, const audevPlayOps_t *ops, void *ctx, const auFrame_t *frame)
{
    if (!active(d, AUDEV_CLK_USER_VOICE) ||
        !onlyUsers(d, AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_RECORD | AUDEV_CLK_USER_KTDETECT) ||
        (active(d, AUDEV_CLK_USER_RECORD) && d->record.type != AUDEV_RECORD_TYPE_VOICE_DL))
        return false;
    storePlay(d, ops, ctx, frame);
    // Clears the whole input parameter block, ring offsets and file-end flag included, where local
    // play resets these one by one.
    memset(inPara(d), 0, AUDSM_IN_PARA_SIZE);
    audsmSet32(inPara(d), AUDIN_SAMPLE_RATE, frame->sample_rate);
    audsmSet16(inPara(d), AUDIN_CHANNEL_NB, frame->channel_count == 1 ? 1 : 2);
    audsmSet32(inPara(d), AUDIN_BITS_PER_SAMPLE, 16);
    audsmSet16(inPara(d), AUDIN_OUT_LENGTH, 0);
    audsmSet16(inPara(d), AUDIN_IN_LENTH, uint16_t(kInRingLen));
    audsmSet16(d->shmem, AUDSM_UPDATE_PARA_IND, 0);
    memset(d->shmem + AUDSM_INPUT, 0, kInRingLen);
    osiDCacheClean(d->shmem, AUDIO_SHMEM_SIZE);
    clkEnable(AUDEV_CLK_USER_PLAY);
    if (hal_zspVoicePlayStart() != 0) {
        OSI_LOGE("hal_zspVoicePlayStart fail!");
        clkStop(AUDEV_CLK_USER_PLAY);
        return false;
    }
    osiWorkEnqueue(d->ipc_work, d->wq);
    return true;
}

// Starts neither DSP nor codec and takes no clock user; it only stores the source and turns the
// amplifier control on. ipcWork pulls from that source while the POC user is active. The rate must
// equal the configured one, 8000 or 16000.
bool startPocPlay(Device *d, const audevPlayOps_t *ops, void *ctx, const auFrame_t *frame)
{
    uint32_t rate = frame->sample_rate;
    if (d->clk_users != 0 || (rate != 8000 && rate != 16000) || rate != d->cfg.sample_rate)
        return false;
    storePlay(d, ops, ctx, frame);
    extPaCtrl(true);
    return true;
}

bool startMicRecord(Device *d)
{
    if (!onlyUsers(d, AUDEV_CLK_USER_PLAYTEST))
        return false;
    uint32_t rate = d->cfg.sample_rate;
    // m is 40 ms of mono S16: 1280 bytes at 16000 Hz, else 640. The interval picks a share of it,
    // kept between m / 4 and m. At 8000 Hz, interval 20 gives 640, 10 gives 320 and 5 gives 160; 3
    // gives 640 / 6 = 106, raised to 160. Interval 0 takes m / 4, and one above 20 makes the
    // divisor 0 and takes m.
    uint32_t m = rate == 16000 ? 1280 : 640;
    uint32_t divisor = d->cfg.sample_interval == 0 ? 0 : 20u / d->cfg.sample_interval;
    uint32_t frame = divisor == 0 ? (d->cfg.sample_interval == 0 ? m / 4 : m) : m / divisor;
    frame = frame > m ? m : frame < m / 4 ? m / 4 : frame;

    HAL_AIF_STREAM_T stream = {};
    stream.startAddress = uint32_t(uintptr_t(d->shmem + AUDSM_TX_PCM_BUFFER));
    stream.length = uint16_t(frame);
    stream.sampleRate = rate;
    stream.channelNb = 1;
    AUD_LEVEL_T level = {audevVolumeToLevel(d->cfg.play_vol, d->cfg.out_mute), 1, 15, 15, 2};

    uint8_t *sm = d->shmem;
    audsmSet16(sm, AUDSM_UPDATE_PARA_IND, 0);
    audsmSet16(inPara(d), AUDIN_CHANNEL_NB, 1);
    audsmSet32(inPara(d), AUDIN_SAMPLE_RATE, rate);
    audsmSet32(inPara(d), AUDIN_BITS_PER_SAMPLE, 16);
    audsmSet16(outPara(d), AUDOUT_CHANNEL_NB, 1);
    audsmSet16(sm, AUDSM_MUSIC_MODE, AUDSM_MODE_MIC_RECORD);
    audsmSet16(inPara(d), AUDIN_SBC_OUT_FLAG, 0);
    // Recorded data comes back through the input ring, so both offsets start equal and nothing
    // left from an earlier play reaches the sink.
    resetInRing(d);
    audsmSet16(inPara(d), AUDIN_FILE_END_FLAG, 0);
    audsmSet16(inPara(d), AUDIN_IN_LENTH, uint16_t(kInRingLen));
    audsmSet32(outPara(d), AUDOUT_SAMPLERATE, 8000);
    audsmSet16(inPara(d), AUDIN_OUT_LENGTH, uint16_t(frame / 2));
    audsmSet16(outPara(d), AUDOUT_LENGTH, 2304);
    memset(sm + AUDSM_OUTPUT, 0, kOutRingLen);
    osiDCacheClean(sm, AUDIO_SHMEM_SIZE);

    clkEnable(AUDEV_CLK_USER_RECORD);
    sendDeviceConfig();
    bool ok = dspWait(DM_ZspMusicPlayStart(), ZSP_START_DONE);
    if (ok) {
        uint32_t result = DM_AudStreamRecord(AUD_ITF_T(d->cfg.outdev), &stream, &level);
        notifySampleRate(rate);
        ok = dspWait(result, CODEC_RECORD_START_DONE);
    }
    if (!ok) {
        clkStop(AUDEV_CLK_USER_RECORD);
        return false;
    }
    return true;
}

// Records a running call through the input ring, which is why a play in the call rules it out. The
// frame gets 1 channel for VOICE, 2 for VOICE_DUAL and 6 for DEBUG_DUMP, replacing the default of
// 1 from audevStartRecord.
bool startCallRecord(Device *d, audevRecordType_t type)
{
    if (!active(d, AUDEV_CLK_USER_VOICE) || !onlyUsers(d, AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_KTDETECT))
        return false;
    d->record.frame.channel_count = type == AUDEV_RECORD_TYPE_VOICE ? 1 : type == AUDEV_RECORD_TYPE_VOICE_DUAL ? 2 : 6;
    resetInRing(d);
    audsmSet32(inPara(d), AUDIN_SAMPLE_RATE, d->cfg.sample_rate);
    audsmSet16(inPara(d), AUDIN_IN_LENTH, uint16_t(kInRingLen));
    audsmSet16(d->shmem, AUDSM_VOICE_REC_FORMAT, type == AUDEV_RECORD_TYPE_VOICE ? 0 : 3);
    clkEnable(AUDEV_CLK_USER_RECORD);
    if (hal_zspVoiceRecordStart() != 0) {
        OSI_LOGE("hal_zspVoiceRecordStart fail!");
        clkStop(AUDEV_CLK_USER_RECORD);
        return false;
    }
    return true;
}

// Unlike the other call recordings, this one is fed from the output ring, so a voice play can use
// the input ring at the same time. It works at 8000 Hz mono only.
bool startDownlinkRecord(Device *d)
{
    if (!active(d, AUDEV_CLK_USER_VOICE) || !onlyUsers(d, AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_PLAY))
        return false;
    // Tests the setting as well as the user bit, so detection that is enabled but not running also
    // blocks the recording.
    if (d->cfg.ktdetect_en) {
        OSI_LOGW("dtmf detect working!");
        return false;
    }
    if (active(d, AUDEV_CLK_USER_PLAY) && d->play.type != AUDEV_PLAY_TYPE_VOICE)
        return false;
    if (d->cfg.sample_rate != 8000) {
        OSI_LOGW("sample rate %d not support!", int(d->cfg.sample_rate));
        return false;
    }
    d->record.frame.sample_rate = 8000;
    d->record.frame.channel_count = 1;
    audsmSet32(outPara(d), AUDOUT_CONSUMED_LEN, 0);
    audsmSet32(outPara(d), AUDOUT_STREAM_STATUS, 0);
    audsmSet16(outPara(d), AUDOUT_READ_OFFSET, 0);
    audsmSet16(outPara(d), AUDOUT_WRITE_OFFSET, 0);
    audsmSet16(outPara(d), AUDOUT_CHANNEL_NB, 1);
    audsmSet16(outPara(d), AUDOUT_LENGTH, uint16_t(kOutRingLen));
    audsmSet32(outPara(d), AUDOUT_SAMPLERATE, 8000);
    audsmSet16(d->shmem, AUDSM_VOICE_REC_FORMAT, 4);
    clkEnable(AUDEV_CLK_USER_RECORD);
    if (hal_zspVoiceRecordStart() != 0) {
        OSI_LOGE("hal_zspVoiceRecordStart fail!");
        clkStop(AUDEV_CLK_USER_RECORD);
        return false;
    }
    return true;
}

// Checks a play request before any device state is touched. The rate must match a table entry
// exactly: 44100 passes, 44000 does not. What passes has a nonzero rate and channel count, which
// the later size and time sums divide by.
bool playFormatOk(const audevPlayOps_t *ops, const auFrame_t *frame)
{
    if (ops == nullptr || ops->get_frame == nullptr || frame == nullptr)
        return false;
    if (frame->sample_format != AUSAMPLE_FORMAT_S16 || (frame->channel_count != 1 && frame->channel_count != 2))
        return false;
    for (uint32_t rate : kPlayRates) {
        if (frame->sample_rate == rate)
            return true;
    }
    return false;
}

} // namespace

// Moves data both ways for whichever users run. A call comes before POC, and POC before local
// play; the recording step at the end serves calls, local play and plain recording alike, while
// POC does its own draining and returns early.
void ipcWork(void *)
{
    Device *d = device();
    osiMutexLock(d->lock);
    // One snapshot serves the whole run, so a flag the DSP raises after this point is not acted on
    // until the next run.
    uint32_t flags = audsmGet32(d->shmem, AUDSM_TRACE_DATA_FLAG);
    if (active(d, AUDEV_CLK_USER_VOICE)) {
        if (active(d, AUDEV_CLK_USER_KTDETECT) && (flags & AUDSM_FLAG_DATA_WAITING) != 0) {
            feedKtdetect(d);
            setTraceFlags(d, AUDSM_FLAG_DATA_WAITING);
        }
        if (active(d, AUDEV_CLK_USER_PLAY) && (flags & AUDSM_FLAG_PLAY_WANTED) != 0) {
            fillInputRing(d);
            setTraceFlags(d, AUDSM_FLAG_PLAY_WANTED);
        }
    } else if (active(d, AUDEV_CLK_USER_POC)) {
        // Without the uplink flag the RX PCM buffer is silenced on each run, so old samples do not
        // stay in it.
        if ((flags & kPocUplinkFlag) == 0)
            memset(d->shmem + AUDSM_RX_PCM_BUFFER, 0, AUDSM_PCM_BUFFER_SIZE);
        if ((flags & AUDSM_FLAG_PLAY_WANTED) != 0) {
            // The flag is cleared before the ring is filled, so a new request raised during the
            // fill is kept for the next run.
            setTraceFlags(d, AUDSM_FLAG_PLAY_WANTED);
            fillInputRing(d);
        }
        if ((flags & AUDSM_FLAG_DATA_WAITING) != 0) {
            setTraceFlags(d, AUDSM_FLAG_DATA_WAITING);
            drainOutputRing(d);
        }
        osiMutexUnlock(d->lock);
        return;
    } else if (active(d, AUDEV_CLK_USER_PLAY)) {
        // No request flag is needed here: fillInputRing stops by itself when the ring is full or
        // the stream has ended.
        fillInputRing(d);
        setTraceFlags(d, AUDSM_FLAG_PLAY_WANTED);
        fadeStep();
    }
    if (active(d, AUDEV_CLK_USER_RECORD)) {
        // VOICE_DL is the one type of this branch that the DSP writes to the output ring. Neither
        // drain looks at DATA_WAITING, so clearing it for detection above loses no recorded data.
        if (d->record.type == AUDEV_RECORD_TYPE_VOICE_DL)
            drainOutputRing(d);
        else
            drainInputRing(d);
        setTraceFlags(d, AUDSM_FLAG_DATA_WAITING);
    }
    osiMutexUnlock(d->lock);
}

void finishWork(void *)
{
    Device *d = device();
    osiMutexLock(d->lock);
    // This work may run after the play was stopped or replaced. Both conditions are tested again
    // under the lock, and storePlay clears eos, so a late run does not report FINISH for a new
    // play.
    if (active(d, AUDEV_CLK_USER_PLAY) && d->play.eos && d->play.ops != nullptr && d->play.ops->handle_event != nullptr)
        d->play.ops->handle_event(d->play.ctx, AUDEV_PLAY_EVENT_FINISH);
    osiMutexUnlock(d->lock);
}

// Moves the running local stream to another output, with the stream and level saved by
// startLocalPlay. It takes no lock itself. If the old output does not stop, cfg.outdev is left as
// it was.
bool restartLocalStream(audevOutput_t oldDev, audevOutput_t newDev)
{
    Device *d = device();
    if (!dspWait(DM_AudStreamStop(AUD_ITF_T(oldDev)), CODEC_STREAM_STOP_DONE))
        return false;
    d->cfg.outdev = uint8_t(newDev);
    if (!dspWait(DM_AudStreamStart(AUD_ITF_T(newDev), &d->play.stream, &d->play.level), CODEC_STREAM_START_DONE)) {
        // With the old stream gone and the new one refused, the play is marked ended and
        // finishWork queued, so the source hears FINISH instead of waiting for requests.
        d->play.eos = true;
        osiWorkEnqueue(d->finish_work, d->wq);
        return false;
    }
    return true;
}

} // namespace audio

using namespace audio;

// Checks the format without the lock, then leaves the check for conflicting users to the starter
// of each type. A running play is not stopped to make room.
extern "C" bool audevStartPlayV2(audevPlayType_t type, const audevPlayOps_t *play_ops, void *play_ctx,
                                 const auFrame_t *frame)
{
    Device *d = device();
    if (d == nullptr || !playFormatOk(play_ops, frame))
        return false;
    osiMutexLock(d->lock);
    d->play.type = type;
    bool ok = false;
    switch (type) {
    case AUDEV_PLAY_TYPE_LOCAL:
        ok = startLocalPlay(d, play_ops, play_ctx, frame);
        break;
    case AUDEV_PLAY_TYPE_VOICE:
        ok = startVoicePlay(d, play_ops, play_ctx, frame);
        break;
    case AUDEV_PLAY_TYPE_POC:
        ok = startPocPlay(d, play_ops, play_ctx, frame);
        break;
    default:
        break;
    }
    osiMutexUnlock(d->lock);
    if (!ok)
        OSI_LOGW("audio play start type %d refused", int(type));
    return ok;
}

// Stops by the type of the last start; a play that is not running counts as stopped and gives
// true. If the DSP or codec fails to stop, the clock user is kept, so a later call tries again.
extern "C" bool audevStopPlayV2(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    osiMutexLock(d->lock);
    bool ok = true;
    switch (d->play.type) {
    case AUDEV_PLAY_TYPE_LOCAL:
        if (!active(d, AUDEV_CLK_USER_PLAY))
            break;
        // Stopped first, so the timer does not fire while the stream is being taken down.
        osiTimerStop(d->finish_timer);
        extPaCtrl(false);
        ok = dspWait(DM_AudStreamStop(AUD_ITF_T(d->cfg.outdev)), CODEC_STREAM_STOP_DONE) &&
             dspWait(DM_ZspMusicPlayStop(), ZSP_STOP_DONE);
        if (ok)
            clkStop(AUDEV_CLK_USER_PLAY);
        break;
    case AUDEV_PLAY_TYPE_POC:
        // startPocPlay took no clock user, so there is none to give back.
        osiTimerStop(d->finish_timer);
        extPaCtrl(false);
        break;
    case AUDEV_PLAY_TYPE_VOICE:
        if (!active(d, AUDEV_CLK_USER_PLAY))
            break;
        ok = hal_zspVoicePlayStop() == 0;
        if (ok)
            clkStop(AUDEV_CLK_USER_PLAY);
        break;
    default:
        break;
    }
    osiMutexUnlock(d->lock);
    return ok;
}

extern "C" bool audevStopPlay(void) { return audevStopPlayV2(); }

extern "C" unsigned audevPlayRemainTime(void)
{
    Device *d = device();
    if (d == nullptr)
        return 0;
    osiMutexLock(d->lock);
    unsigned ms = 0;
    const PlayState &p = d->play;
    // The 512000 is the 512-byte finish margin times 1000. With 3200 unread bytes of 8000 Hz mono:
    // (3200000 + 512000) / 16000 = 232 ms. Without a running play, or once eos is set, the result
    // is 0.
    if (active(d, AUDEV_CLK_USER_PLAY) && !p.eos && p.sample_rate != 0 && p.channel_count != 0)
        ms = unsigned((uint64_t(inRingUsed(d)) * 1000 + 512000) / (uint64_t(p.channel_count) * p.sample_rate * 2));
    osiMutexUnlock(d->lock);
    return ms;
}

// Drops all unread input by making both offsets equal, which reads as an empty ring; the bytes
// themselves stay.
extern "C" void zorv_buffer_reset(void)
{
    Device *d = device();
    if (d == nullptr)
        return;
    osiMutexLock(d->lock);
    resetInRing(d);
    osiMutexUnlock(d->lock);
}

extern "C" bool audevStartRecord(audevRecordType_t type, const audevRecordOps_t *rec_ops, void *rec_ctx)
{
    Device *d = device();
    if (d == nullptr || rec_ops == nullptr || rec_ops->put_frame == nullptr)
        return false;
    osiMutexLock(d->lock);
    RecordState &r = d->record;
    // Kept because the fields below are overwritten before the starter decides; a refusal puts
    // this frame back.
    auFrame_t saved = r.frame;
    r.type = type;
    r.ops = rec_ops;
    r.ctx = rec_ctx;
    r.sink_error = false;
    r.frame = {};
    // Defaults for all types. The starters change what differs, such as the channel count of call
    // recordings, so they must run after this.
    r.frame.sample_format = AUSAMPLE_FORMAT_S16;
    r.frame.channel_count = 1;
    r.frame.sample_rate = d->cfg.sample_rate;
    r.frame.data = uintptr_t(r.buf);
    bool ok = false;
    switch (type) {
    case AUDEV_RECORD_TYPE_MIC:
        ok = startMicRecord(d);
        break;
    case AUDEV_RECORD_TYPE_VOICE:
    case AUDEV_RECORD_TYPE_VOICE_DUAL:
    case AUDEV_RECORD_TYPE_DEBUG_DUMP:
        ok = startCallRecord(d, type);
        break;
    case AUDEV_RECORD_TYPE_VOICE_DL:
        ok = startDownlinkRecord(d);
        break;
    case AUDEV_RECORD_TYPE_POC:
        // Nothing is started for POC; the device only has to be idle. Frames reach the sink from
        // ipcWork once the POC user is active.
        ok = d->clk_users == 0;
        break;
    default:
        break;
    }
    if (!ok)
        r.frame = saved;
    osiMutexUnlock(d->lock);
    if (!ok)
        OSI_LOGW("audio record start type %d refused", int(type));
    return ok;
}

extern "C" bool audevStopRecord(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    osiMutexLock(d->lock);
    bool ok = true;
    if (active(d, AUDEV_CLK_USER_RECORD)) {
        // Mic recording was started through the music play path of the DSP plus a codec stream, so
        // it is stopped the same way, codec first. Call recordings have their own stop. On failure
        // the clock user stays, and a later stop can try again.
        if (d->record.type == AUDEV_RECORD_TYPE_MIC)
            ok = dspWait(DM_AudStreamStop(AUD_ITF_T(d->cfg.outdev)), CODEC_STREAM_STOP_DONE) &&
                 dspWait(DM_ZspMusicPlayStop(), ZSP_STOP_DONE);
        else if (d->record.type != AUDEV_RECORD_TYPE_POC)
            ok = hal_zspVoiceRecordStop() == 0;
        if (ok)
            clkStop(AUDEV_CLK_USER_RECORD);
    }
    osiMutexUnlock(d->lock);
    return ok;
}
