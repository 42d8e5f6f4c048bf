/* The USB host in NAT mode: a LAN interface "NC" (link mode 6) behind the
 * context's WAN interface stands for the host, next to the module's own LAN
 * side; the host's frames go through the responders, to the module's LAN
 * side or through NAT, and what the stack sends towards "NC" is framed for
 * the host. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'E', 'L')

#include <string.h>

#include "lwip/pbuf.h"
#include "lwip/prot/ip6.h"
#include "nat_netif.h"
#include "net_thread.h"
#include "netdev.h"
#include "netdev_internal.h"
#include "netdev_responders.h"
#include "osi_api.h"
#include "zorv_usbnet.h"

namespace {

constexpr int kTxTries = 4;
constexpr int kDlQueueMax = 64;

struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

struct LanSession {
    netif_ps_t nc; /* static: a packet in flight never meets freed memory */
    ip4_nat_entry_t ndev_nat_entry;
    bool is_created;
};
LanSession s_net_nat_session;

/* Downlink packets wait here for "net" to frame them: the stack hands them
 * over under its core lock, and the device's requests are taken under the
 * device lock, which the uplink and the session changes hold before the
 * core lock. */
bool gFlushPending;


drvEthReq_t *takeTxReq(drvEther_t *ether)
{
    for (int i = 0; i < kTxTries && ether != nullptr; i++) {
        if (drvEthReq_t *r = drvEtherTxReqAlloc(ether))
            return r;
        osiThreadSleep(1);
    }
    return nullptr;
}

struct DlItem {
    struct pbuf *p;
};
DlItem gDl[kDlQueueMax];
int gDlRead, gDlWrite, gDlCount;

bool dlPush(struct pbuf *p)
{
    Critical c;
    if (gDlCount >= kDlQueueMax)
        return false;
    gDl[gDlWrite].p = p;
    gDlWrite = (gDlWrite + 1) % kDlQueueMax;
    gDlCount++;
    return true;
}

struct pbuf *dlTake()
{
    Critical c;
    if (gDlCount == 0)
        return nullptr;
    struct pbuf *p = gDl[gDlRead].p;
    gDlRead = (gDlRead + 1) % kDlQueueMax;
    gDlCount--;
    return p;
}

/* On "net", outside the core lock: each waiting packet into a frame. */
void flushDownlink(void *)
{
    {
        Critical c;
        gFlushPending = false;
    }
    NetdevLocked l;
    for (struct pbuf *p = dlTake(); p != nullptr; p = dlTake()) {
        drvEther_t *ether = netdevEther();
        drvEthReq_t *req = s_net_nat_session.is_created ? takeTxReq(ether) : nullptr;
        if (req == nullptr || p->tot_len > req->payload_size) {
            if (req != nullptr)
                drvEtherTxReqFree(ether, req);
            OSI_LOGW("nc downlink dropped, %u bytes", (unsigned)p->tot_len);
            pbuf_free(p);
            continue;
        }
        const uint16_t len = p->tot_len;
        pbuf_copy_partial(p, req->payload->data, len, 0);
        pbuf_free(p);
        uint8_t *pkt = req->payload->data;
        if (ND6_isRAPackage(pkt, len))
            ND6_RA_reply(pkt, len);
        s_net_nat_session.nc.u32RndisDLSize += len;
        if (!drvEtherTxReqSubmit(ether, req, len))
            OSI_LOGW("nc downlink submit failed, %u bytes", (unsigned)len);
    }
}

/* The "NC" input: what goes towards the host. */
err_t wan_to_netdev_lan_datainput(struct pbuf *p, struct netif *)
{
    if (!s_net_nat_session.is_created || !dlPush(p))
        return ERR_BUF; /* the caller frees it */
    bool post;
    {
        Critical c;
        post = !gFlushPending;
        gFlushPending = true;
    }
    if (post && !osiThreadCallback(netGetTaskID(), flushDownlink, nullptr)) {
        Critical c;
        gFlushPending = false;
    }
    return ERR_OK;
}

/* The host's frame, on the USB Ethernet core's work queue with the device
 * lock held: local answers here; an IP packet is returned for the stack,
 * which the caller feeds after letting go of the device lock. */
struct pbuf *lanUplink(const uint8_t *f, uint32_t size)
{
    if (size <= DRV_ETH_HDR_LEN || !s_net_nat_session.is_created)
        return nullptr;
    netif_ps_t *nc = &s_net_nat_session.nc;
    NetdevUplinkPacket up;
    if (!netdevUplinkPacket(netdevEther(), f, size, nc, &up))
        return nullptr;
    const uint8_t *pkt = up.pkt;
    const uint32_t ipLen = up.len;
    if (up.routerSolicitation && !nat_host_lan_router_solicitation(nc, pkt, ipLen)) {
        /* Only a valid one names the host's link-local address, for which
         * answers then reach "NC". */
        OSI_LOGW("nc: invalid RS dropped");
        return nullptr;
    }
    struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(ipLen), PBUF_RAM);
    if (p == nullptr)
        return nullptr;
    pbuf_take(p, pkt, uint16_t(ipLen));
    nc->u32RndisULSize += ipLen;
    return p;
}

void prvEthLanUploadDataCB(const void *data, uint32_t size, void *)
{
    struct pbuf *p;
    {
        NetdevLocked l;
        p = lanUplink(static_cast<const uint8_t *>(data), size);
    }
    if (p != nullptr)
        nat_host_lan_uplink(&s_net_nat_session.nc, p);
}

bool sessionCreate(uint8_t sim, uint8_t cid)
{
    if (s_net_nat_session.is_created)
        return true;
    struct netif *wan = zorv_get_NAT_wan_NetIf(sim, cid);
    if (wan == nullptr)
        return false;
    OSI_LOGI("prvNdevLanSessionCreate wan_ip4_addr 0x%x\n", (unsigned)ip4_addr_get_u32(netif_ip4_addr(wan)));
    netif_ps_t *wanPs = netif_ps_of(wan);
    if (wanPs != nullptr && (wanPs->pdnType == 1 || wanPs->pdnType == 3))
        ip4_addr_copy(zv_qdmz_cfg_get()->dns_server, *ip_2_ip4(&wanPs->dns_server[0][0]));
    if (nat_host_lan_add(&s_net_nat_session.nc, sim, cid, "NC", NETIF_LINK_MODE_NC_LAN, wan_to_netdev_lan_datainput,
                         &s_net_nat_session.ndev_nat_entry) != 0) {
        OSI_LOGW("nc session of %u %u not created", sim, cid);
        return false;
    }
    s_net_nat_session.is_created = true;
    zorv_usbnet_send_osi_event_set_if(&s_net_nat_session.nc.netif, wan);
    return true;
}

void sessionDelete()
{
    if (!s_net_nat_session.is_created)
        return;
    s_net_nat_session.is_created = false;
    nat_host_lan_remove(&s_net_nat_session.nc, &s_net_nat_session.ndev_nat_entry);
}

} // namespace

extern "C" {

/* Called with the device lock held (netdev.cpp). */
void netdevLanNetUp(uint8_t sim, uint8_t cid)
{
    drvEther_t *ether = netdevEther();
    if (ether == nullptr || s_net_nat_session.is_created)
        return;
    if (!sessionCreate(sim, cid))
        return;
    drvEtherSetULDataCB(ether, prvEthLanUploadDataCB, nullptr);
    netdevDhcpReset();
    if (!drvEtherNetUp(ether)) {
        OSI_LOGW("nc netup failed");
        sessionDelete();
    }
}

void netdevLanNetDown(uint8_t sim, uint8_t cid)
{
    if (!netdevIsConnected() || !s_net_nat_session.is_created ||
        s_net_nat_session.nc.sim_cid != uint8_t(sim << 4 | cid))
        return;
    if (netdevEther() != nullptr)
        drvEtherNetDown(netdevEther());
    sessionDelete();
}

void netdevLanDisconnect(void)
{
    if (netdevEther() != nullptr)
        drvEtherNetDown(netdevEther());
    sessionDelete();
}

bool netdevLanSessionActive(void) { return s_net_nat_session.is_created; }
struct netif *netdevLanNetif(void) { return s_net_nat_session.is_created ? &s_net_nat_session.nc.netif : nullptr; }

} // extern "C"
