/* The MQTT client's received publications: the store the application reads
 * them out of by store id (bounded by the client's receive mode), and the
 * QoS 2 publications that wait for their PUBREL. Both are lists of
 * zv_mqtt_subscribe_message_t; a message owns its topic and payload. The
 * client's lock guards them. */
#ifndef MQTT_MESSAGE_BOX_H
#define MQTT_MESSAGE_BOX_H

#include "mqtt_packet.h"

typedef struct zv_mqtt_subscribe_message {
    struct zv_mqtt_subscribe_message *next;
    int store_id;
    mqtt_publish_packet publish;
} zv_mqtt_subscribe_message_t;

namespace mqtt {

/* How many messages the store holds: receive mode 0 (the application reads
 * them when it likes; a full store holds back the input) or mode 1 (a full
 * store drops what comes). */
constexpr int kStoreLimitMode0 = 20;
constexpr int kStoreLimitMode1 = 5;
/* A paused input is read again once the store holds no more than this. */
constexpr int kStoreResumeLevel = 6;

struct MessageList {
    zv_mqtt_subscribe_message_t *head = nullptr;
    int count = 0;
};

int storeLimit(int recvMode);

/* Takes the publication (its topic and payload) into the store under the
 * smallest store id not in use: that id; -1 when the store is full and -2
 * without memory (then nothing is taken and `pub` still owns its buffers). */
int storeMessage(MessageList *box, int recvMode, mqtt_publish_packet *pub);
/* Takes the message of `storeId` out of the store and hands its publication
 * (with its buffers) to `out`; false when there is none. */
bool takeMessage(MessageList *box, int storeId, mqtt_publish_packet *out);
/* True when a paused input may be read again. */
bool storeHasRoomToResume(const MessageList &box);

/* Keeps a QoS 2 publication until its PUBREL; one that waits with the same
 * identifier (a repeated PUBLISH) is freed and replaced. 0, 1 when it
 * replaced one, -2 without memory (nothing taken). */
int holdInbound(MessageList *inbound, mqtt_publish_packet *pub);
/* Takes the waiting publication of `msgId` out; false when none waits. */
bool releaseInbound(MessageList *inbound, uint16_t msgId, mqtt_publish_packet *out);

/* Frees every message of the list with its buffers. */
void freeMessages(MessageList *list);

} // namespace mqtt

#endif
