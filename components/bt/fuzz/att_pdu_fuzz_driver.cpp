/* A standalone driver for the ATT PDU fuzz target: requests of every
 * opcode with plausible handles (mostly inside the small database), value
 * lengths around the attribute sizes and the link MTU, and SMP codes, then
 * mutated. Deterministic for a seed.
 *   att_pdu_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

Bytes generate(std::mt19937 &rng)
{
    static const uint8_t kOps[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                   0x0E, 0x10, 0x11, 0x12, 0x13, 0x16, 0x18, 0x1B, 0x1D, 0x1E, 0x52, 0xD2,
                                   0x07, 0x0F, 0x17, 0x19, 0x0C, 0x0D, 0x00, 0xFF};
    Bytes out;
    out.push_back(kOps[rng() % 32]);
    const unsigned fields = rng() % 4;
    for (unsigned i = 0; i < fields; i++) {
        const uint16_t h = uint16_t(rng() % 4 ? rng() % 8 : rng());
        out.push_back(uint8_t(h));
        out.push_back(uint8_t(h >> 8));
    }
    if (rng() % 2) {
        static const uint16_t kTypes[] = {0x2800, 0x2801, 0x2803, 0x2902, 0x2A19, 0x2A1A};
        const uint16_t t = kTypes[rng() % 6];
        out.push_back(uint8_t(t));
        out.push_back(uint8_t(t >> 8));
    }
    const unsigned value = rng() % 3 ? rng() % 70 : rng() % 600;
    for (unsigned i = 0; i < value; i++)
        out.push_back(uint8_t(rng()));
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

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "att_pdu_fuzz", generate); }
