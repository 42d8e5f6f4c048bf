/* The event-style socket API: a socket's owner learns of its connection,
 * acknowledged data, arriving data and close as events on its own thread. */
#include <algorithm>

#include "cfw_socket.h"
#include "lwip/sockets.h"
#include "net_test_sockets.h"
#include "net_test_util.h"
#include "sockets_ext.h"

using namespace nettest;

namespace {

/* The next socket event of the calling thread, or id 0 after `ms`. */
osiEvent_t nextEvent(uint32_t ms = 3000)
{
    osiEvent_t ev = {};
    const int64_t end = osiUpTime() + ms;
    while (osiUpTime() < end) {
        if (osiEventTryWait(osiThreadCurrent(), &ev, uint32_t(end - osiUpTime())) && ev.id != 0)
            return ev;
    }
    return osiEvent_t{};
}

struct Seen {
    uint32_t id, p1, p2, p3;
};

} // namespace

class NetEventSocket : public NetFixture {};

/* Connect, send, the echo, close: each step reaches the owner. */
TEST_F(NetEventSocket, TcpLifeAsEvents)
{
    sim::net::TcpEchoServer server;
    std::vector<Seen> seen;
    uint32_t connectRc = 1;
    int sent = -1, got = -1, secondClose = 0, sock = 0;
    char echo[16] = {};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        auto keep = [&](const osiEvent_t &ev) {
            sim::HostAllocScope host;
            seen.push_back({ev.id, ev.param1, ev.param2, ev.param3});
        };
        sock = CFW_TcpipSocketEX(AF_INET, SOCK_STREAM, 0, nullptr, 0xC0FFEE);
        sockaddr_in to = hostPort(server.port());
        connectRc = CFW_TcpipSocketConnect(sock, &to, sizeof to);
        keep(nextEvent()); /* connected */
        sent = CFW_TcpipSocketSend(sock, "hello", 5, 0);
        /* acknowledged, then the echo is there (in either order) */
        keep(nextEvent());
        keep(nextEvent());
        got = CFW_TcpipSocketRecv(sock, echo, sizeof echo, 0);
        CFW_TcpipSocketClose(sock);
        keep(nextEvent(100)); /* close done, already queued */
        secondClose = CFW_TcpipSocketClose(sock);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(connectRc, 0u);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(got, 5);
    EXPECT_STREQ(echo, "hello");
    EXPECT_EQ(secondClose, -1);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].id, uint32_t(EV_CFW_TCPIP_SOCKET_CONNECT_RSP));
    std::vector<uint32_t> middle = {seen[1].id, seen[2].id};
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, (std::vector<uint32_t>{EV_CFW_TCPIP_SOCKET_SEND_RSP, EV_CFW_TCPIP_REV_DATA_IND}));
    for (int i : {1, 2})
        EXPECT_EQ(seen[size_t(i)].p2, 5u) << "5 bytes acknowledged, 5 bytes to read";
    EXPECT_EQ(seen[3].id, uint32_t(EV_CFW_TCPIP_SOCKET_CLOSE_RSP));
    for (const Seen &s : seen) {
        EXPECT_EQ(s.p1, uint32_t(sock));
        EXPECT_EQ(s.p3, 0xC0FFEEu);
    }
}

/* A connect to a closed port returns 0 at once and then reports the error,
 * never "connected". */
TEST_F(NetEventSocket, RefusedConnectReportsAnError)
{
    uint32_t rc = 1;
    Seen first{}, second{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        uint16_t closedPort;
        {
            sim::HostAllocScope host;
            sim::net::TcpEchoServer gone; /* a port that was just free */
            closedPort = gone.port();
        }
        int s = CFW_TcpipSocketEX(AF_INET, SOCK_STREAM, 0, nullptr, 7);
        sockaddr_in to = hostPort(closedPort);
        rc = CFW_TcpipSocketConnect(s, &to, sizeof to);
        osiEvent_t a = nextEvent(), b = nextEvent(500);
        first = {a.id, a.param1, a.param2, a.param3};
        second = {b.id, b.param1, b.param2, b.param3};
        CFW_TcpipSocketClose(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(first.id, uint32_t(EV_CFW_TCPIP_ERR_IND));
    EXPECT_NE(first.p2, 0u);
    EXPECT_EQ(second.id, 0u) << "nothing after the error";
}

/* A datagram connect that fails is not reported as connected; one that
 * works is, at once. Two datagrams before the owner looks: one event with
 * their sum. */
TEST_F(NetEventSocket, DatagramConnectAndCoalescedArrivals)
{
    sim::net::UdpEchoServer server;
    uint32_t badRc = 0, goodRc = 1;
    Seen afterBad{}, afterGood{}, data{};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        int s = CFW_TcpipSocketEX(AF_INET, SOCK_DGRAM, 0, nullptr, 9);
        sockaddr_in to = hostPort(server.port());
        badRc = CFW_TcpipSocketConnect(s, &to, 3); /* not an address */
        osiEvent_t a = nextEvent(200);
        goodRc = CFW_TcpipSocketConnect(s, &to, sizeof to);
        osiEvent_t b = nextEvent(200);
        CFW_TcpipSocketSend(s, "0123456789", 10, 0);
        CFW_TcpipSocketSend(s, "abcdef", 6, 0);
        waitFor([s] { return lwip_getRecvAvailSize(s) >= 16; }, 2000);
        osiEvent_t c = nextEvent(200);
        afterBad = {a.id, a.param1, a.param2, a.param3};
        afterGood = {b.id, b.param1, b.param2, b.param3};
        data = {c.id, c.param1, c.param2, c.param3};
        CFW_TcpipSocketClose(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(badRc, 0xFFFFFFFFu);
    EXPECT_EQ(afterBad.id, 0u);
    EXPECT_EQ(goodRc, 0u);
    EXPECT_EQ(afterGood.id, uint32_t(EV_CFW_TCPIP_SOCKET_CONNECT_RSP));
    EXPECT_EQ(data.id, uint32_t(EV_CFW_TCPIP_REV_DATA_IND));
    EXPECT_EQ(data.p2, 16u);
}

/* The context goes down under a connected socket: the owner hears of the
 * lost bearer first, then of the aborted connection. */
TEST_F(NetEventSocket, ContextDownLosesTheBearer)
{
    sim::net::TcpEchoServer server;
    Seen connected{}, lost{}, after{};
    socket_status_t status = CFW_SOCKET_NONE;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        int s = CFW_TcpipSocketEX(AF_INET, SOCK_STREAM, 0, nullptr, 3);
        sockaddr_in to = hostPort(server.port());
        CFW_TcpipSocketConnect(s, &to, sizeof to);
        osiEvent_t a = nextEvent();
        osiEvent_t ev = {};
        ev.id = EV_TCPIP_CFW_GPRS_DEACT;
        ev.param1 = 1;
        osiEventSend(netGetTaskID(), &ev);
        osiEvent_t b = nextEvent();
        status = CFW_TcpipSocketStatus(s);
        osiEvent_t c = nextEvent();
        connected = {a.id, a.param1, a.param2, a.param3};
        lost = {b.id, b.param1, b.param2, b.param3};
        after = {c.id, c.param1, c.param2, c.param3};
        CFW_TcpipSocketClose(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(connected.id, uint32_t(EV_CFW_TCPIP_SOCKET_CONNECT_RSP));
    EXPECT_EQ(lost.id, uint32_t(EV_CFW_TCPIP_BEARER_LOSING_IND));
    EXPECT_EQ(status, CFW_SOCKET_BEARER_LOSING);
    EXPECT_EQ(after.id, uint32_t(EV_CFW_TCPIP_ERR_IND));
    EXPECT_EQ(int32_t(after.p2), int32_t(ERR_ABRT));
}
