/* A standalone driver for the ping reply fuzz target where libFuzzer is not
 * used: feeds it the files named on the command line, then N inputs of its
 * own: echo replies (and requests, and other ICMP) to the request in flight
 * or with one of its numbers off, behind IPv4 headers with options or IPv6
 * header chains (hop-by-hop, routing and destination options, whole and
 * partial fragments, unknown headers, lengths past the end), the datagram
 * cut anywhere, then mutated (bits flipped, bytes replaced or inserted).
 * Deterministic for a seed.
 *   ping_reply_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../../../rpc/fuzz/fuzz_driver_main.h"
#include "../src/ping_message.h"

namespace {

using fuzzdriver::Bytes;
using zvping::EchoRequest;

Bytes extension(std::mt19937 &rng, uint8_t type)
{
    if (type == 44) { /* fragment: whole, first, later */
        static const uint8_t kOffsets[][2] = {{0, 0}, {0, 1}, {0, 8}, {0xFF, 0xF8}};
        const auto &o = kOffsets[rng() % 4];
        return Bytes{0, 0, o[0], o[1], 0, 0, 0, uint8_t(rng())};
    }
    const size_t units = rng() % 4;
    Bytes e(8 + 8 * units, 0);
    e[1] = uint8_t(rng() % 8 ? units : rng());
    return e;
}

Bytes input(std::mt19937 &rng)
{
    EchoRequest latest = {(rng() & 1) != 0, uint16_t(rng()), uint16_t(rng()), uint32_t(rng()), 1 + uint32_t(rng() % 10)};
    EchoRequest echoed = latest;
    switch (rng() % 8) {
    case 0: echoed.id++; break;
    case 1: echoed.seq--; break;
    case 2: echoed.sent_at -= 5000; break;
    case 3: echoed.session_id++; break;
    default: break;
    }
    const bool v6 = rng() % 8 ? latest.v6 : !latest.v6;
    echoed.v6 = v6;
    Bytes m(16 + rng() % 64);
    zvping::buildEchoRequest(echoed, m.data(), m.size());
    static const uint8_t kTypes4[] = {0, 0, 0, 8, 3, 11};
    static const uint8_t kTypes6[] = {129, 129, 129, 128, 1, 3};
    m[0] = v6 ? kTypes6[rng() % 6] : kTypes4[rng() % 6];
    Bytes d;
    if (!v6) {
        const uint8_t ihl = uint8_t(rng() % 4 ? 5 : rng() % 16);
        d.assign(size_t(ihl < 5 ? 20 : ihl * 4), 0);
        d[0] = uint8_t(0x40 | ihl);
        d[9] = 1;
    } else {
        d.assign(40, 0);
        d[0] = 0x60;
        static const uint8_t kChain[] = {0, 43, 60, 44, 17};
        const int links = int(rng() % 4);
        size_t next = 6; /* where the next header's type goes */
        for (int i = 0; i < links; i++) {
            const uint8_t type = kChain[rng() % 5];
            d[next] = type;
            next = d.size();
            const Bytes e = extension(rng, type);
            d.insert(d.end(), e.begin(), e.end());
        }
        d[next] = 58;
    }
    d.insert(d.end(), m.begin(), m.end());
    if (rng() % 8 == 0)
        d.resize(rng() % (d.size() + 1));
    if (rng() % 2) {
        const int edits = 1 + int(rng() % 3);
        for (int i = 0; i < edits && !d.empty(); i++) {
            const size_t at = rng() % d.size();
            switch (rng() % 3) {
            case 0: d[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: d[at] = uint8_t(rng()); break;
            default: d.insert(d.begin() + long(at), uint8_t(rng())); break;
            }
        }
    }
    Bytes b(13);
    b[0] = latest.v6 ? 1 : 0;
    b[1] = uint8_t(latest.id >> 8);
    b[2] = uint8_t(latest.id);
    b[3] = uint8_t(latest.seq >> 8);
    b[4] = uint8_t(latest.seq);
    for (int i = 0; i < 4; i++) {
        b[5 + size_t(i)] = uint8_t(latest.sent_at >> (8 * i));
        b[9 + size_t(i)] = uint8_t(latest.session_id >> (8 * i));
    }
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "ping reply fuzz", input); }
