/* Model of the 2 MHz up-time counter with its OS compare timer, and of the
 * always-on 32 kHz / 16 kHz counters. The compare timer is one-shot: loading
 * a delay arms it at now + delay; on expiry it sets its cause bit and holds
 * its interrupt line until the cause is cleared. */
#include "hal_chip.h"
#include "hal_timer.h"
#include "sim_chip.h"

namespace sim {

namespace {

// The delay arrives in two writes: the low word is only stored, and the control write combines it
// with the high bits and arms the timer, so the low word must be written first.
class HwTimerModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return uint32_t(clock().readCounter());
        case 0x04:
            return uint32_t(clock().now() >> 32);
        case 0x08:
            return loadLow_;
        case 0x0c:
            return ctrl_;
        case 0x1c:
            return cause_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x08:
            loadLow_ = value;
            break;
        case 0x0c:
            // The load bit is not kept, so it does not read back.
            ctrl_ = value & (OSTIMER_CTRL_LOADVAL_H_MASK | OSTIMER_CTRL_ENABLE);
            // Any control write drops a pending expiry, even one that loads nothing; a cause
            // already raised stays set.
            disarm();
            if ((value & OSTIMER_CTRL_ENABLE) && (value & OSTIMER_CTRL_LOAD)) {
                // High bits of 1 with a low word of 0x10 give a delay of 0x100000010 ticks.
                Tick delay = (Tick(value & OSTIMER_CTRL_LOADVAL_H_MASK) << 32) | loadLow_;
                armAt(clock().now() + delay);
            }
            break;
        case 0x18:
            if (value & TIMER_IRQ_OSTIMER) {
                cause_ &= ~TIMER_IRQ_OSTIMER;
                irqSetLevel(HAL_SYSIRQ_TIMER_OS, false);
            }
            break;
        default:
            break;
        }
    }

    void reset() override
    {
        loadLow_ = 0;
        ctrl_ = 0;
        cause_ = 0;
        // Forgotten without a cancel, so this relies on the clock having dropped its events.
        event_ = 0;
    }

private:
    void disarm()
    {
        if (event_ != 0)
            clock().cancel(event_);
        event_ = 0;
    }

    void armAt(Tick at)
    {
        event_ = clock().schedule(at, [this] {
            // Zeroed first, since 0 means nothing is armed and disarm() must not cancel an event
            // that has already run.
            event_ = 0;
            ctrl_ &= ~OSTIMER_CTRL_ENABLE;
            cause_ |= TIMER_IRQ_OSTIMER;
            irqSetLevel(HAL_SYSIRQ_TIMER_OS, true);
        });
    }

    uint32_t loadLow_ = 0;
    uint32_t ctrl_ = 0;
    uint32_t cause_ = 0;
    uint64_t event_ = 0;
};

class Timer32kModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        Tick now = clock().readCounter();
        // Multiplying before dividing keeps the precision that integer division would lose.
        uint64_t count32k = now * CONFIG_32K_FREQ / CONFIG_HWTICK_FREQ;
        if (offset == 0x00)
            return uint32_t(count32k);
        // Halved before the cut to 32 bits, so a count of 0x100000000 reads 0x80000000 here and 0
        // at offset 0.
        if (offset == 0x04)
            return uint32_t(count32k / 2);
        return 0;
    }
    void write(uint32_t, uint32_t, unsigned) override {}
};

HwTimerModel gHwTimer;
Timer32kModel gTimer32k;

} // namespace

void timerReset()
{
    gHwTimer.reset();
    busAttach(REG_TIMER_BASE, 0x1000, &gHwTimer);
    busAttach(REG_TIMER32K_BASE, 0x1000, &gTimer32k);
}

} // namespace sim
