/* The time server's answer, apart from the socket and the service thread so
 * that it can be checked on its own (the fuzz target does): the checks that
 * decide whether it gives the time, the figures logged about it, and its
 * transmit time as a UTC calendar time. */
#ifndef NTP_ANSWER_H
#define NTP_ANSWER_H

#include <stdint.h>
#include <time.h>

#include "zv_ntp.h"

namespace zvntp {

constexpr int kPacketSize = 48;
constexpr uint32_t kUnixToNtp = 2208988800u; /* seconds from 1900 to 1970 */

uint32_t get32(const uint8_t *p);
void put32(uint8_t *p, uint32_t v);
ntptime getStamp(const uint8_t *p);

/* Why the 48-byte answer `p` to the request sent at `sent` cannot give the
 * time, or null when it can. */
const char *rejection(const uint8_t *p, ntptime sent);

/* The figures of an answer that arrived at `arrival`, in microseconds
 * (clamped to the int range: the time stamps are the server's to choose):
 * elapsed (arrival - originate), the server's stall (transmit - receive),
 * slop (their difference) and skew. */
struct Figures {
    int elapsed;
    int stall;
    int slop;
    int skew;
};
Figures figuresOf(const uint8_t *p, ntptime arrival);

/* Microseconds as an int, clamped to its range. */
int clampedMicroseconds(double us);

/* The answer's transmit time (seconds since 1970, modulo 2^32) as UTC. */
void transmitTime(const uint8_t *p, struct tm *utc);
void toUtc(uint32_t unixSeconds, struct tm *out);

} // namespace zvntp

#endif
