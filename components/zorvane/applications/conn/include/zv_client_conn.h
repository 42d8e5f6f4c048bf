/* The connection work the network clients share (HTTP, MQTT, NTP).
 *
 * Each client keeps its own state machine, events and result codes; these
 * helpers do the steps that are the same for all of them: an event to the
 * client's service thread, the server's name resolved through the client's
 * packet-data context, a socket of the socket engine bound to that context and
 * connected, one step of the TLS handshake, and reads and writes that go
 * through the TLS session when there is one. C++ only: the clients' sources
 * use it, nothing outside them. */
#pragma once

#include <stdint.h>

#include "lwip/ip_addr.h"
#include "net_dns.h"
#include "osi_api.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace clientconn {

/* What a post does when the thread's queue is full: wait for room, or fail
 * at once (a caller that must not block: a timer, the socket monitor). */
enum class WhenFull { Wait, Fail };

/* Posts an event to `thread`: false when the thread is not running or the
 * event could not be queued. */
bool post(WhenFull whenFull, osiThread_t *thread, uint32_t id, uint32_t p1, uint32_t p2 = 0, uint32_t p3 = 0);

/* Registers the calling service thread for the data-call service's
 * context indications (ZORV_TCPIP_APP_PDP_EVT_IND); false when refused. */
bool listenToDataCalls();

/* Whether the context is known to the data-call service and has neither
 * address family up. */
bool contextDown(int sim, int cid);

enum class Resolve { Found, Pending, Failed };

/* Resolves `host` through the context's resolver for the context's address
 * families. Found: `*addr` holds the address now. Pending: `found` is called
 * later with `arg`. Failed: the resolver refused at once. */
Resolve resolve(int sim, int cid, const char *host, dns_found_callback found, void *arg, ip_addr_t *addr);

/* For a resolver callback: posts (`id`, `arg`, a heap copy of the first
 * address, or 0 when none was found) to `thread`, whose handler owns and
 * frees the copy; the copy is freed here when the post fails. */
void postAnswer(WhenFull whenFull, osiThread_t *thread, uint32_t id, void *arg, const ip_addr_t *ipaddrs);

enum class Open {
    Connected,      /* connected at once */
    Connecting,     /* the connect completes later (its event on the socket) */
    NoSocket,       /* the engine gave no socket */
    NoLocalAddress, /* the context has no address of the server's family */
    NotBound,       /* the bind or the watch refused */
    NotConnected,   /* the connect refused (or would block where it may not) */
};

struct OpenRequest {
    int sim;
    int cid;
    int type; /* SOCK_STREAM or SOCK_DGRAM */
    bool reuse_address;
    bool may_wait; /* a connect that would block is Connecting, not Refused */
    int watch_mask;
    zv_socket_event_cb watch;
    const ip_addr_t *remote;
    uint16_t port;
};

/* Opens a socket on the context, bound to its address of the server's
 * family, watched with `watch` and connected to the server. `*slot` holds the
 * socket from before the watch is set (so that the watch's first event finds
 * its client) and is 0 again, the socket closed, on any outcome but
 * Connected and Connecting. */
Open open(const OpenRequest &request, int *slot);

/* Closes the socket in `*slot`, if any, and clears the slot. */
void closeSocket(int *slot);

enum class Handshake { Pending, Done, NoSession, Failed };

/* One step of the TLS handshake on `sock`; on the first call (no session
 * yet) opens the session on TLS context `ctx` with the server's name and
 * sets the handshake's time limit callback. Pending: a read or write must
 * come first (the socket is watched for the write). `*rc`: the handshake's
 * code on Failed. */
Handshake handshakeStep(ssl_session_handle *session, int ctx, const char *host, int sock,
                        zv_ssl_handshake_timeout_cb timeLimit, void *arg, int *rc);

/* Sends the TLS close notice, if a session is open. */
void closeNotice(ssl_session_handle *session);

/* Frees the TLS session, if any, and clears it. */
void releaseSession(ssl_session_handle *session);

enum class Read { Data, WouldBlock, Ended, Error };

/* Reads up to `want` bytes through the session when there is one, else from
 * the socket. Data: `*n` bytes read. Ended: the peer's end of the stream (or
 * its close notice). */
Read read(ssl_session_handle *session, int sock, void *buffer, int want, int *n);

/* Writes through the session when there is one, else to the socket: what the
 * session's or the engine's write returns. */
int write(ssl_session_handle *session, int sock, const void *data, int len);

} // namespace clientconn
