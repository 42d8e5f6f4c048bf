/* Lookups in the generated tables, event unpacking and the liveness call. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('R', 'P', 'C', ' ')

#include <string.h>

#include "osi_api.h"
#include "rpc_channel.h"

namespace {

/* Binary search over rows sorted by ascending unsigned key. */
template <typename Row, uint32_t Row::*kKey>
const Row *findRow(const Row *rows, unsigned count, uint32_t key)
{
    unsigned low = 0, high = count;
    while (low < high) {
        const unsigned mid = low + (high - low) / 2;
        const uint32_t at = rows[mid].*kKey;
        if (at == key)
            return &rows[mid];
        if (at < key)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

} // namespace

rpcApiFunction_t rpcFindFunctionByTag(uint32_t tag)
{
    const rpcApiEntry_t *row = findRow<rpcApiEntry_t, &rpcApiEntry_t::tag>(gRpcApiTable, gRpcApiTableSize, tag);
    return row != nullptr ? row->function : nullptr;
}

rpcEventUnpack_t rpcFindEventUnpacker(uint32_t tag)
{
    const rpcEventUnpacker_t *row =
        findRow<rpcEventUnpacker_t, &rpcEventUnpacker_t::id>(gRpcEventRecvTable, gRpcEventRecvTableSize, tag);
    return row != nullptr ? row->unpack : nullptr;
}

const char *rpcFindNameByTag(uint32_t tag)
{
    const rpcApiName_t *row = findRow<rpcApiName_t, &rpcApiName_t::tag>(gApiNameTable, gApiNameTableSize, tag);
    return row != nullptr ? row->name : "";
}

bool rpcUnpackPointerEvent(rpcEventHeader_t *event, uint32_t ptr1_size, uint32_t ptr2_size)
{
    /* 24 + both blocks, rounded up to 8; computed wide, the sizes come from the modem. */
    const uint64_t expected = (uint64_t(ptr1_size) + ptr2_size + 31u) & ~uint64_t(7);
    if (event->size != expected) {
        OSI_LOGE("RPC: event %u of %u bytes does not hold blocks of %u and %u bytes", unsigned(event->id),
                 unsigned(event->size), unsigned(ptr1_size), unsigned(ptr2_size));
        return false;
    }
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(event) + sizeof(rpcEventHeader_t);
    void *block1 = nullptr;
    void *block2 = nullptr;
    if (ptr1_size != 0 && (block1 = osiMalloc(ptr1_size)) == nullptr)
        return false;
    if (ptr2_size != 0 && (block2 = osiMalloc(ptr2_size)) == nullptr) {
        osiFree(block1);
        return false;
    }
    if (block1 != nullptr) {
        memcpy(block1, payload, ptr1_size);
        event->par1 = uint32_t(uintptr_t(block1));
    }
    if (block2 != nullptr) {
        memcpy(block2, payload + ptr1_size, ptr2_size);
        event->par2 = uint32_t(uintptr_t(block2));
    }
    return true;
}

void RPC_rpcHelloOnAP(void *in, void *out)
{
    (void)in;
    const uint32_t answer = RPC_HELLO_ON_AP_ANSWER;
    memcpy(out, &answer, sizeof answer);
}
