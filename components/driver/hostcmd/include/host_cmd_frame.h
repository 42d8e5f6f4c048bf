/* Assembly of host-command frames from a byte stream: the part of the engine
 * that sees untrusted bytes, kept apart from the kernel so that it can be fed
 * by fuzzers on its own. */
#ifndef HOST_CMD_FRAME_H
#define HOST_CMD_FRAME_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t *packet;  /* HOST_CMD_PACKET_SIZE bytes */
    uint32_t pos;     /* bytes of the frame received; 0 waits for the sync byte */
    int64_t elapsed;  /* when the frame's sync byte arrived (ms) */
} hostFrameAssembler_t;

/* Called with every complete frame whose check byte matches. */
typedef void (*hostFrameDeliver_t)(void *ctx, uint8_t *packet, unsigned size);

/* Drops a partial frame older than the time-out, then takes the bytes;
 * `now` is the up-time in ms. */
void hostFramePush(hostFrameAssembler_t *a, const uint8_t *data, unsigned size, int64_t now,
                   hostFrameDeliver_t deliver, void *ctx);
/* XOR of `size` bytes. */
uint8_t hostFrameCheck(const uint8_t *data, unsigned size);

OSI_EXTERN_C_END

#endif
