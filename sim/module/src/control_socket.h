/* The control socket of the virtual module: a Unix socket (run/control)
 * through which a person or a test drives the modem's world. One command
 * per line, one answer line per command: "OK", "OK <data>" or
 * "ERROR <reason>". The commands are one table (control_commands.cpp); the
 * protocol is described in docs/user-guide.md.
 *
 * "help" alone answers with one line per command and then "OK".
 *
 * The server runs on a host thread of its own; the world's functions take
 * the chip lock, so commands are safe against the modem's thread. A line
 * that is too long, unknown or malformed gets an error and changes nothing.
 * Its sockets never block it: a client's answers wait in a buffer of its
 * own, and a client that lets more than kMaxPendingOutput bytes of them
 * pile up unread is dropped, so the others keep their answers and stop()
 * returns at once. */
#ifndef SIM_MODULE_CONTROL_SOCKET_H
#define SIM_MODULE_CONTROL_SOCKET_H

#include <initializer_list>
#include <string>
#include <vector>

namespace sim::module::control {

constexpr size_t kMaxLine = 512;
/* Answers a client may leave unread before it is dropped. */
constexpr size_t kMaxPendingOutput = 64 * 1024;

/* One command line split into words, with the SIM chosen by "sim=N". */
struct Args {
    std::vector<std::string> words; /* after the command's name */
    unsigned sim = 0;
};

/* An answer: "OK <text>", "ERROR <text>", or (lines) the text's lines
 * followed by a line "OK", as "help" answers with one line per command. */
struct Reply {
    bool ok = true;
    std::string text;
    bool lines = false;
};
inline Reply ok(std::string text = "") { return {true, std::move(text)}; }
inline Reply error(std::string text) { return {false, std::move(text)}; }

/* One number a command takes: its name in answers and its range. */
struct NumberArg {
    const char *name;
    long lo, hi;
};
/* Reads words[first + i] as args[i] into values[i], each a whole decimal
 * number within its range. "" when every one is; otherwise the refusal of
 * the first that is not, naming it ("rsrp 0x10: not a decimal number,
 * -140..-44"). */
std::string readNumbers(const std::vector<std::string> &words, size_t first, std::initializer_list<NumberArg> args,
                        long *values);
/* The refusal of one argument: its name, the word given and what it takes. */
std::string badArgument(const std::string &name, const std::string &word, const std::string &takes);
/* An error answer for a refused value: why, then the command's usage. */
Reply refused(const std::string &why, const std::string &usage);

/* One row of the command table. */
struct Command {
    const char *name;
    const char *usage; /* arguments, for "help" */
    Reply (*run)(const Args &args);
};
const std::vector<Command> &commands();

/* Power-on clears every outside drive of the pads: the SIM holders' detect
 * lines are driven again as the world's cards stand (a card taken out
 * before a restart stays out for the firmware too). Called after each
 * power-on, before the firmware starts. */
void holderLinesAtPowerOn();

/* Runs one line; the answer without its last line end: one line, but for
 * "help", whose lines end with a line "OK". */
std::string execute(const std::string &line);

/* What one client has sent of the line being received. */
struct LineReader {
    std::string pending;
    bool discarding = false; /* the current line is too long: skip to its end */
};
/* Bytes received from a client, in pieces of any size: each line ended by
 * "\n" (a "\r" before it is dropped) is run and its answer line appended to
 * `answers`; a line longer than kMaxLine is answered with an error. */
void receive(LineReader &reader, const char *data, size_t size, std::string &answers);

/* Serves the socket at `path` (a stale socket file is replaced) until
 * stop(). False when it cannot listen there. */
bool start(const std::string &path);
void stop();

} // namespace sim::module::control

#endif
