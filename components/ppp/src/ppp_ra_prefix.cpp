/* The dialled-in host's prefix, from the advertisements on their way to it. */
#include <string.h>

#include "ip6_host_answers.h"
#include "ppp_session.h"

extern "C" {

// The first prefix information option that passes the checks wins; both outputs are written only
// when it returns true.
bool ppp_ra_prefix(const uint8_t *pkt, size_t len, uint8_t prefix[16], uint8_t *prefix_len)
{
    if (!ip6_is_router_advertisement(pkt, len) || prefix == nullptr || prefix_len == nullptr)
        return false;
    constexpr size_t kIp6Header = 40, kRaMinimum = kIp6Header + 16;
    const size_t payload = size_t(pkt[4] << 8 | pkt[5]);
    // A length field larger than the bytes received would carry the walk past the buffer.
    if (payload > len - kIp6Header)
        return false;
    constexpr uint8_t kPrefixInformation = 3;
    constexpr size_t kPrefixOptionSize = 32;
    const size_t end = kIp6Header + payload;
    for (size_t at = kRaMinimum; at + 2 <= end;) {
        // The length byte counts units of 8 bytes, so 4 gives 32; a 0 would never advance the
        // walk.
        const size_t size = size_t(pkt[at + 1]) * 8;
        if (size == 0 || at + size > end)
            return false; /* a malformed option ends the walk */
        if (pkt[at] == kPrefixInformation && size >= kPrefixOptionSize && pkt[at + 2] <= 128) {
            *prefix_len = pkt[at + 2];
            // Bytes 16 to 31 of the option, inside it thanks to the 32-byte minimum.
            memcpy(prefix, pkt + at + 16, 16);
            return true;
        }
        at += size;
    }
    return false;
}

} // extern "C"
