/* The control socket's server and line protocol (see control_socket.h). */
#include "control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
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

// State kept per connection between poll rounds. A command line may arrive in several pieces and
// an answer may leave in several, so both halves have to outlive a single call.
struct Client {
    LineReader reader;
    std::string out; /* answers not yet taken by the client */
};

// Everything the thread shares with start() and stop(). The descriptors and the path are set
// before the thread starts and stay unchanged until it has been joined, so they need no lock.
struct Server {
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::string path;
    std::thread thread;
};
// Null while no server runs. No lock guards it, so calls of start() and stop() must not overlap.
Server *gServer;

// Takes exactly "sim=0" or "sim=1"; "sim=2" and "sim=01" fail and leave *sim as it was.
bool parseSim(const std::string &word, unsigned *sim)
{
    if (word.size() != 5 || word.compare(0, 4, "sim=") != 0 || word[4] < '0' || word[4] > '1')
        return false;
    *sim = unsigned(word[4] - '0');
    return true;
}

// Runs of blanks count as one separator, so no word is ever empty: "a  b " gives "a" and "b", and
// a blank line gives an empty list.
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
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass, while as negative
    // chars they would fall below 0x20 and be refused.
    for (unsigned char c : line) {
        if (c < 0x20 && c != '\t')
            return false;
        if (c == 0x7F)
            return false;
    }
    return true;
}

/* Sends what the socket takes now; false when the client is gone. */
bool flush(int fd, Client &client)
{
    while (!client.out.empty()) {
        // Without MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE, which by
        // default ends the whole process.
        ssize_t n = send(fd, client.out.data(), client.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket is no failure: the rest stays in client.out, and serverLoop() asks for
        // POLLOUT until it is gone.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        client.out.erase(0, size_t(n));
    }
    return true;
}

/* Bytes from one client; false when it is gone or must go: one that sends
 * commands without reading their answers is dropped once they pass the
 * cap, so that it never holds up the others. */
bool serveClient(int fd, Client &client)
{
    char buf[256];
    // One read per round, so a busy client can't keep the others waiting; poll() reports the
    // socket again if bytes are left.
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n <= 0)
        return false;
    receive(client.reader, buf, size_t(n), client.out);
    if (!flush(fd, client))
        return false;
    // Checked after the flush, so only answers the socket would not take count towards the cap.
    if (client.out.size() > kMaxPendingOutput) {
        fprintf(stderr, "control: a client left %zu bytes of answers unread: dropped\n", client.out.size());
        return false;
    }
    return true;
}

// Runs on the server's own thread, and so do the commands, by way of serveClient(), receive() and
// execute(). One slow command therefore delays all clients.
void serverLoop(Server *server)
{
    setFirmwareThread(false);
    std::map<int, Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({server->wakePipe[0], POLLIN, 0});
        fds.push_back({server->listenFd, POLLIN, 0});
        // Clients follow the two fixed entries, from index 2. POLLOUT is asked for only while
        // answers wait: an idle socket is nearly always writable, and poll() would return at once,
        // over and over.
        for (auto &c : clients)
            fds.push_back({c.first, short(POLLIN | (c.second.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The byte is left unread, since any event on the pipe ends the loop for good.
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // The new client isn't in fds yet, so it is first served in the next round.
            if (fd >= 0)
                clients[fd] = Client();
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            Client &client = clients[fds[i].fd];
            bool keep = true;
            if (fds[i].revents & POLLOUT)
                keep = flush(fds[i].fd, client);
            // A hang-up or error also goes through recv(), whose result then decides whether the
            // client is dropped.
            if (keep && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                keep = serveClient(fds[i].fd, client);
            if (!keep) {
                close(fds[i].fd);
                clients.erase(fds[i].fd);
            }
        }
    }
    for (auto &c : clients)
        close(c.first);
}

} // namespace

std::string badArgument(const std::string &name, const std::string &word, const std::string &takes)
{
    return name + " " + word + ": " + takes;
}

// Converts one word per entry of args, starting at words[first], and returns an empty string on
// success. The caller must have checked the word count, as at() throws when a word is missing. On
// an error, the values before the bad one are already written.
std::string readNumbers(const std::vector<std::string> &words, size_t first, std::initializer_list<NumberArg> args,
                        long *values)
{
    size_t i = 0;
    for (const NumberArg &arg : args) {
        const std::string &word = words.at(first + i);
        const std::string range = std::to_string(arg.lo) + ".." + std::to_string(arg.hi);
        char *end = nullptr;
        // Eleven characters are enough for "-2147483648". An empty or longer word skips strtol(),
        // so end stays null and the word is refused as no number, as is "12x", where end stops at
        // the "x".
        long v = word.empty() || word.size() > 11 ? 0 : strtol(word.c_str(), &end, 10);
        if (end == nullptr || *end != '\0')
            return badArgument(arg.name, word, "not a decimal number, " + range);
        if (v < arg.lo || v > arg.hi)
            return badArgument(arg.name, word, "outside " + range);
        values[i++] = v;
    }
    return "";
}

Reply refused(const std::string &why, const std::string &usage)
{
    return error(why + " (usage: " + usage + ")");
}

// Feeds bytes in whatever pieces they arrive and appends one answer per finished line, in order.
// Text without its newline waits in reader.pending for the next call.
void receive(LineReader &reader, const char *data, size_t size, std::string &answers)
{
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        if (c == '\n') {
            if (reader.discarding) {
                answers += "ERROR line longer than " + std::to_string(kMaxLine) + " bytes\n";
            } else {
                std::string line = reader.pending;
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                answers += execute(line) + "\n";
            }
            reader.pending.clear();
            reader.discarding = false;
        } else if (!reader.discarding) {
            reader.pending.push_back(c);
            // A line of exactly kMaxLine bytes, a trailing "\r" included, still runs. One byte
            // more drops the text and skips the rest up to the newline, where the single error is
            // given.
            if (reader.pending.size() > kMaxLine) {
                reader.pending.clear();
                reader.discarding = true;
            }
        }
    }
}

// Builds the answer without its final newline. It ends in a line starting with "OK" or "ERROR",
// which tells the client that the answer is complete.
std::string execute(const std::string &line)
{
    if (!printable(line))
        return "ERROR control characters in the line";
    std::vector<std::string> words = split(line);
    /* "sim=N" may stand anywhere, before the command's name too. */
    Args args;
    std::string name;
    for (const std::string &word : words) {
        // "sim=1 foo a" runs foo with the one word "a" and sim 1. If sim= is repeated, the last
        // one counts.
        if (word.compare(0, 4, "sim=") == 0) {
            if (!parseSim(word, &args.sim))
                return "ERROR " + word + ": sim=0 or sim=1";
        } else if (name.empty()) {
            name = word;
        } else {
            args.words.push_back(word);
        }
    }
    if (name.empty())
        return words.empty() ? "ERROR empty line (try: help)" : "ERROR no command, only " + words[0] + " (try: help)";
    for (const Command &command : commands()) {
        if (name == command.name) {
            Reply reply = command.run(args);
            if (!reply.ok)
                return "ERROR " + reply.text;
            // A reply of several lines puts its text first and "OK" on a line of its own; a short
            // one shares the line with "OK".
            if (reply.lines)
                return reply.text + "\nOK";
            return reply.text.empty() ? "OK" : "OK " + reply.text;
        }
    }
    return "ERROR unknown command " + name + " (try: help)";
}

bool start(const std::string &path)
{
    HostAllocScope host;
    if (gServer != nullptr)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal size is refused too, because the terminating null copied below needs a byte of its
    // own.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto *server = new Server();
    server->path = path;
    server->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind() fails on a name that already exists, even if nobody listens there any more.
    unlink(path.c_str()); /* what a killed run left behind */
    if (server->listenFd < 0 || bind(server->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(server->listenFd, 8) != 0 || pipe2(server->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // close() and delete may change errno, which the caller needs for the reason. The pipe is
        // made last in the chain, so on this path there is none to close.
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

// Does nothing if no server runs. It must not be called from a command, since that would have the
// server's thread join itself.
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
    // The loop still uses the descriptors until it returns, so they are closed only after the
    // join. A command in progress finishes first, and the loop closes the clients' sockets itself.
    server->thread.join();
    close(server->listenFd);
    close(server->wakePipe[0]);
    close(server->wakePipe[1]);
    unlink(server->path.c_str());
    delete server;
}

} // namespace sim::module::control
