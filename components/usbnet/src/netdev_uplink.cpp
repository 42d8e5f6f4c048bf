/* The first look of both uplinks (pass-through and NAT mode) at a host
 * frame (see netdev_internal.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'U', 'L')

#include "drv_ether.h"
#include "netdev_internal.h"
#include "netdev_responders.h"
#include "osi_api.h"

bool netdevUplinkPacket(drvEther_t *ether, const uint8_t *f, uint32_t size, netif_ps_t *ps, NetdevUplinkPacket *out)
{
    if (size <= DRV_ETH_HDR_LEN)
        return false;
    struct netif *nif = &ps->netif;
    if (isARPPackage(f, size)) {
        ARP_reply(ether, f, size, nif);
        return false;
    }
    if (isNeighborSolicitationPackage(f, size)) {
        neighborAdvertisement_reply(ether, f, size, nif);
        return false;
    }
    if (isDhcpPackage(f, size)) {
        dhcps_reply(ether, f, size, nif);
        return false;
    }
    const uint8_t *pkt = f + DRV_ETH_HDR_LEN;
    const uint32_t len = size - DRV_ETH_HDR_LEN;
    const uint16_t type = uint16_t(f[12] << 8 | f[13]);
    if (type == DRV_ETH_TYPE_IPV6 && ND6_isDhcp6infoReqPackage(pkt, len)) {
        ND6_Dhcp6_Info_req_reply(ether, f, size, nif);
        return false;
    }
    /* PDN types 2 (IPv6) and 3 (IPv4v6) carry IPv6; no other does. */
    const bool solicitation = type == DRV_ETH_TYPE_IPV6 && ND6_isRSPackage(pkt, len);
    if (solicitation && ps->pdnType != 2 && ps->pdnType != 3) {
        OSI_LOGI("no v6 ip,drop RS");
        return false;
    }
    if (type != DRV_ETH_TYPE_IP && type != DRV_ETH_TYPE_IPV6)
        return false;
    /* The IP packet's own length, when shorter than the frame (padding); a
     * packet shorter than its fixed header has none. */
    uint32_t ipLen = 0;
    if (type == DRV_ETH_TYPE_IP && len >= 20)
        ipLen = uint32_t(pkt[2] << 8 | pkt[3]);
    else if (type == DRV_ETH_TYPE_IPV6 && len >= 40)
        ipLen = 40u + uint32_t(pkt[4] << 8 | pkt[5]);
    if (ipLen == 0 || ipLen > len) {
        OSI_LOGW("netdev uplink packet of %u bytes in %u", (unsigned)ipLen, (unsigned)len);
        return false;
    }
    *out = NetdevUplinkPacket{pkt, ipLen, type == DRV_ETH_TYPE_IPV6, solicitation};
    return true;
}
