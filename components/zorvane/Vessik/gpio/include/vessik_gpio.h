/* GPIO pins of the application image's porting layer, numbered 1..47 as
 * printed on the module (vessik_pin_map.h translates them). Every function
 * gives -1 for a GPIO outside the map. */
#ifndef VESSIK_GPIO_H
#define VESSIK_GPIO_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { VESSIK_GPIO_INPUT = 0, VESSIK_GPIO_OUTPUT = 1 } Vessik_GPIODir;
typedef enum { VESSIK_PULL_NONE = 0, VESSIK_PULL_UP = 1, VESSIK_PULL_DOWN = 2 } Vessik_PullMode;

typedef struct {
    uint8_t dir;   /* Vessik_GPIODir */
    uint8_t pull;  /* Vessik_PullMode */
    uint8_t value; /* level 0/1 */
} Vessik_GPIOInitStruct;

/* Takes the pin for GPIO use (the other pin of a shared GPIO is moved off
 * it) and initialises the GPIO; 0 or -1. Taking the network-status or
 * network-mode light pin keeps the light task off it until deinit. */
int Vessik_GPIO_Init(uint32_t gpio, Vessik_GPIOInitStruct *init);
int Vessik_GPIO_Deinit(uint32_t gpio);
int Vessik_GPIO_GetLevel(uint32_t gpio); /* 0/1 or -1 */
int Vessik_GPIO_SetLevel(uint32_t gpio, uint8_t level);
int Vessik_GPIO_SetDirection(uint32_t gpio, uint8_t dir);
int Vessik_GPIO_GetDirection(uint32_t gpio); /* 0/1 or -1 */

/* Every pin of the board table to its default function (GPIO pins
 * initialised as the table says); 0. */
int Vessik_pin_cfg_init(void);

int Vessik_netlight_enable(uint8_t param);
/* The state byte, -1 on failure. */
int Vessik_netlight_state_get(void);

/* The network-light pin flags (set while the image uses the pin as a GPIO;
 * the "Pre" flags stay set after a release so that the light task takes the
 * pin back). The network-light code may define them itself. */
extern uint8_t PinNetStatusUsed;
extern uint8_t PinNetStatusUsedPre;
extern uint8_t PinNetModeUsed;
extern uint8_t PinNetModeUsedPre;
/* Non-zero for the network-status light pin (module pin 5) and the
 * network-mode light pin (module pin 6). */
int is_pin_netstatus(uint8_t physics_pin);
int is_pin_netmode(uint8_t physics_pin);

OSI_EXTERN_C_END

#endif
