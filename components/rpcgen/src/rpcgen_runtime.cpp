/* The parts of the generated stubs that are the same for every call. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('R', 'P', 'C', 'G')

#include "rpcgen_runtime.h"

#include "osi_trace.h"

namespace rpcgen {

int send(rpcChannel_t *channel, uint8_t *record, uint32_t tag, uint32_t callSize, uint32_t respSize)
{
    auto *call = reinterpret_cast<rpcCallHeader_t *>(record);
    call->size = callSize;
    call->api_tag = tag;
    // The record's own address travels with the call as the place for the answer. The record must
    // therefore stay alive until rpcSendCall returns and be large enough for the bigger of call
    // and answer.
    call->caller_rsp_ptr = uint32_t(uintptr_t(record));
    call->rsp_size = uint16_t(respSize);
    return rpcSendCall(channel, record);
}

void traceTooLarge(uint32_t tag, uint64_t size)
{
    // Sizes are clamped for the 32-bit format: 0x100000000 prints as 4294967295, where a plain
    // cast would print 0.
    OSI_LOGE("RPC: call 0x%08x(%s) not sent: %u bytes exceed a message", unsigned(tag), rpcFindNameByTag(tag),
             unsigned(size > 0xffffffffu ? 0xffffffffu : size));
}

void traceServedShort(uint32_t tag, uint64_t needed, uint64_t received)
{
    OSI_LOGE("RPC: call 0x%08x(%s) from the modem not served: its blocks need %u bytes, the message holds %u",
             unsigned(tag), rpcFindNameByTag(tag), unsigned(needed > 0xffffffffu ? 0xffffffffu : needed),
             unsigned(received));
}

} // namespace rpcgen
