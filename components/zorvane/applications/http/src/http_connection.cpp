// The connection, on the service thread "ZhttpServ": it waits for the
// packet-data context, resolves the host through the context, connects
// through the socket engine, runs the TLS handshake for https, reads the
// response (http_response.cpp) and closes; events of the owner's calls, the
// socket engine and the resolver arrive as the thread's events.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "lwip/sockets.h"
#include "zv_client_conn.h"
#include "zv_datacall.h"
#include "zv_socket.h"

namespace http {

namespace {

// Moves each request through its states on one thread, with the client's lock held while a handler
// runs. An activation indication leads to resolve, then tcpConnect, and onSocketEvent drives the
// handshake, the sending and the reading from there. Socket and resolver callbacks do no work
// themselves but post events, so handlers do not overlap. A connection that was established ends
// in closeWith and tcpClose, which report event 4 and return the client to idle. This constant is
// the largest single read.
constexpr int kTlsReadSize = 16384;

// The engine knows just the socket, so the client is looked up by it. An event for a socket that
// no client holds any more is dropped.
void zv_http_client_socket_evt_cb(int sock, int event, int code)
{
    int index = 0;
    osiMutexLock(g_http_list_lock);
    for (zv_http_list *l = g_active_http_cli_list.next; l != &g_active_http_cli_list; l = l->next) {
        if (clientOf(l)->socket_hndl == sock)
            index = clientOf(l)->client_index;
    }
    // The lock is released before posting. post() may wait for room in the queue, and the service
    // thread needs this lock to empty it.
    osiMutexUnlock(g_http_list_lock);
    if (index != 0)
        post(kEvSocket, uint32_t(index), uint32_t(event), uint32_t(code));
}

void stopResponseTimer(zv_http_client_t *c)
{
    if (c->response_timer != nullptr)
        osiTimerStop(c->response_timer);
}

void sslClose(zv_http_client_t *c)
{
    // Up to state 2 no handshake has begun, so there is no peer to notify. The state must
    // therefore still be the old one when this runs.
    if (c->conn_state > HTTP_CONNECTING)
        clientconn::closeNotice(&c->ssl_sess_hndl);
    clientconn::releaseSession(&c->ssl_sess_hndl);
}

/* Closes the connection: TLS session, socket, buffers; event 4 with the
 * reason; the close semaphore released. */
void tcpClose(zv_http_client_t *c)
{
    sslClose(c);
    clientconn::closeSocket(&c->socket_hndl);
    stopResponseTimer(c);
    c->conn_state = HTTP_IDLE;
    // After a close for a new request the method survives. For any other reason the owner must set
    // it again, or the next perform returns 730.
    if (c->reset_reason != ZV_HTTP_CLOSE_NEW_REQUEST)
        c->request_option.http_method = 0;
    /* Received data queued for an owner without a download callback stays
     * readable until the next request. */
    freeBufferList(&c->ul_buf);
    // The callbacks last for one request and must be set again before the next.
    c->request_option.dload_write_func = nullptr;
    c->request_option.upload_read_func = nullptr;
    c->request_option.upload_fctrl_func = nullptr;
    c->request_option.content_write_len = 0;
    c->request_option.content_write_end = false;
    // The event's argument points to this local copy, so the owner may read it during the callback
    // but must not keep the pointer.
    int reason = c->reset_reason;
    report(c, ZV_HTTP_EVT_CLOSED, 0, &reason);
    c->reset_reason = 0;
    // Wakes an owner blocked in zv_http_client_wait_http_close, after event 4 was reported.
    osiSemaphoreRelease(c->close_semp);
}

/* The close sequence after a failure or a complete response. */
void closeWith(zv_http_client_t *c, int reason)
{
    // The TLS notice travels over the socket, so it has to go out before the shutdown.
    sslClose(c);
    if (c->socket_hndl != 0)
        zv_socket_shutdown(c->socket_hndl, 1);
    c->reset_reason = reason;
    c->conn_state = HTTP_CLOSING;
    tcpClose(c);
}

} // namespace

// Ends a request with a result code. Without a socket there is nothing to close, so event 3 is the
// only one. With a socket, a 718 in state 5 gives event 3 with 718 and then event 4 with reason 4.
void fail(zv_http_client_t *c, int code)
{
    ZV_LOG("request failed %d", code);
    if (c->socket_hndl == 0) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, code);
        return;
    }
    // Once the body is arriving, the owner already had event 3 with code 0, so a failure there
    // shows only in the close reason.
    if (c->conn_state <= HTTP_WAIT_HEAD)
        report(c, ZV_HTTP_EVT_RESULT, code);
    closeWith(c, code == ZV_HTTP_ERR_TIMEOUT ? ZV_HTTP_CLOSE_TIMEOUT : ZV_HTTP_CLOSE_ERROR);
}

namespace {

void onResponseTimer(void *ctx)
{
    // The timer carries the index and not the record's address, so a client released in the
    // meantime is simply not found.
    zv_http_client_t *c = lockedClient(int(uintptr_t(ctx)));
    if (c == nullptr)
        return;
    // The timer starts when the connection is up, so earlier states are ignored. In state 8 this
    // event 3 with 702 follows the earlier one with code 0.
    if (c->conn_state >= HTTP_TLS && c->conn_state <= HTTP_RECV_BODY) {
        ZV_LOG("response time-out");
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TIMEOUT);
        closeWith(c, ZV_HTTP_CLOSE_TIMEOUT);
    }
    osiMutexUnlock(c->lock);
}

} // namespace

void startResponseTimer(zv_http_client_t *c)
{
    // Created at first use and then restarted for later waits, until peerClosed or freeClient
    // deletes it. If it cannot be created, the request goes on without a time limit.
    if (c->response_timer == nullptr)
        c->response_timer = osiTimerCreate(s_http_task_id, onResponseTimer, reinterpret_cast<void *>(intptr_t(c->client_index)));
    if (c->response_timer != nullptr)
        osiTimerStart(c->response_timer, uint32_t(c->request_option.read_interval_tm) * 1000u);
}

namespace {

void tcpConnect(zv_http_client_t *c)
{
    const zv_httpreq_option_t &o = c->request_option;
    const clientconn::OpenRequest request = {o.sim_id, o.pdp_cid, SOCK_STREAM, true, true, 0x17,
                                          zv_http_client_socket_evt_cb, &c->remote_addr, c->remote_port};
    switch (clientconn::open(request, &c->socket_hndl)) {
    case clientconn::Open::Connected:
        c->conn_state = HTTP_CONNECTING;
        // The connection is already up, so the event the engine would send is posted here. Both
        // cases then go through the same code in onSocketEvent.
        post(kEvSocket, uint32_t(c->client_index), ZV_SOCKET_EVENT_CONNECT, 0);
        break;
    case clientconn::Open::Connecting:
        c->conn_state = HTTP_CONNECTING;
        break;
    case clientconn::Open::NoLocalAddress:
        fail(c, ZV_HTTP_ERR_LOCAL_ADDR);
        break;
    case clientconn::Open::NotConnected:
        fail(c, ZV_HTTP_ERR_CONNECT);
        break;
    case clientconn::Open::NoSocket:
    case clientconn::Open::NotBound:
        fail(c, ZV_HTTP_ERR_SOCKET);
        break;
    }
}

/* ---- TLS ---- */

void onHandshakeTimeLimit(ssl_session_handle *, void *arg)
{
    zv_http_client_t *c = lockedClient(int(uintptr_t(arg)));
    if (c == nullptr)
        return;
    // The limit may fire when the handshake is already over; it then changes nothing.
    if (c->conn_state == HTTP_TLS) {
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TIMEOUT);
        closeWith(c, ZV_HTTP_CLOSE_TIMEOUT);
    }
    osiMutexUnlock(c->lock);
}

// Makes one step of the handshake and is called again for each read or write event while the state
// is 4. When it is done, the owner gets event 2 and the request is sent at once.
void tlsStep(zv_http_client_t *c)
{
    int rc = 0;
    const clientconn::Handshake step =
        clientconn::handshakeStep(&c->ssl_sess_hndl, c->request_option.ssl_ctx_id, c->access_url.host, c->socket_hndl,
                               onHandshakeTimeLimit, reinterpret_cast<void *>(intptr_t(c->client_index)), &rc);
    // The socket must deliver or accept more first; the next event continues the handshake.
    if (step == clientconn::Handshake::Pending)
        return;
    if (step != clientconn::Handshake::Done) {
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TLS);
        closeWith(c, ZV_HTTP_CLOSE_ERROR);
        return;
    }
    report(c, ZV_HTTP_EVT_CONNECTED, 0);
    afterSend(c, sendRequest(c));
}

/* ---- receiving ---- */

void completeIfDone(zv_http_client_t *c)
{
    // The connection is closed as soon as the body is complete, so each request opens its own.
    if (c->conn_state == HTTP_RECV_BODY && c->response_state.content_recv_end) {
        ZV_LOG("body recv complete %d", c->response_state.content_recv_len);
        closeWith(c, ZV_HTTP_CLOSE_COMPLETE);
    }
}

/* While the owner holds reading, nothing is awaited from the server: the
 * response time-out starts again at the resume. */
void holdTimerWhilePaused(zv_http_client_t *c)
{
    if (c->dload_block && c->conn_state == HTTP_RECV_BODY)
        stopResponseTimer(c);
}

/* Reads what the connection holds; true when the peer's end of the stream
 * was found (the engine then reports nothing more). */
bool tcpRecv(zv_http_client_t *c)
{
    bool peerEnded = false;
    // No response is expected yet, so nothing is taken from the connection. The zero-length read
    // is made on plain connections only.
    if (c->conn_state != HTTP_WAIT_HEAD && c->conn_state != HTTP_RECV_BODY) {
        char none;
        if (c->ssl_sess_hndl == 0)
            zv_socket_read(c->socket_hndl, &none, 0);
        return false;
    }
    // Unread data stays in the connection while the owner holds reading; onResume calls again.
    if (c->dload_block)
        return false;
    char *buf = static_cast<char *>(malloc(kTlsReadSize));
    if (buf == nullptr) {
        fail(c, ZV_HTTP_ERR_NOMEM);
        return false;
    }
    for (;;) {
        // Checked on each round, because the bytes just handled may have completed, failed or
        // paused the response.
        if (c->conn_state != HTTP_WAIT_HEAD && c->conn_state != HTTP_RECV_BODY)
            break;
        if (c->dload_block || (c->conn_state == HTTP_RECV_BODY && c->response_state.content_recv_end))
            break;
        /* The head is read no further than its buffer holds, so that the
         * body bytes after it are not lost. */
        int want = kTlsReadSize;
        if (c->conn_state == HTTP_WAIT_HEAD) {
            const zv_http_buffer_t *hb = c->response_state.state_buf;
            // With 3000 bytes of the head held, at most 1096 more are read.
            want = kHeadBufferSize - (hb != nullptr ? hb->len : 0);
            if (want <= 0)
                break; /* a head beyond the buffer: the response time-out ends it */
        }
        int n = 0;
        const clientconn::Read got = clientconn::read(&c->ssl_sess_hndl, c->socket_hndl, buf, want, &n);
        if (got == clientconn::Read::WouldBlock)
            break;
        if (got == clientconn::Read::Ended) {
            peerEnded = true;
            break;
        }
        if (got == clientconn::Read::Error) {
            ZV_LOG("body recv faild");
            fail(c, ZV_HTTP_ERR_READ);
            break;
        }
        /* Bytes came, of the head or of the body: the time-out starts over. */
        startResponseTimer(c);
        // takeHeadBytes may finish the head, switch to state 8 and pass the remaining bytes on as
        // body, so one read can complete a short response.
        const int rc = c->conn_state == HTTP_WAIT_HEAD ? takeHeadBytes(c, buf, n) : takeBodyBytes(c, buf, n);
        if (rc != 0) {
            ZV_LOG("body recv faild");
            fail(c, rc);
            break;
        }
        completeIfDone(c);
    }
    free(buf);
    holdTimerWhilePaused(c);
    // A failure or a complete body has already closed the socket; the caller must then not treat
    // the peer's end as a second close.
    return peerEnded && c->socket_hndl != 0;
}

/* The peer's end of the connection, after what came with it was read. */
void peerClosed(zv_http_client_t *c)
{
    if (c->response_timer != nullptr) {
        osiTimerStop(c->response_timer);
        osiTimerDelete(c->response_timer);
        // Cleared so that startResponseTimer creates a new one for the next request.
        c->response_timer = nullptr;
    }
    switch (c->conn_state) {
    case HTTP_TLS:
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_TLS);
        closeWith(c, ZV_HTTP_CLOSE_ERROR);
        break;
    case HTTP_RECV_BODY:
        // For a body without a given length the close is the normal end, reported with reason 3. A
        // body that does not count as complete gives reason 4.
        closeWith(c, bodyEndsAtClose(c) ? ZV_HTTP_CLOSE_COMPLETE : ZV_HTTP_CLOSE_ERROR);
        break;
    case HTTP_CLOSING:
        tcpClose(c);
        break;
    // The peer left before the response head was complete, so the owner gets 719 and then the
    // close event.
    default:
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_CLOSED);
        closeWith(c, ZV_HTTP_CLOSE_ERROR);
        break;
    }
}

void onSocketEvent(zv_http_client_t *c, int event, int code)
{
    // An event may have waited in the queue while the socket was closed; it no longer concerns
    // this client.
    if (c->socket_hndl == 0)
        return;
    if (event == ZV_SOCKET_EVENT_CONNECT) {
        if (c->conn_state != HTTP_CONNECTING)
            return;
        // Clears what the previous response left before any byte of the new one can arrive.
        resetResponse(c);
        if (code != 0) {
            // A failed connect is reported as event 2 and event 3, both with 716. The socket is
            // closed directly, without tcpClose, so no event 4 follows and the method stays set.
            report(c, ZV_HTTP_EVT_CONNECTED, ZV_HTTP_ERR_CONNECT);
            zv_socket_close(c->socket_hndl);
            c->socket_hndl = 0;
            c->conn_state = HTTP_IDLE;
            report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_CONNECT);
            return;
        }
        c->conn_state = HTTP_CONNECTED;
        zv_socket_add_monitor_ex(c->socket_hndl, 1); /* the answer, or the peer's close */
        // From here the time-out covers the handshake and the sending as well as the wait for the
        // response.
        startResponseTimer(c);
        if (c->access_url.scheme == 1) {
            // The state changes before the first step, since a write or read event goes to tlsStep
            // only in this state.
            c->conn_state = HTTP_TLS;
            tlsStep(c);
        } else {
            report(c, ZV_HTTP_EVT_CONNECTED, 0);
            afterSend(c, sendRequest(c));
        }
        return;
    }
    if (event == ZV_SOCKET_EVENT_READ) {
        if (c->conn_state == HTTP_TLS)
            tlsStep(c);
        else if (tcpRecv(c))
            peerClosed(c);
        return;
    }
    if (event == ZV_SOCKET_EVENT_WRITE) {
        if (c->conn_state == HTTP_TLS) {
            tlsStep(c);
        } else if (c->conn_state == HTTP_SEND_HEAD || c->conn_state == HTTP_SEND_BODY ||
                   c->conn_state == HTTP_WAIT_HEAD) {
            // Bytes already queued go first, or the body would overtake the head. State 7 is
            // included because queued bytes may remain after the body has been produced.
            int rc = sendQueued(c);
            if (rc == 0 && c->conn_state == HTTP_SEND_HEAD)
                c->conn_state = HTTP_SEND_BODY;
            if (rc == 0 && c->conn_state == HTTP_SEND_BODY)
                rc = sendBody(c);
            // Handles both outcomes: it moves the request on when everything succeeded, or ends it
            // with the code.
            afterSend(c, rc);
        }
        return;
    }
    if (event == ZV_SOCKET_EVENT_CLOSE) {
        if (c->conn_state == HTTP_WAIT_HEAD || c->conn_state == HTTP_RECV_BODY)
            tcpRecv(c); /* what came with the close first */
        // The bytes read just now may have completed or failed the response, which closed the
        // socket already.
        if (c->socket_hndl == 0)
            return;
        if (c->conn_state == HTTP_RECV_BODY && c->dload_block) {
            /* Paused: what the server sent before its close is still
             * unread, so the response is not complete yet. */
            c->response_state.peer_ended = true;
            return;
        }
        peerClosed(c);
    }
}

/* The owner's resume of a paused response: first what the decoder kept of
 * an earlier read, then what the connection holds, then a close that came
 * meanwhile. */
void onResume(zv_http_client_t *c)
{
    // A resume without a paused response does nothing, so a repeated call is harmless.
    if (c->conn_state != HTTP_RECV_BODY || !c->dload_block || c->socket_hndl == 0)
        return;
    c->dload_block = false;
    startResponseTimer(c);
    if (c->chunk_len > 0) {
        // Called without new bytes, this decodes those kept from the earlier read. They came
        // first, so they must be delivered before the connection is read again.
        const int rc = takeBodyBytes(c, nullptr, 0);
        if (rc != 0) {
            fail(c, rc);
            return;
        }
        completeIfDone(c);
        if (c->conn_state != HTTP_RECV_BODY)
            return;
    }
    bool ended = false;
    // The owner may have paused again while the kept bytes were delivered; the rest then waits for
    // the next resume.
    if (!c->dload_block)
        ended = tcpRecv(c);
    holdTimerWhilePaused(c);
    if (c->socket_hndl == 0 || c->conn_state != HTTP_RECV_BODY || c->dload_block)
        return;
    // The close is handled only after all data was read, whether the read found it now or the
    // engine reported it during the pause.
    if (ended || c->response_state.peer_ended)
        peerClosed(c);
}

/* ---- the packet-data context and the resolver ---- */

void zv_http_client_dns_found(const char *, uint32_t, const ip_addr_t *ipaddrs, void *arg)
{
    // Hands the answer to the service thread, with `arg` as the client's index. The event carries
    // a heap copy of the address, or 0 for a failed lookup.
    clientconn::postAnswer(clientconn::WhenFull::Wait, s_http_task_id, kEvDns, arg, ipaddrs);
}

// Has three ways on: an address known at once continues through kEvConnect, a failure ends with
// 714, and otherwise the state stays 1 until the resolver's answer arrives as kEvDns.
void resolve(zv_http_client_t *c)
{
    const zv_httpreq_option_t &o = c->request_option;
    if (clientconn::contextDown(o.sim_id, o.pdp_cid)) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_PDP_DOWN);
        return;
    }
    const clientconn::Resolve rc = clientconn::resolve(o.sim_id, o.pdp_cid, c->access_url.host, zv_http_client_dns_found,
                                                 reinterpret_cast<void *>(intptr_t(c->client_index)), &c->remote_addr);
    if (rc == clientconn::Resolve::Found) {
        post(kEvConnect, uint32_t(c->client_index));
    } else if (rc == clientconn::Resolve::Failed) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_DNS);
    }
}

void onPdpIndication(const osiEvent_t &ev)
{
    // Several clients may wait for the same context, so each one is checked.
    for (int index = 1; index <= ZV_HTTP_CLIENT_MAX; index++) {
        zv_http_client_t *c = lockedClient(index);
        if (c == nullptr)
            continue;
        const zv_httpreq_option_t &o = c->request_option;
        // Matches the context as the SIM in the bits above the low five and the context id below:
        // SIM 1 with context 3 gives 35.
        if (c->pdp_listen != 0 && c->conn_state == HTTP_WAIT_NET &&
            uint32_t(o.sim_id << 5 | o.pdp_cid) == ev.param1) {
            if (ev.param3 != 0 && ev.param2 == ZORV_DATACALL_ACT_RSP_IND && c->pdp_listen == 1) {
                // Any value but 1 keeps a second activation indication from starting another
                // lookup. The state is still 1, so a loss of the context is still noticed.
                c->pdp_listen = 6;
                resolve(c);
            } else if (ev.param3 != 0 && ev.param2 == ZORV_DATACALL_DEACT_RSP_IND) {
                c->pdp_listen = 0;
                post(kEvAbort, uint32_t(index), ZV_HTTP_CLOSE_ERROR);
            } else if (ev.param3 == 0) {
                ZV_LOG("net down");
                c->pdp_listen = 0;
                // A failed activation ends the request here with 707. A context lost while waiting
                // goes through the abort event, which reports 719 and then event 4.
                if (ev.param2 == ZORV_DATACALL_ACT_RSP_IND) {
                    c->conn_state = HTTP_IDLE;
                    report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_PDP_DOWN);
                } else if (ev.param2 == ZORV_DATACALL_PDP_DEACTIVE_IND) {
                    post(kEvAbort, uint32_t(index), ZV_HTTP_CLOSE_ERROR);
                }
            }
        }
        osiMutexUnlock(c->lock);
    }
}

void onDnsAnswer(zv_http_client_t *c, ip_addr_t *addr)
{
    // The request may have been cancelled during the lookup; its late answer is then ignored.
    if (c->conn_state != HTTP_WAIT_NET)
        return;
    if (addr == nullptr) {
        c->conn_state = HTTP_IDLE;
        report(c, ZV_HTTP_EVT_RESULT, ZV_HTTP_ERR_DNS);
        return;
    }
    // Copied, because the service loop frees `addr` when this returns.
    ip_addr_copy(c->remote_addr, *addr);
    tcpConnect(c);
}

// Ends a request at whatever stage it has reached. With reason 1 in state 7 the owner gets event 3
// with 719 and then event 4 with 1; in state 8 just event 4; an idle client gets no event.
void onAbort(zv_http_client_t *c, int reason)
{
    c->reset_reason = reason;
    const int code = reason == ZV_HTTP_CLOSE_TIMEOUT ? ZV_HTTP_ERR_TIMEOUT : ZV_HTTP_ERR_CLOSED;
    if (c->conn_state >= HTTP_CONNECTING) {
        if (c->conn_state == HTTP_CLOSING)
            return;
        if (c->conn_state <= HTTP_WAIT_HEAD)
            report(c, ZV_HTTP_EVT_RESULT, code);
        closeWith(c, reason);
        return;
    }
    // No socket exists yet, so tcpClose is not used and both events are reported here. Returning
    // to idle also makes a pending lookup's answer count for nothing.
    if (c->conn_state == HTTP_WAIT_NET) {
        report(c, ZV_HTTP_EVT_RESULT, code);
        int r = reason;
        report(c, ZV_HTTP_EVT_CLOSED, 0, &r);
        c->reset_reason = 0;
        c->conn_state = HTTP_IDLE;
    }
}

} // namespace

void zv_http_service_task(void *)
{
    // Must succeed before any event is served: without these indications a waiting client would
    // not learn that its context came up.
    if (!clientconn::listenToDataCalls()) {
        ZV_LOG("register fail");
        s_http_task_id = nullptr;
        osiThreadExit();
    }
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        // Handled before the lookup below, because param1 names a context here and not a client.
        if (ev.id == ZORV_TCPIP_APP_PDP_EVT_IND) {
            onPdpIndication(ev);
            continue;
        }
        // freeClient takes the locks itself and deletes the client's lock, so it must not run with
        // that lock held.
        if (ev.id == kEvFree) {
            freeClient(reinterpret_cast<zv_http_client_t *>(uintptr_t(ev.param2)));
            continue;
        }
        zv_http_client_t *c = lockedClient(int(ev.param1));
        if (c == nullptr) {
            // The address belongs to the event, so it is freed even when its client is gone.
            if (ev.id == kEvDns)
                free(reinterpret_cast<void *>(uintptr_t(ev.param2)));
            continue;
        }
        switch (ev.id) {
        case kEvConnect:
            if (c->conn_state == HTTP_WAIT_NET)
                tcpConnect(c);
            break;
        case kEvAbort:
            onAbort(c, int(ev.param2));
            break;
        case kEvResume:
            onResume(c);
            break;
        case kEvSocket:
            onSocketEvent(c, int(ev.param2), int(ev.param3));
            break;
        case kEvDns:
            onDnsAnswer(c, reinterpret_cast<ip_addr_t *>(uintptr_t(ev.param2)));
            free(reinterpret_cast<void *>(uintptr_t(ev.param2)));
            break;
        default:
            break;
        }
        // Handlers run under the lock that lockedClient took, so they must neither release it nor
        // free the client.
        osiMutexUnlock(c->lock);
    }
}

void freeClient(zv_http_client_t *c)
{
    // Unlinked first, so that lockedClient can no longer find the record. The list lock is
    // released before the client's lock is taken, which keeps to the order used elsewhere. The
    // socket and TLS session are not released here, so the connection must already be closed.
    osiMutexLock(g_http_list_lock);
    c->list.prev->next = c->list.next;
    c->list.next->prev = c->list.prev;
    osiMutexUnlock(g_http_list_lock);
    // Waits for whoever found the client before it was unlinked and still holds its lock.
    osiMutexLock(c->lock);
    freeUrl(c->access_url);
    setDefaults(c);
    freeResponse(c);
    freeBufferList(&c->ul_buf);
    freeBufferList(&c->dl_buf);
    if (c->response_timer != nullptr)
        osiTimerDelete(c->response_timer);
    osiSemaphoreDelete(c->close_semp);
    osiMutexUnlock(c->lock);
    osiMutexDelete(c->lock);
    free(c);
}

} // namespace http
