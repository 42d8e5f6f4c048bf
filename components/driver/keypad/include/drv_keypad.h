/* Keypad matrix driver: scans up to 6 x 6 keys and reports press and
 * release events by key code to one registered callback (in interrupt
 * context). Key codes: output line r and input line c (0..5) give
 * 5 r + c for c 1..5 (1..30), r + 30 for c 0 (31..35), 0 for r = c = 0. */
#ifndef DRV_KEYPAD_H
#define DRV_KEYPAD_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DRV_KEYPAD_CODES 36

typedef enum {
    KEY_STATE_PRESS = 1,
    KEY_STATE_RELEASE = 2,
} keyState_t;

typedef void (*keyEventCb_t)(uint32_t code, keyState_t event, void *ctx);

typedef struct {
    uint8_t debunceTime;
    uint8_t kpItvTime;
    uint8_t kp_in_mask;
    uint8_t kp_out_mask;
} drvKeyPadCfg;

/* Once: debounce 8, interval 16, six input and six output lines. */
void drvKeypadInit(void);
void drvKeypadOpen(const drvKeyPadCfg *cfg);
/* `mask`: the events wanted, KEY_STATE_PRESS and/or KEY_STATE_RELEASE bits. */
void drvKeypadSetCB(keyEventCb_t cb, uint32_t mask, void *ctx);
/* Whether the key of `code` is down as last reported. */
bool drvKeypadPressed(uint32_t code);
/* The key code of bit n of the scanner's key bits; -1 for lines above 5. */
int drvKeypadCode(unsigned bit);

OSI_EXTERN_C_END

#endif
