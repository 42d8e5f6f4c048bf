/*
 * Runs a real chronyd as a child process for tests. The constructor picks a free loopback port,
 * writes a configuration into dir_, spawns the daemon and sends it client requests until one gets
 * a synchronised server's answer or ten seconds pass. ready_ holds the outcome, so callers check
 * it before using port().
 */
#include "chrony_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace ntptest {

namespace {

constexpr const char *kChronyd = "/usr/sbin/chronyd";
constexpr uint32_t kUnixToNtp = 2208988800u;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

/* A UDP port of the loopback nobody holds now. */
uint16_t freePort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back. A failure
    // returns 0. The socket is closed before returning so that chronyd can bind the port.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

/* True when the server answers a client request as a synchronised server. */
bool servesTime(uint16_t port, int waitMs)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // 0x1B is leap 0, version 3, mode 3 (client). Only the transmit seconds, big-endian in bytes
    // 40 to 43, are filled in besides.
    uint8_t req[48] = {0x1B};
    const uint32_t now = uint32_t(time(nullptr)) + kUnixToNtp;
    req[40] = uint8_t(now >> 24);
    req[41] = uint8_t(now >> 16);
    req[42] = uint8_t(now >> 8);
    req[43] = uint8_t(now);
    const sockaddr_in to = loopback(port);
    bool ok = false;
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == sizeof req) {
        pollfd p = {fd, POLLIN, 0};
        uint8_t ans[128];
        if (poll(&p, 1, waitMs) > 0) {
            const ssize_t n = recv(fd, ans, sizeof ans, 0);
            // Mode 4 is a server's answer, stratum 0 a kiss-of-death, leap 3 an unsynchronised
            // clock: 0x1C passes, 0xDC does not.
            ok = n >= 48 && (ans[0] & 7) == 4 && ans[1] != 0 && (ans[0] >> 6) != 3;
        }
    }
    close(fd);
    return ok;
}

} // namespace

bool ChronyServer::installed() { return access(kChronyd, X_OK) == 0; }

ChronyServer::ChronyServer()
{
    if (!installed() || !makeDir("chrony"))
        return;
    port_ = freePort();
    {
        // The enclosing block closes the stream, so the file is complete before chronyd reads it.
        // "local stratum 8" lets it answer as synchronised without any upstream source.
        std::ofstream conf(dir_ + "/chrony.conf");
        conf << "port " << port_ << "\n"
             << "bindaddress 127.0.0.1\n"
             << "cmdport 0\n"
             << "local stratum 8\n"
             << "allow 127.0.0.1\n"
             << "pidfile " << dir_ << "/chronyd.pid\n";
    }
    const std::string confPath = dir_ + "/chrony.conf";
    /* -d: in the foreground; -x: never touch the host's clock. */
    std::vector<std::string> args = {kChronyd, "-f", confPath, "-d", "-x", "-u", "root"};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kChronyd, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // After a failed spawn the content of pid_ is unspecified, so it is set explicitly.
        pid_ = -1;
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An unanswered probe waits 100 ms in poll, which paces the loop while chronyd starts.
    while (!ready_ && std::chrono::steady_clock::now() < until)
        ready_ = servesTime(port_, 100);
}

ChronyServer::~ChronyServer() { stop({"chrony.conf", "chronyd.pid"}); }

} // namespace ntptest
