/* Whether a context's interface may be taken for a use, on contexts brought
 * up through the modem model: a plain interface is free, one in another use
 * is busy, one in the wanted use is reported so, a context without an
 * interface has none; with NAT, the WAN interface and the module's LAN side;
 * and what router advertisements tell the interface. */
#include "zorv_modem_netif.h"

#include <string.h>

#include <vector>

#include "ip4_nat.h"
#include "lwip/tcpip.h"
#include "nat_netif.h"
#include "net_test_util.h"
#include "ra_packet.h"

using namespace nettest;

namespace {

// Exercises the interface check and the router advertisement scan on contexts brought up through
// the modem model. The first tests set link modes by hand and record the result code and both
// output pointers, which start as null so that an untouched output shows. The later ones build
// advertisement packets byte by byte, first handing them straight to the scan and finally sending
// one through the modem's downlink and the installed hook. Interface fields are mostly changed and
// read under the core lock, and changed ones are put back where a test goes on to use them.
struct Check {
    int rc = -1;
    struct netif *wan = nullptr, *lwip = nullptr;
};

Check check(uint8_t cid, uint8_t mode)
{
    Check c;
    LOCK_TCPIP_CORE();
    c.rc = zorv_check_netif_exist_or_available(0, cid, &c.wan, &c.lwip, mode);
    UNLOCK_TCPIP_CORE();
    return c;
}

class ModemNetif : public NetFixture {
protected:
    void TearDown() override
    {
        // The NAT setting is global and would otherwise reach the next test.
        set_nat_enable(0);
        NetFixture::TearDown();
    }
};

TEST_F(ModemNetif, UsesOfAPlainContext)
{
    struct netif *mine = nullptr, *available = nullptr, *afterPpp = nullptr;
    Check free, asPpp, forUsb, forPpp, none;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        mine = getGprsNetIf(0, 1);
        available = zorv_getAvailableNetIfBySIMCID(0, 1);
        free = check(1, NETIF_LINK_MODE_NC_LAN);
        // Only the mode is changed and no PPP session runs, as the mode alone decides the answer.
        netif_ps_of(mine)->link_mode = NETIF_LINK_MODE_PPP_NETIF; /* PPP took it */
        afterPpp = zorv_getAvailableNetIfBySIMCID(0, 1);
        // The same state is asked about twice: for the USB network it is busy, for PPP it is
        // already in the wanted use.
        forUsb = check(1, NETIF_LINK_MODE_NC_LAN);
        forPpp = check(1, NETIF_LINK_MODE_PPP_NETIF);
        // Put back so that the interface is a plain one again when the fixture is torn down.
        netif_ps_of(mine)->link_mode = NETIF_LINK_MODE_LWIP;
        // Context 2 was never brought up, so no interface carries its number.
        none = check(2, NETIF_LINK_MODE_NC_LAN);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(available, mine);
    EXPECT_EQ(free.rc, ZORV_NETIF_AVAILABLE);
    EXPECT_EQ(free.lwip, mine);
    EXPECT_EQ(afterPpp, nullptr) << "no plain interface while PPP has it";
    EXPECT_EQ(forUsb.rc, ZORV_NETIF_BUSY) << "used by PPP, asked for the USB network";
    EXPECT_EQ(forPpp.rc, ZORV_NETIF_IN_USE_AS_WANTED);
    EXPECT_EQ(forPpp.lwip, mine);
    EXPECT_EQ(none.rc, ZORV_NETIF_NONE);
}

TEST_F(ModemNetif, UsesOfAContextBehindNat)
{
    struct netif *wan = nullptr, *lan = nullptr;
    Check natLan, usb, noWan, lanTaken;
    auto r = sim::runFirmware([&] {
        // NAT goes on before the context comes up, so that the bring-up creates a WAN interface
        // beside the plain one.
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        LOCK_TCPIP_CORE();
        wan = zorv_get_NAT_wan_NetIf(0, 1);
        lan = getGprsNetIf(0, 1);
        UNLOCK_TCPIP_CORE();
        // No interface is in NAT LAN mode yet, so the check falls through to the plain one and
        // offers that.
        natLan = check(1, NETIF_LINK_MODE_NAT_LAN);
        // A use other than the NAT LAN needs only the WAN interface, so usb.lwip stays null and
        // only the WAN pointer is checked below.
        usb = check(1, NETIF_LINK_MODE_NC_LAN);
        noWan = check(2, NETIF_LINK_MODE_NC_LAN);
        // With its only plain interface taken, the context still has a WAN side, which makes the
        // answer NAT_NO_PLAIN and not NONE.
        netif_ps_of(lan)->link_mode = NETIF_LINK_MODE_PPP_NETIF;
        lanTaken = check(1, NETIF_LINK_MODE_NAT_LAN);
        netif_ps_of(lan)->link_mode = NETIF_LINK_MODE_LWIP;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_NE(wan, nullptr);
    ASSERT_NE(lan, nullptr);
    EXPECT_EQ(natLan.rc, ZORV_NETIF_AVAILABLE);
    EXPECT_EQ(natLan.wan, wan);
    EXPECT_EQ(natLan.lwip, lan) << "the module's plain LAN side";
    EXPECT_EQ(usb.rc, ZORV_NETIF_AVAILABLE);
    EXPECT_EQ(usb.wan, wan);
    EXPECT_EQ(noWan.rc, ZORV_NETIF_NONE);
    EXPECT_EQ(lanTaken.rc, ZORV_NETIF_NAT_NO_PLAIN);
}

/* Router advertisements on a context's interface: the MTU option lowers
 * the IPv6 MTU within the interface's limits, a prefix option becomes the
 * peer prefix, a malformed option ends the scan, and a packet split over
 * buffers takes no option longer than the work buffer but the DNS
 * servers'. */
using Bytes = std::vector<uint8_t>;

// Type 5 and length 1, that is 8 bytes, with the MTU in network order: 1300 ends in the bytes 5,
// 20.
Bytes mtuOption(uint32_t mtu) { return {5, 1, 0, 0, uint8_t(mtu >> 24), uint8_t(mtu >> 16), uint8_t(mtu >> 8), uint8_t(mtu)}; }

// The size is in bytes and must be a multiple of 8, because the length field holds size / 8: 32
// gives 4 and 24 gives 3.
Bytes prefixOption(size_t size, uint8_t last)
{
    Bytes o(size, 0);
    o[0] = 3;
    o[1] = uint8_t(size / 8);
    o[2] = 64;
    o[3] = 0xC0;
    // The 24-byte form is too short for the whole prefix, so it is left without one. `last`
    // becomes byte 7 of the address, the byte the tests read back.
    if (size >= 32) {
        const uint8_t p[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, last};
        memcpy(&o[16], p, 8);
    }
    return o;
}

// The type is free to choose, so an option can be made that the scan has to step over; 40 bytes
// give a length field of 5.
Bytes otherOption(uint8_t type, size_t size)
{
    Bytes o(size, 0x11);
    o[0] = type;
    o[1] = uint8_t(size / 8);
    return o;
}

/* An advertisement (IPv6 header, the fixed part) with these options. */
Bytes advertisement(const std::vector<Bytes> &options)
{
    // 40 bytes of IPv6 header and 16 of fixed advertisement, which is where the scan starts. The
    // checksum stays zero, since the scan called directly does not look at it.
    Bytes p(56, 0);
    p[0] = 0x60;
    p[6] = 58;
    p[7] = 255;
    p[40] = 134;
    for (const Bytes &o : options)
        p.insert(p.end(), o.begin(), o.end());
    // The IPv6 payload length leaves out the 40-byte header: with one MTU option it is 16 + 8 =
    // 24.
    const size_t payload = p.size() - 40;
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
    return p;
}

TEST_F(ModemNetif, RouterAdvertisementOptions)
{
    // The MTUs before the packet, the expected values after it and, in the last two fields, what
    // was seen during the run.
    struct Case {
        const char *what;
        std::vector<Bytes> options;
        bool split;
        uint16_t mtu6Before, mtuBefore;
        uint16_t mtu6After;
        uint8_t prefixLast; /* 0: the peer prefix stays unset */
        bool translated = false; /* the interface carries translated IPv4 */
        uint16_t mtu6Seen = 0;
        uint8_t prefixSeen = 0;
    };
    // Many cases put an MTU option of 1300 last, so an mtu6 of 1300 proves the scan got that far
    // and 1400 that it ended early. In the case of an option past the end, {9, 4, 0, 0} claims 32
    // bytes but has 4, and the 1300 taken before it stays.
    std::vector<Case> cases = {
        {"MTU 1500 under an IPv6 MTU of 1400", {mtuOption(1500)}, false, 1400, 1500, 1400, 0},
        {"MTU 1300", {mtuOption(1300)}, false, 1400, 1500, 1300, 0},
        {"MTU 1000 is ignored", {mtuOption(1000)}, false, 1400, 1500, 1400, 0},
        {"MTU limited by the interface's MTU", {mtuOption(1500)}, false, 1500, 1420, 1420, 0},
        {"never below what IPv6 needs", {mtuOption(1500)}, false, 1500, 1200, 1500, 0},
        {"the translated IPv4 side's MTU is no limit", {mtuOption(1400)}, false, 1500, 1256, 1400, 0, true},
        {"a prefix", {prefixOption(32, 7), mtuOption(1300)}, false, 1400, 1500, 1300, 7},
        {"a 24-byte prefix option ends the scan", {prefixOption(24, 0), mtuOption(1300)}, false, 1400, 1500, 1400, 0},
        {"a zero length ends the scan", {Bytes{9, 0, 0, 0, 0, 0, 0, 0}, mtuOption(1300)}, false, 1400, 1500, 1400, 0},
        {"an option past the end ends the scan", {mtuOption(1300), Bytes{9, 4, 0, 0}}, false, 1400, 1500, 1300, 0},
        {"a long option skipped in one buffer", {otherOption(24, 40), mtuOption(1300)}, false, 1400, 1500, 1300, 0},
        {"a long option ends a split scan", {otherOption(24, 40), mtuOption(1300)}, true, 1400, 1500, 1400, 0},
        {"the DNS servers' option passes a split scan", {otherOption(25, 40), mtuOption(1300)}, true, 1400, 1500, 1300, 0},
        {"a prefix in a split packet", {prefixOption(32, 9)}, true, 1400, 1500, 1400, 9},
    };
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        LOCK_TCPIP_CORE();
        struct netif *nif = getGprsNetIf(0, 1);
        netif_ps_t *ps = nif != nullptr ? netif_ps_of(nif) : nullptr;
        UNLOCK_TCPIP_CORE();
        ASSERT_NE(ps, nullptr);
        // The cases overwrite both values, so the originals are kept for restoring after the loop.
        const uint16_t mtu = nif->mtu, mtu6 = nif->mtu6;
        for (Case &k : cases) {
            const Bytes packet = advertisement(k.options);
            // Held from setting the fields until reading them back, so that other holders of the
            // core lock can't change them in between.
            LOCK_TCPIP_CORE();
            nif->mtu = k.mtuBefore;
            nif->mtu6 = k.mtu6Before;
            const uint8_t virtualIpv4 = ps->virtual_ipv4;
            ps->virtual_ipv4 = k.translated ? 1 : 0;
            // Cleared for each case, so that a zero byte 7 afterwards means that no prefix was
            // taken.
            memset(&ps->his_prefix_addr, 0, sizeof ps->his_prefix_addr);
            struct pbuf *p;
            if (k.split) { /* the header part and the options apart */
                // 60 bytes hold the 56 before the options and the first four option bytes, so the
                // first option itself crosses into the second buffer. The packet has to be longer
                // than 60 bytes for this split.
                p = pbuf_alloc(PBUF_RAW, 60, PBUF_RAM);
                struct pbuf *rest = pbuf_alloc(PBUF_RAW, uint16_t(packet.size() - 60), PBUF_RAM);
                // pbuf_cat hands the reference to rest over to the chain, so the single
                // pbuf_free(p) below releases both buffers.
                pbuf_cat(p, rest);
            } else {
                p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
            }
            pbuf_take(p, packet.data(), uint16_t(packet.size()));
            _getPeerIpv6Prefix(nif, p);
            pbuf_free(p);
            k.mtu6Seen = nif->mtu6;
            k.prefixSeen = reinterpret_cast<const uint8_t *>(ps->his_prefix_addr.addr)[7];
            ps->virtual_ipv4 = virtualIpv4;
            UNLOCK_TCPIP_CORE();
        }
        LOCK_TCPIP_CORE();
        nif->mtu = mtu;
        nif->mtu6 = mtu6;
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(r.finished);
    // Compared after the run, with the case's text in the message, so one failing case does not
    // hide the others.
    for (const Case &k : cases) {
        EXPECT_EQ(k.mtu6Seen, k.mtu6After) << k.what;
        EXPECT_EQ(k.prefixSeen, k.prefixLast) << k.what;
    }
}

} // namespace

namespace {

/* SIM 0's context 1 as an IPv4 and IPv6 context. */
void dualStackContext()
{
    // The current function is kept and captured by value, as the replacement calls it after this
    // function has returned.
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        // Only a successful read of context 1 is changed; other contexts and errors pass through
        // as they were.
        if (r == 0 && c == 1) {
            out->PdnType = 3;
            const uint8_t iid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
            // The 16 bytes go in behind the first four of the address field, which are left as the
            // model filled them.
            memcpy(out->pPdpAddr + 4, iid, 16);
        }
        return r;
    };
}

/* The network's advertisement to all nodes, with its checksum. */
Bytes checkedAdvertisement(const std::vector<Bytes> &options)
{
    Bytes p = advertisement(options);
    // Bytes 8 to 23 hold the source, a link-local address, and 24 to 39 the destination.
    p[8] = 0xFE;
    p[9] = 0x80;
    p[23] = 1;
    p[24] = 0xFF;
    p[25] = 0x02;
    p[39] = 1;
    const size_t icmp = p.size() - 40;
    // The ICMPv6 checksum also covers a pseudo header: both addresses (32 bytes), the payload
    // length and the next-header number 58. The addresses must therefore be in place first.
    uint32_t acc = ratest::sum16(&p[8], 32, 0) + uint32_t(icmp) + 58;
    acc = ratest::sum16(&p[40], icmp, acc);
    // Carries are folded back until 16 bits remain, which can take two rounds: 0x2FFFE gives
    // 0x10000, then 1.
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    // The checksum field was zero while the sum was taken, as the checksum requires, so it is
    // filled in last.
    p[42] = uint8_t(~acc >> 8);
    p[43] = uint8_t(~acc);
    return p;
}

} // namespace

/* An advertisement that the context's own interface receives from the
 * network goes through the hook the start-up installs: the interface takes
 * its peer prefix and the advertised MTU. */
TEST_F(ModemNetif, AdvertisementOnTheContextsInterfaceGivesPrefixAndMtu)
{
    // Installed before the run, so that the bring-up already reads context 1 as a dual-stack one.
    dualStackContext();
    uint8_t prefixLast = 0;
    uint16_t mtu6 = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        netif_ps_set_ra_hook(_getPeerIpv6Prefix); /* as the start-up does */
        LOCK_TCPIP_CORE();
        struct netif *nif = getGprsNetIf(0, 1);
        netif_ps_t *ps = netif_ps_of(nif);
        memset(&ps->his_prefix_addr, 0, sizeof ps->his_prefix_addr);
        // With both limits at 1500, the advertised 1360 is the smallest value and can be told from
        // what was there before.
        nif->mtu = 1500;
        nif->mtu6 = 1500;
        UNLOCK_TCPIP_CORE();
        const Bytes ra = checkedAdvertisement({prefixOption(32, 5), mtuOption(1360)});
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {ra}));
        }
        // The prefix was cleared above, so a byte 7 other than zero shows that the advertisement
        // has arrived. The values to compare are then read under the lock.
        waitFor([&] { return reinterpret_cast<const uint8_t *>(ps->his_prefix_addr.addr)[7] != 0; });
        LOCK_TCPIP_CORE();
        prefixLast = reinterpret_cast<const uint8_t *>(ps->his_prefix_addr.addr)[7];
        mtu6 = nif->mtu6;
        UNLOCK_TCPIP_CORE();
        // The hook is global, so it is taken out again before the run ends.
        netif_ps_set_ra_hook(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(prefixLast, 5) << "the peer prefix";
    EXPECT_EQ(mtu6, 1360) << "the advertised MTU";
}
