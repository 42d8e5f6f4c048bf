/* Workloads of the USB network benchmark: N bytes of UDP datagrams (1400
 * bytes each) from a USB host (the test, on the controller model) through
 * the ECM function, the USB Ethernet core, the pass-through session, the
 * packet-data path, the modem model and slirp to an echo server on the
 * host's loopback, and back as frames to the host, eight datagrams in
 * flight. Prints frames per second (both directions counted) and bytes per
 * second; the script next to it runs the workload twice under the
 * emulator's instruction log to get host instructions per byte.
 *   usbnet_bench BYTES */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <string>

#include "bench_support.h"
#include "cfw_rpc_api.h"
#include "drv_ps_path.h"
#include "drv_usb.h"
#include "net_thread.h"
#include "netdev.h"
#include "netif_ps.h"
#include "sim_harness.h"
#include "sim_modem_packet.h"
#include "sim_modem_world.h"
#include "sim_net_peers.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "zorv_usbnet.h"

namespace {

using bench::bringUp;
using bench::nowSeconds;
using sim::usb::control;

constexpr size_t kPayload = 1400;
constexpr unsigned kWindow = 8;

size_t gBytes;
bool gOk;
double gStart, gEnd;
unsigned long gFramesUp, gFramesDown, gResent;

std::string udpFrame(uint16_t port, const std::string &payload)
{
    static const unsigned char head[] = {0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88, 0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5, 8, 0};
    std::string ip = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 2, 2};
    size_t total = 28 + payload.size();
    ip[2] = char(total >> 8);
    ip[3] = char(total);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(uint8_t(ip[i]) << 8 | uint8_t(ip[i + 1]));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = char(~sum >> 8);
    ip[11] = char(~sum);
    std::string udp = {0x15, char(0xb3), char(port >> 8), char(port & 0xff), char((8 + payload.size()) >> 8),
                       char((8 + payload.size()) & 0xff), 0, 0};
    return std::string(reinterpret_cast<const char *>(head), sizeof head) + ip + udp + payload;
}

void usbEcho(uint16_t port)
{
    if (!bringUp())
        return;
    drvUsbInit();
    drvUsbSetWorkMode(DRV_USB_ECM_AND_SERIALS);
    drvUsbEnable(0);
    unsigned in = 0;
    uint8_t out = 0;
    std::string frame;
    {
        sim::HostAllocScope host;
        for (int i = 0; i < 100 && !sim::usb::attached(); i++)
            osiThreadSleep(1);
        sim::usb::busReset(sim::usb::Speed::High);
        osiThreadSleep(10);
        control(sim::usb::setupPacket(0x00, 5, 5, 0, 0));
        std::string cfg = control(sim::usb::setupPacket(0x80, 6, 0x0200, 0, 512)).data;
        control(sim::usb::setupPacket(0x00, 9, 1, 0, 0));
        if (cfg.size() < 9 + 79)
            return;
        in = uint8_t(cfg[9 + 67]) & 15;
        out = uint8_t(cfg[9 + 74]);
        control(sim::usb::setupPacket(0x01, 11, 1, 1, 0));
        frame = udpFrame(port, std::string(kPayload, 'u'));
    }
    for (int i = 0; i < 500 && !netdevIsConnected(); i++)
        osiThreadSleep(10);
    zorv_usbnet_connect_netif_set(getGprsNetIf(0, 1), nullptr);
    netdevNetUp();
    if (netdevSessionNetif() == nullptr)
        return;
    const unsigned long datagrams = (gBytes + kPayload - 1) / kPayload;
    unsigned long sent = 0, echoed = 0;
    unsigned idle = 0;
    gStart = nowSeconds();
    while (echoed < datagrams) {
        sim::HostAllocScope host;
        while (sent < datagrams && sent - echoed < kWindow) {
            sim::usb::hostOut(out, frame);
            sent++;
        }
        size_t before = echoed;
        for (const std::string &chunk : sim::usb::hostInChunks(in))
            if (chunk.size() == frame.size())
                echoed++;
        sim::usb::hostIn(in);
        if (echoed == before && ++idle > 200) {
            /* A datagram lost on the way (slirp drops under load): its
             * place in the window is given again. */
            gResent += sent - echoed;
            sent = echoed;
            idle = 0;
        } else if (echoed != before) {
            idle = 0;
        }
        osiThreadSleep(1);
    }
    gEnd = nowSeconds();
    gFramesUp = sent + gResent;
    gFramesDown = echoed;
    gOk = true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s BYTES\n", argv[0]);
        return 2;
    }
    gBytes = size_t(strtoull(argv[1], nullptr, 0));
    sim::modem::world::reset();
    sim::modem::world::install();
    sim::modem::packet::install();
    sim::net::UdpEchoServer server;
    auto r = sim::runFirmware([&] { usbEcho(server.port()); });
    gOk = gOk && r.finished;
    const double seconds = gEnd - gStart;
    printf("usb: %zu bytes each way in %.3f s: %.0f frames/s (%lu up, %lu down, %lu sent again), "
           "%.1f Mbit/s each way%s\n",
           gBytes, seconds, double(gFramesUp + gFramesDown) / seconds, gFramesUp, gFramesDown, gResent,
           double(gFramesDown * kPayload) * 8 / seconds / 1e6, gOk ? "" : " (FAILED)");
    return gOk ? 0 : 1;
}
