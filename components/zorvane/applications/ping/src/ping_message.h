/* The echo request the ping service sends and the checks of what comes
 * back, apart from any socket so that they can be tested on their own. */
#ifndef PING_MESSAGE_H
#define PING_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "zv_ping.h"

namespace zvping {

struct EchoRequest {
    bool v6;
    uint16_t id;
    uint16_t seq;
    uint32_t sent_at; /* up-time, ms */
    uint32_t session_id;
};

/* The request in `out` (`size` bytes, 16..256): type, code, checksum (the
 * Internet checksum for ICMP, 0 for ICMPv6 whose checksum the stack fills),
 * identifier and sequence big-endian, send time and session id
 * little-endian, then payload bytes 0, 1, 2, ... */
void buildEchoRequest(const EchoRequest &request, uint8_t *out, size_t size);

struct EchoReply {
    uint16_t id;
    uint16_t seq;
    uint32_t sent_at;
    uint32_t session_id;
};

/* An echo reply in a received datagram (with its IP header): false for
 * anything else, a short or a fragmented one. */
bool parseEchoReply(const uint8_t *datagram, size_t size, bool v6, EchoReply *reply);

/* The reply to `latest`, the one request in flight: an echo reply whose
 * identifier, sequence number, session id and send time are the request's.
 * The round trip is then measured from the send time the session kept, so
 * that nothing of it comes from the network. */
bool isAwaitedReply(const uint8_t *datagram, size_t size, const EchoRequest &latest);

/* One more reply with round trip `rtt` ms. */
void updateSummary(zv_ping_summary_type *summary, uint32_t rtt);

uint16_t internetChecksum(const uint8_t *data, size_t size);

} // namespace zvping

#endif
