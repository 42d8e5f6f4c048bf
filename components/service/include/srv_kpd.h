/* The keypad service: turns power-key interrupts into press and release
 * events and hands them, oldest first, to the listeners of the key on the
 * system's high-priority work queue. */
#ifndef SRV_KPD_H
#define SRV_KPD_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    KEY_MAP_POWER = 0,
    KEY_MAP_0 = 1,
    KEY_MAP_1, KEY_MAP_2, KEY_MAP_3, KEY_MAP_4, KEY_MAP_5, KEY_MAP_6, KEY_MAP_7, KEY_MAP_8,
    KEY_MAP_9 = 10,
    KEY_MAP_STAR = 11,
    KEY_MAP_SHARP = 12,
    KEY_MAP_LEFT = 13,
    KEY_MAP_RIGHT = 14,
    KEY_MAP_UP = 15,
    KEY_MAP_DOWN = 16,
    KEY_MAP_OK = 17,
    KEY_MAP_CANCLE = 18,
    KEY_MAP_SOFT_L = 19,
    KEY_MAP_SOFT_R = 20,
    KEY_MAP_SIM1 = 21,
    KEY_MAP_SIM2 = 22,
    KEY_MAP_22 = 23,
    KEY_MAP_34 = 35,
    KEY_MAP_MAX_COUNT = 36,
} keyMap_t;

typedef enum {
    KEY_STATE_PRESS = 1,
    KEY_STATE_RELEASE = 2,
} keyState_t;

typedef void (*kpdHook_t)(keyMap_t id, keyState_t state, void *ctx);
typedef struct srvKpdLsn srvKpdLsn_t;

/* Once at start-up (a second call does nothing); enables the power key.
 * A failure stops the system. */
void srvKpdInit(void);
/* NULL for an id above 35, before srvKpdInit or when memory is short. The
 * newest listener of a key is called first. */
srvKpdLsn_t *srvKpdListen(keyMap_t id, kpdHook_t func, void *ctx);
/* Removes and frees the listener; false for NULL or a pointer that is no
 * live listener, such as one already broken (until a new listener happens
 * to reuse its memory: the handle is dead after the first break). */
bool srvKpdListenBreak(srvKpdLsn_t *lsn);

OSI_EXTERN_C_END

#endif
