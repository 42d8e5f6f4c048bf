/* The controller: bring-up and shutdown over the WCN block, and the H4 link
 * (one packet-type byte in front of each HCI packet) over the WCN serial
 * channel. */
#ifndef BT_H4_LINK_H
#define BT_H4_LINK_H

#include "bt_osi.h"

OSI_EXTERN_C_BEGIN

#define BT_H4_RX_PACKET_SIZE 1032

/* The H4 receive parser: stage 0 type byte, 1 header, 2 payload. */
typedef struct {
    UINT8 rx_packet[BT_H4_RX_PACKET_SIZE];
    UINT32 rx_size;
    UINT32 rx_len;
    UINT8 rx_stage;
} bt_h4_parser_t;

/* Called with a complete packet (type byte first) and its length. */
typedef void (*bt_h4_deliver_t)(void *ctx, const UINT8 *packet, UINT32 length);

void bt_h4_parser_reset(bt_h4_parser_t *p);
/* Consumes all `len` bytes; complete packets go to `deliver`. Unknown type
 * bytes are skipped, oversized packets dropped. */
void bt_h4_parser_feed(bt_h4_parser_t *p, const UINT8 *data, UINT32 len, bt_h4_deliver_t deliver, void *ctx);

BOOL bt_chip_startup(void);

/* The parameter block the loader writes at byte 512 of the controller's code
 * memory. */
#define BT_PSKEY_BLOCK_SIZE 276
#define BT_PSKEY_BLOCK_OFFSET 512
/* Builds the block from the stored controller parameters (the
 * bt_pskey_nv_info_t of NV item 442), the local public address, the chip's
 * revision and the application's BR, EDR and LE power values (0: the
 * stored ones; `power` may be NULL). */
void bt_build_pskey_block(const void *nv, const UINT8 *addr, UINT32 chip_revision, const UINT32 power[3],
                          UINT8 *block);
/* The application's BR, EDR and LE transmit power values (type 0, 1, 2; 0:
 * the stored one) for the block, named at start-up by the open API's
 * Bluetooth family. Without it (NULL) every value is 0. */
typedef uint16_t (*bt_power_value_reader_t)(uint8_t type);
void bt_set_power_value_reader(bt_power_value_reader_t reader);
/* The controller's firmware image (constant data) and its size. */
#define BT_CONTROLLER_IMAGE_SIZE 1260
extern const UINT8 *const psram_midi;
/* Loads the controller: the marker word, the image after it, the link, and
 * the parameter block (none when item 442 cannot be read). */
void prvBTLoad(UINT32 boot_addr);
/* The production RF-test load: as prvBTLoad, with the factory address
 * (item 401) in the block, the sleep flags cleared, no advertising limit
 * and no application power values; no block when item 401 or 442 cannot
 * be read. */
void npi_prvBTLoad(UINT32 boot_addr);
/* The loader bt_chip_startup runs: the RF-test one after
 * npi_btLoad_register, the normal one again after npi_btLoad_deregister. */
void npi_btLoad_register(void);
void npi_btLoad_deregister(void);
/* Points the packet trace at its record buffer (1051 bytes) and zeroes it;
 * the Bluetooth start calls it once the device database is loaded. Until
 * then no packet is traced. */
void hci_trace_init(void);
/* One packet into the diagnostic trace (direction 0 to the controller, 1
 * from it), when the stored trace switch is on. */
void HCI_TRACE_RecordWireSharkLog(UINT8 type, UINT8 direction, const UINT8 *p_buf, UINT32 len);
void bt_chip_shutdown(void);
/* Sleep and wake. The controller announces its sleep (in 32 kHz ticks)
 * through the modem IPC and is woken by any write; its wake-up interrupt
 * (prvWCNHandler) marks it awake. */
/* True when the controller sleeps with at least 230 ticks left. */
BOOL bt_chip_enter_sleep_check(void);
/* -1 while awake, else the ticks left minus 10. */
int32_t btDeepSleepTime(void);
void bt_sleep_time_clear(void);
/* Keeps the WCN block up (its resource requested). */
void bt_disable_deep_sleep(void);
/* True while the Bluetooth application is stopped (the controller off);
 * the trace output asks it before switching its pushing. */
BOOL bt_chip_poweroff(void);
/* The callback for a controller assertion (NULL ignored). */
void prvSetAssertHandle(void (*handle)(void));
/* The modem IPC's calls: the controller asserted; it goes to sleep. */
void bt_riscv_assert_handler(void);
void bt_sleep_callback(UINT32 sleeptime);
void prvWCNHandler(void *ctx);
/* The HAL sender: commands and ACL data only. Returns 0 when sent. */
int bt_data_send(UINT8 type, const UINT8 *p_buf, UINT16 length);
void bt_send_data_event(UINT8 type, UINT8 *data, UINT16 length);
int bt_vendor_cmd_for_power_on(vendor_cmd_t **list);
int bt_vendor_cmd_for_power_off(vendor_cmd_t **list);
/* The platform's HAL table (send and the vendor lists). */
const bt_stack_hal_interface_t *bt_port_hal_interface(void);

BOOL UartDrv_Start(void);
void UartDrv_Stop(void);
void UartDrv_Rx(void);
void UartDrv_Configure(UINT32 baudrate);
int UART_Write(const UINT8 *buffer, UINT32 length);
BOOL UART_GetControllerBqbMode(void);

OSI_EXTERN_C_END

#endif
