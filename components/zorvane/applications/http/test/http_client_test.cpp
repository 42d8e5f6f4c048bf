/* The HTTP client on the packet-data test module against Debian's nginx on
 * the host's loopback (HTTP and HTTPS, GET, HEAD, POST, PATCH, PUT with the
 * uploaded file checked on disk, Basic authorisation, a byte range, a
 * redirect, a chunked (compressed) body, several requests on one client,
 * an HTTPS server whose certificate does not name the host asked for,
 * also when the TLS library did not take the name)
 * and against a scripted server for what nginx will not send: a malformed
 * status line, a head longer than the head buffer, a body longer than its
 * Content-Length, a negative length, a stall, a close before any answer, a
 * chunked body and a chunk-size line with an extension, a body ended by the
 * close, and the Location kept for a redirect only; a body that stops
 * coming while the connection stays open (time-out), and a download paused
 * by its callback across the server's close and resumed; bodies of megabytes
 * (one chunk, a length, none) streamed with little heap. A missing nginx is
 * a failure where peers are required. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "hostname_refusal.h"
#include "http_peers.h"
#include "sim_test_dns.h"
#include "sim_test_peers.h"
#include "osi_mem.h"
#include "vfs.h"
#include "zv_file.h"
#include "zv_http.h"
#include "zv_socket.h"
#include "zv_ssl.h"

/* The tables of requests name only the fields they use. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace gprstest;
using httptest::Nginx;
using httptest::ScriptedServer;
using Packet = std::vector<uint8_t>;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

/* What one request showed the owner (host memory). */
struct Outcome {
    std::vector<std::pair<int, int>> events; /* (event, code) */
    std::string body;
    int ends = 0;
    int closeReason = -1;
    int status = 0;
    int contentLength = -1;
    int chunked = -1;
    int partialTotal = -1;
    std::string location;
    bool closed = false;

    int result() const
    {
        for (const auto &e : events) {
            if (e.first == ZV_HTTP_EVT_RESULT)
                return e.second;
        }
        return -1;
    }
};

Outcome *gOutcome = nullptr;
std::string gUpload;
size_t gUploadAt = 0;

void onEvent(zv_http_client_t *, int evt, int code, void *arg)
{
    sim::HostAllocScope host;
    gOutcome->events.push_back({evt, code});
    if (evt == ZV_HTTP_EVT_CLOSED) {
        gOutcome->closeReason = *static_cast<int *>(arg);
        gOutcome->closed = true;
    }
}

int onData(zv_http_client_t *, void *data, int len, unsigned char end)
{
    {
        sim::HostAllocScope host;
        if (len > 0)
            gOutcome->body.append(static_cast<const char *>(data), size_t(len));
        gOutcome->ends += end ? 1 : 0;
    }
    free(data);
    return 0;
}

int onUpload(zv_http_client_t *, void *buf, int size)
{
    const size_t n = std::min(size_t(size), gUpload.size() - gUploadAt);
    memcpy(buf, gUpload.data() + gUploadAt, n);
    gUploadAt += n;
    return int(n);
}

struct Request {
    std::string url;
    int method = ZV_HTTP_METHOD_GET;
    std::vector<std::string> headers;
    std::string credentials;
    std::string upload;
    int timeoutS = 0;
    zv_http_client_dload_data_cb sink = onData;
};

/* One request on `client` from the firmware's test thread, to its close. */
void perform(zv_http_client_t *client, const Request &q, Outcome *out, int *performRc = nullptr,
             const std::function<void()> &whileRunning = {})
{
    gOutcome = out;
    {
        sim::HostAllocScope host;
        gUpload = q.upload;
    }
    gUploadAt = 0;
    ASSERT_EQ(zv_http_client_set_url(client, q.url.c_str(), int(q.url.size())), 1) << q.url;
    int method = q.method;
    ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_METHOD, &method), 0);
    ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_DLOAD_CB, reinterpret_cast<void *>(q.sink)), 0);
    zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER, const_cast<char *>("Range"));
    zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER, const_cast<char *>("Accept-Encoding"));
    for (const std::string &h : q.headers) {
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER, const_cast<char *>(h.c_str())), 0) << h;
    }
    if (!q.credentials.empty()) {
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_CREDENTIALS, const_cast<char *>(q.credentials.c_str())), 0);
    }
    if (!q.upload.empty()) {
        int len = int(q.upload.size());
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_UPLOAD_CB, reinterpret_cast<void *>(onUpload)), 0);
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_UPLOAD_LEN, &len), 0);
    }
    if (q.timeoutS != 0) {
        int t = q.timeoutS;
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_READ_TIMEOUT, &t), 0);
    }
    const int rc = zv_http_client_perform(client, 0, nullptr);
    if (performRc != nullptr)
        *performRc = rc;
    ASSERT_EQ(rc, 0);
    if (whileRunning)
        whileRunning();
    waitFor([&] { return out->closed; }, uint32_t(q.timeoutS != 0 ? q.timeoutS : 60) * 1000u + 20000u);
    zv_http_client_getinfo(client, ZV_HTTP_INFO_RESPONSE_CODE, &out->status);
    zv_http_client_getinfo(client, ZV_HTTP_INFO_CONTENT_LEN, &out->contentLength);
    zv_http_client_getinfo(client, ZV_HTTP_INFO_CHUNK_ENCODE, &out->chunked);
    zv_http_client_getinfo(client, ZV_HTTP_INFO_PARTION_LEN, &out->partialTotal);
    char *location = nullptr;
    zv_http_client_getinfo(client, ZV_HTTP_INFO_LOCATION, &location);
    if (location != nullptr) {
        sim::HostAllocScope host;
        out->location = location;
    }
}

class HttpClient : public GprsFixture {
protected:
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

    template <typename Body>
    void boot(Body body, const std::string &ca = "")
    {
        const sim::RunResult r = run([&] {
                        if (!ca.empty())
                            vfs_file_write("/ca.pem", ca.data(), ca.size());
                        zv_socket_engine_start();
                        zorv_ssl_ctx_int();
                        zv_http_service_start();
                        osiThreadSleep(50);
                        int err = -1;
                        zv_http_client_t *client = zv_http_client_new(onEvent, &err);
                        ASSERT_NE(client, nullptr);
                        body(client);
                        zv_http_release_destroy(client);
                        osiThreadSleep(100);
                    });
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                                << ", timed out " << r.timedOut << ", watchdog " << r.watchdogReset << " at "
                                << r.upTimeMs;
    }
};

std::string url(uint16_t port, const char *path, const char *scheme = "http", const char *host = kHost)
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

std::string bigPattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char(i % 251);
    return s;
}

TEST_F(HttpClient, AgainstNginx)
{
    if (access(httptest::kNginx, X_OK) != 0)
        SIM_PEER_MISSING("nginx is not installed (tools/setup.sh installs nginx-light)");
    Nginx nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.file("error.log");
    const std::string ca = nginx.file("ca.crt");
    std::string upload(20000, 0);
    for (size_t i = 0; i < upload.size(); i++)
        upload[i] = char('a' + i % 26);
    const std::string creds = std::string(httptest::kUser) + ":" + httptest::kPassword;
    struct Case {
        const char *what;
        Request q;
    };
    std::vector<Case> cases = {
        {"GET", {url(nginx.port(), "/hello.txt")}},
        {"HTTPS GET", {url(nginx.tlsPort(), "/hello.txt", "https", "tls.test")}},
        {"HEAD", {url(nginx.port(), "/hello.txt"), ZV_HTTP_METHOD_HEAD}},
        {"POST", {url(nginx.port(), "/method"), ZV_HTTP_METHOD_POST, {}, "", "abcde"}},
        {"PATCH", {url(nginx.port(), "/method"), ZV_HTTP_METHOD_PATCH, {}, "", "abcdefg"}},
        {"PUT", {url(nginx.port(), "/upload/put.bin"), ZV_HTTP_METHOD_PUT, {"Content-Type: application/octet-stream"}, "", upload}},
        {"Basic authorisation", {url(nginx.port(), "/private/secret.txt"), ZV_HTTP_METHOD_GET, {}, creds}},
        {"wrong password", {url(nginx.port(), "/private/secret.txt"), ZV_HTTP_METHOD_GET, {}, "module:nope"}},
        {"range", {url(nginx.port(), "/big.bin"), ZV_HTTP_METHOD_GET, {"Range: bytes=100-299"}}},
        {"redirect", {url(nginx.port(), "/old")}},
        {"chunked", {url(nginx.port(), "/gz/text.txt"), ZV_HTTP_METHOD_GET, {"Accept-Encoding: gzip"}}},
        {"HTTPS, big body", {url(nginx.tlsPort(), "/big.bin", "https", "tls.test")}},
        {"HTTPS, name not in the certificate", {url(nginx.tlsPort(), "/hello.txt", "https")}},
    };
    std::vector<Outcome> out(cases.size());
    boot(
        [&](zv_http_client_t *client) {
            char path[] = "/ca.pem";
            char *paths[] = {path};
            ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(1, paths, 1), 0);
            for (size_t i = 0; i < cases.size(); i++)
                perform(client, cases[i].q, &out[i]);
        },
        ca);
    auto check = [&](size_t i, int status) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(out[i].result(), 0);
        EXPECT_EQ(out[i].status, status);
        EXPECT_EQ(out[i].closeReason, ZV_HTTP_CLOSE_COMPLETE);
        EXPECT_EQ(out[i].ends, 1) << "one end notice";
    };
    for (size_t i : {0, 1})
        check(i, 200);
    EXPECT_EQ(out[0].body, "hello from nginx\n");
    EXPECT_EQ(out[1].body, "hello from nginx\n");
    check(2, 200);
    EXPECT_EQ(out[2].body, "") << "a HEAD answer has no body";
    EXPECT_EQ(out[2].contentLength, 17);
    check(3, 200);
    EXPECT_EQ(out[3].body, "POST 5\n");
    check(4, 200);
    EXPECT_EQ(out[4].body, "PATCH 7\n");
    check(5, 201);
    EXPECT_EQ(nginx.file("www/upload/put.bin"), upload) << "the uploaded file";
    check(6, 200);
    EXPECT_EQ(out[6].body, "the secret\n");
    check(7, 401);
    check(8, 206);
    EXPECT_TRUE(out[8].body == bigPattern(300).substr(100)) << "bytes 100 to 299 of big.bin";
    EXPECT_EQ(out[8].partialTotal, 50000);
    check(9, 302);
    EXPECT_NE(out[9].location.find("/new.txt"), std::string::npos) << out[9].location;
    check(10, 200);
    EXPECT_EQ(out[10].chunked, 1);
    EXPECT_GT(out[10].body.size(), 100u);
    check(11, 200);
    EXPECT_EQ(out[11].body.size(), 50000u);
    EXPECT_TRUE(out[11].body == bigPattern(50000)) << "the bytes of big.bin";
    EXPECT_EQ(out[12].result(), ZV_HTTP_ERR_TLS) << "the server's certificate is for tls.test, not 10.0.2.2";
    EXPECT_EQ(out[12].closeReason, ZV_HTTP_CLOSE_ERROR);
    EXPECT_EQ(out[12].body, "");
}

/* HTTPS checks the server's certificate against the URL's host name: a
 * certificate for another host is refused, and when the TLS library did
 * not take the name (as out of memory) nothing is checked against it, so
 * the request ends before the handshake even for the certificate's own
 * name (it used to go on with any certificate the CA signed). */
TEST_F(HttpClient, HttpsChecksTheNameAskedFor)
{
    if (access(httptest::kNginx, X_OK) != 0)
        SIM_PEER_MISSING("nginx is not installed (tools/setup.sh installs nginx-light)");
    Nginx nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.file("error.log");
    struct Case {
        const char *what;
        const char *host;
        bool refuseNames;
        int result;
    } cases[] = {
        {"the certificate's name", "tls.test", false, 0},
        {"another host's name", "tother.test", false, ZV_HTTP_ERR_TLS},
        {"another host's name, not taken", "tother.test", true, ZV_HTTP_ERR_TLS},
        {"the certificate's name, not taken", "tls.test", true, ZV_HTTP_ERR_TLS},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<Outcome> out(kCases);
    int refused = 0;
    boot(
        [&](zv_http_client_t *client) {
            char path[] = "/ca.pem";
            char *paths[] = {path};
            ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(1, paths, 1), 0);
            for (size_t i = 0; i < kCases; i++) {
                const int before = tlstest::hostNamesRefused();
                tlstest::refuseHostNames(cases[i].refuseNames);
                perform(client, {url(nginx.tlsPort(), "/hello.txt", "https", cases[i].host)}, &out[i]);
                tlstest::refuseHostNames(false);
                refused += tlstest::hostNamesRefused() - before;
            }
        },
        nginx.file("ca.crt"));
    EXPECT_EQ(refused, 2) << "one name refused in each case that refuses";
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(out[i].result(), cases[i].result);
        if (cases[i].result == 0) {
            EXPECT_EQ(out[i].body, "hello from nginx\n");
            EXPECT_EQ(out[i].closeReason, ZV_HTTP_CLOSE_COMPLETE);
        } else {
            EXPECT_EQ(out[i].body, "");
            EXPECT_EQ(out[i].closeReason, ZV_HTTP_CLOSE_ERROR);
        }
    }
}

/* What a real server will not send, from a scripted one. */
TEST_F(HttpClient, ScriptedServerAnswers)
{
    const std::string longHead = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(5000, 'x') + "\r\n\r\n";
    struct Case {
        const char *what;
        std::string reply;
        bool closeAfter;
        int timeoutS;
        int result;
        int closeReason;
        std::string body;
        int ends;
    } cases[] = {
        {"malformed status line", "HTPT/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 0, ZV_HTTP_ERR_GENERAL,
         ZV_HTTP_CLOSE_ERROR, "", 0},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", true, 0, ZV_HTTP_ERR_GENERAL,
         ZV_HTTP_CLOSE_ERROR, "", 0},
        {"head beyond the head buffer", longHead, false, 5, ZV_HTTP_ERR_TIMEOUT, ZV_HTTP_CLOSE_TIMEOUT, "", 0},
        {"body longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA-BYTES", true, 0, 0,
         ZV_HTTP_CLOSE_COMPLETE, "hello", 1},
        {"stall", "", false, 5, ZV_HTTP_ERR_TIMEOUT, ZV_HTTP_CLOSE_TIMEOUT, "", 0},
        {"closed before answering", "", true, 0, ZV_HTTP_ERR_CLOSED, ZV_HTTP_CLOSE_ERROR, "", 0},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n",
         true, 0, 0, ZV_HTTP_CLOSE_COMPLETE, "hello0123456789", 1},
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n", true, 0,
         0, ZV_HTTP_CLOSE_ERROR, "", 0},
        {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, 0, ZV_HTTP_CLOSE_COMPLETE, "", 1},
        {"empty body, kept open", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, 0,
         ZV_HTTP_CLOSE_COMPLETE, "", 1},
        {"no length, closed", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nall of it", true, 0, 0,
         ZV_HTTP_CLOSE_COMPLETE, "all of it", 1},
        {"302 with a Location", "HTTP/1.1 302 Found\r\nLocation: http://x.test/y\r\nContent-Length: 0\r\n\r\n", true, 0,
         0, ZV_HTTP_CLOSE_COMPLETE, "", 1},
        {"200 with a Location", "HTTP/1.1 200 OK\r\nLocation: /z\r\nContent-Length: 2\r\n\r\nok", true, 0, 0,
         ZV_HTTP_CLOSE_COMPLETE, "ok", 1},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (const Case &k : cases) {
        if (std::string(k.what) == "closed before answering")
            servers.push_back(std::make_unique<ScriptedServer>("", true));
        else
            servers.push_back(std::make_unique<ScriptedServer>(k.reply, k.closeAfter));
    }
    Outcome out[kCases];
    boot([&](zv_http_client_t *client) {
        for (size_t i = 0; i < kCases; i++) {
            Request q{url(servers[i]->port(), "/x")};
            q.timeoutS = cases[i].timeoutS;
            perform(client, q, &out[i]);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(out[i].result(), cases[i].result);
        EXPECT_EQ(out[i].closeReason, cases[i].closeReason);
        EXPECT_EQ(out[i].body, cases[i].body);
        EXPECT_EQ(out[i].ends, cases[i].ends);
    }
    EXPECT_EQ(out[kCases - 2].location, "http://x.test/y");
    EXPECT_EQ(out[kCases - 1].location, "") << "a Location is kept for redirects only";
    const std::vector<std::string> got = servers[0]->requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].substr(0, got[0].find("\r\n\r\n") + 4),
              "GET /x HTTP/1.1\r\nHost: 10.0.2.2:" + std::to_string(servers[0]->port()) +
                  "\r\nUser-Agent: Zorvane-Module\r\nAccept: */*\r\nConnection: Keep-Alive\r\n\r\n");
}

/* A body whose end never comes while the server keeps the connection:
 * without a length, short of its length, or chunked without the last
 * chunk. The response time-out runs over the body as over the head: after
 * the head's success the request fails with the time-out and closes. */
TEST_F(HttpClient, BodyWithoutEndTimesOut)
{
    struct Case {
        const char *what;
        const char *reply;
        const char *body;
    } cases[] = {
        {"no length", "HTTP/1.1 200 OK\r\n\r\npartial", "partial"},
        {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "short"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello"},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (const Case &k : cases)
        servers.push_back(std::make_unique<ScriptedServer>(k.reply, false));
    Outcome out[kCases];
    boot([&](zv_http_client_t *client) {
        for (size_t i = 0; i < kCases; i++) {
            Request q{url(servers[i]->port(), "/x")};
            q.timeoutS = 5;
            perform(client, q, &out[i]);
        }
    });
    const std::vector<std::pair<int, int>> headThenTimeOut = {{ZV_HTTP_EVT_CONNECTED, 0},
                                                              {ZV_HTTP_EVT_RESULT, 0},
                                                              {ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TIMEOUT},
                                                              {ZV_HTTP_EVT_CLOSED, 0}};
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(out[i].closed) << "the request is still held";
        EXPECT_EQ(out[i].events, headThenTimeOut);
        EXPECT_EQ(out[i].closeReason, ZV_HTTP_CLOSE_TIMEOUT);
        EXPECT_EQ(out[i].body, cases[i].body);
        EXPECT_EQ(out[i].ends, 0) << "an unfinished body is never reported complete";
    }
}

/* A download callback pauses at its first bytes; the server then sends the
 * rest and closes. While paused nothing is complete and the response
 * time-out (shorter than the pause) does not end it; after the resume the
 * whole body arrives, then the end, then the close as complete. */
bool gPauseNext = false;
bool gPaused = false;

int onDataPausingOnce(zv_http_client_t *client, void *data, int len, unsigned char end)
{
    onData(client, data, len, end);
    if (gPauseNext && len > 0) {
        gPauseNext = false;
        gPaused = true;
        return 1;
    }
    return 0;
}

std::string hexSize(size_t n)
{
    char b[16];
    snprintf(b, sizeof b, "%zX", n);
    return b;
}

TEST_F(HttpClient, PausedDownloadResumed)
{
    const std::string body = bigPattern(40000);
    struct Case {
        const char *what;
        std::string reply;
    } cases[] = {
        {"ended by the close", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body},
        {"with its length", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hexSize(body.size()) + "\r\n" + body +
                        "\r\n0\r\n\r\n"},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (const Case &k : cases)
        servers.push_back(std::make_unique<ScriptedServer>(k.reply, true));
    Outcome out[kCases];
    bool closedWhilePaused[kCases] = {};
    size_t bytesWhilePaused[kCases] = {};
    int endsWhilePaused[kCases] = {};
    int resumeRc[kCases] = {};
    boot([&](zv_http_client_t *client) {
        for (size_t i = 0; i < kCases; i++) {
            Request q{url(servers[i]->port(), "/x")};
            q.timeoutS = 2;
            q.sink = onDataPausingOnce;
            gPauseNext = true;
            gPaused = false;
            perform(client, q, &out[i], nullptr, [&] {
                ASSERT_TRUE(waitFor([] { return gPaused; }, 20000));
                osiThreadSleep(5000); /* the server's rest and close arrive meanwhile */
                closedWhilePaused[i] = out[i].closed;
                bytesWhilePaused[i] = out[i].body.size();
                endsWhilePaused[i] = out[i].ends;
                resumeRc[i] = zv_http_client_resume(client);
            });
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FALSE(closedWhilePaused[i]) << "closed with unread data";
        EXPECT_EQ(endsWhilePaused[i], 0);
        EXPECT_LT(bytesWhilePaused[i], body.size()) << "the pause came too late to matter";
        EXPECT_EQ(resumeRc[i], 0);
        EXPECT_TRUE(out[i].body == body) << "got " << out[i].body.size() << " bytes";
        EXPECT_EQ(out[i].ends, 1);
        EXPECT_EQ(out[i].closeReason, ZV_HTTP_CLOSE_COMPLETE);
        EXPECT_EQ(out[i].result(), 0);
    }
    EXPECT_EQ(zv_http_client_resume(nullptr), ZV_HTTP_ERR_PARAM);
}

#ifdef SIM_SANITIZE
constexpr bool kHeapIsMeasured = false; /* the C library's allocator serves the heap */
#else
constexpr bool kHeapIsMeasured = true;
#endif

uint32_t heapAvailable()
{
    osiMemPoolStat_t stat = {};
    osiMemPoolStat(nullptr, &stat);
    return stat.avail_size;
}

/* The least heap left at any delivery of the running request. */
uint32_t gLeastHeap = UINT32_MAX;

int onDataSampled(zv_http_client_t *client, void *data, int len, unsigned char end)
{
    const uint32_t avail = heapAvailable();
    gLeastHeap = avail < gLeastHeap ? avail : gLeastHeap;
    return onData(client, data, len, end);
}

/* Bodies of megabytes in one piece, as a server may send a large file: one
 * chunk announced at 4 MiB (then the last chunk), the same bytes with a
 * Content-Length, and without a length up to the server's close (not only
 * what came with the head). Each arrives whole and in order while the
 * client holds no more than a read or so of it: the heap in use at every
 * delivery stays within 256 KiB of what it was before the request (the heap
 * is 5 MB; a client that kept the chunk until its end would need 4 MiB). */
TEST_F(HttpClient, MegabyteBodiesStreamed)
{
    constexpr size_t kSize = 4u << 20;
    const std::string body = bigPattern(kSize);
    char size[16];
    snprintf(size, sizeof size, "%zx", kSize);
    struct Case {
        const char *what;
        std::string reply;
    } cases[] = {
        {"one 4 MiB chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"},
        {"Content-Length of 4 MiB", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" + body},
        {"no length, ended by the close", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + body},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (const Case &k : cases)
        servers.push_back(std::make_unique<ScriptedServer>(k.reply));
    Outcome out[kCases];
    uint32_t before[kCases] = {}, least[kCases] = {};
    boot([&](zv_http_client_t *client) {
        for (size_t i = 0; i < kCases; i++) {
            Request q{url(servers[i]->port(), "/big")};
            before[i] = heapAvailable();
            gLeastHeap = UINT32_MAX;
            q.sink = onDataSampled;
            perform(client, q, &out[i]);
            least[i] = gLeastHeap;
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(out[i].result(), 0);
        EXPECT_EQ(out[i].closeReason, ZV_HTTP_CLOSE_COMPLETE);
        EXPECT_EQ(out[i].ends, 1);
        EXPECT_EQ(out[i].body.size(), kSize);
        EXPECT_TRUE(out[i].body == body) << "the bytes as sent";
        const long held = long(before[i]) - long(least[i]);
        printf("%s: heap in use at a delivery at most %ld bytes above the start\n", cases[i].what, held);
        if (kHeapIsMeasured) {
            EXPECT_LT(held, 256 * 1024);
        }
    }
}

/* Forms sent with POST: one part described for the request's own upload
 * (type 0) and several parts, a value and a file, produced by the client
 * (type 1), checked byte for byte with their Content-Length; parts that
 * cannot be sent refuse the request. */
TEST_F(HttpClient, FormsSentWhole)
{
    const std::string B = "-------ZorvaneFormBoundary2026a";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer one(reply), many(reply);
    Outcome out0, out1;
    int secretPart = -1, missingPart = -1, noDescription = -1, longValue = -1, quoted = -1;
    boot([&](zv_http_client_t *client) {
        vfs_mkdir("/user", 0777);
        vfs_file_write("/user/part.txt", "abc", 3);
        ASSERT_EQ(zv_http_client_set_form_option(client, "f", "a.txt", "text/plain"), 0);
        quoted = zv_http_client_set_form_option(client, "f\"; x=\"y", nullptr, nullptr);
        Request q{url(one.port(), "/form"), ZV_HTTP_METHOD_POST, {"Content-Type: multipart/form-data"}};
        q.upload = "file-content";
        perform(client, q, &out0);

        zv_http_client_reset_opt(client);
        int type1 = 1;
        zv_http_client_set_option(client, ZV_HTTP_OPT_FORM_TYPE, &type1);
        zv_http_mul_form_cfg_t value = {"v", nullptr, nullptr, "42"};
        zv_http_mul_form_cfg_t file = {"doc", "UFS:part.txt", "text/plain", nullptr};
        ASSERT_EQ(zv_http_client_set_mul_form_opt(client, 0, &value), 0);
        ASSERT_EQ(zv_http_client_set_mul_form_opt(client, 3, &file), 0);
        const std::string big(1025, 'x');
        zv_http_mul_form_cfg_t tooLong = {"w", nullptr, nullptr, big.c_str()};
        longValue = zv_http_client_set_mul_form_opt(client, 4, &tooLong);
        Request m{url(many.port(), "/form"), ZV_HTTP_METHOD_POST, {"Content-Type: multipart/form-data"}};
        perform(client, m, &out1);

        /* A part in the encrypted store, a missing part file, a type-0 form
         * without its description: the request does not start. */
        const std::string u = url(many.port(), "/form");
        zv_http_mul_form_cfg_t secret = {"s", "SFS:key.bin", nullptr, nullptr};
        zv_http_client_set_mul_form_opt(client, 5, &secret);
        zv_http_client_set_url(client, u.c_str(), int(u.size()));
        int post = ZV_HTTP_METHOD_POST;
        zv_http_client_set_option(client, ZV_HTTP_OPT_METHOD, &post);
        zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER, const_cast<char *>("Content-Type: multipart/form-data"));
        secretPart = zv_http_client_perform(client, 0, nullptr);
        zv_http_client_clear_mul_form_opt(client, 5);
        zv_http_mul_form_cfg_t gone = {"g", "UFS:gone.txt", nullptr, nullptr};
        zv_http_client_set_mul_form_opt(client, 6, &gone);
        missingPart = zv_http_client_perform(client, 0, nullptr);
        zv_http_client_clear_all_mul_form_opt(client);
        int type0 = 0;
        zv_http_client_set_option(client, ZV_HTTP_OPT_FORM_TYPE, &type0);
        noDescription = zv_http_client_perform(client, 0, nullptr);
    });
    const std::string body0 = "--" + B +
                              "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: "
                              "text/plain\r\n\r\nfile-content\r\n--" + B + "--\r\n";
    const std::string body1 = "--" + B + "\r\nContent-Disposition: form-data; name=\"v\"\r\nContent-Length: 2\r\n\r\n42" +
                              "\r\n--" + B +
                              "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"UFS:part.txt\"\r\n"
                              "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc\r\n--" + B + "--\r\n";
    struct Sent {
        ScriptedServer *server;
        const std::string *body;
    } sent[] = {{&one, &body0}, {&many, &body1}};
    for (const Sent &k : sent) {
        const std::vector<std::string> got = k.server->requests();
        ASSERT_FALSE(got.empty());
        const std::string &r = got[0];
        const size_t headEnd = r.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        const std::string head = r.substr(0, headEnd + 2), body = r.substr(headEnd + 4);
        EXPECT_NE(head.find("\r\nContent-Type: multipart/form-data;boundary=" + B + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(k.body->size()) + "\r\n"), std::string::npos)
            << head;
        EXPECT_EQ(body, *k.body);
    }
    EXPECT_EQ(out0.result(), 0);
    EXPECT_EQ(out1.result(), 0);
    EXPECT_EQ(quoted, ZV_HTTP_ERR_PARAM) << "a name that would close its quotes";
    EXPECT_EQ(longValue, ZV_HTTP_ERR_FORM_DATA);
    EXPECT_EQ(secretPart, ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(missingPart, ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(noDescription, ZV_HTTP_ERR_PARAM);
}

/* A raw request: the request head is the owner's file, sent as it stands
 * (nothing of the client's own head), then the body from the upload
 * callback; a missing or empty file ends the request with 730. */
TEST_F(HttpClient, RawRequestFromFile)
{
    const std::string head = "POST /raw/target?x=1 HTTP/1.1\r\nHost: raw.test\r\nX-Raw: yes\r\n"
                             "Content-Length: 11\r\n\r\n";
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    Outcome sent, missing, empty;
    boot([&](zv_http_client_t *client) {
        vfs_mkdir("/user", 0777);
        vfs_file_write("/user/raw.txt", head.data(), head.size());
        vfs_file_write("/user/empty.txt", "", 0);
        int on = 1;
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_RAW_REQUEST, &on), 0);
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_RAW_FILE, const_cast<char *>("UFS:raw.txt")), 0);
        Request q{url(server.port(), "/ignored"), ZV_HTTP_METHOD_POST};
        q.upload = "raw payload";
        perform(client, q, &sent);
        for (auto [file, out] : {std::pair{"UFS:none.txt", &missing}, std::pair{"UFS:empty.txt", &empty}}) {
            zv_http_client_set_option(client, ZV_HTTP_OPT_RAW_FILE, const_cast<char *>(file));
            perform(client, q, out);
        }
    });
    EXPECT_EQ(sent.result(), 0);
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "ok");
    const std::vector<std::string> got = server.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], head + "raw payload");
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_EQ(got[i], "") << "nothing is sent when the file fails";
    EXPECT_EQ(missing.result(), ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(empty.result(), ZV_HTTP_ERR_PARAM);
}

/* Stored headers: sent like the others and kept, whole, in the encrypted
 * store under their name; replacing one as a plain header or deleting it
 * removes the file; a name that is no plain file name is refused. */
TEST_F(HttpClient, StoredHeaders)
{
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    Outcome out;
    int badName = -1, dotName = -1, existsAfterSet = -1, existsAfterPlain = -1, existsAfterDelete = -1;
    std::string stored;
    boot([&](zv_http_client_t *client) {
        ASSERT_EQ(zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER_EX, const_cast<char *>("X-Token: abc")), 0);
        badName = zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER_EX, const_cast<char *>("a/b: x"));
        dotName = zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER_EX, const_cast<char *>("..: x"));
        existsAfterSet = zv_file_exist("SFS:header_ex/X-Token");
        ZFILE fd = zv_fopen("SFS:header_ex/X-Token", "er");
        char buf[32] = {};
        const int n = fd > 0 ? zv_fread(buf, 1, sizeof buf - 1, fd) : 0;
        if (fd > 0)
            zv_fclose(fd);
        {
            sim::HostAllocScope host;
            stored.assign(buf, n > 0 ? size_t(n) : 0);
        }
        perform(client, Request{url(server.port(), "/h")}, &out);
        zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER, const_cast<char *>("X-Token: def"));
        existsAfterPlain = zv_file_exist("SFS:header_ex/X-Token");
        zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER_EX, const_cast<char *>("X-Token: ghi"));
        zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER_EX, const_cast<char *>("X-Token"));
        existsAfterDelete = zv_file_exist("SFS:header_ex/X-Token");
    });
    EXPECT_EQ(stored, "X-Token: abc");
    EXPECT_EQ(badName, ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(dotName, ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(existsAfterSet, 0) << "the file is there";
    EXPECT_NE(existsAfterPlain, 0) << "replaced by a plain header: the file goes";
    EXPECT_NE(existsAfterDelete, 0) << "deleted: the file goes";
    const std::vector<std::string> got = server.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got[0].find("\r\nX-Token: abc\r\n"), std::string::npos) << got[0];
}

/* The owner's calls: URL parsing, option checks, the client limit, the
 * file name of a URL. */
TEST_F(HttpClient, CallsChecked)
{
    int tooMany = 0, eleventhErr = 0, badMethod = 0, tag8 = 0, rangeAfterLength = 0, v6 = 0, noPort = 0, ftp = 0;
    int v6Port = 0, noPortPort = 0, busy = 0;
    bool nameOk = false, nameRoot = true;
    char name[32] = {};
    ASSERT_TRUE(run([&] {
                    zv_socket_engine_start();
                    zv_http_service_start();
                    std::vector<zv_http_client_t *> clients;
                    for (int i = 0; i < 10; i++)
                        clients.push_back(zv_http_client_new(onEvent, nullptr));
                    zv_http_client_t *extra = zv_http_client_new(onEvent, &eleventhErr);
                    tooMany = extra == nullptr;
                    zv_http_client_t *c = clients[0];
                    int six = 6;
                    badMethod = zv_http_client_set_option(c, ZV_HTTP_OPT_METHOD, &six);
                    tag8 = zv_http_client_set_option(c, 8, &six);
                    zv_http_client_set_option(c, ZV_HTTP_OPT_HEADER, const_cast<char *>("Content-Length: 10"));
                    rangeAfterLength =
                        zv_http_client_set_option(c, ZV_HTTP_OPT_HEADER, const_cast<char *>("Range: bytes=0-9"));
                    const char u1[] = "https://[2001:db8::1]:8443/a?b=1";
                    v6 = zv_http_client_set_url(c, u1, int(strlen(u1)));
                    v6Port = c != nullptr ? 0 : 0;
                    int port = 0;
                    (void)port;
                    const char u2[] = "HTTP://example.test";
                    noPort = zv_http_client_set_url(clients[1], u2, int(strlen(u2)));
                    const char u3[] = "ftp://example.test/x";
                    ftp = zv_http_client_set_url(clients[2], u3, int(strlen(u3)));
                    int len = sizeof name;
                    const char u4[] = "http://h.test/dir/file.bin?x=1#frag";
                    nameOk = zv_http_get_url_filename(u4, int(strlen(u4)), name, &len);
                    int len2 = sizeof name;
                    char other[32];
                    const char u5[] = "http://h.test/";
                    nameRoot = zv_http_get_url_filename(u5, int(strlen(u5)), other, &len2);
                    busy = zv_http_client_perform(clients[3], 0, nullptr);
                    for (zv_http_client_t *x : clients)
                        zv_http_release_destroy(x);
                    osiThreadSleep(100);
                    (void)noPortPort;
                }).finished);
    EXPECT_TRUE(tooMany);
    EXPECT_EQ(eleventhErr, ZV_HTTP_ERR_NOMEM);
    EXPECT_EQ(badMethod, ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(tag8, 0);
    EXPECT_EQ(rangeAfterLength, ZV_HTTP_ERR_PARAM);
    EXPECT_EQ(v6, 1);
    EXPECT_EQ(noPort, 1);
    EXPECT_EQ(ftp, 0);
    EXPECT_TRUE(nameOk);
    EXPECT_STREQ(name, "file.bin");
    EXPECT_FALSE(nameRoot);
    EXPECT_EQ(busy, ZV_HTTP_ERR_PARAM) << "no URL set";
    (void)v6Port;
}

} // namespace
