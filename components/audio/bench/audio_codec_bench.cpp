/* Workloads of the codec benchmark: one file encoded from PCM or decoded to
 * PCM by our codecs, in memory. The script next to it runs each workload on
 * a file of N and of 2N seconds under the emulator's instruction log: the
 * difference is the host instructions for N seconds of audio.
 *   audio_codec_bench encode amrnb|amrwb|wav SECONDS OUT   (a speech-like signal)
 *   audio_codec_bench decode amrnb|amrwb|mp3|sbc|wav IN [RATE CHANNELS] */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "audio_codec.h"

/* What the codecs reach beyond themselves, which the workloads never use. */
extern "C" void osiTraceText(unsigned, const char *, ...) {}
extern "C" int vfs_open(const char *, int, ...) { return -1; }
extern "C" int vfs_close(int) { return -1; }
extern "C" ssize_t vfs_read(int, void *, size_t) { return -1; }
extern "C" ssize_t vfs_write(int, const void *, size_t) { return -1; }
extern "C" off_t vfs_lseek(int, off_t, int) { return -1; }
extern "C" int vfs_fstat(int, struct stat *) { return -1; }
extern "C" int osiPipeReadAll(osiPipe_t *, void *, unsigned, unsigned) { return -1; }
extern "C" int osiPipeWriteAll(osiPipe_t *, const void *, unsigned, unsigned) { return -1; }
extern "C" bool osiPipeIsEof(osiPipe_t *) { return true; }

namespace {

using Bytes = std::vector<uint8_t>;

// The reader interface has to stay the first member, because the callbacks cast its address back
// to MemReader. The bytes are borrowed and must outlive the reader.
struct MemReader {
    auReader_t base;
    const Bytes *data;
    size_t pos;
};

// Gives what is left when less than size remains: a request for 4096 bytes with 100 left returns
// 100, and the next one returns 0.
int memRead(auReader_t *d, void *buf, unsigned size)
{
    auto *r = reinterpret_cast<MemReader *>(d);
    size_t left = r->pos < r->data->size() ? r->data->size() - r->pos : 0;
    size_t n = size < left ? size : left;
    memcpy(buf, r->data->data() + r->pos, n);
    r->pos += n;
    return int(n);
}

// Any whence other than SEEK_SET and SEEK_CUR counts from the end. The new position is not limited
// to the data; memRead and memEof treat one beyond it as the end.
int memSeek(auReader_t *d, int offset, int whence)
{
    auto *r = reinterpret_cast<MemReader *>(d);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? long(r->pos) : long(r->data->size());
    r->pos = size_t(base + offset);
    return int(r->pos);
}

// Turns true as soon as the last byte is taken, without needing a failed read first as feof does.
bool memEof(auReader_t *d)
{
    auto *r = reinterpret_cast<MemReader *>(d);
    return r->pos >= r->data->size();
}

const auReaderOps_t kReaderOps = {nullptr, memRead, memSeek, memEof};

// As in MemReader, the interface comes first for the cast. The file belongs to encode, which opens
// and closes it.
struct FileWriter {
    auWriter_t base;
    FILE *f;
};

// Items of one byte make fwrite's result a byte count, so a short write shows as a number below
// size.
int fileWrite(auWriter_t *d, const void *buf, unsigned size)
{
    return int(fwrite(buf, 1, size, reinterpret_cast<FileWriter *>(d)->f));
}

const auWriterOps_t kWriterOps = {nullptr, fileWrite, nullptr};

// An unlisted name becomes the unknown format; the callers then rely on the codec's constructor
// giving null.
auStreamFormat_t formatOf(const std::string &name)
{
    return name == "amrnb" ? AUSTREAM_FORMAT_AMRNB
           : name == "amrwb" ? AUSTREAM_FORMAT_AMRWB
           : name == "mp3"   ? AUSTREAM_FORMAT_MP3
           : name == "sbc"   ? AUSTREAM_FORMAT_SBC
           : name == "wav"   ? AUSTREAM_FORMAT_WAVPCM
                             : AUSTREAM_FORMAT_UNKNOWN;
}

int encode(const std::string &name, unsigned seconds, const char *out)
{
    auStreamFormat_t format = formatOf(name);
    uint32_t rate = format == AUSTREAM_FORMAT_AMRWB ? 16000 : 8000;
    FILE *f = fopen(out, "wb");
    if (f == nullptr)
        return 1;
    FileWriter w{{&kWriterOps}, f};
    auEncoder_t *e = auEncoderCreate(&w.base, format);
    if (e == nullptr)
        return 1;
    // 20 ms of sound: 160 samples at 8000 Hz, 320 at 16000 Hz. That is exactly one AMR frame, so
    // the AMR encoders hold nothing over between calls.
    std::vector<int16_t> block(rate / 50);
    for (unsigned i = 0; i < seconds * 50; i++) {
        for (size_t k = 0; k < block.size(); k++) {
            // Time comes from the sample's index in the whole signal, so the tones run on without
            // a jump from block to block.
            double t = double(i * block.size() + k) / rate;
            // The two sines together stay within 6000 * 1.5 = 9000, so the cast to 16 bits cannot
            // overflow.
            block[k] = int16_t(6000 * (sin(2 * M_PI * 310 * t) + 0.5 * sin(2 * M_PI * 1230 * t)));
        }
        auFrame_t fr = {};
        fr.channel_count = 1;
        fr.sample_rate = rate;
        fr.data = uintptr_t(block.data());
        fr.bytes = uint32_t(block.size() * 2);
        if (auEncoderEncode(e, &fr) < 0)
            return 1;
    }
    // The encoder goes first, as it holds a pointer to the writer and through it to the file.
    auEncoderDelete(e);
    fclose(f);
    return 0;
}

// Prints the number of PCM bytes decoded. Success needs at least one byte, so a stream that parses
// but yields no sound counts as a failure.
int decode(const std::string &name, const char *in, uint32_t rate, uint8_t channels)
{
    Bytes data;
    FILE *f = fopen(in, "rb");
    if (f == nullptr)
        return 1;
    uint8_t buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
        data.insert(data.end(), buf, buf + got);
    fclose(f);
    MemReader r{{&kReaderOps}, &data, 0};
    auDecoder_t *d = auDecoderCreate(&r.base, formatOf(name));
    if (d == nullptr)
        return 1;
    // Passed before parsing, for input whose format the caller has to supply. A rate of 0 means
    // none was given.
    if (rate != 0) {
        auFrame_t param = {};
        param.channel_count = channels;
        param.sample_rate = rate;
        auDecoderSetParam(d, AU_DEC_PARAM_FORMAT, &param);
    }
    auFrame_t fr = {};
    int parsed = 0;
    // A result of 0 asks for another call. The AMR parser drops one byte per failed call, so 100
    // calls get past at most 99 stray bytes before the magic; a negative result leaves the loop at
    // once.
    for (int i = 0; i < 100 && (parsed = auDecoderParse(d, &fr)) == 0; i++) {
    }
    if (parsed != 1)
        return 1;
    unsigned long bytes = 0;
    for (;;) {
        int n = auDecoderDecode(d, &fr);
        if (n < 0)
            return 1;
        // Zero bytes alone do not end the stream: a decoder also returns 0 after skipping bad
        // input. Only the end flag stops the loop.
        if (n == 0 && (fr.flags & AUFRAME_FLAG_END) != 0)
            break;
        bytes += unsigned(n);
    }
    auDecoderDelete(d);
    printf("%lu\n", bytes);
    return bytes > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "encode") == 0)
        return encode(argv[2], unsigned(atoi(argv[3])), argv[4]);
    // Rate and channels count only as a pair; a rate given alone is ignored.
    if (argc >= 4 && strcmp(argv[1], "decode") == 0)
        return decode(argv[2], argv[3], argc >= 6 ? uint32_t(atoi(argv[4])) : 0, argc >= 6 ? uint8_t(atoi(argv[5])) : 0);
    fprintf(stderr, "usage: audio_codec_bench encode FORMAT SECONDS OUT | decode FORMAT IN [RATE CHANNELS]\n");
    return 2;
}
