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

bool pppSessionIsAlive(pppSession_t *ppp);

/* The NAT sessions' downlink queue, counted for all sessions together:
 * packets of more than 159 bytes (at most 129 queued) and smaller ones (at
 * most 257), and the packets dropped because their class was full. */
void pppSessionNatQueueStats(uint32_t *big, uint32_t *small, uint32_t *dropped);

#ifdef __cplusplus
}
#endif
#endif
