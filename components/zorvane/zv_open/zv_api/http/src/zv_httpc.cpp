// The open API's HTTP handles over the network applications' HTTP client:
// options, the request, response information and the adapters between the
// client's events and body callbacks and the application's.
#include "zv_httpc.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "osi_irq.h"
#include "zv_common.h"
#include "zv_http.h"
#include "zv_ssl.h"

// Puts the caller's address and the source line before the message. The format is joined to a
// literal, so it has to be a string literal itself.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// Idle has to stay 0: a new handle comes zeroed from calloc and is never set to idle explicitly.
enum { HTTP_CLIENT_IDLE = 0, HTTP_CLIENT_WORKING = 1 };

// One application handle. The next pointer belongs to the list lock; the handle's own lock covers
// its state and is held while the application's callbacks run. The response fields keep the last
// response head until another one arrives, and the two strings are heap copies that the handle
// owns.
struct http_client_s {
    http_client_s *next;
    osiMutex_t *lock;
    zv_http_client_t *http_handle;
    int state;
    int resp_code;
    int resp_content_len;
    int resp_chunk_encode;
    int accept_ranges;
    int partion_dload_len;
    char *resp_location;
    char *resp_date;
    osiTimer_t *write_interval_timer;
    int write_interval_timeout;
    zv_httpc_evt_cb evt_cb;
    void *evt_arg;
    zv_httpc_write_cb write_cb;
    void *write_arg;
    zv_httpc_read_cb read_cb;
    void *read_arg;
    bool sennt_disconnect_evt;
    bool dload_paused; /* the write callback paused the download (-2) */
    zv_httpc_t self; /* what the callbacks are given the address of */
    int ssl_ctx;     /* the TLS context tags 14..25 set (the client's option 2) */
};

namespace httpc {
namespace {

// Seconds a download may stand still before it is cancelled, until ZV_HTTPC_OPT_TIMEOUT sets
// another value.
constexpr int kDefaultWriteTimeout = 60;
constexpr int kCancelOwner = 1;
constexpr int kCancelInactive = 6;

// Head of the list of live handles. Being in this list is what makes a handle valid, both for the
// application's calls and for the client's events.
http_client_s *active_httpc;
osiMutex_t *s_list_lock;

// Makes the list lock on first use. The mutex is created outside the critical section and only the
// pointer is settled inside it. If two threads both find null, both create a mutex, the first to
// enter stores its own, and the other deletes its spare and returns the stored one.
osiMutex_t *listLock()
{
    if (s_list_lock != nullptr)
        return s_list_lock;
    osiMutex_t *made = osiMutexCreate();
    const uint32_t sr = osiEnterCritical();
    const bool won = s_list_lock == nullptr;
    if (won)
        s_list_lock = made;
    osiExitCritical(sr);
    if (!won && made != nullptr)
        osiMutexDelete(made);
    return s_list_lock;
}

// Holds a mutex for a scope, so that early returns let it go as well. Copying is forbidden because
// a copy would unlock the mutex a second time.
class Locked {
public:
    explicit Locked(osiMutex_t *m) : m_(m) { osiMutexLock(m_); }
    ~Locked() { osiMutexUnlock(m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    osiMutex_t *m_;
};

void append(http_client_s *h)
{
    Locked l(listLock());
    // Walks the links rather than the handles, so an empty list needs no case of its own: the link
    // to fill is then the head itself.
    http_client_s **at = &active_httpc;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = h;
}

void unlink(http_client_s *h)
{
    Locked l(listLock());
    // The link that points to the handle is redirected past it, which works the same for the head.
    // A handle that is not listed changes nothing.
    for (http_client_s **at = &active_httpc; *at != nullptr; at = &(*at)->next) {
        if (*at == h) {
            *at = h->next;
            return;
        }
    }
}

/* The handle whose HTTP client this is (the list lock held while looking,
 * the handle's lock taken before the list lock is let go, so that a release
 * in between cannot free it). */
http_client_s *lockedHandleOf(zv_http_client_t *client)
{
    Locked l(listLock());
    for (http_client_s *h = active_httpc; h != nullptr; h = h->next) {
        if (h->http_handle == client) {
            // The handle is returned locked, and the caller has to unlock it when done. A null
            // result means that nothing is locked.
            osiMutexLock(h->lock);
            return h;
        }
    }
    return nullptr;
}

/* A handle the application passes: non-empty and still in the list. */
http_client_s *valid(zv_httpc_t *client)
{
    if (client == nullptr || *client == nullptr)
        return nullptr;
    Locked l(listLock());
    // The passed pointer is compared with the listed ones and not followed, so a handle that was
    // released and freed is refused without touching its memory.
    for (http_client_s *h = active_httpc; h != nullptr; h = h->next)
        if (h == *client)
            return h;
    return nullptr;
}

// Copies with malloc, so the result goes back through free. "abc" takes 4 bytes with its
// terminator. Null comes back for a null source and also when memory runs out, so both look like
// an absent value.
char *copyOf(const char *s)
{
    if (s == nullptr)
        return nullptr;
    const size_t n = strlen(s);
    auto *p = static_cast<char *>(malloc(n + 1));
    if (p != nullptr)
        memcpy(p, s, n + 1);
    return p;
}

// Takes over the response head while the client reports it. The location and date are copied so
// that the handle does not depend on the client's strings, and the copies from the previous
// response are freed first.
void readResponse(http_client_s *h)
{
    zv_http_client_t *c = h->http_handle;
    zv_http_client_getinfo(c, ZV_HTTP_INFO_RESPONSE_CODE, &h->resp_code);
    zv_http_client_getinfo(c, ZV_HTTP_INFO_CONTENT_LEN, &h->resp_content_len);
    zv_http_client_getinfo(c, ZV_HTTP_INFO_CHUNK_ENCODE, &h->resp_chunk_encode);
    zv_http_client_getinfo(c, ZV_HTTP_INFO_ACCEPT_RANGES, &h->accept_ranges);
    zv_http_client_getinfo(c, ZV_HTTP_INFO_PARTION_LEN, &h->partion_dload_len);
    char *location = nullptr, *date = nullptr;
    zv_http_client_getinfo(c, ZV_HTTP_INFO_LOCATION, &location);
    zv_http_client_getinfo(c, ZV_HTTP_INFO_DATE, &date);
    free(h->resp_location);
    free(h->resp_date);
    h->resp_location = copyOf(location);
    h->resp_date = copyOf(date);
    ZV_LOG("resp_code:%d", h->resp_code);
}

// The callback gets the address of the handle's own self field, not of the variable given to
// zv_httpc_new, so the application may move or drop that variable in the meantime.
void deliver(http_client_s *h, int evt, int code)
{
    if (h->evt_cb != nullptr)
        h->evt_cb(&h->self, evt, code, h->evt_arg);
}

// Reports the end at most once per request. A time-out, for example, gives -10 here, and the close
// that follows finds the flag set and stays silent. zv_httpc_perform clears the flag for the next
// request.
void deliverEnd(http_client_s *h, int code)
{
    if (h->sennt_disconnect_evt)
        return;
    h->sennt_disconnect_evt = true;
    deliver(h, ZV_HTTPC_EVT_END, code);
}

// Runs when no block was taken in time. It only asks the client to cancel; the end event and the
// return to idle come from the close that the client reports afterwards.
void writeIntervalExpired(void *ctx)
{
    http_client_s *h = static_cast<http_client_s *>(ctx);
    /* The handle may be on its way out: act only on one still listed. */
    zv_httpc_t self = h;
    http_client_s *v = valid(&self);
    if (v == nullptr)
        return;
    ZV_LOG("download stalled for %d s, cancel", v->write_interval_timeout);
    zv_http_client_cancel(v->http_handle, kCancelInactive);
}

void stopInactivityTimer(http_client_s *h)
{
    if (h->write_interval_timer != nullptr)
        osiTimerStop(h->write_interval_timer);
}

// The time-out is kept in seconds and the timer takes milliseconds: the default of 60 becomes
// 60000. Without a timer this does nothing, as for a handle that has not downloaded yet.
void restartInactivityTimer(http_client_s *h)
{
    if (h->write_interval_timer != nullptr)
        osiTimerStart(h->write_interval_timer, uint32_t(h->write_interval_timeout) * 1000u);
}

/* (Re)starts the download's inactivity timer, made on first use on the
 * client's thread, where its expiry then runs. */
void armInactivityTimer(http_client_s *h)
{
    if (h->write_interval_timer == nullptr)
        h->write_interval_timer = osiTimerCreate(osiThreadCurrent(), writeIntervalExpired, h);
    restartInactivityTimer(h);
}

/* The HTTP client's events, turned into the application's. */
void zv_httpc_event_listener(zv_http_client_t *client, int evt, int evt_code, void *arg)
{
    // From here to the end of the function the handle is locked, also during the application's
    // callback. A handle already taken off the list gets no more events.
    http_client_s *h = lockedHandleOf(client);
    if (h == nullptr)
        return;
    ZV_LOG("evt: %d, evt_code:%d", evt, evt_code);
    switch (evt) {
    case ZV_HTTP_EVT_CONNECTED:
        // A failed connection is not reported here; its reason arrives with the result event
        // below.
        if (evt_code == 0)
            deliver(h, ZV_HTTPC_EVT_SESSION, 0);
        break;
    case ZV_HTTP_EVT_RESULT:
        if (evt_code == 0) {
            readResponse(h);
            deliver(h, ZV_HTTPC_EVT_RESPONSE, 0);
        } else if (evt_code == ZV_HTTP_ERR_LOCAL_ADDR || evt_code == ZV_HTTP_ERR_SOCKET ||
                   evt_code == ZV_HTTP_ERR_CONNECT || evt_code == ZV_HTTP_ERR_DNS) {
            /* No connection came up, so no close follows: the handle is
             * free for the next request now. */
            h->state = HTTP_CLIENT_IDLE;
            h->sennt_disconnect_evt = true; /* the session's one report */
            deliver(h, ZV_HTTPC_EVT_SESSION, evt_code == ZV_HTTP_ERR_DNS ? ZV_HTTPC_ERR_DNS : ZV_HTTPC_ERR_CONNECT);
        } else {
            // Failures after the connection was up end the session. The handle stays in the
            // working state, because the close event is still to come and is what frees it.
            deliverEnd(h, evt_code == ZV_HTTP_ERR_CLOSED    ? ZV_HTTPC_ERR_CLOSED
                          : evt_code == ZV_HTTP_ERR_TIMEOUT ? ZV_HTTPC_ERR_TIMEOUT
                                                            : ZV_HTTPC_ERR_FAILED);
        }
        break;
    case ZV_HTTP_EVT_CLOSED: {
        // The close reason comes through the event's argument, and a missing argument counts as 0.
        const int reason = arg != nullptr ? *static_cast<int *>(arg) : 0;
        /* Nothing left to watch: a timer of this request must not cancel
         * the handle's next one. */
        stopInactivityTimer(h);
        h->dload_paused = false;
        // Success needs both a zero event code and the reason for a complete close; other closes
        // become -9, unless the end was already reported. The handle turns idle only after the
        // callback has returned, so another thread cannot start a request before the end was
        // delivered.
        deliverEnd(h, evt_code == 0 && reason == ZV_HTTP_CLOSE_COMPLETE ? 0 : ZV_HTTPC_ERR_CLOSED);
        h->state = HTTP_CLIENT_IDLE;
        break;
    }
    default:
        break;
    }
    osiMutexUnlock(h->lock);
}

/* The download adapter: the application's write callback, with the
 * inactivity timer restarted after every block it takes. The timer runs on
 * through a pause: an application that never resumes (an application image
 * cannot) gets its download ended as a stalled one, and the handle back. */
int zv_httpc_dload_data_write(zv_http_client_t *client, void *data, int len, unsigned char end)
{
    // The adapter owns the block and frees it on each path, including this one where the handle is
    // gone. The write callback therefore has to copy what it wants to keep.
    http_client_s *h = lockedHandleOf(client);
    if (h == nullptr) {
        free(data);
        return 0;
    }
    // Stopped before the callback, so that the time the application spends on a block does not
    // count as a stall.
    stopInactivityTimer(h);
    h->dload_paused = false;
    // Without a write callback the body is dropped but counted as taken, so the request still runs
    // to its end.
    const int ret = h->write_cb != nullptr ? h->write_cb(&h->self, h->write_arg, static_cast<char *>(data), len, end)
                                           : len;
    int result = 0;
    // The whole block was taken. After the last one the timer stays off, since no further block is
    // due.
    if (ret == len) {
        if (!end)
            armInactivityTimer(h);
    } else if (ret == -2) {
        ZV_LOG("pause http session");
        h->dload_paused = true;
        armInactivityTimer(h);
        // Tells the client to pause; the other paths return 0. The block itself was handed over
        // and is freed below, so it is not offered again after the resume.
        result = 1;
    } else {
        ZV_LOG("save data failed,abort");
        zv_http_client_cancel(client, kCancelOwner);
    }
    free(data);
    osiMutexUnlock(h->lock);
    return result;
}

/* The upload adapter: what the application's read callback gives. */
int zv_httpc_upload_data_read(zv_http_client_t *client, void *buf, int size)
{
    http_client_s *h = lockedHandleOf(client);
    if (h == nullptr)
        return 0;
    // Without a read callback there are 0 bytes to upload. The callback fills the client's buffer
    // directly, so there is nothing to free here.
    const int n = h->read_cb != nullptr ? h->read_cb(&h->self, h->read_arg, static_cast<char *>(buf), size) : 0;
    osiMutexUnlock(h->lock);
    return n;
}

int tlsContext(const http_client_s *h) { return h->ssl_ctx; }

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The client takes its integer options by address. Whatever its reason for refusing, the
// application sees -3.
int setClientInt(http_client_s *h, int option, int v)
{
    return zv_http_client_set_option(h->http_handle, option, &v) == 0 ? 0 : ZV_HTTPC_ERR_PARAM;
}

int setClientText(http_client_s *h, int option, char *text)
{
    if (text == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    return zv_http_client_set_option(h->http_handle, option, text) == 0 ? 0 : ZV_HTTPC_ERR_PARAM;
}

int setTls(int rc) { return rc == 0 ? 0 : ZV_HTTPC_ERR_PARAM; }

// Takes the argument after the tag with the type listed for that tag in the header; a wrong type
// cannot be noticed here. Values with a range known here are checked first, the others are left to
// the client or the TLS context to refuse. Called by zv_httpc_setopt while no request runs.
int applyOption(http_client_s *h, int tag, va_list ap)
{
    switch (tag) {
    case ZV_HTTPC_OPT_PDP_CID: {
        const int v = va_arg(ap, int);
        return inRange(v, 1, 7) ? setClientInt(h, ZV_HTTP_OPT_PDP_CID, v) : ZV_HTTPC_ERR_PARAM;
    }
    // The handle remembers the context only if the client accepted it. The TLS tags act on the
    // context remembered when they are set, so this option has to come before them.
    case ZV_HTTPC_OPT_SSL_CTX: {
        const int v = va_arg(ap, int);
        const int rc = setClientInt(h, ZV_HTTP_OPT_SSL_CTX, v);
        if (rc == 0)
            h->ssl_ctx = v;
        return rc;
    }
    case ZV_HTTPC_OPT_CREDENTIALS:
        return setClientText(h, ZV_HTTP_OPT_CREDENTIALS, va_arg(ap, char *));
    case ZV_HTTPC_OPT_HEADER:
        return setClientText(h, ZV_HTTP_OPT_HEADER, va_arg(ap, char *));
    case ZV_HTTPC_OPT_READ_HEADER: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 1) ? setClientInt(h, ZV_HTTP_OPT_READ_HEADER, v) : ZV_HTTPC_ERR_PARAM;
    }
    // One value serves two time-outs: the client's wait for the response and the handle's
    // inactivity timer. The second follows only when the client accepted the first, so that they
    // stay equal.
    case ZV_HTTPC_OPT_TIMEOUT: {
        const int v = va_arg(ap, int);
        const int rc = setClientInt(h, ZV_HTTP_OPT_READ_TIMEOUT, v);
        if (rc == 0)
            h->write_interval_timeout = v;
        return rc;
    }
    case ZV_HTTPC_OPT_METHOD: {
        const int v = va_arg(ap, int);
        return inRange(v, 1, 5) ? setClientInt(h, ZV_HTTP_OPT_METHOD, v) : ZV_HTTPC_ERR_PARAM;
    }
    case ZV_HTTPC_OPT_WRITE_CB:
        h->write_cb = va_arg(ap, zv_httpc_write_cb);
        return 0;
    case ZV_HTTPC_OPT_WRITE_ARG:
        h->write_arg = va_arg(ap, void *);
        return 0;
    case ZV_HTTPC_OPT_READ_CB:
        h->read_cb = va_arg(ap, zv_httpc_read_cb);
        return 0;
    case ZV_HTTPC_OPT_READ_ARG:
        h->read_arg = va_arg(ap, void *);
        return 0;
    case ZV_HTTPC_OPT_UPLOAD_LEN:
        return setClientInt(h, ZV_HTTP_OPT_UPLOAD_LEN, va_arg(ap, int));
    // The URL call reports success with 1, unlike the option calls, which use 0.
    case ZV_HTTPC_OPT_URL: {
        const char *url = va_arg(ap, const char *);
        if (url == nullptr)
            return ZV_HTTPC_ERR_PARAM;
        return zv_http_client_set_url(h->http_handle, url, int(strlen(url))) == 1 ? 0 : ZV_HTTPC_ERR_PARAM;
    }
    // TLS settings are addressed by the context number alone and not by the handle. Two handles
    // left on the default context 1 therefore change the same settings.
    case ZV_HTTPC_OPT_SSL_VERIFY: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 2) ? setTls(zorv_ssl_ctx_set_verify_mode(tlsContext(h), v)) : ZV_HTTPC_ERR_PARAM;
    }
    case ZV_HTTPC_OPT_SSL_CA: {
        char *path = va_arg(ap, char *);
        if (path == nullptr)
            return ZV_HTTPC_ERR_PARAM;
        // The context takes a chain as an array of paths; a single certificate file is a chain of
        // one.
        char *chain[] = {path};
        return setTls(zorv_ssl_ctx_set_ca_chain(tlsContext(h), chain, 1));
    }
    case ZV_HTTPC_OPT_SSL_OWN_CERT: {
        // The three arguments are read in the order the application passed them. The certificate
        // and the key are required, while the password is passed on as it is, null included.
        char *cert = va_arg(ap, char *);
        char *key = va_arg(ap, char *);
        char *pwd = va_arg(ap, char *);
        if (cert == nullptr || key == nullptr)
            return ZV_HTTPC_ERR_PARAM;
        return setTls(zorv_ssl_ctx_set_own_cert(tlsContext(h), cert, key, pwd));
    }
    case ZV_HTTPC_OPT_URI:
        return setClientText(h, ZV_HTTP_OPT_URI, va_arg(ap, char *));
    case ZV_HTTPC_OPT_SIM: {
        const int v = va_arg(ap, int);
        // With a SIM count of 2, SIMs 0 and 1 are accepted and 2 is refused.
        return inRange(v, 0, zv_model_feature_ctx.sim_count - 1) ? setClientInt(h, ZV_HTTP_OPT_SIM, v)
                                                                 : ZV_HTTPC_ERR_PARAM;
    }
    case ZV_HTTPC_OPT_SSL_SNI: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 1) ? setTls(zorv_ssl_ctx_set_sni(tlsContext(h), v)) : ZV_HTTPC_ERR_PARAM;
    }
    case ZV_HTTPC_OPT_SSL_VERSION: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 4) ? setTls(zorv_ssl_ctx_set_version(tlsContext(h), v)) : ZV_HTTPC_ERR_PARAM;
    }
    case ZV_HTTPC_OPT_SSL_HS_TIMEOUT: {
        const int v = va_arg(ap, int);
        return inRange(v, 10, 300) ? setTls(zorv_ssl_ctx_set_negotiation_timeout(tlsContext(h), v))
                                   : ZV_HTTPC_ERR_PARAM;
    }
    // These three switches share their range check and their log line, and differ only in the
    // setter picked by the tag. Turning a check off is logged, so that a relaxed context can be
    // recognised in a trace.
    case ZV_HTTPC_OPT_SSL_IGNORE_EXPIRE:
    case ZV_HTTPC_OPT_SSL_IGNORE_CERTSIGN:
    case ZV_HTTPC_OPT_SSL_IGNORE_MULTI_CHAIN: {
        const int v = va_arg(ap, int);
        if (!inRange(v, 0, 1))
            return ZV_HTTPC_ERR_PARAM;
        if (v == 1)
            ZV_LOG("TLS context %d: certificate check %d relaxed on request", tlsContext(h), tag);
        const int ctx = tlsContext(h);
        return setTls(tag == ZV_HTTPC_OPT_SSL_IGNORE_EXPIRE        ? zorv_ssl_ctx_set_ignore_expire(ctx, v)
                      : tag == ZV_HTTPC_OPT_SSL_IGNORE_CERTSIGN    ? zorv_ssl_ctx_set_ignore_invalid_certsign(ctx, v)
                                                                   : zorv_ssl_ctx_set_ignore_multi_certchain_verify(ctx, v));
    }
    case ZV_HTTPC_OPT_SSL_IGNORE_CERTITEM: {
        // Read as unsigned 32 bits, unlike the other numbers. The limit leaves the low 20 bits:
        // 0xFFFFF passes and 0x100000 is refused.
        const uint32_t mask = va_arg(ap, uint32_t);
        if (mask > 0xFFFFF)
            return ZV_HTTPC_ERR_PARAM;
        if (mask != 0)
            ZV_LOG("TLS context %d: verification failures 0x%x disregarded on request", tlsContext(h),
                   unsigned(mask));
        return setTls(zorv_ssl_ctx_set_ignore_certitem(tlsContext(h), mask));
    }
    case ZV_HTTPC_OPT_RAW_REQUEST: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 1) ? setClientInt(h, ZV_HTTP_OPT_RAW_REQUEST, v) : ZV_HTTPC_ERR_PARAM;
    }
    case ZV_HTTPC_OPT_RAW_FILE:
        return setClientText(h, ZV_HTTP_OPT_RAW_FILE, va_arg(ap, char *));
    // An unknown tag is ignored and counts as success.
    default:
        return 0;
    }
}

// Reads a TLS setting back by its option tag. The pointer has to be an int*, except for the
// certificate item mask, which is written as a uint32_t.
int readTlsSetting(int ctx, int info, void *ptr)
{
    switch (info) {
    case ZV_HTTPC_OPT_SSL_SNI:
        return zorv_ssl_ctx_get_sni(ctx, static_cast<int *>(ptr));
    case ZV_HTTPC_OPT_SSL_VERSION:
        return zorv_ssl_ctx_get_version(ctx, static_cast<int *>(ptr));
    case ZV_HTTPC_OPT_SSL_HS_TIMEOUT:
        return zorv_ssl_ctx_get_negotiation_timeout(ctx, static_cast<int *>(ptr));
    case ZV_HTTPC_OPT_SSL_IGNORE_EXPIRE:
        return zorv_ssl_ctx_get_ignore_expire(ctx, static_cast<int *>(ptr));
    case ZV_HTTPC_OPT_SSL_IGNORE_CERTSIGN:
        return zorv_ssl_ctx_get_ignore_invalid_certsign(ctx, static_cast<int *>(ptr));
    case ZV_HTTPC_OPT_SSL_IGNORE_CERTITEM:
        return zorv_ssl_ctx_get_ignore_certitem(ctx, static_cast<uint32_t *>(ptr));
    case ZV_HTTPC_OPT_SSL_IGNORE_MULTI_CHAIN:
        return zorv_ssl_ctx_get_ignore_multi_certchain_verify(ctx, static_cast<int *>(ptr));
    default:
        return 0;
    }
}

} // namespace
} // namespace httpc

using namespace httpc;

extern "C" {

int zv_httpc_new(zv_httpc_t *client, zv_httpc_evt_cb cb, void *arg)
{
    if (client == nullptr || cb == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    // Zeroed memory is the starting state: idle, no timer, no body callbacks and no response
    // strings.
    auto *h = static_cast<http_client_s *>(calloc(1, sizeof(http_client_s)));
    int err_code = 0;
    if (h != nullptr) {
        h->lock = osiMutexCreate();
        // The client is created only once the lock exists. That leaves a single clean-up below: if
        // the client is missing, at most the lock and the memory have to go.
        h->http_handle = h->lock != nullptr ? zv_http_client_new(zv_httpc_event_listener, &err_code) : nullptr;
    }
    if (h == nullptr || h->http_handle == nullptr) {
        ZV_LOG("new failed");
        if (h != nullptr && h->lock != nullptr)
            osiMutexDelete(h->lock);
        free(h);
        return ZV_HTTPC_ERR_NEW;
    }
    h->write_interval_timeout = kDefaultWriteTimeout;
    h->ssl_ctx = 1; /* the client's default */
    h->evt_cb = cb;
    h->evt_arg = arg;
    h->self = h;
    // Listed last, when the fields are filled in, because from here on the client's events and
    // other calls can find the handle.
    append(h);
    *client = h;
    ZV_LOG("http handle:%p,err_code=%d", (void *)h, err_code);
    return 0;
}

int zv_httpc_setopt(zv_httpc_t *client, int opt_tag, ...)
{
    http_client_s *h = valid(client);
    if (h == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    ZV_LOG("opt_tag: %d", opt_tag);
    {
        Locked l(h->lock);
        // Options are refused during a request because the client's thread is then using the
        // callbacks and the time-out they would change.
        if (h->state == HTTP_CLIENT_WORKING)
            return ZV_HTTPC_ERR_BUSY;
    }
    /* Applied outside the handle's lock: the client's thread reports events
     * under the client's lock and then takes the handle's, so the handle's
     * lock is never held while the client's is taken. No request runs, so
     * no event reads the handle meanwhile. */
    va_list ap;
    va_start(ap, opt_tag);
    const int rc = applyOption(h, opt_tag, ap);
    va_end(ap);
    return rc;
}

int zv_httpc_perform(zv_httpc_t *client)
{
    http_client_s *h = valid(client);
    if (h == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    osiMutexLock(h->lock);
    if (h->state == HTTP_CLIENT_WORKING) {
        osiMutexUnlock(h->lock);
        return ZV_HTTPC_ERR_BUSY;
    }
    // Set before the client is started. A connection failure can be reported from the client's
    // thread before the perform call returns, and setting the state afterwards would overwrite the
    // idle it left behind, keeping the handle busy for good.
    h->state = HTTP_CLIENT_WORKING;
    h->sennt_disconnect_evt = false;
    osiMutexUnlock(h->lock);
    /* The client's calls outside the handle's lock: the client's thread
     * reports events under the client's lock and then takes the handle's. */
    zv_http_client_set_option(h->http_handle, ZV_HTTP_OPT_DLOAD_CB, reinterpret_cast<void *>(zv_httpc_dload_data_write));
    /* Refused for methods without a body: nothing to upload then. */
    zv_http_client_set_option(h->http_handle, ZV_HTTP_OPT_UPLOAD_CB, reinterpret_cast<void *>(zv_httpc_upload_data_read));
    // The client keeps the SIM chosen with ZV_HTTPC_OPT_SIM but wants it again as an argument of
    // the start.
    int sim = 0;
    zv_http_client_get_option(h->http_handle, ZV_HTTP_OPT_SIM, &sim);
    if (zv_http_client_perform(h->http_handle, sim, nullptr) != 0) {
        // The request did not start, so the state set above is taken back; otherwise the next
        // perform or option would be refused as busy.
        Locked l(h->lock);
        h->state = HTTP_CLIENT_IDLE;
        return ZV_HTTPC_ERR_PERFORM;
    }
    return 0;
}

int zv_httpc_getinfo(zv_httpc_t *client, int info, void *ptr)
{
    http_client_s *h = valid(client);
    if (h == nullptr || ptr == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    // Locked so that the values are not read while a new response head is replacing them. Before
    // the first response the numbers are 0 and the strings null.
    Locked l(h->lock);
    switch (info) {
    case ZV_HTTPC_INFO_CODE: *static_cast<int *>(ptr) = h->resp_code; break;
    // A copy, because the handle frees its own string with the next response or at release, while
    // the caller may keep this one.
    case ZV_HTTPC_INFO_LOCATION: *static_cast<char **>(ptr) = copyOf(h->resp_location); break;
    case ZV_HTTPC_INFO_DATE: *static_cast<char **>(ptr) = copyOf(h->resp_date); break;
    case ZV_HTTPC_INFO_CONTENT_LEN: *static_cast<int *>(ptr) = h->resp_content_len; break;
    case ZV_HTTPC_INFO_CHUNKED: *static_cast<int *>(ptr) = h->resp_chunk_encode; break;
    case ZV_HTTPC_INFO_ACCEPT_RANGES: *static_cast<int *>(ptr) = h->accept_ranges; break;
    case ZV_HTTPC_INFO_PARTIAL_LEN: *static_cast<int *>(ptr) = h->partion_dload_len; break;
    default:
        // The option tags 19 to 25 double as information numbers. They do not meet the response
        // items, which end at 6. Numbers in neither range leave the pointer's target as it was.
        if (info >= ZV_HTTPC_OPT_SSL_SNI && info <= ZV_HTTPC_OPT_SSL_IGNORE_MULTI_CHAIN)
            readTlsSetting(tlsContext(h), info, ptr);
        break;
    }
    return 0;
}

int zv_httpc_resume(zv_httpc_t *client)
{
    http_client_s *h = valid(client);
    if (h == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    // Called before the handle's lock is taken, for the same lock order as in zv_httpc_setopt.
    if (zv_http_client_resume(h->http_handle) != 0)
        return ZV_HTTPC_ERR_PARAM;
    /* A resumed download has the whole time-out again for its next block
     * (the timer the pause started, on the client's thread). */
    Locked l(h->lock);
    // The client's thread may have taken the next block between the resume and this lock. The
    // write adapter has then cleared the flag and set the timer itself; after a last block it is
    // off, and starting it here would leave it running with nothing to watch.
    if (h->dload_paused)
        restartInactivityTimer(h);
    return 0;
}

int zv_httpc_release(zv_httpc_t *client)
{
    http_client_s *h = valid(client);
    if (h == nullptr)
        return ZV_HTTPC_ERR_PARAM;
    // Taken off the list first, so that new calls are refused and later events no longer find the
    // handle. The application therefore gets no end event for a request that the release cuts
    // short.
    unlink(h);
    /* Not under the handle's lock: the close it waits for is reported
     * through the listener, which takes that lock. */
    zv_http_release_destroy(h->http_handle);
    // An adapter that found the handle before it was unlisted holds this lock until its callback
    // returns, so taking it here waits for that callback before anything is freed.
    osiMutexLock(h->lock);
    if (h->write_interval_timer != nullptr) {
        // The timer carries the handle as its context, so it has to be gone before the handle's
        // memory is.
        osiTimerStop(h->write_interval_timer);
        osiTimerDelete(h->write_interval_timer);
    }
    free(h->resp_location);
    free(h->resp_date);
    osiMutexUnlock(h->lock);
    osiMutexDelete(h->lock);
    free(h);
    *client = nullptr;
    return 0;
}

} // extern "C"
