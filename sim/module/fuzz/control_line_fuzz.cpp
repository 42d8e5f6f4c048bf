/* Fuzzing of the control socket's lines: every command of the table with
 * random words (numbers in every form, signs, huge values, sim= with good
 * and bad values, names cut short or grown), random bytes and control
 * characters, long lines. Whatever a client sends, the answer is one line
 * that begins with "OK" or "ERROR" ("help": a line per command, then "OK"),
 * and the module keeps running.
 *   sim_module_control_line_fuzz [--gtest_...]   with CONTROL_FUZZ_ITERATIONS
 *   and CONTROL_FUZZ_SEED in the environment (defaults 2000000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sim_fuzz_env.h"
#include "control_socket.h"
#include "sim_harness.h"

namespace {

using sim::module::control::execute;

/* Words the commands take, good and bad. */
const char *const kWords[] = {"press", "release", "tap", "hold", "remove", "insert", "ready", "disabled", "pin",
                              "puk", "blocked", "home", "roaming", "searching", "denied", "none", "unknown", "lose",
                              "return", "pdu", "plug", "unplug", "irq", "eic", "adc", "wdg", "on", "off", "scan",
                              "sim=0", "sim=1", "sim=2", "sim=", "sim=-1", "sim=01", "sim=0x1", "sim=99999999999"};

std::string number(std::mt19937 &rng)
{
    static const char *const kForms[] = {"0", "1", "-1", "07", "010", "0x10", "0X7f", "1e3", "+5", "4294967296",
                                         "-2147483649", "99999999999999999999", "3.5", "", "-", "0x", " 12 "};
    if (rng() % 2)
        return kForms[rng() % (sizeof kForms / sizeof *kForms)];
    return std::to_string(int64_t(rng() % 200000) - 100000);
}

std::string word(std::mt19937 &rng)
{
    switch (rng() % 6) {
    case 0:
    case 1: return number(rng);
    case 2: return kWords[rng() % (sizeof kWords / sizeof *kWords)];
    case 3: {
        std::string w(1 + rng() % 12, 'a');
        for (char &c : w)
            c = char(0x21 + rng() % 94);
        return w;
    }
    case 4: return std::string(1 + rng() % 300, char('a' + rng() % 26));
    default: {
        std::string w(1 + rng() % 6, '\0');
        for (char &c : w)
            c = char(rng());
        return w;
    }
    }
}

std::string line(std::mt19937 &rng, const std::vector<std::string> &names)
{
    std::string l = rng() % 8 ? names[rng() % names.size()] : word(rng);
    if (rng() % 16 == 0)
        l.resize(rng() % (l.size() + 1)); /* a name cut short */
    const unsigned words = rng() % 7;
    for (unsigned i = 0; i < words; i++)
        l += std::string(1 + rng() % 3, rng() % 8 ? ' ' : '\t') + word(rng);
    return l;
}

/* One line that begins with "OK" or "ERROR"; or, as "help" answers, lines
 * that each begin with a command's name and a last line "OK". */
bool wellFormed(const std::string &answer, const std::vector<std::string> &names)
{
    size_t lastLine = answer.rfind('\n');
    if (lastLine == std::string::npos)
        return answer.rfind("OK", 0) == 0 || answer.rfind("ERROR", 0) == 0;
    if (answer.compare(lastLine + 1, std::string::npos, "OK") != 0)
        return false;
    for (size_t at = 0; at < lastLine;) {
        size_t end = answer.find('\n', at);
        const std::string one = answer.substr(at, end - at);
        if (std::find(names.begin(), names.end(), one.substr(0, one.find(' '))) == names.end())
            return false;
        at = end + 1;
    }
    return true;
}

} // namespace

TEST(ControlLineFuzz, EveryLineGetsOneAnswerLine)
{
    const uint32_t iterations = sim::fuzzEnv("CONTROL_FUZZ_ITERATIONS", 2000000), seed = sim::fuzzEnv("CONTROL_FUZZ_SEED", 1);
    std::vector<std::string> names;
    for (const auto &command : sim::module::control::commands())
        names.push_back(command.name);
    ASSERT_FALSE(names.empty());
    std::mt19937 rng(seed);
    uint32_t ok = 0, bad = 0, done = 0;
    std::string firstBad, firstBadLine;
    /* As in the module: the chip runs while clients send (commands put
     * events on its clock). */
    auto r = sim::runFirmware([&] {
        for (uint32_t i = 0; i < iterations; i++) {
            sim::HostAllocScope host;
            const std::string l = line(rng, names);
            const std::string answer = execute(l);
            const bool well = wellFormed(answer, names);
            if (well) {
                ok++;
            } else if (bad++ == 0) {
                firstBad = answer;
                firstBadLine = l;
            }
            done++;
        }
    });
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    EXPECT_EQ(bad, 0u) << "line \"" << firstBadLine << "\" answered \"" << firstBad << "\"";
    EXPECT_GT(ok, iterations / 2);
}
