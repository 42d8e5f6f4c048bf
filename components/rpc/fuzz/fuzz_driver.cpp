/* A standalone driver for the fuzz target where libFuzzer is not used:
 * feeds it the files named on the command line, then N inputs of its own
 * (default 20000): streams of plausible messages around the size limits,
 * then mutated (bytes flipped, cut, repeated). Deterministic for a seed.
 *   rpc_rx_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "rpc_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, 4);
}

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

bool runFile(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        return false;
    }
    Bytes data;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned long iterations = 20000, seed = 1;
    int files = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            iterations = strtoul(argv[++i], nullptr, 0);
        else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            seed = strtoul(argv[++i], nullptr, 0);
        else if (!runFile(argv[i]))
            return 2;
        else
            files++;
    }
    std::mt19937 rng{uint32_t(seed)};
    for (unsigned long i = 0; i < iterations; i++) {
        const Bytes input = generate(rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    printf("rpc receive loop: %d files and %lu generated inputs, no fault\n", files, iterations);
    return 0;
}
