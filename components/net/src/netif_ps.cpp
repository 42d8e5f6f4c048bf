/* Packet-data interfaces: one stack interface per active context, its
 * uplink into the packet-data path and its downlink fed in on "net". */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'E', 'T', 'I')

#include "netif_ps.h"

#include "netif_psm.h"

#include <stdlib.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "cfw_socket.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "net_dns_internal.h"
#include "net_internal.h"
#include "netif_ps_internal.h"
#include "net_thread.h"
#include "sockets_ext.h"
#include "zv_xlat.h"

// The open API's traffic counters and status light, told of every uplink
// packet and downlink batch when they are linked.
extern "C" void zorv_data_transmit_event_send(uint8_t sim_cid, uint32_t ul_size, uint32_t dl_size)
    __attribute__((weak));

static netif_ps_destroy_hook_t sNetifDestroyHook; /* the PPP relay's */

namespace {

constexpr uint8_t kSims = 2;
constexpr uint8_t kStaticCids = 7; /* slots for cids 0..6; cid 7 from the heap */
constexpr uint8_t kPdnNonIp = 5;
constexpr uint8_t kPdnIpv6 = 2;
/* The public resolver the translator stands in for on IPv6-only contexts. */
constexpr uint8_t kClatDns[4] = {8, 8, 8, 8};

netif_ps_t gprs_netif[kSims][kStaticCids];
bool gNetifDPDFlag[kSims];
uint8_t gClientDataId; /* the slot of lwIP's client data that points to netif_ps_t */
bool gClientDataReady;

uint8_t clientDataId()
{
    if (!gClientDataReady) {
        gClientDataId = netif_alloc_client_data_id();
        gClientDataReady = true;
    }
    return gClientDataId;
}

} // namespace

/* Uplink: one contiguous copy for the modem's buffer; IPv4 on an IPv6-only
 * context leaves through the translator, which writes it itself. A write the
 * packet path refuses (directly or through the translator) fails the send,
 * so that a socket sees the failure instead of data that never left. */
err_t netifPsWriteUplink(netif_ps_t *ps, struct netif *netif, struct pbuf *p)
{
    const uint16_t total = p->tot_len;
    uint8_t rai = 0;
    uint8_t *buf = netifPsFlatten(p, &rai);
    if (buf == nullptr)
        return ERR_MEM;
    xlat_netif xlat = {};
    xlat.net_type = 0;
    xlat.sim = uint8_t(ps->sim_cid >> 4);
    xlat.cid = uint8_t(ps->sim_cid & 0x0F);
    xlat.flags = rai;
    xlat.netif = netif;
    const uint32_t failedBefore = ps->ul_failed;
    if (zv_clat_4to6(buf, total, &xlat) != nullptr) {
        lwip_port_free(buf);
        return ps->ul_failed != failedBefore ? ERR_BUF : ERR_OK;
    }
    sys_arch_dump(buf, total);
    int written = NetifGetDPSDFlag(xlat.sim) ? int(total) : drvPsIntfWrite(ps->pspathIntf, buf, total, rai, 0);
    lwip_port_free(buf);
    if (written != int(total)) {
        ps->ul_failed++;
        OSI_LOGW("lwip drvPsIntfWrite fail %d %d", int(total), written);
        return ERR_BUF;
    }
    ps->u32LwipULSize += total;
    if (zorv_data_transmit_event_send != nullptr)
        zorv_data_transmit_event_send(ps->sim_cid, total, 0);
    return ERR_OK;
}

namespace {

err_t data_output(struct netif *netif, struct pbuf *p)
{
    netif_ps_t *ps = netif_ps_of(netif);
    if (ps == nullptr || ps->link_mode == NETIF_LINK_MODE_NETCARD)
        return ERR_IF;
    return netifPsWriteUplink(ps, netif, p);
}

err_t output_ip4(struct netif *netif, struct pbuf *p, const ip4_addr_t *) { return data_output(netif, p); }
err_t output_ip6(struct netif *netif, struct pbuf *p, const ip6_addr_t *)
{
    if (nd6_rs_held_back(netif, p))
        return ERR_OK; /* counted as sent: the series runs its course */
    return data_output(netif, p);
}

err_t netif_gprs_init(struct netif *netif) { return netifPsInit(netif, "GP", output_ip4, output_ip6); }

void inputToStack(netif_ps_t *ps, struct pbuf *p)
{
    if (ps->netif.input(p, &ps->netif) != ERR_OK)
        pbuf_free(p);
}

/* Downlink, on "net": every queued packet of the interface into the stack. */
void gprs_data_ipc_to_lwip(void *ctx)
{
    auto *ps = static_cast<netif_ps_t *>(ctx);
    if (ps == nullptr || !ps->is_used)
        return;
    netifPsDrainDownlink(ps, inputToStack);
}

void lwip_pspathDataInput(void *ctx, drvPsIntf_t *)
{
    osiThreadCallback(netGetTaskID(), gprs_data_ipc_to_lwip, ctx);
}

/* The IPv6 state autoconfiguration had given the interface before PSM:
 * addresses, lifetimes, states (a preferred address is usable at once) and
 * the pending solicitations; no solicitation is sent. */
void restoreIp6State(netif_ps_t *ps, const T_Netif_Gprs_Backup_Info &saved)
{
    struct netif *n = &ps->netif;
    for (int i = 0; i < 3 && i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (!IP_IS_V6_VAL(saved.ip6_addr[i]) || saved.ip6_addr_state[i] == IP6_ADDR_INVALID)
            continue;
        ip6_addr_t a;
        ip6_addr_copy(a, *ip_2_ip6(&saved.ip6_addr[i]));
        ip6_addr_clear_zone(&a);
        netif_ip6_addr_set(n, i, &a);
        netif_ip6_addr_set_valid_life(n, i, saved.ip6_addr_valid_life[i]);
        netif_ip6_addr_set_pref_life(n, i, saved.ip6_addr_pref_life[i]);
        netif_ip6_addr_set_state(n, i, saved.ip6_addr_state[i]);
    }
    netif_set_ip6_autoconfig_enabled(n, saved.ip6_autoconfig_enabled);
}

void createInterface(uint8_t nCid, uint8_t nSimId, const T_Netif_Gprs_Backup_Info *saved);

/* IPv4 packets that fit the interface leave as one IPv6 packet on the
 * translator's path (its IPv6 header 20 bytes longer, room for a fragment
 * header); IPv6 keeps the interface's own MTU. */
void limitVirtualMtu(netif_ps_t *ps)
{
    const zv_xlat_config *cfg = zv_clat_get_cfg(0);
    const int mtu6 = cfg != nullptr ? cfg->mtu : 1280;
    ps->netif.mtu6 = ps->netif.mtu;
    ps->netif.mtu = uint16_t((mtu6 - 24) & ~7);
}

} // namespace

extern "C" {

netif_ps_t *netif_ps_of(struct netif *netif)
{
    if (netif == nullptr || !gClientDataReady)
        return nullptr;
    return static_cast<netif_ps_t *>(netif_get_client_data(netif, gClientDataId));
}

void netif_ps_bind(netif_ps_t *ps)
{
    if (ps != nullptr)
        netif_set_client_data(&ps->netif, clientDataId(), ps);
}

bool NetifGetDPSDFlag(uint8_t nSim) { return nSim < kSims && gNetifDPDFlag[nSim]; }

struct netif *netif_get_by_cid(uint8_t sim_cid)
{
    if (sim_cid == 0)
        return nullptr;
    struct netif *n;
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        /* A host's LAN side (PPP peer, USB host) is never the context's
         * interface for the module's own use, though it is added last. */
        if (ps != nullptr && ps->sim_cid == sim_cid && ps->link_mode != NETIF_LINK_MODE_PPP_NETIF &&
            ps->link_mode != NETIF_LINK_MODE_NC_LAN)
            return n;
    }
    return nullptr;
}

struct netif *netif_get_by_cid_type(uint8_t sim_cid, uint8_t type)
{
    if (sim_cid == 0)
        return nullptr;
    struct netif *n;
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        if (ps != nullptr && ps->sim_cid == sim_cid && ps->link_mode == type)
            return n;
    }
    return nullptr;
}

int netif_is_valid(struct netif *netif)
{
    if (netif == nullptr)
        return 0;
    struct netif *n;
    NETIF_FOREACH(n)
    {
        if (n == netif)
            return 1;
    }
    return 0;
}

struct netif *getGprsNetIf(uint8_t nSim, uint8_t nCid) { return netif_get_by_cid(uint8_t(nSim << 4 | nCid)); }

struct netif *getPPPNetIf(uint8_t nSim, uint8_t nCid)
{
    return netif_get_by_cid_type(uint8_t(nSim << 4 | nCid), NETIF_LINK_MODE_PPP_NETIF);
}

struct netif *getNetDevNetIf(uint8_t nSim, uint8_t nCid)
{
    return netif_get_by_cid_type(uint8_t(nSim << 4 | nCid), NETIF_LINK_MODE_NC_LAN);
}

struct netif *getGprsWanNetIf(uint8_t nSim, uint8_t nCid)
{
    return netif_get_by_cid_type(uint8_t(nSim << 4 | nCid), NETIF_LINK_MODE_NAT_WAN);
}

struct netif *getGprsGobleNetIf(uint8_t nSim, uint8_t nCid)
{
    if (nSim >= kSims || nCid >= kStaticCids)
        return nullptr;
    return &gprs_netif[nSim][nCid].netif;
}

struct netif *ip4_src_route(const struct ip4_addr *src, const struct ip4_addr *)
{
    if (src == nullptr || ip4_addr_isany(src))
        return nullptr;
    struct netif *n;
    NETIF_FOREACH(n)
    {
        if (netif_is_up(n) && netif_is_link_up(n) && !ip4_addr_isany_val(*netif_ip4_addr(n)) &&
            ip4_addr_cmp(src, netif_ip4_addr(n)))
            return n;
    }
    return nullptr;
}

void TCPIP_netif_create(uint8_t nCid, uint8_t nSimId) { createInterface(nCid, nSimId, nullptr); }

void TCPIP_netif_create_psm(const T_Netif_Gprs_Backup_Info *entry)
{
    if (entry != nullptr)
        createInterface(entry->cid, entry->simId, entry);
}

} // extern "C"

namespace {

void createInterface(uint8_t nCid, uint8_t nSimId, const T_Netif_Gprs_Backup_Info *saved)
{
    if (getGprsNetIf(nSimId, nCid) != nullptr) {
        OSI_LOGI("netif of SIM %u cid %u exists", nSimId, nCid);
        return;
    }
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!netifPsReadContext(nSimId, nCid, ctx)) {
        OSI_LOGE("netif of SIM %u cid %u: no context definition", nSimId, nCid);
        return;
    }
    if (ctx.PdnType == kPdnNonIp)
        return;
    ip4_addr_t ip4;
    ip4_addr_set_zero(&ip4);
    /* An IPv6-only context with the translator configured gets the
     * translator's virtual IPv4 address, so that IPv4 sockets have a way. */
    const bool virtualIpv4 = ctx.PdnType == kPdnIpv6 && zv_xlat_clat_enable() == 1;
    if (pdnCarriesIpv4(ctx.PdnType))
        memcpy(&ip4.addr, ctx.pPdpAddr, 4);
    else if (virtualIpv4)
        IP4_ADDR(&ip4, 192, 0, 0, uint8_t(nCid + 1));
    /* The translator works only for interfaces with the virtual address:
     * another context coming up leaves its run-time flag alone. With a
     * fixed NAT64 prefix it translates at once. */
    const zv_xlat_config *xlatCfg = zv_clat_get_cfg(0);
    if (virtualIpv4 && xlatCfg != nullptr && xlatCfg->dns64_mode == 0)
        zv_xlat_update_enable();

    netif_ps_t *ps;
    if (nSimId < kSims && nCid < kStaticCids) {
        ps = &gprs_netif[nSimId][nCid];
    } else {
        ps = static_cast<netif_ps_t *>(malloc(sizeof(netif_ps_t)));
        if (ps == nullptr) {
            OSI_LOGE("netif of SIM %u cid %u: no memory", nSimId, nCid);
            return;
        }
    }
    memset(static_cast<void *>(ps), 0, sizeof(*ps));
    ps->sim_cid = uint8_t(nSimId << 4 | nCid);
    ps->link_mode = NETIF_LINK_MODE_LWIP;
    ps->pdnType = virtualIpv4 ? 3 : ctx.PdnType;
    ps->virtual_ipv4 = virtualIpv4;
    ps->is_used = 1;
    ps->pspathIntf = drvPsIntfOpen(nSimId, nCid, lwip_pspathDataInput, ps);

    LOCK_TCPIP_CORE();
    const uint8_t id = clientDataId();
    netif_set_client_data(&ps->netif, id, ps);
    ip4_addr_t zero;
    ip4_addr_set_zero(&zero);
    if (netif_add(&ps->netif, &ip4, &zero, &zero, nullptr, netif_gprs_init, tcpip_input) == nullptr) {
        UNLOCK_TCPIP_CORE();
        OSI_LOGE("netif of SIM %u cid %u not added", nSimId, nCid);
        drvPsIntfClose(ps->pspathIntf);
        ps->is_used = 0;
        if (!(nSimId < kSims && nCid < kStaticCids))
            free(ps);
        return;
    }
    /* netif_add clears the client data it does not know yet. */
    netif_set_client_data(&ps->netif, id, ps);
    netifPsSetIp6FromContext(&ps->netif, ctx);
    if (saved != nullptr && pdnCarriesIpv6(ctx.PdnType))
        restoreIp6State(ps, *saved);
    if (virtualIpv4)
        limitVirtualMtu(ps);
    netif_set_up(&ps->netif);
    netif_set_link_up(&ps->netif);
    if (saved != nullptr)
        ps->netif.rs_count = saved->rs_count; /* bringing it up restarted the solicitations */
    if (netif_default == nullptr)
        netif_set_default(&ps->netif);
    netifPsSetDnsFromContext(ps, ctx, nSimId, nCid);
    UNLOCK_TCPIP_CORE();
    if (virtualIpv4) {
        ip4_addr_t dns;
        IP4_ADDR(&dns, kClatDns[0], kClatDns[1], kClatDns[2], kClatDns[3]);
        zv_clat_set_dns_ipv4_addr(nSimId, nCid, &dns, &ip4);
    }
}

} // namespace

extern "C" {

void netif_ps_set_destroy_hook(netif_ps_destroy_hook_t hook) { sNetifDestroyHook = hook; }

void TCPIP_netif_destory(uint8_t nCid, uint8_t nSimId)
{
    struct netif *n = getGprsNetIf(nSimId, nCid);
    netif_ps_t *ps = netif_ps_of(n);
    if (ps == nullptr) {
        OSI_LOGI("no netif of SIM %u cid %u", nSimId, nCid);
        return;
    }
    LOCK_TCPIP_CORE();
    /* A relay that borrowed the interface lets go of it first. */
    if (sNetifDestroyHook != nullptr)
        sNetifDestroyHook(nSimId, nCid);
    ip_addr_t lost;
    ip_addr_copy_from_ip4(lost, *netif_ip4_addr(n));
    /* Datagram readers are woken first, then the owners told. */
    lwip_socket_wake_readers_of(&lost);
    CFW_PostBearerLosingForAddress(&lost);
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (ip6_addr_isvalid(netif_ip6_addr_state(n, i))) {
            lwip_socket_wake_readers_of(&n->ip6_addr[i]);
            CFW_PostBearerLosingForAddress(&n->ip6_addr[i]);
        }
    }
    drvPsIntfClose(ps->pspathIntf);
    ps->pspathIntf = nullptr;
    netif_set_link_down(n);
    netif_remove(n);
    if (netif_default == n)
        netif_set_default(nullptr);
    /* Cached answers may have come through the interface that goes. */
    dns_clean_entries();
    dns_setserver(nSimId, nCid, 0, nullptr);
    dns_setserver(nSimId, nCid, 1, nullptr);
    UNLOCK_TCPIP_CORE();
    ps->is_used = 0;
    if (!(nSimId < kSims && nCid < kStaticCids))
        free(ps);
}

} // extern "C"

/* ---- shared with the NAT-mode interfaces (netif_ps_internal.h) ---- */

err_t netifPsInit(struct netif *netif, const char *name, netif_output_fn out4, netif_output_ip6_fn out6)
{
    netif->name[0] = name[0];
    netif->name[1] = name[1];
    netif->output = out4;
    netif->output_ip6 = out6;
    netif->mtu = 1500;
    netif->flags = 0;
    return ERR_OK;
}

bool netifPsReadContext(uint8_t sim, uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 &ctx)
{
    memset(&ctx, 0, sizeof ctx);
    return CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) == 0;
}

void netifPsSetIp6FromContext(struct netif *n, const CFW_GPRS_PDPCONT_INFO_V2 &ctx)
{
    if (!pdnCarriesIpv6(ctx.PdnType))
        return;
    uint32_t w[4];
    memcpy(w, ctx.pPdpAddr + 4, sizeof(w));
    if (w[0] == 0)
        w[0] = PP_HTONL(0xFE800000UL);
    ip6_addr_t a;
    IP6_ADDR(&a, w[0], w[1], w[2], w[3]);
    ip6_addr_clear_zone(&a);
    netif_ip6_addr_set(n, 0, &a);
    netif_ip6_addr_set_state(n, 0, IP6_ADDR_VALID);
    netif_set_ip6_autoconfig_enabled(n, 1);
}

void netifPsSetDnsFromContext(netif_ps_t *ps, const CFW_GPRS_PDPCONT_INFO_V2 &ctx, uint8_t sim, uint8_t cid)
{
    ip_addr_t announced[2];
    const size_t size = ctx.nPdpDnsSize > sizeof ctx.pPdpDns ? sizeof ctx.pPdpDns : ctx.nPdpDnsSize;
    dnsServersFromContext(ps, ctx.pPdpDns, size, announced);
    dns_setserver(sim, cid, 0, &announced[0]);
    dns_setserver(sim, cid, 1, &announced[1]);
}

/* The heap buffer comes through the stack's cache of heap blocks
 * (lwipopts.h): one per packet sent, of the same few sizes. */
uint8_t *netifPsFlatten(struct pbuf *p, uint8_t *rai)
{
    auto *buf = static_cast<uint8_t *>(lwip_port_malloc(p->tot_len));
    if (buf == nullptr)
        return nullptr;
    uint16_t at = 0;
    *rai = 0;
    for (struct pbuf *q = p; q != nullptr && at < p->tot_len; q = q->next) {
        memcpy(buf + at, q->payload, q->len);
        at = uint16_t(at + q->len);
        *rai = uint8_t(*rai | (q->flags >> 5));
    }
    return buf;
}

void netifPsDrainDownlink(netif_ps_t *ps, void (*deliver)(netif_ps_t *ps, struct pbuf *p))
{
    auto *buf = static_cast<uint8_t *>(malloc(DRV_PS_DL_UNIT_SIZE));
    if (buf == nullptr)
        return;
    uint32_t batch = 0;
    for (;;) {
        const int n = drvPsIntfRead(ps->pspathIntf, buf, DRV_PS_DL_UNIT_SIZE);
        if (n < 1)
            break;
        sys_arch_dump(buf, uint32_t(n));
        ps->u32LwipDLSize += uint32_t(n);
        batch += uint32_t(n);
        uint16_t converted = 0;
        uint8_t *pkt = zv_clat_6to4(&ps->netif, buf, uint16_t(n), &converted);
        if (pkt == nullptr)
            continue; /* for the translator, and not deliverable */
        const uint16_t len = converted != 0 ? converted : uint16_t(n);
        struct pbuf *p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
        if (p != nullptr) {
            pbuf_take(p, pkt, len);
            deliver(ps, p);
        }
        if (pkt != buf)
            free(pkt);
    }
    free(buf);
    if (batch != 0 && zorv_data_transmit_event_send != nullptr)
        zorv_data_transmit_event_send(ps->sim_cid, 0, batch);
}
