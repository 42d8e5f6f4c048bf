// Inside the SMS PDU codec: the split of a text into parts, the alphabet
// steps and the 7-bit packing, shared by the codec and its tests.
#ifndef ZV_SMS_PDU_INTERNAL_H
#define ZV_SMS_PDU_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zv_sms_pdu.h"

namespace zv::smspdu {

// GSM 7-bit limits of 3GPP TS 23.040 / 23.038.
constexpr int kSeptetsSingle = 160; // a text sent whole
constexpr int kSeptetsPart = 153;   // one part behind the 6-octet header
constexpr int kUnitsSingle = 70;    // UCS-2, in UTF-16 units
constexpr int kUnitsPart = 67;
constexpr int kUserDataOctets = 140;
constexpr int kPartsMax = 255; // the header's part count is one octet
constexpr uint8_t kEscape = 0x1B;

// The split text: `total` parts, each a NUL-terminated UTF-8 text.
struct UDS {
    int total;
    char **Data;
};

// The concatenation element of one part (8-bit reference).
struct PDUUDH {
    int count;    // element data bytes
    uint8_t UDHL; // header length octet
    uint8_t IEI;
    uint8_t IEDL;
    uint8_t IED[4];
};

// Decodes the next UTF-8 character of s[0..len) into *ch; its byte length,
// or 0 when it is ill-formed or cut.
int next_char(const char *s, int len, uint32_t *ch);
// Byte length of the first n characters of s[0..len) (all of it when fewer).
int utf8_get_size(const char *s, int len, int n);

// The GSM septets of one character: 1 (same code or main table), 2 (escape
// and extension code), 0 when the alphabet lacks it. `out` takes them.
int BIT7Encoding(uint32_t ch, uint8_t out[2]);
// Septets the UTF-8 text needs in the GSM alphabet; -1 when it is not UTF-8
// or holds a character the alphabet lacks.
int septets_length(const char *s, int len);
// Bytes of the longest start of s[0..len) that fits into `septets` without
// splitting an extension character from its escape.
int septets_to_chars(const char *s, int len, int septets);

// Splits the text by alphabet (`type` 0 GSM, 1 UCS-2); nullptr when refused.
UDS *content_split(const char *content, int len, int type);
void uds_free(UDS *uds);

// The concatenation element of part `seq` (1-based) of `total`.
PDUUDH UpdateUDH(uint8_t reference, uint8_t total, uint8_t seq);

// One SMS-SUBMIT as upper-case hex text (malloc'd), or nullptr.
char *pdu_encode_single(const char *sca, const char *da, const char *text, const PDUUDH *header, int type);

// Packs `count` septets least-significant bit first after `fill` zero bits;
// the number of octets written to out[0..out_size), or -1 when they do not fit.
int BIT7Pack(const uint8_t *septets, int count, int fill, uint8_t *out, int out_size);
// Reads `count` septets starting at bit `bit_offset` of src[0..src_len);
// false when they run past the data.
bool bit7_unpack(const uint8_t *src, int src_len, int bit_offset, int count, uint8_t *septets);
// Appends the UTF-8 text of `count` GSM septets to dst (which holds
// dst_size bytes, dst_len used); false when it does not fit.
bool bit7_decode(const uint8_t *septets, int count, char *dst, int dst_size, int *dst_len);
// Two swapped decimal digits (low nibble tens); -1 when a nibble is not a digit.
int bcd_decode(uint8_t octet);

} // namespace zv::smspdu

#endif
