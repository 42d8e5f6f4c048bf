/* Pin multiplexing: board defaults, function selection, pull and drive
 * settings and the deepest-sleep context, against the pad-register model. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_iomux.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_iomux.h"

namespace {

/* Pad settings decoded from the registers as the layout documents them. */
struct PadView {
    // The function select, from the low four bits of the pad's control register.
    uint32_t sel;
    uint32_t pullBits; /* the pull fields as they stand */
    // Left in register position like the pull fields, so it compares directly with masks such as
    // IOMUX_PAD_OEN_FRC.
    uint32_t inoutBits;
    // Shifted down to a plain number: 0 to 3 on a type 0 pad, 0 to 15 on the others.
    uint32_t drive;
};

// Pads count from 1 and the table from 0, so pad 0 must not be passed in. The select, pull and
// in/out fields come from the pad's own register, the drive strength from an analog register that
// several pads can share.
PadView view(unsigned pad)
{
    const halIomuxPadProp_t &p = gPadProp[pad - 1];
    uint32_t ctrl = sim::iomux::reg(p.reg);
    uint32_t width = p.pad_type == 0 ? 2 : 4;
    // The drive field begins three bits above the pad's offset in the analog register; the mask
    // below then cuts off the neighbouring pads' bits.
    uint32_t ana = sim::iomux::reg(p.ana_reg) >> (p.ana_reg_offset + 3);
    return {ctrl & 0xf, ctrl & IOMUX_PAD_PULL_MASK, ctrl & IOMUX_PAD_INOUT_MASK, ana & ((1u << width) - 1)};
}

// Forced with no direction set, which is not the same as 0: there the pull is not forced at all.
constexpr uint32_t kPullNone = IOMUX_PAD_PULL_FRC;
constexpr uint32_t kPullDown = IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_DN;
// The strength is the raw field value, counted from 0: UP_1 is 0, UP_2 is 1 and UP_3 is 2.
constexpr uint32_t pullUp(uint32_t strength)
{
    return IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP | strength << IOMUX_PAD_PULL_UP_STRENGTH_SHIFT;
}

/* Sets every saved pad to something recognisable. */
void fillPads()
{
    // The select runs from 1 to 15 and is never 0 (pad 14 gets 15, pad 15 gets 1), so no filled
    // register can be mistaken for one that lost its power.
    for (unsigned pad = 1; pad <= HAL_IOMUX_SAVED_PAD_COUNT; pad++)
        halIomuxSetFunction(HAL_IOMUX_FUN_PAD(pad, pad, pad % 15 + 1));
}

TEST(Iomux, TablesDescribeEveryPadAndFunction)
{
    for (unsigned f = 1; f <= HAL_IOMUX_FUN_COUNT; f++) {
        EXPECT_GE(gFunProp[f - 1].default_pad_index, 1u) << f;
        EXPECT_LE(gFunProp[f - 1].default_pad_index, HAL_IOMUX_PAD_COUNT) << f;
    }
    for (unsigned p = 1; p <= HAL_IOMUX_PAD_COUNT; p++) {
        // Compares each pair of pads once. With a shared control register, setting up one pad
        // would change the other.
        for (unsigned q = p + 1; q <= HAL_IOMUX_PAD_COUNT; q++)
            EXPECT_NE(gPadProp[p - 1].reg, gPadProp[q - 1].reg) << p << " " << q;
    }
}

// Expects the views in the order of gInitPad, as boardPads collects them, since entry i is checked
// against table row i.
void expectBoardDefaults(const std::vector<PadView> &seen)
{
    ASSERT_EQ(seen.size(), size_t(HAL_IOMUX_INIT_PAD_COUNT));
    for (size_t i = 0; i < seen.size(); i++) {
        const halIomuxInitPad_t &d = gInitPad[i];
        bool type0 = gPadProp[d.pad - 1].pad_type == 0;
        uint32_t pull = 0;
        switch (d.pull) {
        case HAL_IOMUX_FORCE_PULL_NONE:
            pull = kPullNone;
            break;
        case HAL_IOMUX_FORCE_PULL_UP_1:
            pull = pullUp(0);
            break;
        case HAL_IOMUX_FORCE_PULL_UP_2:
            pull = pullUp(1);
            break;
        // Any other pull setting in the table is expected to leave the pull fields at zero,
        // without the force bit.
        default:
            break;
        }
        EXPECT_EQ(seen[i].sel, d.sel) << "pad " << int(d.pad);
        EXPECT_EQ(seen[i].pullBits, pull) << "pad " << int(d.pad);
        EXPECT_EQ(seen[i].inoutBits, 0u) << "pad " << int(d.pad);
        // A type 0 pad has two bits for the drive strength, so larger table values end at 3: a
        // driving of 8 reads back as 3 there, but as 8 on another pad.
        EXPECT_EQ(seen[i].drive, type0 && d.driving > 2 ? 3u : uint32_t(d.driving)) << "pad " << int(d.pad);
    }
}

std::vector<PadView> boardPads()
{
    sim::HostAllocScope host;
    std::vector<PadView> seen;
    for (const halIomuxInitPad_t &d : gInitPad)
        seen.push_back(view(d.pad));
    return seen;
}

TEST(Iomux, InitAppliesTheBoardDefaults)
{
    bool ok = false;
    std::vector<PadView> seen;
    uint32_t clearedPad = 1;
    auto r = sim::runFirmware([&] {
        // Start-up has already applied the same defaults, so the pads are cleared first; otherwise
        // the check would pass even if halIomuxInit did nothing.
        sim::iomux::powerDownPadBlock();
        clearedPad = sim::iomux::reg(gPadProp[49 - 1].reg);
        ok = halIomuxInit();
        seen = boardPads();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    EXPECT_EQ(clearedPad, 0u);
    expectBoardDefaults(seen);
}

TEST(Iomux, StageOneAppliesTheBoardDefaults)
{
    std::vector<PadView> seen;
    // No call to halIomuxInit here: the values must already be in place when the test's code
    // starts.
    auto r = sim::runFirmware([&] { seen = boardPads(); });
    EXPECT_TRUE(r.finished);
    expectBoardDefaults(seen);
}

TEST(Iomux, SetFunctionOnTheDefaultOrAnExplicitPad)
{
    struct Case {
        uint32_t funPad;
        bool ok;
        unsigned pad; /* where to look */
        PadView want;
    };
    const Case cases[] = {
        /* function 100: pad 3 (type 0), select 1, pulled up, drive 4 clamped to 3 */
        {100, true, 3, {1, pullUp(0), 0, 3}},
        /* function 230: pad 36 (type 1), select 2, driven output, no pull, drive 8 */
        {230, true, 36, {2, kPullNone, IOMUX_PAD_OEN_FRC, 8}},
        /* explicit pad and select: the function's settings still apply */
        {HAL_IOMUX_FUN_PAD(150, 60, 5), true, 60, {5, pullUp(0), 0, 4}},
        {HAL_IOMUX_FUN_PAD(20, 97, 1), true, 97, {1, 0, 0, 2}}, /* an always-on pad */
        {HAL_IOMUX_FUN_PAD(150, 98, 1), false, 0, {}},
    };
    std::vector<bool> results;
    std::vector<PadView> seen;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        for (const Case &c : cases) {
            results.push_back(halIomuxSetFunction(c.funPad));
            // Pad 0 marks a case with no pad to look at, and view would index in front of the
            // table with it.
            seen.push_back(c.pad != 0 ? view(c.pad) : PadView{});
        }
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(results[i], cases[i].ok) << "case " << i;
        if (cases[i].pad == 0)
            continue;
        EXPECT_EQ(seen[i].sel, cases[i].want.sel) << "case " << i;
        EXPECT_EQ(seen[i].pullBits, cases[i].want.pullBits) << "case " << i;
        EXPECT_EQ(seen[i].inoutBits, cases[i].want.inoutBits) << "case " << i;
        EXPECT_EQ(seen[i].drive, cases[i].want.drive) << "case " << i;
    }
}

TEST(Iomux, FunctionsOutOfRangeChangeNothing)
{
    bool zero = true, above = true, badPad = true;
    uint64_t writes = 1;
    auto r = sim::runFirmware([&] {
        // Start-up writes pad registers as well, so only the difference counts.
        uint64_t before = sim::iomux::writes();
        zero = halIomuxSetFunction(0);
        above = halIomuxSetFunction(245);
        // Function 1 is valid and only the pad is not, so the pad has to be checked before the
        // first register write.
        badPad = halIomuxSetFunction(HAL_IOMUX_FUN_PAD(1, 0x3ff, 0));
        writes = sim::iomux::writes() - before;
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(zero);
    EXPECT_FALSE(above);
    EXPECT_FALSE(badPad);
    EXPECT_EQ(writes, 0u);
}

TEST(Iomux, PullSettings)
{
    struct Case {
        uint32_t funPad;
        uint32_t pull;
        bool ok;
        unsigned pad;
        uint32_t want;
    };
    // The rows depend on their order: the default and the refused pull on pad 30 must both find
    // the pull-down set by the row before them.
    const Case cases[] = {
        {HAL_IOMUX_FUN_PAD(1, 30, 0), HAL_IOMUX_FORCE_PULL_UP_3, true, 30, pullUp(2)},
        {HAL_IOMUX_FUN_PAD(1, 10, 0), HAL_IOMUX_FORCE_PULL_UP_3, true, 10, pullUp(1)}, /* type 0: as UP_2 */
        {HAL_IOMUX_FUN_PAD(1, 30, 0), HAL_IOMUX_FORCE_PULL_DOWN, true, 30, kPullDown},
        {HAL_IOMUX_FUN_PAD(1, 30, 0), HAL_IOMUX_PULL_DEFAULT, true, 30, kPullDown}, /* left as it was */
        {HAL_IOMUX_FUN_PAD(1, 30, 0), 6, false, 30, kPullDown},                    /* refused */
        {30, HAL_IOMUX_FORCE_PULL_NONE, true, 30, kPullNone},                       /* default pad of function 30 */
        {0, HAL_IOMUX_FORCE_PULL_NONE, false, 0, 0},
    };
    std::vector<bool> results;
    std::vector<uint32_t> seen;
    uint32_t selAfter = 0xff;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        // Select 7 differs from the 0 that the rows pass, so a pull call that also wrote the
        // select would show at the end.
        halIomuxSetFunction(HAL_IOMUX_FUN_PAD(1, 30, 7));
        for (const Case &c : cases) {
            results.push_back(halIomuxSetPadPull(c.funPad, halIomuxPullType_t(c.pull)));
            seen.push_back(c.pad != 0 ? view(c.pad).pullBits : 0);
        }
        selAfter = view(30).sel;
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(results[i], cases[i].ok) << "case " << i;
        EXPECT_EQ(seen[i], cases[i].want) << "case " << i;
    }
    EXPECT_EQ(selAfter, 7u); /* only the pull changed */
}

// The trace sink is a plain function without a context argument, so it reaches the test's local
// vector through this pointer, which must be set before the sink is installed.
std::vector<std::string> *gTraces;
void collectTrace(unsigned, const char *text)
{
    sim::HostAllocScope host;
    gTraces->push_back(text);
}

TEST(Iomux, DriveStrengthByPadRegister)
{
    const uint32_t type1 = gPadProp[40 - 1].reg, type0 = gPadProp[12 - 1].reg;
    struct Case {
        uint32_t reg;
        uint32_t driving;
        bool ok;
        unsigned pad;
        uint32_t want;
    };
    // Order matters here too: a refused 16 must leave the value of the row before it, 15 on pad 40
    // and the clamped 3 on pad 12. The last row's address belongs to no pad.
    const Case cases[] = {
        {type1, 15, true, 40, 15}, {type1, 16, false, 40, 15}, {type1, 0, true, 40, 0},
        {type0, 2, true, 12, 2},   {type0, 9, true, 12, 3},    {type0, 16, false, 12, 3},
        {0x12345678, 1, false, 0, 0},
    };
    std::vector<bool> results;
    std::vector<uint32_t> seen;
    std::vector<std::string> traces;
    uint32_t neighbour = 0xff;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        gTraces = &traces;
        halIomuxSetFunction(HAL_IOMUX_FUN_PAD(1, 41, 0)); /* pad 41 shares pad 40's analog register */
        uint32_t before41 = view(41).drive;
        // Installed after the set-up call and removed right after the loop, because exactly one
        // trace line per case is expected.
        osiTraceSetSink(collectTrace);
        for (const Case &c : cases) {
            results.push_back(zorv_halIomuxSetPadDriving(c.reg, c.driving));
            seen.push_back(c.pad != 0 ? view(c.pad).drive : 0);
        }
        osiTraceSetSink(nullptr);
        neighbour = view(41).drive == before41 ? 1 : 0;
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(results[i], cases[i].ok) << "case " << i;
        EXPECT_EQ(seen[i], cases[i].want) << "case " << i;
    }
    EXPECT_EQ(neighbour, 1u);
    ASSERT_EQ(traces.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const char *prefix = cases[i].ok ? "iomux set driving reg=" : "iomux failed to set driving reg=";
        // rfind from position 0 tests only the start of the line, so the rest of the text is free
        // to vary.
        EXPECT_EQ(traces[i].rfind(prefix, 0), 0u) << traces[i];
    }
}

TEST(Iomux, DeepSleepKeepsEveryPadRegister)
{
    std::vector<uint32_t> before, lost, restored, aborted, pm1;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        // Appends the control registers in pad order, so each vector must be empty beforehand for
        // the whole-vector comparisons to hold.
        auto snapshot = [](std::vector<uint32_t> &to) {
            for (unsigned p = 1; p <= HAL_IOMUX_SAVED_PAD_COUNT; p++)
                to.push_back(sim::iomux::reg(gPadProp[p - 1].reg));
        };
        halIomuxInit();
        fillPads();
        snapshot(before);

        halIomuxSuspend(OSI_SUSPEND_PM2);
        sim::iomux::powerDownPadBlock();
        snapshot(lost);
        halIomuxResume(OSI_SUSPEND_PM2, 0);
        snapshot(restored);

        /* An aborted sleep did not lose anything: nothing is written back. */
        halIomuxSuspend(OSI_SUSPEND_PM2);
        // The registers are cleared although the sleep counts as aborted, so any write-back by the
        // resume would show up as a non-zero value.
        sim::iomux::powerDownPadBlock();
        halIomuxResume(OSI_SUSPEND_PM2, -1);
        snapshot(aborted);

        /* PM1 keeps the pads powered: nothing saved or restored. */
        halIomuxResume(OSI_SUSPEND_PM2, 0);
        // Gives pad 5 select 9 where fillPads had set 5 % 15 + 1 = 6. If the PM1 suspend saved the
        // pads, the resume after it would bring back the 9 and the comparison would fail.
        halIomuxSetFunction(HAL_IOMUX_FUN_PAD(1, 5, 9));
        halIomuxSuspend(OSI_SUSPEND_PM1);
        halIomuxResume(OSI_SUSPEND_PM2, 0); /* still the PM2 copy */
        snapshot(pm1);
    });
    EXPECT_TRUE(r.finished);
    ASSERT_EQ(before.size(), size_t(HAL_IOMUX_SAVED_PAD_COUNT));
    // Proves that every saved pad held something before the sleep; a register that was 0 anyway
    // would look restored without being written.
    unsigned nonZero = 0;
    for (uint32_t v : before)
        nonZero += v != 0;
    EXPECT_EQ(nonZero, HAL_IOMUX_SAVED_PAD_COUNT);
    EXPECT_EQ(lost, std::vector<uint32_t>(HAL_IOMUX_SAVED_PAD_COUNT, 0));
    EXPECT_EQ(restored, before);
    EXPECT_EQ(aborted, std::vector<uint32_t>(HAL_IOMUX_SAVED_PAD_COUNT, 0));
    EXPECT_EQ(pm1, before);
}

} // namespace
