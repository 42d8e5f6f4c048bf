/* The codecs against independent tools: what our AMR encoders write
 * decodes in ffmpeg's own AMR decoders (not opencore-amr) and in sox to
 * PCM near the input; what ours decode (AMR files, SBC files made by
 * sbcenc) matches ffmpeg's and sbcdec's PCM; our WAV files are read by
 * sox. Plus the framing rules of the WAV, PCM and AMR wrappers. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_codec.h"
#include "sim_harness.h"
#include "sim_test_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pcm = std::vector<int16_t>;

/* A seekable reader over host memory. */
struct MemReader {
    auReader_t base;
    const Bytes *data;
    size_t pos;
};

int memRead(auReader_t *d, void *buf, unsigned size)
{
    auto *r = reinterpret_cast<MemReader *>(d);
    size_t n = std::min<size_t>(size, r->data->size() - std::min(r->pos, r->data->size()));
    memcpy(buf, r->data->data() + r->pos, n);
    r->pos += n;
    return int(n);
}

int memSeek(auReader_t *d, int offset, int whence)
{
    auto *r = reinterpret_cast<MemReader *>(d);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? long(r->pos) : long(r->data->size());
    if (base + offset < 0)
        return -1;
    r->pos = size_t(base + offset);
    return int(r->pos);
}

bool memEof(auReader_t *d)
{
    auto *r = reinterpret_cast<MemReader *>(d);
    return r->pos >= r->data->size();
}

const auReaderOps_t kMemReaderOps = {nullptr, memRead, memSeek, memEof};

/* A writer into host memory, seekable or not. */
struct MemWriter {
    auWriter_t base;
    Bytes *data;
    size_t pos;
};

int memWrite(auWriter_t *d, const void *buf, unsigned size)
{
    sim::HostAllocScope host;
    auto *w = reinterpret_cast<MemWriter *>(d);
    if (w->data->size() < w->pos + size)
        w->data->resize(w->pos + size);
    memcpy(w->data->data() + w->pos, buf, size);
    w->pos += size;
    return int(size);
}

int memWriterSeek(auWriter_t *d, int offset, int whence)
{
    auto *w = reinterpret_cast<MemWriter *>(d);
    long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? long(w->pos) : long(w->data->size());
    w->pos = size_t(base + offset);
    return int(w->pos);
}

const auWriterOps_t kMemWriterOps = {nullptr, memWrite, memWriterSeek};
const auWriterOps_t kPipeLikeWriterOps = {nullptr, memWrite, nullptr};

Pcm speechLike(uint32_t rate, uint32_t ms)
{
    Pcm s(size_t(rate) * ms / 1000);
    for (size_t i = 0; i < s.size(); i++) {
        double t = double(i) / rate;
        double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        double v = std::sin(2 * M_PI * 310 * t) + 0.6 * std::sin(2 * M_PI * 720 * t) + 0.3 * std::sin(2 * M_PI * 1230 * t);
        s[i] = int16_t(6000 * env * v);
    }
    return s;
}

/* Signal-to-noise ratio of `got` against `ref` in dB, over the common
 * length after `skip` samples, at the lag (0..maxLag) that fits best:
 * codecs delay their output by a few samples. */
double snr(const Pcm &ref, const Pcm &got, size_t skip = 0, size_t maxLag = 0)
{
    auto measure = [&](size_t lag, size_t end) {
        double sig = 0, noise = 0;
        for (size_t i = skip; i < end && i < ref.size() && i + lag < got.size(); i++) {
            double e = double(got[i + lag]) - ref[i];
            sig += double(ref[i]) * ref[i];
            noise += e * e;
        }
        return sig == 0 ? -1e9 : noise == 0 ? 200.0 : 10 * std::log10(sig / noise);
    };
    /* The lag is found on a window, the ratio measured over everything. */
    size_t best = 0;
    double bestSnr = -1e9;
    for (size_t lag = 0; lag <= maxLag; lag++) {
        double v = measure(lag, skip + 4000);
        if (v > bestSnr)
            bestSnr = v, best = lag;
    }
    return measure(best, SIZE_MAX);
}

std::string tempPath(const std::string &name)
{
    return std::string(::testing::TempDir()) + "audio_codec_test_" + std::to_string(getpid()) + "_" + name;
}

void writeFile(const std::string &path, const void *data, size_t size)
{
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char *>(data), std::streamsize(size));
}

Bytes readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Pcm asPcm(const Bytes &b)
{
    Pcm p(b.size() / 2);
    memcpy(p.data(), b.data(), p.size() * 2);
    return p;
}

bool run(const std::string &command)
{
    int rc = system(("(" + command + ") >/dev/null 2>&1").c_str());
    return rc == 0;
}

/* The tools the cross-checks need are peers of the set-up (a skip for a
 * developer without them, a failure under ./test.sh). */
#define REQUIRE_TOOL(name)                                                                                          \
    do {                                                                                                            \
        if (!run(std::string("command -v ") + (name)))                                                              \
            SIM_PEER_MISSING("no " << (name) << " on this machine");                                                \
    } while (0)

/* Encodes `pcm` with our encoder of `format` (inside the firmware). */
Bytes encode(auStreamFormat_t format, const Pcm &pcm, uint32_t rate, uint8_t channels = 1)
{
    Bytes out;
    sim::runFirmware([&] {
        MemWriter w{{&kMemWriterOps}, &out, 0};
        auEncoder_t *e = auEncoderCreate(&w.base, format);
        ASSERT_NE(e, nullptr);
        const size_t piece = 500; /* not a multiple of any codec block */
        for (size_t at = 0; at < pcm.size(); at += piece) {
            auFrame_t f = {};
            f.channel_count = channels;
            f.sample_rate = rate;
            f.data = uintptr_t(pcm.data() + at);
            f.bytes = uint32_t(std::min(piece, pcm.size() - at) * 2);
            ASSERT_GE(auEncoderEncode(e, &f), 0);
        }
        auEncoderDelete(e);
    });
    return out;
}

struct Decoded {
    int parse = 0;
    auFrame_t format = {};
    Pcm pcm;
    bool ended = false;
};

/* Decodes `data` with our decoder of `format` to its end. */
Decoded decode(auStreamFormat_t format, const Bytes &data, const auFrame_t *param = nullptr)
{
    Decoded out;
    sim::runFirmware([&] {
        MemReader r{{&kMemReaderOps}, &data, 0};
        auDecoder_t *d = auDecoderCreate(&r.base, format);
        ASSERT_NE(d, nullptr);
        if (param != nullptr) {
            ASSERT_TRUE(auDecoderSetParam(d, AU_DEC_PARAM_FORMAT, param));
        }
        auFrame_t f = {};
        for (int i = 0; i < 1000 && (out.parse = auDecoderParse(d, &f)) == 0; i++) {
        }
        out.format = f;
        if (out.parse != 1) {
            auDecoderDelete(d);
            return;
        }
        for (int i = 0; i < 1000000; i++) {
            int n = auDecoderDecode(d, &f);
            if (n < 0)
                break;
            if (n == 0) {
                if (f.flags & AUFRAME_FLAG_END) {
                    out.ended = true;
                    break;
                }
                continue;
            }
            sim::HostAllocScope host;
            const auto *p = reinterpret_cast<const int16_t *>(f.data);
            out.pcm.insert(out.pcm.end(), p, p + n / 2);
        }
        auDecoderDelete(d);
    });
    return out;
}

struct AmrCase {
    auStreamFormat_t format;
    uint32_t rate;
    const char *suffix;
    const char *ffmpegDecoder;
    double minSnrToInput; /* the codec's own loss */
};

/* Our encoders' files decode in ffmpeg's own AMR decoders and in sox near
 * the input; ours decode the same files to ffmpeg's PCM. */
TEST(AudioCodec, AmrAgainstFfmpegAndSox)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("sox");
    const AmrCase cases[] = {
        {AUSTREAM_FORMAT_AMRNB, 8000, "amr", "amrnb", 5.0},
        {AUSTREAM_FORMAT_AMRWB, 16000, "awb", "amrwb", 5.0},
    };
    for (const AmrCase &c : cases) {
        SCOPED_TRACE(c.suffix);
        Pcm input = speechLike(c.rate, 2000);
        Bytes file = encode(c.format, input, c.rate);
        ASSERT_GT(file.size(), 9u);
        std::string path = tempPath(std::string("ours.") + c.suffix);
        std::string ffOut = tempPath(std::string(c.suffix) + "_ffmpeg.raw");
        std::string soxOut = tempPath(std::string(c.suffix) + "_sox.raw");
        writeFile(path, file.data(), file.size());
        ASSERT_TRUE(run("ffmpeg -y -v error -c:a " + std::string(c.ffmpegDecoder) + " -i " + path +
                        " -f s16le -ac 1 -ar " + std::to_string(c.rate) + " " + ffOut));
        Pcm ff = asPcm(readFile(ffOut));
        /* Each full block of input is one frame of output. */
        EXPECT_EQ(ff.size(), input.size() / (c.rate / 50) * (c.rate / 50));
        double toInput = snr(input, ff, c.rate / 10, 400);
        EXPECT_GT(toInput, c.minSnrToInput);
        ASSERT_TRUE(run("sox -t " + std::string(c.suffix == std::string("amr") ? "amr-nb" : "amr-wb") + " " + path +
                        " -t raw -e signed -b 16 -c 1 " + soxOut));
        Pcm sx = asPcm(readFile(soxOut));
        EXPECT_GT(snr(input, sx, c.rate / 10, 400), c.minSnrToInput);

        Decoded ours = decode(c.format, file);
        EXPECT_EQ(ours.parse, 1);
        EXPECT_EQ(ours.format.sample_rate, c.rate);
        EXPECT_TRUE(ours.ended);
        EXPECT_EQ(ours.pcm.size(), ff.size());
        /* ffmpeg's decoders are independent floating-point ones. */
        EXPECT_GT(snr(ff, ours.pcm), 20.0);
        printf("%s: ffmpeg vs input %.1f dB, sox vs input %.1f dB, ours vs ffmpeg %.1f dB\n", c.suffix, toInput,
               snr(input, sx, c.rate / 10, 400), snr(ff, ours.pcm));
        remove(path.c_str());
        remove(ffOut.c_str());
        remove(soxOut.c_str());
    }
}

/* SBC files made by sbcenc decode in ours to sbcdec's and ffmpeg's PCM. */
TEST(AudioCodec, SbcAgainstSbcdecAndFfmpeg)
{
    REQUIRE_TOOL("sbcenc");
    REQUIRE_TOOL("sbcdec");
    REQUIRE_TOOL("ffmpeg");
    const struct {
        uint32_t rate;
        uint8_t channels;
    } cases[] = {{44100, 2}, {16000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        Pcm mono = speechLike(c.rate, 1000);
        Pcm input;
        for (int16_t s : mono) {
            for (int ch = 0; ch < c.channels; ch++)
                input.push_back(int16_t(ch == 0 ? s : s / 2));
        }
        std::string au = tempPath("in.au");
        std::string sbc = tempPath("in.sbc");
        std::string dec = tempPath("sbcdec.au");
        std::string ffOut = tempPath("sbc_ffmpeg.raw");
        /* sbcenc reads Sun audio: a 24-byte big-endian head, big-endian PCM. */
        Bytes file = {'.', 's', 'n', 'd'};
        auto be32 = [&file](uint32_t v) {
            for (int i = 3; i >= 0; i--)
                file.push_back(uint8_t(v >> (8 * i)));
        };
        be32(24), be32(uint32_t(input.size() * 2)), be32(3), be32(c.rate), be32(c.channels);
        for (int16_t s : input)
            file.push_back(uint8_t(uint16_t(s) >> 8)), file.push_back(uint8_t(s));
        writeFile(au, file.data(), file.size());
        ASSERT_TRUE(run("sbcenc -s 8 -b 16 " + au + " > " + sbc));
        ASSERT_TRUE(run("sbcdec -f " + dec + " " + sbc));
        ASSERT_TRUE(run("ffmpeg -y -v error -f sbc -i " + sbc + " -f s16le " + ffOut));
        Bytes decAu = readFile(dec);
        ASSERT_GT(decAu.size(), 24u);
        uint32_t head = uint32_t(decAu[4]) << 24 | uint32_t(decAu[5]) << 16 | uint32_t(decAu[6]) << 8 | decAu[7];
        Pcm ref;
        for (size_t i = head; i + 1 < decAu.size(); i += 2)
            ref.push_back(int16_t(uint16_t(decAu[i] << 8 | decAu[i + 1])));
        Pcm ff = asPcm(readFile(ffOut));

        auFrame_t param = {};
        param.channel_count = c.channels;
        param.sample_rate = c.rate;
        Decoded ours = decode(AUSTREAM_FORMAT_SBC, readFile(sbc), &param);
        EXPECT_TRUE(ours.ended);
        EXPECT_EQ(ours.pcm, ref);
        EXPECT_EQ(ours.pcm.size(), ff.size());
        EXPECT_GT(snr(ff, ours.pcm), 60.0);
        EXPECT_GT(snr(input, ours.pcm, 0, 200), 15.0);
        for (const std::string &p : {au, sbc, dec, ffOut})
            remove(p.c_str());
    }
}

/* MP3 files made by lame (with an ID3v2 tag in front and an ID3v1 block
 * at the end) decode in ours to ffmpeg's PCM. */
TEST(AudioCodec, Mp3AgainstFfmpeg)
{
    REQUIRE_TOOL("lame");
    REQUIRE_TOOL("ffmpeg");
    const struct {
        uint32_t rate;
        uint8_t channels;
        const char *options;
    } cases[] = {{44100, 2, "-b 128"}, {16000, 1, "-b 32"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        Pcm mono = speechLike(c.rate, 1500);
        Pcm input;
        for (int16_t s : mono) {
            for (int ch = 0; ch < c.channels; ch++)
                input.push_back(s);
        }
        std::string raw = tempPath("mp3_in.raw");
        std::string mp3 = tempPath("in.mp3");
        std::string ffOut = tempPath("mp3_ffmpeg.raw");
        writeFile(raw, input.data(), input.size() * 2);
        ASSERT_TRUE(run("lame --quiet -r -s " + std::to_string(c.rate / 1000.0) + " --bitwidth 16 --signed --little-endian " +
                        (c.channels == 1 ? "-m m " : "-m j ") + c.options +
                        " --tt title --ta artist --add-id3v2 --pad-id3v2-size 1024 " + raw + " " + mp3));
        ASSERT_TRUE(run("ffmpeg -y -v error -c:a mp3 -i " + mp3 + " -f s16le " + ffOut));
        Bytes file = readFile(mp3);
        /* The ID3v2 tag announces its size; the file ends in "TAG". */
        ASSERT_GT(file.size(), 1034u + 128u);
        EXPECT_EQ(memcmp(file.data(), "ID3", 3), 0);
        EXPECT_EQ(memcmp(file.data() + file.size() - 128, "TAG", 3), 0);
        Pcm ff = asPcm(readFile(ffOut));
        Decoded ours = decode(AUSTREAM_FORMAT_MP3, file);
        EXPECT_EQ(ours.parse, 1);
        EXPECT_EQ(ours.format.channel_count, c.channels);
        EXPECT_EQ(ours.format.sample_rate, c.rate);
        EXPECT_TRUE(ours.ended);
        /* ffmpeg drops the encoder's delay and its info frame; ours plays
         * every frame, one frame behind the library's look-ahead: compare at
         * the best lag. */
        double match = snr(ff, ours.pcm, 0, 8000);
        EXPECT_GT(match, 30.0);
        printf("mp3 %u Hz: ours vs ffmpeg %.1f dB, %zu vs %zu samples\n", unsigned(c.rate), match, ours.pcm.size(),
               ff.size());
        for (const std::string &p : {raw, mp3, ffOut})
            remove(p.c_str());
    }
}

/* Our WAV files: sox reads their header; ours reads them back bit-exact,
 * also behind a LIST chunk. */
TEST(AudioCodec, WavRoundTripAndSox)
{
    REQUIRE_TOOL("soxi");
    Pcm input = speechLike(22050, 300);
    input.resize(input.size() / 2 * 2); /* whole stereo pairs */
    for (size_t i = 0; i < input.size(); i++)
        input[i] = int16_t(input[i] + (i & 1)); /* stereo pairs of different values */
    Bytes file = encode(AUSTREAM_FORMAT_WAVPCM, input, 22050, 2);
    std::string path = tempPath("ours.wav");
    writeFile(path, file.data(), file.size());
    FILE *p = popen(("soxi -r " + path + "; soxi -c " + path + "; soxi -s " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned rate = 0, channels = 0, samples = 0;
    EXPECT_EQ(fscanf(p, "%u %u %u", &rate, &channels, &samples), 3);
    pclose(p);
    EXPECT_EQ(rate, 22050u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(samples, input.size() / 2);
    EXPECT_EQ(file.size() % 4, 0u);
    remove(path.c_str());

    Decoded back = decode(AUSTREAM_FORMAT_WAVPCM, file);
    EXPECT_EQ(back.format.channel_count, 2);
    EXPECT_EQ(back.format.sample_rate, 22050u);
    EXPECT_EQ(back.pcm, input);

    /* A LIST chunk before "data" is skipped; 8-bit samples are refused. */
    Bytes listed(file.begin(), file.begin() + 36);
    const uint8_t list[] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
    listed.insert(listed.end(), list, list + sizeof(list));
    listed.insert(listed.end(), file.begin() + 36, file.end());
    EXPECT_EQ(decode(AUSTREAM_FORMAT_WAVPCM, listed).pcm, input);
    Bytes eight = file;
    eight[34] = 8;
    EXPECT_EQ(decode(AUSTREAM_FORMAT_WAVPCM, eight).parse, -1);

    /* Through a writer that cannot seek both sizes stay 0. */
    Bytes piped;
    sim::runFirmware([&] {
        MemWriter w{{&kPipeLikeWriterOps}, &piped, 0};
        auEncoder_t *e = auEncoderCreate(&w.base, AUSTREAM_FORMAT_WAVPCM);
        auFrame_t f = {};
        f.channel_count = 1;
        f.sample_rate = 8000;
        f.data = uintptr_t(input.data());
        f.bytes = 202;
        EXPECT_EQ(auEncoderEncode(e, &f), 202);
        auEncoderDelete(e);
        /* No parameters: one entry is refused, an empty list is not. */
        auEncoder_t *pcm = auEncoderCreate(&w.base, AUSTREAM_FORMAT_PCM);
        uint8_t mode = 1;
        const auEncoderParamSet_t one[] = {{AU_ENC_PARAM_AMRNB_MODE, &mode}, {0, nullptr}};
        const auEncoderParamSet_t none[] = {{0, nullptr}};
        EXPECT_FALSE(auEncoderSetMultiParams(pcm, one));
        EXPECT_TRUE(auEncoderSetMultiParams(pcm, none));
        auEncoderDelete(pcm);
    });
    ASSERT_EQ(piped.size(), 44u + 202u);
    EXPECT_EQ(piped[4] | piped[5] << 8, 36);
    EXPECT_EQ(piped[40] | piped[41] << 8, 0);
}

/* The AMR framing: garbage before the magic costs one call per byte; a
 * NO_DATA byte (frame type 15) is skipped without output. */
TEST(AudioCodec, AmrFraming)
{
    Pcm input = speechLike(8000, 100);
    Bytes file = encode(AUSTREAM_FORMAT_AMRNB, input, 8000);
    Bytes garbage = {0x55, 0x66};
    garbage.insert(garbage.end(), file.begin(), file.end());
    Bytes noData(file.begin(), file.begin() + 6);
    noData.push_back(0x7C);
    noData.insert(noData.end(), file.begin() + 6, file.end());
    int calls = 0;
    Pcm plain = decode(AUSTREAM_FORMAT_AMRNB, file).pcm;
    sim::runFirmware([&] {
        MemReader r{{&kMemReaderOps}, &garbage, 0};
        auDecoder_t *d = auDecoderCreate(&r.base, AUSTREAM_FORMAT_AMRNB);
        auFrame_t f = {};
        int result = 0;
        while (calls < 10 && (result = auDecoderParse(d, &f)) == 0)
            calls++;
        EXPECT_EQ(result, 1);
        auDecoderDelete(d);
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(decode(AUSTREAM_FORMAT_AMRNB, noData).pcm, plain);
    EXPECT_EQ(plain.size(), input.size() / 160 * 160);
}

TEST(AudioStream, FormatBySuffixAndFrameTime)
{
    const struct {
        const char *name;
        auStreamFormat_t format;
    } cases[] = {{"a.b.MP3", AUSTREAM_FORMAT_MP3}, {"x.wav", AUSTREAM_FORMAT_WAVPCM}, {"y.Amr", AUSTREAM_FORMAT_AMRNB},
                 {"z.awb", AUSTREAM_FORMAT_AMRWB}, {"s.sbc", AUSTREAM_FORMAT_SBC},      {"p.pcm", AUSTREAM_FORMAT_PCM},
                 {"m.flac", AUSTREAM_FORMAT_UNKNOWN}, {"nodot", AUSTREAM_FORMAT_UNKNOWN}, {nullptr, AUSTREAM_FORMAT_UNKNOWN}};
    for (const auto &c : cases)
        EXPECT_EQ(auStreamFormatBySuffix(c.name), c.format) << (c.name ? c.name : "NULL");
    auFrame_t f = {};
    f.channel_count = 1;
    f.sample_rate = 8000;
    EXPECT_EQ(auFrameByteToTime(&f, 320), 20u);
    EXPECT_EQ(auFrameByteToTime(&f, 1), 0u);
    f.channel_count = 2;
    f.sample_rate = 44100;
    EXPECT_EQ(auFrameTimeToByte(&f, 20), 3528u);
}

} // namespace
