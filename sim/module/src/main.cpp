/* The virtual module: the firmware booted on the simulated chip through
 * every start-up stage, on paced virtual time (sim_chip.h), with its flash
 * in image files under the run directory (created and programmed as the
 * factory leaves them on the first run), its console on standard output and its trace
 * stream in <run dir>/trace.bin (tools/tracedec decodes it), and its UARTs
 * on pseudo-terminals linked as <run dir>/uart1..uart3. A reset asked for by
 * the firmware boots it again. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "app_start.h"
#include "osi_trace.h"
#include "sim_boot_stage.h"
#include "sim_efuse.h"
#include "sim_factory.h"
#include "sim_module.h"
#include "sim_wcn.h"
#include "usage_text.h"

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

/* What the command line chose. */
struct Settings {
    sim::module::ModuleOptions module;
    const char *btController = nullptr;
    bool help = false;
};

/* One option: its name, the name of the value that follows it (nullptr for
 * a switch) and what it does. A refused value leaves the reason in `why`,
 * which names what the option takes. */
struct Option {
    const char *name;
    const char *value;
    bool (*apply)(const char *value, Settings *s, std::string *why);
};

/* A whole decimal number of 1..max, every character a digit. */
bool wholeNumber(const std::string &text, unsigned long max, unsigned long *value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v == 0 || v > max)
        return false;
    *value = v;
    return true;
}

/* A pacing test: the host deschedules the firmware right after about one
 * register read in ONE_IN, for up to MAX_US microseconds. */
bool parseStalls(const char *text, Settings *s, std::string *why)
{
    std::string rest = text;
    unsigned long parts[3] = {0, 0, 1};
    unsigned count = 0;
    for (; count < 3; count++) {
        size_t colon = rest.find(':');
        if (!wholeNumber(rest.substr(0, colon), 0xFFFFFFFFul, &parts[count]))
            break;
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (colon == std::string::npos) {
            count++;
            break;
        }
    }
    if (count < 2 || !rest.empty()) {
        *why = "ONE_IN:MAX_US[:SEED], whole numbers above 0 (for example 1000:200)";
        return false;
    }
    s->module.hostStallOneIn = unsigned(parts[0]);
    s->module.hostStallMaxUs = unsigned(parts[1]);
    s->module.hostStallSeed = uint32_t(parts[2]);
    return true;
}

/* --imei IMEI[,IMEI2]: the IMEIs of the SIM slots, 15 digits with their
 * check digit or 14 without it. */
bool parseImeis(const char *text, Settings *s, std::string *why)
{
    std::string list = text;
    for (unsigned slot = 0; slot < sim::factory::kImeiSlots && !list.empty(); slot++) {
        size_t comma = list.find(',');
        std::string one = list.substr(0, comma);
        if (!sim::factory::parseImei(one, &s->module.identity.imei[slot])) {
            *why = one + " is not an IMEI (15 digits with the right check digit, or 14)";
            return false;
        }
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    if (!list.empty()) {
        *why = "at most " + std::to_string(sim::factory::kImeiSlots) + " IMEIs, one per SIM slot";
        return false;
    }
    return true;
}

/* --usb-enum MODE: the USB composition the module is provisioned with (0
 * network and serial ports, 1 with the audio function, 2 CDC ACM only). */
bool parseUsbEnum(const char *text, Settings *s, std::string *why)
{
    if (strlen(text) != 1 || text[0] < '0' || text[0] > '2') {
        *why = "0, 1 or 2";
        return false;
    }
    s->module.identity.usbEnumMode = text[0] - '0';
    return true;
}

bool parseSerial(const char *text, Settings *s, std::string *why)
{
    if (!sim::factory::validSerial(text)) {
        *why = "1 to 23 printable characters without blanks";
        return false;
    }
    s->module.identity.serial = text;
    return true;
}

/* A value out of a list of words: its index, or -1 with the list in `why`. */
int oneOf(const char *text, std::initializer_list<const char *> words, std::string *why)
{
    int index = 0;
    for (const char *word : words) {
        if (strcmp(text, word) == 0)
            return index;
        index++;
    }
    std::string list;
    index = 0;
    for (const char *word : words)
        list += std::string(index++ == 0 ? "" : index == int(words.size()) ? " or " : ", ") + word;
    *why = "the values are " + list;
    return -1;
}

bool parseClock(const char *text, Settings *s, std::string *why)
{
    int i = oneOf(text, {"paced", "real"}, why);
    if (i >= 0)
        s->module.clock = i == 0 ? sim::ClockMode::Paced : sim::ClockMode::Real;
    return i >= 0;
}

bool parseConsole(const char *text, Settings *s, std::string *why)
{
    int i = oneOf(text, {"brief", "full", "off"}, why);
    if (i >= 0) {
        s->module.console = i != 2;
        s->module.consoleLevel = i == 0 ? OSI_LOG_LEVEL_INFO : OSI_LOG_LEVEL_VERBOSE;
    }
    return i >= 0;
}

bool parseTracePort(const char *text, Settings *s, std::string *why)
{
    int i = oneOf(text, {"file", "dhost"}, why);
    if (i >= 0)
        s->module.traceOnDebugHost = i == 1;
    return i >= 0;
}

bool parseBootMode(const char *text, Settings *s, std::string *why)
{
    int i = oneOf(text, {"normal", "calib"}, why);
    if (i >= 0) /* "CL", as the factory's PC tool resets into calibration */
        s->module.bootModeWord = i == 0 ? 0 : 0x434c;
    return i >= 0;
}

bool parseRunDir(const char *text, Settings *s, std::string *why)
{
    if (text[0] == '\0') {
        *why = "a folder name, not an empty one";
        return false;
    }
    s->module.runDir = text;
    return true;
}

/* Checked now, so that a missing or damaged file is said before anything
 * starts; programmed when the run folder's flash is new. */
bool parseAppImage(const char *text, Settings *s, std::string *why)
{
    std::string reason;
    if (!sim::factory::checkAppImage(text, &reason)) {
        *why = reason;
        return false;
    }
    s->module.appImage = text;
    return true;
}

/* The Bluetooth controller bridged to an emulated one (H4 on a local stream
 * socket, a new controller per connection). */
bool parseBtController(const char *text, Settings *s, std::string *)
{
    s->btController = text;
    return true;
}

bool setHelp(const char *, Settings *s, std::string *)
{
    s->help = true;
    return true;
}

bool setExitAfterBoot(const char *, Settings *s, std::string *)
{
    s->module.exitAfterBoot = true;
    return true;
}

bool setGnssReceiver(const char *, Settings *s, std::string *)
{
    s->module.gnssReceiver = true;
    return true;
}

/* Every option (their meanings and defaults: sim/module/usage.txt). */
const Option kOptions[] = {
    {"--help", nullptr, setHelp},
    {"--run-dir", "DIR", parseRunDir},
    {"--exit-after-boot", nullptr, setExitAfterBoot},
    {"--console", "brief|full|off", parseConsole},
    {"--clock", "paced|real", parseClock},
    {"--host-stalls", "ONE_IN:MAX_US[:SEED]", parseStalls},
    {"--trace-port", "file|dhost", parseTracePort},
    {"--boot-mode", "normal|calib", parseBootMode},
    {"--imei", "IMEI[,IMEI2]", parseImeis},
    {"--serial", "SERIAL", parseSerial},
    {"--usb-enum", "0|1|2", parseUsbEnum},
    {"--app-image", "IMAGE", parseAppImage},
    {"--gnss-receiver", nullptr, setGnssReceiver},
    {"--bt-controller", "SOCKET", parseBtController},
};

/* Reads the command line into `s`; false with a message on stderr. A value
 * that looks like an option ("--run-dir --exit-after-boot") is refused:
 * the option's own value was forgotten. */
bool parseCommandLine(int argc, char **argv, Settings *s)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const Option *option = nullptr;
        for (const Option &o : kOptions) {
            if (strcmp(arg, o.name) == 0)
                option = &o;
        }
        if (strcmp(arg, "-h") == 0)
            option = &kOptions[0];
        if (option == nullptr) {
            fprintf(stderr, "virtual module: unknown option '%s'\n", arg);
            return false;
        }
        const char *value = nullptr;
        if (option->value != nullptr) {
            if (i + 1 >= argc) {
                fprintf(stderr, "virtual module: %s needs a value: %s %s\n", arg, arg, option->value);
                return false;
            }
            value = argv[++i];
            if (value[0] == '-') {
                fprintf(stderr,
                        "virtual module: %s needs a value (%s), not '%s' (write ./%s for a file whose name "
                        "starts with '-')\n",
                        arg, option->value, value, value);
                return false;
            }
        }
        std::string why;
        if (!option->apply(value, s, &why)) {
            fprintf(stderr, "virtual module: %s %s: %s\n", arg, value, why.c_str());
            return false;
        }
    }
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
    Settings settings;
    if (!parseCommandLine(argc, argv, &settings)) {
        fprintf(stderr, "(./run.sh --help lists every option with its values)\n");
        return 2;
    }
    if (settings.help) {
        fputs(kUsageText, stdout);
        return 0;
    }
    sim::module::ModuleOptions &options = settings.module;
    if (settings.btController != nullptr && !sim::wcn::connectController(settings.btController)) {
        fprintf(stderr, "virtual module: --bt-controller: %s cannot be reached\n", settings.btController);
        return 2;
    }
    /* The efuse array of this module lives in its run folder. */
    sim::efuse::setPath(options.runDir + "/efuse.bin");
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
