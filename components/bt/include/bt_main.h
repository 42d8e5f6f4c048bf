/* The "Bluetooth Task": its event loop, the module table, the host state
 * that gates delivery to the protocol modules, the main and adaptation
 * modules, the controller-reset handshake at shutdown, and the stack
 * configuration record. */
#ifndef BT_MAIN_H
#define BT_MAIN_H

#include "bt_host_kernel.h"

OSI_EXTERN_C_BEGIN

#define BT_MAX_MODULES 36

#define BT_MODULE_MAIN 0
#define BT_MODULE_ADP 1
#define BT_MODULE_APP 2
#define BT_MODULE_MGR 3
#define BT_MODULE_L2CAP 4
#define BT_MODULE_SDP_CLI 6
#define BT_MODULE_SDP_SRV 7

#define BT_LAYER_START 4
#define BT_LAYER_STOP 8
#define BT_LAYER_RESTART 0x10

#define HOST_STATE_INIT 1
#define HOST_STATE_ENABLING 2
#define HOST_STATE_RESET_CNF 3
#define HOST_STATE_ON 5
#define HOST_STATE_DISABLING 7
#define HOST_CTRL_SHUTING_DOWN 8

/* Message ids. */
#define HOST_DEVICE_RESET_CNF 257
#define HOST_STACK_READY 258
#define HOST_STATE_CHANGE 260
#define HOST_TICK_MSG 263
#define HOST_TICK_CONTROL 271
#define HCI_EVENT_MSG 516
#define HCI_ACL_MSG 517
#define SDP_SEARCH_RESULT_MSG 1538
#define MGR_CONNECT_CFM 4097
#define MGR_DISCONNECT_IND 4098
#define MGR_ACCESS_CNF 4100

typedef enum {
    BT_STATE_OFF = 0,
    BT_STATE_ON = 1,
    BT_STATE_CMD_ERR = 4,
    BT_STATE_ERR = 5,
} bt_state_t;

typedef struct {
    void (*ctrl_fun)(UINT8 flag);
    void (*msg_dispath)(module_message_t *msg);
} bt_stack_module_t;

typedef struct {
    struct {
        UINT8 max_timers;
        UINT8 max_buff;
        UINT8 max_message;
        UINT16 message_length;
        UINT8 host_mem_support;
        UINT16 host_mem_size;
    } host_ctrl_config;
    struct {
        UINT8 flow_control_support;
        UINT8 flow_control_timeout;
        UINT8 flow_control_threshold;
        UINT8 max_acl_number;
        UINT16 max_acl_size;
        UINT8 max_sco_number;
        UINT8 max_sco_size;
        UINT32 max_acl_queue_size;
        UINT32 hci_cmd_timeout;
    } hci_config;
    struct {
        UINT8 max_acl_links;
        UINT8 max_device_list;
        UINT8 multi_connect_support;
        UINT32 device_class;
        UINT8 security_support;
        UINT16 sco_packets;
        UINT16 voice_setting;
        UINT8 sco_via_hci;
        UINT8 ssp_support;
        UINT8 io_capability;
        UINT8 sniff_timeout;
        UINT16 sniff_interval;
        UINT8 unsniff_packets;
        UINT8 linkto_support;
        UINT32 linkto_value;
        UINT8 auto_repair_support;
        UINT8 default_le_mode;
        UINT8 support_switch_role;
        UINT8 support_all_event_report;
        UINT16 scan_interval_value;
        UINT16 scan_window_value;
        UINT8 support_ssp_debug : 1;
    } manager_config;
    struct {
        UINT8 auto_config;
        UINT8 fragment_acl_support;
        UINT8 config_to_core;
        UINT8 max_channel;
        UINT8 max_links;
        UINT16 max_in_mtu;
        UINT16 max_out_mtu;
        UINT8 use_piconet_broadcast;
        UINT16 max_broadcast_mtu;
        UINT16 broadcast_handle;
        UINT32 extended_features;
    } l2cap_config;
    struct {
        UINT16 mtu;
    } sdp_config;
    struct {
        UINT8 task_priority;
        UINT8 reserved[63];
    } osi_config;
    /* The company identifier the extended inquiry response carries. */
    UINT16 eir_company_id;
    /* AVDTP channel MTUs; the other fields are carried, not read. */
    struct {
        UINT16 media_mtu;
        UINT16 signal_mtu;
        UINT8 accetp_connect;
        UINT8 max_device_nb;
        UINT8 bit_pool;
    } a2dp_config;
} bt_stack_config_t;

/* The default record the Bluetooth application passes at init. */
const bt_stack_config_t *bt_stack_default_config(void);

void bt_main_task(void *args);
void bt_main_register_modules(void);
/* Registers a module at run time (layers built later register here). */
void bt_main_set_module(UINT8 id, void (*ctrl_fun)(UINT8), void (*msg_dispath)(module_message_t *));
void bt_main_modules_execute(UINT8 layer_flag);
/* True when a module has a message handler. */
BOOL bt_main_module_registered(UINT8 id);
void bt_main_stack_scheduler_execute(void);
void bt_main_reset(void);
/* A disable begins: the host state becomes disabling, before the links are
 * taken down, so that a link going down meanwhile (its disconnection
 * already on its way from the peer) starts the power-off. */
void bt_main_begin_disable(void);
/* The controller's power-off (its vendor commands, then a reset), once per
 * disable and only while disabling. */
void bt_main_start_power_off(void);
void reset_check(const hci_data_t *event);
void reset_timeout(void *dummy);
void reset_complete(UINT8 status);
const bt_stack_config_t *btu_get_bt_stack_config(void);
void bt_main_init_stack_config(const bt_stack_config_t *p_config);
UINT32 bt_stack_get_host_state(void);
UINT8 bt_stack_get_host_mode(void);
void bt_stack_set_host_state(UINT32 state);
void bt_stack_set_host_mode(UINT8 mode);
/* One pass of the task loop for an event already taken (tests drive the
 * loop through it too). */
void bt_main_handle_event(UINT32 event_id, UINT32 param1);
/* Stops and forgets the 100 ms tick (cleanup frees the platform timers). */
void bt_main_stop_tick(void);
/* Hands a message built on the stack (HCI events and ACL data) straight to
 * its module's dispatch; false when the module has none (the caller then
 * frees what the message carries). */
BOOL bt_main_deliver_direct(module_message_t *msg);

OSI_EXTERN_C_END

#endif
