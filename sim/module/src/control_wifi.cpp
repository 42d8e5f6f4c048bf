/* The control socket's "wifi" command; see control_wifi.h. */
#include "control_wifi.h"

#include <stdio.h>
#include <stdlib.h>

#include <sstream>

#include "sim_wcn.h"

namespace sim::module::control {

namespace {

namespace wcn = ::sim::wcn;

std::string bssidText(const uint8_t b[6])
{
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

bool sameBssid(const wcn::AccessPoint &a, const uint8_t b[6])
{
    for (unsigned n = 0; n < 6; n++) {
        if (a.bssid[n] != b[n])
            return false;
    }
    return true;
}

Reply usage() { return error(std::string("usage: wifi ") + kWifiUsage); }

// Entries are separated by "; " rather than by line ends, because the answer must stay on one
// line. An empty list gives an empty text.
Reply list()
{
    std::ostringstream out;
    bool first = true;
    for (const wcn::AccessPoint &a : wcn::accessPoints()) {
        out << (first ? "" : "; ") << bssidText(a.bssid) << " ch=" << a.channel << " rssi=" << a.rssi
            << " interval=" << a.intervalMs << " offset=" << a.offsetMs;
        first = false;
    }
    return ok(out.str());
}

Reply add(const Args &a)
{
    wcn::AccessPoint ap = {};
    // The interval and the offset keep these defaults when their words are left out.
    long v[4] = {0, 0, 100, 0}; /* channel, rssi, interval, offset */
    if (a.words.size() < 4 || a.words.size() > 6)
        return usage();
    const std::string use = std::string("wifi ") + kWifiUsage;
    if (!wcn::parseBssid(a.words[1], ap.bssid))
        return refused(badArgument("bssid", a.words[1], "not aa:bb:cc:dd:ee:ff"), use);
    // readNumbers takes one word for each range in its list, so the list must match the words
    // present: 4, 5 or 6 words carry 2, 3 or 4 numbers. "add <bssid> 6 -60 200" leaves v as 6,
    // -60, 200, 0.
    std::string why = a.words.size() == 6   ? readNumbers(a.words, 2,
                                                          {{"channel", 1, 13},
                                                           {"rssi", -127, 0},
                                                           {"interval-ms", 10, 10000},
                                                           {"offset-ms", 0, 60000}},
                                                          v)
                      : a.words.size() == 5 ? readNumbers(a.words, 2,
                                                          {{"channel", 1, 13}, {"rssi", -127, 0}, {"interval-ms", 10, 10000}},
                                                          v)
                                            : readNumbers(a.words, 2, {{"channel", 1, 13}, {"rssi", -127, 0}}, v);
    if (!why.empty())
        return refused(why, use);
    ap.channel = unsigned(v[0]);
    ap.rssi = int(v[1]);
    ap.intervalMs = unsigned(v[2]);
    ap.offsetMs = unsigned(v[3]);
    std::vector<wcn::AccessPoint> aps = wcn::accessPoints();
    // The 32nd access point is still accepted and the 33rd refused. The list is then replaced as a
    // whole by the extended copy.
    if (aps.size() >= kMaxAccessPoints)
        return error("refused: the list holds " + std::to_string(kMaxAccessPoints) + " access points");
    aps.push_back(ap);
    wcn::setAccessPoints(aps);
    return ok();
}

// Keeps every entry with another address, so entries sharing this one all go together.
Reply remove(const Args &a)
{
    uint8_t bssid[6];
    if (a.words.size() != 2 || !wcn::parseBssid(a.words[1], bssid))
        return usage();
    std::vector<wcn::AccessPoint> aps = wcn::accessPoints(), kept;
    for (const wcn::AccessPoint &ap : aps) {
        if (!sameBssid(ap, bssid))
            kept.push_back(ap);
    }
    // Equal sizes mean that nothing matched; the model's list is then left alone and the caller
    // told.
    if (kept.size() == aps.size())
        return error("no access point " + a.words[1]);
    wcn::setAccessPoints(kept);
    return ok();
}

} // namespace

// Words[0] is the subcommand. "list" and "clear" must stand alone, while add() and remove() check
// their own word counts. The chosen SIM plays no part here.
Reply wifi(const Args &a)
{
    if (a.words.empty())
        return usage();
    const std::string &what = a.words[0];
    if (what == "list" && a.words.size() == 1)
        return list();
    if (what == "clear" && a.words.size() == 1) {
        wcn::setAccessPoints({});
        return ok();
    }
    if (what == "add")
        return add(a);
    if (what == "remove")
        return remove(a);
    return usage();
}

} // namespace sim::module::control
