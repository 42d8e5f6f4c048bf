/* What this system does with packets before the stack's IP input takes
 * them: echo replies become events for the raw socket whose number the
 * echo request carried (only a reply to a request that socket sent),
 * ICMPv6 echo requests to a multicast group are not answered, and an
 * installed observer sees the five-tuple of every UDP datagram, TCP
 * segment and echo request (net_data_event.h). */
#include <stdlib.h>
#include <string.h>

#include "cfw_socket.h"
#include "inet_checksum.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "net_data_event.h"
#include "net_internal.h"
#include "net_ip_divert.h"
#include "netif_ps.h"
#include "zv_xlat.h"

namespace {

constexpr uint8_t kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoFragment6 = 44, kProtoIcmp6 = 58;
constexpr uint8_t kEchoReply = 0, kEchoRequest = 8, kEcho6Request = 128, kEcho6Reply = 129, kMldQuery = 130,
                  kRouterAdvert = 134;
constexpr size_t kEchoWithOwner = 16; /* header, then the sender's value and the socket number */
constexpr uint32_t kMaxSocket = 15;
constexpr size_t kMaxIcmp = 1500;

net_ip_divert_fn sDivert;
netif_ps_ra_hook_t sRaHook;
data_event_callback sDataEventCallback;
void *sDataEventCallbackArg;

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

void fillTuple(five_tuple_t &t, uint8_t protocol, const ip_addr_t *src, const ip_addr_t *dst, uint16_t sp,
               uint16_t dp)
{
    t.protocol = protocol;
    t.src_address = *src;
    t.dst_address = *dst;
    t.src_port = sp;
    t.dst_port = dp;
}

template <typename R>
R *newRecord()
{
    return static_cast<R *>(calloc(1, sizeof(R)));
}

/* The echo message's owner: {5029, value, id << 16 | seq} to that raw
 * socket, when the reply answers a request it sent to `from`. `m` holds
 * the whole message (its checksum already checked). */
void postEchoReply(const uint8_t *m, size_t len, const ip_addr_t &from)
{
    if (len < kEchoWithOwner)
        return;
    uint32_t value, socket;
    memcpy(&value, m + 8, 4);
    memcpy(&socket, m + 12, 4);
    if (socket > kMaxSocket || !cfw_socket_echo_awaited(int(socket), &from, rd16(m + 4)))
        return;
    sys_post_ICMPevent_to_APP(int(socket), value, uint32_t(rd16(m + 4)) << 16 | rd16(m + 6));
}

bool checksumOk(uint32_t acc) { return inet_fold(acc) == 0; }

uint8_t gIcmp[kMaxIcmp]; /* under the core lock: one packet at a time */

int ip4Input(struct pbuf *p, struct netif *inp)
{
    uint8_t h[20];
    if (p->tot_len < sizeof h || pbuf_copy_partial(p, h, sizeof h, 0) != sizeof h || (h[0] >> 4) != 4)
        return 0;
    const size_t ihl = (h[0] & 0x0F) * 4u;
    const size_t total = rd16(h + 2);
    if (ihl < 20 || total > p->tot_len || total < ihl || (rd16(h + 6) & 0x3FFF) != 0)
        return 0; /* malformed or a fragment: the stack decides */
    const uint8_t proto = h[9];
    const size_t len = total - ihl;
    ip_addr_t src, dst;
    ip_addr_set_ip4_u32(&src, 0);
    memcpy(&ip_2_ip4(&src)->addr, h + 12, 4);
    ip_addr_set_ip4_u32(&dst, 0);
    memcpy(&ip_2_ip4(&dst)->addr, h + 16, 4);
    if (proto == kProtoIcmp && len >= 8 && len <= kMaxIcmp) {
        if (pbuf_copy_partial(p, gIcmp, uint16_t(len), uint16_t(ihl)) != len || !checksumOk(inet_sum(gIcmp, len, 0)))
            return 0;
        if (gIcmp[0] == kEchoReply && ip4_addr_cmp(ip_2_ip4(&dst), netif_ip4_addr(inp)))
            postEchoReply(gIcmp, len, src);
        else if (gIcmp[0] == kEchoRequest)
            lwip_icmp_data_event(&src, &dst, uint32_t(len - 8));
        return 0;
    }
    if (sDataEventCallback == nullptr)
        return 0;
    uint8_t t[14];
    if (proto == kProtoUdp && len >= 8 && pbuf_copy_partial(p, t, 8, uint16_t(ihl)) == 8)
        lwip_udp_data_event(&src, &dst, rd16(t), rd16(t + 2), uint32_t(len - 8));
    else if (proto == kProtoTcp && len >= 20 && pbuf_copy_partial(p, t, 14, uint16_t(ihl)) == 14 &&
             (t[12] >> 4) * 4u <= len)
        lwip_tcp_data_event(&src, &dst, rd16(t), rd16(t + 2), uint8_t(t[13] & 0x3F),
                            uint32_t(len - (t[12] >> 4) * 4u), TCP_EVENT_NULL);
    return 0;
}

/* The peer prefix and MTU of a context's advertisement go to the hook,
 * which tells the translator too; without one the translator alone hears. */
void observeRouterAdvertisement(struct pbuf *p, struct netif *inp, const uint8_t *icmp, size_t len)
{
    if (sRaHook != nullptr && netif_ps_of(inp) != nullptr)
        sRaHook(inp, p);
    else
        zv_xlat_observe_ra(inp, icmp, len);
}

int ip6Input(struct pbuf *p, struct netif *inp)
{
    uint8_t h[40];
    if (p->tot_len < sizeof h || pbuf_copy_partial(p, h, sizeof h, 0) != sizeof h || (h[0] >> 4) != 6)
        return 0;
    const size_t len = rd16(h + 4);
    const uint8_t next = h[6];
    if (len + sizeof h > p->tot_len)
        return 0;
    ip_addr_t src, dst;
    uint32_t w[4];
    memcpy(w, h + 8, 16);
    IP_ADDR6(&src, w[0], w[1], w[2], w[3]);
    memcpy(w, h + 24, 16);
    IP_ADDR6(&dst, w[0], w[1], w[2], w[3]);
    if (next == kProtoIcmp6 && len >= 8 && len <= kMaxIcmp) {
        if (pbuf_copy_partial(p, gIcmp, uint16_t(len), sizeof h) != len)
            return 0;
        /* The pseudo-header: both addresses, the length, the next header. */
        uint32_t acc = inet_sum(h + 8, 32, 0);
        acc += uint32_t(len) + kProtoIcmp6;
        if (!checksumOk(inet_sum(gIcmp, len, acc)))
            return 0;
        if (gIcmp[0] == kRouterAdvert)
            observeRouterAdvertisement(p, inp, gIcmp, len);
        if (gIcmp[0] == kEcho6Request) {
            if (ip6_addr_ismulticast(ip_2_ip6(&dst))) {
                pbuf_free(p); /* a group's echo request is not answered */
                return 1;
            }
            lwip_icmp_data_event(&src, &dst, uint32_t(len - 8));
        } else if (gIcmp[0] == kEcho6Reply && netif_get_ip6_addr_match(inp, ip_2_ip6(&dst)) >= 0) {
            postEchoReply(gIcmp, len, src);
        }
        return 0;
    }
    if (sDataEventCallback == nullptr)
        return 0;
    uint8_t t[14];
    if (next == kProtoUdp && len >= 8 && pbuf_copy_partial(p, t, 8, sizeof h) == 8)
        lwip_udp_data_event(&src, &dst, rd16(t), rd16(t + 2), uint32_t(len - 8));
    else if (next == kProtoTcp && len >= 20 && pbuf_copy_partial(p, t, 14, sizeof h) == 14 && (t[12] >> 4) * 4u <= len)
        lwip_tcp_data_event(&src, &dst, rd16(t), rd16(t + 2), uint8_t(t[13] & 0x3F), uint32_t(len - (t[12] >> 4) * 4u),
                            TCP_EVENT_NULL);
    return 0;
}

/* A fragment starts or feeds a reassembly: its timer must run. */
void wakeReassembly4(const struct pbuf *p)
{
    uint8_t h[8];
    if (pbuf_copy_partial(p, h, sizeof h, 0) == sizeof h && (h[0] >> 4) == 4 && (rd16(h + 6) & 0x3FFF) != 0)
        netCyclicTimerWake(kNetRowIpReass);
}

/* The IPv6 headers that may precede a fragment header or an MLD message. */
bool isSkippableExtension(uint8_t next) { return next == 0 || next == 43 || next == 60; }

/* A fragment wakes reassembly; a multicast listener query (which comes after
 * a hop-by-hop header) schedules reports, which wakes their timer. */
void wakeTimersFor6(const struct pbuf *p)
{
    uint8_t h[40];
    if (pbuf_copy_partial(p, h, sizeof h, 0) != sizeof h || (h[0] >> 4) != 6)
        return;
    uint8_t next = h[6];
    uint32_t offset = sizeof h;
    for (int hops = 0; hops < 8 && isSkippableExtension(next); hops++) {
        uint8_t e[2];
        if (offset > 0xFFFF - 2 || pbuf_copy_partial(p, e, 2, uint16_t(offset)) != 2)
            return;
        next = e[0];
        offset += (uint32_t(e[1]) + 1) * 8;
    }
    if (next == kProtoFragment6) {
        netCyclicTimerWake(kNetRowIp6Reass);
        return;
    }
    uint8_t type;
    if (next == kProtoIcmp6 && offset <= 0xFFFF && pbuf_copy_partial(p, &type, 1, uint16_t(offset)) == 1 &&
        type == kMldQuery)
        netCyclicTimerWake(kNetRowMld6);
}

} // namespace

extern "C" {

int lwip_ip4_input_hook(struct pbuf *p, struct netif *inp)
{
    wakeReassembly4(p);
    if (sDivert != nullptr && sDivert(p, inp) != 0)
        return 1;
    return ip4Input(p, inp);
}

int lwip_ip6_input_hook(struct pbuf *p, struct netif *inp)
{
    wakeTimersFor6(p);
    if (sDivert != nullptr && sDivert(p, inp) != 0)
        return 1;
    return ip6Input(p, inp);
}

void net_ip_divert_set(net_ip_divert_fn fn) { sDivert = fn; }

void netif_ps_set_ra_hook(netif_ps_ra_hook_t hook) { sRaHook = hook; }

void lwip_data_event_register(data_event_callback cb, void *arg)
{
    sDataEventCallbackArg = arg;
    sDataEventCallback = cb;
}

err_t lwip_tcp_data_event(const ip_addr_t *src, const ip_addr_t *dst, uint16_t src_port, uint16_t dst_port,
                          uint8_t flags, uint32_t payload_len, int event)
{
    if (sDataEventCallback == nullptr)
        return ERR_OK;
    auto *r = newRecord<tcp_data_t>();
    if (r == nullptr)
        return ERR_MEM;
    fillTuple(r->tuple.tuple, 0, src, dst, src_port, dst_port);
    r->tcp_flags = flags;
    r->tcp_payload_length = payload_len;
    r->tcp_event = event == TCP_CONNECT || event == TCP_DISCONNECT ? tcp_event_e(event) : TCP_EVENT_NULL;
    sDataEventCallback(sDataEventCallbackArg, r);
    return ERR_OK;
}

void lwip_tcp_conn_event_hook(struct tcp_pcb *pcb, int event)
{
    /* As the segment that caused it arrived: from the peer to us. */
    lwip_tcp_data_event(&pcb->remote_ip, &pcb->local_ip, pcb->remote_port, pcb->local_port, 0, 0, event);
}

err_t lwip_udp_data_event(const ip_addr_t *src, const ip_addr_t *dst, uint16_t src_port, uint16_t dst_port,
                          uint32_t payload_len)
{
    if (sDataEventCallback == nullptr)
        return ERR_OK;
    auto *r = newRecord<udp_data_t>();
    if (r == nullptr)
        return ERR_MEM;
    fillTuple(r->tuple.tuple, 1, src, dst, src_port, dst_port);
    r->udp_payload_length = payload_len;
    sDataEventCallback(sDataEventCallbackArg, r);
    return ERR_OK;
}

err_t lwip_icmp_data_event(const ip_addr_t *src, const ip_addr_t *dst, uint32_t payload_len)
{
    if (sDataEventCallback == nullptr)
        return ERR_OK;
    auto *r = newRecord<icmp_data_t>();
    if (r == nullptr)
        return ERR_MEM;
    fillTuple(r->tuple.tuple, 2, src, dst, 0, 0);
    r->icmp_payload_length = payload_len;
    sDataEventCallback(sDataEventCallbackArg, r);
    return ERR_OK;
}

} // extern "C"
