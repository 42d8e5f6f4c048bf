/* The "net" thread: context activation and deactivation, queued stack
 * callbacks and the stack's timers. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'E', 'T', 'T')

#include <string.h>

#include "cfw_rpc_api.h"
#include "ip4_nat.h"
#include "lwip/tcpip.h"
#include "nat_netif.h"
#include "net_internal.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "netif_psm.h"
#include "nonip_session.h"

/* Neighbours that join later; until then their part is left out. */
extern "C" osiThread_t *atEngineGetThreadId(void) __attribute__((weak));
extern "C" bool zv_datacall_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3,
                                      uint16_t nParam4) __attribute__((weak));

namespace {

constexpr uint32_t kNetPriority = 24;
constexpr uint32_t kNetStackSize = 32768;
constexpr uint32_t kNetEventCount = 64;

osiThread_t *netThreadID;
/* The USB network device's side, named at start-up. */
const net_usb_hooks_t *gUsb;

bool usbConnected() { return gUsb != nullptr && gUsb->connected(); }

void tellAtEngine(const osiEvent_t &event, uint32_t id)
{
    osiThread_t *at = atEngineGetThreadId != nullptr ? atEngineGetThreadId() : nullptr;
    if (at == nullptr)
        return;
    osiEvent_t copy = event;
    copy.id = id;
    osiEventSend(at, &copy);
}

bool isNonIp(uint8_t cid, uint8_t sim)
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    return CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) == 0 && ctx.PdnType == NETIF_PDN_TYPE_NON_IP;
}

void onActivate(const osiEvent_t &event)
{
    const uint8_t cid = uint8_t(event.param1), sim = uint8_t(event.param3 & 0xFF);
    OSI_LOGI("net: context %u of SIM %u up", cid, sim);
    if (isNonIp(cid, sim)) {
        /* Raw data units, no IP interface: the AT engine takes them. */
        NonIPSessionCreate(sim, cid, nullptr, nullptr);
        osiEvent_t up = {};
        up.param1 = ((uint32_t(cid) << 8) & 0xFFFF) | sim;
        tellAtEngine(up, EV_CFW_GPRS_NONIP_ACT_IND);
        return;
    }
    if (get_nat_enabled(sim, cid)) {
        /* NAT mode: the context's address stays on the WAN side; the
         * module's applications and the hosts sit behind it. */
        if (TCPIP_nat_wan_netif_create(cid, sim) != nullptr)
            TCPIP_nat_lan_lwip_netif_create(cid, sim);
    } else {
        TCPIP_netif_create(cid, sim);
    }
    tellAtEngine(event, EV_TCPIP_GPRS_ACT_DONE);
    // The data-call service's state follows the interface (2: activated).
    if (zv_datacall_sendevent != nullptr && getGprsNetIf(sim, cid) != nullptr)
        zv_datacall_sendevent(2, 0, sim, cid, 0);
    // The USB network control may lend the new context to the USB host.
    if (usbConnected() && getGprsNetIf(sim, cid) != nullptr)
        gUsb->send_event(5, sim, cid);
}

void onDeactivate(const osiEvent_t &event)
{
    const uint8_t cid = uint8_t(event.param1), sim = uint8_t(event.param3 & 0xFF);
    OSI_LOGI("net: context %u of SIM %u down", cid, sim);
    const NonIPSession_t *session = getNonIPSession(sim, cid);
    if (session != nullptr && session->used) {
        /* Judged by the open session, not by the modem's definition, which
         * may be gone already: a session is never left open. */
        NonIPSessionDestory(sim, cid);
        return;
    }
    // The USB host lets go of the context before its interface goes.
    if (gUsb != nullptr)
        gUsb->net_down(sim, cid);
    if (zorv_get_NAT_wan_NetIf(sim, cid) != nullptr) {
        /* Judged by the interfaces that exist, not by the NAT setting,
         * which may have changed while the context was up. */
        TCPIP_nat_lan_lwip_netif_destory(cid, sim);
        TCPIP_nat_wan_netif_destory(cid, sim);
    } else {
        TCPIP_netif_destory(cid, sim);
    }
    if (usbConnected())
        gUsb->send_event(6, sim, cid);
    tellAtEngine(event, EV_TCPIP_GPRS_DEACT_DONE);
    if (zv_datacall_sendevent != nullptr)
        zv_datacall_sendevent(5, sim, cid, 0, 0); // 5: deactivated
}

void net_thread(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event = {};
        if (!osiEventWait(self, &event) || event.id == OSI_EVENT_ID_NONE)
            continue;
        switch (event.id) {
        case EV_TCPIP_CFW_GPRS_ACT:
            onActivate(event);
            break;
        case EV_TCPIP_CFW_GPRS_DEACT:
            onDeactivate(event);
            break;
        case EV_TCPIP_ETH_CONNECT:
            if (gUsb != nullptr)
                gUsb->send_event(7, 0, 0);
            break;
        case EV_TCPIP_ETH_DISCONNECT:
            if (gUsb != nullptr) {
                gUsb->disconnect();
                gUsb->send_event(8, 0, 0);
            }
            break;
        case EV_TCPIP_CALLBACK:
            netTcpipThread(reinterpret_cast<void *>(uintptr_t(event.param1)));
            break;
        default:
            break;
        }
    }
}

} // namespace

osiThread_t *netThread(void) { return netThreadID; }

void netTellAtEngine(uint32_t id, uint32_t param1, uint32_t param2, uint32_t param3)
{
    osiEvent_t event = {id, param1, param2, param3};
    tellAtEngine(event, id);
}

extern "C" {

void net_init(void)
{
    netThreadID = osiThreadCreate("net", net_thread, nullptr, kNetPriority, kNetStackSize, kNetEventCount);
    tcpip_init(nullptr, nullptr);
    LOCK_TCPIP_CORE();
    nd6_ext_init();
    UNLOCK_TCPIP_CORE();
    nat_netif_init();
    osiRegisterShutdownCallback(prvLwipPsmSave, nullptr);
    if (gUsb != nullptr)
        gUsb->check_connection();
}

void net_set_usb_hooks(const net_usb_hooks_t *hooks) { gUsb = hooks; }

osiThread_t *netGetTaskID(void) { return netThreadID; }

bool sys_post_event_to_APS(void *msg, uint32_t timeout)
{
    if (netThreadID == nullptr)
        return false;
    osiEvent_t event = {};
    event.id = EV_TCPIP_CALLBACK;
    event.param1 = uint32_t(uintptr_t(msg));
    return osiEventTrySend(netThreadID, &event, timeout);
}

} // extern "C"
