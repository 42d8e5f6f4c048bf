/* A firmware socket over a context that the AT command line or the open
 * API's data call activated: datagrams reach a peer on the host's loopback
 * and come back, and nothing does once the context is gone. */
#include <string>

#include "../../ats/test/gprs_test_fixture.h"
#include "lwip/sockets.h"
#include "sim_net_peers.h"

namespace {

using namespace gprstest;

class DataCallSocket : public GprsFixture {};

// One datagram to the echo peer through the context's interface; what came back.
std::string echoOnce(uint16_t port)
{
    const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return "no socket";
    sockaddr_in to = {};
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(port);
    to.sin_addr.s_addr = PP_HTONL(LWIP_MAKEU32(sim::modem::packet::kHostAddress[0], sim::modem::packet::kHostAddress[1],
                                               sim::modem::packet::kHostAddress[2], sim::modem::packet::kHostAddress[3]));
    int timeoutMs = 2000;
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    char buf[32] = {};
    int n = -1;
    if (lwip_sendto(s, "over the context", 16, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 16)
        n = lwip_recv(s, buf, sizeof buf, 0);
    lwip_close(s);
    sim::HostAllocScope host;
    return n > 0 ? std::string(buf, size_t(n)) : "nothing";
}

TEST_F(DataCallSocket, WorksOverAnAtActivatedContext)
{
    sim::net::UdpEchoServer server;
    std::string up, down;
    auto r = run([&] {
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        ASSERT_EQ(exchange("AT+CGACT=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        up = echoOnce(server.port());
        ASSERT_EQ(exchange("AT+CGACT=0,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) == nullptr; }));
        down = echoOnce(server.port());
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(up, "over the context");
    EXPECT_EQ(down, "nothing");
}

TEST_F(DataCallSocket, WorksOverAnOpenApiDataCall)
{
    sim::net::UdpEchoServer server;
    std::string up;
    int started = -1;
    auto r = run([&] {
        char apn[] = "internet", empty[] = "";
        started = zv_start_data_call(0, 3, 1, apn, empty, empty, 0);
        up = echoOnce(server.port());
        zv_stop_data_call(0, 3);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(up, "over the context");
}

} // namespace
