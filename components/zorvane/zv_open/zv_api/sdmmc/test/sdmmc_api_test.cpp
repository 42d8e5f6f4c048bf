// The SD family over the card model: partition arguments, the raw instance
// and the stored configuration.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_sdmmc.h"
#include "zv_sdmmc.h"

namespace {

// Drives the SD family in simulated firmware against a card backed by a temporary file. The
// fixture makes and inserts a fresh card for each test, and each run first calls
// zorv_sdmmc_fatfs_init to register it with the FAT layer. The tests then follow the card through
// format, mount, raw open and close, checking that the mount state, block count and open state
// move together.
class SdApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sdmmc_api_test.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // 8 << 20 is 8388608 bytes, the 16384 blocks of 512 that the tests expect to read back.
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        path_ = tmpl;
        ASSERT_TRUE(sim::sdmmc::insert(0, sim::sdmmc::CardKind::SdHighCapacity, path_));
    }
    void TearDown() override
    {
        // The card leaves the model before its backing file is deleted.
        sim::sdmmc::remove(0);
        unlink(path_.c_str());
    }
    std::string path_;
};

int gResets;
void countReset() { gResets++; }

TEST_F(SdApi, PartitionArgumentsRawInstanceAndSettings)
{
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        // 3 and 254 are the two ends of the refused range, between the partitions and 255 for all.
        EXPECT_EQ(zv_sdmmc_mount_ex(3), (uint32_t)ZV_SDMMC_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_sdmmc_umount_ex(254), (uint32_t)ZV_SDMMC_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_sdmmc_mkfs_ex(1, 3), (uint32_t)ZV_SDMMC_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_sdmmc_mkfs_ex(4, 1), (uint32_t)ZV_SDMMC_INVALID_PARAM_ERR);
        // Any part above 2 answers true without asking the FAT layer, even with nothing mounted.
        EXPECT_TRUE(zv_sdmmc_is_mount_ex(255));
        EXPECT_FALSE(zv_sdmmc_is_mount_ex(1));

        // The new file holds no file system, so it is formatted before the mount. Part 0 is mapped
        // to partition 1, which is why zv_sdmmc_is_mount sees it below.
        EXPECT_EQ(zv_sdmmc_mkfs_ex(0, ZV_SDMMC_MKFS_FAT), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_EQ(zv_sdmmc_mount_ex(0), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_TRUE(zv_sdmmc_is_mount());
        EXPECT_EQ(zv_sdmmc_is_open(), 1);

        // The raw instance unmounts the card first.
        EXPECT_EQ(zv_sdmmc_open(), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_FALSE(zv_sdmmc_is_mount());
        EXPECT_EQ(zv_sdmmc_get_block_count(), (8u << 20) / 512);
        EXPECT_EQ(zv_sdmmc_get_block_len(), 512u);
        // A second raw open finds the instance already there and succeeds without making another.
        EXPECT_EQ(zv_sdmmc_open(), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_EQ(zv_sdmmc_close(), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_EQ(zv_sdmmc_get_block_count(), 0u);
        // Mounts without a new format: the raw open and close left the file system in place.
        EXPECT_EQ(zv_sdmmc_mount(), (uint32_t)ZV_SDMMC_SUCCESS);

        // The drive value 0x1F is wider than the four bits kept; it is masked to 0x0F and the call
        // still succeeds.
        zv_sdmmc_cfg_t cfg = {3, 3300, 1800, 0x1F, 0x2, 0, 25000000, 0};
        EXPECT_EQ(zv_sdmmc_set_dev_cfg(cfg), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_EQ(zv_sdmmc_register_power_reset_cb(countReset, true), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_EQ(zv_sdmmc_umount(), (uint32_t)ZV_SDMMC_SUCCESS);
    });
    ASSERT_TRUE(r.finished);
}

// The FAT layer's SD device opens the card through the raw open: while
// the card is mounted the family knows its instance, block count and CID;
// the last unmount closes it again.
TEST_F(SdApi, MountedCardIsTheRawInstance)
{
    // Each start value differs from the expected one, so an assignment that never ran is noticed.
    uint32_t countMounted = 0, countAfter = 1, cidMounted = 1, cidAfter = 0;
    uint8_t openMounted = 0, openAfter = 9;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        ASSERT_EQ(zv_sdmmc_mkfs_ex(0, ZV_SDMMC_MKFS_FAT), (uint32_t)ZV_SDMMC_SUCCESS);
        ASSERT_EQ(zv_sdmmc_mount(), (uint32_t)ZV_SDMMC_SUCCESS);
        uint8_t cid[16];
        countMounted = zv_sdmmc_get_block_count();
        cidMounted = zv_sdmmc_get_cid(cid);
        openMounted = zv_sdmmc_is_open();
        ASSERT_EQ(zv_sdmmc_umount(), (uint32_t)ZV_SDMMC_SUCCESS);
        countAfter = zv_sdmmc_get_block_count();
        cidAfter = zv_sdmmc_get_cid(cid);
        openAfter = zv_sdmmc_is_open();
        // And again: the card opens anew for the next mount.
        EXPECT_EQ(zv_sdmmc_mount(), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_EQ(zv_sdmmc_get_block_count(), (8u << 20) / 512);
        // Closing while mounted unmounts every partition first, so both checks below must read as
        // closed.
        EXPECT_EQ(zv_sdmmc_close(), (uint32_t)ZV_SDMMC_SUCCESS);
        EXPECT_FALSE(zv_sdmmc_is_mount());
        EXPECT_EQ(zv_sdmmc_is_open(), 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(countMounted, (8u << 20) / 512);
    EXPECT_EQ(cidMounted, (uint32_t)ZV_SDMMC_SUCCESS);
    EXPECT_EQ(openMounted, 1);
    EXPECT_EQ(countAfter, 0u);
    EXPECT_EQ(cidAfter, (uint32_t)ZV_SDMMC_OPEN_ERR);
    EXPECT_EQ(openAfter, 0);
}

TEST_F(SdApi, OpenWithoutACardFails)
{
    // The fixture has already inserted a card; it is taken out before the firmware starts.
    sim::sdmmc::remove(0);
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(zorv_sdmmc_fatfs_init());
        // The open error, not the create error: an instance can be made without a card, but both
        // attempts to open it fail, and no handle is kept.
        EXPECT_EQ(zv_sdmmc_open(), (uint32_t)ZV_SDMMC_OPEN_ERR);
        EXPECT_EQ(zv_sdmmc_is_open(), 0);
    });
    ASSERT_TRUE(r.finished);
}

} // namespace
