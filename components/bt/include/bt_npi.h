/* The production RF-test interface of the host stack: device-under-test
 * mode, the controller's non-signalling transmit and receive tests of
 * BR/EDR and LE with their counters, the standard LE receiver and
 * transmitter tests, transmit power, receive gain and RF path. Each
 * operation builds one HCI command (standard or vendor, OGF 0x3F) and hands
 * it to the transport; its Command Complete reaches the matching callback
 * on the Bluetooth Task. */
#ifndef BT_NPI_H
#define BT_NPI_H

#include "bt_host_kernel.h"
#include "bt_osi.h"

OSI_EXTERN_C_BEGIN

/* Results, in slot order; an empty slot drops its result. */
typedef struct {
    void (*dut_mode_configure_callback)(UINT8 enable, UINT8 status);
    void (*dut_set_txpwr_callback)(UINT8 status);
    void (*dut_set_rxgain_callback)(UINT8 status);
    void (*set_nonsing_tx_test_mode_callback)(UINT8 start, UINT8 status);
    void (*set_nonsing_rx_test_mode_callback)(UINT8 start, UINT8 status);
    /* status, total packets, error packets, total bits, error bits, RSSI byte */
    void (*get_nonsing_rx_data_callback)(UINT8 status, UINT32 rx_total_pkts, UINT32 rx_error_pkts,
                                         UINT32 rx_total_bits, UINT32 rx_error_bits, UINT8 rssi);
    void (*get_nonsing_le_rx_data_callback)(UINT8 status, UINT32 rx_total_pkts, UINT32 rx_error_pkts,
                                            UINT32 rx_total_bits, UINT32 rx_error_bits, UINT8 rssi);
    void (*le_receiver_test_v1_callback)(UINT8 status);
    void (*le_receiver_test_v2_callback)(UINT8 status);
    void (*le_receiver_test_v3_callback)(UINT8 status);
    void (*le_transmitter_test_v1_callback)(UINT8 status);
    void (*le_transmitter_test_v2_callback)(UINT8 status);
    void (*le_transmitter_test_v3_callback)(UINT8 status);
    void (*le_transmitter_test_v4_callback)(UINT8 status);
    void (*le_test_end_callback)(UINT8 status);
    void (*set_rf_path_callback)(UINT8 status);
    void (*get_rf_path_callback)(UINT8 status, UINT8 path);
} btnpi_callbacks_t;

/* The operations, in slot order. Each returns the transport's result
 * (BT_FAIL when the command cannot be built). */
typedef struct {
    int (*init)(const btnpi_callbacks_t *callbacks);
    int (*dut_mode_configure)(UINT8 enable);
    int (*dut_set_txpwr)(UINT8 txpwr_type, UINT16 value);
    int (*dut_set_rxgain)(UINT8 value);
    int (*set_nonsing_tx_test_mode)(UINT16 enable, UINT16 le, UINT16 pattern, UINT16 channel, UINT16 pac_type,
                                    UINT16 pac_len, UINT16 power_type, UINT16 power_value, UINT16 pac_cnt);
    int (*set_nonsing_rx_test_mode)(UINT16 enable, UINT16 le, UINT16 pattern, UINT16 channel, UINT16 pac_type,
                                    UINT16 rx_gain, const UINT8 *addr);
    int (*get_nonsing_rx_data)(void);
    int (*get_nonsing_le_rx_data)(void);
    int (*le_receiver_test_v1)(UINT8 channel);
    int (*le_receiver_test_v2)(UINT8 channel, UINT8 phy, UINT8 modulation_index);
    int (*le_receiver_test_v3)(UINT8 channel, UINT8 phy, UINT8 modulation_index, UINT8 cte_len, UINT8 cte_type,
                               UINT8 slot_durations, UINT8 switch_pattern_len, const UINT8 *antenna_ids);
    int (*le_transmitter_test_v1)(UINT8 channel, UINT8 length, UINT8 payload);
    int (*le_transmitter_test_v2)(UINT8 channel, UINT8 length, UINT8 payload, UINT8 phy);
    int (*le_transmitter_test_v3)(UINT8 channel, UINT8 length, UINT8 payload, UINT8 phy, UINT8 cte_len,
                                  UINT8 cte_type, UINT8 switch_pattern_len, const UINT8 *antenna_ids);
    int (*le_transmitter_test_v4)(UINT8 channel, UINT8 length, UINT8 payload, UINT8 phy, UINT8 cte_len,
                                  UINT8 cte_type, UINT8 switch_pattern_len, const UINT8 *antenna_ids,
                                  int8_t power_level);
    int (*le_test_end)(void);
    int (*set_rf_path)(UINT8 path);
    int (*get_rf_path)(void);
    int (*dut_test_enable)(void);
} btnpi_interface_t;

const btnpi_interface_t *get_btnpi_interface(void);

/* Builds an HCI command of len + 3 bytes (opcode, length, parameters). */
int npi_generate_command(hci_data_t **cmd, UINT16 opcode, const UINT8 *para, UINT8 len);
/* Builds and transmits it with `cb` for its Command Complete. */
int btnpi_send_hci_cmd(UINT16 opcode, const UINT8 *para, UINT8 len, void (*cb)(const hci_data_t *event));

OSI_EXTERN_C_END

#endif
