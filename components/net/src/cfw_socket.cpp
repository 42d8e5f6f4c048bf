/* The event-style socket API (cfw_socket.h) over the stack's sockets. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'E', 'T', 'S')

#include "cfw_socket.h"

#include <errno.h>
#include <stdlib.h>

#include "lwip/api.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "sockets_ext.h"

namespace {

// Rows are indexed by the socket number itself, so row 0 stays empty: rowOf refuses numbers below
// 1 and from 16 up.
constexpr int kRows = 16; /* row n for socket n, 1..15 */
constexpr int kEchoesKept = 4; /* echo requests remembered per socket */
constexpr uint8_t kEchoRequest = 8, kEcho6Request = 128;

/* An echo request a raw socket sent: its replies come from `peer` with
 * `id`. */
struct EchoSent {
    ip_addr_t peer;
    uint16_t id;
    bool used;
};

// What one event-style socket needs to reach its owner. CFW_TcpipSocketEX fills the row,
// CFW_TcpipSocketClose clears it, and in between the stack's event hook and the calls below change
// it. Each access goes through the core lock, since the hook runs in whatever thread drives the
// stack.
struct SocketRow {
    int socket_used; /* the socket number while in use, else 0 */
    socket_status_t status;
    uint32_t userParam;
    osiThread_t *taskHandle;
    osiCallback_t func;
    osiNotify_t *dataIND_notify;
    bool failed; /* an error was reported: the closing events it drags along are not news */
    bool ownerClosing; /* the owner's close is under way: it gets 1002, nothing else */
    EchoSent echoes[kEchoesKept]; /* the latest echo requests, oldest overwritten */
    uint8_t nextEcho;
};

SocketRow cfw_socket_map[kRows];

// Gives null for a number out of range and for a socket that was not made by CFW_TcpipSocketEX, so
// events of such sockets end here. The pointer holds only while the core lock is held: a close on
// another thread may clear the row afterwards.
SocketRow *rowOf(int s)
{
    if (s <= 0 || s >= kRows || cfw_socket_map[s].socket_used != s)
        return nullptr;
    return &cfw_socket_map[s];
}

// A heap copy of the event, because the callback runs later on the owner's thread, when the
// sender's stack frame is gone. runCallback frees it after the call, so a callback must not keep
// the event pointer.
struct CallbackRecord {
    osiCallback_t func;
    osiEvent_t event;
};

void runCallback(void *ctx)
{
    auto *rec = static_cast<CallbackRecord *>(ctx);
    rec->func(&rec->event);
    free(rec);
}

/* To the owner: its queue, or its callback run on its thread. */
void deliver(const SocketRow &row, uint32_t id, int socket, uint32_t value)
{
    // After the id come the socket number, the event's value and the user parameter given when the
    // socket was made.
    osiEvent_t ev = {id, uint32_t(socket), value, row.userParam};
    if (row.func == nullptr) {
        // No waiting for room: the stack's hook calls this with the core lock held, and a full
        // owner queue would otherwise hold up the whole stack. The event is dropped with a warning
        // instead.
        if (!osiEventTrySend(row.taskHandle, &ev, 0))
            OSI_LOGW("socket %d: event %u lost, owner queue full", socket, unsigned(id));
        return;
    }
    auto *rec = static_cast<CallbackRecord *>(malloc(sizeof(CallbackRecord)));
    if (rec == nullptr) {
        OSI_LOGW("socket %d: event %u lost, no memory", socket, unsigned(id));
        return;
    }
    rec->func = row.func;
    rec->event = ev;
    // Once accepted, the record belongs to runCallback, which frees it; when refused it is still
    // ours to free.
    if (!osiThreadCallback(row.taskHandle, runCallback, rec)) {
        free(rec);
        OSI_LOGW("socket %d: event %u lost, owner refused", socket, unsigned(id));
    }
}

/* On the owner thread: how much waits now. Arrivals before it runs come
 * together in one event. */
void dataArrivalCheck(void *ctx)
{
    // The context is the socket number and not a row pointer, so a notification that runs after
    // the close finds no row and does nothing.
    const int s = int(reinterpret_cast<intptr_t>(ctx));
    LOCK_TCPIP_CORE();
    SocketRow *row = rowOf(s);
    // Copied under the lock, because the row may be cleared as soon as the lock is released. After
    // that the pointer is only compared with null, and the event is built from the copy.
    SocketRow copy = row != nullptr ? *row : SocketRow{};
    UNLOCK_TCPIP_CORE();
    if (row == nullptr)
        return;
    // Measured now and not summed from the arrivals: three segments of 100 bytes that came before
    // this ran give one event with 300. If the owner has read them in the meantime the result is 0
    // and no event is sent.
    const int32_t avail = lwip_getRecvAvailSize(s);
    if (avail <= 0)
        return;
    deliver(copy, EV_CFW_TCPIP_REV_DATA_IND, s, uint32_t(avail));
}

bool isListening(struct netconn *conn) { return conn->state == NETCONN_LISTEN; }

} // namespace

extern "C" {

/* Under the core lock, for every event of a socket's connection. */
void lwip_socket_event_hook(int s, struct netconn *conn, int evt, unsigned len)
{
    // Comes before the early returns, so that sockets without a row here are counted too.
    lwip_socket_track_counts(s, conn);
    SocketRow *row = rowOf(s);
    if (row == nullptr || conn == nullptr || row->ownerClosing)
        return;
    const bool tcp = NETCONNTYPE_GROUP(netconn_type(conn)) == NETCONN_TCP;
    switch (evt) {
    case NETCONN_EVT_RCVPLUS:
        if (tcp && isListening(conn)) {
            // On a listening connection this event means that a new connection waits to be
            // accepted, not that data came.
            deliver(*row, EV_CFW_TCPIP_ACCEPT_IND, s, 0);
        } else if (len > 0 || !tcp) {
            // A datagram may be empty and still counts as an arrival; on TCP a length of 0 stands
            // for the end of the stream and goes to the next branch. The notification leaves the
            // byte count to dataArrivalCheck on the owner's thread.
            osiNotifyTrigger(row->dataIND_notify);
        } else if (!row->failed && row->status != CFW_SOCKET_CLOSING && row->status != CFW_SOCKET_COLSED) {
            /* The peer closed: what it sent before still waits to be read. */
            osiNotifyTrigger(row->dataIND_notify);
            // The status change makes this event come once: a further zero-length arrival finds
            // CLOSING and is ignored.
            row->status = CFW_SOCKET_CLOSING;
            deliver(*row, EV_CFW_TCPIP_CLOSE_IND, s, uint32_t(int32_t(conn->pending_err)));
        }
        break;
    case NETCONN_EVT_SENDPLUS:
        if (row->failed)
            break;
        // TCP reports a finished connection set-up as room to send. Only the CONNECTING status
        // tells it from later send reports, so CFW_TcpipSocketConnect must have set that status
        // beforehand.
        if (tcp && row->status == CFW_SOCKET_CONNECTING) {
            row->status = CFW_SOCKET_CONNECTED;
            deliver(*row, EV_CFW_TCPIP_SOCKET_CONNECT_RSP, s, 0);
        } else if (len > 0) {
            deliver(*row, EV_CFW_TCPIP_SOCKET_SEND_RSP, s, len);
        }
        break;
    case NETCONN_EVT_ERROR:
        // The first error is the one reported. From then on the flag also silences send reports
        // and the end of stream, while data that still arrives goes on triggering
        // dataArrivalCheck.
        if (!row->failed) {
            row->failed = true;
            deliver(*row, EV_CFW_TCPIP_ERR_IND, s, uint32_t(int32_t(conn->pending_err)));
        }
        break;
    default:
        break;
    }
}

// The calling thread becomes the socket's owner and gets its events, through func when given, else
// in its event queue. Returns the socket number, or a negative value when there is no socket.
SOCKET CFW_TcpipSocketEX(int nDomain, int nType, int nProtocol, osiCallback_t func, uint32_t nUserParam)
{
    const int s = lwip_socket(nDomain, nType, nProtocol);
    if (s < 0)
        return s;
    // The table has no row for such a number, so the socket is given back to the stack.
    if (s >= kRows) {
        lwip_close(s);
        return -1;
    }
    LOCK_TCPIP_CORE();
    SocketRow &row = cfw_socket_map[s];
    if (row.socket_used != 0) {
        UNLOCK_TCPIP_CORE();
        OSI_LOGE("socket %d: row still in use", s);
        osiPanic();
    }
    row = SocketRow{s, CFW_SOCKET_NONE, nUserParam, osiThreadCurrent(), func,
                    osiNotifyCreate(osiThreadCurrent(), dataArrivalCheck, reinterpret_cast<void *>(intptr_t(s))), false,
                    false, {}, 0};
    UNLOCK_TCPIP_CORE();
    int on = 1;
    // Non-blocking from the start: connect then ends with EINPROGRESS and an empty read with
    // EAGAIN. The wrappers below turn these into ordinary results, and the outcome follows as an
    // event.
    lwip_ioctl(s, FIONBIO, &on);
    return s;
}

// Returns 0 when the connection is made or under way, 0xFFFFFFFF with errno set when it failed at
// once. For TCP the result then comes as the connect event, or as an error event.
uint32_t CFW_TcpipSocketConnect(SOCKET nSocket, const void *pName, uint8_t nNameLen)
{
    int type = 0;
    socklen_t len = sizeof type;
    lwip_getsockopt(nSocket, SOL_SOCKET, SO_TYPE, &type, &len);
    LOCK_TCPIP_CORE();
    // Set before the connect call, because the connection may complete before lwip_connect
    // returns, and the hook reports it only when it finds this status.
    if (SocketRow *row = rowOf(nSocket))
        row->status = CFW_SOCKET_CONNECTING;
    UNLOCK_TCPIP_CORE();
    const int rc = lwip_connect(nSocket, static_cast<const struct sockaddr *>(pName), nNameLen);
    // Saved at once, so that nothing called on the way out can replace the error the caller is to
    // see.
    const int err = errno;
    if (rc != 0 && err != EINPROGRESS) {
        /* A connect that failed is reported as failed: the owner gets no
         * "connected" for it. */
        LOCK_TCPIP_CORE();
        if (SocketRow *row = rowOf(nSocket))
            row->status = CFW_SOCKET_NONE;
        UNLOCK_TCPIP_CORE();
        errno = err;
        return 0xFFFFFFFFu;
    }
    if (type != SOCK_STREAM) {
        /* Datagram sockets connect locally, at once. */
        LOCK_TCPIP_CORE();
        if (SocketRow *row = rowOf(nSocket)) {
            row->status = CFW_SOCKET_CONNECTED;
            deliver(*row, EV_CFW_TCPIP_SOCKET_CONNECT_RSP, nSocket, 0);
        }
        UNLOCK_TCPIP_CORE();
    }
    return 0;
}

namespace {

// Each family is accepted only when the given length covers its whole address structure, so a
// short address is refused before its fields are read.
bool toIpAddr(const struct sockaddr *sa, socklen_t len, ip_addr_t *out)
{
    if (sa == nullptr)
        return false;
    if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        ip_addr_set_ip4_u32(out, in->sin_addr.s_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        ip6_addr_t a;
        inet6_addr_to_ip6addr(&a, &in6->sin6_addr);
        ip_addr_copy_from_ip6(*out, a);
        return true;
    }
    return false;
}

/* A raw socket that sent an echo request (to `to`, or to its connected peer
 * when NULL) remembers it: only replies to it become events. */
void noteEchoRequest(SOCKET s, const void *data, size_t size, const struct sockaddr *to, socklen_t toLen)
{
    const auto *m = static_cast<const uint8_t *>(data);
    // An echo header is 8 bytes with the type first. Other payloads may begin with the same byte,
    // so the socket's type is asked next; this cheap test spares most sends that query.
    if (m == nullptr || size < 8 || (m[0] != kEchoRequest && m[0] != kEcho6Request))
        return;
    int type = 0;
    socklen_t len = sizeof type;
    if (lwip_getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_RAW)
        return;
    struct sockaddr_storage peer;
    if (to == nullptr) {
        toLen = sizeof peer;
        // Without a destination the socket must be connected; when it has no peer, nothing is
        // remembered.
        if (lwip_getpeername(s, reinterpret_cast<struct sockaddr *>(&peer), &toLen) != 0)
            return;
        to = reinterpret_cast<const struct sockaddr *>(&peer);
    }
    EchoSent e = {};
    if (!toIpAddr(to, toLen, &e.peer))
        return;
    // The identifier is in network byte order at bytes 4 and 5: 0x12, 0x34 gives 0x1234.
    e.id = uint16_t(m[4] << 8 | m[5]);
    e.used = true;
    LOCK_TCPIP_CORE();
    if (SocketRow *row = rowOf(s)) {
        row->echoes[row->nextEcho] = e;
        // With four slots the index runs 0, 1, 2, 3, 0, so a fifth request replaces the first.
        row->nextEcho = uint8_t((row->nextEcho + 1) % kEchoesKept);
    }
    UNLOCK_TCPIP_CORE();
}

} // namespace

int CFW_TcpipSocketSend(SOCKET nSocket, const void *pData, uint16_t nDataSize, uint32_t nFlags)
{
    const ssize_t n = lwip_send(nSocket, pData, nDataSize, int(nFlags));
    if (n > 0)
        noteEchoRequest(nSocket, pData, nDataSize, nullptr, 0);
    // A full send buffer is not an error: the caller gets 0 and may try again. noteEchoRequest ran
    // only for n above 0, so errno is still the one lwip_send left.
    if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS))
        return 0;
    return int(n);
}

int CFW_TcpipSocketRecv(SOCKET nSocket, void *pData, uint16_t nDataSize, uint32_t nFlags)
{
    const ssize_t n = lwip_recv(nSocket, pData, nDataSize, int(nFlags));
    // 0 means that nothing waits now, but lwip_recv also returns 0 at the end of a TCP stream. The
    // close event is what tells the two apart.
    if (n < 0 && errno == EAGAIN)
        return 0;
    return int(n);
}

uint32_t CFW_TcpipSocketSendto(SOCKET nSocket, const void *pData, uint16_t nDataSize, uint32_t nFlags,
                               const void *to, uint8_t tolen)
{
    const ssize_t n = lwip_sendto(nSocket, pData, nDataSize, int(nFlags), static_cast<const struct sockaddr *>(to),
                                  tolen);
    if (n > 0)
        noteEchoRequest(nSocket, pData, nDataSize, static_cast<const struct sockaddr *>(to), tolen);
    if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS))
        return 0;
    // A failure comes out as 0xFFFFFFFF, since the return type is unsigned.
    return uint32_t(n);
}

uint32_t CFW_TcpipSocketRecvfrom(SOCKET nSocket, void *pMem, int nLen, uint32_t nFlags, void *from, int *fromlen)
{
    // The caller's length is an int, so it passes through a local socklen_t in both directions.
    socklen_t len = fromlen != nullptr ? socklen_t(*fromlen) : 0;
    const ssize_t n = lwip_recvfrom(nSocket, pMem, size_t(nLen), int(nFlags), static_cast<struct sockaddr *>(from),
                                    fromlen != nullptr ? &len : nullptr);
    if (fromlen != nullptr)
        *fromlen = int(len);
    if (n < 0 && errno == EAGAIN)
        return 0;
    return uint32_t(n);
}

uint32_t CFW_TcpipSocketBind(SOCKET nSocket, const void *pName, uint8_t nNameLen)
{
    const int rc = lwip_bind(nSocket, static_cast<const struct sockaddr *>(pName), nNameLen);
    return rc == 0 || errno == EINPROGRESS ? 0 : 0xFFFFFFFFu;
}

bool cfw_socket_echo_awaited(int nsocketId, const struct ip_addr *from, uint16_t id)
{
    LOCK_TCPIP_CORE();
    bool awaited = false;
    if (const SocketRow *row = rowOf(nsocketId); row != nullptr && from != nullptr) {
        // The remembered peer has no IPv6 zone, so zones are left out of the comparison. A match
        // does not use the entry up: a series of requests with one identifier has all its replies
        // accepted while the entry lasts.
        for (const EchoSent &e : row->echoes)
            awaited = awaited || (e.used && e.id == id && ip_addr_cmp_zoneless(&e.peer, from));
    }
    UNLOCK_TCPIP_CORE();
    return awaited;
}

// In this event nParam1 takes the place where the others carry the socket number, so the owner can
// tell the socket by its user parameter only.
void sys_post_ICMPevent_to_APP(int nsocketId, uint32_t nParam1, uint32_t nParam2)
{
    LOCK_TCPIP_CORE();
    SocketRow *row = rowOf(nsocketId);
    if (row != nullptr) {
        /* The number travels in the peer's reply: only a raw socket (one
         * that can have sent an echo request) hears of it. */
        int type = 0;
        socklen_t len = sizeof type;
        if (lwip_getsockopt(nsocketId, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_RAW)
            deliver(*row, EV_CFW_TCPIP_ICMP_ECHO_REPLY_IND, int(nParam1), nParam2); /* {value, id << 16 | seq} */
    }
    UNLOCK_TCPIP_CORE();
}

int CFW_TcpipSocketClose(SOCKET nSocket)
{
    LOCK_TCPIP_CORE();
    SocketRow *row = rowOf(nSocket);
    if (row != nullptr) {
        row->status = CFW_SOCKET_CLOSING;
        // Silences the hook before lwip_close sets off its own events; the owner then hears just
        // the close response sent below.
        row->ownerClosing = true;
    }
    UNLOCK_TCPIP_CORE();
    const int rc = lwip_close(nSocket);
    if (rc != 0) {
        LOCK_TCPIP_CORE();
        // The socket still exists after a failed close, so its owner must get events again. The
        // row is looked up afresh, as the lock was released meanwhile.
        if ((row = rowOf(nSocket)) != nullptr)
            row->ownerClosing = false;
        UNLOCK_TCPIP_CORE();
        return rc;
    }
    LOCK_TCPIP_CORE();
    row = rowOf(nSocket);
    if (row != nullptr) {
        row->status = CFW_SOCKET_COLSED;
        // The response needs the owner and user parameter in the row, and the row holds the only
        // pointer to the notification. Both steps therefore come before the row is wiped.
        deliver(*row, EV_CFW_TCPIP_SOCKET_CLOSE_RSP, nSocket, 0);
        osiNotifyDelete(row->dataIND_notify);
        *row = SocketRow{};
    }
    UNLOCK_TCPIP_CORE();
    return 0;
}

// Tells the owners of sockets whose local address is addr that the address is being lost. The
// unspecified address is refused first, as it would match sockets that are not bound to an address
// yet.
void CFW_PostBearerLosingForAddress(const ip_addr_t *addr)
{
    if (addr == nullptr || ip_addr_isany(addr))
        return;
    LOCK_TCPIP_CORE();
    for (int s = 1; s < kRows; s++) {
        SocketRow *row = rowOf(s);
        if (row == nullptr || row->ownerClosing)
            continue;
        struct sockaddr_storage local = {};
        socklen_t len = sizeof local;
        if (lwip_getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &len) != 0)
            continue;
        ip_addr_t mine;
        ip_addr_set_zero(&mine);
        if (local.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const struct sockaddr_in *>(&local);
            ip_addr_set_ip4_u32(&mine, in->sin_addr.s_addr);
        } else if (local.ss_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&local);
            inet6_addr_to_ip6addr(ip_2_ip6(&mine), &in6->sin6_addr);
            // The type is set by hand because the line above fills only the IPv6 part, and the
            // comparison looks at the type as well.
            IP_SET_TYPE_VAL(mine, IPADDR_TYPE_V6);
        } else {
            continue;
        }
        if (!ip_addr_cmp_zoneless(&mine, addr))
            continue;
        row->status = CFW_SOCKET_BEARER_LOSING;
        deliver(*row, EV_CFW_TCPIP_BEARER_LOSING_IND, s, 0);
    }
    UNLOCK_TCPIP_CORE();
}

// CFW_SOCKET_NONE stands for a new socket, a failed connect and an unknown number alike. A closed
// socket also gives it, since the closed status is set and wiped within one hold of the lock.
socket_status_t CFW_TcpipSocketStatus(SOCKET nSocket)
{
    LOCK_TCPIP_CORE();
    SocketRow *row = rowOf(nSocket);
    const socket_status_t st = row != nullptr ? row->status : CFW_SOCKET_NONE;
    UNLOCK_TCPIP_CORE();
    return st;
}

} // extern "C"
