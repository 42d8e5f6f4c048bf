/* A context brought up through the modem model and the "net" thread, for
 * the network tests and the packet-data benchmarks (no test framework here). */
#ifndef NET_BRINGUP_H
#define NET_BRINGUP_H

#include <stdint.h>
#include <string.h>

#include "../../rpc/test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "drv_ps_path.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "osi_api.h"

namespace nettest {

inline void ignoreEvent(void *, const osiEvent_t *) {}

/* Sleeps on chip time until `done` or `ms` pass; the final value. */
template <typename F>
bool waitFor(F done, uint32_t ms = 5000)
{
    for (uint32_t t = 0; !done() && t < ms; t += 10)
        osiThreadSleep(10);
    return done();
}

/* The modem released and its RPC channel open, its events taken and
 * dropped, calls going through (firmware thread). */
inline bool openModemLink()
{
    if (!rpctest::startModem())
        return false;
    gCfwRpcChannel = rpcChannelOpen();
    return gCfwRpcChannel != nullptr && rpcRegisterEvents(gCfwRpcChannel, 500, 5999, ignoreEvent, nullptr) &&
           rpctest::announceModem(gCfwRpcChannel);
}

/* The modem link, the packet path and "net", and context `cid` of SIM 0
 * active with its interface up (firmware thread). */
inline bool bringUp(uint8_t cid = 1)
{
    if (!openModemLink())
        return false;
    drvPsPathInit();
    net_init();
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.nPdpType = 1;
    ctx.nApnSize = 8;
    memcpy(ctx.pApn, "internet", 8);
    if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_0) != 0 || CFW_GprsAct(1, cid, 7, CFW_SIM_0) != 0)
        return false;
    osiEvent_t ev = {};
    ev.id = EV_TCPIP_CFW_GPRS_ACT;
    ev.param1 = cid;
    ev.param3 = 0;
    osiEventSend(netGetTaskID(), &ev);
    return waitFor([cid] { return getGprsNetIf(0, cid) != nullptr; });
}

} // namespace nettest

#endif
