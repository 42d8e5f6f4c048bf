/* GPIO driver over the GPIO block. */
#include "drv_gpio.h"

#include <stdlib.h>

#include "hal_gpio.h"
#include "osi_api.h"

namespace {

// Keeps one heap record per opened pin in a table indexed by pin number. Opening allocates a spare
// record, then installs it inside a critical section, where drvGpioOpen also programs the pin; the
// interrupt handler finds the callbacks through the same table. Around deep sleep the power hooks
// save the registers and write them back. zorv_drvGpioInit has to run first, since it empties the
// table and installs the handler.
constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kResumeAborted = 0x80000000u;
constexpr uint32_t kNoInterruptPin = 16;       /* its pad has no interrupt logic */
constexpr uint32_t kAlwaysClearedPins = 0x10040; /* pins 6 and 16 */

struct drvGpioSuspend_t {
    // One bit per pin in each word. A set bit in oen means input: pmResume hands oen to
    // gpio_oen_set_in and its complement to gpio_oen_set_out.
    uint32_t oen, val, int_ctrl_r, int_ctrl_f, int_mode, dbn;
};

struct drvGpioContext_t {
    drvGpio_t *gpios[HAL_GPIO_COUNT];
    drvGpioSuspend_t suspend;
    osiPmSource_t *pm_source;
};

drvGpioContext_t gDrvGpioCtx;

// Compares the pointer, not just the id, so a copy of a record does not pass. The range test must
// precede the table lookup.
bool registered(const drvGpio_t *gpio)
{
    return gpio != nullptr && gpio->id < HAL_GPIO_COUNT && gDrvGpioCtx.gpios[gpio->id] == gpio;
}

void clearInterruptBits(hal::Gpio &g, uint32_t bit)
{
    g.gpint_ctrl_r_clr_reg = bit;
    g.gpint_ctrl_f_clr_reg = bit;
    g.dbn_en_clr_reg = bit;
    g.gpint_mode_clr_reg = bit;
}

/* Critical section held by the caller. */
void applyConfig(drvGpio_t *gpio, const drvGpioConfig_t *cfg)
{
    if (cfg->intr_enabled && gpio->id == kNoInterruptPin) {
        OSI_LOGE("gpio %d cannot interrupt", int(gpio->id));
        osiPanic();
    }
    hal::Gpio &g = hal::gpio();
    uint32_t bit = 1u << gpio->id;
    gpio->mode = cfg->mode;
    gpio->intr_enabled = cfg->intr_enabled;
    gpio->intr_level = cfg->intr_level;
    gpio->debounce = cfg->debounce;
    gpio->rising = cfg->rising;
    gpio->falling = cfg->falling;
    // The set registers only add bits, so the old setup goes first: a pin changed from both edges
    // to rising alone would otherwise keep its falling enable.
    clearInterruptBits(g, bit);
    if (cfg->mode == DRV_GPIO_OUTPUT) {
        // The level is latched before the pin becomes an output, so the pad does not briefly show
        // the old one.
        if (cfg->out_level)
            g.gpio_set_reg = bit;
        else
            g.gpio_clr_reg = bit;
        g.gpio_oen_set_out = bit;
    } else {
        g.gpio_oen_set_in = bit;
    }
    if (!cfg->intr_enabled)
        return;
    // Debounce and mode are in place before the edge enables below, so the pin cannot interrupt
    // under a half-written setup.
    if (cfg->debounce)
        g.dbn_en_set_reg = bit;
    if (cfg->intr_level)
        g.gpint_mode_set_reg = bit;
    if (cfg->rising)
        g.gpint_ctrl_r_set_reg = bit;
    if (cfg->falling)
        g.gpint_ctrl_f_set_reg = bit;
}

void gpioIsr(void *)
{
    hal::Gpio &g = hal::gpio();
    uint32_t status = g.int_status.read();
    // Acknowledged before the callbacks run, so an edge that arrives during them is latched anew
    // and not wiped.
    g.int_clr = status;
    // Highest pin first: status 0x100008 serves pin 20, then pin 3. The index is signed so that
    // the loop can end below 0.
    for (int id = int(HAL_GPIO_COUNT) - 1; id >= 0; id--) {
        if ((status & (1u << id)) == 0)
            continue;
        drvGpio_t *gpio = gDrvGpioCtx.gpios[id];
        if (gpio != nullptr && gpio->cb != nullptr)
            gpio->cb(gpio->cb_ctx);
    }
}

void pmSuspend(void *, osiSuspendMode_t)
{
    hal::Gpio &g = hal::gpio();
    drvGpioSuspend_t &s = gDrvGpioCtx.suspend;
    s.oen = g.gpio_oen_val.read();
    s.val = g.gpio_val_reg.read();
    s.int_ctrl_r = g.gpint_ctrl_r_set_reg.read();
    s.int_ctrl_f = g.gpint_ctrl_f_set_reg.read();
    s.int_mode = g.gpint_mode_set_reg.read();
    s.dbn = g.dbn_en_set_reg.read();
    // Pin 16 with a cleared latch is saved as low whatever its pad reads, so resume does not set
    // its latch.
    if ((g.gpio_set_reg.read() & (1u << kNoInterruptPin)) == 0)
        s.val &= ~(1u << kNoInterruptPin);
}

void pmResume(void *, osiSuspendMode_t, uint32_t source)
{
    // With the top bit set, as in 0x80000001, nothing is written back and the live registers
    // stand.
    if (source & kResumeAborted)
        return;
    hal::Gpio &g = hal::gpio();
    const drvGpioSuspend_t &s = gDrvGpioCtx.suspend;
    clearInterruptBits(g, 0xffffffffu);
    g.gpio_oen_set_in = s.oen;
    g.gpio_oen_set_out = ~s.oen;
    g.gpio_set_reg = s.val;
    g.gpio_clr_reg = ~s.val;
    g.dbn_en_set_reg = s.dbn;
    g.gpint_mode_set_reg = s.int_mode;
    g.gpint_ctrl_r_set_reg = s.int_ctrl_r;
    g.gpint_ctrl_f_set_reg = s.int_ctrl_f;
}

const osiPmSourceOps_t gPmOps = {pmSuspend, pmResume, nullptr, nullptr};

/* The heap is not called with interrupts masked: a record is allocated
 * beforehand and dropped when the pin turned out to have one already. */
drvGpio_t *allocateIfNew(uint32_t id)
{
    // Read without the critical section, so it is just a hint; recordOf looks again before the
    // spare is used.
    if (gDrvGpioCtx.gpios[id] != nullptr)
        return nullptr;
    return static_cast<drvGpio_t *>(calloc(1, sizeof(drvGpio_t)));
}

/* Critical section held: the pin's record, taking the spare when it has none. */
drvGpio_t *recordOf(uint32_t id, drvGpio_t **spare)
{
    drvGpio_t *gpio = gDrvGpioCtx.gpios[id];
    if (gpio == nullptr && *spare != nullptr) {
        // Clearing the caller's pointer marks the spare as taken, so the caller's later
        // free(spare) does nothing.
        gpio = *spare;
        *spare = nullptr;
        gpio->id = id;
        gDrvGpioCtx.gpios[id] = gpio;
    }
    return gpio;
}

} // namespace

extern "C" void zorv_drvGpioInit(uint32_t gpio_set)
{
    for (drvGpio_t *&slot : gDrvGpioCtx.gpios)
        slot = nullptr;
    hal::gpio().gpio_clr_reg = gpio_set | kAlwaysClearedPins;
    osiIrqSetHandler(HAL_SYSIRQ_GPIO, gpioIsr, nullptr);
    osiIrqSetPriority(HAL_SYSIRQ_GPIO, kIrqPriority);
    osiIrqEnable(HAL_SYSIRQ_GPIO);
    gDrvGpioCtx.pm_source = osiPmSourceCreate(OSI_MAKE_TAG('G', 'P', 'I', 'O'), &gPmOps, nullptr);
}

extern "C" drvGpio_t *drvGpioOpen(uint32_t id, const drvGpioConfig_t *cfg, drvGpioIntrCB_t cb, void *cb_ctx)
{
    if (id >= HAL_GPIO_COUNT || cfg == nullptr)
        return nullptr;
    drvGpio_t *spare = allocateIfNew(id);
    uint32_t critical = osiEnterCritical();
    drvGpio_t *gpio = recordOf(id, &spare);
    if (gpio != nullptr) {
        gpio->cb = cb;
        gpio->cb_ctx = cb_ctx;
        applyConfig(gpio, cfg);
    }
    osiExitCritical(critical);
    free(spare);
    return gpio;
}

extern "C" bool drvGpioReconfig(drvGpio_t *gpio, const drvGpioConfig_t *cfg)
{
    if (gpio == nullptr || gpio->id >= HAL_GPIO_COUNT || cfg == nullptr)
        return false;
    uint32_t critical = osiEnterCritical();
    applyConfig(gpio, cfg);
    osiExitCritical(critical);
    return true;
}

extern "C" void drvGpioClose(drvGpio_t *gpio)
{
    uint32_t critical = osiEnterCritical();
    if (!registered(gpio)) {
        osiExitCritical(critical);
        return;
    }
    hal::Gpio &g = hal::gpio();
    uint32_t bit = 1u << gpio->id;
    clearInterruptBits(g, bit);
    g.gpio_oen_set_in = bit;
    gDrvGpioCtx.gpios[gpio->id] = nullptr;
    osiExitCritical(critical);
    // Freed after the critical section, as the heap must not be called inside it; the slot is
    // already null, so the handler no longer finds the record.
    free(gpio);
}

extern "C" bool drvGpioRead(drvGpio_t *gpio)
{
    if (!registered(gpio))
        return false;
    hal::Gpio &g = hal::gpio();
    uint32_t bit = 1u << gpio->id;
    // An output reports its latch, so the result is the level last set even while something
    // outside holds the pad.
    if (gpio->mode == DRV_GPIO_OUTPUT)
        return (g.gpio_set_reg.read() & bit) != 0;
    return (g.gpio_val_reg.read() & bit) != 0;
}

extern "C" void zorv_drvGpioOpen(uint32_t id, drvGpioIntrCB_t cb, void *cb_ctx)
{
    if (id >= HAL_GPIO_COUNT)
        return;
    drvGpio_t *spare = allocateIfNew(id);
    uint32_t critical = osiEnterCritical();
    drvGpio_t *gpio = recordOf(id, &spare);
    if (gpio != nullptr) {
        gpio->cb = cb;
        gpio->cb_ctx = cb_ctx;
    }
    osiExitCritical(critical);
    free(spare);
}

// Works by pin number without a handle: it drops whatever record the pin has, also one from
// drvGpioOpen, and leaves the registers as they are.
extern "C" void zorv_drvGpioClose(uint32_t id)
{
    if (id >= HAL_GPIO_COUNT)
        return;
    uint32_t critical = osiEnterCritical();
    drvGpio_t *gpio = gDrvGpioCtx.gpios[id];
    gDrvGpioCtx.gpios[id] = nullptr;
    osiExitCritical(critical);
    free(gpio);
}
