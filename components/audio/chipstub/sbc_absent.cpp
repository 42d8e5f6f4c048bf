/* The SBC decoder's stand-in, compiled in place of the SBC wrapper
 * (codec_lib/sbc_codec.cpp) by the chip's build when libsbc's sources could
 * not be had for it (see third_party/codecs), and by the host test that
 * checks such a build. It decodes nothing: auSbcDecoderCreate gives NULL,
 * which the decoder dispatch reports as an unsupported format, and
 * auSbcDecoderAvailable answers false, so the A2DP sink, which could only
 * receive music it cannot play, is not offered (no service record, no
 * stream end points, its channels refused) and the open A2DP API's init
 * fails with ZV_BT_NOT_SUPPORTED_ERR. The link report names the library
 * as absent. */
#include "audio_codec.h"

extern "C" bool auSbcDecoderAvailable(void) { return false; }

extern "C" auDecoder_t *auSbcDecoderCreate(auReader_t *) { return nullptr; }
