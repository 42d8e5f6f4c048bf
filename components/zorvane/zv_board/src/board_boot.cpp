/* The boot pin routine and the boot supplies (LCD, SIM 1) it brings up. */
#include "board_internal.h"
#include "hal_adi_bus.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"

// Sets up boot pins one at a time: zorv_boot_pin_init saves and writes the pad register, then asks
// for the supply the pin names. zv_boot_set_power_domain adds this record's GNSS flag to the
// request and hands it to board::bootSetPowerDomain, which programs the PMIC. With the flag true,
// an LCD request runs at 1900 mV whatever level the pin gives, unless the level is
// POWER_LEVEL_UNUSED.
extern "C" const zv_boot_model_diff_ctx_s zv_boot_model_diff_ctx = {true};

namespace board {

namespace {

/* The domains' indexes in the PMIC's power words and voltage registers. */
constexpr unsigned kSim1Domain = 1;
constexpr unsigned kLcdDomain = 2;
constexpr uint32_t kLcdMvWithGnss = 1900;
constexpr uint32_t kLcdMinUv = 1612500, kLcdMaxUv = 3200000;
constexpr uint32_t kLcdStepUv = 12500;
constexpr uint32_t kSimVoltageMask = 0x7F;
constexpr uint32_t kLcdSettleMs = 10;

} // namespace

int bootSetPowerDomain(zorv_boot_pd_type_e type, uint16_t mv, bool gnss)
{
    // Tested before the GNSS override, so an unused level leaves both rails untouched.
    if (mv == POWER_LEVEL_UNUSED)
        return ZV_BOOT_PIN_SUCCESS;
    if (type == ZORV_BOOT_V_LCD) {
        uint32_t volt = gnss ? kLcdMvWithGnss : mv;
        uint32_t uv = volt * 1000;
        // The lower bound also keeps the subtraction below from wrapping.
        if (uv < kLcdMinUv || uv > kLcdMaxUv) {
            OSI_LOGE("boot set lcd power %d mv err", int(volt));
            return ZV_BOOT_PIN_SET_PWR_INVALID_PARAM_ERRR;
        }
        halAdiBusWrite(PMIC_LDO_LCD_CFG, PMIC_LDO_LCD_CFG_BOOT);
        /* The smallest 12.5 mV step at or above the request. */
        uint32_t code = (uv - 1600001) / kLcdStepUv;
        // 1900 mV gives 299999 / 12500 = 23, and the limits 1612.5 mV and 3200 mV give 0 and 127.
        halAdiBusWrite(PMIC_LDO_VOSEL(kLcdDomain), code);
        halAdiBusChange(PMIC_SLP_LDO_LP_CTRL0, 1u << kLcdDomain, 0);
        // Gives the rail time to settle before the caller goes on, so the caller must be able to
        // sleep.
        osiThreadSleep(kLcdSettleMs);
        return ZV_BOOT_PIN_SUCCESS;
    }
    if (type == ZORV_BOOT_V_SIM1) {
        // The level in mv is not used for SIM 1: the voltage code is cleared to 0, and this
        // happens before the rail is switched on.
        halAdiBusChange(PMIC_LDO_VOSEL(kSim1Domain), kSimVoltageMask, 0);
        halAdiBusChange(PMIC_LDO_PD_CTRL0, 1u << kSim1Domain, 0); /* rail on */
        halAdiBusChange(PMIC_LDO_LP_CTRL0, 1u << kSim1Domain, 0); /* and on in sleep */
        return ZV_BOOT_PIN_SUCCESS;
    }
    return ZV_BOOT_PIN_SUCCESS;
}

} // namespace board

extern "C" {

int zv_boot_set_power_domain(zorv_boot_pd_type_e type, uint16_t mv)
{
    return board::bootSetPowerDomain(type, mv, zv_boot_model_diff_ctx.gnss_enabled);
}

int zorv_boot_pin_init(const zorv_boot_pin_cfg_t *pin, uint32_t *reg_bak)
{
    if (pin == nullptr)
        return ZV_BOOT_PIN_INVALID_PARAM_ERR;
    if (pin->reg != nullptr) {
        auto &reg = *reinterpret_cast<hal::Reg<> *>(const_cast<uint32_t *>(pin->reg));
        // The old value must be read first, as the write below replaces the whole register.
        if (reg_bak != nullptr)
            *reg_bak = reg.read();
        reg = pin->function;
    }
    if (pin->power_domain != ZORV_BOOT_V_NONE)
        zv_boot_set_power_domain(zorv_boot_pd_type_e(pin->power_domain), pin->power_mv);
    return ZV_BOOT_PIN_SUCCESS;
}

void zorv_boot_get_pin_reg_default_val(const volatile uint32_t *reg, uint32_t *reg_bak, const volatile uint32_t *pad_reg,
                                       uint32_t *pad_reg_bak)
{
    // Each pair is optional and is skipped if either of its pointers is null; the registers are
    // only read.
    if (reg != nullptr && reg_bak != nullptr)
        *reg_bak = reinterpret_cast<const hal::Reg<> *>(const_cast<const uint32_t *>(reg))->read();
    if (pad_reg != nullptr && pad_reg_bak != nullptr)
        *pad_reg_bak = reinterpret_cast<const hal::Reg<> *>(const_cast<const uint32_t *>(pad_reg))->read();
}

} // extern "C"
