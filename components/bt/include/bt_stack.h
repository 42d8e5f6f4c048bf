/* The classic stack's entry points: init creates the "Bluetooth Task",
 * enable brings the controller up through the initialisation list, disable
 * shuts it down with a controller reset, cleanup frees what enable took. */
#ifndef BT_STACK_H
#define BT_STACK_H

#include "bt_main.h"
#include "bt_mgr.h"
#include "bt_osi.h"
#include "bt_sdp.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    void (*state_changed_cb)(bt_state_t state);
    /* Every HCI event the device manager received, before it is freed. */
    void (*hci_event_cb)(const hci_data_t *event);
} bt_stack_callbacks_t;

/* What the classic stack's enable, disable and event intake hand to the LE
 * stack when it is linked in (registered by the LE stack's init). */
typedef struct {
    void (*enable)(void);                      /* before the controller comes up */
    int (*disable)(void);                      /* LE links taken down: their count */
    void (*event)(const hci_data_t *event);    /* every HCI event */
    void (*num_of_complete)(UINT8 credits);    /* LE ACL credits returned */
} bt_stack_le_hooks_t;
void bt_stack_set_le_hooks(const bt_stack_le_hooks_t *hooks);

/* Installs the platform's tables (OS, HAL, log). The boot-time set-up of
 * the whole host, bt_ap_init(void), is the application task's
 * (bt_app_task.h). */
void bt_port_tables_init(const bt_stack_hal_interface_t *hal);
int bt_stack_init(const bt_stack_config_t *config, const bt_stack_callbacks_t *cbs);
int bt_stack_enable(void);
int bt_stack_disable(void);
void bt_stack_cleanup(void);
void bt_stack_state_changed_cb(int state);
/* The classic device manager's dispatch (module 3). */
void bt_stack_msg_dispatch(module_message_t *msg);

/* Visibility modes: low four bits discoverable, high four connectable. */
typedef enum {
    MGR_SET_NO_VISIABLE = 0,
    MGR_SET_DISCOVERABLE = 1,
    MGR_SET_LIMITEDDISCOVERY_NOCONNECTABLE = 2,
    MGR_SET_CONNECTABLE = 0x10,
    MGR_SET_ALL_VISIABLE = 0x11,
    MGR_SET_LIMITEDDISCOVERY_CONNECTABLE = 0x12,
} bt_visible_t;

/* The classic stack's operations, in slot order. Operations on a connection
 * take its bt_conn_t; results are bt_status_t codes (3: the answer comes
 * later through a callback). */
typedef struct {
    int (*init)(const bt_stack_config_t *config, const bt_stack_callbacks_t *cbs);
    void (*cleanup)(void);
    int (*enable)(void);
    int (*disable)(void);
    bt_conn_t **(*get_dev_list)(void);
    int (*inquiry)(UINT32 lap, UINT8 timeout, UINT8 num_rsp);
    int (*inquiry_cancel)(void);
    int (*inquiry_period)(UINT16 max_period, UINT16 min_period, UINT32 lap, UINT8 length, UINT8 num_rsp);
    int (*inquiry_period_cancel)(void);
    int (*create_connection)(const bt_stack_inquiry_info_t *info, UINT8 allow_role_switch);
    int (*disconnect)(bt_conn_t *p_conn, UINT8 reason);
    int (*disconnect_sco)(bt_conn_t *p_conn, UINT8 reason);
    int (*accept_connection)(const UINT8 *addr, UINT8 role);
    int (*reject_connection)(const UINT8 *addr, UINT8 reason);
    int (*bonding)(const UINT8 *addr);
    int (*delete_bonding)(const UINT8 *addr);
    int (*set_link_timeout)(bt_conn_t *p_conn, UINT16 timeout_ms);
    int (*role_switch)(bt_conn_t *p_conn, UINT8 role);
    int (*create_sco_connection)(bt_conn_t *p_conn);
    int (*set_visible)(UINT8 mode);
    UINT8 (*get_host_mode)(void);
    UINT8 (*get_visable)(void);
    int (*set_property)(const bt_property_t *property);
    int (*get_property)(bt_property_t *property);
    int (*enable_dut)(UINT8 transport);
    int (*pin_response)(bt_conn_t *p_conn, UINT8 pin_supplied, const UINT8 *pin_code, UINT8 pin_len);
    int (*write_pagescan_parameters)(UINT16 interval, UINT16 window);
    bt_conn_t *(*get_conn)(const UINT16 *handle, const UINT8 *addr);
    int (*display_result)(UINT8 result, const UINT8 *addr);
    int (*read_rssi)(bt_conn_t *p_conn);
} bt_stack_interface_t;

const bt_stack_interface_t *bt_stack_get_interface(void);
int bt_stack_set_visible(UINT8 mode);
int bt_stack_set_property(const bt_property_t *property);
int bt_stack_get_property(bt_property_t *property);
/* With a handle, the record of that ACL or SCO link; else the record of the
 * address; NULL when none. */
bt_conn_t *bt_stack_find_conn(const UINT16 *handle, const UINT8 *addr);
/* Sends the extended inquiry response again: the local name and the
 * manufacturer structure. */
int bt_stack_generate_eir(void);

OSI_EXTERN_C_END

#ifdef __cplusplus
/* Tests that drive the layers without the application task install only
 * the platform's tables. */
inline void bt_ap_init(const bt_stack_hal_interface_t *hal) { bt_port_tables_init(hal); }
#endif

#endif
