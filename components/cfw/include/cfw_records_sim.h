/* SIM records exchanged with the modem's services (wire layouts). Pointer
 * members are addresses in the memory of the processor that filled the
 * record. */
#ifndef CFW_RECORDS_SIM_H
#define CFW_RECORDS_SIM_H

#include "cfw_types.h"

/* Fixes the byte image of SIM file status, identity, phonebook, voice mail and toolkit records.
   Variable contents sit in fixed arrays with a length beside them, or behind pointers in the
   phonebook records. The stated sizes hold where pointers and the voice mail enum take four bytes
   and bool takes one. CFW_IMSI_T is also the entry type of the SIM-lock user list, so changing it
   alters that list too. */
OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t efStructure;
    /* Starts at 2, after one unnamed byte. */
    uint16_t fileId;
    uint16_t fileSize;
    uint8_t recordLength;
    uint8_t numberOfRecords;
} CFW_UsimEfStatus;

typedef struct {
    bool UsimFlag;
} CFW_SIMSTATUS;

typedef struct {
    uint8_t imsi_len;
    uint8_t pending[3];
    /* Eight bytes cannot hold the 15 digits an IMSI may have at one digit per byte, so the digits
       are packed. */
    uint8_t imsi_val[8];
} CFW_IMSI_T;

typedef struct {
    uint8_t nSPNameLen;
    uint8_t nSPNDisplayFlag;
    uint8_t nSpnName[17];
} CFW_SPN_INFO;

typedef struct {
    uint16_t index;
    uint8_t iNumberLen;
    uint8_t txtLen;
    /* 63 bytes, or 504 bits; one unnamed byte then rounds the record to 68. */
    uint8_t Bitmap[63];
} CFW_PBK_STRORAGE_INFO;

typedef struct {
    /* Number and name lie outside the record, so copying it copies only their addresses, and the
       buffers must outlive its use. */
    uint8_t *pNumber;
    uint8_t *pFullName;
    uint8_t iFullNameSize;
    uint8_t nNumberSize;
    uint8_t nType;
    uint16_t phoneIndex;
    uint8_t *pRecordData;
} CFW_SIM_PBK_ENTRY_INFO;

typedef struct {
    /* Number and name are held inside, up to 10 and 50 bytes, so a copy keeps them. Only
       pRecordData still refers to outside memory. */
    uint8_t pNumber[10];
    uint8_t pFullName[50];
    uint8_t iFullNameSize;
    uint8_t nNumberSize;
    uint8_t nType;
    uint16_t phoneIndex;
    uint8_t *pRecordData;
} CFW_SIM_PBK_ENTRY_INFO_V2;

typedef struct {
    uint8_t iCurrency[3];
    uint16_t iEPPU;
    uint8_t iEX;
    bool iSign;
    /* Makes the record 10 bytes instead of 8: it ends at 9 and is rounded up to an even size. */
    uint8_t padding;
} CFW_SIM_PUCT_INFO;

typedef struct {
    uint8_t alpha_id_len;
    uint8_t mailbox_number_len;
    uint8_t ccp_id;
    bool is_ext_exist;
    uint8_t ext_id;
    bool is_ccp_exist;
    bool is_ton_npi_exist;
    uint8_t alpha_id[20];
    uint8_t mailbox_number[10];
    uint8_t ton;
    uint8_t npi;
    /* Takes offsets 40 to 43. A compiler setting that gives enums fewer bytes would move the
       members after it. */
    CFW_VOICE_MAIL_TYPE_E vm_type;
    bool is_voicemail_exist;
    uint8_t line_index;
} CFW_SIM_INFO_VOICEMAIL;

typedef struct {
    uint16_t nStart_Profile;
    uint8_t nSat_ProfileLen;
    /* Holds at most 34 bytes from offset 3; the record is rounded up to 38. */
    uint8_t pSat_ProfileData[34];
} CFW_PROFILE;

typedef struct {
    uint8_t file_num;
    uint8_t file_arr[40];
} CFW_SAT_REFRESH_FILE_CHG_REQ_T;

typedef struct {
    uint8_t nMaxDurTimeUnit;
    uint8_t nMaxDurLenOfTime;
    uint8_t nMinDurTimeUnit;
    uint8_t nMinDurLenOfTime;
} CFW_SUSP_FUNC_SELECT;

CFW_RECORD_SIZE(CFW_UsimEfStatus, 8);
CFW_RECORD_AT(CFW_UsimEfStatus, fileId, 2);
CFW_RECORD_AT(CFW_UsimEfStatus, recordLength, 6);
CFW_RECORD_SIZE(CFW_SIMSTATUS, 1);
CFW_RECORD_SIZE(CFW_IMSI_T, 12);
CFW_RECORD_AT(CFW_IMSI_T, imsi_val, 4);
CFW_RECORD_SIZE(CFW_SPN_INFO, 19);
CFW_RECORD_SIZE(CFW_PBK_STRORAGE_INFO, 68);
CFW_RECORD_AT(CFW_PBK_STRORAGE_INFO, Bitmap, 4);
CFW_RECORD_SIZE(CFW_SIM_PBK_ENTRY_INFO, 20);
CFW_RECORD_AT(CFW_SIM_PBK_ENTRY_INFO, iFullNameSize, 8);
CFW_RECORD_AT(CFW_SIM_PBK_ENTRY_INFO, phoneIndex, 12);
CFW_RECORD_AT(CFW_SIM_PBK_ENTRY_INFO, pRecordData, 16);
CFW_RECORD_SIZE(CFW_SIM_PBK_ENTRY_INFO_V2, 72);
CFW_RECORD_AT(CFW_SIM_PBK_ENTRY_INFO_V2, iFullNameSize, 60);
CFW_RECORD_AT(CFW_SIM_PBK_ENTRY_INFO_V2, phoneIndex, 64);
CFW_RECORD_AT(CFW_SIM_PBK_ENTRY_INFO_V2, pRecordData, 68);
CFW_RECORD_SIZE(CFW_SIM_PUCT_INFO, 10);
CFW_RECORD_AT(CFW_SIM_PUCT_INFO, iEPPU, 4);
CFW_RECORD_AT(CFW_SIM_PUCT_INFO, padding, 8);
CFW_RECORD_SIZE(CFW_SIM_INFO_VOICEMAIL, 48);
CFW_RECORD_AT(CFW_SIM_INFO_VOICEMAIL, alpha_id, 7);
CFW_RECORD_AT(CFW_SIM_INFO_VOICEMAIL, mailbox_number, 27);
CFW_RECORD_AT(CFW_SIM_INFO_VOICEMAIL, npi, 38);
CFW_RECORD_AT(CFW_SIM_INFO_VOICEMAIL, vm_type, 40);
CFW_RECORD_AT(CFW_SIM_INFO_VOICEMAIL, is_voicemail_exist, 44);
CFW_RECORD_AT(CFW_SIM_INFO_VOICEMAIL, line_index, 45);
CFW_RECORD_SIZE(CFW_PROFILE, 38);
CFW_RECORD_AT(CFW_PROFILE, pSat_ProfileData, 3);
CFW_RECORD_SIZE(CFW_SAT_REFRESH_FILE_CHG_REQ_T, 41);
CFW_RECORD_SIZE(CFW_SUSP_FUNC_SELECT, 4);

OSI_EXTERN_C_END

#endif
