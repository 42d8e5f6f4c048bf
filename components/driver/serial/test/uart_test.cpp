// UART driver on the UART model: line settings, transmit, receive through
// interrupt and DMA, overflow, flow control stall, and a real pseudo-terminal.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "at_cfg.h"
#include "drv_serial.h"
#include "drv_axidma.h"
#include "drv_uart.h"
#include "osi_api.h"
#include "sim_chip.h"
#include "sim_dma.h"
#include "sim_harness.h"
#include "sim_uart.h"

// The module maker's sleep-setting lock and flag, which the driver consults
// when a port opens.
osiMutex_t *zorv_allowsleep_lock;
bool zv_allowsleep_flag;

namespace {

constexpr uint32_t kURT1 = DRV_SERIAL_NAME('U', 'R', 'T', '1');
constexpr uint32_t kURT2 = DRV_SERIAL_NAME('U', 'R', 'T', '2');

uint32_t gEvents;

drvUartCfg_t makeCfg(uint32_t baud, size_t rx = 1024, size_t tx = 1024)
{
    drvUartCfg_t c{};
    c.baud = baud;
    c.data_bits = DRV_UART_DATA_BITS_8;
    c.stop_bits = DRV_UART_STOP_BITS_1;
    c.parity = DRV_UART_NO_PARITY;
    c.rx_buf_size = rx;
    c.tx_buf_size = tx;
    c.event_mask = 0xff;
    c.event_cb = [](void *, uint32_t ev) { gEvents |= ev; };
    return c;
}

std::string receiveAll(drvUart_t *d, size_t want, int rounds = 200)
{
    std::string got;
    char buf[512];
    for (int i = 0; i < rounds && got.size() < want; i++) {
        int n = drvUartReceive(d, buf, sizeof(buf));
        if (n > 0)
            got.append(buf, size_t(n));
        else
            osiThreadSleep(5);
    }
    return got;
}

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(char('A' + i % 26));
    return s;
}

TEST(Uart, CreateLimitsAndNames)
{
    auto r = sim::runFirmware([] {
        drvUartCfg_t c = makeCfg(3000000);
        EXPECT_EQ(drvUartCreate(kURT1, &c), nullptr);
        drvUart_t *d = drvUartCreate(kURT2, &c);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drvUartGetName(d), kURT2);
        EXPECT_EQ(drvUartConfig(d)->baud, 3000000u);
        drvUartDestroy(d);
        EXPECT_EQ(drvUartCreate(DRV_SERIAL_NAME('U', 'R', 'T', '4'), &c), nullptr);
        EXPECT_EQ(drvUartCreate(kURT1, nullptr), nullptr);
        ASSERT_NE(drvUartAttributeFromName(kURT1), nullptr);
        EXPECT_EQ(drvUartAttributeFromName(kURT1)->baud_max, 2166667u);
        EXPECT_EQ(drvUartAttributeFromName(kURT1)->parity_mark_support, 0u);
        EXPECT_EQ(drvUartReceive(nullptr, nullptr, 0), -1);
        EXPECT_EQ(drvUartSendAll(nullptr, "a", 1, 10), -1);
        EXPECT_EQ(drvUartReadAvail(nullptr), -1);
        EXPECT_FALSE(drvUartReconfig(nullptr, nullptr));
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, DividerSearch)
{
    struct Case { uint32_t input, baud, div, cst; };
    // 26 MHz / 115200: s=16 gives d=14 (116071, err 871); s=15 d=15 (115556, err 356);
    // s=13 d=17 (117647); s=14 d=16 (116071); s=12 d=19 (114035); s=11 d=21 (112554);
    // s=10 d=23 (113043); s=9 d=25 (115556, err 356, a tie kept at s=15); s=8 d=28 (116071);
    // s=7 d=32 (116071); s=6 d=38 (114035).
    const Case cases[] = {
        {26000000, 115200, 14, 14},
        {96000000, 3000000, 1, 15}, // exact at s=16, d=2
        {96000000, 8000000, 1, 5},  // s=6, d=2 exact
        {26000000, 3000000, 0, 0},  // no divider of at least 2 fits
    };
    for (const Case &c : cases) {
        uint32_t div = 99, cst = 99;
        drvUartCalcDiv(c.input, c.baud, &div, &cst);
        EXPECT_EQ(div, c.div) << c.baud;
        EXPECT_EQ(cst, c.cst) << c.baud;
    }
}

TEST(Uart, TransmitAtProgrammedLine)
{
    auto r = sim::runFirmware([] {
        drvUartCfg_t c = makeCfg(115200);
        c.parity = DRV_UART_EVEN_PARITY;
        c.stop_bits = DRV_UART_STOP_BITS_2;
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drvUartSendAll(d, "x", 1, 100), 0); // not open yet
        ASSERT_TRUE(drvUartOpen(d));
        sim::UartLine line = sim::uartLine(0);
        EXPECT_EQ(line.baud, 26000000u / (15 * 15));
        EXPECT_EQ(line.parity, 'E');
        EXPECT_EQ(line.stopBits, 2u);
        EXPECT_FALSE(line.hwFlowControl);
        gEvents = 0;
        std::string msg = pattern(600);
        int64_t start = osiUpTime();
        EXPECT_EQ(drvUartSendAll(d, msg.data(), msg.size(), 1000), int(msg.size()));
        EXPECT_FALSE(zorv_uart_get_tx_status(d)); // most of it still waits
        EXPECT_TRUE(drvUartWaitTxFinish(d, 1000));
        EXPECT_TRUE(zorv_uart_get_tx_status(d));
        // 600 characters of 12 bits at ~115.5 kbaud take ~62 ms on the line.
        EXPECT_GE(osiUpTime() - start, 55);
        EXPECT_EQ(sim::uartTakeTx(0), msg);
        EXPECT_TRUE(gEvents & DRV_UART_EVENT_TX_COMPLETE);
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, ReceiveInterruptAndDmaModes)
{
    for (uint32_t irqMode : {1u, 0u}) {
        static unsigned bursts;
        bursts = 0;
        auto r = sim::runFirmware([irqMode] {
            drvAxidmaInit();
            gUartCustomNv.u2_rxmode = irqMode;
            drvUartCfg_t c = makeCfg(921600);
            drvUart_t *d = drvUartCreate(kURT2, &c);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(drvUartRxUsesDma(d), irqMode == 0);
            ASSERT_TRUE(drvUartOpen(d));
            gEvents = 0;
            std::string msg = pattern(700); // more than the DMA buffer and the hardware FIFO
            sim::uartInject(1, msg.data(), msg.size());
            EXPECT_EQ(receiveAll(d, msg.size()), msg);
            EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_ARRIVED);
            if (irqMode == 0) {
                EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_DMA_COMPLETE);
            }
            EXPECT_FALSE(gEvents & DRV_UART_EVENT_RX_OVERFLOW);
            EXPECT_EQ(sim::uartOverruns(1), 0u);
            bursts = sim::axidma::burstsServed(0); // the first channel handed out
            drvUartDestroy(d);
        });
        EXPECT_TRUE(r.finished) << irqMode;
        // DMA reception goes through an AXI DMA channel on the port's request
        // line, in bursts of the trigger level.
        if (irqMode == 0)
            EXPECT_GE(bursts, 700u / 64 - 1);
        else
            EXPECT_EQ(bursts, 0u);
    }
}

// With every AXI DMA channel taken, a port set for DMA reception receives
// under interrupt instead, and loses nothing.
TEST(Uart, NoFreeDmaChannelFallsBackToInterrupt)
{
    auto r = sim::runFirmware([] {
        drvAxidmaInit();
        std::vector<drvAxidmaCh_t *> taken;
        {
            sim::HostAllocScope host;
            taken.reserve(16);
        }
        for (drvAxidmaCh_t *ch; (ch = drvAxidmaChAllocate()) != nullptr;)
            taken.push_back(ch);
        gUartCustomNv.u2_rxmode = 0;
        drvUartCfg_t c = makeCfg(921600);
        drvUart_t *d = drvUartCreate(kURT2, &c);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(drvUartRxUsesDma(d));
        ASSERT_TRUE(drvUartOpen(d));
        std::string msg = pattern(300);
        sim::uartInject(1, msg.data(), msg.size());
        EXPECT_EQ(receiveAll(d, msg.size()), msg);
        drvUartDestroy(d);
        for (drvAxidmaCh_t *ch : taken)
            drvAxidmaChRelease(ch);
        sim::HostAllocScope host;
        taken = {};
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, OverflowPausesInterruptReceptionUntilRead)
{
    auto r = sim::runFirmware([] {
        gUartCustomNv.u1_rxmode = 1;
        drvUartCfg_t c = makeCfg(115200, 200);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(drvUartOpen(d));
        gEvents = 0;
        std::string msg = pattern(300);
        sim::uartInject(0, msg.data(), msg.size());
        osiThreadSleep(100); // the whole burst is on the line by now
        EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_OVERFLOW);
        EXPECT_TRUE(gEvents & DRV_UART_EVENT_RX_ARRIVED);
        EXPECT_EQ(drvUartReadAvail(d), 200);
        std::string got = receiveAll(d, 300, 50);
        // The first 200 bytes are intact; the hardware FIFO held more while paused.
        ASSERT_GE(got.size(), 200u);
        EXPECT_EQ(got.substr(0, 200), msg.substr(0, 200));
        EXPECT_LE(got.size(), 300u);
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, StalledLineTimesOutWithBytesAccepted)
{
    auto r = sim::runFirmware([] {
        drvUartCfg_t c = makeCfg(115200, 256, 256);
        c.cts_enable = true;
        drvUart_t *d = drvUartCreate(kURT1, &c);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(drvUartOpen(d));
        EXPECT_TRUE(sim::uartLine(0).hwFlowControl);
        sim::uartSetCts(0, false);
        std::string msg = pattern(1000);
        int64_t start = osiUpTime();
        // 128 in the hardware FIFO and 256 in the software FIFO, then no progress.
        EXPECT_EQ(drvUartSendAll(d, msg.data(), msg.size(), 300), 128 + 256);
        EXPECT_GE(osiUpTime() - start, 300);
        EXPECT_EQ(sim::uartTakeTx(0), "");
        sim::uartSetCts(0, true);
        EXPECT_TRUE(drvUartWaitTxFinish(d, 1000));
        EXPECT_EQ(sim::uartTakeTx(0), msg.substr(0, 384));
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

TEST(Uart, SettingsFileMissingSelectsDma)
{
    auto r = sim::runFirmware([] {
        drvAxidmaInit();
        gUartCustomNv.u1_rxmode = 5;
        drvUartLoadCustomCfg(); // nothing mounted: the file is missing
        EXPECT_EQ(gUartCustomNv.u1_rxmode, 0u);
        EXPECT_EQ(gUartCustomNv.u2_rxmode, 0u);
        EXPECT_EQ(gUartCustomNv.u3_rxmode, 0u);
        drvUartCfg_t c = makeCfg(115200);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        EXPECT_TRUE(drvUartRxUsesDma(d));
        drvUartDestroy(d);
    });
    EXPECT_TRUE(r.finished);
}

// Reads up to `want` bytes from a host descriptor, waiting at most `ms` on
// the wall clock: a firmware thread must never block on the host for good.
std::string readWithin(int fd, size_t want, int ms)
{
    std::string got;
    for (int waited = 0; got.size() < want && waited < ms; waited += 20) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0)
            continue;
        char buf[64];
        ssize_t n = ::read(fd, buf, std::min(sizeof(buf), want - got.size()));
        if (n > 0)
            got.append(buf, size_t(n));
    }
    return got;
}

// The errno with which another process's open of the terminal that `fd` holds
// is refused; 0 when it opens. The other process gives up the right to
// override exclusivity (CAP_SYS_ADMIN, which root has), as any other process
// of the machine would not have it.
int secondOpenRefusal(int fd)
{
    char name[64] = {};
    if (::ttyname_r(fd, name, sizeof(name)) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (::syscall(SYS_capget, &header, caps) == 0) {
            caps[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
            if (::syscall(SYS_capset, &header, caps) != 0)
                ::_exit(254);
        }
        const int other = ::open(name, O_RDWR | O_NOCTTY);
        ::_exit(other >= 0 ? 0 : (errno & 0x7f));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(Uart, PseudoTerminalBytesReachFirmware)
{
    // The test's end of the terminal comes from the model, never opened by
    // its name; the terminal is exclusive, so no other process of the
    // machine can open it and write into it.
    static struct {
        bool served;
        int secondOpen;
        std::string echoed;
        ssize_t wrote;
        std::string received;
    } seen;
    seen = {false, 0, {}, -1, {}};
    auto r = sim::runFirmware([] {
        int peer;
        {
            sim::HostAllocScope host;
            seen.served = sim::uartServePty(0, nullptr);
            peer = sim::uartPtyOpenPeer(0);
        }
        if (peer < 0)
            return;
        drvUartCfg_t c = makeCfg(115200);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        if (d != nullptr && drvUartOpen(d) && drvUartSendAll(d, "OK\r\n", 4, 100) == 4 &&
            drvUartWaitTxFinish(d, 100)) {
            sim::HostAllocScope host;
            seen.secondOpen = secondOpenRefusal(peer);
            seen.echoed = readWithin(peer, 4, 2000);
            seen.wrote = ::write(peer, "AT+CSQ\r", 7);
            // The model's reader takes them from the terminal on its own
            // host thread; until it has, the virtual clock would not wait.
            for (int waited = 0; sim::uartLinePending(0) < 7 && waited < 2000; waited++)
                ::usleep(1000);
        }
        if (d != nullptr) {
            std::string received = receiveAll(d, 7);
            drvUartDestroy(d);
            sim::HostAllocScope host;
            seen.received = received;
        }
        sim::HostAllocScope host;
        ::close(peer);
        sim::uartStopPty(0);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(seen.served);
    EXPECT_EQ(seen.secondOpen, EBUSY) << "another process opened the terminal";
    EXPECT_EQ(seen.echoed, "OK\r\n");
    EXPECT_EQ(seen.wrote, 7);
    EXPECT_EQ(seen.received, "AT+CSQ\r");
}

// Whether a power-management source holds its wake lock (is on the active list).
bool wakeLocked(uint32_t tag)
{
    uint8_t buf[512];
    int n = osiPmSourceDump(buf, sizeof(buf));
    if (n < 4)
        return false;
    const uint8_t *tags = buf + 4 + 4 * buf[0]; // after the prepare list
    for (unsigned i = 0; i < buf[1]; i++) {
        uint32_t t;
        memcpy(&t, tags + 4 * i, 4);
        if (t == tag)
            return true;
    }
    return false;
}

TEST(Uart, AutoBaudLocksOnAtAndReceivesAtThatRate)
{
    // URT2 from its 96 MHz clock. A stray character first is rejected and
    // detection starts over before "at" (at a rate where the restart is
    // shorter than a character).
    struct Case { uint32_t rxmode; uint32_t peer; const char *first; };
    const Case cases[] = {{1, 57600, "xat"}, {0, 57600, "xat"}, {1, 921600, "at"}};
    struct Result { bool finished, done; uint32_t detected, lineBaud; char got[32]; };
    Result results[3] = {};
    for (int i = 0; i < 3; i++) {
        const Case c = cases[i];
        Result &res = results[i];
        auto r = sim::runFirmware([c, &res] {
            gUartCustomNv.u2_rxmode = c.rxmode;
            auto_baud_done = false;
            drvUartCfg_t cfg = makeCfg(0);
            drvUart_t *d = drvUartCreate(kURT2, &cfg);
            if (d == nullptr || !drvUartOpen(d))
                return;
            sim::uartSetPeerBaud(1, c.peer);
            sim::uartInject(1, c.first, strlen(c.first));
            osiThreadSleep(50);
            res.detected = drvUartConfig(d)->baud;
            sim::uartInject(1, "\r", 1); // ends detection: the measured characters are dropped
            osiThreadSleep(50);
            res.done = auto_baud_done;
            res.lineBaud = sim::uartLine(1).baud;
            sim::uartInject(1, "AT+CSQ\r", 7);
            int n = 0;
            for (int k = 0; k < 50 && n < 7; k++) {
                int got = drvUartReceive(d, res.got + n, sizeof(res.got) - 1 - size_t(n));
                if (got > 0)
                    n += got;
                else
                    osiThreadSleep(5);
            }
            drvUartDestroy(d);
        });
        res.finished = r.finished;
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Result &res = results[i];
        EXPECT_TRUE(res.finished);
        EXPECT_NEAR(double(res.detected), double(cases[i].peer), cases[i].peer * 0.02);
        EXPECT_TRUE(res.done);
        EXPECT_NEAR(double(res.lineBaud), double(cases[i].peer), cases[i].peer * 0.02);
        EXPECT_STREQ(res.got, "AT+CSQ\r");
    }
}

TEST(Uart, SleepTimerPeriodFollowsSleepMode)
{
    // csclk 1 and 2 take the maker's delays, anything else the port's own
    // time-out; a negative time-out keeps the system awake.
    struct Case { uint8_t csclk; int timeout; int period; };
    const Case cases[] = {{0, 300, 300}, {1, 300, 1000}, {2, 300, 5000}, {0, -1, -1}};
    constexpr int kCases = sizeof(cases) / sizeof(cases[0]);
    struct Result { bool finished, lockedBefore, lockedAfter, relockedByTraffic; };
    Result results[kCases] = {};
    for (int i = 0; i < kCases; i++) {
        const Case c = cases[i];
        Result &res = results[i];
        auto r = sim::runFirmware([c, &res] {
            gAtSetting.csclk = c.csclk;
            drvUartCfg_t cfg = makeCfg(115200);
            drvUart_t *d = drvUartCreate(kURT1, &cfg);
            if (d == nullptr || !drvUartOpen(d))
                return;
            drvUartSetAutoSleep(d, c.timeout);
            int wait = c.period < 0 ? 10000 : c.period;
            osiThreadSleep(uint32_t(wait - 50));
            res.lockedBefore = wakeLocked(kURT1);
            osiThreadSleep(100);
            res.lockedAfter = wakeLocked(kURT1);
            sim::uartInject(0, "A", 1);
            osiThreadSleep(20);
            res.relockedByTraffic = wakeLocked(kURT1);
            drvUartDestroy(d);
            gAtSetting.csclk = 0;
        });
        res.finished = r.finished;
    }
    for (int i = 0; i < kCases; i++) {
        SCOPED_TRACE(i);
        const Result &res = results[i];
        EXPECT_TRUE(res.finished);
        EXPECT_TRUE(res.lockedBefore);
        EXPECT_EQ(res.lockedAfter, cases[i].period < 0);
        EXPECT_TRUE(res.relockedByTraffic);
    }
}

TEST(Uart, OpenConsultsTheSleepSettingLock)
{
    // No lock: the open goes on. A free lock: the open succeeds. A lock that
    // stays taken: after 10 s the open fails and the port stays closed.
    enum Lock { kNone, kFree, kHeld };
    struct Result { bool finished, opened; int64_t ms; int writeAvail; };
    Result results[3] = {};
    for (int i = 0; i < 3; i++) {
        Result &res = results[i];
        auto r = sim::runFirmware([i, &res] {
            zorv_allowsleep_lock = i == kNone ? nullptr : osiMutexCreate();
            zv_allowsleep_flag = true;
            if (i == kHeld) {
                osiThreadCreate("holder", [](void *) {
                    osiMutexLock(zorv_allowsleep_lock);
                    osiThreadSleep(60000);
                    osiThreadExit();
                }, nullptr, OSI_PRIORITY_HIGH, 1024, 4);
                osiThreadSleep(10);
            }
            drvUartCfg_t cfg = makeCfg(115200);
            drvUart_t *d = drvUartCreate(kURT1, &cfg);
            int64_t start = osiUpTime();
            res.opened = drvUartOpen(d);
            res.ms = osiUpTime() - start;
            res.writeAvail = drvUartWriteAvail(d);
            drvUartDestroy(d);
            zorv_allowsleep_lock = nullptr;
            zv_allowsleep_flag = false;
        });
        res.finished = r.finished;
    }
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].finished);
        EXPECT_EQ(results[i].opened, i != kHeld);
        EXPECT_EQ(results[i].writeAvail, i != kHeld ? 1024 : 0);
    }
    EXPECT_GE(results[kHeld].ms, 10000);
    EXPECT_LT(results[kFree].ms, 100);
}

TEST(Uart, PseudoTerminalBurstWaitsForASlowReader)
{
    // A host program writes far more than the FIFOs hold while the firmware
    // reads slowly: the terminal's far end waits for room, nothing is lost.
    std::string link = "/tmp/uart_test_burst_" + std::to_string(getpid());
    std::string burst;
    for (int i = 0; i < 3000; i++)
        burst.push_back(char('0' + i % 64));
    bool same = false, finished = false;
    uint32_t overruns = 1;
    auto r = sim::runFirmware([&] {
        {
            sim::HostAllocScope host;
            if (!sim::uartServePty(0, link.c_str()))
                return;
        }
        gUartCustomNv.u1_rxmode = 1;
        drvUartCfg_t c = makeCfg(115200, 256);
        drvUart_t *d = drvUartCreate(kURT1, &c);
        if (d == nullptr || !drvUartOpen(d))
            return;
        std::thread *writer;
        {
            sim::HostAllocScope host;
            writer = new std::thread([&] {
                int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
                if (fd >= 0 && ::write(fd, burst.data(), burst.size()) == ssize_t(burst.size()))
                    ::close(fd);
            });
        }
        std::string got;
        char buf[100];
        // The writer and the model's reader are host threads: the virtual
        // clock does not wait for them, so the loop is bounded on the wall
        // clock and lends them the processor while nothing has come.
        for (int idle = 0; idle < 5000 && got.size() < burst.size();) {
            int n = drvUartReceive(d, buf, sizeof(buf));
            if (n > 0) {
                sim::HostAllocScope host;
                got.append(buf, size_t(n));
                idle = 0;
            } else if (sim::uartLinePending(0) == 0) {
                ::usleep(1000);
                idle++;
            }
            osiThreadSleep(20); // ~5 kB/s, slower than the line
        }
        {
            sim::HostAllocScope host;
            writer->join();
            delete writer;
            same = got == burst;
            sim::uartStopPty(0);
        }
        overruns = sim::uartOverruns(0);
        drvUartDestroy(d);
        finished = true;
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(same);
    EXPECT_EQ(overruns, 0u);
    struct stat st;
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link goes with the terminal";
}

} // namespace
