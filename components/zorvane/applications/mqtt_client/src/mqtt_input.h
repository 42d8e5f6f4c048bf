/* The MQTT client's input: the bytes received on a connection, read packet
 * by packet as they complete. Publications go into the client's store (QoS 2
 * ones once their PUBREL came), acknowledgements settle the client's
 * pending requests, and what the client must answer is queued through its
 * hooks. Runs on the client thread with the client's lock held. */
#ifndef MQTT_INPUT_H
#define MQTT_INPUT_H

#include <stdint.h>

#include "mqtt_message_box.h"
#include "mqtt_packet.h"
#include "zv_mqtt_client.h"


namespace mqtt {

/* Events to the client's owner (event, result, param). */
enum ClientEvent {
    kEventOpened = 1,
    kEventClosed = 2,
    kEventConnack = 3,
    kEventSuback = 4,
    kEventUnsuback = 5,
    kEventPublishDone = 6,
    kEventDisconnected = 8,
    kEventMessageStored = 9,
    kEventConnectionLost = 10,
};

/* What reading the input needs of its client. */
class InputHooks {
public:
    /* Drops the pending request of packet type `type` with `msgId` (any
     * identifier when msgId is -1); false when none waited. */
    virtual bool dropPending(int type, int msgId) = 0;
    /* Queues an answer (PUBACK, PUBREC, PUBREL, PUBCOMP) to be sent at once. */
    virtual void queueAck(uint8_t header, uint16_t msgId) = 0;
    virtual void event(int event, int result, void *param) = 0;
    /* After event 3: the broker took (0) or refused the connection. */
    virtual void connackReceived(uint8_t returnCode) = 0;
    /* A packet longer than the input buffer can ever hold arrived: the
     * connection cannot go on. */
    virtual void inputOverflow() = 0;
    /* A packet that does not decode (or one a server never sends) arrived:
     * where the next packet starts is unknown, the connection cannot go on.
     * Nothing more of the input is read. */
    virtual void malformedPacket() = 0;

protected:
    ~InputHooks() = default;
};

struct Input {
    mqtt_packet_buffer buf{}; /* buf_size: the client's receive buffer size */
    MessageList store;
    MessageList inbound; /* QoS 2 publications waiting for PUBREL */
    int recvMode = 0;
    bool paused = false; /* the store was full in receive mode 0 */
    bool ended = false;  /* a packet ended the connection: nothing more is read */
};

/* The free room at the end of the input (after moving what is left of it
 * to the front). */
int inputRoom(Input *in);
/* Reads every whole packet of the input, unless paused or ended. */
void parseInput(Input *in, InputHooks *hooks);
/* Takes a stored message out for the application; `resume` is set when a
 * paused input may be read again (the caller posts the resume event). */
bool readStoredMessage(Input *in, int storeId, mqtt_publish_packet *out, bool *resume);

/* Event 4's summary word. */
uint32_t subackSummary(uint16_t msgId, const uint8_t *qoss, int count);

} // namespace mqtt

#endif
