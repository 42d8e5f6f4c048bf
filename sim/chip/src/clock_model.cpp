/* Models of the clock controller, the external RAM controller and the
 * modem idle block's reserved words; see sim_clocks.h. */
#include <array>
#include <mutex>

#include "hal_clock.h"
#include "sim_chip.h"
#include "sim_clocks.h"

namespace sim::clocks {

namespace {

// Each of the three blocks gets a window of this many bytes, and the register arrays hold one word
// per four bytes of it. A check of offset < kBlockSize therefore also keeps offset / 4 inside the
// array.
constexpr uint32_t kBlockSize = 0x1000;
constexpr unsigned kDllStatusReads = 3; /* reads until a training is done */
constexpr uint32_t kChipIdOffset = 0xff0;

// The table holds twice the divisor, so that half steps stay whole numbers: index 14 gives 3, a
// division by 1.5, and index 15 gives 2, the input unchanged. Doubling the 64-bit input first
// matches that scale, and the mask keeps a stray index within the 16 entries.
uint32_t halfDividerOut(uint64_t input, uint32_t index)
{
    static const uint8_t kDiv[16] = {48, 32, 24, 16, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
    return uint32_t(2 * input / kDiv[index & 15]);
}

class ClockModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        // The lock bit is worked out at each read and is not kept in regs_, which is why write()
        // drops this offset.
        if (offset == 0x04)
            return locked() ? CLK_PLL_LOCKED : 0;
        if (offset == kChipIdOffset)
            return chipId_;
        return offset < kBlockSize ? regs_[offset / 4] : 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset >= kBlockSize || offset == 0x04 || offset == kChipIdOffset)
            return;
        regs_[offset / 4] = value;
        if (offset == 0x00)
            pllControl(value);
        else if (offset == 0x08 && (value & CLK_SYS_SEL_PLL) && !locked())
            unlockedSwitches_++;
    }

    // lockTicks_ and chipId_ are left alone, so values set from outside last through a power-on.
    // lockAt_ needs no clearing: it is not looked at until the PLL is enabled, which sets it anew.
    void reset() override
    {
        regs_.fill(0);
        regs_[0x0c / 4] = 15; /* undivided */
        enabled_ = false;
        unlockedSwitches_ = 0;
    }

    /* Decided when looked at, so that it holds on either clock whoever polls. */
    bool locked() { return enabled_ && lockTicks_ != 0 && clock().now() >= lockAt_; }

    uint64_t sysClock()
    {
        bool pll = (regs_[0x08 / 4] & CLK_SYS_SEL_PLL) != 0;
        uint64_t source = pll ? (locked() ? HAL_SYSPLL_FREQ : 0) : HAL_XTAL_FREQ;
        return halfDividerOut(source, regs_[0x0c / 4]);
    }

    unsigned unlockedSwitches_ = 0;
    // Time from enable to lock; a tick is 500 ns, so 200 ticks are 100 us. Zero means the PLL does
    // not lock at all.
    Tick lockTicks_ = 200;
    uint32_t chipId_ = uint32_t(HAL_CHIP_MODEL_ID) << 16 | 0x0001;

private:
    void pllControl(uint32_t value)
    {
        bool enable = (value & CLK_PLL_ENABLE) != 0;
        // Only the change from off to on starts the lock time. Enabled at tick 1000 with 200 lock
        // ticks, the PLL is locked from tick 1200, and writing the enable bit again at 1100 does
        // not delay that.
        if (enable && !enabled_)
            lockAt_ = clock().now() + lockTicks_;
        enabled_ = enable;
    }

    std::array<uint32_t, kBlockSize / 4> regs_{};
    bool enabled_ = false;
    Tick lockAt_ = 0;
};

class PsramModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
        case 0x04:
            return dllStatus(offset / 4);
        case 0x0c:
        case 0x10:
        case 0x14:
            return state_.dllCnt[(offset - 0x0c) / 4];
        case 0x18:
            return state_.resetHeld ? PSRAM_CTRL_RESET_HELD : 0;
        case 0x24:
            return state_.lastCommand;
        default:
            return offset < kBlockSize ? plain_[offset / 4] : 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
        case 0x04:
            // A start during or after a training begins the count of status reads again. A write
            // without the start bit changes nothing.
            if (value & PSRAM_DLL_START) {
                dllReads_[offset / 4] = 0;
                dllRunning_[offset / 4] = true;
                state_.dllTrainings++;
            }
            break;
        case 0x0c:
        case 0x10:
        case 0x14:
            state_.dllCnt[(offset - 0x0c) / 4] = value;
            break;
        case 0x18:
            state_.resetHeld = (value & PSRAM_CTRL_RESET_HELD) != 0;
            break;
        case 0x24:
            state_.deviceCommands++;
            state_.lastCommand = value;
            break;
        default:
            if (offset < kBlockSize)
                plain_[offset / 4] = value;
            break;
        }
    }

    void reset() override
    {
        // results_ is not part of this, so results chosen with setDllResults() outlast a power-on.
        state_ = Psram();
        plain_.fill(0);
        dllReads_[0] = dllReads_[1] = 0;
        dllRunning_[0] = dllRunning_[1] = false;
    }

    Psram state_;
    uint32_t results_[2] = {0x2a, 0x2e};

private:
    uint32_t dllStatus(unsigned dll)
    {
        if (!dllRunning_[dll])
            return 0;
        // Progress is counted in polls and not in time: after a start, two reads give 0 and the
        // third gives the done bit with the result. Later reads go on giving it until a new start
        // or a reset.
        if (++dllReads_[dll] < kDllStatusReads)
            return 0;
        return PSRAM_DLL_DONE | (results_[dll] & PSRAM_DLL_RESULT_MASK);
    }

    std::array<uint32_t, kBlockSize / 4> plain_{};
    unsigned dllReads_[2] = {};
    bool dllRunning_[2] = {};
};

/* Reserved words: plain storage, cleared at power-on. */
class CpIdleModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override { return offset < kBlockSize ? words_[offset / 4] : 0; }
    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset < kBlockSize)
            words_[offset / 4] = value;
    }
    void reset() override { words_.fill(0); }

    std::array<uint32_t, kBlockSize / 4> words_{};
};

ClockModel gClock;
PsramModel gPsram;
CpIdleModel gCpIdle;

void powerOn()
{
    gClock.reset();
    gPsram.reset();
    gCpIdle.reset();
    busAttach(REG_AP_CLK_BASE, kBlockSize, &gClock);
    busAttach(REG_PSRAM_CTRL_BASE, kBlockSize, &gPsram);
    busAttach(REG_CP_IDLE_BASE, kBlockSize, &gCpIdle);
}

// Constructed after the models above, as they are defined earlier in the same file, so the hook
// refers to objects that exist.
struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

uint64_t sysClockHz()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gClock.sysClock();
}

bool pllLocked()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gClock.locked();
}

unsigned unlockedSwitches()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gClock.unlockedSwitches_;
}

// An enabled PLL keeps the lock time it was given at its enable; a new nonzero value counts from
// the next one. Zero, however, unlocks it at once.
void setPllLockTicks(Tick ticks)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gClock.lockTicks_ = ticks;
}

// Goes through the model's read(), so the lock bit and the chip ID come out as the bus sees them.
// The offset is in bytes.
uint32_t clockRegister(uint32_t offset)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gClock.read(offset, 4);
}

void setChipId(uint32_t id)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gClock.chipId_ = id;
}

// Returns a copy made under the lock, which later register writes do not change.
Psram psram()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPsram.state_;
}

// Read when the status is polled, so new values show even for a training that is already done.
void setDllResults(uint32_t ds0, uint32_t ds1)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPsram.results_[0] = ds0;
    gPsram.results_[1] = ds1;
}

uint32_t cpIdleWord(uint32_t offset)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gCpIdle.read(offset, 4);
}

} // namespace sim::clocks
