/* A standalone driver for the frame fuzz target where libFuzzer is not used:
 * feeds it the files named on the command line, then N inputs of its own:
 * valid diag packets and host frames around the size limits, streams of
 * several, then mutated (bytes flipped, cut, repeated). Deterministic for a
 * seed.
 *   frame_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"
#include "osi_hdlc.h"

namespace {

using fuzzdriver::Bytes;

Bytes diagPacket(std::mt19937 &rng)
{
    static const unsigned kSizes[] = {0, 1, 7, 8, 9, 16, 24, 25, 4088, 4096, 65527};
    unsigned payload = rng() % 4 ? kSizes[rng() % 8] : kSizes[8 + rng() % 3];
    Bytes raw(8 + payload);
    for (auto &b : raw)
        b = uint8_t(rng() % 3 == 0 ? 0x7E : rng());
    unsigned len = rng() % 8 ? unsigned(raw.size()) : unsigned(rng() & 0xFFFF);
    raw[4] = uint8_t(len);
    raw[5] = uint8_t(len >> 8);
    Bytes framed(raw.size() * 2 + 2);
    framed.resize(osiHdlcEncode(framed.data(), raw.data(), raw.size()));
    return framed;
}

Bytes hostFrame(std::mt19937 &rng)
{
    static const unsigned kLens[] = {0, 1, 2, 5, 13, 8219, 8220, 8221, 0xFFFF};
    unsigned len = rng() % 2 ? kLens[rng() % 9] : rng() % 300;
    unsigned body = len > 8300 ? 20 : len;
    Bytes f = {0xAD, uint8_t(len >> 8), uint8_t(len)};
    uint8_t check = 0;
    for (unsigned i = 0; i < body; i++) {
        uint8_t b = uint8_t(i == 0 ? 0xFD : rng());
        check ^= b;
        f.push_back(b);
    }
    f.push_back(rng() % 8 ? check : uint8_t(check + 1));
    return f;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    if (b.size() <= 1)
        return;
    switch (rng() % 4) {
    case 0:
        for (int i = 0; i < 4; i++)
            b[1 + rng() % (b.size() - 1)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1:
        b.resize(1 + rng() % b.size());
        break;
    case 2: {
        size_t at = 1 + rng() % (b.size() - 1);
        b.insert(b.begin() + long(at), b.begin() + 1, b.begin() + long(at));
        break;
    }
    default:
        b[1 + rng() % (b.size() - 1)] = rng() % 2 ? 0x7E : 0xAD;
        break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long) {
        Bytes input = {uint8_t(rng())};
        bool diag = (input[0] & 1) == 0;
        unsigned frames = 1 + rng() % 4;
        for (unsigned k = 0; k < frames; k++) {
            Bytes f = diag ? diagPacket(rng) : hostFrame(rng);
            input.insert(input.end(), f.begin(), f.end());
        }
        if (rng() % 2)
            mutate(input, rng);
        return input;
    });
    printf("frame fuzz: %lu inputs, seed %lu\n", run.iterations, run.seed);
    return 0;
}
