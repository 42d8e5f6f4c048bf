/* Peers on the host's loopback for the network tests: what the module
 * reaches through the modem model's packet path (sim_modem_packet.h). They
 * run on host threads of their own, bound to 127.0.0.1 on ports the kernel
 * picks. The header names no host socket type, so that firmware-side test
 * code (which sees the stack's socket API) can include it. */
#ifndef SIM_NET_PEERS_H
#define SIM_NET_PEERS_H

#include <stdint.h>

#include <atomic>
#include <thread>

namespace sim::net {

/* A TCP server that echoes everything of one connection back. */
class TcpEchoServer {
public:
    TcpEchoServer();
    ~TcpEchoServer();
    uint16_t port() const { return port_; }
    uint64_t echoed() const { return echoed_; }

private:
    void run();
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> echoed_{0};
    std::thread thread_;
};

/* A UDP server that sends every datagram back to where it came from. */
class UdpEchoServer {
public:
    UdpEchoServer();
    ~UdpEchoServer();
    uint16_t port() const { return port_; }
    uint64_t datagrams() const { return datagrams_; }

private:
    void run();
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::thread thread_;
};

} // namespace sim::net

#endif
