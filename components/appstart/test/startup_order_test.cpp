/* The fixed order of the start-up, with every service that is not part of
 * the firmware yet stood in for by a recorder here: each stand-in records
 * its call (and what it was given), so the whole sequence of stages 2, 3
 * and 4 and of "ZInit" can be compared with the documented one. The steps
 * that exist run for real; stand-ins placed between them check that the
 * steps before them have taken effect and those after them have not. */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../src/appstart_neighbours.h"
#include "app_start.h"
#include "drv_spiflash.h"
#include "fs_mount.h"
#include "hal_shmem.h"
#include "hal_wdt.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

// Replaces the kernel's weak default in this program. The start-up is left out while the flash is
// being programmed, so that boot adds no calls to the record.
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

/* ---- the record ---- */

namespace {

// Room for 256 calls of up to 63 characters and a terminator; a longer text is cut, so expected
// strings must stay below that length.
constexpr int kMaxCalls = 256;
char gCalls[kMaxCalls][64];
int gCallCount;

// The attribute lets the compiler check the arguments against the format, which is why the values
// below are cast to unsigned or int.
void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char *fmt, ...)
{
    // Calls beyond the limit are dropped, so a sequence that outgrows the table would show up as
    // one that ends too early.
    if (gCallCount >= kMaxCalls)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(gCalls[gCallCount++], sizeof(gCalls[0]), fmt, ap);
    va_end(ap);
}

// Compares the whole text, arguments included: "diagInit USL1" is found, "diagInit" alone is not.
bool recorded(const char *call)
{
    for (int i = 0; i < gCallCount; i++) {
        if (strcmp(gCalls[i], call) == 0)
            return true;
    }
    return false;
}

std::string tagText(uint32_t name)
{
    char text[5];
    // The four bytes of the tag in memory are its characters in reading order, as expected texts
    // such as "USL4" rely on; the fifth byte ends the string.
    memcpy(text, &name, 4);
    text[4] = '\0';
    return text;
}

/* What the stand-ins answer, set by a test before it boots. */
struct Config {
    int runMode = 0;                 /* diag run-mode check */
    uint32_t diagDevice = OSI_MAKE_TAG('U', 'S', 'L', '1');
    int traceDevice = -1;            /* >= 0: set before the trace port step */
    unsigned fstraceMask = 0;
    bool usbMode = false;            /* the "no USB at start" setting */
    int usbEnumMode = 0;
    bool appImage = true;
    bool damagedRoot = false;
};
Config gConfig;

/* What the checkpoints saw. */
struct Checkpoints {
    bool watchdogAtTaskInit = false;
    bool feedTimerAtTaskInit = false;
    // Starts as true because the test expects false: a recovery that never ran then fails the
    // check instead of passing unseen.
    bool rootMountedAtRecovery = true;
    bool directoriesAtAudioNv = false;
    bool settingsLoadedAtDma = false;
    bool traceNotAdaptedAtDma = false;
    // Starts at 1 where 0 is expected, and the next one at 0 where more is expected, so a
    // checkpoint that was not reached fails both.
    uint32_t regionsAtModemNv = 1;
    uint32_t regionsAtGpio = 0;
    bool stage2OverAtPowerKey = true;
    void (*powerOnCallback)(void *) = nullptr;
    zvVsimAdaptCallback_t vsimCallback = nullptr;
};
Checkpoints gSeen;

int gPortCount;
// Only the addresses matter. Each created engine gets the next element, so the order of creation
// can be read from the handle: element 0 for the first, 1 for the second.
int gEngines[8];
int gEngineCount;

void (*gPowerOn)(void *);
void *gPowerOnArg;

void appImageEnter(void *param) { record("app image enter %p", param); }

// Stands in the adapter's callback variable, so the call "ZInit" makes through it is recorded and
// then passed on to the callback the start-up registered.
int vsimAdapterCallback(uint32_t ind, void *ctx)
{
    record("vsim callback 0x%x", unsigned(ind));
    return gSeen.vsimCallback != nullptr ? gSeen.vsimCallback(ind, ctx) : 0;
}

} // namespace

/* Debug port stand-ins: the name is all the start-up reads. */
drvDebugPort_t gPorts[8];

drvDebugPort_t *newPort(uint32_t name)
{
    // The name has to be stored because the look-up by name and the records of the engine and diag
    // steps read it back from the port.
    gPorts[gPortCount].name = name;
    return &gPorts[gPortCount++];
}

/* ---- stand-ins of the services not built yet ---- */

extern "C" {

// Being defined here, it gives zorv_net_app_startup() a non-null address to test, so the
// production flag can be checked.
uint8_t zorv_production_mode;
const zvModelFeatureView zv_model_feature_ctx = {true, 1, 0, 0x980000, 0x640000, 7, {true, 0}, {"", "", ""},
                                                 1, false, false, 0, true, 0, 1, 29, 29, 10, 0x8000};
// Some of these values return in the tests: 0x60260000 is the address expected in appImageFromMem,
// and 0x60340000 with 0x180000 matches the root file system's flash erased at offset 0x340000.
const zvModelPartinfoView zv_model_partinfo_ctx = {0x60010000, 0x250000, 0x60260000, 0xE0000, 0x60340000,
                                                   0x180000,   0x60560000, 0x280000, 0, 0};

// With the linker's --wrap option, a call of srvWdtInit goes to __wrap_srvWdtInit. The other
// functions with this prefix take the place of their services in the same way.
bool __wrap_srvWdtInit(uint32_t max_interval_ms, uint32_t feed_interval_ms)
{
    record("srvWdtInit %u %u", unsigned(max_interval_ms), unsigned(feed_interval_ms));
    return true;
}
int __wrap_zorv_api_task_init(void)
{
    record("zorv_api_task_init");
    gSeen.watchdogAtTaskInit = (hal::watchdog().load & WDT_LOAD_ENABLE) != 0;
    gSeen.feedTimerAtTaskInit = osiTimerIsRunning(zv_wdt_timer);
    return 0;
}
void __wrap_zv_file_sys_handle(void)
{
    /* The open API's recovery, as it is documented. */
    record("zv_file_sys_handle");
    // Must be read before the unmounting below, which would make the answer false in any case.
    gSeen.rootMountedAtRecovery = vfs_mount_handle("/") != nullptr;
    fsUmountAll();
    // The root comes first and the others only if it could be mounted. A failure panics, so the
    // run does not go on to the directories without a root.
    if (!fsMountFsPath("/", true) || !fsMountAll())
        osiPanic();
}
int __wrap_zv_aud_nvm_init(void)
{
    record("zv_aud_nvm_init");
    struct stat st;
    // Both the system's "/nvm" and "/data", the last entry of the maker's list in the stage 2
    // test, must exist, so the step that makes the directories has to be over.
    gSeen.directoriesAtAudioNv = vfs_stat("/nvm", &st) == 0 && vfs_stat("/data", &st) == 0;
    return 0;
}
void __wrap_drvAxidmaInit(void)
{
    record("drvAxidmaInit");
    // 3 is the work mode stored by saveSettings(); the default is 5, so a 3 here can only come
    // from the settings file.
    gSeen.settingsLoadedAtDma = gSysnvUsbWorkMode == 3;
    // The copy of the trace device is filled when the device is adapted for the run, so 0 shows
    // that this has not happened yet.
    gSeen.traceNotAdaptedAtDma = zorv_gSysnvTraceDevice == 0;
    if (gConfig.traceDevice >= 0) {
        gSysnvTraceDevice = gConfig.traceDevice;
        gSysnvFstraceMask = gConfig.fstraceMask;
    }
}
drvDebugPort_t *__wrap_drvDhostCreate(uint32_t mode)
{
    record("drvDhostCreate 0x%x", unsigned(mode));
    return newPort(OSI_MAKE_TAG('D', 'U', 'R', 'T'));
}
drvDebugPort_t *__wrap_drvDebugUserialPortCreate(uint32_t name, uint32_t mode)
{
    record("drvDebugUserialPortCreate %s 0x%x", tagText(name).c_str(), unsigned(mode));
    return newPort(name);
}
drvDebugPort_t *__wrap_drvDebugUartPortCreate(uint32_t name, uint32_t mode, uint32_t baud)
{
    record("drvDebugUartPortCreate %s 0x%x %u", tagText(name).c_str(), unsigned(mode), unsigned(baud));
    return newPort(name);
}
drvDebugPort_t *__wrap_drvDebugPortFindByName(uint32_t name)
{
    record("drvDebugPortFindByName %s", tagText(name).c_str());
    for (int i = 0; i < gPortCount; i++) {
        if (gPorts[i].name == name)
            return &gPorts[i];
    }
    return nullptr;
}
drvHostCmdEngine_t *__wrap_drvHostCmdEngineCreate(drvDebugPort_t *port)
{
    record("drvHostCmdEngineCreate %s", tagText(port->name).c_str());
    // The handle is only an address to compare later; no engine lies behind it, so it must not be
    // used as one.
    return reinterpret_cast<drvHostCmdEngine_t *>(&gEngines[gEngineCount++]);
}
// Leaves no record, so the expected sequences have no line for it.
uint32_t __wrap_diagDeviceName(void) { return gConfig.diagDevice; }
extern "C" void __wrap_nvmInit(void)
{
    record("nvmInit");
    // The region list must still be empty here and filled by the GPIO step, which places its
    // loading between the two.
    gSeen.regionsAtModemNv = gMemIndexListCount;
}
uint8_t __wrap_zorv_wdt_cfg_read(void)
{
    record("zorv_wdt_cfg_read");
    // This answer comes back as the argument in the expected "zv_dev_cfg_wdt 1".
    return 1;
}
uint32_t __wrap_zv_dev_cfg_wdt(uint8_t opt)
{
    record("zv_dev_cfg_wdt %u", unsigned(opt));
    return 0;
}
void __wrap_zorv_drvGpioInit(uint32_t gpio_set)
{
    record("zorv_drvGpioInit 0x%x", unsigned(gpio_set));
    gSeen.regionsAtGpio = gMemIndexListCount;
}
void __wrap_drvPmicIntrInit(void) { record("drvPmicIntrInit"); }
void __wrap_drvRtcInit(void) { record("drvRtcInit"); }
void __wrap_drvAdcInit(void) { record("drvAdcInit"); }
void __wrap_drvChargerInit(void) { record("drvChargerInit"); }
void __wrap_srvKpdInit(void) { record("srvKpdInit"); }
bool __wrap_zorv_usb_setting_read(void)
{
    record("zorv_usb_setting_read");
    return false;
}
/* The maker's settings load, PSM data included. */
extern "C" void __wrap_zorv_at_config_init_from_nv(void) { record("zorv_at_config_init_from_nv"); }
/* The soft-SIM adapter is linked (its callback variable is the start-up's);
 * its two calls are recorded. */
void zv_vsim_adapt_poweron(void);
void (*const gLinkSoftSimAdapter)(void) = zv_vsim_adapt_poweron;
uint32_t __wrap_zv_vsim_adapt_register_callback(zvVsimAdaptCallback_t cb)
{
    record("zv_vsim_adapt_register_callback");
    gSeen.vsimCallback = cb;
    // The start-up's own callback is kept in gSeen, while the adapter's variable gets the
    // recorder, which calls the kept one in turn.
    zv_vsim_adapt_cb = vsimAdapterCallback;
    return 0;
}
void __wrap_atCfgInit(void)
{
    record("atCfgInit");
    // Set here, after the settings load, so the test's choice is in place when stage 3 decides
    // whether to start USB.
    gSysnvUsbMode = gConfig.usbMode;
}
bool __wrap_srvPmInit(void (*pon_func)(void *arg), void *arg)
{
    record("srvPmInit");
    gSeen.powerOnCallback = pon_func;
    // Only stored, not called: stage 3 must not begin before srvPmRun.
    gPowerOn = pon_func;
    gPowerOnArg = arg;
    return true;
}
bool __wrap_srvUsbInit(void)
{
    record("srvUsbInit");
    return true;
}
void __wrap_srvPmRun(void)
{
    /* A normal start: the power-on callback runs before this returns. */
    record("srvPmRun");
    // Called on the same thread, so the whole of stage 3 is recorded between "srvPmRun" and
    // "zorv_power_key_status_refresh".
    gPowerOn(gPowerOnArg);
}
void __wrap_zorv_power_key_status_refresh(void) { record("zorv_power_key_status_refresh"); }

void __wrap_ipcInit(void) { record("ipcInit"); }
extern "C" void __wrap_drvNvmIpcInit(void) { record("drvNvmIpcInit"); }
bool __wrap_svcRfParamInit(void)
{
    record("svcRfParamInit");
    return true;
}
extern "C" int __wrap_ipc_at_init(void)
{
    record("ipc_at_init");
    // The expected sequence goes on with drvPsPathInit, so this -1 must not stop the start-up.
    return -1;
}
void __wrap_drvPsPathInit(void) { record("drvPsPathInit"); }
extern "C" bool __wrap_zorv_sdmmc_fatfs_init(void)
{
    record("zorv_sdmmc_fatfs_init");
    return true;
}
bool __wrap_srvSimlockInit(void)
{
    record("srvSimlockInit");
    return true;
}
int __wrap_diagRunModeCheck(drvDebugPort_t *port)
{
    record("diagRunModeCheck %s", port != nullptr ? tagText(port->name).c_str() : "none");
    // The answer picks the boot mode: the tests expect calibration for 1, post-calibration for 5,
    // baseband test for 7, and a normal start for 0 and 3.
    return gConfig.runMode;
}
void __wrap_diagInit(drvDebugPort_t *port)
{
    record("diagInit %s", port != nullptr ? tagText(port->name).c_str() : "none");
}
void __wrap_drvChargeDisable(void) { record("drvChargeDisable"); }
void __wrap_diagCalibPostInit(void) { record("diagCalibPostInit"); }
bool __wrap_drvUsbSetWorkMode(drvUsbWorkMode_t mode)
{
    record("drvUsbSetWorkMode %d", int(mode));
    return true;
}
void __wrap_drvUsbEnable(uint32_t debounce_ms) { record("drvUsbEnable %u", unsigned(debounce_ms)); }
bool __wrap_srvBtTraceInit(void)
{
    record("srvBtTraceInit");
    return true;
}
void __wrap_CFW_RpcInit(void) { record("CFW_RpcInit"); }
void __wrap_malInit(void) { record("malInit"); }
void __wrap_set_nat_enable(uint32_t cfg) { record("set_nat_enable 0x%x", unsigned(cfg)); }
void __wrap_fupdateInitBootAfterFota(void) { record("fupdateInitBootAfterFota"); }
void __wrap_net_init(void) { record("net_init"); }
void __wrap_netif_setup_lwip_lanOnly(void) { record("netif_setup_lwip_lanOnly"); }
void __wrap_zorv_msg_process_init(void) { record("zorv_msg_process_init"); }
bool __wrap_appImageFromMem(const void *address, appImageHandler_t *handler)
{
    record("appImageFromMem %p", address);
    if (!gConfig.appImage)
        return false;
    // With its entry point set here, the start-up's jump into the image ends in appImageEnter(),
    // which makes "app image enter" a line of its own after the look-up.
    handler->enter = appImageEnter;
    return true;
}
void __wrap_atEngineStart(void) { record("atEngineStart"); }
void __wrap_zorv_pin_cfg_init(void) { record("zorv_pin_cfg_init"); }
void __wrap_zorv_aif_set_i2sbck(void) { record("zorv_aif_set_i2sbck"); }
int __wrap_zv_spi6_ext_nor_flash_init(void)
{
    record("zv_spi6_ext_nor_flash_init");
    return 0;
}
int __wrap_zorv_sleep_init(void)
{
    record("zorv_sleep_init");
    return 0;
}
void __wrap_zorv_sim_hotplug_interruput_init(void) { record("zorv_sim_hotplug_interruput_init"); }
void __wrap_zv_uart_init(void) { record("zv_uart_init"); }
void __wrap_zorv_at_engine_init(void) { record("zorv_at_engine_init"); }
int __wrap_zv_open_file_init(void)
{
    record("zv_open_file_init");
    return 0;
}
void __wrap_zorv_at_device_init(void) { record("zorv_at_device_init"); }
void __wrap_zorv_cp_device_read(void) { record("zorv_cp_device_read"); }
void __wrap_zv_volte_user_agent_init(void) { record("zv_volte_user_agent_init"); }
extern "C" bool __wrap_halCpLoad(void)
{
    record("halCpLoad");
    return true;
}
void __wrap_bt_ap_init(void) { record("bt_ap_init"); }
void __wrap_drvDhostRestoreConfig(void) { record("drvDhostRestoreConfig"); }

void __wrap_zorv_ledcfg_init(void) { record("zorv_ledcfg_init"); }
void __wrap_Vessik_Nw_LedcfgInit(void) { record("Vessik_Nw_LedcfgInit"); }
// Only records the bit and changes no status, which is why zorv_init_done is expected to be 0
// until "ZInit" writes its final value.
void __wrap_zorv_init_set_status_bit(int bit) { record("zorv_init_set_status_bit %d", bit); }
osiThread_t *__wrap_zv_nw_init(void)
{
    record("zv_nw_init");
    // zorv_net_app_init() does not look at the returned thread, so null does no harm to the
    // sequence.
    return nullptr;
}
void __wrap_zv_datacall_init(void) { record("zv_datacall_init"); }
void __wrap_zv_sim_init(void) { record("zv_sim_init"); }
int __wrap_zorv_netdev_init(void)
{
    record("zorv_netdev_init");
    return 0;
}
void __wrap_zorv_data_engine_start(void) { record("zorv_data_engine_start"); }
void __wrap_zv_socket_engine_start(void) { record("zv_socket_engine_start"); }
void __wrap_zorv_ssl_ctx_int(void) { record("zorv_ssl_ctx_int"); }
void __wrap_zv_ping_app_start(void) { record("zv_ping_app_start"); }
void __wrap_zv_ntp_service_start(void) { record("zv_ntp_service_start"); }
void __wrap_zv_mqtt_client_start(void) { record("zv_mqtt_client_start"); }
void __wrap_zv_http_service_start(void) { record("zv_http_service_start"); }
void __wrap_zv_lbs_service_start(void) { record("zv_lbs_service_start"); }
void __wrap_zorv_at_app_init(void) { record("zorv_at_app_init"); }
uint32_t __wrap_zorv_sms_init(void)
{
    record("zorv_sms_init");
    return 0;
}
void __wrap_zv_xlat_init(void) { record("zv_xlat_init"); }
uint32_t __wrap_zv_sim_hotplug_init(void)
{
    record("zv_sim_hotplug_init");
    return 0;
}

void __wrap_zv_bt_init(void) { record("zv_bt_init"); }
void __wrap_zv_bt_audio_init(void) { record("zv_bt_audio_init"); }
void __wrap_zv_wifiscan_task_init(void) { record("zv_wifiscan_task_init"); }
void __wrap_zv_audio_init(void) { record("zv_audio_init"); }
void __wrap_gpsautocheck(void) { record("gpsautocheck"); }
int __wrap_Vessik_DataCall_Thread_Init(void)
{
    record("Vessik_DataCall_Thread_Init");
    return 0;
}
uint32_t __wrap_zv_get_powerup_reason(uint8_t *reason)
{
    record("zv_get_powerup_reason");
    *reason = 1;
    // The 1 stored above replaces the 0 that zorv_init_thread starts from; the return value is not
    // used there.
    return 0;
}

void __wrap_zorv_local_rrc_init(void) { record("zorv_local_rrc_init"); }
void __wrap_zv_datacall_cfw_init(void) { record("zv_datacall_cfw_init"); }
void __wrap_zorv_psm_cfw_init(void) { record("zorv_psm_cfw_init"); }
void __wrap_zv_nw_msclass_update(void) { record("zv_nw_msclass_update"); }
void __wrap_zv_nw_get_cfg(void) { record("zv_nw_get_cfg"); }
void __wrap_zv_nw_testsim_autopdn_init(void) { record("zv_nw_testsim_autopdn_init"); }
void __wrap_zv_nw_gsm_reselect_lte_init(void) { record("zv_nw_gsm_reselect_lte_init"); }
void __wrap_zv_nw_cfg_init(void) { record("zv_nw_cfg_init"); }
void __wrap_zorv_band_pwrboost_init(void) { record("zorv_band_pwrboost_init"); }
void __wrap_zorv_sms_cfw_init(void) { record("zorv_sms_cfw_init"); }
uint32_t __wrap_zv_vsim_adapt_set_sim_type(uint8_t sim_type, const void *handler, uint8_t nSim)
{
    record("zv_vsim_adapt_set_sim_type %u %p %u", unsigned(sim_type), handler, unsigned(nSim));
    return 0;
}
// Not recorded either; the configured mode shows only in the name of the first port that
// zorv_extend_at_port_init() creates.
int __wrap_zv_usb_get_enum_mode(void) { return gConfig.usbEnumMode; }
bool __wrap_zorv_at_userial_create(uint32_t name, uint32_t rx_size, uint32_t tx_size)
{
    record("zorv_at_userial_create %s 0x%x 0x%x", tagText(name).c_str(), unsigned(rx_size), unsigned(tx_size));
    return true;
}

} // extern "C"

namespace {

using sim::flash::Chip;

void resetRecord()
{
    // Old texts stay in the table but are out of reach once the count is 0. gConfig is left alone,
    // so a test may set it before or after this call.
    gCallCount = 0;
    gSeen = Checkpoints{};
    gPortCount = 0;
    gEngineCount = 0;
}

std::vector<std::string> calls()
{
    // Builds one string from each used row, a copy that later calls of record() cannot change.
    return std::vector<std::string>(gCalls, gCalls + gCallCount);
}

sim::RunOptions runOptions()
{
    sim::RunOptions options;
    options.stackSize = 32768;
    return options;
}

/* Waits (on the firmware) until `call` has been recorded. */
bool waitForCall(const char *call)
{
    // Up to 1000 sleeps of 10 ms, about 10 s. Sleeping rather than spinning lets the thread run
    // that is to make the call.
    for (int i = 0; i < 1000 && !recorded(call); i++)
        osiThreadSleep(10);
    // Asked again so that a call made during the last sleep still counts.
    return recorded(call);
}

class StartupOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::factory::programFreshInternalFlash());
        // The settings of the test before would otherwise carry over, since these variables are
        // shared by the whole program.
        gConfig = Config{};
        resetRecord();
    }

    /* One boot to save a USB work mode of 3, which the next boot's settings
     * load must have applied by the DMA step. */
    static void saveSettings()
    {
        auto r = sim::runFirmware(
            [] {
                gSysnvUsbWorkMode = 3;
                osiSysnvSave();
            },
            runOptions());
        ASSERT_TRUE(r.finished);
        // This boot went through the start-up as well; its calls must go, or they would stand in
        // front of those of the boot under test.
        resetRecord();
    }
};

// The port modes are those of the default trace device 2: 0x601 for "DURT" and 0x701 for "USL4".
// zv_file_sys_handle is absent because an intact root needs no recovery.
const std::vector<std::string> kStage2UpToPowerManager = {
    "srvWdtInit 20000 4000",
    "zorv_api_task_init",
    "zv_aud_nvm_init",
    "drvAxidmaInit",
    "drvDhostCreate 0x601",
    "drvHostCmdEngineCreate DURT",
    "drvDebugUserialPortCreate USL4 0x701",
    "drvHostCmdEngineCreate USL4",
    "drvDebugUserialPortCreate USL1 0x602",
    "drvDebugUartPortCreate URT1 0xe01 921600",
    "drvHostCmdEngineCreate URT1",
    "nvmInit",
    "zorv_wdt_cfg_read",
    "zv_dev_cfg_wdt 1",
    "zorv_drvGpioInit 0xffffffff",
    "drvPmicIntrInit",
    "drvRtcInit",
    "drvAdcInit",
    "drvChargerInit",
    "srvKpdInit",
    "zorv_usb_setting_read",
    "zorv_at_config_init_from_nv",
    "zv_vsim_adapt_register_callback",
    "atCfgInit",
    "srvPmInit",
    "srvUsbInit",
    "srvPmRun",
};

// Everything the power-on callback does in a normal start. The part from "zorv_ledcfg_init" to
// "zv_sim_hotplug_init" is zorv_net_app_init(), status bits 4 and 0 included.
const std::vector<std::string> kStage3NormalStart = {
    "ipcInit",
    "drvNvmIpcInit",
    "svcRfParamInit",
    "ipc_at_init",
    "drvPsPathInit",
    "zorv_sdmmc_fatfs_init",
    "srvSimlockInit",
    "drvDebugPortFindByName USL1",
    "diagRunModeCheck USL1",
    "diagInit USL1",
    "drvUsbSetWorkMode 3", /* the work mode saveSettings() stored */
    "drvUsbEnable 600",
    "drvDebugUserialPortCreate USL3 0x410",
    "srvBtTraceInit",
    "CFW_RpcInit",
    "malInit",
    "set_nat_enable 0x0",
    "fupdateInitBootAfterFota",
    "net_init",
    "netif_setup_lwip_lanOnly",
    "zorv_msg_process_init",
    "appImageFromMem 0x60260000",
    "app image enter (nil)",
    "atEngineStart",
    "zorv_pin_cfg_init",
    "zorv_aif_set_i2sbck",
    "zorv_sleep_init",
    "zorv_sim_hotplug_interruput_init",
    "zv_uart_init",
    "zorv_at_engine_init",
    "zv_open_file_init",
    "zorv_at_device_init",
    "zorv_cp_device_read",
    "zv_volte_user_agent_init",
    "halCpLoad",
    "bt_ap_init",
    "zorv_ledcfg_init",
    "Vessik_Nw_LedcfgInit",
    "zorv_init_set_status_bit 4",
    "zv_nw_init",
    "zv_datacall_init",
    "zv_sim_init",
    "zorv_netdev_init",
    "zorv_data_engine_start",
    "zv_socket_engine_start",
    "zorv_ssl_ctx_int",
    "zv_ping_app_start",
    "zv_ntp_service_start",
    "zv_mqtt_client_start",
    "zv_http_service_start",
    "zv_lbs_service_start",
    "zorv_at_app_init",
    "zorv_sms_init",
    "zv_xlat_init",
    "zorv_init_set_status_bit 0",
    "zv_sim_hotplug_init",
    "drvDhostRestoreConfig",
};

// Follows the return of srvPmRun, so it stands after the whole of stage 3.
const std::vector<std::string> kStage2End = {
    "zorv_power_key_status_refresh",
};

// The calls of startLateServices(). Each status bit follows the services it reports: 1 after
// Bluetooth, 2 after audio.
const std::vector<std::string> kZinitUntilItsWait = {
    "zv_bt_init",
    "zv_bt_audio_init",
    "zorv_init_set_status_bit 1",
    "zv_wifiscan_task_init",
    "zv_audio_init",
    "zorv_init_set_status_bit 2",
    "gpsautocheck",
};

// The calls of zorv_cfw_poweron(). Its last step, the release of "ZInit", runs for real and leaves
// no line.
const std::vector<std::string> kStage4 = {
    "zorv_local_rrc_init",
    "zv_datacall_cfw_init",
    "zorv_psm_cfw_init",
    "zv_nw_msclass_update",
    "zv_nw_get_cfg",
    "zv_nw_testsim_autopdn_init",
    "zv_nw_gsm_reselect_lte_init",
    "zv_nw_cfg_init",
    "zorv_band_pwrboost_init",
    "zorv_sms_cfw_init",
};

// Must not appear before the release. The callback comes first, after the done value has been
// written.
const std::vector<std::string> kZinitAfterItsWait = {
    "vsim callback 0x87010002",
    "Vessik_DataCall_Thread_Init",
    "zv_get_powerup_reason",
};

/* The sequence as lines, so that a failure shows it whole. */
std::string lines(const std::vector<std::string> &calls)
{
    std::string text;
    for (const std::string &call : calls)
        text += call + "\n";
    return text;
}

std::vector<std::string> joined(std::initializer_list<const std::vector<std::string> *> parts)
{
    std::vector<std::string> all;
    // Appends the lists in the order given; pointers are passed so that the constant lists are not
    // copied for the call.
    for (const auto *part : parts)
        all.insert(all.end(), part->begin(), part->end());
    return all;
}

TEST_F(StartupOrder, StagesTwoThreeAndFourAndZInitRunInTheirOrder)
{
    // Needed for two expectations of this test: the 3 at the DMA step and "drvUsbSetWorkMode 3" in
    // stage 3.
    saveSettings();
    static bool zinitWaited, initDone;
    static int initDoneBefore;
    auto r = sim::runFirmware(
        [] {
            /* "ZInit" runs up to its wait for stage 4, which the AT engine
             * would start when the modem reports power-on. */
            zinitWaited = waitForCall("gpsautocheck");
            initDoneBefore = zorv_init_done;
            // Runs on the test's own thread, so the stage 4 calls are recorded in one block; the
            // release at its end then lets "ZInit" continue.
            zorv_cfw_poweron();
            initDone = waitForCall("zv_get_powerup_reason");
            osiThreadSleep(50);
            // The done value is written before the power-up reason is asked for, so once that call
            // is recorded the value must be there.
            initDone = initDone && zorv_init_done == ZORV_INIT_DONE_VALUE;
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(zinitWaited);
    EXPECT_EQ(initDoneBefore, 0);
    EXPECT_TRUE(initDone);
    // The record is compared as a whole, so a call that is missing, added, doubled or moved fails
    // the test, as does a changed argument.
    EXPECT_EQ(lines(calls()), lines(joined({&kStage2UpToPowerManager, &kStage3NormalStart, &kStage2End,
                                            &kZinitUntilItsWait, &kStage4, &kZinitAfterItsWait})));

    /* The existing steps took effect where they stand. */
    EXPECT_TRUE(gSeen.watchdogAtTaskInit);
    EXPECT_TRUE(gSeen.feedTimerAtTaskInit);
    EXPECT_TRUE(gSeen.directoriesAtAudioNv);
    EXPECT_TRUE(gSeen.settingsLoadedAtDma);
    EXPECT_TRUE(gSeen.traceNotAdaptedAtDma);
    EXPECT_EQ(gSeen.regionsAtModemNv, 0u);
    EXPECT_GT(gSeen.regionsAtGpio, 0u);
    EXPECT_EQ(gSeen.powerOnCallback, &prvPowerOn);
    EXPECT_EQ(gSeen.vsimCallback, &vsim_adapt_poweron_enter);
    // Engines are numbered as they are created: "DURT" first, "USL4" second, "URT1" third. Another
    // order in the start-up would swap these devices.
    EXPECT_EQ(zorv_dhost_device, static_cast<void *>(&gEngines[0]));
    EXPECT_EQ(zorv_diag_device, static_cast<void *>(&gEngines[1]));
    EXPECT_EQ(zorv_atuart_device, static_cast<void *>(&gEngines[2]));
    EXPECT_STREQ(gFupdatePackFileName, "/user/fota.pac");
    // A normal start is no production mode, so neither flag may have been touched.
    EXPECT_EQ(zorv_production_mode, 0);
    EXPECT_EQ(Calib_Write, 0);
}

TEST_F(StartupOrder, TheApplicationImageRangeIsProtectedWhenCodeRunsFromIt)
{
    static bool appImageProtected, fileSystemProtected;
    auto r = sim::runFirmware(
        [] {
            drvSpiFlash_t *flash = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
            auto prohibited = [flash](uint32_t offset) {
                uint32_t block = offset / DRV_SPI_FLASH_PROHIBIT_BLOCK_SIZE;
                return ((flash->block_prohibit[block / 32] >> (block % 32)) & 1) != 0;
            };
            // The range is 0x260000 to 0x340000 (0xE0000 bytes), so 0x330000 lies near its end;
            // checking both offsets catches a range that is protected only in part.
            appImageProtected = prohibited(0x260000) && prohibited(0x330000);
            // The first offset after the image. It must stay writable, because the root file
            // system begins there.
            fileSystemProtected = prohibited(0x340000);
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(appImageProtected);
    EXPECT_FALSE(fileSystemProtected);
}

TEST_F(StartupOrder, ADamagedRootIsRecoveredBeforeTheDirectoriesAreMade)
{
    /* Erase the root file system's flash, as a failed update might leave it. */
    std::vector<uint8_t> erased(0x180000, 0xff);
    // Offset and length match the root's entry in zv_model_partinfo_ctx, so only that file system
    // is lost; 0xff is what erased flash reads as.
    sim::flash::writeImage(Chip::Internal, 0x340000, erased.data(), erased.size());
    static bool mounted[3], nvm;
    auto r = sim::runFirmware(
        [] {
            const char *paths[] = {"/", "/modem", "/factory"};
            for (int i = 0; i < 3; i++)
                mounted[i] = vfs_mount_handle(paths[i]) != nullptr;
            struct stat st;
            nvm = vfs_stat("/nvm", &st) == 0;
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    std::vector<std::string> seen = calls();
    // Four calls are enough to show that the recovery comes after the task start and before the
    // audio settings, the step that finds the directories in place.
    std::vector<std::string> head(seen.begin(), seen.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"srvWdtInit 20000 4000", "zorv_api_task_init", "zv_file_sys_handle",
                                              "zv_aud_nvm_init"}));
    // The recovery must be called with the root not mounted; otherwise it would have been started
    // for some other reason than the damage.
    EXPECT_FALSE(gSeen.rootMountedAtRecovery);
    EXPECT_TRUE(gSeen.directoriesAtAudioNv);
    for (bool m : mounted)
        EXPECT_TRUE(m);
    EXPECT_TRUE(nvm);
}

TEST_F(StartupOrder, TheBootModeDecidesUsbFactoryAccessAndTheApplicationImage)
{
    struct Case {
        const char *name;
        int runMode;
        bool usbMode;
        osiBootMode_t bootMode;
        bool usbStarted, factoryWritable, appEntered, calibPostInit, chargeDisabled, production;
    };
    // Only calibration keeps the application image from being entered. An answer of 3 is treated
    // as a normal start, and the last case differs from the first only in the setting that keeps
    // USB off.
    const Case cases[] = {
        {"normal", 0, false, OSI_BOOTMODE_NORMAL, true, false, true, false, false, false},
        {"calibration", 1, false, OSI_BOOTMODE_CALIB, false, true, false, false, true, true},
        {"post-calibration", 5, false, OSI_BOOTMODE_CALIB_POST, false, true, true, true, false, true},
        {"baseband test", 7, false, OSI_BOOTMODE_BBAT, true, false, true, false, false, true},
        {"unknown answer", 3, false, OSI_BOOTMODE_NORMAL, true, false, true, false, false, false},
        {"no USB at start", 0, true, OSI_BOOTMODE_NORMAL, false, false, true, false, false, false},
    };
    static osiBootMode_t bootMode;
    static bool factoryWritable;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetRecord();
        gConfig.runMode = c.runMode;
        gConfig.usbMode = c.usbMode;
        // The start-up only ever sets these flags to 1, so a production case would leak into the
        // next one if they were not cleared here.
        zorv_production_mode = 0;
        Calib_Write = 0;
        auto r = sim::runFirmware(
            [] {
                bootMode = osiGetBootMode();
                // Creating a file needs a writable mount, so the result of the open tells how
                // "/factory" is mounted. The probe is removed again, so that the next case finds
                // the same contents.
                int fd = vfs_open("/factory/probe", VFS_O_RDWR | VFS_O_CREAT, 0);
                factoryWritable = fd >= 0;
                if (fd >= 0) {
                    vfs_close(fd);
                    vfs_unlink("/factory/probe");
                }
            },
            runOptions());
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(bootMode, c.bootMode);
        // The mode is 5 here and not 3, because this test does not call saveSettings() and the
        // default applies.
        EXPECT_EQ(recorded("drvUsbSetWorkMode 5") && recorded("drvUsbEnable 600"), c.usbStarted);
        EXPECT_EQ(factoryWritable, c.factoryWritable);
        EXPECT_EQ(recorded("appImageFromMem 0x60260000"), c.appEntered);
        EXPECT_EQ(recorded("app image enter (nil)"), c.appEntered);
        EXPECT_EQ(recorded("diagCalibPostInit"), c.calibPostInit);
        EXPECT_EQ(recorded("drvChargeDisable"), c.chargeDisabled);
        EXPECT_EQ(zorv_production_mode, c.production ? 1 : 0);
        EXPECT_EQ(Calib_Write, c.production ? 1 : 0);
        EXPECT_TRUE(recorded("diagInit USL1")) << "diag starts in every boot mode";
        EXPECT_TRUE(recorded("atEngineStart")) << "the AT engine starts after the image, in every boot mode";
    }
}

TEST_F(StartupOrder, TraceDeviceAndDiagDeviceChooseThePortModes)
{
    struct Case {
        int traceDevice;
        unsigned mask;
        uint32_t diagDevice;
        std::vector<std::string> ports; /* every port created, in order */
    };
    // The trace device decides the modes of the first two ports: device 1, or 5 with a mask of
    // 0x10, gives 0x701 and 0x601; 4 or 5 with bit 0x800 gives the reverse. The diag device
    // decides the rest: a "URT2" becomes a UART port, "XYZ1" gets no port, and neither has "USL3".
    const std::vector<Case> cases = {
        {1, 0x0, OSI_MAKE_TAG('U', 'S', 'L', '1'),
         {"drvDhostCreate 0x701", "drvDebugUserialPortCreate USL4 0x601", "drvDebugUserialPortCreate USL1 0x602",
          "drvDebugUartPortCreate URT1 0xe01 921600", "drvDebugUserialPortCreate USL3 0x410"}},
        {5, 0x800, OSI_MAKE_TAG('A', 'C', 'M', '4'),
         {"drvDhostCreate 0x601", "drvDebugUserialPortCreate USL4 0x701", "drvDebugUserialPortCreate ACM4 0x602",
          "drvDebugUartPortCreate URT1 0xe01 921600", "drvDebugUserialPortCreate USL3 0x410"}},
        {4, 0x808, OSI_MAKE_TAG('U', 'R', 'T', '2'),
         {"drvDhostCreate 0x601", "drvDebugUserialPortCreate USL4 0x701",
          "drvDebugUartPortCreate URT2 0x602 921600", "drvDebugUartPortCreate URT1 0xe01 921600"}},
        {5, 0x10, OSI_MAKE_TAG('X', 'Y', 'Z', '1'),
         {"drvDhostCreate 0x701", "drvDebugUserialPortCreate USL4 0x601",
          "drvDebugUartPortCreate URT1 0xe01 921600"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "trace device " << c.traceDevice << " diag " << tagText(c.diagDevice));
        resetRecord();
        gConfig.traceDevice = c.traceDevice;
        gConfig.fstraceMask = c.mask;
        gConfig.diagDevice = c.diagDevice;
        // The body is empty because the calls to be checked are made by the start-up itself.
        auto r = sim::runFirmware([] {}, runOptions());
        ASSERT_TRUE(r.finished);
        std::vector<std::string> ports;
        for (const std::string &call : calls()) {
            // Keeps names that begin with "drvD" and contain "Create": the port creations.
            // drvHostCmdEngineCreate fails the first test, drvDebugPortFindByName and
            // drvDhostRestoreConfig the second.
            if (call.rfind("drvD", 0) == 0 && call.find("Create") != std::string::npos)
                ports.push_back(call);
        }
        EXPECT_EQ(ports, c.ports);
    }
}

TEST_F(StartupOrder, TheSoftSimHookSelectsThePhysicalSimAtPowerOnOnly)
{
    static int results[3];
    auto r = sim::runFirmware(
        [] {
            // Drops the calls of the start-up, so that the record holds only what the three hook
            // calls below cause.
            resetRecord();
            results[0] = vsim_adapt_poweron_enter(0x87010001, nullptr);
            results[1] = vsim_adapt_poweron_enter(0x87010002, nullptr);
            results[2] = vsim_adapt_poweron_enter(0x87010003, nullptr);
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    // One line for three calls: only 0x87010001 selects a SIM type, while 0x87010002 and
    // 0x87010003 are answered with 0 and nothing else.
    EXPECT_EQ(calls(), (std::vector<std::string>{"zv_vsim_adapt_set_sim_type 0 (nil) 0"}));
    for (int result : results)
        EXPECT_EQ(result, 0);
}

TEST_F(StartupOrder, TheExtraUsbAtPortsFollowTheEnumerationMode)
{
    struct Case {
        int enumMode;
        const char *first;
    };
    // Only 3 selects "ACM0"; 0, 1 and even -1 fall into the other branch.
    const Case cases[] = {{3, "ACM0"}, {0, "USL0"}, {1, "USL0"}, {-1, "USL0"}};
    for (const Case &c : cases) {
        gConfig.usbEnumMode = c.enumMode;
        auto r = sim::runFirmware(
            [] {
                // Done on the firmware after the start-up, so that exactly the three port
                // creations remain to be compared.
                resetRecord();
                zorv_extend_at_port_init();
            },
            runOptions());
        ASSERT_TRUE(r.finished);
        std::string first = std::string("zorv_at_userial_create ") + c.first + " 0x6000 0x3000";
        // "USL5" and "USL6" follow in every mode, with the same buffer sizes as the first port.
        EXPECT_EQ(calls(), (std::vector<std::string>{first, "zorv_at_userial_create USL5 0x6000 0x3000",
                                                     "zorv_at_userial_create USL6 0x6000 0x3000"}))
            << "enumeration mode " << c.enumMode;
    }
}

} // namespace
