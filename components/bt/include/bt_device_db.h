/* The device database: one record (the local names and addresses and the
 * bonded BR/EDR and LE devices with their keys) kept in RAM and saved whole
 * to the modem NV store, and the two items the host only reads: the factory
 * address and name, and the controller parameters. Every layout is the
 * stored one, little-endian. */
#ifndef BT_DEVICE_DB_H
#define BT_DEVICE_DB_H

#include "bt_types.h"

OSI_EXTERN_C_BEGIN

#define BT_NV_ITEM_PARAM 401   /* bt_nv_param_t, factory address and name */
#define BT_NV_ITEM_STORAGE 402 /* bt_stack_storage_t */
#define BT_NV_ITEM_PSKEY 442   /* bt_pskey_nv_info_t */

#define BT_DB_MAGIC 0x00532000u
#define BT_DB_MAX_BONDS 10
#define BT_DB_MAX_LE_BONDS 10

/* 64-bit stored fields sit on 8-byte boundaries on every target. */
typedef int64_t BT_DB_INT64 __attribute__((aligned(8)));

typedef struct {
    UINT8 bd_addr[6];
    char local_name[32];
    UINT16 xtal_dac;
} bt_nv_param_t;

typedef struct {
    UINT8 addr_type;
    UINT8 addr[6];
} bt_white_list_entry_t;

typedef struct {
    UINT8 ltk[16];
    UINT8 key_type;
    UINT16 ediv;
    UINT8 rand[8];
    UINT8 enc_size;
    UINT8 csrk[16];
    UINT32 sign_counter;
    UINT8 irk[16];
    UINT32 passkey;
    UINT8 user_confgirm_state;
    UINT8 smp_state;
    UINT8 smp_is_pairing;
} ble_smp_t;

typedef struct {
    UINT8 addr[6];
    UINT8 interim_addr[6];
    UINT8 local_rpa[6];
    UINT8 rpa[6];
    UINT8 addr_type;
    UINT8 interim_addr_type;
    UINT16 device_state;
    UINT8 features[8];
    UINT8 ex_features[8];
    UINT8 tx_phy;
    UINT8 rx_phy;
    UINT8 bonding_flag;
    UINT16 tx_octs;
    UINT16 tx_time;
    UINT16 rx_octs;
    UINT16 rx_time;
    BT_DB_INT64 update_date;
} ble_device_t;

/* deviceState bits. */
#define MGR_DEVICE_FLAG_NAME_RECEIVED 1
#define MGR_DEVICE_FLAG_LINKKEY_VALID 2
#define MGR_DEVICE_FLAG_SERVICE_RECEIVED 4
#define MGR_DEVICE_FLAG_CONNECTED 8
#define MGR_DEVICE_FLAG_OOB_RECEIVED 16
#define MGR_DEVICE_FLAG_VALID 32

typedef struct {
    UINT8 bdAddress[6];
    UINT8 current_device_type;
    UINT32 classOfDevice;
    UINT8 pageScanRepetitionMode;
    UINT8 pageScanPeriodMode;
    UINT8 pageScanMode;
    UINT16 clockOffset;
    UINT8 rssi;
    UINT8 name_length;
    char name[32];
    UINT16 srv_uuid_16bit[20];
    UINT8 OOB_R[16];
    UINT8 OOB_C[16];
    UINT8 io_capability;
    UINT8 auth_requirements;
    UINT8 bonding;
    UINT8 linkKeyType;
    UINT8 linkKey[16];
    UINT16 deviceState;
    UINT8 lmp_ver;
    UINT8 manufacturer_name;
    UINT16 lmp_sub_ver;
    UINT8 lmp_features[3][8];
    UINT8 ex_features[8];
    BT_DB_INT64 update_date;
} bt_stack_device_info_t;

typedef struct {
    UINT32 magic;
    UINT8 status;
    UINT8 visibility;
    UINT32 volume;
    char local_name[32];
    char le_name[22];
    UINT8 le_irk[16];
    UINT8 paired_count;
    UINT8 le_paired_count;
    UINT8 local_br_addr[6];
    UINT8 local_le_addr[6];
    UINT8 le_random_addr[6];
    bt_white_list_entry_t white_list[12];
    ble_smp_t ble_smp[BT_DB_MAX_LE_BONDS];
    ble_smp_t ble_smp_remote[BT_DB_MAX_LE_BONDS];
    ble_device_t ble_dev[BT_DB_MAX_LE_BONDS];
    bt_stack_device_info_t bt_dev[BT_DB_MAX_BONDS];
    UINT32 reserved;
} bt_stack_storage_t;

typedef struct {
    UINT8 g_dbg_source_sink_syn_test_data;
    UINT8 g_sys_sleep_in_standby_supported;
    UINT8 g_sys_sleep_master_supported;
    UINT8 g_sys_sleep_slave_supported;
    UINT32 default_ahb_clk;
    UINT32 device_class;
    UINT32 win_ext;
    UINT32 g_aGainValue[6];
    UINT32 g_aPowerValue[5];
    UINT8 feature_set[16];
    UINT8 device_addr[6];
    UINT8 g_sys_sco_transmit_mode;
    UINT8 g_sys_uart0_communication_supported;
    UINT8 edr_tx_edr_delay;
    UINT8 edr_rx_edr_delay;
    UINT16 g_wbs_nv_117;
    UINT32 is_wdg_supported;
    UINT32 share_memo_rx_base_addr;
    UINT32 share_memo_tx_base_addr;
    UINT32 share_memo_tx_packet_num_addr;
    UINT32 share_memo_tx_data_base_addr;
    UINT32 g_PrintLevel;
    UINT16 share_memo_tx_block_length;
    UINT16 share_memo_rx_block_length;
    UINT16 share_memo_tx_water_mark;
    UINT16 share_memo_tx_timeout_value;
    UINT16 uart_rx_watermark;
    UINT16 uart_flow_control_thld;
    UINT32 comp_id;
    UINT16 pcm_clk_divd;
    UINT16 g_nbs_nv_118;
    UINT16 br_edr_diff_reserved;
    UINT16 br_edr_powercontrol_flag;
    UINT32 gain_br_channel_power[8];
    UINT32 gain_edr_channel_power[8];
    UINT32 g_aLEPowerControlFlag;
    UINT16 g_aLEChannelpwrvalue[8];
    UINT32 host_reserved[2];
    UINT32 config0;
    UINT32 config1;
    UINT32 config2;
    UINT32 config3;
    UINT32 reserved1[4];
    UINT16 reserved2[3];
} bt_pskey_nv_info_t;

/* The platform's NV store (the port): 0, or 1 when the store reports a
 * failure. */
int EFS_NvitemRead(UINT32 identifier, UINT32 count, UINT8 *buf_ptr);
int EFS_NvitemWrite(UINT32 identifier, UINT32 count, const UINT8 *buf_ptr, BOOL basync);
/* The platform's wall clock: milliseconds since 1970. */
int64_t bt_port_epoch_ms(void);

/* Loads or creates the record; true when a stored one was loaded. */
BOOL DB_Init(void);
/* The RAM record, or NULL before DB_Init. */
bt_stack_storage_t *DB_GetStorage(void);
/* Saves the whole record: true on success. */
BOOL DB_SaveToNV(void);
/* The same save: 0 on success, 1 on failure. */
int BT_UpdateNV(void);
/* The factory address, or (when it is missing or blank) one chosen at random
 * for this boot under the configured organisation identifier. */
void DB_GetLocalPublicAddr(UINT8 *bd_addr);
/* The organisation identifier of a random public address (bytes 3-5, least
 * significant first). */
void DB_SetRandomAddrOui(const UINT8 oui[3]);
/* host_reserved[0] of the controller parameters, read once. */
UINT32 GetHostNvCtrl(void);
/* The controller parameters item, read once; NULL when unreadable. */
const bt_pskey_nv_info_t *DB_GetPskey(void);

/* 0 and the index of the stored BR/EDR bond with that address, else 1. */
int DB_SearchBtPairInfo(const UINT8 *addr, UINT8 *index);
/* Stores (or refreshes) the bond of a device record; the oldest one gives
 * way when all are taken. BT_UpdateNV's result, 1 for NULL, and 1 (nothing
 * stored) for a record whose key is weaker than the stored bond's
 * authenticated one. */
int DB_SaveBtDevInfo(const bt_stack_device_info_t *dev);
/* Whether the stored BR/EDR bond with that address holds an authenticated
 * (MITM-protected) link key. */
BOOL DB_BtBondIsAuthenticated(const UINT8 *addr);
/* The stack forgets the bond; the stored entry goes. 0 when it was stored. */
int DB_RemovePairedInfo(const UINT8 *addr);
/* Every stored BR/EDR bond goes, then the stack forgets every link key.
 * 0, or 1 when the record is not loaded or cannot be saved (then nothing
 * changed). */
int DB_ClearBtPairedInfo(void);
int DB_SearchBlePairInfo(const UINT8 *addr, UINT8 *index);

/* An LE connection record (the LE stack's ble_conn_t). */
struct ble_conn;
/* Stores (or refreshes) the bond of an LE connection: its device record and
 * both key records, under the same rule as the BR/EDR bonds. BT_UpdateNV's
 * result, 1 for NULL, and 1 (nothing stored) for an unauthenticated key over
 * an authenticated bond unless the application confirmed the re-pairing on
 * that link (ble_smp_confirm_repairing). */
int DB_SaveBleSmpPairedInfo(const struct ble_conn *p_conn);
/* The LE stack forgets the device; the stored entries go. 0 when it was
 * stored. */
int DB_RemoveBlePairedInfo(const UINT8 *addr);
/* The LE stack forgets every bond; all stored LE entries go. BT_UpdateNV's
 * result. */
int DB_ClearBleSmpPairedInfo(void);
/* The address, its type and the peer's identity key of the LE bond at
 * `index`: 0, or 1 when that entry is not in use. */
int zorv_DB_GetBlePairedDevInfo(UINT8 index, UINT8 *addr, UINT8 *addr_type, UINT8 *irk);

/* Forgets the RAM record (the next DB_Init loads again). */
void DB_Reset(void);

/* Set by the classic stack: forgets a bond in its device list. */
void DB_SetForgetBondHook(int (*forget)(const UINT8 *addr));
/* Set by the classic stack: forgets every bond in its device list. */
void DB_SetForgetAllBondsHook(int (*forget_all)(void));
/* Set by the LE stack: forgets one LE bond (by address) in its records,
 * and all of them. */
void DB_SetBleForgetHooks(int (*forget)(const UINT8 *addr), int (*clear_all)(void));

OSI_EXTERN_C_END

#endif
