// The network family's services around packet-data contexts: the text of a
// context's IPv4 and IPv6 addresses (for +CGDCONT's read, +CGPADDR and the
// DNS64 code) and the APN of context 1 for applications.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'N', 'P')

#include <stdio.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "ip4_nat.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "netif_ps.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_nw.h"
#include "zv_open_internal.h"
#include "zv_xlat.h"

namespace {

// These stand in for an address that is not known: the IPv4 one while the context is down, the
// IPv6 one also while it is up but its interface has no usable address.
constexpr char kZero4[] = "0.0.0.0";
constexpr char kZero6[] = "0:0:0:0:0:0:0:0";
// Longest texts without the terminator, so a buffer handed to zv_nw_get_apn needs 100 bytes.
constexpr size_t kApnMax = 99, kCredMax = 64;

// Type 3 passes this test and the IPv6 one as well, which is why the code that builds the final
// text has to look for 3 before it asks either of them.
bool carriesIpv4(uint8_t t) { return t == 0 || t == 1 || t == 3 || t == 6; }
bool carriesIpv6(uint8_t t) { return t == 2 || t == 3; }

// A null pointer and the unspecified address both count as having no address.
bool isSet(const ip6_addr_t *a) { return a != nullptr && !ip6_addr_isany(a); }

/* The first 64 bits of `prefix` and the last 64 of `iid`. */
ip6_addr_t joined(const ip6_addr_t &prefix, const ip6_addr_t &iid)
{
    // With the prefix 2001:db8:1:2 and the link-local fe80::a:b:c:d the result is
    // 2001:db8:1:2:a:b:c:d.
    ip6_addr_t a;
    a.addr[0] = prefix.addr[0];
    a.addr[1] = prefix.addr[1];
    a.addr[2] = iid.addr[2];
    a.addr[3] = iid.addr[3];
    // The words above are set one by one, so where lwIP is built with address zones this field
    // would otherwise stay uninitialised.
    ip6_addr_clear_zone(&a);
    return a;
}

struct netif *pppNetif(uint8_t sim, uint8_t cid)
{
    // The key holds the SIM in the high four bits and the context in the low four: SIM 1 with
    // context 5 gives 0x15. A cid above 15 would run into the SIM's bits.
    return netif_get_by_cid_type(uint8_t(sim << 4 | cid), NETIF_LINK_MODE_PPP_NETIF);
}

/* The IPv6 address of an active context's interface by what the interface
 * is used for; the unspecified address when it has none. */
ip6_addr_t contextIpv6(uint8_t sim, uint8_t cid)
{
    ip6_addr_t none;
    ip6_addr_set_zero(&none);
    const uint8_t simCid = uint8_t(sim << 4 | cid);
    // The context's own interface comes first; the lookup by key is tried only when there is none
    // and NAT is enabled for the context.
    struct netif *n = getGprsNetIf(sim, cid);
    if (n == nullptr && get_nat_enabled(sim, cid))
        n = netif_get_by_cid(simCid);
    netif_ps_t *ps = netif_ps_of(n);
    // The link mode and the peer's prefix both come from this record, so without it no rule below
    // can be applied.
    if (ps == nullptr) {
        ZV_LOG("netinfo is null");
        return none;
    }
    // Slot 0 holds the link-local address and slot 1 the global one read here.
    const ip6_addr_t *global = netif_ip6_addr(n, 1);
    const ip6_addr_t *linkLocal = netif_ip6_addr(n, 0);
    // An address that is still tentative is not valid for lwIP, so it is treated like an unset one
    // until duplicate detection has finished.
    const bool globalSet = ip6_addr_isvalid(netif_ip6_addr_state(n, 1)) && isSet(global);
    const bool linkLocalSet = ip6_addr_isvalid(netif_ip6_addr_state(n, 0)) && isSet(linkLocal);
    ip6_addr_t out = none;
    switch (ps->link_mode) {
    case NETIF_LINK_MODE_NAT_LAN:
    case NETIF_LINK_MODE_LWIP:
        if (globalSet) {
            out = *global;
        } else {
            /* A PPP host that got the prefix: its address as the network sees it. */
            netif_ps_t *ppp = netif_ps_of(pppNetif(sim, cid));
            // Both halves are needed: the prefix from the PPP interface and the interface
            // identifier from this interface's link-local address.
            if (ppp != nullptr && isSet(&ppp->his_prefix_addr) && linkLocalSet)
                out = joined(ppp->his_prefix_addr, *linkLocal);
        }
        break;
    case NETIF_LINK_MODE_PPP:
    case NETIF_LINK_MODE_NETCARD:
        // Here the order is reversed: the prefix given to the peer wins, and the interface's own
        // global address counts only while zv_xlat_get_enable() is true. If neither applies, the
        // unspecified address is returned.
        if (isSet(&ps->his_prefix_addr) && linkLocalSet)
            out = joined(ps->his_prefix_addr, *linkLocal);
        else if (globalSet && zv_xlat_get_enable())
            out = *global;
        break;
    default:
        if (globalSet)
            out = *global;
        break;
    }
    char text[48];
    ip6addr_ntoa_r(&out, text, sizeof text);
    ZV_LOG("cid:%d linkmode:%d inet6 addr1: %s", cid, ps->link_mode, text);
    return out;
}

/* Eight groups in hexadecimal, none left out (as the context commands
 * print it). */
void ipv6Text(const ip6_addr_t &a, char *out, size_t size)
{
    // lwIP keeps the address in network byte order, so reading it bytewise gives the groups in
    // print order on any processor: bytes 20 01 0d b8 become "2001:db8". Leading zeros within a
    // group are dropped, but a zero group is still printed as 0.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(a.addr);
    snprintf(out, size, "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
             b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15]);
}

size_t bounded(size_t size, size_t max) { return size < max ? size : max; }

} // namespace

extern "C" {

// The text is "v4", "v6" or "v4,v6". The longest needs 15 + 1 + 39 characters and the terminator,
// so str must have room for 56 bytes. It is left empty for a null context and for a type that
// carries neither family.
void zorv_pdpAddressToStr(uint8_t Sim, uint8_t cid, const CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont, char *str)
{
    if (str == nullptr)
        return;
    str[0] = 0;
    if (pdp_cont == nullptr)
        return;
    uint8_t state = 0;
    // A failed state query, a state other than 1 or an empty address makes the context count as
    // down.
    const bool up = CFW_GetGprsActState(cid, &state, CFW_SIM_ID(Sim)) == 0 && state == 1 &&
                    pdp_cont->nPdpAddrSize != 0;
    /* What the network granted while up; what was asked for otherwise. */
    const uint8_t type = up ? pdp_cont->PdnType : pdp_cont->nPdpType;
    char v4[16] = {0}, v6[40] = {0};
    if (carriesIpv4(type)) {
        if (up)
            snprintf(v4, sizeof v4, "%u.%u.%u.%u", pdp_cont->pPdpAddr[0], pdp_cont->pPdpAddr[1],
                     pdp_cont->pPdpAddr[2], pdp_cont->pPdpAddr[3]);
        else
            strcpy(v4, kZero4);
    }
    if (carriesIpv6(type)) {
        strcpy(v6, kZero6);
        if (up) {
            // The interface list and its addresses belong to the TCP/IP thread. The address comes
            // back by value, so formatting it can wait until the lock is released.
            LOCK_TCPIP_CORE();
            const ip6_addr_t a = contextIpv6(Sim, cid);
            UNLOCK_TCPIP_CORE();
            if (!ip6_addr_isany(&a))
                ipv6Text(a, v6, sizeof v6);
        }
    }
    // Type 3 satisfies both tests that follow and would lose its IPv6 part if it were not handled
    // first.
    if (type == 3)
        sprintf(str, "%s,%s", v4, v6);
    else if (carriesIpv4(type))
        strcpy(str, v4);
    else if (carriesIpv6(type))
        strcpy(str, v6);
}

// Reads context 1, builds a new definition from it with the given APN and writes that back, so the
// type and authentication protocol also carry over.
uint32_t zv_nw_set_apn(uint8_t simid, const char *apn)
{
    if (!zv_sim_is_valid(simid))
        return ZV_NW_INVALID_PARAM_ERR;
    if (apn == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    CFW_GPRS_PDPCONT_INFO_V2 cur, next;
    memset(&cur, 0, sizeof cur);
    if (CFW_GprsGetPdpCxtV2(1, &cur, CFW_SIM_ID(simid)) != 0)
        return ZV_NW_EXECUTE_ERR;
    /* The credentials of context 1 stay as they are. */
    char user[kCredMax + 1] = {0}, pwd[kCredMax + 1] = {0};
    // At most 64 bytes go into zero-filled arrays of 65, which leaves a terminator even when the
    // stored field is full.
    memcpy(user, cur.pApnUser, bounded(cur.nApnUserSize, kCredMax));
    memcpy(pwd, cur.pApnPwd, bounded(cur.nApnPwdSize, kCredMax));
    int rc = zorv_check_datacall_param(simid, 1, cur.nPdpType, apn, user, pwd, cur.nAuthProt, &next);
    // The new definition goes to the modem only when the check returned 0. A refused check and a
    // failed write give the caller the same error.
    if (rc == 0 && CFW_GprsSetPdpCxtV2(1, &next, CFW_SIM_ID(simid)) != 0)
        rc = -1;
    memset(user, 0, sizeof user);
    memset(pwd, 0, sizeof pwd);
    memset(&cur, 0, sizeof cur);
    memset(&next, 0, sizeof next);
    return rc == 0 ? 0u : uint32_t(ZV_NW_EXECUTE_ERR);
}

uint32_t zv_nw_get_apn(uint8_t simid, char *apn)
{
    if (!zv_sim_is_valid(simid))
        return ZV_NW_INVALID_PARAM_ERR;
    if (apn == nullptr)
        return ZV_NW_MEM_ADDR_NULL_ERR;
    CFW_GPRS_PDPCONT_INFO_V2 cur;
    memset(&cur, 0, sizeof cur);
    if (CFW_GprsGetPdpCxtV2(1, &cur, CFW_SIM_ID(simid)) != 0)
        return ZV_NW_EXECUTE_ERR;
    const size_t n = bounded(cur.nApnSize, kApnMax);
    // The stored APN is copied by its length, cut at 99, and terminated here; a length of 0 yields
    // an empty string.
    memcpy(apn, cur.pApn, n);
    apn[n] = 0;
    memset(&cur, 0, sizeof cur);
    return 0;
}

} // extern "C"
