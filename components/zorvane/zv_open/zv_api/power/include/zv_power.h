/* The power family of the open API: orderly or immediate power-down and
 * reset, why the module started, the power key's callbacks and the PMU
 * power domains. */
#ifndef ZV_POWER_H
#define ZV_POWER_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_POWER_POWD_SUCCESS = 0,
    ZV_POWER_RESET_SUCCESS = 0,
    ZV_POWER_CFW_CTRL_ERR = 0x88000001,
    ZV_POWER_CFW_CTRL_RSP_ERR = 0x88000002,
    ZV_POWER_CFW_RESET_BUSY = 0x88000003,
    ZV_POWER_SEMAPHORE_CREATE_ERR = 0x88000005,
    ZV_POWER_SEMAPHORE_TIMEOUT_ERR = 0x88000006,
    ZV_POWER_POWD_EXECUTE_ERR = 0x8800000B,
    ZV_POWER_POWD_INVALID_PARAM_ERR = 0x8800000C,
    ZV_POWER_RESET_EXECUTE_ERR = 0x88000015,
    ZV_POWER_RESET_INVALID_PARAM_ERR = 0x88000016,
    ZV_POWER_UP_REASON_GET_ERR = 0x8800001F,
    ZV_POWER_UP_REASON_MEM_NULL_ERR = 0x88000020,
    ZV_POWER_KEY_CB_NULL_ERR = 0x88000029,
    ZV_POWER_KEY_STATUS_GET_ERR = 0x8800002A,
    ZV_POWER_KEY_MEM_NULL_ERR = 0x8800002B,
    ZV_POWER_KEY_SHUTDOWN_TIME_SET_ERR = 0x8800002C,
    ZV_POWER_KEY_LONGPRESS_TIME_SET_ERR = 0x8800002D,
    ZV_POWER_USB_DETECT_INVALID_PARAM = 0x88000033,
    ZV_POWER_USB_DETECT_SAVE_NV_ERR = 0x88000034,
    ZV_POWER_DOMAIN_ID_INVALID_PARAM = 0x8800003D,
} zv_errcode_power;

typedef enum {
    POWD_IMMDLY = 0,
    POWD_NORMAL = 1,
    POWD_ORDINARY = 2,
} zv_PowdMode;

typedef enum {
    RESET_QUICK = 0,
    RESET_NORMAL = 1,
} zv_ResetMode;

/* The shutdown styles the final step knows. */
#define ZV_POWD_STYLE_POWER_OFF 0xAA
#define ZV_POWD_STYLE_RESET 0xBB

typedef void (*zv_pwrkey_callback)(void);

uint32_t zv_power_down(uint8_t powd_mode);
uint32_t zv_power_reset(uint8_t reset_mode);
/* The style the shutdown uses (0 while none was accepted). */
uint8_t zorv_power_shutdown_style(void);

uint32_t zv_get_powerup_reason(uint8_t *pwrup_reason);
uint32_t zv_get_boot_cause(uint32_t *boot_cause);

uint32_t zv_get_pwrkey_status(uint8_t *pwrkey_status);
uint32_t zv_pwrkey_callback_register(zv_pwrkey_callback cb);
uint32_t zv_pwrkey_callback_unregister(void);
uint32_t zv_pwrkey_press_cb_register(zv_pwrkey_callback cb);
uint32_t zv_pwrkey_press_cb_unregister(void);
uint32_t zv_pwrkey_release_cb_register(zv_pwrkey_callback cb);
uint32_t zv_pwrkey_release_cb_unregister(void);
uint32_t zv_pwrkey_shutdown_time_set(uint32_t shutdown_time);

uint32_t zv_switch_power_domain(uint32_t id, bool enabled, bool lp_enabled);
/* The battery voltage in mV. */
uint32_t zv_get_battery_vol(uint32_t *vol);

/* Read by the power manager. */
extern zv_pwrkey_callback zv_pwrkey_press_cb;
extern zv_pwrkey_callback zv_pwrkey_release_cb;
extern zv_pwrkey_callback zv_pwrkey_shutdown_cb;
extern uint32_t zv_pwrkey_longpress_ms;
extern uint8_t zorv_normal_shutdown_mode;
/* 0: a long press powers the module down; 1: the press and release
 * callbacks, and the power manager never powers down. */
extern uint8_t zv_pwrkey_workmode;
/* The power manager marks a power-down the power key asked for (reported). */
void zorv_power_set_urc_flag(uint8_t flag);

OSI_EXTERN_C_END

#endif
