/* A standalone driver for the L2CAP signalling fuzz target: payloads of
 * plausible commands (every code, configuration options of every type with
 * right and wrong lengths, hinted and unhinted unknown ones, lying length
 * fields), then mutated. Deterministic for a seed.
 *   l2cap_signal_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

void option(std::mt19937 &rng, Bytes &d)
{
    static const uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x85, 0x81};
    static const uint8_t kLens[] = {2, 2, 22, 9, 3, 1, 2};
    unsigned k = rng() % 7;
    uint8_t len = rng() % 5 ? kLens[k] : uint8_t(rng() % 30);
    d.push_back(kTypes[k]);
    d.push_back(len);
    for (unsigned i = 0; i < len; i++)
        d.push_back(uint8_t(rng()));
}

Bytes generate(std::mt19937 &rng)
{
    static const uint8_t kCodes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0x09, 0x0A, 0x0B, 0x12, 0x13, 0x0C, 0x00, 0xFF};
    Bytes out;
    unsigned n = 1 + rng() % 4;
    for (unsigned c = 0; c < n; c++) {
        uint8_t code = kCodes[rng() % 16];
        Bytes d;
        unsigned fixed = code == 0x03 || code == 0x12 ? 8 : code == 0x05 ? 6 : 4;
        for (unsigned i = 0; i < fixed; i++)
            d.push_back(uint8_t(rng() % 3 ? rng() % 4 : rng()));
        if (code == 0x04 || code == 0x05) {
            unsigned opts = rng() % 4;
            for (unsigned i = 0; i < opts; i++)
                option(rng, d);
        } else if (code == 0x08 || code == 0x0B) {
            unsigned extra = rng() % 12;
            for (unsigned i = 0; i < extra; i++)
                d.push_back(uint8_t(rng()));
        }
        uint16_t len = uint16_t(rng() % 10 ? d.size() : rng() % 100);
        out.push_back(code);
        out.push_back(uint8_t(rng()));
        out.push_back(uint8_t(len));
        out.push_back(uint8_t(len >> 8));
        out.insert(out.end(), d.begin(), d.end());
    }
    if (rng() % 3 == 0 && !out.empty()) {
        unsigned flips = 1 + rng() % 6;
        for (unsigned i = 0; i < flips; i++)
            out[rng() % out.size()] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 4 == 0)
            out.resize(rng() % out.size());
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "l2cap_signal_fuzz", generate); }
