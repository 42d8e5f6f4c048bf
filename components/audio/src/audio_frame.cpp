/* Frame descriptors and their time arithmetic. */
#include "audio_frame.h"

// Sets up and copies the format fields of frame descriptors and converts between bytes,
// milliseconds and sample stamps, counting two bytes per sample and rounding times to the nearest
// unit.
extern "C" void auSampleFormatCopy(auFrame_t *dest, const auFrame_t *src)
{
    dest->sample_format = src->sample_format;
    dest->channel_count = src->channel_count;
    dest->sample_rate = src->sample_rate;
}

extern "C" void auInitSampleFormat(auFrame_t *frame)
{
    frame->sample_format = AUSAMPLE_FORMAT_S16;
    frame->channel_count = 1;
    frame->sample_rate = 8000;
}

extern "C" unsigned auFrameByteToTime(const auFrame_t *frame, unsigned bytes)
{
    if (frame->sample_rate == 0 || frame->channel_count == 0)
        return 0;
    // A trailing partial sample is dropped first: 320 mono bytes at 8000 Hz are 160 samples, so 20
    // ms.
    uint64_t samples = bytes / (frame->channel_count * 2u);
    return unsigned((samples * 1000 + frame->sample_rate / 2) / frame->sample_rate);
}

extern "C" unsigned auFrameTimeToByte(const auFrame_t *frame, unsigned ms)
{
    // Rounding comes before the multiplication, so the result is whole samples for all channels:
    // 10 ms of 11025 Hz stereo is 110 samples, 440 bytes.
    uint64_t samples = (uint64_t(frame->sample_rate) * ms + 500) / 1000;
    return unsigned(samples * frame->channel_count * 2u);
}

extern "C" unsigned auFrameStartTime(const auFrame_t *frame)
{
    if (frame->sample_rate == 0)
        return 0;
    return unsigned((frame->sample_stamp * 1000 + frame->sample_rate / 2) / frame->sample_rate);
}
