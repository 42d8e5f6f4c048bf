/* What this system adds to the stack's BSD socket layer: queries of a
 * socket's state for the socket engines and the application image, and
 * error numbers in Linux numbering. Sockets are numbered 1 to 15. */
#ifndef SOCKETS_EXT_H
#define SOCKETS_EXT_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

struct netif;

/* TCP retransmission settings (read at each use). */
extern int zorv_lwip_tcp_max_rtx;
extern int zorv_lwip_tcp_syn_max_rtx;
extern int zorv_lwip_tcp_rto_init;
int zorvl_get_lwip_tcp_rto_init(void);

/* Bytes a receive would return now (queued data and the unread rest of
 * the last partial read); 0 with errno EBADF for no such socket. */
int32_t lwip_getRecvAvailSize(int nSocket);
/* The receive-buffer limit; 0 with errno EBADF for no such socket. */
int32_t lwip_getRecvBufSize(int nSocket);
struct netif *lwip_getDefaultNetif(void);
/* The calling thread's errno, as it is and in Linux numbering. */
uint16_t lwip_get_soc_errno(void);
uint16_t lwip_get_socket_errno(void);
/* The Linux number of one of this C library's errno values. */
int lwip_errno_to_linux(int err);

/* TCP: bytes the peer acknowledged since the connection was made; other
 * types 0. -1 with EBADF for a number outside 1..15, 0 with EBADF for a
 * socket without a connection. */
int32_t lwip_getAckedSize(int nSocket);
/* Bytes handed to TCP by write requests since the connection was made
 * (datagram sockets: 0); errors as lwip_getAckedSize. */
int32_t lwip_getSentSize(int nSocket);
/* The TCP state (CLOSED 0 .. TIME_WAIT 10); -1 for other sockets, sockets
 * without a connection and invalid numbers (EBADF). */
int32_t lwip_getTcpState(int nSocket);
/* The last error of socket s's calls (0 after a success); EINVAL for an
 * invalid number, ENOTCONN for a socket without a connection. */
int lwip_get_error(int s);

/* Select wake-up: the head of the pending select waiters (struct
 * lwip_select_cb). A waiter whose zorv_b the socket engine set to
 * LWIP_SELECT_RELEASED before signalling its semaphore returns 0 from
 * select, as after a time-out, and its mark is cleared. */
#define LWIP_SELECT_RELEASED 8
void *zorv_get_select_cb_list(void);
/* The socket engine's release, for the waiters of `thread` (an
 * osiThread_t pointer): marks and signals each; the number released. */
int lwip_select_release_thread(unsigned int thread);

/* The address `addr` went away with its interface: every datagram socket
 * bound to it finds an empty datagram from no address (port 0), which
 * wakes a blocked read and select. Takes the core lock. */
struct ip_addr;
void lwip_socket_wake_readers_of(const struct ip_addr *addr);

struct netconn;
void lwip_socket_track_counts(int s, struct netconn *conn);

OSI_EXTERN_C_END

#endif
