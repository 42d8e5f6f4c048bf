/* The control socket's "stk" command: the SIM card's proactive commands, one
 * per line, queued on the world's card (sim_modem_world.h), and what the
 * card got back. */
#include "control_stk.h"

#include <stdlib.h>

#include <sstream>

#include "sim_modem_world.h"

namespace sim::module::control {

namespace {

namespace world = ::sim::modem::world;

// Takes the word only if strtol consumed all of it and the number lies in lo..hi: "0x10" stops at
// the "x" and is refused. *value is written only on success, so a caller may preset a default.
bool wholeNumber(const std::string &word, long lo, long hi, long *value)
{
    // Eleven characters cannot overflow a 64-bit long, so strtol's clamping on overflow does not
    // come into play there.
    if (word.empty() || word.size() > 11)
        return false;
    char *end = nullptr;
    const long v = strtol(word.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

// Turns pairs of hex digits into bytes; `most` counts bytes, not digits. An empty string succeeds
// with no bytes, so callers that need data test for emptiness themselves. After a failure *out may
// hold the bytes decoded so far.
bool hexBytes(const std::string &hex, std::vector<uint8_t> *out, size_t most)
{
    if (hex.size() % 2 != 0 || hex.size() / 2 > most)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string two = hex.substr(i, 2);
        const long v = strtol(two.c_str(), &end, 16);
        // strtol would take a sign or a leading blank, so "+5" would pass as 5 without the search.
        // "4G" is refused because the parse stops at the "G".
        if (end == nullptr || *end != '\0' || two.find_first_of("+- ") != std::string::npos)
            return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

std::string hexOf(const std::vector<uint8_t> &bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 0xF];
    }
    return s;
}

std::string hexByte(uint8_t b) { return hexOf({b}); }

// Puts one space between the words. When `from` equals the number of words the result is empty.
std::string joined(const std::vector<std::string> &words, size_t from)
{
    std::string s;
    for (size_t i = from; i < words.size(); i++)
        s += (i > from ? " " : "") + words[i];
    return s;
}

/* Dotted IPv4 text to 4 bytes. */
bool ipv4(const std::string &text, std::vector<uint8_t> *out)
{
    std::istringstream in(text);
    std::string part;
    out->clear();
    while (std::getline(in, part, '.')) {
        long v;
        // Refuses a part above 255 and also an empty one, as in "10..0.1", since wholeNumber takes
        // no empty word.
        if (!wholeNumber(part, 0, 255, &v))
            return false;
        out->push_back(uint8_t(v));
    }
    // The loop takes any number of parts, so the count is checked here: "10.0.1" gives three bytes
    // and is refused.
    return out->size() == 4;
}

/* "name=value" options after the fixed words. */
bool option(const std::string &word, const char *name, std::string *value)
{
    // The "=" belongs to the prefix, so a bare "apn" is no option, while "apn=" is one with an
    // empty value.
    const std::string prefix = std::string(name) + "=";
    if (word.compare(0, prefix.size(), prefix) != 0)
        return false;
    *value = word.substr(prefix.size());
    return true;
}

// Builds tag/result/item in hex, then the data if there is any, then "!" for a response that was
// not expected. Tag 0x81, result 0, item 2 and data 0x41, unexpected, read "81/00/02/41!".
std::string responseText(const world::StkResponse &r)
{
    std::string s = hexByte(r.tag) + "/" + hexByte(r.result) + "/" + hexByte(r.item);
    if (!r.data.empty())
        s += "/" + hexOf(r.data);
    if (!r.expected)
        s += "!";
    return s;
}

// The last step of each branch that sends a command: cmd must be complete by now. A refusal by the
// world becomes an error answer.
Reply queue(const Args &a, const world::StkCommand &cmd)
{
    if (!world::stkCommand(a.sim, cmd))
        return error("no card to send it");
    return ok();
}

// Takes cmd by value, so an address or option already stored is dropped with it when a later word
// is refused.
Reply openChannel(const Args &a, world::StkCommand cmd)
{
    const auto &w = a.words;
    long port;
    // The word count is tested first because the tests after it read w[1] to w[3]; w[0] is "open"
    // itself.
    if (w.size() < 4 || (w[1] != "tcp" && w[1] != "udp") || !ipv4(w[2], &cmd.address) ||
        !wholeNumber(w[3], 1, 65535, &port))
        return error("usage: stk open <tcp|udp> <ipv4> <port> [buffer=N] [apn=A] [user=U] [password=P] [q=N] "
                     "[bearer=N]");
    cmd.type = 0x40;
    cmd.qualifier = 0x01;
    cmd.transport = w[1] == "udp" ? 1 : 2;
    cmd.addressType = 0x21;
    cmd.port = uint16_t(port);
    // This default and the qualifier above are set before the options are read, so "buffer=" and
    // "q=" can replace them.
    cmd.bufferSize = 1400;
    // Name and value are tested together, so a known name with a bad value falls through to the
    // end: "buffer=0" answers "bad option buffer=0". When an option is repeated, the last one
    // stands.
    for (size_t i = 4; i < w.size(); i++) {
        std::string v;
        long n;
        if (option(w[i], "buffer", &v) && wholeNumber(v, 1, 65535, &n))
            cmd.bufferSize = uint16_t(n);
        else if (option(w[i], "q", &v) && wholeNumber(v, 0, 255, &n))
            cmd.qualifier = uint8_t(n);
        else if (option(w[i], "bearer", &v) && wholeNumber(v, 0, 255, &n))
            cmd.bearer = uint8_t(n);
        else if (option(w[i], "apn", &v) && v.size() <= 45)
            cmd.apn = v;
        else if (option(w[i], "user", &v) && v.size() <= 50)
            cmd.user = v;
        else if (option(w[i], "password", &v) && v.size() <= 32)
            cmd.password = v;
        else
            return error("bad option " + w[i]);
    }
    // Done after the loop so that the order of "apn=" and "bearer=" does not matter: "bearer=3
    // apn=net" and "apn=net bearer=3" both end with bearer 2.
    if (!cmd.apn.empty() && cmd.bearer == 3)
        cmd.bearer = 2;
    return queue(a, cmd);
}

} // namespace

// Tries the subcommands in turn, each by name and, for most, by word count. A known name with the
// wrong number of words matches no branch and reaches the general usage at the end. Some branches
// also parse their number in the condition, so a bad number there ends the same way; others answer
// with an error of their own.
Reply stk(const Args &a)
{
    const auto &w = a.words;
    if (w.empty())
        return error(std::string("usage: stk ") + kStkUsage);
    const std::string &what = w[0];
    world::StkCommand cmd;
    long n;
    if (what == "log") {
        // Works on one snapshot of the card. The responses are joined by spaces because the
        // protocol allows one answer line per command.
        const world::StkCard card = world::stkSnapshot(a.sim);
        std::string text;
        for (const world::StkResponse &r : card.responses)
            text += (text.empty() ? "" : " ") + responseText(r);
        return ok(text);
    }
    if (what == "abandon") {
        world::stkAbandon(a.sim);
        return ok();
    }
    if (what == "clear") {
        world::stkClearLog(a.sim);
        return ok();
    }
    if (what == "busy" && w.size() == 2 && wholeNumber(w[1], 0, 100, &n)) {
        world::stkBusyEnvelopes(a.sim, unsigned(n));
        return ok();
    }
    if ((what == "display" || what == "idle" || what == "tone" || what == "input" || what == "inkey") &&
        w.size() >= 2) {
        static const std::pair<const char *, uint8_t> kTypes[] = {
            {"display", 0x21}, {"idle", 0x28}, {"tone", 0x20}, {"input", 0x23}, {"inkey", 0x22}};
        // The condition above admits just the names in this table, so a type is always found. A
        // new text command has to be added in both places.
        for (const auto &t : kTypes)
            if (what == t.first)
                cmd.type = t.second;
        size_t from = 1;
        std::string v;
        // "dcs=" counts only as the first word after the name; further on it is plain text.
        // "display dcs=4 Hello" sends "Hello", and "display dcs=4" alone sends an empty text.
        if (option(w[1], "dcs", &v)) {
            if (!wholeNumber(v, 0, 255, &n))
                return error("bad dcs");
            cmd.dcs = uint8_t(n);
            from = 2;
        }
        cmd.text = joined(w, from);
        // Two quote characters stand for an empty text, since this branch needs at least one word
        // after the name.
        if (cmd.text == "\"\"")
            cmd.text.clear();
        if (cmd.text.size() > 240)
            return error("text too long");
        if (cmd.type == 0x20)
            cmd.interval = 1;
        return queue(a, cmd);
    }
    if ((what == "menu" || what == "select") && w.size() >= 2) {
        cmd.type = what == "menu" ? 0x25 : 0x24;
        // Each word becomes one item, so "menu Open Close" has two items and an item cannot
        // contain a space.
        cmd.items.assign(w.begin() + 1, w.end());
        return queue(a, cmd);
    }
    if (what == "sms" && w.size() == 3) {
        cmd.type = 0x13;
        // "-" leaves the address as it is in a new command. Otherwise at most 10 bytes, which is
        // 20 hex digits, are taken.
        if (w[1] != "-" && !hexBytes(w[1], &cmd.address, 10))
            return error("bad service centre (BCD hex or -)");
        // At most 164 bytes, or 328 digits. The emptiness test is needed because hexBytes accepts
        // an empty string.
        if (!hexBytes(w[2], &cmd.bytes, 164) || cmd.bytes.empty())
            return error("bad TPDU");
        return queue(a, cmd);
    }
    if (what == "call" && w.size() == 2) {
        cmd.type = 0x10; /* SET UP CALL */
        cmd.text = w[1];
        return queue(a, cmd);
    }
    if (what == "local" && w.size() == 2 && wholeNumber(w[1], 0, 255, &n)) {
        cmd.type = 0x26;
        cmd.qualifier = uint8_t(n);
        return queue(a, cmd);
    }
    if (what == "timer" && (w.size() == 3 || w.size() == 6)) {
        static const char *const kActions[] = {"start", "stop", "get"};
        cmd.type = 0x27;
        // 0xFF marks "no action matched"; the loop replaces it with 0, 1 or 2, and the check below
        // refuses it if it is still there.
        cmd.qualifier = 0xFF;
        for (uint8_t i = 0; i < 3; i++)
            if (w[1] == kActions[i])
                cmd.qualifier = i;
        long id, h = 0, m = 0, s = 0;
        // The size test guards w[3] to w[5]. With three words the time stays 0:0:0; "timer start 1
        // 0 5 0" sets five minutes on timer 1.
        if (cmd.qualifier == 0xFF || !wholeNumber(w[2], 0, 255, &id) ||
            (w.size() == 6 &&
             (!wholeNumber(w[3], 0, 255, &h) || !wholeNumber(w[4], 0, 255, &m) || !wholeNumber(w[5], 0, 255, &s))))
            return error("usage: stk timer <start|stop|get> <id> [h m s]");
        cmd.timerId = uint8_t(id);
        cmd.hours = uint8_t(h);
        cmd.minutes = uint8_t(m);
        cmd.seconds = uint8_t(s);
        return queue(a, cmd);
    }
    if (what == "refresh" && (w.size() == 2 || w.size() == 3) && wholeNumber(w[1], 0, 255, &n)) {
        cmd.type = 0x01;
        cmd.qualifier = uint8_t(n);
        if (w.size() == 3 && !hexBytes(w[2], &cmd.bytes, 32))
            return error("bad file list");
        return queue(a, cmd);
    }
    if (what == "events") {
        cmd.type = 0x05;
        // The numbers are sent in the order given, repeats included. "events" with no number
        // queues an empty list.
        for (size_t i = 1; i < w.size(); i++) {
            if (!wholeNumber(w[i], 0, 255, &n))
                return error("bad event " + w[i]);
            cmd.bytes.push_back(uint8_t(n));
        }
        return queue(a, cmd);
    }
    if (what == "poll" && w.size() == 3) {
        long unit, interval;
        if (!wholeNumber(w[1], 0, 255, &unit) || !wholeNumber(w[2], 0, 255, &interval))
            return error("usage: stk poll <unit> <interval>");
        cmd.type = 0x03;
        cmd.unit = uint8_t(unit);
        cmd.interval = uint8_t(interval);
        return queue(a, cmd);
    }
    if ((what == "polloff" || what == "more" || what == "chstatus") && w.size() == 1) {
        cmd.type = what == "polloff" ? 0x04 : what == "more" ? 0x02 : 0x44;
        return queue(a, cmd);
    }
    if (what == "open")
        return openChannel(a, cmd);
    if (what == "send" && (w.size() == 2 || w.size() == 3)) {
        cmd.type = 0x43;
        // "now" is the default: the qualifier changes to 0 only for "store".
        cmd.qualifier = 1;
        if (!hexBytes(w[1], &cmd.bytes, 255) || cmd.bytes.empty())
            return error("bad data");
        if (w.size() == 3) {
            if (w[2] != "store" && w[2] != "now")
                return error("usage: stk send <hex> [now|store]");
            cmd.qualifier = w[2] == "store" ? 0 : 1;
        }
        return queue(a, cmd);
    }
    if (what == "receive" && w.size() == 2 && wholeNumber(w[1], 0, 255, &n)) {
        cmd.type = 0x42;
        cmd.length = uint8_t(n);
        return queue(a, cmd);
    }
    if (what == "close" && w.size() <= 2) {
        cmd.type = 0x41;
        std::string v;
        if (w.size() == 2 && (!option(w[1], "id", &v) || !wholeNumber(v, 0, 255, &n)))
            return error("usage: stk close [id=N]");
        // n is read only when an id was given and parsed above; otherwise channelId keeps the
        // default of a new command.
        if (w.size() == 2)
            cmd.channelId = uint8_t(n);
        return queue(a, cmd);
    }
    // Queues a command of any type together with the result to be set in modemResult. Result 0 is
    // refused; the other branches leave that field at its default.
    if (what == "unhandled" && w.size() == 3) {
        long type, result;
        if (!wholeNumber(w[1], 0, 255, &type) || !wholeNumber(w[2], 1, 255, &result))
            return error("usage: stk unhandled <type> <result 1..255>");
        cmd.type = uint8_t(type);
        cmd.modemResult = uint8_t(result);
        return queue(a, cmd);
    }
    if (what == "raw" && (w.size() == 2 || w.size() == 3)) {
        // An omitted qualifier is sent as 0. All fields but type and qualifier keep their
        // defaults.
        long type, q = 0;
        if (!wholeNumber(w[1], 0, 255, &type) || (w.size() == 3 && !wholeNumber(w[2], 0, 255, &q)))
            return error("usage: stk raw <type> [qualifier]");
        cmd.type = uint8_t(type);
        cmd.qualifier = uint8_t(q);
        return queue(a, cmd);
    }
    return error(std::string("usage: stk ") + kStkUsage);
}

// Each field starts with a space, so the text can be appended to a status line. All values come
// from one snapshot and therefore belong together.
std::string stkStatus(unsigned sim)
{
    const world::StkCard card = world::stkSnapshot(sim);
    std::ostringstream out;
    unsigned unexpected = 0;
    for (const world::StkResponse &r : card.responses)
        unexpected += r.expected ? 0 : 1;
    // The current command's type is shown only while the card is busy; "-" keeps the field from
    // being empty.
    out << " stk_pending=" << (card.busy ? hexByte(card.current.type) : "-") << " stk_queued=" << card.queue.size()
        << " stk_responses=" << card.responses.size() << " stk_unexpected=" << unexpected;
    out << " stk_last=" << (card.responses.empty() ? "-" : responseText(card.responses.back()));
    // Prints the 32 bits with the highest byte first, always as eight digits: 0x120 reads
    // "00000120".
    out << " stk_events=" << hexOf({uint8_t(card.eventList >> 24), uint8_t(card.eventList >> 16),
                                    uint8_t(card.eventList >> 8), uint8_t(card.eventList)});
    out << " stk_rx=" << (card.received.empty() ? "-" : hexOf(card.received));
    out << " stk_data_available=" << card.dataAvailable << " stk_channel_status=" << card.channelStatus;
    return out.str();
}

} // namespace sim::module::control
