// The loopback file server of the USB network tests (see file_server.h).
#include "file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Listens on a loopback port the system picks and answers every connection with the same body,
// whatever was requested. The constructor sets up the socket before starting the thread that runs
// serve(), and the destructor stops that thread before closing the socket.
FileServer::FileServer(std::string body) : body_(std::move(body))
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port was left zero, so bind picks a free one and getsockname writes it back into the
    // address. On failure port_ stays 0 and no thread starts.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FileServer::~FileServer()
{
    stop_ = true;
    // Joined before the close, so serve() never polls a closed descriptor.
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

void FileServer::serve()
{
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit lets the loop notice stop_ when nobody connects.
        if (poll(&p, 1, 100) <= 0)
            continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string request;
        char buf[1024];
        // Searches all the text gathered so far, because the blank line may arrive split over two
        // reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 10000) <= 0)
                break;
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nContent-Type: application/octet-stream\r\n\r\n" + body_;
        // send may take only part of the reply; MSG_NOSIGNAL turns a peer that has gone into an
        // error instead of a SIGPIPE that ends the process.
        for (size_t at = 0; at < reply.size();) {
            ssize_t n = send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        served_++;
        close(c);
    }
}
