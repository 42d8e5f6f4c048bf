/*
 * Opens and tears down a pseudo-terminal that serves as the far end of a serial line.
 * openServedPty() builds the master and slave pair, the optional link and the wake pipe, and
 * closes the descriptors again when a later step fails. The caller runs the threads; wakeReader()
 * and drainWakePipe() fill and empty the pipe between them. closeServedPty() comes last and needs
 * both threads started, since it joins them.
 */
#include "raw_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

bool openRaw(ServedPty *p, bool exclusive)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    const char *name = nullptr;
    int slave = -1;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr ||
        (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        ::close(master);
        return false;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    if (exclusive)
        ::ioctl(slave, TIOCEXCL);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    p->master = master;
    p->slave = slave;
    p->name = name;
    return true;
}

void closeFds(ServedPty *p)
{
    for (int *fd : {&p->master, &p->slave, &p->wakePipe[0], &p->wakePipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

} // namespace

bool openServedPty(ServedPty *p, const char *linkPath, bool exclusive)
{
    if (!openRaw(p, exclusive))
        return false;
    if (linkPath != nullptr) {
        ::unlink(linkPath);
        if (::symlink(p->name.c_str(), linkPath) != 0) {
            closeFds(p);
            return false;
        }
        p->link = linkPath;
    }
    if (::pipe2(p->wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        closeFds(p);
        if (linkPath != nullptr)
            ::unlink(linkPath);
        return false;
    }
    return true;
}

void wakeReader(ServedPty *p)
{
    char c = 0;
    ssize_t n = ::write(p->wakePipe[1], &c, 1); /* non-blocking: a full pipe is a pending wake */
    (void)n;
}

void drainWakePipe(ServedPty *p)
{
    char buf[64];
    while (::read(p->wakePipe[0], buf, sizeof(buf)) > 0) {
    }
}

void closeServedPty(ServedPty *p)
{
    wakeReader(p);
    // Both joins come before closeFds(), or a thread could still use a descriptor that has been
    // closed.
    p->reader.join();
    p->agentThread.join();
    if (!p->link.empty()) {
        char target[256];
        // readlink() adds no terminator, so the comparison uses the returned length.
        ssize_t n = ::readlink(p->link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && p->name == std::string(target, size_t(n)))
            ::unlink(p->link.c_str());
    }
    closeFds(p);
}

} // namespace sim
