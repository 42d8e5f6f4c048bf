/* The audio device against the modem model's DSP through the real RPC
 * channel: volume levels, the settings file, the wait for the DSP's status,
 * the play fade, and PCM through the shared-memory rings to the DSP's
 * loudspeaker file and from its microphone file. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../cfw/test/cfw_world_fixture.h"
#include "../../bt/test/audio_snr.h"
#include "../../fs/vfs/test/vfs_memfs.h"
#include "audio_device.h"
#include "audio_ktdetect.h"
#include "audio_player.h"
#include "audio_recorder.h"
#include "audio_shmem.h"
#include "control_socket.h"
#include "hal_shmem.h"
#include "sim_test_peers.h"
#include "sim_wcn.h"

namespace {

namespace cfw = ::sim::modem::rpc::cfw;
namespace world = ::sim::modem::world;

constexpr uint32_t kRegionAddress = 0x80030000u;

const halShmemRegion_t kRegions[] = {
    {"audio_sm", kRegionAddress, 0x5000u, 0},
};

memfs::Fs gDisk; // host memory: kept across boots

/* What the DSP saw of the speaker level (host memory). */
std::vector<uint32_t> *gSetupLevels;

std::string tempPath(const char *name)
{
    return std::string(::testing::TempDir()) + "audio_device_test_" + std::to_string(getpid()) + "_" + name;
}

void bootDevice()
{
    gMemIndexListAddress = kRegions;
    gMemIndexListCount = 1;
    vfs_ops_t ops = memfs::plainOps();
    vfs_register("/", &ops, &gDisk);
    vfs_mkdir("/nvm", 0777);
    audevSetHooks(nullptr);
    audevInit(32);
}

void putSettingsFile(const std::vector<uint8_t> &bytes)
{
    if (memfs::findNode(&gDisk, "nvm") < 0)
        memfs::newNode(&gDisk, "nvm", true);
    int n = memfs::findNode(&gDisk, "nvm/audio_device.nv");
    if (n < 0)
        n = memfs::newNode(&gDisk, "nvm/audio_device.nv", false);
    memcpy(gDisk.nodes[n].data, bytes.data(), bytes.size());
    gDisk.nodes[n].size = int(bytes.size());
}

bool settingsFileExists() { return memfs::findNode(&gDisk, "nvm/audio_device.nv") >= 0; }

std::vector<int16_t> tone(uint32_t rate, uint32_t ms, double hz)
{
    std::vector<int16_t> s(rate * ms / 1000);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / rate));
    return s;
}

void writeWav(const std::string &path, const std::vector<int16_t> &samples, uint32_t rate)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    uint32_t data = uint32_t(samples.size() * 2);
    uint8_t h[44] = {'R', 'I', 'F', 'F'};
    auto put32 = [&h](size_t at, uint32_t v) { memcpy(h + at, &v, 4); };
    auto put16 = [&h](size_t at, uint16_t v) { memcpy(h + at, &v, 2); };
    put32(4, data + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16), put16(20, 1), put16(22, 1), put32(24, rate), put32(28, rate * 2), put16(32, 2), put16(34, 16);
    memcpy(h + 36, "data", 4);
    put32(40, data);
    fwrite(h, 1, 44, f);
    fwrite(samples.data(), 2, samples.size(), f);
    fclose(f);
}

/* The header's fields and the samples of a 16-bit PCM WAV file. */
struct Wav {
    uint32_t riffSize = 0, rate = 0, dataSize = 0;
    uint16_t channels = 0, bits = 0;
    std::vector<int16_t> samples;
};

Wav readWav(const std::string &path)
{
    Wav w;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return w;
    uint8_t h[44];
    if (fread(h, 1, 44, f) == 44) {
        memcpy(&w.riffSize, h + 4, 4);
        memcpy(&w.channels, h + 22, 2);
        memcpy(&w.rate, h + 24, 4);
        memcpy(&w.bits, h + 34, 2);
        memcpy(&w.dataSize, h + 40, 4);
        int16_t s;
        while (fread(&s, 2, 1, f) == 1)
            w.samples.push_back(s);
    }
    fclose(f);
    return w;
}

/* A play source over a block of samples, in pieces of at most `piece`
 * bytes, setting the end flag with its last bytes. */
struct Source {
    const std::vector<int16_t> *pcm;
    size_t pos = 0;    /* bytes handed out */
    size_t piece = 1000;
    int finishes = 0;
};

int sourceGet(void *ctx, auFrame_t *frame, uint8_t *buf, unsigned size)
{
    auto *s = static_cast<Source *>(ctx);
    size_t total = s->pcm->size() * 2;
    size_t n = std::min<size_t>({size, s->piece, total - s->pos});
    memcpy(buf, reinterpret_cast<const uint8_t *>(s->pcm->data()) + s->pos, n);
    s->pos += n;
    if (s->pos == total)
        frame->flags |= AUFRAME_FLAG_END;
    return int(n);
}

void sourceEvent(void *ctx, audevPlayEvent_t event)
{
    if (event == AUDEV_PLAY_EVENT_FINISH)
        static_cast<Source *>(ctx)->finishes++;
}

const audevPlayOps_t kSourceOps = {sourceGet, sourceEvent};

struct Sink {
    std::vector<int16_t> *pcm;
    size_t limit = SIZE_MAX; /* bytes it accepts before failing */
    size_t bytes = 0;
    int finishes = 0;
};

bool sinkPut(void *ctx, const auFrame_t *frame)
{
    auto *s = static_cast<Sink *>(ctx);
    if (s->bytes + frame->bytes > s->limit)
        return false;
    sim::HostAllocScope host;
    const auto *p = reinterpret_cast<const int16_t *>(frame->data);
    s->pcm->insert(s->pcm->end(), p, p + frame->bytes / 2);
    s->bytes += frame->bytes;
    return true;
}

void sinkEvent(void *ctx, audevRecordEvent_t event)
{
    if (event == AUDEV_RECORD_EVENT_FINISH)
        static_cast<Sink *>(ctx)->finishes++;
}

const audevRecordOps_t kSinkOps = {sinkPut, sinkEvent};

auFrame_t pcmFrame(uint32_t rate, uint8_t channels)
{
    auFrame_t f = {};
    f.channel_count = channels;
    f.sample_rate = rate;
    return f;
}

class AudioDevice : public cfwtest::WorldFixture {
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        memfs::init(&gDisk);
        mSpeaker = tempPath("speaker.wav");
        mMic = tempPath("mic.wav");
        /* Every voice path writes its uplink: to a file of the test's own,
         * removed at its end, whichever test starts one. */
        mUplink = tempPath("uplink.wav");
        world::setSpeakerPath(mSpeaker);
        world::setMicPath(mMic);
        world::setUplinkPath(mUplink);
        gSetupLevels = &mSetupLevels;
        auto original = cfw::calls().DM_AudSetup;
        cfw::calls().DM_AudSetup = [original](AUD_ITF_T itf, AUD_LEVEL_T *level) {
            sim::HostAllocScope host;
            gSetupLevels->push_back(level != nullptr ? level->spkLevel : 99);
            return original(itf, level);
        };
    }
    void TearDown() override
    {
        WorldFixture::TearDown();
        remove(mSpeaker.c_str());
        remove(mMic.c_str());
        remove(mUplink.c_str());
        gSetupLevels = nullptr;
    }

    std::string mSpeaker, mMic, mUplink;
    std::vector<uint32_t> mSetupLevels;
};

TEST(AudioLevels, VolumeMapsToDspLevel)
{
    const struct {
        unsigned vol;
        bool mute;
        unsigned level;
    } cases[] = {{0, false, 0}, {1, false, 1}, {40, false, 6}, {99, false, 15}, {100, false, 15}, {100, true, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(audevVolumeToLevel(c.vol, c.mute), c.level) << c.vol << (c.mute ? " muted" : "");
}

TEST(AudioRing, UsedAndFreeKeepTheGap)
{
    const struct {
        uint32_t rd, wr, used, free;
    } cases[] = {
        {0, 0, 0, 96}, {0, 96, 96, 0}, {4, 0, 96, 0}, {10, 20, 10, 86}, {90, 10, 20, 76}, {50, 46, 96, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(audsmRingUsed(c.rd, c.wr, 100), c.used) << c.rd << "," << c.wr;
        EXPECT_EQ(audsmRingFree(c.rd, c.wr, 100), c.free) << c.rd << "," << c.wr;
    }
    uint8_t ring[8] = {};
    const uint8_t in[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(audsmRingPut(ring, 8, 6, in, 5), 3u);
    uint8_t out[5] = {};
    EXPECT_EQ(audsmRingGet(ring, 8, 6, out, 5), 3u);
    EXPECT_EQ(memcmp(in, out, 5), 0);
    EXPECT_EQ(ring[0], 3);
}

/* Defaults, refused values, what is stored and what the next boot reads. */
TEST_F(AudioDevice, SettingsAreCheckedStoredAndReadBack)
{
    run([&] {
        bootDevice();
        audevSetting_t s;
        audevGetSettings(&s);
        EXPECT_EQ(s.outdev, AUDEV_OUTPUT_RECEIVER);
        EXPECT_EQ(s.voice_vol, 40);
        EXPECT_EQ(s.play_vol, 40);
        EXPECT_EQ(s.sample_rate, 8000u);
        EXPECT_EQ(s.sample_interval, 20);
        EXPECT_FALSE(audevSetOutput(audevOutput_t(4)));
        EXPECT_FALSE(audevSetInput(audevInput_t(5)));
        EXPECT_FALSE(audevSetVoiceVolume(101));
        EXPECT_FALSE(audevSetPlayVolume(101));
        EXPECT_FALSE(audevSetRecordSampleRate(44100));
        EXPECT_FALSE(settingsFileExists());
        /* The same device: true and nothing written. */
        EXPECT_TRUE(audevSetOutput(AUDEV_OUTPUT_RECEIVER));
        EXPECT_FALSE(settingsFileExists());
        EXPECT_TRUE(audevSetOutput(AUDEV_OUTPUT_SPEAKER));
        EXPECT_TRUE(audevSetInput(AUDEV_INPUT_AUXMIC));
        EXPECT_TRUE(audevSetVoiceVolume(77));
        EXPECT_TRUE(audevSetPlayVolume(12));
        EXPECT_TRUE(audevSetRecordSampleRate(16000));
        EXPECT_TRUE(settingsFileExists());
    });
    run([&] {
        bootDevice();
        EXPECT_EQ(audevGetOutput(), AUDEV_OUTPUT_SPEAKER);
        EXPECT_EQ(audevGetInput(), AUDEV_INPUT_AUXMIC);
        EXPECT_EQ(audevGetVoiceVolume(), 77u);
        EXPECT_EQ(audevGetPlayVolume(), 12u);
        audevSetting_t s;
        audevGetSettings(&s);
        EXPECT_EQ(s.sample_rate, 16000u);
        audevResetSettings();
        EXPECT_FALSE(settingsFileExists());
        EXPECT_EQ(audevGetOutput(), AUDEV_OUTPUT_RECEIVER);
    });
    /* A file with only tag 3 (voice volume 55) changes only that. */
    putSettingsFile({0x18, 55});
    run([&] {
        bootDevice();
        audevSetting_t s;
        audevGetSettings(&s);
        EXPECT_EQ(s.voice_vol, 55);
        EXPECT_EQ(s.play_vol, 40);
        EXPECT_EQ(s.outdev, AUDEV_OUTPUT_RECEIVER);
    });
    /* A file that does not decode leaves the defaults. */
    putSettingsFile({0x18, 0xff});
    run([&] {
        bootDevice();
        EXPECT_EQ(audevGetVoiceVolume(), 40u);
    });
}

/* A status that is not the awaited one, then silence: the start fails after
 * 3000 ms in all and gives the clock back. */
TEST_F(AudioDevice, WrongStatusFailsAfterTheWait)
{
    cfw::calls().DM_ZspMusicPlayStart = [] {
        sim::modem::post([] { cfw::callAp_AUD_SetCodecOpStatus(ZSP_STOP_DONE, [](int) {}); });
        return 0u;
    };
    run([&] {
        bootDevice();
        std::vector<int16_t> pcm(800);
        Source src{&pcm};
        auFrame_t f = pcmFrame(8000, 1);
        int64_t start = osiUpTime();
        EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &src, &f));
        int64_t waited = osiUpTime() - start;
        EXPECT_GE(waited, 3000);
        EXPECT_LT(waited, 3100);
        EXPECT_EQ(audevClkUsers(), 0u);
    });
}

/* Refused play formats and starts. */
TEST_F(AudioDevice, PlayStartChecksItsArguments)
{
    run([&] {
        bootDevice();
        std::vector<int16_t> pcm(800);
        Source src{&pcm};
        const auFrame_t bad[] = {pcmFrame(8001, 1), pcmFrame(8000, 3), pcmFrame(8000, 0)};
        for (const auFrame_t &f : bad)
            EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &src, &f)) << f.sample_rate;
        auFrame_t f = pcmFrame(8000, 1);
        f.sample_format = 1;
        EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &src, &f));
        f = pcmFrame(8000, 1);
        EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, nullptr, &src, &f));
        /* A call play needs a call. */
        EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_VOICE, &kSourceOps, &src, &f));
        EXPECT_EQ(audevClkUsers(), 0u);
    });
}

/* PCM put in the play ring reaches the loudspeaker file sample for sample,
 * in virtual time, and the source hears FINISH once it has played. */
TEST_F(AudioDevice, LocalPlayReachesTheLoudspeaker)
{
    sim::HostAllocScope host;
    std::vector<int16_t> pcm = tone(16000, 1500, 440);
    Source src{&pcm};
    src.piece = 1234;
    int64_t finishedAfter = 0;
    run([&] {
        bootDevice();
        auFrame_t f = pcmFrame(16000, 1);
        int64_t start = osiUpTime();
        ASSERT_TRUE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &src, &f));
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_PLAY));
        /* A second use is refused while the play runs. */
        Source other{&pcm};
        EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &other, &f));
        ASSERT_TRUE(rpctest::waitFor([&] { return src.finishes > 0; }, 5000));
        finishedAfter = osiUpTime() - start;
        EXPECT_EQ(audevPlayRemainTime(), 0u);
        EXPECT_TRUE(audevStopPlay());
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    EXPECT_EQ(src.finishes, 1);
    EXPECT_GE(finishedAfter, 1500);
    EXPECT_LT(finishedAfter, 2000);
    Wav w = readWav(mSpeaker);
    EXPECT_EQ(w.rate, 16000u);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.dataSize, w.samples.size() * 2);
    EXPECT_EQ(w.riffSize, w.dataSize + 36);
    ASSERT_GE(w.samples.size(), pcm.size());
    /* The ring starts filled, so nothing but the tone and no gap. */
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), w.samples.begin()));
    EXPECT_EQ(world::pcmStats().speakerUnderruns, 0u);
}

/* The play level moves towards the volume in steps of 7, at least 100 ms
 * apart: 0 to 15 takes 7, 14, 15. */
TEST_F(AudioDevice, PlayVolumeFades)
{
    sim::HostAllocScope host;
    std::vector<int16_t> pcm = tone(8000, 3000, 300);
    Source src{&pcm};
    run([&] {
        bootDevice();
        ASSERT_TRUE(audevSetPlayVolume(0));
        auFrame_t f = pcmFrame(8000, 1);
        ASSERT_TRUE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &src, &f));
        EXPECT_EQ(world::audioSnapshot().lastSpkLevel, 0u);
        ASSERT_TRUE(audevSetPlayVolume(100));
        ASSERT_TRUE(rpctest::waitFor([] { return world::audioSnapshot().lastSpkLevel == 15; }, 1000));
        EXPECT_TRUE(audevStopPlay());
    });
    EXPECT_EQ(mSetupLevels, (std::vector<uint32_t>{7, 14, 15}));
}

/* The microphone file (named on the control socket) feeds the record ring; a sink that fails hears
 * FINISH once and the rest is dropped. */
TEST_F(AudioDevice, MicRecordTakesTheMicrophone)
{
    sim::HostAllocScope host;
    std::vector<int16_t> mic = tone(8000, 1000, 700);
    /* The control socket names the microphone's file. */
    std::string named = mMic + ".named.wav";
    writeWav(named, mic, 8000);
    EXPECT_EQ(sim::module::control::execute("mic " + named), "OK");
    EXPECT_EQ(sim::module::control::execute("mic").rfind("ERROR", 0), 0u);
    std::vector<int16_t> got, failing;
    Sink sink{&got};
    Sink bad{&failing};
    bad.limit = 2048;
    run([&] {
        bootDevice();
        ASSERT_TRUE(audevStartRecord(AUDEV_RECORD_TYPE_MIC, &kSinkOps, &sink));
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_RECORD));
        ASSERT_TRUE(rpctest::waitFor([&] { return sink.bytes >= 16000; }, 2000));
        EXPECT_TRUE(audevStopRecord());
        EXPECT_EQ(audevClkUsers(), 0u);
        ASSERT_TRUE(audevStartRecord(AUDEV_RECORD_TYPE_MIC, &kSinkOps, &bad));
        osiThreadSleep(500);
        EXPECT_TRUE(audevStopRecord());
    });
    remove(named.c_str());
    ASSERT_GE(got.size(), mic.size());
    EXPECT_TRUE(std::equal(mic.begin(), mic.end(), got.begin()));
    EXPECT_EQ(bad.finishes, 1);
    EXPECT_LE(bad.bytes, 2048u);
}

/* A WAV file's bytes for `pcm`, mono. */
std::vector<uint8_t> wavBytes(const std::vector<int16_t> &pcm, uint32_t rate)
{
    std::vector<uint8_t> h(44);
    uint32_t data = uint32_t(pcm.size() * 2);
    auto put32 = [&h](size_t at, uint32_t v) { memcpy(h.data() + at, &v, 4); };
    auto put16 = [&h](size_t at, uint16_t v) { memcpy(h.data() + at, &v, 2); };
    memcpy(h.data(), "RIFF", 4);
    put32(4, data + 36);
    memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(16, 16), put16(20, 1), put16(22, 1), put32(24, rate), put32(28, rate * 2), put16(32, 2), put16(34, 16);
    memcpy(h.data() + 36, "data", 4);
    put32(40, data);
    const auto *p = reinterpret_cast<const uint8_t *>(pcm.data());
    h.insert(h.end(), p, p + data);
    return h;
}

struct PlayerEvents {
    int finished = 0, errors = 0;
};

void onPlayerEvent(void *ctx, auPlayerEvent_t event)
{
    auto *e = static_cast<PlayerEvents *>(ctx);
    if (event == AUPLAYER_EVENT_FINISHED)
        e->finished++;
    else if (event == AUPLAYER_EVENT_PLAY_ERR)
        e->errors++;
}

/* A WAV stream through a pipe plays to the loudspeaker whole and in order;
 * a second start is refused while it plays; a broken head gives PLAY_ERR
 * then FINISHED. */
TEST_F(AudioDevice, PlayerPlaysAPipe)
{
    sim::HostAllocScope host;
    std::vector<int16_t> pcm = tone(8000, 2000, 500);
    std::vector<uint8_t> wav = wavBytes(pcm, 8000);
    PlayerEvents events, broken;
    unsigned midTime = 0;
    run([&] {
        bootDevice();
        auPlayer_t *player = auPlayerCreate();
        ASSERT_NE(player, nullptr);
        auPlayerSetEventCallback(player, onPlayerEvent, &events);
        osiPipe_t *pipe = osiPipeCreate(16384);
        ASSERT_TRUE(auPlayerStartPipeV2(player, AUDEV_PLAY_TYPE_LOCAL, AUSTREAM_FORMAT_WAVPCM, nullptr, pipe));
        EXPECT_FALSE(auPlayerStartPipeV2(player, AUDEV_PLAY_TYPE_LOCAL, AUSTREAM_FORMAT_WAVPCM, nullptr, pipe));
        /* Nothing written yet: still parsing, still playing. */
        osiThreadSleep(100);
        EXPECT_EQ(auPlayerGetStatus(player), AUPLAYER_STATUS_PLAY);
        EXPECT_EQ(osiPipeWriteAll(pipe, wav.data(), unsigned(wav.size()), OSI_WAIT_FOREVER), int(wav.size()));
        osiPipeSetEof(pipe);
        osiThreadSleep(1000);
        midTime = auPlayerPlayTime(player);
        ASSERT_TRUE(rpctest::waitFor([&] { return events.finished > 0; }, 5000));
        EXPECT_EQ(auPlayerGetStatus(player), AUPLAYER_STATUS_FINISHED);
        EXPECT_TRUE(auPlayerStop(player));
        EXPECT_EQ(audevClkUsers(), 0u);

        auPlayerSetEventCallback(player, onPlayerEvent, &broken);
        osiPipeReset(pipe);
        std::vector<uint8_t> bad = wav;
        bad[34] = 8; /* 8-bit samples */
        ASSERT_TRUE(auPlayerStartPipeV2(player, AUDEV_PLAY_TYPE_LOCAL, AUSTREAM_FORMAT_WAVPCM, nullptr, pipe));
        osiPipeWriteAll(pipe, bad.data(), 512, OSI_WAIT_FOREVER);
        ASSERT_TRUE(rpctest::waitFor([&] { return broken.finished > 0; }, 1000));
        auPlayerDelete(player);
        osiPipeDelete(pipe);
    });
    EXPECT_EQ(events.finished, 1);
    EXPECT_EQ(events.errors, 0);
    EXPECT_EQ(broken.errors, 1);
    EXPECT_EQ(broken.finished, 1);
    /* At 1x the player keeps the ring fed: no period ran short. */
    EXPECT_EQ(world::pcmStats().speakerUnderruns, 0u);
    /* About a second in. Once the stream's end is in the ring the device
     * reports nothing left in it, so the time runs ahead by up to the
     * ring's 448 ms. */
    EXPECT_GT(midTime, 600u);
    EXPECT_LT(midTime, 1600u);
    Wav w = readWav(mSpeaker);
    ASSERT_GE(w.samples.size(), pcm.size());
    auto first = std::find_if(w.samples.begin(), w.samples.end(), [](int16_t s) { return s != 0; });
    ASSERT_NE(first, w.samples.end());
    /* The tone starts with 0: the samples from the first non-zero one on. */
    ASSERT_GE(size_t(w.samples.end() - first), pcm.size() - 1);
    EXPECT_TRUE(std::equal(pcm.begin() + 1, pcm.end(), first));
}

/* A microphone file whose chunk claims more than the file holds records
 * silence (the walk over its chunks ends). */
TEST_F(AudioDevice, BrokenMicFileRecordsSilence)
{
    sim::HostAllocScope host;
    {
        FILE *f = fopen(mMic.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const uint8_t bytes[] = {'R', 'I', 'F', 'F', 100, 0, 0, 0, 'W', 'A', 'V', 'E',
                                 'j', 'u', 'n', 'k', 0xF0, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};
        fwrite(bytes, 1, sizeof(bytes), f);
        fclose(f);
    }
    std::vector<int16_t> got;
    Sink sink{&got};
    run([&] {
        bootDevice();
        ASSERT_TRUE(audevStartRecord(AUDEV_RECORD_TYPE_MIC, &kSinkOps, &sink));
        ASSERT_TRUE(rpctest::waitFor([&] { return sink.bytes >= 3200; }, 2000));
        EXPECT_TRUE(audevStopRecord());
    });
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int16_t s) { return s == 0; }));
}

/* Pause and resume of a pipe stream: the play time goes on from where it
 * stopped, and what reaches the loudspeaker after the resume continues the
 * stream from the PCM kept in the player (what the DSP's ring held at the
 * pause, at most 448 ms, is lost). Pausing while the head is still awaited
 * keeps parsing. */
TEST_F(AudioDevice, PlayerPausesAndResumes)
{
    sim::HostAllocScope host;
    std::vector<int16_t> pcm(8000 * 3);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(i / 8); /* a ramp: every sample tells its place */
    std::vector<uint8_t> wav = wavBytes(pcm, 8000);
    PlayerEvents events;
    unsigned atPause = 0, afterResume = 0;
    run([&] {
        bootDevice();
        auPlayer_t *player = auPlayerCreate();
        ASSERT_NE(player, nullptr);
        auPlayerSetEventCallback(player, onPlayerEvent, &events);
        osiPipe_t *pipe = osiPipeCreate(uint32_t(wav.size() + 16));
        ASSERT_TRUE(auPlayerStartPipeV2(player, AUDEV_PLAY_TYPE_LOCAL, AUSTREAM_FORMAT_WAVPCM, nullptr, pipe));
        EXPECT_TRUE(auPlayerPause(player));
        EXPECT_FALSE(auPlayerPause(player));
        EXPECT_TRUE(auPlayerResume(player));
        EXPECT_FALSE(auPlayerResume(player));
        osiPipeWriteAll(pipe, wav.data(), unsigned(wav.size()), OSI_WAIT_FOREVER);
        osiPipeSetEof(pipe);
        osiThreadSleep(800);
        atPause = auPlayerPlayTime(player);
        ASSERT_TRUE(auPlayerPause(player));
        EXPECT_EQ(auPlayerGetStatus(player), AUPLAYER_STATUS_PAUSE);
        EXPECT_EQ(audevClkUsers(), 0u);
        osiThreadSleep(500);
        ASSERT_TRUE(auPlayerResume(player));
        osiThreadSleep(300);
        afterResume = auPlayerPlayTime(player);
        ASSERT_TRUE(rpctest::waitFor([&] { return events.finished > 0; }, 5000));
        auPlayerDelete(player);
        osiPipeDelete(pipe);
    });
    EXPECT_EQ(events.errors, 0);
    EXPECT_GT(atPause, 400u);
    EXPECT_LT(atPause, 900u);
    /* 300 ms after the resume, plus what the ring held at the pause. */
    EXPECT_GE(afterResume, atPause + 200);
    EXPECT_LT(afterResume, atPause + 300 + 520);
    /* The last play (after the resume) starts behind the pause point by
     * what the ring held. */
    Wav w = readWav(mSpeaker);
    auto first = std::find_if(w.samples.begin(), w.samples.end(), [](int16_t s) { return s != 0; });
    ASSERT_NE(first, w.samples.end());
    double resumedAtMs = double(*first) * 8 / 8.0;
    EXPECT_GE(resumedAtMs, atPause - 70.0);
    EXPECT_LE(resumedAtMs, atPause + 600.0); /* the ring, a 64 ms decode block, a DSP period */
    /* And runs to the end in order. */
    EXPECT_TRUE(std::is_sorted(first, w.samples.end()));
    EXPECT_EQ(w.samples.back(), pcm.back());
}

} // namespace

/* Call audio: a start refused beside other uses, started twice only
 * re-checks detection, stopped; the DSP saw the voice path go on and off. */
TEST_F(AudioDevice, VoiceStartsOnceAndStops)
{
    sim::HostAllocScope host;
    std::vector<int16_t> pcm = tone(8000, 2000, 440);
    Source src{&pcm};
    run([&] {
        bootDevice();
        auFrame_t f = pcmFrame(8000, 1);
        ASSERT_TRUE(audevStartPlayV2(AUDEV_PLAY_TYPE_LOCAL, &kSourceOps, &src, &f));
        EXPECT_FALSE(audevStartVoice());
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_PLAY));
        /* A tone during local play is refused too. */
        EXPECT_FALSE(audevPlayTone(AUDEV_TONE_DTMF_1, 100));
        ASSERT_TRUE(audevStopPlay());

        ASSERT_TRUE(audevStartVoice());
        EXPECT_TRUE(world::audioSnapshot().voiceStarted);
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_VOICE));
        ASSERT_TRUE(audevSetKtdetectEnable(true));
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_KTDETECT));
        EXPECT_TRUE(audevStartVoice());
        EXPECT_TRUE(audevRestartVoice());
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_KTDETECT));
        EXPECT_TRUE(audevStopVoice());
        EXPECT_FALSE(world::audioSnapshot().voiceStarted);
        EXPECT_EQ(audevClkUsers(), 0u);
        /* The enable is a setting: the next call starts detection. */
        EXPECT_TRUE(audevIsKtdetectEnable());
        ASSERT_TRUE(audevStartVoice());
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_VOICE | AUDEV_CLK_USER_KTDETECT));
        ASSERT_TRUE(audevSetKtdetectEnable(false));
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_VOICE));
        EXPECT_TRUE(audevStopVoice());
    });
}

/* A DSP that refuses the voice start gives the clock back. */
TEST_F(AudioDevice, VoiceStartFailureGivesTheClockBack)
{
    cfw::calls().DM_StartAudioEx = [] { return 5u; };
    run([&] {
        bootDevice();
        EXPECT_FALSE(audevStartVoice());
        EXPECT_EQ(audevClkUsers(), 0u);
    });
}

/* Tones: length 0 plays nothing; the attenuation follows the volume; a
 * muted tone is simulated for its length + 200 ms and a stop then returns
 * at once; the DSP's tone end frees the tone user. */
TEST_F(AudioDevice, TonesPlayAndEnd)
{
    std::vector<std::pair<unsigned, unsigned>> attenuations;
    int64_t simulatedFor = 0;
    run([&] {
        bootDevice();
        EXPECT_TRUE(audevPlayTone(AUDEV_TONE_DIAL, 0));
        EXPECT_EQ(audevClkUsers(), 0u);
        EXPECT_FALSE(world::audioSnapshot().tonePlaying);
        for (unsigned vol : {49u, 50u, 75u, 100u}) {
            ASSERT_TRUE(audevSetPlayVolume(vol));
            ASSERT_TRUE(audevPlayTone(AUDEV_TONE_DTMF_5, 100));
            world::AudioState a = world::audioSnapshot();
            EXPECT_EQ(a.toneType, AUDEV_TONE_DTMF_5);
            EXPECT_EQ(a.toneDurationMs, 100);
            attenuations.push_back({vol, a.toneAttenuation});
            ASSERT_TRUE(rpctest::waitFor([] { return audevClkUsers() == 0; }, 1000));
        }
        /* Muted: nothing reaches the DSP. */
        uint32_t calls = world::audioSnapshot().calls;
        ASSERT_TRUE(audevSetPlayVolume(0));
        int64_t start = osiUpTime();
        ASSERT_TRUE(audevPlayTone(AUDEV_TONE_DIAL, 500));
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_TONE));
        EXPECT_FALSE(world::audioSnapshot().tonePlaying);
        ASSERT_TRUE(rpctest::waitFor([] { return audevClkUsers() == 0; }, 2000));
        simulatedFor = osiUpTime() - start;
        EXPECT_TRUE(audevStopTone());
        EXPECT_EQ(world::audioSnapshot().calls, calls + 1); /* the voice configuration only */
        /* A long tone stopped early: the stop waits for the end. */
        ASSERT_TRUE(audevSetPlayVolume(60));
        ASSERT_TRUE(audevPlayTone(AUDEV_TONE_DIAL, 5000));
        EXPECT_TRUE(audevStopTone());
        ASSERT_TRUE(rpctest::waitFor([] { return audevClkUsers() == 0; }, 100));
    });
    EXPECT_EQ(attenuations, (std::vector<std::pair<unsigned, unsigned>>{{49, 3}, {50, 2}, {75, 1}, {100, 0}}));
    EXPECT_GE(simulatedFor, 700);
    EXPECT_LT(simulatedFor, 760);
}

/* Bluetooth voice needs a work mode and runs on the voice user. */
TEST_F(AudioDevice, BluetoothVoiceNeedsAWorkMode)
{
    run([&] {
        bootDevice();
        EXPECT_FALSE(audevBtVoiceStart());
        EXPECT_FALSE(audevBtVoiceSetWorkMode(auBtVoiceWorkMode_t(3)));
        ASSERT_TRUE(audevBtVoiceSetWorkMode(AU_BT_VOICE_WORK_MODE_WB));
        ASSERT_TRUE(audevBtVoiceStart());
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_VOICE));
        EXPECT_TRUE(audevBtVoiceStart());
        EXPECT_TRUE(audevBtVoiceStop());
        EXPECT_EQ(audevClkUsers(), 0u);
    });
}

/* The controller's events that open and close a voice link, as it hands
 * them to the host: Synchronous Connection Complete (status 0, SCO, the
 * packet lengths, CVSD) and Disconnection Complete. */
void voiceLinkUp(uint16_t handle, uint16_t rxLength, uint16_t txLength)
{
    sim::wcn::controllerSend({0x04, 0x2C, 17, 0x00, uint8_t(handle), uint8_t(handle >> 8), 1, 2, 3, 4, 5, 6, 0x00,
                              6, 2, uint8_t(rxLength), uint8_t(rxLength >> 8), uint8_t(txLength),
                              uint8_t(txLength >> 8), 0x02});
}

void voiceLinkDown(uint16_t handle)
{
    sim::wcn::controllerSend({0x04, 0x05, 4, 0x00, uint8_t(handle), uint8_t(handle >> 8), 0x13});
}

std::vector<double> asDouble(const std::vector<int16_t> &v) { return std::vector<double>(v.begin(), v.end()); }

/* Bluetooth voice as a hands-free unit: the voice link's audio goes over the
 * controller's PCM pins, not through this processor. What the far end says
 * on the link plays on the loudspeaker; the microphone goes out on the air
 * in frames of the link's packet length on its handle, at the pace of the
 * 8 kHz samples. Frames for another handle or of another length are dropped
 * and counted; without a link nothing goes out. */
TEST_F(AudioDevice, BluetoothVoiceCarriesTheLinkThroughTheController)
{
    sim::HostAllocScope host;
    constexpr uint16_t kHandle = 0x0031;
    constexpr uint16_t kFrame = 30; /* HV3 */
    std::vector<int16_t> far = tone(8000, 990, 697), mic = tone(8000, 900, 1209);
    writeWav(mMic, mic, 8000);
    const struct {
        uint16_t handle;
        size_t samples;
    } dropped[] = {{0x0999, kFrame}, {0x0000, kFrame}, {kHandle, kFrame - 1}, {kHandle, 0}, {kHandle, 4 * kFrame}};
    size_t sentWhileUp = 0;
    sim::wcn::VoiceStats statsWhileUp;
    run([&] {
        bootDevice();
        voiceLinkUp(kHandle, kFrame, kFrame);
        ASSERT_EQ(sim::wcn::voiceLinks().size(), 1u);
        EXPECT_EQ(sim::wcn::voiceLinks()[0].handle, kHandle);
        for (size_t at = 0; at + kFrame <= far.size(); at += kFrame)
            ASSERT_TRUE(sim::wcn::voiceAirReceive(
                kHandle, std::vector<int16_t>(far.begin() + long(at), far.begin() + long(at + kFrame))));
        for (const auto &d : dropped)
            EXPECT_FALSE(sim::wcn::voiceAirReceive(d.handle, std::vector<int16_t>(d.samples, 1000)))
                << d.handle << "/" << d.samples;
        ASSERT_TRUE(audevBtVoiceSetWorkMode(AU_BT_VOICE_WORK_MODE_NB));
        ASSERT_TRUE(audevBtVoiceStart());
        osiThreadSleep(1200);
        EXPECT_TRUE(audevBtVoiceStop());
        sentWhileUp = sim::wcn::voiceAirSent().size();
        statsWhileUp = sim::wcn::voiceStats();
        /* The link goes down: its frames are refused, nothing more goes out. */
        voiceLinkDown(kHandle);
        EXPECT_TRUE(sim::wcn::voiceLinks().empty());
        EXPECT_FALSE(sim::wcn::voiceAirReceive(kHandle, std::vector<int16_t>(kFrame, 0)));
        sim::wcn::pcmPortWrite(std::vector<int16_t>(10 * kFrame, 0));
    });
    EXPECT_EQ(sim::wcn::voiceAirSent().size(), sentWhileUp);
    EXPECT_EQ(sim::wcn::voiceStats().droppedUnknownHandle, statsWhileUp.droppedUnknownHandle + 1);
    sim::wcn::VoiceStats st = statsWhileUp;
    EXPECT_EQ(st.droppedUnknownHandle, 2u);
    EXPECT_EQ(st.droppedBadLength, 3u);
    EXPECT_EQ(st.framesIn, far.size() / kFrame);

    /* The far end on the loudspeaker, sample for sample after the start. */
    Wav spk = readWav(mSpeaker);
    ASSERT_GE(spk.samples.size(), far.size());
    size_t lag = 0;
    double snr = bttest::bestSnr(asDouble(far), asDouble(spk.samples), 0, far.size(), 800, &lag);
    EXPECT_GT(snr, 60.0) << "lag " << lag;

    /* The microphone on the air: the link's handle and length, in order. */
    std::vector<sim::wcn::VoiceAirFrame> sent = sim::wcn::voiceAirSent();
    ASSERT_GE(sent.size() * kFrame, mic.size());
    std::vector<int16_t> air;
    for (const auto &f : sent) {
        EXPECT_EQ(f.handle, kHandle);
        EXPECT_EQ(f.samples.size(), kFrame);
        air.insert(air.end(), f.samples.begin(), f.samples.end());
    }
    EXPECT_TRUE(std::equal(mic.begin(), mic.end(), air.begin()));
    /* One frame every slot: 30 samples at 8 kHz, 3.75 ms (7500 ticks). */
    for (size_t i = 1; i < sent.size(); i++)
        ASSERT_EQ(sent[i].at - sent[i - 1].at, 7500u) << "frame " << i;
}

/* The controller model follows its voice links from the events it hands
 * to the host, whatever pieces they come in: only a successful, whole
 * Synchronous Connection Complete opens one, an ACL payload that looks like
 * an event opens none, and only its own successful Disconnection Complete
 * closes it. */
TEST_F(AudioDevice, VoiceLinksFollowTheControllersEvents)
{
    sim::HostAllocScope host;
    std::vector<uint16_t> afterEach;
    run([&] {
        auto handles = [] {
            uint16_t mask = 0;
            for (const auto &l : sim::wcn::voiceLinks())
                mask |= uint16_t(1u << (l.handle & 0xF));
            return mask;
        };
        const std::vector<uint8_t> okSco = {0x04, 0x2C, 17, 0x00, 0x01, 0x00, 1, 2, 3, 4,
                                            5,    6,    0x00, 6, 2,   30,   0, 30, 0, 2};
        /* In single bytes. */
        for (uint8_t b : okSco)
            sim::wcn::controllerSend({b});
        afterEach.push_back(handles());
        /* A failed set-up, then one cut short (its length says 10). */
        std::vector<uint8_t> failed = okSco;
        failed[3] = 0x0D, failed[4] = 0x02;
        sim::wcn::controllerSend(failed);
        sim::wcn::controllerSend({0x04, 0x2C, 10, 0x00, 0x03, 0x00, 1, 2, 3, 4, 5, 6, 0x00, 6});
        afterEach.push_back(handles());
        /* An ACL packet whose payload is that event's bytes, then an eSCO link. */
        std::vector<uint8_t> acl = {0x02, 0x01, 0x20, uint8_t(okSco.size()), 0x00};
        acl.insert(acl.end(), okSco.begin(), okSco.end());
        acl[5 + 4] = 0x04;
        sim::wcn::controllerSend(acl);
        sim::wcn::controllerSend({0x04, 0x2C, 17, 0x00, 0x05, 0x00, 1, 2, 3, 4, 5, 6, 0x02, 6, 2, 60, 0, 60, 0, 3});
        afterEach.push_back(handles());
        EXPECT_TRUE(sim::wcn::voiceAirReceive(0x0005, std::vector<int16_t>(60, 1)));
        EXPECT_FALSE(sim::wcn::voiceAirReceive(0x0005, std::vector<int16_t>(30, 1)));
        /* A failed disconnection, then the first link's own. */
        sim::wcn::controllerSend({0x04, 0x05, 4, 0x0C, 0x01, 0x00, 0x13});
        afterEach.push_back(handles());
        sim::wcn::controllerSend({0x04, 0x05, 4, 0x00, 0x01, 0x00, 0x13});
        afterEach.push_back(handles());
        sim::wcn::controllerSend({0x04, 0x05, 4, 0x00, 0x05, 0x00, 0x13});
        afterEach.push_back(handles());
    });
    EXPECT_EQ(afterEach, (std::vector<uint16_t>{0x02, 0x02, 0x22, 0x22, 0x20, 0x00}));
}

/* A Unix socket of `type` bound at `path`, listening when a stream; -1 on failure. */
int boundSocket(int type, const std::string &path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path))
        return -1;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* A voice-air datagram: "VAIR", the sender's address (HCI order), the count,
 * the learned flag, the samples. */
std::vector<uint8_t> airFrame(const uint8_t addr[6], const std::vector<int16_t> &samples, bool learned)
{
    std::vector<uint8_t> d = {'V', 'A', 'I', 'R'};
    d.insert(d.end(), addr, addr + 6);
    d.push_back(uint8_t(samples.size()));
    d.push_back(uint8_t(samples.size() >> 8));
    d.push_back(learned ? 1 : 0);
    for (int16_t v : samples) {
        d.push_back(uint8_t(uint16_t(v)));
        d.push_back(uint8_t(uint16_t(v) >> 8));
    }
    return d;
}

void sendAir(int fd, const std::string &to, const std::vector<uint8_t> &d)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, to.c_str(), to.size() + 1);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)), ssize_t(d.size()));
}

/* The voice air between controller models: bridged and told its address,
 * the model binds its socket in the controller socket's folder. A frame
 * from a device without an ACL link, from a socket not named for the
 * address it carries, malformed, or sent on the peer's own learned link
 * opens nothing; the first good frame of the ACL peer opens a learned link
 * (its handle, the frame's length), whose frames go back to the peer's
 * socket flagged learned; the link goes once the peer is quiet. */
TEST_F(AudioDevice, VoiceAirLearnsTheFarEndsLinkOnlyFromItsPeer)
{
    sim::HostAllocScope host;
    char dirTemplate[] = "/tmp/voice-air-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const int controller = boundSocket(SOCK_STREAM, dir + "/ctl");
    ASSERT_GE(controller, 0);
    const uint8_t own[6] = {1, 2, 3, 4, 5, 6}, peer[6] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa};
    const std::string ownPath = dir + "/bt-voice-060504030201", peerPath = dir + "/bt-voice-aabbccddeeff";
    const int peerFd = boundSocket(SOCK_DGRAM, peerPath), spoofFd = boundSocket(SOCK_DGRAM, dir + "/spoof");
    ASSERT_GE(peerFd, 0);
    ASSERT_GE(spoofFd, 0);
    ASSERT_TRUE(sim::wcn::connectController(dir + "/ctl"));
    const std::vector<int16_t> frame(30, 1234);
    std::string boundAt;
    std::vector<sim::wcn::VoiceLink> learned, afterQuiet;
    sim::wcn::VoiceStats stats;
    size_t queued = 0;
    std::vector<uint8_t> sent(512);
    ssize_t sentLen = -1;
    run([&] {
        /* The Command Complete of Read BD_ADDR, then an ACL link with the peer. */
        sim::wcn::controllerSend({0x04, 0x0E, 10, 1, 0x09, 0x10, 0, 1, 2, 3, 4, 5, 6});
        boundAt = sim::wcn::voiceAirSocket();
        sendAir(peerFd, ownPath, airFrame(peer, frame, false)); /* before the ACL link */
        /* (the reader takes datagrams in order: the last one tells the rest were taken) */
        for (int i = 0; i < 2000 && sim::wcn::voiceStats().droppedUnknownHandle < 1; i++)
            osiThreadSleep(1);
        sim::wcn::controllerSend({0x04, 0x03, 11, 0, 0x0B, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 1, 0});
        sendAir(spoofFd, ownPath, airFrame(peer, frame, false));
        std::vector<uint8_t> cut = airFrame(peer, frame, false);
        cut.pop_back();
        sendAir(peerFd, ownPath, cut);
        sendAir(peerFd, ownPath, airFrame(peer, frame, true));
        sendAir(peerFd, ownPath, airFrame(peer, frame, false));
        for (int i = 0; i < 2000 && sim::wcn::pcmPortQueued() == 0; i++)
            osiThreadSleep(1);
        learned = sim::wcn::voiceLinks();
        queued = sim::wcn::pcmPortQueued();
        /* This side's DSP: a period and a frame start the first frame. */
        sim::wcn::pcmPortWrite(std::vector<int16_t>(190, -77));
        pollfd p = {peerFd, POLLIN, 0};
        if (poll(&p, 1, 10000) == 1)
            sentLen = recv(peerFd, sent.data(), sent.size(), MSG_DONTWAIT);
        osiThreadSleep(150);
        afterQuiet = sim::wcn::voiceLinks();
        stats = sim::wcn::voiceStats();
    });
    sim::wcn::disconnectController();
    close(controller);
    close(peerFd);
    close(spoofFd);
    EXPECT_EQ(boundAt, ownPath);
    EXPECT_EQ(stats.airRejected, 2u); /* the spoofed and the cut frame */
    EXPECT_EQ(stats.droppedUnknownHandle, 2u); /* before the ACL link; on the peer's learned link */
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].handle, 0x0B);
    EXPECT_TRUE(learned[0].learned);
    EXPECT_EQ(learned[0].rxLength, 30);
    EXPECT_EQ(learned[0].txLength, 30);
    EXPECT_EQ(memcmp(learned[0].peer, peer, 6), 0);
    EXPECT_EQ(queued, 30u);
    sent.resize(size_t(std::max<ssize_t>(sentLen, 0)));
    EXPECT_EQ(sent, airFrame(own, std::vector<int16_t>(30, -77), true)); /* flagged learned */
    EXPECT_TRUE(afterQuiet.empty());
    unlink((dir + "/ctl").c_str());
    unlink(peerPath.c_str());
    unlink((dir + "/spoof").c_str());
    unlink(ownPath.c_str());
    rmdir(dir.c_str());
}

/* A call on the Bluetooth interface (the module as audio gateway): the
 * call's downlink goes out on the voice link instead of the loudspeaker, and
 * what the headset says on the link is the call's uplink. */
TEST_F(AudioDevice, CallOnTheBluetoothInterfaceGoesOverTheLink)
{
    sim::HostAllocScope host;
    constexpr uint16_t kHandle = 0x0042;
    constexpr uint16_t kFrame = 60;
    std::string downlink = tempPath("downlink.wav"), uplink = tempPath("uplink.wav");
    std::vector<int16_t> down = tone(8000, 600, 941), headset = tone(8000, 480, 1336);
    writeWav(downlink, down, 8000);
    world::setDownlinkPath(downlink);
    world::setUplinkPath(uplink);
    run([&] {
        bootDevice();
        voiceLinkUp(kHandle, kFrame, kFrame);
        for (size_t at = 0; at + kFrame <= headset.size(); at += kFrame)
            ASSERT_TRUE(sim::wcn::voiceAirReceive(
                kHandle, std::vector<int16_t>(headset.begin() + long(at), headset.begin() + long(at + kFrame))));
        ASSERT_TRUE(audevSetOutput(AUDEV_OUTPUT_BLUETOOTH));
        ASSERT_TRUE(audevStartVoice());
        osiThreadSleep(800);
        EXPECT_TRUE(audevStopVoice());
        voiceLinkDown(kHandle);
    });
    std::vector<int16_t> air;
    for (const auto &f : sim::wcn::voiceAirSent()) {
        EXPECT_EQ(f.handle, kHandle);
        EXPECT_EQ(f.samples.size(), kFrame);
        air.insert(air.end(), f.samples.begin(), f.samples.end());
    }
    ASSERT_GE(air.size(), down.size());
    EXPECT_TRUE(std::equal(down.begin(), down.end(), air.begin()));
    Wav up = readWav(uplink), spk = readWav(mSpeaker);
    ASSERT_GE(up.samples.size(), headset.size());
    EXPECT_TRUE(std::equal(headset.begin(), headset.end(), up.samples.begin()));
    EXPECT_TRUE(std::all_of(spk.samples.begin(), spk.samples.end(), [](int16_t v) { return v == 0; }));
    remove(downlink.c_str());
    remove(uplink.c_str());
}

/* Push-to-talk: needs both ends given, the play rate must be the record
 * setting; full duplex moves the source's PCM to the loudspeaker and the
 * microphone to the sink; talk and listen rewrite the direction word. */
TEST_F(AudioDevice, PushToTalkRunsBothWays)
{
    sim::HostAllocScope host;
    std::vector<int16_t> down = tone(8000, 1000, 600);
    std::vector<int16_t> mic = tone(8000, 1000, 900);
    writeWav(mMic, mic, 8000);
    Source src{&down};
    std::vector<int16_t> up;
    Sink sink{&up};
    run([&] {
        bootDevice();
        EXPECT_FALSE(audevStartPocMode(true));
        auFrame_t wide = pcmFrame(16000, 1);
        ASSERT_TRUE(audevStartRecord(AUDEV_RECORD_TYPE_POC, &kSinkOps, &sink));
        /* 16000 Hz against the setting 8000. */
        EXPECT_FALSE(audevStartPlayV2(AUDEV_PLAY_TYPE_POC, &kSourceOps, &src, &wide));
        EXPECT_FALSE(audevStartPocMode(true));
        auFrame_t f = pcmFrame(8000, 1);
        ASSERT_TRUE(audevStartPlayV2(AUDEV_PLAY_TYPE_POC, &kSourceOps, &src, &f));
        EXPECT_FALSE(audevPocModeSwitch(3));
        ASSERT_TRUE(audevStartPocMode(true));
        EXPECT_EQ(audevClkUsers(), uint32_t(AUDEV_CLK_USER_POC));
        ASSERT_TRUE(rpctest::waitFor([&] { return sink.bytes >= 16000; }, 3000));
        EXPECT_TRUE(audevPocModeSwitch(1));
        EXPECT_EQ(audsmGet32(reinterpret_cast<uint8_t *>(uintptr_t(kRegionAddress)), AUDSM_TRACE_DATA_FLAG) &
                      0xff00u,
                  AUDEV_POC_TALK);
        EXPECT_TRUE(audevPocModeSwitch(2));
        EXPECT_TRUE(audevStopPocMode());
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    ASSERT_GE(up.size(), mic.size());
    EXPECT_TRUE(std::equal(mic.begin(), mic.end(), up.begin()));
    Wav w = readWav(mSpeaker);
    auto first = std::find_if(w.samples.begin(), w.samples.end(), [](int16_t s) { return s != 0; });
    ASSERT_NE(first, w.samples.end());
    ASSERT_GE(size_t(w.samples.end() - first), down.size() - 1);
    EXPECT_TRUE(std::equal(down.begin() + 1, down.end(), first));
}

std::vector<uint32_t> *gDetectedKeys;

void onDetectedKey(const osiEvent_t *event)
{
    sim::HostAllocScope host;
    gDetectedKeys->push_back(event->param1);
}

/* During a call the far end's voice reaches the loudspeaker, the
 * microphone goes to the uplink, and the DTMF keys the far end sends are
 * detected once each (key codes: '#' is 11). */
TEST_F(AudioDevice, CallAudioCarriesVoiceAndDetectsKeys)
{
    sim::HostAllocScope host;
    std::string downlink = tempPath("downlink.wav"), uplink = tempPath("uplink.wav");
    std::vector<int16_t> far = tone(8000, 300, 350), mic = tone(8000, 500, 800);
    writeWav(downlink, far, 8000);
    writeWav(mMic, mic, 8000);
    world::setDownlinkPath(downlink);
    world::setUplinkPath(uplink);
    std::vector<uint32_t> keys;
    gDetectedKeys = &keys;
    run([&] {
        bootDevice();
        auKTDetectInit();
        auKTDetectSetHoldTable(nullptr);
        auSetKtdetectCB(onDetectedKey);
        ASSERT_TRUE(audevSetKtdetectEnable(true));
        ASSERT_TRUE(audevStartVoice());
        EXPECT_TRUE(world::audioSnapshot().dtmfCapture);
        osiThreadSleep(500); /* the far end's voice first: no key */
        world::sendDownlinkDtmf("159#");
        osiThreadSleep(1200);
        EXPECT_TRUE(audevStopVoice());
        EXPECT_FALSE(world::audioSnapshot().dtmfCapture);
    });
    gDetectedKeys = nullptr;
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5, 9, 11}));
    Wav spk = readWav(mSpeaker), up = readWav(uplink);
    ASSERT_GE(spk.samples.size(), far.size());
    EXPECT_TRUE(std::equal(far.begin(), far.end(), spk.samples.begin()));
    ASSERT_GE(up.samples.size(), mic.size());
    EXPECT_TRUE(std::equal(mic.begin(), mic.end(), up.samples.begin()));
    remove(downlink.c_str());
    remove(uplink.c_str());
}

/* The DTMF tones the module plays in a call are what an independent
 * decoder (multimon-ng) reads from the loudspeaker's file. */
TEST_F(AudioDevice, GeneratedDtmfDecodesInMultimon)
{
    if (system("command -v multimon-ng >/dev/null 2>&1") != 0)
        SIM_PEER_MISSING("no multimon-ng on this machine");
    sim::HostAllocScope host;
    const char digits[] = "0123456789ABCD#*";
    run([&] {
        bootDevice();
        ASSERT_TRUE(audevStartVoice());
        for (int id = 0; id < 16; id++) {
            ASSERT_TRUE(audevPlayTone(audevTone_t(id), 100));
            ASSERT_TRUE(rpctest::waitFor([] { return (audevClkUsers() & AUDEV_CLK_USER_TONE) == 0; }, 1000));
            osiThreadSleep(100);
        }
        EXPECT_TRUE(audevStopVoice());
    });
    std::string out = tempPath("multimon.txt");
    ASSERT_EQ(system(("multimon-ng -q -a DTMF -t wav " + mSpeaker + " >" + out + " 2>/dev/null").c_str()), 0);
    std::string decoded;
    FILE *f = fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "DTMF: ", 6) == 0)
            decoded += line[6];
    }
    fclose(f);
    remove(out.c_str());
    EXPECT_EQ(decoded, digits);
}

/* The generator's sine follows the true sine closely over a period. */
TEST(ToneGen, SineFollowsTheTable)
{
    int worst = 0;
    for (uint32_t p = 0; p < 0x400000; p += 0x1000) {
        int want = int(std::lround(32767 * std::sin(2 * M_PI * double(p) / 0x400000)));
        worst = std::max(worst, std::abs(int(auToneGenSin(p)) - want));
    }
    EXPECT_LT(worst, 40);
    EXPECT_EQ(auToneGenSin(0), 0);
    EXPECT_EQ(auToneGenSin(0x100000), 32767);
}

/* Cadence, gain and the refused starts. */
TEST(ToneGen, CadenceGainAndChecks)
{
    sim::runFirmware([] {
        auToneGen_t *g = auToneGenCreate(8000);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(auToneGenCreate(0), nullptr);
        EXPECT_FALSE(auToneGenStart(g, 16385, 425, 425, 100, 100));
        EXPECT_FALSE(auToneGenStart(g, 8192, 8000, 425, 100, 100));
        EXPECT_FALSE(auToneGenStart(g, 8192, 425, 0, 100, 100));
        EXPECT_FALSE(auToneGenStart(nullptr, 8192, 425, 425, 100, 100));
        static int16_t buf[8000];
        auFrame_t f = {};
        f.data = uintptr_t(buf);
        EXPECT_EQ(auToneGenSamples(nullptr, &f, 10), -1);
        EXPECT_EQ(auToneGenSamples(g, nullptr, 10), -1);

        /* Endless: never ends. */
        ASSERT_TRUE(auToneGenStart(g, 16384, 425, 425, AUTONEGEN_ENDLESS, 0));
        for (int i = 0; i < 10; i++) {
            f.bytes = 0;
            EXPECT_EQ(auToneGenSamples(g, &f, sizeof(buf)), int(sizeof(buf)));
            EXPECT_EQ(f.flags & AUFRAME_FLAG_END, 0);
        }
        /* Equal frequencies: one tone at full gain. */
        int peak = 0;
        for (int16_t v : buf)
            peak = std::max(peak, std::abs(int(v)));
        EXPECT_GE(peak, 32700);

        /* 100 ms on, 400 ms off at 8000 Hz: 800 + 3200 samples, then the end. */
        ASSERT_TRUE(auToneGenStart(g, 8192, 697, 1209, 100, 400));
        f.bytes = 0;
        EXPECT_EQ(auToneGenSamples(g, &f, 4000 * 2), 8000);
        EXPECT_EQ(f.sample_rate, 8000u);
        EXPECT_EQ(f.channel_count, 1);
        peak = 0;
        for (int i = 0; i < 800; i++)
            peak = std::max(peak, std::abs(int(buf[i])));
        /* Two tones are halved before the gain, so their sum stays within
         * the gain's share of full scale (half here). */
        EXPECT_LE(peak, 16384);
        EXPECT_GT(peak, 12000);
        EXPECT_TRUE(std::all_of(buf + 800, buf + 4000, [](int16_t v) { return v == 0; }));
        f.bytes = 0;
        EXPECT_EQ(auToneGenSamples(g, &f, 100), 0);
        EXPECT_NE(f.flags & AUFRAME_FLAG_END, 0);
        auToneGenDelete(g);
    });
}

struct RecorderEvents {
    int finished = 0;
};

void onRecorderEvent(void *ctx, auRecorderEvent_t event)
{
    if (event == AURECORDER_EVENT_FINISHED)
        static_cast<RecorderEvents *>(ctx)->finished++;
}

/* The recorder encodes the microphone into a pipe (WAV: the head, then
 * the samples as they were); MP3 has no encoder and leaves it IDLE; an AMR
 * encoder given 16000 Hz frames ends the recording with FINISHED. */
TEST_F(AudioDevice, RecorderEncodesTheMicrophone)
{
    sim::HostAllocScope host;
    std::vector<int16_t> mic = tone(8000, 500, 700);
    writeWav(mMic, mic, 8000);
    std::vector<uint8_t> got;
    RecorderEvents events, amrEvents;
    run([&] {
        bootDevice();
        auRecorder_t *rec = auRecorderCreate();
        ASSERT_NE(rec, nullptr);
        auRecorderSetEventCallback(rec, onRecorderEvent, &events);
        osiPipe_t *pipe = osiPipeCreate(32000);
        EXPECT_FALSE(auRecorderStartPipe(rec, AUDEV_RECORD_TYPE_MIC, AUSTREAM_FORMAT_MP3, nullptr, pipe));
        EXPECT_EQ(auRecorderGetStatus(rec), AURECORDER_STATUS_IDLE);
        EXPECT_EQ(audevClkUsers(), 0u);
        ASSERT_TRUE(auRecorderStartPipe(rec, AUDEV_RECORD_TYPE_MIC, AUSTREAM_FORMAT_WAVPCM, nullptr, pipe));
        EXPECT_EQ(auRecorderGetStatus(rec), AURECORDER_STATUS_RECORD);
        EXPECT_FALSE(auRecorderStartPipe(rec, AUDEV_RECORD_TYPE_MIC, AUSTREAM_FORMAT_WAVPCM, nullptr, pipe));
        osiThreadSleep(700);
        EXPECT_TRUE(auRecorderStop(rec));
        EXPECT_EQ(auRecorderGetStatus(rec), AURECORDER_STATUS_IDLE);
        EXPECT_EQ(audevClkUsers(), 0u);
        uint8_t buf[1024];
        int n;
        while ((n = osiPipeRead(pipe, buf, sizeof(buf))) > 0)
            got.insert(got.end(), buf, buf + n);

        ASSERT_TRUE(audevSetRecordSampleRate(16000));
        auRecorderSetEventCallback(rec, onRecorderEvent, &amrEvents);
        osiPipeReset(pipe);
        ASSERT_TRUE(auRecorderStartPipe(rec, AUDEV_RECORD_TYPE_MIC, AUSTREAM_FORMAT_AMRNB, nullptr, pipe));
        ASSERT_TRUE(rpctest::waitFor([&] { return amrEvents.finished > 0; }, 1000));
        EXPECT_EQ(auRecorderGetStatus(rec), AURECORDER_STATUS_RECORD);
        auRecorderDelete(rec);
        osiPipeDelete(pipe);
    });
    EXPECT_EQ(events.finished, 0);
    EXPECT_EQ(amrEvents.finished, 1);
    ASSERT_GT(got.size(), 44 + mic.size() * 2);
    EXPECT_EQ(memcmp(got.data(), "RIFF", 4), 0);
    EXPECT_EQ(memcmp(got.data() + 44, mic.data(), mic.size() * 2), 0);
}
