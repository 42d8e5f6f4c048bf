/* The translator and NAT mode across PSM: an IPv6-only context rebuilt from
 * the PSM record gets its virtual IPv4 address back and translates with the
 * prefixes learnt before (RAM lost them, no advertisement comes again); a
 * context in NAT mode comes back through the NAT interfaces' creator with
 * the entry's IPv6 state. The record's halves are driven directly: the
 * PSM data store itself is the kernel's. */
#include <gtest/gtest.h>

#include "ip4_nat.h"
#include "lwip/sockets.h"
#include "netif_psm.h"
#include "xlat_test_util.h"

using namespace xlattest;

namespace {

const uint8_t kSrcPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
const uint8_t kPeer4[4] = {11, 0, 0, 1};

void learnPrefix(struct netif *n)
{
    ip6_addr_t prefix;
    memcpy(prefix.addr, kSrcPrefix, 16);
    ip6_addr_clear_zone(&prefix);
    LOCK_TCPIP_CORE();
    zv_xlat_set_src_prefix_len(n, &prefix, 64, 0);
    UNLOCK_TCPIP_CORE();
}

} // namespace

class XlatPsm : public XlatFixture {};

TEST_F(XlatPsm, VirtualAddressAndPrefixesComeBack)
{
    Uplink up;
    ipv6OnlyContext(&up);
    struct {
        bool lostBeforeApply = false, back = false;
        uint32_t local = 0;
        Bytes sent;
    } got;
    auto r = sim::runFirmware([&] {
        configure(false);
        ASSERT_TRUE(nettest::bringUp());
        learnPrefix(getGprsNetIf(0, 1));
        static T_Netif_Backup_Info record; /* firmware RAM: outlives the interface */
        zv_xlat_psm_state_t kept;
        LOCK_TCPIP_CORE();
        NetifPm3BuildRecord(&record);
        UNLOCK_TCPIP_CORE();
        zv_xlat_psm_build(&kept);
        TCPIP_netif_destory(1, 0);

        /* Wake-up: the configuration from the file, the learnt state gone. */
        configure(false);
        got.lostBeforeApply = memcmp(zv_clat_get_cfg(0)->src_prefix, kSrcPrefix, 16) != 0;
        zv_xlat_psm_apply(&kept);
        NetifPm3RestoreFrom(&record, 1, 0);
        struct netif *n = getGprsNetIf(0, 1);
        got.back = n != nullptr;
        if (n == nullptr)
            return;
        got.local = netif_ip4_addr(n)->addr;
        int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(9);
        memcpy(&to.sin_addr, kPeer4, 4);
        const size_t before = up.count();
        lwip_sendto(s, "after psm", 9, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        nettest::waitFor([&] { return up.count() > before; }, 1000);
        lwip_close(s);
        const Bytes sent = up.at(before);
        sim::HostAllocScope host;
        got.sent = sent;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(got.lostBeforeApply);
    ASSERT_TRUE(got.back);
    EXPECT_EQ(got.local, PP_HTONL(0xC0000002UL));
    ASSERT_GE(got.sent.size(), 48u);
    EXPECT_EQ(got.sent[0] >> 4, 6);
    EXPECT_EQ(memcmp(&got.sent[8], kSrcPrefix, 12), 0);
    const uint8_t wkp[12] = {0, 0x64, 0xff, 0x9b};
    EXPECT_EQ(memcmp(&got.sent[24], wkp, 12), 0);
}

namespace {

struct NatRestoreSeen {
    int calls = 0;
    uint8_t cid = 0;
    bool hadEntry = false;
    bool addressTaken = false;
};
NatRestoreSeen *gNatSeen;
struct netif gWan;

err_t initWan(struct netif *n)
{
    n->mtu = 1500;
    return ERR_OK;
}

void natRestore(uint8_t, uint8_t cid)
{
    gNatSeen->calls++;
    gNatSeen->cid = cid;
    gNatSeen->hadEntry = zorv_psm_backup_info_get() != nullptr;
    /* What the WAN interface's creation does with the context's record. */
    CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
    ctx.PdnType = 3;
    LOCK_TCPIP_CORE();
    ip4_addr_t zero;
    ip4_addr_set_zero(&zero);
    netif_add(&gWan, &zero, &zero, &zero, nullptr, initWan, tcpip_input);
    zorv_psm_set_ip6_address(&gWan, &ctx);
    gNatSeen->addressTaken = ip6_addr_isvalid(netif_ip6_addr_state(&gWan, 1));
    netif_remove(&gWan);
    UNLOCK_TCPIP_CORE();
}

} // namespace

TEST_F(XlatPsm, NatModeContextComesBackThroughTheNatInterfaces)
{
    NatRestoreSeen seen;
    gNatSeen = &seen;
    bool plainBuilt = true, entryAfter = true, outsideIgnored = false;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(nettest::bringUp());
        struct netif *n = getGprsNetIf(0, 1);
        ip6_addr_t global;
        IP6_ADDR(&global, PP_HTONL(0x20010db8), PP_HTONL(0x00010002), PP_HTONL(0x02112233), PP_HTONL(0x44556677));
        LOCK_TCPIP_CORE();
        netif_ip6_addr_set(n, 1, &global);
        netif_ip6_addr_set_state(n, 1, IP6_ADDR_PREFERRED);
        static T_Netif_Backup_Info record;
        NetifPm3BuildRecord(&record);
        UNLOCK_TCPIP_CORE();
        record.gprsNetif[0][1].pdnType |= 2; /* as a dual-stack context's */
        TCPIP_netif_destory(1, 0);

        set_nat_enable(1); /* cid 1 of SIM 0 */
        netif_psm_set_nat_restore(natRestore);
        NetifPm3RestoreFrom(&record, 1, 0);
        plainBuilt = getGprsNetIf(0, 1) != nullptr;
        entryAfter = zorv_psm_backup_info_get() != nullptr;

        /* Outside a restore the record is not consulted. */
        CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
        ctx.PdnType = 3;
        LOCK_TCPIP_CORE();
        ip4_addr_t zero;
        ip4_addr_set_zero(&zero);
        netif_add(&gWan, &zero, &zero, &zero, nullptr, initWan, tcpip_input);
        zorv_psm_set_ip6_address(&gWan, &ctx);
        outsideIgnored = !ip6_addr_isvalid(netif_ip6_addr_state(&gWan, 1));
        netif_remove(&gWan);
        UNLOCK_TCPIP_CORE();
        netif_psm_set_nat_restore(nullptr);
        set_nat_enable(0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.cid, 1);
    EXPECT_TRUE(seen.hadEntry);
    EXPECT_TRUE(seen.addressTaken);
    EXPECT_FALSE(plainBuilt);
    EXPECT_FALSE(entryAfter);
    EXPECT_TRUE(outsideIgnored);
}
