/* Between qemu's serial port and an emulated controller (btvirt): the
 * relay the Linux-peer tests put in front of the VM's H4 line. */
#ifndef BT_H4_RELAY_H
#define BT_H4_RELAY_H

#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bttest {

/* Between qemu's serial port and the emulated controller: what the VM sends
 * is passed on one whole H4 packet per write, a moment apart, as the other
 * tests' peers write; what the controller sends passes unchanged. */
class H4Relay {
public:
    // Binds and listens before the thread starts, so a client can connect to path() once the
    // constructor has returned. A step that fails returns early without a thread, and the
    // destructor then has nothing to join.
    H4Relay(const std::string &controller) : controller_(controller)
    {
        char tmpl[] = "/tmp/bt-relay-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        path_ = dir_ + "/serial";
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::listen(listen_, 1) != 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~H4Relay()
    {
        // The join comes before the close because run() polls listen_. Its polls last at most 100
        // ms, so it soon sees the flag.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    // Loops because a stream socket may take part of a write. MSG_NOSIGNAL makes a peer that has
    // gone a false result instead of a SIGPIPE.
    static bool sendAll(int fd, const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }
    // Serves one VM connection: waits for it, connects to the controller, then passes bytes both
    // ways until a side closes or stop_ is set. Leaving the outer loop ends the thread, so a
    // second connection is not served.
    void run()
    {
        int vm = -1, ctl = -1;
        std::vector<uint8_t> fromVm;
        while (!stop_) {
            if (vm < 0) {
                pollfd l = {listen_, POLLIN, 0};
                if (::poll(&l, 1, 100) <= 0)
                    continue;
                vm = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                ctl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a = {};
                a.sun_family = AF_UNIX;
                memcpy(a.sun_path, controller_.c_str(), controller_.size() + 1);
                if (ctl < 0 || ::connect(ctl, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
                    break;
                continue;
            }
            pollfd f[2] = {{vm, POLLIN, 0}, {ctl, POLLIN, 0}};
            if (::poll(f, 2, 100) <= 0)
                continue;
            uint8_t buf[4096];
            // A hang-up is read as well: recv() hands out what is left and then returns 0, which
            // ends the relay.
            if (f[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::recv(ctl, buf, sizeof(buf), 0);
                if (n <= 0 || !sendAll(vm, buf, size_t(n)))
                    break;
            }
            if (f[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::recv(vm, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                // One read may bring half a packet or several, so the bytes gather here and an
                // incomplete rest waits for the next read.
                fromVm.insert(fromVm.end(), buf, buf + n);
                for (;;) {
                    if (fromVm.empty())
                        break;
                    const uint8_t type = fromVm[0];
                    // Sizes include the type byte: a command is 1 + 2 (opcode) + 1 (length), ACL 1
                    // + 2 (handle) + 2 (length), SCO 1 + 2 + 1.
                    size_t header = type == 1 ? 4 : type == 2 ? 5 : type == 3 ? 4 : 0;
                    if (header == 0) {
                        // An unknown type gives no length to skip by, so one byte goes and the
                        // next is tried as a type.
                        fromVm.erase(fromVm.begin());
                        continue;
                    }
                    if (fromVm.size() < header)
                        break;
                    // The ACL length is little-endian: 02 01 20 02 00 gives 2, so 5 + 2 = 7 bytes
                    // go out in one write.
                    size_t len = type == 2 ? size_t(fromVm[3] | fromVm[4] << 8) : fromVm[3];
                    if (fromVm.size() < header + len)
                        break;
                    if (!sendAll(ctl, fromVm.data(), header + len))
                        break;
                    fromVm.erase(fromVm.begin(), fromVm.begin() + long(header + len));
                    usleep(2000);
                }
            }
        }
        if (vm >= 0)
            ::close(vm);
        if (ctl >= 0)
            ::close(ctl);
    }

    std::string controller_, dir_, path_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace bttest

#endif
