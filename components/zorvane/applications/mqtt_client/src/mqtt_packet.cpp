// The MQTT 3.1 / 3.1.1 packet codec. Every length that comes from a peer or
// a caller is checked against the bytes that are really there before
// anything is read, copied or allocated, so a packet that lies about its
// lengths is refused and never read past.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('M', 'Q', 'T', 'T')

#include "mqtt_packet.h"

#include <stdlib.h>
#include <string.h>

#include "mqtt_packet_alloc.h"
#include "osi_trace.h"

// The prefix is joined to fmt by literal concatenation, so fmt has to be a string literal. The ##
// drops the comma when a message has no arguments.
#define MQTT_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace mqtt {
// Buffers taken through this hook are released with free(), so a replacement must return memory
// that free() accepts, or nullptr to signal failure.
CodecAlloc gCodecAlloc = nullptr;
} // namespace mqtt

namespace {

constexpr uint8_t kConnectHeader = 0x10;
// MQTT fixes the low four bits of PUBREL, SUBSCRIBE and UNSUBSCRIBE at 2: 0x62 is type 6 in the
// high nibble with flags 2.
constexpr uint8_t kPubrelHeader = 0x62;
constexpr uint8_t kSubscribeHeader = 0x82;
constexpr uint8_t kUnsubscribeHeader = 0xA2;
constexpr uint8_t kPingreqHeader = 0xC0;
constexpr uint8_t kDisconnectHeader = 0xE0;
constexpr uint8_t kConnectReservedFlag = 0x01;

uint8_t *allocBytes(size_t size)
{
    void *p = mqtt::gCodecAlloc != nullptr ? mqtt::gCodecAlloc(size) : calloc(1, size);
    // A replaced allocator need not zero its memory, yet the terminating byte behind a received
    // topic relies on it, so the block is cleared here whatever its source.
    if (p != nullptr)
        memset(p, 0, size);
    return static_cast<uint8_t *>(p);
}

// Counts one byte per started group of seven bits: 127 gives 1, 128 gives 2, 16384 gives 3. It has
// to agree with mqtt_packet_encode, or finishPacket rejects the packet.
int lengthFieldSize(int length)
{
    int n = 1;
    while (length > 127) {
        length >>= 7;
        n++;
    }
    return n;
}

size_t stringLength(const char *s)
{
    return s != nullptr ? strlen(s) : 0;
}

// Allocates the whole packet (and one zero byte behind it) and writes the
// fixed header; the writes that follow must fill exactly buf_size bytes.
int startPacket(mqtt_packet_buffer *rb, uint8_t header, int64_t remainLen)
{
    // The sum arrives in 64 bits so that several large lengths cannot wrap around before this
    // check. Only after it is the narrowing to int exact.
    if (remainLen < 0 || remainLen > MQTT_MAX_REMAINING_LENGTH)
        return -1;
    const int remain = int(remainLen);
    // Type byte, length field and the rest: a remaining length of 2 gives 1 + 1 + 2 = 4 bytes.
    const int size = 1 + lengthFieldSize(remain) + remain;
    uint8_t *p = allocBytes(size_t(size) + 1);
    if (p == nullptr)
        return -2;
    // rb changes only once the allocation has succeeded. A buffer it held before is overwritten
    // here, not released.
    rb->buf_ptr = p;
    rb->buf_size = size;
    rb->buf_pos = 0;
    p[0] = header;
    // buf_len serves as the write cursor from here on and starts just behind the fixed header.
    rb->buf_len = 1 + mqtt_packet_encode(p + 1, remain);
    return 0;
}

// The packet is complete when the writes filled what startPacket counted;
// anything else is a slip of this file, kept from ever reaching the peer.
int finishPacket(mqtt_packet_buffer *rb, int writeResult)
{
    if (writeResult == 0 && rb->buf_len == rb->buf_size)
        return 0;
    // A failed packet leaves the caller an empty rb with nothing to release.
    free(rb->buf_ptr);
    *rb = mqtt_packet_buffer{};
    return -1;
}

// A 16-bit length and the bytes.
int writeField(mqtt_packet_buffer *rb, const void *data, size_t len)
{
    // Checked while still a size_t, before the casts to int below could change the value.
    if (len > MQTT_MAX_STRING_LENGTH)
        return -1;
    if (mqtt_write_int(rb, int(len)) != 0)
        return -1;
    return mqtt_write_string(rb, data, int(len));
}

int writeString(mqtt_packet_buffer *rb, const char *s)
{
    // A null string is written as an empty field, two zero length bytes, which matches the 0 that
    // stringLength counted for it.
    return writeField(rb, s != nullptr ? s : "", stringLength(s));
}

// A topic filter: 1..65535 bytes, '+' alone in its level, '#' alone in the
// last level.
bool validFilter(const char *filter)
{
    const size_t len = stringLength(filter);
    if (len == 0 || len > MQTT_MAX_STRING_LENGTH)
        return false;
    for (size_t i = 0; i < len; i++) {
        const char c = filter[i];
        if (c != '+' && c != '#')
            continue;
        // A wildcard needs a slash or an end of the filter on both sides: "a/+/b" passes, "a+/b"
        // fails at its start, and "a/#/b" fails because '#' is not the last character.
        const bool levelStart = i == 0 || filter[i - 1] == '/';
        const bool levelEnd = i + 1 == len || filter[i + 1] == '/';
        if (!levelStart || !levelEnd || (c == '#' && i + 1 != len))
            return false;
    }
    return true;
}

// A topic name of a PUBLISH: 1..65535 bytes without wildcards or NUL.
bool validTopicName(const char *topic, int len)
{
    // The length is explicit and the topic is not assumed to be terminated, so no string function
    // is used on it.
    if (topic == nullptr || len < 1 || len > MQTT_MAX_STRING_LENGTH)
        return false;
    for (int i = 0; i < len; i++) {
        if (topic[i] == '+' || topic[i] == '#' || topic[i] == '\0')
            return false;
    }
    return true;
}

// Refuses flag combinations MQTT forbids: the reserved bit, will QoS 3, will QoS or retain without
// the will flag, and a password without a user name.
bool validConnectFlags(uint8_t flags)
{
    const int willQos = (flags >> MQTT_CONNECT_WILL_QOS_SHIFT) & 0x03;
    if ((flags & kConnectReservedFlag) != 0 || willQos == 3)
        return false;
    if ((flags & MQTT_CONNECT_WILL) == 0 && (willQos != 0 || (flags & MQTT_CONNECT_WILL_RETAIN) != 0))
        return false;
    return (flags & MQTT_CONNECT_PASSWORD) == 0 || (flags & MQTT_CONNECT_USERNAME) != 0;
}

// MQTT sends the high byte first: 0x01 0x2C reads as 300. The caller makes sure that two bytes are
// there.
uint16_t readU16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Checks a received packet at rb->buf_pos: an accepted header of one of the
// types `typeAllowed` names, a length field that gives `remainLen`, and the
// whole packet inside the bytes held. Gives the header and where the
// variable part starts.
template <typename TypeAllowed>
int openPacket(const mqtt_packet_buffer *rb, int remainLen, TypeAllowed typeAllowed, uint8_t *header, int *body)
{
    if (rb == nullptr || rb->buf_ptr == nullptr || remainLen < 0)
        return -1;
    const int pos = rb->buf_pos;
    const int held = rb->buf_len;
    // At least the header byte must lie behind buf_pos. A buf_size of 0 or less counts as unknown,
    // and then only buf_len bounds the read.
    if (pos < 0 || held <= pos || (rb->buf_size > 0 && held > rb->buf_size))
        return -1;
    const uint8_t h = rb->buf_ptr[pos];
    if (mqtt_check_header(h) != 0 || !typeAllowed(MQTT_HEADER_TYPE(h)))
        return -1;
    int value = 0;
    const int n = mqtt_packet_decode(rb->buf_ptr + pos + 1, held - pos - 1, &value);
    // The length in the packet must equal the one the caller was given and fit in what is held.
    // For 20 02 00 00 at position 0, n is 1, the value is 2, 4 - 0 - 1 - 1 = 2 bytes remain, and
    // the body starts at 2.
    if (n < 0 || value != remainLen || remainLen > held - pos - 1 - n)
        return -1;
    *header = h;
    *body = pos + 1 + n;
    return 0;
}

} // namespace

// ---- primitives ----

int mqtt_packet_encode(uint8_t *buf, int length)
{
    // There is no size parameter: buf must have room for as many bytes as lengthFieldSize gives
    // for this length.
    if (buf == nullptr || length < 0 || length > MQTT_MAX_REMAINING_LENGTH)
        return -1;
    int n = 0;
    // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 gives
    // 44 with 0x80 added, then 2, so AC 02. The loop tests at its end because a length of 0 still
    // takes one byte.
    do {
        uint8_t digit = uint8_t(length % 128);
        length /= 128;
        if (length > 0)
            digit |= 0x80;
        buf[n++] = digit;
    } while (length > 0);
    return n;
}

// Returns the number of bytes used, -1 for bad arguments or a field cut off by the end of the
// data, and -2 when the third byte still announces another. Three bytes reach 2097151 at most.
// value is written only on success.
int mqtt_packet_decode(const uint8_t *stream, int size, int *value)
{
    constexpr int kMaxBytes = 3;
    if (stream == nullptr || value == nullptr)
        return -1;
    int result = 0;
    int multiplier = 1;
    for (int i = 0; i < kMaxBytes; i++) {
        if (i >= size)
            return -1;
        const uint8_t digit = stream[i];
        // AC 02 adds 44 * 1, then 2 * 128, giving 300.
        result += (digit & 0x7F) * multiplier;
        if ((digit & 0x80) == 0) {
            *value = result;
            return i + 1;
        }
        multiplier *= 128;
    }
    return -2;
}

int mqtt_write_char(mqtt_packet_buffer *rb, uint8_t c)
{
    return mqtt_write_string(rb, &c, 1);
}

int mqtt_write_int(mqtt_packet_buffer *rb, int value)
{
    // An out-of-range value is refused, as the casts below would silently keep just its low 16
    // bits.
    if (value < 0 || value > 0xFFFF)
        return -1;
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    return mqtt_write_string(rb, bytes, 2);
}

// The single place where packet bytes after the fixed header are written; the char and int writers
// go through it for its bounds check. On failure neither the bytes nor buf_len change.
int mqtt_write_string(mqtt_packet_buffer *rb, const void *data, int len)
{
    if (rb == nullptr || rb->buf_ptr == nullptr || len < 0 || (data == nullptr && len > 0))
        return -1;
    // The room left is found by subtraction, since buf_len + len could overflow an int. The tests
    // before it keep the difference from going negative.
    if (rb->buf_len < 0 || rb->buf_len > rb->buf_size || len > rb->buf_size - rb->buf_len)
        return -1;
    if (len > 0)
        memcpy(rb->buf_ptr + rb->buf_len, data, size_t(len));
    rb->buf_len += len;
    return 0;
}

// offset counts from the start of the buffer, not from buf_pos. A value is 0 to 65535, so -1
// cannot be mistaken for one.
int mqtt_read_int(const mqtt_packet_buffer *rb, int offset)
{
    if (rb == nullptr || rb->buf_ptr == nullptr || offset < 0 || rb->buf_len < 2 || offset > rb->buf_len - 2)
        return -1;
    return readU16(rb->buf_ptr + offset);
}

// Checks the low four bits against the type. PUBLISH alone has variable flags there (duplicate,
// QoS, retain), of which just QoS 3 is refused; the other types have one accepted value each.
int mqtt_check_header(uint8_t byte)
{
    const int type = MQTT_HEADER_TYPE(byte);
    const int flags = byte & 0x0F;
    switch (type) {
    case 0:
        return -1;
    case MQTT_PUBLISH:
        return MQTT_HEADER_QOS(byte) == 3 ? -1 : 0;
    case MQTT_PUBREL:
        return byte == kPubrelHeader ? 0 : -1;
    case MQTT_SUBSCRIBE:
        return byte == kSubscribeHeader ? 0 : -1;
    case MQTT_UNSUBSCRIBE:
        return byte == kUnsubscribeHeader ? 0 : -1;
    default:
        return flags == 0 ? 0 : -1;
    }
}

// ---- the sending side ----

int mqtt_serialize_connect(mqtt_packet_buffer *rb, mqtt_connect_packet *conn)
{
    if (rb == nullptr || conn == nullptr || conn->header != kConnectHeader)
        return -1;
    if ((conn->version != 3 && conn->version != 4) || !validConnectFlags(conn->flags))
        return -1;
    if (conn->keep_alive_interval < 0 || conn->keep_alive_interval > 0xFFFF)
        return -1;
    // The flags decide which fields the packet has, not the pointers: a flagged null string
    // becomes an empty field, and a string without its flag is ignored.
    const bool will = (conn->flags & MQTT_CONNECT_WILL) != 0;
    const bool user = (conn->flags & MQTT_CONNECT_USERNAME) != 0;
    const bool pass = (conn->flags & MQTT_CONNECT_PASSWORD) != 0;
    const size_t idLen = stringLength(conn->client_id);
    const size_t willTopicLen = will ? stringLength(conn->will_topic) : 0;
    const size_t willMsgLen = will ? stringLength(conn->will_msg) : 0;
    const size_t userLen = user ? stringLength(conn->username) : 0;
    const size_t passLen = pass ? stringLength(conn->password) : 0;
    const size_t lengths[] = {idLen, willTopicLen, willMsgLen, userLen, passLen};
    for (size_t len : lengths) {
        if (len > MQTT_MAX_STRING_LENGTH)
            return -1;
    }
    const char *protocol = conn->version == 4 ? "MQTT" : "MQIsdp";
    // Version 4 takes 2 + 4 for the name, 1 for the version, 1 for the flags and 2 for the
    // keep-alive, so 10; "MQIsdp" has two letters more. The 2 after it is the client identifier's
    // length: with the identifier "ab" the total is 10 + 2 + 2 = 14.
    int64_t remain = (conn->version == 4 ? 10 : 12) + 2 + int64_t(idLen);
    if (will)
        remain += 4 + int64_t(willTopicLen) + int64_t(willMsgLen);
    if (user)
        remain += 2 + int64_t(userLen);
    if (pass)
        remain += 2 + int64_t(passLen);
    // The log shows lengths in place of the client identifier, user name and password.
    MQTT_LOG("connect header 0x%02x will %d user %d pass %d keepalive %d remain %d id %u", conn->header, will,
             user, pass, conn->keep_alive_interval, int(remain), unsigned(idLen));
    if (will)
        MQTT_LOG("connect will topic %u message %u", unsigned(willTopicLen), unsigned(willMsgLen));
    if (user || pass)
        MQTT_LOG("connect user %u password %u", unsigned(userLen), unsigned(passLen));
    int r = startPacket(rb, conn->header, remain);
    if (r != 0)
        return r;
    // Set only once the buffer exists. It points at a string literal, so it must not be freed.
    conn->protocol = protocol;
    r = writeString(rb, protocol);
    // The first failure stays in r and skips the remaining writes, and finishPacket then discards
    // the buffer. The order of the fields is fixed by MQTT, since nothing in the packet names
    // them.
    r = r != 0 ? r : mqtt_write_char(rb, conn->version);
    r = r != 0 ? r : mqtt_write_char(rb, conn->flags);
    r = r != 0 ? r : mqtt_write_int(rb, conn->keep_alive_interval);
    r = r != 0 ? r : writeString(rb, conn->client_id);
    if (will) {
        r = r != 0 ? r : writeString(rb, conn->will_topic);
        r = r != 0 ? r : writeString(rb, conn->will_msg);
    }
    if (user)
        r = r != 0 ? r : writeString(rb, conn->username);
    if (pass)
        r = r != 0 ? r : writeString(rb, conn->password);
    return finishPacket(rb, r);
}

int mqtt_serialize_ack(mqtt_packet_buffer *rb, const mqtt_ack *ack)
{
    if (rb == nullptr || ack == nullptr || mqtt_check_header(ack->header) != 0)
        return -1;
    const int type = MQTT_HEADER_TYPE(ack->header);
    // Limits the header to PUBACK, PUBREC, PUBREL and PUBCOMP, which all carry just an identifier:
    // header 0x50 with identifier 7 gives 50 02 00 07.
    if (type < MQTT_PUBACK || type > MQTT_PUBCOMP)
        return -1;
    int r = startPacket(rb, ack->header, 2);
    if (r != 0)
        return r;
    return finishPacket(rb, mqtt_write_int(rb, ack->msg_id));
}

int mqtt_serialize_publish(mqtt_packet_buffer *rb, const mqtt_publish_packet *pub)
{
    if (rb == nullptr || pub == nullptr || mqtt_check_header(pub->header) != 0 ||
        MQTT_HEADER_TYPE(pub->header) != MQTT_PUBLISH)
        return -1;
    const int qos = MQTT_HEADER_QOS(pub->header);
    // An identifier of 0 is not valid in MQTT, so QoS 1 and 2 need another value. With QoS 0
    // msg_id is ignored and not written.
    if (!validTopicName(pub->topic, pub->topic_len) || (qos > 0 && pub->msg_id == 0))
        return -1;
    if (pub->payload_len < 0 || (pub->payload == nullptr && pub->payload_len > 0))
        return -1;
    // Topic "s/q2" with QoS 2 and payload "held" gives 2 + 4 + 2 + 4 = 12.
    const int64_t remain = 2 + int64_t(pub->topic_len) + (qos > 0 ? 2 : 0) + int64_t(pub->payload_len);
    int r = startPacket(rb, pub->header, remain);
    if (r != 0)
        return r;
    r = writeField(rb, pub->topic, size_t(pub->topic_len));
    if (qos > 0)
        r = r != 0 ? r : mqtt_write_int(rb, pub->msg_id);
    // The payload has no length of its own; a receiver takes it as what is left of the remaining
    // length.
    r = r != 0 ? r : mqtt_write_string(rb, pub->payload, pub->payload_len);
    return finishPacket(rb, r);
}

namespace {

// SUBSCRIBE and UNSUBSCRIBE: the identifier, then each filter (and with
// SUBSCRIBE its requested QoS).
int serializeFilters(mqtt_packet_buffer *rb, uint8_t header, uint16_t msgId, const char *const *topics,
                     const uint8_t *qoss, int count)
{
    if (rb == nullptr || topics == nullptr || count < 1 || msgId == 0)
        return -1;
    int64_t remain = 2;
    for (int i = 0; i < count; i++) {
        if (!validFilter(topics[i]) || (qoss != nullptr && qoss[i] > 2))
            return -1;
        // A null qoss marks UNSUBSCRIBE, which has no QoS byte. Subscribing to "a/b" alone gives 2
        // + 2 + 3 + 1 = 8.
        remain += 2 + int64_t(strlen(topics[i])) + (qoss != nullptr ? 1 : 0);
        if (remain > MQTT_MAX_REMAINING_LENGTH)
            return -1;
    }
    int r = startPacket(rb, header, remain);
    if (r != 0)
        return r;
    r = mqtt_write_int(rb, msgId);
    for (int i = 0; i < count && r == 0; i++) {
        r = writeString(rb, topics[i]);
        if (qoss != nullptr)
            r = r != 0 ? r : mqtt_write_char(rb, qoss[i]);
    }
    return finishPacket(rb, r);
}

} // namespace

int mqtt_serialize_subscribe(mqtt_packet_buffer *rb, uint16_t msg_id, const char *const *topics,
                             const uint8_t *qoss, int count)
{
    // Without this check serializeFilters would take the null for an UNSUBSCRIBE and leave the QoS
    // bytes out under a SUBSCRIBE header.
    if (qoss == nullptr)
        return -1;
    return serializeFilters(rb, kSubscribeHeader, msg_id, topics, qoss, count);
}

int mqtt_serialize_unsubscribe(mqtt_packet_buffer *rb, uint16_t msg_id, const char *const *topics, int count)
{
    return serializeFilters(rb, kUnsubscribeHeader, msg_id, topics, nullptr, count);
}

// Builds the packets that consist of the fixed header alone: PINGREQ becomes C0 00.
int mqtt_serialize_zero(mqtt_packet_buffer *rb, mqtt_header header)
{
    if (rb == nullptr || (header != kPingreqHeader && header != kDisconnectHeader))
        return -1;
    int r = startPacket(rb, header, 0);
    if (r != 0)
        return r;
    return finishPacket(rb, 0);
}

// ---- the receiving side ----

int mqtt_deserialize_connectack(mqtt_packet_buffer *rb, mqtt_connack_packet *connack, int remain_len)
{
    uint8_t header = 0;
    int body = 0;
    if (connack == nullptr || remain_len != 2 ||
        openPacket(rb, remain_len, [](int t) { return t == MQTT_CONNACK; }, &header, &body) != 0)
        return -1;
    connack->header = header;
    connack->flags = rb->buf_ptr[body];
    connack->return_code = rb->buf_ptr[body + 1];
    // Moves past the packet only on success, so another packet in the same buffer can be read
    // next; after a failure buf_pos still points at this one.
    rb->buf_pos = body + remain_len;
    return 0;
}

int mqtt_deserialize_ack(mqtt_packet_buffer *rb, mqtt_ack *ack, int remain_len)
{
    // UNSUBACK has the same layout as the publish acknowledgements, an identifier and nothing
    // more.
    auto isAck = [](int t) { return (t >= MQTT_PUBACK && t <= MQTT_PUBCOMP) || t == MQTT_UNSUBACK; };
    uint8_t header = 0;
    int body = 0;
    if (ack == nullptr || remain_len != 2 || openPacket(rb, remain_len, isAck, &header, &body) != 0)
        return -1;
    ack->header = header;
    ack->msg_id = readU16(rb->buf_ptr + body);
    rb->buf_pos = body + remain_len;
    return 0;
}

int mqtt_deserialize_subscribe_ack(mqtt_packet_buffer *rb, mqtt_suback_packet *suback, int remain_len)
{
    uint8_t header = 0;
    int body = 0;
    if (suback == nullptr)
        return -1;
    // Cleared before the packet is checked, so the caller can free qoss after any result. An array
    // held here before is not released.
    suback->qoss = nullptr;
    suback->qos_cnt = 0;
    // Two bytes of identifier and at least one return code.
    if (remain_len < 3 || openPacket(rb, remain_len, [](int t) { return t == MQTT_SUBACK; }, &header, &body) != 0)
        return -1;
    suback->header = header;
    suback->msg_id = readU16(rb->buf_ptr + body);
    const int count = remain_len - 2;
    uint8_t *qoss = allocBytes(size_t(count));
    if (qoss == nullptr) {
        MQTT_LOG("suback %u: no memory for %d granted QoS", suback->msg_id, count);
        return -2;
    }
    // The codes are copied as received, so the 0x80 of a refused filter reaches the caller. The
    // array then belongs to the caller.
    memcpy(qoss, rb->buf_ptr + body + 2, size_t(count));
    suback->qoss = qoss;
    suback->qos_cnt = count;
    rb->buf_pos = body + remain_len;
    return 0;
}

int mqtt_deserialize_publish(mqtt_packet_buffer *rb, mqtt_publish_packet *pub, int remain_len)
{
    uint8_t header = 0;
    int body = 0;
    if (pub == nullptr)
        return -1;
    // Emptied first so that a failure leaves no stale pointers; earlier buffers are not released.
    // On success topic and payload belong to the caller.
    pub->topic = nullptr;
    pub->topic_len = 0;
    pub->payload = nullptr;
    pub->payload_len = 0;
    pub->msg_id = 0;
    if (remain_len < 2 || openPacket(rb, remain_len, [](int t) { return t == MQTT_PUBLISH; }, &header, &body) != 0)
        return -1;
    const uint8_t *p = rb->buf_ptr + body;
    const int topicLen = readU16(p);
    const int idLen = MQTT_HEADER_QOS(header) > 0 ? 2 : 0;
    int rest = remain_len - 2;
    // The topic length comes from the peer and is checked before any allocation: in a packet of
    // remaining length 15, a topic length of 255 exceeds the 13 bytes left and is refused.
    if (rest < topicLen + idLen)
        return -1;
    p += 2;
    char *topic = nullptr;
    if (topicLen > 0) {
        // The extra byte stays zero and terminates the topic. An empty topic allocates nothing and
        // is handed out as nullptr with length 0.
        topic = reinterpret_cast<char *>(allocBytes(size_t(topicLen) + 1));
        if (topic == nullptr)
            return -2;
        memcpy(topic, p, size_t(topicLen));
    }
    p += topicLen;
    rest -= topicLen;
    uint16_t msgId = 0;
    if (idLen > 0) {
        msgId = readU16(p);
        p += 2;
        rest -= 2;
    }
    // One byte more than the payload, so even an empty payload gets a pointer of its own and
    // nullptr means just a failed allocation.
    uint8_t *payload = allocBytes(size_t(rest) + 1);
    if (payload == nullptr) {
        // pub does not hold the topic yet, so nobody else could release it.
        free(topic);
        return -2;
    }
    memcpy(payload, p, size_t(rest));
    pub->header = header;
    pub->topic = topic;
    pub->topic_len = topicLen;
    pub->msg_id = msgId;
    pub->payload = payload;
    pub->payload_len = rest;
    rb->buf_pos = body + remain_len;
    return 0;
}

int mqtt_deserialize_zero(mqtt_packet_buffer *rb, mqtt_packet *pkt, int remain_len)
{
    auto isEmpty = [](int t) { return t == MQTT_PINGREQ || t == MQTT_PINGRESP || t == MQTT_DISCONNECT; };
    uint8_t header = 0;
    int body = 0;
    if (pkt == nullptr || remain_len != 0 || openPacket(rb, remain_len, isEmpty, &header, &body) != 0)
        return -1;
    pkt->header = header;
    // With no variable part, body is already the first byte behind the packet.
    rb->buf_pos = body;
    return 0;
}
