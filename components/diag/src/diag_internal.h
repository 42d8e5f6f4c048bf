/* Shared by the diag channel and its command families. */
#ifndef DIAG_INTERNAL_H
#define DIAG_INTERNAL_H

#include <string.h>

#include "diag.h"
#include "osi_hdlc.h"

namespace diag {

/* The registration functions of the command families, in diagInit's order. */
void registerCommandFamilies();

/* The payload of a packet (len - 8 bytes after the head). */
inline const uint8_t *payload(const diagMsgHead_t *cmd) { return reinterpret_cast<const uint8_t *>(cmd) + 8; }
inline unsigned payloadSize(const diagMsgHead_t *cmd) { return cmd->len - DIAG_HEAD_SIZE; }
inline const uint8_t *bytes(const diagMsgHead_t *cmd) { return reinterpret_cast<const uint8_t *>(cmd); }

inline uint32_t le16(const uint8_t *p) { return p[0] | (uint32_t(p[1]) << 8); }
inline uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void putLe16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

/* Answers the head of `cmd` with another subtype and the data. */
bool answerWithSubtype(const diagMsgHead_t *cmd, uint8_t subtype, const void *data, unsigned size);

/* The packet checks of the receive step, apart from the kernel for fuzzing:
 * true when `size` bytes form a packet (at least the head, and its len). */
bool packetValid(const void *data, unsigned size);

/* Feeds received bytes to the decoder (whose buffer is `buf`, `size` bytes)
 * and hands every complete, valid packet to `deliver`; a frame without a
 * closing flag within the buffer is dropped and the decoder waits for the
 * next flag. */
typedef void (*PacketDeliver)(void *ctx, const uint8_t *packet, unsigned size);
void decodeStream(osiHdlcDecode_t *d, void *buf, unsigned size, const uint8_t *data, unsigned len,
                  PacketDeliver deliver, void *ctx);

} // namespace diag

#endif
