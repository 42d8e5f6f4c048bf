/* Decoders (a stream of some format to 16-bit PCM frames) and encoders
 * (PCM frames to a stream) behind one interface. Raw PCM and WAV are
 * handled here; AMR-NB, AMR-WB, SBC and MP3 are wrappers over Debian's
 * codec libraries, built for the host. A build without those libraries
 * (the chip's) gets NULL from their constructors. */
#ifndef AUDIO_CODEC_H
#define AUDIO_CODEC_H

#include "audio_stream.h"

OSI_EXTERN_C_BEGIN

#define AU_DEC_PARAM_FORMAT 1
#define AU_ENC_PARAM_AMRNB_MODE 0x40001
#define AU_ENC_PARAM_AMRWB_MODE 0x50001

typedef struct auDecoderOps auDecoderOps_t;
typedef struct {
    const auDecoderOps_t *ops;
} auDecoder_t;
struct auDecoderOps {
    void (*destroy)(auDecoder_t *d);
    int (*decode)(auDecoder_t *d, auFrame_t *frame);
    bool (*seek)(auDecoder_t *d, unsigned ms);
    bool (*set_param)(auDecoder_t *d, int id, const void *val);
    bool (*get_param)(auDecoder_t *d, int id, void *val);
    int (*parse)(auDecoder_t *d, auFrame_t *frame);
};

typedef struct auEncoderOps auEncoderOps_t;
typedef struct {
    const auEncoderOps_t *ops;
} auEncoder_t;
struct auEncoderOps {
    void (*destroy)(auEncoder_t *d);
    int (*encode)(auEncoder_t *d, const auFrame_t *frame);
    bool (*set_param)(auEncoder_t *d, int id, const void *val);
    bool (*get_param)(auEncoder_t *d, int id, void *val);
};

typedef struct {
    int id; /* 0 ends a list */
    const void *val;
} auDecoderParamSet_t;
typedef auDecoderParamSet_t auEncoderParamSet_t;

auDecoder_t *auDecoderCreate(auReader_t *reader, auStreamFormat_t format);
void auDecoderDelete(auDecoder_t *d);
/* 1 format known, 0 more data needed, -1 not of this format. */
int auDecoderParse(auDecoder_t *d, auFrame_t *frame);
/* PCM bytes placed in frame, 0 none now (AUFRAME_FLAG_END at the end), -1 error. */
int auDecoderDecode(auDecoder_t *d, auFrame_t *frame);
bool auDecoderSeek(auDecoder_t *d, unsigned ms);
bool auDecoderSetParam(auDecoder_t *d, int id, const void *val);
bool auDecoderGetParam(auDecoder_t *d, int id, void *val);
bool auDecoderSetMultiParams(auDecoder_t *d, const auDecoderParamSet_t *list);

auEncoder_t *auEncoderCreate(auWriter_t *writer, auStreamFormat_t format);
void auEncoderDelete(auEncoder_t *d);
int auEncoderEncode(auEncoder_t *d, const auFrame_t *frame);
bool auEncoderSetParam(auEncoder_t *d, int id, const void *val);
bool auEncoderGetParam(auEncoder_t *d, int id, void *val);
bool auEncoderSetMultiParams(auEncoder_t *d, const auEncoderParamSet_t *list);

auDecoder_t *auPcmDecoderCreate(auReader_t *reader);
auDecoder_t *auWavDecoderCreate(auReader_t *reader);
auEncoder_t *auPcmEncoderCreate(auWriter_t *writer);
auEncoder_t *auWavEncoderCreate(auWriter_t *writer);

/* The library codecs (NULL where the build has no such library). */
auDecoder_t *auMp3DecoderCreate(auReader_t *reader);
auDecoder_t *auAmrnbDecoderCreate(auReader_t *reader);
auDecoder_t *auAmrwbDecoderCreate(auReader_t *reader);
auDecoder_t *auSbcDecoderCreate(auReader_t *reader);
auEncoder_t *auAmrnbEncoderCreate(auWriter_t *writer);
auEncoder_t *auAmrwbEncoderCreate(auWriter_t *writer);
/* Whether this build decodes SBC: the chip's build goes without libsbc when
 * its sources could not be had. What only plays SBC (the A2DP sink) asks
 * before offering itself. */
bool auSbcDecoderAvailable(void);

/* Repairs the sizes of a WAV file written through a pipe; false (the file
 * untouched) when it is no such file. */
bool auFixWavHeaderByDesc(int fd);

OSI_EXTERN_C_END

#endif
