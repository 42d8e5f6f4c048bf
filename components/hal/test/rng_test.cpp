/* The random-number source of the AES block, through its driver calls. */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "hal_rng.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_rng.h"

namespace {

/* One value, polling for up to `timeoutUs`; false on time-out. */
bool generate(uint64_t *value, uint32_t timeoutUs = 3000)
{
    // Starts a new value; polling before this call would see the status of an earlier one.
    halAesTrngEnable();
    int64_t start = osiUpTimeUS();
    while (!halAesCheckTrngComplete()) {
        // Checked only after the status was found not ready, so a finished value is taken even if
        // the time is already up. On time-out the caller's value is left untouched.
        if (osiUpTimeUS() - start > timeoutUs)
            return false;
        osiDelayUS(1);
    }
    uint32_t lo = 0, hi = 0;
    halAesTrngGetValue(&lo, &hi);
    *value = uint64_t(hi) << 32 | lo;
    return true;
}

void startSource()
{
    // The source is configured first, then reset, then given 300 us before use. The recovery test
    // repeats the last two steps.
    halAesTrngInit();
    halAesTrngReset();
    osiDelayUS(300);
}

TEST(AesTrng, ProducesValuesThatDiffer)
{
    constexpr int kValues = 64;
    std::vector<uint64_t> values;
    bool readyBeforeEnable = true, allOk = true;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        startSource();
        // Configuration and reset alone must not report a value; one appears only after an enable.
        readyBeforeEnable = halAesCheckTrngComplete();
        for (int i = 0; i < kValues; i++) {
            uint64_t v = 0;
            // generate runs in every round even after a failure, and one failure keeps allOk
            // false.
            allOk &= generate(&v);
            values.push_back(v);
        }
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(readyBeforeEnable);
    EXPECT_TRUE(allOk);
    // The set drops duplicates, so equal sizes mean no value repeated. Among 64 random 64-bit
    // values there are 2016 pairs, so a chance match is practically ruled out.
    std::set<uint64_t> distinct(values.begin(), values.end());
    EXPECT_EQ(distinct.size(), values.size());
    /* Both words carry entropy: some high words and some low words differ. */
    std::set<uint32_t> highs, lows;
    for (uint64_t v : values) {
        highs.insert(uint32_t(v >> 32));
        lows.insert(uint32_t(v));
    }
    EXPECT_GT(highs.size(), 1u);
    EXPECT_GT(lows.size(), 1u);
}

TEST(AesTrng, TheStatusIsClearedByTheNextEnableAndEitherWordMayBeSkipped)
{
    bool readyAfterFirst = false, readyRightAfterEnable = true;
    uint32_t lo = 0, hi = 0, loAgain = 0;
    auto r = sim::runFirmware([&] {
        startSource();
        uint64_t v;
        readyAfterFirst = generate(&v);
        // Enabled while the first value's status is still set; the immediate check must then read
        // not ready, or old data could be taken for new.
        halAesTrngEnable();
        readyRightAfterEnable = halAesCheckTrngComplete();
        while (!halAesCheckTrngComplete())
            osiDelayUS(1);
        // Either pointer may be null, and reading doesn't use the value up: the low word is
        // fetched twice and must match.
        halAesTrngGetValue(&lo, nullptr);
        halAesTrngGetValue(nullptr, &hi);
        halAesTrngGetValue(&loAgain, nullptr);
        halAesTrngGetValue(nullptr, nullptr);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(readyAfterFirst);
    EXPECT_FALSE(readyRightAfterEnable);
    EXPECT_EQ(lo, loAgain);
}

TEST(AesTrng, AHungSourceRecoversAfterReset)
{
    bool firstOk = true, afterReset = false;
    auto r = sim::runFirmware([&] {
        startSource();
        // One stalled value makes the next generate run into its 3 ms limit. The reset that
        // follows must be enough without a second halAesTrngInit.
        sim::rng::stallNext(1);
        uint64_t v;
        firstOk = generate(&v);
        halAesTrngReset();
        osiDelayUS(300);
        afterReset = generate(&v);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(firstOk);
    EXPECT_TRUE(afterReset);
}

TEST(AesTrng, WithoutConfigurationNothingIsProduced)
{
    bool ok = true;
    auto r = sim::runFirmware([&] {
        uint64_t v;
        // startSource is left out on purpose, so the enable inside generate finds an unconfigured
        // source and must time out, here after 500 us.
        ok = generate(&v, 500);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(ok);
}

TEST(AesTrng, VirtualRunsRepeatWithTheSameSeed)
{
    uint64_t first[2] = {}, second[2] = {};
    // Each pass is a separate firmware run writing to its own array. Equal positions must match
    // between runs, while the two values within a run must differ.
    for (uint64_t *out : {first, second}) {
        auto r = sim::runFirmware([out] {
            startSource();
            generate(&out[0]);
            generate(&out[1]);
        });
        EXPECT_TRUE(r.finished);
    }
    EXPECT_EQ(first[0], second[0]);
    EXPECT_EQ(first[1], second[1]);
    EXPECT_NE(first[0], first[1]);
}

} // namespace
