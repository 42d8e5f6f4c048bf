/* Workloads of the HTTPS benchmark, one per run (run_https_bench.sh counts
 * each run's host instructions):
 *   BENCH_MODE=http|https BENCH_BYTES=N  one GET of an N-byte file from
 *       Debian's nginx on the host's loopback, plain or over TLS (ECDHE-ECDSA
 *       P-256 certificate);
 *   BENCH_MODE=handshake BENCH_PORT=P BENCH_COUNT=K  K HTTPS GETs, each on
 *       a new connection with a full handshake, of the status page of an
 *       `openssl s_server -www` on port P.
 * The TLS context does not verify the server (as openssl s_time does not),
 * so that the two clients do the same work. Prints "ok" when the workload
 * got all its bytes. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "../test/http_peers.h"
#include "zv_http.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;

struct Outcome {
    size_t bytes = 0;
    int result = -1;
    bool closed = false;
};
Outcome gOut;

void onEvent(zv_http_client_t *, int evt, int code, void *)
{
    if (evt == ZV_HTTP_EVT_RESULT)
        gOut.result = code;
    if (evt == ZV_HTTP_EVT_CLOSED)
        gOut.closed = true;
}

int onData(zv_http_client_t *, void *data, int len, unsigned char)
{
    gOut.bytes += size_t(len > 0 ? len : 0);
    free(data);
    return 0;
}

/* One GET of `url` on `client`, to its close; the bytes of its body. */
size_t get(zv_http_client_t *client, const std::string &url)
{
    gOut = Outcome{};
    zv_http_client_set_url(client, url.c_str(), int(url.size()));
    int method = ZV_HTTP_METHOD_GET;
    zv_http_client_set_option(client, ZV_HTTP_OPT_METHOD, &method);
    zv_http_client_set_option(client, ZV_HTTP_OPT_DLOAD_CB, reinterpret_cast<void *>(onData));
    zv_http_client_set_option(client, ZV_HTTP_OPT_HEADER, const_cast<char *>("Connection: close"));
    if (zv_http_client_perform(client, 0, nullptr) != 0)
        return 0;
    for (int i = 0; i < 6000 && !gOut.closed; i++)
        osiThreadSleep(20);
    return gOut.result == 0 ? gOut.bytes : 0;
}

const char *env(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr ? v : fallback;
}

class HttpsBench : public GprsFixture {};

TEST_F(HttpsBench, Workload)
{
    const std::string mode = env("BENCH_MODE", "https");
    const size_t bytes = size_t(strtoull(env("BENCH_BYTES", "65536"), nullptr, 0));
    const int count = atoi(env("BENCH_COUNT", "1"));
    const int port = atoi(env("BENCH_PORT", "0"));
    std::unique_ptr<httptest::Nginx> nginx;
    if (mode != "handshake") {
        nginx = std::make_unique<httptest::Nginx>();
        ASSERT_TRUE(nginx->ready());
        std::ofstream f(nginx->path("www/bench.bin"), std::ios::binary);
        for (size_t i = 0; i < bytes; i++)
            f.put(char(i % 251));
    }
    std::string url;
    if (mode == "http")
        url = "http://10.0.2.2:" + std::to_string(nginx->port()) + "/bench.bin";
    else if (mode == "https")
        url = "https://10.0.2.2:" + std::to_string(nginx->tlsPort()) + "/bench.bin";
    else
        url = "https://10.0.2.2:" + std::to_string(port) + "/";
    bool ok = true;
    const sim::RunResult r = run([&] {
        zv_socket_engine_start();
        zorv_ssl_ctx_int();
        zorv_ssl_ctx_set_verify_mode(1, 0);
        zv_http_service_start();
        osiThreadSleep(50);
        int err = 0;
        zv_http_client_t *client = zv_http_client_new(onEvent, &err);
        const int runs = mode == "handshake" ? count : 1;
        for (int i = 0; i < runs; i++) {
            const size_t got = get(client, url);
            if (mode == "handshake" ? got == 0 : got != bytes)
                ok = false;
        }
        zv_http_release_destroy(client);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    if (ok)
        printf("ok\n");
}

} // namespace
