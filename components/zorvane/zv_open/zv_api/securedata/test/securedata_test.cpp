// The secure data store over the flash model: the ring of sectors, the
// choice between two live copies, the backup file, and power cuts in the
// middle of a store.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../file/test/zv_file_test_support.h"
#include "calclib.h"
#include "drv_spiflash.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "zv_file.h"
#include "zv_securedata.h"

namespace {

using namespace zvfiletest;
using sim::flash::Chip;

class SecureData : public ::testing::Test {
protected:
    static void SetUpTestSuite() { formatOnce(); }
};

drvSpiFlash_t *sfl1() { return drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '1')); }

bool eraseArea() { return drvSpiFlashErase(sfl1(), ZV_SECDAT_AREA_OFFSET, ZV_SECDAT_SECTOR_SIZE * 16); }

/* The sectors whose slot of `index` holds a live copy, as a bit set. */
uint32_t liveSectors(uint8_t index)
{
    uint32_t set = 0;
    for (int s = 0; s < 16; s++) {
        St_SecData h;
        drvSpiFlashRead(sfl1(), ZV_SECDAT_AREA_OFFSET + s * 4096 + zv_securedata_slot_offset(index), &h, 8);
        if (h.version == 0xFF && h.index == index)
            set |= 1u << s;
    }
    return set;
}

std::string readRecord(uint8_t index)
{
    static char buf[1000];
    int n = zv_securedata_read(index, (uint8_t *)buf, sizeof(buf));
    sim::HostAllocScope host;
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
}

TEST_F(SecureData, SlotLayoutAndLimits)
{
    static const uint32_t kOffsets[] = {0, 60, 120, 180, 240, 300, 360, 420, 480, 588, 696, 804, 912, 1420, 1928, 2936};
    for (uint8_t i = 1; i <= 16; i++)
        EXPECT_EQ(zv_securedata_slot_offset(i), kOffsets[i - 1]) << int(i);
    EXPECT_EQ(zv_securedata_slot_offset(16) + 8 + zv_securedata_max_len(16), (uint32_t)ZV_SECDAT_SECTOR_USED);
    onFreshFlash([] {
        ASSERT_TRUE(eraseArea());
        static uint8_t data[1000];
        EXPECT_EQ(zv_securedata_store(1, data, 53), -1);
        EXPECT_EQ(zv_securedata_store(0, data, 1), -1);
        EXPECT_EQ(zv_securedata_store(17, data, 1), -1);
        EXPECT_EQ(zv_securedata_store(1, nullptr, 1), -1);
        EXPECT_EQ(zv_securedata_store(1, data, 0), -1);
        EXPECT_EQ(zv_securedata_store(16, data, 1000), 0);
        EXPECT_EQ(zv_securedata_read(2, data, 10), -2);
        EXPECT_EQ(zv_securedata_read(1, nullptr, 10), -1);
        EXPECT_EQ(zv_securedata_store(5, (const uint8_t *)"abcdefgh", 8), 0);
        uint8_t small[3];
        EXPECT_EQ(zv_securedata_read(5, small, 3), 3);
        EXPECT_EQ(memcmp(small, "abc", 3), 0);
    });
}

TEST_F(SecureData, WritesGoRoundTheRingAndEqualDataIsNotRewritten)
{
    onFreshFlash([] {
        ASSERT_TRUE(eraseArea());
        for (int i = 0; i < 17; i++) {
            std::string v = "value " + std::to_string(i);
            ASSERT_EQ(zv_securedata_store(3, (const uint8_t *)v.data(), v.size()), 0);
            EXPECT_EQ(liveSectors(3), 1u << (i % 16)) << i;
            EXPECT_EQ(readRecord(3), v);
        }
        // The neighbours in the same sectors are kept through the rewrites.
        ASSERT_EQ(zv_securedata_store(4, (const uint8_t *)"other", 5), 0);
        ASSERT_EQ(zv_securedata_store(3, (const uint8_t *)"again", 5), 0);
        EXPECT_EQ(readRecord(4), "other");
        sim::flash::takeOperationLog(Chip::Internal);
        ASSERT_EQ(zv_securedata_store(3, (const uint8_t *)"again", 5), 0);
        EXPECT_EQ(sim::flash::takeOperationLog(Chip::Internal).size(), 0u);
    });
}

TEST_F(SecureData, OfTwoLiveCopiesTheOneAfterTheOtherIsRead)
{
    onFreshFlash([] {
        ASSERT_TRUE(eraseArea());
        for (int i = 0; i < 16; i++) {
            std::string v = "v" + std::to_string(i);
            ASSERT_EQ(zv_securedata_store(2, (const uint8_t *)v.data(), v.size()), 0);
        }
        ASSERT_EQ(liveSectors(2), 1u << 15);
        // A write into sector 0 cut before the sector 15 copy was spent.
        uint8_t copy[8 + 4];
        St_SecData h = {2, 0xFF, 4, 0};
        memcpy(copy + 8, "wrap", 4);
        uint8_t head[4] = {2, 0xFF, 4, 0};
        h.crc = crc32Update(crc32Update(crc32Init(), head, 4), copy + 8, 4);
        memcpy(copy, &h, 8);
        ASSERT_TRUE(drvSpiFlashErase(sfl1(), ZV_SECDAT_AREA_OFFSET, 4096));
        ASSERT_TRUE(drvSpiFlashWrite(sfl1(), ZV_SECDAT_AREA_OFFSET + zv_securedata_slot_offset(2), copy, sizeof(copy)));
        ASSERT_EQ(liveSectors(2), (1u << 15) | 1u);
        EXPECT_EQ(readRecord(2), "wrap");
        ASSERT_EQ(zv_securedata_store(2, (const uint8_t *)"next", 4), 0);
        EXPECT_EQ(liveSectors(2), 1u << 1);
        EXPECT_EQ(readRecord(2), "next");
    });
}

TEST_F(SecureData, BackupFileRestoresAnErasedArea)
{
    onFreshFlash([] {
        ASSERT_TRUE(eraseArea());
        // The backup file exists (it is never created by the store).
        static uint8_t image[ZV_SECDAT_SECTOR_USED];
        memset(image, 0xFF, sizeof(image));
        ZFILE fd = zv_fopen(ZV_SECDAT_BACKUP_FILE, "w");
        ASSERT_GT(fd, 0);
        ASSERT_EQ(zv_fwrite(image, 1, sizeof(image), fd), (int)sizeof(image));
        ASSERT_EQ(zv_fclose(fd), 0);
        ASSERT_EQ(zv_securedata_store(9, (const uint8_t *)"mirrored", 8), 0);
        ASSERT_TRUE(eraseArea());
        EXPECT_EQ(liveSectors(9), 0u);
        EXPECT_EQ(readRecord(9), "mirrored");
        EXPECT_EQ(liveSectors(9), 1u);
        EXPECT_EQ(readRecord(9), "mirrored");
        EXPECT_EQ(readRecord(10), "<-2>");
    });
}

/* A live copy of record `index` holding `text`, as the store writes one. */
std::vector<uint8_t> copyOf(uint8_t index, const std::string &text)
{
    std::vector<uint8_t> copy(8 + text.size());
    St_SecData h = {index, 0xFF, uint16_t(text.size()), 0};
    uint8_t head[4] = {index, 0xFF, uint8_t(text.size()), uint8_t(text.size() >> 8)};
    h.crc = crc32Update(crc32Update(crc32Init(), head, 4), (const uint8_t *)text.data(), text.size());
    memcpy(copy.data(), &h, 8);
    memcpy(copy.data() + 8, text.data(), text.size());
    return copy;
}

bool writeAt(long offset, const void *bytes, size_t size)
{
    ZFILE fd = zv_fopen(ZV_SECDAT_BACKUP_FILE, "rb+");
    bool ok = fd > 0 && zv_fseek(fd, offset, VFS_SEEK_SET) == (int)offset &&
              zv_fwrite(bytes, 1, size, fd) == (int)size;
    return zv_fclose(fd) == 0 && ok;
}

/* Makes the backup file as an application does: one erased sector image,
 * without room for tags (as before the store wrote them). */
void makeBackupFile()
{
    static uint8_t image[ZV_SECDAT_SECTOR_USED];
    memset(image, 0xFF, sizeof(image));
    ZFILE fd = zv_fopen(ZV_SECDAT_BACKUP_FILE, "w");
    ASSERT_GT(fd, 0);
    ASSERT_EQ(zv_fwrite(image, 1, sizeof(image), fd), (int)sizeof(image));
    ASSERT_EQ(zv_fclose(fd), 0);
}

// The backup file is in the user drive, which applications and the file
// commands write: only a copy the store mirrored itself, with its tag, is
// restored. A copy put there (valid CRC and all), one changed there, or one
// without its tag is refused and never reaches the flash; a store of the
// record, even of unchanged data, tags the mirror again.
TEST_F(SecureData, BackupFileRestoresOnlyTheStoresOwnCopies)
{
    onFreshFlash([] {
        ASSERT_TRUE(eraseArea());
        makeBackupFile();
        // Planted: a record the device never stored.
        std::vector<uint8_t> planted = copyOf(7, "planted");
        ASSERT_TRUE(writeAt(zv_securedata_slot_offset(7), planted.data(), planted.size()));
        EXPECT_EQ(readRecord(7), "<-2>");
        EXPECT_EQ(liveSectors(7), 0u) << "a planted copy reached the flash";

        // The store's own copy is restored.
        ASSERT_EQ(zv_securedata_store(9, (const uint8_t *)"mirrored", 8), 0);
        ASSERT_TRUE(eraseArea());
        EXPECT_EQ(readRecord(9), "mirrored");
        EXPECT_EQ(liveSectors(9), 1u);

        // Changed in the file, CRC recomputed: refused.
        std::vector<uint8_t> changed = copyOf(9, "mirrorEd");
        ASSERT_TRUE(writeAt(zv_securedata_slot_offset(9), changed.data(), changed.size()));
        ASSERT_TRUE(eraseArea());
        EXPECT_EQ(readRecord(9), "<-2>");
        EXPECT_EQ(liveSectors(9), 0u);

        // The tag moved from another record does not fit either.
        ASSERT_EQ(zv_securedata_store(10, (const uint8_t *)"ten", 3), 0);
        ASSERT_EQ(zv_securedata_store(11, (const uint8_t *)"ten", 3), 0);
        uint8_t tag[ZV_SECDAT_MIRROR_TAG_SIZE];
        ZFILE fd = zv_fopen(ZV_SECDAT_BACKUP_FILE, "rb");
        ASSERT_GT(fd, 0);
        ASSERT_EQ(zv_fseek(fd, zv_securedata_mirror_tag_offset(10), VFS_SEEK_SET),
                  (int)zv_securedata_mirror_tag_offset(10));
        ASSERT_EQ(zv_fread(tag, 1, sizeof(tag), fd), (int)sizeof(tag));
        ASSERT_EQ(zv_fclose(fd), 0);
        ASSERT_TRUE(writeAt(zv_securedata_mirror_tag_offset(11), tag, sizeof(tag)));
        ASSERT_TRUE(eraseArea());
        EXPECT_EQ(readRecord(11), "<-2>");
        EXPECT_EQ(readRecord(10), "ten");

        // A copy mirrored without a tag (by firmware before the tags) is not
        // restored; storing the same data again tags it without a flash write.
        static const uint8_t kErased[ZV_SECDAT_MIRROR_TAG_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        ASSERT_TRUE(writeAt(zv_securedata_mirror_tag_offset(10), kErased, sizeof(kErased)));
        ASSERT_EQ(liveSectors(10), 1u);
        ASSERT_EQ(zv_securedata_store(10, (const uint8_t *)"ten", 3), 0);
        EXPECT_EQ(liveSectors(10), 1u) << "the unchanged flash copy was written again";
        ASSERT_TRUE(eraseArea());
        EXPECT_EQ(readRecord(10), "ten");
        ASSERT_TRUE(writeAt(zv_securedata_mirror_tag_offset(10), kErased, sizeof(kErased)));
        ASSERT_TRUE(eraseArea());
        EXPECT_EQ(readRecord(10), "<-2>");
    });
}

// A cut at any flash operation of a store leaves the old or the new value.
TEST_F(SecureData, PowerCutDuringAStoreLeavesOldOrNew)
{
    static uint64_t ops;
    static std::string seen;
    restorePristine();
    onFreshFlash(
        [] {
            ASSERT_TRUE(eraseArea());
            for (int i = 0; i < 15; i++) /* the next store wraps round to sector 15, 0 */
                ASSERT_EQ(zv_securedata_store(13, (const uint8_t *)"old", 3), i == 0 ? 0 : 0);
            ASSERT_EQ(zv_securedata_store(13, (const uint8_t *)"older", 5), 0);
            ASSERT_EQ(zv_securedata_store(13, (const uint8_t *)"old", 3), 0);
        },
        false);
    static std::vector<uint8_t> base(kFlashSize);
    sim::flash::readImage(Chip::Internal, 0, base.data(), kFlashSize);
    sim::flash::takeOperationLog(Chip::Internal);
    auto r = sim::runFirmware([] { zv_securedata_store(13, (const uint8_t *)"new value", 9); });
    ASSERT_TRUE(r.finished);
    ops = sim::flash::takeOperationLog(Chip::Internal).size();
    ASSERT_GT(ops, 2u);
    for (uint64_t op = 1; op <= ops; op++) {
        for (auto point : {sim::flash::CutPoint::AfterOperation, sim::flash::CutPoint::DuringOperation}) {
            sim::flash::writeImage(Chip::Internal, 0, base.data(), kFlashSize);
            sim::flash::armPowerCut(Chip::Internal, {op, point, uint32_t(op * 5 + 3), false});
            sim::runFirmware([] { zv_securedata_store(13, (const uint8_t *)"new value", 9); });
            sim::flash::disarmPowerCut(Chip::Internal);
            sim::runFirmware([] {
                std::string v = readRecord(13);
                sim::HostAllocScope host;
                seen = v;
            });
            EXPECT_TRUE(seen == "old" || seen == "new value") << "cut at op " << op << ": " << seen;
        }
    }
}

} // namespace
