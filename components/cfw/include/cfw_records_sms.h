/* SMS and cell-broadcast records exchanged with the modem's services (wire
 * layouts). */
#ifndef CFW_RECORDS_SMS_H
#define CFW_RECORDS_SMS_H

#include "cfw_types.h"

/* Defines the fixed layouts in which short messages, their parameters, storage counts, delivery
   reports and cell-broadcast settings cross between the two processors. A listed message travels
   as a common node followed by a union of the possible message forms, and the indication records
   carry the same kinds of fields together with a storage id and index. The union has no tag, so a
   reader must already know which form was written before touching its members. The assertions
   after the types pin sizes and selected offsets, so a field can't be added, widened or moved
   without changing both sides together. */
OSI_EXTERN_C_BEGIN

typedef struct {
    /* Apart from the shared bit-field byte, the members are single bytes or byte arrays, so the
       record has alignment 1 and its 26 bytes contain no hidden gaps. */
    uint8_t vp;
    uint8_t pid;
    uint8_t dcs;
    uint8_t mti;
    uint8_t ssr;
    /* One byte, filled from its least significant bit. */
    uint8_t bearer : 2;
    /* With bearer = 2 and bSimChange = 1 the byte reads 0x06: bearer takes bits 0 and 1, this flag
       bit 2, and bReserved the remaining five. */
    uint8_t bSimChange : 1;
    uint8_t bReserved : 5;
    uint8_t mr;
    uint8_t rp;
    /* Fixed 12 bytes with no length member beside it in this record, so the end of the number has
       to come from the contents. */
    uint8_t nNumber[12];
    uint8_t udhi;
    uint8_t rd;
    uint8_t vpf;
    uint8_t nSaveToSimFlag;
    uint8_t nIndex;
    uint8_t bDefault;
} CFW_SMS_PARAMETER;

typedef struct {
    uint16_t usedSlot;
    uint16_t totalSlot;
    uint16_t unReadRecords;
    uint16_t readRecords;
    uint16_t sentRecords;
    uint16_t unsentRecords;
    uint16_t unknownRecords;
    uint16_t storageId;
} CFW_SMS_STORAGE_INFO;

typedef struct {
    uint16_t nCount;
    uint16_t nStartIndex;
    uint8_t nStorage;
    uint8_t nType;
    uint8_t nStatus;
    uint8_t nOption;
    /* The three named bytes end at offset 11; the compiler adds one more so that the size is a
       multiple of two, which gives the asserted 12. */
    uint8_t padding[3];
} CFW_SMS_LIST;

typedef struct {
    /* Has to occupy four bytes, since nStorage is asserted at offset 4; a build with 64-bit
       pointers would fail there. */
    void *pNode;
    uint16_t nStorage;
    uint16_t nStatus;
    uint16_t nConcatPrevIndex;
    uint16_t nConcatNextIndex;
    uint16_t nConcatCurrentIndex;
    uint8_t nType;
    uint8_t padding;
} CFW_SMS_NODE;

/* Eight bytes with 2-byte alignment because of uYear. Records that embed it can therefore place it
   at offsets such as 22 or 30, which aren't multiples of four. */
typedef struct {
    uint16_t uYear;
    uint8_t uMonth;
    uint8_t uDay;
    uint8_t uHour;
    uint8_t uMinute;
    uint8_t uSecond;
    /* Signed, unlike its neighbours, so zones on either side of zero can be expressed; reading it
       as uint8_t would turn -4 into 252. */
    int8_t iZone;
} TM_SMS_TIME_STAMP;

typedef struct {
    uint8_t nSMSCInfo[12];
    uint8_t nPID;
    uint8_t nDCS;
    uint8_t nVP;
    uint8_t nFlag;
} CFW_SIM_SMS_PARAMETERS;

typedef struct {
    uint16_t MId;
    uint8_t DCS;
    uint8_t len;
    /* The data ends at offset 97, and one trailing byte brings the record to 98; len is the
       separate length, at most 93 for what fits here. */
    uint8_t data[93];
} CFW_SMS_CB_MSG_NODE_T;

typedef struct {
    uint16_t SimFileSize;
    uint8_t CbActiveStatus;
    uint8_t CbType;
    /* Each count precedes its own array and must not exceed it: 20 for Mid, 20 for Mir and 17 for
       Dcs. A hidden byte follows MidNb and MirNb so that the 16-bit arrays start at even offsets,
       6 and 48. */
    uint8_t MidNb;
    uint16_t Mid[20];
    uint8_t MirNb;
    uint16_t Mir[20];
    uint8_t DcsNb;
    uint8_t Dcs[17];
} CB_CTX_T;

typedef struct {
    uint16_t nTpUdl;
    uint16_t nDataSize;
    uint8_t nStatus;
    uint8_t padding[3];
    uint8_t pData[176];
} CFW_SMS_PDU_INFO_V2;

typedef struct {
    uint8_t oa[21];
    uint8_t oa_size;
    /* Named filler that puts scts at 24; without it the time stamp would start at 22 and every
       later offset would shift. */
    uint8_t padding[2];
    TM_SMS_TIME_STAMP scts;
    uint8_t stat;
    uint8_t tooa;
    uint16_t length;
    uint8_t data[160];
} CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2;

typedef struct {
    uint8_t oa[21];
    uint8_t oa_size;
    uint8_t sca[21];
    uint8_t sca_size;
    TM_SMS_TIME_STAMP scts;
    /* tooa precedes tosca here, while CFW_SMS_TXT_HRD_IND_V2 has them the other way round. Copy
       between the two records member by member, not as a block. */
    uint8_t tooa;
    uint8_t tosca;
    uint8_t stat;
    uint8_t fo;
    uint8_t pid;
    uint8_t dcs;
    uint16_t length;
    uint8_t data[160];
} CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2;

typedef struct {
    uint8_t oa[21];
    uint8_t oa_size;
    uint8_t sca[21];
    uint8_t sca_size;
    TM_SMS_TIME_STAMP scts;
    uint8_t tosca;
    uint8_t tooa;
    uint8_t fo;
    uint8_t pid;
    uint8_t dcs;
    uint8_t real_dcs;
    /* This byte is at 58 and a hidden one follows at 59, so the 16-bit nStorageId lands on 60. */
    uint8_t padding;
    uint16_t nStorageId;
    uint16_t nIndex;
    uint16_t nDataLen;
    uint8_t pData[176];
} CFW_SMS_TXT_HRD_IND_V2;

typedef struct {
    uint8_t oa[21];
    uint8_t oa_size;
    uint8_t tooa;
    uint8_t dcs;
    TM_SMS_TIME_STAMP scts;
    uint16_t nStorageId;
    uint16_t nIndex;
    /* Another hidden byte comes after this one, moving nDataLen from 37 to the even offset 38. */
    uint8_t padding;
    uint16_t nDataLen;
    uint8_t pData[160];
} CFW_SMS_TXT_NO_HRD_IND_V2;

typedef struct {
    TM_SMS_TIME_STAMP scts;
    TM_SMS_TIME_STAMP dt;
    uint8_t stat;
    uint8_t fo;
    uint8_t mr;
    uint8_t padding;
    /* Four bytes wide here and in the V1 report, but a single byte in CFW_SMS_TXT_STATUS_IND, so
       the value needs converting when it passes between them. */
    uint32_t st;
} CFW_SMS_TXT_REPORT_V0_INFO;

typedef struct {
    uint8_t ra[21];
    uint8_t ra_size;
    TM_SMS_TIME_STAMP scts;
    TM_SMS_TIME_STAMP dt;
    uint8_t tora;
    uint8_t stat;
    uint8_t fo;
    uint8_t mr;
    /* mr ends at 42, so two hidden bytes precede this 32-bit member and it starts at 44. */
    uint32_t st;
} CFW_SMS_TXT_REPORT_V1_INFO;

typedef struct {
    uint8_t ra[21];
    uint8_t ra_size;
    uint8_t tora;
    uint8_t fo;
    uint8_t mr;
    uint8_t st;
    uint16_t nStorageId;
    uint16_t nIndex;
    TM_SMS_TIME_STAMP scts;
    TM_SMS_TIME_STAMP dt;
} CFW_SMS_TXT_STATUS_IND;

typedef struct {
    uint8_t da[21];
    uint8_t da_size;
    uint8_t stat;
    uint8_t padding;
    uint16_t length;
    uint8_t data[160];
} CFW_SMS_TXT_SUBMITTED_NO_HRD_INFO_V2;

typedef struct {
    uint8_t da[21];
    uint8_t da_size;
    uint8_t sca[21];
    uint8_t sca_size;
    uint8_t toda;
    uint8_t tosca;
    uint8_t stat;
    uint8_t fo;
    uint8_t pid;
    uint8_t dcs;
    uint8_t vp;
    /* Fills 51 to 53, so length falls on 54 and nTime on the 4-byte boundary 56. */
    uint8_t padding[3];
    uint16_t length;
    uint32_t nTime;
    uint8_t data[160];
} CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2;

/* All members start at offset 0 and overlap, so writing one form destroys another. uTxtStatus and
   uTxtStatusInd have the same type and are two names for the same view. */
typedef union {
    CFW_SMS_TXT_STATUS_IND uTxtStatus;
    CFW_SMS_TXT_HRD_IND_V2 uTxtHRDV2;
    CFW_SMS_TXT_NO_HRD_IND_V2 uTxtNoHRD;
    CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2 uSubmitWithHRDV2;
    CFW_SMS_TXT_SUBMITTED_NO_HRD_INFO_V2 uSubmitNoHRDV2;
    CFW_SMS_PDU_INFO_V2 uPDUV2;
    CFW_SMS_TXT_REPORT_V1_INFO uTxtReportV1;
    CFW_SMS_TXT_REPORT_V0_INFO uTxtReportV0;
    CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2 uTxtDevliveredWithHRDV2;
    CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2 uTxtDeliveredNoHRDV2;
    CFW_SMS_TXT_STATUS_IND uTxtStatusInd;
} CFW_SMS_INFO_UNION;

typedef struct {
    CFW_SMS_NODE node;
    CFW_SMS_INFO_UNION info;
} CFW_SMS_NODE_EX;

/* The concatenation information of a new message (the 8-octet second block
 * of EV_CFW_NEW_SMS_IND and EV_CFW_NEW_EMS_IND). */
typedef struct {
    uint8_t nMaxNum;     /* parts */
    uint8_t nCurrentNum; /* this part's sequence number */
    uint16_t nRerNum;    /* reference */
    uint16_t nDesPortNum;
    uint16_t nOriPortNum;
} CFW_EMS_INFO;

/* Size and offset checks don't notice neighbours of equal width trading places, such as tooa and
   tosca, so member order has to be kept by hand as well. */
CFW_RECORD_SIZE(CFW_EMS_INFO, 8);
CFW_RECORD_SIZE(CFW_SMS_PARAMETER, 26);
CFW_RECORD_AT(CFW_SMS_PARAMETER, mr, 6);
CFW_RECORD_AT(CFW_SMS_PARAMETER, nNumber, 8);
CFW_RECORD_AT(CFW_SMS_PARAMETER, udhi, 20);
CFW_RECORD_AT(CFW_SMS_PARAMETER, bDefault, 25);
CFW_RECORD_SIZE(CFW_SMS_STORAGE_INFO, 16);
CFW_RECORD_AT(CFW_SMS_STORAGE_INFO, storageId, 14);
CFW_RECORD_SIZE(CFW_SMS_LIST, 12);
CFW_RECORD_AT(CFW_SMS_LIST, nStorage, 4);
CFW_RECORD_AT(CFW_SMS_LIST, padding, 8);
CFW_RECORD_SIZE(CFW_SMS_NODE, 16);
CFW_RECORD_AT(CFW_SMS_NODE, nStorage, 4);
CFW_RECORD_AT(CFW_SMS_NODE, nConcatCurrentIndex, 12);
CFW_RECORD_AT(CFW_SMS_NODE, nType, 14);
CFW_RECORD_SIZE(TM_SMS_TIME_STAMP, 8);
CFW_RECORD_AT(TM_SMS_TIME_STAMP, iZone, 7);
CFW_RECORD_SIZE(CFW_SIM_SMS_PARAMETERS, 16);
CFW_RECORD_SIZE(CFW_SMS_CB_MSG_NODE_T, 98);
CFW_RECORD_SIZE(CB_CTX_T, 106);
CFW_RECORD_AT(CB_CTX_T, Mid, 6);
CFW_RECORD_AT(CB_CTX_T, MirNb, 46);
CFW_RECORD_AT(CB_CTX_T, Mir, 48);
CFW_RECORD_AT(CB_CTX_T, DcsNb, 88);
CFW_RECORD_AT(CB_CTX_T, Dcs, 89);
CFW_RECORD_SIZE(CFW_SMS_PDU_INFO_V2, 184);
CFW_RECORD_AT(CFW_SMS_PDU_INFO_V2, pData, 8);
CFW_RECORD_SIZE(CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2, 196);
CFW_RECORD_AT(CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2, scts, 24);
CFW_RECORD_AT(CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2, length, 34);
CFW_RECORD_AT(CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2, data, 36);
CFW_RECORD_SIZE(CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2, 220);
CFW_RECORD_AT(CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2, scts, 44);
CFW_RECORD_AT(CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2, length, 58);
CFW_RECORD_AT(CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2, data, 60);
CFW_RECORD_SIZE(CFW_SMS_TXT_HRD_IND_V2, 242);
CFW_RECORD_AT(CFW_SMS_TXT_HRD_IND_V2, real_dcs, 57);
CFW_RECORD_AT(CFW_SMS_TXT_HRD_IND_V2, nStorageId, 60);
CFW_RECORD_AT(CFW_SMS_TXT_HRD_IND_V2, nDataLen, 64);
CFW_RECORD_AT(CFW_SMS_TXT_HRD_IND_V2, pData, 66);
CFW_RECORD_SIZE(CFW_SMS_TXT_NO_HRD_IND_V2, 200);
CFW_RECORD_AT(CFW_SMS_TXT_NO_HRD_IND_V2, nStorageId, 32);
CFW_RECORD_AT(CFW_SMS_TXT_NO_HRD_IND_V2, padding, 36);
CFW_RECORD_AT(CFW_SMS_TXT_NO_HRD_IND_V2, nDataLen, 38);
CFW_RECORD_AT(CFW_SMS_TXT_NO_HRD_IND_V2, pData, 40);
CFW_RECORD_SIZE(CFW_SMS_TXT_REPORT_V0_INFO, 24);
CFW_RECORD_AT(CFW_SMS_TXT_REPORT_V0_INFO, st, 20);
CFW_RECORD_SIZE(CFW_SMS_TXT_REPORT_V1_INFO, 48);
CFW_RECORD_AT(CFW_SMS_TXT_REPORT_V1_INFO, dt, 30);
CFW_RECORD_AT(CFW_SMS_TXT_REPORT_V1_INFO, tora, 38);
CFW_RECORD_AT(CFW_SMS_TXT_REPORT_V1_INFO, st, 44);
CFW_RECORD_SIZE(CFW_SMS_TXT_STATUS_IND, 46);
CFW_RECORD_AT(CFW_SMS_TXT_STATUS_IND, nStorageId, 26);
CFW_RECORD_AT(CFW_SMS_TXT_STATUS_IND, scts, 30);
CFW_RECORD_AT(CFW_SMS_TXT_STATUS_IND, dt, 38);
CFW_RECORD_SIZE(CFW_SMS_TXT_SUBMITTED_NO_HRD_INFO_V2, 186);
CFW_RECORD_AT(CFW_SMS_TXT_SUBMITTED_NO_HRD_INFO_V2, length, 24);
CFW_RECORD_AT(CFW_SMS_TXT_SUBMITTED_NO_HRD_INFO_V2, data, 26);
CFW_RECORD_SIZE(CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2, 220);
CFW_RECORD_AT(CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2, padding, 51);
CFW_RECORD_AT(CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2, length, 54);
CFW_RECORD_AT(CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2, nTime, 56);
CFW_RECORD_AT(CFW_SMS_TXT_SUBMITTED_WITH_HRD_INFO_V2, data, 60);
/* The largest member is CFW_SMS_TXT_HRD_IND_V2 with 242 bytes; members holding a uint32_t raise
   the alignment to 4, which rounds the union up to 244. */
CFW_RECORD_SIZE(CFW_SMS_INFO_UNION, 244);
/* 16 bytes of node plus 244 of union; the node's size is already a multiple of four, so no gap
   separates them. */
CFW_RECORD_SIZE(CFW_SMS_NODE_EX, 260);
CFW_RECORD_AT(CFW_SMS_NODE_EX, info, 16);

OSI_EXTERN_C_END

#endif
