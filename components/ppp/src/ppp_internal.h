/* Between a PPP session and the attach/activation flow its dial starts.
 * Sessions are named by an id, never by pointer: an answer that arrives
 * after its session was deleted finds nothing. */
#ifndef PPP_INTERNAL_H
#define PPP_INTERNAL_H

#include <stdint.h>

namespace pppserver {

/* The session's context is not active: attach when needed, then activate
 * it (retried on the network's transient refusals). Runs on "ZUTIHandle";
 * ends in sessionActivated or sessionSetupFailed. False when the flow could
 * not start (no thread for the modem's answers). */
bool startActivation(uint32_t id, uint8_t sim, uint8_t cid);
/* The session is deleted: a pending request's answer is dropped. */
void cancelActivation(uint32_t id);
/* Deactivates a context the dial activated (the session is gone). */
void deactivateContext(uint8_t sim, uint8_t cid);

/* From the flow, any thread (post to "net"). */
void sessionActivated(uint32_t id, uint8_t sim, uint8_t cid, bool by_ppp);
void sessionSetupFailed(uint32_t id);

} // namespace pppserver

#endif
