/* The GPIO and pin-function family: the chip's 32 GPIO lines driven and
 * read directly through the GPIO controller, GPIO interrupts, and the
 * function of each multiplexed module pin of the board's pin table
 * (zorv_pin_cfg_map, zorv_board.h). The pin operations keep the lines of
 * the second SIM, the RF supply switch and a running GNSS receiver. */
#ifndef ZV_GPIO_H
#define ZV_GPIO_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    GPIO_0 = 0, GPIO_1, GPIO_2, GPIO_3, GPIO_4, GPIO_5, GPIO_6, GPIO_7,
    GPIO_8, GPIO_9, GPIO_10, GPIO_11, GPIO_12, GPIO_13, GPIO_14, GPIO_15,
    GPIO_16, GPIO_17, GPIO_18, GPIO_19, GPIO_20, GPIO_21, GPIO_22, GPIO_23,
    GPIO_24, GPIO_25, GPIO_26, GPIO_27, GPIO_28, GPIO_29, GPIO_30, GPIO_31,
} zv_GpioNum;
typedef enum { GPIO_INPUT = 0, GPIO_OUTPUT = 1 } zv_GpioDir;
typedef enum { PULL_NONE = 0, PULL_DOWN = 1, PULL_UP = 2 } zv_PullMode;
typedef enum { LVL_LOW = 0, LVL_HIGH = 1 } zv_LvlMode;
typedef enum { EDGE_TRIGGER = 0, LEVEL_TRIGGER = 1 } zv_TriggerMode;
typedef enum { DEBOUNCE_DIS = 0, DEBOUNCE_EN = 1 } zv_DebounceMode;
typedef enum { EDGE_RISING = 0, EDGE_FALLING = 1, EDGE_BOTH = 2 } zv_EdgeMode;

/* zv_errcode_gpio */
#define ZV_GPIO_SUCCESS 0
#define ZV_GPIO_EXECUTE_ERR 0x82010001u
#define ZV_GPIO_INVALID_PARAM_ERR 0x82010002u
#define ZV_GPIO_OPEN_ERR 0x82010003u
#define ZV_GPIO_CONFIG_ERR 0x82010004u
#define ZV_GPIO_CALLBACK_ERR 0x82010005u
#define ZV_GPIO_LEVEL_TRIGGER_ERR 0x82010006u
#define ZV_GPIO_MEM_NULL_ERR 0x82010007u
#define ZV_GPIO_SET_DRVING_ERR 0x82010008u

/* An interrupt callback: runs in the GPIO driver's interrupt handling and
 * must only signal tasks. */
typedef void (*zv_gpio_int_cb_t)(void *ctx);

/* Every GPIO operation refuses a GPIO above 31 and GPIO 6 (the PMIC's line)
 * and the model's RF supply-switch GPIO (ZV_GPIO_INVALID_PARAM_ERR), and,
 * where the line must reach a pin, a GPIO that no pin carries now
 * (ZV_GPIO_CONFIG_ERR). GPIO 16 is an output only. */
int zv_gpio_init(uint8_t gpio_num, uint8_t gpio_dir, uint8_t gpio_pull, uint8_t gpio_lvl);
int zv_gpio_deinit(uint8_t gpio_num);
int zv_gpio_set_direction(uint8_t gpio_num, uint8_t gpio_dir);
int zv_gpio_get_direction(uint8_t gpio_num, uint8_t *gpio_dir);
int zv_gpio_set_level(uint8_t gpio_num, uint8_t gpio_lvl);
int zv_gpio_get_level(uint8_t gpio_num, uint8_t *gpio_lvl);
/* Inputs only; the pull override with none, down or up. */
int zv_gpio_set_pull(uint8_t gpio_num, uint8_t gpio_pull);
/* With the override clear, or both bits set, `*gpio_pull` is left alone. */
int zv_gpio_get_pull(uint8_t gpio_num, uint8_t *gpio_pull);

/* Makes the GPIO an input with the pull and programs its trigger; the
 * interrupt is live only after zv_int_enable. LEVEL_TRIGGER with EDGE_BOTH
 * is ZV_GPIO_LEVEL_TRIGGER_ERR. */
int zv_int_register(uint8_t gpio_num, uint8_t gpio_trigger, uint8_t gpio_debounce, uint8_t gpio_edge,
                    uint8_t gpio_pull, zv_gpio_int_cb_t int_cb, void *cb_ctx);
int zv_int_enable(uint8_t gpio_num);
int zv_int_disable(uint8_t gpio_num);

/* Selects function 0..8 of a module pin of the table, keeping the pins of
 * the second SIM and of a running GNSS receiver. */
int zv_pin_set_func(uint8_t pin_num, uint8_t func_sel);
/* The pad register's function bits; 0x82010001 for NULL. */
int zv_pin_get_func(uint8_t pin_num, uint8_t *func_sel);
/* Gives the pin its GPIO function. */
int zv_pin_set_gpio(uint8_t pin_num);
/* zv_pin_set_func without the second-SIM and GNSS reservations (the
 * firmware's own pin switching: serial ports, start-up). */
int zv_pin_set_func_internal(uint8_t pin_num, uint8_t func_sel);
/* The pad's drive strength: 0..3 on the pins of GPIO 0..23. */
int zv_pin_set_drving(uint8_t pin_num, uint8_t drving);

OSI_EXTERN_C_END

#endif
