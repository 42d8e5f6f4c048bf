/* The network-status LED task "ZLEDTASK": keeps the last network status and
 * type and hands them to the LED callback of the open API. */
#include "board_internal.h"
#include "osi_api.h"
#include "zv_common.h"
#include "zv_rtos.h"

/* The SIM that drives the LED (the open API's peripheral family); SIM 0
 * without it. */
extern "C" int zv_led_get_sim(uint8_t *nSim) __attribute__((weak));

namespace {

constexpr uint32_t kStackSize = 2048;
constexpr uint8_t kPriority = 24;
constexpr uint32_t kEventCount = 20;
constexpr uint32_t kNoTask = 0x820F0001u;
constexpr uint32_t kNullCallback = 0x820F0003u;

zv_task_t ledcfgThreadID = nullptr;
uint32_t _net_status = 0;
uint32_t _net_type = 0;
zv_ledcfg_callback _ledcfg_cb = nullptr;

void report()
{
    zv_ledcfg_callback cb = _ledcfg_cb;
    if (cb == nullptr)
        return;
    cb(ZORV_LED_EVENT_STATUS, _net_status, _net_type);
    if (board::traceOn())
        OSI_LOGI("%p %d led config info get", __func__, __LINE__);
}

void handle(const zv_event_t &ev)
{
    if (board::traceOn())
        OSI_LOGI("%p %d get event: 0x%08x/0x%08x/0x%08x/0x%08x", __func__, __LINE__, unsigned(ev.id),
                 unsigned(ev.param1), unsigned(ev.param2), unsigned(ev.param3));
    if (ev.id == ZORV_LED_EVENT_STATUS) {
        _net_status = ev.param1;
        _net_type = ev.param2;
        report();
    } else if (ev.id == ZORV_LED_EVENT_REPORT) {
        report();
    }
}

void zorv_ledcfg_handler(void *)
{
    uint8_t sim = 0;
    if (zv_led_get_sim != nullptr)
        zv_led_get_sim(&sim);
    /* The start state is handled at once rather than queued behind events
     * that may already wait: a status sent before the task first ran must
     * not be overwritten by it. */
    zv_event_t start = {ZORV_LED_EVENT_STATUS, _net_status, _net_type, sim};
    handle(start);
    for (;;) {
        zv_event_t ev = {};
        if (zv_event_try_wait(&ev) != 0)
            continue;
        handle(ev);
    }
}

} // namespace

extern "C" {

void zorv_ledcfg_init(void)
{
    if (ledcfgThreadID != nullptr)
        return;
    zv_rtos_task_create(&ledcfgThreadID, kStackSize, kPriority, "ZLEDTASK", zorv_ledcfg_handler, nullptr,
                        kEventCount);
}

uint32_t zorv_ledcfg_event_send(uint8_t nSim, uint32_t index, uint32_t net_type)
{
    zv_event_t ev = {ZORV_LED_EVENT_STATUS, index, net_type, nSim};
    if (board::traceOn())
        OSI_LOGI("%p %d led config id=%x, param1=%d, param2=%d, nSim=%d", __func__, __LINE__, unsigned(ev.id),
                 int(index), int(net_type), int(nSim));
    if (ledcfgThreadID == nullptr)
        return kNoTask;
    return zv_rtos_event_send(ledcfgThreadID, &ev);
}

uint32_t zv_ledcfg_callback_register(zv_ledcfg_callback cb)
{
    if (cb == nullptr)
        return kNullCallback;
    _ledcfg_cb = cb;
    zv_event_t ev = {ZORV_LED_EVENT_REPORT, 0, 0, 0};
    if (ledcfgThreadID != nullptr)
        zv_rtos_event_send(ledcfgThreadID, &ev);
    return 0;
}

} // extern "C"
