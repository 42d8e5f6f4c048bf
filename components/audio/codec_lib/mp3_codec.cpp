/* MP3: not built yet on the host either; the decoder dispatch reports the
 * format as unsupported. */
#include "audio_codec.h"

extern "C" auDecoder_t *auMp3DecoderCreate(auReader_t *) { return nullptr; }
