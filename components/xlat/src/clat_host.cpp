/* The translator's glue for relayed hosts (see zv_xlat.h). */
#include <stdlib.h>
#include <string.h>

#include "zv_xlat.h"

extern "C" {

// Adapts the translator to relayed hosts: the uplink wraps the caller's ids and reply callback in
// a temporary xlat_netif, and the downlink turns zv_clat_6to4's pointer result into a length
// within the caller's own buffer.
bool zv_clat_host_uplink(uint8_t net_type, uint8_t sim_cid, struct netif *netif, uint8_t *pkt, uint16_t len,
                         void (*reply)(void *ctx, const uint8_t *pkt, size_t len), void *reply_ctx)
{
    xlat_netif xlat = {};
    xlat.net_type = net_type;
    xlat.sim = uint8_t(sim_cid >> 4);
    xlat.cid = uint8_t(sim_cid & 0x0F);
    xlat.netif = netif;
    xlat.reply_v4 = reply;
    xlat.reply_ctx = reply_ctx;
    return zv_clat_4to6(pkt, len, &xlat) != nullptr;
}

int zv_clat_host_downlink(struct netif *netif, uint8_t *pkt, int n)
{
    uint16_t converted = 0;
    uint8_t *v4 = zv_clat_6to4(netif, pkt, uint16_t(n), &converted);
    if (v4 == nullptr)
        return 0;
    if (v4 == pkt)
        return n;
    // A result longer than n would not fit in pkt; it yields 0, like a consumed packet.
    const int len = converted <= n ? converted : 0;
    memcpy(pkt, v4, size_t(len));
    free(v4);
    return len;
}

} // extern "C"
