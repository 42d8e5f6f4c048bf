/* The recorder, the record-side twin of the player: it is the audio
 * device's record sink and encodes every PCM frame it receives through an
 * encoder into a writer. And the tone generator: one or two sine tones
 * with an on/off cadence as 16-bit PCM frames. */
#ifndef AUDIO_RECORDER_H
#define AUDIO_RECORDER_H

#include "audio_codec.h"
#include "audio_device.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    AURECORDER_STATUS_IDLE = 0,
    AURECORDER_STATUS_RECORD = 1,
    AURECORDER_STATUS_PAUSE = 2,
    AURECORDER_STATUS_FINISHED = 3,
} auRecorderStatus_t;

typedef enum {
    AURECORDER_EVENT_FINISHED = 1,
} auRecorderEvent_t;

typedef struct auRecorder auRecorder_t;
typedef void (*auRecorderEventCallback_t)(void *ctx, auRecorderEvent_t event);

/* NULL when the audio device is not up or memory is short. */
auRecorder_t *auRecorderCreate(void);
void auRecorderSetEventCallback(auRecorder_t *d, auRecorderEventCallback_t cb, void *ctx);
/* Only from IDLE; false (nothing left allocated) on any failure. */
bool auRecorderStartPipe(auRecorder_t *d, audevRecordType_t type, auStreamFormat_t format,
                         const auEncoderParamSet_t *params, osiPipe_t *pipe);
bool auRecorderStop(auRecorder_t *d);
void auRecorderDelete(auRecorder_t *d);
auRecorderStatus_t auRecorderGetStatus(auRecorder_t *d);

typedef struct {
    uint32_t sample_rate;
    uint32_t gain; /* 0..16384, 16384 full scale */
    uint32_t sample_count;
    uint32_t tone_sample_count;    /* all ones: endless */
    uint32_t silence_sample_count; /* all ones: endless */
    uint32_t freq1, freq2;
    uint32_t phase1, phase2; /* 22 bits: 0x400000 is one period */
    uint32_t phase_step1, phase_step2;
} auToneGen_t;

#define AUTONEGEN_ENDLESS 0xFFFFFFFFu

auToneGen_t *auToneGenCreate(uint32_t sample_rate);
void auToneGenDelete(auToneGen_t *d);
/* period and silence in ms (AUTONEGEN_ENDLESS: endless). */
bool auToneGenStart(auToneGen_t *d, uint32_t gain, uint32_t freq1, uint32_t freq2, uint32_t period,
                    uint32_t silence);
/* Appends samples after frame->bytes within a budget of `bytes`; returns
 * the bytes appended (0 with AUFRAME_FLAG_END once tone and silence are
 * over), -1 for a null generator or frame. */
int auToneGenSamples(auToneGen_t *d, auFrame_t *frame, unsigned bytes);
/* The generator's sine of a 22-bit phase, as a signed 16-bit value. */
int16_t auToneGenSin(uint32_t phase);

OSI_EXTERN_C_END

#endif
