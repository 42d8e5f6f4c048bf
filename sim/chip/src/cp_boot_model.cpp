/* The system-control words of the modem's start and the LZMA decoder; see
 * sim_cp_boot.h. */
#include <lzma.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "hal_chip.h"
#include "hal_cp_boot.h"
#include "hal_lzma.h"
#include "sim_chip.h"
#include "sim_dma.h"
#include "sim_cp_boot.h"

namespace sim {

namespace {

using Lock = std::lock_guard<ChipLock>;

// Both windows work on one shared State. Adding base_ to the offset gives the full address, so a
// register is matched by the same case whichever window the access came through.
class SysCtrlModel : public Device {
public:
    /* Offsets from REG_SYS_CTRL_BASE (two windows attach the same model). */
    explicit SysCtrlModel(uint32_t base) : base_(base) {}

    // The reset and clock words read back at their set and enable addresses; the clear and disable
    // addresses read 0.
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (base_ + offset) {
        case REG_SYS_CTRL_AP_RESET_SET:
            return state().reset;
        case REG_SYS_CTRL_AP_CLOCK_ENABLE:
            return state().clock;
        case REG_SYS_CTRL_PSM_TIME:
            return state().psmTime;
        case REG_SYS_CTRL_CP_CONTROL:
            return state().cpControl;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        State &s = state();
        switch (base_ + offset) {
        case REG_SYS_CTRL_CP_RESET_CLEAR:
            // Holds the last value written and does not gather bits. It is stored before the hook
            // runs, inside the same register write.
            s.cpResetCleared = value;
            if (s.hook)
                s.hook(value);
            break;
        case REG_SYS_CTRL_AP_RESET_SET:
            // Set and clear are separate addresses, so a write touches just the bits that are 1 in
            // it: from 0x5, setting 0x2 gives 0x7, and then clearing 0x1 gives 0x6.
            s.reset |= value;
            break;
        case REG_SYS_CTRL_AP_RESET_CLEAR:
            s.reset &= ~value;
            break;
        case REG_SYS_CTRL_AON_AHB_RESET_SET:
            // A pulse and not a level: nothing is left held in reset, but the always-on manager's
            // channels are reset and the pulse is counted.
            if (value & SYS_CTRL_SET_AON_AHB_RST_ID_SYS) {
                s.aonAhbResets++;
                ifc::resetChannels(ifc::Manager::AlwaysOn);
            }
            break;
        case REG_SYS_CTRL_AP_CLOCK_ENABLE:
            s.clock |= value;
            break;
        case REG_SYS_CTRL_AP_CLOCK_DISABLE:
            s.clock &= ~value;
            break;
        case REG_SYS_CTRL_PSM_TIME:
            s.psmTime = value;
            break;
        default: /* the modem's control register is the modem's to write */
            break;
        }
    }

    struct State {
        uint32_t reset = 0;
        uint32_t clock = 0;
        uint32_t psmTime = 0;
        uint32_t cpControl = 0;
        uint32_t cpResetCleared = 0;
        unsigned aonAhbResets = 0;
        sysctrl::CpResetClearHook hook;
    };
    // Built at the first call and never freed, so it can be used during static construction and
    // until the program ends.
    static State &state()
    {
        static State *s = [] {
            HostAllocScope host;
            return new State();
        }();
        return *s;
    }

private:
    uint32_t base_;
};

SysCtrlModel gSysCtrlLow(REG_SYS_CTRL_BASE);
SysCtrlModel gSysCtrlReserved(REG_SYS_CTRL_PSM_TIME);

/* Where the decoder reaches: on-chip SRAM and external RAM. */
bool reachable(uint32_t address, uint32_t size)
{
#ifdef SIM_SANITIZE
    /* The firmware's heap is the sanitizer's there, outside the chip's RAM. */
    return address != 0 && uint64_t(address) + size <= 0x100000000ull;
#endif
    // Written so that no sum can wrap: size <= length is tested before length - size is taken. For
    // a start of 0x1000 and a length of 0x100, address 0x10f0 with size 0x20 fails, as 0xf0 is
    // more than 0xe0.
    auto inside = [&](uint32_t start, uint32_t length) {
        return address >= start && size <= length && address - start <= length - size;
    };
    // A block must lie wholly in one of the two memories.
    return inside(CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE) || inside(CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE);
}

// The firmware sets addresses, sizes and mode first and writes the start value last. The whole
// decode runs inside that write, so the status is final when the write returns.
class LzmaModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return ctrl_;
        case 0x04:
            return status_;
        case 0x10:
            return sizes_;
        case 0x14:
            return inSize_;
        case 0x18:
            return mode_;
        case 0x34:
            return crc_;
        case 0x40:
            return inAddr_;
        case 0x44:
            return outAddr_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
            ctrl_ = value;
            // The whole word must equal the start value; with other bits added it is stored but
            // starts nothing.
            if (value == LZMA_CTRL_START)
                run();
            break;
        case 0x04:
            // Stored as written, so firmware can clear the old result before the next start.
            status_ = value;
            break;
        case 0x10:
            sizes_ = value;
            break;
        case 0x14:
            inSize_ = value;
            break;
        case 0x18:
            mode_ = value;
            break;
        case 0x40:
            inAddr_ = value;
            break;
        case 0x44:
            outAddr_ = value;
            break;
        default:
            break;
        }
    }

    // The counts and the pending forced failures go too, so failNext() has to be called after the
    // power-on it is meant for.
    void reset() override
    {
        ctrl_ = status_ = sizes_ = inSize_ = mode_ = crc_ = inAddr_ = outAddr_ = 0;
        done_ = failed_ = failNext_ = 0;
    }

    unsigned done_ = 0, failed_ = 0, failNext_ = 0;

private:
    static constexpr uint32_t kStatusFailed = 2;

    void run()
    {
        bool ok = decode();
        status_ = ok ? LZMA_STATUS_DONE : kStatusFailed;
        (ok ? done_ : failed_)++;
    }

    bool decode()
    {
        const SysCtrlModel::State &gates = SysCtrlModel::state();
        // The decoder needs its clock on and its reset released. This comes before the forced
        // failure, so a start with the gates wrong does not use one up.
        if ((gates.clock & SYS_CTRL_MODULE_LZMA) == 0 || (gates.reset & SYS_CTRL_MODULE_LZMA) != 0)
            return false;
        if (failNext_ > 0) {
            failNext_--;
            return false;
        }
        uint32_t outSize = sizes_ & LZMA_SIZE_MASK;
        uint32_t dict = (sizes_ & LZMA_DICT_MASK) >> LZMA_DICT_SHIFT;
        uint32_t inSize = inSize_ & LZMA_SIZE_MASK;
        if (mode_ != LZMA_MODE_MEMORY || !reachable(inAddr_, inSize) || !reachable(outAddr_, outSize))
            return false;
        lzma_options_lzma options;
        // A nonzero return means the preset failed. Raw LZMA data has no header, so the literal
        // and position settings come from preset 6, and the block must have been packed with the
        // same ones.
        if (lzma_lzma_preset(&options, 6))
            return false;
        // Raises a smaller dictionary size, 0 included, to the library's minimum.
        options.dict_size = dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict;
        lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        HostAllocScope host;
        size_t inPos = 0, outPos = 0;
        auto *in = reinterpret_cast<const uint8_t *>(uintptr_t(inAddr_));
        auto *out = reinterpret_cast<uint8_t *>(uintptr_t(outAddr_));
        /* Room for more than the block holds: the decoder reads the end
         * marker only with output space left, and a block that unpacks to
         * more than its size is as corrupt as one that unpacks to less. */
        std::vector<uint8_t> scratch(outSize + 1);
        lzma_ret ret = lzma_raw_buffer_decode(filters, nullptr, in, &inPos, inSize, scratch.data(), &outPos,
                                              scratch.size());
        // With an outSize of 4096 the scratch holds 4097 bytes, so a block that unpacks to 4097 is
        // seen to be too long and not cut off.
        if (ret != LZMA_OK || outPos != outSize)
            return false;
        // The output is written after the decode has succeeded in full, so a failed block leaves
        // it and the CRC as they were. The input has been read by then, so the two may overlap.
        memcpy(out, scratch.data(), outSize);
        crc_ = lzma_crc32(out, outSize, 0);
        return true;
    }

    uint32_t ctrl_ = 0, status_ = 0, sizes_ = 0, inSize_ = 0, mode_ = 0, crc_ = 0, inAddr_ = 0, outAddr_ = 0;
};

LzmaModel gLzma;

void powerOn()
{
    HostAllocScope host;
    SysCtrlModel::State &s = SysCtrlModel::state();
    // The hook and the count of always-on resets are not cleared, so they carry over from one
    // power-on to the next.
    s.reset = s.clock = s.psmTime = s.cpControl = s.cpResetCleared = 0;
    gLzma.reset();
    busAttach(REG_SYS_CTRL_BASE, REG_SYS_CTRL_LOW_SIZE, &gSysCtrlLow);
    busAttach(REG_SYS_CTRL_PSM_TIME, REG_SYS_CTRL_RESERVED_SIZE, &gSysCtrlReserved);
    busAttach(REG_LZMA_BASE, 0x1000, &gLzma);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

namespace sysctrl {

// An empty hook turns the call off, as the register write tests it first.
void setCpResetClearHook(const CpResetClearHook &hook)
{
    Lock lock(chipLock());
    HostAllocScope host;
    SysCtrlModel::state().hook = hook;
}

unsigned aonAhbResets()
{
    Lock lock(chipLock());
    return SysCtrlModel::state().aonAhbResets;
}

// Plays the modem's side: the firmware can read this word, but its own writes to it are dropped.
void setCpControl(uint32_t value)
{
    Lock lock(chipLock());
    SysCtrlModel::state().cpControl = value;
}

uint32_t cpControl()
{
    Lock lock(chipLock());
    return SysCtrlModel::state().cpControl;
}

uint32_t psmTimeWord()
{
    Lock lock(chipLock());
    return SysCtrlModel::state().psmTime;
}

uint32_t cpResetCleared()
{
    Lock lock(chipLock());
    return SysCtrlModel::state().cpResetCleared;
}

bool lzmaClockOn()
{
    Lock lock(chipLock());
    return (SysCtrlModel::state().clock & SYS_CTRL_MODULE_LZMA) != 0;
}

bool lzmaInReset()
{
    Lock lock(chipLock());
    return (SysCtrlModel::state().reset & SYS_CTRL_MODULE_LZMA) != 0;
}

} // namespace sysctrl

namespace lzma {

// Replaces what is left of an earlier count and does not add to it.
void failNext(unsigned count)
{
    Lock lock(chipLock());
    gLzma.failNext_ = count;
}

unsigned blocksDone()
{
    Lock lock(chipLock());
    return gLzma.done_;
}

// Counts every start that failed since power-on, whether forced, gated off, out of reach or
// corrupt.
unsigned blocksFailed()
{
    Lock lock(chipLock());
    return gLzma.failed_;
}

} // namespace lzma

} // namespace sim
