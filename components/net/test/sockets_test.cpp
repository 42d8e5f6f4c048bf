/* The socket layer's settings and additions: sockets 1 to 15, the bytes
 * waiting to be read, and error numbers in Linux numbering. */
#include "lwip/sockets.h"
#include "net_test_util.h"
#include "sockets_ext.h"

using namespace nettest;

class NetSockets : public NetFixture {};

TEST_F(NetSockets, FifteenSocketsNumberedFromOne)
{
    std::vector<int> got;
    int sixteenth = 0, reused = 0;
    auto r = sim::runFirmware([&] {
        std::vector<int> mine;
        net_init();
        for (int i = 0; i < 15; i++)
            mine.push_back(lwip_socket(AF_INET, SOCK_DGRAM, 0));
        sixteenth = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        lwip_close(mine[4]);
        reused = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sim::HostAllocScope host;
        got = mine;
    });
    ASSERT_TRUE(r.finished);
    std::vector<int> want;
    for (int i = 1; i <= 15; i++)
        want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(sixteenth, -1);
    EXPECT_EQ(reused, 5);
}

/* Two datagrams waiting, then one read: the count follows. */
TEST_F(NetSockets, RecvAvailSizeCountsWhatWaits)
{
    sim::net::UdpEchoServer server;
    int32_t before = -1, afterTwo = -1, afterRead = -1, bad = -1;
    int badErr = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(server.port());
        to.sin_addr.s_addr = ip_2_ip4(&static_cast<const ip_addr_t &>(hostAddress()))->addr;
        lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        before = lwip_getRecvAvailSize(s);
        lwip_send(s, "0123456789", 10, 0);
        lwip_send(s, "abcdefghijklmnopqrst", 20, 0);
        waitFor([s] { return lwip_getRecvAvailSize(s) >= 30; }, 2000);
        afterTwo = lwip_getRecvAvailSize(s);
        char buf[64];
        lwip_recv(s, buf, sizeof buf, 0);
        afterRead = lwip_getRecvAvailSize(s);
        bad = lwip_getRecvAvailSize(14);
        badErr = errno;
        lwip_close(s);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(afterTwo, 30);
    EXPECT_EQ(afterRead, 20);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(badErr, EBADF);
}

TEST(NetErrno, ChipNumbersInLinuxNumbering)
{
    const std::pair<int, int> cases[] = {{1, 1},    {34, 34},   {35, 42},   {44, 51},  {45, 35},  {50, 52},
                                         {55, 57},  {56, 35},   {80, 76},   {87, 83},  {88, 38},  {104, 104},
                                         {105, 105}, {111, 111}, {119, 115}, {128, 107}, {143, 86}, {144, 144}};
    for (const auto &c : cases)
        EXPECT_EQ(lwip_errno_to_linux(c.first), c.second) << c.first;
}
