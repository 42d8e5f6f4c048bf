/* Whether a context's interface may be taken for a use, on contexts brought
 * up through the modem model: a plain interface is free, one in another use
 * is busy, one in the wanted use is reported so, a context without an
 * interface has none; with NAT, the WAN interface and the module's LAN side. */
#include "zorv_modem_netif.h"

#include "ip4_nat.h"
#include "lwip/tcpip.h"
#include "nat_netif.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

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
        netif_ps_of(mine)->link_mode = NETIF_LINK_MODE_PPP_NETIF; /* PPP took it */
        afterPpp = zorv_getAvailableNetIfBySIMCID(0, 1);
        forUsb = check(1, NETIF_LINK_MODE_NC_LAN);
        forPpp = check(1, NETIF_LINK_MODE_PPP_NETIF);
        netif_ps_of(mine)->link_mode = NETIF_LINK_MODE_LWIP;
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
        set_nat_enable(1);
        ASSERT_TRUE(bringUp());
        LOCK_TCPIP_CORE();
        wan = zorv_get_NAT_wan_NetIf(0, 1);
        lan = getGprsNetIf(0, 1);
        UNLOCK_TCPIP_CORE();
        natLan = check(1, NETIF_LINK_MODE_NAT_LAN);
        usb = check(1, NETIF_LINK_MODE_NC_LAN);
        noWan = check(2, NETIF_LINK_MODE_NC_LAN);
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

} // namespace
