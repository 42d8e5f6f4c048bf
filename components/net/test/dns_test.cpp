/* Name resolution through the context's DNS servers, with the modem model
 * answering the queries itself: answers are taken only when id, name and
 * source all match the query, and a silent primary server gives way to the
 * secondary after the retry schedule (sends at 0, 1, 2 and 4 s, the server
 * given up at 7 s). */
#include <mutex>

#include "lwip/tcpip.h"

#include "net_netdb.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

struct Query {
    uint8_t cid;
    uint64_t atMs;
    std::array<uint8_t, 4> server;
    Bytes packet; /* the whole IPv4 packet */
};

uint16_t ipChecksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

bool isDnsQuery(const Bytes &p)
{
    return p.size() >= 28 + 12 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 0 && p[23] == 53;
}

/* The answer to `query` as a DNS server would send it, with what the case
 * changes: its source, its id, the name in its question. */
Bytes udpFrom(const Bytes &query, const std::array<uint8_t, 4> &from, const Bytes &dns);

Bytes answer(const Bytes &query, const std::array<uint8_t, 4> &from, uint16_t idDelta, bool otherName,
             const std::array<uint8_t, 4> &address, uint8_t rcode = 0)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Bytes dns(query.begin() + long(ihl + 8), query.end());
    dns[1] = uint8_t(dns[1] + idDelta);
    dns[2] = 0x81; /* response, recursion desired */
    dns[3] = uint8_t(0x80 | rcode); /* recursion available */
    dns[7] = rcode == 0 ? 1 : 0;    /* one answer, none with an error */
    if (otherName)
        dns[13] ^= 0x01; /* first letter of the name */
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, address[0], address[1], address[2], address[3]};
    if (rcode == 0)
        dns.insert(dns.end(), rr, rr + sizeof rr);
    return udpFrom(query, from, dns);
}

/* `dns` as a datagram from `from`:53 to the query's source. */
Bytes udpFrom(const Bytes &query, const std::array<uint8_t, 4> &from, const Bytes &dns)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Bytes p(20 + 8 + dns.size());
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], from.data(), 4);
    memcpy(&p[16], &query[12], 4); /* back to the context */
    const uint16_t sum = ipChecksum(p.data(), 20);
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
    p[20] = 0;
    p[21] = 53;
    p[22] = query[ihl];
    p[23] = query[ihl + 1];
    const size_t udpLen = 8 + dns.size();
    p[24] = uint8_t(udpLen >> 8);
    p[25] = uint8_t(udpLen);
    /* UDP checksum 0: none, as IPv4 allows. */
    memcpy(&p[28], dns.data(), dns.size());
    return p;
}

std::mutex gMutex;
std::vector<Query> gQueries;

void recordQueries(std::function<void(const Query &)> onQuery)
{
    gQueries.clear();
    sim::modem::packet::setUplinkTap([onQuery](unsigned, uint8_t cid, const Bytes &p) {
        if (!isDnsQuery(p))
            return true;
        Query q{cid, sim::clock().now() / sim::kTicksPerMs, {p[16], p[17], p[18], p[19]}, p};
        {
            std::lock_guard<std::mutex> l(gMutex);
            gQueries.push_back(q);
        }
        onQuery(q);
        return false; /* the test's own server answers */
    });
}

std::array<uint8_t, 4> addressOf(const struct hostent *h)
{
    std::array<uint8_t, 4> a{};
    if (h != nullptr && h->h_addr_list[0] != nullptr)
        memcpy(a.data(), h->h_addr_list[0], 4);
    return a;
}

} // namespace

class NetDns : public NetFixture {};

/* Forged answers (another id, another name, another source) arrive before
 * the true one: only the true one is taken. */
TEST_F(NetDns, AnswerMustMatchIdNameAndSource)
{
    const std::array<uint8_t, 4> primary = {10, 0, 0, 53};
    recordQueries([primary](const Query &q) {
        sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, primary, 1, false, {6, 6, 6, 1})});
        sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, primary, 0, true, {6, 6, 6, 2})});
        sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, {10, 0, 7, 7}, 0, false, {6, 6, 6, 3})});
        sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, primary, 0, false, {192, 0, 2, 10})});
    });
    std::array<uint8_t, 4> got{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct hostent *h = lwip_gethostbyname("peer.example", DNS_SIMCID(0, 1));
        sim::HostAllocScope host;
        got = addressOf(h);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 10}));
    ASSERT_GE(gQueries.size(), 1u);
    EXPECT_EQ(gQueries[0].server, primary);
}

namespace {

const std::array<uint8_t, 4> kPrimary = {10, 0, 0, 53};
const std::array<uint8_t, 4> kSecondary = {10, 0, 1, 53};

/* Answers every query from the server it was sent to with `address`. */
void answerAll(const std::array<uint8_t, 4> &address)
{
    recordQueries([address](const Query &q) {
        sim::modem::packet::sendDownlink(0, q.cid, {answer(q.packet, q.server, 0, false, address)});
    });
}

size_t queryCount()
{
    std::lock_guard<std::mutex> l(gMutex);
    return gQueries.size();
}

/* Context `cid` of SIM 0 up beside the first one (firmware thread). */
bool activateAlso(uint8_t cid)
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.nPdpType = 1;
    if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_0) != 0 || CFW_GprsAct(1, cid, 8, CFW_SIM_0) != 0)
        return false;
    osiEvent_t ev = {};
    ev.id = EV_TCPIP_CFW_GPRS_ACT;
    ev.param1 = cid;
    osiEventSend(netGetTaskID(), &ev);
    return waitFor([cid] { return getGprsNetIf(0, cid) != nullptr; });
}

/* The servers the modem announces for `cid`: its own pair instead of the
 * world's. */
void announceServers(uint8_t cid, const std::array<uint8_t, 4> &dns1, const std::array<uint8_t, 4> &dns2)
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == cid && out->nPdpDnsSize != 0) {
            memcpy(out->pPdpDns, dns1.data(), 4);
            memcpy(out->pPdpDns + 4, dns2.data(), 4);
        }
        return r;
    };
}

std::array<uint8_t, 4> v4Of(const ip_addr_t &a)
{
    std::array<uint8_t, 4> b{};
    if (IP_IS_V4_VAL(a))
        memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return b;
}

} // namespace

/* An error answer from the primary moves the query to the secondary at
 * once, without waiting out the primary's schedule. */
TEST_F(NetDns, ErrorAnswerMovesOnAtOnce)
{
    recordQueries([](const Query &q) {
        const bool fromPrimary = q.server == kPrimary;
        sim::modem::packet::sendDownlink(
            0, 1, {answer(q.packet, q.server, 0, false, {192, 0, 2, 30}, fromPrimary ? 3 /* NXDOMAIN */ : 0)});
    });
    std::array<uint8_t, 4> got{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct hostent *h = lwip_gethostbyname("moved.example", DNS_SIMCID(0, 1));
        sim::HostAllocScope host;
        got = addressOf(h);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 30}));
    ASSERT_EQ(gQueries.size(), 2u);
    EXPECT_EQ(gQueries[1].server, kSecondary);
    EXPECT_LT(gQueries[1].atMs - gQueries[0].atMs, 100u);
}

/* Both servers silent: every send of the schedule to each, then failure. */
TEST_F(NetDns, BothSilentFailsAfterBothSchedules)
{
    recordQueries([](const Query &) {});
    bool failed = false;
    int herr = 0;
    uint64_t tookMs = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int64_t t0 = osiUpTime();
        struct hostent *h = lwip_gethostbyname("nobody.example", DNS_SIMCID(0, 1));
        tookMs = uint64_t(osiUpTime() - t0);
        failed = h == nullptr;
        herr = h_errno;
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(failed);
    EXPECT_EQ(herr, HOST_NOT_FOUND);
    ASSERT_EQ(gQueries.size(), 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(gQueries[i].server, i < 4 ? kPrimary : kSecondary) << i;
    EXPECT_NEAR(double(tookMs), 14000.0, 1000.0);
}

/* A second lookup of a name is answered from the cache without a query; a
 * name with a trailing dot is the same name; removing an interface forgets
 * what was cached. */
TEST_F(NetDns, CacheAnswersUntilAnInterfaceGoes)
{
    answerAll({192, 0, 2, 40});
    size_t afterFirst = 0, afterCached = 0, afterRemoval = 0;
    std::array<uint8_t, 4> first{}, cached{}, again{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        first = addressOf(lwip_gethostbyname("cached.example", DNS_SIMCID(0, 1)));
        afterFirst = queryCount();
        cached = addressOf(lwip_gethostbyname("Cached.Example.", DNS_SIMCID(0, 1)));
        afterCached = queryCount();
        TCPIP_netif_destory(1, 0);
        TCPIP_netif_create(1, 0);
        again = addressOf(lwip_gethostbyname("cached.example", DNS_SIMCID(0, 1)));
        afterRemoval = queryCount();
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    const std::array<uint8_t, 4> want = {192, 0, 2, 40};
    EXPECT_EQ(first, want);
    EXPECT_EQ(cached, want);
    EXPECT_EQ(again, want);
    EXPECT_EQ(afterFirst, 1u);
    EXPECT_EQ(afterCached, 1u);
    EXPECT_EQ(afterRemoval, 2u);
}

/* Contexts that cannot resolve are refused at once. */
TEST_F(NetDns, BadContextsAreRefused)
{
    recordQueries([](const Query &) {});
    struct Case {
        uint16_t simcid;
        const char *name;
        err_t want;
    };
    const Case cases[] = {
        {DNS_SIMCID(0, 0), "a.example", ERR_ARG},  /* cid 0 */
        {DNS_SIMCID(2, 1), "a.example", ERR_ARG},  /* SIM 2 */
        {DNS_SIMCID(0, 8), "a.example", ERR_ARG},  /* cid 8 */
        {DNS_SIMCID(0, 3), "a.example", ERR_ARG},  /* no such context up: no server */
        {DNS_SIMCID(0, 1), "", ERR_ARG},           /* empty name */
        {DNS_SIMCID(0, 1), "a..example", ERR_ARG},  /* an empty label */
        {DNS_SIMCID(0, 1), "192.0.2.9", 1},        /* literal */
        {DNS_SIMCID(0, 1), "localhost", 1},
    };
    std::vector<err_t> got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        for (const Case &c : cases) {
            ip_addr_t a;
            LOCK_TCPIP_CORE();
            const err_t e = dns_gethostbyname_addrtype(c.simcid, c.name, &a, [](const char *, uint32_t, const ip_addr_t *, void *) {},
                                                       nullptr, LWIP_DNS_ADDRTYPE_IPV4_IPV6);
            UNLOCK_TCPIP_CORE();
            got.push_back(e);
        }
        std::string longName(256, 'a');
        ip_addr_t a;
        LOCK_TCPIP_CORE();
        got.push_back(dns_gethostbyname_addrtype(DNS_SIMCID(0, 1), longName.c_str(), &a, nullptr, nullptr, 0));
        UNLOCK_TCPIP_CORE();
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(got[i], cases[i].want) << cases[i].name << " simcid " << cases[i].simcid;
    EXPECT_EQ(got.back(), ERR_ARG);
    EXPECT_EQ(gQueries.size(), 0u);
}

/* Two contexts with servers of their own: each query leaves through its
 * context to that context's server, and each context keeps its own answer
 * for the same name. */
TEST_F(NetDns, EachContextAsksItsOwnServers)
{
    const std::array<uint8_t, 4> otherServer = {10, 9, 0, 53};
    announceServers(2, otherServer, {0, 0, 0, 0});
    recordQueries([](const Query &q) {
        const std::array<uint8_t, 4> addr = {192, 0, 2, uint8_t(100 + q.cid)};
        sim::modem::packet::sendDownlink(0, q.cid, {answer(q.packet, q.server, 0, false, addr)});
    });
    std::array<uint8_t, 4> one{}, two{}, oneAgain{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        ASSERT_TRUE(activateAlso(2));
        one = addressOf(lwip_gethostbyname("same.example", DNS_SIMCID(0, 1)));
        two = addressOf(lwip_gethostbyname("same.example", DNS_SIMCID(0, 2)));
        oneAgain = addressOf(lwip_gethostbyname("same.example", DNS_SIMCID(0, 1)));
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(one, (std::array<uint8_t, 4>{192, 0, 2, 101}));
    EXPECT_EQ(two, (std::array<uint8_t, 4>{192, 0, 2, 102}));
    EXPECT_EQ(oneAgain, one);
    ASSERT_EQ(gQueries.size(), 2u);
    EXPECT_EQ(gQueries[0].cid, 1);
    EXPECT_EQ(gQueries[0].server, kPrimary);
    EXPECT_EQ(gQueries[1].cid, 2);
    EXPECT_EQ(gQueries[1].server, otherServer);
}

/* The event-style lookup: a literal completes at once without an event; a
 * name is queued and answered by exactly one event 5030 (found) or 5031. */
TEST_F(NetDns, EventStyleLookupDeliversOneEvent)
{
    recordQueries([](const Query &q) {
        if (q.packet.size() > 41 && q.packet[41] == 'g') /* "good.example" */
            sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, q.server, 0, false, {192, 0, 2, 50})});
        else
            sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, q.server, 0, false, {}, 3)});
    });
    struct Seen {
        uint32_t id;
        std::array<uint8_t, 4> addr;
        std::string name;
        uint32_t param;
    };
    static std::vector<Seen> seen;
    seen.clear();
    uint32_t literal = 0, good = 0, bad = 0;
    std::array<uint8_t, 4> literalAddr{};
    size_t eventsAfterLiteral = 99;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        osiCallback_t cb = [](void *ctx) {
            const auto *ev = static_cast<const osiEvent_t *>(ctx);
            Seen s{ev->id, {}, ev->param2 != 0 ? reinterpret_cast<const char *>(uintptr_t(ev->param2)) : "", ev->param3};
            if (ev->param1 != 0)
                s.addr = v4Of(*reinterpret_cast<const ip_addr_t *>(uintptr_t(ev->param1)));
            sim::HostAllocScope host;
            seen.push_back(s);
        };
        ip_addr_t a;
        literal = CFW_GethostbynameEX("192.0.2.7", &a, 1, 0, cb, reinterpret_cast<void *>(7));
        literalAddr = v4Of(a);
        osiThreadSleep(100);
        eventsAfterLiteral = seen.size();
        good = CFW_GethostbynameEX("good.example", &a, 1, 0, cb, reinterpret_cast<void *>(8));
        bad = CFW_GethostbynameEX("bad.example", &a, 1, 0, cb, reinterpret_cast<void *>(9));
        /* The callbacks run on this thread, from its event loop. */
        for (int t = 0; t < 300; t++) {
            osiEvent_t ev;
            osiEventTryWait(osiThreadCurrent(), &ev, 100);
        }
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(literal, uint32_t(RESOLV_COMPLETE));
    EXPECT_EQ(literalAddr, (std::array<uint8_t, 4>{192, 0, 2, 7}));
    EXPECT_EQ(eventsAfterLiteral, 0u);
    EXPECT_EQ(good, uint32_t(RESOLV_QUERY_QUEUED));
    EXPECT_EQ(bad, uint32_t(RESOLV_QUERY_QUEUED));
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen &s : seen) {
        if (s.name == "good.example") {
            EXPECT_EQ(s.id, uint32_t(EV_CFW_DNS_RESOLV_SUC_IND));
            EXPECT_EQ(s.addr, (std::array<uint8_t, 4>{192, 0, 2, 50}));
            EXPECT_EQ(s.param, 8u);
        } else {
            EXPECT_EQ(s.name, "bad.example");
            EXPECT_EQ(s.id, uint32_t(EV_CFW_DNS_RESOLV_ERR_IND));
            EXPECT_EQ(s.param, 9u);
        }
    }
}

/* getaddrinfo on a context with IPv4 servers only: A answers, no AAAA
 * query, the port in every entry. */
TEST_F(NetDns, GetaddrinfoGivesTheAnswersWithThePort)
{
    answerAll({192, 0, 2, 60});
    int rc = -1;
    std::vector<std::pair<int, std::array<uint8_t, 4>>> entries;
    int badService = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        struct addrinfo *res = nullptr;
        rc = lwip_getaddrinfo("info.example", "8080", &hints, &res, DNS_SIMCID(0, 1));
        for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            const auto *sa = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
            std::array<uint8_t, 4> b;
            memcpy(b.data(), &sa->sin_addr, 4);
            sim::HostAllocScope host;
            entries.push_back({lwip_ntohs(sa->sin_port), b});
        }
        lwip_freeaddrinfo(res);
        badService = lwip_getaddrinfo("info.example", "70000", &hints, &res, DNS_SIMCID(0, 1));
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, 8080);
    EXPECT_EQ(entries[0].second, (std::array<uint8_t, 4>{192, 0, 2, 60}));
    EXPECT_EQ(badService, EAI_SERVICE);
    ASSERT_EQ(gQueries.size(), 1u);
    EXPECT_EQ(gQueries[0].packet[gQueries[0].packet.size() - 3], 1); /* type A */
}

/* The primary stays silent: four sends to it, then the secondary. */
TEST_F(NetDns, SilentPrimaryGivesWayToTheSecondary)
{
    const std::array<uint8_t, 4> secondary = {10, 0, 1, 53};
    recordQueries([secondary](const Query &q) {
        if (q.server == secondary)
            sim::modem::packet::sendDownlink(0, 1, {answer(q.packet, secondary, 0, false, {192, 0, 2, 20})});
    });
    std::array<uint8_t, 4> got{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct hostent *h = lwip_gethostbyname("backup.example", DNS_SIMCID(0, 1));
        sim::HostAllocScope host;
        got = addressOf(h);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 20}));
    ASSERT_EQ(gQueries.size(), 5u);
    const uint64_t t0 = gQueries[0].atMs;
    const int64_t expectS[] = {0, 1, 2, 4, 7};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gQueries[i].server, i < 4 ? (std::array<uint8_t, 4>{10, 0, 0, 53}) : secondary);
        /* The resolver's timer ticks every second from its own start. */
        EXPECT_NEAR(double(gQueries[i].atMs - t0), double(expectS[i] * 1000), 1000.0);
    }
    EXPECT_GE(gQueries[4].atMs - gQueries[3].atMs, 2000u);
}

/* Malformed answers from the right server, with the right id, arrive before
 * the good one: each is dropped without harm and the good one is taken. */
TEST_F(NetDns, MalformedAnswersAreDropped)
{
    recordQueries([](const Query &q) {
        const Bytes good = answer(q.packet, q.server, 0, false, {192, 0, 2, 90});
        const size_t ihl = (q.packet[0] & 0x0F) * 4u;
        const Bytes dns(good.begin() + long(ihl + 8), good.end()); /* the good DNS message */
        const size_t qEnd = q.packet.size() - (ihl + 8);         /* header and question */
        auto with = [&](const std::function<void(Bytes &)> &change) {
            Bytes d = dns;
            change(d);
            return udpFrom(q.packet, q.server, d);
        };
        std::vector<Bytes> bad = {
            with([](Bytes &d) { d.resize(15); }),                             /* shorter than any answer */
            with([](Bytes &d) { d[2] &= 0x7F; }),                             /* not a response */
            with([](Bytes &d) { d[5] = 2; }),                                 /* two questions */
            with([](Bytes &d) { d[12] = 0xC0; d[13] = 0x0C; }),               /* compressed question name */
            with([&](Bytes &d) { d[qEnd - 1] = 3; }),                         /* class CH */
            with([&](Bytes &d) { d[qEnd - 3] = 28; }),                        /* question AAAA for an A query */
            with([&](Bytes &d) { d[qEnd + 11] = 200; }),                      /* data beyond the message */
            with([&](Bytes &d) { d[qEnd + 11] = 16; d.resize(d.size() + 12); }), /* A record of 16 bytes */
            with([&](Bytes &d) { d[qEnd] = 0xC0; d[qEnd + 1] = uint8_t(qEnd); }), /* name points at itself */
            with([](Bytes &d) { d[7] = 0xFF; }),                              /* answer count beyond the data */
        };
        /* The last one still carries its good record within the count. */
        bad.pop_back();
        std::vector<Bytes> all = bad;
        all.push_back(good);
        for (const Bytes &p : all)
            sim::modem::packet::sendDownlink(0, 1, {p});
    });
    std::array<uint8_t, 4> got{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        got = addressOf(lwip_gethostbyname("broken.example", DNS_SIMCID(0, 1)));
        osiThreadSleep(500); /* a retry the answers provoked would leave now */
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 90}));
    EXPECT_EQ(gQueries.size(), 1u) << "a malformed answer disturbed the query";
}

namespace {

/* The answer to `query` with its question name replaced by `labels`
 * (each a label's bytes, as they travel) and one A record `address`. */
Bytes answerNaming(const Bytes &query, const std::vector<std::string> &labels, const std::array<uint8_t, 4> &address)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    const Bytes dns(query.begin() + long(ihl + 8), query.end());
    Bytes d(dns.begin(), dns.begin() + 12);
    d[2] = 0x81;
    d[3] = 0x80;
    d[7] = 1;
    for (const std::string &l : labels) {
        d.push_back(uint8_t(l.size()));
        d.insert(d.end(), l.begin(), l.end());
    }
    d.push_back(0);
    d.insert(d.end(), dns.end() - 4, dns.end()); /* type and class as asked */
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, address[0], address[1], address[2], address[3]};
    d.insert(d.end(), rr, rr + sizeof rr);
    return udpFrom(query, {query[16], query[17], query[18], query[19]}, d);
}

} // namespace

/* Answers naming a question that only looks like the one asked (a NUL or a
 * dot inside a label, a label cut short or grown, a label missing or
 * added) arrive before the true one, from the right server with the right
 * id: each is refused, and the true one is taken though its question
 * differs from the query in letter case only. */
TEST_F(NetDns, QuestionComparedLabelByLabelByLength)
{
    using namespace std::string_literals;
    const std::vector<std::vector<std::string>> forged = {
        {"peer", "example\0"s},       /* NUL at the end of a label */
        {"peer", "exam\0le"s},        /* NUL inside a label */
        {"peer.example"},             /* a dot inside one label */
        {"peer", "exampl"},           /* a label cut short */
        {"peer", "examplee"},         /* a label grown */
        {"peer"},                     /* a label missing */
        {"peer", "example", "org"},   /* a label added */
        {"peer", "example\0org"s},    /* the stored name read past its end */
    };
    recordQueries([&forged](const Query &q) {
        std::vector<Bytes> all;
        for (size_t i = 0; i < forged.size(); i++)
            all.push_back(answerNaming(q.packet, forged[i], {6, 6, 6, uint8_t(i + 1)}));
        all.push_back(answerNaming(q.packet, {"PEER", "eXample"}, {192, 0, 2, 77}));
        for (const Bytes &p : all)
            sim::modem::packet::sendDownlink(0, 1, {p});
    });
    std::array<uint8_t, 4> got{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        got = addressOf(lwip_gethostbyname("peer.example", DNS_SIMCID(0, 1)));
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 77})) << "forged case " << int(got[3]) << " was taken";
}

namespace {

/* A dual-stack context with an IPv4 and an IPv6 primary server (records of
 * 21 bytes: IPv4 in 0..3, IPv6 in 4..19). */
const uint8_t kV6Server[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

void dualStackServers()
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == 1 && out->nPdpDnsSize != 0) {
            out->PdnType = 3;
            const uint8_t iid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
            memcpy(out->pPdpAddr + 4, iid, 16);
            memset(out->pPdpDns, 0, sizeof out->pPdpDns);
            memcpy(out->pPdpDns, kPrimary.data(), 4);
            memcpy(out->pPdpDns + 4, kV6Server, 16);
            out->nPdpDnsSize = 42;
        }
        return r;
    };
}

/* The answer to an IPv6 AAAA query with `n` addresses ::1..::n of 2001:db8:9::. */
Bytes aaaaAnswer(const Bytes &q, int n)
{
    Bytes dns(q.begin() + 48, q.end());
    dns[2] = 0x81;
    dns[3] = 0x80;
    dns[7] = uint8_t(n);
    for (int k = 1; k <= n; k++) {
        const uint8_t rr[] = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16,
                              0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(k)};
        dns.insert(dns.end(), rr, rr + sizeof rr);
    }
    Bytes p(48 + dns.size());
    p[0] = 0x60;
    const size_t udpLen = 8 + dns.size();
    p[4] = uint8_t(udpLen >> 8);
    p[5] = uint8_t(udpLen);
    p[6] = 17;
    p[7] = 64;
    std::copy(q.begin() + 24, q.begin() + 40, p.begin() + 8); /* from the server */
    std::copy(q.begin() + 8, q.begin() + 24, p.begin() + 24); /* to the context */
    p[40] = 0;
    p[41] = 53;
    p[42] = q[40];
    p[43] = q[41];
    p[44] = uint8_t(udpLen >> 8);
    p[45] = uint8_t(udpLen);
    std::copy(dns.begin(), dns.end(), p.begin() + 48);
    uint32_t acc = 0;
    for (size_t i = 8; i < 40; i += 2)
        acc += uint32_t(p[i] << 8 | p[i + 1]);
    acc += uint32_t(udpLen) + 17;
    for (size_t i = 40; i < p.size(); i += 2)
        acc += uint32_t(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    const uint16_t sum = uint16_t(~acc);
    p[46] = uint8_t(sum >> 8);
    p[47] = uint8_t(sum);
    return p;
}

} // namespace

/* Both families asked on a dual-stack context: the A answers are kept, an
 * AAAA query to the IPv6 server follows, and getaddrinfo lists the IPv4
 * addresses first, then the IPv6 ones. */
TEST_F(NetDns, BothFamiliesIpv4First)
{
    dualStackServers();
    static std::mutex m;
    static std::vector<uint16_t> types; /* 1 A, 28 AAAA, in order */
    types.clear();
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t cid, const Bytes &p) {
        if (isDnsQuery(p)) {
            {
                std::lock_guard<std::mutex> l(m);
                types.push_back(1);
            }
            std::array<uint8_t, 4> server = {p[16], p[17], p[18], p[19]};
            Bytes two = answer(p, server, 0, false, {192, 0, 2, 1});
            sim::modem::packet::sendDownlink(0, cid, {two});
            return false;
        }
        if (p.size() >= 48 + 12 && (p[0] >> 4) == 6 && p[6] == 17 && p[42] == 0 && p[43] == 53) {
            {
                std::lock_guard<std::mutex> l(m);
                types.push_back(28);
            }
            sim::modem::packet::sendDownlink(0, cid, {aaaaAnswer(p, 2)});
            return false;
        }
        return true;
    });
    std::vector<std::pair<int, std::string>> entries;
    int rc = -1;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        struct addrinfo *res = nullptr;
        rc = lwip_getaddrinfo("dual.example", nullptr, &hints, &res, DNS_SIMCID(0, 1));
        for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
            char text[64] = {};
            if (ai->ai_family == AF_INET)
                lwip_inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr, text, sizeof text);
            else
                lwip_inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr, text, sizeof text);
            sim::HostAllocScope host;
            entries.push_back({ai->ai_family, text});
        }
        lwip_freeaddrinfo(res);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<int, std::string>{AF_INET, "192.0.2.1"}));
    EXPECT_EQ(entries[1], (std::pair<int, std::string>{AF_INET6, "2001:DB8:9::1"}));
    EXPECT_EQ(entries[2], (std::pair<int, std::string>{AF_INET6, "2001:DB8:9::2"}));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(types, (std::vector<uint16_t>{1, 28}));
}
