/* The open API's operating-system family: the parts the kernel reads or calls.
 *
 * - the thread-dump settings and the dump file the blue screen writes;
 * - the context-switch hooks that keep the idle task's share of CPU time;
 * - the idle hook that remembers the idle task;
 * - the per-task status record. */
#ifndef ZV_RTOS_H
#define ZV_RTOS_H

#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* 0 or a 0x8100xxxx code of the kernel component. */
typedef uint32_t ZvOSStatus;
#define ZV_OS_SUCCESS 0u
#define ZV_OS_INVALID_PARAM 0x81000001u

/* Opaque kernel handles of the open API. */
typedef void *zv_task_t;

/* ---- thread dump settings ---- */

typedef struct zv_dump_config {
    bool save_dump_info;   /* write the dump file on a panic */
    bool del_dump_file;
    bool clean_dump_cnt;
    uint16_t max_dump_cnt; /* dumps kept counting; 0 = unlimited */
} zv_dump_config_t;

#define ZV_DUMP_MAX_CNT_DEFAULT 100

extern zv_dump_config_t zv_dump_config;
/* The dump count last read from or written to the dump file. */
extern uint16_t zv_current_dump_cnt;
/* The dump file: a 2-byte little-endian dump count, then the last dump's text. */
extern const char *zv_dump_file_path;

/* ---- CPU usage ---- */

/* All counts are kernel ticks. */
typedef struct zv_cpu_using_info {
    uint32_t total_idle_tick; /* idle time since the last measurement */
    uint32_t sys_tick_old;    /* tick of the last measurement */
    uint32_t cpu_using;       /* percent */
    uint32_t idle_in_tick;    /* tick the idle task was last switched in */
    uint32_t idle_out_tick;   /* tick the idle task was last switched out */
} zv_cpu_using_info_t;

extern zv_cpu_using_info_t zv_cpu_using_info;
/* The measuring timer; the switch hooks keep the idle bookkeeping only while
 * it exists (NULL before the first CPU-usage query). */
extern osiTimer_t *zv_cpu_using_timer;
/* The idle task, remembered by zv_idle_task_hook; NULL before it first runs. */
extern zv_task_t zv_idle_task_ref;

/* Hands the kernel the switch hooks below and the dump settings above (the
 * kernel reads them through its own hook interface); start-up calls it
 * first, before any measurement or dump can be asked for. */
void zv_rtos_kernel_hooks_install(void);

/* Called by the kernel's idle hook on every pass of the idle task. */
void zv_idle_task_hook(void);
/* Called at every context switch with the task switched in or out. */
void zv_task_switch_in_hook(zv_task_t task);
void zv_task_switch_out_hook(zv_task_t task);

/* ---- task status ---- */

typedef enum {
    Running = 0,
    Ready = 1,
    Blocked = 2,
    Suspended = 3,
    Deleted = 4,
    Invalid = 5,
} zv_task_state_e;

typedef struct zv_task_status {
    zv_task_t xHandle;
    const char *pcTaskName;
    zv_task_state_e eCurrentState;
    uint32_t uxCurrentPriority;
    uint16_t usStackHighWaterMark; /* bytes of stack never used */
    uint32_t eventPendingCnt;      /* events waiting in the task's queue */
} zv_task_status_t;

/* Fills `info` for `thread` (NULL: the calling thread). 0, or
 * ZV_OS_INVALID_PARAM for a NULL `info`. */
ZvOSStatus zorv_get_task_status(osiThread_t *thread, zv_task_status_t *info);

/* ---- the application RTOS API ---- */

typedef void *zv_sem_t;
typedef void *zv_mutex_t;
typedef void *zv_queue_t;
typedef void *zv_timer_t;
typedef void (*zv_task_entry_t)(void *argv);
typedef void (*zv_timer_cb_t)(void *argc);

typedef struct {
    uint32_t sec;
    uint32_t usec;
} zv_timeval_t;

/* Kernel-family codes (component 0x8100). */
#define ZV_OS_TASK_PARAM_ERR 0x81000002u
#define ZV_OS_TASK_REF_ERR 0x81000008u
#define ZV_OS_TASK_NOT_RECORDED 0x8100000Au
#define ZV_OS_NO_CURRENT_TASK 0x8100000Cu
#define ZV_OS_TASK_PRIO_ERR 0x8100000Eu
#define ZV_OS_QUEUE_CREATE_ERR 0x81000032u
#define ZV_OS_QUEUE_SEND_ERR 0x81000035u
#define ZV_OS_QUEUE_RECV_ERR 0x81000036u
#define ZV_OS_QUEUE_RESET_ERR 0x81000038u
#define ZV_OS_SEM_CREATE_ERR 0x81000064u
#define ZV_OS_SEM_RELEASE_ERR 0x81000067u
#define ZV_OS_SEM_TIMEOUT 0x81000068u
#define ZV_OS_MUTEX_CREATE_ERR 0x81000096u
#define ZV_OS_MUTEX_TIMEOUT 0x81000098u
#define ZV_OS_EVENT_SEND_FULL 0x810000C8u
#define ZV_OS_EVENT_WAIT_TIMEOUT 0x810000C9u
#define ZV_OS_TIMER_CREATE_ERR 0x810000FAu
#define ZV_OS_TIMER_START_ERR 0x810000FBu
#define ZV_OS_TIMER_STOP_ERR 0x810000FCu
#define ZV_OS_EGROUP_CREATE_ERR 0x8100015Eu
#define ZV_OS_EGROUP_CLEAR_ISR_ERR 0x81000160u
#define ZV_OS_EGROUP_SET_ISR_ERR 0x81000161u
#define ZV_OS_EGROUP_WAIT_IN_ISR 0x81000163u
#define ZV_OS_EGROUP_SYNC_IN_ISR 0x81000164u
#define ZV_OS_SWDOG_REG_ERR 0x8100012Cu
#define ZV_OS_SWDOG_UNREG_ERR 0x8100012Du
#define ZV_OS_SWDOG_FEED_ERR 0x8100012Eu
#define ZV_OS_SWDOG_ENABLE_ERR 0x8100012Fu
#define ZV_OS_SWDOG_DISABLE_ERR 0x81000130u
/* The query id handed to watchdog callbacks. */
#define ZV_OS_SWDOG_QUERY_ID 0x81000005u

/* Limits; writable, set at load. */
extern uint32_t TASK_PRIO_MAX;       /* 48 */
extern uint32_t TASK_STACK_SIZE_MAX; /* 0x20000 */

/* Timer owners besides a task: NULL runs the callback in interrupt context,
 * ZV_TIMER_IN_SERVICE in the kernel's timer service. */
#define ZV_TIMER_IN_SERVICE ((zv_task_t)0xFFFFFFFFu)

ZvOSStatus zv_rtos_task_create(zv_task_t *taskRef, uint32_t stackSize, uint8_t priority, const char *taskName,
                               zv_task_entry_t taskStart, void *argv, uint32_t event_count);
ZvOSStatus zv_rtos_task_create_default(zv_task_t *taskRef, uint32_t stackSize, uint8_t priority,
                                       const char *taskName, zv_task_entry_t taskStart, void *argv);
ZvOSStatus zv_rtos_task_delete(zv_task_t taskRef);
ZvOSStatus zv_rtos_task_suspend(zv_task_t taskRef);
ZvOSStatus zv_rtos_task_resume(zv_task_t taskRef);
void zv_rtos_task_yield(void);
ZvOSStatus zv_rtos_task_get_current_ref(zv_task_t *taskRef);
ZvOSStatus zv_rtos_task_change_priority(zv_task_t taskRef, uint8_t new_priority, uint8_t *old_priority);
ZvOSStatus zv_rtos_task_get_priority(zv_task_t taskRef, uint8_t *priority);
void zv_rtos_task_sleep_ms(uint32_t ms);
void zv_rtos_task_sleep_s(uint32_t s);
ZvOSStatus zv_rtos_task_set_userdata(zv_task_t taskRef, void *userdata);
ZvOSStatus zv_rtos_task_get_userdata(zv_task_t taskRef, void **userdata);
ZvOSStatus zv_rtos_task_get_status(zv_task_t taskRef, zv_task_status_t *status);

struct zv_event;
ZvOSStatus zv_rtos_event_send(zv_task_t task_ref, const void *event);
ZvOSStatus zv_rtos_event_send_ex(zv_task_t task_ref, const void *event, uint32_t timeout_ms);
ZvOSStatus zv_event_wait(void *event, uint32_t timeout);
ZvOSStatus zv_event_try_wait(void *event);

ZvOSStatus zv_rtos_semaphore_create(zv_sem_t *semaRef, uint32_t initialCount);
ZvOSStatus zv_rtos_semaphore_create_ex(zv_sem_t *semaRef, uint32_t initialCount, uint32_t max_cnt);
ZvOSStatus zv_rtos_semaphore_wait(zv_sem_t sem, uint32_t timeout);
ZvOSStatus zv_rtos_semaphore_release(zv_sem_t sem);
ZvOSStatus zv_rtos_semaphore_get_cnt(zv_sem_t sem, uint32_t *cnt);
ZvOSStatus zv_rtos_semaphore_delete(zv_sem_t sem);
ZvOSStatus zv_rtos_mutex_create(zv_mutex_t *mutexRef);
ZvOSStatus zv_rtos_mutex_lock(zv_mutex_t mutex, uint32_t timeout);
ZvOSStatus zv_rtos_mutex_try_lock(zv_mutex_t mutex);
ZvOSStatus zv_rtos_mutex_unlock(zv_mutex_t mutex);
ZvOSStatus zv_rtos_mutex_delete(zv_mutex_t mutex);
ZvOSStatus zv_rtos_queue_create(zv_queue_t *msgQRef, uint32_t maxSize, uint32_t maxNumber);
ZvOSStatus zv_rtos_queue_release(zv_queue_t queue, uint32_t size, const void *msgPtr, uint32_t timeout);
ZvOSStatus zv_rtos_queue_wait(zv_queue_t queue, void *recvMsg, uint32_t size, uint32_t timeout);
ZvOSStatus zv_rtos_queue_get_cnt(zv_queue_t queue, uint32_t *cnt);
ZvOSStatus zv_rtos_queue_get_free_cnt(zv_queue_t queue, uint32_t *cnt);
ZvOSStatus zv_rtos_queue_reset(zv_queue_t queue);
ZvOSStatus zv_rtos_queue_delete(zv_queue_t queue);

ZvOSStatus zv_rtos_timer_create(zv_timer_t *timerRef, zv_task_t taskRef, zv_timer_cb_t callBackRoutine,
                                void *timerArgc);
ZvOSStatus zv_rtos_timer_start(zv_timer_t timer, uint32_t set_Time, uint8_t cyclicalEn);
ZvOSStatus zv_rtos_timer_start_us(zv_timer_t timer, uint32_t set_Time_us);
ZvOSStatus zv_rtos_timer_start_relaxed(zv_timer_t timer, uint32_t set_Time, uint8_t cyclicalEn,
                                       uint32_t relax_time);
ZvOSStatus zv_rtos_timer_stop(zv_timer_t timer);
uint32_t zv_rtos_timer_is_running(zv_timer_t timer);
ZvOSStatus zv_rtos_timer_delete(zv_timer_t timer);

/* Event groups: 24 usable bits (the top byte is the kernel's). Every call
 * answers ZV_OS_INVALID_PARAM for a NULL group or out pointer. */
typedef void *zv_egroup_t;
typedef uint32_t zv_event_bits_t;

ZvOSStatus zv_rtos_event_group_create(zv_egroup_t *egroupRef);
/* Task context only. Stores the bits at return and answers 0 whether or not
 * the wait was met: the caller judges from the bits. */
ZvOSStatus zv_rtos_event_group_wait(zv_egroup_t group, zv_event_bits_t uxBitsToWaitFor, bool ClearOnExit,
                                    bool WaitForAllBits, zv_event_bits_t *curr_bits, uint32_t timeout_ms);
/* Stores the bits after the set. */
ZvOSStatus zv_rtos_event_group_set(zv_egroup_t group, zv_event_bits_t uxBitsToSet, zv_event_bits_t *curr_bits);
/* In a task stores the bits before the clear, in an interrupt those after. */
ZvOSStatus zv_rtos_event_group_clear(zv_egroup_t group, zv_event_bits_t uxBitsToClear, zv_event_bits_t *curr_bits);
ZvOSStatus zv_rtos_event_group_sync(zv_egroup_t group, zv_event_bits_t uxBitsToSet, zv_event_bits_t uxBitsToWaitFor,
                                    zv_event_bits_t *curr_bits, uint32_t timeout_ms);
ZvOSStatus zv_rtos_event_group_get(zv_egroup_t group, zv_event_bits_t *curr_bits);
ZvOSStatus zv_rtos_event_group_delete(zv_egroup_t group);

ZvOSStatus zv_gettimeofday(zv_timeval_t *tv);
uint32_t zv_rtos_get_system_tick(void);
int64_t zv_rtos_up_time_ms(void);
ZvOSStatus zv_delay_us(uint32_t us);
uint32_t zv_rtos_enter_critical(void);
void zv_rtos_exit_critical(uint32_t state);
void zv_rtos_scheduler_suspend(void);
void zv_rtos_scheduler_resume(void);
/* Stops the system through the panic path. */
void zv_assert(void);
/* CPU usage in percent over the last 3 s; 0 on the first call, which starts
 * the measurement. */
uint32_t zv_rtos_get_cpu_using(void);
int zv_is_irq(void);
void *zv_malloc(uint32_t size);

/* ---- task and timer registry, software watchdog ---- */

typedef void (*zv_swdog_callback)(uint32_t id, zv_task_t task_ref);

/* Start-up (stage 2): registries, their mutexes and "sw_dog_task". 0 or -1. */
int zorv_api_task_init(void);
ZvOSStatus zv_rtos_swdog_register(zv_swdog_callback cb, zv_task_t taskRef);
ZvOSStatus zv_rtos_swdog_unregister(zv_swdog_callback cb);
ZvOSStatus zv_rtos_feed_dog(void);
ZvOSStatus zv_rtos_sw_dog_enable(uint32_t period_ms, uint32_t missed_cnt);
ZvOSStatus zv_rtos_sw_dog_disable(void);

/* Registries (callers hold the mutexes as the RTOS family does). */
int api_task_info_init(zv_task_t task_ref, const char *task_name);
int api_get_task_name_by_ref(zv_task_t task_ref, char *name /* 17 bytes */);
int api_remove_task_info(zv_task_t taskref);
int zv_timer_bind_task(zv_task_t task_ref, zv_timer_t timer);
int zv_timer_unbind_task(zv_timer_t timer);
bool zv_task_is_binded_timer(zv_task_t task_ref, zv_timer_t *timer);
/* The registry mutexes: timer registry first where both are held. */
osiMutex_t *zorv_task_info_mutex(void);
osiMutex_t *zorv_timer_info_mutex(void);

/* The module's orderly reset (mode 1: normal, the network deregistered
 * first). Does not return when the reset goes ahead. */
uint32_t zv_power_reset(uint8_t mode);
/* 1 in a boot that followed a software reset. */
extern uint8_t zorv_sw_rst;

OSI_EXTERN_C_END

#endif
