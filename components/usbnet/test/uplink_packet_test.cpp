// The first look of both USB uplinks at a host frame: what the responders
// take or the session drops, and the IP packet (without the frame's padding)
// that is left for the uplink.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "../src/netdev_internal.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An allocator that always comes up empty, so the call under test gets no transmit request to
// fill.
drvEthReq_t *noRequest(drvEther_t *) { return nullptr; }

// Takes the payload by value because it is extended in place: `padding` zero bytes follow the IP
// data, inside the frame but outside the length its IP header claims.
Bytes frame(unsigned type, Bytes ip, size_t padding = 0)
{
    // Destination MAC, source MAC, then the type in network order (0x0800 becomes 08 00): 14
    // bytes, the offset checked for the packet at the end.
    Bytes f = {0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88, 0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5, uint8_t(type >> 8), uint8_t(type)};
    ip.resize(ip.size() + padding, 0);
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

// `total` is the length the header claims, `have` the bytes really present. ipv4(100, 48) writes
// 100 into bytes 2 and 3 of a 48-byte buffer.
Bytes ipv4(size_t total, size_t have)
{
    Bytes p(have, 0);
    // The size guards keep header writes inside a deliberately truncated packet, down to an empty
    // one.
    if (have >= 4)
        p[0] = 0x45, p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    if (have >= 10)
        p[9] = 17;
    return p;
}

// The IPv6 length field leaves out the 40-byte header: a payload of 16 gives 56 bytes in all, the
// `len` expected below.
Bytes ipv6(uint8_t next, uint8_t icmpType, size_t payload)
{
    Bytes p(40 + payload, 0);
    p[0] = 0x60, p[4] = uint8_t(payload >> 8), p[5] = uint8_t(payload), p[6] = next;
    if (payload > 0)
        p[40] = icmpType;
    return p;
}

} // namespace

TEST(UsbUplinkPacket, WhatIsLeftForTheUplink)
{
    // `len` and `solicitation` are compared only when `left` is true; dropped frames carry
    // placeholders.
    struct Case {
        const char *name;
        Bytes frame;
        uint8_t pdnType;
        bool left;
        uint32_t len;
        bool solicitation;
    };
    const Case cases[] = {
        {"an IPv4 datagram", frame(0x0800, ipv4(48, 48)), 1, true, 48, false},
        {"its padding is not sent", frame(0x0800, ipv4(28, 28), 18), 1, true, 28, false},
        {"IPv4 longer than the frame", frame(0x0800, ipv4(100, 48)), 1, false, 0, false},
        {"IPv4 shorter than its header", frame(0x0800, ipv4(10, 10)), 1, false, 0, false},
        {"IPv4 of length 0", frame(0x0800, ipv4(0, 20)), 1, false, 0, false},
        {"an IPv6 packet", frame(0x86DD, ipv6(17, 0, 16)), 2, true, 56, false},
        {"IPv6 longer than the frame", frame(0x86DD, [] { Bytes p = ipv6(17, 0, 16); p[5] = 200; return p; }()), 2,
         false, 0, false},
        {"a router solicitation on an IPv6 context", frame(0x86DD, ipv6(58, 133, 8)), 3, true, 48, true},
        {"a router solicitation on an IPv4-only context", frame(0x86DD, ipv6(58, 133, 8)), 1, false, 0, false},
        {"ARP goes to its responder", frame(0x0806, Bytes(28, 0)), 1, false, 0, false},
        {"another Ethernet type", frame(0x88CC, Bytes(40, 0)), 1, false, 0, false},
        {"a header only", frame(0x0800, Bytes()), 1, false, 0, false},
    };
    struct Got {
        bool left = false;
        NetdevUplinkPacket up{};
        const uint8_t *base = nullptr;
    };
    std::vector<Got> got(sizeof cases / sizeof *cases);
    auto r = sim::runFirmware([&] {
        drvEther_t ether = {};
        ether.impl.tx_req_alloc = noRequest;
        static netif_ps_t ps;
        for (size_t i = 0; i < got.size(); i++) {
            // Cleared for each case, so no state carries over from the previous frame.
            memset(&ps, 0, sizeof ps);
            ps.pdnType = cases[i].pdnType;
            got[i].left = netdevUplinkPacket(&ether, cases[i].frame.data(), uint32_t(cases[i].frame.size()), &ps,
                                             &got[i].up);
            got[i].base = cases[i].frame.data();
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].left, cases[i].left);
        // A mismatch in `left` is already reported above, and without a packet there are no fields
        // to compare.
        if (!got[i].left || !cases[i].left)
            continue;
        // The packet must point into the host's own frame, not at a copy.
        EXPECT_EQ(got[i].up.pkt, got[i].base + 14);
        EXPECT_EQ(got[i].up.len, cases[i].len);
        EXPECT_EQ(got[i].up.routerSolicitation, cases[i].solicitation);
    }
}
