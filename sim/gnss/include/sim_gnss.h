/* Model of the external GNSS receiver wired to a UART of the chip (UART3 on
 * this board) and to its supply line (GPIO 11, high: powered).
 *
 * It is the far end of the UART's pseudo-terminal, on a host thread of its
 * own, so it runs on the real (or paced) clock of the virtual module. While
 * powered it sends, once a second, GGA, GSA and RMC sentences at its port
 * rate for the position the control socket set (a fixed point or a track
 * file, one point per second), after a first fix that takes `ttffSeconds`
 * (fewer when the module gave it time aiding); with the sky taken away it
 * sends sentences without a fix. It answers the configuration sentences
 * ($CFGSYS, $CFGDYN, $CFGTP, $CFGSAVE, $CFGPRT, $cfgprt, $AIDTIME). Bytes
 * sent at a rate other than its own are lost on it, and what it sends then
 * reaches the chip as garbage, as on a real line.
 *
 * Its boot loader: within a second of power-on, the wake-up pattern "M!T"
 * at 230400 baud is answered with "Y" and then "C", and each image that
 * follows is received over XMODEM-1K by a real receiving program (lrzsz's
 * `rx`, started on a pseudo-terminal of the model's), first at 230400 and,
 * after the boot image, at 4468750 baud. Leaving the boot loader (the chip
 * changes its rate or the power goes) runs the last image received as the
 * receiver's firmware, at 115200 baud. Faults for tests: the boot loader
 * may stop answering, or spoil one byte of a given frame on its way to the
 * receiving program. */
#ifndef SIM_GNSS_H
#define SIM_GNSS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace sim::gnss {

struct Point {
    double lat = 0; /* degrees, north positive */
    double lon = 0; /* degrees, east positive */
    double alt = 0; /* metres above mean sea level */
};

/* Starts the receiver on `uartPort` (0-based), serving the port on a
 * pseudo-terminal of its own (the port's link, if any, is replaced).
 * `imageDir` receives the images of the boot loader (made when missing);
 * `nmeaLog`, when not empty, every sentence the receiver sends, as it sends
 * it (rewritten at each start). False when the terminal cannot be made. */
bool attach(unsigned uartPort, const std::string &imageDir, const std::string &nmeaLog = "");
/* Stops the receiver and its boot loader's program. */
void detach();

void setFix(const Point &p);
/* One point per second from now on; the last one stays. The seconds are the
 * chip's running time summed over the module's boots: a restart goes on
 * along the track from where it was. */
void setTrack(const std::vector<Point> &points);
/* Reads a track file: one "lat lon alt" line per second ('#' comments).
 * False (and nothing changed) on a malformed file. */
bool loadTrack(const std::string &path, std::string *error);
/* No satellites in view: sentences without a fix. */
void skyOff();
void setTtff(unsigned seconds);

enum class BootFault { None, Silent, CorruptFrame, LateAnswer, LateEnd };
/* `frame`: the 1-based frame number of each image whose one byte is
 * spoiled (CorruptFrame), or whose answer from the receiving program
 * reaches the chip only half a second late, as from a host process slowed
 * by load (LateAnswer: in every image, until cleared; the other faults last for
 * one attempt of the next update). LateEnd: the receiving program's end
 * after the firmware image is seen a second late, when the chip has long
 * left the loader's rates (a host slowed by load). */
void setBootFault(BootFault fault, unsigned frame = 0);

/* One line: "power=on|off baud=N fix=yes|no mask=H epochs=N heard=N
 * sentences=N images=N firmware=<name> boot=idle|wait|xmodem" (heard: bytes
 * received at the receiver's own rate; "attached=no" without a receiver). */
std::string status();
/* Images received so far, in order (paths under imageDir). */
std::vector<std::string> images();
/* The configuration sentences received so far (without "\r\n"). */
std::vector<std::string> sentences();

/* ---- the NMEA text (gnss_nmea.cpp) ---- */
/* The "*hh\r\n" ending of `body` (the text after '$'). */
std::string nmeaChecksum(const std::string &body);
/* GGA, GSA and RMC for `p` at `utcSeconds` (seconds since 1970), with or
 * without a fix; `talker` "GP" or "GN". */
std::string nmeaEpoch(const Point &p, int64_t utcSeconds, bool fix, const char *talker, unsigned satellites);
/* A received sentence checked: its body (between '$' and '*'), or empty
 * when it has a checksum that does not match. */
std::string nmeaBody(const std::string &line);

} // namespace sim::gnss

#endif
