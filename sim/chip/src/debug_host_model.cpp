/* Model of the debug-host line and of its far end; see sim_debug_host.h and
 * hal_debug_host.h.
 *
 * The host tool's side is fast compared with the firmware: transmitted bytes
 * leave at once (the transmit FIFO never fills), received bytes wait in the
 * line until the 16-byte receive FIFO has room. A pseudo-terminal far end is
 * served like a UART's: a reader thread on the master side and an agent of the
 * virtual clock that hands what was read to the line. The reader stops taking
 * bytes while a line's worth waits, so a fast writer on the host blocks in the
 * kernel instead of the model buffering without bound. */
#include "sim_debug_host.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "hal_debug_host.h"
#include "raw_pty.h"
#include "sim_chip.h"
#include "sim_dma.h"

namespace sim {

namespace {

constexpr size_t kFifo = HAL_DEBUG_HOST_FIFO_SIZE;
constexpr size_t kLineLimit = 4096;

using Pty = ServedPty;

/* Transmit-DMA request line of the debug-host line on the always-on IFC. */
constexpr unsigned kTxRequestLine = 0;

class DebugHostModel : public Device, public ifc::Peripheral {
public:
    /* The IFC's transmit channel hands over the bytes it moved; the end of
     * its count latches the transmit-DMA-done cause. */
    void consume(const uint8_t *bytes, size_t size) override
    {
        if (!(ctrl_ & DEBUG_HOST_CTRL_ENABLE))
            return;
        for (size_t i = 0; i < size; i++)
            transmit(bytes[i]);
    }
    size_t produce(uint8_t *, size_t) override { return 0; }
    void transferDone(bool receive) override
    {
        if (receive)
            return;
        latched_ |= DEBUG_HOST_IRQ_TX_DMA_DONE;
        update();
    }

    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return ctrl_;
        case 0x04:
            return status();
        case 0x08:
            return popRx();
        case 0x0c:
            return mask_;
        case 0x10:
            return cause();
        case 0x14:
            return triggers_;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
            if (value & DEBUG_HOST_CTRL_RX_FIFO_RESET)
                rxFifo.clear();
            ctrl_ = value & ~(DEBUG_HOST_CTRL_RX_FIFO_RESET | DEBUG_HOST_CTRL_TX_FIFO_RESET);
            feed();
            break;
        case 0x08:
            if (ctrl_ & DEBUG_HOST_CTRL_ENABLE)
                transmit(uint8_t(value));
            break;
        case 0x0c:
            mask_ = value;
            update();
            break;
        case 0x10:
            /* The receive causes follow the FIFO; transmit-DMA done is
             * latched and cleared by writing it back. */
            latched_ &= ~value;
            update();
            break;
        case 0x14:
            triggers_ = value;
            update();
            break;
        default:
            break;
        }
    }

    void reset() override
    {
        ctrl_ = mask_ = triggers_ = latched_ = 0;
        rxFifo.clear();
        lineIn.clear();
        irqSetLevel(HAL_SYSIRQ_DEBUG_HOST, false);
    }

    /* Moves line bytes into the receive FIFO while it has room. */
    void feed()
    {
        if (ctrl_ & DEBUG_HOST_CTRL_ENABLE) {
            while (rxFifo.size() < kFifo && !lineIn.empty()) {
                rxFifo.push_back(lineIn.front());
                lineIn.pop_front();
            }
        }
        update();
    }

    std::deque<uint8_t> lineIn;
    std::deque<uint8_t> rxFifo;
    std::string txOut;
    uint32_t txDropped = 0;
    Pty *pty = nullptr;

private:
    uint32_t status() const
    {
        uint32_t level = rxFifo.size() >= kFifo ? DEBUG_HOST_STS_RX_FULL : uint32_t(rxFifo.size());
        return level | (lineIn.empty() ? 0 : DEBUG_HOST_STS_RX_ACTIVE);
    }

    uint32_t cause() const
    {
        uint32_t c = latched_;
        if (!rxFifo.empty())
            c |= DEBUG_HOST_IRQ_RX_TIMEOUT;
        if (rxFifo.size() > DEBUG_HOST_TRIG_RX(triggers_))
            c |= DEBUG_HOST_IRQ_RX_DATA_AVAILABLE;
        return c;
    }

    uint32_t popRx()
    {
        if (rxFifo.empty())
            return 0;
        uint8_t b = rxFifo.front();
        rxFifo.pop_front();
        feed();
        if (pty != nullptr && lineIn.size() < kLineLimit / 2)
            wakeReader(pty);
        return b;
    }

    void transmit(uint8_t b)
    {
        if (pty == nullptr) {
            HostAllocScope host;
            txOut.push_back(char(b));
        } else if (::write(pty->master, &b, 1) != 1) {
            txDropped++;
        }
    }

    void update()
    {
        bool on = (ctrl_ & DEBUG_HOST_CTRL_ENABLE) && (cause() & mask_) != 0;
        irqSetLevel(HAL_SYSIRQ_DEBUG_HOST, on);
    }

    uint32_t ctrl_ = 0, mask_ = 0, triggers_ = 0, latched_ = 0;
};

DebugHostModel gModel;

void powerOn()
{
    gModel.reset();
    busAttach(REG_DEBUG_HOST_BASE, REG_DEBUG_HOST_SIZE, &gModel);
    ifc::attach(ifc::Manager::AlwaysOn, kTxRequestLine, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

void readerLoop(Pty *p)
{
    char buf[256];
    for (;;) {
        bool paused;
        {
            std::lock_guard<ChipLock> lock(chipLock());
            if (p->stopping)
                return;
            paused = p->pending.size() + gModel.lineIn.size() >= kLineLimit;
        }
        pollfd fds[2] = {{p->master, short(paused ? 0 : POLLIN), 0}, {p->wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            drainWakePipe(p);
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        ssize_t n = ::read(p->master, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
                continue;
            return;
        }
        std::lock_guard<ChipLock> lock(chipLock());
        HostAllocScope host;
        p->pending.append(buf, size_t(n));
        p->agent.kick();
    }
}

void agentLoop(Pty *p)
{
    std::unique_lock<ChipLock> lock(chipLock());
    while (p->agent.waitForKick(lock)) {
        HostAllocScope host;
        gModel.lineIn.insert(gModel.lineIn.end(), p->pending.begin(), p->pending.end());
        p->pending.clear();
        gModel.feed();
    }
}

} // namespace

void debugHostInject(const void *data, size_t size)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    if (data == nullptr)
        return;
    auto *p = static_cast<const uint8_t *>(data);
    gModel.lineIn.insert(gModel.lineIn.end(), p, p + size);
    gModel.feed();
}

std::string debugHostTakeTx()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    std::string out;
    out.swap(gModel.txOut);
    return out;
}

uint32_t debugHostTxDropped()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.txDropped;
}

void debugHostStopPty()
{
    HostAllocScope host;
    Pty *p;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        p = gModel.pty;
        if (p == nullptr)
            return;
        gModel.pty = nullptr;
        p->stopping = true;
        p->agent.stop();
    }
    closeServedPty(p);
    delete p;
}

bool debugHostServePty(const char *linkPath)
{
    HostAllocScope host;
    debugHostStopPty();
    Pty *p = new Pty;
    if (!openServedPty(p, linkPath, false)) {
        delete p;
        return false;
    }
    {
        std::lock_guard<ChipLock> lock(chipLock());
        gModel.pty = p;
    }
    p->reader = std::thread(readerLoop, p);
    p->agentThread = std::thread(agentLoop, p);
    return true;
}

std::string debugHostPtyName()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return gModel.pty != nullptr ? gModel.pty->name : std::string();
}

} // namespace sim
