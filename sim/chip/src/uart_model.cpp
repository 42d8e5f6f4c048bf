/* Model of the three general UARTs and of their far ends.
 *
 * The line is paced by the programmed baud: one character leaves the transmit
 * FIFO, or arrives from the far end, every character time on the chip's
 * clock, so FIFO levels, overruns and time-outs happen as on the part. The
 * far end is either a test (uartInject / uartTakeTx) or a pseudo-terminal
 * served by two host threads: a reader that waits on the master side and an
 * agent of the virtual clock that hands what was read to the line, so a
 * virtual run does not move time while bytes are on their way in.
 *
 * Flow control: with hardware flow control and receive-trigger flow control
 * on, the port drops its ready-to-receive line once the receive FIFO reaches
 * its trigger and the far end holds its next character. A pseudo-terminal's
 * far end also holds while the FIFO is full without flow control: on the
 * host an overrun would only mean that the simulation ran slower than the
 * chip, not that the peer misbehaved. The reader stops taking bytes from the
 * pseudo-terminal while a line's worth waits, so a writer on the host blocks
 * in the kernel instead of the model buffering without bound. Transmission
 * into a pseudo-terminal nobody drains drops bytes like a line with no
 * listener, unless hardware flow control is on: then the full terminal counts
 * as a cleared clear-to-send and the port waits. */
#include "sim_uart.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <thread>

#include "hal_uart.h"
#include "raw_pty.h"
#include "sim_chip.h"
#include "sim_dma.h"

namespace sim {

namespace {

constexpr uint32_t kFifo = HAL_UART_FIFO_SIZE;
constexpr uint32_t kDefaultBaud = 115200;
/* Bytes from a pseudo-terminal that may wait for the line before the reader
 * leaves the rest in the terminal. */
constexpr size_t kLineLimit = 4096;

/* Set by the first power-on: before it the clock has no event queue. */
bool gPowered = false;

struct Pty : ServedPty {
    /* Under the chip lock: */
    bool readPaused = false;  /* the line is full: bytes stay in the terminal */
    bool txBlocked = false;   /* the master took no more: wait until it can */
    bool txUnblocked = false; /* reader to agent: it can again */
    UartLine applied{};       /* line settings last written to the terminal */
};

/* Standard terminal speeds, to show the port's rate on the pseudo-terminal. */
struct Speed {
    uint32_t baud;
    speed_t code;
};
const Speed kSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

/* The standard speed nearest to a rate (relative error). */
speed_t nearestSpeed(uint32_t baud)
{
    const Speed *best = &kSpeeds[0];
    double bestErr = 1e30;
    for (const Speed &s : kSpeeds) {
        double err = baud > s.baud ? double(baud) / s.baud : double(s.baud) / baud;
        if (err < bestErr) {
            bestErr = err;
            best = &s;
        }
    }
    return best->code;
}

uint32_t speedBaud(speed_t code)
{
    for (const Speed &s : kSpeeds) {
        if (s.code == code)
            return s.baud;
    }
    return 0;
}

class UartModel : public Device {
public:
    unsigned irq = 0;
    unsigned rxDmaRequest = 0; /* the port's AXI DMA receive request line */
    unsigned txDmaRequest = 0; /* and its transmit request line */
    std::deque<uint8_t> rxFifo, txFifo, lineIn;
    std::string txOut;
    bool cts = true;
    uint32_t overruns = 0;
    uint32_t txDropped = 0;
    uint32_t peerBaud = 0; /* the far end's rate (0: the programmed one) */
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
        case 0x20: return autobaud_;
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
        case 0x08:
            baud_ = value & 0xfffffu;
            syncTerminal();
            break;
        case 0x0c:
            if (value & UART_CONF_RX_FIFO_RESET)
                rxFifo.clear();
            if (value & UART_CONF_TX_FIFO_RESET)
                txFifo.clear();
            if ((value & UART_CONF_AUTOBAUD_EN) && !(conf_ & UART_CONF_AUTOBAUD_EN)) {
                autobaud_ = 0; /* detection starts over */
                abSeen_ = 0;
            }
            conf_ = value & ~(UART_CONF_RX_FIFO_RESET | UART_CONF_TX_FIFO_RESET);
            syncTerminal();
            startTx();
            break;
        case 0x10: trig_ = value & 0xffffu; break;
        case 0x14: delay_ = value & 0xffu; break;
        case 0x18: latched_ &= ~value; break;
        case 0x40:
            clk_ = value;
            syncTerminal();
            break;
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
        txDropped = 0;
        peerBaud = 0;
        autobaud_ = abSeen_ = 0;
        baud_ = conf_ = trig_ = delay_ = latched_ = clk_ = 0;
        rxEvent_ = txEvent_ = timeoutEvent_ = 0; /* the clock dropped its events */
        irqSetLevel(irq, false);
        axidma::setRequest(rxDmaRequest, false);
        axidma::setRequest(txDmaRequest, false);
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

    /* Schedules the next character from the far end, unless it must hold
     * it; every change of FIFO level or configuration calls this again. */
    void feedLine()
    {
        if (gPowered && rxEvent_ == 0 && !lineIn.empty() && farEndMaySend())
            rxEvent_ = clock().schedule(clock().now() + ticksFor(bitsPerChar(), rxBaud()), [this] { receiveOne(); });
    }

    void startTx()
    {
        if (!gPowered || txEvent_ != 0 || txFifo.empty())
            return;
        if ((conf_ & UART_CONF_HWFC) && !cts)
            return;
        if (pty != nullptr && pty->txBlocked)
            return;
        txDue_ = clock().now() + charTicks();
        txEvent_ = clock().schedule(txDue_, [this] { sendOne(); });
    }

    /* The far end's rate as a terminal program set it on the pseudo-terminal
     * (what an automatic-baud detector would measure). */
    uint32_t peerRate() const
    {
        if (peerBaud != 0)
            return peerBaud;
        if (pty != nullptr) {
            termios tio{};
            if (::tcgetattr(pty->slave, &tio) == 0 && speedBaud(::cfgetospeed(&tio)) != 0)
                return speedBaud(::cfgetospeed(&tio));
        }
        return kDefaultBaud;
    }

    /* Shows the programmed line on the pseudo-terminal (`stty -F` reads it;
     * a terminal program may set its own, the bytes flow either way). */
    void syncTerminal()
    {
        if (pty == nullptr || (conf_ & UART_CONF_AUTOBAUD_EN))
            return;
        UartLine l = line();
        if (l.baud == 0 || (l.baud == pty->applied.baud && l.stopBits == pty->applied.stopBits &&
                            l.parity == pty->applied.parity && l.hwFlowControl == pty->applied.hwFlowControl))
            return;
        termios tio{};
        if (::tcgetattr(pty->slave, &tio) != 0)
            return;
        speed_t code = nearestSpeed(l.baud);
        ::cfsetispeed(&tio, code);
        ::cfsetospeed(&tio, code);
        tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tio.c_cflag |= CS8;
        if (l.parity != 'N')
            tio.c_cflag |= PARENB | (l.parity == 'O' ? PARODD : 0);
        if (l.stopBits == 2)
            tio.c_cflag |= CSTOPB;
        if (l.hwFlowControl)
            tio.c_cflag |= CRTSCTS;
        if (::tcsetattr(pty->slave, TCSANOW, &tio) == 0)
            pty->applied = l;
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

    Tick ticksFor(uint32_t bits, uint32_t baud) const
    {
        if (baud == 0)
            baud = kDefaultBaud;
        Tick t = Tick(bits) * kTicksPerMs * 1000 / baud;
        return t == 0 ? 1 : t;
    }
    Tick ticksFor(uint32_t bits) const { return ticksFor(bits, line().baud); }
    Tick charTicks() const { return ticksFor(bitsPerChar()); }

    bool detecting() const { return (conf_ & UART_CONF_AUTOBAUD_EN) && !(autobaud_ & UART_AB_LOCKED); }
    /* Characters arrive at the far end's rate while the detector measures
     * it, or when a test set that rate; otherwise at the programmed one. */
    uint32_t rxBaud() const { return (detecting() || peerBaud != 0) ? peerRate() : line().baud; }

    /* Whether the far end sends its next character now. */
    bool farEndMaySend() const
    {
        bool rtsFlow = (conf_ & UART_CONF_HWFC) && (conf_ & UART_CONF_RX_TRIG_FC);
        if (rtsFlow && rxFifo.size() >= rxTrigger())
            return false; /* ready-to-receive dropped */
        return pty == nullptr || rxFifo.size() < kFifo;
    }

    /* The detector looks at the first characters: "AT" (either case) locks
     * it at the far end's rate, anything else reports a mismatch. */
    void detect(uint8_t b)
    {
        if (!detecting())
            return;
        static const char kExpect[2] = {'A', 'T'};
        unsigned need = (conf_ & UART_CONF_AB_VERIFY_2) ? 2 : 1;
        if ((b & ~0x20u) != uint8_t(kExpect[abSeen_])) {
            abSeen_ = 0;
            autobaud_ = UART_AB_MISMATCH;
            latched_ |= UART_STS_AUTOBAUD;
            return;
        }
        if (++abSeen_ < need)
            return;
        /* Divide by 16 unless the rate is so high that a divider of 4 measures
         * it closer. */
        uint32_t rate = peerRate();
        auto divider = [&](double f) {
            double div = clockHz() / (f * rate);
            return div < 1 ? 0u : uint32_t(div + 0.5) - 1;
        };
        auto error = [&](double f, uint32_t d) { return std::fabs(clockHz() / (f * (d + 1)) - rate); };
        uint32_t d16 = divider(16), d4 = divider(4);
        bool use16 = error(16, d16) <= error(4, d4);
        autobaud_ = UART_AB_LOCKED | (use16 ? UART_AB_DIV16 | (d16 << 16) : (d4 << 16));
        latched_ |= UART_STS_AUTOBAUD;
    }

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
        feedLine();
        /* The receive DMA request follows the FIFO level, as the interrupt
         * status does. */
        axidma::setRequest(rxDmaRequest, (conf_ & UART_CONF_RX_DMA_EN) && rxFifo.size() >= rxTrigger());
        /* The transmit request stands while the FIFO has room for a burst:
         * a channel mapped to it writes the transmit register through the
         * bus until the FIFO fills, and goes on as the line drains it. */
        axidma::setRequest(txDmaRequest, kFifo - txFifo.size() >= HAL_UART_TX_DMA_ROOM);
        uint32_t enabled = UART_STS_AUTOBAUD;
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
        if (lineIn.empty() || !farEndMaySend())
            return; /* held: a read or a configuration change feeds again */
        uint8_t b = lineIn.front();
        lineIn.pop_front();
        if (pty != nullptr && pty->readPaused && lineIn.size() + pty->pending.size() < kLineLimit / 2) {
            pty->readPaused = false;
            wakeReader(pty);
        }
        detect(b);
        if (rxFifo.size() < kFifo) {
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
            if (!rxFifo.empty()) {
                latched_ |= UART_STS_RX_TIMEOUT;
                update();
            }
        });
    }

    /* One character leaves the FIFO each character time, counted from when
     * the previous one was due to leave: an event that runs late (the real
     * clock's host thread was descheduled) sends the characters whose time
     * has come together instead of stretching the line by its lateness. */
    void sendOne()
    {
        HostAllocScope host;
        txEvent_ = 0;
        for (;;) {
            if (!sendHead())
                return;
            if (txFifo.empty())
                return; /* idle: the next write starts afresh */
            const Tick next = txDue_ + charTicks();
            txDue_ = next;
            if (next > clock().now()) {
                txEvent_ = clock().schedule(next, [this] { sendOne(); });
                return;
            }
        }
    }

    /* The FIFO's first character onto the line; false when it stays (flow
     * control holds it, or nothing waits). */
    bool sendHead()
    {
        if (txFifo.empty())
            return false;
        if ((conf_ & UART_CONF_HWFC) && !cts)
            return false;
        uint8_t b = txFifo.front();
        if (pty != nullptr && pty->master >= 0) {
            if (::write(pty->master, &b, 1) != 1) {
                if (errno == EAGAIN && (conf_ & UART_CONF_HWFC)) {
                    pty->txBlocked = true; /* the reader waits for room and restarts us */
                    wakeReader(pty);
                    return false;
                }
                txDropped++;
            }
        } else {
            txOut.push_back(char(b));
        }
        txFifo.pop_front();
        update();
        return true;
    }

    uint32_t baud_ = 0, conf_ = 0, trig_ = 0, delay_ = 0, latched_ = 0, clk_ = 0;
    uint32_t autobaud_ = 0, abSeen_ = 0;
    uint64_t rxEvent_ = 0, txEvent_ = 0, timeoutEvent_ = 0;
    Tick txDue_ = 0; /* when the character on its way is due to leave */
};

UartModel gUarts[HAL_UART_COUNT];

void powerOn()
{
    gPowered = true;
    for (unsigned i = 0; i < HAL_UART_COUNT; i++) {
        gUarts[i].irq = HAL_SYSIRQ_UART1 + i;
        gUarts[i].rxDmaRequest = HAL_UART_RX_DMA_REQ(i);
        gUarts[i].txDmaRequest = HAL_UART_TX_DMA_REQ(i);
        gUarts[i].reset();
        busAttach(REG_UART1_BASE + i * REG_UART_BLOCK_SIZE, REG_UART_BLOCK_SIZE, &gUarts[i]);
    }
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

UartModel *model(unsigned port) { return port < HAL_UART_COUNT ? &gUarts[port] : nullptr; }

/* Waits on the master side for bytes from the host (unless the line is
 * full) and for room when transmission waits for it; sleeps otherwise. */
void readerLoop(unsigned port, Pty *p)
{
    char buf[256];
    for (;;) {
        short events;
        {
            std::lock_guard<ChipLock> lock(chipLock());
            if (p->stopping)
                return;
            p->readPaused = p->pending.size() + model(port)->lineIn.size() >= kLineLimit;
            events = short((p->readPaused ? 0 : POLLIN) | (p->txBlocked ? POLLOUT : 0));
        }
        pollfd fds[2] = {{p->master, events, 0}, {p->wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            drainWakePipe(p);
        if (fds[0].revents & (POLLERR | POLLNVAL))
            return;
        if (fds[0].revents & POLLOUT) {
            std::lock_guard<ChipLock> lock(chipLock());
            p->txBlocked = false;
            p->txUnblocked = true;
            p->agent.kick();
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        ssize_t n = ::read(p->master, buf, sizeof(buf));
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
                continue;
            return;
        }
        std::lock_guard<ChipLock> lock(chipLock());
        p->pending.append(buf, size_t(n));
        p->agent.kick();
    }
}

/* Hands what the reader took to the line, and restarts a transmission that
 * waited for room, as an agent of the virtual clock. */
void agentLoop(unsigned port, Pty *p)
{
    std::unique_lock<ChipLock> lock(chipLock());
    while (p->agent.waitForKick(lock)) {
        UartModel *m = model(port);
        m->lineIn.insert(m->lineIn.end(), p->pending.begin(), p->pending.end());
        p->pending.clear();
        m->feedLine();
        if (p->txUnblocked) {
            p->txUnblocked = false;
            m->startTx();
        }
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

void uartSetPeerBaud(unsigned port, uint32_t baud)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (UartModel *m = model(port))
        m->peerBaud = baud;
}

uint32_t uartTxDropped(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    UartModel *m = model(port);
    return m ? m->txDropped : 0;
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
        p->stopping = true;
        p->agent.stop();
    }
    closeServedPty(p);
    delete p;
}

bool uartServePty(unsigned port, const char *linkPath)
{
    HostAllocScope host;
    if (model(port) == nullptr)
        return false;
    uartStopPty(port);
    /* A terminal without a link is the caller's alone (uartPtyOpenPeer):
     * nothing else on the machine may open it by its name (a stale link or
     * a reused terminal number elsewhere). A linked one is left for the
     * peer to lock, or its one user could not open it. */
    Pty *p = new Pty;
    if (!openServedPty(p, linkPath, linkPath == nullptr)) {
        delete p;
        return false;
    }
    {
        std::lock_guard<ChipLock> lock(chipLock());
        model(port)->pty = p;
        model(port)->syncTerminal();
    }
    p->reader = std::thread(readerLoop, port, p);
    p->agentThread = std::thread(agentLoop, port, p);
    return true;
}

int uartPtyOpenPeer(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    UartModel *m = model(port);
    if (m == nullptr || m->pty == nullptr)
        return -1;
    return ::fcntl(m->pty->slave, F_DUPFD_CLOEXEC, 0);
}

std::string uartPtyName(unsigned port)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    UartModel *m = model(port);
    return (m && m->pty) ? m->pty->name : std::string();
}

} // namespace sim
