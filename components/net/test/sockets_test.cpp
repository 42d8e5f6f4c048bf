/* The socket layer's settings and additions: sockets 1 to 15, the bytes
 * waiting to be read, and error numbers in Linux numbering. */
#include <atomic>

#include "lwip/sockets.h"
#include "lwip/tcpip.h"
extern "C" {
#include "lwip/priv/sockets_priv.h" /* a C header without its own linkage block */
}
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
        // mine[4] holds descriptor 5, since numbering starts at 1. With the other fourteen still
        // open, the next socket can only get 5, and asking for a stream shows that the slot is not
        // tied to datagrams.
        lwip_close(mine[4]);
        reused = lwip_socket(AF_INET, SOCK_STREAM, 0);
        // got outlives the firmware run, so the copy is made in this scope. mine is declared
        // earlier and is therefore destroyed after the scope has ended.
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
        // The server echoes both datagrams, 10 + 20 = 30 bytes. The wait ends once they are in, or
        // after 2 s; the exact count is checked afterwards.
        waitFor([s] { return lwip_getRecvAvailSize(s) >= 30; }, 2000);
        afterTwo = lwip_getRecvAvailSize(s);
        char buf[64];
        // One read takes one datagram even though buf has room for both: the first 10 bytes leave
        // and 30 - 10 = 20 remain.
        lwip_recv(s, buf, sizeof buf, 0);
        afterRead = lwip_getRecvAvailSize(s);
        // 14 is within the range of socket numbers but not open. The result 0 looks like an empty
        // socket, so errno tells them apart and is read before lwip_close can change it.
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
    // Each pair is the chip's number and the Linux number expected for it. 45 and 56 both become
    // 35, so the mapping cannot be reversed.
    const std::pair<int, int> cases[] = {{1, 1},    {34, 34},   {35, 42},   {44, 51},  {45, 35},  {50, 52},
                                         {55, 57},  {56, 35},   {80, 76},   {87, 83},  {88, 38},  {104, 104},
                                         {105, 105}, {111, 111}, {119, 115}, {128, 107}, {143, 86}, {144, 144}};
    for (const auto &c : cases)
        EXPECT_EQ(lwip_errno_to_linux(c.first), c.second) << c.first;
}

/* The socket engine releases a thread blocked in select: its waiter carries
 * the thread, the release marks it and signals it, and select returns 0 at
 * once (not at its time-out) with the mark cleared; another thread's waiter
 * stays. */
namespace {

// Filled in by selectorMain and read by the test thread. result starts at -2, which select does
// not return.
struct Selector {
    int socket = -1;
    int result = -2;
    int64_t returnedMs = -1;
    std::atomic<bool> done{false};
};

void selectorMain(void *arg)
{
    auto *s = static_cast<Selector *>(arg);
    fd_set readset;
    FD_ZERO(&readset);
    FD_SET(s->socket, &readset);
    // 60 s is far longer than the 1 s the test waits, so a return in that time comes from the
    // release.
    struct timeval timeout = {60, 0};
    s->result = lwip_select(s->socket + 1, &readset, nullptr, nullptr, &timeout);
    s->returnedMs = osiUpTime();
    // Set last, so that result and returnedMs are complete when another thread sees done.
    s->done = true;
    osiThreadExit();
}

} // namespace

TEST_F(NetSockets, SelectReleasedByTheSocketEngineReturnsZero)
{
    Selector a, b;
    bool waiterThreadKnown = false, bothWaiting = false, otherStillWaits = false, listEmpty = false;
    bool markCleared = false, unmarkedKept = false;
    int released = -1, releasedAgain = -1;
    int64_t releasedAtMs = 0;
    auto r = sim::runFirmware([&] {
        net_init();
        a.socket = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        b.socket = lwip_socket(AF_INET, SOCK_DGRAM, 0);
        osiThread_t *ta = osiThreadCreate("sel-a", selectorMain, &a, 24, 4096, 4);
        osiThread_t *tb = osiThreadCreate("sel-b", selectorMain, &b, 24, 4096, 4);
        // Gives both threads time to block in select, because the waiters are counted only once.
        osiThreadSleep(100);
        LOCK_TCPIP_CORE();
        int waiters = 0;
        for (auto *cb = static_cast<lwip_select_cb *>(zorv_get_select_cb_list()); cb != nullptr; cb = cb->next) {
            waiters++;
            // The waiter carries the thread pointer narrowed to unsigned, so ta is narrowed the
            // same way here and in the release call.
            waiterThreadKnown = waiterThreadKnown || cb->zorv_a == unsigned(uintptr_t(ta));
        }
        UNLOCK_TCPIP_CORE();
        bothWaiting = waiters == 2;
        releasedAtMs = osiUpTime();
        released = lwip_select_release_thread(unsigned(uintptr_t(ta)));
        waitFor([&] { return a.done.load(); }, 1000);
        otherStillWaits = !b.done;
        releasedAgain = lwip_select_release_thread(unsigned(uintptr_t(tb)));
        waitFor([&] { return b.done.load(); }, 1000);
        listEmpty = zorv_get_select_cb_list() == nullptr;
        /* The check after the wait: a marked waiter times out, its mark
         * cleared; an unmarked one keeps its result. */
        static lwip_select_cb cb;
        // cb is static and so starts zeroed; only the mark is set. The first check turns res from
        // 0 into SYS_ARCH_TIMEOUT and clears the mark, which makes the same cb the unmarked case
        // for the second check.
        cb.zorv_b = LWIP_SELECT_RELEASED;
        uint32_t res = 0;
        zorv_lwip_waitres_check(&cb, &res);
        markCleared = cb.zorv_b == 0 && res == SYS_ARCH_TIMEOUT;
        res = 0;
        zorv_lwip_waitres_check(&cb, &res);
        unmarkedKept = res == 0;
        lwip_close(a.socket);
        lwip_close(b.socket);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(bothWaiting);
    EXPECT_TRUE(waiterThreadKnown) << "the waiter does not carry its thread";
    EXPECT_EQ(released, 1);
    EXPECT_EQ(a.result, 0);
    EXPECT_LT(a.returnedMs - releasedAtMs, 100) << "select waited for its time-out";
    EXPECT_TRUE(otherStillWaits);
    EXPECT_EQ(releasedAgain, 1);
    EXPECT_EQ(b.result, 0);
    EXPECT_TRUE(listEmpty);
    EXPECT_TRUE(markCleared);
    EXPECT_TRUE(unmarkedKept);
}
