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
#include "fs_mount.h"
#include "hal_chip.h"
#include "nvm.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_wcn.h"
#include "vfs.h"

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

enum class Loader { Normal, RfTest, Startup, StartupCorrupted };

Bytes loadWith(bool storeItem, Loader loader = Loader::Normal, bool storeFactory = true)
{
    static Bytes code;
    static bool storeIt, storeFactoryItem;
    static Loader which;
    storeIt = storeItem;
    storeFactoryItem = storeFactory;
    which = loader;
    EXPECT_TRUE(sim::runFirmware([] {
        ASSERT_TRUE(fsMountAll());
        ASSERT_EQ(fsRemountFactory(0), 0);
        vfs_mkdir(NVM_RUNNING_DIR, 0);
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

} // namespace
