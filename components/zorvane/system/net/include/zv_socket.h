/* The socket engine of the network clients: non-blocking sockets bound to
 * one packet-data context of one SIM, name resolution on connect through the
 * context's resolver, and one monitor thread "ZsockMonit" that watches every
 * engine socket with select and reports readiness through the socket's
 * callback. A watch is one-shot: the monitor removes it when it reports, the
 * data calls arm it again. Calls return 0 (or a count) or -1, the reason
 * kept per socket (zv_socket_get_last_errno). */
#ifndef ZV_SOCKET_H
#define ZV_SOCKET_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SOCKET_STATE_CREATED = 1,
    ZV_SOCKET_STATE_RESOLVING = 2,
    ZV_SOCKET_STATE_CONNECTING = 3,
    ZV_SOCKET_STATE_CONNECTED = 4,
    ZV_SOCKET_STATE_CLOSING = 6,
} zv_socket_state_e;

typedef enum {
    ZV_SOCKET_EVENT_CONNECT = 1,
    ZV_SOCKET_EVENT_READ = 2,
    ZV_SOCKET_EVENT_WRITE = 4,
    ZV_SOCKET_EVENT_CLOSE = 16,
} zv_socket_event_e;

#define ZV_SOCKET_MASK_READ 0x02
#define ZV_SOCKET_MASK_WRITE 0x04
#define ZV_SOCKET_MASK_CONN 0x10

typedef enum {
    ZV_SOCKET_OK = 0,
    ZV_SOCKET_ERR_NOMEM = -1,
    ZV_SOCKET_ERR_WOULDBLOCK = -2,
    ZV_SOCKET_ERR_PARAM = -3,
    ZV_SOCKET_ERR_DNS = -4,
    ZV_SOCKET_ERR_STATE = -5,
    ZV_SOCKET_ERR_CLOSED = -6,
    ZV_SOCKET_ERR_SOCKET = -7,
} zv_socket_err_e;

typedef enum {
    ZV_SOCKET_OPT_LINGER = 1,
    ZV_SOCKET_OPT_RECV_AVAIL = 2,
    ZV_SOCKET_OPT_ACKED = 3,
    ZV_SOCKET_OPT_REUSEADDR = 4,
    ZV_SOCKET_OPT_TTL = 5,
    ZV_SOCKET_OPT_KEEPALIVE = 6,
    ZV_SOCKET_OPT_KEEPIDLE = 7,
    ZV_SOCKET_OPT_KEEPINTVL = 8,
    ZV_SOCKET_OPT_KEEPCNT = 9,
} zv_socket_opt_e;

typedef struct {
    int on_off;
    int linger_val; /* seconds */
} ZvSocket_linger_t;

/* cb(socket handle, event, code): CONNECT with 0, -4 (not resolved) or -7
 * (failed); READ and WRITE with 0; CLOSE with the TCP state (TCP) or 0.
 * Runs on the monitor thread or on the thread that connected (a resolver's
 * answer); it must not block. */
typedef void (*zv_socket_event_cb)(int sock, int event, int code);

void zv_socket_engine_start(void);
/* A handle, or 0 (the reason in zv_socket_get_last_errno(0)). */
int zv_socket_create(int cid, int sim_id, int family, int type, int protocol);
int zv_socket_bind(int sock, const char *local_addr, int port);
int zv_socket_select(int sock, int event_mask, zv_socket_event_cb func);
int zv_socket_connect(int sock, const char *host, int port);
int zv_socket_read(int sock, void *data, int sz);
int zv_socket_read_ex(int sock, void *data, int sz, int no_add_monitor);
int zv_socket_send(int sock, const void *data, int sz);
/* One datagram to / from an address given as text (at most 255
 * characters written, the caller's buffer holds 256). */
int zv_socket_sendto(int sock, const char *remote_addr, int remote_port, const void *data, int sz);
int zv_socket_recvfrom(int sock, char *remote_addr, int *remote_port, void *data, int sz);
int zv_socket_shutdown(int sock, int how);
int zv_socket_close(int sock);
int zv_socket_set_opt(int sock, int opt, void *value);
int zv_socket_get_opt(int sock, int opt, void *value);
int zv_socket_get_last_errno(int sock);
int zv_socket_get_fd(int sock);
int zv_socket_get_hndl(int socket_fd);
/* The peer of stack socket `socket_fd` (a descriptor, not a handle): its
 * port and address words in host order (one for IPv4, four for IPv6); 0 or
 * -3. The TLS layer keys its session cache with it. */
int zv_socket_get_peername(int socket_fd, uint32_t remote_addr[4], int *remote_port);
int zv_socket_get_connect_num(int nSim);
void zv_socket_add_monitor_ex(int sock, int monitor_evt);

/* Wakes the select a thread runs (the monitor's, after its watch sets
 * changed): only the trigger "select" is known; 0, or -1. */
int zorv_lwip_function_1(const char *name, unsigned int threadid);

OSI_EXTERN_C_END

#endif
