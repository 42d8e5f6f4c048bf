/* Whether a context's interface may be taken for a use (zorv_modem_netif.h). */
#include "zorv_modem_netif.h"

#include "ip4_nat.h"
#include "nat_netif.h"
#include "netif_ps.h"
#include "osi_api.h"

#define MODEM_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

uint8_t simCid(uint8_t sim, uint8_t cid)
{
    return uint8_t(sim << 4 | cid);
}

/* The first interface of the context, whatever its use. */
netif_ps_t *firstOf(uint8_t simCid)
{
    struct netif *n;
    NETIF_FOREACH(n)
    {
        netif_ps_t *ps = netif_ps_of(n);
        if (ps != nullptr && ps->sim_cid == simCid)
            return ps;
    }
    return nullptr;
}

int withNat(uint8_t nSim, uint8_t nCid, struct netif **wan_if, struct netif **lwip_if, uint8_t dst_mode)
{
    struct netif *wan = zorv_get_NAT_wan_NetIf(nSim, nCid);
    if (wan == nullptr)
        return ZORV_NETIF_NONE;
    if (wan_if != nullptr)
        *wan_if = wan;
    const uint8_t id = simCid(nSim, nCid);
    if (struct netif *inUse = netif_get_by_cid_type(id, dst_mode)) {
        if (lwip_if != nullptr)
            *lwip_if = inUse;
        return ZORV_NETIF_IN_USE_AS_WANTED;
    }
    if (dst_mode != NETIF_LINK_MODE_NAT_LAN)
        return ZORV_NETIF_AVAILABLE;
    struct netif *plain = netif_get_by_cid_type(id, NETIF_LINK_MODE_LWIP);
    if (plain == nullptr)
        return ZORV_NETIF_NAT_NO_PLAIN;
    if (lwip_if != nullptr)
        *lwip_if = plain;
    return ZORV_NETIF_AVAILABLE;
}

int withoutNat(uint8_t nSim, uint8_t nCid, struct netif **lwip_if, uint8_t dst_mode)
{
    netif_ps_t *ps = firstOf(simCid(nSim, nCid));
    if (ps == nullptr)
        return ZORV_NETIF_NONE;
    if (ps->link_mode == dst_mode) {
        MODEM_LOG("cid %d_%d used as you want=%d", nSim, nCid, dst_mode);
        if (lwip_if != nullptr)
            *lwip_if = &ps->netif;
        return ZORV_NETIF_IN_USE_AS_WANTED;
    }
    if (ps->link_mode == NETIF_LINK_MODE_LWIP) {
        if (lwip_if != nullptr)
            *lwip_if = &ps->netif;
        return ZORV_NETIF_AVAILABLE;
    }
    MODEM_LOG("cid %d_%d is busy=%d", nSim, nCid, ps->link_mode);
    return ZORV_NETIF_BUSY;
}

} // namespace

extern "C" struct netif *zorv_getAvailableNetIfBySIMCID(uint8_t nSim, uint8_t nCid)
{
    return netif_get_by_cid_type(simCid(nSim, nCid), NETIF_LINK_MODE_LWIP);
}

extern "C" int zorv_check_netif_exist_or_available(uint8_t nSim, uint8_t nCid, struct netif **wan_if,
                                                   struct netif **lwip_if, uint8_t dst_mode)
{
    const uint32_t critical = osiEnterCritical();
    const int rc = get_nat_enabled(nSim, nCid) ? withNat(nSim, nCid, wan_if, lwip_if, dst_mode)
                                               : withoutNat(nSim, nCid, lwip_if, dst_mode);
    osiExitCritical(critical);
    return rc;
}
