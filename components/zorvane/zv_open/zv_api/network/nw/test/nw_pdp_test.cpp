/* The address text of packet-data contexts and the APN of context 1, over
 * the modem model's world with the contexts' interfaces up on "net". */
#include "../../../../../../net/test/net_test_util.h"
#include "lwip/tcpip.h"
#include "zv_nw.h"

using namespace nettest;

namespace {

// As address text these eight bytes read 211:22ff:fe33:4455, the tail expected in the PPP case.
const uint8_t kIid[8] = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};

/* Context 1's type as the network gave it, with the interface id. */
void contextType(uint8_t pdnType)
{
    // Keeps the model's own handler by value before it is replaced, so the wrapper calls that one
    // and not itself.
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        // Context 2, failed reads and a context without an address pass through unchanged, so the
        // inactive case still shows zeros.
        if (r == 0 && c == 1 && out->nPdpAddrSize != 0) {
            out->PdnType = pdnType;
            // The first four bytes, the IPv4 address, stay. The sixteen after them become a zero
            // prefix of eight bytes followed by the interface id.
            memset(out->pPdpAddr + 4, 0, 16);
            memcpy(out->pPdpAddr + 4 + 8, kIid, 8);
        }
        return r;
    };
}

std::string text(uint8_t cid = 1)
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_0);
    // The longest text is 15 characters of IPv4, a comma, 39 of IPv6 and the terminator: 56 bytes.
    char out[64];
    zorv_pdpAddressToStr(0, cid, &ctx, out);
    sim::HostAllocScope host;
    return out;
}

} // namespace

class NwPdp : public NetFixture {};

TEST_F(NwPdp, AddressTextByTypeAndInterface)
{
    // Installed before the firmware runs, so the reads of context 1 below already go through the
    // wrapper.
    contextType(3);
    struct {
        std::string inactive, plain, global, virtualPpp;
        uint32_t v4 = 0;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(openModemLink());
        CFW_GPRS_PDPCONT_INFO_V2 def;
        memset(&def, 0, sizeof def);
        def.nPdpType = 3;
        // Context 2 is defined but not activated, so it has a type and no address.
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(2, &def, CFW_SIM_0), 0u);
        got.inactive = text(2);

        ASSERT_TRUE(bringUp());
        struct netif *n = getGprsNetIf(0, 1);
        got.v4 = netif_ip4_addr(n)->addr;
        got.plain = text(); /* no global address yet */
        ip6_addr_t global;
        // The lower half, 211:2233:4455:6677, differs from kIid on purpose: the text then tells
        // whether the address came from the interface or from the context's record.
        IP6_ADDR(&global, PP_HTONL(0x20010db8), PP_HTONL(0x00010002), PP_HTONL(0x02112233), PP_HTONL(0x44556677));
        // lwIP's interface data belongs to its own thread; another thread may change it only while
        // holding the core lock.
        LOCK_TCPIP_CORE();
        netif_ip6_addr_set(n, 1, &global);
        netif_ip6_addr_set_state(n, 1, IP6_ADDR_PREFERRED);
        UNLOCK_TCPIP_CORE();
        got.global = text();

        /* Lent to a PPP host that got a prefix of its own: the host's
         * address is that prefix with the interface id. */
        netif_ps_t *ps = netif_ps_of(n);
        // The global address set above is still on the interface, so a changed text shows that the
        // link mode decides which prefix is used.
        ps->link_mode = NETIF_LINK_MODE_PPP;
        IP6_ADDR(&ps->his_prefix_addr, PP_HTONL(0x20010db8), PP_HTONL(0x00990000), 0, 0);
        got.virtualPpp = text();
    });
    ASSERT_TRUE(r.finished);
    // lwIP keeps the address in network byte order, so its bytes in memory are already in printing
    // order.
    const uint8_t *v4 = reinterpret_cast<const uint8_t *>(&got.v4);
    const std::string v4Text = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
                               "." + std::to_string(v4[3]);
    EXPECT_EQ(got.inactive, "0.0.0.0,0:0:0:0:0:0:0:0");
    EXPECT_EQ(got.plain, v4Text + ",0:0:0:0:0:0:0:0");
    EXPECT_EQ(got.global, v4Text + ",2001:db8:1:2:211:2233:4455:6677");
    EXPECT_EQ(got.virtualPpp, v4Text + ",2001:db8:99:0:211:22ff:fe33:4455");
}

TEST_F(NwPdp, ApnOfContextOneKeepsTheCredentials)
{
    struct {
        // The start values are the opposite of what is expected, so a step that did not run cannot
        // pass.
        uint32_t set = 1, badSim = 0, get = 1;
        std::string apn, read, user, pwd;
        uint8_t auth = 0, type = 0;
    } got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(openModemLink());
        CFW_GPRS_PDPCONT_INFO_V2 c;
        memset(&c, 0, sizeof c);
        c.nPdpType = c.PdnType = 1;
        c.nApnSize = 3;
        memcpy(c.pApn, "old", 3);
        c.nApnUserSize = 4;
        memcpy(c.pApnUser, "user", 4);
        c.nApnPwdSize = 6;
        memcpy(c.pApnPwd, "secret", 6);
        c.nAuthProt = 2;
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(1, &c, CFW_SIM_0), 0u);
        got.set = zv_nw_set_apn(0, "internet.example");
        got.badSim = zv_nw_set_apn(7, "x");
        char apn[100];
        got.get = zv_nw_get_apn(0, apn);
        // Cleared so that the values checked come from the stored context and not from the setup
        // above. The read also follows the refused SIM 7 call, which must not have changed the
        // APN.
        memset(&c, 0, sizeof c);
        CFW_GprsGetPdpCxtV2(1, &c, CFW_SIM_0);
        sim::HostAllocScope host;
        got.read = apn;
        got.apn.assign(reinterpret_cast<char *>(c.pApn), c.nApnSize);
        got.user.assign(reinterpret_cast<char *>(c.pApnUser), c.nApnUserSize);
        got.pwd.assign(reinterpret_cast<char *>(c.pApnPwd), c.nApnPwdSize);
        got.auth = c.nAuthProt;
        got.type = c.nPdpType;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.set, 0u);
    EXPECT_EQ(got.badSim, 0x86000003u);
    EXPECT_EQ(got.get, 0u);
    EXPECT_EQ(got.read, "internet.example");
    EXPECT_EQ(got.apn, "internet.example");
    EXPECT_EQ(got.user, "user");
    EXPECT_EQ(got.pwd, "secret");
    EXPECT_EQ(got.auth, 2);
    EXPECT_EQ(got.type, 1);
}
