// The sleep family: application wake locks (power-management sources whose
// tag is the handle), automatic sleep, the sleep delays and callbacks, and
// the power-saving-mode timers kept in the modem's NV.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'L', 'P')

#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "rpc_channel.h"
#include "zorv_at_event.h"
#include "drv_uart.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "zv_open_internal.h"
#include "zv_sleep.h"
#include "zorv_pm.h"

extern "C" {
// Starts with built-in settings; zv_autosleepex_enable overwrites three fields, after both SIMs
// have taken the new release time.
qsclkex_cfg_s qsclkex_cfg = {0, 3, 30, 0};
zv_sleep_cb_context_s zorv_sleep_context_cb = {nullptr, nullptr};
}

namespace {

// With slot 0 left out, reserveSlot can return 0 for failure. The highest slot, 9, keeps the
// handle's top byte small, so a handle is a positive int.
constexpr int kSlots = 10; // slot 0 is never used
constexpr uint32_t kTagLetters = 0x53565A; // 'Z' 'V' 'S'
constexpr int kNameMax = 31;
constexpr uint32_t kLockWaitMs = 10000;
constexpr uint32_t kAutoSleepTag = OSI_MAKE_TAG('Z', 'V', 'A', 'S');
constexpr uint32_t kFiveMinutesS = 300;

// A slot is `used` from its reservation, but `source` stays null until the power-management source
// exists, so the lock calls test both. `locked` is a flag for the active count, not a nesting
// depth.
struct Slot {
    bool used;
    bool locked;
    osiPmSource_t *source;
};

Slot sleep_tag_arry[kSlots] = {};
osiMutex_t *zorv_sleep_tag_lock = nullptr;
osiMutex_t *zorv_sleep_enter_lock = nullptr;
osiPmSource_t *gAutoSleepSource = nullptr;

// Creates the mutex on first use and returns null when that fails. `slot` is a reference, so the
// winner's mutex is there for later callers.
osiMutex_t *lazyMutex(osiMutex_t *&slot)
{
    if (slot != nullptr)
        return slot;
    osiMutex_t *created = osiMutexCreate();
    if (created == nullptr)
        return nullptr;
    // Two threads may both have found the slot empty and created a mutex. The recheck in the
    // critical section lets one store its own; the loser deletes its copy and returns the
    // winner's.
    const uint32_t critical = osiEnterCritical();
    const bool lost = slot != nullptr;
    if (!lost)
        slot = created;
    osiExitCritical(critical);
    if (lost)
        osiMutexDelete(created);
    return slot;
}

// False means the mutex could not be created or was not had within 10 s. Unlock only after true.
bool lockTimed(osiMutex_t *&m)
{
    osiMutex_t *mutex = lazyMutex(m);
    return mutex != nullptr && osiMutexTryLock(mutex, kLockWaitMs);
}

// Turns a handle back into its slot, or -1 for a value with other low bytes or a slot outside 1 to
// 9. Example: 0x0353565A has the right low bytes and top byte 3, so slot 3.
int slotOf(int fd)
{
    const int slot = int(uint32_t(fd) >> 24);
    if (fd < 1 || (uint32_t(fd) & 0xFFFFFF) != kTagLetters || slot < 1 || slot >= kSlots)
        return -1;
    return slot;
}

// Reserves the first free slot; 0 when none is free or the table's lock
// cannot be had.
int reserveSlot()
{
    if (!lockTimed(zorv_sleep_tag_lock)) {
        ZV_LOG("lock tag table fail");
        return 0;
    }
    int slot = 0;
    for (int i = 1; i < kSlots; i++) {
        if (!sleep_tag_arry[i].used) {
            // Marked used while the table is locked, so that another thread cannot take the slot
            // while the caller creates the source without the lock.
            sleep_tag_arry[i] = Slot{true, false, nullptr};
            slot = i;
            break;
        }
    }
    osiMutexUnlock(zorv_sleep_tag_lock);
    return slot;
}

void releaseSlot(int slot)
{
    if (!lockTimed(zorv_sleep_tag_lock))
        return;
    sleep_tag_arry[slot] = Slot{};
    osiMutexUnlock(zorv_sleep_tag_lock);
}

// Reads at most `max` characters, so a name without a terminator is not followed further. With a
// limit of 32, a result of 31 is an accepted name and 32 means too long.
size_t boundedLen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0)
        n++;
    return n;
}

// A valid 8-character string of '0' and '1' to its byte.
bool bitString(const char *s, uint8_t *out)
{
    if (s == nullptr || strlen(s) != 8)
        return false;
    uint8_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (s[i] != '0' && s[i] != '1')
            return false;
        // The first character ends up as the highest bit: "00100001" gives 0x21. `out` is written
        // only after all eight characters have passed.
        v = uint8_t(v << 1 | (s[i] - '0'));
    }
    *out = v;
    return true;
}

// 3GPP TS 24.008 GPRS timer 3 (T3412) and GPRS timer 2 (T3324) in seconds;
// -1 for a unit out of range.
int64_t t3412Seconds(uint8_t b)
{
    // The top three bits choose the unit, the low five the count. Example: 0x21 is unit 1, count
    // 1, so 3600 s; unit 7 has no entry and gives -1.
    static const uint32_t mult[7] = {600, 3600, 36000, 2, 30, 60, 1152000};
    const unsigned unit = b >> 5;
    return unit < 7 ? int64_t(b & 0x1F) * mult[unit] : -1;
}

int64_t t3324Seconds(uint8_t b)
{
    // The units differ from T3412's: the same byte 0x21 is 1 times 60, so 60 s here. Units 3 to 7
    // give -1.
    static const uint32_t mult[3] = {2, 60, 600};
    const unsigned unit = b >> 5;
    return unit < 3 ? int64_t(b & 0x1F) * mult[unit] : -1;
}

// A missing, malformed or all-zero string falls back to the stored value without an error.
// zv_psm_sleep_enable therefore parses the strings again itself to refuse malformed ones.
uint8_t timerByte(const char *given, uint8_t nvValue)
{
    uint8_t b = 0;
    if (given != nullptr && bitString(given, &b) && b != 0)
        return b;
    return nvValue;
}

// A request for the network's PSM timers: its answer comes on "ZUTIHandle"
// and goes to the application's callback there. Until then it is among
// those waiting, where a cancel finds it by its callback.
struct PsmTimerReq {
    uint16_t uti;
    // Allocated along with the request and lent to the callback; freed when the callback returns,
    // or by a cancel.
    zv_psm_timer_s *result;
    // A copy, so the caller's structure need not outlive the call. A cancel compares both the
    // function and its context.
    zv_psm_timer_rsp_cb_s cb;
    PsmTimerReq *next;
};
PsmTimerReq *gPsmTimerReqs = nullptr; // those waiting; changed in a critical section

// Adds at the head, so of several requests with the same callback and context a cancel takes the
// newest.
void addPsmTimerReq(PsmTimerReq *req)
{
    const uint32_t critical = osiEnterCritical();
    req->next = gPsmTimerReqs;
    gPsmTimerReqs = req;
    osiExitCritical(critical);
}

// Takes the first waiting request that `match` accepts out of those waiting.
template <typename Match>
PsmTimerReq *takePsmTimerReq(Match match)
{
    const uint32_t critical = osiEnterCritical();
    PsmTimerReq *found = nullptr;
    // `q` points at the link rather than the node, so the head and a middle entry are unlinked the
    // same way. `match` runs inside the critical section and must be short and must not block.
    for (PsmTimerReq **q = &gPsmTimerReqs; *q != nullptr; q = &(*q)->next) {
        if (match(*q)) {
            found = *q;
            *q = found->next;
            break;
        }
    }
    osiExitCritical(critical);
    return found;
}

// Ends a request: unlinks it, fills the result, calls the application and frees both allocations.
// The callback also runs on a failed answer, with a zeroed result whose is_valid is false.
void psmTimerRsp(void *ctx, const osiEvent_t *event)
{
    auto *req = static_cast<PsmTimerReq *>(ctx);
    // Unlinked before the callback runs, so that a cancel made from inside it cannot find this
    // request and free it a second time.
    takePsmTimerReq([req](const PsmTimerReq *q) { return q == req; });
    zv_psm_timer_s *t = req->result;
    memset(t, 0, sizeof *t);
    // param1 is treated as a pointer only when the event is flagged as carrying a block there;
    // otherwise it is neither read nor freed.
    const bool block = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0;
    if (CFW_EVENT_TYPE(event->param3) == 0 && block) {
        CFW_NET_DL_PSM_PARAM p;
        memcpy(&p, reinterpret_cast<const void *>(uintptr_t(event->param1)), sizeof p);
        t->is_valid = true;
        t->periodic_TAU_time = p.t3412Len;
        t->periodic_TAU_time_remain = p.t3412RemainLen;
        t->active_time = p.t3324Len;
        t->active_time_remain = p.t3324RemainLen;
        ZV_LOG("psm timer %u/%u %u/%u", unsigned(p.t3412Len), unsigned(p.t3412RemainLen), unsigned(p.t3324Len),
               unsigned(p.t3324RemainLen));
    }
    // Done whatever the status was, as a failed answer may carry a block too.
    if (block)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
    // `t` is freed right after this call, so the callback must copy what it wants to keep.
    req->cb.cb(t, req->cb.ctx);
    free(t);
    free(req);
}

} // namespace

extern "C" {

// Returns a positive handle or an error code cast to int. The name is only checked for length; it
// is not stored.
int zv_lpm_wakelock_create(char *lock_name, int name_size)
{
    if (lock_name == nullptr || name_size < 0 || boundedLen(lock_name, kNameMax + 1) > size_t(kNameMax)) {
        ZV_LOG("invalid param");
        return int(ZV_SLEEP_INVALID_PARAM);
    }
    const int slot = reserveSlot();
    if (slot == 0) {
        ZV_LOG("lock cnt overflow");
        return int(ZV_SLEEP_LOCK_CREATE_FAIL);
    }
    // The slot number goes in the top byte above the three tag letters: slot 3 gives 0x0353565A.
    // The same value serves as the source's tag.
    const uint32_t handle = uint32_t(slot) << 24 | kTagLetters;
    osiPmSource_t *source = osiPmSourceCreate(handle, nullptr, nullptr);
    if (source == nullptr) {
        // The slot goes back: a failed creation must not use up one of the
        // nine.
        ZV_LOG("create lock fail");
        releaseSlot(slot);
        return int(ZV_SLEEP_LOCK_CREATE_FAIL);
    }
    // Until this store the lock, unlock and delete calls refuse the slot, because its source is
    // null.
    sleep_tag_arry[slot].source = source;
    return int(handle);
}

uint32_t zv_lpm_wakelock_delete(int wakelock_fd)
{
    const int slot = slotOf(wakelock_fd);
    if (slot < 0)
        return ZV_SLEEP_INVALID_PARAM;
    if (!sleep_tag_arry[slot].used || sleep_tag_arry[slot].source == nullptr) {
        ZV_LOG("lock del fail");
        return ZV_SLEEP_LOCK_DELETE_FAIL;
    }
    // The source goes before the slot is released; otherwise a new lock could take the slot and
    // create a source with the same tag while the old one still existed.
    osiPmSourceDelete(sleep_tag_arry[slot].source);
    releaseSlot(slot);
    return ZV_SLEEP_SUCCESS;
}

uint32_t zv_lpm_wakelock_lock(int wakelock_fd)
{
    const int slot = slotOf(wakelock_fd);
    if (slot < 0)
        return ZV_SLEEP_INVALID_PARAM;
    Slot &s = sleep_tag_arry[slot];
    if (!s.used || s.source == nullptr)
        return ZV_SLEEP_LOCK_LOCK_FAIL;
    osiPmWakeLock(s.source);
    // Locking twice still counts as one active lock, and one unlock clears the flag.
    s.locked = true;
    return ZV_SLEEP_SUCCESS;
}

uint32_t zv_lpm_wakelock_unlock(int wakelock_fd)
{
    const int slot = slotOf(wakelock_fd);
    if (slot < 0)
        return ZV_SLEEP_INVALID_PARAM;
    Slot &s = sleep_tag_arry[slot];
    if (!s.used || s.source == nullptr)
        return ZV_SLEEP_LOCK_UNLOCK_FAIL;
    osiPmWakeUnlock(s.source);
    s.locked = false;
    return ZV_SLEEP_SUCCESS;
}

uint32_t zv_lpm_wakelock_lockActive_Num(int *count)
{
    // The null test comes first, so a bad pointer returns before the mutex is taken and there is
    // nothing to unlock.
    if (count == nullptr || !lockTimed(zorv_sleep_tag_lock)) {
        ZV_LOG("wakelock get active num failed");
        return ZV_SLEEP_LOCK_LOCK_FAIL;
    }
    int n = 0;
    for (int i = 1; i < kSlots; i++)
        n += sleep_tag_arry[i].used && sleep_tag_arry[i].locked;
    osiMutexUnlock(zorv_sleep_tag_lock);
    *count = n;
    return ZV_SLEEP_SUCCESS;
}

// Forbidding automatic sleep holds a wake lock of its own.
uint32_t zv_autosleep_enable(ZV_SLEEP_FLAG_E sleep_flag)
{
    // Created on the first call and kept for later ones.
    if (gAutoSleepSource == nullptr)
        gAutoSleepSource = osiPmSourceCreate(kAutoSleepTag, nullptr, nullptr);
    if (gAutoSleepSource == nullptr)
        return ZV_SLEEP_LOCK_AUTOSLEEP_FAIL;
    if (sleep_flag == ZV_ALLOW_SLEEP)
        osiPmWakeUnlock(gAutoSleepSource);
    else
        osiPmWakeLock(gAutoSleepSource);
    /* The maker's power layer holds the module awake from start-up with its
     * system lock until automatic sleep is allowed. */
    if (zorv_sleep_started() && zorv_pmsource_auto_sleep(sleep_flag == ZV_ALLOW_SLEEP ? 1 : 0) != 0)
        return ZV_SLEEP_LOCK_AUTOSLEEP_FAIL;
    return ZV_SLEEP_SUCCESS;
}

uint32_t zv_autosleepex_enable(ZV_SLEEP_FLAG_E sleep_flag, uint8_t no_data_time, uint16_t punish_time)
{
    if (no_data_time < 1 || no_data_time > 50 || punish_time < 1 || punish_time > 600)
        return ZV_SLEEP_INVALID_PARAM;
    // Twice no_data_time, so 50 gives 100; forbidding sleep sends 0. An error from either SIM
    // returns before qsclkex_cfg or automatic sleep is touched.
    const uint32_t rel = sleep_flag == ZV_ALLOW_SLEEP ? 2u * no_data_time : 0;
    for (uint8_t sim = 0; sim < 2; sim++) {
        if (CFW_SetRRCRel(rel, CFW_SIM_ID(sim)) != 0) {
            ZV_LOG("SetRRCRel err");
            return ZV_SLEEP_LOCK_AUTOSLEEP_FAIL;
        }
    }
    qsclkex_cfg.enable = uint8_t(sleep_flag);
    qsclkex_cfg.no_data_time = no_data_time;
    qsclkex_cfg.punish_time = punish_time;
    return zv_autosleep_enable(sleep_flag);
}

bool zorv_set_sleep_delay_time(uint8_t times, zorv_sleep_delay_flag_e flag)
{
    if (times == 0 || !lockTimed(zorv_sleep_enter_lock))
        return false;
    // Seconds in, milliseconds stored: 5 becomes 5000. zorv_get_sleep_delay_time divides by 1000
    // again, and a value set here, at most 255000, fits its byte.
    if (flag == ZORV_AUTO_SLEEP_DELAY)
        zorv_auto_sleep_delay = uint32_t(times) * 1000;
    else
        zorv_enter_sleep_delay = uint32_t(times) * 1000;
    osiMutexUnlock(zorv_sleep_enter_lock);
    return true;
}

bool zorv_get_sleep_delay_time(uint8_t *times, zorv_sleep_delay_flag_e flag)
{
    if (times == nullptr)
        return false;
    const uint32_t ms = flag == ZORV_AUTO_SLEEP_DELAY ? zorv_auto_sleep_delay : zorv_enter_sleep_delay;
    *times = uint8_t(ms / 1000);
    return true;
}

uint32_t zv_sleep_register_cb(zv_sleep_cb cb)
{
    if (cb == nullptr)
        return ZV_CHARGE_MEM_NULL_ERROR;
    zorv_sleep_context_cb.enter_sleep_cb = cb;
    return 0;
}

uint32_t zv_wakeup_register_cb(zv_sleep_cb cb)
{
    if (cb == nullptr)
        return ZV_CHARGE_MEM_NULL_ERROR;
    zorv_sleep_context_cb.exit_sleep_cb = cb;
    return 0;
}

uint32_t zv_psm_register_enter_cb(zv_psm_enter_callback cb, void *ctx)
{
    if (cb == nullptr)
        return ZV_CHARGE_MEM_NULL_ERROR;
    return zorv_register_psm_enter_cb(cb, ctx) == 1 ? ZV_SLEEP_SUCCESS : ZV_SLEEP_EXECUTE_FAIL;
}

bool zv_psm_get_info(zv_psm_info *info, uint8_t nSim)
{
    if (info == nullptr || !zv_sim_is_valid(nSim))
        return false;
    const uint8_t t3412 = CFW_nvGetPsmT3412(nSim);
    const uint8_t t3324 = CFW_nvGetPsmT3324(nSim);
    info->mode = int8_t(CFW_nvGetPsmEnable(nSim));
    // The raw unit code and count, not seconds: 0x21 is reported as unit 1, time 1.
    info->tau_uint = int8_t(t3412 >> 5);
    info->tau_time = int8_t(t3412 & 0x1F);
    info->act_uint = int8_t(t3324 >> 5);
    info->act_time = int8_t(t3324 & 0x1F);
    return true;
}

bool zv_psm_timer_5mins_check(uint8_t nSim, const char *periodic_TAU_time, const char *active_time)
{
    if (!zv_sim_is_valid(nSim))
        return false;
    const uint8_t tau = timerByte(periodic_TAU_time, CFW_nvGetPsmT3412(nSim));
    const uint8_t act = timerByte(active_time, CFW_nvGetPsmT3324(nSim));
    // Signed results keep the -1 marker, and let the difference below go negative when the active
    // time is the longer one.
    const int64_t tauS = t3412Seconds(tau), actS = t3324Seconds(act);
    if (tauS < 0 || actS < 0) {
        ZV_LOG("invalid timer,%d", tauS < 0 ? tau : act);
        return false;
    }
    ZV_LOG("t3412 %d t3324 %d", int(tauS), int(actS));
    // Strictly more than 300 s: 3600 s against 60 s leaves 3540 and passes, while a difference of
    // exactly 300 fails.
    return tauS - actS > int64_t(kFiveMinutesS);
}

uint32_t zv_psm_sleep_enable(uint8_t nSim, bool psm_enable, const char *periodic_TAU_time, const char *active_time)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SLEEP_INVALID_PARAM;
    const uint8_t nvEnable = CFW_nvGetPsmEnable(nSim);
    uint8_t t3412 = CFW_nvGetPsmT3412(nSim), t3324 = CFW_nvGetPsmT3324(nSim);
    // In `write`, bit 1 marks the enable flag, 2 T3412 and 4 T3324 for saving; 0x80 is not tested
    // below. `bitmap` tells the modem call which timers changed, 4 for T3412 and 8 for T3324.
    // Example: PSM already on and a new T3412 gives 0x82 and 4, so only T3412 is stored.
    uint8_t write = 0, bitmap = 0;
    if (psm_enable) {
        // Comes before the first change, so timers too close together leave the modem and the NV
        // as they were.
        if (!zv_psm_timer_5mins_check(nSim, periodic_TAU_time, active_time))
            return ZV_SLEEP_INVALID_PARAM;
        write = nvEnable == 1 ? 0 : 0x81;
        uint8_t b = 0;
        if (periodic_TAU_time != nullptr) {
            if (!bitString(periodic_TAU_time, &b)) {
                ZV_LOG("illegal T3412 %s", periodic_TAU_time);
                return ZV_SLEEP_INVALID_PARAM;
            }
            if (b != t3412) {
                write |= 0x82;
                bitmap |= 4;
                t3412 = b;
            }
            ZV_LOG("T3412=0x%02x ok", t3412);
        }
        if (active_time != nullptr) {
            if (!bitString(active_time, &b)) {
                ZV_LOG("illegal T3324 %s", active_time);
                return ZV_SLEEP_INVALID_PARAM;
            }
            if (b != t3324) {
                write |= 0x84;
                bitmap |= 8;
                t3324 = b;
            }
            ZV_LOG("T3324=0x%02x ok", t3324);
        }
    } else {
        // Already off needs no write; each other stored value has bit 1 set, so the flag is saved
        // as 0.
        write = nvEnable == 0 ? 0 : nvEnable == 1 ? 0x81 : 1;
    }
    ZV_LOG("t3412 0x%02x t3324 0x%02x", t3412, t3324);
    if (write != 0) {
        CFW_GprsSetPsm(psm_enable ? 1 : 0, bitmap, t3324, t3412, nSim);
        if (write & 1) {
            gAtSetting.psm_mode = psm_enable ? 1 : 0;
            CFW_nvSetPsmEnable(psm_enable ? 1 : 0, nSim);
        }
        if (write & 2)
            CFW_nvSetPsmT3412(t3412, nSim);
        if (write & 4)
            CFW_nvSetPsmT3324(t3324, nSim);
        // One write after the setters covers whichever fields changed.
        CFW_nvmWriteStatic(CFW_SIM_ID(nSim));
    }
    // This flag is in the system NV, apart from the modem's, and is compared on its own: it can
    // need saving even when `write` is 0.
    if (psm_enable != gSysnvPsmSleepEnabled) {
        gSysnvPsmSleepEnabled = psm_enable;
        if (!osiSysnvSave()) {
            ZV_LOG("save nv fail");
            return ZV_SLEEP_PARAM_SAVE_FAIL;
        }
    }
    return ZV_SLEEP_SUCCESS;
}

// Success means only that the request went out; the result comes later through the callback. After
// an error return the callback is not called.
uint32_t zv_psm_get_timer_ex(uint8_t nSim, zv_psm_timer_rsp_cb_s *cb)
{
    if (!zv_sim_is_valid(nSim) || cb == nullptr || cb->cb == nullptr)
        return ZV_SLEEP_INVALID_PARAM;
    auto *req = static_cast<PsmTimerReq *>(calloc(1, sizeof(PsmTimerReq)));
    auto *result = static_cast<zv_psm_timer_s *>(calloc(1, sizeof(zv_psm_timer_s)));
    if (req == nullptr || result == nullptr) {
        free(req);
        free(result);
        return ZV_SLEEP_NO_MEM_ERR;
    }
    req->result = result;
    req->cb = *cb;
    // Listed before it is sent, because the answer may be handled on the AT engine's thread before
    // this function returns. Once sent, the request belongs to its handler, which frees it.
    addPsmTimerReq(req);
    req->uti = cfwRequestUTIEx(psmTimerRsp, req, atEngineGetThreadId(), true);
    if (req->uti == CFW_UTI_INVALID || CFW_GetNetDLPsmParam(req->uti, CFW_SIM_ID(nSim)) != 0) {
        // Off the list before it is freed, or a later cancel would walk into released memory.
        takePsmTimerReq([req](const PsmTimerReq *q) { return q == req; });
        if (req->uti != CFW_UTI_INVALID)
            cfwReleaseUTI(req->uti);
        free(result);
        free(req);
        return ZV_SLEEP_EXECUTE_FAIL;
    }
    return ZV_SLEEP_SUCCESS;
}

uint32_t zv_psm_get_timer_cancel(const zv_psm_timer_rsp_cb_s *cb)
{
    // Only the AT engine's thread may cancel, since psmTimerRsp is registered to run there; a call
    // from another thread is refused as an invalid parameter.
    if (cb == nullptr || osiThreadCurrent() != atEngineGetThreadId())
        return ZV_SLEEP_INVALID_PARAM;
    PsmTimerReq *req =
        takePsmTimerReq([cb](const PsmTimerReq *q) { return q->cb.cb == cb->cb && q->cb.ctx == cb->ctx; });
    // Nothing waiting matches, for example because the answer has already been handled.
    if (req == nullptr)
        return ZV_SLEEP_EXECUTE_FAIL;
    // On the answers' thread no answer is being handled now, so the
    // registration is still the request's: once it is gone, an answer still
    // on its way finds nobody.
    cfwReleaseUTI(req->uti);
    // The callback is not called for a cancelled request, so both allocations are freed here.
    free(req->result);
    free(req);
    return ZV_SLEEP_SUCCESS;
}

} // extern "C"
