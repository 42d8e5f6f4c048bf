// An application's serial ports on the booted module (paced clock), with
// real peers on the far end: a host program on the UART2 pseudo-terminal
// (<run dir>/uart2, as the virtual module offers it), and Linux in the USB
// test VM (tools/usbvm) on the module's CDC ACM port through cdc-acm's
// /dev/ttyACM0. The application answers each line it reads with "APP:" and
// the line in capitals, through the serial-port family only.

#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_start.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_module.h"
#include "sim_source_dir.h"
#include "zv_uart.h"

// Each test boots the module and, from the afterStartup callback, opens the application's port and
// starts a host thread that plays the far end. Bytes from the peer reach the receive callback,
// which gathers them into lines and writes the answers back on the same port. The host thread
// records what it got in gSeen and then sets gQuit, which ends the module run. The test joins the
// thread before it reads gSeen, so that structure needs no lock.
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

/* ---- the application (firmware side) ---- */

struct App {
    zv_uart_port_number_e port = ZV_UART_PORT_MAX;
    char line[4096];
    size_t length = 0;
    // Stays -1 until zv_uart_open has returned, so a start-up that never got that far fails the
    // check for 0.
    int openResult = -1;
    std::atomic<unsigned> answered{0};
};
App gApp;

// A write may take only part of the data, so the loop moves on by the accepted count and sleeps 10
// ms when nothing was taken. It makes at most 500 calls, then gives up without a report; the host
// sees a short answer.
void writeAll(zv_uart_port_number_e port, const uint8_t *data, size_t size)
{
    size_t done = 0;
    for (int tries = 0; done < size && tries < 500; tries++) {
        const int n = zv_uart_write(port, const_cast<uint8_t *>(data + done), uint32_t(size - done));
        if (n > 0)
            done += size_t(n);
        else
            osiThreadSleep(10);
    }
}

void answerLine(zv_uart_port_number_e port)
{
    // Static to keep some 4 KB off the receive thread's stack. The largest answer is 4 + 4096 + 1
    // = 4101 bytes and the buffer holds 4104.
    static uint8_t out[sizeof(App::line) + 8];
    size_t n = 0;
    memcpy(out, "APP:", 4);
    n = 4;
    for (size_t i = 0; i < gApp.length; i++)
        out[n++] = uint8_t(toupper(uint8_t(gApp.line[i])));
    out[n++] = '\n';
    gApp.length = 0;
    writeAll(port, out, n);
    gApp.answered++;
}

// Runs on the port's receive thread.
void onSerial(uint32_t event, zv_uart_port_number_e port, uint32_t)
{
    if (event != ZV_UART_EVENT_RX_ARRIVED && event != ZV_UART_EVENT_RX_OVERFLOW)
        return;
    uint8_t buf[512];
    // Reads until the port is empty, also after an overflow event. A line may span several
    // 512-byte pieces, as the 3000-character one must, so its beginning waits in gApp.line between
    // reads and callbacks. Carriage returns are dropped, and characters beyond 4096 are discarded
    // while the line is still answered.
    for (;;) {
        const int n = zv_uart_read(port, buf, sizeof buf);
        if (n <= 0)
            return;
        for (int i = 0; i < n; i++) {
            if (buf[i] == '\n')
                answerLine(port);
            else if (buf[i] != '\r' && gApp.length < sizeof gApp.line)
                gApp.line[gApp.length++] = char(buf[i]);
        }
    }
}

void startApp(zv_uart_port_number_e port)
{
    gApp.port = port;
    gApp.length = 0;
    gApp.answered = 0;
    if (port <= ZV_UART_PORT_3) {
        zv_uart_config_s cfg{};
        // The current settings are read first so that only the baud rate changes. Ports numbered
        // above ZV_UART_PORT_3 skip this step.
        zv_uart_get_dcbconfig(port, &cfg);
        cfg.baudrate = 115200;
        zv_uart_set_dcbconfig(port, &cfg);
    }
    gApp.openResult = zv_uart_open(port);
    zv_uart_register_cb(port, onSerial);
}

/* ---- host side ---- */

std::atomic<bool> gQuit{false};
// Started inside the module's start-up callback but joined by the test after the run, hence
// global.
std::thread gHost;

struct Seen {
    std::string problem;
    std::string received;
    std::string console;
};
Seen gSeen;

// Mirrors answerLine: "hello" gives "APP:HELLO" and a newline, with no carriage return although
// the host sends one.
std::string expectedAnswer(const std::string &line)
{
    std::string s = "APP:";
    for (char c : line)
        s.push_back(char(toupper(uint8_t(c))));
    return s + "\n";
}

// The host program on the UART2 terminal: each line, then its answer.
void uartHost(std::string runDir, std::vector<std::string> lines)
{
    Seen &s = gSeen;
    const std::string path = runDir + "/uart2";
    int fd = -1;
    // The terminal may not exist yet, so opening is tried for about 5 seconds. Every way out of
    // this function sets gQuit, because the module would otherwise go on running.
    for (int i = 0; i < 100 && fd < 0; i++) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) {
        s.problem = "no " + path;
        gQuit = true;
        return;
    }
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode keeps the terminal layer from echoing the answers back to the module or translating
    // line ends, either of which would spoil the comparison.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    for (const std::string &l : lines) {
        const std::string out = l + "\r\n";
        if (write(fd, out.data(), out.size()) != ssize_t(out.size())) {
            s.problem = "write to " + path + " failed";
            break;
        }
        const std::string want = expectedAnswer(l);
        const size_t before = s.received.size();
        // Generous: the machine may be busy with other tests.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the number of bytes, not their content: the long line needs 4 + 3000 + 1 =
        // 3005 more. On a timeout the loop goes on to the next line, and the test's final
        // comparison reports the shortfall. The short poll lets the deadline be checked again.
        while (s.received.size() < before + want.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[1024];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                s.received.append(buf, size_t(n));
        }
    }
    close(fd);
    gQuit = true;
}

// Error output is mixed into the returned text. The status is the one pclose gives, 0 for a clean
// exit, or -1 if the command couldn't be started.
std::string runCommand(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    *status = p != nullptr ? pclose(p) : -1;
    return out;
}

// The bytes of an "od -An -tx1" dump.
std::string fromHexDump(const std::string &dump)
{
    std::string bytes;
    // Two neighbouring hex digits make one byte and are both skipped; anything else is passed
    // over. " 41 50" becomes "AP".
    for (size_t i = 0; i + 1 < dump.size(); i++) {
        if (isxdigit(uint8_t(dump[i])) && isxdigit(uint8_t(dump[i + 1]))) {
            bytes.push_back(char(std::stoi(dump.substr(i, 2), nullptr, 16)));
            i++;
        }
    }
    return bytes;
}

// Linux in the VM on the module's USB port: it sends the lines on
// /dev/ttyACM0 and prints what came back, then powers off.
void vmHost(std::string runDir, std::string lines)
{
    Seen &s = gSeen;
    int status = 0;
    std::string cache = runCommand(std::string(simSourceDir()) + "/tools/usbvm/build.sh", &status);
    if (status != 0) {
        s.problem = "the VM could not be built: " + cache;
        gQuit = true;
        return;
    }
    while (!cache.empty() && cache.back() == '\n')
        cache.pop_back();
    // The build script's last output line is the cache directory. With the trailing newlines gone,
    // the text after the last remaining one is kept; if there is none, rfind gives npos, adding 1
    // wraps to 0 and the whole text stays.
    cache = cache.substr(cache.rfind('\n') + 1);
    std::string initrd;
    if (FILE *current = fopen((cache + "/initramfs.current").c_str(), "r")) {
        char line[256] = "";
        if (fgets(line, sizeof line, current) != nullptr)
            initrd = cache + "/" + std::string(line, strcspn(line, "\n"));
        fclose(current);
    }
    if (initrd.empty()) {
        s.problem = "the VM's initramfs is not named";
        gQuit = true;
        return;
    }
    // The lines travel on the kernel command line inside single quotes, so they are separated by
    // commas and mustn't hold spaces or quotes. The timeout ends a VM that hangs after 150
    // seconds, and the USB device is reached through the socket in the run directory.
    const std::string command = "timeout 150 qemu-system-x86_64 -m 256 -nographic -no-reboot -kernel " + cache +
                                "/vmlinuz -initrd " + initrd +
                                " -append 'console=ttyS0 quiet no_timer_check usbvm=serial usbvm.lines=" +
                                lines + "' -device qemu-xhci,id=xhci -chardev socket,id=usbredir0,path=" + runDir +
                                "/usb -device usb-redir,chardev=usbredir0,bus=xhci.0 </dev/null";
    s.console = runCommand(command, &status);
    const size_t begin = s.console.find("USBVM-SERIAL-BEGIN"), end = s.console.find("USBVM-SERIAL-END");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        s.problem = "the VM did not exchange lines on ttyACM0";
    else
        s.received = fromHexDump(s.console.substr(begin + 18, end - begin - 18));
    gQuit = true;
}

std::string makeRunDir(const char *name)
{
    // mkdtemp replaces the six X characters in place, so dir then holds the real name. An empty
    // string means failure.
    std::string dir = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

TEST(FilesSerialPorts, HostProgramOnUart2TalksToTheApplication)
{
    static std::string dir;
    dir = makeRunDir("serial-uart2");
    ASSERT_FALSE(dir.empty());
    gSeen = Seen{};
    gQuit = false;
    // Static like dir, because the start-up lambda captures nothing. The third line is longer than
    // one 512-byte read, which tests the gathering of pieces.
    static const std::vector<std::string> lines = {"hello", "serial api on uart2", std::string(3000, 'x')};
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Paced;
    options.console = false;
    options.servePorts = true;
    options.quit = &gQuit;
    options.afterStartup = [](unsigned) {
        // The port is opened before the host thread starts, so the first line finds a listening
        // application.
        startApp(ZV_UART_PORT_2);
        sim::HostAllocScope host;
        gHost = std::thread(uartHost, dir, lines);
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    if (gHost.joinable())
        gHost.join();
    std::filesystem::remove_all(dir);

    EXPECT_EQ(result.boots, 1u);
    EXPECT_EQ(gApp.openResult, 0);
    ASSERT_TRUE(gSeen.problem.empty()) << gSeen.problem;
    std::string want;
    for (const std::string &l : lines)
        want += expectedAnswer(l);
    // Compared as a condition so that a failure prints the sizes and the first 80 characters, not
    // 3000 letters.
    EXPECT_TRUE(gSeen.received == want) << "received " << gSeen.received.size() << " of " << want.size() << ": "
                                        << gSeen.received.substr(0, 80);
    EXPECT_EQ(gApp.answered, lines.size());
}

TEST(FilesSerialPorts, LinuxInTheVmTalksToTheApplicationOnTheAcmPort)
{
    static std::string dir;
    dir = makeRunDir("serial-usbvm");
    ASSERT_FALSE(dir.empty());
    gSeen = Seen{};
    gQuit = false;
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Paced;
    options.console = false;
    options.usbSocket = true;
    options.quit = &gQuit;
    options.afterStartup = [](unsigned boot) {
        if (boot == 0) {
            // The network and serial composition with the CDC ACM port, which
            // the AT engine leaves to applications.
            gSysnvUsbWorkMode = DRV_USB_ECM_ACM_SERIALS;
            // The mode must be saved before the reset, as the application is to find the new
            // composition on boot 1. Only that boot starts the application and the VM, hence the
            // two boots expected below.
            osiSysnvSave();
            osiShutdown(OSI_SHUTDOWN_RESET);
            return;
        }
        startApp(ZV_USB_ACM0_PORT);
        sim::HostAllocScope host;
        gHost = std::thread(vmHost, dir, std::string("hello,serial-api-over-usb,0123456789"));
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    if (gHost.joinable())
        gHost.join();
    std::filesystem::remove_all(dir);

    EXPECT_EQ(result.boots, 2u);
    EXPECT_EQ(gApp.openResult, 0);
    ASSERT_TRUE(gSeen.problem.empty()) << gSeen.problem << "\n" << gSeen.console;
    EXPECT_EQ(gSeen.received, "APP:HELLO\nAPP:SERIAL-API-OVER-USB\nAPP:0123456789\n") << gSeen.console;
}

} // namespace
