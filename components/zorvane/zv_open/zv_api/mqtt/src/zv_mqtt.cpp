/* The open MQTT API (zv_mqtt.h): five application clients, engine client
 * ids 5..9, each with its lock, texts, packet-id sequence, four request
 * records and its callbacks; and the listener thread's body, which turns
 * the engine's events of those clients into the callbacks. */
#include "zv_mqtt.h"

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_datacall.h"

// An application's call checks its arguments, takes the client's lock, hands the work to the
// engine and returns; the outcome comes later. The engine reports through engineEvent, which packs
// an event into one message for the listener thread. There zv_mqtt_listen_task takes the same
// client lock, and onClientEvent moves client_state on and calls the application's callbacks.
// Since sending and handling share that lock, a request is on pend_req_queue before its answer is
// looked up. Connect and deinit are accepted only from an idle client, requests and disconnect
// only from a connected one.
#define MQTT_API_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// One entry of the fixed table cli_list; the handle an application holds is the entry's address.
// Apart from lock, which is kept for reuse, the fields are cleared when init claims the entry
// again.
struct mqtt_client_s {
    osiMutex_t *lock;
    int client_id; /* the engine's client id, 5..9 */
    int client_state;
    bool used;
    // Copies of the connect texts, nullptr for none. They have to outlive zv_mqtt_connect, because
    // onOpened passes identity, user and password to the engine later.
    char *identity, *user, *password, *host;
    int port;
    zv_mqtt_client_option_t options;
    uint16_t pkt_id_seq;
    mqtt_request_t slots[ZV_MQTT_REQUEST_MAX];
    // slot_used[i] is set while slots[i] belongs to a request, from takeSlot to releaseSlot.
    bool slot_used[ZV_MQTT_REQUEST_MAX];
    // Links the slots that wait for an answer; new requests go to the end.
    mqtt_request_t *pend_req_queue;
    zv_mqtt_connect_cb connect_cb;
    void *connect_arg;
    zv_mqtt_inpub_cb inpub_cb;
    void *inpub_arg;
    zv_mqtt_disconnect_cb disconnect_cb;
    void *disconnect_arg;
    zv_mqtt_state_exp_cb state_exp_cb;
};

namespace {

constexpr uint32_t kEvClientEvent = 1001;

/* Codes of the connect callback besides the CONNACK's return code. */
constexpr int kConnectDropped = 0x100;
constexpr int kConnectFailed = 0x101;
constexpr int kTransportFailed = 254;
constexpr int kConnectNotSent = 255;
/* Codes of the request callbacks. */
constexpr int kRequestRefused = -12;
// Also compared with the engine's own result in onAck, which passes -9 on unchanged.
constexpr int kRequestFailedHard = -9;
constexpr int kRequestFailed = -7;

mqtt_client_s cli_list[ZV_MQTT_CLIENT_MAX];
osiMutex_t *g_cli_list_lock = nullptr;

osiMutex_t *listLock()
{
    /* Created on first use; the first use is an application's init call. */
    if (g_cli_list_lock == nullptr)
        g_cli_list_lock = osiMutexCreate();
    return g_cli_list_lock;
}

// The range is tested before used is read, so a null or foreign pointer is not dereferenced. The
// read happens without the client's lock, which is why lockValid tests used once more.
bool valid(const mqtt_client_s *c)
{
    return c != nullptr && c >= cli_list && c < cli_list + ZV_MQTT_CLIENT_MAX && c->used;
}

// Returns an allocated copy the caller must free. nullptr stands for a missing or empty text and
// also for a failed allocation; zv_mqtt_connect has already refused an empty host, so for the host
// it can only mean no memory.
char *copyText(const char *s)
{
    if (s == nullptr || s[0] == 0)
        return nullptr;
    const size_t n = strlen(s);
    auto *d = static_cast<char *>(malloc(n + 1));
    if (d != nullptr)
        memcpy(d, s, n + 1);
    return d;
}

void freeTexts(mqtt_client_s *c)
{
    /* The password does not stay behind in freed memory. */
    if (c->password != nullptr)
        memset(c->password, 0, strlen(c->password));
    free(c->identity);
    free(c->user);
    free(c->password);
    free(c->host);
    // Clearing the pointers lets connect and deinit both call this without freeing a text twice.
    c->identity = c->user = c->password = c->host = nullptr;
}

uint16_t nextPacketId(mqtt_client_s *c)
{
    // After 65535 the 16-bit counter wraps to 0 and is moved on to 1: MQTT does not allow packet
    // id 0, and zv_mqtt_publish uses 0 for QoS 0 messages.
    if (++c->pkt_id_seq == 0)
        c->pkt_id_seq = 1;
    return c->pkt_id_seq;
}

// Claims a cleared request record, or returns nullptr when all of them are taken, which the
// callers report as busy. The record must come back through releaseSlot, both after a failed send
// and after the answer.
mqtt_request_t *takeSlot(mqtt_client_s *c)
{
    for (int i = 0; i < ZV_MQTT_REQUEST_MAX; i++) {
        if (!c->slot_used[i]) {
            c->slot_used[i] = true;
            memset(&c->slots[i], 0, sizeof c->slots[i]);
            return &c->slots[i];
        }
    }
    return nullptr;
}

void releaseSlot(mqtt_client_s *c, mqtt_request_t *r)
{
    const long i = r - c->slots;
    if (i >= 0 && i < ZV_MQTT_REQUEST_MAX)
        c->slot_used[i] = false;
}

/* Unlinks the pending request of `pktId`; nullptr when none waits. */
mqtt_request_t *takePending(mqtt_client_s *c, uint16_t pktId)
{
    // `at` points to the link that leads to the current request, so the head and a later entry are
    // unlinked in the same way. QoS 0 publishes all wait under id 0, and the one queued first is
    // found first.
    for (mqtt_request_t **at = &c->pend_req_queue; *at != nullptr; at = &(*at)->next) {
        if ((*at)->pkt_id == pktId) {
            mqtt_request_t *r = *at;
            *at = r->next;
            r->next = nullptr;
            return r;
        }
    }
    return nullptr;
}

/* Every pending request is answered with a failure (the connection ended). */
void failAllPending(mqtt_client_s *c)
{
    // The request is unlinked and its slot released before its callback runs, so a callback that
    // calls the API again finds the list and slots consistent. The head is read anew on each
    // round.
    while (mqtt_request_t *r = c->pend_req_queue) {
        c->pend_req_queue = r->next;
        zv_mqtt_request_cb cb = r->cb;
        void *arg = r->arg;
        releaseSlot(c, r);
        if (cb != nullptr)
            cb(c, arg, kRequestFailed);
    }
}

/* The engine's event of one of these clients (on "ZmqttCli", the engine's
 * client lock held): posted to the listener with what the param held. */
void engineEvent(uint16_t index, int event, int result, void *param)
{
    uint32_t word = 0;
    switch (event) {
    case ZV_MQTT_EVT_CONNACK:
        word = param != nullptr ? *static_cast<uint8_t *>(param) : 0;
        break;
    case ZV_MQTT_EVT_SUBACK:
        // A successful SUBACK brings an allocated record that is freed here once its summary is
        // taken; with a failure, param points to a plain word that is only read.
        if (param != nullptr && result == 0) {
            auto *rec = static_cast<zv_mqtt_suback_event_t *>(param);
            word = rec->summary;
            free(rec->qoss);
            free(rec);
        } else if (param != nullptr) {
            word = *static_cast<uint32_t *>(param);
        }
        break;
    case ZV_MQTT_EVT_UNSUBACK:
    case ZV_MQTT_EVT_PUBLISH_DONE:
        word = param != nullptr ? *static_cast<uint32_t *>(param) : 0;
        break;
    case ZV_MQTT_EVT_MESSAGE:
    case ZV_MQTT_EVT_CONN_LOST:
        word = param != nullptr ? uint32_t(*static_cast<int *>(param)) : 0;
        break;
    default:
        break;
    }
    osiThread_t *listener = zv_mqtt_listen_thread();
    osiEvent_t ev = {};
    ev.id = kEvClientEvent;
    // The client id goes in the upper half and the event in the lower: client 5 with event 3 gives
    // 0x00050003, which the listener splits again.
    ev.param1 = uint32_t(index) << 16 | uint32_t(event & 0xFFFF);
    ev.param2 = uint32_t(result);
    ev.param3 = word;
    if (listener == nullptr || !osiEventTrySend(listener, &ev, 0))
        MQTT_API_LOG("client %d event %d lost", index, event);
}

/* ---- the listener's handling, the client's lock held ---- */

void onOpened(mqtt_client_s *c, int result)
{
    if (result != 0) {
        // Idle is set before the callback, so the callback may start a new zv_mqtt_connect at
        // once.
        c->client_state = ZV_MQTT_STATE_IDLE;
        if (c->connect_cb != nullptr)
            c->connect_cb(c, c->connect_arg, kTransportFailed);
        return;
    }
    c->client_state = ZV_MQTT_STATE_CONNECTING;
    if (zv_mqtt_client_connect(c->client_id, c->identity, c->user, c->password) == 0) {
        c->client_state = ZV_MQTT_STATE_CONNECT_SENT;
        return;
    }
    // The state is still CONNECTING during this callback, so a connect from inside it returns
    // busy. The client becomes idle again when the engine reports the close.
    if (c->connect_cb != nullptr)
        c->connect_cb(c, c->connect_arg, kConnectNotSent);
    c->client_state = ZV_MQTT_STATE_CLOSING;
    zv_mqtt_client_close(c->client_id);
}

void onConnack(mqtt_client_s *c, int result, uint32_t returnCode)
{
    int status = int(returnCode);
    if (result != 0)
        status = result == ZV_MQTT_ERR_SOCKET ? kConnectDropped : kConnectFailed;
    else if (returnCode == 0)
        c->client_state = ZV_MQTT_STATE_ACCEPTED;
    // The callback runs in state ACCEPTED, so a subscribe or publish made from inside it returns
    // busy; requests are taken once the state is CONNECTED.
    if (c->connect_cb != nullptr)
        c->connect_cb(c, c->connect_arg, status);
    // A refusal leaves the state at CONNECT_SENT and ends in a close. With result 0 and return
    // code 5, for example, the callback gets 5, the state becomes CLOSING and the engine is told
    // to close.
    if (c->client_state == ZV_MQTT_STATE_ACCEPTED) {
        c->client_state = ZV_MQTT_STATE_CONNECTED;
    } else if (c->client_state != ZV_MQTT_STATE_IDLE) {
        c->client_state = ZV_MQTT_STATE_CLOSING;
        zv_mqtt_client_close(c->client_id);
    }
}

void onAck(mqtt_client_s *c, int result, uint32_t word)
{
    // The upper half of the word is the packet id and the lower half the engine's detail:
    // 0x00070080 is packet 7 with detail 0x80.
    const uint16_t pktId = uint16_t(word >> 16);
    const uint32_t storeId = word & 0xFFFF;
    mqtt_request_t *r = takePending(c, pktId);
    MQTT_API_LOG("pkt_id:%d", pktId);
    if (r == nullptr)
        return;
    if (storeId != 0 && uint32_t(c->options.delivery_cnt) >= storeId) {
        MQTT_API_LOG("r:%08x", unsigned(word));
        zv_mqtt_append_request(&c->pend_req_queue, r);
        return;
    }
    int err = 0;
    // The test keeps bit 7 and the two lowest bits, so detail 0x80 counts as a refusal and gives
    // -12, while 0x81 does not.
    if (result == 0 && storeId != 0 && (storeId & 0x83) == 0x80)
        err = kRequestRefused;
    else if (result == kRequestFailedHard)
        err = kRequestFailedHard;
    else if (result != 0)
        err = kRequestFailed;
    // The callback and its argument are copied out and the slot is freed first, so the callback
    // can send a new request even when all slots were taken.
    zv_mqtt_request_cb cb = r->cb;
    void *arg = r->arg;
    releaseSlot(c, r);
    if (cb != nullptr)
        cb(c, arg, err);
}

void onMessage(mqtt_client_s *c, int storeId)
{
    uint16_t msgId = 0;
    char *topic = nullptr;
    uint8_t *payload = nullptr;
    int len = 0;
    // When the read fails nothing is reported. Otherwise topic and payload belong to this function
    // and are freed after the callback, so an application that needs them longer must copy them.
    if (zv_mqtt_client_read_subcribe_message(c->client_id, storeId, &msgId, &topic, &payload, &len) != 0)
        return;
    if (c->inpub_cb != nullptr)
        c->inpub_cb(c, c->inpub_arg, msgId, topic, payload, len);
    free(topic);
    free(payload);
}

void onClientEvent(mqtt_client_s *c, int event, int result, uint32_t word)
{
    MQTT_API_LOG("client_ptr:%p", c);
    MQTT_API_LOG("event_id:%d", event);
    MQTT_API_LOG("state:%d", c->client_state);
    switch (event) {
    case ZV_MQTT_EVT_OPENED:
        onOpened(c, result);
        break;
    case ZV_MQTT_EVT_CONNACK:
        onConnack(c, result, word);
        break;
    case ZV_MQTT_EVT_SUBACK:
    case ZV_MQTT_EVT_UNSUBACK:
    case ZV_MQTT_EVT_PUBLISH_DONE:
        onAck(c, result, word);
        break;
    case ZV_MQTT_EVT_MESSAGE:
        onMessage(c, int(word));
        break;
    case ZV_MQTT_EVT_CLOSED: {
        // Remembered before the state changes: the close after a failed connect arrives in state
        // CLOSING and must not reach the disconnect callback, as the connect callback has already
        // reported it.
        const bool wasConnected = c->client_state == ZV_MQTT_STATE_CONNECTED;
        c->client_state = ZV_MQTT_STATE_IDLE;
        failAllPending(c);
        if (wasConnected && c->disconnect_cb != nullptr)
            c->disconnect_cb(c, c->disconnect_arg, 0);
        break;
    }
    case ZV_MQTT_EVT_DISCONNECTED:
        if (c->client_state == ZV_MQTT_STATE_CONNECTED) {
            const int err = result != 0 ? kRequestFailedHard : 0;
            if (err == 0)
                c->client_state = ZV_MQTT_STATE_IDLE;
            failAllPending(c);
            if (c->disconnect_cb != nullptr)
                c->disconnect_cb(c, c->disconnect_arg, err);
        }
        c->client_state = ZV_MQTT_STATE_IDLE;
        break;
    case ZV_MQTT_EVT_CONN_LOST:
        // Idle comes first, so the request callbacks and the exception callback may already
        // connect anew.
        c->client_state = ZV_MQTT_STATE_IDLE;
        failAllPending(c);
        if (c->state_exp_cb != nullptr)
            c->state_exp_cb(c);
        break;
    default:
        break;
    }
}

/* Takes the lock of a valid client; false otherwise. */
bool lockValid(mqtt_client_s *c)
{
    if (!valid(c))
        return false;
    osiMutexLock(c->lock);
    // Another thread may have freed the client while this one waited for the lock, so used is
    // tested again. The mutex itself stays usable, because deinit does not delete it.
    if (c->used)
        return true;
    osiMutexUnlock(c->lock);
    return false;
}

/* Queues request `r` (already sent to the engine under `pktId`). */
void addPending(mqtt_client_s *c, mqtt_request_t *r, uint16_t pktId, zv_mqtt_request_cb cb, void *arg)
{
    r->pkt_id = pktId;
    r->cb = cb;
    r->arg = arg;
    zv_mqtt_append_request(&c->pend_req_queue, r);
}

} // namespace

extern "C" {

void zv_mqtt_append_request(mqtt_request_t **tail, mqtt_request_t *r)
{
    if (tail == nullptr || r == nullptr)
        return;
    r->next = nullptr;
    // Despite its name, tail starts at the head pointer and moves to the last link; with an empty
    // list the head itself is written.
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = r;
}

void zv_mqtt_listen_task(void *)
{
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev) || ev.id != kEvClientEvent)
            continue;
        const int id = int(ev.param1 >> 16);
        // Ids outside 5..9 have no entry in cli_list; id 5 maps to index 0 and id 9 to index 4.
        if (id < ZV_MQTT_FIRST_CLIENT_ID || id >= ZV_MQTT_FIRST_CLIENT_ID + ZV_MQTT_CLIENT_MAX)
            continue;
        mqtt_client_s *c = &cli_list[id - ZV_MQTT_FIRST_CLIENT_ID];
        // An event that was still queued when its client was freed is dropped here.
        if (!lockValid(c))
            continue;
        onClientEvent(c, int(ev.param1 & 0xFFFF), int(ev.param2), ev.param3);
        osiMutexUnlock(c->lock);
    }
}

int zv_mqtt_client_init(mqtt_client_t **client, const zv_mqtt_client_option_t *opt)
{
    if (client == nullptr || opt == nullptr)
        return ZV_MQTT_ERR_PARAM;
    osiMutex_t *list = listLock();
    if (list == nullptr)
        return ZV_MQTT_ERR_NO_MEMORY;
    // The list lock is held from the search until used is set, so two threads cannot claim the
    // same entry.
    osiMutexLock(list);
    mqtt_client_s *c = nullptr;
    for (int i = 0; i < ZV_MQTT_CLIENT_MAX && c == nullptr; i++) {
        if (!cli_list[i].used)
            c = &cli_list[i];
    }
    int rc = ZV_MQTT_OK;
    if (c == nullptr) {
        rc = ZV_MQTT_ERR_BUSY;
    } else {
        // A mutex from earlier use is taken over, because a thread with an old handle may still be
        // waiting on it. It is saved across the memset that clears the rest.
        osiMutex_t *lock = c->lock != nullptr ? c->lock : osiMutexCreate();
        memset(c, 0, sizeof *c);
        c->lock = lock;
        c->client_id = ZV_MQTT_FIRST_CLIENT_ID + int(c - cli_list);
        c->options = *opt;
        const int reg = lock == nullptr ? ZV_MQTT_ERR_NOMEM : zv_mqtt_client_register(c->client_id, opt, engineEvent);
        // The engine answers a successful registration with the client id itself. used is set only
        // then, so a failed registration leaves the entry free for the next init.
        if (reg == c->client_id) {
            c->options.will_topic = nullptr; /* the engine keeps its own copies */
            c->options.will_message = nullptr;
            c->used = true;
            *client = c;
        } else {
            rc = reg == ZV_MQTT_ERR_NOMEM ? ZV_MQTT_ERR_NO_MEMORY : ZV_MQTT_ERR_PARAM;
        }
    }
    osiMutexUnlock(list);
    return rc;
}

int zv_mqtt_client_deinit(mqtt_client_t *client)
{
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    int rc = ZV_MQTT_ERR_BUSY;
    // The engine must give up the client first; if it refuses, nothing is freed and the caller
    // gets busy.
    if (client->client_state == ZV_MQTT_STATE_IDLE && zv_mqtt_client_delete(client->client_id) == 0) {
        failAllPending(client);
        freeTexts(client);
        client->used = false;
        rc = ZV_MQTT_OK;
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_mqtt_set_inpub_callback(mqtt_client_t *client, zv_mqtt_inpub_cb cb, void *arg)
{
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    client->inpub_cb = cb;
    client->inpub_arg = arg;
    osiMutexUnlock(client->lock);
    return ZV_MQTT_OK;
}

int zv_mqtt_set_disconnect_callback(mqtt_client_t *client, zv_mqtt_disconnect_cb cb, void *arg)
{
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    client->disconnect_cb = cb;
    client->disconnect_arg = arg;
    osiMutexUnlock(client->lock);
    return ZV_MQTT_OK;
}

int zv_mqtt_set_state_exception_callback(mqtt_client_t *client, zv_mqtt_state_exp_cb cb)
{
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    client->state_exp_cb = cb;
    osiMutexUnlock(client->lock);
    return ZV_MQTT_OK;
}

int zv_mqtt_connect(mqtt_client_t *client, const zv_mqtt_connect_info_t *info, zv_mqtt_connect_cb cb, void *arg)
{
    if (info == nullptr || info->host == nullptr || info->host[0] == 0 || info->port <= 0 || info->port > 65535 ||
        cb == nullptr)
        return ZV_MQTT_ERR_PARAM;
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    int rc = ZV_MQTT_OK;
    if (client->client_state != ZV_MQTT_STATE_IDLE) {
        rc = ZV_MQTT_ERR_BUSY;
    } else {
        // Done only in the idle state, since texts of a connection being opened are still needed
        // by onOpened.
        freeTexts(client);
        client->host = copyText(info->host);
        client->identity = copyText(info->client_id);
        client->user = copyText(info->username);
        client->password = copyText(info->password);
        client->port = info->port;
        client->connect_cb = cb;
        client->connect_arg = arg;
        const uint8_t sim = uint8_t(client->options.sim_id);
        // With an active data call the connection is opened directly; otherwise
        // zv_mqtt_client_pdp_open is used, which brings the context up first.
        const bool up = zorv_get_datacall_status(sim, client->options.pdp_cid) == ZV_DATACALL_ACTIVED;
        const int opened = client->host == nullptr ? ZV_MQTT_ERR_NOMEM
                           : up ? zv_mqtt_client_open(client->client_id, client->host, client->port)
                                : zv_mqtt_client_pdp_open(client->client_id, client->host, client->port);
        // Setting the state after the call is in time, because the listener needs the lock held
        // here before it can handle the opened event. On failure the client stays idle and the
        // callback is not called.
        if (opened == 0)
            client->client_state = ZV_MQTT_STATE_OPENING;
        else
            rc = opened == ZV_MQTT_ERR_NOMEM ? ZV_MQTT_ERR_NO_MEMORY : ZV_MQTT_ERR_FAIL;
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_mqtt_sub_unsub(mqtt_client_t *client, const char *topic, int qos, zv_mqtt_request_cb cb, void *arg,
                      int subscribe)
{
    if (topic == nullptr || topic[0] == 0 || (subscribe && (qos < 0 || qos > 2)))
        return ZV_MQTT_ERR_PARAM;
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    int rc = ZV_MQTT_ERR_BUSY;
    // nullptr covers both a client that is not connected and one without a free slot, so either
    // case returns busy.
    mqtt_request_t *r = client->client_state == ZV_MQTT_STATE_CONNECTED ? takeSlot(client) : nullptr;
    if (r != nullptr) {
        const uint16_t id = nextPacketId(client);
        const uint8_t q = uint8_t(qos);
        const int sent = subscribe ? zv_mqtt_client_subscribe(client->client_id, id, &topic, &q, 1)
                                   : zv_mqtt_client_unsubscribe(client->client_id, id, &topic, 1);
        // The request is queued after sending, still under the lock, so its answer cannot be
        // handled before it is on the list. A failed send gives the slot back, and the callback is
        // not called.
        if (sent == 0) {
            addPending(client, r, id, cb, arg);
            rc = ZV_MQTT_OK;
        } else {
            releaseSlot(client, r);
            rc = sent == ZV_MQTT_ERR_SERIALIZE ? ZV_MQTT_ERR_PARAM : ZV_MQTT_ERR_FAIL;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_mqtt_publish(mqtt_client_t *client, const char *topic, const void *payload, int payload_len, int qos,
                    int retain, zv_mqtt_request_cb cb, void *arg)
{
    if (topic == nullptr || topic[0] == 0 || qos < 0 || qos > 2 || payload_len < 0 ||
        (payload == nullptr && payload_len > 0))
        return ZV_MQTT_ERR_PARAM;
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    int rc = ZV_MQTT_ERR_BUSY;
    // A QoS 0 message occupies a slot too, until the engine reports it written.
    mqtt_request_t *r = client->client_state == ZV_MQTT_STATE_CONNECTED ? takeSlot(client) : nullptr;
    if (r != nullptr) {
        /* A QoS 0 message is reported done (identifier 0) once written. */
        const uint16_t id = qos == 0 ? 0 : nextPacketId(client);
        const int sent = zv_mqtt_client_publish(client->client_id, id, qos, retain, topic, payload, payload_len);
        if (sent == 0) {
            addPending(client, r, id, cb, arg);
            rc = ZV_MQTT_OK;
        } else {
            releaseSlot(client, r);
            rc = sent == ZV_MQTT_ERR_SERIALIZE ? ZV_MQTT_ERR_PARAM : ZV_MQTT_ERR_FAIL;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_mqtt_disconnect(mqtt_client_t *client)
{
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    int rc = ZV_MQTT_ERR_BUSY;
    // The state stays CONNECTED until the engine's event arrives, because onClientEvent tests for
    // it before it calls the disconnect callback.
    if (client->client_state == ZV_MQTT_STATE_CONNECTED)
        rc = zv_mqtt_client_disconnect(client->client_id) == 0 ? ZV_MQTT_OK : ZV_MQTT_ERR_FAIL;
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_mqtt_client_get_state(mqtt_client_t *client)
{
    if (!lockValid(client))
        return ZV_MQTT_ERR_PARAM;
    // States run from 0 to 6 and the error is negative, so callers can tell the two apart.
    const int state = client->client_state;
    osiMutexUnlock(client->lock);
    return state;
}

} // extern "C"
