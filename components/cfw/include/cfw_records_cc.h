/* Call-control and supplementary-service records exchanged with the
 * modem's services (wire layouts). Numbers are BCD-packed with their type
 * of number in nType (145: international). */
#ifndef CFW_RECORDS_CC_H
#define CFW_RECORDS_CC_H

#include "cfw_types.h"

/* Gives the byte layouts of dialled numbers, listed calls, forwarding settings and errors, then
   repeats their sizes and key offsets in a table at the end. Two number forms are nested in the
   larger records: the 26-byte dialled form in forwarding settings, the 24-byte form in call
   listings and forwarding answers. Fields are single bytes or byte arrays, so their order alone
   fixes the offsets. */
OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t pDialNumber[21];
    uint8_t nDialNumberSize;
    uint8_t nType;
    uint8_t nClir;
    uint8_t nNumType;
    uint8_t nExtend;
} CFW_DIALNUMBER_V2;

/* Type and size stand in the opposite order to CFW_DIALNUMBER_V2: nType is byte 21 and nSize byte
   22 here. Convert between the two forms field by field, since a raw copy would swap them. */
typedef struct {
    uint8_t nTelNumber[21];
    uint8_t nType;
    uint8_t nSize;
    uint8_t padding[1];
} CFW_TELNUMBER;

typedef struct {
    CFW_TELNUMBER dialNumber;
    bool multiparty;
    uint8_t idx;
    uint8_t direction;
    uint8_t status;
    uint8_t mode;
    uint8_t calling_uri[31];
    /* The 24-byte number and five single bytes put calling_uri at 29; its 31 bytes and these 3 end
       the record at 63, which is also the stride in an array. */
    uint8_t padding[3];
} CFW_CC_CURRENT_CALL_INFO;

typedef CFW_CC_CURRENT_CALL_INFO CFW_CC_CURRENT_CALL_INFO_V2;

typedef struct {
    uint8_t emerg_categ_present;
    uint8_t emerg_categ_value;
} CFW_CcEmergCateg;

typedef struct {
    uint8_t participant_str[511];
    uint8_t nParticipantStrSize;
    uint8_t type;
    uint8_t operation;
} CFW_DIAL_EXT_CONF_CT;

typedef struct {
    uint8_t nReason;
    uint8_t nMode;
    uint8_t nClass;
    uint8_t nTime;
    CFW_DIALNUMBER_V2 nNumber;
} CFW_SS_SET_CALLFORWARDING_INFO;

/* The answer to a forwarding query: active or not, and where to. */
typedef struct {
    uint8_t nStatus; /* 0 not active */
    uint8_t nClass;
    uint8_t nTime;
    /* Keeps nNumber at offset 4, for 4 + 24 = 28 bytes in all. */
    uint8_t padding;
    CFW_TELNUMBER nNumber;
} CFW_SS_QUERY_CALLFORWARDING_RSP;

typedef struct {
    uint8_t locationId;
    uint8_t reason;
    uint8_t ss_reason;
    uint8_t padding;
} CFW_EXTENDED_ERROR;

CFW_RECORD_SIZE(CFW_DIALNUMBER_V2, 26);
CFW_RECORD_AT(CFW_DIALNUMBER_V2, nDialNumberSize, 21);
CFW_RECORD_AT(CFW_DIALNUMBER_V2, nExtend, 25);
CFW_RECORD_SIZE(CFW_TELNUMBER, 24);
CFW_RECORD_AT(CFW_TELNUMBER, nSize, 22);
CFW_RECORD_SIZE(CFW_CC_CURRENT_CALL_INFO, 63);
CFW_RECORD_AT(CFW_CC_CURRENT_CALL_INFO, multiparty, 24);
CFW_RECORD_AT(CFW_CC_CURRENT_CALL_INFO, mode, 28);
CFW_RECORD_AT(CFW_CC_CURRENT_CALL_INFO, calling_uri, 29);
CFW_RECORD_AT(CFW_CC_CURRENT_CALL_INFO, padding, 60);
CFW_RECORD_SIZE(CFW_CC_CURRENT_CALL_INFO_V2, 63);
CFW_RECORD_SIZE(CFW_CcEmergCateg, 2);
CFW_RECORD_SIZE(CFW_DIAL_EXT_CONF_CT, 514);
CFW_RECORD_AT(CFW_DIAL_EXT_CONF_CT, nParticipantStrSize, 511);
CFW_RECORD_SIZE(CFW_SS_SET_CALLFORWARDING_INFO, 30);
CFW_RECORD_AT(CFW_SS_SET_CALLFORWARDING_INFO, nNumber, 4);
CFW_RECORD_SIZE(CFW_EXTENDED_ERROR, 4);
CFW_RECORD_SIZE(CFW_SS_QUERY_CALLFORWARDING_RSP, 28);
CFW_RECORD_AT(CFW_SS_QUERY_CALLFORWARDING_RSP, nNumber, 4);

OSI_EXTERN_C_END

#endif
