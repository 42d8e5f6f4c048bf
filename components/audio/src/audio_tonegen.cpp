/* The tone generator: a quarter-period cosine table of 18 entries read
 * with quadratic interpolation, in integer arithmetic only. */
#include <stdlib.h>

#include "audio_recorder.h"

namespace audio {
namespace {

// Produces 16-bit mono samples of a tone made of one or two frequencies, followed by silence.
// auToneGenStart turns times into sample counts and frequencies into phase steps; each
// auToneGenSamples call then continues from the stored phases and count, so pieces join without a
// jump. A period is 22 bits of phase, and auToneGenSin folds it onto the quarter-period cosine
// table.
constexpr uint32_t kGainFull = 16384;
constexpr uint32_t kPhaseBits = 22;
constexpr uint32_t kPhaseMask = (1u << kPhaseBits) - 1;
constexpr uint32_t kQuarter = 0x100000;

/* 32768·cos((i − 1)·π/32), truncated, the peak capped at 32767. */
const int16_t kCos[18] = {32610, 32767, 32610, 32138, 31357, 30273, 28898, 27245, 25330,
                          23170, 20787, 18204, 15446, 12539, 9512,  6392,  3211,  0};

/* cos(q) for 0 <= q <= a quarter period. */
int16_t quarterCos(uint32_t q)
{
    int32_t i = int32_t(q >> 16);
    int32_t f = int32_t(q & 0xFFFF);
    // Exactly a quarter period gives i = 16, where reading entry i + 2 would run past the table.
    if (i >= 16)
        return kCos[17];
    // b is the value at step i, with its neighbours around it; the table's first entry mirrors the
    // third so that step 0 has a left neighbour too.
    int32_t a = kCos[i], b = kCos[i + 1], c = kCos[i + 2];
    /* f·f needs 32 unsigned bits. */
    int32_t f2 = int32_t((uint32_t(f) * uint32_t(f)) >> 16);
    // A parabola through the three points. For q = 0x8000, f2 is 16384 and the correction is -314
    // * 16384 >> 17 = -40, giving 32727.
    int32_t v = b + ((f * (c - a) + (c + a - 2 * b) * f2) >> 17);
    return int16_t(v);
}

uint32_t samplesOf(uint32_t ms, uint32_t rate)
{
    if (ms == AUTONEGEN_ENDLESS)
        return AUTONEGEN_ENDLESS;
    return uint32_t((uint64_t(ms) * rate + 500) / 1000);
}

uint32_t phaseStep(uint32_t freq, uint32_t rate)
{
    // Rounded to nearest: 1000 Hz at 8000 Hz gives 524288, an eighth of a period. The shift needs
    // 64 bits from 1024 Hz upwards.
    return uint32_t(((uint64_t(freq) << kPhaseBits) + rate / 2) / rate) & kPhaseMask;
}

} // namespace
} // namespace audio

using namespace audio;

extern "C" int16_t auToneGenSin(uint32_t p)
{
    p &= kPhaseMask;
    if (p <= kQuarter)
        return quarterCos(kQuarter - p);
    if (p <= 2 * kQuarter)
        return quarterCos(p - kQuarter);
    // The second half period is the first one negated; at 0x300000 the result is -32767.
    if (p <= 3 * kQuarter)
        return int16_t(-quarterCos(3 * kQuarter - p));
    return int16_t(-quarterCos(p - 3 * kQuarter));
}

extern "C" auToneGen_t *auToneGenCreate(uint32_t sample_rate)
{
    if (sample_rate == 0)
        return nullptr;
    auto *d = static_cast<auToneGen_t *>(calloc(1, sizeof(auToneGen_t)));
    if (d != nullptr)
        d->sample_rate = sample_rate;
    return d;
}

extern "C" void auToneGenDelete(auToneGen_t *d) { free(d); }

extern "C" bool auToneGenStart(auToneGen_t *d, uint32_t gain, uint32_t freq1, uint32_t freq2, uint32_t period,
                               uint32_t silence)
{
    // Checked before any field changes, so a refused start leaves the current tone as it was.
    if (d == nullptr || gain > kGainFull || freq1 == 0 || freq2 == 0 || freq1 >= d->sample_rate ||
        freq2 >= d->sample_rate)
        return false;
    d->gain = gain;
    d->freq1 = freq1;
    d->freq2 = freq2;
    d->sample_count = 0;
    d->tone_sample_count = samplesOf(period, d->sample_rate);
    d->silence_sample_count = samplesOf(silence, d->sample_rate);
    d->phase1 = 0;
    d->phase2 = 0;
    d->phase_step1 = phaseStep(freq1, d->sample_rate);
    d->phase_step2 = phaseStep(freq2, d->sample_rate);
    return true;
}

extern "C" int auToneGenSamples(auToneGen_t *d, auFrame_t *frame, unsigned bytes)
{
    if (d == nullptr || frame == nullptr)
        return -1;
    frame->sample_format = AUSAMPLE_FORMAT_S16;
    frame->channel_count = 1;
    frame->sample_rate = d->sample_rate;
    frame->flags = 0;
    bool finite = d->tone_sample_count != AUTONEGEN_ENDLESS && d->silence_sample_count != AUTONEGEN_ENDLESS;
    // Summed in 64 bits so that two long times cannot wrap.
    if (finite && uint64_t(d->sample_count) >= uint64_t(d->tone_sample_count) + d->silence_sample_count) {
        frame->flags |= AUFRAME_FLAG_END;
        return 0;
    }
    // Appends behind the bytes already in the frame; the caller guarantees room for the new ones.
    auto *out = reinterpret_cast<int16_t *>(frame->data + frame->bytes);
    unsigned appended = 0;
    for (unsigned left = bytes; left >= 2; left -= 2) {
        int32_t sample = 0;
        if (d->sample_count < d->tone_sample_count) {
            int32_t s = auToneGenSin(d->phase1);
            if (d->freq1 != d->freq2)
                s = (s + auToneGenSin(d->phase2)) >> 1;
            // A gain of 16384 is unity; 8192 turns 20000 into 10000.
            sample = (s * int32_t(d->gain)) >> 14;
            d->phase1 = (d->phase1 + d->phase_step1) & kPhaseMask;
            d->phase2 = (d->phase2 + d->phase_step2) & kPhaseMask;
        }
        *out++ = int16_t(sample > 32767 ? 32767 : sample);
        d->sample_count++;
        appended += 2;
    }
    frame->bytes += appended;
    return int(appended);
}
