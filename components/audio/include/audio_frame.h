/* The PCM frame descriptor and its time arithmetic. */
#ifndef AUDIO_FRAME_H
#define AUDIO_FRAME_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    AUSAMPLE_FORMAT_S16 = 0, /* signed 16-bit, host order */
} ausampleFormat_t;

#define AUFRAME_FLAG_END 0x2 /* end of stream */

typedef struct {
    uint8_t sample_format; /* ausampleFormat_t */
    uint8_t channel_count; /* 1 or 2 */
    uint8_t flags;         /* AUFRAME_FLAG_* */
    uint32_t sample_rate;  /* Hz */
    uint64_t sample_stamp; /* samples before this frame's first */
    uintptr_t data;
    uint32_t bytes;
} auFrame_t;

void auSampleFormatCopy(auFrame_t *dest, const auFrame_t *src);
void auInitSampleFormat(auFrame_t *frame);
/* Milliseconds of `bytes`, rounded to the nearest. */
unsigned auFrameByteToTime(const auFrame_t *frame, unsigned bytes);
unsigned auFrameTimeToByte(const auFrame_t *frame, unsigned ms);
unsigned auFrameStartTime(const auFrame_t *frame);

OSI_EXTERN_C_END

#endif
