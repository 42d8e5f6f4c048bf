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

OSI_EXTERN_C_END

#endif
