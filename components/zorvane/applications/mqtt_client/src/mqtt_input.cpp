// The MQTT client's input: whole packets are read from the front of the
// receive buffer. A header the codec refuses, a length it cannot decode, a
// packet of a known type that does not decode, or one a client is never
// sent, ends the connection: the stream gives no way back to a packet start,
// and reading on from the next byte would take the broken packet's bytes
// (a payload, say) for packets.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('M', 'Q', 'T', 'T')

#include "mqtt_input.h"

#include <stdlib.h>
#include <string.h>

#include "osi_trace.h"

#define MQTT_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace mqtt {

namespace {

constexpr uint8_t kPubackHeader = 0x40;
constexpr uint8_t kPubrecHeader = 0x50;
constexpr uint8_t kPubrelHeader = 0x62;
constexpr uint8_t kPubcompHeader = 0x70;

enum class Step { Next, Stop, Malformed };

void compact(mqtt_packet_buffer *b)
{
    if (b->buf_pos <= 0)
        return;
    const int left = b->buf_len - b->buf_pos;
    if (left > 0)
        memmove(b->buf_ptr, b->buf_ptr + b->buf_pos, size_t(left));
    b->buf_len = left;
    b->buf_pos = 0;
}

void freePublish(mqtt_publish_packet *p)
{
    free(p->topic);
    free(p->payload);
    p->topic = nullptr;
    p->payload = nullptr;
}

// Stores a publication that may be handed to the application: event 9 with
// its store id, or (store full) freed, and in receive mode 0 the input
// pauses. True when it was stored.
bool storeForApplication(Input *in, InputHooks *hooks, mqtt_publish_packet *pub)
{
    int id = storeMessage(&in->store, in->recvMode, pub);
    if (id >= 0) {
        hooks->event(kEventMessageStored, 0, &id);
        return true;
    }
    MQTT_LOG("store full (%d), msg_id:%d dropped", in->store.count, pub->msg_id);
    freePublish(pub);
    if (in->recvMode == 0)
        in->paused = true;
    return false;
}

Step onPublish(Input *in, InputHooks *hooks, int pos, int remain, int end)
{
    mqtt_publish_packet pub{};
    const int r = mqtt_deserialize_publish(&in->buf, &pub, remain);
    if (r == -1)
        return Step::Malformed;
    if (r != 0) {
        /* No memory for the copies: the packet is passed over unanswered (a
         * QoS 1 or 2 one comes again after a reconnect). */
        MQTT_LOG("publish of %d bytes: no memory", remain);
        in->buf.buf_pos = end;
        return Step::Next;
    }
    const int qos = MQTT_HEADER_QOS(pub.header);
    const uint16_t msgId = pub.msg_id;
    if (qos == 2) {
        const int held = holdInbound(&in->inbound, &pub);
        if (held < 0) {
            freePublish(&pub);
            return Step::Next; /* unanswered: the broker sends it again */
        }
        if (held == 1)
            MQTT_LOG("retry msg_id:%d", msgId);
        hooks->queueAck(kPubrecHeader, msgId);
        return Step::Next;
    }
    if (in->store.count >= storeLimit(in->recvMode) && in->recvMode == 0) {
        /* Left in the input until the application has read some. */
        freePublish(&pub);
        in->buf.buf_pos = pos;
        in->paused = true;
        return Step::Stop;
    }
    if (storeForApplication(in, hooks, &pub) && qos == 1)
        hooks->queueAck(kPubackHeader, msgId);
    return Step::Next;
}

Step onSuback(Input *in, InputHooks *hooks, int remain, int end)
{
    mqtt_suback_packet s{};
    const int r = mqtt_deserialize_subscribe_ack(&in->buf, &s, remain);
    if (r == -1)
        return Step::Malformed;
    if (r != 0) /* the granted bytes could not be copied: the packet is used up all the same */
        in->buf.buf_pos = end;
    hooks->dropPending(MQTT_SUBSCRIBE, s.msg_id);
    auto *rec = static_cast<zv_mqtt_suback_event_t *>(calloc(1, sizeof(zv_mqtt_suback_event_t)));
    if (rec == nullptr || s.qoss == nullptr) {
        MQTT_LOG("malloc fail");
        free(rec);
        free(s.qoss);
        hooks->event(kEventSuback, 0, nullptr);
        return Step::Next;
    }
    rec->summary = subackSummary(s.msg_id, s.qoss, s.qos_cnt);
    rec->msg_id = s.msg_id;
    rec->qoss = s.qoss;
    rec->count = uint32_t(s.qos_cnt);
    hooks->event(kEventSuback, 0, rec);
    return Step::Next;
}

// One acknowledgement (PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK).
Step onAck(Input *in, InputHooks *hooks, int remain)
{
    mqtt_ack ack{};
    if (mqtt_deserialize_ack(&in->buf, &ack, remain) != 0)
        return Step::Malformed;
    uint32_t idParam = uint32_t(ack.msg_id) << 16;
    switch (MQTT_HEADER_TYPE(ack.header)) {
    case MQTT_PUBACK:
    case MQTT_PUBCOMP:
        if (!hooks->dropPending(MQTT_PUBLISH, ack.msg_id))
            hooks->dropPending(MQTT_PUBREL, ack.msg_id);
        hooks->event(kEventPublishDone, 0, &idParam);
        break;
    case MQTT_PUBREC:
        hooks->dropPending(MQTT_PUBLISH, ack.msg_id);
        hooks->queueAck(kPubrelHeader, ack.msg_id);
        break;
    case MQTT_PUBREL: {
        hooks->dropPending(MQTT_PUBREC, ack.msg_id);
        mqtt_publish_packet pub{};
        if (releaseInbound(&in->inbound, ack.msg_id, &pub))
            storeForApplication(in, hooks, &pub);
        hooks->queueAck(kPubcompHeader, ack.msg_id);
        break;
    }
    case MQTT_UNSUBACK:
        hooks->dropPending(MQTT_UNSUBSCRIBE, ack.msg_id);
        hooks->event(kEventUnsuback, 0, &idParam);
        break;
    default:
        break;
    }
    return Step::Next;
}

Step onPacket(Input *in, InputHooks *hooks, int pos, int remain, int end)
{
    switch (MQTT_HEADER_TYPE(in->buf.buf_ptr[pos])) {
    case MQTT_CONNACK: {
        mqtt_connack_packet c{};
        if (mqtt_deserialize_connectack(&in->buf, &c, remain) != 0)
            return Step::Malformed;
        hooks->dropPending(MQTT_CONNECT, -1);
        uint8_t code = c.return_code;
        hooks->event(kEventConnack, 0, &code);
        hooks->connackReceived(c.return_code);
        return Step::Next;
    }
    case MQTT_PUBLISH:
        return onPublish(in, hooks, pos, remain, end);
    case MQTT_PUBACK:
    case MQTT_PUBREC:
    case MQTT_PUBREL:
    case MQTT_PUBCOMP:
    case MQTT_UNSUBACK:
        return onAck(in, hooks, remain);
    case MQTT_SUBACK:
        return onSuback(in, hooks, remain, end);
    case MQTT_PINGRESP: {
        mqtt_packet p{};
        if (mqtt_deserialize_zero(&in->buf, &p, remain) != 0)
            return Step::Malformed;
        hooks->dropPending(MQTT_PINGREQ, -1);
        return Step::Next;
    }
    default: /* CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT: a server's to receive */
        return Step::Malformed;
    }
}

/* The connection cannot go on: nothing more of its input is read. */
void refuseInput(Input *in, InputHooks *hooks, const char *what)
{
    mqtt_packet_buffer *b = &in->buf;
    in->ended = true;
    MQTT_LOG("malformed packet (%s) at %d of %d input bytes: connection ends", what, b->buf_pos, b->buf_len);
    hooks->malformedPacket();
    b->buf_pos = b->buf_len;
}

} // namespace

int inputRoom(Input *in)
{
    compact(&in->buf);
    return in->buf.buf_size - in->buf.buf_len;
}

void parseInput(Input *in, InputHooks *hooks)
{
    mqtt_packet_buffer *b = &in->buf;
    while (!in->paused && !in->ended && b->buf_len - b->buf_pos > 1) {
        const int pos = b->buf_pos;
        const int held = b->buf_len - pos;
        if (mqtt_check_header(b->buf_ptr[pos]) != 0) {
            refuseInput(in, hooks, "header");
            break;
        }
        int remain = 0;
        const int n = mqtt_packet_decode(b->buf_ptr + pos + 1, held - 1, &remain);
        if (n == -1)
            break; /* the length is not all here yet */
        if (n < 0) {
            refuseInput(in, hooks, "length");
            break;
        }
        if (1 + n + remain > b->buf_size) {
            MQTT_LOG("packet of %d bytes, input holds %d", 1 + n + remain, b->buf_size);
            in->ended = true;
            hooks->inputOverflow();
            b->buf_pos = b->buf_len;
            break;
        }
        if (remain > held - 1 - n)
            break; /* the packet is not all here yet */
        const Step step = onPacket(in, hooks, pos, remain, pos + 1 + n + remain);
        if (step == Step::Malformed) {
            b->buf_pos = pos;
            refuseInput(in, hooks, "body");
        }
        if (step != Step::Next)
            break;
    }
    compact(b);
}

bool readStoredMessage(Input *in, int storeId, mqtt_publish_packet *out, bool *resume)
{
    *resume = false;
    if (!takeMessage(&in->store, storeId, out))
        return false;
    if (in->paused && storeHasRoomToResume(in->store)) {
        in->paused = false;
        *resume = true;
    }
    return true;
}

uint32_t subackSummary(uint16_t msgId, const uint8_t *qoss, int count)
{
    uint32_t value = uint32_t(count) << 10;
    for (int i = 0; i < count && 2 * i < 16; i++)
        value |= uint32_t(qoss[i] & 0x83) << (2 * i);
    return (uint32_t(msgId) << 16) | (value & 0xFFFF);
}

} // namespace mqtt
