/* Name resolution through the context's DNS servers, with the modem model
 * answering the queries itself: answers are taken only when id, name and
 * source all match the query, and a silent primary server gives way to the
 * secondary after the retry schedule (sends at 0, 1, 2 and 4 s, the server
 * given up at 7 s). */
#include <mutex>

#include "lwip/netdb.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

struct Query {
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
Bytes answer(const Bytes &query, const std::array<uint8_t, 4> &from, uint16_t idDelta, bool otherName,
             const std::array<uint8_t, 4> &address)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Bytes dns(query.begin() + long(ihl + 8), query.end());
    dns[1] = uint8_t(dns[1] + idDelta);
    dns[2] = 0x81; /* response, recursion desired */
    dns[3] = 0x80; /* recursion available, no error */
    dns[7] = 1;    /* one answer */
    if (otherName)
        dns[13] ^= 0x01; /* first letter of the name */
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, address[0], address[1], address[2], address[3]};
    dns.insert(dns.end(), rr, rr + sizeof rr);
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
    sim::modem::packet::setUplinkTap([onQuery](unsigned, uint8_t, const Bytes &p) {
        if (!isDnsQuery(p))
            return true;
        Query q{sim::clock().now() / sim::kTicksPerMs, {p[16], p[17], p[18], p[19]}, p};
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
        struct hostent *h = lwip_gethostbyname("peer.example");
        sim::HostAllocScope host;
        got = addressOf(h);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, (std::array<uint8_t, 4>{192, 0, 2, 10}));
    ASSERT_GE(gQueries.size(), 1u);
    EXPECT_EQ(gQueries[0].server, primary);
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
        struct hostent *h = lwip_gethostbyname("backup.example");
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
