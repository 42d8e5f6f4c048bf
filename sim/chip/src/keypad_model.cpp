/* Model of the keypad matrix scanner; see sim_keypad.h and hal_keypad.h. */
#include <mutex>

#include "hal_keypad.h"
#include "sim_chip.h"
#include "sim_keypad.h"

namespace sim::keypad {

namespace {

// Reports key changes to firmware through registers and one interrupt line. scan() and key() feed
// setKeys(), which filters the keys by the configured lines, keeps the result for reading and
// records causes. The line follows the unmasked causes and is worked out again after register
// writes and key changes.
class ScannerModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        // The 64 keys are read as two halves, keys 0 to 31 first.
        case 0x00: return uint32_t(seen_);
        case 0x04: return uint32_t(seen_ >> 32);
        case 0x08: return seen_ != 0 ? 1 : 0;
        case 0x0c: return ctrl_;
        case 0x10: return mask_;
        case 0x14: return cause_;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x0c: ctrl_ = value; break;
        case 0x10: mask_ = value; break;
        // Writing a 1 clears that cause.
        case 0x18: cause_ &= ~value; break;
        default: break;
        }
        // Unmasking a cause that is already pending raises the line at once.
        updateLine();
    }

    void reset() override
    {
        ctrl_ = mask_ = cause_ = 0;
        keys_ = seen_ = 0;
        irqSetLevel(HAL_SYSIRQ_KEYPAD, false);
    }

    void setKeys(uint64_t keys)
    {
        // Remembered even while the scanner is off, so key() can build on it; seen_ changes only
        // while it is on.
        keys_ = keys;
        if (!(ctrl_ & KP_CTRL_ENABLE))
            return;
        uint64_t now = keys_ & visible();
        // A key on an unconfigured line causes no interrupt.
        if (now == seen_)
            return;
        seen_ = now;
        cause_ |= KP_IRQ_KEY_CHANGE;
        // Releasing the last visible key sets both causes.
        if (now == 0)
            cause_ |= KP_IRQ_ALL_RELEASED;
        updateLine();
    }

    uint64_t keys() const { return keys_; }
    bool enabled() const { return (ctrl_ & KP_CTRL_ENABLE) != 0; }

private:
    uint64_t visible() const
    {
        uint8_t in = uint8_t(ctrl_ >> KP_CTRL_IN_MASK_SHIFT), out = uint8_t(ctrl_ >> KP_CTRL_OUT_MASK_SHIFT);
        uint64_t v = 0;
        for (unsigned n = 0; n < 64; n++) {
            // Key n sits on output n / 8 and input n % 8: key 19 shows only if output 2 and input
            // 3 are both enabled.
            if ((out >> (n / 8) & 1) && (in >> (n % 8) & 1))
                v |= uint64_t(1) << n;
        }
        return v;
    }
    void updateLine() { irqSetLevel(HAL_SYSIRQ_KEYPAD, (cause_ & mask_) != 0); }

    uint32_t ctrl_ = 0, mask_ = 0, cause_ = 0;
    uint64_t keys_ = 0, seen_ = 0;
};

ScannerModel gScanner;

void powerOn()
{
    gScanner.reset();
    busAttach(REG_KEYPAD_BASE, REG_KEYPAD_SIZE, &gScanner);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void scan(uint64_t keysDown)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gScanner.setKeys(keysDown);
}

void key(unsigned out, unsigned in, bool down)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Without this check an input of 8 would land on the next output's first key.
    if (out >= 8 || in >= 8)
        return;
    uint64_t bit = uint64_t(1) << (out * 8 + in);
    gScanner.setKeys(down ? gScanner.keys() | bit : gScanner.keys() & ~bit);
}

bool scanning()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gScanner.enabled();
}

} // namespace sim::keypad
