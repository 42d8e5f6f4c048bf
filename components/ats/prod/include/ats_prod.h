/* Production, factory and device-data commands, and the Bluetooth name and
 * iBeacon records they share with the open API's Bluetooth layer.
 *
 * Writes of device identity and factory data need `zorv_production_mode`,
 * which only a production boot (calibration, calibration-post, board test)
 * turns on: AT+ZPROD=1 is refused in any other boot. */
#ifndef ATS_PROD_H
#define ATS_PROD_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

#define ZORV_WIFI_MAC_FILE "/factory/zwifimac.bin"
#define ZORV_BT_ADDR_FILE "/factory/zbtaddr.bin"
#define ZORV_AUTHCODE_FILE "/factory/zauthcode.bin"
#define ZORV_BTBLE_NAME_FILE "/config/btble_name.nv"
#define ZORV_BLE_IBEACON_FILE "/config/ble_ibeacon.nv"

#define ZORV_WIFI_MAC_SIZE 18
#define ZORV_BT_ADDR_SIZE 13
#define ZORV_AUTHCODE_LEN 108
#define ZORV_BT_NAME_SIZE 23

/* Code types of the Bluetooth name. */
#define ZORV_BT_BLE_CODE_UTF8 0
#define ZORV_BT_BLE_CODE_GBK 1
/* zorv_bt_ble_get_localname: give a GBK name back in GBK. */
#define ZORV_BT_BLE_NEDD_TRANSTER 1

typedef enum {
    ZORV_CODE_CP936_UTF8 = 0,
    ZORV_CODE_UTF8_CP936 = 1,
} zorv_code_type_e;

typedef struct zv_bt_ble_local_name_s {
    char name[ZORV_BT_NAME_SIZE];
    uint8_t code_type;
} zv_bt_ble_local_name_s;
OSI_STATIC_ASSERT(sizeof(zv_bt_ble_local_name_s) == 24, "Bluetooth name record is 24 bytes");

typedef struct zv_ble_ibeacon_cfg_s {
    uint8_t uuid_l[16];
    uint16_t major;
    uint16_t minor;
} zv_ble_ibeacon_cfg_s;
OSI_STATIC_ASSERT(sizeof(zv_ble_ibeacon_cfg_s) == 20, "iBeacon record is 20 bytes");

extern zv_bt_ble_local_name_s zv_bt_ble_local_name;
extern zv_ble_ibeacon_cfg_s zv_ble_ibeacon_cfg;

/* True when `length` is even and every pair is a hexadecimal byte. */
bool zorv_convert_string_to_hex(const char *str, unsigned length, uint8_t *hex);
/* GBK <-> UTF-8; *to_size: room in, converted length out (the terminator
 * is written after it and must fit too). */
bool zorv_code_transfer(const char *from, int from_size, char *to, int *to_size, int type);
bool zorv_bt_ble_set_localname(const zv_bt_ble_local_name_s *local_name);
bool zorv_bt_ble_get_localname(zv_bt_ble_local_name_s *local_name, int type);
bool zorv_ble_write_ibeacon_cfg(const zv_ble_ibeacon_cfg_s *cfg);
bool zorv_ble_read_ibeacon_cfg(zv_ble_ibeacon_cfg_s *cfg);

void zorv_exec_zprod_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zwsetmac_cmd(zv_at_cmd_t *cmd);
void zorv_exec_ebtaddr_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zauthcode_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zcustnvm_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zfaccustnvm_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zbtname_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zbtleibeacfg_cmd(zv_at_cmd_t *cmd);
void zorv_exec_ztemp_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zadc_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zuestat_cmd(zv_at_cmd_t *cmd);
void zorv_exec_ztestdemo_cmd(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
