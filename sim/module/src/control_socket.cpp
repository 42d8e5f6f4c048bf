/* The control socket's server and line protocol (see control_socket.h). */
#include "control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "sim_chip.h"

namespace sim::module::control {

namespace {

struct Client {
    std::string pending;   /* bytes of the line being received */
    bool discarding = false; /* the current line is too long: skip to its end */
};

struct Server {
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::string path;
    std::thread thread;
};
Server *gServer;

bool parseSim(const std::string &word, unsigned *sim)
{
    if (word.size() != 5 || word.compare(0, 4, "sim=") != 0 || word[4] < '0' || word[4] > '1')
        return false;
    *sim = unsigned(word[4] - '0');
    return true;
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? line.size() : end;
    }
    return words;
}

bool printable(const std::string &line)
{
    for (unsigned char c : line) {
        if (c < 0x20 && c != '\t')
            return false;
        if (c == 0x7F)
            return false;
    }
    return true;
}

void sendAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; /* the client went away: its answer is lost with it */
        done += size_t(n);
    }
}

/* Bytes from one client; false when it is gone. */
bool serveClient(int fd, Client &client)
{
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    for (ssize_t i = 0; i < n; i++) {
        char c = buf[i];
        if (c == '\n') {
            if (client.discarding) {
                sendAll(fd, "ERROR line longer than " + std::to_string(kMaxLine) + " bytes\n");
            } else {
                std::string line = client.pending;
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                sendAll(fd, execute(line) + "\n");
            }
            client.pending.clear();
            client.discarding = false;
        } else if (!client.discarding) {
            client.pending.push_back(c);
            if (client.pending.size() > kMaxLine) {
                client.pending.clear();
                client.discarding = true;
            }
        }
    }
    return true;
}

void serverLoop(Server *server)
{
    setFirmwareThread(false);
    std::map<int, Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({server->wakePipe[0], POLLIN, 0});
        fds.push_back({server->listenFd, POLLIN, 0});
        for (auto &c : clients)
            fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients[fd] = Client();
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            if (!serveClient(fds[i].fd, clients[fds[i].fd])) {
                close(fds[i].fd);
                clients.erase(fds[i].fd);
            }
        }
    }
    for (auto &c : clients)
        close(c.first);
}

} // namespace

std::string execute(const std::string &line)
{
    if (!printable(line))
        return "ERROR control characters in the line";
    std::vector<std::string> words = split(line);
    if (words.empty())
        return "ERROR empty line (try: help)";
    Args args;
    for (size_t i = 1; i < words.size(); i++) {
        if (words[i].compare(0, 4, "sim=") == 0) {
            if (!parseSim(words[i], &args.sim))
                return "ERROR " + words[i] + ": sim=0 or sim=1";
        } else {
            args.words.push_back(words[i]);
        }
    }
    for (const Command &command : commands()) {
        if (words[0] == command.name) {
            Reply reply = command.run(args);
            if (!reply.ok)
                return "ERROR " + reply.text;
            return reply.text.empty() ? "OK" : "OK " + reply.text;
        }
    }
    return "ERROR unknown command " + words[0] + " (try: help)";
}

bool start(const std::string &path)
{
    HostAllocScope host;
    if (gServer != nullptr)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto *server = new Server();
    server->path = path;
    server->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str()); /* what a killed run left behind */
    if (server->listenFd < 0 || bind(server->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(server->listenFd, 8) != 0 || pipe2(server->wakePipe, O_CLOEXEC) != 0) {
        int saved = errno;
        if (server->listenFd >= 0)
            close(server->listenFd);
        delete server;
        errno = saved;
        return false;
    }
    server->thread = std::thread(serverLoop, server);
    gServer = server;
    return true;
}

void stop()
{
    HostAllocScope host;
    Server *server = gServer;
    if (server == nullptr)
        return;
    gServer = nullptr;
    char byte = 1;
    ssize_t written = write(server->wakePipe[1], &byte, 1);
    (void)written;
    server->thread.join();
    close(server->listenFd);
    close(server->wakePipe[0]);
    close(server->wakePipe[1]);
    unlink(server->path.c_str());
    delete server;
}

} // namespace sim::module::control
