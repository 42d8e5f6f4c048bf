// The diag channel through a real host stack: the virtual module (paced
// clock, USB port served over usbredir) boots with the single debug serial
// port as its saved USB work mode; Linux in the USB test VM (tools/usbvm)
// binds its generic USB serial driver to it (/dev/ttyUSB0), joined inside the
// VM to a second serial port that qemu offers here as a pseudo-terminal; and
// tools/dbgclient sends diag requests through it.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app_start.h"
#include "drv_usb.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "sim_factory.h"
#include "sim_module.h"
#include "sim_source_dir.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

std::string sourceDir() { return simSourceDir(); }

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

/* qemu with the VM, its console collected on a thread of its own. */
class Vm {
public:
    bool start(const std::string &cache, const std::string &usbPath)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::string append = "console=ttyS0 quiet no_timer_check usbvm=diag";
        /* The build names the initramfs by a digest of its contents. */
        std::string initrd;
        if (FILE *current = fopen((cache + "/initramfs.current").c_str(), "r")) {
            char line[256] = "";
            if (fgets(line, sizeof line, current) != nullptr)
                initrd = cache + "/" + std::string(line, strcspn(line, "\n"));
            fclose(current);
        }
        if (initrd.empty())
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            std::string kernel = cache + "/vmlinuz";
            std::string redir = "socket,id=usbredir0,path=" + usbPath;
            execlp("qemu-system-x86_64", "qemu-system-x86_64", "-m", "256", "-nographic", "-no-reboot", "-kernel",
                   kernel.c_str(), "-initrd", initrd.c_str(), "-append", append.c_str(), "-serial", "mon:stdio",
                   "-serial", "pty", "-device", "qemu-xhci,id=xhci", "-chardev", redir.c_str(), "-device",
                   "usb-redir,chardev=usbredir0,bus=xhci.0", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[1024];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                console_.append(buf, size_t(n));
            }
            close(fd);
        });
        return true;
    }

    /* Waits for `text` on the console for up to `seconds`. */
    bool waitFor(const std::string &text, int seconds)
    {
        for (int i = 0; i < seconds * 10; i++) {
            if (console().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    /* The pseudo-terminal of the second serial port. */
    std::string diagPty()
    {
        std::string c = console();
        const std::string marker = "char device redirected to ";
        size_t at = c.find(marker);
        if (at == std::string::npos)
            return "";
        at += marker.size();
        size_t end = c.find_first_of(" \r\n", at);
        return c.substr(at, end - at);
    }

    std::string console()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return console_;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
    }

    ~Vm() { stop(); }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string console_;
};

struct Seen {
    std::string problem;
    std::string version, ping, nvMissing, console;
};
Seen gSeen;
std::atomic<bool> gQuit{false};
std::thread gHost;

/* The host's side: the VM, then the diag client. */
void hostSide(std::string runDir)
{
    Seen &s = gSeen;
    int status = 0;
    std::string cache = runCommand(sourceDir() + "/tools/usbvm/build.sh " + std::string(USBVM_CACHE), &status);
    if (status != 0) {
        s.problem = "the VM could not be built: " + cache;
        gQuit = true;
        return;
    }
    while (!cache.empty() && cache.back() == '\n')
        cache.pop_back();
    cache = cache.substr(cache.rfind('\n') + 1);
    Vm vm;
    if (!vm.start(cache, runDir + "/usb") || !vm.waitFor("USBVM: diag bridge up", 150)) {
        s.problem = "the VM did not bind the debug serial port";
        s.console = vm.console();
        vm.stop();
        gQuit = true;
        return;
    }
    std::string client = "python3 " + sourceDir() + "/tools/dbgclient/dbgclient.py " + vm.diagPty() + " diag ";
    s.version = runCommand(client + "0 0", &status);
    s.ping = runCommand(client + "5 32", &status);
    s.nvMissing = runCommand(client + "13 0 0f27", &status);
    s.console = vm.console();
    vm.stop();
    gQuit = true;
}

TEST(DiagUsbVm, DbgclientTalksToTheDiagChannelThroughLinuxUsbserial)
{
    std::string dir = (std::filesystem::temp_directory_path() / "diag-usbvm-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    gSeen = Seen{};
    gQuit = false;
    static std::string sDir;
    sDir = dir;
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Paced;
    options.console = false;
    options.usbSocket = true;
    options.quit = &gQuit;
    options.afterStartup = [](unsigned boot) {
        if (boot == 0) {
            gSysnvUsbWorkMode = DRV_USB_NPI_SERIAL;
            osiSysnvSave();
            osiShutdown(OSI_SHUTDOWN_RESET);
            return;
        }
        sim::HostAllocScope host;
        gHost = std::thread(hostSide, sDir);
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    if (gHost.joinable())
        gHost.join();
    std::filesystem::remove_all(dir);

    EXPECT_EQ(result.boots, 2u);
    ASSERT_TRUE(gSeen.problem.empty()) << gSeen.problem << "\n" << gSeen.console;
    /* "seq 1 type 0 subtype 0: <hex>": the board information text. */
    std::string manufacturer;
    for (char c : std::string("DRAVIK")) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", uint8_t(c));
        manufacturer += hex;
    }
    EXPECT_EQ(gSeen.version.rfind("seq 1 type 0 subtype 0: ", 0), 0u) << gSeen.version;
    EXPECT_NE(gSeen.version.find(manufacturer), std::string::npos) << gSeen.version;
    EXPECT_EQ(gSeen.ping, "seq 1 type 5 subtype 32: 01\n");
    /* NV item 9999 is not there: status 4 in the subtype, no payload. */
    EXPECT_EQ(gSeen.nvMissing, "seq 1 type 13 subtype 4: \n");
}

} // namespace
