/* Model of the hardware watchdog: counting at 16,384 Hz once enabled, it
 * must be reloaded within its count or it resets the chip. */
#include "hal_chip.h"
#include "hal_wdt.h"
#include "sim_chip.h"

namespace sim {

namespace {

// Writes to the load or restart register both end in restart(), which replaces the pending expiry
// event on the simulated clock. When that event fires, it latches the expired flag and calls the
// installed hook.
void (*gResetHook)() = nullptr;

class WatchdogModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return load_;
        case 0x1c:
            return expired_ ? 1u : 0u;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
            load_ = value;
            restart();
            break;
        case 0x18:
            restart();
            break;
        default:
            break;
        }
    }

    void reset() override
    {
        load_ = 0;
        expired_ = false;
        event_ = 0;
    }

private:
    void restart()
    {
        // The old deadline must go first, or a reloaded watchdog would still expire at the earlier
        // time.
        if (event_ != 0)
            clock().cancel(event_);
        event_ = 0;
        uint32_t count = load_ & WDT_LOAD_COUNT_MASK;
        // Leaving here after the cancel means that clearing the enable bit, or loading a zero
        // count, stops the watchdog.
        if (!(load_ & WDT_LOAD_ENABLE) || count == 0)
            return;
        // Multiplying first keeps the fraction: a count of 8,192 at 16,384 Hz is half a second of
        // ticks.
        Tick delay = Tick(count) * CONFIG_HWTICK_FREQ / WDT_FREQ;
        event_ = clock().schedule(clock().now() + delay, [this] {
            event_ = 0;
            expired_ = true;
            if (gResetHook != nullptr)
                gResetHook();
        });
    }

    uint32_t load_ = 0;
    bool expired_ = false;
    uint64_t event_ = 0;
};

WatchdogModel gWatchdog;

} // namespace

void watchdogSetResetHook(void (*hook)()) { gResetHook = hook; }

void watchdogReset()
{
    gWatchdog.reset();
    busAttach(REG_WDT_BASE, 0x1000, &gWatchdog);
}

} // namespace sim
