// Echo requests and replies of the ping service.
#include "ping_message.h"

#include <string.h>

namespace zvping {

namespace {

constexpr uint8_t kEchoRequest = 8, kEchoReply = 0;
constexpr uint8_t kEcho6Request = 128, kEcho6Reply = 129;
constexpr size_t kEchoHeader = 16; /* through the session id */
constexpr size_t kIp6Header = 40;
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60, kIcmp6 = 58;

void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

/* Where the ICMPv6 message of an IPv6 datagram starts, walking the
 * extension headers; 0 when there is none to take. */
size_t icmp6Offset(const uint8_t *d, size_t size)
{
    if (size < kIp6Header)
        return 0;
    uint8_t next = d[6];
    size_t at = kIp6Header;
    for (;;) {
        if (next == kIcmp6)
            return at;
        // Eight bytes is the smallest extension header, so the reads below stay inside the
        // datagram. A length pointing past the end is caught here on the next turn, or by
        // parseEchoReply() when ICMPv6 comes next.
        if (at + 8 > size)
            return 0;
        if (next == kHopByHop || next == kRouting || next == kDestOptions) {
            next = d[at];
            // The length byte counts 8-byte units after the first: 0 gives 8 bytes, 2 gives 24.
            at += size_t(d[at + 1]) * 8 + 8;
        } else if (next == kFragment) {
            const uint16_t offsetAndMore = be16(&d[at + 2]);
            // The mask skips the two reserved bits: 0x0006 passes as a whole packet, while 0x0001
            // (more to come) and 0x0008 (an offset of 8 bytes) are refused.
            if ((offsetAndMore & 0xFFF9) != 0) /* an offset or more fragments follow */
                return 0;
            next = d[at];
            at += 8;
        } else {
            return 0;
        }
    }
}

} // namespace

uint16_t internetChecksum(const uint8_t *data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += uint32_t(data[size - 1] << 8);
    // Carries are added back until none is left, as one pass may make another: 0x1FFFF becomes
    // 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void buildEchoRequest(const EchoRequest &r, uint8_t *out, size_t size)
{
    // Leaves code and checksum at 0; the ICMP sum below must be taken over a zero checksum field
    // and after the payload is written.
    memset(out, 0, size);
    out[0] = r.v6 ? kEcho6Request : kEchoRequest;
    out[4] = uint8_t(r.id >> 8);
    out[5] = uint8_t(r.id);
    out[6] = uint8_t(r.seq >> 8);
    out[7] = uint8_t(r.seq);
    putLe32(&out[8], r.sent_at);
    putLe32(&out[12], r.session_id);
    for (size_t k = 0; kEchoHeader + k < size; k++)
        out[kEchoHeader + k] = uint8_t(k);
    if (!r.v6) {
        const uint16_t sum = internetChecksum(out, size);
        out[2] = uint8_t(sum >> 8);
        out[3] = uint8_t(sum);
    }
}

bool parseEchoReply(const uint8_t *d, size_t size, bool v6, EchoReply *reply)
{
    size_t at = 0;
    if (v6) {
        at = icmp6Offset(d, size);
        if (at == 0)
            return false;
    } else {
        if (size < 20)
            return false;
        // The low four bits count 32-bit words: 5 gives 20 bytes, 6 gives 24 with options.
        at = size_t(d[0] & 0x0F) * 4;
        if (at < 20)
            return false;
    }
    if (at + kEchoHeader > size)
        return false;
    const uint8_t *m = d + at;
    if (m[0] != (v6 ? kEcho6Reply : kEchoReply))
        return false;
    reply->id = be16(&m[4]);
    reply->seq = be16(&m[6]);
    reply->sent_at = le32(&m[8]);
    reply->session_id = le32(&m[12]);
    return true;
}

bool isAwaitedReply(const uint8_t *datagram, size_t size, const EchoRequest &latest)
{
    EchoReply reply = {};
    // The parse comes first, so the zeroed reply is not compared when nothing was parsed.
    return parseEchoReply(datagram, size, latest.v6, &reply) && reply.id == latest.id && reply.seq == latest.seq &&
           reply.session_id == latest.session_id && reply.sent_at == latest.sent_at;
}

void updateSummary(zv_ping_summary_type *s, uint32_t rtt)
{
    s->num_pkts_recvd++;
    s->max_rtt = rtt > s->max_rtt ? rtt : s->max_rtt;
    if (s->min_rtt == 0 || rtt < s->min_rtt)
        s->min_rtt = rtt;
    // From the second reply on, the newest weighs half, in whole milliseconds: round trips of 10,
    // 20 and 40 give 10, 15, then 27.
    s->avg_rtt = s->num_pkts_recvd == 1 ? rtt : (s->avg_rtt + rtt) / 2;
}

} // namespace zvping
