/* Fuzzing of the resolver's answer handling: every query the context sends
 * is answered by the test's server with mutated answers (header counts and
 * flags, the question's name and labels, compression pointers that loop or
 * point outside, record lengths and types, cut short or grown; now and then
 * another id or another source) and, for some queries, the true answer last.
 * The firmware must not stop, every lookup must end (answered or failed)
 * and one that succeeds must give an address. An answer for another name (a
 * NUL or a dot in a label, another letter) must never be taken either.
 *   net_dns_answer_fuzz [--gtest_...]   with NET_DNS_FUZZ_ITERATIONS and
 *   NET_DNS_FUZZ_SEED in the environment (defaults 100000 and 1). */
#include <stdlib.h>

#include <mutex>
#include <random>
#include <string>

#include "sim_fuzz_env.h"
#include "inet_checksum.h"
#include "lwip/tcpip.h"
#include "../test/net_test_util.h"
#include "net_netdb.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

bool isDnsQuery(const Bytes &p)
{
    return p.size() >= 28 + 12 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 0 && p[23] == 53;
}

/* `dns` as a datagram from `from`:53 to the query's source port. */
Bytes udpFrom(const Bytes &query, const uint8_t from[4], const Bytes &dns)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Bytes p(20 + 8 + dns.size());
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], from, 4);
    memcpy(&p[16], &query[12], 4);
    const uint16_t sum = inet_fold(inet_sum(p.data(), 20, 0));
    p[10] = uint8_t(sum >> 8);
    p[11] = uint8_t(sum);
    p[21] = 53;
    p[22] = query[ihl];
    p[23] = query[ihl + 1];
    p[24] = uint8_t((8 + dns.size()) >> 8);
    p[25] = uint8_t(8 + dns.size());
    memcpy(&p[28], dns.data(), dns.size());
    return p;
}

/* The true answer's DNS message: the query's header and question and one
 * A record. */
Bytes trueAnswer(const Bytes &query, const uint8_t address[4])
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Bytes dns(query.begin() + long(ihl + 8), query.end());
    dns[2] = 0x81;
    dns[3] = 0x80;
    dns[7] = 1;
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, address[0], address[1], address[2], address[3]};
    dns.insert(dns.end(), rr, rr + sizeof rr);
    return dns;
}

Bytes mutated(std::mt19937 &rng, const Bytes &query)
{
    static const uint8_t kAddress[4] = {192, 0, 2, 99};
    Bytes dns = trueAnswer(query, kAddress);
    switch (rng() % 8) {
    case 0: /* counts */
        for (size_t i = 4; i < 12; i++)
            dns[i] = rng() % 2 ? uint8_t(rng()) : dns[i];
        break;
    case 1: { /* another name: a label holding a NUL or a dot, or another letter */
        static const uint8_t kForged[4] = {198, 18, 0, 1};
        dns = trueAnswer(query, kForged);
        if (rng() % 2) { /* a label grown by a NUL or a dot: "example\0" for "example" */
            size_t label = 12;
            if (rng() % 2)
                label += 1u + dns[12]; /* the last one */
            dns.insert(dns.begin() + long(label + 1 + dns[label]), uint8_t(rng() % 2 ? 0 : '.'));
            dns[label]++;
            break;
        }
        const size_t at = 13 + rng() % 2; /* in the first label ("h" and a digit) */
        const uint8_t was = dns[at];
        uint8_t now = uint8_t(rng() % 3 == 0 ? 0 : rng() % 2 == 0 ? '.' : 'q');
        if ((now | 0x20) == (was | 0x20))
            now = 0;
        dns[at] = now;
        break;
    }
    case 2: { /* a compression pointer that loops or points outside */
        const uint16_t to = rng() % 2 ? uint16_t(dns.size() - 16) : uint16_t(rng() & 0x3FFF);
        dns[dns.size() - 16] = uint8_t(0xC0 | to >> 8);
        dns[dns.size() - 15] = uint8_t(to);
        break;
    }
    case 3: /* record type, class and length */
        for (size_t i = dns.size() - 14; i < dns.size() - 4; i++)
            dns[i] = rng() % 3 == 0 ? uint8_t(rng()) : dns[i];
        break;
    case 4: /* cut short */
        dns.resize(rng() % dns.size());
        break;
    case 5: /* grown: more records or junk */
        for (unsigned i = 0, n = rng() % 200; i < n; i++)
            dns.push_back(uint8_t(rng()));
        dns[7] = uint8_t(rng() % 8);
        break;
    case 6: /* flags and response code */
        dns[2] = uint8_t(rng());
        dns[3] = uint8_t(rng());
        break;
    default: /* random bytes anywhere */
        for (unsigned i = 0, n = 1 + rng() % 8; i < n; i++)
            dns[rng() % dns.size()] = uint8_t(rng());
        break;
    }
    return dns;
}

std::mutex gMutex;
std::mt19937 gRng;
uint32_t gAnswers;

} // namespace

class NetDnsFuzz : public NetFixture {};

TEST_F(NetDnsFuzz, ForgedAndBrokenAnswersNeverBreakTheResolver)
{
    const uint32_t iterations = sim::fuzzEnv("NET_DNS_FUZZ_ITERATIONS", 100000), seed = sim::fuzzEnv("NET_DNS_FUZZ_SEED", 1);
    gRng.seed(seed);
    gAnswers = 0;
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t cid, const Bytes &p) {
        if (!isDnsQuery(p))
            return true;
        std::lock_guard<std::mutex> l(gMutex);
        const uint8_t *server = &p[16];
        std::vector<Bytes> answers;
        for (unsigned i = 0, n = gRng() % 4; i < n; i++) {
            const uint8_t other[4] = {10, 0, 7, 7};
            answers.push_back(udpFrom(p, gRng() % 8 ? server : other, mutated(gRng, p)));
            if (gRng() % 8 == 0 && answers.back().size() > 28 + 1)
                answers.back()[28 + 1] ^= 1; /* another id */
        }
        if (gRng() % 2) {
            static const uint8_t kTrue[4] = {192, 0, 2, 10};
            answers.push_back(udpFrom(p, server, trueAnswer(p, kTrue)));
        }
        gAnswers += uint32_t(answers.size());
        if (!answers.empty())
            sim::modem::packet::sendDownlink(0, cid, answers);
        return false;
    });
    uint32_t done = 0, found = 0, noAddress = 0, forgedName = 0;
    std::string firstForged;
    sim::RunOptions options;
    options.limitMs = 600000 + uint64_t(iterations) * 20000; /* a lookup fails after 14 s at most */
    auto r = sim::runFirmware(
        [&] {
            ASSERT_TRUE(bringUp());
            for (uint32_t i = 0; i < iterations; i++) {
                const std::string name = "h" + std::to_string(i) + ".example";
                struct hostent *h = lwip_gethostbyname(name.c_str(), DNS_SIMCID(0, 1));
                if (h != nullptr) {
                    found++;
                    noAddress += h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr;
                    if (h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr &&
                        memcmp(h->h_addr_list[0], "\xC6\x12\x00\x01", 4) == 0 && forgedName++ == 0) {
                        sim::HostAllocScope host;
                        firstForged = name;
                    }
                }
                done++;
            }
        },
        options);
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    EXPECT_EQ(done, iterations);
    EXPECT_GT(found, iterations / 4) << "the true answers were taken";
    EXPECT_EQ(noAddress, 0u) << "a lookup that succeeds gives an address";
    /* An answer whose question names another name must never be taken. */
    EXPECT_EQ(forgedName, 0u) << "first taken for " << firstForged;
    EXPECT_GT(gAnswers, iterations);
}
