/* A second controller on the emulated air, driven by the test itself over
 * H4: raw commands, ACL packets, and waits for events (a wall-clock limit
 * only guards against a hang). */
#ifndef BT_RAW_CONTROLLER_H
#define BT_RAW_CONTROLLER_H

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bttest {

class RawController {
public:
    using Bytes = std::vector<uint8_t>;

    explicit RawController(const std::string &path)
    {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path))
            return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawController()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void command(uint16_t opcode, Bytes params = {})
    {
        Bytes p = {0x01, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
        p.insert(p.end(), params.begin(), params.end());
        write(p);
    }
    /* pb: 0x20 a start, 0x10 a continuation. */
    void acl(uint16_t handle, const Bytes &payload, uint8_t pb = 0x20)
    {
        Bytes p = {0x02, uint8_t(handle), uint8_t((handle >> 8) | pb), uint8_t(payload.size()),
                   uint8_t(payload.size() >> 8)};
        p.insert(p.end(), payload.begin(), payload.end());
        write(p);
    }
    /* The next event with this code (others are skipped), parameters only;
     * empty after `ms` of silence. */
    Bytes waitEvent(uint8_t code, int ms = 5000)
    {
        for (;;) {
            Bytes pkt = next(ms);
            if (pkt.empty())
                return {};
            if (pkt[0] == 0x04 && pkt.size() >= 3 && pkt[1] == code)
                return Bytes(pkt.begin() + 3, pkt.end());
            if (pkt[0] == 0x02)
                aclIn.push_back(pkt);
        }
    }
    /* The next event of any code (code first, then its parameters); empty
     * after `ms` of silence. */
    Bytes nextEvent(int ms = 5000)
    {
        for (;;) {
            Bytes pkt = next(ms);
            if (pkt.empty())
                return {};
            if (pkt[0] == 0x04 && pkt.size() >= 3) {
                Bytes e(pkt.begin() + 3, pkt.end());
                e.insert(e.begin(), pkt[1]);
                return e;
            }
            if (pkt[0] == 0x02)
                aclIn.push_back(pkt);
        }
    }
    /* The next ACL packet (header included). */
    Bytes waitAcl(int ms = 5000)
    {
        if (!aclIn.empty()) {
            Bytes a = aclIn.front();
            aclIn.erase(aclIn.begin());
            return a;
        }
        for (;;) {
            Bytes pkt = next(ms);
            if (pkt.empty() || pkt[0] == 0x02)
                return pkt;
        }
    }

    std::vector<Bytes> aclIn;

private:
    void write(const Bytes &p)
    {
        size_t done = 0;
        while (done < p.size()) {
            ssize_t n = send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }
    bool fill(size_t need, int ms)
    {
        while (buf_.size() < need) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, ms) <= 0)
                return false;
            uint8_t tmp[1024];
            ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return false;
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
        return true;
    }
    Bytes next(int ms)
    {
        for (;;) {
            if (!fill(1, ms))
                return {};
            size_t header = buf_[0] == 0x04 ? 3 : buf_[0] == 0x02 ? 5 : 0;
            if (header == 0) {
                buf_.erase(buf_.begin());
                continue;
            }
            if (!fill(header, ms))
                return {};
            size_t len = buf_[0] == 0x04 ? buf_[2] : size_t(buf_[3] | buf_[4] << 8);
            if (!fill(header + len, ms))
                return {};
            Bytes pkt(buf_.begin(), buf_.begin() + long(header + len));
            buf_.erase(buf_.begin(), buf_.begin() + long(header + len));
            return pkt;
        }
    }

    int fd_ = -1;
    Bytes buf_;
};

} // namespace bttest

#endif
