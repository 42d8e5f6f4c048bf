/* SPI NOR flash driver: the two flash instances, reads through the mapped
 * windows, programs and erases with the chip's protection opened only for
 * the range being changed, and the system's write-prohibited ranges. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'F', 'L', ' ')
#include <string.h>

#include "drv_spiflash.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "osi_api.h"
#include "spiflash_ram.h"


/* Neighbours referenced weakly: the panic state and the AT layer's erase
 * statistics are absent from builds without them. */
extern "C" bool osiIsPanic(void) __attribute__((weak));
extern "C" void zorv_flash_erase_count_update(uint32_t offset, uint32_t size) __attribute__((weak));

namespace {

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kBlock32k = 0x8000;
constexpr uint32_t kBlock64k = 0x10000;
constexpr unsigned kAfterStartUs = 100;
constexpr unsigned kSuspendSettleUs = 20;
constexpr unsigned kInterruptWindowUs = 5;
constexpr unsigned kAfterResumeUs = 150;
constexpr uint32_t kSrPollMs = 200;
constexpr uint32_t kSrSettleMs = 20;
/* The chip family with a security register (program and erase failure flags). */
constexpr uint32_t kSecurityRegisterFamily = 8;

/* Constant-initialised: the register pointer is filled in at open. */
drvSpiFlash_t gFlash[2] = {
    {false, true, false, DRV_NAME_SPI_FLASH, {}, CONFIG_NOR_PHY_ADDRESS, nullptr, {}},
    {false, true, false, DRV_NAME_SPI_FLASH_EXT, {}, CONFIG_NOR_EXT_PHY_ADDRESS, nullptr, {}},
};

halSpiFlashRegs_t *registersOf(const drvSpiFlash_t *d)
{
    return d == &gFlash[0] ? &hal::spiFlash1() : &hal::spiFlash2();
}

bool rangeValid(const drvSpiFlash_t *d, uint32_t offset, uint32_t size)
{
    return uint64_t(offset) + size <= d->flash.capacity;
}

SPIFLASH_RAMTEXT bool inPanic() { return osiIsPanic != nullptr && osiIsPanic(); }

/* Whether any 64 KB block the range touches is write-prohibited. */
bool rangeProhibited(drvSpiFlash_t *d, uint32_t offset, uint32_t size)
{
    if (size == 0)
        return false;
    uint32_t first = offset / DRV_SPI_FLASH_PROHIBIT_BLOCK_SIZE;
    uint32_t last = uint32_t((uint64_t(offset) + size - 1) / DRV_SPI_FLASH_PROHIBIT_BLOCK_SIZE);
    bool prohibited = false;
    uint32_t cs = osiEnterCritical();
    for (uint32_t b = first; b <= last && b < DRV_SPI_FLASH_PROHIBIT_WORDS * 32; b++) {
        if (d->block_prohibit[b / 32] & (1u << (b % 32))) {
            prohibited = true;
            break;
        }
    }
    osiExitCritical(cs);
    return prohibited;
}

void changeProhibit(drvSpiFlash_t *d, uint32_t start, uint32_t end, bool set)
{
    if (d == nullptr || start > d->flash.capacity || end > d->flash.capacity)
        return;
    uint32_t first = OSI_ALIGN_UP(uint64_t(start), uint64_t(kBlock64k)) / kBlock64k;
    uint32_t stop = OSI_ALIGN_DOWN(end, kBlock64k) / kBlock64k;
    uint32_t cs = osiEnterCritical();
    for (uint32_t b = first; b < stop && b < DRV_SPI_FLASH_PROHIBIT_WORDS * 32; b++) {
        if (set)
            d->block_prohibit[b / 32] |= 1u << (b % 32);
        else
            d->block_prohibit[b / 32] &= ~(1u << (b % 32));
    }
    osiExitCritical(cs);
}

/* The two kinds of change, for the common wait-with-suspend loop. */
struct Change {
    enum Kind { Program, Erase } kind;
    uint32_t offset;
    uint32_t size;
    const void *data;
};

/* Starts a change; false when the chip will not take it: one that ignores
 * write enable (write-protect pin, worn out) leaves the latch clear. */
SPIFLASH_RAMTEXT bool startChange(halSpiFlash_t *flash, const Change &c)
{
    halSpiFlashPrepareEraseProgram(flash, c.offset, c.size);
    if (!(halSpiFlashReadSR(flash) & SPI_FLASH_SR_WEL))
        return false;
    if (c.kind == Change::Program)
        halSpiFlashPageProgram(flash, c.offset, c.data, c.size);
    else
        halSpiFlashErase(flash, c.offset, c.size);
    return true;
}

/* After the change: whether the chip carried it out. Completing a program
 * or erase clears the write-enable latch, while a chip that ignored the
 * command (a protected address) still holds it; chips with a security
 * register flag a refused or failed change there. The check needs no
 * timing, so a late poll cannot mistake a quick change for a refusal. */
SPIFLASH_RAMTEXT bool changeDone(halSpiFlash_t *flash, Change::Kind kind)
{
    if (halSpiFlashReadSR(flash) & SPI_FLASH_SR_WEL) {
        halSpiFlashWriteDisable(flash);
        return false;
    }
    if (flash->type == kSecurityRegisterFamily) {
        uint8_t security = 0;
        halSpiFlashCmd(flash->hwp, SPI_FLASH_CMD_READ_SECURITY, nullptr, 0, &security, 1);
        return !(security & (kind == Change::Program ? SPI_FLASH_SECURITY_P_FAIL : SPI_FLASH_SECURITY_E_FAIL));
    }
    return true;
}

SPIFLASH_RAMTEXT void suspendChange(halSpiFlash_t *flash, Change::Kind kind)
{
    if (kind == Change::Program)
        halSpiFlashProgramSuspend(flash);
    else
        halSpiFlashEraseSuspend(flash);
}

SPIFLASH_RAMTEXT void resumeChange(halSpiFlash_t *flash, Change::Kind kind)
{
    if (kind == Change::Program)
        halSpiFlashProgramResume(flash);
    else
        halSpiFlashEraseResume(flash);
}

/* One page program or one erase, waited for. With `xip_protect`, code may be
 * executing from this flash: the change runs with interrupts masked, and an
 * interrupt that becomes pending meanwhile is served with the flash
 * suspended (its handler executes from flash). */
SPIFLASH_RAMTEXT bool runChange(drvSpiFlash_t *d, const Change &c)
{
    halSpiFlash_t *flash = &d->flash;
    if (!d->xip_protect) {
        bool done = startChange(flash, c);
        halSpiFlashWaitWipFinish(flash);
        done = done && changeDone(flash, c.kind);
        halSpiFlashFinishEraseProgram(flash);
        osiICacheInvalidateAll();
        return done;
    }
    uint32_t cs = osiEnterCritical();
    if (!startChange(flash, c)) {
        halSpiFlashFinishEraseProgram(flash);
        osiExitCritical(cs);
        return false;
    }
    osiDelayUS(kAfterStartUs);
    for (;;) {
        if (halSpiFlashIsWipFinished(flash)) {
            const bool taken = changeDone(flash, c.kind);
            halSpiFlashFinishEraseProgram(flash);
            osiICacheInvalidateAll();
            osiExitCritical(cs);
            return taken;
        }
        if (flash->suspend_en && !d->suspend_disable && osiIrqPending() && !inPanic()) {
            suspendChange(flash, c.kind);
            osiDelayUS(kSuspendSettleUs);
            halSpiFlashWaitWipFinish(flash);
            osiICacheInvalidateAll();
            osiExitCritical(cs);
            osiDelayUS(kInterruptWindowUs); /* the interrupt is served here */
            cs = osiEnterCritical();
            resumeChange(flash, c.kind);
            osiDelayUS(kAfterResumeUs);
        }
    }
}

/* The erase size at `pos` with `remain` bytes left: the largest aligned
 * one, except where the chip wants its first or last 64 KB in sectors. */
uint32_t eraseSizeAt(const halSpiFlash_t *flash, uint32_t pos, uint32_t remain)
{
    if ((flash->force_4k_first_block && pos < kBlock64k) ||
        (flash->force_4k_last_block && pos >= flash->capacity - kBlock64k))
        return kSectorSize;
    if (pos % kBlock64k == 0 && remain >= kBlock64k)
        return kBlock64k;
    if (pos % kBlock32k == 0 && remain >= kBlock32k)
        return kBlock32k;
    return kSectorSize;
}

} // namespace

extern "C" drvSpiFlash_t *drvSpiFlashOpen(uint32_t name)
{
    drvSpiFlash_t *d = name == DRV_NAME_SPI_FLASH ? &gFlash[0] : name == DRV_NAME_SPI_FLASH_EXT ? &gFlash[1] : nullptr;
    if (d == nullptr)
        return nullptr;
    /* Identification writes the status: masked like every status write, which
     * also keeps two first opens from racing. */
    uint32_t cs = osiEnterCritical();
    if (!d->opened) {
        d->flash.hwp = registersOf(d);
        halSpiFlashInit(&d->flash);
        if (d->flash.mid != 0 && d->flash.capacity != 0) {
            d->lock = osiMutexCreate();
            d->opened = d->lock != nullptr;
        }
    }
    osiExitCritical(cs);
    /* Code executes from the internal flash: the blue screen checks it once
     * the driver may be programming it. */
    if (d->opened && d == &gFlash[0])
        osiSetBlueScreenFlashCheck(drvSpiFlashBlueScreenCheck);
    return d->opened ? d : nullptr;
}

extern "C" bool drvSpiFlashRead(drvSpiFlash_t *d, uint32_t offset, void *data, uint32_t size)
{
    if (size == 0)
        return true;
    if (d == nullptr || data == nullptr || !rangeValid(d, offset, size))
        return false;
    memcpy(data, reinterpret_cast<const void *>(d->base_address + offset), size);
    return true;
}

extern "C" bool drvSpiFlashReadCheck(drvSpiFlash_t *d, uint32_t offset, const void *data, uint32_t size)
{
    if (size == 0)
        return true;
    if (d == nullptr || data == nullptr || !rangeValid(d, offset, size))
        return false;
    return memcmp(data, reinterpret_cast<const void *>(d->base_address + offset), size) == 0;
}

extern "C" bool drvSpiFlashWrite(drvSpiFlash_t *d, uint32_t offset, const void *data, uint32_t size)
{
    if (d == nullptr || data == nullptr || !rangeValid(d, offset, size))
        return false;
    if (rangeProhibited(d, offset, size)) {
        OSI_LOGE("flash write protected range %4c offset/0x%x size/0x%x", (int)d->name, (unsigned)offset,
                 (unsigned)size);
        return false;
    }
    if (size == 0)
        return true;
    osiMutexLock(d->lock);
    const auto *bytes = static_cast<const uint8_t *>(data);
    bool taken = true;
    for (uint32_t done = 0; done < size && taken;) {
        uint32_t pos = offset + done;
        uint32_t piece = kPageSize - pos % kPageSize;
        if (piece > size - done)
            piece = size - done;
        taken = runChange(d, {Change::Program, pos, piece, bytes + done});
        if (!taken)
            OSI_LOGE("flash %4c refused to program offset/0x%x size/0x%x", (int)d->name, (unsigned)pos,
                     (unsigned)piece);
        done += piece;
    }
    osiMutexUnlock(d->lock);
    osiDCacheInvalidate(reinterpret_cast<const void *>(d->base_address + offset), size);
    return taken;
}

extern "C" bool drvSpiFlashErase(drvSpiFlash_t *d, uint32_t offset, uint32_t size)
{
    if (d == nullptr || !rangeValid(d, offset, size) || offset % kSectorSize != 0 || size % kSectorSize != 0)
        return false;
    if (rangeProhibited(d, offset, size)) {
        OSI_LOGE("flash write protected range %4c offset/0x%x size/0x%x", (int)d->name, (unsigned)offset,
                 (unsigned)size);
        return false;
    }
    if (size == 0)
        return true;
    osiMutexLock(d->lock);
    uint32_t erased = 0;
    while (erased < size) {
        const uint32_t pos = offset + erased;
        const uint32_t piece = eraseSizeAt(&d->flash, pos, size - erased);
        if (!runChange(d, {Change::Erase, pos, piece, nullptr})) {
            OSI_LOGE("flash %4c refused to erase offset/0x%x size/0x%x", (int)d->name, (unsigned)pos,
                     (unsigned)piece);
            break;
        }
        erased += piece;
    }
    osiMutexUnlock(d->lock);
    osiDCacheInvalidate(reinterpret_cast<const void *>(d->base_address + offset), size);
    /* What was erased before a refusal counts as wear all the same. */
    if (d == &gFlash[0] && zorv_flash_erase_count_update != nullptr && erased != 0)
        zorv_flash_erase_count_update(offset, erased);
    return erased == size;
}

extern "C" void drvSpiFlashSetRangeWriteProhibit(drvSpiFlash_t *d, uint32_t start, uint32_t end)
{
    changeProhibit(d, start, end, true);
}

extern "C" void drvSpiFlashClearRangeWriteProhibit(drvSpiFlash_t *d, uint32_t start, uint32_t end)
{
    changeProhibit(d, start, end, false);
}

extern "C" void drvSpiFlashSRCheck(drvSpiFlash_t *d)
{
    if (d == nullptr)
        return;
    while (halSpiFlashReadSR(&d->flash) & SPI_FLASH_SR_WIP)
        osiThreadSleep(kSrPollMs);
    osiThreadSleep(kSrSettleMs);
}

extern "C" void drvSpiFlashBlueScreenCheck(void)
{
    constexpr uint32_t kBusyPollUs = 1000;
    constexpr uint32_t kBusyLimitUs = 5000000;
    drvSpiFlash_t *flash = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
    if (flash == nullptr)
        return;
    for (uint32_t waited = 0; waited < kBusyLimitUs && (halSpiFlashReadSR(&flash->flash) & SPI_FLASH_SR_WIP);
         waited += kBusyPollUs)
        osiDelayUS(kBusyPollUs);
}

extern "C" uint32_t drvSpiFlashCapacity(drvSpiFlash_t *d) { return d == nullptr ? 0 : d->flash.capacity; }
