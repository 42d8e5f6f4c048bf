/* The MQTT client engine: the clients' records, their connection states and
 * the thread "ZmqttCli" that does all their network work (name resolution,
 * the TCP connection and its TLS session, sending the output queue, reading
 * and parsing the input, the periodic keep-alive and retransmission). Callers find a client
 * under the list lock, then take its own lock, change its state, queue
 * packets and post events; only "ZmqttCli" touches the sockets. */
#include "zv_mqtt_client.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "lwip/ip_addr.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "mqtt_input.h"
#include "mqtt_requests.h"
#include "net_dns.h"
#include "osi_api.h"
#include "zv_datacall.h"
#include "zv_client_conn.h"
#include "zv_socket.h"
#include "zv_ssl.h"

#define MQTT_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace mqtt {
namespace {

// The numeric order is part of the logic: sendNow tests for states below kTcpConnected and
// zv_mqtt_client_close for the range kTcpConnecting to kClosing. A plain session runs 0, 1, 2, 3,
// 6, 7, a TLS one 0, 1, 2, 4, 5, 6, 7. kIdle must stay 0, since a new client's record is only
// zeroed.
enum ConnState : uint8_t {
    kIdle = 0,
    kResolving = 1,
    kTcpConnecting = 2,
    kTcpConnected = 3,
    kTlsHandshake = 4,
    kTlsConnected = 5,
    kConnectSent = 6,
    kConnected = 7,
    kDisconnectSent = 8,
    kClosing = 9,
};

/* Why a connection ended (reported with event 10, or chosen by the close). */
enum CloseCause {
    kCauseNone = 0,
    kCausePeerClosed = 1,
    kCauseKeepAlive = 3,
    kCauseRefused = 4,
    kCauseInputOverflow = 6,
    kCauseWriteFailed = 7,
    kCauseMalformedPacket = 8,
    kCauseDisconnect = 9,
    kCauseTls = 10,
};

// In these events param1 is the client's index, not a pointer. A client may be deleted while an
// event still waits in the queue; the lookup by index then fails and the event is dropped.
enum EngineEvent : uint32_t {
    kEvResolved = 1001,
    kEvClose = 1002,
    kEvSend = 1003,
    kEvSocket = 1004,
    kEvPdpRequest = 1005, /* param2: a PdpRequest */
    kEvResume = 1006,
    kEvDnsAnswer = 1007, /* the resolver's late answer (param2: an address copy) */
};

// Expiry times are only looked at on this tick, so a request due 1200 ms after the timer started
// is handled at about 1500 ms.
constexpr uint32_t kCyclicMs = 500;
constexpr int kDefaultBufSize = 4096;

struct Client;

char *copyText(const char *s);

/* A pending context activation: the client opens on host:port once its
 * context is up. */
struct PdpRequest {
    int client_id;
    char *host;
    int port;
    int sim;
    int profile;
};

// Takes NULL as well, which lets zv_mqtt_client_pdp_open and zv_mqtt_client_delete call it without
// knowing whether a request exists.
void freePdpRequest(PdpRequest *r)
{
    if (r != nullptr)
        free(r->host);
    free(r);
}

// Connects the packet parser and the sender to one client. These methods run inside parseInput,
// sendOutput or failPending with the client's lock held, and some of them end the connection, so
// code after such a call must look at conn_state again.
struct Hooks final : InputHooks, OutputHooks {
    Client *c = nullptr;
    bool dropPending(int type, int msgId) override;
    void queueAck(uint8_t header, uint16_t msgId) override;
    void event(int event, int result, void *param) override;
    void connackReceived(uint8_t returnCode) override;
    void inputOverflow() override;
    void malformedPacket() override;
    int write(const uint8_t *data, int len) override;
    void sending(uint8_t header) override;
    void connectSent() override;
};

struct Client {
    Client *next;
    // The key under which events, timers and resolver answers find the client again. 0 is never
    // given out, so socketEventCb can use it for "no client".
    uint16_t client_index;
    ip_addr_t ip_addr;
    // Kept after the name is resolved because the TLS handshake needs the server's name too.
    char *host;
    uint16_t port;
    int socket_hndl;
    ssl_session_handle ssl_sess_hndl;
    uint8_t conn_state;
    // Set before the socket is shut down and read by finishClose, which may run only later, when
    // the close event comes.
    int close_cause;
    osiTimer_t *cyclic_timer;
    bool cyclic_running;
    osiMutex_t *lock;
    Output out;
    Input in;
    // The two will strings in here are the client's own copies and are freed with it; the rest is
    // copied by value.
    zv_mqtt_client_option_t user_options;
    zv_mqtt_event_cb_t event_cb;
    // Set together with pdp_info and cleared together with it. While it is set the client is still
    // kIdle, so both open calls have to test it besides the state.
    uint8_t pdp_listen; /* waiting for its context's activation */
    PdpRequest *pdp_info;
    Hooks hooks;
};

Client *g_clients = nullptr;
osiMutex_t *g_list_lock = nullptr;
osiThread_t *g_thread = nullptr;
osiThread_t *g_listen_thread = nullptr;
/* Indexes below this one are given out by their owners (the open MQTT
 * API's clients are 5..9); the engine's own count starts here. */
constexpr uint16_t kFirstAutoIndex = 16;
uint16_t g_next_index = kFirstAutoIndex;

// The caller must hold g_list_lock, and must keep it until the index is in use, or another caller
// could take the same one.
bool indexInUse(uint16_t index)
{
    for (Client *c = g_clients; c != nullptr; c = c->next) {
        if (c->client_index == index)
            return true;
    }
    return false;
}

// Never waits for room in the queue. Callers post while they hold a client's lock, and "ZmqttCli"
// posts to itself; waiting on a full queue could then block the very thread that empties it.
bool post(uint32_t id, uint32_t p1, uint32_t p2 = 0, uint32_t p3 = 0)
{
    return clientconn::post(clientconn::WhenFull::Fail, g_thread, id, p1, p2, p3);
}

/* Finds client `id` and takes its lock; release with unlockClient. */
Client *lockClient(int id)
{
    if (g_list_lock == nullptr)
        return nullptr;
    // The order is list lock first, client lock second. The list lock is kept while waiting for
    // the client's lock, so zv_mqtt_client_delete cannot free the record in between. Taking the
    // list lock while holding a client's lock would reverse the order and could deadlock.
    osiMutexLock(g_list_lock);
    Client *c = g_clients;
    while (c != nullptr && c->client_index != id)
        c = c->next;
    if (c != nullptr)
        osiMutexLock(c->lock);
    osiMutexUnlock(g_list_lock);
    return c;
}

void unlockClient(Client *c)
{
    osiMutexUnlock(c->lock);
}

// The engine's calls come here with the client's lock held, so the callback runs under it and
// holds up both "ZmqttCli" and other callers of this client until it returns.
void report(Client *c, int event, int result, void *param)
{
    if (c->event_cb != nullptr)
        c->event_cb(c->client_index, event, result, param);
}

/* ---- ending a connection ---- */

bool tlsOn(const Client *c)
{
    return c->user_options.ssl_enable != 0;
}

/* Sends the TLS close notice (once the handshake is over). */
void tlsClose(Client *c)
{
    clientconn::closeNotice(&c->ssl_sess_hndl);
}

void tlsFree(Client *c)
{
    clientconn::releaseSession(&c->ssl_sess_hndl);
}

void closeSocket(Client *c)
{
    clientconn::closeSocket(&c->socket_hndl);
}

void stopCyclic(Client *c)
{
    if (c->cyclic_running)
        osiTimerStop(c->cyclic_timer);
    c->cyclic_running = false;
}

/* Back to idle: what the connection held is given up. QoS 2 publications
 * that wait for their PUBREL belong to the session: a persistent one (no
 * clean session) keeps them, as the broker sends the PUBREL on the next
 * connection and the message would be lost otherwise. */
void toIdle(Client *c)
{
    tlsFree(c);
    closeSocket(c);
    stopCyclic(c);
    c->conn_state = kIdle;
    freeRequests(&c->out.output);
    freeRequests(&c->out.pending);
    c->in.buf.buf_len = 0;
    c->in.buf.buf_pos = 0;
    c->in.paused = false;
    c->in.ended = false;
    if (c->user_options.clean_session)
        freeMessages(&c->in.inbound);
}

/* The end of a connection once the socket is gone, by its close cause. */
void finishClose(Client *c)
{
    const int cause = c->close_cause;
    toIdle(c);
    switch (cause) {
    case kCauseNone:
        report(c, kEventClosed, 0, nullptr);
        break;
    case kCauseDisconnect:
        report(c, kEventDisconnected, 0, nullptr);
        break;
    case kCauseTls:
        report(c, kEventOpened, ZV_MQTT_ERR_TLS, nullptr);
        break;
    default: {
        // A local variable: the pointer given to the owner is valid only during the callback.
        int param = cause;
        report(c, kEventConnectionLost, 0, &param);
        break;
    }
    }
}

/* The connection cannot go on: pending requests fail, the socket is shut
 * down and its close event ends it. */
void loseConnection(Client *c, int cause)
{
    c->close_cause = cause;
    failPending(&c->out.pending, &c->hooks);
    freeRequests(&c->out.output);
    // The close notice has to go out before the shutdown below, as nothing can be sent after it.
    tlsClose(c);
    if (c->socket_hndl != 0 && zv_socket_shutdown(c->socket_hndl, 2) == 0) {
        c->conn_state = kClosing;
        return;
    }
    finishClose(c);
}

/* The TLS handshake failed or outlived its time: the socket lingers a
 * second for the alert, and its close event reports event 1 with -10. */
void handshakeFailed(Client *c)
{
    c->close_cause = kCauseTls;
    if (c->socket_hndl != 0) {
        ZvSocket_linger_t linger = {1, 1};
        zv_socket_set_opt(c->socket_hndl, ZV_SOCKET_OPT_LINGER, &linger);
    }
    tlsClose(c);
    if (c->socket_hndl != 0 && zv_socket_shutdown(c->socket_hndl, 2) == 0) {
        c->conn_state = kClosing;
        return;
    }
    finishClose(c);
}

/* ---- hooks of the input and output ---- */

bool Hooks::dropPending(int type, int msgId)
{
    // The request may be in either queue: onCyclic moves one whose time is up from pending back to
    // output, and an answer to its first sending can arrive before it is sent again.
    zv_mqtt_request_t *req = removeRequest(&c->out.pending, type, msgId);
    if (req == nullptr)
        req = removeRequest(&c->out.output, type, msgId);
    freeRequest(req);
    return req != nullptr;
}

void Hooks::queueAck(uint8_t header, uint16_t msgId)
{
    mqtt_packet_buffer b{};
    const mqtt_ack ack = {header, msgId};
    if (mqtt_serialize_ack(&b, &ack) != 0) {
        MQTT_LOG("ack %x %d not built", header, msgId);
        return;
    }
    zv_mqtt_request_t *req = newRequest(&b, msgId, c->user_options.delivery_cnt);
    if (req == nullptr) {
        // A request takes over the packet's buffer only when newRequest succeeds, so on failure
        // the buffer must be freed here. queueRequest follows the same rule.
        free(b.buf_ptr);
        return;
    }
    enqueue(&c->out.output, req);
    post(kEvSend, c->client_index);
}

void Hooks::event(int event, int result, void *param)
{
    report(c, event, result, param);
}

// Only return code 0 makes the client usable for subscribe and publish; any other code ends the
// connection with cause 4, since the broker accepted no session on it.
void Hooks::connackReceived(uint8_t returnCode)
{
    if (returnCode == 0) {
        c->conn_state = kConnected;
        return;
    }
    loseConnection(c, kCauseRefused);
}

void Hooks::inputOverflow()
{
    loseConnection(c, kCauseInputOverflow);
}

void Hooks::malformedPacket()
{
    loseConnection(c, kCauseMalformedPacket);
}

// Reduces the TLS and plain socket results to three for sendOutput: the bytes taken, 0 for "try
// again later" and -1 for a failure. A TLS write may also have to wait for input, so WANT_READ
// counts as "later" and not as an error.
int Hooks::write(const uint8_t *data, int len)
{
    const int n = clientconn::write(&c->ssl_sess_hndl, c->socket_hndl, data, len);
    if (c->ssl_sess_hndl != 0) {
        if (n > 0)
            return n;
        if (n == ZV_SSL_ERR_WANT_WRITE || n == ZV_SSL_ERR_WANT_READ)
            return 0;
        return -1;
    }
    if (n >= 0)
        return n;
    return zv_socket_get_last_errno(c->socket_hndl) == ZV_SOCKET_ERR_WOULDBLOCK ? 0 : -1;
}

// The state follows the packet when it is being sent, not when it is queued.
// zv_mqtt_client_connect can therefore return 0 while the client is still in state 3 or 5.
void Hooks::sending(uint8_t header)
{
    if (MQTT_HEADER_TYPE(header) == MQTT_CONNECT)
        c->conn_state = kConnectSent;
    else if (MQTT_HEADER_TYPE(header) == MQTT_DISCONNECT)
        c->conn_state = kDisconnectSent;
}

// The tick runs from the sent CONNECT until toIdle stops it; cyclic_running keeps it from being
// started twice.
void Hooks::connectSent()
{
    if (!c->cyclic_running && c->cyclic_timer != nullptr)
        c->cyclic_running = osiTimerStartPeriodic(c->cyclic_timer, kCyclicMs);
}

/* ---- the network work of "ZmqttCli" ---- */

void socketEventCb(int sock, int event, int code)
{
    uint32_t id = 0;
    if (g_list_lock == nullptr)
        return;
    osiMutexLock(g_list_lock);
    for (Client *c = g_clients; c != nullptr; c = c->next) {
        if (c->socket_hndl == sock)
            id = c->client_index;
    }
    osiMutexUnlock(g_list_lock);
    if (id != 0)
        post(kEvSocket, id, uint32_t(event), uint32_t(code));
}

void dnsFound(const char *, uint32_t, const ip_addr_t *ipaddrs, void *arg)
{
    clientconn::postAnswer(clientconn::WhenFull::Fail, g_thread, kEvDnsAnswer, arg, ipaddrs);
}

void openFailed(Client *c, int result)
{
    toIdle(c);
    report(c, kEventOpened, result, nullptr);
}

// The handshake may have ended just before the limit was handled, so the state is checked under
// the lock; otherwise a TLS session that already stands would be torn down.
void onHandshakeTimeLimit(ssl_session_handle *, void *arg)
{
    Client *c = lockClient(int(uintptr_t(arg)));
    if (c == nullptr)
        return;
    if (c->conn_state == kTlsHandshake) {
        MQTT_LOG("client %d handshake time limit", c->client_index);
        handshakeFailed(c);
    }
    unlockClient(c);
}

/* One step of the TLS handshake, on the first call opening the session on
 * the client's TLS context with the server's name (the session decides
 * whether it is sent and checked). */
void tlsStep(Client *c)
{
    const int ctx = c->user_options.ssl_ctx_id;
    int rc = 0;
    const clientconn::Handshake step =
        clientconn::handshakeStep(&c->ssl_sess_hndl, ctx, c->host, c->socket_hndl, onHandshakeTimeLimit,
                               reinterpret_cast<void *>(uintptr_t(c->client_index)), &rc);
    if (step == clientconn::Handshake::Pending)
        return;
    if (step == clientconn::Handshake::NoSession) {
        MQTT_LOG("client %d no TLS session on context %d", c->client_index, ctx);
        handshakeFailed(c);
        return;
    }
    if (step == clientconn::Handshake::Failed) {
        MQTT_LOG("client %d handshake failed %d", c->client_index, rc);
        handshakeFailed(c);
        return;
    }
    c->conn_state = kTlsConnected;
    report(c, kEventOpened, 0, nullptr);
}

/* The TCP connection stands: plain clients are open, TLS ones shake hands. */
void tcpConnected(Client *c)
{
    if (!tlsOn(c)) {
        c->conn_state = kTcpConnected;
        report(c, kEventOpened, 0, nullptr);
        return;
    }
    c->conn_state = kTlsHandshake;
    tlsStep(c);
}

void tcpConnect(Client *c)
{
    // The posted event may be handled after the client has left kResolving; opening a socket then
    // would disturb whatever state it is in now.
    if (c->conn_state != kResolving)
        return;
    const clientconn::OpenRequest request = {c->user_options.sim_id, c->user_options.pdp_cid, SOCK_STREAM, true, true,
                                          0x17, socketEventCb, &c->ip_addr, c->port};
    switch (clientconn::open(request, &c->socket_hndl)) {
    // The connection can stand at once, in which case this branch does what the connect event does
    // otherwise. In the Connecting case onSocketEvent goes on when that event arrives.
    case clientconn::Open::Connected:
        tcpConnected(c);
        break;
    case clientconn::Open::Connecting:
        c->conn_state = kTcpConnecting;
        break;
    default:
        openFailed(c, ZV_MQTT_ERR_SOCKET);
        break;
    }
}

// May be called at any time, as it does nothing where sending is impossible. kTlsHandshake needs
// its own test because it is 4, above kTcpConnected. kDisconnectSent is let through so that a
// DISCONNECT written only in part can be completed.
void sendNow(Client *c)
{
    if (c->socket_hndl == 0 || c->conn_state < kTcpConnected || c->conn_state == kTlsHandshake ||
        c->conn_state == kClosing)
        return;
    switch (sendOutput(&c->out, &c->hooks, osiUpTime())) {
    case SendResult::Done:
        break;
    // What is left stays in the output queue; a write event on the socket calls sendNow again.
    case SendResult::WouldBlock:
        zv_socket_add_monitor_ex(c->socket_hndl, 2);
        break;
    case SendResult::Error:
        MQTT_LOG("client %d write failed", c->client_index);
        loseConnection(c, kCauseWriteFailed);
        break;
    }
}

void parse(Client *c)
{
    parseInput(&c->in, &c->hooks);
}

/* Reads what waits into the input and parses it; true when the peer ended
 * the stream. */
bool receive(Client *c)
{
    // Allocated with the first input and kept for later connections, so a client that never
    // receives anything costs no buffer.
    if (c->in.buf.buf_ptr == nullptr) {
        c->in.buf.buf_ptr = static_cast<uint8_t *>(malloc(size_t(c->in.buf.buf_size)));
        if (c->in.buf.buf_ptr == nullptr) {
            MQTT_LOG("client %d no input buffer", c->client_index);
            return false;
        }
    }
    for (;;) {
        if (c->in.paused)
            return false;
        const int room = inputRoom(&c->in);
        // With a full buffer, parsing is the only way to gain room. If it gains none, reading
        // stops here instead of looping forever.
        if (room <= 0) {
            parse(c);
            if (inputRoom(&c->in) <= 0)
                return false;
            continue;
        }
        /* A TLS record is read into at most the whole buffer's size. */
        const int want = c->ssl_sess_hndl != 0 && room > c->in.buf.buf_size ? c->in.buf.buf_size : room;
        int n = 0;
        const clientconn::Read got =
            clientconn::read(&c->ssl_sess_hndl, c->socket_hndl, c->in.buf.buf_ptr + c->in.buf.buf_len, want, &n);
        if (got == clientconn::Read::WouldBlock)
            return false;
        if (got != clientconn::Read::Data)
            return true; /* the close notice, the end of the stream, a broken record or a failed read */
        c->in.buf.buf_len += n;
        parse(c);
        // The parser's hooks can end the connection (a refused CONNACK, an overflow, a malformed
        // packet), after which the socket must not be read any further here.
        if (c->conn_state == kIdle || c->conn_state == kClosing)
            return false;
    }
}

/* Reads and drops what comes while the connection closes; true when the
 * peer's end came. */
bool discardInput(Client *c)
{
    char none[64];
    int n = 0;
    const clientconn::Read got = clientconn::read(&c->ssl_sess_hndl, c->socket_hndl, none, sizeof none, &n);
    return got == clientconn::Read::Ended || got == clientconn::Read::Error;
}

// What the peer's end means depends on the state: the awaited end of our own shutdown, the normal
// answer to a DISCONNECT (the disconnected event), a failed handshake, or otherwise a lost
// connection with cause 1.
void onPeerClosed(Client *c)
{
    switch (c->conn_state) {
    case kClosing:
        closeSocket(c);
        finishClose(c);
        break;
    case kDisconnectSent:
        c->hooks.dropPending(MQTT_DISCONNECT, -1);
        c->close_cause = kCauseDisconnect;
        closeSocket(c);
        finishClose(c);
        break;
    case kTlsHandshake:
        handshakeFailed(c);
        // handshakeFailed leaves kClosing when it waits for a close event, but the peer has
        // already gone, so the close is completed here. If it finished by itself the state is
        // kIdle, and this test prevents a second report. The default case below works the same
        // way.
        if (c->conn_state == kClosing) {
            closeSocket(c);
            finishClose(c);
        }
        break;
    default:
        loseConnection(c, kCausePeerClosed);
        if (c->conn_state == kClosing) {
            closeSocket(c);
            finishClose(c);
        }
        break;
    }
}

void onSocketEvent(Client *c, int event, int code)
{
    // A socket event can still be in the queue after the client gave its socket up; without a
    // socket it has no meaning.
    if (c->socket_hndl == 0)
        return;
    if (event == ZV_SOCKET_EVENT_CONNECT) {
        if (c->conn_state != kTcpConnecting)
            return;
        if (code == 0) {
            tcpConnected(c);
        } else {
            openFailed(c, ZV_MQTT_ERR_SOCKET);
        }
        return;
    }
    // During the handshake, incoming bytes belong to TLS. They must not reach receive, and a write
    // event must go on with the handshake instead of sending packets.
    if (c->conn_state == kTlsHandshake && (event == ZV_SOCKET_EVENT_READ || event == ZV_SOCKET_EVENT_WRITE)) {
        tlsStep(c);
        return;
    }
    if (event == ZV_SOCKET_EVENT_READ) {
        if (c->conn_state == kClosing || c->conn_state == kDisconnectSent) {
            if (discardInput(c))
                onPeerClosed(c);
            return;
        }
        // Parsing may have queued acknowledgements, so the output is sent right after the input.
        if (receive(c))
            onPeerClosed(c);
        else
            sendNow(c);
        return;
    }
    if (event == ZV_SOCKET_EVENT_WRITE) {
        sendNow(c);
        return;
    }
    if (event == ZV_SOCKET_EVENT_CLOSE)
        onPeerClosed(c);
}

// The state is judged again here because it can change between zv_mqtt_client_close and this
// event. An open that is cut off is answered by event 1 with -8; during the TLS handshake the
// closed event follows it.
void onClose(Client *c)
{
    if (c->conn_state == kIdle)
        return;
    if (c->conn_state == kResolving) {
        openFailed(c, ZV_MQTT_ERR_SOCKET);
        return;
    }
    if (c->conn_state == kTcpConnecting) {
        openFailed(c, ZV_MQTT_ERR_SOCKET);
        return;
    }
    if (c->conn_state == kTlsHandshake)
        report(c, kEventOpened, ZV_MQTT_ERR_SOCKET, nullptr);
    // Overwrites an earlier cause: a connection that was already being lost is now reported as
    // closed on request.
    c->close_cause = kCauseNone;
    failPending(&c->out.pending, &c->hooks);
    freeRequests(&c->out.output);
    tlsClose(c);
    if (c->socket_hndl != 0 && zv_socket_shutdown(c->socket_hndl, 2) == 0) {
        c->conn_state = kClosing;
        return;
    }
    finishClose(c);
}

/* Queues a serialized packet that waits for its answer. */
int queueRequest(Client *c, mqtt_packet_buffer *b, uint16_t msgId, int retryCnt)
{
    zv_mqtt_request_t *req = newRequest(b, msgId, retryCnt);
    if (req == nullptr) {
        free(b->buf_ptr);
        return ZV_MQTT_ERR_NOMEM;
    }
    enqueue(&c->out.output, req);
    post(kEvSend, c->client_index);
    return 0;
}

/* The 500 ms tick: a PINGREQ when the keep-alive time passed without a
 * write; pending requests past their time are sent again (a PUBLISH with
 * its DUP flag) until their count is used up, then fail. An unanswered
 * PINGREQ ends the connection. */
void onCyclic(void *arg)
{
    Client *c = lockClient(int(uintptr_t(arg)));
    if (c == nullptr)
        return;
    const int64_t now = osiUpTime();
    if (c->conn_state == kConnected) {
        zv_mqtt_request_t *expired = nullptr;
        // At most one expired request is handled per tick; the search starts at the head again on
        // the next one.
        for (zv_mqtt_request_t *r = c->out.pending.head; r != nullptr; r = r->next) {
            if (r->expire_time <= now) {
                expired = r;
                break;
            }
        }
        if (expired != nullptr) {
            zv_mqtt_request_t *req = removeRequest(&c->out.pending, MQTT_HEADER_TYPE(expired->header),
                                                   expired->msg_id);
            const int type = MQTT_HEADER_TYPE(req->header);
            if (type == MQTT_PINGREQ) {
                freeRequest(req);
                MQTT_LOG("client %d no PINGRESP", c->client_index);
                // An unanswered PINGREQ is not repeated, as its silence already shows that the
                // peer is unreachable.
                loseConnection(c, kCauseKeepAlive);
            } else if (req->retry_cnt > 1) {
                req->retry_cnt--;
                if (type == MQTT_PUBLISH)
                    req->buffer.buf_ptr[0] |= 0x08;
                // The buffer was written to its end before, so sending must start at its first
                // byte again.
                req->buffer.buf_pos = 0;
                enqueue(&c->out.output, req);
                sendNow(c);
            } else {
                // failPending works on a whole queue, so the one request is put into a queue of
                // its own and the other pending ones are left untouched.
                RequestQueue one;
                enqueue(&one, req);
                failPending(&one, &c->hooks);
            }
        }
    }
    // The state is tested again because the steps above may have ended the connection. The time is
    // counted in ms: a keep-alive of 60 s is due 60000 ms after serverWatchdog.
    const int kalive = c->user_options.kalive_time;
    if (c->conn_state == kConnected && kalive > 0 && now - c->out.serverWatchdog >= int64_t(kalive) * 1000 &&
        removeRequest(&c->out.output, MQTT_PINGREQ, -1) == nullptr) {
        // Taking the request out serves as the lookup. A PINGREQ that still waits for its answer
        // is put back, and no second one is sent.
        zv_mqtt_request_t *ping = removeRequest(&c->out.pending, MQTT_PINGREQ, -1);
        if (ping != nullptr) {
            enqueue(&c->out.pending, ping);
        } else {
            mqtt_packet_buffer b{};
            if (mqtt_serialize_zero(&b, 0xC0) == 0 && queueRequest(c, &b, 0, 1) == 0)
                sendNow(c);
        }
    }
    unlockClient(c);
}

// Owns addr and frees it on each path that has one. An answer for a client that no longer resolves
// is dropped, so a late one cannot start a connection.
void onDnsAnswer(Client *c, ip_addr_t *addr)
{
    if (c->conn_state != kResolving) {
        free(addr);
        return;
    }
    if (addr == nullptr) {
        openFailed(c, ZV_MQTT_ERR_DNS);
        return;
    }
    ip_addr_copy(c->ip_addr, *addr);
    free(addr);
    tcpConnect(c);
}

/* Starts resolving `host` for an idle client (its lock held): 0, or -5
 * when the resolver refuses, -6 when the client is not idle. */
int openLocked(Client *c, const char *host, int port)
{
    if (c->conn_state != kIdle)
        return ZV_MQTT_ERR_STATE;
    // The new name is copied before the old one is freed, so running out of memory leaves the
    // client as it was.
    char *copy = copyText(host);
    if (copy == nullptr)
        return ZV_MQTT_ERR_NOMEM;
    free(c->host);
    c->host = copy;
    c->port = uint16_t(port);
    c->close_cause = kCauseNone;
    const clientconn::Resolve rc =
        clientconn::resolve(c->user_options.sim_id, c->user_options.pdp_cid, c->host, dnsFound,
                         reinterpret_cast<void *>(uintptr_t(c->client_index)), &c->ip_addr);
    int result = 0;
    // Even with the address at hand the connection is not opened here, because this may run on a
    // caller's thread; the event moves that work to "ZmqttCli".
    if (rc == clientconn::Resolve::Found) {
        c->conn_state = kResolving;
        post(kEvResolved, c->client_index);
    } else if (rc == clientconn::Resolve::Pending) {
        // The state may safely be set after resolve has returned: the answer comes as an event,
        // and handling it needs the client's lock, which is held here.
        c->conn_state = kResolving;
    } else {
        result = ZV_MQTT_ERR_DNS;
    }
    return result;
}

/* Opens the client of a pending activation now that its context is up;
 * a refused open is its event 1. */
void openAfterActivation(Client *c, PdpRequest *req)
{
    const int rc = openLocked(c, req->host, req->port);
    freePdpRequest(req);
    if (rc != 0)
        report(c, kEventOpened, rc, nullptr);
}

/* A context activation asked for by the open MQTT API: an active context
 * opens the client at once; otherwise it waits for the activation's
 * result (pdp_listen). A refused activation is event 1 with its code. */
void onPdpRequest(Client *c, PdpRequest *req)
{
    // zv_mqtt_client_pdp_open has tested this already, but two calls in quick succession can both
    // pass there and return 0. The second request is then answered here by event 1 with -6.
    if (c->conn_state != kIdle || c->pdp_listen != 0) {
        freePdpRequest(req);
        report(c, kEventOpened, ZV_MQTT_ERR_STATE, nullptr);
        return;
    }
    const uint8_t sim = uint8_t(req->sim);
    const int act = zv_datacall_pdp_active(sim, req->profile, nullptr, nullptr);
    const uint8_t state = zorv_get_datacall_status(sim, req->profile);
    // An activation that someone else has started counts as well: the client waits for the same
    // indication instead of failing.
    if (act == 0 || state == ZV_DATACALL_ACTIVING || state == ZV_MODEM_ACTIVING) {
        MQTT_LOG("client %d waits for context %d", c->client_index, req->profile);
        c->pdp_listen = 1;
        c->pdp_info = req;
        return;
    }
    // The service refuses to activate a context twice; when the context is really up, that refusal
    // is no obstacle to opening.
    if (uint32_t(act) == ZV_DATACALL_REPEAT_ACTIVE_ERR && state == ZV_DATACALL_ACTIVED) {
        openAfterActivation(c, req);
        return;
    }
    freePdpRequest(req);
    report(c, kEventOpened, act, nullptr);
}

/* The data-call service's indication (param1 (SIM << 5) | profile): the
 * clients waiting for that context open, or learn it failed (-11). */
void onPdpIndication(const osiEvent_t &ev)
{
    int ids[16];
    int n = 0;
    osiMutexLock(g_list_lock);
    for (Client *c = g_clients; c != nullptr && n < 16; c = c->next) {
        if (c->pdp_listen != 0 && c->pdp_info != nullptr &&
            uint32_t(c->pdp_info->sim << 5 | c->pdp_info->profile) == ev.param1)
            ids[n++] = c->client_index;
    }
    osiMutexUnlock(g_list_lock);
    // A second pass, because lockClient takes the list lock itself. The wait is checked again
    // under each client's lock, as the client may have been deleted or changed since the first
    // pass.
    for (int i = 0; i < n; i++) {
        Client *c = lockClient(ids[i]);
        if (c == nullptr)
            continue;
        PdpRequest *req = c->pdp_info;
        if (c->pdp_listen != 0 && req != nullptr) {
            // Cleared before the open, so the request has a single owner again and
            // zv_mqtt_client_delete cannot free it a second time.
            c->pdp_listen = 0;
            c->pdp_info = nullptr;
            // Only a successful activation opens the client. Any other indication for its context,
            // not just a failed activation, ends the wait with -11.
            if (ev.param2 == ZORV_DATACALL_ACT_RSP_IND && ev.param3 != 0) {
                openAfterActivation(c, req);
            } else {
                MQTT_LOG("client %d context failed", c->client_index);
                freePdpRequest(req);
                report(c, kEventOpened, ZV_MQTT_ERR_PDP, nullptr);
            }
        }
        unlockClient(c);
    }
}

void engineTask(void *)
{
    if (!clientconn::listenToDataCalls())
        MQTT_LOG("register fail");
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        // Handled before the general lookup because its param1 names a context, not a client.
        if (ev.id == ZORV_TCPIP_APP_PDP_EVT_IND) {
            onPdpIndication(ev);
            continue;
        }
        if (ev.id == kEvPdpRequest) {
            // The event owns the request, so it must be freed even when its client is gone; the
            // resolver's address below is treated alike. The pointer travels in a 32-bit
            // parameter, which works only where addresses fit into 32 bits.
            auto *req = reinterpret_cast<PdpRequest *>(uintptr_t(ev.param2));
            Client *c = lockClient(int(ev.param1));
            if (c == nullptr) {
                freePdpRequest(req);
                continue;
            }
            onPdpRequest(c, req);
            unlockClient(c);
            continue;
        }
        if (ev.id == kEvDnsAnswer) {
            auto *addr = reinterpret_cast<ip_addr_t *>(uintptr_t(ev.param2));
            Client *c = lockClient(int(ev.param1));
            if (c == nullptr) {
                free(addr);
                continue;
            }
            onDnsAnswer(c, addr);
            unlockClient(c);
            continue;
        }
        Client *c = lockClient(int(ev.param1));
        if (c == nullptr)
            continue;
        switch (ev.id) {
        case kEvResolved:
            tcpConnect(c);
            break;
        case kEvClose:
            onClose(c);
            break;
        case kEvSend:
            sendNow(c);
            break;
        case kEvSocket:
            onSocketEvent(c, int(ev.param2), int(ev.param3));
            break;
        case kEvResume:
            // After a pause the buffer may hold whole packets for which no socket event will come,
            // so it is parsed first. Only if that does not pause the input again is the socket
            // read.
            if (c->socket_hndl != 0 && (c->conn_state == kConnected || c->conn_state == kConnectSent)) {
                parse(c);
                if (!c->in.paused && c->socket_hndl != 0 && receive(c))
                    onPeerClosed(c);
            }
            break;
        default:
            break;
        }
        unlockClient(c);
    }
}

/* Whether `s` is well-formed UTF-8 without NUL (MQTT strings). */
bool validUtf8(const char *s)
{
    const auto *p = reinterpret_cast<const uint8_t *>(s);
    while (*p != 0) {
        int extra;
        uint32_t cp;
        if (*p < 0x80) {
            p++;
            continue;
        } else if ((*p & 0xE0) == 0xC0) {
            extra = 1;
            cp = *p & 0x1F;
        } else if ((*p & 0xF0) == 0xE0) {
            extra = 2;
            cp = *p & 0x0F;
        } else if ((*p & 0xF8) == 0xF0) {
            extra = 3;
            cp = *p & 0x07;
        } else {
            return false;
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            // This also stops at a terminator inside a cut-off sequence, so nothing behind the end
            // of the string is read.
            if ((*p & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (*p & 0x3F);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, values above the Unicode range and the surrogates D800 to DFFF,
        // none of which UTF-8 allows.
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

bool nonEmpty(const char *s)
{
    return s != nullptr && s[0] != 0;
}

// `s` must not be NULL. The caller owns the copy and must check for NULL when memory is short.
char *copyText(const char *s)
{
    const size_t n = strlen(s);
    auto *d = static_cast<char *>(malloc(n + 1));
    if (d != nullptr)
        memcpy(d, s, n + 1);
    return d;
}

} // namespace
} // namespace mqtt

using namespace mqtt;

/* The body of "ZmqttListen", the open MQTT API's. */
extern "C" void zv_mqtt_listen_task(void *param);

// Has to run before the other calls are of use; further calls change nothing. The list lock must
// exist before the thread starts, since its handlers take it at once.
void zv_mqtt_client_start(void)
{
    if (g_thread != nullptr)
        return;
    if (g_list_lock == nullptr)
        g_list_lock = osiMutexCreate();
    g_clients = nullptr;
    g_thread = osiThreadCreate("ZmqttCli", engineTask, nullptr, 24, 20480, 32);
    /* The open MQTT API's listener: its clients' events become their
     * owners' callbacks there. */
    g_listen_thread = osiThreadCreate("ZmqttListen", zv_mqtt_listen_task, nullptr, 24, 8192, 32);
}

namespace {

/* A new idle client under `index` (0: the engine picks one). */
int newClient(const zv_mqtt_client_option_t *opt, zv_mqtt_event_cb_t event_cb, uint16_t index)
{
    if (g_thread == nullptr)
        return ZV_MQTT_ERR_NOT_STARTED;
    // Bad options give the same -2 as an engine that is not started. The TLS context is only
    // checked when TLS is on, and the will's text only when there is a will. UTF-8 is left to
    // zv_mqtt_client_connect.
    if (opt == nullptr || event_cb == nullptr || (opt->version != 3 && opt->version != 4) ||
        opt->recv_mode < 0 || opt->recv_mode > 1 || opt->kalive_time < 0 || opt->kalive_time > 65535 ||
        opt->delivery_time < 1 || opt->delivery_cnt < 1 || opt->will_qos < 0 || opt->will_qos > 2 ||
        opt->ssl_enable < 0 || opt->ssl_enable > 1 || (opt->ssl_enable && (opt->ssl_ctx_id < 0 || opt->ssl_ctx_id >= ZV_SSL_CTX_NUM)) ||
        (opt->will_flag && (!nonEmpty(opt->will_topic) || opt->will_message == nullptr)))
        return ZV_MQTT_ERR_NOT_STARTED;
    auto *c = static_cast<Client *>(calloc(1, sizeof(Client)));
    if (c == nullptr)
        return ZV_MQTT_ERR_NOMEM;
    // Zeroed memory is not enough for these members: Hooks has virtual methods, and constructors
    // have to run in place. The zeros do serve the plain fields, giving kIdle, no socket and no
    // pending activation.
    new (&c->out) Output();
    new (&c->in) Input();
    new (&c->hooks) Hooks();
    c->hooks.c = c;
    c->user_options = *opt;
    c->user_options.will_topic = nullptr;
    c->user_options.will_message = nullptr;
    if (opt->will_flag) {
        c->user_options.will_topic = copyText(opt->will_topic);
        c->user_options.will_message = copyText(opt->will_message);
    }
    c->event_cb = event_cb;
    c->in.recvMode = opt->recv_mode;
    c->in.buf.buf_size = opt->rec_buf_size > 0 ? opt->rec_buf_size : kDefaultBufSize;
    c->out.deliveryTimeS = opt->delivery_time;
    c->out.kaliveTimeS = opt->kalive_time;
    c->lock = osiMutexCreate();
    // Held from choosing the index until the client is linked, so two callers cannot end up with
    // the same index and nobody finds a half-built client.
    osiMutexLock(g_list_lock);
    if (index == 0) {
        do {
            index = g_next_index++;
            // The 16-bit counter wraps: after 65535 it becomes 0 and is set to 16, out of the
            // range that owners choose from. The loop then passes over indexes still in use.
            if (g_next_index == 0)
                g_next_index = kFirstAutoIndex;
        } while (indexInUse(index));
    } else if (indexInUse(index)) {
        osiMutexUnlock(g_list_lock);
        if (c->lock != nullptr)
            osiMutexDelete(c->lock);
        free(const_cast<char *>(c->user_options.will_topic));
        free(const_cast<char *>(c->user_options.will_message));
        free(c);
        return ZV_MQTT_ERR_STATE;
    }
    c->client_index = index;
    // Created only now because its argument is the index, by which onCyclic looks the client up.
    c->cyclic_timer = osiTimerCreate(g_thread, onCyclic, reinterpret_cast<void *>(uintptr_t(c->client_index)));
    // The failures of the string copies, the lock and the timer are gathered here, so one cleanup
    // serves them all; nothing is linked yet.
    if (c->lock == nullptr || c->cyclic_timer == nullptr ||
        (opt->will_flag && (c->user_options.will_topic == nullptr || c->user_options.will_message == nullptr))) {
        osiMutexUnlock(g_list_lock);
        if (c->cyclic_timer != nullptr)
            osiTimerDelete(c->cyclic_timer);
        if (c->lock != nullptr)
            osiMutexDelete(c->lock);
        free(const_cast<char *>(c->user_options.will_topic));
        free(const_cast<char *>(c->user_options.will_message));
        free(c);
        return ZV_MQTT_ERR_NOMEM;
    }
    c->next = g_clients;
    g_clients = c;
    const int id = c->client_index;
    osiMutexUnlock(g_list_lock);
    return id;
}

} // namespace

int zv_mqtt_client_new(const zv_mqtt_client_option_t *opt, zv_mqtt_event_cb_t event_cb)
{
    return newClient(opt, event_cb, 0);
}

int zv_mqtt_client_register(int client_index, const zv_mqtt_client_option_t *opt, zv_mqtt_event_cb_t event_cb)
{
    // The owner's range ends at 15, which keeps its indexes apart from those the engine counts
    // out.
    if (client_index < 1 || client_index >= kFirstAutoIndex)
        return ZV_MQTT_ERR_NOT_STARTED;
    return newClient(opt, event_cb, uint16_t(client_index));
}

osiThread_t *zv_mqtt_listen_thread(void)
{
    return g_listen_thread;
}

int zv_mqtt_client_delete(int client_id)
{
    if (g_list_lock == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    osiMutexLock(g_list_lock);
    Client **at = &g_clients;
    while (*at != nullptr && (*at)->client_index != client_id)
        at = &(*at)->next;
    Client *c = *at;
    if (c == nullptr) {
        osiMutexUnlock(g_list_lock);
        return ZV_MQTT_ERR_NO_CLIENT;
    }
    // Waits until nobody works on the client any more. As lockClient waits for this lock only
    // while holding the list lock, no one can be queued on it once the client is unlinked, and the
    // lock can be deleted.
    osiMutexLock(c->lock);
    if (c->conn_state != kIdle) {
        osiMutexUnlock(c->lock);
        osiMutexUnlock(g_list_lock);
        return ZV_MQTT_ERR_STATE;
    }
    *at = c->next;
    osiMutexUnlock(c->lock);
    osiMutexUnlock(g_list_lock);
    // A tick or event that still arrives finds no client under the index and does nothing, so the
    // record can be taken apart outside the locks.
    osiTimerDelete(c->cyclic_timer);
    osiMutexDelete(c->lock);
    freeMessages(&c->in.store);
    freeMessages(&c->in.inbound);
    free(c->in.buf.buf_ptr);
    // Present when the client was deleted while it waited for its context; such a client is idle
    // and may be deleted.
    freePdpRequest(c->pdp_info);
    free(c->host);
    free(const_cast<char *>(c->user_options.will_topic));
    free(const_cast<char *>(c->user_options.will_message));
    free(c);
    return 0;
}

// 0 only means that the open has begun; its outcome follows as event 1. A bad host or port is
// reported as -5, like a resolver that refuses.
int zv_mqtt_client_open(int client_id, const char *host, int port)
{
    if (g_thread == nullptr)
        return ZV_MQTT_ERR_NOT_STARTED;
    if (host == nullptr || host[0] == 0 || port <= 0 || port > 65535)
        return ZV_MQTT_ERR_DNS;
    Client *c = lockClient(client_id);
    if (c == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    const int result = c->pdp_listen != 0 ? ZV_MQTT_ERR_STATE : openLocked(c, host, port);
    unlockClient(c);
    return result;
}

int zv_mqtt_client_pdp_open(int client_id, const char *host, int port)
{
    if (g_thread == nullptr)
        return ZV_MQTT_ERR_NOT_STARTED;
    if (host == nullptr || host[0] == 0 || port <= 0 || port > 65535)
        return ZV_MQTT_ERR_DNS;
    Client *c = lockClient(client_id);
    if (c == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    int result = 0;
    auto *req = static_cast<PdpRequest *>(calloc(1, sizeof(PdpRequest)));
    if (c->conn_state != kIdle || c->pdp_listen != 0) {
        result = ZV_MQTT_ERR_STATE;
    } else if (req == nullptr || (req->host = copyText(host)) == nullptr) {
        result = ZV_MQTT_ERR_NOMEM;
    } else {
        req->client_id = client_id;
        req->port = port;
        req->sim = c->user_options.sim_id;
        req->profile = c->user_options.pdp_cid;
        // Once posted, the request belongs to the event, and clearing the pointer keeps the common
        // cleanup below from freeing it. A full queue leaves it here, to be freed and reported as
        // -7.
        if (post(kEvPdpRequest, uint32_t(client_id), uint32_t(uintptr_t(req))))
            req = nullptr;
        else
            result = ZV_MQTT_ERR_NOMEM;
    }
    freePdpRequest(req);
    unlockClient(c);
    return result;
}

// Valid only after event 1 with result 0, in state 3 or 5. 0 means that the CONNECT is queued; the
// broker's answer comes as the CONNACK event.
int zv_mqtt_client_connect(int client_id, const char *client_name, const char *username, const char *password)
{
    Client *c = lockClient(client_id);
    if (c == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    int result = 0;
    const zv_mqtt_client_option_t &o = c->user_options;
    mqtt_connect_packet conn = {};
    conn.header = 0x10;
    conn.version = uint8_t(o.version);
    // MQTT 3.1 and 3.1.1 differ in the protocol name as well as in the level number, so both must
    // follow the version.
    conn.protocol = o.version == 3 ? "MQIsdp" : "MQTT";
    conn.client_id = client_name != nullptr ? client_name : "";
    conn.keep_alive_interval = o.kalive_time;
    if (o.clean_session)
        conn.flags |= MQTT_CONNECT_CLEAN_SESSION;
    if (o.will_flag) {
        // The shift binds before the OR. In the standard's layout a clean session with a retained
        // will of QoS 1 gives 0x02 | 0x04 | 0x08 | 0x20 = 0x2E.
        conn.flags |= uint8_t(MQTT_CONNECT_WILL | o.will_qos << MQTT_CONNECT_WILL_QOS_SHIFT);
        if (o.will_retain)
            conn.flags |= MQTT_CONNECT_WILL_RETAIN;
        conn.will_topic = o.will_topic;
        conn.will_msg = o.will_message;
    }
    // An empty user name or password counts as none, so its flag stays clear and the field is left
    // out.
    if (nonEmpty(username)) {
        conn.flags |= MQTT_CONNECT_USERNAME;
        conn.username = username;
    }
    if (nonEmpty(password)) {
        conn.flags |= MQTT_CONNECT_PASSWORD;
        conn.password = password;
    }
    mqtt_packet_buffer b{};
    if (c->conn_state != kTcpConnected && c->conn_state != kTlsConnected) {
        result = ZV_MQTT_ERR_STATE;
    } else if (!validUtf8(conn.client_id) || (username != nullptr && !validUtf8(username)) ||
               (password != nullptr && !validUtf8(password)) ||
               (o.will_flag && (!validUtf8(o.will_topic) || !validUtf8(o.will_message)))) {
        result = -2;
    } else if (mqtt_serialize_connect(&b, &conn) != 0) {
        result = ZV_MQTT_ERR_SERIALIZE;
    } else {
        result = queueRequest(c, &b, 0, 1);
    }
    unlockClient(c);
    return result;
}

int zv_mqtt_client_close(int client_id)
{
    Client *c = lockClient(client_id);
    if (c == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    // States 2 to 9. An idle client and one that is still resolving its host get -6.
    const bool closable = c->conn_state >= kTcpConnecting && c->conn_state <= kClosing;
    unlockClient(c);
    if (!closable)
        return ZV_MQTT_ERR_STATE;
    post(kEvClose, uint32_t(client_id));
    return 0;
}

int zv_mqtt_client_read_subcribe_message(int client_id, int store_id, uint16_t *msg_id, char **topic,
                                         uint8_t **payload, int *payload_len)
{
    if (msg_id == nullptr || topic == nullptr || payload == nullptr || payload_len == nullptr)
        return -2;
    Client *c = lockClient(client_id);
    if (c == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    mqtt_publish_packet pub = {};
    bool resume = false;
    const bool found = readStoredMessage(&c->in, store_id, &pub, &resume);
    if (found) {
        *msg_id = pub.msg_id;
        *topic = pub.topic;
        *payload = pub.payload;
        *payload_len = pub.payload_len;
        // Taking the message made room in a store that had held back the input. The parser must
        // run on "ZmqttCli", so it is woken by an event rather than called here.
        if (resume)
            post(kEvResume, c->client_index);
    }
    unlockClient(c);
    return found ? 0 : -2;
}

namespace {

/* Runs `build` on a connected client and queues its packet. */
template <typename Build>
int request(int client_id, uint16_t msgId, int retryCnt, Build build)
{
    Client *c = lockClient(client_id);
    if (c == nullptr)
        return ZV_MQTT_ERR_NO_CLIENT;
    int result;
    mqtt_packet_buffer b{};
    if (c->conn_state != kConnected)
        result = ZV_MQTT_ERR_STATE;
    else if (build(&b) != 0)
        result = ZV_MQTT_ERR_SERIALIZE;
    else
        result = queueRequest(c, &b, msgId, retryCnt < 0 ? c->user_options.delivery_cnt : retryCnt);
    unlockClient(c);
    return result;
}

} // namespace

int zv_mqtt_client_subscribe(int client_id, uint16_t msg_id, const char *const *topics, const uint8_t *qoss,
                             int count)
{
    if (topics == nullptr || qoss == nullptr || count < 1)
        return ZV_MQTT_ERR_SERIALIZE;
    for (int i = 0; i < count; i++) {
        if (topics[i] == nullptr || !validUtf8(topics[i]))
            return ZV_MQTT_ERR_SERIALIZE;
    }
    return request(client_id, msg_id, -1, [&](mqtt_packet_buffer *b) {
        return mqtt_serialize_subscribe(b, msg_id, topics, qoss, count);
    });
}

int zv_mqtt_client_unsubscribe(int client_id, uint16_t msg_id, const char *const *topics, int count)
{
    if (topics == nullptr || count < 1)
        return ZV_MQTT_ERR_SERIALIZE;
    for (int i = 0; i < count; i++) {
        if (topics[i] == nullptr || !validUtf8(topics[i]))
            return ZV_MQTT_ERR_SERIALIZE;
    }
    return request(client_id, msg_id, -1,
                   [&](mqtt_packet_buffer *b) { return mqtt_serialize_unsubscribe(b, msg_id, topics, count); });
}

int zv_mqtt_client_publish(int client_id, uint16_t msg_id, int qos, int retain, const char *topic,
                           const void *payload, int payload_len)
{
    if (qos < 0 || qos > 2 || topic == nullptr || !validUtf8(topic) || payload_len < 0 ||
        (payload == nullptr && payload_len > 0))
        return ZV_MQTT_ERR_SERIALIZE;
    mqtt_publish_packet pub = {};
    // QoS sits in bits 1 and 2 and retain in bit 0: QoS 1 with retain gives 0x30 | 0x02 | 0x01 =
    // 0x33.
    pub.header = uint8_t(0x30 | qos << 1 | (retain ? 1 : 0));
    pub.topic = const_cast<char *>(topic);
    pub.topic_len = int(strlen(topic));
    // A QoS 0 PUBLISH carries no identifier and gets no answer, so the caller's msg_id is ignored
    // and its retry count below is 0.
    pub.msg_id = qos == 0 ? 0 : msg_id;
    pub.payload = static_cast<uint8_t *>(const_cast<void *>(payload));
    pub.payload_len = payload_len;
    return request(client_id, pub.msg_id, qos == 0 ? 0 : -1,
                   [&](mqtt_packet_buffer *b) { return mqtt_serialize_publish(b, &pub); });
}

// Sending the packet moves the client to kDisconnectSent, and the disconnected event comes once
// the broker has closed the connection. zv_mqtt_client_close is still accepted in that state and
// ends the wait with the closed event.
int zv_mqtt_client_disconnect(int client_id)
{
    return request(client_id, 0, 1, [](mqtt_packet_buffer *b) { return mqtt_serialize_zero(b, 0xE0); });
}
