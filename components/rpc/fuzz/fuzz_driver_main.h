/* The common part of the standalone fuzz drivers (where libFuzzer is not
 * used): the command line `[-n N] [-s SEED] [FILE...]`, the named files fed
 * to the target first, then N generated inputs, deterministic for a seed. */
#ifndef FUZZ_DRIVER_MAIN_H
#define FUZZ_DRIVER_MAIN_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* The sanitizer build's defaults, as the simulator's programs have them (the
 * standalone drivers link no simulator): the leak checker stops the threads
 * with ptrace at exit, which the user-mode emulator that runs the 32-bit
 * programs on some machines does not support (the process hangs); a small
 * quarantine keeps a 32-bit process under the emulator inside its address
 * space. */
#if defined(SIM_SANITIZE)
extern "C" const char *__asan_default_options() { return "detect_leaks=0:quarantine_size_mb=16"; }
#endif

namespace fuzzdriver {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, 4);
}

// Feeds the whole file at `path` to the target; false when it cannot be read.
inline bool runFile(const char *path)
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

struct Run {
    unsigned long iterations = 20000;
    unsigned long seed = 1;
    int files = 0;
};

// Reads the command line and runs the files it names; false (exit 2) when a
// file cannot be read.
inline bool runFilesOf(int argc, char **argv, Run *run)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            run->iterations = strtoul(argv[++i], nullptr, 0);
        else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
            run->seed = strtoul(argv[++i], nullptr, 0);
        else if (!runFile(argv[i]))
            return false;
        else
            run->files++;
    }
    return true;
}

// Feeds the target `run.iterations` inputs made by `generate(rng, index)`.
template <typename Generate>
void runGenerated(const Run &run, Generate generate)
{
    std::mt19937 rng{uint32_t(run.seed)};
    for (unsigned long i = 0; i < run.iterations; i++) {
        const Bytes input = generate(rng, i);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

// A driver's whole main: the files on the command line, then the inputs
// `generate(rng)` makes, and a line that counts both under `target`.
template <typename Generate>
int runMain(int argc, char **argv, const char *target, Generate generate)
{
    Run run;
    if (!runFilesOf(argc, argv, &run))
        return 2;
    runGenerated(run, [&](std::mt19937 &rng, unsigned long) { return generate(rng); });
    printf("%s: %lu generated inputs, %d files\n", target, run.iterations, run.files);
    return 0;
}

} // namespace fuzzdriver

#endif
