/* Event unpacking: private copies of the data an event points at, and who
 * frees them (see rpcEventRouter_t in rpc_channel.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('R', 'P', 'C', ' ')

#include "rpc_events.h"

#include <string.h>

#include "osi_trace.h"
#include "osi_mem.h"
#include "osi_vsmap.h"

namespace {

// Replaces an event's modem-side data with private heap copies and later tells which parameters
// are such copies, so that they can be freed. Unpacking and freeing both look up the event's id in
// one generated table, whose order by id the binary search relies on. Unpacking must run first,
// since the block rule describes an unpacked event. An id without a row passes through unchanged
// and owns nothing.
const rpcEventUnpacker_t *findUnpacker(uint32_t id)
{
    return static_cast<const rpcEventUnpacker_t *>(osiBsearchUint32(
        gRpcEventRecvTable, gRpcEventRecvTableSize, sizeof(rpcEventUnpacker_t), offsetof(rpcEventUnpacker_t, id), id));
}

void *blockOf(uint32_t param)
{
    return reinterpret_cast<void *>(uintptr_t(param));
}

} // namespace

rpcEventUnpack_t rpcFindEventUnpacker(uint32_t tag)
{
    const rpcEventUnpacker_t *row = findUnpacker(tag);
    return row != nullptr ? row->unpack : nullptr;
}

// Adding 31 covers the 24-byte header and the rounding in one step: blocks of 5 and 4 bytes give 9
// + 31 = 40, so the message must be 40 bytes.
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
    // Both blocks are allocated before either parameter is written, which leaves the event
    // untouched on failure. An empty block gets no allocation and its parameter keeps the modem's
    // value.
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
        // The second block follows the first without padding; only the message's end is rounded.
        memcpy(block2, payload + ptr1_size, ptr2_size);
        event->par2 = uint32_t(uintptr_t(block2));
    }
    return true;
}

bool rpcUnpackEventBlocks(rpcEventHeader_t *event, uint64_t ptr1_size, uint64_t ptr2_size)
{
    if (ptr1_size > RPC_EVENT_BLOCK_MAX || ptr2_size > RPC_EVENT_BLOCK_MAX) {
        OSI_LOGE("RPC: event %u announces blocks of %llu and %llu bytes, more than a message holds",
                 unsigned(event->id), (unsigned long long)ptr1_size, (unsigned long long)ptr2_size);
        return false;
    }
    return rpcUnpackPointerEvent(event, uint32_t(ptr1_size), uint32_t(ptr2_size));
}

uint32_t rpcEventBlocks(const osiEvent_t *event)
{
    const rpcEventUnpacker_t *row = findUnpacker(event->id);
    if (row == nullptr || row->blocks == nullptr)
        return 0;
    uint32_t blocks = row->blocks(event);
    // Clears the bit of a zero parameter, such as those of an event that failed to unpack, so
    // nobody takes it for a heap block.
    if (event->param1 == 0)
        blocks &= ~RPC_EVENT_BLOCK_PAR1;
    if (event->param2 == 0)
        blocks &= ~RPC_EVENT_BLOCK_PAR2;
    return blocks;
}

// The parameters keep the freed addresses, so call it once and do not use the blocks afterwards.
void rpcEventFreeBlocks(const osiEvent_t *event)
{
    const uint32_t blocks = rpcEventBlocks(event);
    if (blocks & RPC_EVENT_BLOCK_PAR1)
        osiFree(blockOf(event->param1));
    if (blocks & RPC_EVENT_BLOCK_PAR2)
        osiFree(blockOf(event->param2));
}

namespace rpc {

bool unpackEvent(rpcEventHeader_t *event)
{
    const rpcEventUnpacker_t *row = findUnpacker(event->id);
    if (row == nullptr || row->unpack == nullptr || row->unpack(event))
        return true;
    /* Its parameters are neither plain values nor private copies:
     * whoever handles it must not read or free them. */
    OSI_LOGE("RPC: event %u not unpacked, routed without its data", unsigned(event->id));
    event->par1 = 0;
    event->par2 = 0;
    // Replaces the second byte and keeps the others: 0x00120305 becomes 0x0012FF05.
    event->par3 = (event->par3 & ~0xff00u) | (uint32_t(RPC_EVENT_TYPE_UNPACK_FAILED) << 8);
    return false;
}

} // namespace rpc
