// The image's raw flash and partitions on the flash model: writes outside
// the image's own blocks of the internal flash are refused, the partition
// table in flash moves a partition unless it is malformed, names are matched
// ignoring case; and the littlefs volume table's five slots.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sim_flash.h"
#include "sim_harness.h"
#include "vessik_flash.h"
#include "vessik_lfs.h"

namespace {

class VessikFlash : public testing::Test {
protected:
    void SetUp() override
    {
        sim::flash::fit(sim::flash::Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(sim::flash::Chip::Internal, "");
    }
};

void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// A partition table with `count` entries, the first naming "customer_fs".
void writeTable(uint32_t count, uint32_t addr, uint32_t size)
{
    uint8_t table[4096];
    memset(table, 0xff, sizeof table);
    putLe32(table, 0x41505442u);
    putLe32(table + 4, count);
    memset(table + 8, 0, 32);
    strcpy(reinterpret_cast<char *>(table + 8), "customer_fs");
    putLe32(table + 40, addr);
    putLe32(table + 44, size);
    ASSERT_EQ(Vessik_Flash_Erase(0x604D0000u, 4096), 0);
    ASSERT_EQ(Vessik_Flash_Write(0x604D0000u, table, sizeof table), 0);
}

TEST_F(VessikFlash, WritesStayInTheImagesBlocks)
{
    int firmware = 0, below = 0, straddling = 0, none = 0, own = -1, erase = 0;
    uint8_t back[4] = {};
    auto r = sim::runFirmware([&] {
        const uint8_t data[4] = {1, 2, 3, 4};
        firmware = Vessik_Flash_Write(0x60010000u, data, 4);
        below = Vessik_Flash_Write(0x604CFFFCu, data, 4);
        straddling = Vessik_Flash_Write(0x6055FFFEu, data, 4);
        erase = Vessik_Flash_Erase(0x60000000u, 4096);
        none = Vessik_Flash_Write(0x50000000u, data, 4);
        Vessik_Flash_Erase(0x604E0000u, 4096);
        own = Vessik_Flash_Write(0x604E0000u, data, 4);
        Vessik_Flash_Read(0x604E0000u, back, 4);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(firmware, -1);
    EXPECT_EQ(below, -1);
    EXPECT_EQ(straddling, -1);
    EXPECT_EQ(erase, -1);
    EXPECT_EQ(none, -1);
    EXPECT_EQ(own, 0);
    EXPECT_EQ(back[3], 4);
}

TEST_F(VessikFlash, ThePartitionTableMovesAPartitionUnlessMalformed)
{
    uint32_t builtin = 0, moved = 0, ignored = 0;
    bool unknown = true, nullName = true;
    std::string backupName;
    auto r = sim::runFirmware([&] {
        Vessik_Flash_Erase(0x604D0000u, 4096);
        builtin = Vessik_Flash_GetPartiCtx("CUSTOMER_FS")->addr;
        writeTable(1, 0x60500000u, 0x10000u);
        moved = Vessik_Flash_GetPartiCtx("customer_fs")->addr;
        writeTable(3, 0x60510000u, 0x10000u);
        ignored = Vessik_Flash_GetPartiCtx("customer_fs")->addr;
        unknown = Vessik_Flash_GetPartiCtx("other_fs") == nullptr;
        nullName = Vessik_Flash_GetPartiCtx(nullptr) == nullptr;
        sim::HostAllocScope host;
        backupName = Vessik_Flash_GetPartiCtx("customer_backup_fs")->name;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(builtin, 0x604E0000u);
    EXPECT_EQ(moved, 0x60500000u);
    EXPECT_EQ(ignored, 0x60500000u) << "a table of three entries is ignored: the row keeps its last place";
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(nullName);
    EXPECT_EQ(backupName, "customer_backup_fs");
}

TEST(VessikLfs, FiveVolumeSlotsAndTheirDriveLetters)
{
    int mounts[7] = {};
    const char *letter = "x";
    auto r = sim::runFirmware([&] {
        static lfs1_config_t config = {};
        config.block_size = 4096;
        config.block_count = 96;
        static int instance;
        static lfs1_operation ops = {};
        ops.lfs = reinterpret_cast<lfs1_t *>(&instance);
        ops.block_info = &config;
        Vessik_lfs_register(&ops);
        static const char *const paths[] = {"/v1", "/v2", "/v3", "/v4", "/v5", "/v6"};
        for (int i = 0; i < 5; i++)
            mounts[i] = Vessik_lfs_mount(paths[i], &ops, i == 2 ? "customer_fs" : "other");
        mounts[5] = Vessik_lfs_mount(paths[5], &ops, "other");
        mounts[6] = Vessik_lfs_mount("/v1", &ops, "other");
        letter = Vessik_Flash_DiskSym_get("nowhere");
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(mounts[i], 0) << i;
    EXPECT_EQ(mounts[5], -1) << "a sixth base path is not recorded";
    EXPECT_EQ(mounts[6], 0) << "the same path again reuses its slot";
    EXPECT_EQ(letter, nullptr);
}

} // namespace
