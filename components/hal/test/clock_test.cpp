/* Clock helpers: divider arithmetic, start-up (clock sequence, PLL, external
 * RAM), the system clock, shared clock outputs, chip id and warm-boot words,
 * against the clock-controller and RAM-controller models. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_clock.h"
#include "hal_iomux.h"
#include "hal_mailbox.h"
#include "hal_spinlock.h"
#include "osi_api.h"
#include "sim_clocks.h"
#include "sim_harness.h"
#include "sim_iomux.h"
#include "sim_mailbox.h"
#include "sim_spinlock.h"

namespace {

// Checks the divider functions directly against tables, and runs the code that touches registers
// inside a simulated firmware run, comparing what the firmware reports with what the clock, RAM,
// spinlock and pad models hold. sim::runFirmware starts the system before it calls the body, so a
// body finds the PLL locked and the RAM trained, and has to undo that to exercise it again. Bodies
// copy results into locals, which are checked once the run has ended. Model settings such as the
// PLL lock time are shared between tests, so a test that changes one puts it back.
constexpr uint32_t kMHz = 1000000;

/* ---- divider arithmetic (pure) ---- */

TEST(ClockDividers, HalfDividerIndexFromTheRoundedRatio)
{
    // The ratio named in the rows is twice the input over the output, rounded: 26 MHz to 4 MHz is
    // 6.5, so ratio 13. A higher index is a faster clock. From ratio 2 to 12 the rows fit index =
    // 17 - ratio; beyond that several ratios share an index, as 17 and 24 both give 2.
    struct Case {
        uint32_t input, output, index;
    };
    const Case cases[] = {
        {1000000000, 400000000, 12}, /* ratio 5: 400 MHz */
        {1000000000, 2000000000, 15}, {1000000000, 1000000000, 15}, /* ratio 1 and 2 */
        {1000000000, 666666667, 14},  /* 3.49 rounds to 3 */
        {1000000000, 500000000, 13},  {1000000000, 200000000, 7},
        {1000000000, 166666667, 5},   /* 12 */
        {26000000, 4000000, 4},       /* 13 */
        {1000000000, 142857142, 4},   /* 14 */
        {1000000000, 125000000, 3},   /* 16 */
        {1000000000, 117647059, 2},   /* 17 */
        {1000000000, 83333333, 2},    /* 24 */
        {1000000000, 80000000, 1},    /* 25 */
        {1000000000, 62500000, 1},    /* 32 */
        {1000000000, 50000000, 0},    /* 40 */
        {1000000000, 0, 0},           /* no output frequency: the slowest */
    };
    for (const Case &c : cases)
        EXPECT_EQ(halCalHalfDivider(c.input, c.output), c.index) << c.input << " -> " << c.output;
}

TEST(ClockDividers, HalfDividerOutput)
{
    // The inverse of the table above: index 12 divides by 2.5 and index 0 by 24, with the fraction
    // dropped (1 GHz / 24 gives 41666666). 0x1c is masked to 12 and so gives 400 MHz as well. The
    // 0xffffffff row must come back unchanged, which a doubling done in 32 bits would break by
    // wrapping.
    struct Case {
        uint32_t input, divider, output;
    };
    const Case cases[] = {
        {1000000000, 11, 333333333}, {1000000000, 12, 400000000}, {1000000000, 15, 1000000000},
        {1000000000, 0, 41666666},   {1000000000, 0x1c, 400000000}, /* only the low four bits count */
        {26000000, 15, 26000000},    {0xffffffffu, 15, 0xffffffffu},
    };
    for (const Case &c : cases)
        EXPECT_EQ(halHalfDividerOutFreq(c.input, c.divider), c.output) << c.input << " / " << c.divider;
}

TEST(ClockDividers, SupportedSystemFrequencies)
{
    // The two conversions chained for the system clock, with requests above 400 MHz held to 400
    // MHz. 350 MHz is ratio 5.71, rounded to 6, hence 333333333. 100 MHz is ratio 20, which falls
    // on the index that divides by 12, hence 83333333. A request of 0 gets the slowest clock, not
    // an error.
    struct Case {
        uint32_t want, got;
    };
    const Case cases[] = {
        {400 * kMHz, 400 * kMHz}, {500 * kMHz, 400 * kMHz}, {0xffffffffu, 400 * kMHz},
        {350 * kMHz, 333333333},  {200 * kMHz, 200 * kMHz}, {100 * kMHz, 83333333},
        {0, 41666666},
    };
    for (const Case &c : cases)
        EXPECT_EQ(halSysClkSupportedFreq(c.want), c.got) << c.want;
}

/* Expected values from an exact rational search over the same rules. */
TEST(ClockDividers, Divider20PicksTheClosestPair)
{
    struct Case {
        uint32_t input, output, result;
    };
    // The result packs nset - 1 in the upper half and ndiv - 1 in the lower. 0x000e000e therefore
    // divides by 15 * 15 = 225, giving about 115556 Hz for 115200. On a tie the pair found first
    // wins: 225 is also 9 * 25, and 200 is also 8 * 25, so changing the search order changes these
    // results. Zero means that no pair fits.
    const Case cases[] = {
        {26000000, 115200, 0x000e000e},  /* nset 15, ndiv 15 (nset 9 ties later) */
        {26000000, 921600, 0x000d0001},  {26000000, 9600, 0x0008012c},
        {200000000, 1000000, 0x00090013}, /* exact at nset 10 first */
        {26000000, 400000, 0x000c0004},  {100000000, 3000000, 0x000a0002},
        {26000000, 25, 0x000ffde7},      {26000000, 27, 0x000feb18},
        {26000000, 0, 0},                /* no output */
        {26000000, 4333334, 0},          /* above input / 6 */
        {26000000, 4333333, 0},          /* ndiv would be 1 */
        {26000000, 4000000, 0},
        {26000000, 1, 0},                /* ndiv beyond 0xFFFF */
    };
    for (const Case &c : cases)
        EXPECT_EQ(halCalcDivider20(c.input, c.output), c.result) << c.input << " -> " << c.output;
}

/* ---- start-up ---- */

TEST(ClockStartup, ClockInitAppliesTheSequenceClearsMailWordsAndFreesLock5)
{
    // The starting values are ones the checks below refuse, so a body that stops early cannot pass
    // by leaving them untouched.
    int64_t elapsedUs = 0;
    uint32_t word0 = 1, word100 = 1, word159 = 1;
    sim::spinlock::Holder lock5 = sim::spinlock::Holder::Modem;
    sim::spinlock::Stats stats;
    uint32_t busClocks = 0;
    auto r = sim::runFirmware([&] {
        // Words 0, 100 and 159 are filled first, so that reading zero later shows they were
        // cleared and were not just empty.
        sim::mailbox::setMailWord(0, 0x11);
        sim::mailbox::setMailWord(100, 0x22);
        sim::mailbox::setMailWord(159, 0x33);
        // The modem side holds the lock on entry, so a free lock afterwards means this processor
        // released a lock it did not own; apReleasesOfModem counts exactly that. A failed ASSERT
        // here leaves only the lambda, and the checks after the run still execute.
        ASSERT_TRUE(sim::spinlock::modemTryAcquire(HAL_SPINLOCK_ID_CLOCK_INIT));
        int64_t start = osiUpTimeUS();
        // halClockInit is called with interrupts masked, so its delay of at least 300 us has to
        // pass without help from an interrupt.
        uint32_t cs = osiEnterCritical();
        halClockInit(0);
        osiExitCritical(cs);
        elapsedUs = osiUpTimeUS() - start;
        word0 = sim::mailbox::mailWord(0);
        word100 = sim::mailbox::mailWord(100);
        word159 = sim::mailbox::mailWord(159);
        lock5 = sim::spinlock::holder(HAL_SPINLOCK_ID_CLOCK_INIT);
        stats = sim::spinlock::stats(HAL_SPINLOCK_ID_CLOCK_INIT);
        busClocks = sim::clocks::clockRegister(0x20);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_GE(elapsedUs, 300);
    EXPECT_EQ(word0, 0u);
    EXPECT_EQ(word100, 0u);
    EXPECT_EQ(word159, 0u);
    EXPECT_EQ(lock5, sim::spinlock::Holder::None);
    EXPECT_EQ(stats.apReleasesOfModem, 1u);
    EXPECT_NE(busClocks, 0u);
}

TEST(ClockStartup, StageOneBringsUpClocksAndRam)
{
    // The body only reads state, so these values describe what start-up left behind: the PLL
    // locked, no switch made to an unlocked PLL, two DLL trainings, three device commands, the
    // lock free and the warm-boot word clear.
    bool locked = false;
    uint64_t sysclk = 0;
    unsigned unlocked = 1;
    sim::clocks::Psram ram;
    sim::spinlock::Holder lock5 = sim::spinlock::Holder::Ap;
    uint32_t warmValid = 1;
    auto r = sim::runFirmware([&] {
        locked = sim::clocks::pllLocked();
        sysclk = sim::clocks::sysClockHz();
        unlocked = sim::clocks::unlockedSwitches();
        ram = sim::clocks::psram();
        lock5 = sim::spinlock::holder(HAL_SPINLOCK_ID_CLOCK_INIT);
        warmValid = sim::clocks::cpIdleWord(0);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(locked);
    EXPECT_EQ(sysclk, 200u * kMHz); /* the boot frequency until the clock manager starts */
    EXPECT_EQ(unlocked, 0u);
    EXPECT_EQ(ram.dllTrainings, 2u);
    EXPECT_FALSE(ram.resetHeld);
    EXPECT_EQ(ram.deviceCommands, 3u);
    EXPECT_EQ(lock5, sim::spinlock::Holder::None);
    EXPECT_EQ(warmValid, 0u);
}

TEST(ClockStartup, APllThatNeverLocksStopsTheBoot)
{
    // Zero makes the model's PLL never lock. It has to be set before runFirmware because start-up
    // itself waits for the PLL and panics when the wait fails, which is why the body must not run.
    sim::clocks::setPllLockTicks(0);
    bool ran = false;
    auto r = sim::runFirmware([&] { ran = true; });
    sim::clocks::setPllLockTicks(200);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(r.panicked);
}

/* Puts the system clock back on the crystal with the PLL off, as at reset. */
void backToCrystal()
{
    // The order matters: the system clock leaves the PLL before the divider is opened up and the
    // PLL is stopped. The other way round it would briefly run undivided from the PLL, or from a
    // PLL that is off. Divider 15 passes the input through, so the clock is then exactly
    // HAL_XTAL_FREQ.
    hal::apClk().sys_clk_sel = 0;
    hal::apClk().sys_clk_div = 15;
    hal::apClk().pll_ctrl = 0;
}

TEST(ClockStartup, PllLocksThenRunsTheSystemClock)
{
    // The model locks 200 ticks after the start; at 2 MHz that is 100 us, the lower bound on
    // lockUs. backToCrystal leaves the divider at 15, so reaching 200 MHz also shows that
    // switching to the PLL brings its own divider. unlockedSwitches must stay 0, which holds only
    // if the wait comes before the switch.
    uint64_t onCrystal = 0, afterSwitch = 0;
    uint32_t reported = 0;
    bool lockedBefore = true, locked = false;
    int64_t lockUs = 0;
    unsigned unlocked = 1;
    auto r = sim::runFirmware([&] {
        backToCrystal();
        onCrystal = sim::clocks::sysClockHz();
        halSysPllStart();
        lockedBefore = sim::clocks::pllLocked();
        int64_t start = osiUpTimeUS();
        locked = halSysPllWaitLocked(HAL_SYSPLL_LOCK_TIMEOUT_US);
        lockUs = osiUpTimeUS() - start;
        halSysClkSwitchToPll();
        afterSwitch = sim::clocks::sysClockHz();
        reported = halGetSysClkFreq();
        unlocked = sim::clocks::unlockedSwitches();
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(onCrystal, uint64_t(HAL_XTAL_FREQ));
    EXPECT_FALSE(lockedBefore);
    EXPECT_TRUE(locked);
    EXPECT_GE(lockUs, 100);
    EXPECT_LT(lockUs, 200);
    EXPECT_EQ(afterSwitch, 200u * kMHz);
    EXPECT_EQ(reported, 200u * kMHz);
    EXPECT_EQ(unlocked, 0u);
}

TEST(ClockStartup, WaitingForAPllThatNeverLocksTimesOut)
{
    // Called directly, the wait reports a timeout by returning false and leaves the decision to
    // its caller, so this run finishes where the boot above panics. The upper bound of 600 us
    // catches a wait that overruns its 500 us limit.
    bool locked = true;
    int64_t waitedUs = 0;
    auto r = sim::runFirmware([&] {
        backToCrystal();
        sim::clocks::setPllLockTicks(0);
        halSysPllStart();
        int64_t start = osiUpTimeUS();
        locked = halSysPllWaitLocked(500);
        waitedUs = osiUpTimeUS() - start;
    });
    sim::clocks::setPllLockTicks(200);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(locked);
    EXPECT_GE(waitedUs, 500);
    EXPECT_LT(waitedUs, 600);
}

/* A PLL that locks just as the wait runs out of time: whatever the moment,
 * the wait's answer is the PLL's state when it returns (a wait that looked
 * at the status, then found the time up, gave up on a PLL that had locked
 * in between, and the boot stopped). Each counter read moves the virtual
 * clock on by one tick, so the lock times step across the last reads. */
TEST(ClockStartup, AWaitGivesThePllsStateWhenItEndsWhateverTheLockTime)
{
    // 50 us is 100 ticks at 2 MHz, so the loop tries lock times from 94 to 106 ticks: clearly in
    // time, at the limit and too late.
    constexpr uint32_t kWaitUs = 50, kWaitTicks = kWaitUs * 2;
    std::vector<std::string> wrong;
    auto r = sim::runFirmware([&] {
        for (sim::Tick lock = kWaitTicks - 6; lock <= kWaitTicks + 6; lock++) {
            backToCrystal();
            sim::clocks::setPllLockTicks(lock);
            halSysPllStart();
            // Nothing may come between these two lines. A counter read there would advance the
            // virtual clock, and the PLL could lock after the wait had correctly said no.
            const bool said = halSysPllWaitLocked(kWaitUs);
            const bool is = sim::clocks::pllLocked();
            if (said != is) {
                // Building the message allocates memory while the firmware is running, so it is
                // done inside a host allocation scope that ends with this block.
                sim::HostAllocScope host;
                wrong.push_back("lock after " + std::to_string(lock) + " ticks: the wait said " +
                                (said ? "locked" : "not locked"));
            }
        }
        backToCrystal();
    });
    sim::clocks::setPllLockTicks(200);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

TEST(ClockStartup, RamInitTrainsReleasesResetAndInitialisesTheDevice)
{
    // Start-up has already trained the RAM once, so the counters are compared as differences. If
    // it left 2 trainings and 3 commands, halRamInit brings them to 4 and 6, and cold becomes 2
    // and 3. A wake that trains twice and sends nothing ends at 6 and 6; subtracting cold plus
    // before leaves 2 and 0.
    sim::clocks::Psram cold, warm;
    int64_t coldUs = 0;
    auto r = sim::runFirmware([&] {
        // Start-up has left the controller out of reset, so reset is asserted again here;
        // otherwise resetHeld being false would prove nothing about halRamInit.
        hal::psramCtrl().ctrl_reset = PSRAM_CTRL_RESET_HELD; /* as after a controller reset */
        sim::clocks::Psram before = sim::clocks::psram();
        int64_t start = osiUpTimeUS();
        halRamInit();
        coldUs = osiUpTimeUS() - start;
        cold = sim::clocks::psram();
        cold.dllTrainings -= before.dllTrainings;
        cold.deviceCommands -= before.deviceCommands;

        sim::clocks::setDllResults(0x30, 0xff); /* strobe 1 fails: its result is taken as read */
        // The wake path trains again but must send no device commands. Its results differ from the
        // cold ones, so stale counts would show.
        halRamWakeInit();
        warm = sim::clocks::psram();
        warm.dllTrainings -= cold.dllTrainings + before.dllTrainings;
        warm.deviceCommands -= cold.deviceCommands + before.deviceCommands;
    });
    sim::clocks::setDllResults(0x2a, 0x2e);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(cold.dllTrainings, 2u);
    EXPECT_EQ(cold.dllCnt[0], 0x2au);
    EXPECT_EQ(cold.dllCnt[1], 0x2eu);
    // The third count is the middle of the two trained ones: (0x2a + 0x2e) / 2 = 0x2c.
    EXPECT_EQ(cold.dllCnt[2], 0x2cu);
    EXPECT_FALSE(cold.resetHeld);
    EXPECT_EQ(cold.deviceCommands, 3u);
    EXPECT_EQ(cold.lastCommand, uint32_t(PSRAM_CMD_MR4));
    EXPECT_GE(coldUs, 1210);
    EXPECT_EQ(warm.dllTrainings, 2u);
    EXPECT_EQ(warm.deviceCommands, 0u);
    EXPECT_EQ(warm.dllCnt[0], 0x30u);
    EXPECT_EQ(warm.dllCnt[1], 0xffu);
}

/* ---- system clock ---- */

TEST(SystemClock, ChangeFollowsTheHalfDivider)
{
    // Three answers must agree for each request: the frequency the driver reports, the one the
    // model produces from the registers, and the one halSysClkSupportedFreq predicts. 300 MHz is
    // ratio 6.67, rounded to 7, so 1 GHz / 3.5 = 285714285.
    struct Case {
        uint32_t want, got;
    };
    const Case cases[] = {{400 * kMHz, 400 * kMHz}, {1000 * kMHz, 400 * kMHz}, {300 * kMHz, 285714285},
                          {200 * kMHz, 200 * kMHz}, {50 * kMHz, 41666666},   {1 * kMHz, 41666666}};
    struct Seen {
        uint32_t reported;
        uint64_t produced;
    } seen[std::size(cases)] = {};
    auto r = sim::runFirmware([&] {
        backToCrystal();
        halSysPllStart();
        ASSERT_TRUE(halSysPllWaitLocked(HAL_SYSPLL_LOCK_TIMEOUT_US));
        halSysClkSwitchToPll();
        for (size_t i = 0; i < std::size(cases); i++) {
            halChangeSysClk(cases[i].want);
            seen[i] = {halGetSysClkFreq(), sim::clocks::sysClockHz()};
        }
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(seen[i].reported, cases[i].got) << cases[i].want;
        EXPECT_EQ(seen[i].produced, cases[i].got) << cases[i].want;
        EXPECT_EQ(halSysClkSupportedFreq(cases[i].want), cases[i].got) << cases[i].want;
    }
}

/* ---- shared clock outputs ---- */

TEST(Clock26M, StaysOnUntilTheLastUserReleases)
{
    // Users are single bits: audio 1, ADC 4, AUX1 8. The map is a set and not a count, so a second
    // request by audio needs no second release. 3 is two bits at once and is refused. The steps
    // build on one another, and the first expects a map of exactly 1, so no user may hold the
    // clock when the body begins.
    struct Step {
        bool request;
        uint32_t user;
        uint32_t map;  /* users afterwards */
        uint32_t ctrl; /* register afterwards */
    };
    const Step steps[] = {
        {true, CLK_26M_USER_AUDIO, 1, CLK_26M_OUT_ENABLE | CLK_26M_PATH(1)},
        {true, CLK_26M_USER_ADC, 5, CLK_26M_OUT_ENABLE | CLK_26M_PATH(1) | CLK_26M_PATH(4)},
        {true, CLK_26M_USER_AUDIO, 5, CLK_26M_OUT_ENABLE | CLK_26M_PATH(1) | CLK_26M_PATH(4)}, /* again: nothing */
        {false, CLK_26M_USER_WCN, 5, CLK_26M_OUT_ENABLE | CLK_26M_PATH(1) | CLK_26M_PATH(4)},  /* not held */
        {true, 3, 5, CLK_26M_OUT_ENABLE | CLK_26M_PATH(1) | CLK_26M_PATH(4)},                  /* not one user */
        {false, CLK_26M_USER_AUDIO, 4, CLK_26M_OUT_ENABLE | CLK_26M_PATH(4)},
        {false, CLK_26M_USER_ADC, 0, 0},
        {true, CLK_26M_USER_AUX1, 8, CLK_26M_OUT_ENABLE | CLK_26M_PATH(8)},
    };
    uint32_t map[std::size(steps)] = {}, ctrl[std::size(steps)] = {};
    auto r = sim::runFirmware([&] {
        for (size_t i = 0; i < std::size(steps); i++) {
            if (steps[i].request)
                halClock26MRequest(clock26MUser_t(steps[i].user));
            else
                halClock26MRelease(clock26MUser_t(steps[i].user));
            // The map and the register are both recorded after each step, because the enable bit
            // must drop only when the map reaches 0, while a single user's path bit drops at once.
            map[i] = gClock26MUseMap;
            ctrl[i] = sim::clocks::clockRegister(0x10);
        }
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(steps); i++) {
        EXPECT_EQ(map[i], steps[i].map) << "step " << i;
        EXPECT_EQ(ctrl[i], steps[i].ctrl) << "step " << i;
    }
}

TEST(CameraClock, OneUserAtATime)
{
    // A refused request is forgotten, not queued: audio asks in step 1, yet after the camera
    // releases in step 3 the owner is 0. The divider field is the whole quotient times 4, so 12
    // MHz gives 1000 / 12 = 83, then 332. A 26 MHz request uses the pass-through bit instead of a
    // divider. Only the audio user sets the codec source, and its release clears it.
    struct Step {
        bool request;
        uint32_t user;
        uint32_t mhz;
        uint32_t owner; /* afterwards */
        uint32_t ctrl;
        uint32_t codec;
    };
    const Step steps[] = {
        {true, CLK_CAMA_USER_CAMERA, 24, 1, CLK_CAM_ENABLE | 164, 0},     /* (1000 / 24) * 4 */
        {true, CLK_CAMA_USER_AUDIO, 26, 1, CLK_CAM_ENABLE | 164, 0},      /* held: ignored */
        {false, CLK_CAMA_USER_AUDIO, 0, 1, CLK_CAM_ENABLE | 164, 0},      /* not the holder */
        {false, CLK_CAMA_USER_CAMERA, 0, 0, 0, 0},
        {true, CLK_CAMA_USER_AUDIO, 26, 2, CLK_CAM_ENABLE | CLK_CAM_PASS_26M, CLK_CODEC_FROM_CAM},
        {true, CLK_CAMA_USER_CAMERA, 12, 2, CLK_CAM_ENABLE | CLK_CAM_PASS_26M, CLK_CODEC_FROM_CAM}, /* ignored */
        {false, CLK_CAMA_USER_AUDIO, 0, 0, 0, 0},
        {true, CLK_CAMA_USER_AUDIO, 12, 2, CLK_CAM_ENABLE | 332, CLK_CODEC_FROM_CAM},
        {false, CLK_CAMA_USER_AUDIO, 0, 0, 0, 0},
        {true, 3, 24, 0, 0, 0},                       /* unknown user */
        {true, CLK_CAMA_USER_CAMERA, 0, 0, 0, 0},     /* no frequency */
    };
    struct Seen {
        uint32_t owner, ctrl, codec;
    } seen[std::size(steps)] = {};
    uint32_t clockPad = 0;
    auto r = sim::runFirmware([&] {
        for (size_t i = 0; i < std::size(steps); i++) {
            if (steps[i].request)
                halCameraClockRequest(cameraUser_t(steps[i].user), cameraClk_t(steps[i].mhz));
            else
                halCameraClockRelease(cameraUser_t(steps[i].user));
            seen[i] = {gCameraClkFlag, sim::clocks::clockRegister(0x14), sim::clocks::clockRegister(0x18)};
        }
        // Function and pad numbers start at 1 while the tables start at 0, hence both
        // subtractions. The pad is read after the last step, with the clock already released, so
        // the routing has to outlive the release.
        const halIomuxFunProp_t &f = gFunProp[HAL_IOMUX_FUN_CLK_OUT - 1];
        clockPad = sim::iomux::reg(gPadProp[f.default_pad_index - 1].reg);
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(steps); i++) {
        EXPECT_EQ(seen[i].owner, steps[i].owner) << "step " << i;
        EXPECT_EQ(seen[i].ctrl, steps[i].ctrl) << "step " << i;
        EXPECT_EQ(seen[i].codec, steps[i].codec) << "step " << i;
    }
    /* The audio user routed the clock pin. */
    EXPECT_EQ(clockPad & IOMUX_PAD_SEL_MASK, gFunProp[HAL_IOMUX_FUN_CLK_OUT - 1].sel);
}

/* ---- chip id and boot ROM words ---- */

TEST(ChipId, ReadsTheModelAndStopsOnAnotherChip)
{
    uint32_t id = 0;
    auto good = sim::runFirmware([&] { id = halGetChipId(); });
    // The model is the upper half of the id, so 0x1234 is a foreign chip while the lower half
    // stays at 1. The real model is put back before the checks.
    sim::clocks::setChipId(0x12340001);
    auto bad = sim::runFirmware([] { (void)halGetChipId(); });
    sim::clocks::setChipId(uint32_t(HAL_CHIP_MODEL_ID) << 16 | 1);
    EXPECT_TRUE(good.finished);
    EXPECT_EQ(id >> 16, uint32_t(HAL_CHIP_MODEL_ID));
    EXPECT_FALSE(bad.finished);
    EXPECT_TRUE(bad.panicked);
}

// Only the address of this function is used; the tests do not call it.
void wakeEntry() {}

TEST(WarmBoot, EntryAndValidityWordAreSetAndCleared)
{
    // The word at offset 0 marks the entry as valid and the word at offset 4 holds its address. A
    // null entry must clear both, so that no old address remains behind.
    uint32_t valid = 0, entry = 0, validAfter = 1, entryAfter = 1;
    auto r = sim::runFirmware([&] {
        halSetWarmBootEntry(wakeEntry);
        valid = sim::clocks::cpIdleWord(0);
        entry = sim::clocks::cpIdleWord(4);
        halSetWarmBootEntry(nullptr);
        validAfter = sim::clocks::cpIdleWord(0);
        entryAfter = sim::clocks::cpIdleWord(4);
        halSetDeviceClockEnable("CAMA", true); /* a no-op on this chip */
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(valid, HAL_WARM_BOOT_VALID);
    // The entry word is 32 bits wide, so a longer host address is cut to its low half before
    // comparing.
    EXPECT_EQ(entry, uint32_t(reinterpret_cast<uintptr_t>(&wakeEntry)));
    EXPECT_EQ(validAfter, 0u);
    EXPECT_EQ(entryAfter, 0u);
}

} // namespace
