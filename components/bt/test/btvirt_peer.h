/* An emulated Bluetooth controller server (btvirt -s) in a mount name space
 * of its own with a private /tmp, so that parallel tests never share its
 * fixed socket paths. Its sockets are reached through /proc/<pid>/root. */
#ifndef BT_BTVIRT_PEER_H
#define BT_BTVIRT_PEER_H

#include <signal.h>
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
        if (access("/usr/bin/btvirt", X_OK) != 0 || access("/usr/bin/unshare", X_OK) != 0)
            return;
        const char *argv[] = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs tmpfs /tmp && exec btvirt -s", nullptr};
        if (posix_spawn(&pid_, "/usr/bin/unshare", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        /* Start-up wait (not a verdict): the sockets appear once it runs. */
        for (int i = 0; i < 500 && !ready(); i++)
            usleep(10000);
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

    bool ready() const
    {
        struct stat st;
        return pid_ > 0 && stat(socket("bredr").c_str(), &st) == 0;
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

#endif
