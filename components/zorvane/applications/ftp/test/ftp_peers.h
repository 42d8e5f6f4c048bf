/* The FTP client tests' peer on the host's loopback, built apart from the
 * tests' firmware-side source (the host's headers and the TCP/IP stack's
 * do not mix): Debian's vsftpd with a configuration the test writes. */
#ifndef FTP_PEERS_H
#define FTP_PEERS_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace ftptest {

extern const char *kVsftpd;

/* vsftpd on 127.0.0.1:port(), anonymous log-in only, its root the folder
 * root() (what PWD names after log-in). The root holds pub/hello.txt,
 * pub/big.bin (`bigSize` bytes i % 251) and incoming/ for uploads. */
class Vsftpd {
public:
    static constexpr size_t bigSize = 300000;
    static constexpr size_t hugeSize = 64u << 20;

    /* With `tls`: explicit FTPS required for log-in and data, with a
     * certificate for "10.0.2.2" from ca.crt (other.crt is a CA that did
     * not sign it); with `implicitTls` too, TLS from the first byte. A
     * `maxTls` protocol ("TLSv1") is the newest the server speaks (its
     * OpenSSL configured so, the old ciphers allowed). */
    explicit Vsftpd(bool tls = false, bool implicitTls = false, const char *maxTls = nullptr);
    ~Vsftpd();
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    const std::string &root() const { return root_; }
    std::string file(const char *name) const; /* under the root */
    std::string log() const;
    std::string pem(const char *name) const; /* a file of the peer's folder */
    /* Ends the server and every session it runs, as a crash would. */
    void kill();
    /* Writes pub/huge.bin of `hugeSize` bytes (sparse, all zeros). */
    bool makeHuge() const;

private:
    std::string dir_, root_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

} // namespace ftptest

#endif
