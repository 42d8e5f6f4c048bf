/* The chip's build has none of the codec libraries (opencore-amr,
 * vo-amrwbenc, libsbc, libmpg123): there these codecs are absent and their
 * constructors give NULL, which the decoder and encoder dispatch report as
 * an unsupported format. The host build compiles the wrappers in
 * components/audio/codec_lib instead of this file. */
#include "audio_codec.h"

extern "C" auDecoder_t *auMp3DecoderCreate(auReader_t *) { return nullptr; }
extern "C" auDecoder_t *auAmrnbDecoderCreate(auReader_t *) { return nullptr; }
extern "C" auDecoder_t *auAmrwbDecoderCreate(auReader_t *) { return nullptr; }
extern "C" auDecoder_t *auSbcDecoderCreate(auReader_t *) { return nullptr; }
extern "C" auEncoder_t *auAmrnbEncoderCreate(auWriter_t *) { return nullptr; }
extern "C" auEncoder_t *auAmrwbEncoderCreate(auWriter_t *) { return nullptr; }
