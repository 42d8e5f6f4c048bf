/* lwIP options of this firmware.
 *
 * The stack runs without a thread of its own: every caller takes the core
 * lock and runs the stack in its own context; timers, interface changes
 * and downlink input run on the "net" thread, whose replacement of the
 * library's tcpip.c and timeouts.c lives in components/net. */
#ifndef LWIPOPTS_H
#define LWIPOPTS_H

/* ---- OS and locking ---- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 1
#define LWIP_TIMERS 1
#define LWIP_TIMERS_CUSTOM 1 /* one sorted list on "net" (components/net) */
#define LWIP_NETCONN_SEM_PER_THREAD 0
#define TCPIP_MBOX_SIZE 64
#define DEFAULT_RAW_RECVMBOX_SIZE 16
#define DEFAULT_UDP_RECVMBOX_SIZE 16
#define DEFAULT_TCP_RECVMBOX_SIZE 256
#define DEFAULT_ACCEPTMBOX_SIZE 8

#ifdef __cplusplus
extern "C" {
#endif
/* The core lock is the recursive kernel mutex `lock_tcpip_core`. */
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()

/* ---- memory: everything comes from the firmware heap ----
 * through a small cache of the blocks the packets churn (port/mem_cache.cpp). */
#define MEM_LIBC_MALLOC 1
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *lwip_port_malloc(size_t size);
void lwip_port_free(void *ptr);
#ifdef __cplusplus
}
#endif
#define mem_clib_malloc lwip_port_malloc
#define mem_clib_free lwip_port_free
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 4
#define MEMP_NUM_NETCONN 15 /* the socket table: sockets 1 to 15 */
#define MEMP_NUM_TCP_PCB 32
#define MEMP_NUM_UDP_PCB 16
#define MEMP_NUM_RAW_PCB 8
#define MEMP_NUM_TCPIP_MSG_API 64
#define PBUF_POOL_SIZE 64
#define PBUF_POOL_BUFSIZE 1536

/* ---- protocols ---- */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
/* Names are resolved per context by components/net's own resolver
 * (net_dns.h, net_netdb.h): the library's single resolver and its netdb
 * calls are not built. */
#define LWIP_DNS 0
#define LWIP_DHCP 1
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_AUTOCONFIG 1
/* The network assigns the interface identifier: addresses are preferred
 * without duplicate detection. Larger router and prefix lists. */
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define ND6_RTR_SOLICITATION_INTERVAL 3000 /* every third second */
#define LWIP_ND6_NUM_ROUTERS 14
#define LWIP_ND6_NUM_PREFIXES 14
#define LWIP_ND6_NUM_NEIGHBORS 10
#define LWIP_ND6_NUM_DESTINATIONS 10
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_FRAG 1
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IGMP 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_EXT_STATUS_CALLBACK 1 /* address states for event 865 */
#define LWIP_NUM_NETIF_CLIENT_DATA 1 /* the packet-data interface record */
/* PPP dial-up server over a data-mode channel (components/ppp): the host
 * dials, we listen; no authentication is asked of it, no compression. The
 * PPP layer runs under the core lock like the rest of the stack, so its
 * thread-switching API is not built. */
#define PPP_SUPPORT 1
#define PPPOS_SUPPORT 1
#define PPP_SERVER 1
#define PPP_NOTIFY_PHASE 1
#define PPP_IPV6_SUPPORT 1
/* The context's DNS servers offered in IPCP (patches/0008-ppp-ipcp-dns-options.patch). */
#define PPP_IPCP_DNS 1
#define LWIP_PPP_API 0
#define PPP_INPROC_IRQ_SAFE 0
#define PAP_SUPPORT 0
#define CHAP_SUPPORT 0
#define MSCHAP_SUPPORT 0
#define EAP_SUPPORT 0
#define VJ_SUPPORT 0
#define PPP_NUM_TIMEOUTS_PER_PCB 6
#define MEMP_NUM_PPP_PCB 4

/* The source address picks the interface when several contexts are up. */
#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
struct netif *ip4_src_route(const struct ip4_addr *src, const struct ip4_addr *dst);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) ip4_src_route((src), (dest))

/* Every event of a socket's connection also reaches the event-style socket
 * API (components/net; patches/0002-socket-event-hook.patch). */
#ifdef __cplusplus
extern "C" {
#endif
struct netconn;
void lwip_socket_event_hook(int s, struct netconn *conn, int evt, unsigned len);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_SOCKET_EVENT(s, conn, evt, len) lwip_socket_event_hook((s), (conn), (int)(evt), (len))

/* The error of every socket call, kept per socket for lwip_get_error()
 * (patches/0004-socket-errno-hook.patch). */
#ifdef __cplusplus
extern "C" {
#endif
void lwip_socket_errno_hook(struct netconn *conn, int err);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_SOCKET_ERRNO(conn, err) lwip_socket_errno_hook((conn), (err))

/* A select waiter records its thread, and a waiter the socket engine marked
 * returns as after a time-out (patches/0005-select-wakeup-mark.patch,
 * components/net/src/sockets_ext.cpp). */
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
struct lwip_select_cb;
void lwip_select_waiter_hook(struct lwip_select_cb *select_cb);
void zorv_lwip_waitres_check(struct lwip_select_cb *select_cb, uint32_t *waitres);
#ifdef __cplusplus
}
#endif
/* Each close-with-linger decision is logged (patches/0006-close-linger-rules.patch,
 * components/net/src/sockets_ext.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
void lwip_close_linger_log(int state, int linger, int unsent, int unacked, int waits, int finished);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_TCP_CLOSE_LINGER(state, linger, unsent, unacked, waits, finished) \
    lwip_close_linger_log((state), (linger), (unsent), (unacked), (waits), (finished))

/* Connections reaching ESTABLISHED (1) and FINs received (2) reach the
 * data-event observer (patches/0007-tcp-connection-data-events.patch,
 * components/net/src/ip_input_hooks.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
struct tcp_pcb;
void lwip_tcp_conn_event_hook(struct tcp_pcb *pcb, int event);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_TCP_CONN_EVENT(pcb, event) lwip_tcp_conn_event_hook((pcb), (event))

#define LWIP_HOOK_SELECT_WAITER(cb) lwip_select_waiter_hook(cb)
#define LWIP_HOOK_SELECT_WAITRES(cb, waitres) zorv_lwip_waitres_check((cb), (waitres))

/* Before IP input: echo replies become events of the raw socket whose
 * number the request carried, ICMPv6 echo requests to a group go
 * unanswered, and the data-event observer sees each packet
 * (components/net/src/ip_input_hooks.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
struct pbuf;
int lwip_ip4_input_hook(struct pbuf *p, struct netif *inp);
int lwip_ip6_input_hook(struct pbuf *p, struct netif *inp);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_IP4_INPUT(p, inp) lwip_ip4_input_hook((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp) lwip_ip6_input_hook((p), (inp))

/* ---- TCP ---- */
/* Segments of 536 bytes whatever the interface's MTU (radio links and the
 * networks behind them fragment less that way), a 10880-byte send buffer
 * and a 131920-byte receive window with window scaling (the first
 * advertised window is 65535). A connection is dropped after five
 * retransmissions; a connection attempt after five SYN retransmissions,
 * which lwIP sends every initial time-out (3 s) without backing off. */
#define TCP_MSS 536
#define TCP_TTL 255
#define TCP_SND_BUF 10880
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 2
#define TCP_WND 131920
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* Read at each use: the socket layer's settings (sockets_ext.h). */
#ifdef __cplusplus
extern "C" {
#endif
extern int zorv_lwip_tcp_max_rtx;
extern int zorv_lwip_tcp_syn_max_rtx;
int zorvl_get_lwip_tcp_rto_init(void);
#ifdef __cplusplus
}
#endif
#define TCP_MAXRTX zorv_lwip_tcp_max_rtx
#define TCP_SYNMAXRTX zorv_lwip_tcp_syn_max_rtx
/* The retransmission time-out stays at its initial value (3 s) and only
 * doubles per retransmission: 3, 6, 12, 24, 48 s. Round trips on a radio
 * bearer jump by seconds; a time-out learnt from fast samples would fire
 * early (patches/0003-tcp-fixed-rto.patch). In slow-timer ticks. */
#define LWIP_TCP_FIXED_RTO (zorvl_get_lwip_tcp_rto_init() / TCP_SLOW_INTERVAL)
/* Initial sequence numbers: random, and remembered so that a socket's
 * sent and acknowledged byte counts can be read from its connection
 * (components/net/src/sockets_ext.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
struct ip_addr;
unsigned int lwip_tcp_isn_hook(const struct ip_addr *local_ip, unsigned short local_port,
                               const struct ip_addr *remote_ip, unsigned short remote_port);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_TCP_ISN(lip, lport, rip, rport) lwip_tcp_isn_hook((lip), (lport), (rip), (rport))
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_KEEPALIVE 1
#define SO_REUSE 1

/* ---- APIs ---- */
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
#define LWIP_SOCKET_OFFSET 1 /* socket numbers start at 1: 0 is never a socket */
#define LWIP_SOCKET_MAX_MEMBERSHIPS 15
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVBUF 1
#define LWIP_SO_LINGER 1 /* SO_LINGER: a close may wait for, or drop, unacknowledged data */
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 1
#define LWIP_NETIF_API 0
#define LWIP_STATS 0

/* ---- checks ----
 * Every checksum stays: peers check what is sent, and the stack drops what
 * arrives damaged. The sum itself is the port's (port/chksum.cpp): 32-bit
 * words with the carry added back at once, the same result in fewer steps
 * than the library's routines. The library's third one stays built beside
 * it, as the reference the port's is tested against. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned short lwip_port_chksum(const void *dataptr, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_CHKSUM lwip_port_chksum
#define LWIP_CHKSUM_ALGORITHM 3
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_CHECK_UDP 1

#endif
