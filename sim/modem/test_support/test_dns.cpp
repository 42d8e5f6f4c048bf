/* The tests' DNS server on the packet path (see sim_test_dns.h). */
#include "sim_test_dns.h"

#include <string.h>

#include "sim_modem_packet.h"

namespace sim::testdns {

namespace {

/* The one's-complement checksum of an IPv4 header of 20 bytes. */
void setHeaderChecksum(std::vector<uint8_t> &p)
{
    // Bytes 10 and 11 count in the sum, so they must still be zero on entry.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
}

} // namespace

bool isQuery(const std::vector<uint8_t> &p)
{
    // More than 40 bytes means something follows the IPv4 (20), UDP (8) and DNS (12) headers.
    return p.size() > 40 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 0 && p[23] == 53;
}

std::vector<uint8_t> answer(const std::vector<uint8_t> &query, char hostInitial)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    std::vector<uint8_t> dns(query.begin() + long(ihl + 8), query.end());
    // The name starts at byte 12 with a label length, so byte 13 is its first character, compared
    // case-sensitively.
    const bool known = dns.size() > 13 && dns[13] == uint8_t(hostInitial);
    // The copied ID and question stay, so the client can match the reply.
    dns[2] = 0x81;
    dns[3] = known ? 0x80 : 0x83; /* NXDOMAIN for the unknown name */
    dns[7] = known ? 1 : 0;
    const uint8_t *h = sim::modem::packet::kHostAddress;
    // 0xC00C points back to the name at offset 12; an A record with 60 seconds to live follows.
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, h[0], h[1], h[2], h[3]};
    if (known)
        dns.insert(dns.end(), rr, rr + sizeof rr);
    // Zero-filled, which leaves the UDP checksum at 26 as zero, meaning unused in IPv4.
    std::vector<uint8_t> p(28 + dns.size());
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], &query[16], 4); /* from the server asked */
    memcpy(&p[16], &query[12], 4); /* to the context */
    // Comes after the addresses, which it covers; the UDP fields below are outside it.
    setHeaderChecksum(p);
    p[21] = 53;
    p[22] = query[ihl];
    p[23] = query[ihl + 1];
    p[24] = uint8_t((8 + dns.size()) >> 8);
    p[25] = uint8_t(8 + dns.size());
    memcpy(&p[28], dns.data(), dns.size());
    return p;
}

void serve(char hostInitial)
{
    sim::modem::packet::setUplinkTap([hostInitial](unsigned, uint8_t, const std::vector<uint8_t> &p) {
        if (!isQuery(p))
            return true;
        sim::modem::packet::sendDownlink(0, 1, {answer(p, hostInitial)});
        return false;
    });
}

void stop() { sim::modem::packet::setUplinkTap(nullptr); }

} // namespace sim::testdns
