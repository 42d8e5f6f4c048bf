// Benchmark (label bench, outside the default run): the default heap in use
// once the virtual module has booted with every subsystem started and has
// settled (the modem registered, the start-up's deferred work done), against
// the heap the chip has. Static RAM is bounded by the link (the external-RAM
// window of build-target/firmware.elf.sizes.txt); this is the other half of
// the memory budget. The figures are printed; the goal is a figure to watch,
// not a verdict: the check only guards against a run that measured nothing.

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_start.h"
#include "osi_api.h"
#include "osi_mem.h"
#include "sim_boot_stage.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "sim_module.h"

/* The system start-up, as the virtual module runs it. */
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming()) {
        sim::bootstage::installPendingUpdate();
        osiAppStart();
    }
}

namespace {

/* The chip's heap: all external RAM from the end of the zeroed data to the
 * application image's window (the host build's area differs by the size of
 * its own static data). */
constexpr uint32_t kChipHeapBytes = 5133152;
/* The goal at the end of the development wave. */
constexpr unsigned kGoalPercent = 60;
/* Virtual time the module runs after its start-up before the heap is read. */
constexpr uint32_t kSettleMs = 30000;

struct Figures {
    bool measured = false;
    uint32_t size = 0, avail = 0, largest = 0;
    int threads = 0;
};
Figures gFigures;

void measure(void *)
{
    osiThreadSleep(kSettleMs);
    osiMemPoolStat_t st = {};
    if (osiMemPoolStat(gOsiDefaultHeap, &st)) {
        gFigures.size = st.size;
        gFigures.avail = st.avail_size;
        gFigures.largest = st.max_block_size;
        osiThreadStatus_t status[64];
        gFigures.threads = osiThreadGetAllStatus(status, 64);
        gFigures.measured = true;
    }
    sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
    osiThreadExit();
}

TEST(HeapBench, InUseAfterABootWithEverySubsystemStarted)
{
    std::string dir = ::testing::TempDir() + "heap-bench-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    gFigures = Figures{};
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    options.console = false;
    options.sdCard = true;
    options.limitMs = kSettleMs + 60000;
    options.afterStartup = [](unsigned boot) {
        if (boot == 0)
            osiThreadCreate("heapbench", measure, nullptr, OSI_PRIORITY_NORMAL, 4096, 0);
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(gFigures.measured) << "the heap was not read";
    EXPECT_EQ(result.lastStop, sim::kernel::StopReason::PowerOff);
    const Figures &f = gFigures;
    const uint32_t used = f.size - f.avail;
    const double percent = 100.0 * used / kChipHeapBytes;
    printf("heap in use after boot: %u of %u bytes (%.1f %%; goal <= %u %%)\n", unsigned(used),
           unsigned(kChipHeapBytes), percent, kGoalPercent);
    printf("heap area of this build: %u bytes; free %u bytes, largest free block %u bytes; %d threads\n",
           unsigned(f.size), unsigned(f.avail), unsigned(f.largest), f.threads);
    RecordProperty("heap_in_use_bytes", std::to_string(used));
    RecordProperty("heap_in_use_percent", std::to_string(percent));
}

} // namespace
