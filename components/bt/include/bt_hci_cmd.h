/* HCI commands: one table-driven encoder and the builders over it. A built
 * command is a host buffer of type 1 holding opcode (little-endian),
 * parameter length and parameters, without the H4 indicator. Builders return
 * 0, 4 (BT_INVALIDPARAM) or 7 (BT_NORESOURCES) and leave nothing allocated
 * on failure. */
#ifndef BT_HCI_CMD_H
#define BT_HCI_CMD_H

#include "bt_host_kernel.h"

/* Turns typed arguments into HCI command packets: the opcode selects a row of parameter widths,
   and the encoder lays the arguments out in that order. The encoder is variadic, so the compiler
   cannot check an argument's count or width there; the typed builders give callers that check. A
   finished buffer comes back through cmd and has the type hci_command_transmit takes, so building
   and sending are separate steps. Success means only that the packet was built; the controller's
   verdict arrives later as an event. */
OSI_EXTERN_C_BEGIN

/* Arguments in table order: widths 1..4 by value (as a word), wider fields
 * by pointer. */
int hci_generate_command(hci_data_t **cmd, UINT16 opcode, ...);
/* The parameter widths of an opcode: the count, or -1 when unknown. */
int hci_command_param_widths(UINT16 opcode, UINT8 *widths, int max);

/* The lap is 24 bits wide, so the top byte of the word carries nothing. inquiryLength counts units
   of 1.28 s: 8 gives 10.24 s. numResponses 0 means no limit. */
int hci_inquiry(hci_data_t **cmd, UINT32 lap, UINT8 inquiryLength, UINT8 numResponses);
int hci_inquiry_cancel(hci_data_t **cmd);
/* The maximum period comes before the minimum, and the controller requires maximum > minimum >
   inquiryLength, all in units of 1.28 s. */
int hci_periodic_inquiry_mode(hci_data_t **cmd, UINT16 maxPeriodLength, UINT16 minPeriodLength, UINT32 lap,
                              UINT8 inquiryLength, UINT8 numResponses);
int hci_exit_periodic_inquiry_mode(hci_data_t **cmd);
/* clockOffset only speeds up paging, and the controller uses it only when bit 15 marks it valid.
   The last byte is HCI's role switch permission: 0 keeps this side central, 1 lets the peer ask
   for a switch. */
int hci_create_connection(hci_data_t **cmd, const UINT8 *bdaddr, UINT16 packetType, UINT8 pageScanRepet,
                          UINT8 pageScanMode, UINT16 clockOffset, UINT8 role);
/* The link is still up when this command is acknowledged; the handle stays in use until the
   Disconnection Complete event. */
int hci_disconnect(hci_data_t **cmd, UINT16 handle, UINT8 reason);
/* Here role 0 asks to become central and 1 to stay peripheral, so the byte does not mean the same
   as the last one of hci_create_connection. */
int hci_accept_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 role);
int hci_reject_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 reason);
int hci_linkkey_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, const UINT8 *linkKey);
/* Answers the same event as hci_linkkey_request_reply when no key is stored; the controller then
   goes on to pair afresh. */
int hci_linkkey_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr);
/* HCI's PIN field is 16 bytes whatever the PIN's length; pinCodeLen (1 to 16) tells the controller
   how many of them count. */
int hci_pincode_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 pinCodeLen, const UINT8 *pincode);
int hci_pincode_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr);
/* The EDR bits of packetType work in reverse: a set bit forbids that packet type, while a set
   basic rate bit allows it. */
int hci_change_connection_packet_type(hci_data_t **cmd, UINT16 handle, UINT16 packetType);
int hci_authentication_requested(hci_data_t **cmd, UINT16 handle);
/* The link must be authenticated first, as the encryption key is derived from the link key. */
int hci_set_connection_encryption(hci_data_t **cmd, UINT16 handle, UINT8 encrypt);
int hci_remote_name_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 pageScanRepet, UINT8 pageScanMode,
                            UINT16 clockOffset);
int hci_read_remote_supported_features(hci_data_t **cmd, UINT16 handle);
int hci_read_remote_version_information(hci_data_t **cmd, UINT16 handle);
int hci_read_clock_offset(hci_data_t **cmd, UINT16 handle);
/* Bandwidths are in bytes per second, not bits: 8000 stands for a 64 kbit/s voice stream (8000 *
   8). The handle is that of the existing ACL link; the new synchronous link gets its own. */
int hci_setup_synchronous_connection(hci_data_t **cmd, UINT16 handle, UINT32 TransmitBandwidth,
                                     UINT32 ReceiveBandwidth, UINT16 MaxLatency, UINT16 VoiceSetting,
                                     UINT8 RetransmissionEffort, UINT16 PacketType);
/* Takes the peer's address because the requested link has no handle yet. */
int hci_accept_synchronous_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT32 TransmitBandwidth,
                                              UINT32 ReceiveBandwidth, UINT16 MaxLatency, UINT16 ContentFormat,
                                              UINT8 RetransmissionEffort, UINT16 PacketType);
int hci_io_capability_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 IOCapability,
                                    UINT8 OOBDataPresent, UINT8 AuthenticationRequirements);
int hci_user_confirmation_request_reply(hci_data_t **cmd, const UINT8 *bdaddr);
int hci_user_confirmation_request_negativereply(hci_data_t **cmd, const UINT8 *bdaddr);
/* The passkey is a number from 0 to 999999, not digits in text form. */
int hci_user_passkey_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT32 passkey);
/* C and R: 16 bytes each. */
int hci_remote_oob_data_request_reply(hci_data_t **cmd, const UINT8 *address, const UINT8 *C, const UINT8 *R);
int hci_io_capability_request_negative_reply(hci_data_t **cmd, const UINT8 *address, UINT8 reason);
/* Maximum comes before minimum here too; swapped values still compile. Intervals count 0.625 ms
   slots, so 800 is 500 ms. */
int hci_sniff_mode(hci_data_t **cmd, UINT16 handle, UINT16 maxInterval, UINT16 minInterval, UINT16 sniffAttempt,
                   UINT16 sniffTimeout);
int hci_exit_sniff_mode(hci_data_t **cmd, UINT16 handle);
int hci_role_discovery(hci_data_t **cmd, UINT16 handle);
int hci_switch_role(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 role);
/* The settings are a bit mask of what the link may do; without the sniff bit (4) the controller
   refuses hci_sniff_mode on that link. */
int hci_write_linkpolicy_settings(hci_data_t **cmd, UINT16 handle, UINT16 settings);
int hci_set_event_mask(hci_data_t **cmd, const UINT8 *mask);
/* Drops the links and returns the controller to its defaults, so event masks, scan settings and
   names must be sent again afterwards. */
int hci_reset(hci_data_t **cmd);
/* Concerns keys held in the controller, not the bonds in the device database. With deleteFlag 1
   every key goes and bdaddr is ignored. */
int hci_delete_stored_link_key(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 deleteFlag);
int hci_change_local_name(hci_data_t **cmd, const UINT8 *name);
int hci_read_local_name(hci_data_t **cmd);
/* Bit 0 makes the device discoverable and bit 1 connectable, so 3 is both and 0 neither. */
int hci_write_scan_enable(hci_data_t **cmd, UINT8 newScanEnable);
/* Both values count 0.625 ms slots and the window may not exceed the interval: an interval of 2048
   is 1.28 s. */
int hci_write_pagescan_activity(hci_data_t **cmd, UINT16 interval, UINT16 window);
int hci_write_inquiry_scan_activity(hci_data_t **cmd, UINT16 interval, UINT16 window);
int hci_write_class_ofdevice(hci_data_t **cmd, UINT32 cod);
int hci_write_voice_setting(hci_data_t **cmd, UINT16 voiceSetting);
int hci_write_automatic_flush_timeout(hci_data_t **cmd, UINT16 handle, UINT16 timeout);
/* Counts 0.625 ms slots: 32000 gives 20 s. 0 turns supervision off, and a lost peer is then never
   noticed by timeout. */
int hci_write_linksupervision_timeout(hci_data_t **cmd, UINT16 handle, UINT16 timeout);
/* Each LAP is a word in the array but three bytes in the packet: two LAPs make 1 + 2 * 3 = 7
   parameter bytes. */
int hci_write_currentiaclap(hci_data_t **cmd, UINT8 numLap, const UINT32 *lap);
int hci_write_inquiry_scan_type(hci_data_t **cmd, UINT8 ScanType);
int hci_write_inquiry_mode(hci_data_t **cmd, UINT8 inquiryMode);
int hci_write_pagescan_type(hci_data_t **cmd, UINT8 PageScanType);
/* The response field is a fixed 240 bytes, so with the FEC byte the parameters come to 241. */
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
/* This mask filters only the LE subevents; none arrives unless the LE Meta event is also enabled
   through hci_set_event_mask. */
int hci_le_set_event_mask(hci_data_t **cmd, const UINT8 *eventMask);
/* A reported data length of 0 means that LE has no buffers of its own and shares those counted by
   hci_read_buffer_size. */
int hci_le_read_buffer_size(hci_data_t **cmd);
int hci_le_read_local_supported_features(hci_data_t **cmd);
int hci_le_set_random_address(hci_data_t **cmd, const UINT8 *address);
/* Accepted only while advertising is off, so disable it before changing parameters. Intervals
   count 0.625 ms: 160 is 100 ms. */
int hci_le_set_advertising_parameters(hci_data_t **cmd, UINT16 advMin, UINT16 advMax, UINT8 advType,
                                      UINT8 ownAddrType, UINT8 directAddrType, const UINT8 *directAddr,
                                      UINT8 advChannMap, UINT8 advFilter);
/* The 31-byte data field holds at most the first 31 of `len` bytes (zero
 * after them); `len` is sent as given, for the controller to judge. */
int hci_le_set_advertising_data(hci_data_t **cmd, UINT8 len, const UINT8 *data);
int hci_le_set_scan_response_data(hci_data_t **cmd, UINT8 len, const UINT8 *data);
int hci_le_set_advertise_enable(hci_data_t **cmd, UINT8 enable);
/* Must precede hci_le_set_scan_enable, since the controller rejects it during a scan. The window
   may not exceed the interval. */
int hci_le_set_scan_parameters(hci_data_t **cmd, UINT8 type, UINT16 interval, UINT16 window, UINT8 ownAddrType,
                               UINT8 filter);
int hci_le_set_scan_enable(hci_data_t **cmd, UINT8 scanEn, UINT8 filterEn);
/* The supervision timeout (10 ms units) must exceed (1 + latency) * interval_max * 2. With
   interval_max 40 (50 ms) and latency 4 that is 500 ms, so timeout must be above 50. */
int hci_le_create_connection(hci_data_t **cmd, UINT16 interval, UINT16 window, UINT8 filter, UINT8 peerAddr_type,
                             const UINT8 *peer_address, UINT8 ownAddr_type, UINT16 interval_min, UINT16 interval_max,
                             UINT16 latency, UINT16 timeout, UINT16 len_min, UINT16 len_max);
/* The cancelled attempt still ends with a connection complete event carrying an error status, so
   that event must be awaited before connecting again. */
int hci_le_create_connection_cancel(hci_data_t **cmd);
int hci_le_read_white_list_size(hci_data_t **cmd);
int hci_le_clear_white_list(hci_data_t **cmd);
/* The controller refuses changes to the list while advertising, scanning or connecting uses it. */
int hci_le_add_device_to_white_list(hci_data_t **cmd, UINT8 type, const UINT8 *address);
int hci_le_remove_device_from_white_list(hci_data_t **cmd, UINT8 type, const UINT8 *address);
int hci_le_connection_update(hci_data_t **cmd, UINT16 handle, UINT16 interval_min, UINT16 interval_max,
                             UINT16 latency, UINT16 timeout, UINT16 len_min, UINT16 len_max);
int hci_le_read_remote_used_features(hci_data_t **cmd, UINT16 handle);
/* random_num 8 bytes, long_key 16 bytes. */
int hci_le_start_encryption(hci_data_t **cmd, UINT16 handle, const UINT8 *random_num, UINT16 encry_diver,
                            const UINT8 *long_key);
int hci_le_long_termkey_request_reply(hci_data_t **cmd, UINT16 handle, const UINT8 *long_key);
int hci_le_long_termkey_request_negative_reply(hci_data_t **cmd, UINT16 handle);
int hci_le_remote_connect_parameter_request_reply(hci_data_t **cmd, UINT16 handle, UINT16 interval_min,
                                                  UINT16 interval_max, UINT16 latency, UINT16 timeout,
                                                  UINT16 min_ce_len, UINT16 max_ce_len);
/* tx_time is in microseconds and must suit tx_octets: 251 octets plus 14 of framing at 1 Mbit/s
   take 265 * 8 = 2120. */
int hci_le_set_datalength(hci_data_t **cmd, UINT16 handle, UINT16 tx_octets, UINT16 tx_time);
/* Both keys are 16-byte arrays, peer first; swapping them compiles but leaves the peer's private
   addresses unresolved. */
int hci_le_add_device_to_resolving_list(hci_data_t **cmd, UINT8 PeerIdentityAddrType, const UINT8 *PeerIdentityAddr,
                                        const UINT8 *PeerIrk, const UINT8 *LocalIrk);
int hci_le_remove_device_from_resolving_list(hci_data_t **cmd, UINT8 PeerIdentityAddrType,
                                             const UINT8 *PeerIdentityAddr);
int hci_le_clear_resolving_list(hci_data_t **cmd);
int hci_le_set_address_resolution_enable(hci_data_t **cmd, UINT8 enable);
int hci_le_set_resolvable_private_address_timeout(hci_data_t **cmd, UINT16 timeout);
int hci_le_set_advertising_set_random_address(hci_data_t **cmd, UINT8 Advertising_Handle, const UINT8 *random_addr);
/* The primary intervals come as 3-byte arrays, most significant byte
 * first; they are sent little-endian. */
int hci_le_set_extended_advertising_parameters(hci_data_t **cmd, UINT8 adv_handle, UINT16 event_properties,
                                               const UINT8 *primary_interval_min, const UINT8 *primary_interval_max,
                                               UINT8 primary_channel_map, UINT8 own_addr_type, UINT8 peer_addr_type,
                                               const UINT8 *peer_addr, UINT8 filter_policy, UINT8 tx_power,
                                               UINT8 primary_phy, UINT8 secondary_max_skip, UINT8 secondary_phy,
                                               UINT8 adv_sid, UINT8 scan_req_notify);
/* At most 251 data bytes. */
int hci_le_set_extended_advertising_data(hci_data_t **cmd, UINT8 AdvHandle, UINT8 operation,
                                         UINT8 fragment_preference, UINT8 adv_data_len, const UINT8 *adv_data);
/* A command carries at most 255 parameter bytes and four go to the fields before the data, leaving
   251 per fragment. Longer data needs several commands, with operation marking first, middle and
   last. */
int hci_le_set_extended_scan_responsedata(hci_data_t **cmd, UINT8 AdvHandle, UINT8 operation,
                                          UINT8 fragment_preference, UINT8 adv_data_len, const UINT8 *adv_data);
/* num_of_sets sets (at most 63), each handle, duration (little-endian)
 * and maximum event count in turn, as controllers read arrayed parameters;
 * a null duration or count array sends zeros. */
int hci_le_set_extended_advertising_enable(hci_data_t **cmd, UINT8 enable, UINT8 num_of_sets,
                                           const UINT8 *adv_handle, const UINT16 *duration,
                                           const UINT8 *max_ext_adv_evt);
int hci_le_remove_advertising_set(hci_data_t **cmd, UINT8 adv_handle);
int hci_le_clear_advertising_sets(hci_data_t **cmd);
int hci_le_set_periodic_advertising_parameters(hci_data_t **cmd, UINT8 adv_handle, UINT16 periodic_adv_interval_min,
                                               UINT16 periodic_adv_interval_max, UINT16 periodic_adv_properties);
/* At most 252 data bytes. */
int hci_le_set_periodic_advertising_data(hci_data_t **cmd, UINT8 AdvHandle, UINT8 operation, UINT8 adv_data_len,
                                         const UINT8 *adv_data);
/* Takes enable before the handle, unlike the other periodic builders. The periodic train starts
   only once the set's extended advertising is enabled as well. */
int hci_le_set_periodic_advertising_enable(hci_data_t **cmd, UINT8 enable, UINT8 adv_handle);
/* One scan type, interval and window per PHY bit set among bits 0-2 of
 * scan_phys, in bit order; each PHY's three in turn. */
int hci_le_set_extended_scan_parameters(hci_data_t **cmd, UINT8 own_addr_type, UINT8 scan_filter_policy,
                                        UINT8 scan_phys, const UINT8 *scan_type, const UINT16 *scan_interval,
                                        const UINT16 *scan_window);
/* The units differ: duration counts 10 ms and period 1.28 s. Duration 0 scans until disabled; when
   both are set, the duration must be shorter than the period. */
int hci_le_set_extended_scan_enable(hci_data_t **cmd, UINT8 enable, UINT8 filter_duplicates, UINT16 duration,
                                    UINT16 period);
int hci_tmlx_set_profile(hci_data_t **cmd, const UINT8 *addr, UINT16 profile_type, UINT16 profile_enable);

OSI_EXTERN_C_END

#endif
