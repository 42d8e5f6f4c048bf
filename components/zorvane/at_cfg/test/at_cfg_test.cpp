// The AT settings store over the real VFS and an in-memory disk that
// survives power cycles (it lives in host memory): defaults, profiles,
// the global and auto-save files, damaged files, AT&F and ATZ, PSM.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "../../../fs/vfs/test/vfs_memfs.h"
#include "at_cfg.h"
#include "at_cfg_pb.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "sim_harness.h"
#include "vfs_comp_sfile.h"
#include "zorv_at.h"

namespace {

memfs::Fs gDisk; // host memory: kept across boots

// Every boot calls this before atCfgInit, which reads its files through the VFS. The result of
// vfs_mkdir is not checked because /nvm already exists from the second boot on. A failed ASSERT
// here returns from this helper only, not from the caller.
void mountDisk()
{
    vfs_ops_t ops = memfs::plainOps();
    ASSERT_EQ(vfs_register("/", &ops, &gDisk), 0);
    vfs_mkdir("/nvm", 0777);
}

// Looks at the disk nodes directly, so it also works between boots when no VFS is mounted. Paths
// here have no leading slash, unlike the ones passed to the firmware's file calls.
bool hasFile(const char *path) { return memfs::findNode(&gDisk, path) >= 0; }

// Places raw bytes on the disk from the host side, bypassing the VFS and the compressed-file
// layer. An existing file is overwritten.
void putFile(const char *path, const std::vector<uint8_t> &data)
{
    // A test may call this before its first boot, when mountDisk has not yet created the
    // directory.
    if (memfs::findNode(&gDisk, "nvm") < 0)
        memfs::newNode(&gDisk, "nvm", true);
    int n = memfs::findNode(&gDisk, path);
    if (n < 0)
        n = memfs::newNode(&gDisk, path, false);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        memcpy(gDisk.nodes[n].data, data.data(), data.size());
    // The size is set for empty data too, so a shorter or empty file leaves none of the earlier
    // content visible.
    gDisk.nodes[n].size = int(data.size());
}

// ---- hand-built protobuf bytes for damaged and older files ----
using Bytes = std::vector<uint8_t>;
// Protobuf varint: seven bits per byte, lowest group first, with the top bit set on every byte but
// the last. 300 becomes AC 02: the low seven bits are 2C, plus 80, and the remaining value is 2.
void varint(Bytes &b, uint64_t v)
{
    // The loop tests at the end so that 0 still produces its one byte.
    do {
        uint8_t c = v & 0x7F;
        v >>= 7;
        b.push_back(v ? (c | 0x80) : c);
    } while (v);
}
// The key is the tag shifted left by three with wire type 0. Tag 25 gives 200, which itself takes
// two varint bytes, C8 01.
void vfield(Bytes &b, unsigned tag, uint64_t v) { varint(b, uint64_t(tag) << 3), varint(b, v); }
// Wire type 2: key, byte count, then the bytes unchanged. No limit is applied to the length, which
// lets the tests build fields one byte longer than the store accepts. Nested messages are built
// the same way, by passing an encoded message as the data.
void lfield(Bytes &b, unsigned tag, const Bytes &data)
{
    varint(b, (uint64_t(tag) << 3) | 2);
    varint(b, data.size());
    b.insert(b.end(), data.begin(), data.end());
}

// Every top-level tag of an encoded message, in order.
std::vector<unsigned> tagsOf(const uint8_t *p, int size)
{
    std::vector<unsigned> tags;
    int i = 0;
    // Reads one varint at i and leaves i just behind it. The bound on i stops it at the end of the
    // input even if the last byte still announces another.
    auto rd = [&] {
        uint64_t v = 0;
        for (int s = 0; i < size; s += 7) {
            uint8_t c = p[i++];
            v |= uint64_t(c & 0x7F) << s;
            if (!(c & 0x80))
                break;
        }
        return v;
    };
    while (i < size) {
        uint64_t key = rd();
        tags.push_back(unsigned(key >> 3));
        // Only wire types 0 and 2 are told apart: a plain value is read and dropped, and
        // everything else is taken as a length with that many bytes to skip. Nested messages are
        // therefore jumped over, and their inner tags do not appear in the result.
        if ((key & 7) == 0)
            rd();
        else
            i += int(rd());
    }
    return tags;
}

// Each test starts with an empty disk, and several boot calls within one test share it, which is
// how a restart is played through. The boot bodies capture nothing, so they hand results out
// through static locals, and the test checks those on the host after the run.
class AtCfg : public ::testing::Test {
protected:
    void SetUp() override { memfs::init(&gDisk); }

    void boot(const std::function<void()> &body)
    {
        auto r = sim::runFirmware([&] {
            mountDisk();
            body();
        });
        // This ASSERT leaves only boot itself; the test body goes on after a failed run.
        ASSERT_TRUE(r.finished);
    }
};

TEST_F(AtCfg, DefaultsWithoutFiles)
{
    static atSetting_t live, saved;
    static zorv_at_live_setting_t engine;
    boot([] {
        atCfgInit();
        live = gAtSetting;
        saved = gAtSettingSave;
        zorv_at_get_live_setting(nullptr, &engine);
    });
    // Both copies are compared byte for byte with the default record, so a field missing from the
    // named checks below is still covered.
    EXPECT_EQ(memcmp(&live, &gAtDefaultSetting, sizeof(live)), 0);
    EXPECT_EQ(memcmp(&saved, &gAtDefaultSetting, sizeof(saved)), 0);
    const atChannelSetting_t ch = live.chsetting;
    EXPECT_TRUE(ch.atv && ch.ate && !ch.atq);
    EXPECT_EQ(ch.atx, 4);
    EXPECT_EQ(ch.s3, 13);
    EXPECT_EQ(ch.s4, 10);
    EXPECT_EQ(ch.s5, 8);
    EXPECT_EQ(ch.cmee, 1);
    EXPECT_EQ(ch.andc, 1);
    EXPECT_EQ(ch.andd, 2);
    EXPECT_EQ(live.ipr, 115200u);
    EXPECT_EQ(live.icf_format, 3);
    EXPECT_EQ(live.sim[1].cnmi_mode, 2);
    EXPECT_EQ(live.sim[1].cfgNvFlag, 255u);
    // By default only the first context of a SIM is defined; a uCid of 0 marks the next one as
    // unused.
    EXPECT_EQ(live.g_staAtGprsCidInfo[0][0].uCid, 1);
    EXPECT_EQ(live.g_staAtGprsCidInfo[0][1].uCid, 0);
    EXPECT_EQ(live.jammingDetectSetting[1].rsrpThreshold, -105);
    EXPECT_EQ(live.nLockedFrequencyBand[1], 255);
    EXPECT_EQ(live.loc.output_format, 63);
    EXPECT_EQ(live.pm2idletime, 20000);
    // The engine reads the store's channel setting once it is registered.
    EXPECT_EQ(engine.s3, 13);
    EXPECT_EQ(engine.cmee, 1);
    EXPECT_EQ(engine.atv, 1);
}

// Covers the AT&W path: atCfgSave writes gAtSettingSave plus the channel setting it is handed, not
// the live settings. That is why the fields below are changed in gAtSettingSave.
TEST_F(AtCfg, ProfileSavedAndLoadedAfterRestart)
{
    static bool saved;
    static atSetting_t after;
    static zorv_at_live_setting_t engine;
    boot([] {
        atCfgInit();
        gAtSettingSave.ipr = 921600;
        gAtSettingSave.ifc_rx = gAtSettingSave.ifc_tx = 2;
        gAtSettingSave.cscs = 2;
        gAtSettingSave.sim[1].s0 = 3;
        gAtSettingSave.sim[0].class0_sms_save = true;
        gAtSettingSave.virtual_sim_card[1] = 0x21;
        gAtSettingSave.mcuNotifySleepDelayMs = 70000;
        gAtSettingSave.cus_urc_flag = 0xA5A5A5A5u;
        gAtSetting.cscs = 4; // a live change AT&W is not given stays unsaved
        // The channel setting is changed in a local copy and reaches the file only through the
        // argument of atCfgSave.
        atChannelSetting_t ch = gAtSetting.chsetting;
        ch.ate = false, ch.s3 = 10, ch.cmee = 2;
        saved = atCfgSave(0, &ch);
    });
    ASSERT_TRUE(saved);
    // The profile is stored under the compressed name only; no file of the plain name is left
    // beside it.
    EXPECT_TRUE(hasFile("nvm/at_profile0.nv.lz4"));
    EXPECT_FALSE(hasFile("nvm/at_profile0.nv"));

    boot([] {
        atCfgInit();
        after = gAtSetting;
        zorv_at_get_live_setting(nullptr, &engine);
    });
    EXPECT_EQ(after.ipr, 921600u);
    EXPECT_EQ(after.ifc_rx, 2);
    // The saved copy held 2 and the live settings 4, so 2 proves which of them was written.
    EXPECT_EQ(after.cscs, 2);
    EXPECT_EQ(after.sim[1].s0, 3);
    EXPECT_TRUE(after.sim[0].class0_sms_save);
    EXPECT_EQ(after.virtual_sim_card[1], 0x21);
    EXPECT_EQ(after.mcuNotifySleepDelayMs, 70000u);
    EXPECT_EQ(after.cus_urc_flag, 0xA5A5A5A5u);
    EXPECT_FALSE(after.chsetting.ate);
    EXPECT_EQ(after.chsetting.s3, 10);
    EXPECT_EQ(after.chsetting.cmee, 2);
    // The AT engine must see the loaded channel setting as well, not just the store's own record.
    EXPECT_EQ(engine.s3, 10);
    EXPECT_EQ(engine.ate, 0);
}

TEST_F(AtCfg, ProfileMessageCarriesEveryListedField)
{
    static int size;
    static uint8_t buf[512];
    boot([] { size = atCfgProfileEncode(&gAtDefaultSetting, buf, sizeof(buf)); });
    ASSERT_GT(size, 0);
    // Tag 1 appears twice because the SIM settings are a repeated element; the other tags follow
    // in rising order. Adding, dropping or moving a profile field changes this list. The fields
    // inside a SIM element are not checked here, since tagsOf skips them.
    const std::vector<unsigned> expected = {1,  1,  2,  3,  4,  5,  6,  20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                            30, 40, 41, 42, 43, 44, 45, 46, 47, 49, 52, 53, 54, 55, 58, 59, 60,
                                            61, 62, 64, 66, 67, 69, 70, 72, 74, 75, 76};
    EXPECT_EQ(tagsOf(buf, size), expected);
}

TEST_F(AtCfg, GlobalFileSelectsTheProfile)
{
    static bool ok1, ok2;
    static uint8_t profile, s5;
    boot([] {
        atCfgInit();
        // The selected profile is taken from the live settings and goes into the global file,
        // separate from the profile's own content.
        gAtSetting.profile = 1;
        ok1 = atCfgGlobalSave();
        atChannelSetting_t ch = gAtSetting.chsetting;
        // The default S5 is 8, so reading 127 after the restart shows that profile 1 was really
        // loaded and not merely selected.
        ch.s5 = 127;
        ok2 = atCfgSave(1, &ch);
    });
    ASSERT_TRUE(ok1 && ok2);
    EXPECT_TRUE(hasFile("nvm/at_cfg.nv"));
    boot([] {
        atCfgInit();
        profile = gAtSetting.profile;
        s5 = gAtSetting.chsetting.s5;
    });
    EXPECT_EQ(profile, 1);
    EXPECT_EQ(s5, 127);
}

TEST_F(AtCfg, CorruptGlobalFileWithProfile5LoadsProfile0)
{
    static bool ok;
    static uint8_t profile, s4;
    boot([] {
        atCfgInit();
        atChannelSetting_t ch = gAtSetting.chsetting;
        ch.s4 = 33;
        ok = atCfgSave(0, &ch);
    });
    ASSERT_TRUE(ok);
    Bytes global;
    // The message is well formed and only its profile number is out of range, so the check on the
    // value is tested rather than the decoder.
    vfield(global, 1, 5);
    putFile("nvm/at_cfg.nv", global);
    boot([] {
        atCfgInit();
        profile = gAtSetting.profile;
        s4 = gAtSetting.chsetting.s4;
    });
    EXPECT_EQ(profile, 0);
    // 33 instead of the default 10 shows that the fallback loads the file of profile 0 and does
    // not stop at the defaults.
    EXPECT_EQ(s4, 33);
}

TEST_F(AtCfg, DamagedFilesLeaveTheDefaults)
{
    struct Case {
        const char *what;
        const char *path;
        Bytes data;
    };
    Bytes noRequired; // a profile without its required serial fields
    // If this file were accepted, S3 would become 99 instead of the default 13.
    vfield(noRequired, 25, 99);
    Bytes tooWide; // S3 of 300 does not fit its byte
    // Tags 2 to 6 are the required fields. With all of them present, only the S3 value can cause
    // the rejection.
    for (unsigned tag = 2; tag <= 6; tag++)
        vfield(tooWide, tag, 0);
    // Cut down to a byte, 300 would turn into 44, so the decoder has to check the range before it
    // stores the value.
    vfield(tooWide, 25, 300);
    const Case cases[] = {
        {"garbage global", "nvm/at_cfg.nv", {0xFF, 0xFF, 0xFF}},
        {"empty global", "nvm/at_cfg.nv", {}},
        {"garbage profile", "nvm/at_profile0.nv", {0x0A, 0x40, 0x01}},
        {"profile without required fields", "nvm/at_profile0.nv", noRequired},
        {"profile value out of range", "nvm/at_profile0.nv", tooWide},
        {"garbage auto-save", "nvm/at_autosave.nv", {0x52, 0x05, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new disk, so the damaged file of the case before cannot influence this
        // one.
        memfs::init(&gDisk);
        putFile(c.path, c.data);
        static bool same;
        boot([] {
            atCfgInit();
            same = memcmp(&gAtSetting, &gAtDefaultSetting, sizeof(atSetting_t)) == 0 &&
                   memcmp(&gAtSettingSave, &gAtDefaultSetting, sizeof(atSetting_t)) == 0;
        });
        EXPECT_TRUE(same);
    }
}

// Serial settings here are the rate, flow control, framing and time zone. ATZ leaves the live ones
// running and takes everything else from the profile, while gAtSettingSave receives the profile's
// serial values, so a later save does not write the running ones.
TEST_F(AtCfg, AtzKeepsSerialSettingsAndTheNextSaveStoresTheProfiles)
{
    static bool saved, reset, resaved, bad;
    static atSetting_t live, savedCopy, reloaded;
    static atChannelSetting_t out;
    boot([] {
        atCfgInit();
        gAtSettingSave.ipr = 9600;
        gAtSettingSave.ifc_rx = gAtSettingSave.ifc_tx = 2;
        gAtSettingSave.icf_format = 1;
        gAtSettingSave.cscs = 3;
        atChannelSetting_t ch = gAtSetting.chsetting;
        ch.atv = false;
        saved = atCfgSave(0, &ch);

        gAtSetting.ipr = 460800;
        gAtSetting.icf_format = 3;
        gAtSetting.timezone = -20;
        gAtSetting.cscs = 0;
        gAtSetting.chsetting.atv = true;
        // Profile number 2 is refused. The call comes before the valid reset, so whatever it did
        // would still have to leave that reset working.
        bad = atCfgResetProfile(2, &out);
        reset = atCfgResetProfile(0, &out);
        live = gAtSetting;
        savedCopy = gAtSettingSave;
        // Without a channel setting, the save uses what gAtSettingSave already holds. Had ATZ
        // copied the running rate there, this would store 460800 and the reload below would not
        // find 9600.
        resaved = atCfgSave(0, nullptr);
    });
    ASSERT_TRUE(saved);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(reset);
    EXPECT_EQ(live.ipr, 460800u) << "the running rate stays";
    // The live flow control was never changed, so it stays 0 although the profile holds 2.
    EXPECT_EQ(live.ifc_rx, 0);
    EXPECT_EQ(live.icf_format, 3);
    EXPECT_EQ(live.timezone, -20);
    EXPECT_EQ(live.cscs, 3) << "other settings come from the profile";
    EXPECT_FALSE(live.chsetting.atv);
    EXPECT_FALSE(out.atv);
    EXPECT_EQ(savedCopy.ipr, 9600u);
    EXPECT_EQ(savedCopy.ifc_tx, 2);
    ASSERT_TRUE(resaved);
    boot([] {
        atCfgInit();
        reloaded = gAtSetting;
    });
    EXPECT_EQ(reloaded.ipr, 9600u);
    EXPECT_EQ(reloaded.icf_format, 1);
}

// AT&F resets both copies, yet each keeps its own serial values: the live rate stays 230400 and
// the saved one 57600, while cscs falls back to 0 in both.
TEST_F(AtCfg, FactoryResetKeepsSerialSettingsAndWritesNothing)
{
    static atSetting_t live, saved;
    static bool ok;
    static int writes_before, writes_after;
    boot([] {
        atCfgInit();
        gAtSettingSave.ipr = 57600;
        gAtSettingSave.timezone = 8;
        gAtSettingSave.cscs = 5;
        gAtSetting.ipr = 230400;
        gAtSetting.ifc_rx = 2;
        gAtSetting.timezone_dst = 1;
        gAtSetting.cscs = 2;
        gAtSetting.chsetting.s3 = 1;
        gAtSetting.sim[0].s0 = 4;
        // The disk's write counter is taken right before and after the reset, so writes made
        // during start do not count.
        writes_before = gDisk.writes;
        // The output channel setting is optional; null is passed when the caller does not need it.
        ok = atCfgResetFactory(nullptr);
        writes_after = gDisk.writes;
        live = gAtSetting;
        saved = gAtSettingSave;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(writes_after, writes_before);
    EXPECT_EQ(live.ipr, 230400u);
    EXPECT_EQ(live.ifc_rx, 2);
    EXPECT_EQ(live.timezone_dst, 1);
    EXPECT_EQ(live.timezone, 0);
    EXPECT_EQ(live.cscs, 0);
    EXPECT_EQ(live.chsetting.s3, 13);
    EXPECT_EQ(live.sim[0].s0, 0);
    EXPECT_EQ(saved.ipr, 57600u);
    EXPECT_EQ(saved.timezone, 8);
    EXPECT_EQ(saved.cscs, 0);
}

TEST_F(AtCfg, AutoSaveRoundTripWithProtectedPassword)
{
    static bool ok;
    static atSetting_t after;
    static int size;
    static uint8_t file[8192];
    static const char kPassword[] = "s3cr3t-pa55";
    boot([] {
        atCfgInit();
        // The second SIM and a high context index show that an element returns to its own
        // position. Context identifiers count from 1, so index 7 holds context 8.
        AT_Gprs_CidInfo &c = gAtSetting.g_staAtGprsCidInfo[1][7];
        c.uCid = 8;
        memcpy(c.pApn, "internet.example", 16);
        c.nApnSize = 16;
        memcpy(c.uaUsername, "user", 4);
        c.nUsernameSize = 4;
        memcpy(c.uaPassword, kPassword, sizeof(kPassword) - 1);
        c.nPasswordSize = sizeof(kPassword) - 1;
        c.apnacRate = 123456;
        // The values are picked for their width and sign: a negative time zone, 200, which a
        // signed byte could not hold, and a channel number that needs more than one byte.
        gAtSetting.timezone = -32;
        gAtSetting.stk_work_mode = 200;
        gAtSetting.jammingDetectSetting[1].rssiThresholdLte = -77;
        gAtSetting.jammingDetectSetting[1].minCh = 4000;
        gAtSetting.sim[1].cpol_oper[5] = 0x0F;
        gAtSetting.sim[0].cops_oper[0] = 0x46; // reset at the next start
        gAtSetting.CgClassType[1] = 2;
        ok = atCfgAutoSave();
        // Read back inside the same boot through the file layer, so the search below sees the
        // decoded message and not its stored container.
        size = compSfileRead("/nvm/at_autosave.nv", file, sizeof(file), 3);
    });
    ASSERT_TRUE(ok);
    ASSERT_GT(size, 0);
    // Built with an explicit size because the message is binary and may contain zero bytes.
    const std::string stored(reinterpret_cast<const char *>(file), size_t(size));
    EXPECT_NE(stored.find("internet.example"), std::string::npos);
    EXPECT_EQ(stored.find("s3cr3t"), std::string::npos) << "no password in the clear";

    boot([] {
        atCfgInit();
        after = gAtSetting;
    });
    const AT_Gprs_CidInfo &c = after.g_staAtGprsCidInfo[1][7];
    EXPECT_EQ(c.uCid, 8);
    // 17 bytes cover the 16 of the name and the zero behind it, so nothing extra may be left after
    // the text. The password check below does the same, as sizeof includes the terminator.
    EXPECT_EQ(memcmp(c.pApn, "internet.example", 17), 0);
    EXPECT_EQ(memcmp(c.uaPassword, kPassword, sizeof(kPassword)), 0);
    EXPECT_EQ(c.nPasswordSize, sizeof(kPassword) - 1);
    EXPECT_EQ(c.apnacRate, 123456u);
    EXPECT_EQ(after.timezone, -32);
    EXPECT_EQ(after.stk_work_mode, 200);
    EXPECT_EQ(after.jammingDetectSetting[1].rssiThresholdLte, -77);
    EXPECT_EQ(after.jammingDetectSetting[1].minCh, 4000);
    EXPECT_EQ(after.sim[1].cpol_oper[5], 0x0F);
    EXPECT_EQ(after.sim[0].cops_oper[0], 0) << "operator selection never carries over";
    EXPECT_EQ(after.CgClassType[1], 2);
}

TEST_F(AtCfg, PasswordSealing)
{
    // A sealed password is 68 bytes: a 4-byte marker, then the 64 bytes of the full password
    // field, whatever the length of the text.
    uint8_t plain[64] = "abc", sealed[68], back[64] = {};
    atCfgPasswordSeal(plain, 3, sealed);
    EXPECT_NE(memcmp(sealed + 4, plain, 64), 0);
    ASSERT_TRUE(atCfgPasswordOpen(sealed, 68, 3, back));
    EXPECT_EQ(memcmp(back, plain, 64), 0);
    uint8_t other[64] = {};
    // Opening at another position still returns true but yields different bytes. The caller gets
    // no error for a wrong position, so sealing and opening must use the same one.
    ASSERT_TRUE(atCfgPasswordOpen(sealed, 68, 4, other));
    EXPECT_NE(memcmp(other, plain, 64), 0) << "bound to the context's position";
    uint8_t legacy[64] = {};
    // Up to 64 bytes without the marker are taken as a password stored in plain form and copied as
    // they are.
    ASSERT_TRUE(atCfgPasswordOpen(reinterpret_cast<const uint8_t *>("clear"), 5, 3, legacy));
    EXPECT_STREQ(reinterpret_cast<char *>(legacy), "clear");
    uint8_t junk[68] = {'X'};
    EXPECT_FALSE(atCfgPasswordOpen(junk, 68, 3, back)) << "68 bytes without the marker";
    // 65 bytes fit neither form: one more than a plain password may have, and fewer than a sealed
    // one.
    EXPECT_FALSE(atCfgPasswordOpen(junk, 65, 3, back));
}

TEST_F(AtCfg, AutoSaveDecodeErrorsKeepEarlierElementsOnly)
{
    struct Case {
        const char *what;
        unsigned bad_tag; // inside the second element
        bool cid;         // context element instead of SIM element
        unsigned length;
        bool ok;
    };
    // The limits are tested in pairs: 6 and 99 bytes are the longest accepted, 7 and 100 the first
    // refused.
    const Case cases[] = {
        {"cops_oper of 7 bytes", 3, false, 7, false},
        {"cops_oper of 6 bytes", 3, false, 6, true},
        {"pApn of 100 bytes", 8, true, 100, false},
        {"pApn of 99 bytes", 8, true, 99, true},
        {"plain password of 65 bytes", 14, true, 65, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes msg, first, second;
        vfield(msg, 10, 7); // timezone: a plain field, first in the file
        // Contexts are elements of tag 50 and SIM settings of tag 1. Tag 4 inside either one is a
        // plain number, so the same first element serves both kinds.
        unsigned elem_tag = c.cid ? 50 : 1;
        vfield(first, 4, 3); // uState (context) or cpol_format (SIM) of element 0
        lfield(msg, elem_tag, first);
        lfield(second, c.bad_tag, Bytes(c.length, 'a'));
        lfield(msg, elem_tag, second);
        static Bytes sMsg;
        static bool decoded;
        static atSetting_t s;
        {
            sim::HostAllocScope host;
            sMsg = msg;
        }
        auto r = sim::runFirmware([] {
            // s is static and outlives the case, so it has to be reset. Otherwise the time zone of
            // 7 from an accepted case would still be there when the next case expects 0.
            s = gAtDefaultSetting;
            // Calls the codec directly. Unlike the store, it writes elements into the target as it
            // reads them, and a false result can leave the target partly changed.
            decoded = atCfgAutoSaveDecode(&s, sMsg.data(), unsigned(sMsg.size()));
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(decoded, c.ok);
        EXPECT_EQ(s.timezone, c.ok ? 7 : 0) << "plain fields only after a whole decode";
        if (c.cid)
            EXPECT_EQ(s.g_staAtGprsCidInfo[0][0].uState, 3) << "the element before the error stays";
        else
            EXPECT_EQ(s.sim[0].cpol_format, 3) << "the element before the error stays";
    }
}

// The store decodes a file over a scratch copy: a file that fails half-way
// leaves nothing of itself in the settings (the codec alone would already
// have written the elements before the error), and ATZ says it failed.
TEST_F(AtCfg, DamagedFilesApplyNothingAndAtzReportsThem)
{
    Bytes autosave, first, second;
    vfield(autosave, 10, 7); // timezone, a plain field
    vfield(first, 4, 3);     // cpol_format of SIM 0
    lfield(autosave, 1, first);
    lfield(second, 3, Bytes(7, 'a')); // cops_oper one byte too long: SIM 1 fails
    lfield(autosave, 1, second);
    Bytes profile; // the required serial fields, then S3 of 300, which fits no byte
    for (unsigned tag = 2; tag <= 5; tag++)
        vfield(profile, tag, 2);
    vfield(profile, 6, 9600);
    Bytes sim;
    // An S0 of 9 would show up in the live settings if the part before the error were applied.
    vfield(sim, 15, 9); // S0 of SIM 0, an element decoded before the error
    lfield(profile, 1, sim);
    vfield(profile, 25, 300);
    static Bytes sAutosave, sProfile;
    {
        sim::HostAllocScope host;
        sAutosave = autosave;
        sProfile = profile;
    }
    static bool startSame, atz, atzSame;
    static atSetting_t before;
    boot([] {
        // Written through the compressed-file layer, so the file itself reads back properly and
        // the failure comes from decoding the message.
        compSfileWrite(AT_CFG_AUTOSAVE_FILE, sAutosave.data(), int(sAutosave.size()), AT_CFG_COMP_OPTION);
        atCfgInit();
        startSame = memcmp(&gAtSetting, &gAtDefaultSetting, sizeof(atSetting_t)) == 0;
        char name[32];
        snprintf(name, sizeof(name), AT_CFG_PROFILE_FILE_FMT, 0);
        // The profile is written only after the start, so the first attempt to load it is the ATZ
        // below.
        compSfileWrite(name, sProfile.data(), int(sProfile.size()), AT_CFG_COMP_OPTION);
        // S0 of 1 differs from the default 0 and from the 9 in the damaged profile, so the
        // comparison catches both a fall back to defaults and a partly applied file.
        gAtSetting.sim[0].s0 = 1;
        before = gAtSetting;
        atChannelSetting_t out;
        atz = atCfgResetProfile(0, &out);
        atzSame = memcmp(&gAtSetting, &before, sizeof(atSetting_t)) == 0 &&
                  memcmp(&gAtSettingSave, &gAtDefaultSetting, sizeof(atSetting_t)) == 0;
    });
    EXPECT_TRUE(startSame) << "nothing of the damaged auto-save file is applied";
    EXPECT_FALSE(atz) << "ATZ reports the profile it could not load";
    EXPECT_TRUE(atzSame) << "and changes neither the live nor the saved settings";
}

TEST_F(AtCfg, ChannelSettingByType)
{
    struct Case {
        zorv_at_chsetting_e type;
        uint8_t value;
        // Byte position of the one field that the type may change, used below to build the
        // expected record.
        size_t offset;
    };
    const Case cases[] = {
        {ZORV_CHSETTING_CRC, 1, offsetof(atChannelSetting_t, crc)},
        {ZORV_CHSETTING_CMEE, 2, offsetof(atChannelSetting_t, cmee)},
        {ZORV_CHSETTING_ATE, 0, offsetof(atChannelSetting_t, ate)},
        {ZORV_CHSETTING_ATV, 0, offsetof(atChannelSetting_t, atv)},
        {ZORV_CHSETTING_ATQ, 1, offsetof(atChannelSetting_t, atq)},
        {ZORV_CHSETTING_ATX, 2, offsetof(atChannelSetting_t, atx)},
        {ZORV_CHSETTING_S3, 11, offsetof(atChannelSetting_t, s3)},
        {ZORV_CHSETTING_S4, 12, offsetof(atChannelSetting_t, s4)},
        {ZORV_CHSETTING_S5, 127, offsetof(atChannelSetting_t, s5)},
        {ZORV_CHSETTING_ANDD, 0, offsetof(atChannelSetting_t, andd)},
        {ZORV_CHSETTING_ANDC, 0, offsetof(atChannelSetting_t, andc)},
    };
    static atChannelSetting_t before, after[11], wide, junk, whole;
    // The firmware body captures nothing, so it reaches the local table through this static
    // pointer. The table outlives the run, which ends before the test returns.
    static const Case *sCases = cases;
    auto r = sim::runFirmware([] {
        before = gAtSetting.chsetting;
        for (int i = 0; i < 11; i++) {
            // Every type starts from the defaults again, so each result shows the effect of a
            // single call.
            gAtSetting.chsetting = gAtDefaultSetting.chsetting;
            zorv_at_set_all_chsetting(sCases[i].type, &sCases[i].value, 1);
            after[i] = gAtSetting.chsetting;
        }
        // Longer data than the field: only the field changes.
        gAtSetting.chsetting = gAtDefaultSetting.chsetting;
        const uint8_t two[2] = {30, 31};
        // Copying both bytes would spill 31 into the neighbouring field; only the 30 may arrive.
        zorv_at_set_all_chsetting(ZORV_CHSETTING_S3, two, 2);
        wide = gAtSetting.chsetting;
        // Nothing for bad arguments and unknown types.
        gAtSetting.chsetting = gAtDefaultSetting.chsetting;
        zorv_at_set_all_chsetting(ZORV_CHSETTING_S3, nullptr, 1);
        zorv_at_set_all_chsetting(ZORV_CHSETTING_S3, two, 0);
        // 12 is not a known type, and the call must leave the record alone.
        zorv_at_set_all_chsetting((zorv_at_chsetting_e)12, two, 1);
        junk = gAtSetting.chsetting;
        atChannelSetting_t rec = {false, true, true, 0, true, 1, 2, 3, 0, 0, 1};
        // This type replaces the whole record at once, so the data has to be a complete
        // atChannelSetting_t.
        zorv_at_set_all_chsetting(ZORV_CHSETTING_CHSETTING, &rec, sizeof(rec));
        whole = *zorv_at_get_chsetting();
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 11; i++) {
        SCOPED_TRACE(i);
        atChannelSetting_t expected = gAtDefaultSetting.chsetting;
        // Each listed field is one byte wide, so the expected record is made by overwriting the
        // byte at its offset. Comparing the whole record then also proves that no other field
        // moved.
        reinterpret_cast<uint8_t *>(&expected)[cases[i].offset] = cases[i].value;
        EXPECT_EQ(memcmp(&after[i], &expected, sizeof(expected)), 0);
    }
    atChannelSetting_t expected = gAtDefaultSetting.chsetting;
    expected.s3 = 30;
    EXPECT_EQ(memcmp(&wide, &expected, sizeof(expected)), 0);
    EXPECT_EQ(memcmp(&junk, &gAtDefaultSetting.chsetting, sizeof(junk)), 0);
    EXPECT_EQ(whole.s5, 3);
    EXPECT_FALSE(whole.atv);
    EXPECT_TRUE(whole.crc);
}

// PSM: the live settings at entry come back on the PSM wake, the saved copy
// is what the files hold.
atSetting_t gPsmLive, gPsmSaved;
osiBootMode_t gPsmMode;

// First boot of the PSM test. It changes live settings only and saves no file, so these values can
// come back only by way of the sleep itself.
void enterPsm()
{
    mountDisk();
    atCfgInit();
    gAtSetting.chsetting.s3 = 17;
    gAtSetting.cscs = 4;
    gAtSetting.NWClockUpdate = 1;
    // PSM sleep has to be enabled and announced as ready before power management starts.
    gSysnvPsmSleepEnabled = true;
    osiSetPsmSleepReady(osiUpTime(), 10000);
    osiPmStart();
    // The thread has to block for the system to go idle and enter sleep. The function does not
    // return from here; the next boot continues in afterPsm.
    osiThreadSleep(OSI_WAIT_FOREVER);
}

// Second boot, with the disk mounted again. Both copies are taken after atCfgInit, which restores
// the live settings on this boot mode.
void afterPsm()
{
    mountDisk();
    gPsmMode = osiGetBootMode();
    atCfgInit();
    gPsmLive = gAtSetting;
    gPsmSaved = gAtSettingSave;
}

TEST_F(AtCfg, PsmWakeRestoresTheLiveSettings)
{
    sim::CycleResult r = sim::runCycles({enterPsm, afterPsm});
    // Two boots prove that the first one really ended in sleep; without the second, the globals
    // checked below would never have been filled.
    ASSERT_EQ(r.boots.size(), 2u);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(gPsmMode, OSI_BOOTMODE_PSM_RESTORE);
    EXPECT_EQ(gPsmLive.chsetting.s3, 17);
    EXPECT_EQ(gPsmLive.cscs, 4);
    EXPECT_EQ(gPsmLive.NWClockUpdate, 1);
    // No profile was written, so the saved copy holds the defaults: S3 is 13 here against 17 in
    // the live settings.
    EXPECT_EQ(gPsmSaved.chsetting.s3, 13);
    EXPECT_EQ(gPsmSaved.cscs, 0);
}

} // namespace
