// The NTP client on the packet-data test module against a time server the
// test scripts on the host's loopback: the server's transmit time reaches
// the callback; answers that are not a server's answer to this request
// (another mode, a kiss-of-death, a foreign originate time, a short packet)
// give no time; a silent server is asked again as often as the retries allow;
// and the time-stamp arithmetic, the logged figures kept in the int range.
#include <gtest/gtest.h>

#include <atomic>
#include <limits.h>
#include <string.h>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "../src/ntp_answer.h"
#include "chrony_peer.h"
#include "scripted_ntp_server.h"
#include "sim_test_dns.h"
#include "zv_ntp.h"
#include "zv_socket.h"

namespace {

using namespace gprstest;
using ntptest::Packet;
using ntptest::ScriptedNtpServer;

constexpr const char *kServer = "10.0.2.2"; /* the host's 127.0.0.1 */
/* 2026-12-15 08:30:45 UTC as NTP seconds. */
constexpr uint32_t kServerSeconds = 1797323445u + 2208988800u;

void put32(Packet &p, size_t at, uint32_t v)
{
    p[at] = uint8_t(v >> 24);
    p[at + 1] = uint8_t(v >> 16);
    p[at + 2] = uint8_t(v >> 8);
    p[at + 3] = uint8_t(v);
}

/* A stratum-2 server's answer to `request`, its transmit time kServerSeconds. */
Packet goodAnswer(const Packet &request)
{
    Packet a(48, 0);
    a[0] = 0x1C; /* LI 0, version 3, mode 4 */
    a[1] = 2;
    a[2] = 4;
    a[3] = 0xEC;
    put32(a, 12, 0x7F000001u);
    put32(a, 16, kServerSeconds - 10);
    memcpy(&a[24], &request[40], 8); /* originate: the request's transmit */
    put32(a, 32, kServerSeconds);
    put32(a, 36, 0x10000000u);
    put32(a, 40, kServerSeconds);
    put32(a, 44, 0x20000000u);
    return a;
}

struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> id{0};
    std::atomic<uint32_t> result{1};
    std::atomic<bool> withTime{false};
    struct tm utc = {};
};

void onResult(uint32_t client_id, uint32_t result, const struct tm *utc, void *arg)
{
    auto *o = static_cast<Outcome *>(arg);
    if (utc != nullptr)
        o->utc = *utc;
    o->withTime = utc != nullptr;
    o->id = client_id;
    o->result = result;
    o->calls++;
}

class NtpClient : public GprsFixture {
protected:
    /* Asks the scripted server once; the callback's outcome, seen until the
     * retries are spent and a little longer (a second report would show). */
    sim::RunResult ask(ScriptedNtpServer &server, Outcome &out, int retries, int *returned,
                       const char *host = kServer)
    {
        return run([&] {
            zv_socket_engine_start();
            zv_ntp_service_start();
            const zv_ntp_sync_option opt = {1, 0, retries, 2};
            *returned = zv_ntp_sync_time(host, server.port(), &opt, onResult, &out);
            waitFor([&] { return out.calls > 0; }, 2000u * uint32_t(retries + 1) + 10000u);
            osiThreadSleep(3000);
        });
    }
};

TEST_F(NtpClient, ReportsTheServersTransmitTime)
{
    ScriptedNtpServer server(goodAnswer);
    Outcome out;
    int id = 0;
    ASSERT_TRUE(ask(server, out, 0, &id).finished);
    EXPECT_EQ(id, 1) << "the lowest free client id";
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.id, 1u);
    EXPECT_EQ(out.result, ZV_NTP_SUCCESS);
    ASSERT_TRUE(out.withTime);
    EXPECT_EQ(out.utc.tm_year, 126);
    EXPECT_EQ(out.utc.tm_mon, 11);
    EXPECT_EQ(out.utc.tm_mday, 15);
    EXPECT_EQ(out.utc.tm_hour, 8);
    EXPECT_EQ(out.utc.tm_min, 30);
    EXPECT_EQ(out.utc.tm_sec, 45);
    EXPECT_EQ(out.utc.tm_wday, 2);
    EXPECT_EQ(out.utc.tm_yday, 348);
    const std::vector<Packet> got = server.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 48u);
    const uint8_t head[12] = {0x1B, 0x00, 0x04, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(memcmp(got[0].data(), head, sizeof head), 0) << "version 3, client mode, poll 4, precision -6";
    for (size_t i = 12; i < 40; i++)
        EXPECT_EQ(got[0][i], 0) << "byte " << i;
}

/* Once the context is up, later requests go on without an activation, two
 * at a time under the two lowest ids. */
TEST_F(NtpClient, LaterRequestsFindTheContextUp)
{
    ScriptedNtpServer server(goodAnswer);
    Outcome first, second, third;
    int ids[3] = {};
    ASSERT_TRUE(run([&] {
                    zv_socket_engine_start();
                    zv_ntp_service_start();
                    const zv_ntp_sync_option opt = {1, 0, 0, 2};
                    ids[0] = zv_ntp_sync_time(kServer, server.port(), &opt, onResult, &first);
                    waitFor([&] { return first.calls > 0; }, 10000);
                    osiThreadSleep(100); /* the first client is destroyed */
                    ids[1] = zv_ntp_sync_time(kServer, server.port(), &opt, onResult, &second);
                    ids[2] = zv_ntp_sync_time(kServer, server.port(), &opt, onResult, &third);
                    waitFor([&] { return second.calls > 0 && third.calls > 0; }, 10000);
                    osiThreadSleep(3000);
                }).finished);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
    for (Outcome *o : {&first, &second, &third}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_EQ(o->result, ZV_NTP_SUCCESS);
    }
    EXPECT_EQ(server.requests(), 3);
}

/* Answers that carry no time for this request (one taken is the one answer:
 * the client ends without asking again), and servers that do not answer. */
TEST_F(NtpClient, AnswersThatGiveNoTime)
{
    struct Case {
        const char *what;
        std::function<Packet(const Packet &)> answer;
        int retries;
        uint32_t result;
        int requests;
        bool fromOtherPort = false;
    };
    const Case cases[] = {
        {"symmetric-active mode instead of server",
         [](const Packet &r) {
             Packet a = goodAnswer(r);
             a[0] = 0x19;
             return a;
         },
         0, ZV_NTP_ERR_PDP, 1},
        {"kiss-of-death RATE",
         [](const Packet &r) {
             Packet a = goodAnswer(r);
             a[1] = 0;
             memcpy(&a[12], "RATE", 4);
             return a;
         },
         0, ZV_NTP_ERR_PDP, 1},
        {"unsynchronised server",
         [](const Packet &r) {
             Packet a = goodAnswer(r);
             a[0] = 0xDC;
             return a;
         },
         0, ZV_NTP_ERR_PDP, 1},
        {"forged: originate not our transmit time",
         [](const Packet &r) {
             Packet a = goodAnswer(r);
             a[31] ^= 1;
             return a;
         },
         0, ZV_NTP_ERR_PDP, 1},
        {"short answer",
         [](const Packet &r) {
             Packet a = goodAnswer(r);
             a.resize(40);
             return a;
         },
         0, ZV_NTP_ERR_READ, 1},
        {"silent server, two retries", [](const Packet &) { return Packet(); }, 2, ZV_NTP_ERR_READ, 3},
        /* The right answer from the wrong port is never read: the client
         * keeps waiting and finally gives up. */
        {"impostor on another port", goodAnswer, 1, ZV_NTP_ERR_READ, 2, true},
        {"answers only the second request",
         [](const Packet &r) {
             static int n = 0;
             return ++n == 2 ? goodAnswer(r) : Packet();
         },
         1, ZV_NTP_SUCCESS, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ScriptedNtpServer server(c.answer, c.fromOtherPort);
        Outcome out;
        int id = 0;
        ASSERT_TRUE(ask(server, out, c.retries, &id).finished);
        EXPECT_EQ(id, 1);
        EXPECT_EQ(out.calls, 1) << "one report";
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.withTime, c.result == ZV_NTP_SUCCESS);
        EXPECT_EQ(server.requests(), c.requests);
    }
}

/* The server by name through the context's resolver, or as a literal
 * address without a query; a context that cannot come up. */
TEST_F(NtpClient, ServerNamesAndContexts)
{
    struct Case {
        const char *what;
        const char *host;
        bool rejectContext;
        uint32_t result;
        int dnsQueries;
        int requests;
    };
    const Case cases[] = {
        {"literal address", kServer, false, ZV_NTP_SUCCESS, 0, 1},
        {"name the context's server knows", "time.test", false, ZV_NTP_SUCCESS, 1, 1},
        {"name that does not exist", "nowhere.test", false, ZV_NTP_ERR_DNS, -1, 0},
        {"context rejected by the network", kServer, true, ZV_NTP_ERR_PDP, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.rejectContext)
            world::rejectActivation(0, 1, 33);
        std::atomic<int> queries{0};
        /* The context's DNS server: "time.test" is the host,
         * any other name does not exist. */
        sim::modem::packet::setUplinkTap([&](unsigned, uint8_t, const Packet &p) {
            if (!sim::testdns::isQuery(p))
                return true;
            queries++;
            sim::modem::packet::sendDownlink(0, 1, {sim::testdns::answer(p, 't')});
            return false;
        });
        ScriptedNtpServer server(goodAnswer);
        Outcome out;
        int id = 0;
        const bool finished = ask(server, out, 0, &id, c.host).finished;
        sim::modem::packet::setUplinkTap(nullptr);
        ASSERT_TRUE(finished);
        EXPECT_EQ(out.calls, 1) << "one report";
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.withTime, c.result == ZV_NTP_SUCCESS);
        if (c.dnsQueries >= 0)
            EXPECT_EQ(queries, c.dnsQueries);
        else
            EXPECT_GE(queries, 1);
        EXPECT_EQ(server.requests(), c.requests);
    }
}

/* Debian's chronyd serving the host's clock: the time the client reports is
 * the server's transmit time in whole seconds, so it lies between the host's
 * clock read before the request and after the report. */
TEST_F(NtpClient, ChronyServesTheHostsTime)
{
    ASSERT_TRUE(ntptest::ChronyServer::installed()) << "chrony is not installed (tools/setup.sh installs it)";
    ntptest::ChronyServer chrony;
    ASSERT_TRUE(chrony.ready()) << "chronyd did not serve time";
    Outcome out;
    int id = 0;
    const time_t before = time(nullptr);
    ASSERT_TRUE(run([&] {
                    zv_socket_engine_start();
                    zv_ntp_service_start();
                    const zv_ntp_sync_option opt = {1, 0, 2, 2};
                    id = zv_ntp_sync_time(kServer, chrony.port(), &opt, onResult, &out);
                    waitFor([&] { return out.calls > 0; }, 20000);
                }).finished);
    const time_t after = time(nullptr);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(out.calls, 1);
    ASSERT_EQ(out.result, ZV_NTP_SUCCESS);
    ASSERT_TRUE(out.withTime);
    struct tm utc = out.utc;
    const time_t reported = timegm(&utc);
    EXPECT_LE(before, reported);
    EXPECT_LE(reported, after);
}

TEST_F(NtpClient, StartChecksItsArguments)
{
    std::vector<int> got, idsGot;
    Outcome out;
    auto r = run([&] {
        zv_socket_engine_start();
        const zv_ntp_sync_option ok = {1, 0, 0, 1};
        const zv_ntp_sync_option badCid = {8, 0, 0, 1};
        const zv_ntp_sync_option noWait = {1, 0, 0, 0};
        const zv_ntp_sync_option negativeRetries = {1, 0, -1, 1};
        const int before = zv_ntp_sync_time(kServer, 123, &ok, onResult, &out);
        zv_ntp_service_start();
        const int rcs[] = {
            before,
            zv_ntp_sync_time(nullptr, 123, &ok, onResult, &out),
            zv_ntp_sync_time("", 123, &ok, onResult, &out),
            zv_ntp_sync_time(kServer, 123, nullptr, onResult, &out),
            zv_ntp_sync_time(kServer, 123, &ok, nullptr, &out),
            zv_ntp_sync_time(kServer, 123, &badCid, onResult, &out),
            zv_ntp_sync_time(kServer, 123, &noWait, onResult, &out),
            zv_ntp_sync_time(kServer, 123, &negativeRetries, onResult, &out),
        };
        // Ten clients at a time: the eleventh is refused.
        int ids[ZV_NTP_CLIENT_MAX + 1];
        for (int &id : ids)
            id = zv_ntp_sync_time(kServer, 9, &ok, onResult, &out);
        sim::HostAllocScope host;
        got.assign(std::begin(rcs), std::end(rcs));
        idsGot.assign(std::begin(ids), std::end(ids));
    });
    ASSERT_TRUE(r.finished);
    const uint32_t want[] = {ZV_NTP_ERR_NOT_STARTED, ZV_NTP_ERR_PARAM, ZV_NTP_ERR_PARAM, ZV_NTP_ERR_PARAM,
                             ZV_NTP_ERR_PARAM,       ZV_NTP_ERR_PARAM, ZV_NTP_ERR_PARAM, ZV_NTP_ERR_PARAM};
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(uint32_t(got[i]), want[i]) << "call " << i;
    ASSERT_EQ(idsGot.size(), size_t(ZV_NTP_CLIENT_MAX + 1));
    for (int i = 0; i < ZV_NTP_CLIENT_MAX; i++)
        EXPECT_EQ(idsGot[size_t(i)], i + 1);
    EXPECT_EQ(uint32_t(idsGot.back()), ZV_NTP_ERR_NO_CLIENT);
}

TEST(NtpTime, StampsAndDifferences)
{
    const ntptime start = {10, 0xC0000000u}, stop = {12, 0x40000000u};
    EXPECT_NEAR(zv_ntp_diff(start, stop), 1499999.99977, 0.00001);
    EXPECT_NEAR(zv_ntp_diff({5, 1}, {5, 1}), 0.0, 1e-9);
    EXPECT_NEAR(zv_ntp_diff({12, 0}, {10, 0}), -2e6, 1e-6);
    // Half a second into a second: 500000 us make 2147483642, six units
    // below one half (the approximation falls short); the clock may move on
    // by a few microseconds before it is read.
    constexpr int64_t kSecond = 1797323445;
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(osiSetEpochTime(kSecond * 1000 + 500));
        const ntptime t = zv_ntp_gettime();
        EXPECT_EQ(t.coarse, uint32_t(kSecond + 2208988800u));
        EXPECT_GE(t.fine, 2147483642u);
        EXPECT_LT(t.fine, 2147483642u + 4295u * 100u);
    });
    ASSERT_TRUE(r.finished);
}

/* The figures logged about an answer come from the server's stamps, which
 * may lie up to 2^32 s from ours: microseconds beyond the int range are
 * logged as its end (converting such a double to int is undefined; on this
 * host it gave INT_MIN whatever the sign). */
TEST(NtpTime, LoggedFiguresStayInTheIntRange)
{
    const struct {
        const char *what;
        ntptime originate, receive, transmit, arrival;
        int elapsed, stall;
    } cases[] = {
        {"an ordinary answer", {100, 0}, {100, 0x80000000u}, {100, 0xC0000000u}, {101, 0}, 1000000, 250000},
        {"originate far in the past", {0, 0}, {5, 0}, {5, 0}, {0xFFFFFFF0u, 0}, INT_MAX, 0},
        {"arrival far before originate", {0xFFFFFFF0u, 0}, {5, 0}, {5, 0}, {0, 0}, INT_MIN, 0},
        {"transmit far after receive", {100, 0}, {0, 0}, {0xFFFFFFFFu, 0}, {100, 0}, 0, INT_MAX},
    };
    for (const auto &c : cases) {
        uint8_t answer[zvntp::kPacketSize] = {};
        const ntptime *stamps[] = {&c.originate, &c.receive, &c.transmit};
        for (int i = 0; i < 3; i++) {
            zvntp::put32(answer + 24 + 8 * i, stamps[i]->coarse);
            zvntp::put32(answer + 28 + 8 * i, stamps[i]->fine);
        }
        const zvntp::Figures f = zvntp::figuresOf(answer, c.arrival);
        EXPECT_EQ(f.elapsed, c.elapsed) << c.what;
        EXPECT_EQ(f.stall, c.stall) << c.what;
    }
}

} // namespace
