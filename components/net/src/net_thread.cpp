/* The "net" thread: context activation and deactivation, queued stack
 * callbacks and the stack's timers. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'E', 'T', 'T')

#include "lwip/tcpip.h"
#include "net_internal.h"
#include "net_thread.h"
#include "netif_ps.h"

/* Neighbours that join later; until then their part is left out. */
extern "C" osiThread_t *atEngineGetThreadId(void) __attribute__((weak));
extern "C" bool zv_datacall_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3,
                                      uint16_t nParam4) __attribute__((weak));

namespace {

constexpr uint32_t kNetPriority = 24;
constexpr uint32_t kNetStackSize = 32768;
constexpr uint32_t kNetEventCount = 64;

osiThread_t *netThreadID;

void tellAtEngine(const osiEvent_t &event, uint32_t id)
{
    osiThread_t *at = atEngineGetThreadId != nullptr ? atEngineGetThreadId() : nullptr;
    if (at == nullptr)
        return;
    osiEvent_t copy = event;
    copy.id = id;
    osiEventSend(at, &copy);
}

void onActivate(const osiEvent_t &event)
{
    const uint8_t cid = uint8_t(event.param1), sim = uint8_t(event.param3 & 0xFF);
    OSI_LOGI("net: context %u of SIM %u up", cid, sim);
    TCPIP_netif_create(cid, sim);
    tellAtEngine(event, EV_TCPIP_GPRS_ACT_DONE);
    // The data-call service's state follows the interface (2: activated).
    if (zv_datacall_sendevent != nullptr && getGprsNetIf(sim, cid) != nullptr)
        zv_datacall_sendevent(2, 0, sim, cid, 0);
}

void onDeactivate(const osiEvent_t &event)
{
    const uint8_t cid = uint8_t(event.param1), sim = uint8_t(event.param3 & 0xFF);
    OSI_LOGI("net: context %u of SIM %u down", cid, sim);
    TCPIP_netif_destory(cid, sim);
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

extern "C" {

void net_init(void)
{
    netThreadID = osiThreadCreate("net", net_thread, nullptr, kNetPriority, kNetStackSize, kNetEventCount);
    tcpip_init(nullptr, nullptr);
}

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
