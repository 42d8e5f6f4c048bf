// PDU and text routines of the SMS group. PDUs reach these routines from
// the network and from applications: every index is checked against the
// given length before the octet there is read, and nothing is written
// outside the caller's buffer.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'S', 'M', 'S')

#include "ats_sms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "ml.h"
#include "osi_api.h"
#include "zorv_dial_string.h"

namespace ats::sms {
namespace {

// Checks, converts and classifies SMS data for the rest of the group. locate_user_data walks a
// TPDU's variable fields to its user-data length, and atSmsIsPduValid derives the PDU's true end
// from it. The number, septet and time-stamp converters are building blocks, which
// atSmsDecodeStatusReport combines into a whole report. The class functions read the data coding
// scheme and decide whether a message is stored, shown directly or confirmed by the host. Apart
// from the service-centre lookup, the routines work on their arguments and constant tables.
constexpr uint8_t kTypeAlphanumeric = 208;
constexpr uint8_t kTypeInternational = 145;
constexpr int kAddressOctetsMax = 10; // 20 digits
constexpr int kSeptetsMax = 160;
// The same limit as 160 septets: 160 times 7 bits is 1120 bits, or 140 octets.
constexpr int kOctetsMax = 140;
constexpr uint8_t kCarriageReturn = 0x0D;

// Where the user-data length sits and how many octets the user data takes;
// false when the TPDU's fields do not fit the given length or break a limit.
struct UserData {
    int length_index; // index of the user-data length octet
    int octets;       // octets of user data
    bool submit;
};

// The validity period's octets after the first octet's format bits:
// none, enhanced (7), relative (1), absolute (7).
int validity_octets(uint8_t fo)
{
    // Bits 4 and 3 of the first octet are the index. 0x11 gives 2, the relative form with one
    // octet.
    static const int kOctets[] = {0, 7, 1, 7};
    return kOctets[(fo >> 3) & 3];
}

// Expects at least one octet. Each position depends on an earlier length octet, so each is checked
// before it is read.
bool locate_user_data(const uint8_t *pdu, int len, UserData *ud)
{
    int sca = pdu[0];
    if (sca + 1 >= len)
        return false;
    uint8_t fo = pdu[sca + 1];
    ud->submit = (fo & 3) == 1;
    // A submit TPDU has a message reference between its first octet and the digit count; a deliver
    // TPDU does not.
    int digits_at = sca + (ud->submit ? 3 : 2);
    if (digits_at >= len)
        return false;
    int address_octets = (pdu[digits_at] + 1) / 2;
    if (address_octets > kAddressOctetsMax)
        return false;
    int dcs_at, length_at;
    if (ud->submit) {
        dcs_at = sca + 6 + address_octets;
        length_at = dcs_at + 1 + validity_octets(fo);
    } else {
        // With a 7-octet service centre and 11 digits (6 octets), a deliver PDU has its DCS at 18
        // and its user-data length at 26.
        dcs_at = sca + 5 + address_octets;
        length_at = dcs_at + 8; // after the 7-octet time stamp
    }
    // The DCS lies before the length octet, so this one check covers both reads.
    if (length_at >= len)
        return false;
    uint8_t dcs = pdu[dcs_at], udl = pdu[length_at];
    if ((dcs & 0x08) && (dcs & 0x0C) != 0x08)
        return false;
    if ((dcs & 0x0C) == 0) {
        if (udl > kSeptetsMax)
            return false;
        // Septets are rounded up to whole octets: 5 septets are 35 bits and take 5 octets.
        ud->octets = (udl * 7 + 7) / 8;
    } else {
        if (udl > kOctetsMax)
            return false;
        ud->octets = udl;
    }
    ud->length_index = length_at;
    return true;
}

int zone_of(uint8_t octet)
{
    // The digits are swapped: the low half holds the tens and, in bit 3, the sign. 0x23 gives 32
    // quarter-hours, which is +8 hours.
    int quarters = (octet & 0x7) * 10 + (octet >> 4);
    return octet & 0x8 ? -quarters : quarters;
}

} // namespace
} // namespace ats::sms

using namespace ats::sms;

extern "C" {

const smsValueIntegerMap_t gSmsStatusCfwToAt[9] = {
    {1, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 3}, {32, 3}, {64, 3}, {128, 128}, {0, 0},
};

bool atSmsIsPduValid(uint8_t *pPduData, uint16_t *nPduLen, bool bReadOrListMsgFlag)
{
    if (pPduData == nullptr || nPduLen == nullptr || *nPduLen == 0)
        return false;
    int given = *nPduLen;
    UserData ud;
    if (!locate_user_data(pPduData, given, &ud))
        return false;
    int end = ud.length_index + ud.octets + 1; // the PDU's own length
    if (end > given)
        return false;
    // A PDU that is read may carry extra octets, which are cut off: with the length octet at 26
    // and 5 octets of data, 40 given octets become 32 and octet 32 is zeroed. Without the flag,
    // the length must match exactly.
    if (bReadOrListMsgFlag) {
        if (end - 1 > AT_SMS_PDU_LEN_MAX - 1)
            return false;
        *nPduLen = uint16_t(end);
        if (end < given)
            pPduData[end] = 0;
        return true;
    }
    return given <= AT_SMS_PDU_LEN_MAX && end == given;
}

bool atSmsPduAddSca(const uint8_t *inPdu, uint8_t *outPdu, uint16_t *pSize, uint8_t nSim)
{
    if (inPdu == nullptr || outPdu == nullptr || pSize == nullptr || *pSize == 0)
        return false;
    // A non-zero first octet means the PDU already names its service centre and is copied as it
    // is. Otherwise the configured one replaces the zero.
    if (inPdu[0] != 0) {
        memcpy(outPdu, inPdu, *pSize);
        return true;
    }
    CFW_SMS_PARAMETER param;
    memset(&param, 0, sizeof param);
    if (CFW_CfgGetSmsParam(&param, 0, CFW_SIM_ID(nSim)) != 0) {
        OSI_LOGI("sms param of sim %d not read", nSim);
        return false;
    }
    uint8_t sca = param.nNumber[0];
    if (sca > sizeof param.nNumber - 1) {
        OSI_LOGI("service centre length %d refused", sca);
        return false;
    }
    // Copies the length octet and the address behind it. The caller's buffer must hold the old
    // size plus the address: 20 octets with a 7-octet address become 27. The buffers must not
    // overlap.
    memcpy(outPdu, param.nNumber, size_t(sca) + 1);
    memcpy(outPdu + sca + 1, inPdu + 1, size_t(*pSize) - 1);
    *pSize = uint16_t(*pSize + sca);
    return true;
}

// Returns the text's length or -1. Note that size counts septets for an alphanumeric sender and
// octets otherwise. The largest size, 11, needs 24 characters in s: a plus sign, 22 digits and the
// terminator.
int _smsNumberStr(const uint8_t *bcd, uint8_t size, uint8_t type, char *s)
{
    if (s == nullptr)
        return -1;
    s[0] = '\0';
    if (bcd == nullptr || size > kAddressOctetsMax + 1)
        return -1;
    if (type == kTypeAlphanumeric) {
        // `size` septets from their packed octets.
        uint8_t septets[(kAddressOctetsMax + 1) * 8 / 7 + 1];
        int octets = (size * 7 + 7) / 8;
        int n = cfwDecode7Bit(bcd, unsigned(octets), septets);
        if (n < size)
            return -1;
        memcpy(s, septets, size);
        s[size] = '\0';
        return size;
    }
    int at = 0;
    if (type == kTypeInternational)
        s[at++] = '+';
    int n = cfwBcdToDialString(bcd, size, s + at);
    if (n < 0) {
        s[0] = '\0';
        return -1;
    }
    return at + n;
}

bool atSmsGetStatus(uint8_t status)
{
    // A status missing from the table keeps 255 and therefore counts as true; only those mapped to
    // 0 give false.
    uint8_t at = 255; // a status outside the table
    for (const smsValueIntegerMap_t &row : gSmsStatusCfwToAt) {
        if (row.value1 == status) {
            at = row.value2;
            break;
        }
    }
    return at != 0;
}

bool atSmsUnpack7bitsTo8bits(const uint8_t *seven_bits_data_ptr, uint16_t seven_bits_data_len,
                             uint8_t seven_bits_data_offset, uint8_t *eight_bits_data_ptr,
                             uint16_t *eight_bits_data_len)
{
    if (seven_bits_data_ptr == nullptr || eight_bits_data_ptr == nullptr || eight_bits_data_len == nullptr ||
        seven_bits_data_offset > 7)
        return false;
    int bits = 8 * seven_bits_data_len - seven_bits_data_offset;
    if (bits < 0)
        return false;
    int count = bits / 7;
    // When the septets fill the last octet exactly, a carriage return there is padding. Seven
    // octets hold eight septets; if the eighth is a carriage return, seven characters remain.
    if (count > 0 && bits % 7 == 0 && (seven_bits_data_ptr[seven_bits_data_len - 1] >> 1) == kCarriageReturn)
        count--;
    if (*eight_bits_data_len < count)
        return false;
    memset(eight_bits_data_ptr, 0, *eight_bits_data_len);
    for (int i = 0; i < count; i++) {
        int bit = seven_bits_data_offset + 7 * i;
        unsigned v = seven_bits_data_ptr[bit / 8] >> (bit % 8);
        // A septet reaches into the next octet only if it starts above bit 1. Reading on
        // regardless would go past the input at the end: the eighth septet starts at bit 49, which
        // is bit 1 of the last of seven octets.
        if (bit % 8 > 1)
            v |= unsigned(seven_bits_data_ptr[bit / 8 + 1]) << (8 - bit % 8);
        eight_bits_data_ptr[i] = uint8_t(v & 0x7F);
    }
    *eight_bits_data_len = uint16_t(count);
    return true;
}

void zorv_time_bcd2stamp(const uint8_t *time_bcd, TM_SMS_TIME_STAMP *time_stamp)
{
    if (time_bcd == nullptr || time_stamp == nullptr)
        return;
    time_stamp->uYear = _BcdToDec(time_bcd[0]);
    time_stamp->uMonth = _BcdToDec(time_bcd[1]);
    time_stamp->uDay = _BcdToDec(time_bcd[2]);
    time_stamp->uHour = _BcdToDec(time_bcd[3]);
    time_stamp->uMinute = _BcdToDec(time_bcd[4]);
    time_stamp->uSecond = _BcdToDec(time_bcd[5]);
    time_stamp->iZone = int8_t(zone_of(time_bcd[6]));
}

int atSmsGetClass(uint8_t dcs)
{
    // Bit 4 says whether the low two bits carry a class: 0x11 is class 1, 0x01 has none and gives
    // -1.
    if ((dcs & 0x80) == 0) // general data coding, with or without automatic deletion
        return dcs & 0x10 ? dcs & 3 : -1;
    if ((dcs & 0xF0) == 0xF0)
        return dcs & 3;
    return -1;
}

bool atSmsIsClass0(uint8_t dcs)
{
    return atSmsGetClass(dcs) == 0;
}

bool atSmsIsClass0Save(uint8_t class0_sms_save)
{
    return class0_sms_save & 1;
}

// True when the message is stored and announced by index, false when its content goes straight to
// the host. A class 0 message that is not saved has no index to announce, so in modes 0, 1 and 3
// it goes out directly; mode 3 does the same with class 3.
bool atSmsIsCmti(uint8_t dcs, uint8_t cnmi_mt, uint8_t class0_sms_save)
{
    int klass = atSmsGetClass(dcs);
    bool saved0 = klass == 0 && atSmsIsClass0Save(class0_sms_save);
    switch (cnmi_mt) {
    case 0:
    case 1:
        return klass == 0 ? saved0 : true;
    case 2:
        return klass == 2;
    case 3:
        return klass == 0 ? saved0 : klass != 3;
    default:
        return true;
    }
}

bool atSmsIsCmt(uint8_t dcs, uint8_t cnmi_mt, uint8_t class0_sms_save)
{
    return !atSmsIsCmti(dcs, cnmi_mt, class0_sms_save);
}

bool atSmsIsNeedCnma(uint8_t dcs, uint8_t cnmi_mt, uint8_t class0_sms_save, bool sms_service_mode)
{
    if ((dcs & 0x80) != 0 || !sms_service_mode)
        return false;
    int klass = atSmsGetClass(dcs);
    bool saved0 = klass == 0 && atSmsIsClass0Save(class0_sms_save);
    // Only the direct modes 2 and 3 can require a confirmation. In the others the answer is false
    // and finishDirect acknowledges at once.
    if (cnmi_mt == 3)
        return klass == 3;
    if (cnmi_mt == 2)
        return klass == 3 || klass == 1 || saved0;
    return false;
}

bool atSmsDecodeStatusReport(const uint8_t *tpdu, uint16_t len, zv_sms_report_s *report)
{
    if (report == nullptr)
        return false;
    // Cleared before the checks, so a refused report leaves zeros rather than old contents.
    memset(report, 0, sizeof *report);
    // First octet, reference, recipient length and type.
    if (tpdu == nullptr || len < 4 || (tpdu[0] & 3) != 2)
        return false;
    int digits = tpdu[2], octets = (digits + 1) / 2;
    // The address, both time stamps and the status must be there.
    if (octets > kAddressOctetsMax || 4 + octets + 7 + 7 + 1 > len)
        return false;
    char ra[2 * (kAddressOctetsMax + 1) + 2];
    // The length field counts half octets. For an alphanumeric recipient it is turned into
    // characters: 14 half octets are 56 bits, or 8 septets.
    int n = _smsNumberStr(tpdu + 4, uint8_t(tpdu[3] == kTypeAlphanumeric ? digits * 4 / 7 : octets), tpdu[3], ra);
    if (n < 0 || size_t(n) >= sizeof report->ra) {
        OSI_LOGI("status report recipient refused (%d)", n);
        return false;
    }
    memcpy(report->ra, ra, size_t(n) + 1);
    report->ra_size = uint8_t(octets * 2);
    report->tora = tpdu[3];
    report->fo = tpdu[0];
    report->mr = tpdu[1];
    TM_SMS_TIME_STAMP t;
    static_assert(sizeof t == sizeof report->scts, "time stamp records differ");
    zorv_time_bcd2stamp(tpdu + 4 + octets, &t);
    memcpy(&report->scts, &t, sizeof t);
    zorv_time_bcd2stamp(tpdu + 4 + octets + 7, &t);
    memcpy(&report->dt, &t, sizeof t);
    report->st = tpdu[4 + octets + 14];
    return true;
}

char *atSmsDataToUcs2Charset(const uint8_t *src, uint16_t srcLen)
{
    if (src == nullptr)
        return nullptr;
    int size = 0;
    auto *ucs2 = static_cast<uint8_t *>(mlConvertStr(src, srcLen, ML_CP936, ML_UTF16BE, &size));
    if (ucs2 == nullptr)
        return nullptr;
    // Two hex digits for each byte, with zeroed spare room that ends the string. The caller frees
    // the result.
    char *hex = static_cast<char *>(calloc(size_t(size + 2) * 2, 1));
    if (hex != nullptr)
        cfwBytesToHexStr(ucs2, unsigned(size), hex);
    free(ucs2);
    return hex;
}

} // extern "C"
