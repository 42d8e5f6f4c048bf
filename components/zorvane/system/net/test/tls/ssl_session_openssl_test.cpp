/* TLS sessions of the packet-data test module against Debian's
 * `openssl s_server` on the host's loopback, with certificates that openssl
 * makes at test time: a verified handshake and a request through the
 * session; a wrong host name, no host name or one the TLS library did not
 * take, an expired certificate, an untrusted one and a protocol downgrade
 * refused while verification is on (and the context switches that let
 * each through); versions (TLS 1.0 and 1.1 only when asked for) and cipher
 * suites; client
 * certificates from files and PEM texts; pre-shared keys (a missing or
 * refused one a set-up error, and an option change made while a set-up
 * reads the context waiting for it); the session cache
 * resuming a second connection, each host name offered its own session
 * only, no session resumed once the context's verification tightens, and a
 * save and an offer on two threads meeting half-way; host names of 255 and
 * 256 bytes and one given too late; DTLS 1.2;
 * the set-up failures; and the handshake time limit. A missing openssl is a failure where peers are
 * required. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hostname_refusal.h"
#include "psk_config_hook.h"
#include "openssl_peer.h"
#include "session_cache_hooks.h"
#include "../../../../../fs/vfs/test/vfs_memfs.h"
#include "../../../../../net/test/net_test_util.h"
#include "lwip/sockets.h"
#include "mbedtls/ssl_ciphersuites.h"
#include "sim_modem_packet.h"
#include "sim_test_peers.h"
#include "vfs.h"
#include "zv_socket.h"
#include "zv_ssl.h"

using namespace nettest;

namespace {

using tlstest::Pki;
using tlstest::Server;
using tlstest::SilentServer;
using tlstest::kHostName;
using tlstest::kKeyPassword;
using tlstest::kOpenssl;
using tlstest::kPsk;
using tlstest::kPskIdentity;
using tlstest::kSecondHostName;

std::string hostText()
{
    const uint8_t *h = sim::modem::packet::kHostAddress;
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", h[0], h[1], h[2], h[3]);
    return text;
}

memfs::Fs &disk()
{
    static memfs::Fs fs;
    return fs;
}

struct Exchange {
    int openRc = 1;
    int hostRc = 1;
    int handshakeRc = 1;
    int againRc = 1;
    std::string page; /* what the server answered, host memory */
};

/* The engine's connect reports, by socket. */
std::atomic<int> gConnectedSock{0};
std::atomic<int> gConnectCode{1};

void onSocketEvent(int sock, int event, int code)
{
    if (event == ZV_SOCKET_EVENT_CONNECT) {
        gConnectCode = code;
        gConnectedSock = sock;
    }
}

bool connectedSocket(int sock, uint16_t port)
{
    gConnectedSock = 0;
    zv_socket_select(sock, 0x17, onSocketEvent);
    if (zv_socket_connect(sock, hostText().c_str(), port) == 0)
        return true; /* a datagram socket: connected at once */
    for (int i = 0; i < 3000 && gConnectedSock != sock; i++)
        osiThreadSleep(10);
    return gConnectedSock == sock && gConnectCode == 0;
}

/* An engine socket connected to the server's `port`, 0 for none. A loaded
 * host may leave a connect unanswered for longer than the engine waits: a
 * new socket tries again. */
int serverSocket(uint16_t port, bool datagram)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        const int sock = zv_socket_create(1, 0, AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (sock == 0)
            return 0;
        if (connectedSocket(sock, port))
            return sock;
        zv_socket_close(sock);
    }
    return 0;
}

/* One connection on the firmware's test thread: socket, session over
 * context `ctx`, handshake steps until done, "GET /" and the page read to
 * the server's close. */
void exchange(int ctx, uint16_t port, const char *hostname, Exchange *out, bool datagram = false)
{
    const int sock = serverSocket(port, datagram);
    ASSERT_NE(sock, 0) << "no connection to the server, last code " << gConnectCode.load();
    ssl_session_handle h = 0;
    out->openRc = zorv_ssl_open(ctx, &h);
    if (out->openRc != 0) {
        EXPECT_EQ(h, 0) << "a failed open leaves no handle";
        zv_socket_close(sock);
        return;
    }
    zorv_ssl_set_socket_hndl(&h, sock);
    if (hostname != nullptr)
        out->hostRc = zorv_ssl_set_hostname(&h, hostname);
    int rc = ZV_SSL_ERR_WANT_READ;
    for (int i = 0; i < 3000 && (rc == ZV_SSL_ERR_WANT_READ || rc == ZV_SSL_ERR_WANT_WRITE); i++) {
        rc = zorv_ssl_connect(&h);
        if (rc == ZV_SSL_ERR_WANT_READ || rc == ZV_SSL_ERR_WANT_WRITE)
            osiThreadSleep(10);
    }
    out->handshakeRc = rc;
    if (rc == 0) {
        out->againRc = zorv_ssl_connect(&h);
        if (datagram) {
            const char hello[] = "hello-dtls\n";
            EXPECT_EQ(zorv_ssl_write(&h, hello, int(sizeof hello - 1)), int(sizeof hello - 1));
        }
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        if (!datagram) {
            EXPECT_EQ(zorv_ssl_write(&h, req, int(sizeof req - 1)), int(sizeof req - 1));
        }
        char buf[1024];
        for (int i = 0; i < 3000 && !datagram; i++) {
            const int n = zorv_ssl_read(&h, buf, sizeof buf);
            if (n > 0) {
                sim::HostAllocScope host;
                out->page.append(buf, size_t(n));
                continue;
            }
            if (n != ZV_SSL_ERR_WANT_READ && n != ZV_SSL_ERR_WANT_WRITE)
                break;
            osiThreadSleep(10);
        }
        zorv_ssl_close(&h);
    }
    zorv_ssl_free(&h);
    EXPECT_EQ(h, 0);
    zv_socket_close(sock);
}

/* A connection in parts, for tests that hold several at once or look
 * inside one: the engine socket and the session over it. */
struct Conn {
    int sock = 0;
    ssl_session_handle h = 0;
    zv_ssl_context_t *session() const { return reinterpret_cast<zv_ssl_context_t *>(uintptr_t(unsigned(h))); }
};

/* A socket connected to `port` and a session over context `ctx` given
 * `hostname`; no handshake step yet. */
bool openConn(int ctx, uint16_t port, const char *hostname, Conn *c)
{
    c->sock = serverSocket(port, false);
    if (c->sock == 0 || zorv_ssl_open(ctx, &c->h) != 0)
        return false;
    zorv_ssl_set_socket_hndl(&c->h, c->sock);
    return zorv_ssl_set_hostname(&c->h, hostname) == 0;
}

/* Handshake steps until the handshake ends: its result. */
int handshake(Conn *c)
{
    int rc = ZV_SSL_ERR_WANT_READ;
    for (int i = 0; i < 3000 && (rc == ZV_SSL_ERR_WANT_READ || rc == ZV_SSL_ERR_WANT_WRITE); i++) {
        rc = zorv_ssl_connect(&c->h);
        if (rc == ZV_SSL_ERR_WANT_READ || rc == ZV_SSL_ERR_WANT_WRITE)
            osiThreadSleep(10);
    }
    return rc;
}

/* "GET /" and the page read to the server's close (host memory). */
std::string fetchPage(Conn *c)
{
    std::string page;
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (zorv_ssl_write(&c->h, req, int(sizeof req - 1)) != int(sizeof req - 1))
        return page;
    char buf[1024];
    for (int i = 0; i < 3000; i++) {
        const int n = zorv_ssl_read(&c->h, buf, sizeof buf);
        if (n > 0) {
            sim::HostAllocScope host;
            page.append(buf, size_t(n));
            continue;
        }
        if (n != ZV_SSL_ERR_WANT_READ && n != ZV_SSL_ERR_WANT_WRITE)
            break;
        osiThreadSleep(10);
    }
    return page;
}

/* The subject of the server certificate the session holds (a resumed
 * session holds the one of the session it resumed), host memory. */
std::string peerSubject(Conn *c)
{
    const mbedtls_x509_crt *crt = mbedtls_ssl_get_peer_cert(&c->session()->ssl_ctx);
    char dn[256] = "";
    if (crt != nullptr && mbedtls_x509_dn_gets(dn, sizeof dn, &crt->subject) < 0)
        dn[0] = 0;
    sim::HostAllocScope host;
    return dn;
}

void closeConn(Conn *c)
{
    if (c->h != 0) {
        zorv_ssl_close(&c->h);
        zorv_ssl_free(&c->h);
    }
    if (c->sock != 0)
        zv_socket_close(c->sock);
    *c = Conn{};
}

std::string firstLineWith(const std::string &page, const char *what)
{
    const size_t at = page.find(what);
    if (at == std::string::npos)
        return "";
    return page.substr(at, page.find('\n', at) - at);
}

class SslSession : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        memfs::init(&disk());
        if (access(kOpenssl, X_OK) != 0)
            SIM_PEER_MISSING("openssl is not installed (tools/setup.sh installs it)");
        pki_ = std::make_unique<Pki>();
        ASSERT_TRUE(pki_->ok()) << "openssl could not make the test certificates";
    }

    /* Boots the module with the certificates as files of its own file
     * system, brings up the context and runs `body`. */
    template <typename Body>
    void run(Body body)
    {
        const std::string ca = pki_->text("ca.crt"), cert = pki_->text("cli.crt"), key = pki_->text("cli.key");
        sim::RunOptions opt;
        opt.stackSize = 32768;
        auto r = sim::runFirmware(
            [&] {
                vfs_ops_t ops = memfs::plainOps();
                vfs_register("/", &ops, &disk());
                vfs_file_write("/ca.pem", ca.data(), ca.size());
                vfs_file_write("/client.pem", cert.data(), cert.size());
                vfs_file_write("/client.key", key.data(), key.size());
                ASSERT_TRUE(bringUp());
                zv_socket_engine_start();
                zorv_ssl_ctx_int();
                body();
            },
            opt);
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                                << ", timed out " << r.timedOut << " after " << r.upTimeMs << " ms";
    }

    static void trustTheCa(int ctx)
    {
        char path[] = "/ca.pem";
        char *paths[] = {path};
        ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(ctx, paths, 1), 0);
    }

    std::unique_ptr<Pki> pki_;
};

/* A verified TLS 1.2 handshake by the CA file, the request and the page
 * through the session, a second handshake call refused as done. */
TEST_F(SslSession, VerifiedHandshakeAndRequest)
{
    Server server(*pki_, "-cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key"));
    ASSERT_TRUE(server.ready());
    Exchange e;
    run([&] {
        trustTheCa(0);
        exchange(0, server.port(), kHostName, &e);
    });
    EXPECT_EQ(e.openRc, 0);
    EXPECT_EQ(e.hostRc, 0);
    EXPECT_EQ(e.handshakeRc, 0);
    EXPECT_EQ(e.againRc, ZV_SSL_ERR_HS_DONE);
    EXPECT_NE(e.page.find("HTTP/1.0 200 ok"), std::string::npos) << e.page;
    EXPECT_NE(firstLineWith(e.page, "New, TLSv1.2"), "") << e.page;
}

/* What verification refuses, and the context switch that lets each case
 * through; none of the switches is on by default. A verifying session with
 * no name to check the certificate against (none given, one too long for
 * the library, one it could not take) does not shake hands: the library
 * would take any certificate the CAs signed, for whatever host. */
TEST_F(SslSession, VerificationFailures)
{
    const std::string tooLong(300, 't');
    struct Case {
        const char *what;
        const char *cert;
        const char *hostname;
        void (*configure)(int ctx);
        int handshake;
        bool refuseNames = false;
    } cases[] = {
        {"wrong host name", "srv.crt", "other.test", nullptr, ZV_SSL_ERR_HANDSHAKE},
        {"no host name given", "srv.crt", nullptr, nullptr, ZV_SSL_ERR_HANDSHAKE},
        {"a host name longer than the library takes", "srv.crt", tooLong.c_str(), nullptr, ZV_SSL_ERR_HANDSHAKE},
        {"the host name not taken", "srv.crt", kHostName, nullptr, ZV_SSL_ERR_HANDSHAKE, true},
        {"no host name, name mismatches disregarded", "srv.crt", nullptr,
         [](int ctx) { zorv_ssl_ctx_set_ignore_certitem(ctx, MBEDTLS_X509_BADCERT_CN_MISMATCH); }, ZV_SSL_ERR_HANDSHAKE},
        {"no host name, no verification", "srv.crt", nullptr, [](int ctx) { zorv_ssl_ctx_set_verify_mode(ctx, 0); }, 0},
        {"expired certificate", "expired.crt", kHostName, nullptr, ZV_SSL_ERR_HANDSHAKE},
        {"expired, expiry disregarded", "expired.crt", kHostName,
         [](int ctx) { zorv_ssl_ctx_set_ignore_expire(ctx, 1); }, 0},
        {"untrusted certificate", "untrusted.crt", kHostName, nullptr, ZV_SSL_ERR_HANDSHAKE},
        {"untrusted, mask without the not-trusted flag", "untrusted.crt", kHostName,
         [](int ctx) { zorv_ssl_ctx_set_ignore_certitem(ctx, 0x1); }, ZV_SSL_ERR_HANDSHAKE},
        {"untrusted, not-trusted flag disregarded", "untrusted.crt", kHostName,
         [](int ctx) { zorv_ssl_ctx_set_ignore_certitem(ctx, MBEDTLS_X509_BADCERT_NOT_TRUSTED); }, 0},
        {"untrusted, chain failures disregarded", "untrusted.crt", kHostName,
         [](int ctx) { zorv_ssl_ctx_set_ignore_invalid_certsign(ctx, 1); }, 0},
        {"untrusted, no verification", "untrusted.crt", kHostName,
         [](int ctx) { zorv_ssl_ctx_set_verify_mode(ctx, 0); }, 0},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<Server>> servers;
    for (const Case &k : cases) {
        servers.push_back(
            std::make_unique<Server>(*pki_, std::string("-cert ") + pki_->path(k.cert) + " -key " + pki_->path("srv.key")));
        ASSERT_TRUE(servers.back()->ready()) << k.what;
    }
    Exchange e[kCases];
    run([&] {
        for (size_t i = 0; i < kCases; i++) {
            zv_ssl_conf_init(zorv_ssl_cfg_get_by_id(1));
            trustTheCa(1);
            if (cases[i].configure != nullptr)
                cases[i].configure(1);
            tlstest::refuseHostNames(cases[i].refuseNames);
            exchange(1, servers[i]->port(), cases[i].hostname, &e[i]);
            tlstest::refuseHostNames(false);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(e[i].openRc, 0);
        if (cases[i].hostname == tooLong.c_str() || cases[i].refuseNames) {
            EXPECT_EQ(e[i].hostRc, ZV_SSL_ERR_PARAM) << "the name was not taken";
        }
        EXPECT_EQ(e[i].handshakeRc, cases[i].handshake);
        if (cases[i].handshake == 0) {
            EXPECT_NE(e[i].page.find("200 ok"), std::string::npos);
        }
    }
}

/* The context's version and cipher settings against what the server
 * offers: a server that only speaks an older version than the context
 * allows is refused (no downgrade). "Any version" starts at TLS 1.2: a
 * server of TLS 1.0 or 1.1 is taken only by a context that asks for that
 * version. */
TEST_F(SslSession, VersionsAndCipherSuites)
{
    static int aes128[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, 0};
    static int chacha[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, 0};
    struct Case {
        const char *what;
        const char *serverOptions;
        int version;
        int *ciphers;
        int handshake;
        const char *seen;
    } cases[] = {
        {"TLS 1.2 only, server up to 1.3", "", 3, nullptr, 0, "TLSv1.2"},
        {"TLS 1.2 only, server 1.1 only", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", 3, nullptr, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"any version, server up to 1.3", "", 4, nullptr, 0, "TLSv1.2"},
        {"any version, server 1.1 only", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", 4, nullptr, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"TLS 1.1 only, server 1.1 only", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", 2, nullptr, 0, "TLSv1.1"},
        {"any version, server 1.0 only", "-tls1 -cipher DEFAULT@SECLEVEL=0", 4, nullptr, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"TLS 1.0 only, server 1.0 only", "-tls1 -cipher DEFAULT@SECLEVEL=0", 1, nullptr, 0, "Protocol  : TLSv1\n"},
        {"TLS 1.0 only, server 1.2 only", "-tls1_2", 1, nullptr, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"one suite", "", 4, aes128, 0, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"no common suite", "-no_tls1_3 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", 4, chacha, ZV_SSL_ERR_HANDSHAKE,
         nullptr},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<Server>> servers;
    for (const Case &k : cases) {
        servers.push_back(std::make_unique<Server>(*pki_, std::string("-cert ") + pki_->path("srv.crt") + " -key " +
                                                              pki_->path("srv.key") + " " + k.serverOptions));
        ASSERT_TRUE(servers.back()->ready()) << k.what;
    }
    Exchange e[kCases];
    run([&] {
        for (size_t i = 0; i < kCases; i++) {
            zv_ssl_conf_init(zorv_ssl_cfg_get_by_id(2));
            trustTheCa(2);
            ASSERT_EQ(zorv_ssl_ctx_set_version(2, cases[i].version), 0);
            if (cases[i].ciphers != nullptr) {
                ASSERT_EQ(zorv_ssl_ctx_set_ciphersuites(2, cases[i].ciphers), 0);
            }
            exchange(2, servers[i]->port(), kHostName, &e[i]);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(e[i].handshakeRc, cases[i].handshake);
        if (cases[i].seen != nullptr) {
            EXPECT_NE(e[i].page.find(cases[i].seen), std::string::npos) << e[i].page;
        }
    }
}

/* Mutual authentication: the client certificate and its encrypted key from
 * files or as PEM texts; without one, or with the wrong pass phrase, the
 * set-up or the server refuses. */
TEST_F(SslSession, ClientCertificates)
{
    Server server(*pki_, "-cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key") +
                             " -Verify 1 -verify_return_error -CAfile " + pki_->path("ca.crt"));
    ASSERT_TRUE(server.ready());
    const std::string certText = pki_->text("cli.crt"), keyText = pki_->text("cli.key");
    Exchange files, texts, badPassword, noCert, serverWants;
    run([&] {
        trustTheCa(3);
        ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(3, 2), 0);
        char cert[] = "/client.pem", key[] = "/client.key", pwd[16];
        snprintf(pwd, sizeof pwd, "%s", kKeyPassword);
        ASSERT_EQ(zorv_ssl_ctx_set_own_cert(3, cert, key, pwd), 0);
        exchange(3, server.port(), kHostName, &files);

        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(3);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_OWN_CERT_TEXTS, certText.c_str(), keyText.c_str(), pwd), 0);
        exchange(3, server.port(), kHostName, &texts);

        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_OWN_CERT_TEXTS, certText.c_str(), keyText.c_str(), "wrong"), 0);
        exchange(3, server.port(), kHostName, &badPassword);

        ASSERT_EQ(zorv_ssl_ctx_set_own_cert(3, cert, nullptr, nullptr), 0);
        exchange(3, server.port(), kHostName, &noCert);

        ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(3, 1), 0);
        /* (The cached session would resume without a certificate.) */
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_SESSION_CACHE, 0), 0);
        exchange(3, server.port(), kHostName, &serverWants);
    });
    EXPECT_EQ(files.handshakeRc, 0);
    EXPECT_NE(files.page.find("200 ok"), std::string::npos);
    EXPECT_EQ(texts.handshakeRc, 0);
    EXPECT_EQ(badPassword.openRc, ZV_SSL_ERR_PARAM);
    EXPECT_EQ(noCert.openRc, ZV_SSL_ERR_PARAM) << "mutual authentication without a key";
    EXPECT_EQ(serverWants.openRc, 0);
    EXPECT_EQ(serverWants.handshakeRc, ZV_SSL_ERR_HANDSHAKE) << "the server requires a client certificate";
}

/* Pre-shared keys: the key's bytes and identity as given; a wrong key
 * fails the handshake. */
TEST_F(SslSession, PreSharedKey)
{
    std::string hex;
    for (const char *p = kPsk; *p; p++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", unsigned(uint8_t(*p)));
        hex += b;
    }
    Server server(*pki_, "-nocert -no_tls1_3 -psk " + hex + " -psk_identity " + kPskIdentity +
                             " -cipher PSK-AES128-GCM-SHA256");
    ASSERT_TRUE(server.ready());
    Exchange good, bad;
    run([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(4);
        ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(4, 3), 0);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_IDENTITY, kPskIdentity), 0);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, kPsk), 0);
        exchange(4, server.port(), nullptr, &good);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "not-the-key"), 0);
        /* (The cached session would resume without the key.) */
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_SESSION_CACHE, 0), 0);
        exchange(4, server.port(), nullptr, &bad);
    });
    EXPECT_EQ(good.handshakeRc, 0);
    EXPECT_NE(good.page.find("PSK-AES128-GCM-SHA256"), std::string::npos) << good.page;
    EXPECT_EQ(bad.handshakeRc, ZV_SSL_ERR_HANDSHAKE);
}

/* Pre-shared key mode without a key the library takes is a set-up error,
 * not a set-up that goes on with certificate suites; and with a key, the
 * switch that disregards an untrusted chain does not open the mode to
 * certificate suites: a context with that switch on gets no handshake with
 * a certificate server either way. */
TEST_F(SslSession, PreSharedKeyMissingOrRefused)
{
    const std::string tooLong(MBEDTLS_PSK_MAX_LEN + 8, 'k');
    struct Case {
        const char *what;
        const char *identity;
        const char *key;
        int applied;
        int open;
    } cases[] = {
        {"no key", kPskIdentity, nullptr, ZV_SSL_SETUP_NO_PSK, ZV_SSL_ERR_PARAM},
        {"no identity", nullptr, kPsk, ZV_SSL_SETUP_NO_PSK, ZV_SSL_ERR_PARAM},
        {"a key longer than the library takes", kPskIdentity, tooLong.c_str(), ZV_SSL_SETUP_NO_PSK, ZV_SSL_ERR_PARAM},
        {"a key, the server offering certificate suites only", kPskIdentity, kPsk, ZV_SSL_SETUP_OK, 0},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    Server server(*pki_, "-cert " + pki_->path("untrusted.crt") + " -key " + pki_->path("srv.key"));
    ASSERT_TRUE(server.ready());
    Exchange e[kCases];
    int applied[kCases];
    run([&] {
        for (size_t i = 0; i < kCases; i++) {
            zv_ssl_config *c = zorv_ssl_cfg_get_by_id(2);
            zv_ssl_conf_init(c);
            ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(2, 3), 0);
            ASSERT_EQ(zorv_ssl_ctx_set_ignore_invalid_certsign(2, 1), 0);
            ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_SESSION_CACHE, 0), 0);
            ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_IDENTITY, cases[i].identity), 0);
            ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, cases[i].key), 0);
            /* The shared set-up itself, as the transfer library's back end
             * calls it. */
            mbedtls_ssl_config conf;
            mbedtls_x509_crt ca, own;
            mbedtls_pk_context key;
            mbedtls_ssl_config_init(&conf);
            mbedtls_x509_crt_init(&ca);
            mbedtls_x509_crt_init(&own);
            mbedtls_pk_init(&key);
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
            const zv_ssl_records_t records = {&conf, &ca, &own, &key, 0};
            applied[i] = zv_ssl_apply_context(c, &records);
            mbedtls_ssl_config_free(&conf);
            mbedtls_x509_crt_free(&ca);
            mbedtls_x509_crt_free(&own);
            mbedtls_pk_free(&key);
            exchange(2, server.port(), nullptr, &e[i]);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(applied[i], cases[i].applied);
        EXPECT_EQ(e[i].openRc, cases[i].open);
        EXPECT_NE(e[i].handshakeRc, 0) << "a handshake with the certificate server";
        EXPECT_TRUE(e[i].page.empty()) << "the certificate server answered a request";
    }
}

/* A context's option changed by a second task while a connection's set-up
 * reads that context: made to happen at one point by a hook in the set-up
 * (just before the key goes to the library), with the second task above the
 * set-up's priority so that it runs at once. The change waits for the
 * set-up: the key handed over is still the one stored, intact, and the
 * change is made once the set-up is done. */
struct MidSetupChange {
    zv_ssl_config *conf = nullptr;
    const unsigned char *keySeen = nullptr;
    std::string keyAtHandover; /* the bytes at keySeen after the second task ran */
    bool changedDuringSetup = true;
    std::atomic<bool> changeDone{false};
    int changeRc = 1;
};

const char kNextPsk[] = "psk-secret-9876"; /* as long as kPsk, so that its copy may take the freed place */

void changeKey(void *arg)
{
    auto *m = static_cast<MidSetupChange *>(arg);
    m->changeRc = zv_ssl_conf_set(m->conf, ZV_SSL_CONF_PSK_KEY, kNextPsk);
    m->changeDone = true;
    osiThreadExit();
}

void duringSetup(const unsigned char *key, size_t len, void *arg)
{
    auto *m = static_cast<MidSetupChange *>(arg);
    m->keySeen = key;
    osiThreadCreate("pskchange", changeKey, m, OSI_PRIORITY_NORMAL + 2, 4096, 0);
    osiThreadSleep(100); /* anything the second task can do, it has done */
    m->changedDuringSetup = m->changeDone;
    sim::HostAllocScope host;
    m->keyAtHandover.assign(reinterpret_cast<const char *>(key), len);
}

TEST_F(SslSession, OptionChangeWaitsForSetup)
{
    MidSetupChange m;
    int openRc = 1;
    std::string keyAfter;
    run([&] {
        m.conf = zorv_ssl_cfg_get_by_id(4);
        ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(4, 3), 0);
        ASSERT_EQ(zv_ssl_conf_set(m.conf, ZV_SSL_CONF_PSK_IDENTITY, kPskIdentity), 0);
        ASSERT_EQ(zv_ssl_conf_set(m.conf, ZV_SSL_CONF_PSK_KEY, kPsk), 0);
        tlstest::onNextPskConfigured(duringSetup, &m);
        ssl_session_handle h = 0;
        openRc = zorv_ssl_open(4, &h);
        zorv_ssl_free(&h);
        for (int i = 0; i < 100 && !m.changeDone; i++)
            osiThreadSleep(10);
        sim::HostAllocScope host;
        keyAfter = m.conf->psk_key != nullptr ? m.conf->psk_key : "";
    });
    tlstest::onNextPskConfigured(nullptr, nullptr);
    ASSERT_NE(m.keySeen, nullptr) << "the set-up never configured a key";
    EXPECT_EQ(openRc, 0);
    EXPECT_FALSE(m.changedDuringSetup) << "the change freed the key while the set-up read it";
    EXPECT_EQ(m.keyAtHandover, kPsk);
    EXPECT_TRUE(m.changeDone) << "the change never finished";
    EXPECT_EQ(m.changeRc, 0);
    EXPECT_EQ(keyAfter, kNextPsk);
}

/* The context's session cache: a second connection to the same server
 * resumes; with the cache off it does not, and a session cached for
 * another host name is not offered at the same address. */
TEST_F(SslSession, SessionResumption)
{
    Server server(*pki_, "-cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key") + " -no_ticket");
    ASSERT_TRUE(server.ready());
    Exchange first, second, otherName, cacheOff;
    run([&] {
        trustTheCa(5);
        exchange(5, server.port(), kHostName, &first);
        exchange(5, server.port(), kHostName, &second);
        /* Verification off, so that the name alone differs. */
        zorv_ssl_ctx_set_verify_mode(5, 0);
        zorv_ssl_ctx_set_sni(5, 1);
        exchange(5, server.port(), "other.test", &otherName);
        zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(5), ZV_SSL_CONF_SESSION_CACHE, 0);
        exchange(5, server.port(), "other.test", &cacheOff);
    });
    EXPECT_EQ(first.handshakeRc, 0);
    EXPECT_NE(first.page.find("New, "), std::string::npos);
    EXPECT_EQ(second.handshakeRc, 0);
    EXPECT_NE(second.page.find("Reused, "), std::string::npos) << second.page;
    EXPECT_EQ(otherName.handshakeRc, 0);
    EXPECT_NE(otherName.page.find("New, "), std::string::npos) << otherName.page;
    EXPECT_EQ(cacheOff.handshakeRc, 0);
    EXPECT_NE(cacheOff.page.find("New, "), std::string::npos);
}

/* A context's cached session is filed under the host name its own
 * handshake was made for. Two connections on one context are open at once,
 * as two requests on HTTP's shared context are: the second one's name is
 * given before the first one's handshake ends. The server serves both names,
 * each with its own certificate (chosen by the name indication), and resumes
 * either name's sessions by one ticket key and one session store, as servers
 * that share tickets between their virtual hosts do: a session of the first
 * name offered for the second would be resumed, and the second name's
 * certificate never checked. */
TEST_F(SslSession, CachedSessionFiledUnderItsOwnHostName)
{
    Server server(*pki_, "-cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key") + " -servername " +
                             kSecondHostName + " -cert2 " + pki_->path("second.crt") + " -key2 " +
                             pki_->path("srv.key"));
    ASSERT_TRUE(server.ready());
    struct Seen {
        int handshakeRc = 1;
        std::string subject, page;
    };
    Seen first, second, secondAgain, firstAgain;
    auto finish = [](Conn *c, Seen *seen) {
        seen->handshakeRc = handshake(c);
        if (seen->handshakeRc == 0) {
            seen->subject = peerSubject(c);
            seen->page = fetchPage(c);
        }
        closeConn(c);
    };
    run([&] {
        trustTheCa(0);
        Conn a, b;
        ASSERT_TRUE(openConn(0, server.port(), kHostName, &a));
        ASSERT_TRUE(openConn(0, server.port(), kSecondHostName, &b));
        finish(&a, &first);
        finish(&b, &second);
        ASSERT_TRUE(openConn(0, server.port(), kSecondHostName, &b));
        finish(&b, &secondAgain);
        ASSERT_TRUE(openConn(0, server.port(), kHostName, &a));
        finish(&a, &firstAgain);
    });
    const std::string firstCert = std::string("CN=") + kHostName, secondCert = std::string("CN=") + kSecondHostName;
    EXPECT_EQ(first.handshakeRc, 0);
    EXPECT_EQ(first.subject, firstCert);
    EXPECT_NE(firstLineWith(first.page, "New, "), "") << first.page;
    /* The first name's session is not offered for the second name: a full
     * handshake, with the second name's own certificate checked. */
    EXPECT_EQ(second.handshakeRc, 0);
    EXPECT_EQ(second.subject, secondCert) << "the second name resumed the first name's session";
    EXPECT_NE(firstLineWith(second.page, "New, "), "") << second.page;
    /* Each name is offered its own session, and only that. */
    EXPECT_EQ(secondAgain.handshakeRc, 0);
    EXPECT_EQ(secondAgain.subject, secondCert);
    EXPECT_NE(firstLineWith(secondAgain.page, "Reused, "), "") << secondAgain.page;
    EXPECT_EQ(firstAgain.handshakeRc, 0);
    EXPECT_EQ(firstAgain.subject, firstCert);
    EXPECT_NE(firstLineWith(firstAgain.page, "New, "), "") << firstAgain.page;
}

/* A session cached while the context did not verify the server, or let a
 * failed chain through, must not be resumed once the context verifies:
 * resuming skips the check, and a man in the middle of the first, unchecked
 * connection would be taken for the verified server. The server's
 * certificate is one the test CA did not sign; the first connection is
 * taken under the first options, the options change (before that
 * connection's handshake, or after the connection), and the second
 * connection must then fail its handshake. Changes that leave the check as
 * it was keep the cached session. */
TEST_F(SslSession, CachedSessionNotResumedOnceVerificationTightens)
{
    using Configure = void (*)(int ctx);
    struct Case {
        const char *what;
        Configure before;
        Configure change;
        bool changeDuringFirstHandshake;
        int second;
        const char *secondSeen;
    } cases[] = {
        {"verification switched on", [](int ctx) { zorv_ssl_ctx_set_verify_mode(ctx, 0); },
         [](int ctx) {
             trustTheCa(ctx);
             zorv_ssl_ctx_set_verify_mode(ctx, 1);
         },
         false, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"failed chains no longer disregarded",
         [](int ctx) {
             trustTheCa(ctx);
             zorv_ssl_ctx_set_ignore_invalid_certsign(ctx, 1);
         },
         [](int ctx) { zorv_ssl_ctx_set_ignore_invalid_certsign(ctx, 0); }, false, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"the not-trusted flag no longer disregarded",
         [](int ctx) {
             trustTheCa(ctx);
             zorv_ssl_ctx_set_ignore_certitem(ctx, MBEDTLS_X509_BADCERT_NOT_TRUSTED);
         },
         [](int ctx) { zorv_ssl_ctx_set_ignore_certitem(ctx, 0); }, false, ZV_SSL_ERR_HANDSHAKE, nullptr},
        /* (The name indication on, so that the session holds a name: a
         * session without one does not shake hands once its context
         * verifies.) */
        {"verification switched on during the first handshake",
         [](int ctx) {
             zorv_ssl_ctx_set_verify_mode(ctx, 0);
             zorv_ssl_ctx_set_sni(ctx, 1);
         },
         [](int ctx) {
             trustTheCa(ctx);
             zorv_ssl_ctx_set_verify_mode(ctx, 1);
         },
         true, ZV_SSL_ERR_HANDSHAKE, nullptr},
        {"the time limit changed", [](int ctx) { zorv_ssl_ctx_set_verify_mode(ctx, 0); },
         [](int ctx) { zorv_ssl_ctx_set_negotiation_timeout(ctx, 60); }, false, 0, "Reused, "},
        {"no verification set again", [](int ctx) { zorv_ssl_ctx_set_verify_mode(ctx, 0); },
         [](int ctx) { zorv_ssl_ctx_set_verify_mode(ctx, 0); }, false, 0, "Reused, "},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    Server server(*pki_, "-cert " + pki_->path("untrusted.crt") + " -key " + pki_->path("srv.key") + " -no_ticket");
    ASSERT_TRUE(server.ready());
    struct Seen {
        int first = 1;
        std::string firstPage;
        Exchange second;
    } seen[kCases];
    run([&] {
        constexpr int ctx = 1;
        for (size_t i = 0; i < kCases; i++) {
            zv_ssl_conf_init(zorv_ssl_cfg_get_by_id(ctx));
            cases[i].before(ctx);
            Conn c;
            c.sock = serverSocket(server.port(), false);
            ASSERT_NE(c.sock, 0);
            ASSERT_EQ(zorv_ssl_open(ctx, &c.h), 0);
            zorv_ssl_set_socket_hndl(&c.h, c.sock);
            zorv_ssl_set_hostname(&c.h, kHostName); /* kept for the cache even where the context has no use for it */
            if (cases[i].changeDuringFirstHandshake)
                cases[i].change(ctx);
            seen[i].first = handshake(&c);
            if (seen[i].first == 0)
                seen[i].firstPage = fetchPage(&c);
            closeConn(&c);
            if (!cases[i].changeDuringFirstHandshake)
                cases[i].change(ctx);
            exchange(ctx, server.port(), kHostName, &seen[i].second);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(seen[i].first, 0) << "the first connection, under the first options";
        EXPECT_NE(firstLineWith(seen[i].firstPage, "New, "), "") << seen[i].firstPage;
        EXPECT_EQ(seen[i].second.openRc, 0);
        EXPECT_EQ(seen[i].second.handshakeRc, cases[i].second) << seen[i].second.page;
        if (cases[i].secondSeen != nullptr) {
            EXPECT_NE(firstLineWith(seen[i].second.page, cases[i].secondSeen), "") << seen[i].second.page;
        }
    }
}

/* A session's host name: taken whole up to 255 bytes, and then the name
 * its cached session is filed under and offered for; a name of 256 bytes
 * is kept by no session, which neither saves into the cache nor is offered
 * from it (not even the entry of a session given no name at the same
 * address); a name given once the handshake has begun is refused and the
 * earlier one stays. The context sends the name indication and does not
 * verify, so that any name is taken; each row starts with a connection
 * given no name, whose session is cached. The names are made of labels of
 * at most 63 bytes, as host names are. */
std::string hostNameOfLength(size_t n)
{
    std::string name;
    while (name.size() < n) {
        if (!name.empty())
            name += '.';
        const size_t left = n - name.size();
        size_t label = left < 63 ? left : 63;
        if (left - label == 1)
            label--; /* room for a one-byte label after the dot */
        name.append(label, char('a' + name.size() % 26));
    }
    return name;
}

TEST_F(SslSession, HostNameKeptWholeAndOnlyBeforeTheHandshake)
{
    const std::string name255 = hostNameOfLength(255), name256 = hostNameOfLength(256);
    ASSERT_EQ(name255.size(), 255u);
    ASSERT_EQ(name256.size(), 256u);
    struct Case {
        const char *what;
        const char *name;
        bool afterFirstStep; /* given once the handshake has begun, kHostName given before */
        int rc;
        const char *kept; /* the session's name, and the name its cached session is filed under */
        bool saved;
        bool resumedAgain; /* a next connection given the same name */
    } cases[] = {
        {"255 bytes", name255.c_str(), false, 0, name255.c_str(), true, true},
        {"256 bytes", name256.c_str(), false, ZV_SSL_ERR_PARAM, "", false, false},
        {"given once the handshake has begun", "other.test", true, ZV_SSL_ERR_PARAM, kHostName, true, false},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    Server server(*pki_, "-cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key") + " -no_ticket");
    ASSERT_TRUE(server.ready());
    struct Seen {
        int rc = 1;
        std::string kept, libraryName, page, cachedName, cachedId, primedName, primedId;
        Exchange again;
    } seen[kCases];
    auto cached = [](zv_ssl_config *c, std::string *name, std::string *id) {
        zvssl::ContextsLocked held;
        const zv_ssl_session &cache = c->ssl_session_cache;
        sim::HostAllocScope host;
        *name = reinterpret_cast<const char *>(cache.session_hostname);
        id->assign(reinterpret_cast<const char *>(cache.ssl_session.id), cache.ssl_session.id_len);
    };
    run([&] {
        constexpr int ctx = 2;
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(ctx);
        for (size_t i = 0; i < kCases; i++) {
            zv_ssl_conf_init(c);
            ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(ctx, 0), 0);
            ASSERT_EQ(zorv_ssl_ctx_set_sni(ctx, 1), 0);
            Exchange primed;
            exchange(ctx, server.port(), nullptr, &primed);
            ASSERT_EQ(primed.handshakeRc, 0);
            cached(c, &seen[i].primedName, &seen[i].primedId);

            Conn x;
            x.sock = serverSocket(server.port(), false);
            ASSERT_NE(x.sock, 0);
            ASSERT_EQ(zorv_ssl_open(ctx, &x.h), 0);
            zorv_ssl_set_socket_hndl(&x.h, x.sock);
            if (cases[i].afterFirstStep) {
                ASSERT_EQ(zorv_ssl_set_hostname(&x.h, kHostName), 0);
                const int step = zorv_ssl_connect(&x.h);
                ASSERT_TRUE(step == ZV_SSL_ERR_WANT_READ || step == ZV_SSL_ERR_WANT_WRITE) << step;
            }
            seen[i].rc = zorv_ssl_set_hostname(&x.h, cases[i].name);
            {
                const zv_ssl_context_t *s = x.session();
                sim::HostAllocScope host;
                seen[i].kept = s->hostname;
                seen[i].libraryName = s->ssl_ctx.hostname != nullptr ? s->ssl_ctx.hostname : "";
            }
            if (handshake(&x) == 0)
                seen[i].page = fetchPage(&x);
            closeConn(&x);
            cached(c, &seen[i].cachedName, &seen[i].cachedId);
            exchange(ctx, server.port(), cases[i].name, &seen[i].again);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        const Case &k = cases[i];
        EXPECT_EQ(seen[i].rc, k.rc);
        EXPECT_EQ(seen[i].kept, k.kept) << "the session's own name";
        EXPECT_EQ(seen[i].libraryName, k.kept) << "the name the library sends";
        EXPECT_NE(firstLineWith(seen[i].page, "New, "), "") << "the no-name entry was offered: " << seen[i].page;
        ASSERT_EQ(seen[i].primedName, "");
        ASSERT_FALSE(seen[i].primedId.empty());
        if (k.saved) {
            EXPECT_EQ(seen[i].cachedName, k.kept) << "the entry is filed under the session's name";
            EXPECT_NE(seen[i].cachedId, seen[i].primedId) << "the session was not saved";
        } else {
            EXPECT_EQ(seen[i].cachedName, "") << "the entry is still the no-name connection's";
            EXPECT_EQ(seen[i].cachedId, seen[i].primedId) << "a session without a name was saved";
        }
        EXPECT_EQ(seen[i].again.handshakeRc, 0);
        EXPECT_NE(firstLineWith(seen[i].again.page, k.resumedAgain ? "Reused, " : "New, "), "") << seen[i].again.page;
    }
}

/* A save into a context's session cache and an offer from it, on two
 * threads, made to meet at their worst moment (session_cache_hooks.h): the
 * saving thread's finished handshake is held just before its save until the
 * offering thread is half-way through copying the cached session (its
 * stored server certificate not yet copied); then the save may go on, and
 * the copy waits a second for it. The cache is read and written under the
 * contexts' lock, so the save waits for the copy instead of freeing what the
 * copy reads: the certificate the copy parses stays intact. Without the
 * lock the save frees it under the copy, which the sanitizer build reports
 * as a use after free where the hook reads it. Several rounds, each with a
 * few offers in a row (only the first meets the save). */
constexpr int kRaceRounds = 3;
constexpr int kOffersPerRound = 4;

struct CacheRace {
    uint16_t port = 0;
    std::atomic<int> go{0}; /* rounds the saver may start */
    std::atomic<int> round{0};
    std::atomic<bool> saveHeld{false};
    std::atomic<bool> copying{false};
    std::atomic<bool> saved{false};
    std::atomic<int> roundsDone{0};
    int saveRc[kRaceRounds] = {};
    bool copyReached[kRaceRounds] = {};
    bool savedDuringCopy[kRaceRounds] = {};
    bool certIntact[kRaceRounds] = {};
};

void holdSave(void *arg)
{
    auto *r = static_cast<CacheRace *>(arg);
    r->saveHeld = true;
    for (int i = 0; i < 3000 && !r->copying; i++)
        osiThreadSleep(10);
}

void duringCopy(const unsigned char *der, size_t len, void *arg)
{
    auto *r = static_cast<CacheRace *>(arg);
    const int round = r->round;
    std::vector<unsigned char> before;
    {
        sim::HostAllocScope host;
        before.assign(der, der + len);
    }
    r->copying = true;
    for (int i = 0; i < 100 && !r->saved; i++)
        osiThreadSleep(10);
    r->copyReached[round] = true;
    r->savedDuringCopy[round] = r->saved;
    /* The bytes the library's parse is about to read (the library itself is
     * not instrumented: a freed certificate is reported here). */
    bool intact = true;
    for (size_t k = 0; k < len; k++)
        intact = intact && der[k] == before[k];
    r->certIntact[round] = intact;
}

void saverThread(void *arg)
{
    auto *r = static_cast<CacheRace *>(arg);
    for (int round = 0; round < kRaceRounds; round++) {
        for (int i = 0; i < 3000 && r->go <= round; i++)
            osiThreadSleep(10);
        tlstest::onNextSessionSave(holdSave, r);
        Conn c;
        const int rc = openConn(0, r->port, kHostName, &c) ? handshake(&c) : ZV_SSL_ERR_GENERAL;
        r->saved = true; /* the handshake call that saved has returned */
        tlstest::onNextSessionSave(nullptr, nullptr);
        r->saveRc[round] = rc;
        if (rc == 0)
            fetchPage(&c);
        closeConn(&c);
        r->roundsDone = round + 1;
    }
    osiThreadExit();
}

TEST_F(SslSession, SessionCacheSavedAndOfferedOnTwoThreads)
{
    Server server(*pki_, "-cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key"));
    ASSERT_TRUE(server.ready());
    CacheRace r;
    r.port = server.port();
    Exchange prime, after;
    bool hookable = false;
    run([&] {
        trustTheCa(0);
        hookable = tlstest::peerCertCopyHookable();
        ASSERT_TRUE(hookable);
        exchange(0, r.port, kHostName, &prime);
        ASSERT_EQ(prime.handshakeRc, 0);
        ASSERT_NE(osiThreadCreate("tlssaver", saverThread, &r, OSI_PRIORITY_NORMAL, 32768, 0), nullptr);
        for (int round = 0; round < kRaceRounds; round++) {
            r.saveHeld = false;
            r.copying = false;
            r.saved = false;
            r.round = round;
            r.go = round + 1;
            for (int i = 0; i < 3000 && !r.saveHeld; i++)
                osiThreadSleep(10);
            ASSERT_TRUE(r.saveHeld) << "round " << round << ": the saver's handshake did not finish";
            Conn o;
            ASSERT_TRUE(openConn(0, r.port, kHostName, &o));
            zv_ssl_context_t *s = o.session();
            tlstest::onNextPeerCertCopy(duringCopy, &r);
            for (int i = 0; i < kOffersPerRound; i++)
                EXPECT_EQ(zv_ssl_set_session(&s), 0);
            tlstest::onNextPeerCertCopy(nullptr, nullptr);
            closeConn(&o);
            for (int i = 0; i < 3000 && r.roundsDone <= round; i++)
                osiThreadSleep(10);
            ASSERT_EQ(r.roundsDone, round + 1);
        }
        /* What the saves left is a whole session that resumes. */
        exchange(0, r.port, kHostName, &after);
    });
    ASSERT_TRUE(hookable) << "the library's session copy does not reach the program's certificate parse";
    for (int round = 0; round < kRaceRounds; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(r.saveRc[round], 0);
        EXPECT_TRUE(r.copyReached[round]) << "no offer copied the cached session";
        EXPECT_FALSE(r.savedDuringCopy[round]) << "a save replaced the cached session while an offer copied it";
        EXPECT_TRUE(r.certIntact[round]) << "the cached certificate changed under the copy";
    }
    EXPECT_EQ(after.handshakeRc, 0);
    EXPECT_NE(firstLineWith(after.page, "Reused, "), "") << after.page;
}

/* DTLS 1.2 over a datagram socket of the engine. */
TEST_F(SslSession, Dtls)
{
    Server server(*pki_, "-dtls1_2 -cert " + pki_->path("srv.crt") + " -key " + pki_->path("srv.key"), true);
    ASSERT_TRUE(server.ready());
    Exchange e;
    run([&] {
        trustTheCa(0);
        ASSERT_EQ(zorv_ssl_ctx_set_transport(0, 1), 0);
        ASSERT_EQ(zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(0), ZV_SSL_CONF_DTLS_VERSION, 1), 0);
        exchange(0, server.port(), kHostName, &e, true);
    });
    EXPECT_EQ(e.handshakeRc, 0);
    EXPECT_TRUE(server.logShows("hello-dtls")) << server.log();
    EXPECT_NE(server.log().find("CIPHER is ECDHE-ECDSA"), std::string::npos);
}

/* Set-up failures leave no session; the client calls check their handle. */
TEST_F(SslSession, SetupFailures)
{
    int noCa = 1, badText = 1, missingFile = 1, badContext = 1, nullHandle = 1, freeNull = 1, hostNoUse = 1;
    int readNull = 1;
    ssl_session_handle afterNoCa = 7;
    run([&] {
        noCa = zorv_ssl_open(0, &afterNoCa);
        char junk[] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
        char *texts[] = {junk};
        zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(1), ZV_SSL_CONF_CA_TEXTS, texts, 1);
        ssl_session_handle h = 0;
        badText = zorv_ssl_open(1, &h);
        char missing[] = "/nowhere.pem";
        char *paths[] = {missing};
        zorv_ssl_ctx_set_ca_chain(2, paths, 1);
        missingFile = zorv_ssl_open(2, &h);
        badContext = zorv_ssl_open(6, &h);
        nullHandle = zorv_ssl_open(0, nullptr);
        zv_ssl_context_t *none = nullptr;
        freeNull = zv_ssl_free(&none);
        /* No SNI, no verification, no cache: the name has no use. */
        zorv_ssl_ctx_set_verify_mode(3, 0);
        zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(3), ZV_SSL_CONF_SESSION_CACHE, 0);
        ASSERT_EQ(zorv_ssl_open(3, &h), 0);
        hostNoUse = zorv_ssl_set_hostname(&h, kHostName);
        zorv_ssl_free(&h);
        ssl_session_handle zero = 0;
        char buf[4];
        readNull = zorv_ssl_read(&zero, buf, sizeof buf);
    });
    EXPECT_EQ(noCa, ZV_SSL_ERR_PARAM) << "verification on and no CA";
    EXPECT_EQ(afterNoCa, 0);
    EXPECT_EQ(badText, ZV_SSL_ERR_PARAM);
    EXPECT_EQ(missingFile, ZV_SSL_ERR_PARAM);
    EXPECT_EQ(badContext, ZV_SSL_ERR_PARAM);
    EXPECT_EQ(nullHandle, ZV_SSL_ERR_PARAM);
    EXPECT_EQ(freeNull, 0);
    EXPECT_EQ(hostNoUse, ZV_SSL_ERR_PARAM);
    EXPECT_EQ(readNull, ZV_SSL_ERR_PARAM);
}

/* A server that takes the connection and never answers: the handshake
 * stays wanting to read, and at the context's time limit the context's
 * callback gets the session's handle on the owner's thread. */
struct TimeLimit {
    int calls = 0;
    ssl_session_handle handle = 0;
    osiThread_t *thread = nullptr;
};

void onTimeLimit(ssl_session_handle *handle, void *arg)
{
    auto *t = static_cast<TimeLimit *>(arg);
    t->calls++;
    t->handle = *handle;
    t->thread = osiThreadCurrent();
}

TEST_F(SslSession, HandshakeTimeLimit)
{
    SilentServer server;
    TimeLimit t;
    ssl_session_handle h = 0;
    int rc = 1;
    bool sameThread = false;
    int64_t firedAfterMs = 0;
    run([&] {
        trustTheCa(1);
        zorv_ssl_ctx_set_negotiation_timeout(1, 5);
        zorv_ssl_ctx_set_negotiation_timeout_cb(1, onTimeLimit, &t);
        const int sock = zv_socket_create(1, 0, AF_INET, SOCK_STREAM, 0);
        ASSERT_TRUE(connectedSocket(sock, server.port()));
        ASSERT_EQ(zorv_ssl_open(1, &h), 0);
        zorv_ssl_set_socket_hndl(&h, sock);
        zorv_ssl_set_hostname(&h, kHostName);
        const int64_t start = osiUpTime();
        rc = zorv_ssl_connect(&h);
        for (int i = 0; i < 100 && t.calls == 0; i++) {
            osiEvent_t ev;
            osiEventTryWait(osiThreadCurrent(), &ev, 100);
        }
        firedAfterMs = osiUpTime() - start;
        sameThread = t.thread == osiThreadCurrent();
        zorv_ssl_free(&h);
        zv_socket_close(sock);
    });
    EXPECT_EQ(rc, ZV_SSL_ERR_WANT_READ);
    EXPECT_EQ(t.calls, 1);
    EXPECT_NE(t.handle, 0);
    EXPECT_TRUE(sameThread);
    EXPECT_GE(firedAfterMs, 5000);
}

} // namespace
