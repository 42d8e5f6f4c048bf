/* Name lookups of the socket layer over the per-context resolver
 * (net_netdb.h). A blocking lookup waits on its request's semaphore with the
 * core lock released; an asynchronous one returns at once and its answer
 * reaches the asking thread as event 5030 or 5031. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'B', 'C')

#include "net_netdb.h"

#include <stdlib.h>
#include <string.h>

#include "cfw_event.h"
#include "osi_api.h"
#include "lwip/tcpip.h"
#include "net_dns_internal.h"
#include "netif_ps.h"

// Resolves host names for a given SIM and context and hands the result out as plain addresses, a
// hostent, an addrinfo list or an event. The blocking and asynchronous entry points meet in
// lookup, which passes a heap-allocated request to the resolver under the core lock; foundOne or
// foundAll completes it. A request has one owner at a time: lookup frees it after a blocking or
// immediate result, the found callback frees it when a task handle is set. Asynchronous answers go
// on through postAnswer and sys_post_DNSevent_to_APP as heap copies that outlive the request.
int h_errno;

namespace {

// Stored by both found callbacks when the resolver gives no address; a blocking lookup returns it
// to its caller.
constexpr err_t kNotFound = -6;

// A non-zero taskHandle marks the request as asynchronous for the found callbacks. Gives null,
// with nothing left allocated, when memory or the semaphore is short.
dns_api_msg *newMsg(const char *name, u16_t simcid, u32_t taskHandle, u32_t func, u32_t param, u8_t addrtype)
{
    auto *msg = static_cast<dns_api_msg *>(calloc(1, sizeof(dns_api_msg)));
    if (msg == nullptr)
        return nullptr;
    if (sys_sem_new(&msg->sem, 0) != ERR_OK) {
        free(msg);
        return nullptr;
    }
    msg->magic = DNS_API_MSG_MAGIC;
    // calloc has zeroed the buffer, so copying at most size minus one bytes leaves the name
    // terminated.
    strncpy(msg->name, name, sizeof msg->name - 1);
    msg->internal_err = -1;
    msg->dns_addrtype = addrtype;
    msg->simcid = simcid;
    msg->taskHandle = taskHandle;
    msg->func = func;
    msg->param = param;
    return msg;
}

void freeMsg(dns_api_msg *msg)
{
    // Cleared first, so that dnsApiMsgSetCount does not take a released block for a live request.
    msg->magic = 0;
    sys_sem_free(&msg->sem);
    free(msg);
}

/* The family a context's PDN type asks for. */
u8_t familyOfContext(u16_t simcid)
{
    // The SIM is the high byte and the context the low one: 0x0105 is SIM 1, context 5. A context
    // without an interface takes its family from the default interface.
    struct netif *n = getGprsNetIf(uint8_t(simcid >> 8), uint8_t(simcid & 0xFF));
    if (n == nullptr)
        n = netif_default;
    netif_ps_t *ps = netif_ps_of(n);
    if (ps == nullptr)
        return LWIP_DNS_ADDRTYPE_IPV4_IPV6;
    switch (ps->pdnType) {
    case 2:
        return LWIP_DNS_ADDRTYPE_IPV6;
    case 1:
        return LWIP_DNS_ADDRTYPE_IPV4;
    case 3:
        return LWIP_DNS_ADDRTYPE_IPV6_IPV4;
    default:
        return LWIP_DNS_ADDRTYPE_IPV4_IPV6;
    }
}

// Counts up to the first zero address, so the entries must be packed from the front: A, B, zero, C
// counts as 2.
int countAddrs(const ip_addr_t *addr)
{
    int n = 0;
    while (n < DNS_MAX_ADDRS && !ip_addr_isany_val(addr[n]))
        n++;
    return n;
}

/* Under the core lock: the answer to an asynchronous request goes to its
 * thread, with copies of what the event points to (the request is freed
 * here, the event is read later). */
void postAnswer(dns_api_msg *msg, const ip_addr_t *found)
{
    ip_addr_t *addrCopy = nullptr;
    const size_t nameLen = strlen(msg->name) + 1;
    auto *nameCopy = static_cast<char *>(malloc(nameLen));
    if (nameCopy != nullptr)
        memcpy(nameCopy, msg->name, nameLen);
    if (found != nullptr) {
        addrCopy = static_cast<ip_addr_t *>(malloc(sizeof(ip_addr_t)));
        if (addrCopy != nullptr)
            *addrCopy = *found;
    }
    // Without memory for the address the answer is reported as a failure; without memory for the
    // name it is still sent, with a null name pointer.
    const bool ok = found != nullptr && addrCopy != nullptr;
    if (found != nullptr && addrCopy == nullptr)
        OSI_LOGW("dns answer of %s lost: no memory", msg->name);
    sys_post_DNSevent_to_APP(ok ? EV_CFW_DNS_RESOLV_SUC_IND : EV_CFW_DNS_RESOLV_ERR_IND, uint32_t(uintptr_t(addrCopy)),
                             uint32_t(uintptr_t(nameCopy)), ok ? 0 : 1, 0, msg->simcid,
                             reinterpret_cast<osiThread_t *>(uintptr_t(msg->taskHandle)),
                             reinterpret_cast<osiCallback_t>(uintptr_t(msg->func)),
                             reinterpret_cast<void *>(uintptr_t(msg->param)));
}

void foundOne(const char *, uint32_t, const ip_addr_t *ipaddr, void *arg)
{
    auto *msg = static_cast<dns_api_msg *>(arg);
    if (ipaddr != nullptr) {
        msg->addr[0] = ipaddr[0];
        msg->err = msg->internal_err = ERR_OK;
        OSI_LOGI("resloved success");
    } else {
        msg->err = msg->internal_err = kNotFound;
        OSI_LOGI("resloved failed");
    }
    // The request must not be touched after either branch: here it is freed, and after the signal
    // below the woken lookup may free it at once.
    if (msg->taskHandle != 0) {
        postAnswer(msg, ipaddr);
        freeMsg(msg);
        return;
    }
    sys_sem_signal(&msg->sem);
}

// Completes a request for several addresses. The array is cleared before ipaddr is read, so ipaddr
// must not point into the request's own array. An asynchronous asker is sent just the first
// address found.
void foundAll(const char *, uint32_t, const ip_addr_t *ipaddr, void *arg)
{
    auto *msg = static_cast<dns_api_msg *>(arg);
    for (ip_addr_t &a : msg->addr)
        ip_addr_set_zero(&a);
    if (ipaddr != nullptr) {
        int n = 0;
        for (int k = 0; k < DNS_MAX_ADDRS; k++) {
            // Closes gaps, so that the count and the filled entries agree: A, zero, C becomes A, C
            // with a count of 2.
            if (!ip_addr_isany_val(ipaddr[k]))
                msg->addr[n++] = ipaddr[k];
        }
        msg->addr_count = n;
        msg->err = msg->internal_err = ERR_OK;
    } else {
        msg->addr_count = 0;
        msg->err = msg->internal_err = kNotFound;
    }
    if (msg->taskHandle != 0) {
        postAnswer(msg, ipaddr != nullptr ? &msg->addr[0] : nullptr);
        freeMsg(msg);
        return;
    }
    sys_sem_signal(&msg->sem);
}

// Runs one request from validation to result. ERR_INPROGRESS reaches the caller just for an
// asynchronous request, and addr is then left unwritten; any other result is final and no event
// follows it. With all set, addr must have room for the request's whole address array.
err_t lookup(const char *name, ip_addr_t *addr, u16_t simcid, u32_t taskHandle, u32_t func, u32_t param,
             u8_t addrtype, int *addr_count, bool all)
{
    if (name == nullptr) {
        OSI_LOGW("netconn_gethostbyname: invalid name");
        return ERR_ARG;
    }
    if (addr == nullptr) {
        OSI_LOGW("netconn_gethostbyname: invalid addr");
        return ERR_ARG;
    }
    // The longest name accepted is one character below the limit, which leaves room for the
    // terminator in the fixed name buffers.
    if (strlen(name) > DNS_MAX_NAME_LENGTH - 1)
        return ERR_ARG;
    const u8_t family = addrtype == LWIP_DNS_ADDRTYPE_FROM_CONTEXT ? familyOfContext(simcid) : addrtype;
    dns_api_msg *msg = newMsg(name, simcid, taskHandle, func, param, family);
    if (msg == nullptr)
        return ERR_MEM;
    LOCK_TCPIP_CORE();
    const err_t r = all ? dns_getallhostbyname_addrtype(simcid, msg->name, nullptr, msg->addr, foundAll, msg, family)
                        : dns_gethostbyname_addrtype(simcid, msg->name, &msg->addr[0], foundOne, msg, family);
    UNLOCK_TCPIP_CORE();
    // Tests the parameter and not msg->taskHandle: once the lock is released the callback may have
    // run and freed the request.
    if (r == ERR_INPROGRESS && taskHandle != 0)
        return ERR_INPROGRESS; /* the request is the callback's now */
    err_t result = r;
    if (r == ERR_INPROGRESS) {
        // A timeout of 0 waits without limit. An answer that comes between the unlock and this
        // call is not lost, as the semaphore keeps the signal.
        sys_arch_sem_wait(&msg->sem, 0);
        result = msg->internal_err;
    } else if (r == 1 && all) {
        msg->addr_count = countAddrs(msg->addr);
    }
    if (all) {
        // Copies the whole array on failure too, so the caller's earlier contents do not survive a
        // failed request.
        memcpy(addr, msg->addr, sizeof msg->addr);
        if (addr_count != nullptr)
            *addr_count = msg->addr_count;
    } else {
        *addr = msg->addr[0];
    }
    freeMsg(msg);
    return result;
}

// Everything a returned hostent points to, kept in one static block. The next successful
// lwip_gethostbyname overwrites it, from whichever thread, so callers must copy what they want to
// keep.
struct HostentStore {
    struct hostent h;
    ip_addr_t addr;
    char *addrList[2];
    char *aliases[1];
    char name[DNS_MAX_NAME_LENGTH + 1];
};
HostentStore gHostent;

// One allocation per list entry, holding the socket address and canonical name its addrinfo points
// to. ai must stay the first member: lwip_freeaddrinfo frees the block through the address of ai.
struct AddrinfoBlock {
    struct addrinfo ai;
    struct sockaddr_storage sa;
    char name[DNS_MAX_NAME_LENGTH];
};

} // namespace

// The magic number tells a lookup request from other callback arguments, so a non-null argument
// must still point to memory readable as far as that field.
void dnsApiMsgSetCount(void *callback_arg, int count)
{
    auto *msg = static_cast<dns_api_msg *>(callback_arg);
    if (msg != nullptr && msg->magic == DNS_API_MSG_MAGIC)
        msg->addr_count = count;
}

extern "C" {

err_t netconn_gethostbyname_ext(const char *name, ip_addr_t *addr, u16_t simcid, u32_t taskHandle, u32_t func,
                                u32_t param, u8_t addrtype)
{
    return lookup(name, addr, simcid, taskHandle, func, param, addrtype, nullptr, false);
}

err_t netconn_getallhostbyname_ext(const char *name, ip_addr_t *addr, u16_t simcid, u32_t taskHandle, u32_t func,
                                   u32_t param, u8_t addrtype, int *addr_count)
{
    return lookup(name, addr, simcid, taskHandle, func, param, addrtype, addr_count, true);
}

// Task handle 0 makes this the blocking form, so it must not be called with the core lock held:
// the answer could not come in.
err_t netconn_gethostbyname_addrtype(const char *name, ip_addr_t *addr, u8_t dns_addrtype, u16_t simcid)
{
    return netconn_gethostbyname_ext(name, addr, simcid, 0, 0, 0, dns_addrtype);
}

err_t netconn_getallhostbyname_addrtype(const char *name, ip_addr_t *addr, u8_t dns_addrtype, int *addr_count,
                                        u16_t simcid)
{
    return netconn_getallhostbyname_ext(name, addr, simcid, 0, 0, 0, dns_addrtype, addr_count);
}

struct hostent *lwip_gethostbyname(const char *name, u16_t simcid)
{
    ip_addr_t addr;
    const err_t r = netconn_gethostbyname_addrtype(name, &addr, LWIP_DNS_ADDRTYPE_IPV4_IPV6, simcid);
    if (r != ERR_OK && r != 1) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    HostentStore &s = gHostent;
    memset(&s, 0, sizeof s);
    strncpy(s.name, name, DNS_MAX_NAME_LENGTH);
    s.addr = addr;
    s.addrList[0] = reinterpret_cast<char *>(&s.addr);
    s.addrList[1] = nullptr;
    s.aliases[0] = nullptr;
    s.h.h_name = s.name;
    s.h.h_aliases = s.aliases;
    s.h.h_addrtype = AF_INET;
    s.h.h_length = sizeof(ip_addr_t);
    s.h.h_addr_list = s.addrList;
    return &s.h;
}

void lwip_freeaddrinfo(struct addrinfo *ai)
{
    while (ai != nullptr) {
        struct addrinfo *next = ai->ai_next;
        free(ai);
        ai = next;
    }
}

// Builds one entry per address, not one per socket type. On every error after the first check *res
// stays null, so the caller has nothing to free.
int lwip_getaddrinfo(const char *nodename, const char *servname, const struct addrinfo *hints,
                     struct addrinfo **res, u16_t simcid)
{
    if (res == nullptr)
        return EAI_FAIL;
    *res = nullptr;
    if (nodename == nullptr && servname == nullptr)
        return EAI_NONAME;
    u8_t type = LWIP_DNS_ADDRTYPE_IPV4_IPV6;
    if (hints != nullptr) {
        if (hints->ai_family == AF_INET)
            type = LWIP_DNS_ADDRTYPE_IPV4;
        else if (hints->ai_family == AF_INET6)
            type = LWIP_DNS_ADDRTYPE_IPV6;
        else if (hints->ai_family != AF_UNSPEC)
            return EAI_FAMILY;
    }
    int port = 0;
    if (servname != nullptr) {
        char *end = nullptr;
        const long v = strtol(servname, &end, 10);
        // Services are decimal port numbers, not names: "80" gives 80, while "http", "80x", "0"
        // and "65536" are refused.
        if (end == servname || *end != '\0' || v < 1 || v > 0xFFFF)
            return EAI_SERVICE;
        port = int(v);
    }
    ip_addr_t addrs[DNS_MAX_ADDRS];
    for (ip_addr_t &a : addrs)
        ip_addr_set_zero(&a);
    if (nodename != nullptr) {
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) {
            if (!ipaddr_aton(nodename, &addrs[0]))
                return EAI_NONAME;
            // A literal of the other family is refused; with an unspecified family both kinds
            // pass.
            if ((type == LWIP_DNS_ADDRTYPE_IPV4 && IP_IS_V6_VAL(addrs[0])) ||
                (type == LWIP_DNS_ADDRTYPE_IPV6 && !IP_IS_V6_VAL(addrs[0])))
                return EAI_NONAME;
        } else {
            // The count goes unused, because the list loop below skips the zero entries by itself.
            int count = 0;
            const err_t r = netconn_getallhostbyname_addrtype(nodename, addrs, type, &count, simcid);
            if (r != ERR_OK && r != 1)
                return EAI_FAIL;
        }
    } else {
        const bool passive = hints != nullptr && (hints->ai_flags & AI_PASSIVE) != 0;
        // Without a node name an unspecified family means IPv4: loopback to connect to, or the
        // wildcard when AI_PASSIVE is set.
        ip_addr_set_loopback(type == LWIP_DNS_ADDRTYPE_IPV6, &addrs[0]);
        if (passive) {
            if (type == LWIP_DNS_ADDRTYPE_IPV6)
                ip_addr_set_any(1, &addrs[0]);
            else
                ip_addr_set_any(0, &addrs[0]);
        }
    }
    struct addrinfo *head = nullptr, **tail = &head;
    // tail points at the link to fill next, so entries keep the resolver's order.
    for (const ip_addr_t &a : addrs) {
        /* The wildcard of a passive lookup is the one zero address kept. */
        if (ip_addr_isany_val(a) && !(nodename == nullptr && &a == &addrs[0]))
            continue;
        auto *b = static_cast<AddrinfoBlock *>(calloc(1, sizeof(AddrinfoBlock)));
        if (b == nullptr) {
            lwip_freeaddrinfo(head);
            return EAI_MEMORY;
        }
        // The family comes from the address itself, so one list can mix IPv4 and IPv6 entries.
        if (IP_IS_V6_VAL(a)) {
            auto *sa = reinterpret_cast<struct sockaddr_in6 *>(&b->sa);
            sa->sin6_len = sizeof(struct sockaddr_in6);
            sa->sin6_family = AF_INET6;
            sa->sin6_port = lwip_htons(u16_t(port));
            inet6_addr_from_ip6addr(&sa->sin6_addr, ip_2_ip6(&a));
            sa->sin6_scope_id = ip6_addr_zone(ip_2_ip6(&a));
            b->ai.ai_family = AF_INET6;
        } else {
            auto *sa = reinterpret_cast<struct sockaddr_in *>(&b->sa);
            sa->sin_len = sizeof(struct sockaddr_in);
            sa->sin_family = AF_INET;
            sa->sin_port = lwip_htons(u16_t(port));
            inet_addr_from_ip4addr(&sa->sin_addr, ip_2_ip4(&a));
            b->ai.ai_family = AF_INET;
        }
        if (hints != nullptr) {
            b->ai.ai_socktype = hints->ai_socktype;
            b->ai.ai_protocol = hints->ai_protocol;
        }
        b->ai.ai_addrlen = sizeof(struct sockaddr_storage);
        b->ai.ai_addr = reinterpret_cast<struct sockaddr *>(&b->sa);
        if (nodename != nullptr) {
            strncpy(b->name, nodename, sizeof b->name - 1);
            b->ai.ai_canonname = b->name;
        }
        *tail = &b->ai;
        tail = &b->ai.ai_next;
    }
    if (head == nullptr)
        return EAI_FAIL;
    *res = head;
    return 0;
}

// Without func the calling thread blocks until the answer is in addr. With func, RESOLV_COMPLETE
// means addr is filled already and func will not run; RESOLV_QUERY_QUEUED means the answer comes
// through func on the calling thread, with param as the event's third parameter.
uint32_t CFW_GethostbynameEX(const char *hostname, ip_addr_t *addr, uint8_t nCid, uint8_t nSimID, osiCallback_t func,
                             void *param)
{
    const u32_t task = func != nullptr ? u32_t(uintptr_t(osiThreadCurrent())) : 0;
    const err_t r = netconn_gethostbyname_ext(hostname, addr, DNS_SIMCID(nSimID, nCid), task,
                                              u32_t(uintptr_t(func)), u32_t(uintptr_t(param)),
                                              LWIP_DNS_ADDRTYPE_FROM_CONTEXT);
    if (r == 1 || (func == nullptr && r == ERR_OK))
        return RESOLV_COMPLETE;
    if (r == ERR_INPROGRESS)
        return RESOLV_QUERY_QUEUED;
    return RESOLV_QUERY_INVALID;
}

} // extern "C"

namespace {

struct DnsCallbackRecord {
    osiCallback_t func;
    osiEvent_t event;
};

void runDnsCallback(void *ctx)
{
    auto *rec = static_cast<DnsCallbackRecord *>(ctx);
    rec->func(&rec->event);
    // Freed once func has returned, so func must copy the address or name if it needs them later.
    free(reinterpret_cast<void *>(uintptr_t(rec->event.param1)));
    free(reinterpret_cast<void *>(uintptr_t(rec->event.param2)));
    free(rec);
}

} // namespace

// Takes over the two heap pointers in nParam1 and nParam2. With a callback, runDnsCallback frees
// them; a plain event passes them to the receiving thread, which then has to free them; if
// delivery fails they are freed here and the result is false.
extern "C" bool sys_post_DNSevent_to_APP(uint32_t nEventId, uint32_t nParam1, uint32_t nParam2, uint8_t nType,
                                         uint8_t nFlag, uint16_t reserved, osiThread_t *hTask, osiCallback_t func,
                                         void *pParam)
{
    if (hTask != nullptr && func != nullptr) {
        auto *rec = static_cast<DnsCallbackRecord *>(malloc(sizeof(DnsCallbackRecord)));
        if (rec != nullptr) {
            rec->func = func;
            rec->event = {nEventId, nParam1, nParam2, uint32_t(uintptr_t(pParam))};
            if (osiThreadCallback(hTask, runDnsCallback, rec))
                return true;
            // Just the record is released here; the two pointers are freed at the common exit
            // below.
            free(rec);
        }
    } else if (hTask != nullptr) {
        // The event structure takes flag before type, the reverse of the parameter order. pParam
        // is not carried on this path.
        CFW_EVENT ev = {nEventId, nParam1, nParam2, nFlag, nType, reserved};
        osiEvent_t raw;
        memcpy(&raw, &ev, sizeof raw);
        if (osiEventTrySend(hTask, &raw, 0))
            return true;
    }
    OSI_LOGW("dns event %u lost", unsigned(nEventId));
    free(reinterpret_cast<void *>(uintptr_t(nParam1)));
    free(reinterpret_cast<void *>(uintptr_t(nParam2)));
    return false;
}
