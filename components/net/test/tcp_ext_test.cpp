/* What this system adds to TCP and its sockets: the byte counts, state and
 * last error of a socket, and the fixed retransmission schedule (3 s, then
 * doubling) that fast round trips do not shorten. */
#include <atomic>
#include <mutex>

#include "lwip/priv/tcp_priv.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "net_test_sockets.h"
#include "net_test_util.h"
#include "sockets_ext.h"

using namespace nettest;

namespace {

/* Sends `n` bytes and reads the echo of all of them back. */
bool echoRound(int s, size_t n)
{
    std::vector<uint8_t> out = pattern(n, uint32_t(n));
    if (lwip_send(s, out.data(), n, 0) != ssize_t(n))
        return false;
    size_t got = 0;
    uint8_t buf[2048];
    while (got < n) {
        const ssize_t r = lwip_recv(s, buf, sizeof buf, 0);
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

} // namespace

class NetTcpExt : public NetFixture {};

TEST_F(NetTcpExt, CountsStateAndLastErrorOfSockets)
{
    sim::net::TcpEchoServer server;
    struct Got {
        int32_t sent = -9, acked = -9, state = -9, udpState = -9, badAcked = -9, badErrno = 0;
        int32_t udpAcked = -9;
        int errAfterSuccess = -1, errAfterFailure = -1, failureErrno = 0, errInvalid = 0;
    } g;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = hostPort(server.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_TRUE(echoRound(s, 1000));
        ASSERT_TRUE(echoRound(s, 3000));
        g.sent = lwip_getSentSize(s);
        g.acked = lwip_getAckedSize(s);
        g.state = lwip_getTcpState(s);
        g.errAfterSuccess = lwip_get_error(s);
        const int u = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        g.udpState = lwip_getTcpState(u);
        g.udpAcked = lwip_getAckedSize(u);
        g.badAcked = lwip_getAckedSize(99);
        g.badErrno = errno;
        g.errInvalid = lwip_get_error(0);
        /* A connect on a connected TCP socket fails with EISCONN. */
        if (lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            g.failureErrno = errno;
        g.errAfterFailure = lwip_get_error(s);
        lwip_close(u);
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(g.sent, 4000);
    EXPECT_EQ(g.acked, 4000);
    EXPECT_EQ(g.state, int32_t(ESTABLISHED));
    EXPECT_EQ(g.errAfterSuccess, 0);
    EXPECT_EQ(g.udpState, -1);
    EXPECT_EQ(g.udpAcked, 0);
    EXPECT_EQ(g.badAcked, -1);
    EXPECT_EQ(g.badErrno, EBADF);
    EXPECT_EQ(g.errInvalid, EINVAL);
    EXPECT_NE(g.failureErrno, 0);
    EXPECT_EQ(g.errAfterFailure, g.failureErrno);
}

/* Round trips of a few milliseconds first; then the path loses every data
 * segment: the same segment goes out again 3, 6 and 12 s after the
 * previous sending. */
TEST_F(NetTcpExt, RetransmissionScheduleIgnoresFastRoundTrips)
{
    sim::net::TcpEchoServer server;
    static std::atomic<bool> dropping{false};
    static std::mutex m;
    static std::vector<uint64_t> sends;
    dropping = false;
    sends.clear();
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const std::vector<uint8_t> &p) {
        if (!dropping || p.size() < 40 || p[9] != 6)
            return true;
        const size_t ihl = (p[0] & 0x0F) * 4u;
        const size_t tcpLen = (p[ihl + 12] >> 4) * 4u;
        const size_t total = size_t(p[2] << 8 | p[3]);
        if (total <= ihl + tcpLen)
            return true; /* pure acknowledgements pass */
        std::lock_guard<std::mutex> l(m);
        sends.push_back(sim::clock().now() / sim::kTicksPerMs);
        return false;
    });
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = hostPort(server.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        /* Apart, so that the stack's tick moves and each round is timed. */
        for (int i = 0; i < 8; i++) {
            ASSERT_TRUE(echoRound(s, 100));
            osiThreadSleep(700);
        }
        dropping = true;
        const uint8_t byte = 0x42;
        ASSERT_EQ(lwip_send(s, &byte, 1, 0), 1);
        osiThreadSleep(25000);
        lwip_close(s);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    std::lock_guard<std::mutex> l(m);
    ASSERT_GE(sends.size(), 4u);
    const double expectGapMs[] = {3000, 6000, 12000};
    for (size_t i = 0; i < 3; i++)
        EXPECT_NEAR(double(sends[i + 1] - sends[i]), expectGapMs[i], 600.0) << "gap " << i;
}

/* The stack's timers run late (here: "net" waits three minutes for the core
 * lock, as a sleeping system's relaxed timers would): a connection in
 * TIME-WAIT is freed at the first tick after, by the time that passed,
 * although only a few ticks ran. */
TEST_F(NetTcpExt, LateTimersJudgeByTheTimeThatPassed)
{
    sim::net::TcpEchoServer server;
    bool inTimeWait = false, stillThere = true;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = hostPort(server.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_TRUE(echoRound(s, 10));
        lwip_close(s);
        inTimeWait = waitFor([] {
            LOCK_TCPIP_CORE();
            const bool tw = tcp_tw_pcbs != nullptr;
            UNLOCK_TCPIP_CORE();
            return tw;
        });
        LOCK_TCPIP_CORE();
        osiThreadSleep(180000);
        UNLOCK_TCPIP_CORE();
        osiThreadSleep(1000);
        LOCK_TCPIP_CORE();
        stillThere = tcp_tw_pcbs != nullptr;
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(inTimeWait);
    EXPECT_FALSE(stillThere);
}

/* A close with linger 0 while data is still unacknowledged resets the
 * connection at once instead of leaving the data to a graceful close. */
TEST_F(NetTcpExt, LingerZeroWithDataInFlightResets)
{
    sim::net::TcpEchoServer server;
    static std::atomic<bool> dropping{false};
    static std::atomic<int> resets{0}, fins{0};
    dropping = false;
    resets = 0;
    fins = 0;
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const std::vector<uint8_t> &p) {
        if (p.size() < 40 || p[9] != 6)
            return true;
        const size_t ihl = (p[0] & 0x0F) * 4u;
        const uint8_t flags = p[ihl + 13];
        if (flags & 0x04)
            resets++;
        if (flags & 0x01)
            fins++;
        const size_t total = size_t(p[2] << 8 | p[3]);
        const bool data = total > ihl + (p[ihl + 12] >> 4) * 4u;
        return !(dropping && data);
    });
    int closeRc = -1;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = hostPort(server.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_TRUE(echoRound(s, 10));
        dropping = true;
        const uint8_t bytes[100] = {};
        ASSERT_EQ(lwip_send(s, bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
        osiThreadSleep(100);
        struct linger lg = {1, 0};
        ASSERT_EQ(lwip_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
        closeRc = lwip_close(s);
        osiThreadSleep(500);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(closeRc, 0);
    EXPECT_EQ(resets.load(), 1);
    EXPECT_EQ(fins.load(), 0);
}

/* Close with linger: only data counts as pending (not the close's own FIN),
 * linger 0 resets even with nothing pending, and pending data is waited for
 * within the linger time, then the connection is reset. */
TEST_F(NetTcpExt, CloseWithLingerFollowsWhatIsPending)
{
    /* DataAWhile: the data sent before the close is dropped for the first
     * second of the close (its retransmission gets through), the FIN always. */
    enum class Drop { Nothing, Data, Fin, DataAWhile };
    struct Case {
        const char *what;
        Drop drop;
        int linger;
        int resets;
        int64_t minMs, maxMs; /* how long lwip_close took */
        const char *log;      /* the close's decision as logged (ESTABLISHED is state 4) */
        bool unread = false;  /* the peer's data waits unread when the close begins */
    };
    const Case cases[] = {
        {"linger 0, nothing pending: reset", Drop::Nothing, 0, 1, 0, 100,
         "state 4, linger 0, unsent 0, unacked 0, no wait, finished"},
        {"linger 5, data never acknowledged: waits 5 s, then reset", Drop::Data, 5, 1, 4500, 5600,
         "state 4, linger 5, unsent 0, unacked 1, waits, in progress"},
        {"linger 5, only the FIN unacknowledged: done at once", Drop::Fin, 5, 0, 0, 100,
         "state 4, linger 5, unsent 0, unacked 0, no wait, finished"},
        {"linger 5, nothing pending: graceful", Drop::Nothing, 5, 0, 0, 100,
         "state 4, linger 5, unsent 0, unacked 0, no wait, finished"},
        {"linger 5, data acknowledged late, its FIN never: done without reset", Drop::DataAWhile, 5, 0, 1000, 4900,
         "state 5, linger 5, unsent 0, unacked 1, no wait, finished"},
        /* The application never read what the peer sent: the peer is told
         * so by a reset, not left believing its data arrived. */
        {"linger 5, data pending, the peer's data unread: reset", Drop::DataAWhile, 5, 1, 0, 100,
         "state 4, linger 5, unsent 0, unacked 1, no wait, finished", true},
        {"no linger time left to wait, the peer's data unread: reset", Drop::Nothing, 5, 1, 0, 100,
         "state 4, linger 5, unsent 0, unacked 0, no wait, finished", true},
    };
    static std::atomic<int> drop{0}, resets{0};
    static std::atomic<uint64_t> dropDataUntilMs{0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* A peer that sends nothing: data arriving after a full close is
         * answered with a reset (as by any stack), not what this looks at. */
        sim::net::TcpEchoServer server(c.unread);
        drop = 0;
        resets = 0;
        sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const std::vector<uint8_t> &p) {
            if (p.size() < 40 || p[9] != 6)
                return true;
            const size_t ihl = (p[0] & 0x0F) * 4u;
            const uint8_t flags = p[ihl + 13];
            if (flags & 0x04)
                resets++;
            const size_t total = size_t(p[2] << 8 | p[3]);
            const bool data = total > ihl + (p[ihl + 12] >> 4) * 4u;
            const uint64_t nowMs = sim::clock().now() / sim::kTicksPerMs;
            if (data && (drop == int(Drop::Data) || (drop == int(Drop::DataAWhile) && nowMs < dropDataUntilMs)))
                return false;
            return !((drop == int(Drop::Fin) || drop == int(Drop::DataAWhile)) && (flags & 0x01));
        });
        int closeRc = -1;
        int64_t tookMs = -1;
        rpctest::TraceCapture trace;
        auto r = sim::runFirmware([&] {
            trace.attach();
            ASSERT_TRUE(bringUp());
            const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = hostPort(server.port());
            ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            ASSERT_EQ(lwip_send(s, "0123456789", 10, 0), 10);
            osiThreadSleep(100); /* acknowledged (and echoed, when the peer echoes) */
            dropDataUntilMs = sim::clock().now() / sim::kTicksPerMs + 1100;
            drop = int(c.drop);
            if (c.drop == Drop::Data || c.drop == Drop::DataAWhile) {
                const uint8_t bytes[100] = {};
                ASSERT_EQ(lwip_send(s, bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
                osiThreadSleep(100);
            }
            struct linger lg = {1, c.linger};
            ASSERT_EQ(lwip_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
            const int64_t start = osiUpTime();
            closeRc = lwip_close(s);
            tookMs = osiUpTime() - start;
            osiThreadSleep(500);
        });
        sim::modem::packet::setUplinkTap(nullptr);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(closeRc, 0);
        EXPECT_EQ(resets.load(), c.resets);
        EXPECT_GE(tookMs, c.minMs);
        EXPECT_LE(tookMs, c.maxMs);
        EXPECT_TRUE(trace.contains(std::string("tcp close: ") + c.log));
    }
}
