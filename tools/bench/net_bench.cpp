/* Workloads of the packet-data benchmark: N bytes from a firmware TCP
 * socket to an echo server on the host's loopback and back, through the
 * whole path (socket, lwIP, packet-data path, IPC channel 3, modem model,
 * slirp); and, for comparison, a plain memcpy of the same bytes there and
 * back. Prints the wall time and bytes per second of the run; the script
 * next to it runs each workload twice under the emulator's instruction log
 * to get host instructions per byte.
 *   net_bench tcp|memcpy BYTES */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "bench_support.h"
#include "cfw_rpc_api.h"
#include "drv_ps_path.h"
#include "lwip/sockets.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "sim_harness.h"
#include "sim_modem_packet.h"
#include "sim_modem_world.h"
#include "sim_net_peers.h"

namespace {

using bench::bringUp;
using bench::nowSeconds;

size_t gBytes;
bool gOk;
double gStart, gEnd; /* wall time of the transfer alone, without boot and set-up */

struct Sender {
    int sock;
    size_t size;
    osiSemaphore_t *done;
};

void senderMain(void *arg)
{
    auto *s = static_cast<Sender *>(arg);
    static uint8_t chunk[4096];
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = uint8_t(i * 7);
    for (size_t sent = 0; sent < s->size;) {
        const ssize_t n = lwip_send(s->sock, chunk, std::min(sizeof chunk, s->size - sent), 0);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    osiSemaphoreRelease(s->done);
    osiThreadExit();
}

void tcpEcho(uint16_t port)
{
    if (!bringUp())
        return;
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(port);
    memcpy(&to.sin_addr.s_addr, sim::modem::packet::kHostAddress, 4);
    if (lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return;
    gStart = nowSeconds();
    Sender sender{s, gBytes, osiSemaphoreCreate(1, 0)};
    osiThreadCreate("sender", senderMain, &sender, 24, 8192, 4);
    size_t got = 0;
    static uint8_t buf[4096];
    while (got < gBytes) {
        const ssize_t n = lwip_recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    osiSemaphoreAcquire(sender.done);
    gEnd = nowSeconds();
    lwip_close(s);
    gOk = got == gBytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "memcpy") != 0)) {
        fprintf(stderr, "usage: %s tcp|memcpy BYTES\n", argv[0]);
        return 2;
    }
    gBytes = size_t(strtoull(argv[2], nullptr, 0));
    double t0, t1;
    if (strcmp(argv[1], "memcpy") == 0) {
        /* The same bytes copied out and back, as the path's two copies per
         * direction would at the very least. */
        std::vector<uint8_t> a(gBytes, 0x5A), b(gBytes);
        t0 = nowSeconds();
        memcpy(b.data(), a.data(), gBytes);
        memcpy(a.data(), b.data(), gBytes);
        t1 = nowSeconds();
        gOk = a[gBytes / 2] == 0x5A;
    } else {
        sim::modem::world::reset();
        sim::modem::world::install();
        sim::modem::packet::install();
        sim::net::TcpEchoServer server;
        auto r = sim::runFirmware([&] { tcpEcho(server.port()); });
        t0 = gStart;
        t1 = gEnd;
        gOk = gOk && r.finished;
    }
    const double seconds = t1 - t0;
    printf("%s: %zu bytes each way in %.3f s: %.1f Mbit/s each way%s\n", argv[1], gBytes, seconds,
           double(gBytes) * 8 / seconds / 1e6, gOk ? "" : " (FAILED)");
    return gOk ? 0 : 1;
}
