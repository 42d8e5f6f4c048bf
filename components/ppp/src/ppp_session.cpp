/* PPP dial-up server sessions: the stack's PPP layer listening on a serial
 * link, relaying to a packet-data context whose interface it borrows.
 *
 * The link's LCP comes up first; the PPP layer then waits in the callback
 * phase while the session makes sure the context is active (attaching and
 * activating it when the dial found it inactive), borrows its interface and
 * hands the host its addresses; only then do IPCP and IPV6CP open. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('P', 'P', 'P', 'S')
#include "ppp_session.h"

#include <stdlib.h>
#include <string.h>

#include "drv_ps_path.h"
#include "ip4_nat.h"
#include "ip6_host_answers.h"
#include "lwip/ip_addr.h"
#include "lwip/prot/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "nat_netif.h"
#include "net_ip_divert.h"
#include "net_thread.h"
#include "netif/ppp/ppp.h"
#include "netif/ppp/ppp_impl.h"
#include "netif/ppp/lcp.h"
#include "netif/ppp/pppos.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "ppp_internal.h"
#include "zv_datacall.h"
#include "zorv_modem_netif.h"
#include "zv_xlat.h"

/* One queued downlink packet of a NAT session. */
struct ppp_buf {
    ppp_buf *next;
    struct pbuf *buf;
    bool big;
};

struct pppSession {
    uint32_t id; /* names the session in posted work and modem answers */
    ppp_pcb *pcb;
    struct netif pppif; /* the link's interface in the stack */
    netif_ps_t *ps;     /* the borrowed context interface */
    drvPsIntfDataArriveCB_t old_psintf_cb;
    pppOutputCallback_t output_cb;
    void *output_cb_ctx;
    pppEndCallback_t end_cb;
    void *end_cb_ctx;
    pppFlowControlCallback_t flowctrl_cb;
    void *flowctrl_cb_ctx;
    uint8_t cid, sim;
    int is_deleted; /* 1 while alive */
    int cgact_activated;
    bool end_reported;
    bool dl_posted;  /* a downlink round is queued on "net" */
    bool dl_waiting; /* the channel was full: resumed when it drains */
    bool setting_up; /* between the callback phase and the network phase */
    bool network_up; /* the network phase was reached */
    uint16_t iface_tries;
    u16_t old_mtu; /* the borrowed interface's own */
    /* NAT variant: the host sits on a LAN interface of its own ("PP")
     * behind the context's WAN interface. */
    bool nat;
    bool lan_added;
    netif_ps_t lan;
    ip4_nat_entry_t ppp_nat_entry;
    osiThread_t *dl_thread;
    osiNotify_t *dl_read_notify;
    osiTimer_t *dl_read_notify_timer;
    ppp_buf *buffer_head, *buffer_tail;
    uint32_t queued_big, queued_small; /* this session's share of the global counts */
};

namespace pppserver {
namespace {

constexpr int kMaxSessions = MEMP_NUM_PPP_PCB;
constexpr uint16_t kDlUnit = DRV_PS_DL_UNIT_SIZE;

/* Live sessions; read and changed under the core lock. Work posted to
 * "net" names a session and finds it here, so a deleted one is never
 * touched. */
pppSession *gSessions[kMaxSessions];
uint32_t gNextId = 1;
/* How long the activation-done step waits for "net" to create the
 * context's interface: polled by timer, never by sleeping on "net". */
constexpr uint32_t kIfacePollMs = 5;
constexpr uint16_t kIfaceTries = 200;

bool listed(const pppSession *s)
{
    for (pppSession *e : gSessions)
        if (e != nullptr && e == s)
            return true;
    return false;
}

bool addSession(pppSession *s)
{
    for (pppSession *&e : gSessions)
        if (e == nullptr) {
            e = s;
            return true;
        }
    return false;
}

void removeSession(pppSession *s)
{
    for (pppSession *&e : gSessions)
        if (e == s)
            e = nullptr;
}

pppSession *sessionOfLink(const struct netif *inp)
{
    for (pppSession *e : gSessions)
        if (e != nullptr && &e->pppif == inp)
            return e;
    return nullptr;
}

pppSession *sessionById(uint32_t id)
{
    for (pppSession *e : gSessions)
        if (e != nullptr && e->id == id)
            return e;
    return nullptr;
}

pppSession *sessionOfCid(uint8_t sim, uint8_t cid)
{
    for (pppSession *e : gSessions)
        if (e != nullptr && e->sim == sim && e->cid == cid)
            return e;
    return nullptr;
}

pppSession *sessionOfContext(const netif_ps_t *ps)
{
    for (pppSession *e : gSessions)
        if (e != nullptr && e->ps == ps)
            return e;
    return nullptr;
}

/* The interface whose settings the host gets: the borrowed context
 * interface, or the session's own LAN interface with NAT. */
netif_ps_t *hostSide(pppSession *s)
{
    if (s->nat)
        return s->lan_added ? &s->lan : nullptr;
    return s->ps;
}

pppSession *sessionOfLan(const struct netif *n)
{
    for (pppSession *e : gSessions)
        if (e != nullptr && e->nat && e->lan_added && &e->lan.netif == n)
            return e;
    return nullptr;
}

int flowControl(pppSession *s)
{
    return s->flowctrl_cb != nullptr ? s->flowctrl_cb(s->flowctrl_cb_ctx) : PPP_FLOWCTRL_SEND;
}

/* ---- uplink: the host's IP packets to the context's path ---- */

void answerDhcp6(pppSession *s, const uint8_t *req, size_t len);
void natUplink(pppSession *s, struct pbuf *p);
void sendToHost(pppSession *s, const uint8_t *data, int n);

/* What the translator sends back to the host (an ICMPv4 error about the
 * host's own packet) goes over the link like any downlink packet. */
void clatReplyToHost(void *ctx, const uint8_t *pkt, size_t len)
{
    sendToHost(static_cast<pppSession *>(ctx), pkt, int(len));
}

/* Takes every packet that arrives on a session's link: it is the host's,
 * for the network, never for this module's own stack. */
int divertUplink(struct pbuf *p, struct netif *inp)
{
    pppSession *s = sessionOfLink(inp);
    if (s == nullptr)
        return 0;
    if (s->nat) {
        natUplink(s, p);
        return 1;
    }
    netif_ps_t *ps = s->ps;
    const uint16_t total = p->tot_len;
    auto *buf = static_cast<uint8_t *>(malloc(total > 0 ? total : 1));
    if (ps == nullptr || ps->pspathIntf == nullptr || buf == nullptr) {
        free(buf);
        pbuf_free(p);
        return 1;
    }
    pbuf_copy_partial(p, buf, total, 0);
    pbuf_free(p);
    /* The host's DHCPv6 information request is answered here and still
     * goes to the network. */
    if (ip6_is_dhcp6_info_request(buf, total))
        answerDhcp6(s, buf, total);
    /* The host's IPv4 on an IPv6-only context leaves through the
     * translator, which writes it to the path itself. */
    if (zv_clat_host_uplink(1, ps->sim_cid, &ps->netif, buf, total, clatReplyToHost, s)) {
        free(buf);
        return 1;
    }
    const int written = NetifGetDPSDFlag(s->sim) ? int(total) : drvPsIntfWrite(ps->pspathIntf, buf, total, 0, 0);
    free(buf);
    if (written == int(total)) {
        ps->u32PPPULSize += total;
    } else {
        ps->ul_failed++;
        OSI_LOGW("ppp uplink short write %d of %d", written, int(total));
    }
    return 1;
}

/* ---- downlink: the context's packets to the host ---- */

void downlinkRound(void *ctx);

void postDownlink(pppSession *s)
{
    if (s->dl_posted)
        return;
    s->dl_posted = true;
    if (!osiThreadCallback(netGetTaskID(), downlinkRound, s))
        s->dl_posted = false;
}

/* The path's arrival callback while the interface is borrowed (any
 * thread): the round itself runs on "net". */
void downlinkArrive(void *ctx, drvPsIntf_t *)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionOfContext(static_cast<netif_ps_t *>(ctx));
    if (s != nullptr)
        postDownlink(s);
    UNLOCK_TCPIP_CORE();
}

void sendToHost(pppSession *s, const uint8_t *data, int n)
{
    struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(n), PBUF_RAM);
    if (p == nullptr) {
        OSI_LOGW("ppp downlink no memory for %d", n);
        return;
    }
    pbuf_take(p, data, uint16_t(n));
    if ((data[0] >> 4) == 6)
        s->pppif.output_ip6(&s->pppif, p, nullptr);
    else
        s->pppif.output(&s->pppif, p, nullptr);
    pbuf_free(p);
}

/* The local answer to the host's DHCPv6 information request: the
 * context's IPv6 DNS servers. */
void answerDhcp6(pppSession *s, const uint8_t *req, size_t len)
{
    if (s->ps == nullptr)
        return;
    uint8_t dns[2][16] = {};
    unsigned count = 0;
    for (const ip_addr_t &d : s->ps->dns_server[1])
        if (IP_IS_V6(&d) && !ip6_addr_isany(ip_2_ip6(&d)))
            memcpy(dns[count++], ip_2_ip6(&d)->addr, 16);
    uint8_t reply[256];
    const size_t n = ip6_dhcp6_info_reply(req, len, dns, reply, sizeof reply);
    OSI_LOGI("ppp: DHCPv6 information request answered (%d bytes, %u DNS servers)", int(n), count);
    if (n > 0)
        sendToHost(s, reply, int(n));
}

/* An advertisement addressed to the host's own interface identifier (the
 * one IPV6CP gave it) carries the host's prefix: the context keeps it. */
void notePeerPrefix(pppSession *s, const uint8_t *pkt, size_t len)
{
    constexpr size_t kDestinationIid = 32;
    if (!ip6_is_router_advertisement(pkt, len) || !s->pcb->ipv6cp_hisoptions.neg_ifaceid ||
        memcmp(pkt + kDestinationIid, s->pcb->ipv6cp_hisoptions.hisid.e8, 8) != 0)
        return;
    OSI_LOGI("same interface!");
    netif_ps_t *side = hostSide(s);
    if (side == nullptr || len > 0xFFFF)
        return;
    /* The packet stays where it is: a reference buffer lends it to the
     * scan, which also takes the advertised MTU for the host's side. */
    struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(len), PBUF_REF);
    if (p == nullptr)
        return;
    p->payload = const_cast<uint8_t *>(pkt);
    _getPeerIpv6Prefix(&side->netif, p);
    pbuf_free(p);
}

/* Moves the path's packets to the host while the channel takes them. A full
 * channel parks the round (no sleeping on the shared thread): the channel's
 * drain resumes it. Waiting input lets the serial side run first. */
void downlinkRound(void *ctx)
{
    auto *s = static_cast<pppSession *>(ctx);
    LOCK_TCPIP_CORE();
    if (!listed(s) || s->is_deleted == 0) {
        UNLOCK_TCPIP_CORE();
        return;
    }
    s->dl_posted = false;
    auto *buf = static_cast<uint8_t *>(malloc(kDlUnit));
    if (buf == nullptr) {
        UNLOCK_TCPIP_CORE();
        return;
    }
    for (;;) {
        const int fc = flowControl(s);
        if (fc >= PPP_FLOWCTRL_FULL) {
            s->dl_waiting = true;
            break;
        }
        if (fc == PPP_FLOWCTRL_INPUT_WAITING) {
            postDownlink(s);
            break;
        }
        if (s->ps == nullptr || s->ps->pspathIntf == nullptr)
            break;
        const int n = drvPsIntfRead(s->ps->pspathIntf, buf, kDlUnit);
        if (n < 1)
            break;
        s->ps->u32PPPDLSize += uint32_t(n);
        const int len = zv_clat_host_downlink(&s->ps->netif, buf, n);
        if (len < 1)
            continue;
        notePeerPrefix(s, buf, size_t(len));
        ip6_rewrite_router_advertisement(buf, size_t(len));
        sendToHost(s, buf, len);
    }
    free(buf);
    UNLOCK_TCPIP_CORE();
}


/* ---- NAT variant: the host behind the context's WAN interface ---- */

/* Downlink packets queued for all NAT sessions together, by size class:
 * a packet is accepted while its class holds fewer than the limit. */
constexpr uint16_t kSmallPacketMax = 159;
constexpr uint32_t kQueuedBigMax = 129;
constexpr uint32_t kQueuedSmallMax = 257;
uint32_t gQueuedBig, gQueuedSmall, gQueueDropped;
/* A full channel is asked again after this long. */
constexpr uint32_t kNatRetryMs = 10;
constexpr uint8_t kIcmp6RouterSolicitation = 133;

void *idCtx(const pppSession *s) { return reinterpret_cast<void *>(uintptr_t(s->id)); }

void natRetryLater(pppSession *s)
{
    if (s->dl_read_notify_timer != nullptr)
        osiTimerStart(s->dl_read_notify_timer, kNatRetryMs);
}

/* Takes one packet off the session's queue; the counts never go below 0. */
struct pbuf *natDequeue(pppSession *s)
{
    ppp_buf *b = s->buffer_head;
    if (b == nullptr)
        return nullptr;
    s->buffer_head = b->next;
    if (s->buffer_head == nullptr)
        s->buffer_tail = nullptr;
    uint32_t &global = b->big ? gQueuedBig : gQueuedSmall;
    uint32_t &own = b->big ? s->queued_big : s->queued_small;
    if (global > 0)
        global--;
    if (own > 0)
        own--;
    struct pbuf *p = b->buf;
    free(b);
    return p;
}

/* The LAN interface's input: what NAT, another LAN side or the WAN's IPv6
 * delivery sends towards the host. Returning an error leaves the packet to
 * the caller, who frees it. Under the core lock. */
err_t natLanInput(struct pbuf *p, struct netif *inp)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionOfLan(inp);
    if (s == nullptr || s->is_deleted != 1) {
        UNLOCK_TCPIP_CORE();
        return ERR_IF;
    }
    const bool big = p->tot_len > kSmallPacketMax;
    const bool full = big ? gQueuedBig >= kQueuedBigMax : gQueuedSmall >= kQueuedSmallMax;
    auto *b = full ? nullptr : static_cast<ppp_buf *>(malloc(sizeof(ppp_buf)));
    if (b == nullptr) {
        gQueueDropped++;
        OSI_LOGW("ppp nat downlink queue full: %s packet of %d dropped", big ? "big" : "small", int(p->tot_len));
        if (s->dl_read_notify != nullptr)
            osiNotifyTrigger(s->dl_read_notify);
        UNLOCK_TCPIP_CORE();
        return ERR_MEM;
    }
    *b = ppp_buf{nullptr, p, big};
    if (s->buffer_tail != nullptr)
        s->buffer_tail->next = b;
    else
        s->buffer_head = b;
    s->buffer_tail = b;
    (big ? gQueuedBig : gQueuedSmall)++;
    (big ? s->queued_big : s->queued_small)++;
    if (s->dl_read_notify != nullptr)
        osiNotifyTrigger(s->dl_read_notify);
    UNLOCK_TCPIP_CORE();
    return ERR_OK;
}

/* An advertisement for the host's own interface identifier gives the
 * host's prefix (no flags adjustment on this path). */
void natNotePrefix(pppSession *s, struct pbuf *p)
{
    if (p->tot_len < 41 || pbuf_get_at(p, 0) >> 4 != 6 || pbuf_get_at(p, 6) != IP6_NEXTH_ICMP6)
        return;
    auto *flat = static_cast<uint8_t *>(malloc(p->tot_len));
    if (flat == nullptr)
        return;
    pbuf_copy_partial(p, flat, p->tot_len, 0);
    notePeerPrefix(s, flat, p->tot_len);
    free(flat);
}

/* The queued packets to the host, one at a time, while the channel takes
 * them (on `dl_thread`). */
void natDownlinkRound(void *ctx)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionById(uint32_t(uintptr_t(ctx)));
    if (s == nullptr || s->is_deleted != 1 || !s->lan_added) {
        UNLOCK_TCPIP_CORE();
        return;
    }
    if (flowControl(s) >= PPP_FLOWCTRL_FULL) {
        natRetryLater(s);
        UNLOCK_TCPIP_CORE();
        return;
    }
    while (struct pbuf *p = natDequeue(s)) {
        natNotePrefix(s, p);
        const uint16_t size = p->tot_len;
        if ((pbuf_get_at(p, 0) >> 4) == 6)
            s->pppif.output_ip6(&s->pppif, p, nullptr);
        else
            s->pppif.output(&s->pppif, p, nullptr);
        s->lan.u32PPPDLSize += size;
        pbuf_free(p);
        if (s->buffer_head != nullptr && flowControl(s) >= PPP_FLOWCTRL_INPUT_WAITING) {
            natRetryLater(s);
            break;
        }
    }
    UNLOCK_TCPIP_CORE();
}

void natRetryTimer(void *ctx)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionById(uint32_t(uintptr_t(ctx)));
    if (s != nullptr && s->dl_read_notify != nullptr)
        osiNotifyTrigger(s->dl_read_notify);
    UNLOCK_TCPIP_CORE();
}

/* The host's packet: a router solicitation names the host's IPv6 address
 * (downlink IPv6 for it then reaches this LAN side); IPv4 goes to another
 * LAN side or through NAT, IPv6 out of the WAN interface as it is. A
 * packet in several buffers is made whole first so it leaves as one. */
void natUplink(pppSession *s, struct pbuf *p)
{
    if (!s->lan_added || p->tot_len == 0) {
        pbuf_free(p);
        return;
    }
    if (p->next != nullptr) {
        struct pbuf *whole = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
        pbuf_free(p);
        if (whole == nullptr) {
            OSI_LOGW("ppp nat uplink: no memory");
            return;
        }
        p = whole;
    }
    const auto *pkt = static_cast<const uint8_t *>(p->payload);
    const uint16_t size = p->tot_len;
    if (size > 40 && pkt[0] >> 4 == 6 && pkt[6] == IP6_NEXTH_ICMP6 && pkt[40] == kIcmp6RouterSolicitation &&
        !nat_host_lan_router_solicitation(&s->lan, pkt, size)) {
        OSI_LOGW("ppp nat uplink: invalid RS dropped");
        pbuf_free(p);
        return;
    }
    nat_host_lan_uplink(&s->lan, p);
    s->lan.u32PPPULSize += size;
}

/* The host's address on a PPP LAN: the NAT assignment for PPP when one is
 * configured, else the context's subnet or the default (never the DMZ
 * host's or the USB network's assignment, which belong to the USB host). */
nat_lan_addr_t natHostAddress(pppSession *s, const ip4_addr_t *wanIp)
{
    nat_lan_addr_t a;
    zv_nat_assign_cfg_s assign = {};
    if (zv_datacall_get_nat_assign(s->sim, ZV_NAT_ASSIGN_TYPE_PPP, &assign) == 0 && assign.mode != 0 &&
        assign.ip_addr != 0) {
        a.ip.addr = assign.ip_addr;
        a.gw.addr = assign.gw_addr;
        IP4_ADDR(&a.mask, 255, 255, 255, 0);
        return a;
    }
    nat_lan_choose_address(s->sim, s->cid, wanIp, false, s->lan.netif.num, &a);
    return a;
}

/* Re-addresses the LAN interface, and its NAT entry with it. */
bool natReaddress(pppSession *s, const nat_lan_addr_t &a)
{
    struct netif *n = &s->lan.netif;
    if (ip4_addr_cmp(netif_ip4_addr(n), &a.ip) && ip4_addr_cmp(netif_ip4_netmask(n), &a.mask) &&
        ip4_addr_cmp(netif_ip4_gw(n), &a.gw))
        return true;
    ip4_nat_remove(&s->ppp_nat_entry);
    netif_set_addr(n, &a.ip, &a.mask, &a.gw);
    ip4_addr_copy(s->ppp_nat_entry.source_net, a.ip);
    return ip4_nat_add(&s->ppp_nat_entry) == 0;
}

void natLanRemove(pppSession *s)
{
    if (!s->lan_added)
        return;
    s->lan_added = false;
    nat_host_lan_remove(&s->lan, &s->ppp_nat_entry);
}

/* The session's LAN interface behind the WAN one, its address, NAT entry
 * and downlink queue machinery. Under the core lock. */
bool natLanAdd(pppSession *s, struct netif *wan)
{
    if (nat_host_lan_add(&s->lan, s->sim, s->cid, "PP", NETIF_LINK_MODE_PPP_NETIF, natLanInput,
                         &s->ppp_nat_entry) != 0)
        return false;
    s->lan_added = true;
    s->lan.is_ppp_mode = 1;
    if (!natReaddress(s, natHostAddress(s, netif_ip4_addr(wan)))) {
        natLanRemove(s);
        return false;
    }
    const uint8_t pdn = netif_ps_of(wan)->pdnType;
    const ip_addr_t &dns = s->lan.dns_server[0][0];
    if ((pdn == 1 || pdn == 3) && IP_IS_V4(&dns))
        ip4_addr_copy(zv_qdmz_cfg_get()->dns_server, *ip_2_ip4(&dns));
    s->dl_read_notify = osiNotifyCreate(s->dl_thread, natDownlinkRound, idCtx(s));
    s->dl_read_notify_timer = osiTimerCreate(s->dl_thread, natRetryTimer, idCtx(s));
    if (s->dl_read_notify == nullptr || s->dl_read_notify_timer == nullptr) {
        natLanRemove(s);
        return false;
    }
    return true;
}

/* Deletion: the queued packets are dropped and only this session's share
 * leaves the global counts (other sessions' packets stay counted). */
void natRelease(pppSession *s)
{
    while (struct pbuf *p = natDequeue(s))
        pbuf_free(p);
    if (s->dl_read_notify_timer != nullptr) {
        osiTimerStop(s->dl_read_notify_timer);
        osiTimerDelete(s->dl_read_notify_timer);
        s->dl_read_notify_timer = nullptr;
    }
    if (s->dl_read_notify != nullptr) {
        osiNotifyDelete(s->dl_read_notify);
        s->dl_read_notify = nullptr;
    }
    natLanRemove(s);
}

/* The context's WAN interface is going: a session behind it lets go of
 * its LAN side at once and the link closes with the terminate exchange. */
void natWanGoing(struct netif *n, netif_nsc_reason_t reason, const netif_ext_callback_args_t *)
{
    netif_ps_t *ps = netif_ps_of(n);
    if (!(reason & LWIP_NSC_NETIF_REMOVED) || ps == nullptr || ps->link_mode != NETIF_LINK_MODE_NAT_WAN)
        return;
    for (pppSession *e : gSessions) {
        if (e == nullptr || !e->nat || uint8_t(e->sim << 4 | e->cid) != ps->sim_cid)
            continue;
        natLanRemove(e);
        if (e->is_deleted == 1)
            ppp_close(e->pcb, 0);
    }
}
NETIF_DECLARE_EXT_CALLBACK(gNatWanCallback)
bool gNatWanCallbackAdded;

/* ---- the PPP layer's callbacks ---- */

u32_t pposOutput(ppp_pcb *, u8_t *data, u32_t len, void *ctx)
{
    auto *s = static_cast<pppSession *>(ctx);
    if (s->output_cb == nullptr)
        return 0;
    return s->output_cb(s->output_cb_ctx, data, len);
}

/* The link's end is reported once, for the codes that end it. */
void linkStatus(ppp_pcb *, int err_code, void *ctx)
{
    auto *s = static_cast<pppSession *>(ctx);
    OSI_LOGI("ppp link status %d", err_code);
    const bool ends = err_code == PPPERR_USER || err_code == PPPERR_CONNECT || err_code == PPPERR_AUTHFAIL ||
                      err_code == PPPERR_PEERDEAD || err_code == PPPERR_PROTOCOL || err_code == PPPERR_LOOPBACK;
    if (!ends || s->end_reported || s->end_cb == nullptr)
        return;
    s->end_reported = true;
    s->end_cb(s->end_cb_ctx, err_code);
}

void setupStart(void *ctx);
void peerTerminated(void *ctx);

/* How long the link stays after the host's terminate request: the host
 * has its acknowledgement and hangs up, so the call ends (NO CARRIER, the
 * context given back) without the library's restart time-out. */
constexpr uint32_t kPeerTerminateLingerMs = 1000;

void post(osiCallback_t fn, uint32_t id)
{
    if (!osiThreadCallback(netGetTaskID(), fn, reinterpret_cast<void *>(uintptr_t(id))))
        OSI_LOGE("ppp: cannot post to net");
}

/* The link is established (LCP opened): the setup runs from "net", outside
 * the PPP layer's input handling. */
void notifyPhase(ppp_pcb *pcb, u8_t phase, void *ctx)
{
    OSI_LOGI("ppp phase %d", int(phase));
    auto *s = static_cast<pppSession *>(ctx);
    if (s == nullptr || s->pcb != pcb)
        return;
    if (phase == PPP_PHASE_NETWORK)
        s->network_up = true;
    /* Back from the network phase to link establishment: LCP went down,
     * on the host's terminate request (ours goes to the terminate phase). */
    if (phase == PPP_PHASE_ESTABLISH && s->network_up) {
        s->network_up = false;
        sys_timeout(kPeerTerminateLingerMs, peerTerminated, reinterpret_cast<void *>(uintptr_t(s->id)));
    }
    if (phase != PPP_PHASE_CALLBACK || s->setting_up)
        return;
    OSI_LOGI("ppp_notify_phase_cb PPP_PHASE_CALLBACK\n");
    s->setting_up = true;
    post(setupStart, s->id);
}

/* Our address, the host's (the context's PDP address) and the context's
 * DNS servers, offered in IPCP. */
void setAddresses(pppSession *s)
{
    ip4_addr_t ours, his;
    struct netif *wan = s->nat ? zorv_get_NAT_wan_NetIf(s->sim, s->cid) : nullptr;
    if (wan != nullptr)
        ip4_addr_copy(ours, *netif_ip4_addr(wan));
    else
        ip4addr_aton(PPP_SERVER_LOCAL_ADDR, &ours);
    netif_ps_t *side = hostSide(s);
    ip4_addr_copy(his, *netif_ip4_addr(&side->netif));
    ppp_set_ipcp_ouraddr(s->pcb, &ours);
    ppp_set_ipcp_hisaddr(s->pcb, &his);
    for (int i = 0; i < 2; i++) {
        const ip_addr_t &dns = side->dns_server[0][i];
        if (IP_IS_V4(&dns))
            ppp_set_ipcp_dnsaddr(s->pcb, i, ip_2_ip4(&dns));
    }
    OSI_LOGI("ppp addresses ours %08x his %08x dns %08x %08x", unsigned(ip4_addr_get_u32(&ours)),
             unsigned(ip4_addr_get_u32(&his)), unsigned(s->pcb->ipcp_allowoptions.dnsaddr[0]),
             unsigned(s->pcb->ipcp_allowoptions.dnsaddr[1]));
}

/* The context's interface serves the link: its downlink comes here. */
void borrowInterface(pppSession *s)
{
    netif_ps_t *ps = s->ps;
    s->old_psintf_cb = drvPsIntfSetDataArriveCB(ps->pspathIntf, downlinkArrive);
    ps->is_ppp_mode = 1;
    ps->link_mode = NETIF_LINK_MODE_PPP;
}

void returnInterface(pppSession *s)
{
    netif_ps_t *ps = s->ps;
    if (ps == nullptr || !ps->is_used)
        return;
    if (s->old_mtu != 0)
        ps->netif.mtu = s->old_mtu;
    if (ps->link_mode == NETIF_LINK_MODE_PPP && ps->pspathIntf != nullptr)
        drvPsIntfSetDataArriveCB(ps->pspathIntf, s->old_psintf_cb);
    ps->link_mode = NETIF_LINK_MODE_LWIP;
    ps->is_ppp_mode = 0;
}

/* The context's interface is going (the network or AT+CGACT ended the
 * context): the session lets go of it at once, so nothing reaches the
 * freed interface, and the link closes with the terminate exchange. */
void contextGoing(uint8_t sim, uint8_t cid)
{
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(sim, cid));
    pppSession *s = ps != nullptr ? sessionOfContext(ps) : nullptr;
    if (s == nullptr)
        return;
    returnInterface(s);
    s->ps = nullptr;
    if (s->is_deleted == 1)
        ppp_close(s->pcb, 0);
}

/* The link's MTU as LCP settled it: no larger than what we allow, than
 * the host's MRU (when it gave one) and than ours. */
u16_t linkMtu(const ppp_pcb *pcb)
{
    const lcp_options &ho = pcb->lcp_hisoptions, &go = pcb->lcp_gotoptions, &wo = pcb->lcp_wantoptions;
    u16_t mtu = pcb->lcp_allowoptions.mru;
    const u16_t his = ho.neg_mru ? ho.mru : PPP_MRU;
    const u16_t ours = go.neg_mru ? LWIP_MAX(go.mru, wo.mru) : PPP_MRU;
    mtu = LWIP_MIN(mtu, his);
    return LWIP_MIN(mtu, ours);
}

/* Setup failed: the host hears the link end (LCP terminate, then NO
 * CARRIER) instead of waiting for its IPCP to time out. */
void failSetup(pppSession *s, const char *why)
{
    OSI_LOGW("ppp setup failed: %s", why);
    s->setting_up = false;
    if (s->is_deleted == 1)
        ppp_close(s->pcb, 0);
}

void interfaceWait(void *ctx);

/* Activation done: the context's interface serves the link, the host gets
 * its addresses and the network phase starts. Under the core lock. */
void activationDoneNat(pppSession *s)
{
    struct netif *wan = zorv_get_NAT_wan_NetIf(s->sim, s->cid);
    if (wan == nullptr || getGprsNetIf(s->sim, s->cid) == nullptr) {
        if (++s->iface_tries <= kIfaceTries) {
            sys_timeout(kIfacePollMs, interfaceWait, idCtx(s));
            return;
        }
        if (wan == nullptr)
            return failSetup(s, "no WAN interface for the context");
    }
    if (!s->lan_added && !natLanAdd(s, wan))
        return failSetup(s, "no LAN interface for the link");
    s->lan.netif.mtu = linkMtu(s->pcb);
    setAddresses(s);
    s->setting_up = false;
    OSI_LOGI("ppp: network phase behind NAT, mtu %d, activated by ppp %d", int(s->lan.netif.mtu),
             s->cgact_activated);
    ppp_start_network_phase(s->pcb);
}

void activationDone(pppSession *s)
{
    if (s->nat)
        return activationDoneNat(s);
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(s->sim, s->cid));
    if (ps == nullptr) {
        if (++s->iface_tries > kIfaceTries)
            return failSetup(s, "no interface for the context");
        sys_timeout(kIfacePollMs, interfaceWait, reinterpret_cast<void *>(uintptr_t(s->id)));
        return;
    }
    if (ps->pspathIntf == nullptr || ps->is_ppp_mode || ps->link_mode != NETIF_LINK_MODE_LWIP)
        return failSetup(s, "the context's interface is busy");
    s->ps = ps;
    borrowInterface(s);
    s->old_mtu = ps->netif.mtu;
    ps->netif.mtu = linkMtu(s->pcb);
    setAddresses(s);
    s->setting_up = false;
    OSI_LOGI("ppp: network phase, mtu %d, activated by ppp %d", int(ps->netif.mtu), s->cgact_activated);
    ppp_start_network_phase(s->pcb);
}

void interfaceWait(void *ctx)
{
    pppSession *s = sessionById(uint32_t(uintptr_t(ctx)));
    if (s != nullptr && s->is_deleted == 1 && s->setting_up)
        activationDone(s);
}

/* On "net": an active context is used as it is; an inactive one is
 * attached and activated first. */
void setupStart(void *ctx)
{
    const uint32_t id = uint32_t(uintptr_t(ctx));
    LOCK_TCPIP_CORE();
    pppSession *s = sessionById(id);
    if (s == nullptr || s->is_deleted != 1 || !s->setting_up) {
        UNLOCK_TCPIP_CORE();
        return;
    }
    if (getGprsNetIf(s->sim, s->cid) != nullptr) {
        activationDone(s);
        UNLOCK_TCPIP_CORE();
        return;
    }
    const uint8_t sim = s->sim, cid = s->cid;
    UNLOCK_TCPIP_CORE();
    if (!startActivation(id, sim, cid)) {
        LOCK_TCPIP_CORE();
        if ((s = sessionById(id)) != nullptr)
            failSetup(s, "the activation cannot start");
        UNLOCK_TCPIP_CORE();
    }
}

/* The host's terminate request was acknowledged a while ago: the link
 * ends now, as when the carrier is lost (timer, under the core lock). */
void peerTerminated(void *ctx)
{
    pppSession *s = sessionById(uint32_t(uintptr_t(ctx)));
    if (s == nullptr || s->is_deleted != 1)
        return;
    ppp_pcb *pcb = s->pcb;
    if (pcb->phase != PPP_PHASE_ESTABLISH || pcb->lcp_fsm.state != PPP_FSM_STOPPING)
        return;
    OSI_LOGI("ppp: the host terminated the link");
    lcp_lowerdown(pcb);
    link_terminated(pcb);
}

void activatedOnNet(void *ctx)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionById(uint32_t(uintptr_t(ctx)));
    if (s != nullptr && s->is_deleted == 1 && s->setting_up)
        activationDone(s);
    UNLOCK_TCPIP_CORE();
}

void failedOnNet(void *ctx)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionById(uint32_t(uintptr_t(ctx)));
    if (s != nullptr && s->setting_up)
        failSetup(s, "attach or activation failed");
    UNLOCK_TCPIP_CORE();
}

void freeSession(pppSession *s)
{
    free(s);
}

} // namespace

void sessionActivated(uint32_t id, uint8_t sim, uint8_t cid, bool by_ppp)
{
    LOCK_TCPIP_CORE();
    pppSession *s = sessionById(id);
    if (s != nullptr)
        s->cgact_activated = by_ppp ? 1 : 0;
    UNLOCK_TCPIP_CORE();
    if (s == nullptr) {
        /* Hung up while the answer came: nobody uses the context. */
        if (by_ppp)
            deactivateContext(sim, cid);
        return;
    }
    /* After the activation's 857 on "net": the interface is made first. */
    post(activatedOnNet, id);
}

void sessionSetupFailed(uint32_t id) { post(failedOnNet, id); }

} // namespace pppserver

using namespace pppserver;

extern "C" {

pppSession_t *pppSessionCreate(uint8_t cid, uint8_t sim, osiThread_t *dl_thread, pppOutputCallback_t output_cb,
                               void *output_cb_ctx, pppEndCallback_t end_cb, void *end_cb_ctx,
                               pppFlowControlCallback_t flowctrl_cb, void *flowctrl_cb_ctx, int activated_by_ppp)
{
    LOCK_TCPIP_CORE();
    net_ip_divert_set(divertUplink);
    netif_ps_set_destroy_hook(contextGoing);
    if (!gNatWanCallbackAdded) {
        netif_add_ext_callback(&gNatWanCallback, natWanGoing);
        gNatWanCallbackAdded = true;
    }
    /* No interface yet: the context is activated once LCP is up. With NAT
     * the host gets a LAN interface of its own, one per context. */
    const bool nat = get_nat_enabled(sim, cid);
    netif_ps_t *ps = nat ? nullptr : netif_ps_of(getGprsNetIf(sim, cid));
    const bool lanTaken = nat && netif_get_by_cid_type(uint8_t(sim << 4 | cid), NETIF_LINK_MODE_PPP_NETIF) != nullptr;
    if (sessionOfCid(sim, cid) != nullptr || lanTaken ||
        (ps != nullptr && (ps->is_ppp_mode || ps->link_mode != NETIF_LINK_MODE_LWIP))) {
        OSI_LOGW("ppp create: sim %d cid %d already dialled or its interface busy", sim, cid);
        UNLOCK_TCPIP_CORE();
        return nullptr;
    }
    auto *s = static_cast<pppSession *>(calloc(1, sizeof(pppSession)));
    if (s == nullptr || !addSession(s)) {
        free(s);
        UNLOCK_TCPIP_CORE();
        return nullptr;
    }
    s->id = gNextId++;
    if (s->id == 0)
        s->id = gNextId++;
    s->cid = cid;
    s->sim = sim;
    s->is_deleted = 1;
    s->nat = nat;
    s->dl_thread = dl_thread != nullptr ? dl_thread : netGetTaskID();
    s->cgact_activated = activated_by_ppp ? 1 : 0;
    s->output_cb = output_cb;
    s->output_cb_ctx = output_cb_ctx;
    s->end_cb = end_cb;
    s->end_cb_ctx = end_cb_ctx;
    s->flowctrl_cb = flowctrl_cb;
    s->flowctrl_cb_ctx = flowctrl_cb_ctx;
    s->pcb = pppos_create(&s->pppif, pposOutput, linkStatus, s);
    if (s->pcb == nullptr) {
        removeSession(s);
        freeSession(s);
        UNLOCK_TCPIP_CORE();
        return nullptr;
    }
    ppp_set_notify_phase_callback(s->pcb, notifyPhase);
    ppp_set_silent(s->pcb, 1);
    ppp_set_callback_wait(s->pcb, 1);
    ppp_listen(s->pcb);
    UNLOCK_TCPIP_CORE();
    return s;
}

bool pppSessionClose(pppSession_t *ppp, int termflag)
{
    if (ppp == nullptr)
        return false;
    LOCK_TCPIP_CORE();
    const bool alive = listed(ppp) && ppp->is_deleted == 1;
    if (alive)
        ppp_close(ppp->pcb, termflag != 0 ? 1 : 0);
    UNLOCK_TCPIP_CORE();
    return alive;
}

bool pppSessionDelete(pppSession_t *ppp)
{
    if (ppp == nullptr)
        return false;
    LOCK_TCPIP_CORE();
    if (!listed(ppp) || ppp->is_deleted == 0) {
        OSI_LOGW("ppp delete: session %p already deleted", ppp);
        UNLOCK_TCPIP_CORE();
        return false;
    }
    ppp->is_deleted = 0;
    cancelActivation(ppp->id);
    ppp->output_cb = nullptr;
    ppp->end_cb = nullptr;
    /* A link still up ends without the terminate exchange: its channel is
     * gone. */
    if (ppp->pcb->phase != PPP_PHASE_DEAD)
        ppp_close(ppp->pcb, 1);
    ppp_free(ppp->pcb);
    if (ppp->nat)
        natRelease(ppp);
    else
        returnInterface(ppp);
    removeSession(ppp);
    const bool deactivate = ppp->cgact_activated & 1;
    const uint8_t sim = ppp->sim, cid = ppp->cid;
    UNLOCK_TCPIP_CORE();
    freeSession(ppp);
    /* A context the dial activated ends with the call; one the host
     * activated before stays. The session record is already free: the
     * deactivation's answer needs nothing of it. */
    if (deactivate)
        deactivateContext(sim, cid);
    return true;
}

void pppSessionDeleteByNetifDestoryed(uint8_t nSimId, uint8_t nCid)
{
    LOCK_TCPIP_CORE();
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(nSimId, nCid));
    pppSession *s = ps != nullptr && ps->is_ppp_mode ? sessionOfContext(ps) : nullptr;
    pppSession *natSession = sessionOfCid(nSimId, nCid);
    if (s == nullptr && natSession != nullptr && natSession->nat && natSession->lan_added)
        s = natSession;
    if (s != nullptr && s->is_deleted == 1)
        ppp_close(s->pcb, 0);
    else
        OSI_LOGI("ppp: no session on sim %d cid %d", nSimId, nCid);
    UNLOCK_TCPIP_CORE();
}

void pppSessionInput(pppSession_t *ppp, const uint8_t *data, int len)
{
    if (ppp == nullptr || data == nullptr || len <= 0)
        return;
    LOCK_TCPIP_CORE();
    if (listed(ppp) && ppp->is_deleted == 1)
        pppos_input(ppp->pcb, const_cast<u8_t *>(data), len);
    UNLOCK_TCPIP_CORE();
}

void pppSessionResumeDownlink(pppSession_t *ppp)
{
    LOCK_TCPIP_CORE();
    if (ppp != nullptr && listed(ppp) && ppp->nat && ppp->dl_read_notify != nullptr)
        osiNotifyTrigger(ppp->dl_read_notify);
    if (ppp != nullptr && listed(ppp) && ppp->dl_waiting) {
        ppp->dl_waiting = false;
        postDownlink(ppp);
    }
    UNLOCK_TCPIP_CORE();
}

bool pppSessionIpcpUp(pppSession_t *ppp)
{
    LOCK_TCPIP_CORE();
    const bool up = ppp != nullptr && listed(ppp) && ppp->pcb->ipcp_is_up;
    UNLOCK_TCPIP_CORE();
    return up;
}

bool pppSessionIsAlive(pppSession_t *ppp)
{
    LOCK_TCPIP_CORE();
    const bool alive = ppp != nullptr && listed(ppp) && ppp->is_deleted == 1;
    UNLOCK_TCPIP_CORE();
    return alive;
}

} // extern "C"

extern "C" void pppSessionNatQueueStats(uint32_t *big, uint32_t *small, uint32_t *dropped)
{
    LOCK_TCPIP_CORE();
    *big = pppserver::gQueuedBig;
    *small = pppserver::gQueuedSmall;
    *dropped = pppserver::gQueueDropped;
    UNLOCK_TCPIP_CORE();
}
