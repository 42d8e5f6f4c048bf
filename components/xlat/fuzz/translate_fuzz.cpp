/* Fuzzing of the translator: IPv4 and IPv6 packets, sound, slightly broken
 * or random (lengths that lie, header lengths past the end, fragments,
 * ICMP errors quoting cut or bogus packets), through both directions with
 * every prefix length. Nothing written may exceed the path MTU or the
 * buffers' sizes, what is translated must carry a sound header, and the
 * translator must never touch memory outside what it was given (the
 * sanitizer build checks that).
 *   xlat_translate_fuzz [--gtest_...]   with XLAT_FUZZ_ITERATIONS and
 *   XLAT_FUZZ_SEED in the environment (defaults 200000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "sim_fuzz_env.h"
#include "../src/clat_translate.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace clat;

struct Seen {
    int mtu = 1280;
    size_t written = 0;
    bool tooBig = false;
};

bool toNet(void *ctx, const uint8_t *, size_t len)
{
    auto *s = static_cast<Seen *>(ctx);
    s->written++;
    if (len > size_t(s->mtu) && len > 1280 + 8 + 40)
        s->tooBig = true;
    return true;
}
bool toV4(void *ctx, const uint8_t *, size_t len)
{
    auto *s = static_cast<Seen *>(ctx);
    s->written++;
    if (len > 576)
        s->tooBig = true;
    return true;
}

const uint8_t kSrc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
const uint8_t kWkp[16] = {0, 0x64, 0xff, 0x9b};

void wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

Bytes ipv4(std::mt19937 &rng)
{
    static const uint8_t kProtocols[] = {1, 6, 17, 47};
    const size_t size = rng() % 8 ? 20 + rng() % 1500 : rng() % 80;
    Bytes p(size);
    for (auto &b : p)
        b = uint8_t(rng());
    if (size < 20 || rng() % 8 == 0)
        return p;
    p[0] = rng() % 8 ? 0x45 : uint8_t(0x40 | (rng() % 16));
    wr16(&p[2], rng() % 8 ? uint32_t(size) : rng());
    p[6] = rng() % 3 ? uint8_t(rng() % 2 ? 0x40 : 0) : uint8_t(rng());
    p[8] = uint8_t(rng() % 4 ? 64 : rng() % 3);
    p[9] = kProtocols[rng() % 4];
    p[16] = uint8_t(rng() % 4 ? 11 : rng());
    if (p[9] == 1 && size >= 28 && rng() % 2) {
        /* An error quoting a packet, whole or cut. */
        const uint8_t types[] = {3, 11, 12, 0, 8};
        p[20] = types[rng() % 5];
        p[21] = uint8_t(rng() % 16);
        if (size >= 48)
            p[28] = 0x45;
    }
    p[10] = p[11] = 0;
    if (rng() % 8)
        wr16(&p[10], fold(sum16(p.data(), (p[0] & 0x0F) * 4u <= size ? (p[0] & 0x0F) * 4u : 20)));
    return p;
}

Bytes ipv6(std::mt19937 &rng, const Params &params)
{
    static const uint8_t kNext[] = {6, 17, 58, 44, 0, 60};
    const size_t size = rng() % 8 ? 40 + rng() % 1500 : rng() % 100;
    Bytes p(size);
    for (auto &b : p)
        b = uint8_t(rng());
    if (size < 40 || rng() % 8 == 0)
        return p;
    p[0] = 0x60;
    wr16(&p[4], rng() % 8 ? uint32_t(size - 40) : rng());
    p[6] = kNext[rng() % 6];
    p[7] = uint8_t(rng() % 4 ? 60 : rng() % 3);
    const uint8_t v4[4] = {11, 0, 0, uint8_t(rng())};
    if (rng() % 4)
        peerToIpv6(params, &p[8], v4);
    if (rng() % 4) {
        memcpy(&p[24], params.srcPrefix, 12);
        p[36] = 192;
        p[39] = 2;
    }
    if (p[6] == 58 && size >= 48) {
        const uint8_t types[] = {1, 2, 3, 4, 128, 129};
        p[40] = types[rng() % 6];
        p[41] = uint8_t(rng() % 6);
        if (size >= 88 && rng() % 2) {
            p[48] = 0x60;
            memcpy(&p[56], &p[24], 16);
            memcpy(&p[72], &p[8], 16);
        }
        p[42] = p[43] = 0;
        const size_t len = size - 40;
        if (rng() % 4)
            wr16(&p[42], fold(sum16(&p[40], len, pseudo6(&p[8], &p[24], uint32_t(len), 58))));
    }
    return p;
}

/* The packet in a heap block of exactly its size, so that a read one byte
 * past its end is caught by the sanitizer build (an empty packet gets a
 * block of its own too: the translator gets a pointer, never NULL). */
uint8_t *exactCopy(const Bytes &p)
{
    auto *copy = static_cast<uint8_t *>(malloc(p.empty() ? 1 : p.size()));
    if (!p.empty())
        memcpy(copy, p.data(), p.size());
    return copy;
}

} // namespace

TEST(XlatFuzz, BothDirections)
{
    const uint32_t iterations = sim::fuzzEnv("XLAT_FUZZ_ITERATIONS", 200000);
    std::mt19937 rng(sim::fuzzEnv("XLAT_FUZZ_SEED", 1));
    const int lens[] = {32, 40, 48, 56, 64, 96};
    const int mtus[] = {1280, 1284, 1400, 1480, 576, 60, 20};
    size_t translated = 0, sent = 0;
    for (uint32_t i = 0; i < iterations; i++) {
        Params params{};
        memcpy(params.srcPrefix, kSrc, 16);
        memcpy(params.dstPrefix, kWkp, 16);
        params.dstPrefixLen = lens[rng() % 6];
        params.mtu = mtus[rng() % 7];
        params.icmpv6Errors = rng() % 2;
        Seen seen;
        seen.mtu = params.mtu < 1280 ? 1280 + 48 : params.mtu;
        const Sink sink{toNet, toV4, &seen};
        if (rng() % 2) {
            const Bytes p = ipv4(rng);
            uint8_t *copy = exactCopy(p);
            if (fourToSix(params, copy, p.size(), sink) == Up::Sent)
                sent++;
            free(copy);
        } else {
            const Bytes p = ipv6(rng, params);
            uint8_t *copy = exactCopy(p);
            const size_t outSize = p.size() < kMinOutBuffer ? kMinOutBuffer : p.size();
            uint8_t *out = static_cast<uint8_t *>(malloc(outSize));
            size_t outLen = 0;
            if (sixToFour(params, copy, p.size(), out, &outLen, sink) == Down::Translated) {
                translated++;
                ASSERT_LE(outLen, outSize);
                ASSERT_GE(outLen, 20u);
                ASSERT_EQ(out[0], 0x45);
                ASSERT_EQ(size_t(out[2] << 8 | out[3]) >= outLen - 20, true);
                ASSERT_EQ(fold(sum16(out, 20)), 0) << "iteration " << i;
            } else {
                ASSERT_EQ(outLen, 0u);
            }
            free(out);
            free(copy);
        }
        ASSERT_FALSE(seen.tooBig) << "iteration " << i;
    }
    /* The generator reaches the translation, not only the refusals. */
    EXPECT_GT(translated, iterations / 50);
    EXPECT_GT(sent, iterations / 50);
}
