/* Start-up stage 3, the power-on callback: the links to the modem processor,
 * the boot mode, USB, the modem-services client, networking, the AT engine
 * and the application image, then the modem's release. Runs once per
 * power-on, on the thread that runs the power manager's start. */
#include "appstart_internal.h"

#include "fs_mount.h"
#include "hal_iomux.h"
#include "netif_ps.h"
#include "osi_sysnv.h"
#include "zorv_modem_netif.h"

namespace {

constexpr uint32_t kAppImageAddress = 0x60260000;
constexpr uint32_t kUsbVbusDebounceMs = 600;
constexpr uint32_t kModemLogPortMode = 0x410;
/* Pad functions of the start-up (their meaning is the pin multiplexer's). */
constexpr uint32_t kStartupPadFunctions[] = {0xF4, 0xDE};

/* File-system trace bits of the loaded mask. */
constexpr unsigned kFstraceModemLog = 0x18;
constexpr unsigned kFstraceModemOsLog = 0x20;

/* Answers of the diag run-mode check. */
constexpr int kRunModeCalib = 1;
constexpr int kRunModeCalibPost = 5;
constexpr int kRunModeBbat = 7;

constexpr uint32_t tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

// ---- 1, 2 ----

void openModemLinks()
{
    OSI_LOGI("power on");
    ipcInit();
    drvNvmIpcInit();
    svcRfParamInit();
    ipc_at_init();
    drvPsPathInit();
    if (zorv_sdmmc_fatfs_init != nullptr)
        zorv_sdmmc_fatfs_init();
    srvSimlockInit();
}

// ---- 3 ----

osiBootMode_t bootModeOfRunMode(int run_mode, osiBootMode_t current)
{
    switch (run_mode) {
    case kRunModeCalib:
        return OSI_BOOTMODE_CALIB;
    case kRunModeCalibPost:
        return OSI_BOOTMODE_CALIB_POST;
    case kRunModeBbat:
        return OSI_BOOTMODE_BBAT;
    default:
        return current;
    }
}

void startDiag()
{
    drvDebugPort_t *port = drvDebugPortFindByName(diagDeviceName());
    if (osiGetBootMode() == OSI_BOOTMODE_NORMAL) {
        osiBootMode_t mode = bootModeOfRunMode(diagRunModeCheck(port), OSI_BOOTMODE_NORMAL);
        if (mode != OSI_BOOTMODE_NORMAL)
            osiSetBootMode(mode);
    }
    diagInit(port);
}

// ---- 4 ----

void startUsb()
{
    if (gSysnvUsbMode)
        return;
    bool ok = drvUsbSetWorkMode(drvUsbWorkMode_t(gSysnvUsbWorkMode));
    OSI_LOGI("usb work mode %d, detection mode %d: %s", gSysnvUsbWorkMode, gSysnvUsbDetMode, ok ? "set" : "failed");
    if (ok)
        drvUsbEnable(kUsbVbusDebounceMs);
}

void startByBootMode()
{
    switch (osiGetBootMode()) {
    case OSI_BOOTMODE_CALIB:
        OSI_LOGI("calibration mode");
        drvChargeDisable();
        fsRemountFactory(0);
        break;
    case OSI_BOOTMODE_CALIB_POST:
        OSI_LOGI("post-calibration mode");
        fsRemountFactory(0);
        diagCalibPostInit();
        break;
    default:
        startUsb();
        break;
    }
}

// ---- 5, 6 ----

void startLogPorts()
{
    bool modem_log_to_fs = (zorv_gSysnvFstraceMask & kFstraceModemLog) != 0;
    bool modem_os_log_to_fs = (zorv_gSysnvFstraceMask & kFstraceModemOsLog) != 0;
    OSI_LOGI("file-system trace: modem log %d, modem os log %d", modem_log_to_fs, modem_os_log_to_fs);
    if (!modem_log_to_fs)
        drvDebugUserialPortCreate(tag("USL3"), kModemLogPortMode);
    if (!srvBtTraceInit())
        OSI_LOGE("bluetooth trace service failed");
}

// ---- 7 ----

void startModemServicesAndNetwork()
{
    CFW_RpcInit();
    malInit();
    OSI_LOGI("nat setting 0x%x", unsigned(gSysnvNATCfg));
    if (set_nat_enable != nullptr)
        set_nat_enable(uint32_t(gSysnvNATCfg));
    fupdateInitBootAfterFota();
    net_init();
    netif_ps_set_ra_hook(_getPeerIpv6Prefix); /* the peer prefix and MTU of the contexts' advertisements */
    if (netif_setup_lwip_lanOnly != nullptr)
        netif_setup_lwip_lanOnly();
    zorv_msg_process_init();
}

// ---- 10, 11, 12 ----

void configurePins()
{
    for (uint32_t fun_pad : kStartupPadFunctions)
        halIomuxSetFunction(fun_pad);
    OSI_LOGI("pins configured");
    zorv_pin_cfg_init();
    if (zorv_aif_set_i2sbck != nullptr)
        zorv_aif_set_i2sbck();
}

void startExternalFlash()
{
    bool runs_ext_flash = &zv_model_feature_ctx != nullptr && zv_model_feature_ctx.run_ext_flash > 0;
    if (!runs_ext_flash || !zv_get_spi6_ext_nor_status())
        return;
    OSI_LOGI("EXT FLASH is exist");
    if (zv_spi6_ext_nor_flash_init != nullptr)
        zv_spi6_ext_nor_flash_init();
}

void startMakerServices()
{
    zorv_sleep_init();
    if (zorv_sim_hotplug_interruput_init != nullptr)
        zorv_sim_hotplug_interruput_init();
    zv_uart_init();
    zorv_at_engine_init();
    if (zv_open_file_init != nullptr)
        zv_open_file_init();
    zorv_at_device_init();
    if (zorv_cp_device_read != nullptr)
        zorv_cp_device_read();
    bool volte = &zv_model_feature_ctx != nullptr && zv_model_feature_ctx.volte_enabled;
    if (volte && zv_volte_user_agent_init != nullptr)
        zv_volte_user_agent_init();
}

// ---- 13, 16 ----

constexpr unsigned kModemWaitPolls = 50;
constexpr uint32_t kModemWaitPollMs = 20;

/* Returns the modem's control register as read before the release. */
uint32_t releaseModem()
{
    uint32_t control = halCpControl();
    OSI_LOGI("modem control 0x%x before release", unsigned(control));
    if (!halCpLoad()) {
        OSI_LOGE("modem image not loaded");
        osiPanic();
    }
    return control;
}

/* The modem reports that it runs by changing its control register; a
 * modem that stays silent does not hold up the start-up beyond a second. */
uint32_t waitForModem(uint32_t before)
{
    uint32_t control = halCpControl();
    for (unsigned i = 0; i < kModemWaitPolls && control == before; i++) {
        osiThreadSleep(kModemWaitPollMs);
        control = halCpControl();
    }
    if (control == before)
        OSI_LOGE("modem did not start within %u ms", unsigned(kModemWaitPolls * kModemWaitPollMs));
    return control;
}

} // namespace

/* The handler of the loaded application image. */
extern "C" {
appImageHandler_t gAppImgFlash;
}

extern "C" void zorv_app_start(void)
{
    if (osiGetBootMode() == OSI_BOOTMODE_CALIB)
        return;
    if (!appImageFromMem(reinterpret_cast<const void *>(uintptr_t(kAppImageAddress)), &gAppImgFlash))
        return;
    OSI_LOGI("Find app image at 0x%x", unsigned(kAppImageAddress));
    /* The host tools reach the image's parameters (host commands 22, 23). */
    drvHostSetAppParamHandlers(gAppImgFlash.get_param, gAppImgFlash.set_param);
    if (gAppImgFlash.enter != nullptr)
        gAppImgFlash.enter(nullptr);
}

extern "C" void prvPowerOn(void *)
{
    openModemLinks();              /* 1, 2 */
    startDiag();                   /* 3 */
    startByBootMode();             /* 4 */
    startLogPorts();               /* 5, 6 */
    startModemServicesAndNetwork(); /* 7 */
    zorv_app_start();              /* 8: returns when the image's enter function does */
    atEngineStart(); /* 9 */
    configurePins();               /* 10 */
    startExternalFlash();          /* 11 */
    startMakerServices();          /* 12 */
    uint32_t control = releaseModem(); /* 13 */
    if (bt_ap_init != nullptr)     /* 14 */
        bt_ap_init();
    zorv_net_app_startup();        /* 15 */
    control = waitForModem(control); /* 16 */
    if (drvDhostRestoreConfig != nullptr) /* 17 */
        drvDhostRestoreConfig();
    OSI_LOGI("stage3 over ctrl:%#x", unsigned(control));
}
