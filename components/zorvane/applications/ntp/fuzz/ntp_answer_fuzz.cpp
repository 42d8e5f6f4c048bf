/* Fuzz target of the NTP client's answer handling. The input: one byte of
 * choices, the 8-byte stamp the request was sent with (bit 0 of the choices
 * set: the answer's own originate stamp instead, so that answers get past
 * the first check), the 8-byte arrival stamp, then the 48-byte answer.
 * Whatever they hold: an answer is taken only when it echoes the request's
 * stamp, comes from a synchronised server (mode 4, stratum not 0, leap not
 * 3) and carries a transmit time; the calendar time of a taken answer is a
 * valid UTC date and time that counts back to the same second; and the
 * logged figures are the true ones, or the end of the int range beyond it
 * (a double outside the int range has no int value: converting it is
 * undefined, and on this host gives INT_MIN whatever the sign). */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../src/ntp_answer.h"

namespace {

using namespace zvntp;

void fail(const char *what)
{
    fprintf(stderr, "ntp answer fuzz: %s\n", what);
    abort();
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int daysOfMonth(int64_t year, int month) { return kDays[month] + (month == 1 && leapYear(year) ? 1 : 0); }

/* Seconds since 1970 of a calendar time, counted year by year. */
int64_t secondsOf(const struct tm &t)
{
    const int64_t year = int64_t(t.tm_year) + 1900;
    int64_t days = 0;
    for (int64_t y = 1970; y < year; y++)
        days += leapYear(y) ? 366 : 365;
    for (int m = 0; m < t.tm_mon; m++)
        days += daysOfMonth(year, m);
    days += t.tm_mday - 1;
    return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

void checkCalendar(const uint8_t *answer)
{
    struct tm t;
    transmitTime(answer, &t);
    const int64_t year = int64_t(t.tm_year) + 1900;
    if (t.tm_sec < 0 || t.tm_sec > 59 || t.tm_min < 0 || t.tm_min > 59 || t.tm_hour < 0 || t.tm_hour > 23)
        fail("a time of day out of range");
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > daysOfMonth(year, t.tm_mon))
        fail("a date out of range");
    if (year < 1970 || year > 2106 || t.tm_wday < 0 || t.tm_wday > 6 || t.tm_yday < 0 || t.tm_yday > 365)
        fail("a year, weekday or day of the year out of range");
    const uint32_t unixSeconds = get32(answer + 40) - kUnixToNtp;
    if (secondsOf(t) != int64_t(unixSeconds))
        fail("the calendar time does not count back to the transmit second");
    if (t.tm_wday != int((unixSeconds / 86400u + 4u) % 7u))
        fail("the weekday is wrong");
}

/* A logged figure against the true value: the int range's end beyond it,
 * else the value give or take 1 (the 32-bit build computes in the x87's
 * wider precision in one place and rounds to double in another). */
bool figureRight(int figure, double us)
{
    if (us <= double(INT_MIN) + 1)
        return figure == INT_MIN || figure == INT_MIN + 1;
    if (us >= double(INT_MAX) - 1)
        return figure == INT_MAX || figure == INT_MAX - 1;
    const double off = double(figure) - us;
    return off > -2 && off < 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 8 + 8 + kPacketSize)
        return 0;
    const uint8_t choices = data[0];
    const uint8_t *answer = data + 17;
    const ntptime sent = (choices & 1) ? getStamp(answer + 24) : getStamp(data + 1);
    const ntptime arrival = getStamp(data + 9);

    const char *why = rejection(answer, sent);
    const ntptime originate = getStamp(answer + 24), transmit = getStamp(answer + 40);
    const bool echoes = originate.coarse == sent.coarse && originate.fine == sent.fine;
    const bool synchronised = (answer[0] & 7) == 4 && answer[1] != 0 && (answer[0] >> 6) != 3;
    const bool timed = transmit.coarse != 0 || transmit.fine != 0;
    if ((why == nullptr) != (echoes && synchronised && timed))
        fail(why == nullptr ? "an answer taken that gives no time" : "a good answer refused");
    if (why == nullptr)
        checkCalendar(answer);

    const Figures f = figuresOf(answer, arrival);
    const ntptime receive = getStamp(answer + 32);
    const double elapsed = zv_ntp_diff(originate, arrival), stall = zv_ntp_diff(receive, transmit);
    const double skew = (zv_ntp_diff(originate, receive) - zv_ntp_diff(transmit, arrival)) / 2;
    if (!figureRight(f.elapsed, elapsed) || !figureRight(f.stall, stall) || !figureRight(f.slop, elapsed - stall) ||
        !figureRight(f.skew, skew))
        fail("a logged figure is not the true one within the int range");
    return 0;
}
