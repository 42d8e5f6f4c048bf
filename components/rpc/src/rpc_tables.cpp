/* Lookups in the generated call and name tables, and the liveness call. */
#include <string.h>

#include "osi_vsmap.h"
#include "rpc_channel.h"

// Looks up functions and names by tag with a binary search, so both tables must be sorted by tag.
// An unknown tag gives a null function but still a string as name.
rpcApiFunction_t rpcFindFunctionByTag(uint32_t tag)
{
    const auto *row = static_cast<const rpcApiEntry_t *>(
        osiBsearchUint32(gRpcApiTable, gRpcApiTableSize, sizeof(rpcApiEntry_t), offsetof(rpcApiEntry_t, tag), tag));
    return row != nullptr ? row->function : nullptr;
}

const char *rpcFindNameByTag(uint32_t tag)
{
    const auto *row = static_cast<const rpcApiName_t *>(
        osiBsearchUint32(gApiNameTable, gApiNameTableSize, sizeof(rpcApiName_t), offsetof(rpcApiName_t, tag), tag));
    return row != nullptr ? row->name : "";
}

void RPC_rpcHelloOnAP(void *in, void *out)
{
    (void)in;
    const uint32_t answer = RPC_HELLO_ON_AP_ANSWER;
    // Copying bytewise needs no particular alignment of out.
    memcpy(out, &answer, sizeof answer);
}
