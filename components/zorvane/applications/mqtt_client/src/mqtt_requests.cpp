// The MQTT client's requests: the output queue written in order, and the
// requests that wait for their answer.
#include "mqtt_requests.h"

#include <stdlib.h>

#include "mqtt_input.h"

namespace mqtt {

namespace {

constexpr uint8_t kDisconnectHeader = 0xE0;
constexpr int kResultDropped = -8;

// Packets that wait for nothing once sent: a QoS 0 PUBLISH and the answers
// PUBACK, PUBREC and PUBCOMP (a PUBREC is answered by a PUBREL the broker
// sends again if it must). A DISCONNECT waits for the connection's end.
bool awaitsNoAnswer(const zv_mqtt_request_t *req)
{
    const int type = MQTT_HEADER_TYPE(req->header);
    if (type == MQTT_PUBLISH)
        return MQTT_HEADER_QOS(req->header) == 0;
    return type == MQTT_PUBACK || type == MQTT_PUBREC || type == MQTT_PUBCOMP;
}

// Unlinks the oldest request and hands it to the caller, who must free it or enqueue it again.
zv_mqtt_request_t *popFront(RequestQueue *q)
{
    zv_mqtt_request_t *req = q->head;
    if (req != nullptr) {
        q->head = req->next;
        req->next = nullptr;
        q->count--;
    }
    return req;
}

// A request whose last byte went out: reported and freed, or moved to wait
// for its answer.
void sent(Output *out, OutputHooks *hooks, zv_mqtt_request_t *req, int64_t nowMs)
{
    out->serverWatchdog = nowMs;
    const int type = MQTT_HEADER_TYPE(req->header);
    if (awaitsNoAnswer(req)) {
        if (type == MQTT_PUBLISH) {
            // The identifier sits in the upper half: 11 becomes 11 << 16. The hook gets a pointer
            // to this local, so it must read the value during the call.
            uint32_t idParam = uint32_t(req->msg_id) << 16;
            hooks->event(kEventPublishDone, 0, &idParam);
        }
        freeRequest(req);
        return;
    }
    if (type == MQTT_CONNECT)
        hooks->connectSent();
    // With nowMs 10000 and a delivery time of 5 s the request expires at 15000. A PINGREQ waits
    // for the keep-alive time instead.
    const int waitS = type == MQTT_PINGREQ ? out->kaliveTimeS : out->deliveryTimeS;
    req->expire_time = nowMs + int64_t(waitS) * 1000;
    // The packet is kept, with buf_pos at its end. To send it again buf_pos must be set back
    // first, or sendOutput finds nothing left and frees it.
    enqueue(&out->pending, req);
}

} // namespace

zv_mqtt_request_t *newRequest(mqtt_packet_buffer *packet, uint16_t msgId, int retryCnt)
{
    if (packet == nullptr || packet->buf_ptr == nullptr || packet->buf_len < 1)
        return nullptr;
    auto *req = static_cast<zv_mqtt_request_t *>(calloc(1, sizeof(zv_mqtt_request_t)));
    if (req == nullptr)
        return nullptr;
    req->header = packet->buf_ptr[0];
    req->msg_id = msgId;
    req->retry_cnt = retryCnt;
    // Copies the pointer, not the bytes. The source is emptied below so that the buffer has a
    // single owner.
    req->buffer = *packet;
    req->buffer.buf_pos = 0;
    *packet = mqtt_packet_buffer{};
    return req;
}

void freeRequest(zv_mqtt_request_t *req)
{
    if (req == nullptr)
        return;
    free(req->buffer.buf_ptr);
    free(req);
}

// Appends at the tail, which keeps the sending order. The walk goes over link pointers, so an
// empty queue needs no special case. The request must not be in another queue, as its link is
// overwritten.
void enqueue(RequestQueue *q, zv_mqtt_request_t *req)
{
    zv_mqtt_request_t **at = &q->head;
    while (*at != nullptr)
        at = &(*at)->next;
    req->next = nullptr;
    *at = req;
    q->count++;
}

// Only unlinks; the request found passes to the caller. Matching starts at the oldest, which
// decides between requests with equal type and identifier.
zv_mqtt_request_t *removeRequest(RequestQueue *q, int type, int msgId)
{
    for (zv_mqtt_request_t **at = &q->head; *at != nullptr; at = &(*at)->next) {
        zv_mqtt_request_t *req = *at;
        if (MQTT_HEADER_TYPE(req->header) == type && (msgId < 0 || req->msg_id == msgId)) {
            *at = req->next;
            req->next = nullptr;
            q->count--;
            return req;
        }
    }
    return nullptr;
}

void freeRequests(RequestQueue *q)
{
    while (zv_mqtt_request_t *req = popFront(q))
        freeRequest(req);
}

// A request stays at the head until its last byte is written, so packets never mix. If 60 of 100
// bytes go out, buf_pos becomes 60 and the next call continues there.
SendResult sendOutput(Output *out, OutputHooks *hooks, int64_t nowMs)
{
    while (zv_mqtt_request_t *req = out->output.head) {
        mqtt_packet_buffer *b = &req->buffer;
        const int left = b->buf_len - b->buf_pos;
        // Dropped without a write, because a write of no bytes returning 0 would look like a
        // blocked socket and hold up the queue.
        if (left <= 0) {
            freeRequest(popFront(&out->output));
            continue;
        }
        const int type = MQTT_HEADER_TYPE(req->header);
        // Runs before each attempt, so the hook is called again for the same packet after a
        // blocked or partial write.
        if (type == MQTT_CONNECT || req->header == kDisconnectHeader)
            hooks->sending(req->header);
        const int n = hooks->write(b->buf_ptr + b->buf_pos, left);
        if (n == 0)
            return SendResult::WouldBlock;
        // A count above what was offered is an error too, which keeps buf_pos within the packet.
        // The request stays queued.
        if (n < 0 || n > left)
            return SendResult::Error;
        b->buf_pos += n;
        if (n < left) {
            out->serverWatchdog = nowMs;
            return SendResult::WouldBlock;
        }
        // Taken off this queue first, since sent may free the request or link it into pending.
        sent(out, hooks, popFront(&out->output), nowMs);
    }
    return SendResult::Done;
}

void failPending(RequestQueue *pending, OutputHooks *hooks)
{
    // Each request is unlinked before its event, so the hook sees a queue without it, and is freed
    // only afterwards.
    while (zv_mqtt_request_t *req = popFront(pending)) {
        uint32_t idParam = uint32_t(req->msg_id) << 16;
        switch (MQTT_HEADER_TYPE(req->header)) {
        case MQTT_CONNECT:
            hooks->event(kEventConnack, kResultDropped, nullptr);
            break;
        case MQTT_SUBSCRIBE:
            hooks->event(kEventSuback, kResultDropped, &idParam);
            break;
        case MQTT_UNSUBSCRIBE:
            hooks->event(kEventUnsuback, kResultDropped, &idParam);
            break;
        case MQTT_PUBLISH:
        case MQTT_PUBREL:
            hooks->event(kEventPublishDone, kResultDropped, &idParam);
            break;
        default:
            break;
        }
        freeRequest(req);
    }
}

} // namespace mqtt
