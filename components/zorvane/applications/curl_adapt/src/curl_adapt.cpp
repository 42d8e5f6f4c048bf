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
#include "mbedtls/error.h"
#include "mbedtls/pk.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "net_dns.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "tls_cert_check.h"
#include "vfs.h"
#include "zorvane_curl_hooks.h"
#include "zv_datacall.h"
#include "zv_datacall_addr.h"
#include "zv_ssl.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace curl_adapt {
namespace {

constexpr uint32_t kResolveTimeoutMs = 30000;
constexpr ssize_t kMaxCredentialFile = 64 * 1024;
/* Bits 0..19 of the verification flags: the X.509 verification failures. */
constexpr uint32_t kVerifyFailureBits = 0xFFFFF;

osiMutex_t *s_init_lock;
int curl_global_init_count;
uint32_t s_watchdog_feeds;

/* The lock of the reference count, made on first use: two threads racing
 * to make it keep the first one made. */
osiMutex_t *initLock()
{
    if (s_init_lock != nullptr)
        return s_init_lock;
    osiMutex_t *made = osiMutexCreate();
    const uint32_t sr = osiEnterCritical();
    const bool won = s_init_lock == nullptr;
    if (won)
        s_init_lock = made;
    osiExitCritical(sr);
    if (!won && made != nullptr)
        osiMutexDelete(made);
    return s_init_lock;
}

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
    if (l->abandoned) {
        osiSemaphoreDelete(l->done);
        free(l);
        return;
    }
    if (addrs != nullptr && !ip_addr_isany(&addrs[0])) {
        ip_addr_copy(l->addr, addrs[0]);
        l->found = true;
    }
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

/* A whole file read through the file system, NUL-terminated as the
 * library's PEM parser wants; null when missing, empty or too large. */
unsigned char *readFile(const char *path, size_t *len)
{
    const ssize_t size = vfs_file_size(path);
    if (size <= 0 || size > kMaxCredentialFile)
        return nullptr;
    auto *buf = static_cast<unsigned char *>(malloc(size_t(size) + 1));
    if (buf == nullptr)
        return nullptr;
    if (vfs_file_read(path, buf, size_t(size)) != size) {
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    *len = size_t(size) + 1;
    return buf;
}

int parseCertFile(mbedtls_x509_crt *chain, const char *path)
{
    size_t len = 0;
    unsigned char *buf = readFile(path, &len);
    if (buf == nullptr)
        return MBEDTLS_ERR_X509_FILE_IO_ERROR;
    const int ret = mbedtls_x509_crt_parse(chain, buf, len);
    free(buf);
    return ret;
}

int parseKeyFile(mbedtls_pk_context *key, const char *path, const char *pwd)
{
    size_t len = 0;
    unsigned char *buf = readFile(path, &len);
    if (buf == nullptr)
        return MBEDTLS_ERR_PK_FILE_IO_ERROR;
    const auto *p = reinterpret_cast<const unsigned char *>(pwd);
    const int ret = mbedtls_pk_parse_key(key, buf, len, p, pwd != nullptr ? strlen(pwd) : 0);
    mbedtls_platform_zeroize(buf, len);
    free(buf);
    return ret;
}

void logTlsError(const char *what, const char *path, int ret)
{
    char text[96];
    mbedtls_strerror(ret, text, sizeof text);
    ZV_LOG("%s %s - mbedTLS: (-0x%04X) %s", what, path, unsigned(-ret), text);
}

/* The verification callback: logs the certificate and clears the failures
 * the context's mask disregards (a mask of 0 changes nothing). */
int verifyItem(void *data, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    const auto *c = static_cast<const zv_ssl_config *>(data);
    char info[256];
    if (mbedtls_x509_crt_info(info, sizeof info, "", crt) < 0)
        info[0] = 0;
    ZV_LOG("verify depth %d: %s", depth, info);
    const uint32_t mask = c != nullptr ? c->ignore_certitem & kVerifyFailureBits : 0;
    const uint32_t ignored = *flags & mask;
    if (ignored != 0) {
        *flags &= ~mask;
        ZV_LOG("verify failures 0x%x disregarded by the context's setting", unsigned(ignored));
    }
    return 0;
}

int loadCaFiles(const zv_ssl_config *c, mbedtls_x509_crt *cacert)
{
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        const char *path = c->ca_cert_path[i];
        if (path == nullptr)
            continue;
        const int ret = parseCertFile(cacert, path);
        if (ret != 0) {
            logTlsError("Error reading ca cert path", path, ret);
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        const char *text = c->ca_cert_buffer[i];
        if (text == nullptr)
            continue;
        const int ret = mbedtls_x509_crt_parse(cacert, reinterpret_cast<const unsigned char *>(text), strlen(text) + 1);
        if (ret != 0) {
            logTlsError("Error reading ca cert text", "", ret);
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    return CURLE_OK;
}

int loadOwnCert(const zv_ssl_config *c, mbedtls_ssl_config *conf, mbedtls_x509_crt *clicert,
                mbedtls_pk_context *pk)
{
    if (c->own_cert_path == nullptr || c->own_key_path == nullptr) {
        ZV_LOG("mutual authentication without own certificate or key");
        return CURLE_SSL_CACERT_BADFILE;
    }
    int ret = parseCertFile(clicert, c->own_cert_path);
    if (ret != 0) {
        logTlsError("Error reading client cert file", c->own_cert_path, ret);
        return CURLE_SSL_CERTPROBLEM;
    }
    ret = parseKeyFile(pk, c->own_key_path, c->own_key_pwd);
    if (ret != 0) {
        logTlsError("Error reading private key", c->own_key_path, ret);
        return CURLE_SSL_CERTPROBLEM;
    }
    return mbedtls_ssl_conf_own_cert(conf, clicert, pk) == 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

int setVersions(const zv_ssl_config *c, mbedtls_ssl_config *conf)
{
    int min = 0, max = 0;
    switch (c->ssl_version) {
    case 0:
    case 1:
    case 2:
    case 3:
        min = max = c->ssl_version;
        break;
    case 4:
        min = MBEDTLS_SSL_MINOR_VERSION_0;
        max = MBEDTLS_SSL_MINOR_VERSION_3;
        break;
    default:
        ZV_LOG("Unrecognized parameter passed via CURLOPT_SSLVERSION");
        return CURLE_SSL_CONNECT_ERROR;
    }
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, min);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, max);
    return CURLE_OK;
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
    if (curl_global_init_count > 0 && --curl_global_init_count == 0)
        curl_global_cleanup();
    osiMutexUnlock(lock);
}

int zorvane_curl_global_users(void) { return curl_global_init_count; }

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
        if (end == servname || *end != '\0' || port < 0 || port > 65535)
            return EAI_SERVICE;
    }
    const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
    ip_addr_t addr;
    uint32_t scope = 0;
    if (!numericAddress(nodename, &addr, &scope)) {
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
    const int n = lwip_recv(sockfd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return 0;
    if (n == 0)
        return 1; /* the server's end of the stream arrived */
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;
}

int zorvane_curl_mbedtls_setup(struct Curl_easy *, struct mbedtls_ssl_config *conf, struct mbedtls_ssl_context *ssl,
                               struct mbedtls_x509_crt *cacert, struct mbedtls_x509_crt *clicert,
                               struct mbedtls_pk_context *pk, const char *hostname, long sslcfgid)
{
    zv_ssl_config *c = zorv_ssl_cfg_get_by_id(int(sslcfgid));
    if (c == nullptr) {
        ZV_LOG("no TLS context %ld", sslcfgid);
        return CURLE_SSL_CONNECT_ERROR;
    }
    const bool verifies = c->auth_mode != 0;
    if (!verifies) {
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_NONE);
    } else {
        mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        const int rc = loadCaFiles(c, cacert);
        if (rc != CURLE_OK)
            return rc;
    }
    if (c->auth_mode == 2) {
        const int rc = loadOwnCert(c, conf, clicert, pk);
        if (rc != CURLE_OK)
            return rc;
    }
    const int rc = setVersions(c, conf);
    if (rc != CURLE_OK)
        return rc;
    /* The library's one host name is both the name sent and the name the
     * certificate is checked against: a verifying context keeps it even
     * with the name indication switched off, so that the check stays. */
    const bool sendName = c->sni_enable == 1 || verifies;
    if (mbedtls_ssl_set_hostname(ssl, sendName ? hostname : nullptr) != 0) {
        ZV_LOG("couldn't set hostname in mbedTLS");
        return CURLE_SSL_CONNECT_ERROR;
    }
    if (c->ignore_invalid_certsign != 0)
        ZV_LOG("TLS context %ld accepts a failed chain verification", sslcfgid);
    zorv_mbedtls_ssl_set_ignore_cert_flag(conf, uint32_t(c->ignore_invalid_certsign));
    if (c->ignore_certitem != 0)
        ZV_LOG("TLS context %ld disregards verification failures 0x%x", sslcfgid, unsigned(c->ignore_certitem));
    mbedtls_ssl_conf_verify(conf, verifyItem, c);
    return CURLE_OK;
}

} // extern "C"
