/* Fuzz target of the two frame parsers that read what a host tool sends on
 * the debug ports: the diag channel's HDLC decoding with its packet check,
 * and the host-command frame assembly. The first input byte picks the parser,
 * the piece size and (for diag) a small or the full receive buffer, so that
 * overflow and resynchronisation are reached; the rest is the byte stream. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../src/diag_internal.h"
#include "drv_host_cmd.h"
#include "host_cmd_frame.h"

namespace {

void fail(const char *what)
{
    fprintf(stderr, "frame fuzz: %s\n", what);
    abort();
}

struct DiagSeen {
    const uint8_t *buf;
    unsigned size;
};

void diagDeliver(void *ctx, const uint8_t *packet, unsigned size)
{
    auto *seen = static_cast<DiagSeen *>(ctx);
    diagMsgHead_t head;
    if (size < DIAG_HEAD_SIZE || size > seen->size || packet < seen->buf || packet + size > seen->buf + seen->size)
        fail("diag packet outside the receive buffer");
    memcpy(&head, packet, sizeof(head));
    if (head.len != size)
        fail("diag packet with a len that is not its size");
}

void hostDeliver(void *, uint8_t *packet, unsigned size)
{
    if (size < 5 || size > HOST_CMD_PACKET_SIZE || packet[0] != HOST_CMD_SYNC)
        fail("host frame of a bad size");
    unsigned len = (unsigned(packet[1]) << 8) | packet[2];
    if (len + 4 != size || len > HOST_CMD_MAX_LEN)
        fail("host frame length disagrees");
    if (hostFrameCheck(&packet[3], len) != packet[size - 1])
        fail("host frame with a bad check byte delivered");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t sel = data[0];
    const uint8_t *stream = data + 1;
    const size_t len = size - 1;
    const unsigned piece = 1 + (sel >> 3) % 40;
    if ((sel & 1) == 0) {
        static std::vector<uint8_t> big(DIAG_INBUF_SIZE);
        uint8_t small[24];
        bool use_small = (sel & 2) != 0;
        uint8_t *buf = use_small ? small : big.data();
        unsigned buf_size = use_small ? sizeof(small) : unsigned(big.size());
        osiHdlcDecode_t d;
        osiHdlcDecodeInit(&d, buf, buf_size, OSI_HDLC_DEC_CHECK_OVERFLOW);
        DiagSeen seen{buf, buf_size};
        for (size_t at = 0; at < len; at += piece) {
            unsigned n = unsigned(len - at < piece ? len - at : piece);
            diag::decodeStream(&d, buf, buf_size, stream + at, n, diagDeliver, &seen);
        }
    } else {
        static std::vector<uint8_t> packet(HOST_CMD_PACKET_SIZE);
        hostFrameAssembler_t a = {packet.data(), 0, 0};
        int64_t now = 0;
        for (size_t at = 0; at < len; at += piece) {
            unsigned n = unsigned(len - at < piece ? len - at : piece);
            /* Time moves on by the input, across the frame time-out now and then. */
            now += (stream[at] & 0x80) != 0 ? 1200 : 1;
            hostFramePush(&a, stream + at, n, now, hostDeliver, nullptr);
            if (a.pos > HOST_CMD_PACKET_SIZE)
                fail("host assembler ran past its buffer");
        }
    }
    return 0;
}
