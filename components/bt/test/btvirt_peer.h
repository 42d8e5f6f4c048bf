/* An emulated Bluetooth controller server (btvirt -s) in a mount name space
 * of its own with a private /tmp, so that parallel tests never share its
 * fixed socket paths. Its sockets are reached through /proc/<pid>/root. */
#ifndef BT_BTVIRT_PEER_H
#define BT_BTVIRT_PEER_H

#include <signal.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace bttest {

class BtVirt {
public:
    BtVirt()
    {
        if (access("/usr/bin/btvirt", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
            access("/usr/bin/setpriv", X_OK) != 0)
            return;
        /* The server goes with the test, also when a time-out kills it. */
        const char *argv[] = {"unshare", "-m", "--propagation", "private", "setpriv", "--pdeathsig", "KILL", "sh",
                              "-c", "mount -t tmpfs tmpfs /tmp && exec btvirt -s", nullptr};
        /* The server gets SIGPIPE's default action, whatever the test
         * program set for itself. */
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipeSignal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        const int spawned = posix_spawn(&pid_, "/usr/bin/unshare", nullptr, &attr, const_cast<char **>(argv), environ);
        posix_spawnattr_destroy(&attr);
        if (spawned != 0) {
            pid_ = -1;
            return;
        }
        /* Start-up wait (a guard, not a verdict: a loaded host may take
         * seconds): the sockets appear once it runs; a server that left
         * (no btvirt, no mount name space) is not waited for. */
        for (int i = 0; i < 3000 && !ready(); i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0 && !ready())
            fprintf(stderr, "btvirt (pid %d) opened no sockets within 30 s\n", int(pid_));
    }
    ~BtVirt()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    BtVirt(const BtVirt &) = delete;
    BtVirt &operator=(const BtVirt &) = delete;

    /* The server listens on the sockets the tests use. A socket's file
     * appears at its bind, before its listen (a connect then is refused);
     * the server opens them one after the other, the monitor's last, so
     * the monitor's file tells that the others listen. */
    bool ready() const
    {
        struct stat st;
        return pid_ > 0 && stat(socket("mon").c_str(), &st) == 0;
    }
    /* "bredr" or "le" (this version closes "bredrle" connections at once): each connection is a new controller. */
    std::string socket(const char *kind) const
    {
        return "/proc/" + std::to_string(pid_) + "/root/tmp/bt-server-" + kind;
    }

private:
    pid_t pid_ = -1;
};

} // namespace bttest

/* Starts a test on a btvirt air of its own (`peer`): the module's controller
 * on one BR/EDR socket and the test's raw peer controller (`raw`, reset) on
 * another. Ends the test without btvirt (SIM_PEER_MISSING) or when a step
 * fails. For a test body that includes gtest, raw_controller.h,
 * sim_test_peers.h and sim_wcn.h. */
#define BTVIRT_MODULE_AND_RAW_PEER(peer, raw)                                                                       \
    bttest::BtVirt peer;                                                                                            \
    if (!peer.ready())                                                                                              \
        SIM_PEER_MISSING("btvirt (bluez-test-tools) with unshare");                                                 \
    ASSERT_TRUE(sim::wcn::connectController(peer.socket("bredr")));                                                 \
    bttest::RawController raw(peer.socket("bredr"));                                                                \
    ASSERT_TRUE(raw.ok());                                                                                          \
    raw.command(0x0C03); /* Reset */                                                                                \
    ASSERT_FALSE(raw.waitEvent(0x0E).empty())

#endif
