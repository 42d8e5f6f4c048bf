/* The TLS tests' peers on the host's loopback: certificates made by
 * openssl at test time and `openssl s_server` serving its status page.
 * Built apart from the tests' firmware-side source (the host's socket
 * headers and the TCP/IP stack's do not mix). */
#ifndef OPENSSL_PEER_H
#define OPENSSL_PEER_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace tlstest {

extern const char *kOpenssl;
extern const char *kHostName;
extern const char *kSecondHostName;
extern const char *kKeyPassword;
extern const char *kPskIdentity;
extern const char *kPsk;

/* The certificates of one test, made in a fresh folder: a CA; the server's
 * certificate for kHostName from it ("srv.crt", key "srv.key"), an expired
 * one ("expired.crt") and one from a CA the module does not trust
 * ("untrusted.crt"); a certificate from the CA for a second name served by
 * the same server, kSecondHostName ("second.crt", the same key); a client
 * certificate from the CA ("cli.crt") whose key ("cli.key") is encrypted
 * with kKeyPassword. */
class Pki {
public:
    Pki();
    ~Pki();
    bool ok() const { return ok_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string text(const char *name) const;

private:
    bool sign(const char *csr, const char *ca, const char *days, const char *ext, const char *out);
    std::string dir_;
    bool ok_ = false;
};

/* `openssl s_server -www` on 127.0.0.1 with `options`: it answers "GET /"
 * with a page naming the protocol, the cipher and whether the session was
 * resumed. For DTLS (UDP) it prints what it receives to its log. */
class Server {
public:
    Server(const Pki &pki, const std::string &options, bool dtls = false);
    ~Server();
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const;
    /* Whether the log shows `text`, waiting a while for it. */
    bool logShows(const char *text) const;

private:
    void start(const Pki &pki, const std::string &options, bool dtls);
    void stop();
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string log_;
    bool ready_ = false;
};

/* A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
 * connection, nothing is ever answered. */
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace tlstest

#endif
