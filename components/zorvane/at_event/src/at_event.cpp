// The AT engine thread "ZUTIHandle" and the small "ZMsgProcess" thread.
//
// ZUTIHandle takes every modem answer and indication meant for the AT side,
// plus whatever other threads post to it, and offers each event to the
// registered handlers in a fixed order. The handler maps belong to this
// thread but are registered from others (command handlers on ZV_ATC, the
// network thread), so they are guarded by one lock; handlers themselves run
// outside it, so a handler may register again or block without stalling
// registrations elsewhere.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'E', 'V')

#include <stdarg.h>

#include "at_cfg.h"
#include "at_event_internal.h"
#include "cfw_uti.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"

atEngine_t gAtEngine = {};

namespace atevent {
namespace {

constexpr uint32_t kThreadPriority = OSI_PRIORITY_NORMAL;
constexpr uint32_t kUtiHandleStack = 0x8000;
constexpr uint32_t kUtiHandleEvents = 256;
constexpr uint32_t kMsgProcessStack = 4096;
constexpr uint32_t kMsgProcessEvents = 10;

osiMutex_t *gMapLock = nullptr;
osiThread_t *gMsgProcessThread = nullptr;

// Both maps keep their first `count` registrations sorted by id.
template <typename Reg>
const Reg *findReg(const Reg *regs, uint32_t count, uint32_t id)
{
    return static_cast<const Reg *>(osiBsearchUint32(regs, count, sizeof(Reg), offsetof(Reg, id), id));
}

// The one-shot handler of the event's id, removed before it runs so that
// it may register the id again.
bool runOneShot(const osiEvent_t *event)
{
    osiEventDispatch_t *d = gAtEngine.id_man;
    if (d == nullptr)
        return false;
    osiMutexLock(gMapLock);
    const osiEventCallbackReg_t *reg = findReg(d->regs, d->count, event->id);
    if (reg == nullptr) {
        osiMutexUnlock(gMapLock);
        return false;
    }
    const osiEventCallback_t cb = reg->cb;
    void *const ctx = reg->cb_ctx;
    osiEventDispatchUnregister(d, event->id);
    osiMutexUnlock(gMapLock);
    cb(ctx, event);
    return true;
}

bool runHub(const osiEvent_t *event)
{
    osiEventHub_t *hub = gAtEngine.event_hub;
    if (hub == nullptr)
        return false;
    osiMutexLock(gMapLock);
    const osiEventHandlerReg_t *reg = findReg(hub->regs, hub->count, event->id);
    const osiEventHandler_t handler = reg != nullptr ? reg->handler : nullptr;
    osiMutexUnlock(gMapLock);
    if (reg == nullptr)
        return false;
    if (handler != nullptr)
        handler(event);
    return true;
}

void dispatch(const osiEvent_t *event)
{
    ZV_EVT_LOGD("get event: 0x%08x/0x%08x/0x%08x/0x%08x", (unsigned)event->id, (unsigned)event->param1,
               (unsigned)event->param2, (unsigned)event->param3);
    if (bt_handle_cfw_func != nullptr)
        (void)bt_handle_cfw_func(event);

    if (runOneShot(event))
        ZV_EVT_LOG("EVENT HANDLED BY ID!");
    else if (!cfwIsCfwIndicate(event->id) && cfwInvokeUtiCallback(event))
        ; // taken by the callback of its transaction
    else if (runHub(event))
        ;
    else if (zorv_at_app_event_proc(event) != 0) {
        ZV_EVT_LOG("unregistered event");
        // The handler that takes a modem event owns its blocks; this one
        // reached nobody, so they end here.
        rpcEventFreeBlocks(event);
    }

    // Whatever handlers deferred is freed even when nobody took the event.
    osiMemRecyclerEmpty(gAtEngine.mem_recycler);
}

void utiHandleMain(void *)
{
    atEngineTaskEntry();
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event = {};
        if (!osiEventWait(self, &event) || event.id == OSI_EVENT_ID_NONE)
            continue;
        dispatch(&event);
    }
}

void msgProcess(const osiEvent_t *event)
{
    const uint8_t sim = uint8_t(event->param2 & 0xff);
    switch (event->param1) {
    case ZORV_MSG_SAVE_DATA_COUNT:
        if (zv_nw_save_data_count != nullptr)
            (void)zv_nw_save_data_count(sim);
        break;
    case ZORV_MSG_NETLIGHT_CHECK:
        if (zorv_netlight_datatransmit_check != nullptr)
            zorv_netlight_datatransmit_check(sim);
        break;
    case ZORV_MSG_NETLIGHT_TRANSMIT:
        if (zorv_netlight_deal_data_transmit != nullptr)
            zorv_netlight_deal_data_transmit(sim);
        break;
    default:
        ZV_EVT_LOG("unknown msg");
        break;
    }
}

void msgProcessMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event = {};
        if (!osiEventWait(self, &event) || event.id != ZORV_MSG_PROCESS_EVENT_ID)
            continue;
        msgProcess(&event);
    }
}

// The calibration and board-test tools parse the answers byte by byte:
// they expect no echo of their own lines.
bool echoOffInBootMode(osiBootMode_t mode)
{
    return mode == OSI_BOOTMODE_BBAT || mode == OSI_BOOTMODE_CALIB || mode == OSI_BOOTMODE_CALIB_POST ||
           mode == OSI_BOOTMODE_NB_CALIB;
}

// Outside a normal boot the PC tool's only AT channel is the one over diag.
void createDiagAtChannel(osiBootMode_t mode)
{
    constexpr uint32_t kTagDiag = OSI_MAKE_TAG('D', 'I', 'A', 'G');
    if (!zorv_uart_is_allow_create(kTagDiag)) {
        ZV_EVT_LOG("%4c is not allow to open", (unsigned)kTagDiag);
        return;
    }
    atDevice_t *device = atDeviceDiagCreate();
    if (device == nullptr) {
        ZV_EVT_LOG("create diag at device fail");
        osiPanic();
    }
    zv_dispatch *dispatch = zorv_dispatch_create(device, kTagDiag, nullptr, 0);
    if (dispatch == nullptr) {
        ZV_EVT_LOG("create diag at channel fail");
        osiPanic();
    }
    zorv_at_device_create_success(kTagDiag, device, dispatch);
    zorv_dispatch_set_device(device, dispatch);
    atDeviceOpen(device);
    zorv_dispatch_set_mode(dispatch, ZV_ATC_MODE);
    ZV_EVT_LOG("boot mode=%x", (unsigned)mode);
    if (echoOffInBootMode(mode)) {
        const bool off = false;
        zorv_at_set_all_chsetting(ZORV_CHSETTING_ATE, &off, sizeof(off));
    }
}

// A block is deferred once; a full list keeps the block rather than free it
// under a user that still holds it.
void deferFree(osiMemRecycler_t *recycler, void *ptr)
{
    if (osiMemRecyclerPut(recycler, ptr))
        return;
    if (recycler == nullptr || recycler->count >= recycler->size)
        ZV_EVT_LOG("mem recycler full, %p kept", ptr);
}

} // namespace
} // namespace atevent

using namespace atevent;

osiThread_t *atEventAtcThread(void) { return zorv_at_get_engine_id(); }

extern "C" {

bool atEngineInit(void)
{
    if (gMapLock == nullptr)
        gMapLock = osiMutexCreate();
    if (gAtEngine.id_man == nullptr)
        gAtEngine.id_man = osiEventDispatchCreate(AT_ENGINE_ID_MAN_SIZE);
    if (gAtEngine.event_hub == nullptr)
        gAtEngine.event_hub = osiEventHubCreate(AT_ENGINE_EVENT_HUB_SIZE);
    if (gAtEngine.mem_recycler == nullptr)
        gAtEngine.mem_recycler = osiMemRecyclerCreate(AT_ENGINE_MEM_RECYCLER_SIZE);
    return gMapLock != nullptr && gAtEngine.id_man != nullptr && gAtEngine.event_hub != nullptr &&
           gAtEngine.mem_recycler != nullptr;
}

void zorv_msg_process_init(void)
{
    if (gAtEngine.thread_id != nullptr)
        return; // started once for the whole run
    // The engine thread may register the diag channel in the port table
    // before the rest of the start-up reaches the AT ports.
    zv_uart_init();
    if (!atEngineInit())
        ZV_EVT_LOG("at engine init failed");
    gMsgProcessThread = osiThreadCreate("ZMsgProcess", msgProcessMain, nullptr, kThreadPriority,
                                        kMsgProcessStack, kMsgProcessEvents);
    gAtEngine.thread_id = osiThreadCreate("ZUTIHandle", utiHandleMain, nullptr, kThreadPriority,
                                          kUtiHandleStack, kUtiHandleEvents);
    if (gMsgProcessThread == nullptr || gAtEngine.thread_id == nullptr) {
        ZV_EVT_LOG("create at event task fail");
        return;
    }
    // Modem events wait in the new thread's queue until it runs: the
    // modem's first event (its start) may come before this start-up, which
    // runs at a higher priority, lets the thread run.
    cfwDispatchSetMainThread(gAtEngine.thread_id);
}

void atEngineTaskEntry(void)
{
    gAtEngine.thread_id = osiThreadCurrent();
    const osiBootMode_t mode = osiGetBootMode();
    if (mode != OSI_BOOTMODE_NORMAL) {
        ZV_EVT_LOG("boot mode %x: AT over diag", (unsigned)mode);
        createDiagAtChannel(mode);
    }

    if (atAudioInit != nullptr)
        atAudioInit();
    cfwDispatchSetMainThread(gAtEngine.thread_id);
    // Requests made on the threads that never wait for modem events have
    // their answers handled here.
    cfwDispatchSetUtiHandleThread(gAtEngine.thread_id);
    if (atAlarmInit != nullptr)
        atAlarmInit();
    atCfwInit();
    atEventRegister(AT_EVENT_CFW_POWER_ON, atCfwPowerOn);
    if (atPmInit != nullptr)
        atPmInit();
}

void atEngineStart(void) {}

void zorv_at_app_init(void) {}

int zorv_at_app_event_proc(const osiEvent_t *event)
{
    if (event != nullptr && event->id >= AT_APP_EVENT_ID_FIRST && event->id <= AT_APP_EVENT_ID_LAST)
        return 0;
    return -1;
}

osiThread_t *zorv_get_uti_handle_threadId(void) { return gAtEngine.thread_id; }

osiThread_t *atEngineGetThreadId(void) { return gAtEngine.thread_id; }

bool atEngineCallback(osiCallback_t cb, void *ctx)
{
    if (cb == nullptr)
        return false;
    return osiThreadCallback(gAtEngine.thread_id, cb, ctx);
}

bool atEventRegister(uint32_t id, osiEventHandler_t handler)
{
    if (gAtEngine.event_hub == nullptr)
        return false;
    osiMutexLock(gMapLock);
    const bool ok = osiEventHubRegister(gAtEngine.event_hub, id, handler);
    osiMutexUnlock(gMapLock);
    return ok;
}

bool atEventsRegister(uint32_t id, ...)
{
    if (gAtEngine.event_hub == nullptr)
        return false;
    va_list ap;
    va_start(ap, id);
    osiMutexLock(gMapLock);
    const bool ok = osiEventHubVBatchRegister(gAtEngine.event_hub, id, ap);
    osiMutexUnlock(gMapLock);
    va_end(ap);
    return ok;
}

bool zorv_SetPendingIdCmd_via_atEngine(void *ctx, uint32_t id, osiEventCallback_t handler)
{
    if (gAtEngine.id_man == nullptr)
        return false;
    osiMutexLock(gMapLock);
    const bool ok = osiEventDispatchRegister(gAtEngine.id_man, id, handler, ctx);
    osiMutexUnlock(gMapLock);
    return ok;
}

bool atSetPendingIdCmd(atCommand_t *cmd, uint32_t id, osiEventCallback_t handler)
{
    return zorv_SetPendingIdCmd_via_atEngine(cmd, id, handler);
}

bool zorv_UnsetPendingIdCmd_via_atEngine(uint32_t id)
{
    if (gAtEngine.id_man == nullptr)
        return false;
    osiMutexLock(gMapLock);
    const bool ok = osiEventDispatchUnregister(gAtEngine.id_man, id);
    osiMutexUnlock(gMapLock);
    return ok;
}

int zorv_UnsetPendingIdsOf_via_atEngine(const void *ctx)
{
    osiEventDispatch_t *d = gAtEngine.id_man;
    if (d == nullptr || ctx == nullptr)
        return 0;
    int removed = 0;
    osiMutexLock(gMapLock);
    // Unregistering reorders the map: each removal starts the search anew.
    for (bool found = true; found;) {
        found = false;
        for (uint32_t i = 0; i < d->count; i++) {
            if (d->regs[i].cb_ctx == ctx) {
                osiEventDispatchUnregister(d, d->regs[i].id);
                removed++;
                found = true;
                break;
            }
        }
    }
    osiMutexUnlock(gMapLock);
    return removed;
}

void atMemFreeLater(void *ptr)
{
    if (ptr == nullptr)
        return;
    osiThread_t *atc = atEventAtcThread();
    if (atc != nullptr && atc == osiThreadCurrent()) {
        if (!zorv_at_mem_free_later(ptr))
            ZV_EVT_LOG("atc mem recycler refused %p", ptr);
        return;
    }
    deferFree(gAtEngine.mem_recycler, ptr);
}

/* Before "ZMsgProcess" exists (or in a boot that never starts it) the
 * packet path's traffic notices have nowhere to go: that is no failure to
 * trace, and it would otherwise be one record per packet. */
void zorv_msg_handle_sendevent(uint32_t nMsg, uint32_t nParam1, uint32_t nParam2)
{
    if (gMsgProcessThread == nullptr)
        return;
    const osiEvent_t event = {ZORV_MSG_PROCESS_EVENT_ID, nMsg, nParam1, nParam2};
    if (!osiEventSend(gMsgProcessThread, &event))
        ZV_EVT_LOG("send msg %u fail", (unsigned)nMsg);
}

} // extern "C"
