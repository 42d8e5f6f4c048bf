/* The packet path's FTP helper (ftp_alg.h). */
#include "ftp_alg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sim::modem::packet {

namespace {

// Uplink segments to the host alias are searched for a PORT or EPRT command, whose text is
// replaced by one naming a forward opened on the host's loopback. Each replacement adds a Shift to
// its connection's Flow, and from then on uplink adds the accumulated change to the client's
// sequence numbers while downlink takes it off the server's acknowledgements. Both directions find
// the same Flow because the key is built from the guest's side each time. Callers can ask
// concerns() first to skip packets that neither direction would touch.
constexpr uint8_t kTcp = 6;
constexpr size_t kMaxCommand = 128;

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Returns the sum unfolded, so that one call's result can start the next, as the TCP checksum
// needs for its pseudo-header. An odd last byte counts as the high half of a word padded with
// zero.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    return sum;
}

// Carries above 16 bits are added back in until none is left: 0x1FFFF becomes 0x10000, then 1, and
// the result is its complement 0xFFFE.
uint16_t fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

/* Lengths and both checksums of an IPv4 TCP packet, after a change. */
void finish(std::vector<uint8_t> &p, size_t ihl)
{
    put16(&p[2], uint16_t(p.size()));
    // The new length must already be in the header, since the sum covers it, and the checksum
    // field must be zero while it is summed.
    p[10] = p[11] = 0;
    put16(&p[10], fold(sum16(p.data(), ihl, 0)));
    uint8_t *tcp = p.data() + ihl;
    const size_t tcpLen = p.size() - ihl;
    tcp[16] = tcp[17] = 0;
    uint32_t sum = sum16(&p[12], 8, 0); /* source and destination */
    sum += kTcp;
    sum += uint32_t(tcpLen);
    put16(tcp + 16, fold(sum16(tcp, tcpLen, sum)));
}

struct Tcp {
    size_t ihl = 0, payload = 0, end = 0;
    uint32_t src = 0, dst = 0; /* as in the packet (network order bytes read big-endian) */
    uint16_t sport = 0, dport = 0;
};

bool parseTcp(const uint8_t *p, size_t size, Tcp *t)
{
    if (size < 40 || (p[0] >> 4) != 4 || p[9] != kTcp)
        return false;
    t->ihl = size_t(p[0] & 0x0F) * 4;
    // The end comes from the IP total length, not from the buffer, so link padding never counts as
    // payload. A buffer longer than the packet is accepted, a shorter one is not.
    t->end = get16(p + 2);
    if (t->ihl < 20 || t->end > size || t->end < t->ihl + 20)
        return false;
    const size_t doff = size_t(p[t->ihl + 12] >> 4) * 4;
    if (doff < 20 || t->ihl + doff > t->end)
        return false;
    t->payload = t->ihl + doff;
    t->src = get32(p + 12);
    t->dst = get32(p + 16);
    t->sport = get16(p + t->ihl);
    t->dport = get16(p + t->ihl + 2);
    return true;
}

bool startsCommand(const uint8_t *p, size_t n)
{
    return n >= 5 && (memcmp(p, "PORT ", 5) == 0 || memcmp(p, "EPRT ", 5) == 0);
}

// The signed difference keeps the order right when sequence numbers wrap: 0x10 is after
// 0xFFFFFFF0, being 0x20 further on. Equal numbers count as after.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

} // namespace

bool FtpAlg::parseCommand(const std::string &line, bool *extended, uint8_t guest[4], uint16_t *port)
{
    unsigned a[6];
    // Catches text behind the sixth number: the conversion skips the line end and leaves the count
    // at 6, while any other trailing text makes it 7 and the line is refused.
    char tail[3] = {};
    if (sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u%2s", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], tail) == 6) {
        for (unsigned v : a) {
            if (v > 255)
                return false;
        }
        for (int i = 0; i < 4; i++)
            guest[i] = uint8_t(a[i]);
        *port = uint16_t(a[4] << 8 | a[5]);
        *extended = false;
        return *port != 0;
    }
    /* EPRT |1|a.b.c.d|port| (IPv4 only: the path's NAT is IPv4's). */
    unsigned p = 0;
    char close = 0;
    if (sscanf(line.c_str(), "EPRT |1|%u.%u.%u.%u|%u%c", &a[0], &a[1], &a[2], &a[3], &p, &close) == 6 &&
        close == '|') {
        for (int i = 0; i < 4; i++) {
            if (a[i] > 255)
                return false;
            guest[i] = uint8_t(a[i]);
        }
        if (p == 0 || p > 65535)
            return false;
        *port = uint16_t(p);
        *extended = true;
        return true;
    }
    return false;
}

// Searches from the newest shift back, as each delta is already a running total. A segment that
// starts before a rewritten command's end gets only the change made before that command, which
// also keeps its retransmission in place.
int32_t FtpAlg::deltaBefore(const Flow &f, uint32_t seq)
{
    for (auto it = f.shifts.rbegin(); it != f.shifts.rend(); ++it) {
        if (after(seq, it->origEnd))
            return it->delta;
    }
    return 0;
}

bool FtpAlg::concerns(const uint8_t *packet, size_t size, bool fromContext) const
{
    /* Every packet passes here: most are told apart by their protocol, the
     * address on the host's side or (towards the context) the absence of
     * any data connection before they are parsed. */
    if (size < 40 || (packet[0] >> 4) != 4 || packet[9] != kTcp)
        return false;
    if (fromContext ? get32(packet + 16) != hostAlias_ : flows_.empty() || get32(packet + 12) != hostAlias_)
        return false;
    if (fromContext && flows_.empty()) {
        /* Only a command can concern it: look at the payload's first byte. */
        const size_t ihl = size_t(packet[0] & 0x0F) * 4;
        // A header too short or cut off falls through to parseTcp, which rejects it.
        if (ihl >= 20 && ihl + 20 <= size) {
            /* A segment without data (an acknowledgement) is no command. */
            const size_t payload = ihl + size_t(packet[ihl + 12] >> 4) * 4;
            if (payload >= size || (packet[payload] != 'P' && packet[payload] != 'E'))
                return false;
        }
    }
    Tcp t;
    if (!parseTcp(packet, size, &t))
        return false;
    if (fromContext) {
        if (t.dst != hostAlias_)
            return false;
        return flows_.count(Key{t.src, t.sport, t.dport}) != 0 ||
               startsCommand(packet + t.payload, t.end - t.payload);
    }
    return t.src == hostAlias_ && flows_.count(Key{t.dst, t.dport, t.sport}) != 0;
}

bool FtpAlg::uplink(std::vector<uint8_t> &packet)
{
    Tcp t;
    if (!parseTcp(packet.data(), packet.size(), &t) || t.dst != hostAlias_)
        return false;
    packet.resize(t.end); /* link padding, if any, goes */
    const Key key{t.src, t.sport, t.dport};
    const uint32_t seq = get32(&packet[t.ihl + 4]);
    const size_t len = t.end - t.payload;
    bool changed = false;
    // Only a command that lies whole in one segment, up to its newline, is rewritten; a longer or
    // split one passes with its text as it is.
    if (len <= kMaxCommand && startsCommand(&packet[t.payload], len) && packet[t.end - 1] == '\n') {
        const std::string line(reinterpret_cast<const char *>(&packet[t.payload]), len);
        bool extended = false;
        uint8_t guest[4];
        uint16_t guestPort = 0;
        Flow &f = flows_[key];
        auto done = f.rewritten.find(seq);
        std::string repl;
        // Keyed by the client's own sequence number, so a repeated segment gets the same text
        // without opening a second forward or adding a second shift.
        if (done != f.rewritten.end()) {
            repl = done->second; /* a retransmission: the same rewrite again */
        } else if (parseCommand(line, &extended, guest, &guestPort) && get32(guest) == t.src) {
            // A connection holds one forward at a time, so the previous one is closed before the
            // next is opened. If opening fails, forward is 0 and the command keeps its text.
            if (f.forward != 0)
                close_(f.forward);
            f.forward = open_(t.src, guestPort);
            if (f.forward != 0) {
                char text[64];
                if (extended)
                    snprintf(text, sizeof text, "EPRT |1|127.0.0.1|%u|\r\n", unsigned(f.forward));
                else
                    snprintf(text, sizeof text, "PORT 127,0,0,1,%u,%u\r\n", unsigned(f.forward >> 8),
                             unsigned(f.forward & 0xFF));
                repl = text;
                const int32_t before = deltaBefore(f, seq);
                f.rewritten[seq] = repl;
                // With no earlier shift, a 22-byte command at sequence 1000 replaced by 23 bytes
                // gives origEnd 1022, newEnd 1023 and delta 1. The client's next segment at 1022
                // then leaves as 1023, and the server's acknowledgement 1023 comes back as 1022.
                f.shifts.push_back(Shift{seq + uint32_t(len), seq + uint32_t(before) + uint32_t(repl.size()),
                                         before + int32_t(repl.size()) - int32_t(len)});
            }
        }
        if (!repl.empty()) {
            packet.resize(t.payload);
            packet.insert(packet.end(), repl.begin(), repl.end());
            changed = true;
        }
    }
    auto it = flows_.find(key);
    if (it != flows_.end()) {
        // Applies to the flow's later segments, with or without data, and to a second command,
        // whose own start is moved by the earlier changes alone.
        const int32_t delta = deltaBefore(it->second, seq);
        if (delta != 0) {
            put32(&packet[t.ihl + 4], seq + uint32_t(delta));
            changed = true;
        }
    }
    if (changed)
        finish(packet, t.ihl);
    return changed;
}

bool FtpAlg::downlink(std::vector<uint8_t> &packet)
{
    Tcp t;
    // Without the ACK flag (0x10) the acknowledgement field carries no meaning and is left alone.
    if (!parseTcp(packet.data(), packet.size(), &t) || t.src != hostAlias_ || !(packet[t.ihl + 13] & 0x10))
        return false;
    auto it = flows_.find(Key{t.dst, t.dport, t.sport});
    if (it == flows_.end())
        return false;
    const uint32_t ack = get32(&packet[t.ihl + 8]);
    int32_t delta = 0;
    for (auto s = it->second.shifts.rbegin(); s != it->second.shifts.rend(); ++s) {
        // The server acknowledges in its own numbering, hence newEnd here where deltaBefore uses
        // origEnd.
        if (after(ack, s->newEnd)) {
            delta = s->delta;
            break;
        }
    }
    if (delta == 0)
        return false;
    packet.resize(t.end);
    put32(&packet[t.ihl + 8], ack - uint32_t(delta));
    finish(packet, t.ihl);
    return true;
}

} // namespace sim::modem::packet
