/* Host-command frame assembly (see host_cmd_frame.h). */
#include "host_cmd_frame.h"

#include "drv_host_cmd.h"

extern "C" uint8_t hostFrameCheck(const uint8_t *data, unsigned size)
{
    uint8_t check = 0;
    for (unsigned i = 0; i < size; i++)
        check ^= data[i];
    return check;
}

extern "C" void hostFramePush(hostFrameAssembler_t *a, const uint8_t *data, unsigned size, int64_t now,
                              hostFrameDeliver_t deliver, void *ctx)
{
    // The age counts from the sync byte, not from the latest byte: at 1000 ms the frame is kept,
    // at 1001 ms it is dropped.
    if (a->pos != 0 && now - a->elapsed > HOST_CMD_FRAME_TIMEOUT_MS)
        a->pos = 0;
    for (unsigned i = 0; i < size; i++) {
        uint8_t c = data[i];
        if (a->pos == 0) {
            if (c != HOST_CMD_SYNC)
                continue;
            a->packet[a->pos++] = c;
            a->elapsed = now;
            continue;
        }
        a->packet[a->pos++] = c;
        if (a->pos < 4)
            continue;
        unsigned len = (unsigned(a->packet[1]) << 8) | a->packet[2];
        // The largest L, 8220, makes a frame of 8224 bytes, exactly the packet buffer, so this
        // test bounds all later stores.
        if (a->pos == 4 && (len > HOST_CMD_MAX_LEN || len == 0)) {
            /* L 0 would end the frame before its flow id. */
            a->pos = 0;
            continue;
        }
        if (a->pos == len + 4) {
            // Reset before delivery: the handler may build its answer in the packet, and the next
            // byte starts a new frame even when the check fails.
            a->pos = 0;
            if (c == hostFrameCheck(&a->packet[3], len))
                deliver(ctx, a->packet, len + 4);
        }
    }
}
