/* Voice calls of the application image. Call events reach the image's
 * callback on the thread "vc_event", one call record each: 10 ring,
 * 11 connect, 12 the call ended, 13 waiting call, 14 dialling, 15 alerting,
 * 16 holding. */
#ifndef VESSIK_VOICECALL_H
#define VESSIK_VOICECALL_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define VESSIK_VC_RING 10
#define VESSIK_VC_CONNECT 11
#define VESSIK_VC_NO_CARRIER 12
#define VESSIK_VC_WAITING 13
#define VESSIK_VC_DIALING 14
#define VESSIK_VC_ALERTING 15
#define VESSIK_VC_HOLDING 16

/* One call: its index (from 1), direction (0 out, 1 in), status (0 active,
 * 1 held, 2 dialling, 3 alerting, 4 incoming, 5 waiting, 6 ended), and the
 * number. */
typedef struct {
    uint8_t id;
    uint8_t dir;
    uint32_t status;
    uint8_t type;
    uint8_t mpty;
    char phone_num[40];
    uint8_t num_type;
    uint8_t release_direction;
} Vessik_VoiceCallInfo;

typedef void (*Vessik_VoiceCallCallback)(uint8_t sim, uint32_t event, Vessik_VoiceCallInfo *call);
typedef struct {
    Vessik_VoiceCallCallback user_cb;
} Vessik_VoiceCallInitStruct;
typedef void (*Vessik_ToneCallback)(char tone);

int Vessik_VoiceCall_Register(Vessik_VoiceCallInitStruct *init);
int Vessik_VoiceCall_Auto_Answer(uint8_t sim, uint8_t rings);
int Vessik_VoiceCall_start(uint8_t sim, char *number);
int Vessik_VoiceCall_Answer(uint8_t sim);
int Vessik_VoiceCall_End(uint8_t sim);
/* Only while a call is connected. */
int Vessik_VoiceCall_Start_Dtmf(uint8_t sim, char *digits, uint32_t duration_ms);
int Vessik_VoiceCall_Set_Fw(uint8_t sim, int reason, int mode, char *number);
int Vessik_VoiceCall_Tone_Detect(uint8_t enable);
int Vessik_VoiceCall_Tone_Detect_Set_Cb(Vessik_ToneCallback cb);
/* 0 or 1. */
int Vessik_VoiceCall_Set_Ringtone_type(uint8_t type);

/* Results of the recording functions. */
#define VESSIK_VC_SUCCESS 0
#define VESSIK_VC_FAILURE 1
#define VESSIK_VC_NOT_SUPPORT 2

typedef struct {
    char filename[32]; /* at most 31 characters */
    uint8_t record_type; /* 0 AMR, 1 WAV */
    uint8_t record_mode; /* 0 the far end (downlink), 1 and 2 both directions */
} Vessik_Voicecall_Record_Process_t;

/* Records every connected call into the file until its disconnect: 0. */
int Vessik_Voicecall_Set_Auto_Record(uint8_t enable, Vessik_Voicecall_Record_Process_t *params);
/* 0 success, 1 failure. */
int Vessik_VoiceCall_Start_Record(Vessik_Voicecall_Record_Process_t *params);
int Vessik_VoiceCall_Stop_Record(void);

OSI_EXTERN_C_END

#endif
