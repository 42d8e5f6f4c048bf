/* What this system changes in IPv6 neighbour discovery, around the
 * library's nd6.c: router solicitations go out every third second (three of
 * them; ND6_RTR_SOLICITATION_INTERVAL in the options); a series that no advertisement answered is
 * reported to the AT engine (event 865 with 0) and not started again; and
 * the moment an interface's address becomes preferred is reported (865 with
 * 0x30), which also wakes a data call waiting for its prefix. Addresses become preferred without duplicate detection
 * (LWIP_IPV6_DUP_DETECT_ATTEMPTS 0 in the options): the network assigns the
 * interface identifier, no one else on the link can hold it. On a test SIM
 * outside FTA mode no router solicitation leaves the interface: it is
 * counted as sent, so the series ends as an unanswered one. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'N', 'D', '6')

#include "cfw_rpc_api.h"
#include "lwip/nd6.h"
#include "lwip/pbuf.h"
#include "lwip/prot/icmp6.h"
#include "lwip/prot/ip6.h"
#include "lwip/netif.h"
#include "net_internal.h"
#include "net_thread.h"
#include "netif_ps.h"

// The open API's data call waits for the prefix of an IPv6 context (weak:
// absent in builds without it).
extern "C" void zv_netif_sema_release_event(void *netif) __attribute__((weak));

namespace {

constexpr uint32_t kPreferred = 0x30;

uint32_t nd6_tmr_count;
netif_ext_callback_t gStatusCallback;

void tell865(struct netif *n, uint32_t what)
{
    netif_ps_t *ps = netif_ps_of(n);
    if (ps == nullptr)
        return;
    const uint32_t sim = ps->sim_cid >> 4, cid = ps->sim_cid & 0x0F;
    OSI_LOGI("sim = %d, cid = %d", int(sim), int(cid));
    netTellAtEngine(EV_TCPIP_CFW_GPRS_IPV6_PREFERED, what, sim, cid);
}

/* Interfaces that come up, and addresses that are added or change state,
 * give neighbour discovery work (solicitations, tentative addresses) and
 * join groups whose reports are scheduled. */
constexpr netif_nsc_reason_t kNewNdWork = LWIP_NSC_NETIF_ADDED | LWIP_NSC_STATUS_CHANGED | LWIP_NSC_LINK_CHANGED |
                                          LWIP_NSC_IPV6_SET | LWIP_NSC_IPV6_ADDR_STATE_CHANGED;

void onStatus(struct netif *n, netif_nsc_reason_t reason, const netif_ext_callback_args_t *args)
{
    if ((reason & kNewNdWork) != 0) {
        netCyclicTimerWake(kNetRowNd6);
        netCyclicTimerWake(kNetRowMld6);
    }
    if ((reason & LWIP_NSC_IPV6_ADDR_STATE_CHANGED) == 0 || args == nullptr)
        return;
    const s8_t idx = args->ipv6_addr_state_changed.addr_index;
    if (netif_ip6_addr_state(n, idx) == IP6_ADDR_PREFERRED &&
        args->ipv6_addr_state_changed.old_state != IP6_ADDR_PREFERRED) {
        tell865(n, kPreferred);
        if (zv_netif_sema_release_event != nullptr)
            zv_netif_sema_release_event(n);
    }
}

/* What the neighbour-discovery timer still has to do: solicitations of an
 * interface that can send them, or an address still tentative. Routers'
 * and neighbours' lifetimes do not keep it running: on these links they only
 * matter when traffic flows, and the timer runs again with new work. */
bool ndWorkRemains()
{
    struct netif *n;
    NETIF_FOREACH(n)
    {
        if (n->name[0] == 'l' && n->name[1] == 'o')
            continue;
        if (n->rs_count > 0 && netif_is_up(n) && netif_is_link_up(n) &&
            ip6_addr_isvalid(netif_ip6_addr_state(n, 0)))
            return true;
        for (s8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
            if (ip6_addr_istentative(netif_ip6_addr_state(n, i)))
                return true;
        }
    }
    return false;
}

} // namespace

bool nd6_rs_held_back(struct netif *n, const struct pbuf *p)
{
    /* A solicitation: ICMPv6 right after the fixed header, type 133. */
    uint8_t head[IP6_HLEN + 1];
    if (p == nullptr || pbuf_copy_partial(p, head, sizeof head, 0) != sizeof head)
        return false;
    if (head[6] != IP6_NEXTH_ICMP6 || head[IP6_HLEN] != ICMP6_TYPE_RS)
        return false;
    netif_ps_t *ps = netif_ps_of(n);
    if (ps == nullptr)
        return false;
    const CFW_SIM_ID sim = CFW_SIM_ID(ps->sim_cid >> 4);
    if (CFW_NwGetFTA(sim) != 0 || CFW_CheckTestSim(sim) == 0)
        return false;
    OSI_LOGI("rs held back: test sim %d", int(sim));
    return true;
}

extern "C" {

void nd6_ext_init(void) { netif_add_ext_callback(&gStatusCallback, onStatus); }

uint8_t nd6_tmr_paced(void)
{
    u8_t pending[16] = {}; /* per interface, in list order */
    int k = 0;
    struct netif *n;
    NETIF_FOREACH(n)
    {
        if (k < 16)
            pending[k] = n->rs_count;
        k++;
    }
    nd6_tmr();
    k = 0;
    NETIF_FOREACH(n)
    {
        const u8_t before = k < 16 ? pending[k] : 0;
        k++;
        if (before > 0 && n->rs_count == 0) {
            /* The last solicitation of the series went out in this tick (an
             * advertisement clears the count in input, not here). */
            OSI_LOGI("router solicitations unanswered");
            tell865(n, 0);
        }
    }
    nd6_tmr_count++;
    if (ndWorkRemains())
        return 1;
    nd6_tmr_count = 0;
    return 0;
}

} // extern "C"
