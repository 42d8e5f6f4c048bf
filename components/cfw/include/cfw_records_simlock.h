/* SIM-lock and soft-SIM records exchanged with the modem's services (wire
 * layouts). The lock lists are fixed arrays, each opened by its count. */
#ifndef CFW_RECORDS_SIMLOCK_H
#define CFW_RECORDS_SIMLOCK_H

#include "cfw_records_sim.h"
#include "cfw_types.h"

/* Fixes the byte image of the SIM-lock answer and of the soft SIM's identity and authentication
   data. The lock answer is built from the bottom up: a network record is part of each network,
   subset, provider and corporate lock, each kind has its own counted list, and
   CFW_SRV_SIMLOCKDATA_T holds the five lists one after another. Resizing an entry or a list
   therefore moves every list behind it. The soft SIM record likewise joins three parameter records
   behind the IMSI. */
OSI_EXTERN_C_BEGIN

/* ---- SIM lock ---- */

/* A network: MCC, MNC and how many digits the MNC has (2 or 3). */
typedef struct {
    uint16_t mcc;
    uint16_t mnc;
    /* Needed because mnc is a number and loses leading zeros: mnc 1 means 01 with two digits and
       001 with three, which are different networks. */
    uint16_t mnc_digit_num;
    uint16_t pending;
} CFW_SIM_LOCK_PLMN_T;

typedef struct {
    /* At most 10. The array keeps its full length, so this list takes 84 bytes even when the count
       is 0. */
    uint8_t numLocks;
    uint8_t reserved;
    uint8_t pending[2];
    CFW_SIM_LOCK_PLMN_T locks[10];
} CFW_NETWORK_LOCKS_T;

typedef struct {
    CFW_SIM_LOCK_PLMN_T plmn;
    uint8_t network_subset[2];
    /* Brings an entry to 12 bytes, a multiple of the two-byte alignment. */
    uint8_t pending[2];
} CFW_NETWORK_SUBSET_LOCK_DATA_T;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    uint8_t pending[2];
    CFW_NETWORK_SUBSET_LOCK_DATA_T locks[10];
} CFW_NETWORK_SUBSET_LOCKS_T;

typedef struct {
    CFW_SIM_LOCK_PLMN_T plmn;
    uint8_t sp;
    uint8_t reserved;
    uint8_t pending[2];
} CFW_SP_LOCK_DATA_T;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    uint8_t pending[2];
    CFW_SP_LOCK_DATA_T locks[10];
} CFW_SP_LOCKS_T;

typedef struct {
    CFW_SIM_LOCK_PLMN_T plmn;
    uint8_t sp;
    /* Directly follows sp at offset 9, where CFW_SP_LOCK_DATA_T has a reserved byte; the two entry
       types otherwise have the same layout. */
    uint8_t corporate;
    uint8_t pending[2];
} CFW_CORPORATE_LOCK_DATA_T;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    uint8_t pending[2];
    CFW_CORPORATE_LOCK_DATA_T locks[10];
} CFW_CORPORATE_LOCKS_T;

/* A user lock is one IMSI. */
typedef CFW_IMSI_T CFW_USER_LOCK_DATA_T;

typedef struct {
    /* At most 3, not 10 as in the other lists. */
    uint8_t numLocks;
    uint8_t pending[3];
    CFW_USER_LOCK_DATA_T locks[3];
} CFW_USER_LOCKS2_T;

/* SIM_lock_status with every lock kind on: network, network subset,
 * service provider, corporate and user. */
#define CFW_SIM_LOCK_STATUS_ALL 0x1Fu

/* What this processor answers when the modem asks for the lock state. */
typedef struct {
    /* CFW_SIM_LOCK_STATUS_ALL sets five bits, one for each kind of lock: 1 + 2 + 4 + 8 + 16 = 31. */
    uint32_t SIM_lock_status;
    uint32_t max_num_trials;
    /* The lists follow without gaps: 8 + 84 = 92, then 216, 340 and 464 in steps of 124, and the
       40-byte user list ends at 504. */
    CFW_NETWORK_LOCKS_T network_locks;
    CFW_NETWORK_SUBSET_LOCKS_T network_subset_locks;
    CFW_SP_LOCKS_T SP_locks;
    CFW_CORPORATE_LOCKS_T corporate_locks;
    CFW_USER_LOCKS2_T user_locks;
} CFW_SRV_SIMLOCKDATA_T;

/* ---- soft SIM ---- */

typedef struct {
    uint32_t enSoftUsimAlg;
    uint8_t aucKey[16];
    uint8_t aucOp[16];
} CFW_USIM_SOFT_AUTH_PARAM_STRU;

typedef struct {
    /* C leaves the placement of bit-fields to the compiler, so both sides must be built to put
       this bit in the same place of the 32-bit word. */
    uint32_t bitOpcSoftUsimEnable : 1;
    uint32_t bitOpRsv : 31;
    uint8_t aucOpc[16];
} CFW_USIM_SOFT_OPC_PARAM_STRU;

/* The rotation and constant parameters of the authentication algorithm. */
typedef struct {
    uint8_t R1;
    uint8_t R2;
    uint8_t R3;
    uint8_t R4;
    uint8_t R5;
    /* Puts C1 at 8. The members are all bytes, so without it no gap would arise and C1 would start
       at 5. */
    uint8_t aucRsv[3];
    uint8_t C1[16];
    uint8_t C2[16];
    uint8_t C3[16];
    uint8_t C4[16];
    uint8_t C5[16];
} CFW_SSIM_AMRC_STRU;

typedef struct {
    uint8_t mncLen;
    uint8_t imsi[16];
    /* mncLen and imsi end at 17; three unnamed bytes align this record to 20, as its first member
       is 32 bits wide. */
    CFW_USIM_SOFT_AUTH_PARAM_STRU usim_soft_auth_param_stru;
    CFW_USIM_SOFT_OPC_PARAM_STRU auth_opc;
    CFW_SSIM_AMRC_STRU sim_amrc_stru;
} CFW_SSIM_FILE_INFO_T;

CFW_RECORD_SIZE(CFW_SIM_LOCK_PLMN_T, 8);
CFW_RECORD_AT(CFW_SIM_LOCK_PLMN_T, mnc_digit_num, 4);
CFW_RECORD_SIZE(CFW_NETWORK_LOCKS_T, 84);
CFW_RECORD_AT(CFW_NETWORK_LOCKS_T, locks, 4);
CFW_RECORD_SIZE(CFW_NETWORK_SUBSET_LOCK_DATA_T, 12);
CFW_RECORD_AT(CFW_NETWORK_SUBSET_LOCK_DATA_T, network_subset, 8);
CFW_RECORD_SIZE(CFW_NETWORK_SUBSET_LOCKS_T, 124);
CFW_RECORD_SIZE(CFW_SP_LOCK_DATA_T, 12);
CFW_RECORD_AT(CFW_SP_LOCK_DATA_T, sp, 8);
CFW_RECORD_SIZE(CFW_SP_LOCKS_T, 124);
CFW_RECORD_SIZE(CFW_CORPORATE_LOCK_DATA_T, 12);
CFW_RECORD_AT(CFW_CORPORATE_LOCK_DATA_T, corporate, 9);
CFW_RECORD_SIZE(CFW_CORPORATE_LOCKS_T, 124);
CFW_RECORD_SIZE(CFW_USER_LOCKS2_T, 40);
CFW_RECORD_AT(CFW_USER_LOCKS2_T, locks, 4);
CFW_RECORD_SIZE(CFW_SRV_SIMLOCKDATA_T, 504);
CFW_RECORD_AT(CFW_SRV_SIMLOCKDATA_T, max_num_trials, 4);
CFW_RECORD_AT(CFW_SRV_SIMLOCKDATA_T, network_locks, 8);
CFW_RECORD_AT(CFW_SRV_SIMLOCKDATA_T, network_subset_locks, 92);
CFW_RECORD_AT(CFW_SRV_SIMLOCKDATA_T, SP_locks, 216);
CFW_RECORD_AT(CFW_SRV_SIMLOCKDATA_T, corporate_locks, 340);
CFW_RECORD_AT(CFW_SRV_SIMLOCKDATA_T, user_locks, 464);
CFW_RECORD_SIZE(CFW_USIM_SOFT_AUTH_PARAM_STRU, 36);
CFW_RECORD_AT(CFW_USIM_SOFT_AUTH_PARAM_STRU, aucOp, 20);
CFW_RECORD_SIZE(CFW_USIM_SOFT_OPC_PARAM_STRU, 20);
CFW_RECORD_AT(CFW_USIM_SOFT_OPC_PARAM_STRU, aucOpc, 4);
CFW_RECORD_SIZE(CFW_SSIM_AMRC_STRU, 88);
CFW_RECORD_AT(CFW_SSIM_AMRC_STRU, C1, 8);
CFW_RECORD_AT(CFW_SSIM_AMRC_STRU, C5, 72);
CFW_RECORD_SIZE(CFW_SSIM_FILE_INFO_T, 164);
CFW_RECORD_AT(CFW_SSIM_FILE_INFO_T, imsi, 1);
CFW_RECORD_AT(CFW_SSIM_FILE_INFO_T, usim_soft_auth_param_stru, 20);
CFW_RECORD_AT(CFW_SSIM_FILE_INFO_T, auth_opc, 56);
CFW_RECORD_AT(CFW_SSIM_FILE_INFO_T, sim_amrc_stru, 76);

OSI_EXTERN_C_END

#endif
