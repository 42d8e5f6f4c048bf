/* A standalone driver for the location answer fuzz target where libFuzzer is
 * not used: feeds it the files named on the command line, then N inputs of
 * its own: answers as a location server builds them for the target's account
 * (status, basic information, rand and positions scrambled with the row the
 * answer names, the digest right or spoiled), wrapped in constructed
 * elements up to well past the depth the decoder follows or made of nothing
 * but nesting, then mutated (bits flipped, cut, lengths changed, elements
 * doubled). Deterministic for a seed. The target runs on a thread of a
 * 16 KiB stack, so that a walk as deep as an answer's nesting fails here.
 *   lbs_answer_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <pthread.h>

#include <string>

#include "../../../../rpc/fuzz/fuzz_driver_main.h"
#include "mbedtls/md5.h"
#include "zv_lbs.h"

namespace {

using fuzzdriver::Bytes;
using Text = std::string;

Text tlv(uint8_t number, bool constructed, const Text &v)
{
    Text out(1, char(number | (constructed ? 0x20 : 0)));
    if (v.size() < 128) {
        out += char(v.size());
    } else if (v.size() < 256) {
        out += char(0x81);
        out += char(v.size());
    } else {
        out += char(0x82);
        out += char(v.size() >> 8);
        out += char(v.size());
    }
    return out + v;
}

Text scrambled(Text v, uint8_t key)
{
    for (size_t i = 0; i < v.size(); i++)
        v[i] = char(uint8_t(v[i]) ^ xor_key[key & 7][i % 8]);
    return v;
}

Text randomBytes(std::mt19937 &rng, size_t n)
{
    Text t(n, 0);
    for (char &c : t)
        c = char(rng());
    return t;
}

/* An answer for the target's account ("ab", "pw"). */
Text answer(std::mt19937 &rng, uint8_t requestKey)
{
    const uint8_t status = uint8_t(rng() % 4 ? 1 + rng() % 6 : rng() % 20);
    const uint8_t key = uint8_t(rng() % 2 ? requestKey : rng() % 8);
    const Text basic = {1, 0, char(key), 0, 1};
    const Text rand = {char(rng()), char(rng())};
    const Text first = randomBytes(rng, 11);
    uint8_t md5[16];
    const Text material = Text(1, char(status)) + basic + "ab" + "pw" + rand + first;
    mbedtls_md5_ret(reinterpret_cast<const uint8_t *>(material.data()), material.size(), md5);
    Text digest(reinterpret_cast<char *>(md5), 8);
    if (rng() % 8 == 0)
        digest[rng() % 8] ^= char(1 + rng() % 255);
    Text inner = tlv(1, false, Text(1, char(status)));
    if (rng() % 16)
        inner += tlv(2, false, basic);
    inner += tlv(3, false, scrambled(rand, key));
    const int positions = rng() % 8 ? status % 7 : int(rng() % 8);
    for (int i = 0; i < positions; i++)
        inner += tlv(uint8_t(4 + i % 6), false, scrambled(i == 0 ? first : randomBytes(rng, 11), key));
    if (rng() % 4 == 0)
        inner += tlv(uint8_t(11 + rng() % 20), rng() % 2 == 0, randomBytes(rng, rng() % 300));
    inner += tlv(10, false, scrambled(digest, key));
    return tlv(1, true, inner);
}

size_t headerSize(size_t contentLength) { return contentLength < 128 ? 2 : contentLength < 256 ? 3 : 4; }

/* Empty constructed elements nested as deep as `bytes` allow: the lengths
 * from the inside out, then the headers from the outside in. */
Text nesting(size_t bytes)
{
    std::vector<size_t> lengths = {0};
    while (lengths.back() + headerSize(lengths.back()) <= bytes)
        lengths.push_back(lengths.back() + headerSize(lengths.back()));
    Text v;
    for (size_t i = lengths.size() - 1; i-- > 0;) {
        v += char(0x20 | 30);
        const size_t l = lengths[i];
        if (l >= 256)
            v += {char(0x82), char(l >> 8), char(l)};
        else if (l >= 128)
            v += {char(0x81), char(l)};
        else
            v += char(l);
    }
    return v;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    const int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits && b.size() > 1; i++) {
        const size_t at = 1 + rng() % (b.size() - 1);
        switch (rng() % 5) {
        case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: b.resize(at); break;
        case 2: b[at] = uint8_t(rng() % 3 == 0 ? 0x80 | rng() % 4 : rng()); break;
        case 3: {
            const Bytes copy(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + 16)));
            b.insert(b.begin() + long(at), copy.begin(), copy.end());
            break;
        }
        default: b.insert(b.begin() + long(at), uint8_t(0x20 | rng() % 32)); break;
        }
    }
}

Bytes input(std::mt19937 &rng, unsigned long i)
{
    const uint8_t key = uint8_t(rng() % 8);
    Text a;
    switch (rng() % 8) {
    case 0: a = nesting(1 + rng() % 2100); break;
    case 1: {
        a = answer(rng, key);
        const int levels = int(rng() % 12);
        for (int l = 0; l < levels; l++)
            a = tlv(uint8_t(rng() % 31), true, a);
        break;
    }
    case 2: a = answer(rng, key) + tlv(30, false, Text(rng() % 3000, 'z')); break;
    default: a = answer(rng, key); break;
    }
    Bytes b(1 + a.size());
    b[0] = key;
    memcpy(b.data() + 1, a.data(), a.size());
    if (i % 2 == 1)
        mutate(b, rng);
    return b;
}

struct Job {
    int argc;
    char **argv;
    int rc;
};

void *runAll(void *arg)
{
    Job *job = static_cast<Job *>(arg);
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(job->argc, job->argv, &run)) {
        job->rc = 2;
        return nullptr;
    }
    fuzzdriver::runGenerated(run, input);
    printf("lbs answer fuzz: %lu generated inputs, %d files, seed %lu\n", run.iterations, run.files, run.seed);
    job->rc = 0;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    Job job = {argc, argv, 1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if defined(SIM_SANITIZE)
    pthread_attr_setstacksize(&attr, 256 * 1024); /* the sanitizers' frames are larger */
#else
    pthread_attr_setstacksize(&attr, 16 * 1024);
#endif
    pthread_t t;
    if (pthread_create(&t, &attr, runAll, &job) != 0) {
        perror("fuzz thread");
        return 2;
    }
    pthread_join(t, nullptr);
    return job.rc;
}
