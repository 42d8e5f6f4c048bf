// The MQTT client's received publications: the store read by store id and
// the QoS 2 publications waiting for their PUBREL.
#include "mqtt_message_box.h"

#include <stdlib.h>

namespace mqtt {

namespace {

void freePublish(mqtt_publish_packet *pub)
{
    free(pub->topic);
    free(pub->payload);
    // Cleared so that a second call on the same publication frees null, which does nothing.
    pub->topic = nullptr;
    pub->payload = nullptr;
}

// Moves the publication into a new list node: the struct is copied, then the caller's topic and
// payload pointers are cleared so only the node owns the buffers. Without memory, pub is left
// untouched.
zv_mqtt_subscribe_message_t *newMessage(int storeId, mqtt_publish_packet *pub)
{
    auto *m = static_cast<zv_mqtt_subscribe_message_t *>(calloc(1, sizeof(zv_mqtt_subscribe_message_t)));
    if (m == nullptr)
        return nullptr;
    m->store_id = storeId;
    m->publish = *pub;
    pub->topic = nullptr;
    pub->payload = nullptr;
    return m;
}

// Unlinks the first message `match` accepts; nullptr when none does.
template <typename Match>
zv_mqtt_subscribe_message_t *unlink(MessageList *list, Match match)
{
    // Walking the links rather than the nodes lets the head be removed the same way as a later
    // message.
    for (zv_mqtt_subscribe_message_t **at = &list->head; *at != nullptr; at = &(*at)->next) {
        zv_mqtt_subscribe_message_t *m = *at;
        if (match(m)) {
            *at = m->next;
            m->next = nullptr;
            list->count--;
            return m;
        }
    }
    return nullptr;
}

void append(MessageList *list, zv_mqtt_subscribe_message_t *m)
{
    zv_mqtt_subscribe_message_t **at = &list->head;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = m;
    list->count++;
}

bool storeIdInUse(const MessageList &box, int id)
{
    for (const zv_mqtt_subscribe_message_t *m = box.head; m != nullptr; m = m->next) {
        if (m->store_id == id)
            return true;
    }
    return false;
}

} // namespace

int storeLimit(int recvMode)
{
    return recvMode == 1 ? kStoreLimitMode1 : kStoreLimitMode0;
}

int storeMessage(MessageList *box, int recvMode, mqtt_publish_packet *pub)
{
    if (box->count >= storeLimit(recvMode))
        return -1;
    // With ids 0, 1 and 3 in use this gives 2. The search ends at the latest at id == count, so an
    // id stays below the store limit.
    int id = 0;
    while (storeIdInUse(*box, id))
        id++;
    zv_mqtt_subscribe_message_t *m = newMessage(id, pub);
    if (m == nullptr)
        return -2;
    append(box, m);
    return id;
}

bool takeMessage(MessageList *box, int storeId, mqtt_publish_packet *out)
{
    zv_mqtt_subscribe_message_t *m =
        unlink(box, [storeId](const zv_mqtt_subscribe_message_t *x) { return x->store_id == storeId; });
    if (m == nullptr)
        return false;
    *out = m->publish;
    // Only the node is freed; topic and payload now belong to out.
    free(m);
    return true;
}

bool storeHasRoomToResume(const MessageList &box)
{
    // A store that filled to 20 in mode 0 has to be read down to 6, so 14 messages leave before
    // input resumes.
    return box.count <= kStoreResumeLevel;
}

int holdInbound(MessageList *inbound, mqtt_publish_packet *pub)
{
    // Allocated before the old copy is unlinked, so a failure here leaves that copy waiting. Store
    // id 0 is a filler, as this list is searched by msg_id.
    zv_mqtt_subscribe_message_t *m = newMessage(0, pub);
    if (m == nullptr)
        return -2;
    const uint16_t id = m->publish.msg_id;
    zv_mqtt_subscribe_message_t *old =
        unlink(inbound, [id](const zv_mqtt_subscribe_message_t *x) { return x->publish.msg_id == id; });
    if (old != nullptr) {
        freePublish(&old->publish);
        free(old);
    }
    append(inbound, m);
    return old != nullptr ? 1 : 0;
}

bool releaseInbound(MessageList *inbound, uint16_t msgId, mqtt_publish_packet *out)
{
    zv_mqtt_subscribe_message_t *m =
        unlink(inbound, [msgId](const zv_mqtt_subscribe_message_t *x) { return x->publish.msg_id == msgId; });
    if (m == nullptr)
        return false;
    *out = m->publish;
    free(m);
    return true;
}

void freeMessages(MessageList *list)
{
    while (list->head != nullptr) {
        zv_mqtt_subscribe_message_t *m = list->head;
        list->head = m->next;
        freePublish(&m->publish);
        free(m);
    }
    // The loop bypasses unlink, which would have kept the count, and storeMessage judges fullness
    // by it.
    list->count = 0;
}

} // namespace mqtt
