/* The MQTT client's requests: the output written in order, each from where
 * the last write stopped (a write that would block or took part of it waits
 * for the next writable event), what waits for an answer and until when,
 * what is reported when sent, and the pending requests failed on a close. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../src/mqtt_input.h"
#include "../src/mqtt_requests.h"

namespace {

using namespace mqtt;
using Bytes = std::vector<uint8_t>;

// Drives the MQTT request queues without a network. Link stands in for the connection: its
// scripted write results decide how far sendOutput gets, while the bytes and hook calls are
// recorded for comparison. The fixture owns an Output, whose requests go from the output queue to
// the pending queue once written if they await an answer. The tests pass the clock in as a plain
// millisecond number, so the expected expiry times are exact. Requests still queued at the end are
// freed by TearDown.
class Link : public OutputHooks {
public:
    int write(const uint8_t *data, int len) override
    {
        // An exhausted script behaves like a full socket, so a test that lists too few results
        // sees WouldBlock instead of reading past the vector.
        if (writes.empty())
            return 0;
        int n = writes.front();
        writes.erase(writes.begin());
        if (n > 0) {
            // The cap lets a script say 100 for "take everything"; an uncapped count would copy
            // beyond the packet.
            n = std::min(n, len);
            wire.insert(wire.end(), data, data + n);
        }
        return n;
    }
    void sending(uint8_t header) override
    {
        char t[32];
        snprintf(t, sizeof t, "sending %02X", header);
        log.push_back(t);
    }
    void connectSent() override { log.push_back("timer"); }
    void event(int event, int result, void *param) override
    {
        std::string e = "event " + std::to_string(event) + " " + std::to_string(result);
        // The message id sits in the upper 16 bits of the value param points at, hence the shift.
        if (param != nullptr)
            e += " id " + std::to_string(*static_cast<uint32_t *>(param) >> 16);
        log.push_back(e);
    }

    std::vector<int> writes; /* what each write call takes: n bytes, 0 would block, < 0 error */
    Bytes wire;
    std::vector<std::string> log;
};

// Builds a request from literal bytes. The buffer comes from malloc because newRequest takes it
// over, which the null check on buf_ptr confirms; from then on the request's release frees it. A
// retry of 0 marks a packet that is not kept for an answer.
zv_mqtt_request_t *request(const Bytes &packet, uint16_t msgId, int retry = 1)
{
    mqtt_packet_buffer b{};
    b.buf_ptr = static_cast<uint8_t *>(malloc(packet.size()));
    memcpy(b.buf_ptr, packet.data(), packet.size());
    b.buf_len = b.buf_size = int(packet.size());
    zv_mqtt_request_t *req = newRequest(&b, msgId, retry);
    EXPECT_EQ(b.buf_ptr, nullptr);
    return req;
}

struct MqttRequests : testing::Test {
    void SetUp() override
    {
        out.deliveryTimeS = 5;
        out.kaliveTimeS = 60;
    }
    void TearDown() override
    {
        freeRequests(&out.output);
        freeRequests(&out.pending);
    }
    // Renders the pending queue from its head as type/id@expiry, so "3/7@6000" is a PUBLISH with
    // id 7 that expires at 6000 ms.
    std::vector<std::string> pendingTypes()
    {
        std::vector<std::string> v;
        for (zv_mqtt_request_t *r = out.pending.head; r != nullptr; r = r->next)
            v.push_back(std::to_string(MQTT_HEADER_TYPE(r->header)) + "/" + std::to_string(r->msg_id) + "@" +
                        std::to_string(r->expire_time));
        return v;
    }
    Output out;
    Link link;
};

// The second byte counts what follows it: 0x0D is 13, which makes this packet 15 bytes long.
const Bytes kConnect = {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x01, 'a'};
const Bytes kPublishQ0 = {0x30, 0x04, 0x00, 0x01, 't', 'x'};
const Bytes kPublishQ1 = {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x07, 'x'};
const Bytes kPuback = {0x40, 0x02, 0x00, 0x09};
const Bytes kPingreq = {0xC0, 0x00};
const Bytes kDisconnect = {0xE0, 0x00};

TEST_F(MqttRequests, OutputIsWrittenInOrderAndWhatAwaitsAnAnswerWaits)
{
    enqueue(&out.output, request(kConnect, 0));
    enqueue(&out.output, request(kPublishQ0, 0, 0));
    enqueue(&out.output, request(kPublishQ1, 7));
    enqueue(&out.output, request(kPuback, 9, 0));
    enqueue(&out.output, request(kPingreq, 0));
    // One result per packet: five requests, five writes, each cut to its packet's length.
    link.writes = {100, 100, 100, 100, 100};
    EXPECT_EQ(sendOutput(&out, &link, 1000), SendResult::Done);
    Bytes all;
    for (const Bytes *b : {&kConnect, &kPublishQ0, &kPublishQ1, &kPuback, &kPingreq})
        all.insert(all.end(), b->begin(), b->end());
    EXPECT_EQ(link.wire, all);
    // The hook announces the CONNECT but not the other four packets. The QoS 0 PUBLISH gets its
    // event at once, since no answer will follow; the QoS 1 PUBLISH gets none yet.
    const std::vector<std::string> log = {"sending 10", "timer", "event 6 0 id 0"};
    EXPECT_EQ(link.log, log);
    /* CONNECT and PUBLISH wait delivery_time, PINGREQ the keep-alive. */
    EXPECT_EQ(pendingTypes(), (std::vector<std::string>{"1/0@6000", "3/7@6000", "12/0@61000"}));
    EXPECT_EQ(out.serverWatchdog, 1000);
    EXPECT_EQ(out.output.count, 0);

    /* Answers take them out again. */
    zv_mqtt_request_t *r = removeRequest(&out.pending, MQTT_PUBLISH, 7);
    ASSERT_NE(r, nullptr);
    freeRequest(r);
    EXPECT_EQ(removeRequest(&out.pending, MQTT_PUBLISH, 7), nullptr);
    // A PINGREQ has no message id, and asking with -1 still finds the one queued with id 0.
    r = removeRequest(&out.pending, MQTT_PINGREQ, -1);
    ASSERT_NE(r, nullptr);
    freeRequest(r);
}

TEST_F(MqttRequests, AWriteThatStopsGoesOnWhereItStopped)
{
    enqueue(&out.output, request(kPublishQ1, 7));
    enqueue(&out.output, request(kDisconnect, 0));
    // Takes 3 of the 8 bytes. The request must stay at the head with buf_pos 3, or the server
    // would see a broken packet.
    link.writes = {3}; /* part of the PUBLISH */
    EXPECT_EQ(sendOutput(&out, &link, 10), SendResult::WouldBlock);
    EXPECT_EQ(out.serverWatchdog, 10);
    EXPECT_EQ(out.output.head->buffer.buf_pos, 3);
    link.writes = {0}; /* would block */
    EXPECT_EQ(sendOutput(&out, &link, 20), SendResult::WouldBlock);
    // The watchdog stays at 10 because nothing was written at 20; progress moves it, an attempt
    // does not.
    EXPECT_EQ(out.serverWatchdog, 10);
    link.writes = {100, 1}; /* the rest of the PUBLISH, half the DISCONNECT */
    EXPECT_EQ(sendOutput(&out, &link, 30), SendResult::WouldBlock);
    link.writes = {1};
    EXPECT_EQ(sendOutput(&out, &link, 30), SendResult::Done);
    Bytes want = kPublishQ1;
    want.insert(want.end(), kDisconnect.begin(), kDisconnect.end());
    EXPECT_EQ(link.wire, want);
    // The DISCONNECT needed two writes and was announced before each of them; the PUBLISH was not
    // announced.
    EXPECT_EQ(link.log, (std::vector<std::string>{"sending E0", "sending E0"}));
    // The expiry counts from the write that completed the packet: 30 + 5 * 1000 = 5030, not from
    // the first part sent at 10.
    EXPECT_EQ(pendingTypes(), (std::vector<std::string>{"3/7@5030", "14/0@5030"}));

    enqueue(&out.output, request(kPuback, 9, 0));
    link.writes = {-1};
    EXPECT_EQ(sendOutput(&out, &link, 40), SendResult::Error);
}

TEST_F(MqttRequests, AClosingClientFailsWhatWaits)
{
    enqueue(&out.pending, request(kConnect, 0));
    enqueue(&out.pending, request({0x82, 0x06, 0x00, 0x03, 0x00, 0x01, 't', 0x00}, 3));
    enqueue(&out.pending, request({0xA2, 0x05, 0x00, 0x04, 0x00, 0x01, 't'}, 4));
    enqueue(&out.pending, request(kPublishQ1, 7));
    enqueue(&out.pending, request({0x62, 0x02, 0x00, 0x08}, 8));
    enqueue(&out.pending, request(kPingreq, 0));
    failPending(&out.pending, &link);
    // The PUBREL with id 8 is reported with the same event number as the PUBLISH, the CONNECT
    // without an id, and the PINGREQ is dropped without an event.
    const std::vector<std::string> want = {"event 3 -8", "event 4 -8 id 3", "event 5 -8 id 4", "event 6 -8 id 7",
                                           "event 6 -8 id 8"};
    EXPECT_EQ(link.log, want);
    EXPECT_EQ(out.pending.head, nullptr);
    EXPECT_EQ(out.pending.count, 0);
}

} // namespace
