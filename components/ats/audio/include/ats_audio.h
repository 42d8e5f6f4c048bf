/* The audio commands: calibration commands handed to the modem's audio
 * calibration, the audio path (+AUDCH), and the push-to-talk loopback
 * test, whose only interface is the "poc" thread's event queue. */
#ifndef ATS_AUDIO_H
#define ATS_AUDIO_H

#include "audio_stream.h"
#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleCACCP(atCommand_t *cmd);
void atCmdHandleCAVQE(atCommand_t *cmd);
void atCmdHandleCAPRE(atCommand_t *cmd);
void atCmdHandleCAPOST(atCommand_t *cmd);
void atCmdHandleCANXP(atCommand_t *cmd);
void atCmdHandleCAWTF(atCommand_t *cmd);
void atCmdHandleCAIET(atCommand_t *cmd);
void atCmdHandleCADTF(atCommand_t *cmd);
void atCmdHandleCAVCT(atCommand_t *cmd);
void atCmdHandleAUDCH(atCommand_t *cmd);

/* The AT side's player and recorder status (0: none; the AT side keeps
 * neither). */
int GetPlayAudioStatus(void);
int GetRecorderAudioStatus(void);

/* Called by the AT engine's start: the AT player and recorder cleared and
 * the "poc" thread created. */
void atAudioInit(void);

/* The loopback requests, posted to the "poc" thread; after each the thread
 * releases the context's semaphore and leaves its answer in cmd_rsp (0
 * done, 50 failed or not allowed, 51 a start in the other duplex mode). */
#define AT_POC_EV_STOP 5000
#define AT_POC_EV_START_FULL 5001
#define AT_POC_EV_START_HALF 5002
#define AT_POC_EV_HALF_SEND 5003
#define AT_POC_EV_HALF_RECV 5004

#define AT_POC_UPLINK_FILE "/poc_uplink_send.pcm"
#define AT_POC_DOWNLINK_FILE "/poc_downlink_recv.pcm"

typedef struct {
    struct auPoC *poc;
    bool duplexmode;
    uint32_t samplerate;
    auStreamFormat_t format;
    osiThread_t *cmd_thread_id;
    osiSemaphore_t *cmd_sync_sema;
    int cmd_rsp;
    int send_fd;
    int recv_fd;
    osiThread_t *recv_thread_id;
    osiThread_t *send_thread_id;
} AtPoC_t;

extern AtPoC_t gAtPoCCtx;

/* Posts one loopback request and waits for its answer (cmd_rsp). */
int atPocRequest(uint32_t event);

OSI_EXTERN_C_END

#endif
