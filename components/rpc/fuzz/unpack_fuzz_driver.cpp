/* A standalone driver for the event-unpacker fuzz target: feeds it the files
 * named on the command line, then N inputs of its own (default 20000) that
 * visit every row of the unpacker table in turn with adversarial parameters:
 * sizes that wrap when multiplied in 32 bits, values around the message
 * limit, the 16-bit halves the rules read, addresses in and out of the
 * modem's memory; message sizes anywhere from 24 to 1024. Deterministic for
 * a seed. Fails when no generated input was unpacked into a block, so that a
 * run that never reaches the copying proves nothing.
 *   rpc_unpack_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdio.h>
#include <string.h>

#include "fuzz_driver_main.h"
#include "rpc_channel.h"
#include "rpc_unpack_fuzz.h"

namespace {

using fuzzdriver::Bytes;
using fuzzdriver::put32;

const uint32_t kInteresting[] = {
    0,           1,           2,           6,           8,           24,          100,         176,
    255,         256,         259,         500,         999,         1000,        1001,        0xFFFF,
    0x10000,     0x10003,     0x00FF0000,  0x03E80000,  0x7D00000,   0x40000002,  0x0CCCCCCD,  0x33333334,
    0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFFu, kFuzzModemWordAddress, kFuzzModemWordAddress + 1, 0x80980000u,
};

uint32_t parameter(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0:
        return uint32_t(rng());
    case 1:
        return uint32_t(rng() % 1100); /* a byte or element count near the message limit */
    default:
        return kInteresting[rng() % (sizeof kInteresting / sizeof kInteresting[0])];
    }
}

uint32_t param3(std::mt19937 &rng)
{
    static const uint8_t kTypes[] = {0, 0, 0, 1, 0xF0, 0xFF};
    const uint8_t type = rng() % 4 ? kTypes[rng() % 6] : uint8_t(rng());
    return (uint32_t(rng()) & 0xFFFF00FFu) | uint32_t(type) << 8;
}

/* Block bytes the rules may ask for given par2 (most inputs fail the size
 * check; these reach the copying): what the rules compute from par2, or a
 * fixed size some rule names. */
uint64_t likelyBlockBytes(std::mt19937 &rng, uint32_t par2)
{
    static const uint32_t kFixed[] = {1,  2,  6,   8,   10,  12,  16,  20,  24,  28,  30,  32,  52,  59,
                                      82, 84, 144, 156, 176, 259, 260, 261, 262, 264, 324, 328};
    const uint64_t p = par2;
    switch (rng() % 8) {
    case 0:
        return p;
    case 1:
        return p * 4;
    case 2:
        return p * 80;
    case 3:
        return p & 0xFFFF;
    case 4:
        return p >> 16;
    case 5:
        return ((p >> 16) & 0xFF) + (p & 0xFFFF) * ((p >> 16) ? 10 : 8);
    default:
        return kFixed[rng() % (sizeof kFixed / sizeof kFixed[0])];
    }
}

Bytes generate(std::mt19937 &rng, unsigned long index)
{
    Bytes input(kFuzzUnpackHeader + 1000);
    for (auto &b : input)
        b = uint8_t(rng());
    input[0] = uint8_t(index % (gRpcEventRecvTableSize ? gRpcEventRecvTableSize : 1));
    input[1] = rng() % 8 == 0 ? uint8_t(1 + rng() % 2) : 0; /* sometimes an allocation fails */
    const uint32_t par2 = parameter(rng);
    put32(input, 4, parameter(rng));
    put32(input, 8, par2);
    put32(input, 12, param3(rng));
    if (rng() % 2 == 0) { /* a message size that fits some rule */
        const uint64_t bytes = likelyBlockBytes(rng, par2);
        const uint16_t choice = uint16_t(bytes <= 1000 ? (bytes + 7) / 8 : rng());
        memcpy(input.data() + 2, &choice, 2);
    }
    if (rng() % 2 == 0) { /* the modem's word: a small length, or any */
        const uint16_t w = uint16_t(rng() % 4 ? rng() % 1000 : rng());
        memcpy(input.data() + 16, &w, 2);
    }
    return input;
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    const uint64_t acceptedBefore = rpcUnpackFuzzAccepted();
    fuzzdriver::runGenerated(run, generate);
    const uint64_t accepted = rpcUnpackFuzzAccepted() - acceptedBefore;
    printf("rpc event unpackers: %d files and %lu generated inputs over %u rows, %llu unpacked into blocks, no fault\n",
           run.files, run.iterations, gRpcEventRecvTableSize, (unsigned long long)accepted);
    if (run.iterations >= 1000 && accepted == 0) {
        fprintf(stderr, "no generated input was unpacked: the run proves nothing\n");
        return 1;
    }
    return 0;
}
