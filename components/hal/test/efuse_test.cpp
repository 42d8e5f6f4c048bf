/* The efuse array through the cached batch interface and the raw accesses,
 * against the array model kept in a file. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hal_efuse.h"
#include "hal_mailbox.h"
#include "hal_spinlock.h"
#include "osi_api.h"
#include "osi_bitmap.h"
#include "sim_efuse.h"
#include "sim_harness.h"
#include "sim_mailbox.h"
#include "sim_spinlock.h"

namespace {

/* A fresh (blank) array in a file of its own for each test. The file's
 * path is host configuration that outlives a power-on, so the test puts the
 * one it found back: the cases share a process. */
class Efuse : public ::testing::Test {
protected:
    // The file name joins the running test's name and the process id, so tests running in parallel
    // processes never share an array. The old path has to be read before setPath replaces it.
    void SetUp() override
    {
        previousPath_ = sim::efuse::path();
        path_ = ::testing::TempDir() + "efuse_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                "_" + std::to_string(getpid()) + ".bin";
        // A file left by an earlier process with the same id would bring its programmed bits into
        // this test.
        unlink(path_.c_str());
        sim::efuse::setPath(path_);
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        sim::efuse::setPath(previousPath_);
    }

    std::string path_;
    std::string previousPath_;
};

// The value-initialised op leaves the fields not named here at zero. The pointer is stored as it
// is, so the target must outlive the halEfuseReadWrite call; a null one is passed on purpose by
// the argument test.
halEfuseReadWriteOp_t readOp(uint8_t op, uint16_t block, uint32_t *to)
{
    halEfuseReadWriteOp_t o{};
    o.op = op;
    o.block_index = block;
    o.rval = to;
    return o;
}

// Takes the value itself rather than a pointer, and leaves rval null. The block number is in units
// of the op: single block n is one 32-bit word, double block n is the pair of singles 2n and 2n +
// 1.
halEfuseReadWriteOp_t writeOp(uint8_t op, uint16_t block, uint32_t value)
{
    halEfuseReadWriteOp_t o{};
    o.op = op;
    o.block_index = block;
    o.val = value;
    return o;
}

// Runs as a batch of one, so the caller needs no halEfuseOpen or halEfuseClose around it. The
// value may come from the driver's cache instead of the array.
bool readSingle(uint16_t block, uint32_t *v)
{
    halEfuseReadWriteOp_t op = readOp(HAL_EFUSE_OP_SINGLE_READ, block, v);
    return halEfuseReadWrite(&op, 1);
}

bool readDouble(uint16_t block, uint32_t *v)
{
    halEfuseReadWriteOp_t op = readOp(HAL_EFUSE_OP_DOUBLE_READ, block, v);
    return halEfuseReadWrite(&op, 1);
}

// The kind must be one of the two write ops: any other op is handled as a read, and this op has no
// place to put a result.
bool write(uint8_t kind, uint16_t block, uint32_t value)
{
    halEfuseReadWriteOp_t op = writeOp(kind, block, value);
    return halEfuseReadWrite(&op, 1);
}

TEST_F(Efuse, TwoReadsOfTheSameBlockCostOneHardwareRead)
{
    sim::efuse::burn(20, 0x12345678);
    // The results start out opposite to what is expected, so a firmware run that never reaches the
    // assignments fails the checks instead of passing by default.
    uint32_t a = 0, b = 0, readCount = 0, openAfter = 1;
    bool ok = false, arrayOpenAfter = true;
    sim::efuse::Stats stats;
    auto r = sim::runFirmware([&] {
        halEfuseReadWriteOp_t ops[] = {readOp(HAL_EFUSE_OP_SINGLE_READ, 20, &a),
                                       readOp(HAL_EFUSE_OP_SINGLE_READ, 20, &b)};
        ok = halEfuseReadWrite(ops, 2);
        // Sampled straight after the batch and inside the run, so that no later access can add to
        // the counters.
        readCount = gEfuseCache.read_count;
        stats = sim::efuse::stats();
        arrayOpenAfter = sim::efuse::isOpen();
        openAfter = sim::mailbox::mailWord(HAL_MAILBOX_WORD_EFUSE_OPEN);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    EXPECT_EQ(a, 0x12345678u);
    EXPECT_EQ(b, 0x12345678u);
    // The driver's own count and the model's count must agree on one read: the second op was
    // answered from the cache.
    EXPECT_EQ(readCount, 1u);
    EXPECT_EQ(stats.reads, 1u);
    EXPECT_EQ(stats.enables, 1u); /* opened once for the batch */
    EXPECT_FALSE(arrayOpenAfter);
    EXPECT_EQ(openAfter, 0u);
}

// A lock word covers 32 single blocks: bit b of word w locks block 32 * w + b, so in word 1 bit 8
// gives 32 + 8 = 40 and bit 19 gives 32 + 19 = 51.
TEST_F(Efuse, ALockedBlockIsNotWritten)
{
    sim::efuse::burn(1, 1u << 8);  /* locks single block 40 */
    sim::efuse::burn(1, 1u << 19); /* locks single block 51: the upper half of double block 25 */
    bool single = true, dbl = true, neighbour = false;
    sim::efuse::Stats stats;
    auto r = sim::runFirmware([&] {
        single = write(HAL_EFUSE_OP_SINGLE_WRITE, 40, 0xff);
        dbl = write(HAL_EFUSE_OP_DOUBLE_WRITE, 25, 0xff);
        // Taken before the write to block 41, which is allowed and would make the program count
        // non-zero.
        stats = sim::efuse::stats();
        neighbour = write(HAL_EFUSE_OP_SINGLE_WRITE, 41, 0x0f);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(single);
    EXPECT_FALSE(dbl);
    EXPECT_EQ(stats.programs, 0u);
    EXPECT_EQ(stats.refused, 0u); /* refused by the driver, before the hardware */
    EXPECT_TRUE(neighbour);
    EXPECT_EQ(sim::efuse::word(40), 0u);
    // Block 50 is the unlocked lower half of double block 25. It must stay blank too: one locked
    // half refuses the whole double write.
    EXPECT_EQ(sim::efuse::word(50), 0u);
    EXPECT_EQ(sim::efuse::word(41), 0x0fu);
}

TEST_F(Efuse, RefusesBlocksOutOfRangeAndNullArguments)
{
    struct Case {
        uint8_t op;
        uint16_t block;
        bool nullValue;
        bool ok;
    };
    // The pairs sit on both sides of each limit. Double block 127 covers singles 254 and 255, the
    // last of the 256 words, so 128 is the first one refused.
    const Case cases[] = {
        {HAL_EFUSE_OP_SINGLE_READ, 255, false, true},  {HAL_EFUSE_OP_SINGLE_READ, 256, false, false},
        {HAL_EFUSE_OP_DOUBLE_READ, 127, false, true},  {HAL_EFUSE_OP_DOUBLE_READ, 128, false, false},
        {HAL_EFUSE_OP_SINGLE_WRITE, 256, false, false}, {HAL_EFUSE_OP_DOUBLE_WRITE, 128, false, false},
        {HAL_EFUSE_OP_SINGLE_READ, 3, true, false},    {HAL_EFUSE_OP_DOUBLE_READ, 3, true, false},
        {7, 255, false, true}, /* any other op reads a single block */
        {7, 256, false, false},
    };
    std::vector<bool> got;
    bool nullOps = true, rawNull = true, rawRange = true;
    auto r = sim::runFirmware([&] {
        // The vector grows while the firmware is running, so its allocations are made under the
        // host scope.
        sim::HostAllocScope host;
        for (const Case &c : cases) {
            uint32_t v;
            // Both write cases are out of range, so the value 1 is never meant to reach the array.
            halEfuseReadWriteOp_t op = c.op == HAL_EFUSE_OP_SINGLE_WRITE || c.op == HAL_EFUSE_OP_DOUBLE_WRITE
                                           ? writeOp(c.op, c.block, 1)
                                           : readOp(c.op, c.block, c.nullValue ? nullptr : &v);
            got.push_back(halEfuseReadWrite(&op, 1));
        }
        // The count stays at 1, so the refusal has to come from the null pointer and not from an
        // empty batch.
        nullOps = halEfuseReadWrite(nullptr, 1);
        // The raw reads do not open the array themselves as a batch does, hence the explicit open
        // and close around them.
        halEfuseOpen();
        rawNull = halEfuseSingleRead(1, nullptr);
        uint32_t v;
        rawRange = halEfuseDoubleRead(128, &v);
        halEfuseClose();
    });
    EXPECT_TRUE(r.finished);
    // The loop below indexes the case table by the result's position, so a differing count has to
    // end the test here.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].ok) << "case " << i;
    EXPECT_FALSE(nullOps);
    EXPECT_FALSE(rawNull);
    EXPECT_FALSE(rawRange);
}

// A fuse bit goes from 0 to 1 and never back: 0x0f followed by 0xf0 reads 0xff, and writing 0
// afterwards changes nothing.
TEST_F(Efuse, ProgrammingOnlySetsBitsAndRefreshesTheCache)
{
    uint32_t before = 1, afterFirst = 0, afterSecond = 0, afterZero = 0, dbl = 0, lowHalf = 0, highHalf = 0;
    uint32_t dblCached = 1;
    bool ok = true;
    auto r = sim::runFirmware([&] {
        // This read puts a 0 in the cache before the first write. If programming left that entry
        // alone, afterFirst would still read 0. The &= does not short-circuit, so the later steps
        // run even after a failed one.
        ok &= readSingle(50, &before);
        ok &= write(HAL_EFUSE_OP_SINGLE_WRITE, 50, 0x0f);
        ok &= readSingle(50, &afterFirst);
        ok &= write(HAL_EFUSE_OP_SINGLE_WRITE, 50, 0xf0);
        ok &= readSingle(50, &afterSecond);
        ok &= write(HAL_EFUSE_OP_SINGLE_WRITE, 50, 0);
        ok &= readSingle(50, &afterZero);

        ok &= readDouble(10, &dblCached); /* cached as 0, then written */
        ok &= write(HAL_EFUSE_OP_DOUBLE_WRITE, 10, 0xa5a50000);
        ok &= readDouble(10, &dbl);
        // Double block 10 is singles 20 and 21, and each half must hold the full 32-bit value, not
        // a part of it.
        ok &= readSingle(20, &lowHalf);
        ok &= readSingle(21, &highHalf);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(afterFirst, 0x0fu);
    EXPECT_EQ(afterSecond, 0xffu);
    EXPECT_EQ(afterZero, 0xffu);
    EXPECT_EQ(dblCached, 0u);
    EXPECT_EQ(dbl, 0xa5a50000u);
    EXPECT_EQ(lowHalf, 0xa5a50000u);
    EXPECT_EQ(highHalf, 0xa5a50000u);
}

TEST_F(Efuse, ABatchStopsAtTheFirstFailure)
{
    uint32_t a = 0;
    bool ok = true;
    auto r = sim::runFirmware([&] {
        // The middle op is out of range, between a valid read and a valid write. Block 9 staying
        // blank shows that the write was not reached, and the array must be closed again although
        // the batch failed.
        halEfuseReadWriteOp_t ops[] = {readOp(HAL_EFUSE_OP_SINGLE_READ, 9, &a),
                                       readOp(HAL_EFUSE_OP_DOUBLE_READ, 128, &a),
                                       writeOp(HAL_EFUSE_OP_SINGLE_WRITE, 9, 0x1)};
        ok = halEfuseReadWrite(ops, 3);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(ok);
    EXPECT_EQ(sim::efuse::word(9), 0u);
    EXPECT_FALSE(sim::efuse::isOpen());
}

TEST_F(Efuse, InvalidatingTheCacheReadsTheHardwareAgain)
{
    sim::efuse::burn(30, 0x11);
    uint32_t first = 0, second = 0, countBefore = 0, countAfter = 0;
    auto r = sim::runFirmware([&] {
        readSingle(30, &first);
        countBefore = gEfuseCache.read_count;
        // Burning adds to the bits already there: 0x11 | 0x22 = 0x33. It goes to the model
        // directly, so the driver's cache still holds 0x11 until it is invalidated.
        sim::efuse::burn(30, 0x22); /* the modem programmed it meanwhile */
        halEfuseCacheInvalidateAll();
        readSingle(30, &second);
        countAfter = gEfuseCache.read_count;
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(first, 0x11u);
    EXPECT_EQ(second, 0x33u);
    // Only the difference matters here, and one more hardware read is allowed for.
    EXPECT_EQ(countAfter, countBefore + 1);
}

// Each runFirmware call is a power-on of its own; the array's path stays the same across both.
TEST_F(Efuse, ProgrammedBitsSurviveAPowerCycle)
{
    bool written = false;
    uint32_t single = 0, dbl = 0, lockWord = 0;
    bool lockedWrite = true;
    auto first = sim::runFirmware([&] {
        // The lock word has to come last: bit 4 of word 3 locks block 3 * 32 + 4 = 100, and once
        // it is set the data write to block 100 would be refused.
        written = write(HAL_EFUSE_OP_SINGLE_WRITE, 100, 0xdeadbeef) && write(HAL_EFUSE_OP_DOUBLE_WRITE, 60, 0x5a) &&
                  write(HAL_EFUSE_OP_SINGLE_WRITE, 3, 1u << 4); /* locks single block 100 */
    });
    auto second = sim::runFirmware([&] {
        readSingle(100, &single);
        readDouble(60, &dbl);
        readSingle(3, &lockWord);
        // All ones would add bits to 0xdeadbeef, so only the lock bit from the first run can be
        // the reason for a refusal.
        lockedWrite = write(HAL_EFUSE_OP_SINGLE_WRITE, 100, 0xffffffff);
    });
    EXPECT_TRUE(first.finished);
    EXPECT_TRUE(second.finished);
    EXPECT_TRUE(written);
    EXPECT_EQ(single, 0xdeadbeefu);
    EXPECT_EQ(dbl, 0x5au);
    EXPECT_EQ(lockWord, 1u << 4);
    EXPECT_FALSE(lockedWrite);

    /* The file itself holds the words, little-endian. */
    FILE *f = fopen(path_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One byte more than the 256 words of 4 bytes need, so a file that is too long reads as 1025
    // and fails the size check.
    uint8_t bytes[1025];
    size_t n = fread(bytes, 1, sizeof(bytes), f);
    fclose(f);
    ASSERT_EQ(n, 1024u);
    // Block 100 starts at byte 100 * 4 = 400, lowest byte first, so 0xef comes first and 0xde is
    // at 403. Double block 60 is singles 120 and 121, at bytes 480 and 484.
    EXPECT_EQ(bytes[400], 0xef);
    EXPECT_EQ(bytes[403], 0xde);
    EXPECT_EQ(bytes[480], 0x5a); /* single 120 */
    EXPECT_EQ(bytes[484], 0x5a); /* single 121 */
}

TEST_F(Efuse, StaysEnabledWhileTheModemHasItOpen)
{
    bool openAfterClose = false, openAtEnd = true;
    uint32_t wordOpen = 0, wordAfterClose = 0;
    uint64_t enablesWhenModemFirst = 1;
    auto r = sim::runFirmware([&] {
        halEfuseOpen();
        wordOpen = sim::mailbox::mailWord(HAL_MAILBOX_WORD_EFUSE_OPEN);
        /* The modem starts using the array too. */
        sim::mailbox::setMailWord(HAL_MAILBOX_WORD_EFUSE_OPEN, wordOpen | HAL_EFUSE_OPEN_BIT_MODEM);
        // Closing clears only this side's bit. The modem's bit is still set, so the array must
        // stay on.
        halEfuseClose();
        wordAfterClose = sim::mailbox::mailWord(HAL_MAILBOX_WORD_EFUSE_OPEN);
        openAfterClose = sim::efuse::isOpen();

        /* With the modem's bit set, opening does not switch the array on
         * again (the modem did); closing leaves it to the modem. */
        uint64_t before = sim::efuse::stats().enables;
        // Counted as a difference, because the first open of this test has already added to the
        // enables.
        halEfuseOpen();
        halEfuseClose();
        enablesWhenModemFirst = sim::efuse::stats().enables - before;

        /* The modem is done: the last one out switches the array off. */
        sim::mailbox::setMailWord(HAL_MAILBOX_WORD_EFUSE_OPEN, HAL_EFUSE_OPEN_BIT_AP);
        halEfuseClose();
        openAtEnd = sim::efuse::isOpen();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(wordOpen, HAL_EFUSE_OPEN_BIT_AP);
    EXPECT_EQ(wordAfterClose, HAL_EFUSE_OPEN_BIT_MODEM);
    EXPECT_TRUE(openAfterClose);
    EXPECT_EQ(enablesWhenModemFirst, 0u);
    EXPECT_FALSE(openAtEnd);
}

TEST_F(Efuse, OpenWaitsForTheModemsLockThenSettles)
{
    constexpr int64_t kHoldUs = 300;
    int64_t openUs = 0;
    bool open = false;
    auto r = sim::runFirmware([&] {
        sim::spinlock::modemHoldFor(HAL_SPINLOCK_ID_EFUSE, 2 * kHoldUs);
        // The clock is read around halEfuseOpen alone, so the time holds the wait for the lock and
        // the settle delay but not the close.
        int64_t start = osiUpTimeUS();
        halEfuseOpen();
        openUs = osiUpTimeUS() - start;
        open = sim::efuse::isOpen();
        halEfuseClose();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(open);
    // The bounds add the wait and the settle time, since the delay follows the lock instead of
    // overlapping it; the upper one leaves 200 us of slack.
    EXPECT_GE(openUs, kHoldUs + int64_t(EFUSE_OPEN_SETTLE_US));
    EXPECT_LT(openUs, kHoldUs + int64_t(EFUSE_OPEN_SETTLE_US) + 200);
}

// A plain TEST, because the fixture would replace the default path that is checked here. It relies
// on the fixture's cases putting that path back.
TEST(EfuseModel, KeepsTheArrayUnderTheRunFolderByDefault)
{
    std::string dir = ::testing::TempDir() + "efuse_default_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The default path is relative, so the process moves into an empty folder where no earlier
    // array can be found.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    std::string defaultPath = sim::efuse::path();
    // The new folder has no run directory in it, so burning has to create that as well as the
    // file.
    sim::efuse::burn(7, 0x80);
    struct stat st;
    int statResult = stat("run/efuse.bin", &st);

    // The working directory belongs to the whole process, so it is put back before any result is
    // checked. The clean-up then goes from the inside out, as rmdir takes only empty folders.
    ASSERT_EQ(chdir(cwd), 0);
    std::string file = dir + "/run/efuse.bin";
    unlink(file.c_str());
    rmdir((dir + "/run").c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(defaultPath, "run/efuse.bin");
    EXPECT_EQ(statResult, 0);
    EXPECT_EQ(st.st_size, 1024);
}

// Bit n is bit n % 32 of word n / 32. The chosen bits are the edges of the words: 0 and 31 give
// 0x80000001 in the first, 32 is the lowest bit of the second, and 95 the top bit of the third.
TEST(OsiBitmap, SetsClearsAndTestsBitsAcrossWords)
{
    uint32_t map[3] = {};
    osiBitmapSet(map, 0);
    osiBitmapSet(map, 31);
    osiBitmapSet(map, 32);
    osiBitmapSet(map, 95);
    EXPECT_EQ(map[0], 0x80000001u);
    EXPECT_EQ(map[1], 1u);
    EXPECT_EQ(map[2], 0x80000000u);
    EXPECT_TRUE(osiBitmapIsSet(map, 95));
    EXPECT_FALSE(osiBitmapIsSet(map, 94));
    osiBitmapClear(map, 31);
    EXPECT_EQ(map[0], 1u);
    EXPECT_FALSE(osiBitmapIsSet(map, 31));
}

} // namespace
