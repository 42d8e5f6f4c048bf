/* The open API's FTP sessions against Debian's vsftpd on the host's
 * loopback (reached as 10.0.2.2 through the packet path): log-in with the
 * port in the host text, a remote size, a download into the default file
 * sink compared byte for byte, a download to a file already open refused
 * without reaching the server, the compact error format, a bad host text,
 * and the result each option tag records. A missing vsftpd is a failure
 * where peers are required. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../../../../../ats/test/gprs_test_fixture.h"
#include "../../../../applications/ftp/test/ftp_peers.h"
#include "sim_test_peers.h"
#include "vfs.h"
#include "zv_datacall.h"
#include "zv_file.h"
#include "zv_ftp.h"

namespace {

using namespace gprstest;
using ftptest::Vsftpd;

// Both tests run their client calls inside the simulated module, keep the results in captured
// variables and check most of them after the run has finished. The first needs a vsftpd process on
// the host and a data context; the second only sets options and starts neither. Each makes and
// releases its own clients, but the error format is global, so the first test sets it back to full
// codes before it ends.
const std::string kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

class FtpWrapper : public GprsFixture {
protected:
    /* vsftpd answers in the host's time. */
    template <typename Body>
    sim::RunResult run(Body body)
    {
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        return GprsFixture::run(body, paced);
    }

    static void waitForContext()
    {
        // Activates context 1, the one the clients select with ZV_FTP_CLIENT_SIM_CID 1 (SIM 0,
        // context 1).
        exchange("AT+CGACT=1,1", 1000);
        // Polls up to 200 times with 50 ms between, about 10 s. Running out is not reported here;
        // the log-in that follows would fail instead.
        for (int i = 0; i < 200; i++) {
            zv_data_call_info_s info;
            if (zv_get_data_call_info(0, 1, &info) == 0 && info.v4.state)
                return;
            osiThreadSleep(50);
        }
    }
};

TEST_F(FtpWrapper, AgainstVsftpd)
{
    if (access(ftptest::kVsftpd, X_OK) != 0)
        SIM_PEER_MISSING("vsftpd is not installed (tools/setup.sh installs it)");
    Vsftpd server;
    ASSERT_TRUE(server.ready()) << server.log();
    // The server's port is only known at run time, so the log-in succeeds only if the port is
    // taken from the host text.
    const std::string withPort = kHost + ":" + std::to_string(server.port());
    // The ".test" domain is reserved and does not resolve, so this log-in fails at the name lookup
    // whatever the port.
    const std::string unknownName = "nothing.test:" + std::to_string(server.port());
    // Result codes start at -1, which no expectation below accepts, so a call that never ran shows
    // up as a failure.
    int openRc = -1, sizeRc = -1, size = 0, getRc = -1, busyRc = -1, unclosed = -1, badPort = -1;
    int compactDns = -1, compactOther = -1, closeRc = -1;
    std::string got, untouched;
    ASSERT_TRUE(run([&] {
                    // "UFS:" names are read back below under "/user", so the directory has to
                    // exist before the download.
                    vfs_mkdir("/user", 0777);
                    waitForContext();
                    FTPMANAGEMENT *c = zv_ftp_client_new();
                    ASSERT_NE(c, nullptr);
                    zv_ftp_client_setopt(c, ZV_FTP_CLIENT_SIM_CID, 1);
                    openRc = zv_ftp_client_open(c, withPort.c_str(), "anonymous", "module@");
                    sizeRc = zv_ftp_client_size(c, "/pub/big.bin", &size);
                    // No callback and no user data: this selects the default file sink.
                    getRc = zv_ftp_client_get_ex(c, "/pub/hello.txt", "UFS:hello.txt", nullptr, nullptr);
                    // Kept open across the next download. Its four bytes would be lost if the sink
                    // opened the file with "w+" before checking.
                    ZFILE held = zv_fopen("UFS:held.bin", "w+");
                    zv_fwrite("keep", 1, 4, held);
                    busyRc = zv_ftp_client_get_ex(c, "/pub/big.bin", "UFS:held.bin", nullptr, nullptr);
                    zv_fclose(held);
                    closeRc = zv_ftp_client_close(c);
                    zv_ftp_client_release(c);

                    c = zv_ftp_client_new();
                    zv_ftp_client_setopt(c, ZV_FTP_CLIENT_SIM_CID, 1);
                    // The bracket is never closed, so splitHost refuses the text and the session
                    // is not asked to connect.
                    unclosed = zv_ftp_client_open(c, "[2001:db8::1:2121", "anonymous", "x");
                    // Fails at the "x" in the port, after two valid digits.
                    badPort = zv_ftp_client_open(c, "10.0.2.2:21x", "anonymous", "x");
                    // From here on results are compact; the two above were returned as full codes.
                    zv_ftp_client_setopt(c, ZV_FTP_CLIENT_ERR_FORMAT, 0);
                    compactDns = zv_ftp_client_open(c, unknownName.c_str(), "anonymous", "x");
                    // The server can be reached, but this log-in fails with a code that has no
                    // compact form of its own, so the catch-all is expected.
                    compactOther = zv_ftp_client_open(c, withPort.c_str(), "bob", "secret");
                    // The setting outlives the client; left at 0 it would change what the next
                    // test in this process records.
                    zv_ftp_client_setopt(c, ZV_FTP_CLIENT_ERR_FORMAT, 1);
                    zv_ftp_client_release(c);

                    char buf[64];
                    const ssize_t n = vfs_file_read("/user/hello.txt", buf, sizeof buf);
                    char keep[16];
                    const ssize_t k = vfs_file_read("/user/held.bin", keep, sizeof keep);
                    // The two strings are used after the run, so they get their memory inside this
                    // scope. The buffers above are on the stack and need none.
                    sim::HostAllocScope host;
                    // A failed read gives a negative count, which becomes an empty string and
                    // fails the comparison.
                    got.assign(buf, n > 0 ? size_t(n) : 0);
                    untouched.assign(keep, k > 0 ? size_t(k) : 0);
                }).finished);
    EXPECT_EQ(openRc, 0) << server.log();
    EXPECT_EQ(sizeRc, 0);
    EXPECT_EQ(size, int(Vsftpd::bigSize));
    EXPECT_EQ(getRc, 0);
    EXPECT_EQ(got, "hello from vsftpd\n");
    EXPECT_EQ(busyRc, ZV_FTP_ERR_UNKNOWN) << "a local file already open is not written";
    EXPECT_EQ(untouched, "keep");
    const std::string log = server.log();
    const size_t firstRetr = log.find("\"RETR");
    EXPECT_NE(firstRetr, std::string::npos);
    // hello.txt accounts for the single RETR; a second one would mean that the refused download of
    // big.bin was still requested.
    EXPECT_EQ(log.find("\"RETR", firstRetr + 1), std::string::npos) << "refused before reaching the server";
    EXPECT_EQ(closeRc, 0);
    EXPECT_EQ(unclosed, ZV_FTP_ERR_UNKNOWN);
    EXPECT_EQ(badPort, ZV_FTP_ERR_UNKNOWN);
    // The codes have their top bit set and are negative as int, hence the comparison as unsigned.
    EXPECT_EQ(uint32_t(compactDns), 0x85040003u);
    EXPECT_EQ(uint32_t(compactOther), 0x85040012u);
}

/* What each tag records (0 accepted; the full code of UNKNOWN for a refused
 * value, and for the tags that record it after applying their value). */
TEST_F(FtpWrapper, OptionTagsRecord)
{
    // One client goes through the rows in order, so earlier values stay in force: context 5 is
    // accepted and 6 refused, which leaves the later TLS rows working on context 5.
    struct Case {
        int tag;
        long value;
        int recorded;
    } cases[] = {
        {ZV_FTP_CLIENT_SIM_CID, 1, 0},
        {ZV_FTP_CLIENT_SIM_CID, (1 << 5) | 8, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_SIM_CID, (5 << 5) | 1, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_SSL_CTX, 5, 0},
        {ZV_FTP_CLIENT_SSL_CTX, 6, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_SSL_ENABLE, 2, 0},
        {ZV_FTP_CLIENT_SSL_ENABLE, 3, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_OPT_PDP_CID, 7, 0},
        {ZV_FTP_CLIENT_OPT_PDP_CID, 0, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_OPT_SSL_CTX, 1, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_OPT_START_POS, 100, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_SSL_VERIFY_LEVEL, 2, 0},
        {ZV_FTP_CLIENT_SSL_VERIFY_LEVEL, 3, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_SSL_VERSION, 4, 0},
        {ZV_FTP_CLIENT_SSL_VERSION, 5, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_SSL_TRANSPORT, 2, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_PORT_MODE, 0, ZV_FTP_ERR_UNKNOWN},
        {ZV_FTP_CLIENT_TIMEOUT, 19, ZV_FTP_ERR_UNKNOWN},
        {16, 0, ZV_FTP_ERR_UNKNOWN},
    };
    std::vector<int> got;
    // returned keeps -1 unless some setopt call answers non-zero.
    int nullClient = 0, returned = -1;
    ASSERT_TRUE(run([&] {
                    FTPMANAGEMENT *c = zv_ftp_client_new();
                    for (const Case &k : cases) {
                        int rc = 0;
                        // The argument is variadic, so its type must match what the tag reads: a
                        // long for the start position, an int for the others in the table.
                        if (k.tag == ZV_FTP_CLIENT_OPT_START_POS)
                            rc = zv_ftp_client_setopt(c, k.tag, k.value);
                        else
                            rc = zv_ftp_client_setopt(c, k.tag, int(k.value));
                        // Read right after each call, because the next one overwrites it.
                        const int recorded = zv_ftp_client_last_error(c);
                        sim::HostAllocScope host;
                        returned = rc != 0 ? rc : returned;
                        got.push_back(recorded);
                    }
                    // With no client to record in, the code comes back as the return value.
                    nullClient = zv_ftp_client_setopt(nullptr, ZV_FTP_CLIENT_SIM_CID, 1);
                    zv_ftp_client_release(c);
                }).finished);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(got[i], cases[i].recorded) << "tag " << cases[i].tag << " value " << cases[i].value;
    EXPECT_EQ(returned, -1) << "setopt itself answers 0";
    EXPECT_EQ(nullClient, ZV_FTP_ERR_INVALID_PARAM);
}

} // namespace
