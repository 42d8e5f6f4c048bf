/* The application image's audio over the open API's audio family. */
#include "vessik_audio.h"

#include <stdio.h>
#include <string.h>

#include "vessik_debug.h"
#include "vessik_gpio.h"
#include "vessik_os.h"
#include "zv_audio.h"
#include "zv_file.h"

// Wraps the open API's audio calls in C functions for the application image: arguments are checked
// or converted, the API is called, and its result is often reduced to 0 or -1. Callbacks go the
// other way, from the API into a fixed adapter here and on to the function pointer the image last
// gave. Those pointers and the table of open PCM handles are state shared between calls.
// Vessik_Audio_Init starts the audio service unless it is already up, and Vessik_PCM_Open waits
// until it is.
#define AUDIO_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_audio\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr unsigned kLevels = 12;
constexpr int kMinGain = -26;
constexpr int kMaxGain = 23;
constexpr uint32_t kProfiles = 5;

constexpr uint32_t kToneMs = 100000;
constexpr int32_t kDualTone = 16;
constexpr uint16_t kDualToneHz = 450;
constexpr uint8_t kLastStreamFormat = 6; /* AAC: the open API's numbering ends in its own formats */
constexpr unsigned kPcmHandles = 4;
constexpr uint32_t kAudioWaitMs = 50;

vessik_cb_on_player volatile play_user_cb = nullptr;
/* The image's record callback, called through recordCallback: the two
 * differ in the state's type, which no cast may bridge. */
vessik_cb_on_record volatile record_user_cb = nullptr;
/* The PCM streams the image opened: another handle is refused, not followed. */
PCM_HANDLE_T gPcm[kPcmHandles] = {};
// One pointer serves the receiver and the speaker, so a later registration replaces the earlier
// one for both.
vessik_audio_pa_cb_t volatile vessik_audio_pa_cb = nullptr;

int mapped(int rc) { return rc == 0 ? 0 : -1; }

int vessik_audio_play_callback(char *data, int len, enum_aud_player_state state)
{
    // Only the states the image knows, -1 to 4, are passed on; a 5 would be answered with -1 and
    // not reach the image.
    const int s = int(state);
    if (s < -1 || s > 4)
        return -1;
    // The pointer is copied once, so a change between the test and the call cannot lead to a call
    // through NULL. The image's own result is dropped.
    if (vessik_cb_on_player cb = play_user_cb)
        cb(data, len, s);
    return 0;
}

void audio_pa_callback(int on)
{
    if (vessik_audio_pa_cb_t cb = vessik_audio_pa_cb)
        cb(uint8_t(on));
}

// startConfig copies the record as raw bytes, so the sizes must agree. The members must also keep
// the same order, which this check cannot see.
static_assert(sizeof(Vessik_AudRecordConfig) == sizeof(zv_aud_config), "the open API's record settings");

bool startConfig(const Vessik_AUDRecordInitStruct *init, zv_aud_config *config)
{
    if (init == nullptr || init->record_para == nullptr)
        return false;
    memset(config, 0, sizeof *config);
    memcpy(config, init->record_para, sizeof *config);
    return true;
}

int recordCallback(char *data, int len, enum_aud_record_state state)
{
    // Unlike the player's adapter, this one hands the image's result back to the API; without a
    // callback it answers 0.
    vessik_cb_on_record cb = record_user_cb;
    return cb != nullptr ? cb(data, len, int(state)) : 0;
}

// Stores the callback and picks what the API is given: the adapter, or NULL when the image wants
// no events. This runs before the start call itself, so a first event already finds the callback.
cb_on_record recordHook(vessik_cb_on_record cb)
{
    record_user_cb = cb;
    return cb != nullptr ? recordCallback : nullptr;
}

bool formatKnown(Vessik_AudStreamFormat format) { return format >= 1 && format <= kLastStreamFormat; }

/* The slot holding `handle`; a free one for NULL. */
int pcmSlot(PCM_HANDLE_T handle)
{
    // Free slots hold NULL, so one comparison serves both searches. Callers that mean a real
    // handle must rule out NULL first, or a free slot would pass as a match.
    for (unsigned i = 0; i < kPcmHandles; i++) {
        if (gPcm[i] == handle)
            return int(i);
    }
    return -1;
}

} // namespace

extern "C" {

int Vessik_Audio_FileRecordStart(const char *name, Vessik_AUDRecordInitStruct *init)
{
    zv_aud_config config;
    if (name == nullptr || !startConfig(init, &config))
        return -1;
    return mapped(zv_aud_record_file_start(name, &config, ZV_REC_TYPE_MIC, recordHook(init->cb)));
}

int Vessik_Audio_FileRecordStop(void) { return mapped(zv_aud_record_stop()); }

int Vessik_Audio_StreamRecordStart(Vessik_AUDRecordInitStruct *init)
{
    zv_aud_config config;
    if (!startConfig(init, &config) || !formatKnown(init->format))
        return -1;
    return mapped(zv_aud_record_stream_start_ex(&config, ZV_REC_TYPE_MIC, AudStreamFormat_e(init->format),
                                                recordHook(init->cb)));
}

int Vessik_Audio_StreamRecordStop(void) { return Vessik_Audio_FileRecordStop(); }

int Vessik_Audio_StreamPlayStart(Vessik_AudStreamFormat format, const void *buf, uint32_t streamsize,
                                 Vessik_AudPlayerType type, Vessik_AudOutputType output, vessik_cb_on_player cb)
{
    (void)output;
    (void)cb;
    if (buf == nullptr || streamsize == 0 || !formatKnown(format))
        return -1;
    int rc = zv_aud_play_stream_start(AudStreamFormat_e(format), buf, streamsize, AudPlayType_e(type),
                                      vessik_audio_play_callback);
    // The whole stream was handed over at once, so after a successful start the API is told
    // straight away that no more data follows.
    if (rc == 0)
        rc = zv_aud_data_done();
    if (rc != 0) {
        AUDIO_LOG("stream play failed: 0x%x", unsigned(rc));
        return -1;
    }
    return 0;
}

int Vessik_Audio_StreamPlayStop(void)
{
    const int rc = zv_aud_player_stop();
    if (rc != 0) {
        AUDIO_LOG("stream stop failed: 0x%x", unsigned(rc));
        return -1;
    }
    return 0;
}

Vessik_JumpInfoStruct Vessik_Audio_Stream_Jump(uint32_t second, Vessik_Stream_Jump_Dir dir)
{
    (void)second;
    (void)dir;
    return Vessik_JumpInfoStruct{0, 0};
}

uint32_t Vessik_Audio_Stream_Seek(uint32_t second)
{
    (void)second;
    return 0xFFFFFFFFu;
}

int Vessik_Audio_Play_Tone(int32_t tone, uint32_t duration)
{
    (void)duration;
    if (tone < 0 || tone > kDualTone)
        return -1;
    if (zv_aud_dtmf_tone_init() != 0)
        return -1;
    // Giving the two-frequency generator 450 Hz twice yields a single tone; numbers 0 to 15 go to
    // the DTMF generator unchanged.
    if (tone == kDualTone)
        return mapped(zv_aud_tone_play(kDualToneHz, kDualToneHz, kToneMs, 1));
    return mapped(zv_aud_dtmf_play(AUDIO_TONE_TYPE_E(tone), kToneMs, 1));
}

int Vessik_Audio_Stop_Tone(void) { return mapped(zv_aud_tone_stop()); }

int Vessik_set_pcm_type(uint8_t type, uint8_t poc_mode)
{
    if (type > 3 || poc_mode > 1)
        return -1;
    return mapped(zv_set_pcm_path(pcm_path_e(type)));
}

Vessik_PCM_HANDLE Vessik_PCM_Open(Vessik_PCM_CONFIG_T *config, uint32_t flags)
{
    if (config == nullptr)
        return nullptr;
    // Blocks the caller, checking every 50 ms with no upper limit, so it must not run in a context
    // that the audio service needs in order to start.
    while (!zv_get_audio_state())
        Vessik_msleep(kAudioWaitMs);
    ZV_PCM_CONFIG_T pcm;
    memset(&pcm, 0, sizeof pcm);
    pcm.channels = config->channels;
    pcm.samplerate = config->samplerate;
    pcm.periodcnt = config->periodcnt;
    // A slot is found before the stream is opened: with four streams open, a fifth call returns
    // NULL here and no stream is left open without an entry.
    const int slot = pcmSlot(nullptr);
    if (slot < 0)
        return nullptr;
    PCM_HANDLE_T handle = zv_pcm_open(&pcm, flags);
    // A handle already in the table is not entered twice, because Vessik_PCM_Close clears one slot
    // and a second copy would still be accepted afterwards.
    if (handle != nullptr && pcmSlot(handle) < 0)
        gPcm[slot] = handle;
    return handle;
}

int Vessik_PCM_Close(Vessik_PCM_HANDLE handle)
{
    const int slot = handle != nullptr ? pcmSlot(handle) : -1;
    if (slot < 0)
        return -1;
    const int rc = zv_pcm_close(handle);
    // The slot is freed whatever the API answered, so a later read or write with this handle is
    // refused.
    gPcm[slot] = nullptr;
    return rc;
}

int Vessik_PCM_Write(Vessik_PCM_HANDLE handle, const void *data, uint32_t count)
{
    if (handle == nullptr || pcmSlot(handle) < 0 || (data == nullptr && count != 0))
        return -1;
    return zv_pcm_write(handle, data, count);
}

int Vessik_PCM_Read(Vessik_PCM_HANDLE handle, void *data, uint32_t count)
{
    if (handle == nullptr || pcmSlot(handle) < 0 || (data == nullptr && count != 0))
        return -1;
    return zv_pcm_read(handle, data, count);
}

int Vessik_Audio_Init(void)
{
    if (zv_get_audio_state())
        return 0;
    zv_audio_init();
    // Success is judged by the service's state after the start call, not by a result of that call.
    return zv_get_audio_state() ? 0 : -1;
}

int vessik_audio_getInitState(void) { return zv_get_audio_state() ? 0 : -1; }

int Vessik_Audio_SetAudioChannle(Vessik_AudOutputType type)
{
    switch (type) {
    case 0:
        return mapped(zv_set_audio_path_receiver());
    case 1:
        return mapped(zv_set_audio_path_earphone());
    case 2:
        return mapped(zv_set_audio_path_speaker());
    default:
        return -1;
    }
}

int Vessik_Audio_SetOutputChannle(Vessik_AudOutputType type) { return mapped(zv_aud_set_output_type(AudOutputType_e(type))); }

int Vessik_Audio_SetInputChannle(Vessik_AudInputType type) { return mapped(zv_aud_set_input_type(AudInputType_e(type))); }

int Vessik_Audio_FilePlayStart(const char *file_name, Vessik_AudPlayerType type, vessik_cb_on_player cb)
{
    // Stored before the start so that the first state already reaches it; it also stays in place
    // for later stream playbacks. NULL turns the forwarding off.
    play_user_cb = cb;
    if (file_name == nullptr)
        return -1;
    return mapped(zv_aud_play_file_start(file_name, AudPlayType_e(type), vessik_audio_play_callback));
}

int Vessik_Audio_FilePlayStop(void) { return mapped(zv_aud_player_stop()); }

int Vessik_Audio_Stream_Pause(void) { return mapped(zv_aud_player_pause()); }

int Vessik_Audio_Stream_Continue(void) { return mapped(zv_aud_player_resume()); }

int Vessik_Audio_SetDSPGainTable(uint32_t profile_id, const int16_t *gain)
{
    if (gain == nullptr || profile_id >= kProfiles)
        return -1;
    // The whole table is checked before the first write, so one bad entry leaves the profile
    // untouched.
    for (unsigned i = 0; i < kLevels; i++) {
        if (gain[i] < kMinGain || gain[i] > kMaxGain)
            return -1;
    }
    for (uint8_t level = 0; level < kLevels; level++) {
        uint32_t dac = 0, alg = 0;
        // The current pair is read first because the setter takes both gains; alg goes back as it
        // was and only dac changes.
        zv_aud_get_icvolume_level_gain(AudPlayType_e(1), AudOutputType_e(profile_id), level, &dac, &alg);
        // The gain becomes half-dB steps above -26 dB: -26 gives 0, 0 gives 52 and 23 gives 98.
        zv_aud_set_icvolume_level_gain(AudPlayType_e(1), AudOutputType_e(profile_id), level,
                                       uint32_t((gain[level] - kMinGain) * 2), alg);
    }
    return 0;
}

int Vessik_Audio_SetVolume(Vessik_AudPlayerType type, Vessik_AudHALSPKLevel level)
{
    return mapped(zv_aud_set_volume(AudPlayType_e(type), level));
}

int Vessik_Audio_GetVolume(Vessik_AudPlayerType type) { return int(zv_aud_get_volume(AudPlayType_e(type))); }

const char *Vessik_Audio_FileNameSet(const char *filename)
{
    static char name[ZV_FILE_NAME_PREFIX_MAX + 1];
    if (filename == nullptr)
        return nullptr;
    // snprintf returns the full length even when it cuts the text, so n below the buffer size
    // means the name fit: "a.wav" gives "UFS:a.wav" and n = 9. The prefix uses four of the
    // ZV_FILE_NAME_PREFIX_MAX characters.
    const int n = snprintf(name, sizeof name, "UFS:%s", filename);
    return n >= 0 && size_t(n) < sizeof name ? name : nullptr;
}

int Vessik_Audio_SetPa(uint32_t gpio)
{
    Vessik_GPIOInitStruct low = {VESSIK_GPIO_OUTPUT, VESSIK_PULL_NONE, 0};
    return Vessik_GPIO_Init(gpio, &low) == 0 ? 0 : -1;
}

int Vessik_Audio_SetPaCallback(Vessik_AudOutputType type, vessik_audio_pa_cb_t cb)
{
    if (cb == nullptr)
        return -1;
    vessik_audio_pa_cb = cb;
    if (type == 0) {
        zv_bind_receiverpa_cb(audio_pa_callback);
        return 0;
    }
    if (type == 2) {
        zv_bind_speakerpa_cb(audio_pa_callback);
        return 0;
    }
    return -1; // the headphone has no amplifier hook
}

int Vessik_headset_init(void) { return -1; }

int Vessik_headset_deinit(void) { return -1; }

int Vessik_headset_plug_status_get(void)
{
    // Starts as 0, out, which is the answer if the call leaves the status unwritten.
    ZV_HEADSET_PLUGSTATUS_E status = ZV_HEADSET_PLUGSTATUS_E(0);
    zv_headset_plug_status_get(&status);
    return int(status);
}

int Vessik_set_mic_channel(uint8_t channel)
{
    if (channel == 1)
        zv_set_audio_path_earphone();
    else if (channel == 0)
        zv_set_audio_path_receiver();
    return 0;
}

int Vessik_start_poc_mode(uint8_t mode) { return zv_aud_start_poc_mode(zv_poc_type_e(mode)); }

int Vessik_stop_poc_mode(void) { return zv_aud_stop_poc_mode(); }

void Vessik_mp3_stream_close_flag(uint8_t value) { (void)value; }

void Vessik_Audio_PCM_para_set(uint32_t samplerate, uint32_t channels)
{
    (void)samplerate;
    (void)channels;
}

} // extern "C"
