/* The controller's load: the marker word, the controller image after it,
 * and the parameter block built from the stored controller parameters and
 * the factory address over the image's window; none when the item is
 * missing. The RF-test loader puts the factory item's address in the block
 * and clears the sleep flags. The controller model checks what it finds
 * when the bring-up lets its processor go, and runs only a good load. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "bt_device_db.h"
#include "bt_h4_link.h"
#include "bt_store.h"
#include "fs_mount.h"
#include "hal_chip.h"
#include "hal_pmic_reg.h"
#include "hal_timer.h"
#include "hal_wcn.h"
#include "nvm.h"
#include "osi_irq.h"
#include "osi_thread.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_pmic.h"
#include "sim_wcn.h"
#include "vfs.h"
#include "zv_bt_power.h"

namespace {

using Bytes = std::vector<UINT8>;

class ControllerLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    }
};

UINT32 le32(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | UINT32(b[at + 3]) << 24; }

enum class Loader { Normal, RfTest, Startup, StartupCorrupted, StartupPowered };

/* What the normal bring-up left behind besides the controller's memory. */
struct BringUp {
    bool wakeIrqEnabled = false;
    uint32_t wakeIrqPriority = 0;
    uint32_t clk0 = 1, clk1 = 0;
    uint16_t wcnVoltageCode = 0;
    bool wakeIrqOffAfter = false;
} gBringUp;

Bytes loadWith(bool storeItem, Loader loader = Loader::Normal, bool storeFactory = true)
{
    static Bytes code;
    static bool storeIt, storeFactoryItem;
    static Loader which;
    storeIt = storeItem;
    storeFactoryItem = storeFactory;
    which = loader;
    EXPECT_TRUE(sim::runFirmware([] {
        bttest::mountStore();
        bt_stack_osi_interface_init(bt_port_osi_interface());
        bt_stack_log_init(bt_port_log_interface());
        bt_nv_param_t factory = {};
        const UINT8 addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        memcpy(factory.bd_addr, addr, 6);
        if (storeFactoryItem) {
            ASSERT_EQ(nvmWriteFixedItem(BT_NV_ITEM_PARAM, &factory, sizeof(factory)), int(sizeof(factory)));
        }
        if (storeIt) {
            bt_pskey_nv_info_t nv;
            memset(&nv, 0, sizeof(nv));
            nv.g_sys_sleep_master_supported = 1;
            nv.device_class = 0x240404;
            nv.device_addr[0] = 0xEE; /* not used: the factory address is */
            nv.g_sys_sco_transmit_mode = 0;
            nv.comp_id = 0x12345678;
            for (unsigned i = 0; i < 8; i++)
                nv.gain_br_channel_power[i] = 0x100 + i;
            nv.g_aLEChannelpwrvalue[7] = 0x77;
            nv.config3 = 0xC3C3C3C3;
            nv.reserved1[0] = nv.reserved1[1] = 0xDEAD;
            nv.reserved1[2] = 0xBEEF;
            nv.reserved2[2] = 0x4242;
            ASSERT_EQ(nvmWriteItem(BT_NV_ITEM_PSKEY, &nv, sizeof(nv)), int(sizeof(nv)));
        }
        /* What the memory held before: a pattern the load must replace. */
        auto *mem = reinterpret_cast<UINT8 *>(uintptr_t(CONFIG_BTFW_RAM_ADDRESS));
        memset(mem, 0x5A, 2048);
        switch (which) {
        case Loader::Normal: prvBTLoad(CONFIG_BTFW_RAM_ADDRESS); break;
        case Loader::RfTest: npi_prvBTLoad(CONFIG_BTFW_RAM_ADDRESS); break;
        case Loader::Startup:
        case Loader::StartupCorrupted:
            /* The RF-test loader chosen for the bring-up, then the normal
             * one again; a corrupted image is never let go. */
            npi_btLoad_register();
            if (which == Loader::StartupCorrupted)
                sim::wcn::setControllerImageFault(true);
            bt_chip_startup();
            bt_chip_shutdown();
            npi_btLoad_deregister();
            sim::wcn::setControllerImageFault(false);
            break;
        case Loader::StartupPowered:
            /* The application's power values go into the block. */
            g_zv_bt_power_value = {0x0B1, 0x0E2, 0x0C3};
            bt_set_power_value_reader(zorv_get_bt_power_value); // as the open API's start does
            hal::wcnSys().bt_clk_cfg0 = 0x1234;
            bt_chip_startup();
            gBringUp.wakeIrqEnabled = osiIrqEnabled(HAL_SYSIRQ_WCN_BT_WAKE);
            gBringUp.wakeIrqPriority = osiIrqGetPriority(HAL_SYSIRQ_WCN_BT_WAKE);
            gBringUp.clk0 = hal::wcnSys().bt_clk_cfg0;
            gBringUp.clk1 = hal::wcnSys().bt_clk_cfg1;
            gBringUp.wcnVoltageCode = UINT16(sim::pmicRegister(PMIC_LDO_VOSEL(3)) & 0x3F);
            bt_chip_shutdown();
            gBringUp.wakeIrqOffAfter = !osiIrqEnabled(HAL_SYSIRQ_WCN_BT_WAKE);
            g_zv_bt_power_value = {0, 0, 0};
            break;
        }
        sim::HostAllocScope host;
        code.assign(mem, mem + 2048);
    }).finished);
    return code;
}

TEST_F(ControllerLoad, ParameterBlockFromTheStoredItemAndTheFactoryAddress)
{
    Bytes code = loadWith(true);
    ASSERT_EQ(code.size(), 2048u);
    EXPECT_EQ(Bytes(code.begin(), code.begin() + 4), Bytes(4, 0xFF));
    const Bytes b(code.begin() + BT_PSKEY_BLOCK_OFFSET, code.begin() + BT_PSKEY_BLOCK_OFFSET + BT_PSKEY_BLOCK_SIZE);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(le32(b, 8), 0x240404u);
    EXPECT_EQ(Bytes(b.begin() + 76, b.begin() + 82), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(b[82], 1); /* SCO over the transport, whatever is stored */
    EXPECT_EQ(le32(b, 124), 0x12345678u);
    EXPECT_EQ(le32(b, 136 + 28), 0x107u);
    EXPECT_EQ(b[204 + 14], 0x77);
    EXPECT_EQ(le32(b, 240), 0xC3C3C3C3u);
    EXPECT_EQ(le32(b, 244), 0x00020000u);
    EXPECT_EQ(le32(b, 248), 0u); /* reserved entries 0 and 1 forced to 0 */
    EXPECT_EQ(le32(b, 252), 0u);
    EXPECT_EQ(le32(b, 256), 0xBEEFu);
    EXPECT_EQ(b[272], 0x42);
    /* The image around the block, unchanged. */
    const UINT8 *img = psram_midi;
    EXPECT_EQ(Bytes(code.begin() + 4, code.begin() + BT_PSKEY_BLOCK_OFFSET), Bytes(img, img + BT_PSKEY_BLOCK_OFFSET - 4));
    const size_t after = BT_PSKEY_BLOCK_OFFSET + BT_PSKEY_BLOCK_SIZE;
    EXPECT_EQ(Bytes(code.begin() + after, code.begin() + 0x4F0), Bytes(img + after - 4, img + 0x4F0 - 4));
    EXPECT_EQ(code[0x600], 0x5A); /* past the image and the link's blocks: untouched */
}

TEST_F(ControllerLoad, MissingItemLoadsWithoutABlock)
{
    Bytes code = loadWith(false);
    ASSERT_EQ(code.size(), 2048u);
    EXPECT_EQ(Bytes(code.begin(), code.begin() + 4), Bytes(4, 0xFF));
    /* The image's own window, not a block. */
    EXPECT_EQ(Bytes(code.begin() + BT_PSKEY_BLOCK_OFFSET, code.begin() + BT_PSKEY_BLOCK_OFFSET + BT_PSKEY_BLOCK_SIZE),
              Bytes(BT_PSKEY_BLOCK_SIZE, 0));
}

/* The RF-test load: the factory item's address and no sleep; without the
 * factory item no block at all. */
TEST_F(ControllerLoad, RfTestLoaderUsesTheFactoryAddressAndKeepsTheControllerAwake)
{
    Bytes code = loadWith(true, Loader::RfTest);
    const Bytes b(code.begin() + BT_PSKEY_BLOCK_OFFSET, code.begin() + BT_PSKEY_BLOCK_OFFSET + BT_PSKEY_BLOCK_SIZE);
    EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 4), Bytes(3, 0)); /* stored: the central may sleep */
    EXPECT_EQ(Bytes(b.begin() + 76, b.begin() + 82), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(le32(b, 244), 0x00020000u);
    Bytes without = loadWith(true, Loader::RfTest, false);
    EXPECT_EQ(Bytes(without.begin() + 4, without.begin() + 16), Bytes(psram_midi, psram_midi + 12));
    EXPECT_EQ(Bytes(without.begin() + BT_PSKEY_BLOCK_OFFSET, without.begin() + BT_PSKEY_BLOCK_OFFSET + 8), Bytes(8, 0));
}

/* The bring-up as the controller sees it: the marker, a good image, the
 * start address past the marker and the RF-test block; a corrupted image
 * is found out and the controller never runs. */
TEST_F(ControllerLoad, TheControllerChecksWhatItFindsWhenLetGo)
{
    loadWith(true, Loader::Startup);
    const sim::wcn::ControllerLoad good = sim::wcn::controllerLoad();
    EXPECT_EQ(good.releases, 1u);
    EXPECT_EQ(good.bootAddress, CONFIG_BTFW_RAM_ADDRESS + 4);
    EXPECT_TRUE(good.markerOk);
    EXPECT_TRUE(good.imageOk);
    EXPECT_TRUE(good.blockPresent);
    EXPECT_EQ(Bytes(good.blockAddress, good.blockAddress + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(Bytes(good.sleepFlags, good.sleepFlags + 3), Bytes(3, 0));
    loadWith(true, Loader::StartupCorrupted);
    const sim::wcn::ControllerLoad bad = sim::wcn::controllerLoad();
    EXPECT_TRUE(bad.markerOk);
    EXPECT_FALSE(bad.imageOk);
    EXPECT_FALSE(bad.running);
}

/* The bring-up powers the WCN block at 1700 mV, sets the controller's
 * clock words, arms its wake-up interrupt (off again at shutdown), and
 * the application's BR, EDR and LE power values replace the stored ones
 * in the block. */
TEST_F(ControllerLoad, BringUpPowerClockWakeInterruptAndTheApplicationsPowerValues)
{
    Bytes code = loadWith(true, Loader::StartupPowered);
    const Bytes b(code.begin() + BT_PSKEY_BLOCK_OFFSET, code.begin() + BT_PSKEY_BLOCK_OFFSET + BT_PSKEY_BLOCK_SIZE);
    EXPECT_EQ(le32(b, 136 + 28), 0x0B1u);             /* BR entry 7 */
    EXPECT_EQ(le32(b, 136 + 24), 0x106u);             /* the others stored */
    EXPECT_EQ(le32(b, 168 + 28), 0x0E2u);             /* EDR entry 7 */
    EXPECT_EQ(b[204 + 14] | b[204 + 15] << 8, 0x0C3); /* LE entry 7 */
    EXPECT_TRUE(gBringUp.wakeIrqEnabled);
    EXPECT_EQ(gBringUp.wakeIrqPriority, 56u);
    EXPECT_EQ(gBringUp.clk0, 0u);
    EXPECT_EQ(gBringUp.clk1, WCN_BT_CLK_CFG1);
    EXPECT_EQ(gBringUp.wcnVoltageCode, (1700000 - 1100000) / 12500);
    EXPECT_TRUE(gBringUp.wakeIrqOffAfter);
    EXPECT_EQ(zorv_get_bt_power_value(3), 0);
}

/* The controller's sleep as the platform sees it: awake until it
 * announces a sleep through the modem IPC; the system may sleep only while
 * the controller has 230 32 kHz ticks or more left and is not busy; the
 * deep sleep ends 10 ticks early; a write or the wake-up interrupt marks
 * it awake (the interrupt also pulses the wake acknowledge). A controller
 * assertion reaches the registered handler only. */
TEST(BtSleep, TheControllersSleepAndWake)
{
    struct Step {
        const char *what;
        unsigned waitUs; /* after the announcement of 1000 ticks */
        bool busy;
    };
    const std::vector<Step> steps = {
        {"just announced", 0, false}, {"busy", 0, true}, {"some time on", 20000, false}, {"near its end", 23500, false},
        {"nearer", 25000, false},    {"past it", 40000, false},
    };
    struct Seen {
        int32_t left = 0, deep = 0;
        bool check = false;
    };
    static std::vector<Seen> seen;
    static int32_t awakeDeep = 0, afterIrqDeep = 0;
    static bool awakeCheck = true, ackPulsed = false, wakeReqUp = false;
    static int asserts = 0;
    static const std::vector<Step> *gSteps;
    gSteps = &steps;
    seen.clear();
    ASSERT_TRUE(sim::runFirmware([] {
        bt_stack_osi_interface_init(bt_port_osi_interface());
        bt_stack_log_init(bt_port_log_interface());
        bt_sleep_time_clear();
        awakeDeep = btDeepSleepTime();
        awakeCheck = bt_chip_enter_sleep_check();
        bt_riscv_assert_handler(); /* none registered: nothing */
        prvSetAssertHandle([] { asserts++; });
        prvSetAssertHandle(nullptr); /* ignored */
        bt_riscv_assert_handler();
        for (const Step &st : *gSteps) {
            bt_sleep_callback(1000);
            const UINT32 at = hal::timer32k().count32k;
            if (st.waitUs != 0)
                osiThreadSleepUS(st.waitUs);
            hal::wcnSys().bt_ap_wake = st.busy ? WCN_BT_BUSY : 0;
            Seen s;
            s.left = int32_t(1000 + at - hal::timer32k().count32k);
            s.check = bt_chip_enter_sleep_check();
            s.deep = btDeepSleepTime();
            hal::wcnSys().bt_ap_wake = 0;
            sim::HostAllocScope host;
            seen.push_back(s);
        }
        hal::wcnSys().bt_wake_ack = 0;
        hal::wcnSys().bt_wakeup_req = 0;
        prvWCNHandler(nullptr);
        afterIrqDeep = btDeepSleepTime();
        ackPulsed = (hal::wcnSys().bt_wake_ack & WCN_BT_WAKE_ACK) != 0;
        wakeReqUp = (hal::wcnSys().bt_wakeup_req & WCN_BT_WAKEUP_REQ) != 0;
    }).finished);
    EXPECT_EQ(awakeDeep, -1);
    EXPECT_FALSE(awakeCheck);
    EXPECT_EQ(asserts, 1);
    ASSERT_EQ(seen.size(), steps.size());
    bool someYes = false, someNo = false;
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(seen[i].check, !steps[i].busy && seen[i].left >= 230);
        EXPECT_EQ(seen[i].deep, seen[i].left - 10);
        (seen[i].check ? someYes : someNo) = true;
    }
    EXPECT_TRUE(seen[0].check);
    EXPECT_FALSE(seen.back().check);
    EXPECT_TRUE(someYes && someNo);
    EXPECT_EQ(afterIrqDeep, -1);
    EXPECT_TRUE(ackPulsed);
    EXPECT_TRUE(wakeReqUp);
}

} // namespace
