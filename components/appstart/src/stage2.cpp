/* Start-up stage 2: from the running kernel to the power manager's start.
 *
 * It runs in the kernel's timer task, so no software timer expires before it
 * returns; threads created on the way start at once at their own priority. */
#include "appstart_internal.h"

#include "drv_spiflash.h"
#include "fs_mount.h"
#include "hal_boot.h"
#include "hal_pmu.h"
#include "hal_shmem.h"
#include "ml.h"
#include "osi_clock.h"
#include "osi_sysnv.h"
#include "vfs.h"

unsigned zorv_gSysnvFstraceMask;
int zorv_gSysnvTraceDevice;
void *zorv_dhost_device;
void *zorv_diag_device;
void *zorv_atuart_device;
osiTimer_t *zv_wdt_timer;

namespace appstart {

bool makerTraceEnabled() { return zv_zorv_trace_is_enabled != nullptr && zv_zorv_trace_is_enabled(); }

const void *callerAddress() { return __builtin_extract_return_addr(__builtin_return_address(0)); }

} // namespace appstart

namespace {

constexpr uint32_t kWatchdogFeedMs = 5000;
constexpr uint32_t kSoftWatchdogLimitMs = 20000;
constexpr uint32_t kSoftWatchdogFeedMs = 4000;

/* Flash ranges as addresses in the memory-mapped windows of the two flashes. */
constexpr uint32_t kFlashWindowSize = 0x01000000;
constexpr uint32_t kInternalFlashBase = 0x60000000;
constexpr uint32_t kExternalFlashBase = 0x70000000;
struct FlashRange {
    uint32_t address;
    uint32_t size;
};
constexpr FlashRange kBootArea = {0x60000000, 0x10000};
constexpr FlashRange kFirmwareArea = {0x60010000, 0x250000};
constexpr FlashRange kModemArea = {0x60560000, 0x280000};

/* Debug-port modes: protocol in bits 0-7, then trace, commands, blue screen
 * and blue-screen-only bits. */
constexpr uint32_t kModeHostCommands = 0x601;
constexpr uint32_t kModeTrace = 0x100;
constexpr uint32_t kModeDiag = 0x602;
constexpr uint32_t kModeBlueScreenOnly = 0xE01;
constexpr uint32_t kDebugUartBaud = 921600;
constexpr int kTraceDeviceHost = 1;
constexpr int kTraceDeviceUsb = 2;

constexpr uint32_t kAllGpios = 0xFFFFFFFFu;
constexpr uint32_t kPmStartDelayMs = 10;
constexpr uint32_t kZinitStackSize = 4096;

constexpr uint32_t tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

/* The first three characters of a four-character name. */
constexpr uint32_t tagPrefix(uint32_t name) { return name & 0x00FFFFFFu; }

// ---- 1 ----

void traceStart()
{
    OSI_LOGI("build revision %s", gBuildRevision);
    ZORV_LOGI("stage2 start %s %s", __DATE__, __TIME__);
}

// ---- 2, 3 ----

void startHardwareWatchdog()
{
    halSysWdtStart();
    osiWork_t *feed = osiWorkCreate(sys_wdt_feed_dog, nullptr, nullptr);
    zv_wdt_timer = feed != nullptr ? osiTimerCreateWork(feed, osiSysWorkQueueLowPriority()) : nullptr;
    if (zv_wdt_timer == nullptr) {
        /* Unfed, the watchdog would reset the chip in a while anyway; stop
         * here with the cause on record instead. */
        OSI_LOGE("no memory for the watchdog feed");
        osiPanic();
    }
    osiTimerStartPeriodicRelaxed(zv_wdt_timer, kWatchdogFeedMs, OSI_TIMER_RELAXED_UNLIMITED);
}

void startClocksAndSoftWatchdog()
{
    osiClockManStart();
    srvWdtInit(kSoftWatchdogLimitMs, kSoftWatchdogFeedMs);
}

// ---- 4 ----

void startTaskRegistryAndConstructors()
{
    zorv_api_task_init();
    osiInvokeGlobalCtors();
}

// ---- 5 ----

void protectFlashRange(FlashRange range)
{
    if (range.size == 0)
        return;
    uint32_t name, base;
    if (range.address - kInternalFlashBase < kFlashWindowSize) {
        name = DRV_NAME_SPI_FLASH;
        base = kInternalFlashBase;
    } else if (range.address - kExternalFlashBase < kFlashWindowSize) {
        name = DRV_NAME_SPI_FLASH_EXT;
        base = kExternalFlashBase;
    } else {
        return;
    }
    uint32_t offset = range.address - base;
    if (range.size > kFlashWindowSize - offset) {
        OSI_LOGW("flash range 0x%08x+0x%x leaves the window, not protected", unsigned(range.address),
                 unsigned(range.size));
        return;
    }
    drvSpiFlash_t *flash = drvSpiFlashOpen(name);
    if (flash != nullptr) /* an absent flash has nothing to protect */
        drvSpiFlashSetRangeWriteProhibit(flash, offset, offset + range.size);
}

/* The external flash is powered before anything opens it, and identified
 * here, so that stage 3 knows whether the board carries one. */
void powerExternalFlash()
{
    if (&zv_model_feature_ctx == nullptr || zv_model_feature_ctx.run_ext_flash <= 0)
        return;
    halPmuSetExtFlashPinInit(zorv_boot_spi6_ext_norflash_gpio_init);
    if (halPmuExtFlashPowerOn() != 0) {
        OSI_LOGE("external flash pins not set up");
        return;
    }
    drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT);
}

void protectFlash()
{
    protectFlashRange(kBootArea);
    protectFlashRange(kFirmwareArea);
    protectFlashRange(kModemArea);
    if (&zv_model_feature_ctx == nullptr || &zv_model_partinfo_ctx == nullptr)
        return;
    int32_t run_ext_flash = zv_model_feature_ctx.run_ext_flash;
    const zvModelPartinfoView &part = zv_model_partinfo_ctx;
    if (run_ext_flash == 1)
        protectFlashRange({part.appimg_addr, part.appimg_size});
    else if (run_ext_flash > 1)
        protectFlashRange({part.ext_flash_addr, part.ext_flash_size});
}

// ---- 7 ----

void mountFileSystems()
{
    /* The external flash is started later in stage 3, after its power. */
    zorv_skip_spi6_ext_nor_flash_init = true;
    bool mounted = fsMountAll();
    zorv_skip_spi6_ext_nor_flash_init = false;
    if (mounted) {
        OSI_LOGI("file systems mounted");
        return;
    }
    if (zv_file_sys_handle != nullptr) {
        OSI_LOGE("mounting failed, recovering the file systems");
        zv_file_sys_handle();
        return;
    }
    OSI_LOGE("mounting failed and no file-system recovery: going on with what is mounted");
}

// ---- 8 ----

void reportCoreDump()
{
    if (halGetBscoreBuf == nullptr)
        return;
    osiBuffer_t dump = halGetBscoreBuf();
    if (dump.ptr == nullptr)
        return;
    OSI_LOGW("the last run left a core dump of %u bytes", dump.size);
    if (halClearBscoreBuf != nullptr)
        halClearBscoreBuf();
}

// ---- 9 ----

void makeDirectory(const char *path)
{
    if (vfs_mkdir(path, 0777) == 0)
        OSI_LOGI("created %s", path);
    else if (osiErrno != OSI_EEXIST)
        OSI_LOGE("cannot create %s (%d)", path, osiErrno);
}

void prepareDirectories()
{
    makeDirectory("/nvm");
    zorv_fs_dir_check();
    if (zv_aud_nvm_init != nullptr)
        zv_aud_nvm_init();
}

// ---- 10 ----

void loadSettings()
{
    if (osiSysnvLoad())
        OSI_LOGI("system settings loaded");
    else
        OSI_LOGI("system settings: built-in defaults");
    drvAxidmaInit();
}

// ---- 11 ----

/* The file-system trace (devices 4 and 5) is not offered in this run: the
 * trace goes to the USB or the host port instead, by the mask's bit 0x800.
 * The loaded values stay on record for the maker's debug commands. */
void adaptTraceSettings()
{
    zorv_gSysnvFstraceMask = gSysnvFstraceMask;
    zorv_gSysnvTraceDevice = gSysnvTraceDevice;
    gSysnvFstraceMask = 0;
    if (gSysnvTraceDevice == 4 || gSysnvTraceDevice == 5)
        gSysnvTraceDevice = (zorv_gSysnvFstraceMask & 0x800) != 0 ? kTraceDeviceUsb : kTraceDeviceHost;
    osiTraceSetEnable(gSysnvTraceEnabled);
}

// ---- 12 ----

void *hostCommandEngine(drvDebugPort_t *port)
{
    if (port == nullptr)
        return nullptr;
    return drvHostCmdEngineCreate(port);
}

uint32_t withTrace(uint32_t mode, int trace_device)
{
    return gSysnvTraceDevice == trace_device ? mode | kModeTrace : mode;
}

void openDiagPort()
{
    uint32_t name = diagDeviceName();
    uint32_t kind = tagPrefix(name);
    if (kind == tagPrefix(tag("USL_")) || kind == tagPrefix(tag("ACM_"))) {
        drvDebugUserialPortCreate(name, kModeDiag);
    } else if (kind == tagPrefix(tag("URT_"))) {
        drvDebugUartPortCreate(name, kModeDiag, kDebugUartBaud);
    }
}

void openDebugPorts()
{
    if (drvDhostCreate != nullptr)
        zorv_dhost_device = hostCommandEngine(drvDhostCreate(withTrace(kModeHostCommands, kTraceDeviceHost)));
    zorv_diag_device =
        hostCommandEngine(drvDebugUserialPortCreate(tag("USL4"), withTrace(kModeHostCommands, kTraceDeviceUsb)));
    openDiagPort();
    zorv_atuart_device = hostCommandEngine(drvDebugUartPortCreate(tag("URT1"), kModeBlueScreenOnly, kDebugUartBaud));
}

// ---- 13, 14, 15 ----

void startModemNvAndWatchdogSetting()
{
    nvmInit();
    if (zv_dev_cfg_wdt != nullptr && zv_dev_cfg_wdt(zorv_wdt_cfg_read()) != 0)
        OSI_LOGE("cfg wdt failed");
}

void loadSharedMemoryRegions()
{
    if (!halShareMemRegionLoad()) {
        OSI_LOGE("shared memory regions not loaded");
        osiPanic();
    }
}

// ---- 16, 17, 18 ----

void startDrivers()
{
    zorv_drvGpioInit(kAllGpios);
    drvPmicIntrInit();
    drvRtcInit();
    drvAdcInit();
    drvChargerInit();
    srvKpdInit();
}

void loadMakerSettings()
{
    zorv_usb_setting_read();
    /* The maker's USB settings file is read by the USB service's start
     * (srvUsbInit), before anything reads them. */
    /* The maker's settings of every owner; on a PSM wake-up boot the PSM
     * records come back with them. */
    zorv_at_config_init_from_nv();
    if (zv_vsim_adapt_register_callback != nullptr)
        zv_vsim_adapt_register_callback(vsim_adapt_poweron_enter);
    atCfgInit();
}

// ---- 19 ----

void runPowerManager()
{
    if (!srvPmInit(prvPowerOn, nullptr)) {
        OSI_LOGE("power manager init failed");
        osiPanic();
    }
    srvUsbInit();
    srvPmRun();
}

// ---- 20 ----

void allowSleep()
{
    zorv_power_key_status_refresh();
    osiThreadSleep(kPmStartDelayMs);
    osiPmStart();
}

} // namespace

extern "C" void zorv_fs_dir_check(void)
{
    static const char *const kDirectories[] = {"/config", "/user/", "/fota/", "/zsfs/", "/zvconfig/", "/data/"};
    for (const char *path : kDirectories)
        makeDirectory(path);
}

extern "C" void sys_wdt_feed_dog(void *)
{
    if (&wdt_log_print != nullptr && wdt_log_print != 0)
        OSI_LOGI("sys feed wdt");
    halSysWdtFeed();
}

extern "C" void osiAppStart(void)
{
    appLayerHooksInstall();            /* before anything that reaches up */
    traceStart();                      /* 1 */
    startHardwareWatchdog();           /* 2 */
    startClocksAndSoftWatchdog();      /* 3 */
    startTaskRegistryAndConstructors(); /* 4 */
    powerExternalFlash();              /* (the kernel's start leaves it to here) */
    protectFlash();                    /* 5 */
    mlInit();                          /* 6 */
    mountFileSystems();                /* 7 */
    reportCoreDump();                  /* 8 */
    prepareDirectories();              /* 9 */
    loadSettings();                    /* 10 */
    adaptTraceSettings();              /* 11 */
    openDebugPorts();                  /* 12 */
    startModemNvAndWatchdogSetting();  /* 13 */
    loadSharedMemoryRegions();         /* 14 */
    osiPsmRestore();                   /* 15 */
    startDrivers();                    /* 16 */
    loadMakerSettings();               /* 17, 18 */
    runPowerManager();                 /* 19: stage 3 runs here on a normal start */
    allowSleep();                      /* 20 */
    zorv_startup(kZinitStackSize);     /* 21 */
    appstart::traceAbsentServices();
    OSI_LOGI("stage2 over");
}
