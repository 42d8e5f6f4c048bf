#include "hal_boot.h"

#include <stdarg.h>

#include "hal_chip.h"
#include "hal_wdt.h"
#include "osi_irq.h"

namespace {

constexpr uint32_t kWaitAddress = 1;

void applyOne(uint32_t address, uint32_t value)
{
    if (address == kWaitAddress)
        osiDelayUS(value);
    else
        *reinterpret_cast<hal::Reg<> *>(uintptr_t(address)) = value;
}

/* First-level section descriptors (1 MiB each). */
constexpr uint32_t kSectionDevice = 0x00000c16u; /* AP=11, XN, device */
constexpr uint32_t kSectionNormal = 0x00005c0eu; /* AP=11, cached write-back */

bool isMemory(uint32_t address)
{
    auto within = [address](uint32_t base, uint32_t size) { return address >= base && address - base < size; };
    return within(CONFIG_RAM_PHY_ADDRESS & 0xfff00000u, CONFIG_RAM_SIZE) ||
           within(CONFIG_NOR_PHY_ADDRESS, CONFIG_NOR_WINDOW_SIZE) ||
           within(CONFIG_SRAM_PHY_ADDRESS & 0xfff00000u, 0x00100000u);
}

} // namespace

extern "C" void halApplyRegisters(uint32_t address, uint32_t value, ...)
{
    va_list ap;
    va_start(ap, value);
    while (address != 0) {
        applyOne(address, value);
        address = va_arg(ap, uint32_t);
        if (address == 0)
            break;
        value = va_arg(ap, uint32_t);
    }
    va_end(ap);
}

extern "C" void halApplyRegisterList(const uint32_t *list)
{
    for (; list != nullptr && list[0] != 0; list += 2)
        applyOne(list[0], list[1]);
}

extern "C" void halMmuCreateTable(void)
{
    auto *table = reinterpret_cast<uint32_t *>(uintptr_t(CONFIG_MMU_L1_TABLE_ADDRESS));
    for (uint32_t i = 0; i < CONFIG_MMU_L1_TABLE_SIZE / 4; i++) {
        uint32_t address = i << 20;
        table[i] = address | (isMemory(address) ? kSectionNormal : kSectionDevice);
    }
}

extern "C" void halSysWdtConfig(uint32_t ms)
{
    uint64_t cycles = uint64_t(ms) * CONFIG_32K_FREQ / 1000;
    hal::watchdog().load = uint32_t(cycles > 0xffffffffu ? 0xffffffffu : cycles);
}

extern "C" void halSysWdtStart(void)
{
    hal::watchdog().feed = WDT_FEED_KEY;
    hal::watchdog().ctrl = WDT_CTRL_ENABLE;
}

/* Kept in on-chip SRAM on the chip so that the panic path can stop the
 * watchdog while external RAM is unusable. */
extern "C" void halSysWdtStop(void) { hal::watchdog().ctrl = 0; }

extern "C" void halSysWdtFeed(void) { hal::watchdog().feed = WDT_FEED_KEY; }
