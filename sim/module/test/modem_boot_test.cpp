/* The modem's start in the whole start-up, on the virtual clock: a modem
 * that starts from its image releases "ZInit" at once; one that never
 * answers the release holds the start-up up for one second, no more, and
 * the AT port answers either way. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_start.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_modem.h"
#include "sim_modem_image.h"
#include "sim_module.h"
#include "sim_uart.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

struct Seen {
    int64_t startupDoneMs = -1;
    bool released = false;
    bool initDoneEarly = false; /* 500 ms after the start-up */
    bool initDone = false;
    std::string atAnswer;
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

Seen boot(bool silentModem)
{
    std::string dir = ::testing::TempDir() + "modem-boot-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    gSeen = Seen();
    sim::modem::setBootSilent(silentModem);
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    options.console = false;
    options.limitMs = 60000;
    options.afterStartup = [](unsigned) {
        gSeen.startupDoneMs = osiUpTime();
        gSeen.released = sim::modem::released();
        osiThreadCreate("probe", probe, nullptr, 20, 8192, 4);
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    sim::modem::setBootSilent(false);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.lastStop, sim::kernel::StopReason::PowerOff);
    return gSeen;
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

} // namespace
