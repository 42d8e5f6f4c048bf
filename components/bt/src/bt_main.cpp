/* The "Bluetooth Task" loop, the module table, the main and adaptation
 * modules and the controller-reset handshake at shutdown. */
#include <string.h>

#include <atomic>

#include "bt_avrcp.h"
#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_a2dp.h"
#include "bt_l2cap.h"
#include "bt_obex.h"
#include "bt_rfcomm.h"
#include "bt_spp.h"
#include "bt_hfp.h"
#include "bt_sdp.h"
#include "bt_main.h"
#include "bt_osi.h"
#include "bt_stack.h"

namespace {

struct MainData {
    UINT32 host_state = HOST_STATE_INIT;
    UINT8 host_mode = 0;
    // Counts the BT_EVENT_MSG_PENDING events posted but not yet handled: postNotify raises it,
    // bt_main_handle_event lowers it.
    volatile UINT8 host_msg_send_notify_pending = 0;
    osi_timer_t *host_timer_handle = nullptr;
    // Id of the timer guarding a running controller reset; 0 means none is running.
    UINT8 reset_timer = 0;
    /* A disable's power-off starts once: at the first link that goes down,
     * or at once when none was up (the disabling task and the stack's task
     * may both get there). */
    std::atomic<bool> power_off_started{false};
};

MainData gMain;
// The active settings, all zero until bt_main_init_stack_config copies a table in; the defaults
// are not loaded by themselves.
bt_stack_config_t gConfig;
bt_stack_module_t gModules[BT_MAX_MODULES];

constexpr bt_stack_config_t makeDefaultConfig()
{
    // The empty braces zero every member, so whatever is not assigned below is 0 in the defaults.
    bt_stack_config_t c{};
    c.host_ctrl_config = {15, 20, 30, 512, 0, 256};
    c.hci_config = {1, 1, 2, 8, 508, 4, 60, 4064, 3000};
    c.manager_config.max_acl_links = 2;
    c.manager_config.max_device_list = 10;
    c.manager_config.multi_connect_support = 1;
    c.manager_config.device_class = 0x240404;
    c.manager_config.security_support = 1;
    c.manager_config.sco_packets = 0x004C;
    c.manager_config.voice_setting = 0x8060;
    c.manager_config.ssp_support = 1;
    c.manager_config.io_capability = 3;
    c.manager_config.sniff_timeout = 100;
    c.manager_config.sniff_interval = 800;
    c.manager_config.linkto_support = 1;
    c.manager_config.linkto_value = 5000;
    c.manager_config.support_switch_role = 1;
    c.manager_config.scan_interval_value = 0x0800;
    c.manager_config.scan_window_value = 0x0012;
    c.l2cap_config = {1, 1, 0, 10, 6, 1021, 1021, 0, 1261, 0x0EF1, 0};
    c.sdp_config.mtu = 128;
    c.osi_config.task_priority = 24;
    c.eir_company_id = 0xFFFF; /* "no company": a setting */
    c.a2dp_config = {1021, 48, 1, 2, 53};
    return c;
}
constexpr bt_stack_config_t kDefaultConfig = makeDefaultConfig();

void stopTick()
{
    host_set_first_timer_flag(0);
    if (gMain.host_timer_handle != nullptr) {
        osi_timer_cancel(gMain.host_timer_handle);
        gMain.host_timer_handle = nullptr;
    }
}

void tickFired(void *) { uki_main_executer_timer_callback(nullptr); }

void postNotify()
{
    // At a count of 0, 1 or 2 the event is posted and the count becomes 1, 2 or 3; at 3 nothing is
    // posted. The events already on their way will drain the queue, so more of them would only
    // fill the task's event queue.
    if (gMain.host_msg_send_notify_pending <= 2) {
        gMain.host_msg_send_notify_pending = UINT8(gMain.host_msg_send_notify_pending + 1);
        osi_event_t ev = {BT_EVENT_MSG_PENDING, 0};
        osi_send_event(MOD_TYPE_BT, &ev, UINT32(-1), 0);
    }
}

} // namespace

extern "C" void bt_main_stop_tick(void) { stopTick(); }

extern "C" const bt_stack_config_t *bt_stack_default_config(void) { return &kDefaultConfig; }

extern "C" void bt_main_module_msg_dispatch(module_message_t *msg)
{
    switch (msg->msg_id) {
    case HOST_DEVICE_RESET_CNF:
        BT_LOG("HOST_DEVICE_RESET_CNF");
        gMain.host_state = HOST_STATE_RESET_CNF;
        // The state does not become HOST_STATE_ON here: the adaptation module sets it and tells
        // the application when this queued message reaches it.
        host_send_message(HOST_STACK_READY, BT_MODULE_MAIN, BT_MODULE_ADP, 0, nullptr);
        break;
    // The tick value sits in the data pointer itself, so null simply means 0 and there is nothing
    // to free.
    case HOST_TICK_MSG: uki_handle_expired_timers(UINT32(uintptr_t(msg->data))); break;
    case MGR_DISCONNECT_IND:
        BT_LOG("[%s,%s]-MGR_DISCONNECT_IND bt_main_data.host_state %#x", "bt_main", __func__,
               unsigned(gMain.host_state));
        // Reached for each ACL link that goes down, also in normal running;
        // bt_main_start_power_off does nothing unless a disable is under way.
        bt_main_start_power_off();
        break;
    default: break;
    }
}

extern "C" void bt_adp_module_msg_dispatch(module_message_t *msg)
{
    switch (msg->msg_id) {
    case HOST_STACK_READY:
        gMain.host_state = HOST_STATE_ON;
        bt_stack_state_changed_cb(BT_STATE_ON);
        break;
    case HOST_STATE_CHANGE:
        // Zeroing the count first makes sure the following postNotify really posts, even if the
        // count had already reached its limit of 3.
        gMain.host_msg_send_notify_pending = 0;
        postNotify();
        stopTick();
        // The data pointer holds a BT_STATE value, not an address. The application is told before
        // bt_stack_cleanup runs.
        bt_stack_state_changed_cb(int(uintptr_t(msg->data)));
        bt_stack_cleanup();
        break;
    case HOST_TICK_CONTROL:
        // Null data starts the tick and anything else stops it. The handle test keeps a repeated
        // start from creating a second timer and losing the first handle.
        if (msg->data == nullptr) {
            if (gMain.host_timer_handle == nullptr)
                gMain.host_timer_handle = osi_timer_create(2, 100, tickFired, nullptr);
        } else {
            stopTick();
        }
        break;
    default: break;
    }
}

extern "C" void bt_main_register_modules(void)
{
    // The main, adaptation and manager modules get no ctrl_fun here; bt_main_modules_execute
    // passes over entries without one.
    gModules[BT_MODULE_MAIN].msg_dispath = bt_main_module_msg_dispatch;
    gModules[BT_MODULE_ADP].msg_dispath = bt_adp_module_msg_dispatch;
    gModules[BT_MODULE_MGR].msg_dispath = bt_stack_msg_dispatch;
    gModules[BT_MODULE_L2CAP].ctrl_fun = host_l2cap_layer_ctrl;
    gModules[BT_MODULE_L2CAP].msg_dispath = bt_l2cap_module_msg_dispatch;
    gModules[BT_MODULE_SDP_CLI].ctrl_fun = bt_sdp_cli_layer_ctrl;
    gModules[BT_MODULE_SDP_CLI].msg_dispath = bt_sdp_cli_module_msg_dispatch;
    gModules[BT_MODULE_SDP_SRV].ctrl_fun = bt_sdp_srv_layer_ctrl;
    gModules[BT_MODULE_SDP_SRV].msg_dispath = bt_sdp_srv_module_msg_dispatch;
    gModules[BT_MODULE_RFCOMM].ctrl_fun = bt_rfcomm_layer_ctrl;
    gModules[BT_MODULE_RFCOMM].msg_dispath = bt_rfcomm_module_msg_dispatch;
    gModules[BT_MODULE_SPP].ctrl_fun = bt_spp_layer_ctrl;
    gModules[BT_MODULE_SPP].msg_dispath = bt_spp_module_msg_dispatch;
    gModules[BT_MODULE_HFP].ctrl_fun = bt_hfp_layer_ctrl;
    gModules[BT_MODULE_HFP].msg_dispath = bt_hfp_module_msg_dispatch;
    gModules[BT_MODULE_OBEX_CLI].ctrl_fun = bt_obex_cli_layer_ctrl;
    gModules[BT_MODULE_OBEX_CLI].msg_dispath = bt_obex_cli_module_msg_dispatch;
    gModules[BT_MODULE_OBEX_SRV].ctrl_fun = bt_obex_srv_layer_ctrl;
    gModules[BT_MODULE_OBEX_SRV].msg_dispath = bt_obex_srv_module_msg_dispatch;
    gModules[BT_MODULE_AVDTP].ctrl_fun = host_avdtp_layer_ctrl;
    gModules[BT_MODULE_AVDTP].msg_dispath = bt_avdtp_module_msg_dispatch;
    gModules[BT_MODULE_AVCTP].ctrl_fun = bt_avctp_module_ctrl;
    gModules[BT_MODULE_AVCTP].msg_dispath = bt_avctp_module_msg_dispatch;
}

extern "C" BOOL bt_main_module_registered(UINT8 id)
{
    // The dispatcher alone decides: a module with only a ctrl_fun does not count as registered.
    // The range test must come first, as it guards the index.
    return id < BT_MAX_MODULES && gModules[id].msg_dispath != nullptr;
}

extern "C" void bt_main_set_module(UINT8 id, void (*ctrl_fun)(UINT8), void (*msg_dispath)(module_message_t *))
{
    if (id >= BT_MAX_MODULES)
        return;
    gModules[id].ctrl_fun = ctrl_fun;
    gModules[id].msg_dispath = msg_dispath;
}

extern "C" void bt_main_modules_execute(UINT8 layer_flag)
{
    // Modules are called in order of their ids, each with the same flag; an id's place in the
    // table therefore fixes its place in start and stop.
    for (auto &m : gModules) {
        if (m.ctrl_fun != nullptr)
            m.ctrl_fun(layer_flag);
    }
}

extern "C" BOOL bt_main_deliver_direct(module_message_t *msg)
{
    // Delivers in the caller's context, past the queue and past the host state test of
    // bt_main_handle_event. Neither the message nor its data is freed here, and 0 means no
    // dispatcher ran.
    if (msg->dest_id >= BT_MAX_MODULES || gModules[msg->dest_id].msg_dispath == nullptr)
        return 0;
    gModules[msg->dest_id].msg_dispath(msg);
    return 1;
}

extern "C" void bt_main_stack_scheduler_execute(void) { postNotify(); }

extern "C" void bt_main_begin_disable(void)
{
    // The flag is cleared before the state changes. The other way round, a link going down in
    // between could start the power-off, have its mark wiped here, and let a second one start.
    gMain.power_off_started = false;
    gMain.host_state = HOST_STATE_DISABLING;
}

extern "C" void bt_main_start_power_off(void)
{
    // The state is tested first, so a link lost in normal running does not use up the flag. When
    // two tasks arrive together, exchange returns false to just one of them, and that one goes on.
    if (gMain.host_state != HOST_STATE_DISABLING || gMain.power_off_started.exchange(true))
        return;
    hci_deinit_vendor_cmd();
}

extern "C" void bt_main_reset(void)
{
    hci_data_t *cmd = nullptr;
    // If the command cannot be built, the timer below is armed all the same, so the shutdown still
    // ends through reset_timeout.
    if (hci_reset(&cmd) == 0)
        hci_send_raw_pdu(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, cmd);
    // A timer left from an earlier reset would otherwise fire during this one and end it as
    // failed.
    if (gMain.reset_timer != 0)
        uki_cancel_timer(gMain.reset_timer);
    gMain.reset_timer = uki_timer_create(30, reset_timeout, nullptr, UKI_TIMER_ONESHOT);
    gMain.host_state = HOST_CTRL_SHUTING_DOWN;
}

extern "C" void reset_check(const hci_data_t *event)
{
    // Byte 0 is the event code (0x0E, Command Complete), byte 1 the length, byte 2 the packet
    // count, and bytes 3 and 4 the opcode with its low byte first: 03 0C reads as 0x0C03, HCI
    // Reset. The test for 5 bytes covers the last of these.
    if (event != nullptr && event->len >= 5 && event->data[0] == 0x0E && bt_get_le16(event->data + 3) == 0x0C03)
        reset_complete(0);
}

// Status 17 is what reset_complete turns into BT_STATE_ERR; an answer from the controller gives 0
// and so BT_STATE_OFF.
extern "C" void reset_timeout(void *) { reset_complete(17); }

extern "C" void reset_complete(UINT8 status)
{
    BT_LOG("[bt_main]-%s, status %#x", __func__, status);
    if (gMain.reset_timer != 0) {
        uki_cancel_timer(gMain.reset_timer);
        gMain.reset_timer = 0;
    }
    // Lets the shutdown run once: the first completion leaves HOST_STATE_INIT behind, so a late
    // answer or timeout stops here, as does a reset that bt_main_reset did not begin.
    if (gMain.host_state != HOST_CTRL_SHUTING_DOWN)
        return;
    BT_LOG("reset_complete HOST_CTRL_SHUTING_DOWN");
    bt_main_modules_execute(BT_LAYER_STOP);
    uki_timer_reset();
    if (status == 17)
        host_send_message(HOST_STATE_CHANGE, BT_MODULE_MAIN, BT_MODULE_ADP, 0, reinterpret_cast<void *>(BT_STATE_ERR));
    else if (status == 0)
        host_send_message(HOST_STATE_CHANGE, BT_MODULE_MAIN, BT_MODULE_ADP, 0, reinterpret_cast<void *>(BT_STATE_OFF));
    gMain.host_state = HOST_STATE_INIT;
}

extern "C" const bt_stack_config_t *btu_get_bt_stack_config(void) { return &gConfig; }

extern "C" void bt_main_init_stack_config(const bt_stack_config_t *p_config)
{
    // Null keeps whatever settings are already in place.
    if (p_config != nullptr)
        gConfig = *p_config;
}

extern "C" UINT32 bt_stack_get_host_state(void) { return gMain.host_state; }
extern "C" UINT8 bt_stack_get_host_mode(void) { return gMain.host_mode; }
extern "C" void bt_stack_set_host_state(UINT32 state) { gMain.host_state = state; }
extern "C" void bt_stack_set_host_mode(UINT8 mode) { gMain.host_mode = mode; }

extern "C" void bt_main_handle_event(UINT32 event_id, UINT32 param1)
{
    switch (event_id) {
    case BT_EVENT_MSG_PENDING:
        // The floor at 0 matters because HOST_STATE_CHANGE zeroes the count while older events may
        // still be queued. Without it the count would wrap to 255 and postNotify would stop
        // posting.
        if (gMain.host_msg_send_notify_pending > 0)
            gMain.host_msg_send_notify_pending = UINT8(gMain.host_msg_send_notify_pending - 1);
        break;
    // The event's 32-bit parameter carries the address of the received packet.
    case BT_EVENT_HCI_RECV: hci_rx_data_receive(reinterpret_cast<hci_data_t *>(uintptr_t(param1))); break;
    case BT_EVENT_HOST_TICK: host_send_message(HOST_TICK_MSG, BT_MODULE_ADP, BT_MODULE_MAIN, 0, nullptr); break;
    default: break;
    }
    // Every event, whatever its kind, goes on to drain part of the message queue.
    UINT32 n = bthost_get_message_length();
    if (n == 0)
        return;
    // A short queue is handled 2 at a time and one of more than 20 in batches of 20. With 5
    // waiting, two are handled and three stay; with 30 waiting, twenty are handled and ten stay.
    UINT32 limit = n <= 20 ? 2 : 20;
    for (UINT32 i = 0; i < n && i < limit; i++) {
        module_message_t *msg = bthost_get_front_message();
        if (msg == nullptr)
            break;
        // Modules up to BT_MODULE_APP get their messages in any host state; higher ids only once
        // the state is past HOST_STATE_RESET_CNF. A message that fails the test is dropped, but
        // still freed below.
        if (msg->dest_id < BT_MAX_MODULES && (msg->dest_id <= BT_MODULE_APP || gMain.host_state > HOST_STATE_RESET_CNF)) {
            if (gModules[msg->dest_id].msg_dispath != nullptr)
                gModules[msg->dest_id].msg_dispath(msg);
        }
        // A length above 0 marks data as a heap block owned by the message. With length 0 the
        // pointer may be a plain number, such as a tick or a state, and must not be freed.
        // Dispatchers cannot keep either pointer after they return.
        if (msg->length > 0 && msg->data != nullptr)
            osi_free(msg->data);
        osi_free(msg);
    }
    // Anything left over needs a new event, or it would wait until something else wakes the task.
    if (bthost_get_message_length() > 0)
        postNotify();
}

extern "C" void bt_main_task(void *)
{
    BT_LOG("[bt_main] %s start", __func__);
    for (;;) {
        osi_event_t ev = {};
        // A wait that fails is simply tried again; the task never returns.
        if (!osi_wait_event(MOD_TYPE_BT, &ev, UINT32(-1)))
            continue;
        if (ev.nEventId == 0)
            continue; /* a kernel event (timer, callback) ran inside the wait */
        BT_LOG("[bt_main] event %#x param %#x", unsigned(ev.nEventId), unsigned(ev.nParam1));
        bt_main_handle_event(ev.nEventId, ev.nParam1);
    }
}
