/* The external NOR flash's pins: two pad sets, one per port the board may
 * wire the flash to, configured through the boot pin routine. */
#include "board_internal.h"
#include "hal_iomux.h"
#include "hal_spi_flash.h"

namespace {

volatile uint32_t *padRegister(uint32_t pad)
{
    return reinterpret_cast<volatile uint32_t *>(uintptr_t(board::padReg(pad)));
}

zorv_boot_pin_cfg_t pin(uint32_t pad, uint8_t function, zorv_boot_pd_type_e domain, uint16_t mv)
{
    return {padRegister(pad), function, uint8_t(domain), mv, 0};
}

zv_boot_spi6_pin_cfg_t pinSet(zv_boot_spi_port_e port, uint32_t firstPad, uint8_t function,
                              zorv_boot_pd_type_e domain, uint16_t mv)
{
    return {uint32_t(port),
            pin(firstPad, function, domain, mv),
            pin(firstPad + 1, function, domain, mv),
            pin(firstPad + 2, function, domain, mv),
            pin(firstPad + 3, function, domain, mv),
            pin(firstPad + 4, function, domain, mv),
            pin(firstPad + 5, function, domain, mv)};
}

/* The board's two pin sets. Built when asked: pad register addresses are
 * not constants the compiler can place in a table before start-up. */
bool pinSetOf(uint32_t port, zv_boot_spi6_pin_cfg_t *set)
{
    switch (port) {
    case ZV_BOOT_SPI_PORT_0:
        *set = pinSet(ZV_BOOT_SPI_PORT_0, HAL_SPI6_PORT0_FIRST_PAD, HAL_SPI6_PORT0_SELECT, ZORV_BOOT_V_NONE,
                      POWER_LEVEL_UNUSED);
        return true;
    case ZV_BOOT_SPI_PORT_1:
        *set = pinSet(ZV_BOOT_SPI_PORT_1, HAL_SPI6_PORT1_FIRST_PAD, HAL_SPI6_PORT1_SELECT, ZORV_BOOT_V_LCD,
                      POWER_LEVEL_1800MV);
        return true;
    default:
        return false;
    }
}

/* Clock, chip select, data 0..3: the order the bus comes up in. */
void pinsInOrder(const zv_boot_spi6_pin_cfg_t &set, const zorv_boot_pin_cfg_t *out[6])
{
    out[0] = &set.pin_clk;
    out[1] = &set.pin_cs;
    out[2] = &set.pin_sio0;
    out[3] = &set.pin_sio1;
    out[4] = &set.pin_sio2;
    out[5] = &set.pin_sio3;
}

} // namespace

extern "C" {

zv_boot_spi_port_e zv_boot_cur_spi6_port = ZV_BOOT_SPI_PORT_0;
uint32_t zorv_boot_spi6_pin_default_val[6];

int zorv_boot_spi6_pin_init(zv_boot_spi_port_e port)
{
    zv_boot_spi6_pin_cfg_t set;
    if (!pinSetOf(uint32_t(port), &set))
        return ZV_BOOT_PIN_INVALID_PARAM_ERR;
    const zorv_boot_pin_cfg_t *pins[6];
    pinsInOrder(set, pins);
    for (const zorv_boot_pin_cfg_t *p : pins) {
        if (p->reg == nullptr)
            return ZV_BOOT_PIN_MAP_ERR;
    }
    for (const zorv_boot_pin_cfg_t *p : pins) {
        if (zorv_boot_pin_init(p, nullptr) != ZV_BOOT_PIN_SUCCESS)
            return ZV_BOOT_PIN_INVALID_PARAM_ERR;
    }
    return ZV_BOOT_PIN_SUCCESS;
}

int zorv_boot_spi6_ext_norflash_gpio_init(void) { return zorv_boot_spi6_pin_init(zv_boot_cur_spi6_port); }

void zorv_boot_get_spi6_ext_norflash_gpio_default_fuction(void)
{
    zv_boot_spi6_pin_cfg_t set;
    if (!pinSetOf(uint32_t(zv_boot_cur_spi6_port), &set))
        return;
    const zorv_boot_pin_cfg_t *pins[6];
    pinsInOrder(set, pins);
    for (unsigned i = 0; i < 6; i++)
        zorv_boot_get_pin_reg_default_val(pins[i]->reg, &zorv_boot_spi6_pin_default_val[i], nullptr, nullptr);
}

} // extern "C"
