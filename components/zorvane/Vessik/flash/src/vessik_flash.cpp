/* Raw flash for the application image over the SPI-flash driver and the open
 * API's external NOR functions. */
#include "vessik_flash.h"

#include <stdlib.h>
#include <string.h>

#include "drv_spiflash.h"
#include "fs_mount.h"
#include "zv_gpio.h"
#include "zv_spi.h"
#include "zv_spi_flash.h"

namespace {

constexpr uint32_t kExternalNorBit = 0x80000000u;
constexpr uint32_t kOffsetMask = 0xFFFFFFu;
constexpr uint32_t kInternalBase = 0x60000000u;
constexpr uint32_t kSecondBase = 0x70000000u;
constexpr uint32_t kWindow = 0x1000000u;
// The image's own blocks of the internal flash.
constexpr uint32_t kImageAreaStart = 0x604D0000u;
constexpr uint32_t kImageAreaEnd = 0x60560000u;

constexpr uint32_t kTableAddress = 0x604D0000u;
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kTableMagic = 0x41505442u;
constexpr uint32_t kTableMaxEntries = 2;
constexpr uint32_t kEntrySize = 40;
constexpr uint32_t kEntryNameSize = 32;

constexpr uint32_t kNorClocks[] = {6250000, 12500000, 25000000, 50000000, 3125000, 1562500, 781250};
constexpr uint8_t kSpiPins[2][4] = {{134, 133, 132, 131}, {26, 27, 24, 25}};

uint8_t spi_port_number = 0;
uint8_t spi_port_clk = 0;
uint64_t flash_capacity = 0;

VessikFlashPartiCtx FlashPartiCtxList[] = {
    {"customer_fs", 0x604E0000u, 0x60000u},
    {"customer_backup_fs", 0x60540000u, 0x20000u},
    {"ext6_fs", 0, 0},
    {"ext_fs", 0x80000000u, 0},
    {nullptr, 0, 0},
};

enum class Chip { Internal, Second, ExternalNor, None };

Chip chipOf(uint32_t address)
{
    if (address & kExternalNorBit)
        return Chip::ExternalNor;
    if (address - kInternalBase < kWindow)
        return Chip::Internal;
    if (address - kSecondBase < kWindow)
        return Chip::Second;
    return Chip::None;
}

bool inImageArea(uint32_t address, uint32_t size)
{
    return address >= kImageAreaStart && address <= kImageAreaEnd && size <= kImageAreaEnd - address;
}

drvSpiFlash_t *driverOf(Chip chip)
{
    return drvSpiFlashOpen(chip == Chip::Internal ? DRV_NAME_SPI_FLASH : DRV_NAME_SPI_FLASH_EXT);
}

bool sameIgnoringCase(const char *a, const char *b)
{
    for (; *a != 0 && *b != 0; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return *a == *b;
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool externalNorUp()
{
    for (uint8_t pin : kSpiPins[spi_port_number]) {
        if (zv_pin_set_func(pin, 2) != 0)
            return false;
    }
    zv_spi_nor_config_s c = {};
    c.port = spi_port_number;
    c.spiclk = kNorClocks[spi_port_clk];
    c.input_sel = ZV_SPI_DI_1;
    c.transmode = ZV_SPI_DIRECT_POLLING;
    c.cs = ZV_SPI_CS0;
    c.release_flag = ZV_SPI_NOT_RELEASE;
    if (zv_spi_nor_init_ext(c) != 0)
        return false;
    flash_capacity = zv_spi_nor_read_capacity(spi_port_number);
    return true;
}

} // namespace

extern "C" {

void Vessik_set_nor_flash_spi(uint8_t port, uint8_t clock)
{
    if (port < 2)
        spi_port_number = port;
    if (clock < sizeof(kNorClocks) / sizeof(kNorClocks[0]))
        spi_port_clk = clock;
}

int Vessik_Flash_Read(uint32_t address, void *buffer, uint32_t size)
{
    if (buffer == nullptr)
        return -1;
    const Chip chip = chipOf(address);
    const uint32_t offset = address & kOffsetMask;
    if (chip == Chip::ExternalNor)
        return size <= 0xFFFF && zv_spi_nor_read(spi_port_number, static_cast<uint8_t *>(buffer), offset,
                                                 uint16_t(size)) == 0
                   ? 0
                   : -1;
    if (chip == Chip::None)
        return -1;
    drvSpiFlash_t *d = driverOf(chip);
    return d != nullptr && drvSpiFlashRead(d, offset, buffer, size) ? 0 : -1;
}

int Vessik_Flash_Write(uint32_t address, const void *buffer, uint32_t size)
{
    if (buffer == nullptr)
        return -1;
    const Chip chip = chipOf(address);
    const uint32_t offset = address & kOffsetMask;
    if (chip == Chip::ExternalNor)
        return size <= 0xFFFF && zv_spi_nor_write(spi_port_number, static_cast<uint8_t *>(const_cast<void *>(buffer)),
                                                  offset, uint16_t(size)) == 0
                   ? 0
                   : -1;
    if (chip == Chip::None || (chip == Chip::Internal && !inImageArea(address, size)))
        return -1;
    drvSpiFlash_t *d = driverOf(chip);
    return d != nullptr && drvSpiFlashWrite(d, offset, buffer, size) ? 0 : -1;
}

int Vessik_Flash_Erase(uint32_t address, uint32_t size)
{
    const Chip chip = chipOf(address);
    const uint32_t offset = address & kOffsetMask;
    if (chip == Chip::ExternalNor)
        return zv_spi_nor_erase_sector(spi_port_number, offset) == 0 ? 0 : -1;
    if (chip == Chip::None || (chip == Chip::Internal && !inImageArea(address, size)))
        return -1;
    drvSpiFlash_t *d = driverOf(chip);
    return d != nullptr && drvSpiFlashErase(d, offset, size) ? 0 : -1;
}

VessikFlashPartiCtx *Vessik_Flash_GetPartiCtx(const char *name)
{
    if (name == nullptr)
        return nullptr;
    // Read into the heap: the chip's static RAM is tight.
    uint8_t *table = static_cast<uint8_t *>(malloc(kTableSize));
    bool valid = table != nullptr && Vessik_Flash_Read(kTableAddress, table, kTableSize) == 0 &&
                 le32(table) == kTableMagic && le32(table + 4) <= kTableMaxEntries;
    VessikFlashPartiCtx *row = nullptr;
    for (VessikFlashPartiCtx *r = FlashPartiCtxList; r->name != nullptr; r++) {
        if (sameIgnoringCase(r->name, name)) {
            row = r;
            break;
        }
    }
    if (row == nullptr) {
        free(table);
        return nullptr;
    }
    if (strcmp(row->name, "ext6_fs") == 0) {
        zv_spi6_ext_nor_flash_init();
        zv_spi6_ext_nor_flash_sffs_mount();
        if (zv_get_spi6_ext_nor_status()) {
            row->addr = kSecondBase;
            row->size = zorv_spi6_ext_nor_flash_capacity;
        }
    }
    if (strcmp(row->name, "ext_fs") == 0) {
        if (!externalNorUp()) {
            free(table);
            return nullptr;
        }
        row->size = uint32_t(flash_capacity);
    }
    if (valid) {
        const uint32_t count = le32(table + 4);
        for (uint32_t j = 0; j < count; j++) {
            const uint8_t *entry = table + 8 + kEntrySize * j;
            char entry_name[kEntryNameSize + 1] = {};
            memcpy(entry_name, entry, kEntryNameSize);
            if (strcmp(entry_name, name) == 0) {
                row->addr = le32(entry + 32);
                row->size = le32(entry + 36);
            }
        }
    }
    free(table);
    return row;
}

} // extern "C"
