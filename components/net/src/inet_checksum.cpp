/* The Internet checksum (see inet_checksum.h). */
#include "inet_checksum.h"

extern "C" {

uint32_t inet_sum(const uint8_t *data, size_t len, uint32_t acc)
{
    for (size_t i = 0; i + 1 < len; i += 2)
        acc += uint32_t(data[i] << 8 | data[i + 1]);
    if (len & 1)
        acc += uint32_t(data[len - 1] << 8);
    return acc;
}

uint16_t inet_fold(uint32_t acc)
{
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc & 0xFFFF);
}

uint32_t inet_pseudo4(const uint8_t src[4], const uint8_t dst[4], uint8_t proto, uint32_t len)
{
    return inet_sum(dst, 4, inet_sum(src, 4, 0)) + proto + (len >> 16) + (len & 0xFFFF);
}

uint32_t inet_pseudo6(const uint8_t src[16], const uint8_t dst[16], uint8_t next, uint32_t len)
{
    return inet_sum(dst, 16, inet_sum(src, 16, 0)) + next + (len >> 16) + (len & 0xFFFF);
}

uint16_t inet_checksum6(const uint8_t *ip6, const uint8_t *msg, uint32_t len, uint8_t next)
{
    return inet_fold(inet_sum(msg, len, inet_pseudo6(ip6 + 8, ip6 + 24, next, len)));
}

} // extern "C"
