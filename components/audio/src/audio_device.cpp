/* The audio device: settings and their file, clock users, volume levels and
 * the request/confirmation protocol with the modem's audio DSP. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'D', 'V')

#include <stdlib.h>
#include <string.h>

#include <pb_decode.h>

#include "audio_device_internal.h"
#include "audio_settings_pb.h"
#include "calclib_pb.h"
#include "cfw_rpc_api.h"
#include "drv_md_ipc.h"
#include "hal_clock.h"
#include "hal_shmem.h"
#include "vfs.h"

PB_BIND(pbAudev, pbAudev, AUTO)

namespace audio {
namespace {

// Null until audevInit has built the whole device, and never cleared after that; the public
// functions take null to mean that audio is not up.
Device *gDevice = nullptr;
audevHooks_t gHooks = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Used when the settings file is missing or unreadable, and field by field for what the file
// lacks. The values are positional and must follow the field order of audevSetting_t.
constexpr audevSetting_t kDefaults = {
    AUDEV_INPUT_MAINMIC, AUDEV_OUTPUT_RECEIVER, 40, 40, false, 8000, 20, 0, false,
};

// Holds the device lock for the life of a scope, so every way out releases it.
class Locked {
public:
    explicit Locked(Device *d) : mDevice(d) { osiMutexLock(d->lock); }
    ~Locked() { osiMutexUnlock(mDevice->lock); }

private:
    Device *mDevice;
};

// Called with a confirmation from the DSP. The status is stored before the semaphore is released,
// so that dspWait sees it on waking; a newer status overwrites an unread one.
void codecStatus(AUD_CP_STATUS_E status)
{
    Device *d = gDevice;
    if (d == nullptr)
        return;
    d->cpstatus = uint32_t(status);
    osiSemaphoreRelease(d->cpstatus_sema);
}

void toneEnd()
{
    if (gDevice != nullptr)
        osiWorkEnqueue(gDevice->tone_end_work, gDevice->wq);
}

// Only queues the work: the handler takes the device lock, and this callback must not wait for it.
void coderChange()
{
    if (gDevice != nullptr)
        osiWorkEnqueue(gDevice->voice_coder_change_ind_work, gDevice->wq);
}

void ipcNotify()
{
    if (gDevice != nullptr)
        osiWorkEnqueue(gDevice->ipc_work, gDevice->wq);
}

void coderChangeWork(void *)
{
    Device *d = gDevice;
    // The sample rate hook therefore runs with the device lock held.
    Locked lock(d);
    notifySampleRate(vois_GetSampleRate());
}

AUD_DEVICE_CFG_EXT_T deviceConfig(const audevSetting_t &cfg)
{
    AUD_DEVICE_CFG_EXT_T c = {};
    c.inputType = cfg.indev;
    c.inputCircuityType = 0;
    c.inputPath = 0;
    c.linePath = 1;
    c.spkpaType = gHooks.pa_type != nullptr ? gHooks.pa_type() : 0;
    return c;
}

/* Writes the settings whole as a safe file; false (logged) on failure. */
bool storeSettings(const audevSetting_t &cfg)
{
    pbAudev pb = {};
    // An optional field is encoded only when its has_ flag is set, so each value needs both
    // assignments.
    pb.has_outdev = true, pb.outdev = cfg.outdev;
    pb.has_indev = true, pb.indev = cfg.indev;
    pb.has_voice_vol = true, pb.voice_vol = cfg.voice_vol;
    pb.has_play_vol = true, pb.play_vol = cfg.play_vol;
    pb.has_out_mute = true, pb.out_mute = cfg.out_mute ? 1 : 0;
    pb.has_sample_rate = true, pb.sample_rate = cfg.sample_rate;
    pb.has_sample_interval = true, pb.sample_interval = cfg.sample_interval;
    pb.has_ext_i2s_en = true, pb.ext_i2s_en = cfg.ext_i2s_en;
    pb.has_ktdetect_en = true, pb.ktdetect_en = cfg.ktdetect_en ? 1 : 0;
    // The pass without a buffer only measures; the second pass must then give exactly the same
    // size.
    int size = pbEncodeToMem(pbAudev_fields, &pb, nullptr, 0);
    if (size < 0) {
        OSI_LOGE("audio settings: encode size failed");
        return false;
    }
    // The extra byte keeps the request above zero even for an empty encoding.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size_t(size) + 1));
    if (buf == nullptr)
        return false;
    bool ok = pbEncodeToMem(pbAudev_fields, &pb, buf, size_t(size)) == size &&
              vfs_sfile_write(AUDEV_SETTINGS_PATH, buf, size_t(size)) == ssize_t(size);
    free(buf);
    if (!ok)
        OSI_LOGE("audio settings: write %s failed", AUDEV_SETTINGS_PATH);
    return ok;
}

// Starts from the defaults and lays the file's fields over them. Decoding goes into a separate
// message, so a short read or a failure halfway leaves the defaults whole.
void loadSettings(audevSetting_t *cfg)
{
    *cfg = kDefaults;
    ssize_t size = vfs_file_size(AUDEV_SETTINGS_PATH);
    if (size <= 0)
        return;
    uint8_t *buf = static_cast<uint8_t *>(malloc(size_t(size)));
    if (buf == nullptr)
        return;
    pbAudev pb = {};
    ssize_t got = vfs_file_read(AUDEV_SETTINGS_PATH, buf, size_t(size));
    bool ok = got == size;
    if (!ok) {
        OSI_LOGE("audio settings: read %d of %d bytes", int(got), int(size));
    } else {
        pb_istream_t is = pb_istream_from_buffer(buf, size_t(size));
        ok = pb_decode(&is, pbAudev_fields, &pb);
        if (!ok)
            OSI_LOGE("audio settings: decode failed");
    }
    free(buf);
    if (!ok)
        return;
    // A field absent from the file keeps its default.
    if (pb.has_outdev)
        cfg->outdev = uint8_t(pb.outdev);
    if (pb.has_indev)
        cfg->indev = uint8_t(pb.indev);
    if (pb.has_voice_vol)
        cfg->voice_vol = uint8_t(pb.voice_vol);
    if (pb.has_play_vol)
        cfg->play_vol = uint8_t(pb.play_vol);
    if (pb.has_out_mute)
        cfg->out_mute = pb.out_mute != 0;
    if (pb.has_sample_rate)
        cfg->sample_rate = pb.sample_rate;
    if (pb.has_sample_interval)
        cfg->sample_interval = uint8_t(pb.sample_interval);
    if (pb.has_ext_i2s_en)
        cfg->ext_i2s_en = uint8_t(pb.ext_i2s_en);
    if (pb.has_ktdetect_en)
        cfg->ktdetect_en = pb.ktdetect_en != 0;
}

// Calls and POC both take their output and volume through sendVoiceConfig, not through the play
// path.
bool voiceLike(const Device *d) { return (d->clk_users & (AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_POC)) != 0; }

} // namespace

Device *device() { return gDevice; }

// Copies under the lock and writes after releasing it, so a slow file write does not hold up other
// users of the device. Call it with the lock released, as the setters do.
void storeFromCopy(Device *d)
{
    audevSetting_t copy;
    osiMutexLock(d->lock);
    copy = d->cfg;
    osiMutexUnlock(d->lock);
    storeSettings(copy);
}

// Waits for the DSP to confirm a request. The request itself runs while the argument is evaluated,
// so its confirmation may arrive before the loop starts; it is kept in cpstatus and not lost. A
// non-zero result means the request failed, and no wait takes place.
bool dspWait(uint32_t result, AUD_CP_STATUS_E expected)
{
    Device *d = gDevice;
    if (result != 0) {
        OSI_LOGE("audio dsp request failed %u (for %d)", unsigned(result), int(expected));
        return false;
    }
    osiElapsedTimer_t timer;
    osiElapsedTimerStart(&timer);
    // Another status or a leftover semaphore count wakes the loop without ending it; kDspWaitMs
    // limits the whole wait, not each round.
    while (d->cpstatus != uint32_t(expected)) {
        uint32_t elapsed = osiElapsedTime(&timer);
        if (elapsed >= kDspWaitMs) {
            OSI_LOGE("audio dsp wait %d, status %d", int(expected), int(d->cpstatus));
            return false;
        }
        // Cannot go below zero: the test above has already returned when elapsed reached the
        // limit.
        osiSemaphoreTryAcquire(d->cpstatus_sema, kDspWaitMs - elapsed);
    }
    // Cleared so that the next request for the same status waits for its own confirmation.
    d->cpstatus = AUD_NULL;
    return true;
}

// Users are bits, not counts: enabling one twice changes nothing, and one clkDisable ends it. The
// 26 MHz clock is requested for the first user only.
void clkEnable(uint32_t user)
{
    Device *d = gDevice;
    if (d->clk_users == 0)
        halClock26MRequest(CLK_26M_USER_AUDIO);
    d->clk_users |= user;
}

void clkDisable(uint32_t user)
{
    Device *d = gDevice;
    // Without this test, disabling a user that is not active would release the clock a second time
    // when no users are left.
    if ((d->clk_users & user) == 0)
        return;
    d->clk_users &= ~user;
    if (d->clk_users == 0)
        halClock26MRelease(CLK_26M_USER_AUDIO);
}

void clkStop(uint32_t user)
{
    // The user must go first, since zorv_aif_set_i2sbck does nothing while any clock user remains.
    clkDisable(user);
    zorv_aif_set_i2sbck();
}

void sendDeviceConfig() { aud_SetAudDeviceCFG(deviceConfig(gDevice->cfg)); }

bool sendVoiceConfig()
{
    Device *d = gDevice;
    VOIS_AUDIO_CFG_T vois = {};
    // Mute is sent as level 0, and the stored volume stays as it was.
    vois.spkLevel = audevVolumeToLevel(d->cfg.voice_vol, d->cfg.out_mute);
    vois.micLevel = 1;
    return dspWait(DM_VoisSetCfg(AUD_ITF_T(d->cfg.outdev), &vois, deviceConfig(d->cfg), uint32_t(d->btworkmode)),
                   VOIS_SETUP_DONE);
}

// Moves the speaker level towards the set play volume by at most 7, and at most once per
// kFadeIntervalMs. From 0 to 15 it goes 7, 14, 15; from 15 to 0 it goes 8, 1, 0. Being too early
// or already there counts as success; false means only that the DSP did not confirm.
bool fadeStep()
{
    Device *d = gDevice;
    if (osiElapsedTime(&d->play.fade_timer) < kFadeIntervalMs)
        return true;
    osiElapsedTimerStart(&d->play.fade_timer);
    unsigned target = audevVolumeToLevel(d->cfg.play_vol, d->cfg.out_mute);
    unsigned current = d->play.level.spkLevel;
    if (target == current)
        return true;
    unsigned next;
    if (target > current) {
        next = current + 7;
        next = next > 15 ? 15 : next;
        next = next > target ? target : next;
    } else {
        // Tested before subtracting, as the unsigned difference would wrap below 0.
        next = current < 7 ? 0 : current - 7;
        next = next < target ? target : next;
    }
    AUD_LEVEL_T level = {next, 1, 15, 0, 1};
    if (!dspWait(DM_AudSetup(AUD_ITF_T(d->cfg.outdev), &level), AUD_CODEC_SETUP_DONE))
        return false;
    // Recorded only after the confirmation, so a failed step is tried again from the same level.
    d->play.level.spkLevel = next;
    return true;
}

void notifySampleRate(uint32_t rate)
{
    if (gHooks.notify_samprate != nullptr)
        gHooks.notify_samprate(rate);
}

void recordDataTap(const void *buf, uint32_t size)
{
    if (gHooks.record_data != nullptr)
        gHooks.record_data(buf, size);
}

void extPaCtrl(bool on)
{
    if (gHooks.ext_pa_ctrl != nullptr)
        gHooks.ext_pa_ctrl(gDevice->cfg.outdev, on);
}

} // namespace audio

using namespace audio;

extern "C" void audevSetHooks(const audevHooks_t *hooks)
{
    // The table is copied, so the caller's may go away; null removes all the hooks.
    gHooks = hooks != nullptr ? *hooks : audevHooks_t{nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Maps 0..100 to the DSP's 0..15 with rounding: 40 gives 650 / 100 = 6. Volume 1 would round to 0
// and is raised to 1, so that only volume 0 or mute is silent.
extern "C" unsigned audevVolumeToLevel(unsigned vol, bool mute)
{
    if (mute || vol == 0)
        return 0;
    unsigned level = (vol * 15 + 50) / 100;
    if (level < 1)
        level = 1;
    return level > 15 ? 15 : level;
}

// Panics when the shared region or a resource is missing, so a return means the device is up.
extern "C" bool audevInit(uint32_t task_prio)
{
    const halShmemRegion_t *region = halShmemGetRegion(AUDIO_SHMEM_REGION);
    if (region == nullptr || region->address == 0 || region->size < AUDIO_SHMEM_SIZE) {
        OSI_LOGE("audio: no shared region %s", AUDIO_SHMEM_REGION);
        osiPanic();
    }
    OSI_LOGI("audio: shared region at 0x%08x", unsigned(region->address));
    Device *d = static_cast<Device *>(calloc(1, sizeof(Device)));
    if (d == nullptr)
        osiPanic();
    d->shmem = reinterpret_cast<uint8_t *>(uintptr_t(region->address));
    d->cpstatus = AUD_NULL;
    d->lock = osiMutexCreate();
    d->wq = osiWorkQueueCreate("audio", 1, task_prio, 16384);
    d->ipc_work = osiWorkCreate(ipcWork, nullptr, d);
    d->finish_work = osiWorkCreate(finishWork, nullptr, d);
    d->tone_end_work = osiWorkCreate(toneEndWork, nullptr, d);
    d->voice_coder_change_ind_work = osiWorkCreate(coderChangeWork, nullptr, d);
    d->finish_timer = osiTimerCreateWork(d->finish_work, d->wq);
    d->simu_toneend_timer = osiTimerCreate(OSI_TIMER_IN_SERVICE, simuToneEnd, d);
    d->cptoneend_sema = osiSemaphoreCreate(1, 0);
    d->cpstatus_sema = osiSemaphoreCreate(1, 0);
    if (d->lock == nullptr || d->wq == nullptr || d->ipc_work == nullptr || d->finish_work == nullptr ||
        d->tone_end_work == nullptr || d->voice_coder_change_ind_work == nullptr || d->finish_timer == nullptr || d->simu_toneend_timer == nullptr ||
        d->cptoneend_sema == nullptr || d->cpstatus_sema == nullptr) {
        OSI_LOGE("audio: out of resources");
        osiPanic();
    }
    loadSettings(&d->cfg);
    d->btworkmode = SND_BT_WORK_MODE_NO;
    d->clk_users = 0;
    // Record frames use the buffer inside the device, so the pointer is set once.
    d->record.frame.data = uintptr_t(d->record.buf);
    osiElapsedTimerStart(&d->play.fade_timer);
    // Published when complete but before the hooks are registered: the callbacks drop an event
    // while this is null.
    gDevice = d;
    static const audCpHooks_t kCpHooks = {codecStatus, toneEnd, coderChange};
    audCpSetHooks(&kCpHooks);
    ipc_register_audio_notify(ipcNotify);
    osiMutexLock(d->lock);
    // Tells the DSP the input device just loaded from the settings.
    sendDeviceConfig();
    osiMutexUnlock(d->lock);
    return true;
}

extern "C" bool audevIsReady(void) { return gDevice != nullptr; }

extern "C" void audevResetSettings(void)
{
    Device *d = gDevice;
    if (d == nullptr)
        return;
    osiMutexLock(d->lock);
    d->cfg = kDefaults;
    // The file is removed, not rewritten: loadSettings gives the defaults when there is none.
    vfs_unlink(AUDEV_SETTINGS_PATH);
    osiMutexUnlock(d->lock);
}

extern "C" osiMutex_t *audevMutex(void) { return gDevice != nullptr ? gDevice->lock : nullptr; }

// Lock and unlock calls must come in pairs; before audevInit both do nothing.
extern "C" void zorv_audio_device_lock(bool lock)
{
    if (gDevice == nullptr)
        return;
    if (lock)
        osiMutexLock(gDevice->lock);
    else
        osiMutexUnlock(gDevice->lock);
}

extern "C" bool audevSetOutput(audevOutput_t dev)
{
    Device *d = gDevice;
    if (d == nullptr || unsigned(dev) > AUDEV_OUTPUT_BLUETOOTH)
        return false;
    osiMutexLock(d->lock);
    // An unchanged output costs neither a DSP request nor a file write.
    if (d->cfg.outdev == dev) {
        osiMutexUnlock(d->lock);
        return true;
    }
    audevOutput_t old = audevOutput_t(d->cfg.outdev);
    // Voice is tested before play, so with both active the voice configuration is what changes.
    if (voiceLike(d)) {
        d->cfg.outdev = uint8_t(dev);
        sendVoiceConfig();
    } else if ((d->clk_users & AUDEV_CLK_USER_PLAY) != 0) {
        // On failure it returns before storing, so the file keeps the old output.
        if (!restartLocalStream(old, dev)) {
            osiMutexUnlock(d->lock);
            return false;
        }
    } else {
        d->cfg.outdev = uint8_t(dev);
    }
    osiMutexUnlock(d->lock);
    storeFromCopy(d);
    return true;
}

extern "C" audevOutput_t audevGetOutput(void)
{
    return gDevice != nullptr ? audevOutput_t(gDevice->cfg.outdev) : AUDEV_OUTPUT_RECEIVER;
}

extern "C" bool audevSetInput(audevInput_t dev)
{
    Device *d = gDevice;
    if (d == nullptr || unsigned(dev) > AUDEV_INPUT_HPMIC_R)
        return false;
    osiMutexLock(d->lock);
    if (d->cfg.indev == dev) {
        osiMutexUnlock(d->lock);
        return true;
    }
    d->cfg.indev = uint8_t(dev);
    sendDeviceConfig();
    // A running call needs the voice configuration sent as well, as that request carries the
    // device configuration too.
    if (voiceLike(d))
        sendVoiceConfig();
    osiMutexUnlock(d->lock);
    storeFromCopy(d);
    return true;
}

extern "C" audevInput_t audevGetInput(void)
{
    return gDevice != nullptr ? audevInput_t(gDevice->cfg.indev) : AUDEV_INPUT_MAINMIC;
}

extern "C" bool audevSetVoiceVolume(unsigned vol)
{
    Device *d = gDevice;
    if (d == nullptr || vol > 100)
        return false;
    osiMutexLock(d->lock);
    d->cfg.voice_vol = uint8_t(vol);
    // Outside a call only the setting changes; the next sendVoiceConfig takes it from there.
    if (voiceLike(d))
        sendVoiceConfig();
    osiMutexUnlock(d->lock);
    storeFromCopy(d);
    return true;
}

extern "C" unsigned audevGetVoiceVolume(void) { return gDevice != nullptr ? gDevice->cfg.voice_vol : 0; }

extern "C" bool audevSetPlayVolume(unsigned vol)
{
    Device *d = gDevice;
    if (d == nullptr || vol > 100)
        return false;
    osiMutexLock(d->lock);
    d->cfg.play_vol = uint8_t(vol);
    // Takes at most one fade step now; a larger change needs further fadeStep calls. Without a
    // play user the volume is just stored.
    if ((d->clk_users & AUDEV_CLK_USER_PLAY) != 0)
        fadeStep();
    osiMutexUnlock(d->lock);
    storeFromCopy(d);
    return true;
}

extern "C" unsigned audevGetPlayVolume(void) { return gDevice != nullptr ? gDevice->cfg.play_vol : 0; }

extern "C" bool audevSetRecordSampleRate(uint32_t rate)
{
    Device *d = gDevice;
    // The only two record rates accepted; this changes the setting and sends nothing to the DSP.
    if (d == nullptr || (rate != 8000 && rate != 16000))
        return false;
    osiMutexLock(d->lock);
    d->cfg.sample_rate = rate;
    osiMutexUnlock(d->lock);
    storeFromCopy(d);
    return true;
}

extern "C" void audevGetSettings(audevSetting_t *out)
{
    if (out == nullptr)
        return;
    // Before audevInit there is no lock to take, so the defaults are given.
    if (gDevice == nullptr) {
        *out = kDefaults;
        return;
    }
    osiMutexLock(gDevice->lock);
    *out = gDevice->cfg;
    osiMutexUnlock(gDevice->lock);
}

extern "C" uint32_t audevClkUsers(void) { return gDevice != nullptr ? gDevice->clk_users : 0; }

// Leaves the bit clock alone while any clock user is active, because a running stream may depend
// on it.
extern "C" void zorv_aif_set_i2sbck(void)
{
    if (gDevice != nullptr && gDevice->clk_users != 0)
        return;
    if (gHooks.set_i2s1_bck != nullptr)
        gHooks.set_i2s1_bck();
}
