/* The services the firmware reaches through weak references: the start-up,
 * the AT engine and the drivers call each of them only when it is linked
 * (`if (fn) fn();`), so a service that is not built yet would be skipped
 * without a word. At every start-up one trace line names each of them that
 * this build lacks (docs/architecture.md keeps the table of them).
 *
 * A service joins the list when a weak reference to it (or a weak built-in
 * answer standing in for it) is added anywhere in components/, and leaves it
 * by itself once it is linked. Only the
 * addresses are taken: the names are declared here under labels of their
 * own, without their prototypes, so that this list never clashes with the
 * services' headers and never pulls a service in. */
#include "appstart_internal.h"

/* (symbol, what is left out while it is absent) */
#define APPSTART_WEAK_SERVICES(X)                                                                                  \
    /* stage 2 */                                                                                                  \
    X(zv_zorv_trace_is_enabled, "the maker's trace switch: its records are not written")                               \
    X(gBuildRevision, "the build revision text")                                                                       \
    X(wdt_log_print, "the trace of every watchdog feed")                                                               \
    X(zv_file_sys_handle, "the open API's file-system check")                                                          \
    X(halGetBscoreBuf, "the blue-screen record of the last crash")                                                     \
    X(halClearBscoreBuf, "the blue-screen record of the last crash")                                                   \
    X(zv_aud_nvm_init, "the audio settings")                                                                           \
    X(drvDhostCreate, "the debug-host port")                                                                           \
    X(zv_dev_cfg_wdt, "the maker's hardware-watchdog setting")                                                         \
    X(zv_log_pcap_get_from_nv, "the packet-capture switch at start")                                                   \
    X(zorv_gps_config_param_read, "the GNSS settings at start")                                                        \
    X(zv_gnss_state_info_get, "the GNSS receiver's pins: none are reserved for it")                                    \
    X(zv_vsim_adapt_register_callback, "the soft-SIM adapter")                                                         \
    /* stage 3 */                                                                                                  \
    X(zorv_sdmmc_fatfs_init, "the SD card's file system at start")                                                     \
    X(set_nat_enable, "the NAT setting at start")                                                                      \
    X(netif_setup_lwip_lanOnly, "the LAN-only interface")                                                              \
    X(zorv_aif_set_i2sbck, "the audio interface's I2S clock")                                                          \
    X(zv_spi6_ext_nor_flash_init, "the external NOR flash")                                                            \
    X(zv_spi6_ext_nor_flash_sffs_mkfs, "the external NOR flash's formatter: +ZEFSMKFS answers ERROR")                  \
    X(zorv_sim_hotplug_interruput_init, "the SIM detect interrupt")                                                    \
    X(zv_open_file_init, "the open API's file family")                                                                 \
    X(zorv_cp_device_read, "the modem's device record")                                                                \
    X(zv_volte_user_agent_init, "the VoLTE user agent")                                                                \
    X(bt_ap_init, "Bluetooth")                                                                                         \
    X(drvDhostRestoreConfig, "the debug-host port's saved setting")                                                    \
    /* network applications */                                                                                     \
    X(zorv_production_mode, "the production mode: IMEI and serial writes are refused")                                 \
    X(Vessik_Nw_LedcfgInit, "the network light")                                                                       \
    X(zorv_init_set_status_bit, "the start-up status bits")                                                            \
    X(zv_datacall_init, "the open API's data calls")                                                                   \
    X(zv_sim_init, "the open API's SIM family")                                                                        \
    X(zorv_netdev_init, "the USB network device settings")                                                             \
    X(zv_socket_engine_start, "the socket engine")                                                                     \
    X(zorv_ssl_ctx_int, "TLS contexts")                                                                                \
    X(zv_ping_app_start, "ping")                                                                                       \
    X(zv_ntp_service_start, "NTP")                                                                                     \
    X(zv_mqtt_client_start, "MQTT")                                                                                    \
    X(zv_http_service_start, "HTTP")                                                                                   \
    X(zv_lbs_service_start, "the location service")                                                                    \
    X(zorv_sms_init, "SMS")                                                                                            \
    X(zv_xlat_init, "464XLAT")                                                                                         \
    X(zv_sim_hotplug_init, "SIM hot-plug settings")                                                                    \
    /* "ZInit" */                                                                                                  \
    X(zv_vsim_adapt_cb, "the soft-SIM adapter")                                                                        \
    X(zv_bt_init, "Bluetooth")                                                                                         \
    X(zv_bt_audio_init, "Bluetooth audio")                                                                             \
    X(zv_wifiscan_task_init, "the Wi-Fi scan thread")                                                                  \
    X(zv_audio_init, "the audio start-up hook")                                                                        \
    X(gpsautocheck, "GNSS")                                                                                            \
    X(Vessik_DataCall_Thread_Init, "the porting layer's data-call thread")                                             \
    X(zv_get_powerup_reason, "the power-up reason")                                                                    \
    /* stage 4 */                                                                                                  \
    X(zv_datacall_cfw_init, "the open API's data-call events")                                                         \
    X(zv_nw_msclass_update, "the network family's settings")                                                           \
    X(zv_nw_get_cfg, "the network family's settings")                                                                  \
    X(zv_nw_testsim_autopdn_init, "the test-SIM automatic PDN")                                                        \
    X(zv_nw_gsm_reselect_lte_init, "the GSM-to-LTE reselection")                                                       \
    X(zv_nw_cfg_init, "the network family's settings")                                                                 \
    X(zorv_band_pwrboost_init, "the band power boost")                                                                 \
    X(zorv_sms_cfw_init, "SMS")                                                                                        \
    X(zv_vsim_adapt_set_sim_type, "the soft-SIM adapter")                                                              \
    /* the AT engine and its commands */                                                                           \
    X(atAudioInit, "the AT audio commands' start-up hook")                                                             \
    X(atAlarmInit, "the AT clock alarms' start-up hook")                                                               \
    X(atPmInit, "the AT power commands' start-up hook")                                                                \
    X(bt_handle_cfw_func, "Bluetooth's view of modem events")                                                          \
    X(zv_nw_save_data_count, "the traffic counters")                                                                   \
    X(zorv_data_transmit_event_send, "the traffic counters of the packet path")                                        \
    X(zorv_netlight_datatransmit_check, "the network light")                                                           \
    X(zorv_netlight_deal_data_transmit, "the network light")                                                           \
    X(zorv_netlight_deal_socket_connect, "the network light")                                                          \
    X(zorv_extend_at_port_init, "the extra AT ports")                                                                  \
    X(atCfwIsSimDropped, "the SIM-drop indication")                                                                    \
    X(audevResetSettings, "the audio steps of AT&F")                                                                   \
    X(drvRtcUpdateTime, "the clock step of AT&F")                                                                      \
    X(CFW_nvmWriteStatic, "the modem settings step of AT&W")                                                           \
    X(CFW_CfgSetConnectResultFormatCode, "the modem's copy of ATX")                                                    \
    X(audevInit, "the audio device")                                                                                   \
    X(audevStartVoice, "the call audio: calls go on without the voice path")                                           \
    X(audevStopVoice, "the call audio: calls go on without the voice path")                                            \
    X(audevPlayTone, "the ring-back tone of a dialled call")                                                           \
    X(audevStopTone, "the tone a dial stops")                                                                          \
    X(zv_audio_start_ring_handler, "the ring of an incoming call")                                                     \
    X(zv_audio_stop_ring_handler, "the ring of an incoming call")                                                      \
    X(auKTDetectInit, "the DTMF key detection of calls")                                                               \
    X(auSetKtdetectCB, "the DTMF key detection of calls")                                                              \
    X(auIsKTDetectEnable, "the DTMF key detection of calls")                                                           \
    X(zv_uac_recorder_process, "the USB audio recorder's call audio")                                                  \
    X(zorv_uac_check_recorder_palyer, "the USB audio paths' close after a call")                                       \
    X(zorv_bt_a2dp_is_allow_play, "Bluetooth audio's say on local playback: always allowed")                           \
    X(zorv_netlight_deal_call_change, "the network light's call state")                                                \
    X(zorv_get_bat_capicity, "the battery capacity")                                                                   \
    X(zorv_data_engine_notify, "the data engine of the AT ports")                                                      \
    X(zorv_data_engine_resume, "the data engine's escape detector at a return to data mode")                           \
    X(zorv_UnsetPendingIdsOf_via_atEngine, "the AT event thread's one-shot waits of an ended command")                 \
    X(zv_virt_get_dispatch, "the virtual AT ports")                                                                    \
    X(zorv_virat_operate_pipe, "the virtual AT ports")                                                                 \
    X(zv_virt_at_write_aviable, "the virtual AT ports")                                                                \
    X(zv_virt_at_set_simid, "the virtual AT ports")                                                                    \
    X(zv_virt_at_get_simid, "the virtual AT ports")                                                                    \
    X(zorv_enter_sleep_delay, "the maker's sleep delays")                                                              \
    X(zorv_auto_sleep_delay, "the maker's sleep delays")                                                               \
    X(zv_dev_feed_wdt, "the maker's watchdog feeding")                                                                 \
    X(at_NotifyEnterPsm, "the AT notice of PSM entry")                                                                 \
    X(at_handleCGEV, "+CGEV reports")                                                                                  \
    X(atCfwToCmeError, "the modem's error codes as +CME ERROR")                                                        \
    X(atCfwSimInitStatus, "the SIM start-up state")                                                                    \
    X(atCfwCcIsActive, "the call state")                                                                               \
    X(zorv_get_uti_handle_threadId, "the utility thread")                                                              \
    /* drivers, kernel and services */                                                                             \
    X(zv_rtc_get_cfg, "the maker's clock setting")                                                                     \
    X(zv_sim_get_debounce_cfg, "the SIM detect debounce setting")                                                      \
    X(zv_led_get_sim, "the network light's SIM")                                                                       \
    X(zv_led_set_sim, "the network light's SIM")                                                                       \
    X(zv_file_close_all, "closing the open API's files at power-off")                                                  \
    X(zv_netif_sema_release_event, "the open API's interface events")                                                  \
    X(zv_datacall_sendevent, "the open API's data-call events")                                                        \
    X(zv_datacall_psm_get_pdp_link_mode, "the data calls kept across PSM")                                             \
    X(zv_set_spi6_ext_nor_flash_status, "the external NOR flash")                                                      \
    X(zorv_set_spi6_ext_nor_flash_capacity, "the external NOR flash")                                                  \
    X(zorv_spi6_ext_nor_flash_capacity, "the external NOR flash")                                                      \
    X(zorv_flash_erase_count_update, "the flash erase counters")                                                       \
    X(zorv_sw_rst, "the maker's reset flags")                                                                          \
    X(zorv_normal_shutdown_mode, "the maker's reset flags")                                                            \
    X(ipc_update_buf_access, "the modem's buffer access hook")                                                         \
    X(ipc_show_cp_assert, "the modem's assert on the blue screen")                                                     \
    X(ipc_notify_cp_assert, "the modem's assert on the blue screen")                                                   \
    X(ipc_get_cp_assert_cause, "the modem's assert in the core dump")                                                  \
    X(halBscoreGetCpRegs, "the modem's registers in the core dump")                                                    \
    X(zv_idle_task_hook, "the maker's idle hook")                                                                      \
    X(zorv_enter_sleep_cb, "the maker's sleep hooks")                                                                  \
    X(zorv_exit_sleep_cb, "the maker's sleep hooks")                                                                   \
    X(zorv_psm_enter_handler, "the maker's PSM hook")                                                                  \
    X(srvWdtEnterDeepSleep, "the watchdog across deep sleep")                                                          \
    X(srvWdtExitDeepSleep, "the watchdog across deep sleep")                                                           \
    X(srvWdtStart, "the software watchdog")                                                                            \
    X(srvWdtStop, "the software watchdog")                                                                             \
    X(drvRtcGetWakeupTime, "the clock's wake-up time")                                                                 \
    X(atEngineGetThreadId, "the AT engine's thread")                                                                   \
    X(atEngineSetDeviceAutoSleep, "the AT ports' sleep")                                                               \
    X(zorv_allowsleep_lock, "the maker's sleep switch")                                                                \
    X(zv_allowsleep_flag, "the maker's sleep switch")                                                                  \
    X(osiIsPanic, "the panic state")                                                                                   \
    X(nvmReadItem, "the modem NV items")                                                                               \
    X(nvmReadImeisvStr, "the IMEISV for the modem")                                                                    \
    X(zv_model_feature_ctx, "the model's feature record")                                                              \
    X(zv_model_partinfo_ctx, "the model's partition record")                                                           \
    X(drvUsbSetWorkMode, "USB from the diag port")                                                                     \
    X(drvUsbEnable, "USB from the diag port")                                                                          \
    X(drvUsbDisable, "USB from the diag port")                                                                         \
    /* the production commands */                                                                                  \
    X(zorv_bt_ble_set_addr_dravik_nv, "the Bluetooth controller's copy of the factory address")                        \
    X(zv_bt_ble_set_localname_protocol, "the Bluetooth stack's copy of a new local name")                              \
    X(zorvane_exec_zdbgcfg_usbnet_cmd, "the USB network's debug row of +ZDBGCFG")                                      \
    X(zv_pin_set_func, "the modem-log UART's pin at start")                                                            \
    X(zv_bt_ble_is_using, "Bluetooth LE's claim on the radio: the Wi-Fi scan never finds it busy")                     \
    X(zorv_gnss_nwrtc_update_flag, "the GNSS receiver's time aiding after network time")

/* Services whose absence a built-in answer stands in for: the public name is
 * a weak alias of <name>_builtin until the service replaces it. */
#define APPSTART_BUILTIN_SERVICES(X)                                                                               \
    X(zv_usb_get_enum_mode, "the maker's USB settings: the built-in USB network and serial composition")               \
    X(zv_usb_get_det_mode, "the maker's USB settings: built-in always-on detection")                                   \
    X(zv_usb_get_detect_time, "the maker's USB settings: built-in detection time 0")                                   \
    X(zv_usb_get_remote_wakeup, "the maker's USB settings: built-in remote wake-up allowed")                           \
    X(zv_usb_create_uac, "the USB audio function")

// Declares the weak reference for one list entry. The asm label hands the linker the name as the
// list spells it, while the C++ identifier gets the prefix absent_, so absent_gBuildRevision can
// stand beside the array gBuildRevision of app_start.h without a clash of types. The label is
// matched letter for letter: a service needs C linkage and must be visible outside its own source
// file to be found. An undefined weak symbol resolves to null instead of stopping the link, so a
// misspelt entry builds quietly and is then traced as absent at every start.
#define APPSTART_DECLARE_WEAK(sym, what) extern "C" const char absent_##sym __asm__(#sym) __attribute__((weak));
// The macro brings its own semicolon, so none follows the call. The declarations stand at file
// scope and must come before the table that takes their addresses. The list itself is one logical
// line held together by backslashes: every entry but the last needs one, and notes between entries
// must be block comments, because a // comment would run on through the joined lines and swallow
// all entries after it.
APPSTART_WEAK_SERVICES(APPSTART_DECLARE_WEAK)
#define APPSTART_DECLARE_BUILTIN(sym, what)                                                                        \
    extern "C" const char absent_##sym __asm__(#sym) __attribute__((weak));                                        \
    extern "C" const char builtin_##sym __asm__(#sym "_builtin") __attribute__((weak));
APPSTART_BUILTIN_SERVICES(APPSTART_DECLARE_BUILTIN)

namespace appstart {
namespace {

// One row of the table, made from one list entry. The service counts as absent when address equals
// builtin, and that single rule serves both lists. The row macros fill the members by position, so
// the order here and the order in the macros must change together: name and what have the same
// type, and exchanging them in one place would still compile and trace them the wrong way round.
// With 32-bit pointers a row takes 16 bytes, plus its two texts.
struct WeakService {
    // The linker symbol as text. It is made from the same token as the weak reference, so the
    // trace cannot name one symbol while the test looks at another. The preprocessor does not
    // expand an operand of # or ##, so the spelling in the list is kept even if an included header
    // defines a macro of that name.
    const char *name;
    // The consequence for whoever reads the trace, not a description of the symbol. It need not be
    // unique: halGetBscoreBuf and halClearBscoreBuf share one text because they belong to the same
    // record, so a reader has to tell rows apart by name. It plays no part in deciding whether the
    // service is there, and a wrong text therefore misleads without changing which lines appear.
    const char *what;
    // Settled when the firmware is linked, so a service cannot appear or vanish while it runs. The
    // value is compared and nothing else: it is neither called nor read through, since the char
    // type behind it is a placeholder. The real symbol may be a function, such as
    // zorv_extend_at_port_init, or a record, such as zv_model_feature_ctx. Code that wants to use
    // a service needs the proper declaration from that service's header instead.
    const void *address; /* while the service is absent: null, or its built-in answer */
    // The value that address holds while nothing has replaced the service: null for an entry of
    // the plain list, the address of the symbol with the suffix _builtin for an entry of the
    // other. That symbol is declared weak too, so a build without the built-in answer still links.
    // If its public alias is gone as well, both pointers are null, they compare equal, and the
    // service is still traced as absent.
    const void *builtin;
};

// Row for a service that has nothing standing in for it. Without zv_ntp_service_start it becomes
// the name, the text "NTP" and two null pointers, which compare equal. A service with a built-in
// answer must not be listed this way: its weak alias always has an address, that address never
// equals null, and the trace would stay silent although the real service is absent.
#define APPSTART_WEAK_ROW(sym, what) {#sym, what, &absent_##sym, nullptr},
#define APPSTART_BUILTIN_ROW(sym, what) {#sym, what, &absent_##sym, &builtin_##sym},
// The rows of both lists run together: each row macro ends in a comma, which separates the last
// plain row from the first built-in one, and C++ permits the comma left over at the end. All
// members are addresses or string literals, so the table is complete before any code runs and
// needs no constructor, however early in the start it is read. A name entered twice still
// compiles, because repeated declarations are allowed, but it gives two rows and so two trace
// lines.
const WeakService kWeakServices[] = {APPSTART_WEAK_SERVICES(APPSTART_WEAK_ROW)
                                         APPSTART_BUILTIN_SERVICES(APPSTART_BUILTIN_ROW)};

} // namespace

// Finds out what is absent from the linked addresses alone. It calls none of the services and
// changes no state of its own, so it needs no particular place relative to their start-up and may
// be called again; it only has to run once tracing works, or its lines are lost. The result is
// fixed by the link: the same build traces the same lines at every start, and a build with every
// listed service linked traces none.
void traceAbsentServices()
{
    // The loop takes its bound from the array, so a new list entry needs no change here: its
    // declaration, its row and its trace line all follow from that one entry. Rows are visited in
    // list order, which means the trace keeps the grouping of the list, beginning with the stage 2
    // services and ending with those that have a built-in answer.
    for (const WeakService &s : kWeakServices) {
        // Comparing with builtin instead of null lets one test serve both kinds of row. Without
        // zorv_sms_init, null equals null and the line is written; once it is linked, its address
        // differs from null and the row is skipped. For zv_usb_get_det_mode, suppose the built-in
        // answer lies at 0x1000: the alias gives 0x1000 as well, so the line is written, while a
        // real service at 0x2000 differs and stays silent. A plain null test would miss that
        // second kind, because the alias is not null.
        if (s.address == s.builtin)
            OSI_LOGI("not linked: %s: %s", s.name, s.what);
    }
}

} // namespace appstart
