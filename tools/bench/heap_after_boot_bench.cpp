// Benchmark (label bench, outside the default run): the two halves of the
// chip's RAM budget side by side.
//  * Static RAM: the external-RAM window of the chip link (data, zeroed data
//    and RAM code between the MMU tables and the heap), as the target build's
//    link report gives it (build-target/firmware.elf.sizes.txt, which
//    ./test.sh builds; FW_TARGET_BUILD names another target build folder).
//  * The default heap in use once the virtual module has booted with every
//    subsystem started and has settled (the modem registered, the start-up's
//    deferred work done), against the heap the chip has.
// What leaves the window for the heap shows in both. The figures are
// printed against their goals; they are figures to watch, not verdicts: the
// checks only guard against a run that measured nothing.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app_start.h"
#include "osi_api.h"
#include "osi_mem.h"
#include "sim_boot_stage.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "sim_module.h"
#include "sim_source_dir.h"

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
/* The goals: heap in use after boot, static RAM window used by the link. */
constexpr unsigned kGoalPercent = 25;
constexpr unsigned kStaticGoalPercent = 90;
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

struct StaticWindow {
    bool found = false;
    unsigned long used = 0, size = 0;
    std::string largest; /* the report's list of the largest objects */
};

/* The external-RAM window line of the target link's report and the list of
 * largest objects that follows it. */
StaticWindow readLinkReport(const std::string &path)
{
    StaticWindow w;
    std::ifstream report(path);
    const std::regex windowLine(R"(^External-RAM window: ([0-9]+) of ([0-9]+) bytes)");
    std::string line;
    std::smatch m;
    while (std::getline(report, line)) {
        if (!w.found && std::regex_search(line, m, windowLine)) {
            w.found = true;
            w.used = std::stoul(m[1]);
            w.size = std::stoul(m[2]);
        } else if (w.found && line.rfind("    ", 0) == 0) {
            w.largest += line + "\n";
        }
    }
    return w;
}

std::string targetBuildDir()
{
    const char *dir = getenv("FW_TARGET_BUILD");
    return dir != nullptr && *dir != '\0' ? dir : std::string(simSourceDir()) + "/build-target";
}

TEST(RamBench, StaticWindowOfTheChipLink)
{
    const std::string path = targetBuildDir() + "/firmware.elf.sizes.txt";
    StaticWindow w = readLinkReport(path);
    ASSERT_TRUE(w.found && w.size > 0) << "no external-RAM window in " << path
                                       << " (./test.sh, or the target build of tools/target-build, links it)";
    printf("static RAM of the chip link: %lu of %lu bytes (%.1f %%; goal <= %u %%, %lu bytes)\n", w.used, w.size,
           100.0 * double(w.used) / double(w.size), kStaticGoalPercent, w.size * kStaticGoalPercent / 100);
    printf("largest objects in the window:\n%s", w.largest.c_str());
    RecordProperty("static_ram_bytes", std::to_string(w.used));
    RecordProperty("static_ram_percent", std::to_string(100.0 * double(w.used) / double(w.size)));
}

TEST(RamBench, HeapInUseAfterABootWithEverySubsystemStarted)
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
