/* SBC through libsbc for the A2DP tests: PCM (16-bit little-endian,
 * interleaved) encoded frame by frame, and media payloads decoded back, each
 * with the A2DP codec information element the stream negotiated. */
#ifndef BT_TEST_SBC_FRAMES_H
#define BT_TEST_SBC_FRAMES_H

#include <sbc/sbc.h>
#include <stdint.h>

#include <vector>

namespace bttest {

using SbcBytes = std::vector<uint8_t>;

inline bool initSbc(sbc_t *sbc, const SbcBytes &info)
{
    if (sbc_init_a2dp(sbc, 0, info.data(), info.size()) != 0)
        return false;
    sbc->endian = SBC_LE;
    return true;
}

/* Whole frames only: a tail shorter than one frame's samples is left out. */
inline std::vector<SbcBytes> sbcEncodeFrames(const SbcBytes &info, const std::vector<int16_t> &pcm)
{
    std::vector<SbcBytes> frames;
    sbc_t sbc;
    if (!initSbc(&sbc, info))
        return frames;
    const size_t codesize = sbc_get_codesize(&sbc);
    const auto *in = reinterpret_cast<const uint8_t *>(pcm.data());
    const size_t total = pcm.size() * 2;
    for (size_t at = 0; at + codesize <= total;) {
        SbcBytes out(sbc_get_frame_length(&sbc) + 16);
        ssize_t written = 0;
        const ssize_t used = sbc_encode(&sbc, in + at, codesize, out.data(), out.size(), &written);
        if (used <= 0)
            break;
        out.resize(size_t(written));
        frames.push_back(out);
        at += size_t(used);
    }
    sbc_finish(&sbc);
    return frames;
}

/* Payloads of whole SBC frames (no count byte) decoded to PCM; a payload
 * stops at its first frame libsbc refuses. */
inline std::vector<int16_t> sbcDecode(const SbcBytes &info, const std::vector<SbcBytes> &payloads)
{
    std::vector<int16_t> pcm;
    sbc_t sbc;
    if (!initSbc(&sbc, info))
        return pcm;
    for (const SbcBytes &p : payloads) {
        for (size_t at = 0; at < p.size();) {
            int16_t out[2 * 16 * 8];
            size_t written = 0;
            const ssize_t used = sbc_decode(&sbc, p.data() + at, p.size() - at, out, sizeof(out), &written);
            if (used <= 0)
                break;
            pcm.insert(pcm.end(), out, out + written / 2);
            at += size_t(used);
        }
    }
    sbc_finish(&sbc);
    return pcm;
}

} // namespace bttest

#endif
