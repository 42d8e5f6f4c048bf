/* The services the start-up calls that are not part of the firmware yet.
 *
 * The start-up order is fixed here once, and the services join it as they are
 * built. Until then each of them is declared weak: an absent service is a
 * null address, and its step is skipped (`if (fn) fn();`) while the steps
 * around it keep their order.
 *
 * A weak reference does not pull a member out of a static library. When a
 * service lands, delete its declaration here and include the service's own
 * header instead, so that the call becomes an ordinary reference that links
 * the service in (and the compiler checks the call against the real
 * prototype). The prototypes below follow the services' documented calls; the
 * opaque record types carry the names the services will give them. */
#ifndef APPSTART_NEIGHBOURS_H
#define APPSTART_NEIGHBOURS_H

#include "osi_api.h"

/* Services that have joined the start-up: ordinary references. */
#include "app_image.h"
#include "at_cfg.h"
#include "at_cmd_v250.h"
#include "cfw_uti.h"
#include "diag.h"
#include "diag_cmd.h"
#include "drv_debug_port.h"
#include "drv_debug_uart.h"
#include "drv_debug_userial.h"
#include "drv_host_cmd.h"
#include "drv_adc.h"
#include "drv_axidma.h"
#include "drv_charger.h"
#include "drv_gpio.h"
#include "drv_pmic_intr.h"
#include "drv_pwrkey.h"
#include "drv_rtc.h"
#include "drv_usb.h"
#include "drv_md_ipc.h"
#include "srv_bt_log.h"
#include "srv_kpd.h"
#include "srv_pm.h"
#include "srv_rf_param.h"
#include "srv_simlock.h"
#include "srv_usb.h"
#include "srv_wdt.h"
#include "usb_serial.h"
#include "drv_ps_path.h"
#include "net_thread.h"
#include "drv_md_nvm.h"
#include "fupdate.h"
#include "hal_cp_load.h"
#include "nvm.h"
#include "zorv_at.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "zorv_pm.h"
#include "zorv_setting_nv.h"
#include "zv_usb.h"
#include "zv_nw.h"
#include "zv_rtos.h"
#include "zorv_board.h"

#define APPSTART_WEAK __attribute__((weak))

OSI_EXTERN_C_BEGIN

/* The soft-SIM adapter's callback: indication, context. */
typedef int (*zvVsimAdaptCallback_t)(uint32_t ind_type, void *ctx);

/* ---- stage 2 ---- */
bool zv_zorv_trace_is_enabled(void) APPSTART_WEAK;                      /* the maker's trace switch */
extern uint8_t wdt_log_print APPSTART_WEAK;                             /* trace every watchdog feed */
void zv_file_sys_handle(void) APPSTART_WEAK;
osiBuffer_t halGetBscoreBuf(void) APPSTART_WEAK;
void halClearBscoreBuf(void) APPSTART_WEAK;
int zv_aud_nvm_init(void) APPSTART_WEAK;
drvDebugPort_t *drvDhostCreate(uint32_t mode) APPSTART_WEAK;
uint32_t zv_dev_cfg_wdt(uint8_t opt) APPSTART_WEAK;
uint32_t zv_vsim_adapt_register_callback(zvVsimAdaptCallback_t cb) APPSTART_WEAK;

/* ---- stage 3 ---- */
/* The open API's SD family (zv_sdmmc.h, whose zv_common.h clashes with the
 * start-up's feature view); the SD card commands link it in. */
bool zorv_sdmmc_fatfs_init(void) APPSTART_WEAK;
void set_nat_enable(uint32_t cfg) APPSTART_WEAK;
void netif_setup_lwip_lanOnly(void) APPSTART_WEAK;
void zorv_aif_set_i2sbck(void) APPSTART_WEAK;
int zv_spi6_ext_nor_flash_init(void) APPSTART_WEAK;
void zorv_sim_hotplug_interruput_init(void) APPSTART_WEAK;
int zv_open_file_init(void) APPSTART_WEAK;
void zorv_cp_device_read(void) APPSTART_WEAK;
void zv_volte_user_agent_init(void) APPSTART_WEAK;
void bt_ap_init(void) APPSTART_WEAK;
void drvDhostRestoreConfig(void) APPSTART_WEAK;


/* ---- network applications ---- */
extern uint8_t zorv_production_mode APPSTART_WEAK;
void Vessik_Nw_LedcfgInit(void) APPSTART_WEAK;
void zorv_init_set_status_bit(int bit) APPSTART_WEAK;
void zv_datacall_init(void) APPSTART_WEAK;
void zv_sim_init(void) APPSTART_WEAK;
int zorv_netdev_init(void) APPSTART_WEAK;
void zv_socket_engine_start(void) APPSTART_WEAK;
void zorv_ssl_ctx_int(void) APPSTART_WEAK;
void zv_ping_app_start(void) APPSTART_WEAK;
void zv_ntp_service_start(void) APPSTART_WEAK;
void zv_mqtt_client_start(void) APPSTART_WEAK;
void zv_http_service_start(void) APPSTART_WEAK;
void zv_lbs_service_start(void) APPSTART_WEAK;
uint32_t zorv_sms_init(void) APPSTART_WEAK;
void zv_xlat_init(void) APPSTART_WEAK;
uint32_t zv_sim_hotplug_init(void) APPSTART_WEAK;

/* ---- "ZInit" ---- */
extern zvVsimAdaptCallback_t zv_vsim_adapt_cb APPSTART_WEAK;
void zv_bt_init(void) APPSTART_WEAK;
void zv_bt_audio_init(void) APPSTART_WEAK;
void zv_wifiscan_task_init(void) APPSTART_WEAK;
void zv_audio_init(void) APPSTART_WEAK;
void gpsautocheck(void) APPSTART_WEAK;
int Vessik_DataCall_Thread_Init(void) APPSTART_WEAK;
uint32_t zv_get_powerup_reason(uint8_t *reason) APPSTART_WEAK;

/* ---- stage 4, the soft-SIM hook and the extra AT ports ---- */
void zv_datacall_cfw_init(void) APPSTART_WEAK;
void zv_nw_msclass_update(void) APPSTART_WEAK;
void zv_nw_get_cfg(void) APPSTART_WEAK;
void zv_nw_testsim_autopdn_init(void) APPSTART_WEAK;
void zv_nw_gsm_reselect_lte_init(void) APPSTART_WEAK;
void zv_nw_cfg_init(void) APPSTART_WEAK;
void zorv_band_pwrboost_init(void) APPSTART_WEAK;
void zorv_sms_cfw_init(void) APPSTART_WEAK;
uint32_t zv_vsim_adapt_set_sim_type(uint8_t sim_type, const void *handler, uint8_t nSim) APPSTART_WEAK;

OSI_EXTERN_C_END

#include "zv_model_feature.h"

#endif
