// The time server's answer: its checks, its logged figures and its time.
#include "ntp_answer.h"

#include <limits.h>
#include <string.h>

namespace zvntp {

namespace {

// Turns the 48 raw bytes of a time server's answer into a verdict, figures for the log and a
// calendar time. Stamps are read as big-endian pairs of seconds and fraction at fixed offsets:
// originate at 24, receive at 32, transmit at 40. The functions keep no state and do not check the
// buffer's length, so the caller must hold a full packet. rejection should pass before
// transmitTime is used, since the conversion accepts whatever seconds it finds.
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;

} // namespace

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

ntptime getStamp(const uint8_t *p) { return {get32(p), get32(p + 4)}; }

const char *rejection(const uint8_t *p, ntptime sent)
{
    const uint8_t leap = p[0] >> 6, mode = p[0] & 7, stratum = p[1];
    const ntptime originate = getStamp(p + 24), transmit = getStamp(p + 40);
    // An exact match of both halves ties the answer to the last request sent; a late answer to an
    // earlier send fails here.
    if (originate.coarse != sent.coarse || originate.fine != sent.fine)
        return "originate differs from our transmit";
    if (mode != kModeServer)
        return "not a server's answer";
    if (stratum == 0)
        return "kiss of death";
    if (leap == kLeapUnsynchronised)
        return "server not synchronised";
    if (transmit.coarse == 0 && transmit.fine == 0)
        return "no transmit time";
    return nullptr;
}

/* A double outside the int range has no int value: converting it is
 * undefined, and the stamps differ by up to 2^32 s. */
int clampedMicroseconds(double us)
{
    // Written as a negation so that a NaN would also end here and not reach the cast. The int
    // range covers about 2147 s either way.
    if (!(us > double(INT_MIN)))
        return INT_MIN;
    if (!(us < double(INT_MAX)))
        return INT_MAX;
    return int(us);
}

Figures figuresOf(const uint8_t *p, ntptime arrival)
{
    const ntptime originate = getStamp(p + 24), receive = getStamp(p + 32), transmit = getStamp(p + 40);
    const double elapsed = zv_ntp_diff(originate, arrival);
    const double stall = zv_ntp_diff(receive, transmit);
    // Half the difference between the way out and the way back. With originate 0, receive 30,
    // transmit 40 and arrival 50 ms, elapsed is 50, stall 10, slop 40 and skew (30 - 10) / 2 = 10
    // ms.
    const double skew = (zv_ntp_diff(originate, receive) - zv_ntp_diff(transmit, arrival)) / 2;
    return {clampedMicroseconds(elapsed), clampedMicroseconds(stall), clampedMicroseconds(elapsed - stall),
            clampedMicroseconds(skew)};
}

// The unsigned subtraction wraps on purpose: seconds 0 of the next era become 2085978496, which is
// in February 2036.
void transmitTime(const uint8_t *p, struct tm *utc) { toUtc(get32(p + 40) - kUnixToNtp, utc); }

// Seconds since 1970 as a broken-down UTC time (days to civil date, valid
// for every unsigned 32-bit count).
void toUtc(uint32_t unixSeconds, struct tm *out)
{
    memset(out, 0, sizeof *out);
    const uint32_t days = unixSeconds / 86400u;
    const uint32_t rest = unixSeconds % 86400u;
    out->tm_hour = int(rest / 3600u);
    out->tm_min = int(rest / 60u % 60u);
    out->tm_sec = int(rest % 60u);
    out->tm_wday = int((days + 4u) % 7u); /* 1970-01-01 was a Thursday */
    // Counts days from 1 March of year 0, so that a leap day falls at the end of its year. Day 0
    // of 1970 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
    const int64_t z = int64_t(days) + 719468;
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    out->tm_year = int(year - 1900);
    out->tm_mon = int(month - 1);
    out->tm_mday = int(day);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    out->tm_yday = kDaysBefore[month - 1] + int(day) - 1 + (leap && month > 2 ? 1 : 0);
}

} // namespace zvntp

extern "C" double zv_ntp_diff(ntptime start, ntptime stop)
{
    int64_t seconds;
    uint32_t fraction;
    if (stop.fine >= start.fine) {
        seconds = int64_t(stop.coarse) - int64_t(start.coarse);
        fraction = stop.fine - start.fine;
    } else {
        seconds = int64_t(stop.coarse) - int64_t(start.coarse) - 1;
        // Borrows one second when the fraction runs backwards. From 10.75 to 12.25 s, seconds is 1
        // and the fraction about one half, so the result is about 1.5e6; a stop before the start
        // gives a negative result.
        fraction = ~(start.fine - stop.fine);
    }
    return double(seconds) * 1e6 + double(fraction) * 1e6 / 4294967296.0;
}
