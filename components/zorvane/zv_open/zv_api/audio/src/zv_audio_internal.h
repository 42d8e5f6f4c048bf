/* The audio family's playing and recording half, inside: its one play
 * context and one record context, the module record that holds them with
 * the locks, the drain task and the call-event watchers, and what the
 * playback, recording and raw-PCM files share. */
#ifndef ZV_AUDIO_INTERNAL_H
#define ZV_AUDIO_INTERNAL_H

#include "audio_player.h"
#include "audio_recorder.h"
#include "osi_api.h"
#include "zv_audio.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace zvaudio {

enum Play_Direct_e : uint8_t { PLAY_NONE = 0, PLAY_FILE = 1, PLAY_STREAM = 2, PLAY_PCM = 3, PLAY_DTMF = 4 };
enum Record_Direct_e : uint8_t { RECORD_NONE = 0, RECORD_FILE = 1, RECORD_STREAM = 2, RECORD_PCM = 3 };

/* sys_err bits of a recording. */
constexpr int32_t kRecErrFinished = 1 << 0; /* the recorder finished by itself */
constexpr int32_t kRecErrCallback = 1 << 1; /* the application's callback refused data */
constexpr int32_t kRecErrFile = 1 << 2;     /* a file write failed */

/* Pipe sizes. */
constexpr unsigned kStreamPipeSize = 36864; /* stream and tone players */
constexpr unsigned kPcmPlayPipeSize = 16384;
constexpr unsigned kRecordPipeSize = 16000;
constexpr unsigned kStreamPrefill = 16384;
constexpr unsigned kPcmFirstWrite = 16000;

/* Messages of "zv_audio" and events of "zv_audio_dump". */
constexpr uint32_t kMsgRecordData = 2002;
constexpr uint32_t kEvDumpData = 2003;

typedef int (*AudTonePlayerCB_t)(void *ctx, const void *data, unsigned size);

struct PCMPlayerParam_t {
    int32_t opt_type;
    bool initFinish;
    int32_t samplerate;
    int32_t channels;
};

struct AudPlayDTMF_t {
    auToneGen_t *tonegen;
    AudTonePlayerCB_t cb;
    void *cb_ctx;
};

struct PlayFileParam_t {
    int32_t fd;
    int32_t ft_size;
};

struct AudPlayContext_t {
    auPlayer_t *player;
    osiPipe_t *pipe;
    uint8_t direct; /* Play_Direct_e */
    uint8_t type;   /* AudPlayType_e */
    uint8_t format; /* AudStreamFormat_e */
    volatile bool is_waiting;
    uint32_t fifo_size;
    cb_on_player aud_cb;
    PCMPlayerParam_t pcm;
    AudPlayDTMF_t dtmf;
    PlayFileParam_t fplay;
};

struct StreamRecParam_t {
    int32_t fd;
    int32_t sys_err;
    int32_t call_int;
    cb_on_record aud_cb;
    auStreamFormat_t format;
};

struct PCMRecParam_t {
    int32_t opt_type;
    bool initFinish;
};

struct AudRecContext_t {
    auRecorder_t *recorder;
    osiPipe_t *pipe;
    uint8_t direct; /* Record_Direct_e */
    uint8_t type;   /* AudRecType_e */
    volatile bool is_waiting;
    StreamRecParam_t stream_rec;
    PCMRecParam_t pcm;
};

typedef void (*AudEventHandler_t)(const osiEvent_t *event);

struct zv_audump_mg_t {
    osiThread_t *task_ref;
    osiMutex_t *lock;
    bool enable;
    cb_on_audio_dump callback;
    osiPipe_t *pipe;
    uint8_t *fifo;
};

struct ringtone_mg_t {
    bool is_ringtone_start;
    cb_on_ring_tone ring_tone_callback;
};

struct AudEventWaiter_t {
    bool active;
    AudEventHandler_t cb;
};

struct audio_general_mg_t {
    osiThread_t *zv_audio_task;
    osiMutex_t *record_mutex, *player_mutex;
    osiMessageQueue_t *rec_queue;
    zv_audump_mg_t dump_mg;
    ringtone_mg_t ringtone;
    bool init_done;
    uint32_t rec_packet_size;
    AudRecContext_t *gAudiorecordctx;
    AudPlayContext_t *gAudioPlayCtx;
    AudEventWaiter_t AudEventWaiter[4];
    osiWork_t *finish_work;     /* stops a player that finished, off the player's own threads */
    osiWork_t *rec_finish_work; /* the same for a recorder */
};

extern audio_general_mg_t audio_mg;

/* Bluetooth A2DP lets local audio play (true without Bluetooth). */
bool a2dpAllowsPlay();
unsigned callCount();
bool playerRunning();
bool recorderRunning();
bool playbackAllowed(AudPlayType_e type, uint8_t direct);
bool recordAllowed(AudRecType_e type);

void armPlayerWatcher(uint8_t type);
void armRecorderWatcher(uint8_t type);
void AudLocalOnEventCB(const osiEvent_t *event);
void AudCallOnEventCB(const osiEvent_t *event);

/* Stops the pipe, waking a blocked writer or reader, and waits (5 ms
 * polls) until the context's blocked call has returned. */
void stopPipeAndWait(osiPipe_t *pipe, volatile bool *waiting);

/* The player lock held. */
void playerDeinit(AudPlayContext_t *ctx);
void AudPlayEventCb(void *ctx, auPlayerEvent_t event);
/* The record lock held. */
void recorderDeinit(AudRecContext_t *ctx);
void RecordEventCallback(void *ctx, auRecorderEvent_t event);
void recordFinishWork(void *ctx);
void PipeReadCallback(void *ctx, unsigned event);

/* A PCM frame description for the decoder's parameter. */
void pcmFrame(auFrame_t *frame, uint32_t channels, uint32_t rate);

/* "zv_audio" and "zv_audio_dump". */
void audio_process_task(void *param);
void audio_dump_data_process(void *param);

} // namespace zvaudio

#endif
