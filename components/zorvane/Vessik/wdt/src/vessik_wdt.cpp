/* The application image's watchdog over the open API's software watchdog:
 * "DEMO_TASK" feeds it on each feed event the image sends. */
#include "vessik_wdt.h"

#include "zv_common.h"
#include "zv_rtos.h"

namespace {

constexpr uint32_t kFeedEvent = 0x81000005u;
constexpr uint32_t kRoundMs = 1000;

zv_task_t demo_task = nullptr;

void demoTask(void *)
{
    for (;;) {
        zv_event_t ev = {};
        if (zv_event_wait(&ev, 0xFFFFFFFFu) != 0)
            continue;
        if (ev.id == kFeedEvent)
            zv_rtos_feed_dog();
    }
}

// The watchdog's own requests are only noted: the image feeds.
void onWatchdogQuery(uint32_t, zv_task_t) {}

void stop()
{
    zv_rtos_sw_dog_disable();
    zv_rtos_swdog_unregister(onWatchdogQuery);
    if (demo_task != nullptr) {
        zv_rtos_task_delete(demo_task);
        demo_task = nullptr;
    }
}

} // namespace

extern "C" {

int Vessik_WDT_Init(uint64_t period_s)
{
    if (demo_task != nullptr || period_s == 0 || period_s > 0xFFFFFFFFu)
        return -1;
    zv_task_t task = nullptr;
    if (zv_rtos_task_create(&task, 2048, 12, "DEMO_TASK", demoTask, nullptr, 2) != 0 || task == nullptr)
        return -1;
    demo_task = task;
    if (zv_rtos_swdog_register(onWatchdogQuery, task) != 0 ||
        zv_rtos_sw_dog_enable(kRoundMs, uint32_t(period_s)) != 0) {
        stop();
        return -1;
    }
    return 0;
}

int Vessik_WDT_Feed(void)
{
    if (demo_task == nullptr)
        return -1;
    const zv_event_t ev = {kFeedEvent, 0, 0, 0};
    return zv_rtos_event_send(demo_task, &ev) == 0 ? 0 : -1;
}

int Vessik_WDT_Deinit(void)
{
    stop();
    return 0;
}

} // extern "C"
