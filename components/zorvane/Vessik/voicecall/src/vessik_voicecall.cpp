/* The application image's voice calls over the open API's voice family. The
 * open API's callback only queues the event; "vc_event" reads the modem's
 * current calls and reports the event's call to the image. */
#include "vessik_voicecall.h"

#include <string.h>

#include "ats_cc.h"
#include "vessik_debug.h"
#include "vessik_os.h"
#include "zv_audio.h"
#include "zv_voice_call.h"

// Connects the image to the platform's voice calls, call recording and tone detection. Requests go
// straight to the zv_ functions on the caller's thread, while call events travel from onCallEvent
// through gQueue to the event thread, which refreshes the call table, updates the current call,
// drives automatic recording and then calls the image. Register and Set_Auto_Record both create
// the queue and thread on demand, so either may come first. The current call's status is shared
// with Start_Dtmf, and the recording parameters are shared between Set_Auto_Record and the event
// thread.
#define VC_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_voicecall\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr unsigned kCalls = 7;
constexpr uint32_t kNoCall = 6;
constexpr uint32_t kDisconnect = AT_CC_VC_DISCONNECT_IND;
constexpr uint32_t kNoCarrier = AT_CC_VC_NOCARRIER_IND;

struct CallMsg {
    uint8_t simid;
    uint8_t id;
    uint32_t eventid;
};

struct CurrentCall {
    uint8_t id;
    uint32_t status;
};

struct AutoRecordParam {
    uint32_t channels;
    uint32_t samplerate;
    AudRecType_e type;
    AudStreamFormat_e format;
    char filename[32];
};

constexpr uint32_t kRecordRate = 8000;
constexpr uint8_t kAmrMode122 = 8;

AutoRecordParam g_voicecall_auto_record_param = {1, kRecordRate, ZV_REC_TYPE_VOICE_DUAL, ZV_AUDIO_FORMAT_AMRNB,
                                                 "U:/auto_record.amr"};
volatile bool g_voicecall_auto_record_flag = false;
// True while a recording started by the event thread is running. It is separate from the enable
// flag, so switching the feature off during a call still lets the disconnect stop the recording.
volatile bool gAutoRecording = false;

Vessik_VoiceCallCallback volatile g_vc_callback = nullptr;
Vessik_ToneCallback volatile g_tone_callback = nullptr;
Vessik_MsgQ_t gQueue = 0;
Vessik_Thread_t gThread = 0;
Vessik_VoiceCallInfo g_zorv_call_info_sim0[kCalls];
// Starts as ended (6), because 0 means an active call and would let Start_Dtmf through.
volatile CurrentCall g_current_call = {0, kNoCall};

// A result of 0 means the event is not reported to the image. The disconnect is not listed because
// the thread handles it before translating.
uint32_t imageEvent(uint32_t id)
{
    switch (id) {
    case AT_CC_VC_RING_IND:
        return VESSIK_VC_RING;
    case AT_CC_VC_CONNECT_IND:
        return VESSIK_VC_CONNECT;
    case AT_CC_VC_CCWA_IND:
        return VESSIK_VC_WAITING;
    case AT_CC_VC_DIAL_IND:
        return VESSIK_VC_DIALING;
    case AT_CC_VC_ALERT_IND:
        return VESSIK_VC_ALERTING;
    case AT_CC_VC_HOLD_IND:
        return VESSIK_VC_HOLDING;
    default:
        return 0;
    }
}

// The modem's current calls into the call table; the number of calls.
unsigned readCalls(uint8_t sim)
{
    zv_call_volte calls[ZV_CALL_VOLTE_MAX] = {};
    // Clearing first leaves id 0 in the records past the count, so calls from an earlier reading
    // do not linger.
    memset(g_zorv_call_info_sim0, 0, sizeof g_zorv_call_info_sim0);
    const unsigned count = voicecall_get_clcclist(calls, sim);
    // The loop below indexes both arrays with the same i and copies the whole number field, so
    // lengths and field sizes must agree.
    static_assert(ZV_CALL_VOLTE_MAX == kCalls, "one image record per listed call");
    static_assert(sizeof calls[0].phone_num == sizeof g_zorv_call_info_sim0[0].phone_num, "same number room");
    for (unsigned i = 0; i < count; i++) {
        Vessik_VoiceCallInfo &out = g_zorv_call_info_sim0[i];
        out.id = calls[i].id;
        out.dir = calls[i].dir;
        out.status = calls[i].status;
        out.type = calls[i].type;
        out.mpty = calls[i].mpty;
        memcpy(out.phone_num, calls[i].phone_num, sizeof out.phone_num);
        out.num_type = calls[i].num_type;
    }
    return count;
}

AudRecType_e recordTypeOf(uint8_t mode)
{
    switch (mode) {
    case 0:
        return ZV_REC_TYPE_VOICE_DL;
    case 1:
    case 2:
        return ZV_REC_TYPE_VOICE;
    default:
        return ZV_REC_TYPE_NONE;
    }
}

AudStreamFormat_e formatOf(uint8_t type)
{
    return type == 0 ? ZV_AUDIO_FORMAT_AMRNB : type == 1 ? ZV_AUDIO_FORMAT_WAVPCM : ZV_AUDIO_FORMAT_UNKNOWN;
}

// Shared by manual and automatic recording. The AMR mode is filled in only for AMR; otherwise that
// field stays zero from the memset.
int recordStart(const char *file, AudRecType_e type, bool amr)
{
    zv_aud_config config;
    memset(&config, 0, sizeof config);
    config.channels = 1;
    config.samplerate = kRecordRate;
    if (amr)
        config.amrnb_param.amrnb_mode = kAmrMode122;
    return zv_aud_record_file_start(file, &config, type, nullptr);
}

void autoRecordOnConnect()
{
    // A connect that arrives while a recording runs, such as that of a second call, does not start
    // another one.
    if (!g_voicecall_auto_record_flag || gAutoRecording)
        return;
    const AutoRecordParam &p = g_voicecall_auto_record_param;
    // The running mark is set only after a successful start, so a failed start leaves nothing to
    // stop and the next connect tries again.
    if (recordStart(p.filename, p.type, p.format == ZV_AUDIO_FORMAT_AMRNB) == 0) {
        gAutoRecording = true;
        VC_LOG("start record.");
    }
}

void autoRecordOnDisconnect()
{
    if (!gAutoRecording)
        return;
    zv_aud_record_stop();
    gAutoRecording = false;
    VC_LOG("stop record.");
}

// Works from the table as last read instead of reading the modem's list again, so the image still
// gets the number and direction of the call that ended. The status is set to 6 before the
// callback.
void onDisconnect(const CallMsg &m)
{
    autoRecordOnDisconnect();
    // The end of some other call leaves the current call as it is, so tones remain possible on it.
    if (g_current_call.id == m.id) {
        g_current_call.id = 0;
        g_current_call.status = kNoCall;
    }
    for (Vessik_VoiceCallInfo &c : g_zorv_call_info_sim0) {
        if (c.id != m.id)
            continue;
        c.status = kNoCall;
        if (Vessik_VoiceCallCallback cb = g_vc_callback)
            cb(m.simid, VESSIK_VC_NO_CARRIER, &c);
        // Cleared only after the callback, which is handed a pointer into this table. The image
        // must copy what it wants to keep.
        c = Vessik_VoiceCallInfo{};
        return;
    }
}

void vcEventThread(void *)
{
    for (;;) {
        CallMsg m = {};
        if (Vessik_MsgQ_Get(gQueue, &m, sizeof m, VESSIK_WAIT_FOREVER) != 0)
            continue;
        if (m.eventid == kDisconnect) {
            onDisconnect(m);
            continue;
        }
        if (m.eventid == kNoCarrier)
            continue;
        // Read before the event is translated, so the table is refreshed even for events that are
        // not reported, and a later disconnect can find its record.
        const unsigned n = readCalls(m.simid);
        const uint32_t event = imageEvent(m.eventid);
        if (event == VESSIK_VC_CONNECT) {
            // Status 0 is what opens Start_Dtmf. It is set even when no image callback is
            // registered.
            g_current_call.id = m.id;
            g_current_call.status = 0;
            autoRecordOnConnect();
        }
        Vessik_VoiceCallCallback cb = g_vc_callback;
        if (event == 0 || cb == nullptr)
            continue;
        // The event carries only a call index, so the record is looked up by id. If the list no
        // longer holds that call, nothing is reported.
        for (unsigned i = 0; i < n; i++) {
            if (g_zorv_call_info_sim0[i].id == m.id)
                cb(m.simid, event, &g_zorv_call_info_sim0[i]);
        }
    }
}

// The open API's context: queue only.
void onCallEvent(uint8_t sim, uint32_t event, void *ctx)
{
    CallMsg m = {sim, 0, event};
    // The context is read as call information only for events other than no-carrier. Just the
    // index is copied out, so the queued message holds no pointer to the platform's data.
    if (event != kNoCarrier && ctx != nullptr)
        m.id = static_cast<const zv_vc_info_s *>(ctx)->idx;
    Vessik_MsgQ_Put(gQueue, &m, sizeof m, 0);
}

void onTone(uint8_t key)
{
    if (Vessik_ToneCallback cb = g_tone_callback)
        cb(char(key));
}

// Safe to repeat once both handles exist: it then does nothing. The queue must come first because
// the thread waits on it as soon as it runs. If the thread cannot be created the queue is deleted
// and its handle zeroed, so the next call starts afresh.
bool ensureThread()
{
    if (gQueue == 0) {
        gQueue = Vessik_MsgQ_Create(10, sizeof(CallMsg));
        if (gQueue == 0)
            return false;
    }
    if (gThread == 0) {
        Vessik_ThreadAttr attr = {"vc_event", 4096, VESSIK_PRIORITY_SERVICE, vcEventThread, nullptr};
        gThread = Vessik_Thread_Create(&attr);
        if (gThread == 0) {
            Vessik_MsgQ_Delete(gQueue);
            gQueue = 0;
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

int Vessik_VoiceCall_Register(Vessik_VoiceCallInitStruct *init)
{
    // A null init removes the image's callback, but the thread and the platform registration stay,
    // which automatic recording needs.
    g_vc_callback = init != nullptr ? init->user_cb : nullptr;
    if (!ensureThread())
        return -1;
    // Registered only after ensureThread succeeds, because onCallEvent puts into gQueue.
    zv_voice_call_callback_register(onCallEvent);
    return 0;
}

int Vessik_VoiceCall_Auto_Answer(uint8_t sim, uint8_t rings) { return zv_voice_auto_answer(sim, rings) == 0 ? 0 : -1; }

int Vessik_VoiceCall_start(uint8_t sim, char *number)
{
    return number != nullptr && zv_voice_call_start(sim, number) == 0 ? 0 : -1;
}

int Vessik_VoiceCall_Answer(uint8_t sim)
{
    // Stops the audio player before answering; its result does not affect the answer.
    zv_aud_player_stop();
    return zv_voice_call_answer(sim) == 0 ? 0 : -1;
}

int Vessik_VoiceCall_End(uint8_t sim) { return zv_voice_call_end(sim) == 0 ? 0 : -1; }

int Vessik_VoiceCall_Start_Dtmf(uint8_t sim, char *digits, uint32_t duration_ms)
{
    if (g_current_call.status != 0 || digits == nullptr)
        return -1;
    // The duration is passed in steps of 100 ms, rounded down: 250 ms becomes 2, and anything
    // under 100 ms becomes 0.
    return zv_voice_call_start_dtmf(sim, digits, uint16_t(duration_ms / 100)) == 0 ? 0 : -1;
}

int Vessik_VoiceCall_Set_Fw(uint8_t sim, int reason, int mode, char *number)
{
    return zv_voice_call_fw(sim, reason, mode, number) == 0 ? 0 : -1;
}

int Vessik_VoiceCall_Tone_Detect(uint8_t enable)
{
    if (enable > 1)
        return -1;
    return zv_aud_tone_detect(enable != 0) == 0 ? 0 : -1;
}

int Vessik_VoiceCall_Tone_Detect_Set_Cb(Vessik_ToneCallback cb)
{
    if (cb == nullptr)
        return -1;
    // Stored before onTone is registered, so the first tone already finds it.
    g_tone_callback = cb;
    return zv_aud_tone_detect_set_cb(onTone) == 0 ? 0 : -1;
}

// Failure is 1 here, not the -1 of the other call functions.
int Vessik_VoiceCall_Set_Ringtone_type(uint8_t type) { return zv_aud_set_ringtone_type(type) == 0 ? 0 : 1; }

int Vessik_Voicecall_Set_Auto_Record(uint8_t enable, Vessik_Voicecall_Record_Process_t *params)
{
    // The name must end within its 32 bytes, since it is later used as a C string. Params are
    // required even to switch recording off.
    if (params == nullptr || memchr(params->filename, 0, sizeof params->filename) == nullptr)
        return -1;
    if (!ensureThread())
        return -1;
    zv_voice_call_callback_register(onCallEvent);
    AutoRecordParam &p = g_voicecall_auto_record_param;
    memcpy(p.filename, params->filename, sizeof p.filename);
    p.type = recordTypeOf(params->record_mode);
    p.samplerate = kRecordRate;
    p.format = formatOf(params->record_type);
    // Written after the parameters, so that a first enable does not expose half-filled ones to the
    // event thread.
    g_voicecall_auto_record_flag = enable != 0;
    return 0;
}

int Vessik_VoiceCall_Start_Record(Vessik_Voicecall_Record_Process_t *params)
{
    if (params == nullptr || memchr(params->filename, 0, sizeof params->filename) == nullptr)
        return VESSIK_VC_FAILURE;
    return recordStart(params->filename, recordTypeOf(params->record_mode), params->record_type == 0) == 0
               ? VESSIK_VC_SUCCESS
               : VESSIK_VC_FAILURE;
}

int Vessik_VoiceCall_Stop_Record(void) { return zv_aud_record_stop() == 0 ? VESSIK_VC_SUCCESS : VESSIK_VC_FAILURE; }

} // extern "C"
