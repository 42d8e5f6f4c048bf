/* Ping sessions through a packet-data context that the service brings up:
 * IPv4 echoes answered by the host (the context's gateway, through the
 * modem model's user-mode network), ICMPv6 echoes answered by a peer the
 * test plays behind the context, each with a peer that drops every other
 * request; the events and the summary are checked against what went out
 * and what was lost. Bad values are refused at once, an unknown host ends
 * its session with the resolver's code, a context that cannot come up
 * with the context's code. */
#include <algorithm>
#include <mutex>
#include <string.h>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "../../../../net/test/ra_packet.h"
#include "lwip/sockets.h"
#include "sim_modem_packet.h"
#include "zv_datacall.h"
#include "zv_ping.h"
#include "zv_socket.h"

using namespace gprstest;

namespace {

using Bytes = std::vector<uint8_t>;
namespace packet = sim::modem::packet;

struct Event {
    uint32_t session;
    int event;
    uint32_t result;
    bool withData;
    zv_ping_stats_type stats;
    zv_ping_summary_type summary;
};

std::mutex gLock;
std::vector<Event> gEvents;

void onPing(uint32_t session, int event, uint32_t result, void *data)
{
    sim::HostAllocScope host;
    Event e = {session, event, result, data != nullptr, {}, {}};
    if (data != nullptr && event == ZV_PING_EVENT_REPLY)
        e.stats = *static_cast<const zv_ping_stats_type *>(data);
    if (data != nullptr && event == ZV_PING_EVENT_END)
        e.summary = *static_cast<const zv_ping_summary_type *>(data);
    std::lock_guard<std::mutex> l(gLock);
    gEvents.push_back(e);
}

bool ended(uint32_t session)
{
    std::lock_guard<std::mutex> l(gLock);
    for (const Event &e : gEvents) {
        if (e.session == session && e.event == ZV_PING_EVENT_END)
            return true;
    }
    return false;
}

size_t endCount()
{
    std::lock_guard<std::mutex> l(gLock);
    return size_t(std::count_if(gEvents.begin(), gEvents.end(), [](const Event &e) { return e.event == ZV_PING_EVENT_END; }));
}

/* The echo requests that went out, and which of them the peer dropped. */
struct Uplink {
    std::mutex lock;
    std::vector<Bytes> requests; /* the ICMP / ICMPv6 messages */
    std::vector<uint8_t> hopLimits; /* their IP headers' TTL or hop limit */
};

bool isEchoRequest(const Bytes &p, size_t *at)
{
    if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[(p[0] & 0x0F) * 4u] == 8) {
        *at = (p[0] & 0x0F) * 4u;
        return true;
    }
    if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 128) {
        *at = 40;
        return true;
    }
    return false;
}

uint16_t sum16(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

/* The IPv6 peer's answer to an echo request: addresses swapped, type 129,
 * the checksum over the pseudo-header. */
Bytes echo6Reply(const Bytes &request)
{
    Bytes p = request;
    std::copy(request.begin() + 24, request.begin() + 40, p.begin() + 8);
    std::copy(request.begin() + 8, request.begin() + 24, p.begin() + 24);
    p[7] = 64;
    p[40] = 129;
    p[42] = p[43] = 0;
    const size_t len = p.size() - 40;
    uint32_t pseudo = sum16(&p[8], 32);
    pseudo += uint32_t(len) + 58;
    const uint16_t s = uint16_t(~sum16(&p[40], len, pseudo));
    p[42] = uint8_t(s >> 8);
    p[43] = uint8_t(s);
    return p;
}

/* Every second echo request is dropped (the 2nd, 4th, ...); the others go
 * on to the host (IPv4) or are answered here (IPv6). */
void tapEveryOtherDropped(Uplink *up, uint8_t cid)
{
    packet::setUplinkTap([up, cid](unsigned sim, uint8_t c, const Bytes &p) {
        size_t at = 0;
        if (sim != 0 || c != cid || !isEchoRequest(p, &at))
            return true;
        size_t n = 0;
        {
            std::lock_guard<std::mutex> l(up->lock);
            up->requests.emplace_back(p.begin() + long(at), p.end());
            up->hopLimits.push_back((p[0] >> 4) == 4 ? p[8] : p[7]);
            n = up->requests.size();
        }
        if (n % 2 == 0)
            return false;
        if ((p[0] >> 4) == 6) {
            // Ahead of the answer: the same reply from another address, one
            // to the previous request (older sequence number), and one from
            // the host that carries the request's numbers but not its send
            // time, all with a send time 5 s earlier; taken, they would give
            // a round trip of seconds.
            Bytes forged = echo6Reply(p), stale = forged, moved = forged;
            forged[23] = 0x99; /* from 2001:db8:ffff::99 */
            auto shift = [](Bytes &b, int seqDelta) {
                uint32_t t = uint32_t(b[48] | b[49] << 8 | b[50] << 16 | uint32_t(b[51]) << 24) - 5000;
                const uint16_t seq = uint16_t((b[46] << 8 | b[47]) + seqDelta);
                b[46] = uint8_t(seq >> 8);
                b[47] = uint8_t(seq);
                for (int i = 0; i < 4; i++)
                    b[48 + i] = uint8_t(t >> (8 * i));
                b[42] = b[43] = 0;
                const size_t len = b.size() - 40;
                const uint16_t s = uint16_t(~sum16(&b[40], len, uint32_t(sum16(&b[8], 32)) + uint32_t(len) + 58));
                b[42] = uint8_t(s >> 8);
                b[43] = uint8_t(s);
            };
            shift(forged, 0);
            shift(stale, -1);
            shift(moved, 0);
            packet::sendDownlink(0, cid, {forged, stale, moved, echo6Reply(p)});
            return false;
        }
        return true;
    });
}

void setProfile(int cid, int ipVersion, const char *apn)
{
    zv_data_call_conf_s conf = {};
    conf.ip_version = ipVersion;
    strncpy(conf.apn_name, apn, sizeof conf.apn_name - 1);
    ASSERT_EQ(zv_datacall_set_pdp_context(0, cid, &conf), 0);
}

void startServices()
{
    zv_socket_engine_start();
    zv_ping_app_start();
    osiThreadSleep(50);
}

class PingSession : public GprsFixture {
protected:
    void SetUp() override
    {
        GprsFixture::SetUp();
        gEvents.clear();
    }
    void TearDown() override
    {
        packet::setUplinkTap(nullptr);
        GprsFixture::TearDown();
    }
};

/* What a session of `pings` requests with every other one dropped must
 * have reported: replies to the 1st, 3rd, ... and the end with the
 * summary counting the rest as lost. */
void expectEveryOtherLost(uint32_t session, uint32_t pings, uint32_t size, uint32_t ttl, const std::string &host,
                          Uplink &up)
{
    std::vector<Event> replies;
    Event end = {};
    int ends = 0;
    for (const Event &e : gEvents) {
        ASSERT_EQ(e.session, session);
        if (e.event == ZV_PING_EVENT_REPLY)
            replies.push_back(e);
        if (e.event == ZV_PING_EVENT_END) {
            end = e;
            ends++;
        }
    }
    const uint32_t answered = (pings + 1) / 2;
    ASSERT_EQ(ends, 1) << "a session ends exactly once";
    EXPECT_EQ(gEvents.back().event, ZV_PING_EVENT_END) << "nothing after the end";
    ASSERT_EQ(replies.size(), answered);
    for (const Event &r : replies) {
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.stats.ping_size, size);
        EXPECT_EQ(r.stats.ping_ttl, ttl);
        EXPECT_EQ(std::string(r.stats.resolved_ip_addr), host);
        EXPECT_LT(r.stats.ping_rtt, 1000u) << "answered within the response time-out";
    }
    EXPECT_EQ(end.result, 0u);
    ASSERT_TRUE(end.withData);
    EXPECT_EQ(end.summary.num_pkts_sent, pings);
    EXPECT_EQ(end.summary.num_pkts_recvd, answered);
    EXPECT_EQ(end.summary.num_pkts_lost, pings - answered);
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const Event &r : replies) {
        lo = std::min(lo, r.stats.ping_rtt);
        hi = std::max(hi, r.stats.ping_rtt);
    }
    EXPECT_EQ(end.summary.max_rtt, hi);
    if (lo > 0) {
        EXPECT_EQ(end.summary.min_rtt, lo);
    }
    EXPECT_GE(end.summary.avg_rtt, lo);
    EXPECT_LE(end.summary.avg_rtt, hi);
    // What went out: one request per ping, identifier and sequence number
    // one above the previous request's, the session id carried along.
    std::lock_guard<std::mutex> l(up.lock);
    ASSERT_EQ(up.requests.size(), pings);
    for (size_t i = 0; i < up.requests.size(); i++) {
        const Bytes &m = up.requests[i];
        ASSERT_EQ(m.size(), size);
        EXPECT_EQ(m[4] << 8 | m[5], int(i + 1));
        EXPECT_EQ(m[6] << 8 | m[7], int(i + 1));
        EXPECT_EQ(m[12] | m[13] << 8 | m[14] << 16 | m[15] << 24, int(session));
        for (size_t k = 16; k < m.size(); k++)
            ASSERT_EQ(m[k], uint8_t(k - 16));
        EXPECT_EQ(up.hopLimits[i], ttl) << "the configured TTL";
        if (m[0] == 8) {
            EXPECT_EQ(sum16(m.data(), m.size()), 0xFFFF) << "a valid checksum";
        }
    }
}

TEST_F(PingSession, Ipv4HostWithEveryOtherEchoLost)
{
    Uplink up;
    tapEveryOtherDropped(&up, 3);
    const zv_ping_config_type config = {64, 1, 5, 32};
    uint32_t session = 0;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        startServices();
        session = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        ASSERT_EQ(session, 1u);
        ASSERT_TRUE(waitFor([&] { return ended(session); }, 20000));
        osiThreadSleep(2000); // nothing more comes
    });
    ASSERT_TRUE(r.finished);
    expectEveryOtherLost(session, 5, 64, 32, "10.0.2.2", up);
}

TEST_F(PingSession, Ipv6PeerWithEveryOtherEchoLost)
{
    Uplink up;
    tapEveryOtherDropped(&up, 3);
    const zv_ping_config_type config = {40, 1, 4, 50};
    uint32_t session = 0;
    auto r = run([&] {
        setProfile(3, 2, "v6");
        startServices();
        session = zv_ping_start("2001:db8:ffff::1", 3, 0, &config, onPing);
        ASSERT_EQ(session, 1u);
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 3) != nullptr; }));
        const uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
        ASSERT_TRUE(packet::sendDownlink(0, 3, {ratest::routerAdvertisement(prefix)}));
        ASSERT_TRUE(waitFor([&] { return ended(session); }, 20000));
        osiThreadSleep(2000);
    });
    ASSERT_TRUE(r.finished);
    expectEveryOtherLost(session, 4, 40, 50, "2001:DB8:FFFF::1", up); // the stack writes upper case
}

/* A second session finds the context already up and goes straight to its
 * host; both take the lowest free id. */
TEST_F(PingSession, SecondSessionOnAnActiveContext)
{
    const zv_ping_config_type config = {32, 2, 2, 64};
    uint32_t first = 0, second = 0;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        startServices();
        first = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        ASSERT_TRUE(waitFor([&] { return ended(first); }, 20000));
        ASSERT_EQ(zorv_get_datacall_status(0, 3), ZV_DATACALL_ACTIVED);
        second = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        ASSERT_TRUE(waitFor([&] { return endCount() == 2; }, 20000));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 1u) << "the first session's id is free again";
    std::vector<uint32_t> results;
    int replies = 0;
    for (const Event &e : gEvents) {
        replies += e.event == ZV_PING_EVENT_REPLY ? 1 : 0;
        if (e.event == ZV_PING_EVENT_END) {
            results.push_back(e.result);
            EXPECT_EQ(e.summary.num_pkts_sent, 2u);
            EXPECT_EQ(e.summary.num_pkts_recvd, 2u);
            EXPECT_EQ(e.summary.num_pkts_lost, 0u);
        }
    }
    EXPECT_EQ(replies, 4);
    EXPECT_EQ(results, (std::vector<uint32_t>{0, 0}));
}

TEST_F(PingSession, BadValuesRefused)
{
    const zv_ping_config_type good = {64, 4, 3, 64};
    auto with = [&](auto change) {
        zv_ping_config_type c = good;
        change(c);
        return c;
    };
    const std::string longName(256, 'a');
    const struct {
        const char *what;
        const char *host;
        int cid, sim;
        zv_ping_config_type config;
        bool noCallback;
    } cases[] = {
        {"15-byte message", "10.0.2.2", 3, 0, with([](auto &c) { c.num_data_bytes = 15; }), false},
        {"257-byte message", "10.0.2.2", 3, 0, with([](auto &c) { c.num_data_bytes = 257; }), false},
        {"no time-out", "10.0.2.2", 3, 0, with([](auto &c) { c.ping_response_time_out = 0; }), false},
        {"time-out past an hour", "10.0.2.2", 3, 0, with([](auto &c) { c.ping_response_time_out = 3601; }), false},
        {"time-out whose ms overflow", "10.0.2.2", 3, 0, with([](auto &c) { c.ping_response_time_out = 4294968; }),
         false},
        {"no pings", "10.0.2.2", 3, 0, with([](auto &c) { c.num_pings = 0; }), false},
        {"more pings than sequence numbers", "10.0.2.2", 3, 0, with([](auto &c) { c.num_pings = 65536; }), false},
        {"TTL 0", "10.0.2.2", 3, 0, with([](auto &c) { c.ttl = 0; }), false},
        {"TTL 256", "10.0.2.2", 3, 0, with([](auto &c) { c.ttl = 256; }), false},
        {"no host", nullptr, 3, 0, good, false},
        {"empty host", "", 3, 0, good, false},
        {"host of 256 characters", longName.c_str(), 3, 0, good, false},
        {"context 0", "10.0.2.2", 0, 0, good, false},
        {"context 8", "10.0.2.2", 8, 0, good, false},
        {"SIM 2", "10.0.2.2", 3, 2, good, false},
        {"no callback", "10.0.2.2", 3, 0, good, true},
    };
    std::vector<uint32_t> got;
    uint32_t beforeStart = 0;
    auto r = run([&] {
        beforeStart = zv_ping_start("10.0.2.2", 3, 0, &good, onPing);
        startServices();
        for (const auto &c : cases) {
            const uint32_t rc = zv_ping_start(c.host, c.cid, c.sim, &c.config, c.noCallback ? nullptr : onPing);
            sim::HostAllocScope host;
            got.push_back(rc);
        }
        const uint32_t noConfig = zv_ping_start("10.0.2.2", 3, 0, nullptr, onPing);
        sim::HostAllocScope host;
        got.push_back(noConfig);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeStart, ZV_PING_ERR_NOT_STARTED);
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i], ZV_PING_ERR_PARAM) << cases[i].what;
    EXPECT_EQ(got.back(), ZV_PING_ERR_PARAM) << "no configuration";
    EXPECT_TRUE(gEvents.empty()) << "nothing started";
}

/* The context's resolver, played by the test: every name is unknown. */
Bytes nxdomain(const Bytes &query)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Bytes dns(query.begin() + long(ihl + 8), query.end());
    dns[2] = 0x81;
    dns[3] = 0x83;
    Bytes p(28 + dns.size(), 0);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], &query[16], 4);
    memcpy(&p[16], &query[12], 4);
    const uint16_t s = uint16_t(~sum16(p.data(), 20));
    p[10] = uint8_t(s >> 8);
    p[11] = uint8_t(s);
    p[21] = 53;
    p[22] = query[ihl];
    p[23] = query[ihl + 1];
    p[24] = uint8_t((8 + dns.size()) >> 8);
    p[25] = uint8_t(8 + dns.size());
    memcpy(&p[28], dns.data(), dns.size());
    return p;
}

TEST_F(PingSession, UnknownHostEndsWithTheResolversCode)
{
    packet::setUplinkTap([](unsigned, uint8_t cid, const Bytes &p) {
        const bool dnsQuery = p.size() > 40 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 0 && p[23] == 53;
        if (dnsQuery)
            packet::sendDownlink(0, cid, {nxdomain(p)});
        return !dnsQuery;
    });
    const zv_ping_config_type config = {64, 1, 3, 64};
    uint32_t session = 0;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        startServices();
        session = zv_ping_start("nowhere.test", 3, 0, &config, onPing);
        ASSERT_EQ(session, 1u);
        ASSERT_TRUE(waitFor([&] { return ended(session); }, 60000));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].event, ZV_PING_EVENT_END);
    EXPECT_EQ(gEvents[0].result, ZV_PING_ERR_DNS);
    EXPECT_FALSE(gEvents[0].withData);
}

TEST_F(PingSession, ContextThatFailsEndsTheSession)
{
    const zv_ping_config_type config = {64, 1, 3, 64};
    uint32_t session = 0;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        sim::modem::world::rejectActivation(0, 3, 33);
        startServices();
        session = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        ASSERT_EQ(session, 1u) << "waits for the context";
        ASSERT_TRUE(waitFor([&] { return ended(session); }, 60000));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].event, ZV_PING_EVENT_END);
    EXPECT_EQ(gEvents[0].result, ZV_PING_ERR_PDP);
    EXPECT_FALSE(gEvents[0].withData);
}

/* The context goes down while the session waits for its activation's
 * answer: the session ends with the context's code, and the late answer
 * that follows finds nothing to do. */
TEST_F(PingSession, ContextDownWhileWaitingEndsTheSession)
{
    const zv_ping_config_type config = {64, 1, 3, 64};
    uint32_t session = 0;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        sim::modem::world::setFault("CFW_GprsAct", {sim::modem::world::FaultKind::LateAnswer, 0, 3000});
        startServices();
        session = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        ASSERT_EQ(session, 1u);
        osiThreadSleep(500);
        ASSERT_TRUE(gEvents.empty()) << "still waiting";
        zv_datacall_pdp_deactive_handler(0, 3);
        ASSERT_TRUE(waitFor([&] { return ended(session); }, 2000));
        osiThreadSleep(5000);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].event, ZV_PING_EVENT_END);
    EXPECT_EQ(gEvents[0].result, ZV_PING_ERR_PDP);
    EXPECT_FALSE(gEvents[0].withData);
}

/* An activation the modem refuses at once: the start answers the
 * context's code, reports nothing, and its id is free for the next start. */
TEST_F(PingSession, ActivationThatCannotStartIsRefused)
{
    const zv_ping_config_type config = {64, 1, 1, 64};
    uint32_t refused = 0, next = 0;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        // Attached: the start asks for the activation itself (not after an
        // attach), so the refusal comes back at once.
        ASSERT_TRUE(waitFor([] {
            uint8_t att = 0;
            return CFW_GetGprsAttState(&att, CFW_SIM_0) == 0 && att == 1;
        }, 10000));
        sim::modem::world::setFault("CFW_GprsAct", {sim::modem::world::FaultKind::Error, 0x10, 0});
        startServices();
        refused = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        osiThreadSleep(200);
        sim::modem::world::setFault("CFW_GprsAct", {});
        next = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
        waitFor([&] { return endCount() == 1; }, 20000);
    });
    ASSERT_TRUE(r.finished) << r.panicked << r.timedOut << r.watchdogReset << " " << r.upTimeMs << " " << std::hex << r.panicCaller;
    EXPECT_EQ(refused, ZV_PING_ERR_PDP);
    EXPECT_EQ(next, 1u);
    ASSERT_EQ(gEvents.size(), 2u) << "the second session's reply and end only";
    EXPECT_EQ(gEvents[1].event, ZV_PING_EVENT_END);
    EXPECT_EQ(gEvents[1].result, 0u);
}

/* Ten sessions wait for a context whose activation answers late: the eleventh is
 * refused, ids are 1..10. The answer comes five minutes on: the starts may let
 * the idle virtual clock run on to its next events, and on a slow host an
 * answer 20 s on had come, and a session ended, before the eleventh start. */
TEST_F(PingSession, TenSessionsAtMost)
{
    const zv_ping_config_type config = {64, 1, 3, 64};
    std::vector<uint32_t> ids;
    auto r = run([&] {
        setProfile(3, 1, "internet");
        sim::modem::world::setFault("CFW_GprsAct", {sim::modem::world::FaultKind::LateAnswer, 0, 300000});
        startServices();
        for (int i = 0; i < 11; i++) {
            const uint32_t id = zv_ping_start("10.0.2.2", 3, 0, &config, onPing);
            sim::HostAllocScope host;
            ids.push_back(id);
        }
    });
    ASSERT_TRUE(r.finished) << r.panicked << r.timedOut << " " << std::hex << r.panicCaller;
    ASSERT_EQ(ids.size(), 11u);
    std::string seen;
    for (const Event &e : gEvents)
        seen += " " + std::to_string(e.session) + "/" + std::to_string(e.event) + "/" + std::to_string(e.result);
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(ids[i], i + 1) << "events:" << seen;
    EXPECT_EQ(ids[10], ZV_PING_ERR_NO_SESSION);
}

} // namespace
