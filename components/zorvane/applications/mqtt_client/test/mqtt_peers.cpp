/* The MQTT engine tests' peers (see mqtt_peers.h). */
#include "mqtt_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Runs real mosquitto processes and a scripted TCP peer on loopback for MQTT client tests. Broker
// prepares a temporary folder, starts mosquitto there and can stop, pause or restart it on the
// same ports. Subscriber and publish() drive the command line tools against such a broker, and
// what the subscriber receives travels through a temporary file. ScriptedBroker instead plays a
// fixed list of steps over a raw socket in its own thread, sharing stop_, done_ and why_ with the
// test's thread. Child processes are started without a shell and reaped here, so tests leave none
// behind.
extern char **environ;

namespace mqtttest {

const char *kMosquitto = "/usr/sbin/mosquitto";
const char *kUser = "module";
const char *kPassword = "s3cret-pw";

namespace {

// Payload that shows a subscription is live. Subscriber::lines() drops each line containing it, so
// a test's own topics and payloads must not contain this text.
const char *kMarker = "peer-ready";

// Binds to port 0 so that the kernel picks a port, reads the number back and releases it. Another
// process can take the port before the caller uses it, so callers must be ready to retry. Gives 0
// on failure.
uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool acceptsConnections(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Standard output replaces the content of `outFile` and standard error is dropped. args[0] must be
// a path, because posix_spawn does not search PATH. The result is a child the caller has to reap,
// or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &outFile)
{
    std::vector<char *> argv;
    // The pointers borrow from `args`, which outlives the posix_spawn call; the const_cast is
    // needed just for the argv type.
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* `args` with its output added to the end of `logFile`. */
pid_t spawnAppending(const std::vector<std::string> &args, const std::string &logFile)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order, so descriptor 1 is already the log when it is copied to 2.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the child ends. The result is its exit status, or -1 if it did not start or was
// ended by a signal.
int runToEnd(const std::vector<std::string> &args)
{
    const pid_t pid = spawn(args, "/dev/null");
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> authArgs(const char *tool, const Broker &b)
{
    return {tool, "-h", "127.0.0.1", "-p", std::to_string(b.port()), "-u", kUser, "-P", kPassword};
}

// A file that cannot be opened reads as an empty string, so polling callers need no separate check
// for it.
std::string readFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

// Asks with SIGTERM, polls every 20 ms, then uses SIGKILL. With graceMs 100 there are five polls
// before the kill. `pid` must be a positive, unreaped child: kill() with -1 would signal every
// process it may reach.
void endProcess(pid_t pid, int graceMs)
{
    kill(pid, SIGTERM);
    for (int waited = 0; waited < graceMs; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

Broker::Broker(const TlsFiles *tls, bool persistent) : tls_(tls != nullptr), persistent_(persistent)
{
    char tmpl[] = "/tmp/mqtt-engine-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return;
    dir_ = tmpl;
    if (runToEnd({"/usr/bin/mosquitto_passwd", "-b", "-c", dir_ + "/pw", kUser, kPassword}) != 0)
        return;
    // Files to hand over to mosquitto's user below, as paths relative to dir_.
    std::vector<std::string> own = {"/pw"};
    if (tls != nullptr) {
        const std::pair<const std::string *, const char *> files[] = {
            {&tls->ca, "/ca.crt"}, {&tls->cert, "/srv.crt"}, {&tls->key, "/srv.key"}};
        for (const auto &f : files) {
            // The temporary stream is closed at the end of this statement, so the copy is complete
            // before its mode is narrowed.
            std::ofstream(dir_ + f.second) << readFile(*f.first);
            chmod((dir_ + f.second).c_str(), 0600);
            own.push_back(f.second);
        }
    }
    /* Started as root, mosquitto runs as its own user: the folder (for the
     * saved sessions) and its files become that user's. */
    if (getuid() == 0) {
        const passwd *pw = getpwnam("mosquitto");
        if (pw == nullptr || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return;
        for (const std::string &f : own) {
            if (chown((dir_ + f).c_str(), pw->pw_uid, pw->pw_gid) != 0)
                return;
        }
    }
    // A port from freePort() may be lost before mosquitto binds it, so each attempt takes fresh
    // ones. A TLS port of 0 means no TLS listener.
    for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++)
        start(freePort(), tls_ ? freePort() : 0);
}

Broker::~Broker()
{
    // The broker must be gone before its folder is removed, since it still writes there while
    // shutting down.
    stop();
    if (!dir_.empty())
        runToEnd({"/bin/rm", "-rf", dir_});
}

void Broker::stop()
{
    if (pid_ > 0) {
        // A paused process does not act on SIGTERM until it is continued. Without this it would
        // run into SIGKILL and lose the sessions that mosquitto saves on exit.
        kill(pid_, SIGCONT);
        endProcess(pid_);
    }
    pid_ = -1;
}

// Reuses the ports and the folder, so clients can reconnect to the same address and a persistent
// broker finds its saved sessions.
bool Broker::restart()
{
    stop();
    start(port_, tlsPort_);
    return pid_ > 0;
}

// The process freezes but the kernel keeps its sockets open, so a client sees a silent broker
// rather than a closed connection.
void Broker::pause()
{
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void Broker::resume()
{
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

std::string Broker::log() const
{
    return readFile(dir_ + "/broker.log");
}

// Writes the configuration anew, launches mosquitto and waits until each listener accepts. pid_
// and the ports are set only then, so a failed start leaves them as they were.
void Broker::start(uint16_t port, uint16_t tlsPort)
{
    const std::string conf = dir_ + "/mosquitto.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr)
        return;
    fprintf(f, "allow_anonymous false\npassword_file %s/pw\nlog_type all\nlog_dest file %s/broker.log\n",
            dir_.c_str(), dir_.c_str());
    if (persistent_)
        fprintf(f, "persistence true\npersistence_location %s/\nautosave_interval 0\n", dir_.c_str());
    else
        fprintf(f, "persistence false\n");
    fprintf(f, "listener %u 127.0.0.1\n", port);
    // In mosquitto's configuration these certificate options belong to the listener named last, so
    // the first listener stays plain TCP.
    if (tls_)
        fprintf(f,
                "listener %u 127.0.0.1\ncafile %s/ca.crt\ncertfile %s/srv.crt\nkeyfile %s/srv.key\n"
                "require_certificate true\n",
                tlsPort, dir_.c_str(), dir_.c_str(), dir_.c_str());
    fclose(f);
    const pid_t pid = spawnAppending({kMosquitto, "-c", conf}, dir_ + "/broker.out");
    if (pid < 0)
        return;
    // Up to 400 rounds of 50 ms, about 20 seconds.
    for (int i = 0; i < 400; i++) {
        if (acceptsConnections(port) && (tlsPort == 0 || acceptsConnections(tlsPort))) {
            pid_ = pid;
            port_ = port;
            tlsPort_ = tlsPort;
            return;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return; /* a port was taken after all */
        usleep(50000);
    }
    endProcess(pid);
}

Subscriber::Subscriber(const Broker &broker, const std::string &filter, int qos, int count)
{
    char tmpl[] = "/tmp/mqtt-sub-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0)
        return;
    close(fd);
    out_ = tmpl;
    count_ = count;
    std::vector<std::string> args = authArgs("/usr/bin/mosquitto_sub", broker);
    const std::string markerTopic = "peer/" + std::to_string(getpid()) + "/ready";
    for (const std::string &a : {std::string("-t"), filter, std::string("-t"), markerTopic, std::string("-q"),
                                 std::to_string(qos), std::string("-v")})
        args.push_back(a);
    pid_ = spawn(args, out_);
    if (pid_ < 0)
        return;
    /* Subscribed once a marker published after its start comes through. */
    for (int i = 0; i < 200 && !ready_; i++) {
        publish(broker, markerTopic, kMarker, 1);
        usleep(50000);
        ready_ = readFile(out_).find(kMarker) != std::string::npos;
    }
}

Subscriber::~Subscriber()
{
    if (pid_ > 0)
        endProcess(pid_);
    if (!out_.empty())
        unlink(out_.c_str());
}

// Rereads the whole file every 50 ms until count_ lines are there or the time is up, so the result
// can be shorter than count_. With ms 100 it reads at 0, 50 and 100.
std::vector<std::string> Subscriber::lines(int ms)
{
    std::vector<std::string> result;
    for (int t = 0; t <= ms; t += 50) {
        result.clear();
        std::stringstream s(readFile(out_));
        std::string line;
        while (std::getline(s, line)) {
            if (line.find(kMarker) == std::string::npos)
                result.push_back(line);
        }
        if (int(result.size()) >= count_)
            break;
        usleep(50000);
    }
    return result;
}

ScriptedBroker::ScriptedBroker(std::vector<Step> script) : script_(std::move(script))
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 && listen(fd_, 4) == 0)
        port_ = ntohs(a.sin_port);
    // Started last, because run() uses the listening socket at once. Clients may connect before
    // the Accept step; the kernel queues them.
    thread_ = std::thread([this] { run(); });
}

ScriptedBroker::~ScriptedBroker()
{
    // The thread has to end before the descriptors it uses are closed.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (conn_ >= 0)
        close(conn_);
    close(fd_);
}

bool ScriptedBroker::finished(int ms, std::string *why)
{
    for (int t = 0; t < ms && !done_; t += 20)
        usleep(20000);
    if (done_)
        return true;
    // Stopping makes a waiting step give up and record itself, so why_ names where the script
    // hung, such as "step 2: no packet". It is read after the join, when the thread no longer
    // writes it.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    *why = why_.empty() ? "the script did not end" : why_;
    return false;
}

/* Waits (a bounded while of real time) until `fd` has bytes. */
static bool readable(int fd, const std::atomic<bool> &stop)
{
    for (int t = 0; t < 20000 && !stop; t += 20) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            return true;
    }
    return false;
}

// Collects one whole MQTT packet, header included. The header is read byte by byte so that nothing
// of a following packet is consumed.
bool ScriptedBroker::readPacket(std::string *packet)
{
    packet->clear();
    uint32_t remaining = 0;
    for (int i = 0;; i++) {
        char b;
        if (!readable(conn_, stop_) || read(conn_, &b, 1) != 1)
            return false;
        packet->push_back(b);
        if (i == 0)
            continue;
        // Length bytes carry seven bits each, lowest first, after the type byte. For 0xC1 0x02
        // this gives 65 + (2 << 7) = 321. The top bit announces another byte, up to four.
        remaining |= uint32_t(uint8_t(b) & 0x7F) << (7 * (i - 1));
        if ((uint8_t(b) & 0x80) == 0 || i == 4)
            break;
    }
    while (remaining > 0) {
        char buf[512];
        if (!readable(conn_, stop_))
            return false;
        const ssize_t n = read(conn_, buf, remaining < sizeof buf ? remaining : sizeof buf);
        if (n <= 0)
            return false;
        packet->append(buf, size_t(n));
        remaining -= uint32_t(n);
    }
    return true;
}

void ScriptedBroker::run()
{
    for (size_t i = 0; i < script_.size() && !stop_; i++) {
        const Step &step = script_[i];
        std::string packet;
        const std::string at = "step " + std::to_string(i) + ": ";
        switch (step.kind) {
        case Step::Accept:
            if (!readable(fd_, stop_)) {
                why_ = at + "no connection";
                return;
            }
            conn_ = accept(fd_, nullptr, nullptr);
            break;
        case Step::ExpectType:
        case Step::Expect:
            if (!readPacket(&packet)) {
                why_ = at + "no packet";
                return;
            }
            if (step.kind == Step::Expect ? packet != step.bytes : (packet[0] & 0xF0) != step.bytes[0]) {
                why_ = at + "packet " + std::to_string(uint8_t(packet[0])) + " not as expected";
                return;
            }
            break;
        case Step::Send:
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test process.
            if (send(conn_, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) != ssize_t(step.bytes.size())) {
                why_ = at + "write failed";
                return;
            }
            break;
        case Step::Close:
            close(conn_);
            // Keeps the destructor from closing the descriptor a second time.
            conn_ = -1;
            break;
        case Step::ExpectEnd: {
            char b;
            if (!readable(conn_, stop_)) {
                why_ = at + "the connection was not ended";
                return;
            }
            const ssize_t n = read(conn_, &b, 1);
            // Both an orderly close (0) and a read error such as a reset count as the end.
            if (n > 0) {
                why_ = at + "byte " + std::to_string(uint8_t(b)) + " instead of the end";
                return;
            }
            break;
        }
        }
    }
    // A script cut short by stop_ does not count as finished.
    done_ = !stop_;
}

// Waits for the tool to exit and gives its status, 0 for success. Topic and payload are passed as
// separate arguments, so spaces and quotes need no escaping.
int publish(const Broker &broker, const std::string &topic, const std::string &payload, int qos, bool retain)
{
    std::vector<std::string> args = authArgs("/usr/bin/mosquitto_pub", broker);
    for (const std::string &a : {std::string("-t"), topic, std::string("-m"), payload, std::string("-q"),
                                 std::to_string(qos)})
        args.push_back(a);
    if (retain)
        args.push_back("-r");
    return runToEnd(args);
}

} // namespace mqtttest
