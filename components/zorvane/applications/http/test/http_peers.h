/* The HTTP client tests' peers on the host's loopback, built apart from the
 * tests' firmware-side source (the host's socket headers and the TCP/IP
 * stack's do not mix): Debian's nginx with a configuration the test writes,
 * and a scripted server for what a real server will not send. */
#ifndef HTTP_PEERS_H
#define HTTP_PEERS_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

extern const char *kNginx;
extern const char *kOpenssl;
extern const char *kUser;
extern const char *kPassword;

/* nginx on 127.0.0.1: plain HTTP on port(), HTTPS on tlsPort() with a
 * certificate for "tls.test" from ca.crt. Its root holds hello.txt,
 * big.bin (bytes i % 251) and private/secret.txt (Basic authorisation);
 * /upload/ takes PUT, /method answers "<method> <content length>",
 * /old redirects to /new.txt, /gz/ is compressed (chunked). */
class Nginx {
public:
    Nginx();
    ~Nginx();
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string file(const char *name) const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0, tlsPort_ = 0;
    bool ready_ = false;
};

/* One connection at a time on 127.0.0.1: reads the request head and the
 * body its Content-Length announces, then writes `reply` (none: the server
 * stays silent; with `closeAfter` it closes). The requests it got (head and
 * body) are kept. */
class ScriptedServer {
public:
    ScriptedServer(std::string reply, bool closeAfter = true);
    ~ScriptedServer();
    uint16_t port() const { return port_; }
    std::vector<std::string> requests();

private:
    void run();
    bool owes() const;
    std::string reply_;
    bool closeAfter_;
    int fd_ = -1;
    uint16_t port_ = 0;
    int peerId_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> working_{false};
    std::atomic<bool> replying_{false}; /* reply bytes still to write */
    std::atomic<int> conn_{-1};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace httptest

#endif
