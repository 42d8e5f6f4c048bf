/* Model of the idle controller.
 *
 * Posting an idle request powers the core down, unless an interrupt is
 * already pending, in which case the request stays posted (the firmware sees
 * that no power-down happened). The core's following wait for interrupt is
 * the powered-down period: it ends with the first interrupt, the idle wake
 * timer's included; the first register access after it closes the period
 * and records what ended it.
 * The wake timer counts at 16,384 Hz and raises its own interrupt line. */
#include "hal_idle_reg.h"
#include "sim_chip.h"
#include "sim_idle_sleep.h"

namespace sim {

namespace {

constexpr Tick kWakeTimerHz = 16384;
constexpr Tick kTicksPerSecond = 2000000;

class IdleSleepModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        wakeUp();
        switch (offset) {
        case 0x00:
            return request_;
        case 0x04:
            return modemIdle_ ? IDLE_STATUS_MODEM_IDLE : 0;
        case 0x08:
            return modemNextEvent_;
        case 0x0c:
            return wakeTimer_;
        case 0x10:
            return timerFired_ ? IDLE_WAKE_TIMER_FIRED : 0;
        case 0x14:
            return wakeSource_;
        case 0x18:
            return warmBootEntry_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        wakeUp();
        switch (offset) {
        case 0x00:
            postRequest(value);
            break;
        case 0x0c:
            armWakeTimer(value);
            break;
        case 0x10:
            if (value & IDLE_WAKE_TIMER_FIRED) {
                timerFired_ = false;
                irqSetLevel(HAL_SYSIRQ_IDLE_WAKE, false);
            }
            break;
        case 0x14:
            wakeSource_ &= ~(value & IDLE_WAKE_SRC_MASK);
            break;
        case 0x18:
            warmBootEntry_ = value;
            break;
        default:
            break;
        }
    }

    void reset() override
    {
        request_ = 0;
        modemIdle_ = true;
        modemNextEvent_ = IDLE_NEXT_EVENT_NONE;
        wakeTimer_ = 0;
        timerEvent_ = 0;
        timerFired_ = false;
        wakeSource_ = 0;
        warmBootEntry_ = 0;
        down_ = false;
        downSince_ = 0;
        stats_ = IdleSleepStats();
    }

    IdleSleepStats stats() const { return stats_; }
    void setModemIdle(bool idle) { modemIdle_ = idle; }
    void setModemNextEvent(uint32_t ticks) { modemNextEvent_ = ticks; }

private:
    void postRequest(uint32_t value)
    {
        if (value != IDLE_REQ_PM1 && value != IDLE_REQ_PM2 && value != IDLE_REQ_32K) {
            request_ = value;
            return;
        }
        if (gicIrqSignalled() || gicFiqSignalled()) {
            /* The core would leave its wait at once: no power-down. */
            request_ = value;
            stats_.refused++;
            return;
        }
        request_ = 0;
        down_ = true;
        downSince_ = clock().now();
        if (value == IDLE_REQ_PM1)
            stats_.pm1++;
        else if (value == IDLE_REQ_PM2)
            stats_.pm2++;
        else
            stats_.sleep32k++;
    }

    /* The first access after a power-down closes it. */
    void wakeUp()
    {
        if (!down_)
            return;
        down_ = false;
        stats_.downMs += (clock().now() - downSince_) / kTicksPerMs;
        uint32_t source = timerFired_ ? IDLE_WAKE_SRC_TIMER : IDLE_WAKE_SRC_IRQ;
        wakeSource_ |= source;
        stats_.lastWakeSource = source;
    }

    void armWakeTimer(uint32_t value)
    {
        if (timerEvent_ != 0)
            clock().cancel(timerEvent_);
        timerEvent_ = 0;
        wakeTimer_ = value;
        if (!(value & IDLE_WAKE_TIMER_EN))
            return;
        Tick delay = Tick(value & IDLE_WAKE_TIMER_COUNT_MASK) * kTicksPerSecond / kWakeTimerHz;
        timerEvent_ = clock().schedule(clock().now() + delay, [this] {
            timerEvent_ = 0;
            timerFired_ = true;
            irqSetLevel(HAL_SYSIRQ_IDLE_WAKE, true);
        });
    }

    uint32_t request_ = 0;
    bool modemIdle_ = true;
    uint32_t modemNextEvent_ = IDLE_NEXT_EVENT_NONE;
    uint32_t wakeTimer_ = 0;
    uint64_t timerEvent_ = 0;
    bool timerFired_ = false;
    uint32_t wakeSource_ = 0;
    uint32_t warmBootEntry_ = 0;
    bool down_ = false;
    Tick downSince_ = 0;
    IdleSleepStats stats_;
};

IdleSleepModel gIdle;

void idlePowerOnHook()
{
    gIdle.reset();
    irqSetLevel(HAL_SYSIRQ_IDLE_WAKE, false);
    busAttach(REG_IDLE_BASE, 0x1000, &gIdle);
}

struct Registration {
    Registration() { chipAddPowerOnHook(idlePowerOnHook); }
} gRegistration;

} // namespace

IdleSleepStats idleSleepStats()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gIdle.stats();
}

void idleSetModemIdle(bool idle)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gIdle.setModemIdle(idle);
}

void idleSetModemNextEvent(uint32_t ticks32k)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gIdle.setModemNextEvent(ticks32k);
}

} // namespace sim
