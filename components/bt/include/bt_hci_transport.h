/* The HCI transport: command credits with a guard timer, ACL credits per
 * transport with per-link counts of unacknowledged packets, routing of
 * received packets, the controller initialisation list and the power-off
 * sequence. Everything runs on the Bluetooth Task. */
#ifndef BT_HCI_TRANSPORT_H
#define BT_HCI_TRANSPORT_H

#include "bt_host_kernel.h"
#include "bt_osi.h"

OSI_EXTERN_C_BEGIN

#define HCI_TRANSPORT_CLASSIC 2
#define HCI_TRANSPORT_LE 3

#define HCI_CLASSIC_LINKS 8
#define HCI_LE_LINKS 16

typedef void (*hci_cmd_cb_t)(const hci_data_t *event);

typedef struct {
    UINT16 handle;
    UINT16 nacked;
    UINT8 in_use;
} acl_nack_info_t;

typedef struct {
    UINT8 command_credits;
    UINT8 sco_data_size;
    UINT16 acl_classic_credits;
    UINT16 sco_classic_credits;
    UINT16 acl_le_credits;
    UINT16 iso_le_credits;
    UINT16 acl_data_size;
    UINT16 acl_buffer_count;
    UINT16 sco_buffer_count;
    UINT32 le_acl_data_size;
    UINT32 le_acl_buffer_count;
    acl_nack_info_t acl_classic_nack[HCI_CLASSIC_LINKS];
    acl_nack_info_t acl_le_nack[HCI_LE_LINKS];
    list_t *cmd_list;
    void *cmd_list_lock;
    void *credit_lock;
    UINT8 cmd_timer;
} hci_context_t;

/* What the controller reported during the initialisation list. */
typedef struct {
    UINT8 bd_addr[6];
    UINT8 hci_version;
    UINT16 hci_revision;
    UINT8 lmp_version;
    UINT16 manufacturer;
    UINT16 lmp_subversion;
    UINT8 features[8];
    UINT8 le_features[8];
    UINT8 white_list_size;
    char local_name[32];
} hci_controller_info_t;

/* The upper layers' hooks (stack interface, LE stack, device manager). */
typedef struct {
    void (*state_changed)(int state);          /* bt_stack_state_changed_cb */
    void (*num_of_complete)(UINT8 credits);    /* bt_stack_num_of_complete_cb */
    void (*le_num_of_complete)(UINT8 credits); /* ble_stack_comm_num_of_complete_cb */
} hci_upper_callbacks_t;

void hci_set_upper_callbacks(const hci_upper_callbacks_t *cbs);
const hci_context_t *hci_get_context(void);
const hci_controller_info_t *hci_get_controller_info(void);

int hci_command_transmit(UINT8 transport, hci_data_t *pdu, hci_cmd_cb_t cb);
int hci_acl_transmit(UINT8 transport, hci_data_t *pdu);
int hci_sco_transmit(UINT8 transport, hci_data_t *pdu);
int hci_send_raw_pdu(UINT8 transport, UINT8 type, hci_data_t *pdu);
int hci_data_send(UINT8 transport, UINT8 type, hci_data_t *pdu, hci_cmd_cb_t param);

void hci_init_set_cmd_credits(void);
UINT8 hci_get_acl_classic_credits(void);
UINT8 hci_get_acl_le_credits(void);
int hci_acl_credits_check(UINT16 handle);
int get_transport_by_handle(UINT16 handle, UINT8 *type);
void hci_acl_nack_set(UINT8 transport, UINT16 handle, BOOL mark, UINT16 num);
void hci_read_buf_size_event_handle(UINT16 acl_size, UINT8 sco_size, UINT16 max_acl_count, UINT16 max_sco_count);

void hci_rx_data_receive(hci_data_t *hci_data);
int hci_event_flow_handle(const hci_data_t *event);
int hci_num_cmd_packets_handle(UINT8 type, const hci_data_t *event);
int hci_num_acl_packets_handle(const hci_data_t *event);
void hci_add_credit_entity(const hci_data_t *event, UINT8 transport);
void hci_process_unack_tx(const hci_data_t *event);

int hci_get_cmd_buf(UINT16 length, UINT8 flags, hci_data_t **buf);
int bt_hci_get_write_buffer(UINT8 transport, UINT16 handle, UINT16 length, UINT8 flags, hci_data_t **buf);
int hci_buffer_free(hci_data_t *buf);

void hci_transport_init(void);
void hci_transport_shutdown(void);
void controller_init(void);
void hci_deinit_vendor_cmd(void);
/* The step of the initialisation list in progress (1..23; 24 when done). */
unsigned hci_init_current_step(void);

/* ACL data from the controller, as handed to L2CAP (message 517). */
typedef struct {
    UINT16 handle;
    UINT16 flags;
    hci_data_t *pdu;
} l2cap_data_msg_t;

OSI_EXTERN_C_END

#endif
