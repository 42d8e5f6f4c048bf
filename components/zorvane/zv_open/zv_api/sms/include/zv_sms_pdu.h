/* The SMS PDU codec of the open API: message text to SMS-SUBMIT PDUs (hex
 * text, ready for zv_sms_send_pdu) and received SMS-DELIVER PDUs (hex text)
 * to a plain record. Addresses, time stamps and the user-data header follow
 * 3GPP TS 23.040, the alphabets 3GPP TS 23.038; UTF-8 and UTF-16 are
 * converted strictly (ill-formed text is refused, never patched).
 *
 * Text is given and returned as UTF-8 for both alphabets. A GSM text longer
 * than 160 septets is sent in parts of at most 153 septets, a UCS-2 text
 * longer than 70 UTF-16 units in parts of at most 67 units; each part of a
 * split text carries a concatenation element with an 8-bit reference. */
#ifndef ZV_SMS_PDU_H
#define ZV_SMS_PDU_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Alphabet of zv_pdu_encode. */
#define ZV_PDU_TYPE_GSM7 0
#define ZV_PDU_TYPE_UCS2 1

/* Longest address in digits (3GPP TS 23.040: 20 semi-octets). */
#define ZV_PDU_NUMBER_DIGITS_MAX 20

/* One row of an alphabet map: key to value. */
typedef struct {
    uint16_t key;
    uint16_t value;
} map_node;

/* The result of an encoding: `count` PDUs as NUL-terminated hex texts. The
 * caller frees each text, the array and the record with free(), or all of
 * it with zv_pdus_free(). */
typedef struct {
    int count;
    char **PDU;
} PDUS;

/* A decoded SMS-DELIVER: sender ("+" first for an international number;
 * an alphanumeric sender as text), body as UTF-8 text with body_len its
 * length in bytes, service-centre time as "20yy-mm-dd hh:mm:ss".
 * pdu_str is not filled by the decoder. */
typedef struct {
    char number[32];
    char body[280];
    char time[32];
    int body_len;
    char *pdu_str;
} ZV_SMS_STATUS_INFO;

/* Encodes `content` (content_len bytes of UTF-8; type ZV_PDU_TYPE_GSM7 or
 * ZV_PDU_TYPE_UCS2) for `dest_number` through the service centre `smsc`
 * (NULL or "" leaves the PDU's centre empty). Numbers are digits with an
 * optional leading '+', at most 20 digits. NULL on any refusal: missing
 * number or content, unknown type, text that is not UTF-8, a character the
 * GSM alphabet lacks (type 0), a bad or over-long number, more than 255
 * parts. */
PDUS *zv_pdu_encode(const char *smsc, const char *dest_number, const char *content, int content_len, int type);

/* Frees what zv_pdu_encode returned (NULL is allowed). */
void zv_pdus_free(PDUS *pdus);

/* Decodes the SMS-DELIVER PDU given as `datalen` hex digits in `data`
 * (service-centre field first) into `info`, which is cleared first.
 * 0 on success; -1 for a NULL record or data, bad hex, another message type,
 * an 8-bit or compressed body, or any field that is malformed, over-long or
 * runs past the data (the record is then left cleared). */
int pdu_decode(ZV_SMS_STATUS_INFO *info, const char *data, int datalen);

/* UTF-8 helpers (strict: ill-formed sequences, surrogates and overlong
 * forms are refused). */
/* Characters of the NUL-terminated UTF-8 text `s`; -1 when it is ill-formed. */
int utf8len(const char *s);
/* Converts `src_len` bytes of UTF-8 to UTF-16 units (characters outside the
 * basic plane as surrogate pairs) into dst[0..dst_units); the number of
 * units, or -1 for ill-formed text or too small a buffer. */
int utf8toutf16(const char *src, int src_len, uint16_t *dst, int dst_units);
/* Writes the UTF-8 form of `ch` (1..4 bytes) to `dst`, which has room for 4;
 * 0 for a surrogate or a value above U+10FFFF. */
int utf32toutf8(uint32_t ch, char *dst);
/* Whether the `length` bytes at `source` are one well-formed UTF-8
 * character (length 1..4, as the lead byte announces). */
bool isLegalUTF8(const uint8_t *source, int length);

OSI_EXTERN_C_END

#endif
