/* The modem's world, audio: the DSP's PCM paths. A local play drains the
 * input ring of "audio_sm" at the stream's rate, in virtual time, into the
 * loudspeaker's WAV file; a microphone record fills the same ring from the
 * microphone's WAV file (silence without one). Every 20 ms period the DSP
 * sets its request bit in traceDataFlag and raises the audio notification,
 * as the real DSP does. Guarded by the chip lock. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "audio_shmem.h"
#include "cfw_audio.h"
#include "hal_shmem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "sim_wcn.h"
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

/* A tone of the DSP: one or two sines for a number of samples. */
struct DspTone {
    bool on = false;
    double f1 = 0, f2 = 0, amplitude = 0;
    uint64_t remaining = 0; /* samples; all ones: until stopped */
    uint64_t at = 0;        /* samples played */
};

/* The call's voice path: the downlink (a WAV file, then silence, with
 * digits the world sends mixed in) and the DSP's tones go to the
 * loudspeaker; the microphone goes to the uplink file; with DTMF capture
 * on, the downlink is also copied to the output ring for key-tone
 * detection. It also carries tones outside a call. */
struct VoicePath {
    PcmPath path;
    bool call = false;
    bool dtmfCapture = false;
    std::vector<int16_t> downlink;
    size_t downlinkPos = 0;
    std::deque<int16_t> injected;
    DspTone tone;
    WavWriter uplink;
    bool play = false;   /* the firmware's voice play: the input ring goes into the uplink */
    bool record = false; /* a call record: the ring its format names is filled */
    bool bt = false;     /* Bluetooth voice: the controller's PCM port instead of the call */
    bool farEndAway = false; /* a dialled call not answered yet */
    uint32_t itf = 0;    /* the voice configuration's interface */
};

struct PcmState {
    std::string speakerPath = "run/speaker.wav";
    std::string micPath = "run/mic.wav";
    std::string downlinkPath = "run/downlink.wav";
    std::string uplinkPath = "run/uplink.wav";
    WavWriter speaker;
    std::vector<int16_t> mic;
    size_t micPos = 0;
    PcmPath play, record;
    VoicePath voice;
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

bool putRing(uint8_t *para, uint32_t rdOff, uint32_t wrOff, uint8_t *ring, uint32_t len,
             const std::vector<int16_t> &samples)
{
    uint32_t bytes = uint32_t(samples.size() * 2);
    uint32_t rd = audsmGet16(para, rdOff) % len;
    uint32_t wr = audsmGet16(para, wrOff) % len;
    if (audsmRingFree(rd, wr, len) < bytes)
        return false;
    wr = audsmRingPut(ring, len, wr, reinterpret_cast<const uint8_t *>(samples.data()), bytes);
    audsmSet16(para, wrOff, uint16_t(wr));
    return true;
}

bool putInputRing(uint8_t *sm, const std::vector<int16_t> &samples)
{
    uint8_t *para = sm + AUDSM_IN_PARA;
    uint32_t len = audsmGet16(para, AUDIN_IN_LENTH);
    len = len == 0 || len > AUDSM_INPUT_SIZE ? AUDSM_INPUT_SIZE : len;
    return putRing(para, AUDIN_READ_OFFSET, AUDIN_WRITE_OFFSET, sm + AUDSM_INPUT, len, samples);
}

bool putOutputRing(uint8_t *sm, const std::vector<int16_t> &samples)
{
    return putRing(sm + AUDSM_OUT_PARA, AUDOUT_READ_OFFSET, AUDOUT_WRITE_OFFSET, sm + AUDSM_OUTPUT,
                   AUDSM_OUTPUT_SIZE, samples);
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
        /* Push-to-talk takes the uplink from the output ring. */
        bool poc = audsmGet16(sm, AUDSM_MUSIC_MODE) == AUDSM_MODE_POC;
        uint32_t n = periodSamples(s.record);
        std::vector<int16_t> samples(n, 0);
        for (uint32_t i = 0; i < n && s.micPos < s.mic.size(); i++)
            samples[i] = s.mic[s.micPos++];
        if (poc ? putOutputRing(sm, samples) : putInputRing(sm, samples))
            s.stats.micBytes += n * 2;
        else
            s.stats.micOverruns++;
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

/* Frequencies of the DSP's tone ids: DTMF 0-9, A-D, '#', '*', then the
 * call progress tones. */
void toneFrequencies(uint8_t type, double *f1, double *f2)
{
    static const uint16_t kRows[] = {697, 770, 852, 941};
    static const uint16_t kCols[] = {1209, 1336, 1477, 1633};
    static const char kKeys[] = "123A456B789C*0#D";
    static const char kIds[] = "0123456789ABCD#*";
    if (type < 16) {
        const char *at = strchr(kKeys, kIds[type]);
        int i = int(at - kKeys);
        *f1 = kRows[i / 4];
        *f2 = kCols[i % 4];
        return;
    }
    *f1 = *f2 = 425;
}

int16_t toneSample(DspTone &t, uint32_t rate)
{
    if (!t.on)
        return 0;
    if (t.remaining != UINT64_MAX && t.at >= t.remaining) {
        t.on = false;
        return 0;
    }
    double x = double(t.at++) / rate;
    double v = t.f1 == t.f2 ? std::sin(2 * M_PI * t.f1 * x) : (std::sin(2 * M_PI * t.f1 * x) + std::sin(2 * M_PI * t.f2 * x)) / 2;
    return int16_t(std::lround(v * t.amplitude));
}

int16_t downlinkSample(VoicePath &v)
{
    int32_t sample = 0;
    if (!v.farEndAway && v.downlinkPos < v.downlink.size())
        sample = v.downlink[v.downlinkPos++];
    if (!v.injected.empty()) {
        sample += v.injected.front();
        v.injected.pop_front();
    }
    return int16_t(sample > 32767 ? 32767 : sample < -32768 ? -32768 : sample);
}

/* The firmware's voice play: this period's share of the input ring (its
 * first channel) mixed into the uplink; the ring is asked to be refilled. */
void takeVoicePlay(uint8_t *sm, std::vector<int16_t> &up)
{
    uint8_t *para = sm + AUDSM_IN_PARA;
    uint32_t len = audsmGet16(para, AUDIN_IN_LENTH);
    len = len == 0 || len > AUDSM_INPUT_SIZE ? AUDSM_INPUT_SIZE : len;
    uint32_t channels = audsmGet16(para, AUDIN_CHANNEL_NB) == 2 ? 2 : 1;
    uint32_t frameBytes = channels * 2;
    uint32_t rd = audsmGet16(para, AUDIN_READ_OFFSET) % len;
    uint32_t used = audsmRingUsed(rd, audsmGet16(para, AUDIN_WRITE_OFFSET) % len, len);
    uint32_t want = uint32_t(up.size()) * frameBytes;
    uint32_t take = (used < want ? used : want) / frameBytes * frameBytes;
    std::vector<int16_t> got(up.size() * channels, 0);
    audsmSet16(para, AUDIN_READ_OFFSET,
               uint16_t(audsmRingGet(sm + AUDSM_INPUT, len, rd, reinterpret_cast<uint8_t *>(got.data()), take)));
    for (size_t i = 0; i < up.size(); i++) {
        int32_t mixed = int32_t(up[i]) + got[i * channels];
        up[i] = int16_t(mixed > 32767 ? 32767 : mixed < -32768 ? -32768 : mixed);
    }
    notifyAp(sm, AUDSM_FLAG_PLAY_WANTED);
}

/* A call record in the format the firmware set: 0 the two directions mixed
 * (input ring), 3 both side by side, downlink first (input ring), 4 the
 * downlink alone (output ring). */
void putVoiceRecord(uint8_t *sm, const std::vector<int16_t> &down, const std::vector<int16_t> &up)
{
    PcmState &s = pcm();
    uint16_t format = audsmGet16(sm, AUDSM_VOICE_REC_FORMAT);
    bool ok;
    if (format == 4) {
        ok = putOutputRing(sm, down);
    } else {
        std::vector<int16_t> samples;
        for (size_t i = 0; i < down.size(); i++) {
            if (format == 3) {
                samples.push_back(down[i]);
                samples.push_back(up[i]);
            } else {
                int32_t mixed = int32_t(down[i]) + up[i];
                samples.push_back(int16_t(mixed > 32767 ? 32767 : mixed < -32768 ? -32768 : mixed));
            }
        }
        ok = putInputRing(sm, samples);
    }
    if (!ok)
        s.stats.micOverruns++;
    notifyAp(sm, AUDSM_FLAG_DATA_WAITING);
}

void voicePeriod(uint64_t serial)
{
    PcmState &s = pcm();
    VoicePath &v = s.voice;
    if (!v.path.on || v.path.serial != serial)
        return;
    uint32_t n = periodSamples(v.path);
    /* A call on the Bluetooth interface: the far end goes to the headset
     * through the controller and the headset's microphone is the uplink.
     * The controller's port runs at 8 kHz: a wide-band call stays local. */
    const bool callOverBt = v.call && v.itf == AUD_ITF_BLUETOOTH && v.path.rate == 8000;
    std::vector<int16_t> speaker(n), down(n), up(n, 0), far;
    if (v.bt || callOverBt)
        far = sim::wcn::pcmPortRead(n);
    for (uint32_t i = 0; i < n; i++) {
        down[i] = v.call ? downlinkSample(v) : v.bt ? far[i] : 0;
        int32_t mixed = int32_t(down[i]) + toneSample(v.tone, v.path.rate);
        speaker[i] = int16_t(mixed > 32767 ? 32767 : mixed < -32768 ? -32768 : mixed);
        if (callOverBt)
            up[i] = far[i];
        else if (((v.call && !v.farEndAway) || v.bt) && s.micPos < s.mic.size())
            up[i] = s.mic[s.micPos++];
    }
    if (v.bt && !v.call)
        sim::wcn::pcmPortWrite(up);
    if (callOverBt) {
        sim::wcn::pcmPortWrite(speaker);
        std::fill(speaker.begin(), speaker.end(), int16_t(0));
    }
    s.speaker.append(reinterpret_cast<const uint8_t *>(speaker.data()), n * 2);
    s.stats.speakerBytes += n * 2;
    if (v.call) {
        uint8_t *sm = region();
        if (v.play && sm != nullptr)
            takeVoicePlay(sm, up);
        if (v.record && sm != nullptr)
            putVoiceRecord(sm, down, up);
        if (!v.farEndAway) {
            v.uplink.append(reinterpret_cast<const uint8_t *>(up.data()), n * 2);
            s.stats.uplinkBytes += n * 2;
        }
        if (v.dtmfCapture && sm != nullptr) {
            putOutputRing(sm, down);
            notifyAp(sm, AUDSM_FLAG_DATA_WAITING);
        }
    }
    if (!v.call && !v.bt && !v.tone.on) {
        v.path.on = false;
        s.speaker.close();
        return;
    }
    postAfter(kPeriodMs, [serial] { voicePeriod(serial); });
}

void startVoicePath(uint32_t rate)
{
    PcmState &s = pcm();
    VoicePath &v = s.voice;
    if (v.path.on && v.path.rate == rate)
        return;
    startPath(v.path, rate, 1);
    if (!s.speaker.open(s.speakerPath, rate, 1))
        fprintf(stderr, "virtual module: cannot write %s\n", s.speakerPath.c_str());
    uint64_t serial = v.path.serial;
    postAfter(kPeriodMs, [serial] { voicePeriod(serial); });
}

} // namespace

void voiceStart(uint32_t rate)
{
    HostAllocScope host;
    PcmState &s = pcm();
    VoicePath &v = s.voice;
    v.call = true;
    v.downlink = readMicSamples(s.downlinkPath);
    v.downlinkPos = 0;
    s.mic = readMicSamples(s.micPath);
    s.micPos = 0;
    if (!v.uplink.open(s.uplinkPath, rate, 1))
        fprintf(stderr, "virtual module: cannot write %s\n", s.uplinkPath.c_str());
    startVoicePath(rate);
}

void voiceStop()
{
    PcmState &s = pcm();
    VoicePath &v = s.voice;
    v.call = false;
    v.dtmfCapture = false;
    v.uplink.close();
}

void voiceDtmfCapture(bool on) { pcm().voice.dtmfCapture = on; }

void voiceFarEnd(bool there) { pcm().voice.farEndAway = !there; }

/* The controller's PCM port runs at 8 kHz (its voice setting). */
void btVoiceStart()
{
    HostAllocScope host;
    PcmState &s = pcm();
    VoicePath &v = s.voice;
    if (v.bt)
        return;
    v.bt = true;
    s.mic = readMicSamples(s.micPath);
    s.micPos = 0;
    startVoicePath(8000);
}

void btVoiceStop() { pcm().voice.bt = false; }

void voiceInterface(uint32_t itf) { pcm().voice.itf = itf; }

void voicePlay(bool on) { pcm().voice.play = on; }

void voiceRecord(bool on) { pcm().voice.record = on; }

void dspToneStart(uint8_t type, uint8_t attenuation, uint32_t durationMs)
{
    HostAllocScope host;
    VoicePath &v = pcm().voice;
    uint32_t rate = v.path.on ? v.path.rate : 8000;
    DspTone &t = v.tone;
    toneFrequencies(type, &t.f1, &t.f2);
    t.amplitude = 16000.0 / double(1u << (attenuation > 3 ? 3 : attenuation));
    t.remaining = durationMs == 0 ? UINT64_MAX : uint64_t(durationMs) * rate / 1000;
    t.at = 0;
    t.on = true;
    startVoicePath(rate);
}

void dspToneStop() { pcm().voice.tone.on = false; }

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
    VoicePath &v = pcm().voice;
    v.path.on = false;
    v.path.serial++;
    v.call = false;
    v.dtmfCapture = false;
    v.play = false;
    v.record = false;
    v.bt = false;
    v.farEndAway = false;
    v.itf = 0;
    v.tone.on = false;
    v.uplink.close();
    v.injected.clear();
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

void setDownlinkPath(const std::string &path)
{
    Lock lock(chipLock());
    HostAllocScope host;
    pcm().downlinkPath = path;
}

void setUplinkPath(const std::string &path)
{
    Lock lock(chipLock());
    HostAllocScope host;
    pcm().uplinkPath = path;
}

void sendDownlinkDtmf(const std::string &digits, uint32_t toneMs, uint32_t gapMs)
{
    Lock lock(chipLock());
    HostAllocScope host;
    static const char kIds[] = "0123456789ABCD#*";
    VoicePath &v = pcm().voice;
    uint32_t rate = v.path.on ? v.path.rate : 8000;
    for (char c : digits) {
        const char *at = strchr(kIds, c);
        if (at == nullptr || c == 0)
            continue;
        DspTone t;
        toneFrequencies(uint8_t(at - kIds), &t.f1, &t.f2);
        t.amplitude = 12000;
        t.remaining = uint64_t(toneMs) * rate / 1000;
        t.on = true;
        for (uint64_t i = 0; i < t.remaining; i++)
            v.injected.push_back(toneSample(t, rate));
        v.injected.insert(v.injected.end(), size_t(uint64_t(gapMs) * rate / 1000), int16_t(0));
    }
}

PcmStats pcmStats()
{
    Lock lock(chipLock());
    return pcm().stats;
}

} // namespace sim::modem::world
