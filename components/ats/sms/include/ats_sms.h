/* The SMS group of the AT side: PDU and text routines shared by the SMS
 * indications and the open API's SMS family. All are synchronous and keep
 * no state; a PDU here is the service-centre field (length octet L, then L
 * octets) followed by the TPDU. Every length read from a PDU is checked
 * against the given length before it is used. */
#ifndef ATS_SMS_H
#define ATS_SMS_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records_sms.h"
#include <stddef.h>

#include "osi_compiler.h"
#include "osi_api.h"
#include "zv_sms.h"

OSI_EXTERN_C_BEGIN

/* The longest PDU the modem takes: centre and TPDU. */
#define AT_SMS_PDU_LEN_MAX 176

/* Modem message status to 27.005 status. */
typedef struct {
    uint8_t value1;
    uint8_t value2;
} smsValueIntegerMap_t;
extern const smsValueIntegerMap_t gSmsStatusCfwToAt[9];

/* Whether the PDU of *nPduLen octets is well formed: addresses of at most 20
 * digits, a known alphabet, a user-data length within its limit (160
 * septets, 140 octets) and user data inside the PDU.
 * Send use (bReadOrListMsgFlag false): the PDU must end exactly with its
 * user data and be at most 176 octets.
 * Read or list use: the PDU may be followed by other bytes (a stored
 * record); *nPduLen is set to the PDU's own length and, when a byte follows
 * it inside the given length, that byte is set to 0. */
bool atSmsIsPduValid(uint8_t *pPduData, uint16_t *nPduLen, bool bReadOrListMsgFlag);

/* Copies the PDU of *pSize octets to outPdu; when its service-centre field
 * is empty (length 0), the SIM's configured centre (its length octet and
 * that many octets) takes the empty field's place and *pSize grows by the
 * centre's length. outPdu needs *pSize + 11 octets. False for NULL
 * pointers, size 0, or a centre that cannot be read or is longer than 11
 * octets (nothing is written then). */
bool atSmsPduAddSca(const uint8_t *inPdu, uint8_t *outPdu, uint16_t *pSize, uint8_t nSim);

/* The address of `size` octets (`bcd`) as text in `s`: type 208
 * (alphanumeric) `size` GSM septets (their GSM codes, one per byte); type
 * 145 (international) "+" and the digits; other types the digits. `s`
 * needs 2 * size + 2 bytes. Its length, or -1 (s empty) for NULL pointers,
 * more than 11 octets or malformed digits. */
int _smsNumberStr(const uint8_t *bcd, uint8_t size, uint8_t type, char *s);

/* Whether the modem status maps to a non-zero 27.005 status: false for the
 * modem's 0 and 1 (unread), true for the others, unknown ones included
 * (they map to 255). */
bool atSmsGetStatus(uint8_t status);

/* GSM 7-bit unpacking (3GPP TS 23.038) of seven_bits_data_len octets from
 * bit seven_bits_data_offset (0..7): one septet per output byte. The count
 * is (8 x length - offset) / 7, one less when that is exact and the last
 * septet is the carriage-return filler. False for NULL pointers, an offset
 * above 7, or an output shorter than the count; otherwise the output is
 * zeroed, filled, and *eight_bits_data_len set to the count. */
bool atSmsUnpack7bitsTo8bits(const uint8_t *seven_bits_data_ptr, uint16_t seven_bits_data_len,
                             uint8_t seven_bits_data_offset, uint8_t *eight_bits_data_ptr,
                             uint16_t *eight_bits_data_len);

/* Seven semi-octet time-stamp octets (3GPP TS 23.040 9.2.3.11) to the
 * record: two-digit year, month, day, hour, minute, second and the zone in
 * quarter hours with its sign (bit 3 of the first semi-octet). Nothing for
 * NULL pointers. */
void zorv_time_bcd2stamp(const uint8_t *time_bcd, TM_SMS_TIME_STAMP *time_stamp);

/* The message class of a data coding scheme (3GPP TS 23.038 clause 4), or
 * -1 when it names none. Classes are read from the general data coding
 * groups with bit 4 set and from the group 0xF0..0xFF; the message-waiting
 * groups carry no class. */
int atSmsGetClass(uint8_t dcs);
bool atSmsIsClass0(uint8_t dcs);
/* Class-0 messages are stored when bit 0 of the class-0 setting is set. */
bool atSmsIsClass0Save(uint8_t class0_sms_save);
/* Whether a new message is announced as stored (+CMTI) or directly (+CMT)
 * under the new-message indication setting cnmi_mt. */
bool atSmsIsCmti(uint8_t dcs, uint8_t cnmi_mt, uint8_t class0_sms_save);
bool atSmsIsCmt(uint8_t dcs, uint8_t cnmi_mt, uint8_t class0_sms_save);
/* Whether the host must confirm the message (+CNMA) before it is
 * acknowledged, with the modem's SMS service mode. */
bool atSmsIsNeedCnma(uint8_t dcs, uint8_t cnmi_mt, uint8_t class0_sms_save, bool sms_service_mode);

/* The SMS-STATUS-REPORT TPDU of `len` octets (without the centre field) to
 * the record of the SMS callback's report event: first octet, reference,
 * recipient, service-centre and discharge times, status. False (record
 * cleared) for NULL pointers, another message type, a TPDU cut short or a
 * recipient that does not fit `ra` (20 characters). */
bool atSmsDecodeStatusReport(const uint8_t *tpdu, uint16_t len, zv_sms_report_s *report);

/* CP936 text to upper-case UTF-16BE hex text, allocated (caller frees);
 * NULL when it cannot be converted or allocated. */
char *atSmsDataToUcs2Charset(const uint8_t *src, uint16_t srcLen);


/* Node types of the modem's SMS records. Reads: 1 text without and 3 with
 * the header fields, 7 a PDU. New-message indications: 5 and 34 text
 * without, 33 with the header fields, 32 a PDU, 64 a status-report PDU,
 * 65 a status report as text. */
#define AT_SMS_NODE_TEXT_NO_HRD 1
#define AT_SMS_NODE_TEXT_WITH_HRD 3
#define AT_SMS_NODE_NEW_TEXT 5
#define AT_SMS_NODE_PDU 7
#define AT_SMS_NODE_NEW_PDU 32
#define AT_SMS_NODE_TEXT_IND 33
#define AT_SMS_NODE_NEW_TEXT_NO_HRD 34
#define AT_SMS_NODE_STATUS_PDU 64
#define AT_SMS_NODE_STATUS_TEXT 65
/* Octets of a new-message indication's node block. */
#define AT_SMS_NEW_IND_BLOCK 256
/* The modem's store ids. */
#define AT_SMS_STORE_ME 1
#define AT_SMS_STORE_SM 2

/* Cell-broadcast alphabets. */
#define AT_SMS_DEFAULT_ALPHABET 0
#define AT_SMS_8_BIT_ALPHBET 1
#define AT_SMS_UCS2_ALPHABET 2
#define AT_SMS_RESERVED_ALPHABET 3

/* A text node's user data (`length` octets, `dcs`) in the AT character set
 * (allocated into *dst, its length in *dstSize); false when it cannot be
 * converted or allocated. */
bool atSmsGenerateUrc(const uint8_t *data, uint16_t length, char **dst, int *dstSize, uint8_t dcs);
/* UCS-2 octets as upper-case hex text (allocated), or converted to CP936
 * when that buffer cannot be had. */
char *atSmsDataUcs2ToLocal(const uint8_t *data, uint16_t size, int *dstSize);
/* The text of a modem node (types 1, 3, 33 through atSmsGenerateUrc; 7 the
 * PDU with its service centre as hex), allocated into *dst. */
bool _smsNodeDataStr(uint8_t type, const void *info, char **dst, int *dstSize, uint8_t nSim);
/* A copy of at most `max` characters of s (NULL for NULL or no memory). */
char *atSmsStrDupBounded(const char *s, size_t max);

/* The indication handlers (registered by the SMS start-up). */
void _onEV_CFW_NEW_EMS_SMS_IND(const osiEvent_t *event);
void _onEV_CFW_SMS_INFO_IND(const osiEvent_t *event);
void _onEV_CFW_CB_MSG_IND(const osiEvent_t *event);
void _onEV_CFW_CB_PAGE_IND(const osiEvent_t *event);
/* The host did not confirm a message within 15 s (ctx: the SIM). */
void NewSms_TimerCB(void *ctx);
/* Incomplete cell-broadcast messages kept for the SIM (at most 8). */
unsigned atSmsCbPendingCount(uint8_t nSim);

/* Sees every indication text composed (for tests and traces); NULL to stop. */
typedef void (*atSmsUrcObserver_t)(uint8_t sim, const char *text, unsigned length);
void atSmsSetUrcObserver(atSmsUrcObserver_t observer);

/* The SIM's SMS start-up: 0, 320 (a step failed) or 300 (format or class 0
 * refused). */
uint32_t atCfwSmsInit(uint16_t nUTI, uint8_t nSim);
/* At the AT side's start: in a PSM-restore boot the indications are taken
 * at once. */
void atCfwSmsInitEx(void);

OSI_EXTERN_C_END

#endif
