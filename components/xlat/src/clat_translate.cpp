/* Stateless IPv4/IPv6 translation (clat_translate.h): headers, transport
 * checksums, fragments and ICMP, in the manner of RFC 7915 with the IPv4
 * address in the last 32 bits of a 96-bit prefix. */
#include "clat_translate.h"

#include <stdlib.h>
#include <string.h>

namespace clat {

namespace {

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kFrag6 = 44, kIcmp6 = 58;
constexpr size_t kIp4 = 20, kIp6 = 40, kFragHdr = 8;
constexpr size_t kMaxEmbeddedUp = 1192;  /* of an ICMPv6 error built from an ICMPv4 one */
constexpr size_t kMaxEmbeddedDown = 528; /* of an ICMPv4 error built from an ICMPv6 one */
constexpr size_t kMaxErrorQuote = 1232;  /* of an offending packet in an ICMPv6 error */
constexpr size_t kBuf = 1600;
constexpr size_t kMinMtu6 = 1280; /* every IPv6 link carries this much */

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void wr32(uint8_t *p, uint32_t v)
{
    wr16(p, v >> 16);
    wr16(p + 2, v);
}

/* The checksum at `c` after the words of `from` (n bytes) were replaced by
 * those of `to` in what it covers. */
void adjust(uint8_t *c, const uint8_t *from, size_t nFrom, const uint8_t *to, size_t nTo, bool udp)
{
    const uint16_t old = rd16(c);
    if (udp && old == 0)
        return;
    /* RFC 1624: HC' = ~(~HC + ~m + m'), word sums folded. */
    uint32_t acc = uint16_t(~old);
    acc += fold(sum16(from, nFrom));
    acc += uint16_t(~fold(sum16(to, nTo)));
    uint16_t n = fold(acc);
    if (udp && n == 0)
        n = 0xFFFF;
    wr16(c, n);
}

/* The module side: the first 96 bits of the source prefix and the IPv4
 * address. */
bool isOurs(const Params &p, const uint8_t a[16]) { return memcmp(a, p.srcPrefix, 12) == 0; }
void oursToIpv6(const Params &p, uint8_t out[16], const uint8_t v4[4])
{
    memcpy(out, p.srcPrefix, 12);
    memcpy(out + 12, v4, 4);
}

/* Where the four IPv4 octets sit for each prefix length (byte 8, the
 * "u" octet, is always skipped). */
const uint8_t *positions(int len)
{
    static const uint8_t k32[] = {4, 5, 6, 7}, k40[] = {5, 6, 7, 9}, k48[] = {6, 7, 9, 10}, k56[] = {7, 9, 10, 11},
                         k64[] = {9, 10, 11, 12}, k96[] = {12, 13, 14, 15};
    switch (len) {
    case 32:
        return k32;
    case 40:
        return k40;
    case 48:
        return k48;
    case 56:
        return k56;
    case 64:
        return k64;
    default:
        return k96;
    }
}

int prefixBytes(const Params &p) { return p.dstPrefixLen == 32 || p.dstPrefixLen == 40 || p.dstPrefixLen == 48 ||
                                          p.dstPrefixLen == 56 || p.dstPrefixLen == 64 ? p.dstPrefixLen / 8 : 12; }

} // namespace

void peerToIpv6(const Params &p, uint8_t out[16], const uint8_t v4[4])
{
    memset(out, 0, 16);
    memcpy(out, p.dstPrefix, size_t(prefixBytes(p)));
    const uint8_t *at = positions(prefixBytes(p) * 8);
    for (int i = 0; i < 4; i++)
        out[at[i]] = v4[i];
}

bool peerToIpv4(const Params &p, const uint8_t a[16], uint8_t out[4])
{
    if (memcmp(a, p.dstPrefix, size_t(prefixBytes(p))) != 0)
        return false;
    const uint8_t *at = positions(prefixBytes(p) * 8);
    for (int i = 0; i < 4; i++)
        out[i] = a[at[i]];
    return true;
}

namespace {

/* ---- IPv4 to IPv6 ---- */

struct V4 {
    const uint8_t *h;
    size_t ihl, total, payload;
    uint8_t proto, ttl;
    bool df, mf;
    uint16_t offset; /* bytes */
};

bool parse4(const uint8_t *pkt, size_t len, V4 &v, bool embedded)
{
    if (len < kIp4 || (pkt[0] >> 4) != 4)
        return false;
    v.h = pkt;
    v.ihl = (pkt[0] & 0x0F) * 4u;
    v.total = rd16(pkt + 2);
    if (v.ihl < kIp4 || v.ihl > len)
        return false;
    if (!embedded && (v.total > len || v.total < v.ihl))
        return false;
    if (embedded)
        v.total = len; /* a quoted packet is cut short */
    v.payload = v.total - v.ihl;
    v.proto = pkt[9];
    v.ttl = pkt[8];
    const uint16_t f = rd16(pkt + 6);
    v.df = (f & 0x4000) != 0;
    v.mf = (f & 0x2000) != 0;
    v.offset = uint16_t((f & 0x1FFF) * 8);
    return true;
}

/* An IPv6 header for an IPv4 one; `towardsPeer` false for a quoted packet,
 * which travelled the other way. */
void header6(uint8_t *o, const V4 &v, uint32_t payloadLen, uint8_t next, uint8_t hop, const Params &p,
             bool towardsPeer)
{
    const uint8_t tos = v.h[1];
    o[0] = uint8_t(0x60 | tos >> 4);
    o[1] = uint8_t((tos & 0x0F) << 4);
    o[2] = o[3] = 0;
    wr16(o + 4, payloadLen);
    o[6] = next;
    o[7] = hop;
    if (towardsPeer) {
        oursToIpv6(p, o + 8, v.h + 12);
        peerToIpv6(p, o + 24, v.h + 16);
    } else {
        peerToIpv6(p, o + 8, v.h + 12);
        oursToIpv6(p, o + 24, v.h + 16);
    }
}

/* TCP/UDP checksum of a first fragment or whole packet: the IPv4 addresses
 * in its pseudo-header become the IPv6 ones. An update rather than a new
 * sum, so that it stays right when only part of the datagram is here. */
bool transport4to6(uint8_t *t, size_t have, uint8_t proto, const uint8_t *v4Addrs, const uint8_t *v6Addrs,
                   bool wholeRequired)
{
    const size_t at = proto == kTcp ? 16 : 6;
    if (have < at + 2)
        return !wholeRequired;
    adjust(t + at, v4Addrs, 8, v6Addrs, 32, proto == kUdp);
    return true;
}

struct Icmp6Map {
    bool ok;
    uint8_t type, code;
    uint32_t word; /* the second 32-bit word */
};

/* ICMPv4 error types and codes (RFC 7915 section 4.2). */
Icmp6Map mapIcmp4Error(uint8_t type, uint8_t code, const uint8_t *m, int mtu)
{
    if (type == 11)
        return {true, 3, code, 0};
    if (type != 3)
        return {false, 0, 0, 0};
    switch (code) {
    case 0:
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 11:
    case 12:
        return {true, 1, 0, 0};
    case 2:
        return {true, 4, 1, 6}; /* protocol unreachable: the next-header field */
    case 3:
        return {true, 1, 4, 0};
    case 4: {
        uint32_t next = rd16(m + 6);
        if (next == 0)
            next = uint32_t(mtu) - 20;
        uint32_t v6 = next + 20;
        if (v6 > uint32_t(mtu))
            v6 = uint32_t(mtu);
        if (v6 < 1280)
            v6 = 1280;
        return {true, 2, 0, v6};
    }
    case 9:
    case 10:
    case 13:
    case 15:
        return {true, 1, 1, 0};
    default:
        return {false, 0, 0, 0};
    }
}

/* The quoted packet of an ICMPv4 error as IPv6 (prefixes reversed: it went
 * from the IPv6 side to us); its length, 0 when it cannot be. */
size_t embedded4to6(const Params &p, const uint8_t *q, size_t qlen, uint8_t *o)
{
    V4 v;
    if (!parse4(q, qlen, v, true))
        return 0;
    size_t data = qlen - v.ihl;
    if (data > kMaxEmbeddedUp)
        data = kMaxEmbeddedUp;
    const uint8_t next = v.proto == kIcmp ? kIcmp6 : v.proto;
    /* The length the quoted packet claimed, not what is left of it. */
    const size_t claimed = rd16(q + 2) > v.ihl ? rd16(q + 2) - v.ihl : 0;
    header6(o, v, uint32_t(claimed), next, v.ttl, p, false);
    memcpy(o + kIp6, q + v.ihl, data);
    uint8_t *t = o + kIp6;
    if (v.offset == 0 && (v.proto == kTcp || v.proto == kUdp))
        transport4to6(t, data, v.proto, q + 12, o + 8, false);
    if (v.offset == 0 && v.proto == kIcmp && data >= 1)
        t[0] = t[0] == 8 ? 128 : t[0] == 0 ? 129 : t[0];
    return kIp6 + data;
}

/* An ICMPv4 error back to the IPv4 side about `v` (the offending packet). */
bool icmp4ErrorBack(const Params &p, const V4 &v, uint8_t type, uint8_t code, uint32_t word, const Sink &sink)
{
    if (sink.toIpv4Side == nullptr)
        return false;
    uint8_t o[kIp4 + 8 + 60 + 8];
    size_t quote = v.ihl + 8;
    if (quote > v.total)
        quote = v.total;
    memset(o, 0, sizeof o);
    o[0] = 0x45;
    wr16(o + 2, uint32_t(kIp4 + 8 + quote));
    o[8] = 64;
    o[9] = kIcmp;
    memcpy(o + 12, p.gateway4, 4);
    memcpy(o + 16, v.h + 12, 4);
    wr16(o + 10, fold(sum16(o, kIp4)));
    uint8_t *m = o + kIp4;
    m[0] = type;
    m[1] = code;
    wr32(m + 4, word);
    memcpy(m + 8, v.h, quote);
    wr16(m + 2, fold(sum16(m, 8 + quote)));
    return sink.toIpv4Side(sink.ctx, o, kIp4 + 8 + quote);
}

/* A translation buffer of at least 1600 bytes, per packet. */
struct Buffer {
    uint8_t *b;
    size_t size;
    explicit Buffer(size_t need) : size(need < kBuf ? kBuf : need) { b = static_cast<uint8_t *>(malloc(size)); }
    ~Buffer() { free(b); }
};

/* Fragment payload: a multiple of 8 that fits the path with the fragment
 * header, so that every offset can be expressed. */
size_t fragmentPayload(int mtu)
{
    const int room = mtu - int(kIp6 + kFragHdr);
    const size_t n = room < 8 ? 8 : size_t(room) & ~size_t(7);
    return n;
}

/* The upper-layer data of `v` (its first `thLen` bytes replaced by `th`,
 * the updated transport header) as IPv6 fragments of the path's size; `o`
 * holds a fragment. Offsets and the last M flag carry the IPv4 packet's
 * own when it was a fragment already. */
Up writeFragments(const Params &p, const V4 &v, uint8_t next, uint8_t hop, const uint8_t *data, size_t plen,
                  const uint8_t *th, size_t thLen, uint8_t *o, const Sink &sink)
{
    const size_t step = fragmentPayload(p.mtu);
    size_t pos = 0;
    do {
        size_t chunk = plen - pos;
        if (chunk > step)
            chunk = step;
        const bool last = pos + chunk >= plen;
        header6(o, v, uint32_t(kFragHdr + chunk), kFrag6, hop, p, true);
        uint8_t *f = o + kIp6;
        f[0] = next;
        f[1] = 0;
        wr16(f + 2, uint32_t(v.offset + pos) | ((last ? v.mf : true) ? 1u : 0u));
        wr32(f + 4, rd16(v.h + 4));
        memcpy(f + kFragHdr, data + pos, chunk);
        for (size_t i = pos; i < thLen && i < pos + chunk; i++)
            f[kFragHdr + i - pos] = th[i];
        if (!sink.toNetwork(sink.ctx, o, kIp6 + kFragHdr + chunk))
            return Up::WriteFailed;
        pos += chunk;
    } while (pos < plen);
    return Up::Sent;
}

Up icmp4to6(const Params &p, const V4 &v, const Sink &sink)
{
    const uint8_t *m = v.h + v.ihl;
    const size_t mlen = v.payload;
    if (mlen < 8)
        return Up::Dropped;
    Buffer buf(kIp6 + mlen + kIp6);
    if (buf.b == nullptr)
        return Up::Dropped;
    uint8_t *o = buf.b;
    const uint8_t ttl = uint8_t(v.ttl - 1);
    size_t plen;
    if (m[0] == 8 || m[0] == 0) {
        memcpy(o + kIp6, m, mlen);
        o[kIp6] = m[0] == 8 ? 128 : 129;
        plen = mlen;
    } else {
        const Icmp6Map map = mapIcmp4Error(m[0], m[1], m, p.mtu);
        if (!map.ok)
            return Up::Dropped;
        uint8_t *e = o + kIp6;
        e[0] = map.type;
        e[1] = map.code;
        wr32(e + 4, map.word);
        const size_t inner = embedded4to6(p, m + 8, mlen - 8, e + 8);
        if (inner == 0)
            return Up::Dropped;
        plen = 8 + inner;
    }
    header6(o, v, uint32_t(plen), kIcmp6, ttl, p, true);
    uint8_t *e = o + kIp6;
    e[2] = e[3] = 0;
    wr16(e + 2, fold(sum16(e, plen, pseudo6(o + 8, o + 24, uint32_t(plen), kIcmp6))));
    if (kIp6 + plen <= size_t(p.mtu) || kIp6 + plen <= kMinMtu6)
        return sink.toNetwork(sink.ctx, o, kIp6 + plen) ? Up::Sent : Up::WriteFailed;
    /* A ping bigger than the path: split like any other packet, or, with
     * DF, the size that passes goes back. */
    if (v.df) {
        icmp4ErrorBack(p, v, 3, 4, uint32_t(p.mtu - 20), sink);
        return Up::Dropped;
    }
    Buffer frag(kIp6 + kFragHdr + plen);
    if (frag.b == nullptr)
        return Up::Dropped;
    return writeFragments(p, v, kIcmp6, ttl, e, plen, nullptr, 0, frag.b, sink);
}

} // namespace

bool publicIpv4(const uint8_t a[4])
{
    const uint32_t x = rd32(a);
    struct Net {
        uint32_t net, mask;
    };
    static const Net kNotPublic[] = {
        {0x00000000, 0xFF000000}, {0x0A000000, 0xFF000000}, {0x64400000, 0xFFC00000}, {0x7F000000, 0xFF000000},
        {0xA9FE0000, 0xFFFF0000}, {0xAC100000, 0xFFF00000}, {0xC0000200, 0xFFFFFF00}, {0xC0586300, 0xFFFFFF00},
        {0xC0A80000, 0xFFFF0000}, {0xC6120000, 0xFFFE0000}, {0xC6336400, 0xFFFFFF00}, {0xCB007100, 0xFFFFFF00},
        {0xE0000000, 0xF0000000}, {0xF0000000, 0xF0000000},
    };
    for (const Net &n : kNotPublic) {
        if ((x & n.mask) == n.net)
            return false;
    }
    return true;
}

Up fourToSix(const Params &p, const uint8_t *pkt, size_t len, const Sink &sink)
{
    V4 v;
    if (!parse4(pkt, len, v, false) || v.ttl == 0 || fold(sum16(pkt, v.ihl)) != 0 || !publicIpv4(pkt + 16))
        return Up::NotMine;
    if (v.ttl == 1) {
        icmp4ErrorBack(p, v, 11, 0, 0, sink);
        return Up::Dropped;
    }
    const bool fragment = v.mf || v.offset != 0;
    if (v.proto == kIcmp)
        return fragment ? Up::Dropped : icmp4to6(p, v, sink);
    if (!fragment && v.df && v.payload + kIp6 > size_t(p.mtu)) {
        /* Too big for the path and not to be split: the sender learns the
         * size that passes (RFC 1191) instead of losing it without word. */
        icmp4ErrorBack(p, v, 3, 4, uint32_t(p.mtu - 20), sink);
        return Up::Dropped;
    }
    if (v.proto != kTcp && v.proto != kUdp)
        return Up::Dropped;

    /* The transport header, updated in a copy spliced in when written. */
    const uint8_t *payload = pkt + v.ihl;
    uint8_t th[20];
    const size_t thLen = v.offset == 0 ? (v.payload < sizeof th ? v.payload : sizeof th) : 0;
    memcpy(th, payload, thLen);
    uint8_t addrs6[32];
    oursToIpv6(p, addrs6, pkt + 12);
    peerToIpv6(p, addrs6 + 16, pkt + 16);
    if (v.offset == 0) {
        const size_t need = v.proto == kTcp ? 20 : 8;
        if (v.payload < need && !fragment)
            return Up::Dropped;
        if (v.proto == kUdp && v.payload >= 8 && rd16(th + 6) == 0)
            return Up::Dropped; /* IPv6 has no checksum-less UDP */
        if (!transport4to6(th, thLen, v.proto, pkt + 12, addrs6, true))
            return Up::Dropped;
    }
    const bool split = fragment || (!v.df && v.payload + kIp6 > size_t(p.mtu));
    Buffer buf(kIp6 + kFragHdr + v.payload);
    if (buf.b == nullptr)
        return Up::Dropped;
    uint8_t *o = buf.b;
    auto copyPayload = [&](uint8_t *to, size_t pos, size_t n) {
        memcpy(to, payload + pos, n);
        for (size_t i = pos; i < thLen && i < pos + n; i++)
            to[i - pos] = th[i];
    };
    if (!split) {
        header6(o, v, uint32_t(v.payload), v.proto, v.ttl, p, true);
        copyPayload(o + kIp6, 0, v.payload);
        return sink.toNetwork(sink.ctx, o, kIp6 + v.payload) ? Up::Sent : Up::WriteFailed;
    }
    return writeFragments(p, v, v.proto, v.ttl, payload, v.payload, th, thLen, o, sink);
}

/* ---- IPv6 to IPv4 ---- */

namespace {

struct V6 {
    const uint8_t *h;
    size_t payload;       /* after the IPv6 header (and fragment header) */
    const uint8_t *data;  /* the upper-layer data */
    uint8_t proto;        /* upper-layer protocol */
    bool frag, mf;
    uint16_t offset;      /* bytes */
    uint32_t id;
};

bool parse6(const uint8_t *pkt, size_t len, V6 &v, bool embedded)
{
    if (len < kIp6 || (pkt[0] >> 4) != 6)
        return false;
    v.h = pkt;
    size_t plen = rd16(pkt + 4);
    if (embedded)
        plen = len - kIp6;
    else if (plen + kIp6 > len)
        return false;
    v.proto = pkt[6];
    v.data = pkt + kIp6;
    v.payload = plen;
    v.frag = v.mf = false;
    v.offset = 0;
    v.id = 0;
    if (v.proto == kFrag6) {
        if (plen < kFragHdr)
            return false;
        const uint8_t *f = pkt + kIp6;
        v.frag = true;
        v.proto = f[0];
        v.offset = uint16_t(rd16(f + 2) & 0xFFF8);
        v.mf = (f[3] & 1) != 0;
        v.id = rd32(f + 4);
        v.data += kFragHdr;
        v.payload -= kFragHdr;
    }
    return true;
}

/* `fromPeer` false for a quoted packet, which travelled the other way. */
void header4(uint8_t *o, const V6 &v, size_t payloadLen, uint8_t ttl, const Params &p, bool fromPeer)
{
    o[0] = 0x45;
    o[1] = uint8_t((v.h[0] & 0x0F) << 4 | v.h[1] >> 4);
    wr16(o + 2, uint32_t(kIp4 + payloadLen));
    if (v.frag) {
        wr16(o + 4, v.id & 0xFFFF);
        wr16(o + 6, uint32_t(v.offset / 8) | (v.mf ? 0x2000u : 0u));
    } else {
        wr16(o + 4, 0);
        wr16(o + 6, 0x4000);
    }
    o[8] = ttl;
    o[9] = v.proto == kIcmp6 ? kIcmp : v.proto;
    o[10] = o[11] = 0;
    if (fromPeer) {
        peerToIpv4(p, v.h + 8, o + 12);
        memcpy(o + 16, v.h + 24 + 12, 4);
    } else {
        memcpy(o + 12, v.h + 8 + 12, 4);
        peerToIpv4(p, v.h + 24, o + 16);
    }
    wr16(o + 10, fold(sum16(o, kIp4)));
}

struct Icmp4Map {
    bool ok;
    uint8_t type, code;
    uint32_t word;
};

/* ICMPv6 errors (RFC 7915 section 5.2). */
Icmp4Map mapIcmp6Error(const uint8_t *m)
{
    switch (m[0]) {
    case 1:
        switch (m[1]) {
        case 0:
        case 2:
        case 3:
            return {true, 3, 1, 0}; /* host unreachable */
        case 1:
            return {true, 3, 10, 0}; /* administratively prohibited */
        case 4:
            return {true, 3, 3, 0}; /* port unreachable */
        default:
            return {false, 0, 0, 0};
        }
    case 2: {
        const uint32_t mtu6 = rd32(m + 4);
        const uint32_t mtu4 = mtu6 > 20 ? mtu6 - 20 : 68;
        return {true, 3, 4, mtu4 > 0xFFFF ? 0xFFFFu : mtu4};
    }
    case 3:
        return {true, 11, m[1], 0};
    default:
        return {false, 0, 0, 0};
    }
}

/* The quoted IPv6 packet of an ICMPv6 error as IPv4. */
size_t embedded6to4(const Params &p, const uint8_t *q, size_t qlen, uint8_t *o)
{
    V6 v;
    uint8_t peer[4];
    if (!parse6(q, qlen, v, true) || !isOurs(p, q + 8) || !peerToIpv4(p, q + 24, peer))
        return 0;
    size_t data = v.payload;
    if (data > kMaxEmbeddedDown)
        data = kMaxEmbeddedDown;
    const size_t claimed = rd16(q + 4) > (v.frag ? kFragHdr : 0) ? rd16(q + 4) - (v.frag ? kFragHdr : 0) : 0;
    header4(o, v, claimed, q[7], p, false);
    memcpy(o + kIp4, v.data, data);
    uint8_t *t = o + kIp4;
    if (v.offset == 0 && (v.proto == kTcp || v.proto == kUdp) && data >= (v.proto == kTcp ? 18u : 8u))
        adjust(t + (v.proto == kTcp ? 16 : 6), q + 8, 32, o + 12, 8, v.proto == kUdp);
    if (v.offset == 0 && v.proto == kIcmp6 && data >= 1)
        t[0] = t[0] == 128 ? 8 : t[0] == 129 ? 0 : t[0];
    return kIp4 + data;
}

/* An ICMPv6 error to the sender of `pkt`, when configured. */
void icmp6ErrorBack(const Params &p, const uint8_t *pkt, size_t len, uint8_t type, uint8_t code, const Sink &sink)
{
    if (!p.icmpv6Errors || len < kIp6)
        return;
    uint8_t o[kIp6 + 8 + kMaxErrorQuote];
    const size_t quote = len > kMaxErrorQuote ? kMaxErrorQuote : len;
    o[0] = 0x60;
    o[1] = o[2] = o[3] = 0;
    wr16(o + 4, uint32_t(8 + quote));
    o[6] = kIcmp6;
    o[7] = 64;
    memcpy(o + 8, p.gateway6, 16);
    memcpy(o + 24, pkt + 8, 16);
    uint8_t *m = o + kIp6;
    m[0] = type;
    m[1] = code;
    m[2] = m[3] = 0;
    wr32(m + 4, 0);
    memcpy(m + 8, pkt, quote);
    wr16(m + 2, fold(sum16(m, 8 + quote, pseudo6(o + 8, o + 24, uint32_t(8 + quote), kIcmp6))));
    sink.toNetwork(sink.ctx, o, kIp6 + 8 + quote);
}

Down icmp6to4(const Params &p, const V6 &v, uint8_t *out, size_t *outLen)
{
    const uint8_t *m = v.data;
    const size_t mlen = v.payload;
    if (v.frag || mlen < 8)
        return Down::Dropped;
    if (fold(sum16(m, mlen, pseudo6(v.h + 8, v.h + 24, uint32_t(mlen), kIcmp6))) != 0)
        return Down::Dropped;
    uint8_t *e = out + kIp4;
    size_t plen;
    if (m[0] == 128 || m[0] == 129) {
        memcpy(e, m, mlen);
        e[0] = m[0] == 128 ? 8 : 0;
        plen = mlen;
    } else {
        const Icmp4Map map = mapIcmp6Error(m);
        if (!map.ok)
            return Down::Dropped;
        e[0] = map.type;
        e[1] = map.code;
        wr32(e + 4, map.word);
        const size_t inner = embedded6to4(p, m + 8, mlen - 8, e + 8);
        if (inner == 0)
            return Down::Dropped;
        plen = 8 + inner;
    }
    e[2] = e[3] = 0;
    wr16(e + 2, fold(sum16(e, plen)));
    V6 outer = v;
    header4(out, outer, plen, v.h[7], p, true);
    *outLen = kIp4 + plen;
    return Down::Translated;
}

} // namespace

Down sixToFour(const Params &p, const uint8_t *pkt, size_t len, uint8_t *out, size_t *outLen, const Sink &sink)
{
    *outLen = 0;
    V6 v;
    if (!parse6(pkt, len, v, false) || pkt[7] == 0)
        return Down::NotMine;
    /* Native IPv6 goes to the IPv6 stack untouched: it is delivered, so no
     * error goes back for it. */
    uint8_t peer[4];
    if (!peerToIpv4(p, pkt + 8, peer) || !isOurs(p, pkt + 24))
        return Down::NotMine;
    if (pkt[7] == 1) {
        icmp6ErrorBack(p, pkt, len, 3, 0, sink);
        return Down::Dropped;
    }
    Down d;
    if (v.proto == kIcmp6) {
        d = icmp6to4(p, v, out, outLen);
    } else {
        memcpy(out + kIp4, v.data, v.payload);
        uint8_t *t = out + kIp4;
        header4(out, v, v.payload, pkt[7], p, true);
        d = Down::Translated;
        if (v.offset == 0 && (v.proto == kTcp || v.proto == kUdp)) {
            const size_t need = v.proto == kTcp ? 20 : 8;
            if (v.payload < need && !v.frag)
                d = Down::Dropped;
            else if (v.payload >= (v.proto == kTcp ? 18u : 8u))
                adjust(t + (v.proto == kTcp ? 16 : 6), pkt + 8, 32, out + 12, 8, v.proto == kUdp);
        }
        if (d == Down::Translated)
            *outLen = kIp4 + v.payload;
    }
    if (d == Down::Dropped) {
        *outLen = 0;
        icmp6ErrorBack(p, pkt, len, 1, 0, sink);
    }
    return d;
}

} // namespace clat
