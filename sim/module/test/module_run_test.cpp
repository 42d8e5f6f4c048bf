/* The virtual module's life in one process, on the virtual clock: the flash
 * image files of a run directory, their factory programming on the first
 * run, and a new boot when the firmware resets the chip. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_start.h"
#include "drv_serial.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_module.h"
#include "sim_usb.h"
#include "vfs.h"

/* This program runs the system start-up, as the virtual module does. */
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    // The kernel's timer task calls this hook when the scheduler starts, so the check keeps the
    // application start-up out of a run in which the flash is being programmed.
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

// Gives a path at which nothing exists: the process id separates test programs running at the same
// time, and remove_all clears what an earlier process with the same id left. The directory itself
// is not created here.
std::string freshRunDir(const char *name)
{
    std::string dir = ::testing::TempDir() + "appstart-module-" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    return dir;
}

sim::module::ModuleOptions virtualOptions(const std::string &dir)
{
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Virtual;
    options.console = false;
    options.limitMs = 120000;
    return options;
}

// sizeof(kNote) counts the terminating zero, so 24 characters make 25 bytes. The zero goes into
// the file too, and the text read back is a complete C string.
constexpr char kNote[] = "written before the reset";
constexpr const char *kNotePath = "/user/note.txt";

/* What the boots saw, kept in host memory. */
struct Seen {
    // The counts start at -1, a value no check expects, so a callback that did not run fails the
    // test instead of passing on leftovers.
    ssize_t written = -1;
    ssize_t readBack = -1;
    char text[64] = {};
    bool nvmIsDirectory = false;
};
// The callbacks capture nothing and report through this object; a test that uses it must reset it
// before its run.
Seen gSeen;

// Stops the simulated kernel directly, which runModule reports as PowerOff; a shutdown through
// osiShutdown is reported as PowerDown instead.
void powerOff() { sim::kernel::requestStop(sim::kernel::StopReason::PowerOff); }

TEST(ModuleRun, ResetBootsAgainAndTheFlashKeepsItsFiles)
{
    std::string dir = freshRunDir("reset");
    gSeen = Seen{};
    sim::module::ModuleOptions options = virtualOptions(dir);
    // The boot number tells the two passes apart: boot 0 writes and resets, boot 1 reads and
    // powers off. Without the branch the module would reset again on every boot.
    options.afterStartup = [](unsigned boot) {
        if (boot == 0) {
            gSeen.written = vfs_file_write(kNotePath, kNote, sizeof(kNote));
            osiShutdown(OSI_SHUTDOWN_RESET);
        } else {
            gSeen.readBack = vfs_file_read(kNotePath, gSeen.text, sizeof(gSeen.text));
            powerOff();
        }
    };
    sim::module::ModuleResult result = sim::module::runModule(options);

    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.flashCreated);
    EXPECT_EQ(result.boots, 2u);
    EXPECT_EQ(result.lastStop, sim::kernel::StopReason::PowerOff);
    EXPECT_EQ(gSeen.written, ssize_t(sizeof(kNote)));
    EXPECT_EQ(gSeen.readBack, ssize_t(sizeof(kNote)));
    EXPECT_STREQ(gSeen.text, kNote);
    EXPECT_TRUE(std::filesystem::exists(sim::module::internalFlashImage(dir)));
    // No image may be left under the ".new" name beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(sim::module::internalFlashImage(dir) + ".new"));
    std::filesystem::remove_all(dir);
}

TEST(ModuleRun, ASecondRunUsesTheImageOfTheFirst)
{
    std::string dir = freshRunDir("again");
    gSeen = Seen{};
    sim::module::ModuleOptions first = virtualOptions(dir);
    first.afterStartup = [](unsigned) {
        gSeen.written = vfs_file_write(kNotePath, kNote, sizeof(kNote));
        powerOff();
    };
    sim::module::ModuleResult one = sim::module::runModule(first);

    // Takes the same dir again; another call to freshRunDir would delete the image this run has to
    // find.
    sim::module::ModuleOptions second = virtualOptions(dir);
    second.afterStartup = [](unsigned) {
        gSeen.readBack = vfs_file_read(kNotePath, gSeen.text, sizeof(gSeen.text));
        struct stat st;
        // The order matters: st is filled in only when vfs_stat returns 0, so st_mode is read
        // after that check.
        gSeen.nvmIsDirectory = vfs_stat("/nvm", &st) == 0 && S_ISDIR(st.st_mode);
        powerOff();
    };
    sim::module::ModuleResult two = sim::module::runModule(second);

    EXPECT_TRUE(one.flashCreated);
    EXPECT_FALSE(two.flashCreated);
    EXPECT_EQ(one.boots, 1u);
    EXPECT_EQ(two.boots, 1u);
    EXPECT_EQ(gSeen.readBack, ssize_t(sizeof(kNote)));
    EXPECT_STREQ(gSeen.text, kNote);
    EXPECT_TRUE(gSeen.nvmIsDirectory);
    std::filesystem::remove_all(dir);
}

/* The saved work mode (5 by default) builds ECM with the serial functions.
 * The default detection is the charger's: the controller comes up on the
 * bus only once a host's cable raises VBUS (the usbredir bridge then
 * announces the device on run/usb), and leaves it when the cable goes. */
struct UsbSeen {
    int mode = -1;
    uint32_t firstFunction = 0;
    unsigned functions = 0;
    // The flags start as the opposite of what is expected, so a sample that was not taken shows up
    // as a failure.
    bool attachedWithoutCable = true;
    bool attached = false;
    bool attachedAfterUnplug = true;
    int stateAfterUnplug = -1;
};
UsbSeen gUsbSeen;

TEST(ModuleRun, TheDefaultWorkModeBringsUpTheUsbNetworkComposition)
{
    std::string dir = freshRunDir("usb");
    gUsbSeen = UsbSeen{};
    sim::module::ModuleOptions options = virtualOptions(dir);
    options.afterStartup = [](unsigned) {
        // Gives the started system a second of virtual time, so that finding no controller on the
        // bus is not merely a matter of looking too early.
        osiThreadSleep(1000);
        gUsbSeen.attachedWithoutCable = sim::usb::attached();
        sim::usb::plugHost();
        osiThreadSleep(1000); /* the VBUS debounce */
        gUsbSeen.mode = drvUsbCurrentMode();
        cops_t *c = drvUsbComposite();
        // A missing composition gives name 0 and count 0, which fail the checks below instead of
        // crashing the run.
        gUsbSeen.firstFunction = c != nullptr && c->funcs != nullptr ? c->funcs->name : 0;
        gUsbSeen.functions = c != nullptr ? c->n_func : 0;
        gUsbSeen.attached = sim::usb::attached();
        sim::usb::unplugHost();
        osiThreadSleep(200);
        gUsbSeen.attachedAfterUnplug = sim::usb::attached();
        gUsbSeen.stateAfterUnplug = drvUsbState();
        powerOff();
    };
    sim::module::runModule(options);
    // Repeats the unplug for a run that ended before its callback got that far; the next test then
    // starts without a cable.
    sim::usb::unplugHost();
    EXPECT_EQ(gUsbSeen.mode, DRV_USB_ECM_AND_SERIALS);
    EXPECT_EQ(gUsbSeen.firstFunction, DRV_SERIAL_NAME('F', 'E', 'C', 'M'));
    // The network function, checked above to be the first, and seven more.
    EXPECT_EQ(gUsbSeen.functions, 8u);
    EXPECT_FALSE(gUsbSeen.attachedWithoutCable) << "no VBUS, no controller";
    EXPECT_TRUE(gUsbSeen.attached);
    EXPECT_FALSE(gUsbSeen.attachedAfterUnplug);
    EXPECT_EQ(gUsbSeen.stateAfterUnplug, DRV_USB_IDLE);
    std::filesystem::remove_all(dir);
}

TEST(ModuleRun, PowerOffEndsTheRun)
{
    std::string dir = freshRunDir("off");
    sim::module::ModuleOptions options = virtualOptions(dir);
    options.afterStartup = [](unsigned) { osiShutdown(OSI_SHUTDOWN_POWER_OFF); };
    sim::module::ModuleResult result = sim::module::runModule(options);
    EXPECT_EQ(result.boots, 1u);
    EXPECT_EQ(result.lastStop, sim::kernel::StopReason::PowerDown);
    std::filesystem::remove_all(dir);
}

TEST(ModuleRun, AnUnusableRunDirectoryIsRefused)
{
    // The path is free, so a plain file can be put where the run directory would have to be.
    std::string file = freshRunDir("file");
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    sim::module::ModuleOptions options = virtualOptions(file);
    sim::module::ModuleResult result = sim::module::runModule(options);
    EXPECT_FALSE(result.started);
    // The refusal comes before the first boot, which is why no afterStartup is set.
    EXPECT_EQ(result.boots, 0u);
    std::filesystem::remove(file);
}

} // namespace
