/* Real peers on the host's loopback, reached from firmware sockets through
 * the whole path: socket, lwIP, the packet-data path, IPC channel 3, the
 * modem model and slirp. A peer that goes away while the module still
 * sends costs that connection, not the process. */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lwip/sockets.h"
#include "net_test_sockets.h"
#include "net_test_util.h"
#include "osi_trace.h"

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

/* A host peer that closes as soon as it accepts, while the module goes on
 * sending into the half-closed connection: the host answers those bytes
 * with a reset, and the module's next bytes meet a host socket that is
 * gone. That ends the connection, never the virtual module (a write to
 * such a socket raises SIGPIPE, whose default action ends the process). */
TEST_F(NetLoopback, APeerThatLeftWhileTheModuleSendsEndsOnlyTheConnection)
{
    sim::net::TcpHangUpServer peer;
    ASSERT_NE(peer.port(), 0);
    std::vector<int> sent;
    int endRead = -1;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to = hostPort(peer.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        char none[4];
        endRead = int(lwip_recv(s, none, sizeof none, 0)); /* the peer's end */
        /* How many sends the reset takes to come back depends on the host;
         * two after the first failure show the connection stays ended. */
        int failed = 0;
        for (int i = 0; i < 20 && failed < 3; i++) {
            const int n = int(lwip_send(s, "after the end", 13, 0));
            failed += n < 0 ? 1 : 0;
            {
                sim::HostAllocScope host;
                sent.push_back(n);
            }
            osiThreadSleep(500);
        }
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(endRead, 0) << "the peer's end reached the module";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), 13) << "a half-closed connection still sends";
    const auto firstFailure = std::find_if(sent.begin(), sent.end(), [](int n) { return n < 0; });
    ASSERT_NE(firstFailure, sent.end()) << "the reset never reached the module";
    EXPECT_TRUE(std::all_of(firstFailure, sent.end(), [](int n) { return n < 0; })) << "sent again after the reset";
}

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
        sockaddr_in to = hostPort(server.port());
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

/* Datagrams to a loopback echo server come back whole and in the order
 * sent (nothing else travels on the path meanwhile). */
TEST_F(NetLoopback, UdpDatagramsEcho)
{
    sim::net::UdpEchoServer server;
    struct Result {
        int sent = -1;
        std::vector<uint8_t> got;
    };
    const std::vector<size_t> sizes = {1, 64, 512, 1472};
    std::vector<Result> results(sizes.size());
    sim::modem::packet::Stats st;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to = hostPort(server.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        struct timeval timeout = {2, 0};
        ASSERT_EQ(lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
        for (size_t i = 0; i < sizes.size(); i++) {
            const std::vector<uint8_t> out = pattern(sizes[i], uint32_t(i + 1));
            const int sent = int(lwip_send(s, out.data(), out.size(), 0));
            uint8_t buf[2048];
            const int n = int(lwip_recv(s, buf, sizeof buf, 0));
            sim::HostAllocScope host;
            results[i].sent = sent;
            if (n > 0)
                results[i].got.assign(buf, buf + n);
        }
        lwip_close(s);
        sim::HostAllocScope host;
        st = sim::modem::packet::stats();
    });
    ASSERT_TRUE(r.finished) << "timed out: " << r.timedOut << " panicked: " << r.panicked << " at " << r.upTimeMs;
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(results[i].sent, int(sizes[i]));
        EXPECT_TRUE(results[i].got == pattern(sizes[i], uint32_t(i + 1)));
    }
    EXPECT_EQ(server.datagrams(), sizes.size());
    EXPECT_EQ(st.dlPackets, sizes.size()) << "each answer came back once";
}

/* The interface takes the context's address and DNS servers, and goes away
 * with the context; a second activation reuses its slot. */
TEST_F(NetLoopback, InterfaceFollowsTheContext)
{
    uint32_t addr = 0, dns0 = 0, dns1 = 0;
    bool gone = false, back = false, sameSlot = false;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp(2));
        struct netif *n = getGprsNetIf(0, 2);
        netif_ps_t *ps = netif_ps_of(n);
        ASSERT_NE(ps, nullptr);
        addr = ip4_addr_get_u32(netif_ip4_addr(n));
        dns0 = ip4_addr_get_u32(ip_2_ip4(&ps->dns_server[0][0]));
        dns1 = ip4_addr_get_u32(ip_2_ip4(&ps->dns_server[0][1]));
        osiEvent_t ev = {};
        ev.id = EV_TCPIP_CFW_GPRS_DEACT;
        ev.param1 = 2;
        osiEventSend(netGetTaskID(), &ev);
        gone = waitFor([] { return getGprsNetIf(0, 2) == nullptr; });
        ev.id = EV_TCPIP_CFW_GPRS_ACT;
        osiEventSend(netGetTaskID(), &ev);
        back = waitFor([] { return getGprsNetIf(0, 2) != nullptr; });
        sameSlot = getGprsNetIf(0, 2) == n && n == getGprsGobleNetIf(0, 2);
    });
    ASSERT_TRUE(r.finished);
    const auto world = sim::modem::world::snapshot(0);
    uint32_t want;
    memcpy(&want, world.contexts[2].ipv4.data(), 4);
    EXPECT_EQ(addr, want);
    memcpy(&want, world.contexts[2].dns1.data(), 4);
    EXPECT_EQ(dns0, want);
    memcpy(&want, world.contexts[2].dns2.data(), 4);
    EXPECT_EQ(dns1, want);
    EXPECT_TRUE(gone);
    EXPECT_TRUE(back);
    EXPECT_TRUE(sameSlot);
}

/* A packet the path refuses is a failed send, not a silent loss: the
 * sender sees the error and the counters do not move. */
TEST_F(NetLoopback, RefusedUplinkFailsTheSend)
{
    sim::net::UdpEchoServer server;
    int before = 0, after = 0, err = 0;
    uint32_t failed = 0, ulBytes = 0, ulBytesBefore = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
        int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = hostPort(server.port());
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        before = int(lwip_send(s, "ping", 4, 0));
        ulBytesBefore = ps->u32LwipULSize;
        /* The modem's side of the context goes away under the interface. */
        drvPsIntfClose(ps->pspathIntf);
        after = int(lwip_send(s, "ping", 4, 0));
        err = errno;
        failed = ps->ul_failed;
        ulBytes = ps->u32LwipULSize;
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, 4);
    EXPECT_EQ(after, -1);
    EXPECT_NE(err, 0);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(ulBytes, ulBytesBefore);
}

/* A connection attempt to a host that never answers: SYNs at 0, 3, 6, 9,
 * 12 and 15 s, then the attempt fails about half a second later. */
TEST_F(NetLoopback, UnansweredConnectGivesUpAfterFiveRetransmissions)
{
    static std::vector<uint64_t> synAt;
    synAt.clear();
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const std::vector<uint8_t> &p) {
        const size_t ihl = (p[0] & 0x0F) * 4u;
        if ((p[0] >> 4) == 4 && p[9] == 6 && p.size() >= ihl + 14 && (p[ihl + 13] & 0x02) != 0) {
            synAt.push_back(sim::clock().now() / sim::kTicksPerMs);
            return false; /* nobody there */
        }
        return true;
    });
    int rc = 0;
    uint64_t startMs = 0, failedMs = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = hostPort(9);
        startMs = uint64_t(osiUpTime());
        rc = lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        failedMs = uint64_t(osiUpTime());
        lwip_close(s);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(synAt.size(), 6u);
    for (size_t i = 0; i < synAt.size(); i++)
        EXPECT_NEAR(double(synAt[i] - synAt[0]), double(i * 3000), 600.0) << i;
    EXPECT_GT(failedMs - startMs, 15000u);
    EXPECT_LT(failedMs - startMs, 16600u);
}

namespace {

/* Everything waiting in the trace buffers, taken as a debug port takes it. */
std::string drainTrace()
{
    sim::HostAllocScope host;
    std::string out;
    osiTraceSetOutputEnable(true);
    osiTraceSetFastFetch(true);
    for (osiBuffer_t b = osiTraceBufFetch(); b.size != 0; b = osiTraceBufFetch()) {
        out.append(static_cast<const char *>(b.ptr), b.size);
        osiTraceBufHandled();
    }
    osiTraceSetFastFetch(false);
    return out;
}

constexpr char kPacketFormat[] = "packet len=%u %*s";

/* The packet records of a trace stream: {length, the bytes shown}. */
std::vector<std::pair<uint32_t, std::string>> packetRecords(const std::string &stream)
{
    const unsigned tag = OSI_TRACE_TAG_LEVEL(OSI_MAKE_LOG_TAG('L', 'W', 'I', 'P'), OSI_LOG_LEVEL_DEBUG);
    const size_t textBytes = (sizeof kPacketFormat + 3) & ~size_t(3);
    std::vector<std::pair<uint32_t, std::string>> found;
    auto u8 = [&](size_t at) { return uint8_t(stream[at]); };
    auto u32 = [&](size_t at) { return uint32_t(u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16 | uint32_t(u8(at + 3)) << 24); };
    for (size_t at = 0; at + 12 <= stream.size();) {
        const size_t end = at + 4 + (size_t(u8(at + 1)) << 8 | u8(at + 2));
        if (u8(at) != OSI_TRACE_SYNC || end > stream.size())
            break;
        const size_t body = at + 12;
        if (u32(at + 8) == tag && body + textBytes + 10 <= end &&
            stream.compare(body, sizeof kPacketFormat, kPacketFormat, sizeof kPacketFormat) == 0) {
            const size_t args = body + textBytes;
            const size_t shown = u8(args + 8) | size_t(u8(args + 9)) << 8;
            if (args + 10 + shown <= end)
                found.emplace_back(u32(args), stream.substr(args + 10, shown));
        }
        at = end;
    }
    return found;
}

} // namespace

/* A packet's trace is one binary record of its length and headers: what a
 * user sends (here a password) never reaches the trace, in either
 * direction. */
TEST_F(NetLoopback, PacketTracesCarryNoPayload)
{
    sim::net::UdpEchoServer server;
    std::string traces;
    const char secret[] = "PASS hunter2-secret";
    int echoed = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        drainTrace(); /* the start-up's records */
        int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = hostPort(server.port());
        lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        struct timeval timeout = {2, 0};
        lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        lwip_send(s, secret, sizeof secret - 1, 0);
        char buf[64];
        echoed = int(lwip_recv(s, buf, sizeof buf, 0));
        lwip_close(s);
        traces = drainTrace();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(echoed, int(sizeof secret - 1));
    EXPECT_EQ(traces.find("hunter2"), std::string::npos);
    int udpPackets = 0;
    for (const auto &[length, shown] : packetRecords(traces)) {
        /* An IPv4 header of 20 bytes and the two ports, nothing more. */
        if (length == 47 && shown.size() == 24 && uint8_t(shown[0]) == 0x45 && shown[9] == 17)
            udpPackets++;
    }
    EXPECT_EQ(udpPackets, 2) << "the datagram out and its echo back";
}
