/* A standalone driver for the AVDTP signalling fuzz target: runs of
 * plausible packets (every signal id as command, accept and reject, SEIDs
 * near the real ones, capability lists of every category with right and
 * wrong lengths, SBC codec entries, fragmented packet types, media packets
 * with RTP headers), then mutated. Deterministic for a seed.
 *   avdtp_signal_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

void capabilities(std::mt19937 &rng, Bytes &out)
{
    static const uint8_t kCategories[] = {1, 2, 3, 4, 5, 6, 7, 8, 0x40};
    const unsigned n = rng() % 5;
    for (unsigned i = 0; i < n; i++) {
        const uint8_t cat = kCategories[rng() % 9];
        if (cat == 7 && rng() % 3) {
            out.insert(out.end(), {7, uint8_t(rng() % 4 ? 6 : rng() % 10), uint8_t(rng() % 4 ? 0 : rng()),
                                   uint8_t(rng() % 4 ? 0 : rng() % 4), uint8_t(rng()), uint8_t(rng()),
                                   uint8_t(rng() % 60), uint8_t(rng() % 80)});
            continue;
        }
        const uint8_t len = uint8_t(rng() % 4 ? rng() % 4 : rng() % 80);
        out.push_back(cat);
        out.push_back(len);
        for (unsigned k = 0; k < len; k++)
            out.push_back(uint8_t(rng()));
    }
}

Bytes packet(std::mt19937 &rng, bool *media)
{
    Bytes p;
    *media = rng() % 6 == 0;
    if (*media) {
        p = {uint8_t(rng() % 4 ? 0x80 : rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        const unsigned n = rng() % 4 ? 9 + rng() % 200 : rng() % 14;
        for (unsigned i = 0; i < n; i++)
            p.push_back(uint8_t(rng()));
        return p;
    }
    const uint8_t label = uint8_t(rng() % 16);
    const uint8_t type = uint8_t(rng() % 6 ? 0 : rng() % 4);
    const uint8_t msg = uint8_t(rng() % 3 ? 0 : rng() % 4);
    const uint8_t signal = uint8_t(rng() % 8 ? 1 + rng() % 13 : rng() % 64);
    p = {uint8_t(label << 4 | type << 2 | msg), signal};
    const uint8_t seid = uint8_t(rng() % 4 ? 1 + rng() % 3 : rng() % 64);
    switch (rng() % 4) {
    case 0: break;
    case 1: p.push_back(uint8_t(seid << 2)); break;
    case 2:
        p.push_back(uint8_t(seid << 2));
        p.push_back(uint8_t((1 + rng() % 3) << 2));
        capabilities(rng, p);
        break;
    default:
        /* Discover answers: entries of SEID and TSEP. */
        for (unsigned i = 0, n = rng() % 20; i < n; i++)
            p.push_back(i % 2 ? uint8_t(rng() % 2 << 3) : uint8_t((1 + rng() % 8) << 2 | (rng() % 2) << 1));
        capabilities(rng, p);
        break;
    }
    return p;
}

Bytes generate(std::mt19937 &rng)
{
    Bytes out = {uint8_t(rng())};
    const unsigned n = 1 + rng() % 20;
    for (unsigned c = 0; c < n; c++) {
        bool media = false;
        Bytes p = packet(rng, &media);
        if (rng() % 8 == 0 && !p.empty())
            p[rng() % p.size()] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 10 == 0)
            p.resize(rng() % (p.size() + 1));
        const uint16_t word = uint16_t(p.size() | (media ? 0x8000 : 0));
        out.push_back(uint8_t(word));
        out.push_back(uint8_t(word >> 8));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "avdtp_signal_fuzz", generate); }
