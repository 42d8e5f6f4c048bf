/* Fuzzing of the local responders from the USB host's side: DHCP, ARP,
 * neighbour solicitations, DHCPv6 information requests (sound, mutated,
 * cut short or random Ethernet frames, each in a buffer of exactly its
 * size) through the uplink's classifiers into the responders, and router
 * advertisements (likewise) through the downlink's rewrite. The firmware
 * must not stop, no reply may be larger than the device's buffer or
 * smaller than its IP header, and every IPv4 reply's header checksum must
 * hold.
 *
 * The same frames (and UDP datagrams for the network) also go the whole
 * way: over the bulk OUT endpoint of the ECM function into the
 * pass-through session's uplink, with the host reading what comes back.
 * The session must stay lent and a sound datagram must still leave
 * afterwards.
 *   usbnet_responders_fuzz [--gtest_...]   with USBNET_FUZZ_ITERATIONS,
 *   USBNET_UPLINK_FUZZ_ITERATIONS and USBNET_FUZZ_SEED in the environment
 *   (defaults 2000000, 20000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "sim_fuzz_env.h"
#include "../../net/test/net_test_util.h"
#include "../test/usb_host_frames.h"
#include "drv_usb.h"
#include "inet_checksum.h"
#include "netdev.h"
#include "netdev_responders.h"
#include "zorv_usbnet.h"

using namespace nettest;

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

using Bytes = std::vector<uint8_t>;

/* A device that keeps the size and a check of every reply. */
struct Device {
    drvEther_t ether;
    uint8_t buf[2048];
    bool held = false;
    uint32_t replies = 0, tooLarge = 0, tooSmall = 0, badIpv4 = 0;
    std::vector<uint8_t> firstBad;
};
Device *gDev;
drvEthReq_t gReq;

drvEthReq_t *devAlloc(drvEther_t *)
{
    if (gDev->held)
        return nullptr;
    gDev->held = true;
    gReq.payload = reinterpret_cast<drvEthPacket_t *>(gDev->buf);
    gReq.payload_size = sizeof(gDev->buf) - 14;
    return &gReq;
}
void devFree(drvEther_t *, drvEthReq_t *) { gDev->held = false; }
bool devSubmit(drvEther_t *, drvEthReq_t *r, uint32_t size)
{
    gDev->held = false;
    gDev->replies++;
    if (size > r->payload_size)
        gDev->tooLarge++;
    else if (size < 20 + 8 && size != 28)
        gDev->tooSmall++;
    else if (size != 28 /* an ARP reply */ && (r->payload->data[0] >> 4) == 4 && inet_fold(inet_sum(r->payload->data, 20, 0)) != 0 &&
             gDev->badIpv4++ == 0)
        gDev->firstBad.assign(r->payload->data, r->payload->data + (size < 64 ? size : 64));
    return true;
}
void devSetHostMac(drvEther_t *e, const uint8_t *mac) { memcpy(e->host_mac, mac, 6); }

void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

/* Sound frames of each kind the host sends, to mutate. */
Bytes ethernet(unsigned type, const Bytes &body)
{
    Bytes f = {0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88, 0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5, uint8_t(type >> 8), uint8_t(type)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes dhcp(uint8_t type)
{
    Bytes ip(20 + 8 + 236 + 4, 0);
    ip[0] = 0x45, ip[9] = 17;
    put16(ip, 2, unsigned(ip.size() + 16));
    put16(ip, 20, 68), put16(ip, 22, 67);
    ip[28] = 1, ip[29] = 1, ip[30] = 6;
    memcpy(&ip[28 + 28], "\x02\x4B\xB3\xB9\xEB\xE5", 6);
    memcpy(&ip[28 + 236], "\x63\x82\x53\x63", 4);
    const Bytes options = {53, 1, type, 50, 4, 10, 0, 0, 2, 54, 4, 192, 168, 1, 1, 255};
    ip.insert(ip.end(), options.begin(), options.end());
    return ethernet(0x0800, ip);
}

Bytes arp()
{
    Bytes a = {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
    return ethernet(0x0806, a);
}

Bytes ip6(uint8_t next, const Bytes &payload)
{
    Bytes p(40, 0);
    p[0] = 0x60;
    put16(p, 4, unsigned(payload.size()));
    p[6] = next, p[7] = 255;
    p[8] = 0xfe, p[9] = 0x80, p[23] = 2;
    p[24] = 0xff, p[25] = 0x02, p[39] = 1;
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes neighbourSolicitation()
{
    Bytes icmp(24, 0);
    icmp[0] = 135;
    icmp[8] = 0xfe, icmp[9] = 0x80, icmp[23] = 1;
    return ethernet(0x86DD, ip6(58, icmp));
}

Bytes dhcp6Request()
{
    Bytes udp = {0x02, 0x22, 0x02, 0x23, 0, 0, 0, 0, 11, 1, 2, 3, 0, 1, 0, 10, 0, 3, 0, 1, 2, 0, 0, 0xaa, 0xbb, 0xcc,
                 0, 6, 0, 2, 0, 23};
    put16(udp, 4, unsigned(udp.size()));
    return ethernet(0x86DD, ip6(17, udp));
}

Bytes routerAdvertisement()
{
    Bytes icmp(16 + 8 + 32, 0);
    icmp[0] = 134, icmp[4] = 64, icmp[5] = 0xC0;
    icmp[16] = 1, icmp[17] = 1;
    icmp[24] = 3, icmp[25] = 4, icmp[26] = 64, icmp[40] = 0x20, icmp[41] = 0x01;
    return ip6(58, icmp);
}

/* A sound frame, mutated: bytes changed, lengths cut or grown, or random. */
Bytes input(std::mt19937 &rng, bool advertisement)
{
    Bytes f;
    if (advertisement) {
        f = routerAdvertisement();
    } else {
        switch (rng() % 7) {
        case 0: f = dhcp(1); break;
        case 1: f = dhcp(3); break;
        case 2: f = dhcp(uint8_t(rng() % 10)); break;
        case 3: f = arp(); break;
        case 4: f = neighbourSolicitation(); break;
        case 5: f = dhcp6Request(); break;
        default: f.resize(rng() % 400); break;
        }
    }
    const unsigned flips = rng() % 4 == 0 ? 0 : 1 + rng() % 8;
    for (unsigned i = 0; i < flips && !f.empty(); i++)
        f[rng() % f.size()] = uint8_t(rng());
    switch (rng() % 4) {
    case 0: f.resize(rng() % (f.size() + 1)); break;
    case 1: f.resize(f.size() + rng() % 64, uint8_t(rng())); break;
    default: break;
    }
    return f;
}

/* What the uplink does with a host frame, through the responders. */
void uplink(drvEther_t *e, const Bytes &f, struct netif *nif)
{
    const uint8_t *d = f.empty() ? nullptr : f.data();
    const uint32_t size = uint32_t(f.size());
    if (size <= 14)
        return;
    if (isARPPackage(d, size))
        ARP_reply(e, d, size, nif);
    if (isNeighborSolicitationPackage(d, size))
        neighborAdvertisement_reply(e, d, size, nif);
    if (isDhcpPackage(d, size))
        dhcps_reply(e, d, size, nif);
    if (ND6_isDhcp6infoReqPackage(d + 14, size - 14))
        ND6_Dhcp6_Info_req_reply(e, d, size, nif);
    ND6_isRSPackage(d + 14, size - 14);
}

} // namespace

class UsbNetRespondersFuzz : public NetFixture {};

TEST_F(UsbNetRespondersFuzz, HostFramesNeverBreakTheResponders)
{
    const uint32_t iterations = sim::fuzzEnv("USBNET_FUZZ_ITERATIONS", 2000000), seed = sim::fuzzEnv("USBNET_FUZZ_SEED", 1);
    Device dev;
    uint32_t done = 0, rewritten = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct netif *nif = getGprsNetIf(0, 1);
        ASSERT_NE(nif, nullptr);
        gDev = &dev;
        dev.ether.impl.tx_req_alloc = devAlloc;
        dev.ether.impl.tx_req_free = devFree;
        dev.ether.impl.tx_req_submit = devSubmit;
        dev.ether.impl.set_host_mac = devSetHostMac;
        memcpy(dev.ether.dev_mac, "\xfa\x32\x47\x15\xe1\x88", 6);
        std::mt19937 rng(seed);
        for (uint32_t i = 0; i < iterations; i++) {
            const bool advertisement = rng() % 5 == 0;
            Bytes f;
            {
                sim::HostAllocScope host;
                f = input(rng, advertisement);
            }
            if (advertisement) {
                if (ND6_isRAPackage(f.data(), uint32_t(f.size()))) {
                    ND6_RA_reply(f.data(), uint32_t(f.size()));
                    rewritten += f[45] == 0x40;
                }
            } else {
                uplink(&dev.ether, f, nif);
            }
            sim::HostAllocScope host;
            Bytes().swap(f);
            done++;
        }
    });
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    EXPECT_EQ(done, iterations);
    EXPECT_GT(dev.replies, iterations / 20) << "the sound frames were answered";
    EXPECT_GT(rewritten, 0u);
    EXPECT_EQ(dev.tooLarge, 0u);
    EXPECT_EQ(dev.tooSmall, 0u);
    EXPECT_EQ(dev.badIpv4, 0u) << testing::PrintToString(dev.firstBad);
    EXPECT_FALSE(dev.held) << "every transmit request went back";
}

TEST_F(UsbNetRespondersFuzz, HostFramesThroughTheUsbUplink)
{
    const uint32_t iterations = sim::fuzzEnv("USBNET_UPLINK_FUZZ_ITERATIONS", 20000), seed = sim::fuzzEnv("USBNET_FUZZ_SEED", 1);
    uint32_t done = 0;
    uint64_t ulBefore = 0, ulAfter = 0;
    bool lent = false, stillLent = false;
    sim::RunOptions options;
    options.limitMs = 600000 + uint64_t(iterations) * 10;
    auto r = sim::runFirmware(
        [&] {
            ASSERT_TRUE(bringUp());
            zorv_netdev_init();
            drvUsbInit();
            ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS));
            drvUsbEnable(0);
            unsigned in = 0;
            uint8_t out = 0;
            ASSERT_TRUE(usbnettest::plugHost(&in, &out));
            for (int i = 0; i < 100 && !netdevIsConnected(); i++)
                osiThreadSleep(10);
            struct netif *nif = getGprsNetIf(0, 1);
            zorv_usbnet_connect_netif_set(nif, nif);
            netdevNetUp();
            lent = netdevSessionNetif() == nif;
            if (!lent)
                return;
            std::mt19937 rng(seed);
            for (uint32_t i = 0; i < iterations; i++) {
                {
                    sim::HostAllocScope host;
                    Bytes f = input(rng, false);
                    if (rng() % 4 == 0) {
                        const std::string u = usbnettest::udpFrame(
                            usbnettest::bytes({10, 0, 0, 2}), uint16_t(rng()), std::string(rng() % 64, 'u'));
                        f.assign(u.begin(), u.end());
                        for (unsigned k = 0, n = rng() % 3; k < n; k++)
                            f[rng() % f.size()] = uint8_t(rng());
                    }
                    if (!f.empty())
                        sim::usb::hostOut(out, std::string(f.begin(), f.end()));
                    sim::usb::hostIn(in);
                }
                if (i % 8 == 7)
                    osiThreadSleep(1);
                done++;
            }
            osiThreadSleep(50);
            stillLent = netdevSessionNetif() == nif;
            {
                sim::HostAllocScope host;
                ulBefore = sim::modem::packet::stats().ulPackets;
                sim::usb::hostOut(out, usbnettest::udpFrame(usbnettest::bytes({10, 0, 0, 2}), 9, "after the fuzz"));
            }
            osiThreadSleep(50);
            sim::HostAllocScope host;
            ulAfter = sim::modem::packet::stats().ulPackets;
        },
        options);
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    ASSERT_TRUE(lent);
    EXPECT_EQ(done, iterations);
    EXPECT_TRUE(stillLent);
    EXPECT_GT(ulAfter, ulBefore) << "a sound datagram still leaves";
}
