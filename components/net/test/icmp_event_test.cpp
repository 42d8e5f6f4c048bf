/* Echo replies and bearer loss as events of the event-style sockets: a
 * reply to a request a raw socket sent reaches that socket (whose number
 * the request carried), as {5029, the sender's value, identifier << 16 |
 * sequence}; a reply that names no raw socket, a number above 15, a socket
 * that sent no such request, or comes from another peer or carries a bad
 * checksum gives nothing; a datagram socket bound to an interface's address
 * learns that its bearer is gone when the interface goes. */
#include <algorithm>
#include <atomic>

#include "cfw_socket.h"
#include "lwip/sockets.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

osiEvent_t nextEvent(uint32_t ms)
{
    osiEvent_t ev = {};
    const int64_t end = osiUpTime() + ms;
    while (osiUpTime() < end) {
        if (osiEventTryWait(osiThreadCurrent(), &ev, uint32_t(end - osiUpTime())) && ev.id != 0)
            return ev;
    }
    return osiEvent_t{};
}

uint16_t checksum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

/* An IPv4 echo reply from `from` (the host) to `to` naming `socket`. */
Bytes echoReply(const uint8_t to[4], uint32_t socket, uint32_t value, uint16_t id, uint16_t seq, bool badSum = false,
                const uint8_t *from = sim::modem::packet::kHostAddress)
{
    Bytes icmp(16 + 8);
    icmp[0] = 0; /* echo reply */
    icmp[4] = uint8_t(id >> 8);
    icmp[5] = uint8_t(id);
    icmp[6] = uint8_t(seq >> 8);
    icmp[7] = uint8_t(seq);
    memcpy(&icmp[8], &value, 4); /* the sender's byte order */
    memcpy(&icmp[12], &socket, 4);
    uint16_t s = checksum(icmp.data(), icmp.size());
    if (badSum)
        s ^= 0x0101;
    icmp[2] = uint8_t(s >> 8);
    icmp[3] = uint8_t(s);
    Bytes p(20 + icmp.size());
    p[0] = 0x45;
    p[2] = uint8_t((20 + icmp.size()) >> 8);
    p[3] = uint8_t(20 + icmp.size());
    p[8] = 64;
    p[9] = 1;
    memcpy(&p[12], from, 4);
    memcpy(&p[16], to, 4);
    const uint16_t hs = checksum(p.data(), 20);
    p[10] = uint8_t(hs >> 8);
    p[11] = uint8_t(hs);
    std::copy(icmp.begin(), icmp.end(), p.begin() + 20);
    return p;
}

struct Seen {
    uint32_t id, p1, p2, p3;
};

} // namespace

class NetIcmpEvents : public NetFixture {};

TEST_F(NetIcmpEvents, EchoReplyReachesTheRawSocketThatAsked)
{
    std::vector<Seen> seen;
    int raw = 0, silent = 0, udp = 0;
    sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const Bytes &p) {
        return !(p.size() > 20 && p[9] == 1); /* the test answers echo requests itself */
    });
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        raw = CFW_TcpipSocketEX(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0xAB);
        silent = CFW_TcpipSocketEX(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0xEF);
        udp = CFW_TcpipSocketEX(AF_INET, SOCK_DGRAM, 0, nullptr, 0xCD);
        ASSERT_GT(raw, 0);
        ASSERT_GT(silent, 0);
        ASSERT_GT(udp, 0);
        uint8_t me[4];
        memcpy(me, &netif_ip4_addr(getGprsNetIf(0, 1))->addr, 4);
        /* The request: identifier 0x0102 to the host, naming the socket. */
        uint8_t request[16 + 8] = {8, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
        const uint32_t number = uint32_t(raw);
        memcpy(request + 12, &number, 4);
        const uint16_t sum = checksum(request, sizeof request);
        request[2] = uint8_t(sum >> 8);
        request[3] = uint8_t(sum);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        memcpy(&to.sin_addr.s_addr, sim::modem::packet::kHostAddress, 4);
        ASSERT_EQ(CFW_TcpipSocketSendto(raw, request, sizeof request, 0, &to, sizeof to), sizeof request);
        const uint8_t stranger[4] = {203, 0, 113, 9};
        ASSERT_TRUE(sim::modem::packet::sendDownlink(
            0, 1,
            {echoReply(me, 16, 1, 0x0102, 1), echoReply(me, uint32_t(udp), 2, 0x0102, 2),
             echoReply(me, uint32_t(raw), 3, 0x0102, 3, true),
             echoReply(me, uint32_t(raw), 4, 0x0102, 4, false, stranger), /* another peer */
             echoReply(me, uint32_t(raw), 5, 0x0999, 5),                  /* another identifier */
             echoReply(me, uint32_t(silent), 6, 0x0102, 6),               /* a socket that asked nothing */
             echoReply(me, uint32_t(raw), 0x11223344, 0x0102, 0x0304)}));
        for (osiEvent_t ev = nextEvent(2000); ev.id != 0; ev = nextEvent(500)) {
            if (ev.id == EV_CFW_TCPIP_REV_DATA_IND)
                continue; /* the raw socket also reads the reply */
            sim::HostAllocScope host;
            seen.push_back({ev.id, ev.param1, ev.param2, ev.param3});
        }
        CFW_TcpipSocketClose(raw);
        CFW_TcpipSocketClose(silent);
        CFW_TcpipSocketClose(udp);
    });
    sim::modem::packet::setUplinkTap(nullptr);
    ASSERT_TRUE(r.finished);
    std::vector<Seen> echo;
    for (const Seen &s : seen) {
        if (s.id == EV_CFW_TCPIP_ICMP_ECHO_REPLY_IND)
            echo.push_back(s);
    }
    std::vector<uint32_t> values;
    for (const Seen &s : echo)
        values.push_back(s.p1);
    ASSERT_EQ(values, std::vector<uint32_t>{0x11223344u}) << "only the reply to the request gives an event";
    EXPECT_EQ(echo[0].p2, 0x01020304u);
    EXPECT_EQ(echo[0].p3, 0xABu);
}

TEST_F(NetIcmpEvents, DatagramSocketLearnsItsBearerIsGone)
{
    std::vector<Seen> seen;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        const int udp = CFW_TcpipSocketEX(AF_INET, SOCK_DGRAM, 0, nullptr, 0x55);
        ASSERT_GT(udp, 0);
        sockaddr_in local = {};
        local.sin_len = sizeof local;
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = netif_ip4_addr(getGprsNetIf(0, 1))->addr;
        ASSERT_EQ(CFW_TcpipSocketBind(udp, &local, sizeof local), 0u);
        TCPIP_netif_destory(1, 0);
        for (osiEvent_t ev = nextEvent(1000); ev.id != 0; ev = nextEvent(200)) {
            sim::HostAllocScope host;
            seen.push_back({ev.id, ev.param1, ev.param2, ev.param3});
        }
        EXPECT_EQ(CFW_TcpipSocketStatus(udp), CFW_SOCKET_BEARER_LOSING);
        CFW_TcpipSocketClose(udp);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, uint32_t(EV_CFW_TCPIP_BEARER_LOSING_IND));
    EXPECT_EQ(seen[0].p3, 0x55u);
}

/* A BSD datagram socket blocked in a read on the context's address is
 * woken when the interface goes: the read returns an empty datagram from no
 * address at once (not at its time-out), and the socket stays usable. */
namespace {

struct Reader {
    int socket = -1;
    int got = -2;
    uint16_t fromPort = 1;
    bool fromNoAddress = false;
    int64_t returnedMs = -1;
    std::atomic<bool> done{false};
};

void readerMain(void *arg)
{
    auto *r = static_cast<Reader *>(arg);
    char buf[64];
    sockaddr_in from = {};
    socklen_t len = sizeof from;
    r->got = int(lwip_recvfrom(r->socket, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len));
    r->returnedMs = osiUpTime();
    r->fromPort = lwip_ntohs(from.sin_port);
    r->fromNoAddress = from.sin_addr.s_addr == 0;
    r->done = true;
    osiThreadExit();
}

} // namespace

TEST_F(NetIcmpEvents, BlockedDatagramReadWokenWhenItsAddressGoes)
{
    Reader reader;
    int64_t goneAtMs = 0;
    bool blocked = false;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        reader.socket = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        int timeout = 30000;
        lwip_setsockopt(reader.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in local = {};
        local.sin_len = sizeof local;
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = netif_ip4_addr(getGprsNetIf(0, 1))->addr;
        ASSERT_EQ(lwip_bind(reader.socket, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        osiThreadCreate("reader", readerMain, &reader, 24, 4096, 4);
        osiThreadSleep(100);
        blocked = !reader.done;
        goneAtMs = osiUpTime();
        TCPIP_netif_destory(1, 0);
        waitFor([&] { return reader.done.load(); }, 1000);
        lwip_close(reader.socket);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(blocked);
    EXPECT_EQ(reader.got, 0);
    EXPECT_EQ(reader.fromPort, 0);
    EXPECT_TRUE(reader.fromNoAddress);
    EXPECT_LT(reader.returnedMs - goneAtMs, 100) << "the read waited for its time-out";
}
