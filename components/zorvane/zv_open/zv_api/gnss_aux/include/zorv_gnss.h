/* The external GNSS receiver handler: the receiver's settings record (the
 * safe file "/config/zgnsscfg.nv"), its run-time flags and report codes, the
 * on/off task "gnss_onff", the start-up task "gnss_init" (firmware update,
 * port speed detection, configuration sentences, position and time aiding,
 * assistance data) and the power-off clean-up. The receiver sits on UART3;
 * GPIO 11 switches its supply. NMEA text is not parsed here: the
 * application reads it from UART3 through the GNSS family (zv_gnss.h). */
#ifndef ZORV_GNSS_H
#define ZORV_GNSS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_api.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* zv_errcode_gnss */
#define ZV_GNSS_SUCCESS 0
#define ZV_GNSS_EXECUTE_ERR 0x820C0001u
#define ZV_GNSS_INVALID_PARAM_ERR 0x820C0002u
#define ZV_GNSS_NOT_SUPPORT_ERR 0x820C0003u
#define ZV_GNSS_UART_SET_ERR 0x820C0004u
#define ZV_GNSS_CB_NULL_ERR 0x820C0005u
#define ZV_GNSS_ALREADY_OPEN 0x820C0006u
#define ZV_GNSS_NVM_WRITE_ERR 0x820C0007u
#define ZV_GNSS_NEMA_PARSE_ERR 0x820C0008u
#define ZV_GNSS_PARAM_NULL_ERR 0x820C0009u
#define ZV_GNSS_LOCK_EXE_ERR 0x820C000Au
#define ZV_GNSS_ALREADY_CLOSE 0x820C000Bu
#define ZV_GNSS_SYS_NOT_SUPPORT_ERR 0x820C001Eu
#define ZV_GNSS_APFLASH_EXECUTE_ERR 0x820C0032u
#define ZV_GNSS_AGPS_NO_MEM_ERR 0x820C0050u
#define ZV_GNSS_AGPS_NW_NOT_REGISTERED_ERR 0x820C0051u
#define ZV_GNSS_AGPS_SEMAPHORE_CREATED_ERR 0x820C0052u
#define ZV_GNSS_AGPS_CFUN_DISABLED_ERR 0x820C0053u
#define ZV_GNSS_AGPS_NO_SIM_ERR 0x820C0054u
#define ZV_GNSS_AGPS_DATACALL_ERR 0x820C0055u
#define ZV_GNSS_AGPS_HTTP_CLIENT_CREATED_ERR 0x820C0056u
#define ZV_GNSS_AGPS_HTTP_PERFORM_ERR 0x820C0057u
#define ZV_GNSS_AGPS_HTTP_CODE_ERR 0x820C0058u
#define ZV_GNSS_AGPS_FILE_OPERATOR_ERR 0x820C0059u

/* Events of the on/off machinery (component ZV_COMPONENT_BSP_GNSS). */
#define ZORV_GNSS_EVENT_ONOFF 0x820C0005u
#define ZORV_GNSS_EVENT_TASK_STOPPED 0x820C0006u
#define ZORV_GNSS_EVENT_REPORT 0x820C0007u

#define ZORV_GNSS_CFG_FILE "/config/zgnsscfg.nv"
#define ZORV_GNSS_BDS_FORMAT_FILE "/config/zbdsformatcfg.nv"

typedef enum {
    ZGPS_PROTO_NMEA_SRC_GGA = 0,
    ZGPS_PROTO_NMEA_SRC_GLL,
    ZGPS_PROTO_NMEA_SRC_GSA,
    ZGPS_PROTO_NMEA_SRC_GSV,
    ZGPS_PROTO_NMEA_SRC_RMC,
    ZGPS_PROTO_NMEA_SRC_VTG,
    ZGPS_PROTO_NMEA_SRC_ZDA,
    ZGPS_PROTO_NMEA_SRC_GST,
    ZGPS_PROTO_NMEA_SRC_MAX,
} zgps_proto_nmea_src_e_type;

typedef enum { PORT_NONE = 0, PORT_USBNMEA = 1, PORT_UARTDEBUG = 2 } nmea_outport_row;

typedef struct {
    uint32_t gnssmode, fixmaxtime, fixmaxdist, b_fixcount_flag, fixcount, fixrate;
} zorv_gps_config;

typedef struct {
    uint16_t year;
    uint8_t month, day_of_week, day, hour, minute, second;
    uint16_t millisecond;
} loc_calendar_time_s_type;

typedef struct {
    bool nmeasrc_enable;
    uint8_t gnss_nmea_sentence_type; /* zgps_proto_nmea_src_e_type */
    uint8_t reserved[2];
    uint32_t gnss_nmea_sys_type; /* index of zorv_gnss_cfg_table */
    uint32_t gps_gp_nmea_type, gps_gl_nmea_type, gps_ga_nmea_type, gps_beidou_nmea_type, gnss_nmea_type;
} nmeasrc_sentences_cfg;

typedef struct {
    bool outport_en;
    uint8_t type; /* nmea_outport_row */
    uint8_t out_channel;
} zorv_gps_outport_config;

typedef struct {
    bool agpsflag;
    bool agps_assist_data_valid;
    uint8_t reserved[6];
    int64_t local_last_time_min; /* local minutes of the last good download */
    uint8_t profile_inx;
    char agps_url[100];
    char agpsvendorID[30];
    char agpsmodelID[30];
    char agpspassWord[30];
    uint8_t reserved2;
} zorv_agps;

typedef struct {
    uint8_t ip_version;
    char agps_apn[99];
} zorv_agps_apn_cfg;

/* The settings record, stored whole (496 bytes, little-endian). */
typedef struct {
    zorv_gps_config confg;
    loc_calendar_time_s_type time;
    uint8_t start_type;
    uint8_t reserved0;
    nmeasrc_sentences_cfg nmea_handle_cfg;
    zorv_gps_outport_config outport;
    bool gpsautoflag;
    uint8_t reserved1[4];
    zorv_agps agps;
    char device_information[100];
    uint32_t gather;
    zorv_agps_apn_cfg agps_apn_cfg;
    uint8_t simid;
    uint8_t reserved2[3];
    uint32_t pcie_power;
    uint8_t reserved3[4];
} zorv_gps_handle;

typedef enum { GNSS_CLOSE = 0, GNSS_FIRMWARE_UPDATE = 1, GNSS_POSITIONING = 2, GNSS_FIX = 3 } zv_GnssState;

typedef struct {
    uint8_t gnss_state; /* zv_GnssState */
    bool gnss_firmware_update_success;
    bool gnss_first_open_success;
    osiMutex_t *lock;
} zorv_gnss_flag;

typedef enum { APFLASH_DATA_NOT_RECV = 0, APFLASH_DATA_SET_RECV = 1 } zv_gnss_apflashdatarecv_e;

typedef struct {
    bool gnss_apflash_switch;
    bool gnss_apflash_firstcapture;
    uint8_t gnss_apflash_retrytime;
    uint8_t gnss_apflash_state; /* zv_gnss_apflashdatarecv_e */
    osiMutex_t *lock;
} zorv_gnss_apflash_info_t;

typedef enum {
    ZV_GNSS_FIRMWARE_REPORT_TYPE = 0,
    ZV_GNSS_APFLASH_REPORT_TYPE = 1,
    ZV_GNSS_AGPS_REPORT_TYPE = 2,
    ZV_GNSS_STARTMODE_REPORT_TYPE = 3,
    ZV_GNSS_REPORT_TYPE_MAX = 4,
} zv_gnss_report_type_e;

/* One position of the receiver (808 bytes). Doubles sit at offsets that
 * are multiples of 8, so the host's and the chip's layouts agree. */
#define ZV_GNSS_CN_MAX 160
typedef struct {
    uint8_t valid;      /* 1: a fix */
    char lon_dir;       /* 'E' or 'W' */
    char lat_dir;       /* 'N' or 'S' */
    uint8_t reserved0;
    uint32_t reserved1;
    double longitude;   /* degrees */
    double latitude;    /* degrees */
    float hdop;
    float pdop;
    float heading;      /* degrees */
    float speed;        /* km/h */
    int32_t signal;
    uint32_t cn_count;  /* carrier-to-noise values in cn[] */
    uint32_t cn_min, cn_max, cn_avg;
    uint32_t cn[ZV_GNSS_CN_MAX];
    uint32_t sat_num;
    double altitude;    /* metres */
    char fw_version[56];
    char time[20];      /* local, "YYYY-MM-DD HH:MM:SS" */
    char utc[12];       /* "hhmmss.sss" */
    uint32_t quality;
    uint32_t nav_mode;
} zv_gnss_data_t;

/* Where the receiver's latest position is kept, or NULL while no source
 * fills one (none does in this build). */
extern const zv_gnss_data_t *zorv_gnss_position_source;
/* Copies the latest position into *data: 0, or -1 for a NULL `data` or
 * when there is no position source. */
int zorv_get_gnss_data_info(zv_gnss_data_t *data);

extern zorv_gps_handle zorv_gps_config_param;
extern uint8_t zorv_bds_format_cfg;
extern zorv_gnss_flag gnss_operation_param;
extern zorv_gnss_apflash_info_t gnss_apflash_flag;
extern osiMutex_t *zorv_gnss_cfg_mutex;
extern osiMutex_t *zorv_gnss_onff_mutex;
extern const uint16_t zorv_gnss_cfg_table[8];
/* Set by the network family on a network time indication. */
extern bool zorv_gnss_nwrtc_update_flag;

/* ---- settings ---- */
void zorv_gps_config_param_read(void);
int zorv_gps_handle_set(void);
int zorv_gps_handle_get(zorv_gps_handle *handle);
/* The built-in settings (what a missing file gives). */
void zorv_gps_config_default(zorv_gps_handle *handle);

/* ---- locks and report codes ---- */
int zorv_gnss_param_lock(osiMutex_t *mutex);
int zorv_gnss_param_unlock(osiMutex_t *mutex);
void zorv_gnss_mutex_lock(void);
void zorv_gnss_mutex_unlock(void);
void zorv_gnss_report_code_set(zv_gnss_report_type_e type, int32_t code);
int32_t zorv_gnss_report_code_get(zv_gnss_report_type_e type);
void zorv_gnss_report_hanlder(zv_gnss_report_type_e type, int32_t code);
uint8_t zorv_gnss_state_get(void);
void zorv_gnss_state_set(uint8_t state);

/* A whole application file into `buffer` (which must hold it): bytes, or 0. */
uint32_t zorv_gnss_file_read(const char *file_name, uint8_t *buffer, uint32_t buffer_size);

/* ---- the receiver's port ---- */
int zv_gnss_hal_init(uint32_t baudrate);
int zv_gnss_open(void);
int zv_gnss_close(void);
/* Closes UART3, configures it at `baudrate` and opens it again. */
int zorv_gnss_uart_reopen(uint32_t baudrate);
/* Writes all of `data` to UART3 (waiting for room): bytes written. */
int zorv_gnss_uart_write(const void *data, uint32_t size);
/* Reads what UART3 holds, up to `size`: bytes (0 when none or closed). */
int zorv_gnss_uart_read(void *data, uint32_t size);

/* ---- on and off ---- */
void gpsautocheck(void);
void zorv_gnss_power_onff(uint8_t status);
int zorv_gnss_init(void);
void zorv_gnss_del_task(void);
/* The receiver's control lines (GPIO 10 or 9, 11 and 12) as outputs. */
void zorv_gnss_ctrl_lines_output(void);
/* GPIO 11: the receiver's supply. */
void zorv_gnss_supply(bool on);
/* The start-up steps (run by "gnss_init"): 0. */
int zorv_gnss_config_init(void);
/* "$CFGSYS,H<mask>" for the configured system type (0 when unsupported). */
uint16_t zorv_gnss_sys_mask(void);
/* Appends "*<xor>\r\n" over the characters after '$' (lower-case hex). */
size_t zorv_gnss_append_checksum(char *sentence, size_t room);

/* ---- firmware update (run inside the start-up) ---- */
/* Checks the images and re-flashes the receiver when they are present:
 * sets gnss_firmware_update_success. */
void zorv_gnss_firmware_update(void);
int zorv_gnss_uc6226_check_file(const char *fname);
int zorv_gnss_apflash_check(const uint8_t *buffer, uint32_t size);
int xmodem_flash_send(uint8_t uart_port, uint32_t block_size, const char *Name, uint32_t data_size);
uint16_t zorv_gnss_crc16(const uint8_t *data, size_t size);
uint16_t zorv_gnss_crc16_bitwise(const uint8_t *data, size_t size);

/* ---- assistance data (run inside the start-up) ---- */
#define ZORV_AGPS_FILE_NAME "agps_1_0.txt"
#define ZORV_AGPS_COMPATIBLE_FILE_NAME "agps.txt"
#define ZORV_AGPS_HEADER_SIZE 128
void zorv_gnss_agps_start(void);
uint32_t zorv_http_download_two_hours_assist_data(void);
int zorv_gnss_agps_assist_data_transfer(void);
/* The request body for the system bits `type` (1 GPS, 2 BeiDou, 4 GLONASS,
 * 8 Galileo) into `content`: its length, or -1 for no system. */
int get_gnss_http_post_buf(char *content, uint32_t type);

OSI_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(nmeasrc_sentences_cfg) == 28, "NMEA settings");
static_assert(sizeof(zv_gnss_data_t) == 808, "position record");
static_assert(offsetof(zv_gnss_data_t, longitude) == 8, "position record");
static_assert(offsetof(zv_gnss_data_t, cn) == 60, "position record");
static_assert(offsetof(zv_gnss_data_t, altitude) == 704, "position record");
static_assert(offsetof(zv_gnss_data_t, nav_mode) == 804, "position record");
static_assert(sizeof(zorv_agps) == 208, "assistance settings");
static_assert(offsetof(zorv_agps, local_last_time_min) == 8, "assistance settings");
static_assert(sizeof(zorv_gps_handle) == 496, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, start_type) == 34, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, nmea_handle_cfg) == 36, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, outport) == 64, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, gpsautoflag) == 67, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, agps) == 72, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, device_information) == 280, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, gather) == 380, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, agps_apn_cfg) == 384, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, simid) == 484, "GNSS settings record");
static_assert(offsetof(zorv_gps_handle, pcie_power) == 488, "GNSS settings record");
#endif

#endif
