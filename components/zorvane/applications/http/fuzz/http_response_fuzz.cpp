/* Fuzz target of the HTTP client's response reception: the input is what a
 * server sent, handed over in the pieces the input's first bytes choose,
 * the way the service thread hands over its reads (the head no further than
 * its buffer holds). So that bodies of megabytes cost little input, the
 * byte 0xFF followed by a 24-bit big-endian count n stands for n bytes 'x'
 * (n = 0: the byte 0xFF itself). Whatever it holds, the reception must read
 * only inside the bytes given, deliver no more body than a Content-Length
 * announced and exactly the chunks' bytes of a chunked body, give at most
 * one end notice, report the head at most once, hold at any time no more
 * than one read of the body (and the queue no more than its pause allows),
 * and free everything it kept. */
#include <limits.h>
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

/* The server's bytes with the runs expanded, read piece by piece. */
class Stream {
public:
    Stream(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return at_ >= size_ && run_ == 0; }
    /* Up to `n` next bytes into `out`; how many. */
    size_t read(char *out, size_t n)
    {
        size_t got = 0;
        while (got < n && !atEnd()) {
            if (run_ > 0) {
                const size_t k = run_ < n - got ? run_ : n - got;
                memset(out + got, 'x', k);
                run_ -= k;
                got += k;
            } else if (data_[at_] == 0xFF && at_ + 4 <= size_) {
                run_ = size_t(data_[at_ + 1]) << 16 | size_t(data_[at_ + 2]) << 8 | data_[at_ + 3];
                at_ += 4;
                if (run_ == 0)
                    out[got++] = char(0xFF);
            } else {
                out[got++] = char(data_[at_++]);
            }
        }
        return got;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
    size_t run_ = 0;
};

long queuedBytes(zv_http_list *head)
{
    long n = 0;
    for (zv_http_list *l = head->next; l != head; l = l->next)
        n += reinterpret_cast<zv_http_buffer_t *>(l)->len;
    return n;
}

/* Reads of 1..97 bytes, or of 512 bytes to the 16 KiB the service thread
 * reads at most. */
size_t pieceSize(uint8_t choice) { return choice < 200 ? 1 + choice % 97 : size_t(512) << (choice % 6); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t method = uint8_t(1 + data[0] % 5);
    const bool withCallback = (data[1] & 1) != 0;
    const size_t piece = pieceSize(data[2]);
    Stream server(data + 3, size - 3);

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
    char *buf = static_cast<char *>(malloc(piece));
    bool failed = false;
    const long queueBound = http::kQueuePauseBytes + long(piece > size_t(http::kHeadBufferSize) ? piece : size_t(http::kHeadBufferSize));
    while (!server.atEnd() && !failed && !c.response_state.content_recv_end && !c.dload_block) {
        size_t n = piece;
        if (c.conn_state == HTTP_WAIT_HEAD) {
            const int room = http::kHeadBufferSize - (c.response_state.state_buf ? c.response_state.state_buf->len : 0);
            if (room <= 0)
                break;
            n = n < size_t(room) ? n : size_t(room);
        }
        n = server.read(buf, n);
        char *copy = static_cast<char *>(malloc(n));
        memcpy(copy, buf, n);
        const int rc = c.conn_state == HTTP_WAIT_HEAD ? http::takeHeadBytes(&c, copy, int(n))
                                                     : http::takeBodyBytes(&c, copy, int(n));
        free(copy);
        failed = rc != 0;
        if (c.chunk_len > (c.dload_block ? int(piece) : 0))
            fail("chunked bytes held beyond one read");
        if (queuedBytes(&c.dl_buf) > queueBound)
            fail("the queue holds more than its pause allows");
    }
    free(buf);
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
    if (st.chunk_encoded && withCallback && st.content_recv_len < INT_MAX && gSeen.delivered != st.content_recv_len)
        fail("chunked body delivered other than its chunks' bytes");
    if (st.content_recv_len < 0)
        fail("a negative received count");
    http::freeResponse(&c);
    http::freeBufferList(&c.dl_buf);
    return 0;
}
