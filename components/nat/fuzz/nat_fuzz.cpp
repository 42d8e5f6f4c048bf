/* Fuzzing of the NAT both ways: packets from a LAN host out (TCP with every
 * flag, UDP, ICMP queries and errors, other protocols, fragments, header
 * options, lengths that lie, cut short) and packets from the network in
 * (answers to what left, ICMP errors quoting it, strays, the same mutations),
 * over pbuf chains split anywhere, with the ageing timer running. The
 * firmware must not stop, and every packet the NAT sends on, either way,
 * must carry a good IPv4 header checksum.
 *   nat_fuzz [--gtest_...]   with NAT_FUZZ_ITERATIONS and NAT_FUZZ_SEED in
 *   the environment (defaults 1000000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "sim_fuzz_env.h"
#include "inet_checksum.h"
#include "ip4_nat.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kWanAddr[4] = {100, 70, 1, 9}, kLanAddr[4] = {192, 168, 1, 2}, kPeer[4] = {198, 51, 100, 7};

struct Seen {
    uint32_t wan = 0, lan = 0, badHeader = 0;
    Bytes lastWan; /* the last packet that left, to answer */
};
Seen *gSeen;

void note(struct pbuf *p, bool wan)
{
    uint8_t h[60];
    const uint16_t n = pbuf_copy_partial(p, h, sizeof h, 0);
    const size_t ihl = n >= 1 ? size_t(h[0] & 15) * 4 : 0;
    if (n < 20 || ihl < 20 || ihl > n || inet_fold(inet_sum(h, ihl, 0)) != 0)
        gSeen->badHeader++;
    (wan ? gSeen->wan : gSeen->lan)++;
    if (wan) {
        sim::HostAllocScope host;
        gSeen->lastWan.resize(p->tot_len);
        pbuf_copy_partial(p, gSeen->lastWan.data(), p->tot_len, 0);
    }
}

err_t wanOutput(struct netif *, struct pbuf *p, const ip4_addr_t *)
{
    note(p, true);
    return ERR_OK;
}

err_t lanInput(struct pbuf *p, struct netif *)
{
    note(p, false);
    pbuf_free(p);
    return ERR_OK;
}

err_t lanOutput(struct netif *, struct pbuf *, const ip4_addr_t *) { return ERR_OK; }

err_t initIf(struct netif *n)
{
    n->output = n->name[0] == 'w' ? wanOutput : lanOutput;
    n->mtu = 1500;
    return ERR_OK;
}

struct World {
    struct netif wan;
    netif_ps_t lanPs;
    ip4_nat_entry_t cfg;
};

/* "net", a WAN and one LAN host behind the NAT. */
void setUpWorld(World &w)
{
    net_init();
    memset(&w, 0, sizeof w);
    ip4_addr_t a, zero;
    ip4_addr_set_zero(&zero);
    LOCK_TCPIP_CORE();
    ip4_nat_init();
    w.wan.name[0] = 'w';
    IP4_ADDR(&a, kWanAddr[0], kWanAddr[1], kWanAddr[2], kWanAddr[3]);
    netif_add(&w.wan, &a, &zero, &zero, nullptr, initIf, tcpip_input);
    w.wan.name[0] = 'w';
    w.wan.output = wanOutput;
    IP4_ADDR(&a, kLanAddr[0], kLanAddr[1], kLanAddr[2], kLanAddr[3]);
    netif_add(&w.lanPs.netif, &a, &zero, &zero, nullptr, initIf, lanInput);
    w.lanPs.link_mode = NETIF_LINK_MODE_NAT_LAN;
    netif_ps_bind(&w.lanPs);
    netif_set_up(&w.lanPs.netif);
    w.cfg.source_net = *netif_ip4_addr(&w.lanPs.netif);
    IP4_ADDR(&w.cfg.source_netmask, 255, 255, 255, 255);
    IP4_ADDR(&w.cfg.dest_netmask, 255, 255, 255, 255);
    w.cfg.out_if = &w.wan;
    w.cfg.in_if = &w.lanPs.netif;
    ip4_nat_add(&w.cfg);
    netif_set_up(&w.wan);
    UNLOCK_TCPIP_CORE();
}

void setHeaderChecksum(Bytes &b)
{
    const size_t ihl = size_t(b[0] & 15) * 4;
    if (ihl < 20 || ihl > b.size())
        return;
    b[10] = b[11] = 0;
    const uint16_t c = inet_fold(inet_sum(b.data(), ihl, 0));
    b[10] = uint8_t(c >> 8);
    b[11] = uint8_t(c);
}

/* A transport segment after an IPv4 header from `src` to `dst`. */
Bytes datagram(std::mt19937 &rng, const uint8_t src[4], const uint8_t dst[4])
{
    static const uint8_t kProtocols[] = {6, 6, 17, 17, 1, 1, 47, 0};
    const uint8_t proto = rng() % 8 ? kProtocols[rng() % 8] : uint8_t(rng());
    const size_t options = rng() % 8 ? 0 : 4 * (rng() % 11);
    const size_t ihl = 20 + options;
    Bytes b(ihl + (proto == 6 ? 20 : 8) + rng() % 64, 0);
    for (size_t i = ihl; i < b.size(); i++)
        b[i] = uint8_t(rng());
    b[0] = uint8_t(0x40 | ihl / 4);
    b[2] = uint8_t(b.size() >> 8), b[3] = uint8_t(b.size());
    b[6] = rng() % 8 ? 0x40 : uint8_t(rng()); /* fragments now and then */
    b[7] = rng() % 8 ? 0 : uint8_t(rng());
    b[8] = uint8_t(rng() % 4 ? 64 : rng() % 2);
    b[9] = proto;
    memcpy(&b[12], src, 4);
    memcpy(&b[16], dst, 4);
    if (proto == 6)
        b[ihl + 12] = uint8_t((5 + rng() % 4 * (rng() % 2)) << 4);
    if (proto == 17)
        b[ihl + 4] = 0, b[ihl + 5] = uint8_t(b.size() - ihl);
    if (proto == 1)
        b[ihl] = uint8_t(rng() % 2 ? (rng() % 2 ? 8 : 0) : rng() % 20);
    return b;
}

/* An ICMP error from the peer quoting `quoted` (what left the WAN). */
Bytes icmpError(std::mt19937 &rng, const Bytes &quoted)
{
    Bytes b(20 + 8, 0);
    b[0] = 0x45, b[8] = 64, b[9] = 1;
    memcpy(&b[12], kPeer, 4);
    memcpy(&b[16], kWanAddr, 4);
    b[20] = uint8_t(rng() % 2 ? 3 : 11);
    b[21] = uint8_t(rng() % 4);
    const size_t take = rng() % 2 ? quoted.size() : rng() % (quoted.size() + 1);
    b.insert(b.end(), quoted.begin(), quoted.begin() + long(take));
    b[2] = uint8_t(b.size() >> 8), b[3] = uint8_t(b.size());
    const uint16_t c = inet_fold(inet_sum(&b[20], b.size() - 20, 0));
    b[22] = uint8_t(c >> 8), b[23] = uint8_t(c);
    return b;
}

/* An answer of the peer to what left: ports and addresses swapped. */
Bytes answer(std::mt19937 &rng, const Bytes &left)
{
    Bytes b = left;
    memcpy(&b[12], kPeer, 4);
    memcpy(&b[16], kWanAddr, 4);
    const size_t ihl = size_t(b[0] & 15) * 4;
    if (b.size() >= ihl + 4 && (b[9] == 6 || b[9] == 17)) {
        std::swap(b[ihl], b[ihl + 2]);
        std::swap(b[ihl + 1], b[ihl + 3]);
        if (b[9] == 6 && b.size() >= ihl + 14)
            b[ihl + 13] = uint8_t(rng());
    } else if (b.size() >= ihl + 1 && b[9] == 1) {
        b[ihl] = 0; /* echo reply */
    }
    return b;
}

void mutate(std::mt19937 &rng, Bytes &b)
{
    for (unsigned i = 0, n = rng() % 3 ? 0 : 1 + rng() % 4; i < n && !b.empty(); i++)
        b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 8 == 0)
        b.resize(rng() % (b.size() + 1));
    if (b.size() >= 4 && rng() % 16 == 0)
        b[2] = uint8_t(rng()), b[3] = uint8_t(rng()); /* a total length that lies */
    if (!b.empty() && rng() % 32 == 0)
        b[0] = uint8_t(rng());
    if (b.size() >= 20)
        setHeaderChecksum(b);
}

/* The packet as a pbuf chain split at random places. */
struct pbuf *chain(std::mt19937 &rng, const Bytes &b)
{
    struct pbuf *head = nullptr;
    size_t at = 0;
    do {
        const size_t n = b.size() - at <= 1 || rng() % 3 == 0 ? b.size() - at : 1 + rng() % (b.size() - at);
        struct pbuf *q = pbuf_alloc(PBUF_RAW, uint16_t(n), PBUF_RAM);
        if (q == nullptr) {
            if (head != nullptr)
                pbuf_free(head);
            return nullptr;
        }
        if (n > 0)
            pbuf_take(q, b.data() + at, uint16_t(n));
        if (head == nullptr)
            head = q;
        else
            pbuf_cat(head, q);
        at += n;
    } while (at < b.size());
    return head;
}

} // namespace

TEST(NatFuzz, PacketsBothWaysNeverBreakTheNat)
{
    const uint32_t iterations = sim::fuzzEnv("NAT_FUZZ_ITERATIONS", 1000000), seed = sim::fuzzEnv("NAT_FUZZ_SEED", 1);
    Seen seen;
    gSeen = &seen;
    uint32_t done = 0, taken = 0;
    sim::RunOptions options;
    options.limitMs = 600000 + uint64_t(iterations) * 250; /* the ageing sleeps: about 120 ms an input */
    auto r = sim::runFirmware(
        [&] {
            static World world; /* firmware memory, cleared by the next boot */
            setUpWorld(world);
            std::mt19937 rng(seed);
            for (uint32_t i = 0; i < iterations; i++) {
                const unsigned kind = rng() % 8;
                const bool outbound = kind < 4;
                Bytes b;
                {
                    sim::HostAllocScope host;
                    if (outbound) {
                        uint8_t dst[4] = {kPeer[0], kPeer[1], kPeer[2], uint8_t(rng() % 4 ? kPeer[3] : rng())};
                        b = datagram(rng, rng() % 16 ? kLanAddr : dst, dst);
                    } else if (kind < 6 && !seen.lastWan.empty()) {
                        b = answer(rng, seen.lastWan);
                    } else if (kind == 6 && !seen.lastWan.empty()) {
                        b = icmpError(rng, seen.lastWan);
                    } else {
                        b = datagram(rng, kPeer, kWanAddr);
                    }
                    mutate(rng, b);
                }
                struct pbuf *p = b.empty() ? nullptr : chain(rng, b);
                if (p != nullptr) {
                    LOCK_TCPIP_CORE();
                    const int took = outbound ? ip4_nat_out(p) : ip4_nat_input(p);
                    if (rng() % 64 == 0)
                        ip4_nat_tmr();
                    UNLOCK_TCPIP_CORE();
                    if (took == 0)
                        pbuf_free(p);
                    taken += took != 0;
                }
                {
                    sim::HostAllocScope host;
                    Bytes().swap(b);
                }
                if (rng() % 512 == 0)
                    osiThreadSleep(1000 * (1 + rng() % 120)); /* mappings age */
                done++;
            }
        },
        options);
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    EXPECT_EQ(done, iterations);
    EXPECT_GT(seen.wan, iterations / 16) << "packets left";
    EXPECT_GT(seen.lan, 0u) << "answers came back";
    EXPECT_EQ(seen.badHeader, 0u);
    EXPECT_GT(taken, 0u);
}
