/* Fuzz target of the MQTT packet decoder: the input is what a broker sent,
 * read packet by packet the way the client's receive loop reads its input
 * buffer. Whatever it holds, the decoder must read only inside the bytes
 * held, hand out topics and payloads that add up to the packet's length,
 * leave the read position alone when it refuses a packet, and decode the
 * packets the client itself would send to what they were built from. The
 * input's tail also feeds the CONNECT serializer, whose output is read back
 * field by field. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "mqtt_packet.h"

/* The codec's trace goes nowhere here: the target runs without the kernel. */
extern "C" void osiTraceText(unsigned, const char *, ...) {}

namespace {

void fail(const char *what)
{
    fprintf(stderr, "mqtt decode fuzz: %s\n", what);
    abort();
}

using Bytes = std::vector<uint8_t>;

// The bytes the serializers give for what was decoded: the packet as it was
// received when its length field was written in the fewest bytes.
void checkReencoded(const Bytes &packet, int lengthBytes, int remain, const mqtt_packet_buffer &out)
{
    uint8_t minimal[MQTT_MAX_LENGTH_BYTES];
    if (mqtt_packet_encode(minimal, remain) != lengthBytes)
        return;
    if (out.buf_ptr == nullptr || Bytes(out.buf_ptr, out.buf_ptr + out.buf_len) != packet)
        fail("a decoded packet serializes to other bytes");
}

void checkPublish(const mqtt_publish_packet &p, const Bytes &packet, int lengthBytes, int remain)
{
    const int idLen = MQTT_HEADER_QOS(p.header) > 0 ? 2 : 0;
    if (p.topic_len < 0 || p.payload_len < 0 || 2 + p.topic_len + idLen + p.payload_len != remain)
        fail("topic and payload do not add up to the packet");
    if ((p.topic == nullptr) != (p.topic_len == 0) || (p.topic != nullptr && p.topic[p.topic_len] != '\0'))
        fail("topic not as its length says");
    if (p.payload == nullptr || p.payload[p.payload_len] != 0)
        fail("payload not terminated");
    const int body = 1 + lengthBytes;
    if (p.topic_len > 0 && memcmp(p.topic, packet.data() + body + 2, size_t(p.topic_len)) != 0)
        fail("topic differs from the packet's");
    if (memcmp(p.payload, packet.data() + body + 2 + p.topic_len + idLen, size_t(p.payload_len)) != 0)
        fail("payload differs from the packet's");
    mqtt_packet_buffer out{};
    if (mqtt_serialize_publish(&out, &p) == 0)
        checkReencoded(packet, lengthBytes, remain, out);
    free(out.buf_ptr);
}

// Decodes the packet at rb->buf_pos (whole, `lengthBytes` + `remain`) with
// the decoder of its type; returns false when the decoder refused it.
bool decodeOne(mqtt_packet_buffer *rb, int lengthBytes, int remain)
{
    const int start = rb->buf_pos;
    const uint8_t header = rb->buf_ptr[start];
    const Bytes packet(rb->buf_ptr + start, rb->buf_ptr + start + 1 + lengthBytes + remain);
    int r = -1;
    switch (MQTT_HEADER_TYPE(header)) {
    case MQTT_CONNACK: {
        mqtt_connack_packet c{};
        r = mqtt_deserialize_connectack(rb, &c, remain);
        if (r == 0 && (remain != 2 || c.flags != packet[1 + lengthBytes] || c.return_code != packet.back()))
            fail("CONNACK fields");
        break;
    }
    case MQTT_PUBLISH: {
        mqtt_publish_packet p{};
        r = mqtt_deserialize_publish(rb, &p, remain);
        if (r == 0)
            checkPublish(p, packet, lengthBytes, remain);
        else if (p.topic != nullptr || p.payload != nullptr)
            fail("a refused PUBLISH handed out buffers");
        free(p.topic);
        free(p.payload);
        break;
    }
    case MQTT_PUBACK:
    case MQTT_PUBREC:
    case MQTT_PUBREL:
    case MQTT_PUBCOMP:
    case MQTT_UNSUBACK: {
        mqtt_ack a{};
        r = mqtt_deserialize_ack(rb, &a, remain);
        if (r == 0 && (remain != 2 || a.msg_id != ((packet[1 + lengthBytes] << 8) | packet.back())))
            fail("acknowledgement identifier");
        if (r == 0 && MQTT_HEADER_TYPE(header) != MQTT_UNSUBACK) {
            mqtt_packet_buffer out{};
            if (mqtt_serialize_ack(&out, &a) != 0)
                fail("a decoded acknowledgement cannot be sent");
            checkReencoded(packet, lengthBytes, remain, out);
            free(out.buf_ptr);
        }
        break;
    }
    case MQTT_SUBACK: {
        mqtt_suback_packet s{};
        r = mqtt_deserialize_subscribe_ack(rb, &s, remain);
        if (r == 0 && (s.qos_cnt != remain - 2 || s.qos_cnt < 1 || s.qoss == nullptr ||
                       memcmp(s.qoss, packet.data() + 1 + lengthBytes + 2, size_t(s.qos_cnt)) != 0))
            fail("SUBACK granted QoS");
        if (r != 0 && s.qoss != nullptr)
            fail("a refused SUBACK handed out an array");
        free(s.qoss);
        break;
    }
    case MQTT_PINGREQ:
    case MQTT_PINGRESP:
    case MQTT_DISCONNECT: {
        mqtt_packet z{};
        r = mqtt_deserialize_zero(rb, &z, remain);
        if (r == 0 && remain != 0)
            fail("an empty packet with a body");
        break;
    }
    default:
        return false;
    }
    if (r == 0 && rb->buf_pos != start + int(packet.size()))
        fail("read position not behind the packet");
    if (r != 0 && rb->buf_pos != start)
        fail("a refused packet moved the read position");
    if (r != 0 && r != -1)
        fail("an error other than a malformed packet");
    return r == 0;
}

// The client's receive loop: a refused header or packet skips one byte, a
// packet not yet whole ends the loop.
void readStream(const uint8_t *data, size_t size)
{
    /* Exactly the bytes held, so that any read past them is a read past the
     * heap block (seen by the sanitizers). */
    uint8_t *held = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (size > 0)
        memcpy(held, data, size);
    mqtt_packet_buffer rb{int(size), held, 0, int(size)};
    while (rb.buf_pos < rb.buf_len) {
        const int pos = rb.buf_pos;
        if (mqtt_check_header(held[pos]) != 0) {
            rb.buf_pos++;
            continue;
        }
        int remain = -1;
        const int n = mqtt_packet_decode(held + pos + 1, rb.buf_len - pos - 1, &remain);
        if (n == -1)
            break;
        if (n < -2 || n == 0 || n > 3 || (n > 0 && (remain < 0 || remain > MQTT_MAX_DECODED_LENGTH)))
            fail("remaining length out of its range");
        if (n == -2) {
            rb.buf_pos++;
            continue;
        }
        if (remain > rb.buf_len - pos - 1 - n)
            break;
        if (!decodeOne(&rb, n, remain))
            rb.buf_pos = pos + 1;
    }
    free(held);
}

// Cuts `data` into a CONNECT: version, flags, keep-alive, then strings
// separated by zero bytes; serializes it and reads the result back.
void connectRoundTrip(const uint8_t *data, size_t size)
{
    if (size < 4)
        return;
    mqtt_connect_packet c{};
    c.header = 0x10;
    c.version = data[0] % 2 ? 4 : 3;
    c.flags = data[1];
    c.keep_alive_interval = (data[2] << 8) | data[3];
    std::string fields[5];
    size_t f = 0;
    for (size_t i = 4; i < size && f < 5; i++) {
        if (data[i] == 0)
            f++;
        else
            fields[f] += char(data[i]);
    }
    c.client_id = fields[0].c_str();
    c.will_topic = fields[1].c_str();
    c.will_msg = fields[2].c_str();
    c.username = fields[3].c_str();
    c.password = fields[4].c_str();
    mqtt_packet_buffer rb{};
    if (mqtt_serialize_connect(&rb, &c) != 0) {
        if (rb.buf_ptr != nullptr)
            fail("a refused CONNECT left a buffer");
        return;
    }
    const uint8_t *p = rb.buf_ptr;
    int remain = 0;
    const int n = mqtt_packet_decode(p + 1, rb.buf_len - 1, &remain);
    if (p[0] != 0x10 || n < 1 || 1 + n + remain != rb.buf_len)
        fail("CONNECT length");
    size_t at = size_t(1 + n);
    auto field = [&](const std::string &want) {
        if (at + 2 > size_t(rb.buf_len))
            fail("CONNECT field outside the packet");
        const size_t len = size_t((p[at] << 8) | p[at + 1]);
        if (len != want.size() || at + 2 + len > size_t(rb.buf_len) || memcmp(p + at + 2, want.data(), len) != 0)
            fail("CONNECT field differs");
        at += 2 + len;
    };
    field(c.version == 4 ? "MQTT" : "MQIsdp");
    if (p[at] != c.version || p[at + 1] != c.flags || ((p[at + 2] << 8) | p[at + 3]) != c.keep_alive_interval)
        fail("CONNECT variable header");
    at += 4;
    field(fields[0]);
    if (c.flags & MQTT_CONNECT_WILL) {
        field(fields[1]);
        field(fields[2]);
    }
    if (c.flags & MQTT_CONNECT_USERNAME)
        field(fields[3]);
    if (c.flags & MQTT_CONNECT_PASSWORD)
        field(fields[4]);
    if (at != size_t(rb.buf_len))
        fail("CONNECT has bytes behind its last field");
    free(rb.buf_ptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    readStream(data, size);
    connectRoundTrip(data, size);
    return 0;
}
