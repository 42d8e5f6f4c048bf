/* The transfer library with the module's adaptations, on the packet-data
 * test module against Debian's vsftpd on the host's loopback (reached as
 * 10.0.2.2 through the packet path): a download over the transfer's context
 * compared byte for byte, a name resolved through the context's DNS server
 * (played by the test) and one that does not exist, a context that is not
 * active (the socket binds to the loopback address and the connect fails),
 * the reference-counted initialisation, the watchdog fed during a slow
 * transfer, and explicit FTPS set up from the TLS context table (trusted,
 * untrusted, TLS 1.2 only, an unknown version). A missing vsftpd is a
 * failure where peers are required. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <curl/curl.h>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "../../ftp/test/ftp_peers.h"
#include "mbedtls/ssl.h"
#include "sim_test_peers.h"
#include "vfs.h"
#include "zorvane_curl.h"
#include "zv_datacall.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using ftptest::Vsftpd;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

using Packet = std::vector<uint8_t>;

/* The context's DNS server, played by the test: names starting with "t"
 * are the host, others do not exist. */
Packet dnsAnswer(const Packet &query)
{
    const size_t ihl = (query[0] & 0x0F) * 4u;
    Packet dns(query.begin() + long(ihl + 8), query.end());
    const bool known = dns.size() > 13 && dns[13] == 't';
    dns[2] = 0x81;
    dns[3] = known ? 0x80 : 0x83;
    dns[7] = known ? 1 : 0;
    const uint8_t *h = sim::modem::packet::kHostAddress;
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, h[0], h[1], h[2], h[3]};
    if (known)
        dns.insert(dns.end(), rr, rr + sizeof rr);
    Packet p(28 + dns.size());
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 17;
    memcpy(&p[12], &query[16], 4);
    memcpy(&p[16], &query[12], 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    p[21] = 53;
    p[22] = query[ihl];
    p[23] = query[ihl + 1];
    p[24] = uint8_t((8 + dns.size()) >> 8);
    p[25] = uint8_t(8 + dns.size());
    memcpy(&p[28], dns.data(), dns.size());
    return p;
}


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
        sim::modem::packet::setUplinkTap([](unsigned, uint8_t, const std::vector<uint8_t> &p) {
            const bool dnsQuery = p.size() > 40 && (p[0] >> 4) == 4 && p[9] == 17 && p[22] == 0 && p[23] == 53;
            if (!dnsQuery)
                return true;
            sim::modem::packet::sendDownlink(0, 1, {dnsAnswer(p)});
            return false;
        });
    }
    void TearDown() override
    {
        sim::modem::packet::setUplinkTap(nullptr);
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

} // namespace
