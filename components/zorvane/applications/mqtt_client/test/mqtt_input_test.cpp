/* The MQTT client's input: packets read as they complete (also when they
 * arrive a byte at a time), what each received packet settles, stores and
 * answers, the store's limit per receive mode with the paused input taken
 * up again, a QoS 2 publication repeated before its PUBREL kept once, and
 * a packet that does not decode ending the connection with nothing after it
 * read. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../src/mqtt_input.h"

namespace {

using namespace mqtt;
using Bytes = std::vector<uint8_t>;

class Recorder : public InputHooks {
public:
    bool dropPending(int type, int msgId) override
    {
        log.push_back("drop " + std::to_string(type) + " " + std::to_string(msgId));
        return pendingFound;
    }
    void queueAck(uint8_t header, uint16_t msgId) override
    {
        char t[32];
        snprintf(t, sizeof t, "answer %02X %u", header, msgId);
        log.push_back(t);
    }
    void event(int event, int result, void *param) override
    {
        std::string e = "event " + std::to_string(event) + " " + std::to_string(result);
        if (event == kEventMessageStored)
            e += " store " + std::to_string(*static_cast<int *>(param));
        if (event == kEventConnack)
            e += " code " + std::to_string(*static_cast<uint8_t *>(param));
        if (event == kEventPublishDone || event == kEventUnsuback)
            e += " id " + std::to_string(*static_cast<uint32_t *>(param) >> 16);
        if (event == kEventSuback) {
            auto *rec = static_cast<zv_mqtt_suback_event_t *>(param);
            char t[64];
            snprintf(t, sizeof t, " %08X id %u count %u", rec->summary, rec->msg_id, rec->count);
            e += t;
            free(rec->qoss);
            free(rec);
        }
        log.push_back(e);
    }
    void connackReceived(uint8_t code) override { log.push_back("connack " + std::to_string(code)); }
    void inputOverflow() override { log.push_back("overflow"); }
    void malformedPacket() override { log.push_back("malformed"); }

    std::vector<std::string> log;
    bool pendingFound = true;
};

Bytes publish(int qos, uint16_t id, const std::string &payload, const char *topic = "t")
{
    mqtt_publish_packet p{uint8_t(0x30 | (qos << 1)), const_cast<char *>(topic), int(strlen(topic)), id,
                          (uint8_t *)payload.data(), int(payload.size())};
    mqtt_packet_buffer rb{};
    EXPECT_EQ(mqtt_serialize_publish(&rb, &p), 0);
    Bytes b(rb.buf_ptr, rb.buf_ptr + rb.buf_len);
    free(rb.buf_ptr);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct MqttInput : testing::Test {
    void SetUp() override { useBuffer(512); }
    void TearDown() override
    {
        freeMessages(&in.store);
        freeMessages(&in.inbound);
    }
    void useBuffer(int size)
    {
        storage.assign(size_t(size), 0);
        in.buf = {0, storage.data(), 0, size};
        in.ended = false; /* a fresh connection's input */
    }
    // Appends what fits (as the client's receive does) and reads.
    void feed(const Bytes &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const int room = inputRoom(&in);
            if (room == 0)
                break;
            const size_t n = std::min(bytes.size() - at, size_t(room));
            memcpy(in.buf.buf_ptr + in.buf.buf_len, bytes.data() + at, n);
            in.buf.buf_len += int(n);
            at += n;
            parseInput(&in, &hooks);
        }
    }
    std::string read(int storeId, bool *resume)
    {
        mqtt_publish_packet p{};
        if (!readStoredMessage(&in, storeId, &p, resume))
            return "(none)";
        std::string s(reinterpret_cast<char *>(p.payload), size_t(p.payload_len));
        free(p.topic);
        free(p.payload);
        return s;
    }

    Bytes storage;
    Input in;
    Recorder hooks;
};

TEST_F(MqttInput, EachPacketSettlesStoresAndAnswers)
{
    const Bytes stream = cat({
        {0x20, 0x02, 0x00, 0x00},                   /* CONNACK accepted */
        publish(0, 0, "q0"),                        /* stored */
        publish(1, 7, "q1"),                        /* stored, PUBACK */
        publish(2, 8, "q2"),                        /* held, PUBREC */
        {0x62, 0x02, 0x00, 0x08},                   /* PUBREL: stored, PUBCOMP */
        {0x40, 0x02, 0x00, 0x21},                   /* PUBACK of our PUBLISH 33 */
        {0x50, 0x02, 0x00, 0x22},                   /* PUBREC of our PUBLISH 34: PUBREL */
        {0x70, 0x02, 0x00, 0x22},                   /* PUBCOMP of it */
        {0x90, 0x05, 0x00, 0x0A, 0x01, 0x80, 0x02}, /* SUBACK */
        {0xB0, 0x02, 0x00, 0x0B},                   /* UNSUBACK */
        {0xD0, 0x00},                               /* PINGRESP */
    });
    const std::vector<std::string> want = {
        "drop 1 -1",
        "event 3 0 code 0",
        "connack 0",
        "event 9 0 store 0",
        "event 9 0 store 1",
        "answer 40 7",
        "answer 50 8",
        "drop 5 8",
        "event 9 0 store 2",
        "answer 70 8",
        "drop 3 33",
        "event 6 0 id 33",
        "drop 3 34",
        "answer 62 34",
        "drop 3 34",
        "event 6 0 id 34",
        "drop 8 10",
        "event 4 0 000A0E21 id 10 count 3",
        "drop 10 11",
        "event 5 0 id 11",
        "drop 12 -1",
    };
    feed(stream);
    EXPECT_EQ(hooks.log, want);
    EXPECT_EQ(in.buf.buf_len, 0);

    /* The same stream a byte at a time reads the same. */
    TearDown();
    in = Input{};
    useBuffer(512);
    hooks.log.clear();
    for (uint8_t b : stream)
        feed({b});
    EXPECT_EQ(hooks.log, want);
    bool resume = true;
    EXPECT_EQ(read(2, &resume), "q2");
    EXPECT_FALSE(resume);
}

TEST_F(MqttInput, ARefusedConnectionAndAPubcompOfAPubrel)
{
    hooks.pendingFound = false; /* no PUBLISH pending: the PUBREL is looked for */
    feed(cat({{0x20, 0x02, 0x00, 0x05}, {0x70, 0x02, 0x00, 0x09}}));
    const std::vector<std::string> want = {"drop 1 -1", "event 3 0 code 5", "connack 5",
                                           "drop 3 9",  "drop 6 9",         "event 6 0 id 9"};
    EXPECT_EQ(hooks.log, want);
}

// Receive mode 0: with 20 messages stored the 21st PUBLISH stays in the
// input (unanswered) until the application has read 14 of them.
TEST_F(MqttInput, AFullStoreHoldsTheInputBackInReceiveMode0)
{
    Bytes stream;
    for (int i = 0; i < 22; i++)
        stream = cat({stream, publish(1, uint16_t(100 + i), "m" + std::to_string(i))});
    feed(stream);
    EXPECT_TRUE(in.paused);
    EXPECT_EQ(in.store.count, 20);
    EXPECT_EQ(hooks.log.size(), 40u); /* 20 stored and answered */
    EXPECT_EQ(hooks.log.back(), "answer 40 119");
    EXPECT_EQ(in.buf.buf_ptr[0], 0x32); /* the 21st waits at the front */

    bool resume = false;
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(read(i, &resume), "m" + std::to_string(i));
        EXPECT_FALSE(resume);
    }
    parseInput(&in, &hooks); /* still paused: nothing read */
    EXPECT_EQ(hooks.log.size(), 40u);
    EXPECT_EQ(read(13, &resume), "m13");
    EXPECT_TRUE(resume);
    parseInput(&in, &hooks);
    EXPECT_EQ(hooks.log.size(), 44u);
    EXPECT_EQ(hooks.log[40], "event 9 0 store 0");
    EXPECT_EQ(hooks.log[41], "answer 40 120");
    EXPECT_EQ(hooks.log[43], "answer 40 121");
    EXPECT_EQ(read(0, &resume), "m20");
    EXPECT_EQ(read(99, &resume), "(none)");
}

// Receive mode 1: a publication that finds the store full is dropped
// unanswered and reading goes on.
TEST_F(MqttInput, AFullStoreDropsInReceiveMode1)
{
    in.recvMode = 1;
    Bytes stream;
    for (int i = 0; i < 6; i++)
        stream = cat({stream, publish(1, uint16_t(1 + i), "m")});
    stream = cat({stream, {0xB0, 0x02, 0x00, 0x0B}});
    feed(stream);
    EXPECT_FALSE(in.paused);
    EXPECT_EQ(in.store.count, 5);
    ASSERT_EQ(hooks.log.size(), 12u);
    EXPECT_EQ(hooks.log[9], "answer 40 5");
    EXPECT_EQ(hooks.log[10], "drop 10 11"); /* the sixth left no trace */
}

TEST_F(MqttInput, ARepeatedQos2PublicationIsStoredOnce)
{
    feed(cat({publish(2, 5, "first"), publish(2, 5, "again"), {0x62, 0x02, 0x00, 0x05}, {0x62, 0x02, 0x00, 0x05}}));
    const std::vector<std::string> want = {"answer 50 5",       "answer 50 5", "drop 5 5", "event 9 0 store 0",
                                           "answer 70 5",       "drop 5 5",    "answer 70 5"};
    EXPECT_EQ(hooks.log, want);
    EXPECT_EQ(in.store.count, 1);
    bool resume = false;
    EXPECT_EQ(read(0, &resume), "again");
}

/* A packet that does not decode ends the connection: where the next one
 * starts is unknown, and reading on a byte further would take the broken
 * packet's bytes for packets (here the UNSUBACK behind each, or one hidden
 * in a payload). What came before it is handled; nothing after it is. */
TEST_F(MqttInput, AMalformedPacketEndsTheConnection)
{
    const Bytes unsuback = {0xB0, 0x02, 0x00, 0x0B};
    const struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"type 0", {0x00, 0x02}},
        {"PUBREL without its flags", {0x60, 0x02, 0x00, 0x01}},
        {"PUBLISH at QoS 3", {0x36, 0x02, 0x00, 0x00}},
        {"a length beyond the codec's", {0x30, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"a PUBACK of the wrong size", {0x40, 0x03, 0x00, 0x01, 0x00}},
        {"a CONNACK of the wrong size", {0x20, 0x01, 0x00}},
        {"a SUBACK without granted QoS", {0x90, 0x02, 0x00, 0x01}},
        {"a PINGRESP with a body", {0xD0, 0x01, 0x00}},
        {"type 15", {0xF0, 0x00}},
        {"a SUBSCRIBE, a server's to receive", {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}},
        {"a topic past the packet, an UNSUBACK in its bytes", {0x32, 0x06, 0x00, 0x08, 0xB0, 0x02, 0x00, 0x0C}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        hooks.log.clear();
        useBuffer(512);
        feed(cat({unsuback, k.bytes, unsuback, publish(0, 0, "after")}));
        EXPECT_EQ(hooks.log, (std::vector<std::string>{"drop 10 11", "event 5 0 id 11", "malformed"}));
        EXPECT_EQ(in.store.count, 0) << "nothing after the malformed packet is read";
        EXPECT_EQ(inputRoom(&in), 512) << "the input is dropped";
        feed(unsuback);
        EXPECT_EQ(hooks.log.size(), 3u) << "nor is anything that comes later";
    }
}

TEST_F(MqttInput, APacketLongerThanTheInputEndsTheConnection)
{
    useBuffer(64);
    feed(publish(0, 0, std::string(100, 'x')));
    EXPECT_EQ(hooks.log, std::vector<std::string>{"overflow"});
    EXPECT_EQ(in.store.count, 0);
}

TEST(MqttSubackSummary, PacksCountAndGrantedQos)
{
    const uint8_t three[] = {1, 0x80, 2};
    EXPECT_EQ(subackSummary(10, three, 3), 0x000A0E21u);
    const uint8_t refused[] = {0x80};
    EXPECT_EQ(subackSummary(0xFFFF, refused, 1), 0xFFFF0480u);
    uint8_t many[9];
    memset(many, 0x83, sizeof many);
    EXPECT_EQ(subackSummary(1, many, 9), 0x0001FFFFu); /* cut to 16 bits */
}

} // namespace
