/* The module-side SMS store ("ME" storage).
 *
 * Short messages that the modem keeps in the module rather than on the SIM
 * live in one record file on this processor, split evenly between the two
 * SIMs: SIM s owns the records [s * N/2, (s + 1) * N/2), N = zorv_sms_count.
 * The store keeps the whole file as an image in memory, guarded by a
 * semaphore, and rewrites the whole file after every change. The modem
 * reaches it through its calls into this processor (CFW_Me*MessageV2,
 * SMS_DM_Init_V2), served on "rpc".
 *
 * File layout (little-endian, 4 + 186 * N bytes): the version word
 * SMS_DM_VERSION, then per record a 16-bit state (0 free, 0xFFFF in use)
 * and the 184-byte CFW_ME_SMS_PARAM. Indexes are 0-based here and 1-based
 * towards the modem. */
#ifndef CFW_SMS_DM_H
#define CFW_SMS_DM_H

#include "cfw_types.h"

OSI_EXTERN_C_BEGIN

#define SMS_DM_FILE "/nvm/sms_dm_nv.bin"
#define SMS_DM_VERSION 0x20171106u
#define SMS_DM_RECORD_SIZE 186u
#define SMS_DM_REC_FREE 0x0000u
#define SMS_DM_REC_USED 0xFFFFu

/* Errors of the store. */
#define SMS_DM_ERR_NOT_INIT 0x03300001u
#define SMS_DM_ERR_BAD_ARG 0x03300002u
#define SMS_DM_ERR_NO_FREE 0x03300005u
#define SMS_DM_ERR_REC_FREE 0x03300006u
#define SMS_DM_ERR_REC_STATE 0x33000010u

/* What the services report to the modem. */
#define SMS_DM_TYPE_OK 0u
#define SMS_DM_TYPE_FAIL 0xF0u
#define SMS_DM_CODE_INVALID_INDEX 0x10080016u
#define SMS_DM_CODE_BAD_COUNT 0x10100203u
#define SMS_DM_CODE_STORE_FULL 2008u
#define SMS_DM_CODE_STORE_ERROR 2007u
#define SMS_DM_LIST_PASSED_END 0x10000u

/* Storage-form status bits. */
#define SMS_DM_STATUS_UNREAD 0x01u
#define SMS_DM_STATUS_READ 0x02u
#define SMS_DM_STATUS_UNSENT 0x04u
#define SMS_DM_STATUS_SENT 0x08u
#define SMS_DM_STATUS_ALL 0xFFu

/* One stored message: its status (storage form), the modem's bytes, its
 * time and an application word. */
typedef struct {
    uint8_t nStatus;
    uint8_t nData[175];
    uint32_t nTime;
    uint32_t nAppInt32;
} CFW_ME_SMS_PARAM;
CFW_RECORD_SIZE(CFW_ME_SMS_PARAM, 184);
CFW_RECORD_AT(CFW_ME_SMS_PARAM, nTime, 176);
CFW_RECORD_AT(CFW_ME_SMS_PARAM, nAppInt32, 180);

/* Loads the file (a missing, short, long or foreign file becomes an empty
 * store, written at once). 0, or -1 (no memory, or the empty store could
 * not be written). */
int32_t SMS_DM_Init(void);
/* The first and last 0-based index of the SIM's half. */
uint32_t SMS_DM_GetRange(uint8_t nSimId, uint16_t *nStartIndex, uint16_t *nEndIndex);
/* Stores pData in the SIM's first free record; *pIndex its 0-based index. */
uint32_t SMS_DM_Add(uint16_t *pIndex, const CFW_ME_SMS_PARAM *pData, uint8_t nSimId);
uint32_t SMS_DM_Read(uint16_t iIndex, CFW_ME_SMS_PARAM *pData);
uint32_t SMS_DM_OverWrite(uint16_t iIndex, const CFW_ME_SMS_PARAM *pData);
uint32_t SMS_DM_Delete(uint16_t iIndex);
/* Frees the listed records; stops at the first one not in use. */
uint32_t SMS_DM_DeleteEX(const uint16_t *iIndex, uint16_t nSMSNum);
/* The 0-based indexes of the SIM's records in use whose status shares a bit
 * with iStatus (pIndex holds N/2 entries); their count. */
uint16_t SMS_DM_GetIndexByStatus(uint16_t *pIndex, uint8_t iStatus, uint8_t nSimId);
/* Writes the whole image to the file. */
uint32_t SMS_DM_Update(void);
void SMS_DM_Writeback(void);

/* Status forms: storage (bit set) and the SIM file's status byte. */
uint8_t smsDmStorageToSimStatus(uint8_t status);
uint8_t smsDmSimToStorageStatus(uint8_t status);

/* Listing with an explicit room for `capacity` records of 184 bytes in
 * pData; CFW_MeListMessageV2 lists into one. */
uint32_t smsDmList(CFW_SIM_ID nSimId, uint8_t nStatus, uint16_t nCount, uint16_t nIndex, uint8_t *pData,
                   uint16_t capacity, uint8_t *nType, uint32_t *pErrcode, uint32_t *storageCount);

OSI_EXTERN_C_END

#endif
