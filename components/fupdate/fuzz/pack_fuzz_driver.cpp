/* A standalone driver for the package fuzz target where libFuzzer is not
 * used: feeds it the files named on the command line, then N headers of its
 * own in the package layout (every bulk type, names good and bad, bundle
 * counts around the limits), then mutated (bytes flipped, cut, words set to
 * extremes). Deterministic for a seed.
 *   pack_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <string>

#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

// Stores the value lowest byte first whatever the host's byte order, as the package layout wants:
// 1000 (0x3E8) becomes E8 03 00 00.
void word(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Half the draws hit values where a bound or a sum can go wrong: 999 to 1001 straddle
// FUPDATE_BLOCKED_MAX, the last three sit at the signed and unsigned limits. The rest stay below
// 4096, where they can pass for real sizes.
uint32_t anyWord(std::mt19937 &rng)
{
    static const uint32_t kEdges[] = {0, 1, 3, 4, 999, 1000, 1001, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    return rng() % 2 ? kEdges[rng() % 10] : rng() % 4096;
}

void name(Bytes &b, std::mt19937 &rng)
{
    static const char *kNames[] = {"/user/a.txt", "/a", "/modem/x.bin", "/user/../etc", "/./x", "x/y", "//x",
                                   "/fota/fota.stage", "/user/fota.pac", "/user/", "", "/user/d/e/f/g.bin"};
    std::string n = kNames[rng() % 12];
    if (rng() % 16 == 0)
        n = "/" + std::string(rng() % 300, 'n');
    Bytes raw(n.begin(), n.end());
    // One name in eight gets no NUL of its own, though the padding below may still supply one.
    if (rng() % 8)
        raw.push_back(0);
    // Pads to a multiple of 4 and never leaves the field empty: "/a" with its NUL is 3 bytes and
    // gains one.
    while (raw.size() % 4 != 0 || raw.empty())
        raw.push_back(rng() % 8 ? 0 : 'z');
    word(b, rng() % 8 ? uint32_t(raw.size()) : anyWord(rng));
    b.insert(b.end(), raw.begin(), raw.end());
}

void bundles(Bytes &b, std::mt19937 &rng)
{
    // A huge count is written as drawn, but at most eight bundles follow it, so the parser meets
    // counts that the remaining bytes cannot hold.
    uint32_t count = rng() % 8 ? rng() % 6 : anyWord(rng);
    word(b, count);
    for (uint32_t i = 0; i < count && i < 8; i++) {
        word(b, anyWord(rng));
        word(b, anyWord(rng));
    }
}

Bytes package(std::mt19937 &rng)
{
    uint32_t vsize = rng() % 4 ? 4 * (1 + rng() % 4) : anyWord(rng);
    uint32_t bulks = rng() % 6;
    Bytes body;
    for (uint32_t i = 0; i < bulks; i++) {
        uint32_t type = rng() % 8 ? rng() % 5 : anyWord(rng);
        word(body, type);
        switch (type) {
        case 0:
            for (int k = 0; k < 4; k++)
                word(body, anyWord(rng));
            bundles(body, rng);
            break;
        case 1:
            name(body, rng);
            for (int k = 0; k < 6; k++)
                word(body, anyWord(rng));
            bundles(body, rng);
            break;
        case 2:
        case 4:
            name(body, rng);
            for (int k = 0; k < (type == 2 ? 5 : 4); k++)
                word(body, anyWord(rng));
            break;
        default:
            name(body, rng);
            word(body, anyWord(rng));
            word(body, anyWord(rng));
            break;
        }
    }
    Bytes versions;
    // A version size of 64 or more gets only 8 bytes, so the header claims more than it carries. A
    // size of 0 gives no bytes, which also keeps the loop's modulo from dividing by zero.
    uint32_t vbytes = vsize < 64 ? 2 * vsize : 8;
    for (uint32_t i = 0; i < vbytes; i++)
        versions.push_back(uint8_t(i % vsize == vsize - 1 || rng() % 4 == 0 ? 0 : 'A' + rng() % 26));
    // 36 is the size of fupdatePack_t; with 8-byte versions and no bulks the header is 36 + 16 =
    // 52 bytes.
    uint32_t header = 36 + uint32_t(versions.size()) + uint32_t(body.size());
    Bytes p = {'D', 'R', 'V', 'K', 'F', 'O', 'T', 'A'};
    word(p, header + 100);
    word(p, 0);
    word(p, rng() % 8 ? header : anyWord(rng));
    word(p, 0);
    word(p, rng() % 8 ? bulks : anyWord(rng));
    word(p, bulks);
    word(p, vsize);
    p.insert(p.end(), versions.begin(), versions.end());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    if (b.size() < 8)
        return;
    switch (rng() % 4) {
    case 0:
        for (int i = 0; i < 4; i++)
            b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1:
        b.resize(rng() % b.size());
        break;
    case 2: {
        // Picks an aligned word: 10 bytes give offset 0 or 4. The size check at the top keeps the
        // divisor above zero.
        size_t at = (rng() % (b.size() / 4)) * 4;
        uint32_t v = anyWord(rng);
        if (at + 4 <= b.size())
            memcpy(b.data() + at, &v, 4);
        break;
    }
    default:
        b[rng() % b.size()] = rng() % 2 ? 0 : '/';
        break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    run.iterations = 100000;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long i) {
        // Even-numbered inputs stay as generated, so well-formed packages reach the deeper checks
        // too.
        Bytes p = package(rng);
        if (i % 2)
            mutate(p, rng);
        return p;
    });
    printf("pack fuzz: %lu inputs, seed %lu\n", run.iterations, run.seed);
    return 0;
}
