/* The pin and power-domain start-up, with the pin-function and GPIO
 * set-up it uses. */
#include "board_internal.h"
#include "hal_gpio.h"
#include "hal_iomux.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "zv_common.h"

namespace {

constexpr unsigned kSdClkPad = 57;
constexpr uint32_t padReg(unsigned pad) { return REG_IOMUX_BASE + 4 * (pad - 1); }
#define PAD(n) padReg(n)

constexpr uint8_t kMaxFuncSel = 8;
constexpr uint8_t kGpioCount = 32;
constexpr uint8_t kPmicLineGpio = 6;  /* the PMIC's interrupt line */
constexpr uint8_t kOutputOnlyGpio = 16;
constexpr uint8_t kPullLeave = 0xFF;
constexpr uint32_t kLcdMvWithGnss = 1900;
constexpr int kInvalidParam = int(0x82010001u);
constexpr int kNotInTable = int(0x82010002u);
constexpr int kGpioInvalidParam = int(ZV_GPIO_INVALID_PARAM_ERR);
constexpr int kGpioNoPin = int(ZV_GPIO_CONFIG_ERR);
constexpr int kGpioNullOut = int(ZV_GPIO_MEM_NULL_ERR);

} // namespace

extern "C" {

const uint32_t pad_sdmmc1_clk_cfg_reg = padReg(kSdClkPad);

/* Module pin, default select, GPIO select, GPIO, direction, pull, level. */
const zorv_pin_cfg_t zorv_pin_cfg_map[ZORV_PIN_CFG_ROWS] = {
    {27, 0, 0, 0, 1, 0xFF, 0, 0, PAD(1)},
    {125, 1, 1, 0, 1, 0xFF, 0, 0, PAD(58)},
    {26, 0, 0, 1, 1, 0xFF, 0, 0, PAD(2)},
    {124, 1, 1, 1, 1, 0xFF, 0, 0, PAD(59)},
    {24, 0, 0, 2, 1, 0xFF, 0, 0, PAD(3)},
    {123, 1, 1, 2, 1, 0xFF, 0, 0, PAD(60)},
    {25, 0, 0, 3, 1, 0xFF, 0, 0, PAD(4)},
    {122, 1, 1, 3, 1, 0xFF, 0, 0, PAD(61)},
    {13, 0, 0, 4, 1, 0xFF, 0, 0, PAD(5)},
    {121, 1, 1, 4, 1, 0xFF, 0, 0, PAD(62)},
    {135, 0, 0, 5, 1, 0xFF, 0, 0, PAD(6)},
    {119, 1, 1, 5, 1, 0xFF, 0, 0, PAD(63)},
    {133, 0, 0, 7, 1, 0xFF, 0, 0, PAD(8)},
    {3, 0, 0, 8, 1, 0xFF, 0, 0, PAD(9)},
    {134, 5, 5, 8, 1, 0xFF, 0, 0, PAD(64)},
    {40, 0, 0, 9, 1, 0xFF, 0, 0, PAD(10)},
    {132, 5, 5, 9, 1, 0xFF, 0, 0, PAD(65)},
    {37, 0, 0, 10, 1, 0xFF, 0, 0, PAD(11)},
    {131, 5, 5, 10, 1, 0xFF, 0, 0, PAD(66)},
    {38, 0, 0, 11, 1, 0xFF, 0, 0, PAD(12)},
    {130, 5, 5, 11, 1, 0xFF, 0, 0, PAD(67)},
    {39, 0, 0, 12, 1, 0xFF, 0, 0, PAD(13)},
    {129, 5, 5, 12, 1, 0xFF, 0, 0, PAD(68)},
    {5, 0, 0, 13, 1, 0xFF, 0, 0, PAD(14)},
    {141, 0, 0, 14, 1, 0xFF, 0, 0, PAD(15)},
    {142, 0, 0, 15, 1, 0xFF, 0, 0, PAD(16)},
    {41, 4, 4, 16, 1, 0xFF, 0, 0, PAD(69)},
    {42, 4, 4, 17, 1, 0xFF, 0, 0, PAD(70)},
    {65, 0, 0, 18, 1, 0xFF, 0, 0, PAD(19)},
    {61, 4, 4, 18, 1, 0xFF, 0, 0, PAD(71)},
    {64, 0, 0, 19, 1, 0xFF, 0, 0, PAD(20)},
    {62, 4, 4, 19, 1, 0xFF, 0, 0, PAD(72)},
    {136, 0, 0, 20, 1, 0xFF, 0, 0, PAD(21)},
    {63, 4, 4, 20, 1, 0xFF, 0, 0, PAD(73)},
    {139, 0, 0, 21, 1, 0xFF, 0, 0, PAD(22)},
    {66, 4, 4, 21, 1, 0xFF, 0, 0, PAD(74)},
    {126, 0, 0, 22, 1, 0xFF, 0, 0, PAD(23)},
    {6, 4, 4, 22, 1, 0xFF, 0, 0, PAD(80)},
    {127, 0, 0, 23, 1, 0xFF, 0, 0, PAD(24)},
    {23, 4, 4, 23, 1, 0xFF, 0, 0, PAD(81)},
    {33, 1, 1, 24, 1, 0xFF, 0, 0, PAD(82)},
    {31, 1, 1, 25, 1, 0xFF, 0, 0, PAD(83)},
    {30, 1, 1, 26, 1, 0xFF, 0, 0, PAD(84)},
    {29, 1, 1, 27, 1, 0xFF, 0, 0, PAD(85)},
    {28, 1, 1, 28, 1, 0xFF, 0, 0, PAD(86)},
    {1, 2, 2, 29, 1, 0xFF, 0, 0, PAD(87)},
    {2, 2, 2, 30, 1, 0xFF, 0, 0, PAD(88)},
    {4, 2, 2, 31, 1, 0xFF, 0, 0, PAD(89)},
    {32, 0, 0, ZORV_PIN_NO_GPIO, 0, 0xFF, 0, 0, PAD(kSdClkPad)},
    {81, 4, 0, ZORV_PIN_NO_GPIO, 0, 0xFF, 0, 0, PAD(90)},
    {82, 4, 0, ZORV_PIN_NO_GPIO, 0, 0xFF, 0, 0, PAD(91)},
    {137, 3, 0, ZORV_PIN_NO_GPIO, 0, 0xFF, 0, 0, PAD(92)},
    {138, 3, 0, ZORV_PIN_NO_GPIO, 0, 0xFF, 0, 0, PAD(93)},
    {ZORV_PIN_END, 0, 0, 0, 0, 0, 0, 0, 0},
};

} // extern "C"

namespace {

hal::Reg<> &regAt(uint32_t address) { return *reinterpret_cast<hal::Reg<> *>(uintptr_t(address)); }

const zorv_pin_cfg_t *rowOfPin(uint8_t pin)
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        if (row.pin_num == pin)
            return &row;
    }
    return nullptr;
}

const zorv_pin_cfg_t *rowOfGpio(uint8_t gpio)
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        if (row.gpio_num == gpio)
            return &row;
    }
    return nullptr;
}

void setPadPull(uint32_t reg, uint8_t pull)
{
    uint32_t v = regAt(reg).read() & ~IOMUX_PAD_PULL_MASK;
    switch (pull) {
    case 0: break; /* no pull */
    case 1: v |= IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_DN; break;
    default: v |= IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP; break;
    }
    regAt(reg) = v;
}

/* The pin that currently carries `gpio`: the first row for it whose pad
 * selects the row's GPIO function. */
const zorv_pin_cfg_t *pinCarrying(uint8_t gpio)
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        if (row.gpio_num == gpio && (regAt(row.reg).read() & IOMUX_PAD_SEL_MASK) == row.gpio_func)
            return &row;
    }
    return nullptr;
}

/* The checks every pull operation makes, in order; the carrying pin or
 * NULL with the failure code in `rc`. GPIO 16 is an output only and has no
 * pull to set; the RF supply switch belongs to the model's RF path. */
const zorv_pin_cfg_t *pullablePin(uint8_t gpio, int *rc, const char *func)
{
    if (gpio >= kGpioCount || gpio == kPmicLineGpio || gpio == kOutputOnlyGpio) {
        OSI_LOGW("%p %d gpio[%d] params is invalid!", func, __LINE__, int(gpio));
        *rc = kGpioInvalidParam;
        return nullptr;
    }
    if (zv_model_feature_ctx.vbat_rf_switch && int32_t(gpio) == zv_model_feature_ctx.vbat_rf_gpio) {
        OSI_LOGW("%p %d gpio[%d] invalid", func, __LINE__, int(gpio));
        *rc = kGpioInvalidParam;
        return nullptr;
    }
    const zorv_pin_cfg_t *row = pinCarrying(gpio);
    if (row == nullptr) {
        OSI_LOGW("%p %d gpio[%d] haven't pin!", func, __LINE__, int(gpio));
        *rc = kGpioNoPin;
    }
    return row;
}

/* The row's own pad: the pin start-up sets the pins of its table, whether
 * or not they are the module's (tests give it tables of their own). */
void rowSetFunction(const zorv_pin_cfg_t &row, uint8_t func)
{
    uint32_t v = regAt(row.reg).read();
    regAt(row.reg) = (v & ~IOMUX_PAD_SEL_MASK) | (func & IOMUX_PAD_SEL_MASK);
}

} // namespace

extern "C" {

int zv_pin_set_func_internal(uint8_t pin_num, uint8_t func_sel)
{
    if (func_sel > kMaxFuncSel)
        return kInvalidParam;
    const zorv_pin_cfg_t *row = rowOfPin(pin_num);
    if (row == nullptr) {
        OSI_LOGW("%p %d pin[%d] isn't multiple pin!", __func__, __LINE__, int(pin_num));
        return kNotInTable;
    }
    rowSetFunction(*row, func_sel);
    return 0;
}

int zv_pin_get_func(uint8_t pin_num, uint8_t *func_sel)
{
    if (func_sel == nullptr)
        return kInvalidParam;
    const zorv_pin_cfg_t *row = rowOfPin(pin_num);
    if (row == nullptr) {
        OSI_LOGW("%p %d pin[%d] isn't multiple pin!", __func__, __LINE__, int(pin_num));
        return kNotInTable;
    }
    *func_sel = uint8_t(regAt(row->reg).read() & IOMUX_PAD_SEL_MASK);
    return 0;
}

int zv_gpio_init(uint8_t gpio_num, uint8_t gpio_dir, uint8_t gpio_pull, uint8_t gpio_lvl)
{
    bool output = gpio_dir != 0;
    if (gpio_num >= kGpioCount || gpio_num == kPmicLineGpio || (gpio_num == kOutputOnlyGpio && !output)) {
        OSI_LOGW("%p %d gpio[%d] params is invalid!", __func__, __LINE__, int(gpio_num));
        return kInvalidParam;
    }
    hal::Gpio &g = hal::gpio();
    uint32_t bit = 1u << gpio_num;
    if (output) {
        if (gpio_lvl)
            g.gpio_set_reg = bit;
        else
            g.gpio_clr_reg = bit;
        g.gpio_oen_set_out = bit;
    } else {
        g.gpio_oen_set_in = bit;
        const zorv_pin_cfg_t *row = rowOfGpio(gpio_num);
        if (gpio_pull != kPullLeave && row != nullptr)
            setPadPull(row->reg, gpio_pull);
    }
    g.gpint_ctrl_r_clr_reg = bit;
    g.gpint_ctrl_f_clr_reg = bit;
    g.int_clr = bit;
    return 0;
}

int zv_gpio_set_pull(uint8_t gpio_num, uint8_t gpio_pull)
{
    int rc = 0;
    const zorv_pin_cfg_t *row = pullablePin(gpio_num, &rc, __func__);
    if (row == nullptr)
        return rc;
    if (gpio_pull > PULL_UP)
        return kGpioInvalidParam;
    /* A pull on a driven pad only wastes current against the driver. */
    if ((hal::gpio().gpio_oen_val.read() & (1u << gpio_num)) == 0) {
        OSI_LOGW("%p %d gpio[%d] dir is output, can't set pull!", __func__, __LINE__, int(gpio_num));
        return kGpioInvalidParam;
    }
    uint32_t v = regAt(row->reg).read() & ~(IOMUX_PAD_PULL_DN | IOMUX_PAD_PULL_UP);
    v |= IOMUX_PAD_PULL_FRC;
    if (gpio_pull == PULL_DOWN)
        v |= IOMUX_PAD_PULL_DN;
    else if (gpio_pull == PULL_UP)
        v |= IOMUX_PAD_PULL_UP;
    regAt(row->reg) = v;
    return 0;
}

int zv_gpio_get_pull(uint8_t gpio_num, uint8_t *gpio_pull)
{
    int rc = 0;
    const zorv_pin_cfg_t *row = pullablePin(gpio_num, &rc, __func__);
    if (row == nullptr)
        return rc;
    if (gpio_pull == nullptr)
        return kGpioNullOut;
    const uint32_t v = regAt(row->reg).read();
    if ((v & IOMUX_PAD_PULL_FRC) == 0)
        return 0; /* the pad's own default: nothing to report */
    const bool up = (v & IOMUX_PAD_PULL_UP) != 0, down = (v & IOMUX_PAD_PULL_DN) != 0;
    if (up && !down)
        *gpio_pull = PULL_UP;
    else if (down && !up)
        *gpio_pull = PULL_DOWN;
    else if (!up && !down)
        *gpio_pull = PULL_NONE;
    return 0;
}

void zorv_pin_cfg_init(void)
{
    hal::Reg<> &sd = regAt(pad_sdmmc1_clk_cfg_reg);
    sd = sd.read() | (1u << 28);
    sd = sd.read() & ~(1u << 17);
    sd = sd.read() | (1u << 24);
    sd = sd.read() & ~(1u << 20);
    board::pinTableInit(zorv_pin_cfg_map, zv_model_diff_ctx.pin_num);
    board::powerDomainsInit();
}

} // extern "C"

namespace board {

void pinTableInit(const zorv_pin_cfg_t *map, unsigned rows)
{
    for (unsigned n = 0; n < rows; n++) {
        const zorv_pin_cfg_t &row = map[n];
        if (row.pin_num == ZORV_PIN_END) {
            if (board::traceOn())
                OSI_LOGI("%p %d init exit %d!", __func__, __LINE__, int(n));
            break;
        }
        if (row.reg == pad_sdmmc1_clk_cfg_reg)
            continue;
        rowSetFunction(row, row.default_func);
        if (row.default_func == row.gpio_func && row.gpio_num != ZORV_PIN_NO_GPIO)
            zv_gpio_init(row.gpio_num, row.gpio_dir, row.gpio_pull, row.gpio_lvl);
    }
}

void powerDomainsInit()
{
    for (const zv_power_domain_s *row = zv_power_domain_table; row->id != HAL_POWER_NONE; row++) {
        if (row->init_phase != 1)
            continue;
        uint32_t mv = row->id == HAL_POWER_LCD ? kLcdMvWithGnss : row->mv;
        halPmuSwitchPower(row->id, row->enabled != 0, row->lp_enabled != 0);
        halPmuSetPowerLevel(row->id, mv);
    }
}

} // namespace board
