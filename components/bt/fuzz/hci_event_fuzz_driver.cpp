/* A standalone driver for the HCI event fuzz target: streams of plausible
 * controller output (command completions and statuses for the opcodes the
 * host sends, completed-packet counts, connection events, ACL data, with
 * lengths around the limits), then mutated. Deterministic for a seed.
 *   hci_event_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

const uint16_t kOpcodes[] = {0xFCA0, 0x0C03, 0x2002, 0x2003, 0x2001, 0x0C6D, 0x2005, 0x200F, 0x1005, 0x1009,
                             0x1001, 0x0C5B, 0x0C26, 0x1003, 0x0C56, 0x0C45, 0x0C47, 0x0C43, 0x0C24, 0x0C13,
                             0x0C14, 0x0C52, 0x0C01, 0xFC4B, 0x0000};

void packet(std::mt19937 &rng, Bytes &out)
{
    const unsigned kind = rng() % 8;
    Bytes p;
    if (kind < 4) { /* Command Complete */
        uint16_t op = kOpcodes[rng() % (sizeof(kOpcodes) / sizeof(kOpcodes[0]))];
        p = {0x04, 0x0E, 0, uint8_t(rng() % 3), uint8_t(op), uint8_t(op >> 8), uint8_t(rng() % 4 == 0 ? rng() : 0)};
        unsigned extra = rng() % 4 ? rng() % 40 : rng() % 256;
        for (unsigned i = 0; i < extra && p.size() < 258; i++)
            p.push_back(uint8_t(rng()));
    } else if (kind == 4) { /* Command Status */
        uint16_t op = kOpcodes[rng() % 5];
        p = {0x04, 0x0F, 0, uint8_t(rng() % 2), uint8_t(rng() % 3), uint8_t(op), uint8_t(op >> 8)};
    } else if (kind == 5) { /* Number Of Completed Packets */
        unsigned n = rng() % 5;
        p = {0x04, 0x13, 0, uint8_t(rng() % 3 ? n : rng())};
        for (unsigned i = 0; i < 4 * n; i++)
            p.push_back(uint8_t(rng() % 3 ? rng() % 4 : rng()));
    } else if (kind == 6) { /* link requests, completions, names, drops */
        /* Link events, then inquiry results, pairing and SCO events. */
        static const uint8_t kCodes[] = {0x03, 0x04, 0x05, 0x07, 0x01, 0x02, 0x22, 0x2F, 0x06, 0x08, 0x0B, 0x0C,
                                         0x12, 0x14, 0x16, 0x17, 0x18, 0x1C, 0x2C, 0x31, 0x32, 0x33, 0x34, 0x35,
                                         0x36, 0x38, 0x3D};
        const uint8_t code = kCodes[rng() % (rng() % 2 ? 4 : sizeof(kCodes))];
        p = {0x04, code, 0, uint8_t(rng() % 3 ? 0 : rng()), uint8_t(rng() % 4), 0};
        unsigned extra = code == 0x07 || code == 0x2F ? rng() % 260 : code == 0x05 ? 1 : code > 0x07 ? rng() % 30 : 8;
        for (unsigned i = 0; i < extra && p.size() < 258; i++)
            p.push_back(uint8_t(rng() % 2 ? rng() % 3 : rng()));
    } else { /* ACL data: L2CAP fragments, signalling commands among them */
        static const uint8_t kPb[] = {0x20, 0x10, 0x00, 0x30};
        Bytes l2;
        unsigned body = rng() % 4 ? rng() % 40 : rng() % 120;
        uint16_t cid = rng() % 2 ? 0x0001 : uint16_t(rng() % 0x50);
        uint16_t announced = uint16_t(rng() % 4 ? body : rng() % 200);
        l2 = {uint8_t(announced), uint8_t(announced >> 8), uint8_t(cid), uint8_t(cid >> 8)};
        for (unsigned i = 0; i < body; i++)
            l2.push_back(uint8_t(i % 4 == 0 ? 1 + rng() % 0x13 : rng() % 3 ? rng() % 8 : rng()));
        if (rng() % 3 == 0)
            l2.erase(l2.begin(), l2.begin() + long(rng() % l2.size())); /* a continuation's body */
        p = {0x02, uint8_t(rng() % 4), uint8_t(kPb[rng() % 4]), uint8_t(l2.size()), uint8_t(l2.size() >> 8)};
        p.insert(p.end(), l2.begin(), l2.end());
    }
    if (p[0] == 0x04)
        p[2] = uint8_t(rng() % 16 ? p.size() - 3 : rng()); /* sometimes a lying length */
    out.insert(out.end(), p.begin(), p.end());
}

Bytes generate(std::mt19937 &rng)
{
    Bytes stream;
    unsigned packets = 1 + rng() % 40;
    for (unsigned i = 0; i < packets; i++)
        packet(rng, stream);
    /* The chunking bytes interleave with the packets' own bytes. */
    Bytes input;
    for (size_t at = 0; at < stream.size();) {
        uint8_t c = uint8_t(rng());
        size_t chunk = 1 + c % 64;
        input.push_back(c);
        for (size_t i = 0; i < chunk && at < stream.size(); i++)
            input.push_back(stream[at++]);
    }
    if (rng() % 3 == 0 && !input.empty()) { /* mutate */
        unsigned flips = 1 + rng() % 8;
        for (unsigned i = 0; i < flips; i++)
            input[rng() % input.size()] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 4 == 0)
            input.resize(rng() % input.size());
    }
    return input;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "hci_event_fuzz", generate); }
