/* What every family of the open API shares: component ids (the high half of
 * every result code and event id), the 16-byte event record and the
 * read-only per-model records. */
#ifndef ZV_COMMON_H
#define ZV_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

/* Gives the API families a common way to build 32-bit result codes and take them apart, a common
   event layout, and the layout of the constant records that describe a model. A family shifts its
   component id into the high half of a code and puts its own number in the low half, so a caller
   can tell from the code alone where a failure arose. The model records are declared here and
   defined in zv_model.cpp, where zv_sim_is_valid reads the SIM count from the feature record.
   Static assertions pin the size of three of the structures, so a changed field there stops the
   build instead of shifting bytes. */
OSI_EXTERN_C_BEGIN

typedef enum {
    /* Apart from this one, the ids have bit 15 set, which becomes the sign bit of a result code.
       For example 0x8D00 with number 3 gives 0x8D000003, the value of ZV_DEV_INVALID_PARAM_ERR.
       The ids have gaps, so they can't be used as array indices. */
    ZV_COMPONENT_NONE = 0x0000,
    ZV_COMPONENT_OSI = 0x8100,
    ZV_COMPONENT_BSP = 0x8200,
    ZV_COMPONENT_BSP_GPIO = 0x8201,
    ZV_COMPONENT_BSP_PWM = 0x8202,
    ZV_COMPONENT_BSP_SPI = 0x8203,
    ZV_COMPONENT_BSP_I2C = 0x8204,
    ZV_COMPONENT_BSP_UART = 0x8206,
    ZV_COMPONENT_BSP_USB = 0x8207,
    ZV_COMPONENT_BSP_CMUX = 0x8208,
    ZV_COMPONENT_BSP_LCD = 0x8209,
    ZV_COMPONENT_BSP_CAMERA = 0x820A,
    ZV_COMPONENT_BSP_BT = 0x820B,
    ZV_COMPONENT_BSP_GNSS = 0x820C,
    ZV_COMPONENT_BSP_WIFISCAN = 0x820D,
    ZV_COMPONENT_BSP_ADC = 0x820E,
    ZV_COMPONENT_BSP_LED = 0x820F,
    ZV_COMPONENT_BSP_DECODER = 0x8210,
    ZV_COMPONENT_BSP_KEYPAD = 0x8211,
    ZV_COMPONENT_BSP_RTC = 0x8212,
    ZV_COMPONENT_BSP_LVGL = 0x8213,
    ZV_COMPONENT_BSP_CHARGE = 0x8214,
    ZV_COMPONENT_BSP_VIRT_AT = 0x8215,
    ZV_COMPONENT_BSP_TP = 0x8216,
    ZV_COMPONENT_STORAGE = 0x8300,
    ZV_COMPONENT_STORAGE_FLASH = 0x8301,
    ZV_COMPONENT_STORAGE_SDEMMC = 0x8302,
    ZV_COMPONENT_STORAGE_FILE = 0x8303,
    ZV_COMPONENT_STORAGE_EXTFLASH = 0x8304,
    ZV_COMPONENT_STORAGE_EXT_NANDFLASH = 0x8305,
    ZV_COMPONENT_STORAGE_ZIP = 0x8306,
    ZV_COMPONENT_STORAGE_FATFS = 0x8307,
    ZV_COMPONENT_STORAGE_EMBED_NOR_FLASH = 0x8308,
    ZV_COMPONENT_AUDIO = 0x8400,
    ZV_COMPONENT_AUDIO_CODEC = 0x8401,
    ZV_COMPONENT_AUDIO_REC_PLAY = 0x8402,
    ZV_COMPONENT_AUDIO_TTS = 0x8403,
    ZV_COMPONENT_AUDIO_DTMF = 0x8404,
    ZV_COMPONENT_AUDIO_SETTING = 0x8405,
    ZV_COMPONENT_AUDIO_HEADSET = 0x8406,
    ZV_COMPONENT_LWIP = 0x8500,
    ZV_COMPONENT_LWIP_SOCKET = 0x8501,
    ZV_COMPONENT_LWIP_HTTP = 0x8502,
    ZV_COMPONENT_LWIP_MQTT = 0x8503,
    ZV_COMPONENT_LWIP_FTP = 0x8504,
    ZV_COMPONENT_LWIP_SSL = 0x8505,
    ZV_COMPONENT_LWIP_MMS = 0x8506,
    ZV_COMPONENT_LWIP_LBS = 0x8507,
    ZV_COMPONENT_LWIP_ZNTP = 0x8509,
    ZV_COMPONENT_LWIP_SMTP = 0x8510,
    ZV_COMPONNET_LWIP_GPRS_DATA_TRANSFER = 0x8511,
    ZV_COMPONNET_LWIP_MQTT_UNIOT = 0x8512,
    ZV_COMPONNET_LWIP_NTRIP_RTK = 0x8513,
    ZV_COMPONENT_LWIP_WIFI = 0x8514,
    ZV_COMPONENT_LWIP_SNMP = 0x8515,
    ZV_COMPONENT_LWIP_XLAT = 0x8516,
    ZV_COMPONENT_NETWORK = 0x8600,
    ZV_COMPONENT_NETWORK_MANAGE = 0x8601,
    ZV_COMPONENT_NETWORK_PPP = 0x8602,
    ZV_COMPONENT_NETWORK_USBNET = 0x8603,
    ZV_COMPONENT_SS = 0x8604,
    ZV_COMPONENT_ETHERNET = 0x8605,
    ZV_COMPONENT_L2TP = 0x8606,
    ZV_COMPONENT_SIM = 0x8700,
    ZV_COMPONENT_VSIM_ADAPT = 0x8701,
    ZV_COMPONENT_STK = 0x8702,
    ZV_COMPONENT_ESIM_RESULT = 0x8703,
    ZV_COMPONENT_ESIM_RSP = 0x8704,
    ZV_COMPONENT_PM = 0x8800,
    ZV_COMPONENT_PM_SLEEP = 0x8801,
    ZV_COMPONENT_SMS = 0x8900,
    ZV_COMPONENT_VOICE_CALL = 0x8A00,
    ZV_COMPONENT_IMS = 0x8B00,
    ZV_COMPONENT_FOTA = 0x8C00,
    ZV_COMPONENT_STATE_INFO = 0x8D00,
    ZV_COMPONENT_LOG = 0x8E00,
    ZV_COMPONENT_AT = 0x8F00,
    ZV_COMPONENT_APP_START = 0x9F00,
    ZV_COMPONENT_MAX = 0x9FFF,
} zv_component_e;

/* ZV_GENERAL_ERROR is 0xFFFF with no component in its high half. It stays positive when read as
   signed, so a test for a negative value passes over it while a test for non-zero catches it. */
typedef enum {
    ZV_SUCCESS = 0,
    ZV_NO_ERROR = 0,
    ZV_GENERAL_ERROR = 65535,
} zv_errcode_e;

/* A family's code n: (component << 16) | n. Failure codes are negative
 * when read as signed; test for non-zero. */
#define ZV_ERRCODE(component, n) ((uint32_t)(((uint32_t)(component) << 16) | (uint32_t)(n)))
/* The cast comes before the shift so that a code held in a signed int brings in zeros, not copies
   of its sign bit: 0x8D000003 gives 0x8D00. */
#define ZV_ERRCODE_COMPONENT(code) ((uint32_t)(code) >> 16)
#define ZV_ERRCODE_NUMBER(code) ((uint32_t)(code)&0xFFFFu)

/* The event record: the same bytes as osiEvent_t and CFW_EVENT. */
typedef struct {
    uint32_t id;
    uint32_t param1;
    uint32_t param2;
    uint32_t param3;
} zv_event_t;
/* Four 32-bit words leave no padding; a field added or widened here would part the record from the
   two event types it must match. */
OSI_STATIC_ASSERT(sizeof(zv_event_t) == 16, "zv_event_t is 16 bytes");

/* The feature record keeps this value in a uint8_t, so new values must stay below 256. */
typedef enum {
    DSIM_SIGNEL = 0,
    DSIM_DSSS = 1,
    DSIM_DSDS = 2,
} zv_dsim_feature_e;

typedef struct {
    bool enable;
    uint32_t reserve;
} usbsusp_mg_t;

/* The record holds pointers only, so the texts must live as long as the record does; zv_model.cpp
   uses string literals. */
typedef struct {
    const char *manufacturer;
    const char *product;
    const char *serialstr;
} usbdesc_mg_t;

/* zv_model.cpp fills this record by position, so a field inserted or moved here needs the same
   move in each initialiser. Otherwise values slide into neighbouring fields, often without a
   compile error because the types convert. */
typedef struct zv_model_feature_ctx_s {
    bool volte_enabled;
    /* Bounds the SIM index: with 1, only index 0 is valid. zv_dev_get_modem_fun indexes
       gAtSetting.sim after that check, so the count must not exceed the per-SIM arrays. */
    uint8_t sim_count;
    uint8_t dsim_feature; /* zv_dsim_feature_e */
    uint32_t app_ram_offset;
    uint32_t app_total_ram_size;
    uint8_t ap_ifc_dma_count;
    usbsusp_mg_t usbsusp;
    usbdesc_mg_t usbdesc;
    uint8_t gnss_device_type;
    bool auto_headsetdet_enabled;
    bool vbat_rf_switch;
    int32_t vbat_rf_gpio;
    bool charge_enable;
    uint8_t vibr_domain_flg;
    int32_t run_ext_flash;
    uint8_t uart_prio;
    uint8_t usb_prio;
    uint8_t app_event_id_min;
    uint32_t at_engine_stack;
    uint8_t mipi_continuous_display;
} zv_model_feature_ctx_s;

/* Also filled by position: {3, 1, 2, 0x35, 3} gives a pin_num of 53. */
typedef struct zv_model_diff_ctx_s {
    uint8_t adc_num;
    uint8_t sdmmc_enabled;
    uint8_t ex_uart_num;
    uint8_t pin_num;
    uint8_t hp_input_type;
} zv_model_diff_ctx_s;
OSI_STATIC_ASSERT(sizeof(zv_model_diff_ctx_s) == 5, "model difference record is 5 bytes");

/* The model's flash partitions (addresses in the flash window, sizes in
 * bytes). */
typedef struct zv_model_partinfo_ctx_s {
    /* In this build the first three regions touch: 0x60010000 + 0x250000 = 0x60260000, and
       0x60260000 + 0xE0000 = 0x60340000. Growing one therefore means moving the next. A pair of
       zeros stands for a region the model does not have. */
    uint32_t ap_addr, ap_size;
    uint32_t appimg_addr, appimg_size;
    uint32_t fs_addr, fs_size;
    uint32_t fs_modem_addr, fs_modem_size;
    uint32_t ext_flash_addr, ext_flash_size;
} zv_model_partinfo_ctx_s;
OSI_STATIC_ASSERT(sizeof(zv_model_partinfo_ctx_s) == 40, "partition record is ten words");

/* This build's records (one model). */
extern const zv_model_partinfo_ctx_s zv_model_partinfo_ctx;
extern const zv_model_feature_ctx_s zv_model_feature_ctx;
extern const zv_model_diff_ctx_s zv_model_diff_ctx;

/* True for a SIM index the model has (0..sim_count-1). */
bool zv_sim_is_valid(uint8_t nSim);

OSI_EXTERN_C_END

#endif
