/* The MQTT packet codec: the remaining-length field, each packet type
 * encoded to the bytes of the MQTT 3.1 / 3.1.1 standard and decoded back,
 * and bad input (cut short, an over-long remaining length, flags the type
 * does not allow, lengths that point past the packet) refused without a read
 * past the bytes held. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../src/mqtt_packet_alloc.h"
#include "mqtt_packet.h"
#include "osi_trace.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies from the start of the buffer up to buf_len and ignores buf_pos, so the result holds
// everything written or held. It is a copy, so it stays valid after the caller frees buf_ptr.
Bytes bytesOf(const mqtt_packet_buffer &rb)
{
    return Bytes(rb.buf_ptr, rb.buf_ptr + rb.buf_len);
}

// The length is passed explicitly instead of stopping at a zero byte, so a binary payload such as
// 00 7A compares as two bytes. n must not be negative, because the cast would turn it into a huge
// size.
std::string text(const uint8_t *p, int n)
{
    return std::string(reinterpret_cast<const char *>(p), size_t(n));
}

// A receive buffer holding `held` bytes of `packet` (the rest of the packet
// stays in memory behind buf_len, so a decoder that reads past buf_len finds
// a well-formed packet there and is caught by succeeding).
struct Held {
    // rb.buf_ptr points into this vector's memory. Nothing may grow it after construction, and a
    // copied Held would still point at the storage of the one it was copied from.
    Bytes storage;
    mqtt_packet_buffer rb{};

    // `offset` zero bytes come before the packet, as if earlier packets had already been read. All
    // three counts run from the start of storage: a 4-byte packet with held 2 and offset 3 gives
    // buf_pos 3, buf_len 5 and buf_size 7, so two packet bytes lie beyond buf_len.
    Held(const Bytes &packet, size_t held, size_t offset = 0) : storage(offset, 0x00)
    {
        // The packet has to be appended before data() is taken, since the insertion may move the
        // vector's memory.
        storage.insert(storage.end(), packet.begin(), packet.end());
        rb.buf_ptr = storage.data();
        rb.buf_len = int(offset + held);
        rb.buf_pos = int(offset);
        rb.buf_size = int(storage.size());
    }
    explicit Held(const Bytes &packet) : Held(packet, packet.size()) {}
};

// The remaining length of the packet in `p` (after its header byte).
int remainOf(const Bytes &p, int *lengthBytes = nullptr)
{
    // The decoder leaves its output alone on an error, so -1 comes back when the length field is
    // cut or too long. For 30 07 00 03 ... the result is 7. lengthBytes, when given, receives the
    // decoder's raw result, error codes included.
    int value = -1;
    int n = mqtt_packet_decode(p.data() + 1, int(p.size()) - 1, &value);
    if (lengthBytes != nullptr)
        *lengthBytes = n;
    return value;
}

// ---- the remaining-length field ----

TEST(MqttCodec, RemainingLengthEncodesAndDecodes)
{
    struct Case {
        int length;
        Bytes bytes;
        int decoded; /* what decoding the bytes gives */
    };
    // The lengths sit on both sides of each step in size. Every byte carries seven bits, lowest
    // group first, and its top bit says that another follows: 127 fits in 7F, while 128 leaves
    // seven zero bits (80) and a 1 worth 128 (01). The steps therefore fall at 2^7, 2^14 and 2^21,
    // and 268435455 is 2^28 - 1.
    const Case cases[] = {
        {0, {0x00}, 1},
        {127, {0x7F}, 1},
        {128, {0x80, 0x01}, 2},
        {16383, {0xFF, 0x7F}, 2},
        {16384, {0x80, 0x80, 0x01}, 3},
        {2097151, {0xFF, 0xFF, 0x7F}, 3},
        /* Four bytes are the standard's, written but not read by this codec. */
        {2097152, {0x80, 0x80, 0x80, 0x01}, -2},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}, -2},
    };
    for (const Case &c : cases) {
        // One element more than the longest encoding, so that even a length of the maximum size
        // has a guard byte behind it.
        uint8_t buf[MQTT_MAX_LENGTH_BYTES + 1];
        memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(mqtt_packet_encode(buf, c.length), int(c.bytes.size())) << c.length;
        EXPECT_EQ(Bytes(buf, buf + c.bytes.size()), c.bytes) << c.length;
        // The guard byte directly after the encoding must keep its fill value; an encoder that
        // wrote one byte too many would change it.
        EXPECT_EQ(buf[c.bytes.size()], 0xEE) << c.length;
        int value = -1;
        EXPECT_EQ(mqtt_packet_decode(c.bytes.data(), int(c.bytes.size()), &value), c.decoded) << c.length;
        // The value is compared only where decoding succeeds; the four-byte encodings give -2 and
        // no value.
        if (c.decoded > 0) {
            EXPECT_EQ(value, c.length);
        }
    }
    uint8_t buf[MQTT_MAX_LENGTH_BYTES] = {};
    // Both ends of the range and a missing buffer are refused with -1, which no valid call
    // returns, since a success gives the number of bytes written.
    EXPECT_EQ(mqtt_packet_encode(buf, -1), -1);
    EXPECT_EQ(mqtt_packet_encode(buf, MQTT_MAX_REMAINING_LENGTH + 1), -1);
    EXPECT_EQ(mqtt_packet_encode(nullptr, 1), -1);
}

TEST(MqttCodec, RemainingLengthDecodeErrors)
{
    struct Case {
        Bytes bytes;
        int size; /* how many of the bytes count */
        int result;
    };
    // The two errors mean different things to a stream reader. -1 says the field has not ended
    // within the bytes given, so more input may complete it; -2 says it can never become valid.
    // Three bytes that all carry the continuation bit are enough for -2, without a fourth being
    // present.
    const Case cases[] = {
        {{0x80}, 1, -1},                   /* ends before the last byte */
        {{0x80, 0x01}, 1, -1},             /* the last byte lies behind `size` */
        {{0xFF, 0xFF, 0x7F}, 2, -1},
        {{}, 0, -1},
        {{0x05}, -3, -1},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 4, -2}, /* third byte still continues */
        {{0x80, 0x80, 0x80}, 3, -2},
    };
    for (const Case &c : cases) {
        /* An exact-size copy: a read past `size` is a read past the heap block. */
        Bytes copy(c.bytes.begin(), c.bytes.begin() + (c.size > 0 ? c.size : 0));
        // An arbitrary start value that must survive: a failed decode may not leave a partial
        // length in the caller's variable.
        int value = 12345;
        EXPECT_EQ(mqtt_packet_decode(copy.data(), c.size, &value), c.result) << testing::PrintToString(c.bytes);
        EXPECT_EQ(value, 12345);
    }
}

TEST(MqttCodec, HeaderCheck)
{
    // The high four bits are the packet type and the low four its flags. Only PUBLISH (3x) may
    // vary its flags: 0x3B is duplicate, QoS 1 and retain. PUBREL, SUBSCRIBE and UNSUBSCRIBE need
    // exactly flags 2, hence 0x62, 0x82 and 0xA2. 0xF0 passes this check although the decoder for
    // empty packets refuses it later.
    const uint8_t accepted[] = {0x10, 0x20, 0x30, 0x31, 0x32, 0x34, 0x3B, 0x3D, 0x40, 0x50, 0x62,
                                0x70, 0x82, 0x90, 0xA2, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
    // 0x36, 0x37 and 0x3E have both QoS bits set, which would be QoS 3. 0x60, 0x80 and 0xA0 lack
    // their mandatory flag value 2, and the 0x0x entries have type 0.
    const uint8_t refused[] = {0x00, 0x01, 0x0F, 0x11, 0x21, 0x36, 0x37, 0x3E, 0x41, 0x52, 0x60,
                               0x61, 0x63, 0x72, 0x80, 0x83, 0x92, 0xA0, 0xB2, 0xC1, 0xD2, 0xE8, 0xF5};
    for (uint8_t h : accepted)
        EXPECT_EQ(mqtt_check_header(h), 0) << std::hex << int(h);
    for (uint8_t h : refused)
        EXPECT_EQ(mqtt_check_header(h), -1) << std::hex << int(h);
}

TEST(MqttCodec, WritesStayInsideTheBufferAndReadsInsideWhatIsHeld)
{
    uint8_t storage[4] = {};
    // The buffer is declared one byte smaller than the array behind it, so storage[3] shows
    // whether a write went past the declared size.
    mqtt_packet_buffer rb{0, storage, 0, 3};
    EXPECT_EQ(mqtt_write_int(&rb, 0x10000), -1); /* not cut to 16 bits */
    EXPECT_EQ(mqtt_write_int(&rb, -1), -1);
    EXPECT_EQ(rb.buf_len, 0);
    // The integer takes two bytes, high byte first, and 0x56 takes the third. The buffer is then
    // full, so 0x78 and "ab" are refused whole, while a null string of length 0 still succeeds
    // because it needs no room.
    EXPECT_EQ(mqtt_write_int(&rb, 0x1234), 0);
    EXPECT_EQ(mqtt_write_char(&rb, 0x56), 0);
    EXPECT_EQ(mqtt_write_char(&rb, 0x78), -1);
    EXPECT_EQ(mqtt_write_string(&rb, "ab", 2), -1);
    EXPECT_EQ(mqtt_write_string(&rb, nullptr, 0), 0);
    EXPECT_EQ(rb.buf_len, 3);
    EXPECT_EQ(storage[3], 0);
    // Going back to length 1 keeps 0x12 and frees two bytes, which "ab" fills exactly. The result
    // also shows that mqtt_write_string puts no length field in front of the text.
    rb.buf_len = 1;
    EXPECT_EQ(mqtt_write_string(&rb, "ab", 2), 0);
    EXPECT_EQ(mqtt_write_string(&rb, "ab", -1), -1);
    EXPECT_EQ(Bytes(storage, storage + 3), (Bytes{0x12, 'a', 'b'}));

    // The second argument is an offset from the start of the buffer, not from the read position.
    // With 12 61 62 held, offset 0 gives 0x1261; offset 2 fails because its second byte would be
    // the fourth. -1 cannot be mistaken for a value, as those run from 0 to 65535.
    EXPECT_EQ(mqtt_read_int(&rb, 0), 0x1261);
    EXPECT_EQ(mqtt_read_int(&rb, 1), 0x6162);
    EXPECT_EQ(mqtt_read_int(&rb, 2), -1);
    EXPECT_EQ(mqtt_read_int(&rb, -1), -1);
    // The bound is buf_len and not buf_size: 'a' is still in memory at index 1, yet the read must
    // fail.
    rb.buf_len = 1;
    EXPECT_EQ(mqtt_read_int(&rb, 0), -1);
    EXPECT_EQ(mqtt_read_int(nullptr, 0), -1);
}

// ---- the sending side: bytes as the standard lays them out ----

Bytes serialize(int (*fn)(mqtt_packet_buffer *))
{
    // Starts empty because the serializer allocates the packet itself; the caller then owns it and
    // releases it with free().
    mqtt_packet_buffer rb{};
    EXPECT_EQ(fn(&rb), 0);
    Bytes b = rb.buf_ptr != nullptr ? bytesOf(rb) : Bytes{};
    if (rb.buf_ptr != nullptr) {
        // The allocation is sized to the packet, so length and size agree. The terminating zero
        // checked next lies beyond buf_size and is not part of what is sent.
        EXPECT_EQ(rb.buf_len, rb.buf_size);
        EXPECT_EQ(rb.buf_ptr[rb.buf_len], 0); /* the zero byte behind the packet */
    }
    free(rb.buf_ptr);
    return b;
}

// Everything not set here stays zero, including the will, user name and password pointers, which a
// test fills in to suit its flags. The id is only pointed to, so the string must outlive the
// serialize call.
mqtt_connect_packet connectOf(uint8_t version, uint8_t flags, const char *id, int keepAlive)
{
    mqtt_connect_packet c{};
    c.header = 0x10;
    c.version = version;
    c.flags = flags;
    c.client_id = id;
    c.keep_alive_interval = keepAlive;
    return c;
}

TEST(MqttCodec, ClientPacketsEncodeToTheStandardsBytes)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture anything. Each builds its
        // input in its own body and serializes it before that input goes out of scope.
        int (*build)(mqtt_packet_buffer *);
        Bytes want;
    };
    const Case cases[] = {
        {"CONNECT 3.1.1, one-character id, no flags",
         [](mqtt_packet_buffer *rb) {
             // Remaining length 0x0D is 13: ten fixed bytes (name with its length 6, version 1,
             // flags 1, keep-alive 2) and three for the id with its length.
             auto c = connectOf(4, 0, "a", 60);
             return mqtt_serialize_connect(rb, &c);
         },
         {0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x00, 0x00, 0x3C, 0x00, 0x01, 'a'}},
        {"CONNECT 3.1, clean session",
         [](mqtt_packet_buffer *rb) {
             // Version 3 uses the longer protocol name "MQIsdp", which makes the fixed part 12
             // bytes instead of 10; with four for the id that is 0x10.
             auto c = connectOf(3, 0x02, "ab", 0x1234);
             return mqtt_serialize_connect(rb, &c);
         },
         {0x10, 0x10, 0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03, 0x02, 0x12, 0x34, 0x00, 0x02, 'a', 'b'}},
        {"CONNECT 3.1.1, empty id, will QoS 1 retained, user name and password",
         [](mqtt_packet_buffer *rb) {
             // 0xEE sets user name (80), password (40), will retain (20), will QoS 1 (08), will
             // (04) and clean session (02). The strings must follow in the order id, will topic,
             // will message, user name, password: 10 + 2 + 5 + 5 + 3 + 4 = 29, or 0x1D.
             auto c = connectOf(4, 0xEE, "", 10);
             c.will_topic = "w/t";
             c.will_msg = "bye";
             c.username = "u";
             c.password = "pw";
             return mqtt_serialize_connect(rb, &c);
         },
         {0x10, 0x1D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xEE, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x03, 'w', '/',
          't', 0x00, 0x03, 'b', 'y', 'e', 0x00, 0x01, 'u', 0x00, 0x02, 'p', 'w'}},
        {"CONNECT 3.1.1, user name only, will QoS 2",
         [](mqtt_packet_buffer *rb) {
             // 0x94 is user name (80), will QoS 2 (10) and will (04). The flags, not the pointers,
             // decide which strings are written: the password is set but its bit is not, so it is
             // left out. The null will message still takes a two-byte length of 0, because its
             // flag is set.
             auto c = connectOf(4, 0x94, "id", 0);
             c.will_topic = "t";
             c.will_msg = nullptr; /* an empty will message */
             c.username = "u";
             c.password = "ignored without its flag";
             return mqtt_serialize_connect(rb, &c);
         },
         {0x10, 0x16, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x94, 0x00, 0x00, 0x00, 0x02, 'i', 'd', 0x00, 0x01,
          't', 0x00, 0x00, 0x00, 0x01, 'u'}},
        {"PUBLISH QoS 0",
         [](mqtt_packet_buffer *rb) {
             // At QoS 0 no packet identifier is written, so the payload follows the topic
             // directly: 2 + 3 + 2 = 7.
             mqtt_publish_packet p{0x30, const_cast<char *>("a/b"), 3, 0, (uint8_t *)"hi", 2};
             return mqtt_serialize_publish(rb, &p);
         },
         {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'}},
        {"PUBLISH QoS 1 retained",
         [](mqtt_packet_buffer *rb) {
             mqtt_publish_packet p{0x33, const_cast<char *>("t"), 1, 10, (uint8_t *)"x", 1};
             return mqtt_serialize_publish(rb, &p);
         },
         {0x33, 0x06, 0x00, 0x01, 't', 0x00, 0x0A, 'x'}},
        {"PUBLISH QoS 2 duplicate, empty payload",
         [](mqtt_packet_buffer *rb) {
             // 0x3C is duplicate (08) with QoS 2 (04). A null payload is allowed when its length
             // is 0, and the packet then ends with the identifier.
             mqtt_publish_packet p{0x3C, const_cast<char *>("t"), 1, 0xFFFF, nullptr, 0};
             return mqtt_serialize_publish(rb, &p);
         },
         {0x3C, 0x05, 0x00, 0x01, 't', 0xFF, 0xFF}},
        {"PUBACK",
         [](mqtt_packet_buffer *rb) {
             mqtt_ack a{0x40, 0x000A};
             return mqtt_serialize_ack(rb, &a);
         },
         {0x40, 0x02, 0x00, 0x0A}},
        {"PUBREC",
         [](mqtt_packet_buffer *rb) {
             mqtt_ack a{0x50, 0x1234};
             return mqtt_serialize_ack(rb, &a);
         },
         {0x50, 0x02, 0x12, 0x34}},
        {"PUBREL",
         [](mqtt_packet_buffer *rb) {
             // PUBREL carries the fixed flags 2 in its header, unlike the other acknowledgements
             // here, whose flags are 0.
             mqtt_ack a{0x62, 0xFFFF};
             return mqtt_serialize_ack(rb, &a);
         },
         {0x62, 0x02, 0xFF, 0xFF}},
        {"PUBCOMP",
         [](mqtt_packet_buffer *rb) {
             mqtt_ack a{0x70, 1};
             return mqtt_serialize_ack(rb, &a);
         },
         {0x70, 0x02, 0x00, 0x01}},
        {"SUBSCRIBE two filters",
         [](mqtt_packet_buffer *rb) {
             // Each filter is followed by its own requested QoS byte, so the length is 2 for the
             // identifier plus twice 2 + 3 + 1, which is 14 (0x0E).
             const char *topics[] = {"a/b", "c/#"};
             const uint8_t qoss[] = {1, 2};
             return mqtt_serialize_subscribe(rb, 1, topics, qoss, 2);
         },
         {0x82, 0x0E, 0x00, 0x01, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x00, 0x03, 'c', '/', '#', 0x02}},
        {"SUBSCRIBE single-level wildcard",
         [](mqtt_packet_buffer *rb) {
             const char *topics[] = {"+/x/+"};
             const uint8_t qoss[] = {0};
             return mqtt_serialize_subscribe(rb, 0x0102, topics, qoss, 1);
         },
         {0x82, 0x0A, 0x01, 0x02, 0x00, 0x05, '+', '/', 'x', '/', '+', 0x00}},
        {"UNSUBSCRIBE",
         [](mqtt_packet_buffer *rb) {
             // UNSUBSCRIBE has no QoS byte after a filter: 2 + 5 + 3 = 10 (0x0A).
             const char *topics[] = {"a/b", "#"};
             return mqtt_serialize_unsubscribe(rb, 2, topics, 2);
         },
         {0xA2, 0x0A, 0x00, 0x02, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01, '#'}},
        {"PINGREQ", [](mqtt_packet_buffer *rb) { return mqtt_serialize_zero(rb, 0xC0); }, {0xC0, 0x00}},
        {"DISCONNECT", [](mqtt_packet_buffer *rb) { return mqtt_serialize_zero(rb, 0xE0); }, {0xE0, 0x00}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(serialize(c.build), c.want) << c.name;
}

TEST(MqttCodec, LongPacketsUseLongerLengthFields)
{
    std::string payload(300, 'p');
    // The remaining length is 2 + 1 + 300 = 303, which is 47 + 2 * 128. That is written as AF
    // (0x2F with the continuation bit) and 02, so the length field takes two bytes.
    mqtt_publish_packet p{0x30, const_cast<char *>("t"), 1, 0, (uint8_t *)payload.data(), int(payload.size())};
    mqtt_packet_buffer rb{};
    ASSERT_EQ(mqtt_serialize_publish(&rb, &p), 0);
    ASSERT_EQ(rb.buf_len, 1 + 2 + 3 + 300);
    EXPECT_EQ(Bytes(rb.buf_ptr, rb.buf_ptr + 6), (Bytes{0x30, 0xAF, 0x02, 0x00, 0x01, 't'}));
    free(rb.buf_ptr);

    std::string id(200, 'i');
    auto c = connectOf(4, 0, id.c_str(), 60);
    ASSERT_EQ(mqtt_serialize_connect(&rb, &c), 0);
    EXPECT_EQ(Bytes(rb.buf_ptr, rb.buf_ptr + 3), (Bytes{0x10, 0xD4, 0x01})); /* 10 + 2 + 200 */
    // The serializer also fills in the protocol name in the caller's struct, choosing it from the
    // version.
    EXPECT_STREQ(c.protocol, "MQTT");
    free(rb.buf_ptr);

    /* A string of the longest length a 16-bit field carries, and one more. */
    std::string longest(65535, 'u');
    c = connectOf(4, 0x80, "a", 60);
    c.username = longest.c_str();
    ASSERT_EQ(mqtt_serialize_connect(&rb, &c), 0);
    // The remaining length of 65550 is above 16383 and so needs three length bytes; together with
    // the header byte they make the 1 + 3.
    EXPECT_EQ(rb.buf_len, 1 + 3 + 10 + 3 + 2 + 65535);
    free(rb.buf_ptr);
    std::string tooLong(65536, 'u');
    c.username = tooLong.c_str();
    // The pointer was freed above, so it is cleared first. Otherwise the null check after the
    // refused call would only see the old address.
    rb = {};
    EXPECT_EQ(mqtt_serialize_connect(&rb, &c), -1);
    EXPECT_EQ(rb.buf_ptr, nullptr);
}

TEST(MqttCodec, SerializersRefuseWhatTheStandardForbids)
{
    struct ConnectCase {
        const char *name;
        uint8_t header, version, flags;
        int keepAlive;
    };
    // The flag cases combine bits that contradict each other. 0x1C is the will bit with both will
    // QoS bits, which is QoS 3; 0x08 and 0x20 describe a will without the will bit 0x04; 0x40
    // announces a password without the user name bit 0x80.
    const ConnectCase connects[] = {
        {"reserved flag", 0x10, 4, 0x01, 60},
        {"will QoS 3", 0x10, 4, 0x1C, 60},
        {"will QoS without the will", 0x10, 4, 0x08, 60},
        {"will retain without the will", 0x10, 4, 0x20, 60},
        {"password without user name", 0x10, 4, 0x40, 60},
        {"version 5", 0x10, 5, 0, 60},
        {"version 0", 0x10, 0, 0, 60},
        {"another header", 0x11, 4, 0, 60},
        {"keep-alive above 16 bits", 0x10, 4, 0, 65536},
        {"negative keep-alive", 0x10, 4, 0, -1},
    };
    for (const ConnectCase &c : connects) {
        mqtt_connect_packet conn = connectOf(c.version, c.flags, "a", c.keepAlive);
        conn.header = c.header;
        mqtt_packet_buffer rb{};
        EXPECT_EQ(mqtt_serialize_connect(&rb, &conn), -1) << c.name;
        EXPECT_EQ(rb.buf_ptr, nullptr) << c.name;
    }

    struct PublishCase {
        const char *name;
        mqtt_publish_packet pub;
    };
    // The last case is one byte too long: a payload of the limit minus 2, plus 3 bytes of topic
    // field, gives the limit plus 1. Only one payload byte really exists, so the refusal has to
    // come before anything is copied. The NUL case works because the topic is checked over
    // topic_len and not up to its first zero.
    const PublishCase publishes[] = {
        {"QoS 3", {0x36, const_cast<char *>("t"), 1, 1, nullptr, 0}},
        {"another type", {0x40, const_cast<char *>("t"), 1, 1, nullptr, 0}},
        {"empty topic", {0x30, const_cast<char *>(""), 0, 0, nullptr, 0}},
        {"no topic", {0x30, nullptr, 1, 0, nullptr, 0}},
        {"wildcard +", {0x30, const_cast<char *>("a/+"), 3, 0, nullptr, 0}},
        {"wildcard #", {0x30, const_cast<char *>("#"), 1, 0, nullptr, 0}},
        {"NUL in topic", {0x30, const_cast<char *>("a\0b"), 3, 0, nullptr, 0}},
        {"QoS 1 without identifier", {0x32, const_cast<char *>("t"), 1, 0, nullptr, 0}},
        {"negative payload length", {0x30, const_cast<char *>("t"), 1, 0, (uint8_t *)"x", -1}},
        {"payload length without payload", {0x30, const_cast<char *>("t"), 1, 0, nullptr, 3}},
        {"payload past the standard's limit",
         {0x30, const_cast<char *>("t"), 1, 0, (uint8_t *)"x", MQTT_MAX_REMAINING_LENGTH - 2}},
    };
    for (const PublishCase &c : publishes) {
        mqtt_packet_buffer rb{};
        EXPECT_EQ(mqtt_serialize_publish(&rb, &c.pub), -1) << c.name;
        EXPECT_EQ(rb.buf_ptr, nullptr) << c.name;
    }

    // '#' must be a whole level and the last one, and '+' must fill its level alone. "a/#/b"
    // breaks the order; "a#", "a+/b" and "a/+b" mix a wildcard with text.
    const char *badFilters[] = {"", "a/#/b", "a#", "a+/b", "a/+b", "##"};
    for (const char *f : badFilters) {
        const uint8_t qos = 0;
        mqtt_packet_buffer rb{};
        EXPECT_EQ(mqtt_serialize_subscribe(&rb, 1, &f, &qos, 1), -1) << f;
        EXPECT_EQ(mqtt_serialize_unsubscribe(&rb, 1, &f, 1), -1) << f;
        EXPECT_EQ(rb.buf_ptr, nullptr) << f;
    }
    const char *good = "a/b";
    const uint8_t qos3 = 3, qos0 = 0;
    mqtt_packet_buffer rb{};
    EXPECT_EQ(mqtt_serialize_subscribe(&rb, 1, &good, &qos3, 1), -1);
    // Identifier 0 is refused for both request types, as are an empty list and a missing array.
    EXPECT_EQ(mqtt_serialize_subscribe(&rb, 0, &good, &qos0, 1), -1);
    EXPECT_EQ(mqtt_serialize_subscribe(&rb, 1, &good, &qos0, 0), -1);
    EXPECT_EQ(mqtt_serialize_subscribe(&rb, 1, &good, nullptr, 1), -1);
    EXPECT_EQ(mqtt_serialize_unsubscribe(&rb, 0, &good, 1), -1);
    EXPECT_EQ(mqtt_serialize_unsubscribe(&rb, 1, nullptr, 1), -1);

    // Sending is stricter than receiving: 0xB0 (UNSUBACK) is a header the ack decoder accepts, but
    // only a broker sends it. 0x60 is PUBREL without its mandatory flags.
    for (uint8_t h : {0x41, 0x30, 0x60, 0x20, 0x90, 0xB0}) {
        mqtt_ack a{h, 1};
        EXPECT_EQ(mqtt_serialize_ack(&rb, &a), -1) << int(h);
    }
    // 0xD0 is PINGRESP, again a broker's packet: it can be decoded but not built.
    for (uint8_t h : {0xD0, 0xC1, 0x10, 0x00})
        EXPECT_EQ(mqtt_serialize_zero(&rb, h), -1) << int(h);
    EXPECT_EQ(rb.buf_ptr, nullptr);
}

// ---- the receiving side ----

TEST(MqttCodec, ReceivedPacketsDecode)
{
    {
        // The decoder starts at the header byte, not behind the length field, although the caller
        // passes the remaining length (2). On success it moves buf_pos over the whole packet: 1 +
        // 1 + 2 = 4.
        Held h({0x20, 0x02, 0x01, 0x05});
        mqtt_connack_packet c{};
        ASSERT_EQ(mqtt_deserialize_connectack(&h.rb, &c, 2), 0);
        EXPECT_EQ(c.header, 0x20);
        EXPECT_EQ(c.flags, 1);
        EXPECT_EQ(c.return_code, 5);
        EXPECT_EQ(h.rb.buf_pos, 4);
    }
    struct AckCase {
        Bytes bytes;
        uint16_t msgId;
    };
    // One decoder serves all the packets that consist of an identifier alone, UNSUBACK (0xB0)
    // included. 0x8000 and 0xFFFF show that the identifier is not treated as signed.
    const AckCase acks[] = {{{0x40, 0x02, 0x00, 0x0A}, 10},
                            {{0x50, 0x02, 0x12, 0x34}, 0x1234},
                            {{0x62, 0x02, 0xFF, 0xFF}, 0xFFFF},
                            {{0x70, 0x02, 0x00, 0x01}, 1},
                            {{0xB0, 0x02, 0x80, 0x00}, 0x8000}};
    for (const AckCase &c : acks) {
        Held h(c.bytes);
        mqtt_ack a{};
        ASSERT_EQ(mqtt_deserialize_ack(&h.rb, &a, 2), 0) << std::hex << int(c.bytes[0]);
        EXPECT_EQ(a.header, c.bytes[0]);
        EXPECT_EQ(a.msg_id, c.msgId);
        EXPECT_EQ(h.rb.buf_pos, 4);
    }
    {
        // Of the 5 remaining bytes two are the identifier, which leaves three result codes. 0x80
        // is the broker's refusal of one filter; it is handed on as a value and does not make the
        // decode fail.
        Held h({0x90, 0x05, 0x00, 0x0A, 0x01, 0x80, 0x02});
        mqtt_suback_packet s{};
        ASSERT_EQ(mqtt_deserialize_subscribe_ack(&h.rb, &s, 5), 0);
        EXPECT_EQ(s.msg_id, 10);
        ASSERT_EQ(s.qos_cnt, 3);
        EXPECT_EQ(Bytes(s.qoss, s.qoss + 3), (Bytes{0x01, 0x80, 0x02}));
        EXPECT_EQ(h.rb.buf_pos, 7);
        // The codes are an allocated copy that belongs to the caller.
        free(s.qoss);
    }
    for (uint8_t header : {0xC0, 0xD0, 0xE0}) {
        Held h({header, 0x00});
        mqtt_packet p{};
        ASSERT_EQ(mqtt_deserialize_zero(&h.rb, &p, 0), 0);
        EXPECT_EQ(p.header, header);
        EXPECT_EQ(h.rb.buf_pos, 2);
    }
    struct PublishCase {
        Bytes bytes;
        const char *topic;
        uint16_t msgId;
        std::string payload;
    };
    // The payload length is not in the packet but is what remains: in the first case 7 - 2 - 3 =
    // 2. In the last one the topic length is 0, so the topic comes out as null and the two bytes
    // 00 7A are payload.
    const PublishCase publishes[] = {
        {{0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'}, "a/b", 0, "hi"},
        {{0x33, 0x06, 0x00, 0x01, 't', 0x00, 0x0A, 'x'}, "t", 10, "x"},
        {{0x3D, 0x05, 0x00, 0x01, 't', 0xFF, 0xFF}, "t", 0xFFFF, ""},
        {{0x30, 0x04, 0x00, 0x00, 0x00, 'z'}, nullptr, 0, std::string("\0z", 2)}, /* no topic, binary payload */
    };
    for (const PublishCase &c : publishes) {
        Held h(c.bytes);
        mqtt_publish_packet p{};
        ASSERT_EQ(mqtt_deserialize_publish(&h.rb, &p, remainOf(c.bytes)), 0);
        EXPECT_EQ(p.header, c.bytes[0]);
        if (c.topic == nullptr) {
            EXPECT_EQ(p.topic, nullptr);
            EXPECT_EQ(p.topic_len, 0);
        } else {
            ASSERT_NE(p.topic, nullptr);
            EXPECT_STREQ(p.topic, c.topic);
            EXPECT_EQ(p.topic_len, int(strlen(c.topic)));
        }
        EXPECT_EQ(p.msg_id, c.msgId);
        // Even an empty payload gets an allocation with a zero byte behind it, so a caller may
        // treat it as text without a null check. Topic and payload are separate blocks and are
        // freed one by one.
        ASSERT_NE(p.payload, nullptr);
        EXPECT_EQ(text(p.payload, p.payload_len), c.payload);
        EXPECT_EQ(p.payload[p.payload_len], 0);
        EXPECT_EQ(h.rb.buf_pos, int(c.bytes.size()));
        free(p.topic);
        free(p.payload);
    }
}

TEST(MqttCodec, WhatIsSentDecodesBack)
{
    // Steps of 7 run through all 256 byte values before repeating, so the payload holds zeros and
    // bytes above 0x7F that text handling would damage.
    std::string payload(1000, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = char(i * 7);
    for (uint8_t header : {0x30, 0x31, 0x32, 0x35, 0x3C}) {
        mqtt_publish_packet out{header, const_cast<char *>("dev/1/up"), 8, 0x4242, (uint8_t *)payload.data(),
                                int(payload.size())};
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_publish(&rb, &out), 0);
        // Decoding works on a copy and the serialized buffer is freed first, so the decoded fields
        // cannot depend on it.
        Held h(bytesOf(rb));
        free(rb.buf_ptr);
        mqtt_publish_packet in{};
        ASSERT_EQ(mqtt_deserialize_publish(&h.rb, &in, remainOf(h.storage)), 0);
        EXPECT_EQ(in.header, header);
        EXPECT_STREQ(in.topic, "dev/1/up");
        // The identifier is set for every header, but a QoS 0 packet does not carry it, so it
        // comes back as 0.
        EXPECT_EQ(in.msg_id, MQTT_HEADER_QOS(header) > 0 ? 0x4242 : 0);
        EXPECT_EQ(text(in.payload, in.payload_len), payload);
        free(in.topic);
        free(in.payload);
    }
    for (uint8_t header : {0x40, 0x50, 0x62, 0x70}) {
        mqtt_ack out{header, 0xBEEF};
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_ack(&rb, &out), 0);
        mqtt_ack in{};
        // A freshly serialized buffer can go straight into a decoder, because its read position is
        // still 0.
        ASSERT_EQ(mqtt_deserialize_ack(&rb, &in, 2), 0);
        EXPECT_EQ(in.header, header);
        EXPECT_EQ(in.msg_id, 0xBEEF);
        free(rb.buf_ptr);
    }
    for (uint8_t header : {0xC0, 0xE0}) {
        mqtt_packet_buffer rb{};
        ASSERT_EQ(mqtt_serialize_zero(&rb, header), 0);
        mqtt_packet in{};
        ASSERT_EQ(mqtt_deserialize_zero(&rb, &in, 0), 0);
        EXPECT_EQ(in.header, header);
        free(rb.buf_ptr);
    }
}

// Packets one after the other in one buffer, as they arrive from a stream.
TEST(MqttCodec, PacketsAreReadInTurnFromOneBuffer)
{
    // Four packets of 4, 6, 2 and 5 bytes. Each decoder must leave buf_pos exactly at the next
    // header (4, 10, 12, 17); one that stopped short or went too far would make the following
    // decode fail.
    Held h({0x20, 0x02, 0x00, 0x00, 0x30, 0x04, 0x00, 0x01, 't', 'p', 0xD0, 0x00, 0x90, 0x03, 0x00, 0x07, 0x01});
    mqtt_connack_packet c{};
    ASSERT_EQ(mqtt_deserialize_connectack(&h.rb, &c, 2), 0);
    mqtt_publish_packet p{};
    ASSERT_EQ(mqtt_deserialize_publish(&h.rb, &p, 4), 0);
    EXPECT_EQ(text(p.payload, p.payload_len), "p");
    free(p.topic);
    free(p.payload);
    mqtt_packet z{};
    ASSERT_EQ(mqtt_deserialize_zero(&h.rb, &z, 0), 0);
    mqtt_suback_packet s{};
    ASSERT_EQ(mqtt_deserialize_subscribe_ack(&h.rb, &s, 3), 0);
    EXPECT_EQ(s.msg_id, 7);
    free(s.qoss);
    EXPECT_EQ(h.rb.buf_pos, h.rb.buf_len);
}

// The decoders take different output types, so the case tables name one by this value and decode()
// supplies the matching struct.
enum class Decoder { Connack, Ack, Suback, Publish, Zero };

// Runs one decoder; on an error nothing may have moved or been handed out.
int decode(Decoder d, mqtt_packet_buffer *rb, int remain)
{
    switch (d) {
    case Decoder::Connack: {
        mqtt_connack_packet c{};
        return mqtt_deserialize_connectack(rb, &c, remain);
    }
    case Decoder::Ack: {
        mqtt_ack a{};
        return mqtt_deserialize_ack(rb, &a, remain);
    }
    case Decoder::Suback: {
        mqtt_suback_packet s{};
        // Not a valid address on purpose. If a failing decoder left it in place, a caller that
        // frees qoss after an error would pass garbage to free().
        s.qoss = reinterpret_cast<uint8_t *>(1); /* must be cleared */
        int r = mqtt_deserialize_subscribe_ack(rb, &s, remain);
        if (r != 0) {
            EXPECT_EQ(s.qoss, nullptr);
        }
        free(s.qoss);
        return r;
    }
    case Decoder::Publish: {
        mqtt_publish_packet p{};
        int r = mqtt_deserialize_publish(rb, &p, remain);
        // Both pointers must be null after any error, including one found after the topic was
        // already copied. The free() calls below then do nothing.
        if (r != 0) {
            EXPECT_EQ(p.topic, nullptr);
            EXPECT_EQ(p.payload, nullptr);
        }
        free(p.topic);
        free(p.payload);
        return r;
    }
    case Decoder::Zero: {
        mqtt_packet z{};
        return mqtt_deserialize_zero(rb, &z, remain);
    }
    }
    // Reached only with a value outside the enum; -99 matches none of the results the tests
    // expect.
    return -99;
}

TEST(MqttCodec, BadPacketsAreRefused)
{
    struct Case {
        const char *name;
        Decoder decoder;
        Bytes bytes;
        int remain;
    };
    // `remain` is the caller's claim and must agree with the packet's own length field, so 40 02
    // called with 3 is refused. Other cases miss by a single byte: a topic length of 3 where 4 - 2
    // = 2 bytes are left, or a QoS 2 identifier with one byte of its two. 82 80 80 00 would mean
    // 2, but a fourth length byte is not read.
    const Case cases[] = {
        {"CONNACK with flags in its header", Decoder::Connack, {0x21, 0x02, 0x00, 0x00}, 2},
        {"CONNACK of remaining length 3", Decoder::Connack, {0x20, 0x03, 0x00, 0x00, 0x00}, 3},
        {"CONNACK of remaining length 1", Decoder::Connack, {0x20, 0x01, 0x00}, 1},
        {"CONNACK read as a PUBACK", Decoder::Ack, {0x20, 0x02, 0x00, 0x00}, 2},
        {"PUBACK with flags", Decoder::Ack, {0x42, 0x02, 0x00, 0x01}, 2},
        {"PUBREL without its flags", Decoder::Ack, {0x60, 0x02, 0x00, 0x01}, 2},
        {"PUBREL with other flags", Decoder::Ack, {0x61, 0x02, 0x00, 0x01}, 2},
        {"PUBACK of remaining length 3", Decoder::Ack, {0x40, 0x03, 0x00, 0x01, 0x00}, 3},
        {"PUBACK whose length field says 2, called with 3", Decoder::Ack, {0x40, 0x02, 0x00, 0x01, 0x00}, 3},
        {"SUBACK read as an ack", Decoder::Ack, {0x90, 0x02, 0x00, 0x01}, 2},
        {"SUBACK without granted QoS", Decoder::Suback, {0x90, 0x02, 0x00, 0x01}, 2},
        {"SUBACK with flags", Decoder::Suback, {0x92, 0x03, 0x00, 0x01, 0x00}, 3},
        {"PINGRESP with a body", Decoder::Zero, {0xD0, 0x01, 0x00}, 1},
        {"PINGRESP with flags", Decoder::Zero, {0xD1, 0x00}, 0},
        {"type 15 as an empty packet", Decoder::Zero, {0xF0, 0x00}, 0},
        {"CONNECT as an empty packet", Decoder::Zero, {0x10, 0x00}, 0},
        {"header of type 0", Decoder::Zero, {0x00, 0x00}, 0},
        {"PUBLISH of QoS 3", Decoder::Publish, {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, 5},
        {"PUBLISH QoS 1, topic 5, remaining length 6", Decoder::Publish,
         {0x32, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'}, 6},
        {"PUBLISH topic length past the packet", Decoder::Publish, {0x30, 0x04, 0xFF, 0xFF, 'a', 'b'}, 4},
        {"PUBLISH topic length one past the packet", Decoder::Publish, {0x30, 0x04, 0x00, 0x03, 'a', 'b'}, 4},
        {"PUBLISH QoS 2 identifier cut", Decoder::Publish, {0x34, 0x04, 0x00, 0x01, 't', 0x00}, 4},
        {"PUBLISH without a topic length", Decoder::Publish, {0x30, 0x01, 0x00}, 1},
        {"PUBLISH empty", Decoder::Publish, {0x30, 0x00}, 0},
        {"PUBLISH over-long remaining length", Decoder::Publish, {0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00}, 0},
        {"PUBLISH four-byte remaining length", Decoder::Publish, {0x30, 0x82, 0x80, 0x80, 0x00, 0x00, 0x00}, 2},
        {"PUBLISH remaining length past the bytes held", Decoder::Publish, {0x30, 0x20, 0x00, 0x01, 't'}, 32},
        {"PUBLISH remaining length cut", Decoder::Publish, {0x30, 0x80}, 0},
        {"PUBLISH negative remaining length", Decoder::Publish, {0x30, 0x00}, -1},
        {"a PUBACK read as a PUBLISH", Decoder::Publish, {0x40, 0x02, 0x00, 0x01}, 2},
    };
    for (const Case &c : cases) {
        Held h(c.bytes);
        EXPECT_EQ(decode(c.decoder, &h.rb, c.remain), -1) << c.name;
        // A refused packet is not consumed: the read position stays at its header, so the caller
        // decides what to do with the bytes.
        EXPECT_EQ(h.rb.buf_pos, 0) << c.name;
    }
    /* Read positions outside what is held. */
    Held h({0x40, 0x02, 0x00, 0x01});
    // Four bytes are held, so position 4 is exactly at the end and 5 is the first one past it.
    for (int pos : {-1, 4, 5, 1000}) {
        h.rb.buf_pos = pos;
        EXPECT_EQ(decode(Decoder::Ack, &h.rb, 2), -1) << pos;
        EXPECT_EQ(h.rb.buf_pos, pos);
    }
    h.rb.buf_pos = 0;
    // All four bytes of the PUBACK are there and would decode; the contradiction between length
    // and size is the only reason to refuse.
    h.rb.buf_len = 5; /* more than the buffer's size */
    h.rb.buf_size = 4;
    EXPECT_EQ(decode(Decoder::Ack, &h.rb, 2), -1);
    mqtt_packet_buffer empty{};
    EXPECT_EQ(decode(Decoder::Publish, &empty, 0), -1);
    EXPECT_EQ(decode(Decoder::Zero, nullptr, 0), -1);
}

// Every packet cut anywhere, with the rest of it left in memory behind
// buf_len: a decoder that read one byte past what is held would succeed.
TEST(MqttCodec, CutPacketsAreRefusedWithoutReadingPastWhatIsHeld)
{
    struct Case {
        Decoder decoder;
        Bytes bytes;
    };
    const Case cases[] = {
        {Decoder::Connack, {0x20, 0x02, 0x00, 0x00}},
        {Decoder::Ack, {0x40, 0x02, 0x00, 0x0A}},
        {Decoder::Ack, {0xB0, 0x02, 0x00, 0x0A}},
        {Decoder::Suback, {0x90, 0x04, 0x00, 0x0A, 0x00, 0x01}},
        {Decoder::Zero, {0xD0, 0x00}},
        {Decoder::Publish, {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'}},
        {Decoder::Publish, {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x0A, 'x'}},
        {Decoder::Publish, {0x30, 0x05, 0x00, 0x03, 'a', '/', 'b'}},
    };
    for (const Case &c : cases) {
        // Taken from the whole packet, so the caller's claim is right and only buf_len is too
        // small.
        const int remain = remainOf(c.bytes);
        // The second offset catches a decoder that compares the packet size with buf_len without
        // subtracting buf_pos. A 4-byte packet at offset 3 with one byte held has buf_len 4, which
        // would look like enough.
        for (size_t offset : {size_t(0), size_t(3)}) {
            for (size_t held = 0; held < c.bytes.size(); held++) {
                Held h(c.bytes, held, offset);
                EXPECT_EQ(decode(c.decoder, &h.rb, remain), -1)
                    << testing::PrintToString(c.bytes) << " held " << held << " offset " << offset;
                EXPECT_EQ(h.rb.buf_pos, int(offset));
            }
            // The counterpart to the cuts: the same bytes at the same offset decode once all are
            // held, so the refusals above come from the cut alone.
            Held whole(c.bytes, c.bytes.size(), offset);
            EXPECT_EQ(decode(c.decoder, &whole.rb, remain), 0) << testing::PrintToString(c.bytes);
            EXPECT_EQ(whole.rb.buf_pos, int(offset + c.bytes.size()));
        }
    }
}

// ---- memory running out ----

int gAllocsLeft;
// Hands out gAllocsLeft blocks and then fails every further request until a test sets the counter
// again. With 1, the first allocation works and the second returns null. The blocks come from
// calloc so that they can be released with free().
void *failingAlloc(size_t size)
{
    if (gAllocsLeft == 0)
        return nullptr;
    gAllocsLeft--;
    return calloc(1, size);
}

// The allocator hook is a global of the codec, so it is put back to null after each test;
// otherwise later tests in the same process would run with the failing one.
struct MqttCodecAllocFailures : testing::Test {
    void SetUp() override { mqtt::gCodecAlloc = failingAlloc; }
    void TearDown() override { mqtt::gCodecAlloc = nullptr; }
};

TEST_F(MqttCodecAllocFailures, AreReportedAndLeaveNothingBehind)
{
    mqtt_packet_buffer rb{};
    gAllocsLeft = 0;
    auto conn = connectOf(4, 0, "a", 60);
    // -2 sets lack of memory apart from -1, which is returned for invalid input. The inputs here
    // are valid, so only the allocation can fail.
    EXPECT_EQ(mqtt_serialize_connect(&rb, &conn), -2);
    mqtt_ack ack{0x40, 1};
    EXPECT_EQ(mqtt_serialize_ack(&rb, &ack), -2);
    EXPECT_EQ(mqtt_serialize_zero(&rb, 0xC0), -2);
    EXPECT_EQ(rb.buf_ptr, nullptr);

    const Bytes publish = {0x32, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x05, 'p'};
    // With one allocation left the topic is copied before the payload fails, so the decoder has to
    // free that copy and clear the pointer itself.
    for (int left : {0, 1}) { /* the topic's allocation fails, then the payload's */
        Held h(publish);
        gAllocsLeft = left;
        mqtt_publish_packet p{};
        EXPECT_EQ(mqtt_deserialize_publish(&h.rb, &p, 8), -2) << left;
        EXPECT_EQ(p.topic, nullptr);
        EXPECT_EQ(p.payload, nullptr);
        // The packet has not been consumed and is still complete in the buffer.
        EXPECT_EQ(h.rb.buf_pos, 0);
    }

    /* The granted QoS cannot be copied: the identifier still comes out, so
     * that the subscription's request can be answered. */
    Held h({0x90, 0x04, 0x00, 0x0A, 0x00, 0x01});
    gAllocsLeft = 0;
    mqtt_suback_packet s{};
    EXPECT_EQ(mqtt_deserialize_subscribe_ack(&h.rb, &s, 4), -2);
    EXPECT_EQ(s.msg_id, 10);
    EXPECT_EQ(s.qoss, nullptr);
    // The count must go to 0 together with the pointer, or a loop over the codes would read
    // through null.
    EXPECT_EQ(s.qos_cnt, 0);
    EXPECT_EQ(h.rb.buf_pos, 0);
}

// ---- what the serializer logs ----

std::vector<std::string> *gTraces;
// The sink is a plain function without a context argument, so it finds its list through gTraces,
// which must be set before the sink is installed. The text is copied into the list and does not
// depend on the pointer afterwards.
void collectTrace(unsigned, const char *text)
{
    sim::HostAllocScope host;
    gTraces->push_back(text);
}

TEST(MqttCodec, ConnectLogsLengthsNeverTheStrings)
{
    // Declared outside the firmware run so that the lines can be examined after it has ended.
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        gTraces = &traces;
        osiTraceSetSink(collectTrace);
        auto c = connectOf(4, 0xEE, "client-7", 30);
        // Each of these strings contains the word "secret", so one search finds a leak of any of
        // them; the client id has no such mark and is searched for separately.
        c.will_topic = "will/topic-secret";
        c.will_msg = "will-message-secret";
        c.username = "user-secret";
        c.password = "password-secret";
        mqtt_packet_buffer rb{};
        EXPECT_EQ(mqtt_serialize_connect(&rb, &c), 0);
        free(rb.buf_ptr);
        // Removed before the test ends, because gTraces points to a local variable that would no
        // longer exist if a later trace arrived.
        osiTraceSetSink(nullptr);
    });
    ASSERT_TRUE(r.finished);
    // Without any trace the loop below would pass without having checked a line.
    ASSERT_FALSE(traces.empty());
    bool sawLengths = false;
    for (const std::string &t : traces) {
        EXPECT_EQ(t.find("secret"), std::string::npos) << t;
        EXPECT_EQ(t.find("client-7"), std::string::npos) << t;
        // "password-secret" has 15 characters, so this text shows that the length was logged in
        // place of the string.
        if (t.find("password 15") != std::string::npos)
            sawLengths = true;
    }
    EXPECT_TRUE(sawLengths);
}

} // namespace
