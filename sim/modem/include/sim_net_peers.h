/* Peers on the host's loopback for the network tests: what the module
 * reaches through the modem model's packet path (sim_modem_packet.h). They
 * run on host threads of their own, bound to 127.0.0.1 on ports the kernel
 * picks. The header names no host socket type, so that firmware-side test
 * code (which sees the stack's socket API) can include it. */
#ifndef SIM_NET_PEERS_H
#define SIM_NET_PEERS_H

#include <stdint.h>

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sim::net {

/* The echo servers tell the packet path while they owe an answer
 * (sim::modem::packet::addHostPeer), so an echo arrives at the same virtual
 * time however slow or loaded the host is. */

/* A TCP server that echoes everything of one connection back (or, with
 * `echo` false, only takes it in), on 127.0.0.1 or the IPv4 address
 * given. */
class TcpEchoServer {
public:
    explicit TcpEchoServer(bool echo = true, const std::string &ipv4 = "127.0.0.1");
    ~TcpEchoServer();
    uint16_t port() const { return port_; }
    uint64_t echoed() const { return echoed_; }

private:
    void run();
    bool owes() const;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool echo_ = true;
    std::atomic<int> conn_{-1};
    std::atomic<bool> working_{false}; /* between taking data in and writing its echo */
    int peerId_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> echoed_{0};
    std::thread thread_;
};

/* A TCP server that closes each connection as soon as it takes it, as a
 * peer that refuses to talk. */
class TcpHangUpServer {
public:
    TcpHangUpServer();
    ~TcpHangUpServer();
    uint16_t port() const { return port_; }

private:
    void run();
    bool owes() const;
    int fd_ = -1;
    uint16_t port_ = 0;
    int peerId_ = 0;
    std::atomic<bool> working_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* A UDP server that sends every datagram back to where it came from. */
class UdpEchoServer {
public:
    UdpEchoServer();
    /* On an IPv6 address of this host (a private network's, say); port 0
     * when it cannot be bound. */
    explicit UdpEchoServer(const std::string &ipv6Address);
    ~UdpEchoServer();
    uint16_t port() const { return port_; }
    uint64_t datagrams() const { return datagrams_; }

private:
    void run();
    bool owes() const;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> working_{false}; /* between taking a datagram in and sending it back */
    int peerId_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::thread thread_;
};

/* Tests whose peer must own a fixed port (a DNS server on 53) run in a
 * network name space of their own, where the host's 127.0.0.1 is theirs
 * alone. True inside one that rerunInPrivateNetwork made. */
bool inPrivateNetwork();
/* Runs this test program again, for the tests that `gtestFilter` selects,
 * inside a new network name space with its loopback up (`unshare -n`, as
 * root). Its exit status (0: the tests passed), or -1 when the name space
 * cannot be made (no privilege, no unshare). */
int rerunInPrivateNetwork(const std::string &program, const std::string &gtestFilter);

/* A Debian daemon a test starts as a peer (only inside a private
 * network, and only where it is installed): its process and the temporary
 * folder of its configuration, stopped and removed with it. */
class DaemonPeer {
public:
    /* Started, and answering as its kind promises. */
    bool ready() const { return ready_; }

protected:
    DaemonPeer() = default;
    ~DaemonPeer() = default;
    DaemonPeer(const DaemonPeer &) = delete;
    DaemonPeer &operator=(const DaemonPeer &) = delete;
    /* A new temporary folder named after `kind`; false when none can be made. */
    bool makeDir(const char *kind);
    /* Stops the process, then removes `files` of the folder and the folder. */
    void stop(const std::vector<std::string> &files);
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string dir_;
};

/* Debian's dnsmasq on 127.0.0.1:53 (inside a private network), answering
 * the given names with the given IPv4 addresses and nothing else. */
class DnsmasqServer : public DaemonPeer {
public:
    struct Record {
        std::string name;
        std::string ipv4;
    };
    explicit DnsmasqServer(const std::vector<Record> &records);
    ~DnsmasqServer();
    static bool installed();
};

/* A TUN device of the private network, the router's side of a context
 * (bridge it with sim::modem::packet::bridgeToTun): up, with the router's
 * link-local address fe80::1 and `routerAddress` in `prefix`/64, and IPv6
 * forwarding on (a router advertises itself only then). */
class TunLink {
public:
    TunLink(const std::string &prefix, const std::string &routerAddress);
    ~TunLink();
    bool ready() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
};

/* Debian's radvd advertising `prefix`/64 (autonomous, on-link) on `link`
 * (inside a private network), answering solicitations at once. */
class RadvdRouter : public DaemonPeer {
public:
    /* Ready once its first advertisement came out of the link. */
    RadvdRouter(const TunLink &link, const std::string &prefix);
    ~RadvdRouter();
    static bool installed();
};

/* Debian's tayga as the network's NAT64 (inside a private network): IPv6
 * packets to `prefix96`/96 become IPv4 from a pool of 192.168.255.0/24 and
 * the answers come back; `serverIpv4` is added to the loopback device so
 * that a test's IPv4 server can listen on it behind the gateway. */
class Nat64Gateway : public DaemonPeer {
public:
    Nat64Gateway(const std::string &prefix96, const std::string &serverIpv4);
    ~Nat64Gateway();
    static bool installed();
};

/* Debian's unbound as the network's DNS64 (inside a private network) on
 * [`address`]:53: it synthesises AAAA answers under `prefix96`/96 from A
 * records, and knows "ipv4only.arpa" (192.0.0.170 and 192.0.0.171) as an
 * upstream zone of its own, so that the answer is synthesised as a real
 * network's would be. */
class Dns64Server : public DaemonPeer {
public:
    Dns64Server(const std::string &address, const std::string &prefix96);
    ~Dns64Server();
    static bool installed();
};

} // namespace sim::net

#endif
