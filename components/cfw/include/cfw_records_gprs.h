/* Packet-data records exchanged with the modem's services (wire layouts). */
#ifndef CFW_RECORDS_GPRS_H
#define CFW_RECORDS_GPRS_H

#include "cfw_types.h"

/* Fixes the byte image of packet-data settings and data blocks, so that the modem's services and
   their callers read the same memory alike. There are no functions: code fills or reads a record,
   and the CFW_RECORD_SIZE and CFW_RECORD_AT lines state, in bytes, the size and offsets its layout
   has to have. Records made only of bytes have no gaps, while those with wider members also count
   on the compiler's alignment gaps. Changing a member therefore means changing its numbers here
   and the layout used on the other side. */
OSI_EXTERN_C_BEGIN

/* One packet-data context definition. */
typedef struct {
    /* The size members sit apart from the arrays they measure: nApnSize is at offset 3 but pApn at
       284. A size must not exceed its array, so at most 99 for the APN and 64 for the user name or
       password. */
    uint8_t nPdpType;
    uint8_t nDComp;
    uint8_t nHComp;
    uint8_t nApnSize;
    uint8_t nIpType;
    uint8_t nPcscfType[6];
    uint8_t nPcscfNumber;
    /* The 96 bytes leave 16, the length of an IPv6 address, for each of the six nPcscfType
       entries. */
    uint8_t PcscfAddr[96];
    uint8_t nIsEmergency;
    uint8_t nDnsType;
    uint8_t nPdpDnsSize;
    uint8_t pPdpDns[42];
    uint8_t nPdpAddrSize;
    uint8_t nApnUserSize;
    uint8_t nApnPwdSize;
    uint8_t pApnUser[64];
    uint8_t pApnPwd[64];
    uint8_t pApn[99];
    uint8_t pPdpAddr[21];
    uint8_t nNSLPI;
    uint8_t PdnType;
    uint8_t nAuthProt;
} CFW_GPRS_PDPCONT_INFO_V2;

typedef struct {
    uint8_t Cid;
    uint8_t nPdpType;
    uint8_t PDPAddLen;
    /* The array keeps its 21 bytes however short the address is, so APNLen stays at offset 24. */
    uint8_t PDPAddress[21];
    uint8_t APNLen;
    uint8_t AccessPointName[99];
} CFW_GPRS_PDPCONT_DFTPDN_INFO;

typedef struct {
    uint8_t nPdpType;
    uint8_t nAuthProt;
    uint8_t nApnSize;
    uint8_t nApnUserSize;
    uint8_t nApnPwdSize;
    uint8_t pApnUser[64];
    uint8_t pApnPwd[64];
    uint8_t pApn[99];
} CFW_GPRS_DFTPDN_INFO;

typedef struct {
    /* No length goes with these strings, so a reader has to look for the end inside each array and
       stop at its bound. */
    char apn[99];
    char username[64];
    char password[64];
} CFW_APNS_UNAME_UPWD;

typedef struct {
    uint8_t OperatorId[6];
    uint8_t Defaultapn[10];
} OPER_DEFAULT_APN_INFO_V2;

typedef struct {
    uint8_t nApnSize;
    uint8_t pApn[99];
} CFW_GPRS_DYNAMIC_APN_INFO;

typedef struct {
    uint8_t nPdpAddrSize;
    uint8_t pPdpAddr[21];
} CFW_GPRS_DYNAMIC_IP_INFO;

typedef struct {
    uint8_t nPrecedence;
    uint8_t nDelay;
    uint8_t nReliability;
    uint8_t nPeak;
    uint8_t nMean;
    /* Keeps the 16-bit members starting at 8. Alignment alone would put nTrafficClass at 6 and
       shrink the record to 30 bytes. */
    uint8_t padding[3];
    uint16_t nTrafficClass;
    uint16_t nMaximumbitrateUL;
    uint16_t nMaximumbitrateDL;
    uint16_t nGuaranteedbitrateUL;
    uint16_t nGuaranteedbitrateDL;
    uint16_t nDeliveryOrder;
    uint16_t nMaximumSDUSize;
    uint16_t nDeliveryOfErroneousSDU;
    uint16_t nTransferDelay;
    uint16_t nTrafficHandlingPriority;
    uint16_t nSDUErrorRatio;
    uint16_t nResidualBER;
} CFW_GPRS_QOS;

typedef struct {
    uint8_t nQci;
    /* Aligned to four, so three unnamed bytes follow nQci. */
    uint32_t nDlGbr;
    uint32_t nUlGbr;
    uint32_t nDlMbr;
    uint32_t nUlMbr;
} CFW_EQOS;

/* One packet filter; pNext links filters in the memory of the processor
 * that built the list. */
typedef struct _CFW_TFT_SET {
    uint16_t Pf_BitMap;
    uint8_t Pf_ID;
    uint8_t Pf_EvaPreIdx;
    /* The address arrays, 8 and 32 bytes, are twice the length of an IPv4 and an IPv6 address. */
    uint8_t Pf_RmtAddrIPv4[8];
    uint8_t Pf_RmtAddrIPv6[32];
    uint8_t Pf_PortNum_NH;
    uint16_t Pf_LocalPortRangeMin;
    uint16_t Pf_LocalPortRangeMax;
    uint16_t Pf_RemotPortRangeMin;
    uint16_t Pf_RemotPortRangeMax;
    uint32_t Pf_SPI;
    uint8_t Pf_TOS_TC[2];
    uint32_t Pf_FlowLabel;
    uint8_t Pf_Direct;
    uint8_t Pf_LocalAddrIPv4[8];
    uint8_t Pf_LocalAddrIPv6[32];
    /* Four bytes wide in the wire layout: an eight-byte pointer would still start at 112 but make
       the record 120 bytes. */
    struct _CFW_TFT_SET *pNext;
} CFW_TFT_SET;

typedef struct {
    uint8_t bValid;
    uint8_t bEmergency;
    uint8_t nPcscfNumber;
    uint8_t PcscfType[6];
    uint8_t PcscfAddr[96];
} CFW_USER_PCSCF_ADDR;

typedef struct {
    uint8_t nTimeValue;
    uint8_t nMaxCount;
} CFW_PDN_TIMER_MAXCOUNT_INFO;

typedef struct {
    uint8_t rai;
    uint8_t exception_data;
    uint16_t exempted_service_type;
} CFW_DATA_ATTRIBUTE_T;

/* Uplink or downlink data of a context: nDataLength bytes start at pData
 * (the record is the head of a longer block). */
typedef struct {
    uint16_t nDataLength;
    CFW_DATA_ATTRIBUTE_T attribute;
    uint8_t padding;
    /* The first data byte, already counted in the record's 8 bytes. A block with 100 data bytes
       needs 7 + 100 = 107 bytes, so work from the offset of pData, not from the record size. The
       data starts at an odd offset and should not be read through a wider pointer. */
    uint8_t pData[1];
} CFW_GPRS_DATA;

CFW_RECORD_SIZE(CFW_GPRS_PDPCONT_INFO_V2, 407);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, nPcscfType, 5);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, nPcscfNumber, 11);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, PcscfAddr, 12);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, nIsEmergency, 108);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, pPdpDns, 111);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, nPdpAddrSize, 153);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, pApnUser, 156);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, pApnPwd, 220);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, pApn, 284);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, pPdpAddr, 383);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, nNSLPI, 404);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_INFO_V2, nAuthProt, 406);
CFW_RECORD_SIZE(CFW_GPRS_PDPCONT_DFTPDN_INFO, 124);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_DFTPDN_INFO, APNLen, 24);
CFW_RECORD_AT(CFW_GPRS_PDPCONT_DFTPDN_INFO, AccessPointName, 25);
CFW_RECORD_SIZE(CFW_GPRS_DFTPDN_INFO, 232);
CFW_RECORD_AT(CFW_GPRS_DFTPDN_INFO, pApnUser, 5);
CFW_RECORD_AT(CFW_GPRS_DFTPDN_INFO, pApnPwd, 69);
CFW_RECORD_AT(CFW_GPRS_DFTPDN_INFO, pApn, 133);
CFW_RECORD_SIZE(CFW_APNS_UNAME_UPWD, 227);
CFW_RECORD_AT(CFW_APNS_UNAME_UPWD, username, 99);
CFW_RECORD_AT(CFW_APNS_UNAME_UPWD, password, 163);
CFW_RECORD_SIZE(OPER_DEFAULT_APN_INFO_V2, 16);
CFW_RECORD_SIZE(CFW_GPRS_DYNAMIC_APN_INFO, 100);
CFW_RECORD_SIZE(CFW_GPRS_DYNAMIC_IP_INFO, 22);
CFW_RECORD_SIZE(CFW_GPRS_QOS, 32);
CFW_RECORD_AT(CFW_GPRS_QOS, nTrafficClass, 8);
CFW_RECORD_AT(CFW_GPRS_QOS, nResidualBER, 30);
CFW_RECORD_SIZE(CFW_EQOS, 20);
CFW_RECORD_AT(CFW_EQOS, nDlGbr, 4);
CFW_RECORD_AT(CFW_EQOS, nUlMbr, 16);
CFW_RECORD_SIZE(CFW_TFT_SET, 116);
CFW_RECORD_AT(CFW_TFT_SET, Pf_RmtAddrIPv6, 12);
CFW_RECORD_AT(CFW_TFT_SET, Pf_PortNum_NH, 44);
CFW_RECORD_AT(CFW_TFT_SET, Pf_LocalPortRangeMin, 46);
CFW_RECORD_AT(CFW_TFT_SET, Pf_RemotPortRangeMax, 52);
/* Pf_RemotPortRangeMax ends at 54, so two unnamed bytes precede this 32-bit member. Pf_FlowLabel
   has the same gap before it. */
CFW_RECORD_AT(CFW_TFT_SET, Pf_SPI, 56);
CFW_RECORD_AT(CFW_TFT_SET, Pf_TOS_TC, 60);
CFW_RECORD_AT(CFW_TFT_SET, Pf_FlowLabel, 64);
CFW_RECORD_AT(CFW_TFT_SET, Pf_Direct, 68);
CFW_RECORD_AT(CFW_TFT_SET, Pf_LocalAddrIPv4, 69);
CFW_RECORD_AT(CFW_TFT_SET, Pf_LocalAddrIPv6, 77);
CFW_RECORD_AT(CFW_TFT_SET, pNext, 112);
CFW_RECORD_SIZE(CFW_USER_PCSCF_ADDR, 105);
CFW_RECORD_AT(CFW_USER_PCSCF_ADDR, PcscfAddr, 9);
CFW_RECORD_SIZE(CFW_PDN_TIMER_MAXCOUNT_INFO, 2);
CFW_RECORD_SIZE(CFW_DATA_ATTRIBUTE_T, 4);
CFW_RECORD_AT(CFW_DATA_ATTRIBUTE_T, exempted_service_type, 2);
CFW_RECORD_SIZE(CFW_GPRS_DATA, 8);
CFW_RECORD_AT(CFW_GPRS_DATA, attribute, 2);
CFW_RECORD_AT(CFW_GPRS_DATA, padding, 6);
CFW_RECORD_AT(CFW_GPRS_DATA, pData, 7);

OSI_EXTERN_C_END

#endif
