/* The keypad service (see srv_kpd.h).
 *
 * The interrupt side only queues: each key keeps up to 16 events as bit
 * pairs in one word (newest in bits 1..0: bit 1 marks a valid event, bit 0
 * says pressed), so a burst of edges before the work runs is delivered whole
 * and in order. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'K', 'P', 'D')

#include <stdlib.h>

#include "srv_kpd.h"

#include "drv_pwrkey.h"
#include "osi_api.h"

struct srvKpdLsn {
    srvKpdLsn *next;
    keyMap_t id;
    kpdHook_t func;
    void *ctx;
};

namespace {

constexpr unsigned kKeyCount = KEY_MAP_MAX_COUNT;
constexpr uint32_t kEventsPerKey = 16;

struct srvKpd_t {
    uint32_t pending;
    uint32_t queued; /* events in `pending`, to notice an overflow */
    srvKpdLsn *lsners;
};

struct srvKpdMgr_t {
    osiWorkQueue_t *wq;
    osiWork_t *work;
    osiMutex_t *lock;
    srvKpd_t *kpds[kKeyCount];
    uint64_t unprocessed; /* one bit per key code */
};

srvKpdMgr_t *gKpdMgr = nullptr;

int highestBit(uint64_t v) { return 63 - __builtin_clzll(v); }

/* Interrupt context: queue the event and let the work deliver it. */
void queueEvent(keyMap_t id, bool pressed)
{
    srvKpdMgr_t *mgr = gKpdMgr;
    uint32_t critical = osiEnterCritical();
    srvKpd_t *kpd = mgr->kpds[id];
    bool lost = false;
    if (kpd != nullptr) {
        lost = kpd->queued == kEventsPerKey;
        kpd->pending = (kpd->pending << 2) | 2u | (pressed ? 1u : 0u);
        if (!lost)
            kpd->queued++;
        mgr->unprocessed |= uint64_t(1) << id;
    }
    osiExitCritical(critical);
    if (kpd == nullptr)
        return;
    if (lost)
        OSI_LOGW("kpd %d: more than %u events waiting, the oldest is lost", int(id), unsigned(kEventsPerKey));
    osiWorkEnqueue(mgr->work, mgr->wq);
}

void prvPwrKeyIsrCB(pwrState_t event, void *)
{
    OSI_LOGI("pwrkey event %d", int(event));
    queueEvent(KEY_MAP_POWER, event == PWR_STATE_PRESS);
}

void deliver(keyMap_t id, keyState_t state)
{
    osiMutexLock(gKpdMgr->lock);
    srvKpd_t *kpd = gKpdMgr->kpds[id];
    for (srvKpdLsn *l = kpd != nullptr ? kpd->lsners : nullptr; l != nullptr;) {
        srvKpdLsn *next = l->next;
        l->func(id, state, l->ctx);
        l = next;
    }
    osiMutexUnlock(gKpdMgr->lock);
}

/* Takes the highest key with events waiting and its events; false when
 * none waits. */
bool takeKey(keyMap_t *id, uint32_t *events)
{
    uint32_t critical = osiEnterCritical();
    bool any = gKpdMgr->unprocessed != 0;
    if (any) {
        int key = highestBit(gKpdMgr->unprocessed);
        gKpdMgr->unprocessed &= ~(uint64_t(1) << key);
        srvKpd_t *kpd = gKpdMgr->kpds[key];
        *id = keyMap_t(key);
        *events = kpd != nullptr ? kpd->pending : 0;
        if (kpd != nullptr) {
            kpd->pending = 0;
            kpd->queued = 0;
        }
    }
    osiExitCritical(critical);
    return any;
}

bool hasListeners(keyMap_t id) { return gKpdMgr->kpds[id] != nullptr && gKpdMgr->kpds[id]->lsners != nullptr; }

void prvKpdWork(void *)
{
    keyMap_t id;
    uint32_t events;
    while (takeKey(&id, &events)) {
        while (events != 0 && hasListeners(id)) {
            int b = highestBit(events);
            if ((b & 1) == 0) {
                /* A press bit without its marker: what is left of an event
                 * pushed out by an overflow. */
                OSI_LOGW("kpd %d: stray bit %d dropped", int(id), b);
                events &= ~(1u << b);
                continue;
            }
            keyState_t state = (events & (1u << (b - 1))) ? KEY_STATE_PRESS : KEY_STATE_RELEASE;
            events &= ~(3u << (b - 1));
            deliver(id, state);
        }
    }
}

/* The link that points at `lsn` in its key's list, and the key; NULL when
 * `lsn` is no live listener. The handle is only compared, never read, until
 * it is found: a listener already broken was freed, and breaking it again
 * (an easy mistake in an application's clean-up) must not read freed
 * memory. Called with the lock held. */
srvKpdLsn **findListener(const srvKpdLsn *lsn, keyMap_t *id)
{
    for (unsigned key = 0; key < kKeyCount; key++) {
        srvKpd_t *kpd = gKpdMgr->kpds[key];
        for (srvKpdLsn **p = kpd != nullptr ? &kpd->lsners : nullptr; p != nullptr && *p != nullptr; p = &(*p)->next) {
            if (*p == lsn) {
                *id = keyMap_t(key);
                return p;
            }
        }
    }
    return nullptr;
}

} // namespace

extern "C" void srvKpdInit(void)
{
    if (gKpdMgr != nullptr)
        return;
    auto *mgr = static_cast<srvKpdMgr_t *>(calloc(1, sizeof(srvKpdMgr_t)));
    if (mgr != nullptr) {
        mgr->lock = osiMutexCreate();
        mgr->work = osiWorkCreate(prvKpdWork, nullptr, mgr);
        mgr->wq = osiSysWorkQueueHighPriority();
    }
    if (mgr == nullptr || mgr->lock == nullptr || mgr->work == nullptr || mgr->wq == nullptr) {
        OSI_LOGE("keypad service: creation failed");
        osiPanic();
    }
    gKpdMgr = mgr;
    drvPwrkeyEnable(prvPwrKeyIsrCB, PWR_STATE_PRESS | PWR_STATE_RELEASE, mgr);
}

extern "C" srvKpdLsn_t *srvKpdListen(keyMap_t id, kpdHook_t func, void *ctx)
{
    if (unsigned(id) >= kKeyCount || gKpdMgr == nullptr || func == nullptr)
        return nullptr;
    auto *lsn = static_cast<srvKpdLsn *>(calloc(1, sizeof(srvKpdLsn)));
    osiMutexLock(gKpdMgr->lock);
    srvKpd_t *kpd = gKpdMgr->kpds[id];
    bool created = false;
    if (kpd == nullptr && lsn != nullptr) {
        kpd = static_cast<srvKpd_t *>(calloc(1, sizeof(srvKpd_t)));
        created = kpd != nullptr;
    }
    if (lsn == nullptr || kpd == nullptr) {
        osiMutexUnlock(gKpdMgr->lock);
        free(lsn);
        return nullptr;
    }
    *lsn = srvKpdLsn{kpd->lsners, id, func, ctx};
    uint32_t critical = osiEnterCritical();
    kpd->lsners = lsn;
    if (created)
        gKpdMgr->kpds[id] = kpd;
    osiExitCritical(critical);
    osiMutexUnlock(gKpdMgr->lock);
    return lsn;
}

extern "C" bool srvKpdListenBreak(srvKpdLsn_t *lsn)
{
    if (lsn == nullptr || gKpdMgr == nullptr)
        return false;
    osiMutexLock(gKpdMgr->lock);
    keyMap_t id = KEY_MAP_POWER;
    srvKpdLsn **link = findListener(lsn, &id);
    srvKpd_t *emptied = nullptr;
    if (link != nullptr) {
        srvKpd_t *kpd = gKpdMgr->kpds[id];
        *link = lsn->next;
        if (kpd->lsners == nullptr) {
            uint32_t critical = osiEnterCritical();
            gKpdMgr->kpds[id] = nullptr;
            osiExitCritical(critical);
            emptied = kpd;
        }
    }
    osiMutexUnlock(gKpdMgr->lock);
    if (link == nullptr)
        return false;
    free(lsn);
    free(emptied);
    return true;
}
