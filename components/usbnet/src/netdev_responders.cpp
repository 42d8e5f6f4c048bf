/* The local DHCPv4, ARP, neighbour-advertisement and DHCPv6 responders for
 * the USB host, and the router-advertisement rewrite. Every field read from
 * a host frame is checked against the frame's length first. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'D', 'R', 'S')

#include <string.h>

#include "inet_checksum.h"
#include "ip4_nat.h"
#include "ip6_host_answers.h"
#include "lwip/ip4_addr.h"
#include "netdev_responders.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "zv_datacall.h"

namespace {

constexpr uint32_t kEth = DRV_ETH_HDR_LEN;
constexpr uint32_t kBootp = kEth + 20 + 8; /* BOOTP record in a DHCP frame */
// The fixed BOOTP record is 236 bytes, so the magic cookie starts here and the options four bytes
// later.
constexpr uint32_t kCookieAt = kBootp + 236;
// Counted from the IP header: 20 + 8 + 236 + 4 bytes come before the options, leaving 64. The
// options written by buildDhcpReply take 38, and the last 26 bytes stay zero as padding.
constexpr uint32_t kDhcpReplySize = 332;
constexpr uint8_t kServerId[4] = {192, 168, 1, 1};
constexpr uint32_t kLeaseSeconds = 30840;
constexpr uint8_t kDhcpDiscover = 1, kDhcpOffer = 2, kDhcpRequest = 3, kDhcpAck = 5, kDhcpNak = 6, kDhcpInform = 8;

// True while gOffer holds an offer still waiting for its REQUEST. A DISCOVER sets it; a REQUEST,
// an INFORM or netdevDhcpReset clears it, after which the contents of gOffer no longer count.
bool gDhcpDiscoverReceived;
/* The client the pending offer was made to, and the address offered: only
 * its REQUEST for that address is acknowledged. */
constexpr uint32_t kMaxClientId = 64;
struct DhcpOffer {
    uint8_t chaddr[16];
    uint8_t clientId[kMaxClientId];
    uint8_t clientIdLen; /* 0: none given */
    uint32_t address;    /* network order */
} gOffer;
// Offset added to the last MAC byte in ARP answers for addresses other than the .1 neighbour;
// wraps after 255.
uint8_t gArpMacCounter;

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

/* Checksum of a transport segment over its IPv4 pseudo header (UDP: a
 * zero result is sent as all ones). */
uint16_t pseudo4(const uint8_t *src, const uint8_t *dst, uint8_t proto, const uint8_t *seg, uint32_t len)
{
    // The pseudo header's sum is the start value for the segment's, so the segment's own checksum
    // field must still be zero here.
    uint16_t c = inet_fold(inet_sum(seg, len, inet_pseudo4(src, dst, proto, len)));
    return c == 0 ? 0xffff : c;
}

netif_ps_t *psOf(struct netif *netif) { return netif_ps_of(netif); }

/* The IPv4 address the host is given: the context's own. */
uint32_t clientAddr(struct netif *netif)
{
    return netif != nullptr ? ip4_addr_get_u32(netif_ip4_addr(netif)) : 0; /* network order */
}

// The address is already in network order, so its bytes in memory are in dotted order and can be
// copied as they stand.
void addrBytes(uint32_t a, uint8_t *out) { memcpy(out, &a, 4); }

/* The DNS address the open API assigned to the USB host in NAT mode, or 0. */
uint32_t assignedDns(const netif_ps_t *ps)
{
    // sim_cid packs the SIM in the high nibble and the context in the low one: 0x15 is SIM 1,
    // context 5.
    const uint8_t sim = uint8_t(ps->sim_cid >> 4), cid = uint8_t(ps->sim_cid & 0x0F);
    if (ps->link_mode != NETIF_LINK_MODE_NC_LAN || !get_nat_enabled(sim, cid))
        return 0;
    zv_nat_assign_cfg_s assign = {};
    if (zv_datacall_get_nat_assign(sim, ZV_NAT_ASSIGN_TYPE_USBNET, &assign) != 0 || assign.mode == 0)
        return 0;
    return assign.dns_addr;
}

// Picks DNS server i in order of preference: the assigned address (first server only), the
// context's own IPv4 server i, then the built-in default. Zero means "none" at each step.
uint32_t dnsOf(struct netif *netif, int i)
{
    netif_ps_t *ps = psOf(netif);
    uint32_t v = 0;
    if (ps != nullptr && i == 0)
        v = assignedDns(ps);
    if (v == 0 && ps != nullptr && IP_IS_V4(&ps->dns_server[0][i]))
        v = ip4_addr_get_u32(ip_2_ip4(&ps->dns_server[0][i]));
    if (v == 0) {
        ip4_addr_t d;
        ip4addr_aton(NETDEV_DEFAULT_DNS_V4, &d);
        v = ip4_addr_get_u32(&d);
    }
    return v;
}

// A request obtained here must end in either drvEtherTxReqSubmit or drvEtherTxReqFree, and callers
// must handle null.
drvEthReq_t *takeReq(drvEther_t *ether) { return ether != nullptr ? drvEtherTxReqAlloc(ether) : nullptr; }

// Writes the reply from the IP header on. ip must have room for kDhcpReplySize bytes, which
// sendDhcp checks, and req must point at the BOOTP record of a frame that passed isDhcpPackage.
void buildDhcpReply(uint8_t *ip, uint8_t type, const uint8_t *req, uint32_t client, struct netif *netif)
{
    memset(ip, 0, kDhcpReplySize);
    static const uint8_t kBroadcast[4] = {255, 255, 255, 255}, kZero[4] = {0, 0, 0, 0};
    /* IPv4 header */
    ip[0] = 0x45;
    put16(ip + 2, kDhcpReplySize);
    ip[8] = 128;
    ip[9] = 17;
    memcpy(ip + 16, kBroadcast, 4);
    // Must follow the last change to the IP header, since the sum covers all 20 bytes.
    put16(ip + 10, inet_fold(inet_sum(ip, 20, 0)));
    /* UDP header */
    uint8_t *udp = ip + 20;
    put16(udp, 67);
    put16(udp + 2, 68);
    put16(udp + 4, kDhcpReplySize - 20);
    /* BOOTP */
    uint8_t *b = udp + 8;
    b[0] = 2;
    b[1] = 1;
    b[2] = 6;
    memcpy(b + 4, req + 4, 4);   /* xid */
    addrBytes(client, b + 16);   /* yiaddr */
    memcpy(b + 20, kServerId, 4); /* siaddr */
    memcpy(b + 28, req + 28, 16); /* chaddr */
    static const uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};
    memcpy(b + 236, kCookie, 4);
    uint8_t *o = b + 240;
    uint8_t router[4];
    addrBytes(client, router);
    router[3] = router[3] == 1 ? 2 : 1;
    uint8_t dns1[4], dns2[4];
    addrBytes(dnsOf(netif, 0), dns1);
    addrBytes(dnsOf(netif, 1), dns2);
    // Big-endian seconds: 30840 is 0x7878, sent as 00 00 78 78.
    const uint8_t lease[4] = {uint8_t(kLeaseSeconds >> 24), uint8_t(kLeaseSeconds >> 16), uint8_t(kLeaseSeconds >> 8),
                              uint8_t(kLeaseSeconds)};
    const uint8_t mask[4] = {255, 255, 255, 0};
    *o++ = 53, *o++ = 1, *o++ = type;
    *o++ = 54, *o++ = 4, memcpy(o, kServerId, 4), o += 4;
    *o++ = 51, *o++ = 4, memcpy(o, lease, 4), o += 4;
    *o++ = 3, *o++ = 4, memcpy(o, router, 4), o += 4;
    *o++ = 1, *o++ = 4, memcpy(o, mask, 4), o += 4;
    *o++ = 6, *o++ = 8, memcpy(o, dns1, 4), memcpy(o + 4, dns2, 4), o += 8;
    *o++ = 255;
    // Done last because it covers the options and the padding. The zero source has to match the IP
    // header's, or the client would discard the datagram.
    put16(udp + 6, pseudo4(kZero, kBroadcast, 17, udp, kDhcpReplySize - 20));
}

void sendDhcp(drvEther_t *ether, uint8_t type, const uint8_t *bootp, uint32_t client, struct netif *netif)
{
    drvEthReq_t *req = takeReq(ether);
    // Without a buffer that holds the whole reply nothing is sent, and the caller is not told; the
    // client has to ask again.
    if (req == nullptr || req->payload_size < kDhcpReplySize) {
        if (req != nullptr)
            drvEtherTxReqFree(ether, req);
        return;
    }
    buildDhcpReply(req->payload->data, type, bootp, client, netif);
    OSI_LOGI("dhcp reply %d", type);
    drvEtherTxReqSubmit(ether, req, kDhcpReplySize);
}

} // namespace

extern "C" {

void netdevDhcpReset(void) { gDhcpDiscoverReceived = false; }

bool isDhcpPackage(const uint8_t *f, uint32_t size)
{
    // The cookie bound keeps the fixed-offset reads below inside the frame.
    if (f == nullptr || size <= 265 || size < kCookieAt + 4)
        return false;
    // 0x45 admits only a 20-byte IPv4 header, which is what lets the UDP and BOOTP fields be read
    // at constant offsets. A packet with IP options is not taken as DHCP.
    if (get16(f + 12) != DRV_ETH_TYPE_IP || f[kEth] != 0x45 || f[kEth + 9] != 17)
        return false;
    if (get16(f + kEth + 20) != 68 || get16(f + kEth + 22) != 67)
        return false;
    return f[kCookieAt] == 0x63 && f[kCookieAt + 1] == 0x82 && f[kCookieAt + 2] == 0x53 && f[kCookieAt + 3] == 0x63;
}

void dhcps_reply(drvEther_t *ether, const uint8_t *f, uint32_t size, struct netif *netif)
{
    if (ether == nullptr || netif == nullptr || !isDhcpPackage(f, size))
        return;
    const uint8_t *bootp = f + kBootp;
    uint8_t type = 0;
    uint32_t requested = 0;
    bool haveRequested = false;
    // These two point into the received frame and are valid only during this call; the client id
    // is copied into gOffer when it has to outlive it.
    const uint8_t *serverId = nullptr;
    const uint8_t *clientId = nullptr;
    uint8_t clientIdLen = 0;
    /* Options, up to the end option or the frame's end. */
    for (uint32_t i = kCookieAt + 4; i < size && f[i] != 255;) {
        // A pad option is a single byte without a length.
        if (f[i] == 0) {
            i++;
            continue;
        }
        // The length byte must exist before it is read, and the value must end inside the frame:
        // with size 300, an option at 297 of length 2 would end at 301 and stops the scan. Options
        // read before it still count.
        if (i + 1 >= size || i + 2 + f[i + 1] > size) {
            OSI_LOGW("dhcp option %d runs past the frame", f[i]);
            break;
        }
        uint8_t code = f[i], len = f[i + 1];
        // An option of the wrong length is logged and skipped, leaving its value unset. When a
        // code is repeated, the last well-formed one wins.
        if (code == 53) {
            if (len == 1)
                type = f[i + 2];
            else
                OSI_LOGW("dhcp option 53 length %d", len);
        } else if (code == 50) {
            if (len == 4) {
                memcpy(&requested, f + i + 2, 4);
                haveRequested = true;
            } else {
                OSI_LOGW("dhcp option 50 length %d", len);
            }
        } else if (code == 54) {
            if (len == 4)
                serverId = f + i + 2;
            else
                OSI_LOGW("dhcp option 54 length %d", len);
        } else if (code == 61) {
            // Up to 255 bytes are accepted here; the limit of kMaxClientId is applied when the
            // offer is recorded.
            clientId = f + i + 2;
            clientIdLen = len;
        }
        i += 2u + len;
    }
    uint32_t client = clientAddr(netif);
    uint32_t ciaddr;
    memcpy(&ciaddr, bootp + 12, 4);
    switch (type) {
    case kDhcpDiscover:
        // From now on the host is addressed by the MAC this DISCOVER came from.
        drvEtherSetHostMac(ether, f + 6);
        sendDhcp(ether, kDhcpOffer, bootp, client, netif);
        memcpy(gOffer.chaddr, bootp + 28, sizeof gOffer.chaddr);
        // An id longer than 64 bytes cannot be kept for comparison, so the offer is not marked
        // pending below: a client with a 70-byte id gets an OFFER, but its selecting REQUEST is
        // answered with a NAK.
        gOffer.clientIdLen = clientIdLen <= kMaxClientId ? clientIdLen : 0;
        if (gOffer.clientIdLen != 0)
            memcpy(gOffer.clientId, clientId, gOffer.clientIdLen);
        gOffer.address = client;
        gDhcpDiscoverReceived = clientIdLen <= kMaxClientId;
        break;
    case kDhcpRequest:
    case kDhcpInform:
        // The server id separates a REQUEST that selects an offer from one that renews or reclaims
        // an address. An INFORM takes the second path even if it carries one.
        if (type == kDhcpRequest && serverId != nullptr) {
            /* SELECTING: the answer to an offer. It names the server it
             * chose; another one's means our offer was declined. */
            const bool pending = gDhcpDiscoverReceived;
            gDhcpDiscoverReceived = false;
            if (memcmp(serverId, kServerId, 4) != 0)
                break;
            // Hardware address and client id must both match. Comparing the lengths first keeps
            // memcmp within the stored id, and the zero test avoids reading through a null
            // clientId.
            const bool sameClient = pending && memcmp(bootp + 28, gOffer.chaddr, sizeof gOffer.chaddr) == 0 &&
                                    clientIdLen == gOffer.clientIdLen &&
                                    (clientIdLen == 0 || memcmp(clientId, gOffer.clientId, clientIdLen) == 0);
            // The address must equal both the one offered and the context's present one, so a
            // context that changed address between OFFER and REQUEST leads to a NAK.
            const bool forOffer = sameClient && ciaddr == 0 && haveRequested && requested == gOffer.address &&
                                  requested == client;
            if (!forOffer)
                OSI_LOGW("dhcp request not for the address offered to it: NAK");
            sendDhcp(ether, forOffer ? kDhcpAck : kDhcpNak, bootp, client, netif);
            break;
        }
        gDhcpDiscoverReceived = false;
        // A renewing client puts its address in ciaddr, a restarting one in option 50; either is
        // enough if it is still the context's address.
        if (ciaddr == client || (haveRequested && requested == client)) {
            OSI_LOGI("DHCP reply ACK, renew ip");
            sendDhcp(ether, kDhcpAck, bootp, client, netif);
        } else {
            sendDhcp(ether, kDhcpNak, bootp, client, netif);
        }
        break;
    default:
        break;
    }
}

bool isARPPackage(const uint8_t *f, uint32_t size)
{
    return f != nullptr && size >= kEth + 28 && get16(f + 12) == DRV_ETH_TYPE_ARP;
}

void ARP_reply(drvEther_t *ether, const uint8_t *f, uint32_t size, struct netif *netif)
{
    if (ether == nullptr || netif == nullptr || !isARPPackage(f, size))
        return;
    const uint8_t *a = f + kEth;
    // Only requests (opcode 1) for 6-byte hardware and 4-byte protocol addresses are answered; the
    // fixed offsets below depend on these lengths.
    if (get16(a + 6) != 1 || a[4] != 6 || a[5] != 4)
        return;
    uint8_t client[4], target[4];
    addrBytes(clientAddr(netif), client);
    memcpy(target, a + 24, 4);
    if (memcmp(target, client, 4) == 0)
        return; /* the host probing its own address */
    /* The exposed host's frames go to the MAC it asks from. */
    const zv_qdmz_cfg_t *dmz = zv_qdmz_cfg_get();
    if (dmz->status != 0 && memcmp(a + 14, &dmz->ip_addr.addr, 4) == 0)
        drvEtherSetHostMac(ether, a + 8);
    drvEthReq_t *req = takeReq(ether);
    if (req == nullptr)
        return;
    uint8_t *r = req->payload->data;
    memcpy(r, a, 6); /* hardware and protocol types and lengths */
    put16(r + 6, 2);
    memcpy(r + 8, ether->dev_mac, 6);
    // The .1 neighbour is answered with the device's own MAC. Another target gets the last byte
    // shifted by the running counter: 0x10 with the counter at 3 becomes 0x13, and the next such
    // answer adds 4.
    if (!(memcmp(target, client, 3) == 0 && target[3] == 1))
        r[13] = uint8_t(r[13] + gArpMacCounter++);
    // The roles swap: the address asked for becomes the sender, and the asker becomes the target.
    memcpy(r + 14, target, 4);
    memcpy(r + 18, a + 8, 6);
    memcpy(r + 24, a + 14, 4);
    drvEtherTxReqSubmit(ether, req, 28);
}

bool isNeighborSolicitationPackage(const uint8_t *f, uint32_t size)
{
    // 40 bytes of IPv6 header plus the 24 fixed bytes of a solicitation. ICMPv6 must follow the
    // IPv6 header directly; extension headers are not looked through.
    return f != nullptr && size >= kEth + 40 + 24 && get16(f + 12) == DRV_ETH_TYPE_IPV6 && (f[kEth] >> 4) == 6 &&
           f[kEth + 6] == 58 && f[kEth + 40] == 135;
}

void neighborAdvertisement_reply(drvEther_t *ether, const uint8_t *f, uint32_t size, struct netif *netif)
{
    (void)netif;
    if (ether == nullptr || !isNeighborSolicitationPackage(f, size))
        return;
    const uint8_t *ip = f + kEth;
    static const uint8_t kUnspecified[16] = {};
    // Silence tells the host that the address it is testing is free; an answer would make it give
    // the address up.
    if (memcmp(ip + 8, kUnspecified, 16) == 0)
        return; /* duplicate-address detection */
    drvEthReq_t *req = takeReq(ether);
    if (req == nullptr)
        return;
    uint8_t *r = req->payload->data;
    // 40 bytes of IPv6 header, 24 of advertisement and an 8-byte option. The zeroing also clears
    // the checksum field for the sum below.
    memset(r, 0, 72);
    r[0] = 0x60;
    put16(r + 4, 32);
    r[6] = 58;
    // Neighbour discovery messages with another hop limit are discarded by the receiver.
    r[7] = 255;
    memcpy(r + 8, ip + 40 + 8, 16); /* from the solicited target */
    memcpy(r + 24, ip + 8, 16);     /* to the solicitation's source */
    uint8_t *icmp = r + 40;
    icmp[0] = 136;
    // Router, solicited and override flags: the host replaces a cached MAC with this one.
    icmp[4] = 0xE0;
    memcpy(icmp + 8, ip + 40 + 8, 16);
    // Target link-layer address option; its length of 1 counts units of 8 bytes, 2 of header and 6
    // of MAC.
    icmp[24] = 2;
    icmp[25] = 1;
    memcpy(icmp + 26, ether->dev_mac, 6);
    put16(icmp + 2, inet_checksum6(r, icmp, 32, 58));
    drvEtherTxReqSubmit(ether, req, 72);
}

bool ND6_isDhcp6infoReqPackage(const uint8_t *p, uint32_t size) { return ip6_is_dhcp6_info_request(p, size); }

void ND6_Dhcp6_Info_req_reply(drvEther_t *ether, const uint8_t *f, uint32_t size, struct netif *netif)
{
    // The size test comes first, since size - kEth would wrap around for a shorter frame.
    if (ether == nullptr || size < kEth || !ND6_isDhcp6infoReqPackage(f + kEth, size - kEth))
        return;
    // A server that is missing or not IPv6 stays all zero in this table.
    uint8_t dns[2][16] = {};
    netif_ps_t *ps = psOf(netif);
    for (int i = 0; i < 2; i++)
        if (ps != nullptr && IP_IS_V6(&ps->dns_server[1][i]))
            memcpy(dns[i], ip_2_ip6(&ps->dns_server[1][i])->addr, 16);
    drvEthReq_t *req = takeReq(ether);
    if (req == nullptr)
        return;
    const size_t total = ip6_dhcp6_info_reply(f + kEth, size - kEth, dns, req->payload->data, req->payload_size);
    // Zero means no reply was built, so the request goes back unused.
    if (total == 0) {
        drvEtherTxReqFree(ether, req);
        return;
    }
    drvEtherTxReqSubmit(ether, req, uint32_t(total));
}

// p points at the IPv6 header, not at the Ethernet frame; 48 bytes are that header plus the 8
// fixed bytes of a solicitation.
bool ND6_isRSPackage(const uint8_t *p, uint32_t size)
{
    bool rs = p != nullptr && size >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 133;
    if (rs)
        OSI_LOGI("RS package catched %d", (int)size);
    return rs;
}

bool ND6_isRAPackage(const uint8_t *p, uint32_t size) { return ip6_is_router_advertisement(p, size); }

void ND6_RA_reply(uint8_t *p, uint32_t size) { ip6_rewrite_router_advertisement(p, size); }

} // extern "C"
