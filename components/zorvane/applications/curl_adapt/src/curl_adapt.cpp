// The transfer library's adaptation layer: what libcurl's patches call
// (third_party/curl/include/zorvane_curl_hooks.h) and the reference-counted
// global initialisation.
#include "zorvane_curl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "drv_wdt.h"
#include "lwip/ip_addr.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "mbedtls/ssl.h"
#include "net_dns.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "zorvane_curl_hooks.h"
#include "zv_datacall.h"
#include "zv_datacall_addr.h"
#include "zv_ssl.h"

// Serves the transfer library's calls for one packet-data context, whose SIM and context id arrive
// packed in a single long. A host name is first tried as a numeric address, then looked up through
// the context's resolver while the calling thread waits on a semaphore, and the result goes back
// as an addrinfo that the matching free function releases. TLS set-up is handed to the shared
// context table code and its results are turned into curl codes. A mutex guards changes to the
// user count, and the TCP/IP core lock settles who frees a lookup.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace curl_adapt {
namespace {

// Bounds only the caller's wait: the resolver may still answer after it, which is why a lookup can
// outlive the call that started it.
constexpr uint32_t kResolveTimeoutMs = 30000;

osiMutex_t *s_init_lock;
int curl_global_init_count;
uint32_t s_watchdog_feeds;

/* The lock of the reference count, made on first use: two threads racing
 * to make it keep the first one made. */
osiMutex_t *initLock()
{
    // Null comes back only when no thread has managed to make the mutex; the next call then tries
    // again.
    if (s_init_lock != nullptr)
        return s_init_lock;
    osiMutex_t *made = osiMutexCreate();
    // The mutex is made before interrupts are masked, so the critical section holds just the
    // compare and the store. The thread that loses deletes its own mutex and uses the winner's.
    const uint32_t sr = osiEnterCritical();
    const bool won = s_init_lock == nullptr;
    if (won)
        s_init_lock = made;
    osiExitCritical(sr);
    if (!won && made != nullptr)
        osiMutexDelete(made);
    return s_init_lock;
}

// Bits 5 to 7 carry the SIM and bits 0 to 4 the context id: 33 (0x21) gives SIM 1, context 1.
// Higher bits are dropped.
uint8_t simOf(long simcid) { return uint8_t((simcid >> 5) & 0x7); }
int cidOf(long simcid) { return int(simcid & 0x1F); }

/* ---- name resolution ---- */

/* A lookup handed to the resolver. It lives on the heap: when the caller
 * stops waiting, the resolver's late answer frees it. */
struct Lookup {
    osiSemaphore_t *done;
    ip_addr_t addr;
    bool found;
    bool abandoned; /* changed under the TCP/IP core lock */
};

void onResolved(const char *, uint32_t, const ip_addr_t *addrs, void *arg)
{
    auto *l = static_cast<Lookup *>(arg);
    // No one waits any more, so the record and its semaphore belong to this callback, which must
    // not touch them after the free.
    if (l->abandoned) {
        osiSemaphoreDelete(l->done);
        free(l);
        return;
    }
    if (addrs != nullptr && !ip_addr_isany(&addrs[0])) {
        ip_addr_copy(l->addr, addrs[0]);
        l->found = true;
    }
    // Released for a failed lookup too, with `found` still false, so that the waiter returns at
    // once instead of sitting out the time limit.
    osiSemaphoreRelease(l->done);
}

/* The address type the context's resolver is asked for: the family the
 * library wants, else what the context holds. */
uint8_t addressType(long simcid, int family)
{
    if (family == AF_INET)
        return LWIP_DNS_ADDRTYPE_IPV4;
    if (family == AF_INET6)
        return LWIP_DNS_ADDRTYPE_IPV6;
    zv_data_call_info_s info;
    memset(&info, 0, sizeof info);
    // Stays 3 when the context is unknown, which selects the last choice below, the same as for a
    // context with both families.
    int ipVersion = 3;
    if (zv_get_data_call_info(simOf(simcid), cidOf(simcid), &info) == 0)
        ipVersion = info.ip_version;
    return ipVersion == 1 ? LWIP_DNS_ADDRTYPE_IPV4 : ipVersion == 2 ? LWIP_DNS_ADDRTYPE_IPV6 : 2;
}

bool resolveName(long simcid, const char *name, int family, ip_addr_t *addr)
{
    auto *l = static_cast<Lookup *>(calloc(1, sizeof(Lookup)));
    if (l == nullptr)
        return false;
    // Starts empty, so that the first acquire blocks until the callback releases it.
    l->done = osiSemaphoreCreate(1, 0);
    if (l->done == nullptr) {
        free(l);
        return false;
    }
    ip_addr_t addrs[DNS_MAX_ADDRS];
    memset(addrs, 0, sizeof addrs);
    const uint8_t type = addressType(simcid, family);
    LOCK_TCPIP_CORE();
    const err_t rc = dns_getallhostbyname_addrtype(DNS_SIMCID(simOf(simcid), cidOf(simcid)), name, nullptr, addrs,
                                                   onResolved, l, type);
    UNLOCK_TCPIP_CORE();
    // The address is already in `addrs` and no callback will follow, so the record is freed here.
    if (rc == 1 || rc == ERR_OK) {
        ip_addr_copy(*addr, addrs[0]);
        osiSemaphoreDelete(l->done);
        free(l);
        return true;
    }
    if (rc != ERR_INPROGRESS) {
        osiSemaphoreDelete(l->done);
        free(l);
        return false;
    }
    if (!osiSemaphoreTryAcquire(l->done, kResolveTimeoutMs)) {
        LOCK_TCPIP_CORE();
        // The answer may have come between the time-out and taking the lock. This second try,
        // under the lock the callback runs with, decides it: either the answer is there and is
        // used below, or `abandoned` is set before the callback can look at it. Without the lock
        // both sides could free the record, or neither.
        const bool answered = osiSemaphoreTryAcquire(l->done, 0);
        l->abandoned = !answered;
        UNLOCK_TCPIP_CORE();
        if (!answered)
            return false; /* freed by the late answer */
    }
    const bool found = l->found;
    if (found)
        ip_addr_copy(*addr, l->addr);
    osiSemaphoreDelete(l->done);
    free(l);
    return found;
}

/* A numeric address, with an IPv6 scope ("%n") kept apart. */
bool numericAddress(const char *text, ip_addr_t *addr, uint32_t *scope)
{
    // "fe80::1%2" is split into "fe80::1" and scope 2. Text of 64 characters or more before the
    // "%" is not taken as numeric, and the caller goes on to treat it as a name.
    char plain[64];
    const char *pct = strchr(text, '%');
    size_t n = pct != nullptr ? size_t(pct - text) : strlen(text);
    if (n >= sizeof plain)
        return false;
    memcpy(plain, text, n);
    plain[n] = '\0';
    *scope = pct != nullptr ? uint32_t(strtoul(pct + 1, nullptr, 10)) : 0;
    return ipaddr_aton(plain, addr) != 0;
}

addrinfo *makeAddrinfo(const ip_addr_t *a, uint16_t port, uint32_t scope, const addrinfo *hints)
{
    const bool v6 = IP_IS_V6(a);
    const size_t saLen = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // One zeroed block holds the addrinfo and, right behind it, room for either kind of socket
    // address. A single free therefore releases both, and `ai_next` is null: the list has one
    // entry.
    auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
    if (ai == nullptr)
        return nullptr;
    auto *sa = reinterpret_cast<sockaddr *>(ai + 1);
    if (v6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(sa);
        s6->sin6_len = sizeof *s6;
        s6->sin6_family = AF_INET6;
        s6->sin6_port = lwip_htons(port);
        memcpy(&s6->sin6_addr, ip_2_ip6(a)->addr, 16);
        s6->sin6_scope_id = scope;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(sa);
        s4->sin_len = sizeof *s4;
        s4->sin_family = AF_INET;
        s4->sin_port = lwip_htons(port);
        s4->sin_addr.s_addr = ip_2_ip4(a)->addr;
    }
    ai->ai_family = v6 ? AF_INET6 : AF_INET;
    ai->ai_socktype = hints != nullptr && hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
    ai->ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
    ai->ai_addrlen = unsigned(saLen);
    ai->ai_addr = sa;
    return ai;
}

/* ---- TLS ---- */

/* The transfer library's code for a result of the TLS set-up. */
int curlCodeOf(int setup)
{
    // A name the context has no use for counts as success; codes not listed fail the connection.
    switch (setup) {
    case ZV_SSL_SETUP_OK:
    case ZV_SSL_SETUP_NAME_UNUSED:
        return CURLE_OK;
    case ZV_SSL_SETUP_BAD_CA:
    case ZV_SSL_SETUP_NO_CA:
    case ZV_SSL_SETUP_NO_OWN_CERT:
        return CURLE_SSL_CACERT_BADFILE;
    case ZV_SSL_SETUP_BAD_OWN_CERT:
        return CURLE_SSL_CERTPROBLEM;
    case ZV_SSL_SETUP_BAD_VERSION:
        ZV_LOG("Unrecognized parameter passed via CURLOPT_SSLVERSION");
        return CURLE_SSL_CONNECT_ERROR;
    case ZV_SSL_SETUP_NO_NAME:
        ZV_LOG("couldn't set hostname in mbedTLS");
        return CURLE_SSL_CONNECT_ERROR;
    default:
        return CURLE_SSL_CONNECT_ERROR;
    }
}

} // namespace
} // namespace curl_adapt

using namespace curl_adapt;

extern "C" {

int zorvane_curl_global_init(void)
{
    osiMutex_t *lock = initLock();
    if (lock == nullptr)
        return CURLE_OUT_OF_MEMORY;
    osiMutexLock(lock);
    int rc = CURLE_OK;
    // The lock is held across the library's initialisation, so a second user returns only once it
    // has finished. A failure leaves the count at 0: the next user tries again, and the failed one
    // owes no cleanup.
    if (curl_global_init_count == 0)
        rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc == CURLE_OK)
        curl_global_init_count++;
    osiMutexUnlock(lock);
    return rc;
}

void zorvane_curl_global_cleanup(void)
{
    osiMutex_t *lock = initLock();
    if (lock == nullptr)
        return;
    osiMutexLock(lock);
    // The test for a positive count comes first, so a surplus cleanup changes nothing and the
    // count cannot go below 0.
    if (curl_global_init_count > 0 && --curl_global_init_count == 0)
        curl_global_cleanup();
    osiMutexUnlock(lock);
}

int zorvane_curl_global_users(void) { return curl_global_init_count; }

// A running total; take the difference of two readings to measure one transfer.
uint32_t zorvane_curl_watchdog_feeds(void) { return s_watchdog_feeds; }

int zorvane_curl_getaddrinfo(const char *nodename, const char *servname, const struct addrinfo *hints,
                             struct addrinfo **res, long simcid)
{
    *res = nullptr;
    if (nodename == nullptr)
        return EAI_NONAME;
    long port = 0;
    if (servname != nullptr) {
        char *end = nullptr;
        port = strtol(servname, &end, 10);
        // The service must be a decimal port: "21" passes, while "ftp", "21x", an empty text and
        // "70000" are refused. A null service leaves port 0.
        if (end == servname || *end != '\0' || port < 0 || port > 65535)
            return EAI_SERVICE;
    }
    const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    ip_addr_t addr;
    uint32_t scope = 0;
    if (!numericAddress(nodename, &addr, &scope)) {
        // The caller asked for no lookup, so a name ends here before any query is sent.
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0)
            return EAI_NONAME;
        if (!resolveName(simcid, nodename, family, &addr))
            return EAI_NONAME;
    }
    if ((family == AF_INET && IP_IS_V6(&addr)) || (family == AF_INET6 && !IP_IS_V6(&addr)))
        return EAI_FAMILY;
    *res = makeAddrinfo(&addr, uint16_t(port), scope, hints);
    return *res != nullptr ? 0 : EAI_MEMORY;
}

void zorvane_curl_freeaddrinfo(struct addrinfo *ai)
{
    while (ai != nullptr) {
        // Read before the free, since the link lies inside the block being released.
        addrinfo *next = ai->ai_next;
        free(ai);
        ai = next;
    }
}

void zorvane_nCid_local_addr(long simcid, char *addr, int family, const char *caller)
{
    const uint8_t sim = simOf(simcid);
    const int cid = cidOf(simcid);
    const bool v6 = family == AF_INET6;
    // `addr` must have room for 64 bytes. Without a local address the loopback is given, so the
    // socket is bound to that rather than left to go out over another context.
    if (!zv_data_call_local_addr_text(sim, cid, v6, addr, 64)) {
        zv_data_call_info_s info;
        memset(&info, 0, sizeof info);
        const bool v6Only = zv_get_data_call_info(sim, cid, &info) == 0 && info.ip_version == 2;
        snprintf(addr, 64, "%s", v6Only ? "::1" : "127.0.0.1");
    }
    ZV_LOG("%s: context %ld local address %s", caller != nullptr ? caller : "", simcid, addr);
}

long long zorvane_curl_uptime_ms(void) { return osiUpTime(); }

void zorvane_curl_feed_watchdog(void)
{
    s_watchdog_feeds++;
    zorv_dev_feed_wdt();
}

int zorvane_curl_gettimeofday(struct timeval *tv, void *)
{
    // Time since start-up, not the date, so it suits measuring intervals: 12345 ms becomes 12 s
    // and 345000 us.
    const int64_t ms = osiUpTime();
    tv->tv_sec = time_t(ms / 1000);
    tv->tv_usec = suseconds_t((ms % 1000) * 1000);
    return 0;
}

int zorvane_curl_socket_closed(int sockfd)
{
    if (sockfd < 0)
        return 0;
    char b;
    // Peeks without waiting: a waiting byte stays for the library's own read, and an idle
    // connection does not block. Unread data hides an end of stream behind it until it has been
    // read.
    const int n = lwip_recv(sockfd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return 0;
    if (n == 0)
        return 1; /* the server's end of the stream arrived */
    // Nothing to read yet means still open; any other error counts as closed.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;
}

/* The TLS context's record sets the connection up as it sets up the
 * socket API's sessions (zv_ssl.h): the same versions, verification, CAs,
 * own certificate, pre-shared key, name and switches. */
int zorvane_curl_mbedtls_setup(struct Curl_easy *, struct mbedtls_ssl_config *conf, struct mbedtls_ssl_context *ssl,
                               struct mbedtls_x509_crt *cacert, struct mbedtls_x509_crt *clicert,
                               struct mbedtls_pk_context *pk, const char *hostname, long sslcfgid)
{
    zv_ssl_config *c = zorv_ssl_cfg_get_by_id(int(sslcfgid));
    if (c == nullptr) {
        ZV_LOG("no TLS context %ld", sslcfgid);
        return CURLE_SSL_CONNECT_ERROR;
    }
    // Points at the library's own structures, so the set-up fills them in place and they remain
    // the library's to free.
    const zv_ssl_records_t records = {conf, cacert, clicert, pk, 0};
    const int rc = curlCodeOf(zv_ssl_apply_context(c, &records));
    if (rc != CURLE_OK)
        return rc;
    // Comes after the configuration has succeeded, and acts on the connection's `ssl` rather than
    // on `conf`.
    return curlCodeOf(zv_ssl_apply_hostname(c, ssl, hostname));
}

} // extern "C"
