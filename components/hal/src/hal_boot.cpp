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

extern "C" void halSysWdtConfig(uint32_t ms)
{
    /* ms x 16.384 without a division: 16 + 0.384 (1649267441 / 2^32). */
    uint32_t count = ms * 16 + uint32_t((uint64_t(ms) * 1649267441u) >> 32);
    if (count > WDT_LOAD_COUNT_MASK)
        count = WDT_LOAD_COUNT_MASK;
    hal::watchdog().load = count | WDT_LOAD_CONFIGURED;
    hal::watchdog().reload = 1;
}

extern "C" void halSysWdtStart(void)
{
    hal::Watchdog &w = hal::watchdog();
    w.load = (w.load & WDT_LOAD_COUNT_MASK) | WDT_LOAD_ENABLE | WDT_LOAD_CONFIGURED;
}

/* Kept in on-chip SRAM on the chip so that the panic path can stop the
 * watchdog while external RAM is unusable. */
extern "C" void halSysWdtStop(void)
{
    hal::Watchdog &w = hal::watchdog();
    w.load = w.load & ~WDT_LOAD_ENABLE;
}

namespace {
void (*gWdtFeedHook)(void);
} // namespace

extern "C" void halSysWdtSetFeedHook(void (*hook)(void)) { gWdtFeedHook = hook; }

/* Rewriting the start bits reloads the count. */
extern "C" void halSysWdtFeed(void)
{
    if (gWdtFeedHook != nullptr)
        gWdtFeedHook();
    halSysWdtStart();
}
