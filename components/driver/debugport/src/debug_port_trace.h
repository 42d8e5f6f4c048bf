/* The trace stream's way out through a debug port, shared by the port
 * drivers that carry it. */
#ifndef DEBUG_PORT_TRACE_H
#define DEBUG_PORT_TRACE_H

namespace debugport {

/* Writes bytes into the port's transmit FIFO. */
using ChunkWriter = void (*)(void *port, const void *data, unsigned size);

/* Sends what the trace buffers hold, chunk by chunk. True while records
 * still wait: they are batched, so the caller looks again later. */
bool drainTrace(ChunkWriter write, void *port);

/* Puts a packet into the trace stream and runs `output` until the packet has
 * left, for at most half a second; true when it left. */
bool sendPacketInTrace(const void *data, unsigned size, void (*output)(void *port), void *port);

} // namespace debugport

#endif
