/* Helpers of the network tests that speak the stack's socket API. */
#ifndef NET_TEST_SOCKETS_H
#define NET_TEST_SOCKETS_H

#include "lwip/sockets.h"
#include "net_test_util.h"

namespace nettest {

/* The host's loopback port `port`, as the module reaches it. */
inline sockaddr_in hostPort(uint16_t port)
{
    sockaddr_in to = {};
    to.sin_len = sizeof to;
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons(port);
    to.sin_addr.s_addr = ip_2_ip4(&static_cast<const ip_addr_t &>(hostAddress()))->addr;
    return to;
}

} // namespace nettest

#endif
