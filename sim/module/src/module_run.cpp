/* The virtual module's life, boot after boot (see sim_module.h). */
#include "sim_module.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "drv_adc.h"
#include "hal_chip.h"
#include "hal_pmic_reg.h"
#include "hal_uart.h"
#include "control_socket.h"
#include "modem_program.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_camera.h"
#include "sim_i2c.h"
#include "sim_lcd.h"
#include "sim_modem_world.h"
#include "sim_pmic.h"
#include "sim_sdmmc.h"
#include "osi_sysnv.h"
#include "sim_debug_host.h"
#include "sim_gnss.h"
#include "sim_uart.h"
#include "task.h"
#include "trace_port.h"
#include "usb_bridge.h"

namespace sim::module {

namespace {

constexpr int kBattery3900Raw = 3071;


struct Run {
    const ModuleOptions *options;
    unsigned boot;
};
Run *gRun;
std::atomic<bool> gPowerCut{false};

void *coreDumpBuffer() { return reinterpret_cast<void *>(uintptr_t(CONFIG_CORE_DUMP_BUF_ADDRESS)); }

unsigned heapFree()
{
    osiMemPoolStat_t stat;
    return osiMemPoolStat(nullptr, &stat) ? unsigned(stat.avail_size) : 0u;
}

/* On the kernel's timer task, once the start-up hook has returned. */
void afterStartup()
{
    if (!gRun->options->traceOnDebugHost)
        tracePortAttach();
    OSI_LOGI("kernel running: %u threads, heap %u bytes free", unsigned(uxTaskGetNumberOfTasks()), heapFree());
    const ModuleOptions &options = *gRun->options;
    if (options.afterStartup)
        options.afterStartup(gRun->boot);
    if (options.exitAfterBoot)
        kernel::requestStop(kernel::StopReason::PowerOff);
}

bool quitRequested(const ModuleOptions &options) { return options.quit != nullptr && options.quit->load(); }

std::string modemStampPath(const ModuleOptions &options) { return options.runDir + "/modem-build.stamp"; }

void writeModemStamp(const ModuleOptions &options)
{
    std::ofstream(modemStampPath(options)) << factory::modemBuildStamp() << "\n";
}

/* A flash programmed with another modem build gets this one under "/modem",
 * as the download tool would write it; the other file systems keep their
 * files. */
bool updateModemBuild(const ModuleOptions &options)
{
    std::string stamp;
    std::ifstream(modemStampPath(options)) >> stamp;
    if (stamp == factory::modemBuildStamp())
        return true;
    printf("virtual module: the modem's build changed: writing it under /modem\n");
    fflush(stdout);
    if (!factory::updateModemFiles()) {
        fprintf(stderr, "virtual module: the modem's build could not be written\n");
        return false;
    }
    flash::closeImage(flash::Chip::Internal);
    writeModemStamp(options);
    return true;
}

/* The identity a new flash image gets: what the options chose, the rest
 * derived from the run folder. */
factory::Identity identityFor(const ModuleOptions &options)
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(options.runDir), error);
    factory::Identity identity = factory::derivedIdentity(folder.generic_string());
    for (unsigned slot = 0; slot < factory::kImeiSlots; slot++) {
        if (!options.identity.imei[slot].empty())
            identity.imei[slot] = options.identity.imei[slot];
    }
    if (!options.identity.serial.empty())
        identity.serial = options.identity.serial;
    identity.usbEnumMode = options.identity.usbEnumMode;
    return identity;
}

bool identityChosen(const ModuleOptions &options)
{
    return !options.identity.serial.empty() || options.identity.usbEnumMode >= 0 ||
           std::any_of(std::begin(options.identity.imei), std::end(options.identity.imei),
                       [](const std::string &imei) { return !imei.empty(); });
}

/* Keeps the flash in image files; a new internal image is programmed under
 * a temporary name first, so that an interrupted programming never leaves
 * an image that looks finished. */
bool setUpFlash(const ModuleOptions &options, ModuleResult &result)
{
    std::error_code error;
    std::filesystem::create_directories(options.runDir, error);
    if (!std::filesystem::is_directory(options.runDir, error)) {
        fprintf(stderr, "virtual module: %s is not a usable run directory\n", options.runDir.c_str());
        return false;
    }
    std::string image = internalFlashImage(options.runDir);
    flash::setImagePath(flash::Chip::External, externalFlashImage(options.runDir));
    if (!options.appImage.empty())
        factory::setAppImagePath(options.appImage);
    if (std::filesystem::exists(image, error)) {
        if (identityChosen(options))
            printf("virtual module: %s keeps the identity it was programmed with (a new image takes the IMEI "
                   "and serial options)\n",
                   image.c_str());
        if (!options.appImage.empty() && !factory::appImageProgrammed(image, options.appImage))
            printf("virtual module: %s was programmed before and keeps the application image it has: %s is not "
                   "programmed (start afresh with another --run-dir, or delete %s)\n",
                   image.c_str(), options.appImage.c_str(), image.c_str());
        flash::setImagePath(flash::Chip::Internal, image);
        return updateModemBuild(options);
    }
    std::string fresh = image + ".new";
    factory::Identity identity = identityFor(options);
    printf("virtual module: new flash image %s: factory programming (IMEI %s, %s; serial %s)\n", image.c_str(),
           identity.imei[0].c_str(), identity.imei[1].c_str(), identity.serial.c_str());
    fflush(stdout);
    factory::setIdentity(identity);
    flash::setImagePath(flash::Chip::Internal, fresh);
    bool programmed = factory::programInternalFlash();
    flash::closeImage(flash::Chip::Internal);
    if (!programmed) {
        fprintf(stderr, "virtual module: factory programming of %s failed\n", fresh.c_str());
        std::filesystem::remove(fresh, error);
        return false;
    }
    std::filesystem::rename(fresh, image, error);
    if (error) {
        fprintf(stderr, "virtual module: cannot rename %s: %s\n", fresh.c_str(), error.message().c_str());
        return false;
    }
    flash::setImagePath(flash::Chip::Internal, image);
    result.flashCreated = true;
    writeModemStamp(options);
    return true;
}

/* Paced time gave up a lag the host could not make up: said on the console,
 * at most once a second (the figures add up meanwhile). */
void reportSlip(Tick, const Clock::PaceStats &total)
{
    static auto last = std::chrono::steady_clock::time_point();
    auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point() && now - last < std::chrono::seconds(1))
        return;
    last = now;
    printf("virtual module: the host is too slow: time fell %llu ms behind the wall clock (%llu times)\n",
           static_cast<unsigned long long>(total.slipped / kTicksPerMs), static_cast<unsigned long long>(total.slips));
}

/* One boot, from power-on to its end; the chip stays powered (its clock
 * readable) until the caller powers it off. */
kernel::StopReason bootOnce(const ModuleOptions &options, const std::vector<uint8_t> &coreDump)
{
    chipPowerOn(options.clock);
    control::holderLinesAtPowerOn();
    /* The built-in setting, as the globals were just put back. */
    if (options.traceOnDebugHost)
        gSysnvTraceDevice = 1;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        clock().setSlipHook(reportSlip);
    }
    if (!coreDump.empty())
        memcpy(coreDumpBuffer(), coreDump.data(), coreDump.size());
    if (options.clock == ClockMode::Virtual && options.limitMs != 0) {
        std::lock_guard<ChipLock> lock(chipLock());
        clock().setLimit(options.limitMs * kTicksPerMs);
    }
    tracePortNewBoot();
    kernel::setAfterStartupHook(afterStartup);
    kernel::boot(osiBootStart);
    {
        std::unique_lock<ChipLock> lock(chipLock());
        while (!kernel::stopping()) {
            if (quitRequested(options) || gPowerCut.load())
                kernel::requestStop(kernel::StopReason::PowerOff);
            else if (clock().limitReached())
                kernel::requestStop(kernel::StopReason::TimeLimit);
            else
                kernel::stateChanged().wait_for(lock, std::chrono::milliseconds(50));
            kernel::watchForStall();
        }
    }
    kernel::StopReason reason = kernel::stopReason();
    kernel::powerOff(reason);
    if (reason == kernel::StopReason::Panic)
        printf("virtual module: panic, caller %p\n", reinterpret_cast<void *>(osiPanicCaller()));
    kernel::setAfterStartupHook(nullptr);
    tracePortFlush();
    return reason;
}

/* When a powered-down chip wakes by itself: the PSM timer or an RTC alarm. */
bool wakeUpAfter(const PmicShutdown &pmic, uint64_t *offMs, uint16_t *source)
{
    bool wakes = false;
    auto consider = [&](uint64_t ms, uint16_t bits) {
        if (!wakes || ms < *offMs) {
            wakes = true;
            *offMs = ms;
            *source = bits;
        }
    };
    if (pmic.event == PmicPowerEvent::PsmPowerDown && pmic.wakeEnabled)
        consider(uint64_t(pmic.wakeTicks) * PMIC_PSM_TICK_MS, PMIC_POR_SRC_PSM_TIMER);
    int64_t alarm = pmicAlarmAfterPowerDownMs();
    if (alarm >= 0)
        consider(uint64_t(alarm), PMIC_POR_SRC_ALARM);
    return wakes;
}

/* Real or paced clock: the chip stays off that long (a quit request cuts
 * it short). */
bool stayOff(const ModuleOptions &options, uint64_t offMs)
{
    if (options.clock == ClockMode::Virtual)
        return !quitRequested(options);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(offMs);
    while (std::chrono::steady_clock::now() < until) {
        if (quitRequested(options))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !quitRequested(options);
}

/* A module that powered down for good stays off until the power key goes
 * down (the PMIC powers the chip on at the press, as on the board) or the
 * program is asked to quit. A key still held from the long press that
 * powered it down must be let go first. */
bool waitForPowerKey(const ModuleOptions &options, uint64_t *offMs)
{
    auto since = std::chrono::steady_clock::now();
    bool released = !pmicPowerKeyPressed();
    while (!quitRequested(options)) {
        bool pressed = pmicPowerKeyPressed();
        if (pressed && released) {
            *offMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - since).count());
            return true;
        }
        released = released || !pressed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/* What the hardware does after a boot ended: true when it boots again, with
 * the PMIC told how long the chip stayed off. */
bool nextBoot(const ModuleOptions &options, kernel::StopReason reason)
{
    PmicShutdown pmic = pmicLastShutdown();
    switch (reason) {
    case kernel::StopReason::WatchdogReset:
        /* The reset goes through the PMIC, which latches its cause. */
        pmicSetRegister(PMIC_WDG_RST_FLAG, PMIC_WDG_RST_FLAG_SET);
        printf("virtual module: watchdog reset, booting again\n");
        pmicPowerCycle(0, 0);
        return true;
    case kernel::StopReason::ChipReset:
        if (pmic.download) {
            printf("virtual module: reset into download mode, which the boot ROM waits in\n");
            return false;
        }
        /* The PMIC watchdog resets the chip as a software reset does; its
         * expiry is named, as a hang the watchdog caught is not a restart. */
        if (pmic.event == PmicPowerEvent::WatchdogReset)
            printf("virtual module: the PMIC watchdog expired: reset, booting again\n");
        else
            printf("virtual module: reset, booting again\n");
        pmicPowerCycle(0, 0);
        return true;
    case kernel::StopReason::PowerDown: {
        uint64_t offMs = 0;
        uint16_t source = 0;
        if (!wakeUpAfter(pmic, &offMs, &source)) {
            if (!options.controlSocket) {
                printf("virtual module: powered down\n");
                return false;
            }
            printf("virtual module: powered down; the power key powers it on (control socket: pwrkey press)\n");
            fflush(stdout);
            if (!waitForPowerKey(options, &offMs))
                return false;
            printf("virtual module: power key: power on\n");
            pmicPowerCycle(offMs, PMIC_POR_SRC_PBINT);
            return true;
        }
        printf("virtual module: powered down, waking up in %llu ms\n", static_cast<unsigned long long>(offMs));
        fflush(stdout);
        if (!stayOff(options, offMs))
            return false;
        pmicPowerCycle(offMs, source);
        return true;
    }
    default:
        return false;
    }
}

/* The board's GNSS receiver sits on UART3. */
constexpr unsigned kGnssUart = 2;

/* The UARTs' host sides: a pseudo-terminal each, under a stable link. */
void servePorts(const ModuleOptions &options)
{
    for (unsigned port = 0; port < HAL_UART_COUNT; port++) {
        if (options.gnssReceiver && port == kGnssUart) {
            if (gnss::attach(port, options.runDir + "/gnss-images", options.runDir + "/gnss.nmea"))
                printf("uart%u: the GNSS receiver\n", port + 1);
            else
                fprintf(stderr, "virtual module: cannot attach the GNSS receiver to uart%u\n", port + 1);
            continue;
        }
        std::string link = options.runDir + "/uart" + std::to_string(port + 1);
        if (uartServePty(port, link.c_str()))
            printf("uart%u: %s -> %s\n", port + 1, link.c_str(), uartPtyName(port).c_str());
        else
            fprintf(stderr, "virtual module: cannot serve uart%u at %s: %s\n", port + 1, link.c_str(), strerror(errno));
    }
    std::string dhost = options.runDir + "/dhost";
    if (debugHostServePty(dhost.c_str()))
        printf("dhost: %s -> %s\n", dhost.c_str(), debugHostPtyName().c_str());
    else
        fprintf(stderr, "virtual module: cannot serve the debug-host port at %s: %s\n", dhost.c_str(), strerror(errno));
    fflush(stdout);
}

void startControlSocket(const ModuleOptions &options)
{
    std::string path = options.runDir + "/control";
    if (control::start(path))
        printf("control: %s\n", path.c_str());
    else
        fprintf(stderr, "virtual module: cannot serve the control socket at %s: %s\n", path.c_str(), strerror(errno));
    fflush(stdout);
}

void stopPorts()
{
    gnss::detach();
    for (unsigned port = 0; port < HAL_UART_COUNT; port++)
        uartStopPty(port);
    debugHostStopPty();
}

} // namespace

std::string internalFlashImage(const std::string &runDir) { return runDir + "/flash-internal.img"; }
std::string externalFlashImage(const std::string &runDir) { return runDir + "/flash-external.img"; }
std::string sdCardImage(const std::string &runDir) { return runDir + "/sd.img"; }

void requestPowerCut() { gPowerCut.store(true); }

const char *stopReasonText(kernel::StopReason reason)
{
    switch (reason) {
    case kernel::StopReason::Panic:
        return "panic";
    case kernel::StopReason::TaskReturned:
        return "a task returned from its entry";
    case kernel::StopReason::WatchdogReset:
        return "watchdog reset";
    case kernel::StopReason::ChipReset:
        return "reset";
    case kernel::StopReason::PowerDown:
        return "power down";
    case kernel::StopReason::TimeLimit:
        return "time limit";
    default:
        return "power off";
    }
}

/* The board's LCD: a GC9305 panel (fitted mirrored, as its driver expects)
 * on the display engine, showing its last frame in "lcd.png" of the run
 * directory. */
void fitLcdPanel(const ModuleOptions &options)
{
    static lcd::PanelDevice *panel = [] {
        HostAllocScope host;
        return new lcd::PanelDevice(0x009305, 0x40);
    }();
    panel->setPngPath(options.runDir + "/lcd.png");
    lcd::attachPanel(panel);
}

/* The board's camera: a GC032A sensor on "I2C1", the first the camera
 * driver probes, sending its frames to the camera controller. */
void fitCamera()
{
    static camera::Sensor *sensor = [] {
        HostAllocScope host;
        return new camera::Sensor(camera::Kind::Gc032a);
    }();
    i2c::attach(0, sensor->address, sensor);
    camera::fitSensor(sensor);
}

namespace {

constexpr off_t kSdCardBytes = off_t(64) << 20;

/* mkfs.fat from the host, when installed (argv, no shell): FAT32, as the
 * module's own AT+ZMKFS="FAT32" would format it. */
bool formatWithMkfsFat(const std::string &path)
{
    const char *argv[] = {"mkfs.fat", "-F", "32", "-n", "VMODULE", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "mkfs.fat", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* A new card: a sparse image, formatted when the host can; a blank card
 * is formatted by the firmware (AT+ZMKFS). Made under a temporary name, so
 * an interrupted start never leaves a half-made card behind. */
bool makeSdCard(const std::string &path)
{
    std::string fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool made = fd >= 0 && ftruncate(fd, kSdCardBytes) == 0;
    if (fd >= 0)
        close(fd);
    if (!made) {
        fprintf(stderr, "virtual module: cannot make the SD card image %s: %s\n", fresh.c_str(), strerror(errno));
        unlink(fresh.c_str());
        return false;
    }
    bool formatted = formatWithMkfsFat(fresh);
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    printf("virtual module: new SD card %s (%s)\n", path.c_str(),
           formatted ? "FAT32" : "blank: format it with AT+ZMKFS=\"FAT32\"");
    return true;
}

/* The board's SD card slot (SDC1) holds a card over the run directory's
 * image for the whole run. */
void fitSdCard(const ModuleOptions &options)
{
    std::string path = sdCardImage(options.runDir);
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !makeSdCard(path))
        return;
    if (sdmmc::insert(0, sdmmc::CardKind::SdHighCapacity, path))
        printf("sd: %s\n", path.c_str());
    else
        fprintf(stderr, "virtual module: the SD card image %s is unusable\n", path.c_str());
}

} // namespace

ModuleResult runModule(const ModuleOptions &options)
{
    ModuleResult result;
    if (!setUpFlash(options, result) || !tracePortOpen(options.runDir, options.console, options.consoleLevel))
        return result;
    result.started = true;
    if (options.hostStallOneIn != 0)
        busSetHostStalls(options.hostStallOneIn, options.hostStallMaxUs, options.hostStallSeed);
    installModemProgram();
    /* The modem keeps its saved NV and RF calibration in the run folder. */
    sim::modem::world::setMaintenanceFolder(options.runDir);
    fitLcdPanel(options);
    /* The board's loudspeaker and microphone: WAV files in the run folder. */
    sim::modem::world::setSpeakerPath(options.runDir + "/speaker.wav");
    sim::modem::world::setMicPath(options.runDir + "/mic.wav");
    /* The far end of calls: its voice and what the module sends it. */
    sim::modem::world::setDownlinkPath(options.runDir + "/downlink.wav");
    sim::modem::world::setUplinkPath(options.runDir + "/uplink.wav");
    fitCamera();
    if (options.sdCard)
        fitSdCard(options);
    if (options.servePorts)
        servePorts(options);
    if (options.controlSocket)
        startControlSocket(options);
    if (options.usbSocket && !usbredir::start(options.runDir + "/usb"))
        fprintf(stderr, "virtual module: cannot serve the USB port on %s/usb\n", options.runDir.c_str());

    Run run{&options, 0};
    gRun = &run;
    std::vector<uint8_t> coreDump;
    pmicBatteryInsert();
    if (options.bootModeWord != 0)
        pmicSetRegister(PMIC_POR_RST_MODE, options.bootModeWord);
    /* The module's battery: 3.9 V at its sense input (the ADC's raw value
     * under the default calibration), so that AT+CBC and the charger see a
     * charged battery rather than none. */
    pmicSetAdcSamples(ADC_CHANNEL_VBATSENSE, {kBattery3900Raw});
    printf("virtual module: power on\n");
    for (;;) {
        kernel::StopReason reason = bootOnce(options, coreDump);
        result.boots = ++run.boot;
        result.lastStop = reason;
        bool reset = reason == kernel::StopReason::ChipReset || reason == kernel::StopReason::WatchdogReset;
        /* External RAM keeps its content through a reset, not a power-down:
         * only the core-dump buffer is meant to be read again. */
        if (reset) {
            auto *dump = static_cast<uint8_t *>(coreDumpBuffer());
            coreDump.assign(dump, dump + CONFIG_CORE_DUMP_BUF_SIZE);
        } else {
            coreDump.clear();
        }
        if (gPowerCut.exchange(false) && !quitRequested(options)) {
            chipPowerOff();
            printf("virtual module: power cut, power back\n");
            pmicBatteryInsert();
            pmicSetAdcSamples(ADC_CHANNEL_VBATSENSE, {kBattery3900Raw});
            fflush(stdout);
            continue;
        }
        bool again = !quitRequested(options) && nextBoot(options, reason);
        chipPowerOff();
        if (!again)
            break;
        fflush(stdout);
    }
    gRun = nullptr;
    if (options.servePorts)
        stopPorts();
    if (options.controlSocket)
        control::stop();
    if (options.usbSocket)
        usbredir::stop();
    if (options.sdCard)
        sdmmc::remove(0);
    tracePortClose();
    return result;
}

} // namespace sim::module
