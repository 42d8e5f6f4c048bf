/* The classic stack's init, enable, disable and cleanup, and the device
 * manager's event entry. */
#include <string.h>

#include "bt_device_db.h"
#include "bt_hci_transport.h"
#include "bt_l2cap.h"
#include "bt_mgr.h"
#include "bt_stack.h"

namespace {
bt_stack_callbacks_t gCbs;
bool gTaskCreated = false;
bool gEnabled = false;
bt_stack_le_hooks_t gLe;

/* Credits came back: L2CAP's waiting fragments go out. */
void numOfComplete(UINT8) { l2cap_tx_credits_returned(); }
void leNumOfComplete(UINT8 credits)
{
    if (gLe.num_of_complete != nullptr)
        gLe.num_of_complete(credits);
    else
        l2cap_tx_credits_returned();
}
/* The addresses this boot uses when the record has none: the public one
 * from the factory item (or random under the organisation identifier), a
 * static random one for LE (top two bits set). */
void chooseLocalAddresses()
{
    bt_stack_storage_t *db = DB_GetStorage();
    if (db == nullptr)
        return;
    static const UINT8 kNone[6] = {};
    if (memcmp(db->local_br_addr, kNone, 6) == 0)
        DB_GetLocalPublicAddr(db->local_br_addr);
    if (memcmp(db->le_random_addr, kNone, 6) == 0) {
        for (unsigned i = 0; i < 6; i += 3) {
            UINT32 r = osi_rand();
            memcpy(db->le_random_addr + i, &r, 3);
        }
        db->le_random_addr[5] |= 0xC0;
    }
}
} // namespace

extern "C" void bt_stack_state_changed_cb(int state)
{
    if (gCbs.state_changed_cb != nullptr)
        gCbs.state_changed_cb(bt_state_t(state));
}

extern "C" int bt_stack_init(const bt_stack_config_t *config, const bt_stack_callbacks_t *cbs)
{
    bt_main_init_stack_config(config != nullptr ? config : bt_stack_default_config());
    if (cbs != nullptr)
        gCbs = *cbs;
    bt_stack_set_host_state(HOST_STATE_INIT);
    if (!gTaskCreated) {
        if (osi_thread_create(bt_main_task, MOD_TYPE_BT, nullptr, 4096,
                              btu_get_bt_stack_config()->osi_config.task_priority, 0, "Bluetooth Task") < 0)
            return BT_FAIL;
        gTaskCreated = true;
    }
    return BT_SUCCESS;
}

extern "C" int bt_stack_enable(void)
{
    const UINT32 state = bt_stack_get_host_state();
    if (gEnabled || (state != HOST_STATE_INIT && state != 8)) {
        BT_LOG("BT is not ready\n");
        return BT_NOT_READY;
    }
    if (uki_timer_initialise() != 0)
        return BT_NORESOURCES;
    bthost_message_initialise();
    osi_timer_init();
    DB_Init();
    chooseLocalAddresses();
    hci_transport_init();
    hci_init_set_cmd_credits();
    hci_upper_callbacks_t up = {bt_stack_state_changed_cb, numOfComplete, leNumOfComplete};
    hci_set_upper_callbacks(&up);
    bt_mgr_init();
    bt_stack_load_storage();
    if (gLe.enable != nullptr)
        gLe.enable();
    DB_SetForgetBondHook(bt_stack_delete_bonding);
    DB_SetForgetAllBondsHook(bt_stack_delete_all_bondings);
    bt_main_register_modules();
    bt_stack_set_host_mode(3);
    bt_stack_set_host_state(HOST_STATE_ENABLING);
    bt_main_modules_execute(BT_LAYER_START);
    gEnabled = true;
    controller_init();
    return BT_SUCCESS;
}

extern "C" int bt_stack_disable(void)
{
    BT_LOG("[bt_stack_if]%s - host state %#x ", __func__, unsigned(bt_stack_get_host_state()));
    if (!gEnabled || bt_stack_get_host_state() != HOST_STATE_ON) {
        BT_LOG("BT is not ready\n");
        return BT_NOT_READY;
    }
    /* Disabling before the links go: a link the peer takes down while
     * these disconnections go out (its event handled in between) starts the
     * power-off too, where it would otherwise leave the stack disabling for
     * good (our own disconnection of it fails: the link is gone). */
    bt_main_begin_disable();
    /* Links first: the power-off starts when the first of them is down. */
    bool linkUp = false;
    bt_conn_t **list = bt_stack_get_dev_list();
    for (unsigned i = 0; i < btu_get_bt_stack_config()->manager_config.max_device_list && i < 16; i++) {
        if (list[i] != nullptr && list[i]->acl.aclState == ACL_STATE_CONNECTED) {
            BT_LOG("br connection is terminate");
            bt_stack_disconnect(list[i]->acl.aclHandle, 0x15);
            linkUp = true;
        }
    }
    if (gLe.disable != nullptr && gLe.disable() > 0)
        linkUp = true;
    if (!linkUp)
        bt_main_start_power_off();
    return BT_SUCCESS;
}

extern "C" void bt_stack_cleanup(void)
{
    if (!gEnabled)
        return;
    gEnabled = false;
    bt_main_stop_tick();
    bt_main_modules_execute(BT_LAYER_STOP); /* what the layers still hold */
    bt_mgr_init();
    hci_transport_shutdown();
    uki_timer_shutdown();
    bthost_message_shutdown();
    osi_timer_free();
    bt_stack_set_host_state(HOST_STATE_INIT);
}

extern "C" void bt_stack_msg_dispatch(module_message_t *msg)
{
    if (msg->msg_id != HCI_EVENT_MSG)
        return;
    auto *event = static_cast<hci_data_t *>(msg->data);
    if (hci_event_flow_handle(event) != 2) {
        reset_check(event);
        bt_mgr_handle_event(event);
        if (gLe.event != nullptr)
            gLe.event(event);
        if (gCbs.hci_event_cb != nullptr)
            gCbs.hci_event_cb(event);
    }
    host_buf_hci_buf_free(event);
}

extern "C" void bt_stack_set_le_hooks(const bt_stack_le_hooks_t *hooks)
{
    gLe = hooks != nullptr ? *hooks : bt_stack_le_hooks_t{};
}
