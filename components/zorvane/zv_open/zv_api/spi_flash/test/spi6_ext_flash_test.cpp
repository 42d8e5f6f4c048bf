// The external NOR flash behind the second flash controller: it answers
// only once its pins, its supply and its bus clock are set up, and then
// carries a file system at "/ext" that the family mounts and formats.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "drv_spiflash.h"
#include "fs_mount.h"
#include "hal_iomux.h"
#include "hal_pmic_reg.h"
#include "hal_pmu.h"
#include "hal_spi_flash.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_iomux.h"
#include "sim_pmic.h"
#include "vfs.h"
#include "zorv_board.h"
#include "zv_spi_flash.h"

namespace {

using sim::flash::Chip;

void fitFlashes()
{
    sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(Chip::Internal, "");
    sim::flash::fillImage(Chip::Internal, 0xff);
    sim::flash::fit(Chip::External, {0x1860C8, 16 * 1024 * 1024, true, sim::flash::Protection::None});
    sim::flash::setImagePath(Chip::External, "");
    sim::flash::fillImage(Chip::External, 0xff);
}

void run(const std::function<void()> &body)
{
    sim::RunOptions options;
    options.stackSize = 32768;
    auto r = sim::runFirmware(body, options);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

uint32_t padSelect(uint32_t pad) { return sim::iomux::reg(REG_IOMUX_BASE + 4 * (pad - 1)) & IOMUX_PAD_SEL_MASK; }

/* The selects of a pad set's data pads (the clock pad may be undone). */
std::vector<uint32_t> dataPadSelects(uint32_t firstPad)
{
    std::vector<uint32_t> selects;
    sim::HostAllocScope host;
    for (uint32_t pad = firstPad + 1; pad < firstPad + HAL_SPI6_PAD_COUNT; pad++)
        selects.push_back(padSelect(pad));
    return selects;
}

class Spi6ExtFlash : public ::testing::Test {
protected:
    void SetUp() override { fitFlashes(); }
    void TearDown() override { sim::flash::unfit(Chip::External); }
};

// Until the interface is powered the chip hears nothing: identification
// reads zeros, so the flash counts as absent and "/ext" cannot be mounted.
TEST_F(Spi6ExtFlash, SilentUntilPoweredThenCarriesAFileSystem)
{
    static bool openedCold, presentCold, openedWarm, presentWarm;
    static int mountCold, init, blank, mkfs, again, initAgain;
    static char text[8];
    run([] {
        openedCold = drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT) != nullptr;
        presentCold = zv_get_spi6_ext_nor_status();
        mountCold = zv_spi6_ext_nor_flash_sffs_mount();
        init = zv_spi6_ext_nor_flash_init();
        openedWarm = drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT) != nullptr;
        presentWarm = zv_get_spi6_ext_nor_status();
        blank = zv_spi6_ext_nor_flash_sffs_mount(); // never formatted
        mkfs = zv_spi6_ext_nor_flash_sffs_mkfs();
        again = zv_spi6_ext_nor_flash_sffs_mount();
        ASSERT_EQ(vfs_sfile_write("/ext/a", "ext", 3), 3);
        ASSERT_EQ(vfs_sfile_read("/ext/a", text, 3), 3);
        initAgain = zv_spi6_ext_nor_flash_init(); // already powered: nothing to do
        fsUmountAll();
    });
    EXPECT_FALSE(openedCold);
    EXPECT_FALSE(presentCold);
    EXPECT_EQ(mountCold, ZV_SPI6_EXT_NOR_FLASH_FIND_BLOCK_DEVICE_ERROR);
    EXPECT_EQ(init, 0);
    EXPECT_TRUE(openedWarm);
    EXPECT_TRUE(presentWarm);
    EXPECT_EQ(blank, ZV_SPI6_EXT_NOR_FLASH_SFFS_MOUNT_ERROR);
    EXPECT_EQ(mkfs, 0);
    EXPECT_EQ(again, ZV_SPI6_EXT_NOR_FLASH_REPEAT_MOUNT_ERROR);
    EXPECT_STREQ(text, "ext");
    EXPECT_EQ(initAgain, 0);
}

// Each port's pad set, with the LCD supply for the second; a pad set that is
// undone, or a supply that is off, silences the chip again.
TEST_F(Spi6ExtFlash, EachPortNeedsItsPadsAndSupply)
{
    struct Case {
        zv_boot_spi_port_e port;
        uint32_t firstPad, select;
        bool cutLcdSupply, undoClockPad;
        bool answers;
    };
    const Case cases[] = {
        {ZV_BOOT_SPI_PORT_0, HAL_SPI6_PORT0_FIRST_PAD, HAL_SPI6_PORT0_SELECT, false, false, true},
        {ZV_BOOT_SPI_PORT_1, HAL_SPI6_PORT1_FIRST_PAD, HAL_SPI6_PORT1_SELECT, false, false, true},
        {ZV_BOOT_SPI_PORT_1, HAL_SPI6_PORT1_FIRST_PAD, HAL_SPI6_PORT1_SELECT, true, false, false},
        {ZV_BOOT_SPI_PORT_0, HAL_SPI6_PORT0_FIRST_PAD, HAL_SPI6_PORT0_SELECT, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " cut supply " << c.cutLcdSupply << " undo pad "
                                        << c.undoClockPad);
        static int init;
        static bool opened;
        static std::vector<uint32_t> selects;
        static const Case *current;
        current = &c;
        run([] {
            zv_boot_cur_spi6_port = current->port; // the board's wiring
            init = zv_spi6_ext_nor_flash_init();
            if (current->cutLcdSupply) {
                uint16_t pd = sim::pmicRegister(PMIC_LDO_PD_CTRL0);
                sim::pmicSetRegister(PMIC_LDO_PD_CTRL0, uint16_t(pd | (1u << 2)));
            }
            if (current->undoClockPad)
                halIomuxSetFunction(HAL_IOMUX_FUN_PAD(current->firstPad, current->firstPad, 0));
            opened = drvSpiFlashOpen(DRV_NAME_SPI_FLASH_EXT) != nullptr;
            selects = dataPadSelects(current->firstPad);
        });
        EXPECT_EQ(init, 0);
        EXPECT_EQ(selects, std::vector<uint32_t>(HAL_SPI6_PAD_COUNT - 1, c.select));
        EXPECT_EQ(opened, c.answers);
    }
}

TEST_F(Spi6ExtFlash, PinSetUpRefusals)
{
    static int unknownPort, noPins, clock;
    run([] {
        unknownPort = zorv_boot_spi6_pin_init(zv_boot_spi_port_e(2));
        halPmuSetExtFlashPinInit(nullptr);
        noPins = halPmuExtFlashPowerOn();
        clock = int(hal::spiFlash2().clk_config.read());
    });
    EXPECT_EQ(unknownPort, ZV_BOOT_PIN_INVALID_PARAM_ERR);
    EXPECT_EQ(noPins, HAL_PMU_EXT_FLASH_NO_PINS);
    EXPECT_EQ(clock, 0) << "the bus clock stays stopped without pins";
}

} // namespace
