/* The production RF-test sub-commands of AT+VTBTTEST (BR/EDR) and
 * AT+VTBLETEST (LE): each keeps its test values between commands, enters
 * or leaves test mode and drives the RF-test interface (bt_npi.h). A
 * handler writes one NUL-terminated reply into `rsp` (BT_NPI_RSP_SIZE
 * bytes) and returns 0 (the AT layer adds OK) or 1 (ERROR). */
#ifndef BT_NPI_TEST_H
#define BT_NPI_TEST_H

#include "bt_types.h"

OSI_EXTERN_C_BEGIN

#define BT_NPI_RSP_SIZE 200
#define BT_NPI_MAX_ARGS 20

typedef int (*bt_eut_handler_t)(char **argv, int argc, char *rsp, int *rsp_len);

/* A sub-command row; a row with a null name ends a table. */
typedef struct {
    UINT32 index;
    const char *name;
    bt_eut_handler_t handler;
    const char *help;
} bt_eut_cmd_t;

extern const bt_eut_cmd_t bt_npi_cmds[];
extern const bt_eut_cmd_t ble_npi_cmds[];

typedef enum {
    BT_TESTMODE_NONE = 0,
    BT_TESTMODE_SIG = 1,    /* device under test */
    BT_TESTMODE_NONSIG = 2, /* non-signalling test */
} BT_TEST_MODE_T;

int is_test_mode(void);
int le_is_test_mode(void);
/* Start and stop through the platform's RF-test callbacks: the Bluetooth
 * application task registers them (at_set_platform_callback). */
int npi_bt_enable(void);
int npi_ble_enable(void);
void npi_bt_disable(void);
int bt_dut_test_enable(void);
int ble_dut_test_enable(void);
int bt_npi_enter_eut_mode(void);
int ble_npi_enter_eut_mode(void);
void bt_npi_init(void);
void ble_npi_init(void);

/* The counter read-outs' callbacks (RSSI byte signed, bit 7 the sign). */
void bt_get_nonsing_rx_data_callback(UINT8 status, UINT32 rx_total_pkts, UINT32 rx_error_pkts,
                                     UINT32 rx_total_bits, UINT32 rx_error_bits, UINT8 rssi);
void ble_get_nonsing_rx_data_callback(UINT8 status, UINT32 rx_total_pkts, UINT32 rx_error_pkts,
                                      UINT32 rx_total_bits, UINT32 rx_error_bits, UINT8 rssi);

/* The sub-command `argv[0]` of `table`, or NULL. */
const bt_eut_cmd_t *bt_npi_find_cmd(const bt_eut_cmd_t *table, const char *name);

OSI_EXTERN_C_END

#endif
