/* The audio device's voice path: call audio, call and DTMF tones,
 * push-to-talk in full or half duplex, hands-free voice over Bluetooth and
 * the switch of key-tone detection on the call downlink. Every start and
 * stop keeps the clock-user accounting; every DSP request with a
 * confirmation waits for it (dspWait). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'D', 'O')

#include <string.h>

#include "audio_device_internal.h"
#include "cfw_rpc_api.h"
#include "hal_cache.h"

namespace audio {
namespace {

// Starts and stops the device's voice uses and keeps them from colliding. All of them share one
// Device, whose clk_users bits tell what is running and so which new start is allowed. A start
// usually checks those bits, registers its own user, sends the voice configuration and then makes
// the DSP request, giving the user back if a step fails. A tone ends asynchronously: toneEndWork
// or simuToneEnd clears its bit and releases the semaphore on which audevStopTone waits.
constexpr uint32_t kSimulatedToneTailMs = 200;
constexpr uint32_t kKtdetectPieceBytes = 320;

bool active(const Device *d, uint32_t user) { return (d->clk_users & user) != 0; }
// True also when nothing runs; any user outside the allowed mask makes it false.
bool onlyUsers(const Device *d, uint32_t allowed) { return (d->clk_users & ~allowed) == 0; }

// Holds the device lock for a scope, so that each early return in the functions below releases it.
class Locked {
public:
    explicit Locked(Device *d) : mDevice(d) { osiMutexLock(d->lock); }
    ~Locked() { osiMutexUnlock(mDevice->lock); }

private:
    Device *mDevice;
};

/* Starts detection on the DSP unless it runs (lock held). */
void ktdetectOn(Device *d)
{
    // The user bit doubles as the running state, so repeated calls send the DSP one start only.
    if (active(d, AUDEV_CLK_USER_KTDETECT))
        return;
    hal_zspVoiceDtmfStart();
    clkEnable(AUDEV_CLK_USER_KTDETECT);
}

void ktdetectOff(Device *d)
{
    if (!active(d, AUDEV_CLK_USER_KTDETECT))
        return;
    hal_zspVoiceDtmfStop();
    clkDisable(AUDEV_CLK_USER_KTDETECT);
}

/* 4 - v/25 within 0..3: quieter tones are attenuated more. */
uint8_t toneAttenuation(unsigned vol)
{
    // Volume 30 gives 3, 60 gives 2 and 100 gives 0, while 0 would give 4 and is cut to 3. The
    // test against 4 comes first because the unsigned subtraction would wrap from volume 125 on.
    unsigned a = vol / 25 >= 4 ? 0 : 4 - vol / 25;
    return uint8_t(a > 3 ? 3 : a);
}

/* Samples of one push-to-talk stream: 20 ms, a multiple of 32, 320..4608. */
uint32_t pocStreamSamples(uint32_t rate, uint32_t channels)
{
    // 8000 Hz mono gives 320 and 16000 Hz mono gives 640. Adding 31 before masking rounds up to
    // the next multiple of 32.
    uint32_t n = ((rate * channels * 2) / 50 + 31) & ~31u;
    return n < 320 ? 320 : n > 4608 ? 4608 : n;
}

void preparePocRegion(Device *d, uint32_t rate, uint32_t n, bool duplexmode)
{
    uint8_t *sm = d->shmem;
    uint8_t *in = sm + AUDSM_IN_PARA;
    uint8_t *out = sm + AUDSM_OUT_PARA;
    audsmSet32(in, AUDIN_BITS_PER_SAMPLE, 16);
    audsmSet16(sm, AUDSM_MUSIC_MODE, AUDSM_MODE_POC);
    audsmSet16(in, AUDIN_SBC_OUT_FLAG, 0);
    audsmSet32(in, AUDIN_SAMPLE_RATE, rate);
    audsmSet32(out, AUDOUT_SAMPLERATE, rate);
    audsmSet16(in, AUDIN_CHANNEL_NB, 1);
    audsmSet16(out, AUDOUT_CHANNEL_NB, 1);
    audsmSet16(out, AUDOUT_LENGTH, uint16_t(n / 2));
    audsmSet16(sm, AUDSM_UPDATE_PARA_IND, 0);
    audsmSet16(in, AUDIN_FILE_END_FLAG, 0);
    audsmSet16(in, AUDIN_IN_LENTH, uint16_t(AUDSM_INPUT_SIZE));
    audsmSet32(sm, AUDSM_TRACE_DATA_FLAG, duplexmode ? AUDEV_POC_FULL_DUPLEX : AUDEV_POC_LISTEN);
    audsmSet16(in, AUDIN_READ_OFFSET, 0);
    audsmSet16(in, AUDIN_WRITE_OFFSET, 0);
    memset(sm + AUDSM_OUTPUT, 0, AUDSM_OUTPUT_SIZE);
    // Equal offsets mean an empty ring, so playback begins without leftovers.
    audsmSet16(out, AUDOUT_READ_OFFSET, 0);
    audsmSet16(out, AUDOUT_WRITE_OFFSET, 0);
    // Has to follow all the writes above: it writes the cached fields back to the memory that the
    // DSP reads.
    osiDCacheClean(sm, AUDIO_SHMEM_SIZE);
}

} // namespace

bool pocRegistered(const Device *d)
{
    return d->play.type == AUDEV_PLAY_TYPE_POC && d->play.ops != nullptr && d->record.type == AUDEV_RECORD_TYPE_POC &&
           d->record.ops != nullptr;
}

void toneEndWork(void *)
{
    Device *d = device();
    Locked lock(d);
    // An end event that finds no tone registered must not release the semaphore, or a later
    // audevStopTone would return too early.
    if (!active(d, AUDEV_CLK_USER_TONE))
        return;
    uint32_t result = DM_StopToneEx();
    // A failed stop is only logged; the user and the semaphore are still released, since a waiter
    // would otherwise hang.
    if (result != 0)
        OSI_LOGW("audio tone stop %u", unsigned(result));
    clkDisable(AUDEV_CLK_USER_TONE);
    osiSemaphoreRelease(d->cptoneend_sema);
    zorv_aif_set_i2sbck();
}

void simuToneEnd(void *)
{
    // Ends a tone that audevPlayTone never gave to the DSP, so there is no DSP stop here.
    Device *d = device();
    Locked lock(d);
    clkDisable(AUDEV_CLK_USER_TONE);
    osiSemaphoreRelease(d->cptoneend_sema);
}

void feedKtdetect(Device *d)
{
    uint8_t *para = d->shmem + AUDSM_OUT_PARA;
    uint8_t *ring = d->shmem + AUDSM_OUTPUT;
    int16_t piece[kKtdetectPieceBytes / 2];
    for (;;) {
        // The write offset is read again on each pass, so samples that arrive during the callback
        // are handled too. 700 bytes go out as 320, 320 and 60, that is 160, 160 and 30 samples.
        uint32_t rd = audsmGet16(para, AUDOUT_READ_OFFSET);
        uint32_t used = audsmRingUsed(rd, audsmGet16(para, AUDOUT_WRITE_OFFSET), AUDSM_OUTPUT_SIZE);
        // Half a sample stays in the ring until its other byte arrives.
        used &= ~1u;
        if (used == 0)
            break;
        uint32_t take = used < kKtdetectPieceBytes ? used : kKtdetectPieceBytes;
        rd = audsmRingGet(ring, AUDSM_OUTPUT_SIZE, rd, reinterpret_cast<uint8_t *>(piece), take);
        // The piece is already copied, so its space is given back before the callback runs.
        // Without a callback the data is still consumed, which keeps the ring from filling up.
        audsmSet16(para, AUDOUT_READ_OFFSET, uint16_t(rd));
        if (d->ktdetect != nullptr)
            d->ktdetect(piece, take / 2);
    }
}

} // namespace audio

using namespace audio;

extern "C" bool audevStartVoice(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    Locked lock(d);
    // A call may start beside its own earlier start or running key-tone detection, but not beside
    // a tone, playback, recording or push-to-talk.
    if (!onlyUsers(d, AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_KTDETECT)) {
        OSI_LOGW("audio voice refused, users 0x%x", unsigned(d->clk_users));
        return false;
    }
    if (!active(d, AUDEV_CLK_USER_VOICE)) {
        clkEnable(AUDEV_CLK_USER_VOICE);
        // The configuration goes out before the start request, and a failure of either gives the
        // clock user back.
        if (!sendVoiceConfig() || !dspWait(DM_StartAudioEx(), CODEC_VOIS_START_DONE)) {
            clkStop(AUDEV_CLK_USER_VOICE);
            OSI_LOGE("audio voice start failed");
            return false;
        }
        notifySampleRate(vois_GetSampleRate());
    }
    // Reached also when voice was already running, so a repeated start can still switch detection
    // on.
    if (d->cfg.ktdetect_en)
        ktdetectOn(d);
    return true;
}

extern "C" bool audevStopVoice(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    Locked lock(d);
    ktdetectOff(d);
    if (active(d, AUDEV_CLK_USER_VOICE)) {
        extPaCtrl(false);
        // On failure the voice user stays registered, so that a later stop tries again.
        if (!dspWait(DM_StopAudioEx(), CODEC_VOIS_STOP_DONE))
            return false;
        clkStop(AUDEV_CLK_USER_VOICE);
    }
    return true;
}

extern "C" bool audevRestartVoice(void)
{
    Device *d = device();
    if (d == nullptr || !dspWait(DM_RestartAudioEx(), CODEC_VOIS_START_DONE))
        return false;
    // Detection is matched to the setting in both directions after a restart, whereas
    // audevStartVoice only switches it on.
    if (d->cfg.ktdetect_en)
        ktdetectOn(d);
    else
        ktdetectOff(d);
    return true;
}

extern "C" bool audevPlayTone(audevTone_t tone, unsigned duration)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    // Nothing is started, so no end event will follow and no user is registered.
    if (duration == 0)
        return true;
    Locked lock(d);
    // A tone already sounding also refuses the new one, since its user is not in the mask. The
    // semaphore therefore belongs to one tone at a time.
    if (!onlyUsers(d, AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_KTDETECT)) {
        OSI_LOGW("audio tone refused, users 0x%x", unsigned(d->clk_users));
        return false;
    }
    clkEnable(AUDEV_CLK_USER_TONE);
    if (!sendVoiceConfig()) {
        clkStop(AUDEV_CLK_USER_TONE);
        return false;
    }
    // During a call the tone follows the call volume, otherwise the playback volume.
    unsigned vol = active(d, AUDEV_CLK_USER_VOICE) ? d->cfg.voice_vol : d->cfg.play_vol;
    unsigned level = audevVolumeToLevel(vol, d->cfg.out_mute);
    if (level == 0) {
        /* Nothing would be heard: the DSP is spared and the end simulated. */
        osiTimerStart(d->simu_toneend_timer, duration + kSimulatedToneTailMs);
        // Drops a release left over from an earlier tone, so that audevStopTone waits for this
        // one. Even if the timer fires early, simuToneEnd needs the lock held here and can release
        // only after this line. A tone of 100 ms ends after 300 ms.
        osiSemaphoreTryAcquire(d->cptoneend_sema, 0);
        return true;
    }
    if (DM_PlayToneEx(uint8_t(tone), toneAttenuation(vol), uint16_t(duration), level) != 0) {
        clkStop(AUDEV_CLK_USER_TONE);
        OSI_LOGE("audio tone %d failed", int(tone));
        return false;
    }
    // The same removal of an old release as in the silent case; toneEndWork is likewise held off
    // by the lock.
    osiSemaphoreTryAcquire(d->cptoneend_sema, 0);
    return true;
}

extern "C" bool audevStopTone(void)
{
    Device *d = device();
    // With no tone there will be no release, and waiting for one would block.
    if (d == nullptr || !active(d, AUDEV_CLK_USER_TONE))
        return true;
    uint32_t result = DM_StopToneEx();
    if (result != 0)
        OSI_LOGW("audio tone stop %u", unsigned(result));
    /* The DSP's tone end (or the simulated one) releases it, under the
     * lock, so this waits without it. */
    osiSemaphoreAcquire(d->cptoneend_sema);
    zorv_aif_set_i2sbck();
    return true;
}

extern "C" bool audevStartPocMode(bool duplexmode)
{
    Device *d = device();
    if (d == nullptr || !pocRegistered(d))
        return false;
    Locked lock(d);
    uint32_t rate = d->play.sample_rate;
    // Push-to-talk needs the device to itself, and its rate must match the configured one.
    if (d->clk_users != 0 || (rate != 8000 && rate != 16000) || rate != d->cfg.sample_rate) {
        OSI_LOGW("audio poc refused, users 0x%x rate %u", unsigned(d->clk_users), unsigned(rate));
        return false;
    }
    // A channel count that was never set is taken as mono.
    uint32_t channels = d->record.frame.channel_count == 0 ? 1 : d->record.frame.channel_count;
    uint32_t n = pocStreamSamples(rate, channels);
    d->play.total_bytes = 0;
    d->play.eos = false;

    HAL_AIF_STREAM_T up = {};
    up.startAddress = uint32_t(uintptr_t(d->shmem + AUDSM_TX_PCM_BUFFER));
    // Two bytes per sample: 640 at 8000 Hz mono, 1280 at 16000 Hz mono.
    up.length = uint16_t(2 * n);
    up.sampleRate = rate;
    up.channelNb = 1;
    up.voiceQuality = 1;
    up.playSyncWithRecord = 1;
    // The downlink differs from the uplink only in its buffer.
    HAL_AIF_STREAM_T down = up;
    down.startAddress = uint32_t(uintptr_t(d->shmem + AUDSM_RX_PCM_BUFFER));
    /* The two PCM buffers are 1280 bytes each. */
    uint32_t clear = 2 * n < AUDSM_PCM_BUFFER_SIZE ? 2 * n : AUDSM_PCM_BUFFER_SIZE;
    memset(d->shmem + AUDSM_TX_PCM_BUFFER, 0, clear);
    memset(d->shmem + AUDSM_RX_PCM_BUFFER, 0, clear);
    AUD_LEVEL_T level = {audevVolumeToLevel(d->cfg.voice_vol, d->cfg.out_mute), 1, 0, 0, rate == 16000 ? 5u : 0u};
    d->play.stream = down;
    d->play.level = level;
    // The region must be complete before the first DSP request below, which starts the side that
    // uses it.
    preparePocRegion(d, rate, n, duplexmode);

    clkEnable(AUDEV_CLK_USER_POC);
    AUD_ITF_T itf = AUD_ITF_T(d->cfg.outdev);
    // The && chain keeps the order: each request is made only after the one before it was
    // confirmed, and the first failure skips the rest.
    bool ok = dspWait(DM_ZspMusicPlayStart(), ZSP_START_DONE) && sendVoiceConfig() &&
              dspWait(DM_AudStreamStart(itf, &down, &level), CODEC_STREAM_START_DONE) &&
              dspWait(DM_AudStreamRecord(itf, &up, &level), CODEC_RECORD_START_DONE);
    if (!ok) {
        clkStop(AUDEV_CLK_USER_POC);
        OSI_LOGE("audio poc start failed");
        return false;
    }
    // Playback data is asked for only once both streams run. The OR keeps the duplex or listen
    // mode that preparePocRegion stored in the same word.
    audsmSet32(d->shmem, AUDSM_TRACE_DATA_FLAG,
               audsmGet32(d->shmem, AUDSM_TRACE_DATA_FLAG) | AUDSM_FLAG_PLAY_WANTED);
    osiWorkEnqueue(d->ipc_work, d->wq);
    return true;
}

extern "C" bool audevStopPocMode(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    Locked lock(d);
    if (!active(d, AUDEV_CLK_USER_POC))
        return true;
    // The stream stops before the DSP's music part, the reverse of the start. If either fails, the
    // user stays registered and the stop can be repeated.
    if (!dspWait(DM_AudStreamStop(AUD_ITF_T(d->cfg.outdev)), CODEC_STREAM_STOP_DONE) ||
        !dspWait(DM_ZspMusicPlayStop(), ZSP_STOP_DONE))
        return false;
    clkStop(AUDEV_CLK_USER_POC);
    return true;
}

extern "C" bool audevPocModeSwitch(uint8_t mode)
{
    Device *d = device();
    if (d == nullptr || (mode != 1 && mode != 2) || !pocRegistered(d))
        return false;
    Locked lock(d);
    if (mode == 1) {
        // Mode 1 is talking: the downlink buffer is silenced so that it holds no earlier speech.
        memset(d->shmem + AUDSM_RX_PCM_BUFFER, 0, AUDSM_PCM_BUFFER_SIZE);
        audsmSet32(d->shmem, AUDSM_TRACE_DATA_FLAG, AUDEV_POC_TALK);
    } else {
        audsmSet32(d->shmem, AUDSM_TRACE_DATA_FLAG, AUDEV_POC_LISTEN);
    }
    return true;
}

extern "C" bool audevBtVoiceSetWorkMode(auBtVoiceWorkMode_t workmode)
{
    Device *d = device();
    // The unsigned cast turns negative values into large ones, so one comparison rejects both
    // ends.
    if (d == nullptr || unsigned(workmode) > AU_BT_VOICE_WORK_MODE_NO)
        return false;
    Locked lock(d);
    d->btworkmode = SND_BT_WORK_MODE_T(workmode);
    sendVoiceConfig();
    return true;
}

extern "C" bool audevBtVoiceStart(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    Locked lock(d);
    // Hands-free voice counts under the same user bit as call audio, but unlike audevStartVoice it
    // is refused while key-tone detection runs.
    if (d->btworkmode == SND_BT_WORK_MODE_NO || !onlyUsers(d, AUDEV_CLK_USER_VOICE)) {
        OSI_LOGW("audio bt voice refused, mode %d users 0x%x", int(d->btworkmode), unsigned(d->clk_users));
        return false;
    }
    if (active(d, AUDEV_CLK_USER_VOICE))
        return true;
    clkEnable(AUDEV_CLK_USER_VOICE);
    if (!sendVoiceConfig() || hal_btVoiceStart() != 0) {
        clkStop(AUDEV_CLK_USER_VOICE);
        OSI_LOGE("audio bt voice start failed");
        return false;
    }
    return true;
}

extern "C" bool audevBtVoiceStop(void)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    Locked lock(d);
    if (active(d, AUDEV_CLK_USER_VOICE)) {
        // A failed stop keeps the user registered, as in audevStopVoice.
        if (hal_btVoiceStop() != 0)
            return false;
        clkStop(AUDEV_CLK_USER_VOICE);
    }
    return true;
}

extern "C" void audevSetKtdetectCB(audevKtdetectCB_t cb)
{
    Device *d = device();
    // Null is ignored, so a callback once set can be replaced but not removed.
    if (d == nullptr || cb == nullptr)
        return;
    Locked lock(d);
    d->ktdetect = cb;
}

extern "C" bool audevSetKtdetectEnable(bool en)
{
    Device *d = device();
    if (d == nullptr)
        return false;
    if (d->cfg.ktdetect_en == en)
        return true;
    {
        Locked lock(d);
        // Switching on without a call only stores the setting, and audevStartVoice acts on it
        // later. Switching off always gets in here, because the setting was on.
        if (active(d, AUDEV_CLK_USER_VOICE) || d->cfg.ktdetect_en) {
            if (en) {
                // Detection is not started while the call downlink is being recorded; the refusal
                // leaves the setting unchanged.
                if (active(d, AUDEV_CLK_USER_RECORD) && d->record.type == AUDEV_RECORD_TYPE_VOICE_DL) {
                    OSI_LOGW("record voice DL mode is working!");
                    return false;
                }
                ktdetectOn(d);
            } else {
                ktdetectOff(d);
            }
        }
        d->cfg.ktdetect_en = en;
    }
    // Reached only when the setting really changed, and after the inner scope has released the
    // lock.
    storeFromCopy(d);
    return true;
}

extern "C" bool audevIsKtdetectEnable(void)
{
    Device *d = device();
    return d != nullptr && d->cfg.ktdetect_en;
}
