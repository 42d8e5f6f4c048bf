/* A standalone driver for the SMS PDU fuzz target where libFuzzer is not
 * used: feeds it the files named on the command line, then N inputs of its
 * own: SMS-DELIVER PDUs built field by field (centres, national,
 * international and alphanumeric senders, every coding group, headers with
 * 8- and 16-bit references, lengths around their limits), then mutated
 * (bits flipped, cut, lengths set to extremes); and texts for the encoder
 * mixing ASCII, extension characters, Greek and Latin-1 letters, other
 * scripts, characters outside the basic plane and ill-formed bytes.
 * Deterministic for a seed.
 *   pdu_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdarg.h>

#include <string>

#include "../../../../../rpc/fuzz/fuzz_driver_main.h"

extern unsigned long gSmsFuzzDecoded, gSmsFuzzRoundTrips;

// The codec's trace, which goes nowhere here.
extern "C" void osiTraceText(unsigned, const char *, ...) {}

namespace {

using fuzzdriver::Bytes;

// Two draws in three keep the typical length. The rest take one from the table, so the length
// written may disagree with the octets that follow it.
uint8_t edgeLength(std::mt19937 &rng, uint8_t typical)
{
    static const uint8_t kEdges[] = {0, 1, 2, 6, 7, 8, 20, 21, 67, 70, 134, 139, 140, 141, 152, 153, 160, 161, 255};
    return rng() % 3 ? typical : kEdges[rng() % sizeof kEdges];
}

// A centre's length counts the octets after it, type octet included, while a sender's counts
// digits. The loops below go by the real count, whatever edgeLength wrote in front.
void address(Bytes &p, std::mt19937 &rng, bool centre)
{
    uint8_t digits = uint8_t(1 + rng() % 20);
    if (centre) {
        // Seven digits give 5: the type octet and four octets of digit pairs. With 0 not even a
        // type octet follows.
        uint8_t octets = rng() % 4 == 0 ? 0 : uint8_t(1 + (digits + 1) / 2);
        p.push_back(edgeLength(rng, octets));
        for (int i = 0; i < octets; i++)
            p.push_back(i == 0 ? 0x91 : uint8_t(rng() % 2 ? 0x21 : rng()));
        return;
    }
    static const uint8_t kTypes[] = {0x91, 0x81, 0xA1, 0xD0, 0x50, 0xC8};
    uint8_t toa = kTypes[rng() % 6];
    p.push_back(edgeLength(rng, digits));
    p.push_back(toa);
    for (int i = 0; i < (digits + 1) / 2; i++)
        p.push_back(uint8_t(rng() % 4 ? (rng() % 10) | (rng() % 10) << 4 : rng()));
    // An odd count leaves the last high nibble without a digit, and 0xF fills it: 5 digits take 3
    // octets. Alphanumeric senders (0xD0) hold packed letters, so their last octet stays as drawn.
    if (digits % 2 && toa != 0xD0)
        p.back() |= 0xF0;
}

Bytes deliver(std::mt19937 &rng)
{
    static const uint8_t kDcs[] = {0x00, 0x08, 0x04, 0x10, 0x18, 0xF0, 0xF4, 0xE0, 0xC0, 0x20, 0x0C, 0x80};
    Bytes p;
    address(p, rng, true);
    bool header = rng() % 2;
    // The two low bits are the message type, 0 for an SMS-DELIVER; one PDU in eight has them drawn
    // at random.
    p.push_back(uint8_t((header ? 0x44 : 0x04) | (rng() % 8 == 0 ? rng() % 4 : 0)));
    address(p, rng, false);
    p.push_back(0);
    uint8_t dcs = rng() % 8 ? kDcs[rng() % 12] : uint8_t(rng());
    p.push_back(dcs);
    for (int i = 0; i < 7; i++)
        p.push_back(uint8_t(rng() % 8 ? (rng() % 10) | (rng() % 10) << 4 : rng()));
    bool ucs2 = (dcs & 0x0C) == 0x08 || (dcs & 0xF0) == 0xE0;
    Bytes ud;
    if (header) {
        // The first octet counts the header octets after it: 5 with an 8-bit reference, 6 with a
        // 16-bit one.
        if (rng() % 2)
            ud = {0x05, 0x00, 0x03, uint8_t(rng()), 3, uint8_t(1 + rng() % 3)};
        else
            ud = {0x06, 0x08, 0x04, uint8_t(rng()), uint8_t(rng()), 3, uint8_t(1 + rng() % 3)};
        if (rng() % 8 == 0)
            ud[rng() % ud.size()] = uint8_t(rng());
    }
    size_t chars = rng() % (ucs2 ? 70 : 161);
    // The size is tested before a unit is added, so UCS-2 data behind the 7-octet header can step
    // from 139 to 141 octets.
    for (size_t i = 0; i < chars && ud.size() < 140; i++) {
        if (ucs2) {
            static const uint16_t kUnits[] = {0x0041, 0x00E9, 0x4F60, 0xD83D, 0xDE00, 0x0000, 0xFFFF, 0x20AC};
            uint16_t u = rng() % 4 ? kUnits[rng() % 8] : uint16_t(rng());
            ud.push_back(uint8_t(u >> 8));
            ud.push_back(uint8_t(u));
        } else {
            ud.push_back(uint8_t(rng()));
        }
    }
    unsigned septets = header ? (unsigned(ud.size()) * 8) / 7 : unsigned(ud.size()) * 8 / 7;
    // The length counts octets for UCS-2 and septets otherwise, header included: 26 octets are
    // written as 29 septets.
    p.push_back(edgeLength(rng, uint8_t(ucs2 ? ud.size() : septets > 160 ? 160 : septets)));
    p.insert(p.end(), ud.begin(), ud.end());
    return p;
}

Bytes text(std::mt19937 &rng)
{
    static const char *kPieces[] = {"a", "Z", " ", "\n", "@", "{", "}", "[", "]", "~", "|", "\\", "^", "\f",
                                    "\xE2\x82\xAC", "\xC3\xA9", "\xC3\xA7", "\xCE\x94", "\xCE\xA9", "\xD0\xB6",
                                    "\xE4\xBD\xA0", "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\xC0\x80", "`"};
    Bytes t;
    size_t pieces = rng() % 4 == 0 ? rng() % 700 : rng() % 180;
    bool clean = rng() % 4 != 0;
    for (size_t i = 0; i < pieces; i++) {
        // The order of the table matters: the first 22 pieces are well-formed UTF-8, the next
        // three are not, and the last, the backquote, has no place in the GSM alphabet. No piece
        // starts with a continuation byte, so a lone 0xC3 stays ill-formed whatever follows it.
        const char *piece = kPieces[rng() % (clean ? 22 : 26)];
        t.insert(t.end(), piece, piece + strlen(piece));
    }
    return t;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    // Byte 0 picks the fuzz target's use and must survive, so each change starts at index 1; a
    // single byte would also make the modulus zero.
    if (b.size() < 2)
        return;
    switch (rng() % 3) {
    case 0:
        for (int i = 0; i < 3; i++)
            b[1 + rng() % (b.size() - 1)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1:
        b.resize(1 + rng() % (b.size() - 1));
        break;
    default:
        b[1 + rng() % (b.size() - 1)] = rng() % 2 ? 0xFF : 0x00;
        break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long i) {
        Bytes input;
        switch (i % 4) {
        case 0:
        case 1:
            input.push_back(0);
            {
                Bytes p = deliver(rng);
                input.insert(input.end(), p.begin(), p.end());
            }
            if (i % 4 == 1)
                mutate(input, rng);
            break;
        case 2: {
            input.push_back(1);
            static const char kHex[] = "0123456789ABCDEFabcdefG ";
            size_t n = rng() % 360;
            // One character in 16 is drawn from the whole table, where lower case, G and the space
            // come in; the others are upper-case hex, so long runs stay readable.
            for (size_t k = 0; k < n; k++)
                input.push_back(uint8_t(kHex[rng() % (rng() % 16 ? 16 : 24)]));
            break;
        }
        default: {
            input.push_back(uint8_t(2 + rng() % 2));
            Bytes t = text(rng);
            input.insert(input.end(), t.begin(), t.end());
            break;
        }
        }
        return input;
    });
    // The decoded count includes the PDUs decoded during round trips.
    printf("sms pdu fuzz: %lu inputs, seed %lu: %lu decoded, %lu texts encoded and decoded back\n", run.iterations,
           run.seed, gSmsFuzzDecoded, gSmsFuzzRoundTrips);
    return 0;
}
