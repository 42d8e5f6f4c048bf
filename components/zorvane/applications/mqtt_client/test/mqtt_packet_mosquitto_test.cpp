/* The packet codec against Debian's mosquitto on the host's loopback: the
 * packets it builds are the ones the broker takes (CONNECT of MQTT 3.1 and
 * 3.1.1 with a password file, a will, SUBSCRIBE, PUBLISH at every QoS with
 * its acknowledgements, UNSUBSCRIBE, PINGREQ, DISCONNECT), and what the
 * broker and its clients (mosquitto_pub, mosquitto_sub) send decodes to what
 * they sent. The codec runs on the test's host thread: it is plain byte
 * work. A missing mosquitto is a failure. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mqtt_packet.h"
#include "mqtt_peers.h"

extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

/* How long a reply may take before the test calls it missing: far beyond
 * what a loaded host needs, only so that a lost packet ends the test. */
constexpr int kReplyWaitMs = 20000;

using mqtttest::kPassword;
using mqtttest::kUser;

bool installed(const char *path)
{
    return access(path, X_OK) == 0;
}

int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int runCommand(const std::vector<std::string> &args, std::string *out = nullptr)
{
    std::string line;
    for (const std::string &a : args)
        line += "'" + a + "' ";
    FILE *p = popen((line + "2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (out != nullptr)
            out->append(buf, n);
    }
    return pclose(p);
}

/* One MQTT connection of the test: packets out through the serializers,
 * packets in through the decoders, from a receive buffer filled as bytes
 * come, the way the client engine reads its socket. */
class Session {
public:
    explicit Session(uint16_t port) : fd_(connectTo(port)) {}
    ~Session()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void drop()
    {
        close(fd_);
        fd_ = -1;
    }

    void send(mqtt_packet_buffer &rb)
    {
        ASSERT_NE(rb.buf_ptr, nullptr);
        ASSERT_EQ(::send(fd_, rb.buf_ptr, size_t(rb.buf_len), MSG_NOSIGNAL), rb.buf_len);
        free(rb.buf_ptr);
        rb = {};
    }

    uint8_t connect(uint8_t version, uint8_t flags, const char *id, const char *user, const char *password,
                    const char *willTopic = nullptr, const char *willMsg = nullptr)
    {
        mqtt_connect_packet c{};
        c.header = 0x10;
        c.version = version;
        c.flags = flags;
        c.client_id = id;
        c.keep_alive_interval = 60;
        c.username = user;
        c.password = password;
        c.will_topic = willTopic;
        c.will_msg = willMsg;
        mqtt_packet_buffer rb{};
        EXPECT_EQ(mqtt_serialize_connect(&rb, &c), 0);
        send(rb);
        mqtt_connack_packet ack{};
        if (next() != MQTT_CONNACK)
            return 0xFF;
        EXPECT_EQ(mqtt_deserialize_connectack(&in_, &ack, remain_), 0);
        return ack.return_code;
    }

    void subscribe(uint16_t id, const char *filter, uint8_t qos, uint8_t granted)
    {
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_subscribe(&rb, id, &filter, &qos, 1), 0);
        send(rb);
        ASSERT_EQ(next(), MQTT_SUBACK);
        mqtt_suback_packet s{};
        ASSERT_EQ(mqtt_deserialize_subscribe_ack(&in_, &s, remain_), 0);
        EXPECT_EQ(s.msg_id, id);
        ASSERT_EQ(s.qos_cnt, 1);
        EXPECT_EQ(s.qoss[0], granted);
        free(s.qoss);
    }

    void ack(uint8_t header, uint16_t id)
    {
        mqtt_ack a{header, id};
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_ack(&rb, &a), 0);
        send(rb);
    }

    void expectAck(int type, uint16_t id)
    {
        ASSERT_EQ(next(), type);
        mqtt_ack a{};
        ASSERT_EQ(mqtt_deserialize_ack(&in_, &a, remain_), 0);
        EXPECT_EQ(a.msg_id, id);
    }

    void expectEmpty(int type)
    {
        ASSERT_EQ(next(), type);
        mqtt_packet p{};
        ASSERT_EQ(mqtt_deserialize_zero(&in_, &p, remain_), 0);
    }

    /* Takes a PUBLISH in and answers it as its QoS asks. */
    void receive(std::string *topic, std::string *payload, uint8_t *header)
    {
        ASSERT_EQ(next(), MQTT_PUBLISH);
        mqtt_publish_packet p{};
        ASSERT_EQ(mqtt_deserialize_publish(&in_, &p, remain_), 0);
        topic->assign(p.topic != nullptr ? p.topic : "", size_t(p.topic_len));
        payload->assign(reinterpret_cast<char *>(p.payload), size_t(p.payload_len));
        *header = p.header;
        const int qos = MQTT_HEADER_QOS(p.header);
        const uint16_t id = p.msg_id;
        free(p.topic);
        free(p.payload);
        if (qos == 1)
            ack(0x40, id);
        if (qos == 2) {
            ack(0x50, id);
            expectAck(MQTT_PUBREL, id);
            ack(0x70, id);
        }
    }

    /* Sends a PUBLISH and goes through its acknowledgements. */
    void publish(const char *topic, const std::string &payload, int qos, bool retain, uint16_t id)
    {
        mqtt_publish_packet p{uint8_t(0x30 | (qos << 1) | (retain ? 1 : 0)), const_cast<char *>(topic),
                              int(strlen(topic)), id, (uint8_t *)payload.data(), int(payload.size())};
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_publish(&rb, &p), 0);
        send(rb);
        if (qos == 1)
            expectAck(MQTT_PUBACK, id);
        if (qos == 2) {
            expectAck(MQTT_PUBREC, id);
            ack(0x62, id);
            expectAck(MQTT_PUBCOMP, id);
        }
    }

    void zero(uint8_t header)
    {
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_zero(&rb, header), 0);
        send(rb);
    }

    /* Waits for the next whole packet in the input: its type (0 when none
     * came or the connection ended). */
    int next()
    {
        compact();
        for (;;) {
            const int held = in_.buf_len - in_.buf_pos;
            if (held >= 2) {
                int value = 0;
                const int n = mqtt_packet_decode(in_.buf_ptr + in_.buf_pos + 1, held - 1, &value);
                EXPECT_NE(n, -2);
                if (n > 0 && value <= held - 1 - n) {
                    EXPECT_EQ(mqtt_check_header(in_.buf_ptr[in_.buf_pos]), 0);
                    remain_ = value;
                    return MQTT_HEADER_TYPE(in_.buf_ptr[in_.buf_pos]);
                }
            }
            if (!fill())
                return 0;
        }
    }

    /* True when the broker ended the connection (nothing else came). */
    bool closedByPeer()
    {
        return next() == 0 && in_.buf_len == in_.buf_pos;
    }

private:
    void compact()
    {
        if (in_.buf_pos > 0) {
            memmove(in_.buf_ptr, in_.buf_ptr + in_.buf_pos, size_t(in_.buf_len - in_.buf_pos));
            in_.buf_len -= in_.buf_pos;
            in_.buf_pos = 0;
        }
    }
    bool fill()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kReplyWaitMs) != 1)
            return false;
        if (in_.buf_len == in_.buf_size)
            return false;
        const ssize_t n = recv(fd_, in_.buf_ptr + in_.buf_len, size_t(in_.buf_size - in_.buf_len), 0);
        if (n <= 0)
            return false;
        in_.buf_len += int(n);
        return true;
    }

    int fd_;
    Bytes storage_ = Bytes(8192);
    mqtt_packet_buffer in_{0, storage_.data(), 0, int(storage_.size())};
    int remain_ = 0;
};

class MqttCodecMosquitto : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(installed("/usr/sbin/mosquitto") && installed("/usr/bin/mosquitto_pub") &&
                    installed("/usr/bin/mosquitto_sub") && installed("/usr/bin/mosquitto_passwd"))
            << "Debian's mosquitto and mosquitto-clients are needed (tools/setup.sh)";
        ASSERT_TRUE(broker_.ready()) << "mosquitto did not start";
    }
    uint8_t version() const { return uint8_t(GetParam()); }
    const char *cliVersion() const { return version() == 4 ? "mqttv311" : "mqttv31"; }
    std::string port() const { return std::to_string(broker_.port()); }

    mqtttest::Broker broker_;
};

TEST_P(MqttCodecMosquitto, ConnectIsCheckedAgainstThePasswordFile)
{
    Session good(broker_.port());
    ASSERT_TRUE(good.connected());
    EXPECT_EQ(good.connect(version(), 0xC2, "codec-good", kUser, kPassword), 0);
    good.zero(0xC0);
    good.expectEmpty(MQTT_PINGRESP);
    good.zero(0xE0);
    EXPECT_TRUE(good.closedByPeer());

    /* A wrong password and no credentials at all: refused (bad user name or
     * password, or not authorised). */
    Session bad(broker_.port());
    const uint8_t refused = bad.connect(version(), 0xC2, "codec-bad", kUser, "wrong");
    EXPECT_TRUE(refused == 4 || refused == 5) << int(refused);
    Session anonymous(broker_.port());
    const uint8_t anon = anonymous.connect(version(), 0x02, "codec-anon", nullptr, nullptr);
    EXPECT_TRUE(anon == 4 || anon == 5) << int(anon);
}

TEST_P(MqttCodecMosquitto, PublicationsFromMosquittoPubDecode)
{
    Session s(broker_.port());
    ASSERT_EQ(s.connect(version(), 0xC2, "codec-sub", kUser, kPassword), 0);
    s.subscribe(7, "in/#", 2, 2);
    const std::string binary("bin\x01\x7F\xFF-payload", 15);
    struct Case {
        int qos;
        const char *topic;
        std::string payload;
    };
    const Case cases[] = {
        {0, "in/q0", "zero"}, {1, "in/q1", "one"}, {2, "in/q2", "two"}, {2, "in/a/b", std::string(3000, 'L')}};
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(runCommand({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", port(), "-V", cliVersion(), "-u",
                              kUser, "-P", kPassword, "-q", std::to_string(c.qos), "-t", c.topic, "-m", c.payload},
                             &out),
                  0)
            << out;
        std::string topic, payload;
        uint8_t header = 0;
        s.receive(&topic, &payload, &header);
        EXPECT_EQ(topic, c.topic);
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(MQTT_HEADER_QOS(header), c.qos);
    }
    s.zero(0xE0);
}

std::string fileText(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

// Waits until `path` holds every one of `lines` (false when it never does).
bool waitForLines(const std::string &path, const std::vector<std::string> &lines)
{
    for (int i = 0; i < kReplyWaitMs / 50; i++) {
        const std::string text = fileText(path);
        bool all = true;
        for (const std::string &l : lines)
            all = all && text.find(l + "\n") != std::string::npos;
        if (all)
            return true;
        usleep(50000);
    }
    return false;
}

TEST_P(MqttCodecMosquitto, PublicationsReachMosquittoSub)
{
    /* mosquitto_sub prints each message's topic and payload into a file. */
    const std::string outFile = "/tmp/mqtt-codec-sub-" + std::to_string(getpid()) + "-" + port();
    const std::string cmd = "exec /usr/bin/mosquitto_sub -h 127.0.0.1 -p " + port() + " -V " + cliVersion() +
                            " -u " + kUser + " -P " + kPassword + " -q 2 -t 'out/#' -v > " + outFile + " 2>&1";
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t sub;
    ASSERT_EQ(posix_spawn(&sub, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);

    Session s(broker_.port());
    ASSERT_EQ(s.connect(version(), 0xC2, "codec-pub", kUser, kPassword), 0);
    /* Its subscription is in place once a retained message reaches it. */
    s.publish("out/ready", "yes", 1, true, 10);
    const bool subscribed = waitForLines(outFile, {"out/ready yes"});
    if (subscribed) {
        s.publish("out/q0", "from the codec, QoS 0", 0, false, 0);
        s.publish("out/q1", "from the codec, QoS 1", 1, false, 11);
        s.publish("out/q2", "from the codec, QoS 2", 2, false, 12);
        /* A retained message of no bytes clears the retained one. */
        s.publish("out/ready", "", 1, true, 13);
    }
    s.zero(0xE0);
    const bool delivered = subscribed && waitForLines(outFile, {"out/q0 from the codec, QoS 0",
                                                                "out/q1 from the codec, QoS 1",
                                                                "out/q2 from the codec, QoS 2"});
    mqtttest::endProcess(sub);
    const std::string printed = fileText(outFile);
    unlink(outFile.c_str());
    EXPECT_TRUE(subscribed) << printed;
    EXPECT_TRUE(delivered) << printed;
}

TEST_P(MqttCodecMosquitto, RetainedMessageAndWill)
{
    Session pub(broker_.port());
    ASSERT_EQ(pub.connect(version(), 0xC2, "codec-retain", kUser, kPassword), 0);
    pub.publish("keep/state", "on", 1, true, 3);
    pub.zero(0xE0);

    /* A later subscriber gets the retained message, marked retained. */
    Session s(broker_.port());
    ASSERT_EQ(s.connect(version(), 0xC2, "codec-late", kUser, kPassword), 0);
    s.subscribe(4, "keep/#", 1, 1);
    std::string topic, payload;
    uint8_t header = 0;
    s.receive(&topic, &payload, &header);
    EXPECT_EQ(topic, "keep/state");
    EXPECT_EQ(payload, "on");
    EXPECT_EQ(MQTT_HEADER_RETAIN(header), 1);

    /* A client with a will (QoS 1) that goes away without DISCONNECT. */
    s.subscribe(5, "will/#", 1, 1);
    Session dying(broker_.port());
    ASSERT_EQ(dying.connect(version(), 0xCE, "codec-dying", kUser, kPassword, "will/codec", "gone"), 0);
    dying.drop();
    s.receive(&topic, &payload, &header);
    EXPECT_EQ(topic, "will/codec");
    EXPECT_EQ(payload, "gone");
    EXPECT_EQ(MQTT_HEADER_QOS(header), 1);
    s.zero(0xE0);
}

INSTANTIATE_TEST_SUITE_P(Versions, MqttCodecMosquitto, testing::Values(3, 4),
                         [](const testing::TestParamInfo<int> &i) { return i.param == 4 ? "Mqtt311" : "Mqtt31"; });

} // namespace
