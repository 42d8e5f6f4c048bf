// Named wake locks: records of the maker's linked list, each over a kernel
// power-management source; the system lock and the automatic-sleep switch.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'M', 'L')

#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "zorv_at_dispatch.h"
#include "zorv_linklist.h"
#include "zorv_pm.h"
#include "zorv_pm_internal.h"

extern "C" {
// The bytes M, S, K, Z make 0x5A4B534D, whose top bit is clear, so the tag passes validTag.
const uint32_t zorv_sleep_main_lock = OSI_MAKE_TAG('M', 'S', 'K', 'Z');
}

namespace zorvpm {

// The lock, unlock and delete calls find their record here by tag while holding pm_list_lock, so a
// node and its index stay valid for the whole operation. The list may hold several records of one
// tag, and these calls act on the first of them.
linklist_handler_t pmsource_list = nullptr;
osiMutex_t *pm_list_lock = nullptr;
osiTimer_t *autosleep_timer = nullptr;

} // namespace zorvpm

using namespace zorvpm;

namespace {

constexpr uint32_t kAllowSleepWaitMs = 10000;
constexpr uint32_t kAutoSleepPrintMs = 3000;

// The signed view turns away 0 and everything from 0x80000000 up: 0x80000001 becomes negative and
// fails.
bool validTag(uint32_t tag) { return int32_t(tag) > 0; }

/* The first record of `tag` as a node, and its index; nullptr when none. */
linklist *findNode(uint32_t tag, uint32_t *index)
{
    // A null node starts the walk at the head. The index counts the nodes passed, which is the
    // position linklist_node_delete expects.
    linklist *node = nullptr;
    uint32_t i = 0;
    while (linklist_node_find_next(&pmsource_list, &node) == 0 && node != nullptr) {
        auto *info = static_cast<pm_info_t *>(node->data);
        if (info->tag == tag) {
            if (index != nullptr)
                *index = i;
            return node;
        }
        i++;
    }
    return nullptr;
}

// Tells whether a kernel source has one record or several, which decides if it may be deleted. The
// answer holds only while the caller keeps the list lock.
unsigned recordsOf(uint32_t tag)
{
    unsigned n = 0;
    linklist *node = nullptr;
    while (linklist_node_find_next(&pmsource_list, &node) == 0 && node != nullptr)
        n += static_cast<pm_info_t *>(node->data)->tag == tag;
    return n;
}

bool lockList()
{
    // Until the lock has been created, the calls that change the list fail here; after a false
    // return there is nothing to unlock.
    if (pm_list_lock == nullptr) {
        ZORV_LOG("lock fail");
        return false;
    }
    osiMutexLock(pm_list_lock);
    return true;
}

void unlockList() { osiMutexUnlock(pm_list_lock); }

/* The wake lock of `tag` taken or let go. */
int setActive(uint32_t tag, bool active)
{
    if (!lockList())
        return -1;
    linklist *node = findNode(tag, nullptr);
    if (node == nullptr) {
        unlockList();
        ZORV_LOG("pmsource get fail");
        return -1;
    }
    auto *info = static_cast<pm_info_t *>(node->data);
    if (active)
        osiPmWakeLock(info->pmsource);
    else
        osiPmWakeUnlock(info->pmsource);
    // The flag changes under the same lock as the kernel wake lock. It is a state, not a count:
    // after two lock calls, one unlock already clears it.
    info->pmstate->active = active;
    unlockList();
    return 0;
}

bool setAllowSleep(bool allowed)
{
    // The wait is bounded to 10 seconds; on false the flag keeps its former value.
    if (zorv_allowsleep_lock == nullptr || !osiMutexTryLock(zorv_allowsleep_lock, kAllowSleepWaitMs))
        return false;
    zv_allowsleep_flag = allowed;
    osiMutexUnlock(zorv_allowsleep_lock);
    return true;
}

} // namespace

extern "C" {

int zorv_pmsource_create(const char *name, uint32_t tag, const osiPmSourceOps_t *ops, void *ctx)
{
    if (name == nullptr || !validTag(tag)) {
        ZORV_LOG("invalid param");
        return -1;
    }
    if (!lockList())
        return -1;
    /* A tag the list knows already shares its kernel source, which must
     * outlive this record's failures. */
    const bool shared = recordsOf(tag) > 0;
    osiPmSource_t *source = osiPmSourceCreate(tag, ops, ctx);
    if (source == nullptr) {
        unlockList();
        ZORV_LOG("pmsource create fail");
        return -1;
    }
    pm_info_t info = {};
    info.tag = tag;
    // The record was zeroed and at most 31 characters are copied, so a longer name is cut and
    // still ends in a null.
    strncpy(info.name, name, ZORV_PM_NAME_LEN - 1);
    info.pmsource = source;
    // The state lives on the heap because copies of the record carry only the pointer, so all of
    // them see the same flag.
    info.pmstate = static_cast<pm_state_t *>(calloc(1, sizeof(pm_state_t)));
    int rc = 0;
    if (info.pmstate == nullptr) {
        ZORV_LOG("mem fail");
        rc = -1;
    } else if (linklist_push(&pmsource_list, DIR_FIFO, &info, sizeof info) != 0) {
        ZORV_LOG("push pmsource fail");
        rc = -1;
    }
    if (rc != 0) {
        // This also serves the failed allocation, since freeing null does nothing.
        free(info.pmstate);
        if (!shared)
            osiPmSourceDelete(source);
    }
    unlockList();
    return rc;
}

/* The kernel source goes with the last record of its tag: a second record
 * of the tag still uses it. */
int zorv_pmsource_delete(uint32_t tag)
{
    if (!lockList())
        return -1;
    uint32_t index = 0;
    linklist *node = findNode(tag, &index);
    if (node == nullptr) {
        unlockList();
        ZORV_LOG("pmsource get fail");
        return -1;
    }
    // Copied out first, because the source and state are still needed while the node is being
    // taken apart.
    pm_info_t info = *static_cast<pm_info_t *>(node->data);
    // With two records of a tag, the first delete keeps the source and only releases the wake lock
    // if this record held it; the second delete removes the source.
    if (recordsOf(tag) == 1)
        osiPmSourceDelete(info.pmsource);
    else if (info.pmstate->active)
        osiPmWakeUnlock(info.pmsource);
    free(info.pmstate);
    linklist_node_delete(&pmsource_list, index);
    unlockList();
    return 0;
}

int zorv_pmsource_lock(uint32_t tag) { return setActive(tag, true); }

int zorv_pmsource_unlock(uint32_t tag) { return setActive(tag, false); }

// The copy is shallow: pmsource and pmstate still belong to the listed record and are valid only
// until it is deleted. On failure, neither output is written.
int pmsoucre_get_list(uint32_t tag, pm_info_t *info, uint32_t *position)
{
    if (!validTag(tag) || info == nullptr) {
        ZORV_LOG("invalid param");
        return -1;
    }
    uint32_t count = 0;
    if (linklist_get_node_cnt(&pmsource_list, &count) != 0 || count == 0) {
        ZORV_LOG("node cnt 0/fail");
        return -1;
    }
    uint32_t index = 0;
    linklist *node = findNode(tag, &index);
    if (node == nullptr)
        return -1;
    *info = *static_cast<pm_info_t *>(node->data);
    if (position != nullptr)
        *position = index;
    return 0;
}

// Counts records whose flag is set, not distinct tags. A null count is accepted.
int zorv_get_lockActive_num(uint32_t *count)
{
    uint32_t nodes = 0;
    if (linklist_get_node_cnt(&pmsource_list, &nodes) != 0) {
        ZORV_LOG("get node count failed, or no source in list");
        return -1;
    }
    uint32_t active = 0;
    linklist *node = nullptr;
    while (linklist_node_find_next(&pmsource_list, &node) == 0 && node != nullptr)
        active += static_cast<pm_info_t *>(node->data)->pmstate->active ? 1 : 0;
    if (count != nullptr)
        *count = active;
    return 0;
}

// The timer pointer doubles as the mark that start-up has run.
bool zorv_sleep_started(void) { return autosleep_timer != nullptr; }

int zorv_pmsource_auto_sleep(uint32_t enable)
{
    CFW_EnableLpsLock(enable == 0, CFW_SIM_0);
    gAtSetting.csclk = enable != 0 ? 2 : 0;
    if (enable == 1) {
        ZORV_LOG("start autosleep");
        if (!setAllowSleep(true)) {
            ZORV_LOG("lock mutex failed %d", int(kAllowSleepWaitMs));
            return 0;
        }
        // The system lock goes only after the flag is set, so a port opened once sleep is possible
        // already reads that it is allowed.
        if (zorv_pmsource_unlock(zorv_sleep_main_lock) != 0) {
            ZORV_LOG("unlock main fail");
            return -1;
        }
        atEngineSetDeviceAutoSleep(true);
        // Unlimited relaxation keeps this 3-second timer from waking a sleeping module by itself.
        osiTimerStartPeriodicRelaxed(autosleep_timer, kAutoSleepPrintMs, OSI_TIMER_RELAXED_UNLIMITED);
        return 0;
    }
    // Forbidding takes the system lock first, so the module is already held awake while the flag,
    // the AT engine and the timer are switched back.
    if (zorv_pmsource_lock(zorv_sleep_main_lock) != 0) {
        ZORV_LOG("lock main fail");
        return -1;
    }
    if (!setAllowSleep(false)) {
        ZORV_LOG("lock mutex fail %d", int(kAllowSleepWaitMs));
        return 0;
    }
    atEngineSetDeviceAutoSleep(false);
    osiTimerStop(autosleep_timer);
    return 0;
}

} // extern "C"
