/* The MQTT engine tests' peers on the host's loopback, built apart from the
 * tests' firmware-side source (the host's socket headers and the TCP/IP
 * stack's do not mix): Debian's mosquitto with a password file, and its
 * clients mosquitto_sub and mosquitto_pub as the other party. */
#ifndef MQTT_PEERS_H
#define MQTT_PEERS_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mqtttest {

extern const char *kMosquitto;
extern const char *kUser;
extern const char *kPassword;

/* What the broker's TLS listener uses (files): the CA its clients'
 * certificates must come from, its own certificate and key. */
struct TlsFiles {
    std::string ca, cert, key;
};

/* mosquitto on 127.0.0.1 with a password file and no anonymous clients;
 * with `tls` a second listener speaks TLS and asks every client for a
 * certificate from the CA. A `persistent` broker keeps its clients'
 * sessions (subscriptions and queued messages) over a restart; every
 * broker writes its log (all types) to a file. */
class Broker {
public:
    explicit Broker(const TlsFiles *tls = nullptr, bool persistent = false);
    ~Broker();
    bool ready() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    uint16_t tlsPort() const { return tlsPort_; }
    /* Ends the broker (a persistent one saves its sessions). */
    void stop();
    /* Starts it again on the same ports; false when it does not come up. */
    bool restart();
    /* Holds the broker still (it answers nothing) and lets it go again. */
    void pause();
    void resume();
    std::string log() const;

private:
    void start(uint16_t port, uint16_t tlsPort);
    std::string dir_;
    bool tls_ = false;
    bool persistent_ = false;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
};

/* mosquitto_sub on `filter` at `qos`, printing "topic payload" lines; it is
 * subscribed when the constructor returns. */
class Subscriber {
public:
    Subscriber(const Broker &broker, const std::string &filter, int qos, int count);
    ~Subscriber();
    bool ready() const { return ready_; }
    /* The lines it printed (readiness markers left out) once `count` came
     * or `ms` of real time passed. */
    std::vector<std::string> lines(int ms);

private:
    std::string out_;
    int count_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/* A broker played from a script on 127.0.0.1, for what mosquitto cannot be
 * made to do at a chosen moment: each step takes the next connection, reads
 * a packet (of a type, or exactly these bytes), writes bytes, closes the
 * connection or waits for the module to end it (nothing more sent). */
class ScriptedBroker {
public:
    struct Step {
        enum Kind { Accept, ExpectType, Expect, Send, Close, ExpectEnd } kind;
        std::string bytes; /* ExpectType: one byte, the packet type << 4 */
    };
    explicit ScriptedBroker(std::vector<Step> script);
    ~ScriptedBroker();
    uint16_t port() const { return port_; }
    /* Whether every step was taken, waiting up to `ms` of real time; else
     * what went wrong. */
    bool finished(int ms, std::string *why);

private:
    void run();
    bool readPacket(std::string *packet);
    std::vector<Step> script_;
    int fd_ = -1, conn_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::string why_;
    std::thread thread_;
};

/* Ends the child `pid` and reaps it: SIGTERM, then SIGKILL when it is still
 * there after `graceMs` of real time. mosquitto_sub disconnects from inside
 * its SIGTERM handler, which can deadlock on a lock of its client library
 * that the signal interrupted; a test's clean-up must not wait on that. */
void endProcess(pid_t pid, int graceMs = 10000);

/* mosquitto_pub of one message (kept by the broker with `retain`); its exit
 * status. */
int publish(const Broker &broker, const std::string &topic, const std::string &payload, int qos,
            bool retain = false);

} // namespace mqtttest

#endif
