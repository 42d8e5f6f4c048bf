/* The controller's load: the parameter block built from the stored
 * controller parameters and the factory address, written after the marker
 * word into the controller's code memory; none when the item is missing. */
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

Bytes loadWith(bool storeItem)
{
    static Bytes code;
    static bool storeIt;
    storeIt = storeItem;
    EXPECT_TRUE(sim::runFirmware([] {
        ASSERT_TRUE(fsMountAll());
        ASSERT_EQ(fsRemountFactory(0), 0);
        vfs_mkdir(NVM_RUNNING_DIR, 0);
        bt_stack_osi_interface_init(bt_port_osi_interface());
        bt_stack_log_init(bt_port_log_interface());
        bt_nv_param_t factory = {};
        const UINT8 addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        memcpy(factory.bd_addr, addr, 6);
        ASSERT_EQ(nvmWriteFixedItem(BT_NV_ITEM_PARAM, &factory, sizeof(factory)), int(sizeof(factory)));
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
        memset(mem, 0x5A, 1024);
        prvBTLoad(CONFIG_BTFW_RAM_ADDRESS);
        sim::HostAllocScope host;
        code.assign(mem, mem + 1024);
    }).finished);
    return code;
}

TEST_F(ControllerLoad, ParameterBlockFromTheStoredItemAndTheFactoryAddress)
{
    Bytes code = loadWith(true);
    ASSERT_EQ(code.size(), 1024u);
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
    EXPECT_EQ(code[BT_PSKEY_BLOCK_OFFSET + BT_PSKEY_BLOCK_SIZE], 0x5A); /* nothing past the block */
}

TEST_F(ControllerLoad, MissingItemLoadsWithoutABlock)
{
    Bytes code = loadWith(false);
    ASSERT_EQ(code.size(), 1024u);
    EXPECT_EQ(Bytes(code.begin(), code.begin() + 4), Bytes(4, 0xFF));
    EXPECT_EQ(Bytes(code.begin() + BT_PSKEY_BLOCK_OFFSET, code.begin() + BT_PSKEY_BLOCK_OFFSET + 8), Bytes(8, 0x5A));
}

} // namespace
