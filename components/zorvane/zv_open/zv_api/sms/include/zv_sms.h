/* The SMS family of the open API: result codes, event ids and the records
 * handed to the SMS callback. The PDU codec is in zv_sms_pdu.h. */
#ifndef ZV_SMS_H
#define ZV_SMS_H

#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SMS_SUCCESS = 0,
    ZV_SMS_ERROR = 0x89000001,
    ZV_SMS_NOT_INIT_ERR = 0x89000002,
    ZV_SMS_PARA_ERR = 0x89000003,
    ZV_SMS_NO_MEMORY_ERR = 0x89000004,
    ZV_SMS_SEM_CREATE_ERR = 0x89000005,
    ZV_SMS_SEM_TIMEOUT_ERR = 0x89000006,
    ZV_SMS_NO_MSG_ERR = 0x89000007,
} zv_sms_errcode_e;

/* Events of the SMS callback. */
#define ZV_SMS_INIT_OK_IND 0x89000001
#define ZV_SMS_NEW_MSG_IND 0x89000002
#define ZV_SMS_MEM_FULL_IND 0x89000006
#define ZV_SMS_REPORT_IND 0x89000007

/* A service-centre time stamp: two-digit year, zone in quarter hours. */
typedef struct {
    uint16_t uYear;
    uint8_t uMonth;
    uint8_t uDay;
    uint8_t uHour;
    uint8_t uMinute;
    uint8_t uSecond;
    int8_t iZone;
} zv_sms_time_stamp_s;

/* A new stored message: its index and store. */
typedef struct {
    uint16_t index;
    uint8_t mem;
} zv_sms_new_s;

/* A status report: recipient (text, its length in digits rounded up to an
 * even count, type of address), first octet, message reference, status,
 * service-centre time and discharge time. */
typedef struct {
    char ra[21];
    uint8_t ra_size;
    uint8_t tora;
    uint8_t fo;
    uint8_t mr;
    uint8_t st;
    zv_sms_time_stamp_s scts;
    zv_sms_time_stamp_s dt;
} zv_sms_report_s;

OSI_EXTERN_C_END

#endif
