/* The MQTT client engine on the packet-data test module against Debian's
 * mosquitto on the host's loopback, with mosquitto_sub and mosquitto_pub as
 * the other party: connect with a password, subscribe (retained messages
 * delivered), publish at QoS 0, 1 and 2 both ways (payloads compared), disconnect; the calls' state checks, a
 * user name that is not UTF-8, and a refused password ending the connection
 * with its cause. A missing mosquitto is a failure. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "mqtt_peers.h"
#include "sim_test_peers.h"
#include "zv_mqtt_client.h"
#include "zv_socket.h"

namespace {

using namespace gprstest;
using mqtttest::Broker;
using mqtttest::Subscriber;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */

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
    std::string message;
    if (event == ZV_MQTT_EVT_MESSAGE) {
        uint16_t msgId = 0;
        char *topic = nullptr;
        uint8_t *payload = nullptr;
        int len = 0;
        if (zv_mqtt_client_read_subcribe_message(client, int(word), &msgId, &topic, &payload, &len) == 0) {
            sim::HostAllocScope host;
            message = std::string(topic) + " " + std::string(reinterpret_cast<char *>(payload), size_t(len));
        }
        free(topic);
        free(payload);
    }
    sim::HostAllocScope host;
    gEvents.push_back({event, result, word});
    if (!message.empty())
        gMessages.push_back(message);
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
    }

    template <typename Body>
    void boot(Body body)
    {
        /* The broker's answers take the host's time: the module's time
         * follows the wall clock while it idles. */
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        const sim::RunResult r = run([&] {
            zv_socket_engine_start();
            zv_mqtt_client_start();
            osiThreadSleep(50);
            /* The engine runs on an active context. */
            zv_datacall_pdp_active(0, 1, nullptr, nullptr);
            ASSERT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }, 30000));
            body();
            osiThreadSleep(100);
        }, paced);
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << " at " << std::hex << r.panicCaller << std::dec
                                << ", timed out " << r.timedOut << ", watchdog " << r.watchdogReset << " at "
                                << r.upTimeMs;
    }
};

/* Opens `client` on the broker and waits for the TCP connection. */
void openOn(int client, const Broker &broker)
{
    const int opened = countOf(ZV_MQTT_EVT_OPENED);
    ASSERT_EQ(zv_mqtt_client_open(client, kHost, broker.port()), 0);
    ASSERT_TRUE(waitFor([&] { return countOf(ZV_MQTT_EVT_OPENED) > opened; }, kAnswerMs));
    ASSERT_EQ(last(ZV_MQTT_EVT_OPENED).result, 0);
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
