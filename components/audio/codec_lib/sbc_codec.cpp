/* SBC streams (no header: channels and rate come from the format
 * parameter) decoded by libsbc. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'S', 'B', 'C')

#include <sbc/sbc.h>

#include "codec_lib_common.h"

namespace {

using namespace audio::codec;

// Decodes a bare run of SBC frames to 16-bit PCM, one frame per decode call at most. The output
// format is the one the caller sets as a parameter, so parsing merely reports it and reads
// nothing; it has to be set before parsing and seeking can use it. Decoding and seeking share the
// read buffer and the library handle, whose frame parser both validates a frame and tells its
// size. Without an index, a seek rewinds and walks the frames from the start.
constexpr unsigned kBlock = 512;
constexpr unsigned kMinFrame = 224;
constexpr uint8_t kSync = 0x9C;

// base must stay first for the cast in sbcOf. The 512-byte out holds the largest SBC frame's PCM:
// 16 blocks * 8 subbands * 2 channels * 2 bytes.
struct SbcDecoder {
    auDecoder_t base;
    auReader_t *reader;
    auFrame_t frame;
    auReadBuf_t rb;
    sbc_t sbc;
    uint8_t in[kBlock];
    uint8_t out[kBlock];
};

SbcDecoder *sbcOf(auDecoder_t *d) { return reinterpret_cast<SbcDecoder *>(d); }

void sbcDestroy(auDecoder_t *d)
{
    sbc_finish(&sbcOf(d)->sbc);
    free(d);
}

// Parsing also loads the frame's parameters into the handle, which sbc_get_codesize then uses, so
// it has to run before the size is asked for.
bool frameAhead(SbcDecoder *s, unsigned held)
{
    return held > 0 && sbc_parse(&s->sbc, s->rb.buf + s->rb.pos, held) > 0;
}

int sbcDecode(auDecoder_t *d, auFrame_t *frame)
{
    SbcDecoder *s = sbcOf(d);
    unsigned held = s->rb.size - s->rb.pos;
    // A refill happens only when the held bytes are few or do not begin with a frame. At the end
    // of the stream fewer than kMinFrame bytes are still tried, so a short last frame is not lost.
    if (held < kMinFrame || !frameAhead(s, held)) {
        held = auReadBufFetch(&s->rb, s->reader, kBlock);
        bool atEnd = auReaderIsEof(s->reader);
        if (held < kMinFrame && !atEnd) {
            noFrame(frame, s->frame, false);
            return 0;
        }
        if (!frameAhead(s, held)) {
            if (atEnd) {
                /* What is left cannot be a frame: the stream is over. */
                noFrame(frame, s->frame, true);
                return 0;
            }
            const uint8_t *p = s->rb.buf + s->rb.pos;
            // The search starts at 1 so that a false sync at the current byte cannot stall the
            // stream. With sync bytes at 0 and 40, 40 bytes go and the next call tries there; with
            // no other sync, all held bytes go.
            unsigned drop = 1;
            while (drop < held && p[drop] != kSync)
                drop++;
            if (drop == held)
                OSI_LOGW("audio sbc decoder: no sync in %u bytes", held);
            auReadBufSkip(&s->rb, s->reader, drop);
            noFrame(frame, s->frame, false);
            return 0;
        }
    }
    size_t written = 0;
    size_t codesize = sbc_get_codesize(&s->sbc);
    ssize_t used = sbc_decode(&s->sbc, s->rb.buf + s->rb.pos, held, s->out,
                              codesize < sizeof(s->out) ? codesize : sizeof(s->out), &written);
    if (used <= 0 || written == 0) {
        noFrame(frame, s->frame, false);
        return 0;
    }
    auReadBufSkip(&s->rb, s->reader, unsigned(used));
    OSI_LOGD("audio auSbcDecoder channel_count/%d sample_rate/%d", s->frame.channel_count,
             int(s->frame.sample_rate));
    return handOut(frame, s->frame, s->out, unsigned(written));
}

bool sbcSeek(auDecoder_t *d, unsigned ms)
{
    SbcDecoder *s = sbcOf(d);
    if (!auReaderIsSeekable(s->reader) || auReaderSeek(s->reader, 0, SEEK_SET) < 0)
        return false;
    auReadBufReset(&s->rb, 0);
    uint64_t target = (uint64_t(ms) * s->frame.sample_rate + 500) / 1000;
    uint64_t samples = 0;
    // Stops at the frame that reaches the target. For 1000 ms at 44100 Hz with 128-sample frames
    // that is stamp 44032, 68 samples early; a target exactly on a frame boundary stops one frame
    // before it. Data that ends or does not parse stops the walk too, and the stamp then tells how
    // far it got.
    for (;;) {
        unsigned held = auReadBufFetch(&s->rb, s->reader, kBlock);
        ssize_t len = held > 0 ? sbc_parse(&s->sbc, s->rb.buf + s->rb.pos, held) : -1;
        if (len <= 0)
            break;
        uint64_t frameSamples = sbc_get_codesize(&s->sbc) / (s->frame.channel_count * 2u);
        if (samples + frameSamples >= target)
            break;
        auReadBufSkip(&s->rb, s->reader, unsigned(len));
        samples += frameSamples;
    }
    s->frame.sample_stamp = samples;
    return true;
}

bool sbcSetParam(auDecoder_t *d, int id, const void *val)
{
    if (id != AU_DEC_PARAM_FORMAT || val == nullptr)
        return false;
    const auto *f = static_cast<const auFrame_t *>(val);
    // A refused format leaves the earlier one in place. Keeping the channel count at 1 or 2
    // matters to sbcSeek, which divides by it.
    if (f->sample_format != AUSAMPLE_FORMAT_S16 || (f->channel_count != 1 && f->channel_count != 2) ||
        f->sample_rate == 0)
        return false;
    auSampleFormatCopy(&sbcOf(d)->frame, f);
    return true;
}

bool sbcGetParam(auDecoder_t *d, int id, void *val) { return getFormat(sbcOf(d)->frame, id, val); }

int sbcParse(auDecoder_t *d, auFrame_t *frame)
{
    auSampleFormatCopy(frame, &sbcOf(d)->frame);
    frame->flags = 1;
    return 1;
}

const auDecoderOps_t kSbcDecoderOps = {sbcDestroy, sbcDecode, sbcSeek, sbcSetParam, sbcGetParam, sbcParse};

} // namespace

extern "C" bool auSbcDecoderAvailable(void) { return true; }

extern "C" auDecoder_t *auSbcDecoderCreate(auReader_t *reader)
{
    if (reader == nullptr)
        return nullptr;
    auto *s = static_cast<SbcDecoder *>(calloc(1, sizeof(SbcDecoder)));
    if (s == nullptr)
        return nullptr;
    if (sbc_init(&s->sbc, 0) != 0) {
        free(s);
        return nullptr;
    }
    // Has to follow sbc_init, which fills the handle with its own defaults.
    s->sbc.endian = SBC_LE;
    s->base.ops = &kSbcDecoderOps;
    s->reader = reader;
    auInitSampleFormat(&s->frame);
    auReadBufInit(&s->rb, s->in);
    return &s->base;
}
