/* NAT-mode interfaces on the virtual clock: a context with NAT enabled comes
 * up as a WAN interface with the module's LAN side behind it, comes back the
 * same way from the PSM record, goes away whole at deactivation, and hands
 * packets between LAN sides without NAT. */
#include <array>

#include "ip4_nat.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "nat_netif.h"
#include "net_test_util.h"
#include "netif_psm.h"

using namespace nettest;

namespace {

// A snapshot filled by shapeOf on the firmware side, so that the expectations can be checked after
// the firmware run has ended. The defaults describe a context without interfaces.
struct Shape {
    // A plain interface sets lan as well as plain, because it differs from the null WAN. The flags
    // must be read together: NAT mode is wan and lan true with plain false.
    bool wan = false, lan = false, plain = false;
    uint8_t lanMode = 0;
    bool lanIsDefault = false, lanIsContextNetif = false, wanHoldsContextAddress = false;
};

/* What (SIM 0, cid 1) looks like now. */
Shape shapeOf()
{
    Shape s;
    // The core lock is held from the lookups to the last field read, so the stack's thread cannot
    // change or remove an interface between finding it and reading it.
    LOCK_TCPIP_CORE();
    struct netif *wan = zorv_get_NAT_wan_NetIf(0, 1);
    struct netif *mine = getGprsNetIf(0, 1);
    s.wan = wan != nullptr;
    netif_ps_t *ps = netif_ps_of(mine);
    s.lan = ps != nullptr && mine != wan;
    s.plain = ps != nullptr && wan == nullptr;
    s.lanMode = ps != nullptr ? ps->link_mode : 0;
    s.lanIsDefault = mine != nullptr && netif_default == mine;
    s.lanIsContextNetif = s.lan;
    // This asks for a WAN address that is set and differs from the LAN side's. A WAN side without
    // an address, or one sharing the LAN side's address, gives false.
    s.wanHoldsContextAddress = wan != nullptr && ip4_addr_get_u32(netif_ip4_addr(wan)) != 0 && mine != nullptr &&
                               !ip4_addr_cmp(netif_ip4_addr(wan), netif_ip4_addr(mine));
    UNLOCK_TCPIP_CORE();
    return s;
}

// Sends the net task the deactivation event and waits until the context's interface is gone. The
// task handles the event on its own thread, so without the wait a shapeOf right afterwards could
// still see the old interfaces.
void deactivate(uint8_t cid)
{
    osiEvent_t ev = {};
    ev.id = EV_TCPIP_CFW_GPRS_DEACT;
    ev.param1 = cid;
    osiEventSend(netGetTaskID(), &ev);
    waitFor([cid] { return getGprsNetIf(0, cid) == nullptr; });
}

// Packets handed to the host side's input. The tests set it to zero just before a send, so that
// the count belongs to that send.
int gDelivered;
// Stands in for a host link's input function. Returning ERR_OK means the packet was taken over, so
// it has to be freed here, or each delivery would leak a pbuf.
err_t countingInput(struct pbuf *p, struct netif *)
{
    gDelivered++;
    pbuf_free(p);
    return ERR_OK;
}

} // namespace

class NatNetif : public NetFixture {
protected:
    void TearDown() override
    {
        // The NAT setting is global and would carry over into the next test. Resetting it here
        // also covers a test body that an ASSERT ended early.
        set_nat_enable(0);
        NetFixture::TearDown();
    }
};

TEST_F(NatNetif, ContextComesUpBehindNatAndBackFromPsm)
{
    Shape up, restored, down;
    bool goneBeforeRestore = false;
    auto r = sim::runFirmware([&] {
        // NAT has to be on before bringUp, since the context gets its interfaces during
        // activation.
        set_nat_enable(1);
        // A failing ASSERT inside the lambda leaves the lambda, not the test, so the checks after
        // the run are still reached.
        ASSERT_TRUE(bringUp());
        up = shapeOf();
        static T_Netif_Backup_Info record; /* firmware RAM: outlives the interfaces */
        LOCK_TCPIP_CORE();
        // The record is built from the live interfaces, so this must come before the two calls
        // that destroy them.
        NetifPm3BuildRecord(&record);
        UNLOCK_TCPIP_CORE();
        // These calls and the restore take the cid first and the SIM second, the reverse of
        // getGprsNetIf(0, 1).
        TCPIP_nat_lan_lwip_netif_destory(1, 0);
        TCPIP_nat_wan_netif_destory(1, 0);
        // With both sides confirmed gone, what shapeOf finds next can have come from the restore
        // alone.
        goneBeforeRestore = getGprsNetIf(0, 1) == nullptr && zorv_get_NAT_wan_NetIf(0, 1) == nullptr;
        NetifPm3RestoreFrom(&record, 1, 0);
        restored = shapeOf();
        // The interfaces deactivated here are the restored ones, so this also shows that a
        // restored pair reacts to the event.
        deactivate(1);
        down = shapeOf();
    });
    ASSERT_TRUE(r.finished);
    for (const Shape *s : {&up, &restored}) {
        const char *when = s == &up ? "activated" : "restored";
        EXPECT_TRUE(s->wan) << when;
        EXPECT_TRUE(s->lan) << when;
        EXPECT_FALSE(s->plain) << when;
        EXPECT_EQ(s->lanMode, NETIF_LINK_MODE_LWIP) << when;
        EXPECT_TRUE(s->lanIsDefault) << when << ": the module's traffic leaves through the LAN side";
        EXPECT_TRUE(s->wanHoldsContextAddress) << when;
    }
    EXPECT_TRUE(goneBeforeRestore);
    EXPECT_FALSE(down.wan) << "deactivation takes the WAN interface";
    EXPECT_FALSE(down.lan) << "and the LAN side";
}

/* A host's LAN side next to the module's: packets between them are
 * delivered, not translated; a host's LAN side is never the context's
 * interface for the module. */
TEST_F(NatNetif, HostLanSideReachesTheModulesLanSideDirectly)
{
    enum Dest { Module, Outside, Itself };
    struct Row {
        const char *what;
        Dest dest;
        // The expected result of ip4_wan_forward: 1 when it passed the packet to another LAN side,
        // 0 when it did not.
        int forwarded;
    };
    const Row rows[] = {
        {"host to the module's LAN address", Module, 1},
        {"host to the outside", Outside, 0},
        {"host to its own address: not back to where it came from", Itself, 0},
    };
    std::vector<int> got;
    bool hostNotContextNetif = false, hostAddressDiffers = false;
    std::array<bool, 4> lookups{};
    int deliveredToHost = 0;
    auto r = sim::runFirmware([&] {
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        static netif_ps_t host;
        static ip4_nat_entry_t entry;
        ASSERT_EQ(nat_host_lan_add(&host, 0, 1, "NC", NETIF_LINK_MODE_NC_LAN, countingInput, &entry), 0);
        struct netif *mine = getGprsNetIf(0, 1);
        hostNotContextNetif = mine != &host.netif;
        // Four answers in one array: the network device lookup finds the host side, the PPP lookup
        // finds nothing, the WAN lookup agrees with the NAT one, and cid 2 and SIM 1 have nothing.
        // The WAN entry checks for null first, as two null results would compare equal.
        lookups = {getNetDevNetIf(0, 1) == &host.netif, getPPPNetIf(0, 1) == nullptr,
                   getGprsWanNetIf(0, 1) != nullptr && getGprsWanNetIf(0, 1) == zorv_get_NAT_wan_NetIf(0, 1),
                   getNetDevNetIf(0, 2) == nullptr && getGprsWanNetIf(1, 1) == nullptr};
        hostAddressDiffers = !ip4_addr_cmp(netif_ip4_addr(mine), netif_ip4_addr(&host.netif));
        for (const Row &row : rows) {
            // 28 bytes are a 20-byte IPv4 header and an 8-byte UDP header without data. 0x45 gives
            // version 4 and five 32-bit words of header, byte 3 the total length, byte 8 the time
            // to live, and byte 9 protocol 17, UDP.
            struct pbuf *p = pbuf_alloc(PBUF_RAW, 28, PBUF_RAM);
            auto *b = static_cast<uint8_t *>(p->payload);
            memset(b, 0, 28);
            b[0] = 0x45;
            b[3] = 28;
            b[8] = 64;
            b[9] = 17;
            memcpy(b + 12, &netif_ip4_addr(&host.netif)->addr, 4);
            if (row.dest == Module)
                memcpy(b + 16, &netif_ip4_addr(mine)->addr, 4);
            else if (row.dest == Itself)
                memcpy(b + 16, &netif_ip4_addr(&host.netif)->addr, 4);
            else
                b[16] = 203, b[17] = 0, b[18] = 113, b[19] = 9;
            LOCK_TCPIP_CORE();
            // The host's interface is passed as the one the packet arrived on, which is what the
            // third row depends on.
            got.push_back(ip4_wan_forward(p, &host.netif));
            UNLOCK_TCPIP_CORE();
            pbuf_free(p);
        }
        // A firmware socket sends to the host's address: the route is the
        // module's LAN side, and the host's input gets it through no NAT.
        gDelivered = 0;
        int sock = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(5000);
        to.sin_addr.s_addr = netif_ip4_addr(&host.netif)->addr;
        // 11 is the length of the text without its terminating zero.
        lwip_sendto(sock, "to the host", 11, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        lwip_close(sock);
        // Read without a wait, so the datagram must have reached countingInput by the time the
        // socket calls return.
        deliveredToHost = gDelivered;
        nat_host_lan_remove(&host, &entry);
        deactivate(1);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(hostNotContextNetif);
    EXPECT_TRUE(hostAddressDiffers);
    EXPECT_EQ(lookups, (std::array<bool, 4>{true, true, true, true}))
        << "the USB host's side, no PPP side, the WAN side, nothing for other pairs";
    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], rows[i].forwarded) << rows[i].what;
    EXPECT_EQ(deliveredToHost, 1);
}

/* Downlink IPv6 is not translated: a packet for a LAN side's interface
 * identifier goes to that side alone; one for an unknown identifier goes to
 * every LAN side (and the module's stack through the WAN). */
TEST_F(NatNetif, DownlinkIpv6GoesToTheMatchingLanSideOrToAll)
{
    struct Row {
        const char *what;
        uint8_t iidLast; /* the destination's last byte; 0x42 is the host's */
        int toHost;
        bool toModuleLan;
    };
    const Row rows[] = {
        {"the host's identifier", 0x42, 1, false},
        {"an unknown identifier", 0x77, 1, true},
    };
    std::vector<std::string> got, want;
    auto r = sim::runFirmware([&] {
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        static netif_ps_t host;
        static ip4_nat_entry_t entry;
        ASSERT_EQ(nat_host_lan_add(&host, 0, 1, "NC", NETIF_LINK_MODE_NC_LAN, countingInput, &entry), 0);
        // The host side gets fe80::42. Its interface identifier is the low 64 bits, which the
        // first row's destination matches and the second row's, fe80::77, does not.
        ip6_addr_t hostLl;
        IP6_ADDR(&hostLl, PP_HTONL(0xFE800000UL), 0, 0, PP_HTONL(0x00000042UL));
        LOCK_TCPIP_CORE();
        netif_ip6_addr_set(&host.netif, 0, &hostLl);
        netif_ip6_addr_set_state(&host.netif, 0, IP6_ADDR_VALID);
        UNLOCK_TCPIP_CORE();
        netif_ps_t *mine = netif_ps_of(getGprsNetIf(0, 1));
        for (const Row &row : rows) {
            // 40 bytes of IPv6 header and 8 of payload. The source, bytes 8 to 23, is 2001:db8::1;
            // the destination, bytes 24 to 39, is fe80:: with the row's last byte.
            std::vector<uint8_t> pkt(48, 0);
            pkt[0] = 0x60;
            pkt[5] = 8;   /* payload length */
            pkt[6] = 17;  /* UDP */
            pkt[7] = 64;
            pkt[8] = 0x20, pkt[9] = 0x01, pkt[10] = 0x0d, pkt[11] = 0xb8, pkt[23] = 1;
            pkt[24] = 0xfe, pkt[25] = 0x80;
            pkt[39] = row.iidLast;
            gDelivered = 0;
            // The module's LAN side has no counting input, so its downlink byte counter is
            // compared before and after the packet.
            const uint32_t before = mine->u32LwipDLSize;
            {
                sim::HostAllocScope scope;
                sim::modem::packet::sendDownlink(0, 1, {pkt});
            }
            waitFor([] { return gDelivered > 0; }, 500);
            // The wait above ends at the first delivery to the host. The extra time lets a second
            // copy, or the module's own, arrive and be counted.
            osiThreadSleep(20);
            const bool toModule = mine->u32LwipDLSize != before;
            sim::HostAllocScope scope;
            // Result and expectation are built as text, so a mismatch names its row. Both outlive
            // the firmware run, hence the host allocation scope.
            got.push_back(std::string(row.what) + ": host " + std::to_string(gDelivered) + " module " +
                          (toModule ? "yes" : "no"));
            want.push_back(std::string(row.what) + ": host " + std::to_string(row.toHost) + " module " +
                           (row.toModuleLan ? "yes" : "no"));
        }
        nat_host_lan_remove(&host, &entry);
        deactivate(1);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, want);
}
