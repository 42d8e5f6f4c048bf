/* The audio device: the one object on this processor that drives the
 * modem's audio DSP. It keeps the audio settings (and their file), accounts
 * the audio clock users, maps volumes to DSP levels and carries out every
 * DSP request by waiting for the status the DSP confirms it with. PCM moves
 * to and from the DSP through the shared region "audio_sm" (audio_shmem.h):
 * a play source feeds the input ring, a record sink is fed from it. */
#ifndef AUDIO_DEVICE_H
#define AUDIO_DEVICE_H

#include "audio_frame.h"
#include "cfw_audio.h"
#include "osi_api.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    AUDEV_OUTPUT_RECEIVER = 0,
    AUDEV_OUTPUT_HEADPHONE = 1,
    AUDEV_OUTPUT_SPEAKER = 2,
    AUDEV_OUTPUT_BLUETOOTH = 3,
} audevOutput_t;

typedef enum {
    AUDEV_INPUT_MAINMIC = 0,
    AUDEV_INPUT_AUXMIC = 1,
    AUDEV_INPUT_DUALMIC = 2,
    AUDEV_INPUT_HPMIC_L = 3,
    AUDEV_INPUT_HPMIC_R = 4,
} audevInput_t;

typedef enum {
    AUDEV_CLK_USER_VOICE = 0x01,
    AUDEV_CLK_USER_TONE = 0x02,
    AUDEV_CLK_USER_PLAY = 0x04,
    AUDEV_CLK_USER_RECORD = 0x08,
    AUDEV_CLK_USER_LOOPBACK = 0x10,
    AUDEV_CLK_USER_PLAYTEST = 0x20,
    AUDEV_CLK_USER_POC = 0x40,
    AUDEV_CLK_USER_KTDETECT = 0x80,
} audevClkUser_t;

typedef enum {
    SND_BT_WORK_MODE_NB = 0,
    SND_BT_WORK_MODE_WB = 1,
    SND_BT_WORK_MODE_NO = 2,
} SND_BT_WORK_MODE_T;

typedef enum {
    AUDEV_PLAY_TYPE_LOCAL = 1,
    AUDEV_PLAY_TYPE_VOICE = 2,
    AUDEV_PLAY_TYPE_POC = 3,
} audevPlayType_t;

typedef enum {
    AUDEV_RECORD_TYPE_MIC = 1,
    AUDEV_RECORD_TYPE_VOICE = 2,
    AUDEV_RECORD_TYPE_VOICE_DUAL = 3,
    AUDEV_RECORD_TYPE_DEBUG_DUMP = 4,
    AUDEV_RECORD_TYPE_POC = 5,
    AUDEV_RECORD_TYPE_VOICE_DL = 6,
} audevRecordType_t;

typedef enum {
    AUDEV_PLAY_EVENT_FINISH = 1,
} audevPlayEvent_t;

typedef enum {
    AUDEV_RECORD_EVENT_FINISH = 1,
} audevRecordEvent_t;

/* The persisted settings. */
typedef struct {
    uint8_t indev;  /* audevInput_t */
    uint8_t outdev; /* audevOutput_t */
    uint8_t voice_vol;
    uint8_t play_vol;
    bool out_mute;
    uint32_t sample_rate; /* record and push-to-talk: 8000 or 16000 */
    uint8_t sample_interval;
    uint8_t ext_i2s_en;
    bool ktdetect_en;
} audevSetting_t;

#define AUDEV_SETTINGS_PATH "/nvm/audio_device.nv"

/* A play source: get_frame fills at most `size` bytes of 16-bit PCM and
 * returns the count, 0 when nothing is ready yet, -1 on error or end; it
 * may set AUFRAME_FLAG_END in frame->flags. */
typedef struct {
    int (*get_frame)(void *ctx, auFrame_t *frame, uint8_t *buf, unsigned size);
    void (*handle_event)(void *ctx, audevPlayEvent_t event);
} audevPlayOps_t;

/* A record sink: put_frame returns false on an error (the sink then gets
 * AUDEV_RECORD_EVENT_FINISH once and later data is dropped). */
typedef struct {
    bool (*put_frame)(void *ctx, const auFrame_t *frame);
    void (*handle_event)(void *ctx, audevRecordEvent_t event);
} audevRecordOps_t;

/* What the layers above provide: the speaker power-amplifier type, the
 * external amplifier switch, sample-rate notifications, the platform's
 * I2S1 bit-clock routine and the recorded-data tap (back to slave on serial interface 1 when idle).
 * Absent hooks are skipped (the amplifier type is then 0). */
typedef struct {
    uint32_t (*pa_type)(void);
    void (*ext_pa_ctrl)(uint32_t outdev, bool on);
    void (*notify_samprate)(uint32_t rate);
    void (*set_i2s1_bck)(void);
    /* Every block of PCM a record hands to its sink (the audio dump). */
    void (*record_data)(const void *buf, uint32_t size);
} audevHooks_t;
void audevSetHooks(const audevHooks_t *hooks);

/* Creates the device, once per boot, when the modem side is up (a missing
 * "audio_sm" region stops the system); true. */
bool audevInit(uint32_t task_prio);
bool audevIsReady(void);
void audevResetSettings(void);
osiMutex_t *audevMutex(void);
void zorv_audio_device_lock(bool lock);

bool audevSetOutput(audevOutput_t dev);
audevOutput_t audevGetOutput(void);
bool audevSetInput(audevInput_t dev);
audevInput_t audevGetInput(void);
bool audevSetVoiceVolume(unsigned vol);
unsigned audevGetVoiceVolume(void);
bool audevSetPlayVolume(unsigned vol);
unsigned audevGetPlayVolume(void);
bool audevSetRecordSampleRate(uint32_t rate);
/* A copy of the settings now in effect. */
void audevGetSettings(audevSetting_t *out);
/* The audio uses running now (audevClkUser_t bits). */
uint32_t audevClkUsers(void);

void zorv_aif_set_i2sbck(void);

/* The DSP level (0..15) of a volume 0..100. */
unsigned audevVolumeToLevel(unsigned vol, bool mute);

bool audevStartPlayV2(audevPlayType_t type, const audevPlayOps_t *play_ops, void *play_ctx, const auFrame_t *frame);
bool audevStopPlayV2(void);
bool audevStopPlay(void);
unsigned audevPlayRemainTime(void);
void zorv_buffer_reset(void);
bool audevStartRecord(audevRecordType_t type, const audevRecordOps_t *rec_ops, void *rec_ctx);
bool audevStopRecord(void);

/* Call audio, tones, push-to-talk and Bluetooth voice on the DSP's voice
 * path. Tone ids go to the DSP unchanged. */
typedef enum {
    AUDEV_TONE_DTMF_0 = 0,
    AUDEV_TONE_DTMF_1 = 1,
    AUDEV_TONE_DTMF_2 = 2,
    AUDEV_TONE_DTMF_3 = 3,
    AUDEV_TONE_DTMF_4 = 4,
    AUDEV_TONE_DTMF_5 = 5,
    AUDEV_TONE_DTMF_6 = 6,
    AUDEV_TONE_DTMF_7 = 7,
    AUDEV_TONE_DTMF_8 = 8,
    AUDEV_TONE_DTMF_9 = 9,
    AUDEV_TONE_DTMF_A = 10,
    AUDEV_TONE_DTMF_B = 11,
    AUDEV_TONE_DTMF_C = 12,
    AUDEV_TONE_DTMF_D = 13,
    AUDEV_TONE_DTMF_SHARP = 14,
    AUDEV_TONE_DTMF_STAR = 15,
    AUDEV_TONE_DIAL = 16,
    AUDEV_TONE_SUBSCRIBER_BUSY = 17,
    AUDEV_TONE_RADIO_PATHACKNOWLEDGEMENT = 18,
    AUDEV_TONE_CALL_DROPPED = 19,
} audevTone_t;

typedef enum {
    AU_BT_VOICE_WORK_MODE_NB = 0,
    AU_BT_VOICE_WORK_MODE_WB = 1,
    AU_BT_VOICE_WORK_MODE_NO = 2,
} auBtVoiceWorkMode_t;

/* Push-to-talk direction words in traceDataFlag. */
#define AUDEV_POC_FULL_DUPLEX 0x1100u
#define AUDEV_POC_LISTEN 0x1000u
#define AUDEV_POC_TALK 0x100u

bool audevStartVoice(void);
bool audevStopVoice(void);
/* On the modem's call-audio restart indication. */
bool audevRestartVoice(void);
/* duration in ms; 0 plays nothing. */
bool audevPlayTone(audevTone_t tone, unsigned duration);
/* Blocks until the tone has ended; always true. */
bool audevStopTone(void);
bool audevStartPocMode(bool duplexmode);
bool audevStopPocMode(void);
/* 1 talk, 2 listen. */
bool audevPocModeSwitch(uint8_t mode);
bool audevBtVoiceSetWorkMode(auBtVoiceWorkMode_t workmode);
bool audevBtVoiceStart(void);
bool audevBtVoiceStop(void);

/* Key-tone detection on the call downlink: the consumer receives the
 * downlink PCM (8000 Hz mono, pieces of at most 160 samples) on the
 * "audio" thread with the device lock held. */
typedef void (*audevKtdetectCB_t)(const int16_t *data, unsigned samples);
void audevSetKtdetectCB(audevKtdetectCB_t cb);
bool audevSetKtdetectEnable(bool en);
bool audevIsKtdetectEnable(void);

OSI_EXTERN_C_END

#endif
