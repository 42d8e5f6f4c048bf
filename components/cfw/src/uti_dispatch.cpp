/* Transaction ids and modem-event routing (see cfw_uti.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'F', 'W', ' ')

#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"

cfwContext_t *gCfwCtx = nullptr;
uint16_t zorv_sms_count = 200;

namespace {

/* The service id under which UTIs are fetched from the modem. */
constexpr uint32_t kUtiServiceId = 0;

/* Index of the first registration of uti, or -1. Lock held. */
int findRegistration(const cfwContext_t *ctx, uint16_t uti)
{
    for (int i = 0; i < ctx->pending_uti_count; i++) {
        if (ctx->pending_uti_regs[i].uti == uti)
            return i;
    }
    return -1;
}

/* The last registration takes the freed slot. Lock held. */
void removeAt(cfwContext_t *ctx, int index)
{
    const int last = ctx->pending_uti_count - 1;
    if (index != last)
        ctx->pending_uti_regs[index] = ctx->pending_uti_regs[last];
    ctx->pending_uti_count = uint16_t(last);
}

uint16_t fetchUti()
{
    uint8_t uti = 0;
    CFW_GetFreeUTI(kUtiServiceId, &uti); /* its result word is not used */
    return uti;
}

/* Where the answers of a request made with thread NULL go. */
osiThread_t *defaultTarget(const cfwContext_t *ctx)
{
    osiThread_t *current = osiThreadCurrent();
    for (osiThread_t *no_wait : ctx->no_wait_threads) {
        if (no_wait != nullptr && no_wait == current && ctx->uti_handle_thread != nullptr) {
            OSI_LOGI("uti convert to zorvane uti task");
            return ctx->uti_handle_thread;
        }
    }
    return current;
}

} // namespace

void cfwDispatchInit(void)
{
    if (gCfwCtx != nullptr)
        return;
    auto *ctx = static_cast<cfwContext_t *>(osiCalloc(1, sizeof(cfwContext_t)));
    if (ctx == nullptr) {
        OSI_LOGE("CFW: no memory for the event dispatcher");
        return;
    }
    ctx->lock = osiMutexCreate();
    if (ctx->lock == nullptr) {
        OSI_LOGE("CFW: no memory for the event dispatcher");
        osiFree(ctx);
        return;
    }
    gCfwCtx = ctx;
}

void cfwDispatchSetMainThread(osiThread_t *thread)
{
    if (gCfwCtx != nullptr)
        gCfwCtx->main_thread = thread;
}

void cfwDispatchSetUtiHandleThread(osiThread_t *uti_handle)
{
    if (gCfwCtx != nullptr)
        gCfwCtx->uti_handle_thread = uti_handle;
}

void cfwDispatchSetNoWaitThreads(osiThread_t *at_engine, osiThread_t *data_engine)
{
    if (gCfwCtx != nullptr) {
        gCfwCtx->no_wait_threads[0] = at_engine;
        gCfwCtx->no_wait_threads[1] = data_engine;
    }
}

uint16_t cfwRequestUTIEx(osiEventCallback_t cb, void *cb_ctx, osiThread_t *thread, bool auto_remove)
{
    cfwContext_t *ctx = gCfwCtx;
    if (ctx == nullptr) {
        OSI_LOGE("CFW: no UTI: no dispatcher");
        return CFW_UTI_INVALID;
    }
    osiThread_t *target = thread != nullptr ? thread : defaultTarget(ctx);
    for (int fetched = 1; fetched <= CFW_UTI_MAX_FETCHES; fetched++) {
        /* The modem call is made without the lock. */
        const uint16_t uti = fetchUti();
        osiMutexLock(ctx->lock);
        if (ctx->pending_uti_count >= CFW_UTI_MAX_PENDING) {
            osiMutexUnlock(ctx->lock);
            OSI_LOGE("CFW: no UTI: %d requests already wait for answers", CFW_UTI_MAX_PENDING);
            return CFW_UTI_INVALID;
        }
        if (findRegistration(ctx, uti) >= 0) {
            osiMutexUnlock(ctx->lock);
            continue;
        }
        ctx->pending_uti_regs[ctx->pending_uti_count] = {uti, auto_remove, target, cb, cb_ctx};
        ctx->pending_uti_count++;
        osiMutexUnlock(ctx->lock);
        return uti;
    }
    /* Registering a UTI in use would hand one request's answer to another. */
    OSI_LOGE("CFW: no UTI: none free after %d fetches", CFW_UTI_MAX_FETCHES);
    return CFW_UTI_INVALID;
}

uint16_t cfwRequestUTI(osiEventCallback_t cb, void *cb_ctx)
{
    return cfwRequestUTIEx(cb, cb_ctx, nullptr, true);
}

uint16_t cfwRequestNoWaitUTI(void)
{
    return fetchUti();
}

void cfwReleaseUTI(uint16_t uti)
{
    cfwContext_t *ctx = gCfwCtx;
    if (ctx == nullptr)
        return;
    osiMutexLock(ctx->lock);
    const int index = findRegistration(ctx, uti);
    if (index >= 0)
        removeAt(ctx, index);
    osiMutexUnlock(ctx->lock);
    if (index < 0)
        OSI_LOGW("CFW: release of UTI %u, which is not registered", unsigned(uti));
}

int cfwReleaseUTIsOf(const void *cb_ctx)
{
    cfwContext_t *ctx = gCfwCtx;
    if (ctx == nullptr || cb_ctx == nullptr)
        return 0;
    int released = 0;
    osiMutexLock(ctx->lock);
    /* removeAt moves the last registration into the freed slot: that slot
     * is looked at again. */
    for (int i = 0; i < ctx->pending_uti_count;) {
        if (ctx->pending_uti_regs[i].cb_ctx == cb_ctx) {
            removeAt(ctx, i);
            released++;
        } else {
            i++;
        }
    }
    osiMutexUnlock(ctx->lock);
    return released;
}

namespace {

/* Runs on the thread of a settled registration after whatever it ran
 * before, the answer's callback included. */
void passBarrier(void *done) { osiSemaphoreRelease(static_cast<osiSemaphore_t *>(done)); }

/* Waits until `thread` has run what was posted to it before this call. */
void waitForThread(osiThread_t *thread)
{
    osiSemaphore_t *done = osiSemaphoreCreate(1, 0);
    if (done == nullptr) {
        OSI_LOGE("CFW: no semaphore to wait for an answer's callback");
        return;
    }
    /* A full queue makes the post wait and fail; the callback it waits for
     * is running, so the queue drains. */
    while (!osiThreadCallback(thread, passBarrier, done))
        OSI_LOGW("CFW: the answer thread takes no events yet");
    osiSemaphoreAcquire(done);
    osiSemaphoreDelete(done);
}

} // namespace

void cfwSettleUTI(uint16_t uti, void *cb_ctx, osiThread_t *thread)
{
    cfwContext_t *ctx = gCfwCtx;
    if (ctx == nullptr || uti == CFW_UTI_INVALID)
        return;
    osiMutexLock(ctx->lock);
    int index = findRegistration(ctx, uti);
    if (index >= 0 && ctx->pending_uti_regs[index].cb_ctx != cb_ctx)
        index = -1; /* the UTI came back to another requester */
    if (index >= 0)
        removeAt(ctx, index);
    osiMutexUnlock(ctx->lock);
    if (index >= 0 || thread == nullptr || thread == osiThreadCurrent())
        return;
    /* An answer took the registration: its callback may be running now. */
    waitForThread(thread);
}

bool cfwWaitAnswer(uint16_t uti, void *cb_ctx, osiThread_t *thread, osiSemaphore_t *done, uint32_t ms)
{
    if (osiSemaphoreTryAcquire(done, ms))
        return true;
    cfwSettleUTI(uti, cb_ctx, thread);
    return osiSemaphoreTryAcquire(done, 0);
}

bool cfwIsCfwEvent(uint32_t id)
{
    return (id >= 500 && id <= 5999) || id == 11002 || id == 11330;
}

bool cfwIsCfwIndicate(uint32_t id)
{
    static const osiUintRange_t kIndications[] = {
        {551, 551},   {553, 553},   {857, 863},   {1351, 1399}, {1401, 1401},
        {1503, 1503}, {1508, 1508}, {1511, 1513}, {5000, 5089}, {0xF0000006u, 0xF0000006u},
    };
    for (const osiUintRange_t &range : kIndications) {
        if (id >= range.minval && id <= range.maxval)
            return true;
    }
    return false;
}

namespace {

/* The dispatcher holds an event nobody will take: its blocks end here. */
void dropEvent(const osiEvent_t *event, const char *why)
{
    OSI_LOGW("CFW: event %u dropped: %s", unsigned(event->id), why);
    rpcEventFreeBlocks(event);
}

} // namespace

void cfwDispatchSendEvent(const osiEvent_t *event)
{
    cfwContext_t *ctx = gCfwCtx;
    if (ctx == nullptr) {
        dropEvent(event, "no dispatcher");
        return;
    }
    if (cfwIsCfwEvent(event->id)) {
        osiThread_t *target = nullptr;
        osiMutexLock(ctx->lock);
        const int index = findRegistration(ctx, CFW_EVENT_UTI(event->param3));
        if (index >= 0)
            target = ctx->pending_uti_regs[index].thread;
        osiMutexUnlock(ctx->lock);
        if (target != nullptr) {
            /* Posting hands the event and its blocks to that thread. */
            if (!osiEventSend(target, event))
                dropEvent(event, "the registered thread takes no events");
            return;
        }
    }
    osiThread_t *main_thread = ctx->main_thread;
    if (main_thread == nullptr)
        dropEvent(event, "no main thread");
    else if (!osiEventSend(main_thread, event))
        dropEvent(event, "the main thread takes no events");
}

bool cfwInvokeUtiCallback(const osiEvent_t *event)
{
    cfwContext_t *ctx = gCfwCtx;
    if (ctx == nullptr || !cfwIsCfwEvent(event->id))
        return false;
    osiMutexLock(ctx->lock);
    const int index = findRegistration(ctx, CFW_EVENT_UTI(event->param3));
    if (index < 0) {
        osiMutexUnlock(ctx->lock);
        return false;
    }
    const osiEventCallback_t cb = ctx->pending_uti_regs[index].cb;
    void *cb_ctx = ctx->pending_uti_regs[index].cb_ctx;
    if (ctx->pending_uti_regs[index].auto_remove)
        removeAt(ctx, index);
    osiMutexUnlock(ctx->lock);
    /* Outside the lock: the callback may request or release UTIs itself.
     * The callback owns the event's blocks; without one, nobody reads them. */
    if (cb != nullptr)
        cb(cb_ctx, event);
    else
        rpcEventFreeBlocks(event);
    return true;
}

const char *CFW_EventName(uint32_t id)
{
    (void)id;
    return "";
}

uint16_t cfwSmsDMaxRecCount(void)
{
    return zorv_sms_count;
}
