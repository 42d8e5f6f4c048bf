/* The pin map of the porting layer: the image's GPIO numbers 1..47 as printed
 * on the module, the chip's internal GPIO behind each, the module pin that
 * carries it and the other pin that can carry the same GPIO. Shared by the
 * GPIO, external-interrupt and SD-detect code of the layer. */
#ifndef VESSIK_PIN_MAP_H
#define VESSIK_PIN_MAP_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t export_pin;   /* the image's GPIO number */
    uint8_t internal_pin; /* the chip's GPIO */
    uint8_t Physics_pin;  /* the module pin */
    uint8_t similar_pin;  /* the other pin of that GPIO; 255: none */
} Vessik_GPIOPinMap;

#define VESSIK_PIN_MAP_ROWS 47
#define VESSIK_NO_SIMILAR_PIN 255

extern const Vessik_GPIOPinMap pin_map[VESSIK_PIN_MAP_ROWS];

/* The row of an image GPIO; NULL when the map lacks it. */
const Vessik_GPIOPinMap *vessikPinMapRow(uint32_t image_gpio);
/* The image's pull numbering (0 none, 1 up, 2 down) in the open API's
 * (0 none, 1 down, 2 up); other values are kept. */
uint8_t vessikPullToOpenApi(uint8_t pull);
/* Gives the row's module pin its GPIO function, first moving the shared pin
 * off that GPIO when it holds it. False when a pin is missing from the board
 * table or a pin function cannot be read or set; a shared pin already moved
 * stays moved. `release_first` releases the internal GPIO before the pin is
 * switched (external interrupts). */
bool vessikTakePinForGpio(const Vessik_GPIOPinMap *row, bool release_first);

OSI_EXTERN_C_END

#endif
