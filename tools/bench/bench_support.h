/* What the packet-data benchmarks share: the wall clock of a transfer and
 * context 1 of SIM 0 brought up through the modem model and "net". */
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <string.h>
#include <time.h>

#include "../../components/rpc/test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "drv_ps_path.h"
#include "net_thread.h"
#include "netif_ps.h"

namespace bench {

inline double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline void ignoreEvent(void *, const osiEvent_t *) {}

/* The modem link, the packet path and "net", and context 1 of SIM 0 active
 * (IPv4) with its interface up (firmware thread). */
inline bool bringUp()
{
    if (!rpctest::startModem())
        return false;
    gCfwRpcChannel = rpcChannelOpen();
    if (gCfwRpcChannel == nullptr || !rpcRegisterEvents(gCfwRpcChannel, 500, 5999, ignoreEvent, nullptr) ||
        !rpctest::announceModem(gCfwRpcChannel))
        return false;
    drvPsPathInit();
    net_init();
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.nPdpType = 1;
    if (CFW_GprsSetPdpCxtV2(1, &ctx, CFW_SIM_0) != 0 || CFW_GprsAct(1, 1, 7, CFW_SIM_0) != 0)
        return false;
    osiEvent_t ev = {EV_TCPIP_CFW_GPRS_ACT, 1, 0, 0};
    osiEventSend(netGetTaskID(), &ev);
    for (int i = 0; i < 500 && getGprsNetIf(0, 1) == nullptr; i++)
        osiThreadSleep(10);
    return getGprsNetIf(0, 1) != nullptr;
}

} // namespace bench

#endif
