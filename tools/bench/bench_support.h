/* What the packet-data benchmarks share: the wall clock of a transfer and
 * context 1 of SIM 0 brought up through the modem model and "net" (the
 * network tests' bring-up). */
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <time.h>

#include "../../components/net/test/net_bringup.h"

namespace bench {

inline double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/* Context 1 of SIM 0 up, as the network tests bring it up. */
using nettest::bringUp;

} // namespace bench

#endif
