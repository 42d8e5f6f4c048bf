/* An application image that uses the porting layer's voice calls: it answers
 * the call the network rings, sends DTMF digits in it and ends it, reporting
 * each call event with the call's record; before any call DTMF is refused.
 * The call is recorded automatically into a file of the image's. */
#include "porting_image.h"
#include "vessik_file.h"
#include "vessik_os.h"
#include "vessik_voicecall.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_MsgQ_Create)
IMPORT(Vessik_MsgQ_Put)
IMPORT(Vessik_MsgQ_Get)
IMPORT(Vessik_msleep)
IMPORT(Vessik_VoiceCall_Register)
IMPORT(Vessik_VoiceCall_Answer)
IMPORT(Vessik_VoiceCall_Start_Dtmf)
IMPORT(Vessik_VoiceCall_End)
IMPORT(Vessik_Voicecall_Set_Auto_Record)
IMPORT(Vessik_VoiceCall_Start_Record)
IMPORT(Vessik_fopen)
IMPORT(Vessik_fsize)
IMPORT(Vessik_fclose)

#define V(name) CALL(name, __typeof__(&name))

static uint32_t queue;

/* "vc_event": one line per event, the main thread acts. */
static void on_call(uint8_t sim, uint32_t event, Vessik_VoiceCallInfo *call)
{
    (void)sim;
    REPORT("voicecall event=%u id=%u dir=%u status=%u number=%s", (unsigned)event, call->id, call->dir,
           (unsigned)call->status, call->phone_num);
    V(Vessik_MsgQ_Put)(queue, &event, 4, 0);
}

static int wait_event(uint32_t wanted)
{
    uint32_t ev;
    while (V(Vessik_MsgQ_Get)(queue, &ev, 4, 60000) == 0)
        if (ev == wanted)
            return 1;
    return 0;
}

static void main_thread(void *argv)
{
    (void)argv;
    queue = V(Vessik_MsgQ_Create)(16, 4);
    Vessik_VoiceCallInitStruct init = {on_call};
    const int reg = V(Vessik_VoiceCall_Register)(&init);
    char digits[] = "12";
    const int early_dtmf = V(Vessik_VoiceCall_Start_Dtmf)(0, digits, 500);
    Vessik_Voicecall_Record_Process_t rec = {"UFS:call.wav", 1, 2};
    const int auto_rec = V(Vessik_Voicecall_Set_Auto_Record)(1, &rec);
    REPORT("voicecall register=%d early_dtmf=%d auto_record=%d record_null=%d", reg, early_dtmf, auto_rec,
           V(Vessik_VoiceCall_Start_Record)(0));
    REPORT("voicecall ready");
    if (!wait_event(VESSIK_VC_RING)) {
        REPORT("voicecall ring=none");
        return;
    }
    const int answer = V(Vessik_VoiceCall_Answer)(0);
    const int connected = wait_event(VESSIK_VC_CONNECT);
    const int dtmf = V(Vessik_VoiceCall_Start_Dtmf)(0, digits, 500);
    V(Vessik_msleep)(500);
    const int end = V(Vessik_VoiceCall_End)(0);
    const int ended = wait_event(VESSIK_VC_NO_CARRIER);
    const int late_dtmf = V(Vessik_VoiceCall_Start_Dtmf)(0, digits, 500);
    V(Vessik_msleep)(300);
    VessikFILE f = V(Vessik_fopen)("UFS:call.wav", "r");
    const int recorded = f > 0 ? V(Vessik_fsize)(f) : -1;
    if (f > 0)
        V(Vessik_fclose)(f);
    REPORT("voicecall answer=%d connected=%d dtmf=%d end=%d ended=%d late_dtmf=%d recorded=%d", answer, connected,
           dtmf, end, ended, late_dtmf, recorded > 44);
    REPORT("voicecall done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_call", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
