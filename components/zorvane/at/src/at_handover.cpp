// Work handed over to ZV_ATC from other threads (late final results and
// their writers). ZV_ATC's event queue fills while a long handler holds the
// thread, and an event that finds it full is refused; a refused final result
// would leave its channel waiting for ever. So the work is kept here, in a
// list of our own, and ZV_ATC is woken by one event that drains the whole
// list. A wake-up the queue refuses is sent again from a short timer on the
// timer service until ZV_ATC takes it; the work is never dropped.
#include <stdlib.h>

#include "at_internal.h"
#include "osi_irq.h"
#include "osi_timer.h"

namespace {

constexpr uint32_t kWakeRetryMs = 200;

struct Handover {
    Handover *next;
    osiCallback_t fn;
    void *ctx;
};

// Guarded by a critical section: posts come from any thread.
struct HandoverList {
    Handover *head;
    Handover *tail;
    // A wake-up is queued to ZV_ATC, or the retry timer will send one.
    bool wakeOwed;
    osiTimer_t *retry;
    alignas(OSI_TIMER_ALIGN) unsigned char retryMem[OSI_TIMER_SIZE];
};

HandoverList gList = {};

// On ZV_ATC: runs everything handed over so far, in the order given.
void drain(void *) {
    uint32_t critical = osiEnterCritical();
    Handover *h = gList.head;
    gList.head = gList.tail = nullptr;
    // Work added from here on needs a wake-up of its own.
    gList.wakeOwed = false;
    osiExitCritical(critical);
    while (h != nullptr) {
        Handover *next = h->next;
        h->fn(h->ctx);
        free(h);
        h = next;
    }
}

void retryWake(void *);

osiTimer_t *retryTimer() {
    uint32_t critical = osiEnterCritical();
    if (gList.retry == nullptr)
        gList.retry = osiTimerCreateStatic(gList.retryMem, OSI_TIMER_IN_SERVICE, retryWake, nullptr);
    osiTimer_t *t = gList.retry;
    osiExitCritical(critical);
    return t;
}

// Sends the owed wake-up without waiting for room: the sender may be a
// thread that ZV_ATC itself waits for. When the queue is full the timer
// tries again later.
void sendWake() {
    const osiEvent_t ev = {OSI_EVENT_ID_CALLBACK, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(drain)), 0, 0};
    if (osiEventTrySend(zorv_at_get_engine_id(), &ev, 0))
        return;
    ZV_LOG("at thread queue full, hand-over wake-up retried in %u ms", (unsigned)kWakeRetryMs);
    osiTimerStart(retryTimer(), kWakeRetryMs);
}

void retryWake(void *) { sendWake(); }

} // namespace

extern "C" bool zorv_at_post_to_engine(osiCallback_t fn, void *ctx) {
    if (fn == nullptr || zorv_at_get_engine_id() == nullptr)
        return false;
    auto *h = static_cast<Handover *>(malloc(sizeof(Handover)));
    if (h == nullptr) {
        ZV_LOG("no memory for at hand-over");
        return false;
    }
    *h = Handover{nullptr, fn, ctx};
    uint32_t critical = osiEnterCritical();
    if (gList.tail != nullptr)
        gList.tail->next = h;
    else
        gList.head = h;
    gList.tail = h;
    const bool wake = !gList.wakeOwed;
    gList.wakeOwed = true;
    osiExitCritical(critical);
    if (wake)
        sendWake();
    return true;
}
