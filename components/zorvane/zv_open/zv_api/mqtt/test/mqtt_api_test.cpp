/* The open MQTT API on the packet-data test module against Debian's
 * mosquitto on the host's loopback: five clients at most; a connect that
 * first brings the context up; subscribe, a message from mosquitto_pub,
 * publish at QoS 1 and 2 to mosquitto_sub; four requests waiting at most;
 * a refused password; a lost connection; the listener ignoring events of
 * other clients; disconnect. A missing mosquitto is a failure. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../../../../../ats/test/gprs_test_fixture.h"
#include "mqtt_peers.h"
#include "sim_test_peers.h"
#include "zv_mqtt.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;
using mqtttest::Broker;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */
constexpr uint32_t kAnswerMs = 60000;

/* What the callbacks saw ("connect 0", "request 0", "message t p", ...).
 * Firmware threads run one at a time: no host lock. */
std::vector<std::string> gSeen;

void record(const std::string &what)
{
    sim::HostAllocScope host;
    gSeen.push_back(what);
}

int count(const std::string &prefix)
{
    int n = 0;
    for (const std::string &s : gSeen)
        n += s.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

void onConnect(mqtt_client_t *, void *, int status)
{
    record("connect " + std::to_string(status));
}
void onRequest(mqtt_client_t *, void *arg, int err)
{
    record("request " + std::string(static_cast<const char *>(arg)) + " " + std::to_string(err));
}
void onMessage(mqtt_client_t *, void *, int, const char *topic, const uint8_t *payload, int len)
{
    record("message " + std::string(topic) + " " + std::string(reinterpret_cast<const char *>(payload), size_t(len)));
}
void onDisconnect(mqtt_client_t *, void *, int err)
{
    record("disconnect " + std::to_string(err));
}
void onLost(mqtt_client_t *)
{
    record("lost");
}

zv_mqtt_client_option_t options()
{
    zv_mqtt_client_option_t o = {};
    o.pdp_cid = 1;
    o.version = 4;
    o.clean_session = 1;
    o.kalive_time = 60;
    o.delivery_time = 5;
    o.delivery_cnt = 1;
    o.rec_buf_size = 2048;
    return o;
}

class MqttApi : public GprsFixture {
protected:
    void SetUp() override
    {
        GprsFixture::SetUp();
        gSeen.clear();
    }
    template <typename Body>
    void boot(Body body)
    {
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        const sim::RunResult r = run([&] {
            zv_socket_engine_start();
            zorv_ssl_ctx_int();
            zv_mqtt_client_start();
            osiThreadSleep(50);
            body();
            osiThreadSleep(100);
        }, paced);
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << ", timed out " << r.timedOut;
    }
};

bool seen(const std::string &what)
{
    return waitFor([&] {
        for (const std::string &s : gSeen) {
            if (s == what)
                return true;
        }
        return false;
    }, kAnswerMs);
}

zv_mqtt_connect_info_t info(const Broker &b, const char *id, const char *password = mqtttest::kPassword)
{
    return {kHost, b.port(), id, mqtttest::kUser, password};
}

TEST_F(MqttApi, ClientsRequestsAndCallbacksThroughMosquitto)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    Broker broker;
    ASSERT_TRUE(broker.ready());
    mqtttest::Subscriber sub(broker, "api/out/#", 1, 5);
    ASSERT_TRUE(sub.ready());
    int sixth = 0, whileAway[5] = {}, afterLoss = 0, lostAfterRefusal = 0;
    static char q1[] = "q1", q2[] = "q2", s1[] = "s1", u1[] = "u1", p[4][3] = {"p0", "p1", "p2", "p3"};
    boot([&] {
        const zv_mqtt_client_option_t o = options();
        mqtt_client_t *clients[5] = {};
        for (mqtt_client_t *&c : clients)
            ASSERT_EQ(zv_mqtt_client_init(&c, &o), 0);
        mqtt_client_t *extra = nullptr;
        sixth = zv_mqtt_client_init(&extra, &o);
        for (int i = 1; i < 5; i++)
            EXPECT_EQ(zv_mqtt_client_deinit(clients[i]), 0);
        mqtt_client_t *c = clients[0];
        zv_mqtt_set_inpub_callback(c, onMessage, nullptr);
        zv_mqtt_set_disconnect_callback(c, onDisconnect, nullptr);
        zv_mqtt_set_state_exception_callback(c, onLost);

        /* The context is not up yet: the connect brings it up first. */
        const zv_mqtt_connect_info_t in = info(broker, "api-1");
        ASSERT_EQ(zv_mqtt_connect(c, &in, onConnect, nullptr), 0);
        ASSERT_TRUE(seen("connect 0"));
        EXPECT_EQ(zv_mqtt_client_get_state(c), ZV_MQTT_STATE_CONNECTED);
        ASSERT_EQ(zv_mqtt_sub_unsub(c, "api/in/#", 1, onRequest, s1, 1), 0);
        ASSERT_TRUE(seen("request s1 0"));
        EXPECT_EQ(mqtttest::publish(broker, "api/in/x", "hello the API", 1), 0);
        EXPECT_TRUE(seen("message api/in/x hello the API"));
        ASSERT_EQ(zv_mqtt_publish(c, "api/out/q1", "one", 3, 1, 0, onRequest, q1), 0);
        ASSERT_EQ(zv_mqtt_publish(c, "api/out/q2", "two", 3, 2, 0, onRequest, q2), 0);
        EXPECT_TRUE(seen("request q1 0") && seen("request q2 0"));
        ASSERT_EQ(zv_mqtt_sub_unsub(c, "api/in/#", 0, onRequest, u1, 0), 0);
        EXPECT_TRUE(seen("request u1 0"));

        /* Four requests wait at most: the broker held still answers none. */
        broker.pause();
        for (int i = 0; i < 5; i++)
            whileAway[i] = zv_mqtt_publish(c, "api/out/held", p[i % 4], 2, 1, 0, onRequest, p[i % 4]);
        broker.resume();
        EXPECT_TRUE(seen("request p0 0") && seen("request p3 0"));

        /* Events of ids other than 5..9 are not the API's. */
        for (uint32_t id : {4u, 10u}) {
            osiEvent_t ev = {};
            ev.id = 1001;
            ev.param1 = id << 16 | ZV_MQTT_EVT_CONN_LOST;
            osiEventSend(zv_mqtt_listen_thread(), &ev);
        }
        ASSERT_EQ(zv_mqtt_disconnect(c), 0);
        ASSERT_TRUE(seen("disconnect 0"));
        EXPECT_EQ(zv_mqtt_client_get_state(c), ZV_MQTT_STATE_IDLE);

        /* A refused password: the CONNACK's code, idle again. The client
         * closes the connection and the broker does too: whichever end the
         * engine sees first decides whether it was a state exception (the
         * broker's) or a plain close (the client's own), so either counts. */
        const zv_mqtt_connect_info_t wrong = info(broker, "api-2", "wrong");
        ASSERT_EQ(zv_mqtt_connect(c, &wrong, onConnect, nullptr), 0);
        ASSERT_TRUE(seen("connect 5"));
        ASSERT_TRUE(waitFor([&] { return zv_mqtt_client_get_state(c) == ZV_MQTT_STATE_IDLE; }, kAnswerMs));
        osiThreadSleep(200);
        lostAfterRefusal = count("lost");
        EXPECT_LE(lostAfterRefusal, 1);

        /* The broker going away: the state exception, idle, connect anew. */
        ASSERT_EQ(zv_mqtt_connect(c, &in, onConnect, nullptr), 0);
        ASSERT_TRUE(waitFor([] { return count("connect 0") == 2; }, kAnswerMs));
        broker.stop();
        ASSERT_TRUE(waitFor([&] { return count("lost") == lostAfterRefusal + 1; }, kAnswerMs));
        afterLoss = zv_mqtt_client_get_state(c);
        EXPECT_EQ(zv_mqtt_client_deinit(c), 0);
    });
    EXPECT_EQ(sixth, ZV_MQTT_ERR_BUSY) << "five clients at most";
    EXPECT_EQ(std::vector<int>(whileAway, whileAway + 5), (std::vector<int>{0, 0, 0, 0, ZV_MQTT_ERR_BUSY}));
    EXPECT_EQ(afterLoss, ZV_MQTT_STATE_IDLE);
    EXPECT_EQ(count("lost"), lostAfterRefusal + 1) << "events of clients 4 and 10 ignored";
    EXPECT_EQ(count("disconnect"), 1);
    std::vector<std::string> got = sub.lines(20000);
    EXPECT_EQ(got, (std::vector<std::string>{"api/out/q1 one", "api/out/q2 two", "api/out/held p0", "api/out/held p1",
                                             "api/out/held p2", "api/out/held p3"}));
}

} // namespace
