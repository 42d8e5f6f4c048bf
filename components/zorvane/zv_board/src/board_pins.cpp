/* The pin table and the pin and power-domain start-up (the GPIO and
 * pin-function operations over the table are the open API's GPIO family). */
#include "board_internal.h"
#include "hal_gpio.h"
#include "hal_iomux.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "zv_common.h"

namespace {

// pinTableInit recognises the SD clock row by comparing registers, and both the row and
// pad_sdmmc1_clk_cfg_reg are built from this number, so they move together when it changes.
constexpr unsigned kSdClkPad = 57;
#define PAD(n) board::padReg(n)

// Used by powerDomainsInit in place of the LCD row's own level; the other domains take the level
// in their row.
constexpr uint32_t kLcdMvWithGnss = 1900;

} // namespace

extern "C" {

const uint32_t pad_sdmmc1_clk_cfg_reg = board::padReg(kSdClkPad);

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

// Rows hold plain 32-bit addresses; going through uintptr_t widens them first where a pointer is
// larger than 32 bits.
hal::Reg<> &regAt(uint32_t address) { return *reinterpret_cast<hal::Reg<> *>(uintptr_t(address)); }

/* The row's own pad: the pin start-up sets the pins of its table, whether
 * or not they are the module's (tests give it tables of their own). */
void rowSetFunction(const zorv_pin_cfg_t &row, uint8_t func)
{
    // Only the select field is replaced, so the other pad bits, such as a pull set earlier,
    // survive. The new value is masked as well, which keeps an oversized func out of the
    // neighbouring bits.
    uint32_t v = regAt(row.reg).read();
    regAt(row.reg) = (v & ~IOMUX_PAD_SEL_MASK) | (func & IOMUX_PAD_SEL_MASK);
}

} // namespace

extern "C" {

void zorv_pin_cfg_init(void)
{
    // Four read-modify-write steps set bits 28 and 24 and clear 17 and 20. A pad that starts with
    // bits 17 and 20 set and select 5 ends with bits 28, 24 and the same 5.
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

// The walk ends at `rows` or at the ZORV_PIN_END row, whichever comes first, so rows placed after
// the end row have no effect.
void pinTableInit(const zorv_pin_cfg_t *map, unsigned rows)
{
    for (unsigned n = 0; n < rows; n++) {
        const zorv_pin_cfg_t &row = map[n];
        if (row.pin_num == ZORV_PIN_END) {
            if (board::traceOn())
                OSI_LOGI("%p %d init exit %d!", __func__, __LINE__, int(n));
            break;
        }
        // The SD clock pad keeps the select it already has. Treating it like the other rows would
        // force its default function 0 onto it.
        if (row.reg == pad_sdmmc1_clk_cfg_reg)
            continue;
        rowSetFunction(row, row.default_func);
        // A row is set up as a GPIO only when its default function is the GPIO one. {134, 5, 5, 8}
        // makes GPIO 8 an output at level 0, while {81, 4, 0, none} gets function 4 and nothing
        // more.
        if (row.default_func == row.gpio_func && row.gpio_num != ZORV_PIN_NO_GPIO)
            zv_gpio_init(row.gpio_num, row.gpio_dir, row.gpio_pull, row.gpio_lvl);
    }
}

// There is no row count here: the table has to end with a HAL_POWER_NONE row, or the loop runs
// past it.
void powerDomainsInit()
{
    for (const zv_power_domain_s *row = zv_power_domain_table; row->id != HAL_POWER_NONE; row++) {
        // Rows of another phase are left exactly as they are, neither switched nor given a level.
        if (row->init_phase != 1)
            continue;
        uint32_t mv = row->id == HAL_POWER_LCD ? kLcdMvWithGnss : row->mv;
        halPmuSwitchPower(row->id, row->enabled != 0, row->lp_enabled != 0);
        halPmuSetPowerLevel(row->id, mv);
    }
}

} // namespace board
