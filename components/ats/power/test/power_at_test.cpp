// The power and sleep commands typed on UART1: their answers, the sleep
// settings they leave, and AT+CFUN=1,1 resetting the module with the
// automatically saved settings kept across the reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_second_channel.h"
#include "../../test/ats_uart_test_support.h"
#include "app_start.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_records.h"
#include "cfw_rpc_modem.h"
#include "ats_id.h"
#include "cfw_uti.h"
#include "drv_charger.h"
#include "drv_spiflash.h"
#include "drv_uart.h"
#include "fs_mount.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "sim_pmic.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_mal.h"
#include "zv_nw.h"
#include "zv_power.h"

namespace {

using namespace attest;

namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

// Each test runs the firmware inside the simulator, types AT commands into it and compares the
// complete answers. Tests in which the module stays up use run with one body; those that end in a
// restart use runCycles, which takes one body per boot. The bodies only gather answers and
// readings into variables of the test, and the checks follow once the simulation has ended. The
// commands depend on global state, the start-up bitmap, the production flag and the erase block
// size, so a body sets what it needs before typing.
class PowerAt : public ModemWorldAt {};

// One session runs through the whole table, so the rows depend on their order: a read shows what
// the sets above it left behind, and moving or removing a row can change later answers.
TEST_F(PowerAt, AnswersAndSettings)
{
    std::vector<Exchange> got;
    // The delay is kept in milliseconds and shown in seconds: AT+ZSCLK=2,10 stores 10000 and reads
    // back as 10, while AT+ZSCLK=2 alone goes back to 5000 and reads as 5. The refused +ZSCLKEX
    // rows leave the record at 1,10,600,3 because the new times stay in local variables until
    // every parameter has passed.
    const std::vector<Exchange> expected = {
        {"AT+ZPOWD=?", okAfter("+ZPOWD: (0,1)")},
        {"AT+ZPOWD?", line("+CME ERROR: 49")},
        {"AT+ZPOWD=3", line("ERROR")},
        {"AT+ZPOWD=1,1", line("ERROR")},
        {"AT+ZRESET=?", line("OK")},
        {"AT+ZRESET=1", line("+CME ERROR: 49")},
        {"AT+ZRESET?", line("+CME ERROR: 49")},
        {"AT+RESET?", line("+CME ERROR: 49")},
        {"AT+ZRDY?", okAfter("+ZRDY: 0xffff")},
        {"AT+ZRDY", line("ERROR")},
        {"ATS24?", okAfter("+ATS24: 1")},
        {"ATS24=5", line("OK")},
        {"ATS24?", okAfter("+ATS24: 5")},
        {"ATS24=0", line("ERROR")},
        {"ATS24=256", line("ERROR")},
        {"AT+ZSCLK=?", okAfter("+ZSCLK: (0-3),(1-255),<periodic_TAU_time>,<active_time>")},
        {"AT+ZSCLK=1", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 1")},
        {"AT+ZSCLK=2", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 2,5")},
        {"AT+ZSCLK=2,10", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 2,10")},
        {"AT+ZSCLK=1,10", line("ERROR")},
        {"AT+ZSCLK=4", line("ERROR")},
        {"AT+ZSCLK=2,10,\"00100001\"", line("+CME ERROR: 53")},
        {"AT+ZSCLK=3,7,\"00100001\",\"00100010\"", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 3,7,\"00100001\",\"00100010\"")},
        {"AT+ZSCLK=3,7,\"00000001\",\"00100110\"", line("ERROR")}, // 600 s - 360 s: too close
        {"AT+ZSCLK=0", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 0")},
        {"AT+CFUN=8", line("+CME ERROR: 53")},
        {"AT+CFUN=?", okAfter("+CFUN: (0,1,4),(0,1)")},
        {"AT+ZSCLKEX=?", okAfter("+ZSCLKEX: (0,1),(1-50),(1-600),(1,3)")},
        {"AT+ZSCLKEX?", okAfter("+ZSCLKEX: 0,3,30,1")},
        {"AT+ZSCLKEX=1,10,600,3", line("OK")},
        {"AT+ZSCLKEX?", okAfter("+ZSCLKEX: 1,10,600,3")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 1")}, // from 0: sleep on
        {"AT+ZSCLKEX=1,51", line("ERROR")},
        {"AT+ZSCLKEX=1,5,601", line("ERROR")},
        {"AT+ZSCLKEX=1,5,60,2", line("ERROR")},
        {"AT+ZSCLKEX=1,5,60,1,0", line("+CME ERROR: 53")},
        {"AT+ZSCLKEX=2", line("ERROR")},
        {"AT+ZSCLKEX?", okAfter("+ZSCLKEX: 1,10,600,3")}, // refused sets change nothing of the record
        {"AT+ZSCLKEX=0", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 0")},
        {"AT+ZSCLK=2", line("OK")},
        {"AT+ZSCLKEX=1", line("OK")},
        {"AT+ZSCLK?", okAfter("+ZSCLK: 2,5")}, // sleep with delay stays
        {"AT+ZSCLKEX", line("ERROR")},
        // Destructive: refused outside production mode, whatever the form.
        {"AT+ZDOWNLOAD", line("+CME ERROR: 3")},
        {"AT+ZDOWNLOAD?", line("+CME ERROR: 4")},
        {"AT+RSTSET", line("+CME ERROR: 3")},
        {"AT+RSTSET=?", line("+CME ERROR: 52")},
        {"AT+CBC=?", okAfter("+CBC: (0-2),(0-100),<voltage>")},
        {"AT+CBC?", line("+CME ERROR: 52")},
    };
    std::string beforeSleepBit;
    auto r = run([&] {
        // With the bitmap at zero, bit 4 is missing and zsclkSet answers ERROR before it looks at
        // any parameter.
        zorv_init_done = 0;
        beforeSleepBit = exchange("AT+ZSCLK=1");
        // The full bitmap has to be back before the table starts: its +ZRDY row expects 0xffff and
        // its +ZSCLK sets need bit 4.
        zorv_init_done = ZORV_INIT_DONE_VALUE;
        zorv_production_mode = 0;
        // The block size must not be zero here: +RSTSET checks it before the production flag and
        // would answer 52 instead of the expected 3.
        zorv_fsys_eb_size = 0x8000;
        for (const Exchange &e : expected) {
            std::string answer = exchange(e.typed);
            sim::HostAllocScope host;
            got.push_back({e.typed, answer});
        }
    });
    // A run that stopped early leaves only part of the answers, so this and the size check come
    // before anything is compared by index.
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeSleepBit, line("ERROR")) << "sleep is set only once its start-up step is done";
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].answer, expected[i].answer) << got[i].typed;
}

// The start-up steps set their bits one by one: +ZRDY shows each, a bit
// outside 0..15 is ignored, and sleep settings are taken once the sleep
// step's bit is there, before the whole start-up is done.
TEST_F(PowerAt, StartupBitsOneByOne)
{
    // A bit to set and the +ZRDY answer expected right after it; the bits add up from one step to
    // the next.
    struct Step {
        int bit;
        const char *zrdy;
    };
    // Bit 4 gives 0x10, and 16 and -1 fall outside the range and change nothing. Bit 0 then makes
    // 0x11, and bit 13 adds 0x2000 for 0x2011. Setting bit 4 a second time leaves the value alone,
    // since the bits are combined with OR.
    const Step steps[] = {{4, "+ZRDY: 0x10"}, {16, "+ZRDY: 0x10"}, {-1, "+ZRDY: 0x10"},
                          {0, "+ZRDY: 0x11"}, {13, "+ZRDY: 0x2011"}, {4, "+ZRDY: 0x2011"}};
    std::vector<std::string> got;
    std::string sleepAfterItsBit;
    // Each flag starts as the opposite of what is expected, so a body that never reaches the reads
    // cannot pass.
    bool bitFour = false, bitOne = true, bitSixteen = true;
    auto r = run([&] {
        zorv_init_done = 0;
        for (const Step &s : steps) {
            zorv_init_set_status_bit(s.bit);
            std::string answer = exchange("AT+ZRDY?");
            sim::HostAllocScope host;
            got.push_back(answer);
        }
        // The bitmap is 0x2011 at this point: bit 4 is present and most others are not, which
        // shows that the sleep command waits for its own step alone.
        sleepAfterItsBit = exchange("AT+ZSCLK=1");
        bitFour = zorv_init_get_status_bit(4);
        bitOne = zorv_init_get_status_bit(1);
        // An index of 16 is turned away by the range check and reads as false, whatever the bitmap
        // holds.
        bitSixteen = zorv_init_get_status_bit(16);
        zorv_init_done = ZORV_INIT_DONE_VALUE;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], okAfter(steps[i].zrdy)) << "after bit " << steps[i].bit;
    EXPECT_EQ(sleepAfterItsBit, line("OK"));
    EXPECT_TRUE(bitFour);
    EXPECT_FALSE(bitOne);
    EXPECT_FALSE(bitSixteen);
}

// +CBC reports the charger state, the battery level and the battery's
// voltage as the charger driver and the ADC give them.
TEST_F(PowerAt, BatteryFromTheChargerDriver)
{
    std::string answer;
    // The charger state starts at 9, outside the 0 to 2 accepted below, and the voltage at 0, so
    // values the driver never filled in fail the checks.
    uint8_t state = 9, level = 0;
    uint32_t mv = 0;
    auto r = run([&] {
        answer = exchange("AT+CBC");
        // The driver is asked in the same run, straight after the command, so that both describe
        // the same battery. The voltage is read before the level is corrected because the
        // correction is worked out from it.
        drvChargerGetInfo(&state, &level);
        mv = drvChargerGetVbatRT();
        if (level > 100) // no estimate yet: the level the voltage gives
            level = drvChargerPercentForVoltage(mv);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_LE(level, 100);
    char want[48];
    snprintf(want, sizeof want, "+CBC: %u,%u,%u", unsigned(state), unsigned(level), unsigned(mv));
    EXPECT_EQ(answer, okAfter(want));
    EXPECT_LE(state, 2u);
    EXPECT_GT(mv, 3000u) << "the battery model's voltage";
}

// In production mode +RSTSET erases the whole file-system partition (and
// nothing beyond it), then resets.
TEST_F(PowerAt, RstsetErasesTheFileSystemPartitionInProductionMode)
{
    // The partition spans 0x340000 up to 0x4C0000. With blocks of 0x8000 that is 48 erases, the
    // last one starting at 0x4B8000. These figures have to agree with the partition table the
    // handler reads, or the marks below land in the wrong place.
    constexpr uint32_t kFs = 0x340000, kFsSize = 0x180000;
    std::string answer;
    std::vector<uint8_t> first(16), last(16), after(16);
    sim::CycleOptions options;
    // The collecting loop alone can last 3000 times 10 ms, or 30 seconds, so the limit leaves
    // ample room for start-up and the second boot.
    options.run.limitMs = 90000;
    auto cycles = sim::runCycles({[&] {
                                      start();
                                      drvSpiFlash_t *flash = drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '1'));
                                      // A failed ASSERT inside a body returns from that body only;
                                      // the test itself goes on to the checks after runCycles.
                                      ASSERT_NE(flash, nullptr);
                                      // Erased flash reads as 0xFF, so zeros make an erase
                                      // visible. They go at the start of the partition, in its
                                      // last 16 bytes and in the 16 bytes just past its end.
                                      const uint8_t zeros[16] = {};
                                      ASSERT_TRUE(drvSpiFlashWrite(flash, kFs, zeros, sizeof zeros));
                                      ASSERT_TRUE(drvSpiFlashWrite(flash, kFs + kFsSize - 16, zeros, sizeof zeros));
                                      ASSERT_TRUE(drvSpiFlashWrite(flash, kFs + kFsSize, zeros, sizeof zeros));
                                      // Without this flag the handler answers error 3 and neither
                                      // erases nor resets.
                                      zorv_production_mode = 1;
                                      zorv_fsys_eb_size = 0x8000;
                                      // The answer is collected as it comes: the reset
                                      // follows it within 50 ms.
                                      sim::uartTakeTx(0);
                                      // The length counts the nine characters of the command and
                                      // the carriage return that ends it.
                                      sim::uartInject(0, "AT+RSTSET\r", 10);
                                      for (int i = 0; i < 3000; i++) {
                                          osiThreadSleep(10);
                                          std::string part = sim::uartTakeTx(0);
                                          sim::HostAllocScope host;
                                          answer += part;
                                      }
                                  },
                                  [&] {
                                      // The second boot only reads the three marked places through
                                      // the flash driver; it does not call start().
                                      drvSpiFlash_t *flash = drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '1'));
                                      ASSERT_NE(flash, nullptr);
                                      uint8_t buf[3][16];
                                      drvSpiFlashRead(flash, kFs, buf[0], 16);
                                      drvSpiFlashRead(flash, kFs + kFsSize - 16, buf[1], 16);
                                      drvSpiFlashRead(flash, kFs + kFsSize, buf[2], 16);
                                      sim::HostAllocScope host;
                                      first.assign(buf[0], buf[0] + 16);
                                      last.assign(buf[1], buf[1] + 16);
                                      after.assign(buf[2], buf[2] + 16);
                                  }},
                                 options);
    // This is done outside the bodies because the reset cuts the first one off before its end, and
    // a flag left on would let the destructive commands through.
    zorv_production_mode = 0;
    ASSERT_EQ(cycles.boots.size(), 2u);
    EXPECT_EQ(cycles.boots[0].end, sim::BootEnd::Reset);
    EXPECT_EQ(answer, line("OK"));
    EXPECT_EQ(first, std::vector<uint8_t>(16, 0xFF)) << "the partition's first block is erased";
    EXPECT_EQ(last, std::vector<uint8_t>(16, 0xFF)) << "its last block too";
    EXPECT_EQ(after, std::vector<uint8_t>(16, 0x00)) << "what follows the partition is kept";
}

// AT+CFUN=1 with the radio on attaches a SIM the network detached; coming
// back from level 0 it sends the black-cell list to the modem again.
TEST_F(PowerAt, CfunAttachesAgainAndReappliesTheBlackCells)
{
    // The list is static so that the hook, which captures nothing, can reach it. A static keeps
    // its contents between runs of the test, hence the clear.
    static std::vector<CFW_BlackCellList> sent;
    sent.clear();
    std::vector<std::string> got;
    bool detached = false, attachedAfter = false;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            // The hook stands in for the modem call: it keeps a copy of each list and returns 0 as
            // success, so the number of sends and their contents can be checked.
            modem::cfw::calls().CFW_NwSetBlackList = [](CFW_BlackCellList list, CFW_SIM_ID) -> uint32_t {
                sim::HostAllocScope host;
                sent.push_back(list);
                return 0;
            };
        }
        world::networkDetach(0);
        // This confirms that the detach took effect; otherwise being attached afterwards would
        // prove nothing about AT+CFUN=1.
        detached = !world::snapshot(0).attached;
        std::string a = exchange("AT+CFUN=1", 2000);
        attachedAfter = world::snapshot(0).attached;
        const zv_blacklist_cfg_s on = {1};
        // The function is switched on before the cell is added. Only the edit is expected to send
        // a list at this stage, and the second send has to come from the radio's return.
        zv_nw_set_blacklist_func(0, &on);
        const zv_lte_cell_desc_s cell = {1300, 10, 0};
        zv_nw_set_lte_black_cell(0, 0, &cell);
        // Going down to level 0 and up again is what triggers the second send; the AT+CFUN=1
        // above, typed with the radio already on, must not add one.
        std::string b = exchange("AT+CFUN=0", 5000);
        std::string c = exchange("AT+CFUN=1", 5000);
        sim::HostAllocScope host;
        got = {a, b, c};
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(detached);
    EXPECT_TRUE(attachedAfter) << "the detached SIM attached again";
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], line("OK"));
    // The OK is searched for instead of compared exactly, so other output on the port during the
    // level change does not fail the test.
    EXPECT_NE(got[1].find("\r\nOK\r\n"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("\r\nOK\r\n"), std::string::npos) << got[2];
    ASSERT_EQ(sent.size(), 2u) << "the edit, then again after the radio came back";
    EXPECT_EQ(sent[1].nLteBlackCellNum, 1);
    EXPECT_EQ(sent[1].nLteBlackCellList[0].nFrequency, 1300u);
}

// In production mode +ZDOWNLOAD answers and restarts the chip into the boot
// ROM's download mode.
TEST_F(PowerAt, DownloadModeInProductionMode)
{
    std::string answer;
    auto cycles = sim::runCycles({[&] {
                                      start();
                                      zorv_production_mode = 1;
                                      sim::uartTakeTx(0);
                                      sim::uartInject(0, "AT+ZDOWNLOAD\r", 13);
                                      // The loop allows 20 seconds, far more than the 50 ms timer
                                      // needs. If it runs to its end, the boot finishes as
                                      // BodyReturned and the check below fails.
                                      for (int i = 0; i < 2000; i++) {
                                          osiThreadSleep(10);
                                          std::string part = sim::uartTakeTx(0);
                                          sim::HostAllocScope host;
                                          answer += part;
                                      }
                                  },
                                  [&] {}});
    zorv_production_mode = 0;
    ASSERT_GE(cycles.boots.size(), 1u);
    EXPECT_NE(cycles.boots[0].end, sim::BootEnd::BodyReturned) << "the module restarted";
    EXPECT_EQ(answer, line("OK"));
    EXPECT_TRUE(sim::pmicLastShutdown().download) << "the boot ROM enters download mode";
}

// The restart into download mode follows +ZDOWNLOAD's answer by 50 ms on a
// timer: another channel's command typed meanwhile still answers.
TEST_F(PowerAt, DownloadRestartWaitLeavesOtherChannelsFree)
{
    static std::string answer, other;
    answer.clear();
    other.clear();
    auto cycles = sim::runCycles({[&] {
                                      start();
                                      openUart2Channel();
                                      // A fatal failure inside the helper returns from the helper
                                      // alone, so the body has to look for it and stop by itself.
                                      if (HasFatalFailure())
                                          return;
                                      zorv_production_mode = 1;
                                      typeOn(kPortUart1, "AT+ZDOWNLOAD");
                                      // The loop moves in steps of about 1 ms, because the 10 ms
                                      // steps used elsewhere are too coarse to place a command
                                      // inside a 50 ms wait.
                                      for (int ms = 0; ms < 2000; ms++) {
                                          // At about 5 ms the restart timer should still be
                                          // running. If the wait blocked the AT engine instead,
                                          // this command would get no answer before the restart
                                          // and the text collected for the second port would stay
                                          // empty.
                                          if (ms == 5)
                                              typeOn(kPortUart2, "AT");
                                          osiThreadSleepUS(1000);
                                          takeInto(kPortUart1, answer);
                                          takeInto(kPortUart2, other);
                                      }
                                  },
                                  [&] {}});
    zorv_production_mode = 0;
    ASSERT_GE(cycles.boots.size(), 1u);
    EXPECT_NE(cycles.boots[0].end, sim::BootEnd::BodyReturned) << "the module restarted";
    EXPECT_TRUE(sim::pmicLastShutdown().download);
    EXPECT_EQ(answer, line("OK"));
    EXPECT_EQ(other, line("OK")) << "the other channel waited until the restart";
}

// A reset drains the UARTs first: everything queued on the AT port before
// the request leaves the module, even an immediate reset's.
TEST_F(PowerAt, ResetDrainsTheUartFirst)
{
    static std::string sent, received;
    sent.assign(3000, 'x');
    // Every 61st byte becomes a letter taken from its position: a at 0, j at 61, s at 122. A lost
    // or displaced piece therefore shows up, which a run of equal bytes would hide.
    for (size_t i = 0; i < sent.size(); i += 61)
        sent[i] = char('a' + i % 26);
    received.clear();
    auto cycles = sim::runCycles({[&] {
                                      start();
                                      sim::uartTakeTx(0);
                                      drvUart_t *uart = drvUartFindByName(OSI_MAKE_TAG('U', 'R', 'T', '1'));
                                      ASSERT_NE(uart, nullptr);
                                      // All 3000 bytes must be accepted before the reset is
                                      // requested, since the test is about data that was queued
                                      // earlier.
                                      ASSERT_EQ(drvUartSendAll(uart, sent.data(), sent.size(), 1000),
                                                int(sent.size()));
                                      // The reset runs on a thread of its own; this one
                                      // collects what leaves the port until the reset ends
                                      // the boot.
                                      osiThreadCreate(
                                          "resetter", [](void *) { zv_power_reset(RESET_QUICK); }, nullptr,
                                          OSI_PRIORITY_NORMAL, 4096, 4);
                                      for (int i = 0; i < 2000; i++) {
                                          osiThreadSleep(10);
                                          std::string part = sim::uartTakeTx(0);
                                          sim::HostAllocScope host;
                                          received += part;
                                      }
                                  },
                                  [&] {}});
    ASSERT_EQ(cycles.boots.size(), 2u);
    EXPECT_EQ(cycles.boots[0].end, sim::BootEnd::Reset);
    // The length is compared on its own first, so a truncated transfer is reported as a plain
    // number before the long text comparison.
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_EQ(received, sent);
}

TEST_F(PowerAt, CfunResetKeepsTheSavedSettings)
{
    std::string reset, busy;
    // The value -1 differs from the 7 expected, so a second boot that never reads the setting is
    // noticed.
    int idleAfter = -1;
    sim::CycleOptions options;
    options.run.limitMs = 60000;
    auto cycles = sim::runCycles({[&] {
                                      start();
                                      // A setting of the automatic save, changed while running.
                                      gAtSetting.pm2idletime = 7;
                                      // The wait is only 10 ms because the next command has to
                                      // arrive while the reset is still in progress; a longer one
                                      // could run into the restart.
                                      reset = exchange("AT+CFUN=1,1", 10);
                                      // The handler refuses with 50 while the power-off state is
                                      // set, before it answers OK or asks for another reset.
                                      busy = exchange("AT+ZRESET", 10);
                                      osiThreadSleep(20000); // the reset ends this boot
                                  },
                                  [&] {
                                      // The setting is read only after start() in the new boot, so
                                      // it shows what start-up restored and not what the first
                                      // boot had in memory.
                                      start();
                                      idleAfter = gAtSetting.pm2idletime;
                                  }},
                                 options);
    ASSERT_EQ(cycles.boots.size(), 2u);
    EXPECT_EQ(cycles.boots[0].end, sim::BootEnd::Reset);
    EXPECT_LT(cycles.boots[0].upTimeMs, 5000u) << "the deregistration answered at once";
    EXPECT_EQ(reset, line("OK"));
    EXPECT_EQ(busy, line("+CME ERROR: 50")) << "a reset is already under way";
    EXPECT_EQ(idleAfter, 7) << "saved before the reset, back after it";
}

} // namespace
