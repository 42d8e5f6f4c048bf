// USB network control and pass-through on the virtual clock: AT+ZNETDEVCTL
// on UART1 lends an active context to a USB host (the test, through the
// controller model), whose DHCP request is answered locally and whose UDP
// datagram reaches an echo server on the host's loopback through the modem
// model and comes back as a frame.
#include <string.h>

#include <string>
#include <vector>

#include "../../ats/test/gprs_test_fixture.h"
#include "../../xlat/test/xlat_test_util.h"
#include "drv_usb.h"
#include "ecm_host_steps.h"
#include "netdev.h"
#include "sim_net_peers.h"
#include "sim_usb.h"
#include "vfs.h"
#include "usb_host_frames.h"
#include "zorv_usbnet.h"

using namespace gprstest;

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

using namespace usbnettest;

std::string routerSolicitation()
{
    std::string icmp = bytes({133, 0, 0, 0, 0, 0, 0, 0});
    std::string ip = bytes({0x60, 0, 0, 0, 0, 8, 58, 255}) + bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                     bytes({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) + icmp;
    return bytes({0x33, 0x33, 0, 0, 0, 2}) + kHostMac + bytes({0x86, 0xdd}) + ip;
}

std::string fileBytes(const char *path)
{
    char buf[8] = {};
    ssize_t n = vfs_file_read(path, buf, sizeof(buf));
    sim::HostAllocScope host;
    return n < 0 ? std::string("(none)") : std::string(buf, size_t(n));
}

} // namespace

class UsbNetCtrl : public GprsFixture {};

TEST_F(UsbNetCtrl, AtCommandLendsAContextAndTheHostReachesTheLoopback)
{
    sim::net::UdpEchoServer server;
    ASSERT_NE(server.port(), 0);
    std::string offer, echoed, readLent, debugLent, autoFile, autoFileUrc, readAfterStop, autoFileStopped, macFile,
        macNow;
    int macResult = -1;
    uint64_t ulBefore = 0, ulAfterLocal = 99;
    bool lent = false, returned = false, activatedAndLent = false;
    int linkModeLent = 0, linkModeAfter = 0;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        zorv_netdev_init();
        osiThreadSleep(50);
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=?"), okAfter("+ZNETDEVCTL: (0,1,3),(1-7),(0,1)"));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL?"), okAfter("+ZNETDEVCTL: 0,0,0,0")) << "a fresh module";
        EXPECT_EQ(exchange("AT+ZDBGCFG=\"usbnet\""), okAfter("+ZDBGCFG: \"usbnet\",0,0,0,0,(nil),(nil),2,0"));
        EXPECT_EQ(exchange("AT+ZDBGCFG=\"usbnet\",1"), line("ERROR"));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("+CME ERROR: 50")) << "no USB host yet";
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        for (const char *bad : {"AT+ZNETDEVCTL=2,1", "AT+ZNETDEVCTL=0,1", "AT+ZNETDEVCTL", "AT+ZNETDEVCTL=1,8",
                                "AT+ZNETDEVCTL=1,1,2", "AT+ZNETDEVCTL=1,1,0,0"})
            EXPECT_EQ(exchange(bad), line("+CME ERROR: 53")) << bad;
        activateContext1("IP");
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("OK"));
        lent = waitFor([] { return netdevSessionNetif() != nullptr; });
        linkModeLent = netif_ps_of(getGprsNetIf(0, 1))->link_mode;
        readLent = exchange("AT+ZNETDEVCTL?");
        debugLent = exchange("AT+ZDBGCFG=\"usbnet\"");
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=3,1"), line("+CME ERROR: 53")) << "manual mode is configured";
        {
            sim::HostAllocScope host;
            ulBefore = sim::modem::packet::stats().ulPackets;
            sim::usb::hostIn(in);
            sim::usb::hostOut(out, dhcpDiscover());
            // A router solicitation on an IPv4-only context goes nowhere.
            sim::usb::hostOut(out, routerSolicitation());
        }
        osiThreadSleep(50);
        {
            sim::HostAllocScope host;
            ulAfterLocal = sim::modem::packet::stats().ulPackets;
            offer = sim::usb::hostIn(in);
            sim::usb::hostOut(out, udpFrame(bytes({10, 0, 0, 2}), server.port(), "through the module"));
        }
        // The datagram goes to the loopback and back on the host's clock.
        for (int i = 0; i < 300 && echoed.empty(); i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            echoed = sim::usb::hostIn(in);
        }
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
        returned = waitFor([] { return netdevSessionNetif() == nullptr; });
        linkModeAfter = netif_ps_of(getGprsNetIf(0, 1))->link_mode;
        readAfterStop = exchange("AT+ZNETDEVCTL?");
        // A context that is not active yet is activated for the host.
        EXPECT_EQ(exchange("AT+CGDCONT=2,\"IP\",\"second\""), line("OK"));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,2"), line("OK"));
        activatedAndLent = waitFor([] { return getGprsNetIf(0, 2) != nullptr &&
                                               netdevSessionNetif() == getGprsNetIf(0, 2); }, 10000);
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
        waitFor([] { return netdevSessionNetif() == nullptr; });
        // Automatic mode is stored; changing only the report switch rewrites it.
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=3,1,0"), line("OK"));
        waitFor([] { return netdevSessionNetif() != nullptr; });
        autoFile = fileBytes("/config/usbnetdev.nv");
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=3,1,1"), line("OK"));
        autoFileUrc = fileBytes("/config/usbnetdev.nv");
        // With reports on, the stop is reported.
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK") + line("+ZNETDEVSTATUS: 0"));
        waitFor([] { return netdevSessionNetif() == nullptr; });
        osiThreadSleep(50);
        autoFileStopped = fileBytes("/config/usbnetdev.nv");
        // The open API: the host MAC (at once and for the next start).
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        macResult = zv_usbnet_set_mac(mac);
        macFile = fileBytes("/config/usbnetmac.nv");
        macNow.assign(reinterpret_cast<const char *>(netdevEther()->host_mac), 6);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(lent);
    EXPECT_EQ(linkModeLent, NETIF_LINK_MODE_NETCARD);
    EXPECT_EQ(readLent, okAfter("+ZNETDEVCTL: 1,1,0,1"));
    /* Manual, context 1, no report, connected, the context's interface lent
     * (no WAN interface in pass-through), no retries. */
    EXPECT_EQ(debugLent.rfind("\r\n+ZDBGCFG: \"usbnet\",1,1,0,2,0x", 0), 0u) << debugLent;
    EXPECT_NE(debugLent.find(",(nil),2,0\r\n"), std::string::npos) << debugLent;
    ASSERT_EQ(offer.size(), 14u + 332u) << "the DISCOVER is answered locally";
    EXPECT_EQ(ulAfterLocal, ulBefore) << "neither the DISCOVER nor the solicitation reached the modem";
    EXPECT_EQ(offer.substr(0, 14), kHostMac + kDevMac + bytes({8, 0}));
    EXPECT_EQ(offer.substr(14 + 28 + 16, 4), bytes({10, 0, 0, 2}));
    ASSERT_GE(echoed.size(), 14u + 28u) << "the echo comes back as a frame";
    EXPECT_EQ(echoed.substr(0, 14), kHostMac + kDevMac + bytes({8, 0}));
    EXPECT_EQ(echoed.substr(14 + 12, 8), bytes({10, 0, 2, 2, 10, 0, 0, 2}));
    EXPECT_EQ(echoed.substr(14 + 28), "through the module");
    EXPECT_EQ(server.datagrams(), 1u);
    EXPECT_TRUE(returned);
    EXPECT_EQ(linkModeAfter, NETIF_LINK_MODE_LWIP) << "the context is the module's again";
    EXPECT_EQ(readAfterStop, okAfter("+ZNETDEVCTL: 0,0,0,0"));
    EXPECT_TRUE(activatedAndLent) << "AT+ZNETDEVCTL=1,2 activates context 2 and lends it";
    EXPECT_EQ(autoFile, bytes({3, 1, 0}));
    EXPECT_EQ(autoFileUrc, bytes({3, 1, 1}));
    EXPECT_EQ(autoFileStopped, bytes({0, 0, 0})) << "a stop clears the automatic configuration";
    EXPECT_EQ(macResult, 0);
    EXPECT_EQ(macFile, bytes({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(macNow, macFile) << "the bound function takes it at once";
}

// A router advertisement from the network on a context lent to the host:
// it reaches the host, and its prefix becomes the context's peer prefix
// (the host's address as the network sees it) and its MTU the context's
// IPv6 MTU.
TEST_F(UsbNetCtrl, AdvertisementToTheHostNamesThePeerPrefix)
{
    const std::vector<uint8_t> prefix = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> ra = {0x60, 0, 0, 0, 0, 0, 58, 255, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                               0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<uint8_t> fixed = {134, 0, 0, 0, 64, 0xC0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> prefixOpt = {3, 4, 64, 0xC0, 0, 0, 0x0e, 0x10, 0, 0, 0x0e, 0x10, 0, 0, 0, 0};
    prefixOpt.insert(prefixOpt.end(), prefix.begin(), prefix.end());
    const std::vector<uint8_t> mtuOpt = {5, 1, 0, 0, 0, 0, 0x05, 0x78}; /* 1400 */
    ra.insert(ra.end(), fixed.begin(), fixed.end());
    ra.insert(ra.end(), prefixOpt.begin(), prefixOpt.end());
    ra.insert(ra.end(), mtuOpt.begin(), mtuOpt.end());
    ra[5] = uint8_t(ra.size() - 40);
    std::string toHost;
    std::vector<uint8_t> peer(16, 0xEE);
    int mtu6 = -1;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        exchange("AT+CGACT=1,1", 1000);
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return netdevSessionNetif() != nullptr; }));
        {
            sim::HostAllocScope host;
            sim::usb::hostIn(in);
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {ra}));
        }
        for (int i = 0; i < 100 && toHost.empty(); i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            toHost = sim::usb::hostIn(in);
        }
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
        {
            sim::HostAllocScope host;
            memcpy(peer.data(), ps->his_prefix_addr.addr, 16);
            mtu6 = ps->netif.mtu6;
        }
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(toHost.find(std::string(prefix.begin(), prefix.end())), std::string::npos) << "the host got it";
    EXPECT_EQ(peer, prefix);
    EXPECT_EQ(mtu6, 1400);
}

// Automatic mode on a context the network will not activate: each failure
// plans the next attempt after twice the delay, up to 300 s.
// The open API's view of the connection: its state, and the connection
// step's refusals (nothing configured, one already up) next to a start that
// lends an active context; a stop leaves the context active.
TEST_F(UsbNetCtrl, ConnectionStepAndStatusOfTheOpenApi)
{
    std::vector<zv_usbnet_state_e> states;
    int nullStatus = 0, unconfigured = 0, started = -1, repeatStep = 0, repeatStart = 0, stopped = -1;
    bool connected = false, contextKept = false;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        zorv_netdev_init();
        osiThreadSleep(50);
        nullStatus = zv_usbnet_get_status(nullptr);
        unconfigured = zv_usbnet_active_up();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        activateContext1("IP");
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        auto state = [] {
            zv_usbnet_state_e s = ZV_USBNET_STATE_MAX;
            zv_usbnet_get_status(&s);
            return s;
        };
        states.push_back(state());
        started = zv_usbnet_start(0, 1, nullptr);
        connected = waitFor([&] { return state() == ZV_USBNET_STATE_CONNECT; });
        states.push_back(state());
        repeatStep = zv_usbnet_active_up();
        repeatStart = zv_usbnet_start(0, 1, nullptr);
        stopped = zv_usbnet_stop();
        ASSERT_TRUE(waitFor([&] { return state() == ZV_USBNET_STATE_NONE; }));
        states.push_back(state());
        contextKept = getGprsNetIf(0, 1) != nullptr;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(nullStatus, int(ZV_USBNET_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(unconfigured, int(ZV_USBNET_INVALID_PARAM_ERR)) << "no connection configured";
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(connected);
    EXPECT_EQ(repeatStep, int(ZV_USBNET_REPEAT_CONNECT_ERR));
    EXPECT_EQ(repeatStart, int(ZV_USBNET_REPEAT_CONNECT_ERR));
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(states, (std::vector<zv_usbnet_state_e>{ZV_USBNET_STATE_NONE, ZV_USBNET_STATE_CONNECT,
                                                      ZV_USBNET_STATE_NONE}));
    EXPECT_TRUE(contextKept) << "the stop leaves the context active";
}

namespace {

struct UsbnetEvent {
    uint32_t ind;
    uint32_t err;
    zv_usbnet_state_e state; /* the connection's state as the callback saw it */
};
std::vector<UsbnetEvent> *gUsbnetEvents = nullptr;

/* The connection's outcomes (the port's comings and goings left out). */
void recordUsbnetEvent(uint32_t ind, zv_usbnet_errcode_e err, void *)
{
    if (ind == ZORV_USBNET_PORT_CONNECT_IND || ind == ZORV_USBNET_PORT_DISCONNECT_IND)
        return;
    zv_usbnet_state_e state = ZV_USBNET_STATE_MAX;
    zv_usbnet_get_status(&state);
    sim::HostAllocScope host;
    gUsbnetEvents->push_back(UsbnetEvent{ind, uint32_t(err), state});
}

} // namespace

// A context whose interface a dial-up call holds cannot be lent: the
// connection step says so itself (the callback hears of it at the same
// time) and never reports a connection in progress; the call keeps its
// interface. The step runs on the test's thread while it holds the
// connection's lock, so "ZNetDev" cannot take the start's own request first.
TEST_F(UsbNetCtrl, AContextHeldByADialUpCallIsRefusedAtOnce)
{
    std::vector<UsbnetEvent> events;
    gUsbnetEvents = &events;
    int started = -1, step = -1;
    zv_usbnet_state_e stateAfterStep = ZV_USBNET_STATE_MAX, stateLater = ZV_USBNET_STATE_MAX;
    size_t eventsAtStep = 0;
    int linkModeAfter = 0;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        zorv_netdev_init();
        osiThreadSleep(50);
        zv_usbnet_register_cb(recordUsbnetEvent, nullptr);
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        activateContext1("IP");
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        // The interface as a dial-up call's session leaves it once it took it.
        LOCK_TCPIP_CORE();
        netif_ps_of(getGprsNetIf(0, 1))->link_mode = NETIF_LINK_MODE_PPP;
        UNLOCK_TCPIP_CORE();
        zorv_usbnet_try_lock();
        started = zv_usbnet_start(0, 1, nullptr);
        step = zv_usbnet_active_up();
        zv_usbnet_get_status(&stateAfterStep);
        {
            sim::HostAllocScope host;
            eventsAtStep = events.size();
        }
        zorv_usbnet_unlock();
        osiThreadSleep(500);
        zv_usbnet_get_status(&stateLater);
        LOCK_TCPIP_CORE();
        linkModeAfter = netif_ps_of(getGprsNetIf(0, 1))->link_mode;
        netif_ps_of(getGprsNetIf(0, 1))->link_mode = NETIF_LINK_MODE_LWIP;
        UNLOCK_TCPIP_CORE();
        zv_usbnet_register_cb(nullptr, nullptr);
    });
    gUsbnetEvents = nullptr;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(step, int(ZV_USBNET_PDP_ACTIVE_ERR)) << "the step itself refuses";
    EXPECT_EQ(stateAfterStep, ZV_USBNET_STATE_NONE);
    EXPECT_EQ(eventsAtStep, 1u) << "the callback heard of it within the step";
    ASSERT_EQ(events.size(), 1u) << "one outcome, no later failure";
    EXPECT_EQ(events[0].ind, uint32_t(ZORV_USBNET_START_RSP_IND));
    EXPECT_EQ(events[0].err, uint32_t(ZV_USBNET_PDP_ACTIVE_ERR));
    EXPECT_EQ(events[0].state, ZV_USBNET_STATE_NONE) << "never a connection in progress";
    EXPECT_EQ(stateLater, ZV_USBNET_STATE_NONE);
    EXPECT_EQ(linkModeAfter, NETIF_LINK_MODE_PPP) << "the call keeps its interface";
}

TEST_F(UsbNetCtrl, AutomaticRetriesDoubleTheirDelayUpTo300Seconds)
{
    struct Change {
        uint16_t period;
        int64_t atMs;
    };
    std::vector<Change> changes;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        // The network refuses to activate context 5.
        world::rejectActivation(0, 5, 33);
        uint16_t last = zorv_usbnet_timer_period();
        EXPECT_EQ(last, 2);
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=3,5"), line("OK"));
        for (int64_t t = 0; t < 540000 && last != 300; t += 250) {
            osiThreadSleep(250);
            uint16_t now = zorv_usbnet_timer_period();
            if (now != last) {
                sim::HostAllocScope host;
                changes.push_back(Change{now, osiUpTime()});
                last = now;
            }
        }
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
    });
    ASSERT_TRUE(r.finished);
    std::vector<uint16_t> periods;
    for (const Change &c : changes)
        periods.push_back(c.period);
    EXPECT_EQ(periods, (std::vector<uint16_t>{4, 8, 16, 32, 64, 128, 256, 300}));
    // A failure starts the retry timer with the current delay d and doubles
    // it (the value seen): the next failure comes d, half the value, later.
    for (size_t i = 1; i < changes.size(); i++) {
        const int64_t waited = changes[i].atMs - changes[i - 1].atMs;
        const int64_t expected = int64_t(changes[i - 1].period) * 1000 / 2;
        EXPECT_NEAR(double(waited), double(expected), 1500.0) << "after the delay of " << changes[i - 1].period;
    }
}

// The same refused context with the SIM in flight mode (the modem itself
// still on): a failure plans no retry, so the delay is back at its first
// value instead of growing.
TEST_F(UsbNetCtrl, FlightModePlansNoRetry)
{
    uint16_t periodAfter = 0, highest = 0;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        ASSERT_EQ(gAtSetting.sim[0].flight_mode, 1) << "the radio starts on";
        gAtSetting.sim[0].flight_mode = 0;
        world::rejectActivation(0, 5, 33);
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=3,5"), line("OK"));
        for (int t = 0; t < 20000; t += 250) {
            osiThreadSleep(250);
            const uint16_t now = zorv_usbnet_timer_period();
            highest = now > highest ? now : highest;
        }
        periodAfter = zorv_usbnet_timer_period();
        gAtSetting.sim[0].flight_mode = 1;
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(periodAfter, 2) << "no retry planned: the delay starts over";
    EXPECT_LE(highest, 4) << "at most the one doubling of the failed attempt, never a series";
}

// An IPv6-only context with the translator on, lent to the host: the host's
// IPv4 datagram leaves the module as IPv6 towards the NAT64 prefix, and the
// network's IPv6 answer reaches the host as an IPv4 frame.
TEST_F(UsbNetCtrl, HostIpv4CrossesAnIpv6OnlyContextThroughTheTranslator)
{
    const std::string server = bytes({11, 0, 0, 1}), clat = bytes({192, 0, 0, 2});
    const uint8_t srcPrefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
    const uint8_t wkp[12] = {0, 0x64, 0xff, 0x9b};
    xlattest::Uplink up;
    xlattest::ipv6OnlyContext(&up);
    xlattest::Bytes sent;
    std::string answer;
    auto r = run([&] {
        vfs_mkdir("/config", 0777);
        xlattest::configure(false);
        zorv_netdev_init();
        unsigned in = 0;
        uint8_t out = 0;
        ASSERT_NO_FATAL_FAILURE(plugEcmHost(&in, &out));
        activateContext1("IPV6");
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        ip6_addr_t prefix;
        memcpy(prefix.addr, srcPrefix, 16);
        ip6_addr_clear_zone(&prefix);
        LOCK_TCPIP_CORE();
        const uint32_t set = zv_xlat_set_src_prefix_len(getGprsNetIf(0, 1), &prefix, 64, 0);
        UNLOCK_TCPIP_CORE();
        ASSERT_EQ(set, 0u);
        ASSERT_EQ(zv_xlat_get_enable(), 1);
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return netdevSessionNetif() != nullptr; }));
        const size_t before = up.count();
        {
            sim::HostAllocScope host;
            sim::usb::hostIn(in);
            sim::usb::hostOut(out, udpFrame(clat, 7777, "ping464", server));
        }
        ASSERT_TRUE(waitFor([&] { return up.count() > before; }));
        const xlattest::Bytes got = up.at(before);
        {
            sim::HostAllocScope host;
            sent = got;
        }
        if (got.size() < 48 || (got[0] >> 4) != 6)
            return;
        // The answer: addresses and ports swapped, the UDP checksum over the
        // IPv6 pseudo-header.
        std::string reply = "pong";
        xlattest::Bytes p(48 + reply.size());
        p[0] = 0x60;
        xlattest::wr16(&p[4], uint32_t(8 + reply.size()));
        p[6] = 17;
        p[7] = 60;
        memcpy(&p[8], &got[24], 16);
        memcpy(&p[24], &got[8], 16);
        xlattest::wr16(&p[40], xlattest::rd16(&got[42]));
        xlattest::wr16(&p[42], xlattest::rd16(&got[40]));
        xlattest::wr16(&p[44], uint32_t(8 + reply.size()));
        memcpy(&p[48], reply.data(), reply.size());
        std::string pseudo(p.begin() + 8, p.begin() + 40);
        pseudo += bytes({0, 0, 0, int(8 + reply.size()), 0, 0, 0, 17});
        const std::string udp(p.begin() + 40, p.end());
        const uint16_t c = checksum(pseudo + udp, 0, pseudo.size() + udp.size());
        xlattest::wr16(&p[46], c);
        EXPECT_TRUE(sim::modem::packet::sendDownlink(0, 1, {p}));
        for (int i = 0; i < 300 && answer.empty(); i++) {
            osiThreadSleep(10);
            sim::HostAllocScope host;
            answer = sim::usb::hostIn(in);
        }
        EXPECT_EQ(exchange("AT+ZNETDEVCTL=0"), line("OK"));
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    ASSERT_GE(sent.size(), 48u + 7) << "the host's datagram did not leave translated";
    EXPECT_EQ(sent[0] >> 4, 6);
    EXPECT_EQ(sent[6], 17);
    EXPECT_EQ(memcmp(&sent[8], srcPrefix, 8), 0) << "from the advertised prefix";
    EXPECT_EQ(memcmp(&sent[24], wkp, 12), 0) << "to the NAT64 prefix";
    EXPECT_EQ(std::string(sent.begin() + 36, sent.begin() + 40), server);
    EXPECT_EQ(xlattest::rd16(&sent[42]), 7777);
    EXPECT_EQ(std::string(sent.begin() + 48, sent.end()), "ping464");
    ASSERT_GE(answer.size(), 14u + 28u) << "the answer comes back as a frame";
    EXPECT_EQ(answer.substr(0, 14), kHostMac + kDevMac + bytes({8, 0}));
    EXPECT_EQ(answer[14] >> 4, 4) << "as IPv4";
    EXPECT_EQ(answer.substr(14 + 12, 8), server + clat);
    EXPECT_EQ(answer.substr(14 + 20, 2), bytes({7777 >> 8, 7777 & 0xff}));
    EXPECT_EQ(answer.substr(14 + 28), "pong");
}
