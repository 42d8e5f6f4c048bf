// The power and sleep commands: +ZPOWD powers the module down, +ZRESET and
// +RESET (and AT+CFUN=1,1) reset it, +ZRDY shows the start-up bitmap, +ZSCLK
// sets the sleep mode, +ZSCLKEX sleep with data-inactivity rules and S24 the
// delay before sleep; +ZDOWNLOAD restarts into the forced download mode and
// +RSTSET erases the file-system partition. They validate, answer and call
// the open API; the answer goes out before the module stops.
//
// +ZDOWNLOAD and +RSTSET destroy what the module runs or keeps and any AT
// channel can send them: they are served only in production mode (AT+ZPROD),
// never on a module in the field.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'P', 'W')

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "at_cfg.h"
#include "ats_cfun.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_rpc_api.h"
#include "drv_uart.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "ats_id.h"
#include "drv_spiflash.h"
#include "drv_wdt.h"
#include "fs_mount.h"
#include "hal_boot.h"
#include "zorv_at_dispatch.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_nw.h"
#include "zv_power.h"
#include "zv_sleep.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The software watchdog service, when the platform has it.
extern "C" void srvWdtStop(void) __attribute__((weak));

namespace {

constexpr int kNotAllowed = 3;
constexpr int kUnsupportedForm = 4;
constexpr int kNotSupported = 49;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr int kNotAllowedForm = 52;
constexpr int kSleepInitBit = 4;
constexpr int kInitBits = 16; /* bits of the start-up bitmap a step may set */
constexpr uint32_t kDefaultSleepDelayMs = 5000;
// +ZDOWNLOAD's answer leaves before the module restarts into download mode.
constexpr uint32_t kDownloadAnswerMs = 50;

uint8_t simOf(atCommand_t *cmd)
{
    const int s = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(s < 0 ? 0 : s);
}

void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

bool isCfun(atCommand_t *cmd) { return cmd->desc != nullptr && strcasecmp(cmd->desc->name, "+CFUN") == 0; }

void bitText(uint8_t b, char out[9])
{
    for (int i = 0; i < 8; i++)
        out[i] = char('0' + ((b >> (7 - i)) & 1));
    out[8] = 0;
}

// The PSM answer of +ZSCLK? when PSM is on in the modem and here.
void zsclkRead(atCommand_t *cmd, uint8_t sim)
{
    char text[64];
    const uint32_t delayS = zorv_auto_sleep_delay / 1000;
    if (CFW_nvGetPsmEnable(sim) == 1 && gSysnvPsmSleepEnabled && gAtSetting.csclk == 2) {
        char tau[9], act[9];
        bitText(CFW_nvGetPsmT3412(sim), tau);
        bitText(CFW_nvGetPsmT3324(sim), act);
        snprintf(text, sizeof text, "+ZSCLK: 3,%d,\"%s\",\"%s\"", int(delayS), tau, act);
    } else if (gAtSetting.csclk == 2) {
        snprintf(text, sizeof text, "+ZSCLK: %d,%d", 2, int(delayS));
    } else {
        snprintf(text, sizeof text, "+ZSCLK: %d", gAtSetting.csclk);
    }
    infoOk(cmd, text);
}

void zsclkSet(atCommand_t *cmd, uint8_t sim)
{
    if ((zorv_init_done & (1 << kSleepInitBit)) == 0 || cmd->param_count > 4)
        return atCmdRespError(cmd->engine);
    bool ok = true;
    const uint8_t mode = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 3, &ok));
    if (!ok)
        return atCmdRespError(cmd->engine);
    if (mode != 3 && cmd->param_count > 2)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    uint32_t delayMs = zorv_auto_sleep_delay;
    uint32_t rc;
    if (mode == 3) {
        if (cmd->param_count > 1) {
            if (cmd->params[1]->type == ZORV_AT_PARAM_EMPTY) {
                delayMs = kDefaultSleepDelayMs;
            } else {
                delayMs = zorv_atParamUintInRange(cmd->params[1], 1, 255, &ok) * 1000;
                if (!ok)
                    return atCmdRespError(cmd->engine);
            }
        }
        const char *tau = cmd->param_count > 2 ? zorv_atParamStr(cmd->params[2], &ok) : "00100001";
        const char *act = cmd->param_count > 3 ? zorv_atParamStr(cmd->params[3], &ok) : "00000001";
        if (!ok)
            return atCmdRespError(cmd->engine);
        rc = zv_psm_sleep_enable(sim, true, tau, act);
    } else if (mode == 2) {
        delayMs = kDefaultSleepDelayMs;
        if (cmd->param_count == 2) {
            delayMs = zorv_atParamUintInRange(cmd->params[1], 1, 255, &ok) * 1000;
            if (!ok)
                return atCmdRespError(cmd->engine);
        }
        rc = zv_psm_sleep_enable(sim, false, nullptr, nullptr);
    } else {
        if (cmd->param_count != 1)
            return atCmdRespError(cmd->engine);
        rc = zv_psm_sleep_enable(sim, false, nullptr, nullptr);
    }
    if (rc != 0)
        return atCmdRespError(cmd->engine);
    zorv_auto_sleep_delay = delayMs;
    gAtSetting.csclk = mode == 3 ? 2 : mode;
    CFW_EnableLpsLock(gAtSetting.csclk == 0, CFW_SIM_ID(sim));
    zv_autosleep_enable(gAtSetting.csclk != 0 ? ZV_ALLOW_SLEEP : ZV_NOT_ALLOW_SLEEP);
    atCmdRespOK(cmd->engine);
}

// The destructive commands: only a module in production mode takes them.
bool productionOnly(atCommand_t *cmd)
{
    if (zorv_production_mode == 1)
        return true;
    ZV_LOG("not in production mode!");
    atCmdRespCmeError(cmd->engine, kNotAllowed);
    return false;
}

void zsclkexRead(atCommand_t *cmd, uint8_t sim)
{
    uint8_t tauType = 0;
    if (zv_nw_get_tau_type_aft_local_rel(sim, &tauType) != 0)
        return atCmdRespError(cmd->engine);
    char text[48];
    snprintf(text, sizeof text, "+ZSCLKEX: %d,%d,%d,%d", qsclkex_cfg.enable, qsclkex_cfg.no_data_time,
             qsclkex_cfg.punish_time, tauType);
    infoOk(cmd, text);
}

// Each parameter is taken in order and the first bad one ends the command;
// what came before it stays set.
void zsclkexSet(atCommand_t *cmd, uint8_t sim)
{
    if (cmd->param_count > 4)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    bool ok = true;
    const uint8_t enable = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok));
    if (!ok)
        return atCmdRespError(cmd->engine);
    if (enable == 0)
        gAtSetting.csclk = 0;
    else if (gAtSetting.csclk == 0)
        gAtSetting.csclk = 1;
    uint8_t noData = qsclkex_cfg.no_data_time;
    uint16_t punish = qsclkex_cfg.punish_time;
    if (cmd->param_count > 1) {
        noData = uint8_t(zorv_atParamUintInRange(cmd->params[1], 1, 50, &ok));
        if (!ok)
            return atCmdRespError(cmd->engine);
    }
    if (cmd->param_count > 2) {
        punish = uint16_t(zorv_atParamUintInRange(cmd->params[2], 1, 600, &ok));
        if (!ok)
            return atCmdRespError(cmd->engine);
    }
    if (cmd->param_count > 3) {
        const uint32_t type = zorv_atParamUint(cmd->params[3], &ok);
        if (!ok || (type != ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING && type != ZV_NW_TAU_TYPE_PERIODIC_UPDATING) ||
            zv_nw_set_tau_type_aft_local_rel(sim, uint8_t(type)) != 0)
            return atCmdRespError(cmd->engine);
    }
    CFW_EnableLpsLock(enable == 0, CFW_SIM_ID(sim));
    if (zv_autosleepex_enable(enable != 0 ? ZV_ALLOW_SLEEP : ZV_NOT_ALLOW_SLEEP, noData, punish) != 0)
        return atCmdRespError(cmd->engine);
    atCmdRespOK(cmd->engine);
}

// Erases the file-system partition one erase block at a time, feeding the
// watchdog before each. The scheduler stays suspended meanwhile, so nothing
// writes a file behind the erase.
bool eraseFileSystemPartition()
{
    drvSpiFlash_t *flash = drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '1'));
    if (flash == nullptr)
        return false;
    const uint32_t start = zv_model_partinfo_ctx.fs_addr & 0x00FFFFFFu;
    const uint32_t size = zv_model_partinfo_ctx.fs_size;
    for (uint32_t offset = 0; offset < size; offset += zorv_fsys_eb_size) {
        halSysWdtFeed();
        zorv_dev_feed_wdt();
        const uint32_t block = size - offset < zorv_fsys_eb_size ? size - offset : zorv_fsys_eb_size;
        if (!drvSpiFlashErase(flash, start + offset, block))
            return false;
    }
    return true;
}

void restartIntoDownload(void *) { osiShutdown(OSI_SHUTDOWN_FORCE_DOWNLOAD); }

// The restart 50 ms after +ZDOWNLOAD's answer, on a timer of the AT line:
// a sleep there would hold every channel's commands for that time. The
// timer is never deleted (the restart ends everything); without one the
// restart comes at once.
void restartIntoDownloadSoon()
{
    osiTimer_t *timer = osiTimerCreate(zorv_at_get_engine_id(), restartIntoDownload, nullptr);
    if (timer == nullptr || !osiTimerStart(timer, kDownloadAnswerMs))
        restartIntoDownload(nullptr);
}

} // namespace

extern "C" {

/* The start-up threads run at different priorities: a bit is set with
 * interrupts masked, so that none is lost to another thread's update. */
void zorv_init_set_status_bit(int bit)
{
    if (bit < 0 || bit >= kInitBits)
        return;
    const uint32_t critical = osiEnterCritical();
    zorv_init_done |= 1 << bit;
    const int now = zorv_init_done;
    osiExitCritical(critical);
    ZV_LOG("0x%x", unsigned(now));
}

bool zorv_init_get_status_bit(int bit)
{
    if (bit < 0 || bit >= kInitBits)
        return false;
    const bool set = (zorv_init_done & (1 << bit)) != 0;
    ZV_LOG("%d:%d", bit, int(set));
    return set;
}

void atCmdHandleZSCLKEX(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_TEST: {
        char text[48];
        snprintf(text, sizeof text, "+ZSCLKEX: (0,1),(1-50),(1-600),(%d,%d)", ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING,
                 ZV_NW_TAU_TYPE_PERIODIC_UPDATING);
        return infoOk(cmd, text);
    }
    case AT_CMD_READ:
        return zsclkexRead(cmd, sim);
    case AT_CMD_SET:
        return zsclkexSet(cmd, sim);
    default:
        return atCmdRespError(cmd->engine);
    }
}

void zv_download_handler(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_EXE && cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kUnsupportedForm);
    if (!productionOnly(cmd))
        return;
    if (srvWdtStop != nullptr)
        srvWdtStop();
    else
        drvWatchdogStop();
    atCmdRespOK(cmd->engine);
    restartIntoDownloadSoon();
}

void atCmdHandleRSTSET(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_EXE || zorv_fsys_eb_size == 0)
        return atCmdRespCmeError(cmd->engine, kNotAllowedForm);
    if (!productionOnly(cmd))
        return;
    zv_dev_set_modem_fun(0, 0, simOf(cmd));
    osiSchedulerSuspend();
    fsUmountAll();
    const bool erased = eraseFileSystemPartition();
    osiSchedulerResume();
    if (!erased) {
        ZV_LOG("fs erase failed");
        return atCmdRespCmeError(cmd->engine, kUnsupportedForm);
    }
    atCmdRespOK(cmd->engine);
    zv_power_reset(RESET_QUICK);
}

void atCmdHandleZPOWD(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZPOWD: (0,1)");
    case AT_CMD_EXE:
        atCmdRespOK(cmd->engine);
        zv_power_down(POWD_NORMAL);
        return;
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 1;
        const uint8_t mode = ok ? uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 2, &ok)) : 0;
        if (!ok)
            return atCmdRespError(cmd->engine);
        atCmdRespOK(cmd->engine);
        zv_power_down(mode);
        return;
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void atCmdHandleZRESET(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type == AT_CMD_READ || (cmd->type == AT_CMD_SET && !isCfun(cmd)))
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    if (gAtCfwCtx.g_gc_pwroff != 0) {
        ZV_LOG("Pleas wait REBOOT complete");
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    atCmdRespOK(cmd->engine);
    zv_power_reset(RESET_NORMAL);
}

void atCmdHandleZRDY(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_READ)
        return atCmdRespError(cmd->engine);
    char text[24];
    snprintf(text, sizeof text, "+ZRDY: 0x%x", unsigned(zorv_init_done));
    infoOk(cmd, text);
}

void atCmdHandleZSCLK(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZSCLK: (0-3),(1-255),<periodic_TAU_time>,<active_time>");
    case AT_CMD_READ:
        return zsclkRead(cmd, sim);
    case AT_CMD_SET:
        return zsclkSet(cmd, sim);
    default:
        return atCmdRespError(cmd->engine);
    }
}

void zorv_exec_ats24_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_READ) {
        uint8_t v = 0;
        zorv_get_sleep_delay_time(&v, ZORV_ENTER_SLEEP_DELAY);
        char text[16];
        snprintf(text, sizeof text, "+ATS24: %d", v);
        return infoOk(cmd, text);
    }
    bool ok = cmd->type == AT_CMD_SET && cmd->param_count == 1;
    const uint8_t v = ok ? uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, 255, &ok)) : 0;
    if (!ok || !zorv_set_sleep_delay_time(v, ZORV_ENTER_SLEEP_DELAY))
        return atCmdRespError(cmd->engine);
    atCmdRespOK(cmd->engine);
}

} // extern "C"
