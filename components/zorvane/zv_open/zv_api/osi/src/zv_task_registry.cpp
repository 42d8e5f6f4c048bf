// The registries beside the kernel's objects: names of the tasks the RTOS
// family created, timers bound to those tasks, and the tasks that take part
// in the software watchdog, whose thread "sw_dog_task" asks every registered
// task at each cycle to prove that it still runs and resets the module when
// one stays silent too long.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'O', 'S', 'I')

#include <string.h>

#include "zorv_linklist.h"
#include "zv_open_internal.h"
#include "zv_rtos.h"

namespace {

// Keeps three linked lists beside the kernel, for task names, timer bindings and watchdog
// participants, and runs the software watchdog over the third. zorv_api_task_init has to succeed
// first, as it creates the lists, both mutexes and the watchdog task. Enabling the watchdog starts
// a periodic timer on that task; each expiry leads to dogCycle, which raises every record's missed
// count, while zv_rtos_feed_dog sets the calling task's count back to zero. Registering,
// unregistering and feeding lock task_info_mutex themselves; the name and timer functions take no
// lock, so their callers hold the mutex from the matching accessor.
constexpr uint32_t kDogStack = 4096;
constexpr uint8_t kDogPriority = 25;
constexpr uint32_t kDogEvents = 20;
// Longest name kept. Buffers are one byte larger for the terminator, so a caller receiving a name
// must supply 17 bytes.
constexpr size_t kNameLen = 16;

struct task_info_t {
    zv_task_t task_ref;
    char task_name[kNameLen + 1];
};

struct timer_info_t {
    zv_timer_t timer;
    zv_task_t task;
};

struct dog_info_t {
    uint8_t missed_cnt;
    uint8_t reserve_function;
};

// The name is stored with the record at registration, so dogCycle can print it on expiry without
// searching the task list.
struct zv_swdog_cb_list_t {
    zv_swdog_callback cb;
    zv_task_t task_ref;
    char task_name[kNameLen + 1];
    dog_info_t *dog_info; // shared by every copy of the record
};

linklist_handler_t api_task_info_list = nullptr;
linklist_handler_t api_timer_info_list = nullptr;
linklist_handler_t api_wdt_cb_list = nullptr;
osiMutex_t *task_info_mutex = nullptr;
osiMutex_t *timer_info_mutex = nullptr;
zv_task_t sw_dog_task = nullptr;
// Doubles as the enabled flag: set only once the timer has started, cleared before it is stopped,
// and tested by dogMain, enable and disable.
osiTimer_t *sw_dog_timer = nullptr;
// Number of cycles without a feed at which a task counts as silent; zv_rtos_sw_dog_enable
// overwrites the default.
uint32_t SW_DOG_MISSED_MAX_CNT = 3;

template <typename T>
T *payload(linklist *node)
{
    return static_cast<T *>(node->data);
}

// The index of the first record for which `match` holds, -1 when none.
template <typename T, typename Match>
int findIndex(linklist_handler_t *list, Match match)
{
    linklist *node = nullptr;
    // The index counts from the head, the same position that linklist_node_find and
    // linklist_node_delete are given. It holds only while the list stays unchanged, so search and
    // use belong under one lock.
    for (int i = 0; linklist_node_find_next(list, &node) == 0; i++) {
        if (match(*payload<T>(node)))
            return i;
    }
    return -1;
}

void emptyCallback(void *) {}

// One watchdog cycle: every registered task is counted and asked once. The
// record is copied and its counter moved under the registry mutex, so an
// unregistration (which frees the counter) cannot interleave; the callback
// runs outside it.
void dogCycle()
{
    uint32_t count = 0;
    osiMutexLock(task_info_mutex);
    linklist_get_node_cnt(&api_wdt_cb_list, &count);
    osiMutexUnlock(task_info_mutex);
    if (count == 0) {
        ZV_LOG("fail get task");
        return;
    }
    // The walk goes by position, not by a kept node pointer, because a node may be freed while the
    // mutex is released for the callback. For the same reason the count is read again at each
    // step.
    for (uint32_t pos = 0;; pos++) {
        zv_swdog_cb_list_t rec;
        bool expired = false;
        osiMutexLock(task_info_mutex);
        linklist_get_node_cnt(&api_wdt_cb_list, &count);
        linklist *node = nullptr;
        if (pos >= count || linklist_node_find(&api_wdt_cb_list, pos, &node) != 0) {
            osiMutexUnlock(task_info_mutex);
            if (pos < count)
                ZV_LOG("fail get task");
            return;
        }
        // The copy stays usable after the unlock, while its dog_info pointer still leads to the
        // one shared counter, so the increment below reaches the registered record.
        rec = *payload<zv_swdog_cb_list_t>(node);
        // Stops at 255; wrapping to 0 would look like a fresh feed.
        if (rec.dog_info->missed_cnt < UINT8_MAX)
            rec.dog_info->missed_cnt++;
        // Counting comes before asking. With a limit of 3, a task that never feeds reaches 1, 2
        // and 3 in successive cycles and expires in the third; a feed between cycles starts it
        // again from 0.
        expired = rec.dog_info->missed_cnt >= SW_DOG_MISSED_MAX_CNT;
        osiMutexUnlock(task_info_mutex);
        if (expired) {
            ZV_LOG("TASK DUMP: %s", rec.task_name);
            // 1 is RESET_NORMAL. If the call returns, the loop carries on, so the expired task is
            // still asked once more.
            zv_power_reset(1);
        }
        if (rec.cb != nullptr)
            rec.cb(ZV_OS_SWDOG_QUERY_ID, rec.task_ref);
    }
}

// Events with another id are taken from the queue and dropped. The test for a null timer covers an
// expiry that arrives after the watchdog was disabled.
void dogMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        // The timer's expiry runs its empty callback inside the wait and comes
        // back with id 0; only that starts a cycle.
        if (osiEventWait(self, &ev) && ev.id == 0 && sw_dog_timer != nullptr)
            dogCycle();
    }
}

} // namespace

extern "C" {

osiMutex_t *zorv_task_info_mutex(void) { return task_info_mutex; }
osiMutex_t *zorv_timer_info_mutex(void) { return timer_info_mutex; }

// Adds a task to the name list without checking for duplicates; lookups and removals act on the
// first record with a given handle.
int api_task_info_init(zv_task_t task_ref, const char *task_name)
{
    if (task_ref == nullptr || task_name == nullptr) {
        ZV_LOG("err PARAM");
        return -1;
    }
    if (api_task_info_list == nullptr) {
        ZV_LOG("TASK info not init");
        return -1;
    }
    task_info_t rec = {};
    rec.task_ref = task_ref;
    // The record starts zeroed and at most 16 characters are copied, so the 17th byte always ends
    // the string. A 20-character name keeps its first 16.
    strncpy(rec.task_name, task_name, kNameLen);
    if (linklist_push(&api_task_info_list, DIR_FIFO, &rec, sizeof rec) != 0) {
        ZV_LOG("push task fail");
        ZV_LOG("push task err");
        return -1;
    }
    return 0;
}

// Copies all 17 bytes of the stored name. An empty list, a null buffer and an unknown task all
// give -1, and the buffer is then left untouched.
int api_get_task_name_by_ref(zv_task_t task_ref, char *name)
{
    uint32_t count = 0;
    if (name == nullptr || linklist_get_node_cnt(&api_task_info_list, &count) != 0 || count == 0) {
        ZV_LOG("list empty");
        return -1;
    }
    linklist *node = nullptr;
    while (linklist_node_find_next(&api_task_info_list, &node) == 0) {
        const task_info_t *rec = payload<task_info_t>(node);
        if (rec->task_ref == task_ref) {
            memcpy(name, rec->task_name, kNameLen + 1);
            return 0;
        }
    }
    return -1;
}

// An unknown task in a non-empty list counts as success, but an empty list is an error.
int api_remove_task_info(zv_task_t taskref)
{
    uint32_t count = 0;
    if (linklist_get_node_cnt(&api_task_info_list, &count) != 0 || count == 0) {
        ZV_LOG("list empty");
        return -1;
    }
    const int i = findIndex<task_info_t>(&api_task_info_list, [&](const task_info_t &r) { return r.task_ref == taskref; });
    if (i < 0)
        return 0;
    if (linklist_node_delete(&api_task_info_list, uint32_t(i)) != 0) {
        ZV_LOG("list del fail");
        return -1;
    }
    return 0;
}

// The name lookup also serves as a membership check: a task absent from the name list cannot have
// a timer bound to it.
int zv_timer_bind_task(zv_task_t task_ref, zv_timer_t timer)
{
    char name[kNameLen + 1];
    if (api_get_task_name_by_ref(task_ref, name) != 0) {
        ZV_LOG("task name fail");
        return -1;
    }
    const timer_info_t rec = {timer, task_ref};
    if (linklist_push(&api_timer_info_list, DIR_FIFO, &rec, sizeof rec) != 0)
        return -1;
    ZV_LOG("timer %p @ task %p, %s", timer, task_ref, name);
    return 0;
}

int zv_timer_unbind_task(zv_timer_t timer)
{
    if (api_timer_info_list == nullptr) {
        ZV_LOG("list not init");
        return -1;
    }
    const int i = findIndex<timer_info_t>(&api_timer_info_list, [&](const timer_info_t &r) { return r.timer == timer; });
    if (i < 0)
        return -1;
    return linklist_node_delete(&api_timer_info_list, uint32_t(i));
}

// Reports the first timer bound to the task. A task may have several, so finding them all means
// unbinding each one before asking again.
bool zv_task_is_binded_timer(zv_task_t task_ref, zv_timer_t *timer)
{
    if (api_timer_info_list == nullptr || timer == nullptr)
        return false;
    linklist *node = nullptr;
    while (linklist_node_find_next(&api_timer_info_list, &node) == 0) {
        const timer_info_t *rec = payload<timer_info_t>(node);
        if (rec->task == task_ref) {
            ZV_LOG("TASK %p @ timer %p", task_ref, rec->timer);
            *timer = rec->timer;
            return true;
        }
    }
    return false;
}

// The name lookup, duplicate check and insertion share one lock, so two callers cannot both
// register the same task. Duplicates are judged by task alone: a second callback for a registered
// task is refused.
ZvOSStatus zv_rtos_swdog_register(zv_swdog_callback cb, zv_task_t taskRef)
{
    if (cb == nullptr || taskRef == nullptr || task_info_mutex == nullptr)
        return ZV_OS_INVALID_PARAM;
    ZvOSStatus rc = ZV_OS_SUCCESS;
    osiMutexLock(task_info_mutex);
    zv_swdog_cb_list_t rec = {};
    if (api_get_task_name_by_ref(taskRef, rec.task_name) != 0) {
        ZV_LOG("task info fail");
        rc = ZV_OS_SWDOG_REG_ERR;
    } else if (findIndex<zv_swdog_cb_list_t>(&api_wdt_cb_list,
                                             [&](const zv_swdog_cb_list_t &r) { return r.task_ref == taskRef; }) >= 0) {
        ZV_LOG("bind err");
        ZV_LOG("reg fail");
        rc = ZV_OS_SWDOG_REG_ERR;
    } else {
        rec.cb = cb;
        rec.task_ref = taskRef;
        rec.dog_info = static_cast<dog_info_t *>(calloc(1, sizeof(dog_info_t)));
        if (rec.dog_info == nullptr || linklist_push(&api_wdt_cb_list, DIR_FIFO, &rec, sizeof rec) != 0) {
            // Reached when either the allocation or the push failed; free accepts the null pointer
            // of the first case.
            free(rec.dog_info);
            ZV_LOG("reg fail");
            rc = ZV_OS_SWDOG_REG_ERR;
        }
    }
    osiMutexUnlock(task_info_mutex);
    return rc;
}

// Removes every record with this callback, whichever task it belongs to.
ZvOSStatus zv_rtos_swdog_unregister(zv_swdog_callback cb)
{
    if (cb == nullptr || task_info_mutex == nullptr)
        return ZV_OS_INVALID_PARAM;
    int removed = 0;
    osiMutexLock(task_info_mutex);
    for (int pos = 0;;) {
        linklist *node = nullptr;
        if (linklist_node_find(&api_wdt_cb_list, uint32_t(pos), &node) != 0)
            break;
        zv_swdog_cb_list_t *rec = payload<zv_swdog_cb_list_t>(node);
        // The position advances only past records that stay, because a deletion moves the next
        // record into the current position.
        if (rec->cb != cb) {
            pos++;
            continue;
        }
        // The counter goes first, since the only pointer to it is in the node about to be deleted.
        free(rec->dog_info);
        linklist_node_delete(&api_wdt_cb_list, uint32_t(pos));
        // Adding the earlier removals gives the position before the call. For callbacks A, B, A,
        // removing A logs 0 and then 1 + 1 = 2.
        ZV_LOG("unreg cb ok @ %d", pos + removed);
        removed++;
    }
    osiMutexUnlock(task_info_mutex);
    if (removed == 0) {
        ZV_LOG("unreg fail");
        return ZV_OS_SWDOG_UNREG_ERR;
    }
    return ZV_OS_SUCCESS;
}

// Feeds only on behalf of the calling thread. A query callback runs on the watchdog's thread, so
// feeding from there would not reach the task being asked; that task has to make the call itself.
ZvOSStatus zv_rtos_feed_dog(void)
{
    zv_task_t self = osiThreadCurrent_Ex();
    if (self == nullptr) {
        ZV_LOG("task ref fail");
        return ZV_OS_INVALID_PARAM;
    }
    if (task_info_mutex == nullptr)
        return ZV_OS_SWDOG_FEED_ERR;
    osiMutexLock(task_info_mutex);
    const int i = findIndex<zv_swdog_cb_list_t>(&api_wdt_cb_list,
                                                [&](const zv_swdog_cb_list_t &r) { return r.task_ref == self; });
    linklist *node = nullptr;
    if (i >= 0 && linklist_node_find(&api_wdt_cb_list, uint32_t(i), &node) == 0)
        payload<zv_swdog_cb_list_t>(node)->dog_info->missed_cnt = 0;
    osiMutexUnlock(task_info_mutex);
    if (i < 0) {
        ZV_LOG("dog info fail");
        return ZV_OS_SWDOG_FEED_ERR;
    }
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_sw_dog_enable(uint32_t period_ms, uint32_t missed_cnt)
{
    if (period_ms == 0 || missed_cnt == 0)
        return ZV_OS_INVALID_PARAM;
    if (sw_dog_timer != nullptr) {
        ZV_LOG("SW dog exist");
        return ZV_OS_SWDOG_ENABLE_ERR;
    }
    if (sw_dog_task == nullptr)
        return ZV_OS_SWDOG_ENABLE_ERR;
    // Set before the timer starts, so the first cycle already uses the new limit.
    SW_DOG_MISSED_MAX_CNT = missed_cnt;
    osiTimer_t *timer = osiTimerCreate(static_cast<osiThread_t *>(sw_dog_task), emptyCallback, nullptr);
    if (timer == nullptr) {
        ZV_LOG("timer create fail");
        return ZV_OS_SWDOG_ENABLE_ERR;
    }
    if (!osiTimerStartPeriodicRelaxed(timer, period_ms, OSI_TIMER_RELAXED_UNLIMITED)) {
        ZV_LOG("timer start fail");
        osiTimerDelete(timer);
        return ZV_OS_SWDOG_ENABLE_ERR;
    }
    sw_dog_timer = timer;
    return ZV_OS_SUCCESS;
}

ZvOSStatus zv_rtos_sw_dog_disable(void)
{
    if (sw_dog_timer == nullptr) {
        ZV_LOG("timer create fail");
        return ZV_OS_SWDOG_DISABLE_ERR;
    }
    osiTimer_t *timer = sw_dog_timer;
    // Cleared before the stop, so dogMain ignores an expiry that is already on its way.
    sw_dog_timer = nullptr;
    osiTimerStop(timer);
    osiTimerDelete(timer);
    return ZV_OS_SUCCESS;
}

int zorv_api_task_init(void)
{
    zv_rtos_kernel_hooks_install();
    if (linklist_init(&api_task_info_list) != 0) {
        ZV_LOG("init err1");
        return -1;
    }
    if (linklist_init(&api_timer_info_list) != 0) {
        ZV_LOG("init err2");
        return -1;
    }
    task_info_mutex = osiMutexCreate();
    if (task_info_mutex == nullptr) {
        ZV_LOG("init err3");
        return -1;
    }
    timer_info_mutex = osiMutexCreate();
    if (timer_info_mutex == nullptr) {
        ZV_LOG("init err4");
        return -1;
    }
    if (linklist_init(&api_wdt_cb_list) != 0) {
        ZV_LOG("list init err");
        ZV_LOG("init err5");
        return -1;
    }
    // Created last, because its cycles lock task_info_mutex and walk the watchdog list, which must
    // both exist by then.
    if (zv_rtos_task_create(&sw_dog_task, kDogStack, kDogPriority, "sw_dog_task", dogMain, nullptr, kDogEvents) != 0) {
        ZV_LOG("task init fail");
        ZV_LOG("init err5");
        return -1;
    }
    return 0;
}

} // extern "C"
