/* Model of the IFC peripheral DMA's two channel managers; see sim_dma.h and
 * hal_dma.h.
 *
 * get-channel hands out the lowest channel that is neither assigned nor
 * enabled and marks it assigned (all ones when none is free). A channel is
 * given back by a control write with the disable bit and request line 0x1F,
 * or by the hardware when a transfer with auto-disable ends. An enabled
 * channel moves bytes between memory and the peripheral on its request line
 * in steps of up to 64 bytes, one tick each. */
#include <array>
#include <map>
#include <mutex>

#include "hal_dma.h"
#include "sim_chip.h"
#include "sim_dma.h"

namespace sim::ifc {

namespace {

// Moves DMA data between host memory and attached peripherals in clock-driven steps. Each channel
// has a 16-byte register window. A control write enables it, schedule() books one clock event, and
// step() copies a chunk and books the next until the count reaches zero. A receiving channel whose
// peripheral has no data books nothing and waits for kick(). The two managers share the class but
// not their channels, and the free functions reach them under the chip lock.
constexpr uint32_t kStepBytes = 64;

struct Channel {
    uint32_t control = 0, start = 0, tc = 0;
    // The first two are the channel's own state. The last two are imposed from outside: stuck only
    // alters the status read, while stalled stops the copying.
    bool enabled = false, assigned = false, stuck = false, stalled = false;
    // Handle of the pending clock event; 0 means none is booked.
    uint64_t event = 0;
};

class IfcModel : public Device {
public:
    explicit IfcModel(unsigned channels) : count_(channels) {}

    uint32_t read(uint32_t offset, unsigned) override
    {
        // This read has a side effect: it claims a channel.
        if (offset == 0)
            return getChannel();
        // Offset 0x24 gives n = 1 and register 0x4, the second channel's status. Offsets below 16
        // wrap n round, so the next test turns them away.
        unsigned n = offset / 16 - 1;
        if (offset < 16 || n >= count_)
            return 0;
        const Channel &c = ch_[n];
        switch (offset % 16) {
        case 0x0: return c.control;
        case 0x4: return (c.enabled || c.stuck ? IFC_STATUS_ENABLED : 0) | IFC_STATUS_FIFO_EMPTY;
        case 0x8: return c.start;
        case 0xc: return c.tc;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        unsigned n = offset / 16 - 1;
        if (offset < 16 || n >= count_)
            return;
        Channel &c = ch_[n];
        switch (offset % 16) {
        case 0x0: writeControl(n, value); break;
        case 0x8: c.start = value; break;
        case 0xc: c.tc = value & IFC_TC_MASK; break;
        default: break;
        }
    }

    void reset() override
    {
        for (Channel &c : ch_) {
            // A stuck setting outlives a power-on; the rest of the channel starts afresh.
            bool stuck = c.stuck;
            c = Channel();
            c.stuck = stuck;
        }
    }

    void attach(unsigned line, Peripheral *p) { peripherals_[line & 0x1f] = p; }
    void kick()
    {
        // schedule() ignores channels that are disabled or already have an event, so kicking them
        // all does no double work.
        for (unsigned n = 0; n < count_; n++)
            schedule(n);
    }
    void setStuck(unsigned n, bool stuck)
    {
        if (n < count_)
            ch_[n].stuck = stuck;
    }
    void setStalled(unsigned n, bool stalled)
    {
        if (n >= count_)
            return;
        ch_[n].stalled = stalled;
        // A stalled step books no successor, so the channel has to be started again here.
        if (!stalled)
            schedule(n);
    }
    void resetChannels()
    {
        for (unsigned n = 0; n < count_; n++) {
            Channel &c = ch_[n];
            // The assigned flag stays as it was, so assigned() gives the same count before and
            // after.
            disable(c);
            c.tc = 0;
            c.stalled = false;
        }
    }
    unsigned assigned() const
    {
        unsigned k = 0;
        for (unsigned n = 0; n < count_; n++)
            k += ch_[n].assigned ? 1 : 0;
        return k;
    }

private:
    uint32_t getChannel()
    {
        for (unsigned n = 0; n < count_; n++) {
            if (!ch_[n].assigned && !ch_[n].enabled) {
                ch_[n].assigned = true;
                return n;
            }
        }
        return 0xffffffffu;
    }

    void writeControl(unsigned n, uint32_t value)
    {
        Channel &c = ch_[n];
        if (value & IFC_CONTROL_FLUSH)
            value &= ~IFC_CONTROL_FLUSH; /* the FIFO is always drained at once here */
        // The enable and disable bits are not kept, so they read back as 0 here; the status
        // register tells whether the channel runs.
        c.control = value & ~(IFC_CONTROL_ENABLE | IFC_CONTROL_DISABLE);
        // Disable wins when both bits are set. With any other request line the channel stops but
        // stays assigned.
        if (value & IFC_CONTROL_DISABLE) {
            disable(c);
            if (IFC_CONTROL_REQ(value) == IFC_REQ_NONE)
                c.assigned = false;
            return;
        }
        // A zero count starts nothing, so the count must be written before the control register.
        if ((value & IFC_CONTROL_ENABLE) && c.tc != 0) {
            c.enabled = true;
            schedule(n);
        }
    }

    void disable(Channel &c)
    {
        // Without the cancel, an old event could step a transfer started later on this channel.
        if (c.event != 0)
            clock().cancel(c.event);
        c.event = 0;
        c.enabled = false;
    }

    void schedule(unsigned n)
    {
        Channel &c = ch_[n];
        // At most one event per channel; a second would double its speed.
        if (!c.enabled || c.event != 0)
            return;
        c.event = clock().schedule(clock().now() + 1, [this, n] {
            // Cleared before step(), or schedule() would see an event still pending and the
            // transfer would end after one chunk.
            ch_[n].event = 0;
            step(n);
        });
    }

    void step(unsigned n)
    {
        Channel &c = ch_[n];
        if (!c.enabled || c.stalled)
            return;
        bool rx = (c.control & (1u << 8)) != 0; /* odd request lines receive */
        auto it = peripherals_.find(IFC_CONTROL_REQ(c.control));
        Peripheral *p = it != peripherals_.end() ? it->second : nullptr;
        // A count of 150 moves as 64, 64 and 22 bytes over three ticks if the peripheral keeps up.
        uint32_t chunk = c.tc < kStepBytes ? c.tc : kStepBytes;
        // The 32-bit start value is used as a host address, so buffers must lie in the low 4 GiB.
        auto *mem = reinterpret_cast<uint8_t *>(uintptr_t(c.start));
        if (rx) {
            size_t got = chunk;
            // produce() may return less than asked, even 0, but must not return more, or the count
            // would wrap. With no peripheral, zeros are received and sent bytes are dropped, so
            // the transfer still completes.
            if (p != nullptr)
                got = p->produce(mem, chunk);
            else
                for (uint32_t i = 0; i < chunk; i++)
                    mem[i] = 0;
            chunk = uint32_t(got);
        } else if (p != nullptr) {
            p->consume(mem, chunk);
        }
        c.start += chunk;
        c.tc -= chunk;
        if (c.tc == 0) {
            // The channel is marked finished before the peripheral is told.
            c.enabled = false;
            if (c.control & IFC_CONTROL_AUTO_DISABLE)
                c.assigned = false;
            if (p != nullptr)
                p->transferDone(rx);
            return;
        }
        if (chunk != 0)
            schedule(n);
    }

    unsigned count_;
    // Sized for the AP manager and used by both, so count_ must not exceed it.
    std::array<Channel, HAL_IFC_AP_HW_CHANNELS> ch_{};
    std::map<unsigned, Peripheral *> peripherals_;
};

IfcModel gAon(HAL_IFC_AON_HW_CHANNELS);
IfcModel gAp(HAL_IFC_AP_HW_CHANNELS);

IfcModel &model(Manager m) { return m == Manager::AlwaysOn ? gAon : gAp; }

void powerOn()
{
    gAon.reset();
    gAp.reset();
    busAttach(REG_IFC_AON_BASE, REG_IFC_SIZE, &gAon);
    busAttach(REG_IFC_AP_BASE, REG_IFC_SIZE, &gAp);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void attach(Manager mgr, unsigned requestLine, Peripheral *peripheral)
{
    std::lock_guard<ChipLock> lock(chipLock());
    model(mgr).attach(requestLine, peripheral);
}

void kick(Manager mgr)
{
    std::lock_guard<ChipLock> lock(chipLock());
    model(mgr).kick();
}

void setStalled(Manager mgr, unsigned channel, bool stalled)
{
    std::lock_guard<ChipLock> lock(chipLock());
    model(mgr).setStalled(channel, stalled);
}

void resetChannels(Manager mgr)
{
    std::lock_guard<ChipLock> lock(chipLock());
    model(mgr).resetChannels();
}

void setStuck(Manager mgr, unsigned channel, bool stuck)
{
    std::lock_guard<ChipLock> lock(chipLock());
    model(mgr).setStuck(channel, stuck);
}

unsigned assignedCount(Manager mgr)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return model(mgr).assigned();
}

} // namespace sim::ifc
