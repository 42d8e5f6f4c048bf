/* The generated tables of the channel and their lookups (pure: no kernel). */
#include <gtest/gtest.h>

#include <string.h>

#include "cfw_rpc_api.h"
#include "rpc_channel.h"

namespace {

// Neighbours are compared with a strict less-than, so a duplicate tag fails as well as a row out
// of order. Counting from 1 keeps the index i - 1 valid.
TEST(RpcTables, SortedStrictlyByTag)
{
    for (unsigned i = 1; i < gRpcApiTableSize; i++)
        EXPECT_LT(gRpcApiTable[i - 1].tag, gRpcApiTable[i].tag) << i;
    for (unsigned i = 1; i < gRpcEventRecvTableSize; i++)
        EXPECT_LT(gRpcEventRecvTable[i - 1].id, gRpcEventRecvTable[i].id) << i;
    for (unsigned i = 1; i < gApiNameTableSize; i++)
        EXPECT_LT(gApiNameTable[i - 1].tag, gApiNameTable[i].tag) << i;
    EXPECT_EQ(gRpcEventRecvTableSize, 63u) << "one unpacker row per event with pointer parameters";
}

TEST(RpcTables, EveryRowIsFound)
{
    for (unsigned i = 0; i < gRpcApiTableSize; i++)
        EXPECT_EQ(rpcFindFunctionByTag(gRpcApiTable[i].tag), gRpcApiTable[i].function) << i;
    for (unsigned i = 0; i < gRpcEventRecvTableSize; i++)
        EXPECT_EQ(rpcFindEventUnpacker(gRpcEventRecvTable[i].id), gRpcEventRecvTable[i].unpack) << i;
    for (unsigned i = 0; i < gApiNameTableSize; i++)
        EXPECT_STREQ(rpcFindNameByTag(gApiNameTable[i].tag), gApiNameTable[i].name) << i;
}

TEST(RpcTables, KnownAndUnknownTags)
{
    EXPECT_EQ(rpcFindFunctionByTag(RPC_TAG_rpcHelloOnAP), &RPC_rpcHelloOnAP);
    EXPECT_STREQ(rpcFindNameByTag(0x8A0C270Bu), "CFW_GetFreeUTI");
    EXPECT_STREQ(rpcFindNameByTag(0xE4A00223u), "CFW_ShellControl");
    EXPECT_NE(rpcFindEventUnpacker(5008), nullptr);
    /* Unknown: below, between and above every row. */
    const uint32_t unknown[] = {0, 0x8A0C270Cu, 0xFFFFFFFFu, RPC_TAG_CFW_GetFreeUTI};
    // The last tag has a name but no function here, so a row in the name table does not imply one
    // in the function table.
    for (uint32_t tag : unknown)
        EXPECT_EQ(rpcFindFunctionByTag(tag), nullptr) << std::hex << tag;
    for (uint32_t tag : {0u, 0x8A0C270Cu, 0xFFFFFFFFu}) {
        const char *name = rpcFindNameByTag(tag);
        // An unknown tag gives an empty string and not null, so callers such as the stubs' traces
        // can print the result with %s unchecked.
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "") << std::hex << tag;
    }
    // 0x8A0C270C above is one past a known tag, and 51 and 5094 are likewise ids without a row.
    // Null only means that the event has no unpacker row.
    for (uint32_t id : {0u, 51u, 5002u, 5094u, 0xFFFFFFFFu})
        EXPECT_EQ(rpcFindEventUnpacker(id), nullptr) << id;
}

TEST(RpcTables, HelloAnswer)
{
    uint32_t in = 0x12345678, out = 0;
    RPC_rpcHelloOnAP(&in, &out);
    EXPECT_EQ(out, RPC_HELLO_ON_AP_ANSWER);
}

} // namespace
