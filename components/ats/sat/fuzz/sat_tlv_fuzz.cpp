/* Fuzz target and standalone driver of the proactive-command walk: the
 * input is what the card sent. Whatever it holds, the walk reads only
 * inside it (the input is copied to a buffer of exactly its size, so that
 * the sanitizer build sees any read past it), and an accepted command must
 * hold what the raw mode relies on: a length inside the input, the proactive
 * tag first, and the command details it reported present in the bytes.
 *   sat_tlv_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../../../rpc/fuzz/fuzz_driver_main.h"
#include "at_sat_tlv.h"

namespace {

using fuzzdriver::Bytes;

void fail(const char *what)
{
    fprintf(stderr, "sat tlv fuzz: %s\n", what);
    abort();
}

/* A simple TLV: tag, length in one of the forms, value. */
void tlv(Bytes &b, uint8_t tag, const Bytes &value, bool longForm)
{
    b.push_back(tag);
    if (longForm || value.size() >= 0x80) {
        b.push_back(0x81);
        b.push_back(uint8_t(value.size()));
    } else {
        b.push_back(uint8_t(value.size()));
    }
    b.insert(b.end(), value.begin(), value.end());
}

Bytes command(std::mt19937 &rng)
{
    static const uint8_t kTypes[] = {0x01, 0x05, 0x13, 0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x40, 0x41, 0x42, 0x43};
    static const uint8_t kTags[] = {0x82, 0x05, 0x8D, 0x0F, 0x06, 0x8B, 0x35, 0x39, 0x3C, 0x3E, 0x36, 0x37, 0x47};
    Bytes contents;
    const unsigned objects = rng() % 6;
    const unsigned detailsAt = rng() % (objects + 1);
    for (unsigned i = 0; i <= objects; i++) {
        if (i == detailsAt) {
            tlv(contents, rng() % 2 ? 0x81 : 0x01,
                {uint8_t(rng()), kTypes[rng() % sizeof kTypes], uint8_t(rng() % 8)}, rng() % 8 == 0);
            continue;
        }
        Bytes value(rng() % 4 == 0 ? 100 + rng() % 150 : rng() % 20);
        for (uint8_t &v : value)
            v = uint8_t(rng());
        tlv(contents, kTags[rng() % sizeof kTags], value, rng() % 8 == 0);
    }
    Bytes b;
    tlv(b, 0xD0, contents, rng() % 8 == 0);
    return b;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    if (b.empty())
        return;
    switch (rng() % 5) {
    case 0:
        b.resize(rng() % b.size());
        break;
    case 1:
        b[rng() % b.size()] = uint8_t(rng());
        break;
    case 2: {
        static const uint8_t kEdges[] = {0x00, 0x7F, 0x80, 0x81, 0x82, 0xFF};
        b[rng() % b.size()] = kEdges[rng() % sizeof kEdges];
        break;
    }
    case 3:
        for (unsigned n = rng() % 8; n > 0; n--)
            b.push_back(uint8_t(rng()));
        break;
    default:
        b.insert(b.begin() + long(rng() % b.size()), uint8_t(rng()));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> exact(data, data + size);
    satProactiveHeader_t h = {};
    if (!satParseProactive(exact.empty() ? nullptr : exact.data(), exact.size(), &h))
        return 0;
    if (h.length > size || h.length < 7)
        fail("accepted length outside the input");
    if (exact[0] != 0xD0)
        fail("accepted without the proactive tag");
    bool found = false;
    for (size_t i = 0; i + 4 < h.length && !found; i++)
        found = (exact[i] & 0x7F) == 0x01 && exact[i + 1] == 3 && exact[i + 3] == h.type && exact[i + 4] == h.qualifier;
    if (!found)
        fail("command details not in the accepted bytes");
    return 0;
}

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    run.iterations = 100000;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long i) {
        Bytes c = command(rng);
        for (unsigned long m = i % 3; m > 0; m--)
            mutate(c, rng);
        return c;
    });
    printf("sat tlv fuzz: %lu inputs, seed %lu\n", run.iterations, run.seed);
    return 0;
}
