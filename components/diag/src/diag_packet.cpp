/* The check of a received diag packet. */
#include "diag_internal.h"

namespace diag {

// Turns received bytes into checked packets: decodeStream drives the HDLC decoder and delivers
// only what packetValid accepts, so 10 bytes whose head says 12 are dropped silently.
bool packetValid(const void *data, unsigned size)
{
    if (data == nullptr || size < DIAG_HEAD_SIZE)
        return false;
    diagMsgHead_t head;
    memcpy(&head, data, sizeof(head));
    return head.len == size;
}

void decodeStream(osiHdlcDecode_t *d, void *buf, unsigned size, const uint8_t *data, unsigned len,
                  PacketDeliver deliver, void *ctx)
{
    while (len > 0) {
        int used = osiHdlcDecodePush(d, data, len);
        if (used > 0) {
            data += used;
            len -= unsigned(used);
        }
        osiHdlcDecodeState_t st = osiHdlcDecodeGetState(d);
        if (st == OSI_HDLC_DEC_ST_PACKET) {
            osiBuffer_t pkt = osiHdlcDecodeFetchPacket(d);
            if (packetValid(pkt.ptr, pkt.size))
                deliver(ctx, static_cast<const uint8_t *>(pkt.ptr), pkt.size);
            // Delivery comes first, because the reset gives buf back to the decoder.
            osiHdlcDecodeResetBuf(d, buf, size, 0, false);
        } else if (st == OSI_HDLC_DEC_ST_OVERFLOW) {
            osiHdlcDecodeResetBuf(d, buf, size, 0, true);
        } else if (used <= 0) {
            // Nothing was consumed and nothing finished, so another round would repeat this one
            // forever.
            break;
        }
    }
}

} // namespace diag
