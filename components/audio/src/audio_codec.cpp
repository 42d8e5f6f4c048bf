/* The decoder and encoder dispatch, and the raw PCM and WAV codecs. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'U', 'C', 'D')

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "audio_codec.h"
#include "osi_api.h"
#include "vfs.h"

namespace {

// Also the size of the decoder's in and out areas, so neither a fetch nor a decoded block of this
// size can overrun them.
constexpr unsigned kPcmBlock = 1024;
// 12 bytes of RIFF/WAVE header, 8 of fmt chunk header and 16 of fmt body. It stops short of the
// data chunk because other chunks may stand in between.
constexpr unsigned kWavHeadSize = 36;
// The 36 bytes above plus the 8-byte header of the data chunk: the fixed layout that wavHeader
// writes and auFixWavHeaderByDesc accepts.
constexpr unsigned kWavHeaderSize = 44;

// Built byte by byte, so the pointer needs no alignment.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Two bytes per 16-bit sample. Callers divide by the result, so the channel count must not be 0;
// validFormat and wavDecParse let in only 1 or 2.
unsigned frameBytes(const auFrame_t &f) { return f.channel_count * 2u; }

/* ---- raw PCM and WAV decoders ---- */

struct PcmDecoder {
    // Must stay the first member: pcmOf casts the auDecoder_t pointer straight to the whole
    // object.
    auDecoder_t base;
    auReader_t *reader;
    // The stream's format, with sample_stamp as the stamp of the next block to hand out.
    auFrame_t frame;
    auReadBuf_t rb;
    bool wav;
    uint8_t in[kPcmBlock];
    // Decoded frames point into this area, so their data lasts only until the next decode call or
    // the decoder's deletion.
    uint8_t out[kPcmBlock];
};

PcmDecoder *pcmOf(auDecoder_t *d) { return reinterpret_cast<PcmDecoder *>(d); }

// The reader is not deleted; it still belongs to whoever created the decoder.
void pcmDecDestroy(auDecoder_t *d) { free(d); }

// Returns the bytes handed out, whole frames only. With 1023 bytes held in stereo, n is 1023 / 4 *
// 4 = 1020 and the other 3 bytes stay in the read buffer for the next call. A result of 0 means
// either the end or no whole frame yet, told apart by the flags.
int pcmDecDecode(auDecoder_t *d, auFrame_t *frame)
{
    PcmDecoder *p = pcmOf(d);
    unsigned held = auReadBufFetch(&p->rb, p->reader, kPcmBlock);
    unsigned fb = frameBytes(p->frame);
    unsigned n = held / fb * fb;
    // A WAV stream also ends where its data chunk ends, even if the file goes on with other
    // chunks. The value matters only when no whole frame is left.
    bool atEnd = auReaderIsEof(p->reader) || (p->wav && p->rb.file_pos + held >= p->rb.data_end);
    auSampleFormatCopy(frame, &p->frame);
    frame->sample_stamp = p->frame.sample_stamp;
    // A partial frame at the end is dropped: 3 stereo bytes at end of file give n = 0 and the END
    // flag. Without the flag the caller may try again once a pipe has more.
    if (n == 0) {
        frame->data = 0;
        frame->bytes = 0;
        frame->flags = atEnd ? AUFRAME_FLAG_END : 0;
        return 0;
    }
    // Copied before the skip gives these bytes up in the read buffer.
    memcpy(p->out, p->rb.buf + p->rb.pos, n);
    auReadBufSkip(&p->rb, p->reader, n);
    frame->data = uintptr_t(p->out);
    frame->bytes = n;
    frame->flags = 0;
    // Advanced after the frame took the old value, so each frame carries the stamp of its own
    // first sample. 1024 stereo bytes add 256.
    p->frame.sample_stamp += n / fb;
    return int(n);
}

bool pcmDecSeek(auDecoder_t *d, unsigned ms)
{
    PcmDecoder *p = pcmOf(d);
    if (!auReaderIsSeekable(p->reader))
        return false;
    uint32_t offset = auFrameTimeToByte(&p->frame, ms);
    // A time beyond the data chunk is cut to its last whole frame boundary: 10 data bytes in
    // stereo give offset 8. A data_end of all ones means no known end, so nothing is cut.
    if (p->wav && p->rb.data_end != UINT32_MAX && offset > p->rb.data_end - p->rb.data_start)
        offset = (p->rb.data_end - p->rb.data_start) / frameBytes(p->frame) * frameBytes(p->frame);
    uint32_t start = p->wav ? p->rb.data_start : 0;
    // The reader moves first; if that fails, the read buffer and the stamp are still those of the
    // old position.
    if (auReaderSeek(p->reader, int(start + offset), SEEK_SET) < 0)
        return false;
    auReadBufReset(&p->rb, start + offset);
    // Counted from the start of the audio data, so the WAV header does not enter into it: offset
    // 32000 in mono is stamp 16000.
    p->frame.sample_stamp = offset / frameBytes(p->frame);
    return true;
}

bool validFormat(const auFrame_t *f)
{
    return f->sample_format == AUSAMPLE_FORMAT_S16 && (f->channel_count == 1 || f->channel_count == 2) &&
           f->sample_rate != 0;
}

// Raw PCM has no header, so the caller gives the format here before decoding. A WAV decoder
// refuses, since its header decides.
bool pcmDecSetParam(auDecoder_t *d, int id, const void *val)
{
    if (id != AU_DEC_PARAM_FORMAT || val == nullptr || pcmOf(d)->wav)
        return false;
    const auto *f = static_cast<const auFrame_t *>(val);
    if (!validFormat(f))
        return false;
    auSampleFormatCopy(&pcmOf(d)->frame, f);
    return true;
}

bool pcmDecGetParam(auDecoder_t *d, int id, void *val)
{
    if (id != AU_DEC_PARAM_FORMAT || val == nullptr)
        return false;
    auSampleFormatCopy(static_cast<auFrame_t *>(val), &pcmOf(d)->frame);
    return true;
}

// Nothing to read in raw PCM: it reports the format held so far and the same flag and result that
// wavDecParse gives on success.
int pcmDecParse(auDecoder_t *d, auFrame_t *frame)
{
    auSampleFormatCopy(frame, &pcmOf(d)->frame);
    frame->flags = 1;
    return 1;
}

int wavParseError(PcmDecoder *p, unsigned size)
{
    OSI_LOGE("WAV decoder parse error at/%d size/%d", int(p->rb.file_pos), int(size));
    return -1;
}

// Returns 1 with the format in the frame once the data chunk is found, 0 when the stream gives too
// few bytes, and -1 for a header it does not take. On success the read buffer stands at the first
// audio byte.
int wavDecParse(auDecoder_t *d, auFrame_t *frame)
{
    PcmDecoder *p = pcmOf(d);
    unsigned held = auReadBufFetch(&p->rb, p->reader, kWavHeadSize);
    // Nothing has been consumed yet, so the call can be repeated when a pipe has delivered more.
    if (held < kWavHeadSize) {
        frame->flags = auReaderIsEof(p->reader) ? AUFRAME_FLAG_END : 0;
        return 0;
    }
    const uint8_t *h = p->rb.buf + p->rb.pos;
    uint32_t fmtSize = le32(h + 16);
    // Only 16-bit linear PCM passes: format tag 1 at offset 20 and 16 bits per sample at offset
    // 34. The fmt chunk may have the plain 16 bytes or 18, with an extension size field.
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0 || memcmp(h + 12, "fmt ", 4) != 0 ||
        (fmtSize != 16 && fmtSize != 18) || le16(h + 20) != 1 || le16(h + 34) != 16)
        return wavParseError(p, held);
    uint16_t channels = le16(h + 22);
    uint32_t rate = le32(h + 24);
    if ((channels != 1 && channels != 2) || rate == 0)
        return wavParseError(p, held);
    // The longer fmt chunk needs 38 bytes skipped, or the loop below would read the chunk header 2
    // bytes early.
    if (!auReadBufSkip(&p->rb, p->reader, fmtSize == 16 ? kWavHeadSize : kWavHeadSize + 2))
        return wavParseError(p, held);
    // Walks chunk by chunk, each an id and a size of 4 bytes, and skips whatever is not "data".
    for (;;) {
        held = auReadBufFetch(&p->rb, p->reader, 8);
        if (held < 8) {
            frame->flags = auReaderIsEof(p->reader) ? AUFRAME_FLAG_END : 0;
            return 0;
        }
        const uint8_t *c = p->rb.buf + p->rb.pos;
        uint32_t size = le32(c + 4);
        if (memcmp(c, "data", 4) == 0) {
            // Taken before the skip moves file_pos, which still points at the chunk id. With the
            // plain 44-byte header this is 36 + 8 = 44.
            p->rb.data_start = p->rb.file_pos + 8;
            // A size that would wrap past 32 bits becomes "no limit" instead of an end before the
            // start.
            p->rb.data_end = size > UINT32_MAX - p->rb.data_start ? UINT32_MAX : p->rb.data_start + size;
            auReadBufSkip(&p->rb, p->reader, 8);
            p->frame.sample_format = AUSAMPLE_FORMAT_S16;
            p->frame.channel_count = uint8_t(channels);
            p->frame.sample_rate = rate;
            p->frame.sample_stamp = 0;
            auSampleFormatCopy(frame, &p->frame);
            frame->flags = 1;
            return 1;
        }
        // The skip takes the chunk's own 8-byte header along; the first test keeps size + 8 from
        // wrapping to a small number.
        if (size > UINT32_MAX - 8 || !auReadBufSkip(&p->rb, p->reader, size + 8))
            return wavParseError(p, size);
    }
}

// The two tables differ only in parse; the shared functions look at the wav flag where behaviour
// differs.
const auDecoderOps_t kPcmDecoderOps = {pcmDecDestroy, pcmDecDecode, pcmDecSeek, pcmDecSetParam, pcmDecGetParam,
                                       pcmDecParse};
const auDecoderOps_t kWavDecoderOps = {pcmDecDestroy, pcmDecDecode, pcmDecSeek, pcmDecSetParam, pcmDecGetParam,
                                       wavDecParse};

// The read buffer works on the area inside the object, so a single free releases everything.
PcmDecoder *newPcmDecoder(auReader_t *reader, bool wav)
{
    if (reader == nullptr)
        return nullptr;
    auto *p = static_cast<PcmDecoder *>(calloc(1, sizeof(PcmDecoder)));
    if (p == nullptr)
        return nullptr;
    p->base.ops = wav ? &kWavDecoderOps : &kPcmDecoderOps;
    p->reader = reader;
    p->wav = wav;
    auInitSampleFormat(&p->frame);
    auReadBufInit(&p->rb, p->in);
    return p;
}

/* ---- raw PCM and WAV encoders ---- */

struct PcmEncoder {
    auEncoder_t base;
    auWriter_t *writer;
    bool wav;
    // Set once the first non-empty frame has fixed the format and, for WAV, the header is written.
    bool started;
    auFrame_t format;
    // Data bytes written so far, without the header; the final header is made from it.
    uint32_t total;
};

PcmEncoder *pcmEncOf(auEncoder_t *d) { return reinterpret_cast<PcmEncoder *>(d); }

void wavHeader(uint8_t *h, const auFrame_t &f, uint32_t data)
{
    memcpy(h, "RIFF", 4);
    // Counts all that follows the first 8 bytes: 16000 data bytes give 16036 in a file of 16044.
    put32(h + 4, data + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, f.channel_count);
    put32(h + 24, f.sample_rate);
    // Bytes per second, 16000 for 8000 Hz mono; the next field is the bytes per frame.
    put32(h + 28, f.sample_rate * f.channel_count * 2);
    put16(h + 32, uint16_t(f.channel_count * 2));
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, data);
}

// Completes a WAV file by overwriting the header, first written with a data size of 0. If the
// writer cannot seek to the start, that first header stays. The writer must still exist here, so
// delete the encoder before it.
void pcmEncDestroy(auEncoder_t *d)
{
    PcmEncoder *e = pcmEncOf(d);
    if (e->wav && e->started && auWriterSeek(e->writer, 0, SEEK_SET) == 0) {
        uint8_t h[kWavHeaderSize];
        wavHeader(h, e->format, e->total);
        auWriterWrite(e->writer, h, sizeof(h));
        // Pads the file with zeros to a multiple of 4: a total of 10 gets 2 bytes, which the
        // header does not count. The seek is needed because the header write left the position at
        // 44.
        if (e->total % 4 != 0 && auWriterSeek(e->writer, 0, SEEK_END) >= 0) {
            static const uint8_t kZeros[4] = {};
            auWriterWrite(e->writer, kZeros, 4 - e->total % 4);
        }
    }
    free(e);
}

int pcmEncEncode(auEncoder_t *d, const auFrame_t *frame)
{
    PcmEncoder *e = pcmEncOf(d);
    if (frame == nullptr || frame->bytes == 0)
        return 0;
    // The first non-empty frame decides the format; those of later frames are not looked at.
    if (!e->started) {
        auSampleFormatCopy(&e->format, frame);
        OSI_LOGI("audio encoder format %d/%d/%u", frame->sample_format, frame->channel_count,
                 unsigned(frame->sample_rate));
        if (e->wav) {
            uint8_t h[kWavHeaderSize];
            wavHeader(h, e->format, 0);
            if (auWriterWrite(e->writer, h, sizeof(h)) != int(sizeof(h)))
                return -1;
        }
        // Not reached when the header write fails, so the destroy then leaves the writer alone.
        e->started = true;
    }
    int written = auWriterWrite(e->writer, reinterpret_cast<const void *>(frame->data), frame->bytes);
    // Writing nothing counts as failure. A short write is returned as it is, and only the bytes
    // really written enter the total.
    if (written <= 0)
        return -1;
    e->total += uint32_t(written);
    return written;
}

bool pcmEncSetParam(auEncoder_t *, int, const void *) { return false; }
bool pcmEncGetParam(auEncoder_t *, int, void *) { return false; }

const auEncoderOps_t kPcmEncoderOps = {pcmEncDestroy, pcmEncEncode, pcmEncSetParam, pcmEncGetParam};

auEncoder_t *newPcmEncoder(auWriter_t *writer, bool wav)
{
    if (writer == nullptr)
        return nullptr;
    auto *e = static_cast<PcmEncoder *>(calloc(1, sizeof(PcmEncoder)));
    if (e == nullptr)
        return nullptr;
    e->base.ops = &kPcmEncoderOps;
    e->writer = writer;
    e->wav = wav;
    return &e->base;
}

} // namespace

extern "C" auDecoder_t *auPcmDecoderCreate(auReader_t *reader)
{
    PcmDecoder *p = newPcmDecoder(reader, false);
    return p != nullptr ? &p->base : nullptr;
}

extern "C" auDecoder_t *auWavDecoderCreate(auReader_t *reader)
{
    // A seekable reader is rewound so that parsing meets the RIFF header; a pipe is read from
    // where it stands.
    if (auReaderIsSeekable(reader) && auReaderSeek(reader, 0, SEEK_SET) < 0)
        return nullptr;
    PcmDecoder *p = newPcmDecoder(reader, true);
    return p != nullptr ? &p->base : nullptr;
}

extern "C" auEncoder_t *auPcmEncoderCreate(auWriter_t *writer) { return newPcmEncoder(writer, false); }
extern "C" auEncoder_t *auWavEncoderCreate(auWriter_t *writer) { return newPcmEncoder(writer, true); }

extern "C" auDecoder_t *auDecoderCreate(auReader_t *reader, auStreamFormat_t format)
{
    switch (format) {
    case AUSTREAM_FORMAT_PCM:
        return auPcmDecoderCreate(reader);
    case AUSTREAM_FORMAT_WAVPCM:
        return auWavDecoderCreate(reader);
    case AUSTREAM_FORMAT_MP3:
        return auMp3DecoderCreate(reader);
    case AUSTREAM_FORMAT_AMRNB:
        return auAmrnbDecoderCreate(reader);
    case AUSTREAM_FORMAT_AMRWB:
        return auAmrwbDecoderCreate(reader);
    case AUSTREAM_FORMAT_SBC:
        return auSbcDecoderCreate(reader);
    default:
        OSI_LOGE("audio decoder: format %d not supported", int(format));
        return nullptr;
    }
}

extern "C" void auDecoderDelete(auDecoder_t *d)
{
    if (d != nullptr && d->ops->destroy != nullptr)
        d->ops->destroy(d);
}

extern "C" int auDecoderParse(auDecoder_t *d, auFrame_t *frame)
{
    if (d == nullptr || d->ops->parse == nullptr || frame == nullptr)
        return -1;
    return d->ops->parse(d, frame);
}

extern "C" int auDecoderDecode(auDecoder_t *d, auFrame_t *frame)
{
    if (d == nullptr || d->ops->decode == nullptr || frame == nullptr)
        return -1;
    return d->ops->decode(d, frame);
}

extern "C" bool auDecoderSeek(auDecoder_t *d, unsigned ms)
{
    return d != nullptr && d->ops->seek != nullptr && d->ops->seek(d, ms);
}

extern "C" bool auDecoderSetParam(auDecoder_t *d, int id, const void *val)
{
    return d != nullptr && d->ops->set_param != nullptr && d->ops->set_param(d, id, val);
}

extern "C" bool auDecoderGetParam(auDecoder_t *d, int id, void *val)
{
    return d != nullptr && d->ops->get_param != nullptr && d->ops->get_param(d, id, val);
}

extern "C" bool auDecoderSetMultiParams(auDecoder_t *d, const auDecoderParamSet_t *list)
{
    // The list ends at the entry with id 0.
    if (list == nullptr)
        return false;
    bool ok = true;
    // The call stands left of && so that every entry is applied even after one was refused; the
    // result is true only if all were accepted.
    for (; list->id != 0; list++)
        ok = auDecoderSetParam(d, list->id, list->val) && ok;
    return ok;
}

extern "C" auEncoder_t *auEncoderCreate(auWriter_t *writer, auStreamFormat_t format)
{
    switch (format) {
    case AUSTREAM_FORMAT_PCM:
        return auPcmEncoderCreate(writer);
    case AUSTREAM_FORMAT_WAVPCM:
        return auWavEncoderCreate(writer);
    case AUSTREAM_FORMAT_AMRNB:
        return auAmrnbEncoderCreate(writer);
    case AUSTREAM_FORMAT_AMRWB:
        return auAmrwbEncoderCreate(writer);
    default:
        OSI_LOGE("audio encoder: format %d not supported", int(format));
        return nullptr;
    }
}

extern "C" void auEncoderDelete(auEncoder_t *d)
{
    if (d != nullptr && d->ops->destroy != nullptr)
        d->ops->destroy(d);
}

extern "C" int auEncoderEncode(auEncoder_t *d, const auFrame_t *frame)
{
    // A null frame is passed on, unlike in auDecoderDecode; the PCM encoder answers it with 0.
    if (d == nullptr || d->ops->encode == nullptr)
        return -1;
    return d->ops->encode(d, frame);
}

extern "C" bool auEncoderSetParam(auEncoder_t *d, int id, const void *val)
{
    return d != nullptr && d->ops->set_param != nullptr && d->ops->set_param(d, id, val);
}

extern "C" bool auEncoderGetParam(auEncoder_t *d, int id, void *val)
{
    return d != nullptr && d->ops->get_param != nullptr && d->ops->get_param(d, id, val);
}

extern "C" bool auEncoderSetMultiParams(auEncoder_t *d, const auEncoderParamSet_t *list)
{
    if (list == nullptr)
        return false;
    bool ok = true;
    for (; list->id != 0; list++)
        ok = auEncoderSetParam(d, list->id, list->val) && ok;
    return ok;
}

// Rewrites both size fields from the file's real length, for a WAV file whose header does not
// match its data: 1000 bytes give 992 and 956. False means the file was too short, had another
// layout, or could not be read or written.
extern "C" bool auFixWavHeaderByDesc(int fd)
{
    struct stat st;
    if (vfs_fstat(fd, &st) != 0 || st.st_size < off_t(kWavHeaderSize))
        return false;
    uint8_t h[kWavHeaderSize];
    if (vfs_lseek(fd, 0, SEEK_SET) != 0 || vfs_read(fd, h, sizeof(h)) != ssize_t(sizeof(h)))
        return false;
    // Only the plain 44-byte layout is accepted, since the sizes are written at fixed offsets and
    // would damage a file with other chunks.
    if (memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVEfmt ", 8) != 0 || le32(h + 16) != 16 ||
        memcmp(h + 36, "data", 4) != 0)
        return false;
    uint32_t size = uint32_t(st.st_size);
    put32(h + 4, size - 8);
    put32(h + 40, size - kWavHeaderSize);
    if (vfs_lseek(fd, 0, SEEK_SET) != 0 || vfs_write(fd, h, sizeof(h)) != ssize_t(sizeof(h)))
        return false;
    // Pads to a multiple of 4 as pcmEncDestroy does. The sizes were taken before, so they leave
    // the padding out, and a failure here does not change the result.
    if (size % 4 != 0 && vfs_lseek(fd, 0, SEEK_END) >= 0) {
        static const uint8_t kZeros[4] = {};
        vfs_write(fd, kZeros, 4 - size % 4);
    }
    return true;
}
