/* Model of the debug-event block; see sim_debug_event.h. */
#include <mutex>
#include <vector>

#include "hal_debug_event.h"
#include "sim_chip.h"
#include "sim_debug_event.h"

namespace sim::debugEvent {

namespace {

// Firmware polls the status and then writes an event word. An accepted word is captured and makes
// the block busy for kBusyTicks.
class DebugEventModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return enabled_ ? DEBUG_EVENT_CFG_ENABLE : 0u;
        case 0x04:
            return ready() ? DEBUG_EVENT_STATUS_READY : 0u;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        // Firmware cannot enable the block, as writes to the other offsets are dropped. Events
        // written while it is disabled are not counted as lost.
        if (offset != 0x08 || !enabled_)
            return;
        if (!ready()) {
            lost_++;
            return;
        }
        HostAllocScope host;
        captured_.push_back(value);
        // A word taken at tick t makes the block ready again at exactly t + kBusyTicks; a write
        // before that adds to lost_.
        busyUntil_ = clock().now() + kBusyTicks;
    }

    void reset() override
    {
        HostAllocScope host;
        enabled_ = false;
        stalled_ = false;
        busyUntil_ = 0;
        lost_ = 0;
        captured_.clear();
    }

    bool ready() { return !stalled_ && clock().now() >= busyUntil_; }

    bool enabled_ = false;
    // Cleared by reset() alone, so a stall lasts until the next power-on.
    bool stalled_ = false;
    Tick busyUntil_ = 0;
    unsigned lost_ = 0;
    std::vector<uint32_t> captured_;
};

DebugEventModel gModel;

void powerOn()
{
    gModel.reset();
    busAttach(REG_DEBUG_EVENT_BASE, 0x1000, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

// Power-on disables the block again, so this must be called after it.
void setEnabled(bool enabled)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.enabled_ = enabled;
}

void stall()
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.stalled_ = true;
}

// Copies the list under the lock and leaves it in place, so a later call returns the earlier
// events again.
std::vector<uint32_t> captured()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return gModel.captured_;
}

unsigned lost()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.lost_;
}

} // namespace sim::debugEvent
