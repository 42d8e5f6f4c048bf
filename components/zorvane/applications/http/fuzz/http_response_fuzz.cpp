/* Fuzz target of the HTTP client's response reception: the input is what a
 * server sent, handed over in the pieces the input's first bytes choose,
 * the way the service thread hands over its reads (the head no further than
 * its buffer holds). Whatever it holds, the reception must read only inside
 * the bytes given, deliver no more body than a Content-Length announced,
 * give at most one end notice, report the head at most once, and free
 * everything it kept. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../src/http_client.h"

/* The kernel calls the reception makes, without a kernel. */
extern "C" void osiTraceText(unsigned, const char *, ...) {}
extern "C" bool osiTimerStop(osiTimer_t *) { return true; }
extern "C" void osiMutexLock(osiMutex_t *) {}
extern "C" void osiMutexUnlock(osiMutex_t *) {}

namespace {

struct Seen {
    long delivered = 0;
    int ends = 0;
    int heads = 0;
};

Seen gSeen;

void fail(const char *what)
{
    fprintf(stderr, "http response fuzz: %s\n", what);
    abort();
}

void onEvent(zv_http_client_t *, int evt, int code, void *)
{
    if (evt == ZV_HTTP_EVT_RESULT && code == 0)
        gSeen.heads++;
}

int onData(zv_http_client_t *, void *data, int len, unsigned char end)
{
    if (len < 0 || (len > 0 && data == nullptr))
        fail("a delivery without its bytes");
    gSeen.delivered += len;
    gSeen.ends += end && len == 0 ? 1 : 0;
    free(data);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t method = uint8_t(1 + data[0] % 5);
    const bool withCallback = (data[1] & 1) != 0;
    const size_t piece = 1 + data[2] % 97;
    data += 3;
    size -= 3;

    zv_http_client_t c;
    memset(&c, 0, sizeof c);
    c.dl_buf.next = c.dl_buf.prev = &c.dl_buf;
    c.ul_buf.next = c.ul_buf.prev = &c.ul_buf;
    c.request_option.http_method = method;
    c.request_option.dload_write_func = withCallback ? onData : nullptr;
    c.event_cb = onEvent;
    c.conn_state = HTTP_WAIT_HEAD;
    gSeen = Seen();

    /* Each piece is a copy of its own, so that a read past it is seen by the
     * sanitizers. */
    size_t at = 0;
    bool failed = false;
    while (at < size && !failed && !c.response_state.content_recv_end && !c.dload_block) {
        size_t n = size - at < piece ? size - at : piece;
        if (c.conn_state == HTTP_WAIT_HEAD) {
            const int room = http::kHeadBufferSize - (c.response_state.state_buf ? c.response_state.state_buf->len : 0);
            if (room <= 0)
                break;
            n = n < size_t(room) ? n : size_t(room);
        }
        char *copy = static_cast<char *>(malloc(n));
        memcpy(copy, data + at, n);
        const int rc = c.conn_state == HTTP_WAIT_HEAD ? http::takeHeadBytes(&c, copy, int(n))
                                                     : http::takeBodyBytes(&c, copy, int(n));
        free(copy);
        failed = rc != 0;
        at += n;
    }
    if (!failed && c.conn_state == HTTP_RECV_BODY && !c.response_state.content_recv_end)
        http::bodyEndsAtClose(&c);

    const zv_http_state_t &st = c.response_state;
    if (gSeen.heads > 1)
        fail("the head reported twice");
    if (gSeen.ends > 1)
        fail("two end notices");
    if (!st.chunk_encoded && st.content_length > 0 && gSeen.delivered > st.content_length &&
        c.request_option.read_header == 0)
        fail("more body delivered than its Content-Length");
    if (st.content_recv_len < 0)
        fail("a negative received count");
    http::freeResponse(&c);
    http::freeBufferList(&c.dl_buf);
    return 0;
}
