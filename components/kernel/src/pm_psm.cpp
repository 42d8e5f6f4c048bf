/* PSM: the modem's readiness, the PSM data store (records of several owners
 * saved in flash on the way into PSM and read back once in the next boot),
 * and the restore of the kernel's time keeping after a PSM wake-up. */
#include <stdlib.h>
#include <string.h>

#include "hal_pmu.h"
#include "hal_shmem.h"
#include "pm_internal.h"

namespace pm {
PsmContext gPsm = {false, false, false, 0, 0, INT64_MAX};
}

namespace {

using pm::gPsm;

/* The modem reports its readiness this long before the planned wake-up
 * that the system has to meet. */
constexpr int64_t kPsmWakeAdvanceMs = 2370;
constexpr uint32_t kRecordHeaderSize = 4;
/* Nominal 2 MHz ticks per 32 kHz tick, 16.16 fixed point. */
constexpr uint32_t kRc32kRatio = uint32_t((uint64_t(OSI_HWTICK_PER_SECOND) << 16) / 32768);
/* The file is OSI_PSM_DATA_FILE: this name with the compressed form's
 * suffix. */
constexpr char kPsmDataName[] = "/nvm/psm_data.bin";

/* The PSM data buffer, OSI_PSM_DATA_BUF_SIZE bytes. The power management
 * starts before the heap exists, and the buffer is needed only on the way
 * into PSM and in the boot after it, so it is not static RAM: it is taken
 * from the heap at the start-up's PSM step (osiPsmRestore), which runs in
 * every boot, or at its first use before that. */
uint8_t *gPsmDataBuf = nullptr;
/* The file's reads and writes, named at start-up by the file system's layer. */
const osiPsmDataStore_t *gPsmDataStore = nullptr;

class Critical {
public:
    Critical() : status_(osiEnterCritical()) {}
    ~Critical() { osiExitCritical(status_); }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    uint32_t status_;
};

uint32_t prvRecordSpace(uint32_t size) { return (size + 7) & ~3u; }

/* True when the buffer exists (taken now if need be). */
bool prvHaveBuffer()
{
    if (gPsmDataBuf == nullptr)
        gPsmDataBuf = static_cast<uint8_t *>(malloc(OSI_PSM_DATA_BUF_SIZE));
    if (gPsmDataBuf == nullptr)
        OSI_LOGE("psm: no memory for the data buffer");
    return gPsmDataBuf != nullptr;
}

uint16_t prvGetLe16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

void prvPutLe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

/* The owner's record, or NULL. A record that runs past the used part ends
 * the search: nothing after it can be trusted. */
const uint8_t *prvFindRecord(uint32_t owner, uint32_t *size)
{
    uint32_t pos = 0;
    while (pos + kRecordHeaderSize <= gPsm.psm_data_size) {
        const uint8_t *record = gPsmDataBuf + pos;
        uint32_t record_size = prvGetLe16(record + 2);
        if (pos + kRecordHeaderSize + record_size > gPsm.psm_data_size)
            return nullptr;
        if (prvGetLe16(record) == owner) {
            *size = record_size;
            return record + kRecordHeaderSize;
        }
        pos += prvRecordSpace(record_size);
    }
    return nullptr;
}

bool prvLoadFile()
{
    if (!prvHaveBuffer())
        return false;
    const osiPsmDataStore_t *store = gPsmDataStore;
    int size = store != nullptr ? store->read(kPsmDataName, gPsmDataBuf, OSI_PSM_DATA_BUF_SIZE) : -1;
    if (size < 0 || size > int(OSI_PSM_DATA_BUF_SIZE)) {
        OSI_LOGW("psm: data file not readable (%d)", size);
        return false;
    }
    gPsm.psm_data_size = uint32_t(size);
    return true;
}

} // namespace

namespace pm {

void psmDataReset()
{
    Critical critical;
    gPsm.psm_data_size = 0;
}

bool psmDataWriteFile()
{
    const osiPsmDataStore_t *store = gPsmDataStore;
    if (gPsmDataBuf == nullptr || store == nullptr)
        return false;
    int size = int(gPsm.psm_data_size);
    int written = store->write(kPsmDataName, gPsmDataBuf, size);
    return written == size;
}

int64_t psmWakeupUptime()
{
    if (!gSysnvPsmSleepEnabled || !gPsm.psm_ready || gPsm.psm_wake_uptime == INT64_MAX)
        return INT64_MAX;
    int64_t wake = gPsm.psm_wake_uptime;
    if (drvRtcGetWakeupTime != nullptr) {
        int64_t alarm = drvRtcGetWakeupTime();
        if (alarm != INT64_MAX) {
            int64_t alarm_uptime = osiEpochToUpTime(alarm);
            if (alarm_uptime < wake)
                wake = alarm_uptime;
        }
    }
    int64_t timers = osiTimerPsmWakeUpTime();
    return timers < wake ? timers : wake;
}

void psmFillKernelData(osiPsmKernelData_t *kdata)
{
    memset(kdata, 0, sizeof(*kdata));
    kdata->back_psm_set_uptime = gPsm.psm_set_uptime;
    kdata->back_psm_wake_uptime = gPsm.psm_wake_uptime;
    kdata->epoch_tick = osiEpochTick();
    kdata->up_tick = osiUpHWTick();
    kdata->local_epoch = osiTimeZoneOffset();
    kdata->trace_output_enable = osiTraceIsOutputEnable();
}

} // namespace pm

extern "C" {

void osiSetPsmSleepReady(int64_t start_time, int64_t sleep_time)
{
    {
        Critical critical;
        gPsm.psm_set_uptime = start_time;
        if (sleep_time == INT64_MAX) {
            gPsm.psm_ready = false;
            gPsm.psm_wake_uptime = INT64_MAX;
        } else {
            gPsm.psm_wake_uptime = start_time + sleep_time - kPsmWakeAdvanceMs;
            gPsm.psm_ready = true;
        }
    }
    OSI_LOGI("psm ready: set %lld ms, wake-up %lld ms", static_cast<long long>(start_time),
             static_cast<long long>(gPsm.psm_wake_uptime));
}

void osiSetPsmDataStore(const osiPsmDataStore_t *store) { gPsmDataStore = store; }

void osiSetPsmSleepNotReady(void)
{
    Critical critical;
    gPsm.psm_ready = false;
}

int64_t osiGetPsmElapsedTime(void)
{
    Critical critical;
    return gPsm.psm_ready ? osiUpTime() - gPsm.psm_set_uptime : 0;
}

bool osiPsmDataSave(uint32_t owner, const void *buf, uint32_t size)
{
    if ((buf == nullptr && size != 0) || owner > 0xffffu || !prvHaveBuffer())
        return false;
    Critical critical;
    uint32_t found_size;
    if (prvFindRecord(owner, &found_size) != nullptr)
        return false;
    if (size > OSI_PSM_DATA_BUF_SIZE || prvRecordSpace(size) > OSI_PSM_DATA_BUF_SIZE - gPsm.psm_data_size) {
        OSI_LOGE("psm: record of owner %u (%u bytes) does not fit", unsigned(owner), unsigned(size));
        osiPanic();
    }
    uint8_t *record = gPsmDataBuf + gPsm.psm_data_size;
    uint32_t space = prvRecordSpace(size);
    memset(record, 0, space);
    prvPutLe16(record, uint16_t(owner));
    prvPutLe16(record + 2, uint16_t(size));
    if (size != 0)
        memcpy(record + kRecordHeaderSize, buf, size);
    gPsm.psm_data_size += space;
    return true;
}

int osiPsmDataRestore(uint32_t owner, void *buf, uint32_t size)
{
    if (!gPsm.psm_data_tried) {
        gPsm.psm_data_tried = true;
        gPsm.psm_data_loaded = prvLoadFile();
    }
    if (!gPsm.psm_data_loaded)
        return -1;

    Critical critical;
    uint32_t record_size = 0;
    const uint8_t *data = prvFindRecord(owner, &record_size);
    if (data == nullptr)
        return 0;
    if (buf == nullptr)
        return int(record_size);
    if (record_size > size)
        return -1;
    memcpy(buf, data, record_size);
    return int(record_size);
}

void osiPsmRestore(void)
{
    prvHaveBuffer();
    if (osiGetBootMode() != OSI_BOOTMODE_PSM_RESTORE)
        return;
    osiPsmKernelData_t kdata;
    if (osiPsmDataRestore(OSI_PSMDATA_OWNER_KERNEL, &kdata, sizeof(kdata)) != int(sizeof(kdata))) {
        OSI_LOGW("psm: no kernel record, normal start");
        return;
    }

    int64_t up_before = osiUpTime();
    int64_t epoch_before = osiEpochTime();
    {
        Critical critical;
        gPsm.psm_ready = true;
        /* Up-time went on from the PSM entry: the PMU started it at the time
         * spent in PSM. */
        gOsiUpTimeOffset += kdata.up_tick;
        gPsm.psm_set_uptime = kdata.back_psm_set_uptime;
        gPsm.psm_wake_uptime = kdata.back_psm_wake_uptime;
    }
    /* Timers were armed against the up-time before the step. */
    osiTimerWakeupProcess();
    osiSetTimeZoneOffset(kdata.local_epoch);
    OSI_LOGI("psm restore: up-time %lld -> %lld ms, epoch %lld ms (%lld at entry)", static_cast<long long>(up_before),
             static_cast<long long>(osiUpTime()), static_cast<long long>(epoch_before),
             static_cast<long long>(kdata.epoch_tick / OSI_HWTICK_PER_MS));
    osiChipPsmDataRestore(&kdata);
    osiTraceSetOutputEnable(kdata.trace_output_enable);
}

void osiChipPsmDataSave(osiPsmKernelData_t *kdata)
{
    kdata->rc32k_ratio = kRc32kRatio;
    /* The modem stack keeps what it needs after PSM in its shared region;
     * RAM does not survive, so the region goes into the PSM data. Without a
     * loaded region list there is nothing to keep. */
    const halShmemRegion_t *region = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
    if (region != nullptr && region->size != 0)
        osiPsmDataSave(OSI_PSMDATA_OWNER_STACK, reinterpret_cast<const void *>(uintptr_t(region->address)),
                       region->size);
    if (zorv_psm_enter_handler != nullptr)
        zorv_psm_enter_handler();
}

void osiChipPsmDataRestore(osiPsmKernelData_t *kdata)
{
    (void)kdata;
    const halShmemRegion_t *region = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
    if (region == nullptr || region->size == 0)
        return;
    int size = osiPsmDataRestore(OSI_PSMDATA_OWNER_STACK, reinterpret_cast<void *>(uintptr_t(region->address)),
                                 region->size);
    if (size < 0)
        OSI_LOGW("psm: region %s not restored (%d)", HAL_SHMEM_REGION_PSM_NV, size);
}

} // extern "C"
