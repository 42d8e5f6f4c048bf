// +ZDBGCFG's sub-commands and +ZFTEST, dispatched by the configuration
// command's sub-command dispatcher: the tables, the trace, watchdog, memory,
// version, packet-capture and counter rows, and the modem-log device read at
// start-up. The file rows are in zdbgcfg_files.cpp, the flash rows in
// zdbgcfg_flash.cpp.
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
#include "hal_boot.h"
#include "nvm.h"
#include "osi_api.h"
#include "osi_panic.h"
#include "osi_sysnv.h"
#include "usb_cops.h"
#include "vfs.h"
#include "zorv_at_dispatch.h"
#include "zorv_vfs_file.h"
#include "zdbgcfg_internal.h"
#include "zorv_zcfg.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_log.h"

// The pin functions of the board, when linked (the modem-log UART's pin).
extern "C" int zv_pin_set_func(uint8_t pin_num, uint8_t func_sel) __attribute__((weak));
// The USB network's debug row, when the USB-network service is linked.
extern "C" void zorvane_exec_zdbgcfg_usbnet_cmd(atCommand_t *cmd) __attribute__((weak));

extern "C" {
// Written by tracecfg after a successful save and by zorv_cp_device_read at start-up. tracecfg
// compares against it to decide whether the file needs writing.
uint8_t zorv_cp_valid_device = 5;
// Mirrors the last state syswdt set. That row's query reports this variable, not the hardware.
uint8_t sys_wdt_enable = 1;
int merge_flag = 0;
}

namespace dbgcfg {

// Writes the refusal itself, so a caller returns at once on false and adds no result of its own.
// The rows below call it after checking their parameters, so a malformed command gets its
// parameter error whether or not changes are allowed.
bool changeAllowed(atCommand_t *cmd)
{
    if (drvDebugWriteAllowed())
        return true;
    ZV_LOG("debug change refused outside production and debug boots");
    cme(cmd, kNotAllowed);
    return false;
}

// Index 0 is the sub-command's name, so a row's first argument is at 1. A missing parameter gives
// false and a value of 0, without reading past param_count. No answer is written here, so each row
// picks its own error code.
bool uintAt(atCommand_t *cmd, unsigned index, uint32_t lo, uint32_t hi, uint32_t *value)
{
    bool good = index < cmd->param_count;
    *value = good ? zorv_atParamUintInRange(cmd->params[index], lo, hi, &good) : 0;
    return good;
}

// Gives nullptr for a missing parameter or one that does not read as a string. An empty string can
// still come back as a non-null pointer, so callers that need content also test the first
// character.
const char *textAt(atCommand_t *cmd, unsigned index)
{
    bool good = index < cmd->param_count;
    const char *text = good ? zorv_atParamStr(cmd->params[index], &good) : nullptr;
    return good ? text : nullptr;
}

} // namespace dbgcfg

namespace {

using namespace dbgcfg;

// Period of the timer syswdt restarts to feed the watchdog. It has to stay shorter than the
// watchdog's timeout, or the module resets between two feeds.
constexpr uint32_t kWatchdogFeedMs = 5000;
constexpr char kPlatformVersion[] = "1.6 RLS_W23.02.2_P14";

// The first argument picks the log: 1 is the modem's, whose device is saved to a file, and 0 is
// the application side's, set through zv_log_set_port. For example "tracecfg",1,2 saves 2, sets
// the modem's trace port to 2 and calls ipc_switch_cp_trace(false). The query reports the device
// of log 0.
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
    // The range check above let 0 to 5 through. The modem's log takes just 0, 2 and 5, and no
    // fourth parameter.
    if (which == 1) {
        if (cmd->param_count > 3 || (device != 0 && device != 2 && device != 5))
            return cme(cmd, kBadParam);
        if (!changeAllowed(cmd))
            return;
        // The file is written only when the device changes, and before anything is switched, so a
        // failed save leaves both the variable and the running port as they were. An unchanged
        // device skips the write but is still applied again below.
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
    // Log 0 takes devices 0, 1, 2, 4 and 5.
    if (cmd->param_count > 4 || device == 3)
        return cme(cmd, kBadParam);
    // Optional, 0 or 1. It is range-checked for any device but used just for devices 4 and 5; with
    // 0 to 2 it has no effect.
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

// The optional second argument asks for a save. With gBsWatchdogReset at 0, "dumpcfg",1,1 writes
// the byte 1 to the file and then applies it, while "dumpcfg",1 applies it without writing the
// file here. The write comes first, so if it fails the running setting is untouched.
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
    // A pool of size 0 is refused because the percentage below divides by the size.
    if (!zv_dev_memory_state(&stat) || stat.size == 0)
        return cme(cmd, kExecFailed);
    char text[96];
    // The largest block is printed unscaled, size and free space divided by 1024, then the free
    // share in percent. A size of 1048576 with 262144 available ends in 1024,256,25. The product
    // is taken in 64 bits because a free size above about 42 million times 100 overflows 32 bits.
    snprintf(text, sizeof text, "+ZDBGCFG: \"memory\",%p,%ld,%ld,%ld,%ld", stat.start, long(stat.max_block_size),
             long(stat.size / 1024), long(stat.avail_size / 1024), long(uint64_t(stat.avail_size) * 100 / stat.size));
    infoOk(cmd, text);
}

void oem(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const uint8_t *baseband = CFW_EmodGetBaseBandVersionV1();
    // Zeroed first and the read's result is not tested, so with no readable file the answer shows
    // 0x0000.
    uint8_t calib[4] = {};
    vfs_file_read("/factory/lte_rf_calib.bin", calib, sizeof calib);
    // The NV service keeps no PA types on this model: they read 0.
    const uint8_t paType[3] = {0, 0, 0};
    char text[256];
    // The calibration bytes print with the higher index first: calib[2] = 0x34 and calib[3] = 0x12
    // give 0x1234. The calibration flag is shifted left by one, so 1 shows as 2.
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
    // 13 is both the fallback and the ceiling: a failed lookup or a larger release reads as 13. A
    // channel with no SIM (a negative number) is looked up as SIM 0.
    uint8_t release = 13;
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    if (!zorv_get_3gpp_release_version(&release, uint8_t(sim < 0 ? 0 : sim)) || release > 13)
        release = 13;
    char rel[8];
    snprintf(rel, sizeof rel, "R%u", unsigned(release));
    char text[192];
    const char *cat1 = strstr(version, "Cat1");
    if (cat1 != nullptr) {
        // head counts the characters up to and including "Cat1", so that "bis" can go in right
        // after it for release 13. "X_Cat1_Y" has head 6 and becomes "X_Cat1bis_YR13"; with
        // release 12 it becomes "X_Cat1_YR12".
        const int head = int(cat1 - version) + 4;
        snprintf(text, sizeof text, "%s: %.*s%s%s%s", "+ZDBGCFG", head, version, release == 13 ? "bis" : "",
                 version + head, rel);
    } else {
        snprintf(text, sizeof text, "%s: %s%s", "+ZDBGCFG", version, rel);
    }
    infoOk(cmd, text);
}

// Takes the query form although it acts. Once allowed, it writes no result line before the panic.
void systemAbort(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    if (!changeAllowed(cmd))
        return;
    ZV_LOG("ABORT initiative!!!");
    osiPanic();
}

// Accepts one to eight hex digits whose value is 0 to 3: "0003" gives 3, while "4" and "10" (16)
// are refused. The flag is written only on success.
bool hexBelow4(const char *text, uint8_t *flag)
{
    const size_t length = strlen(text);
    // Eight digits fill 32 bits. A ninth would push the top digit out, and "100000003" would pass
    // as 3.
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
    // Reading is a set command with the value missing, left empty or given as an empty string.
    // Anything else in that place is taken as a value to set.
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
    // The raw text is tried first, so a value can come without quotes; if that fails, the
    // parameter is read as a string.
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
    // A weak function that is not linked has a null address, so it must be tested before the call.
    if (zorvane_exec_zdbgcfg_usbnet_cmd == nullptr)
        return cme(cmd, kNotSupported);
    zorvane_exec_zdbgcfg_usbnet_cmd(cmd);
}

// The first argument has to be 0. "zlogcfg",0 reads the switch and "zlogcfg",0,1 turns it on. The
// answer spells the name in capitals, unlike the table's entry.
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
    // The setter runs only once the count and range have passed; its failure gives the same plain
    // error as a bad parameter.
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
    // Switching on starts the watchdog, then its feed timer; switching off goes the other way
    // round, so the timer is already stopped when the watchdog is. The timer may not exist yet,
    // hence the null tests. Nothing is saved to a file here.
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

// The handler is given no length, so the all-null row marks the end and new rows must go above it.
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

const ZCFG_SCmdListStruct zorvane_ftest_cmd_tbl[] = {
    {"PartitionCtlEC", partitionCtlEC, "+ZFTEST: \"PartitionCtlEC\""},
    {nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {

// Both commands share one handler and differ only in the table they pass.
void zorv_exec_zdbgcfg_cmd(atCommand_t *cmd) { zorv_cfg_common_handler(cmd, zorvane_dbgcfg_cmd_tbl); }

void zorv_exec_zftest_cmd(atCommand_t *cmd) { zorv_cfg_common_handler(cmd, zorvane_ftest_cmd_tbl); }

// Reads back the byte tracecfg saves. On a failed read it returns before the assignment and before
// any pin is touched. A pin that cannot be set is only logged, and the device stays as read.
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

} // extern "C"
