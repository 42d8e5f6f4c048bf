// The receiving half of the HTTP client: the response head (status line and
// the headers the client uses), the body plain or chunked, its delivery to
// the owner's download callback (or a queue), and when the response is
// complete. It works on bytes the service thread has read, under the
// client's lock, and never touches the network itself.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "http_client.h"

namespace http {

namespace {

bool startsWithNoCase(const char *text, size_t len, const char *prefix)
{
    const size_t n = strlen(prefix);
    if (len < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (tolower(uint8_t(text[i])) != tolower(uint8_t(prefix[i])))
            return false;
    }
    return true;
}

/* Decimal digits with an optional leading "-", stopping at the first other
 * character; saturates instead of overflowing. */
int decimal(const char *p, const char *end)
{
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        p++;
    }
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        if (v < INT_MAX)
            v = v * 10 + (*p - '0');
    }
    if (v > INT_MAX)
        v = INT_MAX;
    return negative ? -int(v) : int(v);
}

char *copyValue(const char *p, const char *end)
{
    const size_t n = size_t(end - p);
    auto *c = static_cast<char *>(malloc(n + 1));
    if (c != nullptr) {
        memcpy(c, p, n);
        c[n] = 0;
    }
    return c;
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307; }

void parseHeaderLine(zv_http_state_t &st, const char *line, const char *end)
{
    const size_t len = size_t(end - line);
    if (startsWithNoCase(line, len, "Content-Range: ")) {
        const char *v = line + 15;
        if (startsWithNoCase(v, size_t(end - v), "bytes ")) {
            const char *p = v + 6;
            const int start = decimal(p, end);
            const char *dash = static_cast<const char *>(memchr(p, '-', size_t(end - p)));
            const char *slash = static_cast<const char *>(memchr(p, '/', size_t(end - p)));
            if (dash != nullptr && slash != nullptr && dash < slash) {
                st.partion_dload = true;
                st.partion_dload_start = start;
                st.partion_dload_end = decimal(dash + 1, end);
                st.partion_dload_len = decimal(slash + 1, end);
            }
        }
    } else if (startsWithNoCase(line, len, "Accept-Ranges: ")) {
        st.accept_ranges = startsWithNoCase(line + 15, len - 15, "bytes") ? 1 : st.accept_ranges;
    } else if (startsWithNoCase(line, len, "Content-Length: ")) {
        st.content_length = decimal(line + 16, end);
        st.length_given = true;
    } else if (startsWithNoCase(line, len, "Connection: close")) {
        st.connection_close = true;
    } else if (startsWithNoCase(line, len, "Transfer-Encoding: ")) {
        if (startsWithNoCase(line + 19, len - 19, "chunked"))
            st.chunk_encoded = 1;
    } else if (startsWithNoCase(line, len, "Location: ")) {
        if (isRedirect(st.http_code)) {
            free(st.location);
            st.location = copyValue(line + 10, end);
        }
    } else if (startsWithNoCase(line, len, "Date: ")) {
        free(st.date);
        st.date = copyValue(line + 6, end);
    }
}

/* The status line and the header lines of head[0..headLen) (which ends in
 * the empty line); 701 for a malformed status line or a negative length. */
int parseHead(zv_http_client_t *client, const char *head, int headLen)
{
    zv_http_state_t &st = client->response_state;
    /* "HTTP/" digit "." digit, one separator character, then a status of
     * one to three digits. */
    const char *p = head;
    if (headLen < 10 || memcmp(p, "HTTP/", 5) != 0 || !isdigit(uint8_t(p[5])) || p[6] != '.' ||
        !isdigit(uint8_t(p[7])) || !isdigit(uint8_t(p[9])))
        return ZV_HTTP_ERR_GENERAL;
    int code = 0;
    for (int i = 9; i < 12 && i < headLen && isdigit(uint8_t(p[i])); i++)
        code = code * 10 + (p[i] - '0');
    st.http_code = code;
    const char *end = head + headLen;
    const char *line = static_cast<const char *>(memchr(head, '\n', size_t(headLen)));
    while (line != nullptr && ++line < end) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
        if (eol == nullptr)
            break;
        const char *stop = eol > line && eol[-1] == '\r' ? eol - 1 : eol;
        if (stop == line)
            break; /* the empty line */
        parseHeaderLine(st, line, stop);
        line = eol;
    }
    /* A length below zero says nothing about where the body ends. */
    if (st.content_length < 0)
        return ZV_HTTP_ERR_GENERAL;
    return 0;
}

/* Responses that have no body whatever their headers say: to a HEAD
 * request, 1xx, 204 and 304. */
bool hasNoBody(const zv_http_client_t *client)
{
    const int code = client->response_state.http_code;
    return client->request_option.http_method == ZV_HTTP_METHOD_HEAD || (code >= 100 && code < 200) ||
           code == 204 || code == 304;
}

bool queueData(zv_http_client_t *client, const char *data, int len)
{
    auto *b = static_cast<zv_http_buffer_t *>(calloc(1, sizeof(zv_http_buffer_t)));
    char *copy = b != nullptr ? static_cast<char *>(malloc(size_t(len))) : nullptr;
    if (copy == nullptr) {
        free(b);
        return false;
    }
    memcpy(copy, data, size_t(len));
    b->data = copy;
    b->len = len;
    b->list.prev = client->dl_buf.prev;
    b->list.next = &client->dl_buf;
    client->dl_buf.prev->next = &b->list;
    client->dl_buf.prev = &b->list;
    return true;
}

/* Hands `len` bytes to the owner: a new copy to the download callback
 * (which owns it; 1 pauses reading), or the queue (paused past 3072
 * unread bytes). An end notice has no data. */
int deliver(zv_http_client_t *client, const char *data, int len, bool end)
{
    zv_http_client_dload_data_cb cb = client->request_option.dload_write_func;
    if (cb != nullptr) {
        char *copy = nullptr;
        if (len > 0) {
            copy = static_cast<char *>(malloc(size_t(len)));
            if (copy == nullptr)
                return ZV_HTTP_ERR_NOMEM;
            memcpy(copy, data, size_t(len));
        }
        if (cb(client, copy, len, end ? 1 : 0) == 1)
            client->dload_block = true;
        return 0;
    }
    if (len > 0 && !queueData(client, data, len))
        return ZV_HTTP_ERR_NOMEM;
    zv_http_state_t &st = client->response_state;
    if (st.content_recv_len - st.content_write_len >= kQueuePauseBytes)
        client->dload_block = true;
    return 0;
}

/* Body bytes counted; a chunked body or one without a length may run past
 * what an int counts: the count stays at its top then. */
void countReceived(zv_http_state_t &st, int n)
{
    st.content_recv_len = st.content_recv_len > INT_MAX - n ? INT_MAX : st.content_recv_len + n;
}

int takePlain(zv_http_client_t *client, const char *data, int len)
{
    zv_http_state_t &st = client->response_state;
    if (st.content_length > 0 && len > st.content_length - st.content_recv_len) {
        /* Bytes past the announced length are not part of this response:
         * they are dropped, not delivered as body. */
        ZV_LOG("body longer than its length: %d bytes dropped", st.content_recv_len + len - st.content_length);
        len = st.content_length - st.content_recv_len;
    }
    countReceived(st, len);
    if (st.content_length != 0 && st.content_recv_len >= st.content_length)
        st.content_recv_end = true;
    if (len == 0 && !st.content_recv_end)
        return 0;
    return deliver(client, data, len, st.content_recv_end);
}

int hexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

constexpr int kChunkMalformed = -1;
constexpr int kChunkNoMemory = -2;

/* The chunked-body decoder over p[0..n): a state machine that carries its
 * state (and the size or the bytes still due) across reads, so that a
 * chunk's bytes go to the owner as they arrive, however large the chunk
 * says it is. It stops at the end of the body or when the owner paused
 * reading; the bytes taken, or kChunkMalformed / kChunkNoMemory. */
int decodeChunked(zv_http_client_t *client, const char *p, int n, int *delivered)
{
    zv_http_state_t &st = client->response_state;
    int i = 0;
    while (i < n && !st.content_recv_end && !client->dload_block) {
        const char c = p[i];
        switch (client->chunk_state) {
        case STATUS_CHUECK_BLOCK_LENGTH_1:
        case STATUS_CHUECK_BLOCK_LENGTH_2: {
            const int digit = hexDigit(c);
            if (digit >= 0) {
                const int64_t size = int64_t(client->chunk_left) * 16 + digit;
                if (size > INT_MAX / 2)
                    return kChunkMalformed; /* no chunk is this large */
                client->chunk_left = int(size);
                client->chunk_state = STATUS_CHUECK_BLOCK_LENGTH_2;
            } else if (c == '\r' && client->chunk_state == STATUS_CHUECK_BLOCK_LENGTH_2) {
                client->chunk_state = STATUS_CHUECK_BLOCK_LF;
            } else {
                return kChunkMalformed; /* extensions included */
            }
            i++;
            break;
        }
        case STATUS_CHUECK_BLOCK_LF:
            if (c != '\n')
                return kChunkMalformed;
            client->chunk_state = client->chunk_left != 0 ? STATUS_CHUECK_BLOCK_DATA : STATUS_CHUECK_BLOCK_FOOTER;
            i++;
            break;
        case STATUS_CHUECK_BLOCK_DATA: {
            const int take = client->chunk_left < n - i ? client->chunk_left : n - i;
            countReceived(st, take);
            if (deliver(client, p + i, take, false) != 0)
                return kChunkNoMemory;
            *delivered += take;
            client->chunk_left -= take;
            i += take;
            if (client->chunk_left == 0)
                client->chunk_state = STATUS_CHUECK_BLOCK_DATA_CR;
            break;
        }
        case STATUS_CHUECK_BLOCK_DATA_CR:
        case STATUS_CHUECK_BLOCK_FOOTER:
            if (c != '\r')
                return kChunkMalformed;
            client->chunk_state++;
            i++;
            break;
        case STATUS_CHUECK_BLOCK_DATA_LF:
            if (c != '\n')
                return kChunkMalformed;
            client->chunk_state = STATUS_CHUECK_BLOCK_LENGTH_1;
            i++;
            break;
        case STATUS_CHUECK_BLOCK_FOOTER_LF:
            if (c != '\n' || client->request_option.dload_write_func == nullptr)
                return kChunkMalformed; /* the last chunk is taken only with a download callback */
            i++;
            st.content_recv_end = true;
            deliver(client, nullptr, 0, true);
            break;
        default:
            return kChunkMalformed;
        }
    }
    return i;
}

/* Keeps data[0..len) after the bytes already kept, for the decoder to take
 * once reading goes on. */
bool keepChunkBytes(zv_http_client_t *client, const char *data, int len)
{
    char *grown = static_cast<char *>(realloc(client->chunk_data, size_t(client->chunk_len + len)));
    if (grown == nullptr)
        return false;
    memcpy(grown + client->chunk_len, data, size_t(len));
    client->chunk_data = grown;
    client->chunk_len += len;
    return true;
}

int chunkFailure(int decoded)
{
    if (decoded == kChunkNoMemory)
        return ZV_HTTP_ERR_NOMEM;
    /* What follows a broken chunk cannot be told apart from body bytes:
     * the response ends with an error rather than reading on. */
    ZV_LOG("chunk format error");
    return ZV_HTTP_ERR_GENERAL;
}

/* Chunked body bytes of one read, decoded straight from the read; only
 * what a paused delivery left of it is kept (and goes first later). */
int takeChunked(zv_http_client_t *client, const char *data, int len)
{
    int delivered = 0;
    if (client->chunk_len > 0) {
        if (len > 0 && !keepChunkBytes(client, data, len))
            return ZV_HTTP_ERR_NOMEM;
        const int used = zv_http_client_read_chunk_data(client, &delivered);
        return used < 0 ? chunkFailure(used) : 0;
    }
    const int used = decodeChunked(client, data, len, &delivered);
    if (used < 0)
        return chunkFailure(used);
    if (used < len && !client->response_state.content_recv_end && !keepChunkBytes(client, data + used, len - used))
        return ZV_HTTP_ERR_NOMEM;
    /* Bytes after the last chunk are not part of this response. */
    return 0;
}

} // namespace

void report(zv_http_client_t *client, int evt, int code, void *arg)
{
    if (client->event_cb != nullptr)
        client->event_cb(client, evt, code, arg != nullptr ? arg : &client->request_option.http_method);
}

void freeBufferList(zv_http_list *head)
{
    for (zv_http_list *l = head->next; l != head;) {
        zv_http_list *next = l->next;
        auto *b = reinterpret_cast<zv_http_buffer_t *>(l);
        free(b->data);
        free(b);
        l = next;
    }
    head->next = head->prev = head;
}

void freeResponse(zv_http_client_t *client)
{
    zv_http_state_t &st = client->response_state;
    if (st.state_buf != nullptr) {
        free(st.state_buf->data);
        free(st.state_buf);
    }
    free(st.location);
    free(st.date);
    memset(&st, 0, sizeof st);
    free(client->chunk_data);
    client->chunk_data = nullptr;
    client->chunk_len = 0;
    client->chunk_state = STATUS_CHUECK_BLOCK_LENGTH_1;
    client->chunk_left = 0;
}

void resetResponse(zv_http_client_t *client)
{
    freeResponse(client);
    client->dload_block = false;
}

int takeHeadBytes(zv_http_client_t *client, const char *data, int len)
{
    zv_http_state_t &st = client->response_state;
    if (st.state_buf == nullptr) {
        st.state_buf = static_cast<zv_http_buffer_t *>(calloc(1, sizeof(zv_http_buffer_t)));
        if (st.state_buf == nullptr)
            return ZV_HTTP_ERR_NOMEM;
        st.state_buf->data = static_cast<char *>(malloc(kHeadBufferSize + 1));
        if (st.state_buf->data == nullptr)
            return ZV_HTTP_ERR_NOMEM;
    }
    zv_http_buffer_t *b = st.state_buf;
    const int room = kHeadBufferSize - b->len;
    if (len > room) {
        /* A head that does not fit is never completed: the response time-out
         * ends the request. */
        ZV_LOG("response head beyond %d bytes", kHeadBufferSize);
        len = room;
    }
    memcpy(b->data + b->len, data, size_t(len));
    const int searchFrom = b->len > 3 ? b->len - 3 : 0;
    b->len += len;
    b->data[b->len] = 0;
    const char *found = nullptr;
    for (int i = searchFrom; i + 4 <= b->len && found == nullptr; i++) {
        if (memcmp(b->data + i, "\r\n\r\n", 4) == 0)
            found = b->data + i;
    }
    if (found == nullptr)
        return 0;
    const int headLen = int(found - b->data) + 4;
    const int rc = parseHead(client, b->data, headLen);
    if (rc != 0)
        return rc;
    st.content_recv_len = 0;
    st.content_recv_end = false;
    /* The response timer goes on over the body: a server that sends the
     * head and then nothing would otherwise hold the request for ever. */
    client->conn_state = HTTP_RECV_BODY;
    report(client, ZV_HTTP_EVT_RESULT, 0);
    if (client->request_option.read_header == 1) {
        const int d = deliver(client, b->data, headLen, false);
        if (d != 0)
            return d;
    }
    /* The head buffer goes; what followed the head is the first body. */
    zv_http_buffer_t *head = st.state_buf;
    st.state_buf = nullptr;
    int result = 0;
    const int rest = head->len - headLen;
    if (hasNoBody(client)) {
        st.content_recv_end = true;
        if (client->request_option.dload_write_func != nullptr)
            result = deliver(client, nullptr, 0, true);
    } else if (st.length_given && st.content_length == 0 && !st.chunk_encoded) {
        st.content_recv_end = true;
        result = deliver(client, nullptr, 0, true);
    } else if (rest > 0) {
        /* Without a length and not chunked, the body runs to the server's
         * close (bodyEndsAtClose): what came with the head is only its
         * start. */
        result = takeBodyBytes(client, head->data + headLen, rest);
    }
    free(head->data);
    free(head);
    return result;
}

int takeBodyBytes(zv_http_client_t *client, const char *data, int len)
{
    if (client->response_state.content_recv_end)
        return 0;
    return client->response_state.chunk_encoded ? takeChunked(client, data, len) : takePlain(client, data, len);
}

bool bodyEndsAtClose(zv_http_client_t *client)
{
    zv_http_state_t &st = client->response_state;
    if (!st.content_recv_end && !st.length_given && !st.chunk_encoded) {
        ZV_LOG("recv body complete");
        st.content_recv_end = true;
        if (st.connection_close)
            st.content_length = st.content_recv_len;
        deliver(client, nullptr, 0, true);
    }
    return st.content_recv_end;
}

} // namespace http

using namespace http;

extern "C" int zv_http_client_read_chunk_data(zv_http_client_t *client, int *block_len)
{
    *block_len = 0;
    const int used = decodeChunked(client, client->chunk_data, client->chunk_len, block_len);
    if (used <= 0)
        return used;
    memmove(client->chunk_data, client->chunk_data + used, size_t(client->chunk_len - used));
    client->chunk_len -= used;
    if (client->chunk_len == 0) {
        free(client->chunk_data);
        client->chunk_data = nullptr;
    }
    return used;
}

extern "C" int zv_http_client_getinfo(zv_http_client_t *client, int info, void *value)
{
    if (client == nullptr || client->client_index < 1 || client->client_index > ZV_HTTP_CLIENT_MAX ||
        value == nullptr)
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    int rc = 0;
    if (client->conn_state >= HTTP_WAIT_NET && client->conn_state <= HTTP_WAIT_HEAD) {
        rc = ZV_HTTP_ERR_GENERAL;
    } else {
        const zv_http_state_t &st = client->response_state;
        switch (info) {
        case ZV_HTTP_INFO_RESPONSE_CODE:
            *static_cast<int *>(value) = st.http_code;
            break;
        case ZV_HTTP_INFO_LOCATION:
            *static_cast<char **>(value) = st.location;
            break;
        case ZV_HTTP_INFO_DATE:
            *static_cast<char **>(value) = st.date;
            break;
        case ZV_HTTP_INFO_CONTENT_LEN:
            *static_cast<int *>(value) = st.content_length;
            break;
        case ZV_HTTP_INFO_CHUNK_ENCODE:
            *static_cast<int *>(value) = st.chunk_encoded;
            break;
        case ZV_HTTP_INFO_DLOAD_END:
            *static_cast<uint8_t *>(value) = st.content_recv_end ? 1 : 0;
            break;
        case ZV_HTTP_INFO_ACCEPT_RANGES:
            *static_cast<int *>(value) = st.accept_ranges;
            break;
        case ZV_HTTP_INFO_PARTION_LEN:
            *static_cast<int *>(value) = st.partion_dload_len;
            break;
        default:
            break;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}
