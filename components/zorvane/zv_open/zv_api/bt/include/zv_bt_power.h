/* The open API's Bluetooth power values: the application's BR, EDR and LE
 * transmit power entries, which the controller loader writes over the
 * stored ones when they are non-zero. */
#ifndef ZV_BT_POWER_H
#define ZV_BT_POWER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t br_power_value;
    uint16_t edr_power_value;
    uint16_t ble_power_value;
} zv_bt_power_value_s;

/* No operation sets them: they stay 0 (the stored values stand). */
extern zv_bt_power_value_s g_zv_bt_power_value;

/* The value for type 0 (BR), 1 (EDR) or 2 (LE); 0 for any other type. */
uint16_t zorv_get_bt_power_value(uint8_t type);

#ifdef __cplusplus
}
#endif

#endif
