// +ZDBGCFG's sub-commands and +ZFTEST, dispatched by the configuration
// command's sub-command dispatcher; the flash erase counters the SPI flash
// driver feeds; the recursive directory removal of "fdel".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'D', 'B')

#include "ats_dbgcfg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app_start.h"
#include "ats_id.h"
#include "cfw_rpc_api.h"
#include "drv_debug_access.h"
#include "drv_md_ipc.h"
#include "fs_mount.h"
#include "hal_boot.h"
#include "hal_chip.h"
#include "nvm.h"
#include "osi_api.h"
#include "osi_panic.h"
#include "osi_sysnv.h"
#include "usb_cops.h"
#include "vfs.h"
#include "zorv_at_dispatch.h"
#include "zorv_vfs_file.h"
#include "zorv_zcfg.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_log.h"
#include "zv_sdmmc.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The pin functions of the board, when linked (the modem-log UART's pin).
extern "C" int zv_pin_set_func(uint8_t pin_num, uint8_t func_sel) __attribute__((weak));
// The USB network's debug row, when the USB-network service is linked.
extern "C" void zorvane_exec_zdbgcfg_usbnet_cmd(atCommand_t *cmd) __attribute__((weak));

extern "C" {
uint8_t zorv_cp_valid_device = 5;
uint8_t sys_wdt_enable = 1;
int merge_flag = 0;
uint16_t *zorv_erase_cnt_buf = nullptr;
uint32_t zorv_erase_total = 0;
}

namespace {

constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kUnsupportedForm = 52;
constexpr int kBadParam = 53;
constexpr int kNotFound = 62;

constexpr uint32_t kSector = 4096;
constexpr uint32_t kFsBlock = 32768;
constexpr uint32_t kWatchdogFeedMs = 5000;
constexpr unsigned kFileGapMs = 50;
constexpr char kPlatformVersion[] = "1.6 RLS_W23.02.2_P14";

void ok(atCommand_t *cmd) { atCmdRespOK(cmd->engine); }
void error(atCommand_t *cmd) { atCmdRespError(cmd->engine); }
void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
void info(atCommand_t *cmd, const char *text) { atCmdRespInfoText(cmd->engine, text); }
void infoOk(atCommand_t *cmd, const char *text)
{
    info(cmd, text);
    ok(cmd);
}

bool isQuery(atCommand_t *cmd) { return cmd->param_count == 1; }

// Changes of debug behaviour and destructive operations: only where the
// debug tools may change the module.
bool changeAllowed(atCommand_t *cmd)
{
    if (drvDebugWriteAllowed())
        return true;
    ZV_LOG("debug change refused outside production and debug boots");
    cme(cmd, kNotAllowed);
    return false;
}

bool uintAt(atCommand_t *cmd, unsigned index, uint32_t lo, uint32_t hi, uint32_t *value)
{
    bool good = index < cmd->param_count;
    *value = good ? zorv_atParamUintInRange(cmd->params[index], lo, hi, &good) : 0;
    return good;
}

const char *textAt(atCommand_t *cmd, unsigned index)
{
    bool good = index < cmd->param_count;
    const char *text = good ? zorv_atParamStr(cmd->params[index], &good) : nullptr;
    return good ? text : nullptr;
}

void tracecfg(atCommand_t *cmd)
{
    char text[64];
    if (isQuery(cmd)) {
        snprintf(text, sizeof text, "%s: \"tracecfg\",0,%d", "+ZDBGCFG", gSysnvTraceDevice);
        return infoOk(cmd, text);
    }
    if (cmd->param_count < 3)
        return cme(cmd, kNotSupported);
    uint32_t which, device;
    if (!uintAt(cmd, 1, 0, 1, &which) || !uintAt(cmd, 2, 0, 5, &device))
        return cme(cmd, kBadParam);
    if (which == 1) {
        if (cmd->param_count > 3 || (device != 0 && device != 2 && device != 5))
            return cme(cmd, kBadParam);
        if (!changeAllowed(cmd))
            return;
        if (device != zorv_cp_valid_device) {
            const uint8_t byte = uint8_t(device);
            if (zorv_vfs_cfg_nv_write(ZORV_CPLOG_DEVICE_FILE, &byte, 1) != 1) {
                ZV_LOG("cplog device save err");
                return cme(cmd, kExecFailed);
            }
        }
        zorv_cp_valid_device = uint8_t(device);
        CFW_EmodSetTracePort(uint8_t(device));
        ipc_switch_cp_trace(device != 2);
        return ok(cmd);
    }
    if (cmd->param_count > 4 || device == 3)
        return cme(cmd, kBadParam);
    uint32_t x = 0;
    if (cmd->param_count == 4 && !uintAt(cmd, 3, 0, 1, &x))
        return cme(cmd, kBadParam);
    if (!changeAllowed(cmd))
        return;
    if (cmd->param_count == 4 && device > 2)
        zv_set_log_output_port_before_fstrace_init(uint8_t(x));
    if (zv_log_set_port(uint8_t(device)) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void dumpcfg(atCommand_t *cmd)
{
    if (isQuery(cmd)) {
        char text[48];
        snprintf(text, sizeof text, "+ZDBGCFG: \"dumpcfg\",%d", int(gBsWatchdogReset));
        return infoOk(cmd, text);
    }
    if (cmd->param_count > 3)
        return error(cmd);
    uint32_t value, save = 0;
    if (!uintAt(cmd, 1, 0, 1, &value) || (cmd->param_count == 3 && !uintAt(cmd, 2, 0, 1, &save)))
        return cme(cmd, kBadParam);
    if (!changeAllowed(cmd))
        return;
    if (save == 1 && value != uint32_t(gBsWatchdogReset)) {
        const uint8_t byte = uint8_t(value);
        if (zorv_vfs_cfg_nv_write("/config/zwdtcfg.nv", &byte, 1) != 1)
            return cme(cmd, kBadParam);
    }
    if (zv_dev_cfg_wdt(uint8_t(value)) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void memory(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    osiMemPoolStat_t stat;
    if (!zv_dev_memory_state(&stat) || stat.size == 0)
        return cme(cmd, kExecFailed);
    char text[96];
    snprintf(text, sizeof text, "+ZDBGCFG: \"memory\",%p,%ld,%ld,%ld,%ld", stat.start, long(stat.max_block_size),
             long(stat.size / 1024), long(stat.avail_size / 1024), long(uint64_t(stat.avail_size) * 100 / stat.size));
    infoOk(cmd, text);
}

void oem(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const uint8_t *baseband = CFW_EmodGetBaseBandVersionV1();
    uint8_t calib[4] = {};
    vfs_file_read("/factory/lte_rf_calib.bin", calib, sizeof calib);
    // The NV service keeps no PA types on this model: they read 0.
    const uint8_t paType[3] = {0, 0, 0};
    char text[256];
    snprintf(text, sizeof text, "+ZDBGCFG: \"oem\",\"%s OCPU %s %s_%s\",\"%s\",\"%s\",%d,0x%02X%02X,%d,\"PA%d%d%d\"",
             zv_usbdesc_product(), "RELEASE", baseband != nullptr ? reinterpret_cast<const char *>(baseband) : "",
             kPlatformVersion, "NOOEM", "", int(Calib_Changed_flag) << 1, calib[3], calib[2], merge_flag,
             paType[0], paType[1], paType[2]);
    infoOk(cmd, text);
}

void cgbv(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const uint8_t *raw = CFW_EmodGetBaseBandVersionV1();
    if (raw == nullptr || raw[0] == 0)
        return cme(cmd, kBadParam);
    const char *version = reinterpret_cast<const char *>(raw);
    uint8_t release = 13;
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    if (!zorv_get_3gpp_release_version(&release, uint8_t(sim < 0 ? 0 : sim)) || release > 13)
        release = 13;
    char rel[8];
    snprintf(rel, sizeof rel, "R%u", unsigned(release));
    char text[192];
    const char *cat1 = strstr(version, "Cat1");
    if (cat1 != nullptr) {
        const int head = int(cat1 - version) + 4;
        snprintf(text, sizeof text, "%s: %.*s%s%s%s", "+ZDBGCFG", head, version, release == 13 ? "bis" : "",
                 version + head, rel);
    } else {
        snprintf(text, sizeof text, "%s: %s%s", "+ZDBGCFG", version, rel);
    }
    infoOk(cmd, text);
}

void systemAbort(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    if (!changeAllowed(cmd))
        return;
    ZV_LOG("ABORT initiative!!!");
    osiPanic();
}

void fssize(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *mount = textAt(cmd, 1);
    if (mount == nullptr)
        return cme(cmd, kNotAllowed);
    static const char *const kMounts[] = {"/", "/factory", "/modem", "/ext", "/sdcard0", "/sdcard1"};
    bool known = false;
    for (const char *m : kMounts)
        known = known || strcmp(m, mount) == 0;
    if (!known)
        return cme(cmd, kNotAllowed);
    if (strcmp(mount, "/ext") == 0 && zorv_spi6_ext_nor_flash_capacity == 0)
        return cme(cmd, kExecFailed);
    if ((strcmp(mount, "/sdcard0") == 0 && !zv_sdmmc_is_mount_ex(0)) ||
        (strcmp(mount, "/sdcard1") == 0 && !zv_sdmmc_is_mount_ex(1)))
        return cme(cmd, kExecFailed);
    struct statvfs st;
    if (vfs_statvfs(mount, &st) != 0)
        return cme(cmd, kExecFailed);
    char text[96];
    snprintf(text, sizeof text, "+ZDBGCFG: \"%s\",total:%llu,free:%llu", mount,
             (unsigned long long)st.f_bsize * st.f_blocks, (unsigned long long)st.f_bsize * st.f_bavail);
    infoOk(cmd, text);
}

void flst(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *path = textAt(cmd, 1);
    if (path == nullptr || path[0] == 0)
        return cme(cmd, kBadParam);
    char *text = static_cast<char *>(malloc(VFS_PATH_MAX * 2 + 64));
    if (text == nullptr)
        return cme(cmd, kExecFailed);
    const size_t room = VFS_PATH_MAX * 2 + 64;
    struct stat st;
    if (vfs_stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        snprintf(text, room, "+ZDBGCFG: \"flst\",\"%s\",%ld", path, long(st.st_size));
        infoOk(cmd, text);
        return free(text);
    }
    DIR *dir = vfs_opendir(path);
    if (dir == nullptr) {
        free(text);
        return cme(cmd, kNotFound);
    }
    const char *sep = path[strlen(path) - 1] == '/' ? "" : "/";
    char *child = static_cast<char *>(malloc(VFS_PATH_MAX * 2));
    struct dirent *entry;
    while (child != nullptr && (entry = vfs_readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const int length = snprintf(child, VFS_PATH_MAX * 2, "%s%s%s", path, sep, entry->d_name);
        if (length < 0 || length >= int(VFS_PATH_MAX * 2))
            continue;
        if (entry->d_type == DT_REG) {
            struct stat fst;
            const long size = vfs_stat(child, &fst) == 0 ? long(fst.st_size) : 0;
            snprintf(text, room, "+ZDBGCFG: \"flst\",\"%s\",%ld", child, size);
            info(cmd, text);
            osiThreadSleep(kFileGapMs);
        } else if (entry->d_type == DT_DIR) {
            snprintf(text, room, "+ZDBGCFG: \"flst\",\"%s\"", child);
            info(cmd, text);
        }
    }
    vfs_closedir(dir);
    free(child);
    free(text);
    ok(cmd);
}

void fdel(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *path = textAt(cmd, 1);
    if (path == nullptr || path[0] == 0)
        return cme(cmd, kBadParam);
    if (!changeAllowed(cmd))
        return;
    // An absolute path inside a mounted file system, without "." or "..":
    // nothing outside what it names is removed.
    if (strcmp(path, "/") != 0 && !drvDebugPathAllowed(path))
        return cme(cmd, kBadParam);
    struct stat st;
    if (vfs_stat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (zorv_rmdir_ex(path) != 0)
            return cme(cmd, kExecFailed);
        return ok(cmd);
    }
    if (vfs_unlink(path) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void fmt(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *path = textAt(cmd, 1);
    if (path == nullptr || strcmp(path, "/") != 0)
        return cme(cmd, kNotAllowed);
    if (!changeAllowed(cmd))
        return;
    if (!fsMountFormat("/"))
        return cme(cmd, kExecFailed);
    ok(cmd);
}

bool hexBelow4(const char *text, uint8_t *flag)
{
    const size_t length = strlen(text);
    if (length == 0 || length > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < length; i++) {
        const int d = zorv_atParamHex2Num(uint8_t(text[i]));
        if (d < 0)
            return false;
        v = v << 4 | uint32_t(d);
    }
    if (v >= 4)
        return false;
    *flag = uint8_t(v);
    return true;
}

void pcap(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kUnsupportedForm);
    const char *given = cmd->param_count == 2 && !zorv_atParamIsEmpty(cmd->params[1]) ? textAt(cmd, 1) : nullptr;
    if (cmd->param_count == 1 || (cmd->param_count == 2 && (zorv_atParamIsEmpty(cmd->params[1]) ||
                                                            (given != nullptr && given[0] == 0)))) {
        uint8_t flag = 0;
        if (zv_log_pcap_get(&flag) != 0)
            return cme(cmd, kBadParam);
        char text[40];
        snprintf(text, sizeof text, "+ZDBGCFG: \"pcap\",0x%x", unsigned(flag));
        return infoOk(cmd, text);
    }
    if (cmd->param_count != 2)
        return cme(cmd, kBadParam);
    bool good = true;
    const char *value = zorv_atParamRawText(cmd->params[1], &good);
    if (!good)
        value = textAt(cmd, 1);
    uint8_t flag;
    if (value == nullptr || !hexBelow4(value, &flag))
        return cme(cmd, kBadParam);
    if (!changeAllowed(cmd))
        return;
    if (zv_log_pcap_set(flag) != 0)
        return cme(cmd, kBadParam);
    ok(cmd);
}

void usbnet(atCommand_t *cmd)
{
    if (zorvane_exec_zdbgcfg_usbnet_cmd == nullptr)
        return cme(cmd, kNotSupported);
    zorvane_exec_zdbgcfg_usbnet_cmd(cmd);
}

void flash(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    char text[48];
    snprintf(text, sizeof text, "+ZDBGCFG: \"flash\",%ld", long(zorv_erase_total));
    info(cmd, text);
    if (zorv_erase_total != 0 && zorv_erase_cnt_buf != nullptr) {
        const uint32_t sectors = zv_model_partinfo_ctx.fs_size / kSector;
        char *line = static_cast<char *>(malloc(sectors * 12 + 1));
        if (line != nullptr) {
            size_t at = 0;
            for (uint32_t i = 0; i < sectors; i++) {
                if (zorv_erase_cnt_buf[i] == 0)
                    continue;
                at += size_t(
                    snprintf(line + at, 13, at == 0 ? "%d:%d" : ",%d:%d", int(i), int(zorv_erase_cnt_buf[i])));
            }
            line[at] = 0;
            if (at != 0)
                info(cmd, line);
            free(line);
        }
    }
    ok(cmd);
}

void flashblkinfo(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const uint32_t blocks = zv_model_partinfo_ctx.fs_size / kFsBlock;
    const uint32_t fsOffset = zv_model_partinfo_ctx.fs_addr - CONFIG_NOR_PHY_ADDRESS;
    char *line = static_cast<char *>(malloc(blocks * 20 + 1));
    if (line == nullptr || blocks == 0) {
        free(line);
        return error(cmd);
    }
    size_t at = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        // The flash is read through its memory window.
        const uint8_t *head =
            reinterpret_cast<const uint8_t *>(uintptr_t(CONFIG_NOR_PHY_ADDRESS + fsOffset + i * kFsBlock));
        uint32_t count = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16;
        if (count == 0xFFFFFF)
            count = 0;
        at += size_t(snprintf(line + at, 20, i + 1 < blocks ? "%d:%d," : "%d:%d", int(i), int(count)));
    }
    char text[48];
    snprintf(text, sizeof text, "+ZDBGCFG: \"flashblkinfo\",%d", int(blocks));
    info(cmd, text);
    info(cmd, line);
    free(line);
    ok(cmd);
}

void flashpartition(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const zv_model_partinfo_ctx_s &p = zv_model_partinfo_ctx;
    char text[256];
    snprintf(text, sizeof text,
             "+ZDBGCFG: \"flashpartition\"\r\nBOOT: 0x%x,0x%x\r\nAP: 0x%x,0x%x\r\nAPP: 0x%x,0x%x\r\nFILE: 0x%x,0x%x\r\n"
             "CP: 0x%x,0x%x\r\nFAC: 0x%x,0x%x",
             0x60000000u, 0x10000u, unsigned(p.ap_addr), unsigned(p.ap_size), unsigned(p.appimg_addr),
             unsigned(p.appimg_size), unsigned(p.fs_addr), unsigned(p.fs_size), unsigned(p.fs_modem_addr),
             unsigned(p.fs_modem_size), 0x607E0000u, 0x20000u);
    infoOk(cmd, text);
}

void zlogcfg(atCommand_t *cmd)
{
    uint32_t zero;
    if ((cmd->param_count != 2 && cmd->param_count != 3) || !uintAt(cmd, 1, 0, 0, &zero))
        return error(cmd);
    if (cmd->param_count == 2) {
        char text[48];
        snprintf(text, sizeof text, "+ZDBGCFG: \"ZLOGCFG\",0,%d", zv_zorv_trace_is_enabled() ? 1 : 0);
        return infoOk(cmd, text);
    }
    uint32_t enable;
    if (!uintAt(cmd, 2, 0, 1, &enable))
        return error(cmd);
    if (!changeAllowed(cmd))
        return;
    zv_zorv_trace_enable(uint8_t(enable));
    ok(cmd);
}

void flowwdt(atCommand_t *cmd)
{
    if (isQuery(cmd)) {
        char text[40];
        snprintf(text, sizeof text, "+ZDBGCFG: \"flowwdt\",%d", int(zv_dev_get_datatransmit_feed_wdt()));
        return infoOk(cmd, text);
    }
    uint32_t value;
    if (cmd->param_count != 2 || !uintAt(cmd, 1, 0, 1, &value) ||
        zv_dev_set_datatransmit_feed_wdt(uint8_t(value)) != 0)
        return error(cmd);
    ok(cmd);
}

void syswdt(atCommand_t *cmd)
{
    if (isQuery(cmd)) {
        char text[40];
        snprintf(text, sizeof text, "+ZDBGCFG: \"syswdt\",%d", int(sys_wdt_enable));
        return infoOk(cmd, text);
    }
    if (cmd->param_count != 2)
        return error(cmd);
    uint32_t value;
    if (!uintAt(cmd, 1, 0, 1, &value))
        return cme(cmd, kBadParam);
    if (!changeAllowed(cmd))
        return;
    sys_wdt_enable = uint8_t(value);
    if (value == 1) {
        halSysWdtStart();
        if (zv_wdt_timer != nullptr)
            osiTimerStartPeriodicRelaxed(zv_wdt_timer, kWatchdogFeedMs, OSI_TIMER_RELAXED_UNLIMITED);
    } else {
        if (zv_wdt_timer != nullptr)
            osiTimerStop(zv_wdt_timer);
        halSysWdtStop();
    }
    ok(cmd);
}

void atcnt(atCommand_t *cmd)
{
    if (isQuery(cmd)) {
        char text[40];
        snprintf(text, sizeof text, "+ZDBGCFG: \"atcnt\",%d", int(zorv_urc_atcnt));
        return infoOk(cmd, text);
    }
    uint32_t value;
    if (cmd->param_count != 2)
        return error(cmd);
    if (!uintAt(cmd, 1, 0, 255, &value))
        return cme(cmd, kBadParam);
    zorv_urc_atcnt = value;
    ok(cmd);
}

const ZCFG_SCmdListStruct zorvane_dbgcfg_cmd_tbl[] = {
    {"tracecfg", tracecfg, nullptr},
    {"dumpcfg", dumpcfg, nullptr},
    {"memory", memory, nullptr},
    {"oem", oem, nullptr},
    {"cgbv", cgbv, nullptr},
    {"system/abort", systemAbort, nullptr},
    {"fssize", fssize, nullptr},
    {"flst", flst, nullptr},
    {"fdel", fdel, nullptr},
    {"fmt", fmt, nullptr},
    {"pcap", pcap, nullptr},
    {"usbnet", usbnet, nullptr},
    {"flash", flash, nullptr},
    {"flashblkinfo", flashblkinfo, nullptr},
    {"flashpartition", flashpartition, nullptr},
    {"zlogcfg", zlogcfg, nullptr},
    {"flowwdt", flowwdt, nullptr},
    {"syswdt", syswdt, nullptr},
    {"atcnt", atcnt, nullptr},
    {nullptr, nullptr, nullptr},
};

void partitionCtlEC(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    char text[48];
    snprintf(text, sizeof text, "+ZFTEST: \"PartitionCtlEC\",1,%ld", long(zorv_erase_total));
    infoOk(cmd, text);
}

const ZCFG_SCmdListStruct zorvane_ftest_cmd_tbl[] = {
    {"PartitionCtlEC", partitionCtlEC, "+ZFTEST: \"PartitionCtlEC\""},
    {nullptr, nullptr, nullptr},
};

// The first entry of `path` other than "." and "..", and whether it is a
// directory; false when there is none.
bool firstEntry(const char *path, char *child, size_t room, bool *isDir)
{
    DIR *dir = vfs_opendir(path);
    if (dir == nullptr)
        return false;
    const char *sep = path[strlen(path) - 1] == '/' ? "" : "/";
    bool found = false;
    struct dirent *entry;
    while ((entry = vfs_readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // A name too long for a path is left where it is.
        const int length = snprintf(child, room, "%s%s%s", path, sep, entry->d_name);
        if (length < 0 || size_t(length) >= room)
            continue;
        *isDir = entry->d_type == DT_DIR;
        found = true;
        break;
    }
    vfs_closedir(dir);
    return found;
}

} // namespace

extern "C" {

void zorv_exec_zdbgcfg_cmd(atCommand_t *cmd) { zorv_cfg_common_handler(cmd, zorvane_dbgcfg_cmd_tbl); }

void zorv_exec_zftest_cmd(atCommand_t *cmd) { zorv_cfg_common_handler(cmd, zorvane_ftest_cmd_tbl); }

void zorv_flash_erase_count_update(uint32_t flash_addr, uint32_t size)
{
    const uint32_t fsStart = zv_model_partinfo_ctx.fs_addr - CONFIG_NOR_PHY_ADDRESS;
    const uint32_t fsSize = zv_model_partinfo_ctx.fs_size;
    // The driver gives offsets in the flash; the record keeps window addresses.
    if (flash_addr >= CONFIG_NOR_PHY_ADDRESS)
        flash_addr -= CONFIG_NOR_PHY_ADDRESS;
    if (size == 0 || flash_addr < fsStart || flash_addr >= fsStart + fsSize)
        return;
    if (zorv_erase_cnt_buf == nullptr) {
        zorv_erase_cnt_buf = static_cast<uint16_t *>(calloc(fsSize / kSector, sizeof(uint16_t)));
        if (zorv_erase_cnt_buf == nullptr)
            return;
    }
    const uint32_t end = flash_addr + size < fsStart + fsSize ? flash_addr + size : fsStart + fsSize;
    for (uint32_t at = flash_addr; at < end; at += kSector) {
        uint16_t &count = zorv_erase_cnt_buf[(at - fsStart) / kSector];
        if (count != 0xFFFF)
            count++;
    }
    zorv_erase_total++;
}

void zorv_cp_device_read(void)
{
    uint8_t device;
    if (zorv_vfs_sfile_read(ZORV_CPLOG_DEVICE_FILE, &device, 1) != 1) {
        ZV_LOG("read cp dev fail");
        return;
    }
    zorv_cp_valid_device = device;
    // Device 0: the modem's log goes out on its own UART, on pin 126.
    if (device == 0 && (zv_pin_set_func == nullptr || zv_pin_set_func(126, 5) != 0))
        ZV_LOG("set zsp uart pin err");
}

int zorv_rmdir_ex(const char *path)
{
    if (path == nullptr || path[0] == 0)
        return kExecFailed;
    char *child = static_cast<char *>(malloc(VFS_PATH_MAX + 1));
    if (child == nullptr)
        return kExecFailed;
    // The directory is read afresh after each removal: removing entries
    // while walking one listing could skip some.
    bool isDir = false;
    int result = 0;
    while (result == 0 && firstEntry(path, child, VFS_PATH_MAX + 1, &isDir)) {
        if (isDir) {
            result = zorv_rmdir_ex(child);
        } else {
            osiThreadSleep(kFileGapMs);
            if (vfs_unlink(child) != 0)
                result = kExecFailed;
        }
    }
    free(child);
    if (result != 0)
        return result;
    if (strcmp(path, "/") == 0)
        return 0;
    ZV_LOG("del dir:%s", path);
    return vfs_rmdir(path) == 0 ? 0 : kExecFailed;
}

} // extern "C"
