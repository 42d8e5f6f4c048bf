/* A standalone driver for the MQTT decoder fuzz target where libFuzzer is
 * not used: feeds it the files named on the command line, then N inputs of
 * its own: streams of the packets a broker sends (every type, lengths around
 * the limits, flags good and bad), then mutated (bits flipped, cut, length
 * fields set to extremes, bytes inserted), and CONNECT fields. Deterministic
 * for a seed.
 *   mqtt_decode_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

void lengthField(Bytes &b, uint32_t length)
{
    do {
        uint8_t digit = uint8_t(length % 128);
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        b.push_back(digit);
    } while (length > 0);
}

uint32_t anyLength(std::mt19937 &rng)
{
    static const uint32_t kEdges[] = {0, 1, 2, 3, 127, 128, 16383, 16384, 2097151, 2097152, 268435455};
    return rng() % 4 == 0 ? kEdges[rng() % 11] : rng() % 64;
}

void u16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void randomBytes(Bytes &b, std::mt19937 &rng, size_t n)
{
    static const char kTopicish[] = "ab/+#\0x";
    for (size_t i = 0; i < n; i++)
        b.push_back(rng() % 2 ? uint8_t(kTopicish[rng() % 7]) : uint8_t(rng()));
}

// One packet as a broker sends it; now and then with a length that lies.
Bytes packet(std::mt19937 &rng)
{
    static const uint8_t kHeaders[] = {0x20, 0x30, 0x31, 0x32, 0x33, 0x34, 0x3D, 0x36, 0x40, 0x50,
                                       0x62, 0x60, 0x70, 0x90, 0xB0, 0xD0, 0xC0, 0xE0, 0xF0, 0x00};
    const uint8_t header = rng() % 8 ? kHeaders[rng() % 20] : uint8_t(rng());
    Bytes body;
    switch (header >> 4) {
    case 2:
        body = {uint8_t(rng() % 2), uint8_t(rng() % 6)};
        break;
    case 3: {
        const uint32_t topicLen = rng() % 8 ? rng() % 12 : anyLength(rng) & 0xFFFF;
        u16(body, topicLen);
        randomBytes(body, rng, std::min<uint32_t>(topicLen, 64));
        if ((header >> 1) & 3)
            u16(body, rng() % 4 ? rng() % 65536 : 0);
        randomBytes(body, rng, rng() % 8 ? rng() % 20 : rng() % 600);
        break;
    }
    case 9:
        u16(body, rng() % 65536);
        for (uint32_t i = 0, n = rng() % 5; i < n; i++)
            body.push_back(rng() % 4 ? uint8_t(rng() % 3) : 0x80);
        break;
    case 12:
    case 13:
    case 14:
    case 15:
        break;
    default:
        u16(body, rng() % 65536);
        break;
    }
    if (rng() % 8 == 0)
        randomBytes(body, rng, rng() % 4); /* a variable part of the wrong size */
    Bytes p = {header};
    const uint32_t remain = rng() % 8 ? uint32_t(body.size()) : anyLength(rng);
    if (rng() % 16 == 0) { /* a length written in more bytes than it needs */
        p.push_back(uint8_t(0x80 | (remain & 0x7F)));
        p.push_back(0x80);
        p.push_back(uint8_t(remain >> 7));
    } else {
        lengthField(p, remain);
    }
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

Bytes stream(std::mt19937 &rng)
{
    Bytes s;
    for (uint32_t i = 0, n = 1 + rng() % 6; i < n; i++) {
        Bytes p = packet(rng);
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

// Version, flags, keep-alive, then five strings separated by zero bytes.
Bytes connectFields(std::mt19937 &rng)
{
    static const uint8_t kFlags[] = {0x00, 0x02, 0x04, 0x0C, 0x16, 0x2E, 0x80, 0xC0, 0xEE, 0xFE, 0x40, 0x01, 0x18};
    Bytes b = {uint8_t(rng()), rng() % 4 ? kFlags[rng() % 13] : uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    for (int f = 0; f < 5; f++) {
        const size_t n = rng() % 16 ? rng() % 24 : 65530 + rng() % 10;
        for (size_t i = 0; i < n; i++)
            b.push_back(uint8_t('!' + rng() % 90));
        b.push_back(0);
    }
    return b;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    if (b.empty())
        return;
    switch (rng() % 5) {
    case 0:
        for (int i = 0; i < 3; i++)
            b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1:
        b.resize(rng() % b.size());
        break;
    case 2:
        b[rng() % b.size()] = rng() % 2 ? 0xFF : 0x80;
        break;
    case 3:
        b.insert(b.begin() + long(rng() % b.size()), uint8_t(rng()));
        break;
    default:
        b.erase(b.begin() + long(rng() % b.size()));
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
        Bytes b = i % 8 == 7 ? connectFields(rng) : stream(rng);
        if (i % 2)
            mutate(b, rng);
        return b;
    });
    printf("mqtt decode fuzz: %lu inputs, seed %lu\n", run.iterations, run.seed);
    return 0;
}
