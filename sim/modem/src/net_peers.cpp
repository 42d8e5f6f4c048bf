/* Loopback peers of the network tests (sim_net_peers.h). */
#include "sim_net_peers.h"

#include "sim_modem_packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

extern char **environ;

namespace sim::net {

namespace {

// Port 0 in the address lets the kernel pick a free one, which getsockname() then reports through
// port. On failure it returns -1 and leaves port untouched.
int boundSocket(int type, uint16_t *port, const std::string &ipv4 = "127.0.0.1")
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

/* Bytes (TCP) or the next datagram's size (UDP) waiting in `fd`. */
bool unread(int fd)
{
    int n = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

bool readable(int fd, const std::atomic<bool> &stop)
{
    while (!stop) {
        pollfd p = {fd, POLLIN, 0};
        // Waiting in slices of 50 ms is what lets a destructor's stop_ end the thread. A hang-up
        // or error also counts as readable, and the next read or accept then reports it.
        if (poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

} // namespace

TcpEchoServer::TcpEchoServer(bool echo, const std::string &ipv4) : echo_(echo)
{
    fd_ = boundSocket(SOCK_STREAM, &port_, ipv4);
    listen(fd_, 1);
    // The callback uses this object, so the socket is set up before it is registered; the thread
    // starts last, when fd_ and port_ are settled.
    peerId_ = sim::modem::packet::addHostPeer([this] { return owes(); });
    thread_ = std::thread([this] { run(); });
}

TcpEchoServer::~TcpEchoServer()
{
    // Taken off the list first, as owes() uses this object. The join comes before the close
    // because run() may still be polling fd_.
    sim::modem::packet::removeHostPeer(peerId_);
    stop_ = true;
    thread_.join();
    close(fd_);
}

/* A connection waiting to be taken, a connection being taken, data not
 * yet read, or data read and not yet written back. */
bool TcpEchoServer::owes() const
{
    if (working_ || unread(conn_))
        return true;
    // With a connection open the listener is not asked: run() serves a single one, and others
    // queued behind it would keep this true while it lasts.
    if (conn_ >= 0 || fd_ < 0)
        return false;
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void TcpEchoServer::run()
{
    if (!readable(fd_, stop_))
        return;
    // Covers the step from the listener to conn_, during which neither of them shows the
    // connection; it is lowered only after conn_ is set.
    working_ = true;
    int c = accept(fd_, nullptr, nullptr);
    /* An echo goes back at once: held back for the acknowledgement of the
     * one before (the host's Nagle and delayed acknowledgement), it would
     * sit where no poll sees it while the chip's time runs on. */
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_ = c;
    working_ = false;
    std::vector<uint8_t> buf(65536);
    while (readable(c, stop_)) {
        // Raised before the read empties the socket and lowered after the writing back, so data
        // held only in buf still counts as owed.
        working_ = true;
        ssize_t n = read(c, buf.data(), buf.size());
        if (n <= 0) {
            working_ = false;
            break;
        }
        // send() may take only part, so the loop goes on from where it stopped. With echo_ off the
        // data is read and dropped.
        for (ssize_t at = 0; echo_ && at < n;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
            // SIGPIPE that would end the process.
            ssize_t w = send(c, buf.data() + at, size_t(n - at), MSG_NOSIGNAL);
            if (w <= 0)
                break;
            at += w;
        }
        echoed_ += uint64_t(n);
        working_ = false;
    }
    // Cleared before the close, so that conn_ does not hold a closed number, which the system may
    // hand out again.
    conn_ = -1;
    close(c);
}

TcpHangUpServer::TcpHangUpServer()
{
    fd_ = boundSocket(SOCK_STREAM, &port_);
    listen(fd_, 4);
    peerId_ = sim::modem::packet::addHostPeer([this] { return owes(); });
    thread_ = std::thread([this] { run(); });
}

TcpHangUpServer::~TcpHangUpServer()
{
    sim::modem::packet::removeHostPeer(peerId_);
    stop_ = true;
    thread_.join();
    close(fd_);
}

/* The listener is asked before the flag: run() raises the flag before its
 * accept takes the connection off the listener, so one of the two shows a
 * connection not yet closed. */
bool TcpHangUpServer::owes() const
{
    if (fd_ < 0)
        return false;
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 || working_;
}

void TcpHangUpServer::run()
{
    while (readable(fd_, stop_)) {
        working_ = true;
        const int c = accept(fd_, nullptr, nullptr);
        if (c >= 0)
            close(c);
        working_ = false;
    }
}

UdpEchoServer::UdpEchoServer()
{
    fd_ = boundSocket(SOCK_DGRAM, &port_);
    peerId_ = sim::modem::packet::addHostPeer([this] { return owes(); });
    thread_ = std::thread([this] { run(); });
}

bool UdpEchoServer::owes() const { return working_ || unread(fd_); }

UdpEchoServer::UdpEchoServer(const std::string &ipv6Address)
{
    fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    // port_ is assigned only when address, bind and lookup all succeed. The thread starts in
    // either case, so the destructor can join it without asking.
    if (fd_ >= 0 && inet_pton(AF_INET6, ipv6Address.c_str(), &a.sin6_addr) == 1 &&
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin6_port);
    peerId_ = sim::modem::packet::addHostPeer([this] { return owes(); });
    thread_ = std::thread([this] { run(); });
}

UdpEchoServer::~UdpEchoServer()
{
    sim::modem::packet::removeHostPeer(peerId_);
    stop_ = true;
    thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

void UdpEchoServer::run()
{
    std::vector<uint8_t> buf(65536);
    while (readable(fd_, stop_)) {
        // Large enough for either address family, as both constructors share this loop. len is
        // both input and output of recvfrom(), so it is set anew each time.
        sockaddr_storage from = {};
        socklen_t len = sizeof from;
        working_ = true;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n >= 0) {
            sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
            datagrams_++;
        }
        working_ = false;
    }
}

namespace {

constexpr const char *kPrivateNetworkEnv = "SIM_NET_PRIVATE_NETWORK";
/* How this build starts its 32-bit programs: empty where they run natively. */
constexpr const char *kHostRunner = SIM_HOST_RUNNER;
constexpr const char *kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char *kRadvd = "/usr/sbin/radvd";
constexpr const char *kTayga = "/usr/sbin/tayga";
constexpr const char *kUnbound = "/usr/sbin/unbound";

// argv only borrows the strings of args, which must therefore live until the call returns. The
// result is a pid the caller has to wait for, or -1.
pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

/* Runs a command to its end; true when it succeeded. */
bool run(const std::vector<std::string> &args)
{
    const pid_t pid = spawn(args);
    int status = 0;
    // The pid is tested first because waitpid() with -1 would wait for any child, such as a
    // running daemon. A command ended by a signal counts as failed.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    // Closed before the test because the text may reach the kernel only then; a refused write, as
    // to a setting under /proc, would otherwise go unseen.
    f.close();
    return bool(f);
}

/* A recursive query with identifier `id` for `name` of type `qtype`, class IN. */
std::vector<uint8_t> dnsQuery(uint16_t id, const std::string &name, uint16_t qtype)
{
    std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t at = 0;
    // Each label goes out behind its length: a.bc becomes 1 a 2 b c, and the zero in tail ends the
    // name. A name must not end with a dot, as that would add an empty label.
    while (at <= name.size()) {
        size_t dot = name.find('.', at);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(uint8_t(dot - at));
        q.insert(q.end(), name.begin() + long(at), name.begin() + long(dot));
        at = dot + 1;
    }
    const uint8_t tail[] = {0, uint8_t(qtype >> 8), uint8_t(qtype), 0, 1};
    q.insert(q.end(), tail, tail + sizeof tail);
    return q;
}

/* A query for `name` to 127.0.0.1:53 is answered within `ms`. */
bool dnsAnswers(const std::string &name, int ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Type 1 asks for an IPv4 address. Any datagram that comes back counts; its content is not
    // looked at, which is enough to tell that the server is up.
    const std::vector<uint8_t> q = dnsQuery(0x1234, name, 1);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    pollfd p = {fd, POLLIN, 0};
    const bool answered = poll(&p, 1, ms) > 0;
    close(fd);
    return answered;
}

} // namespace

bool inPrivateNetwork() { return getenv(kPrivateNetworkEnv) != nullptr; }

int rerunInPrivateNetwork(const std::string &program, const std::string &gtestFilter)
{
    if (access("/usr/bin/unshare", X_OK) != 0)
        return -1;
    // Set just around the spawn: the child inherits it through environ, while this process must
    // not take itself for one in a private network.
    setenv(kPrivateNetworkEnv, "1", 1);
    /* The program is 32-bit: started again through the runner that started
     * it (qemu-i386 where the kernel runs no 32-bit programs), which the
     * build names. A runner of several words is split by the shell. */
    const pid_t pid = spawn({"/usr/bin/unshare", "-n", "sh", "-c",
                             "ip link set lo up && exec $2 \"$0\" --gtest_filter=\"$1\"", program, gtestFilter,
                             kHostRunner});
    unsetenv(kPrivateNetworkEnv);
    if (pid < 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // Once the loopback link is up, exec makes the shell become the test program, so this status
    // is the program's own. Death by signal 11 gives 139, as a shell reports it; -1 is left for a
    // run that could not be started or waited for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool DaemonPeer::makeDir(const char *kind)
{
    // mkdtemp() replaces the six X in place. dir_ is set only on success, as stop() takes a
    // non-empty dir_ to be a directory it has to delete.
    std::string pattern = std::string("/tmp/") + kind + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    dir_ = pattern;
    return true;
}

void DaemonPeer::stop(const std::vector<std::string> &files)
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waits for the end before the files go, as a running daemon could write them again; it
        // also reaps the child.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (dir_.empty())
        return;
    for (const std::string &f : files)
        unlink((dir_ + "/" + f).c_str());
    // Removes only an empty directory, so files must name everything the daemon leaves there.
    rmdir(dir_.c_str());
    dir_.clear();
}

bool DnsmasqServer::installed() { return access(kDnsmasq, X_OK) == 0; }

DnsmasqServer::DnsmasqServer(const std::vector<Record> &records)
{
    /* Only inside a private network: 53 is not ours elsewhere. */
    if (!inPrivateNetwork() || !installed())
        return;
    std::vector<std::string> args = {kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53",
                                     "--user=root", "--pid-file", "--log-facility=-", "--quiet-dhcp"};
    for (const Record &r : records)
        args.push_back("--address=/" + r.name + "/" + r.ipv4);
    pid_ = spawn(args);
    if (pid_ < 0)
        return;
    // The daemon needs time to open its port, so it is asked again and again for up to 10 s, each
    // try waiting 100 ms. If no answer comes ready_ stays false, and the destructor still ends the
    // process.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready_ && std::chrono::steady_clock::now() < until)
        ready_ = dnsAnswers(records.empty() ? "probe.invalid" : records[0].name, 100);
}

DnsmasqServer::~DnsmasqServer() { stop({}); }

TunLink::TunLink(const std::string &prefix, const std::string &routerAddress)
{
    /* Only inside a private network: the host's own links are not ours. */
    if (!inPrivateNetwork())
        return;
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    ifreq ifr = {};
    // IFF_NO_PI leaves out the extra header before each packet, so reads start with the IP header,
    // which RadvdRouter relies on. No name is given: the kernel picks one and writes it back to
    // ifr.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return;
    }
    name_ = ifr.ifr_name;
    // Runs in order and stops at the first failure: the link must be up before a route goes on it,
    // and nodad makes the address usable at once, without duplicate detection. replace also
    // succeeds if adding the address has already brought in the prefix route.
    const bool ok = writeFile("/proc/sys/net/ipv6/conf/all/forwarding", "1\n") &&
                    run({"ip", "link", "set", name_, "up"}) &&
                    run({"ip", "-6", "addr", "add", "fe80::1/64", "dev", name_}) &&
                    run({"ip", "-6", "addr", "add", routerAddress + "/64", "dev", name_, "nodad"}) &&
                    run({"ip", "-6", "route", "replace", prefix + "/64", "dev", name_});
    if (!ok) {
        close(fd);
        return;
    }
    fd_ = fd;
}

TunLink::~TunLink()
{
    // Closing the descriptor removes the device, and its addresses and routes with it.
    if (fd_ >= 0)
        close(fd_);
}

bool RadvdRouter::installed() { return access(kRadvd, X_OK) == 0; }

RadvdRouter::RadvdRouter(const TunLink &link, const std::string &prefix)
{
    if (!inPrivateNetwork() || !installed() || !link.ready())
        return;
    if (!makeDir("radvd"))
        return;
    /* Solicited advertisements go out at once as unicasts; unsolicited
     * ones seldom, so that what the module sees answers its solicitations. */
    const std::string conf = "interface " + link.name() + " {\n"
                             "  AdvSendAdvert on;\n"
                             "  MinRtrAdvInterval 30;\n"
                             "  MaxRtrAdvInterval 100;\n"
                             "  AdvRASolicitedUnicast on;\n"
                             "  AdvDefaultLifetime 1800;\n"
                             "  prefix " + prefix + "/64 {\n"
                             "    AdvOnLink on;\n"
                             "    AdvAutonomous on;\n"
                             "    AdvValidLifetime 86400;\n"
                             "    AdvPreferredLifetime 14400;\n"
                             "  };\n"
                             "};\n";
    if (!writeFile(dir_ + "/radvd.conf", conf))
        return;
    chmod((dir_ + "/radvd.conf").c_str(), 0644);
    // --nodaemon keeps the started process as the daemon itself, so pid_ is the one to signal.
    pid_ = spawn({kRadvd, "--nodaemon", "--config=" + dir_ + "/radvd.conf", "--pidfile=" + dir_ + "/radvd.pid",
                  "--logmethod=stderr"});
    /* Ready once its first advertisement comes out of the device (read
     * here, before anything is bridged to it). */
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint8_t buf[2048];
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < until) {
        pollfd p = {link.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(link.fd(), buf, sizeof buf);
        // Bytes 0 to 39 are the IPv6 header: version 6 in the upper half of byte 0, next header 58
        // (ICMPv6) in byte 6. Byte 40 is then the ICMPv6 type, 134 for a router advertisement,
        // hence at least 41 bytes. Other packets are dropped and the wait goes on.
        ready_ = n >= 41 && (buf[0] >> 4) == 6 && buf[6] == 58 && buf[40] == 134;
    }
}

RadvdRouter::~RadvdRouter() { stop({"radvd.conf", "radvd.pid"}); }

namespace {

/* A UDP query of type `qtype` for `name` to [address]:53 gets an answer
 * with at least one answer record within `ms`. */
bool dns6Answers(const std::string &address, const std::string &name, uint16_t qtype, int ms)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(53);
    inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    const std::vector<uint8_t> q = dnsQuery(0x4321, name, qtype);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    pollfd p = {fd, POLLIN, 0};
    uint8_t buf[512];
    ssize_t n = -1;
    if (poll(&p, 1, ms) > 0)
        n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    // Bytes 6 and 7 of the header hold the number of answer records, high byte first; a reply
    // without one, such as an error, is not enough. n stays -1 on a timeout and fails the length
    // test.
    return n >= 12 && (buf[6] << 8 | buf[7]) > 0;
}

} // namespace

bool Nat64Gateway::installed() { return access(kTayga, X_OK) == 0; }

Nat64Gateway::Nat64Gateway(const std::string &prefix96, const std::string &serverIpv4)
{
    if (!inPrivateNetwork() || !installed())
        return;
    if (!makeDir("tayga"))
        return;
    /* With the well-known prefix tayga wants an IPv6 address of its own
     * outside it (its pool is private). */
    const std::string conf = "tun-device nat64\n"
                             "ipv4-addr 192.168.255.1\n"
                             "ipv6-addr 2001:db8:ffff::2\n"
                             "prefix " + prefix96 + "/96\n"
                             "dynamic-pool 192.168.255.0/24\n"
                             "data-dir " + dir_ + "\n";
    const std::string confPath = dir_ + "/tayga.conf";
    if (!writeFile(confPath, conf))
        return;
    // The order matters: tayga makes the device with --mktun, then addresses and routes can name
    // it, and the daemon starts after that. The pool and the /96 prefix are routed into the
    // device; the server's address sits on lo, so translated packets are delivered on this host.
    const bool ok = writeFile("/proc/sys/net/ipv4/ip_forward", "1\n") &&
                    writeFile("/proc/sys/net/ipv6/conf/all/forwarding", "1\n") &&
                    run({kTayga, "-c", confPath, "--mktun"}) && run({"ip", "link", "set", "nat64", "up"}) &&
                    run({"ip", "addr", "add", "192.168.255.254/32", "dev", "nat64"}) &&
                    run({"ip", "-6", "addr", "add", "2001:db8:ffff::1/128", "dev", "nat64"}) &&
                    run({"ip", "route", "add", "192.168.255.0/24", "dev", "nat64"}) &&
                    run({"ip", "-6", "route", "add", prefix96 + "/96", "dev", "nat64"}) &&
                    run({"ip", "addr", "add", serverIpv4 + "/32", "dev", "lo"});
    if (!ok)
        return;
    pid_ = spawn({kTayga, "-c", confPath, "-d"});
    /* Ready once a datagram from an address of ours to the server through
     * the prefix arrives there. */
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int client = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, serverIpv4.c_str(), &s.sin_addr);
    socklen_t len = sizeof s;
    if (server >= 0 && client >= 0 && bind(server, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0 &&
        getsockname(server, reinterpret_cast<sockaddr *>(&s), &len) == 0) {
        sockaddr_in6 src = {};
        src.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8:ffff::1", &src.sin6_addr);
        sockaddr_in6 to = {};
        to.sin6_family = AF_INET6;
        to.sin6_port = s.sin_port;
        inet_pton(AF_INET6, prefix96.c_str(), &to.sin6_addr);
        memcpy(&to.sin6_addr.s6_addr[12], &s.sin_addr, 4);
        bind(client, reinterpret_cast<sockaddr *>(&src), sizeof src);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < until) {
            // Sent again in each round, since a datagram sent before the daemon has attached to
            // the device may be lost.
            sendto(client, "probe", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p = {server, POLLIN, 0};
            ready_ = poll(&p, 1, 100) > 0;
        }
    }
    if (server >= 0)
        close(server);
    if (client >= 0)
        close(client);
}

Nat64Gateway::~Nat64Gateway()
{
    // The daemon is ended first, so that it no longer uses the link when that is deleted.
    // dynamic.map is the daemon's own file in its data-dir and would keep rmdir() from working.
    stop({"tayga.conf", "dynamic.map"});
    run({"ip", "link", "del", "nat64"});
}

bool Dns64Server::installed() { return access(kUnbound, X_OK) == 0; }

Dns64Server::Dns64Server(const std::string &address, const std::string &prefix96)
{
    if (!inPrivateNetwork() || !installed())
        return;
    if (!makeDir("unbound"))
        return;
    // Holds IPv4 addresses only, so an IPv6 answer for this name has to be made by the DNS64
    // module.
    const std::string zone = "$ORIGIN ipv4only.arpa.\n"
                             "$TTL 3600\n"
                             "@ IN SOA localhost. nobody.invalid. 1 3600 600 86400 3600\n"
                             "@ IN NS localhost.\n"
                             "@ IN A 192.0.0.170\n"
                             "@ IN A 192.0.0.171\n";
    /* The zone as an upstream of the iterator (not answered locally), so
     * that the DNS64 module synthesises from it. */
    const std::string conf = "server:\n"
                             "  interface: " + address + "\n"
                             "  port: 53\n"
                             "  do-daemonize: no\n"
                             "  chroot: \"\"\n"
                             "  username: \"\"\n"
                             "  directory: \"" + dir_ + "\"\n"
                             "  pidfile: \"\"\n"
                             "  use-syslog: no\n"
                             "  logfile: \"\"\n"
                             "  verbosity: 0\n"
                             "  access-control: ::/0 allow\n"
                             "  module-config: \"dns64 iterator\"\n"
                             "  dns64-prefix: " + prefix96 + "/96\n"
                             "  local-zone: \"ipv4only.arpa.\" nodefault\n"
                             "auth-zone:\n"
                             "  name: \"ipv4only.arpa.\"\n"
                             "  zonefile: \"" + dir_ + "/ipv4only.zone\"\n"
                             "  for-upstream: yes\n"
                             "  for-downstream: no\n"
                             "  fallback-enabled: no\n";
    if (!writeFile(dir_ + "/ipv4only.zone", zone) || !writeFile(dir_ + "/unbound.conf", conf))
        return;
    pid_ = spawn({kUnbound, "-d", "-c", dir_ + "/unbound.conf"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Type 28 asks for IPv6 addresses. The zone has none, so an answer record shows that the
    // synthesis works, not just that the port is open.
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < until)
        ready_ = dns6Answers(address, "ipv4only.arpa", 28, 200);
}

Dns64Server::~Dns64Server() { stop({"ipv4only.zone", "unbound.conf"}); }

} // namespace sim::net
