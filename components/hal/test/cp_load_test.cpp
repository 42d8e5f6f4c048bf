/* Loading the modem's regions and releasing the modem, on the factory's
 * "/modem" files (tools/modemimage) with one fault injected per case: the
 * modem model's boot code checks what was loaded, so a loader that skips,
 * shortens or corrupts a region is caught by the modem refusing to start. */
#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "app_start.h"
#include "drv_md_ipc.h"
#include "fs_mount.h"
#include "hal_chip.h"
#include "hal_cp_boot.h"
#include "hal_cp_load.h"
#include "hal_mailbox.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "sim_cp_boot.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_image.h"
#include "vfs.h"

namespace {

using sim::flash::Chip;

enum class Fault {
    None,
    CorruptPiece,    /* a byte of zsp.bin.001's compressed data flipped */
    MissingPiece,    /* zsp.bin.003 deleted: the region is short */
    MissingImage,    /* cp.bin deleted */
    ShortImage,      /* cp.bin cut in half */
    MissingNvItem,   /* the NV item's file deleted */
    OversizedFile,   /* cp.bin larger than its region */
    RegionInApRam,   /* the list points cp.bin at this system's memory */
    RegionWraps,     /* the list gives cp.bin a size that wraps round */
};

struct Outcome {
    bool loadResult = false;
    bool released = false;
    std::string refusal;
    uint32_t releaseWord = 0;
    uint32_t bootMode = 0xFFFFFFFF;
    uint32_t psmTime = 0xFFFFFFFF;
    uint32_t control = 0;
    bool apRamIntact = true;
};

void flipByte(const char *path, size_t offset)
{
    std::vector<uint8_t> bytes(size_t(vfs_file_size(path)));
    ASSERT_EQ(vfs_file_read(path, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    bytes[offset] ^= 0x5A;
    ASSERT_EQ(vfs_file_write(path, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

void rewriteCpRegion(uint32_t address, uint32_t size)
{
    std::vector<halShmemRegion_t> list(size_t(vfs_file_size(HAL_SHMEM_LIST_PATH)) / sizeof(halShmemRegion_t));
    ASSERT_GT(list.size(), 0u);
    vfs_file_read(HAL_SHMEM_LIST_PATH, list.data(), list.size() * sizeof(halShmemRegion_t));
    for (halShmemRegion_t &r : list) {
        if (strcmp(r.name, HAL_SHMEM_REGION_CP_IMAGE) == 0) {
            r.address = address;
            r.size = size;
        }
    }
    vfs_file_write(HAL_SHMEM_LIST_PATH, list.data(), list.size() * sizeof(halShmemRegion_t));
}

void inject(Fault fault)
{
    switch (fault) {
    case Fault::CorruptPiece:
        return flipByte("/modem/zsp.bin.001", 100);
    case Fault::MissingPiece:
        ASSERT_EQ(vfs_unlink("/modem/zsp.bin.003"), 0);
        return;
    case Fault::MissingImage:
        ASSERT_EQ(vfs_unlink("/modem/cp.bin"), 0);
        return;
    case Fault::ShortImage:
        ASSERT_EQ(vfs_truncate("/modem/cp.bin", vfs_file_size("/modem/cp.bin") / 2), 0);
        return;
    case Fault::MissingNvItem:
        ASSERT_EQ(vfs_unlink("/modem/nvm/static_nv.bin"), 0);
        return;
    case Fault::OversizedFile: {
        std::vector<uint8_t> big(0x80000 + 16, 0xAB);
        ASSERT_EQ(vfs_file_write("/modem/cp.bin", big.data(), big.size()), ssize_t(big.size()));
        return;
    }
    case Fault::RegionInApRam:
        return rewriteCpRegion(CONFIG_APP_RAM_ADDRESS + 0x100000, 0x80000);
    case Fault::RegionWraps:
        return rewriteCpRegion(CONFIG_RAM_PHY_ADDRESS + 0x80000, 0xFFFF0000u);
    case Fault::None:
        return;
    }
}

class CpLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash());
    }

    /* `hooks`: the load hooks named in place of start-up's (none given: start-up's). */
    sim::RunResult load(Fault fault, osiBootMode_t mode, Outcome *out,
                        std::optional<const halCpLoadHooks_t *> hooks = std::nullopt)
    {
        static Fault sFault;
        static osiBootMode_t sMode;
        static Outcome *sOut;
        static std::optional<const halCpLoadHooks_t *> sHooks;
        sFault = fault;
        sMode = mode;
        sOut = out;
        sHooks = hooks;
        return sim::runFirmware([] {
            appLayerHooksInstall(); // the NV store, IPC and secure boot, as start-up gives them
            if (sHooks.has_value())
                halCpLoadSetHooks(*sHooks);
            ASSERT_TRUE(fsMountAll());
            ASSERT_EQ(vfs_remount("/modem", 0), 0);
            inject(sFault);
            ASSERT_TRUE(halShareMemRegionLoad());
            ipcInit();
            osiSetBootMode(sMode);
            /* A sentinel in this system's memory that no region may reach. */
            auto *sentinel = reinterpret_cast<volatile uint32_t *>(uintptr_t(CONFIG_APP_RAM_ADDRESS + 0x100000));
            uint32_t saved = *sentinel;
            sOut->loadResult = halCpLoad();
            sOut->apRamIntact = *sentinel == saved;
            osiThreadSleep(20);
            sOut->released = sim::modem::released();
            {
                sim::HostAllocScope host;
                sOut->refusal = sim::modem::bootRefusal();
            }
            sOut->releaseWord = hal::regAt(REG_CP_RELEASE_WORD);
            sOut->bootMode = hal::mailWord(HAL_MAILBOX_WORD_CP_BOOT_MODE);
            sOut->psmTime = sim::sysctrl::psmTimeWord();
            sOut->control = halCpControl();
        });
    }
};

TEST_F(CpLoad, WholeImageStartsTheModem)
{
    Outcome out;
    sim::RunResult r = load(Fault::None, OSI_BOOTMODE_NORMAL, &out);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(out.loadResult);
    EXPECT_TRUE(out.released);
    EXPECT_EQ(out.refusal, "");
    EXPECT_EQ(out.releaseWord, HAL_CP_RELEASE_MAGIC);
    EXPECT_EQ(out.bootMode, HAL_CP_BOOT_MODE_NORMAL);
    EXPECT_EQ(out.psmTime, 0u);
    EXPECT_EQ(out.control, HAL_CP_CONTROL_RUNNING);
}

TEST_F(CpLoad, BootModeReachesTheModem)
{
    const struct {
        osiBootMode_t mode;
        uint32_t modem;
    } cases[] = {
        {OSI_BOOTMODE_BBAT, HAL_CP_BOOT_MODE_BBAT},
        {OSI_BOOTMODE_CALIB, HAL_CP_BOOT_MODE_CALIB},
        {OSI_BOOTMODE_NB_CALIB, HAL_CP_BOOT_MODE_CALIB},
        {OSI_BOOTMODE_CALIB_POST, HAL_CP_BOOT_MODE_CALIB_POST},
        {OSI_BOOTMODE_UPGRADE, HAL_CP_BOOT_MODE_NORMAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Outcome out;
        ASSERT_TRUE(load(Fault::None, c.mode, &out).finished);
        EXPECT_EQ(out.bootMode, c.modem);
        EXPECT_TRUE(out.released);
    }
}

/* What each fault does: the loader's verdict, and whether the modem runs. */
TEST_F(CpLoad, FaultsAreRefused)
{
    const struct {
        Fault fault;
        bool panics;
        bool loadResult;
        bool released;
        const char *refusal; /* part of the boot code's reason, "" none */
    } cases[] = {
        {Fault::CorruptPiece, true, false, false, ""},
        {Fault::MissingPiece, false, true, false, "zsp.bin"},
        {Fault::MissingImage, false, false, false, ""},
        {Fault::ShortImage, false, true, false, "cp.bin"},
        {Fault::MissingNvItem, false, true, false, "static_nv.bin"},
        {Fault::OversizedFile, false, false, false, ""},
        {Fault::RegionInApRam, false, false, false, ""},
        {Fault::RegionWraps, false, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.fault));
        SetUp();
        Outcome out;
        sim::RunResult r = load(c.fault, OSI_BOOTMODE_NORMAL, &out);
        EXPECT_EQ(r.panicked, c.panics);
        EXPECT_TRUE(out.apRamIntact);
        if (c.panics) {
            EXPECT_FALSE(sim::modem::released());
            continue;
        }
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(out.loadResult, c.loadResult);
        EXPECT_EQ(out.released, c.released);
        if (!c.loadResult) {
            EXPECT_EQ(out.releaseWord, 0u) << "no release words without the image";
        }
        EXPECT_NE(out.refusal.find(c.refusal), std::string::npos) << out.refusal;
    }
}

/* A start-up that named no load hooks, or a table short of one, cannot have
 * the signatures checked: nothing is loaded and the modem stays in reset,
 * whatever secure boot would have said. */
TEST_F(CpLoad, WithoutItsHooksTheModemStaysInReset)
{
    static const halCpLoadHooks_t noSignatureCheck = {
        .nv_read = [](unsigned, void *, unsigned) { return -1; },
        .nv_id_of_file = [](const char *) { return -1; },
        .secure_boot_enabled = [] { return false; },
        .signature_ok = nullptr,
        .delta_nv_address = [] { return uint32_t(0); },
        .ims_nv_address = [] { return uint32_t(0); },
        .set_delta_nv = [](uint32_t, uint32_t) {},
        .read_ims_delta = [](const char *, void *, int) { return -1; },
        .volte_enabled = [] { return false; },
        .vbat_rf_switch = [] { return false; },
    };
    const struct {
        const char *what;
        const halCpLoadHooks_t *hooks;
    } cases[] = {
        {"no hooks named", nullptr},
        {"no signature check named", &noSignatureCheck},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Outcome out;
        sim::RunResult r = load(Fault::None, OSI_BOOTMODE_NORMAL, &out, c.hooks);
        ASSERT_TRUE(r.finished);
        EXPECT_FALSE(out.loadResult);
        EXPECT_FALSE(out.released);
        EXPECT_EQ(out.releaseWord, 0u);
        EXPECT_NE(out.control, HAL_CP_CONTROL_RUNNING);
    }
}

} // namespace
