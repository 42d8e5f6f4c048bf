/* The open API's HTTP handles against a scripted server on the host's
 * loopback (reached as 10.0.2.2 through the packet path): the events a
 * whole response gives the application with its body and information, a
 * name that does not resolve, a stalled answer ending once (no second
 * end after the time-out's close), a download the application refuses,
 * a paused download never resumed and one resumed, options refused while
 * a request runs, and the checks of the option values. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../../ats/test/gprs_test_fixture.h"
#include "../../../../applications/http/test/http_peers.h"
#include "sim_test_dns.h"
#include "sim_test_peers.h"
#include "zv_http.h"
#include "zv_httpc.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using httptest::ScriptedServer;
using Packet = std::vector<uint8_t>;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

/* What the application saw of one request (host memory). */
struct Seen {
    std::vector<std::pair<int, int>> events; /* (event, code) */
    std::string body;
    int ends = 0;
    int refuseWith = 0; /* a write callback result other than the size */
    int pausesLeft = 0; /* blocks taken with a pause (-2) */
    int pauses = 0;
    int64_t pausedMs = 0; /* the last pause */
    int64_t endedMs = 0;
    bool ended = false;
};

void onEvent(zv_httpc_t *, int evt, int code, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    sim::HostAllocScope host;
    s->events.push_back({evt, code});
    if (evt == ZV_HTTPC_EVT_END || (evt == ZV_HTTPC_EVT_SESSION && code != 0)) {
        s->ended = true;
        s->endedMs = osiUpTime();
    }
}

int onWrite(zv_httpc_t *, void *arg, char *data, int size, unsigned char end)
{
    auto *s = static_cast<Seen *>(arg);
    sim::HostAllocScope host;
    if (s->refuseWith != 0)
        return s->refuseWith;
    s->body.append(data, size_t(size));
    s->ends += end ? 1 : 0;
    if (s->pausesLeft > 0) {
        s->pausesLeft--;
        s->pauses++;
        s->pausedMs = osiUpTime();
        return -2;
    }
    return size;
}

class HttpHandles : public GprsFixture {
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
    void boot(Body body)
    {
        const sim::RunResult r = run([&] {
            zv_socket_engine_start();
            zorv_ssl_ctx_int();
            zv_http_service_start();
            osiThreadSleep(50);
            body();
        });
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << ", timed out " << r.timedOut;
    }
};

std::string url(uint16_t port, const char *host = kHost)
{
    return std::string("http://") + host + ":" + std::to_string(port) + "/x";
}

/* One GET on a new handle, waited for to its end. */
void get(const std::string &u, Seen *seen, int timeoutS = 0, zv_httpc_t *keep = nullptr)
{
    zv_httpc_t h = nullptr;
    ASSERT_EQ(zv_httpc_new(&h, onEvent, seen), 0);
    ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_URL, u.c_str()), 0);
    ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_METHOD, 1), 0);
    ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_WRITE_CB, onWrite), 0);
    ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_WRITE_ARG, seen), 0);
    if (timeoutS != 0) {
        ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_TIMEOUT, timeoutS), 0);
    }
    ASSERT_EQ(zv_httpc_perform(&h), 0);
    for (int i = 0; i < 1200 && !seen->ended; i++)
        osiThreadSleep(50);
    osiThreadSleep(300); /* any late second end would come now */
    if (keep != nullptr)
        *keep = h;
    else
        zv_httpc_release(&h);
}

TEST_F(HttpHandles, EventsBodiesAndInformation)
{
    ScriptedServer whole("HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 05:00:00 GMT\r\nContent-Length: 5\r\n\r\nhello");
    ScriptedServer stalled("", false);
    ScriptedServer refused("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", false);
    Seen ok, unknown, stall, refuse;
    refuse.refuseWith = -1;
    int code = 0, length = 0, busy = 0;
    std::string date;
    boot([&] {
        zv_httpc_t h = nullptr;
        get(url(whole.port()), &ok, 0, &h);
        zv_httpc_getinfo(&h, ZV_HTTPC_INFO_CODE, &code);
        zv_httpc_getinfo(&h, ZV_HTTPC_INFO_CONTENT_LEN, &length);
        char *d = nullptr;
        zv_httpc_getinfo(&h, ZV_HTTPC_INFO_DATE, &d);
        {
            sim::HostAllocScope host;
            date = d != nullptr ? d : "";
        }
        free(d);
        zv_httpc_release(&h);
        get(url(80, "nothing.test"), &unknown);
        get(url(stalled.port()), &stall, 2);
        get(url(refused.port()), &refuse);

        /* Options wait for the running request. */
        zv_httpc_t b = nullptr;
        Seen running;
        ScriptedServer silent("", false);
        zv_httpc_new(&b, onEvent, &running);
        zv_httpc_setopt(&b, ZV_HTTPC_OPT_URL, url(silent.port()).c_str());
        zv_httpc_setopt(&b, ZV_HTTPC_OPT_METHOD, 1);
        zv_httpc_perform(&b);
        busy = zv_httpc_setopt(&b, ZV_HTTPC_OPT_METHOD, 2);
        zv_httpc_release(&b);
    });
    using E = std::vector<std::pair<int, int>>;
    EXPECT_EQ(ok.events, (E{{ZV_HTTPC_EVT_SESSION, 0}, {ZV_HTTPC_EVT_RESPONSE, 0}, {ZV_HTTPC_EVT_END, 0}}));
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(ok.ends, 1);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(date, "Tue, 15 Dec 2026 05:00:00 GMT");
    EXPECT_EQ(unknown.events, (E{{ZV_HTTPC_EVT_SESSION, ZV_HTTPC_ERR_DNS}}));
    EXPECT_EQ(stall.events, (E{{ZV_HTTPC_EVT_SESSION, 0}, {ZV_HTTPC_EVT_END, ZV_HTTPC_ERR_TIMEOUT}}))
        << "the close after the time-out gives no second end";
    ASSERT_FALSE(refuse.events.empty());
    EXPECT_EQ(refuse.events.back(), std::make_pair(int(ZV_HTTPC_EVT_END), int(ZV_HTTPC_ERR_CLOSED)))
        << "a download the application refuses is cancelled";
    EXPECT_EQ(busy, ZV_HTTPC_ERR_BUSY);
}

/* A download the application pauses (-2). Never resumed (an application
 * image cannot resume), it ends after the inactivity time-out and the handle
 * takes options again; resumed within the time-out each time, it completes
 * however long the pauses last together. The chunked body gives one block
 * per chunk, whatever the reads. */
TEST_F(HttpHandles, APausedDownloadEndsOrGoesOn)
{
    constexpr int kTimeoutS = 3;
    /* Each server keeps its one connection open: only the client ends it. */
    const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n5\r\nthere\r\n5\r\nworld\r\n0\r\n\r\n";
    ScriptedServer first(reply, false), second(reply, false);
    struct Case {
        const char *what;
        const ScriptedServer &server;
        int pauses;
        int resumeAfterMs; /* 0: never resumed */
        int end;
        const char *body;
    } cases[] = {
        {"never resumed", first, 1, 0, ZV_HTTPC_ERR_CLOSED, "hello"},
        {"resumed twice, 2 s each", second, 2, 2000, 0, "hellothereworld"},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<Seen> seen(kCases);
    std::vector<int> setUpAfter(kCases, -99), resumed(kCases, -99);
    std::vector<bool> pausedInTime(kCases, true);
    boot([&] {
        for (size_t i = 0; i < kCases; i++) {
            Seen &s = seen[i];
            s.pausesLeft = cases[i].pauses;
            zv_httpc_t h = nullptr;
            ASSERT_EQ(zv_httpc_new(&h, onEvent, &s), 0);
            ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_URL, url(cases[i].server.port()).c_str()), 0);
            ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_METHOD, 1), 0);
            ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_WRITE_CB, onWrite), 0);
            ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_WRITE_ARG, &s), 0);
            ASSERT_EQ(zv_httpc_setopt(&h, ZV_HTTPC_OPT_TIMEOUT, kTimeoutS), 0);
            ASSERT_EQ(zv_httpc_perform(&h), 0);
            for (int pause = 1; cases[i].resumeAfterMs > 0 && pause <= cases[i].pauses; pause++) {
                for (int t = 0; t < 200 && s.pauses < pause && !s.ended; t++)
                    osiThreadSleep(50);
                pausedInTime[i] = pausedInTime[i] && s.pauses == pause;
                osiThreadSleep(uint32_t(cases[i].resumeAfterMs));
                resumed[i] = zv_httpc_resume(&h);
            }
            for (int t = 0; t < 400 && !s.ended; t++)
                osiThreadSleep(50);
            osiThreadSleep(300); /* any late second end would come now */
            setUpAfter[i] = zv_httpc_setopt(&h, ZV_HTTPC_OPT_METHOD, 1);
            zv_httpc_release(&h);
        }
    });
    using E = std::vector<std::pair<int, int>>;
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        const Seen &s = seen[i];
        EXPECT_TRUE(pausedInTime[i]);
        EXPECT_EQ(s.pauses, cases[i].pauses);
        EXPECT_EQ(s.events, (E{{ZV_HTTPC_EVT_SESSION, 0}, {ZV_HTTPC_EVT_RESPONSE, 0}, {ZV_HTTPC_EVT_END, cases[i].end}}));
        EXPECT_EQ(s.body, cases[i].body);
        EXPECT_EQ(setUpAfter[i], 0) << "the handle is free again (not ZV_HTTPC_ERR_BUSY)";
        if (cases[i].resumeAfterMs == 0) {
            ASSERT_TRUE(s.ended);
            EXPECT_GE(s.endedMs - s.pausedMs, kTimeoutS * 1000) << "ended by the inactivity time-out";
            EXPECT_LT(s.endedMs - s.pausedMs, kTimeoutS * 1000 + 1000);
        } else {
            EXPECT_EQ(resumed[i], 0);
            EXPECT_EQ(s.ends, 1);
        }
    }
}

TEST_F(HttpHandles, OptionValuesChecked)
{
    struct Case {
        int tag;
        int value;
        int rc;
    } cases[] = {
        {ZV_HTTPC_OPT_PDP_CID, 0, ZV_HTTPC_ERR_PARAM},       {ZV_HTTPC_OPT_PDP_CID, 7, 0},
        {ZV_HTTPC_OPT_METHOD, 6, ZV_HTTPC_ERR_PARAM},        {ZV_HTTPC_OPT_METHOD, 5, 0},
        {ZV_HTTPC_OPT_SSL_VERIFY, 3, ZV_HTTPC_ERR_PARAM},    {ZV_HTTPC_OPT_SSL_VERIFY, 2, 0},
        {ZV_HTTPC_OPT_SSL_VERSION, 5, ZV_HTTPC_ERR_PARAM},   {ZV_HTTPC_OPT_SSL_VERSION, 4, 0},
        {ZV_HTTPC_OPT_SSL_HS_TIMEOUT, 9, ZV_HTTPC_ERR_PARAM}, {ZV_HTTPC_OPT_SSL_HS_TIMEOUT, 301, ZV_HTTPC_ERR_PARAM},
        {ZV_HTTPC_OPT_SSL_HS_TIMEOUT, 10, 0},                {ZV_HTTPC_OPT_SSL_HS_TIMEOUT, 300, 0},
        {ZV_HTTPC_OPT_SSL_SNI, 2, ZV_HTTPC_ERR_PARAM},       {ZV_HTTPC_OPT_SIM, 2, ZV_HTTPC_ERR_PARAM},
        {ZV_HTTPC_OPT_SSL_IGNORE_EXPIRE, 2, ZV_HTTPC_ERR_PARAM}, {ZV_HTTPC_OPT_SSL_IGNORE_CERTITEM, 0x100000, ZV_HTTPC_ERR_PARAM},
        {ZV_HTTPC_OPT_SSL_IGNORE_CERTITEM, 0xFFFFF, 0},      {99, 1, 0},
    };
    std::vector<int> got;
    int sni = -1, version = -1, emptyHandle = 0, noCallback = 0;
    boot([&] {
        zv_httpc_t h = nullptr;
        Seen s;
        noCallback = zv_httpc_new(&h, nullptr, nullptr);
        ASSERT_EQ(zv_httpc_new(&h, onEvent, &s), 0);
        for (const Case &k : cases) {
            const int rc = zv_httpc_setopt(&h, k.tag, k.value);
            sim::HostAllocScope host;
            got.push_back(rc);
        }
        zv_httpc_setopt(&h, ZV_HTTPC_OPT_SSL_CTX, 3);
        zv_httpc_setopt(&h, ZV_HTTPC_OPT_SSL_SNI, 1);
        zv_httpc_setopt(&h, ZV_HTTPC_OPT_SSL_VERSION, 3);
        zv_httpc_getinfo(&h, ZV_HTTPC_OPT_SSL_SNI, &sni);
        zv_httpc_getinfo(&h, ZV_HTTPC_OPT_SSL_VERSION, &version);
        zv_httpc_release(&h);
        emptyHandle = zv_httpc_setopt(&h, ZV_HTTPC_OPT_METHOD, 1);
    });
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(got[i], cases[i].rc) << "tag " << cases[i].tag << " value " << cases[i].value;
    EXPECT_EQ(sni, 1);
    EXPECT_EQ(version, 3);
    EXPECT_EQ(emptyHandle, ZV_HTTPC_ERR_PARAM);
    EXPECT_EQ(noCallback, ZV_HTTPC_ERR_PARAM);
}

} // namespace
