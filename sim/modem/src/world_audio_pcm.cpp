/* The modem's world, audio: the DSP's PCM paths. A local play drains the
 * input ring of "audio_sm" at the stream's rate, in virtual time, into the
 * loudspeaker's WAV file; a microphone record fills the same ring from the
 * microphone's WAV file (silence without one). Every 20 ms period the DSP
 * sets its request bit in traceDataFlag and raises the audio notification,
 * as the real DSP does. Guarded by the chip lock. */
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio_shmem.h"
#include "hal_shmem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

using Lock = std::lock_guard<ChipLock>;

constexpr uint32_t kPeriodMs = 20;
constexpr uint32_t kPeriodsPerSecond = 1000 / kPeriodMs;

/* A 16-bit PCM WAV file being written; the header's sizes are kept
 * current so that the file can be played at any time. */
class WavWriter {
public:
    bool open(const std::string &path, uint32_t rate, uint32_t channels)
    {
        close();
        mFile = fopen(path.c_str(), "wb");
        mRate = rate;
        mChannels = channels;
        mBytes = 0;
        return mFile != nullptr && writeHeader();
    }
    void append(const uint8_t *data, size_t size)
    {
        if (mFile == nullptr || size == 0)
            return;
        fseek(mFile, 0, SEEK_END);
        mBytes += uint32_t(fwrite(data, 1, size, mFile));
        writeHeader();
        fflush(mFile);
    }
    void close()
    {
        if (mFile != nullptr)
            fclose(mFile);
        mFile = nullptr;
    }

private:
    bool writeHeader()
    {
        uint8_t h[44];
        auto put32 = [&h](size_t at, uint32_t v) { memcpy(h + at, &v, 4); };
        auto put16 = [&h](size_t at, uint16_t v) { memcpy(h + at, &v, 2); };
        memcpy(h, "RIFF", 4);
        put32(4, mBytes + 36);
        memcpy(h + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, uint16_t(mChannels));
        put32(24, mRate);
        put32(28, mRate * mChannels * 2);
        put16(32, uint16_t(mChannels * 2));
        put16(34, 16);
        memcpy(h + 36, "data", 4);
        put32(40, mBytes);
        fseek(mFile, 0, SEEK_SET);
        return fwrite(h, 1, sizeof(h), mFile) == sizeof(h);
    }

    FILE *mFile = nullptr;
    uint32_t mRate = 0, mChannels = 0, mBytes = 0;
};

/* The microphone: the first channel of a 16-bit PCM WAV file, read whole. */
std::vector<int16_t> readMicSamples(const std::string &path)
{
    std::vector<int16_t> samples;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return samples;
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0)
        bytes.insert(bytes.end(), buf, buf + got);
    fclose(f);
    if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return samples;
    uint16_t channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size;
        memcpy(&size, bytes.data() + at + 4, 4);
        const uint8_t *body = bytes.data() + at + 8;
        size_t avail = bytes.size() - at - 8;
        if (memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
            memcpy(&channels, body + 2, 2);
            memcpy(&bits, body + 14, 2);
        } else if (memcmp(bytes.data() + at, "data", 4) == 0) {
            if (channels == 0 || bits != 16)
                return samples;
            size_t frames = (size < avail ? size : avail) / (2u * channels);
            samples.resize(frames);
            for (size_t i = 0; i < frames; i++)
                memcpy(&samples[i], body + i * 2u * channels, 2);
            return samples;
        }
        if (size > avail)
            break; /* a chunk longer than the file: no data chunk follows */
        at += 8 + size + (size & 1);
    }
    return samples;
}

struct PcmPath {
    bool on = false;
    uint64_t serial = 0;
    uint32_t rate = 0, channels = 0;
    uint64_t periods = 0;  /* since the start */
    uint64_t samples = 0;  /* moved since the start, per channel */
    bool started = false;  /* the stream's first data arrived */
};

struct PcmState {
    std::string speakerPath = "run/speaker.wav";
    std::string micPath = "run/mic.wav";
    WavWriter speaker;
    std::vector<int16_t> mic;
    size_t micPos = 0;
    PcmPath play, record;
    PcmStats stats;
};

PcmState &pcm()
{
    static PcmState *s = new PcmState();
    return *s;
}

uint8_t *region()
{
    const halShmemRegion_t *r = halShmemGetRegion(AUDIO_SHMEM_REGION);
    if (r == nullptr || r->size < AUDIO_SHMEM_SIZE)
        return nullptr;
    return reinterpret_cast<uint8_t *>(uintptr_t(r->address));
}

void notifyAp(uint8_t *sm, uint32_t flag)
{
    audsmSet32(sm, AUDSM_TRACE_DATA_FLAG, audsmGet32(sm, AUDSM_TRACE_DATA_FLAG) | flag);
    raiseApInterrupt(IPC_IRQ_AUDIO);
}

/* The samples of this period: whole samples so that odd rates keep time. */
uint32_t periodSamples(PcmPath &p)
{
    p.periods++;
    uint64_t due = p.periods * p.rate / kPeriodsPerSecond;
    uint32_t n = uint32_t(due - p.samples);
    p.samples = due;
    return n;
}

void playPeriod(uint64_t serial)
{
    PcmState &s = pcm();
    if (!s.play.on || s.play.serial != serial)
        return;
    uint8_t *sm = region();
    if (sm != nullptr) {
        uint8_t *para = sm + AUDSM_IN_PARA;
        uint32_t len = audsmGet16(para, AUDIN_IN_LENTH);
        len = len == 0 || len > AUDSM_INPUT_SIZE ? AUDSM_INPUT_SIZE : len;
        uint32_t frameBytes = s.play.channels * 2;
        uint32_t want = periodSamples(s.play) * frameBytes;
        uint32_t rd = audsmGet16(para, AUDIN_READ_OFFSET) % len;
        uint32_t used = audsmRingUsed(rd, audsmGet16(para, AUDIN_WRITE_OFFSET) % len, len);
        uint32_t take = (used < want ? used : want) / frameBytes * frameBytes;
        std::vector<uint8_t> out(want, 0);
        audsmSet16(para, AUDIN_READ_OFFSET, uint16_t(audsmRingGet(sm + AUDSM_INPUT, len, rd, out.data(), take)));
        bool ended = audsmGet16(para, AUDIN_FILE_END_FLAG) != 0;
        if (take < want && !ended && s.play.started)
            s.stats.speakerUnderruns++;
        s.play.started = s.play.started || take > 0;
        /* After the stream's end the DSP plays only what was there. */
        if (ended)
            out.resize(take);
        s.speaker.append(out.data(), out.size());
        s.stats.speakerBytes += out.size();
        notifyAp(sm, AUDSM_FLAG_PLAY_WANTED);
    }
    postAfter(kPeriodMs, [serial] { playPeriod(serial); });
}

void recordPeriod(uint64_t serial)
{
    PcmState &s = pcm();
    if (!s.record.on || s.record.serial != serial)
        return;
    uint8_t *sm = region();
    if (sm != nullptr) {
        uint8_t *para = sm + AUDSM_IN_PARA;
        uint32_t len = audsmGet16(para, AUDIN_IN_LENTH);
        len = len == 0 || len > AUDSM_INPUT_SIZE ? AUDSM_INPUT_SIZE : len;
        uint32_t n = periodSamples(s.record);
        std::vector<int16_t> samples(n, 0);
        for (uint32_t i = 0; i < n && s.micPos < s.mic.size(); i++)
            samples[i] = s.mic[s.micPos++];
        uint32_t bytes = n * 2;
        uint32_t rd = audsmGet16(para, AUDIN_READ_OFFSET) % len;
        uint32_t wr = audsmGet16(para, AUDIN_WRITE_OFFSET) % len;
        if (audsmRingFree(rd, wr, len) >= bytes) {
            wr = audsmRingPut(sm + AUDSM_INPUT, len, wr, reinterpret_cast<const uint8_t *>(samples.data()), bytes);
            audsmSet16(para, AUDIN_WRITE_OFFSET, uint16_t(wr));
            s.stats.micBytes += bytes;
        } else {
            s.stats.micOverruns++;
        }
        notifyAp(sm, AUDSM_FLAG_DATA_WAITING);
    }
    postAfter(kPeriodMs, [serial] { recordPeriod(serial); });
}

void startPath(PcmPath &p, uint32_t rate, uint32_t channels)
{
    p.on = true;
    p.serial++;
    p.rate = rate;
    p.channels = channels;
    p.periods = 0;
    p.samples = 0;
    p.started = false;
}

} // namespace

void pcmPlayStart(uint32_t rate, uint32_t channels)
{
    HostAllocScope host;
    PcmState &s = pcm();
    if (rate == 0 || (channels != 1 && channels != 2))
        return;
    startPath(s.play, rate, channels);
    if (!s.speaker.open(s.speakerPath, rate, channels))
        fprintf(stderr, "virtual module: cannot write %s\n", s.speakerPath.c_str());
    uint64_t serial = s.play.serial;
    postAfter(kPeriodMs, [serial] { playPeriod(serial); });
}

void pcmRecordStart(uint32_t rate)
{
    HostAllocScope host;
    PcmState &s = pcm();
    if (rate == 0)
        return;
    startPath(s.record, rate, 1);
    s.mic = readMicSamples(s.micPath);
    s.micPos = 0;
    uint64_t serial = s.record.serial;
    postAfter(kPeriodMs, [serial] { recordPeriod(serial); });
}

void pcmStop()
{
    PcmState &s = pcm();
    s.play.on = false;
    s.record.on = false;
    s.play.serial++;
    s.record.serial++;
    s.speaker.close();
}

void pcmReset()
{
    pcmStop();
    pcm().stats = PcmStats{};
}

void setSpeakerPath(const std::string &path)
{
    Lock lock(chipLock());
    HostAllocScope host;
    pcm().speakerPath = path;
}

void setMicPath(const std::string &path)
{
    Lock lock(chipLock());
    HostAllocScope host;
    pcm().micPath = path;
}

PcmStats pcmStats()
{
    Lock lock(chipLock());
    return pcm().stats;
}

} // namespace sim::modem::world
