// Feeds random and mutated command lines through the line assembler, the
// splitter and the command parser: nothing may crash or read out of bounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "zorv_at_line.h"

namespace {

struct Lines {
    std::vector<std::string> lines;
};

// Copies the bytes, so a stored line does not depend on the buffer after the call; a null line is
// kept as an empty string.
void collect(void *ctx, const char *line, size_t len) {
    static_cast<Lines *>(ctx)->lines.emplace_back(line ? std::string(line, len) : std::string());
}

bool parseOne(void *, const char *text, size_t len) {
    zv_at_cmd_t cmd{};
    // The result is not looked at: the parameters of a refused command are read and freed too, so
    // the parser must leave the struct consistent when it fails.
    zorv_at_parse_command(text, len, &cmd);
    for (unsigned i = 0; i < cmd.param_count; i++) {
        bool ok = true;
        zorv_atParamStr(cmd.params[i], &ok);
        ok = true;
        // Two digits make one byte, so a parameter of 7 characters is asked for 3 bytes.
        zorv_atParamHexData(cmd.params[i], cmd.params[i]->length / 2u, &ok);
    }
    zorv_at_free_params(&cmd);
    return true;
}

const char *kSeeds[] = {"AT+CMEE=2;+CSQ\r", "ATE0V1\r", "AT+X=\"a\"b\",2\r", "AT&F0E0;+CGDCONT=1,\"IP\",\"apn\"\r",
                        "ATD*99#\r", "AT+CSQ=?\r", "ATS0=1\r", "AT+ZDBGCFG=\"{\\\"a\\\":1}\"\r"};

} // namespace

/* A number from the environment (the test run's short fixed-seed pass sets
 * them), or `fallback`. */
static unsigned long fromEnvironment(const char *name, unsigned long fallback) {
    const char *text = getenv(name);
    // Base 0 takes decimal, 0x-prefixed hexadecimal and, after a leading 0, octal: "010" gives 8.
    return text != nullptr && *text != '\0' ? strtoul(text, nullptr, 0) : fallback;
}

TEST(AtLineFuzz, RandomAndMutatedLines) {
    // The same seed and round count repeat the same inputs, so a failing run can be replayed.
    std::mt19937 rng(uint32_t(fromEnvironment("FW_FUZZ_SEED", 12345)));
    const unsigned long rounds = fromEnvironment("FW_FUZZ_ROUNDS", 200000);
    char buffer[ZORV_AT_LINE_BUF_SIZE];
    for (unsigned long round = 0; round < rounds; round++) {
        std::string in = kSeeds[rng() % (sizeof(kSeeds) / sizeof(kSeeds[0]))];
        int edits = static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; e++) {
            // An empty string gets position 0, because a remainder by zero is undefined.
            size_t pos = in.empty() ? 0 : rng() % in.size();
            switch (rng() % 4) {
            case 0: in.insert(pos, 1, static_cast<char>(rng() & 0xFF)); break;
            case 1: if (!in.empty()) in.erase(pos, 1); break;
            // The literal holds 13 characters, so indexes 0 to 12 never pick its terminating zero.
            case 2: if (!in.empty()) in[pos] = "\";,=?&+ATat\r\b"[rng() % 13]; break;
            default: in.insert(pos, std::string(rng() % 3000, static_cast<char>('0' + rng() % 10))); break;
            }
        }
        cur_at_t cur{buffer, 0, sizeof(buffer), false, false, false};
        Lines out;
        // Cutting the input at a random place makes the assembler carry its state from one call to
        // the next, also when the first part is empty.
        size_t split = in.empty() ? 0 : rng() % in.size();
        zorv_at_assemble(&cur, reinterpret_cast<const uint8_t *>(in.data()), split, '\r', collect, &out);
        zorv_at_assemble(&cur, reinterpret_cast<const uint8_t *>(in.data()) + split, in.size() - split, '\r', collect,
                         &out);
        zorv_at_queue_buffered(&cur, collect, &out);
        // Strictly less: one byte of the buffer must stay free.
        ASSERT_LT(cur.buffLen, cur.buffSize);
        for (auto &line : out.lines) {
            ASSERT_LE(line.size(), ZORV_AT_LINE_BUF_SIZE - 1u);
            if (line.size() < 3)
                continue;
            // Drops the first two characters and the last, so "AT+CSQ=?\r" becomes "+CSQ=?".
            // Shorter lines are skipped above, since size() - 3 would wrap around.
            std::string text = line.substr(2, line.size() - 3);
            bool single = false;
            zorv_at_split_line(text.c_str(), text.size(), parseOne, nullptr, &single);
        }
    }
}
