/* A player: one stream at a time, from a file or a byte pipe, in any format
 * of audio_codec.h, to one of the audio device's play types. Its own work
 * queue decodes into an 8192-byte PCM pipe; the device's ring service pulls
 * the PCM out of the pipe. */
#ifndef AUDIO_PLAYER_H
#define AUDIO_PLAYER_H

#include "audio_codec.h"
#include "audio_device.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    AUPLAYER_STATUS_IDLE = 0,
    AUPLAYER_STATUS_PLAY = 1,
    AUPLAYER_STATUS_PAUSE = 2,
    AUPLAYER_STATUS_FINISHED = 3,
} auPlayerStatus_t;

typedef enum {
    AUPLAYER_EVENT_FINISHED = 1,
    AUPLAYER_EVENT_PLAY_ERR = 2,
} auPlayerEvent_t;

typedef enum {
    AUFRAME_DATA = 0,
    AUFRAME_NO_DATA = 1,
    AUFRAME_END = 2,
    AUFRAME_ERROR = 3,
} auFrameStatus_t;

typedef struct auPlayer auPlayer_t;
typedef void (*auPlayerEventCallback_t)(void *ctx, auPlayerEvent_t event);

/* NULL when the audio device is not up or resources are short. */
auPlayer_t *auPlayerCreate(void);
void auPlayerSetEventCallback(auPlayer_t *d, auPlayerEventCallback_t cb, void *ctx);
bool auPlayerStartFileV2(auPlayer_t *d, audevPlayType_t type, auStreamFormat_t format,
                         const auDecoderParamSet_t *params, const char *fname);
bool auPlayerStartPipeV2(auPlayer_t *d, audevPlayType_t type, auStreamFormat_t format,
                         const auDecoderParamSet_t *params, osiPipe_t *pipe);
bool auPlayerPause(auPlayer_t *d);
bool auPlayerResume(auPlayer_t *d);
/* Always true; returns when the player's work has ended. */
bool auPlayerStop(auPlayer_t *d);
void auPlayerDelete(auPlayer_t *d);
/* Milliseconds played, 0 in IDLE. */
unsigned auPlayerPlayTime(auPlayer_t *d);
auPlayerStatus_t auPlayerGetStatus(auPlayer_t *d);
auReader_t *auPlayerGetReader(auPlayer_t *d);

OSI_EXTERN_C_END

#endif
