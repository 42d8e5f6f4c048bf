// The socket engine: non-blocking stack sockets for the network clients,
// watched by one monitor thread "ZsockMonit" that sleeps in select over the
// armed watches (one second at most) and reports readiness to each socket's
// callback. Arming a watch wakes the running select through the stack's
// select release, so the monitor rebuilds its sets at once.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'O', 'K')

#include "zv_socket.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lwip/inet.h"
#include "lwip/ip_addr.h"
#include "lwip/sockets.h"
#include "net_netdb.h"
#include "osi_api.h"
#include "sockets_ext.h"

// The format is pasted onto the caller address and line number at compile time, so it has to be a
// string literal.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The network light's hook, when the network API is linked.
extern "C" void zorv_netlight_deal_socket_connect(uint8_t nSim) __attribute__((weak));

namespace {

// Descriptors 1 to 15 are kept in 16-bit sets as bit fd - 1, and their last error in g_errno[fd -
// 1]. A larger limit needs wider sets and a longer error table.
constexpr int kFdMax = 15;
// Slot of g_errno for errors that belong to no valid socket. Descriptor 15 uses index 14, so the
// two do not collide.
constexpr int kNoSocketEntry = 15;
// Internal watch kinds, numbered differently from the public masks: here 2 means write, while
// ZV_SOCKET_MASK_READ is also 2.
constexpr int kWatchRead = 1, kWatchWrite = 2;
constexpr uint32_t kEvDnsOk = 5030, kEvDnsFailed = 5031;
// TCP states above this one belong to a connection that is being taken down, for example 7
// (CLOSE_WAIT) after the peer has sent its end of stream.
constexpr int kTcpEstablished = 4;

// One engine socket. The record's address is the handle given to clients, so the record must stay
// at the same place from zv_socket_create until zv_socket_close frees it.
struct ZvSocket_t {
    ZvSocket_t *next;
    int cid;
    int sim_id;
    int socket_fd;
    int family;
    int type;
    int state;
    char local_addr[256];
    int local_port;
    char remote_addr[256];
    int remote_port;
    int event_mask;
    zv_socket_event_cb event_cb;
};

ZvSocket_t *s_sock_list = nullptr;
// Armed watches, bit fd - 1 for each descriptor, changed under s_monitor_lock.
uint16_t g_readset, g_writeset;
/* The descriptors of the select the monitor is in (0 outside it). The
 * stack does not allow a descriptor to be closed under another thread's
 * select: its slot keeps the select's mark until that select ends, and a
 * socket created in the slot meanwhile trips the stack's checks. */
uint16_t g_selecting;
// Counts armed watches, not sockets: a descriptor watched for both read and write counts twice. At
// 0 the monitor sleeps on the semaphore instead of in select.
int g_sockets_cnt;
int g_errno[16];
// Guards the socket list, the watch sets and g_selecting. The monitor holds it while it runs
// callbacks, and the engine calls made there take it again, so it has to be lockable repeatedly by
// its owner.
osiMutex_t *s_monitor_lock = nullptr;
osiSemaphore_t *s_monitor_sem = nullptr;
osiThread_t *s_monitor_task_id = nullptr;

// Turns a handle back into its record, or records -3 in the shared slot and returns null. The
// range check reads the record itself, so a non-zero handle must be one from zv_socket_create that
// has not been closed.
ZvSocket_t *valid(int sock)
{
    // Going through unsigned keeps a handle with its top bit set from being sign-extended if the
    // pointer type is wider than int.
    auto *s = reinterpret_cast<ZvSocket_t *>(uintptr_t(unsigned(sock)));
    if (s == nullptr || s->socket_fd < 1 || s->socket_fd > kFdMax) {
        g_errno[kNoSocketEntry] = ZV_SOCKET_ERR_PARAM;
        return nullptr;
    }
    return s;
}

// Returns -1 so that a caller can store the reason and leave in one statement. The descriptor must
// already be known to lie in 1 to 15.
int fail(ZvSocket_t *s, int err)
{
    g_errno[s->socket_fd - 1] = err;
    return -1;
}

void ok(ZvSocket_t *s) { g_errno[s->socket_fd - 1] = ZV_SOCKET_OK; }

/* The option calls answer with the error code itself (0 when it worked). */
int optResult(ZvSocket_t *s, int err)
{
    g_errno[s->socket_fd - 1] = err;
    return err;
}

int handleOf(ZvSocket_t *s) { return int(uintptr_t(s)); }

// Drops the event when the client did not ask for it or set no callback. State changes made before
// the call stay in force either way. CONNECT and CLOSE are both governed by ZV_SOCKET_MASK_CONN.
void report(ZvSocket_t *s, int mask, int event, int code)
{
    if ((s->event_mask & mask) != 0 && s->event_cb != nullptr)
        s->event_cb(handleOf(s), event, code);
}

void connected(ZvSocket_t *s);

// Arms a watch and makes the monitor notice it, whether it is in select or asleep for lack of
// watches. Arming a watch that is already set leaves the count alone but still wakes the select.
void zv_socket_add_monitor(int fd, int evt)
{
    if (fd < 1 || fd > kFdMax || s_monitor_lock == nullptr)
        return;
    const uint16_t bit = uint16_t(1u << (fd - 1));
    osiMutexLock(s_monitor_lock);
    const int before = g_sockets_cnt;
    // Any kind other than kWatchRead is taken as a write watch.
    uint16_t &set = evt == kWatchRead ? g_readset : g_writeset;
    if ((set & bit) == 0) {
        set = uint16_t(set | bit);
        g_sockets_cnt++;
    }
    osiMutexUnlock(s_monitor_lock);
    if (s_monitor_task_id != nullptr)
        zorv_lwip_function_1("select", unsigned(uintptr_t(s_monitor_task_id)));
    // With no watch armed before this one, the monitor may be waiting on the semaphore, where the
    // select release does not reach it.
    if (before == 0 && s_monitor_sem != nullptr)
        osiSemaphoreRelease(s_monitor_sem);
}

// Clears the watch for the next select without waking the present one, which keeps the sets it
// started with. Closing a descriptor therefore also needs waitOutOfSelect.
void zv_socket_remove_monitor(int fd, int evt)
{
    if (fd < 1 || fd > kFdMax || s_monitor_lock == nullptr)
        return;
    const uint16_t bit = uint16_t(1u << (fd - 1));
    osiMutexLock(s_monitor_lock);
    uint16_t &set = evt == kWatchRead ? g_readset : g_writeset;
    // The count drops only for a watch that was set, so removing one twice does not bring the
    // count below the number of bits.
    if ((set & bit) != 0) {
        set = uint16_t(set & ~bit);
        g_sockets_cnt--;
    }
    osiMutexUnlock(s_monitor_lock);
}

void connected(ZvSocket_t *s)
{
    // The state comes before the watch: onReadable reports READ only for a connected socket, and a
    // watch that fired earlier would be used up without a report.
    s->state = ZV_SOCKET_STATE_CONNECTED;
    // The hook is a weak symbol, null when nothing defines it.
    if (zorv_netlight_deal_socket_connect != nullptr)
        zorv_netlight_deal_socket_connect(uint8_t(s->sim_id));
    zv_socket_add_monitor(s->socket_fd, kWatchRead);
}

// The peer's address for the stack; false for an address of another family.
bool peerAddress(ZvSocket_t *s, const ip_addr_t *addr, int port, sockaddr_storage *to, socklen_t *len)
{
    memset(to, 0, sizeof *to);
    if (s->family == AF_INET && IP_IS_V4(addr)) {
        auto *in = reinterpret_cast<sockaddr_in *>(to);
        in->sin_len = sizeof *in;
        in->sin_family = AF_INET;
        // Keeps the low 16 bits of the port, so 65616 would become 80.
        in->sin_port = lwip_htons(uint16_t(port));
        inet_addr_from_ip4addr(&in->sin_addr, ip_2_ip4(addr));
        *len = sizeof *in;
        return true;
    }
    if (s->family == AF_INET6 && IP_IS_V6(addr)) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(to);
        in6->sin6_len = sizeof *in6;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = lwip_htons(uint16_t(port));
        inet6_addr_from_ip6addr(&in6->sin6_addr, ip_2_ip6(addr));
        *len = sizeof *in6;
        return true;
    }
    return false;
}

// The stack's connect to a resolved address: 0 connected, 1 in progress,
// -1 failed.
int connectTo(ZvSocket_t *s, const ip_addr_t *addr)
{
    // From here on the record holds the numeric address, even if the connect below fails.
    ipaddr_ntoa_r(addr, s->remote_addr, sizeof s->remote_addr);
    // A raw socket has no connection to set up and counts as connected at once.
    if (s->type == SOCK_RAW)
        return 0;
    sockaddr_storage to;
    socklen_t len = 0;
    if (!peerAddress(s, addr, s->remote_port, &to, &len))
        return -1;
    if (lwip_connect(s->socket_fd, reinterpret_cast<sockaddr *>(&to), len) == 0)
        return 0;
    // On a non-blocking socket EINPROGRESS is the normal answer: the outcome shows later as
    // writability, which is why callers arm a write watch for 1.
    return errno == EINPROGRESS ? 1 : -1;
}

// Finishes a connect whose name had to be queried. The event brings the socket record in param3
// and, on success, a pointer to the resolved address in param1; the port was stored in the record
// by zv_socket_connect.
void zv_socket_dns_callback(void *param)
{
    const auto *ev = static_cast<const osiEvent_t *>(param);
    auto *s = reinterpret_cast<ZvSocket_t *>(uintptr_t(ev->param3));
    if (s == nullptr)
        return;
    if (ev->id == kEvDnsFailed) {
        // Back to the state before the connect, as no connection attempt was made on the stack.
        s->state = ZV_SOCKET_STATE_CREATED;
        g_errno[s->socket_fd - 1] = ZV_SOCKET_ERR_DNS;
        return report(s, ZV_SOCKET_MASK_CONN, ZV_SOCKET_EVENT_CONNECT, ZV_SOCKET_ERR_DNS);
    }
    if (ev->id != kEvDnsOk || ev->param1 == 0)
        return;
    const int rc = connectTo(s, reinterpret_cast<const ip_addr_t *>(uintptr_t(ev->param1)));
    if (rc == 1) {
        // CONNECTING must be set before the watch is armed, because onWritable uses the state to
        // tell a finished connect from room to send.
        s->state = ZV_SOCKET_STATE_CONNECTING;
        zv_socket_add_monitor(s->socket_fd, kWatchWrite);
    } else if (rc == 0) {
        // The socket is made connected before the report, so the callback can already send:
        // zv_socket_send refuses any other state.
        connected(s);
        ok(s);
        report(s, ZV_SOCKET_MASK_CONN, ZV_SOCKET_EVENT_CONNECT, 0);
    } else {
        g_errno[s->socket_fd - 1] = ZV_SOCKET_ERR_SOCKET;
        report(s, ZV_SOCKET_MASK_CONN, ZV_SOCKET_EVENT_CONNECT, ZV_SOCKET_ERR_SOCKET);
    }
}

// A socket the monitor found writable.
void onWritable(ZvSocket_t *s, ZvSocket_t *&next)
{
    // Removed before any callback runs. A callback that sends may arm the watch again, and
    // removing it afterwards would lose that.
    zv_socket_remove_monitor(s->socket_fd, kWatchWrite);
    if (s->state == ZV_SOCKET_STATE_CONNECTING) {
        // A connect that has ended makes the socket writable whether it worked or not; SO_ERROR
        // tells which. For example 0 gives CONNECT with code 0, while ECONNREFUSED gives CONNECT
        // with -7.
        int err = 0;
        socklen_t len = sizeof err;
        lwip_getsockopt(s->socket_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        int code = ZV_SOCKET_ERR_SOCKET;
        if (err == 0 || err == EISCONN) {
            connected(s);
            code = 0;
        }
        report(s, ZV_SOCKET_MASK_CONN, ZV_SOCKET_EVENT_CONNECT, code);
    } else if (s->state == ZV_SOCKET_STATE_CONNECTED) {
        report(s, ZV_SOCKET_MASK_WRITE, ZV_SOCKET_EVENT_WRITE, 0);
    }
    // Ends a shutdown: zv_socket_shutdown sets CLOSING and arms the write watch that leads here. A
    // client listening for connection events gets CLOSE and still owns the handle; with nobody
    // listening the engine closes the socket and frees the record itself.
    if (s->state == ZV_SOCKET_STATE_CLOSING) {
        if ((s->event_mask & ZV_SOCKET_MASK_CONN) != 0 && s->event_cb != nullptr) {
            s->event_cb(handleOf(s), ZV_SOCKET_EVENT_CLOSE, 0);
        } else {
            if (next == s)
                next = s->next;
            zv_socket_close(handleOf(s));
        }
    }
}

// A socket the monitor found readable; false when it was closed here.
bool onReadable(ZvSocket_t *s)
{
    // As with writing, the watch goes before the callback, whose read arms it again for the next
    // data.
    zv_socket_remove_monitor(s->socket_fd, kWatchRead);
    if (s->state == ZV_SOCKET_STATE_CONNECTED && s->type != SOCK_STREAM) {
        const int avail = lwip_getRecvAvailSize(s->socket_fd);
        int err = 0;
        socklen_t len = sizeof err;
        lwip_getsockopt(s->socket_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Without a TCP state to look at, a datagram or raw socket counts as closed only when
        // nothing is waiting and the stack holds a real error. Nothing waiting with error 0 is
        // still reported as READ.
        if (avail > 0 || err == EAGAIN || err == 0) {
            report(s, ZV_SOCKET_MASK_READ, ZV_SOCKET_EVENT_READ, 0);
        } else {
            s->state = ZV_SOCKET_STATE_CLOSING;
            report(s, ZV_SOCKET_MASK_CONN, ZV_SOCKET_EVENT_CLOSE, 0);
        }
        return true;
    }
    if (s->state == ZV_SOCKET_STATE_CONNECTED) {
        const int tcpState = lwip_getTcpState(s->socket_fd);
        // Bytes that arrived before the peer closed are delivered first. In state 7 with 300 bytes
        // waiting the client gets READ; once it has read them and the watch fires again with 0
        // bytes left, it gets CLOSE with code 7. A state of 4 or below is reported as READ even
        // when empty, and the read call then finds the outcome.
        if (tcpState > kTcpEstablished && lwip_getRecvAvailSize(s->socket_fd) <= 0) {
            s->state = ZV_SOCKET_STATE_CLOSING;
            report(s, ZV_SOCKET_MASK_CONN, ZV_SOCKET_EVENT_CLOSE, tcpState);
        } else {
            report(s, ZV_SOCKET_MASK_READ, ZV_SOCKET_EVENT_READ, 0);
        }
        return true;
    }
    if (s->state == ZV_SOCKET_STATE_CLOSING) {
        if ((s->event_mask & ZV_SOCKET_MASK_CONN) != 0 && s->event_cb != nullptr) {
            s->event_cb(handleOf(s), ZV_SOCKET_EVENT_CLOSE, 0);
        } else {
            zv_socket_close(handleOf(s));
            return false;
        }
    }
    return true;
}

// Expands a watch set into the stack's form: bits 0x0005 become descriptors 1 and 3.
void fill(fd_set *set, uint16_t bits)
{
    FD_ZERO(set);
    for (int fd = 1; fd <= kFdMax; fd++) {
        if (bits & (1u << (fd - 1)))
            FD_SET(fd, set);
    }
}

// Each round waits for a watch, copies the sets under the lock, selects without it, and reports
// with the lock held again. Results are matched against the copied sets, so a watch armed during
// the select is left for the next round.
void zv_socket_monitor_task(void *)
{
    for (;;) {
        osiMutexLock(s_monitor_lock);
        const int count = g_sockets_cnt;
        osiMutexUnlock(s_monitor_lock);
        // Waits outside the lock so that other threads can arm watches. A release given between
        // reading the count and this wait is kept by the semaphore, so it is not lost.
        if (count == 0)
            osiSemaphoreAcquire(s_monitor_sem);
        osiMutexLock(s_monitor_lock);
        const uint16_t reads = g_readset, writes = g_writeset;
        const int snapshot = g_sockets_cnt;
        int maxFd = 0;
        // Taken over all sockets, armed or not; 0 therefore means that the list is empty.
        for (ZvSocket_t *s = s_sock_list; s != nullptr; s = s->next)
            maxFd = s->socket_fd > maxFd ? s->socket_fd : maxFd;
        // Published under the same lock as the copied sets. A thread closing a socket thus sees
        // either the mark, and waits, or finds its watches removed before the copy was taken.
        if (maxFd != 0)
            g_selecting = uint16_t(reads | writes);
        // The select may last a second, and holding the lock through it would stall each thread
        // that arms, creates or closes.
        osiMutexUnlock(s_monitor_lock);
        if (maxFd == 0) {
            osiThreadSleep(10); // watches of sockets already closed: let them go
            continue;
        }
        fd_set rset, wset;
        fill(&rset, reads);
        fill(&wset, writes);
        struct timeval timeout = {1, 0};
        const int n = lwip_select(maxFd + 1, &rset, &wset, nullptr, &timeout);
        osiMutexLock(s_monitor_lock);
        // Cleared however the select ended, since waitOutOfSelect waits for this.
        g_selecting = 0;
        osiMutexUnlock(s_monitor_lock);
        // A timeout, a wake-up or an error reports nothing. The watches stay armed and the next
        // round builds its sets afresh.
        if (n <= 0 || snapshot <= 0)
            continue;
        // Held through all callbacks of the round. Other threads' engine calls that need the lock
        // wait meanwhile, so a callback must not wait for a thread that may be in such a call.
        osiMutexLock(s_monitor_lock);
        // Writable sockets go first, so within a round a finished connect is reported before any
        // READ.
        for (ZvSocket_t *s = s_sock_list, *next = nullptr; s != nullptr; s = next) {
            // Fetched before the handler, which may close the socket and free its record.
            next = s->next;
            if ((writes & (1u << (s->socket_fd - 1))) && FD_ISSET(s->socket_fd, &wset))
                onWritable(s, next);
        }
        for (ZvSocket_t *s = s_sock_list, *next = nullptr; s != nullptr; s = next) {
            next = s->next;
            if ((reads & (1u << (s->socket_fd - 1))) && FD_ISSET(s->socket_fd, &rset))
                onReadable(s);
        }
        osiMutexUnlock(s_monitor_lock);
    }
}

/* A read found the peer's end of the stream: the socket is closing and
 * the read answers 0 bytes. */
int peerClosed(ZvSocket_t *s)
{
    // In CLOSING, sends are refused with -5 while reads are still let through.
    s->state = ZV_SOCKET_STATE_CLOSING;
    g_errno[s->socket_fd - 1] = ZV_SOCKET_ERR_CLOSED;
    return 0;
}

/* The answer to a send that took `n` of `sz` bytes: the count when it took
 * any, the rest announced by a write event once there is room again. */
int sendOutcome(ZvSocket_t *s, ssize_t n, int sz)
{
    if (n > 0) {
        // If 1400 of 2000 bytes were taken, the caller gets 1400 and a write watch is armed; it
        // sends the other 600 after the WRITE event.
        if (n < sz)
            zv_socket_add_monitor(s->socket_fd, kWatchWrite);
        ok(s);
        return int(n);
    }
    // Saved first, because arming the watch calls into the stack, which may change errno.
    const bool again = errno == EAGAIN;
    if (n < 0 && again)
        zv_socket_add_monitor(s->socket_fd, kWatchWrite);
    return fail(s, again ? ZV_SOCKET_ERR_WOULDBLOCK : ZV_SOCKET_ERR_SOCKET);
}

// Receives once and turns the result into the engine's answer. Without rearm no further READ
// follows until someone arms the watch, for instance through zv_socket_add_monitor_ex.
int readCommon(ZvSocket_t *s, void *data, int sz, bool rearm)
{
    const ssize_t n = lwip_recv(s->socket_fd, data, size_t(sz), 0);
    // A request for 0 bytes that returns 0 is a success; only for a larger request does 0 mean the
    // peer's end of stream.
    if (n > 0 || (n == 0 && sz == 0)) {
        if (rearm)
            zv_socket_add_monitor(s->socket_fd, kWatchRead);
        ok(s);
        return int(n);
    }
    if (n == 0)
        return peerClosed(s);
    const bool again = errno == EAGAIN;
    // A request for 0 bytes arms the watch even when the receive fails.
    if ((again || sz == 0) && rearm)
        zv_socket_add_monitor(s->socket_fd, kWatchRead);
    return fail(s, again ? ZV_SOCKET_ERR_WOULDBLOCK : ZV_SOCKET_ERR_SOCKET);
}

/* Returns once the monitor's select no longer holds `fd` (its watches are
 * already removed, so the next select leaves it out): the select is woken
 * and the caller waits for it to end. The monitor itself is never in its
 * select here. */
void waitOutOfSelect(int fd)
{
    const uint16_t bit = uint16_t(1u << (fd - 1));
    if (s_monitor_task_id == nullptr || osiThreadCurrent() == s_monitor_task_id)
        return;
    // The caller must have released s_monitor_lock: the monitor needs it to clear g_selecting, and
    // this loop would otherwise not end.
    for (;;) {
        osiMutexLock(s_monitor_lock);
        const bool held = (g_selecting & bit) != 0;
        osiMutexUnlock(s_monitor_lock);
        if (!held)
            return;
        // Repeated every round because the mark is set slightly before the monitor enters select,
        // and a wake-up sent in that gap may have no effect.
        zorv_lwip_function_1("select", unsigned(uintptr_t(s_monitor_task_id)));
        osiThreadSleep(1);
    }
}

} // namespace

extern "C" {

// Has to run before the first zv_socket_create, which fails while there is no lock. A later call
// does nothing once the monitor exists.
void zv_socket_engine_start(void)
{
    if (s_monitor_task_id != nullptr)
        return;
    g_readset = g_writeset = g_selecting = 0;
    s_sock_list = nullptr;
    g_sockets_cnt = 0;
    // The semaphore starts empty and, like the lock, is made before the thread, which uses both in
    // its first round.
    s_monitor_sem = osiSemaphoreCreate(1, 0);
    s_monitor_lock = osiMutexCreate();
    s_monitor_task_id = osiThreadCreate("ZsockMonit", zv_socket_monitor_task, nullptr, 24, 20480, 32);
    if (s_monitor_task_id == nullptr) {
        osiSemaphoreDelete(s_monitor_sem);
        // Resetting the lock to null leaves the engine in its unstarted state: creates fail and
        // watches are ignored.
        osiMutexDelete(s_monitor_lock);
        s_monitor_sem = nullptr;
        s_monitor_lock = nullptr;
        ZV_LOG("faild");
    }
}

int zv_socket_create(int cid, int sim_id, int family, int type, int protocol)
{
    const int fd = lwip_socket(family, type, protocol);
    // Descriptors are counted from 1 throughout the engine, so 0 is treated as a failure too.
    if (fd < 1) {
        g_errno[kNoSocketEntry] = ZV_SOCKET_ERR_NOMEM;
        return 0;
    }
    auto *s = static_cast<ZvSocket_t *>(calloc(1, sizeof(ZvSocket_t)));
    // A missing lock means that the engine is not running; free accepts the null record of the
    // other case.
    if (s == nullptr || s_monitor_lock == nullptr) {
        free(s);
        lwip_close(fd);
        g_errno[kNoSocketEntry] = ZV_SOCKET_ERR_NOMEM;
        return 0;
    }
    int on = 1;
    // connectTo, sendOutcome and readCommon rely on this: they read EINPROGRESS and EAGAIN as "not
    // yet" instead of blocking the client's thread.
    lwip_ioctl(fd, FIONBIO, &on);
    s->cid = cid;
    s->sim_id = sim_id;
    s->socket_fd = fd;
    s->family = family;
    s->type = type;
    s->state = ZV_SOCKET_STATE_CREATED;
    osiMutexLock(s_monitor_lock);
    // Appended at the end, so within a pass the monitor serves sockets in the order of their
    // creation.
    ZvSocket_t **tail = &s_sock_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = s;
    osiMutexUnlock(s_monitor_lock);
    ok(s);
    return handleOf(s);
}

int zv_socket_bind(int sock, const char *local_addr, int port)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    s->local_port = port;
    // At most 255 characters are kept, and the zeroed record supplies the terminator. The address
    // itself is parsed from the full text below.
    if (local_addr != nullptr)
        strncpy(s->local_addr, local_addr, sizeof s->local_addr - 1);
    ip_addr_t addr;
    const char *text = local_addr != nullptr ? local_addr : (s->family == AF_INET6 ? "0:0:0:0:0:0:0:1" : "0.0.0.0");
    // Takes numeric addresses; a host name is refused with -3.
    if (!ipaddr_aton(text, &addr))
        return fail(s, ZV_SOCKET_ERR_PARAM);
    sockaddr_storage at;
    socklen_t len = 0;
    if (!peerAddress(s, &addr, port, &at, &len) ||
        lwip_bind(s->socket_fd, reinterpret_cast<sockaddr *>(&at), len) != 0)
        return fail(s, ZV_SOCKET_ERR_SOCKET);
    ok(s);
    return 0;
}

int zv_socket_select(int sock, int event_mask, zv_socket_event_cb func)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    s->event_cb = func;
    // Masks add up over calls, while the callback is replaced: READ and then WRITE leave 0x06.
    // Nothing is armed here.
    s->event_mask |= event_mask;
    ok(s);
    return 0;
}

// A return of 0 means connected already, and no CONNECT event follows. A return of -1 with last
// error -2 means the result comes through the callback, so the client should register with
// zv_socket_select beforehand. Any other error is final for this call.
int zv_socket_connect(int sock, const char *host, int port)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    if (host == nullptr)
        return fail(s, ZV_SOCKET_ERR_PARAM);
    // Stored before the query, since a queued answer is handled by zv_socket_dns_callback, which
    // has just the record to take the port from.
    s->remote_port = port;
    ip_addr_t addr;
    const uint32_t rc = CFW_GethostbynameEX(host, &addr, uint8_t(s->cid), uint8_t(s->sim_id), zv_socket_dns_callback, s);
    if (rc == RESOLV_QUERY_QUEUED) {
        s->state = ZV_SOCKET_STATE_RESOLVING;
        return fail(s, ZV_SOCKET_ERR_WOULDBLOCK);
    }
    if (rc != RESOLV_COMPLETE)
        return fail(s, ZV_SOCKET_ERR_DNS);
    const int c = connectTo(s, &addr);
    if (c == 1) {
        s->state = ZV_SOCKET_STATE_CONNECTING;
        zv_socket_add_monitor(s->socket_fd, kWatchWrite);
        return fail(s, ZV_SOCKET_ERR_WOULDBLOCK);
    }
    if (c < 0)
        return fail(s, ZV_SOCKET_ERR_SOCKET);
    ok(s);
    connected(s);
    return 0;
}

int zv_socket_read_ex(int sock, void *data, int sz, int no_add_monitor)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    // CLOSING is allowed so that bytes received before the close can still be read.
    if (s->state != ZV_SOCKET_STATE_CONNECTED && s->state != ZV_SOCKET_STATE_CLOSING)
        return fail(s, ZV_SOCKET_ERR_STATE);
    // Only the exact value 1 leaves the watch unarmed.
    return readCommon(s, data, sz, no_add_monitor != 1);
}

int zv_socket_read(int sock, void *data, int sz) { return zv_socket_read_ex(sock, data, sz, 0); }

int zv_socket_send(int sock, const void *data, int sz)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    if (s->state != ZV_SOCKET_STATE_CONNECTED)
        return fail(s, ZV_SOCKET_ERR_STATE);
    return sendOutcome(s, lwip_send(s->socket_fd, data, size_t(sz), 0), sz);
}

int zv_socket_sendto(int sock, const char *remote_addr, int remote_port, const void *data, int sz)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    ip_addr_t addr;
    sockaddr_storage to;
    socklen_t len = 0;
    // The address must be numeric and of the socket's own family; otherwise the stack is not
    // called. Unlike zv_socket_send, no connected state is needed.
    if (remote_addr == nullptr || !ipaddr_aton(remote_addr, &addr) || !peerAddress(s, &addr, remote_port, &to, &len))
        return fail(s, ZV_SOCKET_ERR_PARAM);
    return sendOutcome(s, lwip_sendto(s->socket_fd, data, size_t(sz), 0, reinterpret_cast<sockaddr *>(&to), len), sz);
}

int zv_socket_recvfrom(int sock, char *remote_addr, int *remote_port, void *data, int sz)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    sockaddr_storage from;
    socklen_t len = sizeof from;
    const ssize_t n = lwip_recvfrom(s->socket_fd, data, size_t(sz), 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n > 0) {
        zv_socket_add_monitor(s->socket_fd, kWatchRead);
        ip_addr_t addr;
        uint16_t port = 0;
        if (from.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&from);
            inet_addr_to_ip4addr(ip_2_ip4(&addr), &in->sin_addr);
            // The conversion fills in just the address words; ipaddr_ntoa_r needs the type to
            // choose the IPv4 or IPv6 format.
            IP_SET_TYPE_VAL(addr, IPADDR_TYPE_V4);
            port = lwip_ntohs(in->sin_port);
        } else {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&from);
            inet6_addr_to_ip6addr(ip_2_ip6(&addr), &in6->sin6_addr);
            IP_SET_TYPE_VAL(addr, IPADDR_TYPE_V6);
            port = lwip_ntohs(in6->sin6_port);
        }
        if (remote_addr != nullptr)
            ipaddr_ntoa_r(&addr, remote_addr, 256);
        if (remote_port != nullptr)
            *remote_port = port;
        ok(s);
        return int(n);
    }
    if (n == 0)
        return peerClosed(s);
    const bool again = errno == EAGAIN;
    if (again)
        zv_socket_add_monitor(s->socket_fd, kWatchRead);
    return fail(s, again ? ZV_SOCKET_ERR_WOULDBLOCK : ZV_SOCKET_ERR_SOCKET);
}

int zv_socket_shutdown(int sock, int how)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    // EINPROGRESS and EAGAIN count as a shutdown that has begun.
    if (lwip_shutdown(s->socket_fd, how) == 0 || errno == EINPROGRESS || errno == EAGAIN) {
        // The call returns 0, yet the last error reads -2, telling the client that the end is
        // still to come.
        g_errno[s->socket_fd - 1] = ZV_SOCKET_ERR_WOULDBLOCK;
        s->state = ZV_SOCKET_STATE_CLOSING;
        if (how & 1)
            zv_socket_add_monitor(s->socket_fd, kWatchWrite);
        return 0;
    }
    // Nothing was connected, so there is nothing to shut down: success, and the state is left as
    // it was.
    if (errno == ENOTCONN) {
        ok(s);
        return 0;
    }
    return fail(s, ZV_SOCKET_ERR_SOCKET);
}

// The order matters: watches are removed, then the running select is left, then the descriptor is
// closed, and last the record is unlinked and freed. Afterwards the handle must not be used again.
int zv_socket_close(int sock)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    const int fd = s->socket_fd;
    // One lock around both removals keeps the monitor from copying the sets while one of the two
    // watches is still armed.
    osiMutexLock(s_monitor_lock);
    zv_socket_remove_monitor(fd, kWatchRead);
    zv_socket_remove_monitor(fd, kWatchWrite);
    osiMutexUnlock(s_monitor_lock);
    waitOutOfSelect(fd);
    int off = 0;
    lwip_ioctl(fd, FIONBIO, &off);
    // On failure the record stays listed and the handle usable, but its watches are gone and the
    // socket is now in blocking mode.
    if (lwip_close(fd) != 0)
        return fail(s, ZV_SOCKET_ERR_SOCKET);
    osiMutexLock(s_monitor_lock);
    // Walking the links themselves lets the first entry be removed like any other.
    for (ZvSocket_t **p = &s_sock_list; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    osiMutexUnlock(s_monitor_lock);
    g_errno[fd - 1] = ZV_SOCKET_OK;
    free(s);
    return 0;
}

// Results are the error codes themselves, except -1 for an invalid handle, which leaves its reason
// in the shared slot.
int zv_socket_set_opt(int sock, int opt, void *value)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    if (value == nullptr)
        return optResult(s, ZV_SOCKET_ERR_PARAM);
    int level = SOL_SOCKET, name = 0;
    switch (opt) {
    case ZV_SOCKET_OPT_LINGER: {
        // Lingering concerns the closing of a stream, so it is accepted just for a connected TCP
        // socket.
        if (s->type != SOCK_STREAM || s->state != ZV_SOCKET_STATE_CONNECTED)
            return optResult(s, ZV_SOCKET_ERR_STATE);
        const auto *l = static_cast<const ZvSocket_linger_t *>(value);
        struct linger lg = {l->on_off, l->linger_val};
        lwip_setsockopt(s->socket_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return optResult(s, ZV_SOCKET_OK);
    }
    case ZV_SOCKET_OPT_REUSEADDR: name = SO_REUSEADDR; break;
    case ZV_SOCKET_OPT_TTL: level = IPPROTO_IP, name = IP_TTL; break;
    case ZV_SOCKET_OPT_KEEPALIVE: name = SO_KEEPALIVE; break;
    case ZV_SOCKET_OPT_KEEPIDLE: level = IPPROTO_TCP, name = TCP_KEEPIDLE; break;
    case ZV_SOCKET_OPT_KEEPINTVL: level = IPPROTO_TCP, name = TCP_KEEPINTVL; break;
    case ZV_SOCKET_OPT_KEEPCNT: level = IPPROTO_TCP, name = TCP_KEEPCNT; break;
    default: return optResult(s, ZV_SOCKET_ERR_PARAM);
    }
    // For these options value must point to an int.
    lwip_setsockopt(s->socket_fd, level, name, value, sizeof(int));
    return optResult(s, ZV_SOCKET_OK);
}

int zv_socket_get_opt(int sock, int opt, void *value)
{
    ZvSocket_t *s = valid(sock);
    if (s == nullptr)
        return -1;
    if (value == nullptr)
        return optResult(s, ZV_SOCKET_ERR_PARAM);
    int *out = static_cast<int *>(value);
    if (opt == ZV_SOCKET_OPT_RECV_AVAIL) {
        *out = lwip_getRecvAvailSize(s->socket_fd);
        return optResult(s, ZV_SOCKET_OK);
    }
    if (opt == ZV_SOCKET_OPT_ACKED) {
        if (s->type != SOCK_STREAM ||
            (s->state != ZV_SOCKET_STATE_CONNECTED && s->state != ZV_SOCKET_STATE_CLOSING))
            return optResult(s, ZV_SOCKET_ERR_STATE);
        const int32_t acked = lwip_getAckedSize(s->socket_fd);
        // A count of 0 or less is answered with -3, and the caller's value stays untouched.
        if (acked < 1)
            return optResult(s, ZV_SOCKET_ERR_PARAM);
        *out = int(acked);
        return optResult(s, ZV_SOCKET_OK);
    }
    return optResult(s, ZV_SOCKET_ERR_PARAM);
}

int zv_socket_get_last_errno(int sock)
{
    // Does not go through valid(), which would overwrite the shared slot with -3 and lose the
    // reason a failed create left there.
    const auto *s = reinterpret_cast<const ZvSocket_t *>(uintptr_t(unsigned(sock)));
    if (s == nullptr || s->socket_fd < 1 || s->socket_fd > kFdMax)
        return g_errno[kNoSocketEntry];
    return g_errno[s->socket_fd - 1];
}

int zv_socket_get_fd(int sock)
{
    ZvSocket_t *s = valid(sock);
    return s != nullptr ? s->socket_fd : -1;
}

// Searches the list for a descriptor's record and returns 0 when the engine has none.
int zv_socket_get_hndl(int socket_fd)
{
    if (s_monitor_lock == nullptr)
        return 0;
    int found = 0;
    osiMutexLock(s_monitor_lock);
    for (ZvSocket_t *s = s_sock_list; s != nullptr && found == 0; s = s->next) {
        if (s->socket_fd == socket_fd)
            found = handleOf(s);
    }
    osiMutexUnlock(s_monitor_lock);
    return found;
}

int zv_socket_get_peername(int socket_fd, uint32_t remote_addr[4], int *remote_port)
{
    if (remote_addr == nullptr || remote_port == nullptr)
        return ZV_SOCKET_ERR_PARAM;
    sockaddr_storage local, peer;
    socklen_t len = sizeof local;
    if (lwip_getsockname(socket_fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return ZV_SOCKET_ERR_PARAM;
    len = sizeof peer;
    if (lwip_getpeername(socket_fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return ZV_SOCKET_ERR_PARAM;
    // The local and the peer address must be of the same family, IPv4 or IPv6; anything else is
    // answered with -3.
    if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&peer);
        *remote_port = lwip_ntohs(in->sin_port);
        // For IPv4 the other three words are not written, so a caller that compares all four has
        // to clear them first.
        remote_addr[0] = lwip_ntohl(in->sin_addr.s_addr);
        return 0;
    }
    if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        *remote_port = lwip_ntohs(in6->sin6_port);
        for (int i = 0; i < 4; i++)
            remote_addr[i] = lwip_ntohl(in6->sin6_addr.un.u32_addr[i]);
        return 0;
    }
    return ZV_SOCKET_ERR_PARAM;
}

int zv_socket_get_connect_num(int nSim)
{
    if (s_monitor_lock == nullptr)
        return 0;
    int n = 0;
    osiMutexLock(s_monitor_lock);
    // Sockets still resolving, connecting or closing are not counted.
    for (ZvSocket_t *s = s_sock_list; s != nullptr; s = s->next)
        n += s->sim_id == nSim && s->state == ZV_SOCKET_STATE_CONNECTED ? 1 : 0;
    osiMutexUnlock(s_monitor_lock);
    return n;
}

void zv_socket_add_monitor_ex(int sock, int monitor_evt)
{
    auto *s = reinterpret_cast<ZvSocket_t *>(uintptr_t(unsigned(sock)));
    if (s == nullptr) {
        ZV_LOG("sock NULL");
        return;
    }
    // The kind is the engine's own: 1 arms a read watch and any other value a write watch, so the
    // public masks do not fit here. Descriptors outside 1 to 15 are ignored.
    zv_socket_add_monitor(s->socket_fd, monitor_evt);
}

int zorv_lwip_function_1(const char *name, unsigned int threadid)
{
    // Compares the first six characters, so a longer name beginning with "select" is accepted too.
    if (name == nullptr || strncmp(name, "select", 6) != 0 || threadid == 0) {
        ZV_LOG("trigger %s unknown", name != nullptr ? name : "(null)");
        return -1;
    }
    lwip_select_release_thread(threadid);
    return 0;
}

} // extern "C"
