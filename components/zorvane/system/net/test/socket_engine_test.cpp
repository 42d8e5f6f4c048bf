/* The socket engine against a TCP echo server on the host's loopback: a
 * non-blocking connect reported by the monitor, the echo reported readable
 * and read, the peer's close reported with its TCP state; a watch armed
 * while the monitor sleeps in select wakes it at once (the select release),
 * not at its one-second time-out; and the calls' checks. */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string.h>
#include <vector>

#include "../../../../net/test/net_test_util.h"
#include "lwip/sockets.h"
#include "sim_modem_packet.h"
#include "sim_test_dns.h"
#include "sim_net_peers.h"
#include "zv_socket.h"

using namespace nettest;

namespace {

struct Seen {
    int sock;
    int event;
    int code;
    int64_t atMs;
};

std::mutex gSeenLock;
std::vector<Seen> gSeen;

void onEvent(int sock, int event, int code)
{
    const int64_t now = osiUpTime();
    sim::HostAllocScope host;
    std::lock_guard<std::mutex> l(gSeenLock);
    gSeen.push_back({sock, event, code, now});
}

bool seen(int sock, int event, Seen *out = nullptr)
{
    std::lock_guard<std::mutex> l(gSeenLock);
    for (const Seen &s : gSeen) {
        if (s.sock == sock && s.event == event) {
            if (out != nullptr)
                *out = s;
            return true;
        }
    }
    return false;
}

class ZvSocketEngine : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        gSeen.clear();
    }
};

std::string hostText()
{
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", sim::modem::packet::kHostAddress[0],
             sim::modem::packet::kHostAddress[1], sim::modem::packet::kHostAddress[2],
             sim::modem::packet::kHostAddress[3]);
    return text;
}

/* Runs the calling thread's event loop (where resolver answers arrive)
 * until `done`. */
template <typename F>
bool pumpUntil(F done, int rounds = 100)
{
    for (int i = 0; i < rounds && !done(); i++) {
        osiEvent_t ev;
        osiEventTryWait(osiThreadCurrent(), &ev, 50);
    }
    return done();
}

} // namespace

/* Connect by name: the context's resolver answers on the connecting
 * thread, the connect goes on from there; a name that does not exist is
 * reported as a failed resolution. */
TEST_F(ZvSocketEngine, ConnectByName)
{
    sim::net::TcpEchoServer server;
    /* The context's DNS server: "echo.test" is the host,
     * any other name does not exist. */
    sim::testdns::serve('e');
    int goodRc = 0, goodErr = 0, badRc = 0;
    int good = 0, bad = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zv_socket_engine_start();
        good = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        bad = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        zv_socket_select(good, 0x17, onEvent);
        zv_socket_select(bad, 0x17, onEvent);
        goodRc = zv_socket_connect(good, "echo.test", server.port());
        goodErr = zv_socket_get_last_errno(good);
        badRc = zv_socket_connect(bad, "nowhere.test", server.port());
        // A denied name ends after the resolver's schedule (seconds of
        // virtual time), not at its first error answer.
        EXPECT_TRUE(pumpUntil(
            [&] { return seen(good, ZV_SOCKET_EVENT_CONNECT) && seen(bad, ZV_SOCKET_EVENT_CONNECT); }, 1200));
        zv_socket_close(good);
        zv_socket_close(bad);
    });
    sim::testdns::stop();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(goodRc, -1);
    EXPECT_EQ(goodErr, ZV_SOCKET_ERR_WOULDBLOCK) << "waits for the resolver";
    EXPECT_EQ(badRc, -1);
    Seen g = {}, b = {};
    ASSERT_TRUE(seen(good, ZV_SOCKET_EVENT_CONNECT, &g));
    ASSERT_TRUE(seen(bad, ZV_SOCKET_EVENT_CONNECT, &b));
    EXPECT_EQ(g.code, 0) << "resolved and connected";
    EXPECT_EQ(b.code, ZV_SOCKET_ERR_DNS);
}

TEST_F(ZvSocketEngine, ConnectEchoAndPeerClose)
{
    sim::net::TcpEchoServer server;
    const std::string host = hostText();
    int connectRc = 0, errAfterConnect = 0, sent = -1, got = -1, connected = -1, readAfterClose = -1;
    int closeRc = -1, stateCode = -1, peerRc = -1, peerPort = 0, peerOfNoSocket = 0;
    uint32_t peerAddr[4] = {};
    char echo[16] = {};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zv_socket_engine_start();
        const int s = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(s, 0);
        zv_socket_select(s, 0x17, onEvent);
        connectRc = zv_socket_connect(s, host.c_str(), server.port());
        errAfterConnect = zv_socket_get_last_errno(s);
        ASSERT_TRUE(waitFor([&] { return seen(s, ZV_SOCKET_EVENT_CONNECT); }));
        connected = zv_socket_get_connect_num(0);
        peerRc = zv_socket_get_peername(zv_socket_get_fd(s), peerAddr, &peerPort);
        peerOfNoSocket = zv_socket_get_peername(15, peerAddr + 1, &peerPort);
        sent = zv_socket_send(s, "hello", 5);
        ASSERT_TRUE(waitFor([&] { return seen(s, ZV_SOCKET_EVENT_READ); }));
        got = zv_socket_read(s, echo, sizeof echo);
        // Our side ends: the echo server closes too, which the monitor reports.
        zv_socket_shutdown(s, 1);
        Seen closed = {};
        ASSERT_TRUE(waitFor([&] { return seen(s, ZV_SOCKET_EVENT_CLOSE, &closed); }));
        stateCode = closed.code;
        char rest[4];
        readAfterClose = zv_socket_read(s, rest, sizeof rest);
        closeRc = zv_socket_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(connectRc, -1);
    EXPECT_EQ(errAfterConnect, ZV_SOCKET_ERR_WOULDBLOCK) << "connect in progress";
    Seen c = {};
    ASSERT_TRUE(seen(gSeen.front().sock, ZV_SOCKET_EVENT_CONNECT, &c));
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(peerRc, 0);
    EXPECT_EQ(peerPort, int(server.port()));
    const uint8_t *h = sim::modem::packet::kHostAddress;
    EXPECT_EQ(peerAddr[0], uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]);
    EXPECT_EQ(peerOfNoSocket, ZV_SOCKET_ERR_PARAM);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(got, 5);
    EXPECT_STREQ(echo, "hello");
    EXPECT_GE(stateCode, 0) << "a close event";
    EXPECT_LE(readAfterClose, 0);
    EXPECT_EQ(closeRc, 0);
}

// A second socket's connect, armed while the monitor sleeps in select over
// the first socket's read watch, is reported within milliseconds: the arm
// released the monitor's select instead of leaving it to its time-out.
TEST_F(ZvSocketEngine, ArmingAWatchWakesTheMonitorsSelect)
{
    sim::net::TcpEchoServer server;
    const std::string host = hostText();
    int64_t startedMs = 0;
    int b = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zv_socket_engine_start();
        const int a = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        zv_socket_select(a, 0x17, onEvent);
        zv_socket_connect(a, host.c_str(), server.port());
        ASSERT_TRUE(waitFor([&] { return seen(a, ZV_SOCKET_EVENT_CONNECT); }));
        osiThreadSleep(300); // the monitor is in its one-second select now
        b = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        zv_socket_select(b, 0x17, onEvent);
        startedMs = osiUpTime();
        zv_socket_connect(b, host.c_str(), server.port());
        ASSERT_TRUE(waitFor([&] { return seen(b, ZV_SOCKET_EVENT_CONNECT); }));
        zv_socket_close(b);
        zv_socket_close(a);
    });
    ASSERT_TRUE(r.finished);
    Seen c = {};
    ASSERT_TRUE(seen(b, ZV_SOCKET_EVENT_CONNECT, &c));
    EXPECT_EQ(c.code, 0);
    EXPECT_LT(c.atMs - startedMs, 200) << "reported after the select's time-out instead of at once";
}

// A socket closed while the monitor sleeps in select over its read watch,
// and a new socket created at once (it takes the same stack slot): the
// close waits for the monitor to leave its select, so the new socket finds
// its slot free of the select's marks (no assertion of the stack, no
// panic), and it connects as usual.
TEST_F(ZvSocketEngine, CloseWhileTheMonitorSelectsAndCreateAtOnce)
{
    sim::net::TcpEchoServer server, other; /* each serves one connection */
    const std::string host = hostText();
    int firstFd = -1, secondFd = -2;
    Seen c = {};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zv_socket_engine_start();
        const int a = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        zv_socket_select(a, 0x17, onEvent);
        zv_socket_connect(a, host.c_str(), server.port());
        ASSERT_TRUE(waitFor([&] { return seen(a, ZV_SOCKET_EVENT_CONNECT); }));
        char none[4];
        zv_socket_read(a, none, sizeof none); // nothing yet: arms the read watch
        osiThreadSleep(300); // the monitor is in its select over the watch
        firstFd = zv_socket_get_fd(a);
        zv_socket_close(a);
        {
            std::lock_guard<std::mutex> l(gSeenLock);
            gSeen.clear(); // the new socket may have the closed one's handle
        }
        const int b = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(b, 0);
        secondFd = zv_socket_get_fd(b);
        zv_socket_select(b, 0x17, onEvent);
        zv_socket_connect(b, host.c_str(), other.port());
        ASSERT_TRUE(waitFor([&] { return seen(b, ZV_SOCKET_EVENT_CONNECT, &c); }));
        zv_socket_close(b);
    });
    ASSERT_TRUE(r.finished) << "panicked " << r.panicked;
    EXPECT_EQ(secondFd, firstFd) << "the new socket took the closed one's slot";
    EXPECT_EQ(c.code, 0);
}

// A datagram socket: the echo of a datagram is reported readable and comes
// with the sender's address and port.
TEST_F(ZvSocketEngine, DatagramEcho)
{
    sim::net::UdpEchoServer server;
    const std::string host = hostText();
    int sent = -1, got = -1, port = -1;
    char from[256] = {}, data[16] = {};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zv_socket_engine_start();
        const int s = zv_socket_create(1, 0, AF_INET, SOCK_DGRAM, 0);
        zv_socket_select(s, 0x06, onEvent);
        ASSERT_EQ(zv_socket_connect(s, host.c_str(), server.port()), 0) << "a datagram socket connects at once";
        sent = zv_socket_sendto(s, host.c_str(), server.port(), "ping", 4);
        ASSERT_TRUE(waitFor([&] { return seen(s, ZV_SOCKET_EVENT_READ); }));
        got = zv_socket_recvfrom(s, from, &port, data, sizeof data);
        zv_socket_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(got, 4);
    EXPECT_STREQ(data, "ping");
    EXPECT_EQ(std::string(from), host);
    EXPECT_EQ(port, server.port());
}

TEST_F(ZvSocketEngine, CallsChecked)
{
    struct Row {
        const char *what;
        int rc, err;
    };
    std::vector<Row> got;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        zv_socket_engine_start();
        const int s = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        char buf[4];
        int v = 0;
        auto note = [&](const char *what, int rc, int sock) {
            const int err = zv_socket_get_last_errno(sock);
            sim::HostAllocScope host;
            got.push_back({what, rc, err});
        };
        note("read before connect", zv_socket_read(s, buf, sizeof buf), s);
        note("send before connect", zv_socket_send(s, "x", 1), s);
        note("connect without host", zv_socket_connect(s, nullptr, 80), s);
        note("unknown option", zv_socket_set_opt(s, 3, &v), s);
        note("linger before connect", zv_socket_set_opt(s, ZV_SOCKET_OPT_LINGER, &v), s);
        note("acked before connect", zv_socket_get_opt(s, ZV_SOCKET_OPT_ACKED, &v), s);
        note("no such handle", zv_socket_read(0, buf, sizeof buf), 0);
        note("trigger of another name", zorv_lwip_function_1("poll", 1), 0);
        note("close", zv_socket_close(s), 0);
    });
    ASSERT_TRUE(r.finished);
    const Row want[] = {
        {"read before connect", -1, ZV_SOCKET_ERR_STATE},  {"send before connect", -1, ZV_SOCKET_ERR_STATE},
        {"connect without host", -1, ZV_SOCKET_ERR_PARAM}, {"unknown option", ZV_SOCKET_ERR_PARAM, ZV_SOCKET_ERR_PARAM},
        {"linger before connect", ZV_SOCKET_ERR_STATE, ZV_SOCKET_ERR_STATE},
        {"acked before connect", ZV_SOCKET_ERR_STATE, ZV_SOCKET_ERR_STATE},
        {"no such handle", -1, ZV_SOCKET_ERR_PARAM},       {"trigger of another name", -1, ZV_SOCKET_ERR_PARAM},
    };
    ASSERT_EQ(got.size(), std::size(want) + 1);
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(got[i].rc, want[i].rc) << want[i].what;
        EXPECT_EQ(got[i].err, want[i].err) << want[i].what;
    }
    EXPECT_EQ(got.back().rc, 0);
}
