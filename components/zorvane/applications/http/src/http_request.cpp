// Sending the request on "ZhttpServ": the head built from the method, URL,
// options and custom headers (or a raw head from a file), then the body from
// the owner's data, its upload callback or the form; what the connection does
// not take at once is queued and sent when it becomes writable.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "mbedtls/base64.h"
#include "zv_client_conn.h"
#include "zv_file.h"
#include "zv_socket.h"

namespace http {

namespace {

// Upper bound for one read from the upload callback, and so for the buffer sendBody allocates for
// it.
constexpr int kUploadPiece = 10240;

// Indexed directly with http_method, so the order has to follow the method constants; slot 0 only
// fills the place below GET.
const char *const kMethodNames[] = {"", "GET", "POST", "PUT", "HEAD", "PATCH"};

int sendBytes(zv_http_client_t *c, const char *data, int len)
{
    return clientconn::write(&c->ssl_sess_hndl, c->socket_hndl, data, len);
}

// Tells a connection that is merely full from one that failed, right after a write returned rc.
// TLS reports this in the return code, and may have to read before it can write; a plain socket
// reports it through its last error.
bool wouldBlock(zv_http_client_t *c, int rc)
{
    if (c->ssl_sess_hndl != 0)
        return rc == ZV_SSL_ERR_WANT_WRITE || rc == ZV_SSL_ERR_WANT_READ;
    return rc < 0 && zv_socket_get_last_errno(c->socket_hndl) == ZV_SOCKET_ERR_WOULDBLOCK;
}

// Appends to the tail of the circular list whose head is ul_buf. The queue owns its copy of the
// bytes, so callers free or wipe theirs as soon as this returns.
bool queueOut(zv_http_client_t *c, const char *data, int len)
{
    auto *b = static_cast<zv_http_buffer_t *>(calloc(1, sizeof(zv_http_buffer_t)));
    char *copy = b != nullptr ? copyText(data, size_t(len)) : nullptr;
    // One test covers both allocations: the copy is only tried once the node exists, and free
    // accepts null.
    if (copy == nullptr) {
        free(b);
        return false;
    }
    b->data = copy;
    b->len = len;
    b->list.prev = c->ul_buf.prev;
    b->list.next = &c->ul_buf;
    c->ul_buf.prev->next = &b->list;
    c->ul_buf.prev = &b->list;
    return true;
}

/* Sends what it can; the rest is queued for the next writable event.
 * 0 all handed over, 731 pending, else the failure. */
int sendOrQueue(zv_http_client_t *c, const char *data, int len)
{
    // Bytes already waiting must leave first; writing now would let the new ones overtake them on
    // the wire.
    if (c->ul_buf.next != &c->ul_buf)
        return queueOut(c, data, len) ? ZV_HTTP_ERR_PENDING : ZV_HTTP_ERR_NOMEM;
    int at = 0;
    while (at < len) {
        const int n = sendBytes(c, data + at, len - at);
        if (n > 0) {
            at += n;
            continue;
        }
        if (!wouldBlock(c, n))
            return ZV_HTTP_ERR_SEND;
        // Only the unsent tail is queued: of 3000 bytes with 1000 taken before the connection
        // fills up, the last 2000 are copied.
        return queueOut(c, data + at, len - at) ? ZV_HTTP_ERR_PENDING : ZV_HTTP_ERR_NOMEM;
    }
    return 0;
}

} // namespace

// Drains the queue from its front. Returns 0 once it is empty, pending when the connection is full
// again (a half-sent buffer stays in front, with pos marking where to go on), or the send failure
// after dropping everything queued.
int sendQueued(zv_http_client_t *c)
{
    while (c->ul_buf.next != &c->ul_buf) {
        // The cast from list node to buffer relies on list being the first member of
        // zv_http_buffer_t.
        auto *b = reinterpret_cast<zv_http_buffer_t *>(c->ul_buf.next);
        const int n = sendBytes(c, b->data + b->pos, b->len - b->pos);
        if (n > 0) {
            b->pos += n;
            if (b->pos == b->len) {
                b->list.prev->next = b->list.next;
                b->list.next->prev = b->list.prev;
                free(b->data);
                free(b);
            }
            continue;
        }
        if (wouldBlock(c, n))
            return ZV_HTTP_ERR_PENDING;
        freeBufferList(&c->ul_buf);
        return ZV_HTTP_ERR_SEND;
    }
    return 0;
}

namespace {

bool appendLine(char *head, int *at, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Formats one line at *at, adds CRLF and a terminating zero, and advances *at past the CRLF. On
// failure *at stays put but the text behind it may be cut short, so the caller has to give up the
// whole head.
bool appendLine(char *head, int *at, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(head + *at, size_t(kHeadMax - *at), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write, so a cut line shows up here. The 2 is the
    // CRLF, and >= keeps a byte for the zero: with 2048 bytes and *at 2000, a line of 45 fits and
    // one of 46 does not.
    if (n < 0 || *at + n + 2 >= kHeadMax)
        return false;
    *at += n;
    memcpy(head + *at, "\r\n", 2);
    *at += 2;
    head[*at] = 0;
    return true;
}

/* "bytes=" start "-" end, with start <= end. */
bool byteRange(const char *v, long *start, long *end)
{
    // The digit tests, here and after the dash, keep out the blanks and signs strtol would accept.
    // Open ranges such as "bytes=100-" and "bytes=-500" are refused too, as they give no length.
    if (strncmp(v, "bytes=", 6) != 0 || !isdigit(uint8_t(v[6])))
        return false;
    char *dash = nullptr;
    *start = strtol(v + 6, &dash, 10);
    if (*dash != '-' || !isdigit(uint8_t(dash[1])))
        return false;
    *end = strtol(dash + 1, nullptr, 10);
    return *end >= *start && *start >= 0;
}

/* The request head; false when it does not fit in 2048 bytes. */
bool buildHead(zv_http_client_t *c, char *head, int *len)
{
    // Not const: an owner's Content-Length or Range header changes upload_length below, which
    // sendBody then works to.
    zv_httpreq_option_t &o = c->request_option;
    const zv_http_url &u = c->access_url;
    const int m = o.http_method;
    const bool noBody = m == ZV_HTTP_METHOD_GET || m == ZV_HTTP_METHOD_HEAD;
    int at = 0;
    head[0] = 0;
    bool ok = appendLine(head, &at, "%s %s HTTP/1.1", kMethodNames[m], o.uri != nullptr ? o.uri : u.uri);
    // Each default header from here on is added only when the owner has not set it, so that it
    // does not go out twice.
    if (ok && !hasHeader(c, "Host")) {
        const uint16_t defaultPort = u.scheme == 1 ? 443 : 80;
        // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
        // from the port's: "::1" with port 8080 gives "[::1]:8080".
        if (strchr(u.host, ':') != nullptr)
            ok = appendLine(head, &at, "Host: [%s]:%d", u.host, u.port);
        else if (u.port == defaultPort)
            ok = appendLine(head, &at, "Host: %s", u.host);
        else
            ok = appendLine(head, &at, "Host: %s:%d", u.host, u.port);
    }
    if (ok && !noBody && !hasHeader(c, "Content-Type"))
        ok = appendLine(head, &at, "Content-Type: %s", "application/x-www-form-urlencoded");
    if (ok && !hasHeader(c, "User-Agent"))
        ok = appendLine(head, &at, "User-Agent: %s", "Zorvane-Module");
    if (ok && !hasHeader(c, "Accept"))
        ok = appendLine(head, &at, "Accept: %s", "*/*");
    if (ok && o.basic_auth.username[0] != 0 && o.basic_auth.password[0] != 0 && !hasHeader(c, "Authorization")) {
        char plain[512];
        const int n = snprintf(plain, sizeof plain, "%s:%s", o.basic_auth.username, o.basic_auth.password);
        unsigned char encoded[700];
        size_t olen = 0;
        // mbedtls ends the encoded text with a zero, which the %s below depends on.
        ok = mbedtls_base64_encode(encoded, sizeof encoded, &olen, reinterpret_cast<unsigned char *>(plain),
                                   size_t(n)) == 0 &&
             appendLine(head, &at, "Authorization: Basic %s", reinterpret_cast<char *>(encoded));
        mbedtls_platform_zeroize(plain, sizeof plain);
        mbedtls_platform_zeroize(encoded, sizeof encoded);
    }
    const bool form = formActive(c);
    // With an owner's Range header the length is left to the loop below, which derives it from the
    // range.
    if (ok && !noBody && !hasHeader(c, "Content-Length") && !hasHeader(c, "Range")) {
        int length = o.upload_length;
        if (form && o.form_type == 0) {
            /* The form's head and closing boundary travel in the body. */
            int formHeadLen = 0;
            // Built only to learn its length and freed at once; sendRequest builds it again to
            // send it. Both must come out equally long, or the announced length is wrong.
            char *fh = formHead(c, &formHeadLen);
            ok = fh != nullptr;
            free(fh);
            length += formHeadLen + kFormEndLength;
        }
        ok = ok && appendLine(head, &at, "Content-Length: %d", length);
    }
    for (zv_http_list *l = o.custome_header.next; ok && l != &o.custome_header; l = l->next) {
        auto *h = reinterpret_cast<zv_http_header *>(l);
        // The receiver needs the boundary to split the form, so it is added to the owner's own
        // Content-Type line.
        if (form && prefixNoCase(h->data, "Content-Type: "))
            ok = appendLine(head, &at, "%s;boundary=%s", h->data, kFormBoundary);
        else
            ok = appendLine(head, &at, "%s", h->data);
        if (prefixNoCase(h->data, "Content-Length: ")) {
            o.upload_length = atoi(h->data + 16);
        } else if (ok && prefixNoCase(h->data, "Range: ") && postBodyMethod(m)) {
            long start = 0, end = 0;
            if (byteRange(h->data + 7, &start, &end)) {
                // Both ends of the range are included: "bytes=100-199" gives 199 - 100 + 1 = 100
                // bytes.
                o.upload_length = int(end - start + 1);
                ok = appendLine(head, &at, "Content-Length: %d", o.upload_length);
            }
        }
    }
    if (ok && !hasHeader(c, "Connection"))
        ok = appendLine(head, &at, "Connection: %s", "Keep-Alive");
    // An empty line, just CRLF, ends the head.
    ok = ok && appendLine(head, &at, "%s", "");
    *len = at;
    return ok;
}

} // namespace

/* The body, in state 6: queued bytes, then pieces from the upload
 * callback; state 7 once all is written. */
int sendBody(zv_http_client_t *c)
{
    // Can be called again after a pending return: content_write_len and content_write_end keep the
    // progress between calls.
    zv_httpreq_option_t &o = c->request_option;
    int rc = sendQueued(c);
    if (rc != 0)
        return rc;
    while (o.content_write_len < o.upload_length) {
        // Without a callback there is nothing to pull from, so the state stays at the body and the
        // owner has to supply the rest.
        if (o.upload_read_func == nullptr) {
            ZV_LOG("fctrl 0");
            if (o.upload_fctrl_func != nullptr)
                o.upload_fctrl_func(c, 0);
            return ZV_HTTP_ERR_PENDING;
        }
        // The last piece is whatever remains: 25000 bytes go as 10240, 10240 and 4520.
        const int want = o.upload_length - o.content_write_len < kUploadPiece ? o.upload_length - o.content_write_len
                                                                              : kUploadPiece;
        char *piece = static_cast<char *>(malloc(size_t(want)));
        if (piece == nullptr)
            return ZV_HTTP_ERR_NOMEM;
        int got = o.upload_read_func(c, piece, want);
        // The length has already been announced, so a callback that delivers nothing ends the
        // request with an error.
        if (got <= 0) {
            free(piece);
            return ZV_HTTP_ERR_UPLOAD_READ;
        }
        got = got < want ? got : want;
        // Counted before sending, because what is not sent now is queued and must not be asked for
        // again.
        o.content_write_len += got;
        startResponseTimer(c);
        rc = sendOrQueue(c, piece, got);
        free(piece);
        // Pending leaves the loop as well, so it never queues a second piece behind one still
        // waiting.
        if (rc != 0)
            return rc;
    }
    // Set before the closing boundary is sent: if that ends up queued, the next call flushes it
    // and does not add a second one.
    if (!o.content_write_end) {
        o.content_write_end = true;
        if (formActive(c) && o.form_type == 0) {
            char end[kFormEndLength + 1];
            formEnd(end);
            rc = sendOrQueue(c, end, kFormEndLength);
            if (rc != 0)
                return rc;
        }
    }
    c->conn_state = HTTP_WAIT_HEAD;
    o.content_write_len = 0;
    startResponseTimer(c);
    return 0;
}

namespace {

/* The whole raw request file, read through the file API: 0 with the bytes
 * (the caller frees them), 730 when it cannot be opened or is empty, 729
 * without memory. */
int readRawHead(const char *path, char **out, int *len)
{
    const ZFILE fd = zv_fopen(path, "r");
    if (fd <= 0) {
        ZV_LOG("raw request file open failed: %d", int(fd));
        return ZV_HTTP_ERR_PARAM;
    }
    const int size = zv_fsize(fd);
    if (size <= 0) {
        zv_fclose(fd);
        return ZV_HTTP_ERR_PARAM;
    }
    char *head = static_cast<char *>(malloc(size_t(size)));
    if (head == nullptr) {
        zv_fclose(fd);
        return ZV_HTTP_ERR_NOMEM;
    }
    int got = 0;
    // A read may return less than asked for, so it repeats until the size is reached; an early end
    // or error is caught by the size check after closing.
    while (got < size) {
        const int n = zv_fread(head + got, 1, size_t(size - got), fd);
        if (n <= 0)
            break;
        got += n;
    }
    zv_fclose(fd);
    if (got != size) { /* a file that changed under the read is not sent cut short */
        free(head);
        return ZV_HTTP_ERR_PARAM;
    }
    *out = head;
    *len = size;
    return 0;
}

/* A raw request: for POST, PUT and PATCH the request head is the whole
 * raw request file, sent as it stands; then the body as for any request
 * (the owner is asked for it when no upload callback is set). */
int sendRawRequest(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    int rc = 0;
    if (postBodyMethod(o.http_method) && o.raw_req_header_file != nullptr) {
        c->conn_state = HTTP_SEND_HEAD;
        char *head = nullptr;
        int len = 0;
        rc = readRawHead(o.raw_req_header_file, &head, &len);
        if (rc != 0)
            return rc;
        rc = sendOrQueue(c, head, len);
        mbedtls_platform_zeroize(head, size_t(len)); /* it may hold credentials */
        free(head);
        // Pending is no failure here: the rest of the head is in the queue.
        if (rc != 0 && rc != ZV_HTTP_ERR_PENDING)
            return rc;
        startResponseTimer(c);
    }
    free(o.uri);
    o.uri = nullptr;
    c->conn_state = HTTP_SEND_BODY;
    o.content_write_end = false;
    if (o.upload_read_func == nullptr)
        report(c, ZV_HTTP_EVT_DATA_WANTED, 0);
    // With the head still queued the body is not started; a later sendBody flushes the queue
    // first.
    return rc == ZV_HTTP_ERR_PENDING ? rc : sendBody(c);
}

} // namespace

// Sends the head and as much of the body as the connection takes. Returns 0, pending when more has
// to wait, or a failure, which afterSend turns into the end of the request.
int sendRequest(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    if (o.raw_request == 1)
        return sendRawRequest(c);
    c->conn_state = HTTP_SEND_HEAD;
    char *head = static_cast<char *>(malloc(kHeadMax));
    if (head == nullptr)
        return ZV_HTTP_ERR_NOMEM;
    int len = 0;
    if (!buildHead(c, head, &len)) {
        free(head);
        return ZV_HTTP_ERR_PARAM;
    }
    // The override URI serves one request; once freed, buildHead falls back to the one in
    // access_url. It may only go after the head is built.
    free(o.uri);
    o.uri = nullptr;
    int rc = sendOrQueue(c, head, len);
    mbedtls_platform_zeroize(head, kHeadMax); /* it may hold the credentials */
    free(head);
    if (rc != 0 && rc != ZV_HTTP_ERR_PENDING)
        return rc;
    startResponseTimer(c);
    const int m = o.http_method;
    // No body follows, so the response is awaited at once, even while part of the head is still
    // queued.
    if (m == ZV_HTTP_METHOD_GET || m == ZV_HTTP_METHOD_HEAD) {
        c->conn_state = HTTP_WAIT_HEAD;
        return rc == ZV_HTTP_ERR_PENDING ? ZV_HTTP_ERR_PENDING : 0;
    }
    c->conn_state = HTTP_SEND_BODY;
    o.content_write_end = false;
    const bool form = formActive(c);
    if (form && o.form_type == 0) {
        int formHeadLen = 0;
        char *fh = formHead(c, &formHeadLen);
        if (fh == nullptr)
            return ZV_HTTP_ERR_NOMEM;
        const int q = sendOrQueue(c, fh, formHeadLen);
        free(fh);
        if (q != 0 && q != ZV_HTTP_ERR_PENDING)
            return q;
        // A pending head stays pending; otherwise the form head's result decides whether sendBody
        // may run now.
        rc = rc == ZV_HTTP_ERR_PENDING ? rc : q;
    }
    if (o.upload_read_func == nullptr && !(form && o.form_type == 1))
        report(c, ZV_HTTP_EVT_DATA_WANTED, 0);
    return rc == ZV_HTTP_ERR_PENDING ? rc : sendBody(c);
}

// Pending is normal progress and must not end the request.
void afterSend(zv_http_client_t *c, int rc)
{
    if (rc != 0 && rc != ZV_HTTP_ERR_PENDING)
        fail(c, rc);
}

} // namespace http
