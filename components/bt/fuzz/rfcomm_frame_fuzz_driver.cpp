/* A standalone driver for the RFCOMM frame fuzz target: runs of plausible
 * frames (every frame type on a few DLCIs, control-channel messages of
 * every type with right and wrong lengths, data with and without credits,
 * one- and two-byte lengths, mostly with a right FCS), then mutated.
 * Deterministic for a seed.
 *   rfcomm_frame_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include "../../rpc/fuzz/fuzz_driver_main.h"
#include "bt_rfcomm.h"

namespace {

using fuzzdriver::Bytes;

Bytes mcc(std::mt19937 &rng)
{
    static const uint8_t kTypes[] = {0x81, 0x91, 0xE1, 0x51, 0x21, 0xA1, 0x61, 0x11, 0x3D};
    static const uint8_t kLens[] = {8, 8, 2, 2, 4, 0, 0, 1, 1};
    const unsigned k = rng() % 9;
    const uint8_t len = rng() % 5 ? kLens[k] : uint8_t(rng() % 12);
    Bytes v = {uint8_t(kTypes[k] | (rng() % 2 ? 0x02 : 0)), uint8_t(len << 1 | 1)};
    const uint8_t dlci = uint8_t(rng() % 6);
    for (unsigned i = 0; i < len; i++) {
        if (i == 0 && k == 0)
            v.push_back(dlci);
        else if (i == 0 && k < 4)
            v.push_back(uint8_t(dlci << 2 | 3));
        else if (k == 0 && i == 1)
            v.push_back(rng() % 2 ? 0xF0 : 0xE0);
        else
            v.push_back(uint8_t(rng() % 3 ? rng() % 8 : rng()));
    }
    return v;
}

Bytes generate(std::mt19937 &rng)
{
    static const uint8_t kControls[] = {0x3F, 0x73, 0x1F, 0x53, 0xEF, 0xFF, 0x2F, 0x00};
    Bytes out;
    const unsigned n = 1 + rng() % 12;
    for (unsigned c = 0; c < n; c++) {
        const uint8_t dlci = uint8_t(rng() % 3 ? rng() % 6 : rng() % 64);
        const uint8_t control = kControls[rng() % 8];
        const bool uih = (control & 0xEF) == 0xEF;
        Bytes info;
        if (uih && dlci == 0)
            info = mcc(rng);
        else if (uih)
            info.resize(rng() % 4 ? rng() % 40 : rng() % 300, uint8_t(rng()));
        Bytes f = {uint8_t(dlci << 2 | (rng() % 2) << 1 | 1), control};
        if (info.size() < 128) {
            f.push_back(uint8_t(info.size() << 1 | 1));
        } else {
            f.push_back(uint8_t(info.size() << 1));
            f.push_back(uint8_t(info.size() >> 7));
        }
        if (control == 0xFF)
            f.push_back(uint8_t(rng() % 40));
        f.insert(f.end(), info.begin(), info.end());
        f.push_back(bt_rfcomm_fcs(f.data(), uih ? 2 : 3));
        if (rng() % 8 == 0 && !f.empty())
            f[rng() % f.size()] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 10 == 0)
            f.resize(rng() % (f.size() + 1));
        out.push_back(uint8_t(f.size()));
        out.push_back(uint8_t(f.size() >> 8));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

} // namespace

int main(int argc, char **argv) { return fuzzdriver::runMain(argc, argv, "rfcomm_frame_fuzz", generate); }
