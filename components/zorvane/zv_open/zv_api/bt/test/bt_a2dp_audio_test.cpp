/* A2DP with real audio: a source encodes a tone with Debian's SBC encoder
 * and hands it, packet by packet as a phone's stream arrives, to the sink's
 * A2DP callbacks; the open A2DP sink API plays it through its pipe player on
 * the "bt audio" task, the SBC decoder and the modem model's DSP into the
 * loudspeaker's WAV file. What the loudspeaker heard must match the source
 * within the stated signal-to-noise ratio. */
#include <gtest/gtest.h>

#include <sbc/sbc.h>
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
#include "osi_api.h"
#include "zv_audio.h"
#include "zv_bt_a2dp.h"
#include "../../../../../bt/test/audio_snr.h"

namespace {

namespace world = ::sim::modem::world;

const halShmemRegion_t kRegions[] = {
    {"audio_sm", 0x80030000u, 0x5000u, 0},
};

constexpr uint32_t kRate = 44100;
constexpr uint32_t kMs = 2000;
constexpr int kFramesPerPacket = 5;
constexpr int64_t kHeadStartUs = 60000;
/* SBC at bit pool 53 (a phone's high quality) keeps this signal well
 * above it (the measured figure is printed); a dropped or repeated packet
 * brings it far below. */
constexpr double kMinSnrDb = 40.0;

bt_a2dp_t gRecord;

std::string tempPath(const char *name)
{
    return std::string(::testing::TempDir()) + "bt_a2dp_audio_" + std::to_string(getpid()) + "_" + name;
}

/* Interleaved stereo: 440 Hz and a sweep from 300 Hz up (which never
 * repeats, so the delay found is the true one), the right channel softer. */
std::vector<int16_t> source()
{
    const size_t n = size_t(kRate) * kMs / 1000;
    std::vector<int16_t> s(n * 2);
    for (size_t i = 0; i < n; i++) {
        const double t = double(i) / kRate;
        const double v = 6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * (300 + 600 * t) * t);
        s[2 * i] = int16_t(v);
        s[2 * i + 1] = int16_t(v / 2);
    }
    return s;
}

/* The source's SBC frames, as a phone configures them: 44.1 kHz joint
 * stereo, 16 blocks, 8 subbands, loudness, bit pool 53. */
std::vector<std::vector<uint8_t>> encode(const std::vector<int16_t> &pcm)
{
    sbc_t sbc;
    sbc_init(&sbc, 0);
    sbc.frequency = SBC_FREQ_44100;
    sbc.mode = SBC_MODE_JOINT_STEREO;
    sbc.subbands = SBC_SB_8;
    sbc.blocks = SBC_BLK_16;
    sbc.allocation = SBC_AM_LOUDNESS;
    sbc.bitpool = 53;
    sbc.endian = SBC_LE;
    const size_t in = sbc_get_codesize(&sbc);
    std::vector<std::vector<uint8_t>> frames;
    const auto *bytes = reinterpret_cast<const uint8_t *>(pcm.data());
    for (size_t at = 0; at + in <= pcm.size() * 2; at += in) {
        std::vector<uint8_t> out(sbc_get_frame_length(&sbc));
        ssize_t written = 0;
        if (sbc_encode(&sbc, bytes + at, in, out.data(), out.size(), &written) <= 0 || written <= 0)
            break;
        out.resize(size_t(written));
        frames.push_back(out);
    }
    sbc_finish(&sbc);
    return frames;
}

/* The samples and channel count of a 16-bit PCM WAV file. */
std::vector<int16_t> wavSamples(const std::string &path, unsigned *channels, unsigned *rate)
{
    std::vector<int16_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    std::vector<uint8_t> all;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        all.insert(all.end(), buf, buf + n);
    fclose(f);
    size_t at = 12;
    while (at + 8 <= all.size()) {
        uint32_t size;
        memcpy(&size, &all[at + 4], 4);
        if (memcmp(&all[at], "fmt ", 4) == 0 && at + 16 <= all.size()) {
            uint16_t ch;
            uint32_t r;
            memcpy(&ch, &all[at + 10], 2);
            memcpy(&r, &all[at + 12], 4);
            *channels = ch;
            *rate = r;
        } else if (memcmp(&all[at], "data", 4) == 0) {
            const size_t end = std::min(all.size(), at + 8 + size_t(size));
            out.resize((end - at - 8) / 2);
            memcpy(out.data(), &all[at + 8], out.size() * 2);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

class BtA2dpAudio : public cfwtest::WorldFixture {
protected:
    void SetUp() override
    {
        zvfiletest::formatOnce();
        zvfiletest::restorePristine();
        WorldFixture::SetUp();
        mSpeaker = tempPath("speaker.wav");
        world::setSpeakerPath(mSpeaker);
    }
    void TearDown() override
    {
        WorldFixture::TearDown();
        remove(mSpeaker.c_str());
    }
    std::string mSpeaker;
};

} // namespace

extern "C" {
/* The scripted stack: the record the sink reads its configuration from, and
 * no remote control behind. */
bt_a2dp_t *__wrap_a2dp_get_record(const bt_conn_t *) { return &gRecord; }
int __wrap_bt_avrcp_connect_req(bt_conn_t *, UINT32, bt_avrcp_connect_timeout_cb_t) { return 0; }
}

TEST_F(BtA2dpAudio, AStreamFromASourcePlaysOnTheLoudspeakerWithinTheStatedSnr)
{
    sim::HostAllocScope host;
    const std::vector<int16_t> pcm = source();
    const std::vector<std::vector<uint8_t>> frames = encode(pcm);
    ASSERT_GT(frames.size(), 600u);
    int written = 0;
    bool started = false;
    auto r = run([&] {
        gMemIndexListAddress = kRegions;
        gMemIndexListCount = 1;
        ASSERT_TRUE(zvfiletest::mountLikeStartup());
        zv_aud_nvm_init();
        audevInit(32);
        zv_audio_init();
        ASSERT_TRUE(zv_get_audio_state());
        zv_bt_audio_init();
        static bt_conn_t conn;
        gRecord = {};
        gRecord.avdtp.state = AVDTP_STATE_SIGNAL | AVDTP_STATE_MEDIA;
        gRecord.avdtp.sep_cfg.codec_type = SEP_CODEC_SBC;
        gRecord.avdtp.sep_cfg.codec.sbc.sample_rate = 0x02; /* 44.1 kHz */
        const bt_a2dp_cb_t &cb = zv_bta2dp_callbacks;
        cb.a2dp_signaling_connction_cb(&conn);
        cb.a2dp_signaling_cb(&conn, A2DP_SET_CONFIGURATION);
        cb.a2dp_signaling_cb(&conn, A2DP_OPEN);
        cb.a2dp_signaling_cb(&conn, A2DP_START);
        started = zv_a2dp_player_cb.d != nullptr;
        ASSERT_TRUE(started);
        /* Packets as the phone sends them: a few frames each, at the pace
         * of the audio they carry, after a short head start. */
        std::vector<uint8_t> pkt;
        UINT16 seq = 0;
        const int64_t t0 = osiUpTimeUS();
        for (size_t f = 0; f < frames.size(); f += kFramesPerPacket) {
            {
                sim::HostAllocScope h;
                pkt.clear();
                for (size_t k = f; k < f + kFramesPerPacket && k < frames.size(); k++)
                    pkt.insert(pkt.end(), frames[k].begin(), frames[k].end());
            }
            const int64_t due = t0 + int64_t(f) * 128 * 1000000 / kRate - kHeadStartUs;
            while (osiUpTimeUS() < due)
                osiThreadSleep(1);
            avdtp_media_data_t m = {};
            m.seq_num = seq++;
            m.pkt_header = UINT8(kFramesPerPacket);
            m.pkt = pkt.data();
            m.pkt_len = UINT16(pkt.size());
            cb.a2dp_media_data_cb(&conn, &m);
            written++;
        }
        /* Let the player drain the pipe, then the phone suspends. */
        for (int i = 0; i < 400; i++) {
            zv_auPipePlayerContext_t *ctx = zv_a2dp_player_cb.d;
            if (ctx == nullptr || osiPipeReadAvail(ctx->pipe) == 0)
                break;
            osiThreadSleep(10);
        }
        osiThreadSleep(500);
        cb.a2dp_signaling_cb(&conn, A2DP_SUSPEND);
        cb.a2dp_signaling_disconnection_cb(&conn);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_GT(written, 100);
    unsigned channels = 0, rate = 0;
    const std::vector<int16_t> heard = wavSamples(mSpeaker, &channels, &rate);
    ASSERT_EQ(rate, kRate);
    ASSERT_EQ(channels, 2u);
    /* One second from 0.3 s in, each channel against the source's, delayed
     * by the codec and the silence the DSP plays before the first data. */
    size_t lags[2] = {};
    for (unsigned ch = 0; ch < 2; ch++) {
        std::vector<double> got, ref;
        for (size_t i = 0; i < heard.size() / 2; i++)
            got.push_back(heard[i * 2 + ch]);
        for (size_t i = 0; i < pcm.size() / 2; i++)
            ref.push_back(pcm[2 * i + ch]);
        size_t lag = 0;
        const double snr = bttest::bestSnr(ref, got, kRate * 3 / 10, kRate, kRate / 2, &lag);
        printf("A2DP audio, channel %u: %zu samples heard, lag %zu samples, SNR %.1f dB\n", ch, got.size(), lag,
               snr);
        EXPECT_GE(snr, kMinSnrDb) << "channel " << ch;
        lags[ch] = lag;
    }
    EXPECT_EQ(lags[0], lags[1]);
}
