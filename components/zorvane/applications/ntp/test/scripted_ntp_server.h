/* A time server on the host's loopback (the module's 10.0.2.2) that answers
 * as a test scripts it: every request is kept, and the answer is built from
 * it by the test's function (no answer when it returns an empty packet).
 * Host code, in its own translation unit: it uses the host's sockets. */
#ifndef SCRIPTED_NTP_SERVER_H
#define SCRIPTED_NTP_SERVER_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace ntptest {

using Packet = std::vector<uint8_t>;

class ScriptedNtpServer {
public:
    /* `fromOtherPort`: the answers leave from another port of the host (an
     * impostor beside the server). */
    explicit ScriptedNtpServer(std::function<Packet(const Packet &request)> answer, bool fromOtherPort = false);
    ~ScriptedNtpServer();
    ScriptedNtpServer(const ScriptedNtpServer &) = delete;
    ScriptedNtpServer &operator=(const ScriptedNtpServer &) = delete;
    uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    /* The requests received so far (copied). */
    std::vector<Packet> received();

private:
    void run();
    int fd_ = -1;
    int answerFd_ = -1;
    uint16_t port_ = 0;
    int peerId_ = 0;
    std::function<Packet(const Packet &)> answer_;
    std::atomic<bool> working_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<Packet> received_;
    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    std::thread thread_;
};

} // namespace ntptest

#endif
