/* Model of the PWM block; see sim_pwm.h and hal_pwm.h. */
#include <mutex>

#include "hal_pwm.h"
#include "sim_chip.h"
#include "sim_pwm.h"

namespace sim::pwm {

namespace {

/* Registers that read back as written. */
template <unsigned N>
class PlainRegisters : public Device {
public:
    // The access width is ignored and the offset is cut to whole words, so offsets 4 to 7 all
    // reach regs[1]. Past the block, reads give 0 and writes do nothing.
    uint32_t read(uint32_t offset, unsigned) override { return offset / 4 < N ? regs[offset / 4] : 0; }
    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset / 4 < N)
            regs[offset / 4] = value;
    }
    void reset() override
    {
        for (uint32_t &r : regs)
            r = 0;
    }
    uint32_t regs[N] = {};
};

PlainRegisters<REG_PWM_SIZE / 4> gPwm;
PlainRegisters<REG_AON_CLK_SIZE / 4> gAonClock;

void powerOn()
{
    gPwm.reset();
    gAonClock.reset();
    busAttach(REG_PWM_BASE, REG_PWM_SIZE, &gPwm);
    busAttach(REG_AON_CLK_BASE, REG_AON_CLK_SIZE, &gAonClock);
}

struct Registration {
    // Runs during static initialisation, so the hook is in place without a call from other code.
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

State state()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return {gPwm.regs[0], gPwm.regs[1], gPwm.regs[2], gPwm.regs[3], gAonClock.regs[0] & 0xFF,
            (gAonClock.regs[1] & AON_APB_MODE_PWM) != 0};
}

LightPattern light()
{
    static const unsigned kPeriodMs[8] = {125, 250, 500, 1000, 1500, 2000, 2500, 3000};
    static const unsigned kOnMs[16] = {0, 16, 31, 47, 62, 78, 94, 110, 125, 140, 156, 172, 188, 200, 218, 234};
    // One snapshot, taken under the lock inside state(), supplies the run bit and both fields, so
    // they come from the same register value. A period field of 3 and an on-time field of 8 give
    // 1000 and 125, which lightText() prints as "1000/125".
    const uint32_t lpg = state().lpg;
    if ((lpg & LPG_OUT_OF_RESET) == 0)
        return {false, 0, 0};
    return {true, kPeriodMs[(lpg & LPG_PERIOD_MASK) >> LPG_PERIOD_SHIFT],
            kOnMs[(lpg & LPG_ONTIME_MASK) >> LPG_ONTIME_SHIFT]};
}

std::string lightText()
{
    const LightPattern p = light();
    return p.running ? std::to_string(p.periodMs) + "/" + std::to_string(p.onMs) : std::string("off");
}

} // namespace sim::pwm
