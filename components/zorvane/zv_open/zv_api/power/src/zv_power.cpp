// The power family: power-down and reset, in an orderly way on the thread
// "zorv_shutdown" (modem NV saved, network deregistered, protocol stack shut)
// or at once in the caller; boot causes, the power key and the PMU domains.
// The first accepted request owns the shutdown: a later one is refused and
// leaves the running shutdown's style alone.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'W', 'R')

#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "drv_charger.h"
#include "drv_rtc.h"
#include "drv_uart.h"
#include "hal_boot.h"
#include "hal_pmu.h"
#include "osi_pm.h"
#include "zorv_at_event.h"
#include "zv_open_internal.h"
#include "zv_power.h"
#include "zv_rtos.h"

extern "C" {
// Set by the PMU's start-up when this boot followed a software reset.
uint8_t zorv_sw_rst = 0;
uint8_t zorv_normal_shutdown_mode = 0;
zv_pwrkey_callback zv_pwrkey_press_cb = nullptr;
zv_pwrkey_callback zv_pwrkey_release_cb = nullptr;
zv_pwrkey_callback zv_pwrkey_shutdown_cb = nullptr;
uint32_t zv_pwrkey_longpress_ms = 2500;
uint8_t zv_pwrkey_workmode = 0;
extern uint8_t zv_pwrkey_status;
// The file family's close of every open application file, when it is linked.
void zv_file_close_all(void) __attribute__((weak));
}

namespace {

constexpr uint32_t kShutdownPriority = 40;
constexpr uint32_t kShutdownStack = 8192;
constexpr uint32_t kShutdownEvents = 5;
constexpr uint32_t kPauseMs = 50;
constexpr uint32_t kPowerDownDeregMs = 60000;
constexpr uint32_t kResetDeregMs = 10000;
constexpr uint32_t kLongPressDefaultMs = 2500;
constexpr uint32_t kLongPressMinMs = 420;
constexpr uint32_t kCauseMax = 1024;
constexpr uint32_t kBootModePsm = 0x5053;
constexpr uint32_t kCausePsmWake = 0x40;
constexpr uint32_t kCauseSwReset = 0x8000;
constexpr uint32_t kEvDeregistered = 5048;
constexpr unsigned kUartDrainMs = 2000;

struct PowdCtx {
    osiSemaphore_t *semaphore;
    osiThread_t *task;
    uint8_t shutdown_mode;
    uint8_t urc_flg;
    bool claimed;
};

PowdCtx powd_ctx = {};

// Claims the shutdown for `style`. A refused claim changes nothing: the
// running shutdown keeps its style.
bool claimShutdown(uint8_t style)
{
    const uint32_t critical = osiEnterCritical();
    const bool free = !powd_ctx.claimed;
    if (free) {
        powd_ctx.claimed = true;
        powd_ctx.shutdown_mode = style;
    }
    osiExitCritical(critical);
    return free;
}

// Open files first, so that what applications wrote reaches the flash;
// then the UARTs' output, so that the answers and traces already queued leave
// the module before it stops.
void closeFilesAndDrainUarts()
{
    if (zv_file_close_all != nullptr) {
        halSysWdtFeed();
        zv_file_close_all();
    }
    static const uint32_t kUarts[] = {OSI_MAKE_TAG('U', 'R', 'T', '1'), OSI_MAKE_TAG('U', 'R', 'T', '2'),
                                      OSI_MAKE_TAG('U', 'R', 'T', '3')};
    for (uint32_t name : kUarts) {
        if (drvUart_t *uart = drvUartFindByName(name)) {
            if (!drvUartWaitTxFinish(uart, kUartDrainMs))
                ZV_LOG("uart %4.4s not drained", reinterpret_cast<const char *>(&name));
        }
    }
}

// The last step: the chip powers off or resets. Returns only when the
// kernel refused or the style is unknown.
void finalStep(uint8_t style)
{
    if (style == ZV_POWD_STYLE_POWER_OFF || style == ZV_POWD_STYLE_RESET)
        closeFilesAndDrainUarts();
    if (style == ZV_POWD_STYLE_POWER_OFF) {
        ZV_LOG("to Pwrdown");
        osiThreadSleep(kPauseMs);
        osiShutdown(OSI_SHUTDOWN_POWER_OFF);
    } else if (style == ZV_POWD_STYLE_RESET) {
        ZV_LOG("to Reset");
        osiThreadSleep(kPauseMs);
        osiShutdown(OSI_SHUTDOWN_RESET);
    }
}

void deregRsp(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<PowdCtx *>(ctx);
    if (CFW_EVENT_TYPE(event->param3) == 0) {
        // The last SIM answered: keep the time and the settings.
        drvRtcUpdateTime();
        atCfgAutoSave();
    }
    osiSemaphoreRelease(c->semaphore);
}

// Network deregistration of SIM 0 and the modem's own save, bounded by the
// style's time-out. Without a modem (no transaction id to be had) there is
// nothing to tell it.
// How long the deregistration's handler, taken as the wait ended, may take
// to release the semaphore.
constexpr uint32_t kHandlerSettleMs = 1000;

void orderlyModemShutdown(PowdCtx &c)
{
    c.semaphore = osiSemaphoreCreate(1, 0);
    if (c.semaphore == nullptr)
        return;
    gAtCfwCtx.g_gc_pwroff = c.shutdown_mode == ZV_POWD_STYLE_RESET ? 2 : 1;
    // The deregistration's answer is an indication: a one-shot handler on
    // the AT engine takes it, whatever its transaction id.
    const uint16_t uti = cfwRequestNoWaitUTI();
    if (uti != CFW_UTI_INVALID) {
        CFW_UpdateNV(true);
        const bool armed = zorv_SetPendingIdCmd_via_atEngine(&c, kEvDeregistered, deregRsp);
        if (!armed || CFW_NwDeRegister(uti, CFW_SIM_0) != 0) {
            ZV_LOG("dereg sim%d fail", 0);
            osiSemaphoreRelease(c.semaphore);
        }
        const uint32_t waitMs = c.shutdown_mode == ZV_POWD_STYLE_RESET ? kResetDeregMs : kPowerDownDeregMs;
        const bool answered = osiSemaphoreTryAcquire(c.semaphore, waitMs);
        if (!answered)
            ZV_LOG("sema timeout");
        // A handler no longer registered was taken by an answer that came as
        // the wait ended: it releases the semaphore as its last step, which
        // is waited for before the semaphore goes.
        // Removed by its context: another wait may be armed for the same
        // event.
        bool settled = true;
        if (armed && zorv_UnsetPendingIdsOf_via_atEngine(&c) == 0 && !answered)
            settled = osiSemaphoreTryAcquire(c.semaphore, kHandlerSettleMs);
        if (CFW_ShellControl(1) != 0)
            ZV_LOG("stack shutdown fail");
        if (!settled) {
            // Removed by someone else rather than taken by an answer, or its
            // handler still saving: the semaphore is left, not deleted
            // under a handler that might still release it.
            ZV_LOG("dereg handler gone, semaphore left");
            return;
        }
    }
    osiSemaphoreDelete(c.semaphore);
    c.semaphore = nullptr;
}

void shutdownTask(void *)
{
    orderlyModemShutdown(powd_ctx);
    finalStep(powd_ctx.shutdown_mode);
    // The kernel refused (an alarm too close, say): a later request may try
    // again.
    ZV_LOG("shutdown refused");
    const uint32_t critical = osiEnterCritical();
    powd_ctx.task = nullptr;
    powd_ctx.claimed = false;
    gAtCfwCtx.g_gc_pwroff = 0;
    osiExitCritical(critical);
    osiThreadExit();
}

uint32_t powerShutdown(uint8_t mode, uint32_t busyCode)
{
    if (mode == 0) {
        finalStep(powd_ctx.shutdown_mode);
        return busyCode;
    }
    powd_ctx.task = osiThreadCreate("zorv_shutdown", shutdownTask, nullptr, kShutdownPriority, kShutdownStack,
                                    kShutdownEvents);
    if (powd_ctx.task == nullptr)
        finalStep(powd_ctx.shutdown_mode);
    return 0;
}

struct DomainMap {
    uint32_t id;
    uint32_t tag;
};

const DomainMap domain_map[5] = {
    {0, OSI_MAKE_TAG('L', 'C', 'D', ' ')}, {1, OSI_MAKE_TAG('S', 'D', ' ', ' ')},
    {2, OSI_MAKE_TAG('S', 'I', 'M', '1')}, {3, OSI_MAKE_TAG('V', 'I', 'B', 'R')},
    {4, OSI_MAKE_TAG('V', 'I', 'O', '1')},
};

} // namespace

extern "C" {

uint8_t zorv_power_shutdown_style(void) { return powd_ctx.shutdown_mode; }

void zorv_power_set_urc_flag(uint8_t flag) { powd_ctx.urc_flg = flag; }

uint32_t zv_power_down(uint8_t powd_mode)
{
    if (powd_mode > POWD_ORDINARY) {
        ZV_LOG("mode invalid");
        return ZV_POWER_POWD_INVALID_PARAM_ERR;
    }
    if (!claimShutdown(ZV_POWD_STYLE_POWER_OFF)) {
        ZV_LOG("busy");
        return ZV_POWER_POWD_EXECUTE_ERR;
    }
    if (powd_mode == POWD_ORDINARY)
        zorv_normal_shutdown_mode = 1;
    return powerShutdown(powd_mode, ZV_POWER_POWD_EXECUTE_ERR);
}

uint32_t zv_power_reset(uint8_t reset_mode)
{
    ZV_LOG("reset mode %d", reset_mode);
    if (reset_mode > RESET_NORMAL)
        return ZV_POWER_RESET_INVALID_PARAM_ERR;
    if (gAtCfwCtx.g_gc_pwroff != 0) {
        ZV_LOG("pwr busy");
        return ZV_POWER_CFW_RESET_BUSY;
    }
    if (!claimShutdown(ZV_POWD_STYLE_RESET)) {
        ZV_LOG("busy");
        return powd_ctx.shutdown_mode == ZV_POWD_STYLE_POWER_OFF ? ZV_POWER_CFW_RESET_BUSY
                                                                  : ZV_POWER_RESET_EXECUTE_ERR;
    }
    return powerShutdown(reset_mode, ZV_POWER_RESET_EXECUTE_ERR);
}

uint32_t zv_get_powerup_reason(uint8_t *pwrup_reason)
{
    if (pwrup_reason == nullptr)
        return ZV_POWER_UP_REASON_MEM_NULL_ERR;
    const uint32_t causes = osiGetBootCauses();
    if (causes > kCauseMax)
        return ZV_POWER_UP_REASON_GET_ERR;
    const uint32_t mode = uint32_t(osiGetBootMode());
    if (mode == kBootModePsm) {
        *pwrup_reason = 6;
        return 0;
    }
    if (mode != 0)
        return 0;
    static const struct {
        uint32_t bit;
        uint8_t reason;
    } order[] = {{OSI_BOOTCAUSE_PANIC, 7}, {OSI_BOOTCAUSE_PIN_RESET, 2}, {OSI_BOOTCAUSE_WDG, 5},
                 {OSI_BOOTCAUSE_ALARM, 3}, {OSI_BOOTCAUSE_PWRKEY, 1},    {OSI_BOOTCAUSE_CHARGE, 4}};
    *pwrup_reason = 0;
    for (const auto &row : order) {
        if (causes & row.bit) {
            *pwrup_reason = row.reason;
            break;
        }
    }
    return 0;
}

uint32_t zv_get_boot_cause(uint32_t *boot_cause)
{
    if (boot_cause == nullptr)
        return ZV_POWER_UP_REASON_MEM_NULL_ERR;
    const uint32_t causes = osiGetBootCauses();
    if (causes > kCauseMax)
        return ZV_POWER_UP_REASON_GET_ERR;
    *boot_cause |= causes;
    if (uint32_t(osiGetBootMode()) == kBootModePsm)
        *boot_cause |= kCausePsmWake;
    if (zorv_sw_rst == 1)
        *boot_cause |= kCauseSwReset;
    return 0;
}

uint32_t zv_get_pwrkey_status(uint8_t *pwrkey_status)
{
    if (pwrkey_status == nullptr)
        return ZV_POWER_KEY_MEM_NULL_ERR;
    if (zv_pwrkey_status > 1)
        return ZV_POWER_KEY_STATUS_GET_ERR;
    *pwrkey_status = zv_pwrkey_status;
    return 0;
}

uint32_t zv_pwrkey_callback_register(zv_pwrkey_callback cb)
{
    if (cb == nullptr)
        return ZV_POWER_KEY_CB_NULL_ERR;
    zv_pwrkey_shutdown_cb = cb;
    return 0;
}

uint32_t zv_pwrkey_callback_unregister(void)
{
    zv_pwrkey_shutdown_cb = nullptr;
    zv_pwrkey_longpress_ms = kLongPressDefaultMs;
    return 0;
}

uint32_t zv_pwrkey_press_cb_register(zv_pwrkey_callback cb)
{
    if (cb == nullptr)
        return ZV_POWER_KEY_CB_NULL_ERR;
    zv_pwrkey_press_cb = cb;
    return 0;
}

uint32_t zv_pwrkey_press_cb_unregister(void)
{
    zv_pwrkey_press_cb = nullptr;
    return 0;
}

uint32_t zv_pwrkey_release_cb_register(zv_pwrkey_callback cb)
{
    if (cb == nullptr)
        return ZV_POWER_KEY_CB_NULL_ERR;
    zv_pwrkey_release_cb = cb;
    return 0;
}

uint32_t zv_pwrkey_release_cb_unregister(void)
{
    zv_pwrkey_release_cb = nullptr;
    return 0;
}

uint32_t zv_pwrkey_shutdown_time_set(uint32_t shutdown_time)
{
    if (shutdown_time < kLongPressMinMs)
        return ZV_POWER_KEY_SHUTDOWN_TIME_SET_ERR;
    zv_pwrkey_longpress_ms = shutdown_time;
    return 0;
}

uint32_t zv_switch_power_domain(uint32_t id, bool enabled, bool lp_enabled)
{
    for (const DomainMap &d : domain_map) {
        if (d.id == id) {
            halPmuSwitchPower(d.tag, enabled, lp_enabled);
            return 0;
        }
    }
    return ZV_POWER_DOMAIN_ID_INVALID_PARAM;
}

uint32_t zv_get_battery_vol(uint32_t *vol)
{
    if (vol == nullptr)
        return 0x82140005u; // the charge family's null-pointer code
    *vol = zorv_get_vbat_vol();
    return 0;
}

} // extern "C"
