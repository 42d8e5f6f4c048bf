/* The chip's build compiles this file in place of the SBC wrapper
 * (codec_lib/sbc_codec.cpp) only when libsbc's sources could not be had for
 * it (see third_party/codecs): the SBC decoder is then absent and its
 * constructor gives NULL, which the decoder dispatch reports as an
 * unsupported format. The link report names the library as absent. */
#include "audio_codec.h"

extern "C" auDecoder_t *auSbcDecoderCreate(auReader_t *) { return nullptr; }
