/* The receiver model's NMEA 0183 text: GGA, GSA and RMC sentences. */
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <time.h>

#include "sim_gnss.h"

namespace sim::gnss {

namespace {

/* ddmm.mmmm (latitude) or dddmm.mmmm (longitude) and the hemisphere. */
std::string angle(double degrees, bool latitude)
{
    const char hemi = latitude ? (degrees < 0 ? 'S' : 'N') : (degrees < 0 ? 'W' : 'E');
    double a = fabs(degrees);
    int whole = int(a);
    double minutes = (a - whole) * 60.0;
    // At 47.9999999 degrees the minutes come to 59.999994, which four decimals would round up; the
    // carry prints 4800.0000 instead.
    if (minutes >= 59.99995) { /* rounding would print 60.0000 */
        whole++;
        minutes = 0;
    }
    char buf[32];
    // The width of 7 counts the point, so 5.5 minutes print as 05.5000. The hemisphere follows its
    // comma here, so one %s in a sentence fills two fields: -47.5085 gives 4730.5100,S.
    snprintf(buf, sizeof buf, latitude ? "%02d%07.4f,%c" : "%03d%07.4f,%c", whole, minutes, hemi);
    return buf;
}

std::string sentence(const std::string &body) { return "$" + body + nmeaChecksum(body); }

} // namespace

std::string nmeaChecksum(const std::string &body)
{
    unsigned sum = 0;
    // Taken as unsigned, bytes from 0x80 up cannot sign-extend, so the sum stays within two hex
    // digits.
    for (unsigned char c : body)
        sum ^= c;
    char buf[8];
    snprintf(buf, sizeof buf, "*%02X\r\n", sum);
    return buf;
}

std::string nmeaEpoch(const Point &p, int64_t utcSeconds, bool fix, const char *talker, unsigned satellites)
{
    time_t t = time_t(utcSeconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char hms[48], dmy[48];
    snprintf(hms, sizeof hms, "%02d%02d%02d.00", tm.tm_hour, tm.tm_min, tm.tm_sec);
    snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    const std::string tk = talker;
    std::string out;
    char buf[256];
    if (fix) {
        snprintf(buf, sizeof buf, "%sGGA,%s,%s,%s,1,%02u,0.9,%.1f,M,0.0,M,,", tk.c_str(), hms,
                 angle(p.lat, true).c_str(), angle(p.lon, false).c_str(), satellites, p.alt);
        out += sentence(buf);
        // The eight satellites listed are fixed and do not follow `satellites`, which reaches GGA
        // only.
        snprintf(buf, sizeof buf, "%sGSA,A,3,01,03,06,08,11,14,17,19,,,,,1.6,0.9,1.3", tk.c_str());
        out += sentence(buf);
        snprintf(buf, sizeof buf, "%sRMC,%s,A,%s,%s,0.00,0.00,%s,,,A", tk.c_str(), hms, angle(p.lat, true).c_str(),
                 angle(p.lon, false).c_str(), dmy);
        out += sentence(buf);
    } else {
        // Without a fix `p` and `satellites` are ignored: the position fields stay empty but keep
        // their commas, while time and date are still sent.
        snprintf(buf, sizeof buf, "%sGGA,%s,,,,,0,00,99.99,,,,,,", tk.c_str(), hms);
        out += sentence(buf);
        snprintf(buf, sizeof buf, "%sGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99", tk.c_str());
        out += sentence(buf);
        snprintf(buf, sizeof buf, "%sRMC,%s,V,,,,,,,%s,,,N", tk.c_str(), hms, dmy);
        out += sentence(buf);
    }
    return out;
}

std::string nmeaBody(const std::string &line)
{
    size_t start = line.find('$');
    if (start == std::string::npos)
        return "";
    std::string rest = line.substr(start + 1);
    size_t star = rest.find('*');
    // With no checksum to compare, everything after '$' is returned as it stands.
    if (star == std::string::npos)
        return rest;
    std::string body = rest.substr(0, star);
    std::string given = rest.substr(star + 1);
    unsigned sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    char *end = nullptr;
    // Parsing stops at the first character that is not a hex digit, so a trailing "\r\n" does no
    // harm; `end` left at the start means there were no digits, and the sentence is refused.
    unsigned long want = strtoul(given.c_str(), &end, 16);
    if (given.empty() || end == given.c_str() || want != sum)
        return "";
    // For "$*00" the sum matches but the body is empty, which callers cannot tell from a refusal.
    return body;
}

} // namespace sim::gnss
