// The HTTP client's requests: the owner's calls (create, URL, options,
// perform, cancel, release) take the client's lock and post events; the
// service thread "ZhttpServ" waits for the packet-data context, resolves the
// host through the context, connects through the socket engine, runs the
// TLS handshake for https, sends the request head and body, reads the
// response (http_response.cpp) and closes. Credentials are never logged.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "mbedtls/base64.h"
#include "net_dns.h"
#include "zv_datacall.h"
#include "zv_file.h"
#include "zv_client_conn.h"
#include "zv_socket.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

using namespace http;

namespace {

constexpr uint32_t kEvConnect = 1001;
constexpr uint32_t kEvAbort = 1002;
constexpr uint32_t kEvSocket = 1004;
constexpr uint32_t kEvFree = 1006;
constexpr uint32_t kEvDns = 1007;

constexpr int kHeadMax = 2048;
constexpr int kUploadPiece = 10240;
constexpr int kTlsReadSize = 16384;
constexpr int kDefaultTimeoutS = 60;
constexpr int kMaxTimeoutS = 65536;

zv_http_list g_active_http_cli_list = {&g_active_http_cli_list, &g_active_http_cli_list};
bool http_cli_list_ready = false;
osiMutex_t *g_http_list_lock = nullptr;
osiThread_t *s_http_task_id = nullptr;

const char *const kMethodNames[] = {"", "GET", "POST", "PUT", "HEAD", "PATCH"};

zv_http_client_t *clientOf(zv_http_list *l) { return reinterpret_cast<zv_http_client_t *>(l); }

bool valid(const zv_http_client_t *c)
{
    return c != nullptr && c->client_index >= 1 && c->client_index <= ZV_HTTP_CLIENT_MAX;
}

bool running(const zv_http_client_t *c) { return c->conn_state >= HTTP_WAIT_NET && c->conn_state <= HTTP_WAIT_HEAD; }

bool post(uint32_t id, uint32_t p1, uint32_t p2 = 0, uint32_t p3 = 0)
{
    return clientconn::post(clientconn::WhenFull::Wait, s_http_task_id, id, p1, p2, p3);
}

/* The client with `index`, locked, or null. */
zv_http_client_t *lockedClient(int index)
{
    zv_http_client_t *found = nullptr;
    osiMutexLock(g_http_list_lock);
    for (zv_http_list *l = g_active_http_cli_list.next; l != &g_active_http_cli_list; l = l->next) {
        if (clientOf(l)->client_index == index)
            found = clientOf(l);
    }
    if (found != nullptr)
        osiMutexLock(found->lock);
    osiMutexUnlock(g_http_list_lock);
    return found;
}

char *copyText(const char *s, size_t n)
{
    auto *c = static_cast<char *>(malloc(n + 1));
    if (c != nullptr) {
        memcpy(c, s, n);
        c[n] = 0;
    }
    return c;
}

bool prefixNoCase(const char *text, const char *prefix)
{
    for (; *prefix != 0; text++, prefix++) {
        if (tolower(uint8_t(*text)) != tolower(uint8_t(*prefix)))
            return false;
    }
    return true;
}

/* The first `n` characters of both, compared without regard to case. */
bool equalNoCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (tolower(uint8_t(a[i])) != tolower(uint8_t(b[i])))
            return false;
    }
    return true;
}

/* ---- custom headers ---- */

zv_http_header *findHeader(zv_http_list *list, const char *name, size_t nameLen)
{
    for (zv_http_list *l = list->next; l != list; l = l->next) {
        auto *h = reinterpret_cast<zv_http_header *>(l);
        if (size_t(h->len) > nameLen && h->data[nameLen] == ':' && equalNoCase(h->data, name, nameLen))
            return h;
    }
    return nullptr;
}

bool hasHeader(zv_http_client_t *c, const char *name)
{
    return findHeader(&c->request_option.custome_header, name, strlen(name)) != nullptr;
}

void dropHeader(zv_http_header *h)
{
    h->list.prev->next = h->list.next;
    h->list.next->prev = h->list.prev;
    free(h->data);
    free(h);
}

void freeHeaders(zv_http_list *list)
{
    while (list->next != list)
        dropHeader(reinterpret_cast<zv_http_header *>(list->next));
}

/* Stored headers: each line also kept, whole and without CRLF, in the
 * encrypted file store under the header's name. */
constexpr const char *kHeaderDir = "SFS:header_ex";

/* The header's name is the file's: a plain name only (no folder, no
 * climbing out, nothing the file API reads as a drive or a pattern). */
bool storableName(const char *line, size_t nameLen)
{
    if (nameLen == 0 || nameLen > 63 || (nameLen <= 2 && line[0] == '.' && (nameLen == 1 || line[1] == '.')))
        return false;
    for (size_t i = 0; i < nameLen; i++) {
        const char ch = line[i];
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || uint8_t(ch) < 0x21)
            return false;
    }
    return true;
}

void headerFile(const char *line, size_t nameLen, char *path, size_t size)
{
    snprintf(path, size, "%s/%.*s", kHeaderDir, int(nameLen), line);
}

void removeStoredHeader(const zv_http_header *h)
{
    if (h == nullptr || !h->header_ex)
        return;
    const char *colon = strchr(h->data, ':');
    char path[96];
    headerFile(h->data, colon != nullptr ? size_t(colon - h->data) : strlen(h->data), path, sizeof path);
    zv_remove(path);
}

bool storeHeader(const char *line, size_t nameLen)
{
    char path[96];
    headerFile(line, nameLen, path, sizeof path);
    zv_mkdir(kHeaderDir, 0777); /* already there most of the time */
    const ZFILE fd = zv_fopen(path, "ew");
    if (fd <= 0)
        return false;
    const int len = int(strlen(line));
    const bool ok = zv_fwrite(line, 1, size_t(len), fd) == len;
    zv_fclose(fd);
    if (!ok)
        zv_remove(path);
    return ok;
}

int setHeader(zv_http_client_t *c, const char *line, bool stored = false)
{
    zv_httpreq_option_t &o = c->request_option;
    const char *colon = strchr(line, ':');
    const size_t nameLen = colon != nullptr ? size_t(colon - line) : strlen(line);
    if (nameLen == 0 || nameLen > 255 || strlen(line) >= size_t(kHeadMax) || strpbrk(line, "\r\n") != nullptr)
        return ZV_HTTP_ERR_PARAM; /* a header line cannot carry another line */
    zv_http_header *old = findHeader(&o.custome_header, line, nameLen);
    const bool isContentType = nameLen == 12 && equalNoCase(line, "Content-Type", 12);
    if (stored && !storableName(line, nameLen))
        return ZV_HTTP_ERR_PARAM;
    if (colon == nullptr) {
        if (old != nullptr) {
            removeStoredHeader(old);
            dropHeader(old);
        }
        if (isContentType)
            o.form_state = false;
        return 0;
    }
    if (nameLen == 5 && equalNoCase(line, "Range", 5) && hasHeader(c, "Content-Length"))
        return ZV_HTTP_ERR_PARAM;
    if (nameLen == 14 && equalNoCase(line, "Content-Length", 14) && hasHeader(c, "Range"))
        return ZV_HTTP_ERR_PARAM;
    auto *h = static_cast<zv_http_header *>(calloc(1, sizeof(zv_http_header)));
    char *copy = h != nullptr ? copyText(line, strlen(line)) : nullptr;
    if (copy == nullptr) {
        free(h);
        return ZV_HTTP_ERR_NOMEM;
    }
    if (stored && !storeHeader(line, nameLen)) {
        free(copy);
        free(h);
        return ZV_HTTP_ERR_PARAM;
    }
    if (old != nullptr) {
        /* Replaced through tag 4 the stored copy goes; through tag 20 it
         * was just rewritten (possibly under another letter case). */
        if (!stored || strncmp(old->data, line, nameLen) != 0)
            removeStoredHeader(old);
        dropHeader(old);
    }
    h->data = copy;
    h->len = int(strlen(copy));
    h->header_ex = stored;
    h->list.prev = o.custome_header.prev;
    h->list.next = &o.custome_header;
    o.custome_header.prev->next = &h->list;
    o.custome_header.prev = &h->list;
    if (isContentType) {
        const char *v = colon + 1;
        while (*v == ' ')
            v++;
        o.form_state = prefixNoCase(v, "multipart/form-data");
    }
    return 0;
}

/* ---- options ---- */

void setDefaults(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    o.pdp_cid = 1;
    o.ssl_ctx_id = 1;
    o.http_version = 11;
    o.http_method = 0;
    o.upload_length = 0;
    memset(&o.basic_auth, 0, sizeof o.basic_auth);
    o.read_header = 0;
    o.form_state = false;
    o.dload_write_mode = 0;
    o.closed_ind = 0;
    o.read_interval_tm = kDefaultTimeoutS;
    freeHeaders(&o.custome_header);
    free(o.raw_req_header_file);
    o.raw_req_header_file = nullptr;
    free(o.uri);
    o.uri = nullptr;
    freeForms(c);
    o.form_type = 0;
}

bool postBodyMethod(int m) { return m == ZV_HTTP_METHOD_POST || m == ZV_HTTP_METHOD_PUT || m == ZV_HTTP_METHOD_PATCH; }

int setCredentials(zv_http_client_t *c, const char *text)
{
    if (text == nullptr)
        return ZV_HTTP_ERR_PARAM;
    const char *colon = strchr(text, ':');
    if (colon == nullptr || size_t(colon - text) > 255 || strlen(colon + 1) > 255)
        return ZV_HTTP_ERR_PARAM;
    zv_http_basic_auth_info &a = c->request_option.basic_auth;
    memset(&a, 0, sizeof a);
    memcpy(a.username, text, size_t(colon - text));
    memcpy(a.password, colon + 1, strlen(colon + 1));
    return 0;
}

int replaceText(char **slot, const char *value)
{
    if (value == nullptr)
        return ZV_HTTP_ERR_PARAM;
    char *copy = copyText(value, strlen(value));
    if (copy == nullptr)
        return ZV_HTTP_ERR_NOMEM;
    free(*slot);
    *slot = copy;
    return 0;
}

/* The options whose value points to an int; the others pass a pointer or a
 * function, which must not be read as one. */
bool intOption(int tag)
{
    switch (tag) {
    case ZV_HTTP_OPT_PDP_CID:
    case ZV_HTTP_OPT_SSL_CTX:
    case ZV_HTTP_OPT_READ_HEADER:
    case ZV_HTTP_OPT_WRITE_MODE:
    case ZV_HTTP_OPT_CLOSED_IND:
    case ZV_HTTP_OPT_RAW_REQUEST:
    case ZV_HTTP_OPT_FORM_TYPE:
    case ZV_HTTP_OPT_READ_TIMEOUT:
    case ZV_HTTP_OPT_METHOD:
    case ZV_HTTP_OPT_UPLOAD_LEN:
    case ZV_HTTP_OPT_SIM:
        return true;
    default:
        return false;
    }
}

int setOptionLocked(zv_http_client_t *c, int tag, void *val)
{
    zv_httpreq_option_t &o = c->request_option;
    const int v = val != nullptr && intOption(tag) ? *static_cast<int *>(val) : 0;
    const bool idle = c->conn_state == HTTP_IDLE;
    switch (tag) {
    case ZV_HTTP_OPT_PDP_CID:
        if (v < 1 || v > 7)
            return ZV_HTTP_ERR_PARAM;
        o.pdp_cid = v;
        return 0;
    case ZV_HTTP_OPT_SSL_CTX:
        if (v < 0 || v > 5)
            return ZV_HTTP_ERR_PARAM;
        o.ssl_ctx_id = v;
        return 0;
    case ZV_HTTP_OPT_CREDENTIALS:
        return setCredentials(c, static_cast<const char *>(val));
    case ZV_HTTP_OPT_HEADER:
        return val != nullptr ? setHeader(c, static_cast<const char *>(val)) : ZV_HTTP_ERR_PARAM;
    case ZV_HTTP_OPT_READ_HEADER:
    case ZV_HTTP_OPT_WRITE_MODE:
    case ZV_HTTP_OPT_CLOSED_IND:
    case ZV_HTTP_OPT_RAW_REQUEST:
    case ZV_HTTP_OPT_FORM_TYPE:
        if (v != 0 && v != 1)
            return ZV_HTTP_ERR_PARAM;
        (tag == ZV_HTTP_OPT_READ_HEADER   ? o.read_header
         : tag == ZV_HTTP_OPT_WRITE_MODE  ? o.dload_write_mode
         : tag == ZV_HTTP_OPT_CLOSED_IND  ? o.closed_ind
         : tag == ZV_HTTP_OPT_RAW_REQUEST ? o.raw_request
                                          : o.form_type) = v;
        return 0;
    case ZV_HTTP_OPT_READ_TIMEOUT:
        if (v < 1 || v > kMaxTimeoutS)
            return ZV_HTTP_ERR_PARAM;
        o.read_interval_tm = v;
        return 0;
    case ZV_HTTP_OPT_METHOD:
        if (v < ZV_HTTP_METHOD_GET || v > ZV_HTTP_METHOD_PATCH)
            return ZV_HTTP_ERR_PARAM;
        o.http_method = v;
        return 0;
    case ZV_HTTP_OPT_DLOAD_CB:
        if (!idle)
            return ZV_HTTP_ERR_PARAM;
        o.dload_write_func = reinterpret_cast<zv_http_client_dload_data_cb>(val);
        return 0;
    case ZV_HTTP_OPT_UPLOAD_CB:
    case ZV_HTTP_OPT_UPLOAD_FCTRL_CB:
        if (!idle || !postBodyMethod(o.http_method))
            return ZV_HTTP_ERR_PARAM;
        if (tag == ZV_HTTP_OPT_UPLOAD_CB)
            o.upload_read_func = reinterpret_cast<zv_http_client_upload_data_cb>(val);
        else
            o.upload_fctrl_func = reinterpret_cast<zv_http_client_upload_fctrl_cb>(val);
        return 0;
    case ZV_HTTP_OPT_UPLOAD_LEN:
        if ((!postBodyMethod(o.http_method) && o.raw_request != 1) || v < 0)
            return ZV_HTTP_ERR_PARAM;
        o.upload_length = v;
        return 0;
    case ZV_HTTP_OPT_RAW_FILE:
        return replaceText(&o.raw_req_header_file, static_cast<const char *>(val));
    case ZV_HTTP_OPT_URI:
        if (val == nullptr || strpbrk(static_cast<const char *>(val), " \r\n") != nullptr)
            return ZV_HTTP_ERR_PARAM; /* the target is one token of the request line */
        return replaceText(&o.uri, static_cast<const char *>(val));
    case ZV_HTTP_OPT_SIM:
        if (v < 0 || v > 1)
            return ZV_HTTP_ERR_PARAM;
        o.sim_id = v;
        return 0;
    case ZV_HTTP_OPT_HEADER_EX:
        return val != nullptr ? setHeader(c, static_cast<const char *>(val), true) : ZV_HTTP_ERR_PARAM;
    default:
        return 0;
    }
}

/* ---- URL ---- */

void freeUrl(zv_http_url &u)
{
    free(u.path);
    free(u.host);
    free(u.uri);
    memset(&u, 0, sizeof u);
    u.port = 80;
}

bool parseUrl(zv_http_url &u, const char *url, int len)
{
    char *whole = copyText(url, size_t(len));
    if (whole == nullptr)
        return false;
    uint8_t scheme;
    size_t skip;
    if (prefixNoCase(whole, "HTTP://")) {
        scheme = 0;
        skip = 7;
    } else if (prefixNoCase(whole, "HTTPS://")) {
        scheme = 1;
        skip = 8;
    } else {
        free(whole);
        return false;
    }
    const char *auth = whole + skip;
    const char *slash = strchr(auth, '/');
    const char *authEnd = slash != nullptr ? slash : auth + strlen(auth);
    const char *hostStart = auth, *hostEnd = authEnd, *portFrom = auth;
    const char *bracket = static_cast<const char *>(memchr(auth, '[', size_t(authEnd - auth)));
    if (bracket != nullptr) {
        const char *close = static_cast<const char *>(memchr(bracket, ']', size_t(authEnd - bracket)));
        if (close == nullptr) {
            free(whole);
            return false;
        }
        hostStart = bracket + 1;
        hostEnd = close;
        portFrom = close;
    }
    const char *colon = nullptr;
    for (const char *p = portFrom; p < authEnd; p++) {
        if (*p == ':')
            colon = p;
    }
    uint16_t port = scheme == 1 ? 443 : 80;
    if (colon != nullptr) {
        long v = 0;
        for (const char *p = colon + 1; p < authEnd && *p >= '0' && *p <= '9' && v <= 65535; p++)
            v = v * 10 + (*p - '0');
        if (v < 1 || v > 65535) {
            free(whole);
            return false;
        }
        port = uint16_t(v);
        if (bracket == nullptr)
            hostEnd = colon;
    }
    char *host = copyText(hostStart, size_t(hostEnd - hostStart));
    char *uri = slash != nullptr ? copyText(slash, strlen(slash)) : copyText("/", 1);
    if (host == nullptr || uri == nullptr || host[0] == 0 || strpbrk(uri, " \r\n") != nullptr) {
        free(host);
        free(uri);
        free(whole);
        return false;
    }
    freeUrl(u);
    u.path = whole;
    u.len = len;
    u.scheme = scheme;
    u.host = host;
    u.uri = uri;
    u.port = port;
    return true;
}

/* ---- the connection ---- */

void zv_http_client_socket_evt_cb(int sock, int event, int code)
{
    int index = 0;
    osiMutexLock(g_http_list_lock);
    for (zv_http_list *l = g_active_http_cli_list.next; l != &g_active_http_cli_list; l = l->next) {
        if (clientOf(l)->socket_hndl == sock)
            index = clientOf(l)->client_index;
    }
    osiMutexUnlock(g_http_list_lock);
    if (index != 0)
        post(kEvSocket, uint32_t(index), uint32_t(event), uint32_t(code));
}

void stopResponseTimer(zv_http_client_t *c)
{
    if (c->response_timer != nullptr)
        osiTimerStop(c->response_timer);
}

void startResponseTimer(zv_http_client_t *c);

void sslClose(zv_http_client_t *c)
{
    if (c->conn_state > HTTP_CONNECTING)
        clientconn::closeNotice(&c->ssl_sess_hndl);
    clientconn::releaseSession(&c->ssl_sess_hndl);
}

/* Closes the connection: TLS session, socket, buffers; event 4 with the
 * reason; the close semaphore released. */
void tcpClose(zv_http_client_t *c)
{
    sslClose(c);
    clientconn::closeSocket(&c->socket_hndl);
    stopResponseTimer(c);
    c->conn_state = HTTP_IDLE;
    if (c->reset_reason != ZV_HTTP_CLOSE_NEW_REQUEST)
        c->request_option.http_method = 0;
    /* Received data queued for an owner without a download callback stays
     * readable until the next request. */
    freeBufferList(&c->ul_buf);
    c->request_option.dload_write_func = nullptr;
    c->request_option.upload_read_func = nullptr;
    c->request_option.upload_fctrl_func = nullptr;
    c->request_option.content_write_len = 0;
    c->request_option.content_write_end = false;
    int reason = c->reset_reason;
    report(c, ZV_HTTP_EVT_CLOSED, 0, &reason);
    c->reset_reason = 0;
    osiSemaphoreRelease(c->close_semp);
}

/* The close sequence after a failure or a complete response. */
void closeWith(zv_http_client_t *c, int reason)
{
    sslClose(c);
    if (c->socket_hndl != 0)
        zv_socket_shutdown(c->socket_hndl, 1);
    c->reset_reason = reason;
    c->conn_state = HTTP_CLOSING;
    tcpClose(c);
}

void fail(zv_http_client_t *c, int code)
{
    ZV_LOG("request failed %d", code);
    if (c->socket_hndl == 0) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, code);
        return;
    }
    if (c->conn_state <= HTTP_WAIT_HEAD)
        report(c, ZV_HTTP_EVT_RESULT, code);
    closeWith(c, code == ZV_HTTP_ERR_TIMEOUT ? ZV_HTTP_CLOSE_TIMEOUT : ZV_HTTP_CLOSE_ERROR);
}

void onResponseTimer(void *ctx)
{
    zv_http_client_t *c = lockedClient(int(uintptr_t(ctx)));
    if (c == nullptr)
        return;
    if (c->conn_state >= HTTP_TLS && c->conn_state <= HTTP_RECV_BODY) {
        ZV_LOG("response time-out");
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TIMEOUT);
        closeWith(c, ZV_HTTP_CLOSE_TIMEOUT);
    }
    osiMutexUnlock(c->lock);
}

void startResponseTimer(zv_http_client_t *c)
{
    if (c->response_timer == nullptr)
        c->response_timer = osiTimerCreate(s_http_task_id, onResponseTimer, reinterpret_cast<void *>(intptr_t(c->client_index)));
    if (c->response_timer != nullptr)
        osiTimerStart(c->response_timer, uint32_t(c->request_option.read_interval_tm) * 1000u);
}

void tcpConnect(zv_http_client_t *c)
{
    const zv_httpreq_option_t &o = c->request_option;
    const clientconn::OpenRequest request = {o.sim_id, o.pdp_cid, SOCK_STREAM, true, true, 0x17,
                                          zv_http_client_socket_evt_cb, &c->remote_addr, c->remote_port};
    switch (clientconn::open(request, &c->socket_hndl)) {
    case clientconn::Open::Connected:
        c->conn_state = HTTP_CONNECTING;
        post(kEvSocket, uint32_t(c->client_index), ZV_SOCKET_EVENT_CONNECT, 0);
        break;
    case clientconn::Open::Connecting:
        c->conn_state = HTTP_CONNECTING;
        break;
    case clientconn::Open::NoLocalAddress:
        fail(c, ZV_HTTP_ERR_LOCAL_ADDR);
        break;
    case clientconn::Open::NotConnected:
        fail(c, ZV_HTTP_ERR_CONNECT);
        break;
    case clientconn::Open::NoSocket:
    case clientconn::Open::NotBound:
        fail(c, ZV_HTTP_ERR_SOCKET);
        break;
    }
}

/* ---- sending ---- */

int sendQueued(zv_http_client_t *c);

int sendBytes(zv_http_client_t *c, const char *data, int len)
{
    return clientconn::write(&c->ssl_sess_hndl, c->socket_hndl, data, len);
}

bool wouldBlock(zv_http_client_t *c, int rc)
{
    if (c->ssl_sess_hndl != 0)
        return rc == ZV_SSL_ERR_WANT_WRITE || rc == ZV_SSL_ERR_WANT_READ;
    return rc < 0 && zv_socket_get_last_errno(c->socket_hndl) == ZV_SOCKET_ERR_WOULDBLOCK;
}

bool queueOut(zv_http_client_t *c, const char *data, int len)
{
    auto *b = static_cast<zv_http_buffer_t *>(calloc(1, sizeof(zv_http_buffer_t)));
    char *copy = b != nullptr ? copyText(data, size_t(len)) : nullptr;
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
        return queueOut(c, data + at, len - at) ? ZV_HTTP_ERR_PENDING : ZV_HTTP_ERR_NOMEM;
    }
    return 0;
}

int sendQueued(zv_http_client_t *c)
{
    while (c->ul_buf.next != &c->ul_buf) {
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

bool appendLine(char *head, int *at, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool appendLine(char *head, int *at, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(head + *at, size_t(kHeadMax - *at), fmt, ap);
    va_end(ap);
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
    zv_httpreq_option_t &o = c->request_option;
    const zv_http_url &u = c->access_url;
    const int m = o.http_method;
    const bool noBody = m == ZV_HTTP_METHOD_GET || m == ZV_HTTP_METHOD_HEAD;
    int at = 0;
    head[0] = 0;
    bool ok = appendLine(head, &at, "%s %s HTTP/1.1", kMethodNames[m], o.uri != nullptr ? o.uri : u.uri);
    if (ok && !hasHeader(c, "Host")) {
        const uint16_t defaultPort = u.scheme == 1 ? 443 : 80;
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
        ok = mbedtls_base64_encode(encoded, sizeof encoded, &olen, reinterpret_cast<unsigned char *>(plain),
                                   size_t(n)) == 0 &&
             appendLine(head, &at, "Authorization: Basic %s", reinterpret_cast<char *>(encoded));
        mbedtls_platform_zeroize(plain, sizeof plain);
        mbedtls_platform_zeroize(encoded, sizeof encoded);
    }
    const bool form = formActive(c);
    if (ok && !noBody && !hasHeader(c, "Content-Length") && !hasHeader(c, "Range")) {
        int length = o.upload_length;
        if (form && o.form_type == 0) {
            /* The form's head and closing boundary travel in the body. */
            int formHeadLen = 0;
            char *fh = formHead(c, &formHeadLen);
            ok = fh != nullptr;
            free(fh);
            length += formHeadLen + kFormEndLength;
        }
        ok = ok && appendLine(head, &at, "Content-Length: %d", length);
    }
    for (zv_http_list *l = o.custome_header.next; ok && l != &o.custome_header; l = l->next) {
        auto *h = reinterpret_cast<zv_http_header *>(l);
        if (form && prefixNoCase(h->data, "Content-Type: "))
            ok = appendLine(head, &at, "%s;boundary=%s", h->data, kFormBoundary);
        else
            ok = appendLine(head, &at, "%s", h->data);
        if (prefixNoCase(h->data, "Content-Length: ")) {
            o.upload_length = atoi(h->data + 16);
        } else if (ok && prefixNoCase(h->data, "Range: ") && postBodyMethod(m)) {
            long start = 0, end = 0;
            if (byteRange(h->data + 7, &start, &end)) {
                o.upload_length = int(end - start + 1);
                ok = appendLine(head, &at, "Content-Length: %d", o.upload_length);
            }
        }
    }
    if (ok && !hasHeader(c, "Connection"))
        ok = appendLine(head, &at, "Connection: %s", "Keep-Alive");
    ok = ok && appendLine(head, &at, "%s", "");
    *len = at;
    return ok;
}

/* The body, in state 6: queued bytes, then pieces from the upload
 * callback; state 7 once all is written. */
int sendBody(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    int rc = sendQueued(c);
    if (rc != 0)
        return rc;
    while (o.content_write_len < o.upload_length) {
        if (o.upload_read_func == nullptr) {
            ZV_LOG("fctrl 0");
            if (o.upload_fctrl_func != nullptr)
                o.upload_fctrl_func(c, 0);
            return ZV_HTTP_ERR_PENDING;
        }
        const int want = o.upload_length - o.content_write_len < kUploadPiece ? o.upload_length - o.content_write_len
                                                                              : kUploadPiece;
        char *piece = static_cast<char *>(malloc(size_t(want)));
        if (piece == nullptr)
            return ZV_HTTP_ERR_NOMEM;
        int got = o.upload_read_func(c, piece, want);
        if (got <= 0) {
            free(piece);
            return ZV_HTTP_ERR_UPLOAD_READ;
        }
        got = got < want ? got : want;
        o.content_write_len += got;
        startResponseTimer(c);
        rc = sendOrQueue(c, piece, got);
        free(piece);
        if (rc != 0)
            return rc;
    }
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
    return rc == ZV_HTTP_ERR_PENDING ? rc : sendBody(c);
}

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
    free(o.uri);
    o.uri = nullptr;
    int rc = sendOrQueue(c, head, len);
    mbedtls_platform_zeroize(head, kHeadMax); /* it may hold the credentials */
    free(head);
    if (rc != 0 && rc != ZV_HTTP_ERR_PENDING)
        return rc;
    startResponseTimer(c);
    const int m = o.http_method;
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
        rc = rc == ZV_HTTP_ERR_PENDING ? rc : q;
    }
    if (o.upload_read_func == nullptr && !(form && o.form_type == 1))
        report(c, ZV_HTTP_EVT_DATA_WANTED, 0);
    return rc == ZV_HTTP_ERR_PENDING ? rc : sendBody(c);
}

void afterSend(zv_http_client_t *c, int rc)
{
    if (rc != 0 && rc != ZV_HTTP_ERR_PENDING)
        fail(c, rc);
}

/* ---- TLS ---- */

void onHandshakeTimeLimit(ssl_session_handle *, void *arg)
{
    zv_http_client_t *c = lockedClient(int(uintptr_t(arg)));
    if (c == nullptr)
        return;
    if (c->conn_state == HTTP_TLS) {
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TIMEOUT);
        closeWith(c, ZV_HTTP_CLOSE_TIMEOUT);
    }
    osiMutexUnlock(c->lock);
}

void tlsStep(zv_http_client_t *c)
{
    int rc = 0;
    const clientconn::Handshake step =
        clientconn::handshakeStep(&c->ssl_sess_hndl, c->request_option.ssl_ctx_id, c->access_url.host, c->socket_hndl,
                               onHandshakeTimeLimit, reinterpret_cast<void *>(intptr_t(c->client_index)), &rc);
    if (step == clientconn::Handshake::Pending)
        return;
    if (step != clientconn::Handshake::Done) {
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TLS);
        closeWith(c, ZV_HTTP_CLOSE_ERROR);
        return;
    }
    report(c, ZV_HTTP_EVT_CONNECTED, 0);
    afterSend(c, sendRequest(c));
}

/* ---- receiving ---- */

void completeIfDone(zv_http_client_t *c)
{
    if (c->conn_state == HTTP_RECV_BODY && c->response_state.content_recv_end) {
        ZV_LOG("body recv complete %d", c->response_state.content_recv_len);
        closeWith(c, ZV_HTTP_CLOSE_COMPLETE);
    }
}

/* Reads what the connection holds; true when the peer's end of the stream
 * was found (the engine then reports nothing more). */
bool tcpRecv(zv_http_client_t *c)
{
    bool peerEnded = false;
    if (c->conn_state != HTTP_WAIT_HEAD && c->conn_state != HTTP_RECV_BODY) {
        char none;
        if (c->ssl_sess_hndl == 0)
            zv_socket_read(c->socket_hndl, &none, 0);
        return false;
    }
    if (c->dload_block)
        return false;
    char *buf = static_cast<char *>(malloc(kTlsReadSize));
    if (buf == nullptr) {
        fail(c, ZV_HTTP_ERR_NOMEM);
        return false;
    }
    for (;;) {
        if (c->conn_state != HTTP_WAIT_HEAD && c->conn_state != HTTP_RECV_BODY)
            break;
        if (c->dload_block || (c->conn_state == HTTP_RECV_BODY && c->response_state.content_recv_end))
            break;
        /* The head is read no further than its buffer holds, so that the
         * body bytes after it are not lost. */
        int want = kTlsReadSize;
        if (c->conn_state == HTTP_WAIT_HEAD) {
            const zv_http_buffer_t *hb = c->response_state.state_buf;
            want = kHeadBufferSize - (hb != nullptr ? hb->len : 0);
            if (want <= 0)
                break; /* a head beyond the buffer: the response time-out ends it */
        }
        int n = 0;
        const clientconn::Read got = clientconn::read(&c->ssl_sess_hndl, c->socket_hndl, buf, want, &n);
        if (got == clientconn::Read::WouldBlock)
            break;
        if (got == clientconn::Read::Ended) {
            peerEnded = true;
            break;
        }
        if (got == clientconn::Read::Error) {
            ZV_LOG("body recv faild");
            fail(c, ZV_HTTP_ERR_READ);
            break;
        }
        const bool head = c->conn_state == HTTP_WAIT_HEAD;
        if (head)
            startResponseTimer(c);
        else
            stopResponseTimer(c);
        const int rc = head ? takeHeadBytes(c, buf, n) : takeBodyBytes(c, buf, n);
        if (rc != 0) {
            ZV_LOG("body recv faild");
            fail(c, rc);
            break;
        }
        completeIfDone(c);
    }
    free(buf);
    return peerEnded && c->socket_hndl != 0;
}

/* The peer's end of the connection, after what came with it was read. */
void peerClosed(zv_http_client_t *c)
{
    if (c->response_timer != nullptr) {
        osiTimerStop(c->response_timer);
        osiTimerDelete(c->response_timer);
        c->response_timer = nullptr;
    }
    switch (c->conn_state) {
    case HTTP_TLS:
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TLS);
        closeWith(c, ZV_HTTP_CLOSE_ERROR);
        break;
    case HTTP_RECV_BODY:
        closeWith(c, bodyEndsAtClose(c) ? ZV_HTTP_CLOSE_COMPLETE : ZV_HTTP_CLOSE_ERROR);
        break;
    case HTTP_CLOSING:
        tcpClose(c);
        break;
    default:
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_CLOSED);
        closeWith(c, ZV_HTTP_CLOSE_ERROR);
        break;
    }
}

void onSocketEvent(zv_http_client_t *c, int event, int code)
{
    if (c->socket_hndl == 0)
        return;
    if (event == ZV_SOCKET_EVENT_CONNECT) {
        if (c->conn_state != HTTP_CONNECTING)
            return;
        resetResponse(c);
        if (code != 0) {
            report(c, ZV_HTTP_EVT_CONNECTED, ZV_HTTP_ERR_CONNECT);
            zv_socket_close(c->socket_hndl);
            c->socket_hndl = 0;
            c->conn_state = HTTP_IDLE;
            report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_CONNECT);
            return;
        }
        c->conn_state = HTTP_CONNECTED;
        zv_socket_add_monitor_ex(c->socket_hndl, 1); /* the answer, or the peer's close */
        startResponseTimer(c);
        if (c->access_url.scheme == 1) {
            c->conn_state = HTTP_TLS;
            tlsStep(c);
        } else {
            report(c, ZV_HTTP_EVT_CONNECTED, 0);
            afterSend(c, sendRequest(c));
        }
        return;
    }
    if (event == ZV_SOCKET_EVENT_READ) {
        if (c->conn_state == HTTP_TLS)
            tlsStep(c);
        else if (tcpRecv(c))
            peerClosed(c);
        return;
    }
    if (event == ZV_SOCKET_EVENT_WRITE) {
        if (c->conn_state == HTTP_TLS) {
            tlsStep(c);
        } else if (c->conn_state == HTTP_SEND_HEAD || c->conn_state == HTTP_SEND_BODY ||
                   c->conn_state == HTTP_WAIT_HEAD) {
            int rc = sendQueued(c);
            if (rc == 0 && c->conn_state == HTTP_SEND_HEAD)
                c->conn_state = HTTP_SEND_BODY;
            if (rc == 0 && c->conn_state == HTTP_SEND_BODY)
                rc = sendBody(c);
            afterSend(c, rc);
        }
        return;
    }
    if (event == ZV_SOCKET_EVENT_CLOSE) {
        if (c->conn_state == HTTP_WAIT_HEAD || c->conn_state == HTTP_RECV_BODY)
            tcpRecv(c); /* what came with the close first */
        if (c->socket_hndl != 0)
            peerClosed(c);
    }
}

/* ---- the packet-data context and the resolver ---- */

void zv_http_client_dns_found(const char *, uint32_t, const ip_addr_t *ipaddrs, void *arg)
{
    clientconn::postAnswer(clientconn::WhenFull::Wait, s_http_task_id, kEvDns, arg, ipaddrs);
}

void resolve(zv_http_client_t *c)
{
    const zv_httpreq_option_t &o = c->request_option;
    if (clientconn::contextDown(o.sim_id, o.pdp_cid)) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_PDP_DOWN);
        return;
    }
    const clientconn::Resolve rc = clientconn::resolve(o.sim_id, o.pdp_cid, c->access_url.host, zv_http_client_dns_found,
                                                 reinterpret_cast<void *>(intptr_t(c->client_index)), &c->remote_addr);
    if (rc == clientconn::Resolve::Found) {
        post(kEvConnect, uint32_t(c->client_index));
    } else if (rc == clientconn::Resolve::Failed) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_DNS);
    }
}

void onPdpIndication(const osiEvent_t &ev)
{
    for (int index = 1; index <= ZV_HTTP_CLIENT_MAX; index++) {
        zv_http_client_t *c = lockedClient(index);
        if (c == nullptr)
            continue;
        const zv_httpreq_option_t &o = c->request_option;
        if (c->pdp_listen != 0 && c->conn_state == HTTP_WAIT_NET &&
            uint32_t(o.sim_id << 5 | o.pdp_cid) == ev.param1) {
            if (ev.param3 != 0 && ev.param2 == ZORV_DATACALL_ACT_RSP_IND && c->pdp_listen == 1) {
                c->pdp_listen = 6;
                resolve(c);
            } else if (ev.param3 != 0 && ev.param2 == ZORV_DATACALL_DEACT_RSP_IND) {
                c->pdp_listen = 0;
                post(kEvAbort, uint32_t(index), ZV_HTTP_CLOSE_ERROR);
            } else if (ev.param3 == 0) {
                ZV_LOG("net down");
                c->pdp_listen = 0;
                if (ev.param2 == ZORV_DATACALL_ACT_RSP_IND) {
                    c->conn_state = HTTP_IDLE;
                    report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_PDP_DOWN);
                } else if (ev.param2 == ZORV_DATACALL_PDP_DEACTIVE_IND) {
                    post(kEvAbort, uint32_t(index), ZV_HTTP_CLOSE_ERROR);
                }
            }
        }
        osiMutexUnlock(c->lock);
    }
}

void onDnsAnswer(zv_http_client_t *c, ip_addr_t *addr)
{
    if (c->conn_state != HTTP_WAIT_NET)
        return;
    if (addr == nullptr) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_DNS);
        return;
    }
    ip_addr_copy(c->remote_addr, *addr);
    tcpConnect(c);
}

void onAbort(zv_http_client_t *c, int reason)
{
    c->reset_reason = reason;
    const int code = reason == ZV_HTTP_CLOSE_TIMEOUT ? ZV_HTTP_ERR_TIMEOUT : ZV_HTTP_ERR_CLOSED;
    if (c->conn_state >= HTTP_CONNECTING) {
        if (c->conn_state == HTTP_CLOSING)
            return;
        if (c->conn_state <= HTTP_WAIT_HEAD)
            report(c, ZV_HTTP_EVT_RESULT, code);
        closeWith(c, reason);
        return;
    }
    if (c->conn_state == HTTP_WAIT_NET) {
        report(c, ZV_HTTP_EVT_RESULT, code);
        int r = reason;
        report(c, ZV_HTTP_EVT_CLOSED, 0, &r);
        c->reset_reason = 0;
        c->conn_state = HTTP_IDLE;
    }
}

void freeClient(zv_http_client_t *c);

void zv_http_service_task(void *)
{
    if (!clientconn::listenToDataCalls()) {
        ZV_LOG("register fail");
        s_http_task_id = nullptr;
        osiThreadExit();
    }
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        if (ev.id == ZORV_TCPIP_APP_PDP_EVT_IND) {
            onPdpIndication(ev);
            continue;
        }
        if (ev.id == kEvFree) {
            freeClient(reinterpret_cast<zv_http_client_t *>(uintptr_t(ev.param2)));
            continue;
        }
        zv_http_client_t *c = lockedClient(int(ev.param1));
        if (c == nullptr) {
            if (ev.id == kEvDns)
                free(reinterpret_cast<void *>(uintptr_t(ev.param2)));
            continue;
        }
        switch (ev.id) {
        case kEvConnect:
            if (c->conn_state == HTTP_WAIT_NET)
                tcpConnect(c);
            break;
        case kEvAbort:
            onAbort(c, int(ev.param2));
            break;
        case kEvSocket:
            onSocketEvent(c, int(ev.param2), int(ev.param3));
            break;
        case kEvDns:
            onDnsAnswer(c, reinterpret_cast<ip_addr_t *>(uintptr_t(ev.param2)));
            free(reinterpret_cast<void *>(uintptr_t(ev.param2)));
            break;
        default:
            break;
        }
        osiMutexUnlock(c->lock);
    }
}

void freeClient(zv_http_client_t *c)
{
    osiMutexLock(g_http_list_lock);
    c->list.prev->next = c->list.next;
    c->list.next->prev = c->list.prev;
    osiMutexUnlock(g_http_list_lock);
    osiMutexLock(c->lock);
    freeUrl(c->access_url);
    setDefaults(c);
    freeResponse(c);
    freeBufferList(&c->ul_buf);
    freeBufferList(&c->dl_buf);
    if (c->response_timer != nullptr)
        osiTimerDelete(c->response_timer);
    osiSemaphoreDelete(c->close_semp);
    osiMutexUnlock(c->lock);
    osiMutexDelete(c->lock);
    free(c);
}

} // namespace

extern "C" {

void zv_http_service_start(void)
{
    if (s_http_task_id != nullptr)
        return;
    if (!http_cli_list_ready) {
        g_active_http_cli_list.next = g_active_http_cli_list.prev = &g_active_http_cli_list;
        g_http_list_lock = osiMutexCreate();
        http_cli_list_ready = g_http_list_lock != nullptr;
    }
    if (!http_cli_list_ready)
        return;
    s_http_task_id = osiThreadCreate("ZhttpServ", zv_http_service_task, nullptr, 24, 20480, 32);
    if (s_http_task_id == nullptr)
        ZV_LOG("httpServ task create failed");
}

zv_http_client_t *zv_http_client_new(zv_http_client_evt_cb cb, int *err_code)
{
    int dummy = 0;
    int &err = err_code != nullptr ? *err_code : dummy;
    if (cb == nullptr) {
        err = ZV_HTTP_ERR_PARAM;
        return nullptr;
    }
    if (!http_cli_list_ready) {
        err = ZV_HTTP_ERR_GENERAL;
        return nullptr;
    }
    auto *c = static_cast<zv_http_client_t *>(calloc(1, sizeof(zv_http_client_t)));
    if (c != nullptr) {
        c->lock = osiMutexCreate();
        c->close_semp = osiSemaphoreCreate(1, 0);
    }
    if (c == nullptr || c->lock == nullptr || c->close_semp == nullptr) {
        if (c != nullptr) {
            if (c->lock != nullptr)
                osiMutexDelete(c->lock);
            if (c->close_semp != nullptr)
                osiSemaphoreDelete(c->close_semp);
        }
        free(c);
        err = ZV_HTTP_ERR_NOMEM;
        return nullptr;
    }
    c->list.next = c->list.prev = &c->list;
    c->request_option.custome_header.next = c->request_option.custome_header.prev = &c->request_option.custome_header;
    c->ul_buf.next = c->ul_buf.prev = &c->ul_buf;
    c->dl_buf.next = c->dl_buf.prev = &c->dl_buf;
    c->access_url.port = 80;
    c->event_cb = cb;
    setDefaults(c);
    osiMutexLock(g_http_list_lock);
    bool taken[ZV_HTTP_CLIENT_MAX + 1] = {};
    for (zv_http_list *l = g_active_http_cli_list.next; l != &g_active_http_cli_list; l = l->next)
        taken[clientOf(l)->client_index] = true;
    for (int i = 1; i <= ZV_HTTP_CLIENT_MAX && c->client_index == 0; i++) {
        if (!taken[i])
            c->client_index = i;
    }
    if (c->client_index != 0) {
        c->list.prev = g_active_http_cli_list.prev;
        c->list.next = &g_active_http_cli_list;
        g_active_http_cli_list.prev->next = &c->list;
        g_active_http_cli_list.prev = &c->list;
    }
    osiMutexUnlock(g_http_list_lock);
    if (c->client_index == 0) {
        osiMutexDelete(c->lock);
        osiSemaphoreDelete(c->close_semp);
        free(c);
        err = ZV_HTTP_ERR_NOMEM;
        return nullptr;
    }
    err = 0;
    return c;
}

int zv_http_client_set_url(zv_http_client_t *client, const char *url, int len)
{
    if (!valid(client) || url == nullptr || len <= 0)
        return 0;
    osiMutexLock(client->lock);
    int ok = 0;
    if (!running(client) && parseUrl(client->access_url, url, len)) {
        ok = 1;
        ZV_LOG("url host:%s,port:%d", client->access_url.host, client->access_url.port);
    }
    osiMutexUnlock(client->lock);
    return ok;
}

void zv_http_client_reset_url(zv_http_client_t *client)
{
    if (!valid(client))
        return;
    osiMutexLock(client->lock);
    if (!running(client))
        freeUrl(client->access_url);
    osiMutexUnlock(client->lock);
}

int zv_http_client_set_option(zv_http_client_t *client, int opt_tag, void *opt_val)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    const int rc = setOptionLocked(client, opt_tag, opt_val);
    osiMutexUnlock(client->lock);
    return rc == ZV_HTTP_ERR_NOMEM ? rc : rc != 0 ? ZV_HTTP_ERR_PARAM : 0;
}

int zv_http_client_get_option(zv_http_client_t *client, int opt_tag, void *opt_val)
{
    if (!valid(client) || opt_val == nullptr)
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    const zv_httpreq_option_t &o = client->request_option;
    int rc = 0;
    int *out = static_cast<int *>(opt_val);
    switch (opt_tag) {
    case 1: *out = o.pdp_cid; break;
    case 2: *out = o.ssl_ctx_id; break;
    case 5: *out = o.read_header; break;
    case 6: *out = o.read_interval_tm; break;
    case 7: *out = o.http_method; break;
    case 11: *out = o.upload_length; break;
    case 13: *out = o.dload_write_mode; break;
    case 14: *out = o.closed_ind; break;
    case 15: *out = o.raw_request; break;
    case 18: *out = o.sim_id; break;
    case 19: *out = o.form_type; break;
    case 4: *static_cast<const zv_http_list **>(opt_val) = &o.custome_header; break;
    case 8: *static_cast<void **>(opt_val) = o.urc_port; break;
    case 16: *static_cast<char **>(opt_val) = o.raw_req_header_file; break;
    case 3: {
        const size_t n = strlen(o.basic_auth.username) + strlen(o.basic_auth.password) + 2;
        char *text = static_cast<char *>(malloc(n));
        if (text == nullptr) {
            rc = ZV_HTTP_ERR_NOMEM;
            break;
        }
        snprintf(text, n, "%s:%s", o.basic_auth.username, o.basic_auth.password);
        *static_cast<char **>(opt_val) = text;
        break;
    }
    default:
        break;
    }
    osiMutexUnlock(client->lock);
    return rc;
}

void zv_http_client_reset_opt(zv_http_client_t *client)
{
    if (!valid(client))
        return;
    osiMutexLock(client->lock);
    if (!running(client))
        setDefaults(client);
    osiMutexUnlock(client->lock);
}

int zv_http_client_perform(zv_http_client_t *client, int sim_id, void *urc_port)
{
    if (!valid(client) || s_http_task_id == nullptr)
        return ZV_HTTP_ERR_GENERAL;
    osiMutexLock(client->lock);
    int rc = 0;
    zv_httpreq_option_t &o = client->request_option;
    if (running(client)) {
        rc = ZV_HTTP_ERR_BUSY;
    } else if (client->conn_state == HTTP_RECV_BODY || client->conn_state == HTTP_CLOSING) {
        if (client->reset_reason == ZV_HTTP_CLOSE_OWNER || client->reset_reason == ZV_HTTP_CLOSE_NEW_REQUEST)
            rc = ZV_HTTP_ERR_BUSY;
        else if (client->conn_state == HTTP_CLOSING)
            client->reset_reason = ZV_HTTP_CLOSE_NEW_REQUEST;
        else
            post(kEvAbort, uint32_t(client->client_index), ZV_HTTP_CLOSE_NEW_REQUEST);
    } else if (client->access_url.host == nullptr || o.http_method == 0) {
        rc = ZV_HTTP_ERR_PARAM; /* no URL or method */
    } else if (formActive(client) && (rc = prepareForm(client)) != 0) {
        ZV_LOG("form not ready: %d", rc);
    } else {
        o.content_write_len = 0;
        o.content_write_end = false;
        o.sim_id = sim_id;
        o.urc_port = urc_port;
        freeBufferList(&client->dl_buf);
        client->remote_port = client->access_url.port;
        client->conn_state = HTTP_WAIT_NET;
        client->pdp_listen = 1;
        const int act = zv_datacall_pdp_active(uint8_t(sim_id), o.pdp_cid, nullptr, nullptr);
        const uint8_t state = zorv_get_datacall_status(uint8_t(sim_id), o.pdp_cid);
        if (act == 0 || state == ZV_DATACALL_ACTIVING || state == ZV_MODEM_ACTIVING) {
            ZV_LOG("pdp %d activing", o.pdp_cid);
        } else if (uint32_t(act) == ZV_DATACALL_REPEAT_ACTIVE_ERR && state == ZV_DATACALL_ACTIVED) {
            /* Already up: resolved on the service thread, as after an
             * activation it waited for. */
            post(ZORV_TCPIP_APP_PDP_EVT_IND, uint32_t(sim_id << 5 | o.pdp_cid), ZORV_DATACALL_ACT_RSP_IND, 1);
        } else {
            ZV_LOG("pdp %d failed", o.pdp_cid);
            client->pdp_listen = 0;
            client->conn_state = HTTP_IDLE;
            rc = ZV_HTTP_ERR_PDP_FAIL;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_http_client_cancel(zv_http_client_t *client, int reason)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    return post(kEvAbort, uint32_t(client->client_index), uint32_t(reason)) ? 0 : ZV_HTTP_ERR_GENERAL;
}

int zv_http_client_wait_http_close(zv_http_client_t *client)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    const bool open = client->conn_state >= HTTP_CONNECTING && client->socket_hndl != 0;
    osiMutexUnlock(client->lock);
    if (open) {
        zv_http_client_cancel(client, ZV_HTTP_CLOSE_OWNER);
        osiSemaphoreAcquire(client->close_semp);
    }
    return 0;
}

int zv_http_release_destroy(zv_http_client_t *client)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    zv_http_client_wait_http_close(client);
    if (!post(kEvFree, uint32_t(client->client_index), uint32_t(uintptr_t(client)))) {
        ZV_LOG("destroy");
        freeClient(client);
    }
    return 0;
}

bool zv_http_get_url_filename(const char *url, int url_len, char *filename, int *filename_len)
{
    if (url == nullptr || filename == nullptr || filename_len == nullptr || url_len <= 0)
        return false;
    int end = url_len;
    for (int i = 0; i < url_len; i++) {
        if (url[i] == '?' || url[i] == '#') {
            end = i;
            break;
        }
    }
    int start = end;
    while (start > 0 && url[start - 1] != '/')
        start--;
    if (start >= 2 && url[start - 2] == '/')
        start = end; /* the "//" of the scheme: no path */
    const int n = end - start;
    if (n <= 0 || n >= *filename_len) {
        ZV_LOG("len err");
        return false;
    }
    memcpy(filename, url + start, size_t(n));
    filename[n] = 0;
    *filename_len = n;
    return true;
}

} // extern "C"
