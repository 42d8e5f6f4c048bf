// Feeds random and mutated dial strings through ATD's dial-string split, the
// call-string test and the MMI field split, and random USSD records through
// the +CUSD text: nothing may crash, read out of bounds or overrun its output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "ats_cc.h"
#include "ats_ss.h"

namespace {

// Both tests draw their input from a generator whose seed and round count can be set through the
// environment, so a failing run can be repeated on the same build. The first edits one of these
// seeds and passes it to the dial-string functions; the second fills whole USSD records. Several
// results are discarded on purpose: the assertions check lengths and offsets, and a bad access
// shows only as a crash or through a memory checker.
const char *kSeeds[] = {"+4930123I", "123p45", "*#21#", "**61*+4912345*11#", "##002#", "#33*0000#", "000",
                        "112",       "*99#",   "T5550100p12#", "12i", "*123#"};

unsigned long fromEnvironment(const char *name, unsigned long fallback)
{
    // Base 0 lets the value be decimal, hexadecimal or octal. An empty variable counts as unset.
    const char *text = getenv(name);
    return text != nullptr && *text != '\0' ? strtoul(text, nullptr, 0) : fallback;
}

} // namespace

TEST(SsStringFuzz, RandomAndMutatedStrings)
{
    std::mt19937 rng(uint32_t(fromEnvironment("FW_FUZZ_SEED", 12345)));
    const unsigned long rounds = fromEnvironment("FW_FUZZ_ROUNDS", 200000);
    for (unsigned long round = 0; round < rounds; round++) {
        std::string in = kSeeds[rng() % (sizeof(kSeeds) / sizeof(kSeeds[0]))];
        // Zero edits is possible, so unchanged seeds are tested too.
        const int edits = int(rng() % 8);
        for (int e = 0; e < edits; e++) {
            const size_t pos = in.empty() ? 0 : rng() % in.size();
            switch (rng() % 4) {
            case 0:
                // The inserted byte may be NUL: functions that use strlen then stop early, while
                // BreaktItUp still gets the full size.
                in.insert(pos, 1, char(rng() & 0xFF));
                break;
            case 1:
                if (!in.empty())
                    in.erase(pos, 1);
                break;
            case 2:
                if (!in.empty())
                    in[pos] = "*#+pPiIwW0123456789"[rng() % 19];
                break;
            default:
                in.insert(pos, std::string(rng() % 40, char('0' + rng() % 10)));
                break;
            }
        }
        if (in.size() > 60)
            in.resize(60);
        atCcDialString_t parsed;
        const int err = atCcParseDialString(in.c_str(), 0, 129, &parsed);
        if (err == 0) {
            ASSERT_LE(parsed.dial.nDialNumberSize, sizeof parsed.dial.pDialNumber);
            ASSERT_LT(strlen(parsed.extension), sizeof parsed.extension);
        }
        AT_IsCCString(in.c_str());
        SSParsedParameters p;
        const uint8_t n = uint8_t(in.size() > 183 ? 183 : in.size());
        // Start positions 0 to 2 include the parser's prefix lengths 1 and 2, and may lie beyond
        // the end of a very short string.
        BreaktItUp(in.c_str(), n, uint8_t(rng() % 3), &p);
        for (unsigned i = 0; i < 5; i++) {
            // Empty fields are skipped because their start may lie at or past the end.
            if (p.parmLen[i] > 0) {
                ASSERT_LE(unsigned(p.parmStart[i]) + p.parmLen[i], unsigned(n));
            }
        }
        uint8_t bs;
        // Up to three characters are passed, so the refusal of overlong codes is exercised as
        // well.
        ValidMmiBsCode(in.c_str(), uint8_t(in.size() > 3 ? 3 : in.size()), &bs);
    }
}

TEST(SsStringFuzz, RandomUssdRecords)
{
    std::mt19937 rng(uint32_t(fromEnvironment("FW_FUZZ_SEED", 12345)));
    // The added 1 keeps at least one round even when the variable is 0.
    const unsigned long rounds = fromEnvironment("FW_FUZZ_ROUNDS", 200000) / 10 + 1;
    for (unsigned long round = 0; round < rounds; round++) {
        CFW_SS_USSD_IND_INFO_V2 info;
        for (uint8_t &b : info.pUsdString)
            b = uint8_t(rng());
        info.nStingSize = uint8_t(rng());
        info.nOption = uint8_t(rng());
        info.nDcs = uint8_t(rng());
        // Exactly the minimum size the header asks for, so a longer line would be cut by snprintf.
        char out[350];
        atSsUssdText(&info, out, sizeof out);
        ASSERT_LT(strlen(out), sizeof out);
    }
}
