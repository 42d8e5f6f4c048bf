/* A standalone driver for the NTP answer fuzz target where libFuzzer is not
 * used: feeds it the files named on the command line, then N inputs of its
 * own: answers as servers send them (modes, strata and leap indicators good
 * and bad, the kiss of death) with stamps at their edges (0, the era's end,
 * 1970 and 2036, far from the request's) or random, the request's stamp
 * echoed or not, then mutated (bits flipped, bytes replaced). Deterministic
 * for a seed.
 *   ntp_answer_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

uint32_t edgeOr(std::mt19937 &rng, uint32_t typical)
{
    static const uint32_t kEdges[] = {0,           1,           0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                                      2208988800u, 2208988799u, 3913056000u /* 2024 */};
    switch (rng() % 4) {
    case 0: return kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
    case 1: return uint32_t(rng());
    default: return typical + uint32_t(rng() % 7) - 3;
    }
}

void putStamp(Bytes &b, size_t at, uint32_t coarse, uint32_t fine)
{
    for (int i = 0; i < 4; i++) {
        b[at + size_t(i)] = uint8_t(coarse >> (24 - 8 * i));
        b[at + 4 + size_t(i)] = uint8_t(fine >> (24 - 8 * i));
    }
}

Bytes input(std::mt19937 &rng)
{
    Bytes b(1 + 8 + 8 + 48, 0);
    b[0] = uint8_t(rng() % 4 ? 1 : 0);
    const uint32_t now = 3913056000u + uint32_t(rng() % 100000000u);
    putStamp(b, 1, edgeOr(rng, now), uint32_t(rng()));     /* the request's stamp */
    putStamp(b, 9, edgeOr(rng, now + 1), uint32_t(rng())); /* arrival */
    uint8_t *a = b.data() + 17;
    const uint8_t leap = uint8_t(rng() % 5 == 0 ? 3 : rng() % 3);
    const uint8_t mode = uint8_t(rng() % 4 ? 4 : rng() % 8);
    a[0] = uint8_t(leap << 6 | (rng() % 2 ? 4 : 3) << 3 | mode);
    a[1] = uint8_t(rng() % 8 == 0 ? 0 : 1 + rng() % 15);
    a[2] = uint8_t(rng());
    a[3] = uint8_t(0xE9 + rng() % 8);
    for (int i = 4; i < 16; i++)
        a[i] = uint8_t(rng());
    putStamp(b, 17 + 16, edgeOr(rng, now - 100), uint32_t(rng())); /* reference */
    putStamp(b, 17 + 24, edgeOr(rng, now), uint32_t(rng()));       /* originate */
    putStamp(b, 17 + 32, edgeOr(rng, now), uint32_t(rng()));       /* receive */
    const bool noTransmit = rng() % 16 == 0;
    putStamp(b, 17 + 40, noTransmit ? 0 : edgeOr(rng, now), noTransmit ? 0 : uint32_t(rng()));
    if (rng() % 2) {
        const int edits = 1 + int(rng() % 3);
        for (int i = 0; i < edits; i++) {
            const size_t at = rng() % b.size();
            b[at] = rng() % 2 ? uint8_t(b[at] ^ (1u << (rng() % 8))) : uint8_t(rng());
        }
    }
    return b;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "ntp answer fuzz", input); }
