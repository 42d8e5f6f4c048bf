/* PPP dial-up server sessions.
 *
 * A host that dials a packet-data call over an AT channel gets a PPP link
 * whose far end is this module. The PPP protocol machine (LCP, IPCP,
 * IPV6CP) is the stack's, listening; a session hands the host the context's
 * address and DNS servers and relays IP packets between the link and the
 * context's packet-data path ("direct" relay: the context's interface is
 * borrowed, `link_mode` 1, and its downlink goes to the link), or, for a
 * context with NAT enabled, through NAT: the session gets a LAN interface
 * of its own ("PP", `link_mode` 5) behind the context's WAN interface, our
 * IPCP address is the WAN address, the host's a LAN address, and downlink
 * packets wait in a bounded queue that `dl_thread` drains as the channel
 * takes them.
 *
 * The serial side is given as callbacks: `output_cb` writes PPP bytes to the
 * channel, `end_cb` reports the end of the link once, `flowctrl_cb` says
 * whether the channel takes more (0), wants input handled first (1) or is
 * full (2 or more). Bytes from the channel go in through pppSessionInput. */
#ifndef PPP_SESSION_H
#define PPP_SESSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pppSession pppSession_t;

/* Returns the count taken: all of `len`, or less when the channel cannot
 * take (or queue) the bytes; a short count is a failed frame, not a sent
 * one. */
typedef uint32_t (*pppOutputCallback_t)(void *ctx, const uint8_t *data, uint32_t len);
typedef void (*pppEndCallback_t)(void *ctx, int err_code);
typedef int (*pppFlowControlCallback_t)(void *ctx);

#define PPP_FLOWCTRL_SEND 0
#define PPP_FLOWCTRL_INPUT_WAITING 1
#define PPP_FLOWCTRL_FULL 2

/* Our end of the link in IPCP (direct relay). */
#define PPP_SERVER_LOCAL_ADDR "192.168.0.1"

/* A listening session for context `cid` of SIM `sim`, or NULL: the
 * context already has a session, its interface is in PPP mode or in other
 * use, out of memory. Once LCP is up the session makes sure the context is
 * active (attaching and activating it when needed) and then lets IPCP and
 * IPV6CP start; a setup that fails closes the link. `dl_thread` runs the
 * NAT downlink ("net" when NULL); the direct relay's downlink runs on
 * "net". With NAT a context whose PPP LAN interface exists is refused.
 * `activated_by_ppp`
 * says whether the caller activated the context for this call (it is then
 * deactivated at the end, as one the session activates itself). */
pppSession_t *pppSessionCreate(uint8_t cid, uint8_t sim, osiThread_t *dl_thread, pppOutputCallback_t output_cb,
                               void *output_cb_ctx, pppEndCallback_t end_cb, void *end_cb_ctx,
                               pppFlowControlCallback_t flowctrl_cb, void *flowctrl_cb_ctx, int activated_by_ppp);
/* Closes the link: `termflag` non-zero at once, 0 with the LCP terminate
 * exchange. True for a live session. */
bool pppSessionClose(pppSession_t *ppp, int termflag);
/* Frees the session and gives the context's interface back. False for
 * NULL or an already deleted session. */
bool pppSessionDelete(pppSession_t *ppp);
/* The context went away: its session, if any, closes with the terminate
 * exchange. */
void pppSessionDeleteByNetifDestoryed(uint8_t nSimId, uint8_t nCid);

/* Received channel bytes, in order, into the PPP layer (takes the core
 * lock). */
void pppSessionInput(pppSession_t *ppp, const uint8_t *data, int len);
/* The channel has room again: a downlink that waited for it resumes. */
void pppSessionResumeDownlink(pppSession_t *ppp);

/* The link's state for tests and status: whether IPCP is up, and the
 * addresses handed to the host. */
bool pppSessionIpcpUp(pppSession_t *ppp);

/* Router advertisements on their way to the host: an IPv6 packet whose
 * next header is ICMPv6 with type 134. RA_reply sets its flags byte to
 * 0x40 (addresses by autoconfiguration, other settings by DHCPv6) and
 * recomputes the checksum; one already 0x40, or too short to hold its
 * header, is left alone. Both work on one packet of `len` bytes. */
bool ppp_is_ra_packet(const uint8_t *pkt, size_t len);
/* The first prefix-information option of an advertisement: its prefix and
 * length; false when it has none or an option runs past the packet. */
bool ppp_ra_prefix(const uint8_t *pkt, size_t len, uint8_t prefix[16], uint8_t *prefix_len);
void ppp_ra_adjust(uint8_t *pkt, size_t len);
bool pppSessionIsAlive(pppSession_t *ppp);

/* The NAT sessions' downlink queue, counted for all sessions together:
 * packets of more than 159 bytes (at most 129 queued) and smaller ones (at
 * most 257), and the packets dropped because their class was full. */
void pppSessionNatQueueStats(uint32_t *big, uint32_t *small, uint32_t *dropped);

/* DHCPv6 information requests of the host (IPv6, UDP from port 546 to 547,
 * message type 11), checked against the lengths the packet carries. The
 * reply (message type 7, the request's transaction id and client
 * identifier, a link-layer server identifier from `server_addr` and the
 * `dns_count` (0..2) DNS servers) goes from `server_addr` to the request's
 * source; ppp_dhcp6_info_reply returns its length, 0 for a request that is
 * not one or a buffer too small. */
bool ppp_is_dhcp6_info_request(const uint8_t *pkt, size_t len);
size_t ppp_dhcp6_info_reply(const uint8_t *req, size_t len, const uint8_t server_addr[16],
                            const uint8_t (*dns)[16], unsigned dns_count, uint8_t *out, size_t cap);

#ifdef __cplusplus
}
#endif
#endif
