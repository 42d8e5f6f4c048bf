/* The SIM family of the open API: the card's identity and status, PIN
 * operations, the SIM slot in use, hot-plug callbacks and debounce settings,
 * and raw APDU exchange. Every card request blocks its caller (never call
 * these on "ZUTIHandle"). PINs and PUKs are never traced. */
#ifndef ZV_SIM_H
#define ZV_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "zv_common.h"
#include "zv_gpio.h" /* zv_LvlMode */

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SIM_SUCCESS = 0,
    ZV_SIM_EXECUTE_ERR = 0x87000001,
    ZV_SIM_MEM_ADDR_NULL_ERR = 0x87000002,
    ZV_SIM_INVALID_PARAM_ERR = 0x87000003,
    ZV_SIM_NO_MEMORY_ERR = 0x87000004,
    ZV_SIM_SEMAPHORE_CREATE_ERR = 0x87000005,
    ZV_SIM_SEMAPHORE_TIMEOUT_ERR = 0x87000006,
    ZV_SIM_NOT_INSERTED_ERR = 0x87000007,
    ZV_SIM_CFW_IMSI_GET_REQUEST_ERR = 0x87000008,
    ZV_SIM_CFW_IMSI_GET_RSP_ERR = 0x87000009,
    ZV_SIM_CFW_ICCID_GET_REQUEST_ERR = 0x8700000A,
    ZV_SIM_CFW_PHONE_NUM_GET_REQUEST_ERR = 0x8700000B,
    ZV_SIM_CFW_PHONE_NUM_GET_RSP_NULL_ERR = 0x8700000C,
    ZV_SIM_CFW_STATUS_GET_REQUEST_ERR = 0x8700000D,
    ZV_SIM_CFW_PIN_ENABLE_REQUEST_ERR = 0x8700000E,
    ZV_SIM_CFW_PIN_DISABLE_REQUEST_ERR = 0x8700000F,
    ZV_SIM_CFW_PIN_VERIFY_REQUEST_ERR = 0x87000010,
    ZV_SIM_CFW_PIN_CHANGE_REQUEST_ERR = 0x87000011,
    ZV_SIM_CFW_PIN_UNBLOCK_REQUEST_ERR = 0x87000012,
    ZV_SIM_OPERATION_NOT_ALLOWED_ERR = 0x87000013,
    ZV_PBK_NOT_EXIT_ERR = 0x87000064,
    ZV_PBK_NOT_INIT_ERR = 0x87000065,
    ZV_PBK_ITEM_NOT_FOUND_ERR = 0x87000066,
} zv_sim_errcode_e;

typedef enum {
    ZV_SIM_STATUS_READY = 0,
    ZV_SIM_STATUS_PIN1_READY = 1,
    ZV_SIM_STATUS_SIMPIN = 2,
    ZV_SIM_STATUS_SIMPUK = 3,
    ZV_SIM_STATUS_PHONE_TO_SIMPIN = 4,
    ZV_SIM_STATUS_PHONE_TO_FIRST_SIMPIN = 5,
    ZV_SIM_STATUS_PHONE_TO_FIRST_SIMPUK = 6,
    ZV_SIM_STATUS_SIMPIN2 = 7,
    ZV_SIM_STATUS_SIMPUK2 = 8,
    ZV_SIM_STATUS_NETWORKPIN = 9,
    ZV_SIM_STATUS_NETWORKPUK = 10,
    ZV_SIM_STATUS_NETWORK_SUBSETPIN = 11,
    ZV_SIM_STATUS_NETWORK_SUBSETPUK = 12,
    ZV_SIM_STATUS_PROVIDERPIN = 13,
    ZV_SIM_STATUS_PROVIDERPUK = 14,
    ZV_SIM_STATUS_CORPORATEPIN = 15,
    ZV_SIM_STATUS_CORPORATEPUK = 16,
    ZV_SIM_STATUS_NOSIM = 17,
    ZV_SIM_STATUS_PIN1BLOCK = 18,
    ZV_SIM_STATUS_PIN2BLOCK = 19,
    ZV_SIM_STATUS_PIN1_DISABLE = 20,
    ZV_SIM_STATUS_SIM_PRESENT = 21,
    ZV_SIM_STATUS_UNKNOW = 22,
} zv_sim_status_e;

/* A PIN or PUK: 1..8 decimal digits, zero-terminated. */
typedef struct {
    uint8_t pin_value[9];
} zv_sim_verify_pin_info_s;

typedef struct {
    uint8_t old_pin_value[9];
    uint8_t new_pin_value[9];
} zv_sim_change_pin_info_s;

typedef struct {
    uint8_t puk_value[9];
    uint8_t new_pin_value[9];
} zv_sim_unblock_pin_info_s;

typedef struct {
    uint8_t pin1_remain;
    uint8_t puk1_remain;
    uint8_t pin2_remain;
    uint8_t puk2_remain;
} zv_sim_pin_remain_retries_s;

#define ZV_SIM_APDU_MAX 512
typedef struct {
    uint32_t req_apdu_len;
    uint8_t req_apdu[ZV_SIM_APDU_MAX];
    uint32_t resp_apdu_len;
    uint8_t resp_apdu[ZV_SIM_APDU_MAX]; /* data, then SW1 SW2 */
} zv_sim_apdu_t;

typedef enum {
    ZV_SIM_HOTPLUG_STATUS_OUT = 0,
    ZV_SIM_HOTPLUG_STATUS_IN = 1,
} zv_sim_hotplug_status_e;

typedef void (*zv_sim_hotplug_cb_t)(uint8_t nSim, uint8_t status);

typedef enum {
    ZV_SIM_HOTPLUG_DISABLE = 0,
    ZV_SIM_HOTPLUG_ENABLE = 1,
} zv_sim_hotplug_e;

/* A SIM's detect line: the GPIO (below 32, not 6 nor 16) and the level at
 * which a card counts as inserted. */
typedef struct {
    uint8_t gpio_num;
    uint8_t gpio_level;
} zv_sim_hotplug_gpio_s;

/* Switches a SIM's hot-plug detection on (with its line) or off (gpio_cfg
 * NULL); the settings of the SIM set last are kept for the next start. */
uint32_t zv_sim_set_hotplug(uint8_t nSim, uint8_t status, const zv_sim_hotplug_gpio_s *gpio_cfg);
/* Start-up: switches the stored SIM's detection as its record says. */
uint32_t zv_sim_hotplug_init(void);
uint8_t zv_sim_hotplug_get_status(uint8_t nSim);
uint8_t zv_sim_hotplug_get_volttrigger(uint8_t nSim);

typedef struct {
    uint32_t count;    /* re-checks of the detect line; 0 none */
    uint32_t interval; /* ms between them */
} zv_sim_hotplug_debounce_cfg_s;

uint32_t zv_sim_get_imsi(uint8_t nSim, char *imsi, size_t imsi_len);
uint32_t zv_sim_get_mnc_len(uint8_t nSim, uint8_t *mnc_len);
/* 20 characters; the buffer holds at least 21 bytes. */
uint32_t zv_sim_get_iccid(uint8_t nSim, char *iccid, size_t iccid_len);
/* Two characters per byte, low nibble first; no terminator written. */
uint16_t zv_convert_iccid(const uint8_t *pInput, uint16_t nInputLen, char *pOutput);
uint32_t zv_sim_get_card_status(uint8_t nSim, zv_sim_status_e *card_status);
uint32_t zv_sim_get_card_status_phy(uint8_t nSim, zv_sim_status_e *card_status);
uint32_t zv_sim_get_pin_remain_retries(uint8_t nSim, zv_sim_pin_remain_retries_s *retries);
uint32_t zv_sim_enable_pin(uint8_t nSim, zv_sim_verify_pin_info_s *pin);
uint32_t zv_sim_disable_pin(uint8_t nSim, zv_sim_verify_pin_info_s *pin);
uint32_t zv_sim_verify_pin(uint8_t nSim, zv_sim_verify_pin_info_s *pin);
uint32_t zv_sim_change_pin(uint8_t nSim, zv_sim_change_pin_info_s *pin);
uint32_t zv_sim_unblock_pin(uint8_t nSim, zv_sim_unblock_pin_info_s *pin);

typedef struct {
    uint16_t attemptCount;
    uint16_t realCount;
} zv_sim_write_count_s;

/* Writes to the card's frequently updated files since counting began. */
uint32_t zv_sim_get_write_count(uint8_t nSim, zv_sim_write_count_s *count);

uint8_t zv_sim_get_operate_id(void);
/* Dual-SIM single-standby models only; the radio level is restored even
 * when the switch fails. */
uint32_t zv_sim_set_operate_id(uint8_t nSim);

uint32_t zv_sim_hotplug_register_cb(zv_sim_hotplug_cb_t cb);
extern zv_sim_hotplug_cb_t gUserSimHotPlugCB;
uint32_t zv_sim_set_debounce_cfg(const zv_sim_hotplug_debounce_cfg_s *cfg);
uint32_t zv_sim_get_debounce_cfg(zv_sim_hotplug_debounce_cfg_s *cfg);
void zorv_read_hotplug_debounce_from_nv(void);

/* Blocks up to 60 s. An answer that does not fit resp_apdu is refused. */
uint32_t zv_sim_send_apdu(uint8_t nSim, uint8_t channel_id, zv_sim_apdu_t *p_apdu);

/* The subscriber's own number: the first entry of the card's own-number
 * phone book, "+" before an international number. */
uint32_t zv_sim_get_phonenumber(uint8_t nSim, char *phonenumber, size_t phonenumber_len);

/* ---- asynchronous card commands and the eUICC's EID ---- */

/* The option of an asynchronous card command, also the id of the event by
 * which its answer reaches "ZVSIMThread". */
typedef enum {
    ZV_CSIM_OPT_ESIM_EID = 0x870000C8,
    ZV_CSIM_OPT_MAX = 0x870000C9,
} zv_csim_opt_e;

typedef struct {
    uint8_t *data; /* heap, the data without the status word */
    uint16_t sw;   /* SW1 in the high byte */
    uint16_t len;  /* data length + 2 */
} zv_csim_rapdu_s;

typedef struct {
    uint16_t uti;
    zv_csim_opt_e opt;
    zv_csim_rapdu_s rapdu;
    void *async_ctx;
} zv_sim_csim_ctx_s;

typedef void (*zv_csim_cb_t)(void *eid_ctx, void *cb_ctx);

/* The EID read's states. */
enum {
    ZV_EID_STATE_START = 0,
    ZV_EID_STATE_OPEN = 1,
    ZV_EID_STATE_SELECT = 2,
    ZV_EID_STATE_GET = 3,
    ZV_EID_STATE_DONE = 4,
    ZV_EID_STATE_FAILED = 5,
};

typedef struct {
    uint8_t state;
    uint8_t channel;   /* the logical channel open on the card; 0 none */
    uint16_t err_info; /* 0 or the failing status word (0x6500: not sent) */
    uint8_t eid[16];
    zv_csim_rapdu_s rapdu;
    zv_csim_cb_t cb;
    void *cb_ctx;
} zv_csim_eid_ctx_s;

/* Reads the EID over a logical channel (open, select the ISD-R, GET DATA
 * 5A, close). Returns 0 when the read started; exactly one callback
 * follows, on "ZVSIMThread" (or before the return when the first command
 * could not be sent). The read succeeded when the callback sees state 4 and
 * err_info 0; the context is freed when the callback returns. */
uint32_t zv_sim_get_eid(uint8_t nSim, zv_csim_cb_t cb, void *cb_ctx);
/* One card command given as hex text (5..256 bytes); its answer is posted
 * to "ZVSIMThread" as the event `opt`. */
uint32_t zorv_sim_csim(uint8_t nSim, zv_csim_opt_e opt, const char *cmd_str, void *ctx);
/* Creates "ZVSIMThread" (at start-up). */
void zv_sim_init(void);

OSI_EXTERN_C_END

#endif
