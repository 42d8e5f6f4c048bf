/* What the GATT client's procedures and its response path share. */
#ifndef ZV_BLE_GATT_CLIENT_INTERNAL_H
#define ZV_BLE_GATT_CLIENT_INTERNAL_H

#include "zv_ble_gatt_client.h"

namespace zvgattc {

/* The stack callback tables of the client role. */
const ble_stack_callbacks_t *callbacks();
/* A read by UUID with the stored UUID over start..end. */
int readByUuid(uint16_t start, uint16_t end);
/* Posts to the client's thread without waiting; false (logged) when it
 * cannot, and the caller frees what param2 points at. */
bool post(uint32_t id, uint32_t param2, uint32_t param3);

} // namespace zvgattc

#endif
