/* Whether a context's interface may be taken for a use (zorv_modem_netif.h). */
#include "zorv_modem_netif.h"

#include <string.h>

#include "lwip/ip6_addr.h"
#include "zv_xlat.h"

#include "ip4_nat.h"
#include "nat_netif.h"
#include "netif_ps.h"
#include "osi_api.h"

// Answers whether a context's interface can be taken for a use, and applies router advertisement
// options to an interface. The first part looks interfaces up by a combined SIM and context byte
// and compares their link mode with the wanted one, by different rules with and without NAT. The
// second part walks the options of a received packet and hands prefix and MTU options to helpers,
// which update the interface and then the translator.
#define MODEM_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

uint8_t simCid(uint8_t sim, uint8_t cid)
{
    // SIM 1 with context 5 gives 0x15. The context must fit in four bits, or it would run into the
    // SIM's half.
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
    // Written as soon as the WAN interface is known, so the caller gets it with each result except
    // ZORV_NETIF_NONE.
    if (wan_if != nullptr)
        *wan_if = wan;
    const uint8_t id = simCid(nSim, nCid);
    if (struct netif *inUse = netif_get_by_cid_type(id, dst_mode)) {
        if (lwip_if != nullptr)
            *lwip_if = inUse;
        return ZORV_NETIF_IN_USE_AS_WANTED;
    }
    // Uses other than the NAT LAN need no plain interface. *lwip_if is left untouched here, so a
    // caller that reads it must set it beforehand.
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
    // Only the first interface of the context decides: its mode is the wanted one, plain and
    // therefore free, or another use and therefore busy.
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
    // The NAT setting and the interface list are read in one critical section, so that they belong
    // together. The pointers handed out are a snapshot: the list may change once the section ends.
    const uint32_t critical = osiEnterCritical();
    const int rc = get_nat_enabled(nSim, nCid) ? withNat(nSim, nCid, wan_if, lwip_if, dst_mode)
                                               : withoutNat(nSim, nCid, lwip_if, dst_mode);
    osiExitCritical(critical);
    return rc;
}

namespace {

constexpr size_t kOptionsAt = 56; /* IPv6 header (40) and the advertisement's fixed part (16) */
constexpr size_t kWorkBuffer = 32;
constexpr uint8_t kOptPrefixInfo = 3, kOptMtu = 5, kOptRdnss = 25;
constexpr size_t kPrefixInfoSize = 32, kMtuSize = 8;
constexpr uint32_t kMinMtu6 = 1280, kMaxMtu6 = 65535;

void takePrefix(struct netif *nif, const uint8_t *opt)
{
    ip6_addr_t prefix;
    // The prefix fills bytes 16 to 31 of the option, so the caller must have checked for 32 bytes.
    // Only the address words are copied, hence the zone is cleared separately.
    memcpy(prefix.addr, opt + 16, 16);
    ip6_addr_clear_zone(&prefix);
    if (netif_ps_t *ps = netif_ps_of(nif))
        ps->his_prefix_addr = prefix;
    MODEM_LOG("PEER prefix addr %s", ip6addr_ntoa(&prefix));
    zv_xlat_set_src_prefix_len(nif, &prefix, opt[2], 1);
}

void takeMtu(struct netif *nif, const uint8_t *opt)
{
    // The value is in network byte order: the bytes 0, 0, 5, 20 give 5 * 256 + 20 = 1300.
    const uint32_t mtu = uint32_t(opt[4]) << 24 | uint32_t(opt[5]) << 16 | uint32_t(opt[6]) << 8 | opt[7];
    if (mtu < kMinMtu6 || mtu > kMaxMtu6)
        return;
    // A limit of 0 counts as not set. Advertised 1500 with a current mtu6 of 1400 gives 1400;
    // since the current value takes part, a later and larger advertisement cannot raise it again.
    uint32_t mtu6 = mtu;
    if (nif->mtu6 != 0 && nif->mtu6 < mtu6)
        mtu6 = nif->mtu6;
    /* The MTU of an interface that carries translated IPv4 is the IPv4
     * side's, kept below the IPv6 one on purpose: no limit for IPv6. */
    const netif_ps_t *ps = netif_ps_of(nif);
    // With 1400 advertised and an interface MTU of 1256, a translated interface takes 1400; a
    // plain one would be cut to 1256 and then left unchanged by the next check.
    const bool translated = ps != nullptr && ps->virtual_ipv4;
    if (!translated && nif->mtu != 0 && nif->mtu < mtu6)
        mtu6 = nif->mtu;
    if (mtu6 < kMinMtu6)
        return; /* never below what IPv6 needs */
    nif->mtu6 = uint16_t(mtu6);
    zv_xlat_set_ipv6_mtu(nif, mtu6);
}

} // namespace

extern "C" void _getPeerIpv6Prefix(struct netif *nif, struct pbuf *p)
{
    if (nif == nullptr || p == nullptr)
        return;
    const size_t total = p->tot_len;
    const bool whole = p->len == p->tot_len; /* one buffer: options are read in place */
    uint8_t work[kWorkBuffer];
    // Two bytes, type and length, must remain for another option.
    for (size_t at = kOptionsAt; at + 2 <= total;) {
        uint8_t head[2];
        if (pbuf_copy_partial(p, head, 2, uint16_t(at)) != 2)
            return;
        // The length counts units of 8 bytes, header included, so 4 means 32 bytes. Zero has to
        // end the scan, as the position would never advance.
        const size_t optLen = size_t(head[1]) * 8;
        if (optLen == 0 || at + optLen > total)
            return;
        const uint8_t *opt;
        size_t have = optLen;
        if (whole) {
            opt = static_cast<const uint8_t *>(p->payload) + at;
        } else {
            if (optLen > kWorkBuffer) {
                if (head[0] != kOptRdnss)
                    return;
                // Only the copy is cut. optLen keeps the full size, so the scan still steps over
                // the whole option, for example 40 bytes with 32 copied.
                have = kWorkBuffer; /* the DNS servers' option, cut to the work buffer */
            }
            if (pbuf_copy_partial(p, work, uint16_t(have), uint16_t(at)) != have)
                return;
            opt = work;
        }
        if (head[0] == kOptPrefixInfo) {
            if (have < kPrefixInfoSize) {
                MODEM_LOG("nd6_input ND6_OPTION_TYPE_PREFIX_INFO error");
                return;
            }
            takePrefix(nif, opt);
        } else if (head[0] == kOptMtu && have >= kMtuSize) {
            takeMtu(nif, opt);
        }
        at += optLen;
    }
}
