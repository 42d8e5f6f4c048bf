/* The audio device's one context, shared by its settings and DSP protocol
 * (audio_device.cpp) and the ring service of play and record
 * (audio_ring.cpp). */
#ifndef AUDIO_DEVICE_INTERNAL_H
#define AUDIO_DEVICE_INTERNAL_H

#include "audio_device.h"
#include "audio_shmem.h"
#include "osi_api.h"

namespace audio {

constexpr uint32_t kDspWaitMs = 3000;
constexpr uint32_t kPlayStageSize = 4096;
constexpr uint32_t kRecordBufSize = 1024;
constexpr uint32_t kFadeIntervalMs = 100;

struct PlayState {
    audevPlayType_t type;
    bool eos;
    uint8_t channel_count;
    uint32_t sample_rate;
    uint32_t total_bytes;
    const audevPlayOps_t *ops;
    void *ctx;
    HAL_AIF_STREAM_T stream;
    AUD_LEVEL_T level;
    uint8_t stage[kPlayStageSize];
    osiElapsedTimer_t fade_timer;
};

struct RecordState {
    audevRecordType_t type;
    bool sink_error;
    auFrame_t frame;
    const audevRecordOps_t *ops;
    void *ctx;
    uint8_t buf[kRecordBufSize];
};

struct Device {
    volatile uint32_t cpstatus;
    osiMutex_t *lock;
    osiWorkQueue_t *wq;
    osiWork_t *ipc_work;
    osiWork_t *finish_work;
    osiWork_t *tone_end_work;
    osiWork_t *voice_coder_change_ind_work;
    osiTimer_t *finish_timer;
    osiTimer_t *simu_toneend_timer;
    osiSemaphore_t *cptoneend_sema;
    osiSemaphore_t *cpstatus_sema;
    uint8_t *shmem;
    SND_BT_WORK_MODE_T btworkmode;
    uint32_t clk_users;
    audevSetting_t cfg;
    PlayState play;
    RecordState record;
    audevKtdetectCB_t ktdetect;
};

/* The device, or NULL before audevInit. */
Device *device();

/* Carries out a DSP request that has a confirmation: `result` is the
 * request's return, `expected` the status to wait for (lock held). */
bool dspWait(uint32_t result, AUD_CP_STATUS_E expected);
/* Stores a copy of the settings taken under the lock, then writes it
 * outside the lock. */
void storeFromCopy(Device *d);
void clkEnable(uint32_t user);
void clkDisable(uint32_t user);
/* Disables `user` and returns the I2S1 clock to idle. */
void clkStop(uint32_t user);
void sendDeviceConfig();
bool sendVoiceConfig();
bool fadeStep();
void notifySampleRate(uint32_t rate);
void extPaCtrl(bool on);
void recordDataTap(const void *buf, uint32_t size);

/* audio_voice.cpp */
void toneEndWork(void *ctx);
void simuToneEnd(void *ctx);
/* Hands the downlink the DSP copied for key-tone detection to its
 * consumer (lock held). */
void feedKtdetect(Device *d);
/* The push-to-talk play source and record sink have both been given. */
bool pocRegistered(const Device *d);

/* audio_ring.cpp */
void ipcWork(void *ctx);
void finishWork(void *ctx);
bool restartLocalStream(audevOutput_t old_dev, audevOutput_t new_dev);

} // namespace audio

#endif
