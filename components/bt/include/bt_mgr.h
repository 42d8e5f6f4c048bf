/* The classic device manager: the table of remote devices and their links,
 * incoming and outgoing link set-up and tear-down, the remote information
 * chain, inquiry, pairing and bonding (secure simple pairing and PIN), the
 * security gate L2CAP asks before a channel opens, and SCO links. */
#ifndef BT_MGR_H
#define BT_MGR_H

#include "bt_device_db.h"
#include "bt_host_kernel.h"

OSI_EXTERN_C_BEGIN

#define ACL_STATE_NOT_CONNECTED 0
#define ACL_STATE_CONNECTED 1
#define ACL_STATE_IDLE 2
#define ACL_STATE_CONNECTING 3
#define ACL_STATE_DISCONNECTING 4
#define ACL_STATE_INCOMING 6

#define SCO_STATE_UP 1
#define SCO_STATE_NONE 2

#define MGR_AUTH_NONE 1
#define MGR_AUTH_DONE 2

#define MGR_ACCESS_NONE 0
#define MGR_ACCESS_AUTH_PENDING 2
#define MGR_ACCESS_AUTH_FAILED 3
#define MGR_ACCESS_ENC_PENDING 4

#define MGR_BOND_NONE 1
#define MGR_BOND_AUTHENTICATING 2
#define MGR_BOND_REQUESTED 3

/* A link's flush or supervision time-out: none asked for, written and
 * waiting for the controller, or in force. */
#define MGR_TIMEOUT_NONE 0
#define MGR_TIMEOUT_PENDING 1
#define MGR_TIMEOUT_SET 2

/* The link's flush time-out is another one than asked for (the value in
 * force is given back). */
#define BT_FLUSHTO_DIFFERS 11

/* Status codes of the security gate and pairing. */
#define BT_DONE 2
#define BT_SECFAIL 5
#define BT_NOT_READY 12
#define BT_AUTHENTICATIONFAIL 15
#define BT_DISALLOWED 19

typedef struct {
    UINT8 role; /* 2 local central, 1 local peripheral */
    UINT8 aclState;
    UINT16 aclHandle;
    UINT8 num_read_pages;
    UINT8 max_pages;
    UINT8 host_features[8];
    UINT8 scoState;
    UINT16 scoHandle;
    UINT16 sco_rx_length;
    UINT8 sniffTimer; /* host timer towards sniff mode, 0 for none */
    UINT8 deviceMode; /* 0 active, 2 sniff, 13 new, 15 sniff asked, 16 exit asked */
    UINT8 authMode;
    UINT8 encryptionMode;
    void *access_Tid;
    UINT8 accessProto; /* 1 L2CAP, 2 RFCOMM */
    UINT8 accessDirect; /* 0 incoming, 1 outgoing */
    UINT8 accessLevel;
    UINT8 accessReqState;
    UINT8 bondingState;
    UINT8 bond_role;
    UINT8 bond_type;
    UINT8 aclFlushTimeoutFlag; /* MGR_TIMEOUT_NONE, _PENDING or _SET */
    UINT16 aclFlushTimeout;    /* ms */
    UINT8 aclLinkSupTimeoutFlag;
    UINT16 aclLinkSupTimeout;    /* ms, the controller's */
    UINT16 aclLinkSupTimeoutNew; /* ms, asked for, not yet confirmed */
    void *l2_connect_Tid; /* the L2CAP link waiting for this ACL link */
    UINT8 aclDisconnectReason;
    UINT8 link_type;
    UINT8 security_want_keytype;
    UINT8 host_features_known; /* the peer's host features (page 1) came */
    UINT8 key_refused; /* this link's pairing gave a key too weak to replace the bond: it stays unauthenticated */
} bt_stack_connection_t;

/* A remote device: its stored record first (the part the device database
 * keeps), then the link. */
typedef struct {
    bt_stack_device_info_t dev;
    bt_stack_connection_t acl;
} bt_conn_t;

/* One inquiry response. */
typedef struct {
    UINT8 addr[6];
    UINT8 device_type; /* the event code it came in */
    UINT32 cod;
    UINT8 page_scan_repetition_mode;
    UINT8 page_scan_mode;
    UINT16 clock_offset;
    int8_t rssi;
    UINT8 name_len;
    char name[33];
    UINT8 oob_c[16];
    UINT8 oob_r[16];
} bt_stack_inquiry_info_t;

typedef struct {
    /* 0 accepts an incoming link. */
    int (*connection_request_cb)(bt_conn_t *p_conn);
    void (*connection_complete_cb)(bt_conn_t *p_conn, UINT8 status);
    void (*acl_disconnection_cb)(bt_conn_t *p_conn, UINT8 reason, UINT16 handle);
    void (*remote_name_cb)(bt_conn_t *p_conn);
    void (*inquiry_result_cb)(const bt_stack_inquiry_info_t *info);
    void (*inquiry_complete_cb)(UINT8 status);
    void (*bonding_complete_cb)(bt_conn_t *p_conn, UINT8 status);
    void (*user_confirm_cb)(bt_conn_t *p_conn, UINT32 value);
    /* 0 with the value answers the peer's passkey request. */
    int (*user_passkey_cb)(bt_conn_t *p_conn, UINT32 *value);
    void (*pin_request_cb)(bt_conn_t *p_conn);
    void (*sco_connection_complete_cb)(bt_conn_t *p_conn, UINT8 status);
    void (*sco_disconnection_cb)(bt_conn_t *p_conn, UINT8 reason, UINT16 handle);
    void (*mode_change_cb)(bt_conn_t *p_conn, UINT8 mode);
    void (*role_change_cb)(bt_conn_t *p_conn, UINT8 role, UINT8 status);
    void (*link_timeout_changed_cb)(bt_conn_t *p_conn, UINT16 timeout);
    void (*function_error_cb)(UINT16 opcode, UINT8 status);
} bt_mgr_callbacks_t;

/* The access confirmation (message 4100) to the requester's module. */
typedef struct {
    UINT32 handle;
    UINT8 direction;
    int status;
} mgr_access_cnf_t;

/* Sniff mode: an idle ACL link goes to sniff `sniff_timeout` tenths after
 * its last traffic; traffic refreshes the timer; a link in sniff is taken
 * out of it on request. */
#define MGR_MODE_ACTIVE 0
#define MGR_MODE_SNIFF 2
#define MGR_MODE_SNIFF_ASKED 15
#define MGR_MODE_EXIT_ASKED 16
/* 2 while the link is in sniff or asked for it, else 0 (timer armed). */
int bt_stack_start_sniff_timer(bt_conn_t *p_conn);
int bt_stack_update_sniff_timer(bt_conn_t *p_conn);
/* Asks the controller for sniff mode. */
int bt_stack_sniff_timeout(bt_conn_t *p_conn);
/* Asks the controller to leave sniff mode (when the link is not active). */
int bt_stack_exit_sniff(bt_conn_t *p_conn);

void bt_mgr_set_callbacks(const bt_mgr_callbacks_t *cbs);
/* A profile's hook called when a peer's ACL link goes down (before the
 * link-down callbacks), to forget what it learnt of the peer; at most 4. */
int bt_mgr_add_link_down_listener(void (*listener)(bt_conn_t *p_conn));
void bt_mgr_init(void);
/* Decodes one HCI event (after the transport's bookkeeping). */
void bt_mgr_handle_event(const hci_data_t *event);
bt_conn_t *bt_stack_find_conn_by_addr(const UINT8 *addr);
bt_conn_t *bt_stack_find_conn_by_handle(UINT16 handle);
/* The record of an address: the one there is, a new one, or (list full) one
 * whose link is gone; NULL when every record holds a live link. */
bt_conn_t *bt_stack_conn_alloc(const UINT8 *bdaddr);
/* The device list (max_device_list entries, NULL where free). */
bt_conn_t **bt_stack_get_dev_list(void);
/* The stored bonds become records (links down) at the list's next places. */
void bt_stack_load_storage(void);
/* 3 (pending) when a Create Connection went out, 0 when the link is up,
 * 11 without a record, 13 while connecting or disconnecting. */
int bt_stack_create_acl(const UINT8 *bdaddr, void *l2cap_link);
int bt_stack_disconnect(UINT16 handle, UINT8 reason);
/* The automatic flush time-out (ms) of an ACL link, shared by its channels:
 * 0 when it is (or is being) set to that value or the request is 0;
 * BT_FLUSHTO_DIFFERS with *timeout set to the one in force when another is;
 * 4 for no ACL link or a value of 1280-65534 ms (beyond the controller's
 * range). 0xFFFF (no flush) needs no command. */
int bt_stack_update_flush_timeout(UINT16 handle, UINT16 *timeout);
/* The supervision time-out (ms, at most 0x9FFF) of a link; once one was
 * asked for, only a shorter one is taken (4 otherwise). The build or send
 * result. */
int bt_stack_set_link_timeout(bt_conn_t *p_conn, UINT16 timeout_ms);
int bt_stack_write_scan_enable(UINT8 scan);

/* Inquiry over the general (0x9E8B33) or another access code; results come
 * through inquiry_result_cb, the end through inquiry_complete_cb. */
int bt_stack_inquiry(UINT32 lap, UINT8 timeout, UINT8 num_rsp);
int bt_stack_inquiry_cancel(void);

/* Pairing with a connected device: 4 without a link, 2 when bonded. */
int bt_stack_bonding(const UINT8 *addr);
/* Forgets the link key: 0, 2 when there was no bond, 4 without a record. */
int bt_stack_delete_bonding(const UINT8 *addr);
/* Forgets every link key in the device list: the number forgotten. */
int bt_stack_delete_all_bondings(void);
/* The user's answer to a numeric comparison: 1 accepts. */
int bt_stack_numeric_compare_display_result(UINT8 result, const UINT8 *addr);
int bt_stack_pin_response(bt_conn_t *p_conn, UINT8 pin_supplied, const UINT8 *pin_code, UINT8 pin_len);

/* The security gate. A service's level: 0 none, 1-2 an (unauthenticated or
 * better) link key and encryption, 3 an authenticated key, 255 refused. */
int bt_stack_register_service_securitylevel(UINT8 protocolId, UINT16 channelId, UINT8 securityLevel);
/* 0 granted, 3 pending (message 4100 brings the answer), 7 device unknown,
 * 10 link not up, 13 a request already pending, 19 refused. */
int bt_stack_incoming_access_request(UINT8 protocolId, UINT16 channelId, const UINT8 *address, void *cbHandle);
int bt_stack_outgoing_access_request(UINT8 protocolId, UINT16 channelId, const UINT8 *address, void *cbHandle);
/* True when the key type counts as authenticated (MITM-protected). */
BOOL bt_stack_key_is_authenticated(UINT8 key_type);

/* SCO: an audio link on a connected device (2 when one is up). */
int bt_stack_create_sco_connection(bt_conn_t *p_conn);
int bt_stack_disconnection_sco(bt_conn_t *p_conn, UINT8 reason);

OSI_EXTERN_C_END

#endif
