/* The open MQTT API: at most five MQTT clients of the applications (engine
 * client ids 5..9) over the MQTT engine (zv_mqtt_client.h). Calls check
 * their arguments and hand the work to the engine; results come back
 * through the client's callbacks, called on the listener thread
 * "ZmqttListen" with the client's lock held (a callback may call the API
 * for its own client again).
 *
 * Codes given to the callbacks:
 * - connect: the broker's CONNACK return code (0 accepted, 1..5 refused);
 *   0x100 the CONNECT was dropped with the connection; 0x101 another
 *   failure; 254 the connection (or its context, or its TLS session) could
 *   not be opened; 255 the CONNECT could not be sent.
 * - requests (subscribe, unsubscribe, publish): 0 done; -12 the broker
 *   refused a subscription; -9 and -7 failures (the request was dropped
 *   with the connection, or another failure).
 * - disconnect: 0 after a DISCONNECT or the connection closed on request;
 *   -9 when the DISCONNECT failed.
 * - state exception: the connection was lost (the client is idle again and
 *   may connect anew). */
#ifndef ZV_MQTT_H
#define ZV_MQTT_H

#include <stdint.h>

#include "osi_compiler.h"
#include "zv_mqtt_client.h"

OSI_EXTERN_C_BEGIN

#define ZV_MQTT_CLIENT_MAX 5
#define ZV_MQTT_FIRST_CLIENT_ID 5
#define ZV_MQTT_REQUEST_MAX 4 /* requests waiting for their answer, per client */

/* Results of the calls. */
enum {
    ZV_MQTT_OK = 0,
    ZV_MQTT_ERR_PARAM = -3,
    ZV_MQTT_ERR_NO_MEMORY = -4,
    ZV_MQTT_ERR_BUSY = -5, /* not in a state for it, or its requests are all waiting */
    ZV_MQTT_ERR_FAIL = -6, /* the engine refused */
};

/* Client states. */
enum {
    ZV_MQTT_STATE_IDLE = 0,
    ZV_MQTT_STATE_OPENING = 1,
    ZV_MQTT_STATE_CONNECTING = 2,
    ZV_MQTT_STATE_CONNECT_SENT = 3,
    ZV_MQTT_STATE_ACCEPTED = 4,
    ZV_MQTT_STATE_CONNECTED = 5,
    ZV_MQTT_STATE_CLOSING = 6,
};

typedef struct mqtt_client_s mqtt_client_t;

typedef void (*zv_mqtt_connect_cb)(mqtt_client_t *client, void *arg, int status);
typedef void (*zv_mqtt_inpub_cb)(mqtt_client_t *client, void *arg, int pkt_id, const char *topic,
                                 const uint8_t *payload, int payload_len);
typedef void (*zv_mqtt_disconnect_cb)(mqtt_client_t *client, void *arg, int err);
typedef void (*zv_mqtt_state_exp_cb)(mqtt_client_t *client);
typedef void (*zv_mqtt_request_cb)(mqtt_client_t *client, void *arg, int err);

/* Where and as whom a client connects (texts are copied). */
typedef struct {
    const char *host;
    int port;
    const char *client_id;
    const char *username; /* NULL or "": none */
    const char *password; /* NULL or "": none */
} zv_mqtt_connect_info_t;

/* A new idle client with options `opt` (zv_mqtt_client_option_t): 0 and
 * *client; -3 bad arguments or options; -5 all five are in use; -4. */
int zv_mqtt_client_init(mqtt_client_t **client, const zv_mqtt_client_option_t *opt);
/* Frees an idle client: 0, -3, -5 while it is not idle. */
int zv_mqtt_client_deinit(mqtt_client_t *client);
/* Messages and the end of the connection reach these. */
int zv_mqtt_set_inpub_callback(mqtt_client_t *client, zv_mqtt_inpub_cb cb, void *arg);
int zv_mqtt_set_disconnect_callback(mqtt_client_t *client, zv_mqtt_disconnect_cb cb, void *arg);
int zv_mqtt_set_state_exception_callback(mqtt_client_t *client, zv_mqtt_state_exp_cb cb);

/* Opens the connection (its context is activated first when it is not
 * active), sends the CONNECT and reports the CONNACK to `cb`: 0 when under
 * way. */
int zv_mqtt_connect(mqtt_client_t *client, const zv_mqtt_connect_info_t *info, zv_mqtt_connect_cb cb, void *arg);
/* Requests of a connected client; `cb` gets their result (0 when under way). */
int zv_mqtt_sub_unsub(mqtt_client_t *client, const char *topic, int qos, zv_mqtt_request_cb cb, void *arg,
                      int subscribe);
int zv_mqtt_publish(mqtt_client_t *client, const char *topic, const void *payload, int payload_len, int qos,
                    int retain, zv_mqtt_request_cb cb, void *arg);
/* Sends DISCONNECT; the disconnect callback gets the result. */
int zv_mqtt_disconnect(mqtt_client_t *client);
int zv_mqtt_client_get_state(mqtt_client_t *client);

/* ---- the listener ---- */

/* A pending request: its answer's packet id and its callback. */
typedef struct mqtt_request {
    struct mqtt_request *next;
    zv_mqtt_request_cb cb;
    void *arg;
    uint16_t pkt_id;
} mqtt_request_t;

/* Appends `r` at the end of the list whose head is *tail. */
void zv_mqtt_append_request(mqtt_request_t **tail, mqtt_request_t *r);
/* The body of "ZmqttListen": event 1001 {(client id << 16) | engine event,
 * result, store id or packet id << 16} per engine event of clients 5..9. */
void zv_mqtt_listen_task(void *param);

OSI_EXTERN_C_END

#endif
