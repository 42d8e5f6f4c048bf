// The keypad family on the keypad scanner's model: bad callbacks, counts
// and lines are refused; an application's keypad call starts the matrix
// driver, and presses reach its callback as rows and columns.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_keypad.h"
#include "zv_keypad.h"

namespace {

// Both tests call the keypad init inside simulated firmware runs and check the outcome. The first
// feeds a table of bad and good arguments and compares the return codes. The second presses and
// releases three keys in the scanner's model; onKey copies the events into the vector behind
// gKeys, and the list is compared with the expected codes, rows, columns and states. gKeys has to
// be set before the init, since events can arrive from then on.
std::vector<zv_keymatrix_t> *gKeys;

void onKey(zv_keymatrix_t key)
{
    // The limit equals the capacity the test reserves, so push_back never has to allocate inside
    // the firmware run.
    if (gKeys->size() < 16)
        gKeys->push_back(key);
}

const zv_keypad_out_e kRows[] = {ZV_KP_OUT0, ZV_KP_OUT1, ZV_KP_OUT2, ZV_KP_OUT3};
const zv_keypad_in_e kCols[] = {ZV_KP_IN1, ZV_KP_IN2, ZV_KP_IN3};

TEST(ZvKeypad, BadCallbacksCountsAndLinesAreRefused)
{
    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
    };
    static const zv_keypad_in_e kColZero[] = {ZV_KP_IN0};
    static const zv_keypad_out_e kRowSeven[] = {zv_keypad_out_e(7)};
    // Bad counts are refused before the arrays are read, so "seven columns" does not read past the
    // three entries of kCols. The one-entry arrays go with a count of 1.
    const Case cases[] = {
        {"no callback", [] { return zv_keypad_init_for_vessik(nullptr, kRows, kCols, 4, 3); },
         ZV_KEYPAD_INVALID_PARAM_ERR},
        {"no rows", [] { return zv_keypad_init_for_vessik(onKey, kRows, kCols, 0, 3); }, ZV_KEYPAD_INVALID_PARAM_ERR},
        {"seven columns", [] { return zv_keypad_init_for_vessik(onKey, kRows, kCols, 4, 7); },
         ZV_KEYPAD_INVALID_PARAM_ERR},
        {"column entry 0", [] { return zv_keypad_init_for_vessik(onKey, kRows, kColZero, 4, 1); },
         ZV_KEYPAD_INVALID_PARAM_ERR},
        {"row entry 7", [] { return zv_keypad_init_for_vessik(onKey, kRowSeven, kCols, 1, 3); },
         ZV_KEYPAD_INVALID_PARAM_ERR},
        {"a good matrix", [] { return zv_keypad_init_for_vessik(onKey, kRows, kCols, 4, 3); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int result = 1;
        auto r = sim::runFirmware([&] { result = c.call(); });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(result, c.result);
    }
}

TEST(ZvKeypad, PressesReachTheApplicationAsRowsAndColumns)
{
    std::vector<zv_keymatrix_t> keys;
    bool scanningBefore = true, scanningAfter = false;
    auto r = sim::runFirmware([&] {
        {
            sim::HostAllocScope host;
            keys.reserve(16);
        }
        gKeys = &keys;
        scanningBefore = sim::keypad::scanning();
        ASSERT_EQ(zv_keypad_init_for_vessik(onKey, kRows, kCols, 4, 3), 0);
        scanningAfter = sim::keypad::scanning();
        struct Key {
            unsigned out, in;
        };
        // The keys cover the three branches of the code mapping: code 7 gives row (7 - 1) / 5 = 1
        // and column (7 - 1) % 5 + 1 = 2, code 33 gives row 33 - 30 = 3 and column 0, and code 0
        // gives 0 and 0.
        for (Key k : {Key{1, 2}, Key{3, 0}, Key{0, 0}}) {
            sim::keypad::key(k.out, k.in, true);
            osiThreadSleep(50);
            sim::keypad::key(k.out, k.in, false);
            osiThreadSleep(50);
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(scanningBefore) << "nothing starts the matrix before an application asks";
    EXPECT_TRUE(scanningAfter);
    struct Expect {
        uint32_t code, out, in, state;
    };
    const Expect expected[] = {{7, 1, 2, 1}, {7, 1, 2, 2}, {33, 3, 0, 1}, {33, 3, 0, 2}, {0, 0, 0, 1}, {0, 0, 0, 2}};
    // A different count has to stop the test here, because the loop indexes expected by the size
    // of keys.
    ASSERT_EQ(keys.size(), std::size(expected));
    for (size_t i = 0; i < keys.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uint32_t(keys[i].keymap), expected[i].code);
        EXPECT_EQ(keys[i].keyout, expected[i].out);
        EXPECT_EQ(keys[i].keyin, expected[i].in);
        EXPECT_EQ(uint32_t(keys[i].keystate), expected[i].state);
    }
}

} // namespace
