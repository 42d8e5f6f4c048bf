/* The MQTT 3.1 / 3.1.1 packet codec of the MQTT client: the remaining-length
 * variable integer, big-endian 16-bit integers and length-prefixed strings,
 * the packets the client sends (CONNECT, PUBLISH, the two-byte-identifier
 * acknowledgements, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT) and the
 * packets it receives (CONNACK, PUBLISH, the acknowledgements, SUBACK,
 * UNSUBACK, PINGRESP).
 *
 * Results: 0 for success, -1 for a malformed or too short packet or a value
 * the format cannot carry, -2 when memory runs out. A serializer allocates
 * rb->buf_ptr (the caller frees it; a buffer already there is not freed);
 * a deserializer allocates topics, payloads and granted-QoS arrays, which
 * the caller frees. */
#ifndef MQTT_PACKET_H
#define MQTT_PACKET_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Packet types (bits 4..7 of the fixed header). */
enum {
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
};

/* The fixed header's first byte: type in bits 4..7, flags in bits 0..3
 * (PUBLISH: bit 0 retain, bits 1..2 QoS, bit 3 duplicate). */
typedef uint8_t mqtt_header;
#define MQTT_HEADER_TYPE(h) (((h) >> 4) & 0x0F)
#define MQTT_HEADER_QOS(h) (((h) >> 1) & 0x03)
#define MQTT_HEADER_RETAIN(h) ((h) & 0x01)
#define MQTT_HEADER_DUP(h) (((h) >> 3) & 0x01)

/* Connect flags. */
#define MQTT_CONNECT_CLEAN_SESSION 0x02
#define MQTT_CONNECT_WILL 0x04
#define MQTT_CONNECT_WILL_QOS_SHIFT 3
#define MQTT_CONNECT_WILL_RETAIN 0x20
#define MQTT_CONNECT_PASSWORD 0x40
#define MQTT_CONNECT_USERNAME 0x80

/* The largest remaining length the standard allows (four length bytes),
 * and the largest this codec reads (three length bytes). */
#define MQTT_MAX_REMAINING_LENGTH 268435455
#define MQTT_MAX_DECODED_LENGTH 2097151
/* Room a remaining-length field needs at most. */
#define MQTT_MAX_LENGTH_BYTES 4
/* The longest length-prefixed string or topic. */
#define MQTT_MAX_STRING_LENGTH 65535

/* Bytes written (buf_len) or held for reading (buf_len, read position
 * buf_pos) in a heap buffer of buf_size bytes. */
typedef struct {
    int buf_len;
    uint8_t *buf_ptr;
    int buf_pos;
    int buf_size;
} mqtt_packet_buffer;

/* Strings are NUL-terminated; NULL counts as empty. `protocol` is set by the
 * serializer to the name it wrote ("MQTT" for version 4, "MQIsdp" for 3). */
typedef struct {
    mqtt_header header;
    uint8_t flags;
    const char *protocol;
    uint8_t version;
    const char *client_id;
    const char *will_topic;
    const char *will_msg;
    int keep_alive_interval;
    const char *username;
    const char *password;
} mqtt_connect_packet;

typedef struct {
    mqtt_header header;
    uint8_t flags; /* bit 0: session present */
    uint8_t return_code;
} mqtt_connack_packet;

/* A received topic and payload are NUL-terminated copies (topic NULL when
 * its length is 0). */
typedef struct {
    mqtt_header header;
    char *topic;
    int topic_len;
    uint16_t msg_id;
    uint8_t *payload;
    int payload_len;
} mqtt_publish_packet;

typedef struct {
    mqtt_header header;
    uint16_t msg_id;
    uint8_t *qoss;
    int qos_cnt;
} mqtt_suback_packet;

typedef struct {
    mqtt_header header;
    uint16_t msg_id;
} mqtt_ack;

typedef struct {
    mqtt_header header;
} mqtt_packet;

/* ---- primitives ---- */

/* Writes `length` as a variable integer (7 bits a byte, least significant
 * first, bit 7 = more follows) at `buf`, which has room for
 * MQTT_MAX_LENGTH_BYTES; returns the byte count, or -1 for a length below 0
 * or above MQTT_MAX_REMAINING_LENGTH (nothing written). */
int mqtt_packet_encode(uint8_t *buf, int length);
/* Reads a remaining length from the `size` bytes at `stream`: the number of
 * length bytes (1..3) with `value` set; -1 when the bytes end before the last
 * length byte; -2 when the third byte still has its continuation bit
 * (lengths above MQTT_MAX_DECODED_LENGTH are refused). */
int mqtt_packet_decode(const uint8_t *stream, int size, int *value);

/* Append at buf_len; 0, or -1 (nothing written) when the bytes do not fit
 * in buf_size or the integer is outside 0..65535. mqtt_write_string writes
 * the raw bytes, no length. */
int mqtt_write_char(mqtt_packet_buffer *rb, uint8_t c);
int mqtt_write_int(mqtt_packet_buffer *rb, int value);
int mqtt_write_string(mqtt_packet_buffer *rb, const void *data, int len);
/* The big-endian 16-bit integer at `offset`; -1 when it is not inside the
 * buf_len bytes held. */
int mqtt_read_int(const mqtt_packet_buffer *rb, int offset);

/* 0 when the fixed header's first byte is acceptable, -1 when not: type 0;
 * flags other than 0 except on PUBLISH (any, but QoS 3), PUBREL (0x62),
 * SUBSCRIBE (0x82) and UNSUBSCRIBE (0xA2). */
int mqtt_check_header(uint8_t byte);

/* ---- the sending side: each allocates rb->buf_ptr with the whole packet ---- */

/* CONNECT (header 0x10) of version 3 or 4; the will's, user name's and
 * password's fields are written when their flags are set. -1 for flags the
 * standard forbids (reserved bit, will QoS 3, will QoS or retain without
 * the will, a password without a user name), another version or header, a
 * keep-alive outside 0..65535 or a string longer than 65535 bytes. */
int mqtt_serialize_connect(mqtt_packet_buffer *rb, mqtt_connect_packet *conn);
/* PUBACK, PUBREC, PUBREL (0x62) or PUBCOMP: header, remaining length 2,
 * identifier. -1 for another header. */
int mqtt_serialize_ack(mqtt_packet_buffer *rb, const mqtt_ack *ack);
/* PUBLISH from pub's header, topic (1..65535 bytes, no wildcards or NUL),
 * identifier (QoS 1 and 2: not 0) and payload. */
int mqtt_serialize_publish(mqtt_packet_buffer *rb, const mqtt_publish_packet *pub);
/* SUBSCRIBE (0x82) of `count` (at least 1) topic filters with their
 * requested QoS 0..2; identifier not 0. */
int mqtt_serialize_subscribe(mqtt_packet_buffer *rb, uint16_t msg_id, const char *const *topics,
                             const uint8_t *qoss, int count);
/* UNSUBSCRIBE (0xA2) of `count` (at least 1) topic filters. */
int mqtt_serialize_unsubscribe(mqtt_packet_buffer *rb, uint16_t msg_id, const char *const *topics, int count);
/* PINGREQ (0xC0) or DISCONNECT (0xE0). */
int mqtt_serialize_zero(mqtt_packet_buffer *rb, mqtt_header header);

/* ---- the receiving side ----
 * rb->buf_pos is at the packet's first byte and the packet of remaining
 * length `remain_len` lies whole inside the buf_len bytes held. On success
 * buf_pos moves behind the packet; on an error it stays. A packet of another
 * type, with a header mqtt_check_header refuses, a length field that does not
 * give `remain_len`, or a variable part of the wrong size gives -1. */

/* CONNACK: session-present flags and return code. */
int mqtt_deserialize_connectack(mqtt_packet_buffer *rb, mqtt_connack_packet *connack, int remain_len);
/* PUBACK, PUBREC, PUBREL, PUBCOMP or UNSUBACK: the identifier. */
int mqtt_deserialize_ack(mqtt_packet_buffer *rb, mqtt_ack *ack, int remain_len);
/* SUBACK: the identifier and the remain_len - 2 (at least 1) granted QoS
 * bytes in a new array. -2 when the array cannot be allocated: msg_id is
 * set, qoss NULL and qos_cnt 0, so that the request can still be answered. */
int mqtt_deserialize_subscribe_ack(mqtt_packet_buffer *rb, mqtt_suback_packet *suback, int remain_len);
/* PUBLISH: topic, identifier (0 for QoS 0) and payload in new buffers. */
int mqtt_deserialize_publish(mqtt_packet_buffer *rb, mqtt_publish_packet *pub, int remain_len);
/* PINGREQ, PINGRESP or DISCONNECT (no variable part). */
int mqtt_deserialize_zero(mqtt_packet_buffer *rb, mqtt_packet *pkt, int remain_len);

OSI_EXTERN_C_END

#endif
