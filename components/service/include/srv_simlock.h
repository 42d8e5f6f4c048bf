/* SIM-lock data: an operator's lock configuration, signed with the
 * operator's RSA-2048 key and bound to this chip.
 *
 * The data lives in one storage file (SIMLOCK_FILE, SIMLOCK_FILE_SIZE bytes)
 * whose areas are laid out below. Verification computes the SHA-256 digest
 * of the lock data, the dummy area, IMEI 1 and the keys area, checks the
 * stored signature over it with the stored public key, and checks the
 * unlock counters kept in modem NV item 497 against the stored user-data
 * code. Only verified lock lists are handed to the modem.
 *
 * Trust. The public key in the file is trusted only when its SHA-256 digest
 * equals the digest provisioned in the efuse array (SIMLOCK_EFUSE_KEY_BLOCK,
 * 8 double-bit blocks): a key stored beside the data it vouches for proves
 * nothing on its own. A module whose efuse carries no digest was never
 * locked: it has no SIM lock, whatever the file holds. A module that carries
 * one is locked: when its data is missing, damaged or does not verify, the
 * lock fails closed (every lock kind on, no network allowed), never open.
 *
 * Chip binding. The chip key is the SHA-256 digest of the chip's 8-byte
 * unique id (efuse double blocks 12 and 13, each as 4 big-endian bytes).
 * The signature is stored AES-256-CBC encrypted with it (IV: the first 16
 * bytes of the SHA-256 digest of the key), and the user-data code is the
 * HMAC-SHA-256 of the first 44 bytes of item 497 under it: a file copied
 * from another chip does not verify. */
#ifndef SRV_SIMLOCK_H
#define SRV_SIMLOCK_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

#define SIMLOCK_FILE "/nvm/simlock_data.bin"
#define SIMLOCK_FILE_SIZE 6292u

/* Areas of the storage file: offset, size. */
#define SIMLOCK_PUBKEY_OFFSET 8u
#define SIMLOCK_PUBKEY_SIZE 520u /* N as 512 hex characters, E as 8 */
#define SIMLOCK_SIGNATURE_OFFSET 528u
#define SIMLOCK_SIGNATURE_SIZE 256u
#define SIMLOCK_KEYS_OFFSET 784u
#define SIMLOCK_KEYS_SIZE 320u
#define SIMLOCK_DUMMY_OFFSET 1104u
#define SIMLOCK_DUMMY_SIZE 32u
#define SIMLOCK_USERCODE_OFFSET 1136u
#define SIMLOCK_USERCODE_SIZE 32u
#define SIMLOCK_DATASIZE_OFFSET 1168u
#define SIMLOCK_DATA_OFFSET 1172u
#define SIMLOCK_DATA_MAX 0x8000u

/* Offsets inside the lock data. */
#define SIMLOCK_DATA_STATUS_AT 12u
#define SIMLOCK_DATA_TRIALS_AT 16u
#define SIMLOCK_DATA_NETWORK_AT 20u
#define SIMLOCK_DATA_SUBSET_AT 262u
#define SIMLOCK_DATA_SP_AT 584u
#define SIMLOCK_DATA_CORPORATE_AT 906u
#define SIMLOCK_DATA_USER_AT 1228u
#define SIMLOCK_DATA_LISTS_END 1256u

/* NV items read: IMEI 1 (8 bytes) and the user data (104 bytes, the first
 * 44 protected). */
#define SIMLOCK_NV_IMEI1 5u
#define SIMLOCK_NV_USER_DATA 497u
#define SIMLOCK_USER_DATA_SIZE 104u
#define SIMLOCK_USER_DATA_PROTECTED 44u

/* The efuse double blocks of the operator key's digest (8 words, each the
 * digest's 4 bytes big-endian). */
#define SIMLOCK_EFUSE_KEY_BLOCK 40u
#define SIMLOCK_EFUSE_KEY_WORDS 8u

/* SIM_lock_status bits. */
#define SIMLOCK_STATUS_NETWORK 0x01u
#define SIMLOCK_STATUS_NETWORK_SUBSET 0x02u
#define SIMLOCK_STATUS_SP 0x04u
#define SIMLOCK_STATUS_CORPORATE 0x08u
#define SIMLOCK_STATUS_USER 0x10u
#define SIMLOCK_STATUS_ALL 0x1Fu

typedef enum {
    SIMLOCK_SUCCESS = 0,
    SIMLOCK_ERROR = 1,
    SIMLOCK_READ_DATA_ERROR = 2,
    SIMLOCK_WRITE_DATA_ERROR = 3,
    SIMLOCK_READ_DATASIZE_ERROR = 4,
    SIMLOCK_WRITE_DUMMY_ERROR = 5,
    SIMLOCK_READ_DUMMY_ERROR = 6,
    SIMLOCK_WRITE_USERDATA_ERROR = 7,
    SIMLOCK_READ_USERDATA_ERROR = 8,
    SIMLOCK_READ_HEADER_ERROR = 9,
    SIMLOCK_READ_PUBLICKEY_ERROR = 10,
    SIMLOCK_WRITE_PUBLICKEY_ERROR = 11,
    SIMLOCK_READ_SIGNATURE_ERROR = 12,
    SIMLOCK_WRITE_SIGNATURE_ERROR = 13,
    SIMLOCK_READ_KEYS_ERROR = 14,
    SIMLOCK_WRITE_KEYS_ERROR = 15,
    SIMLOCK_READ_UID_ERROR = 16,
    SIMLOCK_SHA1_ERROR = 17,
    SIMLOCK_DATA_VERIFY_ERROR = 18,
    SIMLOCK_DECRYPT_ERROR = 19,
} SIMLOCK_ERROR_TYPE;

/* The lock lists as the lock data holds them. */
typedef struct {
    uint16_t mcc;
    uint16_t mnc;
    uint16_t mnc_digit_num;
} MN_PLMN_T;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    MN_PLMN_T locks[40];
} srvSimlockNetworkLocks_t;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    struct {
        MN_PLMN_T plmn;
        uint8_t network_subset[2];
    } locks[40];
} srvSimlockSubsetLocks_t;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    struct {
        MN_PLMN_T plmn;
        uint8_t sp;
        uint8_t reserved;
    } locks[40];
} srvSimlockSpLocks_t;

typedef struct {
    uint8_t numLocks;
    uint8_t reserved;
    struct {
        MN_PLMN_T plmn;
        uint8_t sp;
        uint8_t corporate;
    } locks[40];
} srvSimlockCorporateLocks_t;

typedef struct {
    uint8_t numLocks;
    uint8_t imsi[3][9]; /* length, then 8 bytes */
} srvSimlockUserLocks_t;

typedef struct {
    uint32_t SIM_lock_status;
    uint32_t max_num_trials;
    srvSimlockNetworkLocks_t network_locks;
    srvSimlockSubsetLocks_t network_subset_locks;
    srvSimlockSpLocks_t SP_locks;
    srvSimlockCorporateLocks_t corporate_locks;
    srvSimlockUserLocks_t user_locks;
} srvSimlockData_t;

OSI_STATIC_ASSERT(sizeof(MN_PLMN_T) == 6, "MN_PLMN_T is 6 bytes");
OSI_STATIC_ASSERT(sizeof(srvSimlockNetworkLocks_t) == 242, "network locks are 242 bytes");
OSI_STATIC_ASSERT(sizeof(srvSimlockSubsetLocks_t) == 322, "network-subset locks are 322 bytes");
OSI_STATIC_ASSERT(sizeof(srvSimlockSpLocks_t) == 322, "service-provider locks are 322 bytes");
OSI_STATIC_ASSERT(sizeof(srvSimlockCorporateLocks_t) == 322, "corporate locks are 322 bytes");
OSI_STATIC_ASSERT(sizeof(srvSimlockUserLocks_t) == 28, "user locks are 28 bytes");

/* What the module's lock is. */
typedef enum {
    SIMLOCK_STATE_NONE = 0,      /* never provisioned: no SIM lock */
    SIMLOCK_STATE_VERIFIED = 1,  /* provisioned, data verified: its lists apply */
    SIMLOCK_STATE_FAILED = 2,    /* provisioned, data missing or not verified: locked closed */
} srvSimlockState_t;

/* Reads an NV item: bytes read, or negative. */
typedef int (*srvSimlockNvRead_t)(uint32_t nvid, void *buf, uint32_t size);

/* Creates the storage file (zeros) when it does not exist. */
bool srvSimlockInit(void);
bool simlockStorageInit(void);
bool simlockStorageRead(void *buffer, uint32_t stor_offset, uint32_t stor_length, uint32_t offset, uint32_t length);
bool simlockStorageWrite(const void *buffer, uint32_t stor_offset, uint32_t stor_length, uint32_t offset,
                         uint32_t length);

uint32_t simlockReadDataSize(uint32_t *len);
uint32_t simlockReadData(void *buf, uint32_t len);
uint32_t simlockReadDummy(void *buf);
uint32_t simlockReadEncryptUserData(void *buf);
uint32_t simlockWriteDataSignature(const void *sig);

/* SHA-1 (hash_id 5) or SHA-256 (6) of the protected data. */
uint32_t simlockSHA(uint32_t hash_id, uint32_t hashlen, uint8_t *shasum);
/* The 32-byte chip key. */
bool simlockGetUid(uint8_t uid[32]);
/* AES-CBC under the key (16, 24 or 32 bytes), IV from the key; lengths a
 * multiple of 16 only. */
bool simlockAesEncrypt(const uint8_t *input, uint32_t input_len, uint8_t *output, const uint8_t *inkey,
                       uint32_t key_len);
bool simlockAesDecrypt(const uint8_t *input, uint32_t input_len, uint8_t *output, const uint8_t *inkey,
                       uint32_t key_len);
/* The user-data code: HMAC-SHA-256 of the protected bytes under the key. */
bool simlockUserDataCode(const uint8_t *user_data, const uint8_t key[32], uint8_t code[32]);

bool simlockDataVerify(void);
/* The module's lock state, verifying the data when provisioned. */
srvSimlockState_t srvSimlockGetState(void);
/* Copies the verified lock lists; false (data untouched) otherwise. */
bool srvSimlockGetLocksData(srvSimlockData_t *data);
/* Factory operations; they run only while identified, which nothing sets. */
bool srvSimlockDdataSha(uint8_t hash[32]);
bool srvSimlockSignData(const uint8_t *signed_data, uint32_t len);

/* Gives the modem services this service's SIM-lock answer
 * (cfwApSetSimLockHook): start-up calls it before the modem runs, since
 * without it the modem hears of no lock. */
void srvSimlockInstallModemHook(void);

/* Where NV items come from (modem NV by default). */
void srvSimlockSetNvReader(srvSimlockNvRead_t reader);

OSI_EXTERN_C_END

#endif
