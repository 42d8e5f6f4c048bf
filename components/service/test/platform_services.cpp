/* The platform services on the chip's models: the power key pressed on the
 * PMIC model reaches the keypad service and the power manager, the charger
 * is plugged on the model, the watchdog is read back from the PMIC's
 * registers, the RF words from the mailbox and the file system, and the
 * Bluetooth log relay copies a ring the test lays out in shared memory. */
#include <gtest/gtest.h>
#include <algorithm>

#include <string.h>

#include <vector>

#include "ats_cfw.h"
#include "drv_adc.h"
#include "drv_charger.h"
#include "drv_gpio.h"
#include "drv_md_ipc.h"
#include "drv_pmic_intr.h"
#include "fs_mount.h"
#include "hal_chip.h"
#include "hal_iomux.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "osi_panic.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_gpio.h"
#include "sim_harness.h"
#include "sim_iomux.h"
#include "sim_mailbox.h"
#include "sim_modem.h"
#include "sim_pmic.h"
#include "srv_bt_log.h"
#include "srv_kpd.h"
#include "srv_pm.h"
#include "srv_rf_param.h"
#include "srv_sim_detect.h"
#include "srv_usb.h"
#include "srv_wdt.h"
#include "vfs.h"
#include "zv_power.h"
#include "zv_sim.h"
#include "zv_usb.h"

/* Every raw trace record the relay sends: its flow id and length. */
extern "C" bool __real_osiTraceRawSend(unsigned flowid, unsigned tag, const void *data, unsigned len);

namespace {

struct RawRecord {
    unsigned flowid;
    unsigned words;
    uint32_t first;
};
std::vector<RawRecord> *gRaw = nullptr;

} // namespace

extern "C" bool __wrap_osiTraceRawSend(unsigned flowid, unsigned tag, const void *data, unsigned len)
{
    if (gRaw != nullptr && flowid == SRV_BT_LOG_FLOWID) {
        sim::HostAllocScope host;
        gRaw->push_back({flowid, len / 4, len >= 4 ? *static_cast<const uint32_t *>(data) : 0});
    }
    return __real_osiTraceRawSend(flowid, tag, data, len);
}

namespace {

/* The drivers stage 2 starts before the services. */
void startDrivers()
{
    zorv_drvGpioInit(0xffffffffu);
    drvPmicIntrInit();
    drvAdcInit();
    drvChargerInit();
    srvKpdInit();
}

/* Presses the key on the model for `ms` and lets the release through. */
void press(uint32_t ms)
{
    sim::pmicSetPowerKey(true);
    osiThreadSleep(ms);
    sim::pmicSetPowerKey(false);
    osiThreadSleep(100);
}

// ---- keypad service ----

struct KeyLog {
    std::vector<int> states;
};

void logKey(keyMap_t, keyState_t state, void *ctx)
{
    sim::HostAllocScope host;
    static_cast<KeyLog *>(ctx)->states.push_back(state);
}

void holdSemaphore(void *ctx) { osiSemaphoreAcquire(static_cast<osiSemaphore_t *>(ctx)); }

/* Events that pile up while the high-priority work queue is busy are
 * delivered in order; beyond 16 the oldest go, and what is delivered still
 * ends with the key's last state. */
TEST(KeypadService, QueuedEventsArriveOldestFirst)
{
    struct Case {
        int presses;
        size_t delivered;
    };
    const Case cases[] = {{2, 4}, {8, 16}, {9, 16}};
    for (const Case &c : cases) {
        KeyLog log;
        auto r = sim::runFirmware([&] {
            startDrivers();
            ASSERT_NE(srvKpdListen(KEY_MAP_POWER, logKey, &log), nullptr);
            osiSemaphore_t *gate = osiSemaphoreCreate(1, 0);
            osiWork_t *blocker = osiWorkCreate(holdSemaphore, nullptr, gate);
            osiWorkEnqueue(blocker, osiSysWorkQueueHighPriority());
            for (int i = 0; i < c.presses; i++)
                press(100);
            osiSemaphoreRelease(gate);
            osiThreadSleep(50);
        });
        ASSERT_TRUE(r.finished) << c.presses;
        ASSERT_EQ(log.states.size(), c.delivered) << c.presses;
        for (size_t i = 0; i < log.states.size(); i++) {
            EXPECT_EQ(log.states[i], i % 2 == 0 ? KEY_STATE_PRESS : KEY_STATE_RELEASE) << c.presses << " #" << i;
        }
    }
}

TEST(KeypadService, ListenersComeAndGo)
{
    KeyLog first, second;
    bool badId = false, nullBreak = true, broke = false, brokeTwice = true, brokeOtherTwice = true;
    auto r = sim::runFirmware([&] {
        badId = srvKpdListen(KEY_MAP_MAX_COUNT, logKey, &first) == nullptr;
        startDrivers();
        srvKpdLsn_t *a = srvKpdListen(KEY_MAP_POWER, logKey, &first);
        srvKpdLsn_t *b = srvKpdListen(KEY_MAP_POWER, logKey, &second);
        press(100);
        broke = srvKpdListenBreak(b);
        /* A listener broken twice (freed by the first break) is refused
         * without being read, and its key's other listener stays. */
        brokeOtherTwice = srvKpdListenBreak(b);
        press(100);
        nullBreak = srvKpdListenBreak(nullptr);
        srvKpdListenBreak(a);
        /* Without a listener the key's events are dropped. */
        press(100);
        brokeTwice = srvKpdListenBreak(a);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(badId);
    EXPECT_TRUE(broke);
    EXPECT_FALSE(nullBreak);
    EXPECT_FALSE(brokeTwice);
    EXPECT_FALSE(brokeOtherTwice);
    EXPECT_EQ(first.states.size(), 4u);
    EXPECT_EQ(second.states.size(), 2u);
}

// ---- power manager ----

struct PmLog {
    int powerOns = 0;
    int shutdowns = 0;
    int presses = 0;
    int releases = 0;
    int hotplugs = 0;
    bool lastAttach = false;
};
PmLog *gPm = nullptr;

void onPowerOn(void *ctx) { static_cast<PmLog *>(ctx)->powerOns++; }
void onShutdownKey() { gPm->shutdowns++; }
void onPress() { gPm->presses++; }
void onRelease() { gPm->releases++; }
void onHotplug(bool attached, void *ctx)
{
    auto *log = static_cast<PmLog *>(ctx);
    log->hotplugs++;
    log->lastAttach = attached;
}

/* The services as stage 2 starts them; the application's power-key settings
 * first (they are the open API's). */
void startPowerManager(PmLog *log, uint8_t workmode, bool chargeOnlyAllowed)
{
    gPm = log;
    zv_pwrkey_workmode = workmode;
    zv_pwrkey_shutdown_cb = onShutdownKey;
    zv_pwrkey_press_cb = onPress;
    zv_pwrkey_release_cb = onRelease;
    gSysnvPoffChargeEnable = chargeOnlyAllowed;
    startDrivers();
    ASSERT_TRUE(srvPmInit(onPowerOn, log));
    srvPmAddEvNotify(SRVPM_EV_CHR_HOTPLUG, onHotplug, log);
    srvPmRun();
}

/* A long press acts only at its release; a short one does nothing; work
 * mode 1 calls the application's callbacks and never powers down. */
TEST(PowerManager, PowerKeyInANormalStart)
{
    struct Case {
        const char *name;
        uint8_t workmode;
        uint32_t holdMs;
        int shutdownsWhileHeld, shutdowns, presses, releases;
        pm_state state;
    };
    const Case cases[] = {
        {"short press", 0, 1000, 0, 0, 0, 0, PM_POWER_ON},
        {"long press", 0, 3000, 0, 1, 0, 0, PM_POWER_ON},
        {"long press, work mode 1", 1, 3000, 0, 0, 1, 1, PM_POWER_OFF},
        {"short press, work mode 1", 1, 500, 0, 0, 1, 1, PM_POWER_ON},
    };
    for (const Case &c : cases) {
        PmLog log;
        int heldShutdowns = -1, powerOnsAtStart = -1;
        bool longBitWhileHeld = false;
        auto r = sim::runFirmware([&] {
            startPowerManager(&log, c.workmode, false);
            powerOnsAtStart = log.powerOns;
            sim::pmicSetPowerKey(true);
            osiThreadSleep(c.holdMs);
            heldShutdowns = log.shutdowns;
            longBitWhileHeld = (srvPmStatus() & SRVPM_STATUS_PK_LONG_PRESSED) != 0;
            sim::pmicSetPowerKey(false);
            osiThreadSleep(200);
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(powerOnsAtStart, 1) << c.name << ": a normal start powers on inside srvPmRun";
        EXPECT_EQ(log.powerOns, 1) << c.name;
        EXPECT_EQ(heldShutdowns, c.shutdownsWhileHeld) << c.name;
        EXPECT_EQ(longBitWhileHeld, c.holdMs >= 2500) << c.name;
        EXPECT_EQ(log.shutdowns, c.shutdowns) << c.name;
        EXPECT_EQ(log.presses, c.presses) << c.name;
        EXPECT_EQ(log.releases, c.releases) << c.name;
        EXPECT_EQ(srvPmState(), c.state) << c.name;
    }
}

/* A charge-only start (the charger alone powered the chip on) waits for the
 * key; unplugging powers down; in work mode 1 the states come and go but
 * stage 3 runs once. */
TEST(PowerManager, ChargeOnlyStart)
{
    struct Case {
        const char *name;
        uint8_t workmode;
        bool unplug;
        int powerOnsAtStart, powerOns, shutdowns;
    };
    const Case cases[] = {
        {"hold the key", 0, false, 0, 1, 0},
        {"unplug", 0, true, 0, 0, 1},
        {"work mode 1: on, off to charging, on again", 1, false, 0, 1, 0},
    };
    for (const Case &c : cases) {
        static PmLog log;
        static const Case *now;
        static int atStart;
        static pm_state afterHold, afterSecondCycle;
        log = PmLog{};
        now = &c;
        atStart = -1;
        afterHold = afterSecondCycle = PM_RUN_COUNT;
        sim::CycleOptions options;
        options.battery.powerOnSource = 0;
        options.battery.charger = true;
        sim::CycleResult r = sim::runCycles({[] {
                                                startPowerManager(&log, now->workmode, true);
                                                atStart = log.powerOns;
                                                if (now->unplug) {
                                                    sim::pmicSetCharger(false);
                                                    osiThreadSleep(500);
                                                    return;
                                                }
                                                sim::pmicSetPowerKey(true);
                                                osiThreadSleep(3000);
                                                afterHold = srvPmState();
                                                sim::pmicSetPowerKey(false);
                                                osiThreadSleep(200);
                                                if (now->workmode == 1) {
                                                    /* A long press back to charging, then on again. */
                                                    press(3000);
                                                    sim::pmicSetPowerKey(true);
                                                    osiThreadSleep(3000);
                                                    sim::pmicSetPowerKey(false);
                                                    osiThreadSleep(200);
                                                }
                                                afterSecondCycle = srvPmState();
                                            }},
                                            options);
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(atStart, c.powerOnsAtStart) << c.name;
        EXPECT_EQ(log.powerOns, c.powerOns) << c.name;
        EXPECT_EQ(log.shutdowns, c.shutdowns) << c.name;
        if (!c.unplug) {
            EXPECT_EQ(afterHold, PM_POWER_ON) << c.name << ": on while the key is still held";
            EXPECT_EQ(afterSecondCycle, PM_POWER_ON) << c.name;
        }
    }
}

/* Charger changes while powered on reach the event callbacks. */
TEST(PowerManager, ChargerPlugChangesReachTheListeners)
{
    PmLog log;
    bool attachedThen = false;
    int afterPlug = -1;
    auto r = sim::runFirmware([&] {
        startPowerManager(&log, 0, false);
        sim::pmicSetCharger(true);
        osiThreadSleep(500);
        afterPlug = log.hotplugs;
        attachedThen = log.lastAttach;
        sim::pmicSetCharger(false);
        osiThreadSleep(500);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(afterPlug, 1);
    EXPECT_TRUE(attachedThen);
    EXPECT_EQ(log.hotplugs, 2);
    EXPECT_FALSE(log.lastAttach);
}

// ---- USB service ----

std::vector<int> *gUsbPlugs = nullptr;

void onUsbPlug(ZV_USB_HOTPLUG_E state, void *)
{
    sim::HostAllocScope host;
    gUsbPlugs->push_back(int(state));
}

/* The USB service's start subscribes the maker's plug notifier: an
 * application's bound callback hears every plug and unplug of the USB
 * cable (the charger seen by the PMIC), and nothing once unbound. */
TEST(UsbService, PlugChangesReachTheBoundCallback)
{
    PmLog log;
    std::vector<int> plugs;
    gUsbPlugs = &plugs;
    size_t whileBound = 0;
    auto r = sim::runFirmware([&] {
        startPowerManager(&log, 0, false);
        ASSERT_TRUE(srvUsbInit());
        zv_usb_bind_hotplug_cb(onUsbPlug);
        sim::pmicSetCharger(true);
        osiThreadSleep(500);
        sim::pmicSetCharger(false);
        osiThreadSleep(500);
        whileBound = plugs.size();
        zv_usb_unbind_hotplug_cb();
        sim::pmicSetCharger(true);
        osiThreadSleep(500);
    });
    gUsbPlugs = nullptr;
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(whileBound, 2u);
    EXPECT_NE(plugs[0], int(ZV_USB_HOTPLUG_OUT)) << "plugged: in (enumerated or not)";
    EXPECT_EQ(plugs[1], int(ZV_USB_HOTPLUG_OUT));
    EXPECT_EQ(plugs.size(), 2u) << "an unbound callback is not called";
}

/* Without an application callback, a long press powers the module down
 * through the open API's orderly power-down. */
TEST(PowerManager, LongPressPowersTheChipDown)
{
    static PmLog log;
    log = PmLog{};
    sim::CycleResult r = sim::runCycles({[] {
        gPm = &log;
        zv_pwrkey_workmode = 0;
        startDrivers();
        ASSERT_TRUE(srvPmInit(onPowerOn, &log));
        srvPmRun();
        press(3000);
        osiThreadSleep(20000);
    }});
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
    EXPECT_EQ(log.powerOns, 1);
}

// ---- software watchdog ----

uint32_t watchdogLoadMs()
{
    uint32_t ticks = uint32_t(sim::pmicRegister(PMIC_WDG_LOAD_HIGH)) << 16 | sim::pmicRegister(PMIC_WDG_LOAD_LOW);
    return uint32_t(uint64_t(ticks) * 1000 / 32768);
}

bool watchdogOn() { return (sim::pmicRegister(PMIC_MODULE_EN0) & PMIC_MODULE_EN0_WDG) != 0; }

TEST(SoftWatchdog, LimitsAreCheckedAndKept)
{
    struct Case {
        uint32_t limit, feed;
        bool ok;
        uint32_t keptLimit;
    };
    const Case cases[] = {{5000, 10000, false, 20000}, {20000, 4000, true, 20000}, {4000, 4000, true, 4000}};
    for (const Case &c : cases) {
        bool ok = !c.ok;
        uint32_t kept = 0;
        auto r = sim::runFirmware([&] {
            ok = srvWdtInit(c.limit, c.feed);
            srvWdtLimits(&kept, nullptr);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(ok, c.ok) << c.limit << "/" << c.feed;
        EXPECT_EQ(kept, c.keptLimit) << c.limit << "/" << c.feed;
    }
}

/* Around a deep sleep the running watchdog takes the sleep's limit (a 20 s
 * limit would reset a module sleeping for a minute) and gets its own back
 * afterwards, or stays off when the blue screen does not reset through it. */
TEST(SoftWatchdog, DeepSleepRearmsTheLimit)
{
    for (bool resetsThroughWatchdog : {true, false}) {
        uint32_t running = 0, sleeping = 0, after = 0;
        bool onAfter = !resetsThroughWatchdog;
        auto r = sim::runFirmware([&] {
            gBsWatchdogReset = resetsThroughWatchdog;
            ASSERT_TRUE(srvWdtInit(20000, 4000));
            ASSERT_TRUE(srvWdtStart());
            running = watchdogLoadMs();
            srvWdtEnterDeepSleep(60000);
            sleeping = watchdogLoadMs();
            srvWdtExitDeepSleep();
            after = watchdogLoadMs();
            onAfter = watchdogOn();
            srvWdtStop();
        });
        ASSERT_TRUE(r.finished);
        EXPECT_NEAR(running, 20000u, 1u);
        EXPECT_NEAR(sleeping, 60000u, 1u);
        EXPECT_EQ(onAfter, resetsThroughWatchdog);
        if (resetsThroughWatchdog) {
            EXPECT_NEAR(after, 20000u, 1u);
        }
    }
}

// ---- RF parameters ----

class RfParam : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash());
    }
};

/* What the file holds decides what the modem gets; a report from the modem
 * is written back whole. */
TEST_F(RfParam, FileToModemAndBack)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> file; /* empty with `exists` false: no file */
        bool exists;
        uint32_t words[5];
    };
    std::vector<uint8_t> twenty;
    for (uint8_t i = 0; i < 20; i++)
        twenty.push_back(uint8_t(i + 1));
    const uint32_t none = 0xFFFFFFFFu;
    const Case cases[] = {
        {"missing", {}, false, {none, none, none, none, none}},
        {"empty", {}, true, {none, none, none, none, none}},
        {"whole", twenty, true, {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D, 0x14131211}},
        {"short", {1, 0, 0, 0, 2, 0, 0, 0}, true, {1, 2, 0, 0, 0}},
        {"too long", std::vector<uint8_t>(24, 7), true, {none, none, none, none, none}},
    };
    for (const Case &c : cases) {
        uint32_t sent[5] = {};
        uint8_t saved[24] = {};
        ssize_t savedSize = -1;
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(fsMountAll());
            vfs_mkdir("/modemnvm", 0);
            vfs_unlink(SRV_RF_PARAM_FILE);
            if (c.exists) {
                ASSERT_EQ(vfs_file_write(SRV_RF_PARAM_FILE, c.file.data(), c.file.size()), ssize_t(c.file.size()));
            }
            ipcInit();
            sim::modem::release();
            ASSERT_TRUE(svcRfParamInit());
            for (unsigned i = 0; i < 5; i++)
                sent[i] = sim::mailbox::mailWord(IPC_MAIL_RF_PARAM_FIRST + i);
            for (unsigned i = 0; i < 5; i++)
                sim::modem::setMailWord(IPC_MAIL_RF_PARAM_FIRST + i, 0xA0 + i);
            sim::modem::raiseApInterrupt(IPC_IRQ_RF_PARAM);
            osiThreadSleep(200);
            savedSize = vfs_sfile_read(SRV_RF_PARAM_FILE, saved, sizeof(saved));
        });
        ASSERT_TRUE(r.finished) << c.name;
        for (unsigned i = 0; i < 5; i++) {
            EXPECT_EQ(sent[i], c.words[i]) << c.name << " word " << i;
        }
        ASSERT_EQ(savedSize, 20) << c.name;
        for (unsigned i = 0; i < 5; i++) {
            EXPECT_EQ(saved[4 * i], 0xA0 + i) << c.name;
        }
    }
}

// ---- Bluetooth log relay ----

/* The ring and its control block in the controller's part of external RAM,
 * as the controller lays them out; each word holds its own index, so the records show where they
 * were cut. */
TEST(BtLogRelay, CopiesTheRingInChunks)
{
    struct Case {
        uint32_t rd, wr, size;
        std::vector<unsigned> chunks;
        uint32_t rdAfter;
    };
    const Case cases[] = {
        {0, 1000, 4096, {320, 320, 320, 40}, 1000},
        {4000, 4300, 4096, {96, 204}, 4300},           /* wraps at the ring's end */
        {100, 100 + 5000, 4096, {}, 100},             /* more than the ring: skipped */
        {7, 7, 4096, {}, 7},
        {0, 10, 0x400000, {}, 0}, /* a ring that would run past the end of RAM */
    };
    for (const Case &c : cases) {
        std::vector<RawRecord> raw;
        uint32_t rdAfter = 0;
        auto r = sim::runFirmware([&] {
            gRaw = &raw;
            ipcInit();
            sim::modem::release();
            /* The controller's own RAM, where its firmware keeps the ring. */
            auto *ctrl = reinterpret_cast<btLogCtrl_t *>(uintptr_t(CONFIG_BTFW_RAM_ADDRESS));
            auto *ring = reinterpret_cast<uint32_t *>(uintptr_t(CONFIG_BTFW_RAM_ADDRESS + 0x100));
            memset(ctrl, 0, sizeof *ctrl);
            const uint32_t words = c.size < 8192 ? c.size : 8192;
            for (uint32_t i = 0; i < words; i++)
                ring[i] = i;
            ctrl->buff_base_addr = uint32_t(uintptr_t(ring)) & 0xFFFFFF;
            ctrl->buff_size = c.size;
            ctrl->rd_index = c.rd;
            ctrl->wr_index = c.wr;
            ASSERT_TRUE(srvBtTraceInit());
            sim::modem::setMailWord(IPC_MAIL_BT_LOG, uint32_t(uintptr_t(ctrl)) & 0xFFFFFF);
            sim::modem::raiseApInterrupt(IPC_IRQ_BT_LOG);
            osiThreadSleep(100);
            rdAfter = ctrl->rd_index;
            gRaw = nullptr;
        });
        ASSERT_TRUE(r.finished);
        std::vector<unsigned> chunks;
        uint32_t expectFirst = c.rd % c.size;
        for (const RawRecord &rec : raw) {
            chunks.push_back(rec.words);
            EXPECT_EQ(rec.first, expectFirst);
            expectFirst = (expectFirst + rec.words) % c.size;
        }
        EXPECT_EQ(chunks, c.chunks) << c.rd << ".." << c.wr;
        EXPECT_EQ(rdAfter, c.rdAfter);
    }
}

// ---- SIM detection ----

struct SimReport {
    int id, state;
    int64_t atMs; /* after the line changed */
};
std::vector<SimReport> *gSimReports = nullptr;
int64_t gLineChangedMs = 0;

void onSimDetect(uint8_t id, bool connected)
{
    sim::HostAllocScope host;
    gSimReports->push_back({id, connected ? 1 : 0, osiUpTime() - gLineChangedMs});
}

constexpr unsigned kSimPin = 12;

void simLine(bool level)
{
    gLineChangedMs = osiUpTime();
    sim::gpio::drive(kSimPin, level);
}

/* A card that pulls the detect line low (volt-trigger mode 0): insertion is
 * reported after 400 ms; removal after the debounce settings' checks, at
 * once with count 0, with 0x10 when the AT side already lost the card, and
 * not at all when the line comes back at a check. */
TEST(SimDetect, InsertionAndRemovalAreDebounced)
{
    struct Case {
        const char *name;
        uint32_t count, interval;
        bool atKnowsCard;
        uint32_t backAfterMs; /* 0: the card stays out */
        std::vector<std::pair<int, int>> removal; /* reports after the removal */
        int64_t earliestMs, latestMs;             /* of the first removal report */
    };
    const Case cases[] = {
        {"three checks", 3, 100, true, 0, {{1, 0}}, 290, 420},
        {"at once", 0, 100, true, 0, {{1, 0}}, 0, 60},
        {"line back at a check", 3, 100, true, 150, {}, 0, 0},
        {"the AT side lost it", 3, 100, false, 0, {{1 | SRV_SIM_DETECT_AT_DROPPED, 0}}, 90, 220},
    };
    for (const Case &c : cases) {
        std::vector<SimReport> inserted, removed;
        bool registered = false;
        auto r = sim::runFirmware([&] {
            gSysnvSimVoltTrigMode = false;
            gSysnvSimHotPlug = true;
            gAtCfwCtx.init_status[0] = 1;
            zv_sim_hotplug_debounce_cfg_s cfg = {c.count, c.interval};
            zv_sim_set_debounce_cfg(&cfg);
            zorv_drvGpioInit(0xffffffffu);
            sim::gpio::drive(kSimPin, true); /* no card: the pull-up holds it high */
            registered = srvSimDetectRegister(1, kSimPin, onSimDetect);
            gSimReports = &inserted;
            simLine(false);
            osiThreadSleep(1000);
            gAtCfwCtx.init_status[0] = c.atKnowsCard ? 1 : 0;
            gSimReports = &removed;
            simLine(true);
            if (c.backAfterMs != 0) {
                osiThreadSleep(c.backAfterMs);
                sim::gpio::drive(kSimPin, false);
            }
            osiThreadSleep(3000);
            gSimReports = nullptr;
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_TRUE(registered) << c.name;
        ASSERT_EQ(inserted.size(), 1u) << c.name;
        EXPECT_EQ(inserted[0].id, 1) << c.name;
        EXPECT_EQ(inserted[0].state, 1) << c.name;
        EXPECT_GE(inserted[0].atMs, 400) << c.name;
        EXPECT_LT(inserted[0].atMs, 500) << c.name;
        std::vector<std::pair<int, int>> got;
        for (const SimReport &rep : removed)
            got.push_back({rep.id, rep.state});
        EXPECT_EQ(got, c.removal) << c.name;
        if (!removed.empty()) {
            EXPECT_GE(removed[0].atMs, c.earliestMs) << c.name;
            EXPECT_LE(removed[0].atMs, c.latestMs) << c.name;
        }
    }
}

/* Each SIM's holder as the SIM family sets it up: a card that pulls the
 * line low (level 0) gets the pad's pull-up, a card that drives it high
 * (level 1) no pull; and each line is judged by its own SIM's level, not by
 * the level of the SIM set up last. */
TEST(SimDetect, PullAndInsertedLevelPerSim)
{
    constexpr unsigned kPins[2] = {12, 13}; /* pads 13 and 14 carry them */
    constexpr uint32_t kPullBits = IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP | IOMUX_PAD_PULL_DN;
    constexpr uint32_t kPullUp = IOMUX_PAD_PULL_FRC | IOMUX_PAD_PULL_UP, kNoPull = IOMUX_PAD_PULL_FRC;
    struct Case {
        uint8_t level[2]; /* inserted level of SIM 1 and SIM 2 */
    };
    const Case cases[] = {{{0, 1}}, {{1, 0}}, {{0, 0}}, {{1, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "levels " << int(c.level[0]) << "," << int(c.level[1]));
        std::vector<SimReport> reports;
        uint32_t pads[2] = {};
        uint32_t setup[2] = {1, 1};
        bool registered[2] = {};
        auto r = sim::runFirmware([&] {
            zv_sim_hotplug_debounce_cfg_s cfg = {0, 0};
            zv_sim_set_debounce_cfg(&cfg);
            zorv_drvGpioInit(0xffffffffu);
            for (int n = 0; n < 2; n++) {
                sim::gpio::drive(kPins[n], c.level[n] == 0); /* no card yet */
                zv_sim_hotplug_gpio_s line = {uint8_t(kPins[n]), c.level[n]};
                setup[n] = zv_sim_set_hotplug(uint8_t(n), ZV_SIM_HOTPLUG_ENABLE, &line);
                pads[n] = sim::iomux::reg(REG_IOMUX_BASE + 4 * kPins[n]);
                /* The reports come here rather than to the AT side. */
                gSysnvSimHotPlug = true;
                registered[n] = srvSimDetectRegister(n + 1, int(kPins[n]), onSimDetect);
            }
            gSimReports = &reports;
            gLineChangedMs = osiUpTime();
            sim::gpio::drive(kPins[0], c.level[0] != 0);
            sim::gpio::drive(kPins[1], c.level[1] != 0);
            osiThreadSleep(1000);
            gSimReports = nullptr;
        });
        ASSERT_TRUE(r.finished);
        std::vector<std::pair<int, int>> got;
        for (const SimReport &rep : reports)
            got.push_back({rep.id, rep.state});
        std::sort(got.begin(), got.end());
        for (int n = 0; n < 2; n++) {
            EXPECT_EQ(setup[n], 0u) << "SIM " << n;
            EXPECT_TRUE(registered[n]) << "SIM " << n;
            EXPECT_EQ(pads[n] & kPullBits, c.level[n] == 0 ? kPullUp : kNoPull) << "SIM " << n;
        }
        EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}})) << "both cards inserted, none removed";
    }
}

TEST(SimDetect, OnlySimsOneAndTwo)
{
    bool zero = true, three = true, switchUnregistered = true;
    auto r = sim::runFirmware([&] {
        zorv_drvGpioInit(0xffffffffu);
        zero = srvSimDetectRegister(0, kSimPin, onSimDetect);
        three = srvSimDetectRegister(3, kSimPin, onSimDetect);
        switchUnregistered = srvSimDetectSwitch(2, true);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(zero);
    EXPECT_FALSE(three);
    EXPECT_FALSE(switchUnregistered);
}

} // namespace
