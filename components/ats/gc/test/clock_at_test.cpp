// The clock commands typed on UART1: the time strings they take and refuse
// (a refusal changes neither the clock nor the zone), the time zone and
// automatic-update settings, and the AT layer's alarms listed, deleted and
// firing at their time on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "drv_gpio.h"
#include "drv_pmic_intr.h"
#include "drv_rtc.h"
#include "ats_clock.h"
#include "osi_api.h"
#include "osi_time.h"
#include "vfs.h"
#include "zv_rtc.h"

namespace {

using namespace attest;

class ClockAt : public ModemWorldAt {};

// 2024-02-29 12:00:00 UTC.
constexpr int64_t kLeapDayNoon = 1709208000;

// One session in which each exchange depends on those before it. The clock is set to 12:00 with
// zone +08 while ctzu is 0, so it holds 12:00 UTC; after +CTZU=3 the same instant reads as 14:00.
// Moving a line changes the answers expected later.
TEST_F(ClockAt, TimeStringsAndZone)
{
    std::vector<Exchange> got;
    const std::vector<Exchange> expected = {
        {"AT+CCLK=?", line("OK")},
        {"AT+CCLK", cme(4)},
        {"AT+CCLK=\"24/02/29,12:00:00+08\"", line("OK")},
        {"AT+CCLK?", okAfter("+CCLK: \"24/02/29,12:00:00+00\"")}, // ctzu 0: UTC, zone shown as 0
        {"AT+CTZU=3", line("OK")},
        {"AT+CTZU?", okAfter("+CTZU: 3")},
        {"AT+CCLK?", okAfter("+CCLK: \"24/02/29,14:00:00+08\"")}, // local time in the stored zone
        {"AT+CCLK=\"23/02/29,12:00:00\"", cme(53)},
        {"AT+CCLK=\"24/02/29,12:00:00+60\"", cme(53)}, // parsed, but beyond +56
        {"AT+CCLK=\"2100/01/01,00:00:00\"", cme(53)},
        {"AT+CCLK=\"24/02/29,25:00:00\"", cme(53)},
        {"AT+CCLK=\"24/02/29,12:00:00\",1", cme(53)},
        {"AT+CCLK?", okAfter("+CCLK: \"24/02/29,14:00:00+08\"")}, // the refusals changed nothing
        {"AT+CTZU=2", cme(53)},
        {"AT+CTZU=?", okAfter("+CTZU: (0,1,3)")},
        {"AT+CTZR=?", okAfter("+CTZR: (0-2)")},
        {"AT+CTZR=2", line("OK")},
        {"AT+CTZR=2", line("OK")},
        {"AT+CTZR?", okAfter("+CTZR: 2")},
        {"AT+CTZR=3", cme(53)},
        {"AT+CTZR", cme(4)},
        {"AT+CTZU=0", line("OK")},
        {"AT+CCLK=\"99/12/31,23:59:00\"", line("OK")},
        {"AT+CCLK?", okAfter("+CCLK: \"99/12/31,23:59:00+00\"")}, // a two-digit year 99 is 2099
    };
    auto r = run([&] {
        for (const Exchange &e : expected) {
            std::string answer = attest::exchange(e.typed, 50);
            // The prefix ends in '=', so reads ("AT+CCLK?") do not match and only accepted
            // commands of the set and test forms round the clock down to a whole second.
            if (e.typed.rfind("AT+CCLK=", 0) == 0 && answer == line("OK"))
                osiSetEpochTime(osiEpochTime() / 1000 * 1000); // a read at once shows the same second
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
    });
    ASSERT_TRUE(r.finished);
    // Both lists are indexed together below, so a missing exchange must stop the test here.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << got[i].typed;
    // The +60 refused above must not have replaced the 8, nor the refused 3 the saved 2.
    EXPECT_EQ(gAtSetting.timezone, 8);
    EXPECT_EQ(gAtSettingSave.ctzr, 2);
}

// The clock starts at noon on the leap day, so 11:00:00 is past and 12:00:05 lies five seconds
// ahead. That holds because the zone is 0 here; at +08 both would be past. Alarm 5 must survive
// the later refusal under its own number, and it fires once the exchanges are over.
TEST_F(ClockAt, AlarmsListedDeletedAndFiring)
{
    std::vector<Exchange> got;
    const std::vector<Exchange> expected = {
        {"AT+CALA=?", okAfter("+CALA: (1-16),(0),(32),(15),(0,1)")},
        {"AT+CALA?", line("OK")},
        {"AT+CALD=?", line("OK")},
        {"AT+CALA=\"10:00:00\",2,0,\"daily\",\"0\"", line("OK")},
        {"AT+CALA=\"10:00:00\",3,0,\"bad\",\"1,8\"", cme(53)},
        {"AT+CALA=\"07:30:00+08\",3,0,\"sun\",\"7\",1", line("OK")},
        {"AT+CALA=\"24/02/29,11:00:00\",4", cme(96)}, // past
        {"AT+CALA=\"24/02/29,12:00:05\",5,0,\"soon\"", line("OK")},
        {"AT+CALA=\"24/02/29,12:00:05\",5,0,\"soon\",\"1\"", cme(53)}, // a recurrence with a date
        {"AT+CALA=\"25:00:00\",6", cme(96)},
        {"AT+CALA=\"10:00:00\",17", cme(53)},
        {"AT+CALA=\"10:00:00\",6,1", cme(53)},
        {"AT+CALA=\"10:00:00\",6,0,\"123456789012345678901234567890123\"", cme(53)},
        // Listed in the order they fall due.
        {"AT+CALA?", line("+CALA: \"24/02/29,12:00:05\",5,0,\"soon\", ,0") +
                         "+CALA: \"10:00:00\",2,0,\"daily\",\"1,2,3,4,5,6,7\",0\r\n" +
                         "+CALA: \"07:30:00+08\",3,0,\"sun\",\"7\",1\r\n" + line("OK")},
        {"AT+CALD=?", okAfter("+CALD: 5,2,3")},
        {"AT+CALD=3", line("OK")},
        {"AT+CALD=17", cme(53)},
        {"AT+CALD=?", okAfter("+CALD: 5,2")},
        {"AT+CALD?", cme(50)},
    };
    std::string fired;
    auto r = run([&] {
        zorv_drvGpioInit(0xffffffffu);
        drvPmicIntrInit();
        // The driver is started before atAlarmInit gives it the callback, and the clock is set
        // before the first alarm, since +CALA compares a dated time with it.
        drvRtcInit();
        atAlarmInit();
        osiSetEpochTime(kLeapDayNoon * 1000);
        for (const Exchange &e : expected) {
            std::string answer = attest::exchange(e.typed, 100);
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
        // Alarm 5 is due at 12:00:05.
        const int64_t left = 5000 + kLeapDayNoon * 1000 - osiEpochTime();
        // Waits until 100 ms before the alarm is due, then collects for 400 ms across that moment.
        // With 3000 ms left that is 2900 and then 400. If the time is nearly up, the first wait is
        // 0.
        std::string before = take(unsigned(left > 100 ? left - 100 : 0));
        std::string at = take(400);
        sim::HostAllocScope host;
        // Whatever came too early stands left of the bar, so the expected text begins with "|".
        fired = before + "|" + at;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << got[i].typed;
    EXPECT_EQ(fired, "|" + line("+CALV: 5, \"soon\"")) << "the alarm fires at its second, not before";
}

TEST(ZvRtc, ConversionsChecksAndConfig)
{
    // Seconds come first and the month counts from 1. The weekday is passed as 0 and comes back as
    // 4, a Thursday, so the conversion works it out itself.
    zv_rtc_time_t leap = {0, 0, 12, 29, 2, 2024, 0};
    int64_t s = 0;
    zv_rtc_to_sec_time(&s, &leap);
    EXPECT_EQ(s, kLeapDayNoon);
    zv_rtc_time_t back;
    zv_sec_to_rtc_time(&s, &back);
    EXPECT_EQ(back.tm_year, 2024);
    EXPECT_EQ(back.tm_mon, 2);
    EXPECT_EQ(back.tm_mday, 29);
    EXPECT_EQ(back.tm_wday, 4);
    // The valid span is tested at both ends: the last second of 1999 and the first of 2100 fail,
    // the first of 2000 and the last of 2099 pass. Day 30 in February and minute 60 fail within
    // it.
    struct Case {
        zv_rtc_time_t tm;
        bool valid;
    } cases[] = {
        {{59, 59, 23, 31, 12, 1999, 0}, false}, {{0, 0, 0, 1, 1, 2100, 0}, false},
        {{0, 0, 0, 1, 1, 2000, 0}, true},       {{0, 0, 0, 30, 2, 2024, 0}, false},
        {{0, 60, 0, 1, 3, 2024, 0}, false},     {{59, 59, 23, 31, 12, 2099, 0}, true},
    };
    for (Case &c : cases)
        EXPECT_EQ(zv_rtc_time_check(&c.tm), c.valid) << c.tm.tm_year << "-" << c.tm.tm_mon << "-" << c.tm.tm_mday;
    EXPECT_FALSE(zv_rtc_time_check(nullptr));
    // 57 is one above the highest zone, 56, that +CCLK accepts too.
    EXPECT_EQ(zv_rtc_set_timezone(57), ZV_RTC_INVALID_PARAM_ERR);
    EXPECT_EQ(zv_rtc_get_timezone(nullptr), ZV_RTC_INVALID_PARAM_ERR);
}

class ZvRtcRun : public ModemWorldAt {};

TEST_F(ZvRtcRun, TimeZoneAlarmAndConfigFile)
{
    // Calls expected to return 0 start at 1, so a call that was never made cannot pass for a
    // success.
    uint32_t cfgDefault = 1, cfgBad = 0, cfgSet = 1, alarmNow = 0, zone = 1;
    zv_rtc_cfg_t before = {}, after = {};
    zv_rtc_time_t utc = {}, local = {};
    auto r = run([&] {
        osiSetEpochTime(kLeapDayNoon * 1000);
        vfs_mkdir("/config", 0777);
        // Read before anything is set, so this shows the defaults.
        cfgDefault = zv_rtc_get_cfg(&before);
        // Equal to the defaults except for the last field, so the refusal can only come from
        // tz_cfg being 3; the next configuration has 2 there and is accepted.
        zv_rtc_cfg_t bad = {0, 1, 1, 3};
        cfgBad = zv_rtc_set_cfg(&bad);
        zv_rtc_cfg_t good = {1, 0, 1, 2};
        cfgSet = zv_rtc_set_cfg(&good);
        zv_rtc_get_cfg(&after);
        // 32 quarter hours are eight hours.
        zone = zv_rtc_set_timezone(32);
        zv_rtc_get_time(&utc);
        zv_rtc_get_localtime(&local);
        zv_rtc_time_t now;
        zv_rtc_get_time(&now);
        alarmNow = zv_rtc_set_alarm(&now);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(cfgDefault, 0u);
    EXPECT_EQ(before.nv_cfg, 0);
    EXPECT_EQ(before.rtc_cfg, 1);
    EXPECT_EQ(before.nwt_cfg, 1);
    EXPECT_EQ(before.tz_cfg, 0);
    EXPECT_EQ(cfgBad, ZV_RTC_INVALID_PARAM_ERR);
    EXPECT_EQ(cfgSet, 0u);
    EXPECT_EQ(after.nv_cfg, 1);
    EXPECT_EQ(after.rtc_cfg, 0);
    EXPECT_EQ(after.tz_cfg, 2);
    EXPECT_EQ(zone, 0u);
    // Adding 24 before the remainder keeps the difference right when local time is past midnight:
    // 4 - 20 + 24 = 8.
    EXPECT_EQ((local.tm_hour - utc.tm_hour + 24) % 24, 8);
    EXPECT_EQ(alarmNow, ZV_RTC_INVALID_PARAM_ERR) << "an alarm at the current second is refused";
}

} // namespace
