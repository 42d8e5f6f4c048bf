/* The maker's power layer on the booted kernel: wake-lock records over the
 * kernel's sources, the system lock and automatic sleep, the wake-up source
 * text, and the PSM record store through a real file on the flash. The
 * modem is not up: its low-power lock call is refused, as at a cold start. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "drv_uart.h"
#include "fs_mount.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "vfs.h"
#include "zorv_pm.h"

namespace {

constexpr uint32_t kTag = 0x1234;

/* How many of the kernel's sources carry `tag` (every list). */
int kernelSourcesOf(uint32_t tag)
{
    uint32_t words[64] = {};
    if (osiPmSourceDump(words, sizeof words) < 0)
        return -1;
    const uint8_t *counts = reinterpret_cast<const uint8_t *>(words);
    int entries = counts[0] + counts[1] + counts[2] + counts[3], n = 0;
    for (int i = 0; i < entries && i < 63; i++)
        n += words[1 + i] == tag;
    return n;
}

TEST(PowerLayer, SourcesNeedANameAndAPositiveTag)
{
    struct Case {
        const char *name;
        uint32_t tag;
        int rc;
    };
    const Case cases[] = {{nullptr, 1, -1}, {"a", 0, -1}, {"a", 0x80000000u, -1}, {"a", 0xFFFFFFFFu, -1}, {"a", 5, 0}};
    for (const Case &c : cases) {
        int rc = 9, found = 9;
        auto r = sim::runFirmware([&] {
            ASSERT_EQ(zorv_sleep_init(), 0);
            rc = zorv_pmsource_create(c.name, c.tag, nullptr, nullptr);
            pm_info_t info;
            found = pmsoucre_get_list(c.tag, &info, nullptr);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(rc, c.rc) << c.tag;
        EXPECT_EQ(found, c.rc) << c.tag << ": a refused source leaves no record";
    }
}

/* Two records of one tag share the kernel's source: lock and delete act on
 * the first, and deleting it leaves the source to the second. */
TEST(PowerLayer, RecordsOfOneTagShareTheKernelSource)
{
    uint32_t activeAfterLock = 0, firstPos = 9, secondPos = 9;
    bool sameSource = false, sourceKept = false;
    int kernelAfterFirstDelete = 0, kernelAfterLastDelete = 9;
    int secondLock = -1, deleteMissing = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_EQ(zorv_sleep_init(), 0);
        ASSERT_EQ(zorv_pmsource_create("first", kTag, nullptr, nullptr), 0);
        ASSERT_EQ(zorv_pmsource_create("second", kTag, nullptr, nullptr), 0);
        pm_info_t first, second;
        ASSERT_EQ(pmsoucre_get_list(kTag, &first, &firstPos), 0);
        EXPECT_STREQ(first.name, "first");
        ASSERT_EQ(zorv_pmsource_lock(kTag), 0);
        zorv_get_lockActive_num(&activeAfterLock);
        ASSERT_EQ(zorv_pmsource_unlock(kTag), 0);
        ASSERT_EQ(zorv_pmsource_delete(kTag), 0);
        kernelAfterFirstDelete = kernelSourcesOf(kTag);
        ASSERT_EQ(pmsoucre_get_list(kTag, &second, &secondPos), 0);
        EXPECT_STREQ(second.name, "second");
        sameSource = second.pmsource == first.pmsource;
        /* The kernel hands out the existing source of a known tag. */
        sourceKept = osiPmSourceCreate(kTag, nullptr, nullptr) == second.pmsource;
        secondLock = zorv_pmsource_lock(kTag);
        zorv_pmsource_unlock(kTag);
        ASSERT_EQ(zorv_pmsource_delete(kTag), 0);
        kernelAfterLastDelete = kernelSourcesOf(kTag);
        deleteMissing = zorv_pmsource_delete(kTag);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(activeAfterLock, 2u) << "the system lock and the first record";
    EXPECT_EQ(firstPos, 1u) << "after the system lock";
    EXPECT_EQ(secondPos, 1u);
    EXPECT_TRUE(sameSource);
    EXPECT_EQ(kernelAfterFirstDelete, 1) << "the first delete must not free the source the second record uses";
    EXPECT_TRUE(sourceKept);
    EXPECT_EQ(kernelAfterLastDelete, 0) << "the last record takes the source with it";
    EXPECT_EQ(secondLock, 0);
    EXPECT_EQ(deleteMissing, -1);
}

/* The system lock holds the module from start-up; automatic sleep releases
 * it only for 1, and sets csclk from the value. */
TEST(PowerLayer, AutomaticSleepAndTheSystemLock)
{
    struct Step {
        uint32_t enable;
        uint32_t active; /* wake locks held afterwards */
        bool allowed;
        uint8_t csclk;
    };
    const Step steps[] = {{1, 0, true, 2}, {2, 1, false, 2}, {1, 0, true, 2}, {0, 1, false, 0}};
    uint32_t atStart = 9;
    bool beforeInit = true;
    std::vector<Step> seen;
    auto r = sim::runFirmware([&] {
        beforeInit = zorv_sleep_started();
        ASSERT_EQ(zorv_sleep_init(), 0);
        zorv_get_lockActive_num(&atStart);
        for (const Step &s : steps) {
            EXPECT_EQ(zorv_pmsource_auto_sleep(s.enable), 0);
            Step got = {s.enable, 9, false, 9};
            zorv_get_lockActive_num(&got.active);
            got.allowed = zv_allowsleep_flag;
            got.csclk = gAtSetting.csclk;
            sim::HostAllocScope host;
            seen.push_back(got);
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(beforeInit);
    EXPECT_EQ(atStart, 1u) << "the system lock";
    ASSERT_EQ(seen.size(), std::size(steps));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].active, steps[i].active) << "step " << i;
        EXPECT_EQ(seen[i].allowed, steps[i].allowed) << "step " << i;
        EXPECT_EQ(seen[i].csclk, steps[i].csclk) << "step " << i;
    }
}

TEST(PowerLayer, WakeUpSourceText)
{
    struct Case {
        uint32_t source;
        const char *text;
    };
    const Case cases[] = {
        {0x30, "wakeup from source 0x30 UART1 "},
        {0x10, "wakeup from source 0x10 UART1 "},
        {0x1000, "wakeup from source 0x1000 "},
        {0x805, "wakeup from source 0x805 PMIC KEY USB "},
        {0xFFF, "wakeup from source 0xfff PMIC VAD KEY GPIO UART1 WCN2SYS WCN_OSC TIMER1 TIMER2 SELF USB "},
    };
    for (const Case &c : cases) {
        char text[200];
        zorv_wakeup_source_text(c.source, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    char small[12];
    zorv_wakeup_source_text(0xFFF, small, sizeof small);
    EXPECT_EQ(strlen(small), sizeof small - 1) << "cut at the buffer, never past it";
}

// ---- PSM records ----

class PsmRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash());
    }
};

/* Saving: once per owner, up to exactly the buffer's end, 4-byte aligned. */
TEST_F(PsmRecords, SaveAndRestoreInTheBuffer)
{
    int first = 0, twice = 9, exact = 0, beyond = 9, missing = 9, tooSmall = 9, sizeOnly = 0, restored = 0;
    uint32_t posAfterOdd = 0;
    uint8_t target[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t back[8] = {};
    auto r = sim::runFirmware([&] {
        zorv_psm_data_init(); /* a plain boot: an empty buffer */
        const uint8_t odd[5] = {1, 2, 3, 4, 5};
        first = zorv_psm_data_save(7, odd, sizeof odd);
        posAfterOdd = zv_psm_ctx.buf_pos;
        twice = zorv_psm_data_save(7, odd, sizeof odd);
        /* 2048 - 12 bytes used: a record of 4 + 2032 ends exactly at the end. */
        static uint8_t big[2033];
        beyond = zorv_psm_data_save(8, big, 2033);
        exact = zorv_psm_data_save(8, big, 2032);
        missing = zorv_psm_data_restore(9, target, sizeof target);
        tooSmall = zorv_psm_data_restore(7, back, 4);
        sizeOnly = zorv_psm_data_restore(7, nullptr, 0);
        restored = zorv_psm_data_restore(7, back, sizeof back);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(posAfterOdd, 12u) << "4-byte head and 5 bytes padded to 8";
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(target[0], 0xEE) << "an owner without a record leaves the target alone";
    EXPECT_EQ(tooSmall, -1);
    EXPECT_EQ(sizeOnly, 5);
    EXPECT_EQ(restored, 5);
    EXPECT_EQ(back[4], 5);
}

struct CallLog {
    std::vector<int> order;
};
CallLog *gCalls = nullptr;

void saveDelay(void *ctx)
{
    {
        sim::HostAllocScope host;
        gCalls->order.push_back(int(uintptr_t(ctx)));
    }
    uint32_t delay = 7000;
    zorv_psm_data_save(ZV_PSMDATA_OWNER_AUTOSLEEP_DELAY, &delay, sizeof delay);
}

/* The way into PSM writes what the callbacks saved; only a PSM wake-up boot
 * reads it back; a file larger than the buffer or with a record running past
 * its end restores nothing. */
TEST_F(PsmRecords, FileAcrossAPsmCycle)
{
    struct Case {
        const char *name;
        bool psmBoot;
        int damage; /* 0 none, 1 a file too large, 2 a record running past the end */
        uint32_t delay;
        int32_t simDone;
    };
    const Case cases[] = {
        {"plain boot", false, 0, 5000, 0},
        {"PSM wake-up", true, 0, 7000, 3},
        {"too large", true, 1, 5000, 0},
        {"record past the end", true, 2, 5000, 0},
    };
    for (const Case &c : cases) {
        CallLog log;
        gCalls = &log;
        uint32_t delay = 0;
        int32_t simDone = -1;
        int registeredTwice = 9;
        ssize_t fileSize = 0;
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(fsMountAll());
            vfs_mkdir("/config", 0);
            zorv_psm_init();
            zorv_cfw_init_done[0] = 3;
            ASSERT_EQ(zorv_register_psm_enter_cb(saveDelay, (void *)1), 1);
            registeredTwice = zorv_register_psm_enter_cb(saveDelay, (void *)1);
            ASSERT_EQ(zorv_register_psm_enter_cb(saveDelay, (void *)2), 1);
            zorv_psm_enter_handler();
            fileSize = vfs_sfile_size(ZV_PSM_DATA_FILE);
            if (c.damage == 1) {
                static uint8_t junk[ZV_PSM_BUF_SIZE + 4];
                vfs_sfile_write(ZV_PSM_DATA_FILE, junk, sizeof junk);
            } else if (c.damage == 2) {
                const uint8_t bad[8] = {ZV_PSMDATA_OWNER_AUTOSLEEP_DELAY, 0, 0xF0, 0x00, 1, 2, 3, 4};
                vfs_sfile_write(ZV_PSM_DATA_FILE, bad, sizeof bad);
            }
            /* The next boot. */
            zorv_auto_sleep_delay = 5000;
            zv_sim_psm_wakeup[0] = {0, 0};
            if (c.psmBoot)
                osiSetBootMode(OSI_BOOTMODE_PSM_RESTORE);
            zorv_psm_data_init();
            delay = zorv_auto_sleep_delay;
            simDone = zv_sim_psm_wakeup[0].init_done;
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(registeredTwice, 0) << c.name;
        EXPECT_EQ(log.order, (std::vector<int>{1, 2})) << c.name << ": in registration order";
        EXPECT_EQ(fileSize, 4 + 16 + 4 + 4) << c.name << ": the SIM status and one delay record";
        EXPECT_EQ(delay, c.delay) << c.name;
        EXPECT_EQ(simDone, c.simDone) << c.name;
    }
}

} // namespace
