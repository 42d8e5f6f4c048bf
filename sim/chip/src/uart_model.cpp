/* Model of the three general UARTs and of their far ends.
 *
 * The line is paced by the programmed baud: one character leaves the transmit
 * FIFO, or arrives from the far end, every character time on the chip's
 * clock, so FIFO levels, overruns and time-outs happen as on the part. The
 * far end is either a test (uartInject / uartTakeTx) or a pseudo-terminal
 * served by two host threads: a reader that waits on the master side and an
 * agent of the virtual clock that hands what was read to the line, so a
 * virtual run does not move time while bytes are on their way in. */
#include "sim_uart.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "hal_uart.h"
#include "sim_chip.h"

namespace sim {

namespace {

constexpr uint32_t kFifo = HAL_UART_FIFO_SIZE;
constexpr uint32_t kDefaultBaud = 115200;

struct Pty {
    int master = -1;
    int slave = -1; /* kept open so the master never sees a hang-up */
    int wakePipe[2] = {-1, -1};
    std::string name;
    std::thread reader;
    std::thread agentThread;
    Agent agent;
    std::string pending; /* read from the master, not yet on the line */
};

class UartModel : public Device {
public:
    unsigned irq = 0;
    std::deque<uint8_t> rxFifo, txFifo, lineIn;
    std::string txOut;
    bool cts = true;
    uint32_t overruns = 0;
    Pty *pty = nullptr;

    uint32_t read(uint32_t offset, unsigned) override
    {
        HostAllocScope host;
        switch (offset) {
        case 0x04: {
            if (rxFifo.empty())
                return 0;
            uint8_t b = rxFifo.front();
            rxFifo.pop_front();
            update();
            return b;
        }
        case 0x08: return baud_;
        case 0x0c: return conf_;
        case 0x10: return trig_;
        case 0x14: return delay_;
        case 0x18: return status();
        case 0x1c: return uint32_t(rxFifo.size()) | (uint32_t(txFifo.size()) << 8);
        case 0x20: return 0; /* the detector never locks in this model */
        case 0x24: return dmaAddr_;
        case 0x28: return dmaSize_;
        case 0x2c: return dmaBusy_ ? UART_DMA_START : 0;
        case 0x30: return dmaSize_ - dmaPos_;
        case 0x40: return clk_;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        HostAllocScope host;
        switch (offset) {
        case 0x00:
            if (txFifo.size() < kFifo)
                txFifo.push_back(uint8_t(value));
            startTx();
            break;
        case 0x08: baud_ = value & 0xfffffu; break;
        case 0x0c:
            if (value & UART_CONF_RX_FIFO_RESET)
                rxFifo.clear();
            if (value & UART_CONF_TX_FIFO_RESET)
                txFifo.clear();
            conf_ = value & ~(UART_CONF_RX_FIFO_RESET | UART_CONF_TX_FIFO_RESET);
            startTx();
            break;
        case 0x10: trig_ = value & 0xffffu; break;
        case 0x14: delay_ = value & 0xffu; break;
        case 0x18: latched_ &= ~value; break;
        case 0x24: dmaAddr_ = value; break;
        case 0x28: dmaSize_ = value; break;
        case 0x2c:
            if (value & UART_DMA_STOP)
                dmaBusy_ = false;
            if (value & UART_DMA_START) {
                dmaPos_ = 0;
                dmaBusy_ = dmaSize_ > 0;
            }
            break;
        case 0x40: clk_ = value; break;
        default: break;
        }
        update();
    }

    void reset() override
    {
        rxFifo.clear();
        txFifo.clear();
        lineIn.clear();
        txOut.clear();
        cts = true;
        overruns = 0;
        baud_ = conf_ = trig_ = delay_ = latched_ = clk_ = 0;
        dmaAddr_ = dmaSize_ = dmaPos_ = 0;
        dmaBusy_ = false;
        rxEvent_ = txEvent_ = timeoutEvent_ = 0; /* the clock dropped its events */
        irqSetLevel(irq, false);
    }

    UartLine line() const
    {
        UartLine l{};
        uint32_t steps = (UART_BAUD_GET_CONST(baud_) + 1) * (UART_BAUD_GET_DIV(baud_) + 1);
        l.baud = (baud_ == 0) ? 0 : uint32_t(clockHz() / steps);
        l.stopBits = (conf_ & UART_CONF_STOP_2) ? 2 : 1;
        l.parity = !(conf_ & UART_CONF_PARITY_CHECK) ? 'N' : (conf_ & UART_CONF_PARITY_SEL) ? 'O' : 'E';
        l.hwFlowControl = (conf_ & UART_CONF_HWFC) != 0;
        return l;
    }

    void feedLine()
    {
        if (rxEvent_ == 0 && !lineIn.empty())
            rxEvent_ = clock().schedule(clock().now() + charTicks(), [this] { receiveOne(); });
    }

    void startTx()
    {
        if (txEvent_ != 0 || txFifo.empty())
            return;
        if ((conf_ & UART_CONF_HWFC) && !cts)
            return;
        txEvent_ = clock().schedule(clock().now() + charTicks(), [this] { sendOne(); });
    }

private:
    double clockHz() const
    {
        if ((clk_ & UART_CLK_FAST_SEL) && (clk_ & UART_CLK_DIV_EN) && UART_CLK_GET_DEN(clk_) != 0)
            return double(UART_CLK_FAST_SRC_HZ) * UART_CLK_GET_NUM(clk_) / UART_CLK_GET_DEN(clk_);
        return UART_CLK_SLOW_HZ;
    }

    uint32_t bitsPerChar() const
    {
        return 1 + 8 + ((conf_ & UART_CONF_PARITY_CHECK) ? 1 : 0) + ((conf_ & UART_CONF_STOP_2) ? 2 : 1);
    }

    Tick ticksFor(uint32_t bits) const
    {
        uint32_t baud = line().baud;
        if (baud == 0)
            baud = kDefaultBaud;
        Tick t = Tick(bits) * kTicksPerMs * 1000 / baud;
        return t == 0 ? 1 : t;
    }
    Tick charTicks() const { return ticksFor(bitsPerChar()); }

    uint32_t rxTrigger() const
    {
        uint32_t t = UART_TRIG_GET_RX(trig_);
        return t == 0 ? 1 : t;
    }

    uint32_t status() const
    {
        uint32_t s = latched_;
        if (rxFifo.size() >= rxTrigger())
            s |= UART_STS_RX;
        if (txFifo.size() <= UART_TRIG_GET_TX(trig_))
            s |= UART_STS_TX;
        return s;
    }

    void update()
    {
        uint32_t enabled = UART_STS_RX_DMA_DONE | UART_STS_AUTOBAUD;
        if (conf_ & UART_CONF_RX_IE)
            enabled |= UART_STS_RX;
        if (conf_ & UART_CONF_TX_IE)
            enabled |= UART_STS_TX;
        if (conf_ & UART_CONF_RX_TIMEOUT_IE)
            enabled |= UART_STS_RX_TIMEOUT;
        irqSetLevel(irq, (status() & enabled) != 0);
    }

    void receiveOne()
    {
        HostAllocScope host;
        rxEvent_ = 0;
        if (lineIn.empty())
            return;
        uint8_t b = lineIn.front();
        lineIn.pop_front();
        if (dmaBusy_ && rxFifo.empty()) {
            *reinterpret_cast<volatile uint8_t *>(uintptr_t(dmaAddr_ + dmaPos_)) = b;
            if (++dmaPos_ == dmaSize_) {
                dmaBusy_ = false;
                latched_ |= UART_STS_RX_DMA_DONE;
            }
        } else if (rxFifo.size() < kFifo) {
            rxFifo.push_back(b);
        } else {
            overruns++;
        }
        armTimeout();
        update();
        feedLine();
    }

    void armTimeout()
    {
        if (timeoutEvent_ != 0)
            clock().cancel(timeoutEvent_);
        uint32_t bits = UART_DELAY_RX_TIMEOUT(delay_);
        timeoutEvent_ = clock().schedule(clock().now() + ticksFor(bits == 0 ? 1 : bits), [this] {
            timeoutEvent_ = 0;
            if (!rxFifo.empty() || (dmaBusy_ && dmaPos_ > 0)) {
                latched_ |= UART_STS_RX_TIMEOUT;
                update();
            }
        });
    }

    void sendOne()
    {
        HostAllocScope host;
        txEvent_ = 0;
        if (txFifo.empty())
            return;
        if ((conf_ & UART_CONF_HWFC) && !cts)
            return;
        uint8_t b = txFifo.front();
        txFifo.pop_front();
        if (pty != nullptr && pty->master >= 0) {
            ssize_t n = ::write(pty->master, &b, 1); /* a full pty drops, like a line with no listener */
            (void)n;
        } else {
            txOut.push_back(char(b));
        }
        update();
        startTx();
    }

    uint32_t baud_ = 0, conf_ = 0, trig_ = 0, delay_ = 0, latched_ = 0, clk_ = 0;
    uint32_t dmaAddr_ = 0, dmaSize_ = 0, dmaPos_ = 0;
    bool dmaBusy_ = false;
    uint64_t rxEvent_ = 0, txEvent_ = 0, timeoutEvent_ = 0;
};

UartModel gUarts[HAL_UART_COUNT];

void powerOn()
{
    for (unsigned i = 0; i < HAL_UART_COUNT; i++) {
        gUarts[i].irq = HAL_SYSIRQ_UART1 + i;
        gUarts[i].reset();
        busAttach(REG_UART1_BASE + i * REG_UART_BLOCK_SIZE, REG_UART_BLOCK_SIZE, &gUarts[i]);
    }
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

UartModel *model(unsigned port) { return port < HAL_UART_COUNT ? &gUarts[port] : nullptr; }

void readerLoop(unsigned port, Pty *p)
{
    char buf[256];
    for (;;) {
        pollfd fds[2] = {{p->master, POLLIN, 0}, {p->wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        ssize_t n = ::read(p->master, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return;
        }
        std::lock_guard<ChipLock> lock(chipLock());
        p->pending.append(buf, size_t(n));
        p->agent.kick();
    }
    (void)port;
}

void agentLoop(unsigned port, Pty *p)
{
    std::unique_lock<ChipLock> lock(chipLock());
    while (p->agent.waitForKick(lock)) {
        UartModel *m = model(port);
        m->lineIn.insert(m->lineIn.end(), p->pending.begin(), p->pending.end());
        p->pending.clear();
        m->feedLine();
    }
}

} // namespace

void uartInject(unsigned port, const void *data, size_t size)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    UartModel *m = model(port);
    if (m == nullptr || data == nullptr)
        return;
    auto *p = static_cast<const uint8_t *>(data);
    m->lineIn.insert(m->lineIn.end(), p, p + size);
    m->feedLine();
}

std::string uartTakeTx(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    UartModel *m = model(port);
    if (m == nullptr)
        return {};
    std::string out;
    out.swap(m->txOut);
    return out;
}

UartLine uartLine(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    UartModel *m = model(port);
    return m ? m->line() : UartLine{};
}

void uartSetCts(unsigned port, bool clearToSend)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    if (UartModel *m = model(port)) {
        m->cts = clearToSend;
        m->startTx();
    }
}

uint32_t uartOverruns(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    UartModel *m = model(port);
    return m ? m->overruns : 0;
}

size_t uartLinePending(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    UartModel *m = model(port);
    return m ? m->lineIn.size() : 0;
}

void uartStopPty(unsigned port)
{
    HostAllocScope host;
    UartModel *m = model(port);
    if (m == nullptr)
        return;
    Pty *p;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        p = m->pty;
        if (p == nullptr)
            return;
        m->pty = nullptr;
        p->agent.stop();
    }
    char c = 0;
    ssize_t n = ::write(p->wakePipe[1], &c, 1);
    (void)n;
    p->reader.join();
    p->agentThread.join();
    ::close(p->master);
    ::close(p->slave);
    ::close(p->wakePipe[0]);
    ::close(p->wakePipe[1]);
    delete p;
}

bool uartServePty(unsigned port, const char *linkPath)
{
    HostAllocScope host;
    if (model(port) == nullptr)
        return false;
    uartStopPty(port);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return false;
    const char *name = nullptr;
    int slave = -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr ||
        (slave = ::open(name, O_RDWR | O_NOCTTY)) < 0) {
        ::close(master);
        return false;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (linkPath != nullptr) {
        ::unlink(linkPath);
        if (::symlink(name, linkPath) != 0) {
            ::close(slave);
            ::close(master);
            return false;
        }
    }
    Pty *p = new Pty;
    p->master = master;
    p->slave = slave;
    p->name = name;
    if (::pipe(p->wakePipe) != 0) {
        ::close(slave);
        ::close(master);
        delete p;
        return false;
    }
    {
        std::lock_guard<ChipLock> lock(chipLock());
        model(port)->pty = p;
    }
    p->reader = std::thread(readerLoop, port, p);
    p->agentThread = std::thread(agentLoop, port, p);
    return true;
}

std::string uartPtyName(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    UartModel *m = model(port);
    return (m && m->pty) ? m->pty->name : std::string();
}

} // namespace sim
