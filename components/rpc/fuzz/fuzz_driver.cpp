/* A standalone driver for the fuzz target where libFuzzer is not used:
 * feeds it the files named on the command line, then N inputs of its own
 * (default 20000): streams of plausible messages around the size limits,
 * then mutated (bytes flipped, cut, repeated). Deterministic for a seed.
 *   rpc_rx_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fuzz_driver_main.h"
#include "rpc_channel.h"

namespace {

using fuzzdriver::Bytes;
using fuzzdriver::put32;

Bytes plausibleMessage(std::mt19937 &rng)
{
    static const uint32_t kOpcodes[] = {RPC_OPCODE_CALL, RPC_OPCODE_RESP, RPC_OPCODE_POST, RPC_OPCODE_EVNT,
                                        0x4B4E554A};
    static const uint32_t kSizes[] = {0, 7, 8, 15, 16, 23, 24, 25, 32, 40, 256, 1016, 1023, 1024, 1025, 4096};
    const uint32_t opcode = kOpcodes[rng() % 5];
    uint32_t size = rng() % 4 ? kSizes[rng() % 16] : rng() % 1100;
    const size_t length = std::min<uint32_t>(size, 1100) + (rng() % 8 == 0 ? rng() % 16 : 0);
    Bytes m(std::max<size_t>(length, 8), 0);
    for (auto &b : m)
        b = uint8_t(rng());
    put32(m, 0, opcode);
    put32(m, 4, size);
    if (m.size() >= 24 && rng() % 2) {
        static const uint16_t kAnswerSizes[] = {0, 23, 24, 32, 1024, 1025, 0xFFFF};
        const uint16_t rsp = kAnswerSizes[rng() % 7];
        memcpy(m.data() + 22, &rsp, 2);
    }
    return m;
}

Bytes generate(std::mt19937 &rng)
{
    Bytes input(1, uint8_t(rng()));
    const int messages = 1 + int(rng() % 6);
    for (int i = 0; i < messages; i++) {
        Bytes m = plausibleMessage(rng);
        input.insert(input.end(), m.begin(), m.end());
    }
    const int mutations = int(rng() % 4);
    for (int i = 0; i < mutations && input.size() > 1; i++) {
        switch (rng() % 3) {
        case 0:
            input[1 + rng() % (input.size() - 1)] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            input.resize(1 + rng() % (input.size() - 1) + 1);
            break;
        default: {
            const size_t at = 1 + rng() % (input.size() - 1);
            input.insert(input.end(), input.begin() + long(at), input.end());
            break;
        }
        }
    }
    return input;
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long) { return generate(rng); });
    printf("rpc receive loop: %d files and %lu generated inputs, no fault\n", run.files, run.iterations);
    return 0;
}
