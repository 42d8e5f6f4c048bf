/* Fuzz target of the ping service's reply handling. The input: one byte of
 * choices (bit 0: the session is IPv6), the request in flight (identifier,
 * sequence number, send time, session id: 12 bytes), then the datagram the
 * raw socket gave (with its IP header). Whatever it holds, the handling must
 * read only inside the datagram (each is a copy of its own size, seen by the
 * sanitizers), and take it only when it holds, at its first header after the
 * IP headers, an echo reply of the session's family that carries all four
 * numbers of the request in flight. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../src/ping_message.h"

namespace {

using namespace zvping;

void fail(const char *what)
{
    fprintf(stderr, "ping reply fuzz: %s\n", what);
    abort();
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

/* The 16 bytes an echo reply to `r` starts with, its checksum aside. */
bool carries(const uint8_t *m, const EchoRequest &r)
{
    return m[0] == (r.v6 ? 129 : 0) && (m[4] << 8 | m[5]) == r.id && (m[6] << 8 | m[7]) == r.seq &&
           le32(m + 8) == r.sent_at && le32(m + 12) == r.session_id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 13)
        return 0;
    EchoRequest latest = {};
    latest.v6 = (data[0] & 1) != 0;
    latest.id = uint16_t(data[1] << 8 | data[2]);
    latest.seq = uint16_t(data[3] << 8 | data[4]);
    latest.sent_at = le32(data + 5);
    latest.session_id = le32(data + 9);
    const size_t n = size - 13;
    uint8_t *datagram = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
    memcpy(datagram, data + 13, n);

    EchoReply reply = {};
    const bool parsed = parseEchoReply(datagram, n, latest.v6, &reply);
    const bool taken = isAwaitedReply(datagram, n, latest);
    if (taken && !parsed)
        fail("a reply taken that does not parse");
    if (taken) {
        /* IPv4: right after the header its length gives; IPv6: somewhere
         * after the fixed header. */
        bool found = false;
        if (!latest.v6) {
            const size_t at = size_t(datagram[0] & 0x0F) * 4;
            found = at >= 20 && at + 16 <= n && carries(datagram + at, latest);
        } else {
            for (size_t at = 40; at + 16 <= n && !found; at += 8)
                found = carries(datagram + at, latest);
        }
        if (!found)
            fail("a reply taken without the request's numbers where they belong");
    }
    if (parsed && !taken &&
        reply.id == latest.id && reply.seq == latest.seq && reply.sent_at == latest.sent_at &&
        reply.session_id == latest.session_id)
        fail("the awaited reply refused");
    free(datagram);
    return 0;
}
