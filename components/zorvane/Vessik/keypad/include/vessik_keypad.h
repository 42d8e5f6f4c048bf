/* The keypad of the application image. The callback runs in the keypad
 * driver's callback context. */
#ifndef VESSIK_KEYPAD_H
#define VESSIK_KEYPAD_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t event_id; /* 1 pressed, 0 released */
    uint32_t param_01; /* row: the key-out line */
    uint32_t param_02; /* column: the key-in line */
    uint32_t param_03; /* 0 */
    uint32_t key_v;    /* key code */
} Vessik_KeyPad_Event;

typedef void (*Vessik_KeyPad_CallBack_t)(Vessik_KeyPad_Event event);

/* Rows 0.. and columns 1.. of the matrix, at most 6 of each; -1 when already
 * initialised or the driver refuses. */
int Vessik_KeyPad_Init(uint8_t rows, uint8_t columns);
/* 0; -1 when not initialised. */
int Vessik_KeyPad_Deinit(void);
void Vessik_KeyPad_SetCb(Vessik_KeyPad_CallBack_t cb);

OSI_EXTERN_C_END

#endif
