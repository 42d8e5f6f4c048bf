/* The location-service client: asks a location server for the device's
 * position from the serving and neighbour cells and/or nearby Wi-Fi access
 * points, over HTTP (POST to "/location/ZLOC"), and reports up to six
 * positions to a callback. Requests run on the service thread "ZlbsServ";
 * each reports exactly once. Request and answer bytes, digests and account
 * data are never logged. */
#ifndef ZV_LBS_H
#define ZV_LBS_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZV_LBS_MAX_CELLS 6
#define ZV_LBS_MAX_WIFI 6
#define ZV_LBS_MAX_POSITIONS 6

typedef enum {
    ZV_LBS_OK = 0,
    ZV_LBS_LOC_FAIL = (int)0x85072710,
    ZV_LBS_IMEI_ILLEGAL = (int)0x85072711,
    ZV_LBS_TOKEN_NOT_EXIST = (int)0x85072712,
    ZV_LBS_TOKEN_LOC_EXCEED_MAX = (int)0x85072713,
    ZV_LBS_IMEI_LOC_EXCEED_DAY_MAX = (int)0x85072714,
    ZV_LBS_IMEI_LOC_VISIT_EXCEED_MAX = (int)0x85072715,
    ZV_LBS_TOKEN_EXPIRED = (int)0x85072716,
    ZV_LBS_IMEI_NO_AUTHORITY = (int)0x85072717,
    ZV_LBS_TOKEN_LOC_VISIT_EXCEED_MAX = (int)0x85072718,
    ZV_LBS_TOKEN_LOC_EXCEED_PERIOD_MAX = (int)0x85072719,
    ZV_LBS_DNS_FAIL = (int)0x85072775,
    ZV_LBS_MD5_FAIL = (int)0x85072776,
    ZV_LBS_MEMORY_FAIL = (int)0x85072777,
    ZV_LBS_NET_FAIL = (int)0x85072778,
    ZV_LBS_PARAM_FORMAT_FAIL = (int)0x85072779,
} lbs_result_code_e;

typedef struct {
    uint8_t type;
    uint8_t encrypt;
    uint8_t key_index; /* scramble row 0..7 */
    uint8_t pos_format;
    uint8_t loc_method; /* 1 and 4 cells, 5 Wi-Fi and cells, 6 Wi-Fi */
} lbs_basic_info_t;

typedef struct {
    char user_name[64];
    char user_pwd[64];
    char token[128];
    char imei[64];
    uint16_t rand;
} lbs_auth_info_t;

typedef struct {
    uint8_t radio;
    uint16_t mcc;
    uint16_t mnc;
    int lac_id;
    int cell_id;
    int16_t signal;
    uint16_t tac;
    uint16_t bcch;
    uint8_t bsic;
    uint16_t uarfcndl;
    uint16_t psc;
    int16_t rsrq;
    uint16_t pci;
    uint16_t earfcn;
    uint16_t reserve;
} lbs_cell_info_t;

typedef struct {
    char wifi_mac[18]; /* "aa:bb:cc:dd:ee:ff" */
    int wifi_rssi;
    char wifi_ssid[32];
} lbs_wifi_mac_info_t;

typedef struct {
    int pdp_cid;
    int sim_id;
    int req_timeout; /* seconds */
    lbs_basic_info_t *basic_info;
    lbs_auth_info_t *auth_info;
    int cell_num;
    lbs_cell_info_t *cell_info;
    int wifi_num;
    lbs_wifi_mac_info_t *wifi_info;
} lbs_option_t;

typedef struct {
    float longitude;
    float latitude;
    uint16_t accuracy;
    uint8_t flag;
} lbs_postion_info_t;

typedef void *lbs_client_hndl;

typedef struct {
    lbs_client_hndl hndl;
    lbs_result_code_e result;
    int pos_num;
    lbs_postion_info_t *pos_info;
    char *date; /* the answer's HTTP Date, or NULL */
    void *arg;
} lbs_response_data_t;

typedef void (*zv_lbs_response_callback)(lbs_response_data_t *response);

void zv_lbs_service_start(void);
int zv_lbs_get_position(lbs_client_hndl *lbs_hndl, const char *host, lbs_option_t *user_opts,
                        zv_lbs_response_callback cb, void *arg);

/* The scramble table the server shares (its values are this system's own),
 * and the scramble itself: byte i ^= xor_key[key_index][i % 8]. */
extern const uint8_t xor_key[8][8];
void zv_lbs_client_encrypt_data(uint8_t *buf, int len, uint8_t key_index);

OSI_EXTERN_C_END

#endif
