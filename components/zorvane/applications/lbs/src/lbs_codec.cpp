// The location-service client's byte work: the request's BER-TLV elements
// (scrambled where they carry account, cell and Wi-Fi data) and the
// answer's decoding and digest check.
#include "lbs_codec.h"

#include <stdio.h>
#include <string.h>

#include "mbedtls/md5.h"
#include "mbedtls/platform_util.h"
#include "osi_api.h"

// Turns a request record into the bytes sent to the server, and the server's bytes into positions.
// buildRequest serializes the options through bounded Writers, scrambles each part but the first
// with the chosen table row and wraps the elements into one constructed element. decodeResponse
// walks the answer's elements into the pos_ fields, then recomputes the digest from them and the
// record's account data. Elements and digests share the serializers, so a changed field order or
// width alters both. State is kept in the record and no lock is taken here.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" const uint8_t xor_key[8][8] = {
    {0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0}, {0x1B, 0x7E, 0x24, 0xD8, 0x42, 0xB7, 0x8D, 0x61},
    {0xE3, 0x05, 0x9A, 0x6C, 0x37, 0xD1, 0x48, 0xBE}, {0x72, 0xC9, 0x14, 0xAF, 0x5E, 0x83, 0x2B, 0xF6},
    {0x0D, 0x98, 0x63, 0x3A, 0xE7, 0x41, 0xBC, 0x25}, {0xC4, 0x2F, 0x7B, 0x90, 0x18, 0xE6, 0x53, 0xAD},
    {0x36, 0xEB, 0x81, 0x5F, 0xCA, 0x0E, 0x97, 0x74}, {0xA9, 0x50, 0xDE, 0x23, 0x8B, 0x7F, 0x06, 0xC1},
};

// XOR with the same row restores the bytes, so this both scrambles and unscrambles. The row
// restarts with each call, so an element must be treated from its first byte in one call.
extern "C" void zv_lbs_client_encrypt_data(uint8_t *buf, int len, uint8_t key_index)
{
    for (int i = 0; i < len; i++)
        buf[i] ^= xor_key[key_index & 7][i % 8];
}

namespace lbs {

namespace {

constexpr int kPositionBytes = 11;

/* ---- byte writing ---- */

struct Writer {
    uint8_t *p;
    int cap;
    int n = 0;
    bool ok = true;
    void put(const void *d, int len)
    {
        // A failure sticks: the piece that does not fit is left out whole, later ones too, and n
        // keeps the length written so far. Callers can therefore write a whole sequence and look
        // at `ok` once at the end.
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
    // The texts follow one another without lengths or end marks: name "ab", password "pw" and rand
    // 0x0102 become 61 62 70 77 01 02 when the IMEI and token are empty.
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

// Writes 32 bytes whichever radio is used. Negative values go out as 16-bit two's complement, so a
// signal of -80 is FF B0; the last two bytes are zero whatever `reserve` holds.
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
    // The shortest length form is used: 227 gives 81 E3, and 300 gives 82 01 2C.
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

} // namespace

// The elements have fixed numbers: 1 basic, 2 account, 3 to 8 cells, 9 digest, 20 to 25 Wi-Fi. `b`
// is reused, a new Writer starting over at its first byte each time.
bool buildRequest(lbs_client_data_t *r)
{
    const uint8_t key = r->basic_info.key_index & 7;
    const uint8_t m = r->basic_info.loc_method;
    uint8_t inner[kBodyMax];
    Writer in{inner, sizeof inner};
    uint8_t b[256];
    Writer bw{b, sizeof b};
    basicBytes(bw, r->basic_info);
    // Stays unscrambled, since it carries the key_index needed to unscramble the others.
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
    // Fills loc_md5, so it has to run before element 9 is written.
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

namespace {

/* ---- the answer ---- */

float ntohf(const uint8_t *p)
{
    // Big-endian IEEE 754 bits: 42 E3 00 00 becomes 113.5. memcpy moves the bits without reading
    // an integer through a float pointer.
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
    bool tooDeep = false; /* constructed elements nested beyond kMaxAnswerDepth */
};

/* Walks the elements of buf[0..len), descending into constructed ones at
 * most kMaxAnswerDepth levels deep (`depth` counts the levels around buf):
 * the answer comes from the network, and a walk as deep as its nesting
 * would let 2048 bytes of nested headers take the whole thread stack. */
void decodeElements(lbs_client_data_t *r, const uint8_t *buf, int len, Decoded &d, uint8_t &key, int depth)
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
            // Refuses 0x80, the indefinite form, and length fields of three bytes or more.
            d.bad = true;
            return;
        }
        if (at + l > len)
            return; /* an answer cut at 2048 bytes: what came whole counts */
        const uint8_t *v = buf + at;
        at += l;
        const uint8_t number = tag & 0x1F;
        // Tested before the number, so the outer constructed element 1 is not taken for the
        // status, which is the primitive element 1.
        if (tag & 0x20) {
            // An eighth nested element is met at depth 7 and entered; a ninth is met at depth 8
            // and refused. `bad` then also stops the loops of the levels above.
            if (depth >= kMaxAnswerDepth) {
                d.tooDeep = d.bad = true;
                return;
            }
            decodeElements(r, v, l, d, key, depth + 1);
            continue;
        }
        uint8_t tmp[16];
        if (number == 1 && l == 1) {
            r->pos_stat = v[0];
            d.haveStatus = true;
        } else if (number == 2 && l == 5) {
            r->pos_basic = {v[0], v[1], v[2], v[3], v[4]};
            // From here on the answer's own row replaces the request's, so element 2 must come
            // before the scrambled ones when the two differ.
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
            // Positions past the sixth are not stored but still counted, so repeated elements make
            // the count check in decodeResponse fail.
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
    // 1 to 6 means success and is the number of positions; other unlisted values end as
    // ZV_LBS_LOC_FAIL.
    default: return s >= 1 && s <= 6 ? ZV_LBS_OK : ZV_LBS_LOC_FAIL;
    }
}

} // namespace

int decodeResponse(lbs_client_data_t *r)
{
    Decoded d;
    uint8_t key = r->basic_info.key_index & 7;
    r->pos_num = 0;
    decodeElements(r, r->http_response_buf.data, r->http_response_buf.size, d, key, 0);
    if (d.tooDeep) {
        r->pos_num = 0;
        return ZV_LBS_PARAM_FORMAT_FAIL;
    }
    if (!d.haveStatus)
        return d.bad ? ZV_LBS_PARAM_FORMAT_FAIL : ZV_LBS_LOC_FAIL;
    const int status = statusResult(r->pos_stat);
    // A server refusal is returned before format and digest are looked at, so an answer with
    // status 15 needs neither positions nor a digest.
    if (status != ZV_LBS_OK)
        return status;
    // Two positions announced and one present is a format failure. Past this check pos_stat equals
    // the stored count, 1 to 6, so it can serve as pos_num below.
    if (d.bad || d.positions != r->pos_stat || !d.haveDigest)
        return ZV_LBS_PARAM_FORMAT_FAIL;
    uint8_t buf[512];
    Writer w{buf, sizeof buf};
    w.u8(r->pos_stat);
    basicBytes(w, r->pos_basic);
    // The random number is the answer's own from element 3, not the one sent with the request.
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
} // namespace lbs
