// HDLC framing: encoder and stream decoder. Pure logic, run on the host thread.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "osi_hdlc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer allows for the worst case: two bytes per payload byte if each needs an escape, plus
// the two flags. For 7e 01 7d that is 8 bytes, of which 7 are used. A negative length turns into
// an empty frame, so the caller's comparison fails instead of resize() getting a huge size.
Bytes encode(const Bytes &payload)
{
    Bytes frame(payload.size() * 2 + 2);
    const int len = osiHdlcEncode(frame.data(), payload.data(), payload.size());
    EXPECT_EQ(len, osiHdlcEncodeLen(payload.data(), payload.size()));
    frame.resize(len < 0 ? 0 : len);
    return frame;
}

// Pushes `stream` in pieces of `piece` bytes, fetching every packet.
std::vector<Bytes> decodeAll(const Bytes &stream, size_t piece, uint32_t buf_size = 256)
{
    std::vector<uint8_t> buf(buf_size);
    osiHdlcDecode_t d;
    EXPECT_TRUE(osiHdlcDecodeInit(&d, buf.data(), buf.size(), 0));
    std::vector<Bytes> packets;
    size_t pos = 0;
    while (pos < stream.size()) {
        const uint32_t size = std::min(piece, stream.size() - pos);
        const int used = osiHdlcDecodePush(&d, stream.data() + pos, size);
        EXPECT_GE(used, 0);
        // A push stops after a closing flag, so fewer bytes than offered may be taken; the rest of
        // the piece is offered again in the next round.
        pos += used;
        // The packet has to be fetched before the next push, because a waiting packet makes push
        // take 0 bytes and pos would stop moving.
        if (osiHdlcDecodeGetState(&d) == OSI_HDLC_DEC_ST_PACKET) {
            const osiBuffer_t p = osiHdlcDecodeFetchPacket(&d);
            const auto *b = static_cast<const uint8_t *>(p.ptr);
            // Copy the bytes now: p points into buf, which the next frame overwrites.
            packets.emplace_back(b, b + p.size);
        } else {
            EXPECT_EQ(used, int(size));
        }
    }
    return packets;
}

TEST(HdlcTest, EncodeEscapesFlagAndEscapeBytes)
{
    struct Case {
        Bytes payload;
        Bytes frame;
    };
    // An escaped byte becomes 7d followed by the byte XOR 0x20, so 7e gives 7d 5e and 7d gives 7d
    // 5d. The third row holds bytes that look like the second half of an escape, and these go out
    // unchanged.
    const Case cases[] = {
        {{0x7e, 0x01, 0x7d}, {0x7e, 0x7d, 0x5e, 0x01, 0x7d, 0x5d, 0x7e}},
        {{}, {0x7e, 0x7e}},
        {{0x5e, 0x5d, 0x20}, {0x7e, 0x5e, 0x5d, 0x20, 0x7e}},
        {{0x7d, 0x7d}, {0x7e, 0x7d, 0x5d, 0x7d, 0x5d, 0x7e}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(encode(c.payload), c.frame);
    uint8_t out[4];
    EXPECT_EQ(osiHdlcEncode(nullptr, "a", 1), -1);
    EXPECT_EQ(osiHdlcEncode(out, nullptr, 1), -1);
    EXPECT_EQ(osiHdlcEncodeLen(nullptr, 1), -1);
    EXPECT_EQ(osiHdlcEncodeMultiLen(nullptr, 1), -1);
}

TEST(HdlcTest, EncodeMultiIsOneFrameOverAllBuffers)
{
    const uint8_t a[] = {0x01, 0x7e};
    const uint8_t b[] = {0x7d, 0x02};
    const osiBuffer_t bufs[] = {{(void *)a, sizeof(a)}, {nullptr, 0}, {(void *)b, sizeof(b)}};
    uint8_t out[16];
    // Two flags, two plain bytes and two escaped pairs make 8. The empty null buffer in the middle
    // adds nothing and is not an error.
    EXPECT_EQ(osiHdlcEncodeMultiLen(bufs, 3), 8);
    ASSERT_EQ(osiHdlcEncodeMulti(out, bufs, 3), 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x7e, 0x01, 0x7d, 0x5e, 0x7d, 0x5d, 0x02, 0x7e}));
}

TEST(HdlcTest, DecoderSkipsBackToBackFlagsAndStopsAtEachPacket)
{
    uint8_t buf[16];
    osiHdlcDecode_t d;
    ASSERT_TRUE(osiHdlcDecodeInit(&d, buf, sizeof(buf), 0));
    const uint8_t stream[] = {0x7e, 0x7e, 0x41, 0x7e, 0x42, 0x7e};
    // Four bytes are taken: two flags, 0x41 and the closing flag. The empty frame between the
    // first two flags yields no packet.
    EXPECT_EQ(osiHdlcDecodePush(&d, stream, sizeof(stream)), 4);
    EXPECT_EQ(osiHdlcDecodeGetState(&d), OSI_HDLC_DEC_ST_PACKET);
    EXPECT_EQ(osiHdlcDecodePush(&d, stream + 4, 2), 0); // the packet waits
    osiBuffer_t p = osiHdlcDecodeFetchPacket(&d);
    EXPECT_EQ(p.ptr, buf);
    ASSERT_EQ(p.size, 1u);
    EXPECT_EQ(buf[0], 0x41);
    // The closing flag opened the next frame.
    EXPECT_EQ(osiHdlcDecodePush(&d, stream + 4, 2), 2);
    p = osiHdlcDecodeFetchPacket(&d);
    ASSERT_EQ(p.size, 1u);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(osiHdlcDecodeFetchPacket(&d).size, 0u);
    EXPECT_EQ(osiHdlcDecodePush(&d, nullptr, 1), -1);
    EXPECT_EQ(osiHdlcDecodePush(&d, stream, 0), 0);
    EXPECT_FALSE(osiHdlcDecodeInit(&d, nullptr, 4, 0));
}

TEST(HdlcTest, GarbageBeforeTheFirstFlagIsSkipped)
{
    // The 0x7d in the garbage must not leave an escape pending, or it would alter the bytes after
    // it.
    const Bytes stream = {0x11, 0x7d, 0x22, 0x7e, 0x33, 0x7d, 0x5e, 0x7e};
    const std::vector<Bytes> packets = decodeAll(stream, stream.size());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{0x33, 0x7e}));
}

// Frames of every byte value survive the trip, whatever the push sizes.
TEST(HdlcTest, RoundTripInAnyPieces)
{
    // No empty payload is listed, since the decoder reports no packet for two adjacent flags and
    // the counts would differ.
    std::vector<Bytes> payloads = {{0x7e}, {0x7d}, {0x7e, 0x7e, 0x7d}, {0x00}};
    Bytes all(256);
    for (int n = 0; n < 256; n++)
        all[n] = static_cast<uint8_t>(255 - n);
    payloads.push_back(all);
    Bytes stream;
    for (const Bytes &p : payloads) {
        const Bytes frame = encode(p);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Pieces of one byte split each escape pair across two pushes, so the pending escape has to
    // survive between calls. The 256-byte payload also fills the default decode buffer to its last
    // byte.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), stream.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(decodeAll(stream, piece), payloads);
    }
}

TEST(HdlcTest, OverflowStopsForABiggerBufferWhenAsked)
{
    uint8_t small[2];
    uint8_t big[8];
    osiHdlcDecode_t d;
    ASSERT_TRUE(osiHdlcDecodeInit(&d, small, sizeof(small), OSI_HDLC_DEC_CHECK_OVERFLOW));
    // The third payload byte is escaped: the escape is taken, its byte is not.
    const uint8_t stream[] = {0x7e, 0x01, 0x02, 0x7d, 0x5e, 0x03, 0x7e};
    EXPECT_EQ(osiHdlcDecodePush(&d, stream, sizeof(stream)), 4);
    EXPECT_EQ(osiHdlcDecodeGetState(&d), OSI_HDLC_DEC_ST_OVERFLOW);
    EXPECT_EQ(osiHdlcDecodePush(&d, stream + 4, 3), 0);
    // A new buffer too small for the 2 bytes already decoded is refused, and the decoder can still
    // be given a larger one.
    EXPECT_FALSE(osiHdlcDecodeResetBuf(&d, big, 1, 2, false));
    // The decoded bytes are copied by hand; the 2 passed to the reset says how many the new buffer
    // already holds.
    memcpy(big, small, 2);
    ASSERT_TRUE(osiHdlcDecodeResetBuf(&d, big, sizeof(big), 2, false));
    // The pending escape outlives the buffer change, so 0x5e decodes to 0x7e.
    EXPECT_EQ(osiHdlcDecodePush(&d, stream + 4, 3), 3);
    const osiBuffer_t p = osiHdlcDecodeFetchPacket(&d);
    EXPECT_EQ(Bytes(big, big + p.size), (Bytes{0x01, 0x02, 0x7e, 0x03}));
}

TEST(HdlcTest, OverflowWithoutTheFlagDropsTheFrame)
{
    // The fifth byte does not fit in 4. The flag that ends the dropped frame also opens the one
    // holding 9.
    const Bytes stream = {0x7e, 1, 2, 3, 4, 5, 0x7e, 9, 0x7e};
    // A 4-byte buffer: the first frame is dropped, the decoder finds the next.
    const std::vector<Bytes> packets = decodeAll(stream, 3, 4);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], Bytes{9});
}

TEST(HdlcTest, ResyncSearchesForTheNextFlag)
{
    uint8_t buf[8];
    osiHdlcDecode_t d;
    ASSERT_TRUE(osiHdlcDecodeInit(&d, buf, sizeof(buf), 0));
    const uint8_t head[] = {0x7e, 0x01, 0x02};
    EXPECT_EQ(osiHdlcDecodePush(&d, head, 3), 3);
    // With true as the last argument the partial frame is given up: 0x03 is skipped as garbage and
    // decoding restarts at the 0x7e after it.
    ASSERT_TRUE(osiHdlcDecodeResetBuf(&d, buf, sizeof(buf), 0, true));
    const uint8_t rest[] = {0x03, 0x7e, 0x04, 0x7e};
    EXPECT_EQ(osiHdlcDecodePush(&d, rest, 4), 4);
    const osiBuffer_t p = osiHdlcDecodeFetchPacket(&d);
    ASSERT_EQ(p.size, 1u);
    EXPECT_EQ(buf[0], 0x04);
}

} // namespace
