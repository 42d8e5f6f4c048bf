/* Additions to the stack's socket layer (sockets_ext.h). */
#include "sockets_ext.h"

#include <errno.h>
#include <stddef.h>

#include "lwip/api.h"
#include "lwip/netbuf.h"
#include "lwip/netif.h"
extern "C" {
#include "lwip/priv/sockets_priv.h" /* a C header without its own linkage block */
}
#include "lwip/priv/tcp_priv.h"
#include "lwip/sockets.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "osi_api.h"

int zorv_lwip_tcp_max_rtx = 5;
int zorv_lwip_tcp_syn_max_rtx = 5;
int zorv_lwip_tcp_rto_init = 3000;

namespace {

/* Numbers of the chip's C library (newlib) that differ in Linux. The host
 * build's C library numbers as Linux does, so nothing changes there. */
struct ErrnoRange {
    int first, last, delta;
};
constexpr ErrnoRange kRanges[] = {{35, 44, 7}, {50, 55, 2}, {80, 87, -4}};
struct ErrnoPair {
    int from, to;
};
constexpr ErrnoPair kPairs[] = {
    {45, 35},  {46, 37},  {56, 35},  {57, 59},  {74, 72},  {76, 73},  {77, 74},  {79, 75},  {88, 38},  {90, 39},
    {91, 36},  {92, 40},  {106, 97}, {107, 91}, {108, 88}, {109, 92}, {110, 108}, {112, 98}, {113, 103}, {114, 101},
    {115, 100}, {116, 110}, {117, 112}, {118, 113}, {119, 115}, {120, 114}, {121, 89}, {122, 90}, {123, 93},
    {124, 94}, {125, 99}, {126, 102}, {127, 106}, {128, 107}, {129, 109}, {131, 87}, {132, 122}, {133, 116},
    {135, 123}, {138, 84}, {139, 75}, {143, 86},
};

constexpr int kSockets = MEMP_NUM_NETCONN; /* numbers 1..15 */

int socket_errno[kSockets];

/* The sequence number of the first data byte of recent connections, by
 * their ends: the byte counts of a connection are read from its sequence
 * numbers. */
struct IssRow {
    ip_addr_t local, remote;
    u16_t localPort, remotePort;
    u32_t iss;
    bool used;
};
IssRow gIss[MEMP_NUM_TCP_PCB];
unsigned gIssNext;

/* What a socket's connection counted, kept when the connection goes. */
struct Counts {
    struct netconn *conn;
    u32_t sent, acked;
};
Counts gCounts[kSockets];

bool issOf(const struct tcp_pcb *pcb, u32_t *iss)
{
    for (const IssRow &r : gIss) {
        if (r.used && r.localPort == pcb->local_port && r.remotePort == pcb->remote_port &&
            ip_addr_cmp(&r.local, &pcb->local_ip) && ip_addr_cmp(&r.remote, &pcb->remote_ip)) {
            *iss = r.iss;
            return true;
        }
    }
    return false;
}

bool finQueued(const struct tcp_pcb *pcb)
{
    return pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2 || pcb->state == CLOSING ||
           pcb->state == TIME_WAIT || pcb->state == LAST_ACK;
}

/* Under the core lock: the socket's connection, or NULL. */
struct netconn *connOf(int s)
{
    if (s < LWIP_SOCKET_OFFSET || s >= LWIP_SOCKET_OFFSET + kSockets)
        return nullptr;
    struct lwip_sock *sock = lwip_socket_dbg_get_socket(s);
    return sock != nullptr ? sock->conn : nullptr;
}

/* Under the core lock: brings the counts of socket s up to date. */
Counts &countsOf(int s, struct netconn *conn)
{
    Counts &c = gCounts[s - LWIP_SOCKET_OFFSET];
    if (c.conn != conn)
        c = Counts{conn, 0, 0};
    if (NETCONNTYPE_GROUP(netconn_type(conn)) != NETCONN_TCP || conn->pcb.tcp == nullptr)
        return c;
    const struct tcp_pcb *pcb = conn->pcb.tcp;
    u32_t iss;
    if (pcb->state < ESTABLISHED || pcb->state == LISTEN || !issOf(pcb, &iss))
        return c;
    /* Bytes buffered into TCP, and acknowledged, after the SYN and before
     * the FIN. */
    const u32_t sent = pcb->snd_lbb - iss - (finQueued(pcb) ? 1 : 0);
    u32_t acked = pcb->lastack - iss;
    if (acked > sent)
        acked = sent; /* the FIN's own acknowledgement */
    c.sent = sent;
    c.acked = acked;
    return c;
}

} // namespace

extern "C" {

unsigned int lwip_tcp_isn_hook(const struct ip_addr *local_ip, unsigned short local_port,
                               const struct ip_addr *remote_ip, unsigned short remote_port)
{
    /* Unpredictable, so that no one off the path can guess a connection's
     * sequence space. */
    const u32_t iss = LWIP_RAND();
    /* The stack asks for the block's own addresses: the block is known. An
     * actively opened connection sends its SYN at iss - 1 and its data from
     * iss; a passively opened one its SYN-ACK at iss, data from iss + 1. */
    static_assert(offsetof(struct tcp_pcb, local_ip) == 0, "local_ip heads the block");
    const auto *pcb = reinterpret_cast<const struct tcp_pcb *>(local_ip);
    const u32_t firstData = pcb->state == SYN_RCVD ? iss + 1 : iss;
    IssRow &r = gIss[gIssNext++ % MEMP_NUM_TCP_PCB];
    r = IssRow{*local_ip, *remote_ip, local_port, remote_port, firstData, true};
    return iss;
}

void lwip_select_waiter_hook(struct lwip_select_cb *select_cb)
{
    select_cb->zorv_a = unsigned(uintptr_t(osiThreadCurrent()));
    select_cb->zorv_b = 0;
}

void zorv_lwip_waitres_check(struct lwip_select_cb *select_cb, uint32_t *waitres)
{
    /* The mark was written before the semaphore was signalled; the core
     * lock orders it against this read. */
    LOCK_TCPIP_CORE();
    if (select_cb->zorv_b == LWIP_SELECT_RELEASED) {
        select_cb->zorv_b = 0;
        *waitres = SYS_ARCH_TIMEOUT;
    }
    UNLOCK_TCPIP_CORE();
}

int lwip_select_release_thread(unsigned int thread)
{
    int released = 0;
    LOCK_TCPIP_CORE();
    for (auto *cb = static_cast<lwip_select_cb *>(zorv_get_select_cb_list()); cb != nullptr; cb = cb->next) {
        if (cb->zorv_a != thread || cb->zorv_b == LWIP_SELECT_RELEASED)
            continue;
        cb->zorv_b = LWIP_SELECT_RELEASED;
        if (!cb->sem_signalled) {
            cb->sem_signalled = 1;
            sys_sem_signal(SELECT_SEM_PTR(cb->sem));
        }
        released++;
    }
    UNLOCK_TCPIP_CORE();
    return released;
}

void lwip_close_linger_log(int state, int linger, int unsent, int unacked, int waits, int finished)
{
    OSI_LOGI("tcp close: state %d, linger %d, unsent %d, unacked %d, %s, %s", state, linger, unsent, unacked,
             waits ? "waits" : "no wait", finished ? "finished" : "in progress");
}

void lwip_socket_wake_readers_of(const ip_addr_t *addr)
{
    if (addr == nullptr || ip_addr_isany(addr))
        return;
    LOCK_TCPIP_CORE();
    for (int s = LWIP_SOCKET_OFFSET; s < LWIP_SOCKET_OFFSET + kSockets; s++) {
        struct netconn *conn = connOf(s);
        if (conn == nullptr || NETCONNTYPE_GROUP(conn->type) != NETCONN_UDP || conn->pcb.udp == nullptr ||
            !ip_addr_cmp_zoneless(&conn->pcb.udp->local_ip, addr) || !sys_mbox_valid(&conn->recvmbox))
            continue;
        /* An empty datagram from no address: what a read finds when its
         * bearer is gone (the library has no "closed" message for datagram
         * connections). The socket stays bound. */
        struct netbuf *buf = netbuf_new();
        if (buf == nullptr)
            continue;
        if (netbuf_alloc(buf, 0) == nullptr && buf->p == nullptr) {
            netbuf_delete(buf);
            continue;
        }
        ip_addr_set_zero(&buf->addr);
        buf->port = 0;
        if (sys_mbox_trypost(&conn->recvmbox, buf) != ERR_OK) {
            netbuf_delete(buf);
            continue;
        }
        if (conn->callback != nullptr)
            conn->callback(conn, NETCONN_EVT_RCVPLUS, 0);
    }
    UNLOCK_TCPIP_CORE();
}

void lwip_socket_errno_hook(struct netconn *conn, int err)
{
    if (conn != nullptr && conn->socket >= LWIP_SOCKET_OFFSET && conn->socket < LWIP_SOCKET_OFFSET + kSockets)
        socket_errno[conn->socket - LWIP_SOCKET_OFFSET] = err;
}

int lwip_get_error(int s)
{
    if (s < LWIP_SOCKET_OFFSET || s >= LWIP_SOCKET_OFFSET + kSockets)
        return EINVAL;
    LOCK_TCPIP_CORE();
    struct netconn *conn = connOf(s);
    const int err = conn != nullptr ? socket_errno[s - LWIP_SOCKET_OFFSET] : ENOTCONN;
    UNLOCK_TCPIP_CORE();
    return err;
}

int32_t lwip_getSentSize(int nSocket)
{
    if (nSocket < LWIP_SOCKET_OFFSET || nSocket >= LWIP_SOCKET_OFFSET + kSockets) {
        errno = EBADF;
        return -1;
    }
    LOCK_TCPIP_CORE();
    struct netconn *conn = connOf(nSocket);
    const int32_t n = conn != nullptr ? int32_t(countsOf(nSocket, conn).sent) : 0;
    UNLOCK_TCPIP_CORE();
    if (conn == nullptr)
        errno = EBADF;
    return n;
}

int32_t lwip_getAckedSize(int nSocket)
{
    if (nSocket < LWIP_SOCKET_OFFSET || nSocket >= LWIP_SOCKET_OFFSET + kSockets) {
        errno = EBADF;
        return -1;
    }
    LOCK_TCPIP_CORE();
    struct netconn *conn = connOf(nSocket);
    int32_t n = 0;
    if (conn != nullptr && NETCONNTYPE_GROUP(netconn_type(conn)) == NETCONN_TCP)
        n = int32_t(countsOf(nSocket, conn).acked);
    UNLOCK_TCPIP_CORE();
    if (conn == nullptr)
        errno = EBADF;
    return n;
}

int32_t lwip_getTcpState(int nSocket)
{
    if (nSocket < LWIP_SOCKET_OFFSET || nSocket >= LWIP_SOCKET_OFFSET + kSockets) {
        errno = EBADF;
        return -1;
    }
    LOCK_TCPIP_CORE();
    struct netconn *conn = connOf(nSocket);
    int32_t state = -1;
    if (conn != nullptr && NETCONNTYPE_GROUP(netconn_type(conn)) == NETCONN_TCP && conn->pcb.tcp != nullptr)
        state = int32_t(conn->pcb.tcp->state);
    UNLOCK_TCPIP_CORE();
    return state;
}

/* Keeps a socket's counts while its connection lives (called from the
 * socket event hook), so that they outlast the connection. */
void lwip_socket_track_counts(int s, struct netconn *conn)
{
    if (conn != nullptr && s >= LWIP_SOCKET_OFFSET && s < LWIP_SOCKET_OFFSET + kSockets)
        countsOf(s, conn);
}

int zorvl_get_lwip_tcp_rto_init(void) { return zorv_lwip_tcp_rto_init; }

int lwip_errno_to_linux(int err)
{
    for (const ErrnoRange &r : kRanges) {
        if (err >= r.first && err <= r.last)
            return err + r.delta;
    }
    for (const ErrnoPair &p : kPairs) {
        if (err == p.from)
            return p.to;
    }
    return err;
}

int32_t lwip_getRecvAvailSize(int nSocket)
{
    int avail = 0;
    if (lwip_ioctl(nSocket, FIONREAD, &avail) != 0) {
        errno = EBADF;
        return 0;
    }
    return avail;
}

int32_t lwip_getRecvBufSize(int nSocket)
{
    int size = 0;
    socklen_t len = sizeof size;
    if (lwip_getsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        errno = EBADF;
        return 0;
    }
    return size;
}

struct netif *lwip_getDefaultNetif(void) { return netif_default; }

uint16_t lwip_get_soc_errno(void) { return uint16_t(errno); }

uint16_t lwip_get_socket_errno(void)
{
#ifdef _NEWLIB_VERSION
    return uint16_t(lwip_errno_to_linux(errno));
#else
    return uint16_t(errno);
#endif
}

} // extern "C"
