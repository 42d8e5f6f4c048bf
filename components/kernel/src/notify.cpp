// Notifications: one-shot callbacks into a thread through its event queue,
// coalesced while pending. The status is read and changed only with
// interrupts masked, because triggers come from interrupt handlers and the
// receiving thread consumes the event concurrently.

#include "osi_work.h"

#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_thread.h"

static_assert(sizeof(osiNotify_t) == 16, "a notification is a 16-byte heap block");

namespace {

uint32_t toWord(osiNotify_t *notify) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(notify)); }

// Called when the event of a trigger could not be queued: no event will come
// back for this notification, so its pending state ends here. A delete
// requested meanwhile is completed here as well.
void abandonTrigger(osiNotify_t *notify)
{
    const uint32_t critical = osiEnterCritical();
    const bool deleted = notify->status == OSI_NOTIFY_QUEUED_DELETE;
    if (!deleted)
        notify->status = OSI_NOTIFY_IDLE;
    osiExitCritical(critical);
    if (deleted)
        osiFree(notify);
}

} // namespace

extern "C" {

osiNotify_t *osiNotifyCreate(osiThread_t *thread, osiCallback_t cb, void *ctx)
{
    if (thread == nullptr || cb == nullptr)
        return nullptr;
    auto *notify = static_cast<osiNotify_t *>(osiCalloc(1, sizeof(osiNotify_t)));
    if (notify == nullptr)
        return nullptr;
    notify->thread = thread;
    notify->cb = cb;
    notify->ctx = ctx;
    notify->status = OSI_NOTIFY_IDLE;
    return notify;
}

void osiNotifyTrigger(osiNotify_t *notify)
{
    if (notify == nullptr)
        return;

    const uint32_t critical = osiEnterCritical();
    bool send_event = false;
    switch (notify->status) {
    case OSI_NOTIFY_IDLE:
        notify->status = OSI_NOTIFY_QUEUED_ACTIVE;
        send_event = true;
        break;
    case OSI_NOTIFY_QUEUED_CANCEL:
        // The earlier event is still queued: it delivers this trigger too.
        notify->status = OSI_NOTIFY_QUEUED_ACTIVE;
        break;
    default:
        break;
    }
    osiThread_t *thread = notify->thread;
    osiExitCritical(critical);

    // The event is sent outside the critical section because sending to
    // another thread may wait for room. The status already says "queued", so
    // concurrent triggers add nothing and a concurrent delete is left to the
    // receiver, which cannot see the notification before the event arrives.
    if (!send_event)
        return;
    const osiEvent_t event = {OSI_EVENT_ID_NOTIFY, toWord(notify), 0, 0};
    if (!osiEventSend(thread, &event))
        abandonTrigger(notify);
}

void osiNotifyCancel(osiNotify_t *notify)
{
    if (notify == nullptr)
        return;
    const uint32_t critical = osiEnterCritical();
    if (notify->status == OSI_NOTIFY_QUEUED_ACTIVE)
        notify->status = OSI_NOTIFY_QUEUED_CANCEL;
    osiExitCritical(critical);
}

void osiNotifyDelete(osiNotify_t *notify)
{
    if (notify == nullptr)
        return;
    const uint32_t critical = osiEnterCritical();
    const bool idle = notify->status == OSI_NOTIFY_IDLE;
    if (!idle)
        notify->status = OSI_NOTIFY_QUEUED_DELETE;
    osiExitCritical(critical);
    if (idle)
        osiFree(notify);
}

void osiNotifyEventInvoke(osiEvent_t *event)
{
    auto *notify = reinterpret_cast<osiNotify_t *>(static_cast<uintptr_t>(event->param1));
    event->id = OSI_EVENT_ID_NONE;
    if (notify == nullptr)
        return;

    osiCallback_t cb = nullptr;
    void *ctx = nullptr;
    const uint32_t critical = osiEnterCritical();
    const bool deleted = notify->status == OSI_NOTIFY_QUEUED_DELETE;
    if (notify->status == OSI_NOTIFY_QUEUED_ACTIVE) {
        // Read while the notification surely exists: once IDLE, its owner
        // may delete it at any moment.
        cb = notify->cb;
        ctx = notify->ctx;
    }
    if (!deleted)
        notify->status = OSI_NOTIFY_IDLE;
    osiExitCritical(critical);

    if (deleted)
        osiFree(notify);
    // IDLE before the call: a trigger during the callback queues a new event.
    if (cb != nullptr)
        cb(ctx);
}

} // extern "C"
