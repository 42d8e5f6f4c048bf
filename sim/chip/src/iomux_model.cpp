/* Model of the pad registers; see sim_iomux.h. */
#include <array>
#include <mutex>

#include "hal_iomux.h"
#include "sim_chip.h"
#include "sim_iomux.h"

namespace sim::iomux {

namespace {

// Keeps three blocks of pad registers as plain memory that firmware reaches over the bus and other
// code through reg(). The blocks hold a reference to one write counter, so writes() gives their
// total since power-on.
constexpr uint32_t kBlockSize = 0x1000;

/* One block of plain registers. */
class RegisterBlock : public Device {
public:
    explicit RegisterBlock(uint64_t &writes) : writes_(writes) {}

    uint32_t read(uint32_t offset, unsigned) override { return offset < kBlockSize ? regs_[offset / 4] : 0; }
    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset >= kBlockSize)
            return;
        // Dividing by 4 sends any offset within a word to that word.
        regs_[offset / 4] = value;
        writes_++;
    }
    void reset() override { regs_.fill(0); }

private:
    uint64_t &writes_;
    std::array<uint32_t, kBlockSize / 4> regs_{};
};

uint64_t gWrites = 0;
RegisterBlock gPads(gWrites);
RegisterBlock gAnalog(gWrites);
RegisterBlock gAonPads(gWrites);

struct Mapping {
    uint32_t base;
    RegisterBlock *block;
};
const Mapping kMappings[] = {
    {REG_IOMUX_BASE, &gPads},
    {REG_IOMUX_ANA_BASE, &gAnalog},
    {REG_AON_IOMUX_BASE, &gAonPads},
};

void powerOn()
{
    gWrites = 0;
    for (const Mapping &m : kMappings) {
        m.block->reset();
        busAttach(m.base, kBlockSize, m.block);
    }
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

uint32_t reg(uint32_t address)
{
    std::lock_guard<ChipLock> lock(chipLock());
    for (const Mapping &m : kMappings) {
        // Comparing the difference avoids computing the block's end, which could overflow for a
        // high base.
        if (address >= m.base && address - m.base < kBlockSize)
            return m.block->read(address - m.base, 4);
    }
    // An address outside the three blocks reads as 0.
    return 0;
}

uint64_t writes()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gWrites;
}

void powerDownPadBlock()
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Only the main pad block is cleared; the other two and the write count keep their values.
    gPads.reset();
}

} // namespace sim::iomux
