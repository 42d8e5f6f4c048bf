/* The open classic Bluetooth API: local name and address, scan mode,
 * inquiry with a same-device filter, bonding and bond removal, and the
 * stack callbacks that report them (events 8 to 11) and drive the ACL
 * connection that the profiles start. */
#ifndef ZV_BT_CLASSIC_H
#define ZV_BT_CLASSIC_H

#include "zv_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZV_BT_NONE_ENABLE = 0,
    ZV_BT_INQUIRY_ENABLE = 1,
    ZV_BT_PAGE_ENABLE = 2,
    ZV_BT_PAGE_AND_INQUIRY_ENABLE = 3,
} zv_bt_visible_mode_e;

typedef enum {
    ZV_BT_SERVICE_NONE = 0,
    ZV_BT_SERVICE_ALL = 15,
} zv_bt_inquiry_type_e;

typedef enum {
    ZV_BT_BLE_NAME_CODE_UTF8 = 0,
    ZV_BT_BLE_NAME_CODE_GBK = 1,
} zv_bt_ble_name_code_type_e;

typedef struct {
    uint8_t scanmode;
} zorv_bt_ctx_t;

/* The same-device table of an inquiry: 255 slots. */
#define ZV_BT_SCAN_TABLE_SLOTS 255

/* The peer of the connection an API call is setting up. */
extern zv_bt_addr_s zorv_peer_addr;
extern zorv_bt_ctx_t zorv_bt_ctx;

int32_t zv_classic_bt_set_scanmode(uint8_t scanmode);
int32_t zv_classic_bt_get_scanmode(uint8_t *scanmode);
/* Sets the name in the stack only (not stored); `name` is the 24-byte
 * name record's text. */
int zv_bt_ble_set_localname_protocol(const char *name);
/* The name record {name, code type} of the name store ("/config/btble_name.nv"). */
struct zv_bt_ble_local_name_s;
int32_t zv_bt_ble_set_localname(const struct zv_bt_ble_local_name_s *name);
int32_t zv_bt_ble_get_localname(struct zv_bt_ble_local_name_s *name);
/* The factory address (item 401), given most significant byte first; only
 * while Bluetooth is off, effective at the next start. */
int32_t zv_bt_ble_set_addr(zv_bt_addr_s addr);
bool zorv_bt_ble_set_addr_dravik_nv(const uint8_t *addr);
int32_t zv_classic_bt_get_localaddr(zv_bt_addr_s *addr);
int32_t zv_classic_bt_start_inquiry(uint8_t inquiry_type);
int32_t zv_classic_bt_cancel_inquiry(void);
int32_t zv_classic_bt_start_bond(zv_bt_addr_s addr);
int32_t zv_classic_bt_cancel_bond(zv_bt_addr_s addr);
int32_t zv_classic_bt_remove_typical_bond_device(zv_bt_addr_s addr);
int32_t zv_classic_bt_remove_all_bond_device(void);
/* Fills the six classic slots of the callback table the application task
 * hands to the stack (NULL: the application task's own table, handed to the
 * stack again; zv_bt_init does that). */
void zv_bt_inquiry_cb_set(void *callbacks);

/* The profile hooks the classic callbacks call (set by the hands-free and
 * A2DP families when they exist): the ACL link of their role up or down. */
typedef struct {
    void (*hfp_set_acl_state)(void *conn, int up);
    void (*a2dp_avrcp_set_acl_state)(void *conn, int up);
} zv_bt_classic_profile_hooks_t;
extern zv_bt_classic_profile_hooks_t zv_bt_classic_profile_hooks;

#ifdef __cplusplus
}
#endif

#endif
