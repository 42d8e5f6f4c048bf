/* Audio of the application image: 0 or -1 unless said otherwise. Player and
 * power-amplifier callbacks run in the audio service's context. */
#ifndef VESSIK_AUDIO_H
#define VESSIK_AUDIO_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef uint8_t Vessik_AudPlayerType;  /* 0 none, 1 local, 2 voice, 3 push-to-talk */
typedef uint8_t Vessik_AudOutputType;  /* 0 receiver, 1 headphone, 2 speaker */
typedef uint8_t Vessik_AudInputType;   /* 0 main, 1 auxiliary, 2 dual, 3/4 headset left/right */
typedef uint8_t Vessik_AudHALSPKLevel; /* 0 mute, 1..11 */

/* (data, length, state: -1 error, 0 start, 1 pause, 2 finished, 3 close, 4 resume). */
typedef int (*vessik_cb_on_player)(char *data, int len, int state);
typedef void (*vessik_audio_pa_cb_t)(uint8_t on);

int Vessik_Audio_Init(void);
int vessik_audio_getInitState(void);
int Vessik_Audio_SetAudioChannle(Vessik_AudOutputType type);
int Vessik_Audio_SetOutputChannle(Vessik_AudOutputType type);
int Vessik_Audio_SetInputChannle(Vessik_AudInputType type);
int Vessik_Audio_FilePlayStart(const char *file_name, Vessik_AudPlayerType type, vessik_cb_on_player cb);
int Vessik_Audio_FilePlayStop(void);
int Vessik_Audio_Stream_Pause(void);
int Vessik_Audio_Stream_Continue(void);
/* 12 gains in dB, -26..23 each; profile 0..4. */
int Vessik_Audio_SetDSPGainTable(uint32_t profile_id, const int16_t *gain);
int Vessik_Audio_SetVolume(Vessik_AudPlayerType type, Vessik_AudHALSPKLevel level);
int Vessik_Audio_GetVolume(Vessik_AudPlayerType type);
/* "UFS:" and the name (one buffer of the layer, replaced by the next call);
 * NULL when the name is too long for a file name. */
const char *Vessik_Audio_FileNameSet(const char *filename);
int Vessik_Audio_SetPa(uint32_t gpio);
int Vessik_Audio_SetPaCallback(Vessik_AudOutputType type, vessik_audio_pa_cb_t cb);
int Vessik_headset_init(void);
int Vessik_headset_deinit(void);
int Vessik_headset_plug_status_get(void); /* 0 out, 1 in */
int Vessik_set_mic_channel(uint8_t channel);
int Vessik_start_poc_mode(uint8_t mode);
int Vessik_stop_poc_mode(void);
void Vessik_mp3_stream_close_flag(uint8_t value);
void Vessik_Audio_PCM_para_set(uint32_t samplerate, uint32_t channels);

OSI_EXTERN_C_END

#endif
