/* The PPP link of a dial-up call on an AT channel in data mode.
 *
 * The dial entry starts it before switching the channel into data mode: it
 * attaches to the channel as the data-mode engine's consumer, creates the
 * PPP session and records it on the channel. Bytes from the channel reach
 * the PPP layer in order, read from the engine on "net" (while they are not
 * read the engine leaves further input on the device: flow control). PPP
 * output goes into the engine's transmit ring; what does not fit waits in a
 * bounded queue of the link and goes out as the channel drains, and only
 * output beyond that bound is refused (the PPP layer then counts the frame
 * as failed, never as sent).
 *
 * The link ends when the host hangs up (LCP terminate), the link fails, or
 * zorv_ppp_serial_hangup is called: the session is deleted, the consumer
 * detached, the channel switched back to command mode and `ended` told
 * (on "net", without locks held). */
#ifndef PPP_SERIAL_H
#define PPP_SERIAL_H

#include <stdint.h>

#include "ppp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_dispatch;

typedef void (*zorv_ppp_ended_cb_t)(struct zv_dispatch *ch, int err_code, void *ctx);

/* Bytes a link may hold back while the channel is full. */
#define ZV_PPP_TX_QUEUE_MAX 16384
/* The consumer's ring sizes in the data-mode engine. */
#define ZV_PPP_RX_RING 8192
#define ZV_PPP_TX_RING 8192

/* Starts the link; 0, or -1 (bad arguments, the channel already has a
 * consumer, the context already dialled or its interface busy, out of
 * memory). A context that is not active is attached and activated once the
 * host's LCP is up, and deactivated when the link ends. */
int zorv_ppp_serial_start(struct zv_dispatch *ch, uint8_t cid, uint8_t sim, int activated_by_ppp,
                          zorv_ppp_ended_cb_t ended, void *ended_ctx);
/* Hangs up with the LCP terminate exchange (`at_once` 0) or at once. 0, or
 * -1 when the channel has no link. */
int zorv_ppp_serial_hangup(struct zv_dispatch *ch, int at_once);
/* The channel's session, or NULL. */
pppSession_t *zorv_ppp_serial_session(struct zv_dispatch *ch);

#ifdef __cplusplus
}
#endif
#endif
