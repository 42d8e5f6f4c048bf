/* Network state across PSM: the record keeps what the modem does not (the
 * IPv6 addresses autoconfiguration gave an interface, with their states and
 * lifetimes, and the contexts' DNS servers); after wake-up a context
 * reported again gets its interface back from it. The record's halves are
 * driven directly: the PSM data store itself is the kernel's. */
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "net_test_util.h"
#include "netif_psm.h"

using namespace nettest;

class NetPsm : public NetFixture {};

TEST_F(NetPsm, InterfaceComesBackWithItsIpv6StateAndServers)
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == 1) {
            out->PdnType = 3; /* IPv4v6: an interface id after the IPv4 address */
            const uint8_t iid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
            memcpy(out->pPdpAddr + 4, iid, 16);
        }
        return r;
    };
    struct Got {
        bool gone = false, back = false, sameV4 = false, sameV6 = false, invalidIgnored = false, allBack = false;
        uint8_t state = 0;
        uint32_t valid = 0, pref = 0;
        bool dnsBack = false, dnsBackAll = false;
    } g;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct netif *n = getGprsNetIf(0, 1);
        ip6_addr_t global;
        IP6_ADDR(&global, PP_HTONL(0x20010db8), PP_HTONL(0x00010002), PP_HTONL(0x02112233), PP_HTONL(0x44556677));
        LOCK_TCPIP_CORE();
        /* What a router advertisement would have given it. */
        netif_ip6_addr_set(n, 1, &global);
        netif_ip6_addr_set_valid_life(n, 1, 3600);
        netif_ip6_addr_set_pref_life(n, 1, 1800);
        netif_ip6_addr_set_state(n, 1, IP6_ADDR_PREFERRED);
        const ip4_addr_t v4 = *netif_ip4_addr(n);
        const ip_addr_t dns = *dns_getserver(0, 1, 0);
        UNLOCK_TCPIP_CORE();

        static T_Netif_Backup_Info record; /* firmware RAM: the record outlives the interface */
        LOCK_TCPIP_CORE();
        NetifPm3BuildRecord(&record);
        UNLOCK_TCPIP_CORE();
        TCPIP_netif_destory(1, 0); /* power off: the interface and servers are gone */
        g.gone = getGprsNetIf(0, 1) == nullptr && ip_addr_isany(dns_getserver(0, 1, 0));

        NetifPm3RestoreFrom(&record, 7, 0); /* never saved */
        g.invalidIgnored = getGprsNetIf(0, 7) == nullptr && getGprsNetIf(0, 1) == nullptr;

        NetifPm3RestoreFrom(&record, 1, 0);
        n = getGprsNetIf(0, 1);
        g.back = n != nullptr;
        if (n != nullptr) {
            LOCK_TCPIP_CORE();
            g.sameV4 = ip4_addr_cmp(netif_ip4_addr(n), &v4);
            g.sameV6 = ip6_addr_cmp_zoneless(netif_ip6_addr(n, 1), &global);
            g.state = netif_ip6_addr_state(n, 1);
            g.valid = netif_ip6_addr_valid_life(n, 1);
            g.pref = netif_ip6_addr_pref_life(n, 1);
            g.dnsBack = ip_addr_cmp(dns_getserver(0, 1, 0), &dns);
            UNLOCK_TCPIP_CORE();
        }
        TCPIP_netif_destory(1, 0);
        NetifPm3RestoreFrom(&record, NETIF_PSM_ALL_CIDS, 0);
        g.allBack = getGprsNetIf(0, 1) != nullptr;
        g.dnsBackAll = ip_addr_cmp(dns_getserver(0, 1, 0), &dns);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(g.gone);
    EXPECT_TRUE(g.invalidIgnored);
    EXPECT_TRUE(g.back);
    EXPECT_TRUE(g.sameV4);
    EXPECT_TRUE(g.sameV6);
    EXPECT_EQ(g.state, IP6_ADDR_PREFERRED);
    EXPECT_EQ(g.valid, 3600u);
    EXPECT_EQ(g.pref, 1800u);
    EXPECT_TRUE(g.dnsBack);
    EXPECT_TRUE(g.allBack);
    EXPECT_TRUE(g.dnsBackAll);
}
