/* Model of the GPIO block; see sim_gpio.h and hal_gpio.h. */
#include <mutex>

#include "hal_gpio.h"
#include "sim_chip.h"
#include "sim_gpio.h"

namespace sim::gpio {

namespace {

// Holds the pin registers as masks with one bit per pin and derives the pad levels and the block's
// interrupt line from them. A register write, drive() or release() samples the pads, changes the
// masks and calls padsChanged(), which latches the edges and updates the line. The functions at
// the end take the chip lock and check the pin number before they use the model.
class GpioModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00: return inputs_;
        case 0x0c: return pads();
        case 0x10: return latch_;
        case 0x18: return rising_;
        case 0x24: return status();
        case 0x38: return falling_;
        case 0x40: return debounce_;
        case 0x48: return levelMode_;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        // Sampled before the switch because a new output level or direction can itself move a pad
        // and cause an edge.
        uint32_t before = pads();
        switch (offset) {
        case 0x04: inputs_ &= ~value; break;
        case 0x08: inputs_ |= value; break;
        case 0x10: latch_ |= value; break;
        case 0x14: latch_ &= ~value; break;
        case 0x18: rising_ |= value; break;
        case 0x1c: rising_ &= ~value; break;
        // Clears latched edges only; an active level keeps its status bit until the pad or the
        // masks change.
        case 0x20: latched_ &= ~value; break;
        case 0x38: falling_ |= value; break;
        case 0x3c: falling_ &= ~value; break;
        case 0x40: debounce_ |= value; break;
        case 0x44: debounce_ &= ~value; break;
        case 0x48: levelMode_ |= value; break;
        case 0x4c: levelMode_ &= ~value; break;
        default: break;
        }
        padsChanged(before);
    }

    void reset() override
    {
        inputs_ = 0xffffffffu;
        latch_ = rising_ = falling_ = debounce_ = levelMode_ = latched_ = 0;
        driven_ = drivenLevel_ = 0;
        updateLine();
    }

    void drive(unsigned pin, bool level)
    {
        uint32_t before = pads(), bit = 1u << pin;
        driven_ |= bit;
        drivenLevel_ = level ? (drivenLevel_ | bit) : (drivenLevel_ & ~bit);
        padsChanged(before);
    }

    void release(unsigned pin)
    {
        uint32_t before = pads();
        // The old bit in drivenLevel_ may stay, as pads() ignores it for undriven pins. Letting go
        // of a high input drops the pad to 0 and can latch a falling edge.
        driven_ &= ~(1u << pin);
        padsChanged(before);
    }

    uint32_t pads() const
    {
        uint32_t own = ~inputs_ & latch_;
        // The outside drive wins even over an output pin; an undriven input reads 0.
        return (driven_ & drivenLevel_) | (~driven_ & own);
    }
    uint32_t latchBits() const { return latch_; }
    uint32_t outputs() const { return ~inputs_; }

private:
    uint32_t levelActive() const
    {
        uint32_t p = pads();
        // In level mode the rising mask selects active-high and the falling mask active-low.
        return levelMode_ & ((p & rising_) | (~p & falling_));
    }

    uint32_t status() const { return latched_ | levelActive(); }

    void padsChanged(uint32_t before)
    {
        uint32_t after = pads();
        uint32_t edge = ~levelMode_;
        // Needs a real pad change: enabling the rising edge on a pad that is already high latches
        // nothing.
        latched_ |= edge & ((~before & after & rising_) | (before & ~after & falling_));
        updateLine();
    }

    void updateLine() { irqSetLevel(HAL_SYSIRQ_GPIO, status() != 0); }

    uint32_t inputs_ = 0xffffffffu; /* gpio_oen_val: 1 = input */
    uint32_t latch_ = 0, rising_ = 0, falling_ = 0, debounce_ = 0, levelMode_ = 0, latched_ = 0;
    uint32_t driven_ = 0, drivenLevel_ = 0;
};

GpioModel gModel;

void powerOn()
{
    gModel.reset();
    busAttach(REG_GPIO_BASE, REG_GPIO_SIZE, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void drive(unsigned pin, bool level)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (pin < HAL_GPIO_COUNT)
        gModel.drive(pin, level);
}

void release(unsigned pin)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (pin < HAL_GPIO_COUNT)
        gModel.release(pin);
}

bool pad(unsigned pin)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return pin < HAL_GPIO_COUNT && (gModel.pads() >> pin) & 1u;
}

bool latch(unsigned pin)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Returns the stored output bit even while the pin is an input, so it can differ from pad().
    return pin < HAL_GPIO_COUNT && (gModel.latchBits() >> pin) & 1u;
}

bool isOutput(unsigned pin)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return pin < HAL_GPIO_COUNT && (gModel.outputs() >> pin) & 1u;
}

} // namespace sim::gpio
