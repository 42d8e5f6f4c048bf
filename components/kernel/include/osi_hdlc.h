/* HDLC-like byte framing: 0x7E, the payload with 0x7E and 0x7D escaped as
 * 0x7D followed by the byte XOR 0x20, 0x7E. No checksum at this layer.
 * The decoder is fed any amount of bytes and stops at each complete packet
 * until the owner fetches it. */
#ifndef OSI_HDLC_H
#define OSI_HDLC_H

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

#define OSI_HDLC_FLAG 0x7e
#define OSI_HDLC_ESCAPE 0x7d
#define OSI_HDLC_ESCAPE_XOR 0x20

/* Decoder flags. */
#define OSI_HDLC_DEC_CHECK_OVERFLOW (1 << 0) /* stop on overflow instead of dropping the frame */

typedef enum {
    OSI_HDLC_DEC_ST_DECODING = 0,
    OSI_HDLC_DEC_ST_PACKET = 1,
    OSI_HDLC_DEC_ST_OVERFLOW = 2,
} osiHdlcDecodeState_t;

typedef struct osiHdlcDecode {
    void *buf;
    uint32_t size;
    uint32_t len; /* bytes decoded into buf */
    uint16_t flags;
    uint16_t state; /* internal state */
} osiHdlcDecode_t;

/* False for NULL. The decoder searches for a frame start. */
bool osiHdlcDecodeInit(osiHdlcDecode_t *d, void *buf, uint32_t size, uint16_t flags);
/* A new buffer already holding `len` bytes (false for NULL buf or size < len);
 * searching again with `resync`, else decoding on inside the frame. */
bool osiHdlcDecodeResetBuf(osiHdlcDecode_t *d, void *buf, uint32_t size, uint32_t len, bool resync);
/* Bytes consumed, up to and including the flag that closes a packet; -1 for
 * NULL data; 0 for size 0 or while a packet or an overflow is pending. */
int osiHdlcDecodePush(osiHdlcDecode_t *d, const void *data, uint32_t size);
osiHdlcDecodeState_t osiHdlcDecodeGetState(osiHdlcDecode_t *d);
/* {buf, len} of the complete packet, {buf, 0} when there is none. Fetching
 * continues inside a frame: the closing flag opens the next one. */
osiBuffer_t osiHdlcDecodeFetchPacket(osiHdlcDecode_t *d);

/* Bytes written to / needed for the frame of one buffer, or of several
 * buffers concatenated; -1 for NULL. */
int osiHdlcEncode(void *dst, const void *data, uint32_t size);
int osiHdlcEncodeMulti(void *dst, const osiBuffer_t *bufs, uint32_t count);
int osiHdlcEncodeLen(const void *data, uint32_t size);
int osiHdlcEncodeMultiLen(const osiBuffer_t *bufs, uint32_t count);

OSI_EXTERN_C_END

#endif
