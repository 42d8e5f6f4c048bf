/* The modem's world, audio: the DSP behind the audio calls. Each call is
 * accepted (0) and leaves its mark in the DSP's state; the requests the
 * application processor waits on are confirmed by AUD_SetCodecOpStatus with
 * the status that ends the wait, and a tone of a given length ends with
 * AUD_ToneStopEnd once it has played. Calls into the application processor
 * go from the modem thread, after the answer of the call that caused them.
 * Guarded by the chip lock. */
#include <mutex>

#include "cfw_audio.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

constexpr uint32_t kAccepted = 0;
constexpr uint32_t kNarrowBandHz = 8000;
constexpr uint32_t kWideBandHz = 16000;

// What the handlers below record and audioSnapshot hands out.
AudioState gAudio;
/* A tone's end that a newer tone or a stop made stale. */
uint64_t gToneSerial = 0;

// The status is captured by value because the posted call runs after this function has returned.
// The empty handler ignores the reply.
void confirm(AUD_CP_STATUS_E status)
{
    sim::modem::post([status] { cfw::callAp_AUD_SetCodecOpStatus(status, [](int) {}); });
}

// The common ending of the requests that need a confirmation: it counts the call, queues the
// status and returns the acceptance. Handlers update their state first and return through here.
uint32_t served(AUD_CP_STATUS_E status)
{
    gAudio.calls++;
    confirm(status);
    return kAccepted;
}

// The counterpart of served for calls that get no confirmation. A null flag means there is no
// state to record, as with the Bluetooth voice calls.
uint32_t accepted(bool *flag, bool on)
{
    gAudio.calls++;
    if (flag != nullptr)
        *flag = on;
    return kAccepted;
}

// A missing stream or level is recorded as zeros, so values of an earlier stream do not linger.
// The call is not counted here, because the handlers using this go on to served, which counts it.
void noteStream(AUD_ITF_T itf, const HAL_AIF_STREAM_T *stream, const AUD_LEVEL_T *level)
{
    gAudio.itf = uint32_t(itf);
    gAudio.lastStreamLength = stream != nullptr ? stream->length : 0;
    gAudio.lastStreamRate = stream != nullptr ? stream->sampleRate : 0;
    gAudio.lastSpkLevel = level != nullptr ? level->spkLevel : 0;
}

void installVoice()
{
    cfw::calls().aud_SetAudDeviceCFG = [](AUD_DEVICE_CFG_EXT_T) { gAudio.calls++; };
    cfw::calls().aud_SetTurvelMode = [](uint32_t) { gAudio.calls++; };
    cfw::calls().aud_SetCalibVerifyFlag = [](uint32_t) { gAudio.calls++; };
    cfw::calls().DM_VoisSetCfg = [](AUD_ITF_T itf, VOIS_AUDIO_CFG_T *vois, AUD_DEVICE_CFG_EXT_T, uint32_t) {
        gAudio.itf = uint32_t(itf);
        gAudio.lastSpkLevel = vois != nullptr ? vois->spkLevel : 0;
        voiceInterface(uint32_t(itf));
        return served(VOIS_SETUP_DONE);
    };
    cfw::calls().DM_StartAudioEx = [] {
        gAudio.voiceStarted = true;
        // Uses the rate last set by voiceCoderChange. A coder change does not itself call
        // voiceStart, so the new rate is handed over at the next start or restart.
        voiceStart(gAudio.sampleRate);
        return served(CODEC_VOIS_START_DONE);
    };
    // A restart does not go through voiceStop; it starts again at the current rate and confirms
    // with the same status as a first start.
    cfw::calls().DM_RestartAudioEx = [] {
        gAudio.voiceStarted = true;
        voiceStart(gAudio.sampleRate);
        return served(CODEC_VOIS_START_DONE);
    };
    cfw::calls().DM_StopAudioEx = [] {
        gAudio.voiceStarted = false;
        voiceStop();
        return served(CODEC_VOIS_STOP_DONE);
    };
    cfw::calls().vois_GetSampleRate = [] {
        gAudio.calls++;
        return gAudio.sampleRate;
    };
    cfw::calls().hal_btVoiceStart = [] {
        btVoiceStart();
        return accepted(nullptr, true);
    };
    cfw::calls().hal_btVoiceStop = [] {
        btVoiceStop();
        return accepted(nullptr, false);
    };
}

void installTones()
{
    cfw::calls().DM_PlayToneEx = [](uint8_t type, uint8_t attenuation, uint16_t duration, uint32_t volume) {
        gAudio.calls++;
        gAudio.tonePlaying = true;
        gAudio.toneType = type;
        gAudio.toneAttenuation = attenuation;
        gAudio.toneDurationMs = duration;
        gAudio.toneVolume = volume;
        // The timer below keeps this number to recognise its own tone. If tone 5 lasts 200 ms and
        // tone 6 begins after 100 ms, the timer of tone 5 finds 6 and does nothing, so tone 6 is
        // not cut off and the replaced tone reports no end.
        uint64_t serial = ++gToneSerial;
        dspToneStart(type, attenuation, duration);
        if (duration != 0) {
            /* A tone without a length plays until DM_StopToneEx. */
            sim::modem::postAfter(duration, [serial] {
                if (serial != gToneSerial || !gAudio.tonePlaying)
                    return;
                gAudio.tonePlaying = false;
                cfw::callAp_AUD_ToneStopEnd([](int) {});
            });
        }
        return kAccepted;
    };
    cfw::calls().DM_StopToneEx = [] {
        // Makes the pending timer stale, so a stopped tone reports its end once, from here, and
        // not again when its length runs out.
        ++gToneSerial;
        dspToneStop();
        /* A tone cut short ends as one that ran out does. */
        if (gAudio.tonePlaying)
            sim::modem::post([] { cfw::callAp_AUD_ToneStopEnd([](int) {}); });
        // Clears the flag only now, because the test above needs to know whether a tone was
        // playing. A stop with no tone is still accepted but reports no end.
        return accepted(&gAudio.tonePlaying, false);
    };
    cfw::calls().hal_zspVoiceDtmfStart = [] {
        voiceDtmfCapture(true);
        return accepted(&gAudio.dtmfCapture, true);
    };
    cfw::calls().hal_zspVoiceDtmfStop = [] {
        voiceDtmfCapture(false);
        return accepted(&gAudio.dtmfCapture, false);
    };
}

void installStreams()
{
    cfw::calls().DM_AudSetup = [](AUD_ITF_T itf, AUD_LEVEL_T *level) {
        gAudio.itf = uint32_t(itf);
        gAudio.lastSpkLevel = level != nullptr ? level->spkLevel : 0;
        return served(AUD_CODEC_SETUP_DONE);
    };
    // Without a stream the DSP is given nothing to play, yet the state is marked as playing and
    // the start is confirmed, so the waiting caller goes on.
    cfw::calls().DM_AudStreamStart = [](AUD_ITF_T itf, HAL_AIF_STREAM_T *stream, AUD_LEVEL_T *level) {
        noteStream(itf, stream, level);
        gAudio.streamPlaying = true;
        if (stream != nullptr)
            pcmPlayStart(stream->sampleRate, stream->channelNb);
        return served(CODEC_STREAM_START_DONE);
    };
    // One stop serves both playback and recording, so both flags are cleared whichever was
    // running.
    cfw::calls().DM_AudStreamStop = [](AUD_ITF_T itf) {
        gAudio.itf = uint32_t(itf);
        gAudio.streamPlaying = false;
        gAudio.recording = false;
        pcmStop();
        return served(CODEC_STREAM_STOP_DONE);
    };
    cfw::calls().DM_AudStreamRecord = [](AUD_ITF_T itf, HAL_AIF_STREAM_T *stream, AUD_LEVEL_T *level) {
        noteStream(itf, stream, level);
        gAudio.recording = true;
        if (stream != nullptr)
            pcmRecordStart(stream->sampleRate);
        return served(CODEC_RECORD_START_DONE);
    };
    // Only the state changes at the start; the PCM side is touched by the stop alone.
    cfw::calls().DM_ZspMusicPlayStart = [] {
        gAudio.musicPlaying = true;
        return served(ZSP_START_DONE);
    };
    cfw::calls().DM_ZspMusicPlayStop = [] {
        gAudio.musicPlaying = false;
        pcmStop();
        return served(ZSP_STOP_DONE);
    };
    // Shares the recording flag with DM_AudStreamRecord, so a snapshot does not tell the two
    // apart. The voice play calls share streamPlaying in the same way.
    cfw::calls().hal_zspVoiceRecordStart = [] {
        voiceRecord(true);
        return accepted(&gAudio.recording, true);
    };
    cfw::calls().hal_zspVoiceRecordStop = [] {
        voiceRecord(false);
        return accepted(&gAudio.recording, false);
    };
    cfw::calls().hal_zspVoicePlayStart = [] {
        voicePlay(true);
        return accepted(&gAudio.streamPlaying, true);
    };
    cfw::calls().hal_zspVoicePlayStop = [] {
        voicePlay(false);
        return accepted(&gAudio.streamPlaying, false);
    };
}

} // namespace

// Resets the state and fills the audio entries of the call table.
void installAudio()
{
    gAudio = AudioState{};
    // The serial moves on instead of returning to 0. Were it reset, a new tone could get the
    // number of one from before, and that tone's leftover timer would end it early.
    ++gToneSerial;
    pcmReset();
    installVoice();
    installTones();
    installStreams();
}

AudioState audioSnapshot()
{
    Lock lock(chipLock());
    return gAudio;
}

// Takes the chip lock itself. The rate is stored before the indication is queued, so an
// application processor that reacts by asking vois_GetSampleRate gets the new value, 16000 for
// wide band or 8000 for narrow band.
void voiceCoderChange(bool wideBand)
{
    Lock lock(chipLock());
    gAudio.sampleRate = wideBand ? kWideBandHz : kNarrowBandHz;
    sim::modem::post([] { cfw::callAp_AUD_VoiceCoderChangeInd([](int) {}); });
}

} // namespace sim::modem::world
