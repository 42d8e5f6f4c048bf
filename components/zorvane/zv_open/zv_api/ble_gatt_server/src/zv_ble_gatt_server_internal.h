/* What the GATT server's description and its stack callbacks share. */
#ifndef ZV_BLE_GATT_SERVER_INTERNAL_H
#define ZV_BLE_GATT_SERVER_INTERNAL_H

#include "zv_ble_gatt_server.h"

namespace zvgatts {

/* The write and read callbacks of every application attribute. */
int attributeWritten(ble_conn_t *c, att_list_t *node);
int attributeRead(ble_conn_t *c, att_list_t *node);
/* The write callback of the base table's Service Changed configuration. */
int serviceChangedConfigured(ble_conn_t *c, att_list_t *node);
/* The stack callback tables of the server role. */
const ble_stack_callbacks_t *callbacks();
/* Frees the handle list and the connection list. */
void freeLists();
/* The thread the role posts to (NULL when released). */
extern zv_task_t thread;

} // namespace zvgatts

#endif
