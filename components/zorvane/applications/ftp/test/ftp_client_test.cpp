/* The FTP client on the packet-data test module against Debian's vsftpd on
 * the host's loopback (reached as 10.0.2.2 through the packet path): log-in
 * and the server's starting directory, remote sizes, downloads compared
 * byte for byte (whole, resumed, by a name relative to the current
 * directory and by one under the starting directory), missing files, a
 * refused log-in, an upload checked on disk, a host name resolved through
 * the context's DNS server (played by the test) and one that does not
 * exist, the server dying while a download is under way, and explicit FTPS.
 * The option checks and the result mapping are tables. A missing vsftpd is
 * a failure where peers are required. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "ftp_peers.h"
#include "sim_test_dns.h"
#include "sim_test_peers.h"
#include "zv_datacall.h"
#include "vfs.h"
#include "zv_ftp_client.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using ftptest::Vsftpd;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

using Packet = std::vector<uint8_t>;

// Receives what a download delivers. While killOnFirst is set, the first block to arrive also
// kills that server, so a test can cut a transfer that is certainly under way.
struct Sink {
    std::string bytes;
    Vsftpd *killOnFirst = nullptr;
};

// Write callback for downloads. libcurl takes any return value other than the byte count it
// offered as a failed write and aborts the transfer, so the full size times count is returned each
// time.
size_t collect(void *data, size_t size, size_t count, void *user)
{
    auto *s = static_cast<Sink *>(user);
    sim::HostAllocScope host;
    // The pointer is cleared after the kill, so later blocks that were already on their way are
    // only stored. The block that triggered the kill is stored too.
    if (s->killOnFirst != nullptr) {
        s->killOnFirst->kill();
        s->killOnFirst = nullptr;
    }
    s->bytes.append(static_cast<const char *>(data), size * count);
    return size * count;
}

// Feeds an upload. The field at is the number of bytes already handed out, so one Source serves
// one upload and would have to be set back to 0 for a second.
struct Source {
    std::string bytes;
    size_t at = 0;
};

// Read callback for uploads. If libcurl offers 16384 bytes each time, a 70000-byte source gives
// four full blocks, then 4464 bytes, then 0, and the 0 is what tells libcurl that the upload is
// complete.
size_t supply(void *data, size_t size, size_t count, void *user)
{
    auto *s = static_cast<Source *>(user);
    // The subtraction cannot wrap, because at grows only by n, and n is never more than what is
    // left.
    const size_t n = std::min(size * count, s->bytes.size() - s->at);
    memcpy(data, s->bytes.data() + s->at, n);
    s->at += n;
    return n;
}

// Test data in which byte i is (i + from) % 251. The period is a prime, so data shifted or
// repeated by a block of a power of two does not match. With from set, the result equals the tail
// of a longer pattern: pattern(n - k, k) is what a download of pattern(n) resumed at k must
// deliver.
std::string pattern(size_t n, size_t from = 0)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char((i + from) % 251);
    return s;
}

// Shared ground of the tests. The test bodies hand their module code to run, copy results into
// variables outside it and check them once the run has finished.
class FtpClient : public GprsFixture {
protected:
    /* vsftpd answers in the host's time: the module's time follows the wall
     * clock while it idles, so a slow host never runs out a time-out. */
    template <typename Body>
    sim::RunResult run(Body body)
    {
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        // The qualified name is needed: the run declared here hides the base class's, and it takes
        // only the body.
        return GprsFixture::run(body, paced);
    }

    void SetUp() override
    {
        GprsFixture::SetUp();
        /* The context's DNS server: names starting with "t"
         * are the host, others do not exist. */
        sim::testdns::serve('t');
    }
    // Undoes SetUp in reverse order: the DNS server stops while the base fixture still stands.
    void TearDown() override
    {
        sim::testdns::stop();
        GprsFixture::TearDown();
    }

    /* Context 1 brought up as an owner would, through AT+CGACT. */
    static void waitForContext()
    {
        exchange("AT+CGACT=1,1", 1000);
        // At most 200 polls with a sleep after each. If the context never comes up the function
        // returns all the same, and the failure then shows in the result of the open that follows.
        for (int i = 0; i < 200; i++) {
            zv_data_call_info_s info;
            const int rc = zv_get_data_call_info(0, 1, &info);
            // The order of the two conditions matters: info is not initialised, so its state is
            // read only after the query has returned 0.
            if (rc == 0 && info.v4.state)
                return;
            osiThreadSleep(50);
        }
    }

    /* A session on context 1, logged in anonymously to `server`. */
    void *login(const Vsftpd &server, int *rc)
    {
        waitForContext();
        void *s = zorv_ftp_client_new_c();
        // Options are passed by address. A time-out of 20 is the lowest value the client accepts,
        // as the table in OptionsAndCodes shows.
        int cid = 1, timeout = 20;
        zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SIM_CID, &cid);
        zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_TIMEOUT, &timeout);
        *rc = zorv_ftp_client_open_c(s, "anonymous", "module@", kHost, server.port());
        // The session is returned even when the open failed, with the result in rc, so the caller
        // has to clean it up in either case.
        return s;
    }
};

// Outcome of one call. The starting values -99 and -1 match neither a success nor a real size, so
// a call that was never reached cannot pass for a good one.
struct Result {
    int rc = -99;
    double size = -1;
    Sink sink;
};

// Runs one long session through all kinds of transfer, then four short ones that differ in how
// they log in or name the server. The long session is kept on purpose: calls after a missing file
// or a refused name also show that the session still works.
TEST_F(FtpClient, AgainstVsftpd)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server;
    ASSERT_TRUE(server.ready()) << server.log();
    // The file's full path on the host. If the starting directory is R, remotePath turns
    // R/pub/big.bin into /pub/big.bin; without that the server would be asked for R/pub/big.bin
    // below R.
    const std::string underRoot = server.root() + "/pub/big.bin";
    const std::string hostWithPort = std::string(kHost) + ":" + std::to_string(server.port());
    int openRc = -99, status = 0, refused = -99, portInHost = -99, injected = -99, byName = -99, unknownName = -99;
    std::string serverDir;
    Result sizeHello, sizeBig, sizeMissing, whole, resumed, relative, viaRoot, missing, text;
    int upRc = -99;
    Source upload{pattern(70000, 7)};
    rpctest::TraceCapture trace;
    ASSERT_TRUE(run([&] {
                    // Attached before the log-in, since the USER and PASS lines looked for at the
                    // end are sent there.
                    trace.attach();
                    void *s = login(server, &openRc);
                    status = zorv_ftp_client_status(s);
                    {
                        sim::HostAllocScope host;
                        const char *d = zorv_ftp_client_server_dir(s);
                        // Copied while the session still exists. A null result becomes an empty
                        // string, because a std::string must not be built from a null pointer.
                        serverDir = d != nullptr ? d : "";
                    }
                    sizeHello.rc = zorv_ftp_client_size_c(s, "/pub/hello.txt", &sizeHello.size);
                    sizeBig.rc = zorv_ftp_client_size_c(s, underRoot.c_str(), &sizeBig.size);
                    sizeMissing.rc = zorv_ftp_client_size_c(s, "/pub/none.bin", &sizeMissing.size);
                    whole.rc = zorv_ftp_client_get_c(s, "/pub/big.bin", collect, &whole.sink, 0);
                    // The offset is not a multiple of 251, so a transfer that wrongly starts at 0
                    // is noticed at the first byte: 123457 % 251 is 216, while the whole file
                    // begins with 0.
                    resumed.rc = zorv_ftp_client_get_c(s, "/pub/big.bin", collect, &resumed.sink, 123457);
                    // With a current directory of "/", remotePath adds no second slash and builds
                    // /pub/hello.txt, the same path as the absolute name.
                    relative.rc = zorv_ftp_client_get_c(s, "pub/hello.txt", collect, &relative.sink, 0);
                    viaRoot.rc = zorv_ftp_client_get_c(s, underRoot.c_str(), collect, &viaRoot.sink, 0);
                    missing.rc = zorv_ftp_client_get_c(s, "/pub/none.bin", collect, &missing.sink, 0);
                    // The name carries a line end and a second FTP command. It shares its sink
                    // with the text download below, so any byte delivered here would spoil that
                    // comparison, and the size of big.bin on disk is checked at the end to show
                    // that nothing was deleted.
                    injected = zorv_ftp_client_get_c(s, "/pub/hello.txt\r\nDELE /pub/big.bin", collect, &text.sink, 0);
                    int ascii = 1;
                    // The transfer type belongs to the session and stays until it is set again,
                    // which is why it is put back before the upload.
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_TRANSFER, &ascii);
                    text.rc = zorv_ftp_client_get_c(s, "/pub/hello.txt", collect, &text.sink, 0);
                    /* A text upload would go out with CRLF line ends, as
                     * FTP's text type has them: the upload is binary. */
                    int binary = 0;
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_TRANSFER, &binary);
                    upRc = zorv_ftp_client_put_c(s, "/incoming/up.bin", supply, &upload);
                    zorv_ftp_client_close_c(s);
                    zorv_ftp_client_cleanup(s);

                    void *bob = zorv_ftp_client_new_c();
                    int cid = 1;
                    zorv_ftp_client_setopt_c(bob, ZV_FTP_OPT_SIM_CID, &cid);
                    // The session is cleaned up although its open is refused. The expected result,
                    // ZV_FTP_ERR_CTRL_CLOSE, is what the code table gives for libcurl's 67, log-in
                    // denied.
                    refused = zorv_ftp_client_open_c(bob, "bob", "secret", kHost, server.port());
                    zorv_ftp_client_cleanup(bob);

                    void *p = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(p, ZV_FTP_OPT_SIM_CID, &cid);
                    // The port argument is 21 while the server listens on the port written after
                    // the host name, so the log-in succeeds only if the one in the name is used.
                    portInHost = zorv_ftp_client_open_c(p, "anonymous", "x", hostWithPort.c_str(), 21);
                    zorv_ftp_client_cleanup(p);

                    void *n = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(n, ZV_FTP_OPT_SIM_CID, &cid);
                    // The test's DNS server answers for this name because it starts with "t". The
                    // name in the next session starts with "n" and is reported as not existing.
                    byName = zorv_ftp_client_open_c(n, "anonymous", "x", "tftp.test", server.port());
                    zorv_ftp_client_cleanup(n);
                    n = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(n, ZV_FTP_OPT_SIM_CID, &cid);
                    unknownName = zorv_ftp_client_open_c(n, "anonymous", "x", "nothing.test", server.port());
                    zorv_ftp_client_cleanup(n);
                }).finished);
    EXPECT_EQ(openRc, 0) << server.log();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(serverDir, server.root()) << "the starting directory comes from the PWD reply";
    EXPECT_EQ(sizeHello.rc, 0);
    // The length of "hello from vsftpd" with its line feed.
    EXPECT_EQ(sizeHello.size, 18.0);
    EXPECT_EQ(sizeBig.rc, 0) << "a name under the starting directory is asked for relative to it";
    EXPECT_EQ(sizeBig.size, double(Vsftpd::bigSize));
    // The raw result is mapped first, so the check is on the client's own error class and the raw
    // number is only printed.
    EXPECT_EQ(zorv_ftp_client_get_error_code(sizeMissing.rc), ZV_FTP_ERR_REQUEST_FAILED) << sizeMissing.rc;
    EXPECT_EQ(whole.rc, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints the number of bytes received instead
    // of two large binary strings.
    EXPECT_TRUE(whole.sink.bytes == pattern(Vsftpd::bigSize)) << whole.sink.bytes.size();
    EXPECT_EQ(resumed.rc, 0);
    EXPECT_TRUE(resumed.sink.bytes == pattern(Vsftpd::bigSize - 123457, 123457)) << resumed.sink.bytes.size();
    EXPECT_EQ(relative.rc, 0);
    EXPECT_EQ(relative.sink.bytes, "hello from vsftpd\n");
    EXPECT_EQ(viaRoot.rc, 0);
    EXPECT_EQ(viaRoot.sink.bytes.size(), Vsftpd::bigSize);
    EXPECT_EQ(zorv_ftp_client_get_error_code(missing.rc), ZV_FTP_ERR_REQUEST_FAILED) << missing.rc;
    EXPECT_EQ(injected, -1) << "a line end in a name is refused";
    EXPECT_EQ(text.rc, 0);
    EXPECT_EQ(text.sink.bytes, "hello from vsftpd\n");
    // The DELE hidden in the refused name did not reach the server: the file still has its full
    // size.
    EXPECT_EQ(server.file("pub/big.bin").size(), Vsftpd::bigSize);
    EXPECT_EQ(upRc, 0);
    EXPECT_TRUE(server.file("incoming/up.bin") == upload.bytes) << server.file("incoming/up.bin").size();
    EXPECT_EQ(zorv_ftp_client_get_error_code(refused), ZV_FTP_ERR_CTRL_CLOSE) << refused;
    EXPECT_EQ(portInHost, 0) << "a port after the host name wins over the one given";
    EXPECT_EQ(byName, 0) << "a name resolved through the context's DNS server";
    EXPECT_EQ(zorv_ftp_client_get_error_code(unknownName), ZV_FTP_ERR_DNS) << unknownName;
    /* The library's debug trace, labelled by direction; the password is
     * never in it. */
    EXPECT_TRUE(trace.contains("=> Send header USER anonymous"));
    EXPECT_TRUE(trace.contains("=> Send header PASS ****"));
    EXPECT_TRUE(trace.contains("<= Recv header 230"));
    EXPECT_TRUE(trace.contains("<= Recv data"));
    EXPECT_FALSE(trace.contains("module@")) << "the password";
    EXPECT_FALSE(trace.contains("secret")) << "the refused user's password";
}

/* Active mode: the module listens and the server connects back. The
 * packet path's NAT opens a way in for the address and port the module's
 * PORT or EPRT names (as a carrier NAT's FTP helper does), so vsftpd,
 * which only connects back to the control connection's peer, reaches the
 * module's data socket. Both commands are tried: EPRT (extended, the
 * default) and PORT. */
TEST_F(FtpClient, ActiveMode)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server;
    ASSERT_TRUE(server.ready()) << server.log();
    // Input and results of one pass. The member extended has no default and must be set before the
    // run.
    struct Case {
        int extended;
        int openRc = -99, sizeRc = -99, getRc = -99, resumedRc = -99, upRc = -99;
        double size = -1;
        Sink whole, resumed;
        Source upload;
    };
    // Sized before the run and never resized, since the callbacks are given pointers into its
    // elements.
    std::vector<Case> cases(2);
    cases[0].extended = 1;
    cases[1].extended = 0;
    // Different lengths and starting points, so that the upload of one pass cannot pass for that
    // of the other.
    cases[0].upload.bytes = pattern(50000, 11);
    cases[1].upload.bytes = pattern(30000, 5);
    ASSERT_TRUE(run([&] {
                    for (size_t i = 0; i < cases.size(); i++) {
                        Case &k = cases[i];
                        waitForContext();
                        void *s = zorv_ftp_client_new_c();
                        // The session is set up by hand rather than through login, because the
                        // mode options have to be in place before the open. A value of 0 for the
                        // passive option selects active mode.
                        int cid = 1, timeout = 20, active = 0;
                        zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SIM_CID, &cid);
                        zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_TIMEOUT, &timeout);
                        zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_PASSIVE, &active);
                        zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_IPV6_EXTEND, &k.extended);
                        k.openRc = zorv_ftp_client_open_c(s, "anonymous", "module@", kHost, server.port());
                        k.sizeRc = zorv_ftp_client_size_c(s, "/pub/big.bin", &k.size);
                        k.getRc = zorv_ftp_client_get_c(s, "/pub/big.bin", collect, &k.whole, 0);
                        // The expected tail begins with 200000 % 251, which is 204.
                        k.resumedRc = zorv_ftp_client_get_c(s, "/pub/big.bin", collect, &k.resumed, 200000);
                        // A name of its own for each pass keeps both uploaded files on disk, so
                        // each can be compared after the run.
                        const std::string name = "/incoming/active" + std::to_string(i) + ".bin";
                        k.upRc = zorv_ftp_client_put_c(s, name.c_str(), supply, &k.upload);
                        zorv_ftp_client_close_c(s);
                        zorv_ftp_client_cleanup(s);
                    }
                }).finished);
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &k = cases[i];
        SCOPED_TRACE(k.extended ? "EPRT" : "PORT");
        EXPECT_EQ(k.openRc, 0) << server.log();
        EXPECT_EQ(k.sizeRc, 0);
        EXPECT_EQ(k.size, double(Vsftpd::bigSize));
        EXPECT_EQ(k.getRc, 0) << server.log();
        EXPECT_TRUE(k.whole.bytes == pattern(Vsftpd::bigSize)) << k.whole.bytes.size();
        EXPECT_EQ(k.resumedRc, 0);
        EXPECT_TRUE(k.resumed.bytes == pattern(Vsftpd::bigSize - 200000, 200000)) << k.resumed.bytes.size();
        EXPECT_EQ(k.upRc, 0);
        const std::string name = "incoming/active" + std::to_string(i) + ".bin";
        EXPECT_TRUE(server.file(name.c_str()) == k.upload.bytes) << server.file(name.c_str()).size();
    }
    // The transfers alone would also succeed in passive mode. The server's log proves that each
    // command was really sent; only the start of each is matched, since the port that follows
    // varies.
    const std::string log = server.log();
    EXPECT_NE(log.find("EPRT |1|127.0.0.1|"), std::string::npos) << "the NAT names its own side";
    EXPECT_NE(log.find("PORT 127,0,0,1,"), std::string::npos);
}

/* The server dies while a download is under way: the call fails instead of
 * handing over a file cut short as if it were whole. */
TEST_F(FtpClient, ServerDiesDuringDownload)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server;
    ASSERT_TRUE(server.ready()) << server.log();
    // The download needs a file so large that most of it is still to come when the first block
    // triggers the kill.
    ASSERT_TRUE(server.makeHuge());
    int openRc = -99, rc = -99, after = -99;
    Sink sink;
    sink.killOnFirst = &server;
    ASSERT_TRUE(run([&] {
                    void *s = login(server, &openRc);
                    rc = zorv_ftp_client_get_c(s, "/pub/huge.bin", collect, &sink, 0);
                    Sink none;
                    // Uses the same session again, whose control connection died with the server.
                    // What lands in the second sink is not checked, only the result.
                    after = zorv_ftp_client_get_c(s, "/pub/hello.txt", collect, &none, 0);
                    zorv_ftp_client_close_c(s);
                    zorv_ftp_client_cleanup(s);
                }).finished);
    // Must hold before the rest means anything: after a failed log-in the download would fail as
    // well, and the checks below would pass without a transfer having been cut.
    ASSERT_EQ(openRc, 0);
    EXPECT_NE(rc, 0);
    EXPECT_NE(zorv_ftp_client_get_error_code(rc), ZV_FTP_ERR_OK) << rc;
    EXPECT_LT(sink.bytes.size(), Vsftpd::hugeSize);
    EXPECT_EQ(zorv_ftp_client_get_error_code(after), ZV_FTP_ERR_NETWORK)
        << after << ": the dead control connection is dropped and no new one can be made";
}

/* Explicit FTPS: TLS asked for with AUTH TLS on the control connection
 * and required on every data connection; the server's certificate is
 * checked against the TLS context's CA. */
TEST_F(FtpClient, ExplicitFtps)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server(true);
    ASSERT_TRUE(server.ready()) << server.log();
    // Two CA certificates: the one the server's certificate is checked against, and another that
    // did not issue it.
    const std::string ca = server.pem("ca.crt"), other = server.pem("other.crt");
    ASSERT_FALSE(ca.empty());
    int openRc = -99, sizeRc = -99, getRc = -99, upRc = -99, plain = -99, untrusted = -99;
    double size = -1;
    Sink sink;
    Source upload{pattern(40000, 3)};
    ASSERT_TRUE(run([&] {
                    // The certificates are written to the module's file system first, because the
                    // TLS contexts name them by path.
                    vfs_file_write("/ca.pem", ca.data(), ca.size());
                    vfs_file_write("/other.pem", other.data(), other.size());
                    zorv_ssl_ctx_int();
                    // Writable arrays, since the chain is passed as an array of plain char
                    // pointers and a string literal does not convert to one.
                    char trusted[] = "/ca.pem", wrong[] = "/other.pem";
                    char *chain1[] = {trusted}, *chain2[] = {wrong};
                    // Contexts 1 and 2 are set up alike, with verification on, and differ only in
                    // their CA. A different outcome can therefore only come from the certificate
                    // check.
                    zorv_ssl_ctx_set_ca_chain(1, chain1, 1);
                    zorv_ssl_ctx_set_verify_mode(1, 1);
                    zorv_ssl_ctx_set_ca_chain(2, chain2, 1);
                    zorv_ssl_ctx_set_verify_mode(2, 1);
                    waitForContext();
                    // The value 2 asks for explicit TLS. buildUrl picks the ftps scheme only for
                    // 1, so these sessions keep an ftp URL and start in plain text.
                    int cid = 1, explicitTls = 2, ctx1 = 1, ctx2 = 2;
                    void *s = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SIM_CID, &cid);
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SSL_ENABLE, &explicitTls);
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SSL_CTX, &ctx1);
                    openRc = zorv_ftp_client_open_c(s, "anonymous", "x", kHost, server.port());
                    sizeRc = zorv_ftp_client_size_c(s, "/pub/big.bin", &size);
                    getRc = zorv_ftp_client_get_c(s, "/pub/big.bin", collect, &sink, 0);
                    upRc = zorv_ftp_client_put_c(s, "/incoming/tls.bin", supply, &upload);
                    zorv_ftp_client_cleanup(s);

                    // TLS is left at its default here, and the server is expected to turn the
                    // log-in down.
                    void *p = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(p, ZV_FTP_OPT_SIM_CID, &cid);
                    plain = zorv_ftp_client_open_c(p, "anonymous", "x", kHost, server.port());
                    zorv_ftp_client_cleanup(p);

                    // Same options as the first session except for the TLS context, which trusts
                    // the other CA.
                    void *u = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(u, ZV_FTP_OPT_SIM_CID, &cid);
                    zorv_ftp_client_setopt_c(u, ZV_FTP_OPT_SSL_ENABLE, &explicitTls);
                    zorv_ftp_client_setopt_c(u, ZV_FTP_OPT_SSL_CTX, &ctx2);
                    untrusted = zorv_ftp_client_open_c(u, "anonymous", "x", kHost, server.port());
                    zorv_ftp_client_cleanup(u);
                }).finished);
    EXPECT_EQ(openRc, 0) << server.log();
    EXPECT_EQ(sizeRc, 0);
    EXPECT_EQ(size, double(Vsftpd::bigSize));
    EXPECT_EQ(getRc, 0);
    EXPECT_TRUE(sink.bytes == pattern(Vsftpd::bigSize)) << sink.bytes.size();
    EXPECT_EQ(upRc, 0) << server.log();
    EXPECT_TRUE(server.file("incoming/tls.bin") == upload.bytes) << server.file("incoming/tls.bin").size();
    EXPECT_EQ(zorv_ftp_client_get_error_code(plain), ZV_FTP_ERR_CTRL_CLOSE) << plain << ": the server requires TLS";
    EXPECT_EQ(zorv_ftp_client_get_error_code(untrusted), ZV_FTP_ERR_SSL_AUTH_FAIL)
        << untrusted << ": a certificate from a CA the context does not trust";
}

/* Implicit FTPS: TLS from the first byte of the control connection (the
 * ftps scheme) and on every data connection. */
TEST_F(FtpClient, ImplicitFtps)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    // The second argument makes the server expect TLS at once, with no AUTH TLS beforehand.
    Vsftpd server(true, true);
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string ca = server.pem("ca.crt");
    ASSERT_FALSE(ca.empty());
    int openRc = -99, sizeRc = -99, getRc = -99;
    double size = -1;
    Sink sink;
    ASSERT_TRUE(run([&] {
                    vfs_file_write("/ca.pem", ca.data(), ca.size());
                    zorv_ssl_ctx_int();
                    char trusted[] = "/ca.pem";
                    char *chain[] = {trusted};
                    zorv_ssl_ctx_set_ca_chain(1, chain, 1);
                    zorv_ssl_ctx_set_verify_mode(1, 1);
                    waitForContext();
                    int cid = 1, implicitTls = 1, ctx1 = 1;
                    void *s = zorv_ftp_client_new_c();
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SIM_CID, &cid);
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SSL_ENABLE, &implicitTls);
                    zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_SSL_CTX, &ctx1);
                    openRc = zorv_ftp_client_open_c(s, "anonymous", "x", kHost, server.port());
                    sizeRc = zorv_ftp_client_size_c(s, "/pub/big.bin", &size);
                    getRc = zorv_ftp_client_get_c(s, "/pub/big.bin", collect, &sink, 0);
                    zorv_ftp_client_cleanup(s);
                }).finished);
    EXPECT_EQ(openRc, 0) << server.log();
    EXPECT_EQ(sizeRc, 0);
    EXPECT_EQ(size, double(Vsftpd::bigSize));
    EXPECT_EQ(getRc, 0);
    EXPECT_TRUE(sink.bytes == pattern(Vsftpd::bigSize)) << sink.bytes.size();
}

/* Option checks and the mapping of transfer codes. */
TEST_F(FtpClient, OptionsAndCodes)
{
    struct Opt {
        int option, value, rc;
    };
    // Values on both sides of each limit, applied in order to one session: a time-out of 19 is
    // refused and 20 accepted, 180 accepted and 181 refused. The context option packs two numbers,
    // the upper shifted left by five: (1 << 5) | 8 is 40 and (2 << 5) | 1 is 65, and both are
    // refused.
    const std::vector<Opt> opts = {
        {ZV_FTP_OPT_TIMEOUT, 19, -1},          {ZV_FTP_OPT_TIMEOUT, 20, 0},
        {ZV_FTP_OPT_TIMEOUT, 180, 0},          {ZV_FTP_OPT_TIMEOUT, 181, -1},
        {ZV_FTP_OPT_SIM_CID, (1 << 5) | 8, -1}, {ZV_FTP_OPT_SIM_CID, 1, 0},
        {ZV_FTP_OPT_SIM_CID, (2 << 5) | 1, -1}, {ZV_FTP_OPT_SIM_CID, 0, -1},
        {ZV_FTP_OPT_SSL_CTX, 5, 0},            {ZV_FTP_OPT_SSL_CTX, 6, -1},
        {ZV_FTP_OPT_SSL_ENABLE, 3, -1},        {ZV_FTP_OPT_TRANSFER, 2, -1},
        {ZV_FTP_OPT_SKIP_PASV_IP, 2, 0},       {ZV_FTP_OPT_SKIP_PASV_IP, 3, -1},
        {ZV_FTP_OPT_PASSIVE, 2, -1},           {ZV_FTP_OPT_IPV6_EXTEND, -1, -1},
        {9, 12345, 0},
    };
    std::vector<int> got;
    // These start at 0, the success value, so a call that is skipped fails its check for -1.
    int nullHandle = 0, nullValue = 0, closeNull = 0, sizeBeforeOpen = 0;
    ASSERT_TRUE(run([&] {
                    void *s = zorv_ftp_client_new_c();
                    for (const Opt &o : opts) {
                        // A copy, because the option is passed by address and the table entry is
                        // const.
                        int v = o.value;
                        const int rc = zorv_ftp_client_setopt_c(s, o.option, &v);
                        sim::HostAllocScope host;
                        got.push_back(rc);
                    }
                    // 30 is a valid time-out, so the null handle or the null value is the only
                    // possible reason for a refusal.
                    int v = 30;
                    nullHandle = zorv_ftp_client_setopt_c(nullptr, ZV_FTP_OPT_TIMEOUT, &v);
                    nullValue = zorv_ftp_client_setopt_c(s, ZV_FTP_OPT_TIMEOUT, nullptr);
                    closeNull = zorv_ftp_client_close_c(nullptr);
                    double size = 0;
                    // The session has had options set but was never opened, so there is no server
                    // to ask and the call has to fail.
                    sizeBeforeOpen = zorv_ftp_client_size_c(s, "a", &size);
                    zorv_ftp_client_cleanup(s);
                }).finished);
    for (size_t i = 0; i < opts.size(); i++)
        EXPECT_EQ(got[i], opts[i].rc) << "option " << opts[i].option << " value " << opts[i].value;
    EXPECT_EQ(nullHandle, -1);
    EXPECT_EQ(nullValue, -1);
    EXPECT_EQ(closeNull, -1);
    EXPECT_EQ(sizeBeforeOpen, -1);
    // Raw transfer results and the class each must map to. The last row and 300 fit a mapping by
    // the low byte: 263 & 0xFF is 7, the network error, while 300 & 0xFF is 44, which has no class
    // of its own. 79 lies just past the last mapped code, 78.
    const std::vector<std::pair<int, int>> codes = {
        {0, ZV_FTP_ERR_OK},          {20, ZV_FTP_ERR_OK},          {6, ZV_FTP_ERR_DNS},
        {7, ZV_FTP_ERR_NETWORK},     {43, ZV_FTP_ERR_PARAM_ERROR}, {78, ZV_FTP_ERR_REQUEST_FAILED},
        {28, ZV_FTP_ERR_TIMEOUT},    {13, ZV_FTP_ERR_DATA_FAILED}, {56, ZV_FTP_ERR_RECV_ERROR},
        {27, ZV_FTP_ERR_OVER_MEMORY}, {35, ZV_FTP_ERR_SSL_AUTH_FAIL}, {37, ZV_FTP_ERR_FILE_NOT_FOUND},
        {45, ZV_FTP_ERR_INTERFACE_FAILED}, {55, ZV_FTP_ERR_SEND_ERROR}, {67, ZV_FTP_ERR_CTRL_CLOSE},
        {68, ZV_FTP_ERR_FILENAME_ERROR}, {42, ZV_FTP_ERR_UNKNOWN}, {300, ZV_FTP_ERR_UNKNOWN},
        {79, ZV_FTP_ERR_UNKNOWN},    {18, ZV_FTP_ERR_UNKNOWN},     {256 + 7, ZV_FTP_ERR_NETWORK},
    };
    // The mapping works on the number alone, so it needs no session and is called outside the run.
    for (const auto &c : codes)
        EXPECT_EQ(zorv_ftp_client_get_error_code(c.first), c.second) << c.first;
    // Fixes the numeric value that callers see. The constant does not fit a signed int, so it is
    // converted to compare as the same negative number as the error code.
    EXPECT_EQ(ZV_FTP_ERR_RECV_ERROR, int(0x8504027A));
}

} // namespace
