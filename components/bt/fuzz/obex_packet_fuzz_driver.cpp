/* A standalone driver for the OBEX fuzz target: sessions as peers run them
 * (CONNECT with or without the File Transfer target, PUT and final PUT with
 * Name, Type, Length and body headers, GET, SETPATH, ABORT, DISCONNECT;
 * CONTINUE and SUCCESS answers to this side's client with Connection ID,
 * Who and body headers), packet lengths that agree with the bytes or not,
 * mixed with this side's client operations, server answers, time and
 * credits, then mutated. Deterministic for a seed.
 *   obex_packet_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdio.h>

#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

const uint8_t kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                     0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

void step(Bytes &out, uint8_t kind, const Bytes &body)
{
    out.push_back(kind);
    out.push_back(uint8_t(body.size()));
    out.push_back(uint8_t(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

void bytesHeader(Bytes &p, uint8_t hi, const Bytes &data)
{
    const size_t n = data.size() + 3;
    p.insert(p.end(), {hi, uint8_t(n >> 8), uint8_t(n)});
    p.insert(p.end(), data.begin(), data.end());
}

void wordHeader(Bytes &p, uint8_t hi, uint32_t v)
{
    p.insert(p.end(), {hi, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

Bytes filler(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &x : b)
        x = uint8_t(rng() % 4 ? 'a' + rng() % 26 : rng());
    return b;
}

Bytes name(std::mt19937 &rng)
{
    Bytes b;
    const unsigned n = rng() % 12;
    for (unsigned i = 0; i < n; i++)
        b.insert(b.end(), {0, uint8_t('a' + rng() % 26)});
    if (rng() % 4)
        b.insert(b.end(), {0, 0});
    return b;
}

/* Headers as either side puts them in a packet. */
void headers(std::mt19937 &rng, Bytes &p, bool response)
{
    if (rng() % 2)
        wordHeader(p, 0xCB, rng() % 3 ? 1 : rng());
    const unsigned n = rng() % 5;
    for (unsigned i = 0; i < n; i++) {
        switch (rng() % 8) {
        case 0: bytesHeader(p, 0x01, name(rng)); break;
        case 1: bytesHeader(p, 0x42, Bytes{'x', '-', 'o', 'b', 'e', 'x', '/', 'f', 'o', 'l', 'd', 'e', 'r', '-',
                                           'l', 'i', 's', 't', 'i', 'n', 'g', 0}); break;
        case 2: wordHeader(p, 0xC3, rng() % 3 ? rng() % 20000 : rng()); break;
        case 3: bytesHeader(p, response ? 0x4A : 0x46, Bytes(kFolderBrowsing, kFolderBrowsing + 16)); break;
        case 4: p.insert(p.end(), {uint8_t(0x80 | rng() % 64), uint8_t(rng())}); break;
        case 5: bytesHeader(p, uint8_t(rng() % 0x80), filler(rng, rng() % 20)); break;
        default: bytesHeader(p, rng() % 2 ? 0x48 : 0x49, filler(rng, rng() % 400)); break;
        }
    }
}

Bytes packet(std::mt19937 &rng, bool toClient)
{
    static const uint8_t kRequests[] = {0x80, 0x81, 0x02, 0x82, 0x03, 0x83, 0x85, 0xFF};
    static const uint8_t kResponses[] = {0x90, 0xA0, 0xA0, 0xD0, 0xC1, 0xC3};
    Bytes p;
    const uint8_t code = toClient ? kResponses[rng() % 6] : kRequests[rng() % 8];
    p.insert(p.end(), {code, 0, 0});
    if (code == 0x80 || (toClient && rng() % 3 == 0))
        p.insert(p.end(), {0x10, 0, uint8_t(rng() % 4 ? 0x14 : rng()), uint8_t(rng())});
    else if (code == 0x85)
        p.insert(p.end(), {uint8_t(rng() % 4), 0});
    headers(rng, p, toClient);
    size_t len = p.size();
    if (rng() % 5 == 0)
        len = rng() % 3 ? len + rng() % 600 : rng() % 65536;
    p[1] = uint8_t(len >> 8);
    p[2] = uint8_t(len);
    return p;
}

Bytes generate(std::mt19937 &rng)
{
    Bytes out = {uint8_t(rng())};
    const unsigned steps = 1 + rng() % 16;
    for (unsigned i = 0; i < steps; i++) {
        const unsigned pick = rng() % 12;
        if (pick < 4) {
            step(out, 0, packet(rng, false));
        } else if (pick < 7) {
            step(out, 2, packet(rng, true));
        } else if (pick == 7) {
            Bytes op = {uint8_t(rng() % 7), uint8_t(rng())};
            const Bytes d = rng() % 3 ? filler(rng, rng() % 300) : name(rng);
            op.insert(op.end(), d.begin(), d.end());
            step(out, 4, op);
        } else if (pick == 8) {
            Bytes op = {uint8_t(rng() % 4), uint8_t(rng() % 2 ? 0x90 : 0xA0), uint8_t(rng() % 8)};
            const Bytes d = filler(rng, rng() % 300);
            op.insert(op.end(), d.begin(), d.end());
            step(out, 5, op);
        } else if (pick == 9) {
            step(out, 6, {uint8_t(rng())});
        } else if (pick == 10) {
            step(out, 7, {});
        } else {
            step(out, uint8_t(rng() % 4), filler(rng, rng() % 200));
        }
    }
    if (rng() % 4 == 0 && out.size() > 1) {
        const unsigned flips = 1 + rng() % 6;
        for (unsigned i = 0; i < flips; i++)
            out[rng() % out.size()] ^= uint8_t(1u << (rng() % 8));
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "obex_packet_fuzz", generate); }
