/* The MP3 frame decoder the MP3 wrapper calls: it finds the next frame in
 * a byte block, reports the frame's bytes, channels, rate, layer and bit
 * rate and its samples per channel, and (given an output buffer) decodes it
 * into interleaved 16-bit PCM. The frame search is ours; the decoding is
 * libmpg123's, fed one frame at a time. */
#ifndef AUDIO_MP3DEC_H
#define AUDIO_MP3DEC_H

#include <stdint.h>

#define MP3DEC_MAX_SAMPLES_PER_FRAME (1152 * 2)

typedef struct {
    int frame_bytes; /* bytes to consume: anything skipped before the frame, and the frame */
    int channels;
    int hz;
    int layer;
    int bitrate_kbps;
} mp3dec_frame_info_t;

typedef int16_t mp3d_sample_t;

typedef struct {
    void *handle; /* libmpg123's */
} mp3dec_t;

/* Sets up (or resets) the decoder's state; false when the library cannot
 * give one. */
bool mp3dec_init(mp3dec_t *dec);
void mp3dec_exit(mp3dec_t *dec);
/* Samples per channel of the first frame found in mp3[0..mp3_bytes), 0 when
 * none (info->frame_bytes then says how much may be dropped). With `pcm` the
 * frame is decoded there; -1 when the library refuses it. */
int mp3dec_decode_frame(mp3dec_t *dec, const uint8_t *mp3, int mp3_bytes, mp3d_sample_t *pcm,
                        mp3dec_frame_info_t *info);

#endif
