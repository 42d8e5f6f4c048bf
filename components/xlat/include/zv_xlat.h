/* 464XLAT on IPv6-only contexts: the customer-side translator (CLAT) that
 * turns the IPv4 packets of the module's stack, a PPP host or the USB host
 * into IPv6 towards the network's NAT64 and back, its configuration (one
 * record, kept in "/config/z464xlatcfg.nv"), and the discovery of the
 * network's NAT64 prefix by the DNS64 answer for "ipv4only.arpa". */
#ifndef ZV_XLAT_H
#define ZV_XLAT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZV_XLAT_CFG_FILE "/config/z464xlatcfg.nv"
#define ZV_XLAT_VALID_ID 15450
#define ZV_XLAT_DEFAULT_FQDN "ipv4only.arpa"

/* Result codes of the settings (component 0x8516). */
#define ZV_XLAT_ERR_PARAM 0x85160001u
#define ZV_XLAT_ERR_TIMER 0x85160003u

/* The configuration record and the file's content: 152 bytes,
 * little-endian, addresses in network order. */
typedef struct zv_xlat_config_ {
    int32_t valid_id;
    int32_t simcid;
    int32_t profileid;
    uint8_t pdptype;
    uint8_t clat_status;
    uint8_t dns64_mode;
    uint8_t src_prefix_len;
    uint8_t ul_ignore_v4_tos;
    uint8_t dl_v4_tos;
    uint8_t no_df;
    uint8_t udp_zero_cksum;
    uint8_t icmpv4_err_mode;
    uint8_t icmpv6_err_mode; /* 2: send ICMPv6 errors */
    uint8_t dest_prefix_len;
    uint8_t icmp_check;
    char fqdn[64];
    int32_t mtu;
    uint8_t ip[4];
    uint8_t gateway[4];
    uint8_t src_prefix[16];
    uint8_t dst_prefix[16];
    uint8_t gateway6[16];
    uint8_t add_route;
    uint8_t pad[3];
} zv_xlat_config;

/* The run-time state of the translation and of the prefix discovery. */
typedef struct zv_xlat_client_ {
    int32_t simcid;
    int32_t profileid;
    uint8_t ip4_dns[4];
    uint8_t pdptype;
    uint8_t xlat_enable;
    uint8_t plat_support;
    uint8_t plat_state; /* 1: a discovery answer is awaited */
    uint8_t src_addr[16];
    uint8_t dst_addr[16];
    uint32_t lwip_modem;
    void *req_plat_timer;
    uint8_t *ipv4only_arpa_buf;
} zv_xlat_client;

/* What a packet path tells the translator about itself. */
typedef struct xlat_netif {
    uint8_t isDefault;
    uint8_t net_type; /* 0 the module's stack, 1 PPP, 2 USB network */
    uint8_t sim;
    uint8_t cid;
    uint8_t flags; /* release assistance of the uplink write */
    uint32_t app_sn;
    struct netif *netif; /* the context interface whose packet path is written */
    /* Where ICMPv4 errors about the path's own packets go back (a packet too
     * big for the IPv6 path with DF set, a TTL that ran out). NULL: for the
     * module's stack, the interface's input; for others, nowhere. */
    void (*reply_v4)(void *ctx, const uint8_t *pkt, size_t len);
    void *reply_ctx;
} xlat_netif;

/* ---- translator ---- */

void zv_clat_init(void);
zv_xlat_config *zv_clat_get_cfg(int profile_id);
zv_xlat_config *zv_clat_get_cfg_bynetif(struct netif *inp);
int zv_clat_nv_save(const zv_xlat_config *cfg_ptr);
bool zv_clat_prefix_len_valid(int len);

/* Uplink. Non-NULL when the translator took the packet: it was translated
 * and written, or it was for translation and dropped (an ICMPv4 error may
 * have gone back): the caller neither writes nor keeps it. NULL: the
 * caller goes on with the packet. On an interface whose IPv4 address is
 * the translator's virtual one, an untranslatable packet is taken and
 * dropped: raw IPv4 has no place on an IPv6-only bearer. */
void *zv_clat_4to6(uint8_t *ip_packet, uint16_t packet_length, xlat_netif *Intf);

/* Downlink. Returns a new IPv4 packet (the caller frees it, at least 1600
 * bytes) with its length in `*convert_length`; or `ip6_packet` with
 * `*convert_length` 0 when the packet is not for translation (the IPv6
 * stack takes it); or NULL with `*convert_length` 0 when it was for
 * translation but cannot be delivered (drop it). */
uint8_t *zv_clat_6to4(struct netif *inp_netif, uint8_t *ip6_packet, uint16_t packet_length,
                      uint16_t *convert_length);

/* The glue of a relayed host's packets (a dialled-in PPP host, the USB
 * host) around the translator, for the context interface `netif` of
 * `sim_cid` (SIM in the high nibble). Uplink: offers the host's IPv4 packet
 * (`net_type` as in xlat_netif; the translator may rewrite it in place);
 * true when it took it. ICMPv4 errors about the packet go to `reply` with
 * `reply_ctx`. Downlink: a packet from the NAT64 prefix becomes IPv4 in
 * place (its IPv4 form is shorter); the length to deliver (`n` when the
 * packet was not for the translator), or 0 when the translator had it but
 * it cannot be delivered. */
bool zv_clat_host_uplink(uint8_t net_type, uint8_t sim_cid, struct netif *netif, uint8_t *pkt, uint16_t len,
                         void (*reply)(void *ctx, const uint8_t *pkt, size_t len), void *reply_ctx);
int zv_clat_host_downlink(struct netif *netif, uint8_t *pkt, int n);

int zv_clat_set_dns_ipv4_addr(uint8_t nSim, uint8_t profile_idx, const ip4_addr_t *new_dns,
                              const ip4_addr_t *new_ipv4);
uint32_t zv_clat_get_dns_addr(uint8_t nSim, uint8_t profile_idx, ip_addr_t *new_pri);

/* The packet path writes the CLAT makes (tests replace them). NULL
 * restores the packet-data path. */
typedef int (*zv_clat_writer_t)(xlat_netif *intf, const uint8_t *pkt, size_t len, bool count);
void zv_clat_set_writer(zv_clat_writer_t writer);
int zv_clat_out_to_ps(xlat_netif *intf, const uint8_t *pkt, size_t len, bool count);

/* ---- settings and prefix discovery ---- */

void zv_xlat_init(void);
void zv_xlat_update_enable(void);
uint8_t zv_xlat_get_enable(void);
void zv_xlat_set_enable(uint8_t value);
uint8_t zv_xlat_clat_enable(void);
zv_xlat_client *zv_xlat_client_get(void);
uint32_t zv_xlat_setopt(int id, int opt_tag, const void *value, int len);
uint32_t zv_xlat_get_allparam_string(char *str_buf, int len);
uint32_t zv_xlat_set_ipv6_mtu(struct netif *inp, uint32_t mtu6);
uint32_t zv_xlat_set_src_prefix_len(struct netif *inp, const ip6_addr_t *prefix_addr, uint8_t len, uint32_t lwip_modem);
uint32_t zv_xlat_set_dest_prefix_len(int profile_id, const uint8_t prefix_addr[16], uint8_t len);
void zv_xlat_update_dest_prefix_len(int profile_id, const uint8_t v6_addr[16]);
/* A router advertisement (its ICMPv6 message) that arrived on `inp`: its
 * first autonomous prefix becomes the source prefix, its MTU the path's. */
void zv_xlat_observe_ra(struct netif *inp, const uint8_t *icmp, size_t len);

/* ---- across PSM ---- */

/* What the translator learnt at run time and the RAM loses in PSM: the
 * prefixes, the path MTU and whether it translates. Kept as its own PSM
 * data record (owner ZV_XLAT_PSM_OWNER). */
#define ZV_XLAT_PSM_OWNER 108
typedef struct zv_xlat_psm_state {
    uint8_t valid; /* 1 */
    uint8_t xlat_enable;
    uint8_t plat_support;
    uint8_t src_prefix_len;
    uint8_t dest_prefix_len;
    uint8_t pad[3];
    int32_t mtu;
    uint8_t src_prefix[16];
    uint8_t dst_prefix[16];
} zv_xlat_psm_state_t;
void zv_xlat_psm_build(zv_xlat_psm_state_t *out);
void zv_xlat_psm_apply(const zv_xlat_psm_state_t *state);
/* On the way into PSM: the record into the kernel's PSM data. */
void zv_xlat_psm_save(void);

/* The prefix length of RFC 6052 whose position holds 192.0.0.170 or
 * 192.0.0.171 in a synthesised address; 96 when none does. */
int zv_dns64_prefix_len(const uint8_t v6_addr[16]);

/* DNS64 query: the query for `host` (AAAA) into `buf`; its length, 0 when
 * it does not fit. `id` is the query's identifier. */
size_t zv_dns64_pack_query_packet(uint8_t *buf, size_t size, uint16_t id, const char *host);
/* The AAAA addresses of an answer to the query (`query_len` bytes sent):
 * how many were found (at most `max`), -1 when the message is not an
 * answer to it. */
int zv_dns64_parse_answer(const uint8_t *msg, size_t len, const uint8_t *query, size_t query_len,
                          uint8_t (*aaaa)[16], int max);

/* Discovery through the socket layer of context 1 of SIM 0. The system
 * resolver: 0 when its first answer is IPv6 (copied to dest_addr), 1 when
 * IPv4, 255 for another answer, -1 when resolution fails. */
int zv_dns64_ipv4only_arpa_plat(const char *host, uint8_t dest_addr[16]);
/* A UDP socket asking the context's IPv6 DNS server directly (3 tries,
 * `timeout` ms each, 3000 when below 1): 0 when AAAA answers came, -1
 * otherwise. `ipinfo` is not written. */
int zv_dns64_socket_gethostbyname(const char *host, void *ipinfo, int timeout);

/* The raw discovery: a hand-built query written into the packet path of
 * `inp` (context 1 of SIM 0 without one); 0 when written. */
int zv_dns64_ps_ipv4only_arpa(struct netif *inp, const char *host);
/* The answer to it, a UDP payload the downlink caught; 0 when a prefix was
 * found. */
int zv_dns64_ps_recv_ipv4only_arpa(struct netif *inp_netif, const uint8_t *recv_buf, size_t len);
/* The answer time-out: a discovery unanswered for this long is retried,
 * up to ZV_PLAT_TRIES queries in all, then the translation stays off. */
#define ZV_PLAT_ANSWER_MS 3000
#define ZV_PLAT_TRIES 3
/* Starts the discovery for an interface (no second one while one runs). */
uint32_t zv_xlat_app_create(struct netif *inp);
/* For tests: the discovery's queries sent so far. */
uint32_t zv_xlat_plat_queries(void);

#ifdef __cplusplus
}
#endif
#endif
