/* Chip-level command layer of the SPI NOR flash: identification, start-up
 * status check, protection around changes, program, erase, suspend and
 * resume. Everything here may run while the flash is busy, so it lives in
 * RAM (see spiflash_ram.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'F', 'L', 'H')
#include <string.h>

#include "hal_spi_flash.h"
#include "osi_api.h"
#include "spiflash_ram.h"


/* The mount layer's record of the external flash. Referenced weakly: a
 * build without that layer has nobody to tell. */
extern "C" void zv_set_spi6_ext_nor_flash_status(bool on) __attribute__((weak));
extern "C" void zorv_set_spi6_ext_nor_flash_capacity(void) __attribute__((weak));
// A weak variable with no definition has address 0, so it is the address that must be tested
// before a store, as halSpiFlashInit does.
extern "C" uint32_t zorv_spi6_ext_nor_flash_capacity __attribute__((weak));

// Compared with ZORV_BOOT_PROTECT_MAGIC on each protection change of an 8 MB internal flash, so a
// new value takes effect at the next program or erase without another init.
uint32_t zorv_boot_protect_magic = 0;

namespace {

constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kBlockSize = 0x10000;
constexpr unsigned kResetDelayUs = 100;
/* Bits that tell how the chip is doing rather than how it is set up. */
constexpr uint32_t kStateBits = SPI_FLASH_SR_WIP | SPI_FLASH_SR_WEL | SPI_FLASH_SR_SUS1 | SPI_FLASH_SR_SUS2;

constexpr uint32_t MB(uint32_t n) { return n << 20; }

/* One chip table row. `flags` holds volatile_sr_en, suspend_en, sfdp_en,
 * write_sr12, has_sr2, has_sus1, has_sus2, force_4k_first_block as the
 * eight hexadecimal digits 0 or 1, first flag first (0x11111110: all but
 * the last). */
constexpr halSpiFlash_t row(uint32_t mid, uint32_t capacity, uint16_t sreg, unsigned type, unsigned wp,
                            uint32_t flags, bool force4kLast = false)
{
    // Flag 0 is the top digit: n = 0 shifts by 28, n = 7 by 0. 0x10111000 thus sets
    // volatile_sr_en, sfdp_en, write_sr12 and has_sr2 and leaves the other four clear.
    auto bit = [flags](int n) { return (flags >> (4 * (7 - n))) & 1u; };
    // Zeroing leaves hwp null in the table rows, which is why halSpiFlashInit has to put the
    // register pointer back after copying a row.
    halSpiFlash_t r{};
    r.mid = mid;
    r.capacity = capacity;
    r.sreg_block_size = sreg;
    r.type = type & 0xf;
    r.wp_type = wp & 0xf;
    r.volatile_sr_en = bit(0);
    r.suspend_en = bit(1);
    r.sfdp_en = bit(2);
    r.write_sr12 = bit(3);
    r.has_sr2 = bit(4);
    r.has_sus1 = bit(5);
    r.has_sus2 = bit(6);
    r.force_4k_first_block = bit(7);
    r.force_4k_last_block = force4kLast ? 1 : 0;
    return r;
}

// Row order matters: findRow takes the first match, so of two rows with the same id the earlier
// one counts. The capacity column does not reach the driver's instance, because halSpiFlashInit
// derives the size from the id; a 0 there is harmless.
const halSpiFlash_t gChipTable[] = {
    row(0x16600B, MB(4), 0x400, 3, 1, 0x10111000),
    row(0x17600B, MB(8), 0x400, 3, 1, 0x10111000),
    row(0x173820, MB(8), 0, 4, 2, 0x10100000),
    row(0x175020, MB(8), 0x100, 6, 0, 0x01100000),
    row(0x184120, MB(16), 0x100, 5, 1, 0x10101100),
    row(0x174120, MB(8), 0x100, 5, 1, 0x11101100),
    row(0x165020, MB(4), 0x100, 5, 1, 0x10101100),
    row(0x155020, MB(2), 0x100, 5, 1, 0x10101100),
    row(0x1760C8, MB(8), 0x400, 1, 1, 0x11111110),
    row(0x1860C8, MB(16), 0x200, 1, 1, 0x11111110),
    row(0x1660C8, MB(4), 0x400, 1, 1, 0x11111110),
    row(0x1840C8, MB(16), 0x400, 1, 0, 0x01101110),
    row(0x1960C8, MB(32), 0x200, 1, 1, 0x11111110),
    row(0x1A60C8, MB(64), 0x200, 1, 1, 0x11111110),
    row(0x1740EF, MB(8), 0x100, 2, 1, 0x11111100),
    row(0x1760EF, MB(8), 0x100, 2, 1, 0x11111100),
    row(0x1780EF, MB(8), 0x100, 2, 1, 0x11111100),
    row(0x186085, MB(16), 0x400, 7, 1, 0x10101110),
    row(0x176085, MB(8), 0x400, 7, 1, 0x11101110),
    row(0x167025, MB(4), 0x400, 1, 1, 0x11111110),
    row(0x177025, MB(8), 0x400, 1, 1, 0x11111110),
    row(0x1860EF, MB(16), 0x100, 2, 1, 0x11111100),
    row(0x166085, MB(4), 0x400, 7, 1, 0x11101110),
    row(0x3825C2, MB(16), 0, 8, 3, 0x01000001, true),
    row(0x0000C8, 0, 0x100, 1, 1, 0x11111110),
    row(0x0000EF, 0, 0x100, 2, 1, 0x11111100),
    row(0x184120, MB(16), 0x100, 5, 1, 0x11111100),
    row(0x1660EF, MB(4), 0x100, 2, 1, 0x11111100),
};
static_assert(OSI_ARRAY_SIZE(gChipTable) == 28, "28 supported chips");

/* Protection maps: {limit in 4 KB units, status bits}; the first row whose
 * limit is not above the target wins. Each protects everything below the
 * target. They are read during changes, so they stay in RAM (not const). */
struct ProtectRow {
    // Rows must descend and end with limit 0, or the lookup picks a wrong row or runs off the
    // table. Bits above 0xFF belong to the second status register.
    uint16_t limit;
    uint16_t bits;
};

// Example: offset 0x50000 is unit 0x50. The limits down to 0x80 are above it and 0x40 is not, so
// 0x2C is chosen: the lower 256 KB stay protected and the target is writable.
ProtectRow gProtect1M[] = {{0x100, 0x7C}, {0xF0, 0x4004}, {0xE0, 0x4008}, {0xC0, 0x400C}, {0x80, 0x30},
                           {0x40, 0x2C},  {0x20, 0x28},   {0x10, 0x24},   {0x8, 0x70},    {0x4, 0x6C},
                           {0x2, 0x68},   {0x1, 0x64},    {0, 0}};
ProtectRow gProtect2M[] = {{0x200, 0x7C}, {0x1F0, 0x4004}, {0x1E0, 0x4008}, {0x1C0, 0x400C}, {0x180, 0x4010},
                           {0x100, 0x34}, {0x80, 0x30},    {0x40, 0x2C},    {0x20, 0x28},    {0x10, 0x24},
                           {0x8, 0x70},   {0x4, 0x6C},     {0x2, 0x68},     {0x1, 0x64},     {0, 0}};
ProtectRow gProtect4M[] = {{0x400, 0x7C}, {0x3F0, 0x4004}, {0x3E0, 0x4008}, {0x3C0, 0x400C}, {0x380, 0x4010},
                           {0x300, 0x4014}, {0x200, 0x38}, {0x100, 0x34},   {0x80, 0x30},    {0x40, 0x2C},
                           {0x20, 0x28},  {0x10, 0x24},    {0x8, 0x70},     {0x4, 0x6C},     {0x2, 0x68},
                           {0x1, 0x64},   {0, 0}};
// The steps are coarser on larger chips. Here nothing lies between 0x20 and 0x8, so a target at
// 0x10000 (unit 0x10) gets 0x70 and only the first 32 KB stay protected.
ProtectRow gProtect8M[] = {{0x800, 0x7C}, {0x7E0, 0x4004}, {0x7C0, 0x4008}, {0x780, 0x400C}, {0x700, 0x4010},
                           {0x600, 0x4014}, {0x400, 0x38}, {0x200, 0x34},   {0x100, 0x30},   {0x80, 0x2C},
                           {0x40, 0x28},  {0x20, 0x24},    {0x8, 0x70},     {0x4, 0x6C},     {0x2, 0x68},
                           {0x1, 0x64},   {0, 0}};
ProtectRow gProtect16M[] = {{0x1000, 0x7C}, {0xFC0, 0x4004}, {0xF80, 0x4008}, {0xF00, 0x400C}, {0xE00, 0x4010},
                            {0xC00, 0x4014}, {0x800, 0x38},  {0x400, 0x34},   {0x200, 0x30},   {0x100, 0x2C},
                            {0x80, 0x28},   {0x40, 0x24},    {0x8, 0x70},     {0x4, 0x6C},     {0x2, 0x68},
                            {0x1, 0x64},    {0, 0}};
/* One-register chips: indexed by the target in 1/128ths of the capacity. */
ProtectRow gProtectSr1[] = {{0x80, 0x3C}, {0x7F, 0x34}, {0x7E, 0x30}, {0x7C, 0x2C}, {0x78, 0x28},
                            {0x70, 0x24}, {0x60, 0x20}, {0x40, 0x1C}, {0x20, 0x18}, {0x10, 0x14},
                            {0x8, 0x10},  {0x4, 0xC},   {0x2, 0x8},   {0x1, 0x4},   {0, 0}};

// Needs no length: the closing row's limit of 0 is not above any unsigned index, so the loop ends
// there at the latest, with no bits set.
SPIFLASH_RAMTEXT uint32_t lookupProtect(const ProtectRow *map, uint32_t index)
{
    for (;; map++) {
        if (map->limit <= index)
            return map->bits;
    }
}

// Null means there is no map for this capacity; halSpiFlashPrepareEraseProgram then leaves the
// protection bits as they are and only sets the write-enable latch.
SPIFLASH_RAMTEXT const ProtectRow *protectMapFor(uint32_t capacity)
{
    switch (capacity) {
    case MB(1):
        return gProtect1M;
    case MB(2):
        return gProtect2M;
    case MB(4):
        return gProtect4M;
    case MB(8):
        return gProtect8M;
    case MB(16):
        return gProtect16M;
    default:
        return nullptr;
    }
}

// Tells the instances apart by register block, so hwp must be set before this is called.
SPIFLASH_RAMTEXT bool isInternal(const halSpiFlash_t *d) { return d->hwp == &hal::spiFlash1(); }

SPIFLASH_RAMTEXT bool bootProtected()
{
    return zorv_boot_protect_magic == ZORV_BOOT_PROTECT_MAGIC;
}

/* --- controller transactions --- */

SPIFLASH_RAMTEXT void pushTx(halSpiFlashRegs_t *hwp, const uint8_t *bytes, uint32_t size)
{
    // Words are built byte by byte, first byte lowest, so the source may have any alignment. With
    // size 0 the pointer is not touched, which lets addressCmd pass null for an erase.
    while (size >= 4) {
        hwp->tx_data = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
                       (uint32_t(bytes[3]) << 24);
        bytes += 4;
        size -= 4;
    }
    while (size-- > 0)
        hwp->tx_byte = *bytes++;
}

// Writing the command register starts the transaction, so bytes to send must already be in the
// FIFO. The wait covers the controller's transfer only: the chip may still be programming or
// erasing afterwards, which its own WIP bit tells.
SPIFLASH_RAMTEXT void startAndWait(halSpiFlashRegs_t *hwp, uint32_t cmd, uint32_t rxSize)
{
    hwp->cmd = (cmd & 0xff) | (rxSize << SPI_FLASH_CMD_RX_COUNT_SHIFT);
    while (hwp->status & SPI_FLASH_STATUS_BUSY) {
    }
}

// Mirror of pushTx, for use after startAndWait. One read of rx_data yields four bytes, so it is
// kept in v and split from there rather than read again.
SPIFLASH_RAMTEXT void pullRx(halSpiFlashRegs_t *hwp, uint8_t *bytes, uint32_t size)
{
    while (size >= 4) {
        uint32_t v = hwp->rx_data;
        bytes[0] = uint8_t(v);
        bytes[1] = uint8_t(v >> 8);
        bytes[2] = uint8_t(v >> 16);
        bytes[3] = uint8_t(v >> 24);
        bytes += 4;
        size -= 4;
    }
    while (size-- > 0)
        *bytes++ = hwp->rx_byte;
}

SPIFLASH_RAMTEXT void simpleCmd(halSpiFlash_t *d, uint32_t cmd) { halSpiFlashCmd(d->hwp, cmd, nullptr, 0, nullptr, 0); }

SPIFLASH_RAMTEXT uint8_t readByteCmd(halSpiFlash_t *d, uint32_t cmd)
{
    uint8_t v = 0;
    halSpiFlashCmd(d->hwp, cmd, nullptr, 0, &v, 1);
    return v;
}

// Sends address and data as one transaction, which halSpiFlashCmd cannot do from two buffers. Size
// is not capped here, so the caller must keep it within a flash page.
SPIFLASH_RAMTEXT void addressCmd(halSpiFlash_t *d, uint32_t cmd, uint32_t offset, const void *data, uint32_t size)
{
    // The chip expects the highest address byte first: offset 0x123456 goes out as 12, 34, 56.
    const uint8_t address[3] = {uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset)};
    halSpiFlashRegs_t *hwp = d->hwp;
    // Bytes left from an earlier transaction would otherwise go out ahead of the address.
    hwp->fifo_clr = 1;
    pushTx(hwp, address, 3);
    pushTx(hwp, static_cast<const uint8_t *>(data), size);
    startAndWait(hwp, cmd, 0);
}

SPIFLASH_RAMTEXT uint32_t readSR1(halSpiFlash_t *d) { return readByteCmd(d, SPI_FLASH_CMD_READ_SR1); }

// The chip accepts a reset only straight after reset enable, so nothing may come between the two.
// The delay gives it time to recover before the next command.
SPIFLASH_RAMTEXT void resetChip(halSpiFlash_t *d)
{
    halSpiFlashResetEnable(d);
    halSpiFlashReset(d);
    osiDelayUS(kResetDelayUs);
}

/* Status writes of one or both registers, each opened by `enable` (write
 * enable for non-volatile, volatile-status enable for volatile writes). */
SPIFLASH_RAMTEXT void writeStatusWith(halSpiFlash_t *d, uint32_t enable, uint32_t sr)
{
    // The low byte is the first register, the high byte the second: 0x4230 splits into 0x30 and
    // 0x42.
    const uint8_t both[2] = {uint8_t(sr), uint8_t(sr >> 8)};
    if (!d->has_sr2) {
        simpleCmd(d, enable);
        halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_WRITE_SR, both, 1, nullptr, 0);
        halSpiFlashWaitWipFinish(d);
    } else if (d->write_sr12) {
        // One command carries both registers, so a single enable is enough.
        simpleCmd(d, enable);
        halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_WRITE_SR, both, 2, nullptr, 0);
        halSpiFlashWaitWipFinish(d);
    } else {
        simpleCmd(d, enable);
        halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_WRITE_SR, both, 1, nullptr, 0);
        halSpiFlashWaitWipFinish(d);
        // The first write used up its enable, so the second register needs another, and it must
        // wait until the chip has finished the first.
        simpleCmd(d, enable);
        halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_WRITE_SR2, both + 1, 1, nullptr, 0);
        halSpiFlashWaitWipFinish(d);
    }
}

// The bits that can be compared and written. State bits change by themselves; if they were
// included, the read-back in halSpiFlashWriteVolatileSR might never match. Without a second
// register the high byte is dropped too.
SPIFLASH_RAMTEXT uint32_t statusMask(const halSpiFlash_t *d) { return (d->has_sr2 ? 0xffffu : 0xffu) & ~kStateBits; }

/* --- start-up status check, per chip family --- */

void checkTwoRegisterFamily(halSpiFlash_t *d)
{
    // A restart of the processor does not stop the chip, so it may still be busy, write-enabled or
    // suspended from before; a reset clears that. Suspend bits count only where the table says the
    // chip has them.
    uint32_t sr = halSpiFlashReadSR(d);
    uint32_t suspended = (d->has_sus1 ? SPI_FLASH_SR_SUS1 : 0) | (d->has_sus2 ? SPI_FLASH_SR_SUS2 : 0);
    if (sr & (SPI_FLASH_SR_WIP | SPI_FLASH_SR_WEL | suspended)) {
        resetChip(d);
        sr = halSpiFlashReadSR(d);
    }
    uint32_t wanted = sr | SPI_FLASH_SR_QE;
    // CMP clear with all BP bits set protects the entire chip. This is the resting state that
    // halSpiFlashFinishEraseProgram restores after each change.
    if (d->wp_type == HAL_SPI_FLASH_WP_SR12_CMP)
        wanted = (sr & ~SPI_FLASH_SR_CMP) | SPI_FLASH_SR_BP_MASK | SPI_FLASH_SR_QE;
    uint32_t mask = statusMask(d);
    // This write is non-volatile, so it is made only when a setting differs, not on every start.
    if ((wanted & mask) != (sr & mask))
        halSpiFlashWriteSR(d, wanted & mask);
}

// Resets unconditionally, then makes sure bit 0x08 is set in the status read after the setup
// command, keeping the other bits.
void checkFamily4(halSpiFlash_t *d)
{
    resetChip(d);
    simpleCmd(d, SPI_FLASH_CMD_FAMILY4_SETUP);
    uint32_t sr1 = readSR1(d);
    if (!(sr1 & 0x08)) {
        halSpiFlashWriteEnable(d);
        const uint8_t v = uint8_t(sr1 | 0x08);
        halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_WRITE_SR, &v, 1, nullptr, 0);
        halSpiFlashWaitWipFinish(d);
    }
    halSpiFlashWriteDisable(d);
    // Read afresh after write disable: the protection test must rest on this value, not on the one
    // read during the setup sequence above.
    sr1 = readSR1(d);
    if ((sr1 & SPI_FLASH_SR1_BP_MASK_ONE_SR) != SPI_FLASH_SR1_BP_MASK_ONE_SR)
        halSpiFlashWriteSR(d, (sr1 & 0x3f) | SPI_FLASH_SR1_BP_MASK_ONE_SR);
}

// The register must read exactly 0x40, state bits included, hence the reset first. This family's
// table row lacks the volatile-status flag, so later changes leave the status alone.
void checkFamily6(halSpiFlash_t *d)
{
    resetChip(d);
    if (readSR1(d) != 0x40)
        halSpiFlashWriteSR(d, 0x40);
}

// Brings the chip to per-block protection with everything locked; halSpiFlashPrepareEraseProgram
// then unlocks the target of each change. Every command that alters the chip uses up the
// write-enable latch, so each gets its own write enable.
void checkFamily8(halSpiFlash_t *d)
{
    uint8_t security = readByteCmd(d, SPI_FLASH_CMD_READ_SECURITY);
    if (security & (SPI_FLASH_SECURITY_P_FAIL | SPI_FLASH_SECURITY_E_FAIL))
        resetChip(d);
    // Tests the value read before a possible reset, and sends the command only if the mode is not
    // already selected.
    if (!(security & SPI_FLASH_SECURITY_WPSEL)) {
        halSpiFlashWriteEnable(d);
        simpleCmd(d, SPI_FLASH_CMD_WPSEL);
        halSpiFlashWaitWipFinish(d);
    }
    halSpiFlashWriteEnable(d);
    simpleCmd(d, SPI_FLASH_CMD_SPB_ERASE);
    halSpiFlashWaitWipFinish(d);
    halSpiFlashWriteEnable(d);
    simpleCmd(d, SPI_FLASH_CMD_LOCK_ALL);
    uint32_t sr1 = readSR1(d);
    if ((sr1 & SPI_FLASH_SR_BP_MASK) != SPI_FLASH_SR_BP_MASK)
        halSpiFlashWriteSR(d, (sr1 | SPI_FLASH_SR_BP_MASK) & ~kStateBits);
}

// Tries the full id, then its low two bytes, then the lowest byte alone. The masks form the outer
// loop, so an exact match late in the table beats a partial one early on. Example: 0x1560C8 has no
// row of its own and takes the settings of 0x1760C8, the first row ending in 60C8. Null when even
// the lowest byte is unknown.
const halSpiFlash_t *findRow(uint32_t mid)
{
    static const uint32_t masks[] = {0xffffff, 0xffff, 0xff};
    for (uint32_t mask : masks) {
        for (const auto &r : gChipTable) {
            if ((r.mid & mask) == (mid & mask))
                return &r;
        }
    }
    return nullptr;
}

} // namespace

extern "C" bool zorv_spi_flash_props_init(const halSpiFlash_t **props, unsigned *count)
{
    if (props == nullptr || count == nullptr)
        return false;
    *props = gChipTable;
    *count = OSI_ARRAY_SIZE(gChipTable);
    return true;
}

// The caller must have set hwp. Identifies the chip, copies its table row and brings its
// protection to the resting state. On an unknown external chip mid becomes 0, which
// drvSpiFlashOpen takes as not identified.
extern "C" void halSpiFlashInit(halSpiFlash_t *d)
{
    const halSpiFlash_t *table;
    unsigned count;
    if (!zorv_spi_flash_props_init(&table, &count))
        return;
    uint8_t id[3] = {};
    halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_READ_ID, nullptr, 0, id, 3);
    // The first byte received is the lowest: C8, 60, 17 give 0x1760C8.
    uint32_t mid = uint32_t(id[0]) | (uint32_t(id[1]) << 8) | (uint32_t(id[2]) << 16);
    const halSpiFlash_t *found = findRow(mid);
    bool external = !isInternal(d);
    if (found == nullptr) {
        if (!external)
            osiPanic(); /* no code can run from a flash it cannot drive */
        d->mid = 0;
        if (zv_set_spi6_ext_nor_flash_status)
            zv_set_spi6_ext_nor_flash_status(false);
        /* An id of all zeros or all ones is no chip answering: a board
         * without an external flash, which is normal, not an error. */
        if (mid == 0 || mid == 0xFFFFFF)
            OSI_LOGI("Not support nor mid:0x%x", (unsigned)mid);
        else
            OSI_LOGE("Not support nor mid:0x%x", (unsigned)mid);
        return;
    }
    // The row about to be copied has a null hwp, and every later command needs the real one.
    halSpiFlashRegs_t *hwp = d->hwp;
    *d = *found;
    d->hwp = hwp;
    // The row may have matched only in part, so the id actually read replaces the row's.
    d->mid = mid;
    // The low five bits of the third id byte are the power of two of the size: 0x17 gives 1 << 23,
    // 8 MB, and 0x38 gives 0x18, 16 MB.
    d->capacity = 1u << ((mid >> 16) & 0x1f);
    if (external) {
        if (zv_set_spi6_ext_nor_flash_status)
            zv_set_spi6_ext_nor_flash_status(true);
        if (&zorv_spi6_ext_nor_flash_capacity != nullptr)
            zorv_spi6_ext_nor_flash_capacity = d->capacity;
    }
    // Must follow the copy: the check is chosen by type and relies on the row's flags.
    halSpiFlashStatusCheck(d);
    if (external && zorv_set_spi6_ext_nor_flash_capacity)
        zorv_set_spi6_ext_nor_flash_capacity();
}

// Families 1, 2, 3, 5 and 7 share one check and differ only through their table flags. A type
// without a case is left untouched.
extern "C" void halSpiFlashStatusCheck(halSpiFlash_t *d)
{
    switch (d->type) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 7:
        checkTwoRegisterFamily(d);
        break;
    case 4:
        checkFamily4(d);
        break;
    case 6:
        checkFamily6(d);
        break;
    case 8:
        checkFamily8(d);
        break;
    default:
        break;
    }
}

// Opens protection for one change and leaves the write-enable latch set, ready for the command.
// With the status-register schemes, everything from the chosen boundary to the end of the chip
// becomes writable, not just the target; size matters only to the per-block scheme.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashPrepareEraseProgram(halSpiFlash_t *d, uint32_t offset, uint32_t size)
{
    if (d->volatile_sr_en && d->wp_type == HAL_SPI_FLASH_WP_SR12_CMP) {
        const ProtectRow *map = protectMapFor(d->capacity);
        if (map != nullptr) {
            // Example for 8 MB: offset 0x123000 is unit 0x123, the first limit not above it is
            // 0x100, and bits 0x30 keep the lower 1 MB protected.
            uint32_t bits = lookupProtect(map, offset / kSectorSize);
            // These four values are the ones chosen for targets below 32 KB. With 0x70 instead,
            // the target itself stays protected: offset 0x3000 gives 0x68, which becomes 0x70, the
            // chip ignores the command, and changeDone in the driver reports the refusal.
            if (isInternal(d) && d->capacity == MB(8) && bootProtected() &&
                (bits == 0 || bits == 0x64 || bits == 0x68 || bits == 0x6C))
                bits = 0x70; /* the boot loader's 32 KB stay protected */
            uint32_t sr = halSpiFlashReadSR(d);
            uint32_t wanted = (sr & ~(SPI_FLASH_SR_CMP | SPI_FLASH_SR_BP_MASK)) | bits;
            // Successive pages mostly fall under the same map row, so the status is rewritten only
            // when the boundary moves.
            if ((wanted & statusMask(d)) != (sr & statusMask(d)))
                halSpiFlashWriteVolatileSR(d, wanted & statusMask(d));
        }
    } else if (d->volatile_sr_en && d->wp_type == HAL_SPI_FLASH_WP_SR1) {
        // The code is the base-two logarithm of the capacity, so shifting by code - 7 gives
        // 128ths. For 8 MB (code 23) offset 0x250000 becomes 0x25, which selects limit 0x20 and
        // bits 0x18: the lower quarter stays protected. Codes below 7 skip the shift, whose count
        // would wrap.
        unsigned code = (d->mid >> 16) & 0x1f;
        uint32_t index = code >= 7 ? offset >> (code - 7) : offset;
        uint32_t bits = lookupProtect(gProtectSr1, index);
        uint32_t sr = halSpiFlashReadSR(d);
        uint32_t wanted = (sr & ~SPI_FLASH_SR1_BP_MASK_ONE_SR) | bits;
        if ((wanted & statusMask(d)) != (sr & statusMask(d)))
            halSpiFlashWriteVolatileSR(d, wanted & statusMask(d));
    } else if (d->wp_type == HAL_SPI_FLASH_WP_INDIVIDUAL) {
        // The unlock command needs a write enable of its own, besides the one at the end for the
        // change.
        halSpiFlashWriteEnable(d);
        if (size > kBlockSize) {
            simpleCmd(d, SPI_FLASH_CMD_UNLOCK_ALL);
        } else {
            // A zero byte, the offset with its highest byte first, and a closing zero: 0x123000 is
            // sent as 00 12 30 00 00.
            const uint8_t target[5] = {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), 0};
            halSpiFlashCmd(d->hwp, SPI_FLASH_CMD_BLOCK_UNLOCK, target, sizeof(target), nullptr, 0);
        }
    }
    // Has to come last, since the protection commands above use up the latch. The driver's
    // startChange reads it back to see whether the chip accepts changes.
    halSpiFlashWriteEnable(d);
}

// Puts full protection back. The driver calls it after refused changes too, so that no path leaves
// the opened range writable.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashFinishEraseProgram(halSpiFlash_t *d)
{
    if (d->wp_type == HAL_SPI_FLASH_WP_SR12_CMP) {
        uint32_t sr = halSpiFlashReadSR(d);
        uint32_t wanted = (sr & ~SPI_FLASH_SR_CMP) | SPI_FLASH_SR_BP_MASK;
        if ((wanted & statusMask(d)) != (sr & statusMask(d)))
            halSpiFlashWriteVolatileSR(d, wanted & statusMask(d));
    } else if (d->wp_type == HAL_SPI_FLASH_WP_SR1) {
        uint32_t sr = halSpiFlashReadSR(d);
        if ((sr & SPI_FLASH_SR1_BP_MASK_ONE_SR) != SPI_FLASH_SR1_BP_MASK_ONE_SR)
            halSpiFlashWriteVolatileSR(d, (sr | SPI_FLASH_SR1_BP_MASK_ONE_SR) & statusMask(d));
    } else if (d->wp_type == HAL_SPI_FLASH_WP_INDIVIDUAL) {
        halSpiFlashWriteEnable(d);
        simpleCmd(d, SPI_FLASH_CMD_LOCK_ALL);
    }
}

// Returns once the data is sent, with the chip still programming. The range must not cross a
// 256-byte page boundary, because the chip would wrap to the start of the page; drvSpiFlashWrite
// cuts its pieces accordingly.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashPageProgram(halSpiFlash_t *d, uint32_t offset, const void *data,
                                                        uint32_t size)
{
    addressCmd(d, SPI_FLASH_CMD_PAGE_PROGRAM, offset, data, size);
}

// Any size other than 64 KB or 32 KB erases one 4 KB sector, so a larger range must be split by
// the caller, with each offset aligned to its piece.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashErase(halSpiFlash_t *d, uint32_t offset, uint32_t size)
{
    uint32_t cmd = size == kBlockSize ? SPI_FLASH_CMD_ERASE_64K
                   : size == 0x8000   ? SPI_FLASH_CMD_ERASE_32K
                                      : SPI_FLASH_CMD_ERASE_4K;
    addressCmd(d, cmd, offset, nullptr, 0);
}

// Program and erase share the suspend and resume commands. Suspending is not immediate: the caller
// must wait for WIP to clear before reading the flash.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashProgramSuspend(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_SUSPEND); }
extern "C" SPIFLASH_RAMTEXT void halSpiFlashProgramResume(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_RESUME); }
extern "C" SPIFLASH_RAMTEXT void halSpiFlashEraseSuspend(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_SUSPEND); }
extern "C" SPIFLASH_RAMTEXT void halSpiFlashEraseResume(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_RESUME); }
extern "C" SPIFLASH_RAMTEXT void halSpiFlashWriteEnable(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_WRITE_ENABLE); }
extern "C" SPIFLASH_RAMTEXT void halSpiFlashWriteDisable(halSpiFlash_t *d)
{
    simpleCmd(d, SPI_FLASH_CMD_WRITE_DISABLE);
}
extern "C" SPIFLASH_RAMTEXT void halSpiFlashResetEnable(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_RESET_ENABLE); }
extern "C" SPIFLASH_RAMTEXT void halSpiFlashReset(halSpiFlash_t *d) { simpleCmd(d, SPI_FLASH_CMD_RESET); }

// The second register lands in bits 8 to 15. On one-register chips those bits read as 0, so tests
// for bits there simply fail.
extern "C" SPIFLASH_RAMTEXT uint32_t halSpiFlashReadSR(halSpiFlash_t *d)
{
    uint32_t sr = readSR1(d);
    if (d->has_sr2)
        sr |= uint32_t(readByteCmd(d, SPI_FLASH_CMD_READ_SR2)) << 8;
    return sr;
}

// Non-volatile: the setting survives power loss. The start-up checks use it, while the frequent
// changes around programs and erases use the volatile form.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashWriteSR(halSpiFlash_t *d, uint32_t sr)
{
    writeStatusWith(d, SPI_FLASH_CMD_WRITE_ENABLE, sr);
}

extern "C" SPIFLASH_RAMTEXT void halSpiFlashWriteVolatileSR(halSpiFlash_t *d, uint32_t sr)
{
    /* A volatile write is not confirmed by the busy bit: read it back. */
    uint32_t mask = statusMask(d);
    // Repeats without a limit until the bits match, so sr must hold only values the chip can take.
    do {
        writeStatusWith(d, SPI_FLASH_CMD_VOLATILE_SR_WREN, sr);
    } while ((halSpiFlashReadSR(d) & mask) != (sr & mask));
}

// Reports finished only when two reads in a row show WIP clear; a single clear reading is not
// enough.
extern "C" SPIFLASH_RAMTEXT bool halSpiFlashIsWipFinished(halSpiFlash_t *d)
{
    osiDelayUS(1);
    if (readSR1(d) & SPI_FLASH_SR_WIP)
        return false;
    return !(readSR1(d) & SPI_FLASH_SR_WIP);
}

// Has no time limit. Code that must not hang has to poll the status itself, as
// drvSpiFlashBlueScreenCheck does.
extern "C" SPIFLASH_RAMTEXT void halSpiFlashWaitWipFinish(halSpiFlash_t *d)
{
    while (!halSpiFlashIsWipFinished(d)) {
    }
}

extern "C" SPIFLASH_RAMTEXT void halSpiFlashCmd(halSpiFlashRegs_t *hwp, uint32_t cmd, const void *tx, uint32_t tx_size,
                                                void *rx, uint32_t rx_size)
{
    // Longer requests are cut without notice, so callers must stay within both limits.
    if (tx_size > SPI_FLASH_TX_MAX)
        tx_size = SPI_FLASH_TX_MAX;
    if (rx_size > SPI_FLASH_RX_MAX)
        rx_size = SPI_FLASH_RX_MAX;
    hwp->fifo_clr = 1;
    if (tx_size > 0)
        pushTx(hwp, static_cast<const uint8_t *>(tx), tx_size);
    // The bytes to send are already queued, and the receive count goes in with the command; only
    // after this returns is the answer ready to be pulled.
    startAndWait(hwp, cmd, rx_size);
    if (rx_size > 0)
        pullRx(hwp, static_cast<uint8_t *>(rx), rx_size);
}
