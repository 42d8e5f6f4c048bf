/* A standalone driver for the AVCTP frame fuzz target: runs of plausible
 * frames (commands and responses of every opcode the layer handles, the
 * vendor-dependent PDUs with right and wrong parameter lengths, notification
 * events, keys, fragments and other profiles' PIDs), then mutated.
 * Deterministic for a seed.
 *   avctp_frame_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"

namespace {

using fuzzdriver::Bytes;

// Builds each input from the inside out: vendorOperands() makes a vendor PDU, frame() puts that, a
// key or filler behind AVCTP and AV/C headers, and generate() joins 1 to 12 frames with length
// prefixes. All choices draw on the one generator passed by reference, so adding, removing or
// moving a draw changes what a seed produces.
Bytes vendorOperands(std::mt19937 &rng)
{
    static const uint8_t kPdus[] = {0x10, 0x30, 0x31, 0x50, 0x20, 0x11};
    static const uint8_t kEvents[] = {0x01, 0x02, 0x05, 0x0D, 0xFF, 0x00, 0x0E};
    Bytes param;
    const uint8_t pdu = rng() % 6 ? kPdus[rng() % 6] : uint8_t(rng());
    switch (pdu) {
    case 0x10: param = {uint8_t(rng() % 4 ? 0x03 : rng() % 4)}; break;
    case 0x31: param = {kEvents[rng() % 7], 0, 0, uint8_t(rng()), uint8_t(rng())}; break;
    case 0x50: param = {uint8_t(rng())}; break;
    case 0x30: break;
    default: param.resize(rng() % 20, uint8_t(rng()));
    }
    if (rng() % 6 == 0)
        param.resize(rng() % 8);
    size_t len = param.size();
    // One time in eight the declared length is redrawn: usually 1 to 4 too large, so 5 bytes claim
    // 6 to 9, otherwise any 16-bit value.
    if (rng() % 8 == 0)
        len = rng() % 3 ? len + 1 + rng() % 4 : rng() % 0x10000;
    Bytes v = {0x00, 0x19, 0x58, pdu, uint8_t(rng() % 8 ? 0 : rng()), uint8_t(len >> 8), uint8_t(len)};
    v.insert(v.end(), param.begin(), param.end());
    return v;
}

Bytes frame(std::mt19937 &rng)
{
    static const uint8_t kOpcodes[] = {0x00, 0x30, 0x31, 0x7C, 0x40};
    static const uint8_t kCommands[] = {0x00, 0x01, 0x03};
    static const uint8_t kResponses[] = {0x09, 0x0A, 0x0C, 0x0D, 0x0F, 0x08};
    static const uint8_t kKeys[] = {0x41, 0x42, 0x44, 0x45, 0x46, 0x4B, 0x4C};
    const bool response = rng() % 3 == 0;
    const uint8_t packet = rng() % 8 ? 0 : uint8_t(rng() % 4);
    // Label in the top four bits, packet type in bits 2 and 3, response flag in bit 1: label 5,
    // type 0, response gives 0x52. The PID 0x110E follows.
    Bytes f = {uint8_t((rng() % 16) << 4 | packet << 2 | (response ? 2 : 0)), 0x11, 0x0E};
    if (rng() % 16 == 0)
        f[2] = uint8_t(rng());
    const uint8_t opcode = kOpcodes[rng() % 5];
    f.push_back(response ? kResponses[rng() % 6] : kCommands[rng() % 3]);
    f.push_back(opcode == 0x30 || opcode == 0x31 ? 0xFF : 0x48);
    f.push_back(opcode);
    if (opcode == 0x7C) {
        // Bit 0x80 marks a key release: 0x44 pressed becomes 0xC4 released.
        f.push_back(uint8_t(kKeys[rng() % 7] | (rng() % 2 ? 0x80 : 0)));
        f.push_back(0);
    } else if (opcode == 0x00) {
        Bytes v = vendorOperands(rng);
        f.insert(f.end(), v.begin(), v.end());
    } else {
        f.insert(f.end(), 5, 0xFF);
    }
    if (rng() % 10 == 0 && !f.empty())
        f[rng() % f.size()] ^= uint8_t(1u << (rng() % 8));
    // The + 1 lets the cut keep the whole frame or leave nothing. It comes after the bit flip,
    // which needs at least one byte.
    if (rng() % 10 == 0)
        f.resize(rng() % (f.size() + 1));
    return f;
}

Bytes generate(std::mt19937 &rng)
{
    Bytes out;
    const unsigned n = 1 + rng() % 12;
    for (unsigned c = 0; c < n; c++) {
        Bytes f = frame(rng);
        // The prefix is little-endian, unlike the PDU's own length, and is taken after the
        // mutations, so a damaged frame does not shift the start of the next.
        out.push_back(uint8_t(f.size()));
        out.push_back(uint8_t(f.size() >> 8));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "avctp_frame_fuzz", generate); }
