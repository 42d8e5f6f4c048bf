/* NAT64 prefix discovery (RFC 7050): the AAAA query for "ipv4only.arpa"
 * written straight into the context's packet path, its answer caught by
 * the CLAT's downlink, and the prefix length read from where the
 * well-known IPv4 address sits in the synthesised address. The task
 * "ZxlatApp" sends the query and waits for the answer; an unanswered query
 * is sent again, ZV_PLAT_TRIES times in all. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('X', 'L', 'D', '6')

#include <stdlib.h>
#include <string.h>

#include "lwip/arch.h"
#include "lwip/ip_addr.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "clat_translate.h"
#include "xlat_internal.h"
#include "zv_xlat.h"

namespace xlat {

namespace {

// The whole packet shares this buffer: 40 bytes of IPv6 header and 8 of UDP leave 208 for the DNS
// message, so the queried name can have at most 190 characters (12 + 190 + 2 + 4 = 208).
constexpr size_t kQueryBuf = 256;
constexpr size_t kIp6 = 40, kUdp = 8, kDnsHeader = 12;
constexpr uint16_t kTypeAAAA = 28, kClassIn = 1;
// Bounds the records looked at, whatever their type, as well as the addresses collected.
constexpr int kMaxAnswers = 5;

struct Discovery {
    osiThread_t *thread;
    osiTimer_t *timer;
    struct netif *netif;
    uint16_t port;
    uint8_t query[kQueryBuf]; /* the DNS message sent */
    // Zero while there is no query to match; the receive function then refuses every message.
    size_t queryLen;
    // Timeouts since startDiscovery, not packets sent.
    uint32_t tries;
    uint32_t queries;
};
Discovery gD;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The low four bits of sim_cid: 0x12 gives 2. An interface without packet-path state counts as
// context 1.
uint8_t cidOf(struct netif *n)
{
    netif_ps_t *ps = netif_ps_of(n);
    return ps == nullptr ? 1 : uint8_t(ps->sim_cid & 0x0F);
}

// The receive function tests both the buffer pointer and the length, so an answer that comes after
// this is refused. A second call does no harm.
void forgetQuery()
{
    zv_xlat_client *c = zv_xlat_client_get();
    free(c->ipv4only_arpa_buf);
    c->ipv4only_arpa_buf = nullptr;
    gD.queryLen = 0;
}

void stopTimer()
{
    if (gD.timer != nullptr)
        osiTimerStop(gD.timer);
}

void sendQuery(void *);

/* On "ZxlatApp": the answer did not come. */
void answerTimedOut(void *)
{
    zv_xlat_client *c = zv_xlat_client_get();
    // The answer got in first: the receive function has set the state back to 0, though this
    // timeout may already have been on its way.
    if (c->plat_state != 1)
        return;
    // Must come before the resend, because sendQuery returns at once while the state is 1.
    c->plat_state = 0;
    if (++gD.tries < ZV_PLAT_TRIES) {
        sendQuery(nullptr);
        return;
    }
    /* No DNS64 answers: no prefix to translate to. */
    OSI_LOGW("%p %d PLAT unsupport", gD.netif, int(gD.tries));
    c->plat_support = 0;
    c->xlat_enable = 0;
    forgetQuery();
}

/* On "ZxlatApp": the query for the configured name. */
void sendQuery(void *)
{
    zv_xlat_client *c = zv_xlat_client_get();
    if (c->plat_state == 1)
        return; /* one query out at a time */
    const char *host = gCfg != nullptr ? gCfg->fqdn : ZV_XLAT_DEFAULT_FQDN;
    if (zv_dns64_ps_ipv4only_arpa(gD.netif, host) == 0) {
        gD.queries++;
        c->plat_state = 1;
        // Created with the first query and bound to the thread, then restarted for each later one.
        if (gD.timer == nullptr)
            gD.timer = osiTimerCreate(gD.thread, answerTimedOut, nullptr);
        if (gD.timer == nullptr || !osiTimerStart(gD.timer, ZV_PLAT_ANSWER_MS))
            OSI_LOGE("%p %d timer_create failed", gD.timer, 0);
    }
    c->xlat_enable = 1;
}

void startDiscovery(void *)
{
    // With a query already out, sendQuery sends nothing, but that query gets a full set of tries
    // again.
    gD.tries = 0;
    sendQuery(nullptr);
}

void appThread(void *)
{
    OSI_LOGI("%p %d xlat running", gD.netif, int(cidOf(gD.netif)));
    // The events themselves are dropped: the work comes as callbacks, startDiscovery and
    // answerTimedOut, which run while this thread waits.
    for (;;) {
        osiEvent_t ev = {};
        osiEventWait(osiThreadCurrent(), &ev);
    }
}

/* Skips one (possibly compressed) name: the offset after it, 0 when it
 * runs past the message. */
size_t skipName(const uint8_t *m, size_t len, size_t at)
{
    // From offset 12, "ipv4only.arpa" steps to 21 (1 + 8), then 26 (1 + 4), finds the zero byte
    // and returns 27. The label limit bounds the walk; 0 can mean failure because a name's end is
    // at least 1.
    for (int labels = 0; at < len && labels < 128; labels++) {
        const uint8_t l = m[at];
        if (l == 0)
            return at + 1;
        // A compression pointer is two bytes and ends the name. It is not followed, so pointer
        // loops cannot occur.
        if ((l & 0xC0) == 0xC0)
            return at + 2 <= len ? at + 2 : 0;
        if ((l & 0xC0) != 0)
            return 0;
        at += 1u + l;
    }
    return 0;
}

} // namespace

uint16_t platSourcePort() { return gD.port; }

/* The interface's address the server can answer: a global one when
 * autoconfiguration gave one, else the first. */
bool sourceAddress(struct netif *n, uint8_t out[16])
{
    // lwIP keeps the link-local address in slot 0, so the search for a wider one starts at 1.
    for (int i = 1; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (ip6_addr_isvalid(netif_ip6_addr_state(n, i)) && !ip6_addr_islinklocal(netif_ip6_addr(n, i))) {
            memcpy(out, netif_ip6_addr(n, i)->addr, 16);
            return true;
        }
    }
    if (!ip6_addr_isvalid(netif_ip6_addr_state(n, 0)))
        return false;
    memcpy(out, netif_ip6_addr(n, 0)->addr, 16);
    return true;
}

bool serverAddress(struct netif *n, uint8_t out[16])
{
    netif_ps_t *ps = netif_ps_of(n);
    if (ps == nullptr)
        return false;
    const uint8_t sim = uint8_t(ps->sim_cid >> 4), cid = uint8_t(ps->sim_cid & 0x0F);
    for (uint8_t k = 0; k < 2; k++) {
        const ip_addr_t *s = dns_getserver(sim, cid, k);
        // The query is built as an IPv6 packet, so an IPv4 or unset server entry is passed over
        // for the next one.
        if (s != nullptr && IP_IS_V6(s) && !ip_addr_isany(s)) {
            memcpy(out, ip_2_ip6(s)->addr, 16);
            return true;
        }
    }
    return false;
}


} // namespace xlat

using namespace xlat;

extern "C" {

int zv_dns64_prefix_len(const uint8_t a[16])
{
    struct Layout {
        uint8_t at[4];
        int len;
    };
    static const Layout kLayouts[] = {
        {{12, 13, 14, 15}, 96}, {{9, 10, 11, 12}, 64}, {{7, 9, 10, 11}, 56},
        {{6, 7, 9, 10}, 48},    {{5, 6, 7, 9}, 40},    {{4, 5, 6, 7}, 32},
    };
    for (const Layout &l : kLayouts) {
        if (a[l.at[0]] == 192 && a[l.at[1]] == 0 && a[l.at[2]] == 0 && (a[l.at[3]] == 170 || a[l.at[3]] == 171))
            return l.len;
    }
    return 96;
}

// Returns the message length, or 0 when the name is unusable or does not fit; the buffer may then
// be partly written. "ipv4only.arpa" takes 12 + 15 + 4 = 31 bytes.
size_t zv_dns64_pack_query_packet(uint8_t *buf, size_t size, uint16_t id, const char *host)
{
    if (buf == nullptr || host == nullptr)
        return 0;
    size_t hostLen = 0;
    while (hostLen < 254 && host[hostLen] != 0)
        hostLen++;
    // Each dot becomes a length byte, so the encoded name needs two bytes more than the text: the
    // first length and the final zero.
    if (hostLen == 0 || hostLen > 253 || kDnsHeader + hostLen + 2 + 4 > size)
        return 0;
    memset(buf, 0, kDnsHeader);
    wr16(buf, id);
    buf[2] = 0x01; /* recursion desired */
    wr16(buf + 4, 1);
    size_t at = kDnsHeader;
    const char *label = host;
    while (*label != 0) {
        const char *dot = strchr(label, '.');
        const size_t n = dot != nullptr ? size_t(dot - label) : strlen(label);
        if (n == 0 || n > 63)
            return 0; /* an empty or oversized label is no name */
        buf[at++] = uint8_t(n);
        memcpy(buf + at, label, n);
        at += n;
        label += n;
        // A single trailing dot just ends the loop, so "arpa." encodes like "arpa".
        if (*label == '.')
            label++;
    }
    buf[at++] = 0;
    wr16(buf + at, kTypeAAAA);
    wr16(buf + at + 2, kClassIn);
    return at + 4;
}

// Returns -1 for a message that does not answer this query, 0 for an answer without a usable AAAA
// record, else the number of addresses copied. Callers go on waiting or ask again on -1, but take
// 0 as final.
int zv_dns64_parse_answer(const uint8_t *msg, size_t len, const uint8_t *query, size_t query_len,
                          uint8_t (*aaaa)[16], int max)
{
    if (msg == nullptr || query == nullptr || query_len <= kDnsHeader || len < query_len)
        return -1;
    /* An answer to this query: its id, the response bit, and the same
     * question; anything else is someone else's message. */
    if (rd16(msg) != rd16(query) || (msg[2] & 0x80) == 0 || rd16(msg + 4) != 1 ||
        memcmp(msg + kDnsHeader, query + kDnsHeader, query_len - kDnsHeader) != 0)
        return -1;
    if ((msg[3] & 0x0F) != 0)
        return 0;
    int found = 0;
    // The question was just found identical to the query's, so the records start where the query
    // ended.
    size_t at = query_len;
    const int answers = rd16(msg + 6) < kMaxAnswers ? rd16(msg + 6) : kMaxAnswers;
    for (int i = 0; i < answers; i++) {
        at = skipName(msg, len, at);
        if (at == 0 || at + 10 > len)
            break;
        // After the name come type, class, a four-byte TTL and the data length, ten bytes in all.
        const uint16_t type = rd16(msg + at), cls = rd16(msg + at + 2), rdlen = rd16(msg + at + 8);
        at += 10;
        if (at + rdlen > len)
            break;
        if (type == kTypeAAAA && cls == kClassIn && rdlen == 16 && found < max) {
            memcpy(aaaa[found], msg + at, 16);
            found++;
        }
        // Other records, such as a CNAME before the address, are stepped over by their length.
        at += rdlen;
    }
    return found;
}

void zv_xlat_update_dest_prefix_len(int profile_id, const uint8_t v6_addr[16])
{
    const int len = zv_dns64_prefix_len(v6_addr);
    OSI_LOGI("%p %d prefix_len =%d\r\n", nullptr, profile_id, len);
    zv_xlat_set_dest_prefix_len(profile_id, v6_addr, uint8_t(len));
}

// Builds and writes one query; 0 means the whole packet was taken, not that an answer came. The
// buffer stays allocated after success, as the mark that an answer is expected, and a resend uses
// it again.
int zv_dns64_ps_ipv4only_arpa(struct netif *inp, const char *host)
{
    struct netif *n = inp != nullptr ? inp : getGprsNetIf(0, 1);
    netif_ps_t *ps = netif_ps_of(n);
    zv_xlat_client *c = zv_xlat_client_get();
    if (ps == nullptr)
        return -1;
    if (c->ipv4only_arpa_buf == nullptr)
        c->ipv4only_arpa_buf = static_cast<uint8_t *>(calloc(1, kQueryBuf));
    uint8_t *b = c->ipv4only_arpa_buf;
    if (b == nullptr)
        return -1;
    /* The query leaves from and to the interface's own context. */
    uint8_t src[16], dst[16];
    LOCK_TCPIP_CORE();
    const bool haveAddresses = sourceAddress(n, src) && serverAddress(n, dst);
    UNLOCK_TCPIP_CORE();
    if (!haveAddresses) {
        forgetQuery();
        return -1;
    }
    // One random number gives both values: 0x12345678 makes the id 0x5678 and the port 49152 +
    // 0x1234 = 53812. The port stays within 49152..65535.
    const uint32_t r = LWIP_RAND();
    const size_t dnsLen =
        zv_dns64_pack_query_packet(b + kIp6 + kUdp, kQueryBuf - kIp6 - kUdp, uint16_t(r), host);
    if (dnsLen == 0) {
        forgetQuery();
        return -1;
    }
    gD.port = uint16_t(49152 + (r >> 16) % 16384);
    const size_t udpLen = kUdp + dnsLen;
    // On a resend the old headers are still here, and the checksum field must be zero while the
    // sum is taken.
    memset(b, 0, kIp6 + kUdp);
    b[0] = 0x60;
    wr16(b + 4, uint32_t(udpLen));
    b[6] = 17;
    b[7] = 255;
    memcpy(b + 8, src, 16);
    memcpy(b + 24, dst, 16);
    uint8_t *u = b + kIp6;
    wr16(u, gD.port);
    wr16(u + 2, 53);
    wr16(u + 4, uint32_t(udpLen));
    uint16_t sum = clat::fold(clat::sum16(u, udpLen, clat::pseudo6(src, dst, uint32_t(udpLen), 17)));
    // UDP over IPv6 does not allow a zero checksum, so a computed 0 is sent as 0xFFFF, its equal
    // in one's complement.
    wr16(u + 6, sum == 0 ? 0xFFFF : sum);
    memcpy(c->src_addr, src, 16);
    memcpy(c->dst_addr, dst, 16);
    // Kept before the packet leaves, since the answer is matched against this id and question.
    memcpy(gD.query, u + kUdp, dnsLen);
    gD.queryLen = dnsLen;

    xlat_netif intf = {};
    intf.netif = n;
    intf.sim = uint8_t(ps->sim_cid >> 4);
    intf.cid = uint8_t(ps->sim_cid & 0x0F);
    const int w = gWriter != nullptr ? gWriter(&intf, b, kIp6 + udpLen, false)
                                     : zv_clat_out_to_ps(&intf, b, kIp6 + udpLen, false);
    if (w != int(kIp6 + udpLen)) {
        forgetQuery();
        return -1;
    }
    return 0;
}

// The message must start at the DNS header. An answer without addresses also returns -1, but
// unlike a foreign message it ends the discovery.
int zv_dns64_ps_recv_ipv4only_arpa(struct netif *inp_netif, const uint8_t *recv_buf, size_t len)
{
    zv_xlat_client *c = zv_xlat_client_get();
    const int profile = inp_netif != nullptr ? cidOf(inp_netif) : 1;
    if (c->ipv4only_arpa_buf == nullptr || gD.queryLen == 0)
        return -1;
    uint8_t found[kMaxAnswers][16];
    const int n = zv_dns64_parse_answer(recv_buf, len, gD.query, gD.queryLen, found, kMaxAnswers);
    if (n < 0)
        return -1; /* not the answer: the query stays out */
    int result = -1;
    if (n == 0) {
        OSI_LOGW("%p %d PLAT unsupport", inp_netif, profile);
        c->plat_support = 0;
        c->xlat_enable = 0;
    } else {
        // The first address decides; further ones are not compared.
        zv_xlat_update_dest_prefix_len(profile, found[0]);
        result = 0;
    }
    c->plat_state = 0;
    stopTimer();
    forgetQuery();
    return result;
}

// Returns 0 once the discovery is queued, before its outcome is known. The query runs on the
// thread, where it takes the core lock itself, and the thread is kept for later calls.
uint32_t zv_xlat_app_create(struct netif *inp)
{
    gD.netif = inp;
    if (gD.thread == nullptr) {
        gD.thread = osiThreadCreate("ZxlatApp", appThread, nullptr, OSI_PRIORITY_BELOW_NORMAL, 4096, 10);
        if (gD.thread == nullptr) {
            OSI_LOGE("%p %d failed", inp, 0);
            return ZV_XLAT_ERR_PARAM;
        }
    }
    if (!osiThreadCallback(gD.thread, startDiscovery, nullptr)) {
        OSI_LOGE("%p %d failed", inp, 1);
        return ZV_XLAT_ERR_PARAM;
    }
    return 0;
}

// Counts queries written successfully, resends included, and is not reset by a new discovery.
uint32_t zv_xlat_plat_queries(void) { return gD.queries; }

} // extern "C"
