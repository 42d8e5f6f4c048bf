/* Start-up stage 2 with the parts of the system built so far, on a module
 * whose flash the factory programmed: file systems, directories, system
 * settings, the watchdog feed, flash protection, the "ZInit" thread and the
 * stage-4 handshake. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "../src/appstart_internal.h"
#include "drv_spiflash.h"
#include "hal_shmem.h"
#include "hal_wdt.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

/* The system start-up runs in this program. */
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    // While the flash is being programmed the kernel boots without stage 2, which would otherwise
    // work on a half-written flash.
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

using sim::flash::Chip;

// The order is that of FirstBoot::makerDirectories, which is filled and checked by the same index;
// a new entry needs a larger array and larger loop bounds there.
const char *const kMakerDirectories[] = {"/config", "/user", "/fota", "/zsfs", "/zvconfig", "/data"};

sim::RunOptions runOptions()
{
    sim::RunOptions options;
    options.stackSize = 32768;
    return options;
}

bool isDirectory(const char *path)
{
    struct stat st;
    // A path that cannot be looked up counts as no directory, so a missing one and a plain file
    // give the same answer.
    return vfs_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int threadsNamed(const char *name)
{
    osiThreadStatus_t status[48];
    int count = osiThreadGetAllStatus(status, 48);
    int found = 0;
    // The comparison yields 1 for an equal name, so the sum is the number of threads that bear it.
    for (int i = 0; i < count; i++)
        found += strcmp(status[i].name, name) == 0;
    return found;
}

// Copies the first thread of that name. When there is none, *out is left as it was, so callers
// pass in a cleared structure.
bool findThread(const char *name, osiThreadStatus_t *out)
{
    osiThreadStatus_t status[48];
    int count = osiThreadGetAllStatus(status, 48);
    for (int i = 0; i < count; i++) {
        if (strcmp(status[i].name, name) == 0) {
            *out = status[i];
            return true;
        }
    }
    return false;
}

bool blockProhibited(const drvSpiFlash_t *flash, uint32_t offset)
{
    // The protection map has one bit for each block, 32 to a word. Block 37, for example, is bit 5
    // of word 1.
    uint32_t block = offset / DRV_SPI_FLASH_PROHIBIT_BLOCK_SIZE;
    return (flash->block_prohibit[block / 32] >> (block % 32)) & 1;
}

class Stage2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from newly programmed flash, so files and settings of an earlier test
        // cannot reach it.
        ASSERT_TRUE(sim::factory::programFreshInternalFlash());
    }
};

/* What the first boot of a freshly programmed module finds. */
struct FirstBoot {
    bool mounted[3] = {};
    bool nvm = false;
    bool makerDirectories[6] = {};
    // Starts at 0 so that the check for a negative size fails unless the firmware body has stored
    // its result.
    ssize_t sysnvFileSize = 0;
    int traceDevice = 0, usbWorkMode = 0;
    bool watchdogEnabled = false, feedTimerRunning = false;
    uint32_t regions = 0;
    int zinit = 0;
    int initDone = -1;
    bool protectedBlocks[6] = {};
};

TEST_F(Stage2, FirstBootMountsCreatesDirectoriesAndKeepsTheDefaults)
{
    // The firmware body is a lambda without captures, so it can hand over results only through
    // static storage; the checks follow after the run.
    static FirstBoot seen;
    auto r = sim::runFirmware(
        [] {
            const char *mounts[] = {"/", "/modem", "/factory"};
            for (int i = 0; i < 3; i++)
                seen.mounted[i] = vfs_mount_handle(mounts[i]) != nullptr;
            seen.nvm = isDirectory("/nvm");
            for (int i = 0; i < 6; i++)
                seen.makerDirectories[i] = isDirectory(kMakerDirectories[i]);
            seen.sysnvFileSize = vfs_sfile_size(OSI_SYSNV_FILE_NAME);
            seen.traceDevice = gSysnvTraceDevice;
            seen.usbWorkMode = gSysnvUsbWorkMode;
            seen.watchdogEnabled = (hal::watchdog().load & WDT_LOAD_ENABLE) != 0;
            seen.feedTimerRunning = osiTimerIsRunning(zv_wdt_timer);
            seen.regions = gMemIndexListCount;
            seen.zinit = threadsNamed("ZInit");
            // Read while "ZInit" is still in its 10 s wait, so the final value must not be there
            // yet.
            seen.initDone = zorv_init_done;
            /* Boot area, firmware and modem areas are write-protected; the
             * application image, the file system and "/factory" are not. */
            drvSpiFlash_t *flash = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
            // The first three offsets must be protected and the last three not, in the order of
            // expectedProtected below.
            const uint32_t offsets[] = {0x0, 0x250000, 0x7D0000, 0x260000, 0x340000, 0x7E0000};
            for (int i = 0; i < 6; i++)
                seen.protectedBlocks[i] = flash != nullptr && blockProhibited(flash, offsets[i]);
            /* A minute without the test feeding: the feed work keeps the
             * watchdog (30 s) from resetting the chip. */
            osiThreadSleep(60000);
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.watchdogReset);
    for (bool m : seen.mounted)
        EXPECT_TRUE(m);
    EXPECT_TRUE(seen.nvm);
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(seen.makerDirectories[i]) << kMakerDirectories[i];
    // A negative size means that the file could not be found, so the two values checked next are
    // the built-in defaults.
    EXPECT_LT(seen.sysnvFileSize, 0) << "no settings file on a new module";
    EXPECT_EQ(seen.traceDevice, 2);
    EXPECT_EQ(seen.usbWorkMode, 5);
    EXPECT_TRUE(seen.watchdogEnabled);
    EXPECT_TRUE(seen.feedTimerRunning);
    EXPECT_EQ(seen.regions, sim::factory::modemRegionList().size());
    EXPECT_EQ(seen.zinit, 1);
    EXPECT_NE(seen.initDone, ZORV_INIT_DONE_VALUE) << "\"ZInit\" still waits for the modem";
    // 0x11 is bits 4 and 0, which zorv_net_app_init() reports through setInitStatusBit() around
    // the start of its network services.
    EXPECT_EQ(seen.initDone & 0x11, 0x11) << "the start-up bits of the network applications (4 and 0) are set";
    const bool expectedProtected[] = {true, true, true, false, false, false};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(seen.protectedBlocks[i], expectedProtected[i]) << i;
}

TEST_F(Stage2, FilesAndSettingsWrittenInOneBootAreLoadedInTheNext)
{
    static ssize_t written, readBack;
    static char text[32];
    static int usbWorkModeAtStart;
    static bool saved;
    sim::CycleOptions options;
    options.run = runOptions();
    // Each lambda is the body of one boot. The flash contents carry over from the first to the
    // second, which is what the test relies on.
    auto result = sim::runCycles(
        {
            [] {
                written = vfs_file_write("/user/keep.txt", "kept", 4);
                gSysnvUsbWorkMode = 3;
                // The save must come before the reset: the 3 is only in RAM until then, and the
                // next boot would start with the default 5.
                saved = osiSysnvSave();
                osiShutdown(OSI_SHUTDOWN_RESET);
            },
            [] {
                usbWorkModeAtStart = gSysnvUsbWorkMode;
                readBack = vfs_file_read("/user/keep.txt", text, sizeof(text));
            },
        },
        options);
    ASSERT_EQ(result.boots.size(), 2u);
    EXPECT_EQ(result.boots[0].end, sim::BootEnd::Reset);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(written, 4);
    EXPECT_TRUE(saved);
    EXPECT_EQ(usbWorkModeAtStart, 3) << "stage 2 loads the saved settings";
    EXPECT_EQ(readBack, 4);
    EXPECT_EQ(memcmp(text, "kept", 4), 0);
}

TEST_F(Stage2, FileSystemTraceDeviceIsReplacedForTheRunOnly)
{
    struct Case {
        int device;
        unsigned mask;
        bool enabled;
        int runDevice; /* in use for this run */
    };
    // With device 4 or 5 the run uses 2 if the mask has bit 0x800 (0x818 has it) and 1 if not
    // (0x0). Devices 1 and 2 stay as they are, whatever the mask.
    const Case cases[] = {
        {5, 0x800, true, 2}, {5, 0x0, true, 1}, {4, 0x800, true, 2},
        {4, 0x818, false, 2}, {2, 0x800, true, 2}, {1, 0x20, true, 1},
    };
    static Case current;
    struct Seen {
        int device, savedDevice, reloadedDevice;
        unsigned mask, savedMask, reloadedMask;
        bool traceEnabled;
    };
    static Seen seen;
    for (const Case &c : cases) {
        // The boot bodies cannot capture the loop variable, so the case is copied to static
        // storage before they run.
        current = c;
        // Cleared for each case, so that a boot that stored nothing cannot pass with the results
        // of the case before.
        seen = Seen{};
        sim::CycleOptions options;
        options.run = runOptions();
        auto result = sim::runCycles(
            {
                [] {
                    gSysnvTraceDevice = current.device;
                    gSysnvFstraceMask = current.mask;
                    gSysnvTraceEnabled = current.enabled;
                    osiSysnvSave();
                    osiShutdown(OSI_SHUTDOWN_RESET);
                },
                [] {
                    seen.device = gSysnvTraceDevice;
                    seen.mask = gSysnvFstraceMask;
                    seen.savedDevice = zorv_gSysnvTraceDevice;
                    seen.savedMask = zorv_gSysnvFstraceMask;
                    seen.traceEnabled = gTraceEnabled;
                    // The load overwrites the run's values with those of the settings file, which
                    // shows that the replacement was made in RAM only.
                    osiSysnvLoad();
                    seen.reloadedDevice = gSysnvTraceDevice;
                    seen.reloadedMask = gSysnvFstraceMask;
                    /* Back to the defaults for the next case. */
                    osiSysnvClear();
                },
            },
            options);
        SCOPED_TRACE(testing::Message() << "device " << c.device << " mask 0x" << std::hex << c.mask);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(seen.device, c.runDevice);
        // The mask is 0 for the run in each case, even where the device is kept: {1, 0x20} runs
        // with device 1 and mask 0.
        EXPECT_EQ(seen.mask, 0u);
        EXPECT_EQ(seen.savedDevice, c.device);
        EXPECT_EQ(seen.savedMask, c.mask);
        EXPECT_EQ(seen.traceEnabled, c.enabled);
        EXPECT_EQ(seen.reloadedDevice, c.device) << "the settings file keeps the device";
        EXPECT_EQ(seen.reloadedMask, c.mask);
    }
}

TEST_F(Stage2, ZInitStartsOnlyWithAFactoryDeviceOfItsSize)
{
    struct Case {
        uint32_t factorySize;
        uint32_t stackSize;
        bool created;
        int32_t minStack;
    };
    // The refused sizes stand last for a reason: their release below finds no waiting thread and
    // stays in the semaphore, where it would end the wait of a "ZInit" created after them at once.
    static const Case cases[] = {
        {0x20000, 1024, true, 4096}, {0x20000, 8192, true, 8192}, {0x1F000, 4096, false, 0},
        {0x20001, 4096, false, 0},   {0, 4096, false, 0},
    };
    struct Seen {
        int zinit;
        osiThreadStatus_t status;
    };
    static Seen seen[5];
    static int leftAfterBootWait, initDoneAfterBootWait, leftAtEnd;
    auto r = sim::runFirmware(
        [] {
            /* The boot's own ZInit gives up its wait for stage 4 after 10 s
             * (there is no modem) and ends. */
            osiThreadSleep(10100);
            // The 10100 ms cover the wait of 10000 ms and the 10 ms sleep before the thread's
            // exit, with 90 ms to spare.
            leftAfterBootWait = threadsNamed("ZInit");
            initDoneAfterBootWait = zorv_init_done;
            for (int i = 0; i < 5; i++) {
                appstart::startupWithFactorySize(cases[i].stackSize, cases[i].factorySize);
                // Counted before the release, while a created thread is still held in its wait.
                seen[i].zinit = threadsNamed("ZInit");
                findThread("ZInit", &seen[i].status);
                /* Release that thread and let it end. */
                zorv_init_cfw_release();
                osiThreadSleep(100);
            }
            leftAtEnd = threadsNamed("ZInit");
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(leftAfterBootWait, 0);
    EXPECT_EQ(initDoneAfterBootWait, ZORV_INIT_DONE_VALUE);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(testing::Message() << "factory 0x" << std::hex << cases[i].factorySize);
        EXPECT_EQ(seen[i].zinit, cases[i].created ? 1 : 0);
        if (cases[i].created) {
            EXPECT_EQ(seen[i].status.base_priority, 24u);
            // The allocation may be a little larger than the request: for 1024 asked and 4096
            // granted, 4096 to 4351 bytes pass.
            EXPECT_GE(seen[i].status.stack_alloc_size, cases[i].minStack);
            EXPECT_LT(seen[i].status.stack_alloc_size, cases[i].minStack + 256);
        }
    }
    EXPECT_EQ(leftAtEnd, 0);
}

TEST_F(Stage2, TheStage4WaitGivesUpAfterItsTimeOutOrEndsAtTheRelease)
{
    static int64_t timedOut, released;
    auto r = sim::runFirmware(
        [] {
            osiThreadSleep(10100); /* the boot's ZInit is done waiting */
            int64_t start = osiUpTime();
            // No release is pending here, so this wait must run its full time. The one below
            // follows a release and must find its count at once.
            zorv_init_cfw_wait(10000);
            timedOut = osiUpTime() - start;
            zorv_init_cfw_release();
            start = osiUpTime();
            zorv_init_cfw_wait(10000);
            released = osiUpTime() - start;
        },
        runOptions());
    ASSERT_TRUE(r.finished);
    EXPECT_GE(timedOut, 10000);
    // Allows 40 ms for timer ticks and scheduling on top of the 10000 ms.
    EXPECT_LE(timedOut, 10040);
    EXPECT_LE(released, 20);
}

} // namespace
