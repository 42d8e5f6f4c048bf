/* The USB network device and its pass-through session: the USB Ethernet
 * device joined to one packet-data context. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'E', 'V')

#include <stdlib.h>
#include <string.h>

#include "drv_ps_path.h"
#include "ip4_nat.h"
#include "net_thread.h"
#include "netdev.h"
#include "netdev_internal.h"
#include "netdev_responders.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "zorv_modem_netif.h"
#include "zorv_usbnet.h"
#include "zv_xlat.h"

namespace {

constexpr uint32_t kDlUnit = DRV_PS_DL_UNIT_SIZE;
constexpr int kTxTries = 3;

struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

struct NetSession {
    drvPsIntfDataArriveCB_t old_psintf_cb;
    netif_ps_t *dev_netif;
    int is_created;
};

struct NetdevIntf {
    drvEther_t *ether;
    NetSession *session;
    bool connected;
    bool suspended;
    osiMutex_t *mutex;
};

NetdevIntf gNetIntf;
/* Held while the host has the network running: the system stays off the
 * slow clock so that frames keep moving. */
osiClockConstrainRegistry_t gClk;
bool gClkInit;

void clockHold(bool hold)
{
    if (!gClkInit) {
        osiClockConstrainInit(&gClk, OSI_MAKE_TAG('N', 'D', 'E', 'V'));
        gClkInit = true;
    }
    if (hold)
        osiRequestSysClkActive(&gClk);
    else
        osiReleaseClk(&gClk);
}
NetSession gSession;
bool g_bNeedSendEthConEvt;

void sendNet(uint32_t id)
{
    osiThread_t *net = netGetTaskID();
    if (net == nullptr) {
        if (id == EV_TCPIP_ETH_CONNECT)
            g_bNeedSendEthConEvt = true;
        return;
    }
    osiEvent_t ev = {};
    ev.id = id;
    osiEventTrySend(net, &ev, 0);
}

void prvPsDataToNdev(void *ctx, drvPsIntf_t *);

void prvEthEventCB(uint32_t event, void *)
{
    switch (event) {
    case DRV_ETHER_EVENT_CONNECT:
        gNetIntf.connected = true;
        sendNet(EV_TCPIP_ETH_CONNECT);
        clockHold(true);
        break;
    case DRV_ETHER_EVENT_DISCONNECT:
        gNetIntf.connected = false;
        sendNet(EV_TCPIP_ETH_DISCONNECT);
        clockHold(false);
        break;
    case DRV_ETHER_EVENT_SUSPEND_DISCONNECT:
        gNetIntf.suspended = true;
        clockHold(false);
        OSI_LOGI("net card DRV_ETHER_EVENT_SUSPEND_DISCONNECT");
        break;
    case DRV_ETHER_EVENT_RESUME_CONNECT:
        gNetIntf.suspended = false;
        /* The context's downlink is the host's again. */
        if (gSession.is_created && gSession.dev_netif != nullptr && gSession.dev_netif->pspathIntf != nullptr)
            drvPsIntfSetDataArriveCB(gSession.dev_netif->pspathIntf, prvPsDataToNdev);
        clockHold(true);
        OSI_LOGI("net card DRV_ETHER_EVENT_RESUME_CONNECT");
        break;
    default:
        break;
    }
}


void prvNdevProcessPsData(void *ctx);

void prvPsDataToNdev(void *ctx, drvPsIntf_t *) { osiThreadCallback(netGetTaskID(), prvNdevProcessPsData, ctx); }

/* Everything waiting in the context's downlink, read and dropped. */
void drain(netif_ps_t *ps)
{
    auto *buf = static_cast<uint8_t *>(malloc(kDlUnit));
    if (buf == nullptr)
        return;
    int n;
    while ((n = drvPsIntfRead(ps->pspathIntf, buf, int(kDlUnit))) > 0)
        OSI_LOGW("prvNdevProcessPsData drvPsIntfRead drain chain rsize %d", n);
    free(buf);
}

/* A router advertisement on its way to the host: its prefix and MTU are
 * the context's too (the peer prefix names the host's address). */
void notePeerPrefix(netif_ps_t *ps, uint8_t *pkt, uint32_t len)
{
    struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(len), PBUF_REF);
    if (p == nullptr)
        return;
    p->payload = pkt;
    _getPeerIpv6Prefix(&ps->netif, p);
    pbuf_free(p);
}

drvEthReq_t *takeTxReq()
{
    for (int i = 0; i < kTxTries; i++) {
        drvEthReq_t *r = gNetIntf.ether != nullptr ? drvEtherTxReqAlloc(gNetIntf.ether) : nullptr;
        if (r != nullptr)
            return r;
        osiThreadSleep(1);
    }
    return nullptr;
}

/* Downlink, on "net": each packet of the context into a frame for the host. */
void prvNdevProcessPsData(void *ctx)
{
    auto *ps = static_cast<netif_ps_t *>(ctx);
    if (ps == nullptr || gNetIntf.mutex == nullptr)
        return;
    osiMutexLock(gNetIntf.mutex);
    for (;;) {
        if (gSession.dev_netif != ps || !ps->is_used)
            break;
        drvEthReq_t *req = takeTxReq();
        if (req == nullptr) {
            drain(ps);
            break;
        }
        uint32_t room = req->payload_size < kDlUnit ? req->payload_size : kDlUnit;
        int n = drvPsIntfRead(ps->pspathIntf, req->payload->data, int(room));
        if (n <= 0) {
            drvEtherTxReqFree(gNetIntf.ether, req);
            if (n < 0)
                drain(ps); /* a packet larger than a frame: never sent to the host */
            break;
        }
        ps->u32RndisDLSize += uint32_t(n);
        uint8_t *pkt = req->payload->data;
        if (ND6_isRAPackage(pkt, uint32_t(n))) {
            notePeerPrefix(ps, pkt, uint32_t(n));
            ND6_RA_reply(pkt, uint32_t(n));
        }
        n = zv_clat_host_downlink(&ps->netif, pkt, n); /* from the NAT64 prefix: IPv4 for the host */
        if (n < 1) {
            drvEtherTxReqFree(gNetIntf.ether, req);
            continue;
        }
        if (!drvEtherTxReqSubmit(gNetIntf.ether, req, uint32_t(n)))
            OSI_LOGW("netdev downlink submit failed, %d bytes", n);
    }
    osiMutexUnlock(gNetIntf.mutex);
}

struct IntfLocked {
    IntfLocked()
    {
        if (gNetIntf.mutex != nullptr)
            osiMutexLock(gNetIntf.mutex);
    }
    ~IntfLocked()
    {
        if (gNetIntf.mutex != nullptr)
            osiMutexUnlock(gNetIntf.mutex);
    }
};

void uplink(const void *data, uint32_t size);

/* What the translator sends back to the host (an ICMPv4 error about the
 * host's own packet) goes out as a frame like any downlink packet. */
void clatReplyToHost(void *, const uint8_t *pkt, size_t len)
{
    drvEthReq_t *req = takeTxReq();
    if (req == nullptr)
        return;
    if (len > req->payload_size) {
        drvEtherTxReqFree(gNetIntf.ether, req);
        return;
    }
    memcpy(req->payload->data, pkt, len);
    if (!drvEtherTxReqSubmit(gNetIntf.ether, req, uint32_t(len)))
        OSI_LOGW("netdev translator reply submit failed, %u bytes", (unsigned)len);
}

/* The host's IPv4 on an IPv6-only context leaves through the translator,
 * which writes it to the path itself: true when it took the packet. The
 * translator may rewrite the packet, so it gets a copy of the frame's. */
bool clatTookUplink(netif_ps_t *ps, const uint8_t *pkt, uint32_t len)
{
    if (!zv_xlat_get_enable() || len > 0xFFFF)
        return false;
    auto *copy = static_cast<uint8_t *>(malloc(len));
    if (copy == nullptr)
        return false;
    memcpy(copy, pkt, len);
    const bool took = zv_clat_host_uplink(2, ps->sim_cid, &ps->netif, copy, uint16_t(len), clatReplyToHost, nullptr);
    free(copy);
    return took;
}

/* Uplink, on the USB Ethernet core's work queue; the session and the
 * device's requests cannot go away under it. */
void prvEthUploadDataCB(const void *data, uint32_t size, void *)
{
    IntfLocked l;
    uplink(data, size);
}

void uplink(const void *data, uint32_t size)
{
    auto *f = static_cast<const uint8_t *>(data);
    if (size <= DRV_ETH_HDR_LEN)
        return;
    netif_ps_t *ps = gSession.dev_netif;
    if (ps == nullptr) {
        OSI_LOGW("netdev uplink without session, %u bytes dropped", (unsigned)size);
        return;
    }
    NetdevUplinkPacket up;
    if (!netdevUplinkPacket(gNetIntf.ether, f, size, ps, &up))
        return;
    const uint8_t *pkt = up.pkt;
    const uint32_t ipLen = up.len;
    if (!up.ipv6 && clatTookUplink(ps, pkt, ipLen))
        return;
    if (NetifGetDPSDFlag(uint8_t(ps->sim_cid >> 4)))
        return;
    int w = drvPsIntfWrite(ps->pspathIntf, pkt, int(ipLen), 0, 0);
    if (w == int(ipLen))
        ps->u32RndisULSize += ipLen;
    else
        OSI_LOGW("netdev uplink write %u gave %d", (unsigned)ipLen, w);
}

NetSession *sessionCreate()
{
    Critical c;
    if (gSession.is_created)
        return &gSession;
    netif_ps_t *ps = netif_ps_of(zorv_usbnet_connect_netif_get());
    if (ps == nullptr || ps->pspathIntf == nullptr || ps->link_mode != NETIF_LINK_MODE_LWIP) {
        OSI_LOGW("%p %d Net session create no netif available", (void *)sessionCreate, __LINE__);
        return nullptr;
    }
    gSession.old_psintf_cb = drvPsIntfSetDataArriveCB(ps->pspathIntf, prvPsDataToNdev);
    ps->link_mode = NETIF_LINK_MODE_NETCARD;
    gSession.dev_netif = ps;
    gSession.is_created = 1;
    return &gSession;
}

void sessionDelete()
{
    Critical c;
    if (!gSession.is_created)
        return;
    netif_ps_t *ps = gSession.dev_netif;
    if (ps != nullptr && ps->is_used && ps->link_mode == NETIF_LINK_MODE_NETCARD) {
        drvPsIntfSetDataArriveCB(ps->pspathIntf, gSession.old_psintf_cb);
        ps->link_mode = NETIF_LINK_MODE_LWIP;
    }
    gSession = NetSession{};
}

} // namespace

extern "C" {

void netdevInit(drvEther_t *ether)
{
    if (gNetIntf.mutex == nullptr)
        gNetIntf.mutex = osiMutexCreate();
    if (gNetIntf.mutex == nullptr) {
        OSI_LOGE("netdevInit, mutex create failed");
        return;
    }
    gNetIntf.ether = ether;
    drvEtherSetEventCB(ether, prvEthEventCB, &gNetIntf);
}

void netdevExit(void)
{
    osiMutex_t *m = gNetIntf.mutex;
    if (m != nullptr)
        osiMutexLock(m);
    if (gNetIntf.ether != nullptr)
        drvEtherSetEventCB(gNetIntf.ether, nullptr, nullptr);
    sessionDelete();
    {
        Critical c;
        gNetIntf.ether = nullptr;
        gNetIntf.connected = false;
    }
    if (m != nullptr)
        osiMutexUnlock(m);
}

void netdevCheckEthConEvt(void)
{
    if (g_bNeedSendEthConEvt) {
        g_bNeedSendEthConEvt = false;
        sendNet(EV_TCPIP_ETH_CONNECT);
    }
}

bool netdevIsConnected(void) { return gNetIntf.connected; }
drvEther_t *netdevEther(void) { return gNetIntf.ether; }
struct netif *netdevSessionNetif(void) { return gSession.dev_netif != nullptr ? &gSession.dev_netif->netif : nullptr; }

void netdevLock(void)
{
    if (gNetIntf.mutex != nullptr)
        osiMutexLock(gNetIntf.mutex);
}

void netdevUnlock(void)
{
    if (gNetIntf.mutex != nullptr)
        osiMutexUnlock(gNetIntf.mutex);
}

void netdevNetUp(void)
{
    IntfLocked l;
    /* A NAT context was selected through its WAN interface: the host gets
     * a LAN interface of its own behind it. */
    netif_ps_t *wan = netif_ps_of(zorv_usbnet_wan_netif_get());
    if (wan != nullptr && get_nat_enabled(uint8_t(wan->sim_cid >> 4), uint8_t(wan->sim_cid & 0x0F))) {
        netdevLanNetUp(uint8_t(wan->sim_cid >> 4), uint8_t(wan->sim_cid & 0x0F));
        return;
    }
    if (gNetIntf.ether == nullptr || gSession.is_created)
        return;
    if (sessionCreate() == nullptr)
        return;
    drvEtherSetULDataCB(gNetIntf.ether, prvEthUploadDataCB, &gNetIntf);
    netdevDhcpReset();
    if (!drvEtherNetUp(gNetIntf.ether)) {
        OSI_LOGW("netdev netup failed");
        sessionDelete();
    }
}

void netdevNetDown(uint8_t sim, uint8_t cid)
{
    IntfLocked l;
    if (netdevLanSessionActive()) {
        netdevLanNetDown(sim, cid);
        return;
    }
    if (!gSession.is_created || gSession.dev_netif == nullptr ||
        gSession.dev_netif->sim_cid != uint8_t(sim << 4 | cid))
        return;
    if (gNetIntf.ether != nullptr)
        drvEtherNetDown(gNetIntf.ether);
    sessionDelete();
}

void netdevDisconnect(void)
{
    IntfLocked l;
    if (netdevLanSessionActive()) {
        netdevLanDisconnect();
        return;
    }
    if (gNetIntf.ether != nullptr)
        drvEtherNetDown(gNetIntf.ether);
    sessionDelete();
}

} // extern "C"
