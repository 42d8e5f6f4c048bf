/* The audio calls between this processor and the modem's DSP: the records
 * the calls carry (copied whole, in their C layout) and the three entry
 * points the modem calls back when its codec changes state, a tone ends or
 * the voice coder changes. */
#ifndef CFW_AUDIO_H
#define CFW_AUDIO_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* The DSP's interface: the output device number (receiver 0, ear piece or
 * headphone 1, loud speaker 2, Bluetooth 3). */
typedef enum {
    AUD_ITF_RECEIVER = 0,
    AUD_ITF_EAR_PIECE = 1,
    AUD_ITF_LOUD_SPEAKER = 2,
    AUD_ITF_BLUETOOTH = 3,
} AUD_ITF_T;

typedef struct {
    uint32_t inputType;
    uint32_t inputCircuityType;
    uint32_t inputPath;
    uint32_t linePath;
    uint32_t spkpaType;
} AUD_DEVICE_CFG_EXT_T;

typedef struct {
    uint32_t spkLevel;
    uint32_t micLevel;
    uint32_t sideLevel;
    uint32_t toneLevel;
    uint32_t appMode;
} AUD_LEVEL_T;

typedef struct {
    uint32_t startAddress;
    uint16_t length;
    uint32_t sampleRate;
    uint32_t channelNb;
    uint32_t voiceQuality;
    uint32_t playSyncWithRecord;
    uint32_t halfHandler;
    uint32_t endHandler;
} HAL_AIF_STREAM_T;

typedef struct {
    uint32_t spkLevel;
    uint32_t micLevel;
    uint32_t sideLevel;
    uint32_t toneLevel;
    uint16_t encMute;
    uint16_t decMute;
} VOIS_AUDIO_CFG_T;

typedef enum {
    AUD_NULL = 0,
    CODEC_STREAM_START_BEGIN = 1,
    CODEC_STREAM_START_DONE = 2,
    CODEC_STREAM_STOP_BEGIN = 3,
    CODEC_STREAM_STOP_DONE = 4,
    CODEC_RECORD_START_BEGIN = 5,
    CODEC_RECORD_START_DONE = 6,
    CODEC_RECORD_STOP_BEGIN = 7,
    CODEC_RECORD_STOP_DONE = 8,
    CODEC_VOIS_START_BEGIN = 9,
    CODEC_VOIS_START_DONE = 10,
    CODEC_VOIS_STOP_BEGIN = 11,
    CODEC_VOIS_STOP_DONE = 12,
    ZSP_START_BEGIN = 13,
    ZSP_START_DONE = 14,
    ZSP_STOP_BEGIN = 15,
    ZSP_STOP_DONE = 16,
    AUD_CODEC_SETUP_BEGIN = 17,
    AUD_CODEC_SETUP_DONE = 18,
    VOIS_SETUP_BEGIN = 19,
    VOIS_SETUP_DONE = 20,
    AUD_TESTMODE_SETUP_BEGIN = 21,
    AUD_TESTMODE_SETUP_DONE = 22,
} AUD_CP_STATUS_E;

/* Called on "rpc" by the modem. Until the audio device exists they keep
 * what the modem reported (audCpStatusLast and the counters below), which
 * is what the device will wait on. */
void AUD_SetCodecOpStatus(AUD_CP_STATUS_E status);
void AUD_ToneStopEnd(void);
void AUD_VoiceCoderChangeInd(void);

/* The audio device above registers where the three reports go; each hook
 * runs on "rpc" after the report was recorded. NULL hooks are skipped. */
typedef struct {
    void (*codec_status)(AUD_CP_STATUS_E status);
    void (*tone_end)(void);
    void (*coder_change)(void);
} audCpHooks_t;
void audCpSetHooks(const audCpHooks_t *hooks);

/* What the modem reported so far in this boot. */
AUD_CP_STATUS_E audCpStatusLast(void);
uint32_t audToneEndCount(void);
uint32_t audVoiceCoderChangeCount(void);

OSI_EXTERN_C_END

#endif
