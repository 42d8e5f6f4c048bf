/* Helpers of the IPC channel tests: bringing the link up, receivers that
 * count notifications, trace capture and modem programs. */
#ifndef IPC_TEST_UTIL_H
#define IPC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "drv_md_ipc.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_mailbox.h"
#include "sim_modem.h"

namespace ipctest {

/* ---- traces, collected in host memory ---- */

inline std::vector<std::string> *&traceSink()
{
    static std::vector<std::string> *sink = nullptr;
    return sink;
}

inline void collectTrace(unsigned, const char *text)
{
    sim::HostAllocScope host;
    if (traceSink() != nullptr)
        traceSink()->push_back(text);
}

/* Collects the firmware's text traces while it lives (firmware thread). */
struct TraceCapture {
    explicit TraceCapture(std::vector<std::string> *lines)
    {
        traceSink() = lines;
        osiTraceSetSink(collectTrace);
    }
    ~TraceCapture() { osiTraceSetSink(nullptr); }
};

inline bool anyTraceHas(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

/* ---- the link ---- */

/* Sleeps on chip time until `done` or `ms` pass; the final value. */
inline bool waitFor(const std::function<bool()> &done, uint32_t ms = 1000)
{
    for (uint32_t t = 0; !done() && t < ms; t++)
        osiThreadSleep(1);
    return done();
}

/* The layer up and the modem out of reset (firmware thread). */
inline bool startLink()
{
    ipcInit();
    sim::modem::release();
    return waitFor([] { return sim::modem::released(); });
}

/* ---- receivers ---- */

struct Receiver {
    osiSemaphore_t *sem = nullptr;
    uint32_t count = 0;
    uint32_t lastEvent = 0;
    uint32_t events = 0; /* every event or-ed */
};

inline void receiverNotify(void *priv, uint32_t event)
{
    auto *r = static_cast<Receiver *>(priv);
    r->count++;
    r->lastEvent = event;
    r->events |= event;
    osiSemaphoreRelease(r->sem);
}

/* Opens `id` with a fresh receiver (firmware thread). */
inline smd_ch *openWith(uint32_t id, Receiver *r)
{
    r->sem = osiSemaphoreCreate(1000, 0);
    smd_ch *ch = nullptr;
    EXPECT_EQ(ipc_ch_open(id, &ch, r, receiverNotify), 0) << "channel " << id;
    return ch;
}

inline bool waitNotify(Receiver *r, uint32_t ms = 1000) { return osiSemaphoreTryAcquire(r->sem, ms); }

/* Reads until `n` bytes arrived or notifications stop coming. */
inline std::vector<uint8_t> readAll(smd_ch *ch, Receiver *r, size_t n, uint32_t unit = 1)
{
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(n + 16);
    for (int idle = 0; got.size() < n && idle < 3;) {
        int k = ipc_ch_read(ch, buf.data(), uint32_t((n - got.size()) / unit));
        if (k > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + k);
            continue;
        }
        if (!waitNotify(r, 200))
            idle++;
    }
    return got;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

/* ---- modem programs (set from the host thread before a run) ---- */

/* Sends back whatever arrives, in whole units of `unit` bytes. */
inline void modemEcho(unsigned channel, size_t unit = 1)
{
    sim::modem::setChannelHandler(channel, [unit](unsigned ch) {
        uint8_t buf[2048];
        for (;;) {
            size_t n = std::min({sim::modem::readable(ch), sim::modem::writable(ch), sizeof(buf)});
            n -= n % unit;
            if (n == 0)
                return;
            sim::modem::receive(ch, buf, n);
            sim::modem::send(ch, buf, n);
        }
    });
}

inline void resetModemProgram() { sim::modem::clearProgram(); }

} // namespace ipctest

#endif
