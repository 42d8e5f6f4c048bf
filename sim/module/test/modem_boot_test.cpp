/* The modem's start in the whole start-up, on the virtual clock: a modem
 * that starts from its image releases "ZInit" at once; one that never
 * answers the release holds the start-up up for one second, no more, and
 * the AT port answers either way. The checks that guard the modem hold in
 * the booted firmware: the SIM lock the module's store holds reaches the
 * modem, and under secure boot an image whose signature does not verify is
 * never released. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app_start.h"
#include "drv_secure.h"
#include "osi_api.h"
#include "sim_efuse.h"
#include "sim_factory.h"
#include "sim_modem.h"
#include "sim_modem_image.h"
#include "sim_modem_world.h"
#include "sim_module.h"
#include "sim_uart.h"
#include "srv_simlock.h"

/* A start-up that stops in a fault resets the module, which boots again:
 * set, the run ends at the second boot instead, before its start-up. */
bool gEndAtSecondBoot = false;
unsigned gBoots = 0;

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (sim::factory::programming())
        return;
    if (gEndAtSecondBoot && ++gBoots > 1) {
        sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
        return;
    }
    osiAppStart();
}

namespace {

namespace world = sim::modem::world;

struct Seen {
    int64_t startupDoneMs = -1;
    bool released = false;
    bool initDoneEarly = false; /* 500 ms after the start-up */
    bool initDone = false;
    std::string atAnswer;
    /* The modem's start-up questions to this processor. */
    bool modemAsked = false;
    uint32_t lockStatus = ~0u;
    uint8_t cardAuth = 0;
};
Seen gSeen;

void probe(void *)
{
    osiThreadSleep(200);
    sim::uartInject(0, "AT\r", 3);
    osiThreadSleep(300);
    {
        sim::HostAllocScope host;
        gSeen.atAnswer = sim::uartTakeTx(0);
    }
    gSeen.initDoneEarly = zorv_init_done == ZORV_INIT_DONE_VALUE;
    osiThreadSleep(11000); /* past ZInit's longest wait */
    gSeen.initDone = zorv_init_done == ZORV_INIT_DONE_VALUE;
    sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
    osiThreadExit();
}

/* Waits for the modem's answers to its start-up questions (SMS store, two
 * IMEIs, default APNs, soft SIM, SIM lock) and notes what it was told. */
void lockProbe(void *)
{
    for (int waited = 0; waited < 5000 && world::apFacts().answers < 6; waited += 10)
        osiThreadSleep(10);
    world::ApFacts facts = world::apFacts();
    gSeen.modemAsked = facts.answers >= 6;
    gSeen.lockStatus = facts.lockStatus;
    gSeen.cardAuth = world::snapshot(0).authStatus;
    sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
    osiThreadExit();
}

using Probe = void (*)(void *);
Probe gProbe;

/* One run of the module on a fresh run folder whose efuse array holds what
 * `burn` programs; the module's result, and whether the modem left reset. */
struct ModuleRun {
    sim::module::ModuleResult result;
};

ModuleRun runOnce(bool silentModem, Probe probeWith, const std::function<void()> &burn)
{
    std::string dir = ::testing::TempDir() + "modem-boot-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string efuseBefore = sim::efuse::path();
    sim::efuse::setPath(dir + "/efuse.bin");
    if (burn)
        burn();
    gSeen = Seen();
    gProbe = probeWith;
    sim::modem::setBootSilent(silentModem);
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    options.console = false;
    options.limitMs = 60000;
    options.afterStartup = [](unsigned) {
        gSeen.startupDoneMs = osiUpTime();
        gSeen.released = sim::modem::released();
        osiThreadCreate("probe", gProbe, nullptr, 20, 8192, 4);
    };
    ModuleRun run;
    run.result = sim::module::runModule(options);
    sim::modem::setBootSilent(false);
    sim::efuse::setPath(efuseBefore);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(run.result.started);
    return run;
}

Seen boot(bool silentModem, Probe probeWith = probe, const std::function<void()> &burn = {})
{
    ModuleRun run = runOnce(silentModem, probeWith, burn);
    EXPECT_EQ(run.result.lastStop, sim::kernel::StopReason::PowerOff);
    return gSeen;
}

/* Both copies of an efuse word, as the chip's double-bit mode reads them. */
void burnWord(unsigned block, uint32_t bits)
{
    sim::efuse::burn(2 * block, bits);
    sim::efuse::burn(2 * block + 1, bits);
}

/* Before the modem, stage 3 gives a diag tool on the USB debug serial port a
 * second to open it (the run-mode check) only while USB is detected: with
 * the default charger detection and no host on the module's USB port there
 * is no VBUS, and no window. */
constexpr int64_t kDiagToolWindowMs = 0;

TEST(ModemBoot, StartingModemReleasesTheStartUp)
{
    Seen seen = boot(false);
    EXPECT_TRUE(seen.released);
    EXPECT_LT(seen.startupDoneMs, kDiagToolWindowMs + 1000) << "the start-up waited for a modem that runs";
    EXPECT_NE(seen.atAnswer.find("OK"), std::string::npos) << seen.atAnswer;
    EXPECT_TRUE(seen.initDoneEarly) << "ZInit waited out its time-out";
}

TEST(ModemBoot, SilentModemHoldsTheStartUpOneSecondAtMost)
{
    Seen seen = boot(true);
    EXPECT_FALSE(seen.released);
    EXPECT_GE(seen.startupDoneMs, kDiagToolWindowMs + 1000) << "the start-up waits for the modem's control register";
    EXPECT_LT(seen.startupDoneMs, kDiagToolWindowMs + 1500);
    EXPECT_NE(seen.atAnswer.find("OK"), std::string::npos) << "the AT port answers without the modem: "
                                                             << seen.atAnswer;
    EXPECT_FALSE(seen.initDoneEarly) << "without the modem's start ZInit waits";
    EXPECT_TRUE(seen.initDone) << "ZInit goes on after its time-out";
}

/* Start-up names the SIM-lock service to the modem services: a blank efuse
 * opens the module, an operator's key digest without lock data that
 * verifies keeps it locked, and the modem hears each. */
TEST(ModemBoot, TheStoresSimLockReachesTheModem)
{
    const struct {
        const char *what;
        std::function<void()> burn;
        uint32_t lockStatus;
        bool cardRefused;
    } cases[] = {
        {"never locked", {}, 0, false},
        {"locked, its data missing", [] { burnWord(SIMLOCK_EFUSE_KEY_BLOCK, 0x12345678); }, SIMLOCK_STATUS_ALL, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen = boot(false, lockProbe, c.burn);
        EXPECT_TRUE(seen.released);
        ASSERT_TRUE(seen.modemAsked) << "the modem's start-up questions were not all answered";
        EXPECT_EQ(seen.lockStatus, c.lockStatus);
        EXPECT_EQ(seen.cardAuth == world::kAuthNetworkPin, c.cardRefused) << int(seen.cardAuth);
    }
}

/* Start-up names the modem image's signature check: with secure boot on,
 * the factory's modem image (it carries no signature) is refused, the
 * start-up stops and the modem never leaves reset. */
TEST(ModemBoot, UnderSecureBootABadlySignedModemImageIsRefused)
{
    gEndAtSecondBoot = true;
    gBoots = 0;
    runOnce(false, lockProbe, [] { burnWord(DRV_EFUSE_SECURITY_BLOCK, 1u << 4 | 1u << 23); });
    gEndAtSecondBoot = false;
    EXPECT_EQ(gBoots, 2u) << "the first start-up did not stop";
    EXPECT_LT(gSeen.startupDoneMs, 0) << "the start-up went on past the refused image";
    EXPECT_FALSE(gSeen.modemAsked) << "the modem ran";
}

} // namespace
