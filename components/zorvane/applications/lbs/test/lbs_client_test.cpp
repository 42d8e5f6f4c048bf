/* The location-service client against a scripted server on the host's
 * loopback (reached as 10.0.2.2 through the packet path) that answers as a
 * location server would: the request's elements checked (basic and account
 * information, at most six cells, the digest, all unscrambled with the
 * shared table), a position returned with its date, and the answers that
 * fail: a count that does not match the positions, a server status, a
 * digest that does not match, an HTTP error; an answer beyond 2048 bytes is
 * cut and decoded; constructed elements are followed eight levels deep and
 * deeper answers (2048 bytes of nesting, some 540 levels) refused, not
 * walked on the thread's stack. The option checks are a table. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "../../http/test/http_peers.h"
#include "mbedtls/md5.h"
#include "sim_test_dns.h"
#include "sim_test_peers.h"
#include "zv_http.h"
#include "zv_lbs.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using httptest::ScriptedServer;
using Packet = std::vector<uint8_t>;
using Bytes = std::string;

// Runs the client inside the simulated system and compares what it reports, and the request bytes
// it sends, with values computed here. The helpers build elements and digests with their own code,
// taking just the xor_key table and MD5 from the program, so a change to the wire format must be
// made on both sides. One test sends requests to scripted servers and gathers each callback's data
// in a Got; the other passes options that must be refused before anything is sent. Results are
// compared once the simulated run has ended.
const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */
constexpr uint8_t kKey = 3;

// Lengths from 128 up use the two-byte form, so 200 is written 82 00 C8; the decoder accepts this,
// though the client itself would write 81 C8.
Bytes tlv(uint8_t number, bool constructed, const Bytes &v)
{
    Bytes out(1, char(number | (constructed ? 0x20 : 0)));
    if (v.size() < 128) {
        out += char(v.size());
    } else {
        out += char(0x82);
        out += char(v.size() >> 8);
        out += char(v.size());
    }
    return out + v;
}

// The key is not masked here, so it must be 0 to 7. Applying it twice gives the plain bytes back.
Bytes scrambled(Bytes v, uint8_t key)
{
    for (size_t i = 0; i < v.size(); i++)
        v[i] = char(uint8_t(v[i]) ^ xor_key[key][i % 8]);
    return v;
}

Bytes md5First8(const Bytes &v)
{
    uint8_t d[16];
    mbedtls_md5_ret(reinterpret_cast<const uint8_t *>(v.data()), v.size(), d);
    return Bytes(reinterpret_cast<char *>(d), 8);
}

Bytes be16(uint16_t v) { return Bytes{char(v >> 8), char(v)}; }
Bytes be32(uint32_t v) { return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Mirrors the decoder's 11 bytes: 113.5, 22.25, 35 and 1 give 42 E3 00 00, 41 B2 00 00, 00 23 and
// 01.
Bytes position(float lon, float lat, uint16_t acc, uint8_t flag)
{
    uint32_t a, b;
    memcpy(&a, &lon, 4);
    memcpy(&b, &lat, 4);
    return be32(a) + be32(b) + be16(acc) + Bytes(1, char(flag));
}

// Has to equal the `basic` member of Request, since the first request element is compared with it;
// the answers carry the same bytes as their element 2.
const Bytes kBasic = {1, 0, char(kKey), 0, 1}; /* cells */
// Has to match the name and password set in Request, whose empty IMEI adds nothing.
const Bytes kAccountWithPwd = "ab" + Bytes("pw");

/* An answer with `status`, `positions` position elements and a digest
 * (spoiled when `badDigest`). */
Bytes answer(uint8_t status, int positions, bool badDigest = false)
{
    // Differs from the request's 0x0102, so a decoder that digested with the request's number
    // would end in ZV_LBS_MD5_FAIL.
    const uint16_t rand = 0x0A0B;
    const Bytes pos = position(113.5f, 22.25f, 35, 1);
    // Computed over the plain bytes and with one position, however many follow.
    Bytes digest = md5First8(Bytes(1, char(status)) + kBasic + kAccountWithPwd + be16(rand) + pos);
    if (badDigest)
        digest[0] = char(digest[0] ^ 1);
    Bytes inner = tlv(1, false, Bytes(1, char(status))) + tlv(2, false, kBasic) + tlv(3, false, scrambled(be16(rand), kKey));
    // Numbers 4 to 9 are positions, so at most six fit before the digest's 10.
    for (int i = 0; i < positions; i++)
        inner += tlv(uint8_t(4 + i), false, scrambled(pos, kKey));
    inner += tlv(10, false, scrambled(digest, kKey));
    return tlv(1, true, inner);
}

/* `inner` wrapped in `levels` constructed elements. */
Bytes nested(Bytes inner, int levels)
{
    // The decoder has no use for number 30, yet it enters these, as constructed elements are
    // followed whatever their number.
    for (int i = 0; i < levels; i++)
        inner = tlv(30, true, inner);
    return inner;
}

/* Empty constructed elements nested as deep as `bytes` of answer allow
 * (about 540 levels in 2048 bytes). */
Bytes nestedToSize(size_t bytes)
{
    // The first 64 levels add two bytes each, 128 in all, and later ones four, so 480 more reach
    // exactly 2048 bytes at 544 levels. A larger answer would be cut, and the outermost length
    // would then end the walk at the first element.
    Bytes v;
    while (tlv(30, true, v).size() <= bytes)
        v = tlv(30, true, v);
    return v;
}

std::string httpReply(const Bytes &body, int code = 200)
{
    return "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Not Found") +
           "\r\nDate: Tue, 15 Dec 2026 05:00:00 GMT\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The starting values cannot come from a successful answer, so a callback that never ran shows up.
struct Got {
    int result = 1;
    int positions = -1;
    float lon = 0, lat = 0;
    int accuracy = -1, flag = -1;
    std::string date;
    bool done = false;
};

// Copies what it needs, since the record behind r is freed once this returns. `done` is set last,
// so whoever sees it finds the rest filled in.
void onResponse(lbs_response_data_t *r)
{
    auto *g = static_cast<Got *>(r->arg);
    sim::HostAllocScope host;
    g->result = r->result;
    g->positions = r->pos_num;
    if (r->pos_num > 0) {
        g->lon = r->pos_info[0].longitude;
        g->lat = r->pos_info[0].latitude;
        g->accuracy = r->pos_info[0].accuracy;
        g->flag = r->pos_info[0].flag;
    }
    g->date = r->date != nullptr ? r->date : "";
    g->done = true;
}

class LbsClient : public GprsFixture {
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
};

// opts points into this object's own members, so a copy would still point at the original. It must
// live until zv_lbs_get_position has returned, which copies the data.
struct Request {
    lbs_basic_info_t basic{1, 0, kKey, 0, 1};
    lbs_auth_info_t auth{};
    std::vector<lbs_cell_info_t> cells;
    std::vector<lbs_wifi_mac_info_t> wifi;
    lbs_option_t opts{};

    Request()
    {
        strcpy(auth.user_name, "ab");
        strcpy(auth.user_pwd, "pw");
        auth.rand = 0x0102;
        // Eight cells, two above the limit, with different ids, so both the cut and the order can
        // be checked.
        for (int i = 0; i < 8; i++) {
            lbs_cell_info_t c{};
            c.radio = 4;
            c.mcc = 460;
            c.mnc = 1;
            c.lac_id = 0x1234;
            c.cell_id = 1000 + i;
            c.signal = -80;
            c.pci = uint16_t(i);
            c.earfcn = 1300;
            cells.push_back(c);
        }
        opts.pdp_cid = 1;
        opts.req_timeout = 20;
        opts.basic_info = &basic;
        opts.auth_info = &auth;
        opts.cell_num = int(cells.size());
        // Taken after the last push_back, which could move the array.
        opts.cell_info = cells.data();
    }
};

Bytes cellBytes(const lbs_cell_info_t &c)
{
    return Bytes(1, char(c.radio)) + be16(c.mcc) + be16(c.mnc) + be32(uint32_t(c.lac_id)) + be32(uint32_t(c.cell_id)) +
           be16(uint16_t(c.signal)) + be16(c.tac) + be16(c.bcch) + Bytes(1, char(c.bsic)) + be16(c.uarfcndl) +
           be16(c.psc) + be16(uint16_t(c.rsrq)) + be16(c.pci) + be16(c.earfcn) + be16(0);
}

/* The elements inside the request's constructed element 1: number → value. */
std::vector<std::pair<int, Bytes>> requestElements(const std::string &request)
{
    std::vector<std::pair<int, Bytes>> out;
    const size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return out;
    const Bytes body = request.substr(headEnd + 4);
    if (body.size() < 4 || uint8_t(body[0]) != 0x21)
        return out;
    // Skips the outer header. With six cells sent the content is 7 + 6 + 6 * 34 + 10 = 227 bytes,
    // so the length is written 81 E3 and the header takes three bytes.
    size_t at = uint8_t(body[1]) == 0x82 ? 4 : uint8_t(body[1]) == 0x81 ? 3 : 2;
    while (at + 2 <= body.size()) {
        const int number = uint8_t(body[at]) & 0x1F;
        size_t len = uint8_t(body[at + 1]);
        at += 2;
        if (len == 0x81) {
            len = uint8_t(body[at]);
            at += 1;
        }
        out.push_back({number, body.substr(at, len)});
        at += len;
    }
    return out;
}

TEST_F(LbsClient, AgainstAScriptedServer)
{
    struct Case {
        const char *what;
        std::string reply;
        int result;
    } cases[] = {
        {"one position", httpReply(answer(1, 1)), ZV_LBS_OK},
        {"count and positions differ", httpReply(answer(2, 1)), ZV_LBS_PARAM_FORMAT_FAIL},
        {"server status 15", httpReply(answer(15, 0)), ZV_LBS_TOKEN_LOC_VISIT_EXCEED_MAX},
        {"digest spoiled", httpReply(answer(1, 1, true)), ZV_LBS_MD5_FAIL},
        {"HTTP 404", httpReply("", 404), ZV_LBS_NET_FAIL},
        {"answer beyond 2048 bytes, cut", httpReply(answer(1, 1) + tlv(30, false, Bytes(3000, 'z'))), ZV_LBS_OK},
        {"answer eight levels deep", httpReply(nested(answer(1, 1), 7)), ZV_LBS_OK},
        {"answer nine levels deep", httpReply(nested(answer(1, 1), 8)), ZV_LBS_PARAM_FORMAT_FAIL},
        {"2048 bytes of nested elements", httpReply(nestedToSize(2048)), ZV_LBS_PARAM_FORMAT_FAIL},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    // A server for each case has its own port, so servers[0] holds the requests of the first case
    // alone.
    for (const Case &k : cases)
        servers.push_back(std::make_unique<ScriptedServer>(k.reply));
    Got got[kCases];
    const sim::RunResult r = run([&] {
        zv_socket_engine_start();
        zorv_ssl_ctx_int();
        zv_http_service_start();
        zv_lbs_service_start();
        osiThreadSleep(50);
        for (size_t i = 0; i < kCases; i++) {
            Request q;
            std::string host;
            {
                sim::HostAllocScope h;
                host = std::string(kHost) + ":" + std::to_string(servers[i]->port());
            }
            lbs_client_hndl handle = nullptr;
            ASSERT_EQ(zv_lbs_get_position(&handle, host.c_str(), &q.opts, onResponse, &got[i]), 0);
            // Gives up after 600 sleeps, so a request that never reports fails the check of `done`
            // instead of looping for ever.
            for (int t = 0; t < 600 && !got[i].done; t++)
                osiThreadSleep(50);
        }
    });
    ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " (a stack overflow on \"ZlbsServ\" panics)";
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(got[i].done);
        EXPECT_EQ(uint32_t(got[i].result), uint32_t(cases[i].result));
    }
    EXPECT_EQ(got[0].positions, 1);
    EXPECT_FLOAT_EQ(got[0].lon, 113.5f);
    EXPECT_FLOAT_EQ(got[0].lat, 22.25f);
    EXPECT_EQ(got[0].accuracy, 35);
    EXPECT_EQ(got[0].flag, 1);
    EXPECT_EQ(got[0].date, "Tue, 15 Dec 2026 05:00:00 GMT");
    // One position was decoded before the count check failed, but the report hands none over.
    EXPECT_EQ(got[1].positions, 0);

    /* The request the server got. */
    const std::vector<std::string> requests = servers[0]->requests();
    ASSERT_FALSE(requests.empty());
    const std::string &req = requests[0];
    EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST /location/ZLOC HTTP/1.1");
    EXPECT_NE(req.find("\r\nContent-Type: 05\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nAccept-Charset: ascii\r\n"), std::string::npos);
    const auto elements = requestElements(req);
    // A fresh Request equals the one sent, since its constructor sets fixed values.
    Request q;
    std::vector<std::pair<int, Bytes>> want = {{1, kBasic}, {2, scrambled(Bytes("ab") + be16(0x0102), kKey)}};
    for (int i = 0; i < 6; i++)
        want.push_back({3 + i, scrambled(cellBytes(q.cells[size_t(i)]), kKey)});
    // The digest covers plain bytes, the password, which element 2 above leaves out, and the first
    // cell only.
    want.push_back({9, scrambled(md5First8(kBasic + kAccountWithPwd + be16(0x0102) + cellBytes(q.cells[0])), kKey)});
    EXPECT_TRUE(elements == want) << "the first six cells only, scrambled, and the request digest";
}

// A refusal comes back as the return value and the callback must not run: onResponse would write
// through the null `arg`.
TEST_F(LbsClient, RequestsChecked)
{
    struct Case {
        const char *what;
        uint8_t method;
        bool cells;
        bool wifi;
        int result;
    } cases[] = {
        {"cells without cells", 1, false, false, ZV_LBS_PARAM_FORMAT_FAIL},
        {"Wi-Fi and cells without cells", 5, false, true, ZV_LBS_PARAM_FORMAT_FAIL},
        {"Wi-Fi without Wi-Fi", 6, true, false, ZV_LBS_PARAM_FORMAT_FAIL},
        {"unknown method", 2, true, true, ZV_LBS_PARAM_FORMAT_FAIL},
    };
    std::vector<int> rc;
    const sim::RunResult r = run([&] {
        // Needed although nothing is sent: a service that is not started is refused with the same
        // code, which would hide the option checks.
        zv_lbs_service_start();
        for (const Case &k : cases) {
            Request q;
            lbs_wifi_mac_info_t w{};
            strcpy(w.wifi_mac, "00:11:22:33:44:55");
            q.basic.loc_method = k.method;
            // cell_info stays set when the count is 0, so the zero count alone must cause the
            // refusal.
            q.opts.cell_num = k.cells ? 2 : 0;
            q.opts.wifi_num = k.wifi ? 1 : 0;
            q.opts.wifi_info = k.wifi ? &w : nullptr;
            lbs_client_hndl h = nullptr;
            const int got = zv_lbs_get_position(&h, "x.test", &q.opts, onResponse, nullptr);
            sim::HostAllocScope host;
            rc.push_back(got);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(uint32_t(rc[i]), uint32_t(cases[i].result)) << cases[i].what;
}

} // namespace
