/* The MQTT client engine on the packet-data test module against Debian's
 * mosquitto on the host's loopback, with mosquitto_sub and mosquitto_pub as
 * the other party: connect with a password, subscribe (retained messages
 * delivered), publish at QoS 0, 1 and 2 both ways (payloads compared),
 * disconnect; the calls' state checks, a user name that is not UTF-8, and a
 * refused password ending the connection with its cause; the same over TLS
 * with a client certificate (certificates made by openssl), the server's
 * certificate and name verified (also when the TLS library did not take the
 * name); a malformed packet from a scripted broker ending the connection.
 * A missing mosquitto is a failure. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "hostname_refusal.h"
#include "mqtt_peers.h"
#include "openssl_peer.h"
#include "sim_modem_packet.h"
#include "sim_test_dns.h"
#include "sim_test_peers.h"
#include "vfs.h"
#include "zv_mqtt_client.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using mqtttest::Broker;
using mqtttest::Subscriber;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

using Packet = std::vector<uint8_t>;

/* Virtual time allowed for an answer: far beyond what the broker needs. */
constexpr uint32_t kAnswerMs = 60000;

struct Seen {
    int event;
    int result;
    uint32_t param; /* the word the event's param points at, if any */
};

/* Firmware threads run one at a time: the records need no host lock (a
 * host lock held across a switch of threads would stop the module). */
std::vector<Seen> gEvents;
/* Messages read out of the store: "topic payload". */
std::vector<std::string> gMessages;
/* While set, stored messages stay in the store (their ids in gStored). */
bool gDeferRead = false;
std::vector<int> gStored;

/* Reads message `storeId` out of the store into gMessages. */
bool readMessage(uint16_t client, int storeId)
{
    uint16_t msgId = 0;
    char *topic = nullptr;
    uint8_t *payload = nullptr;
    int len = 0;
    if (zv_mqtt_client_read_subcribe_message(client, storeId, &msgId, &topic, &payload, &len) != 0)
        return false;
    {
        sim::HostAllocScope host;
        gMessages.push_back(std::string(topic) + " " + std::string(reinterpret_cast<char *>(payload), size_t(len)));
    }
    free(topic);
    free(payload);
    return true;
}

void onEvent(uint16_t client, int event, int result, void *param)
{
    uint32_t word = 0;
    if (param != nullptr && event == ZV_MQTT_EVT_CONNACK)
        word = *static_cast<uint8_t *>(param);
    else if (param != nullptr && event == ZV_MQTT_EVT_SUBACK)
        word = static_cast<zv_mqtt_suback_event_t *>(param)->summary;
    else if (param != nullptr)
        word = *static_cast<uint32_t *>(param);
    if (event == ZV_MQTT_EVT_SUBACK && param != nullptr) {
        auto *rec = static_cast<zv_mqtt_suback_event_t *>(param);
        free(rec->qoss);
        free(rec);
    }
    if (event == ZV_MQTT_EVT_MESSAGE && !gDeferRead)
        readMessage(client, int(word));
    sim::HostAllocScope host;
    if (event == ZV_MQTT_EVT_MESSAGE && gDeferRead)
        gStored.push_back(int(word));
    gEvents.push_back({event, result, word});
}

int countOf(int event)
{
    int n = 0;
    for (const Seen &s : gEvents)
        n += s.event == event ? 1 : 0;
    return n;
}

/* The last event `event` seen (event -1 when none). */
Seen last(int event)
{
    for (auto it = gEvents.rbegin(); it != gEvents.rend(); ++it) {
        if (it->event == event)
            return *it;
    }
    return {-1, 0, 0};
}

zv_mqtt_client_option_t options()
{
    zv_mqtt_client_option_t o = {};
    o.pdp_cid = 1;
    o.sim_id = 0;
    o.version = 4;
    o.clean_session = 1;
    o.kalive_time = 60;
    o.delivery_time = 5;
    o.delivery_cnt = 3;
    o.rec_buf_size = 2048;
    return o;
}

class MqttClient : public GprsFixture {
protected:
    void SetUp() override
    {
        GprsFixture::SetUp();
        gEvents.clear();
        gMessages.clear();
        gStored.clear();
        gDeferRead = false;
        /* The context's DNS server: names starting with "t"
         * (the broker's certificate names tls.test) are the host, others do not
         * exist. */
        sim::testdns::serve('t');
    }
    void TearDown() override
    {
        sim::testdns::stop();
        GprsFixture::TearDown();
    }

    template <typename Body>
    void boot(Body body, bool activate = true)
    {
        /* The broker's answers take the host's time: the module's time
         * follows the wall clock while it idles. */
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        const sim::RunResult r = run([&] {
            zv_socket_engine_start();
            zorv_ssl_ctx_int();
            zv_mqtt_client_start();
            osiThreadSleep(50);
            /* The engine runs on an active context. */
            if (activate) {
                zv_datacall_pdp_active(0, 1, nullptr, nullptr);
                ASSERT_TRUE(
                    waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }, 30000));
            }
            body();
            osiThreadSleep(100);
        }, paced);
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                                << ", timed out " << r.timedOut << ", watchdog " << r.watchdogReset << " at "
                                << r.upTimeMs;
    }
};

/* Opens `client` on `host`:`port` and waits for the result of event 1. */
int openResult(int client, const char *host, uint16_t port)
{
    const int opened = countOf(ZV_MQTT_EVT_OPENED);
    if (zv_mqtt_client_open(client, host, port) != 0)
        return 1;
    if (!waitFor([&] { return countOf(ZV_MQTT_EVT_OPENED) > opened; }, kAnswerMs))
        return 2;
    return last(ZV_MQTT_EVT_OPENED).result;
}

/* Opens `client` on the broker and waits for the TCP connection. */
void openOn(int client, const Broker &broker)
{
    ASSERT_EQ(openResult(client, kHost, broker.port()), 0);
}

/* Connects an open client with the broker's password; the CONNACK's code. */
uint32_t connectOn(int client, const char *name)
{
    const int acks = countOf(ZV_MQTT_EVT_CONNACK);
    if (zv_mqtt_client_connect(client, name, mqtttest::kUser, mqtttest::kPassword) != 0)
        return 0x100;
    if (!waitFor([&] { return countOf(ZV_MQTT_EVT_CONNACK) > acks; }, kAnswerMs))
        return 0x101;
    const Seen ack = last(ZV_MQTT_EVT_CONNACK);
    return ack.result != 0 ? 0x102 : ack.param; /* 0x102: the CONNECT was dropped */
}

/* Subscribes to one filter; the SUBACK's summary word. */
uint32_t subscribeOn(int client, uint16_t msgId, const char *filter, uint8_t qos)
{
    const int acks = countOf(ZV_MQTT_EVT_SUBACK);
    if (zv_mqtt_client_subscribe(client, msgId, &filter, &qos, 1) != 0)
        return 0;
    if (!waitFor([&] { return countOf(ZV_MQTT_EVT_SUBACK) > acks; }, kAnswerMs))
        return 0;
    return last(ZV_MQTT_EVT_SUBACK).param;
}

/* Waits until `n` messages were read out of the store. */
bool messagesCame(size_t n)
{
    return waitFor([n] { return gMessages.size() >= n; }, kAnswerMs);
}

TEST_F(MqttClient, PublishesAndReceivesThroughMosquitto)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker;
    ASSERT_TRUE(broker.ready());
    Subscriber sub(broker, "module/out/#", 2, 3);
    ASSERT_TRUE(sub.ready());
    /* What the module finds on subscribing: retained messages the host's
     * mosquitto_pub left (the module's clock does not wait for the host's). */
    ASSERT_EQ(mqtttest::publish(broker, "module/in/1", "to the module at QoS 1", 1, true), 0);
    ASSERT_EQ(mqtttest::publish(broker, "module/in/2", std::string("QoS 0 \xC3\xA9t\xC3\xA9"), 0, true), 0);
    ASSERT_EQ(mqtttest::publish(broker, "module/in/3", "exactly once", 2, true), 0);
    boot([&] {
        const zv_mqtt_client_option_t o = options();
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        EXPECT_EQ(zv_mqtt_client_connect(client, "module-1", mqtttest::kUser, mqtttest::kPassword), ZV_MQTT_ERR_STATE)
            << "no connection yet";
        EXPECT_EQ(zv_mqtt_client_close(client), ZV_MQTT_ERR_STATE);
        openOn(client, broker);
        EXPECT_EQ(zv_mqtt_client_open(client, kHost, broker.port()), ZV_MQTT_ERR_STATE) << "already open";
        EXPECT_EQ(zv_mqtt_client_connect(client, "module-1", "bad\xC0\xAF", mqtttest::kPassword), -2)
            << "an overlong UTF-8 sequence";
        ASSERT_EQ(zv_mqtt_client_connect(client, "module-1", mqtttest::kUser, mqtttest::kPassword), 0);
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CONNACK) == 1; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_CONNACK).result, 0);
        EXPECT_EQ(last(ZV_MQTT_EVT_CONNACK).param, 0u) << "connection accepted";

        const char *filter = "module/in/#";
        const uint8_t qos = 2;
        ASSERT_EQ(zv_mqtt_client_subscribe(client, 7, &filter, &qos, 1), 0);
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_SUBACK) == 1; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_SUBACK).param, 7u << 16 | 1u << 10 | 2u) << "QoS 2 granted to identifier 7";
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_MESSAGE) == 3; }, kAnswerMs));

        const std::string big(1500, 'x');
        ASSERT_EQ(zv_mqtt_client_publish(client, 0, 0, 0, "module/out/a", "QoS 0 from the module", 21), 0);
        ASSERT_EQ(zv_mqtt_client_publish(client, 11, 1, 0, "module/out/b", big.data(), int(big.size())), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_PUBLISH_DONE) == 2; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_PUBLISH_DONE).param, 11u << 16) << "the PUBACK of identifier 11";
        ASSERT_EQ(zv_mqtt_client_publish(client, 12, 2, 0, "module/out/c", "QoS 2 from the module", 21), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_PUBLISH_DONE) == 3; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_PUBLISH_DONE).param, 12u << 16) << "the PUBCOMP of identifier 12";

        ASSERT_EQ(zv_mqtt_client_disconnect(client), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_DISCONNECTED) == 1; }, kAnswerMs));
        EXPECT_EQ(zv_mqtt_client_delete(client), 0);
    });
    {
        const std::vector<std::string> want = {"module/in/1 to the module at QoS 1",
                                               std::string("module/in/2 QoS 0 \xC3\xA9t\xC3\xA9"),
                                               "module/in/3 exactly once"};
        std::vector<std::string> got = gMessages;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(countOf(ZV_MQTT_EVT_CONN_LOST), 0);
    }
    const std::vector<std::string> want = {"module/out/a QoS 0 from the module", "module/out/b " + std::string(1500, 'x'),
                                           "module/out/c QoS 2 from the module"};
    EXPECT_EQ(sub.lines(20000), want);
}

TEST_F(MqttClient, RefusedPasswordEndsTheConnection)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker;
    ASSERT_TRUE(broker.ready());
    boot([&] {
        const zv_mqtt_client_option_t o = options();
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        openOn(client, broker);
        ASSERT_EQ(zv_mqtt_client_connect(client, "module-2", mqtttest::kUser, "wrong"), 0);
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CONN_LOST) == 1; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_CONNACK).param, 5u) << "not authorised";
        EXPECT_EQ(last(ZV_MQTT_EVT_CONN_LOST).param, 4u) << "close cause: refused";
        EXPECT_EQ(zv_mqtt_client_delete(client), 0) << "idle again";
    });
}

} // namespace

namespace {

/* The module's files of the TLS test: the CA, its client certificate and
 * the client key (encrypted with a pass phrase). */
void writeTlsFiles(const tlstest::Pki &pki)
{
    const std::string ca = pki.text("ca.crt"), cert = pki.text("cli.crt"), key = pki.text("cli.key");
    vfs_file_write("/ca.pem", ca.data(), ca.size());
    vfs_file_write("/client.pem", cert.data(), cert.size());
    vfs_file_write("/client.key", key.data(), key.size());
}

/* TLS context `ctx` trusting the test's CA and verifying the server; with
 * `withCert` it shows the module's certificate as well (mode 2). */
void tlsContext(int ctx, bool withCert)
{
    char ca[] = "/ca.pem";
    char *paths[] = {ca};
    ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(ctx, paths, 1), 0);
    if (withCert) {
        ASSERT_EQ(zorv_ssl_ctx_set_verify_mode(ctx, 2), 0);
        char cert[] = "/client.pem", key[] = "/client.key", pwd[32];
        snprintf(pwd, sizeof pwd, "%s", tlstest::kKeyPassword);
        ASSERT_EQ(zorv_ssl_ctx_set_own_cert(ctx, cert, key, pwd), 0);
    }
}

TEST_F(MqttClient, OverTlsWithAClientCertificate)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    if (access(tlstest::kOpenssl, X_OK) != 0)
        SIM_PEER_MISSING("openssl is not installed (tools/setup.sh installs openssl)");
    tlstest::Pki pki;
    ASSERT_TRUE(pki.ok());
    const mqtttest::TlsFiles files = {pki.path("ca.crt"), pki.path("srv.crt"), pki.path("srv.key")};
    Broker broker(&files);
    ASSERT_TRUE(broker.ready()) << broker.log();
    Subscriber sub(broker, "module/tls/out/#", 2, 2);
    ASSERT_TRUE(sub.ready());
    int refused[4] = {};
    boot([&] {
        writeTlsFiles(pki);
        tlsContext(2, true);
        zv_mqtt_client_option_t o = options();
        o.ssl_enable = 1;
        o.ssl_ctx_id = 2;
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        ASSERT_EQ(openResult(client, tlstest::kHostName, broker.tlsPort()), 0) << broker.log();
        ASSERT_EQ(connectOn(client, "module-tls"), 0u) << "accepted over TLS";
        EXPECT_EQ(subscribeOn(client, 3, "module/tls/in/#", 2), 3u << 16 | 1u << 10 | 2u);
        EXPECT_EQ(mqtttest::publish(broker, "module/tls/in/x", "through the TLS listener", 2), 0);
        EXPECT_TRUE(messagesCame(1));
        ASSERT_EQ(zv_mqtt_client_publish(client, 5, 1, 0, "module/tls/out/a", "QoS 1 over TLS", 14), 0);
        const std::string big(3000, 'T');
        ASSERT_EQ(zv_mqtt_client_publish(client, 6, 2, 0, "module/tls/out/b", big.data(), int(big.size())), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_PUBLISH_DONE) == 2; }, kAnswerMs));
        ASSERT_EQ(zv_mqtt_client_disconnect(client), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_DISCONNECTED) == 1; }, kAnswerMs));

        /* Refused handshakes: the server's certificate does not name the
         * address asked for; the module has no certificate to show; a
         * context nobody set up trusts no CA (verification is on by
         * default). Each ends the client, idle again. */
        refused[0] = openResult(client, kHost, broker.tlsPort());
        EXPECT_EQ(zv_mqtt_client_delete(client), 0);
        tlsContext(3, false);
        struct Case {
            int ctx;
            int *result;
        };
        for (const Case &k : {Case{3, &refused[1]}, Case{4, &refused[2]}}) {
            o.ssl_ctx_id = k.ctx;
            const int other = zv_mqtt_client_new(&o, onEvent);
            ASSERT_GT(other, 0);
            *k.result = openResult(other, tlstest::kHostName, broker.tlsPort());
            EXPECT_EQ(zv_mqtt_client_delete(other), 0);
        }
        /* Plain MQTT to the TLS listener is not answered as MQTT. */
        o.ssl_enable = 0;
        const int plain = zv_mqtt_client_new(&o, onEvent);
        ASSERT_EQ(openResult(plain, tlstest::kHostName, broker.tlsPort()), 0);
        refused[3] = int(connectOn(plain, "module-plain"));
        waitFor([&] { return zv_mqtt_client_delete(plain) == 0; }, kAnswerMs);
    });
    EXPECT_EQ(gMessages, std::vector<std::string>{"module/tls/in/x through the TLS listener"});
    EXPECT_EQ(sub.lines(20000),
              (std::vector<std::string>{"module/tls/out/a QoS 1 over TLS", "module/tls/out/b " + std::string(3000, 'T')}));
    EXPECT_EQ(refused[0], ZV_MQTT_ERR_TLS) << "the certificate names tls.test, not 10.0.2.2";
    EXPECT_EQ(refused[1], ZV_MQTT_ERR_TLS) << "no client certificate";
    EXPECT_EQ(refused[2], ZV_MQTT_ERR_TLS) << "no trusted CA";
    EXPECT_NE(refused[3], 0) << "no CONNACK over a plain connection to the TLS listener";
}

/* The broker's certificate is checked against the name asked for: another
 * host's name is refused, and when the TLS library did not take the name
 * (as out of memory) the open fails before the handshake even for the
 * certificate's own name (it used to go on with any certificate the CA
 * signed, or resume the session cached for that name). */
TEST_F(MqttClient, TlsChecksTheNameAskedFor)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    if (access(tlstest::kOpenssl, X_OK) != 0)
        SIM_PEER_MISSING("openssl is not installed (tools/setup.sh installs openssl)");
    tlstest::Pki pki;
    ASSERT_TRUE(pki.ok());
    const mqtttest::TlsFiles files = {pki.path("ca.crt"), pki.path("srv.crt"), pki.path("srv.key")};
    Broker broker(&files);
    ASSERT_TRUE(broker.ready()) << broker.log();
    struct Case {
        const char *what;
        const char *host;
        bool refuseNames;
        int opened;
    } cases[] = {
        {"the certificate's name", tlstest::kHostName, false, 0},
        {"another host's name", "tother.test", false, ZV_MQTT_ERR_TLS},
        {"another host's name, not taken", "tother.test", true, ZV_MQTT_ERR_TLS},
        {"the certificate's name, not taken", tlstest::kHostName, true, ZV_MQTT_ERR_TLS},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    int opened[kCases] = {};
    boot([&] {
        writeTlsFiles(pki);
        tlsContext(2, true);
        zv_mqtt_client_option_t o = options();
        o.ssl_enable = 1;
        o.ssl_ctx_id = 2;
        for (size_t i = 0; i < kCases; i++) {
            const int client = zv_mqtt_client_new(&o, onEvent);
            ASSERT_GT(client, 0);
            tlstest::refuseHostNames(cases[i].refuseNames);
            opened[i] = openResult(client, cases[i].host, broker.tlsPort());
            tlstest::refuseHostNames(false);
            if (opened[i] == 0) {
                const int closed = countOf(ZV_MQTT_EVT_CLOSED);
                ASSERT_EQ(zv_mqtt_client_close(client), 0);
                EXPECT_TRUE(waitFor([&] { return countOf(ZV_MQTT_EVT_CLOSED) > closed; }, kAnswerMs));
            }
            EXPECT_EQ(zv_mqtt_client_delete(client), 0);
        }
    });
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(opened[i], cases[i].opened);
    }
}

} // namespace

namespace {

/* The will: a client that ends without DISCONNECT has its will published,
 * one that disconnects has not; with MQTT 3.1 and 3.1.1. */
TEST_F(MqttClient, TheWillIsPublishedOnAnUncleanEndOnly)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker;
    ASSERT_TRUE(broker.ready());
    Subscriber sub(broker, "module/will/#", 1, 2);
    ASSERT_TRUE(sub.ready());
    boot([&] {
        for (int version : {3, 4}) {
            for (bool clean : {false, true}) {
                const std::string v = std::to_string(version);
                const std::string topic = "module/will/v" + v + (clean ? "/clean" : "/unclean");
                const std::string text = "module " + v + (clean ? " said goodbye" : " went away");
                zv_mqtt_client_option_t o = options();
                o.version = version;
                o.will_flag = 1;
                o.will_qos = 1;
                o.will_topic = topic.c_str();
                o.will_message = text.c_str();
                const int client = zv_mqtt_client_new(&o, onEvent);
                ASSERT_GT(client, 0);
                openOn(client, broker);
                const std::string name = "module-will-" + v + (clean ? "c" : "u");
                ASSERT_EQ(connectOn(client, name.c_str()), 0u);
                const int ends = countOf(ZV_MQTT_EVT_CLOSED) + countOf(ZV_MQTT_EVT_DISCONNECTED);
                if (clean)
                    ASSERT_EQ(zv_mqtt_client_disconnect(client), 0);
                else
                    ASSERT_EQ(zv_mqtt_client_close(client), 0) << "the connection ends without DISCONNECT";
                ASSERT_TRUE(waitFor(
                    [&] { return countOf(ZV_MQTT_EVT_CLOSED) + countOf(ZV_MQTT_EVT_DISCONNECTED) > ends; },
                    kAnswerMs));
                EXPECT_EQ(zv_mqtt_client_delete(client), 0);
            }
        }
    });
    EXPECT_EQ(countOf(ZV_MQTT_EVT_CLOSED), 2);
    EXPECT_EQ(countOf(ZV_MQTT_EVT_DISCONNECTED), 2);
    std::vector<std::string> got = sub.lines(20000);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"module/will/v3/unclean module 3 went away",
                                             "module/will/v4/unclean module 4 went away"}));
    const std::string log = broker.log();
    EXPECT_NE(log.find("as module-will-3u (p1,"), std::string::npos) << "MQTT 3.1 spoken";
    EXPECT_NE(log.find("as module-will-4u (p2,"), std::string::npos) << "MQTT 3.1.1 spoken";
}

/* Occurrences of `text` in `log`. */
int occurrences(const std::string &log, const std::string &text)
{
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

/* Keep-alive: an idle connection stays up on PINGREQ and PINGRESP; a broker
 * that stops answering ends it (close cause 3, no PINGRESP). */
TEST_F(MqttClient, KeepAliveHoldsAnIdleConnectionAndFindsADeadBroker)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker;
    ASSERT_TRUE(broker.ready());
    int pingsWhileIdle = 0;
    boot([&] {
        zv_mqtt_client_option_t o = options();
        o.kalive_time = 2;
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        openOn(client, broker);
        ASSERT_EQ(connectOn(client, "module-ka"), 0u);
        /* Four keep-alive periods without a message: the broker (which
         * ends a client silent for 1.5 periods) keeps the connection. */
        osiThreadSleep(8000);
        EXPECT_EQ(countOf(ZV_MQTT_EVT_CONN_LOST), 0);
        pingsWhileIdle = occurrences(broker.log(), "Received PINGREQ from module-ka");
        broker.pause();
        osiThreadSleep(6000);
        broker.resume();
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CONN_LOST) == 1; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_CONN_LOST).param, 3u) << "close cause: no PINGRESP";
        EXPECT_EQ(zv_mqtt_client_delete(client), 0) << "idle again";
    });
    EXPECT_GE(pingsWhileIdle, 3) << broker.log();
}

/* The broker restarting: the engine reports the lost connection (close
 * cause 1) and is idle again; an open while the broker is away fails; the
 * owner opens again. Messages stored before the loss stay readable, and the
 * QoS 1 and 2 messages published for the module's persistent session while
 * it was away come once it connects again without a clean session. */
TEST_F(MqttClient, TheBrokerRestartsAndNothingKeptIsLost)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker(nullptr, true);
    ASSERT_TRUE(broker.ready());
    int openWhileAway = 0;
    bool restarted = false;
    boot([&] {
        gDeferRead = true;
        zv_mqtt_client_option_t o = options();
        o.clean_session = 0;
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        openOn(client, broker);
        ASSERT_EQ(connectOn(client, "module-keep"), 0u);
        ASSERT_EQ(subscribeOn(client, 9, "module/keep/#", 2), 9u << 16 | 1u << 10 | 2u);
        EXPECT_EQ(mqtttest::publish(broker, "module/keep/before", "stored before the restart", 1), 0);
        ASSERT_TRUE(waitFor([] { return gStored.size() == 1; }, kAnswerMs));

        broker.stop();
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CONN_LOST) == 1; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_CONN_LOST).param, 1u) << "close cause: the peer closed";
        openWhileAway = openResult(client, kHost, broker.port());

        restarted = broker.restart();
        ASSERT_TRUE(restarted);
        EXPECT_EQ(mqtttest::publish(broker, "module/keep/q1", "QoS 1 while away", 1), 0);
        EXPECT_EQ(mqtttest::publish(broker, "module/keep/q2", "QoS 2 while away", 2), 0);
        openOn(client, broker);
        ASSERT_EQ(connectOn(client, "module-keep"), 0u);
        EXPECT_TRUE(waitFor([] { return gStored.size() == 3; }, kAnswerMs));
        for (int id : std::vector<int>(gStored))
            EXPECT_TRUE(readMessage(uint16_t(client), id));
        ASSERT_EQ(zv_mqtt_client_disconnect(client), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_DISCONNECTED) == 1; }, kAnswerMs));
        EXPECT_EQ(zv_mqtt_client_delete(client), 0);
    });
    EXPECT_TRUE(restarted) << broker.log();
    EXPECT_EQ(openWhileAway, ZV_MQTT_ERR_SOCKET) << "nobody listens";
    std::vector<std::string> got = gMessages;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"module/keep/before stored before the restart",
                                             "module/keep/q1 QoS 1 while away", "module/keep/q2 QoS 2 while away"}));
}

} // namespace

namespace {

/* A QoS 2 publication whose PUBREL comes only on the next connection of a
 * persistent session (the broker keeps its half of the exchange over the
 * loss): the engine keeps the publication over the lost connection and
 * stores it when the PUBREL comes. */
TEST_F(MqttClient, AQos2PublicationAwaitingItsPubrelOutlivesTheConnection)
{
    using Step = mqtttest::ScriptedBroker::Step;
    const std::string connack = std::string("\x20\x02\x00\x00", 4), resumed = std::string("\x20\x02\x01\x00", 4);
    mqtttest::ScriptedBroker script({
        {Step::Accept, ""},
        {Step::ExpectType, "\x10"},
        {Step::Send, connack},
        {Step::Send, std::string("\x34\x0c\x00\x04s/q2\x00\x07held", 14)},
        {Step::Expect, std::string("\x50\x02\x00\x07", 4)},
        {Step::Close, ""},
        {Step::Accept, ""},
        {Step::ExpectType, "\x10"},
        {Step::Send, resumed},
        {Step::Send, std::string("\x62\x02\x00\x07", 4)},
        {Step::Expect, std::string("\x70\x02\x00\x07", 4)},
        {Step::ExpectType, "\xE0"},
        {Step::Close, ""},
    });
    ASSERT_NE(script.port(), 0);
    boot([&] {
        zv_mqtt_client_option_t o = options();
        o.clean_session = 0;
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        ASSERT_EQ(openResult(client, kHost, script.port()), 0);
        ASSERT_EQ(connectOn(client, "module-q2"), 0u);
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CONN_LOST) == 1; }, kAnswerMs));
        EXPECT_TRUE(gMessages.empty()) << "not stored before its PUBREL";
        ASSERT_EQ(openResult(client, kHost, script.port()), 0);
        ASSERT_EQ(connectOn(client, "module-q2"), 0u);
        EXPECT_TRUE(messagesCame(1));
        ASSERT_EQ(zv_mqtt_client_disconnect(client), 0);
        EXPECT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_DISCONNECTED) == 1; }, kAnswerMs));
    });
    std::string why;
    EXPECT_TRUE(script.finished(20000, &why)) << why;
    EXPECT_EQ(gMessages, std::vector<std::string>{"s/q2 held"});
}

/* A broker that sends a packet that does not decode: the engine ends the
 * connection (event 10, close cause 8) and reads nothing behind it, neither
 * the PUBLISH that follows nor the one that sits in the broken packet's
 * bytes (which reading on a byte further would find). */
TEST_F(MqttClient, AMalformedPacketEndsTheConnection)
{
    using Step = mqtttest::ScriptedBroker::Step;
    const std::string hidden("\x30\x0b\x00\x03s/xhidden", 13);
    /* A topic length of 255 in a 15-byte packet. */
    const std::string broken = std::string("\x30\x0f\x00\xff", 4) + hidden;
    const std::string after("\x30\x0a\x00\x03s/yafter", 12);
    mqtttest::ScriptedBroker script({
        {Step::Accept, ""},
        {Step::ExpectType, "\x10"},
        {Step::Send, std::string("\x20\x02\x00\x00", 4)},
        {Step::Send, broken + after},
        {Step::ExpectEnd, ""},
    });
    ASSERT_NE(script.port(), 0);
    boot([&] {
        const zv_mqtt_client_option_t o = options();
        const int client = zv_mqtt_client_new(&o, onEvent);
        ASSERT_GT(client, 0);
        ASSERT_EQ(openResult(client, kHost, script.port()), 0);
        ASSERT_EQ(connectOn(client, "module-broken"), 0u);
        ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CONN_LOST) == 1; }, kAnswerMs));
        EXPECT_EQ(last(ZV_MQTT_EVT_CONN_LOST).param, 8u) << "close cause: a malformed packet";
        EXPECT_EQ(zv_mqtt_client_delete(client), 0) << "idle again";
    });
    std::string why;
    EXPECT_TRUE(script.finished(20000, &why)) << why;
    EXPECT_EQ(countOf(ZV_MQTT_EVT_MESSAGE), 0);
    EXPECT_EQ(gMessages, std::vector<std::string>{});
}

} // namespace

namespace {

/* Opening on a context that is not active: the engine has it activated and
 * opens once it is up (at once when it already is); a context the network
 * rejects ends the open with -11. */
TEST_F(MqttClient, OpenBringsTheContextUp)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker;
    ASSERT_TRUE(broker.ready());
    world::rejectActivation(0, 2, 33);
    int opened[4] = {1, 1, 1, 1};
    boot(
        [&] {
            zv_mqtt_client_option_t o = options();
            const int client = zv_mqtt_client_new(&o, onEvent);
            ASSERT_GT(client, 0);
            EXPECT_NE(zorv_get_datacall_status(0, 1), ZV_DATACALL_ACTIVED);
            auto pdpOpen = [&](int id) {
                const int before = countOf(ZV_MQTT_EVT_OPENED);
                if (zv_mqtt_client_pdp_open(id, kHost, broker.port()) != 0)
                    return 1;
                if (!waitFor([&] { return countOf(ZV_MQTT_EVT_OPENED) > before; }, kAnswerMs))
                    return 2;
                return last(ZV_MQTT_EVT_OPENED).result;
            };
            opened[0] = pdpOpen(client);
            EXPECT_EQ(zorv_get_datacall_status(0, 1), ZV_DATACALL_ACTIVED);
            EXPECT_EQ(connectOn(client, "module-pdp"), 0u);
            ASSERT_EQ(zv_mqtt_client_close(client), 0);
            ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CLOSED) == 1; }, kAnswerMs));
            opened[1] = pdpOpen(client); /* the context is up already */
            ASSERT_EQ(zv_mqtt_client_close(client), 0);
            ASSERT_TRUE(waitFor([] { return countOf(ZV_MQTT_EVT_CLOSED) == 2; }, kAnswerMs));
            EXPECT_EQ(zv_mqtt_client_delete(client), 0);

            o.pdp_cid = 2;
            const int rejected = zv_mqtt_client_new(&o, onEvent);
            opened[2] = pdpOpen(rejected);
            EXPECT_EQ(zv_mqtt_client_delete(rejected), 0);
            opened[3] = zv_mqtt_client_pdp_open(99, kHost, broker.port());
        },
        false);
    EXPECT_EQ(opened[0], 0) << "opened once the context came up";
    EXPECT_EQ(opened[1], 0) << "opened at once";
    EXPECT_EQ(opened[2], ZV_MQTT_ERR_PDP) << "the network rejected the context";
    EXPECT_EQ(opened[3], ZV_MQTT_ERR_NO_CLIENT);
}

} // namespace
