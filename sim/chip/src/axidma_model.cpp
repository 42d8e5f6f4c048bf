/* Model of the AXI DMA engine; see sim_dma.h and hal_dma.h. */
#include <array>
#include <mutex>

#include "hal_dma.h"
#include "sim_chip.h"
#include "sim_dma.h"

namespace sim::axidma {

namespace {

// Moves bytes for up to HAL_AXIDMA_HW_CHANNELS channels in timed bursts on the simulated clock. A
// rising START bit in a channel's configuration marks it running. A burst is then queued as soon
// as its request condition holds, and each burst copies, counts down and either queues the next or
// finishes. Register accesses arrive through the bus and peripheral requests through setRequest;
// both act on one global model. Status bits that interrupt are gathered per channel and drive a
// single interrupt line.
constexpr uint32_t kChannelBase = 0x40;
constexpr uint32_t kChannelStride = 0x40;

// The programmed addresses stay as written during a transfer; progress lives in moved, while count
// runs down. A nonzero event is the clock's handle for the one queued burst, so zero means nothing
// is pending.
struct Channel {
    uint32_t conf = 0, map = 0, saddr = 0, daddr = 0, count = 0, countp = 0, status = 0;
    uint32_t moved = 0; /* bytes moved since the start */
    // Kept apart from status because a status bit is set even when its interrupt is disabled, and
    // then it must not drive the line.
    uint32_t raised = 0; /* status bits that interrupt */
    uint64_t event = 0;
    bool stuck = false;
    unsigned bursts = 0;
};

class AxidmaModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        if (offset >= kChannelBase) {
            // Offset 0x98 gives (0x98 - 0x40) / 0x40 = channel 1 with remainder 0x18, its status
            // register. Offsets beyond the last channel read as 0.
            unsigned n = (offset - kChannelBase) / kChannelStride;
            return n < ch_.size() ? readChannel(ch_[n], (offset - kChannelBase) % kChannelStride) : 0;
        }
        switch (offset) {
        case 0x00: return gconf_;
        case 0x0c: return irqStatus();
        case 0x10: return requests_;
        case 0x20: return distr_;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset >= kChannelBase) {
            unsigned n = (offset - kChannelBase) / kChannelStride;
            if (n < ch_.size())
                writeChannel(n, (offset - kChannelBase) % kChannelStride, value);
            return;
        }
        switch (offset) {
        case 0x00: gconf_ = value; break;
        // The line depends on this mask, so a cause that is already raised can assert or drop the
        // interrupt here.
        case 0x20: distr_ = value; updateLine(); break;
        default: break;
        }
    }

    void reset() override
    {
        /* The power-on emptied the clock's queue. */
        for (Channel &c : ch_)
            c = Channel();
        // Clearing the mask before updateLine makes the line go low.
        gconf_ = distr_ = requests_ = 0;
        updateLine();
    }

    void setRequest(unsigned line, bool pending)
    {
        // Shifting a 32-bit value by 32 or more is undefined, so such lines are ignored.
        if (line >= 32)
            return;
        if (pending)
            requests_ |= 1u << line;
        else
            requests_ &= ~(1u << line);
        // Every channel is offered the request, and scheduleBurst skips those that are not
        // running, already queued or waiting for another line. Withdrawing a request cancels
        // nothing, because burst checks again when it fires.
        if (pending) {
            for (unsigned n = 0; n < ch_.size(); n++)
                scheduleBurst(n);
        }
    }

    void setStuck(unsigned n, bool stuck)
    {
        if (n < ch_.size())
            ch_[n].stuck = stuck;
    }
    unsigned bursts(unsigned n) { return n < ch_.size() ? ch_[n].bursts : 0; }

private:
    static uint32_t readChannel(const Channel &c, uint32_t reg)
    {
        switch (reg) {
        case 0x00: return c.conf;
        case 0x04: return c.map;
        case 0x08: return c.saddr;
        case 0x0c: return c.daddr;
        case 0x10: return c.count;
        case 0x14: return c.countp;
        case 0x18: return c.status;
        default: return 0;
        }
    }

    void writeChannel(unsigned n, uint32_t reg, uint32_t value)
    {
        Channel &c = ch_[n];
        switch (reg) {
        case 0x00: writeConf(n, value); break;
        // Keeps two five-bit fields, bits 0 to 4 and 8 to 12.
        case 0x04: c.map = value & 0x1f1fu; break;
        case 0x08: c.saddr = value; break;
        case 0x0c: c.daddr = value; break;
        case 0x10: c.count = value; break;
        case 0x14: c.countp = value; break;
        case 0x18:
            /* Write 1 to clear; the running bit is the engine's. */
            c.status &= ~(value & ~AXIDMA_STATUS_RUNNING);
            // An acknowledged status bit stops interrupting too, while causes not yet cleared hold
            // the line.
            c.raised &= c.status;
            updateLine();
            break;
        default: break;
        }
    }

    void writeConf(unsigned n, uint32_t value)
    {
        Channel &c = ch_[n];
        bool wasStarted = c.conf & AXIDMA_CONF_START;
        // REQ_SEEN belongs to the engine, so the written value cannot set or clear it.
        c.conf = (value & ~AXIDMA_CONF_REQ_SEEN) | (c.conf & AXIDMA_CONF_REQ_SEEN);
        bool start = value & AXIDMA_CONF_START;
        if (start && !wasStarted) {
            // The engine enable is looked at only on this rising edge. START stays set in the
            // register, so enabling the engine later needs START dropped and raised again to
            // begin.
            if (!(gconf_ & AXIDMA_GCONF_ENABLE))
                return;
            c.conf &= ~AXIDMA_CONF_REQ_SEEN;
            // Only the progress offset restarts; count is not reloaded and continues from its
            // current value. A start with count 0 makes one empty burst and finishes.
            c.moved = 0;
            c.status = (c.status & ~AXIDMA_STATUS_RUNNING) | AXIDMA_STATUS_RUNNING;
            scheduleBurst(n);
        } else if (!start && wasStarted && (c.status & AXIDMA_STATUS_RUNNING)) {
            // A stuck channel refuses to stop: START is put back because conf has already taken
            // the new value, and the queued burst stays. Clearing stuck later does not stop it by
            // itself; another stop write is needed.
            if (c.stuck) {
                c.conf |= AXIDMA_CONF_START;
                return;
            }
            halt(c);
        }
    }

    // Leaves count and moved as they are and raises no finish status, so a stopped transfer still
    // shows how much was left.
    void halt(Channel &c)
    {
        if (c.event != 0)
            clock().cancel(c.event);
        c.event = 0;
        c.status &= ~AXIDMA_STATUS_RUNNING;
        c.conf &= ~AXIDMA_CONF_START;
    }

    // Memory-to-memory channels and forced transfers need no request line; others wait until their
    // line is pending.
    bool requestReady(const Channel &c) const
    {
        uint32_t req = AXIDMA_MAP_REQ(c.map);
        return req == AXIDMA_REQ_NONE || (c.conf & AXIDMA_CONF_FORCE_TRANS) || (requests_ & (1u << req));
    }

    void scheduleBurst(unsigned n)
    {
        Channel &c = ch_[n];
        if (!(c.status & AXIDMA_STATUS_RUNNING) || c.event != 0 || !requestReady(c))
            return;
        uint32_t bytes = c.countp < c.count ? c.countp : c.count;
        // 64 bytes take 64 / 16 + 1 = 5 ticks. The added tick keeps even an empty burst in the
        // future.
        Tick ticks = bytes / 16 + 1;
        c.event = clock().schedule(clock().now() + ticks, [this, n] {
            // The handle is spent once the callback runs; it must be zero before burst, or
            // scheduleBurst would refuse to queue the next one.
            ch_[n].event = 0;
            burst(n);
        });
    }

    void burst(unsigned n)
    {
        Channel &c = ch_[n];
        // Conditions may have changed since queuing. When two channels share a line, the first
        // burst takes the request and the second returns here until the line is raised again.
        if (!(c.status & AXIDMA_STATUS_RUNNING) || !requestReady(c))
            return;
        uint32_t req = AXIDMA_MAP_REQ(c.map);
        if (req != AXIDMA_REQ_NONE && !(c.conf & AXIDMA_CONF_FORCE_TRANS)) {
            // The request is consumed before copying, so one raised during the copy is not wiped
            // out.
            requests_ &= ~(1u << req);
            c.conf |= AXIDMA_CONF_REQ_SEEN;
        }
        // With count 100 and countp 32 the bursts move 32, 32, 32 and 4 bytes.
        uint32_t bytes = c.countp < c.count ? c.countp : c.count;
        copy(c, bytes);
        c.count -= bytes;
        c.bursts++;
        c.status |= AXIDMA_STATUS_PART_FINISHED;
        if (c.conf & AXIDMA_CONF_PART_FINISH_IE)
            c.raised |= AXIDMA_STATUS_PART_FINISHED;
        if (c.count == 0) {
            c.status |= AXIDMA_STATUS_FINISHED;
            c.status &= ~AXIDMA_STATUS_RUNNING;
            // START drops by itself, so the next write that sets it is seen as a rising edge.
            c.conf &= ~AXIDMA_CONF_START;
            if (c.conf & AXIDMA_CONF_FINISH_IE)
                c.raised |= AXIDMA_STATUS_FINISHED;
        } else {
            scheduleBurst(n);
        }
        updateLine();
    }

    /* Elements of the configured width; a fixed address stays on its first
     * element (a peripheral's data register). A peripheral's register is
     * read or written through its model, memory directly. */
    static void copy(Channel &c, uint32_t bytes)
    {
        // Bits 1 and 2 of conf choose 1, 2, 4 or 8 bytes.
        uint32_t width = 1u << ((c.conf >> 1) & 3u);
        // Decided once from the start addresses, so a burst must not cross between registers and
        // memory. Memory addresses are used directly as host pointers and must fit in 32 bits.
        const bool fromRegister = busHasDevice(c.saddr), toRegister = busHasDevice(c.daddr);
        for (uint32_t i = 0; i < bytes; i++) {
            // With width 4, moved 4 and i 1, element is 4 and within is 1: a stepping address adds
            // 5, a fixed one adds 1.
            uint32_t element = (c.moved + i) / width * width, within = (c.moved + i) % width;
            uint32_t s = c.saddr + ((c.conf & AXIDMA_CONF_SADDR_FIX) ? within : element + within);
            uint32_t d = c.daddr + ((c.conf & AXIDMA_CONF_DADDR_FIX) ? within : element + within);
            const uint8_t byte = fromRegister ? uint8_t(busModelRead(s, 1))
                                              : *reinterpret_cast<volatile uint8_t *>(uintptr_t(s));
            if (toRegister)
                busModelWrite(d, byte, 1);
            else
                *reinterpret_cast<volatile uint8_t *>(uintptr_t(d)) = byte;
        }
        c.moved += bytes;
    }

    uint32_t irqStatus() const
    {
        uint32_t bits = 0;
        for (unsigned n = 0; n < ch_.size(); n++) {
            if (ch_[n].raised != 0)
                bits |= 1u << n;
        }
        return bits;
    }

    // The mask gates only the line; the interrupt status register still shows raised channels that
    // are masked out.
    void updateLine() { irqSetLevel(HAL_SYSIRQ_AXIDMA, (irqStatus() & distr_ & 0x3fu) != 0); }

    std::array<Channel, HAL_AXIDMA_HW_CHANNELS> ch_{};
    uint32_t gconf_ = 0, distr_ = 0, requests_ = 0;
};

AxidmaModel gModel;

void powerOn()
{
    gModel.reset();
    // Attaching again at the same base replaces the mapping, so repeated power-ons do not pile up
    // entries.
    busAttach(REG_AXIDMA_BASE, REG_AXIDMA_SIZE, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void setRequest(unsigned line, bool pending)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.setRequest(line, pending);
}

void setStuck(unsigned channel, bool stuck)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.setStuck(channel, stuck);
}

unsigned burstsServed(unsigned channel)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.bursts(channel);
}

} // namespace sim::axidma
