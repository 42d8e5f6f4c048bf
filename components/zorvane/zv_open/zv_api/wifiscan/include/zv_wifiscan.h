/* The Wi-Fi scan family of the open API: the application lists nearby
 * access points (BSSID, channel, signal) with the module's Wi-Fi receiver,
 * which shares its radio with Bluetooth. Options and the callback are set
 * while the scanner is closed; a scan runs in the task "zv-wifiscan" and is
 * either waited for (zv_wifiscan_do) or reported to the callback
 * (zv_wifiscan_async), strongest access point first. */
#ifndef ZV_WIFISCAN_H
#define ZV_WIFISCAN_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_WIFISCAN_SUCCESS = 0,
    ZV_WIFISCAN_EXECUTE_ERR = 0x820D0001,
    ZV_WIFISCAN_MEM_ADDR_NULL_ERR = 0x820D0002,
    ZV_WIFISCAN_INVALID_PARAM_ERR = 0x820D0003,
    ZV_WIFISCAN_SEMAPHORE_WAIT_ERR = 0x820D0004,
    ZV_WIFISCAN_MUTEX_TIMEOUT_ERR = 0x820D0005,
    ZV_WIFISCAN_OPEN_FAIL = 0x820D0006,
    ZV_WIFISCAN_BUSY_ERR = 0x820D0007,
    ZV_WIFISCAN_ALREADY_OPEN_ERR = 0x820D0008,
    ZV_WIFISCAN_NOT_OPEN_ERR = 0x820D0009,
    ZV_WIFISCAN_HW_OCCUPIED_ERR = 0x820D000A,
    ZV_WIFISCAN_NO_SET_CB_ERR = 0x820D000B,
} zv_errcode_wifi_scan_e;

typedef enum {
    ZV_WIFISCAN_CHANNEL_ALL = 0,
    ZV_WIFISCAN_CHANNEL_ONE = 0x1,
    ZV_WIFISCAN_CHANNEL_TWO = 0x2,
    ZV_WIFISCAN_CHANNEL_THREE = 0x4,
    ZV_WIFISCAN_CHANNEL_FOUR = 0x8,
    ZV_WIFISCAN_CHANNEL_FIVE = 0x10,
    ZV_WIFISCAN_CHANNEL_SIX = 0x20,
    ZV_WIFISCAN_CHANNEL_SEVEN = 0x40,
    ZV_WIFISCAN_CHANNEL_EIGHT = 0x80,
    ZV_WIFISCAN_CHANNEL_NINE = 0x100,
    ZV_WIFISCAN_CHANNEL_TEN = 0x200,
    ZV_WIFISCAN_CHANNEL_ELEVEN = 0x400,
    ZV_WIFISCAN_CHANNEL_TWELVE = 0x800,
    ZV_WIFISCAN_CHANNEL_THIRTEEN = 0x1000,
    ZV_WIFISCAN_CHANNEL_ALL_BIT = 0x1FFF,
} zv_wifiscan_channel_e;

/* The scan-request event and the result message. */
#define ZV_WIFISCAN_EVENT_SCAN 0x820D0001u

/* One access point: the driver's record. */
typedef struct {
    uint32_t bssid_low;  /* the BSSID's first four bytes, first byte lowest */
    uint16_t bssid_high; /* its last two */
    uint8_t channel;
    int8_t rssival; /* dBm */
} zv_wifi_ap_info_s;

typedef struct {
    uint32_t ap_cnt;
    zv_wifi_ap_info_s *ap_infos;
} zv_wifiscan_result_s;

typedef struct {
    uint32_t scan_mode; /* 1 for requests of this family */
    zv_errcode_wifi_scan_e err_code;
    zv_wifiscan_result_s scan_result;
} zv_wifiscan_ctx_s;

typedef struct {
    uint32_t msg_id; /* ZV_WIFISCAN_EVENT_SCAN */
    uint32_t msg_err_code;
    void *msg_data; /* the request's zv_wifiscan_result_s */
} zv_wifiscan_ind_msg_s;

/* Runs in the scan task under the scanner lock: copy what is kept (an
 * asynchronous result is freed when it returns). */
typedef void (*zv_wifiscan_callback_t)(zv_wifiscan_ind_msg_s *msg);

void zv_wifiscan_task_init(void);
int zv_wifiscan_open(void);
int zv_wifiscan_close(void);
/* 1 when open, else 0. */
int zv_wifiscan_get_open_state(void);
int zv_wifiscan_option_set(uint16_t max_ap_cnt, uint8_t scan_round, uint16_t channel, uint32_t ch_time);
int zv_wifiscan_option_get(uint16_t *max_ap_cnt, uint8_t *scan_round, uint32_t *ch_time);
int zv_wifiscan_register_cb(zv_wifiscan_callback_t cb);
/* `ap_infos` holds max_ap_cnt records; `ap_cnt` gets the number found. */
int zv_wifiscan_do(uint16_t *ap_cnt, zv_wifi_ap_info_s *ap_infos);
int zv_wifiscan_async(void);

OSI_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(zv_wifi_ap_info_s) == 8, "access point record");
#endif

#endif
