/* What the library-backed codec wrappers share: the reader side of a
 * decoder (reader, frame format, read buffer over an input area). */
#ifndef AUDIO_CODEC_LIB_COMMON_H
#define AUDIO_CODEC_LIB_COMMON_H

#include <stdlib.h>
#include <string.h>

#include "audio_codec.h"
#include "osi_api.h"

namespace audio::codec {

inline void noFrame(auFrame_t *frame, const auFrame_t &format, bool end)
{
    auSampleFormatCopy(frame, &format);
    frame->sample_stamp = format.sample_stamp;
    frame->data = 0;
    frame->bytes = 0;
    frame->flags = end ? AUFRAME_FLAG_END : 0;
}

inline int handOut(auFrame_t *frame, auFrame_t &format, const void *pcm, unsigned bytes)
{
    auSampleFormatCopy(frame, &format);
    frame->sample_stamp = format.sample_stamp;
    frame->data = uintptr_t(pcm);
    frame->bytes = bytes;
    frame->flags = 0;
    format.sample_stamp += bytes / (format.channel_count * 2u);
    return int(bytes);
}

inline bool getFormat(const auFrame_t &format, int id, void *val)
{
    if (id != AU_DEC_PARAM_FORMAT || val == nullptr)
        return false;
    auSampleFormatCopy(static_cast<auFrame_t *>(val), &format);
    return true;
}

} // namespace audio::codec

#endif
