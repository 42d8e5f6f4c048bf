/* The module maker's small settings records kept as whole-record files under
 * "/config": read whole at start-up, written whole by the commands that own
 * them. A missing, short or unreadable file leaves the built-in default. */
#ifndef ZORV_SETTING_NV_H
#define ZORV_SETTING_NV_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZORV_AT_SETTING_FILE "/config/zatsetting.nv"
#define ZORV_UART_SETTING_FILE "/config/zuartsetting.nv"
#define ZORV_UART_CUSTOM_FILE "/config/uart_custom_cfg.nv"
#define ZORV_USB_SETTING_FILE "/config/zusbsetting.nv"
#define ZORV_WDT_CFG_FILE "/config/zwdtcfg.nv"

#define ZORV_UART_COUNT 3

typedef struct zorv_at_setting_s {
    uint8_t sim_stat_urc;  /* 1: the SIM-state indication is on */
    uint8_t slot_stat_urc; /* the slot-state indication */
} zorv_at_setting_t;
OSI_STATIC_ASSERT(sizeof(zorv_at_setting_t) == 2, "maker AT setting is 2 bytes");

typedef struct zorv_uart_setting_s {
    uint32_t baudrate;
    uint32_t icf_format;
    uint32_t icf_parity;
    uint32_t ifc_rx;
    uint32_t ifc_tx;
} zorv_uart_setting_t;
OSI_STATIC_ASSERT(sizeof(zorv_uart_setting_t) * ZORV_UART_COUNT == 60, "UART setting table is 60 bytes");

typedef struct {
    uint32_t det_mode;
    uint32_t det_pin;
    uint32_t reserve[2];
} zv_usb_detmdoe_t;

typedef struct zv_usb_setting_s {
    uint32_t usb_detect_time; /* ms before giving up on a silent host; 0: never */
    uint32_t charging_on_time;
    uint32_t charging_off_time;
    zv_usb_detmdoe_t usb_det_mode;
} zv_usb_setting_t;
OSI_STATIC_ASSERT(sizeof(zv_usb_setting_t) == 28, "USB setting is 28 bytes");

extern zorv_at_setting_t zorv_at_current_setting;
extern const zorv_at_setting_t zorv_at_default_setting;
/* Index 0 is the main UART. */
extern zorv_uart_setting_t zorv_uart_current_setting[ZORV_UART_COUNT];
extern zv_usb_setting_t zorv_usb_current_setting;
/* The main UART's current rate. */
extern uint32_t zorv_main_uart_cbaud;

void zorv_at_setting_read(void);
bool zorv_at_setting_save(void);
/* Defaults into the live record, then saved; false when the save failed. */
bool zorv_at_setting_reset_default(void);

bool zorv_uart_setting_read(void);
bool zorv_uart_setting_save(void);
/* Into the UART driver's receive-mode record (gUartCustomNv). */
bool zorv_uart_custom_nv_read(void);
bool zorv_usb_setting_read(void);
uint8_t zorv_wdt_cfg_read(void);
/* The maker's settings of every owner, loaded once from start-up stage 2
 * after the file systems are mounted; a failed load is only traced and the
 * built-in value stays. */
void zorv_at_config_init_from_nv(void);

OSI_EXTERN_C_END

#endif
