/* The GNSS family of the open API: an application switches the external
 * receiver on UART3 on, off or resets its configuration, chooses its
 * satellite systems and assistance settings (saved in "/config/zgnsscfg.nv"),
 * registers for UART3's serial events and reads the receiver's NMEA text
 * itself: nothing is parsed here. Result codes: zv_errcode_gnss
 * (ZV_GNSS_*, zorv_gnss.h). */
#ifndef ZV_GNSS_H
#define ZV_GNSS_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_gnss.h"
#include "zv_uart.h"

OSI_EXTERN_C_BEGIN

typedef enum { GNSS_DISABLE = 0, GNSS_ENABLE = 1, GNSS_RESET = 2 } zv_GnssSW;
typedef enum { AGPS_GNSS_DISABLE = 0, AGPS_GNSS_ENABLE = 1 } zv_AGPSGnssSW;
typedef enum { APFLASH_DISABLE = 0, APFLASH_ENABLE = 1 } zv_gnss_apflash_enable_e;

typedef struct {
    nmeasrc_sentences_cfg nmea_cfg;
} zv_gnss_cfg_s;

typedef struct {
    bool agpsflag;
    uint8_t profile_inx;
    char agps_url[100];
    char agpsvendorID[30];
    char agpsmodelID[30];
    char agpspassWord[30];
    zorv_agps_apn_cfg agps_apn_cfg;
} zorv_agps_cfg_ex;

int zv_gnss_switch(zv_GnssSW gnss_sw);
int zv_gnss_agps_cfg(zv_AGPSGnssSW gnssagpsflag);
int zv_gnss_agps_param_cfg_ex(zorv_agps_cfg_ex *agpscfg_ex);
/* NULL texts keep their stored values. */
int zv_gnss_agps_param_cfg(uint8_t profile, const char *url, const char *vendorID, const char *modelID,
                           const char *password);
int zv_gnss_agps_get_cfg(zorv_agps_cfg_ex *agpscfg_ex);
int zv_gnss_sys_type_cfg(uint32_t sys_type);
int zv_gnss_get_cfg(zv_gnss_cfg_s *gnss_cfg);
/* UART3's serial events (receive arrived, overflow, transmit complete). */
int zv_gnss_callback_register(zv_uart_callback gnss_cb);
/* Up to `len` bytes of NMEA text from `uart_port` into `pbuff` (cleared
 * first; not terminated when filled completely): 0. */
int zv_gnss_nmea_get(zv_uart_port_number_e uart_port, uint8_t *pbuff, uint32_t len);
/* zv_GnssState */
uint8_t zv_gnss_state_info_get(void);
int zv_gnss_apflash_enable(uint8_t status);
int zv_gnss_apflash_retry_enable(uint8_t status);
int zv_gnss_apflash_set_recv_status(uint8_t status);

OSI_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(zv_gnss_cfg_s) == 28, "GNSS NMEA settings");
static_assert(sizeof(zorv_agps_cfg_ex) == 292, "GNSS assistance settings");
#endif

#endif
