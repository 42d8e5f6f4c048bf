// The NV and calibration commands typed on UART1 against the modem model:
// the modem's NV blocks read and (in a calibration boot) written and saved,
// the RF calibration area patched and saved into what the modem keeps, the
// NV update flags, the calibration state; bad input and a normal boot's
// refusals change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "cfw_rf_calib.h"
#include "osi_pm.h"
#include "sim_modem_world.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

class NvAt : public ModemWorldAt {
protected:
    void TearDown() override
    {
        osiSetBootMode(OSI_BOOTMODE_NORMAL);
        ModemWorldAt::TearDown();
    }
};

std::string hexOf(const std::vector<uint8_t> &bytes, size_t from, size_t count)
{
    std::string s;
    char two[3];
    for (size_t i = from; i < from + count; i++) {
        snprintf(two, sizeof two, "%02X", bytes[i]);
        s += two;
    }
    return s;
}

// In a normal boot: reads answer, every write is refused, bad input is
// answered as such, and neither the NV blocks, the flags nor the
// calibration change.
TEST_F(NvAt, NormalBootReadsAndRefusals)
{
    const std::vector<uint8_t> gsm = world::rfCalibration(false);
    char gsmAddress[9];
    snprintf(gsmAddress, sizeof gsmAddress, "%08x", CFW_RF_CALIB_GSM_ADDRESS);
    const std::string address(gsmAddress);
    const std::vector<Exchange> expected = {
        {"AT+NVPC=?", line("OK")},
        {"AT+NVPC?", cme(53)},
        {"AT+NVPC=0,0,524,2", okAfter("+NVPC: \"0500\"")},
        {"AT+NVPC=0,0,1023,2", cme(53)},
        {"AT+NVPC=8,0,0,1", cme(53)},
        {"AT+NVPC=3,1,0,2,\"ABC\"", cme(53)},
        {"AT+NVPC=3,1,0,2,\"ABCG\"", cme(53)},
        {"AT+NVPC=3,1,0,2,\"ABCD\"", cme(3)},
        {"AT+NVPC=3,2", cme(3)},
        {"AT+NVPC=3,7,0,1,\"FF\"", cme(3)},
        {"AT+NVGV", okAfter("+NVGV: \"00010000\"")},
        {"AT+NVGV?", cme(53)},
        {"AT^SSIT=1,2", okAfter("^SSIT: 0")},
        {"AT^SSIT=1", okAfter("^SSIT: 0")},
        {"AT^SSIT=1,2,3,4,5,6", cme(53)},
        {"AT^SSIT?", cme(53)},
        {"AT+RFCALIB=0,\"" + address + "\",4", okAfter("+RFCALIB: 4,\"" + hexOf(gsm, 0, 4) + "\"")},
        {"AT+RFCALIB=0,\"80000000\",4", cme(53)},
        {"AT+RFCALIB=0,\"80027ffe\",4", cme(53)},
        {"AT+RFCALIB=0,\"8002fffe\",4", cme(53)},
        {"AT+RFCALIB=0,\"8002800\",4", cme(53)},
        {"AT+RFCALIB=1,\"" + address + "\",2,\"0102\"", cme(3)},
        {"AT+RFCALIB=2", cme(3)},
        {"AT+RFCALIB=3", cme(53)},
        {"AT+RFCALIB?", cme(53)},
        {"AT+CFGNVUPFLAG=?", okAfter("+CFGNVUPFLAG: (0-1)")},
        {"AT+CFGNVUPFLAG=12", okAfter("+CFGNVUPFLAG: 0")},
        {"AT+CFGNVUPFLAG=12,1", cme(3)},
        {"AT+CFGNVUPFLAG=32", cme(53)},
        {"AT+CFGNVUPFLAG=12,0", line("OK")},
        {"AT+CFGNVUPFLAG=12", okAfter("+CFGNVUPFLAG: 0")},
        {"AT+SIMLOCKTEST=?", okAfter("+SIMLOCKTEST")},
        // No SIM-lock data was ever provisioned here: nothing verifies.
        {"AT+SIMLOCKTEST=1", cme(50)},
        {"AT+SIMLOCKTEST?", cme(49)},
        {"AT+CALIBINFO?",
         line("GSM_CALIBINFO: GSM_afc:1, GSM850_agc:1, GSM850_apc:1, GSM900_agc:1, GSM900_apc:1, "
              "DCS1800_agc:1,DCS1800_apc:1, PCS1900_agc:1, PCS1900_apc:1, GSM_FT:1, GSM_ANT:1 ") +
             "LTE_CALIBINFO: LTE_afc:1, LTE_TDD_agc:1, LTE_TDD_apc:1, LTE_FDD_agc:1, LTE_FDD_apc:1, FINAL_LTE:1, "
             "ANT_LTE:1\r\n" + line("OK")},
        {"AT+ZCALIBINFO", cme(3)},
    };
    std::vector<Exchange> got;
    std::vector<uint8_t> block;
    uint32_t flagsBefore = 0, flagsAfter = 1;
    auto r = run([&] {
        world::loadRfCalibration();
        flagsBefore = world::maintValue(0, "nvUpdateFlag", 99);
        runTable(expected, got);
        block = world::nvBlock(0, 3);
        flagsAfter = world::maintValue(0, "nvUpdateFlag", 99);
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    EXPECT_EQ(block, std::vector<uint8_t>(CFW_EMOD_NV_BLOCK_SIZE, 0)) << "no NV write went through";
    EXPECT_EQ(world::rfCalibration(false), gsm);
    EXPECT_EQ(flagsAfter, flagsBefore) << "no flag word was sent";
    EXPECT_EQ(flagsBefore & (1u << 12), 0u);
}

// In a calibration boot the writes go through: the NV block, the
// calibration area saved into what the modem keeps, the flag word sent once
// for two identical sets; the calibration masks come from the modem.
TEST_F(NvAt, CalibrationBootWrites)
{
    char lteAddress[9];
    snprintf(lteAddress, sizeof lteAddress, "%08X", CFW_RF_CALIB_LTE_ADDRESS + 16);
    const std::string address(lteAddress);
    const std::vector<Exchange> expected = {
        {"AT+NVPC=3,1,10,3,\"a1B2c3\"", line("OK")},
        {"AT+NVPC=3,0,9,5", okAfter("+NVPC: \"00A1B2C300\"")},
        {"AT+NVPC=3,2", line("OK")},
        {"AT+RFCALIB=1,\"" + address + "\",3,\"DEADBE\"", line("OK")},
        {"AT+RFCALIB=0,\"" + address + "\",3", okAfter("+RFCALIB: 3,\"DEADBE\"")},
        {"AT+RFCALIB=1,\"" + address + "\",3,\"DEAD\"", cme(53)},
        {"AT+RFCALIB=2", line("OK")},
        {"AT+CFGNVUPFLAG=5,1", line("OK")},
        {"AT+CFGNVUPFLAG=5", okAfter("+CFGNVUPFLAG: 1")},
        {"AT+CALIBINFO?",
         line("GSM_CALIBINFO: GSM_afc:1, GSM850_agc:0, GSM850_apc:0, GSM900_agc:0, GSM900_apc:0, "
              "DCS1800_agc:0,DCS1800_apc:0, PCS1900_agc:0, PCS1900_apc:0, GSM_FT:0, GSM_ANT:1 ") +
             "LTE_CALIBINFO: LTE_afc:0, LTE_TDD_agc:0, LTE_TDD_apc:0, LTE_FDD_agc:1, LTE_FDD_apc:1, FINAL_LTE:0, "
             "ANT_LTE:1\r\n" + line("OK")},
    };
    std::vector<Exchange> got;
    std::vector<uint8_t> block;
    uint32_t flagAfterFirst = 0;
    std::string second;
    auto r = run([&] {
        osiSetBootMode(OSI_BOOTMODE_CALIB);
        world::loadRfCalibration();
        world::setCalibInfo(0x401, 0x230);
        gAtSetting.sim[0].cfgNvFlag = 0;
        runTable(expected, got);
        block = world::nvBlock(0, 3);
        flagAfterFirst = world::maintValue(0, "nvUpdateFlag", 99);
        sim::modem::world::setFault("CFW_SetNvUpdateFlag", {world::FaultKind::Error, 1, 0});
        second = exchange("AT+CFGNVUPFLAG=5,1");
        sim::modem::world::clearFaults();
    });
    ASSERT_TRUE(r.finished);
    compare(expected, got);
    ASSERT_EQ(block.size(), CFW_EMOD_NV_BLOCK_SIZE);
    EXPECT_EQ(hexOf(block, 9, 5), "00A1B2C300");
    const std::vector<uint8_t> lte = world::rfCalibration(true);
    ASSERT_EQ(lte.size(), CFW_RF_CALIB_HALF_SIZE);
    EXPECT_EQ(hexOf(lte, 16, 3), "DEADBE") << "the save took the patched area";
    EXPECT_EQ(flagAfterFirst, 1u << 5);
    EXPECT_EQ(second, line("OK")) << "an unchanged bit sends nothing (the refusing modem is not asked)";
}

} // namespace
