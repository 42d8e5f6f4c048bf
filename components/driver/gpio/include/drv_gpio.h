/* GPIO driver: direction, output level, edge or level interrupts with
 * optional debounce and one callback per pin, and the block's state kept
 * across deep sleep. Callbacks run in interrupt context (line 80) and must
 * only signal threads. */
#ifndef DRV_GPIO_H
#define DRV_GPIO_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    DRV_GPIO_INPUT = 0,
    DRV_GPIO_OUTPUT = 1,
} drvGpioMode_t;

typedef void (*drvGpioIntrCB_t)(void *ctx);

typedef struct {
    drvGpioMode_t mode;
    bool out_level;
    bool intr_enabled;
    bool intr_level; /* level-triggered instead of edge */
    bool debounce;
    bool rising;
    bool falling;
} drvGpioConfig_t;

typedef struct drvGpio {
    uint32_t id;
    drvGpioMode_t mode;
    bool intr_enabled;
    bool intr_level;
    bool debounce;
    bool rising;
    bool falling;
    drvGpioIntrCB_t cb;
    void *cb_ctx;
} drvGpio_t;

/* Start-up: forget every pin, clear the output latch of `gpio_set` and of
 * pins 6 and 16, install the interrupt handler and the PM source "GPIO". */
void zorv_drvGpioInit(uint32_t gpio_set);
drvGpio_t *drvGpioOpen(uint32_t id, const drvGpioConfig_t *cfg, drvGpioIntrCB_t cb, void *cb_ctx);
bool drvGpioReconfig(drvGpio_t *gpio, const drvGpioConfig_t *cfg);
void drvGpioClose(drvGpio_t *gpio);
bool drvGpioRead(drvGpio_t *gpio);
/* The open API's entry points: only the callback record of pin `id` (at most
 * 31, the caller's guarantee); the caller programs the pin itself. */
void zorv_drvGpioOpen(uint32_t id, drvGpioIntrCB_t cb, void *cb_ctx);
void zorv_drvGpioClose(uint32_t id);

OSI_EXTERN_C_END

#endif
