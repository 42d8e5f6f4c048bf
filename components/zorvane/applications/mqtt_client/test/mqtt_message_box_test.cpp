/* The MQTT client's received publications: the store's limits per receive
 * mode, its store ids (the smallest free one), reading out, when a paused
 * input may go on, and the QoS 2 publications held until their PUBREL (a
 * repeated one kept once). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "../src/mqtt_message_box.h"

namespace {

using namespace mqtt;

char *copyOf(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

mqtt_publish_packet publication(const std::string &payload, uint16_t msgId = 0, uint8_t header = 0x30)
{
    mqtt_publish_packet p{};
    p.header = header;
    p.topic = copyOf("t/x");
    p.topic_len = 3;
    p.msg_id = msgId;
    p.payload = reinterpret_cast<uint8_t *>(copyOf(payload));
    p.payload_len = int(payload.size());
    return p;
}

std::string payloadOf(const mqtt_publish_packet &p)
{
    return std::string(reinterpret_cast<const char *>(p.payload), size_t(p.payload_len));
}

void release(mqtt_publish_packet *p)
{
    free(p->topic);
    free(p->payload);
    *p = {};
}

struct MqttMessageBox : testing::Test {
    void TearDown() override
    {
        freeMessages(&store);
        freeMessages(&inbound);
        EXPECT_EQ(store.head, nullptr);
        EXPECT_EQ(inbound.head, nullptr);
    }
    MessageList store;
    MessageList inbound;
};

TEST_F(MqttMessageBox, StoreIdsAreTheSmallestFreeAndTheLimitHoldsPerReceiveMode)
{
    for (int mode : {0, 1}) {
        const int limit = mode == 0 ? 20 : 5;
        EXPECT_EQ(storeLimit(mode), limit);
        for (int i = 0; i < limit; i++) {
            mqtt_publish_packet p = publication("m" + std::to_string(i));
            ASSERT_EQ(storeMessage(&store, mode, &p), i);
            EXPECT_EQ(p.topic, nullptr); /* the store owns the buffers now */
            EXPECT_EQ(p.payload, nullptr);
        }
        /* Full: nothing taken, the caller keeps (and frees) the buffers. */
        mqtt_publish_packet extra = publication("extra");
        EXPECT_EQ(storeMessage(&store, mode, &extra), -1);
        ASSERT_NE(extra.payload, nullptr);
        EXPECT_EQ(store.count, limit);

        /* Reading frees ids; the next messages take the smallest again. */
        mqtt_publish_packet out{};
        ASSERT_TRUE(takeMessage(&store, 3, &out));
        EXPECT_EQ(payloadOf(out), "m3");
        EXPECT_STREQ(out.topic, "t/x");
        release(&out);
        ASSERT_TRUE(takeMessage(&store, 1, &out));
        release(&out);
        EXPECT_FALSE(takeMessage(&store, 1, &out));
        EXPECT_FALSE(takeMessage(&store, limit, &out));
        EXPECT_EQ(storeMessage(&store, mode, &extra), 1);
        mqtt_publish_packet again = publication("again");
        EXPECT_EQ(storeMessage(&store, mode, &again), 3);
        ASSERT_TRUE(takeMessage(&store, 1, &out));
        EXPECT_EQ(payloadOf(out), "extra");
        release(&out);
        freeMessages(&store);
    }
}

// Receive mode 0 with a full store: the input stays paused until reading
// brings the store down to six messages (14 read of 20).
TEST_F(MqttMessageBox, APausedInputGoesOnOnceSixMessagesRemain)
{
    for (int i = 0; i < 20; i++) {
        mqtt_publish_packet p = publication("m");
        ASSERT_EQ(storeMessage(&store, 0, &p), i);
    }
    int read = 0;
    while (!storeHasRoomToResume(store)) {
        mqtt_publish_packet out{};
        ASSERT_TRUE(takeMessage(&store, read, &out));
        release(&out);
        read++;
    }
    EXPECT_EQ(read, 14);
    EXPECT_EQ(store.count, 6);
}

TEST_F(MqttMessageBox, ARepeatedQos2PublicationIsKeptOnce)
{
    mqtt_publish_packet first = publication("first", 9, 0x34);
    EXPECT_EQ(holdInbound(&inbound, &first), 0);
    mqtt_publish_packet other = publication("other", 10, 0x34);
    EXPECT_EQ(holdInbound(&inbound, &other), 0);
    mqtt_publish_packet repeated = publication("repeated", 9, 0x3C);
    EXPECT_EQ(holdInbound(&inbound, &repeated), 1);
    EXPECT_EQ(inbound.count, 2);

    mqtt_publish_packet out{};
    ASSERT_TRUE(releaseInbound(&inbound, 9, &out));
    EXPECT_EQ(payloadOf(out), "repeated");
    EXPECT_EQ(out.msg_id, 9);
    release(&out);
    EXPECT_FALSE(releaseInbound(&inbound, 9, &out)); /* a PUBREL repeated */
    EXPECT_FALSE(releaseInbound(&inbound, 11, &out));
    EXPECT_EQ(inbound.count, 1);
    /* What is still held is freed with the list (TearDown). */
}

} // namespace
