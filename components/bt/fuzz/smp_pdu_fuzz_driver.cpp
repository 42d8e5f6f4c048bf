/* A standalone driver for the SMP fuzz target: pairings as peers run them
 * (Pairing Request or Response with plausible features, the debug public
 * key or noise, confirms and randoms, honest legacy confirms, DHKey checks,
 * the keys of the distribution, Security Request, Pairing Failed) mixed
 * with the application's answers, controller events and time, then
 * mutated. Deterministic for a seed.
 *   smp_pdu_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

/* The Core specification's debug public key, X then Y, least significant
 * byte first as SMP carries it. */
const uint8_t kDebugKey[64] = {
    0xe6, 0x9d, 0x35, 0x0e, 0x48, 0x01, 0x03, 0xcc, 0xdb, 0xfd, 0xf4, 0xac, 0x11, 0x91, 0xf4, 0xef,
    0xb9, 0xa5, 0xf9, 0xe9, 0xa7, 0x83, 0x2c, 0x5e, 0x2c, 0xbe, 0x97, 0xf2, 0xd2, 0x03, 0xb0, 0x20,
    0x8b, 0xd2, 0x89, 0x15, 0xd0, 0x8e, 0x1c, 0x74, 0x24, 0x30, 0xed, 0x8f, 0xc2, 0x45, 0x63, 0x76,
    0x5c, 0x15, 0x52, 0x5a, 0xbf, 0x9a, 0x32, 0x63, 0x6d, 0xeb, 0x2a, 0x65, 0x49, 0x9c, 0x80, 0xdc};

void step(Bytes &out, uint8_t kind, const Bytes &body)
{
    out.push_back(kind);
    out.push_back(uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes randomBytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = uint8_t(rng());
    return b;
}

/* One SMP PDU with a valid code and length, plausible contents. */
Bytes pdu(std::mt19937 &rng)
{
    static const uint8_t kLen[14] = {0, 7, 7, 17, 17, 2, 17, 11, 17, 8, 17, 2, 65, 17};
    const uint8_t code = uint8_t(1 + rng() % 13);
    Bytes b = {code};
    if (code == 1 || code == 2) {
        b.push_back(uint8_t(rng() % 6));                     /* IO capability */
        b.push_back(uint8_t(rng() % 8 == 0));                /* OOB */
        b.push_back(uint8_t(rng() % 16 | (rng() % 8 == 0 ? 0xE0 : 0)));
        b.push_back(uint8_t(rng() % 4 ? 16 : rng() % 20));   /* key size */
        b.push_back(uint8_t(rng() % 8));
        b.push_back(uint8_t(rng() % 8));
        return b;
    }
    if (code == 12 && rng() % 3 != 0) {
        b.insert(b.end(), kDebugKey, kDebugKey + 64);
        return b;
    }
    Bytes rest = randomBytes(rng, kLen[code] - 1);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

Bytes features(std::mt19937 &rng, uint8_t code, uint8_t io, uint8_t auth)
{
    return {code, io, 0, auth, uint8_t(rng() % 8 ? 16 : 7 + rng() % 10), uint8_t(rng() % 8), uint8_t(rng() % 8)};
}

/* A pairing in about the order peers run it: request and response (each
 * role takes the one meant for it), the debug public key for Secure
 * Connections, honest or noisy confirms and randoms, the application's
 * answers, DHKey checks, encryption, the keys. */
Bytes scenario(std::mt19937 &rng)
{
    Bytes out = {uint8_t(rng())};
    const uint8_t io = uint8_t(rng() % 5), auth = uint8_t((rng() % 2 ? 0x08 : 0) | (rng() % 2 ? 0x04 : 0) | 1);
    step(out, 0, features(rng, 1, io, auth));
    step(out, 0, features(rng, 2, io, auth));
    if (auth & 0x08) {
        Bytes key = {12};
        key.insert(key.end(), kDebugKey, kDebugKey + 64);
        step(out, 0, key);
    }
    const unsigned steps = 3 + rng() % 24;
    for (unsigned i = 0; i < steps; i++) {
        switch (rng() % 9) {
        case 0: step(out, 3, randomBytes(rng, 16)); step(out, 4, {}); break;
        case 1: step(out, 5, {0xFF}); break;
        case 2: step(out, 0, Bytes{uint8_t(3 + rng() % 2)} + randomBytes(rng, 16)); break;
        case 3: step(out, 0, Bytes{13} + randomBytes(rng, 16)); break;
        case 4: step(out, 6, {uint8_t(rng() % 3 ? 0 : rng() % 5)}); break;
        case 5: {
            static const uint8_t kKeyLen[5] = {17, 11, 17, 8, 17};
            const uint8_t code = uint8_t(6 + rng() % 5);
            step(out, 0, Bytes{code} + randomBytes(rng, kKeyLen[code - 6] - 1));
            break;
        }
        case 6: step(out, 5, Bytes{uint8_t(rng() % 10)} + randomBytes(rng, 4)); break;
        case 7: step(out, 7, {uint8_t(rng() % 200)}); break;
        default: step(out, 0, pdu(rng)); break;
        }
    }
    return out;
}

Bytes generate(std::mt19937 &rng)
{
    Bytes out;
    if (rng() % 2) {
        out = scenario(rng);
    } else {
        out = {uint8_t(rng())};
        const unsigned steps = 1 + rng() % 14;
        for (unsigned i = 0; i < steps; i++) {
            const unsigned pick = rng() % 10;
            if (pick < 4)
                step(out, uint8_t(rng() % 3), pdu(rng));
            else if (pick == 4)
                step(out, 3, randomBytes(rng, 16));
            else if (pick == 5)
                step(out, 4, {});
            else if (pick == 6)
                step(out, 5, rng() % 2 ? Bytes{0xFF} : randomBytes(rng, 5));
            else if (pick == 7)
                step(out, 6, randomBytes(rng, 1 + rng() % 11));
            else if (pick == 8)
                step(out, 7, {uint8_t(rng() % 4 ? rng() % 40 : rng())});
            else
                step(out, uint8_t(rng() % 3), randomBytes(rng, rng() % 70));
        }
    }
    if (rng() % 4 == 0 && out.size() > 1) {
        const unsigned flips = 1 + rng() % 4;
        for (unsigned i = 0; i < flips; i++)
            out[rng() % out.size()] ^= uint8_t(1u << (rng() % 8));
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "smp_pdu_fuzz", generate); }
