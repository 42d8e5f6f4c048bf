/* The virtual module: the firmware booted on the simulated chip through
 * every start-up stage, on paced virtual time (sim_chip.h), with its flash
 * in image files under the run directory (created and programmed as the
 * factory leaves them on the first run), its console on standard output and its trace
 * stream in <run dir>/trace.bin (tools/tracedec decodes it), and its UARTs
 * on pseudo-terminals linked as <run dir>/uart1..uart3. A reset asked for by
 * the firmware boots it again. */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "app_start.h"
#include "sim_boot_stage.h"
#include "sim_factory.h"
#include "sim_module.h"
#include "sim_wcn.h"

namespace {

std::atomic<bool> gQuit{false};

/* SIGINT and SIGTERM are blocked in every thread (the mask is inherited by
 * the simulator's threads created later) and taken by one waiter thread, so
 * that a signal never interrupts a firmware or model thread in the middle of
 * its work; the module's main loop sees the request within 50 ms. */
void catchStopSignals()
{
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        gQuit = true;
    }).detach();
}

bool parseClock(const char *text, sim::ClockMode *mode)
{
    if (strcmp(text, "paced") == 0)
        *mode = sim::ClockMode::Paced;
    else if (strcmp(text, "real") == 0)
        *mode = sim::ClockMode::Real;
    else
        return false;
    return true;
}

/* A test of the pacing: the host deschedules the firmware right after about
 * one register read in ONE_IN, for up to MAX_US microseconds. */
bool parseStalls(const char *text, sim::module::ModuleOptions *options)
{
    unsigned oneIn = 0, maxUs = 0, seed = 1;
    int n = sscanf(text, "%u:%u:%u", &oneIn, &maxUs, &seed);
    if (n < 2 || oneIn == 0 || maxUs == 0)
        return false;
    options->hostStallOneIn = oneIn;
    options->hostStallMaxUs = maxUs;
    options->hostStallSeed = seed;
    return true;
}

/* --imei IMEI[,IMEI2]: the IMEIs of the SIM slots, 15 digits with their
 * check digit or 14 without it. */
bool parseImeis(const char *text, sim::module::ModuleOptions *options)
{
    std::string list = text;
    for (unsigned slot = 0; slot < sim::factory::kImeiSlots && !list.empty(); slot++) {
        size_t comma = list.find(',');
        std::string one = list.substr(0, comma);
        if (!sim::factory::parseImei(one, &options->identity.imei[slot])) {
            fprintf(stderr, "--imei: %s is not an IMEI (15 digits with the right check digit, or 14)\n",
                    one.c_str());
            return false;
        }
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    if (!list.empty()) {
        fprintf(stderr, "--imei: at most %u IMEIs, one per SIM slot\n", sim::factory::kImeiSlots);
        return false;
    }
    return true;
}

/* --usb-enum MODE: the USB composition the module is provisioned with (0
 * network and serial ports, 1 with the audio function, 2 CDC ACM only). */
bool parseUsbEnum(const char *text, sim::module::ModuleOptions *options)
{
    if (strlen(text) != 1 || text[0] < '0' || text[0] > '2') {
        fprintf(stderr, "--usb-enum: 0, 1 or 2\n");
        return false;
    }
    options->identity.usbEnumMode = text[0] - '0';
    return true;
}

bool parseSerial(const char *text, sim::module::ModuleOptions *options)
{
    if (!sim::factory::validSerial(text)) {
        fprintf(stderr, "--serial: 1 to 23 printable characters without blanks\n");
        return false;
    }
    options->identity.serial = text;
    return true;
}

} // namespace

/* The system start-up runs in this program (not while the factory programs
 * the flash, when the download tool's loader runs instead), after the boot
 * stage installed an update the firmware marked ready. */
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming()) {
        sim::bootstage::installPendingUpdate();
        osiAppStart();
    }
}

int main(int argc, char **argv)
{
    static char outBuffer[8192];
    setvbuf(stdout, outBuffer, _IOLBF, sizeof(outBuffer));
    sim::module::ModuleOptions options;
    const char *btController = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--exit-after-boot") == 0) {
            options.exitAfterBoot = true;
        } else if (strcmp(argv[i], "--gnss-receiver") == 0) {
            options.gnssReceiver = true;
        } else if (strcmp(argv[i], "--run-dir") == 0 && i + 1 < argc) {
            options.runDir = argv[++i];
        } else if (strcmp(argv[i], "--clock") == 0 && i + 1 < argc && parseClock(argv[i + 1], &options.clock)) {
            i++;
        } else if (strcmp(argv[i], "--host-stalls") == 0 && i + 1 < argc && parseStalls(argv[i + 1], &options)) {
            i++;
        } else if (strcmp(argv[i], "--boot-mode") == 0 && i + 1 < argc && strcmp(argv[i + 1], "calib") == 0) {
            options.bootModeWord = 0x434c; /* "CL", as the factory's PC tool resets into calibration */
            i++;
        } else if (strcmp(argv[i], "--imei") == 0 && i + 1 < argc && parseImeis(argv[i + 1], &options)) {
            i++;
        } else if (strcmp(argv[i], "--usb-enum") == 0 && i + 1 < argc && parseUsbEnum(argv[i + 1], &options)) {
            i++;
        } else if (strcmp(argv[i], "--serial") == 0 && i + 1 < argc && parseSerial(argv[i + 1], &options)) {
            i++;
        } else if (strcmp(argv[i], "--app-image") == 0 && i + 1 < argc) {
            /* Programmed when the run folder's flash is new. */
            sim::factory::setAppImagePath(argv[++i]);
        } else if (strcmp(argv[i], "--bt-controller") == 0 && i + 1 < argc) {
            /* The Bluetooth controller bridged to an emulated one (H4 on a
             * local stream socket, a new controller per connection). */
            btController = argv[++i];
        } else if (strcmp(argv[i], "--trace-port") == 0 && i + 1 < argc && strcmp(argv[i + 1], "dhost") == 0) {
            options.traceOnDebugHost = true;
            i++;
        } else {
            fprintf(stderr, "usage: %s [--exit-after-boot] [--run-dir DIR] [--clock paced|real]\n"
                            "       [--host-stalls ONE_IN:MAX_US[:SEED]] [--trace-port dhost] [--boot-mode calib]\n"
                            "       [--imei IMEI[,IMEI2]] [--serial SERIAL] [--usb-enum 0|1|2] [--gnss-receiver]\n"
                            "       [--app-image IMAGE] [--bt-controller SOCKET]\n",
                    argv[0]);
            return 2;
        }
    }
    if (btController != nullptr && !sim::wcn::connectController(btController)) {
        fprintf(stderr, "--bt-controller: %s cannot be reached\n", btController);
        return 2;
    }
    catchStopSignals();
    options.quit = &gQuit;
    options.servePorts = true;
    options.controlSocket = true;
    options.usbSocket = true;
    options.sdCard = true;

    sim::module::ModuleResult result = sim::module::runModule(options);
    if (!result.started)
        return 1;
    if (sim::busHostStalls() != 0)
        printf("virtual module: %llu host stalls injected\n", static_cast<unsigned long long>(sim::busHostStalls()));
    printf("virtual module: stopped (%s)\n", sim::module::stopReasonText(result.lastStop));
    return result.lastStop == sim::kernel::StopReason::PowerOff ? 0 : 1;
}
