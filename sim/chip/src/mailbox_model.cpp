/* Model of the mailbox block: plain words; see sim_mailbox.h. */
#include <array>
#include <mutex>

#include "hal_mailbox.h"
#include "sim_chip.h"
#include "sim_mailbox.h"

namespace sim::mailbox {

namespace {

class MailboxModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override { return offset / 4 < words_.size() ? words_[offset / 4] : 0; }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset / 4 < words_.size())
            words_[offset / 4] = value;
    }

    void reset() override { words_.fill(0); }

    uint32_t &word(unsigned n) { return words_[HAL_MAILBOX_WORD_OFFSET(n) / 4]; }

private:
    std::array<uint32_t, REG_MAILBOX_SIZE / 4> words_{};
};

MailboxModel gModel;

void powerOn()
{
    gModel.reset();
    busAttach(REG_MAILBOX_BASE, REG_MAILBOX_SIZE, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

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

} // namespace sim::mailbox
