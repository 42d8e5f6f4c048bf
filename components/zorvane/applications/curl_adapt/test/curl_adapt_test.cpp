/* The transfer library with the module's adaptations, on the packet-data
 * test module against Debian's vsftpd on the host's loopback (reached as
 * 10.0.2.2 through the packet path): a download over the transfer's context
 * compared byte for byte, a name resolved through the context's DNS server
 * (played by the test) and one that does not exist, a context that is not
 * active (the socket binds to the loopback address and the connect fails),
 * the reference-counted initialisation, the watchdog fed during a slow
 * transfer, explicit FTPS set up from the TLS context table (trusted,
 * untrusted, TLS 1.2 only, an unknown version, a TLS 1.0 server refused
 * unless the context asks for TLS 1.0), and the TLS set-up the transfer
 * library gets from a context compared with the one a socket API session
 * gets. A missing vsftpd is a failure where peers are required. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <curl/curl.h>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "../../ftp/test/ftp_peers.h"
#include "mbedtls/ssl.h"
#include "sim_test_dns.h"
#include "sim_test_peers.h"
#include "vfs.h"
#include "zorvane_curl.h"
#include "zorvane_curl_hooks.h"
#include "zv_datacall.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using ftptest::Vsftpd;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

using Packet = std::vector<uint8_t>;

int trace(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    sim::HostAllocScope host;
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT)
        fprintf(stderr, "curl %d: %.*s", int(type), int(size), data);
    return 0;
}

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char(i % 251);
    return s;
}

struct Transfer {
    int rc = -99;
    std::string bytes;
    std::string tlsVersion; /* of the data connection, read while it is up */
    CURL *handle = nullptr;
    bool tls = false;
};

size_t collect(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const char *version = nullptr;
    if (t->tls && t->tlsVersion.empty()) {
        struct curl_tlssessioninfo *info = nullptr;
        if (curl_easy_getinfo(t->handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
            info->internals != nullptr)
            version = mbedtls_ssl_get_version(static_cast<mbedtls_ssl_context *>(info->internals));
    }
    sim::HostAllocScope host;
    if (version != nullptr)
        t->tlsVersion = version;
    t->bytes.append(data, size * count);
    return size * count;
}

/* One download on context `simcid` (TLS context `sslCtx` for explicit FTPS
 * when `tls`), at most `maxSpeed` bytes a second when given. */
void download(const std::string &url, long simcid, Transfer *t, bool tls = false, long sslCtx = 0,
              curl_off_t maxSpeed = 0)
{
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, "anonymous:module@");
    curl_easy_setopt(c, (CURLoption)CURLOPT_ZORV_SIMCID, simcid);
    curl_easy_setopt(c, (CURLoption)CURLOPT_ZORV_SSLCFGID, sslCtx);
    curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
    t->handle = c;
    t->tls = tls;
    if (tls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    }
    if (maxSpeed > 0)
        curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, maxSpeed);
    if (getenv("CURL_ADAPT_TRACE") != nullptr) {
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, trace);
    }
    t->rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    t->handle = nullptr;
}

class CurlAdapt : public GprsFixture {
protected:
    /* vsftpd answers in the host's time: the module's time follows the wall
     * clock while it idles, so a slow host never runs out a time-out. */
    template <typename Body>
    sim::RunResult run(Body body)
    {
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        return GprsFixture::run(body, paced);
    }

    void SetUp() override
    {
        GprsFixture::SetUp();
        /* The context's DNS server: names starting with "t"
         * are the host, others do not exist. */
        sim::testdns::serve('t');
    }
    void TearDown() override
    {
        sim::testdns::stop();
        GprsFixture::TearDown();
    }

    /* Context 1 brought up as an owner would, through AT+CGACT. */
    static void waitForContext()
    {
        exchange("AT+CGACT=1,1", 1000);
        for (int i = 0; i < 200; i++) {
            zv_data_call_info_s info;
            const int rc = zv_get_data_call_info(0, 1, &info);
            if (rc == 0 && info.v4.state)
                return;
            osiThreadSleep(50);
        }
    }
};

TEST_F(CurlAdapt, DownloadsOverTheTransfersContext)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server;
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string port = std::to_string(server.port());
    const std::string byAddress = std::string("ftp://") + kHost + ":" + port + "/pub/big.bin";
    const std::string byName = "ftp://tftp.test:" + port + "/pub/hello.txt";
    const std::string unknown = "ftp://nothing.test:" + port + "/pub/hello.txt";
    Transfer whole, named, missingName, inactive;
    int usersAfterTwo = -1, usersAfterOne = -1, usersAfterAll = -1;
    ASSERT_TRUE(run([&] {
                    waitForContext();
                    ASSERT_EQ(zorvane_curl_global_init(), 0);
                    ASSERT_EQ(zorvane_curl_global_init(), 0);
                    usersAfterTwo = zorvane_curl_global_users();
                    download(byAddress, 1, &whole);
                    download(byName, 1, &named);
                    download(unknown, 1, &missingName);
                    download(byAddress, 2, &inactive); /* context 2 was never brought up */
                    zorvane_curl_global_cleanup();
                    usersAfterOne = zorvane_curl_global_users();
                    zorvane_curl_global_cleanup();
                    usersAfterAll = zorvane_curl_global_users();
                }).finished);
    EXPECT_EQ(whole.rc, CURLE_OK) << server.log();
    EXPECT_TRUE(whole.bytes == pattern(Vsftpd::bigSize)) << whole.bytes.size();
    EXPECT_EQ(named.rc, CURLE_OK) << "a name resolved through the context's DNS server";
    EXPECT_EQ(named.bytes, "hello from vsftpd\n");
    EXPECT_EQ(missingName.rc, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_TRUE(inactive.rc == CURLE_COULDNT_CONNECT || inactive.rc == CURLE_INTERFACE_FAILED) << inactive.rc;
    EXPECT_TRUE(inactive.bytes.empty());
    EXPECT_EQ(usersAfterTwo, 2);
    EXPECT_EQ(usersAfterOne, 1) << "two opens and one close leave the library initialised";
    EXPECT_EQ(usersAfterAll, 0);
}

/* A transfer held to 20 kB/s lasts some 15 s: the blocking perform
 * feeds the watchdog every 3 s or so meanwhile. */
TEST_F(CurlAdapt, FeedsTheWatchdogDuringALongTransfer)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server;
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string url = std::string("ftp://") + kHost + ":" + std::to_string(server.port()) + "/pub/big.bin";
    Transfer slow;
    uint32_t feeds = 0;
    int64_t took = 0;
    ASSERT_TRUE(run([&] {
                    waitForContext();
                    zorvane_curl_global_init();
                    const uint32_t before = zorvane_curl_watchdog_feeds();
                    const int64_t start = osiUpTime();
                    download(url, 1, &slow, false, 0, 20000);
                    took = osiUpTime() - start;
                    feeds = zorvane_curl_watchdog_feeds() - before;
                    zorvane_curl_global_cleanup();
                }).finished);
    EXPECT_EQ(slow.rc, CURLE_OK);
    EXPECT_EQ(slow.bytes.size(), Vsftpd::bigSize);
    ASSERT_GE(took, 10000) << "the speed limit holds the transfer for over 10 s of system time";
    EXPECT_GE(feeds, 3u) << took;
}

/* Explicit FTPS with the TLS layer set up from the TLS context table: a
 * context trusting the server's CA, one trusting another CA (refused), TLS
 * 1.2 only, and an unknown version (code 35). */
TEST_F(CurlAdapt, ExplicitFtpsFromTheTlsContextTable)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server(true);
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string ca = server.pem("ca.crt"), other = server.pem("other.crt");
    ASSERT_FALSE(ca.empty());
    const std::string url = std::string("ftp://") + kHost + ":" + std::to_string(server.port()) + "/pub/hello.txt";
    Transfer trusted, untrusted, tls12, badVersion;
    ASSERT_TRUE(run([&] {
                    vfs_file_write("/ca.pem", ca.data(), ca.size());
                    vfs_file_write("/other.pem", other.data(), other.size());
                    zorv_ssl_ctx_int();
                    char good[] = "/ca.pem", wrong[] = "/other.pem";
                    char *chain1[] = {good}, *chain2[] = {wrong}, *chain3[] = {good};
                    zorv_ssl_ctx_set_ca_chain(1, chain1, 1);
                    zorv_ssl_ctx_set_verify_mode(1, 1);
                    zorv_ssl_ctx_set_ca_chain(2, chain2, 1);
                    zorv_ssl_ctx_set_verify_mode(2, 1);
                    zorv_ssl_ctx_set_ca_chain(3, chain3, 1);
                    zorv_ssl_ctx_set_verify_mode(3, 1);
                    zorv_ssl_ctx_set_version(3, 3);
                    zorv_ssl_cfg_get_by_id(4)->ssl_version = 5;
                    waitForContext();
                    zorvane_curl_global_init();
                    download(url, 1, &trusted, true, 1);
                    download(url, 1, &untrusted, true, 2);
                    download(url, 1, &tls12, true, 3);
                    download(url, 1, &badVersion, true, 4);
                    zorvane_curl_global_cleanup();
                }).finished);
    EXPECT_EQ(trusted.rc, CURLE_OK) << server.log();
    EXPECT_EQ(trusted.bytes, "hello from vsftpd\n");
    EXPECT_NE(untrusted.rc, CURLE_OK) << "a server whose CA the context does not trust is refused";
    EXPECT_TRUE(untrusted.bytes.empty());
    EXPECT_EQ(tls12.rc, CURLE_OK);
    EXPECT_EQ(tls12.tlsVersion, "TLSv1.2");
    EXPECT_EQ(badVersion.rc, CURLE_SSL_CONNECT_ERROR);
}

/* A server that speaks TLS 1.0 at most: refused by a context left at "any
 * version" (which starts at TLS 1.2) and by one asking for TLS 1.2, taken
 * by one that asks for TLS 1.0. */
TEST_F(CurlAdapt, OldProtocolsOnlyWhenTheContextAsks)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server(true, false, "TLSv1");
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string ca = server.pem("ca.crt");
    const std::string url = std::string("ftp://") + kHost + ":" + std::to_string(server.port()) + "/pub/hello.txt";
    struct Case {
        const char *what;
        int version; /* -1: left as a fresh context has it */
        bool taken;
    } cases[] = {
        {"any version (the default)", -1, false},
        {"TLS 1.2 only", 3, false},
        {"TLS 1.0 asked for", 1, true},
    };
    Transfer t[3];
    ASSERT_TRUE(run([&] {
                    vfs_file_write("/ca.pem", ca.data(), ca.size());
                    zorv_ssl_ctx_int();
                    waitForContext();
                    zorvane_curl_global_init();
                    for (int i = 0; i < 3; i++) {
                        char good[] = "/ca.pem";
                        char *chain[] = {good};
                        zorv_ssl_ctx_set_ca_chain(i, chain, 1);
                        if (cases[i].version >= 0)
                            zorv_ssl_ctx_set_version(i, cases[i].version);
                        download(url, 1, &t[i], true, i);
                    }
                    zorvane_curl_global_cleanup();
                }).finished);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].taken) {
            EXPECT_EQ(t[i].rc, CURLE_OK) << server.log();
            EXPECT_EQ(t[i].bytes, "hello from vsftpd\n");
            EXPECT_EQ(t[i].tlsVersion, "TLSv1.0");
        } else {
            EXPECT_EQ(t[i].rc, CURLE_SSL_CONNECT_ERROR);
            EXPECT_TRUE(t[i].bytes.empty());
        }
    }
}

/* What the TLS library is left with by one context's set-up. */
struct Applied {
    bool ok = false;
    int minMinor = -1, maxMinor = -1, authmode = -1;
    bool psk = false, trusted = false, ownCert = false, name = false;
    bool operator==(const Applied &o) const
    {
        return ok == o.ok && (!ok || (minMinor == o.minMinor && maxMinor == o.maxMinor && authmode == o.authmode &&
                                      psk == o.psk && trusted == o.trusted && ownCert == o.ownCert && name == o.name));
    }
};

std::ostream &operator<<(std::ostream &os, const Applied &a)
{
    if (!a.ok)
        return os << "refused";
    return os << "versions " << a.minMinor << ".." << a.maxMinor << " authmode " << a.authmode << " psk " << a.psk
              << " trusted " << a.trusted << " own certificate " << a.ownCert << " name " << a.name;
}

Applied seen(const mbedtls_ssl_config &conf, const mbedtls_ssl_context &ssl)
{
    Applied a;
    a.ok = true;
    a.minMinor = conf.min_minor_ver;
    a.maxMinor = conf.max_minor_ver;
    a.authmode = int(conf.authmode);
    a.psk = conf.psk != nullptr;
    a.trusted = conf.ca_chain != nullptr && conf.ca_chain->version != 0;
    a.ownCert = conf.key_cert != nullptr;
    a.name = ssl.hostname != nullptr;
    return a;
}

/* Context `ctx` as a socket API session (HTTP, MQTT) takes it. */
Applied bySession(int ctx, const char *host)
{
    Applied a;
    ssl_session_handle h = 0;
    if (zorv_ssl_open(ctx, &h) != 0)
        return a;
    const bool named = zorv_ssl_set_hostname(&h, host) == 0;
    auto *s = reinterpret_cast<zv_ssl_context_t *>(uintptr_t(unsigned(h)));
    a = seen(s->ssl_conf, s->ssl_ctx);
    int mode = 0;
    zorv_ssl_ctx_get_verify_mode(ctx, &mode);
    a.ok = named || (mode != 1 && mode != 2); /* a verifying context needs the name */
    zorv_ssl_free(&h);
    return a;
}

/* Context `ctx` as the transfer library's TLS back end (FTP) takes it. */
Applied byTransferLibrary(int ctx, const char *host)
{
    struct Records {
        mbedtls_ssl_config conf;
        mbedtls_ssl_context ssl;
        mbedtls_x509_crt ca, own;
        mbedtls_pk_context key;
    };
    auto *r = static_cast<Records *>(calloc(1, sizeof(Records)));
    mbedtls_ssl_config_init(&r->conf);
    mbedtls_ssl_init(&r->ssl);
    mbedtls_x509_crt_init(&r->ca);
    mbedtls_x509_crt_init(&r->own);
    mbedtls_pk_init(&r->key);
    mbedtls_ssl_config_defaults(&r->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    Applied a;
    if (zorvane_curl_mbedtls_setup(nullptr, &r->conf, &r->ssl, &r->ca, &r->own, &r->key, host, ctx) == CURLE_OK)
        a = seen(r->conf, r->ssl);
    mbedtls_ssl_free(&r->ssl);
    mbedtls_ssl_config_free(&r->conf);
    mbedtls_x509_crt_free(&r->ca);
    mbedtls_x509_crt_free(&r->own);
    mbedtls_pk_free(&r->key);
    free(r);
    return a;
}

/* One TLS set-up: every context is taken alike by a socket API session and
 * by the transfer library, and as its settings say: "any version" from TLS
 * 1.2; a pre-shared key configured (no CA loaded, and no certificate
 * counted as verified); a verifying context without a CA refused; a client
 * certificate given as PEM texts; the server's name given whenever the
 * context verifies or sends it, and a name the library refuses failing a
 * verifying context. */
TEST_F(CurlAdapt, OneTlsSetUpForSessionsAndTransfers)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd peer(true); /* for its certificates */
    ASSERT_TRUE(peer.ready()) << peer.log();
    const std::string ca = peer.pem("ca.crt"), cert = peer.pem("srv.crt"), key = peer.pem("srv.key");
    ASSERT_FALSE(ca.empty());
    const std::string tooLong(300, 'n');
    constexpr int kRequired = MBEDTLS_SSL_VERIFY_REQUIRED, kNone = MBEDTLS_SSL_VERIFY_NONE;
    struct Case {
        const char *what;
        void (*configure)(int ctx, const char *ca, const char *cert, const char *key);
        const char *host;
        Applied want;
    } cases[] = {
        {"a fresh context trusting a CA",
         [](int c, const char *ca, const char *, const char *) {
             char *texts[] = {const_cast<char *>(ca)};
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_CA_TEXTS, texts, 1);
         },
         "tls.test", {true, 3, 3, kRequired, false, true, false, true}},
        {"TLS 1.0 asked for",
         [](int c, const char *ca, const char *, const char *) {
             char *texts[] = {const_cast<char *>(ca)};
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_CA_TEXTS, texts, 1);
             zorv_ssl_ctx_set_version(c, 1);
         },
         "tls.test", {true, 1, 1, kRequired, false, true, false, true}},
        {"a pre-shared key",
         [](int c, const char *, const char *, const char *) {
             zorv_ssl_ctx_set_verify_mode(c, 3);
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_PSK_IDENTITY, "module");
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_PSK_KEY, "secret");
         },
         "tls.test", {true, 3, 3, kRequired, true, false, false, false}},
        {"verifying without a CA", [](int, const char *, const char *, const char *) {}, "tls.test", {}},
        {"a client certificate as PEM texts",
         [](int c, const char *ca, const char *cert, const char *key) {
             char *texts[] = {const_cast<char *>(ca)};
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_CA_TEXTS, texts, 1);
             zorv_ssl_ctx_set_verify_mode(c, 2);
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_OWN_CERT_TEXTS, cert, key, nullptr);
         },
         "tls.test", {true, 3, 3, kRequired, false, true, true, true}},
        {"no verification, no name indication",
         [](int c, const char *, const char *, const char *) { zorv_ssl_ctx_set_verify_mode(c, 0); }, "tls.test",
         {true, 3, 3, kNone, false, false, false, false}},
        {"no verification, the name indicated",
         [](int c, const char *, const char *, const char *) {
             zorv_ssl_ctx_set_verify_mode(c, 0);
             zorv_ssl_ctx_set_sni(c, 1);
         },
         "tls.test", {true, 3, 3, kNone, false, false, false, true}},
        {"verifying, a name the library refuses",
         [](int c, const char *ca, const char *, const char *) {
             char *texts[] = {const_cast<char *>(ca)};
             zv_ssl_conf_set(zorv_ssl_cfg_get_by_id(c), ZV_SSL_CONF_CA_TEXTS, texts, 1);
         },
         tooLong.c_str(), {}},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    Applied session[kCases], transfer[kCases];
    ASSERT_TRUE(run([&] {
                    for (size_t i = 0; i < kCases; i++) {
                        zv_ssl_conf_init(zorv_ssl_cfg_get_by_id(0));
                        cases[i].configure(0, ca.c_str(), cert.c_str(), key.c_str());
                        session[i] = bySession(0, cases[i].host);
                        transfer[i] = byTransferLibrary(0, cases[i].host);
                    }
                }).finished);
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(session[i], cases[i].want);
        EXPECT_EQ(transfer[i], cases[i].want);
    }
}

} // namespace
