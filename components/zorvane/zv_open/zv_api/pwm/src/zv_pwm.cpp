// The PWM family over the PWM driver. An output is closed (no lock) or open
// (lock and driver handle); a closed output has no lock, so enabling or
// disabling it fails on the lock.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'W', 'M')

#include "zv_pwm.h"

#include "drv_pwm.h"
#include "hal_iomux.h"
#include "osi_api.h"
#include "zv_open_internal.h"

namespace {

// Opens, starts, stops and closes the outputs through one table indexed by the selector. Opening
// builds a lock for the row, routes the pin and acquires the driver handle, and takes the lock
// away again when a step fails. The enable and disable calls take that lock, check the open state
// and forward to the driver. The lock pointer doubles as the open marker: open refuses a row that
// has one and close a row that lacks one, so open must come first.
constexpr uint32_t kLockWaitMs = 10000;
constexpr uint8_t kLpgMaxPeriod = 7, kLpgMaxHigh = 15;
constexpr uint16_t kPwtMaxPeriod = 2047, kPwtMaxDuty = 1023;

struct zv_pwm_name_info_s {
    zv_PwmSel pwm_name;
    drvPwm_t *pwm_cfg;
    uint32_t drv_name;
    uint32_t pwm_pin;
    zv_pwm_open_staus_e status;
    osiMutex_t *pwm_mutex;
};

// Indexed directly by the selector, so the rows must stay in the order of the PWM_* values.
zv_pwm_name_info_s zv_pwm_name[PWM_MAX] = {
    {PWM_PWT, nullptr, OSI_MAKE_TAG('P', 'W', 'T', ' '), 138, ZV_PWM_CLOSE, nullptr},
    {PWM_LPG, nullptr, OSI_MAKE_TAG('L', 'P', 'G', ' '), 137, ZV_PWM_CLOSE, nullptr},
    {PWM_PWL0, nullptr, OSI_MAKE_TAG('P', 'W', 'L', '0'), 135, ZV_PWM_CLOSE, nullptr},
    {PWM_PWL1, nullptr, OSI_MAKE_TAG('P', 'W', 'L', '1'), 136, ZV_PWM_CLOSE, nullptr},
};

// The null test makes a closed output fail at once, without waiting; callers report that and a
// real timeout with the same code. After true the caller owes an osiMutexUnlock.
bool lockRow(zv_pwm_name_info_s &row) { return row.pwm_mutex != nullptr && osiMutexTryLock(row.pwm_mutex, kLockWaitMs); }

bool isOpen(const zv_pwm_name_info_s &row) { return row.status == ZV_PWM_OPEN && row.pwm_cfg != nullptr; }

} // namespace

extern "C" {

int zv_pwm_open(uint8_t pwm_sel)
{
    if (pwm_sel >= PWM_MAX)
        return ZV_PWM_INVALID_PARAM_ERR;
    zv_pwm_name_info_s &row = zv_pwm_name[pwm_sel];
    // Tested before anything is created, so a repeated open leaves the running output's lock and
    // handle untouched.
    if (row.pwm_mutex != nullptr) {
        ZV_LOG("PWM repeat open!");
        return ZV_PWM_REPEAT_OPEN_ERR;
    }
    osiMutex_t *lock = osiMutexCreate();
    if (lock == nullptr) {
        ZV_LOG("PWM create mutex err!");
        return ZV_PWM_CREATE_MUTEX_ERR;
    }
    row.pwm_mutex = lock;
    int rc;
    const bool held = osiMutexTryLock(lock, kLockWaitMs);
    if (!held) {
        ZV_LOG("PWM get mutex timeout!");
        rc = ZV_PWM_MUTEX_TIMEOUT_ERR;
    } else if (!halIomuxSetFunction(row.pwm_pin)) {
        ZV_LOG("iomux function set failed!");
        rc = ZV_PWM_FUNC_SET_ERR;
    } else if ((row.pwm_cfg = drvPwmAcquire(row.drv_name)) == nullptr) {
        ZV_LOG("pwm acquire failed!");
        rc = ZV_PWM_ACQUIRE_ERR;
    } else {
        row.status = ZV_PWM_OPEN;
        ZV_LOG("PWM open OK!");
        osiMutexUnlock(lock);
        return ZV_PWM_SUCCESS;
    }
    // Shared exit of the three failures. The handle is null and the status still closed here, so
    // dropping the lock and clearing its pointer is enough for a later open to start afresh.
    if (held)
        osiMutexUnlock(lock);
    osiMutexDelete(lock);
    row.pwm_mutex = nullptr;
    return rc;
}

int zv_pwm_close(uint8_t pwm_sel)
{
    if (pwm_sel >= PWM_MAX)
        return ZV_PWM_INVALID_PARAM_ERR;
    zv_pwm_name_info_s &row = zv_pwm_name[pwm_sel];
    if (row.pwm_mutex == nullptr) {
        ZV_LOG("PWM repeat close!");
        return ZV_PWM_REPEAT_CLOSE_ERR;
    }
    if (!lockRow(row))
        return ZV_PWM_MUTEX_TIMEOUT_ERR;
    drvPwmRelease(row.pwm_cfg);
    row.pwm_cfg = nullptr;
    row.status = ZV_PWM_CLOSE;
    ZV_LOG("PWM close OK!");
    // The row gives up its pointer first; the copy is what unlock and delete still need.
    osiMutex_t *lock = row.pwm_mutex;
    row.pwm_mutex = nullptr;
    osiMutexUnlock(lock);
    osiMutexDelete(lock);
    return ZV_PWM_SUCCESS;
}

int zv_pwm_lpg_enable(uint8_t period, uint8_t high_time)
{
    zv_pwm_name_info_s &row = zv_pwm_name[PWM_LPG];
    if (!lockRow(row))
        return ZV_PWM_MUTEX_TIMEOUT_ERR;
    int rc = ZV_PWM_SUCCESS;
    // Checked after the lock, so period 8 gives the parameter error on an open output but the
    // mutex error on a closed one.
    if (period > kLpgMaxPeriod || high_time > kLpgMaxHigh) {
        rc = ZV_PWM_INVALID_PARAM_ERR;
    } else if (!isOpen(row)) {
        ZV_LOG("LPG not open!");
        rc = ZV_PWM_START_ERR;
    } else if (drvLgpStart(row.pwm_cfg, drvLpgPer_t(period), drvLpgOntime_t(high_time))) {
        ZV_LOG("LPG enable OK!");
    } else {
        ZV_LOG("LPG start failed!");
        rc = ZV_PWM_START_ERR;
    }
    osiMutexUnlock(row.pwm_mutex);
    return rc;
}

int zv_pwm_pwt_enable(uint8_t clk_div, uint16_t period, uint16_t duty)
{
    zv_pwm_name_info_s &row = zv_pwm_name[PWM_PWT];
    if (!lockRow(row))
        return ZV_PWM_MUTEX_TIMEOUT_ERR;
    int rc = ZV_PWM_SUCCESS;
    if (period > kPwtMaxPeriod || duty > kPwtMaxDuty) {
        rc = ZV_PWM_INVALID_PARAM_ERR;
    } else if (!isOpen(row)) {
        ZV_LOG("PWT not open!");
        rc = ZV_PWM_START_ERR;
    } else {
        // Period and duty are handed over before the start call, which takes only the handle.
        drvPwtSetPeriodDuty(row.pwm_cfg, clk_div, period, duty);
        if (drvPwtStart(row.pwm_cfg)) {
            ZV_LOG("gpio5 pwt set OK!");
        } else {
            ZV_LOG("gpio5 pwt set failed!");
            rc = ZV_PWM_START_ERR;
        }
    }
    osiMutexUnlock(row.pwm_mutex);
    return rc;
}

int zv_pwm_disable(uint8_t pwm_sel)
{
    if (pwm_sel >= PWM_MAX)
        return ZV_PWM_INVALID_PARAM_ERR;
    zv_pwm_name_info_s &row = zv_pwm_name[pwm_sel];
    if (!lockRow(row))
        return ZV_PWM_MUTEX_TIMEOUT_ERR;
    int rc = ZV_PWM_SUCCESS;
    // Stopping keeps handle, status and lock, so the output can be enabled again without a new
    // open.
    if (isOpen(row)) {
        switch (pwm_sel) {
        case PWM_PWL0: drvPwlStop(row.pwm_cfg, 0); break;
        case PWM_PWL1: drvPwlStop(row.pwm_cfg, 1); break;
        case PWM_LPG: drvLgpStop(row.pwm_cfg); break;
        // The selector is below PWM_MAX and the other three have their cases, so only PWM_PWT
        // arrives here.
        default: drvPwtStop(row.pwm_cfg); break;
        }
        ZV_LOG("PWM disable OK!");
    } else {
        ZV_LOG("PWM already close!");
        rc = ZV_PWM_STOP_ERR;
    }
    osiMutexUnlock(row.pwm_mutex);
    return rc;
}

} // extern "C"
