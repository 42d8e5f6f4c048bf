/* Model of the SPI masters and the devices on their chip selects; see
 * sim_spi.h and hal_spi.h. */
#include <deque>
#include <mutex>

#include "hal_spi.h"
#include "sim_chip.h"
#include "sim_dma.h"
#include "sim_kernel.h"
#include "sim_spi.h"

namespace sim::spi {

uint32_t LoopbackDevice::exchange(uint32_t out, unsigned bits)
{
    received.push_back(out);
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    return ~out & mask;
}

NorFlashDevice::NorFlashDevice(uint32_t bytes) : memory(bytes, 0xFF) {}

namespace {

/* The address length of a command: the 4-byte forms, else three bytes. */
unsigned addressBytes(uint8_t op) { return op == 0x13 || op == 0x12 || op == 0x21 ? 4 : 3; }

} // namespace

uint32_t NorFlashDevice::addressOf() const
{
    uint32_t a = 0;
    for (unsigned i = 1; i <= addressBytes(cmd_[0]); i++)
        a = a << 8 | cmd_[i];
    return a % memory.size();
}

uint32_t NorFlashDevice::exchange(uint32_t out, unsigned)
{
    uint8_t b = uint8_t(out);
    cmd_.push_back(b);
    size_t n = cmd_.size();
    uint8_t op = cmd_[0];
    const size_t head = 1 + addressBytes(op); /* command and address */
    switch (op) {
    case 0x9F: return n >= 2 && n <= 4 ? uint8_t(jedecId >> (8 * (n - 2))) : 0xFF;
    case 0x90: /* manufacturer, then device id, after three address bytes */
        return n == 5 ? uint8_t(jedecId) : n == 6 ? uint8_t(jedecId >> 16) : 0xFF;
    case 0x05: return n >= 2 ? (wel_ ? 0x02 : 0x00) : 0xFF;
    case 0x03:
    case 0x13:
        if (n <= head)
            return 0xFF;
        return memory[(addressOf() + (n - head - 1)) % memory.size()];
    case 0x02:
    case 0x12: return 0xFF; /* programmed when the chip select rises */
    default: return 0xFF;
    }
}

uint32_t NorFlashDevice::takeEffect(uint32_t bytes)
{
    if (powerCut.operation == 0 || --powerCut.operation > 0)
        return bytes; /* off, or not this one yet */
    cutNow_ = true;
    return powerCut.keep < bytes ? powerCut.keep : bytes;
}

void NorFlashDevice::deselect()
{
    if (!cmd_.empty()) {
        uint8_t op = cmd_[0];
        const size_t head = 1 + addressBytes(op);
        if (op == 0x06) {
            wel_ = true;
        } else if ((op == 0x02 || op == 0x12) && cmd_.size() > head) {
            if (wel_) {
                const uint32_t a = addressOf(), length = uint32_t(cmd_.size() - head);
                const uint32_t done = takeEffect(length);
                for (uint32_t i = 0; i < done; i++) {
                    /* within the page: past its end the address wraps to its start */
                    uint32_t at = (a & ~0xFFu) | ((a + i) & 0xFFu);
                    memory[at % memory.size()] &= cmd_[head + i];
                }
                programs.push_back({a, length});
            }
            wel_ = false;
        } else if ((op == 0x20 || op == 0x21) && cmd_.size() >= head && wel_) {
            const uint32_t sector = addressOf() & ~0xFFFu;
            const uint32_t done = takeEffect(4096);
            for (uint32_t i = sector; i < sector + done && i < memory.size(); i++)
                memory[i] = 0xFF;
            erases.push_back(sector);
            wel_ = false;
        }
        if (cutNow_) {
            cutNow_ = false;
            powerCutHappened = true;
            kernel::requestStop(kernel::StopReason::PowerOff);
        }
    }
    cmd_.clear();
}

namespace {

/* Interrupt causes as `status` bits 3..7 show them (each gated by its mask
 * bit 0..4 in `irq`). */
constexpr uint32_t kCauseRxOverflow = 1u << 3;
constexpr uint32_t kCauseTxThreshold = 1u << 4;
constexpr uint32_t kCauseTxDma = 1u << 5;
constexpr uint32_t kCauseRxThreshold = 1u << 6;
constexpr uint32_t kCauseRxDma = 1u << 7;

class MasterModel : public sim::Device, public ifc::Peripheral {
public:
    explicit MasterModel(unsigned line) : line_(line) {}

    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00: return ctrl_;
        case 0x04: return status();
        case 0x08: {
            if (rxFifo_.empty())
                return 0;
            uint32_t v = rxFifo_.front();
            rxFifo_.pop_front();
            updateLine();
            return v;
        }
        case 0x0c: return cfg_;
        case 0x18: return pinControl_;
        case 0x1c: return irq_;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00: ctrl_ = value; break;
        case 0x04:
            /* writing a cause (or its raw DMA-done bit) back clears it */
            if (value & kCauseRxOverflow)
                overflow_ = false;
            if (value & kCauseTxThreshold)
                txBelowThreshold_ = false;
            if (value & (kCauseTxDma | SPI_STATUS_TX_DMA_DONE))
                causes_ &= ~SPI_STATUS_TX_DMA_DONE;
            if (value & (kCauseRxDma | SPI_STATUS_RX_DMA_DONE))
                causes_ &= ~SPI_STATUS_RX_DMA_DONE;
            if (value & SPI_STATUS_FIFO_FLUSH)
                flush();
            break;
        case 0x08:
            if (ctrl_ & SPI_CTRL_EN) {
                receive(shift(value));
                /* the frame left at once: the transmit FIFO is below any threshold */
                txBelowThreshold_ = true;
            }
            break;
        case 0x0c: cfg_ = value; break;
        case 0x18: {
            /* a chip select released from forced-low ends the device's command */
            const bool wasHeld = heldLow();
            pinControl_ = value;
            if (wasHeld && !heldLow() && active_ != nullptr) {
                active_->deselect();
                active_ = nullptr;
            }
            break;
        }
        case 0x1c: irq_ = value; break;
        default: break;
        }
        updateLine();
    }

    /* Frames a device shifted in on its own (input mode). */
    void inject(const std::vector<uint32_t> &frames)
    {
        for (uint32_t f : frames)
            receive(f);
        updateLine();
    }

    void setStalled(bool stalled) { stalled_ = stalled; }

    void reset() override
    {
        ctrl_ = cfg_ = pinControl_ = irq_ = causes_ = 0;
        overflow_ = txBelowThreshold_ = stalled_ = false;
        irqSetLevel(line_, false);
        rxFifo_.clear();
        dmaRx_.clear();
        pending_.clear();
        active_ = nullptr;
    }

    /* A device taken off the bus is no longer the selected one. */
    void forget(spi::Device *device)
    {
        if (active_ == device)
            active_ = nullptr;
    }

    /* Transmit DMA: frames to shift. */
    void consume(const uint8_t *bytes, size_t size) override
    {
        if (stalled_)
            return; /* a wedged controller: nothing shifts, nothing answers */
        unsigned width = frameBytes();
        pending_.insert(pending_.end(), bytes, bytes + size);
        while (pending_.size() >= width) {
            uint32_t v = 0;
            for (unsigned i = 0; i < width; i++) {
                v |= uint32_t(pending_.front()) << (8 * i);
                pending_.pop_front();
            }
            uint32_t in = shift(v);
            for (unsigned i = 0; i < width; i++)
                dmaRx_.push_back(uint8_t(in >> (8 * i)));
        }
        ifc::kick(ifc::Manager::Application);
    }

    /* The DMA-done signals come when the channel has moved its whole count,
     * not after each burst. */
    void transferDone(bool receive) override
    {
        causes_ |= receive ? SPI_STATUS_RX_DMA_DONE : SPI_STATUS_TX_DMA_DONE;
        updateLine();
    }

    /* Receive DMA: the answers of the frames shifted. */
    size_t produce(uint8_t *bytes, size_t size) override
    {
        size_t n = size < dmaRx_.size() ? size : dmaRx_.size();
        for (size_t i = 0; i < n; i++) {
            bytes[i] = dmaRx_.front();
            dmaRx_.pop_front();
        }
        return n;
    }

    spi::Device *devices[3] = {};

private:
    unsigned frameBits() const { return ((ctrl_ & SPI_CTRL_FRAME_MASK) >> SPI_CTRL_FRAME_SHIFT) + 1; }
    /* DMA moves bytes for frames up to 8 bits and 32-bit words above. */
    unsigned frameBytes() const { return frameBits() <= 8 ? 1 : 4; }

    spi::Device *selected() const
    {
        unsigned cs = (ctrl_ & SPI_CTRL_CS_MASK) >> SPI_CTRL_CS_SHIFT;
        return cs < 3 ? devices[cs] : nullptr;
    }

    uint32_t shift(uint32_t out)
    {
        unsigned bits = frameBits();
        uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        spi::Device *d = selected();
        active_ = d;
        return d != nullptr ? d->exchange(out & mask, bits) & mask : mask;
    }

    /* The selected line's pin forced low (pin control CSn = 2 + n, two
     * bits each, 2 forced low): the device stays selected across flushes. */
    bool heldLow() const
    {
        unsigned cs = (ctrl_ & SPI_CTRL_CS_MASK) >> SPI_CTRL_CS_SHIFT;
        return cs < 3 && ((pinControl_ >> (2 * (2 + cs))) & 3u) == 2u;
    }

    void flush()
    {
        rxFifo_.clear();
        dmaRx_.clear();
        pending_.clear();
        if (heldLow()) {
            overflow_ = false;
            return;
        }
        if (active_ != nullptr)
            active_->deselect();
        active_ = nullptr;
        overflow_ = false;
    }

    void receive(uint32_t frame)
    {
        if (rxFifo_.size() < HAL_SPI_FIFO_FRAMES)
            rxFifo_.push_back(frame);
        else
            overflow_ = true;
    }

    /* RX threshold field: 1, 4, 8 or 12 frames. */
    size_t rxThreshold() const
    {
        static const size_t kFrames[4] = {1, 4, 8, 12};
        return kFrames[(irq_ >> 7) & 3];
    }

    uint32_t pendingCauses() const
    {
        uint32_t c = 0;
        if (overflow_)
            c |= kCauseRxOverflow;
        if (txBelowThreshold_)
            c |= kCauseTxThreshold;
        if (causes_ & SPI_STATUS_TX_DMA_DONE)
            c |= kCauseTxDma;
        if (rxFifo_.size() >= rxThreshold())
            c |= kCauseRxThreshold;
        if (causes_ & SPI_STATUS_RX_DMA_DONE)
            c |= kCauseRxDma;
        return c & ((irq_ & 0x1Fu) << 3);
    }

    void updateLine() { irqSetLevel(line_, pendingCauses() != 0); }

    uint32_t status() const
    {
        return pendingCauses() | causes_ | (HAL_SPI_FIFO_FRAMES << 16) | (uint32_t(rxFifo_.size()) << 24);
    }

    unsigned line_;
    bool overflow_ = false, txBelowThreshold_ = false, stalled_ = false;
    uint32_t ctrl_ = 0, cfg_ = 0, pinControl_ = 0, irq_ = 0, causes_ = 0;
    std::deque<uint32_t> rxFifo_;
    std::deque<uint8_t> dmaRx_, pending_;
    spi::Device *active_ = nullptr;
};

MasterModel gMasters[2] = {MasterModel(HAL_SYSIRQ_SPI1), MasterModel(HAL_SYSIRQ_SPI2)};

void powerOn()
{
    gMasters[0].reset();
    gMasters[1].reset();
    busAttach(REG_SPI1_BASE, REG_SPI_SIZE, &gMasters[0]);
    busAttach(REG_SPI2_BASE, REG_SPI_SIZE, &gMasters[1]);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void attach(unsigned bus, unsigned cs, Device *device)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (bus >= 2 || cs >= 3)
        return;
    gMasters[bus].devices[cs] = device;
    /* the masters take their DMA request lines once a device is fitted, so
     * that tests of the DMA alone may put their own peripheral there */
    ifc::attach(ifc::Manager::Application, 4 + 2 * bus, &gMasters[bus]);
    ifc::attach(ifc::Manager::Application, 5 + 2 * bus, &gMasters[bus]);
}

void detach(unsigned bus, unsigned cs)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (bus >= 2 || cs >= 3)
        return;
    gMasters[bus].forget(gMasters[bus].devices[cs]);
    gMasters[bus].devices[cs] = nullptr;
    bool any = false;
    for (spi::Device *d : gMasters[bus].devices)
        any |= d != nullptr;
    if (!any) {
        ifc::attach(ifc::Manager::Application, 4 + 2 * bus, nullptr);
        ifc::attach(ifc::Manager::Application, 5 + 2 * bus, nullptr);
    }
}

void inject(unsigned bus, const std::vector<uint32_t> &frames)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (bus < 2)
        gMasters[bus].inject(frames);
}

void setStalled(unsigned bus, bool stalled)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (bus < 2)
        gMasters[bus].setStalled(stalled);
}

} // namespace sim::spi
