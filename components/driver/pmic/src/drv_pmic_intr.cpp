/* PMIC interrupt dispatch and the external-interrupt controller. */
#include "drv_pmic_intr.h"

#include "drv_gpio.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"

namespace {

// Turns one level-triggered GPIO line into callbacks in two steps: pmicLine reads which PMIC
// sources are pending and calls their handlers, and the handler of the EIC source, eicDispatch,
// does the same for its inputs. Both use the handler tables in one static context, which
// drvPmicIntrInit resets and fills. It therefore has to run before callbacks are registered. An
// EIC input needs both a callback and a call of drvPmicEicTrigger to fire.
constexpr uint32_t kSourceCount = 8;

struct Handler {
    int8_t bit; /* negative: unused */
    drvPmicIntrCB_t cb;
    void *cb_ctx;
};

struct drvPmicIntrContext_t {
    drvGpio_t *gpio;
    Handler intr[kSourceCount];
    Handler eic[PMIC_EIC_COUNT];
};

drvPmicIntrContext_t gDrvPmicIntrCtx;

/* Source 4: every pending EIC input is disarmed and cleared in one batch
 * before its handler runs, so that a handler may arm it again. */
void eicDispatch(void *)
{
    // A pending value of 0x0022 runs the handlers of inputs 1 and 5, in that order. The value is
    // read once, so an input that becomes pending later waits for the next interrupt.
    uint32_t pending = halAdiBusRead(PMIC_EIC_MIS) & 0xffffu;
    // The arguments are groups of register, mask and value, ended by a zero register.
    halAdiBusBatchChange(PMIC_EIC_IE, pending, 0,                      //
                         PMIC_EIC_IC, 0xffff, pending,                //
                         PMIC_INT_EN, PMIC_INT_EIC, PMIC_INT_EIC, 0u);
    for (uint32_t n = 0; n < PMIC_EIC_COUNT; n++) {
        const Handler &h = gDrvPmicIntrCtx.eic[n];
        if (h.bit >= 0 && (pending & (1u << h.bit)) && h.cb != nullptr)
            h.cb(h.cb_ctx);
    }
}

void pmicLine(void *)
{
    uint32_t status = halAdiBusRead(PMIC_INT_MASK_STATUS) & 0xffffu;
    OSI_LOGD("pmic intr status 0x%x", unsigned(status));
    for (uint32_t n = 0; n < kSourceCount; n++) {
        const Handler &h = gDrvPmicIntrCtx.intr[n];
        if (h.bit < 0 || (status & (1u << h.bit)) == 0)
            continue;
        if (h.cb != nullptr)
            h.cb(h.cb_ctx);
        else
            halAdiBusChange(PMIC_INT_EN, 1u << h.bit, 0); /* nobody serves it: it would fire for ever */
    }
}

} // namespace

extern "C" void drvPmicIntrInit(void)
{
    drvPmicIntrContext_t &c = gDrvPmicIntrCtx;
    // Clears both tables, so callbacks registered earlier are lost.
    c = drvPmicIntrContext_t();
    for (uint32_t n = 0; n < kSourceCount; n++)
        c.intr[n].bit = int8_t(n);
    for (uint32_t n = 0; n < PMIC_EIC_COUNT; n++)
        c.eic[n].bit = int8_t(n);
    // drvPmicIntrEnable on this source would replace eicDispatch and cut off every EIC input.
    c.intr[DRV_PMIC_INTR_EIC].cb = eicDispatch;
    // Everything is switched off first and the EIC source is enabled last, so no input left armed
    // from before can fire during set-up.
    halAdiBusBatchChange(PMIC_INT_EN, 0xffff, 0,                                          //
                         PMIC_MODULE_EN0, PMIC_MODULE_EN0_EIC, PMIC_MODULE_EN0_EIC,       //
                         PMIC_RTC_CLK_EN0, PMIC_MODULE_EN0_EIC, PMIC_MODULE_EN0_EIC,      //
                         PMIC_EIC_IE, 0xffff, 0,                                          //
                         PMIC_INT_EN, PMIC_INT_EIC, PMIC_INT_EIC, 0u);
    drvGpioConfig_t cfg = {};
    cfg.mode = DRV_GPIO_INPUT;
    cfg.intr_enabled = true;
    cfg.intr_level = true;
    cfg.rising = true;
    c.gpio = drvGpioOpen(PMIC_INT_GPIO, &cfg, pmicLine, nullptr);
    if (c.gpio == nullptr) {
        OSI_LOGE("pmic intr: gpio %d not opened", int(PMIC_INT_GPIO));
        osiPanic();
    }
}

extern "C" void drvPmicIntrEnable(uint32_t intr, drvPmicIntrCB_t cb, void *ctx)
{
    if (intr >= kSourceCount || gDrvPmicIntrCtx.intr[intr].bit < 0)
        return;
    Handler &h = gDrvPmicIntrCtx.intr[intr];
    // The callback and its context change together, so the interrupt cannot pair a new function
    // with an old context.
    uint32_t critical = osiEnterCritical();
    h.cb = cb;
    h.cb_ctx = ctx;
    osiExitCritical(critical);
    // Enabled only after the handler is in place; pmicLine switches off a pending source that has
    // none.
    halAdiBusChange(PMIC_INT_EN, 1u << h.bit, 1u << h.bit);
}

extern "C" void drvPmicEicSetCB(uint32_t eic, drvPmicIntrCB_t cb, void *ctx)
{
    if (eic >= PMIC_EIC_COUNT)
        return;
    uint32_t critical = osiEnterCritical();
    gDrvPmicIntrCtx.eic[eic].cb = cb;
    gDrvPmicIntrCtx.eic[eic].cb_ctx = ctx;
    osiExitCritical(critical);
}

extern "C" void drvPmicEicTrigger(uint32_t eic, uint32_t debounce, bool level)
{
    OSI_LOGD("pmic eic trigger %d debounce %d level %d", int(eic), int(debounce), level ? 1 : 0);
    if (eic >= PMIC_EIC_COUNT)
        return;
    uint32_t bit = 1u << eic;
    // Bits of debounce above the counter field are cut off, not clamped.
    uint32_t ctrl = (debounce & PMIC_EIC_CTRL_DBNC_CNT_MASK) | PMIC_EIC_CTRL_DBNC_EN;
    // The input is disarmed while its level and debounce change, then armed again, and the trigger
    // comes last.
    halAdiBusBatchChange(PMIC_EIC_IE, bit, 0,                                                       //
                         PMIC_EIC_IEV, bit, level ? bit : 0,                                        //
                         PMIC_EIC_CTRL(eic), PMIC_EIC_CTRL_DBNC_CNT_MASK | PMIC_EIC_CTRL_DBNC_EN, ctrl, //
                         PMIC_EIC_IE, bit, bit,                                                     //
                         PMIC_EIC_TRIG, 0xffff, bit, 0u);
}

extern "C" bool drvPmicEicGetLevel(uint32_t eic)
{
    // An input out of range reads as low, the same as a real low level.
    if (eic >= PMIC_EIC_COUNT)
        return false;
    uint32_t bit = 1u << eic;
    // The input's bit in the data mask is set before the data register is read.
    halAdiBusChange(PMIC_EIC_DMSK, bit, bit);
    return (halAdiBusRead(PMIC_EIC_DATA) & bit) != 0;
}

extern "C" bool drvPmicAudHeadsetInsertConfirm(void) { return false; }
