/* Additions to the stack's socket layer (sockets_ext.h). */
#include "sockets_ext.h"

#include <errno.h>

#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"

int zorv_lwip_tcp_max_rtx = 5;
int zorv_lwip_tcp_syn_max_rtx = 5;
int zorv_lwip_tcp_rto_init = 3000;

namespace {

/* Numbers of the chip's C library (newlib) that differ in Linux. The host
 * build's C library numbers as Linux does, so nothing changes there. */
struct ErrnoRange {
    int first, last, delta;
};
constexpr ErrnoRange kRanges[] = {{35, 44, 7}, {50, 55, 2}, {80, 87, -4}};
struct ErrnoPair {
    int from, to;
};
constexpr ErrnoPair kPairs[] = {
    {45, 35},  {46, 37},  {56, 35},  {57, 59},  {74, 72},  {76, 73},  {77, 74},  {79, 75},  {88, 38},  {90, 39},
    {91, 36},  {92, 40},  {106, 97}, {107, 91}, {108, 88}, {109, 92}, {110, 108}, {112, 98}, {113, 103}, {114, 101},
    {115, 100}, {116, 110}, {117, 112}, {118, 113}, {119, 115}, {120, 114}, {121, 89}, {122, 90}, {123, 93},
    {124, 94}, {125, 99}, {126, 102}, {127, 106}, {128, 107}, {129, 109}, {131, 87}, {132, 122}, {133, 116},
    {135, 123}, {138, 84}, {139, 75}, {143, 86},
};

} // namespace

extern "C" {

int zorvl_get_lwip_tcp_rto_init(void) { return zorv_lwip_tcp_rto_init; }

int lwip_errno_to_linux(int err)
{
    for (const ErrnoRange &r : kRanges) {
        if (err >= r.first && err <= r.last)
            return err + r.delta;
    }
    for (const ErrnoPair &p : kPairs) {
        if (err == p.from)
            return p.to;
    }
    return err;
}

int32_t lwip_getRecvAvailSize(int nSocket)
{
    int avail = 0;
    if (lwip_ioctl(nSocket, FIONREAD, &avail) != 0) {
        errno = EBADF;
        return 0;
    }
    return avail;
}

int32_t lwip_getRecvBufSize(int nSocket)
{
    int size = 0;
    socklen_t len = sizeof size;
    if (lwip_getsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        errno = EBADF;
        return 0;
    }
    return size;
}

struct netif *lwip_getDefaultNetif(void) { return netif_default; }

uint16_t lwip_get_soc_errno(void) { return uint16_t(errno); }

uint16_t lwip_get_socket_errno(void)
{
#ifdef _NEWLIB_VERSION
    return uint16_t(lwip_errno_to_linux(errno));
#else
    return uint16_t(errno);
#endif
}

} // extern "C"
