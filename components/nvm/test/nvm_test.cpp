/* The modem NV store and the modem's NV requests, on the factory's flash:
 * running and fixed copies, the IMEI items and their binary form, a missing
 * item, and requests over channel 4 whose addresses and sizes are bounded
 * by the regions they name; calibration commands from the diag port to the
 * modem and its answers back. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../diag/test/diag_frames.h"
#include "diag.h"
#include "drv_md_ipc.h"
#include "drv_md_nvm.h"
#include "fs_mount.h"
#include "hal_shmem.h"
#include "nvm.h"
#include "osi_api.h"
#include "osi_hdlc.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_debug_port.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"

extern "C" {
// Runs the store's functions inside simulated firmware on a flash image programmed anew for each
// test. The steps sit in a lambda passed to sim::runFirmware, begin with mountAll, and leave their
// results in static variables, which are mainly checked after the run has finished. The two modem
// tests also install a channel handler that plays the modem; it records what it receives through a
// global pointer, which must be set before the run. The production flag defined here is shared by
// the tests, so those that raise it put it back to 0.
uint8_t zorv_production_mode;
}

namespace {

using sim::flash::Chip;

// Programs the flash before each test, so running copies, IMEIs and serials written by one test
// are gone in the next. The modem's program is cleared here as well as at the end of the modem
// tests, because a failed ASSERT can leave a test before its own cleanup.
class Nvm : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        // A module before the production line's identity stations: no IMEI,
        // no phase-check record.
        ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    }
};

// A failed ASSERT returns from this helper only: the failure is recorded, but the calling lambda
// carries on. The result of vfs_mkdir is not checked.
void mountAll()
{
    ASSERT_TRUE(fsMountAll());
    ASSERT_EQ(fsRemountFactory(0), 0);
    vfs_mkdir(NVM_RUNNING_DIR, 0);
}

TEST_F(Nvm, RunningCopyWinsUntilCleared)
{
    // The lambda captures nothing, so results have to be static to be reachable both inside it and
    // after the run.
    static int sizes[4];
    static bool sameAsFixed[2];
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        // The two copies differ in length (4096 and 100) as well as in content, so each read shows
        // which copy answered.
        std::vector<uint8_t> fixed(4096), running(100, 0x42), got(4096);
        sizes[0] = nvmReadItem(601, fixed.data(), uint32_t(fixed.size()));
        sizes[1] = nvmWriteItem(601, running.data(), uint32_t(running.size()));
        sizes[2] = nvmReadItem(601, got.data(), uint32_t(got.size()));
        sameAsFixed[0] = memcmp(got.data(), running.data(), running.size()) == 0;
        EXPECT_TRUE(nvmClearRunningItem(601));
        // `got` still begins with the 100 bytes of 0x42 from the previous read; the full
        // comparison below passes only if the fixed copy has replaced them.
        sizes[3] = nvmReadItem(601, got.data(), uint32_t(got.size()));
        sameAsFixed[1] = memcmp(got.data(), fixed.data(), fixed.size()) == 0;
    }).finished);
    EXPECT_EQ(sizes[0], 4096);
    EXPECT_EQ(sizes[1], 100);
    EXPECT_EQ(sizes[2], 100);
    EXPECT_TRUE(sameAsFixed[0]);
    EXPECT_EQ(sizes[3], 4096);
    EXPECT_TRUE(sameAsFixed[1]);
}

TEST_F(Nvm, ItemsThatDoNotExist)
{
    static int results[4];
    static bool cleared;
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        uint8_t buf[16];
        results[0] = nvmReadItem(602, buf, sizeof(buf)); /* known, no file */
        results[1] = nvmReadItem(9999, buf, sizeof(buf)); /* unknown id */
        results[2] = nvmWriteItem(9999, buf, sizeof(buf));
        results[3] = nvmGetIdFromFileName("nothing.bin");
        cleared = nvmClearRunningItem(9999);
    }).finished);
    // Only the sign is checked, so the store may use different negative codes for these cases.
    for (int r : results)
        EXPECT_LT(r, 0);
    EXPECT_FALSE(cleared);
}

TEST_F(Nvm, ImeiItems)
{
    static int sizeQuery, writeOutside, writeBadChar, written, written2, readLen, svLen;
    static uint8_t bin[8], bin2[8];
    static char str[16], sv[17];
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        // A null buffer with size 0 asks for the item's length, which is 8 even before an IMEI has
        // been written.
        sizeQuery = nvmReadItem(NVID_IMEI1, nullptr, 0);
        nvmImeiStr_t imei;
        memcpy(imei.sz, "490154203237518", 15);
        // The IMEI is a valid one, so the mode alone can make this write fail.
        zorv_production_mode = 0;
        writeOutside = nvmWriteImeiStr(0, &imei);
        zorv_production_mode = 1;
        nvmImeiStr_t bad;
        // The bad character stands in the check digit's place. It must be refused even though a
        // wrong digit there is accepted and replaced.
        memcpy(bad.sz, "49015420323751x", 15);
        writeBadChar = nvmWriteImeiStr(0, &bad);
        written = nvmWriteImeiStr(0, &imei);
        nvmReadItem(NVID_IMEI1, bin, sizeof(bin));
        nvmImeiStr_t str15;
        readLen = nvmReadImeiStr(0, &str15);
        memcpy(str, str15.sz, 15);
        nvmImeisvStr_t imeisv;
        svLen = nvmReadImeisvStr(0, &imeisv);
        memcpy(sv, imeisv.sz, 16);
        // Only the last digit differs from the first IMEI. By the Luhn rule the 14 digits before
        // it add up to 52, which needs an 8 to reach 60, so both items must hold the same bytes.
        memcpy(imei.sz, "490154203237519", 15); /* a wrong check digit */
        written2 = nvmWriteImeiStr(1, &imei);
        nvmReadItem(NVID_IMEI2, bin2, sizeof(bin2));
        zorv_production_mode = 0;
    }).finished);
    EXPECT_EQ(sizeQuery, 8);
    EXPECT_EQ(writeOutside, -1) << "IMEIs are written in production mode only";
    EXPECT_EQ(writeBadChar, -1);
    EXPECT_EQ(written, 15);
    // Digits are packed two to a byte, the earlier one in the low half. The first byte holds 0xA
    // in its low half and the first digit, 4, in its high half; then 9 and 0 give 0x09, 1 and 5
    // give 0x51, up to 1 and 8 as 0x81.
    const uint8_t expected[8] = {0x4A, 0x09, 0x51, 0x24, 0x30, 0x32, 0x57, 0x81};
    EXPECT_EQ(memcmp(bin, expected, 8), 0);
    EXPECT_EQ(readLen, 15);
    EXPECT_EQ(std::string(str, 15), "490154203237518");
    EXPECT_EQ(svLen, 16);
    // The IMEISV is the 14 digits without the check digit, followed by "00". Neither string has a
    // terminator, so both are built with an explicit length.
    EXPECT_EQ(std::string(sv, 16), "4901542032375100");
    EXPECT_EQ(written2, 15);
    EXPECT_EQ(memcmp(bin2, expected, 8), 0) << "the check digit is recomputed";
}

/* A calibration boot with the module definition's feature on keeps item 621
 * transformed in its file, records that in item 768, and reads it back as
 * written; outside production boots the file is read as it is. */
TEST_F(Nvm, CalibrationItemStoredTransformed)
{
    static int written;
    static uint8_t def[2], stored[4], back[4], plainBoot[4];
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        // The first byte starts at 0, so flag bits found in def[0] later must come from the
        // calibration write.
        const uint8_t feature[2] = {0x00, 0x01};
        ASSERT_EQ(nvmWriteFixedItem(NVID_MODULE_DEF, feature, 2), 2);
        Calib_Write = 1;
        const uint8_t calib[4] = {0x00, 0x10, 0xA5, 0xFF};
        written = nvmWriteItem(NVID_GSM_RF_CALIB, calib, 4);
        nvmReadItem(NVID_MODULE_DEF, def, 2);
        // Reads the file itself instead of going through nvmReadItem, which would undo the
        // transform.
        compSfileRead("/factory/gsm_rf_calib.bin", stored, 4, 0x10003);
        nvmReadItem(NVID_GSM_RF_CALIB, back, 4);
        Calib_Write = 0;
        // Clears the calibration state held in memory, so the last read depends on the item
        // definition just as a plain boot would.
        GSM_Calib_flag = LTE_Calib_flag = Calib_Changed_flag = 0;
        ASSERT_EQ(nvmWriteFixedItem(NVID_MODULE_DEF, feature, 2), 2); /* the flag bits gone again */
        nvmReadItem(NVID_GSM_RF_CALIB, plainBoot, 4);
    }).finished);
    EXPECT_EQ(written, 4);
    // Bits 0xC0 of the first byte mark item 621 as transformed; bits 0x30 do the same for item
    // 622.
    EXPECT_EQ(def[0] & 0xC0, 0xC0);
    EXPECT_EQ(def[0] & 0x30, 0) << "item 622 was not written";
    uint8_t transformed[4] = {0x00, 0x10, 0xA5, 0xFF};
    // Works in place, turning the plain bytes into what the file should hold.
    nvmEncryptCalibItem(transformed, 4);
    EXPECT_EQ(memcmp(stored, transformed, 4), 0) << "the file holds the transformed bytes";
    // Guards against a transform that changes nothing, with which the other comparisons would
    // still pass.
    EXPECT_NE(memcmp(stored, back, 4), 0);
    const uint8_t calib[4] = {0x00, 0x10, 0xA5, 0xFF};
    EXPECT_EQ(memcmp(back, calib, 4), 0) << "read back as written";
    EXPECT_EQ(memcmp(plainBoot, transformed, 4), 0) << "no flag says it is transformed: read as stored";
}

/* ---- the phase-check record and its serial numbers ---- */

TEST_F(Nvm, SerialNumbers)
{
    // One entry per call, in call order; `text` is filled only for the reads that are expected to
    // succeed.
    struct Result {
        int got;
        std::string text;
    };
    static Result r[10];
    static bool recordKept;
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        char buf[NVM_SN_MAX + 1] = {};
        r[0].got = nvmReadSN(0, buf, 5); /* no record yet */
        // nvmWriteSN reads the record before it looks at the mode, so this -1 comes from the
        // missing record whatever the production flag holds.
        r[1].got = nvmWriteSN(0, "X", 1);
        phaseCheckHead_t chk;
        // With the rest of the record at 0xFF, the 12-character serial is followed by 0xFF and not
        // by 0, which tests that end mark too.
        memset(&chk, 0xFF, sizeof chk);
        chk.Magic = 0x53503039;
        memcpy(chk.SN, "SN0123456789", 12);
        memcpy(chk.SN2, "SECONDSERIALNUMBER012345", 24); /* the whole field, no end mark */
        chk.StationNum = 3;
        ASSERT_TRUE(nvmWritePhaseCheck(&chk));
        r[2].got = nvmReadSN(0, buf, 5);
        r[2].text.assign(buf, 5);
        // nvmReadSN adds no terminator. The cleared buffer has one byte more than the longest
        // serial, so even 24 characters are followed by a 0.
        memset(buf, 0, sizeof buf);
        r[3].got = nvmReadSN(1, buf, NVM_SN_MAX);
        r[3].text.assign(buf);
        r[4].got = nvmReadSN(2, buf, 5);
        r[5].got = nvmReadSN(0, buf, NVM_SN_MAX + 1);
        zorv_production_mode = 0;
        r[6].got = nvmWriteSN(0, "NEW", 3);
        zorv_production_mode = 1;
        r[7].got = nvmWriteSN(0, "NEW", 3); /* shorter than the serial it replaces */
        memset(buf, 0, sizeof buf);
        r[8].got = nvmReadSN(0, buf, NVM_SN_MAX);
        r[8].text.assign(buf);
        r[9].got = nvmWriteSN(1, "0123456789012345678901234", 25);
        zorv_production_mode = 0;
        // SN[3] is the first byte after "NEW" and SN[23] the last of the field: both being 0 shows
        // that the old serial was cleared to its end. The intact SN2 also shows that the refused
        // 25-byte write changed nothing.
        phaseCheckHead_t back;
        recordKept = nvmReadPhasecheck(&back) && back.StationNum == 3 && back.Magic == 0x53503039 &&
                     memcmp(back.SN2, "SECONDSERIALNUMBER012345", 24) == 0 && back.SN[3] == 0 && back.SN[23] == 0;
    }).finished);
    EXPECT_EQ(r[0].got, -1) << "no phase-check record";
    EXPECT_EQ(r[1].got, -1) << "no record to write into";
    EXPECT_EQ(r[2].got, 12) << "the length, though 5 bytes were copied";
    EXPECT_EQ(r[2].text, "SN012");
    EXPECT_EQ(r[3].got, 24);
    EXPECT_EQ(r[3].text, "SECONDSERIALNUMBER012345");
    EXPECT_EQ(r[4].got, -1) << "index 2";
    EXPECT_EQ(r[5].got, -1) << "size above 24";
    EXPECT_EQ(r[6].got, -1) << "outside production mode";
    EXPECT_EQ(r[7].got, 3);
    EXPECT_EQ(r[8].got, 3) << "nothing of the older serial stays behind";
    EXPECT_EQ(r[8].text, "NEW");
    EXPECT_EQ(r[9].got, -1) << "size above 24";
    EXPECT_TRUE(recordKept) << "the rest of the record is kept";
}

/* ---- items written with a checksum ---- */

unsigned le16At(const std::vector<uint8_t> &b, size_t at) { return b[at] | b[at + 1] << 8; }

TEST_F(Nvm, HeadAndTailChecksums)
{
    static std::vector<uint8_t> head, tail;
    static int results[8];
    static bool callerUntouched;
    static uint16_t zeroSum;
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        std::vector<uint8_t> item(64);
        // Each byte differs from the others (0x90 to 0xCF), so a shifted or misplaced copy would
        // show.
        for (size_t i = 0; i < item.size(); i++)
            item[i] = uint8_t(0x90 + i);
        const std::vector<uint8_t> given = item;
        results[0] = nvmWriteHeadCrcItem(603, item.data(), uint32_t(item.size()));
        results[1] = nvmWriteTailCrcItem(631, item.data(), uint32_t(item.size()));
        // The checksum has to go into a copy, as the caller's buffer must stay as it was.
        callerUntouched = item == given;
        head.assign(64, 0);
        tail.assign(64, 0);
        results[2] = nvmReadItem(603, head.data(), 64);
        results[3] = nvmReadItem(631, tail.data(), 64);
        results[4] = nvmWriteHeadCrcItem(NVID_GSM_RF_CALIB, item.data(), 64); /* no running copy */
        results[5] = nvmWriteTailCrcItem(631, item.data(), 3);               /* no room for the checksum */
        results[6] = nvmWriteHeadCrcItem(9999, item.data(), 64);
        results[7] = nvmWriteHeadCrcItem(620, nullptr, 64);
        const uint8_t zeros[4] = {};
        zeroSum = calculateCrc16(zeros, 2);
    }).finished);
    EXPECT_EQ(results[0], 64);
    EXPECT_EQ(results[1], 64);
    EXPECT_TRUE(callerUntouched);
    EXPECT_EQ(results[2], 64);
    EXPECT_EQ(results[3], 64);
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(results[i], -1) << "case " << i;
    EXPECT_EQ(zeroSum, 0x1111) << "a zero sum is stored as 0x1111";

    /* The oracle: 16-bit sums of the little-endian words. */
    auto sum = [](const std::vector<uint8_t> &b, size_t from, size_t words) {
        // Adds the words independently of calculateCrc16. Thirty words reach at most 30 * 65535,
        // which fits in `s`, so masking once at the end gives the same result as wrapping at each
        // step.
        unsigned s = 0;
        for (size_t w = 0; w < words; w++)
            s += b[from + 2 * w] | b[from + 2 * w + 1] << 8;
        s &= 0xFFFF;
        return s == 0 ? 0x1111u : s;
    };
    // The sum skips the 4-byte head, made of the checksum and the length: 30 words from byte 4 end
    // exactly at byte 64.
    EXPECT_EQ(le16At(head, 0), sum(head, 4, 30)) << "head: the words from byte 4";
    // Bytes 2 and 3 keep the caller's 0x92 and 0x93, read as 0x9392; the function does not put the
    // real size there.
    EXPECT_EQ(le16At(head, 2), 0x92u | 0x93u << 8) << "len is the caller's";
    EXPECT_EQ(head[63], 0x90 + 63) << "the body is the caller's";
    // The last four bytes are given up to the checksum: the sum of bytes 0 to 59 lies at 60 and
    // 61, and 62 and 63 are zero. Whatever the caller had in those four is not stored.
    EXPECT_EQ(le16At(tail, 60), sum(tail, 0, 30)) << "tail: the first words";
    EXPECT_EQ(tail[62], 0);
    EXPECT_EQ(tail[63], 0);
    EXPECT_EQ(tail[59], 0x90 + 59);
}

/* ---- the modem's requests ---- */

std::vector<ipc_cmd> *gAnswers;

// Takes commands until the channel gives less than a whole one, so several waiting answers are
// kept in the order they were sent.
void collectAnswers(unsigned channel)
{
    sim::HostAllocScope host;
    ipc_cmd cmd;
    while (sim::modem::receive(channel, &cmd, sizeof(cmd)) == sizeof(cmd))
        gAnswers->push_back(cmd);
}

TEST_F(Nvm, ModemRequestsAreBoundedAndAnswered)
{
    static std::vector<ipc_cmd> answers;
    // The vector is static and would otherwise keep the answers of an earlier run when the test is
    // repeated in one process.
    answers.clear();
    gAnswers = &answers;
    static uint32_t nvAddress, nvSize, smSize;
    static bool regionHoldsItem, writtenById;
    sim::modem::setChannelHandler(SMD_CH_A2C_CTRL, collectAnswers);
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        ASSERT_TRUE(halShareMemRegionLoad());
        const halShmemRegion_t *nv = halShmemGetRegion("static_nv.bin");
        const halShmemRegion_t *sm = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
        ASSERT_NE(nv, nullptr);
        ASSERT_NE(sm, nullptr);
        nvAddress = nv->address;
        nvSize = nv->size;
        smSize = sm->size;
        // The regions are loaded and both drivers started before the modem is released, so its
        // requests find the firmware ready to serve them.
        ipcInit();
        drvNvmIpcInit();
        sim::modem::release();
        while (!sim::modem::released())
            osiThreadSleep(10);
        auto send = [](uint32_t id, uint32_t cmd, uint32_t p1, uint32_t p2) {
            // The fields are id, para0, para1 and para2, with the command number in para0. The
            // sleep gives the firmware time to serve a request before the next step looks at its
            // effect.
            ipc_cmd c = {id, cmd, p1, p2};
            sim::modem::send(SMD_CH_A2C_CTRL, &c, sizeof(c));
            osiThreadSleep(50);
        };
        // Zeroed first, so that earlier contents can't pass for the item the request should load.
        memset(reinterpret_cast<void *>(uintptr_t(nvAddress)), 0, nvSize);
        send(0, DRV_NVM_CMD_READ, nvAddress, nvSize);            /* answered 0, item in the region */
        std::vector<uint8_t> item(4096);
        nvmReadItem(601, item.data(), uint32_t(item.size()));
        regionHoldsItem = memcmp(reinterpret_cast<void *>(uintptr_t(nvAddress)), item.data(), item.size()) == 0;
        // The 16 bytes lie inside the region, so the request is refused for its start address
        // alone.
        send(0, DRV_NVM_CMD_READ, nvAddress + 4, 16);             /* no region starts there: 1 */
        send(0, DRV_NVM_CMD_READ, nvAddress, nvSize + 1);         /* beyond the region: 1 */
        // For this command para1 is an offset into the shared region, not an address. Starting 8
        // bytes before the end, 16 bytes would run 8 past it.
        send(601, DRV_NVM_CMD_WRITE_BY_ID, smSize - 8, 16);       /* beyond ap_cp_sm: 1 */
        // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, which would pass a bounds check made on the sum
        // alone.
        send(601, DRV_NVM_CMD_WRITE_BY_ID, 0xFFFFFFF0u, 0x20);    /* offset and size wrap: 1 */
        memset(sim::modem::shared(0x1000), 0x77, 32);
        send(601, DRV_NVM_CMD_WRITE_BY_ID, 0x1000, 32);           /* written, not answered */
        uint8_t back[32];
        // A successful write sends no answer, so it is proved by reading the item back: 32 bytes,
        // where the fixed copy has 4096.
        writtenById = nvmReadItem(601, back, sizeof(back)) == 32 && back[0] == 0x77 && back[31] == 0x77;
        send(0, DRV_NVM_CMD_CLEAN_RELOAD, nvAddress, nvSize);     /* back to the fixed copy: 0 */
        send(0, 99, 0, 0);                                        /* unknown: not answered */
    }).finished);
    // Must come before gAnswers is set to null, because collectAnswers writes through that
    // pointer.
    sim::modem::clearProgram();
    gAnswers = nullptr;
    EXPECT_TRUE(regionHoldsItem);
    EXPECT_TRUE(writtenById);
    // Eight requests give six answers: the load, four refusals and the reload. The accepted write
    // and the unknown command add none.
    const uint32_t expected[] = {0, 1, 1, 1, 1, 0};
    // Stops the test on a wrong count, since the loop below indexes `expected` by answer number.
    ASSERT_EQ(answers.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < answers.size(); i++)
        EXPECT_EQ(answers[i].para1, expected[i]) << "answer " << i << " to cmd " << answers[i].para0;
}

/* ---- calibration commands between the diag port and the modem ---- */

using diagtest::Bytes;
using diagtest::unframe;

// Builds a framed command as the host would send it. The sequence number comes first here but last
// in diagtest::packet.
Bytes diagPacket(uint32_t seq, uint8_t type, uint8_t subtype, const Bytes &payload)
{
    return diagtest::hdlc(diagtest::packet(type, subtype, payload, seq));
}

/* What the modem received on channel 4 and the bytes it found in the
 * region; it answers every calibration command with `kCalibAnswer`. */
struct CalibModem {
    // Holds every command received, while `data` grows only for calibration commands, so equal
    // indexes match only as long as nothing else arrives.
    std::vector<ipc_cmd> requests;
    std::vector<Bytes> data;
} *gCalibModem;

// Contains 0x7E and 0x7D, the HDLC flag and escape bytes, so the answer reaches the host intact
// only if it is escaped on the way out.
const uint8_t kCalibAnswer[] = {0xC0, 0xFF, 0xEE, 0x7E, 0x7D, 0x01};

void calibModem(unsigned channel)
{
    sim::HostAllocScope host;
    ipc_cmd cmd;
    while (sim::modem::receive(channel, &cmd, sizeof(cmd)) == sizeof(cmd)) {
        gCalibModem->requests.push_back(cmd);
        if (cmd.para0 != DRV_NVM_CMD_CALIB)
            continue;
        const auto *at = reinterpret_cast<const uint8_t *>(uintptr_t(cmd.para1));
        // The bytes are copied at once, because the region is used again for the answer and for
        // later commands.
        gCalibModem->data.emplace_back(at, at + cmd.para2);
        /* The answer goes back through the same region, after the command. */
        auto *answerAt = reinterpret_cast<uint8_t *>(uintptr_t(cmd.para1 + 0x1000));
        memcpy(answerAt, kCalibAnswer, sizeof kCalibAnswer);
        // The id is 0 and the modem never saw the sequence number, so the head of the answer on
        // the diag port has to come from what the firmware kept of the command.
        ipc_cmd answer = {0, DRV_NVM_CMD_CALIB, cmd.para1 + 0x1000, sizeof kCalibAnswer};
        sim::modem::send(channel, &answer, sizeof answer);
    }
}

TEST_F(Nvm, CalibrationCommandsReachTheModemAndItsAnswersTheDiagPort)
{
    static CalibModem modem;
    modem = {};
    gCalibModem = &modem;
    static std::vector<Bytes> sent;
    static uint32_t regionAddress;
    sent.clear();
    sim::modem::setChannelHandler(SMD_CH_A2C_CTRL, calibModem);
    sim::RunResult r = sim::runFirmware([] {
        mountAll();
        ASSERT_TRUE(halShareMemRegionLoad());
        const halShmemRegion_t *region = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
        ASSERT_NE(region, nullptr);
        // calibModem writes its answer 0x1000 bytes after the command, so the region needs room
        // for it there.
        ASSERT_GE(region->size, 0x1000u + sizeof kCalibAnswer);
        regionAddress = region->address;
        sim::MemDebugPort port{"USL2", 0x602};
        diagInit(port.port());
        // Drops whatever diagInit has sent, so that `sent` holds only the answers to the three
        // commands.
        port.takeSent();
        ipcInit();
        drvNvmIpcInit();
        sim::modem::release();
        while (!sim::modem::released())
            osiThreadSleep(10);
        /* A calibration parameter this side does not serve (type 32,
         * parameter 7) and an LTE calibration command (type 46). */
        port.receive(diagPacket(0x11223344, 32, 2, {1, 2, 3, 4, 7, 0, 9, 9}));
        // Lets the command go to the modem and its answer come back before the next one is sent.
        osiThreadSleep(100);
        port.receive(diagPacket(0x55667788, 46, 3, {0xAA, 0xBB}));
        osiThreadSleep(100);
        /* A command larger than the region: answered as a bad command. */
        port.receive(diagPacket(0x99AABBCC, 46, 4, Bytes(region->size + 1, 0x5A)));
        osiThreadSleep(100);
        sim::HostAllocScope host;
        for (const Bytes &f : port.takeSent())
            sent.push_back(unframe(f));
    });
    sim::modem::clearProgram();
    gCalibModem = nullptr;
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked) << "an oversized command must not stop the system";

    ASSERT_EQ(modem.requests.size(), 2u) << "the oversized command never reaches the modem";
    // The id carries the type in its low byte and the subtype in the next: 32 and 2 give 0x0220,
    // 46 and 3 give 0x032E.
    EXPECT_EQ(modem.requests[0].id, 32u | 2u << 8);
    EXPECT_EQ(modem.requests[0].para1, regionAddress);
    EXPECT_EQ(modem.data[0], Bytes({1, 2, 3, 4, 7, 0, 9, 9}));
    EXPECT_EQ(modem.requests[1].id, 46u | 3u << 8);
    EXPECT_EQ(modem.data[1], Bytes({0xAA, 0xBB}));

    /* Each answer carries the head of the command it answers. */
    auto answerTo = [](uint32_t seq, uint8_t type, uint8_t subtype) {
        // The head is 8 bytes: sequence number in 0 to 3, total length in 4 and 5, type in 6,
        // subtype in 7. With the 6 answer bytes the length is 14, so byte 5 stays 0.
        Bytes a(8);
        memcpy(a.data(), &seq, 4);
        a[4] = uint8_t(8 + sizeof kCalibAnswer);
        a[6] = type;
        a[7] = subtype;
        a.insert(a.end(), kCalibAnswer, kCalibAnswer + sizeof kCalibAnswer);
        return a;
    };
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], answerTo(0x11223344, 32, 2));
    EXPECT_EQ(sent[1], answerTo(0x55667788, 46, 3));
    // The sequence number 0x99AABBCC appears low byte first, and the length of 8 covers the head
    // alone.
    EXPECT_EQ(sent[2], Bytes({0xCC, 0xBB, 0xAA, 0x99, 8, 0, 46, 4})) << "the oversized command, answered empty";
}

} // namespace
