/* RTC alarm service on the PMIC model's RTC and the virtual clock: weekday
 * repetition, delivery at the alarm's time, owners that register late,
 * removal, replacement, and alarms kept in the file across a restart. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "../../../fs/vfs/test/vfs_memfs.h"
#include "drv_gpio.h"
#include "drv_pmic_intr.h"
#include "drv_rtc.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_pmic.h"

namespace {

constexpr uint32_t kOwner = OSI_MAKE_TAG('T', 'E', 'S', 'T');
constexpr uint32_t kOther = OSI_MAKE_TAG('O', 'T', 'H', 'R');
constexpr int64_t kEpoch2000 = 946684800;

memfs::Fs gDisk; // host memory: kept across boots

// Fills the first two bytes of the four-byte settings file. An existing node is reused, so a
// second call overwrites the settings.
void putConfig(uint8_t nv, uint8_t rtc)
{
    if (memfs::findNode(&gDisk, "config") < 0)
        memfs::newNode(&gDisk, "config", true);
    int n = memfs::findNode(&gDisk, "config/rtc_cfg.nv");
    if (n < 0)
        n = memfs::newNode(&gDisk, "config/rtc_cfg.nv", false);
    const uint8_t cfg[4] = {nv, rtc, 1, 0};
    memcpy(gDisk.nodes[n].data, cfg, sizeof(cfg));
    gDisk.nodes[n].size = sizeof(cfg);
}

// Creates the node without looking for an old one, so call it once on a fresh disk.
void putAlarmFile(const std::vector<uint8_t> &bytes)
{
    if (memfs::findNode(&gDisk, "nvm") < 0)
        memfs::newNode(&gDisk, "nvm", true);
    int n = memfs::newNode(&gDisk, "nvm/rtc_alarm.nv", false);
    memcpy(gDisk.nodes[n].data, bytes.data(), bytes.size());
    gDisk.nodes[n].size = int(bytes.size());
}

bool alarmFileExists() { return memfs::findNode(&gDisk, "nvm/rtc_alarm.nv") >= 0; }

// Brings up one boot. The disk is mounted and /nvm made before drvRtcInit, which needs the
// settings and saved alarms. On a later boot /nvm is already there, so the result of vfs_mkdir is
// ignored.
void startRtc()
{
    vfs_ops_t ops = memfs::plainOps();
    vfs_register("/", &ops, &gDisk);
    vfs_mkdir("/nvm", 0777);
    zorv_drvGpioInit(0xffffffffu);
    drvPmicIntrInit();
    drvRtcInit();
}

// Holds copies of what the callback saw, so that the checks can run after the firmware has ended.
struct Delivery {
    uint32_t name;
    int64_t expire;
    int64_t epochAtCall;
    char info[8];
};

struct Log {
    Delivery d[8];
    int count = 0;
};

void onAlarm(drvRtcAlarm_t *alarm, void *ctx)
{
    auto *log = static_cast<Log *>(ctx);
    // Deliveries beyond the eighth are dropped to stay inside the array, so count never exceeds 8.
    if (log->count >= 8)
        return;
    Delivery &d = log->d[log->count++];
    d.name = alarm->name;
    d.expire = alarm->expire_sec;
    d.epochAtCall = osiEpochSecond();
    // Copies a fixed eight bytes whatever size the alarm was set with; the strings the tests
    // compare end within them.
    memcpy(d.info, alarm->info, sizeof(d.info));
}

class Rtc : public ::testing::Test {
protected:
    // Every test starts with an empty disk, while the boots inside one test share it.
    void SetUp() override { memfs::init(&gDisk); }
};

TEST(RtcRepeat, NextExpiryByWeekdayAndTimezone)
{
    /* 2024-01-01 was a Monday. */
    const int64_t monday = 1704067200;
    // In mask, bit 0 is Sunday and bit 6 Saturday. secInDay counts from local midnight, tz is
    // local time minus UTC in seconds, and from and want are UTC.
    struct Case {
        const char *what;
        uint8_t mask;
        uint32_t secInDay;
        int32_t tz;
        int64_t from, want;
    };
    // The result must lie strictly after from, hence the pair at 08:00 and one second before. In
    // the last case 01:00 UTC minus five hours is Sunday 20:00 local, so the next local Monday
    // 08:00 is 13:00 UTC, or monday + 13 * 3600.
    const Case cases[] = {
        {"Monday 08:00 set at that very second: next Monday", 1u << 1, 8 * 3600, 0, monday + 8 * 3600,
         monday + 7 * 86400 + 8 * 3600},
        {"one second before: today", 1u << 1, 8 * 3600, 0, monday + 8 * 3600 - 1, monday + 8 * 3600},
        {"weekends only, from Monday: Saturday", (1u << 0) | (1u << 6), 60, 0, monday, monday + 5 * 86400 + 60},
        {"no valid weekday: seven days on", 0x80, 3600, 0, monday, monday + 7 * 86400 + 3600},
        {"UTC+2: local 08:00 is 06:00 UTC", 1u << 1, 8 * 3600, 7200, monday, monday + 6 * 3600},
        {"UTC-5 Monday 01:00 UTC is Sunday local: Monday 08:00 local", 1u << 1, 8 * 3600, -5 * 3600, monday + 3600,
         monday + 13 * 3600},
    };
    for (const Case &c : cases) {
        drvRtcAlarmWdayRepeated_t rep = {c.mask, c.secInDay, c.tz};
        EXPECT_EQ(drvRtcRepeatNextExpiry(&rep, c.from), c.want) << c.what;
    }
}

TEST_F(Rtc, AlarmFiresOnTheVirtualClockAtItsSecond)
{
    Log log;
    int64_t setAt = 0, wakeNone = 0, wakeSet = 0;
    bool set = false, sameNameRefused = true, replaced = false;
    int64_t programmedAlarm = 0;
    // countAfter starts at 9, so the expected 0 can only come from the call.
    uint32_t countBefore = 0, countAfter = 9;
    auto r = sim::runFirmware([&] {
        startRtc();
        drvRtcAlarmOwnerSetCB(kOwner, onAlarm, &log);
        osiThreadSleep(10);
        wakeNone = drvRtcGetWakeupTime();
        setAt = osiEpochSecond();
        set = drvRtcSetAlarm(kOwner, 1, "first", 6, setAt + 100, false);
        // Same owner and name with the last argument false: the call must fail and leave the first
        // alarm alone. The next call passes true and takes its place.
        sameNameRefused = !drvRtcSetAlarm(kOwner, 1, "second", 7, setAt + 200, false);
        replaced = drvRtcSetAlarm(kOwner, 1, "third", 6, setAt + 60, true);
        osiThreadSleep(10);
        wakeSet = drvRtcGetWakeupTime();
        countBefore = drvRtcGetAlarmCount(kOwner);
        // Puts the four alarm registers back together into epoch seconds, the reverse of the split
        // made when they are written. The cast makes the sum 64 bits wide.
        programmedAlarm = int64_t(sim::pmicRegister(PMIC_RTC_DAY_ALM_UPD)) * 86400 +
                          sim::pmicRegister(PMIC_RTC_HRS_ALM_UPD) * 3600 + sim::pmicRegister(PMIC_RTC_MIN_ALM_UPD) * 60 +
                          sim::pmicRegister(PMIC_RTC_SEC_ALM_UPD) + kEpoch2000;
        // Passes the replacement's time at 60 s but stays short of the first alarm's 100 s, so a
        // delivery can only come from the replacement.
        osiThreadSleep(70000);
        countAfter = drvRtcGetAlarmCount(kOwner);
    });
    ASSERT_TRUE(r.finished);
    // With no alarm set the wake-up time is the largest value, so it loses any comparison for the
    // earliest.
    EXPECT_EQ(wakeNone, INT64_MAX);
    EXPECT_TRUE(set);
    EXPECT_TRUE(sameNameRefused);
    EXPECT_TRUE(replaced);
    // The wake-up time is in milliseconds, whereas alarms are set in seconds.
    EXPECT_EQ(wakeSet, (setAt + 60) * 1000);
    EXPECT_EQ(programmedAlarm, setAt + 60);
    EXPECT_EQ(countBefore, 1u);
    EXPECT_EQ(countAfter, 0u);
    ASSERT_EQ(log.count, 1);
    EXPECT_STREQ(log.d[0].info, "third");
    EXPECT_EQ(log.d[0].expire, setAt + 60);
    EXPECT_GE(log.d[0].epochAtCall, setAt + 60);
    EXPECT_LE(log.d[0].epochAtCall, setAt + 61);
}

TEST_F(Rtc, SetRefusesBadArguments)
{
    // All start as true, so a call that was skipped would fail the checks below.
    bool past = true, bigInfo = true, noWeekday = true;
    auto r = sim::runFirmware([&] {
        startRtc();
        uint8_t info[41] = {};
        // The current second already counts as past; an alarm has to lie later.
        past = drvRtcSetAlarm(kOwner, 1, nullptr, 0, osiEpochSecond(), false);
        bigInfo = drvRtcSetAlarm(kOwner, 2, info, 41, osiEpochSecond() + 10, false);
        // A weekday mask of 0 would leave no day to repeat on.
        noWeekday = drvRtcSetRepeatAlarm(kOwner, 3, nullptr, 0, 0, 60, 0, false);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(past);
    EXPECT_FALSE(bigInfo);
    EXPECT_FALSE(noWeekday);
}

/* Alarms of an owner that has not registered wait; removing one of them by
 * name leaves its siblings, which reach the owner as soon as it registers. */
TEST_F(Rtc, LateOwnerGetsItsExpiredAlarmsAndRemovalTakesOnlyTheNamedOne)
{
    Log log, other;
    // Starts at -1 so that 0 proves the reading was taken.
    int deliveredBeforeRegistering = -1;
    bool removed = false, removedAgain = true;
    auto r = sim::runFirmware([&] {
        startRtc();
        drvRtcAlarmOwnerSetCB(kOther, onAlarm, &other);
        int64_t now = osiEpochSecond();
        drvRtcSetAlarm(kOwner, 1, "one", 4, now + 5, false);
        drvRtcSetAlarm(kOwner, 2, "two", 4, now + 6, false);
        drvRtcSetAlarm(kOwner, 3, "three", 6, now + 7, false);
        drvRtcSetAlarm(kOther, 9, "nine", 5, now + 8, false);
        // Long enough for all four alarms to expire, the last at 8 s, while kOwner still has no
        // callback.
        osiThreadSleep(10000);
        deliveredBeforeRegistering = log.count;
        // Alarm 2 has expired by now but is still held for its owner, so it can be removed; the
        // second try finds nothing.
        removed = drvRtcRemoveAlarm(kOwner, 2);
        removedAgain = drvRtcRemoveAlarm(kOwner, 2);
        drvRtcAlarmOwnerSetCB(kOwner, onAlarm, &log);
        osiThreadSleep(100);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(deliveredBeforeRegistering, 0);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(removedAgain);
    ASSERT_EQ(log.count, 2);
    // Held alarms arrive in order of expiry: 1, then 3.
    EXPECT_EQ(log.d[0].name, 1u);
    EXPECT_EQ(log.d[1].name, 3u);
    ASSERT_EQ(other.count, 1);
    EXPECT_EQ(other.d[0].name, 9u);
}

/* With the alarm file enabled an alarm outlives a restart and fires in the
 * next boot at its time on the RTC. */
TEST_F(Rtc, AlarmKeptInTheFileFiresAfterARestart)
{
    // Written before the first boot because the settings are wanted when the service starts.
    putConfig(1, 1);
    int64_t setAt = 0;
    bool fileAfterSet = false;
    Log log;
    uint32_t pendingAfterBoot = 0;
    // Each entry is one boot. The captured variables live on the host, like gDisk, and so carry
    // values across the reset.
    std::vector<std::function<void()>> boots = {
        [&] {
            startRtc();
            setAt = osiEpochSecond();
            drvRtcSetAlarm(kOwner, 7, "wake", 5, setAt + 120, false);
            // Leaves the service time to write the file before it is looked for.
            osiThreadSleep(100);
            fileAfterSet = alarmFileExists();
            osiThreadSleep(10000);
            halAdiBusWrite(PMIC_SOFT_RST, PMIC_SOFT_RST_KEY);
            // Keeps the boot from returning, so that it ends by the reset and not as finished.
            for (;;)
                osiThreadSleep(1000);
        },
        [&] {
            startRtc();
            // Counted before the owner registers and with nothing set in this boot, so the one
            // alarm must come from the file.
            pendingAfterBoot = drvRtcGetAlarmCount(kOwner);
            drvRtcAlarmOwnerSetCB(kOwner, onAlarm, &log);
            // The alarm is due 120 s after setAt and about 10 s went by before the restart, so 150
            // s reaches well past it.
            osiThreadSleep(150000);
        },
    };
    sim::CycleResult res = sim::runCycles(boots);
    ASSERT_EQ(res.boots.size(), 2u);
    EXPECT_EQ(res.boots[0].end, sim::BootEnd::Reset);
    EXPECT_TRUE(res.finished);
    EXPECT_TRUE(fileAfterSet);
    EXPECT_EQ(pendingAfterBoot, 1u);
    ASSERT_EQ(log.count, 1);
    EXPECT_EQ(log.d[0].name, 7u);
    EXPECT_STREQ(log.d[0].info, "wake");
    EXPECT_GE(log.d[0].epochAtCall, setAt + 120);
    EXPECT_LE(log.d[0].epochAtCall, setAt + 121);
}

/* Without the file setting nothing is kept. */
TEST_F(Rtc, AlarmsAreNotKeptWithoutTheFileSetting)
{
    uint32_t pendingAfterBoot = 9;
    std::vector<std::function<void()>> boots = {
        [&] {
            // No putConfig call comes first, so the service starts without a settings file.
            startRtc();
            drvRtcSetAlarm(kOwner, 7, nullptr, 0, osiEpochSecond() + 120, false);
            osiThreadSleep(100);
            halAdiBusWrite(PMIC_SOFT_RST, PMIC_SOFT_RST_KEY);
            for (;;)
                osiThreadSleep(1000);
        },
        [&] {
            startRtc();
            pendingAfterBoot = drvRtcGetAlarmCount(kOwner);
        },
    };
    sim::CycleResult res = sim::runCycles(boots);
    EXPECT_TRUE(res.finished);
    EXPECT_EQ(pendingAfterBoot, 0u);
    EXPECT_FALSE(alarmFileExists());
}

/* A saved time outside 2000..2100 counts as 2000-01-01: an RTC more than a
 * year later keeps its value only with `rtc_cfg` 1, otherwise it is set back
 * to 2000-01-01. */
TEST_F(Rtc, SavedTimeIn2150)
{
    const std::vector<uint8_t> k2150 = {0x08, 0x80, 0xf0, 0xc8, 0x94, 0x15}; /* last_time 5680281600 */
    struct Case {
        uint8_t rtcCfg;
        bool keepsRtc;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        // The second round must not see what the first left on the disk, and putAlarmFile expects
        // no old node.
        memfs::init(&gDisk);
        putConfig(1, c.rtcCfg);
        putAlarmFile(k2150);
        uint32_t rtcAfter = 0;
        int64_t epochAfter = 0;
        auto r = sim::runFirmware([&] {
            startRtc();
            osiThreadSleep(10);
            rtcAfter = sim::pmicRtcSeconds();
            epochAfter = osiEpochSecond();
        });
        ASSERT_TRUE(r.finished);
        if (c.keepsRtc) {
            // 757382400 is 8766 days of 86400 s, which is 2024-01-01 counted from 2000-01-01.
            EXPECT_GE(rtcAfter, 757382400u) << "2024 stays";
            EXPECT_GE(epochAfter, kEpoch2000 + 757382400);
        } else {
            // A few seconds are allowed because the RTC goes on ticking after it is set back.
            EXPECT_LT(rtcAfter, 5u) << "back to 2000-01-01";
            EXPECT_LT(epochAfter, kEpoch2000 + 5);
        }
    }
}

/* A damaged file gives no alarms and does not stop the start. */
TEST_F(Rtc, DamagedFileLeavesTheListEmpty)
{
    putConfig(1, 1);
    putAlarmFile({0x12, 0x40, 0x08, 0x01}); /* an alarm message cut short */
    uint32_t count = 9;
    auto r = sim::runFirmware([&] {
        startRtc();
        count = drvRtcGetAlarmCount(0x01);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(count, 0u);
}

/* A repeating alarm returns to the list with its next weekday. */
TEST_F(Rtc, RepeatingAlarmComesBackForItsNextDay)
{
    Log log;
    int64_t next = 0, first = 0;
    auto r = sim::runFirmware([&] {
        startRtc();
        drvRtcAlarmOwnerSetCB(kOwner, onAlarm, &log);
        int64_t now = osiEpochSecond();
        // The second of the day 30 s from now, in UTC. The remainder carries it over midnight: at
        // 86390 it gives 20, which falls on the next day.
        uint32_t inDay = uint32_t((now + 30) % 86400);
        // Mask 0x7f holds all seven weekdays, so the next expiry is exactly one day after the
        // first.
        drvRtcSetRepeatAlarm(kOwner, 5, nullptr, 0, 0x7f, inDay, 0, false);
        drvRtcAlarm_t a[2];
        drvRtcGetAlarms(kOwner, a, 2);
        first = a[0].expire_sec;
        // Runs past the expiry, at most 30 s away, so the alarm has been delivered and put back
        // before the list is read again.
        osiThreadSleep(40000);
        drvRtcGetAlarms(kOwner, a, 2);
        next = a[0].expire_sec;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(log.count, 1);
    EXPECT_EQ(next, first + 86400);
}

/* Waits until the up-time is `phaseMs` into its second. In the first boot
 * of a fresh battery the PMIC's RTC ticks at the up-time's whole seconds. */
void waitForPhase(int64_t phaseMs)
{
    // Adding 1000 keeps the remainder from going negative: at 900 ms, waiting for phase 100 gives
    // 200 ms. phaseMs must be 0 to 999, or the loop below never ends.
    int64_t wait = (phaseMs - osiUpTime() % 1000 + 1000) % 1000;
    // Sleeps to 40 ms before the phase and polls the rest in 100 us steps, because waking late
    // would cost another whole second.
    if (wait > 40)
        osiThreadSleep(uint32_t(wait - 40));
    while (osiUpTime() % 1000 != phaseMs)
        osiDelayUS(100);
}

/* An alarm set before a power-off powers the module on and is the next
 * boot's cause, whichever way the RTC's second lies against the system
 * clock's: the RTC keeps its own phase when the time is written into it, so
 * it reaches the alarm's second up to a second before or after the system
 * clock does. */
TEST_F(Rtc, AlarmPowersTheModuleOnWhicheverWayTheRtcSecondLies)
{
    struct Case {
        const char *what;
        int64_t clockSetAtMs; /* into the up-time's second: the clock is set */
        int64_t rtcWriteAtMs; /* into the next (or same) second: written into the RTC */
    };
    // The RTC ticks at phase 0. In the first case the clock's seconds start at phase 100; the RTC
    // gets second N at 900 and moves to N+1 at 1000, while the clock does so at 1100. In the last,
    // the clock reaches N+1 at 1010 but the RTC, written at 1005, only at 2000.
    const Case cases[] = {
        {"the RTC ticks 100 ms ahead of the clock", 100, 900},
        {"the RTC ticks 100 ms behind the clock", 900, 1010},
        {"the RTC ticks 990 ms behind the clock", 10, 1005},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memfs::init(&gDisk);
        // Static because the boot functions capture nothing. An initialiser would run only in the
        // first round, so the values are assigned below for each case.
        static int64_t clockSetAt, rtcWriteAt;
        static uint32_t causes;
        static int64_t alarmAheadMs;
        clockSetAt = c.clockSetAtMs;
        rtcWriteAt = c.rtcWriteAtMs;
        causes = 0;
        alarmAheadMs = 0;
        sim::CycleResult r = sim::runCycles({[] {
                                                 startRtc();
                                                 osiThreadSleep(1000);
                                                 waitForPhase(clockSetAt);
                                                 osiSetEpochTime(int64_t(1893427200) * 1000);
                                                 // The difference less 40 must not be negative, as it
                                                 // is cast to unsigned; the smallest here is 1010 -
                                                 // 900 - 40 = 70.
                                                 osiThreadSleep(uint32_t(rtcWriteAt - clockSetAt - 40));
                                                 // A write time in the next second is reduced to its
                                                 // phase, for example 1010 to 10.
                                                 waitForPhase(rtcWriteAt % 1000);
                                                 drvRtcUpdateTime();
                                                 int64_t at = osiEpochSecond() + 20;
                                                 drvRtcSetAlarm(kOwner, 1, nullptr, 0, at, false);
                                                 osiThreadSleep(100);
                                                 // Time left until the alarm by the system clock,
                                                 // taken right before the power-off to compare with
                                                 // how long the module stayed off.
                                                 alarmAheadMs = osiEpochToUpTime(at * 1000) - osiUpTime();
                                                 osiShutdown(OSI_SHUTDOWN_POWER_OFF);
                                             },
                                             [] { causes = osiGetBootCauses(); }});
        ASSERT_EQ(r.boots.size(), 2u);
        EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
        EXPECT_EQ(causes, uint32_t(OSI_BOOTCAUSE_ALARM));
        // The tolerance of a second covers the RTC's phase, which is up to 990 ms away from the
        // clock's.
        EXPECT_NEAR(double(r.boots[0].offMs), double(alarmAheadMs), 1000) << "at the RTC's alarm second";
        EXPECT_TRUE(r.boots[0].pmic.wakeEnabled) << "the wake-up timer stands in for the alarm";
        // The wake-up timer was set for longer than the module was off, so it was not the timer
        // that ended the power-off.
        EXPECT_GT(uint64_t(r.boots[0].pmic.wakeTicks) * PMIC_PSM_TICK_MS, r.boots[0].offMs);
    }
}

} // namespace
