// Switching the receiver on and off: the on/off task "gnss_onff" that
// serialises requests, the start-up task "gnss_init", the receiver-data
// task "gnss_apflash", the power-off clean-up and UART3 for the receiver.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include <string.h>

#include "zorv_gnss.h"
#include "zv_common.h"
#include "zv_gpio.h"
#include "zv_open_internal.h"
#include "zv_uart.h"

namespace {

constexpr uint32_t kTaskPriority = 24;
constexpr uint32_t kOnffStack = 4096, kInitStack = 5120, kApflashStack = 8192;
constexpr uint32_t kEvents = 5;
constexpr uint32_t kAnswerTimeoutMs = 5000;
constexpr uint32_t kApflashWaitMs = 60000;
/* How long the clean-up waits for the start-up task to see the power-off. */
constexpr uint32_t kInitStopWaitMs = 10000;
constexpr uint8_t kUart3TxPin = 82, kUart3RxPin = 81, kUart3Func = 4;
constexpr uint8_t kPinFuncIdle = 3;

osiThread_t *gOnffTask;
osiThread_t *gInitTask;
osiThread_t *gApflashTask;
osiMessageQueue_t *zorv_gnss_onff_msg_ref;
/* One clean-up at a time: the on/off task and a requester whose answer did
 * not come may both run it. */
osiMutex_t *gCleanupLock;

// The start-up and update files choose the same pin by the same test; the three must agree, or one
// would drive a line that another leaves alone.
uint8_t enableGpio() { return zv_model_feature_ctx.gnss_device_type == 2 ? GPIO_9 : GPIO_10; }

void answer(uint8_t value)
{
    osiMessageQueue_t *q = zorv_gnss_onff_msg_ref;
    if (q != nullptr)
        osiMessageQueueTryPut(q, &value, 0);
}

void post(osiThread_t *task, uint32_t id, uint32_t p1 = 0, uint32_t p2 = 0)
{
    if (task == nullptr)
        return;
    osiEvent_t ev{};
    ev.id = id;
    ev.param1 = p1;
    ev.param2 = p2;
    // No wait on a full event queue, so a sender such as the start-up task is not held up by the
    // task it posts to.
    osiEventTrySend(task, &ev, 0);
}

void zorv_gnss_init_task_entry(void *)
{
    zorv_gnss_config_init();
    // Has an effect only if this task still holds the lock, so the mutex cannot stay owned by a
    // task that has ended.
    zorv_gnss_mutex_unlock();
    const uint32_t cs = osiEnterCritical();
    // zorv_gnss_del_task polls this pointer: null tells it that the start-up task no longer
    // touches UART3, so it must be cleared after the last port access.
    gInitTask = nullptr;
    osiExitCritical(cs);
    osiThreadExit();
}

void zorv_gnss_getapflash_task_entry(void *)
{
    for (;;) {
        osiEvent_t ev{};
        if (!osiEventTryWait(osiThreadCurrent(), &ev, kApflashWaitMs))
            continue;
        // Both conditions are needed: an off event that is overtaken by a new switch-on finds
        // another state, and the task lives on.
        if (ev.id == ZORV_GNSS_EVENT_ONOFF && zorv_gnss_state_get() == GNSS_CLOSE) {
            ZV_LOG("disable event");
            /* The task ends itself: the kernel deletes no other task. */
            const uint32_t cs = osiEnterCritical();
            // Cleared before the stop is reported, so that the next switch-on sees no task and
            // creates a fresh one.
            gApflashTask = nullptr;
            osiExitCritical(cs);
            post(gOnffTask, ZORV_GNSS_EVENT_TASK_STOPPED);
            osiThreadExit();
        }
    }
}

void zorv_gnss_onff_handle(void *)
{
    // started is the number of receiver-data tasks the last switch-on asked for, acknowledged the
    // stops reported since. A switch-off is answered only once they match: started 1 and one
    // ZORV_GNSS_EVENT_TASK_STOPPED give 1 == 1, then clean-up and reply 0. With no such task no
    // stop arrives, and the requester's timeout runs the clean-up instead.
    unsigned started = 0, acknowledged = 0;
    for (;;) {
        osiEvent_t ev{};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        if (ev.id != 0)
            ZV_LOG("gnss event %x", unsigned(ev.id));
        if (ev.id == ZORV_GNSS_EVENT_ONOFF && ev.param1 == 1) {
            // Created per switch-on because zorv_gnss_del_task deletes it; it must exist before
            // zorv_gnss_init starts the task that locks it.
            if (zorv_gnss_onff_mutex == nullptr)
                zorv_gnss_onff_mutex = osiMutexCreate();
            if (zorv_gnss_onff_mutex == nullptr)
                ZV_LOG("gnss onff mutex created failed");
            zorv_gnss_init();
            started = 0;
            if (gnss_apflash_flag.gnss_apflash_switch) {
                if (gApflashTask == nullptr) {
                    gApflashTask = osiThreadCreate("gnss_apflash", zorv_gnss_getapflash_task_entry, nullptr,
                                                   kTaskPriority, kApflashStack, kEvents);
                    if (gApflashTask != nullptr)
                        ZV_LOG("GNSS getapflash task create success");
                    else
                        ZV_LOG("GNSS getapflash task create FAIL");
                }
                osiThreadSleep(5);
                started = 1;
            }
            acknowledged = 0;
            // Replies as soon as the tasks are launched; firmware update and configuration go on
            // in "gnss_init" afterwards.
            answer(1);
        } else if (ev.id == ZORV_GNSS_EVENT_ONOFF && ev.param1 == 0) {
            post(gApflashTask, ZORV_GNSS_EVENT_ONOFF, 0);
        } else if (ev.id == ZORV_GNSS_EVENT_TASK_STOPPED) {
            acknowledged++;
            ZV_LOG("create task cnt %d,del task cnt %d", int(started), int(acknowledged));
            if (acknowledged == started) {
                zorv_gnss_del_task();
                answer(0);
                started = acknowledged = 0;
            }
        }
    }
}

} // namespace

extern "C" void zorv_gnss_report_hanlder(zv_gnss_report_type_e type, int32_t code)
{
    zorv_gnss_report_code_set(type, code);
    post(gOnffTask, ZORV_GNSS_EVENT_REPORT, uint32_t(type), uint32_t(code));
}

/* ---- UART3 ---- */

extern "C" int zv_gnss_hal_init(uint32_t baudrate)
{
    zv_uart_config_s cfg{};
    cfg.baudrate = baudrate;
    cfg.data_bit = 8;
    cfg.stop_bit = 1;
    cfg.parity_bit = 0;
    cfg.flow_ctrl = 0;
    if (zv_uart_set_dcbconfig(ZV_UART_PORT_3, &cfg) != 0) {
        ZV_LOG("GNSS uart port set failed!");
        return int(ZV_GNSS_UART_SET_ERR);
    }
    return 0;
}

extern "C" int zv_gnss_open(void)
{
    if (zv_pin_set_func_internal(kUart3TxPin, kUart3Func) != 0 ||
        zv_pin_set_func_internal(kUart3RxPin, kUart3Func) != 0) {
        ZV_LOG("GNSS uart pin function set failed!");
        return int(ZV_GNSS_UART_SET_ERR);
    }
    if (zv_uart_open(ZV_UART_PORT_3) != 0) {
        ZV_LOG("GNSS uart port set failed!");
        return int(ZV_GNSS_UART_SET_ERR);
    }
    return 0;
}

extern "C" int zv_gnss_close(void)
{
    if (zv_uart_close(ZV_UART_PORT_3) != 0) {
        ZV_LOG("GNSS uart port set failed!");
        return int(ZV_GNSS_UART_SET_ERR);
    }
    return 0;
}

extern "C" int zorv_gnss_uart_reopen(uint32_t baudrate)
{
    // The result is ignored since the port may be closed already. The speed is set while the port
    // is closed, and opening is tried even after a failed setting; the first error is the one
    // returned.
    zv_gnss_close();
    int rc = zv_gnss_hal_init(baudrate);
    const int open = zv_gnss_open();
    return rc != 0 ? rc : open;
}

extern "C" int zorv_gnss_uart_write(const void *data, uint32_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    /* The transmit FIFO takes what fits; the rest waits for room. */
    for (unsigned idle = 0; done < size && idle < 200;) {
        // idle counts fruitless tries in a row: 200 of 5 ms each, about 1 s without progress, end
        // the loop, and accepted bytes restart the count. Callers compare the returned total with
        // size to notice a cut-off write.
        const int n = zv_uart_write(ZV_UART_PORT_3, const_cast<uint8_t *>(p + done), size - done);
        if (n > 0) {
            done += uint32_t(n);
            idle = 0;
        } else {
            idle++;
            osiThreadSleep(5);
        }
    }
    return int(done);
}

extern "C" int zorv_gnss_uart_read(void *data, uint32_t size)
{
    const int n = zv_uart_read(ZV_UART_PORT_3, static_cast<uint8_t *>(data), size);
    return n > 0 ? n : 0;
}

/* ---- control lines ---- */

extern "C" void zorv_gnss_ctrl_lines_output(void)
{
    zv_gpio_set_direction(enableGpio(), GPIO_OUTPUT);
    zv_gpio_set_direction(GPIO_11, GPIO_OUTPUT);
    zv_gpio_set_direction(GPIO_12, GPIO_OUTPUT);
}

extern "C" void zorv_gnss_supply(bool on)
{
    zv_gpio_set_level(GPIO_11, on ? LVL_HIGH : LVL_LOW);
    if (on)
        ZV_LOG("GNSS V_LCD is enable");
    else
        ZV_LOG("GNSS V_LCD is disable");
}

/* ---- on and off ---- */

extern "C" void gpsautocheck(void)
{
    if (zorv_gps_config_param.outport.out_channel == ZV_UART_PORT_2)
        zorv_uart_at_device_create(ZV_UART_PORT_2); /* refused while UART2 is the AT engine's */
    // Order matters here: the task and the locks must exist before zorv_gnss_power_onff at the
    // end, which posts to the one and takes the other. The null tests make a repeated call keep
    // what exists.
    if (gOnffTask == nullptr)
        gOnffTask = osiThreadCreate("gnss_onff", zorv_gnss_onff_handle, nullptr, kTaskPriority, kOnffStack, kEvents);
    if (gOnffTask == nullptr) {
        ZV_LOG("gnss onff task fail");
        return;
    }
    if (gnss_operation_param.lock == nullptr && (gnss_operation_param.lock = osiMutexCreate()) == nullptr)
        ZV_LOG("gnss op mutex crt fail");
    if (zorv_gnss_cfg_mutex == nullptr && (zorv_gnss_cfg_mutex = osiMutexCreate()) == nullptr)
        ZV_LOG("gnss cfg mutex crt fail");
    if (gnss_apflash_flag.lock == nullptr && (gnss_apflash_flag.lock = osiMutexCreate()) == nullptr)
        ZV_LOG("gnss apflash mutex crt fail");
    if (gCleanupLock == nullptr)
        gCleanupLock = osiMutexCreate();
    if (zorv_gps_config_param.gpsautoflag)
        zorv_gnss_power_onff(1);
}

extern "C" void zorv_gnss_power_onff(uint8_t status)
{
    // The state changes before the event is posted: running start-up steps poll it to stop, and
    // the receiver-data task accepts the off event only when it reads GNSS_CLOSE.
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    gnss_operation_param.gnss_state = status;
    if (status == 0) {
        gnss_operation_param.gnss_firmware_update_success = false;
        gnss_operation_param.gnss_first_open_success = false;
    }
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
    osiMessageQueue_t *q = osiMessageQueueCreate(1, 1);
    if (q == nullptr) {
        ZV_LOG("gnss onff msg create err");
        return;
    }
    // Published before the post, as the on/off task may reply at once.
    zorv_gnss_onff_msg_ref = q;
    post(gOnffTask, ZORV_GNSS_EVENT_ONOFF, status);
    ZV_LOG("power onff %d", int(status));
    uint8_t reply = 0;
    // The 5 s wait is shorter than the up to 10 s the clean-up gives the start-up task, so this
    // call can time out while the on/off task is still cleaning; gCleanupLock makes the second run
    // follow the first.
    if (!osiMessageQueueTryGet(q, &reply, kAnswerTimeoutMs)) {
        zorv_gnss_del_task();
        ZV_LOG("gnss onff msg timeout");
    }
    const uint32_t cs = osiEnterCritical();
    zorv_gnss_onff_msg_ref = nullptr;
    osiExitCritical(cs);
    osiMessageQueueDelete(q);
}

extern "C" int zorv_gnss_init(void)
{
    // Set before the task is created, because its steps end as soon as they read GNSS_CLOSE.
    zorv_gnss_state_set(GNSS_FIRMWARE_UPDATE);
    if (gInitTask != nullptr) {
        ZV_LOG("gnss init task already exists");
        return 0;
    }
    gInitTask = osiThreadCreate("gnss_init", zorv_gnss_init_task_entry, nullptr, kTaskPriority, kInitStack, kEvents);
    if (gInitTask == nullptr) {
        ZV_LOG("gnss init task created failed");
        return -1;
    }
    ZV_LOG("gnss init task created success");
    return 0;
}

extern "C" void zorv_gnss_del_task(void)
{
    if (gCleanupLock != nullptr)
        osiMutexLock(gCleanupLock);
    /* A task is never deleted from outside here (it could hold the port's or
     * the file system's locks): the start-up steps poll gnss_state and end
     * their task themselves, which the clean-up waits for. */
    for (unsigned waited = 0; gInitTask != nullptr && waited < kInitStopWaitMs; waited += 10)
        osiThreadSleep(10);
    // Remembered once, because it decides below whether zorv_gnss_onff_mutex may be deleted: a
    // start-up task still running could hold it or be waiting on it.
    const bool initStopped = gInitTask == nullptr;
    if (!initStopped)
        ZV_LOG("close file:%s", ZORV_AGPS_FILE_NAME);
    zorv_gnss_mutex_lock();
    zv_gnss_close();
    zorv_gnss_mutex_unlock();
    // Normally the task is gone and post ignores the null; after a requester's timeout it may
    // still be running and is told to stop here.
    post(gApflashTask, ZORV_GNSS_EVENT_ONOFF, 0);
    if (initStopped) {
        osiMutex_t *m = zorv_gnss_onff_mutex;
        // The pointer goes first, which turns later lock and unlock calls into no-ops before the
        // mutex disappears.
        zorv_gnss_onff_mutex = nullptr;
        if (m != nullptr)
            osiMutexDelete(m);
    }
    if (zorv_gnss_param_lock(gnss_apflash_flag.lock) == 0) {
        gnss_apflash_flag.gnss_apflash_firstcapture = false;
        gnss_apflash_flag.gnss_apflash_retrytime = 0;
        gnss_apflash_flag.gnss_apflash_state = APFLASH_DATA_NOT_RECV;
        zorv_gnss_param_unlock(gnss_apflash_flag.lock);
    }
    // zv_gnss_open gives the pin back its UART function at the next switch-on.
    zv_pin_set_func(kUart3TxPin, kPinFuncIdle);
    zorv_gnss_ctrl_lines_output();
    zv_gpio_set_level(enableGpio(), LVL_LOW);
    zorv_gnss_supply(false);
    zv_gpio_set_level(GPIO_12, LVL_HIGH);
    if (gCleanupLock != nullptr)
        osiMutexUnlock(gCleanupLock);
}
