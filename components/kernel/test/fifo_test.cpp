// Byte FIFO and blocked FIFO on the simulated core.

#include <gtest/gtest.h>

#include <string.h>

#include "osi_fifo.h"
#include "sim_harness.h"

namespace {

// Runs a scenario on the simulated core and fails the test unless it finishes without a panic. The
// byte FIFO scenarios look at the returned counts, the ring's bytes and the two running counters.
// The blocked FIFO scenarios follow whole blocks through the area: a put or a put request reserves
// them, a finished request cuts them to their used size, and a get or a finished get request gives
// them back. Free space there is therefore counted in reserved bytes and not in stored ones.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

// Bytes 'a', 'b', ... from `first`.
void fillPattern(uint8_t *p, uint32_t size, uint8_t first)
{
    // The values count up by one and the buffers have at most 64 bytes, so no value appears twice
    // in one and a misplaced byte shows in the comparison.
    for (uint32_t n = 0; n < size; n++)
        p[n] = static_cast<uint8_t>(first + n);
}

TEST(FifoTest, InitRefusesMissingPieces)
{
    expectRun([] {
        osiFifo_t fifo;
        uint8_t data[4];
        EXPECT_FALSE(osiFifoInit(nullptr, data, sizeof(data)));
        EXPECT_FALSE(osiFifoInit(&fifo, nullptr, sizeof(data)));
        EXPECT_FALSE(osiFifoInit(&fifo, data, 0));
        ASSERT_TRUE(osiFifoInit(&fifo, data, sizeof(data)));
        // From here on the FIFO is valid, so the zeros come from the missing source, the zero
        // size, the missing FIFO and finally the empty ring.
        EXPECT_EQ(osiFifoPut(&fifo, nullptr, 2), 0u);
        EXPECT_EQ(osiFifoPut(&fifo, "ab", 0), 0u);
        EXPECT_EQ(osiFifoPut(nullptr, "ab", 2), 0u);
        EXPECT_EQ(osiFifoGet(&fifo, data, 2), 0u);
    });
}

TEST(FifoTest, FullEmptyAndWrapKeepByteOrder)
{
    expectRun([] {
        osiFifo_t fifo;
        uint8_t ring[8];
        ASSERT_TRUE(osiFifoInit(&fifo, ring, sizeof(ring)));
        // A put takes what fits and returns that count; the caller keeps the rest, here the last
        // two of ten bytes.
        EXPECT_EQ(osiFifoPut(&fifo, "0123456789", 10), 8u); // full at 8
        EXPECT_EQ(osiFifoPut(&fifo, "x", 1), 0u);
        EXPECT_EQ(osiFifoSpace(&fifo), 0u);

        char out[16] = {};
        EXPECT_EQ(osiFifoGet(&fifo, out, 3), 3u);
        EXPECT_EQ(memcmp(out, "012", 3), 0);

        EXPECT_EQ(osiFifoPut(&fifo, "ABCDE", 5), 3u); // wraps to the start
        // Looks into the ring itself: the three bytes went to the places that the get before had
        // freed.
        EXPECT_EQ(memcmp(ring, "ABC", 3), 0);

        memset(out, 0, sizeof(out));
        // Reads over the ring's end in one call: "34567" from places 3 to 7, then "ABC" from 0 to
        // 2.
        EXPECT_EQ(osiFifoGet(&fifo, out, 8), 8u);
        EXPECT_STREQ(out, "34567ABC");
        EXPECT_EQ(osiFifoGet(&fifo, out, 8), 0u); // empty
        EXPECT_EQ(osiFifoBytes(&fifo), 0u);
    });
}

TEST(FifoTest, CountersRunPastTheirWrap)
{
    expectRun([] {
        osiFifo_t fifo;
        // The size is deliberately no divisor of 2^32. Counters 0xffffffff and 0 both leave
        // remainder 0 when divided by 5, so a plain remainder would put two neighbouring bytes in
        // the same place.
        uint8_t ring[5];
        ASSERT_TRUE(osiFifoInit(&fifo, ring, sizeof(ring)));
        // Counters just below 2^32: used bytes stay wr - rd across the wrap.
        fifo.rd = fifo.wr = 0xfffffffeu;
        // The write counter goes from 0xfffffffe to 3, and 3 - 0xfffffffe is 5 in unsigned
        // arithmetic, so the FIFO counts as full and not as negative.
        EXPECT_EQ(osiFifoPut(&fifo, "abcde", 5), 5u);
        char out[6] = {};
        EXPECT_EQ(osiFifoGet(&fifo, out, 5), 5u);
        EXPECT_STREQ(out, "abcde");
        osiFifoReset(&fifo);
        EXPECT_EQ(fifo.rd, 0u);
        EXPECT_EQ(fifo.wr, 0u);
    });
}

// ---- blocked FIFO ----

TEST(BlockedFifoTest, CreateChecksGeometry)
{
    expectRun([] {
        // Aligned to more than the cases ask for, so that area + 2 is certain to be misaligned for
        // 4.
        alignas(16) static uint8_t area[64];
        struct Case {
            const char *name;
            void *data;
            uint32_t size, alignment, block_size, block_count;
            bool ok;
        };
        // Every refused row breaks a single rule and keeps the others. With alignment 6, for
        // instance, both 60 and 12 are multiples of it, so only the power-of-two rule can refuse
        // the row.
        const Case cases[] = {
            {"valid", area, 64, 4, 16, 4, true},
            {"block as large as the area", area, 64, 4, 64, 1, true},
            {"no data", nullptr, 64, 4, 16, 4, false},
            {"area below one block", area, 8, 4, 16, 4, false},
            {"zero alignment", area, 64, 0, 16, 4, false},
            {"zero block size", area, 64, 4, 0, 4, false},
            {"no descriptors", area, 64, 4, 16, 0, false},
            {"alignment not a power of two", area, 60, 6, 12, 4, false},
            {"misaligned data", area + 2, 60, 4, 16, 4, false},
            {"size not a multiple", area, 62, 4, 16, 4, false},
            {"block size not a multiple", area, 64, 4, 18, 4, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            osiBlockedFifo_t *f = osiBlockedFifoCreate(c.data, c.size, c.alignment, c.block_size, c.block_count);
            EXPECT_EQ(f != nullptr, c.ok);
            // Also reached with null for the rows that are refused, so deleting has to accept
            // that.
            osiBlockedFifoDelete(f);
        }
    });
}

TEST(BlockedFifoTest, PutAndGetCopyAcrossBlocks)
{
    expectRun([] {
        alignas(4) static uint8_t area[64];
        // Eight descriptors for an area of four blocks: the area runs out first, so the limits
        // seen below are those of the space.
        osiBlockedFifo_t *f = osiBlockedFifoCreate(area, sizeof(area), 4, 16, 8);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(osiBlockedFifoIsEmpty(f));
        uint8_t in[64];
        fillPattern(in, sizeof(in), 1);

        EXPECT_EQ(osiBlockedFifoPut(f, in, 10), 10u);      // one open block
        // 6 bytes complete the first block, 16 fill the second, and the last 8 leave the third
        // half full.
        EXPECT_EQ(osiBlockedFifoPut(f, in + 10, 30), 30u); // fills it, then two more
        EXPECT_EQ(osiBlockedFifoBytes(f), 40u);
        EXPECT_EQ(osiBlockedFifoSpace(f), 64u - 48u); // three whole blocks reserved
        EXPECT_EQ(osiBlockedFifoPut(f, in + 40, 30), 24u); // 8 into the third, one last block
        EXPECT_TRUE(osiBlockedFifoIsFull(f));
        EXPECT_EQ(osiBlockedFifoPut(f, in, 1), 0u);

        uint8_t out[64] = {};
        EXPECT_EQ(osiBlockedFifoGet(f, out, 20), 20u);
        EXPECT_EQ(memcmp(out, in, 20), 0);
        EXPECT_EQ(osiBlockedFifoSpace(f), 16u); // the first block went back
        // Asks for more than is left and gets the remaining 44 of the 64 bytes, so a short count
        // is no failure.
        EXPECT_EQ(osiBlockedFifoGet(f, out + 20, 64), 44u);
        EXPECT_EQ(memcmp(out, in, 64), 0);
        EXPECT_TRUE(osiBlockedFifoIsEmpty(f));
        EXPECT_EQ(osiBlockedFifoSpace(f), 64u);
        osiBlockedFifoDelete(f);
    });
}

TEST(BlockedFifoTest, ShortTailGoesToTheNewestBlockAndTheNextStartsAtTheBeginning)
{
    expectRun([] {
        // 40 bytes are two blocks of 16 and a tail of 8, which can never hold a whole block.
        alignas(4) static uint8_t area[40];
        osiBlockedFifo_t *f = osiBlockedFifoCreate(area, sizeof(area), 4, 16, 4);
        ASSERT_NE(f, nullptr);
        uint8_t in[48];
        fillPattern(in, sizeof(in), 0x10);
        EXPECT_EQ(osiBlockedFifoPut(f, in, 32), 32u); // blocks at 0 and 16; 8 bytes of tail left
        EXPECT_EQ(osiBlockedFifoPut(f, in + 32, 16), 0u); // the tail is too short, nothing released
        uint8_t out[48] = {};
        // Releases the block at the start of the area, which makes the wrap possible for the next
        // put.
        EXPECT_EQ(osiBlockedFifoGet(f, out, 16), 16u);
        EXPECT_EQ(osiBlockedFifoPut(f, in + 32, 16), 16u); // now at the beginning
        EXPECT_EQ(f->wpos, 56u);                         // 32 + tail 8 + 16
        // From the read position 16 to the write position 56 is 40, the whole area: the unusable
        // tail counts as taken.
        EXPECT_EQ(osiBlockedFifoSpace(f), 0u);
        EXPECT_EQ(memcmp(area, in + 32, 16), 0);

        EXPECT_EQ(osiBlockedFifoGet(f, out + 16, 32), 32u);
        EXPECT_EQ(memcmp(out, in, 48), 0);
        EXPECT_EQ(f->rpos, f->wpos); // the absorbed tail was released with its block
        osiBlockedFifoDelete(f);
    });
}

TEST(BlockedFifoTest, RequestsHandWholeBlocksInPlace)
{
    expectRun([] {
        alignas(4) static uint8_t area[64];
        osiBlockedFifo_t *f = osiBlockedFifoCreate(area, sizeof(area), 4, 16, 4);
        ASSERT_NE(f, nullptr);

        // Hands out the block's own memory, to be filled in place. Until osiBlockedFifoPutDone the
        // block is reserved at its full 16 bytes.
        auto *block = static_cast<uint8_t *>(osiBlockedFifoPutRequest(f, false));
        ASSERT_EQ(block, area);
        EXPECT_EQ(osiBlockedFifoPutRequest(f, false), nullptr); // one at a time
        EXPECT_EQ(osiBlockedFifoPut(f, "x", 1), 0u);           // puts wait for it
        EXPECT_TRUE(osiBlockedFifoIsEmpty(f));                  // readers skip it
        uint32_t size = 0;
        EXPECT_EQ(osiBlockedFifoGetRequest(f, &size), nullptr);
        memcpy(block, "hello", 5);
        // More than the block's 16 bytes is refused and the request stays open, as the next call
        // shows by succeeding.
        EXPECT_FALSE(osiBlockedFifoPutDone(f, 17));
        ASSERT_TRUE(osiBlockedFifoPutDone(f, 5));
        // The request is already finished, so a second call has nothing to close.
        EXPECT_FALSE(osiBlockedFifoPutDone(f, 5));
        EXPECT_EQ(osiBlockedFifoSpace(f), 64u - 8u); // cut to 5 rounded up to 4

        EXPECT_EQ(osiBlockedFifoGetRequest(f, &size), block);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(osiBlockedFifoGetRequest(f, &size), nullptr);
        char out[8] = {};
        EXPECT_EQ(osiBlockedFifoGet(f, out, 5), 0u); // gets wait for the request
        // Six of five bytes cannot be released. The refusal leaves the request open for the call
        // after it.
        EXPECT_FALSE(osiBlockedFifoGetDone(f, 6));
        // Only part of the block is consumed: the request ends, and the next one starts two bytes
        // further on with the other three.
        ASSERT_TRUE(osiBlockedFifoGetDone(f, 2));
        EXPECT_EQ(osiBlockedFifoGetRequest(f, &size), block + 2);
        EXPECT_EQ(size, 3u);
        ASSERT_TRUE(osiBlockedFifoGetDone(f, 3));
        EXPECT_TRUE(osiBlockedFifoIsEmpty(f));
        EXPECT_EQ(osiBlockedFifoSpace(f), 64u);
        // Without an open request even a release of zero bytes is refused.
        EXPECT_FALSE(osiBlockedFifoGetDone(f, 0));

        // An empty put leaves nothing behind.
        ASSERT_NE(osiBlockedFifoPutRequest(f, false), nullptr);
        ASSERT_TRUE(osiBlockedFifoPutDone(f, 0));
        EXPECT_TRUE(osiBlockedFifoIsEmpty(f));
        EXPECT_EQ(osiBlockedFifoSpace(f), 64u);
        osiBlockedFifoDelete(f);
    });
}

TEST(BlockedFifoTest, PutClosesTheBlockUnderAGetRequest)
{
    expectRun([] {
        alignas(4) static uint8_t area[64];
        osiBlockedFifo_t *f = osiBlockedFifoCreate(area, sizeof(area), 4, 16, 4);
        ASSERT_NE(f, nullptr);
        // The block has room for 11 more bytes, so a following put would normally go on filling
        // it.
        EXPECT_EQ(osiBlockedFifoPut(f, "abcde", 5), 5u);
        uint32_t size = 0;
        const void *reading = osiBlockedFifoGetRequest(f, &size);
        ASSERT_EQ(reading, area);
        EXPECT_EQ(osiBlockedFifoPut(f, "fgh", 3), 3u); // not into the block being read
        EXPECT_EQ(memcmp(area, "abcde", 5), 0);
        EXPECT_EQ(memcmp(area + 8, "fgh", 3), 0); // new block behind the closed one (5 -> 8)
        EXPECT_EQ(osiBlockedFifoBytes(f), 8u);
        ASSERT_TRUE(osiBlockedFifoGetDone(f, size));
        // Zeroed beforehand, so the three bytes read back are terminated and can be compared as a
        // string.
        char out[8] = {};
        EXPECT_EQ(osiBlockedFifoGet(f, out, sizeof(out)), 3u);
        EXPECT_STREQ(out, "fgh");
        osiBlockedFifoDelete(f);
    });
}

TEST(BlockedFifoTest, TakeLastReusesTheNewestBlock)
{
    expectRun([] {
        alignas(4) static uint8_t area[32];
        // Two blocks use up both the area and the descriptors, so after one full put nothing is
        // left for a new request.
        osiBlockedFifo_t *f = osiBlockedFifoCreate(area, sizeof(area), 4, 16, 2);
        ASSERT_NE(f, nullptr);
        uint8_t in[32];
        fillPattern(in, sizeof(in), 0x40);
        EXPECT_EQ(osiBlockedFifoPut(f, in, 32), 32u);
        EXPECT_TRUE(osiBlockedFifoIsFull(f));
        // Without permission to take the last block, a full FIFO gives null and keeps its data.
        EXPECT_EQ(osiBlockedFifoPutRequest(f, false), nullptr);
        EXPECT_EQ(osiBlockedFifoPutRequest(f, true), area + 16); // the newest block dropped
        EXPECT_EQ(osiBlockedFifoBytes(f), 16u);
        ASSERT_TRUE(osiBlockedFifoPutDone(f, 4));
        uint8_t out[32] = {};
        // 16 bytes of the first block and 4 of the reused one. Nothing was written into the reused
        // block here, so only the first 16 are compared.
        EXPECT_EQ(osiBlockedFifoGet(f, out, sizeof(out)), 20u);
        EXPECT_EQ(memcmp(out, in, 16), 0);

        // Dropping whatever is left of a block under a get request.
        EXPECT_EQ(osiBlockedFifoPut(f, in, 32), 32u);
        uint32_t size = 0;
        ASSERT_EQ(osiBlockedFifoGetRequest(f, &size), area);
        // Gives up the rest of the block without being told a size, so the second block's 16 bytes
        // remain.
        ASSERT_TRUE(osiBlockedFifoGetBlockDone(f));
        EXPECT_EQ(osiBlockedFifoBytes(f), 16u);
        osiBlockedFifoReset(f);
        EXPECT_TRUE(osiBlockedFifoIsEmpty(f));
        EXPECT_FALSE(osiBlockedFifoIsFull(f));
        EXPECT_EQ(osiBlockedFifoSpace(f), 32u);
        // After the reset, blocks are handed out from the start of the area again, although the
        // second one had still held data.
        EXPECT_EQ(osiBlockedFifoPutRequest(f, false), area);
        osiBlockedFifoDelete(f);

        // A block under a get request is never thrown away.
        osiBlockedFifo_t *one = osiBlockedFifoCreate(area, sizeof(area), 4, 32, 1);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(osiBlockedFifoPut(one, in, 32), 32u);
        ASSERT_EQ(osiBlockedFifoGetRequest(one, &size), area);
        EXPECT_EQ(osiBlockedFifoPutRequest(one, true), nullptr);
        ASSERT_TRUE(osiBlockedFifoGetDone(one, size));
        EXPECT_EQ(osiBlockedFifoPutRequest(one, true), area);
        osiBlockedFifoDelete(one);
    });
}

// A long stream through a small ring in uneven pieces comes out intact.
TEST(BlockedFifoTest, StreamSurvivesManyWraps)
{
    expectRun([] {
        alignas(8) static uint8_t area[96];
        // Four blocks of 24 bytes and six descriptors, so that full blocks meet the limit of the
        // area while blocks cut short use more descriptors.
        osiBlockedFifo_t *f = osiBlockedFifoCreate(area, sizeof(area), 8, 24, 6);
        ASSERT_NE(f, nullptr);
        static uint8_t in[4000];
        static uint8_t out[4000];
        // The n / 251 part keeps the pattern from repeating every 256 bytes, so data that comes
        // out shifted by that much does not go unnoticed.
        for (uint32_t n = 0; n < sizeof(in); n++)
            in[n] = static_cast<uint8_t>(n * 7 + n / 251);
        uint32_t put = 0;
        uint32_t got = 0;
        uint32_t step = 0;
        while (got < sizeof(in)) {
            step++;
            // Pieces from 1 to 41 bytes (14, 27 and 40 in the first three steps), so a put may
            // stay within a block or cross into others. The next line caps them at what is left of
            // the input, down to zero.
            const uint32_t want_put = (step * 13) % 41 + 1;
            const uint32_t chunk = want_put < sizeof(in) - put ? want_put : sizeof(in) - put;
            put += osiBlockedFifoPut(f, in + put, chunk);
            if (step % 3 == 0) {
                uint32_t size = 0;
                const void *p = osiBlockedFifoGetRequest(f, &size);
                if (p != nullptr) {
                    // Leaves five bytes behind where it can, for example 19 of 24, so the next
                    // read has to start inside a block. Five or fewer are taken whole, otherwise
                    // the loop would stop making progress.
                    const uint32_t take = size > 5 ? size - 5 : size;
                    memcpy(out + got, p, take);
                    got += take;
                    ASSERT_TRUE(osiBlockedFifoGetDone(f, take));
                }
            } else {
                // May ask for more than out has room for, but the FIFO only returns what was put
                // and not yet read, so got cannot pass 4000.
                got += osiBlockedFifoGet(f, out + got, (step * 7) % 29 + 1);
            }
            // Reserved bytes, including padding and a skipped tail, must never exceed the area.
            // Both positions keep counting up, so their difference is what matters, not their
            // size.
            ASSERT_LE(f->wpos - f->rpos, f->size);
            // Ends the test if the FIFO stops moving data; the loop has no other way out then.
            ASSERT_LT(step, 100000u);
        }
        EXPECT_EQ(memcmp(in, out, sizeof(in)), 0);
        osiBlockedFifoDelete(f);
    });
}

} // namespace
