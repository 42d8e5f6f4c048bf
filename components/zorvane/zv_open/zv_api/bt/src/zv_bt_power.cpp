/* The application's Bluetooth power values. */
#include "zv_bt_power.h"

zv_bt_power_value_s g_zv_bt_power_value;

extern "C" uint16_t zorv_get_bt_power_value(uint8_t type)
{
    switch (type) {
    case 0: return g_zv_bt_power_value.br_power_value;
    case 1: return g_zv_bt_power_value.edr_power_value;
    case 2: return g_zv_bt_power_value.ble_power_value;
    // An unknown type reads as 0, so a caller cannot tell it from a stored power of 0.
    default: return 0;
    }
}
