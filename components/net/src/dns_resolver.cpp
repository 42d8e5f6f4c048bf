/* The per-context name resolver (net_dns.h), in place of the stack's own
 * single-server resolver.
 *
 * A query is sent to the servers of the context it was asked for, through
 * that context's interface, on a fixed schedule: sends at 0, 1, 2 and 4 s,
 * the server given up at 7 s; then the secondary, then the other family
 * when the caller asked for both. An answer is taken only when it comes
 * from a server the entry asked, on the entry's own interface, to port and
 * id of the query, with the question asked. Answers and queries are kept
 * per context: a private network's name space is not another's. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'N', 'S')

#include "net_dns.h"

#include <string.h>
#include <strings.h>

#include "cfw_rpc_api.h"
#include "lwip/arch.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "net_dns_internal.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "zv_xlat.h"

namespace {

// An entry's life: dns_enqueue makes it New, check_entry sends the query and makes it Asking,
// dns_correct_response makes it Done, and its TTL timer or a failure makes it Unused. Switching to
// the second family takes it from Asking back to New.
enum : uint8_t { kUnused = 0, kNew = 1, kAsking = 2, kDone = 3 };

// One past the last slot, so a single test against DNS_MAX_PCBS catches both no control block and
// a bad index.
constexpr uint8_t kNoPcb = DNS_MAX_PCBS;
constexpr uint8_t kMaxSends = 4; /* per server */
constexpr uint32_t kTmrIntervalMs = 1000;
constexpr uint8_t kSims = 2;
constexpr uint8_t kCids = 7;
constexpr size_t kHeaderLen = 12;
constexpr uint16_t kTypeA = 1, kTypeAAAA = 28, kClassIn = 1;
// Records looked at per answer, of whatever type: an alias record in front of the addresses uses
// up one of the four.
constexpr int kMaxAnswers = 4;
constexpr int kFirstFamilyMax = 4;

// One query, and later its cached answer. dns_enqueue zeroes it and fills in the question,
// check_entry drives it from tick to tick, and dns_recv stores addresses in it. Requests point to
// it by index, so several callers can wait on one entry.
struct Entry {
    uint32_t ttl;
    ip_addr_t ipaddr[DNS_MAX_ADDRS];
    uint16_t txid;
    // SIM in the high byte, cid in the low byte.
    uint16_t simcid;
    uint8_t state;
    uint8_t server_idx;
    // Ticks left until the next step, and below it the repeats made to the current server.
    uint8_t tmr;
    uint8_t retries;
    // The value of dns_seqno when the entry was made, from which dns_enqueue works out which
    // cached answer is oldest.
    uint8_t seqno;
    uint8_t pcb_idx;
    char name[DNS_MAX_NAME_LENGTH];
    // What is being asked now. It starts equal to dns_type, which keeps the caller's wish; once
    // switchFamily has narrowed it to a single family, the difference shows that the second
    // family's turn has come.
    uint8_t reqaddrtype;
    int dns_type;
    // How many addresses of the first family are held while the second is asked, with their TTL in
    // fir_ttl.
    int fir_num;
    uint32_t fir_ttl;
    // 0 until the first send is over, which means that dns_enqueue has not returned to its caller
    // yet.
    int in_enqueue;
    uint8_t asked;       /* servers asked, bit row * 2 + index: answers come only from them */
    int64_t expires_ms;  /* a done entry's end of life */
};

// A caller waiting for an entry. The slot is free when found is null, so a lookup that may have to
// wait needs a callback.
struct Request {
    dns_found_callback found;
    void *arg;
    uint8_t dns_table_idx;
    uint8_t reqaddrtype;
    uint16_t simcid;
};

Entry dns_table[DNS_TABLE_SIZE];
Request dns_requests[DNS_MAX_REQUESTS];
struct udp_pcb *dns_pcbs[DNS_MAX_PCBS];
uint8_t dns_last_pcb_idx;
uint8_t dns_seqno;
// 1 while no tick is scheduled. It keeps armTimer from starting a second chain of ticks beside the
// running one.
uint8_t timer_stoped = 1;
// The servers last announced for each context, indexed by cid - 1. lookup uses them to see whether
// the context has a server; the sends take theirs from the interface's own dns_server table.
ip_addr_t dns_servers[kSims][kCids][2];
uint8_t gRxBuf[1536]; /* one answer at a time: under the core lock */

void check_entry(uint8_t i);

// 0x0103 gives SIM 1, cid 3. The outputs are written even when the result is false, so they may be
// used only after true.
bool splitSimcid(uint16_t simcid, uint8_t *sim, uint8_t *cid)
{
    *sim = uint8_t(simcid >> 8);
    *cid = uint8_t(simcid & 0xFF);
    return *sim < kSims && *cid >= 1 && *cid <= kCids;
}

// Looked up at each use and not stored in the entry, because the interface can go away while a
// query runs; null then tells the caller so.
netif_ps_t *contextIf(uint16_t simcid)
{
    uint8_t sim, cid;
    if (!splitSimcid(simcid, &sim, &cid))
        return nullptr;
    return netif_ps_of(getGprsNetIf(sim, cid));
}

// Chooses both the record type asked for and the row of servers. A two-family type counts as the
// family it names first.
bool ipv6Row(uint8_t addrtype) { return addrtype == LWIP_DNS_ADDRTYPE_IPV6 || addrtype == LWIP_DNS_ADDRTYPE_IPV6_IPV4; }

/* The 464XLAT translator's run-time flag. */
bool xlatEnabled() { return zv_xlat_get_enable() != 0; }

bool addrSet(const ip_addr_t &a) { return !ip_addr_isany_val(a); }

void ttlExpired(void *arg)
{
    const auto i = uint8_t(reinterpret_cast<uintptr_t>(arg));
    // The state is checked because the entry may have been given to a new query since the timer
    // was set.
    if (i < DNS_TABLE_SIZE && dns_table[i].state == kDone)
        dns_table[i].state = kUnused;
}

// sys_untimeout finds a timer by handler and argument together, so the argument must be formed
// exactly as in dns_correct_response. Without such a timer the call does nothing.
void cancelTtl(uint8_t i) { sys_untimeout(ttlExpired, reinterpret_cast<void *>(uintptr_t(i))); }

void cyclicTimer(void *)
{
    // The tick renews itself only while queries are pending; otherwise dns_tmr has set
    // timer_stoped, and the next armTimer starts a new chain.
    if (dns_tmr() != 0)
        sys_timeout(kTmrIntervalMs, cyclicTimer, nullptr);
}

void armTimer()
{
    if (timer_stoped) {
        timer_stoped = 0;
        sys_timeout(kTmrIntervalMs, cyclicTimer, nullptr);
    }
}

/* Whether a further server or family is left; `server_cut` tells a switch
 * of family. */
bool dns_backupserver_available(const Entry &e, uint8_t *server_cut)
{
    *server_cut = 0;
    netif_ps_t *ps = contextIf(e.simcid);
    if (ps == nullptr || e.server_idx > 1)
        return false;
    const int fam = ipv6Row(e.reqaddrtype) ? 1 : 0;
    const bool secondary = e.server_idx == 0 && addrSet(ps->dns_server[fam][1]);
    // Example: asked for IPv4 then IPv6 with two IPv4 servers and one IPv6 server, the order is
    // IPv4 primary, IPv4 secondary, then a switch to the IPv6 primary.
    if (e.dns_type == LWIP_DNS_ADDRTYPE_IPV4_IPV6) {
        // The switch has been made already, so only the second family's secondary server can be
        // left; the first family is not tried again.
        if (e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV6)
            return e.server_idx == 0 && addrSet(ps->dns_server[1][1]);
        if (secondary)
            return true;
        if (addrSet(ps->dns_server[1][0])) {
            *server_cut = 1;
            return true;
        }
        return false;
    }
    if (e.dns_type == LWIP_DNS_ADDRTYPE_IPV6_IPV4) {
        if (e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV4)
            return e.server_idx == 0 && addrSet(ps->dns_server[0][1]);
        if (secondary)
            return true;
        if (addrSet(ps->dns_server[0][0])) {
            *server_cut = 1;
            return true;
        }
        return false;
    }
    return secondary;
}

// Starts at the primary server of the second family. The type becomes a single family, which keeps
// dns_backupserver_available from offering another switch.
void switchFamily(Entry &e)
{
    e.server_idx = 0;
    e.reqaddrtype = e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV4_IPV6 ? LWIP_DNS_ADDRTYPE_IPV6 : LWIP_DNS_ADDRTYPE_IPV4;
}

/* Hands the answer (or NULL) to every caller waiting on entry i and lets
 * go of its control block when no other query uses it. */
void dns_call_found(uint8_t i, uint32_t ttl, const ip_addr_t *addr)
{
    Entry &e = dns_table[i];
    for (Request &r : dns_requests) {
        if (r.found != nullptr && r.dns_table_idx == i) {
            dns_found_callback found = r.found;
            void *arg = r.arg;
            // The slot is freed before the call, so that a callback which starts a new lookup can
            // use it.
            r.found = nullptr;
            found(e.name, ttl, addr, arg);
        }
    }
    const uint8_t pcb = e.pcb_idx;
    e.pcb_idx = kNoPcb;
    if (pcb >= DNS_MAX_PCBS)
        return;
    // Queries can share a control block, so it is closed only when no other new or asking entry
    // still refers to it.
    for (const Entry &other : dns_table) {
        if (&other != &e && (other.state == kAsking || other.state == kNew) && other.pcb_idx == pcb)
            return;
    }
    if (dns_pcbs[pcb] != nullptr) {
        udp_remove(dns_pcbs[pcb]);
        dns_pcbs[pcb] = nullptr;
    }
}

// Callers get a null address and TTL 0. The entry is freed only after the callbacks, which are
// handed its name.
void failEntry(uint8_t i)
{
    dns_call_found(i, 0, nullptr);
    dns_table[i].state = kUnused;
}

void dns_correct_response(uint8_t i, uint32_t ttl)
{
    Entry &e = dns_table[i];
    e.state = kDone;
    // Capped first, as both the expiry time and the timer are worked out from this value.
    if (ttl > DNS_MAX_TTL)
        ttl = DNS_MAX_TTL;
    e.ttl = ttl;
    // The two-family switch has narrowed this; it goes back to what the caller asked for.
    e.reqaddrtype = uint8_t(e.dns_type);
    e.expires_ms = osiUpTime() + int64_t(ttl) * 1000;
    // Callers get a copy on the stack: a callback may start a lookup that takes over this entry
    // and overwrites its addresses while others still wait for them.
    ip_addr_t answer[DNS_MAX_ADDRS];
    memcpy(answer, e.ipaddr, sizeof answer);
    dns_call_found(i, ttl, answer);
    if (e.state != kDone)
        return; /* a callback reused the entry */
    // A TTL of 0 allows the answer to be used once: the waiting callers have it, and nothing stays
    // cached.
    if (ttl == 0) {
        e.state = kUnused;
        return;
    }
    cancelTtl(i);
    sys_timeout(ttl * 1000, ttlExpired, reinterpret_cast<void *>(uintptr_t(i)));
}

/* The query of entry i as a UDP payload; NULL without memory. */
struct pbuf *buildQuery(const Entry &e, err_t *err)
{
    // In the message each label has a length byte and the name ends with a zero byte, which makes
    // two bytes more than the text: the 4 characters of "a.bc" become the 6 bytes 1 a 2 b c 0. The
    // last four bytes are type and class.
    uint8_t q[kHeaderLen + DNS_MAX_NAME_LENGTH + 2 + 4];
    size_t at = 0;
    q[at++] = uint8_t(e.txid >> 8);
    q[at++] = uint8_t(e.txid);
    q[at++] = 0x01; /* recursion desired */
    q[at++] = 0;
    q[at++] = 0;
    q[at++] = 1; /* one question */
    // The counts of answer, authority and additional records, which are zero in a query.
    memset(q + at, 0, 6);
    at += 6;
    const char *name = e.name;
    while (*name != '\0') {
        const char *dot = strchr(name, '.');
        const size_t len = dot != nullptr ? size_t(dot - name) : strlen(name);
        if (len == 0 || len > 63) {
            *err = ERR_VAL; /* no empty label, none longer than a label may be */
            return nullptr;
        }
        q[at++] = uint8_t(len);
        memcpy(q + at, name, len);
        at += len;
        name += len;
        if (*name == '.')
            name++;
    }
    q[at++] = 0;
    const uint16_t type = ipv6Row(e.reqaddrtype) ? kTypeAAAA : kTypeA;
    q[at++] = uint8_t(type >> 8);
    q[at++] = uint8_t(type);
    q[at++] = 0;
    q[at++] = kClassIn;
    // PBUF_TRANSPORT leaves room in front for the UDP and IP headers.
    struct pbuf *p = pbuf_alloc(PBUF_TRANSPORT, uint16_t(at), PBUF_RAM);
    if (p == nullptr) {
        *err = ERR_MEM;
        return nullptr;
    }
    pbuf_take(p, q, uint16_t(at));
    return p;
}

// Sends the entry's current question once. The callers that look at the result act on ERR_RTE,
// which is also the result when the interface is gone; after another error the entry stays Asking
// and the schedule tries again.
err_t dns_send(uint8_t i)
{
    Entry &e = dns_table[i];
    if (e.server_idx > 1) {
        OSI_LOGE("dns server out of array %u", e.server_idx);
        return ERR_VAL;
    }
    if (e.pcb_idx >= DNS_MAX_PCBS || dns_pcbs[e.pcb_idx] == nullptr)
        return ERR_VAL;
    netif_ps_t *ps = contextIf(e.simcid);
    if (ps == nullptr)
        return ERR_RTE;
    const int row = ipv6Row(e.reqaddrtype) ? 1 : 0;
    // Read anew for each send, so a repeat goes to the server the interface has at that moment.
    const ip_addr_t server = ps->dns_server[row][e.server_idx];
    if (!addrSet(server))
        return ERR_VAL;
    err_t err = ERR_OK;
    struct pbuf *p = buildQuery(e, &err);
    if (p == nullptr)
        return err;
    /* Through the context's own interface: another context's network
     * never sees the query. */
    err = udp_sendto_if(dns_pcbs[e.pcb_idx], p, &server, DNS_SERVER_PORT, &ps->netif);
    pbuf_free(p);
    // One bit per server asked, and the bits add up over the query's life, so a slow first server
    // may still answer after the second was asked. The IPv6 secondary is bit 1 * 2 + 1 = 3, value
    // 0x08.
    e.asked = uint8_t(e.asked | (1u << (row * 2 + e.server_idx)));
    return err;
}

// No two asking entries may share an id, because dns_recv finds the entry by id alone.
uint16_t freshTxid()
{
    for (;;) {
        const auto id = uint16_t(LWIP_RAND());
        bool used = false;
        for (const Entry &e : dns_table)
            used = used || (e.state == kAsking && e.txid == id);
        if (!used)
            return id;
    }
}

// Moves entry i one step on. The tick calls it once a second, dns_enqueue and dns_server_check
// call it to send a new question at once, and dns_recv calls it to bring the next step forward.
void check_entry(uint8_t i)
{
    Entry &e = dns_table[i];
    switch (e.state) {
    case kUnused:
        return;
    case kNew: {
        if (e.pcb_idx >= DNS_MAX_PCBS) {
            OSI_LOGW("pcb_idx is %d", e.pcb_idx);
            return;
        }
        cancelTtl(i);
        e.txid = freshTxid();
        e.state = kAsking;
        // The first repeat is due at the next tick.
        e.tmr = 1;
        e.retries = 0;
        const err_t err = dns_send(i);
        // With in_enqueue at 0 the caller is still inside its lookup and has not been told that
        // the answer comes later, so its callback must not run yet. The entry is left Asking, and
        // the next tick finds the interface missing and fails it.
        if (err == ERR_RTE && e.in_enqueue != 0) {
            failEntry(i);
            return;
        }
        e.in_enqueue++;
        return;
    }
    case kAsking: {
        if (e.pcb_idx >= DNS_MAX_PCBS) {
            OSI_LOGW("pcb_idx is %d", e.pcb_idx);
            return;
        }
        cancelTtl(i);
        // Checked at each step, even when no send is due, so callers do not wait out the schedule
        // for an interface that is gone.
        if (contextIf(e.simcid) == nullptr) {
            OSI_LOGW("netif null");
            failEntry(i);
            return;
        }
        // tmr starts at 1 and takes the value of retries after each repeat: the waits are 1, 1, 2
        // and 3 ticks, so sends fall at 0, 1, 2 and 4 s and the fourth expiry at 7 s gives the
        // server up.
        if (--e.tmr != 0)
            return;
        e.retries++;
        if (e.retries < kMaxSends) {
            e.tmr = e.retries;
            dns_send(i);
            return;
        }
        uint8_t cut = 0;
        if (!dns_backupserver_available(e, &cut)) {
            // The second family brought nothing, but addresses of the first are held in the entry:
            // the callers get those, with the TTL that came with them.
            if (e.fir_num > 0)
                dns_correct_response(i, e.fir_ttl);
            else
                failEntry(i);
            return;
        }
        if (cut)
            switchFamily(e);
        else
            e.server_idx++;
        e.tmr = 1;
        e.retries = 0;
        e.txid = freshTxid(); /* a late answer to the given-up query is not this one's */
        if (dns_send(i) == ERR_RTE)
            failEntry(i);
        return;
    }
    case kDone:
        return; /* its TTL timer ends it */
    default:
        OSI_LOGE("unknown dns_table entry state: %d", e.state);
        e.state = kUnused;
        return;
    }
}

/* ASCII case folding only: DNS compares names without regard to case, and
 * a byte above 0x7F is never a letter. */
uint8_t foldCase(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + ('a' - 'A')) : c; }

/* The question at `at`: must be the entry's name, label by label, without
 * compression. Labels are compared by length, byte for byte; a label
 * holding a NUL or a dot names something else and is refused. Reads stay
 * within the message and the stored name. The offset after the name, or 0. */
size_t matchQuestionName(const uint8_t *m, size_t len, size_t at, const char *name)
{
    /* The stored name's length, never past its buffer (the target's C
     * library has no strnlen in strict C++). */
    const void *end = memchr(name, 0, DNS_MAX_NAME_LENGTH);
    const size_t nameLen = end != nullptr ? size_t(static_cast<const char *>(end) - name) : DNS_MAX_NAME_LENGTH;
    size_t n = 0; /* the stored name's next label */
    for (;;) {
        if (at >= len)
            return 0;
        const uint8_t l = m[at++];
        // The end of the name counts only when the stored name is used up too. For "a.bc" the
        // position n goes 0, 2, 4 and meets the length 4; a question for "a" alone ends at 2 and
        // is refused.
        if (l == 0)
            return n >= nameLen ? at : 0;
        // The two top bits mark a compression pointer. The length is compared with what remains of
        // the message, so the loop below cannot read past its end.
        if ((l & 0xC0) != 0 || l > len - at || n >= nameLen)
            return 0;
        const char *dot = static_cast<const char *>(memchr(name + n, '.', nameLen - n));
        const size_t labelLen = dot != nullptr ? size_t(dot - (name + n)) : nameLen - n;
        if (labelLen != l)
            return 0;
        for (size_t k = 0; k < l; k++) {
            const uint8_t c = m[at + k];
            if (c == '\0' || c == '.' || foldCase(c) != foldCase(uint8_t(name[n + k])))
                return 0;
        }
        at += l;
        n += l + (dot != nullptr ? 1u : 0u);
    }
}

/* The offset after a (possibly compressed) name, or 0. */
size_t skipName(const uint8_t *m, size_t len, size_t at)
{
    for (;;) {
        if (at >= len)
            return 0;
        const uint8_t l = m[at];
        // A pointer takes two bytes and always ends a name. It is stepped over, not followed, so a
        // pointer that leads back to itself cannot cause a loop.
        if ((l & 0xC0) == 0xC0)
            return at + 2 <= len ? at + 2 : 0;
        if ((l & 0xC0) != 0)
            return 0;
        at += 1u + l;
        if (l == 0)
            return at;
    }
}

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Accepts an answer only from the DNS port, through the context's own interface, and from an
// address whose bit is set in asked. ip_current_input_netif has a meaning only while a packet is
// being received, so this must be called from the receive path.
bool fromAskedServer(const Entry &e, const ip_addr_t *addr, u16_t port)
{
    if (port != DNS_SERVER_PORT || addr == nullptr)
        return false;
    netif_ps_t *ps = contextIf(e.simcid);
    if (ps == nullptr || ip_current_input_netif() != &ps->netif)
        return false;
    for (int row = 0; row < 2; row++) {
        for (int idx = 0; idx < 2; idx++) {
            if ((e.asked & (1u << (row * 2 + idx))) != 0 && ip_addr_cmp_zoneless(addr, &ps->dns_server[row][idx]))
                return true;
        }
    }
    return false;
}

void dns_server_check(uint8_t i, uint32_t ttl)
{
    Entry &e = dns_table[i];
    const bool firstOfTwo = (e.dns_type == LWIP_DNS_ADDRTYPE_IPV4_IPV6 && e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV4_IPV6) ||
                            (e.dns_type == LWIP_DNS_ADDRTYPE_IPV6_IPV4 && e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV6_IPV4);
    if (firstOfTwo) {
        // The first family has its answer, so its secondary server is of no interest. Index 1
        // makes dns_backupserver_available pass over it, leaving a switch of family as the only
        // way on; switchFamily then sets the index back to 0.
        e.server_idx = 1;
        uint8_t cut = 0;
        if (dns_backupserver_available(e, &cut) && cut) {
            // As New the entry gets a fresh id, and its query goes out at once. The first family's
            // addresses stay in ipaddr, counted by fir_num.
            e.state = kNew;
            switchFamily(e);
            check_entry(i);
            armTimer();
            return;
        }
    }
    dns_correct_response(i, ttl);
}

void dns_recv(void *, struct udp_pcb *, struct pbuf *p, const ip_addr_t *addr, u16_t port)
{
    const size_t len = pbuf_copy_partial(p, gRxBuf, sizeof gRxBuf, 0);
    // The message is copied and its buffer freed first, so none of the returns below has to. A
    // message longer than gRxBuf is cut, and a record that runs past the cut then counts as
    // malformed.
    pbuf_free(p);
    const uint8_t *m = gRxBuf;
    if (len < 16)
        return;
    const uint16_t id = rd16(m);
    uint8_t i = 0;
    // Entries that are done or unused do not match, so a repeated or late answer changes nothing.
    while (i < DNS_TABLE_SIZE && !(dns_table[i].state == kAsking && dns_table[i].txid == id))
        i++;
    if (i == DNS_TABLE_SIZE)
        return;
    Entry &e = dns_table[i];
    if (!fromAskedServer(e, addr, port))
        return;
    // The top bit of byte 2 marks a response, and exactly one question must come back with it.
    if ((m[2] & 0x80) == 0 || rd16(m + 4) != 1)
        return;
    size_t at = matchQuestionName(m, len, kHeaderLen, e.name);
    if (at == 0 || at + 4 > len)
        return;
    const uint16_t qtype = rd16(m + at);
    if (rd16(m + at + 2) != kClassIn)
        return;
    at += 4;
    if (ipv6Row(e.reqaddrtype)) {
        if (qtype != kTypeAAAA && !xlatEnabled())
            return;
    } else if (qtype != kTypeA) {
        return;
    }

    // The server reports an error. When another server is left it is asked right away; when none
    // is, the answer is ignored and the current schedule runs on.
    if ((m[3] & 0x0F) != 0) {
        uint8_t cut = 0;
        if (dns_backupserver_available(e, &cut)) {
            // Makes the server look used up: in check_entry tmr falls from 1 to 0 and retries
            // rises from 3 to 4, which is no longer below kMaxSends, so it moves to the next
            // server.
            e.tmr = 1;
            e.retries = kMaxSends - 1;
            if (cut) {
                switchFamily(e);
                e.state = kNew;
            }
            check_entry(i);
        }
        return;
    }

    const bool firstOfTwoA = e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV4_IPV6;
    const bool firstOfTwoAAAA = e.reqaddrtype == LWIP_DNS_ADDRTYPE_IPV6_IPV4;
    const int answers = rd16(m + 6);
    int count = 0;
    int stored = -1;
    uint32_t ttl = 0;
    bool malformed = false;
    for (int a = 0; a < answers && a < kMaxAnswers; a++) {
        at = skipName(m, len, at);
        // After the name come 10 fixed bytes: type, class, TTL and data length.
        if (at == 0 || at + 10 > len) {
            malformed = true;
            break;
        }
        const uint16_t type = rd16(m + at);
        const uint16_t cls = rd16(m + at + 2);
        const uint32_t rttl = rd32(m + at + 4);
        const uint16_t rdlen = rd16(m + at + 8);
        at += 10;
        // The data must lie within the message, and an address record must have exactly the length
        // of its address, 4 or 16 bytes. Addresses stored before a bad record are kept and used.
        if (at + rdlen > len || (cls == kClassIn && ((type == kTypeA && rdlen != 4) || (type == kTypeAAAA && rdlen != 16)))) {
            malformed = true;
            break;
        }
        ip_addr_t got;
        bool accepted = false;
        bool isA = false;
        if (cls == kClassIn && type == kTypeA && rdlen == 4 &&
            (!ipv6Row(e.reqaddrtype) || (xlatEnabled() && qtype != kTypeAAAA))) {
            ip4_addr_t v4;
            // Copied byte by byte, as the stack keeps addresses in network order and the record
            // may be unaligned.
            memcpy(&v4.addr, m + at, 4);
            ip_addr_copy_from_ip4(got, v4);
            accepted = isA = true;
        } else if (cls == kClassIn && type == kTypeAAAA && rdlen == 16 && ipv6Row(e.reqaddrtype)) {
            uint32_t w[4];
            memcpy(w, m + at, 16);
            ip6_addr_t v6;
            IP6_ADDR(&v6, w[0], w[1], w[2], w[3]);
            ip6_addr_clear_zone(&v6);
            ip_addr_copy_from_ip6(got, v6);
            accepted = true;
        }
        at += rdlen;
        // Other records, such as aliases, are passed over; at already points behind them.
        if (!accepted)
            continue;
        int pos;
        // Addresses of the first family fill the list from the start and those of the second
        // follow. Two A records go to 0 and 1 and make fir_num 2; in the later AAAA answer count
        // starts at 0 again, so its records go to 2 + 0 and 2 + 1.
        if (((firstOfTwoA && isA) || (firstOfTwoAAAA && !isA)) && e.fir_num < kFirstFamilyMax) {
            pos = count;
            e.fir_num++;
            e.fir_ttl = rttl;
        } else {
            pos = e.fir_num + count;
        }
        if (pos >= DNS_MAX_ADDRS)
            break;
        e.ipaddr[pos] = got;
        stored = pos;
        count++;
        ttl = rttl;
    }
    if (stored < 0) {
        /* A malformed answer is dropped without touching the query; a
         * well-formed one without a usable address lets the schedule move
         * on. */
        if (!malformed)
            check_entry(i);
        return;
    }
    // Clears what lies behind the last address, so that callers reading the whole array find no
    // leftovers.
    for (int k = stored + 1; k < DNS_MAX_ADDRS; k++)
        ip_addr_set_zero(&e.ipaddr[k]);
    dns_server_check(i, ttl);
}

// Opens a new control block on a random port while a slot is free, so queries running together
// tend to have ports of their own. When the slots are taken, or opening one fails, an open block
// is shared in turn.
uint8_t pcbForQuery()
{
    for (uint8_t slot = 0; slot < DNS_MAX_PCBS; slot++) {
        if (dns_pcbs[slot] != nullptr)
            continue;
        struct udp_pcb *pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
        if (pcb == nullptr)
            break;
        err_t err = ERR_USE;
        // Ports run from 1024 to 65535. A port already in use is worth another try, up to 64 in
        // all; another error ends the attempt.
        for (int tries = 0; tries < 64 && err == ERR_USE; tries++)
            err = udp_bind(pcb, IP_ANY_TYPE, uint16_t(1024 + LWIP_RAND() % (65536 - 1024)));
        if (err != ERR_OK) {
            udp_remove(pcb);
            break;
        }
        udp_recv(pcb, dns_recv, nullptr);
        dns_pcbs[slot] = pcb;
        dns_last_pcb_idx = slot;
        return slot;
    }
    // Starts behind the slot used last and reaches that one at the end, which spreads the queries
    // over the open blocks.
    for (uint8_t k = 1; k <= DNS_MAX_PCBS; k++) {
        const auto idx = uint8_t((dns_last_pcb_idx + k) % DNS_MAX_PCBS);
        if (dns_pcbs[idx] != nullptr) {
            dns_last_pcb_idx = idx;
            return idx;
        }
    }
    return kNoPcb;
}

/* Labels of 1 to 63 characters: a name a query can carry. */
bool encodable(const char *name)
{
    size_t label = 0;
    for (const char *c = name;; c++) {
        if (*c == '.' || *c == '\0') {
            if (label == 0 || label > 63)
                return false;
            if (*c == '\0')
                return true;
            label = 0;
        } else {
            label++;
        }
    }
}

bool sameName(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

err_t dns_enqueue(uint16_t simcid, const char *name, dns_found_callback found, void *arg, uint8_t type)
{
    for (uint8_t i = 0; i < DNS_TABLE_SIZE; i++) {
        Entry &e = dns_table[i];
        // The same question is running already: the caller joins it and no second query goes out.
        // The family wish must be equal, because the entry's answer is handed to its callers
        // unchanged.
        if ((e.state == kAsking || e.state == kNew) && e.simcid == simcid && e.dns_type == type &&
            sameName(e.name, name)) {
            for (Request &r : dns_requests) {
                if (r.found == nullptr) {
                    r = {found, arg, i, type, simcid};
                    return ERR_INPROGRESS;
                }
            }
            return ERR_MEM;
        }
    }
    uint8_t pick = DNS_TABLE_SIZE;
    uint8_t oldest = 0;
    for (uint8_t i = 0; i < DNS_TABLE_SIZE; i++) {
        const Entry &e = dns_table[i];
        if (e.state == kUnused) {
            pick = i;
            break;
        }
        if (e.state == kDone) {
            // Taken modulo 256, so the order survives the counter's wrap: with dns_seqno at 4, an
            // entry made at 250 has age 10.
            const auto age = uint8_t(dns_seqno - e.seqno);
            if (pick == DNS_TABLE_SIZE || age > oldest) {
                pick = i;
                oldest = age;
            }
        }
    }
    // Cached answers may be replaced but running queries are not, so a table full of those refuses
    // the lookup.
    if (pick == DNS_TABLE_SIZE)
        return ERR_MEM;
    Request *req = nullptr;
    for (Request &r : dns_requests) {
        if (r.found == nullptr) {
            req = &r;
            break;
        }
    }
    if (req == nullptr)
        return ERR_MEM;
    // The waiting slot and the control block are secured before the entry is touched; if either is
    // missing, the cached answer that was to be replaced stays usable.
    const uint8_t pcb = pcbForQuery();
    if (pcb == kNoPcb)
        return ERR_MEM;
    // The replaced answer's timer would otherwise still run, and could end the new answer before
    // its time.
    cancelTtl(pick);
    Entry &e = dns_table[pick];
    memset(static_cast<void *>(&e), 0, sizeof e);
    e.state = kNew;
    e.seqno = dns_seqno;
    e.simcid = simcid;
    e.reqaddrtype = type;
    e.dns_type = type;
    e.pcb_idx = pcb;
    memcpy(e.name, name, strlen(name)); /* at most 255 characters (checked), zeroed above: terminated */
    *req = {found, arg, pick, type, simcid};
    dns_seqno++;
    // Sends the first query now. The callback does not run from within this call; the tick armed
    // below carries the query on.
    check_entry(pick);
    if (e.state == kNew || e.state == kAsking)
        armTimer();
    return ERR_INPROGRESS;
}

/* A cached answer of the asked family for this context, or -1. */
int cachedEntry(uint16_t simcid, const char *name, bool ipv6)
{
    for (int i = 0; i < DNS_TABLE_SIZE; i++) {
        const Entry &e = dns_table[i];
        // The first address decides the family, not the type once asked for, so an IPv4 lookup can
        // use the answer of a two-family query that begins with an IPv4 address.
        if (e.state == kDone && e.simcid == simcid && sameName(e.name, name) &&
            IP_IS_V6_VAL(e.ipaddr[0]) == ipv6 && addrSet(e.ipaddr[0]))
            return i;
    }
    return -1;
}

void fillOne(ip_addr_t *addr, size_t n, const ip_addr_t &a)
{
    for (size_t k = 0; k < n; k++)
        ip_addr_set_zero(&addr[k]);
    addr[0] = a;
}

// Returns 1 when the answer is in addr already, ERR_INPROGRESS when found will be called later,
// and another error when nothing was started. Local names, literals and the cache are tried in
// that order before a query is made.
err_t lookup(uint16_t simcid, const char *hostname, bool all, uint32_t *ttl, ip_addr_t *addr,
             dns_found_callback found, void *arg, uint8_t type)
{
    if (hostname == nullptr || hostname[0] == '\0' || addr == nullptr || type > LWIP_DNS_ADDRTYPE_IPV6_IPV4)
        return ERR_ARG;
    size_t len = strlen(hostname);
    const bool trailingDot = hostname[len - 1] == '.';
    // For a single address a trailing dot is not counted. The longest name then fills the buffer
    // together with its dot, and the terminator written below takes the dot's place.
    if ((all ? len : len - (trailingDot ? 1 : 0)) > DNS_MAX_NAME_LENGTH - 1)
        return ERR_ARG;
    char name[DNS_MAX_NAME_LENGTH];
    memcpy(name, hostname, len);
    if (trailingDot)
        len--;
    name[len] = '\0';
    if (len == 0 || !encodable(name))
        return ERR_ARG;
    uint8_t sim, cid;
    if (!splitSimcid(simcid, &sim, &cid))
        return ERR_ARG;
    const size_t slots = all ? DNS_MAX_ADDRS : 1;

    if (strcasecmp(name, "localhost") == 0) {
        ip_addr_t a;
        ip_addr_set_loopback(ipv6Row(type), &a);
        fillOne(addr, slots, a);
        if (all)
            dnsApiMsgSetCount(arg, 1);
        return 1;
    }
    ip_addr_t literal;
    if (ipaddr_aton(name, &literal)) {
        // A literal is taken when the caller can use its family; an IPv4 one also serves an IPv6
        // lookup while the translator is on.
        if ((IP_IS_V6_VAL(literal) && type != LWIP_DNS_ADDRTYPE_IPV4) ||
            (!IP_IS_V6_VAL(literal) && (xlatEnabled() || type != LWIP_DNS_ADDRTYPE_IPV6))) {
            fillOne(addr, slots, literal);
            return 1;
        }
    }
    const bool v6First = ipv6Row(type);
    // The preferred family is looked for first, the other only when the caller asked for both.
    int hit = cachedEntry(simcid, name, v6First);
    if (hit < 0 && (type == LWIP_DNS_ADDRTYPE_IPV4_IPV6 || type == LWIP_DNS_ADDRTYPE_IPV6_IPV4))
        hit = cachedEntry(simcid, name, !v6First);
    if (hit >= 0) {
        const Entry &e = dns_table[hit];
        if (all)
            memcpy(addr, e.ipaddr, sizeof e.ipaddr);
        else
            addr[0] = e.ipaddr[0];
        if (ttl != nullptr) {
            // Seconds left, rounded down: 2500 ms give 2.
            const int64_t left = (e.expires_ms - osiUpTime()) / 1000;
            *ttl = left > 0 ? uint32_t(left) : 0;
        }
        return 1;
    }
    // The context's servers are fetched again before each new query, so a change by the network
    // takes effect without a separate notice.
    dns_server_configure(cid, sim);
    if (!addrSet(dns_servers[sim][cid - 1][0])) {
        OSI_LOGW("simid %d cid %d dns_servers[0] is 0.0.0.0", sim, cid);
        return ERR_ARG;
    }
    return dns_enqueue(simcid, name, found, arg, type);
}

bool carriesIpv4(uint8_t pdnType) { return pdnType == 0 || pdnType == 1 || pdnType == 3 || pdnType == 6; }
bool carriesIpv6(uint8_t pdnType) { return pdnType == 2 || pdnType == 3; }

} // namespace

// Reads the servers from the context's data into the interface, each family only when the PDN type
// can use it. announced gets the pair for dns_setserver: the IPv6 servers when the type carries
// IPv6 and at least one is set, else the IPv4 ones.
void dnsServersFromContext(netif_ps_t *ps, const uint8_t *dns, size_t size, ip_addr_t announced[2])
{
    ip_addr_t v4[2], v6[2];
    for (int k = 0; k < 2; k++) {
        ip_addr_set_zero_ip4(&v4[k]);
        ip_addr_set_zero_ip6(&v6[k]);
    }
    constexpr size_t kRecord = 21; /* IPv4 in bytes 0..3, IPv6 in 4..19 */
    // The size tells the form: 42 bytes hold two full records and 21 hold one, while 8 or 4 bytes
    // are two or one plain IPv4 addresses.
    if (size >= kRecord) {
        for (size_t k = 0; k < 2 && size >= kRecord * (k + 1); k++) {
            ip4_addr_t a;
            memcpy(&a.addr, dns + kRecord * k, 4);
            ip_addr_copy_from_ip4(v4[k], a);
            uint32_t w[4];
            memcpy(w, dns + kRecord * k + 4, 16);
            ip6_addr_t b;
            IP6_ADDR(&b, w[0], w[1], w[2], w[3]);
            ip6_addr_clear_zone(&b);
            ip_addr_copy_from_ip6(v6[k], b);
        }
    } else {
        /* The short form: IPv4 addresses only, four bytes each. */
        for (size_t k = 0; k < 2 && size >= 4 * (k + 1); k++) {
            ip4_addr_t a;
            memcpy(&a.addr, dns + 4 * k, 4);
            ip_addr_copy_from_ip4(v4[k], a);
        }
    }
    announced[0] = v4[0];
    announced[1] = v4[1];
    // An IPv6-only context has use for IPv4 servers as well when the translator is on.
    if (carriesIpv4(ps->pdnType) || (ps->pdnType == 2 && xlatEnabled())) {
        ps->dns_server[0][0] = v4[0];
        ps->dns_server[0][1] = v4[1];
    }
    if (carriesIpv6(ps->pdnType)) {
        // With no IPv6 server announced, the row keeps what it had instead of being zeroed.
        if (addrSet(v6[0]) || addrSet(v6[1])) {
            ps->dns_server[1][0] = v6[0];
            ps->dns_server[1][1] = v6[1];
            announced[0] = v6[0];
            announced[1] = v6[1];
        } else {
            OSI_LOGI("V6 NULL");
        }
    }
}

extern "C" {

void dns_init(void) { OSI_LOGI("dns_init: servers come from each context"); }

int dns_tmr(void)
{
    int pending = 0;
    for (uint8_t i = 0; i < DNS_TABLE_SIZE; i++) {
        if (dns_table[i].state == kNew || dns_table[i].state == kAsking)
            check_entry(i);
    }
    // A second pass, because a callback run in the first may have added a query to an entry
    // already passed. Such a query finds timer_stoped still 0 and arms nothing, so it must be
    // counted here for the tick to go on.
    for (const Entry &e : dns_table)
        pending = pending || e.state == kNew || e.state == kAsking;
    if (!pending)
        timer_stoped = 1;
    return pending;
}

err_t dns_gethostbyname_addrtype(uint16_t simcid, const char *hostname, ip_addr_t *addr, dns_found_callback found,
                                 void *callback_arg, uint8_t dns_addrtype)
{
    return lookup(simcid, hostname, false, nullptr, addr, found, callback_arg, dns_addrtype);
}

// addr must have room for DNS_MAX_ADDRS addresses. ttl is filled in only for an answer from the
// cache; a later answer brings its TTL to the callback.
err_t dns_getallhostbyname_addrtype(uint16_t simcid, const char *hostname, uint32_t *ttl, ip_addr_t *addr,
                                    dns_found_callback found, void *callback_arg, uint8_t dns_addrtype)
{
    return lookup(simcid, hostname, true, ttl, addr, found, callback_arg, dns_addrtype);
}

void dns_server_configure(uint8_t cid, uint8_t sim_id)
{
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(sim_id, cid));
    if (ps == nullptr) {
        OSI_LOGW("netif null");
        return;
    }
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    // When the context cannot be read or names no servers, the ones set earlier remain in use.
    if (CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim_id)) != 0 || ctx.nPdpDnsSize == 0)
        return;
    ip_addr_t announced[2];
    // The size is held to the field's own length, so that the parser cannot read past it.
    dnsServersFromContext(ps, ctx.pPdpDns, ctx.nPdpDnsSize > sizeof ctx.pPdpDns ? sizeof ctx.pPdpDns : ctx.nPdpDnsSize,
                          announced);
    dns_setserver(sim_id, cid, 0, &announced[0]);
    dns_setserver(sim_id, cid, 1, &announced[1]);
}

// Calls out of range are ignored, and a null address clears the server.
void dns_setserver(uint8_t simid, uint8_t cid, uint8_t numdns, const ip_addr_t *dnsserver)
{
    if (numdns > 1 || simid >= kSims || cid < 1 || cid > kCids)
        return;
    if (dnsserver != nullptr)
        dns_servers[simid][cid - 1][numdns] = *dnsserver;
    else
        ip_addr_set_zero(&dns_servers[simid][cid - 1][numdns]);
}

// The result is never null: out of range it is the IPv4 any address. Otherwise it points into the
// live table, so its content follows later changes.
const ip_addr_t *dns_getserver(uint8_t simid, uint8_t cid, uint8_t numdns)
{
    if (numdns > 1 || simid >= kSims || cid < 1 || cid > kCids)
        return IP4_ADDR_ANY;
    return &dns_servers[simid][cid - 1][numdns];
}

// Drops the cached answers with their timers; queries still running are left alone and go on to
// their callers.
void dns_clean_entries(void)
{
    for (uint8_t i = 0; i < DNS_TABLE_SIZE; i++) {
        if (dns_table[i].state == kDone) {
            cancelTtl(i);
            dns_table[i].state = kUnused;
        }
    }
}

} // extern "C"
