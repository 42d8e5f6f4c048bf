/* Real peers on the host's loopback, reached from firmware sockets through
 * the whole path: socket, lwIP, the packet-data path, IPC channel 3, the
 * modem model and slirp. */
#include "lwip/sockets.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

struct Sender {
    int sock;
    const uint8_t *data;
    size_t size;
    size_t sent = 0;
    osiSemaphore_t *done;
};

void senderMain(void *arg)
{
    auto *s = static_cast<Sender *>(arg);
    while (s->sent < s->size) {
        const size_t chunk = std::min<size_t>(s->size - s->sent, 4096);
        const ssize_t n = lwip_send(s->sock, s->data + s->sent, chunk, 0);
        if (n <= 0)
            break;
        s->sent += size_t(n);
    }
    osiSemaphoreRelease(s->done);
    osiThreadExit();
}

} // namespace

class NetLoopback : public NetFixture {};

/* One megabyte out to a loopback echo server and back: every byte arrives,
 * in order, in both directions. */
TEST_F(NetLoopback, TcpMegabyteEchoesWhole)
{
    constexpr size_t kSize = 1 << 20;
    sim::net::TcpEchoServer server;
    const std::vector<uint8_t> out = pattern(kSize, 0x5eed);
    std::vector<uint8_t> back;
    size_t sent = 0;
    int connectRc = -1;
    sim::modem::packet::Stats st;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(server.port());
        to.sin_addr.s_addr = ip_2_ip4(&static_cast<const ip_addr_t &>(hostAddress()))->addr;
        connectRc = lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        ASSERT_EQ(connectRc, 0);
        Sender sender{s, out.data(), kSize, 0, osiSemaphoreCreate(1, 0)};
        osiThreadCreate("sender", senderMain, &sender, 24, 8192, 4);
        std::vector<uint8_t> got;
        got.reserve(kSize);
        uint8_t buf[4096];
        while (got.size() < kSize) {
            const ssize_t n = lwip_recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        osiSemaphoreAcquire(sender.done);
        lwip_close(s);
        sim::HostAllocScope host;
        back = got;
        sent = sender.sent;
        st = sim::modem::packet::stats();
    });
    ASSERT_TRUE(r.finished) << "timed out: " << r.timedOut << " panicked: " << r.panicked;
    EXPECT_EQ(sent, kSize);
    ASSERT_EQ(back.size(), kSize);
    EXPECT_TRUE(back == out) << "the echoed bytes differ";
    EXPECT_GE(server.echoed(), kSize);
    EXPECT_GT(st.ulPackets, kSize / 1460);
}
