// Protocol-buffer helpers over nanopb, with a message described by hand
// (no generator needed): field 1 bytes, field 2 repeated uint32.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "calclib_pb.h"

namespace {

// Holds no field data, only a function and an argument for each field, which the tests set before
// encoding or decoding.
struct TestMsg {
    pb_callback_t name;
    pb_callback_t values;
};

// nanopb expands this list with its own X to build the descriptor; the last value in each row is
// the field number on the wire.
#define TestMsg_FIELDLIST(X, a)                  \
    X(a, CALLBACK, SINGULAR, BYTES, name, 1)     \
    X(a, CALLBACK, REPEATED, UINT32, values, 2)
// This default handler calls the function stored in the message's own pb_callback_t.
#define TestMsg_CALLBACK pb_default_field_callback
#define TestMsg_DEFAULT NULL

} // namespace

// Defines TestMsg_msg, the descriptor that the tests pass to pbEncodeToMem and pb_decode.
PB_BIND(TestMsg, TestMsg, AUTO)

namespace {

using Bytes = std::vector<uint8_t>;

bool encodeValue(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx)
{
    // Writes the value alone, since pbEncArrayCallback has already written the tag.
    return pb_encode_varint(stream, static_cast<const uint32_t *>(param->data)[idx]);
}

bool decodeValue(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx)
{
    // nanopb decodes a varint into 64 bits; the value is narrowed when it is stored.
    uint64_t value;
    if (!pb_decode_varint(stream, &value))
        return false;
    static_cast<uint32_t *>(param->data)[idx] = static_cast<uint32_t>(value);
    return true;
}

// name "ab", values 1 and 300: 0A 02 61 62, then 10 01 and 10 AC 02.
const Bytes kEncoded = {0x0A, 0x02, 'a', 'b', 0x10, 0x01, 0x10, 0xAC, 0x02};

TEST(PbHelperTest, EncodesStringsAndArraysToMemory)
{
    const uint32_t values[] = {1, 300};
    pbStringEncodeParam_t name = {"ab", 2};
    pbArrayEncodeParam_t array = {values, 2, encodeValue};
    TestMsg msg = {};
    msg.name.funcs.encode = pbEncStringCallback;
    msg.name.arg = &name;
    msg.values.funcs.encode = pbEncArrayCallback;
    msg.values.arg = &array;

    // With no buffer the call only measures, so a size of 0 is no error.
    EXPECT_EQ(pbEncodeToMem(&TestMsg_msg, &msg, nullptr, 0), static_cast<int>(kEncoded.size()));
    // The filler shows whether anything was written past the encoded bytes.
    Bytes buf(32, 0xEE);
    ASSERT_EQ(pbEncodeToMem(&TestMsg_msg, &msg, buf.data(), buf.size()), static_cast<int>(kEncoded.size()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + kEncoded.size()), kEncoded);
    EXPECT_EQ(buf[kEncoded.size()], 0xEE);
    EXPECT_EQ(pbEncodeToMem(&TestMsg_msg, &msg, buf.data(), kEncoded.size() - 1), -1);

    // Fails at the second element, so even the measuring pass returns -1.
    array.encode = [](pb_ostream_t *, const pbArrayEncodeParam_t *, uint32_t idx) { return idx == 0; };
    EXPECT_EQ(pbEncodeToMem(&TestMsg_msg, &msg, nullptr, 0), -1);
}

TEST(PbHelperTest, DecodesIntoCallerBuffers)
{
    // The zero fill supplies the terminator for EXPECT_STREQ, as the callback stores only the two
    // bytes.
    char name[4] = {};
    uint32_t values[2] = {};
    pbStringDecodeParam_t name_param = {name, sizeof(name)};
    pbArrayDecodeParam_t array = {values, 2, 0, decodeValue};
    TestMsg msg = {};
    msg.name.funcs.decode = pbDecStringCallback;
    msg.name.arg = &name_param;
    msg.values.funcs.decode = pbDecArrayCallback;
    msg.values.arg = &array;
    pb_istream_t in = pb_istream_from_buffer(kEncoded.data(), kEncoded.size());
    ASSERT_TRUE(pb_decode(&in, &TestMsg_msg, &msg));
    EXPECT_STREQ(name, "ab");
    EXPECT_EQ(array.idx, 2u);
    EXPECT_EQ(values[0], 1u);
    EXPECT_EQ(values[1], 300u);

    // A string longer than its buffer, and more elements than room, fail.
    name_param.cnt = 1;
    // idx still holds 2 from the first decode; resetting it leaves the short name buffer as the
    // only cause of failure.
    array.idx = 0;
    in = pb_istream_from_buffer(kEncoded.data(), kEncoded.size());
    EXPECT_FALSE(pb_decode(&in, &TestMsg_msg, &msg));
    name_param.cnt = sizeof(name);
    array.idx = 0;
    // The first value is stored and moves idx to 1, which equals cnt, so the second is refused.
    array.cnt = 1;
    in = pb_istream_from_buffer(kEncoded.data(), kEncoded.size());
    EXPECT_FALSE(pb_decode(&in, &TestMsg_msg, &msg));
}

} // namespace
