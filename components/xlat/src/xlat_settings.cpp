/* The translator's run-time state and settings (zv_xlat.h): whether it
 * translates, the options of the configuration command's "CLAT"
 * sub-setting, and the IPv6 MTU and prefixes learnt from router
 * advertisements. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('X', 'L', 'A', 'S')

#include <stdio.h>
#include <string.h>

#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "xlat_internal.h"
#include "zv_xlat.h"

namespace xlat {

zv_xlat_client gClient;

// Both limits are multiples of 4, so rounding an accepted MTU down to such a multiple keeps it in
// range.
constexpr int kMinMtu6 = 576, kMaxMtu6 = 1480;

// Missing settings count as switched off, so after a true result gCfg can be used without another
// check.
bool clatOn() { return gCfg != nullptr && gCfg->clat_status != 0; }

// Stores the settings and passes `ret` on, or an error when storing fails. The change in memory
// stays in force even then.
uint32_t saved(uint32_t ret)
{
    if (gCfg != nullptr && zv_clat_nv_save(gCfg) != 0)
        ret = ZV_XLAT_ERR_PARAM;
    OSI_LOGI("%p %d ret:%d", gCfg, 0, int(ret));
    return ret;
}

} // namespace xlat

using namespace xlat;

extern "C" {

zv_xlat_client *zv_xlat_client_get(void) { return &gClient; }

// The order matters: the state is cleared, the settings are set up, the flags are derived from
// them, and what was kept over PSM comes last, because zv_xlat_update_enable would overwrite the
// restored plat_support.
void zv_xlat_init(void)
{
    memset(&gClient, 0, sizeof gClient);
    const uint8_t dns[4] = {192, 0, 0, 1};
    memcpy(gClient.ip4_dns, dns, 4);
    zv_clat_init();
    zv_xlat_update_enable();
    /* Woken from PSM: what was learnt before goes on (no advertisement or
     * discovery answer comes again for kept contexts). */
    zv_xlat_psm_state_t kept;
    if (osiPsmDataRestore(ZV_XLAT_PSM_OWNER, &kept, sizeof kept) == int(sizeof kept))
        zv_xlat_psm_apply(&kept);
}

// Without settings the result stays all zero, and its `valid` of 0 makes zv_xlat_psm_apply ignore
// it.
void zv_xlat_psm_build(zv_xlat_psm_state_t *out)
{
    if (out == nullptr)
        return;
    memset(out, 0, sizeof *out);
    if (gCfg == nullptr)
        return;
    out->valid = 1;
    out->xlat_enable = gClient.xlat_enable;
    out->plat_support = gClient.plat_support;
    out->src_prefix_len = gCfg->src_prefix_len;
    out->dest_prefix_len = gCfg->dest_prefix_len;
    out->mtu = gCfg->mtu;
    memcpy(out->src_prefix, gCfg->src_prefix, 16);
    memcpy(out->dst_prefix, gCfg->dst_prefix, 16);
}

// Each part is checked by itself: a prefix length or MTU out of range leaves the present setting
// as it is while the rest is still taken. Nothing is written back to the stored settings here.
void zv_xlat_psm_apply(const zv_xlat_psm_state_t *state)
{
    if (state == nullptr || state->valid != 1)
        return;
    if (gCfg == nullptr)
        zv_clat_init();
    if (gCfg == nullptr || !clatOn())
        return; /* switched off since: nothing to go on with */
    if (zv_clat_prefix_len_valid(state->src_prefix_len)) {
        memcpy(gCfg->src_prefix, state->src_prefix, 16);
        gCfg->src_prefix_len = state->src_prefix_len;
    }
    if (zv_clat_prefix_len_valid(state->dest_prefix_len)) {
        memcpy(gCfg->dst_prefix, state->dst_prefix, 16);
        gCfg->dest_prefix_len = state->dest_prefix_len;
    }
    if (state->mtu >= kMinMtu6 && state->mtu <= kMaxMtu6)
        gCfg->mtu = state->mtu;
    gClient.plat_support = state->plat_support;
    gClient.xlat_enable = state->xlat_enable;
}

// Skipped while the translation is off. A failed save is logged and not reported to the caller.
void zv_xlat_psm_save(void)
{
    if (gCfg == nullptr || !clatOn())
        return;
    zv_xlat_psm_state_t s;
    zv_xlat_psm_build(&s);
    if (!osiPsmDataSave(ZV_XLAT_PSM_OWNER, &s, sizeof s))
        OSI_LOGW("xlat psm data not saved");
}

// Derives the flags from the settings. With clat_status 1, dns64_mode 0 sets plat_support and
// turns translation on at once; dns64_mode 1 clears plat_support and leaves xlat_enable as it was,
// until a prefix is found.
void zv_xlat_update_enable(void)
{
    if (clatOn()) {
        gClient.plat_support = gCfg->dns64_mode == 0;
    } else {
        gClient.xlat_enable = 0;
    }
    if (gClient.plat_support == 1 && gCfg != nullptr && gCfg->clat_status == 1)
        gClient.xlat_enable = 1;
    OSI_LOGI("%p %d zv_xlat_init %d, %d, %d", gCfg, 0, gClient.xlat_enable, gClient.plat_support,
             gCfg != nullptr ? gCfg->clat_status : 0);
}

uint8_t zv_xlat_get_enable(void) { return gClient.xlat_enable; }

// Sets the flag without looking at the settings; a later zv_xlat_update_enable or a newly learnt
// prefix can change it again.
void zv_xlat_set_enable(uint8_t value)
{
    gClient.xlat_enable = value;
    OSI_LOGI("%p %d xlat_enable = %d", gCfg, 0, value);
}

uint8_t zv_xlat_clat_enable(void) { return gCfg != nullptr ? gCfg->clat_status : 0; }

// Options 0 to 8 take the first byte of `value` and ignore `len`; 9 and 10 take `len` characters
// of text. A refused value returns before anything is changed, and an accepted one is stored at
// once through saved().
uint32_t zv_xlat_setopt(int, int opt_tag, const void *value, int len)
{
    if (value == nullptr || gCfg == nullptr)
        return ZV_XLAT_ERR_PARAM;
    const uint8_t byte = *static_cast<const uint8_t *>(value);
    switch (opt_tag) {
    case 0:
        // Reduced to 0 or 1, because other places compare clat_status with exactly 1.
        gCfg->clat_status = byte != 0;
        zv_xlat_update_enable();
        break;
    case 1:
        gCfg->dns64_mode = byte != 0;
        break;
    case 2:
        /* Only the lengths the address layout knows. */
        if (!zv_clat_prefix_len_valid(byte))
            return ZV_XLAT_ERR_PARAM;
        gCfg->dest_prefix_len = byte;
        break;
    case 3:
        gCfg->ul_ignore_v4_tos = byte;
        break;
    case 4:
        gCfg->dl_v4_tos = byte;
        break;
    case 5:
        gCfg->no_df = byte;
        break;
    case 6:
        gCfg->udp_zero_cksum = byte;
        break;
    case 7:
        gCfg->icmpv4_err_mode = byte;
        break;
    case 8:
        gCfg->icmpv6_err_mode = byte;
        break;
    case 9: {
        /* The name and its terminator must fit: a longer one is refused,
         * not cut into another name. */
        const char *text = static_cast<const char *>(value);
        if (len <= 0 || len >= int(sizeof gCfg->fqdn) || memchr(text, 0, size_t(len)) != nullptr)
            return ZV_XLAT_ERR_PARAM;
        memset(gCfg->fqdn, 0, sizeof gCfg->fqdn);
        memcpy(gCfg->fqdn, text, size_t(len));
        break;
    }
    case 10: {
        // The text arrives without a terminator, which ip6addr_aton needs, so it is copied here;
        // at most 47 characters fit.
        char text[48];
        if (len <= 0 || len >= int(sizeof text))
            return ZV_XLAT_ERR_PARAM;
        memcpy(text, value, size_t(len));
        text[len] = 0;
        ip6_addr_t a;
        if (!ip6addr_aton(text, &a))
            return ZV_XLAT_ERR_PARAM;
        // Sets the address alone; its length is option 2.
        memcpy(gCfg->dst_prefix, a.addr, 16);
        break;
    }
    default:
        return ZV_XLAT_ERR_PARAM;
    }
    return saved(0);
}

// Writes the settings as one line, in the order of the option numbers except that the prefix comes
// before its length and the name follows it; the last number is the run-time xlat_enable.
uint32_t zv_xlat_get_allparam_string(char *str_buf, int len)
{
    if (str_buf == nullptr || len <= 0 || gCfg == nullptr)
        return ZV_XLAT_ERR_PARAM;
    ip6_addr_t a;
    memcpy(a.addr, gCfg->dst_prefix, 16);
    // The copy fills just the address words, so the zone has to be set separately.
    ip6_addr_clear_zone(&a);
    char prefix[48];
    ip6addr_ntoa_r(&a, prefix, sizeof prefix);
    const int n = snprintf(str_buf, size_t(len), "+ZCFG: \"CLAT\",%d,%d,\"%s\",%d,\"%s\",%d,%d,%d,%d,%d,%d,%d",
                           gCfg->clat_status, gCfg->dns64_mode, prefix, gCfg->dest_prefix_len, gCfg->fqdn,
                           gCfg->ul_ignore_v4_tos, gCfg->dl_v4_tos, gCfg->no_df, gCfg->udp_zero_cksum,
                           gCfg->icmpv4_err_mode, gCfg->icmpv6_err_mode, gClient.xlat_enable);
    // snprintf returns the length the full text needs, so `n >= len` means it was cut. The buffer
    // then holds the shortened line, but the caller gets an error.
    return n < 0 || n >= len ? ZV_XLAT_ERR_PARAM : 0;
}

// Takes an MTU of 576 to 1480 while translation is running; any other is refused and the old one
// stays. An offered 1402 gives the translator 1400, and a virtual IPv4 interface (1402 - 24)
// rounded down to a multiple of 8, which is 1376.
uint32_t zv_xlat_set_ipv6_mtu(struct netif *inp, uint32_t mtu6)
{
    if (!clatOn() || !gClient.xlat_enable || mtu6 < uint32_t(kMinMtu6) || mtu6 > uint32_t(kMaxMtu6))
        return ZV_XLAT_ERR_PARAM;
    gCfg->mtu = int32_t(mtu6 & ~3u);
    netif_ps_t *ps = netif_ps_of(inp);
    if (ps != nullptr && ps->virtual_ipv4) {
        /* IPv4 packets that fit leave as one IPv6 packet, with room for a
         * fragment header. */
        inp->mtu = uint16_t((mtu6 - 24) & ~7u);
        OSI_LOGI("%p %d virtual %d, mtu6 :  %d", inp, int(inp->mtu), int(ps->virtual_ipv4), int(mtu6));
    }
    return 0;
}

// Takes the prefix on the module's side, with `len` in bits. In dns64_mode 1 it also sets off the
// search for the NAT64 prefix, which needs the interface's addresses.
uint32_t zv_xlat_set_src_prefix_len(struct netif *inp, const ip6_addr_t *prefix_addr, uint8_t len, uint32_t lwip_modem)
{
    if (!clatOn() || prefix_addr == nullptr || !zv_clat_prefix_len_valid(len))
        return ZV_XLAT_ERR_PARAM;
    // Compared before the copy below, which would make every prefix look unchanged. A repeated
    // prefix still starts a discovery while plat_support is 0, so one that failed gets another
    // chance with the next advertisement.
    const bool same = memcmp(gCfg->src_prefix, prefix_addr->addr, 16) == 0 && gCfg->src_prefix_len == len;
    memcpy(gCfg->src_prefix, prefix_addr->addr, 16);
    gCfg->src_prefix_len = len;
    OSI_LOGI("%p %d src_prefix [%d]:  %s", inp, 0, len, ip6addr_ntoa(prefix_addr));
    if (gCfg->dns64_mode == 1) {
        gClient.lwip_modem = lwip_modem;
        /* Every advertisement repeats the prefix: one discovery per prefix. */
        if (!same || gClient.plat_support == 0)
            zv_xlat_app_create(inp);
    }
    return 0;
}

// Takes a bare prefix or a whole synthesised address. A successful discovery ends here, and this
// is what turns the translation on for it.
uint32_t zv_xlat_set_dest_prefix_len(int profile_id, const uint8_t prefix_addr[16], uint8_t len)
{
    if (gCfg == nullptr || prefix_addr == nullptr || !zv_clat_prefix_len_valid(len))
        return ZV_XLAT_ERR_PARAM;
    /* Only the prefix: the synthesised address's IPv4 part is not. */
    uint8_t prefix[16] = {};
    // The length is in bits: 96 keeps 12 bytes, so 64:ff9b::c000:aa is stored as 64:ff9b::.
    memcpy(prefix, prefix_addr, len / 8);
    memcpy(gCfg->dst_prefix, prefix, 16);
    gCfg->dest_prefix_len = len;
    if (gCfg->clat_status == 1) {
        gClient.plat_support = 1;
        gClient.xlat_enable = 1;
    }
    ip6_addr_t a;
    memcpy(a.addr, prefix, 16);
    ip6_addr_clear_zone(&a);
    OSI_LOGI("%p %d support=%d,%d, dst_prefix [%d]:  %s", nullptr, profile_id, gClient.plat_support,
             gClient.xlat_enable, len, ip6addr_ntoa(&a));
    return 0;
}

// Reads a router advertisement from its ICMPv6 type byte on. The options start after 16 fixed
// bytes; the first autonomous prefix and each acceptable MTU are handed to the setters above,
// whose refusals are ignored.
void zv_xlat_observe_ra(struct netif *inp, const uint8_t *icmp, size_t len)
{
    constexpr uint8_t kRouterAdvert = 134, kOptPrefix = 3, kOptMtu = 5, kAutonomous = 0x40;
    if (!clatOn() || netif_ps_of(inp) == nullptr || icmp == nullptr || len < 16 || icmp[0] != kRouterAdvert)
        return;
    bool prefixSeen = false;
    for (size_t at = 16; at + 2 <= len;) {
        // Option lengths count units of 8 bytes. A zero length would keep the loop in place for
        // good, and one past the end would be read beyond the message; both end the walk, with
        // earlier options already applied.
        const size_t optLen = icmp[at + 1] * 8u;
        if (optLen == 0 || at + optLen > len)
            break;
        const uint8_t *o = icmp + at;
        // A prefix option is 4 units, 32 bytes: prefix length in byte 2, flags in byte 3, the
        // prefix from byte 16.
        if (o[0] == kOptPrefix && optLen == 32 && (o[3] & kAutonomous) != 0 && !prefixSeen) {
            ip6_addr_t prefix;
            memcpy(prefix.addr, o + 16, 16);
            ip6_addr_clear_zone(&prefix);
            prefixSeen = true;
            zv_xlat_set_src_prefix_len(inp, &prefix, o[2], 0);
        } else if (o[0] == kOptMtu && optLen == 8) {
            // The MTU is big-endian in bytes 4 to 7: 00 00 05 00 is 1280.
            zv_xlat_set_ipv6_mtu(inp, uint32_t(o[4]) << 24 | uint32_t(o[5]) << 16 | uint32_t(o[6]) << 8 | o[7]);
        }
        at += optLen;
    }
}

} // extern "C"
