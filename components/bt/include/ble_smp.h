/* The LE Security Manager: legacy pairing and Secure Connections over the
 * SMP fixed channel in either role, key distribution, and the pairing
 * state each connection keeps while a pairing runs. */
#ifndef BLE_SMP_H
#define BLE_SMP_H

#include "ble_stack.h"

OSI_EXTERN_C_BEGIN

/* Outcome codes (1..14 are the Pairing Failed reasons). */
typedef enum {
    PAIR_STATE_INIT = 0,
    PASSKEY_ENTRY_FAILED = 1,
    OOB_NOT_AVAILABLE = 2,
    AUTHENTICATION_REQ = 3,
    CONFIRM_VALUE_FAILED = 4,
    PAIRING_NOT_SUPPORT = 5,
    ENCRYPTION_KEY_SIZE = 6,
    COMMAND_NOT_SUPPORTED = 7,
    UNSPECIFIED_REASON = 8,
    REPEATED_ATTEMPTS = 9,
    INVALID_PARAMETERS = 10,
    DHKEY_CHECK_FAILD = 11,
    NUMERIC_COMPARISON_FAILED = 12,
    BREDR_PAIRING_INPROGRESS = 13,
    CROSS_TRANSPORTKEY_DERIVATION_NOT_ALLOWED = 14,
    PAIR_SUCCESS = 255,
} ble_smp_pair_state_t;

typedef struct {
    UINT8 ioCap;
    UINT8 oobDataFlg;
    UINT8 authReq;
    UINT8 maxEncryptKeySize;
    UINT8 initKeyDistribution;
    UINT8 rspKeyDistribution;
} smp_pair_t;

struct ble_smp_vars {
    UINT8 peer_pair_info[7];
    UINT8 local_pair_info[7];
    UINT8 local_rnd[16];
    UINT8 remote_rnd[16];
    UINT8 confirm[16];
    UINT8 tk[16];
    UINT8 tk_flag;
    UINT8 enc_key_size;
    UINT8 smp_timerout;
    UINT8 local_plublic_key[64];
    UINT8 peer_plublic_key[64];
    UINT8 dh_key[32];
    UINT8 mackey_f5_result[16];
    UINT8 ltk_f5_result[16];
    UINT8 remote_check_dhkey_info[16];
    UINT8 pair_method;
    UINT8 shift_i;
    UINT8 smp_passkey_state;
    UINT8 keys_expected; /* key-distribution bits still awaited from the peer */
    UINT8 key_ready;     /* this pairing's STK or LTK is derived */
    UINT8 encrypted;     /* the link is encrypted with this pairing's key: keys may come */
};

int ble_smp_start_pairing(ble_conn_t *p_conn);
int ble_smp_remove_pair_dev(ble_conn_t *p_conn);
/* The application's decision that the next pairing on this link may replace
 * the peer's stored bond even when the new key is weaker (an authenticated
 * bond is otherwise kept and a Just Works pairing over it refused). It holds
 * until the link goes down. 0, or 4 for a null or disconnected record. */
int ble_smp_confirm_repairing(ble_conn_t *p_conn);
int ble_smp_clear_paired_list(void);
int ble_smp_user_confirm(ble_conn_t *p_conn, UINT8 pair_mode, UINT32 passkey);
int ble_smp_configpara_set(UINT8 io_cap, UINT8 auth_req, UINT32 pass_key, UINT32 pairing_timeout);
int ble_smp_configpara_get(smp_config_t *config);
int ble_smp_data_sign(ble_conn_t *p_conn, const UINT8 *input, UINT8 *output, UINT16 len);
/* 1 when a received signature (counter then MAC, 12 bytes after `len`
 * signed bytes) verifies with the peer's signing key. */
int ble_smp_verify_signature(ble_conn_t *p_conn, const UINT8 *signed_bytes, UINT16 len, const UINT8 *signature);
void ble_smp_layer_ctrl(UINT8 flags);
void ble_smp_msg_dispatch(module_message_t *msg);
/* Encryption came up on a record without keys while pairing (peripheral):
 * the responder keys go out. */
void ble_smp_encryption_started(ble_conn_t *p_conn);
int ble_smp_distribute_key(ble_conn_t *p_conn, UINT8 distribute);
void ble_smp_pair_close(ble_conn_t *p_conn, int err);
/* Frees a record's pairing state (at record release). */
void ble_smp_free_state(ble_conn_t *p_conn);
/* The method selection: the method byte's model bits (0 Just Works,
 * 1 Passkey Entry, 2 Numeric Comparison). */
UINT8 ble_smp_select_model(UINT8 sc, UINT8 peer_io, UINT8 own_io);
/* The trust word of a record whose encryption or pairing succeeded. */
void ble_smp_set_trust(ble_conn_t *p_conn);

OSI_EXTERN_C_END

#endif
