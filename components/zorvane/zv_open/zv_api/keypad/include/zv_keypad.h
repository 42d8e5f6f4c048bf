/* The keypad family: configures the key matrix's row (output) and column
 * (input) lines and starts the matrix driver for an application's key
 * callback. */
#ifndef ZV_KEYPAD_H
#define ZV_KEYPAD_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_KP_OUT0 = 0, ZV_KP_OUT1, ZV_KP_OUT2, ZV_KP_OUT3, ZV_KP_OUT4, ZV_KP_OUT5, ZV_KP_OUT_NO_VALID,
} zv_keypad_out_e;
typedef enum {
    ZV_KP_IN0 = 0, ZV_KP_IN1, ZV_KP_IN2, ZV_KP_IN3, ZV_KP_IN4, ZV_KP_IN5, ZV_KP_IN_NO_VALID,
} zv_keypad_in_e;
typedef enum {
    ZV_KEY_MAP_0 = 0,
    ZV_KEY_MAP_1, ZV_KEY_MAP_2, ZV_KEY_MAP_3, ZV_KEY_MAP_4, ZV_KEY_MAP_5, ZV_KEY_MAP_6, ZV_KEY_MAP_7, ZV_KEY_MAP_8, ZV_KEY_MAP_9, ZV_KEY_MAP_10, ZV_KEY_MAP_11,
    ZV_KEY_MAP_12, ZV_KEY_MAP_13, ZV_KEY_MAP_14, ZV_KEY_MAP_15, ZV_KEY_MAP_16, ZV_KEY_MAP_17, ZV_KEY_MAP_18, ZV_KEY_MAP_19, ZV_KEY_MAP_20, ZV_KEY_MAP_21, ZV_KEY_MAP_22,
    ZV_KEY_MAP_23, ZV_KEY_MAP_24, ZV_KEY_MAP_25, ZV_KEY_MAP_26, ZV_KEY_MAP_27, ZV_KEY_MAP_28, ZV_KEY_MAP_29, ZV_KEY_MAP_30, ZV_KEY_MAP_31, ZV_KEY_MAP_32, ZV_KEY_MAP_33, ZV_KEY_MAP_34,
    ZV_KEY_MAP_35 = 35,
} zv_keymap_e;
typedef enum { ZV_KEY_STATE_PRESS = 1, ZV_KEY_STATE_RELEASE = 2 } zv_keystate_e;

typedef enum {
    ZV_KEYPAD_SUCCESS = 0,
    ZV_KEYPAD_INVALID_PARAM_ERR = (int)0x82110001,
} zv_errcode_keypad_e;

typedef struct {
    zv_keymap_e keymap;
    uint32_t keyout; /* row */
    uint32_t keyin;  /* column */
    zv_keystate_e keystate;
} zv_keymatrix_t;

/* Runs in the keypad driver's callback context. */
typedef void (*zv_keyeventcb_t)(zv_keymatrix_t key);

extern uint8_t g_keypad_row_num;
extern uint8_t g_keypad_col_num;

/* Row entries 0..5 select keypad output line n (6: none); column entries
 * 1..5 select keypad input line n (6: none; 0 is refused). Counts 1..6.
 * Pins selected before a failing entry keep their new function. */
int zv_keypad_init_for_vessik(zv_keyeventcb_t cb, const zv_keypad_out_e *row, const zv_keypad_in_e *col,
                              uint8_t row_num, uint8_t col_num);

OSI_EXTERN_C_END

#endif
