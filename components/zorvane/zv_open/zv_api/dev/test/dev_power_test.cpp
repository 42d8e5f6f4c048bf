// The device, power and sleep families: identity texts that always end in a
// terminator, the functionality level against the modem model's radio, a
// shutdown that keeps the style of the request that won it, boot causes,
// wake-lock slots and the power-saving-mode timer rules.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../test/zv_open_test_support.h"
#include "../../../../../fs/vfs/test/vfs_memfs.h"
#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "ml.h"
#include "osi_pm.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "sim_modem.h"
#include "sim_modem_world.h"
#include "vfs.h"
#include "zorv_at_event.h"
#include "zv_dev.h"
#include "drv_wdt.h"
#include "osi_panic.h"
#include "zv_rtos.h"
#include "zv_power.h"
#include "zv_sleep.h"
#include "zorv_pm.h"
#include "FreeRTOS.h"
#include "task.h"

namespace {

namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

std::vector<std::pair<uint32_t, uint8_t>> gRrcRel;
unsigned gSetPsmCalls = 0;

// Resets the recorded modem calls for each test and gives the test bodies a firmware run with the
// modem client already started.
class ZvDevModem : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        // The globals outlive a single test, so calls recorded by an earlier one would otherwise
        // be counted again.
        gRrcRel.clear();
        gSetPsmCalls = 0;
        ModemWorldTest::SetUp();
    }

    // Runs the body as firmware once the NV file system is mounted and the client is up. The
    // set-up order matters because the getters and level changes in the bodies go through NV and
    // the modem.
    template <typename Body>
    sim::RunResult run(Body body)
    {
        // An ASSERT inside this lambda leaves only the lambda, not the test, so the tests check
        // their results again after the run.
        return sim::runFirmware([&] {
            mlInit();
            ASSERT_TRUE(sim::memfiles::mount("/nvm"));
            zvtest::startClientOverModem();
            // A fatal failure in a helper returns from the helper alone; without this check the
            // body would go on with a client that never started.
            if (HasFatalFailure())
                return;
            // Lets the other threads run for 20 ms before the body makes its first request.
            osiThreadSleep(20);
            body();
        });
    }
};

// Tries each getter at the two sizes around its limit, and with a null buffer. For "V01" the text
// has 3 characters, so 4 bytes succeed and 3 are refused.
TEST(ZvDevText, GettersTerminateOrRefuse)
{
    struct Row {
        uint32_t (*get)(char *, size_t);
        const char *text;
    };
    // The expected texts are the same macros the getters return, so the table proves the copying
    // and not the wording.
    const Row rows[] = {{zv_dev_get_firmware_version, ZV_DEV_FIRMWARE_VERSION},
                        {zv_dev_get_firmware_subversion, ZV_DEV_FIRMWARE_SUBVERSION},
                        {zv_dev_get_model, ZV_DEV_MODEL},
                        {zv_dev_get_product_id, ZV_DEV_MANUFACTURER}};
    struct Got {
        uint32_t exact, shortRc, nullRc;
        std::string text;
        bool shortCleared;
    };
    std::vector<Got> got;
    auto r = sim::runFirmware([&] {
        for (const Row &row : rows) {
            const size_t n = strlen(row.text);
            char exact[64];
            // The filler shows which bytes a getter touched; a zero left over on the stack could
            // pass for a terminator.
            memset(exact, 'x', sizeof exact);
            char tight[64];
            memset(tight, 'x', sizeof tight);
            Got g;
            g.exact = row.get(exact, n + 1);
            // copyText clears the buffer before it compares the lengths, so even a refused call
            // leaves n zero bytes behind.
            g.shortRc = row.get(tight, n);
            g.nullRc = row.get(nullptr, 8);
            // Opened after the calls under test and just before the host-side strings and vector
            // grow; it lasts to the end of the block. The same order is kept in most of the tests
            // below.
            sim::HostAllocScope host;
            g.text.assign(exact, strnlen(exact, n + 1));
            // Checks both sides of the edge: the n bytes handed over are zero, and byte n, which
            // the getter was not told about, still holds the filler.
            g.shortCleared = std::string(tight, n) == std::string(n, '\0') && tight[n] == 'x';
            got.push_back(g);
        }
    });
    ASSERT_TRUE(r.finished);
    // Must be fatal, because the loop indexes got by row.
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].exact, 0u) << rows[i].text;
        EXPECT_EQ(got[i].text, rows[i].text);
        EXPECT_EQ(got[i].shortRc, uint32_t(ZV_DEV_INVALID_PARAM_ERR)) << "no text without its terminator";
        EXPECT_TRUE(got[i].shortCleared) << "cleared over the given length only";
        EXPECT_EQ(got[i].nullRc, uint32_t(ZV_DEV_MEM_ADDR_NULL_ERR));
    }
}

// Nothing is mounted for NV in this run, so the read of the IMEI record fails.
TEST(ZvDevText, UnreadableImeiIsAnError)
{
    uint32_t rc = 0;
    char imei[20];
    memset(imei, 'x', sizeof imei);
    auto r = sim::runFirmware([&] { rc = zv_dev_get_imei(imei, sizeof imei, 0); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, uint32_t(ZV_DEV_IMEI_GET_ERR)) << "no built-in IMEI is passed off as the module's";
    // Both strings are built with an explicit length, so all 20 bytes are compared and not just
    // those up to the first zero.
    EXPECT_EQ(std::string(imei, sizeof imei), std::string(sizeof imei, '\0'));
}

// Reads the factory MAC record in three states, then checks the heap figures against each other
// instead of against fixed sizes.
TEST(ZvDevText, FactoryMacAndHeap)
{
    uint32_t missing = 0, ok = 1, tight = 0, nullRc = 0, heapRc = 1, volNull = 0;
    std::string mac;
    zv_memory_heap_state_t heap = {};
    osiMemPoolStat_t pool = {};
    bool stateOk = false, stateNull = true;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(sim::memfiles::mount("/factory"));
        // 17 characters of MAC text and the terminator, the smallest buffer that is accepted.
        char buf[18];
        // The file system is mounted but still empty, so this call meets an absent record.
        missing = zv_dev_get_mac_address(buf, sizeof buf);
        // A record without its terminator: the text still ends inside it.
        vfs_sfile_write("/factory/zwifimac.bin", "00:11:22:33:44:55XYZ", 20);
        // Of the 20 bytes written, 18 are read, ending in the first X. Byte 17 is then overwritten
        // with a terminator, which leaves the 17 characters of the address.
        ok = zv_dev_get_mac_address(buf, sizeof buf);
        {
            sim::HostAllocScope host;
            mac = buf;
        }
        // One byte short: 17 characters don't fit in 17 bytes with a terminator, so the call is
        // refused.
        char small[17];
        tight = zv_dev_get_mac_address(small, sizeof small);
        nullRc = zv_dev_get_mac_address(nullptr, 18);
        heapRc = zv_dev_memory_size_query(&heap);
        stateOk = zv_dev_memory_state(&pool);
        stateNull = zv_dev_memory_state(nullptr);
        volNull = zv_get_battery_vol(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(missing, uint32_t(ZV_DEV_READ_WIFI_MAC_ERR));
    EXPECT_EQ(ok, 0u);
    EXPECT_EQ(mac, "00:11:22:33:44:55");
    EXPECT_EQ(tight, uint32_t(ZV_DEV_INVALID_PARAM_ERR));
    EXPECT_EQ(nullRc, uint32_t(ZV_DEV_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(heapRc, 0u);
    EXPECT_GT(heap.total_size, 0u);
    // These relations hold however much heap the run has used: the largest free block is part of
    // the free space, which is part of the total.
    EXPECT_LE(heap.avail_size, heap.total_size);
    EXPECT_LE(heap.max_block_size, heap.avail_size);
    EXPECT_TRUE(stateOk);
    EXPECT_FALSE(stateNull);
    EXPECT_EQ(pool.size, heap.total_size);
    // The high half, 0x8214, is ZV_COMPONENT_BSP_CHARGE, so this refusal comes from another family
    // than the device codes above.
    EXPECT_EQ(volNull, 0x82140005u);
}

// Walks through the levels and compares three views after each: the return code, the level read
// back and the radio state in the modem.
TEST_F(ZvDevModem, FunctionalityLevelFollowsTheRadio)
{
    struct Step {
        uint8_t set;
        uint32_t rc;
        uint8_t got;
        uint8_t radio;
    };
    std::vector<Step> steps;
    uint32_t bad8 = 0, badRst = 0, badSim = 0;
    auto r = run([&] {
        // The first 4 must go to the modem, the next two steps find the radio already off and
        // change only the stored level, and 1 switches it on again. The getter can tell 0 from 4
        // only by that stored level.
        for (uint8_t level : {4, 0, 4, 1}) {
            // 99 is no valid level or radio state, so a getter that wrote nothing would show up in
            // the comparison.
            Step s = {level, 1, 99, 99};
            s.rc = zv_dev_set_modem_fun(level, 0, 0);
            zv_dev_get_modem_fun(&s.got, 0);
            // Starts as enabled, so a failed query can't pass for the disabled radio that the
            // first three steps expect.
            CFW_COMM_MODE mode = CFW_ENABLE_COMM;
            CFW_GetComm(&mode, CFW_SIM_0);
            s.radio = uint8_t(mode);
            sim::HostAllocScope host;
            steps.push_back(s);
        }
        // Each of these three calls has one bad argument: a level other than 0, 1 or 4, a reset
        // flag above 1, and a SIM index beyond the single SIM. All are refused before the modem is
        // asked for anything.
        bad8 = zv_dev_set_modem_fun(8, 0, 0);
        badRst = zv_dev_set_modem_fun(1, 2, 0);
        badSim = zv_dev_set_modem_fun(1, 0, 1);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(steps.size(), 4u);
    // 4 switches the radio off; 0 and 4 then only change the stored value.
    const uint8_t wantRadio[] = {0, 0, 0, 1};
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(steps[i].rc, 0u) << "level " << int(steps[i].set);
        EXPECT_EQ(steps[i].got, steps[i].set) << "read back";
        EXPECT_EQ(steps[i].radio, wantRadio[i]) << "level " << int(steps[i].set);
    }
    EXPECT_EQ(bad8, uint32_t(ZV_DEV_INVALID_PARAM_ERR));
    EXPECT_EQ(badRst, uint32_t(ZV_DEV_INVALID_PARAM_ERR));
    EXPECT_EQ(badSim, uint32_t(ZV_DEV_INVALID_PARAM_ERR));
}

TEST_F(ZvDevModem, SimSlotFollowsTheLevel)
{
    // Leaving level 0 tells the modem the card is there, and the modem starts
    // the card again; entering it, that the slot is empty, and the modem
    // switches the card off. Between 1 and 4 nothing is said.
    struct Step {
        uint8_t level;
        bool present;
        uint64_t tookMs;
        bool cardOn;
    };
    std::vector<Step> steps;
    auto r = run([&] {
        // Covers both ways out of level 0 (to 4 and to 1), a change between non-zero levels, and
        // entering 0 twice. The first step gives a notice only because the last level was not
        // already 0.
        for (uint8_t level : {0, 4, 1, 0, 1}) {
            const int64_t start = osiUpTime();
            zv_dev_set_modem_fun(level, 0, 0);
            // simPresent takes 1 for the first SIM because zorv_notify_sim_detect passes nSim + 1
            // to the modem; the snapshot index counts from 0.
            Step s = {level, sim::modem::simPresent(1), uint64_t(osiUpTime() - start),
                      world::snapshot(0).cardPowered};
            sim::HostAllocScope host;
            steps.push_back(s);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(steps.size(), 5u);
    const bool present[] = {false, true, true, false, true};
    // Radio off, the pause after it, and the notice's pause; 0 -> 4 only the
    // notice; 4 -> 1 the radio alone.
    const uint64_t atLeast[] = {3000, 2000, 0, 3000, 2000};
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(steps[i].present, present[i]) << "after level " << int(steps[i].level) << " (step " << i << ")";
        EXPECT_EQ(steps[i].cardOn, present[i]) << "the modem's card after level " << int(steps[i].level);
        // For level 0 the floor is the 1000 ms pause after the radio goes off plus 2000 ms after
        // the notice, so 3000. From 0 to 4 the radio is already off and only the 2000 remain.
        EXPECT_GE(steps[i].tookMs, atLeast[i]) << "step " << i;
        // The 500 ms margin leaves room for the modem's answer but is shorter than either pause,
        // so a pause too many fails the test.
        EXPECT_LT(steps[i].tookMs, atLeast[i] + 500) << "step " << i;
    }
}

// Level 4 is used because it adds no pause after switching off, and no SIM notice unless the last
// level was 0. The measured time is then the wait alone.
TEST_F(ZvDevModem, UnansweredLevelChangeTimesOut)
{
    uint32_t rc = 0;
    uint64_t took = 0;
    uint8_t level = 99;
    // Puts the answer at 30 s, beyond the 20 s that switching off waits. The later sleep of 15 s
    // carries the run to about 35 s, so the answer arrives while the firmware is still running.
    world::setFault("CFW_SetComm", {world::FaultKind::LateAnswer, 0, 30000});
    auto r = run([&] {
        const int64_t start = osiUpTime();
        rc = zv_dev_set_modem_fun(4, 0, 0);
        took = uint64_t(osiUpTime() - start);
        // The late answer arrives with no one waiting for it.
        osiThreadSleep(15000);
        // Reads 4 only if the modem reports the radio off, since the getter returns 1 for a radio
        // that is on whatever level is stored.
        zv_dev_get_modem_fun(&level, 0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(level, 4) << "the stored value was updated before the wait";
    EXPECT_EQ(rc, uint32_t(ZV_DEV_SEMAPHORE_TIMEOUT_ERR));
    EXPECT_GE(took, 20000u);
    EXPECT_LT(took, 21000u);
}

TEST_F(ZvDevModem, TemperatureInWholeDegrees)
{
    // Static so that the lambda below can read it without a capture; each row sets it before
    // calling the getter.
    static uint32_t raw = 0;
    modem::cfw::calls().CFW_GetRFTemperature = [](uint32_t *t) -> uint32_t {
        *t = raw;
        return 0;
    };
    // Bit 31 is the sign and the low 16 bits the size in hundredths, not two's complement. 2537 /
    // 100 is cut to 25, and 50 hundredths below zero become plain 0.
    const std::vector<std::pair<uint32_t, int32_t>> rows = {
        {2537, 25}, {0x80000000u | 2537, -25}, {0x80000000u | 50, 0}, {99, 0}};
    std::vector<int32_t> got;
    auto r = run([&] {
        for (auto &row : rows) {
            raw = row.first;
            // A value no row expects, so an output left unwritten is noticed.
            int32_t t = 1234;
            zv_dev_get_temp_value(&t);
            sim::HostAllocScope host;
            got.push_back(t);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].second) << "raw " << rows[i].first;
}

// Checks that the first accepted request owns the shutdown and that later ones are turned away
// without touching its style.
TEST(ZvPower, RefusedRequestLeavesTheRunningStyle)
{
    uint32_t badDown = 0, badReset = 0, reset = 1, down = 0, again = 0;
    uint8_t style = 0;
    // Each lambda is the body of one boot; the empty second one is there for the boot that follows
    // the reset.
    auto result = sim::runCycles({[&] {
                                      // The two refused requests come first: if either had claimed
                                      // the shutdown, the valid reset after them would not return
                                      // 0.
                                      badDown = zv_power_down(3);
                                      badReset = zv_power_reset(2);
                                      reset = zv_power_reset(RESET_NORMAL);
                                      down = zv_power_down(POWD_NORMAL);
                                      again = zv_power_reset(RESET_NORMAL);
                                      style = zorv_power_shutdown_style();
                                      // Keeps the body alive while the shutdown thread does its
                                      // work, so that the boot ends by the reset and not by the
                                      // body returning.
                                      osiThreadSleep(20000);
                                  },
                                  [] {}});
    ASSERT_GE(result.boots.size(), 1u);
    EXPECT_EQ(badDown, uint32_t(ZV_POWER_POWD_INVALID_PARAM_ERR));
    EXPECT_EQ(badReset, uint32_t(ZV_POWER_RESET_INVALID_PARAM_ERR));
    EXPECT_EQ(reset, 0u);
    EXPECT_EQ(down, uint32_t(ZV_POWER_POWD_EXECUTE_ERR)) << "the reset owns the shutdown";
    EXPECT_EQ(again, uint32_t(ZV_POWER_CFW_RESET_BUSY)) << "the shutdown thread already runs";
    EXPECT_EQ(style, ZV_POWD_STYLE_RESET) << "the refused power-down did not change the style";
    EXPECT_EQ(result.boots[0].end, sim::BootEnd::Reset) << "a reset, not a power-off";
}

// Checks which boot cause wins when several are set, the separate case of a wake from PSM, and the
// argument limits of the power calls.
TEST(ZvPower, BootCausesKeysAndDomains)
{
    struct Row {
        uint32_t causes;
        uint8_t reason;
    };
    // A boot of the harness starts by the power key: every row has it, so
    // the rows show the order in which the causes win.
    const Row rows[] = {{OSI_BOOTCAUSE_PANIC | OSI_BOOTCAUSE_PIN_RESET, 7},
                        {OSI_BOOTCAUSE_PIN_RESET | OSI_BOOTCAUSE_WDG, 2},
                        {OSI_BOOTCAUSE_WDG | OSI_BOOTCAUSE_ALARM, 5},
                        {OSI_BOOTCAUSE_ALARM | OSI_BOOTCAUSE_CHARGE, 3},
                        {OSI_BOOTCAUSE_CHARGE, 1}};
    uint32_t harnessCauses = 0;
    std::vector<uint8_t> reasons;
    // A run for each row, because causes add up within a boot; in a shared run the panic of the
    // first row would win in all the later ones.
    for (const Row &row : rows) {
        uint8_t reason = 99;
        auto boot = sim::runFirmware([&] {
            // The kernel keeps the causes of this boot and adds the row's.
            harnessCauses = osiGetBootCauses();
            // Sets a plain boot mode, so that the reason follows from the causes; the PSM run
            // below shows that the mode can override them.
            osiSetBootMode(osiBootMode_t(0));
            osiSetBootCause(row.causes);
            zv_get_powerup_reason(&reason);
        });
        ASSERT_TRUE(boot.finished);
        reasons.push_back(reason);
    }
    uint32_t tooBig = 0, nullRc = 0, psmCause = 0, t419 = 0, t420 = 1, dom5 = 0, dom4 = 1, keyNull = 0;
    uint8_t psmReason = 0;
    auto psm = sim::runFirmware([&] {
        osiSetBootCause(OSI_BOOTCAUSE_PWRKEY);
        // This mode makes the reason 6 although the power key is set as a cause.
        osiSetBootMode(osiBootMode_t(0x5053));
        zv_get_boot_cause(&psmCause);
        zv_get_powerup_reason(&psmReason);
    });
    ASSERT_TRUE(psm.finished);
    auto r = sim::runFirmware([&] {
        osiSetBootMode(osiBootMode_t(0));
        // A cause for which no reason is defined; the getter must report an error instead of
        // returning a number.
        osiSetBootCause(2048);
        uint8_t unused;
        tooBig = zv_get_powerup_reason(&unused);
        nullRc = zv_get_powerup_reason(nullptr);
        // 419 and 420 lie on either side of the shortest time accepted. Domains 5 and 4 below test
        // the upper limit of the domain ids in the same way.
        t419 = zv_pwrkey_shutdown_time_set(419);
        t420 = zv_pwrkey_shutdown_time_set(420);
        dom5 = zv_switch_power_domain(5, true, false);
        dom4 = zv_switch_power_domain(4, true, false);
        keyNull = zv_pwrkey_callback_register(nullptr);
    });
    ASSERT_TRUE(r.finished);
    // The premise of the table: if the harness started with another cause, the rows would no
    // longer show the order of precedence.
    ASSERT_EQ(harnessCauses, uint32_t(OSI_BOOTCAUSE_PWRKEY));
    ASSERT_EQ(reasons.size(), std::size(rows));
    for (size_t i = 0; i < reasons.size(); i++)
        EXPECT_EQ(reasons[i], rows[i].reason) << "causes 0x" << std::hex << rows[i].causes;
    EXPECT_EQ(tooBig, uint32_t(ZV_POWER_UP_REASON_GET_ERR));
    EXPECT_EQ(nullRc, uint32_t(ZV_POWER_UP_REASON_MEM_NULL_ERR));
    // The mask lets other cause bits be set while requiring both of these.
    EXPECT_EQ(psmCause & 0x41u, 0x41u) << "PSM wake-up adds 0x40 to the kernel's bits";
    EXPECT_EQ(psmReason, 6);
    EXPECT_EQ(t419, uint32_t(ZV_POWER_KEY_SHUTDOWN_TIME_SET_ERR));
    EXPECT_EQ(t420, 0u);
    EXPECT_EQ(dom5, uint32_t(ZV_POWER_DOMAIN_ID_INVALID_PARAM));
    EXPECT_EQ(dom4, 0u);
    EXPECT_EQ(keyNull, uint32_t(ZV_POWER_KEY_CB_NULL_ERR));
}

// Fills the nine slots, checks that a tenth is refused, then frees a slot in the middle and
// expects the next creation to take it.
TEST(ZvSleep, WakeLockSlots)
{
    std::vector<int> handles;
    int tenth = 0, reused = 0, active = -1, activeAfter = -1;
    int name31 = 0, name32 = 0, nullName = 0;
    uint32_t delBad = 0;
    auto r = sim::runFirmware([&] {
        char name[] = "lock";
        for (int i = 0; i < 9; i++) {
            const int h = zv_lpm_wakelock_create(name, 4);
            sim::HostAllocScope host;
            handles.push_back(h);
        }
        tenth = zv_lpm_wakelock_create(name, 4);
        // Two locks are held and then one is released, so the count must go from 2 to 1; locks
        // that were merely created don't count.
        zv_lpm_wakelock_lock(handles[0]);
        zv_lpm_wakelock_lock(handles[1]);
        zv_lpm_wakelock_lockActive_Num(&active);
        zv_lpm_wakelock_unlock(handles[0]);
        zv_lpm_wakelock_lockActive_Num(&activeAfter);
        zv_lpm_wakelock_delete(handles[4]);
        reused = zv_lpm_wakelock_create(name, 4);
        delBad = zv_lpm_wakelock_delete(0);
        // Deletes handles[4] as well, which is valid again because the creation above got the same
        // handle back.
        for (int h : handles)
            zv_lpm_wakelock_delete(h);
        // Names of 31 and 32 characters, each with its terminator, on both sides of the longest
        // name accepted.
        char n31[32], n32[33];
        memset(n31, 'a', 31);
        n31[31] = 0;
        memset(n32, 'a', 32);
        n32[32] = 0;
        name31 = zv_lpm_wakelock_create(n31, 31);
        name32 = zv_lpm_wakelock_create(n32, 32);
        nullName = zv_lpm_wakelock_create(nullptr, 0);
        zv_lpm_wakelock_delete(name31);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(handles.size(), 9u);
    // The slot number, counted from 1, is in the top byte: slot 1 gives 0x0153565A and slot 9
    // gives 0x0953565A. Handles are therefore positive as int, while the error codes are negative.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(uint32_t(handles[i]), uint32_t(i + 1) << 24 | 0x53565A) << "slot " << i + 1;
    EXPECT_EQ(uint32_t(tenth), uint32_t(ZV_SLEEP_LOCK_CREATE_FAIL));
    EXPECT_EQ(active, 2);
    EXPECT_EQ(activeAfter, 1);
    EXPECT_EQ(reused, handles[4]) << "the freed slot comes back";
    EXPECT_EQ(delBad, uint32_t(ZV_SLEEP_INVALID_PARAM));
    EXPECT_GT(name31, 0);
    EXPECT_EQ(uint32_t(name32), uint32_t(ZV_SLEEP_INVALID_PARAM));
    EXPECT_EQ(uint32_t(nullName), uint32_t(ZV_SLEEP_INVALID_PARAM));
}

namespace psmenter {
int gRuns;
// Adds the context as a number, so the sum tells which registrations ran and how often.
void count(void *ctx) { gRuns += int(reinterpret_cast<intptr_t>(ctx)); }
} // namespace psmenter

TEST(ZvSleep, PsmEnterCallbacksRunOnceEach)
{
    uint32_t nullRc = 0, first = 1, again = 0, other = 1;
    psmenter::gRuns = 0;
    auto r = sim::runFirmware([&] {
        zorv_psm_init();
        nullRc = zv_psm_register_enter_cb(nullptr, nullptr);
        first = zv_psm_register_enter_cb(psmenter::count, reinterpret_cast<void *>(1));
        again = zv_psm_register_enter_cb(psmenter::count, reinterpret_cast<void *>(1));
        // The same function with another context counts as a new pair, unlike the repeat just
        // before it.
        other = zv_psm_register_enter_cb(psmenter::count, reinterpret_cast<void *>(10));
        zorv_psm_enter_handler();
        zorv_psm_init();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(nullRc, 0x82140005u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(again, uint32_t(ZV_SLEEP_EXECUTE_FAIL)) << "the same pair is registered once";
    EXPECT_EQ(other, 0u);
    // 1 + 10. A second run of the first pair would give 12, and a lost second pair would give 1.
    EXPECT_EQ(psmenter::gRuns, 11) << "each registered pair ran once on the way into PSM";
}

// Makes a creation fail for want of memory and then checks that all nine slots can still be had. A
// slot kept by the failed call would make the ninth creation fail.
TEST(ZvSleep, FailedCreationGivesItsSlotBack)
{
#ifdef SIM_SANITIZE
    GTEST_SKIP() << "the sanitizer owns malloc: the firmware heap cannot be used up";
#endif
    int starved = 0;
    std::vector<int> handles;
    auto r = sim::runFirmware([&] {
        // The slot table's lock exists first, so that only the source fails.
        char warm[] = "warm";
        zv_lpm_wakelock_delete(zv_lpm_wakelock_create(warm, 4));
        // Use up the heap so that the power-management source cannot be had.
        std::vector<void *> hog;
        // Reserved while there is still memory: once the heap is used up, push_back could no
        // longer grow the vector.
        hog.reserve(4096);
        // Starts with 1 MiB blocks and halves down to 8 bytes, so the smaller sizes take up the
        // gaps that the larger ones leave.
        for (size_t size = 1 << 20; size >= 8; size /= 2) {
            // Stopping at the capacity keeps push_back from reallocating.
            while (hog.size() < hog.capacity()) {
                void *p = malloc(size);
                if (p == nullptr)
                    break;
                hog.push_back(p);
            }
        }
        char name[] = "starved";
        starved = zv_lpm_wakelock_create(name, 7);
        for (void *p : hog)
            free(p);
        hog.clear();
        for (int i = 0; i < 9; i++) {
            const int h = zv_lpm_wakelock_create(name, 7);
            sim::HostAllocScope host;
            handles.push_back(h);
        }
        for (int h : handles)
            zv_lpm_wakelock_delete(h);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(uint32_t(starved), uint32_t(ZV_SLEEP_LOCK_CREATE_FAIL));
    ASSERT_EQ(handles.size(), 9u);
    EXPECT_GT(handles[8], 0) << "all nine slots are there after the failed creation";
    EXPECT_EQ(uint32_t(handles[0]), 1u << 24 | 0x53565A) << "slot 1 came back";
}

// Replaces two modem calls with recorders, to see what the sleep functions send and when they send
// nothing.
TEST_F(ZvDevModem, AutoSleepExAndPsmTimers)
{
    modem::cfw::calls().CFW_SetRRCRel = [](uint32_t value, CFW_SIM_ID sim) -> uint32_t {
        sim::HostAllocScope host;
        gRrcRel.push_back({value, uint8_t(sim)});
        return 0;
    };
    modem::cfw::calls().CFW_GprsSetPsm = [](uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) -> uint32_t {
        gSetPsmCalls++;
        return 0;
    };
    struct Check {
        const char *tau, *act;
        bool pass;
    };
    // The upper three bits are the unit and the lower five the count. As T3412, 00100001 is 1 x 1
    // hour; as T3324, 00100010 is 2 x 1 minute. The check needs more than 300 s between the two
    // timers.
    const Check checks[] = {{"00100001", "00100010", true},   // 3600 - 120 > 300
                            {"00000001", "00100110", false},  // 600 - 360 = 240
                            {"11100001", "00000001", false},  // T3412 unit 7: deactivated
                            {"00100001", "01100001", false}}; // T3324 unit 3: out of range
    std::vector<bool> passed;
    uint32_t exBad = 0, exOk = 1, first = 1, second = 1, bad = 0;
    unsigned callsAfterFirst = 0, callsAfterSecond = 0;
    uint8_t delay = 0;
    bool delayZero = true;
    auto r = run([&] {
        // Refused before the accepted call; the exact comparison of gRrcRel below also shows that
        // it sent nothing to the modem.
        exBad = zv_autosleepex_enable(ZV_ALLOW_SLEEP, 51, 10);
        exOk = zv_autosleepex_enable(ZV_ALLOW_SLEEP, 10, 600);
        for (const Check &c : checks) {
            const bool ok = zv_psm_timer_5mins_check(0, c.tau, c.act);
            sim::HostAllocScope host;
            passed.push_back(ok);
        }
        first = zv_psm_sleep_enable(0, true, "00100001", "00100010");
        callsAfterFirst = gSetPsmCalls;
        // Repeats the same values on purpose: the call must succeed while the counter stays at 1.
        second = zv_psm_sleep_enable(0, true, "00100001", "00100010");
        callsAfterSecond = gSetPsmCalls;
        // The x is not a binary digit, so the timer text is refused.
        bad = zv_psm_sleep_enable(0, true, "0010000x", "00100010");
        zorv_set_sleep_delay_time(7, ZORV_AUTO_SLEEP_DELAY);
        zorv_get_sleep_delay_time(&delay, ZORV_AUTO_SLEEP_DELAY);
        delayZero = zorv_set_sleep_delay_time(0, ZORV_ENTER_SLEEP_DELAY);
        zv_autosleep_enable(ZV_ALLOW_SLEEP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(exBad, uint32_t(ZV_SLEEP_INVALID_PARAM));
    EXPECT_EQ(exOk, 0u);
    EXPECT_EQ(gRrcRel, (std::vector<std::pair<uint32_t, uint8_t>>{{20, 0}, {20, 1}})) << "2 x 10 s, both SIMs";
    ASSERT_EQ(passed.size(), std::size(checks));
    for (size_t i = 0; i < passed.size(); i++)
        EXPECT_EQ(passed[i], checks[i].pass) << checks[i].tau << " " << checks[i].act;
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(callsAfterFirst, 1u);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(callsAfterSecond, 1u) << "the values already in NV: nothing sent";
    EXPECT_EQ(bad, uint32_t(ZV_SLEEP_INVALID_PARAM));
    EXPECT_EQ(delay, 7);
    EXPECT_FALSE(delayZero);
}

// What the callback saw, kept outside the firmware run so that it can be checked afterwards.
struct PsmSeen {
    int calls = 0;
    zv_psm_timer_s timer = {};
    std::string thread;
};

void psmTimerCb(zv_psm_timer_s *timer, void *ctx)
{
    auto *seen = static_cast<PsmSeen *>(ctx);
    sim::HostAllocScope host;
    seen->calls++;
    // Copied, because nothing here lets the caller keep the pointer once the callback has
    // returned.
    seen->timer = *timer;
    // A null handle asks FreeRTOS for the running task's name, which shows on which thread the
    // answer was delivered.
    seen->thread = pcTaskGetName(nullptr);
}

// The network grants the PSM timers the module asked for at registration:
// none before PSM is asked, T3412 1 h and T3324 2 min after; a module
// without service gets a refusal, and bad arguments are refused at once.
TEST_F(ZvDevModem, NetworkGrantedPsmTimers)
{
    // One record for each request, so that the two answers can't overwrite each other or be
    // counted together.
    PsmSeen before, after;
    uint32_t rcBefore = 1, rcAfter = 1, rcNull = 0, rcSim = 0, rcNoService = 0;
    auto r = run([&] {
        zv_psm_timer_rsp_cb_s cb = {&before, psmTimerCb};
        rcBefore = zv_psm_get_timer_ex(0, &cb);
        // The answer comes on another thread, so the body has to wait before it changes cb for the
        // next request.
        osiThreadSleep(100);
        zv_psm_sleep_enable(0, true, "00100001", "00100010");
        cb.ctx = &after;
        rcAfter = zv_psm_get_timer_ex(0, &cb);
        osiThreadSleep(100);
        rcNull = zv_psm_get_timer_ex(0, nullptr);
        rcSim = zv_psm_get_timer_ex(1, &cb);
        // Set last, because the earlier requests need a registered module.
        world::setRegistration(0, world::Reg::Searching);
        rcNoService = zv_psm_get_timer_ex(0, &cb);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcBefore, 0u);
    EXPECT_EQ(before.calls, 1);
    EXPECT_TRUE(before.timer.is_valid);
    EXPECT_EQ(before.timer.periodic_TAU_time, 0u) << "no PSM asked, none granted";
    EXPECT_EQ(rcAfter, 0u);
    ASSERT_EQ(after.calls, 1);
    EXPECT_TRUE(after.timer.is_valid);
    EXPECT_EQ(after.timer.periodic_TAU_time, 3600u);
    EXPECT_EQ(after.timer.periodic_TAU_time_remain, 3600u);
    EXPECT_EQ(after.timer.active_time, 120u);
    EXPECT_EQ(after.timer.active_time_remain, 120u);
    EXPECT_EQ(after.thread, "ZUTIHandle");
    EXPECT_EQ(rcNull, uint32_t(ZV_SLEEP_INVALID_PARAM));
    EXPECT_EQ(rcSim, uint32_t(ZV_SLEEP_INVALID_PARAM));
    EXPECT_EQ(rcNoService, uint32_t(ZV_SLEEP_EXECUTE_FAIL));
}

// The hardware-watchdog switch drives the real watchdog: while it is on a
// second start is refused (it runs), and after it is off one succeeds.
TEST_F(ZvDevModem, WatchdogSwitch)
{
    // Holds the switch as read back, first on and then off.
    std::vector<int> states;
    uint32_t rcOn = 1, rcAgain = 1, rcOff = 1, rcNull = 0, rcFeedBad = 0;
    bool startWhileOn = true, startWhileOff = false;
    uint8_t logWhileOn = 9, logWhileOff = 9, feedFlag = 9;
    auto r = run([&] {
        uint8_t v = 9;
        rcOn = zv_dev_cfg_wdt(1);
        zv_dev_get_wdt_cfg(&v);
        states.push_back(v);
        logWhileOn = wdt_log_print;
        // The wanted state equals the current one, so zv_dev_cfg_wdt returns success without a
        // second start, which would have been refused.
        rcAgain = zv_dev_cfg_wdt(1);
        // A probe using the limits that zv_dev_cfg_wdt passes to the driver; false means that a
        // watchdog is already running.
        startWhileOn = drvWatchdogStart(20000, 4000);
        EXPECT_EQ(zv_dev_feed_wdt(), 0u);
        rcOff = zv_dev_cfg_wdt(0);
        zv_dev_get_wdt_cfg(&v);
        states.push_back(v);
        logWhileOff = wdt_log_print;
        startWhileOff = drvWatchdogStart(20000, 4000);
        // The probe before this succeeded and so started a watchdog, which must not keep running
        // behind the rest of the test.
        drvWatchdogStop();
        rcNull = zv_dev_get_wdt_cfg(nullptr);
        rcFeedBad = zv_dev_set_datatransmit_feed_wdt(2);
        zv_dev_set_datatransmit_feed_wdt(0);
        feedFlag = zv_dev_get_datatransmit_feed_wdt();
        // Puts the flag back to its default, since it is a global that later tests would see.
        zv_dev_set_datatransmit_feed_wdt(1);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcOn, 0u);
    EXPECT_EQ(rcAgain, 0u) << "no second start of a running watchdog";
    EXPECT_EQ(rcOff, 0u);
    EXPECT_EQ(states, (std::vector<int>{1, 0}));
    EXPECT_EQ(logWhileOn, 0);
    EXPECT_EQ(logWhileOff, 1);
    EXPECT_FALSE(startWhileOn) << "the switch started the watchdog";
    EXPECT_TRUE(startWhileOff) << "the switch stopped it";
    EXPECT_EQ(rcNull, uint32_t(ZV_DEV_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(rcFeedBad, uint32_t(ZV_DEV_INVALID_PARAM_ERR));
    EXPECT_EQ(feedFlag, 0);
}

// The crash-dump settings over a real dump file: its count and text read
// back within the caller's length, the three clean-ups, the limit on the
// maximum, and a thread dump written through the file system once saving is
// on.
TEST_F(ZvDevModem, CrashDumpSettings)
{
    struct Info {
        uint32_t rc;
        uint16_t count;
        int length;
        std::string text;
    };
    std::vector<Info> infos;
    uint32_t rcMax = 0, rcMaxOk = 1, rcNull = 0;
    off_t sizeAfterDel = -1;
    bool goneAfterBoth = false;
    uint16_t countAfterClean = 9;
    auto r = run([&] {
        // vfs_register gets the address of this object, so it must not vanish with the body's
        // stack.
        static memfs::Fs disk;
        memfs::init(&disk);
        vfs_ops_t ops = memfs::plainOps();
        ASSERT_EQ(vfs_register("/user", &ops, &disk), 0);
        // Builds the text from the returned length, because zv_dev_get_dump_info adds no
        // terminator to the buffer.
        auto info = [&](char *buf, int len) {
            zv_dump_info_t i = {0, buf, len};
            const uint32_t rc = zv_dev_get_dump_info(&i);
            sim::HostAllocScope host;
            infos.push_back({rc, i.current_dump_cnt, i.length, buf != nullptr ? std::string(buf, size_t(i.length)) : ""});
        };
        // Writes the file as readDumpCount expects it: two count bytes, low byte first, then the
        // text. 0x0105 is stored as 05 01, and its unequal bytes would expose a swapped order.
        auto writeDump = [](uint16_t count, const char *text) {
            // Must be the path in zv_dump_file_path, or the device functions would not find the
            // file.
            const int fd = vfs_open("/user/dump_file.txt", VFS_O_RDWR | VFS_O_CREAT | VFS_O_TRUNC);
            const uint8_t c[2] = {uint8_t(count), uint8_t(count >> 8)};
            vfs_write(fd, c, 2);
            vfs_write(fd, text, strlen(text));
            vfs_close(fd);
        };
        char buf[16] = {};
        info(nullptr, 0); // no file
        writeDump(0x0105, "abcdef");
        info(nullptr, 0);
        info(buf, 16);
        // The smaller of the buffer's 4 and the text's 6 bytes is read. buf still holds the
        // earlier "abcdef", so the returned length decides what is compared.
        info(buf, 4);
        // The fields in order are saving, deleting the file, cleaning the count and the maximum.
        zv_dump_config_t cfg = {false, true, false, 100};
        zv_dev_config_dump(&cfg); // cut to the count
        struct stat st = {};
        vfs_stat("/user/dump_file.txt", &st);
        sizeAfterDel = st.st_size;
        cfg = {false, false, true, 100};
        zv_dev_config_dump(&cfg); // zero the count
        countAfterClean = zv_current_dump_cnt;
        info(nullptr, 0);
        cfg = {false, true, true, 100};
        zv_dev_config_dump(&cfg); // delete it
        goneAfterBoth = vfs_stat("/user/dump_file.txt", &st) < 0;
        // One above the limit of 1000. The refusal comes before any setting is stored, so saving
        // stays off until the accepted call below.
        cfg = {true, false, false, 1001};
        rcMax = zv_dev_config_dump(&cfg);
        cfg = {true, false, false, 1000};
        rcMaxOk = zv_dev_config_dump(&cfg);
        rcNull = zv_dev_config_dump(nullptr);
        // Saving is on: the blue screen's thread dump reaches the file.
        osiShowThreadState();
        info(nullptr, 0);
        // Saving off also removes the dump's file functions, so that later dumps don't reach for
        // this test's file system.
        zv_dump_config_t off = {false, false, false, 100};
        zv_dev_config_dump(&off);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(infos.size(), 6u);
    EXPECT_EQ(infos[0].rc, uint32_t(ZV_DEV_HANDLE_INVALID_ERR));
    EXPECT_EQ(infos[0].count, 0);
    EXPECT_EQ(infos[1].rc, 0u);
    EXPECT_EQ(infos[1].count, 0x0105);
    EXPECT_EQ(infos[1].length, 6) << "the text's size, to size a buffer";
    EXPECT_EQ(infos[2].text, "abcdef");
    EXPECT_EQ(infos[3].text, "abcd") << "never more than the caller's length";
    // Only the two count bytes remain after the cut.
    EXPECT_EQ(sizeAfterDel, 2);
    EXPECT_EQ(countAfterClean, 0);
    EXPECT_EQ(infos[4].count, 0);
    EXPECT_TRUE(goneAfterBoth);
    EXPECT_EQ(rcMax, uint32_t(ZV_DEV_INVALID_PARAM_ERR));
    EXPECT_EQ(rcMaxOk, 0u);
    EXPECT_EQ(rcNull, uint32_t(ZV_DEV_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(infos[5].rc, 0u);
    EXPECT_EQ(infos[5].count, 1) << "the dump counted from the cleaned count";
    EXPECT_GT(infos[5].length, 0) << "the dump's text";
}

} // namespace
