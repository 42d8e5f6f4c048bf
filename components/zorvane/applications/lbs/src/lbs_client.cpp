// The location-service client: the request's BER-TLV elements (scrambled
// where they carry account, cell and Wi-Fi data), the HTTP exchange through
// the open API's HTTP handles, and the answer's decoding and digest check,
// all on the service thread "ZlbsServ".
#include "zv_lbs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mbedtls/md5.h"
#include "mbedtls/platform_util.h"
#include "osi_api.h"
#include "zv_httpc.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" const uint8_t xor_key[8][8] = {
    {0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0}, {0x1B, 0x7E, 0x24, 0xD8, 0x42, 0xB7, 0x8D, 0x61},
    {0xE3, 0x05, 0x9A, 0x6C, 0x37, 0xD1, 0x48, 0xBE}, {0x72, 0xC9, 0x14, 0xAF, 0x5E, 0x83, 0x2B, 0xF6},
    {0x0D, 0x98, 0x63, 0x3A, 0xE7, 0x41, 0xBC, 0x25}, {0xC4, 0x2F, 0x7B, 0x90, 0x18, 0xE6, 0x53, 0xAD},
    {0x36, 0xEB, 0x81, 0x5F, 0xCA, 0x0E, 0x97, 0x74}, {0xA9, 0x50, 0xDE, 0x23, 0x8B, 0x7F, 0x06, 0xC1},
};

namespace lbs {

struct lbs_data_buf {
    uint8_t data[2048];
    uint8_t *data_ptr;
    int size;
};

struct lbs_client_data_t {
    lbs_client_data_t *list;
    int pdp_cid;
    int sim_id;
    char *host;
    zv_httpc_t http_cli;
    int http_interval_tm;
    lbs_data_buf http_request_buf;
    lbs_data_buf http_response_buf;
    int http_response_code;
    int cell_num;
    int wifi_num;
    lbs_basic_info_t basic_info;
    lbs_auth_info_t auth_info;
    lbs_cell_info_t cell_info[ZV_LBS_MAX_CELLS];
    lbs_wifi_mac_info_t wifi_info[ZV_LBS_MAX_WIFI];
    uint8_t loc_md5[8];
    uint8_t pos_stat;
    lbs_basic_info_t pos_basic;
    uint16_t pos_rand;
    int pos_num;
    lbs_postion_info_t pos_info[ZV_LBS_MAX_POSITIONS];
    uint8_t pos_md5[8];
    zv_lbs_response_callback response_cb;
    void *response_arg;
    int request_sent; /* bytes of the request body handed to HTTP */
    char *date;
};

namespace {

constexpr uint32_t kEvSend = 1001;
constexpr uint32_t kEvAnswer = 1002;
constexpr int kMaxRequests = 10;
constexpr int kBodyMax = 2048;
constexpr int kCellBytes = 32;
constexpr int kPositionBytes = 11;

lbs_client_data_t *g_active_lbs_cli_list;
osiMutex_t *g_lbs_list_lock;
osiThread_t *s_lbs_task_id;

/* ---- byte writing ---- */

struct Writer {
    uint8_t *p;
    int cap;
    int n = 0;
    bool ok = true;
    void put(const void *d, int len)
    {
        if (!ok || n + len > cap) {
            ok = false;
            return;
        }
        memcpy(p + n, d, size_t(len));
        n += len;
    }
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint32_t v)
    {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        put(b, 2);
    }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        put(b, 4);
    }
};

size_t strnlenBounded(const char *s, size_t cap)
{
    size_t n = 0;
    while (n < cap && s[n] != '\0')
        n++;
    return n;
}

void putText(Writer &w, const char *s, size_t cap) { w.put(s, int(strnlenBounded(s, cap))); }

/* The account information; the password only inside digests, the token
 * part only outside the answer's digest. */
void serializeAuth(Writer &w, const lbs_auth_info_t &a, bool withPassword, bool withToken, uint16_t rand)
{
    putText(w, a.user_name, sizeof a.user_name);
    if (withPassword)
        putText(w, a.user_pwd, sizeof a.user_pwd);
    putText(w, a.imei, sizeof a.imei);
    const size_t tokenLen = strnlenBounded(a.token, sizeof a.token);
    if (withToken && tokenLen > 0) {
        uint8_t md5[16];
        mbedtls_md5_ret(reinterpret_cast<const uint8_t *>(a.token), tokenLen, md5);
        char hex[33];
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02X", md5[i]);
        w.put(hex, 16);
    }
    w.u16(rand);
}

void serializeCell(Writer &w, const lbs_cell_info_t &c)
{
    w.u8(c.radio);
    w.u16(c.mcc);
    w.u16(c.mnc);
    w.u32(uint32_t(c.lac_id));
    w.u32(uint32_t(c.cell_id));
    w.u16(uint16_t(c.signal));
    w.u16(c.tac);
    w.u16(c.bcch);
    w.u8(c.bsic);
    w.u16(c.uarfcndl);
    w.u16(c.psc);
    w.u16(uint16_t(c.rsrq));
    w.u16(c.pci);
    w.u16(c.earfcn);
    w.u16(0);
}

void serializeWifi(Writer &w, const lbs_wifi_mac_info_t &f)
{
    w.put(f.wifi_mac, 17);
    putText(w, f.wifi_ssid, sizeof f.wifi_ssid);
    w.u16(uint16_t(f.wifi_rssi));
}

void basicBytes(Writer &w, const lbs_basic_info_t &b)
{
    w.u8(b.type);
    w.u8(b.encrypt);
    w.u8(b.key_index);
    w.u8(b.pos_format);
    w.u8(b.loc_method);
}

/* An element: tag (number, 0x20 when constructed), DER length, content. */
void makeTlvNode(Writer &w, uint8_t number, bool constructed, const uint8_t *content, int len)
{
    w.u8(uint8_t(number | (constructed ? 0x20 : 0)));
    if (len < 128) {
        w.u8(uint8_t(len));
    } else if (len < 256) {
        w.u8(0x81);
        w.u8(uint8_t(len));
    } else {
        w.u8(0x82);
        w.u16(uint32_t(len));
    }
    w.put(content, len);
}

bool usesCells(uint8_t m) { return m == 1 || m == 4 || m == 5; }
bool usesWifi(uint8_t m) { return m == 5 || m == 6; }

void firstEightOfMd5(const uint8_t *data, int len, uint8_t out[8])
{
    uint8_t md5[16];
    mbedtls_md5_ret(data, size_t(len), md5);
    memcpy(out, md5, 8);
}

void calculateRequestMd5(lbs_client_data_t *r)
{
    uint8_t buf[512];
    Writer w{buf, sizeof buf};
    basicBytes(w, r->basic_info);
    serializeAuth(w, r->auth_info, true, true, r->auth_info.rand);
    if (r->basic_info.loc_method == 6)
        serializeWifi(w, r->wifi_info[0]);
    else
        serializeCell(w, r->cell_info[0]);
    firstEightOfMd5(buf, w.n, r->loc_md5);
    mbedtls_platform_zeroize(buf, sizeof buf);
}

/* One scrambled primitive element. */
void scrambledNode(Writer &out, uint8_t number, const uint8_t *content, int len, uint8_t key)
{
    uint8_t tmp[256];
    if (len > int(sizeof tmp)) {
        out.ok = false;
        return;
    }
    memcpy(tmp, content, size_t(len));
    zv_lbs_client_encrypt_data(tmp, len, key);
    makeTlvNode(out, number, false, tmp, len);
    mbedtls_platform_zeroize(tmp, sizeof tmp);
}

/* The whole request body into http_request_buf; false above 2048 bytes. */
bool buildRequest(lbs_client_data_t *r)
{
    const uint8_t key = r->basic_info.key_index & 7;
    const uint8_t m = r->basic_info.loc_method;
    uint8_t inner[kBodyMax];
    Writer in{inner, sizeof inner};
    uint8_t b[256];
    Writer bw{b, sizeof b};
    basicBytes(bw, r->basic_info);
    makeTlvNode(in, 1, false, b, bw.n);
    Writer aw{b, sizeof b};
    serializeAuth(aw, r->auth_info, false, true, r->auth_info.rand);
    scrambledNode(in, 2, b, aw.n, key);
    if (usesCells(m)) {
        for (int i = 0; i < r->cell_num; i++) {
            Writer cw{b, sizeof b};
            serializeCell(cw, r->cell_info[i]);
            scrambledNode(in, uint8_t(3 + i), b, cw.n, key);
        }
    }
    calculateRequestMd5(r);
    scrambledNode(in, 9, r->loc_md5, 8, key);
    if (usesWifi(m)) {
        for (int i = 0; i < r->wifi_num; i++) {
            Writer fw{b, sizeof b};
            serializeWifi(fw, r->wifi_info[i]);
            scrambledNode(in, uint8_t(20 + i), b, fw.n, key);
        }
    }
    mbedtls_platform_zeroize(b, sizeof b);
    Writer out{r->http_request_buf.data, kBodyMax};
    if (in.ok)
        makeTlvNode(out, 1, true, inner, in.n);
    mbedtls_platform_zeroize(inner, sizeof inner);
    if (!in.ok || !out.ok) {
        ZV_LOG("len > 2k");
        return false;
    }
    r->http_request_buf.size = out.n;
    return true;
}

/* ---- the answer ---- */

float ntohf(const uint8_t *p)
{
    const uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    float f;
    memcpy(&f, &v, sizeof f);
    return f;
}

struct Decoded {
    bool haveStatus = false;
    int positions = 0;
    uint8_t firstPosition[kPositionBytes] = {};
    bool haveDigest = false;
    bool bad = false;
};

/* Walks the elements of buf[0..len), descending into constructed ones. */
void decodeElements(lbs_client_data_t *r, const uint8_t *buf, int len, Decoded &d, uint8_t &key)
{
    int at = 0;
    while (at < len && !d.bad) {
        const uint8_t tag = buf[at++];
        if (at >= len) {
            d.bad = true;
            return;
        }
        int l = buf[at++];
        if (l == 0x81 || l == 0x82) {
            const int bytes = l == 0x81 ? 1 : 2;
            if (at + bytes > len) {
                d.bad = true;
                return;
            }
            l = bytes == 1 ? buf[at] : (buf[at] << 8 | buf[at + 1]);
            at += bytes;
        } else if (l >= 0x80) {
            d.bad = true;
            return;
        }
        if (at + l > len)
            return; /* an answer cut at 2048 bytes: what came whole counts */
        const uint8_t *v = buf + at;
        at += l;
        const uint8_t number = tag & 0x1F;
        if (tag & 0x20) {
            decodeElements(r, v, l, d, key);
            continue;
        }
        uint8_t tmp[16];
        if (number == 1 && l == 1) {
            r->pos_stat = v[0];
            d.haveStatus = true;
        } else if (number == 2 && l == 5) {
            r->pos_basic = {v[0], v[1], v[2], v[3], v[4]};
            key = v[2] & 7;
        } else if (number == 3 && l == 2) {
            memcpy(tmp, v, 2);
            zv_lbs_client_encrypt_data(tmp, 2, key);
            r->pos_rand = uint16_t(tmp[0] << 8 | tmp[1]);
        } else if (number >= 4 && number <= 9 && l == kPositionBytes) {
            memcpy(tmp, v, kPositionBytes);
            zv_lbs_client_encrypt_data(tmp, kPositionBytes, key);
            if (number == 4)
                memcpy(d.firstPosition, tmp, kPositionBytes);
            if (r->pos_num < ZV_LBS_MAX_POSITIONS) {
                lbs_postion_info_t &p = r->pos_info[r->pos_num++];
                p.longitude = ntohf(tmp);
                p.latitude = ntohf(tmp + 4);
                p.accuracy = uint16_t(tmp[8] << 8 | tmp[9]);
                p.flag = tmp[10];
            }
            d.positions++;
        } else if (number == 10 && l == 8) {
            memcpy(r->pos_md5, v, 8);
            zv_lbs_client_encrypt_data(r->pos_md5, 8, key);
            d.haveDigest = true;
        } else if (number >= 1 && number <= 10) {
            d.bad = true; /* a known element of the wrong size */
        }
    }
}

int statusResult(uint8_t s)
{
    switch (s) {
    case 0: return ZV_LBS_LOC_FAIL;
    case 10: return ZV_LBS_TOKEN_NOT_EXIST;
    case 11: return ZV_LBS_IMEI_LOC_EXCEED_DAY_MAX;
    case 12: return ZV_LBS_TOKEN_LOC_EXCEED_MAX;
    case 13: return ZV_LBS_TOKEN_EXPIRED;
    case 14: return ZV_LBS_IMEI_NO_AUTHORITY;
    case 15: return ZV_LBS_TOKEN_LOC_VISIT_EXCEED_MAX;
    case 16: return ZV_LBS_TOKEN_LOC_EXCEED_PERIOD_MAX;
    case 17: return ZV_LBS_IMEI_ILLEGAL;
    case 18: return ZV_LBS_IMEI_LOC_VISIT_EXCEED_MAX;
    default: return s >= 1 && s <= 6 ? ZV_LBS_OK : ZV_LBS_LOC_FAIL;
    }
}

int decodeResponse(lbs_client_data_t *r)
{
    Decoded d;
    uint8_t key = r->basic_info.key_index & 7;
    r->pos_num = 0;
    decodeElements(r, r->http_response_buf.data, r->http_response_buf.size, d, key);
    if (!d.haveStatus)
        return d.bad ? ZV_LBS_PARAM_FORMAT_FAIL : ZV_LBS_LOC_FAIL;
    const int status = statusResult(r->pos_stat);
    if (status != ZV_LBS_OK)
        return status;
    if (d.bad || d.positions != r->pos_stat || !d.haveDigest)
        return ZV_LBS_PARAM_FORMAT_FAIL;
    uint8_t buf[512];
    Writer w{buf, sizeof buf};
    w.u8(r->pos_stat);
    basicBytes(w, r->pos_basic);
    serializeAuth(w, r->auth_info, true, false, r->pos_rand);
    w.put(d.firstPosition, kPositionBytes);
    uint8_t digest[8];
    firstEightOfMd5(buf, w.n, digest);
    mbedtls_platform_zeroize(buf, sizeof buf);
    if (memcmp(digest, r->pos_md5, 8) != 0)
        return ZV_LBS_MD5_FAIL;
    r->pos_num = r->pos_stat;
    return ZV_LBS_OK;
}

/* ---- list and life ---- */

void unlinkRequest(lbs_client_data_t *r)
{
    osiMutexLock(g_lbs_list_lock);
    for (lbs_client_data_t **at = &g_active_lbs_cli_list; *at != nullptr; at = &(*at)->list) {
        if (*at == r) {
            *at = r->list;
            break;
        }
    }
    osiMutexUnlock(g_lbs_list_lock);
}

void zv_lbs_client_free(lbs_client_data_t *r)
{
    unlinkRequest(r);
    free(r->host);
    free(r->date);
    if (r->http_cli != nullptr)
        zv_httpc_release(&r->http_cli);
    mbedtls_platform_zeroize(r, sizeof *r);
    free(r);
}

void report(lbs_client_data_t *r, int result)
{
    lbs_response_data_t resp = {};
    resp.hndl = r;
    resp.result = lbs_result_code_e(result);
    resp.arg = r->response_arg;
    if (result == ZV_LBS_OK) {
        resp.pos_num = r->pos_num;
        resp.pos_info = r->pos_info;
        resp.date = r->date;
    }
    if (r->response_cb != nullptr)
        r->response_cb(&resp);
    zv_lbs_client_free(r);
}

void post(uint32_t id, lbs_client_data_t *r, uint32_t result)
{
    osiEvent_t ev = {};
    ev.id = id;
    ev.param1 = uint32_t(reinterpret_cast<uintptr_t>(r));
    ev.param2 = result;
    osiEventSend(s_lbs_task_id, &ev);
}

/* ---- HTTP ---- */

void zv_lbs_client_http_event_cb(zv_httpc_t *client, int evt, int evt_code, void *arg)
{
    auto *r = static_cast<lbs_client_data_t *>(arg);
    if (evt == ZV_HTTPC_EVT_RESPONSE) {
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_CODE, &r->http_response_code);
        free(r->date);
        r->date = nullptr;
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_DATE, &r->date);
    } else if (evt == ZV_HTTPC_EVT_END) {
        post(kEvAnswer, r, evt_code == 0 && r->http_response_code == 200 ? uint32_t(ZV_LBS_OK) : uint32_t(ZV_LBS_NET_FAIL));
    } else if (evt == ZV_HTTPC_EVT_SESSION && evt_code != 0) {
        post(kEvAnswer, r, uint32_t(ZV_LBS_NET_FAIL));
    }
}

int zv_lbs_client_write_http_response_data(zv_httpc_t *, void *arg, char *data, int size, unsigned char)
{
    auto *r = static_cast<lbs_client_data_t *>(arg);
    lbs_data_buf &b = r->http_response_buf;
    const int room = kBodyMax - b.size;
    const int take = size < room ? size : room; /* beyond 2048 bytes is dropped */
    if (take > 0) {
        memcpy(b.data + b.size, data, size_t(take));
        b.size += take;
    }
    return size;
}

int zv_lbs_client_read_http_post_data(zv_httpc_t *, void *arg, char *data, int size)
{
    auto *r = static_cast<lbs_client_data_t *>(arg);
    const int left = r->http_request_buf.size - r->request_sent;
    const int n = size < left ? size : left;
    memcpy(data, r->http_request_buf.data + r->request_sent, size_t(n));
    r->request_sent += n;
    return n;
}

void zv_lbs_client_send_http_request(lbs_client_data_t *r)
{
    char url[300];
    bool ok = zv_httpc_new(&r->http_cli, zv_lbs_client_http_event_cb, r) == 0 && buildRequest(r) &&
              snprintf(url, sizeof url, "http://%s%s", r->host, "/location/ZLOC") < int(sizeof url);
    ok = ok && zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_METHOD, 2) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_SIM, r->sim_id) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_PDP_CID, r->pdp_cid) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_URL, url) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_TIMEOUT, r->http_interval_tm) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_HEADER, "Content-Type: 05") == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_HEADER, "Accept-Charset: ascii") == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_UPLOAD_LEN, r->http_request_buf.size) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_WRITE_CB, zv_lbs_client_write_http_response_data) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_WRITE_ARG, r) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_READ_CB, zv_lbs_client_read_http_post_data) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_READ_ARG, r) == 0 && zv_httpc_perform(&r->http_cli) == 0;
    if (!ok)
        report(r, ZV_LBS_MEMORY_FAIL);
}

void zv_lbs_client_recv_http_reply(lbs_client_data_t *r, int result)
{
    report(r, result != ZV_LBS_OK ? result : decodeResponse(r));
}

void zv_lbs_service_task(void *)
{
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        auto *r = reinterpret_cast<lbs_client_data_t *>(uintptr_t(ev.param1));
        if (ev.id == kEvSend)
            zv_lbs_client_send_http_request(r);
        else if (ev.id == kEvAnswer)
            zv_lbs_client_recv_http_reply(r, int(ev.param2));
    }
}

bool optionsValid(const char *host, const lbs_option_t *o)
{
    if (host == nullptr || o == nullptr || o->basic_info == nullptr || o->auth_info == nullptr)
        return false;
    const bool cells = o->cell_num > 0 && o->cell_info != nullptr;
    const bool wifi = o->wifi_num > 0 && o->wifi_info != nullptr;
    switch (o->basic_info->loc_method) {
    case 1:
    case 4: return cells;
    case 5: return cells && wifi;
    case 6: return wifi;
    default: return false;
    }
}

} // namespace
} // namespace lbs

using namespace lbs;

extern "C" {

void zv_lbs_client_encrypt_data(uint8_t *buf, int len, uint8_t key_index)
{
    for (int i = 0; i < len; i++)
        buf[i] ^= xor_key[key_index & 7][i % 8];
}

void zv_lbs_service_start(void)
{
    if (s_lbs_task_id != nullptr)
        return;
    g_lbs_list_lock = osiMutexCreate();
    if (g_lbs_list_lock == nullptr) {
        ZV_LOG("queue create faild");
        return;
    }
    s_lbs_task_id = osiThreadCreate("ZlbsServ", zv_lbs_service_task, nullptr, 24, 20480, 32);
    if (s_lbs_task_id == nullptr) {
        osiMutexDelete(g_lbs_list_lock);
        g_lbs_list_lock = nullptr;
        ZV_LOG("task create faild");
    }
}

int zv_lbs_get_position(lbs_client_hndl *lbs_hndl, const char *host, lbs_option_t *user_opts,
                        zv_lbs_response_callback cb, void *arg)
{
    if (lbs_hndl == nullptr || !optionsValid(host, user_opts) || s_lbs_task_id == nullptr)
        return ZV_LBS_PARAM_FORMAT_FAIL;
    osiMutexLock(g_lbs_list_lock);
    int active = 0;
    for (lbs_client_data_t *r = g_active_lbs_cli_list; r != nullptr; r = r->list)
        active++;
    auto *r = active < kMaxRequests ? static_cast<lbs_client_data_t *>(calloc(1, sizeof(lbs_client_data_t))) : nullptr;
    const size_t hostLen = strlen(host);
    char *hostCopy = r != nullptr ? static_cast<char *>(malloc(hostLen + 1)) : nullptr;
    if (hostCopy == nullptr) {
        free(r);
        osiMutexUnlock(g_lbs_list_lock);
        return ZV_LBS_MEMORY_FAIL;
    }
    memcpy(hostCopy, host, hostLen + 1);
    r->host = hostCopy;
    r->pdp_cid = user_opts->pdp_cid;
    r->sim_id = user_opts->sim_id;
    r->http_interval_tm = user_opts->req_timeout > 0 ? user_opts->req_timeout : 60;
    r->basic_info = *user_opts->basic_info;
    r->auth_info = *user_opts->auth_info;
    r->cell_num = user_opts->cell_num < ZV_LBS_MAX_CELLS ? user_opts->cell_num : ZV_LBS_MAX_CELLS;
    r->wifi_num = user_opts->wifi_num < ZV_LBS_MAX_WIFI ? user_opts->wifi_num : ZV_LBS_MAX_WIFI;
    if (r->cell_num > 0 && user_opts->cell_info != nullptr)
        memcpy(r->cell_info, user_opts->cell_info, sizeof(lbs_cell_info_t) * size_t(r->cell_num));
    else
        r->cell_num = 0;
    if (r->wifi_num > 0 && user_opts->wifi_info != nullptr)
        memcpy(r->wifi_info, user_opts->wifi_info, sizeof(lbs_wifi_mac_info_t) * size_t(r->wifi_num));
    else
        r->wifi_num = 0;
    r->response_cb = cb;
    r->response_arg = arg;
    r->list = nullptr;
    lbs_client_data_t **at = &g_active_lbs_cli_list;
    while (*at != nullptr)
        at = &(*at)->list;
    *at = r;
    osiMutexUnlock(g_lbs_list_lock);
    osiEvent_t ev = {};
    ev.id = kEvSend;
    ev.param1 = uint32_t(reinterpret_cast<uintptr_t>(r));
    if (!osiEventSend(s_lbs_task_id, &ev)) {
        unlinkRequest(r);
        free(r->host);
        free(r);
        return ZV_LBS_PARAM_FORMAT_FAIL;
    }
    *lbs_hndl = r;
    return ZV_LBS_OK;
}

} // extern "C"
