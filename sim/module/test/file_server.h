// A file server on the host's loopback (HTTP/1.0, one file), for peers that
// fetch through the module (the USB test VM). Kept apart from the tests'
// firmware headers: the stack's byte-order macros clash with the host's.
#ifndef FILE_SERVER_H
#define FILE_SERVER_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

class FileServer {
public:
    explicit FileServer(std::string body);
    ~FileServer();
    uint16_t port() const { return port_; }
    int served() const { return served_; }

private:
    void serve();
    std::string body_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

#endif
