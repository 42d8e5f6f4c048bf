// The device family: identity getters over NV and the modem, and the
// functionality level. A level change follows the synchronous modem-request
// pattern: a binary semaphore on the caller's stack, a UTI answered on
// "ZUTIHandle", and the UTI released before the context goes away so that a
// late answer finds nothing.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'D', 'E', 'V')

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "vfs.h"
#include "drv_md_ipc.h"
#include "drv_secure.h"
#include "nvm.h"
#include "osi_mem.h"
#include "osi_pm.h"
#include "zorv_at_event.h"
#include "zv_dev.h"
#include "zv_open_internal.h"
#include "zv_power.h"
#include "zv_rtos.h"
#include "drv_wdt.h"
#include "hal_boot.h"
#include "osi_panic.h"

/* The network stack's random source (its port), shared with applications. */
extern "C" uint32_t sys_get_srand(void);

extern "C" uint8_t zv_dev_last_cfun;

// The software watchdog service, when the platform has it; without it the
// PMIC watchdog is driven here with the service's limits.
extern "C" bool srvWdtStart(void) __attribute__((weak));
extern "C" void srvWdtStop(void) __attribute__((weak));

extern "C" {
// Trace every feed of the system watchdog: the switch turns it on while the
// watchdog service is off (quiet until the switch is first used).
uint8_t wdt_log_print = 0;
// Feed the watchdog whenever packet data moved (the network API's counters).
uint8_t zv_datatransmit_feed_wdt = 1;
}

namespace {

constexpr uint32_t kEnableWaitMs = 10000;
constexpr uint32_t kDisableWaitMs = 20000;
constexpr uint32_t kAfterDisableMs = 1000;
constexpr uint32_t kAfterSimNoticeMs = 2000;
constexpr uint16_t kBootModeCalib = 0x434C;
constexpr uint32_t kEvCfwInitInd = 5001;
constexpr uint32_t kSimRemovedMarker = 0xA5A5A5A5u;
constexpr size_t kCpVersionMax = 64;
constexpr size_t kMacFileBytes = 18;
const char kMacFile[] = "/factory/zwifimac.bin";

struct DevCtx {
    osiSemaphore_t *dev_semaphore;
    void *ctx_data;
    uint32_t errcode;
};

// Clears the buffer and copies the text with its terminator; a buffer too
// small for both is refused instead of handing back a cut or unterminated
// text.
uint32_t copyText(char *buf, size_t len, const char *text)
{
    if (buf == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    memset(buf, 0, len);
    const size_t n = strlen(text);
    if (n >= len) {
        ZV_LOG("buffer %u short for %u", unsigned(len), unsigned(n));
        return ZV_DEV_INVALID_PARAM_ERR;
    }
    memcpy(buf, text, n);
    return ZV_DEV_SUCCESS;
}

void setCommRsp(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<DevCtx *>(ctx);
    c->errcode = CFW_EVENT_TYPE(event->param3) != 0 ? ZV_DEV_CFW_CFUN_SET_COMM_RSP_ERR : ZV_DEV_SUCCESS;
    osiSemaphoreRelease(c->dev_semaphore);
}

// The modem's radio switched on (1) or off (0 and 4 alike).
uint32_t cfunCommSet(uint8_t level, uint8_t nSim)
{
    DevCtx ctx = {};
    ctx.errcode = ZV_DEV_EXECUTE_ERR;
    ctx.dev_semaphore = osiSemaphoreCreate(1, 0);
    if (ctx.dev_semaphore == nullptr)
        return ZV_DEV_SEMAPHORE_CREATE_ERR;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    uint32_t waitMs = kDisableWaitMs;
    if (level == 1) {
        CFW_SetInitStack(true, CFW_SIM_ID(nSim));
        mode = CFW_ENABLE_COMM;
        waitMs = kEnableWaitMs;
    } else {
        CFW_NW_STATUS_INFO cleared = {};
        CFW_GprsSetstatus(&cleared, CFW_SIM_ID(nSim));
    }
    osiThread_t *answers = atEngineGetThreadId();
    const uint16_t uti = cfwRequestUTIEx(setCommRsp, &ctx, answers, true);
    ZV_LOG("set comm:%d", int(mode));
    uint32_t rc;
    if (uti == CFW_UTI_INVALID || CFW_SetComm(mode, 0, uti, CFW_SIM_ID(nSim)) != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        rc = ZV_DEV_CFW_CFUN_SET_COMM_ERR;
    } else {
        atSetFlightModeFlag(level, nSim);
        // The waiter lives on this stack: no answer's callback may run
        // once this returns, not even one that came as the wait gave up.
        rc = cfwWaitAnswer(uti, &ctx, answers, ctx.dev_semaphore, waitMs) ? ctx.errcode
                                                                          : uint32_t(ZV_DEV_SEMAPHORE_TIMEOUT_ERR);
    }
    osiSemaphoreDelete(ctx.dev_semaphore);
    return rc;
}

uint32_t mapResetCode(uint32_t code)
{
    switch (code) {
    case ZV_POWER_CFW_CTRL_ERR:
        return ZV_DEV_CFW_CFUN_RESET_CFW_CTRL_ERR;
    case ZV_POWER_CFW_CTRL_RSP_ERR:
        return ZV_DEV_CFW_CFUN_RESET_CFW_CTRL_RSP_ERR;
    case ZV_POWER_CFW_RESET_BUSY:
        return ZV_DEV_CFW_CFUN_RESET_BUSY;
    case ZV_POWER_SEMAPHORE_CREATE_ERR:
        return ZV_DEV_SEMAPHORE_CREATE_ERR;
    case ZV_POWER_SEMAPHORE_TIMEOUT_ERR:
        return ZV_DEV_SEMAPHORE_TIMEOUT_ERR;
    case ZV_POWER_RESET_INVALID_PARAM_ERR:
        return ZV_DEV_INVALID_PARAM_ERR;
    default:
        return ZV_DEV_SUCCESS;
    }
}

bool calibrationBoot() { return uint32_t(osiGetBootMode()) == kBootModeCalib; }

constexpr uint32_t kWdtResetMs = 20000;
constexpr uint32_t kWdtFeedMs = 4000;
constexpr uint16_t kDumpMaxCnt = 1000;
constexpr size_t kDumpCountBytes = 2;

bool watchdogStart()
{
    if (srvWdtStart != nullptr)
        return srvWdtStart();
    return drvWatchdogStart(kWdtResetMs, kWdtFeedMs);
}

void watchdogStop()
{
    if (srvWdtStop != nullptr)
        srvWdtStop();
    else
        drvWatchdogStop();
}

// The blue screen's dump file, reached through the file system.
void *dumpOpen(const char *path)
{
    const int fd = vfs_open(path, VFS_O_RDWR | VFS_O_CREAT | VFS_O_TRUNC);
    return fd < 0 ? nullptr : reinterpret_cast<void *>(intptr_t(fd + 1));
}

int dumpWrite(void *handle, const void *data, uint32_t size)
{
    return int(vfs_write(int(intptr_t(handle)) - 1, data, size));
}

void dumpClose(void *handle) { vfs_close(int(intptr_t(handle)) - 1); }

const osiDumpFileOps_t kDumpFileOps = {dumpOpen, dumpWrite, dumpClose};

uint16_t readDumpCount(int fd)
{
    uint8_t count[kDumpCountBytes] = {};
    if (vfs_lseek(fd, 0, VFS_SEEK_SET) < 0 || vfs_read(fd, count, sizeof count) != ssize_t(sizeof count))
        return 0;
    return uint16_t(count[0] | count[1] << 8);
}

} // namespace

extern "C" {

uint32_t zv_dev_get_imei(char *p_imei, size_t imei_len, uint8_t nSim)
{
    if (p_imei == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    memset(p_imei, 0, imei_len);
    // A failed read is an error: no built-in IMEI is ever passed off as
    // this module's.
    nvmImeiStr_t imei = {};
    if (nvmReadImeiStr(nSim, &imei) < 0) {
        ZV_LOG("imei read fail");
        return ZV_DEV_IMEI_GET_ERR;
    }
    char text[sizeof imei.sz + 1] = {};
    memcpy(text, imei.sz, sizeof imei.sz);
    return copyText(p_imei, imei_len, text);
}

uint32_t zv_dev_get_sn(char *p_sn, size_t sn_len, uint8_t nSim)
{
    (void)nSim; // one serial number for the module
    if (p_sn == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    memset(p_sn, 0, sn_len);
    // The factory's phase-check record: a missing record is an error; a
    // record the factory left blank gives an empty serial.
    char sn[NVM_SN_MAX + 1] = {};
    const int n = nvmReadSN(0, sn, NVM_SN_MAX);
    if (n < 0) {
        ZV_LOG("sn read fail");
        return ZV_DEV_SN_GET_ERR;
    }
    sn[n] = 0;
    return copyText(p_sn, sn_len, sn);
}

uint32_t zv_dev_get_firmware_version(char *buf, size_t len) { return copyText(buf, len, ZV_DEV_FIRMWARE_VERSION); }
uint32_t zv_dev_get_firmware_subversion(char *buf, size_t len)
{
    return copyText(buf, len, ZV_DEV_FIRMWARE_SUBVERSION);
}
uint32_t zv_dev_get_model(char *buf, size_t len) { return copyText(buf, len, ZV_DEV_MODEL); }
uint32_t zv_dev_get_product_id(char *buf, size_t len) { return copyText(buf, len, ZV_DEV_MANUFACTURER); }

uint32_t zv_dev_get_cp_version(char *cp_version, uint8_t *len)
{
    if (cp_version == nullptr || len == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    char text[kCpVersionMax + 1] = {};
    const char *baseband = reinterpret_cast<const char *>(CFW_EmodGetBaseBandVersionV1());
    snprintf(text, sizeof text, "%s %s", baseband ? baseband : "", ZV_DEV_PLATFORM_RELEASE);
    const size_t n = strlen(text);
    if (n >= *len) {
        ZV_LOG("ver len:%d", int(n));
        return ZV_DEV_INVALID_PARAM_ERR;
    }
    memset(cp_version, 0, *len);
    memcpy(cp_version, text, n);
    *len = uint8_t(n);
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_get_modem_fun(uint8_t *p_function, uint8_t nSim)
{
    if (p_function == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    if (!zv_sim_is_valid(nSim))
        return ZV_DEV_INVALID_PARAM_ERR;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(nSim)) != 0)
        return ZV_DEV_CFW_CFUN_GET_ERR;
    if (mode == CFW_ENABLE_COMM) {
        *p_function = 1;
        return ZV_DEV_SUCCESS;
    }
    const uint8_t stored = gAtSetting.sim[nSim].flight_mode;
    *p_function = stored == 1 ? 0 : stored;
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_set_modem_fun(uint8_t at_dst_cfun, uint8_t rst, uint8_t nSim)
{
    if ((at_dst_cfun != 0 && at_dst_cfun != 1 && at_dst_cfun != 4) || rst > 1 || !zv_sim_is_valid(nSim))
        return ZV_DEV_INVALID_PARAM_ERR;
    if (at_dst_cfun == 1 && rst == 1)
        return mapResetCode(zv_power_reset(RESET_NORMAL));
    CFW_COMM_MODE current = CFW_DISABLE_COMM;
    if (CFW_GetComm(&current, CFW_SIM_ID(nSim)) != 0)
        return ZV_DEV_CFW_CFUN_GET_ERR;
    const CFW_COMM_MODE wanted = at_dst_cfun == 1 ? CFW_ENABLE_COMM : CFW_DISABLE_COMM;
    uint32_t rc = ZV_DEV_SUCCESS;
    if (wanted == current) {
        // 0 and 4 are one state for the modem: only the stored value moves.
        atSetFlightModeFlag(at_dst_cfun, nSim);
    } else {
        rc = cfunCommSet(at_dst_cfun, nSim);
        if (at_dst_cfun == 0)
            osiThreadSleep(kAfterDisableMs);
    }
    if (zorv_notify_sim_detect(nSim, at_dst_cfun))
        osiThreadSleep(kAfterSimNoticeMs);
    return rc;
}

bool zorv_notify_sim_detect(uint8_t nSim, uint8_t fun)
{
    const uint8_t last = zv_dev_last_cfun;
    if (fun == 1 || fun == 4) {
        if (last != 0 || calibrationBoot())
            return false;
        ipc_notify_sim_detect(nSim + 1, true);
        return true;
    }
    if (fun != 0 || last == 0)
        return false;
    if (gAtCfwCtx.init_status[nSim] != 0 || zorv_cfw_init_done[nSim] != 0) {
        // The AT side treats this as the card being taken out.
        osiEvent_t removed = {kEvCfwInitInd, 0, kSimRemovedMarker, CFW_EVENT_PARAM3(nSim, 1, 0)};
        osiEventSend(atEngineGetThreadId(), &removed);
    }
    if (!calibrationBoot()) {
        ipc_notify_sim_detect(nSim + 1, false);
        zorv_active_sim_poweroff(nSim);
    }
    return true;
}

uint32_t zv_dev_get_cpu_uid(uint64_t *p_chip_id)
{
    if (p_chip_id == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    uint32_t low = 0, high = 0;
    if (!drvEfuseRead(true, 12, &low) || !drvEfuseRead(true, 13, &high))
        return ZV_DEV_UID_READ_ERR;
    *p_chip_id = uint64_t(high) << 32 | low;
    /* The SIM lock's key derives from the id, and the trace leaves by the
     * debug ports in every mode: the value is not logged. */
    ZV_LOG("chip id read");
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_get_mac_address(char *mac_address, size_t mac_len)
{
    if (mac_address == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    // The record is read whole and treated as a text of at most 17
    // characters, whatever the file holds.
    char text[kMacFileBytes + 1] = {};
    if (vfs_sfile_read(kMacFile, text, kMacFileBytes) <= 0) {
        memset(mac_address, 0, mac_len);
        return ZV_DEV_READ_WIFI_MAC_ERR;
    }
    text[kMacFileBytes - 1] = 0;
    return copyText(mac_address, mac_len, text);
}

uint32_t zv_dev_memory_size_query(zv_memory_heap_state_t *state)
{
    if (state == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    osiMemPoolStat_t stat = {};
    if (gOsiDefaultHeap == nullptr || !osiMemPoolStat(gOsiDefaultHeap, &stat))
        return ZV_DEV_HEAP_QUERY_ERR;
    state->total_size = stat.size;
    state->avail_size = stat.avail_size;
    state->max_block_size = stat.max_block_size;
    return ZV_DEV_SUCCESS;
}

bool zv_dev_memory_state(osiMemPoolStat_t *stat)
{
    return stat != nullptr && gOsiDefaultHeap != nullptr && osiMemPoolStat(gOsiDefaultHeap, stat);
}

uint32_t zv_dev_get_sys_srand(void) { return sys_get_srand(); }

uint32_t zv_dev_get_temp_value(int32_t *zv_temp)
{
    if (zv_temp == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    uint32_t raw = 0;
    if (CFW_GetRFTemperature(&raw) != 0)
        return ZV_DEV_TEMP_GET_ERR;
    const int32_t magnitude = int32_t(raw & 0xFFFF) / 100;
    *zv_temp = int32_t(raw) < 0 && magnitude != 0 ? -magnitude : magnitude;
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_cfg_wdt(uint8_t opt)
{
    const bool wanted = opt != 0;
    if (wanted != gBsWatchdogReset) {
        if (opt == 1) {
            if (!watchdogStart())
                return ZV_DEV_WDT_CFG_ERR;
        } else {
            watchdogStop();
        }
        gBsWatchdogReset = wanted;
    }
    wdt_log_print = gBsWatchdogReset ? 0 : 1;
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_get_wdt_cfg(uint8_t *opt)
{
    if (opt == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    *opt = gBsWatchdogReset ? 1 : 0;
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_feed_wdt(void)
{
    zorv_dev_feed_wdt();
    halSysWdtStart();
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_set_datatransmit_feed_wdt(uint8_t opt)
{
    if (opt > 1)
        return ZV_DEV_INVALID_PARAM_ERR;
    zv_datatransmit_feed_wdt = opt;
    return ZV_DEV_SUCCESS;
}

uint8_t zv_dev_get_datatransmit_feed_wdt(void) { return zv_datatransmit_feed_wdt; }

uint32_t zv_dev_config_dump(zv_dump_config_t *cfg)
{
    if (cfg == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    if (cfg->max_dump_cnt > kDumpMaxCnt)
        return ZV_DEV_INVALID_PARAM_ERR;
    zv_dump_config.save_dump_info = cfg->save_dump_info;
    zv_dump_config.max_dump_cnt = cfg->max_dump_cnt;
    // The blue screen reads these settings and writes the file through the
    // file system from now on.
    zv_rtos_kernel_hooks_install();
    osiSetDumpFileOps(cfg->save_dump_info ? &kDumpFileOps : nullptr);
    const int fd = vfs_open(zv_dump_file_path, VFS_O_RDWR);
    if (fd < 0) {
        ZV_LOG("file not exist");
        return ZV_DEV_SUCCESS;
    }
    zv_current_dump_cnt = readDumpCount(fd);
    if (cfg->del_dump_file && cfg->clean_dump_cnt) {
        zv_current_dump_cnt = 0;
        vfs_close(fd);
        vfs_unlink(zv_dump_file_path);
        return ZV_DEV_SUCCESS;
    }
    if (cfg->del_dump_file) {
        vfs_ftruncate(fd, off_t(kDumpCountBytes));
    } else if (cfg->clean_dump_cnt) {
        zv_current_dump_cnt = 0;
        const uint8_t zero[kDumpCountBytes] = {};
        if (vfs_lseek(fd, 0, VFS_SEEK_SET) >= 0)
            vfs_write(fd, zero, sizeof zero);
    }
    vfs_close(fd);
    return ZV_DEV_SUCCESS;
}

uint32_t zv_dev_get_dump_info(zv_dump_info_t *info)
{
    if (info == nullptr)
        return ZV_DEV_MEM_ADDR_NULL_ERR;
    struct stat st = {};
    if (vfs_stat(zv_dump_file_path, &st) < 0) {
        info->current_dump_cnt = 0;
        return ZV_DEV_HANDLE_INVALID_ERR;
    }
    const int fd = vfs_open(zv_dump_file_path, VFS_O_RDONLY);
    if (fd < 0) {
        info->current_dump_cnt = 0;
        return ZV_DEV_SUCCESS;
    }
    info->current_dump_cnt = readDumpCount(fd);
    zv_current_dump_cnt = info->current_dump_cnt;
    const int text = st.st_size > off_t(kDumpCountBytes) ? int(st.st_size - off_t(kDumpCountBytes)) : 0;
    if (info->dump_buffer == nullptr) {
        info->length = text;
    } else if (info->length > 0 && info->current_dump_cnt != 0) {
        // Never more than the file holds, nor than the caller's length.
        const int want = info->length < text ? info->length : text;
        const ssize_t got = vfs_read(fd, info->dump_buffer, size_t(want));
        info->length = got < 0 ? 0 : int(got);
    }
    vfs_close(fd);
    return ZV_DEV_SUCCESS;
}

} // extern "C"
