// TLS and DTLS sessions over the socket engine's sockets: the TLS library
// (mbed TLS) fed with one context's options (through the set-up every
// client shares, ssl_setup.cpp), records moved through the engine socket
// without blocking, the handshake timed, and the context's one-entry
// session cache kept so that a reconnect to the same peer resumes.
// Every call runs on the owning client's thread, under the session's lock;
// the context's session cache, shared by every session of the context on
// whatever thread, is read and written under the contexts' lock as well.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'S', 'L')

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwip/sockets.h"
#include "mbedtls/debug.h"
#include "mbedtls/error.h"
#include "mbedtls/net_sockets.h"
#include "mbedtls/ssl_internal.h"
#include "osi_api.h"
#include "zv_socket.h"
#include "zv_ssl.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

/* Errors and state changes of the library, never its buffer dumps (3 and
 * up carry key material). */
constexpr int kLibraryDebugLevel = 2;
constexpr int kMinDtlsPayload = 1368;
constexpr int kWatchRead = 1;

int s_personalisation_counter;

/* ---- the DTLS timer on the system's clock ---- */

void timingSetDelay(void *data, uint32_t int_ms, uint32_t fin_ms)
{
    auto *t = static_cast<zv_ssl_timing_delay *>(data);
    t->int_ms = int_ms;
    t->fin_ms = fin_ms;
    t->start_ms = osiUpTime();
}

int timingGetDelay(void *data)
{
    auto *t = static_cast<zv_ssl_timing_delay *>(data);
    if (t->fin_ms == 0)
        return -1;
    const int64_t elapsed = osiUpTime() - t->start_ms;
    if (elapsed >= int64_t(t->fin_ms))
        return 2;
    if (elapsed >= int64_t(t->int_ms))
        return 1;
    return 0;
}

/* ---- helpers ---- */

bool handshakeOver(const zv_ssl_context_t *s) { return s->ssl_ctx.state == MBEDTLS_SSL_HANDSHAKE_OVER; }

bool isDatagram(const zv_ssl_context_t *s)
{
    return s->ssl_config != nullptr && s->ssl_config->transport == 1;
}

class Locked {
public:
    explicit Locked(zv_ssl_context_t *s) : s_(s) { osiMutexLock(s_->lock); }
    ~Locked() { osiMutexUnlock(s_->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    zv_ssl_context_t *s_;
};

/* The contexts' lock, taken after a session's own. */
using zvssl::ContextsLocked;

void zv_ssl_debug(void *, int level, const char *file, int line, const char *msg)
{
    ZV_LOG("mbedtls %s:%d [%d] %s", file, line, level, msg);
}

void releaseLibraryRecords(zv_ssl_context_t *s)
{
    mbedtls_ssl_config_free(&s->ssl_conf);
    mbedtls_x509_crt_free(&s->ca_cert);
    mbedtls_x509_crt_free(&s->cli_cert);
    mbedtls_pk_free(&s->cli_pkey);
    mbedtls_ssl_free(&s->ssl_ctx);
}

int setupLocked(zv_ssl_context_t *s, zv_ssl_config *c)
{
    char pers[32];
    snprintf(pers, sizeof pers, "zorv_ssl_ctx_%d", s_personalisation_counter);
    s_personalisation_counter = (s_personalisation_counter + 1) % 1000;

    mbedtls_debug_set_threshold(kLibraryDebugLevel);
    mbedtls_ssl_conf_dbg(&s->ssl_conf, zv_ssl_debug, nullptr);
    const int transport = c->transport == 1 ? MBEDTLS_SSL_TRANSPORT_DATAGRAM : MBEDTLS_SSL_TRANSPORT_STREAM;
    if (mbedtls_ssl_config_defaults(&s->ssl_conf, MBEDTLS_SSL_IS_CLIENT, transport, MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return ZV_SSL_ERR_PARAM;
    mbedtls_ssl_conf_arc4_support(&s->ssl_conf, MBEDTLS_SSL_ARC4_DISABLED);
    if (c->ciphersuites != nullptr) {
        size_t n = 0;
        while (c->ciphersuites[n] != 0)
            n++;
        s->ciphersuites = static_cast<int *>(malloc((n + 1) * sizeof(int)));
        if (s->ciphersuites == nullptr)
            return ZV_SSL_ERR_PARAM;
        memcpy(s->ciphersuites, c->ciphersuites, (n + 1) * sizeof(int));
        mbedtls_ssl_conf_ciphersuites(&s->ssl_conf, s->ciphersuites);
    }
    if (c->transport == 1) {
        const uint32_t ms = uint32_t(c->ssl_negotiate_timeout) * 1000u;
        mbedtls_ssl_conf_handshake_timeout(&s->ssl_conf, ms, ms);
    }
    if (c->renegotiation == 1)
        mbedtls_ssl_conf_renegotiation(&s->ssl_conf, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
    const zv_ssl_records_t records = {&s->ssl_conf, &s->ca_cert, &s->cli_cert, &s->cli_pkey, c->transport == 1};
    if (zv_ssl_apply_context(c, &records) != ZV_SSL_SETUP_OK)
        return ZV_SSL_ERR_PARAM;
    if (mbedtls_ctr_drbg_seed(&s->ctr_drbg, mbedtls_entropy_func, &s->entropy,
                              reinterpret_cast<const unsigned char *>(pers), strlen(pers)) != 0)
        return ZV_SSL_ERR_PARAM;
    mbedtls_ssl_conf_rng(&s->ssl_conf, mbedtls_ctr_drbg_random, &s->ctr_drbg);
    if (mbedtls_ssl_setup(&s->ssl_ctx, &s->ssl_conf) != 0)
        return ZV_SSL_ERR_PARAM;
    if (c->transport == 1) {
        mbedtls_ssl_set_timer_cb(&s->ssl_ctx, &s->dlts_timeout, timingSetDelay, timingGetDelay);
        mbedtls_ssl_set_datagram_packing(&s->ssl_ctx, 0);
    }
    s->sni_enable = c->sni_enable;
    s->handshake_timeout = c->ssl_negotiate_timeout;
    s->handshake_timeout_cb = c->negotiate_timeout_cb;
    s->handshake_timeout_cb_arg = c->negotiate_timeout_cb_arg;
    s->ssl_config = c;
    s->options_serial = c->options_serial;
    return ZV_SSL_OK;
}

/* ---- timers ---- */

void zv_ssl_handshake_timer_expire(void *ctx)
{
    auto *s = static_cast<zv_ssl_context_t *>(ctx);
    ZV_LOG("handshake timer expire");
    if (s->handshake_timeout_cb != nullptr)
        s->handshake_timeout_cb(&s->self_handle, s->handshake_timeout_cb_arg);
}

void zv_ssl_dtls_retransmit_timer_expire(void *ctx)
{
    auto *s = static_cast<zv_ssl_context_t *>(ctx);
    Locked l(s);
    if (handshakeOver(s) || s->ssl_ctx.handshake == nullptr)
        return;
    const int ret = mbedtls_ssl_resend(&s->ssl_ctx);
    if (ret != 0)
        ZV_LOG("dtls resend -0x%04x", unsigned(-ret));
}

void stopTimer(osiTimer_t **timer, bool remove)
{
    if (*timer == nullptr)
        return;
    osiTimerStop(*timer);
    if (remove) {
        osiTimerDelete(*timer);
        *timer = nullptr;
    }
}

/* After a flight went out on a datagram socket: the library's current
 * retransmission time-out restarts the resend timer. */
void armRetransmit(zv_ssl_context_t *s)
{
    if (!isDatagram(s) || handshakeOver(s) || s->dlts_timeout.fin_ms == 0)
        return;
    if (s->dtls_retransmit_timer == nullptr)
        s->dtls_retransmit_timer = osiTimerCreate(osiThreadCurrent(), zv_ssl_dtls_retransmit_timer_expire, s);
    if (s->dtls_retransmit_timer != nullptr)
        osiTimerStart(s->dtls_retransmit_timer, s->dlts_timeout.fin_ms);
}

/* ---- transport ---- */

bool nonBlocking(int fd) { return (lwip_fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0; }

int socketType(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (lwip_getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return SOCK_STREAM;
    return type;
}

/* A plain stack socket's failure in the library's terms. */
int plainFailure(int fd, int wouldBlock, int other)
{
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK)
        return wouldBlock;
    if (err == EPIPE || err == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    if (!nonBlocking(fd) && socketType(fd) == SOCK_DGRAM)
        return MBEDTLS_ERR_SSL_TIMEOUT;
    return other;
}

int zv_ssl_net_recv(void *ctx, unsigned char *buf, size_t len)
{
    auto *s = static_cast<zv_ssl_context_t *>(ctx);
    const int sock = zv_socket_get_hndl(s->socket_fd);
    if (sock != 0) {
        const int n = zv_socket_read_ex(sock, buf, int(len), handshakeOver(s) ? 1 : 0);
        if (n >= 0)
            return n;
        const int err = zv_socket_get_last_errno(sock);
        if (err == ZV_SOCKET_ERR_WOULDBLOCK)
            return MBEDTLS_ERR_SSL_WANT_READ;
        return err == ZV_SOCKET_ERR_CLOSED ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    const ssize_t n = lwip_recv(s->socket_fd, buf, len, 0);
    if (n >= 0)
        return int(n);
    return plainFailure(s->socket_fd, MBEDTLS_ERR_SSL_WANT_READ, MBEDTLS_ERR_NET_RECV_FAILED);
}

int zv_ssl_net_send(void *ctx, const unsigned char *buf, size_t len)
{
    auto *s = static_cast<zv_ssl_context_t *>(ctx);
    const int sock = zv_socket_get_hndl(s->socket_fd);
    int ret;
    if (sock != 0) {
        ret = zv_socket_send(sock, buf, int(len));
        if (ret < 0) {
            const int err = zv_socket_get_last_errno(sock);
            ret = err == ZV_SOCKET_ERR_WOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE
                  : err == ZV_SOCKET_ERR_CLOSED   ? MBEDTLS_ERR_NET_CONN_RESET
                                                  : MBEDTLS_ERR_NET_SEND_FAILED;
        }
    } else {
        const ssize_t n = lwip_send(s->socket_fd, buf, len, 0);
        ret = n >= 0 ? int(n) : plainFailure(s->socket_fd, MBEDTLS_ERR_SSL_WANT_WRITE, MBEDTLS_ERR_NET_SEND_FAILED);
    }
    if (ret > 0)
        armRetransmit(s);
    return ret;
}

/* ---- the session cache ---- */

bool sameAddress(const uint32_t a[4], const uint32_t b[4]) { return memcmp(a, b, 4 * sizeof(uint32_t)) == 0; }

/* Whether the context's options that shape the handshake or the check of
 * the server are still the ones this session was set up with; under the
 * contexts' lock. A session made under other options is neither saved nor
 * offered: it was checked (or not) by rules the context no longer has. */
bool madeUnderPresentOptions(const zv_ssl_context_t *s, const zv_ssl_config *c)
{
    return s->options_serial == c->options_serial;
}

/* Saves the completed handshake's session as the context's cached one,
 * filed under this session's own peer and host name (never another
 * session's: two sessions of one context may be open at once), unless the
 * context's options changed since this session's set-up. The entry is
 * replaced under the contexts' lock, so that an offer on another thread
 * copies either the old entry or the new one whole; the old one is freed
 * after, when nothing can reach it any more. */
void saveSession(zv_ssl_context_t *s)
{
    zv_ssl_config *c = s->ssl_config;
    if (c == nullptr || !handshakeOver(s) || s->hostname_too_long)
        return;
    {
        ContextsLocked held;
        if (!c->ssl_session_cache.session_cache_enable)
            return;
        if (!madeUnderPresentOptions(s, c)) {
            ZV_LOG("options changed since the set-up: session not cached");
            return;
        }
    }
    mbedtls_ssl_session fresh;
    mbedtls_ssl_session_init(&fresh);
    uint32_t addr[4] = {};
    int port = 0;
    const int got = mbedtls_ssl_get_session(&s->ssl_ctx, &fresh);
    const int peer = zv_socket_get_peername(s->socket_fd, addr, &port);
    if (got != 0 || peer != 0) {
        mbedtls_ssl_session_free(&fresh);
        ZV_LOG("session_ret:%d", got != 0 ? got : peer);
        return;
    }
    bool saved = false;
    {
        ContextsLocked held;
        zv_ssl_session &cache = c->ssl_session_cache;
        if (cache.session_cache_enable && madeUnderPresentOptions(s, c)) {
            const mbedtls_ssl_session replaced = cache.ssl_session;
            cache.ssl_session = fresh; /* the copy's buffers now belong to the cache */
            fresh = replaced;
            cache.remote_port = uint16_t(port);
            memcpy(cache.remote_ip, addr, sizeof addr);
            static_assert(sizeof cache.session_hostname == sizeof s->hostname);
            memcpy(cache.session_hostname, s->hostname, sizeof cache.session_hostname);
            saved = true;
        }
    }
    mbedtls_ssl_session_free(&fresh);
    if (saved)
        ZV_LOG("ssl_session_cache save");
}

} // namespace

extern "C" {

/* ---- the clients' calls ---- */

static zv_ssl_context_t *sessionOf(ssl_session_handle *handle)
{
    return handle != nullptr ? reinterpret_cast<zv_ssl_context_t *>(uintptr_t(unsigned(*handle))) : nullptr;
}

int zorv_ssl_open(int ctx_id, ssl_session_handle *handle)
{
    zv_ssl_config *conf = zorv_ssl_cfg_get_by_id(ctx_id);
    if (conf == nullptr || handle == nullptr)
        return ZV_SSL_ERR_PARAM;
    *handle = 0;
    zv_ssl_context_t *s = nullptr;
    int ret = zv_ssl_new(&s);
    if (ret != ZV_SSL_OK)
        return ret;
    *handle = ssl_session_handle(uintptr_t(s));
    s->self_handle = *handle;
    ret = zv_ssl_setup(&s, conf);
    if (ret != ZV_SSL_OK) {
        zv_ssl_free(&s);
        *handle = 0;
    }
    return ret;
}

int zorv_ssl_set_socket_hndl(ssl_session_handle *handle, int socket_hndl)
{
    zv_ssl_context_t *s = sessionOf(handle);
    return s == nullptr ? ZV_SSL_ERR_PARAM : zv_ssl_set_socket_fd(&s, zv_socket_get_fd(socket_hndl));
}

int zorv_ssl_set_hostname(ssl_session_handle *handle, const char *hostname)
{
    zv_ssl_context_t *s = sessionOf(handle);
    return s == nullptr ? ZV_SSL_ERR_PARAM : zv_ssl_set_hostname(&s, hostname);
}

int zorv_ssl_connect(ssl_session_handle *handle)
{
    zv_ssl_context_t *s = sessionOf(handle);
    return s == nullptr ? ZV_SSL_ERR_PARAM : zv_ssl_handshake(&s);
}

int zorv_ssl_write(ssl_session_handle *handle, const void *buf, int len)
{
    zv_ssl_context_t *s = sessionOf(handle);
    return s == nullptr ? ZV_SSL_ERR_PARAM : zv_ssl_write(&s, buf, len);
}

int zorv_ssl_read(ssl_session_handle *handle, void *buf, int len)
{
    zv_ssl_context_t *s = sessionOf(handle);
    return s == nullptr ? ZV_SSL_ERR_PARAM : zv_ssl_read(&s, buf, len);
}

int zorv_ssl_close(ssl_session_handle *handle)
{
    zv_ssl_context_t *s = sessionOf(handle);
    return s == nullptr ? ZV_SSL_ERR_PARAM : zv_ssl_close_notify(&s);
}

int zorv_ssl_free(ssl_session_handle *handle)
{
    zv_ssl_context_t *s = sessionOf(handle);
    if (s == nullptr)
        return ZV_SSL_ERR_PARAM;
    *handle = 0;
    return zv_ssl_free(&s);
}

/* ---- sessions ---- */

int zv_ssl_new(zv_ssl_context_t **session)
{
    if (session == nullptr)
        return ZV_SSL_ERR_PARAM;
    auto *s = static_cast<zv_ssl_context_t *>(calloc(1, sizeof(zv_ssl_context_t)));
    if (s == nullptr)
        return ZV_SSL_ERR_NOMEM;
    s->lock = osiMutexCreate();
    if (s->lock == nullptr) {
        free(s);
        return ZV_SSL_ERR_NOMEM;
    }
    mbedtls_ssl_init(&s->ssl_ctx);
    mbedtls_ssl_config_init(&s->ssl_conf);
    mbedtls_entropy_init(&s->entropy);
    mbedtls_ctr_drbg_init(&s->ctr_drbg);
    mbedtls_x509_crt_init(&s->ca_cert);
    mbedtls_x509_crt_init(&s->cli_cert);
    mbedtls_pk_init(&s->cli_pkey);
    s->self_handle = ssl_session_handle(uintptr_t(s));
    *session = s;
    return ZV_SSL_OK;
}

int zv_ssl_setup(zv_ssl_context_t **session, zv_ssl_config *conf)
{
    if (session == nullptr || *session == nullptr || conf == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    Locked l(s);
    /* The whole set-up reads one state of the context: an option call on
     * another thread waits for it rather than freeing what it reads. */
    zv_ssl_conf_lock();
    const int ret = setupLocked(s, conf);
    zv_ssl_conf_unlock();
    if (ret != ZV_SSL_OK) {
        releaseLibraryRecords(s);
        return ZV_SSL_ERR_PARAM;
    }
    zv_ssl_set_session(session);
    return ZV_SSL_OK;
}

int zv_ssl_set_socket_fd(zv_ssl_context_t **session, int sock_fd)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    Locked l(s);
    s->socket_fd = sock_fd;
    mbedtls_ssl_set_bio(&s->ssl_ctx, s, zv_ssl_net_send, zv_ssl_net_recv, nullptr);
    return ZV_SSL_OK;
}

/* The name is this session's own: the one its certificate is checked
 * against and its cached session is filed under and offered for. It is
 * taken only before the handshake starts: a name given later would be
 * neither the name the offer was made for nor, perhaps, the one the
 * certificate was checked against. */
int zv_ssl_set_hostname(zv_ssl_context_t **session, const char *hostname)
{
    if (session == nullptr || *session == nullptr || hostname == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    zv_ssl_config *c = s->ssl_config;
    if (c == nullptr)
        return ZV_SSL_ERR_PARAM;
    Locked l(s);
    if (s->ssl_ctx.state != MBEDTLS_SSL_HELLO_REQUEST)
        return ZV_SSL_ERR_PARAM;
    const size_t len = strlen(hostname);
    s->hostname_too_long = len >= sizeof s->hostname;
    memset(s->hostname, 0, sizeof s->hostname);
    if (!s->hostname_too_long)
        memcpy(s->hostname, hostname, len);
    ContextsLocked held;
    if (s->sni_enable == 0 && !zv_ssl_conf_verifies(c) && !c->ssl_session_cache.session_cache_enable)
        return ZV_SSL_ERR_PARAM;
    /* A name the library refuses leaves the session without one, and a
     * verifying session without a name does not shake hands. */
    return zv_ssl_apply_hostname(c, &s->ssl_ctx, hostname) == ZV_SSL_SETUP_OK ? ZV_SSL_OK : ZV_SSL_ERR_PARAM;
}

/* The context's cached session is offered only to a session of exactly
 * the host name it was filed under, at the same peer port; sessions given
 * no name also need the same peer address. A session cached for another
 * host name is never offered, even at the same address: resuming skips the
 * certificate check, so it would let one virtual host stand in for
 * another. The offer is made at the first handshake step, once the socket
 * and the host name are both known (an offer cannot be taken back); the
 * cache is compared and copied under the contexts' lock, so that a save on
 * another thread cannot replace it half-way. Nothing is offered to a session
 * set up before the context's options last changed: the entry, made under
 * the present options, may have been checked by rules that session does
 * not hold. */
int zv_ssl_set_session(zv_ssl_context_t **session)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    Locked l(s);
    zv_ssl_config *c = s->ssl_config;
    if (c == nullptr || s->socket_fd == 0 || s->ssl_ctx.state != MBEDTLS_SSL_HELLO_REQUEST || s->hostname_too_long)
        return ZV_SSL_OK;
    uint32_t addr[4] = {};
    int port = 0;
    if (zv_socket_get_peername(s->socket_fd, addr, &port) != 0)
        return ZV_SSL_OK;
    ContextsLocked held;
    const zv_ssl_session &cache = c->ssl_session_cache;
    if (!cache.session_cache_enable || !madeUnderPresentOptions(s, c) || cache.remote_port == 0 ||
        port != cache.remote_port)
        return ZV_SSL_OK;
    const char *cachedName = reinterpret_cast<const char *>(cache.session_hostname);
    if (strncmp(cachedName, s->hostname, ZV_SSL_HOSTNAME_LEN) != 0)
        return ZV_SSL_OK;
    if (s->hostname[0] == 0 && !sameAddress(addr, cache.remote_ip))
        return ZV_SSL_OK;
    if (mbedtls_ssl_set_session(&s->ssl_ctx, &cache.ssl_session) == 0)
        ZV_LOG("session_cache used");
    return ZV_SSL_OK;
}

int zv_ssl_handshake(zv_ssl_context_t **session)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    Locked l(s);
    if (zv_ssl_hostname_missing(s->ssl_config, &s->ssl_ctx)) {
        /* Without a name the library would accept any certificate the
         * trusted CAs signed, for whatever host. */
        ZV_LOG("no host name to check the server's certificate against");
        return ZV_SSL_ERR_HANDSHAKE;
    }
    if (s->ssl_ctx.state == MBEDTLS_SSL_HELLO_REQUEST) {
        if (s->handshake_timer == nullptr)
            s->handshake_timer = osiTimerCreate(osiThreadCurrent(), zv_ssl_handshake_timer_expire, s);
        if (s->handshake_timer != nullptr)
            osiTimerStart(s->handshake_timer, uint32_t(s->handshake_timeout) * 1000u);
        zv_ssl_set_session(session);
    }
    if (handshakeOver(s))
        return ZV_SSL_ERR_HS_DONE;
    const bool blocking = !nonBlocking(s->socket_fd);
    int ret;
    for (;;) {
        ret = mbedtls_ssl_handshake(&s->ssl_ctx);
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
            break;
        if (!blocking)
            return ret == MBEDTLS_ERR_SSL_WANT_READ ? ZV_SSL_ERR_WANT_READ : ZV_SSL_ERR_WANT_WRITE;
        ZV_LOG("block");
    }
    if (ret != 0) {
        ZV_LOG("handshake failed -0x%04x verify 0x%x", unsigned(-ret), unsigned(mbedtls_ssl_get_verify_result(&s->ssl_ctx)));
        return ZV_SSL_ERR_HANDSHAKE;
    }
    stopTimer(&s->dtls_retransmit_timer, false);
    stopTimer(&s->handshake_timer, true);
    saveSession(s);
    return ZV_SSL_OK;
}

int zv_ssl_read(zv_ssl_context_t **session, void *buf, int len)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    const int sock = zv_socket_get_hndl(s->socket_fd);
    int ret;
    {
        Locked l(s);
        ret = mbedtls_ssl_read(&s->ssl_ctx, static_cast<unsigned char *>(buf), size_t(len));
        if (ret < 0) {
            if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_NET_CONN_RESET)
                ret = ZV_SSL_ERR_PEER_CLOSED;
            else if (ret == MBEDTLS_ERR_SSL_WANT_READ)
                ret = ZV_SSL_ERR_WANT_READ;
            else if (ret == MBEDTLS_ERR_SSL_WANT_WRITE)
                ret = ZV_SSL_ERR_WANT_WRITE;
            else {
                ZV_LOG("mbedtls rd -0x%04x)", unsigned(-ret));
                ret = ZV_SSL_ERR_READ;
            }
        }
    }
    if (sock != 0)
        zv_socket_add_monitor_ex(sock, kWatchRead);
    else
        ZV_LOG("no engine socket for fd %d", s->socket_fd);
    return ret;
}

int zv_ssl_write(zv_ssl_context_t **session, const void *buf, int len)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    Locked l(s);
    if (isDatagram(s)) {
        const int expansion = mbedtls_ssl_get_record_expansion(&s->ssl_ctx);
        if (expansion < 0) {
            ZV_LOG("record ex -0x%04x", unsigned(-expansion));
            return ZV_SSL_ERR_GENERAL;
        }
        const int payload = zorv_ssl_get_dtls_buffer_size();
        mbedtls_ssl_set_mtu(&s->ssl_ctx, uint16_t((payload > kMinDtlsPayload ? payload : kMinDtlsPayload) + expansion));
    }
    int ret = mbedtls_ssl_write(&s->ssl_ctx, static_cast<const unsigned char *>(buf), size_t(len));
    if (ret < 0) {
        if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_CONN_EOF ||
            ret == MBEDTLS_ERR_NET_CONN_RESET)
            ret = ZV_SSL_ERR_PEER_CLOSED;
        else if (ret == MBEDTLS_ERR_SSL_WANT_READ)
            ret = ZV_SSL_ERR_WANT_READ;
        else if (ret == MBEDTLS_ERR_SSL_WANT_WRITE)
            ret = ZV_SSL_ERR_WANT_WRITE;
        else {
            ZV_LOG("mbedtls wr:(-0x%04x)", unsigned(-ret));
            ret = ZV_SSL_ERR_WRITE;
        }
    }
    return ret;
}

int zv_ssl_close_notify(zv_ssl_context_t **session)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_ERR_PARAM;
    zv_ssl_context_t *s = *session;
    Locked l(s);
    if (handshakeOver(s))
        mbedtls_ssl_close_notify(&s->ssl_ctx);
    return ZV_SSL_OK;
}

int zv_ssl_free(zv_ssl_context_t **session)
{
    if (session == nullptr || *session == nullptr)
        return ZV_SSL_OK;
    zv_ssl_context_t *s = *session;
    osiMutexLock(s->lock);
    releaseLibraryRecords(s);
    mbedtls_ctr_drbg_free(&s->ctr_drbg);
    mbedtls_entropy_free(&s->entropy);
    stopTimer(&s->dtls_retransmit_timer, true);
    stopTimer(&s->handshake_timer, true);
    free(s->ciphersuites);
    osiMutexUnlock(s->lock);
    osiMutexDelete(s->lock);
    free(s);
    *session = nullptr;
    return ZV_SSL_OK;
}

} // extern "C"
