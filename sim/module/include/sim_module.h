/* The virtual module's life: its flash kept in image files under the run
 * directory (programmed as the factory leaves it when they are new), then
 * boot after boot as the hardware goes: a reset boots again at once, a
 * power-down boots again at the PMIC's wake-up (PSM timer or RTC alarm), a
 * power-off, panic or stop request ends the run.
 *
 * The program decides what its start-up hook runs (see sim_factory.h); the
 * virtual module runs the system start-up. */
#ifndef SIM_MODULE_H
#define SIM_MODULE_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "sim_factory.h"

#include "sim_chip.h"
#include "sim_kernel.h"

namespace sim::module {

/* Image files of the two flashes under a run directory. */
std::string internalFlashImage(const std::string &runDir);
std::string externalFlashImage(const std::string &runDir);
std::string sdCardImage(const std::string &runDir);

struct ModuleOptions {
    std::string runDir = "run";
    /* Paced: virtual time paced to the wall clock (see sim_chip.h). */
    ClockMode clock = ClockMode::Paced;
    /* Text trace records shown on standard output: those of consoleLevel
     * and the levels above it (OSI_LOG_LEVEL_ERROR 1 .. OSI_LOG_LEVEL_VERBOSE
     * 5); the stream file keeps every record. */
    bool console = true;
    unsigned consoleLevel = 3; /* information, warnings and errors */
    /* Power off once the first boot's start-up has run. */
    bool exitAfterBoot = false;
    /* Per boot, on the kernel's timer task right after the start-up (boot
     * counts from 0). */
    std::function<void(unsigned boot)> afterStartup;
    /* Set from anywhere (a signal handler too): power off and end. */
    const std::atomic<bool> *quit = nullptr;
    /* Virtual clock: a boot ends (TimeLimit) once its up-time passes this. */
    uint64_t limitMs = 0;
    /* Serves the three UARTs on pseudo-terminals linked as <run dir>/uart1..3
     * for the whole run (across boots); the links go at the end. */
    bool servePorts = false;
    /* With servePorts: UART3 is wired to the GNSS receiver model (sim_gnss.h)
     * instead of a pseudo-terminal link; its boot loader's images land in
     * <run dir>/gnss-images. The control socket's "gnss" command drives it. */
    bool gnssReceiver = false;
    /* Serves the control socket <run dir>/control for the whole run (see
     * docs/user-guide.md). */
    bool controlSocket = false;
    /* Serves the USB port as a usbredir device on the Unix socket
     * <run dir>/usb for the whole run (see docs/user-guide.md). */
    bool usbSocket = false;
    /* The trace stream leaves by the debug-host port (<run dir>/dhost) as
     * the trace-device setting 1 would have it, instead of going to
     * <run dir>/trace.bin and the console. A setting stored on the module
     * still wins. */
    bool traceOnDebugHost = false;
    /* The pacing test's stall injector (see busSetHostStalls), switched on
     * once the flash is set up: the factory's programming and a modem build
     * update are the download tool's work, not the firmware's. */
    /* The board's SD card over <run dir>/sd.img (made on the first start,
     * formatted with mkfs.fat when that is installed). */
    bool sdCard = false;
    /* The reset-mode word the PMIC holds at the first power-on: 0 a normal
     * start, 0x434c ("CL") the calibration mode the factory's PC tool asks
     * for. */
    uint16_t bootModeWord = 0;
    /* The IMEIs and serial number the factory writes into a new flash image
     * (a flash programmed earlier keeps its own); empty fields are derived
     * from the run folder's path (sim::factory::derivedIdentity), so two
     * modules on one host differ. */
    factory::Identity identity;
    /* The application image a new flash image is programmed with (empty:
     * the factory's default). A flash programmed earlier keeps its own; the
     * module says so when this one is not the image it holds. */
    std::string appImage;
    unsigned hostStallOneIn = 0;
    unsigned hostStallMaxUs = 0;
    uint32_t hostStallSeed = 1;
};

struct ModuleResult {
    bool started = false;      /* the flash images could be set up */
    bool flashCreated = false; /* a new internal flash image was programmed */
    unsigned boots = 0;
    kernel::StopReason lastStop = kernel::StopReason::None;
};

/* Runs the module until a boot ends for good. Prints what happens between
 * boots on standard output ("virtual module: ..."). */
ModuleResult runModule(const ModuleOptions &options);

/* The battery taken out and put back (control socket "power cut"): the
 * running boot ends where it stands, without any shutdown of the firmware,
 * the PMIC starts afresh and the module powers on again. */
void requestPowerCut();

/* "power off", "panic", ... */
const char *stopReasonText(kernel::StopReason reason);

} // namespace sim::module

#endif
