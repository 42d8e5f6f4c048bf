/* A second controller on the emulated air, driven by the test itself over
 * H4: raw commands, ACL packets, and waits for events. A wait's limit on
 * the host's clock only guards against a lost answer: it is far above what
 * a loaded or emulated host takes, and a wait that runs out fails the test
 * with the event it waited for. */
#ifndef BT_RAW_CONTROLLER_H
#define BT_RAW_CONTROLLER_H

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace bttest {

class RawController {
public:
    using Bytes = std::vector<uint8_t>;
    /* The bound of a wait for the peer's side (ms on the host's clock). */
    static constexpr int kWaitMs = 60000;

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
        lastCommand_ = opcode;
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
    /* The next event with this code (others are skipped), parameters only:
     * an answer the test needs, so the test fails, naming the event, when
     * none came within the bound (and the result is empty). */
    Bytes waitEvent(uint8_t code) { return event(code, kWaitMs, true); }
    /* The same as a poll: empty after `ms` of waiting, which its caller
     * judges itself. */
    Bytes waitEvent(uint8_t code, int ms) { return event(code, ms, false); }
    /* The next event of any code (code first, then its parameters); empty
     * after `ms` of silence. A poll: its callers loop on it, and silence
     * is no failure. */
    Bytes nextEvent(int ms = kWaitMs)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Bytes pkt = next(deadline);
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
    /* The next ACL packet (header included); the test fails when none came
     * within the bound (and the result is empty). */
    Bytes waitAcl() { return aclPacket(kWaitMs, true); }
    /* The same as a poll: empty after `ms` of waiting. */
    Bytes waitAcl(int ms) { return aclPacket(ms, false); }

    /* The name of an HCI event code in the failure messages. */
    static std::string eventName(uint8_t code)
    {
        static const struct {
            uint8_t code;
            const char *name;
        } kNames[] = {
            {0x01, "Inquiry Complete"},
            {0x02, "Inquiry Result"},
            {0x03, "Connection Complete"},
            {0x04, "Connection Request"},
            {0x05, "Disconnection Complete"},
            {0x06, "Authentication Complete"},
            {0x07, "Remote Name Request Complete"},
            {0x08, "Encryption Change"},
            {0x0E, "Command Complete"},
            {0x0F, "Command Status"},
            {0x13, "Number Of Completed Packets"},
            {0x16, "PIN Code Request"},
            {0x17, "Link Key Request"},
            {0x18, "Link Key Notification"},
            {0x31, "IO Capability Request"},
            {0x32, "IO Capability Response"},
            {0x33, "User Confirmation Request"},
            {0x36, "Simple Pairing Complete"},
            {0x3E, "LE Meta"},
        };
        char hex[8];
        snprintf(hex, sizeof(hex), "0x%02X", code);
        for (const auto &n : kNames)
            if (n.code == code)
                return std::string(n.name) + " (" + hex + ")";
        return hex;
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
    using Clock = std::chrono::steady_clock;

    Bytes event(uint8_t code, int ms, bool required)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Bytes pkt = next(deadline);
            if (pkt.empty()) {
                if (required)
                    ranOut(ms, "HCI event " + eventName(code));
                return {};
            }
            if (pkt[0] == 0x04 && pkt.size() >= 3 && pkt[1] == code)
                return Bytes(pkt.begin() + 3, pkt.end());
            if (pkt[0] == 0x02)
                aclIn.push_back(pkt);
        }
    }
    Bytes aclPacket(int ms, bool required)
    {
        if (!aclIn.empty()) {
            Bytes a = aclIn.front();
            aclIn.erase(aclIn.begin());
            return a;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Bytes pkt = next(deadline);
            if (pkt.empty()) {
                if (required)
                    ranOut(ms, "an ACL packet");
                return pkt;
            }
            if (pkt[0] == 0x02)
                return pkt;
        }
    }

    /* A wait ran out: the message names what it waited for (and, for a
     * command's answer, the command sent last), on the error output at
     * once as well, since a forked child's test records never reach ctest. */
    void ranOut(int ms, const std::string &what)
    {
        char cmd[48] = "";
        if (lastCommand_ >= 0)
            snprintf(cmd, sizeof(cmd), " (the last command sent: 0x%04X)", lastCommand_);
        fprintf(stderr, "[bt wait] raw controller: waited %d ms for %s%s, in vain\n", ms, what.c_str(), cmd);
        fflush(stderr);
        ADD_FAILURE() << "raw controller: waited " << ms << " ms for " << what << cmd << ", in vain";
    }
    bool fill(size_t need, Clock::time_point deadline)
    {
        while (buf_.size() < need) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd = {fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0)
                return false;
            uint8_t tmp[1024];
            ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return false;
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
        return true;
    }
    Bytes next(Clock::time_point deadline)
    {
        for (;;) {
            if (!fill(1, deadline))
                return {};
            size_t header = buf_[0] == 0x04 ? 3 : buf_[0] == 0x02 ? 5 : 0;
            if (header == 0) {
                buf_.erase(buf_.begin());
                continue;
            }
            if (!fill(header, deadline))
                return {};
            size_t len = buf_[0] == 0x04 ? buf_[2] : size_t(buf_[3] | buf_[4] << 8);
            if (!fill(header + len, deadline))
                return {};
            Bytes pkt(buf_.begin(), buf_.begin() + long(header + len));
            buf_.erase(buf_.begin(), buf_.begin() + long(header + len));
            return pkt;
        }
    }

    int fd_ = -1;
    Bytes buf_;
    int lastCommand_ = -1;
};

} // namespace bttest

#endif
