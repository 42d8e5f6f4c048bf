/* IPv4 NAT (ip4_nat.h): configurations, the three mapping tables, the
 * translation of both directions and their ageing. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'A', 'T', '4')

#include "ip4_nat.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/netif.h"
#include "lwip/timeouts.h"
#include "netif_ps.h"
#include "osi_api.h"

namespace nat {

constexpr uint8_t kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kEchoReply = 0, kEchoRequest = 8;
constexpr uint16_t kDnsPort = 53;
constexpr uint32_t kTcpPortBase = 20000, kUdpPortBase = 40000, kPortBlock = 1024;
constexpr int32_t kTmrStep = IP4_NAT_TMR_INTERVAL_MS / 1000;
constexpr size_t kMaxIpHeader = 60;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

/* Where a TCP mapping's connection stands (UDP and ICMP mappings stay
 * kUntracked). */
enum TcpState : uint8_t {
    kUntracked = 0,
    kTcpOpening,     /* the opener's SYN seen, not yet acknowledged */
    kTcpEstablished, /* the handshake seen both ways */
    kTcpClosing,     /* FIN one way */
    kTcpTimeWait,    /* FIN both ways */
    kTcpReset,
};

struct Conf {
    Conf *next;
    ip4_nat_entry_t e;
};

struct Common {
    int32_t ttl;
    ip4_addr_t source; /* the inside host (a reverse mapping: the outside peer) */
    ip4_addr_t dest;   /* the remote peer (a reverse mapping: the WAN address) */
    Conf *cfg;
    bool reverse;      /* made for a connection opened from outside (DMZ) */
    uint8_t tcpState;  /* TcpState */
    uint8_t finFrom;   /* FIN seen: bit 0 from the opener, bit 1 from the answering side */
    bool answered;     /* the answering side has sent (a SYN-ACK or later) */
};

/* TCP and UDP; ports in host order. */
struct PortEntry {
    PortEntry *next;
    Common c;
    uint16_t nport, sport, dport;
};

struct IcmpEntry {
    IcmpEntry *next;
    Common c;
    uint16_t id, nid, seqno; /* inside id, outside id */
};

template <typename E>
struct Table {
    E *head;
    uint32_t count;
    uint32_t inbound; /* of them, reverse mappings */
};

struct State {
    Conf *confs;
    Table<PortEntry> tcp, udp;
    Table<IcmpEntry> icmp;
    zv_qdmz_cfg_t dmz;
    ip4_nat_lan_policy_t policy;
    ip4_nat_stats_t stats;
    uint32_t natCfg;
    osiMutex_t *lock;
    bool timerArmed;
};
State g;

/* ---- packet access ---- */

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

/* One's-complement update of a checksum for one 16-bit word replaced. */
uint16_t csumAdjust(uint16_t sum, uint16_t oldWord, uint16_t newWord)
{
    uint32_t s = uint32_t(uint16_t(~sum)) + uint16_t(~oldWord) + newWord;
    s = (s & 0xFFFF) + (s >> 16);
    s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

/* The headers of one packet, copied out of the pbuf chain and written back
 * after the rewrite: the chain may split them anywhere. */
struct Packet {
    struct pbuf *p;
    uint8_t b[kMaxIpHeader + 20];
    size_t ihl, have;
    uint8_t proto;
    uint8_t *t; /* transport header */
    ip4_addr_t src, dst;

    bool parse(struct pbuf *pb)
    {
        p = pb;
        if (pb == nullptr || pb->tot_len < 20)
            return false;
        have = pbuf_copy_partial(pb, b, uint16_t(pb->tot_len < sizeof b ? pb->tot_len : sizeof b), 0);
        if (have < 20 || (b[0] >> 4) != 4)
            return false;
        ihl = (b[0] & 0x0F) * 4u;
        const size_t total = rd16(b + 2);
        if (ihl < 20 || total < ihl || total > pb->tot_len || ihl > have)
            return false;
        if ((rd16(b + 6) & 0x1FFF) != 0)
            return false; /* a later fragment carries no ports */
        proto = b[9];
        const size_t need = proto == kProtoTcp ? 20 : 8;
        if (proto != kProtoTcp && proto != kProtoUdp && proto != kProtoIcmp)
            return false;
        if (total - ihl < need || ihl + need > have)
            return false;
        t = b + ihl;
        memcpy(&src.addr, b + 12, 4);
        memcpy(&dst.addr, b + 16, 4);
        return true;
    }
    uint16_t sport() const { return rd16(t); }
    uint16_t dport() const { return rd16(t + 2); }
    size_t csumOffset() const { return proto == kProtoTcp ? 16 : proto == kProtoUdp ? 6 : 2; }

    /* A 16-bit field of the transport header; the transport checksum
     * follows (ICMP's covers no pseudo-header, but its id is in it). */
    void setTransport16(size_t at, uint16_t v)
    {
        const uint16_t old = rd16(t + at);
        if (old == v)
            return;
        wr16(t + at, v);
        adjustTransport(old, v);
    }
    void adjustTransport(uint16_t oldWord, uint16_t newWord)
    {
        uint8_t *c = t + csumOffset();
        const uint16_t sum = rd16(c);
        if (proto == kProtoUdp && sum == 0)
            return; /* no checksum: stays none */
        uint16_t n = csumAdjust(sum, oldWord, newWord);
        if (proto == kProtoUdp && n == 0)
            n = 0xFFFF;
        wr16(c, n);
    }
    /* An address of the IP header (12 source, 16 destination); the header
     * checksum and the TCP/UDP pseudo-header sum follow. */
    void setAddress(size_t at, const ip4_addr_t &a)
    {
        uint8_t nb[4];
        memcpy(nb, &a.addr, 4);
        for (size_t i = 0; i < 4; i += 2) {
            const uint16_t old = rd16(b + at + i), nw = rd16(nb + i);
            if (old == nw)
                continue;
            wr16(b + at + i, nw);
            wr16(b + 10, csumAdjust(rd16(b + 10), old, nw));
            if (proto != kProtoIcmp)
                adjustTransport(old, nw);
        }
        memcpy(at == 12 ? &src.addr : &dst.addr, &a.addr, 4);
    }
    void setSrc(const ip4_addr_t &a) { setAddress(12, a); }
    void setDst(const ip4_addr_t &a) { setAddress(16, a); }
    void commit() { pbuf_take_at(p, b, uint16_t(ihl + (proto == kProtoTcp ? 20 : 8)), 0); }
};

/* ---- configurations ---- */

bool sameConf(const ip4_nat_entry_t &a, const ip4_nat_entry_t &b)
{
    return ip4_addr_cmp(&a.source_net, &b.source_net) && ip4_addr_cmp(&a.source_netmask, &b.source_netmask) &&
           ip4_addr_cmp(&a.dest_net, &b.dest_net) && ip4_addr_cmp(&a.dest_netmask, &b.dest_netmask) &&
           a.out_if == b.out_if && a.in_if == b.in_if;
}

bool usable(const Conf *c) { return netif_is_valid(c->e.in_if) && netif_is_valid(c->e.out_if); }

Conf *confForOutgoing(const Packet &pk)
{
    for (Conf *c = g.confs; c != nullptr; c = c->next) {
        if (ip4_addr_netcmp(&pk.dst, &c->e.dest_net, &c->e.dest_netmask) && usable(c))
            return c;
    }
    for (Conf *c = g.confs; c != nullptr; c = c->next) {
        if (ip4_addr_netcmp(&pk.src, &c->e.source_net, &c->e.source_netmask))
            return c;
    }
    return nullptr;
}

uint8_t lanLinkMode(const Conf *c)
{
    netif_ps_t *ps = netif_ps_of(c->e.in_if);
    return ps == nullptr ? 0 : ps->link_mode;
}

bool isHostLan(uint8_t linkMode) { return linkMode == NETIF_LINK_MODE_PPP_NETIF || linkMode == NETIF_LINK_MODE_NC_LAN; }

bool keepsInsidePort(const Conf *c)
{
    const uint8_t m = lanLinkMode(c);
    return isHostLan(m) && g.policy.assigned_ports != nullptr && g.policy.assigned_ports(m);
}

bool redirectsDns(const Conf *c)
{
    if (g.dmz.status != 0)
        return true;
    const uint8_t m = lanLinkMode(c);
    return isHostLan(m) && g.policy.assigned_dns != nullptr && g.policy.assigned_dns(m);
}

const ip4_addr_t *wanAddress(const Conf *c) { return netif_ip4_addr(c->e.out_if); }

/* ---- tables ---- */

template <typename E>
void unlinkFree(Table<E> &t, E *prev, E *e)
{
    (prev == nullptr ? t.head : prev->next) = e->next;
    if (e->c.reverse)
        t.inbound--;
    free(e);
    t.count--;
}

template <typename E>
void clearTable(Table<E> &t)
{
    while (t.head != nullptr)
        unlinkFree(t, static_cast<E *>(nullptr), t.head);
}

template <typename E>
void dropConf(Table<E> &t, const Conf *c)
{
    E *prev = nullptr;
    for (E *e = t.head; e != nullptr;) {
        E *next = e->next;
        if (e->c.cfg == c)
            unlinkFree(t, prev, e);
        else
            prev = e;
        e = next;
    }
}

template <typename E>
void age(Table<E> &t)
{
    E *prev = nullptr;
    for (E *e = t.head; e != nullptr;) {
        E *next = e->next;
        if (e->c.ttl <= 0) {
            unlinkFree(t, prev, e);
            e = next;
            continue;
        }
        if (e->c.ttl > kTmrStep) {
            e->c.ttl -= kTmrStep;
        } else {
            /* Finished: never matched again, gone at the next step. */
            e->c.ttl = 0;
            ip4_addr_set_zero(&e->c.source);
            ip4_addr_set_zero(&e->c.dest);
        }
        prev = e;
        e = next;
    }
}

/* How willingly a mapping is given up for a new flow when its table is
 * full: 0 finished, 1 closed (reset, or FIN both ways), 2 half-open;
 * kKeep never (live UDP and ICMP mappings, established or half-closed
 * connections). */
constexpr int kKeep = 3;
int reclaimRank(const Common &c)
{
    if (c.ttl <= 0)
        return 0;
    switch (c.tcpState) {
    case kTcpReset:
    case kTcpTimeWait:
        return 1;
    case kTcpOpening:
        return 2;
    default:
        return kKeep;
    }
}

/* Frees the mapping most willingly given up (the lowest rank, then the
 * shortest time left), among the reverse mappings only when `inboundOnly`;
 * false when every candidate is to be kept. */
template <typename E>
bool reclaim(Table<E> &t, bool inboundOnly)
{
    E *victim = nullptr, *victimPrev = nullptr, *prev = nullptr;
    int best = kKeep;
    for (E *e = t.head; e != nullptr; prev = e, e = e->next) {
        if (inboundOnly && !e->c.reverse)
            continue;
        const int rank = reclaimRank(e->c);
        if (rank < best || (rank == best && rank < kKeep && e->c.ttl < victim->c.ttl)) {
            best = rank;
            victim = e;
            victimPrev = prev;
        }
    }
    if (victim == nullptr)
        return false;
    unlinkFree(t, victimPrev, victim);
    g.stats.reclaimed++;
    return true;
}

/* A new mapping at the head of `t`; `reverse` for one opened from outside. */
template <typename E>
E *newEntry(Table<E> &t, bool reverse)
{
    if (reverse && t.inbound >= IP4_NAT_MAX_INBOUND && !reclaim(t, true)) {
        g.stats.inbound_full++;
        OSI_LOGW("nat: inbound mappings full (%u)", unsigned(t.inbound));
        return nullptr;
    }
    if (t.count >= IP4_NAT_MAX_ENTRIES && !reclaim(t, false)) {
        g.stats.table_full++;
        OSI_LOGW("nat table full (%u)", unsigned(t.count));
        return nullptr;
    }
    auto *e = static_cast<E *>(calloc(1, sizeof(E)));
    if (e == nullptr) {
        g.stats.table_full++;
        OSI_LOGW("nat entry: no memory");
        return nullptr;
    }
    e->next = t.head;
    e->c.reverse = reverse;
    t.head = e;
    t.count++;
    if (reverse)
        t.inbound++;
    return e;
}

template <typename E>
void discard(Table<E> &t, E *e)
{
    if (t.head == e)
        unlinkFree(t, static_cast<E *>(nullptr), e);
}

/* Is `port` the outside port of a live mapping on the WAN of `c`? Reverse
 * mappings hold their outside port in the same field. */
bool portTaken(const Table<PortEntry> &t, const Conf *c, uint16_t port)
{
    for (const PortEntry *e = t.head; e != nullptr; e = e->next) {
        if (e->c.ttl > 0 && e->c.cfg != nullptr && e->c.cfg->e.out_if == c->e.out_if && e->nport == port)
            return true;
    }
    return false;
}

/* The outside port: the preferred one when free, else the next free one of
 * the configuration's block of 1024; 0 when the block is used up. */
uint16_t pickPort(const Table<PortEntry> &t, const Conf *c, uint32_t base, uint32_t preferred, uint16_t insidePort)
{
    if (keepsInsidePort(c) && insidePort != 0 && !portTaken(t, c, insidePort))
        return insidePort;
    const uint32_t block = base + kPortBlock * c->e.port_index;
    if (block + kPortBlock - 1 > 0xFFFF)
        return 0;
    for (uint32_t k = 0; k < kPortBlock; k++) {
        const auto port = uint16_t(block + ((preferred - block + k) % kPortBlock));
        if (!portTaken(t, c, port))
            return port;
    }
    return 0;
}

/* ---- output towards the peers ---- */

int sendWan(Packet &pk, Conf *c)
{
    pk.commit();
    struct netif *wan = c->e.out_if;
    const err_t err = wan->output(wan, pk.p, &pk.dst);
    if (err != ERR_OK)
        OSI_LOGW("nat wan output %d", err);
    pbuf_free(pk.p);
    return 1;
}

int giveLan(Packet &pk, Conf *c)
{
    struct netif *lan = c->e.in_if;
    if (!netif_is_valid(lan)) {
        pbuf_free(pk.p);
        return 1;
    }
    pk.commit();
    if (lan->input(pk.p, lan) != ERR_OK)
        pbuf_free(pk.p);
    return 1;
}

/* A flow NAT is responsible for but cannot map: dropped, never sent with
 * its inside address. */
int refuse(Packet &pk)
{
    pbuf_free(pk.p);
    return 1;
}

/* ---- TCP connection tracking ---- */

int32_t tcpTtl(uint8_t state)
{
    switch (state) {
    case kTcpEstablished:
        return IP4_NAT_TCP_TTL;
    case kTcpClosing:
    case kTcpTimeWait:
        return IP4_NAT_TCP_CLOSING_TTL;
    case kTcpReset:
        return IP4_NAT_TCP_RESET_TTL;
    default:
        return IP4_NAT_TCP_OPENING_TTL;
    }
}

/* A segment of the mapping's connection, from the side that opened it
 * (`fromOpener`) or from the answering side: the connection's new state
 * and the mapping's time to live. */
void tcpTrack(Common &c, uint8_t flags, bool fromOpener)
{
    if ((flags & kTcpRst) != 0) {
        c.tcpState = kTcpReset;
    } else if (fromOpener && (flags & (kTcpSyn | kTcpAck)) == kTcpSyn &&
               (c.tcpState == kTcpTimeWait || c.tcpState == kTcpReset || c.tcpState == kUntracked)) {
        /* A new connection on the same ports (or the first one). */
        c.tcpState = kTcpOpening;
        c.finFrom = 0;
        c.answered = false;
    } else if (c.tcpState == kTcpReset || c.tcpState == kTcpTimeWait) {
        /* Stray segments of a closed connection keep it closed. */
    } else {
        if (!fromOpener)
            c.answered = true;
        if (c.tcpState == kUntracked)
            c.tcpState = kTcpOpening; /* picked up without its SYN */
        if (c.tcpState == kTcpOpening && c.answered && fromOpener && (flags & kTcpAck) != 0)
            c.tcpState = kTcpEstablished;
        if ((flags & kTcpFin) != 0) {
            c.finFrom |= fromOpener ? 1 : 2;
            c.tcpState = c.finFrom == 3 ? kTcpTimeWait : kTcpClosing;
        }
    }
    c.ttl = tcpTtl(c.tcpState);
}

uint8_t tcpFlags(const Packet &pk) { return pk.t[13]; }

/* Each use of a mapping: TCP by its connection's state, UDP its fixed
 * time. */
void touch(Common &c, const Packet &pk, bool fromOpener)
{
    if (pk.proto == kProtoTcp)
        tcpTrack(c, tcpFlags(pk), fromOpener);
    else
        c.ttl = IP4_NAT_UDP_TTL;
}

/* ---- LAN to WAN ---- */

PortEntry *reverseForOutgoing(Table<PortEntry> &t, const Packet &pk, const Conf *c)
{
    for (PortEntry *e = t.head; e != nullptr; e = e->next) {
        if (e->c.ttl > 0 && e->c.reverse && e->c.cfg == c && ip4_addr_cmp(&pk.dst, &e->c.source) &&
            pk.sport() == e->dport && pk.dport() == e->nport)
            return e;
    }
    return nullptr;
}

PortEntry *forwardForOutgoing(Table<PortEntry> &t, const Packet &pk, const Conf *c)
{
    for (PortEntry *e = t.head; e != nullptr; e = e->next) {
        if (e->c.ttl > 0 && !e->c.reverse && e->c.cfg == c && ip4_addr_cmp(&pk.src, &e->c.source) &&
            ip4_addr_cmp(&pk.dst, &e->c.dest) && pk.sport() == e->sport && pk.dport() == e->dport)
            return e;
    }
    return nullptr;
}

int portOut(Packet &pk, Conf *c)
{
    const bool tcp = pk.proto == kProtoTcp;
    Table<PortEntry> &t = tcp ? g.tcp : g.udp;
    if (!tcp && pk.dport() == kDnsPort && redirectsDns(c) && !ip4_addr_isany_val(g.dmz.dns_server)) {
        g.dmz.virt_dns_server = pk.dst;
        pk.setDst(g.dmz.dns_server);
    }
    if (g.dmz.status != 0) {
        if (PortEntry *r = reverseForOutgoing(t, pk, c)) {
            touch(r->c, pk, false);
            pk.setTransport16(2, r->sport);
            pk.setSrc(r->c.dest);
            return sendWan(pk, c);
        }
    }
    PortEntry *e = forwardForOutgoing(t, pk, c);
    if (e == nullptr) {
        const uint32_t base = tcp ? kTcpPortBase : kUdpPortBase;
        const uint32_t preferred = tcp ? base + kPortBlock * c->e.port_index + (pk.sport() & 0x3FF)
                                       : (base + kPortBlock * c->e.port_index + t.count) & 0xFFFF;
        const uint16_t port = pickPort(t, c, base, preferred, pk.sport());
        if (port == 0) {
            g.stats.no_port++;
            OSI_LOGW("nat: no free outside port");
            return refuse(pk);
        }
        e = newEntry(t, false);
        if (e == nullptr)
            return refuse(pk);
        e->c.source = pk.src;
        e->c.dest = pk.dst;
        e->c.cfg = c;
        e->sport = pk.sport();
        e->dport = pk.dport();
        e->nport = port;
    }
    touch(e->c, pk, true);
    pk.setTransport16(0, e->nport);
    pk.setSrc(*wanAddress(c));
    return sendWan(pk, c);
}

bool icmpIdTaken(const Conf *c, const ip4_addr_t &dest, uint16_t nid, uint16_t seq)
{
    for (const IcmpEntry *e = g.icmp.head; e != nullptr; e = e->next) {
        if (e->c.ttl > 0 && !e->c.reverse && e->c.cfg != nullptr && e->c.cfg->e.out_if == c->e.out_if &&
            ip4_addr_cmp(&e->c.dest, &dest) && e->nid == nid && e->seqno == seq)
            return true;
    }
    return false;
}

int icmpOut(Packet &pk, Conf *c)
{
    const uint8_t type = pk.t[0];
    const uint16_t id = rd16(pk.t + 4), seq = rd16(pk.t + 6);
    if (type == kEchoRequest) {
        IcmpEntry *e = nullptr;
        for (IcmpEntry *x = g.icmp.head; x != nullptr && e == nullptr; x = x->next) {
            if (x->c.ttl > 0 && !x->c.reverse && x->c.cfg == c && ip4_addr_cmp(&x->c.source, &pk.src) &&
                ip4_addr_cmp(&x->c.dest, &pk.dst) && x->id == id && x->seqno == seq)
                e = x;
        }
        if (e == nullptr) {
            /* Two inside hosts may ping one peer with the same identifier:
             * the outside one differs, so the replies find their host. */
            uint16_t nid = id;
            uint32_t k = 0;
            while (icmpIdTaken(c, pk.dst, nid, seq) && k++ < 0xFFFF)
                nid = uint16_t(nid + 1);
            if (k > 0xFFFF) {
                g.stats.no_port++;
                return refuse(pk);
            }
            e = newEntry(g.icmp, false);
            if (e == nullptr)
                return refuse(pk);
            e->c.source = pk.src;
            e->c.dest = pk.dst;
            e->c.cfg = c;
            e->id = id;
            e->nid = nid;
            e->seqno = seq;
        }
        e->c.ttl = IP4_NAT_ICMP_TTL;
        pk.setTransport16(4, e->nid);
        pk.setSrc(*wanAddress(c));
        return sendWan(pk, c);
    }
    if (type == kEchoReply && g.dmz.status != 0) {
        for (IcmpEntry *e = g.icmp.head; e != nullptr; e = e->next) {
            if (e->c.ttl > 0 && e->c.reverse && e->c.cfg == c && ip4_addr_cmp(&pk.dst, &e->c.source) &&
                e->id == id && e->seqno == seq) {
                e->c.ttl = 0;
                pk.setSrc(e->c.dest);
                return sendWan(pk, c);
            }
        }
    }
    return 0;
}

/* ---- WAN to LAN ---- */

/* The USB host's LAN on the WAN the packet came to. (A LAN side's
 * destination filter, 0.0.0.0/32, matches no arriving packet: the WAN
 * address is what selects it.) */
Conf *dmzConf(const Packet &pk)
{
    for (Conf *c = g.confs; c != nullptr; c = c->next) {
        if (usable(c) && lanLinkMode(c) == NETIF_LINK_MODE_NC_LAN && ip4_addr_cmp(wanAddress(c), &pk.dst))
            return c;
    }
    return nullptr;
}

int portIn(Packet &pk)
{
    const bool tcp = pk.proto == kProtoTcp;
    Table<PortEntry> &t = tcp ? g.tcp : g.udp;
    for (PortEntry *e = t.head; e != nullptr; e = e->next) {
        if (e->c.ttl <= 0 || !netif_is_valid(e->c.cfg->e.out_if) || !ip4_addr_cmp(wanAddress(e->c.cfg), &pk.dst))
            continue;
        if (!e->c.reverse && ip4_addr_cmp(&e->c.dest, &pk.src) && e->dport == pk.sport() && e->nport == pk.dport()) {
            touch(e->c, pk, false);
            const bool dnsAnswer = !tcp && pk.sport() == kDnsPort && redirectsDns(e->c.cfg) &&
                                   !ip4_addr_isany_val(g.dmz.virt_dns_server) &&
                                   ip4_addr_cmp(&pk.src, &g.dmz.dns_server);
            if (dnsAnswer)
                pk.setSrc(g.dmz.virt_dns_server);
            pk.setTransport16(2, e->sport);
            pk.setDst(e->c.source);
            return giveLan(pk, e->c.cfg);
        }
        if (e->c.reverse && ip4_addr_cmp(&e->c.source, &pk.src) && e->sport == pk.sport() && e->dport == pk.dport()) {
            touch(e->c, pk, true);
            pk.setTransport16(0, e->nport);
            pk.setDst(g.dmz.ip_addr);
            return giveLan(pk, e->c.cfg);
        }
    }
    if (g.dmz.status == 0 || ip4_addr_isany_val(g.dmz.ip_addr))
        return 0;
    Conf *c = dmzConf(pk);
    if (c == nullptr)
        return 0;
    const uint32_t base = tcp ? kTcpPortBase : kUdpPortBase;
    const uint16_t port =
        pickPort(t, c, base, base + kPortBlock * c->e.port_index + (pk.sport() & 0x3FF), uint16_t(0));
    if (port == 0) {
        g.stats.no_port++;
        return refuse(pk);
    }
    PortEntry *e = newEntry(t, true);
    if (e == nullptr)
        return refuse(pk);
    e->c.source = pk.src;
    e->c.dest = pk.dst;
    e->c.cfg = c;
    touch(e->c, pk, true);
    e->sport = pk.sport();
    e->dport = pk.dport();
    e->nport = port;
    pk.setTransport16(0, port);
    pk.setDst(g.dmz.ip_addr);
    return giveLan(pk, c);
}

int icmpIn(Packet &pk)
{
    const uint8_t type = pk.t[0];
    const uint16_t id = rd16(pk.t + 4), seq = rd16(pk.t + 6);
    if (type == kEchoReply) {
        for (IcmpEntry *e = g.icmp.head; e != nullptr; e = e->next) {
            if (e->c.ttl > 0 && !e->c.reverse && ip4_addr_cmp(&e->c.dest, &pk.src) && e->nid == id &&
                e->seqno == seq && netif_is_valid(e->c.cfg->e.out_if) && ip4_addr_cmp(wanAddress(e->c.cfg), &pk.dst)) {
                e->c.ttl = 0; /* one reply per request */
                pk.setTransport16(4, e->id);
                pk.setDst(e->c.source);
                return giveLan(pk, e->c.cfg);
            }
        }
        return 0;
    }
    if (type != kEchoRequest || g.dmz.status == 0 || ip4_addr_isany_val(g.dmz.ip_addr))
        return 0;
    Conf *c = dmzConf(pk);
    if (c == nullptr)
        return 0;
    IcmpEntry *e = newEntry(g.icmp, true);
    if (e == nullptr)
        return refuse(pk);
    e->c.source = pk.src;
    e->c.dest = pk.dst;
    e->c.cfg = c;
    e->c.ttl = IP4_NAT_ICMP_TTL;
    e->id = e->nid = id;
    e->seqno = seq;
    pk.setDst(g.dmz.ip_addr);
    return giveLan(pk, c);
}

void timerFired(void *)
{
    ip4_nat_tmr();
    sys_timeout(IP4_NAT_TMR_INTERVAL_MS, timerFired, nullptr);
}

void armTimer()
{
    if (g.timerArmed)
        return;
    sys_timeout(IP4_NAT_TMR_INTERVAL_MS, timerFired, nullptr);
    g.timerArmed = true;
}

} // namespace nat

using namespace nat;

extern "C" {

void ip4_nat_init(void)
{
    if (g.timerArmed)
        sys_untimeout(timerFired, nullptr);
    g.timerArmed = false;
    clearTable(g.tcp);
    clearTable(g.udp);
    clearTable(g.icmp);
    while (g.confs != nullptr) {
        Conf *c = g.confs;
        g.confs = c->next;
        free(c);
    }
    memset(&g.stats, 0, sizeof g.stats);
    armTimer();
}

int ip4_nat_add(ip4_nat_entry_t *entry)
{
    if (entry == nullptr)
        return -1;
    if (g.lock == nullptr)
        g.lock = osiMutexCreate();
    if (g.lock != nullptr)
        osiMutexTryLock(g.lock, OSI_WAIT_FOREVER);
    int result = -1;
    auto *c = static_cast<Conf *>(calloc(1, sizeof(Conf)));
    if (c != nullptr) {
        uint16_t index = 0;
        Conf **tail = &g.confs;
        for (; *tail != nullptr; tail = &(*tail)->next) {
            if ((*tail)->e.out_if == entry->out_if)
                index++;
        }
        entry->port_index = index;
        c->e = *entry;
        *tail = c;
        armTimer();
        result = 0;
    } else {
        OSI_LOGE("nat config: no memory");
    }
    if (g.lock != nullptr)
        osiMutexUnlock(g.lock);
    return result;
}

void ip4_nat_remove(const ip4_nat_entry_t *entry)
{
    if (entry == nullptr)
        return;
    for (Conf **at = &g.confs; *at != nullptr; at = &(*at)->next) {
        Conf *c = *at;
        if (!sameConf(c->e, *entry))
            continue;
        dropConf(g.tcp, c);
        dropConf(g.udp, c);
        dropConf(g.icmp, c);
        *at = c->next;
        free(c);
        return;
    }
}

int ip4_nat_out(struct pbuf *p)
{
    Packet pk;
    if (!pk.parse(p))
        return 0;
    Conf *c = confForOutgoing(pk);
    if (c == nullptr || !netif_is_valid(c->e.out_if) || ip4_addr_isany(wanAddress(c)))
        return 0;
    if (pk.proto == kProtoIcmp)
        return icmpOut(pk, c);
    return portOut(pk, c);
}

int ip4_nat_input(struct pbuf *p)
{
    Packet pk;
    if (!pk.parse(p))
        return 0;
    const int taken = pk.proto == kProtoIcmp ? icmpIn(pk) : portIn(pk);
    if (taken == 0)
        g.stats.inbound_refused++;
    return taken;
}

void ip4_nat_tmr(void)
{
    age(g.tcp);
    age(g.udp);
    age(g.icmp);
}

void set_nat_enable(uint32_t cfg) { g.natCfg = cfg; }

bool get_nat_enabled(uint8_t sim, uint8_t cid)
{
    if (cid == 15)
        return g.natCfg != 0;
    if (sim > 2 || cid < 1 || cid > 8)
        return false;
    return (g.natCfg >> (cid - 1 + 8 * sim)) & 1;
}

zv_qdmz_cfg_t *zv_qdmz_cfg_get(void) { return &g.dmz; }

void ip4_nat_set_lan_policy(const ip4_nat_lan_policy_t *policy)
{
    if (policy == nullptr)
        memset(&g.policy, 0, sizeof g.policy);
    else
        g.policy = *policy;
}

void ip4_nat_get_stats(ip4_nat_stats_t *out)
{
    if (out == nullptr)
        return;
    *out = g.stats;
    out->tcp_entries = g.tcp.count;
    out->udp_entries = g.udp.count;
    out->icmp_entries = g.icmp.count;
}

bool zorv_nat_try_lock(void)
{
    if (g.lock == nullptr)
        g.lock = osiMutexCreate();
    return g.lock != nullptr && osiMutexTryLock(g.lock, OSI_WAIT_FOREVER);
}

void zorv_nat_unlock(void)
{
    if (g.lock != nullptr)
        osiMutexUnlock(g.lock);
}

} // extern "C"
