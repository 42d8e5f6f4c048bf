#include "scripted_ntp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_modem_packet.h"

namespace ntptest {

namespace {

int loopbackSocket(uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 at the bind, so the kernel picks a free port and getsockname() reads
    // back which one.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        *port = ntohs(a.sin_port);
    return fd;
}

} // namespace

ScriptedNtpServer::ScriptedNtpServer(std::function<Packet(const Packet &)> answer, bool fromOtherPort)
    : answer_(std::move(answer))
{
    fd_ = loopbackSocket(&port_);
    uint16_t otherPort = 0;
    answerFd_ = fromOtherPort ? loopbackSocket(&otherPort) : fd_;
    /* Virtual time waits while a request is unread or its answer unwritten. */
    peerId_ = sim::modem::packet::addHostPeer([this] {
        int n = 0;
        return working_ || (fd_ >= 0 && ioctl(fd_, FIONREAD, &n) == 0 && n > 0);
    });
    thread_ = std::thread([this] { run(); });
}

ScriptedNtpServer::~ScriptedNtpServer()
{
    sim::modem::packet::removeHostPeer(peerId_);
    stop_ = true;
    // run() uses both descriptors until it returns, so they are closed only after the join; an
    // idle poll() lets it notice stop_ within about 20 ms.
    thread_.join();
    if (answerFd_ >= 0 && answerFd_ != fd_)
        close(answerFd_);
    if (fd_ >= 0)
        close(fd_);
}

std::vector<Packet> ScriptedNtpServer::received()
{
    while (lock_.test_and_set())
        ;
    std::vector<Packet> copy = received_;
    lock_.clear();
    return copy;
}

void ScriptedNtpServer::run()
{
    Packet buf(2048);
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        // Set before the read: recvfrom() takes the datagram FIONREAD reports, and without the
        // flag the peer could look idle before the answer is sent.
        working_ = true;
        sockaddr_storage from = {};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0) {
            Packet request(buf.begin(), buf.begin() + n);
            while (lock_.test_and_set())
                ;
            received_.push_back(request);
            lock_.clear();
            requests_++;
            const Packet answer = answer_(request);
            if (!answer.empty())
                sendto(answerFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
        working_ = false;
    }
}

} // namespace ntptest
