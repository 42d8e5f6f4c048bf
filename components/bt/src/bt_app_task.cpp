/* The Bluetooth application task "T_BT_SCHED" and the boot-time set-up of the
 * host: device database, local addresses, the platform's tables, the host
 * stack through the flat interface, and the callbacks the platform asks for
 * (RF test, sleep, controller assertion). */
#include "bt_app_task.h"

#include <string.h>

#include "bt_h4_link.h"
#include "drv_secure.h"
#include "osi_api.h"
#include "osi_pm.h"

namespace {

// Brings the Bluetooth host up at boot, then switches it and the controller on and off from one
// task. Requests such as app_bt_start only move s_bt_state and queue an event; bt_Sched_Task does
// the slow chip and stack work and picks its handler by s_bt_task_state. The outcome comes back
// through bt_state_changed_callback, which settles the state and tells the application thread.
// bt_ap_init has to run first, since it creates the task that the events are sent to.
constexpr uint32_t kTaskPriority = 24;
constexpr uint32_t kTaskStack = 4096;
constexpr uint32_t kTaskEvents = 100;
constexpr uint32_t kErrorStopPauseMs = 2000;

// What callers see. It leaves BT_STOPED as soon as a start is asked for, so a repeated
// app_bt_start queues no second event; s_bt_task_state turns to started later, once the chip is
// up.
volatile BT_STATE_E s_bt_state = BT_STOPED;
volatile BT_SCHED_TASK_STATE_E s_bt_task_state = BT_TASK_STOP;
osiThread_t *s_bt_app_task;
void *zv_bt_ble_app_thread;
bt_app_event_sender_t gEventSender;
UINT8 zorv_app_addr[6];
bt_stack_common_callbacks_t bt_comm_cb;

void freeRxMessage(void *msg)
{
    if (msg != nullptr)
        osi_free(msg);
}

void stopStateProcessor(const osiEvent_t &ev)
{
    switch (ev.id) {
    case BT_SCHED_EV_START:
        BT_LOG("StopState_HandleStartMsg, s_bt_task_state=%d\n", int(s_bt_task_state));
        if (bt_chip_startup()) {
            // The WCN handle this call works on exists only after bt_chip_startup has succeeded.
            bt_disable_deep_sleep();
            bt_start();
            s_bt_task_state = BT_TASK_STARTED;
        } else {
            /* The WCN block is busy or the controller did not come up. */
            s_bt_state = BT_STOPED;
        }
        break;
    case BT_SCHED_EV_RX_DATA:
        // Data announced while stopped is not read, but the message came with the event and is
        // released here.
        freeRxMessage(reinterpret_cast<void *>(ev.param1));
        break;
    case BT_SCHED_EV_ERROR: zv_bt_ble_app_send_event(BT_APP_EV_ERROR_STOP); break;
    default: break;
    }
}

void startedStateProcessor(const osiEvent_t &ev)
{
    switch (ev.id) {
    case BT_SCHED_EV_STOP:
        ble_white_list_clear();
        bt_stop();
        break;
    case BT_SCHED_EV_RX_DATA: {
        auto *msg = reinterpret_cast<UINT32 *>(ev.param1);
        // The second 32-bit word of the message selects the sub-event; the message is freed
        // whether or not it leads to a read.
        if (msg != nullptr && msg[1] == BT_SCHED_RX_SUBID_DATA)
            UartDrv_Rx();
        freeRxMessage(msg);
        break;
    }
    case BT_SCHED_EV_GATT_CLI_START: zv_bt_ble_app_send_event(BT_APP_EV_GATT_CLI_START); break;
    case BT_SCHED_EV_ERROR:
        // Both states are reset before the application is told. The pause and the shutdown run on
        // this task, so the next queued event waits until they are over.
        s_bt_task_state = BT_TASK_STOP;
        s_bt_state = BT_STOPED;
        zv_bt_ble_app_send_event(BT_APP_EV_ERROR_STOP);
        bt_stop();
        osiThreadSleep(kErrorStopPauseMs);
        bt_chip_shutdown();
        break;
    default: break;
    }
}

void bt_Sched_Task(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(self, &ev) || ev.id == 0)
            continue;
        if (s_bt_task_state == BT_TASK_STOP)
            stopStateProcessor(ev);
        else
            startedStateProcessor(ev);
    }
}

void normalStart(void) { app_bt_start(); }
void normalStop(void) { app_bt_stop(); }
void npiStart(void) { app_npi_bt_start(); }
void npiStop(void) { app_npi_bt_stop(); }

bool sleepChecker(void) { return bt_deep_sleep_enable_check() != 0; }

/* Six fresh random bytes with the top two bits set: a static random
 * address. */
void newStaticRandomAddr(UINT8 *addr)
{
    drvRngGenerate(addr, 6);
    // The last byte is the most significant one: 0x15, for instance, becomes 0xD5.
    addr[5] |= 0xC0;
}

} // namespace

extern "C" {

bt_stack_common_callbacks_t *bt_app_comm_callbacks(void) { return &bt_comm_cb; }

// Hands changed manager callbacks to a core that is already initialised. Before bt_core_init
// nothing needs doing, because that call takes bt_comm_cb as it stands then.
void bt_app_comm_callbacks_apply(void)
{
    if (bt_core_config() != nullptr)
        bt_mgr_set_callbacks(&bt_comm_cb.mgr);
}

void bt_ap_init(void)
{
    BT_LOG("[BT] enter bt_ap_init");
    // The storage and the public address used below both come from the database, so it is set up
    // first.
    DB_Init();
    /* HCI packets are traced from here on, when the controller parameters
     * switch the trace on. */
    hci_trace_init();
    bt_stack_storage_t *storage = DB_GetStorage();
    UINT8 addr[6] = {};
    DB_GetLocalPublicAddr(addr);
    /* The controller's parameters: without them the loader sends no
     * parameter block and the controller runs on its defaults. */
    if (DB_GetPskey() == nullptr)
        BT_LOG("[BT] bt_ap_init: controller parameters (item 442) unreadable");
    if (storage != nullptr) {
        memcpy(storage->local_br_addr, addr, 6);
        memcpy(storage->local_le_addr, addr, 6);
        newStaticRandomAddr(storage->le_random_addr);
    }
    memcpy(zorv_app_addr, addr, 6);
    BT_UpdateNV();
    bt_stack_osi_interface_init(bt_port_osi_interface());
    bt_stack_log_init(bt_port_log_interface());
    bt_stack_hal_init(bt_port_hal_interface());
    bt_comm_cb.stack.state_changed_cb = bt_state_changed_callback;
    bt_comm_cb.mgr.function_error_cb = bt_function_error_callback;
    /* The stack copies both tables. */
    bt_core_init(&bt_comm_cb, bt_stack_default_config(), storage);
    bt_app_task_create();
    static const at_platform_cb_t platform = {normalStart, normalStop, npiStart, npiStop, nullptr, nullptr};
    at_set_platform_callback(&platform);
    osiChipSetBtSleepChecker(sleepChecker);
    prvSetAssertHandle(app_bt_chip_assert);
    BT_LOG("[BT] exit bt_ap_init");
}

void bt_app_task_create(void)
{
    if (s_bt_app_task != nullptr)
        return;
    s_bt_app_task = osiThreadCreate("T_BT_SCHED", bt_Sched_Task, nullptr, kTaskPriority, kTaskStack, kTaskEvents);
    if (s_bt_app_task == nullptr)
        BT_LOG("Create bt sched task Fail");
}

// Answers 0 when the host is not stopped, which covers a start or stop still in progress.
// BT_APP_RESULT_PENDING says only that the start was requested.
int app_bt_start(void)
{
    BT_LOG("app_bt_start s_bt_state=%d, s_bt_task_state=%d", int(s_bt_state), int(s_bt_task_state));
    if (s_bt_state != BT_STOPED)
        return 0;
    s_bt_state = BT_STARTING;
    bt_SendMsgToSchedTask(BT_SCHED_EV_START, nullptr);
    return BT_APP_RESULT_PENDING;
}

// Accepted during BT_STARTING too: the stop event queues behind the start event. Answers 1 when
// there is nothing to stop or a stop is already under way.
int app_bt_stop(void)
{
    BT_LOG("[bt_app]app_bt_stop - s_bt_state=%d", int(s_bt_state));
    if (s_bt_state != BT_STARTED && s_bt_state != BT_STARTING)
        return 1;
    s_bt_state = BT_STOPING;
    bt_SendMsgToSchedTask(BT_SCHED_EV_STOP, nullptr);
    return BT_APP_RESULT_PENDING;
}

int app_npi_bt_start(void)
{
    BT_LOG("[BT] enter app_npi_bt_start");
    // The loader is chosen before the start is queued, since bt_chip_startup reads the choice
    // later, on the task.
    npi_btLoad_register();
    return app_bt_start();
}

int app_npi_bt_stop(void)
{
    BT_LOG("[BT] enter app_npi_bt_stop");
    npi_btLoad_deregister();
    return app_bt_stop();
}

void app_bt_chip_assert(void) { app_bt_stop(); }

void app_bt_err_ind(void) { bt_SendMsgToSchedTask(BT_SCHED_EV_ERROR, nullptr); }

void app_bt_start_cfm(void)
{
    s_bt_state = BT_STARTED;
    BT_UpdateNV();
}

// Blocks the caller of the state callback for at least 200 ms, the two pauses in bt_chip_shutdown.
void app_bt_stop_cfm(void)
{
    s_bt_task_state = BT_TASK_STOP;
    s_bt_state = BT_STOPED;
    bt_chip_shutdown();
    BT_UpdateNV();
}

BT_STATE_E bt_state_get(void) { return s_bt_state; }

BOOL app_bt_state_get(void) { return s_bt_state != BT_STOPED; }

int zorv_bt_public_addr_get(UINT8 *addr)
{
    if (addr != nullptr)
        memcpy(addr, zorv_app_addr, 6);
    return 0;
}

// The pointer travels as 32 bits in param1. The task frees it after a BT_SCHED_EV_RX_DATA event,
// so it must come from the osi heap; on 0 it is still the caller's.
BOOL bt_SendMsgToSchedTask(UINT32 event, void *msg_ptr)
{
    BT_LOG("[bt_app]-bt_SendMsgToSchedTask, event=%#x, s_bt_task_state=%d", unsigned(event), int(s_bt_task_state));
    const osiEvent_t ev = {event, UINT32(reinterpret_cast<uintptr_t>(msg_ptr)), 0, 0};
    return osiEventSend(s_bt_app_task, &ev) ? 1 : 0;
}

void zv_bt_ble_app_set_bt_thread(void *thread) { zv_bt_ble_app_thread = thread; }

void bt_app_set_event_sender(bt_app_event_sender_t sender) { gEventSender = sender; }

// The event is dropped unless both the thread and the sender have been set. It lives on this
// stack, so the sender must not keep the pointer.
void zv_bt_ble_app_send_event(UINT32 event)
{
    const osiEvent_t ev = {event, 0, 0, 0};
    BT_LOG("%p %d zv_event->id=%x", __func__, __LINE__, unsigned(event));
    if (zv_bt_ble_app_thread == nullptr) {
        BT_LOG("%p %d zv_bt_ble_app_thread not exit", __func__, __LINE__);
        return;
    }
    if (bt_app_event_sender_t send = gEventSender)
        send(zv_bt_ble_app_thread, &ev);
}

void bt_state_changed_callback(bt_state_t state)
{
    BT_LOG("%p %d state=%d", __func__, __LINE__, int(state));
    BT_LOG("[bt_app] enter bt_state_changed_callback state=%d", int(state));
    switch (state) {
    case BT_STATE_ON:
        app_bt_start_cfm();
        zv_bt_ble_app_send_event(BT_APP_EV_ON);
        break;
    case BT_STATE_OFF:
        app_bt_stop_cfm();
        zv_bt_ble_app_send_event(BT_APP_EV_OFF);
        break;
    case BT_STATE_ERR: app_bt_err_ind(); break;
    default: break;
    }
}

void bt_function_error_callback(UINT16 opcode, UINT8 err_code)
{
    BT_LOG("[bt_app] bt_function_error_callback opcode=%#x, err_code=%#x", unsigned(opcode), unsigned(err_code));
}

// A stopped host does not hold up sleep; otherwise the sleep announced by the controller decides.
BOOL bt_deep_sleep_enable_check(void)
{
    if (s_bt_state == BT_STOPED)
        return 1;
    osiDelayUS(20);
    const BOOL sleep_en = bt_chip_enter_sleep_check();
    BT_LOG("bt_deep_sleep_enable_check sleep_en=0x%x", unsigned(sleep_en));
    return sleep_en;
}

} // extern "C"
