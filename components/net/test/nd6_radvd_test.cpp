/* An IPv6 address from a real router, kept across a real PSM cycle. The
 * context is bridged to a TUN device in a network name space of the test's
 * own, where Debian's radvd advertises a prefix; the interface
 * autoconfigures from its answer. Then the module goes into PSM (the
 * kernel's PSM data written to flash, the power cut, the PMIC's timer
 * waking it), and after wake-up the interface comes back from the record
 * with the same address, preferred at once, without a new solicitation, and
 * a datagram from it reaches a host server behind the router and its answer
 * comes back. */
#include <algorithm>
#include <mutex>

#include "fs_mount.h"
#include "hal_shmem.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "net_test_util.h"
#include "netif_psm.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "vfs.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;
using Address = std::array<uint8_t, 16>;

constexpr const char *kPrefix = "2001:db8:5:6::";
constexpr const char *kRouter = "2001:db8:5:6::1";
const uint8_t kIid[8] = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};

std::mutex gMutex;
std::vector<uint8_t> gIcmp6Types[2]; /* per boot: the ICMPv6 types the context sent */
int gBoot = 0;

/* What the boots saw, in host memory (the firmware's RAM does not survive
 * the power-down). */
struct Seen {
    bool up = false;
    uint8_t stateBefore = 0;
    Address before{};
    bool restored = false;
    uint8_t stateAfter = 0;
    Address after{};
    int echoed = -1;
    Bytes answer;
} gSeen;

/* The context is dual-stack with a fixed interface id, as the modem gives
 * it. */
void dualStack()
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == 1) {
            out->PdnType = 3;
            uint8_t iid[16] = {};
            memcpy(iid + 8, kIid, 8);
            memcpy(out->pPdpAddr + 4, iid, 16);
        }
        return r;
    };
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const Bytes &p) {
        if (p.size() >= 41 && (p[0] >> 4) == 6 && p[6] == 58) {
            std::lock_guard<std::mutex> l(gMutex);
            gIcmp6Types[gBoot].push_back(p[40]);
        }
        return true; /* on to the router */
    });
}

/* What start-up does before PSM can matter: the file systems and the
 * modem's region list. */
void startStorage()
{
    fsMountAll();
    vfs_mkdir("/nvm", 0777);
    halShareMemRegionLoad();
}

void globalAddress(uint8_t *state, Address *address)
{
    LOCK_TCPIP_CORE();
    struct netif *n = getGprsNetIf(0, 1);
    if (n != nullptr) {
        *state = netif_ip6_addr_state(n, 1);
        memcpy(address->data(), netif_ip6_addr(n, 1)->addr, 16);
    }
    UNLOCK_TCPIP_CORE();
}

void autoconfigureThenSleep()
{
    startStorage();
    gSeen.up = bringUp();
    if (!gSeen.up)
        return;
    /* Each solicitation holds the host side until radvd answered: the
     * address is there within the solicitations' schedule. */
    waitFor([] {
        uint8_t state = 0;
        Address a{};
        globalAddress(&state, &a);
        return ip6_addr_ispreferred(state);
    }, 10000);
    globalAddress(&gSeen.stateBefore, &gSeen.before);
    {
        std::lock_guard<std::mutex> l(gMutex);
        gBoot = 1;
    }
    /* The modem is ready for PSM (10 s): the link lets the chip go. */
    gSysnvPsmSleepEnabled = true;
    sim::modem::reportPsm(true, 1000);
    osiPmStart();
    osiThreadSleep(OSI_WAIT_FOREVER);
}

void restoreAndUse(uint16_t echoPort)
{
    startStorage();
    osiPsmRestore();
    /* The modem kept its context across PSM; the module gets its interface
     * back from the record, without a new activation. */
    if (!openModemLink())
        return;
    drvPsPathInit();
    net_init();
    NetifPm3Restore(1, 0);
    gSeen.restored = getGprsNetIf(0, 1) != nullptr;
    if (!gSeen.restored)
        return;
    globalAddress(&gSeen.stateAfter, &gSeen.after);

    /* A datagram from the kept address to a server behind the router. */
    int s = lwip_socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 to = {};
    to.sin6_len = sizeof to;
    to.sin6_family = AF_INET6;
    to.sin6_port = lwip_htons(echoPort);
    inet6_aton(kRouter, &to.sin6_addr);
    const char ping[] = "kept across PSM";
    int timeout = 5000;
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    gSeen.echoed = int(lwip_sendto(s, ping, sizeof ping, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    char buf[64];
    const int n = int(lwip_recv(s, buf, sizeof buf, 0));
    {
        sim::HostAllocScope host;
        if (n > 0)
            gSeen.answer.assign(buf, buf + n);
    }
    lwip_close(s);
}

} // namespace

class NetRadvd : public NetFixture {};

TEST_F(NetRadvd, AdvertisedAddressKeptAcrossAPsmCycle)
{
    if (!sim::net::inPrivateNetwork())
        return rerunInPrivateNetwork(sim::net::RadvdRouter::installed(), "radvd is not installed");

    sim::net::TunLink link(kPrefix, kRouter);
    if (!link.ready())
        SIM_PEER_MISSING("no TUN device can be made here");
    sim::net::RadvdRouter radvd(link, kPrefix);
    ASSERT_TRUE(radvd.ready()) << "radvd did not advertise on the link";
    sim::net::UdpEchoServer echo(kRouter);
    ASSERT_NE(echo.port(), 0);

    ASSERT_TRUE(sim::factory::programFreshInternalFlash());

    dualStack();
    /* A commercial card: a test SIM would hold its solicitations back. */
    sim::modem::rpc::cfw::calls().CFW_CheckTestSim = [](CFW_SIM_ID) -> uint32_t { return 0; };
    sim::modem::packet::bridgeToTun(0, 1, link.fd());
    const uint16_t port = echo.port();
    sim::CycleResult r = sim::runCycles({autoconfigureThenSleep, [port] { restoreAndUse(port); }});
    sim::modem::packet::bridgeToTun(0, 1, -1);
    sim::modem::packet::setUplinkTap(nullptr);

    ASSERT_FALSE(r.boots.empty());
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown) << "boot 0 ended " << int(r.boots[0].end) << ", up "
                                                       << (gSeen.up ? "yes" : "no");
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
    EXPECT_TRUE(r.boots[0].pmic.psm);
    EXPECT_TRUE(r.finished);
    ASSERT_TRUE(gSeen.up);

    Address want{};
    ip6_addr_t prefix;
    ASSERT_TRUE(ip6addr_aton(kPrefix, &prefix));
    memcpy(want.data(), prefix.addr, 8);
    memcpy(want.data() + 8, kIid, 8);
    EXPECT_EQ(gSeen.before, want) << "the address radvd's prefix gives";
    EXPECT_EQ(gSeen.stateBefore, IP6_ADDR_PREFERRED);
    {
        std::lock_guard<std::mutex> l(gMutex);
        EXPECT_NE(std::count(gIcmp6Types[0].begin(), gIcmp6Types[0].end(), 133), 0) << "no solicitation went out";
        EXPECT_EQ(std::count(gIcmp6Types[1].begin(), gIcmp6Types[1].end(), 133), 0)
            << "the restored interface solicited again";
    }
    ASSERT_TRUE(gSeen.restored);
    EXPECT_EQ(gSeen.after, want);
    EXPECT_EQ(gSeen.stateAfter, IP6_ADDR_PREFERRED);
    EXPECT_EQ(gSeen.echoed, int(sizeof "kept across PSM"));
    const std::string answer(gSeen.answer.begin(), gSeen.answer.end());
    EXPECT_EQ(answer, std::string("kept across PSM", sizeof "kept across PSM"));
}
