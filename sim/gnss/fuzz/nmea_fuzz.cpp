/* Fuzzing of the GNSS receiver model's parsers: received sentences (random
 * bytes, sentences cut short, wrong and missing checksums) and track files
 * (random text, numbers in every form). A checked sentence is one whose
 * checksum matches, every sentence the model writes checks, and a track file
 * is taken or refused with a reason, never half-read.
 *   sim_gnss_nmea_fuzz [--gtest_...]   with GNSS_FUZZ_ITERATIONS and
 *   GNSS_FUZZ_SEED in the environment (defaults 200000 and 1). */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "sim_fuzz_env.h"
#include "sim_gnss.h"

namespace {

using namespace sim::gnss;

std::string randomBytes(std::mt19937 &rng, size_t max)
{
    std::string s(rng() % (max + 1), '\0');
    for (char &c : s)
        c = char(rng() % 3 == 0 ? rng() % 256 : "$*,0123456789ABCDEFGPRMCHabcdef.\r\n-+ "[rng() % 38]);
    return s;
}

std::string number(std::mt19937 &rng)
{
    static const char *const kForms[] = {"0",    "-0",  "90",   "-90.0001", "180.5", "1e3", "nan", "inf",
                                         "-inf", "0x1", "1e400", "",        "-",     "+5",  "3.",  ".5"};
    if (rng() % 2)
        return kForms[rng() % (sizeof kForms / sizeof *kForms)];
    return std::to_string(double(int64_t(rng() % 4000000) - 2000000) / 10000.0);
}

TEST(GnssNmeaFuzz, SentencesAndTrackFiles)
{
    const uint32_t iterations = sim::fuzzEnv("GNSS_FUZZ_ITERATIONS", 200000);
    std::mt19937 rng(sim::fuzzEnv("GNSS_FUZZ_SEED", 1));
    char path[] = "/tmp/gnss-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (uint32_t i = 0; i < iterations; i++) {
        // A received line: a body comes back only with a matching checksum.
        std::string line = randomBytes(rng, 120);
        if (rng() % 3 == 0) {
            const std::string body = randomBytes(rng, 60);
            line = "$" + body + nmeaChecksum(body);
            if (rng() % 2 && line.size() > 2)
                line[1 + rng() % (line.size() - 2)] ^= char(1 + rng() % 255);
        }
        const std::string body = nmeaBody(line);
        const size_t dollar = line.find('$');
        const size_t star = dollar == std::string::npos ? std::string::npos : line.find('*', dollar);
        if (!body.empty() && star != std::string::npos) {
            unsigned sum = 0;
            for (unsigned char c : body)
                sum ^= c;
            ASSERT_EQ(strtoul(line.c_str() + star + 1, nullptr, 16), sum) << line;
        }
        // What the model sends always checks.
        if (i % 16 == 0) {
            Point p{double(int(rng() % 180000) - 90000) / 1000.0, double(int(rng() % 360000) - 180000) / 1000.0,
                    double(rng() % 9000)};
            const std::string epoch = nmeaEpoch(p, int64_t(rng() % 4000000000u), rng() % 2, rng() % 2 ? "GP" : "GN", 8);
            size_t start = 0;
            for (size_t end; (end = epoch.find("\r\n", start)) != std::string::npos; start = end + 2)
                ASSERT_FALSE(nmeaBody(epoch.substr(start, end - start)).empty()) << epoch;
        }
        // A track file: taken or refused, with a reason when refused.
        if (i % 64 == 0) {
            std::string text;
            const int lines = int(rng() % 6);
            for (int l = 0; l < lines; l++) {
                if (rng() % 4 == 0)
                    text += randomBytes(rng, 30);
                else
                    text += number(rng) + " " + number(rng) + " " + number(rng);
                text += rng() % 8 == 0 ? "" : "\n";
            }
            std::ofstream(path, std::ios::binary) << text;
            std::string why;
            const bool taken = loadTrack(path, &why);
            ASSERT_TRUE(taken || !why.empty()) << text;
        }
    }
    unlink(path);
}

} // namespace
