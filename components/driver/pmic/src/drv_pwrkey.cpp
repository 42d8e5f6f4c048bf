/* The power key: EIC input 1, low while the key is down. Each edge is
 * caught by arming the input for the opposite level. */
#include "drv_pwrkey.h"

#include "drv_pmic_intr.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"

/* Owned by the open API; this definition stands in until it is linked. */
__attribute__((weak)) uint8_t zv_pwrkey_status;

namespace {

constexpr uint32_t kPressDebounceMs = 50;
constexpr uint32_t kReleaseDebounceMs = 10;

struct pbint3640_t {
    pwrkeyCB_t cb;
    uint8_t pressed;
    uint32_t mask;
    void *param;
};

pbint3640_t gPbintCtx;

bool keyDown() { return !drvPmicEicGetLevel(DRV_PMIC_EIC_PBINT); }

void publish() { zv_pwrkey_status = gPbintCtx.pressed; }

void pwrkeyEdge(void *)
{
    pwrState_t event;
    if (gPbintCtx.pressed) {
        gPbintCtx.pressed = 0;
        drvPmicEicTrigger(DRV_PMIC_EIC_PBINT, kPressDebounceMs, false);
        event = PWR_STATE_RELEASE;
    } else {
        gPbintCtx.pressed = 1;
        drvPmicEicTrigger(DRV_PMIC_EIC_PBINT, kReleaseDebounceMs, true);
        event = PWR_STATE_PRESS;
    }
    publish();
    if ((gPbintCtx.mask & event) && gPbintCtx.cb != nullptr)
        gPbintCtx.cb(event, gPbintCtx.param);
}

} // namespace

extern "C" void drvPwrkeyEnable(pwrkeyCB_t cb, uint32_t mask, void *param)
{
    gPbintCtx.cb = cb;
    gPbintCtx.param = param;
    gPbintCtx.pressed = keyDown() ? 1 : 0;
    publish();
    gPbintCtx.mask = mask;
    drvPmicEicSetCB(DRV_PMIC_EIC_PBINT, pwrkeyEdge, nullptr);
    drvPmicEicTrigger(DRV_PMIC_EIC_PBINT, kPressDebounceMs, gPbintCtx.pressed != 0);
}

extern "C" uint8_t drvpowerkeyState(void) { return gPbintCtx.pressed; }

extern "C" void zorv_power_key_status_refresh(void)
{
    uint32_t data = halAdiBusRead(PMIC_EIC_DATA);
    OSI_LOGI("power key data:%x", unsigned(data));
    gPbintCtx.pressed = keyDown() ? 1 : 0;
    publish();
}
