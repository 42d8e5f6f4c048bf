/* Fuzz target of the event unpackers: every row of the generated table with
 * any parameters the modem may put in an event, and any message size.
 *
 * Input: byte 0 picks the row, byte 1 which allocation fails (none, the
 * first, the second), bytes 2-3 the message size (24 to 1024, a multiple of
 * 8), bytes 4-15 par1, par2 and par3, bytes 16-17 the 16-bit word the fake
 * modem memory holds at kModemWord, the rest the payload after the header.
 *
 * Whatever the input, an unpacker must copy only bytes inside the message,
 * give each parameter it replaces a block of the size its rule names, say
 * through rpcEventBlocks exactly which parameters are blocks, and leave no
 * block behind when it fails; rpcEventFreeBlocks must free exactly those
 * blocks. A broken rule aborts. Built with libFuzzer or with the standalone
 * driver of unpack_fuzz_driver.cpp. */
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "../src/rpc_events.h"
#include "osi_mem.h"
#include "osi_trace.h"
#include "rpc_unpack_fuzz.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

/* The blocks the unpackers hold: address to size. */
std::map<void *, size_t> gLive;
int gAllocations = 0;
int gFailingAllocation = 0; /* 1-based; 0: none fails */
uint16_t gModemWord = 0;

uint64_t gAccepted = 0;

} // namespace

/* The firmware's allocator, traced; the chosen allocation fails. */
extern "C" void *osiMalloc(size_t size)
{
    if (++gAllocations == gFailingAllocation)
        return nullptr;
    check(size > 0 && size <= RPC_EVENT_BLOCK_MAX);
    void *block = malloc(size);
    check(block != nullptr);
    gLive[block] = size;
    return block;
}

extern "C" void osiFree(void *ptr)
{
    if (ptr == nullptr)
        return;
    auto it = gLive.find(ptr);
    check(it != gLive.end()); /* only what an unpacker allocated, once */
    gLive.erase(it);
    free(ptr);
}

extern "C" void osiTraceText(unsigned, const char *, ...) {}

/* The modem's memory holds one readable word. */
extern "C" uint64_t rpcModemHalfWord(uint64_t address)
{
    return address == kFuzzModemWordAddress ? gModemWord : RPC_MODEM_WORD_UNREADABLE;
}

uint64_t rpcUnpackFuzzAccepted(void)
{
    return gAccepted;
}

namespace {

uint32_t word(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void checkBlock(uint32_t param, const uint8_t *payload, size_t offset, size_t *used)
{
    auto it = gLive.find(reinterpret_cast<void *>(uintptr_t(param)));
    check(it != gLive.end());
    check(memcmp(it->first, payload + offset, it->second) == 0);
    *used += it->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kFuzzUnpackHeader || gRpcEventRecvTableSize == 0)
        return 0;
    const rpcEventUnpacker_t &row = gRpcEventRecvTable[data[0] % gRpcEventRecvTableSize];
    gFailingAllocation = data[1] % 3;
    gAllocations = 0;
    uint16_t sizeChoice;
    memcpy(&sizeChoice, data + 2, sizeof sizeChoice);
    memcpy(&gModemWord, data + 16, sizeof gModemWord);

    alignas(8) uint8_t message[RPC_MSG_MAX_SIZE] = {};
    auto *event = reinterpret_cast<rpcEventHeader_t *>(message);
    event->opcode = RPC_OPCODE_EVNT;
    event->size = 24u + 8u * (sizeChoice % 126u);
    event->id = row.id;
    event->par1 = word(data + 4);
    event->par2 = word(data + 8);
    event->par3 = word(data + 12);
    const size_t payload = size - kFuzzUnpackHeader;
    memcpy(message + 24, data + kFuzzUnpackHeader, payload < sizeof message - 24 ? payload : sizeof message - 24);
    const rpcEventHeader_t before = *event;

    const bool unpacked = rpc::unpackEvent(event);
    const osiEvent_t *routed = reinterpret_cast<const osiEvent_t *>(&event->id);
    const uint32_t blocks = rpcEventBlocks(routed);
    check(event->opcode == before.opcode && event->size == before.size && event->id == before.id);
    if (!unpacked) {
        check(gLive.empty()); /* a first block is freed again */
        check(event->par1 == 0 && event->par2 == 0 && blocks == 0);
        check(((event->par3 >> 8) & 0xff) == RPC_EVENT_TYPE_UNPACK_FAILED);
        check((event->par3 & ~0xff00u) == (before.par3 & ~0xff00u));
        return 0;
    }
    check(event->par3 == before.par3);
    check(gLive.size() == size_t(__builtin_popcount(blocks)));
    size_t used = 0;
    if (blocks & RPC_EVENT_BLOCK_PAR1)
        checkBlock(event->par1, message + 24, 0, &used);
    else
        check(event->par1 == before.par1);
    if (blocks & RPC_EVENT_BLOCK_PAR2)
        checkBlock(event->par2, message + 24, used, &used);
    else
        check(event->par2 == before.par2);
    /* Every copied byte lies inside the message, and the message holds
     * nothing beyond the blocks but the padding to 8. */
    check(24 + used <= event->size && event->size < 24 + used + 8);
    if (blocks != 0)
        gAccepted++;
    rpcEventFreeBlocks(routed);
    check(gLive.empty());
    return 0;
}
