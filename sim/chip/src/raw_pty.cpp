#include "raw_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

bool openRawPty(const char *linkPath, bool exclusive, RawPty *out)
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
    if (linkPath != nullptr) {
        ::unlink(linkPath);
        if (::symlink(name, linkPath) != 0) {
            ::close(slave);
            ::close(master);
            return false;
        }
    }
    out->master = master;
    out->slave = slave;
    out->name = name;
    return true;
}

} // namespace sim
