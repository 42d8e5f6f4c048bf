// The NTP client: every request is a client record on the active list; the
// service thread "ZntpServ" waits for the record's packet-data context,
// resolves the server through the context's DNS servers, sends one 48-byte
// client packet over an engine UDP socket, resends it when the retry timer
// expires, and reports the server's transmit time once. The caller's call,
// the socket engine's and the resolver's callbacks only add records or post
// events; everything else runs on "ZntpServ".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'T', 'P')

#include "zv_ntp.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/ip_addr.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "ntp_answer.h"
#include "osi_api.h"
#include "zv_datacall.h"
#include "zv_client_conn.h"
#include "zv_socket.h"

// Carries each time request through a chain of events on one thread. zv_ntp_sync_time appends a
// record and asks for the data context; the context event leads to resolve, the address to
// kEvSend, the readable socket to onReadable, and finish reports and posts kEvDestroy. Events and
// timers carry the client id rather than a pointer, so one that arrives after the record is gone
// finds nothing. The list is shared between threads under its lock, and the reported flag decides
// who gives the result. zv_ntp_service_start must run before the first request.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

using namespace zvntp;

constexpr uint32_t kEvSend = 4097;
constexpr uint32_t kEvSocket = 4098;
constexpr uint32_t kEvDns = 4099;
constexpr uint32_t kEvDestroy = 4100;

constexpr uint16_t kDefaultPort = 123;
constexpr int kMaxRetries = 100;
// Bounded so that the interval in milliseconds, at most 3600000, fits the timer's 32-bit argument.
constexpr int kMaxIntervalS = 3600;

struct ntp_list_t {
    ntp_list_t *next;
    ntp_list_t *prev;
};

// Allocated zeroed, and zero has a meaning: socket_hndl 0 is no socket yet, client_id 0 no id yet.
// The record owns host, the socket and the timer, and zv_ntp_client_free releases them.
struct ntp_client_t {
    ntp_list_t list; /* first: a list link is the record's address */
    uint32_t client_id;
    int socket_hndl;
    ip_addr_t host_addr;
    uint16_t host_port;
    zv_ntp_sync_option user_opts;
    // Overwritten by each send, so an answer is compared with the latest request.
    ntptime time_of_send;
    osiTimer_t *retry_timer;
    zv_ntp_sync_result_cb notify_fcn;
    void *notify_arg;
    char *host;
    // Nonzero while the record still waits for its context. Cleared when the context comes up or
    // fails, so that later context events do not resolve the name twice.
    uint8_t pdp_listen;
    /* Requests sent so far (the first and the resends of the retry timer). */
    int sends;
    /* Set once by whoever gives the result (atomically: the caller's failed
     * start and the service thread may race); later events of the client
     * are ignored until its destruction, so the callback is called once. */
    uint8_t reported;
};

// The head of a circular list, not a record: an empty list points at itself, and every walk ends
// on reaching the head again. clientOf must not be applied to it.
ntp_list_t g_active_ntp_list = {&g_active_ntp_list, &g_active_ntp_list};
osiMutex_t *g_active_ntp_list_lock = nullptr;
osiThread_t *s_ntp_task_id = nullptr;

ntp_client_t *clientOf(ntp_list_t *link) { return reinterpret_cast<ntp_client_t *>(link); }

// Gives false when the event was not queued. It does not wait for room, so callers on any thread
// are not held up here.
bool post(uint32_t id, uint32_t p1, uint32_t p2 = 0, uint32_t p3 = 0)
{
    return clientconn::post(clientconn::WhenFull::Fail, s_ntp_task_id, id, p1, p2, p3);
}

// Finds a record by id, or null for an id out of range, not in use or asked for before start-up.
// The lock covers the search but not the use of the returned pointer.
ntp_client_t *zv_ntp_get_client(uint32_t client_id)
{
    if (client_id < 1 || client_id > ZV_NTP_CLIENT_MAX || g_active_ntp_list_lock == nullptr)
        return nullptr;
    ntp_client_t *found = nullptr;
    osiMutexLock(g_active_ntp_list_lock);
    for (ntp_list_t *l = g_active_ntp_list.next; l != &g_active_ntp_list; l = l->next) {
        if (clientOf(l)->client_id == client_id) {
            found = clientOf(l);
            break;
        }
    }
    osiMutexUnlock(g_active_ntp_list_lock);
    return found;
}

// Releases a record that is on the list; newClient frees its own failures directly because those
// were never linked. The lock is not held while the socket and timer are released.
void zv_ntp_client_free(ntp_client_t *client)
{
    osiMutexLock(g_active_ntp_list_lock);
    // Unlinking comes first, so the socket callback's search can no longer match this record while
    // its socket is being closed.
    client->list.prev->next = client->list.next;
    client->list.next->prev = client->list.prev;
    osiMutexUnlock(g_active_ntp_list_lock);
    if (client->socket_hndl != 0)
        zv_socket_close(client->socket_hndl);
    if (client->retry_timer != nullptr) {
        osiTimerStop(client->retry_timer);
        osiTimerDelete(client->retry_timer);
    }
    free(client->host);
    free(client);
}

// Destruction goes through the queue so that the code that called finish can still return through
// functions holding the pointer. If the event cannot be queued, the record is freed on the spot
// instead of keeping its id for good.
void zv_ntp_release_destroy(ntp_client_t *client)
{
    if (!post(kEvDestroy, client->client_id)) {
        ZV_LOG("ntp fail");
        zv_ntp_client_free(client);
    }
}

// The exchange returns the old value, so of two racing threads exactly one sees 0 and wins.
bool claimReport(ntp_client_t *client) { return __atomic_exchange_n(&client->reported, 1, __ATOMIC_ACQ_REL) == 0; }

bool isReported(const ntp_client_t *client) { return __atomic_load_n(&client->reported, __ATOMIC_ACQUIRE) != 0; }

// Reports the result once, then has the client destroyed.
void finish(ntp_client_t *client, uint32_t result, const struct tm *utc)
{
    if (!claimReport(client))
        return;
    osiTimerStop(client->retry_timer);
    // Called without the list lock, so the callback may itself start another request. This record
    // still holds its id at that point, because the destroy event is posted afterwards.
    if (client->notify_fcn != nullptr)
        client->notify_fcn(client->client_id, result, utc, client->notify_arg);
    zv_ntp_release_destroy(client);
}

// Translates the engine's socket handle into a client id and hands the event to the service
// thread. The post happens after the unlock, and an unknown handle is ignored.
void zv_ntp_socket_event_cb(int sock_hndl, int event, int code)
{
    uint32_t id = 0;
    osiMutexLock(g_active_ntp_list_lock);
    for (ntp_list_t *l = g_active_ntp_list.next; l != &g_active_ntp_list; l = l->next) {
        if (clientOf(l)->socket_hndl == sock_hndl) {
            id = clientOf(l)->client_id;
            break;
        }
    }
    osiMutexUnlock(g_active_ntp_list_lock);
    if (id != 0)
        post(kEvSocket, id, uint32_t(event), uint32_t(code));
}

void zv_ntp_dns_found(const char *, uint32_t, const ip_addr_t *ipaddrs, void *arg)
{
    // arg is the client id that resolve passed as a pointer, not an address to follow.
    clientconn::postAnswer(clientconn::WhenFull::Fail, s_ntp_task_id, kEvDns, arg, ipaddrs);
}

// Resolves the server through the context's resolver; false when that
// failed at once.
bool resolve(ntp_client_t *client)
{
    const clientconn::Resolve rc =
        clientconn::resolve(client->user_opts.sim_id, client->user_opts.pdp_cid, client->host, zv_ntp_dns_found,
                         reinterpret_cast<void *>(uintptr_t(client->client_id)), &client->host_addr);
    // With the address known at once, host has served its purpose and the send still goes through
    // the queue like that of a later answer. While the result is Pending, host stays allocated
    // until onDnsAnswer frees it.
    if (rc == clientconn::Resolve::Found) {
        free(client->host);
        client->host = nullptr;
        post(kEvSend, client->client_id);
        return true;
    }
    return rc == clientconn::Resolve::Pending;
}

void zv_ntp_net_cb(const osiEvent_t &ev)
{
    const bool result = ev.param3 != 0;
    // Goes by id rather than along the links: finish may free the record, which would leave a link
    // dangling, and the free takes the list lock, which therefore must not be held here.
    for (uint32_t id = 1; id <= ZV_NTP_CLIENT_MAX; id++) {
        ntp_client_t *client = zv_ntp_get_client(id);
        if (client == nullptr || client->pdp_listen == 0 || isReported(client))
            continue;
        // Same packing as the event's first parameter: SIM 1 with context 3 is 1 << 5 | 3 = 35.
        // Several clients may wait on one context, so the loop goes on after a match.
        if (uint32_t(client->user_opts.sim_id << 5 | client->user_opts.pdp_cid) != ev.param1)
            continue;
        if (!result || ev.param2 == ZORV_DATACALL_DEACT_RSP_IND || ev.param2 == ZORV_DATACALL_PDP_DEACTIVE_IND) {
            ZV_LOG("pdp act failed");
            client->pdp_listen = 0;
            finish(client, ZV_NTP_ERR_PDP, nullptr);
            continue;
        }
        if (ev.param2 == ZORV_DATACALL_ACT_RSP_IND && client->pdp_listen == 1) {
            client->pdp_listen = 0;
            if (!resolve(client))
                finish(client, ZV_NTP_ERR_DNS, nullptr);
            continue;
        }
        free(client->host);
        client->host = nullptr;
        client->pdp_listen = 0;
    }
}

// Takes ownership of addr and frees it on every path, also when the client is gone or has
// reported. A null or all-zero address counts as a failed lookup.
void onDnsAnswer(ntp_client_t *client, ip_addr_t *addr)
{
    ZV_LOG("ntp dns event");
    const bool found = addr != nullptr && !ip_addr_isany(addr);
    if (client != nullptr && !isReported(client)) {
        free(client->host);
        client->host = nullptr;
        if (found) {
            ip_addr_copy(client->host_addr, *addr);
            post(kEvSend, client->client_id);
        } else {
            finish(client, ZV_NTP_ERR_DNS, nullptr);
        }
    }
    free(addr);
}

bool openSocket(ntp_client_t *client)
{
    // Read events bring the answer; write events repeat a send that would have blocked.
    const clientconn::OpenRequest request = {client->user_opts.sim_id,
                                          client->user_opts.pdp_cid,
                                          SOCK_DGRAM,
                                          false,
                                          false,
                                          ZV_SOCKET_MASK_READ | ZV_SOCKET_MASK_WRITE,
                                          zv_ntp_socket_event_cb,
                                          &client->host_addr,
                                          client->host_port};
    return clientconn::open(request, &client->socket_hndl) == clientconn::Open::Connected;
}

void zv_ntp_send_sync_requset(ntp_client_t *client)
{
    if (isReported(client))
        return;
    // The socket is opened by the first send and kept for the resends; its handle being nonzero
    // tells them apart.
    if (client->socket_hndl == 0 && !openSocket(client)) {
        finish(client, ZV_NTP_ERR_SOCKET, nullptr);
        return;
    }
    uint8_t packet[kPacketSize] = {};
    put32(packet, 0x1B0004FAu);
    put32(packet + 4, 0x00010000u);
    put32(packet + 8, 0x00010000u);
    // Taken just before the send and also stored in the packet at offset 40. A server echoes it as
    // the originate stamp, which rejection compares with this copy.
    client->time_of_send = zv_ntp_gettime();
    put32(packet + 40, client->time_of_send.coarse);
    put32(packet + 44, client->time_of_send.fine);
    const int sent = zv_socket_send(client->socket_hndl, packet, kPacketSize);
    if (sent == kPacketSize) {
        // Counted after the whole packet was accepted, so an attempt that would block does not use
        // up a retry.
        client->sends++;
        osiTimerStart(client->retry_timer, uint32_t(client->user_opts.retry_interval_tm) * 1000u);
        return;
    }
    if (sent < 0 && zv_socket_get_last_errno(client->socket_hndl) == ZV_SOCKET_ERR_WOULDBLOCK)
        return; /* the writable event sends it */
    finish(client, ZV_NTP_ERR_SEND, nullptr);
}

void logAnswer(const uint8_t *p, ntptime arrival)
{
    const ntptime reference = getStamp(p + 16);
    ZV_LOG("li %d vn %d mode %d stratum %d poll %d prec %d", p[0] >> 6, (p[0] >> 3) & 7, p[0] & 7, p[1], int8_t(p[2]),
           int8_t(p[3]));
    ZV_LOG("delay %08x disp %08x refid %08x ref %u.%u", unsigned(get32(p + 4)), unsigned(get32(p + 8)),
           unsigned(get32(p + 12)), unsigned(reference.coarse), unsigned(reference.fine));
    const Figures f = figuresOf(p, arrival);
    ZV_LOG("elapsed %d us stall %d us slop %d us skew %d us", f.elapsed, f.stall, f.slop, f.skew);
}

void onReadable(ntp_client_t *client)
{
    if (isReported(client) || client->socket_hndl == 0)
        return;
    uint8_t packet[kPacketSize];
    const int n = zv_socket_read(client->socket_hndl, packet, kPacketSize);
    // A datagram shorter than 48 bytes ends the request as a read failure, since the later code
    // reads up to the last byte. A read that would block is no failure and leaves the timer
    // running.
    if (n < kPacketSize) {
        if (n < 0 && zv_socket_get_last_errno(client->socket_hndl) == ZV_SOCKET_ERR_WOULDBLOCK)
            return;
        finish(client, ZV_NTP_ERR_READ, nullptr);
        return;
    }
    osiTimerStop(client->retry_timer);
    const ntptime arrival = zv_ntp_gettime();
    logAnswer(packet, arrival);
    // A refused answer ends the request; it is not followed by a resend.
    const char *why = rejection(packet, client->time_of_send);
    if (why != nullptr) {
        ZV_LOG("answer refused: %s", why);
        finish(client, ZV_NTP_ERR_PDP, nullptr);
        return;
    }
    struct tm utc;
    transmitTime(packet, &utc);
    finish(client, ZV_NTP_SUCCESS, &utc);
}

// Runs on "ZntpServ": resends until the retries are spent.
void onRetryTimer(void *ctx)
{
    ntp_client_t *client = zv_ntp_get_client(uint32_t(uintptr_t(ctx)));
    if (client == nullptr || isReported(client))
        return;
    // sends includes the first request. With retry_cnt 2 the timer finds 1, then 2, and resends
    // both times; at 3 it gives up. At an interval of 5 s that is 15 s after the first send.
    if (client->sends <= client->user_opts.retry_cnt) {
        ZV_LOG("ntp retry %d", client->sends);
        zv_ntp_send_sync_requset(client);
        return;
    }
    finish(client, ZV_NTP_ERR_READ, nullptr);
}

void zv_ntp_service_task(void *)
{
    if (!clientconn::listenToDataCalls()) {
        ZV_LOG("register fail");
        // Clearing the id makes later requests return ZV_NTP_ERR_NOT_STARTED and lets
        // zv_ntp_service_start create the thread again.
        s_ntp_task_id = nullptr;
        osiThreadExit();
    }
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        switch (ev.id) {
        case kEvSend:
            // Null here means the client was destroyed while the event was queued, and the event
            // is dropped.
            if (ntp_client_t *c = zv_ntp_get_client(ev.param1))
                zv_ntp_send_sync_requset(c);
            break;
        case kEvSocket:
            if (ntp_client_t *c = zv_ntp_get_client(ev.param1)) {
                if (ev.param2 == ZV_SOCKET_EVENT_READ)
                    onReadable(c);
                else if (ev.param2 == ZV_SOCKET_EVENT_WRITE)
                    zv_ntp_send_sync_requset(c);
            }
            break;
        case kEvDns:
            onDnsAnswer(zv_ntp_get_client(ev.param1), reinterpret_cast<ip_addr_t *>(uintptr_t(ev.param2)));
            break;
        case kEvDestroy:
            if (ntp_client_t *c = zv_ntp_get_client(ev.param1)) {
                ZV_LOG("ntp destroy");
                zv_ntp_client_free(c);
            }
            break;
        case ZORV_TCPIP_APP_PDP_EVT_IND:
            zv_ntp_net_cb(ev);
            break;
        default:
            break;
        }
    }
}

bool optionsValid(const zv_ntp_sync_option *opt)
{
    return opt != nullptr && opt->pdp_cid >= 1 && opt->pdp_cid <= 7 && opt->sim_id >= 0 && opt->sim_id <= 1 &&
           opt->retry_cnt >= 0 && opt->retry_cnt <= kMaxRetries && opt->retry_interval_tm >= 1 &&
           opt->retry_interval_tm <= kMaxIntervalS;
}

// A new record with the lowest free id, filled in before it is appended to
// the list (the service thread may look at it from then on); null when all
// ids are taken or memory is short.
ntp_client_t *newClient(const char *host, uint16_t port, const zv_ntp_sync_option *opt, zv_ntp_sync_result_cb cb,
                        void *arg)
{
    auto *client = static_cast<ntp_client_t *>(calloc(1, sizeof(ntp_client_t)));
    const size_t len = strlen(host);
    char *copy = client != nullptr ? static_cast<char *>(malloc(len + 1)) : nullptr;
    // Covers both failed allocations: without a record no copy is tried, and free accepts the
    // null.
    if (copy == nullptr) {
        free(client);
        return nullptr;
    }
    memcpy(copy, host, len + 1);
    client->host = copy;
    client->host_port = port != 0 ? port : kDefaultPort;
    client->user_opts = *opt;
    client->notify_fcn = cb;
    client->notify_arg = arg;
    // Choosing the id and linking the record happen under one lock; otherwise two callers could
    // choose the same id.
    osiMutexLock(g_active_ntp_list_lock);
    bool taken[ZV_NTP_CLIENT_MAX + 1] = {};
    for (ntp_list_t *l = g_active_ntp_list.next; l != &g_active_ntp_list; l = l->next)
        taken[clientOf(l)->client_id] = true;
    // Stops at the first free number: with 1, 2 and 4 taken the new client gets 3.
    for (uint32_t id = 1; id <= ZV_NTP_CLIENT_MAX && client->client_id == 0; id++) {
        if (!taken[id])
            client->client_id = id;
    }
    if (client->client_id != 0) {
        client->retry_timer =
            osiTimerCreate(s_ntp_task_id, onRetryTimer, reinterpret_cast<void *>(uintptr_t(client->client_id)));
    }
    if (client->client_id == 0 || client->retry_timer == nullptr) {
        osiMutexUnlock(g_active_ntp_list_lock);
        free(copy);
        free(client);
        return nullptr;
    }
    client->pdp_listen = 1;
    client->list.prev = g_active_ntp_list.prev;
    client->list.next = &g_active_ntp_list;
    g_active_ntp_list.prev->next = &client->list;
    g_active_ntp_list.prev = &client->list;
    osiMutexUnlock(g_active_ntp_list_lock);
    return client;
}

} // namespace

extern "C" {

void zv_ntp_service_start(void)
{
    // A second call does nothing while the thread exists. After a failed start it may be called
    // again, and the mutex already created is kept.
    if (s_ntp_task_id != nullptr)
        return;
    g_active_ntp_list.next = g_active_ntp_list.prev = &g_active_ntp_list;
    if (g_active_ntp_list_lock == nullptr)
        g_active_ntp_list_lock = osiMutexCreate();
    if (g_active_ntp_list_lock == nullptr) {
        ZV_LOG("create mutex err");
        return;
    }
    s_ntp_task_id = osiThreadCreate("ZntpServ", zv_ntp_service_task, nullptr, 24, 20480, 32);
    if (s_ntp_task_id == nullptr)
        ZV_LOG("create task err");
}

int zv_ntp_sync_time(const char *host, uint16_t port, const zv_ntp_sync_option *opt, zv_ntp_sync_result_cb cb,
                     void *arg)
{
    if (host == nullptr || host[0] == '\0' || strlen(host) > 255 || cb == nullptr || !optionsValid(opt))
        return int(ZV_NTP_ERR_PARAM);
    if (s_ntp_task_id == nullptr || g_active_ntp_list_lock == nullptr)
        return int(ZV_NTP_ERR_NOT_STARTED);
    ntp_client_t *client = newClient(host, port, opt, cb, arg);
    if (client == nullptr)
        return int(ZV_NTP_ERR_NO_CLIENT);
    // Copied before the activation, because from then on the service thread may finish the client
    // and free it.
    const uint32_t id = client->client_id;
    const uint8_t sim = uint8_t(opt->sim_id);
    const int rc = zv_datacall_pdp_active(sim, opt->pdp_cid, nullptr, nullptr);
    const uint8_t state = zorv_get_datacall_status(sim, opt->pdp_cid);
    // An activation already under way, for this or another user of the context, is as good as a
    // new one: its event will wake this client too.
    if (rc == 0 || state == ZV_DATACALL_ACTIVING || state == ZV_MODEM_ACTIVING) {
        ZV_LOG("pdp %d activing", opt->pdp_cid);
        return int(id);
    }
    if (uint32_t(rc) == ZV_DATACALL_REPEAT_ACTIVE_ERR && state == ZV_DATACALL_ACTIVED) {
        /* Already up: the service thread resolves at once, as after an
         * activation it waited for. */
        if (post(ZORV_TCPIP_APP_PDP_EVT_IND, uint32_t(sim << 5 | opt->pdp_cid), ZORV_DATACALL_ACT_RSP_IND, 1))
            return int(id);
    }
    // The caller learns of this failure from the return value, so claiming the report here keeps
    // the callback from being called as well. If the service thread claimed it first, destruction
    // is its business.
    ZV_LOG("pdp %d failed", opt->pdp_cid);
    /* The record is on the list already: only the service thread frees it. */
    if (claimReport(client))
        zv_ntp_release_destroy(client);
    return int(ZV_NTP_ERR_PDP);
}

ntptime zv_ntp_gettime(void)
{
    struct timeval tv = {};
    osiGettimeofday(&tv, nullptr);
    const uint32_t usec = uint32_t(tv.tv_usec);
    ntptime t;
    t.coarse = uint32_t(tv.tv_sec) + kUnixToNtp;
    // Scales microseconds to units of 2^-32 s in 32-bit arithmetic: 4294 + 1981/2048 approximates
    // 4294.967. For 500000 it gives 2147483642, close to 2^31; for 999999 the sum is 4294962990
    // and still fits.
    t.fine = usec * 4294u + ((usec * 1981u) >> 11);
    return t;
}

} // extern "C"
