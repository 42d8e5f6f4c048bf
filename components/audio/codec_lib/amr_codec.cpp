/* AMR-NB and AMR-WB in the storage format (a magic line, then frames whose
 * first byte gives the frame type): decoding by opencore-amr, AMR-NB
 * encoding by opencore-amr and AMR-WB encoding by vo-amrwbenc. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'A', 'M', 'R')

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include "codec_lib_common.h"

namespace {

using namespace audio::codec;

// Everything that differs between narrowband and wideband apart from the library calls. Both have
// 20 ms frames: 160 samples at 8000 Hz and 320 at 16000 Hz.
struct Variant {
    bool wide;
    const char *magic;
    unsigned magicLen;
    // Bytes to ask for before looking at a frame: the largest payload plus the head byte, 31 + 1
    // or 60 + 1. A smaller value would make whole frames look cut short.
    unsigned fetch;
    unsigned samples; /* per frame */
    uint32_t rate;
    // Payload bytes by frame type, without the head byte; code that steps over a frame adds 1.
    const int8_t *sizes;
};

const int8_t kNbSizes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};
const int8_t kWbSizes[16] = {17, 23, 32, 36, 40, 46, 50, 58, 60, 5, -1, -1, -1, -1, -1, 0};

const Variant kNb = {false, "#!AMR\n", 6, 32, 160, 8000, kNbSizes};
const Variant kWb = {true, "#!AMR-WB\n", 9, 61, 320, 16000, kWbSizes};

// The interface must stay first, since amrOf casts its address back to this type. The library
// state is owned here; the reader stays the caller's and is not freed.
struct AmrDecoder {
    auDecoder_t base;
    const Variant *v;
    auReader_t *reader;
    auFrame_t frame;
    auReadBuf_t rb;
    void *state;
    int header; /* 0 none seen, 1 seen */
    // Backs the read buffer, so it must hold the larger fetch of 61 bytes.
    uint8_t in[64];
    // Decoded frames are handed out as a pointer into this array, so the caller has to use the
    // samples before the next decode overwrites them.
    int16_t out[320];
};

AmrDecoder *amrOf(auDecoder_t *d) { return reinterpret_cast<AmrDecoder *>(d); }

void amrDecDestroy(auDecoder_t *d)
{
    AmrDecoder *a = amrOf(d);
    if (a->v->wide)
        D_IF_exit(a->state);
    else
        Decoder_Interface_exit(a->state);
    free(a);
}

// Looks for the magic one step per call: 1 when the format is known, 0 when the caller should call
// again. Once the magic has been seen, further calls only report the format.
int amrDecParse(auDecoder_t *d, auFrame_t *frame)
{
    AmrDecoder *a = amrOf(d);
    if (a->header == 0) {
        unsigned held = auReadBufFetch(&a->rb, a->reader, a->v->fetch);
        // Too few bytes to compare. The end is flagged only if the reader is finished; otherwise a
        // later call may have more.
        if (held < a->v->magicLen) {
            frame->flags = auReaderIsEof(a->reader) ? AUFRAME_FLAG_END : 0;
            return 0;
        }
        if (memcmp(a->rb.buf + a->rb.pos, a->v->magic, a->v->magicLen) != 0) {
            if (a->v->wide)
                OSI_LOGW("amr-wb decoder check 9 bytes header failed,skip 1 byte");
            else
                OSI_LOGW("amr-nb decoder check 6 bytes header failed,skip 1 byte");
            // Moving on by a single byte finds a magic at any offset, at the cost of one call for
            // each stray byte.
            auReadBufSkip(&a->rb, a->reader, 1);
            frame->flags = 0;
            return 0;
        }
        auReadBufSkip(&a->rb, a->reader, a->v->magicLen);
        a->header = 1;
    }
    if (a->header != 1)
        return -1;
    a->frame.sample_format = AUSAMPLE_FORMAT_S16;
    a->frame.channel_count = 1;
    a->frame.sample_rate = a->v->rate;
    a->frame.sample_stamp = 0;
    auSampleFormatCopy(frame, &a->frame);
    frame->flags = 1;
    return 1;
}

/* The payload size of the frame starting with `head`, <= 0 when invalid. */
int payloadSize(const Variant *v, uint8_t head) { return v->sizes[(head >> 3) & 0xF]; }

// Decodes one frame per call and returns its PCM bytes. A result of 0 means no sound this time,
// and only the end flag tells a finished stream from a skipped byte.
int amrDecDecode(auDecoder_t *d, auFrame_t *frame)
{
    AmrDecoder *a = amrOf(d);
    unsigned held = auReadBufFetch(&a->rb, a->reader, a->v->fetch);
    // The reader can be at its end while frames still wait in the buffer, so this flag does not by
    // itself stop decoding.
    bool atEnd = auReaderIsEof(a->reader);
    if (held == 0) {
        noFrame(frame, a->frame, atEnd);
        return 0;
    }
    const uint8_t *p = a->rb.buf + a->rb.pos;
    // A head byte of 0x3C gives type 7, which in narrowband is a 31-byte payload, so 32 bytes are
    // used up below.
    int size = payloadSize(a->v, p[0]);
    if (size <= 0) {
        // In mid-stream a bad head byte is dropped and the next call tries the byte after it. Once
        // the reader is at its end, a bad byte finishes the stream instead.
        if (!atEnd) {
            OSI_LOGW("amr decoder skip invalid frame byte 0x%02x", p[0]);
            auReadBufSkip(&a->rb, a->reader, 1);
        }
        noFrame(frame, a->frame, atEnd);
        return 0;
    }
    if (held < unsigned(size) + 1) {
        /* A frame cut short by the end of the stream ends it. */
        noFrame(frame, a->frame, atEnd);
        return 0;
    }
    if (a->v->wide)
        D_IF_decode(a->state, p, a->out, 0);
    else
        Decoder_Interface_Decode(a->state, p, a->out, 0);
    // Done only after decoding, because p points into the read buffer.
    auReadBufSkip(&a->rb, a->reader, unsigned(size) + 1);
    // Two bytes per sample: 320 bytes for narrowband, 640 for wideband. handOut also moves the
    // stamp on by the frame's samples.
    return handOut(frame, a->frame, a->out, a->v->samples * 2);
}

// Frames have no fixed size, so the seek goes back to just behind the magic and steps from head
// byte to head byte without decoding. If the stream ends or turns invalid before the target, it
// still succeeds and the stamp tells how far it got.
bool amrDecSeek(auDecoder_t *d, unsigned ms)
{
    AmrDecoder *a = amrOf(d);
    if (!auReaderIsSeekable(a->reader) || auReaderSeek(a->reader, int(a->v->magicLen), SEEK_SET) < 0)
        return false;
    // Drops bytes buffered from the old position, which would otherwise be taken for the first
    // frames.
    auReadBufReset(&a->rb, a->v->magicLen);
    // Rounded to the nearest sample. The product needs 64 bits: at 16000 Hz it passes 32 bits
    // after about four and a half minutes.
    uint64_t target = (uint64_t(ms) * a->v->rate + 500) / 1000;
    uint64_t samples = 0;
    // For 50 ms in narrowband the target is sample 400. Frames are skipped while 160 and 320 are
    // below it, and the walk stops at 320, so the next decode gives the frame containing the
    // target.
    while (samples + a->v->samples < target) {
        unsigned held = auReadBufFetch(&a->rb, a->reader, a->v->fetch);
        if (held == 0)
            break;
        int size = payloadSize(a->v, a->rb.buf[a->rb.pos]);
        if (size <= 0 || held < unsigned(size) + 1)
            break;
        auReadBufSkip(&a->rb, a->reader, unsigned(size) + 1);
        samples += a->v->samples;
    }
    a->frame.sample_stamp = samples;
    return true;
}

// Nothing can be set: rate and channel count follow from the variant.
bool amrDecSetParam(auDecoder_t *, int, const void *) { return false; }
bool amrDecGetParam(auDecoder_t *d, int id, void *val) { return getFormat(amrOf(d)->frame, id, val); }

const auDecoderOps_t kAmrDecoderOps = {amrDecDestroy, amrDecDecode, amrDecSeek, amrDecSetParam, amrDecGetParam,
                                       amrDecParse};

// Returns null for a null reader, lack of memory or a failed library start, and releases what it
// had allocated.
auDecoder_t *newAmrDecoder(auReader_t *reader, const Variant *v)
{
    if (reader == nullptr)
        return nullptr;
    auto *a = static_cast<AmrDecoder *>(calloc(1, sizeof(AmrDecoder)));
    if (a == nullptr)
        return nullptr;
    a->state = v->wide ? D_IF_init() : Decoder_Interface_init();
    if (a->state == nullptr) {
        free(a);
        return nullptr;
    }
    a->base.ops = &kAmrDecoderOps;
    a->v = v;
    a->reader = reader;
    // Filled in already here, so the format can be queried before the first parse.
    a->frame.sample_format = AUSAMPLE_FORMAT_S16;
    a->frame.channel_count = 1;
    a->frame.sample_rate = v->rate;
    auReadBufInit(&a->rb, a->in);
    return &a->base;
}

// Collects input until a whole frame is there, so callers may pass pieces of any size. The writer
// is borrowed.
struct AmrEncoder {
    auEncoder_t base;
    const Variant *v;
    auWriter_t *writer;
    void *state;
    uint8_t mode;
    // Bytes, not samples, waiting in block; below a full block whenever amrEncEncode returns.
    unsigned held;
    int16_t block[320];
};

AmrEncoder *amrEncOf(auEncoder_t *d) { return reinterpret_cast<AmrEncoder *>(d); }

// Samples still waiting for a full block are dropped, not padded and encoded.
void amrEncDestroy(auEncoder_t *d)
{
    AmrEncoder *e = amrEncOf(d);
    if (e->v->wide)
        E_IF_exit(e->state);
    else
        Encoder_Interface_exit(e->state);
    free(e);
}

// Returns the bytes written, which is 0 when the input did not complete a block, or -1 on failure.
// Nothing is converted: the input must be 16-bit mono at the variant's rate.
int amrEncEncode(auEncoder_t *d, const auFrame_t *frame)
{
    AmrEncoder *e = amrEncOf(d);
    if (frame == nullptr || frame->sample_format != AUSAMPLE_FORMAT_S16 || frame->channel_count != 1 ||
        frame->sample_rate != e->v->rate) {
        if (frame != nullptr)
            OSI_LOGE("amr encoder: format %d/%d/%u refused", frame->sample_format, frame->channel_count,
                     unsigned(frame->sample_rate));
        return -1;
    }
    const auto *src = reinterpret_cast<const uint8_t *>(frame->data);
    unsigned blockBytes = e->v->samples * 2;
    int written = 0;
    for (unsigned left = frame->bytes; left > 0;) {
        // Takes what the block lacks or what is left, whichever is less. In narrowband, 500 bytes
        // fill one block of 320 and leave 180 held; the next call then needs 140 to complete the
        // second.
        unsigned n = blockBytes - e->held < left ? blockBytes - e->held : left;
        memcpy(reinterpret_cast<uint8_t *>(e->block) + e->held, src, n);
        e->held += n;
        src += n;
        left -= n;
        if (e->held < blockBytes)
            break;
        e->held = 0;
        uint8_t out[64];
        int bytes = e->v->wide ? E_IF_encode(e->state, e->mode, e->block, out, 0)
                               : Encoder_Interface_Encode(e->state, Mode(e->mode), e->block, out, 0);
        // A short write counts as a failure, since the frames after it could no longer be found in
        // the stream.
        if (bytes <= 0 || auWriterWrite(e->writer, out, unsigned(bytes)) != bytes)
            return -1;
        written += bytes;
    }
    return written;
}

// Accepts only the variant's own mode parameter, read as one byte: 0 to 7 in narrowband, 0 to 8 in
// wideband. The new mode applies from the next block encoded, including samples already held.
bool amrEncSetParam(auEncoder_t *d, int id, const void *val)
{
    AmrEncoder *e = amrEncOf(d);
    int want = e->v->wide ? AU_ENC_PARAM_AMRWB_MODE : AU_ENC_PARAM_AMRNB_MODE;
    uint8_t max = e->v->wide ? 8 : 7;
    if (id != want || val == nullptr || *static_cast<const uint8_t *>(val) > max)
        return false;
    e->mode = *static_cast<const uint8_t *>(val);
    return true;
}

bool amrEncGetParam(auEncoder_t *d, int id, void *val)
{
    AmrEncoder *e = amrEncOf(d);
    int want = e->v->wide ? AU_ENC_PARAM_AMRWB_MODE : AU_ENC_PARAM_AMRNB_MODE;
    if (id != want || val == nullptr)
        return false;
    *static_cast<uint8_t *>(val) = e->mode;
    return true;
}

const auEncoderOps_t kAmrEncoderOps = {amrEncDestroy, amrEncEncode, amrEncSetParam, amrEncGetParam};

auEncoder_t *newAmrEncoder(auWriter_t *writer, const Variant *v)
{
    if (writer == nullptr)
        return nullptr;
    // The magic has to precede the first frame, so it is written at creation. If a later step
    // fails, it is already in the output.
    if (auWriterWrite(writer, v->magic, v->magicLen) != int(v->magicLen))
        return nullptr;
    auto *e = static_cast<AmrEncoder *>(calloc(1, sizeof(AmrEncoder)));
    if (e == nullptr)
        return nullptr;
    e->state = v->wide ? E_IF_init() : Encoder_Interface_init(0);
    if (e->state == nullptr) {
        free(e);
        return nullptr;
    }
    e->base.ops = &kAmrEncoderOps;
    e->v = v;
    e->writer = writer;
    // Mode used until amrEncSetParam changes it.
    e->mode = v->wide ? 4 : 5;
    return &e->base;
}

} // namespace

extern "C" auDecoder_t *auAmrnbDecoderCreate(auReader_t *reader) { return newAmrDecoder(reader, &kNb); }
extern "C" auDecoder_t *auAmrwbDecoderCreate(auReader_t *reader) { return newAmrDecoder(reader, &kWb); }
extern "C" auEncoder_t *auAmrnbEncoderCreate(auWriter_t *writer) { return newAmrEncoder(writer, &kNb); }
extern "C" auEncoder_t *auAmrwbEncoderCreate(auWriter_t *writer) { return newAmrEncoder(writer, &kWb); }
