/* MP3 streams: an ID3v2 tag at the start and ID3v1 ("TAG", "TAG+") blocks
 * at the end are stepped over, frames are found and decoded by the MP3
 * frame decoder (mp3dec.h), and seeks go back to the nearest frame whose
 * position was seen. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'M', 'P', '3')

#include "codec_lib_common.h"
#include "mp3dec.h"

namespace {

using namespace audio::codec;

// Turns an MP3 byte stream into 16-bit PCM behind the common decoder interface. Parsing comes
// first: it steps over the leading tag, finds the first frame and sizes the output buffer from it.
// Each decode call then searches the read buffer, refills it when needed and hands out one frame
// or none. Decoding consumes the buffer, advances the running sample stamp and records where
// frames were met; a seek puts buffer and stamp back to such a record. Before the first parse the
// output has no room, so decoding skips the frames it finds.
constexpr unsigned kBlock = 4096;
constexpr unsigned kExamine = 2304;
constexpr unsigned kHistory = 16;
constexpr unsigned kId3v1 = 128;
constexpr unsigned kId3v1Ext = 227;

// The tag state must stay 0, because the constructor's calloc is what selects it.
enum auMp3DecParseStatus_t { MP3_DEC_PARSE_ID3 = 0, MP3_DEC_PARSE_DATAFRAME = 1 };

// stamp counts samples per channel from the start of the audio, and pos is the buffer's file
// position noted when that frame was decoded.
struct SeekPoint {
    uint64_t stamp;
    uint32_t pos;
};

struct Mp3Decoder {
    // Must stay the first member: mp3Of casts the base pointer straight to the whole object.
    auDecoder_t base;
    auReader_t *reader;
    auFrame_t frame;
    auReadBuf_t rb;
    mp3dec_t mp3;
    int16_t *out;
    unsigned outSamples; /* samples per channel the output holds */
    unsigned outChannels;
    SeekPoint history[kHistory];
    unsigned historyCount;
    uint64_t skip;
    bool firstFrame;
    uint32_t id3v1Bytes;
    auMp3DecParseStatus_t state;
    // The longest frame the header tables allow is 2881 bytes (MPEG-2.5 layer II, 160 kbit/s, 8000
    // Hz, padded: 144 * 160000 / 8000 + 1), so a full block can hold any frame whole.
    uint8_t in[kBlock];
};

Mp3Decoder *mp3Of(auDecoder_t *d) { return reinterpret_cast<Mp3Decoder *>(d); }

// The reader is only borrowed and stays open. out is still null if no parse got as far as
// allocating it, which free accepts.
void mp3Destroy(auDecoder_t *d)
{
    Mp3Decoder *m = mp3Of(d);
    mp3dec_exit(&m->mp3);
    free(m->out);
    free(m);
}

/* Ordered by stamp; the smallest goes when full. */
void remember(Mp3Decoder *m, uint64_t stamp, uint32_t pos)
{
    for (unsigned i = 0; i < m->historyCount; i++) {
        if (m->history[i].stamp == stamp)
            return;
    }
    // Decoding adds a point for each new frame, so after 20 frames of 1152 samples the history
    // covers stamps 4608 to 21888.
    if (m->historyCount == kHistory) {
        memmove(m->history, m->history + 1, sizeof(SeekPoint) * (kHistory - 1));
        m->historyCount--;
    }
    // Insertion from the back keeps the order mp3Seek relies on; a stamp larger than the rest, the
    // usual case, moves nothing.
    unsigned at = m->historyCount;
    while (at > 0 && m->history[at - 1].stamp > stamp) {
        m->history[at] = m->history[at - 1];
        at--;
    }
    m->history[at] = {stamp, pos};
    m->historyCount++;
}

// Returns 1 once the audio's bounds are set, 0 while the ten bytes of a tag header are not there
// yet, and -1 on failure. The state changes only on success, so a later parse call tries again
// from here.
int parseId3(Mp3Decoder *m, auFrame_t *frame)
{
    unsigned held = auReadBufFetch(&m->rb, m->reader, 10);
    if (held < 10) {
        OSI_LOGD("audio parse_no_output ");
        frame->flags = auReaderIsEof(m->reader) ? AUFRAME_FLAG_END : 0;
        return 0;
    }
    const uint8_t *p = m->rb.buf + m->rb.pos;
    uint32_t start = 0;
    // The tag size is stored with 7 bits per byte and leaves out its own 10-byte header. Size
    // bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the audio starts at 267.
    if (memcmp(p, "ID3", 3) == 0)
        start = 10 + (uint32_t(p[6] & 0x7F) << 21 | uint32_t(p[7] & 0x7F) << 14 | uint32_t(p[8] & 0x7F) << 7 |
                      uint32_t(p[9] & 0x7F));
    m->rb.data_start = start;
    if (auReaderIsSeekable(m->reader)) {
        int size = auReaderSeek(m->reader, 0, SEEK_END);
        if (size < 0 || uint32_t(size) < start)
            return -1;
        uint8_t tag[4];
        // The blocks are looked for from the end backwards, "TAG+" only in front of a "TAG". In a
        // 10000-byte file data_end becomes 9872 with the first alone and 9645 with both. The size
        // checks leave at least one byte between the tags.
        if (start + kId3v1 < uint32_t(size) && auReaderReadAt(m->reader, size - int(kId3v1), tag, 3) == 3 &&
            memcmp(tag, "TAG", 3) == 0) {
            m->id3v1Bytes += kId3v1;
            m->rb.data_end = uint32_t(size) - kId3v1;
            if (start + kId3v1 + kId3v1Ext < uint32_t(size) &&
                auReaderReadAt(m->reader, size - int(kId3v1 + kId3v1Ext), tag, 4) == 4 && memcmp(tag, "TAG+", 4) == 0) {
                m->id3v1Bytes += kId3v1Ext;
                m->rb.data_end = uint32_t(size) - kId3v1 - kId3v1Ext;
            }
        }
        // Finding the size moved the reader to the end, so both the reader and the buffer have to
        // be set to the first byte after the tag.
        if (auReaderSeek(m->reader, int(start), SEEK_SET) < 0)
            return -1;
        auReadBufReset(&m->rb, start);
    } else if (start > 0 && !auReadBufSkip(&m->rb, m->reader, start)) {
        return -1;
    }
    m->state = MP3_DEC_PARSE_DATAFRAME;
    return 1;
}

// Passing no output buffer makes the frame search read headers only, so the library's decoding
// state is untouched and the first frame is still there for mp3Decode.
int mp3Parse(auDecoder_t *d, auFrame_t *frame)
{
    Mp3Decoder *m = mp3Of(d);
    if (m->state == MP3_DEC_PARSE_ID3) {
        int r = parseId3(m, frame);
        if (r <= 0)
            return r;
    }
    mp3dec_frame_info_t info;
    int samples = 0;
    if (auReaderIsSeekable(m->reader)) {
        uint32_t span = m->rb.data_end - m->rb.data_start;
        unsigned held = auReadBufFetch(&m->rb, m->reader, span < kBlock ? span : kBlock);
        samples = mp3dec_decode_frame(&m->mp3, m->rb.buf + m->rb.pos, int(held < kExamine ? held : kExamine), nullptr,
                                      &info);
        // Rewinding lets decoding start at the first audio byte again, whatever the search
        // fetched.
        if (samples > 0) {
            auReaderSeek(m->reader, int(m->rb.data_start), SEEK_SET);
            auReadBufReset(&m->rb, m->rb.data_start);
        }
    } else {
        unsigned held = auReadBufFetch(&m->rb, m->reader, kBlock);
        bool atEnd = auReaderIsEof(m->reader);
        if (held == 0 && !atEnd) {
            frame->flags = 0;
            return 0;
        }
        samples = mp3dec_decode_frame(&m->mp3, m->rb.buf + m->rb.pos, int(held), nullptr, &info);
        // A stream that cannot rewind gets more chances: a partly filled block asks for more data,
        // and only a full block without a frame counts as not MP3.
        if (samples <= 0) {
            if (atEnd) {
                frame->flags = AUFRAME_FLAG_END;
                return 0;
            }
            if (held < kBlock) {
                frame->flags = 0;
                return 0;
            }
        }
    }
    if (samples <= 0) {
        OSI_LOGE("audio mp3 decoder: no frame found");
        return -1;
    }
    m->firstFrame = true;
    m->skip = 0;
    m->frame.sample_format = AUSAMPLE_FORMAT_S16;
    m->frame.channel_count = uint8_t(info.channels);
    m->frame.sample_rate = uint32_t(info.hz);
    m->frame.sample_stamp = 0;
    // A repeated parse would otherwise leak the earlier buffer. The first frame fixes the
    // capacity, for example 1152 * 2 * 2 = 4608 bytes for stereo, and decodeFound checks later
    // frames against it.
    free(m->out);
    m->outSamples = unsigned(samples);
    m->outChannels = unsigned(info.channels);
    m->out = static_cast<int16_t *>(malloc(size_t(samples) * info.channels * 2));
    if (m->out == nullptr)
        return -1;
    auSampleFormatCopy(frame, &m->frame);
    frame->flags = 1;
    return 1;
}

int decodeFound(Mp3Decoder *m, auFrame_t *frame, unsigned held)
{
    mp3dec_frame_info_t info;
    const uint8_t *p = m->rb.buf + m->rb.pos;
    int samples = mp3dec_decode_frame(&m->mp3, p, int(held), nullptr, &info);
    /* A frame needing more room than the first one gave is skipped. */
    if (unsigned(samples) > m->outSamples || unsigned(info.channels) != m->outChannels) {
        OSI_LOGW("mp3 decoder skip frame of %d samples, %d channels", samples, info.channels);
        auReadBufSkip(&m->rb, m->reader, unsigned(info.frame_bytes));
        noFrame(frame, m->frame, false);
        return 0;
    }
    /* The frame lies at or after the block's start: a seek there finds it. */
    uint32_t blockPos = m->rb.file_pos;
    samples = mp3dec_decode_frame(&m->mp3, p, int(held), m->out, &info);
    // The first frame after a parse or seek may need data from frames the library was never fed,
    // as layer III frames can borrow bits from earlier ones. A refusal there becomes silence of
    // full length, which keeps the stamps in step; later on it is an error.
    if (samples < 0) {
        if (!m->firstFrame)
            return -1;
        samples = int(m->outSamples);
        memset(m->out, 0, m->outSamples * m->outChannels * 2);
    }
    if (samples == 0) {
        auReadBufSkip(&m->rb, m->reader, unsigned(info.frame_bytes));
        noFrame(frame, m->frame, false);
        return 0;
    }
    m->firstFrame = false;
    // blockPos was read before the frame is skipped and the stamp has not advanced yet, so the two
    // belong together. Changing that order would store a false seek point.
    remember(m, m->frame.sample_stamp, blockPos);
    auReadBufSkip(&m->rb, m->reader, unsigned(info.frame_bytes));
    // After a seek to sample 5000 from a point at 4608, 392 samples are cut and a stereo frame of
    // 1152 yields 760 * 4 = 3040 bytes. A distance of a whole frame or more is dropped, and the
    // frame is played in full.
    unsigned skip = m->skip < uint64_t(samples) ? unsigned(m->skip) : 0;
    m->skip = 0;
    auSampleFormatCopy(frame, &m->frame);
    frame->sample_stamp = m->frame.sample_stamp;
    // The PCM stays in the decoder's own buffer, so it must be used before the next decode
    // overwrites it.
    frame->data = uintptr_t(m->out + skip * m->outChannels);
    frame->bytes = (unsigned(samples) - skip) * m->outChannels * 2;
    frame->flags = 0;
    m->frame.sample_stamp += unsigned(samples);
    return int(frame->bytes);
}

int mp3Decode(auDecoder_t *d, auFrame_t *frame)
{
    Mp3Decoder *m = mp3Of(d);
    mp3dec_frame_info_t info;
    unsigned held = m->rb.size - m->rb.pos;
    // Bytes already held are tried first, which saves a fetch when they contain a whole frame; a
    // header alone takes 4 bytes.
    if (held > 3 && mp3dec_decode_frame(&m->mp3, m->rb.buf + m->rb.pos, int(held), nullptr, &info) > 0)
        return decodeFound(m, frame, held);
    unsigned before = held;
    held = auReadBufFetch(&m->rb, m->reader, kBlock);
    bool atEnd = auReaderIsEof(m->reader) || m->rb.file_pos + held >= m->rb.data_end;
    if (held == before && auReaderIsSeekable(m->reader))
        atEnd = true; /* only the ID3v1 bytes are left, which are never fed */
    if (held < kExamine && !atEnd) {
        noFrame(frame, m->frame, false);
        return 0;
    }
    int samples = mp3dec_decode_frame(&m->mp3, m->rb.buf + m->rb.pos, int(held), nullptr, &info);
    if (samples > 0)
        return decodeFound(m, frame, held);
    // With 700 bytes left and a 626-byte frame starting at 200, the search reports 200 and those
    // go first. On the next call the cut-off frame lies at 0, the search reports 0, and the
    // remaining 500 bytes are dropped, which ends the stream.
    unsigned drop = info.frame_bytes > 0 && unsigned(info.frame_bytes) <= held ? unsigned(info.frame_bytes) : held;
    if (drop > 0) {
        OSI_LOGW("mp3 decoder skip error frame bytes %d", int(drop));
        auReadBufSkip(&m->rb, m->reader, drop);
    }
    noFrame(frame, m->frame, atEnd && (drop >= held || held == 0));
    return 0;
}

bool mp3Seek(auDecoder_t *d, unsigned ms)
{
    Mp3Decoder *m = mp3Of(d);
    if (!auReaderIsSeekable(m->reader) || m->frame.sample_rate == 0)
        return false;
    // Rounded to the nearest sample: 1 ms at 44100 Hz gives 44.
    uint64_t target = (uint64_t(ms) * m->frame.sample_rate + 500) / 1000;
    const SeekPoint *best = nullptr;
    // Stamps ascend, so the last match is the nearest point at or before the target.
    for (unsigned i = 0; i < m->historyCount; i++) {
        if (m->history[i].stamp <= target)
            best = &m->history[i];
    }
    if (best == nullptr)
        return true;
    if (auReaderSeek(m->reader, int(best->pos), SEEK_SET) < 0)
        return false;
    // The buffered bytes belong to the old position and must go along with the reader's move.
    // Reinitialising the decoder below likewise clears what the library kept from earlier frames.
    auReadBufReset(&m->rb, best->pos);
    m->skip = target - best->stamp;
    m->firstFrame = true;
    mp3dec_init(&m->mp3);
    m->frame.sample_stamp = best->stamp;
    return true;
}

bool mp3SetParam(auDecoder_t *, int, const void *) { return false; }
bool mp3GetParam(auDecoder_t *d, int id, void *val) { return getFormat(mp3Of(d)->frame, id, val); }

const auDecoderOps_t kMp3DecoderOps = {mp3Destroy, mp3Decode, mp3Seek, mp3SetParam, mp3GetParam, mp3Parse};

} // namespace

extern "C" auDecoder_t *auMp3DecoderCreate(auReader_t *reader)
{
    if (reader == nullptr)
        return nullptr;
    // Zeroed memory is relied on: a null library handle makes mp3dec_init create one instead of
    // resetting it, and the tag state, the empty history and the null output all start from it.
    auto *m = static_cast<Mp3Decoder *>(calloc(1, sizeof(Mp3Decoder)));
    if (m == nullptr)
        return nullptr;
    if (!mp3dec_init(&m->mp3)) {
        free(m);
        return nullptr;
    }
    m->base.ops = &kMp3DecoderOps;
    m->reader = reader;
    auInitSampleFormat(&m->frame);
    auReadBufInit(&m->rb, m->in);
    return &m->base;
}
