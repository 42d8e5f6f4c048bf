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
#include "netif_psm.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "osi_pm.h"
#include "zorv_at_event.h"
#include "zorv_modem_netif.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

// The AT side formats the packet-data indications (weak: absent in builds
// without the AT command set).
extern "C" void at_handleCGEV(const char *text, uint8_t sim) __attribute__((weak));
// A weak function that is not linked in has a null address, so callers test the symbol itself
// before they call it.
extern "C" bool atCfwCcIsActive(void) __attribute__((weak));

namespace {

constexpr uint32_t kPriority = 24;
constexpr uint32_t kStack = 4096;
constexpr uint32_t kEvents = 40;
constexpr unsigned kSims = 2;
constexpr int kProfiles = 7;
// Wildcard for registrations. It counts only when both the SIM and the profile carry it; a half
// wildcard such as (0, 0xFF) fails the pair check and is refused.
constexpr uint8_t kAnyone = 0xFF;
constexpr uint32_t kEvGprsActRsp = 853;
constexpr uint32_t kEvGprsAttRsp = 852;
constexpr uint8_t kAttachTypePs = 9;
constexpr uint8_t kStackRatLte = 4;
constexpr uint8_t kCauseAuthFailed = 29;
// How long the answer handler waits for "net" to create the interface.
constexpr uint32_t kInterfaceWaitMs = 1000;
// With the 1000 ms limit above, this gives at most 100 sleeps before the answer handler gives up
// on the interface.
constexpr uint32_t kPollMs = 10;
// The synchronous wait when the modem's own timers are unknown.
constexpr uint32_t kBaseWaitS = 30;
// Added to the synchronous wait only when the SIM is not yet attached, because the start then
// needs an attach answer before it can even ask for the activation.
constexpr uint32_t kAttachWaitS = 75;
// How long "ZvDcThread" waits for the router advertisement of an IPv6 context.
constexpr uint32_t kPrefixWaitMs = 10000;
constexpr uint8_t kRatGsm = 2;
constexpr uint8_t kLinkUnset = 0xFF;
// The kernel's PSM record of the link types (the maker's owner 3).
constexpr uint32_t kPsmOwnerLinkMode = OSI_PSMDATA_OWNER_USER + ZV_PSMDATA_OWNER_PDP_LINKMODE;

// State of one (SIM, profile), kept in a table indexed [sim][profile - 1]. The accessors take
// gLock around each access, since application tasks, the answer handler and "ZvDcThread" all reach
// it.
struct PairInfo {
    bool async_mode;
    // Normally moved on by the messages "ZvDcThread" handles. The start and stop calls also write
    // it directly when it contradicts what the modem reports.
    uint8_t status;
    // Retries already spent on the other authentication protocol. One is allowed, and the count
    // returns to 0 once the sequence ends.
    uint8_t counter;
    bool autoAuth;
    // Protocol the next automatic attempt starts with. A value that is neither PAP nor CHAP is
    // treated as PAP.
    uint8_t curAuth;
};

// Node of the circular list of registered callbacks, allocated by registration and freed by
// unregistration, both under gCbLock.
struct CbEntry {
    CbEntry *next, *prev;
    uint8_t sim_id, cid;
    void *ctx;
    // The task that registered the entry. Only catch-all entries are matched by it; entries for
    // one pair are matched by callback and context instead.
    osiThread_t *task_ref;
    zv_datacall_callback event_cb;
};

// One activation or deactivation request, from the request to its answer.
struct ActRequest {
    // Also compared with the type field of the modem's answer, so the two values must stay equal
    // to those passed to CFW_GprsAct.
    uint8_t act_state; // 1 activate, 0 deactivate
    uint8_t cid;
};

// The synchronous caller's wait: released by its callback on "ZvDcThread".
struct Waiter {
    osiSemaphore_t *sema;
    bool result_fail;
    // The one indication that ends the wait. Others for the same pair, such as a deactivation seen
    // while starting, are ignored.
    uint32_t expected;
};

PairInfo gPairs[kSims][kProfiles];
// Flat table indexed sim * 7 + profile - 1, so SIM 1 profile 2 is entry 8. It is saved and
// restored as one block, and 0xFF marks an entry without a recorded mode.
uint8_t gPsmLinkMode[kSims * kProfiles] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
osiThread_t *gThread;
osiMutex_t *gLock;   // zv_datacall_lock: the table above and the settings
osiMutex_t *gCbLock; // datacall_cb_list_lock: the callback ring
// Sentinel of the ring: it carries no callback, and an empty ring points to itself. Walks start at
// its next and stop when they come back to it.
CbEntry gRing = {&gRing, &gRing, 0, 0, nullptr, nullptr, nullptr};

// Plain records on the firmware heap (no exceptions: allocation failures are
// answered, never thrown).
template <typename T>
T *make(const T &value)
{
    // The caller owns the result and releases it with free, which fits only plain types that need
    // no destructor.
    auto *p = static_cast<T *>(malloc(sizeof(T)));
    if (p != nullptr)
        *p = value;
    return p;
}

// The bound is tested first, so a SIM that passes can also index the tables of kSims rows.
bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }
// Profiles count from 1 to 7, while the table index is profile - 1. Every table access relies on
// this check having been made.
bool validProfile(int p) { return p >= 1 && p <= kProfiles; }
bool validPair(uint8_t sim, int p) { return validSim(sim) && validProfile(p); }

// Does nothing until the mutex exists, which lets the settings code call it early. From then on
// each call needs its matching unlock.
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

// The pair must have been checked by the caller, since profile - 1 is used as an index without
// another test.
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

// Queues an outcome for the callbacks instead of calling them here, so they run on "ZvDcThread"
// whichever thread learned the result. The layout is id, profile, success flag, SIM, which deliver
// reads back in the same order.
void postResult(uint32_t id, uint8_t sim, int profile, bool ok)
{
    if (gThread == nullptr)
        return;
    const osiEvent_t ev = {id, uint32_t(profile), ok ? 1u : 0u, sim};
    // The timeout of 0 means the sender does not block on a full queue; the outcome is then
    // dropped and only logged.
    if (!osiEventTrySend(gThread, &ev, 0))
        ZV_LOG("datacall result lost");
}

// The format must take exactly one int, the profile number. The text is cut to the buffer if it
// were longer, and nothing is sent when the AT side is not linked in.
void cgev(const char *fmt, int profile, uint8_t sim)
{
    if (at_handleCGEV == nullptr)
        return;
    char text[40];
    snprintf(text, sizeof text, fmt, profile);
    at_handleCGEV(text, sim);
}

// ---- "ZvDcThread" ----

void waitPrefix(struct netif *nif, uint8_t sim, int profile);

// Applies one state message to the status table and the network light. Messages place the SIM
// differently: ACTIVED and the prefix wait carry SIM and profile in the two low bytes of param3,
// while the others carry the SIM in param2 and the profile in the low byte.
void onMessage(const osiEvent_t &ev)
{
    const uint32_t msg = ev.param1;
    const uint32_t p1 = ev.param2;
    const uint8_t p2 = uint8_t(ev.param3 & 0xFF), p3 = uint8_t(ev.param3 >> 8);
    if (msg == ZV_DATACALL_MSG_ACTIVE_WAIT_RSRA) {
        if (validPair(p2, p3))
            waitPrefix(reinterpret_cast<struct netif *>(uintptr_t(p1)), p2, p3);
        return;
    }
    // For example, ACTIVED with param3 0x0301 is SIM 1, profile 3; ACTIVING with param2 1 and
    // param3 0x0003 names the same pair, and its second byte is then a flag.
    const uint8_t sim = msg == ZV_DATACALL_MSG_ACTIVED ? p2 : uint8_t(p1);
    const int profile = msg == ZV_DATACALL_MSG_ACTIVED ? p3 : p2;
    if (!validPair(sim, profile))
        return;
    // Read before any change, because the cases below compare the old status with the new one to
    // decide whether the light must follow.
    const uint8_t now = statusOf(sim, profile);
    switch (msg) {
    case ZV_DATACALL_MSG_ACTIVING:
        // An ACTIVING that arrives after the context is already active must not move the status
        // backwards. The flag in p3 selects the modem's variant of the state over the open API's.
        if (now != ZV_DATACALL_ACTIVED) {
            setStatus(sim, profile, p3 != 0 ? ZV_MODEM_ACTIVING : ZV_DATACALL_ACTIVING);
            zorv_netlight_deal_pdp_activing(sim, true);
        }
        break;
    case ZV_DATACALL_MSG_ACTIVED:
        // The first parameter once carried a waiter's semaphore; waiters poll
        // for the interface instead, so a late message touches nothing freed.
        setStatus(sim, profile, ZV_DATACALL_ACTIVED);
        // Repeated ACTIVED messages are possible, for instance from a takeover and from elsewhere,
        // and only the first one is a change for the light.
        if (now != ZV_DATACALL_ACTIVED)
            zorv_netlight_deal_pdp_change(sim, true);
        break;
    case ZV_DATACALL_MSG_DEACTIVING:
        // A context already idle has nothing left to deactivate, so a late message leaves the idle
        // status alone.
        if (now != ZV_DATACALL_IDLE) {
            setStatus(sim, profile, p3 != 0 ? ZV_MODEM_DEACTIVING : ZV_DATACALL_DEACTIVING);
            zorv_netlight_deal_pdp_activing(sim, false);
        }
        break;
    case ZV_DATACALL_MSG_ACTIVE_FAIL:
        setStatus(sim, profile, ZV_DATACALL_IDLE);
        zorv_netlight_deal_pdp_active_fail(sim, true);
        break;
    case ZV_DATACALL_MSG_DEACTIVED:
        setStatus(sim, profile, ZV_DATACALL_IDLE);
        if (now != ZV_DATACALL_IDLE)
            zorv_netlight_deal_pdp_change(sim, false);
        break;
    // A failed deactivation also ends in the idle status. Should the modem still hold the context,
    // the next stop asks the modem itself and does not rely on this value.
    case ZV_DATACALL_MSG_DEACTIVE_FAIL:
        setStatus(sim, profile, ZV_DATACALL_IDLE);
        zorv_netlight_deal_pdp_active_fail(sim, false);
        break;
    default:
        break;
    }
}

// Calls every callback registered for the event's pair, and every catch-all one. The ring lock
// stays held during the calls, so a slow callback delays other deliveries and any task that
// registers or unregisters.
void deliver(const osiEvent_t &ev)
{
    const int profile = int(ev.param1 & 0xFF);
    const uint8_t sim = uint8_t(ev.param3 & 0xFF);
    if (!validPair(sim, profile))
        return;
    osiMutexLock(gCbLock);
    for (CbEntry *e = gRing.next, *next; e != &gRing; e = next) {
        next = e->next; // a callback may remove its own entry
        // Both fields must be the wildcard, in line with what registration accepts.
        const bool all = e->sim_id == kAnyone && e->cid == kAnyone;
        if (e->event_cb != nullptr && (all || (e->sim_id == sim && e->cid == profile)))
            e->event_cb(sim, ev.id, profile, ev.param2 != 0, e->ctx);
    }
    osiMutexUnlock(gCbLock);
}

// Runs on shutdown and saves the link modes only when the device goes into PSM sleep, the one mode
// whose wake-up restores them.
void psmEnter(void *, osiShutdownMode_t mode)
{
    if (mode == OSI_SHUTDOWN_PSM_SLEEP)
        zv_datacall_psm_pdp_linkmode_write(nullptr);
}

// After a PSM wake-up the contexts the modem kept active show as active
// again before any application asks.
void psmWakeupInit()
{
    if (osiGetBootMode() != OSI_BOOTMODE_PSM_RESTORE)
        return;
    // A restore of any other size counts as failed, and the table is reset so that no half-filled
    // entry is taken for a recorded mode.
    if (osiPsmDataRestore(kPsmOwnerLinkMode, gPsmLinkMode, sizeof gPsmLinkMode) != int(sizeof gPsmLinkMode))
        memset(gPsmLinkMode, kLinkUnset, sizeof gPsmLinkMode);
    for (uint8_t sim = 0; sim < kSims; sim++) {
        for (int p = 1; p <= kProfiles; p++) {
            if (!validSim(sim) || !zv_datacall_get_sim_profile_is_active(sim, p))
                continue;
            // For this message the SIM and profile go in the second and third parameters and the
            // first stays 0, as onMessage expects for ACTIVED.
            zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVED, 0, sim, uint8_t(p), 0);
            CFW_GPRS_PDPCONT_INFO_V2 ctx;
            if (CFW_GprsGetPdpCxtV2(uint8_t(p), &ctx, CFW_SIM_ID(sim)) != 0)
                continue;
            // The record may come back with an address type but without one of the two PDP types.
            // Copying nIpType into both makes the fields agree again before later code reads them.
            if ((ctx.nPdpType == 0 || ctx.PdnType == 0) && ctx.nIpType != 0) {
                ctx.nPdpType = ctx.PdnType = ctx.nIpType;
                if (CFW_GprsSetPdpCxtV2(uint8_t(p), &ctx, CFW_SIM_ID(sim)) != 0)
                    ZV_LOG("psm pdp type fix fail");
            }
            memset(&ctx, 0, sizeof ctx);
        }
    }
}

// Body of "ZvDcThread": it handles state messages and result events strictly in queue order.
// Anything that blocks here, such as the prefix wait, holds back all later state changes and
// callbacks.
void threadMain(void *)
{
    psmWakeupInit();
    osiRegisterShutdownCallback(psmEnter, nullptr);
    if (gLock == nullptr)
        gLock = osiMutexCreate();
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        // Failed waits and events with id 0 carry no work and are passed over.
        if (!osiEventWait(self, &ev) || ev.id == 0)
            continue;
        if (ev.id == ZV_DATACALL_MSG_ID)
            onMessage(ev);
        else if (ev.id >= ZORV_DATACALL_ACT_RSP_IND && ev.id <= ZORV_DATACALL_PDP_DEACTIVE_IND)
            deliver(ev);
    }
}

// ---- answers on "ZUTIHandle" ----

void report(ActRequest *req, uint8_t sim, bool ok)
{
    // The request's own direction picks the indication, so an activation and a deactivation waiter
    // on the same pair cannot take each other's result.
    postResult(req->act_state == 1 ? ZORV_DATACALL_ACT_RSP_IND : ZORV_DATACALL_DEACT_RSP_IND, sim, req->cid, ok);
}

// Hands a copy of the modem's answer to the "net" thread, which builds or removes the interface.
// Only the id, param2 and the upper half of param3 differ from the original.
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

// Carried by an open-API data call: 0, or the NAT LAN side when the
// profile is routed through NAT.
uint8_t wantedLinkMode(uint8_t sim, int profile)
{
    return zv_datacall_nat_enabled(sim, profile) ? NETIF_LINK_MODE_NAT_LAN : 0;
}

// "net" has built the context's interfaces: with NAT the WAN side comes
// first and the module's LAN side after it, so the WAN side alone is not
// yet the end of the work.
bool interfaceBuilt(uint8_t sim, uint8_t cid)
{
    const int rc = zorv_check_netif_exist_or_available(sim, cid, nullptr, nullptr, wantedLinkMode(sim, cid));
    return rc != ZORV_NETIF_NONE && rc != ZORV_NETIF_NAT_NO_PLAIN;
}

// Blocks the answer handler in 10 ms steps until the interface is there or about a second has
// passed. The final check decides, so an interface that appears during the last sleep still
// counts.
bool waitInterface(uint8_t sim, uint8_t cid)
{
    for (uint32_t t = 0; !interfaceBuilt(sim, cid) && t < kInterfaceWaitMs; t += kPollMs)
        osiThreadSleep(kPollMs);
    return interfaceBuilt(sim, cid);
}

// The data call takes the context's plain interface; one another function
// took meanwhile stays with it.
void claimInterface(uint8_t sim, uint8_t cid)
{
    // The lookup gives only an interface still available, so an owner that came first is left
    // untouched and the function then does nothing.
    netif_ps_t *ps = netif_ps_of(zorv_getAvailableNetIfBySIMCID(sim, cid));
    if (ps != nullptr)
        ps->link_mode = wantedLinkMode(sim, cid);
}

// On "ZvDcThread": the router advertisement of an IPv6 context, then its
// outcome to the callbacks.
void waitPrefix(struct netif *nif, uint8_t sim, int profile)
{
    netif_ps_t *ps = netif_ps_of(nif);
    // The pointer travelled through the event queue. It must still be the context's current
    // interface, otherwise the context has changed meanwhile and there is nothing to wait for.
    if (ps != nullptr && getGprsNetIf(sim, uint8_t(profile)) == nif) {
        osiSemaphore_t *sema = osiSemaphoreCreate(1, 0);
        if (sema != nullptr) {
            // The releaser runs on the TCP/IP thread with the core lock held:
            // publishing and withdrawing under that lock means it never
            // releases a semaphore that is gone.
            LOCK_TCPIP_CORE();
            ps->ip6_sema = sema;
            UNLOCK_TCPIP_CORE();
            // An advertisement that came before the semaphore was published
            // woke nobody: look before waiting.
            if (zv_datacall_wait_ip6_prefix(sim, uint8_t(profile), 1) != 0 &&
                !osiSemaphoreTryAcquire(sema, kPrefixWaitMs))
                ZV_LOG("timeout");
            LOCK_TCPIP_CORE();
            ps->ip6_sema = nullptr;
            UNLOCK_TCPIP_CORE();
            osiSemaphoreDelete(sema);
        }
    }
    cgev("+CGEV: ME PDN ACT %d", profile, sim);
    // The outcome is read afresh from the interface and not taken from the wait, so a prefix that
    // arrives right at the timeout still reports success.
    postResult(ZORV_DATACALL_ACT_RSP_IND, sim, profile, zv_datacall_wait_ip6_prefix(sim, uint8_t(profile), 1) == 0);
}

void actRsp(void *ctx, const osiEvent_t *ev);

// Runs on the UTI thread with the modem's answer to an activation or deactivation. It owns the
// request and frees it on every path except a started retry, where the same request is handed on
// to the next answer.
void actRsp(void *ctx, const osiEvent_t *ev)
{
    auto *req = static_cast<ActRequest *>(ctx);
    const uint8_t sim = CFW_EVENT_FLAG(ev->param3), type = CFW_EVENT_TYPE(ev->param3);
    // An answer counts as success only if it has the expected id and its type matches the
    // direction asked for: 1 for activation, 0 for deactivation.
    if (ev->id != kEvGprsActRsp || type != req->act_state) {
        const uint8_t cause = uint8_t(ev->param2 & 0xFF);
        zv_nw_send_event(ZV_NW_EVENT_CAUSE, sim, CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte ? 5 : 7, cause);
        ZV_LOG("datacall answer %d type %d cause %d", (int)ev->id, type, cause);
        const zv_datacall_retry_auth_s retry = {actRsp, req, 0, nullptr};
        // Only a refused activation with the authentication cause is tried again. If the retry
        // cannot start, the code goes on to report the failure and free the request as usual.
        if (req->act_state == 1 && cause == kCauseAuthFailed && zv_datacall_retry_auto_auth(sim, req->cid, &retry) == 0)
            return; // the request lives on with the retry
        zv_datacall_sendevent(req->act_state == 1 ? ZV_DATACALL_MSG_ACTIVE_FAIL : ZV_DATACALL_MSG_DEACTIVE_FAIL, sim,
                              req->cid, 0, 0);
        report(req, sim, false);
        free(req);
        return;
    }
    if (req->act_state == 1) {
        // "net" has to see the answer first, since the wait below looks for the interface that it
        // creates from this event.
        postToNet(ev, EV_TCPIP_CFW_GPRS_ACT);
        if (!waitInterface(sim, req->cid)) {
            report(req, sim, false);
        } else {
            claimInterface(sim, req->cid);
            // An IPv6 context reports once its prefix arrived ("ZvDcThread"
            // waits for it); any other reports now.
            const int rc = zv_datacall_wait_ip6_prefix(sim, req->cid, 0);
            // 0 means ready and is reported here. A missing interface is reported as a failure,
            // and any other value means the prefix wait was queued, so "ZvDcThread" will report
            // instead and nothing may be posted twice.
            if (rc == 0) {
                report(req, sim, true);
                cgev("+CGEV: ME PDN ACT %d", req->cid, sim);
            } else if (rc == int(ZV_DATACALL_CFW_ACT_STATE_GET_ERR)) {
                report(req, sim, false);
            }
        }
        // The modem accepted the credentials, so the next rejected attempt may again use its one
        // retry.
        zv_datacall_reset_auto_auth_counter(sim, req->cid);
    } else {
        postToNet(ev, EV_TCPIP_CFW_GPRS_DEACT);
        report(req, sim, true);
        cgev("+CGEV: ME PDN DEACT %d", req->cid, sim);
    }
    free(req);
}

// Asks the modem for the activation or deactivation named in the request. On 0 the request belongs
// to actRsp; on any other value it stays with the caller, who must free it.
uint32_t issueAct(ActRequest *req, uint8_t sim)
{
    const uint16_t uti = cfwRequestUTIEx(actRsp, req, zorv_get_uti_handle_threadId(), true);
    if (uti == CFW_UTI_INVALID)
        return 1;
    // The UTI ties the answer to actRsp. When the modem refuses the request no answer will use it,
    // so it is released here.
    const uint32_t rc = CFW_GprsAct(req->act_state, req->cid, uti, CFW_SIM_ID(sim));
    if (rc != 0)
        cfwReleaseUTI(uti);
    return rc;
}

// Continues a start that first had to attach: a good answer passes the same request on to the
// activation. If the attach or that next step fails, the start ends here with a status message, a
// failure result and the free.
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
    // The test applies only when the AT code is linked in; without it there is no call state to
    // ask for. It comes before the radio mode so that a running call gets its own error code.
    if (CFW_NWGetStackRat(CFW_SIM_ID(sim)) == 2 && atCfwCcIsActive != nullptr && atCfwCcIsActive())
        return ZV_DATACALL_CS_CALL_ERR;
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
        return ZV_DATACALL_CFW_CFUN_GET_ERR;
    if (mode == CFW_DISABLE_COMM)
        return ZV_DATACALL_CFUN_DISABLE_ERR;
    return 0;
}

// Asks the modem and not the local status table, which can lag behind it. On an error *active is
// left as the caller set it.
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
    w->result_fail = !result;
    osiSemaphoreRelease(w->sema);
}

// Turns an asynchronous start or stop into a blocking call. It must run on a task other than
// "ZvDcThread", which delivers the callback that ends the wait.
template <typename Core>
int runAndWait(uint8_t sim, int profile, uint32_t expected, uint32_t waitS, uint32_t failMsg, Core core)
{
    Waiter w = {osiSemaphoreCreate(1, 0), false, expected};
    if (w.sema == nullptr)
        return ZV_DATACALL_SEMAPHORE_CREATE_ERR;
    // Registered before the request goes out, so even an answer that comes at once finds the
    // waiter. Its stack address is the context, which keeps parallel waits on the same pair apart.
    int rc = zv_datacall_register_cb(sim, profile, waiterCb, &w);
    if (rc == 0) {
        rc = core();
        // The wait starts only after the request was accepted. A request that fails at once
        // returns its own code, and no callback is expected for it.
        if (rc == 0 && !osiSemaphoreTryAcquire(w.sema, waitS * 1000)) {
            ZV_LOG("wait sema timeout %d second", (int)waitS);
            // The failure message puts the status back to idle; otherwise the pair would stay in
            // its transitional state and block later starts or stops.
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

// The modem's activation attempts of the current RAT: t + n * t seconds
// (a modem that reports no timer gets the default wait).
bool retryBudget(uint8_t sim, uint32_t *seconds)
{
    CFW_PDN_TIMER_MAXCOUNT_INFO v = {};
    // Anything but LTE is asked for with the GSM value, so the query uses one of just two RATs. A
    // timer of 15 s with a count of 4 gives 15 * (1 + 4) = 75 seconds.
    const uint8_t rat = CFW_NWGetRat(CFW_SIM_ID(sim)) == kStackRatLte ? kStackRatLte : kRatGsm;
    if (CFW_GetPdnActTimerAndMaxCount(&v, rat, CFW_SIM_ID(sim)) != 0)
        return false;
    *seconds = v.nTimeValue == 0 ? kBaseWaitS : uint32_t(v.nTimeValue) * (1u + v.nMaxCount);
    return true;
}

bool isAsync(uint8_t sim, int profile)
{
    lock();
    const bool a = gPairs[sim][profile - 1].async_mode;
    unlock();
    return a;
}

} // namespace

extern "C" {

// Must run before the other calls are used: without gCbLock registration fails, and without
// gThread messages are dropped. Repeated calls return at once when the thread exists, and after a
// failed thread creation a new call tries again.
void zv_datacall_init(void)
{
    if (gThread != nullptr)
        return;
    if (gLock == nullptr)
        gLock = osiMutexCreate();
    if (gCbLock == nullptr)
        gCbLock = osiMutexCreate();
    // Safeguards the empty-ring state for a repeated attempt, before any entry can be linked in.
    gRing.next = gRing.prev = &gRing;
    // The stored settings first: a start may come as soon as the thread runs.
    zv_datacall_pdp_context_tbl_init();
    zv_datacall_read_auto_auth_from_nv();
    zv_datacall_nat_tables_load();
    gThread = osiThreadCreate("ZvDcThread", threadMain, nullptr, kPriority, kStack, kEvents);
    if (gThread == nullptr)
        ZV_LOG("create datacall thread fail");
}

// Queues a state message for "ZvDcThread" without blocking. False means the service has not
// started or the queue is full, and the status then does not change. SIM 1 and profile 3 in the
// second and third parameters pack to 0x0301.
bool zv_datacall_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3, uint16_t nParam4)
{
    if (gThread == nullptr)
        return false;
    // Kernel event: id, nMsg, nParam1, then nParam2 | nParam3 << 8 | nParam4 << 16.
    const osiEvent_t ev = {ZV_DATACALL_MSG_ID, nMsg, nParam1,
                           uint32_t(nParam2) | uint32_t(nParam3) << 8 | uint32_t(nParam4) << 16};
    return osiEventTrySend(gThread, &ev, 0);
}

// Tells the callbacks that a context went down. It does not touch the status; that changes only
// through a separate DEACTIVED message.
void zv_datacall_pdp_deactive_handler(uint8_t simId, uint8_t cid)
{
    postResult(ZORV_DATACALL_PDP_DEACTIVE_IND, simId, cid, false);
}

// Registers for one pair, or for all with 0xFF in both places. The same callback and context for
// the same pair is accepted again without a second entry, so one unregister removes it.
int zv_datacall_register_cb(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx)
{
    const bool all = nSim == kAnyone && profile_idx == kAnyone;
    if (!all && !validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (datacall_cb == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    osiThread_t *task = osiThreadCurrent();
    // The owner task is recorded for catch-all entries, so a registration without a current thread
    // cannot be kept.
    if (task == nullptr || gCbLock == nullptr)
        return ZV_DATACALL_EXECUTE_ERR;
    int rc = 0;
    osiMutexLock(gCbLock);
    for (CbEntry *e = gRing.next; e != &gRing; e = e->next) {
        if (all && e->sim_id == kAnyone && e->cid == kAnyone && e->task_ref == task) {
            rc = ZV_DATACALL_EXECUTE_ERR; // one catch-all per task
            break;
        }
        if (!all && e->sim_id == nSim && e->cid == profile_idx && e->event_cb == datacall_cb && e->ctx == ctx) {
            osiMutexUnlock(gCbLock);
            return 0;
        }
    }
    if (rc == 0) {
        // The new node is linked in at the tail, just before the sentinel, so callbacks are called
        // in the order they were registered.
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

// The arguments must equal those of the registration, except that a catch-all entry is found by
// the calling task alone; another task cannot remove it.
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

// Checks the state, writes the profile into the modem's context record and sends the request, then
// returns without waiting. 0 means accepted only; the outcome follows as an activation indication
// to the callbacks.
int zv_start_data_call_ex(uint8_t nSim, int profile_idx, int ip_version, char *apn_name, char *username,
                          char *password, int auth_type)
{
    if (!validPair(nSim, profile_idx)) {
        ZV_LOG("profile_idx error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    // With NAT on, a profile already assigned to a USB network or PPP port cannot also serve the
    // open API, so the start is refused before the modem is touched.
    if (zv_datacall_nat_enabled(nSim, profile_idx) &&
        (zorv_is_assign_port(nSim, profile_idx, ZV_NAT_ASSIGN_TYPE_USBNET, false) ||
         zorv_is_assign_port(nSim, profile_idx, ZV_NAT_ASSIGN_TYPE_PPP, false))) {
        ZV_LOG("datacall fail, assign port");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    // Whether the context already has an interface, and whose it is.
    const uint8_t wanted = wantedLinkMode(nSim, profile_idx);
    struct netif *found = nullptr;
    switch (zorv_check_netif_exist_or_available(nSim, uint8_t(profile_idx), nullptr, &found, wanted)) {
    case ZORV_NETIF_NONE:
        break; // not active yet: ask the modem below
    case ZORV_NETIF_IN_USE_AS_WANTED:
        return ZV_DATACALL_REPEAT_ACTIVE_ERR;
    case ZORV_NETIF_AVAILABLE:
        // A plain interface of a context an AT command activated: take it over.
        if (netif_ps_t *ps = netif_ps_of(found))
            ps->link_mode = wanted;
        // No modem answer will follow a takeover, so the status message and the result are posted
        // here. A synchronous caller is then released just as after a real activation.
        zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVED, 0, nSim, uint8_t(profile_idx), 0);
        postResult(ZORV_DATACALL_ACT_RSP_IND, nSim, profile_idx, true);
        return 0;
    default:
        // Used by another function (PPP, the USB network), or a NAT WAN
        // side without the module's LAN side.
        ZV_LOG("datacall fail, interface busy");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    int rc = checkRadio(nSim);
    if (rc != 0)
        return rc;
    CFW_NW_STATUS_INFO nw = {};
    if (CFW_NwGetStatus(&nw, CFW_SIM_ID(nSim)) != 0)
        return ZV_DATACALL_NW_STATUS_GET_ERR;
    // The same two registration states are accepted here as in zv_network_register_wait, so a
    // caller can use that function first and then start.
    if (nw.nStatus != 1 && nw.nStatus != 5)
        return ZV_DATACALL_NOT_REGISTERED_ERR;
    uint8_t att = 0;
    if (CFW_GetGprsAttState(&att, CFW_SIM_ID(nSim)) != 0 || att > 1)
        return ZV_DATACALL_CFW_ATTACH_STATUS_GET_ERR;
    bool active = false;
    if ((rc = activeState(nSim, profile_idx, &active)) != 0)
        return rc;
    const uint8_t status = statusOf(nSim, profile_idx);
    // The modem's word wins over the table: a status stuck in an activating state is corrected,
    // and the caller learns that the context is already up.
    if (active) {
        if (status == ZV_DATACALL_ACTIVING || status == ZV_MODEM_ACTIVING) {
            ZV_LOG("status error, restore normal");
            setStatus(nSim, profile_idx, ZV_DATACALL_ACTIVED);
        }
        return ZV_DATACALL_REPEAT_ACTIVE_ERR;
    }
    // The modem shows the context as inactive, but a request may still be on its way. A pending
    // stop is an error for a start, a pending start counts as a repeat.
    if (status == ZV_DATACALL_DEACTIVING || status == ZV_MODEM_DEACTIVING)
        return ZV_DATACALL_EXECUTE_ERR;
    if (status == ZV_DATACALL_ACTIVING || status == ZV_MODEM_ACTIVING)
        return ZV_DATACALL_REPEAT_ACTIVE_ERR;

    auto *record = static_cast<CFW_GPRS_PDPCONT_INFO_V2 *>(malloc(sizeof(CFW_GPRS_PDPCONT_INFO_V2)));
    if (record == nullptr)
        return ZV_DATACALL_NO_MEM_ERR;
    // Fills the record from the arguments while checking them. The following steps run only while
    // rc is 0, and all paths from here reach the wipe and the free below.
    rc = zorv_check_datacall_param(nSim, profile_idx, ip_version, apn_name, username, password, auth_type, record);
    if (rc == 0)
        zv_datacall_apn_remap_handler(nSim, uint8_t(profile_idx), record);
    if (rc == 0 && CFW_GprsSetPdpCxtV2(uint8_t(profile_idx), record, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("set pdp context fail");
        rc = ZV_DATACALL_CFW_PDP_CTX_SET_ERR;
    }
    if (rc == 0 && profile_idx == 1) {
        // Profile 1 also feeds the default PDN settings. Protocol and credentials come from the
        // checked record, while the APN is the caller's own; with a null APN the field stays
        // empty.
        zv_data_call_default_pdn_cfg_s pdn = {};
        pdn.ip_version = ip_version;
        pdn.auth_type = record->nAuthProt;
        memcpy(pdn.username, record->pApnUser, record->nApnUserSize);
        memcpy(pdn.password, record->pApnPwd, record->nApnPwdSize);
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

    // From here the request has exactly one owner: this function until the modem accepts it, then
    // the answer handler. That is why it is freed below only when the request could not be sent.
    auto *req = make(ActRequest{1, uint8_t(profile_idx)});
    if (req == nullptr)
        return ZV_DATACALL_NO_MEM_ERR;
    // Queued before the modem is asked, so in the queue the activating state precedes whatever the
    // answer posts. Sent afterwards it could overwrite a failure and leave the pair activating.
    zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVING, nSim, uint8_t(profile_idx), 0, 0);
    if (att == 1) {
        if (issueAct(req, nSim) != 0) {
            free(req);
            zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, nSim, uint8_t(profile_idx), 0, 0);
            return ZV_DATACALL_CFW_ACTIVE_REQUEST_ERR;
        }
        return 0;
    }
    // Not attached yet: attach first, with attRsp to send the activation when that succeeds.
    const uint16_t uti = cfwRequestUTIEx(attRsp, req, zorv_get_uti_handle_threadId(), true);
    if (uti == CFW_UTI_INVALID || CFW_AttDetach(1, uti, kAttachTypePs, CFW_SIM_ID(nSim)) != 0) {
        // Only a UTI that was really obtained is given back; the refused request will bring no
        // answer to consume it.
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        free(req);
        zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, nSim, uint8_t(profile_idx), 0, 0);
        return ZV_DATACALL_CFW_ATTACH_REQUEST_ERR;
    }
    return 0;
}

// Start in the mode set for the profile: the asynchronous mode returns once the request is
// accepted, the synchronous one waits for the outcome.
int zv_start_data_call(uint8_t nSim, int profile_idx, int ip_version, char *apn_name, char *username, char *password,
                       int auth_type)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // The combined type becomes one concrete protocol plus permission to try the other. The
    // remembered one goes first: if CHAP was used in the last retry, this start begins with CHAP,
    // and without a memory it begins with PAP.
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
    uint32_t waitS = 0;
    if (!retryBudget(nSim, &waitS))
        return ZV_DATACALL_EXECUTE_ERR;
    uint8_t att = 1;
    if (CFW_GetGprsAttState(&att, CFW_SIM_ID(nSim)) != 0)
        return ZV_DATACALL_CFW_ATTACH_STATUS_GET_ERR;
    // With a budget of 75 s, an attached SIM waits 75 + 5 = 80 s and an unattached one 75 + 75 + 5
    // = 155 s. Automatic authentication doubles that to 160 or 310 s.
    waitS += (att == 0 ? kAttachWaitS : 0) + 5;
    lock();
    if (gPairs[nSim][profile_idx - 1].autoAuth)
        waitS *= 2; // one more attempt with the other protocol
    unlock();
    return runAndWait(nSim, profile_idx, ZORV_DATACALL_ACT_RSP_IND, waitS, ZV_DATACALL_MSG_ACTIVE_FAIL, core);
}

// Requests the deactivation and returns without waiting; the callbacks get the outcome. Unlike the
// start it needs no registration check, only a usable radio and a context the modem reports as
// active.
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
    if (!active) {
        // The modem has already dropped the context, so a status still waiting for that is set to
        // idle. Otherwise the next start would be refused as deactivating.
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
    // As with the start, the transitional state is queued ahead of the request so that the
    // answer's messages come after it.
    zv_datacall_sendevent(ZV_DATACALL_MSG_DEACTIVING, nSim, uint8_t(profile_idx), 0, 0);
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
    uint32_t waitS = 0;
    if (!retryBudget(nSim, &waitS))
        return ZV_DATACALL_EXECUTE_ERR;
    // The stop has no attach and no second authentication attempt, so the modem's budget plus 5
    // seconds is enough.
    return runAndWait(nSim, profile_idx, ZORV_DATACALL_DEACT_RSP_IND, waitS + 5, ZV_DATACALL_MSG_DEACTIVE_FAIL, core);
}

// Affects the calls that follow; a start or stop already waiting read the mode at its beginning
// and goes on unchanged.
int zv_set_data_call_asyn_mode(uint8_t nSim, int profile_idx, bool enable)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    lock();
    gPairs[nSim][profile_idx - 1].async_mode = enable;
    unlock();
    return 0;
}

uint8_t zorv_get_datacall_status(uint8_t nSim, int profile_idx)
{
    return validPair(nSim, profile_idx) ? statusOf(nSim, profile_idx) : 0;
}

// Writes the status directly, without a message, a callback or the network light. The value itself
// is not checked.
bool zorv_set_datacall_status(uint8_t nSim, int profile_idx, uint8_t status)
{
    if (!validPair(nSim, profile_idx))
        return false;
    setStatus(nSim, profile_idx, status);
    return true;
}

// False covers an invalid pair and a failed query as well as an inactive context, so callers
// cannot tell these apart.
bool zv_datacall_get_sim_profile_is_active(uint8_t nSim, int profile_idx)
{
    bool active = false;
    return validPair(nSim, profile_idx) && activeState(nSim, profile_idx, &active) == 0 && active;
}

// Returns 0 also for a context that is not active. A caller has to look at v4.state and v6.state,
// which are set only when the context has an interface of that family.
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
    memcpy(info->apn_user, ctx.pApnUser, ctx.nApnUserSize < 64 ? ctx.nApnUserSize : 64);
    // The password stays with the modem: nobody reads it back.
    struct netif *nif = getGprsNetIf(nSim, uint8_t(profile_idx));
    netif_ps_t *ps = netif_ps_of(nif);
    if (ps != nullptr) {
        // The type the network granted, when the interface knows it, replaces the one that was
        // configured: a profile asking for both families may have received only one.
        if (ps->pdnType != 0)
            info->ip_version = ps->pdnType;
        const uint8_t type = uint8_t(info->ip_version);
        // The full DNS form holds two 21-byte entries (IPv4 in bytes 0..3,
        // IPv6 in 4..19); a short one only the two IPv4 servers.
        const bool full = ctx.nPdpDnsSize >= 42;
        // The addresses belong to lwIP and change on its thread, so they are copied under the core
        // lock.
        LOCK_TCPIP_CORE();
        if (type == 1 || type == 3) {
            info->v4.state = 1;
            info->v4.addr.ip = ip4_addr_get_u32(netif_ip4_addr(nif));
            // A short record has the second IPv4 server at byte 4, a full one at byte 21, where
            // the second entry begins. With fewer than 8 bytes the servers stay 0.
            if (ctx.nPdpDnsSize >= 8) {
                memcpy(&info->v4.addr.pri_dns, ctx.pPdpDns, 4);
                memcpy(&info->v4.addr.sec_dns, ctx.pPdpDns + (full ? 21 : 4), 4);
            }
        }
        if (type == 2 || type == 3) {
            info->v6.state = 1;
            // Slot 0 holds the link-local address in lwIP; the one built from the announced prefix
            // is read from slot 1, the slot the prefix check also tests.
            memcpy(info->v6.addr.ip.addr, netif_ip6_addr(nif, 1)->addr, 16);
            if (full) {
                // In the full form the IPv6 servers sit at 4 and at 21 + 4 = 25. A short form has
                // none, and the fields stay 0.
                memcpy(info->v6.addr.pri_dns.addr, ctx.pPdpDns + 4, 16);
                memcpy(info->v6.addr.sec_dns.addr, ctx.pPdpDns + 25, 16);
            }
        }
        UNLOCK_TCPIP_CORE();
    }
    memset(&ctx, 0, sizeof ctx);
    return 0;
}

// Packs the pair into one number with the SIM above the five profile bits: SIM 1 with profile 3
// gives 1 << 5 | 3 = 35.
int zv_bind_sim_and_profile(uint8_t nSim, int profile_idx, uint16_t *sim_cid)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (sim_cid == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    *sim_cid = uint16_t(nSim << 5 | profile_idx);
    return 0;
}

// Has the shape of a data-call callback and takes a thread as its context. It forwards the
// indication to that thread's queue, so the application handles it there and not on "ZvDcThread"
// under the ring lock.
void zv_datacall_tcpip_app_cb(uint8_t nSim, uint32_t ind_type, int profile_idx, bool result, void *task_ref)
{
    uint16_t simCid = 0;
    if (zv_bind_sim_and_profile(nSim, profile_idx, &simCid) != 0 || task_ref == nullptr) {
        ZV_LOG("tcpip app cb: bad sim %d profile %d", nSim, profile_idx);
        return;
    }
    const osiEvent_t ev = {ZORV_TCPIP_APP_PDP_EVT_IND, simCid, ind_type, result ? 1u : 0u};
    if (!osiEventTrySend(static_cast<osiThread_t *>(task_ref), &ev, 0))
        ZV_LOG("tcpip app event lost");
}

// Reverse of the packing above: 35 gives SIM 35 >> 5 = 1 and profile 35 & 31 = 3. The outputs are
// written only when the whole value is valid.
int zv_get_sim_and_profile(uint16_t sim_cid, uint8_t *nSim, int *profile_idx)
{
    if (nSim == nullptr || profile_idx == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    const uint8_t sim = uint8_t(sim_cid >> 5);
    const int profile = sim_cid & 0x1F;
    // Bits 3 and 4 set would mean a profile of 8 or more, beyond the seven that exist.
    if (!validSim(sim) || profile == 0 || (sim_cid & 0x18) != 0)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    *nSim = sim;
    *profile_idx = profile;
    return 0;
}

// Repeats a rejected activation once with the other protocol. On 0 the modem's next answer goes to
// retry->cb with retry->param1; on any error nothing was started and the caller still has to end
// the request.
int zv_datacall_retry_auto_auth(uint8_t nSim, int profile_idx, const zv_datacall_retry_auth_s *retry)
{
    if (!validPair(nSim, profile_idx) || retry == nullptr || retry->cb == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    lock();
    PairInfo &p = gPairs[nSim][profile_idx - 1];
    // Example: the first rejection finds the counter at 0 and retries, which makes it 1. A second
    // rejection ends here, sets it back to 0 and lets the caller report the failure.
    if (!p.autoAuth || p.counter >= 1) {
        if (p.autoAuth)
            ZV_LOG("auto au end");
        p.counter = 0;
        unlock();
        return ZV_DATACALL_EXECUTE_ERR;
    }
    unlock();
    // The context keeps its user name and password; only the protocol changes,
    // to the other of the one the rejected attempt used, everywhere it is
    // kept (modem, default PDN, AT settings).
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (CFW_GprsGetPdpCxtV2(uint8_t(profile_idx), &ctx, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("pdp err");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    const uint8_t next = ctx.nAuthProt == ZV_PDP_AUTH_TYPE_CHAP ? ZV_PDP_AUTH_TYPE_PAP : ZV_PDP_AUTH_TYPE_CHAP;
    zv_pdp_auth_context_s auth = {};
    auth.autu_type = next;
    memcpy(auth.username, ctx.pApnUser, ctx.nApnUserSize < 64 ? ctx.nApnUserSize : 64);
    memcpy(auth.password, ctx.pApnPwd, ctx.nApnPwdSize < 64 ? ctx.nApnPwdSize : 64);
    memset(&ctx, 0, sizeof ctx);
    lock();
    // Remembered before the attempt, so a later start with the combined type begins with this
    // protocol. The lock is released before the settings call, which is made without it.
    p.curAuth = next;
    unlock();
    const int set = zv_datacall_set_pdp_auth(nSim, profile_idx, &auth);
    memset(&auth, 0, sizeof auth);
    if (set != 0) {
        ZV_LOG("auto au err");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    // A new UTI is needed because the rejected attempt's answer has already been delivered on the
    // old one.
    const uint16_t uti = cfwRequestUTIEx(retry->cb, retry->param1, zorv_get_uti_handle_threadId(), true);
    if (uti == CFW_UTI_INVALID)
        return ZV_DATACALL_EXECUTE_ERR;
    if (CFW_GprsAct(1, uint8_t(profile_idx), uti, CFW_SIM_ID(nSim)) != 0) {
        cfwReleaseUTI(uti);
        return ZV_DATACALL_EXECUTE_ERR;
    }
    if (retry->uti_out != nullptr)
        *retry->uti_out = uti;
    // Counted only once the modem has accepted the retry, so a request that could not be sent does
    // not use up the single chance.
    lock();
    p.counter++;
    unlock();
    return 0;
}

// Switches the automatic retry for one profile and gives it a fresh retry. The flag is written to
// storage only if it changed, and after the lock is released.
void zv_datacall_enable_auto_auth(uint8_t nSim, int profile_idx, bool enable)
{
    if (!validPair(nSim, profile_idx))
        return;
    lock();
    PairInfo &p = gPairs[nSim][profile_idx - 1];
    if (p.curAuth != ZV_PDP_AUTH_TYPE_PAP && p.curAuth != ZV_PDP_AUTH_TYPE_CHAP)
        p.curAuth = ZV_PDP_AUTH_TYPE_PAP;
    p.counter = 0;
    const bool changed = p.autoAuth != enable;
    p.autoAuth = enable;
    unlock();
    if (changed && zv_datacall_save_auto_auth_nv() != 0)
        ZV_LOG("auto auth not saved");
}

// Returns the protocol an automatic start would use now. An unset or foreign value is stored back
// as PAP, so the answer is one of the two.
zv_pdp_auth_type_e zv_datacall_get_last_auto_auth(uint8_t nSim, int profile_idx)
{
    if (!validPair(nSim, profile_idx))
        return ZV_PDP_AUTH_TYPE_PAP;
    lock();
    PairInfo &p = gPairs[nSim][profile_idx - 1];
    if (p.curAuth != ZV_PDP_AUTH_TYPE_PAP && p.curAuth != ZV_PDP_AUTH_TYPE_CHAP)
        p.curAuth = ZV_PDP_AUTH_TYPE_PAP;
    const uint8_t t = p.curAuth;
    unlock();
    return zv_pdp_auth_type_e(t);
}

void zv_datacall_reset_auto_auth_counter(int nSim, int profile_idx)
{
    // The sign is tested before the narrowing cast, since a negative number could otherwise wrap
    // to a valid SIM: -255 becomes 1.
    if (nSim < 0 || !validPair(uint8_t(nSim), profile_idx))
        return;
    lock();
    gPairs[nSim][profile_idx - 1].counter = 0;
    unlock();
}

// Returns 0 when the context can be reported as ready, the state error when it has no interface,
// and the failure code while IPv6 is not ready. With ignore_v6 at 0 that last case also queues the
// wait on "ZvDcThread", so a call made to poll must pass 1.
int zv_datacall_wait_ip6_prefix(uint8_t simId, uint8_t cid, uint8_t ignore_v6)
{
    struct netif *nif = getGprsNetIf(simId, cid);
    netif_ps_t *ps = netif_ps_of(nif);
    if (ps == nullptr)
        return ZV_DATACALL_CFW_ACT_STATE_GET_ERR;
    // Only types 2 and 3 include IPv6; any other has no prefix to wait for.
    if (ps->pdnType != 2 && ps->pdnType != 3)
        return 0;
    LOCK_TCPIP_CORE();
    // Ready needs both addresses: a valid one in slot 0 and a preferred one in slot 1.
    const bool usable = ip6_addr_isvalid(netif_ip6_addr_state(nif, 0)) &&
                        ip6_addr_ispreferred(netif_ip6_addr_state(nif, 1));
    UNLOCK_TCPIP_CORE();
    // With ignore_v6 at 1 a dual-stack context counts as ready on its IPv4 side alone, while a
    // pure IPv6 one still needs its prefix.
    if (usable || (ps->pdnType == 3 && ignore_v6 == 1))
        return 0;
    if (ignore_v6 == 0)
        zv_datacall_rsra_sendevent(nif, simId, cid);
    return ZV_DATACALL_ACTIVE_FAIL_ERR;
}

// The pointer is carried as 32 bits in the event, which suits this 32-bit target. The receiver
// compares it with the context's current interface before waiting on it.
bool zv_datacall_rsra_sendevent(void *netif, uint8_t sim, uint8_t cid)
{
    return zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_WAIT_RSRA, uint32_t(uintptr_t(netif)), sim, cid, 0);
}

// Wakes the prefix wait. It must be called with the TCP/IP core lock held, because the waiter
// withdraws the semaphore under that lock before deleting it.
void zv_netif_sema_release_event(void *netif)
{
    netif_ps_t *ps = netif_ps_of(static_cast<struct netif *>(netif));
    if (ps != nullptr && ps->ip6_sema != nullptr)
        osiSemaphoreRelease(static_cast<osiSemaphore_t *>(ps->ip6_sema));
}

// Polls until the SIM is registered for data. A timeout of 0 still makes one check, and a failed
// status query is treated like a SIM not yet registered.
int zv_network_register_wait(uint8_t nSim, unsigned timeout_s)
{
    if (!validSim(nSim))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // The product is formed in 64 bits, so a large number of seconds does not overflow.
    const int64_t deadline = osiUpTime() + int64_t(timeout_s) * 1000;
    for (;;) {
        zv_nw_reg_status_info_s reg = {};
        if (zv_nw_get_reg_status(nSim, &reg) == 0 && (reg.data_reg.state == 1 || reg.data_reg.state == 5))
            return 0;
        const int64_t left = deadline - osiUpTime();
        if (left <= 0)
            return ZV_DATACALL_NW_REGISTER_TIMEOUT_ERR;
        // The last sleep is cut to the time left: with 300 ms remaining it sleeps 300 and not 500,
        // then checks once more.
        osiThreadSleep(uint32_t(left < 500 ? left : 500));
    }
}

// Gives the DNS servers of an active context. The outputs are cleared only after the context
// record was read, so on an earlier error they keep their old contents.
int zv_datacall_get_dns_addr(uint8_t nSim, int profile_idx, zv_datacall_dns_info_s *new_pri,
                             zv_datacall_dns_info_s *new_sec)
{
    if (!zv_datacall_get_sim_profile_is_active(nSim, profile_idx))
        return ZV_DATACALL_EXECUTE_ERR;
    if (new_pri == nullptr || new_sec == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (CFW_GprsGetPdpCxtV2(uint8_t(profile_idx), &ctx, CFW_SIM_ID(nSim)) != 0 || ctx.nPdpDnsSize == 0)
        return ZV_DATACALL_EXECUTE_ERR;
    memset(new_pri, 0, sizeof *new_pri);
    memset(new_sec, 0, sizeof *new_sec);
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(nSim, uint8_t(profile_idx)));
    // The interface's type is preferred as the one really granted; the record's type stands in
    // when there is no interface or it has no type.
    const uint8_t type = ps != nullptr && ps->pdnType != 0 ? ps->pdnType : ctx.nPdpType;
    // The full form holds two 21-byte entries (IPv4 in bytes 0..3, IPv6 in
    // 4..19); a short one only the two IPv4 servers.
    const bool full = ctx.nPdpDnsSize >= 42;
    zv_datacall_dns_info_s *out[2] = {new_pri, new_sec};
    bool filled = false;
    // For k = 1 the full form puts IPv4 at byte 21 and IPv6 at 25, the short form puts IPv4 at 4.
    // A pure IPv6 context with a short record fills nothing and ends in an error.
    for (int k = 0; k < 2; k++) {
        if (type == 1 || type == 3) {
            memcpy(&out[k]->ip4, ctx.pPdpDns + (full ? 21 * k : 4 * k), 4);
            out[k]->type = type;
            filled = true;
        }
        if ((type == 2 || type == 3) && full) {
            memcpy(out[k]->ip6.addr, ctx.pPdpDns + 21 * k + 4, 16);
            out[k]->type = type;
            filled = true;
        }
    }
    memset(&ctx, 0, sizeof ctx);
    return filled ? 0 : int(ZV_DATACALL_EXECUTE_ERR);
}

// Starts a profile with its stored configuration and does not wait, whatever mode is set. A null
// callback is allowed; the outcome then reaches only callbacks registered earlier.
int zv_datacall_pdp_active(uint8_t nSim, int profile_idx, zv_datacall_callback datacall_cb, void *ctx)
{
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // With IMS set on LTE, profiles 6 and 7 are not available to applications.
    if ((profile_idx == 6 || profile_idx == 7) && CFW_ImsIsSet(CFW_SIM_ID(nSim)) &&
        CFW_NWGetStackRat(CFW_SIM_ID(nSim)) == kStackRatLte)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    auto *conf = static_cast<zv_data_call_conf_s *>(malloc(sizeof(zv_data_call_conf_s)));
    if (conf == nullptr)
        return ZV_DATACALL_NO_MEM_ERR;
    int rc = zv_get_data_call_conf(nSim, profile_idx, conf);
    // Registration comes before the start, so the outcome cannot arrive while the callback is
    // still missing.
    if (rc == 0 && datacall_cb != nullptr)
        rc = zv_datacall_register_cb(nSim, profile_idx, datacall_cb, ctx);
    if (rc == 0)
        rc = zv_start_data_call_ex(nSim, profile_idx, conf->ip_version, conf->apn_name, conf->username,
                                   conf->password, conf->auth_type);
    memset(conf, 0, sizeof *conf);
    free(conf);
    return rc;
}

// Gives the link mode recorded before PSM sleep; false means none was recorded or the arguments
// are bad, and *link_mode is then untouched.
bool zv_datacall_psm_get_pdp_link_mode(uint8_t nSim, int profile_idx, uint8_t *link_mode)
{
    if (!validPair(nSim, profile_idx) || link_mode == nullptr)
        return false;
    uint8_t &entry = gPsmLinkMode[nSim * kProfiles + profile_idx - 1];
    if (entry == kLinkUnset)
        return false;
    // The two modes of an open-API data call follow the present NAT setting, and the refreshed
    // value is kept in the table. Modes of other owners are returned as recorded.
    if (entry == 0 || entry == NETIF_LINK_MODE_NAT_LAN)
        entry = wantedLinkMode(nSim, profile_idx);
    *link_mode = entry;
    return true;
}

// Changes only the copy in memory; it reaches the PSM record at the next write. An invalid pair is
// ignored.
void zv_datacall_psm_set_pdp_link_mode(uint8_t nSim, int profile_idx, uint8_t link_mode)
{
    if (validPair(nSim, profile_idx))
        gPsmLinkMode[nSim * kProfiles + profile_idx - 1] = link_mode;
}

void zv_datacall_psm_pdp_linkmode_write(void *)
{
    unsigned recorded = 0;
    // Stops after two interfaces have been recorded, searching SIM 0 first and the profiles in
    // rising order.
    for (uint8_t sim = 0; sim < kSims && recorded < 2; sim++) {
        for (int p = 1; p <= kProfiles && recorded < 2; p++) {
            netif_ps_t *ps = netif_ps_of(getGprsNetIf(sim, uint8_t(p)));
            if (ps == nullptr)
                continue;
            gPsmLinkMode[sim * kProfiles + p - 1] = ps->link_mode;
            recorded++;
        }
    }
    if (!osiPsmDataSave(kPsmOwnerLinkMode, gPsmLinkMode, sizeof gPsmLinkMode))
        ZV_LOG("link mode psm data not saved");
}

} // extern "C"

namespace zvdc {
// The settings tables share the service's lock (usable before the thread runs).
void lockSettings() { lock(); }
void unlockSettings() { unlock(); }

// Copies all flags in one locked step, so the caller gets a consistent set. The array bounds must
// match kSims and kProfiles, which the loops use.
void autoAuthFlags(bool out[2][7])
{
    lock();
    for (unsigned s = 0; s < kSims; s++)
        for (int p = 0; p < kProfiles; p++)
            out[s][p] = gPairs[s][p].autoAuth;
    unlock();
}

// Replaces the flags only; the remembered protocols and retry counters stay as they are.
void setAutoAuthFlags(const bool in[2][7])
{
    lock();
    for (unsigned s = 0; s < kSims; s++)
        for (int p = 0; p < kProfiles; p++)
            gPairs[s][p].autoAuth = in[s][p];
    unlock();
}
} // namespace zvdc
