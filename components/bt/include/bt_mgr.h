/* The classic device manager: the table of remote devices and their ACL
 * links, incoming and outgoing link set-up and tear-down, and the remote
 * name. */
#ifndef BT_MGR_H
#define BT_MGR_H

#include "bt_host_kernel.h"

OSI_EXTERN_C_BEGIN

#define ACL_STATE_NOT_CONNECTED 0
#define ACL_STATE_CONNECTED 1
#define ACL_STATE_IDLE 2
#define ACL_STATE_CONNECTING 3
#define ACL_STATE_DISCONNECTING 4
#define ACL_STATE_INCOMING 6

typedef struct {
    UINT8 addr[6];
    char name[32];
    UINT8 name_len;
    UINT32 cod;
    struct {
        UINT8 role; /* 2 local central, 1 local peripheral */
        UINT8 aclState;
        UINT16 aclHandle;
        UINT8 link_type;
        UINT8 aclDisconnectReason;
    } acl;
    void *l2_connect_Tid;
} bt_conn_t;

typedef struct {
    /* 0 accepts an incoming link. */
    int (*connection_request_cb)(bt_conn_t *p_conn);
    void (*connection_complete_cb)(bt_conn_t *p_conn, UINT8 status);
    void (*acl_disconnection_cb)(bt_conn_t *p_conn, UINT8 reason, UINT16 handle);
    void (*remote_name_cb)(bt_conn_t *p_conn);
} bt_mgr_callbacks_t;

void bt_mgr_set_callbacks(const bt_mgr_callbacks_t *cbs);
void bt_mgr_init(void);
/* Decodes one HCI event (after the transport's bookkeeping). */
void bt_mgr_handle_event(const hci_data_t *event);
bt_conn_t *bt_stack_find_conn_by_addr(const UINT8 *addr);
bt_conn_t *bt_stack_find_conn_by_handle(UINT16 handle);
/* 3 (pending) when a Create Connection went out, 0 when the link is up,
 * 11 without a record, 13 while connecting or disconnecting. */
int bt_stack_create_acl(const UINT8 *bdaddr, void *l2cap_link);
int bt_stack_disconnect(UINT16 handle, UINT8 reason);
int bt_stack_write_scan_enable(UINT8 scan);

OSI_EXTERN_C_END

#endif
