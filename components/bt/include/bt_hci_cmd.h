/* HCI commands: one table-driven encoder and the builders over it. A built
 * command is a host buffer of type 1 holding opcode (little-endian),
 * parameter length and parameters, without the H4 indicator. Builders return
 * 0, 4 (BT_INVALIDPARAM) or 7 (BT_NORESOURCES) and leave nothing allocated
 * on failure. */
#ifndef BT_HCI_CMD_H
#define BT_HCI_CMD_H

#include "bt_host_kernel.h"

OSI_EXTERN_C_BEGIN

/* Arguments in table order: widths 1..4 by value (as a word), wider fields
 * by pointer. */
int hci_generate_command(hci_data_t **cmd, UINT16 opcode, ...);
/* The parameter widths of an opcode: the count, or -1 when unknown. */
int hci_command_param_widths(UINT16 opcode, UINT8 *widths, int max);

int hci_inquiry(hci_data_t **cmd, UINT32 lap, UINT8 inquiryLength, UINT8 numResponses);
int hci_inquiry_cancel(hci_data_t **cmd);
int hci_create_connection(hci_data_t **cmd, const UINT8 *bdaddr, UINT16 packetType, UINT8 pageScanRepet,
                          UINT8 pageScanMode, UINT16 clockOffset, UINT8 role);
int hci_disconnect(hci_data_t **cmd, UINT16 handle, UINT8 reason);
int hci_accept_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 role);
int hci_reject_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 reason);
int hci_linkkey_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, const UINT8 *linkKey);
int hci_linkkey_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr);
int hci_pincode_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 pinCodeLen, const UINT8 *pincode);
int hci_pincode_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr);
int hci_authentication_requested(hci_data_t **cmd, UINT16 handle);
int hci_set_connection_encryption(hci_data_t **cmd, UINT16 handle, UINT8 encrypt);
int hci_remote_name_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 pageScanRepet, UINT8 pageScanMode,
                            UINT16 clockOffset);
int hci_read_remote_supported_features(hci_data_t **cmd, UINT16 handle);
int hci_read_remote_version_information(hci_data_t **cmd, UINT16 handle);
int hci_io_capability_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 IOCapability,
                                    UINT8 OOBDataPresent, UINT8 AuthenticationRequirements);
int hci_user_confirmation_request_reply(hci_data_t **cmd, const UINT8 *bdaddr);
int hci_user_confirmation_request_negativereply(hci_data_t **cmd, const UINT8 *bdaddr);
int hci_io_capability_request_negative_reply(hci_data_t **cmd, const UINT8 *address, UINT8 reason);
int hci_sniff_mode(hci_data_t **cmd, UINT16 handle, UINT16 maxInterval, UINT16 minInterval, UINT16 sniffAttempt,
                   UINT16 sniffTimeout);
int hci_exit_sniff_mode(hci_data_t **cmd, UINT16 handle);
int hci_role_discovery(hci_data_t **cmd, UINT16 handle);
int hci_switch_role(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 role);
int hci_write_linkpolicy_settings(hci_data_t **cmd, UINT16 handle, UINT16 settings);
int hci_set_event_mask(hci_data_t **cmd, const UINT8 *mask);
int hci_reset(hci_data_t **cmd);
int hci_delete_stored_link_key(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 deleteFlag);
int hci_change_local_name(hci_data_t **cmd, const UINT8 *name);
int hci_read_local_name(hci_data_t **cmd);
int hci_write_scan_enable(hci_data_t **cmd, UINT8 newScanEnable);
int hci_write_pagescan_activity(hci_data_t **cmd, UINT16 interval, UINT16 window);
int hci_write_inquiry_scan_activity(hci_data_t **cmd, UINT16 interval, UINT16 window);
int hci_write_class_ofdevice(hci_data_t **cmd, UINT32 cod);
int hci_write_voice_setting(hci_data_t **cmd, UINT16 voiceSetting);
int hci_write_automatic_flush_timeout(hci_data_t **cmd, UINT16 handle, UINT16 timeout);
int hci_write_linksupervision_timeout(hci_data_t **cmd, UINT16 handle, UINT16 timeout);
int hci_write_currentiaclap(hci_data_t **cmd, UINT8 numLap, const UINT32 *lap);
int hci_write_inquiry_scan_type(hci_data_t **cmd, UINT8 ScanType);
int hci_write_inquiry_mode(hci_data_t **cmd, UINT8 inquiryMode);
int hci_write_pagescan_type(hci_data_t **cmd, UINT8 PageScanType);
int hci_write_extended_inquiry_response(hci_data_t **cmd, UINT8 FEC_Required, const UINT8 *EXInquiryRsp);
int hci_refresh_encryptionkey(hci_data_t **cmd, UINT16 handle);
int hci_write_simple_pairing_mode(hci_data_t **cmd, UINT8 SimpleMode);
int hci_write_default_erroneous_data_reporting(hci_data_t **cmd, UINT8 ErroneousDataReporting);
int hci_write_le_host_supported(hci_data_t **cmd, UINT8 le_support, UINT8 le_simu);
int hci_read_local_version_information(hci_data_t **cmd);
int hci_read_local_supported_features(hci_data_t **cmd);
int hci_read_buffer_size(hci_data_t **cmd);
int hci_read_bd_address(hci_data_t **cmd);
int hci_read_rssi(hci_data_t **cmd, UINT16 handle);
int hci_enable_dut(hci_data_t **cmd);
int hci_calibclock(hci_data_t **cmd);
int hci_le_set_event_mask(hci_data_t **cmd, const UINT8 *eventMask);
int hci_le_read_buffer_size(hci_data_t **cmd);
int hci_le_read_local_supported_features(hci_data_t **cmd);
int hci_le_set_random_address(hci_data_t **cmd, const UINT8 *address);
int hci_le_read_white_list_size(hci_data_t **cmd);
int hci_le_set_advertise_enable(hci_data_t **cmd, UINT8 enable);
int hci_le_set_scan_enable(hci_data_t **cmd, UINT8 scanEn, UINT8 filterEn);
int hci_le_create_connection(hci_data_t **cmd, UINT16 interval, UINT16 window, UINT8 filter, UINT8 peerAddr_type,
                             const UINT8 *peer_address, UINT8 ownAddr_type, UINT16 interval_min, UINT16 interval_max,
                             UINT16 latency, UINT16 timeout, UINT16 len_min, UINT16 len_max);
int hci_tmlx_set_profile(hci_data_t **cmd, const UINT8 *addr, UINT16 profile_type, UINT16 profile_enable);

OSI_EXTERN_C_END

#endif
