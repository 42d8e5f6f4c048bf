/* Model of the random-number source; see sim_rng.h. */
#include <mutex>
#include <random>

#include "hal_rng.h"
#include "sim_chip.h"
#include "sim_rng.h"

namespace sim::rng {

namespace {

constexpr Tick kGenerateTicks = 20; /* 10 us per 64-bit value */

class RngModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        settle();
        switch (offset) {
        case 0x00:
            return ctrl_;
        case 0x04:
            return status_;
        case 0x08:
            return cfg_;
        case 0x0c:
            return data_[0];
        case 0x10:
            return data_[1];
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        // A value that is due is finished first, so a reset or a status clear written now acts on
        // it as well.
        settle();
        switch (offset) {
        case 0x00:
            control(value);
            break;
        case 0x04:
            // Writing a 1 clears that status bit; zeros leave their bits alone.
            status_ &= ~value;
            break;
        case 0x08:
            cfg_ = value;
            break;
        default:
            break;
        }
    }

    void reset() override
    {
        stop();
        cfg_ = 0;
        data_[0] = data_[1] = 0;
        produced_ = 0;
        // On the virtual clock the fixed seed makes runs repeat. seed_ and stalls_ survive the
        // reset, and a seed given to setSeed() takes effect here.
        if (clock().mode() == ClockMode::Virtual)
            engine_.seed(seed_);
        else
            engine_.seed((uint64_t(std::random_device()()) << 32) | std::random_device()());
    }

    uint64_t seed_ = 0x5eed0001;
    unsigned stalls_ = 0;
    uint64_t produced_ = 0;

private:
    void control(uint32_t value)
    {
        if (value & AES_TRNG_CTRL_RESET) {
            stop();
            return;
        }
        ctrl_ = value & AES_TRNG_CTRL_ENABLE;
        // A start needs the enable bit, a nonzero cfg_ and no value under way. Clearing enable
        // does not cancel a value in progress; stop() does.
        if (!(value & AES_TRNG_CTRL_ENABLE) || cfg_ == 0 || generating_)
            return;
        generating_ = true;
        if (stalls_ > 0) {
            stalls_--;
            // No completion time is set: settle() passes over a hung value until stop() clears the
            // flag.
            hung_ = true;
            return;
        }
        // Started at tick 1000, the value is ready at any access from tick 1020 on.
        readyAt_ = clock().now() + kGenerateTicks;
    }

    /* A value under way is finished when looked at after its time, so that
     * it is ready on either clock whoever polls. */
    void settle()
    {
        if (!generating_ || hung_ || clock().now() < readyAt_)
            return;
        generating_ = false;
        uint64_t v = engine_();
        // The low half comes first: 0x1122334455667788 puts 0x55667788 in data_[0].
        data_[0] = uint32_t(v);
        data_[1] = uint32_t(v >> 32);
        status_ |= AES_TRNG_STATUS_READY;
        // Enable drops by itself, so each value needs a new write to the control register.
        ctrl_ &= ~AES_TRNG_CTRL_ENABLE;
        produced_++;
    }

    void stop()
    {
        generating_ = false;
        hung_ = false;
        ctrl_ = 0;
        status_ = 0;
    }

    uint32_t ctrl_ = 0;
    uint32_t status_ = 0;
    uint32_t cfg_ = 0;
    uint32_t data_[2] = {};
    bool generating_ = false;
    bool hung_ = false;
    Tick readyAt_ = 0;
    std::mt19937_64 engine_;
};

RngModel gModel;

void powerOn()
{
    HostAllocScope host;
    gModel.reset();
    busAttach(REG_AES_TRNG_BASE, 0x100, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void setSeed(uint64_t seed)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.seed_ = seed;
}

void stallNext(unsigned count)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Replaces what is left of an earlier count.
    gModel.stalls_ = count;
}

uint64_t valuesProduced()
{
    std::lock_guard<ChipLock> lock(chipLock());
    // A value that is due but not yet settled by a register access is not counted.
    return gModel.produced_;
}

} // namespace sim::rng
