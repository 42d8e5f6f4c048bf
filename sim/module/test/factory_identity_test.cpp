/* The identity the factory writes: IMEIs with their check digit per SIM
 * slot, derived ones that differ between modules, and what the firmware
 * reads back from "/factory" (IMEI, IMEISV, serial number, phase-check
 * record). */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fs_mount.h"
#include "nvm.h"
#include "sim_boot_rom.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"

namespace {

namespace factory = sim::factory;

// Checks identities at three points: parsing an IMEI or serial given as text, deriving one from a
// run folder's path, and programming one into fresh internal flash that the firmware then mounts
// and reads. The last test programs twice, first with a chosen identity and then with an empty
// one, so that both a filled and an erased store are read through the same calls.
TEST(FactoryIdentity, ImeisAreFifteenDigitsWithTheirCheckDigit)
{
    struct Case {
        const char *text;
        const char *imei; /* nullptr: refused */
    };
    // The check digit is the Luhn sum's complement: in 49015420323751 every second digit is
    // doubled and its digits added, giving 52, so 8 brings the total to 60.
    const Case cases[] = {
        {"490154203237518", "490154203237518"},
        {"49015420323751", "490154203237518"}, /* the check digit added */
        {"490154203237519", nullptr},          /* a wrong check digit */
        {"352099001761481", "352099001761481"},
        {"4901542032375", nullptr},
        {"4901542032375188", nullptr},
        {"49015420323751x", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The marker shows that a refused text leaves the output string as it was.
        std::string imei = "untouched";
        EXPECT_EQ(factory::parseImei(c.text, &imei), c.imei != nullptr);
        EXPECT_EQ(imei, c.imei != nullptr ? c.imei : "untouched");
    }
    EXPECT_TRUE(factory::validSerial("VM0123456789"));
    // 23 characters and the terminating zero just fill 24 bytes.
    EXPECT_TRUE(factory::validSerial(std::string(23, 'S')));
    EXPECT_FALSE(factory::validSerial(std::string(24, 'S'))) << "the record ends the serial within 24 bytes";
    EXPECT_FALSE(factory::validSerial(""));
    EXPECT_FALSE(factory::validSerial("two words"));
}

TEST(FactoryIdentity, DerivedIdentitiesDifferBetweenRunFoldersAndStayTheSame)
{
    // Chosen to be close: one path is a prefix of another, and two share their last component, so
    // the whole path has to count.
    const char *folders[] = {"/home/a/run", "/home/a/run2", "/home/b/run", "/tmp/x"};
    std::vector<factory::Identity> ids;
    for (const char *folder : folders) {
        factory::Identity id = factory::derivedIdentity(folder);
        SCOPED_TRACE(folder);
        for (const std::string &imei : id.imei) {
            std::string checked;
            // parseImei also takes 14 digits and adds the fifteenth; comparing its output with the
            // input proves the derived IMEI was already complete.
            EXPECT_TRUE(factory::parseImei(imei, &checked) && checked == imei) << imei;
        }
        EXPECT_NE(id.imei[0], id.imei[1]) << "one IMEI per SIM slot";
        EXPECT_TRUE(factory::validSerial(id.serial)) << id.serial;
        EXPECT_EQ(factory::derivedIdentity(folder).imei[0], id.imei[0]);
        EXPECT_EQ(factory::derivedIdentity(folder).serial, id.serial);
        // ids holds only the folders handled before, so each pair is compared once, across both
        // slots: one module's first IMEI must not be another's second.
        for (const factory::Identity &other : ids) {
            for (const std::string &imei : other.imei) {
                EXPECT_NE(imei, id.imei[0]);
                EXPECT_NE(imei, id.imei[1]);
            }
            EXPECT_NE(other.serial, id.serial);
        }
        ids.push_back(id);
    }
}

TEST(FactoryIdentity, TheFirmwareReadsWhatTheFactoryWrote)
{
    factory::Identity chosen;
    chosen.imei[0] = "490154203237518";
    chosen.imei[1] = "352099001761481";
    chosen.serial = "KX310N0000042";
    sim::modem::clearProgram();
    ASSERT_TRUE(factory::programFreshInternalFlash(chosen));
    // Static because the lambda given to runFirmware captures nothing and can reach only such
    // variables.
    static std::string imei[3], imeisv, serial;
    static int imeiLen[3], svLen, snLen;
    static phaseCheckHead_t chk;
    static bool chkRead;
    ASSERT_TRUE(sim::runFirmware([] {
        ASSERT_TRUE(fsMountAll());
        for (int slot = 0; slot < 3; slot++) {
            nvmImeiStr_t text = {};
            imeiLen[slot] = nvmReadImeiStr(slot, &text);
            // Takes the whole array rather than stopping at a zero, so the later comparison with
            // 15 digits also fixes the field's size.
            imei[slot].assign(text.sz, sizeof(text.sz));
        }
        nvmImeisvStr_t sv = {};
        // Slot 1 is read here, so the expected IMEISV starts with 35209900176148 from the second
        // IMEI, followed by 00.
        svLen = nvmReadImeisvStr(1, &sv);
        imeisv.assign(sv.sz, sizeof(sv.sz));
        char sn[NVM_SN_MAX] = {};
        snLen = nvmReadSN(0, sn, NVM_SN_MAX);
        // A negative length means the read failed; converted to size_t it would be huge, so it
        // becomes an empty string.
        serial.assign(sn, snLen > 0 ? size_t(snLen) : 0);
        chkRead = nvmReadPhasecheck(&chk);
        fsUmountAll();
    }).finished);
    EXPECT_EQ(imeiLen[0], 15);
    EXPECT_EQ(imei[0], chosen.imei[0]);
    EXPECT_EQ(imeiLen[1], 15);
    EXPECT_EQ(imei[1], chosen.imei[1]);
    EXPECT_EQ(imeiLen[2], -1) << "a slot beyond the SIM slots stays erased";
    EXPECT_EQ(svLen, 16);
    EXPECT_EQ(imeisv, "3520990017614800") << "the first 14 digits; the modem's answer puts the software version last";
    EXPECT_EQ(snLen, 13);
    EXPECT_EQ(serial, chosen.serial);
    ASSERT_TRUE(chkRead);
    EXPECT_EQ(chk.Magic, 0x53503039u);
    EXPECT_GT(chk.StationNum, 0u);
    EXPECT_EQ(chk.SN2[0], 0) << "no second serial";
    EXPECT_EQ(chk.iTestSign, chk.iItem) << "every station tested passed";
    // The platform's boot loader at the start of the flash: a plain block the
    // ROM starts (encrypted only when the chip is provisioned).
    EXPECT_FALSE(sim::bootrom::startableBootBlock().empty());
    EXPECT_FALSE(sim::bootrom::areaState().staged);

    // A module that has not passed the identity stations yet.
    ASSERT_TRUE(factory::programFreshInternalFlash(factory::Identity{}));
    // The results of the first run are still in the statics, 15 and true, so the -1 and false
    // expected below can only come from this run.
    ASSERT_TRUE(sim::runFirmware([] {
        ASSERT_TRUE(fsMountAll());
        nvmImeiStr_t text = {};
        imeiLen[0] = nvmReadImeiStr(0, &text);
        chkRead = nvmReadPhasecheck(&chk);
        fsUmountAll();
    }).finished);
    EXPECT_EQ(imeiLen[0], -1);
    EXPECT_FALSE(chkRead);
}

} // namespace
