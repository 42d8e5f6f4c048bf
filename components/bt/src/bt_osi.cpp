/* The stack-side wrappers over the OS table: each does nothing when the
 * slot it needs is empty. */
#include <string.h>

#include "bt_osi.h"

namespace {
// Puts one copied table of OS functions between the Bluetooth stack and the platform.
// bt_stack_osi_interface_init fills the table and comes first, since the memory, task, event,
// mutex and timer wrappers go through it. Tasks are found by module number in a fixed array, which
// also ties osi_send_event and osi_wait_event to a task's queue. Software timers are heap records
// kept in a list that lives from osi_timer_init to osi_timer_free.
bt_stack_osi_interface_t gOsi;
// Indexed by module number. Static storage starts zeroed, so a module whose task was not created
// yet has a null handle and a null queue.
task_context_t gTaskList[MOD_TYPE_MAX];
list_t *gOsTimerList = nullptr;
void *gTimerMutex = nullptr;

bool validMod(UINT8 mod) { return mod < MOD_TYPE_MAX; }

BOOL idCompare(void *data, void *context)
{
    /* list_foreach stops at the first false: false means "found". */
    return static_cast<osi_timer_t *>(data)->id != context;
}
} // namespace

// Copies the table, so the caller's own may go afterwards. Null empties the slots again.
extern "C" void bt_stack_osi_interface_init(const bt_stack_osi_interface_t *p_if)
{
    if (p_if != nullptr)
        gOsi = *p_if;
    else
        memset(&gOsi, 0, sizeof(gOsi));
}

extern "C" void *osi_malloc(size_t size) { return gOsi.osiMalloc != nullptr ? gOsi.osiMalloc(size) : nullptr; }

// Takes one byte count, unlike the standard calloc with its element count and element size.
extern "C" void *osi_calloc(size_t size)
{
    void *p = osi_malloc(size);
    if (p != nullptr)
        memset(p, 0, size);
    return p;
}

extern "C" void osi_free(void *ptr)
{
    if (ptr != nullptr && gOsi.osiFree != nullptr)
        gOsi.osiFree(ptr);
}

// Returns 1 on success and -1 on failure, so callers test for a negative value, as bt_stack_init
// does.
extern "C" int osi_thread_create(osi_task_entry_t entry, UINT8 mod, void *args, UINT16 stack_size, UINT8 priority,
                                 UINT32, const char *name)
{
    if (!validMod(mod))
        return -1;
    // Filled in before the thread exists, because osiThreadCreate gets this entry as its only
    // argument.
    task_context_t &t = gTaskList[mod];
    t.task_info.task_entry = entry;
    t.task_info.args = args;
    t.task_info.name = name != nullptr ? name : "noname";
    t.task_info.stack_size = stack_size;
    t.task_info.priority = priority;
    t.task_mod = mod;
    t.exclusive = 0;
    if (gOsi.osiQueueCreate == nullptr) {
        BT_LOG("[bt_osi] %s create queue failed", t.task_info.name);
        return -1;
    }
    if (gOsi.osiThreadCreate == nullptr) {
        BT_LOG("[bt_osi] %s create task failed", t.task_info.name);
        return -1;
    }
    if (!gOsi.osiThreadCreate(&t))
        return -1;
    // Nothing here writes task_handle, so it is what osiThreadCreate left in the entry. It doubles
    // as the queue: before a module's first start osi_send_event finds a null queue and returns 0.
    t.queue = t.task_handle;
    return 1;
}

extern "C" void *osi_get_task_handle(UINT8 mod) { return validMod(mod) ? gTaskList[mod].task_handle : nullptr; }

extern "C" int osi_send_event(UINT8 mod, const osi_event_t *event, UINT32 timeout, UINT32)
{
    if (!validMod(mod) || gOsi.osiQueuePut == nullptr || gTaskList[mod].queue == nullptr) {
        BT_LOG("[bt_osi] %s not init", __func__);
        return 0;
    }
    return gOsi.osiQueuePut(gTaskList[mod].queue, event, timeout);
}

extern "C" int osi_wait_event(UINT8 mod, osi_event_t *event, UINT32 timeout)
{
    if (!validMod(mod) || gOsi.osiQueueGet == nullptr) {
        BT_LOG("[bt_osi] %s not init", __func__);
        return 0;
    }
    gOsi.osiQueueGet(gTaskList[mod].queue, event, timeout);
    return 1;
}

extern "C" int osi_mutex_new(void **m)
{
    if (gOsi.osiMutexCreate == nullptr)
        return -1;
    *m = gOsi.osiMutexCreate();
    return *m != nullptr ? 0 : -1;
}

// Hands back the slot's own result, whereas osi_mutex_unlock reports 0 once its slot has been
// called.
extern "C" int osi_mutex_lock(void **m)
{
    if (gOsi.osiMutexLock == nullptr || *m == nullptr)
        return -1;
    return gOsi.osiMutexLock(*m, -1);
}

extern "C" int osi_mutex_unlock(void **m)
{
    if (gOsi.osiMutexUnlock == nullptr || *m == nullptr)
        return -1;
    gOsi.osiMutexUnlock(*m);
    return 0;
}

// Clears the caller's handle after the deletion, so a second free returns -1 and osi_timer_init
// can tell that it must make a new mutex.
extern "C" int osi_mutex_free(void **m)
{
    if (gOsi.osiMutexDelete == nullptr || *m == nullptr)
        return -1;
    gOsi.osiMutexDelete(*m);
    *m = nullptr;
    return 0;
}

extern "C" void osi_sleep(UINT32 ms)
{
    if (gOsi.osiThreadSleep != nullptr)
        gOsi.osiThreadSleep(ms);
}

extern "C" UINT32 osi_rand(void) { return gOsi.osiRand != nullptr ? gOsi.osiRand() : 0; }

// Makes only what is missing, so a repeated call keeps the present timers and their mutex.
extern "C" void osi_timer_init(void)
{
    if (gOsTimerList == nullptr)
        gOsTimerList = list_new();
    if (gTimerMutex == nullptr)
        osi_mutex_new(&gTimerMutex);
    BT_LOG("[bt_osi]-%s timer_mutex %#x", __func__, unsigned(uintptr_t(gTimerMutex)));
}

static void osi_timer_callback(void *arg)
{
    auto *record = static_cast<osi_timer_t *>(arg);
    BT_LOG("[hal_timer]-%s, timer id %#x", __func__, unsigned(uintptr_t(record != nullptr ? record->id : nullptr)));
    if (record == nullptr || gOsTimerList == nullptr)
        return;
    osi_mutex_lock(&gTimerMutex);
    list_node_t *found = list_foreach(gOsTimerList, idCompare, record->id);
    // Released before the callback runs, so a callback that creates a timer does not meet a mutex
    // its own thread still holds.
    osi_mutex_unlock(&gTimerMutex);
    if (found == nullptr)
        return; /* cancelled meanwhile */
    if (record->cb != nullptr)
        record->cb(record->args);
    if (record->type == 1)
        osi_timer_cancel(record);
}

extern "C" osi_timer_t *osi_timer_create(UINT32 type, UINT32 milli_seconds, osi_timer_cb_t cb, void *args)
{
    if (gOsi.osiTimerCreate == nullptr || gOsi.osiTimerStart == nullptr || gOsTimerList == nullptr)
        return nullptr;
    auto *record = static_cast<osi_timer_t *>(osi_calloc(sizeof(osi_timer_t)));
    if (record == nullptr)
        return nullptr;
    record->cb = cb;
    record->args = args;
    record->type = type;
    record->id = gOsi.osiTimerCreate(record, 0, milli_seconds, type, osi_timer_callback);
    // No OS timer exists and the list does not know the record yet, so freeing it is enough.
    if (record->id == nullptr) {
        osi_free(record);
        return nullptr;
    }
    gOsi.osiTimerStart(record->id);
    osi_mutex_lock(&gTimerMutex);
    int ok = bt_list_append(gOsTimerList, record);
    osi_mutex_unlock(&gTimerMutex);
    // The OS timer is already started here, so osi_timer_cancel is used to undo it along with the
    // record.
    if (!ok) {
        osi_timer_cancel(record);
        return nullptr;
    }
    return record;
}

// Frees the record, so the pointer is dead after a return of 1; a return of 0 leaves it untouched.
// One of the stop and delete slots is enough to go on.
extern "C" int osi_timer_cancel(osi_timer_t *timer)
{
    if (timer == nullptr || (gOsi.osiTimerStop == nullptr && gOsi.osiTimerDelete == nullptr))
        return 0;
    if (gOsi.osiTimerStop != nullptr)
        gOsi.osiTimerStop(timer->id);
    if (gOsi.osiTimerDelete != nullptr)
        gOsi.osiTimerDelete(timer->id);
    // Unlinked before the record is freed, or idCompare would later read freed memory through the
    // list.
    if (gOsTimerList != nullptr) {
        osi_mutex_lock(&gTimerMutex);
        list_remove(gOsTimerList, timer);
        osi_mutex_unlock(&gTimerMutex);
    }
    osi_free(timer);
    return 1;
}

extern "C" void osi_timer_free(void)
{
    if (gOsTimerList != nullptr) {
        for (list_node_t *n = list_begin(gOsTimerList); n != nullptr; n = n->next) {
            auto *t = static_cast<osi_timer_t *>(n->data);
            if (gOsi.osiTimerDelete != nullptr)
                gOsi.osiTimerDelete(t->id);
            // Only the record goes here. Its node stays until list_free, so the loop can still
            // read n->next.
            osi_free(t);
        }
        list_free(gOsTimerList);
        // Null makes osi_timer_create refuse new timers until osi_timer_init has made another
        // list.
        gOsTimerList = nullptr;
    }
    BT_LOG("[bt_osi]-%s timer_mutex %#x", __func__, unsigned(uintptr_t(gTimerMutex)));
    osi_mutex_free(&gTimerMutex);
}
