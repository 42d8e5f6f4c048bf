/* Model of the mailbox block: mail words and interrupt groups; see
 * sim_mailbox.h. */
#include <array>
#include <mutex>

#include "hal_mailbox.h"
#include "sim_chip.h"
#include "sim_mailbox.h"

namespace sim::mailbox {

namespace {

// Group registers fill the block up to here, one stride per group; offsets from here on are mail
// words.
constexpr uint32_t kGroupsEnd = HAL_MAILBOX_GROUP_COUNT * HAL_MAILBOX_GROUP_STRIDE;

// A set mask bit holds an interrupt back from the line but does not stop it from becoming pending.
struct Group {
    uint32_t pending = 0;
    uint32_t mask = 0;
    RaiseHook hook = nullptr; /* wiring, kept across power cycles */
};

// Register accesses and the functions at the end of the file work on the same words and groups, so
// an interrupt raised either way has the same effect. Changes to pending or mask bits are followed
// by updateLine().
class MailboxModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        if (offset < kGroupsEnd)
            return readGroupRegister(groups_[offset / HAL_MAILBOX_GROUP_STRIDE], offset % HAL_MAILBOX_GROUP_STRIDE);
        // words_ spans the whole block, so the index is the plain offset / 4 with no group area
        // subtracted. Beyond the block reads give 0 and writes are dropped.
        return offset / 4 < words_.size() ? words_[offset / 4] : 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset < kGroupsEnd) {
            writeGroupRegister(offset / HAL_MAILBOX_GROUP_STRIDE, offset % HAL_MAILBOX_GROUP_STRIDE, value);
            return;
        }
        if (offset / 4 < words_.size())
            words_[offset / 4] = value;
    }

    void reset() override
    {
        words_.fill(0);
        for (Group &g : groups_) {
            g.pending = 0;
            g.mask = 0;
        }
        updateLine();
    }

    // Does not check n; callers test valid() first.
    uint32_t &word(unsigned n) { return words_[HAL_MAILBOX_WORD_OFFSET(n) / 4]; }
    Group *group(unsigned n) { return n < groups_.size() ? &groups_[n] : nullptr; }

    void raise(unsigned n, uint32_t bits)
    {
        Group &g = groups_[n];
        // Pending bits and line are updated before the hook runs, so the hook sees the new state.
        // It gets the bits of this call, even if masked or already pending: with 0x1 pending,
        // raising 0x3 passes 0x3.
        g.pending |= bits;
        updateLine();
        if (bits != 0 && g.hook != nullptr)
            g.hook(bits);
    }

    void clear(unsigned n, uint32_t bits)
    {
        groups_[n].pending &= ~bits;
        updateLine();
    }

private:
    static uint32_t readGroupRegister(const Group &g, uint32_t reg)
    {
        switch (reg) {
        case HAL_MAILBOX_REG_INTGR:
            return g.pending;
        case HAL_MAILBOX_REG_INTMR:
            return g.mask;
        case HAL_MAILBOX_REG_INTSR:
            // With pending 0x6 and mask 0x2, INTSR reads 0x4, the bits that get through, and
            // INTMSR 0x2, those held back.
            return g.pending & ~g.mask;
        case HAL_MAILBOX_REG_INTMSR:
            return g.pending & g.mask;
        default:
            return 0;
        }
    }

    // The set and clear registers act only on the one bits written, so neither disturbs other
    // pending bits. Writes to the remaining registers are ignored.
    void writeGroupRegister(unsigned n, uint32_t reg, uint32_t value)
    {
        switch (reg) {
        case HAL_MAILBOX_REG_INTSTR:
            raise(n, value);
            break;
        case HAL_MAILBOX_REG_INTCR:
            clear(n, value);
            break;
        case HAL_MAILBOX_REG_INTMR:
            groups_[n].mask = value;
            // Unmasking a bit that is already pending raises the line at once.
            updateLine();
            break;
        default:
            break;
        }
    }

    /* Only group 0 has a line on this processor's interrupt controller. */
    void updateLine()
    {
        const Group &g = groups_[HAL_MAILBOX_GROUP_AP];
        // The line is a level: it stays up until the last unmasked pending bit is cleared or
        // masked.
        irqSetLevel(HAL_SYSIRQ_MAILBOX_AP, (g.pending & ~g.mask) != 0);
    }

    std::array<uint32_t, REG_MAILBOX_SIZE / 4> words_{};
    std::array<Group, HAL_MAILBOX_GROUP_COUNT> groups_{};
};

// Never destroyed: the modem's thread may still look at the mailbox while the
// host program's static objects are torn down at exit.
MailboxModel &gModel = *new MailboxModel;

void powerOn()
{
    gModel.reset();
    busAttach(REG_MAILBOX_BASE, REG_MAILBOX_SIZE, &gModel);
}

// Registers powerOn() during static initialisation, after gModel above has been made.
struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

// Compares addresses, so the limit is the last mail word, not the end of the array.
bool valid(unsigned n) { return HAL_MAILBOX_WORD_ADDRESS(n) <= REG_MAILBOX_WORDS_LAST; }

} // namespace

uint32_t mailWord(unsigned n)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return valid(n) ? gModel.word(n) : 0;
}

void setMailWord(unsigned n, uint32_t value)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (valid(n))
        gModel.word(n) = value;
}

uint32_t pending(unsigned group)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Group *g = gModel.group(group);
    return g != nullptr ? g->pending : 0;
}

uint32_t mask(unsigned group)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Group *g = gModel.group(group);
    return g != nullptr ? g->mask : 0;
}

// Takes the chip lock and holds it while the group's hook runs. A group that does not exist is
// ignored.
void raise(unsigned group, uint32_t bits)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (gModel.group(group) != nullptr)
        gModel.raise(group, bits);
}

void clear(unsigned group, uint32_t bits)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (gModel.group(group) != nullptr)
        gModel.clear(group, bits);
}

void setRaiseHook(unsigned group, RaiseHook hook)
{
    std::lock_guard<ChipLock> lock(chipLock());
    Group *g = gModel.group(group);
    if (g != nullptr)
        g->hook = hook;
}

} // namespace sim::mailbox
