// The open API's kernel hooks and settings: thread-dump settings, the idle
// task's CPU-time bookkeeping at context switches, and the task status query.

#include "zv_rtos.h"

#include "FreeRTOS.h"
#include "osi_profile.h"
#include "osi_thread.h"
#include "task.h"

extern "C" {

zv_dump_config_t zv_dump_config = {false, false, false, ZV_DUMP_MAX_CNT_DEFAULT};
uint16_t zv_current_dump_cnt = 0;
const char *zv_dump_file_path = "/user/dump_file.txt";

zv_cpu_using_info_t zv_cpu_using_info = {0, 0, 0, 0, 0};
osiTimer_t *zv_cpu_using_timer = nullptr;
zv_task_t zv_idle_task_ref = nullptr;

} // extern "C"

namespace {

// The switch hooks run inside the context switch, in the kernel's interrupt
// path: only the interrupt-safe tick read is allowed there.
uint32_t tickNow() { return xTaskGetTickCountFromISR(); }

bool isMeasuredIdleTask(zv_task_t task)
{
    return zv_cpu_using_timer != nullptr && task != nullptr && task == zv_idle_task_ref;
}

// The kernel reads the settings' variables themselves at a dump.
const osiDumpSettings_t kDumpSettings = {&zv_dump_config.save_dump_info, &zv_dump_config.max_dump_cnt,
                                         &zv_current_dump_cnt, &zv_dump_file_path};

} // namespace

extern "C" {

void zv_rtos_kernel_hooks_install(void)
{
    osiProfileSetThreadSwitchHooks(zv_task_switch_in_hook, zv_task_switch_out_hook);
    osiSetDumpSettings(&kDumpSettings);
}

void zv_idle_task_hook(void)
{
    if (zv_idle_task_ref == nullptr)
        zv_idle_task_ref = osiThreadCurrent();
}

void zv_task_switch_in_hook(zv_task_t task)
{
    if (isMeasuredIdleTask(task))
        zv_cpu_using_info.idle_in_tick = tickNow();
}

void zv_task_switch_out_hook(zv_task_t task)
{
    if (!isMeasuredIdleTask(task))
        return;
    const uint32_t now = tickNow();
    zv_cpu_using_info.idle_out_tick = now;
    zv_cpu_using_info.total_idle_tick += now - zv_cpu_using_info.idle_in_tick;
}

ZvOSStatus zorv_get_task_status(osiThread_t *thread, zv_task_status_t *info)
{
    if (info == nullptr)
        return ZV_OS_INVALID_PARAM;
    if (thread == nullptr)
        thread = osiThreadCurrent();

    TaskStatus_t status = {};
    vTaskGetInfo(reinterpret_cast<TaskHandle_t>(thread), &status, pdTRUE, eInvalid);
    info->xHandle = status.xHandle;
    info->pcTaskName = status.pcTaskName;
    info->eCurrentState = static_cast<zv_task_state_e>(status.eCurrentState);
    info->uxCurrentPriority = status.uxCurrentPriority;
    info->usStackHighWaterMark = static_cast<uint16_t>(status.usStackHighWaterMark * sizeof(StackType_t));
    info->eventPendingCnt = osiMessageQueuePendingCount(osiThreadEventQueue(thread));
    return ZV_OS_SUCCESS;
}

} // extern "C"
