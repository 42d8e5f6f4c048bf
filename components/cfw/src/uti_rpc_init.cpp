/* Start-up of the modem-service client: the RPC channel and the router
 * that hands every modem event to the dispatcher. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'F', 'W', ' ')

#include "cfw_uti.h"
#include "osi_api.h"

rpcChannel_t *gCfwRpcChannel = nullptr;

void CFW_RpcSendEvent(void *ctx, const osiEvent_t *event)
{
    (void)ctx;
    cfwDispatchSendEvent(event);
}

void CFW_RpcInit(void)
{
    cfwDispatchInit();
    gCfwRpcChannel = rpcChannelOpen();
    if (!rpcRegisterEvents(gCfwRpcChannel, 0, 0xFFFFFFFFu, CFW_RpcSendEvent, nullptr)) {
        OSI_LOGE("CFW: modem events cannot be routed");
        osiPanic();
    }
}
