/* The test VM (tools/usbvm) as the Linux peer of the Bluetooth tests: a
 * thread that waits until the module is up and names the VM's kernel
 * words ("usbvm=... usbvm.btaddr=..."), boots the VM with its second serial
 * port on the test's H4 relay, and reads its console line by line into
 * the test's console text; each line is also handed to the test (under
 * the console's lock) for the markers it waits on. Sections of the console
 * are the VM's "BTVM-<NAME>-BEGIN" .. "BTVM-<NAME>-END" blocks. */
#ifndef BT_LINUX_VM_H
#define BT_LINUX_VM_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bt_h4_link.h"
#include "bt_stack.h"
#include "bt_types.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_source_dir.h"

namespace bttest {

/* A Bluetooth address as "AA:BB:CC:DD:EE:FF" (the stored order reversed). */
inline std::string colonAddress(const UINT8 *a)
{
    char s[18];
    snprintf(s, sizeof(s), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return s;
}

/* The console between "BTVM-<name>-BEGIN" and its end marker, the marker
 * and what follows it on its line included ("" when either is missing). */
inline std::string vmSection(const std::string &console, const char *name)
{
    const std::string begin = std::string("BTVM-") + name + "-BEGIN", end = std::string("BTVM-") + name + "-END";
    size_t b = console.find(begin), e = console.find(end);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return "";
    return console.substr(b + begin.size(), e - b - begin.size() + end.size() + 4);
}

/* The VM's own address from its "BTVM-READY <address>" line into `addr`
 * (stored order); false for any other line. */
inline bool vmReadyAddress(const char *line, UINT8 *addr)
{
    std::cmatch m;
    if (!std::regex_search(line, m, std::regex("BTVM-READY ([0-9A-F:]{17})")))
        return false;
    unsigned b[6];
    if (sscanf(m[1].str().c_str(), "%x:%x:%x:%x:%x:%x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        addr[i] = UINT8(b[i]);
    return true;
}

class LinuxVm {
public:
    using OnLine = std::function<void(const char *line)>;

    /* The VM on `relayPath`; its console goes to `*console` under `*lock`,
     * each line to `onLine`; `*done` is set when the VM has ended. */
    LinuxVm(const std::string &relayPath, std::mutex *lock, std::string *console, OnLine onLine,
            std::atomic<bool> *done)
        : relay_(relayPath), lock_(lock), console_(console), onLine_(std::move(onLine)), done_(done)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~LinuxVm() { join(); }

    /* The module is up: the VM boots with these kernel words (called from
     * the firmware's side). */
    void boot(const std::string &words)
    {
        sim::HostAllocScope host;
        {
            std::lock_guard<std::mutex> g(wordsLock_);
            words_ = words;
        }
        booted_ = true;
    }

    /* Waits for the VM (or, when it was never booted, for the thread's
     * minute of waiting). */
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    static std::string runSh()
    {
        return std::string(simSourceDir()) + "/tools/usbvm/run.sh";
    }

    void run()
    {
        for (int i = 0; i < 60000 && !booted_; i++)
            usleep(1000);
        if (!booted_)
            return;
        std::string cmd;
        {
            std::lock_guard<std::mutex> g(wordsLock_);
            cmd = "'" + runSh() + "' --bt '" + relay_ + "' --append '" + words_ + "' /nonexistent </dev/null 2>&1";
        }
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            *done_ = true;
            return;
        }
        char line[1024];
        while (fgets(line, sizeof(line), p) != nullptr) {
            std::lock_guard<std::mutex> g(*lock_);
            *console_ += line;
            if (onLine_)
                onLine_(line);
        }
        pclose(p);
        *done_ = true;
    }

    std::string relay_;
    std::mutex *lock_;
    std::string *console_;
    OnLine onLine_;
    std::atomic<bool> *done_;
    std::mutex wordsLock_;
    std::string words_;
    std::atomic<bool> booted_{false};
    std::thread thread_;
};

/* The last `n` characters of the console (for a failure's message). */
inline std::string consoleTail(const std::string &console, size_t n)
{
    return console.substr(console.size() > n ? console.size() - n : 0);
}

/* A marker of the VM's console and the flag its line sets. */
struct VmMarker {
    const char *text;
    std::atomic<bool> *flag;
};

/* The line handler of a VM run: the VM's address ("BTVM-READY <address>")
 * into `addr` and `*ready`, its end ("BTVM-DONE") into `*done`, and the
 * test's own markers into their flags. */
inline LinuxVm::OnLine vmMarkers(UINT8 *addr, std::atomic<bool> *ready, std::atomic<bool> *done,
                                 std::vector<VmMarker> more = {})
{
    return [addr, ready, done, more](const char *line) {
        if (vmReadyAddress(line, addr))
            *ready = true;
        for (const VmMarker &m : more) {
            if (strstr(line, m.text) != nullptr)
                *m.flag = true;
        }
        if (strstr(line, "BTVM-DONE") != nullptr)
            *done = true;
    };
}

/* On a firmware thread: sleeps in steps of 100 ms until `until()` holds or
 * the VM has ended, `steps` steps at most; whether `until()` holds. */
template <typename Until>
bool waitOnVm(int steps, const std::atomic<bool> &vmDone, Until until)
{
    for (int i = 0; i < steps && !until() && !vmDone; i++)
        osiThreadSleep(100);
    return until();
}

/* On a firmware thread: waits for the VM's end, `steps` steps of 100 ms at
 * most. */
inline void waitForVmEnd(int steps, const std::atomic<bool> &vmDone)
{
    waitOnVm(steps, vmDone, [] { return false; });
}

/* The stack's state reports, for the classic stack's bring-up and end. */
inline osiSemaphore_t *gVmStackState = nullptr;

/* On a firmware thread: the host stack up on the module's controller with
 * its default configuration; true when it reported its state within 20 s. */
inline bool classicStackUp()
{
    gVmStackState = osiSemaphoreCreate(8, 0);
    bt_ap_init(bt_port_hal_interface());
    bt_stack_callbacks_t cbs = {[](bt_state_t) { osiSemaphoreRelease(gVmStackState); }, nullptr};
    bt_stack_init(bt_stack_default_config(), &cbs);
    bt_chip_startup();
    bt_stack_enable();
    return osiSemaphoreTryAcquire(gVmStackState, 20000);
}

/* On a firmware thread: the stack disabled (its report awaited, 20 s at
 * most) and the controller shut down. */
inline void classicStackDown()
{
    bt_stack_disable();
    osiSemaphoreTryAcquire(gVmStackState, 20000);
    bt_chip_shutdown();
}

} // namespace bttest

#endif
