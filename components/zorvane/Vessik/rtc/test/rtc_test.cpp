// The image's clock: local times moved to UTC by the time zone with their
// weekdays, the time zone in hours over the open API's quarter hours, the
// network-time switch's unchanged value, and the PSM timer octets and power-up reasons of the
// power families.
#include <gtest/gtest.h>

#include <string>

#include "sim_harness.h"
#include "vessik_lpm.h"
#include "vessik_power.h"
#include "vessik_rtc.h"

namespace {

TEST(VessikRtc, LocalTimesMoveToUtcWithTheirWeekdays)
{
    struct Row {
        Vessik_RTCTime local;
        int quarters;
        Vessik_RTCTime utc;
    };
    // Fields run second, minute, hour, day, month, year, weekday. The rows cover a plain shift, a
    // step back onto 29 February of a leap year, the epoch itself, and a negative zone that moves
    // the time into the next year. Each local weekday is 0, so the expected ones can only come
    // from the conversion.
    const Row rows[] = {
        {{0, 0, 8, 1, 3, 2024, 0}, 32, {0, 0, 0, 1, 3, 2024, 5}},
        {{0, 0, 2, 1, 3, 2024, 0}, 32, {0, 0, 18, 29, 2, 2024, 4}},
        {{0, 0, 0, 1, 1, 1970, 0}, 0, {0, 0, 0, 1, 1, 1970, 4}},
        {{59, 59, 23, 31, 12, 2023, 0}, -20, {59, 59, 4, 1, 1, 2024, 1}},
    };
    for (const Row &row : rows) {
        Vessik_RTCTime got = {};
        vessikLocalToUtc(&row.local, row.quarters, &got);
        const Vessik_RTCTime &w = row.utc;
        // The whole date is compared as one string, so a failure shows all its fields together.
        EXPECT_EQ(std::to_string(got.tm_year) + "-" + std::to_string(got.tm_mon) + "-" + std::to_string(got.tm_mday) +
                      " " + std::to_string(got.tm_hour) + ":" + std::to_string(got.tm_min) + ":" +
                      std::to_string(got.tm_sec) + " w" + std::to_string(got.tm_wday),
                  std::to_string(w.tm_year) + "-" + std::to_string(w.tm_mon) + "-" + std::to_string(w.tm_mday) + " " +
                      std::to_string(w.tm_hour) + ":" + std::to_string(w.tm_min) + ":" + std::to_string(w.tm_sec) +
                      " w" + std::to_string(w.tm_wday));
    }
}

TEST(VessikRtc, TimeZoneHoursAndTheNetworkTimeSwitch)
{
    // The starting values differ from the expected ones, so a call that stores nothing fails its
    // check.
    int quarters = 0, hours = 99, negative = 99, same = -1, nitzBefore = -1;
    Vessik_RTCTime utc = {};
    // The clock calls need the running firmware, so they run inside the simulation and leave their
    // results in the captured variables. Those are checked only after r.finished holds.
    auto r = sim::runFirmware([&] {
        Vessik_RTC_SetTimeZoneOffset(8);
        zv_rtc_get_timezone(&quarters);
        hours = Vessik_RTC_GetTimeZoneOffset();
        // 08:00 in the +8 zone set above must read back from the RTC as 00:00 UTC on the same day.
        Vessik_RTCTime local = {0, 0, 8, 1, 3, 2024, 0};
        Vessik_RTC_NtpSetTime(&local, 0);
        Vessik_RTC_GetTime(&utc);
        // The zone is set in quarter hours directly, because the image's own setter can express
        // whole hours only.
        zv_rtc_set_timezone(-2);
        negative = Vessik_RTC_GetTimeZoneOffset();
        nitzBefore = Vessik_NITZ_Setval_get();
        // Passing back the value just read takes the switch's early return for an unchanged
        // setting.
        same = Vessik_NITZ_Switch(uint8_t(nitzBefore));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(quarters, 32);
    EXPECT_EQ(hours, 8);
    EXPECT_EQ(negative, 0) << "-2 quarter hours truncate to 0 hours";
    EXPECT_EQ(utc.tm_year, 2024);
    EXPECT_EQ(utc.tm_mon, 3);
    EXPECT_EQ(utc.tm_mday, 1);
    EXPECT_EQ(utc.tm_hour, 0);
    EXPECT_EQ(same, 0);
    EXPECT_EQ(nitzBefore, 1) << "network time updates the clock by default";
}

TEST(VessikPower, PsmOctetsAndPowerUpReasons)
{
    char tau[9], active[9];
    // The first number fills the upper three bits and the second the lower five: 2 and 4 give 010
    // and 00100. The buffers hold eight digits and the terminator.
    vessikPsmTimerText(2, 4, tau);
    vessikPsmTimerText(1, 5, active);
    EXPECT_STREQ(tau, "01000100");
    EXPECT_STREQ(active, "00100101");
    // The index is the reason passed in, the entry the image's number for it; the order is not
    // monotonic, as 4 gives 7 and 5 gives 5. Reason 8 is past the end and gives -1.
    const int want[] = {0, 1, 2, 4, 7, 5, 8, 9};
    for (uint8_t reason = 0; reason < 8; reason++)
        EXPECT_EQ(vessikPowerUpReason(reason), want[reason]) << int(reason);
    EXPECT_EQ(vessikPowerUpReason(8), -1);
    Vessik_PowerInitStruct rec = {nullptr};
    EXPECT_EQ(Vessik_Power_Init_ex(&rec, 2), -1);
    EXPECT_EQ(Vessik_Power_Init_ex(nullptr, 0), -1);
}

} // namespace
