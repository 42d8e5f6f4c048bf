/* NAT64 prefix discovery: the query for "ipv4only.arpa", the reading of
 * answers, the prefix length of every RFC 6052 layout, and the whole
 * discovery on an IPv6-only context on the virtual clock: the query leaves
 * through the modem, the answer comes back as downlink, an unanswered query
 * is sent again and finally given up. */
#include <gtest/gtest.h>

#include "../src/clat_translate.h"
#include "xlat_test_util.h"

using namespace xlattest;

namespace {

// Puts the head bytes at the front of a zeroed 16-byte address, then writes each IPv4 byte at the
// offset `at` gives for it. The offsets are explicit because RFC 6052 keeps byte 8 zero: behind a
// /56, the IPv4 bytes sit at 7, 9, 10 and 11. The head must not exceed 16 bytes.
Bytes v6(std::initializer_list<uint8_t> head, const uint8_t v4[4], const int at[4])
{
    Bytes a(16, 0);
    size_t i = 0;
    for (uint8_t b : head)
        a[i++] = b;
    for (int k = 0; k < 4; k++)
        a[size_t(at[k])] = v4[k];
    return a;
}

// One answer record: the DNS type (1 A, 5 CNAME, 28 AAAA) and its raw data, copied into the
// message as given.
struct Record {
    uint16_t type;
    Bytes data;
};

/* The answer a DNS64 gives to `query` (a DNS message). */
Bytes answer(const Bytes &query, const std::vector<Record> &records, uint16_t id = 0, uint8_t rcode = 0)
{
    // Starting from the query keeps its question in place, so the answer repeats the name, type
    // and class that were asked.
    Bytes m = query;
    // An id of 0 means the query's own id stays.
    if (id != 0)
        wr16(&m[0], id);
    // 0x81 marks a response with recursion desired; the next byte holds recursion available and
    // the result code in its low four bits, 3 for a name error.
    m[2] = 0x81;
    m[3] = uint8_t(0x80 | rcode);
    wr16(&m[6], uint32_t(records.size()));
    for (const Record &r : records) {
        // 0xC00C is a compression pointer to offset 12, where the question's name begins, so the
        // record carries that name. Then come type, class 1, a lifetime of 0x0E10 = 3600 seconds
        // and the data length.
        const uint8_t rr[] = {0xC0, 0x0C, uint8_t(r.type >> 8), uint8_t(r.type), 0, 1, 0, 0, 0x0E, 0x10,
                              uint8_t(r.data.size() >> 8), uint8_t(r.data.size())};
        m.insert(m.end(), rr, rr + sizeof rr);
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

// Returns the packed query cut to the length the packer reports. A refused name gives length 0,
// hence an empty result, which the bad-name checks rely on.
Bytes query(const char *host = "ipv4only.arpa", uint16_t id = 0x1234)
{
    Bytes q(300);
    q.resize(zv_dns64_pack_query_packet(q.data(), q.size(), id, host));
    return q;
}

// The two IPv4 addresses that "ipv4only.arpa" is known to have. Finding either one inside a
// synthesised IPv6 address shows where the prefix ends.
const uint8_t kWka[4] = {192, 0, 0, 170}, kWka2[4] = {192, 0, 0, 171};

} // namespace

TEST(Dns64, PrefixLengthOfEveryLayout)
{
    const int at96[4] = {12, 13, 14, 15}, at64[4] = {9, 10, 11, 12}, at56[4] = {7, 9, 10, 11},
              at48[4] = {6, 7, 9, 10}, at40[4] = {5, 6, 7, 9}, at32[4] = {4, 5, 6, 7};
    // An address holding neither well-known IPv4 address; the length expected for it is 96.
    const uint8_t nothing[4] = {10, 1, 2, 3};
    struct Case {
        Bytes address;
        int len;
    } cases[] = {
        {v6({0, 0x64, 0xff, 0x9b}, kWka, at96), 96},
        {v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4}, kWka2, at64), 64},
        {v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3}, kWka, at56), 56},
        {v6({0x20, 0x01, 0x0d, 0xb8, 1, 2}, kWka2, at48), 48},
        {v6({0x20, 0x01, 0x0d, 0xb8, 1}, kWka, at40), 40},
        {v6({0x20, 0x01, 0x0d, 0xb8}, kWka, at32), 32},
        {v6({0x20, 0x01, 0x0d, 0xb8}, nothing, at96), 96},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zv_dns64_prefix_len(c.address.data()), c.len);
}

TEST(Dns64, QueryForTheName)
{
    const Bytes q = query();
    // Header with id 0x1234, recursion desired and one question, then the name as length-prefixed
    // labels, type 28 and class 1: 31 bytes in all.
    const uint8_t expected[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 8, 'i', 'p', 'v', '4', 'o',
                                'n', 'l', 'y', 4, 'a', 'r', 'p', 'a', 0, 0, 28, 0, 1};
    EXPECT_EQ(q, Bytes(expected, expected + sizeof expected));
    /* No name, an empty label, a label over 63 bytes: no query. */
    const std::string longLabel(64, 'a');
    for (const char *bad : {"", "a..b", ".", longLabel.c_str()})
        EXPECT_EQ(query(bad).size(), 0u) << bad;
    uint8_t small[20];
    // The whole query needs 31 bytes, so a 20-byte buffer must give 0 rather than a shortened
    // message.
    EXPECT_EQ(zv_dns64_pack_query_packet(small, sizeof small, 1, "ipv4only.arpa"), 0u);
}

TEST(Dns64, AnswersRead)
{
    const Bytes q = query();
    // The temporary array lives until the end of the full expression, long enough for v6 to copy
    // through its pointer.
    const Bytes a1 = v6({0, 0x64, 0xff, 0x9b}, kWka, std::array<int, 4>{12, 13, 14, 15}.data());
    const Bytes a2 = v6({0, 0x64, 0xff, 0x9b}, kWka2, std::array<int, 4>{12, 13, 14, 15}.data());
    const Bytes cname = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0xC0, 0x0C};
    const Bytes v4 = {192, 0, 0, 170};
    Bytes otherQuestion = answer(q, {{28, a1}});
    // Offset 12 holds the label length 8 and 13 the 'i', so this changes the 'p' of "ipv4only":
    // the id still matches but the question does not.
    otherQuestion[14] = 'X';
    Bytes truncated = answer(q, {{28, a1}});
    // The record still announces 16 bytes of data while only 13 are left, so it must not count as
    // an address.
    truncated.resize(truncated.size() - 3);
    // In `found`, -1 means the message does not answer this query, while 0 means it does but
    // yields no AAAA address. In the last case five A records use up the limit of 5, so the AAAA
    // in sixth place is not reached.
    struct Case {
        const char *name;
        Bytes msg;
        int found;
    } cases[] = {
        {"two AAAA", answer(q, {{28, a1}, {28, a2}}), 2},
        {"CNAME then AAAA", answer(q, {{5, cname}, {28, a1}}), 1},
        {"CNAME and A only", answer(q, {{5, cname}, {1, v4}}), 0},
        {"name error", answer(q, {}, 0, 3), 0},
        {"another id", answer(q, {{28, a1}}, 0x4321), -1},
        {"another question", otherQuestion, -1},
        {"a query, not an answer", q, -1},
        {"cut short", truncated, 0},
        {"more than five read", answer(q, {{1, v4}, {1, v4}, {1, v4}, {1, v4}, {1, v4}, {28, a1}}), 0},
    };
    for (const Case &c : cases) {
        uint8_t out[5][16];
        EXPECT_EQ(zv_dns64_parse_answer(c.msg.data(), c.msg.size(), q.data(), q.size(), out, 5), c.found) << c.name;
    }
}

namespace {

/* The downlink answer to the query packet `sent` (IPv6/UDP/DNS). */
Bytes answerPacket(const Bytes &sent, const std::vector<Record> &records, uint16_t id = 0)
{
    // The DNS message starts at 48, after 40 bytes of IPv6 header and 8 of UDP.
    const Bytes q(sent.begin() + 48, sent.end());
    const Bytes dns = answer(q, records, id);
    Bytes p(48 + dns.size());
    p[0] = 0x60;
    wr16(&p[4], uint32_t(8 + dns.size()));
    p[6] = 17;
    p[7] = 64;
    // Source and destination addresses change places, and the query's source port becomes the
    // destination port below, so the answer reaches the socket that asked.
    memcpy(&p[8], &sent[24], 16);
    memcpy(&p[24], &sent[8], 16);
    wr16(&p[40], 53);
    memcpy(&p[42], &sent[40], 2);
    wr16(&p[44], uint32_t(8 + dns.size()));
    memcpy(&p[48], dns.data(), dns.size());
    // The checksum comes last because it covers the UDP header, the DNS data and the pseudo
    // header; its own field is still zero from the vector's construction.
    wr16(&p[46], clat::fold(clat::sum16(&p[40], 8 + dns.size(),
                                        clat::pseudo6(&p[8], &p[24], uint32_t(8 + dns.size()), 17))));
    return p;
}

bool isQuery(const Bytes &p)
{
    // The size test comes first, so the later reads stay inside short packets.
    return p.size() > 48 && (p[0] >> 4) == 6 && p[6] == 17 && rd16(&p[42]) == 53 && memcmp(&p[24], kDns6, 16) == 0;
}

/* The context up with the translator in DNS64 mode, and an advertised
 * prefix that starts the discovery (firmware thread). */
bool upAndDiscovering()
{
    configure(true);
    if (!nettest::bringUp())
        return false;
    ip6_addr_t prefix;
    IP6_ADDR(&prefix, PP_HTONL(0x20010db8), PP_HTONL(0x00010002), 0, 0);
    // The prefix is handed over from outside the TCP/IP thread, so the call is made under the core
    // lock.
    LOCK_TCPIP_CORE();
    const uint32_t r = zv_xlat_set_src_prefix_len(getGprsNetIf(0, 1), &prefix, 64, 0);
    UNLOCK_TCPIP_CORE();
    return r == 0;
}

} // namespace

class Dns64Discovery : public XlatFixture {};

/* A synthesised answer under the well-known /96, and one under a /64:
 * the prefix and its length are taken and the translator enabled. */
TEST_F(Dns64Discovery, AnswerGivesThePrefix)
{
    const int at96[4] = {12, 13, 14, 15}, at64[4] = {9, 10, 11, 12};
    struct Case {
        Bytes address;
        int len;
        Bytes prefix;
    } cases[] = {
        {v6({0, 0x64, 0xff, 0x9b}, kWka, at96), 96, Bytes{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 1}, kWka2, at64), 64,
         Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        Uplink up;
        ipv6OnlyContext(&up);
        // The starting values differ from the expected ones, so if an ASSERT leaves the lambda
        // early, the checks after the run still fail.
        struct {
            int len = 0;
            Bytes prefix;
            uint8_t enable = 0, state = 9;
            uint32_t queries = 0;
        } got;
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(upAndDiscovering());
            ASSERT_TRUE(nettest::waitFor([&] { return up.count() > 0 && isQuery(up.at(up.count() - 1)); }));
            const Bytes sent = up.at(up.count() - 1);
            /* From the interface's address, to the context's DNS server. */
            EXPECT_EQ(memcmp(&sent[16], kIid, 8), 0);
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {answerPacket(sent, {{28, c.address}})}));
            // The result of the wait is not tested here; a time-out shows up as a wrong state in
            // the checks below.
            nettest::waitFor([] { return zv_xlat_client_get()->plat_state == 0; });
            const zv_xlat_config *cfg = zv_clat_get_cfg(0);
            sim::HostAllocScope host;
            got.len = cfg->dest_prefix_len;
            got.prefix.assign(cfg->dst_prefix, cfg->dst_prefix + 16);
            got.enable = zv_xlat_get_enable();
            got.state = zv_xlat_client_get()->plat_state;
            /* The next advertisements repeat the prefix: no second task,
             * no second query once the answer came. */
            ip6_addr_t prefix;
            IP6_ADDR(&prefix, PP_HTONL(0x20010db8), PP_HTONL(0x00010002), 0, 0);
            for (int i = 0; i < 3; i++) {
                LOCK_TCPIP_CORE();
                zv_xlat_set_src_prefix_len(getGprsNetIf(0, 1), &prefix, 64, 0);
                UNLOCK_TCPIP_CORE();
            }
            // Leaves time for a wrongly started second discovery to send its query before the
            // queries are counted.
            osiThreadSleep(10000);
            got.queries = zv_xlat_plat_queries();
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(got.len, c.len);
        EXPECT_EQ(got.prefix, c.prefix);
        EXPECT_EQ(got.enable, 1);
        EXPECT_EQ(got.state, 0);
        EXPECT_EQ(got.queries, 1u);
    }
}

/* No answer: the query goes out again every ZV_PLAT_ANSWER_MS, three in
 * all, then the translator is off and the wait over. An answer with only a
 * CNAME and an A record (no DNS64) turns it off at once. A message with
 * another id is not the answer. */
TEST_F(Dns64Discovery, RetriesThenGivesUp)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct {
        std::vector<int64_t> sentAt;
        uint8_t enableAfter = 9, stateAfter = 9;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upAndDiscovering());
        const int64_t start = osiUpTime();
        size_t seen = 0;
        // Three queries one interval apart, plus the last wait, take about three intervals; the
        // fourth is there to catch a query too many and to let the giving up finish.
        while (osiUpTime() - start < 4 * ZV_PLAT_ANSWER_MS) {
            osiThreadSleep(50);
            // `seen` carries on from one poll to the next, so a query is recorded once, at the
            // time of the poll that found it.
            for (; seen < up.count(); seen++) {
                if (isQuery(up.at(seen))) {
                    sim::HostAllocScope host;
                    got.sentAt.push_back(osiUpTime() - start);
                }
            }
        }
        got.enableAfter = zv_xlat_get_enable();
        got.stateAfter = zv_xlat_client_get()->plat_state;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.sentAt.size(), size_t(ZV_PLAT_TRIES));
    for (size_t i = 1; i < got.sentAt.size(); i++) {
        EXPECT_GE(got.sentAt[i] - got.sentAt[i - 1], ZV_PLAT_ANSWER_MS);
        // The 200 ms of slack covers the 50 ms polling step and delays in the sending task.
        EXPECT_LT(got.sentAt[i] - got.sentAt[i - 1], ZV_PLAT_ANSWER_MS + 200);
    }
    EXPECT_EQ(got.enableAfter, 0);
    EXPECT_EQ(got.stateAfter, 0);
}

TEST_F(Dns64Discovery, NoDns64AndForeignMessages)
{
    Uplink up;
    ipv6OnlyContext(&up);
    // Each field starts at a value its check rejects: 0 where 1 is expected, 9 where 0 is.
    struct {
        uint8_t stateAfterForeign = 0, enableAfterForeign = 0;
        uint8_t stateAfter = 9, enableAfter = 9;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(upAndDiscovering());
        ASSERT_TRUE(nettest::waitFor([&] { return up.count() > 0 && isQuery(up.at(up.count() - 1)); }));
        const Bytes sent = up.at(up.count() - 1);
        const Bytes v4 = {192, 0, 0, 170};
        const Bytes cname = {1, 'x', 0xC0, 0x0C};
        const Bytes aaaa = v6({0, 0x64, 0xff, 0x9b}, kWka, std::array<int, 4>{12, 13, 14, 15}.data());
        // Flipping the lowest id bit, for example 0x1234 to 0x1235, makes an otherwise valid
        // answer foreign.
        sim::modem::packet::sendDownlink(0, 1, {answerPacket(sent, {{28, aaaa}}, uint16_t(rd16(&sent[48]) ^ 1))});
        // An ignored message changes no state to wait for, so a fixed pause gives the firmware
        // time to read it.
        osiThreadSleep(100);
        got.stateAfterForeign = zv_xlat_client_get()->plat_state;
        got.enableAfterForeign = zv_xlat_get_enable();
        // Sent while the same query is still waiting, so this also shows that the foreign message
        // did not end the wait.
        sim::modem::packet::sendDownlink(0, 1, {answerPacket(sent, {{5, cname}, {1, v4}})});
        nettest::waitFor([] { return zv_xlat_client_get()->plat_state == 0; });
        got.stateAfter = zv_xlat_client_get()->plat_state;
        got.enableAfter = zv_xlat_get_enable();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.stateAfterForeign, 1);
    // The translator is already enabled during the wait; the answer without an AAAA record is what
    // turns it off.
    EXPECT_EQ(got.enableAfterForeign, 1);
    EXPECT_EQ(got.stateAfter, 0);
    EXPECT_EQ(got.enableAfter, 0);
}
