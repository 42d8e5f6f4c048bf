// The audio family's playback, recording and raw PCM against the modem
// model's DSP, on the whole storage stack: what the module plays reaches the
// loudspeaker's WAV file (and, in a call, the uplink's), what it records
// comes from the microphone's (and the downlink's), checked with
// independent tools: sox for a tone's frequency and the WAV headers,
// ffmpeg's own AMR decoder for recorded AMR, multimon-ng for DTMF digits.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../../../../../cfw/test/cfw_world_fixture.h"
#include "../../file/test/zv_file_test_support.h"
#include "audio_device.h"
#include "hal_shmem.h"
#include "sim_test_peers.h"
#include "vfs.h"
#include "drv_serial.h"
#include "usb_cops.h"
#include "zv_audio.h"
#include "zv_uac.h"

namespace {

namespace world = ::sim::modem::world;

const halShmemRegion_t kRegions[] = {
    {"audio_sm", 0x80030000u, 0x5000u, 0},
};

std::string tempPath(const char *name)
{
    return std::string(::testing::TempDir()) + "audio_api_" + std::to_string(getpid()) + "_" + name;
}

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

std::vector<int16_t> wavSamples(const std::string &path)
{
    std::vector<int16_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    fseek(f, 44, SEEK_SET);
    int16_t s;
    while (fread(&s, 2, 1, f) == 1)
        out.push_back(s);
    fclose(f);
    return out;
}

/* `played` (whose first sample is 0) found whole in `heard` after the
 * silence the DSP plays before a stream's first data. */
bool playedWhole(const std::vector<int16_t> &played, const std::vector<int16_t> &heard)
{
    auto first = std::find_if(heard.begin(), heard.end(), [](int16_t s) { return s != 0; });
    return first != heard.end() && size_t(heard.end() - first) >= played.size() - 1 &&
           std::equal(played.begin() + 1, played.end(), first);
}

std::string shellOut(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

void needTool(const char *tool)
{
    if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
        SIM_PEER_MISSING("no " << tool << " on this machine");
}

/* sox's rough frequency of a file (a segment of it: `trim` arguments). */
double soxFrequency(const std::string &path, const std::string &trim = "")
{
    std::string out = shellOut("sox " + path + " -n " + (trim.empty() ? "" : "trim " + trim) + " stat 2>&1");
    size_t at = out.find("Rough   frequency:");
    return at == std::string::npos ? -1 : atof(out.c_str() + at + 18);
}

/* What soxi says of a WAV file: "<rate> <channels> <samples>". */
std::string soxiFacts(const std::string &path)
{
    std::string out = shellOut("soxi -r " + path + " 2>/dev/null") + shellOut("soxi -c " + path + " 2>/dev/null") +
                      shellOut("soxi -s " + path + " 2>/dev/null");
    for (char &c : out)
        c = c == '\n' ? ' ' : c;
    return out;
}

std::string multimonDigits(const std::string &path)
{
    std::string out = shellOut("multimon-ng -q -a DTMF -t wav " + path + " 2>/dev/null");
    std::string digits;
    for (size_t at = out.find("DTMF: "); at != std::string::npos; at = out.find("DTMF: ", at + 1))
        digits += out[at + 6];
    return digits;
}

/* A file of the flash's file system copied to the host. */
std::vector<uint8_t> readFlashFile(const char *real)
{
    std::vector<uint8_t> out;
    int fd = vfs_open(real, 0);
    if (fd < 0)
        return out;
    static uint8_t buf[4096];
    int n;
    while ((n = vfs_read(fd, buf, sizeof(buf))) > 0) {
        sim::HostAllocScope host;
        out.insert(out.end(), buf, buf + n);
    }
    vfs_close(fd);
    return out;
}

void saveHost(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

struct Events {
    std::vector<int> player, record;
    std::vector<uint8_t> data; /* what a stream recording delivered */
};
Events *gEvents;

int onPlayer(char *, int, enum_aud_player_state state)
{
    sim::HostAllocScope host;
    gEvents->player.push_back(state);
    return 0;
}

int onRecord(char *data, int len, enum_aud_record_state state)
{
    sim::HostAllocScope host;
    gEvents->record.push_back(state);
    if (state == AUD_RECORD_DATA)
        gEvents->data.insert(gEvents->data.end(), data, data + len);
    return 0;
}

bool sawPlayer(int state)
{
    for (int s : gEvents->player)
        if (s == state)
            return true;
    return false;
}

class AudioApiPlayRecord : public cfwtest::WorldFixture {
protected:
    void SetUp() override
    {
        zvfiletest::formatOnce();
        zvfiletest::restorePristine();
        WorldFixture::SetUp();
        mSpeaker = tempPath("speaker.wav");
        mMic = tempPath("mic.wav");
        mDownlink = tempPath("downlink.wav");
        mUplink = tempPath("uplink.wav");
        world::setSpeakerPath(mSpeaker);
        world::setMicPath(mMic);
        world::setDownlinkPath(mDownlink);
        world::setUplinkPath(mUplink);
        gEvents = &mEvents;
    }
    void TearDown() override
    {
        WorldFixture::TearDown();
        for (auto *p : {&mSpeaker, &mMic, &mDownlink, &mUplink})
            remove(p->c_str());
        gEvents = nullptr;
    }

    /* The start-up's audio steps on a mounted flash. */
    static void boot()
    {
        gMemIndexListAddress = kRegions;
        gMemIndexListCount = 1;
        ASSERT_TRUE(zvfiletest::mountLikeStartup());
        zv_aud_nvm_init();
        audevInit(32);
        zv_audio_init();
        ASSERT_TRUE(zv_get_audio_state());
    }

    std::string mSpeaker, mMic, mDownlink, mUplink;
    Events mEvents;
};

/* A PCM stream handed over in pieces plays whole, sample for sample, and
 * the player reports its end once the data is marked done. */
TEST_F(AudioApiPlayRecord, StreamPlaysToTheLoudspeaker)
{
    needTool("sox");
    sim::HostAllocScope host;
    std::vector<int16_t> pcm = tone(8000, 1500, 440);
    run([&] {
        boot();
        const auto *bytes = reinterpret_cast<const uint8_t *>(pcm.data());
        size_t total = pcm.size() * 2;
        for (size_t at = 0; at < total; at += 6000) {
            uint32_t n = uint32_t(total - at < 6000 ? total - at : 6000);
            ASSERT_EQ(zv_aud_play_stream_start(ZV_AUDIO_FORMAT_PCM, bytes + at, n, ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer),
                      0);
        }
        /* Appending in another format, or a file while the stream plays: busy. */
        EXPECT_EQ(zv_aud_play_stream_start(ZV_AUDIO_FORMAT_AMRNB, bytes, 100, ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer),
                  ZV_AUDIO_DEVICE_BUSY);
        EXPECT_EQ(zv_aud_play_file_start("UFS:x.wav", ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer),
                  ZV_AUDIO_OPER_NOT_SUPPORTED);
        EXPECT_EQ(zv_aud_data_done(), 0);
        ASSERT_TRUE(rpctest::waitFor([] { return sawPlayer(AUD_PLAYER_FINISHED); }, 5000));
        EXPECT_EQ(zv_aud_player_stop(), 0);
        EXPECT_EQ(zv_aud_get_play_state(), ZV_AUDIO_STATUS_IDLE);
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    EXPECT_EQ(mEvents.player, (std::vector<int>{AUD_PLAYER_START, AUD_PLAYER_FINISHED, AUD_PLAYER_CLOSE}));
    EXPECT_TRUE(playedWhole(pcm, wavSamples(mSpeaker)));
    EXPECT_NEAR(soxFrequency(mSpeaker), 440, 10);
}

/* DTMF tones through the tone generator decode in multimon-ng; a free
 * pair of frequencies is what sox measures; the checks of their values. */
TEST_F(AudioApiPlayRecord, TonesPlayThroughTheToneGenerator)
{
    needTool("sox");
    needTool("multimon-ng");
    sim::HostAllocScope host;
    std::string dtmfCopy = tempPath("dtmf.wav");
    run([&] {
        boot();
        EXPECT_EQ(zv_aud_dtmf_play(AUDIOHAL_DTMF_1, 100, 100), ZV_AUDIO_DEVICE_BUSY);
        ASSERT_EQ(zv_aud_dtmf_tone_init(), 0);
        EXPECT_EQ(zv_aud_dtmf_tone_init(), ZV_AUDIO_OPER_NOT_SUPPORTED);
        EXPECT_EQ(zv_aud_dtmf_play(AUDIO_TONE_TYPE_E(19), 100, 100), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_dtmf_play(AUDIOHAL_DTMF_1, 0, 100), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_dtmf_play(AUDIOHAL_DTMF_1, 100001, 100), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_tone_play(0, 1000, 100, 100), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_tone_play(1000, 16000, 100, 100), ZV_AUDIO_INVALID_PARAM);
        for (AUDIO_TONE_TYPE_E t : {AUDIOHAL_DTMF_1, AUDIOHAL_DTMF_5, AUDIOHAL_DTMF_9, AUDIOHAL_DTMF_D,
                                    AUDIOHAL_DTMF_P, AUDIOHAL_DTMF_S})
            ASSERT_EQ(zv_aud_dtmf_play(t, 120, 120), 0);
        osiThreadSleep(1800);
        EXPECT_EQ(zv_aud_tone_stop(), 0);
        EXPECT_EQ(zv_aud_get_play_state(), ZV_AUDIO_STATUS_IDLE);
        {
            sim::HostAllocScope h;
            rename(mSpeaker.c_str(), dtmfCopy.c_str());
        }
        ASSERT_EQ(zv_aud_dtmf_tone_init(), 0);
        ASSERT_EQ(zv_aud_tone_play(1000, 1000, 600, 50), 0);
        osiThreadSleep(900);
        EXPECT_EQ(zv_aud_tone_stop(), 0);
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    EXPECT_EQ(multimonDigits(dtmfCopy), "159D#*");
    EXPECT_EQ(soxiFacts(dtmfCopy).substr(0, 8), "16000 1 ");
    EXPECT_NEAR(soxFrequency(mSpeaker, "0.05 0.4"), 1000, 20);
    remove(dtmfCopy.c_str());
}

/* The microphone recorded into a WAV file and an AMR-NB file of the flash,
 * both read by independent tools; a mode out of range becomes 795. */
TEST_F(AudioApiPlayRecord, FileRecordingsReadInSoxAndFfmpeg)
{
    needTool("sox");
    needTool("ffmpeg");
    sim::HostAllocScope host;
    writeWav(mMic, tone(8000, 3000, 700), 8000);
    std::vector<uint8_t> wav, amr;
    uint8_t modeAfter = 0;
    run([&] {
        boot();
        zv_aud_config cfg = {};
        cfg.channels = 1;
        cfg.samplerate = 8000;
        EXPECT_EQ(zv_aud_record_file_start("UFS:rec.mp3", &cfg, ZV_REC_TYPE_MIC, onRecord),
                  ZV_AUDIO_FILE_TYPE_NOT_SUPPORT);
        EXPECT_EQ(zv_aud_record_file_start("UFS:rec.wav", &cfg, ZV_REC_TYPE_DEBUG_DUMP, onRecord),
                  ZV_AUDIO_INVALID_PARAM);
        ASSERT_EQ(zv_aud_record_file_start("UFS:rec.wav", &cfg, ZV_REC_TYPE_MIC, onRecord), 0);
        EXPECT_EQ(zv_aud_record_file_start("UFS:rec2.wav", &cfg, ZV_REC_TYPE_MIC, onRecord),
                  ZV_AUDIO_OPER_NOT_SUPPORTED);
        EXPECT_EQ(zv_aud_get_record_state(), ZV_AUDIO_STATUS_RUNNING);
        osiThreadSleep(1000);
        EXPECT_EQ(zv_aud_record_stop(), 0);
        EXPECT_EQ(zv_aud_get_record_state(), ZV_AUDIO_STATUS_IDLE);
        wav = readFlashFile("/user/rec.wav");

        cfg.amrnb_param.amrnb_mode = AMRNB_MODE_NONE;
        ASSERT_EQ(zv_aud_record_file_start("UFS:rec.amr", &cfg, ZV_REC_TYPE_MIC, nullptr), 0);
        modeAfter = cfg.amrnb_param.amrnb_mode;
        osiThreadSleep(1000);
        EXPECT_EQ(zv_aud_record_stop(), 0);
        EXPECT_EQ(audevClkUsers(), 0u);
        amr = readFlashFile("/user/rec.amr");
    });
    EXPECT_EQ(modeAfter, AMRNB_MODE_795);
    EXPECT_EQ(mEvents.record, (std::vector<int>{AUD_RECORD_START, AUD_RECORD_CLOSE}));
    std::string wavPath = tempPath("rec.wav"), amrPath = tempPath("rec.amr"), decoded = tempPath("amr.wav");
    saveHost(wavPath, wav);
    saveHost(amrPath, amr);
    /* About one second at 8000 Hz, mono, and the microphone's tone. */
    std::string facts = soxiFacts(wavPath);
    EXPECT_EQ(facts.substr(0, 7), "8000 1 ") << facts;
    long samples = atol(facts.c_str() + 7);
    EXPECT_GE(samples, 7000);
    EXPECT_LE(samples, 9000);
    EXPECT_NEAR(soxFrequency(wavPath), 700, 15);
    ASSERT_EQ(memcmp(amr.data(), "#!AMR\n", 6), 0);
    ASSERT_EQ(system(("ffmpeg -v error -y -c:a amrnb -i " + amrPath + " " + decoded).c_str()), 0);
    EXPECT_NEAR(soxFrequency(decoded, "0.1 0.6"), 700, 25);
    for (auto *p : {&wavPath, &amrPath, &decoded})
        remove(p->c_str());
}

/* A stream recording hands the microphone's PCM to the callback; a PCM
 * capture reads it; a PCM playback's first write of 20000 bytes plays
 * whole; the open flags are checked. */
TEST_F(AudioApiPlayRecord, StreamRecordingAndRawPcm)
{
    needTool("sox");
    sim::HostAllocScope host;
    std::vector<int16_t> mic = tone(8000, 3000, 500);
    writeWav(mMic, mic, 8000);
    std::vector<int16_t> played = tone(8000, 1250, 600); /* 20000 bytes */
    std::vector<int16_t> captured(1600);
    int readBytes = 0;
    run([&] {
        boot();
        zv_aud_config cfg = {};
        cfg.channels = 1;
        cfg.samplerate = 8000;
        EXPECT_EQ(zv_aud_record_stream_start_ex(&cfg, ZV_REC_TYPE_MIC, ZV_AUDIO_FORMAT_PCM, nullptr),
                  ZV_AUDIO_INVALID_PARAM);
        ASSERT_EQ(zv_aud_record_stream_start_ex(&cfg, ZV_REC_TYPE_MIC, ZV_AUDIO_FORMAT_PCM, onRecord), 0);
        osiThreadSleep(600);
        EXPECT_EQ(zv_aud_record_stop(), 0);

        ZV_PCM_CONFIG_T pc = {};
        pc.channels = 1;
        pc.samplerate = 8000;
        EXPECT_EQ(zv_pcm_open(&pc, ZV_PCM_FLAG_BLOCK), nullptr);
        EXPECT_EQ(zv_aud_pcm_open(&pc, ZV_AUDIO_FORMAT_MP3, ZV_PCM_FLAG_CAPTURE, ZV_PCM_LOCAL), nullptr);
        PCM_HANDLE_T in = zv_pcm_open(&pc, ZV_PCM_FLAG_BLOCK | ZV_PCM_FLAG_CAPTURE | ZV_PCM_FLAG_PLAYBACK);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(zv_pcm_write(in, played.data(), 2), ZV_AUDIO_INVALID_PARAM);
        readBytes = zv_pcm_read(in, captured.data(), uint32_t(captured.size() * 2));
        EXPECT_EQ(zv_pcm_close(in), 0);

        PCM_HANDLE_T out = zv_pcm_open(&pc, ZV_PCM_FLAG_BLOCK | ZV_PCM_FLAG_PLAYBACK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(zv_pcm_open(&pc, ZV_PCM_FLAG_PLAYBACK), nullptr);
        EXPECT_EQ(zv_pcm_write(out, played.data(), uint32_t(played.size() * 2)), int(played.size() * 2));
        osiThreadSleep(1600);
        EXPECT_EQ(zv_pcm_close(out), 0);
        EXPECT_EQ(zv_pcm_close(out), 0);
        EXPECT_EQ(zv_pcm_close(reinterpret_cast<PCM_HANDLE_T>(0x1234)), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    EXPECT_EQ(mEvents.record.front(), AUD_RECORD_START);
    EXPECT_EQ(mEvents.record.back(), AUD_RECORD_CLOSE);
    /* The stream recording: the microphone from its first sample. */
    ASSERT_GE(mEvents.data.size(), 4000u);
    EXPECT_EQ(memcmp(mEvents.data.data(), mic.data(), 4000), 0);
    /* The capture: a later stretch of the same microphone. */
    ASSERT_EQ(readBytes, int(captured.size() * 2));
    auto at = std::search(mic.begin(), mic.end(), captured.begin(), captured.begin() + 64);
    ASSERT_NE(at, mic.end());
    EXPECT_TRUE(std::equal(captured.begin(), captured.end(), at));
    EXPECT_TRUE(playedWhole(played, wavSamples(mSpeaker)));
}

/* In a call: PCM played on the call path reaches the uplink mixed with the
 * microphone, and the downlink is captured as the far end sent it; the
 * local admission rules refuse what a call forbids. */
TEST_F(AudioApiPlayRecord, CallPathsCarryPcmBothWays)
{
    needTool("sox");
    sim::HostAllocScope host;
    std::vector<int16_t> far = tone(8000, 2000, 350);
    writeWav(mDownlink, far, 8000);
    std::vector<int16_t> played = tone(8000, 1000, 900);
    std::vector<int16_t> captured(4000);
    int readBytes = 0;
    run([&] {
        boot();
        EXPECT_EQ(zv_aud_play_stream_start(ZV_AUDIO_FORMAT_PCM, played.data(), 320, ZV_AUDIO_PLAY_TYPE_VOICE,
                                           onPlayer),
                  ZV_AUDIO_OPER_NOT_SUPPORTED);
        ASSERT_TRUE(audevStartVoice());
        ZV_PCM_CONFIG_T pc = {};
        pc.channels = 1;
        pc.samplerate = 8000;
        PCM_HANDLE_T dl = zv_aud_pcm_open(&pc, ZV_AUDIO_FORMAT_PCM, ZV_PCM_FLAG_BLOCK | ZV_PCM_FLAG_CAPTURE,
                                          ZV_PCM_VOICE_DL);
        ASSERT_NE(dl, nullptr);
        PCM_HANDLE_T up = zv_aud_pcm_open(&pc, ZV_AUDIO_FORMAT_PCM, ZV_PCM_FLAG_BLOCK | ZV_PCM_FLAG_PLAYBACK,
                                          ZV_PCM_VOICE_CALL);
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(zv_pcm_write(up, played.data(), uint32_t(played.size() * 2)), int(played.size() * 2));
        readBytes = zv_pcm_read(dl, captured.data(), uint32_t(captured.size() * 2));
        osiThreadSleep(600);
        EXPECT_EQ(zv_pcm_close(up), 0);
        EXPECT_EQ(zv_pcm_close(dl), 0);
        EXPECT_TRUE(audevStopVoice());
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    ASSERT_EQ(readBytes, int(captured.size() * 2));
    auto at = std::search(far.begin(), far.end(), captured.begin() + 100, captured.begin() + 164);
    ASSERT_NE(at, far.end());
    EXPECT_TRUE(std::equal(captured.begin() + 100, captured.end(), at));
    /* The uplink: silence from the microphone, the played tone within. */
    EXPECT_TRUE(playedWhole(played, wavSamples(mUplink)));
    EXPECT_NEAR(soxFrequency(mUplink), 900, 20);
}

/* A WAV file of the flash plays to the loudspeaker; a second request while
 * it plays is refused, one after it finished reuses the file player. */
TEST_F(AudioApiPlayRecord, FilePlaysAndItsPlayerIsReused)
{
    needTool("sox");
    sim::HostAllocScope host;
    std::string source = tempPath("source.wav");
    std::vector<int16_t> pcm = tone(8000, 600, 300);
    writeWav(source, pcm, 8000);
    std::vector<uint8_t> bytes;
    {
        FILE *f = fopen(source.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = fgetc(f)) != EOF)
            bytes.push_back(uint8_t(c));
        fclose(f);
    }
    remove(source.c_str());
    run([&] {
        boot();
        ASSERT_EQ(vfs_file_write("/user/ring.wav", bytes.data(), bytes.size()), ssize_t(bytes.size()));
        EXPECT_EQ(zv_aud_play_file_start("UFS:none.wav", ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_play_file_start("UFS:../../modem/x.wav", ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer),
                  ZV_AUDIO_INVALID_PARAM);
        ASSERT_EQ(zv_aud_play_file_start("UFS:ring.wav", ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer), 0);
        EXPECT_EQ(zv_aud_play_file_start("UFS:ring.wav", ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer),
                  ZV_AUDIO_OPER_NOT_SUPPORTED);
        ASSERT_TRUE(rpctest::waitFor([] { return sawPlayer(AUD_PLAYER_FINISHED); }, 5000));
        ASSERT_TRUE(rpctest::waitFor([] { return zv_aud_get_play_state() == ZV_AUDIO_STATUS_IDLE; }, 1000));
        gEvents->player.clear();
        ASSERT_EQ(zv_aud_play_file_start("UFS:ring.wav", ZV_AUDIO_PLAY_TYPE_LOCAL, onPlayer), 0);
        ASSERT_TRUE(rpctest::waitFor([] { return sawPlayer(AUD_PLAYER_FINISHED); }, 5000));
        EXPECT_EQ(zv_aud_player_stop(), 0);
        EXPECT_EQ(audevClkUsers(), 0u);
    });
    EXPECT_EQ(mEvents.player, (std::vector<int>{AUD_PLAYER_START, AUD_PLAYER_FINISHED, AUD_PLAYER_CLOSE}));
    EXPECT_TRUE(playedWhole(pcm, wavSamples(mSpeaker)));
    EXPECT_NEAR(soxFrequency(mSpeaker), 300, 10);
}

/* A call that comes in stops a local recording: its callback sees the
 * call's interruption, then the close; the file keeps what was recorded. */
TEST_F(AudioApiPlayRecord, IncomingCallStopsALocalRecording)
{
    needTool("sox");
    sim::HostAllocScope host;
    writeWav(mMic, tone(8000, 3000, 600), 8000);
    std::vector<uint8_t> wav;
    run([&] {
        boot();
        zv_aud_config cfg = {};
        cfg.samplerate = 8000;
        ASSERT_EQ(zv_aud_record_file_start("UFS:note.wav", &cfg, ZV_REC_TYPE_MIC, onRecord), 0);
        osiThreadSleep(500);
        osiEvent_t incoming = {};
        incoming.id = 5006; /* call control's incoming-call indication */
        EXPECT_EQ(AudEventCb(&incoming), 0);
        EXPECT_EQ(zv_aud_get_record_state(), ZV_AUDIO_STATUS_IDLE);
        EXPECT_EQ(audevClkUsers(), 0u);
        /* The watcher went with the recorder: a second event does nothing. */
        EXPECT_EQ(AudEventCb(&incoming), 0);
        wav = readFlashFile("/user/note.wav");
    });
    EXPECT_EQ(mEvents.record, (std::vector<int>{AUD_RECORD_START, AUD_RECORD_CALL_INT, AUD_RECORD_CLOSE}));
    std::string path = tempPath("note.wav");
    saveHost(path, wav);
    EXPECT_NEAR(soxFrequency(path), 600, 15);
    long samples = atol(shellOut("soxi -s " + path + " 2>/dev/null").c_str());
    EXPECT_GE(samples, 3000);
    remove(path.c_str());
}

std::vector<uint32_t> *gDumpSizes;
std::vector<uint8_t> *gDumped;

void onDump(const uint8_t *data, uint32_t len)
{
    sim::HostAllocScope host;
    gDumpSizes->push_back(len);
    gDumped->insert(gDumped->end(), data, data + len);
}

/* The audio dump: once enabled, what the device records reaches the dump
 * callback on its own task, in blocks of 12-byte multiples up to 1200. */
TEST_F(AudioApiPlayRecord, DumpDeliversWhatIsRecorded)
{
    sim::HostAllocScope host;
    std::vector<int16_t> mic = tone(8000, 2000, 700);
    writeWav(mMic, mic, 8000);
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> dumped;
    gDumpSizes = &sizes;
    gDumped = &dumped;
    run([&] {
        boot();
        EXPECT_EQ(zv_aud_dump_set(true, nullptr), ZV_AUDIO_INVALID_PARAM);
        ASSERT_EQ(zv_aud_dump_set(true, onDump), 0);
        zv_aud_config cfg = {};
        cfg.samplerate = 8000;
        ASSERT_EQ(zv_aud_record_stream_start_ex(&cfg, ZV_REC_TYPE_MIC, ZV_AUDIO_FORMAT_PCM, onRecord), 0);
        osiThreadSleep(600);
        EXPECT_EQ(zv_aud_record_stop(), 0);
        osiThreadSleep(100);
        EXPECT_EQ(zv_aud_dump_set(false, nullptr), 0);
    });
    gDumpSizes = nullptr;
    gDumped = nullptr;
    ASSERT_FALSE(sizes.empty());
    for (uint32_t n : sizes) {
        EXPECT_EQ(n % 12, 0u);
        EXPECT_LE(n, 1200u);
    }
    ASSERT_GE(dumped.size(), 4000u);
    EXPECT_EQ(memcmp(dumped.data(), mic.data(), 4000), 0);
}

/* The USB audio function's channel "ZUAC" without a USB host: what the
 * function sends is kept, what the host would send is handed out. */
struct FakeChannel {
    drvSerialImpl_t impl; /* first: the registry hands this address back */
    std::vector<uint8_t> sent, toModule;
    size_t readPos = 0;
};
FakeChannel *gChannel;

bool fakeReady(drvSerialImpl_t *) { return true; }
int fakeOpen(drvSerialImpl_t *) { return 0; }
void fakeClose(drvSerialImpl_t *) {}
int fakeWrite(drvSerialImpl_t *, const void *data, size_t size)
{
    sim::HostAllocScope host;
    const auto *p = static_cast<const uint8_t *>(data);
    gChannel->sent.insert(gChannel->sent.end(), p, p + size);
    return int(size);
}
int fakeRead(drvSerialImpl_t *, void *buf, size_t size)
{
    size_t n = std::min(size, gChannel->toModule.size() - gChannel->readPos);
    memcpy(buf, gChannel->toModule.data() + gChannel->readPos, n);
    gChannel->readPos += n;
    return int(n);
}
int fakeReadAvail(drvSerialImpl_t *) { return int(gChannel->toModule.size() - gChannel->readPos); }
int fakeWriteAvail(drvSerialImpl_t *) { return 0x10000; }
bool fakeWait(drvSerialImpl_t *, unsigned) { return true; }

size_t sentBytes()
{
    uint32_t c = osiEnterCritical();
    size_t n = gChannel->sent.size();
    osiExitCritical(c);
    return n;
}

/* The USB audio function's paths follow the call: opened when call control
 * answers, the downlink relayed to the host as the far end sent it and the
 * host's audio into the uplink, closed only by the check after the
 * release; a sample-rate change outside a call opens nothing; the ring
 * pattern (450 Hz for a second after a block of silence) stops within a
 * block of its end. */
TEST_F(AudioApiPlayRecord, UsbAudioPathsFollowTheCall)
{
    sim::HostAllocScope host;
    std::vector<int16_t> far = tone(8000, 4000, 350);
    writeWav(mDownlink, far, 8000);
    std::vector<int16_t> hostTone = tone(8000, 1000, 900);
    FakeChannel channel;
    channel.impl.ops = drvSerialOps_t{fakeReady, fakeOpen,      fakeClose, fakeWrite, fakeRead, fakeReadAvail,
                                      fakeWriteAvail, fakeWait, fakeWait, fakeWait, nullptr};
    gChannel = &channel;
    AudioStatus_e duringCall = ZV_AUDIO_STATUS_IDLE, afterRelease = ZV_AUDIO_STATUS_IDLE,
                  afterCheck = ZV_AUDIO_STATUS_RUNNING, afterRateChange = ZV_AUDIO_STATUS_RUNNING;
    size_t relayedFrom = 0, relayedTo = 0, ringFrom = 0, atStop = 0, afterStop = 0;
    run([&] {
        boot();
        ASSERT_TRUE(drvSerialRegisterImpl(DRV_SERIAL_NAME('Z', 'U', 'A', 'C'), &channel.impl));
        copsFunc_t *f = createUacFunc(DRV_SERIAL_NAME('Z', 'U', 'A', 'C'));
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(zv_uac_open());
        osiThreadSleep(50);
        zorv_uac_notify_samprate();
        osiThreadSleep(100);
        afterRateChange = zv_aud_get_record_state();

        ASSERT_TRUE(audevStartVoice());
        osiEvent_t ev = {};
        ev.id = 551; /* call control's answer */
        zv_uac_audeventcb(&ev);
        osiThreadSleep(300);
        duringCall = zv_aud_get_record_state();
        relayedFrom = sentBytes();
        {
            sim::HostAllocScope h;
            const auto *p = reinterpret_cast<const uint8_t *>(hostTone.data());
            channel.toModule.assign(p, p + hostTone.size() * 2);
        }
        drvSerialInfo_t *info = channel.impl.info;
        ASSERT_NE(info, nullptr);
        info->cfg.event_cb(DRV_SERIAL_EVENT_RX_ARRIVED, info->cfg.param);
        osiThreadSleep(1500);
        relayedTo = sentBytes();
        ev.id = 5013; /* the release indication */
        zv_uac_audeventcb(&ev);
        osiThreadSleep(100);
        afterRelease = zv_aud_get_record_state();
        zorv_uac_check_recorder_palyer();
        osiThreadSleep(200);
        afterCheck = zv_aud_get_record_state();
        EXPECT_TRUE(audevStopVoice());
        EXPECT_EQ(audevClkUsers(), 0u);

        ringFrom = sentBytes();
        zv_uac_recorder_process(false);
        osiThreadSleep(1500);
        zv_uac_audeventcb(&ev); /* the call ends: the pattern stops */
        atStop = sentBytes();
        osiThreadSleep(200);
        afterStop = sentBytes();
        drvSerialUnregisterImpl(&channel.impl);
    });
    gChannel = nullptr;
    EXPECT_EQ(afterRateChange, ZV_AUDIO_STATUS_IDLE);
    EXPECT_EQ(duringCall, ZV_AUDIO_STATUS_RUNNING);
    EXPECT_EQ(afterRelease, ZV_AUDIO_STATUS_RUNNING);
    EXPECT_EQ(afterCheck, ZV_AUDIO_STATUS_IDLE);
    /* The downlink, as the far end sent it, reached the host. */
    ASSERT_GE(relayedTo - relayedFrom, 8000u);
    std::vector<int16_t> got((relayedTo - relayedFrom) / 2);
    memcpy(got.data(), channel.sent.data() + relayedFrom, got.size() * 2);
    auto at = std::search(far.begin(), far.end(), got.begin() + 200, got.begin() + 264);
    ASSERT_NE(at, far.end());
    EXPECT_TRUE(std::equal(got.begin() + 200, got.end(), at));
    /* The host's audio went into the uplink. */
    EXPECT_TRUE(playedWhole(hostTone, wavSamples(mUplink)));
    /* The ring pattern: a block of silence, then the 450 Hz tone; nothing
     * but at most the block under way after its end. */
    ASSERT_GE(atStop - ringFrom, 320u + 8000u * 2);
    std::vector<int16_t> ring((atStop - ringFrom) / 2);
    memcpy(ring.data(), channel.sent.data() + ringFrom, ring.size() * 2);
    EXPECT_TRUE(std::all_of(ring.begin(), ring.begin() + 160, [](int16_t v) { return v == 0; }));
    std::vector<int16_t> burst(ring.begin() + 160, ring.begin() + 160 + 8000);
    int crossings = 0;
    for (size_t i = 1; i < burst.size(); i++)
        crossings += (burst[i - 1] < 0) != (burst[i] < 0);
    EXPECT_NEAR(crossings / 2.0, 450.0, 5.0);
    EXPECT_LE(afterStop - atStop, 320u);
}

} // namespace
