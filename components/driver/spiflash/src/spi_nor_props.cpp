/* External SPI NOR chips the open application API supports, with the window
 * its file system may use on each. */
#include "drv_spiflash.h"

namespace {

// Holds for n below 4096; from 4096 up the shift drops the high bits of the 32-bit result.
constexpr uint32_t MB(uint32_t n) { return n << 20; }
constexpr uint32_t kPage = 512;
constexpr uint32_t kEraseBlock = 4096;

// The first field is the chip ID with the first byte the chip sends lowest, so a reply of C8 60 17
// is 0x1760C8. Each window starts at 0 and spans the full capacity; one entry has 0x400 in place
// of kPage.
const zorv_spi_nor_flash_info_s zorv_spi_nor_flash_props[] = {
    {0x1760C8, MB(8), ZORV_NOR_FLASH_MODE_16BIT, 0, MB(8), kPage, kEraseBlock},
    {0x175020, MB(8), ZORV_NOR_FLASH_MODE_8BIT, 0, MB(8), kPage, kEraseBlock},
    {0x184120, MB(16), ZORV_NOR_FLASH_MODE_16BIT, 0, MB(16), kPage, kEraseBlock},
    {0x1780EF, MB(8), ZORV_NOR_FLASH_MODE_16BIT, 0, MB(8), kPage, kEraseBlock},
    {0x1760EF, MB(8), ZORV_NOR_FLASH_MODE_16BIT, 0, MB(8), kPage, kEraseBlock},
    {0x1960EF, MB(32), ZORV_NOR_FLASH_MODE_8BIT, 0, MB(32), 0x400, kEraseBlock},
    {0x1860C8, MB(16), ZORV_NOR_FLASH_MODE_16BIT, 0, MB(16), kPage, kEraseBlock},
};

} // namespace

// Lends the constant table itself, so the caller must not free it; len counts entries, not bytes.
// If either pointer is null, neither output is written.
extern "C" bool zorv_spi_nor_props_init(const zorv_spi_nor_flash_info_s **props, uint32_t *len)
{
    if (props == nullptr || len == nullptr)
        return false;
    *props = zorv_spi_nor_flash_props;
    *len = OSI_ARRAY_SIZE(zorv_spi_nor_flash_props);
    return true;
}
