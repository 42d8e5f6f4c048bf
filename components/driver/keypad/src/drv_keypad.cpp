/* Keypad matrix driver; see drv_keypad.h. */
#include "drv_keypad.h"

#include <stdlib.h>
#include <string.h>

#include "hal_clock.h"
#include "hal_keypad.h"
#include "osi_irq.h"

namespace {

constexpr uint32_t kIrqPriority = 64;

struct keypadCtx_t {
    bool pressed[DRV_KEYPAD_CODES];
    keyEventCb_t cb;
    uint32_t mask;
    void *ctx;
};

keypadCtx_t *gDrvKeyPad;
uint64_t gLastKeys; /* the key bits of the last scan handled */

hal::Keypad &hw() { return *reinterpret_cast<hal::Keypad *>(REG_KEYPAD_BASE); }

void report(unsigned bit, keyState_t event)
{
    int code = drvKeypadCode(bit);
    if (code < 0)
        return;
    gDrvKeyPad->pressed[code] = event == KEY_STATE_PRESS;
    if (gDrvKeyPad->cb != nullptr && (gDrvKeyPad->mask & uint32_t(event)))
        gDrvKeyPad->cb(uint32_t(code), event, gDrvKeyPad->ctx);
}

void reportAll(uint64_t keys, keyState_t event)
{
    for (unsigned n = 0; n < 64; n++) {
        if (keys >> n & 1)
            report(n, event);
    }
}

/* Every change is reported: releases before presses, so that a listener
 * never sees two keys down that were not down together. (Reporting the
 * releases only in scans where no key went down would lose them for good
 * when one key is let go as another is pressed, leaving the listener with
 * a key it believes held.) */
void onInterrupt(void *)
{
    hal::Keypad &k = hw();
    uint32_t cause = k.kp_irq_cause.read();
    k.kp_irq_clr.write(cause);
    if (cause & KP_IRQ_ALL_RELEASED) {
        reportAll(gLastKeys, KEY_STATE_RELEASE);
        gLastKeys = 0;
    }
    if (cause & KP_IRQ_KEY_CHANGE) {
        uint64_t now = uint64_t(k.kp_data_h.read()) << 32 | k.kp_data_l.read();
        if (now == gLastKeys)
            return;
        reportAll(gLastKeys & ~now, KEY_STATE_RELEASE);
        reportAll(now & ~gLastKeys, KEY_STATE_PRESS);
        gLastKeys = now;
    }
}

} // namespace

extern "C" {

int drvKeypadCode(unsigned bit)
{
    unsigned r = bit / 8, c = bit % 8;
    if (bit >= 64 || r > 5 || c > 5)
        return -1;
    if (c != 0)
        return int(5 * r + c);
    return r == 0 ? 0 : int(r + 30);
}

void drvKeypadInit(void)
{
    if (gDrvKeyPad != nullptr)
        return;
    gDrvKeyPad = static_cast<keypadCtx_t *>(calloc(1, sizeof(keypadCtx_t)));
    if (gDrvKeyPad == nullptr)
        return;
    halSetDeviceClockEnable("KEYP", true);
    const drvKeyPadCfg cfg = {8, 16, 0x3F, 0x3F};
    drvKeypadOpen(&cfg);
    osiIrqSetPriority(HAL_SYSIRQ_KEYPAD, kIrqPriority);
    osiIrqSetHandler(HAL_SYSIRQ_KEYPAD, onInterrupt, nullptr);
    osiIrqEnable(HAL_SYSIRQ_KEYPAD);
}

void drvKeypadOpen(const drvKeyPadCfg *cfg)
{
    if (gDrvKeyPad == nullptr || cfg == nullptr)
        return;
    hal::Keypad &k = hw();
    k.kp_ctrl.write(KP_CTRL_ENABLE | uint32_t(cfg->debunceTime) << KP_CTRL_DEBOUNCE_SHIFT |
                    uint32_t(cfg->kpItvTime & 0x3F) << KP_CTRL_INTERVAL_SHIFT |
                    uint32_t(cfg->kp_in_mask) << KP_CTRL_IN_MASK_SHIFT | uint32_t(cfg->kp_out_mask) << KP_CTRL_OUT_MASK_SHIFT);
    k.kp_irq_mask.write(KP_IRQ_KEY_CHANGE | KP_IRQ_ALL_RELEASED);
    k.kp_irq_clr.write(KP_IRQ_KEY_CHANGE | KP_IRQ_ALL_RELEASED);
    uint32_t critical = osiEnterCritical();
    gLastKeys = 0;
    memset(gDrvKeyPad->pressed, 0, sizeof(gDrvKeyPad->pressed));
    osiExitCritical(critical);
}

void drvKeypadSetCB(keyEventCb_t cb, uint32_t mask, void *ctx)
{
    if (gDrvKeyPad == nullptr)
        return;
    uint32_t critical = osiEnterCritical();
    gDrvKeyPad->cb = cb;
    gDrvKeyPad->mask = mask;
    gDrvKeyPad->ctx = ctx;
    osiExitCritical(critical);
}

bool drvKeypadPressed(uint32_t code)
{
    return gDrvKeyPad != nullptr && code < DRV_KEYPAD_CODES && gDrvKeyPad->pressed[code];
}

} // extern "C"
