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
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "net_ip_divert.h"
#include "net_thread.h"
#include "netif/ppp/ppp.h"
#include "netif/ppp/ppp_impl.h"
#include "netif/ppp/lcp.h"
#include "netif/ppp/pppos.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "ppp_internal.h"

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

int flowControl(pppSession *s)
{
    return s->flowctrl_cb != nullptr ? s->flowctrl_cb(s->flowctrl_cb_ctx) : PPP_FLOWCTRL_SEND;
}

/* ---- uplink: the host's IP packets to the context's path ---- */

void answerDhcp6(pppSession *s, const uint8_t *req, size_t len);

/* Takes every packet that arrives on a session's link: it is the host's,
 * for the network, never for this module's own stack. */
int divertUplink(struct pbuf *p, struct netif *inp)
{
    pppSession *s = sessionOfLink(inp);
    if (s == nullptr)
        return 0;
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
    if (ppp_is_dhcp6_info_request(buf, total))
        answerDhcp6(s, buf, total);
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
 * context's IPv6 DNS servers, from our link-local address. */
void answerDhcp6(pppSession *s, const uint8_t *req, size_t len)
{
    const ip6_addr_t *ours = netif_ip6_addr(&s->pppif, 0);
    if (s->ps == nullptr || !ip6_addr_isvalid(netif_ip6_addr_state(&s->pppif, 0)))
        return;
    uint8_t server[16];
    memcpy(server, ours->addr, 16);
    uint8_t dns[2][16];
    unsigned count = 0;
    for (const ip_addr_t &d : s->ps->dns_server[1])
        if (IP_IS_V6(&d) && !ip6_addr_isany(ip_2_ip6(&d)))
            memcpy(dns[count++], ip_2_ip6(&d)->addr, 16);
    uint8_t reply[256];
    const size_t n = ppp_dhcp6_info_reply(req, len, server, dns, count, reply, sizeof reply);
    OSI_LOGI("ppp: DHCPv6 information request answered (%d bytes, %u DNS servers)", int(n), count);
    if (n > 0)
        sendToHost(s, reply, int(n));
}

/* An advertisement addressed to the host's own interface identifier (the
 * one IPV6CP gave it) carries the host's prefix: the context keeps it. */
void notePeerPrefix(pppSession *s, const uint8_t *pkt, size_t len)
{
    constexpr size_t kDestinationIid = 32;
    if (!ppp_is_ra_packet(pkt, len) || !s->pcb->ipv6cp_hisoptions.neg_ifaceid ||
        memcmp(pkt + kDestinationIid, s->pcb->ipv6cp_hisoptions.hisid.e8, 8) != 0)
        return;
    OSI_LOGI("same interface!");
    uint8_t prefix[16], prefixLen = 0;
    if (ppp_ra_prefix(pkt, len, prefix, &prefixLen))
        memcpy(s->ps->his_prefix_addr.addr, prefix, 16);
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
        notePeerPrefix(s, buf, size_t(n));
        ppp_ra_adjust(buf, size_t(n));
        sendToHost(s, buf, n);
    }
    free(buf);
    UNLOCK_TCPIP_CORE();
}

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
    ip4addr_aton(PPP_SERVER_LOCAL_ADDR, &ours);
    ip4_addr_copy(his, *netif_ip4_addr(&s->ps->netif));
    ppp_set_ipcp_ouraddr(s->pcb, &ours);
    ppp_set_ipcp_hisaddr(s->pcb, &his);
    for (int i = 0; i < 2; i++) {
        const ip_addr_t &dns = s->ps->dns_server[0][i];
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
void activationDone(pppSession *s)
{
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

pppSession_t *pppSessionCreate(uint8_t cid, uint8_t sim, osiThread_t *, pppOutputCallback_t output_cb,
                               void *output_cb_ctx, pppEndCallback_t end_cb, void *end_cb_ctx,
                               pppFlowControlCallback_t flowctrl_cb, void *flowctrl_cb_ctx, int activated_by_ppp)
{
    LOCK_TCPIP_CORE();
    net_ip_divert_set(divertUplink);
    netif_ps_set_destroy_hook(contextGoing);
    /* No interface yet: the context is activated once LCP is up. */
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(sim, cid));
    if (sessionOfCid(sim, cid) != nullptr ||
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
