/* The MQTT client's requests: serialized packets queued for sending
 * (`output`), sent in order from where the last write stopped, and those
 * sent that still wait for their answer (`pend_req_queue`), with their
 * expiry. Runs on the client thread with the client's lock held. */
#ifndef MQTT_REQUESTS_H
#define MQTT_REQUESTS_H

#include <stdint.h>

#include "mqtt_packet.h"

/* One request: the packet in `buffer`, buf_pos bytes of it already sent. */
typedef struct zv_mqtt_request {
    struct zv_mqtt_request *next;
    uint8_t header;
    uint16_t msg_id;
    int64_t expire_time; /* ms of up-time */
    int retry_cnt;       /* 0: no answer awaited */
    mqtt_packet_buffer buffer;
} zv_mqtt_request_t;

namespace mqtt {

struct RequestQueue {
    zv_mqtt_request_t *head = nullptr;
    int count = 0;
};

/* A request for the serialized packet `packet` (taken over: `packet` is left
 * empty); nullptr without memory (the packet stays the caller's). */
zv_mqtt_request_t *newRequest(mqtt_packet_buffer *packet, uint16_t msgId, int retryCnt);
void freeRequest(zv_mqtt_request_t *req);
void enqueue(RequestQueue *q, zv_mqtt_request_t *req);
/* Unlinks the first request of packet type `type` with `msgId` (any
 * identifier when -1); nullptr when none. */
zv_mqtt_request_t *removeRequest(RequestQueue *q, int type, int msgId);
void freeRequests(RequestQueue *q);

/* What sending needs of its client. */
class OutputHooks {
public:
    /* Writes through the TLS session or the socket: bytes written (> 0), 0
     * when the write would block, < 0 for an error. */
    virtual int write(const uint8_t *data, int len) = 0;
    /* A CONNECT or DISCONNECT is about to go out (the client's state follows). */
    virtual void sending(uint8_t header) = 0;
    /* A CONNECT went out: the periodic timer runs from now on. */
    virtual void connectSent() = 0;
    virtual void event(int event, int result, void *param) = 0;

protected:
    ~OutputHooks() = default;
};

struct Output {
    RequestQueue output;
    RequestQueue pending;
    int64_t serverWatchdog = 0; /* up-time of the last successful write, ms */
    int deliveryTimeS = 0;
    int kaliveTimeS = 0;
};

enum class SendResult {
    Done,       /* `output` is empty */
    WouldBlock, /* wait for the socket to be writable */
    Error,      /* the write failed: the client closes */
};

SendResult sendOutput(Output *out, OutputHooks *hooks, int64_t nowMs);

/* Clears the pending requests on a close, reporting each with -8: CONNECT
 * event 3, SUBSCRIBE 4, UNSUBSCRIBE 5, PUBLISH or PUBREL 6 (param: a
 * pointer to msg_id << 16); others go silently. */
void failPending(RequestQueue *pending, OutputHooks *hooks);

} // namespace mqtt

#endif
