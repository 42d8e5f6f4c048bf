// Data mode on the real clock through a pseudo-terminal: a host program
// talks to the AT channel on UART1 the way a terminal program would, enters
// data mode, pushes binary data through an echo consumer and leaves data
// mode again with "+++" framed by its guard times.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "at_cfg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kURT1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;
// Generous: the machine may be busy with other tests.
constexpr milliseconds kReplyTimeout(8000);
// Silence around "+++" comfortably longer than the guard time.
constexpr milliseconds kGuardSilence(ZV_DATA_ESC_GUARD_TIME_MS + 600);

/* ---- firmware side: the AT channel and an echo consumer ---- */

// Requests from the host driver, served by the test body between sleeps
// (a firmware thread must not block in host waits).
enum Request : int { kNone, kEnterData, kGetMode, kFinish };
std::atomic<int> gRequest{kNone};
std::atomic<int> gServed{0};
std::atomic<int> gAnswer{-1};
std::atomic<bool> gPtyReady{false};
std::atomic<bool> gBodyFailed{false};
std::atomic<long> gConsumed{0};

zorv_at_live_setting_t gSet;
void provider(zv_dispatch *, zorv_at_live_setting_t *out) { *out = gSet; }

// Bytes read from the data engine and not yet accepted back.
uint8_t gPend[512];
int32_t gPendLen, gPendOff;

// What the host must get back for each byte it sends: no byte maps to
// itself, so an echo of the line cannot pass for the consumer's answer.
uint8_t transform(uint8_t b) { return uint8_t(~b); }

// Moves what was received back to the channel, transformed, as far as the
// transmit buffer takes it; the rest waits for the next event (the
// transmit buffer drained, or more input).
void pump(zv_dispatch *ch)
{
    for (;;) {
        while (gPendOff < gPendLen) {
            const int32_t w = zorv_data_engine_write(ch, gPend + gPendOff, gPendLen - gPendOff);
            if (w <= 0)
                return;
            gPendOff += w;
        }
        const int32_t n = zorv_data_engine_read(ch, gPend, int32_t(sizeof gPend));
        if (n <= 0)
            return;
        for (int32_t i = 0; i < n; i++)
            gPend[i] = transform(gPend[i]);
        gPendLen = n;
        gPendOff = 0;
        gConsumed += n;
    }
}

void echoEvent(zv_dispatch *ch, uint32_t event)
{
    if (event == ZV_DATA_EVENT_RX_ARRIVED || event == ZV_DATA_EVENT_TX_COMPLETE)
        pump(ch);
}

zv_dispatch *startChannel()
{
    gSet = zorv_at_live_setting_t{13, 10, 8, 0, 1, 0, 1};
    gAtSetting.ipr = 115200;
    gAtSetting.icf_format = AT_DEVICE_FORMAT_8N1;
    gAtSetting.icf_parity = 0;
    gAtSetting.ifc_rx = 0;
    gAtSetting.ifc_tx = 0;
    zorv_at_set_setting_provider(provider);
    zv_uart_init();
    zorv_at_engine_init();
    if (!atEngineCreateUartChannel(kURT1))
        return nullptr;
    zorv_data_engine_start();
    return zorv_get_dispatch_by_dev(DEV_UART1);
}

// The test body: serves the host driver's requests until it is done.
void firmwareSide(const std::string &link)
{
    zv_dispatch *ch = startChannel();
    bool served;
    {
        sim::HostAllocScope host;
        served = ch != nullptr && sim::uartServePty(0, link.c_str());
    }
    if (!served) {
        gBodyFailed = true;
        return;
    }
    gPtyReady = true;
    for (;;) {
        const int req = gRequest.exchange(kNone);
        if (req == kFinish)
            break;
        if (req == kEnterData) {
            // Smaller than the data sent: both rings fill and drain repeatedly.
            const int rc = zorv_data_engine_add(ch, 1024, 1024, echoEvent);
            if (rc == 0)
                zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
            gAnswer = rc;
            gServed++;
        } else if (req == kGetMode) {
            gAnswer = zorv_dispatch_get_mode(ch);
            gServed++;
        }
        osiThreadSleep(5);
    }
    zorv_data_engine_remove(ch);
    sim::HostAllocScope host;
    sim::uartStopPty(0);
}

/* ---- host side: the terminal program ---- */

// Collects everything the module sends on the terminal.
class Collector {
public:
    explicit Collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Collector()
    {
        stop_ = true;
        thread_.join();
    }

    // Waits until `want` bytes arrived (or the timeout); takes and returns
    // what arrived.
    std::string take(size_t want, milliseconds timeout = kReplyTimeout)
    {
        const auto end = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (got_.size() >= want || Clock::now() >= end) {
                    std::string out;
                    out.swap(got_);
                    return out;
                }
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

private:
    void run()
    {
        char buf[512];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                got_.append(buf, size_t(n));
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string got_;
    std::thread thread_;
};

int request(Request r)
{
    const int before = gServed;
    gRequest = r;
    const auto end = Clock::now() + kReplyTimeout;
    while (gServed == before && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(2));
    return gServed == before ? -100 : gAnswer.load();
}

// Waits until the channel's mode is `mode`; the mode seen last.
int waitForMode(int mode, milliseconds timeout = kReplyTimeout)
{
    const auto end = Clock::now() + timeout;
    int seen = request(kGetMode);
    while (seen != mode && Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(10));
        seen = request(kGetMode);
    }
    return seen;
}

void sendAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            break;
        off += size_t(n);
    }
    ASSERT_EQ(off, s.size());
}

std::string transformed(const std::string &s)
{
    std::string out(s);
    for (char &c : out)
        c = char(transform(uint8_t(c)));
    return out;
}

// Binary data as a terminal program would send it in data mode: every byte
// value, single '+' and "++" runs (never three), ESC and Ctrl-Z (not
// enabled as end characters, so data), ending on an ordinary byte.
std::string payload()
{
    std::string s;
    for (int round = 0; round < 16; round++) {
        for (int b = 0; b < 256; b++) {
            s.push_back(char((b + round * 7) & 0xff));
            if (b % 37 == 5)
                s += "++";
            else if (b % 53 == 11)
                s += "+a+";
        }
        s += std::string("\x1b\x1a++x", 5);
    }
    s += "end";
    return s;
}

void hostSide(const std::string &link)
{
    struct Finish {
        ~Finish() { gRequest = kFinish; }
    } finish;
    const auto ready = Clock::now() + milliseconds(20000);
    while (!gPtyReady && !gBodyFailed && Clock::now() < ready)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(gPtyReady) << "the firmware did not serve UART1";

    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << link;
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    Collector rx(fd);

    // 1. Command mode answers.
    const std::string ok = "\r\nOK\r\n";
    sendAll(fd, "AT\r");
    EXPECT_EQ(rx.take(ok.size()), ok);

    // 2. A consumer attaches and the channel enters data mode.
    ASSERT_EQ(request(kEnterData), 0);
    ASSERT_EQ(request(kGetMode), ZV_DATA_MODE_DATA);

    // 3. Binary data comes back whole, in order, transformed.
    const std::string data = payload();
    sendAll(fd, data);
    const std::string back = rx.take(data.size());
    EXPECT_EQ(back.size(), data.size()) << "consumed " << gConsumed.load();
    EXPECT_TRUE(back == transformed(data)) << "the echo differs from the data sent";

    // 4. "+++" right after data (no guard time before it) is data.
    sendAll(fd, "abc");
    sendAll(fd, "+++");
    EXPECT_EQ(rx.take(6), transformed("abc+++"));
    EXPECT_EQ(request(kGetMode), ZV_DATA_MODE_DATA);

    // 5. Silence, "+++", silence: the channel leaves data mode once the
    // guard time after the sequence has passed, not before.
    std::this_thread::sleep_for(kGuardSilence);
    const auto sent = Clock::now();
    sendAll(fd, "+++");
    EXPECT_EQ(waitForMode(ZV_DATA_MODE_DATA_ESCAPE), ZV_DATA_MODE_DATA_ESCAPE);
    EXPECT_GE(Clock::now() - sent, milliseconds(ZV_DATA_ESC_GUARD_TIME_MS - 50));
    // Online command state is announced with OK, and the sequence itself is
    // not data.
    EXPECT_EQ(rx.take(ok.size()), ok) << "no OK after the escape";
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rx.take(1, milliseconds(0)), "") << "the escape sequence is not data";

    sendAll(fd, "AT\r");
    EXPECT_EQ(rx.take(ok.size()), ok);
    EXPECT_EQ(request(kGetMode), ZV_DATA_MODE_DATA_ESCAPE);
}

} // namespace

// The exchange between the two sides lives in host memory, which no
// power-on clears: each case starts it afresh, or the host side of the
// next case would take the last case's pseudo-terminal as ready and its
// finish request as its own.
void resetExchange()
{
    gRequest = kNone;
    gServed = 0;
    gAnswer = -1;
    gPtyReady = false;
    gBodyFailed = false;
    gConsumed = 0;
    gPendLen = gPendOff = 0;
}

void roundTripAndEscape(sim::ClockMode mode)
{
    resetExchange();
    char dir[] = "/tmp/at_data_pty_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/uart1";

    std::thread host(hostSide, link);
    sim::RunOptions options;
    options.clock = mode;
    options.limitMs = 60000;
    auto r = sim::runFirmware([&] { firmwareSide(link); }, options);
    gRequest = kFinish;
    host.join();

    EXPECT_TRUE(r.finished) << "panicked " << r.panicked << " timed out " << r.timedOut;
    EXPECT_FALSE(gBodyFailed);
    EXPECT_EQ(sim::uartOverruns(0), 0u);
    EXPECT_EQ(sim::uartTxDropped(0), 0u);
    ::unlink(link.c_str());
    ::rmdir(dir);
}

TEST(AtDataPty, DataModeRoundTripAndEscapeOnTheRealClock) { roundTripAndEscape(sim::ClockMode::Real); }

// The virtual module's time: the guard times around "+++" are met on the
// wall clock, measured by the idle firmware.
TEST(AtDataPty, DataModeRoundTripAndEscapeOnPacedTime) { roundTripAndEscape(sim::ClockMode::Paced); }
