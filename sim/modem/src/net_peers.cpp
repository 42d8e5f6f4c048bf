/* Loopback peers of the network tests (sim_net_peers.h). */
#include "sim_net_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace sim::net {

namespace {

int boundSocket(int type, uint16_t *port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

bool readable(int fd, const std::atomic<bool> &stop)
{
    while (!stop) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

} // namespace

TcpEchoServer::TcpEchoServer()
{
    fd_ = boundSocket(SOCK_STREAM, &port_);
    listen(fd_, 1);
    thread_ = std::thread([this] { run(); });
}

TcpEchoServer::~TcpEchoServer()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

void TcpEchoServer::run()
{
    if (!readable(fd_, stop_))
        return;
    int c = accept(fd_, nullptr, nullptr);
    std::vector<uint8_t> buf(65536);
    while (readable(c, stop_)) {
        ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(c, buf.data() + at, size_t(n - at));
            if (w <= 0)
                break;
            at += w;
        }
        echoed_ += uint64_t(n);
    }
    close(c);
}

UdpEchoServer::UdpEchoServer()
{
    fd_ = boundSocket(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] { run(); });
}

UdpEchoServer::~UdpEchoServer()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

void UdpEchoServer::run()
{
    std::vector<uint8_t> buf(65536);
    while (readable(fd_, stop_)) {
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            continue;
        sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        datagrams_++;
    }
}

} // namespace sim::net
