/* The module maker's start-up: the network applications (stage 3), the
 * "ZInit" thread for the services that may start late, the stage-4
 * handshake with the modem's power-on work, the soft-SIM power-on hook and
 * the extra USB AT ports. */
#include "appstart_internal.h"

#include "fs_mount.h"

// Set to ZORV_INIT_DONE_VALUE by zorv_init_thread once its wait for stage 4 is over. A wait that
// timed out leads there too, so the value does not prove that the modem came up.
int zorv_init_done;
// Null until cfwSemaphore() first runs, from either side of the handshake. Reach it through that
// function, not directly.
osiSemaphore_t *zorv_init_cfw_sem;

namespace {

constexpr uint32_t kZinitPriority = 24;
constexpr uint32_t kZinitMinStack = 4096;
constexpr uint32_t kZinitEvents = 16;
constexpr uint32_t kCfwWaitMs = 10000;
constexpr uint32_t kZinitExitDelayMs = 10;

/* Bits of the maker's initialisation status. */
constexpr int kInitProtocolStack = 0;
constexpr int kInitBluetooth = 1;
constexpr int kInitAudio = 2;
constexpr int kInitSleep = 4;

/* Soft-SIM adapter indications. */
constexpr uint32_t kVsimPowerOnInd = 0x87010001;
constexpr uint32_t kVsimReadyInd = 0x87010002;
constexpr uint8_t kVsimTypePhysical = 0;

/* Extra USB AT ports. */
constexpr int kUsbEnumAcmOnly = 3;
constexpr uint32_t kAtPortRxSize = 0x6000;
constexpr uint32_t kAtPortTxSize = 0x3000;

constexpr const char *kFupdatePackOnUserVolume = "/user/fota.pac";

constexpr uint32_t tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

void setInitStatusBit(int bit)
{
    // A function's address can only be null when it is a weak reference that nothing defines, so
    // this test skips the call in a build without the service. The same pattern guards the
    // optional services below.
    if (zorv_init_set_status_bit != nullptr)
        zorv_init_set_status_bit(bit);
}

bool productionBootMode(osiBootMode_t mode)
{
    return mode == OSI_BOOTMODE_CALIB || mode == OSI_BOOTMODE_CALIB_POST || mode == OSI_BOOTMODE_BBAT;
}

/* The semaphore of the stage-4 handshake, created by whichever side comes
 * first; a creation that loses the race is undone. */
osiSemaphore_t *cfwSemaphore()
{
    // Read without the critical section: once set, the pointer is not changed again here, and a
    // stale null only leads to the checked path below.
    if (zorv_init_cfw_sem != nullptr)
        return zorv_init_cfw_sem;
    // At most one count, none at first: the first wait blocks until a release, and a release that
    // comes before the wait is kept for it.
    osiSemaphore_t *created = osiSemaphoreCreate(1, 0);
    if (created == nullptr)
        return nullptr;
    bool lost;
    {
        // Only the check and the store are inside the critical section. Without it, both sides
        // could find null and each wait on or release a semaphore of its own.
        uint32_t critical = osiEnterCritical();
        lost = zorv_init_cfw_sem != nullptr;
        if (!lost)
            zorv_init_cfw_sem = created;
        osiExitCritical(critical);
    }
    if (lost)
        osiSemaphoreDelete(created);
    return zorv_init_cfw_sem;
}

void startNetworkClients()
{
    if (zv_socket_engine_start != nullptr)
        zv_socket_engine_start();
    if (zorv_ssl_ctx_int != nullptr)
        zorv_ssl_ctx_int();
    if (zv_ping_app_start != nullptr)
        zv_ping_app_start();
    if (zv_ntp_service_start != nullptr)
        zv_ntp_service_start();
    if (zv_mqtt_client_start != nullptr)
        zv_mqtt_client_start();
    if (zv_http_service_start != nullptr)
        zv_http_service_start();
    if (zv_lbs_service_start != nullptr)
        zv_lbs_service_start();
}

void startLateServices()
{
    if (zv_bt_init != nullptr)
        zv_bt_init();
    if (zv_bt_audio_init != nullptr)
        zv_bt_audio_init();
    // Set once both Bluetooth calls have returned, and also in a build that has neither of them.
    setInitStatusBit(kInitBluetooth);
    if (zv_wifiscan_task_init != nullptr)
        zv_wifiscan_task_init();
    if (zv_audio_init != nullptr)
        zv_audio_init();
    setInitStatusBit(kInitAudio);
    if (gpsautocheck != nullptr)
        gpsautocheck();
}

void tellSoftSimReady()
{
    // The variable's own address is tested before it is read, because in a build without the
    // adapter there is nothing at that address.
    zvVsimAdaptCallback_t callback = &zv_vsim_adapt_cb != nullptr ? zv_vsim_adapt_cb : nullptr;
    OSI_LOGI("vsim apapt cb:%#x", unsigned(reinterpret_cast<uintptr_t>(callback)));
    if (callback != nullptr)
        callback(kVsimReadyInd, nullptr);
}

} // namespace

namespace appstart {

void startupWithFactorySize(uint32_t stack_size, uint32_t factory_size)
{
    ZORV_LOGI("### zorv init... ###");
    // The size must match exactly: the tests see 0x20000 accepted, but 0x1F000, 0x20001 and 0
    // refused. After a refusal there is no thread, so neither the late services nor the done value
    // follow from here.
    if (factory_size != ZORV_FACTORY_BDEV_SIZE) {
        ZORV_LOGI("factory size check error, abort!");
        OSI_LOGW("factory device of 0x%x bytes: ZInit not started", unsigned(factory_size));
        return;
    }
    // A request can raise the stack above the minimum but not lower it: 1024 becomes 4096, 8192
    // stays 8192.
    uint32_t stack = stack_size > kZinitMinStack ? stack_size : kZinitMinStack;
    if (osiThreadCreate("ZInit", zorv_init_thread, nullptr, kZinitPriority, stack, kZinitEvents) == nullptr)
        OSI_LOGE("ZInit not created");
}

} // namespace appstart

extern "C" void zorv_startup(uint32_t stack_size)
{
    appstart::startupWithFactorySize(stack_size, zv_get_bdev_total_size("/factory"));
}

extern "C" void zorv_init_thread(void *)
{
    // Comes before the wait, so these services start even when the modem never reports power-on.
    startLateServices();
    OSI_LOGI("wait cfw init");
    zorv_init_cfw_wait(kCfwWaitMs);
    zorv_init_done = ZORV_INIT_DONE_VALUE;
    tellSoftSimReady();
    if (Vessik_DataCall_Thread_Init != nullptr)
        Vessik_DataCall_Thread_Init();
    // Stays 0 in the log line below when the reason service is not linked.
    uint8_t reason = 0;
    if (zv_get_powerup_reason != nullptr)
        zv_get_powerup_reason(&reason);
    ZORV_LOGI("### zorv init done... pwrup=%d ###", reason);
    osiThreadSleep(kZinitExitDelayMs);
    osiThreadExit();
}

extern "C" void zorv_init_cfw_wait(uint32_t timeout_ms)
{
    osiSemaphore_t *sem = cfwSemaphore();
    // Without a semaphore there is no wait at all, yet the same message is logged. The caller gets
    // no result and goes on in either case.
    if (sem == nullptr || !osiSemaphoreTryAcquire(sem, timeout_ms))
        ZORV_LOGI("sem timeout");
}

extern "C" void zorv_init_cfw_release(void)
{
    // May run before the waiting side has: cfwSemaphore() then creates the semaphore here, and the
    // count left in it lets the later wait return at once.
    osiSemaphore_t *sem = cfwSemaphore();
    if (sem != nullptr)
        osiSemaphoreRelease(sem);
}

extern "C" void zorv_net_app_startup(void)
{
    OSI_LOGI("software revision %s", gBuildRevision);
    osiBootMode_t mode = osiGetBootMode();
    ZORV_LOGI("boot mode=%d", int(mode));
    if (productionBootMode(mode)) {
        // Calib_Write is set even where this variable is not linked. Neither flag is cleared in
        // other boot modes.
        if (&zorv_production_mode != nullptr)
            zorv_production_mode = 1;
        Calib_Write = 1;
    }
    gFupdatePackFileName = kFupdatePackOnUserVolume;
    zorv_net_app_init();
}

extern "C" void zorv_net_app_init(void)
{
    ZORV_LOGI("### zorv net app init... ###");
    zorv_ledcfg_init();
    if (Vessik_Nw_LedcfgInit != nullptr)
        Vessik_Nw_LedcfgInit();
    setInitStatusBit(kInitSleep);
    zv_nw_init();
    if (zv_datacall_init != nullptr)
        zv_datacall_init();
    if (zv_sim_init != nullptr)
        zv_sim_init();
    if (zorv_netdev_init != nullptr)
        zorv_netdev_init();
    zorv_data_engine_start();
    startNetworkClients();
    zorv_at_app_init();
    if (zorv_sms_init != nullptr)
        zorv_sms_init();
    if (zv_xlat_init != nullptr)
        zv_xlat_init();
    // Follows the network, AT and SMS steps; only the SIM hot-plug start comes later. With bit 4
    // set above, the status gains 0x11.
    setInitStatusBit(kInitProtocolStack);
    ZORV_LOGI("### zorv net app init done... ###");
    if (zv_sim_hotplug_init != nullptr)
        zv_sim_hotplug_init();
}

extern "C" void zorv_cfw_poweron(void)
{
    zorv_local_rrc_init();
    if (zv_datacall_cfw_init != nullptr)
        zv_datacall_cfw_init();
    zorv_psm_cfw_init();
    if (zv_nw_msclass_update != nullptr)
        zv_nw_msclass_update();
    if (zv_nw_get_cfg != nullptr)
        zv_nw_get_cfg();
    if (zv_nw_testsim_autopdn_init != nullptr)
        zv_nw_testsim_autopdn_init();
    if (zv_nw_gsm_reselect_lte_init != nullptr)
        zv_nw_gsm_reselect_lte_init();
    if (zv_nw_cfg_init != nullptr)
        zv_nw_cfg_init();
    if (zorv_band_pwrboost_init != nullptr)
        zorv_band_pwrboost_init();
    if (zorv_sms_cfw_init != nullptr)
        zorv_sms_cfw_init();
    // Must stay last: it lets "ZInit" go on, which then reports the soft SIM as ready and starts
    // the data-call thread.
    zorv_init_cfw_release();
}

extern "C" int vsim_adapt_poweron_enter(uint32_t ind_type, void *)
{
    // Other indications are ignored, among them kVsimReadyInd, which tellSoftSimReady() sends. The
    // answer is 0 in either case.
    if (ind_type != kVsimPowerOnInd)
        return 0;
    OSI_LOGI("set sim:%d to physical sim", 0);
    if (zv_vsim_adapt_set_sim_type != nullptr)
        zv_vsim_adapt_set_sim_type(kVsimTypePhysical, nullptr, 0);
    return 0;
}

extern "C" void zorv_extend_at_port_init(void)
{
    /* The AT port is the one the composition has: "ACM0" in the ACM-only
     * enumeration (which has no "USL0"), "USL0" in every other (no "ACM0"). */
    bool acm = zv_usb_get_enum_mode() == kUsbEnumAcmOnly;
    zorv_at_userial_create(acm ? tag("ACM0") : tag("USL0"), kAtPortRxSize, kAtPortTxSize);
    zorv_at_userial_create(tag("USL5"), kAtPortRxSize, kAtPortTxSize);
    zorv_at_userial_create(tag("USL6"), kAtPortRxSize, kAtPortTxSize);
}
