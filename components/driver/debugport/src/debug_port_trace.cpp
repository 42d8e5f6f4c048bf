#include "debug_port_trace.h"

#include "osi_api.h"
#include "osi_trace.h"

namespace debugport {

namespace {
constexpr uint32_t kPacketWaitMs = 500;
constexpr uint32_t kPacketPollMs = 2;
} // namespace

bool drainTrace(ChunkWriter write, void *port)
{
    for (;;) {
        osiBuffer_t chunk = osiTraceBufFetch();
        if (chunk.size == 0)
            break;
        write(port, chunk.ptr, chunk.size);
        osiTraceBufHandled();
    }
    return osiTraceDataSize() != 0;
}

bool sendPacketInTrace(const void *data, unsigned size, void (*output)(void *port), void *port)
{
    if (!osiTraceBufPutPacket(data, size))
        return false;
    /* The sender drives the output itself: it may run on the work queue
     * that the output's work item waits on. */
    for (uint32_t waited = 0;; waited += kPacketPollMs) {
        output(port);
        if (osiTraceBufPacketFinished(data))
            return true;
        if (waited >= kPacketWaitMs)
            return false;
        osiThreadSleep(kPacketPollMs);
    }
}

} // namespace debugport
