/* The LE stack's interface record, its four operation tables, the
 * forwarders through which the LE layers report to the registered callback
 * tables, and the hooks that tie the LE layers into the host stack. */
#include <string.h>

#include "ble_smp_crypto.h"
#include "ble_stack_interface.h"
#include "bt_l2cap.h"
#include "bt_stack.h"

namespace {

// Holds a copy of the record given to ble_stack_init, but the copy still points at the caller's
// four callback tables, so those tables must outlive the stack's use of them. Before the first
// init the pointers are null, and a report that arrives then is dropped by FORWARD.
ble_stack_callbacks_t ble_stack_callback;

// The entries are matched to the structure's fields by position alone. send_notification and
// send_indication take the same arguments, so swapping those two lines would still compile and
// send the wrong kind of packet. A new operation must go in at the same place here and in the
// structure.
const ble_stack_server_interface_t kServer = {
    ble_stack_add_service,
    ble_stack_clear_service,
    ble_stack_set_adv_data_info,
    ble_stack_set_adv_param,
    ble_stack_set_adv_enable,
    ble_stack_send_notification,
    ble_stack_send_indication,
    ble_stack_set_scan_rsp_data,
    ble_stack_set_ext_adv_param,
    ble_stack_set_ext_adv_data,
    ble_stack_set_ext_adv_enable,
    ble_stack_set_ext_scan_rsp_data,
    ble_stack_set_ext_adv_random_addr,
    ble_stack_get_ext_adv_size,
    ble_stack_get_ext_adv_sets,
    ble_stack_remove_ext_adv,
    ble_stack_clear_ext_adv,
    ble_stack_set_period_adv_param,
    ble_stack_set_period_adv_data,
    ble_stack_set_period_adv_enable,
};

// Position decides here too, and the risk is greater: the discovery entries share one argument
// list, and so do several of the read and write entries, so the compiler can't catch a wrong
// order.
const ble_stack_client_interface_t kClient = {
    ble_stack_set_scan_param,
    ble_stack_set_ext_scan_param,
    ble_stack_set_ext_scan_enable,
    ble_stack_start_scan,
    ble_stack_stop_scan,
    ble_stack_create_connect,
    ble_stack_connect_cancel,
    ble_stack_disconnect,
    ble_gatt_discover_all_primary_service,
    ble_gatt_discover_primary_service_by_uuid,
    ble_gatt_find_include_service,
    ble_gatt_discover_all_char,
    ble_gatt_discover_char_by_uuid,
    ble_gatt_discover_all_char_desc,
    ble_gatt_read_char,
    ble_gatt_read_char_by_uuid,
    ble_gatt_read_long_char,
    ble_gatt_read_multiple_char,
    ble_gatt_write_char_without_rsp,
    ble_gatt_write_char_req,
    ble_gatt_write_char_reliable,
    ble_gatt_write_char_signed,
    ble_gatt_write_char_long,
    ble_gatt_write_execute_req,
};

const ble_stack_common_interface_t kCommon = {
    ble_stack_set_local_addr,
    ble_stack_get_local_addr,
    ble_stack_update_connect_param,
    ble_stack_set_resolved_addr_timeout,
    ble_stack_get_local_buff_size,
    ble_stack_add_white_list,
    ble_stack_remove_white_list,
    ble_stack_clear_white_list,
    ble_stack_get_white_list_size,
    ble_stack_add_resolved_list,
    ble_stack_get_resolved_list_size,
    ble_stack_remove_resolved_list,
    ble_stack_clear_resolved_list,
    ble_stack_enable_resolved_list,
    ble_stack_set_data_length,
    ble_stack_get_dev_list,
    ble_stack_find_conn,
    ble_gatt_exchange_mtu_req,
    ble_stack_read_rssi,
};

// The second and third entries are also what leForgetBond and leForgetAllBonds call, so a bond is
// dropped by the same code whether the application or the device database asks for it.
const ble_stack_smp_interface_t kSmp = {
    ble_smp_start_pairing, ble_smp_remove_pair_dev, ble_smp_clear_paired_list,
    ble_smp_user_confirm,  ble_smp_configpara_set,  ble_smp_configpara_get,
};

// Fills the record's last slot with a function that does nothing, so a caller may call through it
// without a null test.
void noCleanup() {}

/* The sub-tables are the stack's from the start: the flat interface fetches
 * them once at boot, before anything calls init. */
ble_stack_interface_t ble_stack_interface = {&kServer, &kClient, &kCommon, &kSmp, ble_stack_init, noCleanup};

// In an HCI Command Complete event, bytes 0 to 4 are the event code, length, packet count and two
// opcode bytes, so the status is byte 5 and at least 6 bytes are needed. For 0E 04 01 0A 20 00 the
// result is 0, success. A null or shorter event gives 0xFF, so it can't pass for success.
UINT8 status(const hci_data_t *event) { return event != nullptr && event->len >= 6 ? event->data[5] : 0xFF; }

// FORWARD takes these accessors by name. They read ble_stack_callback afresh at each call, so a
// later ble_stack_init takes effect with the next report.
const ble_stack_server_callbacks_t *srv() { return ble_stack_callback.srv_cb; }
const ble_stack_client_callbacks_t *cli() { return ble_stack_callback.cli_cb; }
const ble_stack_common_callbacks_t *comm() { return ble_stack_callback.comm_cb; }
const ble_stack_smp_callbacks_t *smp() { return ble_stack_callback.smp_cb; }

// The first argument is an accessor's name, not a pointer, because the macro adds the call
// brackets itself. The remaining arguments are evaluated only once table and slot are known to be
// set, so without a registrant neither status() nor ble_stack_get_data() runs. The do/while makes
// it a single statement that is usable after an if.
#define FORWARD(table, slot, ...)                                                                                      \
    do {                                                                                                               \
        if (table() != nullptr && table()->slot != nullptr)                                                            \
            table()->slot(__VA_ARGS__);                                                                                \
    } while (0)

/* ---- hooks into the host stack ---- */

/* The device database's removal of a stored bond: the record of that peer
 * loses its keys too, so the next connection pairs afresh. */
int leForgetBond(const UINT8 *addr)
{
    // ble_stack_find_conn takes a handle or an address, with null for the key not in use. A peer
    // without a record gives BT_FAIL.
    ble_conn_t *c = ble_stack_find_conn(nullptr, addr);
    return c != nullptr ? ble_smp_remove_pair_dev(c) : BT_FAIL;
}

int leForgetAllBonds() { return ble_smp_clear_paired_list(); }

// Answers 1 when a record with this handle exists, else 0. Either output may be null if the caller
// doesn't want it, and on 0 both are left untouched, so they mustn't be read then.
int leFindLink(UINT16 handle, UINT8 *addr, UINT8 *role)
{
    ble_conn_t *c = ble_stack_find_conn(&handle, nullptr);
    if (c == nullptr)
        return 0;
    if (addr != nullptr)
        memcpy(addr, c->dev.interim_addr, 6);
    if (role != nullptr)
        *role = c->acl.role;
    return 1;
}

// Reads exactly four values from params, so the array must hold at least four, and hands them on
// in the order they came. The last two fields of the record are set to 0. An unknown handle is
// ignored.
void leConnParamUpdate(UINT16 handle, const UINT16 *params)
{
    ble_conn_t *c = ble_stack_find_conn(&handle, nullptr);
    if (c == nullptr)
        return;
    ble_conn_update_param_t p = {params[0], params[1], params[2], params[3], 0, 0};
    ble_stack_update_connect_param(c, &p);
}

/* Stack enable: the LE records, the stored bonds, the key pair of this
 * enable, the identity key and a resolvable private address (the
 * controller gets it through the initialisation sequence). */
} // namespace

// Sits outside the unnamed namespace because it needs external linkage. The host stack reaches it
// through the hook that ble_stack_init registers. The records are set up before the storage is
// loaded into them.
extern "C" void ble_stack_le_enable(void)
{
    ble_stack_data_init();
    ble_stack_open();
    ble_stack_load_storage();
    crypto_if_init();
    // Without storage there is nowhere to keep the key, so neither key nor address is made, but
    // the hooks and modules below are still installed.
    bt_stack_storage_t *db = ble_stack_get_data()->p_bt_storage;
    if (db != nullptr) {
        // The key must come first: a resolvable private address is computed from it, and a peer
        // holding the key could not resolve an address made from an older one.
        ble_stack_generate_irk(db->le_irk);
        ble_stack_make_rpa(db->le_random_addr, db->le_irk);
        memcpy(ble_stack_get_data()->random_addr, db->le_random_addr, 6);
    }
    // Static, because L2CAP is given only the address of this table and may use it after this
    // function has returned.
    static const l2cap_le_hooks_t l2 = {leFindLink, leConnParamUpdate};
    l2cap_set_le_hooks(&l2);
    // ATT and SMP are attached last, when the records and keys their handlers work on are in
    // place.
    bt_main_set_module(BT_MODULE_ATT, ble_att_layer_ctrl, ble_att_msg_dispatch);
    bt_main_set_module(BT_MODULE_SMP, ble_smp_layer_ctrl, ble_smp_msg_dispatch);
}

namespace {

// Asks for the end of each link that is up and returns how many requests it made, not how many
// links are already gone. With slots {null, state 1, state 0} it returns 1. Reason 0x15 is the HCI
// code for a device that is powering off.
int leDisable()
{
    int n = 0;
    ble_conn_t **list = ble_stack_get_dev_list();
    // Both the size and the counter are 8 bits wide. Even at 255 the loop ends when i reaches 255,
    // before the counter could wrap.
    const UINT8 size = btu_get_bt_stack_config()->manager_config.max_device_list;
    for (UINT8 i = 0; list != nullptr && i < size; i++) {
        if (list[i] != nullptr && list[i]->acl.acl_state == 1) {
            BT_LOG("le connection is terminate");
            ble_stack_disconnect(list[i], 0x15);
            n++;
        }
    }
    return n;
}

void leEvent(const hci_data_t *event)
{
    if (event != nullptr)
        ble_stack_hci_recv(event->data, event->len);
}

} // namespace

extern "C" {

// The result is never null, and its tables can be used before ble_stack_init has run.
const ble_stack_interface_t *ble_stack_get_interface(void) { return &ble_stack_interface; }

// Only registers: the LE side starts when the host stack calls the enable hook. It may be called
// again, and the new callbacks then replace the old ones. It returns 0 in every case.
int ble_stack_init(const ble_stack_callbacks_t *cb)
{
    // These are the values the record already starts with, so table pointers fetched before init
    // remain good.
    ble_stack_interface.srv_interface = &kServer;
    ble_stack_interface.cli_interface = &kClient;
    ble_stack_interface.comm_interface = &kCommon;
    ble_stack_interface.smp_interface = &kSmp;
    // A null argument clears the callbacks instead of keeping the earlier ones, and later reports
    // are dropped.
    ble_stack_callback = cb != nullptr ? *cb : ble_stack_callbacks_t{};
    // Static for the same reason as the L2CAP hooks. The order is enable, disable, event,
    // completed packets.
    static const bt_stack_le_hooks_t hooks = {ble_stack_le_enable, leDisable, leEvent, ble_stack_num_of_complete};
    bt_stack_set_le_hooks(&hooks);
    DB_SetBleForgetHooks(leForgetBond, leForgetAllBonds);
    return 0;
}

void ble_stack_srv_set_adv_param_cb(const hci_data_t *e) { FORWARD(srv, set_adv_param_cb, status(e)); }
void ble_stack_srv_set_adv_data_cb(const hci_data_t *e) { FORWARD(srv, set_adv_data_cb, status(e)); }
void ble_stack_srv_set_scan_rsp_data_cb(const hci_data_t *e) { FORWARD(srv, set_scan_rsp_data_cb, status(e)); }
// The completion event carries only a status, so the on/off state comes from the stack's own data
// as it stands when the event arrives.
void ble_stack_srv_set_adv_enable_cb(const hci_data_t *e)
{
    FORWARD(srv, adv_state_change_cb, ble_stack_get_data()->adv_enable, status(e));
}
void ble_stack_srv_set_ext_adv_param_cb(const hci_data_t *e) { FORWARD(srv, set_ext_adv_param_cb, status(e)); }
void ble_stack_srv_set_ext_adv_data_cb(const hci_data_t *e) { FORWARD(srv, set_ext_adv_data_cb, status(e)); }
void ble_stack_srv_set_ext_scan_rsp_data_cb(const hci_data_t *e)
{
    FORWARD(srv, set_ext_scan_rsp_data_cb, status(e));
}
// Handle and state are again the stack's stored values, not read from the event.
void ble_stack_srv_set_ext_adv_enable_cb(const hci_data_t *e)
{
    FORWARD(srv, ext_adv_state_change_cb, ble_stack_get_data()->ext_adv_handle, ble_stack_get_data()->ext_adv_enable,
            status(e));
}
void ble_stack_srv_set_ext_adv_random_addr_cb(const hci_data_t *e) { FORWARD(srv, set_ext_random_addr_cb, status(e)); }
void ble_stack_srv_del_ext_adv_cb(const hci_data_t *e) { FORWARD(srv, delete_ext_adv_sets_cb, status(e)); }
void ble_stack_srv_clear_ext_adv_cb(const hci_data_t *e) { FORWARD(srv, clear_ext_adv_sets_cb, status(e)); }
void ble_stack_srv_set_period_adv_param_cb(const hci_data_t *e) { FORWARD(srv, set_period_adv_param_cb, status(e)); }
void ble_stack_srv_set_period_adv_data_cb(const hci_data_t *e) { FORWARD(srv, set_period_adv_data_cb, status(e)); }
void ble_stack_srv_period_adv_data_cb(const hci_data_t *e)
{
    FORWARD(srv, period_adv_state_change_cb, ble_stack_get_data()->ext_adv_handle,
            ble_stack_get_data()->ext_adv_enable, status(e));
}
void ble_stack_cli_set_scan_param_cb(const hci_data_t *e) { FORWARD(cli, set_scan_param_cb, status(e)); }
void ble_stack_cli_stop_scan_cb(const hci_data_t *e) { FORWARD(cli, stop_scan_cb, status(e)); }
// An advertising report is no command completion, so no status is taken from it: pointer and
// length pass through unchanged.
void ble_stack_cli_scan_cb(const UINT8 *report, UINT16 length) { FORWARD(cli, adv_report_cb, report, length); }
void ble_stack_cli_gatt_rsp_cb(ble_conn_t *p_conn) { FORWARD(cli, gatt_cb, p_conn); }
void ble_stack_comm_set_rpa_period_cb(const hci_data_t *e) { FORWARD(comm, set_resolved_addr_period_cb, status(e)); }
void ble_stack_comm_set_random_addr_cb(const hci_data_t *e) { FORWARD(comm, set_random_addr_cb, status(e)); }
void ble_stack_comm_add_white_list_cb(const hci_data_t *e) { FORWARD(comm, add_white_list_cb, status(e)); }
void ble_stack_comm_remove_white_list_cb(const hci_data_t *e) { FORWARD(comm, remove_white_list_cb, status(e)); }
void ble_stack_comm_clear_white_list_cb(const hci_data_t *e) { FORWARD(comm, clear_white_list_cb, status(e)); }
void ble_stack_comm_add_resolved_list_cb(const hci_data_t *e) { FORWARD(comm, add_resolved_list_cb, status(e)); }
void ble_stack_comm_remove_resolved_list_cb(const hci_data_t *e)
{
    FORWARD(comm, remove_resolved_list_cb, status(e));
}
void ble_stack_comm_clear_resolved_list_cb(const hci_data_t *e) { FORWARD(comm, clear_resolved_list_cb, status(e)); }
void ble_stack_comm_enable_resolved_list_cb(const hci_data_t *e)
{
    FORWARD(comm, enable_resolved_list_cb, status(e));
}
void ble_stack_comm_connection_complete_cb(ble_conn_t *p_conn, UINT8 reason)
{
    FORWARD(comm, connection_state_change_cb, p_conn, reason);
}
void ble_stack_comm_num_of_complete_cb(UINT8 credits) { FORWARD(comm, num_of_complete_cb, credits); }
void ble_stack_comm_conn_param_update_cb(ble_conn_t *p_conn, const ble_conn_update_param_t *param)
{
    FORWARD(comm, conn_param_update_cb, p_conn, param);
}
void ble_stack_comm_data_length_change_cb(ble_conn_t *p_conn) { FORWARD(comm, data_length_change_cb, p_conn); }
void ble_stack_comm_phy_update_cb(ble_conn_t *p_conn) { FORWARD(comm, phy_update_cb, p_conn); }
void ble_stack_comm_mtu_change_cb(ble_conn_t *p_conn) { FORWARD(comm, mtu_change_cb, p_conn); }
void ble_stack_read_rssi_cb(ble_conn_t *p_conn, int8_t rssi) { FORWARD(comm, read_rssi_cb, p_conn, rssi); }
void ble_stack_smp_encrypt_change_cb(ble_conn_t *p_conn, UINT8 err) { FORWARD(smp, encrypt_change_cb, p_conn, err); }
void ble_stack_smp_pair_complete_cb(ble_conn_t *p_conn, UINT8 code)
{
    // Cleared before the callback runs, so the application finds the pairing finished and may
    // start another from within it. This happens for any code, and also when no callback is
    // registered.
    if (p_conn != nullptr)
        p_conn->smp.smp_is_pairing = 0;
    FORWARD(smp, pair_complete_cb, p_conn, code);
}
void ble_stack_smp_user_confirm_cb(ble_conn_t *p_conn, UINT8 mode, UINT32 value)
{
    FORWARD(smp, user_confirm_cb, p_conn, mode, value);
}

} // extern "C"
