/* Power-management sources and wake locks, shutdown callbacks, boot cause
 * and boot mode, and the state printout of the module maker's power layer. */
#include <string.h>

#include "hal_pmu.h"
#include "pm_internal.h"

/* One registered shutdown callback: 12 bytes of heap on the chip. */
struct pm::ShutdownReg {
    ShutdownReg *next;
    osiShutdownCallback_t cb;
    void *ctx;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(pm::ShutdownReg) == 12, "a shutdown registration is 12 bytes");
#endif

namespace pm {

// Everything here is valid as all zeros: empty lists, no callbacks, no flags. osiPmInit relies on
// that.
Context gCtx;

// The link must not be in a list already, since its next and prev are overwritten without a check.
// The list functions do no locking; callers hold the critical section.
void listAppend(List &list, Link &link)
{
    link.next = nullptr;
    link.prev = list.last;
    if (list.last != nullptr)
        list.last->next = &link;
    else
        list.first = &link;
    list.last = &link;
    link.linked = true;
    list.count++;
}

void listPrepend(List &list, Link &link)
{
    link.prev = nullptr;
    link.next = list.first;
    if (list.first != nullptr)
        list.first->prev = &link;
    else
        list.last = &link;
    list.first = &link;
    link.linked = true;
    list.count++;
}

void listRemove(List &list, Link &link)
{
    // A source without suspend, resume or prepare operations has links that were never inserted.
    // The flag makes removing those a no-op, which osiPmSourceDelete depends on. It does not tell
    // which list holds the link, so the caller must pass the right one.
    if (!link.linked)
        return;
    if (link.prev != nullptr)
        link.prev->next = link.next;
    else
        list.first = link.next;
    if (link.next != nullptr)
        link.next->prev = link.prev;
    else
        list.last = link.prev;
    link.next = link.prev = nullptr;
    link.linked = false;
    list.count--;
}

void runShutdownCallbacks(osiShutdownMode_t mode)
{
    // A callback registered during this walk goes in at the head and is therefore not reached by
    // it.
    for (ShutdownReg *reg = gCtx.shutdown_reg_list; reg != nullptr; reg = reg->next)
        reg->cb(reg->ctx, mode);
}

// The symbol is weak, so its address is null in a build without the maker's layer and has to be
// tested before the call.
bool makerTraceEnabled() { return zv_zorv_trace_is_enabled != nullptr && zv_zorv_trace_is_enabled(); }

} // namespace pm

namespace {

using pm::gCtx;

// Masks interrupts for the lifetime of the object. Inner blocks around it end the masking before
// the heap is used.
class Critical {
public:
    Critical() : status_(osiEnterCritical()) {}
    ~Critical() { osiExitCritical(status_); }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    uint32_t status_;
};

osiPmSource_t *prvFindInList(const pm::List &list, unsigned tag)
{
    for (pm::Link *link = list.first; link != nullptr; link = link->next) {
        if (link->owner->tag == tag)
            return link->owner;
    }
    return nullptr;
}

// A source's state_link is in either the active or the inactive list, so these two searches cover
// all sources. Call it with interrupts masked, as a wake lock moves sources between the two.
osiPmSource_t *prvFindSource(unsigned tag)
{
    osiPmSource_t *ps = prvFindInList(gCtx.active_list, tag);
    return ps != nullptr ? ps : prvFindInList(gCtx.inactive_list, tag);
}

bool prvHasSuspendResume(const osiPmSourceOps_t &ops) { return ops.suspend != nullptr || ops.resume != nullptr; }
bool prvHasPrepare(const osiPmSourceOps_t &ops) { return ops.prepare != nullptr || ops.prepare_abort != nullptr; }

// The dump has one byte per list count, so 300 entries are reported as 255 instead of wrapping to
// 44.
uint8_t prvCountByte(unsigned count) { return count > 0xff ? 0xff : uint8_t(count); }

// Writes each tag low byte first, whatever the CPU's byte order. The caller has already checked
// that four bytes per entry fit.
uint8_t *prvDumpTags(uint8_t *out, const pm::List &list)
{
    for (pm::Link *link = list.first; link != nullptr; link = link->next) {
        unsigned tag = link->owner->tag;
        for (int n = 0; n < 4; n++)
            *out++ = uint8_t(tag >> (8 * n));
    }
    return out;
}

/* Tags of the open API's wake locks: "ZVS" and a slot byte. */
bool prvIsMakerTag(unsigned tag) { return (tag & 0x00ffffffu) == OSI_MAKE_TAG('Z', 'V', 'S', 0); }

// This is a macro so that __LINE__ is that of the place of use. The prefix is joined by literal
// concatenation, so fmt must be a string literal.
#define ZV_TRACE(fmt, ...)                                                                                   \
    do {                                                                                                     \
        if (pm::makerTraceEnabled())                                                                         \
            OSI_LOGI("%p %d " fmt, reinterpret_cast<void *>(OSI_CALLER_ADDRESS()), __LINE__, ##__VA_ARGS__); \
    } while (0)

} // namespace

extern "C" {

void osiPmInit(void)
{
    // Must run before the first source or callback is registered and before boot causes are set,
    // as it forgets them all.
    memset(&gCtx, 0, sizeof(gCtx));
}

void osiPmStart(void)
{
    osiPmResumeFirst(OSI_MAKE_TAG('D', 'U', 'R', 'T'));
    Critical critical;
    // Until this is set, prvDeepSleepAllowed refuses and the idle task gets no further than light
    // sleep.
    gCtx.started = true;
}

osiPmSource_t *osiPmSourceCreate(unsigned tag, const osiPmSourceOps_t *ops, void *ctx)
{
    // Held across both the search and the insertion, so that two callers with the same tag cannot
    // each create a source.
    Critical critical;
    osiPmSource_t *ps = prvFindSource(tag);
    // The existing source keeps its first operations and context; those passed in now are ignored.
    if (ps != nullptr)
        return ps;

    ps = static_cast<osiPmSource_t *>(osiCalloc(1, sizeof(osiPmSource_t)));
    if (ps == nullptr)
        return nullptr;
    ps->tag = tag;
    ps->cb_ctx = ctx;
    if (ops != nullptr)
        ps->ops = *ops;
    // List walks find the source through the link's owner, so all three must be set before a link
    // is inserted.
    ps->resume_link.owner = ps;
    ps->state_link.owner = ps;
    ps->prepare_link.owner = ps;
    pm::listAppend(gCtx.inactive_list, ps->state_link);
    if (prvHasSuspendResume(ps->ops))
        pm::listAppend(gCtx.resume_list, ps->resume_link);
    if (prvHasPrepare(ps->ops))
        pm::listAppend(gCtx.prepare_list, ps->prepare_link);
    return ps;
}

void osiPmSourceDelete(osiPmSource_t *ps)
{
    if (ps == nullptr)
        return;
    {
        Critical critical;
        // The active flag selects the list, so it must always change together with the move
        // between the lists.
        pm::listRemove(ps->active ? gCtx.active_list : gCtx.inactive_list, ps->state_link);
        pm::listRemove(gCtx.resume_list, ps->resume_link);
        pm::listRemove(gCtx.prepare_list, ps->prepare_link);
    }
    // The source is out of all three lists by now, so no list walk can still reach it.
    osiFree(ps);
}

// Wake locks do not count: after two calls a single osiPmWakeUnlock releases the source.
void osiPmWakeLock(osiPmSource_t *ps)
{
    if (ps == nullptr)
        return;
    Critical critical;
    if (ps->active)
        return;
    // Removal comes first because appending overwrites the prev and next that removal needs to
    // join the neighbours.
    pm::listRemove(gCtx.inactive_list, ps->state_link);
    pm::listAppend(gCtx.active_list, ps->state_link);
    ps->active = true;
}

void osiPmWakeUnlock(osiPmSource_t *ps)
{
    if (ps == nullptr)
        return;
    Critical critical;
    if (!ps->active)
        return;
    pm::listRemove(gCtx.active_list, ps->state_link);
    pm::listAppend(gCtx.inactive_list, ps->state_link);
    ps->active = false;
}

// Resume walks this list from the front and PM1 suspend from the back, so the source moved here
// resumes first and is also suspended last.
void osiPmResumeFirst(unsigned tag)
{
    Critical critical;
    osiPmSource_t *ps = prvFindSource(tag);
    if (ps == nullptr || !ps->resume_link.linked)
        return;
    pm::listRemove(gCtx.resume_list, ps->resume_link);
    pm::listPrepend(gCtx.resume_list, ps->resume_link);
}

// Layout: one count byte each for the prepare, active, inactive and resume lists, then their tags
// in that order. Counts of 1, 0, 2 and 1 give 4 entries, so (4 + 1) * 4 = 20 bytes. A null buffer
// asks for the size only; one too small gets -1 and is left untouched.
int osiPmSourceDump(void *mem, int size)
{
    Critical critical;
    const pm::List *lists[] = {&gCtx.prepare_list, &gCtx.active_list, &gCtx.inactive_list, &gCtx.resume_list};
    unsigned entries = 0;
    for (const pm::List *list : lists)
        entries += list->count;
    int needed = int((entries + 1) * 4);
    if (mem == nullptr)
        return needed;
    if (size < needed)
        return -1;
    auto *out = static_cast<uint8_t *>(mem);
    for (const pm::List *list : lists)
        *out++ = prvCountByte(list->count);
    for (const pm::List *list : lists)
        out = prvDumpTags(out, *list);
    return needed;
}

// A checker that returns false vetoes deep sleep and 32 kHz sleep; with null there is no veto. The
// idle task calls it with interrupts masked.
void osiChipSetBtSleepChecker(osiBtSleepChecker_t checker)
{
    Critical critical;
    gCtx.bt_checker = checker;
}

void osiSet32KSleepFlag(uint32_t flag)
{
    Critical critical;
    // Any bit left set makes osiPmSleep take the 32 kHz path. With 0x1 and 0x4 set, clearing 0x1
    // leaves 0x4 and that path stays chosen.
    gCtx.sleep32k_flags |= flag;
}

void osiClear32KSleepFlag(uint32_t flag)
{
    Critical critical;
    gCtx.sleep32k_flags &= ~flag;
}

bool osiRegisterShutdownCallback(osiShutdownCallback_t cb, void *ctx)
{
    if (cb == nullptr)
        return false;
    // Allocated before the critical section, to keep the heap call out of it; a duplicate is freed
    // again below.
    auto *reg = static_cast<pm::ShutdownReg *>(osiMalloc(sizeof(pm::ShutdownReg)));
    if (reg == nullptr)
        return false;
    reg->cb = cb;
    reg->ctx = ctx;
    {
        Critical critical;
        bool known = false;
        // Only the same callback with the same context is a duplicate. One callback may be
        // registered several times with different contexts.
        for (pm::ShutdownReg *r = gCtx.shutdown_reg_list; r != nullptr && !known; r = r->next)
            known = r->cb == cb && r->ctx == ctx;
        if (!known) {
            reg->next = gCtx.shutdown_reg_list;
            gCtx.shutdown_reg_list = reg;
            return true;
        }
    }
    osiFree(reg);
    return false;
}

bool osiUnregisterShutdownCallback(osiShutdownCallback_t cb, void *ctx)
{
    pm::ShutdownReg *found = nullptr;
    {
        Critical critical;
        // Walks the pointers that lead to each entry, so the head and a later entry are unlinked
        // in the same way.
        for (pm::ShutdownReg **link = &gCtx.shutdown_reg_list; *link != nullptr; link = &(*link)->next) {
            if ((*link)->cb == cb && (*link)->ctx == ctx) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    osiFree(found);
    return found != nullptr;
}

namespace {
/* The PMIC's RTC counts whole seconds in a phase of its own: writing the
 * time into it keeps the phase of its running second, so it reaches an
 * alarm's second anywhere up to a second before or after this clock does.
 * Its alarm powers the chip on by itself and is then the boot's cause; the
 * wake-up timer of a power-off only stands in for it, and waits that
 * second plus more than one of its 80 ms ticks, which it rounds down by. */
constexpr int64_t kRtcAlarmStandInMs = 1100;
} // namespace

// Returns only to refuse, with false: for PSM mode, or when a power-off comes too close to an RTC
// alarm.
bool osiShutdown(osiShutdownMode_t mode)
{
    OSI_LOGI("shutdown request 0x%04x", unsigned(mode));
    if (mode == OSI_SHUTDOWN_FORCE_DOWNLOAD) {
        /* Supplies the download tool does not need. */
        halPmuSwitchPower(HAL_POWER_LCD, false, false);
        halPmuSwitchPower(HAL_POWER_SD, false, false);
        halPmuSwitchPower(HAL_POWER_SIM1, false, false);
        halPmuSwitchPower(HAL_POWER_VIBR, false, false);
    }
    /* PSM is entered only by the sleep decision, with the PSM data saved. */
    if (mode == OSI_SHUTDOWN_PSM_SLEEP)
        return false;

    int64_t wake_uptime = INT64_MAX;
    if (mode == OSI_SHUTDOWN_POWER_OFF && drvRtcGetWakeupTime != nullptr) {
        int64_t alarm = drvRtcGetWakeupTime();
        if (alarm != INT64_MAX) {
            int64_t alarm_uptime = osiEpochToUpTime(alarm);
            // An alarm already past gives a negative difference and is refused as well. With
            // up-time 5000, an alarm at 5100 is refused, while one at 15000 gives a wake-up at
            // 16100.
            if (alarm_uptime - osiUpTime() < 150) {
                OSI_LOGW("shutdown refused: alarm %lld ms ahead", static_cast<long long>(alarm_uptime - osiUpTime()));
                return false;
            }
            wake_uptime = alarm_uptime + kRtcAlarmStandInMs;
        }
    }

    // The status is dropped because this critical section is not left again: the callbacks and the
    // power-down run with interrupts masked.
    osiEnterCritical();
    pm::runShutdownCallbacks(mode);
    halShutdown(mode, wake_uptime);
}

uint32_t osiGetBootCauses(void) { return gCtx.boot_causes; }

void osiSetBootCause(uint32_t cause)
{
    Critical critical;
    // Causes accumulate, so a boot can report several at once.
    gCtx.boot_causes |= cause;
}

osiBootMode_t osiGetBootMode(void) { return osiBootMode_t(gCtx.boot_mode); }

void osiSetBootMode(osiBootMode_t mode) { gCtx.boot_mode = uint16_t(mode); }

// The buffer needs five bytes. The low byte comes first: 0x54525544 becomes "DURT".
void zorv_sleep_tag_to_name(unsigned tag, char *name)
{
    if (name == nullptr)
        return;
    for (int n = 0; n < 4; n++)
        name[n] = char(tag >> (8 * n));
    name[4] = '\0';
}

void zorv_print_os_pm_state(void)
{
    if (!pm::makerTraceEnabled())
        return;
    Critical critical;
    if (osiIsSleepAbort())
        ZV_TRACE("abort, not sleep");
    for (pm::Link *link = gCtx.active_list.first; link != nullptr; link = link->next) {
        unsigned tag = link->owner->tag;
        if (prvIsMakerTag(tag)) {
            ZV_TRACE("unknown source");
            continue;
        }
        char name[5];
        zorv_sleep_tag_to_name(tag, name);
        ZV_TRACE("source %s not allow sleep", name);
    }
    // Asked only when no wake lock explains the missing sleep. 328 ticks of 32768 Hz are about 10
    // ms, the same limit the sleep decision uses.
    if (gCtx.active_list.first == nullptr && !halIdleModemAllowsSuspend(328))
        ZV_TRACE("wake_tick < cur_tick+10 ms");
}

unsigned zorv_get_pm_resume_source(void)
{
    Critical critical;
    // Wake locks are appended at the end, so the first entry is the one held longest. Its tag is
    // returned, or 0 when no lock is held.
    pm::Link *first = gCtx.active_list.first;
    if (first != nullptr) {
        char name[5];
        zorv_sleep_tag_to_name(first->owner->tag, name);
        ZV_TRACE("resume_source %s", name);
        return first->owner->tag;
    }
    if (osiIsSleepAbort())
        ZV_TRACE("sleep abort");
    else
        ZV_TRACE("wake_tick < cur_tick+10 ms");
    return 0;
}

} // extern "C"

namespace pm {

// Takes no critical section itself; the 32 kHz sleep calls it with interrupts already masked. A
// missing source or operation is skipped silently.
void suspendTagged(unsigned tag, osiSuspendMode_t mode)
{
    osiPmSource_t *ps = prvFindSource(tag);
    if (ps != nullptr && ps->ops.suspend != nullptr)
        ps->ops.suspend(ps->cb_ctx, mode);
}

void resumeTagged(unsigned tag, osiSuspendMode_t mode, uint32_t source)
{
    osiPmSource_t *ps = prvFindSource(tag);
    if (ps != nullptr && ps->ops.resume != nullptr)
        ps->ops.resume(ps->cb_ctx, mode, source);
}

} // namespace pm
