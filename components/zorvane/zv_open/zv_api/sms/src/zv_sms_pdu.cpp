// The SMS PDU codec: text to SMS-SUBMIT PDUs and SMS-DELIVER PDUs to text.
//
// Every field of a received PDU comes from the network: the decoder reads
// through a bounds-checked cursor, checks each length against what the
// record and 3GPP TS 23.040 allow, and refuses (-1, cleared record) instead
// of cutting or guessing. Text is UTF-8 on both sides; a character the GSM
// alphabet lacks is refused by the encoder rather than dropped.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'M', 'S')

#include "zv_sms_pdu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "zv_open_internal.h"
#include "zv_sms_pdu_internal.h"

namespace zv::smspdu {
namespace {

// GSM 7-bit default alphabet (3GPP TS 23.038 6.2.1) where the code differs
// from the character's; the escape alone reads as a no-break space.
const map_node BIT7ToUCS2[] = {
    {0x00, 0x0040}, {0x01, 0x00A3}, {0x02, 0x0024}, {0x03, 0x00A5}, {0x04, 0x00E8}, {0x05, 0x00E9},
    {0x06, 0x00F9}, {0x07, 0x00EC}, {0x08, 0x00F2}, {0x09, 0x00C7}, {0x0B, 0x00D8}, {0x0C, 0x00F8},
    {0x0E, 0x00C5}, {0x0F, 0x00E5}, {0x10, 0x0394}, {0x11, 0x005F}, {0x12, 0x03A6}, {0x13, 0x0393},
    {0x14, 0x039B}, {0x15, 0x03A9}, {0x16, 0x03A0}, {0x17, 0x03A8}, {0x18, 0x03A3}, {0x19, 0x0398},
    {0x1A, 0x039E}, {0x1B, 0x00A0}, {0x1C, 0x00C6}, {0x1D, 0x00E6}, {0x1E, 0x00DF}, {0x1F, 0x00C9},
    {0x24, 0x00A4}, {0x40, 0x00A1}, {0x5B, 0x00C4}, {0x5C, 0x00D6}, {0x5D, 0x00D1}, {0x5E, 0x00DC},
    {0x5F, 0x00A7}, {0x60, 0x00BF}, {0x7B, 0x00E4}, {0x7C, 0x00F6}, {0x7D, 0x00F1}, {0x7E, 0x00FC},
    {0x7F, 0x00E0},
};

// The extension table (3GPP TS 23.038 6.2.1.1), reached through the escape.
const map_node BIT7EToUCS2[] = {
    {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x65, 0x20AC},
};

// Encoding: the main table's characters whose code differs and the
// extension characters as 0x1Bxx. Nothing is sent as a look-alike (small c
// cedilla is not turned into the capital): what the alphabet lacks is refused.
const map_node UCS2ToBIT7[] = {
    {0x0040, 0x00}, {0x00A3, 0x01}, {0x0024, 0x02}, {0x00A5, 0x03}, {0x00E8, 0x04}, {0x00E9, 0x05},
    {0x00F9, 0x06}, {0x00EC, 0x07}, {0x00F2, 0x08}, {0x00C7, 0x09}, {0x00D8, 0x0B},
    {0x00F8, 0x0C}, {0x00C5, 0x0E}, {0x00E5, 0x0F}, {0x0394, 0x10}, {0x005F, 0x11}, {0x03A6, 0x12},
    {0x0393, 0x13}, {0x039B, 0x14}, {0x03A9, 0x15}, {0x03A0, 0x16}, {0x03A8, 0x17}, {0x03A3, 0x18},
    {0x0398, 0x19}, {0x039E, 0x1A}, {0x00C6, 0x1C}, {0x00E6, 0x1D}, {0x00DF, 0x1E}, {0x00C9, 0x1F},
    {0x00A4, 0x24}, {0x00A1, 0x40}, {0x00C4, 0x5B}, {0x00D6, 0x5C}, {0x00D1, 0x5D}, {0x00DC, 0x5E},
    {0x00A7, 0x5F}, {0x00BF, 0x60}, {0x00E4, 0x7B}, {0x00F6, 0x7C}, {0x00F1, 0x7D}, {0x00FC, 0x7E},
    {0x00E0, 0x7F}, {0x000C, 0x1B0A}, {0x005E, 0x1B14}, {0x007B, 0x1B28}, {0x007D, 0x1B29},
    {0x005C, 0x1B2F}, {0x005B, 0x1B3C}, {0x007E, 0x1B3D}, {0x005D, 0x1B3E}, {0x007C, 0x1B40},
    {0x20AC, 0x1B65},
};

// Characters whose GSM code is their own character code.
bool is_bit7_same(uint32_t ch)
{
    // '$' and '@' fall between these ranges because the alphabet gives them the codes 0x02 and
    // 0x00. bit7_decode asks the same question of a received septet, so the set must hold in both
    // directions.
    return ch == '\n' || ch == '\r' || (ch >= ' ' && ch <= '#') || (ch >= '%' && ch <= '?') ||
           (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

template <size_t N>
const map_node *find_key(const map_node (&map)[N], uint32_t key)
{
    // N comes from the array itself, so a row can be added to a table without adjusting a count.
    // The scan is linear and needs no order of rows.
    for (const map_node &row : map)
        if (row.key == key)
            return &row;
    // The null pointer is the only sign of a miss; a value could not serve, since '@' maps to code
    // 0.
    return nullptr;
}

// The concatenation reference: advanced once per encoding, 0..254.
std::atomic<unsigned> csmmr{0};

uint8_t next_reference()
{
    unsigned old = csmmr.load();
    // A failed exchange reloads `old`, so the next try computes from the current value and two
    // threads cannot take the same step.
    while (!csmmr.compare_exchange_weak(old, (old + 1) % 255)) {
    }
    // After the exchange `old` still holds the value that was replaced, so this repeats what was
    // stored: 0 gives 1, and 254 wraps to 0.
    return uint8_t((old + 1) % 255);
}

// Reads a received PDU without ever stepping past its end.
struct Cursor {
    // The cursor borrows the buffer and does not own it. `pos` stays within 0..size, which is what
    // makes left() non-negative and here() a valid position.
    const uint8_t *data;
    int size;
    int pos = 0;

    bool take(uint8_t *v)
    {
        if (pos >= size)
            return false;
        *v = data[pos++];
        return true;
    }
    bool skip(int n)
    {
        // The request is compared with what is left instead of adding it to `pos`, so a large n
        // cannot overflow. A refused skip leaves the position where it was.
        if (n < 0 || n > size - pos)
            return false;
        pos += n;
        return true;
    }
    int left() const { return size - pos; }
    // Only left() bytes may be read from here; decode_address takes this pointer first, then reads
    // through it only once skip() has confirmed the length.
    const uint8_t *here() const { return data + pos; }
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Hex text to bytes; -1 for an odd length, a non-hex digit or too much.
int hex_to_bytes(const char *hex, int len, uint8_t *out, int out_size)
{
    // An empty text passes with 0 bytes; decode_deliver then refuses it when its first take()
    // finds nothing.
    if (len % 2 != 0 || len / 2 > out_size)
        return -1;
    for (int i = 0; i < len / 2; i++) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        // Bytes before the bad digit are already in `out`, so the caller must ignore the buffer
        // when the result is -1.
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return len / 2;
}

// Appends the UTF-8 form of ch to dst[0..size) after *len bytes, keeping
// room for the terminating NUL.
bool append_utf8(uint32_t ch, char *dst, int size, int *len)
{
    char buf[4];
    int n = utf32toutf8(ch, buf);
    // A zero n means utf32toutf8 has no form for ch, such as a lone surrogate. The >= reserves the
    // NUL: with size 8 and 5 bytes used, a 3-byte character is refused. On refusal the text so far
    // stays intact and terminated.
    if (n == 0 || *len + n >= size)
        return false;
    memcpy(dst + *len, buf, size_t(n));
    *len += n;
    dst[*len] = '\0';
    return true;
}

// ---- Encoding ----------------------------------------------------------

// The dialling digits of a number ('+' first allowed); -1 when it holds
// anything else or more than 20 digits.
int number_digits(const char *number, bool *international)
{
    *international = number[0] == '+';
    // A lone '+' yields 0 digits with *international set, which lets the callers tell it from an
    // empty number.
    const char *d = number + (*international ? 1 : 0);
    int n = 0;
    // The limit is tested only on a character that exists, so a number of exactly the maximum
    // length passes and one more digit refuses it.
    for (; d[n] != '\0'; n++)
        if (n == ZV_PDU_NUMBER_DIGITS_MAX || d[n] < '0' || d[n] > '9')
            return -1;
    return n;
}

// Digits in semi-octet order: each pair swapped, an odd last digit padded
// with F in the high half.
void put_semi_octets(char *out, int *pos, const char *digits, int n)
{
    // "12345" becomes "2143F5". The digits are copied as characters because the output is hex
    // text, where a decimal digit is its own nibble.
    for (int i = 0; i < n; i += 2) {
        out[(*pos)++] = i + 1 < n ? digits[i + 1] : 'F';
        out[(*pos)++] = digits[i];
    }
}

void put_octet(char *out, int *pos, unsigned v)
{
    // Just the low 8 bits of v are written, as two capital hex characters. No bound is checked
    // here; the buffer allocated in pdu_encode_single is sized for the largest PDU.
    static const char kHex[] = "0123456789ABCDEF";
    out[(*pos)++] = kHex[(v >> 4) & 0xF];
    out[(*pos)++] = kHex[v & 0xF];
}

// GSM septets of a whole UTF-8 text into out[0..size); their count or -1.
int text_to_septets(const char *text, int len, uint8_t *out, int size)
{
    int count = 0;
    for (int i = 0; i < len;) {
        uint32_t ch;
        int n = next_char(text + i, len - i, &ch);
        uint8_t s[2];
        // k is 0 both for a sequence next_char refuses and for a character the alphabet lacks. The
        // test on n also keeps ch from being read when next_char has not set it.
        int k = n == 0 ? 0 : BIT7Encoding(ch, s);
        if (k == 0 || count + k > size)
            return -1;
        // Both septets of an extension character are stored together or not at all, because the
        // room was checked for k as a whole.
        memcpy(out + count, s, size_t(k));
        count += k;
        i += n;
    }
    return count;
}

// UTF-16 units of a character (0 when ill-formed).
int utf16_units(uint32_t ch)
{
    // Characters from U+10000 up need a surrogate pair.
    return ch >= 0x10000 ? 2 : 1;
}

// Bytes of the longest start of s[0..len) that fits into `units` UTF-16
// units without splitting a surrogate pair.
int units_to_chars(const char *s, int len, int units)
{
    int used = 0, i = 0;
    while (i < len) {
        uint32_t ch;
        int n = next_char(s + i, len - i, &ch);
        // With one unit left, a character above U+FFFF needs two, so it is left for the next part.
        // The result is 0 when not even the first character fits.
        if (n == 0 || used + utf16_units(ch) > units)
            break;
        used += utf16_units(ch);
        i += n;
    }
    return i;
}

int utf16_length(const char *s, int len)
{
    int units = 0;
    for (int i = 0; i < len;) {
        uint32_t ch;
        int n = next_char(s + i, len - i, &ch);
        // One refused sequence fails the whole text, so content_split can validate and measure in
        // a single pass.
        if (n == 0)
            return -1;
        units += utf16_units(ch);
        i += n;
    }
    return units;
}

char *copy_text(const char *s, int len)
{
    // The extra byte holds the NUL that pdu_encode_single needs, since it measures each part with
    // strlen. The caller owns the copy.
    char *t = static_cast<char *>(malloc(size_t(len) + 1));
    if (t != nullptr) {
        memcpy(t, s, size_t(len));
        t[len] = '\0';
    }
    return t;
}

// ---- Decoding ----------------------------------------------------------

enum class Alphabet { Gsm7, Eight, Ucs2, Refused };

// The alphabet of a data coding scheme (3GPP TS 23.038 clause 4):
// compressed text and the reserved alphabet are refused; reserved coding
// groups are read as the GSM alphabet, as the standard asks of a receiver.
Alphabet dcs_alphabet(uint8_t dcs)
{
    // The high four bits choose the coding group, and the low bits mean different things in each
    // group.
    switch (dcs >> 4) {
    case 0x0: case 0x1: case 0x2: case 0x3: // general data coding
    case 0x4: case 0x5: case 0x6: case 0x7: // marked for automatic deletion
        // Bit 5 marks compressed text in these groups.
        if (dcs & 0x20)
            return Alphabet::Refused;
        // Bits 3 and 2 name the alphabet: for 0x08, (0x08 >> 2) & 3 is 2, so the text is UCS-2.
        // The value 3 is reserved.
        switch ((dcs >> 2) & 3) {
        case 0: return Alphabet::Gsm7;
        case 1: return Alphabet::Eight;
        case 2: return Alphabet::Ucs2;
        default: return Alphabet::Refused;
        }
    case 0xC: case 0xD: // message waiting, discard or store
        return Alphabet::Gsm7;
    case 0xE: // message waiting, store, UCS-2
        return Alphabet::Ucs2;
    case 0xF: // data coding and message class
        // In this group bit 2 alone separates 8-bit data from GSM text.
        return dcs & 0x04 ? Alphabet::Eight : Alphabet::Gsm7;
    default: // 0x8..0xB reserved coding groups
        return Alphabet::Gsm7;
    }
}

// The sender address: digits (with '+' for an international number) or,
// for an alphanumeric sender, GSM text. False when malformed.
bool decode_address(Cursor &c, char *number, int size)
{
    // The length counts semi-octets, not octets, and leaves out the type-of-address octet that
    // follows it.
    uint8_t digits, toa;
    if (!c.take(&digits) || !c.take(&toa))
        return false;
    if (digits == 0) {
        ZV_LOG("sender address empty.");
        return false;
    }
    if (digits > ZV_PDU_NUMBER_DIGITS_MAX) {
        ZV_LOG("sender address of %u digits refused.", unsigned(digits));
        return false;
    }
    // An odd digit still occupies a whole octet: 11 digits take 6.
    int octets = (digits + 1) / 2;
    const uint8_t *bcd = c.here();
    if (!c.skip(octets))
        return false;
    // Bits 6 to 4 of the type octet give the type of number; 5 there means alphanumeric, and 1,
    // tested further down, means international.
    if ((toa & 0x70) == 0x50) {
        uint8_t septets[ZV_PDU_NUMBER_DIGITS_MAX * 4 / 7 + 1];
        // Each semi-octet carries 4 bits and each character 7: a length of 18 is 72 bits, which
        // hold 10 characters. A length of 1 holds none and is refused below.
        int count = digits * 4 / 7;
        int len = 0;
        number[0] = '\0';
        if (count == 0) {
            ZV_LOG("alphanumeric sender without characters.");
            return false;
        }
        return bit7_unpack(bcd, octets, 0, count, septets) && bit7_decode(septets, count, number, size, &len);
    }
    // The table covers the nibbles 0 to 14. 15 is the filler and would land on the string's NUL,
    // so it is refused before the lookup.
    static const char kSemiOctet[] = "0123456789*#abc";
    int len = 0;
    // `number` must have room for the '+', the maximum count of digits and the NUL.
    if ((toa & 0x70) == 0x10)
        number[len++] = '+';
    for (int i = 0; i < digits; i++) {
        // The first digit of a pair is in the low half: 0x21 reads as '1', then '2'.
        uint8_t nibble = (bcd[i / 2] >> (4 * (i % 2))) & 0xF;
        if (nibble == 0xF)
            return false;
        number[len++] = kSemiOctet[nibble];
    }
    // With an odd count the last high half belongs to no digit and must be the filler F; anything
    // else means the length and the digits disagree.
    if (digits % 2 != 0 && (bcd[octets - 1] >> 4) != 0xF)
        return false;
    number[len] = '\0';
    return true;
}

bool decode_time(Cursor &c, char *time, int size)
{
    int v[6];
    uint8_t octet;
    // The octets arrive as year, month, day, hour, minute and second, each two swapped decimal
    // digits. Only the digits are checked, so a month of 13 would pass through into the text.
    for (int &field : v) {
        if (!c.take(&octet) || (field = bcd_decode(octet)) < 0)
            return false;
    }
    // The offset is stepped over and not applied, so the text is the time as the sender of the PDU
    // stamped it.
    if (!c.skip(1)) // time zone
        return false;
    snprintf(time, size_t(size), "20%02d-%02d-%02d %02d:%02d:%02d", v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
}

// The user-data header's elements must lie inside it.
bool header_well_formed(const uint8_t *udh, int udhl)
{
    // `udh` starts after the length octet, and each element is an identifier, a length and that
    // many octets. For 00 03 and three octets with udhl 5, the check 3 > 5 - 0 - 2 is false and i
    // moves to 5, the end. An empty header passes.
    for (int i = 0; i < udhl;) {
        if (udhl - i < 2 || udh[i + 1] > udhl - i - 2)
            return false;
        i += 2 + udh[i + 1];
    }
    return true;
}

bool decode_ucs2(const uint8_t *ud, int octets, ZV_SMS_STATUS_INFO *info)
{
    if (octets % 2 != 0) {
        ZV_LOG("UCS-2 body of odd length %d.", octets);
        return false;
    }
    int len = 0;
    for (int i = 0; i < octets; i += 2) {
        // Units arrive with the high octet first.
        uint32_t ch = uint32_t(ud[i] << 8 | ud[i + 1]);
        // The bound on i + 3 makes sure a whole second unit exists before it is read.
        if (ch >= 0xD800 && ch <= 0xDBFF && i + 3 < octets) {
            uint32_t low = uint32_t(ud[i + 2] << 8 | ud[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
                // below, on top of the loop's own, passes the second unit.
                ch = 0x10000 + ((ch - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate that found no partner is still in ch here, and append_utf8 refuses it
        // because UTF-8 has no form for it.
        if (!append_utf8(ch, info->body, int(sizeof info->body), &len)) {
            ZV_LOG("UCS-2 body unpaired surrogate or too long.");
            return false;
        }
    }
    // The length is in UTF-8 bytes without the NUL, and is set only once the whole body has been
    // decoded.
    info->body_len = len;
    return true;
}

bool decode_gsm7(const uint8_t *ud, int octets, int udl, int header_octets, ZV_SMS_STATUS_INFO *info)
{
    // The text starts on a septet boundary counted from the start of the user data, so the header
    // is rounded up to whole septets: 6 octets are 48 bits, (48 + 6) / 7 = 7 septets, and the text
    // begins at bit 49 after one fill bit.
    int header_septets = (header_octets * 8 + 6) / 7;
    if (header_septets > udl)
        return false;
    // decode_deliver has already limited udl to kSeptetsSingle, so count fits the array below.
    int count = udl - header_septets;
    uint8_t septets[kSeptetsSingle];
    if (!bit7_unpack(ud, octets, header_septets * 7, count, septets)) {
        ZV_LOG("bit7 unpack failed.");
        return false;
    }
    int len = 0;
    if (!bit7_decode(septets, count, info->body, int(sizeof info->body), &len)) {
        ZV_LOG("GSM body does not fit the record.");
        return false;
    }
    info->body_len = len;
    return true;
}

bool decode_deliver(const uint8_t *pdu, int size, ZV_SMS_STATUS_INFO *info)
{
    // The fields are read strictly in the order they have in the PDU; each check moves the cursor
    // for the next one, so the conditions below cannot be rearranged.
    Cursor c{pdu, size};
    uint8_t sca_len, fo, dcs, udl;
    // The centre's length counts octets, its type octet included, hence one more than half the
    // digits. The centre itself is skipped without being decoded, and 0 means there is none.
    if (!c.take(&sca_len) || sca_len > 1 + ZV_PDU_NUMBER_DIGITS_MAX / 2 || !c.skip(sca_len) || !c.take(&fo))
        return false;
    // The two low bits are the message type, and 0 is SMS-DELIVER in the direction towards the
    // phone.
    if ((fo & 0x03) != 0) {
        ZV_LOG("not an SMS-DELIVER: first octet 0x%02x.", fo);
        return false;
    }
    // The skipped octet is the protocol identifier.
    if (!decode_address(c, info->number, int(sizeof info->number)) || !c.skip(1) || !c.take(&dcs) ||
        !decode_time(c, info->time, int(sizeof info->time)) || !c.take(&udl))
        return false;
    Alphabet alphabet = dcs_alphabet(dcs);
    if (alphabet == Alphabet::Eight || alphabet == Alphabet::Refused) {
        ZV_LOG("data coding 0x%02x not decoded.", dcs);
        return false;
    }
    // udl counts septets for GSM text but octets for UCS-2: 10 septets are 70 bits, (70 + 7) / 8 =
    // 9 octets.
    int octets = alphabet == Alphabet::Gsm7 ? (udl * 7 + 7) / 8 : udl;
    // The octets must match what is left exactly, so both a truncated PDU and one with trailing
    // bytes are refused.
    if ((alphabet == Alphabet::Gsm7 && udl > kSeptetsSingle) || octets > kUserDataOctets || octets != c.left()) {
        ZV_LOG("user-data length %u does not match %d octets.", unsigned(udl), c.left());
        return false;
    }
    const uint8_t *ud = c.here();
    int header_octets = 0;
    // Bit 6 says that the user data begins with a header. Its elements are checked for form and
    // stepped over; nothing from them reaches the record.
    if (fo & 0x40) {
        if (octets == 0 || ud[0] + 1 > octets || !header_well_formed(ud + 1, ud[0])) {
            ZV_LOG("user-data header malformed.");
            return false;
        }
        header_octets = ud[0] + 1;
    }
    // UCS-2 text follows the header directly, so the header is cut off here. decode_gsm7 gets the
    // whole user data instead, because its septets are aligned from the first octet.
    if (alphabet == Alphabet::Ucs2)
        return decode_ucs2(ud + header_octets, octets - header_octets, info);
    return decode_gsm7(ud, octets, udl, header_octets, info);
}

} // namespace

// ---- Internals shared with the tests -------------------------------------

int next_char(const char *s, int len, uint32_t *ch)
{
    if (len <= 0)
        return 0;
    const uint8_t *u = reinterpret_cast<const uint8_t *>(s);
    // The lead byte alone gives the length. 0x80 to 0xC1 and 0xF5 upwards cannot start a character
    // and give 0.
    int n = u[0] < 0x80 ? 1 : u[0] < 0xC2 ? 0 : u[0] < 0xE0 ? 2 : u[0] < 0xF0 ? 3 : u[0] < 0xF5 ? 4 : 0;
    // n is held against len first because isLegalUTF8 reads all n bytes. *ch is written only on
    // success.
    if (n == 0 || n > len || !isLegalUTF8(u, n))
        return 0;
    static const uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask strips the length bits from the lead, then each further byte adds 6 bits: E2 82 AC
    // gives 0x02, 0x82, then 0x20AC.
    uint32_t v = u[0] & kLeadMask[n];
    for (int i = 1; i < n; i++)
        v = v << 6 | (u[i] & 0x3F);
    *ch = v;
    return n;
}

int utf8_get_size(const char *s, int len, int n)
{
    int i = 0;
    uint32_t ch;
    // A text with fewer than n characters gives the bytes of those it has, and a refused sequence
    // ends the count early instead of failing.
    for (int k = 0; k < n && i < len; k++) {
        int step = next_char(s + i, len - i, &ch);
        if (step == 0)
            break;
        i += step;
    }
    return i;
}

int BIT7Encoding(uint32_t ch, uint8_t out[2])
{
    if (is_bit7_same(ch)) {
        out[0] = uint8_t(ch);
        return 1;
    }
    const map_node *row = find_key(UCS2ToBIT7, ch);
    if (row == nullptr)
        return 0;
    // Values above 0xFF mark the extension table, and the cast keeps their low byte: U+20AC maps
    // to 0x1B65 and comes out as kEscape, 0x65. `out` therefore needs two places.
    if (row->value > 0xFF) {
        out[0] = kEscape;
        out[1] = uint8_t(row->value);
        return 2;
    }
    out[0] = uint8_t(row->value);
    return 1;
}

int septets_length(const char *s, int len)
{
    // Extension characters count twice, so the result can exceed the number of characters.
    int septets = 0;
    for (int i = 0; i < len;) {
        uint32_t ch;
        uint8_t out[2];
        int n = next_char(s + i, len - i, &ch);
        int k = n == 0 ? 0 : BIT7Encoding(ch, out);
        if (k == 0)
            return -1;
        septets += k;
        i += n;
    }
    return septets;
}

int septets_to_chars(const char *s, int len, int septets)
{
    int used = 0, i = 0;
    while (i < len) {
        uint32_t ch;
        uint8_t out[2];
        int n = next_char(s + i, len - i, &ch);
        int k = n == 0 ? 0 : BIT7Encoding(ch, out);
        // An extension character that needs two septets when one is left goes to the next part
        // whole, so an escape is not parted from its code.
        if (k == 0 || used + k > septets)
            break;
        used += k;
        i += n;
    }
    return i;
}

void uds_free(UDS *uds)
{
    if (uds == nullptr)
        return;
    // An entry may be null when its copy failed, since content_split raises `total` before it
    // looks at the result; free() accepts that.
    for (int i = 0; i < uds->total; i++)
        free(uds->Data[i]);
    free(uds->Data);
    free(uds);
}

UDS *content_split(const char *content, int len, int type)
{
    if (content == nullptr || len < 0) {
        ZV_LOG("param invalid, content is null.");
        return nullptr;
    }
    // `whole` first holds the measured length and is then set to -1 when the text fits a single
    // PDU. The error check on a negative length has to come before that reuse.
    int whole, part;
    if (type == ZV_PDU_TYPE_GSM7) {
        whole = septets_length(content, len);
        part = kSeptetsPart;
        if (whole < 0) {
            ZV_LOG("content is not UTF-8 text of the GSM alphabet.");
            return nullptr;
        }
        whole = whole <= kSeptetsSingle ? -1 : whole;
    } else if (type == ZV_PDU_TYPE_UCS2) {
        whole = utf16_length(content, len);
        part = kUnitsPart;
        if (whole < 0) {
            ZV_LOG("content is not UTF-8 text.");
            return nullptr;
        }
        whole = whole <= kUnitsSingle ? -1 : whole;
    } else {
        ZV_LOG("param invalid, type invalid, type: %d", type);
        return nullptr;
    }
    // At most one part per character, and one for an empty text.
    int max_parts = len < kPartsMax ? len + 1 : kPartsMax + 1;
    UDS *uds = static_cast<UDS *>(calloc(1, sizeof(UDS)));
    char **data = static_cast<char **>(calloc(size_t(max_parts), sizeof(char *)));
    if (uds == nullptr || data == nullptr) {
        free(uds);
        free(data);
        return nullptr;
    }
    uds->Data = data;
    if (whole < 0) {
        // An empty text also takes this path and yields one empty part, so zv_pdu_encode still
        // produces a PDU for it.
        uds->Data[uds->total] = copy_text(content, len);
        if (uds->Data[uds->total++] == nullptr) {
            uds_free(uds);
            return nullptr;
        }
        return uds;
    }
    for (int at = 0; at < len;) {
        int n = type == ZV_PDU_TYPE_GSM7 ? septets_to_chars(content + at, len - at, part)
                                         : units_to_chars(content + at, len - at, part);
        // Stopping on n == 0 keeps the loop from standing still. The limit is tested before the
        // store, so `total` does not pass kPartsMax and the list has room.
        if (n == 0 || uds->total == kPartsMax) {
            ZV_LOG("content needs more than %d parts.", kPartsMax);
            uds_free(uds);
            return nullptr;
        }
        uds->Data[uds->total] = copy_text(content + at, n);
        if (uds->Data[uds->total++] == nullptr) {
            uds_free(uds);
            return nullptr;
        }
        at += n;
    }
    return uds;
}

PDUUDH UpdateUDH(uint8_t reference, uint8_t total, uint8_t seq)
{
    // UDHL 5 covers the identifier, the length octet and the three data octets. Identifier 0x00 is
    // concatenation with an 8-bit reference; `seq` counts from 1.
    PDUUDH h{};
    h.count = 3;
    h.UDHL = 5;
    h.IEI = 0x00;
    h.IEDL = 3;
    h.IED[0] = reference;
    h.IED[1] = total;
    h.IED[2] = seq;
    return h;
}

char *pdu_encode_single(const char *sca, const char *da, const char *text, const PDUUDH *header, int type)
{
    // Centre 12 octets, first octet, reference, destination 12, PID, DCS,
    // validity, length, 140 of user data: 170 octets at most.
    constexpr int kPduText = 400;
    // 170 octets make 340 hex characters and a NUL, which fits. The caller owns the buffer that is
    // returned, and each refusal below must free it.
    char *out = static_cast<char *>(malloc(kPduText));
    if (out == nullptr) {
        ZV_LOG("malloc error.");
        return nullptr;
    }
    int pos = 0;
    bool intl;
    if (sca == nullptr || sca[0] == '\0') {
        put_octet(out, &pos, 0);
    } else {
        int n = number_digits(sca, &intl);
        if (n <= 0) {
            ZV_LOG("service centre number invalid.");
            free(out);
            return nullptr;
        }
        // The centre's length is in octets with the type octet included, so 11 digits give 7. The
        // destination's length further down is the number of digits, 11.
        put_octet(out, &pos, unsigned((n + 1) / 2 + 1));
        put_octet(out, &pos, intl ? 0x91 : 0x81);
        put_semi_octets(out, &pos, sca + (intl ? 1 : 0), n);
    }
    // 0x11 is SMS-SUBMIT with a relative validity period; 0x51 adds bit 6, which announces the
    // user-data header.
    put_octet(out, &pos, header != nullptr ? 0x51 : 0x11);
    put_octet(out, &pos, 0x00);
    int n = number_digits(da, &intl);
    // An empty destination is accepted and written with length 0 and type 0x80, but a '+' without
    // digits is refused.
    if (n < 0 || (n == 0 && intl)) {
        ZV_LOG("destination number invalid.");
        free(out);
        return nullptr;
    }
    put_octet(out, &pos, unsigned(n));
    put_octet(out, &pos, n == 0 ? 0x80 : intl ? 0x91 : 0x81);
    put_semi_octets(out, &pos, da + (intl ? 1 : 0), n);
    put_octet(out, &pos, 0x00);
    put_octet(out, &pos, type == ZV_PDU_TYPE_UCS2 ? 0x08 : 0x00);
    // The largest relative validity period, 63 weeks.
    put_octet(out, &pos, 0xFF);

    uint8_t ud[kUserDataOctets];
    int header_octets = 0;
    if (header != nullptr) {
        // The three extra octets are the header length, the identifier and the element length, so
        // a concatenation header takes 6.
        header_octets = header->IEDL + 3;
        ud[0] = header->UDHL;
        ud[1] = header->IEI;
        ud[2] = header->IEDL;
        memcpy(ud + 3, header->IED, header->IEDL);
    }
    int len = int(strlen(text)), udl, octets;
    if (type == ZV_PDU_TYPE_UCS2) {
        uint16_t units[kUserDataOctets / 2];
        // The header is taken off the room before converting, so a part that is too long is
        // refused here and does not overrun `ud`.
        int count = utf8toutf16(text, len, units, (kUserDataOctets - header_octets) / 2);
        if (count < 0) {
            ZV_LOG("text does not fit one part.");
            free(out);
            return nullptr;
        }
        for (int i = 0; i < count; i++) {
            ud[header_octets + 2 * i] = uint8_t(units[i] >> 8);
            ud[header_octets + 2 * i + 1] = uint8_t(units[i]);
        }
        udl = octets = header_octets + 2 * count;
    } else {
        uint8_t septets[kSeptetsSingle];
        int header_septets = (header_octets * 8 + 6) / 7;
        // The limit is reduced by the header's septets, since header and text share the same user
        // data.
        int count = text_to_septets(text, len, septets, kSeptetsSingle - header_septets);
        int packed = count < 0 ? -1
                               : BIT7Pack(septets, count, header_septets * 7 - header_octets * 8, ud + header_octets,
                                          kUserDataOctets - header_octets);
        if (packed < 0) {
            ZV_LOG("text does not fit one part.");
            free(out);
            return nullptr;
        }
        // The length field counts septets with the rounded-up header included, while `octets` is
        // what is actually written. decode_gsm7 undoes the same sum.
        udl = header_septets + count;
        octets = header_octets + packed;
    }
    put_octet(out, &pos, unsigned(udl));
    for (int i = 0; i < octets; i++)
        put_octet(out, &pos, ud[i]);
    out[pos] = '\0';
    return out;
}

int BIT7Pack(const uint8_t *septets, int count, int fill, uint8_t *out, int out_size)
{
    int bits = fill + 7 * count;
    int octets = (bits + 7) / 8;
    if (octets > out_size)
        return -1;
    // The septets are OR-ed in below, so the octets must start at zero; this also leaves the fill
    // bits and the unused tail bits zero.
    memset(out, 0, size_t(octets));
    for (int i = 0; i < count; i++) {
        int bit = fill + 7 * i;
        // Septets 0x68, 0x65 without fill: the first gives 0x68, the second is shifted by 7 to
        // 0x3280, which adds 0x80 to the first octet and 0x32 to the next, giving E8 32.
        unsigned v = unsigned(septets[i] & 0x7F) << (bit % 8);
        out[bit / 8] |= uint8_t(v);
        // The next octet is touched only when bits really spill into it, which keeps the last
        // septet from writing past `octets`.
        if (v > 0xFF)
            out[bit / 8 + 1] |= uint8_t(v >> 8);
    }
    return octets;
}

bool bit7_unpack(const uint8_t *src, int src_len, int bit_offset, int count, uint8_t *septets)
{
    // This one check covers every read below: the last wanted bit must lie inside src.
    if (bit_offset < 0 || count < 0 || bit_offset + 7 * count > 8 * src_len)
        return false;
    for (int i = 0; i < count; i++) {
        int bit = bit_offset + 7 * i;
        unsigned v = src[bit / 8] >> (bit % 8);
        // A septet starting at bit 0 or 1 lies within one octet, so the next is not read; it might
        // be past the end. Otherwise its low bits follow: for E8 32 at bit 7, 1 | 0x32 << 1 is
        // 0x65.
        if (bit % 8 > 1)
            v |= unsigned(src[bit / 8 + 1]) << (8 - bit % 8);
        septets[i] = uint8_t(v & 0x7F);
    }
    return true;
}

bool bit7_decode(const uint8_t *septets, int count, char *dst, int dst_size, int *dst_len)
{
    for (int i = 0; i < count; i++) {
        uint32_t ch = septets[i];
        const map_node *row = nullptr;
        // An escape uses up the code after it: 1B 65 gives U+20AC, and 1B 41, which has no
        // extension row, gives 'A'. An escape in last place has no partner and falls through to
        // its own row in the main table.
        if (ch == kEscape && i + 1 < count && (row = find_key(BIT7EToUCS2, septets[i + 1])) != nullptr) {
            i++;
        } else if (ch == kEscape && i + 1 < count) {
            // An extension code that is not defined reads as its main-table
            // character (3GPP TS 23.038 6.2.1.1).
            ch = septets[++i];
        }
        // An extension row already found must not be replaced from the main table. Each 7-bit code
        // outside is_bit7_same has a row there.
        if (row == nullptr && !is_bit7_same(ch))
            row = find_key(BIT7ToUCS2, ch);
        if (row != nullptr)
            ch = row->value;
        // Text is added after *dst_len, so the caller sets it to 0 first. With count 0 nothing is
        // written, not even a NUL, so the caller provides the empty string.
        if (!append_utf8(ch, dst, dst_size, dst_len))
            return false;
    }
    return true;
}

int bcd_decode(uint8_t octet)
{
    // The halves are swapped, tens in the low one: 0x32 is 23, and 0x1A is refused because its low
    // half is 10.
    int tens = octet & 0xF, units = octet >> 4;
    return tens > 9 || units > 9 ? -1 : tens * 10 + units;
}

} // namespace zv::smspdu

using namespace zv::smspdu;

extern "C" {

PDUS *zv_pdu_encode(const char *smsc, const char *dest_number, const char *content, int content_len, int type)
{
    // content_len counts bytes of UTF-8, not characters.
    if (dest_number == nullptr || content == nullptr || content_len < 0) {
        ZV_LOG("param invalid, number or content is null.");
        return nullptr;
    }
    if (type != ZV_PDU_TYPE_GSM7 && type != ZV_PDU_TYPE_UCS2) {
        ZV_LOG("param invalid, type invalid.");
        return nullptr;
    }
    UDS *uds = content_split(content, content_len, type);
    if (uds == nullptr) {
        ZV_LOG("content split failed.");
        return nullptr;
    }
    PDUS *pdus = static_cast<PDUS *>(calloc(1, sizeof(PDUS)));
    char **list = static_cast<char **>(calloc(size_t(uds->total), sizeof(char *)));
    if (pdus == nullptr || list == nullptr) {
        free(pdus);
        free(list);
        uds_free(uds);
        return nullptr;
    }
    pdus->PDU = list;
    // One reference is drawn for the whole message, because equal references are what tie its
    // parts together at the receiver. A single PDU uses one up as well, though it carries no
    // header.
    uint8_t reference = next_reference();
    for (int i = 0; i < uds->total; i++) {
        PDUUDH header = UpdateUDH(reference, uint8_t(uds->total), uint8_t(i + 1));
        // The header goes only into messages of several parts; content_split used the smaller part
        // size for those, which leaves the room for it.
        char *pdu = pdu_encode_single(smsc, dest_number, uds->Data[i], uds->total > 1 ? &header : nullptr, type);
        if (pdu == nullptr) {
            // The result is all or nothing: PDUs already built are released with the list. On
            // success the caller releases it with zv_pdus_free.
            zv_pdus_free(pdus);
            uds_free(uds);
            return nullptr;
        }
        // `count` rises only after a PDU exists, so zv_pdus_free sees just the finished ones.
        pdus->PDU[pdus->count++] = pdu;
    }
    uds_free(uds);
    return pdus;
}

void zv_pdus_free(PDUS *pdus)
{
    if (pdus == nullptr)
        return;
    for (int i = 0; i < pdus->count; i++)
        free(pdus->PDU[i]);
    free(pdus->PDU);
    free(pdus);
}

int pdu_decode(ZV_SMS_STATUS_INFO *info, const char *data, int datalen)
{
    if (info == nullptr) {
        ZV_LOG("param invalid, info is null.");
        return -1;
    }
    // Clearing first also gives the text fields their NUL, which a message without any text relies
    // on for its body.
    memset(info, 0, sizeof *info);
    // Centre 12 octets and the longest SMS-DELIVER, 163.
    uint8_t pdu[176];
    int size = data == nullptr || datalen < 0 ? -1 : hex_to_bytes(data, datalen, pdu, int(sizeof pdu));
    if (size < 0) {
        ZV_LOG("PDU is not hex text of at most %u octets.", unsigned(sizeof pdu));
        return -1;
    }
    if (!decode_deliver(pdu, size, info)) {
        ZV_LOG("parse pdu failed.");
        // decode_deliver fills the number and time before it reaches the body, so a late refusal
        // would otherwise leave half a record behind.
        memset(info, 0, sizeof *info);
        return -1;
    }
    return 0;
}

int utf8len(const char *s)
{
    if (s == nullptr)
        return -1;
    int len = int(strlen(s)), count = 0;
    uint32_t ch;
    // The result counts characters, so it can be smaller than both the bytes and the UTF-16 units.
    // A null pointer or a refused sequence gives -1, an empty text 0.
    for (int i = 0; i < len; count++) {
        int n = next_char(s + i, len - i, &ch);
        if (n == 0)
            return -1;
        i += n;
    }
    return count;
}

int utf8toutf16(const char *src, int src_len, uint16_t *dst, int dst_units)
{
    int units = 0;
    for (int i = 0; i < src_len;) {
        uint32_t ch;
        int n = next_char(src + i, src_len - i, &ch);
        // The room is checked for the whole character before writing, so a surrogate pair is not
        // cut in half. On -1 the units before it are already in dst; no terminator is added on
        // success.
        if (n == 0 || units + utf16_units(ch) > dst_units)
            return -1;
        if (ch >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits 0x3D give D83D, its lower ten
            // 0x200 give DE00.
            dst[units++] = uint16_t(0xD800 + ((ch - 0x10000) >> 10));
            dst[units++] = uint16_t(0xDC00 + ((ch - 0x10000) & 0x3FF));
        } else {
            dst[units++] = uint16_t(ch);
        }
        i += n;
    }
    return units;
}

int utf32toutf8(uint32_t ch, char *dst)
{
    // Surrogate values and anything above U+10FFFF have no UTF-8 form; 0 tells the caller that
    // nothing was written.
    if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF)
        return 0;
    if (ch < 0x80) {
        dst[0] = char(ch);
        return 1;
    }
    if (ch < 0x800) {
        dst[0] = char(0xC0 | ch >> 6);
        dst[1] = char(0x80 | (ch & 0x3F));
        return 2;
    }
    if (ch < 0x10000) {
        // The shift binds tighter than the OR: 0x20AC gives E2, 82, AC. dst needs up to 4 bytes
        // and gets no NUL.
        dst[0] = char(0xE0 | ch >> 12);
        dst[1] = char(0x80 | ((ch >> 6) & 0x3F));
        dst[2] = char(0x80 | (ch & 0x3F));
        return 3;
    }
    dst[0] = char(0xF0 | ch >> 18);
    dst[1] = char(0x80 | ((ch >> 12) & 0x3F));
    dst[2] = char(0x80 | ((ch >> 6) & 0x3F));
    dst[3] = char(0x80 | (ch & 0x3F));
    return 4;
}

// The reference check of the Unicode standard's conversion code.
bool isLegalUTF8(const uint8_t *source, int length)
{
    if (source == nullptr || length < 1 || length > 4)
        return false;
    // The pointer starts past the end and steps back one byte per case, so the cases must run from
    // the longest length down and fall through; the second byte is always the one examined in case
    // 2.
    const uint8_t *srcptr = source + length;
    uint8_t a;
    switch (length) {
    case 4:
        if ((a = *--srcptr) < 0x80 || a > 0xBF)
            return false;
        [[fallthrough]];
    case 3:
        if ((a = *--srcptr) < 0x80 || a > 0xBF)
            return false;
        [[fallthrough]];
    case 2:
        if ((a = *--srcptr) > 0xBF)
            return false;
        switch (*source) {
        case 0xE0: if (a < 0xA0) return false; break;
        case 0xED: if (a > 0x9F) return false; break;
        case 0xF0: if (a < 0x90) return false; break;
        case 0xF4: if (a > 0x8F) return false; break;
        default: if (a < 0x80) return false;
        }
        [[fallthrough]];
    case 1:
        // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only write ASCII in two
        // bytes, so none of them may lead.
        if (*source >= 0x80 && *source < 0xC2)
            return false;
    }
    return *source <= 0xF4;
}

} // extern "C"
