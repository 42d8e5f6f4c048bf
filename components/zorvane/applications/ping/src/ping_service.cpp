// The ping service: sessions of ICMP / ICMPv6 echo requests, one request in
// flight per session, all session work on the thread "Zping". The caller's
// start only checks its values, adds the session and asks for the context;
// the data-call service's indications, the resolver's answer, the socket
// engine's readiness and the response timer all reach the session as
// events of "Zping".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'N', 'G')

#include "zv_ping.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/ip_addr.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "osi_api.h"
#include "ping_message.h"
#include "zv_datacall.h"
#include "zv_datacall_addr.h"
#include "zv_socket.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

/* A heap copy of `text` (the target's C library has no strdup in strict
 * C++); freed with free(). */
char *copyText(const char *text)
{
    const size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy != nullptr)
        memcpy(copy, text, size);
    return copy;
}

using namespace zvping;

constexpr uint32_t kEvSendRequest = 4097;
constexpr uint32_t kEvReplyReadable = 4098;
constexpr uint32_t kEvResolved = 4099;   /* param1 session tag, param2 an allocated address or 0 */
constexpr uint32_t kEvContextUp = 4100;  /* param1 session id, param2 session tag */
constexpr uint32_t kEvAbandon = 4101;    /* the same: a start that failed, nothing reported */
constexpr size_t kMaxHostLength = 255;

struct zv_ping_session_t {
    zv_ping_session_t *next; /* links in the active list */
    uint32_t session_id;
    int pdp_cid;
    int sim_id;
    int socket_hndl;
    int icmp_echo_msg_id;
    uint16_t icmp_echo_req_seq_num;
    ip_addr_t dst_addr;
    zv_ping_config_type user_opts;
    zv_ping_summary_type summary_info;
    osiTimer_t *ping_response_timer;
    zv_ping_event_cb notify_fcn;
    uint8_t pdp_listen;
    osiMutex_t *session_lock;
    char *host;
    uint32_t tag;       /* unique per session: names it to the resolver's answer */
    uint32_t sent_at;   /* up-time of the latest request (ms) */
};

zv_ping_session_t *g_active_ping_list = nullptr;
osiThread_t *s_ping_task_id = nullptr;
osiMutex_t *s_list_lock = nullptr; /* the list's links: callers, the monitor and "Zping" */
uint32_t s_next_tag = 0;

void post(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3 = 0)
{
    osiThread_t *thread = s_ping_task_id;
    const osiEvent_t ev = {id, p1, p2, p3};
    if (thread == nullptr || !osiEventTrySend(thread, &ev, 0))
        ZV_LOG("event %u lost", (unsigned)id);
}

template <typename Match>
zv_ping_session_t *findSession(Match match)
{
    zv_ping_session_t *found = nullptr;
    osiMutexLock(s_list_lock);
    for (zv_ping_session_t *s = g_active_ping_list; s != nullptr && found == nullptr; s = s->next) {
        if (match(*s))
            found = s;
    }
    osiMutexUnlock(s_list_lock);
    return found;
}

zv_ping_session_t *byId(uint32_t id)
{
    return findSession([id](const zv_ping_session_t &s) { return s.session_id == id; });
}

void unlink(zv_ping_session_t *session)
{
    osiMutexLock(s_list_lock);
    for (zv_ping_session_t **p = &g_active_ping_list; *p != nullptr; p = &(*p)->next) {
        if (*p == session) {
            *p = session->next;
            break;
        }
    }
    osiMutexUnlock(s_list_lock);
}

void zv_ping_free_ping_session(zv_ping_session_t *session)
{
    unlink(session);
    if (session->socket_hndl != 0)
        zv_socket_close(session->socket_hndl);
    osiTimerDelete(session->ping_response_timer);
    if (session->session_lock != nullptr)
        osiMutexDelete(session->session_lock);
    free(session->host);
    free(session);
}

/* Event 2 once, then the session is gone. */
void endSession(zv_ping_session_t *session, uint32_t code, void *data)
{
    ZV_LOG("session %u ends 0x%x", (unsigned)session->session_id, (unsigned)code);
    if (session->notify_fcn != nullptr)
        session->notify_fcn(session->session_id, ZV_PING_EVENT_END, code, data);
    zv_ping_free_ping_session(session);
}

void endWithSummary(zv_ping_session_t *session, uint32_t code)
{
    zv_ping_summary_type summary = session->summary_info;
    endSession(session, code, &summary);
}

void hostText(const zv_ping_session_t *session, char *text, size_t size)
{
    ipaddr_ntoa_r(&session->dst_addr, text, int(size));
}

/* The socket engine's callback looks sessions up by socket under the
 * list's lock: the handle changes under it too. */
void setSocket(zv_ping_session_t *session, int sock)
{
    osiMutexLock(s_list_lock);
    session->socket_hndl = sock;
    osiMutexUnlock(s_list_lock);
}

/* The raw socket of a session's first request; 0, or the code that ended
 * the session's chances. */
uint32_t openSocket(zv_ping_session_t *session)
{
    const bool v6 = IP_IS_V6(&session->dst_addr);
    const int sock = zv_socket_create(session->pdp_cid, session->sim_id, v6 ? AF_INET6 : AF_INET, SOCK_RAW,
                                      v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
    if (sock == 0)
        return ZV_PING_ERR_SOCKET;
    char local[IPADDR_STRLEN_MAX + 1];
    if (!zv_data_call_local_addr_text(uint8_t(session->sim_id), session->pdp_cid, v6, local, sizeof local) ||
        zv_socket_bind(sock, local, 0) != 0) {
        zv_socket_close(sock);
        return ZV_PING_ERR_BIND;
    }
    zv_socket_select(sock, ZV_SOCKET_MASK_READ | ZV_SOCKET_MASK_WRITE, zv_ping_socket_event_cb);
    char peer[IPADDR_STRLEN_MAX + 1];
    hostText(session, peer, sizeof peer);
    // The handle is known to the callback before the connect arms its watch.
    setSocket(session, sock);
    if (zv_socket_connect(sock, peer, 0) != 0) {
        setSocket(session, 0);
        zv_socket_close(sock);
        return ZV_PING_ERR_CONNECT;
    }
    int ttl = int(session->user_opts.ttl);
    zv_socket_set_opt(sock, ZV_SOCKET_OPT_TTL, &ttl);
    return 0;
}

/* The next request; false when the session ended here. */
/* The request in flight, as sent. */
EchoRequest latestRequest(const zv_ping_session_t *session)
{
    EchoRequest request = {};
    request.v6 = IP_IS_V6(&session->dst_addr);
    request.id = uint16_t(session->icmp_echo_msg_id);
    request.seq = session->icmp_echo_req_seq_num;
    request.sent_at = session->sent_at;
    request.session_id = session->session_id;
    return request;
}

bool zv_ping_send_icmp_requset(zv_ping_session_t *session)
{
    if (session->socket_hndl == 0) {
        const uint32_t code = openSocket(session);
        if (code != 0) {
            endSession(session, code, nullptr);
            return false;
        }
    }
    session->icmp_echo_msg_id++;
    session->icmp_echo_req_seq_num++;
    session->sent_at = uint32_t(osiUpTime());
    const EchoRequest request = latestRequest(session);
    uint8_t message[ZV_PING_MAX_DATA_BYTES];
    const size_t size = session->user_opts.num_data_bytes;
    buildEchoRequest(request, message, size);
    char peer[IPADDR_STRLEN_MAX + 1];
    hostText(session, peer, sizeof peer);
    if (zv_socket_sendto(session->socket_hndl, peer, 0, message, int(size)) != int(size)) {
        const int sock = session->socket_hndl;
        setSocket(session, 0);
        zv_socket_close(sock);
        endSession(session, ZV_PING_ERR_SEND, nullptr);
        return false;
    }
    session->summary_info.num_pkts_sent++;
    if (!osiTimerStart(session->ping_response_timer, session->user_opts.ping_response_time_out * 1000u)) {
        endWithSummary(session, ZV_PING_ERR_PDP);
        return false;
    }
    return true;
}

bool allAccountedFor(const zv_ping_session_t *session)
{
    const zv_ping_summary_type &s = session->summary_info;
    return s.num_pkts_lost + s.num_pkts_recvd >= s.num_pkts_sent;
}

/* After a reply or a loss: the next request, or the end. */
void carryOn(zv_ping_session_t *session)
{
    if (session->summary_info.num_pkts_sent < session->user_opts.num_pings && !zv_ping_send_icmp_requset(session))
        return;
    if (allAccountedFor(session))
        endWithSummary(session, ZV_PING_OK);
}

void onResponseTimeout(void *ctx)
{
    auto *session = static_cast<zv_ping_session_t *>(ctx);
    session->summary_info.num_pkts_lost++;
    ZV_LOG("session %u seq %u lost", (unsigned)session->session_id, (unsigned)session->icmp_echo_req_seq_num);
    carryOn(session);
}

bool sameAddress(const ip_addr_t &a, const ip_addr_t &b)
{
    if (IP_IS_V6(&a) != IP_IS_V6(&b))
        return false;
    return IP_IS_V6(&a) ? ip6_addr_cmp_zoneless(ip_2_ip6(&a), ip_2_ip6(&b)) : ip4_addr_cmp(ip_2_ip4(&a), ip_2_ip4(&b));
}

void zv_ping_read_icmp_reply(zv_ping_session_t *session)
{
    if (session->socket_hndl == 0)
        return;
    uint8_t datagram[256];
    char from[256];
    int port = 0;
    const int n = zv_socket_recvfrom(session->socket_hndl, from, &port, datagram, sizeof datagram);
    if (n <= 0)
        return;
    // Only the host answers: a reply from elsewhere that copied the
    // request's numbers is not taken.
    ip_addr_t sender;
    if (!ipaddr_aton(from, &sender) || !sameAddress(sender, session->dst_addr))
        return;
    if (!isAwaitedReply(datagram, size_t(n), latestRequest(session)))
        return;
    osiTimerStop(session->ping_response_timer);
    const uint32_t rtt = uint32_t(osiUpTime()) - session->sent_at;
    updateSummary(&session->summary_info, rtt);
    zv_ping_stats_type stats;
    memset(&stats, 0, sizeof stats);
    stats.ping_rtt = rtt;
    stats.ping_size = session->user_opts.num_data_bytes;
    stats.ping_ttl = session->user_opts.ttl;
    hostText(session, stats.resolved_ip_addr, sizeof stats.resolved_ip_addr);
    if (session->notify_fcn != nullptr)
        session->notify_fcn(session->session_id, ZV_PING_EVENT_REPLY, ZV_PING_OK, &stats);
    carryOn(session);
}

/* The resolver's answer, under the stack's core lock: handed to "Zping". */
void zv_ping_dns_found(const char *, uint32_t, const ip_addr_t *ipaddrs, void *arg)
{
    ip_addr_t *copy = nullptr;
    if (ipaddrs != nullptr && !ip_addr_isany(&ipaddrs[0])) {
        copy = static_cast<ip_addr_t *>(malloc(sizeof(ip_addr_t)));
        if (copy != nullptr)
            *copy = ipaddrs[0];
    }
    osiThread_t *thread = s_ping_task_id;
    const osiEvent_t ev = {kEvResolved, uint32_t(uintptr_t(arg)), uint32_t(uintptr_t(copy)), 0};
    if (thread == nullptr || !osiEventTrySend(thread, &ev, 0)) {
        free(copy);
        ZV_LOG("resolver answer lost");
    }
}

void onResolved(uint32_t tag, ip_addr_t *addr)
{
    zv_ping_session_t *session = findSession([tag](const zv_ping_session_t &s) { return s.tag == tag; });
    if (session != nullptr) {
        if (addr == nullptr) {
            endSession(session, ZV_PING_ERR_DNS, nullptr);
        } else {
            session->dst_addr = *addr;
            zv_ping_send_icmp_requset(session);
        }
    }
    free(addr);
}

uint8_t addressTypeOf(const zv_ping_session_t *session)
{
    zv_data_call_info_s info;
    memset(&info, 0, sizeof info);
    if (zv_get_data_call_info(uint8_t(session->sim_id), session->pdp_cid, &info) != 0)
        return LWIP_DNS_ADDRTYPE_IPV4_IPV6;
    switch (info.ip_version) {
    case 1: return LWIP_DNS_ADDRTYPE_IPV4;
    case 2: return LWIP_DNS_ADDRTYPE_IPV6;
    default: return LWIP_DNS_ADDRTYPE_IPV4_IPV6;
    }
}

/* The context is up: resolve the host (false when the session ended). */
bool resolveHost(zv_ping_session_t *session)
{
    ip_addr_t addrs[DNS_MAX_ADDRS];
    memset(addrs, 0, sizeof addrs);
    const uint16_t simcid = DNS_SIMCID(session->sim_id, session->pdp_cid);
    LOCK_TCPIP_CORE();
    const err_t rc = dns_getallhostbyname_addrtype(simcid, session->host, nullptr, addrs, zv_ping_dns_found,
                                                   reinterpret_cast<void *>(uintptr_t(session->tag)),
                                                   addressTypeOf(session));
    UNLOCK_TCPIP_CORE();
    if (rc == ERR_INPROGRESS)
        return true;
    if (rc == 1 && !ip_addr_isany(&addrs[0])) {
        session->dst_addr = addrs[0];
        post(kEvSendRequest, session->session_id, 0, session->tag);
        return true;
    }
    endSession(session, ZV_PING_ERR_DNS, nullptr);
    return false;
}

void onAbandon(uint32_t id, uint32_t tag)
{
    zv_ping_session_t *session = byId(id);
    if (session != nullptr && session->tag == tag && session->pdp_listen == 1)
        zv_ping_free_ping_session(session);
}

void onContextUp(uint32_t id, uint32_t tag)
{
    zv_ping_session_t *session = byId(id);
    if (session == nullptr || session->tag != tag || session->pdp_listen != 1)
        return;
    session->pdp_listen = 0;
    resolveHost(session);
}

bool indicationSucceeded(const osiEvent_t &ev) { return ev.param3 != 0; }

void zv_ping_net_cb(const osiEvent_t &ev)
{
    for (uint32_t id = 1; id <= ZV_PING_MAX_SESSIONS; id++) {
        zv_ping_session_t *session = byId(id);
        if (session == nullptr || session->pdp_listen == 0 ||
            uint32_t((session->sim_id << 5) | session->pdp_cid) != ev.param1)
            continue;
        osiMutexLock(session->session_lock);
        uint32_t failure = 0;
        if (ev.param2 == ZORV_DATACALL_ACT_RSP_IND && indicationSucceeded(ev)) {
            session->pdp_listen = 0;
        } else if (ev.param2 == ZORV_DATACALL_DEACT_RSP_IND || ev.param2 == ZORV_DATACALL_PDP_DEACTIVE_IND ||
                   !indicationSucceeded(ev)) {
            ZV_LOG("pdp act failed");
            failure = ZV_PING_ERR_PDP;
        }
        const bool up = failure == 0 && session->pdp_listen == 0;
        osiMutexUnlock(session->session_lock);
        if (failure != 0)
            endSession(session, failure, nullptr);
        else if (up)
            resolveHost(session);
    }
}

/* Events 4097 and 4098 {session id, socket (0 before the first request),
 * session tag}: an event meant for an ended session whose id was taken
 * again finds another tag and is dropped. */
void onSessionEvent(const osiEvent_t &ev)
{
    zv_ping_session_t *session = byId(ev.param1);
    if (session == nullptr || session->tag != ev.param3 || session->pdp_listen != 0 ||
        uint32_t(session->socket_hndl) != ev.param2)
        return;
    if (ev.id == kEvReplyReadable)
        zv_ping_read_icmp_reply(session);
    else if (session->summary_info.num_pkts_sent < session->user_opts.num_pings &&
             !osiTimerIsRunning(session->ping_response_timer))
        zv_ping_send_icmp_requset(session);
}

void zv_ping_app_task(void *)
{
    if (zv_datacall_register_cb(0xFF, 0xFF, zv_datacall_tcpip_app_cb, osiThreadCurrent()) != 0) {
        ZV_LOG("register fail");
        s_ping_task_id = nullptr;
        osiThreadExit();
    }
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        switch (ev.id) {
        case kEvSendRequest:
        case kEvReplyReadable: onSessionEvent(ev); break;
        case kEvResolved: onResolved(ev.param1, reinterpret_cast<ip_addr_t *>(uintptr_t(ev.param2))); break;
        case kEvContextUp: onContextUp(ev.param1, ev.param2); break;
        case kEvAbandon: onAbandon(ev.param1, ev.param2); break;
        case ZORV_TCPIP_APP_PDP_EVT_IND: zv_ping_net_cb(ev); break;
        default: break;
        }
    }
}

bool configValid(const zv_ping_config_type *c)
{
    return c != nullptr && c->num_data_bytes >= ZV_PING_MIN_DATA_BYTES && c->num_data_bytes <= ZV_PING_MAX_DATA_BYTES &&
           c->ping_response_time_out >= 1 && c->ping_response_time_out <= ZV_PING_MAX_TIME_OUT && c->num_pings >= 1 &&
           c->num_pings <= ZV_PING_MAX_PINGS && c->ttl >= 1 && c->ttl <= ZV_PING_MAX_TTL;
}

uint32_t lowestFreeId()
{
    for (uint32_t id = 1; id <= ZV_PING_MAX_SESSIONS; id++) {
        bool taken = false;
        for (zv_ping_session_t *s = g_active_ping_list; s != nullptr; s = s->next)
            taken = taken || s->session_id == id;
        if (!taken)
            return id;
    }
    return 0;
}

zv_ping_session_t *newSession(const char *host, int cid, int sim, const zv_ping_config_type *config,
                              zv_ping_event_cb cb)
{
    auto *s = static_cast<zv_ping_session_t *>(calloc(1, sizeof(zv_ping_session_t)));
    if (s == nullptr)
        return nullptr;
    s->pdp_cid = cid;
    s->sim_id = sim;
    s->user_opts = *config;
    s->notify_fcn = cb;
    s->pdp_listen = 1;
    s->host = copyText(host);
    s->session_lock = osiMutexCreate();
    s->ping_response_timer = osiTimerCreate(s_ping_task_id, onResponseTimeout, s);
    if (s->host == nullptr || s->session_lock == nullptr || s->ping_response_timer == nullptr) {
        zv_ping_free_ping_session(s);
        return nullptr;
    }
    return s;
}

} // namespace

extern "C" {

void zv_ping_app_start(void)
{
    if (s_ping_task_id != nullptr)
        return;
    if (s_list_lock == nullptr)
        s_list_lock = osiMutexCreate();
    g_active_ping_list = nullptr;
    s_ping_task_id = osiThreadCreate("Zping", zv_ping_app_task, nullptr, 24, 20480, 32);
    if (s_ping_task_id == nullptr)
        ZV_LOG("Zping create failed");
}

uint32_t zv_ping_start(const char *host, int pdp_cid, int sim_id, const zv_ping_config_type *config,
                       zv_ping_event_cb notify_fcn)
{
    if (host == nullptr || host[0] == '\0' || memchr(host, 0, kMaxHostLength + 1) == nullptr ||
        notify_fcn == nullptr || pdp_cid < 1 || pdp_cid > 7 || sim_id < 0 || sim_id > 1 || !configValid(config))
        return ZV_PING_ERR_PARAM;
    if (s_ping_task_id == nullptr || s_list_lock == nullptr)
        return ZV_PING_ERR_NOT_STARTED;
    zv_ping_session_t *session = newSession(host, pdp_cid, sim_id, config, notify_fcn);
    if (session == nullptr)
        return ZV_PING_ERR_NO_SESSION;
    osiMutexLock(s_list_lock);
    const uint32_t id = lowestFreeId();
    const uint32_t tag = ++s_next_tag;
    if (id != 0) {
        session->session_id = id;
        session->tag = tag;
        zv_ping_session_t **tail = &g_active_ping_list;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = session;
    }
    osiMutexUnlock(s_list_lock);
    if (id == 0) {
        zv_ping_free_ping_session(session);
        return ZV_PING_ERR_NO_SESSION;
    }
    // From here the session may already be "Zping"'s: only id and tag are used.
    const int rc = zv_datacall_pdp_active(uint8_t(sim_id), pdp_cid, nullptr, nullptr);
    const uint8_t state = zorv_get_datacall_status(uint8_t(sim_id), pdp_cid);
    // The answer decides, not the state alone: a refused call leaves no
    // activation to wait for even while the data-call thread still shows
    // its start, and a repeated one may come before that thread shows the
    // earlier start at all.
    const bool repeated = uint32_t(rc) == ZV_DATACALL_REPEAT_ACTIVE_ERR;
    if (repeated && state == ZV_DATACALL_ACTIVED) {
        post(kEvContextUp, id, tag);
    } else if (rc == 0 || repeated) {
        ZV_LOG("pdp %d activing", pdp_cid);
    } else {
        ZV_LOG("pdp %d failed 0x%x", pdp_cid, (unsigned)rc);
        // "Zping" alone frees a listed session: it drops this one unreported.
        post(kEvAbandon, id, tag);
        return ZV_PING_ERR_PDP;
    }
    return id;
}

void zv_ping_socket_event_cb(int sock_hndl, int event, int)
{
    if (s_list_lock == nullptr)
        return;
    // The id is read under the list's lock: "Zping" may free the session.
    uint32_t id = 0, tag = 0;
    findSession([sock_hndl, &id, &tag](const zv_ping_session_t &s) {
        if (s.socket_hndl != sock_hndl)
            return false;
        id = s.session_id;
        tag = s.tag;
        return true;
    });
    if (id == 0)
        return;
    if (event == ZV_SOCKET_EVENT_READ)
        post(kEvReplyReadable, id, uint32_t(sock_hndl), tag);
    else if (event == ZV_SOCKET_EVENT_WRITE)
        post(kEvSendRequest, id, uint32_t(sock_hndl), tag);
}

} // extern "C"
