// The data-call service: "ZvDcThread" keeps the activation state of every
// (SIM, profile) and calls the registered callbacks; the start and stop calls
// check, then ask the modem, whose answers come back on "ZUTIHandle".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "zorv_at_event.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

// The AT side formats the packet-data indications (weak: absent in builds
// without the AT command set).
extern "C" void at_handleCGEV(const char *text, uint8_t sim) __attribute__((weak));
// A null address means no AT command set in the build; checkRadio tests for that before calling
// and then leaves out the voice-call check.
extern "C" bool atCfwCcIsActive(void) __attribute__((weak));

namespace {

constexpr uint32_t kPriority = 24;
constexpr uint32_t kStack = 4096;
constexpr uint32_t kEvents = 40;
constexpr unsigned kSims = 2;
constexpr int kProfiles = 7;
// Wildcard for callback registrations. It counts only when both the SIM and the profile carry it;
// on one side alone the pair fails validPair.
constexpr uint8_t kAnyone = 0xFF;
// Activation and deactivation share this answer. actRsp tells them apart by the event's type,
// which has to equal the request's act_state.
constexpr uint32_t kEvGprsActRsp = 853;
constexpr uint32_t kEvGprsAttRsp = 852;
constexpr uint8_t kAttachTypePs = 9;
constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kCauseAuthFailed = 29;
// How long the answer handler waits for "net" to create the interface.
constexpr uint32_t kInterfaceWaitMs = 1000;
// With the 1000 ms limit above, this makes at most 100 sleeps in waitInterface.
constexpr uint32_t kPollMs = 10;
// The synchronous wait when the modem's own timers are unknown.
constexpr uint32_t kBaseWaitS = 30;
// Added only when the SIM is not attached yet: a synchronous start then waits 30 + 5 + 75 = 110
// seconds instead of 35.
constexpr uint32_t kAttachWaitS = 75;

// State of one (SIM, profile), read and written under gLock. Status holds a
// zv_datacall_cid_status_e value, and a zeroed record means idle, synchronous and without
// automatic authentication.
struct PairInfo {
    bool async_mode;
    uint8_t status;
    // Authentication retries used since the last reset; at 1 the next rejection is final.
    uint8_t counter;
    bool autoAuth;
    // Protocol last chosen by automatic authentication. It outlives the call, so the next start
    // begins with the one that was tried last.
    uint8_t curAuth;
};

// Node of a circular doubly linked list whose head is gRing. Nodes are allocated at registration
// and freed at unregistration, both under gCbLock.
struct CbEntry {
    CbEntry *next, *prev;
    uint8_t sim_id, cid;
    void *ctx;
    // Task that registered the entry. Catch-all entries are found by this task and not by their
    // callback.
    osiThread_t *task_ref;
    zv_datacall_callback event_cb;
};

// One activation or deactivation request, from the request to its answer.
struct ActRequest {
    // Also the type the modem's answer must carry; actRsp treats any other type as a failure.
    uint8_t act_state; // 1 activate, 0 deactivate
    uint8_t cid;
};

// The synchronous caller's wait: released by its callback on "ZvDcThread".
struct Waiter {
    osiSemaphore_t *sema;
    bool result_fail;
    // The one indication that ends the wait. Others for the same profile, such as a deactivation
    // by the network, are ignored.
    uint32_t expected;
};

// Indexed by SIM and by profile - 1, since profiles count from 1. The helpers below do not check
// the index, so callers must have passed validPair.
PairInfo gPairs[kSims][kProfiles];
osiThread_t *gThread;
osiMutex_t *gLock;   // zv_datacall_lock: the table above and the settings
osiMutex_t *gCbLock; // datacall_cb_list_lock: the callback ring
// The head points to itself when the ring is empty, so inserting and removing need no special case
// for the first or last node.
CbEntry gRing = {&gRing, &gRing, 0, 0, nullptr, nullptr, nullptr};

// Plain records on the firmware heap (no exceptions: allocation failures are
// answered, never thrown).
template <typename T>
T *make(const T &value)
{
    // The caller owns the result and must release it with free. T must be a plain record, because
    // the value is assigned into raw memory and no constructor runs.
    auto *p = static_cast<T *>(malloc(sizeof(T)));
    if (p != nullptr)
        *p = value;
    return p;
}

// The range test comes first, so zv_sim_is_valid is asked only about SIM 0 or 1.
bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }
bool validProfile(int p) { return p >= 1 && p <= kProfiles; }
bool validPair(uint8_t sim, int p) { return validSim(sim) && validProfile(p); }

// Does nothing while the mutex does not exist, which lets the settings be used before
// zv_datacall_init has run.
void lock()
{
    if (gLock != nullptr)
        osiMutexLock(gLock);
}
void unlock()
{
    if (gLock != nullptr)
        osiMutexUnlock(gLock);
}

void setStatus(uint8_t sim, int profile, uint8_t status)
{
    lock();
    gPairs[sim][profile - 1].status = status;
    unlock();
}

uint8_t statusOf(uint8_t sim, int profile)
{
    lock();
    const uint8_t s = gPairs[sim][profile - 1].status;
    unlock();
    return s;
}

// Packs a result the way deliver unpacks it: profile in param1, success in param2, SIM in param3.
// Profile 3 on SIM 1 succeeding becomes {id, 3, 1, 1}. The send does not wait, so a full queue
// costs the callbacks this result and leaves only a log line.
void postResult(uint32_t id, uint8_t sim, int profile, bool ok)
{
    if (gThread == nullptr)
        return;
    const osiEvent_t ev = {id, uint32_t(profile), ok ? 1u : 0u, sim};
    if (!osiEventTrySend(gThread, &ev, 0))
        ZV_LOG("datacall result lost");
}

// The format must take exactly one int. The longest text in use, "+CGEV: ME PDN DEACT 7", has 21
// characters and fits the buffer.
void cgev(const char *fmt, int profile, uint8_t sim)
{
    if (at_handleCGEV == nullptr)
        return;
    char text[40];
    snprintf(text, sizeof text, fmt, profile);
    at_handleCGEV(text, sim);
}

// ---- "ZvDcThread" ----

void onMessage(const osiEvent_t &ev)
{
    const uint32_t msg = ev.param1;
    const uint32_t p1 = ev.param2;
    const uint8_t p2 = uint8_t(ev.param3 & 0xFF), p3 = uint8_t(ev.param3 >> 8);
    // ACTIVED keeps its first parameter at 0 and moves SIM and profile one place along. For SIM 1
    // and profile 3 it arrives with param3 = 0x0301, so p2 gives the SIM and p3 the profile; in
    // the other messages the SIM is p1 and the profile p2.
    const uint8_t sim = msg == ZV_DATACALL_MSG_ACTIVED ? p2 : uint8_t(p1);
    const int profile = msg == ZV_DATACALL_MSG_ACTIVED ? p3 : p2;
    if (!validPair(sim, profile))
        return;
    const uint8_t now = statusOf(sim, profile);
    switch (msg) {
    case ZV_DATACALL_MSG_ACTIVING:
        // Messages wait in a queue while other threads may set the status directly, so a late
        // ACTIVING must not pull a finished activation back.
        if (now != ZV_DATACALL_ACTIVED)
            setStatus(sim, profile, p3 != 0 ? ZV_MODEM_ACTIVING : ZV_DATACALL_ACTIVING);
        break;
    case ZV_DATACALL_MSG_ACTIVED:
        // The first parameter once carried a waiter's semaphore; waiters poll
        // for the interface instead, so a late message touches nothing freed.
        setStatus(sim, profile, ZV_DATACALL_ACTIVED);
        break;
    case ZV_DATACALL_MSG_DEACTIVING:
        // For the same reason a late DEACTIVING is ignored once the profile is idle.
        if (now != ZV_DATACALL_IDLE)
            setStatus(sim, profile, p3 != 0 ? ZV_MODEM_DEACTIVING : ZV_DATACALL_DEACTIVING);
        break;
    case ZV_DATACALL_MSG_ACTIVE_FAIL:
    case ZV_DATACALL_MSG_DEACTIVED:
    case ZV_DATACALL_MSG_DEACTIVE_FAIL:
        setStatus(sim, profile, ZV_DATACALL_IDLE);
        break;
    default:
        break;
    }
}

// Callbacks run on this thread with gCbLock held. Another task that unregisters therefore waits
// until the running delivery is over, which runAndWait depends on; a callback that blocks holds up
// every later message.
void deliver(const osiEvent_t &ev)
{
    const int profile = int(ev.param1 & 0xFF);
    const uint8_t sim = uint8_t(ev.param3 & 0xFF);
    if (!validPair(sim, profile))
        return;
    osiMutexLock(gCbLock);
    for (CbEntry *e = gRing.next, *next; e != &gRing; e = next) {
        next = e->next; // a callback may remove its own entry
        const bool all = e->sim_id == kAnyone && e->cid == kAnyone;
        if (e->event_cb != nullptr && (all || (e->sim_id == sim && e->cid == profile)))
            e->event_cb(sim, ev.id, profile, ev.param2 != 0, e->ctx);
    }
    osiMutexUnlock(gCbLock);
}

void threadMain(void *)
{
    if (gLock == nullptr)
        gLock = osiMutexCreate();
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        // Events with id 0 carry nothing for this thread and are dropped.
        if (!osiEventWait(self, &ev) || ev.id == 0)
            continue;
        // State changes and results share one queue, so a status message posted before a result is
        // applied before the callbacks see that result.
        if (ev.id == ZV_DATACALL_MSG_ID)
            onMessage(ev);
        else if (ev.id >= ZORV_DATACALL_ACT_RSP_IND && ev.id <= ZORV_DATACALL_PDP_DEACTIVE_IND)
            deliver(ev);
    }
}

// ---- answers on "ZUTIHandle" ----

void report(ActRequest *req, uint8_t sim, bool ok)
{
    postResult(req->act_state == 1 ? ZORV_DATACALL_ACT_RSP_IND : ZORV_DATACALL_DEACT_RSP_IND, sim, req->cid, ok);
}

// Hands "net" a copy of the modem's answer under another id. Only the upper half of param3 is
// cleared; the lower half stays, so 0x00120100 becomes 0x0100.
void postToNet(const osiEvent_t *answer, uint32_t id)
{
    osiThread_t *net = netGetTaskID();
    if (net == nullptr)
        return;
    osiEvent_t copy = *answer;
    copy.id = id;
    copy.param2 = 0;
    copy.param3 &= 0x0000FFFFu; // no UTI: the copy answers nothing
    osiEventSend(net, &copy);
}

// Polls because the interface is created on another thread, which holds up the answer thread for
// about a second at most. The last lookup decides, so an interface that appears during the final
// sleep still counts.
bool waitInterface(uint8_t sim, uint8_t cid)
{
    for (uint32_t t = 0; getGprsNetIf(sim, cid) == nullptr && t < kInterfaceWaitMs; t += kPollMs)
        osiThreadSleep(kPollMs);
    return getGprsNetIf(sim, cid) != nullptr;
}

// Marks the interface as belonging to a data call; a later zv_start_data_call_ex sees link_mode 0
// and answers that the profile is already active.
void claimInterface(uint8_t sim, uint8_t cid)
{
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(sim, cid));
    if (ps != nullptr)
        ps->link_mode = 0; // carried by an open-API data call
}

void actRsp(void *ctx, const osiEvent_t *ev);

// Takes the modem's answer and owns the request from here on: it is freed on success and on final
// failure, and kept only when a retry was issued. The result reaches the application through
// "ZvDcThread", not from this thread.
void actRsp(void *ctx, const osiEvent_t *ev)
{
    auto *req = static_cast<ActRequest *>(ctx);
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), type = CFW_EVENT_TYPE(ev->param3);
    if (ev->id != kEvGprsActRsp || type != req->act_state) {
        const uint8_t cause = uint8_t(ev->param2 & 0xFF);
        zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte ? 5 : 7, cause);
        ZV_LOG("datacall answer %d type %d cause %d", (int)ev->id, type, cause);
        // The retry gets this same function and the same request, so its answer comes back here
        // and is handled like the first. Freeing the request now would leave that answer with a
        // dangling context.
        const zv_datacall_retry_auth_s retry = {actRsp, req, 0, nullptr};
        if (req->act_state == 1 && cause == kCauseAuthFailed && zv_datacall_retry_auto_auth(sim, req->cid, &retry) == 0)
            return; // the request lives on with the retry
        // The status message is posted ahead of the result, so the profile is already idle when
        // the callbacks run and one of them may ask for its status.
        zv_datacall_sendevent(req->act_state == 1 ? ZV_DATACALL_MSG_ACTIVE_FAIL : ZV_DATACALL_MSG_DEACTIVE_FAIL, sim,
                              req->cid, 0, 0);
        report(req, sim, false);
        free(req);
        return;
    }
    if (req->act_state == 1) {
        // The order matters: "net" needs the answer before it can create the interface, and the
        // interface must exist before it can be claimed and reported as up.
        postToNet(ev, EV_TCPIP_CFW_GPRS_ACT);
        const bool up = waitInterface(sim, req->cid);
        if (up)
            claimInterface(sim, req->cid);
        // Success means that the interface is there, not only that the modem agreed. If it does
        // not appear in time, the callbacks get false and no "+CGEV" text is sent.
        report(req, sim, up);
        if (up)
            cgev("+CGEV: ME PDN ACT %d", req->cid, sim);
        // A finished activation gives the profile its one authentication retry back.
        zv_datacall_reset_auto_auth_counter(sim, req->cid);
    } else {
        postToNet(ev, EV_TCPIP_CFW_GPRS_DEACT);
        report(req, sim, true);
        cgev("+CGEV: ME PDN DEACT %d", req->cid, sim);
    }
    free(req);
}

// Returns 0 when the modem took the request, which then belongs to actRsp. On any other value the
// caller still owns the request and has to free it.
uint32_t issueAct(ActRequest *req, uint8_t sim)
{
    const uint16_t uti = cfwRequestUTIEx(actRsp, req, zorv_get_uti_handle_threadId(), true);
    if (uti == CFW_UTI_INVALID)
        return 1;
    const uint32_t rc = CFW_GprsAct(req->act_state, req->cid, uti, CFW_SIM_ID(sim));
    // No answer will come for a refused request, so its UTI is given back here.
    if (rc != 0)
        cfwReleaseUTI(uti);
    return rc;
}

// Second half of a start on a SIM that was not attached. After a good attach the same request goes
// on to issueAct and its ownership passes to actRsp; in every other case it is reported as failed
// and freed here.
void attRsp(void *ctx, const osiEvent_t *ev)
{
    auto *req = static_cast<ActRequest *>(ctx);
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3);
    if (ev->id == kEvGprsAttRsp && CFW_EVENT_TYPE(ev->param3) == 1 && issueAct(req, sim) == 0)
        return;
    ZV_LOG("datacall attach fail");
    zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, sim, req->cid, 0, 0);
    report(req, sim, false);
    free(req);
}

// ---- checks shared by start and stop ----

int checkRadio(uint8_t sim)
{
    // On stack RAT 2 an active voice call refuses the request; on other RATs the call is not
    // looked at.
    if (CFW_NWGetStackRat(CFW_SIM_ID(sim)) == 2 && atCfwCcIsActive != nullptr && atCfwCcIsActive())
        return ZV_DATACALL_CS_CALL_ERR;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
        return ZV_DATACALL_CFW_CFUN_GET_ERR;
    if (mode == CFW_DISABLE_COMM)
        return ZV_DATACALL_CFUN_DISABLE_ERR;
    return 0;
}

// Asks the modem and not the table. The flag is written only on success, so callers check the
// return code first.
int activeState(uint8_t sim, int profile, bool *active)
{
    uint8_t state = 0;
    if (CFW_GetGprsActState(uint8_t(profile), &state, CFW_SIM_ID(sim)) != 0)
        return ZV_DATACALL_CFW_ACT_STATE_GET_ERR;
    *active = state == 1;
    return 0;
}

// ---- synchronous waits ----

void waiterCb(uint8_t, uint32_t ind_type, int, bool result, void *ctx)
{
    auto *w = static_cast<Waiter *>(ctx);
    if (ind_type != w->expected)
        return;
    // The result is stored before the release, so the woken caller reads the final value.
    w->result_fail = !result;
    osiSemaphoreRelease(w->sema);
}

// Makes an asynchronous start or stop synchronous. The callback is registered before core runs, so
// even an answer that arrives at once finds the waiter. If core fails there is nothing to wait for
// and its code is returned as it is.
template <typename Core>
int runAndWait(uint8_t sim, int profile, uint32_t expected, uint32_t waitS, uint32_t failMsg, Core core)
{
    Waiter w = {osiSemaphoreCreate(1, 0), false, expected};
    if (w.sema == nullptr)
        return ZV_DATACALL_SEMAPHORE_CREATE_ERR;
    int rc = zv_datacall_register_cb(sim, profile, waiterCb, &w);
    if (rc == 0) {
        rc = core();
        if (rc == 0 && !osiSemaphoreTryAcquire(w.sema, waitS * 1000)) {
            ZV_LOG("wait sema timeout %d second", (int)waitS);
            // Without an answer the status would stay at activating or deactivating and block
            // later calls; this message sets it back to idle.
            zv_datacall_sendevent(failMsg, sim, uint8_t(profile), 0, 0);
            rc = ZV_DATACALL_SEMAPHORE_TIMEOUT_ERR;
        } else if (rc == 0 && w.result_fail) {
            rc = ZV_DATACALL_EXECUTE_ERR;
        }
        // Taking the ring's lock waits for a delivery in progress, so the
        // semaphore outlives every use the callback makes of it.
        zv_datacall_unregister_cb(sim, profile, waiterCb, &w);
    }
    osiSemaphoreDelete(w.sema);
    return rc;
}

// Read once when a call begins, so switching the mode does not affect a call that is already
// waiting.
bool isAsync(uint8_t sim, int profile)
{
    lock();
    const bool a = gPairs[sim][profile - 1].async_mode;
    unlock();
    return a;
}

} // namespace

extern "C" {

void zv_datacall_init(void)
{
    // A second call changes nothing while the thread exists; if its creation failed, a later call
    // tries again with the mutexes already made.
    if (gThread != nullptr)
        return;
    if (gLock == nullptr)
        gLock = osiMutexCreate();
    if (gCbLock == nullptr)
        gCbLock = osiMutexCreate();
    // The locks and the ring must be ready before the thread is created, since it may start to
    // deliver at once.
    gRing.next = gRing.prev = &gRing;
    gThread = osiThreadCreate("ZvDcThread", threadMain, nullptr, kPriority, kStack, kEvents);
    if (gThread == nullptr)
        ZV_LOG("create datacall thread fail");
}

// Does not wait: false means that there is no thread yet or that its queue is full, and the
// message is then gone.
bool zv_datacall_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3, uint16_t nParam4)
{
    if (gThread == nullptr)
        return false;
    // Kernel event: id, nMsg, nParam1, then nParam2 | nParam3 << 8 | nParam4 << 16.
    const osiEvent_t ev = {ZV_DATACALL_MSG_ID, nMsg, nParam1,
                           uint32_t(nParam2) | uint32_t(nParam3) << 8 | uint32_t(nParam4) << 16};
    return osiEventTrySend(gThread, &ev, 0);
}

void zv_datacall_pdp_deactive_handler(uint8_t simId, uint8_t cid)
{
    // Only the callbacks are told here; the stored status is not changed on this path. The result
    // argument they get is false.
    postResult(ZORV_DATACALL_PDP_DEACTIVE_IND, simId, cid, false);
}

int zv_datacall_register_cb(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx)
{
    const bool all = nSim == kAnyone && profile_idx == kAnyone;
    if (!all && !validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (datacall_cb == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    // The entry records the calling task, so registration works only from a thread and after
    // zv_datacall_init has made the lock.
    osiThread_t *task = osiThreadCurrent();
    if (task == nullptr || gCbLock == nullptr)
        return ZV_DATACALL_EXECUTE_ERR;
    int rc = 0;
    osiMutexLock(gCbLock);
    for (CbEntry *e = gRing.next; e != &gRing; e = e->next) {
        if (all && e->sim_id == kAnyone && e->cid == kAnyone && e->task_ref == task) {
            rc = ZV_DATACALL_EXECUTE_ERR; // one catch-all per task
            break;
        }
        // Registering the same pair, callback and context again succeeds without a second entry,
        // so one unregistration is enough. The same callback with another context is a separate
        // entry.
        if (!all && e->sim_id == nSim && e->cid == profile_idx && e->event_cb == datacall_cb && e->ctx == ctx) {
            osiMutexUnlock(gCbLock);
            return 0;
        }
    }
    if (rc == 0) {
        // The new node is linked in front of the head, at the end of the ring, so callbacks run in
        // the order of their registration.
        auto *e = make(CbEntry{&gRing, gRing.prev, nSim, uint8_t(profile_idx), ctx, task, datacall_cb});
        if (e == nullptr) {
            rc = ZV_DATACALL_NO_MEM_ERR;
        } else {
            gRing.prev->next = e;
            gRing.prev = e;
        }
    }
    osiMutexUnlock(gCbLock);
    return rc;
}

// The arguments must match those of the registration. For a catch-all entry the callback and
// context are not compared, but the call must come from the task that registered it.
int zv_datacall_unregister_cb(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx)
{
    const bool all = nSim == kAnyone && profile_idx == kAnyone;
    if (!all && !validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (datacall_cb == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    if (gCbLock == nullptr)
        return ZV_DATACALL_EXECUTE_ERR;
    osiThread_t *task = osiThreadCurrent();
    osiMutexLock(gCbLock);
    for (CbEntry *e = gRing.next; e != &gRing; e = e->next) {
        const bool match = all ? (e->sim_id == kAnyone && e->cid == kAnyone && e->task_ref == task)
                               : (e->sim_id == nSim && e->cid == profile_idx && e->event_cb == datacall_cb &&
                                  e->ctx == ctx);
        if (match) {
            e->prev->next = e->next;
            e->next->prev = e->prev;
            free(e);
            osiMutexUnlock(gCbLock);
            return 0;
        }
    }
    osiMutexUnlock(gCbLock);
    return ZV_DATACALL_EXECUTE_ERR;
}

// Returning 0 means that the request is on its way, or that an existing interface was taken over;
// the outcome comes through the callbacks. All checks are made before the modem's context is
// changed, so a start refused by them leaves the settings alone.
int zv_start_data_call_ex(uint8_t nSim, int profile_idx, int ip_version, char *apn_name, char *username,
                          char *password, int auth_type)
{
    if (!validPair(nSim, profile_idx)) {
        ZV_LOG("profile_idx error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    // A plain interface of a context an AT command activated: take it over.
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(nSim, uint8_t(profile_idx)));
    if (ps != nullptr) {
        if (ps->link_mode == 0)
            return ZV_DATACALL_REPEAT_ACTIVE_ERR;
        if (ps->link_mode != NETIF_LINK_MODE_LWIP)
            return ZV_DATACALL_EXECUTE_ERR;
        ps->link_mode = 0;
        // No request goes to the modem on this path, so the status message and the result are
        // posted here. A synchronous caller would otherwise wait for an answer that does not come.
        zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVED, 0, nSim, uint8_t(profile_idx), 0);
        postResult(ZORV_DATACALL_ACT_RSP_IND, nSim, profile_idx, true);
        return 0;
    }
    int rc = checkRadio(nSim);
    if (rc != 0)
        return rc;
    CFW_NW_STATUS_INFO nw = {};
    if (CFW_NwGetStatus(&nw, CFW_SIM_ID(nSim)) != 0)
        return ZV_DATACALL_NW_STATUS_GET_ERR;
    if (nw.nStatus != 1 && nw.nStatus != 5)
        return ZV_DATACALL_NOT_REGISTERED_ERR;
    uint8_t att = 0;
    if (CFW_GetGprsAttState(&att, CFW_SIM_ID(nSim)) != 0 || att > 1)
        return ZV_DATACALL_CFW_ATTACH_STATUS_GET_ERR;
    bool active = false;
    if ((rc = activeState(nSim, profile_idx, &active)) != 0)
        return rc;
    const uint8_t status = statusOf(nSim, profile_idx);
    // The modem's view wins over the stored status: a profile it reports as active while the table
    // still says activating is corrected to activated, and the start is refused as a repetition.
    if (active) {
        if (status == ZV_DATACALL_ACTIVING || status == ZV_MODEM_ACTIVING) {
            ZV_LOG("status error, restore normal");
            setStatus(nSim, profile_idx, ZV_DATACALL_ACTIVED);
        }
        return ZV_DATACALL_REPEAT_ACTIVE_ERR;
    }
    if (status == ZV_DATACALL_DEACTIVING || status == ZV_MODEM_DEACTIVING)
        return ZV_DATACALL_EXECUTE_ERR;
    if (status == ZV_DATACALL_ACTIVING || status == ZV_MODEM_ACTIVING)
        return ZV_DATACALL_REPEAT_ACTIVE_ERR;

    auto *record = static_cast<CFW_GPRS_PDPCONT_INFO_V2 *>(malloc(sizeof(CFW_GPRS_PDPCONT_INFO_V2)));
    if (record == nullptr)
        return ZV_DATACALL_NO_MEM_ERR;
    // From here to the free, failures are kept in rc instead of returning, so the record with its
    // user name and password is wiped and released on every path.
    rc = zorv_check_datacall_param(nSim, profile_idx, ip_version, apn_name, username, password, auth_type, record);
    if (rc == 0 && CFW_GprsSetPdpCxtV2(uint8_t(profile_idx), record, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("set pdp context fail");
        rc = ZV_DATACALL_CFW_PDP_CTX_SET_ERR;
    }
    if (rc == 0 && profile_idx == 1) {
        zv_data_call_default_pdn_cfg_s pdn = {};
        pdn.ip_version = ip_version;
        // Taken from the checked record and not from the argument, so the default PDN stores the
        // protocol that the modem was given.
        pdn.auth_type = record->nAuthProt;
        memcpy(pdn.username, record->pApnUser, record->nApnUserSize);
        memcpy(pdn.password, record->pApnPwd, record->nApnPwdSize);
        // The structure starts zeroed and the copy stops one byte short, so a name of 100 or more
        // characters is cut to 99 and stays terminated.
        if (apn_name != nullptr)
            strncpy(pdn.apn_name, apn_name, sizeof pdn.apn_name - 1);
        if (zv_datacall_set_default_pdn_cfg(nSim, &pdn) != 0)
            rc = ZV_DATACALL_CFW_PDP_CTX_SET_ERR;
        memset(&pdn, 0, sizeof pdn); // no copy of the credentials left on the stack
    }
    memset(record, 0, sizeof *record);
    free(record);
    if (rc != 0)
        return rc;

    auto *req = make(ActRequest{1, uint8_t(profile_idx)});
    if (req == nullptr)
        return ZV_DATACALL_NO_MEM_ERR;
    // Posted before the request, so that the failure message of a quick answer is queued behind
    // it. The other way round the profile would end up stuck at activating.
    zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVING, nSim, uint8_t(profile_idx), 0, 0);
    // An attached SIM goes straight to activation. Otherwise the attach is requested first, and
    // attRsp issues the activation with the same request once it succeeds.
    if (att == 1) {
        if (issueAct(req, nSim) != 0) {
            free(req);
            zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, nSim, uint8_t(profile_idx), 0, 0);
            return ZV_DATACALL_CFW_ACTIVE_REQUEST_ERR;
        }
        return 0;
    }
    const uint16_t uti = cfwRequestUTIEx(attRsp, req, zorv_get_uti_handle_threadId(), true);
    // The UTI is checked before it is handed to the modem. On failure it is released before the
    // request it refers to is freed.
    if (uti == CFW_UTI_INVALID || CFW_AttDetach(1, uti, kAttachTypePs, CFW_SIM_ID(nSim)) != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        free(req);
        zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, nSim, uint8_t(profile_idx), 0, 0);
        return ZV_DATACALL_CFW_ATTACH_REQUEST_ERR;
    }
    return 0;
}

int zv_start_data_call(uint8_t nSim, int profile_idx, int ip_version, char *apn_name, char *username, char *password,
                       int auth_type)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // PAP_CHAP is not passed on: it switches on automatic authentication and is replaced by one
    // protocol. A first start uses PAP; if a rejection led to a retry with CHAP, the next start
    // begins with CHAP.
    if (auth_type == ZV_PDP_AUTH_TYPE_PAP_CHAP) {
        lock();
        PairInfo &p = gPairs[nSim][profile_idx - 1];
        p.autoAuth = true;
        auth_type = p.curAuth == ZV_PDP_AUTH_TYPE_CHAP ? ZV_PDP_AUTH_TYPE_CHAP : ZV_PDP_AUTH_TYPE_PAP;
        p.curAuth = uint8_t(auth_type);
        unlock();
    }
    auto core = [&] {
        return zv_start_data_call_ex(nSim, profile_idx, ip_version, apn_name, username, password, auth_type);
    };
    if (isAsync(nSim, profile_idx))
        return core();
    uint8_t att = 1;
    // Asked only to choose the length of the wait; zv_start_data_call_ex reads the attach state
    // again for its own decision.
    if (CFW_GetGprsAttState(&att, CFW_SIM_ID(nSim)) != 0)
        return ZV_DATACALL_CFW_ATTACH_STATUS_GET_ERR;
    const uint32_t waitS = kBaseWaitS + 5 + (att == 0 ? kAttachWaitS : 0);
    return runAndWait(nSim, profile_idx, ZORV_DATACALL_ACT_RSP_IND, waitS, ZV_DATACALL_MSG_ACTIVE_FAIL, core);
}

// The counterpart of the start, again with the modem's state deciding. As there, 0 means only that
// the request was issued, and actRsp reports the outcome.
int zv_stop_data_call_ex(uint8_t nSim, int profile_idx)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    int rc = checkRadio(nSim);
    if (rc != 0)
        return rc;
    bool active = false;
    if ((rc = activeState(nSim, profile_idx, &active)) != 0)
        return rc;
    const uint8_t status = statusOf(nSim, profile_idx);
    // If the modem says inactive while the table still says deactivating, the status is put back
    // to idle before the call is refused as a repetition.
    if (!active) {
        if (status == ZV_DATACALL_DEACTIVING || status == ZV_MODEM_DEACTIVING) {
            ZV_LOG("status error, restore normal");
            setStatus(nSim, profile_idx, ZV_DATACALL_IDLE);
        }
        return ZV_DATACALL_REPEAT_DEACTIVE_ERR;
    }
    if (status == ZV_DATACALL_ACTIVING || status == ZV_MODEM_ACTIVING) {
        ZV_LOG("this cid is acting");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    if (status == ZV_DATACALL_DEACTIVING || status == ZV_MODEM_DEACTIVING)
        return ZV_DATACALL_REPEAT_DEACTIVE_ERR;
    auto *req = make(ActRequest{0, uint8_t(profile_idx)});
    if (req == nullptr)
        return ZV_DATACALL_NO_MEM_ERR;
    zv_datacall_sendevent(ZV_DATACALL_MSG_DEACTIVING, nSim, uint8_t(profile_idx), 0, 0);
    // After a refusal the request still belongs to this function. The message then replaces the
    // deactivating status posted just above.
    if (issueAct(req, nSim) != 0) {
        ZV_LOG("CFW_GprsAct fail");
        free(req);
        zv_datacall_sendevent(ZV_DATACALL_MSG_DEACTIVE_FAIL, nSim, uint8_t(profile_idx), 0, 0);
        return ZV_DATACALL_CFW_DEACTIVE_REQUEST_ERR;
    }
    return 0;
}

int zv_stop_data_call(uint8_t nSim, int profile_idx)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    auto core = [&] { return zv_stop_data_call_ex(nSim, profile_idx); };
    if (isAsync(nSim, profile_idx))
        return core();
    // The wait is 35 seconds; a stop has no attach phase to allow for.
    return runAndWait(nSim, profile_idx, ZORV_DATACALL_DEACT_RSP_IND, kBaseWaitS + 5, ZV_DATACALL_MSG_DEACTIVE_FAIL,
                      core);
}

int zv_set_data_call_asyn_mode(uint8_t nSim, int profile_idx, bool enable)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    lock();
    gPairs[nSim][profile_idx - 1].async_mode = enable;
    unlock();
    return 0;
}

// An invalid pair gives 0, the same value as idle, so the answer alone does not show whether the
// profile exists.
uint8_t zorv_get_datacall_status(uint8_t nSim, int profile_idx)
{
    return validPair(nSim, profile_idx) ? statusOf(nSim, profile_idx) : 0;
}

bool zorv_set_datacall_status(uint8_t nSim, int profile_idx, uint8_t status)
{
    if (!validPair(nSim, profile_idx))
        return false;
    // Takes effect at once and does not go through the queue, so it can overtake status messages
    // that are still waiting there.
    setStatus(nSim, profile_idx, status);
    return true;
}

// Asks the modem and not the stored status. An invalid pair or a failed query also gives false.
bool zv_datacall_get_sim_profile_is_active(uint8_t nSim, int profile_idx)
{
    bool active = false;
    return validPair(nSim, profile_idx) && activeState(nSim, profile_idx, &active) == 0 && active;
}

// Without a modem context this still returns 0, with IPv4 as the version and the rest empty, so
// callers look at v4.state to see whether there is an address.
int zv_get_data_call_info(uint8_t nSim, int profile_idx, zv_data_call_info_s *info)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (info == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    memset(info, 0, sizeof *info);
    info->profile_idx = profile_idx;
    info->ip_version = 1;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (CFW_GprsGetPdpCxtV2(uint8_t(profile_idx), &ctx, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("no pdp context,not active");
        return 0;
    }
    info->ip_version = ctx.nIpType != 0 ? ctx.nIpType : ctx.nPdpType;
    info->auth_type = ctx.nAuthProt;
    memcpy(info->apn, ctx.pApn, ctx.nApnSize < sizeof ctx.pApn ? ctx.nApnSize : sizeof ctx.pApn);
    // The field has 65 bytes and was zeroed above, so copying at most 64 leaves a terminating
    // zero.
    memcpy(info->apn_user, ctx.pApnUser, ctx.nApnUserSize < 64 ? ctx.nApnUserSize : 64);
    // The password stays with the modem: nobody reads it back.
    struct netif *nif = getGprsNetIf(nSim, uint8_t(profile_idx));
    // An address is reported only when the interface exists too, so one left over in the context
    // does not pass for a live connection.
    if (nif != nullptr && ctx.nPdpAddrSize >= 4) {
        info->v4.state = 1;
        memcpy(&info->v4.addr.ip, ctx.pPdpAddr, 4);
        // Needs both servers: bytes 0 to 3 are the primary and 4 to 7 the secondary. With fewer
        // than 8 bytes both stay 0.
        if (ctx.nPdpDnsSize >= 8) {
            memcpy(&info->v4.addr.pri_dns, ctx.pPdpDns, 4);
            memcpy(&info->v4.addr.sec_dns, ctx.pPdpDns + 4, 4);
        }
    }
    // The modem record also carries the password, so the local copy is cleared before returning.
    memset(&ctx, 0, sizeof ctx);
    return 0;
}

// Packs the pair into one number with the profile in the low five bits: SIM 1 and profile 3 give 1
// << 5 | 3 = 35.
int zv_bind_sim_and_profile(uint8_t nSim, int profile_idx, uint16_t *sim_cid)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (sim_cid == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    *sim_cid = uint16_t(nSim << 5 | profile_idx);
    return 0;
}

int zv_get_sim_and_profile(uint16_t sim_cid, uint8_t *nSim, int *profile_idx)
{
    if (nSim == nullptr || profile_idx == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    const uint8_t sim = uint8_t(sim_cid >> 5);
    const int profile = sim_cid & 0x1F;
    // Profiles use three of the five low bits, so the other two must be 0. 35 gives SIM 1 and
    // profile 3, while 40 would mean profile 8 and is refused. The outputs are written only after
    // this check.
    if (!validSim(sim) || profile == 0 || (sim_cid & 0x18) != 0)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    *nSim = sim;
    *profile_idx = profile;
    return 0;
}

int zv_datacall_retry_auto_auth(uint8_t nSim, int profile_idx, const zv_datacall_retry_auth_s *retry)
{
    if (!validPair(nSim, profile_idx) || retry == nullptr || retry->cb == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    lock();
    PairInfo &p = gPairs[nSim][profile_idx - 1];
    // Refusing because the retry is used up also clears the counter, so a later start gets a retry
    // of its own.
    if (!p.autoAuth || p.counter >= 1) {
        if (p.autoAuth)
            ZV_LOG("auto au end");
        p.counter = 0;
        unlock();
        return ZV_DATACALL_EXECUTE_ERR;
    }
    // The lock is not held across the modem calls below and is taken again for each update of the
    // record.
    unlock();
    // The context keeps its user name and password; only the protocol changes,
    // to the other of the one the rejected attempt used.
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (CFW_GprsGetPdpCxtV2(uint8_t(profile_idx), &ctx, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("pdp err");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    // A rejected CHAP leads to PAP; anything else, including no authentication at all, leads to
    // CHAP.
    const uint8_t next = ctx.nAuthProt == ZV_PDP_AUTH_TYPE_CHAP ? ZV_PDP_AUTH_TYPE_PAP : ZV_PDP_AUTH_TYPE_CHAP;
    lock();
    p.curAuth = next;
    unlock();
    ctx.nAuthProt = next;
    const bool set = CFW_GprsSetPdpCxtV2(uint8_t(profile_idx), &ctx, CFW_SIM_ID(nSim)) == 0;
    memset(&ctx, 0, sizeof ctx);
    if (!set) {
        ZV_LOG("auto au err");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    const uint16_t uti = cfwRequestUTIEx(retry->cb, retry->param1, zorv_get_uti_handle_threadId(), true);
    if (uti == CFW_UTI_INVALID)
        return ZV_DATACALL_EXECUTE_ERR;
    if (CFW_GprsAct(1, uint8_t(profile_idx), uti, CFW_SIM_ID(nSim)) != 0) {
        cfwReleaseUTI(uti);
        return ZV_DATACALL_EXECUTE_ERR;
    }
    // Written only once the modem has accepted the request, so a caller does not get a UTI that
    // was already released.
    if (retry->uti_out != nullptr)
        *retry->uti_out = uti;
    lock();
    // Counted only after the request was accepted; an attempt that failed earlier does not use up
    // the retry.
    p.counter++;
    unlock();
    return 0;
}

void zv_datacall_enable_auto_auth(uint8_t nSim, int profile_idx, bool enable)
{
    if (!validPair(nSim, profile_idx))
        return;
    lock();
    gPairs[nSim][profile_idx - 1].autoAuth = enable;
    unlock();
}

zv_pdp_auth_type_e zv_datacall_get_last_auto_auth(uint8_t nSim, int profile_idx)
{
    if (!validPair(nSim, profile_idx))
        return ZV_PDP_AUTH_TYPE_PAP;
    lock();
    const uint8_t t = gPairs[nSim][profile_idx - 1].curAuth;
    unlock();
    // Everything except CHAP reads as PAP, including the 0 of a profile that has not used
    // automatic authentication.
    return t == ZV_PDP_AUTH_TYPE_CHAP ? ZV_PDP_AUTH_TYPE_CHAP : ZV_PDP_AUTH_TYPE_PAP;
}

void zv_datacall_reset_auto_auth_counter(int nSim, int profile_idx)
{
    if (nSim < 0 || !validPair(uint8_t(nSim), profile_idx))
        return;
    lock();
    gPairs[nSim][profile_idx - 1].counter = 0;
    unlock();
}

} // extern "C"

namespace zvdc {
// The settings tables share the service's lock (usable before the thread runs).
void lockSettings() { lock(); }
void unlockSettings() { unlock(); }
} // namespace zvdc
