/* The modem NV store and the modem's NV requests, on the factory's flash:
 * running and fixed copies, the IMEI items and their binary form, a missing
 * item, and requests over channel 4 whose addresses and sizes are bounded
 * by the regions they name. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "drv_md_ipc.h"
#include "drv_md_nvm.h"
#include "fs_mount.h"
#include "hal_shmem.h"
#include "nvm.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "vfs.h"

extern "C" {
uint8_t zorv_production_mode;
}

namespace {

using sim::flash::Chip;

class Nvm : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(Chip::Internal, "");
        sim::flash::unfit(Chip::External);
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programInternalFlash());
    }
};

void mountAll()
{
    ASSERT_TRUE(fsMountAll());
    ASSERT_EQ(fsRemountFactory(0), 0);
    vfs_mkdir(NVM_RUNNING_DIR, 0);
}

TEST_F(Nvm, RunningCopyWinsUntilCleared)
{
    static int sizes[4];
    static bool sameAsFixed[2];
    ASSERT_TRUE(sim::runFirmware([] {
        mountAll();
        std::vector<uint8_t> fixed(4096), running(100, 0x42), got(4096);
        sizes[0] = nvmReadItem(601, fixed.data(), uint32_t(fixed.size()));
        sizes[1] = nvmWriteItem(601, running.data(), uint32_t(running.size()));
        sizes[2] = nvmReadItem(601, got.data(), uint32_t(got.size()));
        sameAsFixed[0] = memcmp(got.data(), running.data(), running.size()) == 0;
        EXPECT_TRUE(nvmClearRunningItem(601));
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
        sizeQuery = nvmReadItem(NVID_IMEI1, nullptr, 0);
        nvmImeiStr_t imei;
        memcpy(imei.sz, "490154203237518", 15);
        zorv_production_mode = 0;
        writeOutside = nvmWriteImeiStr(0, &imei);
        zorv_production_mode = 1;
        nvmImeiStr_t bad;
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
        memcpy(imei.sz, "490154203237519", 15); /* a wrong check digit */
        written2 = nvmWriteImeiStr(1, &imei);
        nvmReadItem(NVID_IMEI2, bin2, sizeof(bin2));
        zorv_production_mode = 0;
    }).finished);
    EXPECT_EQ(sizeQuery, 8);
    EXPECT_EQ(writeOutside, -1) << "IMEIs are written in production mode only";
    EXPECT_EQ(writeBadChar, -1);
    EXPECT_EQ(written, 15);
    const uint8_t expected[8] = {0x4A, 0x09, 0x51, 0x24, 0x30, 0x32, 0x57, 0x81};
    EXPECT_EQ(memcmp(bin, expected, 8), 0);
    EXPECT_EQ(readLen, 15);
    EXPECT_EQ(std::string(str, 15), "490154203237518");
    EXPECT_EQ(svLen, 16);
    EXPECT_EQ(std::string(sv, 16), "4901542032375100");
    EXPECT_EQ(written2, 15);
    EXPECT_EQ(memcmp(bin2, expected, 8), 0) << "the check digit is recomputed";
}

/* ---- the modem's requests ---- */

std::vector<ipc_cmd> *gAnswers;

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
        ipcInit();
        drvNvmIpcInit();
        sim::modem::release();
        while (!sim::modem::released())
            osiThreadSleep(10);
        auto send = [](uint32_t id, uint32_t cmd, uint32_t p1, uint32_t p2) {
            ipc_cmd c = {id, cmd, p1, p2};
            sim::modem::send(SMD_CH_A2C_CTRL, &c, sizeof(c));
            osiThreadSleep(50);
        };
        memset(reinterpret_cast<void *>(uintptr_t(nvAddress)), 0, nvSize);
        send(0, DRV_NVM_CMD_READ, nvAddress, nvSize);            /* answered 0, item in the region */
        std::vector<uint8_t> item(4096);
        nvmReadItem(601, item.data(), uint32_t(item.size()));
        regionHoldsItem = memcmp(reinterpret_cast<void *>(uintptr_t(nvAddress)), item.data(), item.size()) == 0;
        send(0, DRV_NVM_CMD_READ, nvAddress + 4, 16);             /* no region starts there: 1 */
        send(0, DRV_NVM_CMD_READ, nvAddress, nvSize + 1);         /* beyond the region: 1 */
        send(601, DRV_NVM_CMD_WRITE_BY_ID, smSize - 8, 16);       /* beyond ap_cp_sm: 1 */
        send(601, DRV_NVM_CMD_WRITE_BY_ID, 0xFFFFFFF0u, 0x20);    /* offset and size wrap: 1 */
        memset(sim::modem::shared(0x1000), 0x77, 32);
        send(601, DRV_NVM_CMD_WRITE_BY_ID, 0x1000, 32);           /* written, not answered */
        uint8_t back[32];
        writtenById = nvmReadItem(601, back, sizeof(back)) == 32 && back[0] == 0x77 && back[31] == 0x77;
        send(0, DRV_NVM_CMD_CLEAN_RELOAD, nvAddress, nvSize);     /* back to the fixed copy: 0 */
        send(0, 99, 0, 0);                                        /* unknown: not answered */
    }).finished);
    sim::modem::clearProgram();
    gAnswers = nullptr;
    EXPECT_TRUE(regionHoldsItem);
    EXPECT_TRUE(writtenById);
    const uint32_t expected[] = {0, 1, 1, 1, 1, 0};
    ASSERT_EQ(answers.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < answers.size(); i++)
        EXPECT_EQ(answers[i].para1, expected[i]) << "answer " << i << " to cmd " << answers[i].para0;
}

} // namespace
