/* The SIM toolkit for applications. The module answers the card's proactive
 * commands itself, except those that need a person: GET INKEY, GET INPUT
 * and SELECT ITEM. An application that registers a callback hears of them
 * (on the AT event thread: the callback must not block) and answers with
 * zv_stk_terminal_response, from any thread; without one the card's
 * command waits. */
#ifndef ZV_STK_H
#define ZV_STK_H

#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_STK_SUCCESS = 0,
    ZV_STK_ERROR = 0x87020001,    /* the card waits for no such command */
    ZV_STK_PARA_ERR = 0x87020002, /* a bad SIM, command type or data */
} zv_stk_errcode_e;

/* Command types an application answers (ETSI TS 102 223). */
#define ZV_STK_CMD_GET_INKEY 0x22
#define ZV_STK_CMD_GET_INPUT 0x23
#define ZV_STK_CMD_SELECT_ITEM 0x24

/* General results of a terminal response. */
#define ZV_STK_RESULT_OK 0x00
#define ZV_STK_RESULT_SESSION_ENDED 0x10 /* proactive session terminated by the user */
#define ZV_STK_RESULT_BACKWARD 0x11      /* backward move requested by the user */
#define ZV_STK_RESULT_NO_RESPONSE 0x12   /* no response from the user */

typedef void (*zv_stk_cmd_cb)(uint8_t nSim, uint8_t cmd_type, uint8_t qualifier, void *ctx);

/* Stores the callback (NULL removes it); 0. */
uint32_t zv_stk_register_callback(zv_stk_cmd_cb cb, void *ctx);
/* The terminal response of the card's current command `cmd_type` (one of the
 * three above): the general result, the item chosen (SELECT ITEM) and the
 * text entered (GET INKEY, GET INPUT: at most 255 bytes). */
uint32_t zv_stk_terminal_response(uint8_t nSim, uint8_t cmd_type, uint8_t result, uint8_t item_id,
                                  const uint8_t *data, uint8_t data_len);

/* The toolkit handler's notice of such a command (on the AT event thread);
 * true when an application heard of it. */
bool zv_stk_notify(uint8_t nSim, uint8_t cmd_type, uint8_t qualifier);

OSI_EXTERN_C_END

#endif
