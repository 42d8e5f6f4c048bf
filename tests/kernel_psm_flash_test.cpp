/* PSM over the real storage stack: the factory's flash image (file systems
 * and the modem's region list), mounted from the partition table as start-up
 * does, the PSM data written as a compressed safe file into SFFS over the
 * flash model, the PMIC powering the chip down and waking it, and the next
 * boot restoring from flash. RAM is lost in between; only the flash and the
 * PMIC's always-on registers carry anything over. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_mount.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

namespace {

using sim::flash::Chip;

constexpr uint32_t kUserOwner = OSI_PSMDATA_OWNER_USER;
const char kUserRecord[] = "kept across PSM";

uint8_t regionPattern(uint32_t n) { return uint8_t(n * 7 + 3); }

/* What the boots saw, in host memory (the firmware heap does not survive
 * a power-down). */
struct Seen {
    bool mounted[2] = {};
    bool listLoaded[2] = {};
    uint32_t regionSize = 0;
    uint32_t seqAfterInit = ~0u;
    int64_t entryUpMs = 0;
    int bootMode = -1;
    uint32_t causes = 0;
    int firstSeq = -1;
    int64_t upMs = 0;
    int userSize = -2;
    char user[32] = {};
    int stackSize = -2;
    uint32_t regionMismatches = ~0u;
    std::vector<uint8_t> file;
};
Seen gSeen;

void saveUserRecord(void *, osiShutdownMode_t mode)
{
    if (mode == OSI_SHUTDOWN_PSM_SLEEP)
        osiPsmDataSave(kUserOwner, kUserRecord, sizeof(kUserRecord));
}

/* What start-up stage 2 does before PSM can matter: mount, "/nvm", the
 * region list. */
void startStorage(int boot)
{
    gSeen.mounted[boot] = fsMountAll();
    vfs_mkdir("/nvm", 0777);
    gSeen.listLoaded[boot] = halShareMemRegionLoad();
}

/* The sequence number of the first record in the trace buffers: a record
 * of stage 1, before anything was fetched. */
int firstRecordSequence()
{
    osiTraceSetFastFetch(true);
    osiBuffer_t chunk = osiTraceBufFetch();
    int seq = -1;
    if (chunk.size >= 12) {
        const uint8_t *p = static_cast<const uint8_t *>(chunk.ptr);
        seq = p[4] | (p[5] << 8);
    }
    if (chunk.size != 0)
        osiTraceBufHandled();
    osiTraceSetFastFetch(false);
    return seq;
}

void enterPsm()
{
    startStorage(0);
    const halShmemRegion_t *region = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
    if (region != nullptr) {
        gSeen.regionSize = region->size;
        auto *bytes = reinterpret_cast<uint8_t *>(uintptr_t(region->address));
        for (uint32_t n = 0; n < region->size; n++)
            bytes[n] = regionPattern(n);
    }
    osiTraceBufInit();
    gSeen.seqAfterInit = gTraceSequence;

    gSysnvPsmSleepEnabled = true;
    osiRegisterShutdownCallback(saveUserRecord, nullptr);
    gSeen.entryUpMs = osiUpTime();
    osiSetPsmSleepReady(osiUpTime(), 10000);
    osiPmStart();
    osiThreadSleep(OSI_WAIT_FOREVER);
}

void restoreAfterPsm()
{
    Seen &s = gSeen;
    s.firstSeq = firstRecordSequence();
    s.bootMode = osiGetBootMode();
    s.causes = osiGetBootCauses();
    startStorage(1);
    {
        /* The file as it lies in flash, for the reference decoder. */
        static uint8_t raw[OSI_PSM_DATA_BUF_SIZE + 64];
        ssize_t n = vfs_file_read(OSI_PSM_DATA_FILE, raw, sizeof(raw));
        sim::HostAllocScope host;
        if (n > 0)
            s.file.assign(raw, raw + n);
    }
    osiPsmRestore();
    s.upMs = osiUpTime();
    s.userSize = osiPsmDataRestore(kUserOwner, s.user, sizeof(s.user));
    s.stackSize = osiPsmDataRestore(OSI_PSMDATA_OWNER_STACK, nullptr, 0);
    const halShmemRegion_t *region = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
    if (region != nullptr) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(uintptr_t(region->address));
        uint32_t bad = 0;
        for (uint32_t n = 0; n < region->size; n++)
            bad += bytes[n] != regionPattern(n);
        s.regionMismatches = bad;
    }
}

/* The LZ4L container decoded by Python's lz4 module. */
std::vector<uint8_t> pythonDecode(const std::vector<uint8_t> &input)
{
    char in[] = "/tmp/psm_flash_inXXXXXX";
    char out[] = "/tmp/psm_flash_outXXXXXX";
    int fi = mkstemp(in), fo = mkstemp(out);
    std::vector<uint8_t> result;
    if (fi >= 0 && fo >= 0 && write(fi, input.data(), input.size()) == ssize_t(input.size())) {
        std::string cmd = std::string("/usr/bin/python3 -c '") +
                          "import sys,struct,lz4.block; d=open(sys.argv[1],\"rb\").read(); "
                          "assert d[:4]==b\"LZ4L\"; n=struct.unpack(\"<I\",d[4:8])[0]; "
                          "open(sys.argv[2],\"wb\").write(lz4.block.decompress(d[8:],uncompressed_size=n))' " +
                          in + " " + out;
        if (system(cmd.c_str()) == 0) {
            FILE *f = fopen(out, "rb");
            int c;
            while (f != nullptr && (c = fgetc(f)) != EOF)
                result.push_back(uint8_t(c));
            if (f != nullptr)
                fclose(f);
        }
    }
    close(fi);
    close(fo);
    unlink(in);
    unlink(out);
    return result;
}

uint16_t le16(const std::vector<uint8_t> &v, size_t at) { return uint16_t(v[at] | (v[at + 1] << 8)); }

} // namespace

TEST(KernelPsmFlash, DataGoesThroughFlashAndTheNextBootRestoresIt)
{
    ASSERT_TRUE(sim::factory::programFreshInternalFlash());

    sim::CycleResult r = sim::runCycles({enterPsm, restoreAfterPsm});
    ASSERT_EQ(r.boots.size(), 2u);
    const Seen &s = gSeen;
    EXPECT_TRUE(s.mounted[0]);
    EXPECT_TRUE(s.listLoaded[0]);
    ASSERT_GT(s.regionSize, 0u) << "the factory's list has the modem stack's PSM region";
    EXPECT_EQ(s.seqAfterInit, 0u) << "a normal boot numbers its records from 0";

    const sim::BootRecord &psm = r.boots[0];
    EXPECT_EQ(psm.end, sim::BootEnd::PowerDown);
    EXPECT_TRUE(psm.pmic.psm);
    EXPECT_TRUE(psm.pmic.wakeEnabled);
    EXPECT_TRUE(psm.bootsAgain);
    EXPECT_NEAR(double(psm.offMs), 10000 - 2370 - 50, 200);

    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(s.mounted[1]);
    EXPECT_TRUE(s.listLoaded[1]);
    EXPECT_EQ(s.bootMode, OSI_BOOTMODE_PSM_RESTORE);
    EXPECT_EQ(s.causes, 0u) << "no power-on source: the PMIC's PSM timer";
    EXPECT_EQ(s.firstSeq, 10) << "the first record after a PSM wake-up follows 9";
    EXPECT_NEAR(double(s.upMs - s.entryUpMs), 7630, 300) << "up-time goes on across PSM";
    EXPECT_EQ(s.userSize, int(sizeof(kUserRecord)));
    EXPECT_STREQ(s.user, kUserRecord);
    EXPECT_EQ(s.stackSize, int(s.regionSize));
    EXPECT_EQ(s.regionMismatches, 0u) << "the region's content is back after RAM was lost";

    /* The reference decoder reads the file as it lies in flash: the user's
     * record (saved by its shutdown callback), the modem stack's region, the
     * kernel record last. */
    std::vector<uint8_t> plain = pythonDecode(s.file);
    const size_t userSpace = (sizeof(kUserRecord) + 7) & ~size_t(3);
    const size_t stackSpace = (s.regionSize + 7) & ~size_t(3);
    ASSERT_EQ(plain.size(), userSpace + stackSpace + 4 + sizeof(osiPsmKernelData_t));
    EXPECT_EQ(le16(plain, 0), kUserOwner);
    EXPECT_EQ(le16(plain, 2), sizeof(kUserRecord));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&plain[4])), kUserRecord);
    EXPECT_EQ(le16(plain, userSpace), OSI_PSMDATA_OWNER_STACK);
    EXPECT_EQ(le16(plain, userSpace + 2), s.regionSize);
    EXPECT_EQ(plain[userSpace + 4 + 5], regionPattern(5));
    EXPECT_EQ(le16(plain, userSpace + stackSpace), OSI_PSMDATA_OWNER_KERNEL);
    EXPECT_EQ(le16(plain, userSpace + stackSpace + 2), sizeof(osiPsmKernelData_t));
    EXPECT_LT(s.file.size(), plain.size() / 2) << "the region's pattern repeats: compression pays";
}
