/* lwIP's iperf app as its callers (the application image among them) start
 * it from their own threads, without the stack's core lock: sessions start,
 * and addresses the app cannot use are refused instead of followed. */
#include "lwip/apps/lwiperf.h"
#include "net_test_util.h"

using namespace nettest;

class NetLwiperf : public NetFixture {};

TEST_F(NetLwiperf, StartsFromAnyThreadAndRefusesBadAddresses)
{
    struct Case {
        const char *what;
        bool server; /* else a client towards the address, port 5001 */
        int addrKind; /* 0: none, 1: IPv4 any / 127.0.0.1, 2: a type lwIP does not know */
        int clientType;
        bool started;
    };
    static const Case kCases[] = {
        {"server on port 5001", true, 1, 0, true},
        {"server on the same port", true, 1, 0, false},
        {"server without an address", true, 0, 0, false},
        {"server on an unknown address type", true, 2, 0, false},
        {"client without an address", false, 0, 0, false},
        {"client to an unknown address type", false, 2, 0, false},
        {"client of an unknown test type", false, 1, 7, false},
    };
    bool got[sizeof kCases / sizeof kCases[0]] = {};
    bool defaultRefused = false, defaultClientRefused = false;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
            const Case &c = kCases[i];
            ip_addr_t addr = c.server ? ip_addr_t(IPADDR4_INIT(0)) : ip_addr_t(IPADDR4_INIT(PP_HTONL(0x7f000001)));
            if (c.addrKind == 2)
                addr.type = 99;
            const ip_addr_t *a = c.addrKind == 0 ? nullptr : &addr;
            void *s = c.server ? lwiperf_start_tcp_server(a, 5001, nullptr, nullptr)
                               : lwiperf_start_tcp_client(a, 5001, lwiperf_client_type(c.clientType), nullptr,
                                                          nullptr);
            got[i] = s != nullptr;
        }
        /* The default server's port is the first server's. */
        defaultRefused = lwiperf_start_tcp_server_default(nullptr, nullptr) == nullptr;
        defaultClientRefused = lwiperf_start_tcp_client_default(nullptr, nullptr, nullptr) == nullptr;
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++)
        EXPECT_EQ(got[i], kCases[i].started) << kCases[i].what;
    EXPECT_TRUE(defaultRefused);
    EXPECT_TRUE(defaultClientRefused);
}
