/* The open API's audio family: settings, playback, recording and raw PCM. Volume levels 0..11 map onto the
 * audio device's 0..100; the settings record "/config/aud_pa_type.nv"
 * holds the speaker amplifier type, the incoming-call ring type, a
 * notification type and an I2C channel. */
#ifndef ZV_AUDIO_H
#define ZV_AUDIO_H

#include "osi_compiler.h"
#include "osi_api.h"
#include "osi_types.h"

/* Declares the C interface of the audio family, with the enums, records and callback types its
   calls share. Playback, recording and raw PCM each name their source or path with an enum of
   their own, and the numbers do not carry over from one to another. Progress is reported through
   callbacks given at the start of an operation and can also be polled as an AudioStatus_e.
   Settings, volume and gain calls stand beside these and use the same play and output types. */
OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_AUDIO_SUCCESS = 0,
    /* The error codes have bit 31 set, so as a 32-bit int each is negative: 0x84000385 is
       -2080373883. The low part starts at 901 here, at 2000 for the codec codes and at 3000 for
       the headset code. */
    ZV_AUDIO_UNKNOWN_ERROR = (int)0x84000385,
    ZV_AUDIO_INVALID_PARAM = (int)0x84000386,
    ZV_AUDIO_OPER_NOT_SUPPORTED = (int)0x84000387,
    ZV_AUDIO_DEVICE_BUSY = (int)0x84000388,
    ZV_AUDIO_FILE_NOT_EXIST = (int)0x84000389,
    ZV_AUDIO_FREE_SIZE_NOT_ENOUGH = (int)0x8400038A,
    ZV_AUDIO_NO_MEMORY = (int)0x8400038B,
    ZV_AUDIO_SET_PATH_FAIL = (int)0x8400038C,
    ZV_AUDIO_FILE_IN_OPERATION = (int)0x8400038D,
    ZV_AUDIO_ERROR_AUDIO_PATH = (int)0x8400038E,
    ZV_AUDIO_FILE_TYPE_NOT_SUPPORT = (int)0x8400038F,
    ZV_AUDIO_DEVICE_NOT_EXIST = (int)0x84000390,
    ZV_AUDIO_PLAY_FAIL = (int)0x84000391,
    ZV_AUDIO_PARAM_SET_FAIL = (int)0x84000392,
    ZV_AUDIO_OPEN_FILE_FAIL = (int)0x84000393,
    ZV_AUDIO_RECORD_SYS_FAIL = (int)0x84000394,
    ZV_AUDIO_PLAYER_SYS_FAIL = (int)0x84000395,
    ZV_AUDIO_END_FAIL = (int)0x84000396,
    ZV_AUDIO_NOT_INIT = (int)0x84000397,
    ZV_AUDIO_FILE_ERROR = (int)0x84000398,
    ZV_AUDIO_ACTION_FAIL = (int)0x84000399,
    ZV_AUDIO_TONE_NV_SAVE_FAL = (int)0x8400039A,
    ZV_AUDIO_RESAM_ERROR = (int)0x8400039B,
    ZV_AUDIO_REFER_ERROR = (int)0x8400039C,
    ZV_AUDIO_CODEC_WR_FAIL = (int)0x840007D0,
    ZV_AUDIO_CODEC_RD_FAIL = (int)0x840007D1,
    ZV_AUDIO_CODEC_INIT_FAIL = (int)0x840007D2,
    ZV_AUDIO_HEADSET_CB_NULL_ERR = (int)0x84000BB8,
} zv_audio_errcode_e;

typedef enum {
    /* NONE and MAX lie just outside the real types, which are 0 and 1. */
    ZV_AUD_SPKPA_TYPE_NONE = -1,
    ZV_AUD_SPKPA_TYPE_CLASSAB = 0,
    ZV_AUD_SPKPA_TYPE_CLASSD = 1,
    ZV_AUD_SPKPA_TYPE_MAX = 2,
} ZV_AUD_SPKPA_TYPE_E;

typedef enum {
    /* The values fit the uint8_t that the ring type calls and the settings record use. */
    ZV_AUD_RING_NONE = 0,
    ZV_AUD_RING_NOKIA = 1,
    ZV_AUD_RING_DIAL_TONE = 2,
    ZV_AUD_RING_CUSTOMER_DEF = 3,
} ZV_AUD_RING_TYPE_E;

typedef enum {
    /* MIN and MAX are exclusive bounds. The four items between them correspond to the fields of
       zv_audio_nv_t: amplifier type, ring type, notification type and I2C channel. */
    ZV_AUDIO_NV_MIN = -1,
    ZV_AUDIO_NV_INTERNAL_PA = 0,
    ZV_AUDIO_NV_RING_TYPE = 1,
    ZV_AUDIO_NV_NOTIFY_TYPE = 2,
    ZV_AUDIO_NV_IIC_CHANNEL = 3,
    ZV_AUDIO_NV_MAX = 4,
} ZV_AUDIO_NV_E;

typedef enum {
    ZV_OUTPUT_RECEIVER = 0,
    ZV_OUTPUT_HEADPHONE = 1,
    ZV_OUTPUT_SPEAKER = 2,
    ZV_OUTPUT_BLUETOOTH = 3,
    /* A count for range checks, not an output; the input enum below has no such end mark. */
    ZV_OUTPUT_MAX = 4,
} AudOutputType_e;

typedef enum {
    ZV_INPUT_MAINMIC = 0,
    ZV_INPUT_AUXMIC = 1,
    ZV_INPUT_DUALMIC = 2,
    ZV_INPUT_HPMIC_L = 3,
    ZV_INPUT_HPMIC_R = 4,
} AudInputType_e;

typedef enum {
    ZV_AUDIO_NOTIFY_NONE = 0,
    ZV_AUDIO_NOTIFY_SAMPRATE = 1,
    ZV_AUDIO_NOTIFY_MAX = 2,
} ZV_AUDIO_NOTIFY_E;

typedef enum {
    ZV_HEADSET_PLUGSTATUS_OUT = 0,
    ZV_HEADSET_PLUGSTATUS_IN = 1,
} ZV_HEADSET_PLUGSTATUS_E;

typedef enum {
    /* The real types are 1..3. These numbers are not those of AudRecType_e, where 3 is the dual
       call recording and POC is 5. */
    ZV_AUDIO_PLAY_TYPE_NONE = 0,
    ZV_AUDIO_PLAY_TYPE_LOCAL = 1,
    ZV_AUDIO_PLAY_TYPE_VOICE = 2,
    ZV_AUDIO_PLAY_TYPE_POC = 3,
    ZV_AUDIO_PLAY_TYPE_MAX = 4,
} AudPlayType_e;

/* With 0 as mute, levels 1..11 are left for sound. */
#define AUDIOHAL_SPK_MUTE 0
#define AUDIOHAL_SPK_VOL_11 11

/* The settings record, 64 bytes little-endian, stored whole. */
typedef struct {
    /* With a one-byte bool this struct is 51 bytes long and needs no alignment, so it can start at
       offset 2 of the settings record. */
    bool enabled;
    uint8_t reserved[50];
} uac_nv_t;

/* The offsets are 0 for the amplifier type, 1 for the ring type, 2..52 for uac_nv, 56 for the
   notification type and 60 for the I2C channel. Because the record is stored whole, moving or
   resizing a field changes how files already written are read. */
typedef struct {
    uint8_t interal_pa_type;
    uint8_t ring_type;
    uac_nv_t uac_nv;
    /* Fills offsets 53..55, so that the 32-bit notify_type falls on 56 with no hidden padding. */
    uint8_t pad1[3];
    int32_t notify_type;
    uint8_t iic_channel;
    /* Fills offsets 61..63 and brings the record to its 64 bytes. */
    uint8_t pad2[3];
} zv_audio_nv_t;

#define ZV_AUDIO_NV_FILE "/config/aud_pa_type.nv"
#define ZV_AUDIO_TONE_FILE "/config/aud_tone_cfg.nv"

typedef void (*cb_on_speakerpa)(int on);
typedef void (*cb_on_receiverpa)(int on);

int zv_aud_nvm_init(void);
/* The pointer carries neither type nor size, so the compiler cannot check it: what it points to
   has to agree with nv_type. */
int zv_aud_set_nvm(ZV_AUDIO_NV_E nv_type, void *param);
int zv_aud_get_nvm(ZV_AUDIO_NV_E nv_type, void *param);
int zv_aud_get_pa_type(void);
int zv_aud_set_ringtone_type(uint8_t type);
uint8_t zv_aud_get_ringtone_type(void);
/* The tone gain of "/config/aud_tone_cfg.nv" (8192 without the file). */
uint32_t zv_aud_get_tone_gain(void);
void zv_audio_notify_handler(ZV_AUDIO_NOTIFY_E type, void *param);

/* The converted volume comes back through res; the return value is separate from it, here and in
   the reverse conversion. */
int zv_volume_to_dravik_vol(uint32_t volume, uint32_t *res);
int tesmar_volume_to_zv_vol(uint32_t volume, uint32_t *res);
int zv_aud_set_volume(AudPlayType_e type, uint32_t volume);
uint32_t zv_aud_get_volume(AudPlayType_e type);
int zv_set_volume(uint32_t vol);
uint32_t zv_get_volume(void);

int zv_aud_set_output_type(AudOutputType_e output_type);
int zv_aud_set_input_type(AudInputType_e input_type);
int zv_set_audio_path_speaker(void);
int zv_set_audio_path_earphone(void);
int zv_set_audio_path_receiver(void);

void zv_bind_speakerpa_cb(cb_on_speakerpa cb);
void zv_bind_receiverpa_cb(cb_on_receiverpa cb);
void zv_ext_pa_ctrl(uint32_t path, uint32_t on);

/* The gain-calibration lock (created by the audio family's start-up). */
void zv_aud_gain_init(void);
int zv_aud_set_calib_real_time(bool real_time);
bool zv_aud_get_calib_real_time(void);
int zv_get_calibtool_aud_path(AudOutputType_e out_type);
/* In this pair the DAC gain is unsigned and the other gain is signed, both 16 bits, and the volume
   comes last. */
int zv_get_icvolume_gain(uint8_t mode, uint8_t path, uint16_t *dacGain, int16_t *algGain, uint8_t vol);
int zv_set_icvolume_gain(uint8_t mode, uint8_t path, uint16_t dacGain, int16_t algGain, uint8_t vol);
/* Here both gains are uint32_t and the level comes before them. A negative gain from the calls
   above changes on the way: -1 passed here arrives as 0xFFFFFFFF. */
int zv_aud_set_icvolume_level_gain(AudPlayType_e play_mode, AudOutputType_e out_type, uint8_t level,
                                   uint32_t dac_gain, uint32_t alg_gain);
int zv_aud_get_icvolume_level_gain(AudPlayType_e play_mode, AudOutputType_e out_type, uint8_t level,
                                   uint32_t *dac_gain, uint32_t *alg_gain);

/* The plug state comes back through the pointer, not as the return value. */
int zv_headset_plug_status_get(ZV_HEADSET_PLUGSTATUS_E *plug_status);

/* ---- playback, recording and call-audio hooks ---- */

typedef enum {
    /* Passed to cb_on_player. The numbers differ from enum_aud_record_state: 1 is pause here and
       data there, 2 is finished here and pause there, so one handler cannot treat both alike. */
    AUD_PLAYER_ERROR = -1,
    AUD_PLAYER_START = 0,
    AUD_PLAYER_PAUSE = 1,
    AUD_PLAYER_FINISHED = 2,
    AUD_PLAYER_CLOSE = 3,
    AUD_PLAYER_RESUME = 4,
} enum_aud_player_state;

typedef enum {
    /* The polled state has numbers of its own: pause is 2 here but 1 in the player callback, and
       finished is 3 here but 2 there. */
    ZV_AUDIO_STATUS_IDLE = 0,
    ZV_AUDIO_STATUS_RUNNING = 1,
    ZV_AUDIO_STATUS_PAUSE = 2,
    ZV_AUDIO_STATUS_FINISHED = 3,
} AudioStatus_e;

typedef enum {
    ZV_POC_TYPE_HALF_DUPLEX = 0,
    ZV_POC_TYPE_FULL_DUPLEX = 1,
} zv_poc_type_e;

typedef enum {
    AUD_CBID_PLAYER_LOCAL = 0,
    AUD_CBID_PLAYER_CALL = 1,
    AUD_CBID_RECORDER_LOCAL = 2,
    AUD_CBID_RECORDER_CALL = 3,
} AudCallbackID_e;

typedef enum {
    AUD_RECORD_ERROR = -1,
    AUD_RECORD_START = 0,
    /* The state that goes with a block of recorded data; the others tell of a change in the
       recording. */
    AUD_RECORD_DATA = 1,
    AUD_RECORD_PAUSE = 2,
    AUD_RECORD_CLOSE = 3,
    AUD_RECORD_RESUME = 4,
    AUD_RECORD_CALL_INT = 5,
} enum_aud_record_state;

/* Values 1..5 are the media framework's stream formats. */
typedef enum {
    ZV_AUDIO_FORMAT_UNKNOWN = 0,
    ZV_AUDIO_FORMAT_PCM = 1,
    ZV_AUDIO_FORMAT_WAVPCM = 2,
    ZV_AUDIO_FORMAT_MP3 = 3,
    ZV_AUDIO_FORMAT_AMRNB = 4,
    ZV_AUDIO_FORMAT_AMRWB = 5,
    /* This and the next value lie outside the framework's numbers, so a plain cast to its format
       type is right for 1..5 only. */
    ZV_AUDIO_FORMAT_AAC = 6,
    ZV_AUDIO_FORMAT_PCM_16K = 7,
} AudStreamFormat_e;

typedef enum {
    ZV_REC_TYPE_NONE = 0,
    ZV_REC_TYPE_MIC = 1,
    ZV_REC_TYPE_VOICE = 2,      /* the call, both directions mixed */
    ZV_REC_TYPE_VOICE_DUAL = 3,
    ZV_REC_TYPE_DEBUG_DUMP = 4,
    ZV_REC_TYPE_POC = 5,
    ZV_REC_TYPE_VOICE_DL = 6,   /* the call's downlink */
    ZV_REC_TYPE_MAX = 7,
} AudRecType_e;

typedef enum {
    /* The path of raw PCM, numbered apart from AudRecType_e: the call's downlink is 4 here and 6
       there, POC is 3 here and 5 there. */
    ZV_PCM_NONE = 0,
    ZV_PCM_LOCAL = 1,
    ZV_PCM_VOICE_CALL = 2,
    ZV_PCM_POC = 3,
    ZV_PCM_VOICE_DL = 4,
    ZV_PCM_MAX = 5,
} pcm_path_e;

/* PCM open flags. */
#define ZV_PCM_FLAG_BLOCK 0x01
/* The flags are separate bits to be combined with OR: blocking playback is 0x01 | 0x08 = 0x09. */
#define ZV_PCM_FLAG_CAPTURE 0x04
#define ZV_PCM_FLAG_PLAYBACK 0x08

typedef enum {
    /* The names give the bit rate in units of 10 bit/s, so 1265 is 12.65 kbit/s. As 0 means none,
       each value is one above the codec's own mode number: 12.65 kbit/s is 3 here and mode 2 in
       AMR-WB. */
    AMRWB_MODE_NONE = 0,
    AMRWB_MODE_660 = 1,
    AMRWB_MODE_885 = 2,
    AMRWB_MODE_1265 = 3,
    AMRWB_MODE_1425 = 4,
    AMRWB_MODE_1585 = 5,
    AMRWB_MODE_1825 = 6,
    AMRWB_MODE_1985 = 7,
    AMRWB_MODE_2305 = 8,
    AMRWB_MODE_2385 = 9,
    AMRWB_MODE_MAX = 10,
} amrwb_mode_e;

typedef enum {
    /* Also one above the codec's mode number: 12.2 kbit/s is 8 here and mode 7 in AMR-NB. */
    AMRNB_MODE_NONE = 0,
    AMRNB_MODE_475 = 1,
    AMRNB_MODE_515 = 2,
    AMRNB_MODE_590 = 3,
    AMRNB_MODE_670 = 4,
    AMRNB_MODE_740 = 5,
    AMRNB_MODE_795 = 6,
    AMRNB_MODE_1020 = 7,
    AMRNB_MODE_1220 = 8,
    AMRNB_MODE_MAX = 9,
} amrnb_mode_e;

typedef struct {
    /* Held in one byte; the compiler adds three more before reserved, which makes the struct 12
       bytes long. */
    uint8_t amrwb_mode; /* amrwb_mode_e */
    int32_t reserved[2];
} zv_amrwb_param_t;

typedef struct {
    uint8_t amrnb_mode; /* amrnb_mode_e */
    int32_t reserved[2];
} zv_amrnb_param_t;

/* Has the same layout as zv_aud_config, but is a separate type for the PCM open calls; the
   recording calls take the other one. */
typedef struct {
    uint32_t channels;
    uint32_t samplerate;
    uint32_t periodcnt; /* not used */
    zv_amrwb_param_t amrwb_param;
    zv_amrnb_param_t amrnb_param;
} ZV_PCM_CONFIG_T;

typedef struct {
    uint32_t channels;
    uint32_t samplerate;
    uint32_t len_size; /* not used */
    zv_amrwb_param_t amrwb_param;
    zv_amrnb_param_t amrnb_param;
} zv_aud_config;

/* The address of the play or of the record context. */
typedef void *PCM_HANDLE_T;

/* Tone ids of zv_aud_dtmf_play: the DTMF digits 0..9, A..D, then
 * 941/1477 Hz, 941/1209 Hz and three single tones. */
typedef enum {
    /* Digits equal their tone id, so '7' - '0' = 7 is already the tone; the letters A..D follow as
       10..13. */
    AUDIOHAL_DTMF_0 = 0,
    AUDIOHAL_DTMF_1,
    AUDIOHAL_DTMF_2,
    AUDIOHAL_DTMF_3,
    AUDIOHAL_DTMF_4,
    AUDIOHAL_DTMF_5,
    AUDIOHAL_DTMF_6,
    AUDIOHAL_DTMF_7,
    AUDIOHAL_DTMF_8,
    AUDIOHAL_DTMF_9,
    AUDIOHAL_DTMF_A,
    AUDIOHAL_DTMF_B,
    AUDIOHAL_DTMF_C,
    AUDIOHAL_DTMF_D,
    /* The '#' key; the next one is '*'. zorv_DtmfCharToTone gives 14 and 15 for them. */
    AUDIOHAL_DTMF_P, /* 941/1477 Hz */
    AUDIOHAL_DTMF_S, /* 941/1209 Hz */
    AUDIOHAL_DTMF_E, /* 1400 Hz */
    AUDIOHAL_DTMF_F, /* 2300 Hz */
    AUDIOHAL_DTMF_G, /* 1000 Hz */
    /* One past the last tone, 19, and not a tone itself. */
    AUDIOHAL_DTMF_MAX,
} AUDIO_TONE_TYPE_E;

/* The player's state comes with each call, so one function serves for data, progress and errors. */
typedef int (*cb_on_player)(char *data, int len, enum_aud_player_state state);
/* A non-zero return refuses the data: the recording ends with an error. */
typedef int (*cb_on_record)(char *data, int len, enum_aud_record_state state);
typedef void (*cb_on_ring_tone)(int on);
typedef void (*cb_on_audio_dump)(const uint8_t *data, uint32_t len);
typedef void (*zv_tonedet_cb_t)(uint8_t key);

/* Called once by the maker's start-up thread. */
void zv_audio_init(void);
bool zv_get_audio_state(void);
AudioStatus_e zv_aud_get_play_state(void);
AudioStatus_e zv_aud_get_record_state(void);

int zv_aud_play_file_start(const char *file_name, AudPlayType_e type, cb_on_player play_cb);
/* Coded audio handed over in one or more calls; zv_aud_data_done marks
 * its end. */
int zv_aud_play_stream_start(AudStreamFormat_e format, const void *buf, uint32_t size, AudPlayType_e type,
                             cb_on_player play_cb);
/* The stream can come in several pieces, and no single start call tells which is the last; this
   call does. */
int zv_aud_data_done(void);
int zv_aud_player_pause(void);
int zv_aud_player_resume(void);
int zv_aud_player_stop(void);

/* Tones on the module's output: zv_aud_dtmf_tone_init before each tone,
 * durations in ms. */
int zv_aud_dtmf_tone_init(void);
/* The tone comes first in time and in the arguments, the silence after it. */
int zv_aud_dtmf_play(AUDIO_TONE_TYPE_E tone, uint32_t duration, uint32_t silence);
int zv_aud_tone_play(uint16_t f1, uint16_t f2, uint32_t duration, uint32_t silence);
int zv_aud_tone_stop(void);

int zv_aud_record_file_start(const char *file_name, zv_aud_config *config, AudRecType_e type,
                             cb_on_record record_cb);
/* There is no file name here, so the data can reach the caller only through record_cb. */
int zv_aud_record_stream_start_ex(zv_aud_config *config, AudRecType_e type, AudStreamFormat_e format,
                                  cb_on_record record_cb);
int zv_aud_record_stop(void);

/* Raw PCM; the handle is NULL when refused. */
int zv_set_pcm_path(pcm_path_e type);
/* Takes neither format nor path; zv_set_pcm_path names the path in a call of its own, while
   zv_aud_pcm_open takes both as arguments. */
PCM_HANDLE_T zv_pcm_open(ZV_PCM_CONFIG_T *config, uint32_t flags);
PCM_HANDLE_T zv_aud_pcm_open(ZV_PCM_CONFIG_T *config, AudStreamFormat_e format, uint32_t flags, pcm_path_e type);
int zv_pcm_write(PCM_HANDLE_T handle, const void *data, uint32_t count);
int zv_pcm_read(PCM_HANDLE_T handle, void *data, uint32_t count);
int zv_pcm_close(PCM_HANDLE_T handle);
int zv_pcm_buffer_reset(PCM_HANDLE_T handle);

/* The audio dump: every block the audio device records, in multiples of
 * 12 bytes, to `cb` on "zv_audio_dump" while enabled. */
int zv_aud_dump_set(bool enable, cb_on_audio_dump cb);
void zorv_aud_data_arrive(const void *buf, uint32_t size);

int zv_aud_tone_detect_set_cb(zv_tonedet_cb_t func);
/* Carries only the on/off switch; the function that receives the detected keys is given separately
   with zv_aud_tone_detect_set_cb. */
int zv_aud_tone_detect(bool en);
int zv_set_record_samplerate(uint32_t samp);
int zv_aud_start_poc_mode(zv_poc_type_e poc_type);
int zv_aud_stop_poc_mode(void);

/* Call control's ring hooks and call-event hook. */
void zv_audio_start_ring_handler(void);
void zv_audio_stop_ring_handler(void);
void zv_aud_bind_ring_tone_cb(cb_on_ring_tone cb);
int AudEventCb(const osiEvent_t *event);
/* '0'..'9' 0..9, 'A'..'D' (either case) 10..13, '#' 14, '*' 15, 'E'..'G'
 * (either case) 16..18, anything else -1. */
int zorv_DtmfCharToTone(char c);

OSI_EXTERN_C_END

#endif
