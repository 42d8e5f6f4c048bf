/* The MQTT client engine: MQTT 3.1 and 3.1.1 sessions over TCP or TLS on a
 * chosen packet-data context. One thread, "ZmqttCli", does all network work of all
 * clients; callers only check their arguments, queue packets under the
 * client's lock and post events to it. Results reach the client's owner
 * through its event callback (events below), called on "ZmqttCli". */
#ifndef ZV_MQTT_CLIENT_H
#define ZV_MQTT_CLIENT_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Events (event, result, param) of a client. */
enum {
    ZV_MQTT_EVT_OPENED = 1,       /* result 0 or an error below */
    ZV_MQTT_EVT_CLOSED = 2,       /* closed on request */
    ZV_MQTT_EVT_CONNACK = 3,      /* param: the return code (uint8_t *) */
    ZV_MQTT_EVT_SUBACK = 4,       /* param: zv_mqtt_suback_event_t * (the receiver frees it) */
    ZV_MQTT_EVT_UNSUBACK = 5,     /* param: msg_id << 16 (uint32_t *) */
    ZV_MQTT_EVT_PUBLISH_DONE = 6, /* param: msg_id << 16 (uint32_t *) */
    ZV_MQTT_EVT_DISCONNECTED = 8,
    ZV_MQTT_EVT_MESSAGE = 9,   /* param: the store id (int *) */
    ZV_MQTT_EVT_CONN_LOST = 10, /* param: the close cause (int *); 8: the broker sent a malformed packet */
};

/* Results of the calls and of event 1. */
enum {
    ZV_MQTT_ERR_NOT_STARTED = -2, /* of open; connect: not UTF-8; read: bad arguments */
    ZV_MQTT_ERR_SERIALIZE = -3,
    ZV_MQTT_ERR_NO_CLIENT = -4,
    ZV_MQTT_ERR_DNS = -5,
    ZV_MQTT_ERR_STATE = -6,
    ZV_MQTT_ERR_NOMEM = -7,
    ZV_MQTT_ERR_SOCKET = -8,
    ZV_MQTT_ERR_TLS = -10,
    ZV_MQTT_ERR_PDP = -11,
};

/* Event 4's record (the receiver frees it and its granted bytes): a summary
 * word, msg_id << 16 OR a 16-bit value made of count << 10 OR, for each
 * granted byte i, (byte AND 0x83) << 2i, all cut to 16 bits; the identifier;
 * a copy of the granted bytes; their count. */
typedef struct {
    uint32_t summary;
    uint32_t msg_id;
    uint8_t *qoss;
    uint32_t count;
} zv_mqtt_suback_event_t;

/* A client's options (read when the client is created). */
typedef struct {
    int pdp_cid;
    int sim_id;
    int version; /* 3 (MQTT 3.1) or 4 (MQTT 3.1.1) */
    int ssl_enable; /* 1: over a TLS session on TLS context ssl_ctx_id (0..5) */
    int ssl_ctx_id;
    int clean_session;
    int recv_mode;     /* 0: a full store holds back the input; 1: it drops */
    int kalive_time;   /* s, 0: no keep-alive */
    int delivery_time; /* s before a request is sent again */
    int delivery_cnt;  /* times a request is sent at most */
    int will_flag;
    int will_qos;
    int will_retain;
    const char *will_topic;
    const char *will_message;
    int rec_buf_size; /* bytes of the receive buffer */
} zv_mqtt_client_option_t;

typedef void (*zv_mqtt_event_cb_t)(uint16_t client_index, int event, int result, void *param);

struct osiThread;

/* Empty client list, its lock, the thread "ZmqttCli" and the open MQTT
 * API's listener thread "ZmqttListen". */
void zv_mqtt_client_start(void);
/* The listener thread ("ZmqttListen"), or NULL before the start. */
struct osiThread *zv_mqtt_listen_thread(void);

/* A new idle client with a copy of `opt`: its index (> 0), or an error. */
int zv_mqtt_client_new(const zv_mqtt_client_option_t *opt, zv_mqtt_event_cb_t event_cb);
/* A new idle client under an index its owner chose (1..15, the open MQTT
 * API's are 5..9): that index, -6 when it is taken, or an error. */
int zv_mqtt_client_register(int client_index, const zv_mqtt_client_option_t *opt, zv_mqtt_event_cb_t event_cb);
/* Removes an idle client (0, -4, -6). */
int zv_mqtt_client_delete(int client_id);

int zv_mqtt_client_open(int client_id, const char *host, int port);
/* Brings the client's packet-data context up and then opens the client on
 * host:port (the open MQTT API's open when the context is not active): 0
 * when asked; event 1 follows with the open's result, -11 when the context
 * could not be activated or the data-call service's refusal code. -4, -6
 * (not idle or already waiting), -7. */
int zv_mqtt_client_pdp_open(int client_id, const char *host, int port);
int zv_mqtt_client_connect(int client_id, const char *client_name, const char *username, const char *password);
int zv_mqtt_client_close(int client_id);
int zv_mqtt_client_read_subcribe_message(int client_id, int store_id, uint16_t *msg_id, char **topic,
                                         uint8_t **payload, int *payload_len);

/* Requests of a connected client (state 7): 0 when queued, -4, -6, -3 for
 * what the codec refuses, -7 without memory. */
int zv_mqtt_client_subscribe(int client_id, uint16_t msg_id, const char *const *topics, const uint8_t *qoss,
                             int count);
int zv_mqtt_client_unsubscribe(int client_id, uint16_t msg_id, const char *const *topics, int count);
int zv_mqtt_client_publish(int client_id, uint16_t msg_id, int qos, int retain, const char *topic,
                           const void *payload, int payload_len);
int zv_mqtt_client_disconnect(int client_id);

OSI_EXTERN_C_END

#endif
