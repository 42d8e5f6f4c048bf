// The audio family's settings against the audio device and the modem
// model: the 0..11 volume scale both ways, the settings record and its
// file, amplifier switching, and the codec gain cells round trip.
#include <gtest/gtest.h>

#include <vector>

#include "../../../../../cfw/test/cfw_world_fixture.h"
#include "../../../../../fs/vfs/test/vfs_memfs.h"
#include "audio_device.h"
#include "hal_shmem.h"
#include "zv_audio.h"
#include "zv_common.h"

namespace {

// Checks the volume map and the amplifier callbacks with plain calls, and the settings record,
// device volumes and gain cells inside the fixture's firmware world. The fixture test goes through
// two starts: the first run() calls boot(), changes settings and reads them back, the second boots
// again and expects the stored ones. Both starts share gDisk, which is initialised once per test,
// and that is what carries the record across.
const halShmemRegion_t kRegions[] = {
    {"audio_sm", 0x80030000u, 0x5000u, 0},
};

memfs::Fs gDisk;

// Repeats the start-up order the audio code needs: the shared-memory table and the root file
// system come before the init calls that may use them, and the device comes last. The second run()
// calls it on a disk that already has both directories, so the mkdir results are ignored.
void boot()
{
    gMemIndexListAddress = kRegions;
    gMemIndexListCount = 1;
    vfs_ops_t ops = memfs::plainOps();
    vfs_register("/", &ops, &gDisk);
    vfs_mkdir("/nvm", 0777);
    vfs_mkdir("/config", 0777);
    zv_aud_nvm_init();
    zv_aud_gain_init();
    audevInit(32);
}

class AudioSetting : public cfwtest::WorldFixture {
protected:
    // The disk is initialised here and not in boot(), because a second boot() in the same test
    // must still find the files that the first run wrote.
    void SetUp() override
    {
        WorldFixture::SetUp();
        memfs::init(&gDisk);
    }
};

TEST(AudioVolumeMap, LevelsAndBack)
{
    // Device volume for each level, with uneven steps: level 4 gives 25, level 5 gives 35 and
    // level 6 gives 40, so no single multiplier can replace the table.
    const uint32_t toDevice[12] = {0, 5, 15, 20, 25, 35, 40, 45, 55, 60, 65, 75};
    for (uint32_t level = 0; level < 12; level++) {
        // 99 is neither a level nor a device volume in the table, so a call that returns 0 without
        // writing its output is caught.
        uint32_t v = 99, back = 99;
        EXPECT_EQ(zv_volume_to_dravik_vol(level, &v), 0);
        EXPECT_EQ(v, toDevice[level]);
        EXPECT_EQ(tesmar_volume_to_zv_vol(v, &back), 0);
        EXPECT_EQ(back, level);
    }
    // Device volumes that fall between table entries. The cut-offs are not plain rounding to the
    // nearest entry: 63 is closer to 65 (level 10) yet gives level 9, and level 10 starts at 64.
    // Anything above the top entry, such as 100, stays at level 11.
    const struct {
        uint32_t device, level;
    } back[] = {{9, 1}, {10, 2}, {16, 2}, {17, 3}, {63, 9}, {64, 10}, {69, 10}, {70, 11}, {100, 11}};
    for (const auto &c : back) {
        uint32_t level = 0;
        tesmar_volume_to_zv_vol(c.device, &level);
        EXPECT_EQ(level, c.level) << c.device;
    }
    EXPECT_EQ(zv_volume_to_dravik_vol(1, nullptr), 255);
    EXPECT_EQ(tesmar_volume_to_zv_vol(1, nullptr), 255);
}

// The amplifier callbacks get only the on/off value and no context, so they reach the running
// test's log through this pointer. It must be set before a callback can fire.
std::vector<int> *gPaCalls;
// One number holds both facts: the tens digit tells the amplifier (1 speaker, 2 receiver) and the
// units digit the state, so 11 is speaker on and 20 is receiver off.
void speakerPa(int on) { gPaCalls->push_back(10 + on); }
void receiverPa(int on) { gPaCalls->push_back(20 + on); }

TEST(AudioPa, OneSwitchOffAtATimeReceiverFirst)
{
    std::vector<int> calls;
    gPaCalls = &calls;
    zv_bind_speakerpa_cb(speakerPa);
    zv_bind_receiverpa_cb(receiverPa);
    zv_ext_pa_ctrl(ZV_OUTPUT_SPEAKER, 1);
    zv_ext_pa_ctrl(ZV_OUTPUT_RECEIVER, 1);
    // Switching on the headphone output calls neither callback, so it adds nothing to the log.
    zv_ext_pa_ctrl(ZV_OUTPUT_HEADPHONE, 1);
    // All three calls name the speaker, but the first switches off the receiver (20), the second
    // the speaker (10), and the third finds nothing on and logs nothing.
    zv_ext_pa_ctrl(ZV_OUTPUT_SPEAKER, 0);
    zv_ext_pa_ctrl(ZV_OUTPUT_SPEAKER, 0);
    zv_ext_pa_ctrl(ZV_OUTPUT_SPEAKER, 0);
    // Unbind before clearing the pointer: the callbacks dereference gPaCalls, and the vector it
    // points to dies with this test.
    zv_bind_speakerpa_cb(nullptr);
    zv_bind_receiverpa_cb(nullptr);
    gPaCalls = nullptr;
    EXPECT_EQ(calls, (std::vector<int>{11, 21, 20, 10}));
}

TEST_F(AudioSetting, RecordVolumesAndGains)
{
    run([&] {
        EXPECT_EQ(zv_aud_get_pa_type(), ZV_AUD_SPKPA_TYPE_NONE); /* before the start-up */
        uint8_t b = 0;
        // Until boot() has run, a write to the record is refused even for a valid item and
        // pointer.
        EXPECT_EQ(zv_aud_set_nvm(ZV_AUDIO_NV_RING_TYPE, &b), -1);
        boot();
        // The disk holds no record yet, so the values from here to the IIC channel are the
        // defaults of a first start.
        EXPECT_EQ(zv_aud_get_tone_gain(), 8192u);
        EXPECT_EQ(zv_aud_get_pa_type(), ZV_AUD_SPKPA_TYPE_CLASSAB);
        uint8_t iic = 0;
        EXPECT_EQ(zv_aud_get_nvm(ZV_AUDIO_NV_IIC_CHANNEL, &iic), 0);
        EXPECT_EQ(iic, 1);
        // ZV_AUDIO_NV_MAX is the bound of the item ids and not an item itself, so it is refused,
        // as is a null data pointer for a real item.
        EXPECT_EQ(zv_aud_set_nvm(ZV_AUDIO_NV_MAX, &b), -1);
        EXPECT_EQ(zv_aud_set_nvm(ZV_AUDIO_NV_RING_TYPE, nullptr), -1);
        /* The same ring type writes nothing; NOKIA and 4 are refused. */
        EXPECT_EQ(zv_aud_set_ringtone_type(ZV_AUD_RING_NONE), 0);
        // A negative findNode() result means that the file does not exist: setting the value
        // already held succeeds without creating it. The dial tone below is a real change, and the
        // file then appears.
        EXPECT_LT(memfs::findNode(&gDisk, "config/aud_pa_type.nv"), 0);
        EXPECT_EQ(zv_aud_set_ringtone_type(ZV_AUD_RING_NOKIA), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_set_ringtone_type(4), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_set_ringtone_type(ZV_AUD_RING_DIAL_TONE), 0);
        EXPECT_GE(memfs::findNode(&gDisk, "config/aud_pa_type.nv"), 0);
        // This 7 is left in the record on purpose, for the second start to read back.
        int32_t notify = 7;
        EXPECT_EQ(zv_aud_set_nvm(ZV_AUDIO_NV_NOTIFY_TYPE, &notify), 0);

        // The device sees the mapped volume, 75 for level 11 and 20 for voice level 3, while the
        // getter returns the level.
        EXPECT_EQ(zv_aud_set_volume(ZV_AUDIO_PLAY_TYPE_LOCAL, 11), 0);
        EXPECT_EQ(audevGetPlayVolume(), 75u);
        EXPECT_EQ(zv_aud_get_volume(ZV_AUDIO_PLAY_TYPE_LOCAL), 11u);
        EXPECT_EQ(zv_aud_set_volume(ZV_AUDIO_PLAY_TYPE_VOICE, 3), 0);
        EXPECT_EQ(audevGetVoiceVolume(), 20u);
        // The POC play type has no volume of its own here: setting it is an error, while reading
        // it gives a plain 0. Level 12 is one past the top of the scale.
        EXPECT_EQ(zv_aud_set_volume(ZV_AUDIO_PLAY_TYPE_POC, 3), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_set_volume(12), ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_get_volume(ZV_AUDIO_PLAY_TYPE_POC), 0u);
        EXPECT_EQ(zv_set_audio_path_speaker(), 0);
        EXPECT_EQ(audevGetOutput(), AUDEV_OUTPUT_SPEAKER);
        EXPECT_EQ(zv_aud_set_output_type(AudOutputType_e(7)), ZV_AUDIO_SET_PATH_FAIL);

        /* Gain cells: DAC 70 is stored as 122 and reads back as 70;
         * algorithm gain 15 is stored as 0 and reads back as 15. */
        EXPECT_EQ(zv_aud_set_icvolume_level_gain(ZV_AUDIO_PLAY_TYPE_LOCAL, ZV_OUTPUT_SPEAKER, 4, 70, 15), 0);
        uint16_t dac = 0;
        int16_t alg = 1;
        // The lower-level getter takes plain numbers, 1 and 1 for local play on the speaker, and
        // shows the stored form. alg starts at 1 so that the expected 0 must really have been
        // written.
        EXPECT_EQ(zv_get_icvolume_gain(1, 1, &dac, &alg, 4), 0);
        EXPECT_EQ(dac, 122);
        EXPECT_EQ(alg, 0);
        uint32_t dacBack = 0, algBack = 0;
        EXPECT_EQ(zv_aud_get_icvolume_level_gain(ZV_AUDIO_PLAY_TYPE_LOCAL, ZV_OUTPUT_SPEAKER, 4, &dacBack, &algBack), 0);
        EXPECT_EQ(dacBack, 70u);
        EXPECT_EQ(algBack, 15u);
        // The other end of the scale: algorithm gain 0 is stored as -45, and a DAC gain of 10 is
        // stored unchanged, unlike 70 above.
        EXPECT_EQ(zv_aud_set_icvolume_level_gain(ZV_AUDIO_PLAY_TYPE_VOICE, ZV_OUTPUT_HEADPHONE, 2, 10, 0), 0);
        EXPECT_EQ(zv_get_icvolume_gain(5, 3, &dac, &alg, 2), 0);
        EXPECT_EQ(dac, 10);
        EXPECT_EQ(alg, -45);
        // Each refused call breaks one limit: level 12 is past the last level, a DAC gain of 100
        // is too high, and the pair 2, 1 names no gain cell.
        EXPECT_EQ(zv_aud_set_icvolume_level_gain(ZV_AUDIO_PLAY_TYPE_LOCAL, ZV_OUTPUT_SPEAKER, 12, 1, 1),
                  ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_aud_set_icvolume_level_gain(ZV_AUDIO_PLAY_TYPE_LOCAL, ZV_OUTPUT_SPEAKER, 1, 100, 1),
                  ZV_AUDIO_INVALID_PARAM);
        EXPECT_EQ(zv_set_icvolume_gain(2, 1, 0, 0, 0), ZV_AUDIO_INVALID_PARAM);
        EXPECT_TRUE(zv_aud_get_calib_real_time());
        EXPECT_EQ(zv_aud_set_calib_real_time(false), 0);
        EXPECT_FALSE(zv_aud_get_calib_real_time());

        ZV_HEADSET_PLUGSTATUS_E plug;
        // The answer is fixed only on a model without headset detection; with detection, this test
        // makes no claim about the plug state.
        if (!zv_model_feature_ctx.auto_headsetdet_enabled) {
            EXPECT_EQ(zv_headset_plug_status_get(&plug), ZV_AUDIO_OPER_NOT_SUPPORTED);
        }
    });
    /* The next start reads the record back. */
    run([&] {
        boot();
        EXPECT_EQ(zv_aud_get_ringtone_type(), ZV_AUD_RING_DIAL_TONE);
        int32_t notify = 0;
        EXPECT_EQ(zv_aud_get_nvm(ZV_AUDIO_NV_NOTIFY_TYPE, &notify), 0);
        EXPECT_EQ(notify, 7);
    });
}

} // namespace
