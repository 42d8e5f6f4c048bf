/* The shared region "audio_sm" between this processor and the audio DSP
 * (little-endian, offsets from the region start), its two byte rings and
 * the ring rule both ends keep: bytes are written at writeOffset and read
 * at readOffset, modulo the ring length; a 4-byte gap keeps full and empty
 * apart. The DSP's model in the simulator uses the same definitions. */
#ifndef AUDIO_SHMEM_H
#define AUDIO_SHMEM_H

#include <string.h>

#include "osi_compiler.h"
#include "osi_types.h"

#define AUDIO_SHMEM_REGION "audio_sm"
#define AUDIO_SHMEM_SIZE 20476u

/* Region fields. */
#define AUDSM_UPDATE_PARA_IND 2u
#define AUDSM_VOICE_REC_FORMAT 6u
#define AUDSM_MUSIC_MODE 10u
#define AUDSM_TRACE_DATA_FLAG 12u
#define AUDSM_TX_PCM_BUFFER 184u
#define AUDSM_RX_PCM_BUFFER 1464u
#define AUDSM_PCM_BUFFER_SIZE 1280u
#define AUDSM_IN_PARA 3448u
#define AUDSM_IN_PARA_SIZE 28u
#define AUDSM_OUT_PARA 3476u
#define AUDSM_OUT_PARA_SIZE 24u
#define AUDSM_INPUT 3500u
#define AUDSM_INPUT_SIZE 7168u
#define AUDSM_OUTPUT 10668u
#define AUDSM_OUTPUT_SIZE 9216u

/* AUDIO_INPUT_PARAM_T, within its block. */
#define AUDIN_READ_OFFSET 0u
#define AUDIN_WRITE_OFFSET 2u
#define AUDIN_FILE_END_FLAG 4u
#define AUDIN_IN_LENTH 6u
#define AUDIN_OUT_LENGTH 8u
#define AUDIN_SBC_OUT_FLAG 12u
#define AUDIN_CHANNEL_NB 18u
#define AUDIN_SAMPLE_RATE 20u
#define AUDIN_BITS_PER_SAMPLE 24u

/* AUDIO_OUTPUT_PARAM_T, within its block. */
#define AUDOUT_SAMPLERATE 0u
#define AUDOUT_CHANNEL_NB 4u
#define AUDOUT_LENGTH 6u
#define AUDOUT_CONSUMED_LEN 8u
#define AUDOUT_STREAM_STATUS 12u
#define AUDOUT_READ_OFFSET 16u
#define AUDOUT_WRITE_OFFSET 18u
#define AUDOUT_IPCRATE 20u

/* traceDataFlag bits. */
#define AUDSM_FLAG_PLAY_WANTED 0x1u  /* the input ring wants play data */
#define AUDSM_FLAG_DATA_WAITING 0x10u /* data waits in a DSP-filled ring */

/* musicMode values. */
#define AUDSM_MODE_LOCAL_PLAY 1u
#define AUDSM_MODE_MIC_RECORD 5u
#define AUDSM_MODE_POC 10u

#define AUDSM_RING_GAP 4u

OSI_EXTERN_C_BEGIN

static inline uint16_t audsmGet16(const uint8_t *sm, uint32_t off)
{
    uint16_t v;
    memcpy(&v, sm + off, 2);
    return v;
}
static inline uint32_t audsmGet32(const uint8_t *sm, uint32_t off)
{
    uint32_t v;
    memcpy(&v, sm + off, 4);
    return v;
}
static inline void audsmSet16(uint8_t *sm, uint32_t off, uint16_t v) { memcpy(sm + off, &v, 2); }
static inline void audsmSet32(uint8_t *sm, uint32_t off, uint32_t v) { memcpy(sm + off, &v, 4); }

/* The ring rule over offsets `rd`, `wr` of a ring of `len` bytes. */
static inline uint32_t audsmRingUsed(uint32_t rd, uint32_t wr, uint32_t len)
{
    if (wr == (rd + len - AUDSM_RING_GAP) % len)
        return len - AUDSM_RING_GAP;
    if (wr == rd)
        return 0;
    return wr >= rd ? wr - rd : wr + len - rd;
}
static inline uint32_t audsmRingFree(uint32_t rd, uint32_t wr, uint32_t len)
{
    return len - AUDSM_RING_GAP - audsmRingUsed(rd, wr, len);
}
/* Copies `n` bytes into the ring data `ring` at `wr`, split at the end. */
static inline uint32_t audsmRingPut(uint8_t *ring, uint32_t len, uint32_t wr, const uint8_t *src, uint32_t n)
{
    uint32_t first = n < len - wr ? n : len - wr;
    memcpy(ring + wr, src, first);
    memcpy(ring, src + first, n - first);
    return (wr + n) % len;
}
static inline uint32_t audsmRingGet(const uint8_t *ring, uint32_t len, uint32_t rd, uint8_t *dst, uint32_t n)
{
    uint32_t first = n < len - rd ? n : len - rd;
    memcpy(dst, ring + rd, first);
    memcpy(dst + first, ring, n - first);
    return (rd + n) % len;
}

OSI_EXTERN_C_END

#endif
