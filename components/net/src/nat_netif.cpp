/* NAT-mode interfaces (nat_netif.h): the WAN interface of a context in NAT
 * mode, the module's LAN interface behind it, and the pieces the hosts'
 * LAN interfaces (USB host, PPP peer) share. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'A', 'T', 'I')

#include "nat_netif.h"

#include <stdlib.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "cfw_socket.h"
#include "sockets_ext.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "net_dns_internal.h"
#include "net_internal.h"
#include "netif_ps_internal.h"
#include "net_thread.h"
#include "netif_psm.h"
#include "zv_xlat.h"

/* The link types the data-call service kept across PSM (weak: absent in
 * builds without the open API). */
extern "C" bool zv_datacall_psm_get_pdp_link_mode(uint8_t nSim, int profile_idx, uint8_t *link_mode)
    __attribute__((weak));

namespace {

constexpr uint8_t kSims = 2;
constexpr uint8_t kWanCids = 8; /* static WAN slots for cids 0..7 */
constexpr uint8_t kLanCids = 7; /* static LAN slots for cids 0..6 */
constexpr uint8_t kClatDns[4] = {8, 8, 8, 8};

/* The module's LAN interface and its NAT configuration. `ps` first: the
 * stack's client data points at it. */
struct NatLan {
    netif_ps_t ps;
    ip4_nat_entry_t *nat_entry;
};

netif_ps_t gWan[kSims][kWanCids];
NatLan gLan[kSims][kLanCids];
const nat_lan_hooks_t *gLanHooks = nullptr;

bool isLanSide(uint8_t mode) { return mode >= NETIF_LINK_MODE_NAT_LAN && mode <= NETIF_LINK_MODE_NC_LAN; }
bool isLanOrFree(uint8_t mode) { return isLanSide(mode) || mode == NETIF_LINK_MODE_LWIP; }
/* A LAN side a packet may be handed to: a host's or the module's (also
 * while no service has taken it, link mode 255, on a context in NAT mode:
 * else the host's packets for the module's own address would leave through
 * the NAT to the network). */
bool isForwardTarget(const netif_ps_t *ps)
{
    if (isLanSide(ps->link_mode))
        return true;
    return ps->link_mode == NETIF_LINK_MODE_LWIP &&
           netif_get_by_cid_type(ps->sim_cid, NETIF_LINK_MODE_NAT_WAN) != nullptr;
}
bool staticWan(uint8_t sim, uint8_t cid) { return sim < kSims && cid < kWanCids; }
bool staticLan(uint8_t sim, uint8_t cid) { return sim < kSims && cid < kLanCids; }
uint8_t simCid(uint8_t sim, uint8_t cid) { return uint8_t(sim << 4 | cid); }

/* ---- WAN ---- */

err_t nat_wan_data_output(struct netif *netif, struct pbuf *p)
{
    netif_ps_t *ps = netif_ps_of(netif);
    if (ps == nullptr || ps->pspathIntf == nullptr)
        return ERR_IF;
    return netifPsWriteUplink(ps, netif, p);
}

err_t nat_wan_output_ip4(struct netif *n, struct pbuf *p, const ip4_addr_t *) { return nat_wan_data_output(n, p); }
err_t nat_wan_output_ip6(struct netif *n, struct pbuf *p, const ip6_addr_t *) { return nat_wan_data_output(n, p); }

err_t netif_gprs_nat_wan_init(struct netif *netif)
{
    return netifPsInit(netif, "GP", nat_wan_output_ip4, nat_wan_output_ip6);
}

/* Does an interface of the context other than `lan` hold an IPv6 address
 * with the interface identifier of `a`? Downlink IPv6 is delivered by that
 * identifier, so a host claiming it would take the other's packets. */
bool interfaceIdTaken(const netif_ps_t *lan, const ip6_addr_t &a)
{
    struct netif *n;
    NETIF_FOREACH(n)
    {
        const netif_ps_t *ps = netif_ps_of(n);
        if (ps == nullptr || ps == lan || ps->sim_cid != lan->sim_cid)
            continue;
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
            const bool valid = ip6_addr_isvalid(netif_ip6_addr_state(n, i));
            if (valid && memcmp(&netif_ip6_addr(n, i)->addr[2], &a.addr[2], 8) == 0)
                return true;
        }
    }
    return false;
}

/* A downlink IPv6 packet: the first LAN side of the context whose
 * interface identifier is the destination's; none: a copy to every LAN
 * side and the packet itself to the WAN (the module's own stack). */
void deliverIp6(netif_ps_t *wan, struct pbuf *p)
{
    const auto *pkt = static_cast<const uint8_t *>(p->payload);
    struct netif *n;
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        if (ps == nullptr || ps == wan || ps->sim_cid != wan->sim_cid || !isLanOrFree(ps->link_mode))
            continue;
        if (ip6_addr_isvalid(netif_ip6_addr_state(n, 0)) && memcmp(&netif_ip6_addr(n, 0)->addr[2], pkt + 32, 8) == 0) {
            if (n->input(p, n) != ERR_OK)
                pbuf_free(p);
            return;
        }
    }
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        if (ps == nullptr || ps == wan || ps->sim_cid != wan->sim_cid || !isLanOrFree(ps->link_mode))
            continue;
        struct pbuf *copy = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
        if (copy != nullptr && n->input(copy, n) != ERR_OK)
            pbuf_free(copy);
    }
    if (wan->netif.input(p, &wan->netif) != ERR_OK)
        pbuf_free(p);
}

/* A downlink packet of the WAN: IPv6 to a LAN side, IPv4 through NAT or,
 * when it is the module's own, into the stack. */
void deliverFromWan(netif_ps_t *ps, struct pbuf *p)
{
    const auto *pkt = static_cast<const uint8_t *>(p->payload);
    LOCK_TCPIP_CORE();
    if ((pkt[0] >> 4) == 6 && p->tot_len >= 40) {
        deliverIp6(ps, p);
    } else if (ip4_nat_input(p) == 0) {
        if (ps->netif.input(p, &ps->netif) != ERR_OK)
            pbuf_free(p);
    }
    UNLOCK_TCPIP_CORE();
}

void gprs_data_ipc_to_lwip_nat_wan(void *ctx)
{
    auto *ps = static_cast<netif_ps_t *>(ctx);
    if (ps == nullptr || !ps->is_used || ps->pspathIntf == nullptr)
        return;
    netifPsDrainDownlink(ps, deliverFromWan);
}

void lwip_nat_wan_pspathDataInput(void *ctx, drvPsIntf_t *)
{
    osiThreadCallback(netGetTaskID(), gprs_data_ipc_to_lwip_nat_wan, ctx);
}

/* ---- LAN sides ---- */

/* IPv4 from a LAN side: to another LAN side of the module, else through
 * NAT. The caller's reference stays the caller's. */
void lanIp4Out(struct pbuf *p)
{
    if (ip4_wan_forward(p, nullptr))
        return;
    pbuf_ref(p);
    if (ip4_nat_out(p) == 0)
        pbuf_free(p);
}

/* IPv6 from a LAN side leaves as it is through the WAN of the context. */
err_t lanIp6Out(netif_ps_t *lan, struct pbuf *p)
{
    struct netif *wan = zorv_get_NAT_wan_NetIf(uint8_t(lan->sim_cid >> 4), uint8_t(lan->sim_cid & 0x0F));
    if (wan == nullptr)
        return ERR_RTE;
    return wan->output_ip6(wan, p, nullptr);
}

/* Output of the module's LAN interface. The stack keeps TCP segments for
 * retransmission, so NAT works on a copy and never rewrites what the stack
 * will send again. */
err_t nat_lan_lwip_data_output(struct netif *netif, struct pbuf *p)
{
    netif_ps_t *ps = netif_ps_of(netif);
    if (ps == nullptr || p->tot_len == 0)
        return ERR_IF;
    const uint16_t total = p->tot_len;
    const uint8_t version = uint8_t(static_cast<const uint8_t *>(p->payload)[0] >> 4);
    err_t err = ERR_OK;
    LOCK_TCPIP_CORE();
    if (version == 6) {
        err = lanIp6Out(ps, p);
    } else {
        struct pbuf *copy = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
        if (copy == nullptr) {
            err = ERR_MEM;
        } else {
            lanIp4Out(copy);
            pbuf_free(copy);
        }
    }
    UNLOCK_TCPIP_CORE();
    if (err == ERR_OK)
        ps->u32LwipULSize += total;
    return err;
}

err_t nat_lan_output_ip4(struct netif *n, struct pbuf *p, const ip4_addr_t *) { return nat_lan_lwip_data_output(n, p); }
err_t nat_lan_output_ip6(struct netif *n, struct pbuf *p, const ip6_addr_t *) { return nat_lan_lwip_data_output(n, p); }

err_t nat_lan_lwip_tcpip_input(struct pbuf *p, struct netif *inp)
{
    netif_ps_t *ps = netif_ps_of(inp);
    if (ps != nullptr)
        ps->u32LwipDLSize += p->tot_len;
    return tcpip_input(p, inp);
}

err_t netif_gprs_nat_lan_init(struct netif *netif)
{
    return netifPsInit(netif, "GP", nat_lan_output_ip4, nat_lan_output_ip6);
}

/* What a host's LAN interface is asked to send goes to its own input
 * function (set by the owner) and never through the stack's output. */
err_t hostLanOutput4(struct netif *, struct pbuf *, const ip4_addr_t *) { return ERR_OK; }
err_t hostLanOutput6(struct netif *, struct pbuf *, const ip6_addr_t *) { return ERR_OK; }

const char *gHostLanName = "NC";
err_t netif_host_lan_init(struct netif *netif)
{
    return netifPsInit(netif, gHostLanName, hostLanOutput4, hostLanOutput6);
}

/* Takes a LAN interface out of the stack, under the core lock. */
void removeLan(netif_ps_t *ps, ip4_nat_entry_t *entry)
{
    if (entry != nullptr)
        ip4_nat_remove(entry);
    netif_set_link_down(&ps->netif);
    netif_set_down(&ps->netif);
    netif_remove(&ps->netif);
    if (netif_default == &ps->netif)
        netif_set_default(nullptr);
}

/* Adds `ps` with a zero address, then the address its stack number
 * gives (the number is known only once the interface is added). */
bool addLan(netif_ps_t *ps, const ip4_addr_t &wanIp, bool hostLan, netif_init_fn init, netif_input_fn input,
            bool withIpv4)
{
    const uint8_t sim = uint8_t(ps->sim_cid >> 4), cid = uint8_t(ps->sim_cid & 0x0F);
    ip4_addr_t zero;
    ip4_addr_set_zero(&zero);
    if (netif_add(&ps->netif, &zero, &zero, &zero, nullptr, init, input) == nullptr)
        return false;
    netif_ps_bind(ps);
    if (withIpv4) {
        nat_lan_addr_t a;
        nat_lan_choose_address(sim, cid, &wanIp, hostLan, ps->netif.num, &a);
        netif_set_addr(&ps->netif, &a.ip, &a.mask, &a.gw);
    }
    return true;
}

void joinNat(ip4_nat_entry_t *e, struct netif *lan, struct netif *wan)
{
    memset(e, 0, sizeof *e);
    ip4_addr_copy(e->source_net, *netif_ip4_addr(lan));
    IP4_ADDR(&e->source_netmask, 255, 255, 255, 255);
    IP4_ADDR(&e->dest_netmask, 255, 255, 255, 255);
    e->in_if = lan;
    e->out_if = wan;
}

void natRestore(uint8_t sim, uint8_t cid)
{
    if (TCPIP_nat_wan_netif_create(cid, sim) != nullptr)
        TCPIP_nat_lan_lwip_netif_create(cid, sim);
}

} // namespace

extern "C" {

void nat_lan_set_hooks(const nat_lan_hooks_t *hooks) { gLanHooks = hooks; }

void nat_lan_choose_address(uint8_t sim, uint8_t cid, const ip4_addr_t *wan_ip, bool host_lan, uint8_t netif_num,
                            nat_lan_addr_t *out)
{
    const uint8_t host = uint8_t(netif_num + 2);
    IP4_ADDR(&out->mask, 255, 255, 255, 0);
    if (host_lan) {
        const zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
        if (dmz->status != 0 && !ip4_addr_isany_val(dmz->ip_addr)) {
            out->ip = dmz->ip_addr;
            out->gw.addr = (dmz->ip_addr.addr & PP_HTONL(0xFFFFFF00UL)) | PP_HTONL(1);
            return;
        }
        uint32_t ip = 0, gw = 0;
        if (gLanHooks != nullptr && gLanHooks->usbnet_assign(sim, &ip, &gw)) {
            out->ip.addr = ip;
            out->gw.addr = gw;
            OSI_LOGI("usbnet assign");
            return;
        }
    }
    uint32_t a = 0, mask = 0;
    uint8_t len = 0;
    if (gLanHooks != nullptr && gLanHooks->subnet(sim, cid, &a, &mask, &len)) {
        const uint8_t o1 = uint8_t(a >> 24), o2 = uint8_t(a >> 16), o3 = len == 2 ? cid : uint8_t(a >> 8);
        IP4_ADDR(&out->ip, o1, o2, o3, host);
        IP4_ADDR(&out->gw, o1, o2, o3, 1);
        out->mask.addr = lwip_htonl(mask);
        return;
    }
    if (wan_ip != nullptr && ip4_addr1(wan_ip) == 192) {
        IP4_ADDR(&out->ip, 10, 0, cid, host);
        IP4_ADDR(&out->gw, 10, 0, cid, 1);
    } else {
        IP4_ADDR(&out->ip, 192, 168, cid, host);
        IP4_ADDR(&out->gw, 192, 168, cid, 1);
    }
}

struct netif *zorv_get_NAT_wan_NetIf(uint8_t sim, uint8_t cid)
{
    return netif_get_by_cid_type(simCid(sim, cid), NETIF_LINK_MODE_NAT_WAN);
}

int ip4_wan_forward(struct pbuf *p, struct netif *inp)
{
    if (p == nullptr || p->len < 20 || (static_cast<const uint8_t *>(p->payload)[0] >> 4) != 4)
        return 0;
    ip4_addr_t dst;
    memcpy(&dst.addr, static_cast<const uint8_t *>(p->payload) + 16, 4);
    struct netif *n;
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        if (n == inp || ps == nullptr || !isForwardTarget(ps) || !netif_is_link_up(n))
            continue;
        if (ip4_addr_isany_val(*netif_ip4_addr(n)) || !ip4_addr_cmp(&dst, netif_ip4_addr(n)))
            continue;
        pbuf_ref(p);
        if (n->input(p, n) != ERR_OK)
            pbuf_free(p);
        return 1;
    }
    return 0;
}

struct netif *TCPIP_nat_wan_netif_create(uint8_t cid, uint8_t sim)
{
    if (struct netif *existing = zorv_get_NAT_wan_NetIf(sim, cid))
        return existing;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!netifPsReadContext(sim, cid, ctx)) {
        OSI_LOGE("nat wan of SIM %u cid %u: no context definition", sim, cid);
        return nullptr;
    }
    ip4_addr_t ip4;
    ip4_addr_set_zero(&ip4);
    if (pdnCarriesIpv4(ctx.PdnType))
        memcpy(&ip4.addr, ctx.pPdpAddr, 4);
    netif_ps_t *ps = staticWan(sim, cid) ? &gWan[sim][cid] : static_cast<netif_ps_t *>(malloc(sizeof(netif_ps_t)));
    if (ps == nullptr)
        return nullptr;
    memset(static_cast<void *>(ps), 0, sizeof *ps);
    ps->sim_cid = simCid(sim, cid);
    ps->pdnType = ctx.PdnType;
    ps->link_mode = NETIF_LINK_MODE_NAT_WAN;
    ps->is_used = 1;
    ps->pspathIntf = drvPsIntfOpen(sim, cid, lwip_nat_wan_pspathDataInput, ps);

    LOCK_TCPIP_CORE();
    /* A host mask: the WAN is never the route of the module's own traffic,
     * which leaves through the LAN side (the default route) and NAT. */
    ip4_addr_t mask, zero;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&zero);
    if (netif_add(&ps->netif, &ip4, &mask, &zero, nullptr, netif_gprs_nat_wan_init, tcpip_input) == nullptr) {
        UNLOCK_TCPIP_CORE();
        OSI_LOGE("nat wan of SIM %u cid %u not added", sim, cid);
        drvPsIntfClose(ps->pspathIntf);
        ps->is_used = 0;
        if (!staticWan(sim, cid))
            free(ps);
        return nullptr;
    }
    netif_ps_bind(ps);
    netifPsSetIp6FromContext(&ps->netif, ctx);
    zorv_psm_set_ip6_address(&ps->netif, &ctx);
    netif_set_up(&ps->netif);
    netif_set_link_up(&ps->netif);
    netifPsSetDnsFromContext(ps, ctx, sim, cid);
    UNLOCK_TCPIP_CORE();
    OSI_LOGI("nat wan of SIM %u cid %u up", sim, cid);
    return &ps->netif;
}

void TCPIP_nat_wan_netif_destory(uint8_t cid, uint8_t sim)
{
    struct netif *n = zorv_get_NAT_wan_NetIf(sim, cid);
    netif_ps_t *ps = netif_ps_of(n);
    if (ps == nullptr) {
        OSI_LOGI("no nat wan of SIM %u cid %u", sim, cid);
        return;
    }
    LOCK_TCPIP_CORE();
    ip_addr_t lost;
    ip_addr_copy_from_ip4(lost, *netif_ip4_addr(n));
    CFW_PostBearerLosingForAddress(&lost);
    drvPsIntfClose(ps->pspathIntf);
    ps->pspathIntf = nullptr;
    netif_set_link_down(n);
    netif_remove(n);
    if (netif_default == n)
        netif_set_default(nullptr);
    dns_clean_entries();
    dns_setserver(sim, cid, 0, nullptr);
    dns_setserver(sim, cid, 1, nullptr);
    UNLOCK_TCPIP_CORE();
    ps->is_used = 0;
    if (!staticWan(sim, cid))
        free(ps);
}

struct netif *TCPIP_nat_lan_lwip_netif_create(uint8_t cid, uint8_t sim)
{
    struct netif *wan = zorv_get_NAT_wan_NetIf(sim, cid);
    netif_ps_t *wanPs = netif_ps_of(wan);
    if (wanPs == nullptr)
        return nullptr;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!netifPsReadContext(sim, cid, ctx))
        return nullptr;
    NatLan *lan = staticLan(sim, cid) ? &gLan[sim][cid] : static_cast<NatLan *>(malloc(sizeof(NatLan)));
    if (lan == nullptr)
        return nullptr;
    memset(static_cast<void *>(lan), 0, sizeof *lan);
    netif_ps_t *ps = &lan->ps;
    ps->sim_cid = simCid(sim, cid);
    ps->is_used = 1;
    ps->link_mode = NETIF_LINK_MODE_LWIP;
    uint8_t kept = 0;
    if (zorv_psm_backup_info_get() != nullptr && zv_datacall_psm_get_pdp_link_mode != nullptr &&
        zv_datacall_psm_get_pdp_link_mode(sim, cid, &kept))
        ps->link_mode = kept;
    /* IPv6-only with the translator: the virtual address, so that IPv4
     * sockets have a way; without it no IPv4 at all. */
    const bool virtualIpv4 = ctx.PdnType == 2 && zv_xlat_clat_enable() == 1;
    ps->pdnType = virtualIpv4 ? 3 : ctx.PdnType;
    ps->virtual_ipv4 = virtualIpv4;
    memcpy(ps->dns_server, wanPs->dns_server, sizeof ps->dns_server);

    LOCK_TCPIP_CORE();
    const ip4_addr_t wanIp = *netif_ip4_addr(wan);
    if (!addLan(ps, wanIp, false, netif_gprs_nat_lan_init, nat_lan_lwip_tcpip_input, pdnCarriesIpv4(ctx.PdnType))) {
        UNLOCK_TCPIP_CORE();
        OSI_LOGE("nat lan of SIM %u cid %u not added", sim, cid);
        if (!staticLan(sim, cid))
            free(lan);
        return nullptr;
    }
    if (virtualIpv4) {
        ip4_addr_t v, mask, zero;
        IP4_ADDR(&v, 192, 0, 0, uint8_t(cid + 1));
        IP4_ADDR(&mask, 255, 255, 255, 0);
        ip4_addr_set_zero(&zero);
        netif_set_addr(&ps->netif, &v, &mask, &zero);
    }
    netifPsSetIp6FromContext(&ps->netif, ctx);
    zorv_psm_set_ip6_address(&ps->netif, &ctx);
    netif_set_up(&ps->netif);
    netif_set_link_up(&ps->netif);
    if (netif_default == nullptr || netif_default == wan)
        netif_set_default(&ps->netif);
    auto *entry = static_cast<ip4_nat_entry_t *>(malloc(sizeof(ip4_nat_entry_t)));
    if (entry != nullptr) {
        joinNat(entry, &ps->netif, wan);
        if (ip4_nat_add(entry) != 0) {
            OSI_LOGW("nat lan of SIM %u cid %u: NAT refused", sim, cid);
            free(entry);
            entry = nullptr;
        }
    }
    lan->nat_entry = entry;
    UNLOCK_TCPIP_CORE();
    if (virtualIpv4) {
        ip4_addr_t dns;
        IP4_ADDR(&dns, kClatDns[0], kClatDns[1], kClatDns[2], kClatDns[3]);
        const ip4_addr_t v = *netif_ip4_addr(&ps->netif);
        zv_clat_set_dns_ipv4_addr(sim, cid, &dns, &v);
    }
    return &ps->netif;
}

void TCPIP_nat_lan_lwip_netif_destory(uint8_t cid, uint8_t sim)
{
    const uint8_t modes[2] = {NETIF_LINK_MODE_NAT_LAN, NETIF_LINK_MODE_LWIP};
    for (uint8_t mode : modes) {
        netif_ps_t *ps = netif_ps_of(netif_get_by_cid_type(simCid(sim, cid), mode));
        if (ps == nullptr) {
            if (mode == NETIF_LINK_MODE_LWIP)
                OSI_LOGW("%p %d Error ########### CFW_GPRS_DEACTIVED can't find netif for CID=0x%x\n",
                         (void *)TCPIP_nat_lan_lwip_netif_destory, __LINE__, cid);
            continue;
        }
        OSI_LOGI("TCPIP_nat_lan_lwip_netif_destory netif");
        auto *lan = reinterpret_cast<NatLan *>(ps);
        LOCK_TCPIP_CORE();
        ip_addr_t lost;
        ip_addr_copy_from_ip4(lost, *netif_ip4_addr(&ps->netif));
        /* Datagram readers are woken first, then the owners told. */
        lwip_socket_wake_readers_of(&lost);
        CFW_PostBearerLosingForAddress(&lost);
        removeLan(ps, lan->nat_entry);
        dns_clean_entries();
        UNLOCK_TCPIP_CORE();
        free(lan->nat_entry);
        lan->nat_entry = nullptr;
        ps->is_used = 0;
        if (!staticLan(sim, cid))
            free(lan);
    }
}

int nat_host_lan_add(netif_ps_t *ps, uint8_t sim, uint8_t cid, const char *name, uint8_t link_mode,
                     netif_input_fn input, ip4_nat_entry_t *entry)
{
    struct netif *wan = zorv_get_NAT_wan_NetIf(sim, cid);
    if (wan == nullptr || ps == nullptr || entry == nullptr)
        return -1;
    memset(static_cast<void *>(ps), 0, sizeof *ps);
    ps->sim_cid = simCid(sim, cid);
    ps->link_mode = link_mode;
    ps->is_used = 1;
    ps->pdnType = netif_ps_of(wan)->pdnType;
    memcpy(ps->dns_server, netif_ps_of(wan)->dns_server, sizeof ps->dns_server);
    LOCK_TCPIP_CORE();
    gHostLanName = name;
    const ip4_addr_t wanIp = *netif_ip4_addr(wan);
    if (!addLan(ps, wanIp, true, netif_host_lan_init, input, true)) {
        UNLOCK_TCPIP_CORE();
        return -1;
    }
    /* Linked but never up: a host's address is the host's own, not the
     * module's, so the stack must neither route through the interface (the
     * module's packets for the host leave its own LAN side, with its own
     * address, and reach the host through ip4_wan_forward) nor take
     * packets for that address as its own. */
    netif_set_link_up(&ps->netif);
    joinNat(entry, &ps->netif, wan);
    const int rc = ip4_nat_add(entry);
    if (rc != 0)
        removeLan(ps, nullptr);
    UNLOCK_TCPIP_CORE();
    if (rc != 0)
        ps->is_used = 0;
    return rc == 0 ? 0 : -1;
}

void nat_host_lan_remove(netif_ps_t *ps, ip4_nat_entry_t *entry)
{
    if (ps == nullptr || !ps->is_used)
        return;
    LOCK_TCPIP_CORE();
    removeLan(ps, entry);
    UNLOCK_TCPIP_CORE();
    ps->is_used = 0;
}

void nat_host_lan_uplink(netif_ps_t *lan, struct pbuf *p)
{
    if (lan == nullptr || p == nullptr || p->len == 0) {
        if (p != nullptr)
            pbuf_free(p);
        return;
    }
    LOCK_TCPIP_CORE();
    if ((static_cast<const uint8_t *>(p->payload)[0] >> 4) == 6)
        (void)lanIp6Out(lan, p);
    else
        lanIp4Out(p);
    UNLOCK_TCPIP_CORE();
    pbuf_free(p);
}

bool nat_host_lan_router_solicitation(netif_ps_t *lan, const uint8_t *pkt, uint32_t len)
{
    constexpr uint8_t kRsHopLimit = 255;
    if (lan == nullptr || pkt == nullptr || len < 40 + 8 || pkt[7] != kRsHopLimit || pkt[41] != 0)
        return false;
    ip6_addr_t src;
    memcpy(src.addr, pkt + 8, 16);
    ip6_addr_clear_zone(&src);
    if (ip6_addr_isany_val(src))
        return true; /* a host without an address yet: nothing to learn */
    if (!ip6_addr_islinklocal(&src) || (src.addr[2] == 0 && src.addr[3] == 0))
        return false;
    LOCK_TCPIP_CORE();
    const bool taken = interfaceIdTaken(lan, src);
    if (!taken) {
        netif_ip6_addr_set(&lan->netif, 0, &src);
        netif_ip6_addr_set_state(&lan->netif, 0, IP6_ADDR_VALID);
    }
    UNLOCK_TCPIP_CORE();
    if (taken)
        OSI_LOGW("host RS names an interface identifier of the module: dropped");
    return !taken;
}

void nat_netif_init(void) { netif_psm_set_nat_restore(natRestore); }

} // extern "C"
