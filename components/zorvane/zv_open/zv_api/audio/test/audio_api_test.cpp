// The audio family's playing half: key characters to tone ids, the ring
// hooks by ring type, and the admission of file playback.
#include <gtest/gtest.h>

#include <vector>

#include "../../../../../cfw/test/cfw_world_fixture.h"
#include "../../../../../fs/vfs/test/vfs_memfs.h"
#include "audio_device.h"
#include "hal_shmem.h"
#include "sim_modem_world.h"
#include "zv_audio.h"

namespace {

const halShmemRegion_t kRegions[] = {
    {"audio_sm", 0x80030000u, 0x5000u, 0},
};

memfs::Fs gDisk;
std::vector<int> *gRings;

void onRing(int on) { gRings->push_back(on); }

TEST(AudioApi, KeyCharactersToToneIds)
{
    const struct {
        char c;
        int id;
    } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'d', 13}, {'#', 14}, {'*', 15}, {'E', 16}, {'g', 18}, {'H', -1}, {' ', -1}};
    for (const auto &c : cases)
        EXPECT_EQ(zorv_DtmfCharToTone(c.c), c.id) << c.c;
}

class AudioApiWorld : public cfwtest::WorldFixture {
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        memfs::init(&gDisk);
    }
};

TEST_F(AudioApiWorld, RingHooksFollowTheRingType)
{
    std::vector<int> rings;
    gRings = &rings;
    run([&] {
        gMemIndexListAddress = kRegions;
        gMemIndexListCount = 1;
        vfs_ops_t ops = memfs::plainOps();
        vfs_register("/", &ops, &gDisk);
        vfs_mkdir("/nvm", 0777);
        vfs_mkdir("/config", 0777);
        zv_aud_nvm_init();
        audevInit(32);
        zv_audio_init();
        EXPECT_TRUE(zv_get_audio_state());
        zv_aud_bind_ring_tone_cb(onRing);
        /* NONE: ringing is only marked; the stop reports it. */
        zv_audio_start_ring_handler();
        zv_audio_stop_ring_handler();
        zv_audio_stop_ring_handler();
        /* CUSTOMER_DEF: the application's ring, once per ringing. */
        ASSERT_EQ(zv_aud_set_ringtone_type(ZV_AUD_RING_CUSTOMER_DEF), 0);
        zv_audio_start_ring_handler();
        zv_audio_start_ring_handler();
        zv_audio_stop_ring_handler();
        /* DIAL_TONE: the device's dial tone, stopped by the stop hook. */
        ASSERT_EQ(zv_aud_set_ringtone_type(ZV_AUD_RING_DIAL_TONE), 0);
        ASSERT_TRUE(audevSetPlayVolume(60));
        zv_audio_start_ring_handler();
        EXPECT_TRUE(sim::modem::world::audioSnapshot().tonePlaying);
        EXPECT_EQ(sim::modem::world::audioSnapshot().toneType, AUDEV_TONE_DIAL);
        zv_audio_stop_ring_handler();
        EXPECT_FALSE(sim::modem::world::audioSnapshot().tonePlaying);
        EXPECT_EQ(audevClkUsers(), 0u);
        /* Playback: bad arguments, a missing file, VOICE without a call. */
        EXPECT_EQ(zv_aud_play_file_start(nullptr, ZV_AUDIO_PLAY_TYPE_LOCAL, nullptr), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_play_file_start("UFS:a.wav", ZV_AUDIO_PLAY_TYPE_NONE, nullptr), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_play_file_start("UFS:a.wav", ZV_AUDIO_PLAY_TYPE_VOICE, nullptr),
                  ZV_AUDIO_OPER_NOT_SUPPORTED);
        EXPECT_EQ(zv_aud_start_poc_mode(zv_poc_type_e(2)), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_tone_detect_set_cb(nullptr), ZV_AUDIO_PARAM_SET_FAIL);
        EXPECT_EQ(zv_set_record_samplerate(44100), ZV_AUDIO_PARAM_SET_FAIL);
        EXPECT_EQ(zv_aud_player_stop(), 0);
    });
    gRings = nullptr;
    EXPECT_EQ(rings, (std::vector<int>{0, 1, 0}));
}

} // namespace
