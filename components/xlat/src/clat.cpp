/* The CLAT on the packet paths (zv_xlat.h): its configuration record and
 * file, the uplink and downlink entry points, the writer into the
 * packet-data path and the context's DNS pair. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('X', 'L', 'A', 'T')

#include <stdlib.h>
#include <string.h>

#include "clat_translate.h"
#include "drv_ps_path.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "vfs.h"
#include "xlat_internal.h"
#include "zv_xlat.h"

// Puts the stateless translator between IPv4 senders and an IPv6-only bearer. Uplink packets enter
// zv_clat_4to6, which hands them to clat::fourToSix with a Sink: translated packets leave through
// toNetwork, errors for the IPv4 sender through toIpv4Side. Downlink packets enter zv_clat_6to4
// and come back as a new IPv4 buffer, as the same pointer when left alone, or as null when
// consumed. Both directions read the shared record gCfg, so zv_clat_init has to run first; until
// it has, they translate nothing.
static_assert(sizeof(zv_xlat_config) == 152, "the configuration file holds 152 bytes");
// The record is stored as raw bytes, so a moved field would make files already saved load wrongly.
static_assert(offsetof(zv_xlat_config, fqdn) == 24 && offsetof(zv_xlat_config, mtu) == 88 &&
                  offsetof(zv_xlat_config, src_prefix) == 100 && offsetof(zv_xlat_config, add_route) == 148,
              "the configuration file's layout");

namespace xlat {

zv_xlat_config *gCfg;
// Null selects zv_clat_out_to_ps.
zv_clat_writer_t gWriter;

/* The IPv4 DNS pair the CLAT stands in for, per (SIM, context). */
struct DnsPair {
    bool set;
    ip4_addr_t dns, ipv4;
};
// The second index is the context id itself, 1 to 7, so slot 0 is not used.
DnsPair gDns[2][8];

constexpr int kMinMtu = 20, kMaxMtu = 1480, kDefaultMtu = 1280;

// Fields not set here, such as icmpv6_err_mode, keep what the record already holds.
void setDefaults(zv_xlat_config &c)
{
    c.valid_id = ZV_XLAT_VALID_ID;
    c.src_prefix_len = 96;
    c.dest_prefix_len = 96;
    memset(c.fqdn, 0, sizeof c.fqdn);
    strcpy(c.fqdn, ZV_XLAT_DEFAULT_FQDN);
    c.mtu = kDefaultMtu;
    const uint8_t ip[4] = {192, 0, 0, 2}, gw[4] = {192, 0, 0, 1};
    memcpy(c.ip, ip, 4);
    memcpy(c.gateway, gw, 4);
    const uint8_t wkp[16] = {0, 0x64, 0xff, 0x9b};
    memcpy(c.src_prefix, wkp, 16);
    memcpy(c.dst_prefix, wkp, 16);
    memcpy(c.gateway6, c.src_prefix, 12);
    memcpy(c.gateway6 + 12, c.gateway, 4);
}

// Built afresh for each packet, so an edit to gCfg counts from the next one. The IPv6 gateway is
// derived again from src_prefix and gateway; the stored gateway6 is not read. The caller must have
// checked gCfg for null.
clat::Params params()
{
    clat::Params p{};
    memcpy(p.srcPrefix, gCfg->src_prefix, 16);
    memcpy(p.dstPrefix, gCfg->dst_prefix, 16);
    p.dstPrefixLen = gCfg->dest_prefix_len;
    memcpy(p.gateway6, gCfg->src_prefix, 12);
    memcpy(p.gateway6 + 12, gCfg->gateway, 4);
    memcpy(p.gateway4, gCfg->gateway, 4);
    p.mtu = gCfg->mtu;
    p.icmpv6Errors = gCfg->icmpv6_err_mode == 2;
    return p;
}

// Only a write of the full length counts as success; a short one makes fourToSix stop and report
// WriteFailed.
bool toNetwork(void *ctx, const uint8_t *pkt, size_t len)
{
    auto *intf = static_cast<xlat_netif *>(ctx);
    const int n = gWriter != nullptr ? gWriter(intf, pkt, len, true) : zv_clat_out_to_ps(intf, pkt, len, true);
    if (n != int(len))
        OSI_LOGW("%p %d Failed to write packet", intf, n);
    return n == int(len);
}

/* Errors and other packets the CLAT itself sends: counted nowhere. */
bool toNetworkUncounted(void *ctx, const uint8_t *pkt, size_t len)
{
    auto *intf = static_cast<xlat_netif *>(ctx);
    const int n = gWriter != nullptr ? gWriter(intf, pkt, len, false) : zv_clat_out_to_ps(intf, pkt, len, false);
    return n == int(len);
}

// Owns the pbuf while it waits in the mailbox; inject() frees the struct and passes on or frees
// the pbuf.
struct Injected {
    struct netif *netif;
    struct pbuf *p;
};

/* On "net" under the core lock: into the stack as if it had arrived. */
void inject(void *arg)
{
    auto *in = static_cast<Injected *>(arg);
    // The interface may have gone while the message was queued. ip_input takes over the pbuf, so
    // only the other branch frees it.
    if (netif_is_valid(in->netif))
        ip_input(in->p, in->netif);
    else
        pbuf_free(in->p);
    free(in);
}

/* An ICMPv4 error back to the IPv4 side. The uplink runs inside the stack's
 * output, so the module's stack gets it through "net", not re-entered. */
bool toIpv4Side(void *ctx, const uint8_t *pkt, size_t len)
{
    auto *intf = static_cast<xlat_netif *>(ctx);
    // A relayed host's callback comes first. The bytes lie in a local array of the translator, so
    // the callback must use or copy them before it returns.
    if (intf->reply_v4 != nullptr) {
        intf->reply_v4(intf->reply_ctx, pkt, len);
        return true;
    }
    if (intf->net_type != 0 || intf->netif == nullptr)
        return false;
    struct pbuf *p = pbuf_alloc(PBUF_RAW, uint16_t(len), PBUF_POOL);
    if (p == nullptr)
        return false;
    pbuf_take(p, pkt, uint16_t(len));
    auto *in = static_cast<Injected *>(malloc(sizeof(Injected)));
    if (in == nullptr) {
        pbuf_free(p);
        return false;
    }
    in->netif = intf->netif;
    in->p = p;
    // The non-blocking call matters: waiting for mailbox room on the stack's own thread would
    // stall the one that empties it. On failure inject() will not run, so both allocations are
    // released here.
    if (tcpip_try_callback(inject, in) != ERR_OK) {
        pbuf_free(p);
        free(in);
        return false;
    }
    return true;
}

/* Only a context that is IPv6-only with the translator (its interface
 * carries the virtual IPv4 address) is translated for: another context's
 * IPv4 and its IPv6 to NAT64 addresses are its own. */
bool ipv6OnlyBearer(struct netif *n)
{
    netif_ps_t *ps = netif_ps_of(n);
    return ps != nullptr && ps->virtual_ipv4;
}

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

/* The answer to the raw discovery query: UDP from its server to its
 * source. */
bool isDiscoveryAnswer(const uint8_t *pkt, size_t len)
{
    const zv_xlat_client *c = zv_xlat_client_get();
    // The 48 bytes are the IPv6 and UDP headers, tested before the ports are read. The payload
    // length is bounded both ways because zv_clat_6to4 passes it on less 8: a value of 60 means 52
    // bytes of DNS message from offset 48.
    return c->plat_state == 1 && len >= 48 && pkt[6] == 17 && memcmp(pkt + 8, c->dst_addr, 16) == 0 &&
           memcmp(pkt + 24, c->src_addr, 16) == 0 && rd16(pkt + 40) == 53 && rd16(pkt + 42) == platSourcePort() &&
           size_t(rd16(pkt + 4)) + 40 <= len && rd16(pkt + 4) >= 8;
}

} // namespace xlat

using namespace xlat;

extern "C" {

bool zv_clat_prefix_len_valid(int len)
{
    return len == 32 || len == 40 || len == 48 || len == 56 || len == 64 || len == 96;
}

// May be called again: the file is reread into the same record, so pointers handed out earlier
// stay valid.
void zv_clat_init(void)
{
    if (gCfg == nullptr) {
        gCfg = static_cast<zv_xlat_config *>(calloc(1, sizeof(zv_xlat_config)));
        if (gCfg == nullptr)
            return;
    }
    const ssize_t n = vfs_sfile_read(ZV_XLAT_CFG_FILE, gCfg, sizeof(zv_xlat_config));
    // A short read or a foreign id discards the file as a whole; the range checks below run in
    // either case.
    if (n != ssize_t(sizeof(zv_xlat_config)) || gCfg->valid_id != ZV_XLAT_VALID_ID)
        setDefaults(*gCfg);
    else
        OSI_LOGI("%p %d xlat from NV", gCfg, int(n));
    // The lower bound keeps the translator's mtu - 20 from going negative. A stored 1500 becomes
    // 1280.
    if (gCfg->mtu < kMinMtu || gCfg->mtu > kMaxMtu)
        gCfg->mtu = kDefaultMtu;
    // Matches the translator, which treats an unlisted length as 96.
    if (!zv_clat_prefix_len_valid(gCfg->dest_prefix_len))
        gCfg->dest_prefix_len = 96;
    if (!zv_clat_prefix_len_valid(gCfg->src_prefix_len))
        gCfg->src_prefix_len = 96;
    gCfg->fqdn[sizeof gCfg->fqdn - 1] = 0; /* a file without the terminator */
    if (gCfg->fqdn[0] == 0)
        strcpy(gCfg->fqdn, ZV_XLAT_DEFAULT_FQDN);
}

// Both getters return the live record, not a copy, and ignore their argument: one configuration
// serves all contexts.
zv_xlat_config *zv_clat_get_cfg(int) { return gCfg; }
zv_xlat_config *zv_clat_get_cfg_bynetif(struct netif *) { return gCfg; }

// Stores the record as given and leaves gCfg alone. Without ZV_XLAT_VALID_ID in valid_id the next
// zv_clat_init falls back to the defaults.
int zv_clat_nv_save(const zv_xlat_config *cfg_ptr)
{
    if (cfg_ptr == nullptr)
        return -1;
    const ssize_t n = vfs_sfile_write(ZV_XLAT_CFG_FILE, cfg_ptr, sizeof(zv_xlat_config));
    if (n != ssize_t(sizeof(zv_xlat_config))) {
        OSI_LOGE("%p %d xlat save failed=%d", cfg_ptr, 0, int(n));
        return -1;
    }
    OSI_LOGI("%p %d xlat set success", cfg_ptr, 0);
    return 0;
}

void zv_clat_set_writer(zv_clat_writer_t writer) { gWriter = writer; }

int zv_clat_out_to_ps(xlat_netif *intf, const uint8_t *pkt, size_t len, bool count)
{
    netif_ps_t *ps = intf == nullptr ? nullptr : netif_ps_of(intf->netif);
    if (ps == nullptr || ps->pspathIntf == nullptr)
        return -1;
    // With the flag set nothing is written, yet the full length is reported, so the packet counts
    // as sent.
    const int n = NetifGetDPSDFlag(uint8_t(ps->sim_cid >> 4))
                      ? int(len)
                      : drvPsIntfWrite(ps->pspathIntf, pkt, int(len), intf->flags, intf->app_sn);
    if (n == int(len)) {
        if (count) {
            // net_type picks the counter: 1 is PPP, 2 is RNDIS, and other values go to the lwIP
            // one.
            uint32_t &counter =
                intf->net_type == 1 ? ps->u32PPPULSize : intf->net_type == 2 ? ps->u32RndisULSize : ps->u32LwipULSize;
            counter += uint32_t(len);
        }
    } else {
        /* Counted where the plain path counts it, so that the stack's
         * output reports the failure instead of data that never left. */
        if (count)
            ps->ul_failed++;
        if (n >= 0)
            OSI_LOGW("clat short write %d of %d", n, int(len));
        else
            OSI_LOGE("clat write failed %d", n);
    }
    return n;
}

// The result is a verdict, not a new packet: non-null means the packet is finished with, even if
// it was dropped or its write failed; null leaves it to the caller.
void *zv_clat_4to6(uint8_t *ip_packet, uint16_t packet_length, xlat_netif *Intf)
{
    if (!zv_xlat_get_enable() || gCfg == nullptr || Intf == nullptr || ip_packet == nullptr || packet_length < 20 ||
        !ipv6OnlyBearer(Intf->netif))
        return nullptr;
    const clat::Sink sink{toNetwork, toIpv4Side, Intf};
    switch (clat::fourToSix(params(), ip_packet, packet_length, sink)) {
    case clat::Up::NotMine:
        if ((ip_packet[0] >> 4) == 4) {
            OSI_LOGI("%p %d clat false", Intf, int(packet_length));
            return ip_packet; /* raw IPv4 has no place on an IPv6-only bearer */
        }
        return nullptr;
    case clat::Up::Sent:
    case clat::Up::Dropped:
    case clat::Up::WriteFailed:
        return ip_packet;
    }
    return nullptr;
}

// A returned pointer other than ip6_packet is a malloc'ed buffer the caller must free, and only
// then is convert_length non-zero.
uint8_t *zv_clat_6to4(struct netif *inp_netif, uint8_t *ip6_packet, uint16_t packet_length,
                      uint16_t *convert_length)
{
    *convert_length = 0;
    if (!zv_xlat_get_enable() || gCfg == nullptr || ip6_packet == nullptr || packet_length < 40 ||
        (ip6_packet[0] >> 4) != 6 || ip6_packet[7] == 0 || !ipv6OnlyBearer(inp_netif))
        return ip6_packet;
    if (isDiscoveryAnswer(ip6_packet, packet_length)) {
        /* The answer to our own query: for the discovery alone. */
        zv_dns64_ps_recv_ipv4only_arpa(inp_netif, ip6_packet + 48, size_t(rd16(ip6_packet + 4)) - 8);
        return nullptr;
    }
    // Translation swaps a 40-byte header for a 20-byte one, so 1280 bytes become 1260 and the
    // input length is enough.
    const size_t size = packet_length < clat::kMinOutBuffer ? clat::kMinOutBuffer : packet_length;
    auto *out = static_cast<uint8_t *>(malloc(size));
    if (out == nullptr)
        return ip6_packet;
    xlat_netif intf = {};
    intf.netif = inp_netif;
    // The sink and intf live only for this call. There is no IPv4 side because sixToFour sends its
    // errors to the network alone.
    const clat::Sink sink{toNetworkUncounted, nullptr, &intf};
    size_t n = 0;
    switch (clat::sixToFour(params(), ip6_packet, packet_length, out, &n, sink)) {
    case clat::Down::Translated:
        *convert_length = uint16_t(n);
        return out;
    case clat::Down::Dropped:
        free(out);
        return nullptr;
    case clat::Down::NotMine:
        break;
    }
    free(out);
    return ip6_packet;
}

int zv_clat_set_dns_ipv4_addr(uint8_t nSim, uint8_t profile_idx, const ip4_addr_t *new_dns,
                              const ip4_addr_t *new_ipv4)
{
    if (nSim >= 2 || profile_idx < 1 || profile_idx > 7 || new_dns == nullptr || new_ipv4 == nullptr ||
        new_dns->addr == IPADDR_BROADCAST || new_ipv4->addr == IPADDR_BROADCAST)
        return -1;
    if (getGprsNetIf(nSim, profile_idx) == nullptr)
        return -1;
    DnsPair &d = gDns[nSim][profile_idx];
    d.dns = *new_dns;
    if (!d.set || ip4_addr_isany_val(d.ipv4))
        d.ipv4 = *new_ipv4;
    d.set = true;
    return 0;
}

// Returns 0 with new_pri filled, or kNotActive with new_pri untouched.
uint32_t zv_clat_get_dns_addr(uint8_t nSim, uint8_t profile_idx, ip_addr_t *new_pri)
{
    constexpr uint32_t kNotActive = 0x86010001u;
    if (nSim >= 2 || profile_idx < 1 || profile_idx > 7 || new_pri == nullptr ||
        getGprsNetIf(nSim, profile_idx) == nullptr)
        return kNotActive;
    /* The context's IPv6 server: the resolver's, from the network. */
    const ip_addr_t *v6 = nullptr;
    // The first of two server slots holding a specified IPv6 address wins; IPv4 servers are passed
    // over.
    for (uint8_t k = 0; k < 2 && v6 == nullptr; k++) {
        const ip_addr_t *s = dns_getserver(nSim, profile_idx, k);
        if (s != nullptr && IP_IS_V6(s) && !ip_addr_isany(s))
            v6 = s;
    }
    if (v6 == nullptr)
        return kNotActive;
    ip_addr_copy(*new_pri, *v6);
    return 0;
}

} // extern "C"
