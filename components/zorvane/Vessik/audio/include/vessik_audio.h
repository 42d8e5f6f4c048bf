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

/* 0 unknown, 1 PCM, 2 WAV PCM, 3 MP3, 4 AMR-NB, 5 AMR-WB, 6 AAC; 7 M4A, 8 TS,
 * 9 FLV and 10 RTMP are not played or recorded here. */
typedef uint8_t Vessik_AudStreamFormat;
typedef uint8_t Vessik_AudRecordType; /* 0 none, 1 microphone, 2 voice: always the microphone */
typedef uint8_t Vessik_Stream_Jump_Dir; /* 0 forward, 1 back */

typedef struct {
    uint8_t amrwb_mode; /* 1..9: 6.60 .. 23.85 kbit/s */
    int32_t reserved[2];
} Vessik_AmrwbParam;

typedef struct {
    uint8_t amrnb_mode; /* 1..8: 4.75 .. 12.2 kbit/s */
    int32_t reserved[2];
} Vessik_AmrnbParam;

typedef struct {
    int32_t channels;
    int32_t samplerate; /* Hz */
    int32_t len_size;
    Vessik_AmrwbParam amrwb_param;
    Vessik_AmrnbParam amrnb_param;
} Vessik_AudRecordConfig;

/* (data, length, state: -1 error, 0 start, 1 data, 2 pause, 3 close, 4 resume, 5 call). */
typedef int (*vessik_cb_on_record)(char *data, int len, int state);

typedef struct {
    Vessik_AudRecordConfig *record_para;
    Vessik_AudStreamFormat format;
    Vessik_AudRecordType type;
    vessik_cb_on_record cb;
} Vessik_AUDRecordInitStruct;

typedef struct {
    uint32_t bytenow;
    uint32_t ofs;
} Vessik_JumpInfoStruct;

typedef struct {
    uint32_t channels;
    uint32_t samplerate;
    uint32_t periodcnt;
} Vessik_PCM_CONFIG_T;

typedef void *Vessik_PCM_HANDLE;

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
int Vessik_Audio_FileRecordStart(const char *name, Vessik_AUDRecordInitStruct *init);
int Vessik_Audio_FileRecordStop(void);
int Vessik_Audio_StreamRecordStart(Vessik_AUDRecordInitStruct *init);
int Vessik_Audio_StreamRecordStop(void);
/* The whole stream is in buf; its player states go to the callback of the
 * last file playback. */
int Vessik_Audio_StreamPlayStart(Vessik_AudStreamFormat format, const void *buf, uint32_t streamsize,
                                 Vessik_AudPlayerType type, Vessik_AudOutputType output, vessik_cb_on_player cb);
int Vessik_Audio_StreamPlayStop(void);
Vessik_JumpInfoStruct Vessik_Audio_Stream_Jump(uint32_t second, Vessik_Stream_Jump_Dir dir); /* {0, 0} */
uint32_t Vessik_Audio_Stream_Seek(uint32_t second);                                            /* all ones */
/* 0..15 the DTMF tones (0..9, A..D, '#', '*'), 16 a 450 Hz tone; 100 s
 * unless stopped (the duration is not used). */
int Vessik_Audio_Play_Tone(int32_t tone, uint32_t duration);
int Vessik_Audio_Stop_Tone(void);
/* type 0 none, 1 local, 2 voice call, 3 push-to-talk; poc_mode 0 half, 1 full duplex. */
int Vessik_set_pcm_type(uint8_t type, uint8_t poc_mode);
/* Waits for the audio service; NULL when refused. */
Vessik_PCM_HANDLE Vessik_PCM_Open(Vessik_PCM_CONFIG_T *config, uint32_t flags);
/* The open API's results; -1 for a handle Vessik_PCM_Open did not give. */
int Vessik_PCM_Close(Vessik_PCM_HANDLE handle);
int Vessik_PCM_Write(Vessik_PCM_HANDLE handle, const void *data, uint32_t count);
int Vessik_PCM_Read(Vessik_PCM_HANDLE handle, void *data, uint32_t count);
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
