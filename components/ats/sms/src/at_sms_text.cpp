// Message text for indications and reads: a text node's user data in the
// AT character set, and a PDU node as hex text with its service centre.
// Every length is bounded by the node's own buffer before it is used.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'S', 'M', 'S')

#include "ats_sms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "osi_api.h"

namespace ats::sms {
namespace {

// Turns a message's user data into heap-allocated text for the host. The data coding scheme picks
// one of three source alphabets, gAtSetting.cscs picks the target, and the pair decides between a
// plain conversion, a conversion written out as hex, and the octets as they are. _smsNodeDataStr
// reads a node by its type and passes its text to atSmsGenerateUrc, or adds the service centre to
// a PDU and writes that as hex. The caller frees each returned block, and reported sizes leave out
// the terminator.
enum Alphabet { kGsm7, kEight, kUcs2 };

// The numbers are compared directly with gAtSetting.cscs, so they must stay equal to the values
// stored in that setting.
enum Cscs : uint8_t { kCscsGsm = 0, kCscsHex = 1, kCscsUcs2 = 2, kCscsCp936 = 3, kCscsIra = 4, kCscsUtf8 = 5 };

// The listed groups are matched first. Any other value depends on the special-DCS flag, and
// without it counts as 7-bit.
Alphabet alphabetOf(uint8_t dcs)
{
    if (dcs == 0x00 || (dcs >= 0x10 && dcs <= 0x13) || (dcs >= 0xF0 && dcs <= 0xF3))
        return kGsm7;
    if (dcs == 0x04 || (dcs >= 0x14 && dcs <= 0x17) || (dcs >= 0xF4 && dcs <= 0xF7))
        return kEight;
    if (dcs == 0x08 || (dcs >= 0x18 && dcs <= 0x1B))
        return kUcs2;
    if (CFW_SmsGetSpecialDcsFlag()) {
        // The mask ignores bits 5, 4, 1 and 0, so 0x1E gives 0x0C and is read as 8-bit.
        if ((dcs & 0xCC) == 0x0C)
            return kEight;
        // Bit 7 alone decides what is left: 0x48 becomes 7-bit and 0xC8 8-bit.
        return (dcs & 0x80) ? kEight : kGsm7;
    }
    OSI_LOGI("atSmsGenerateUrc dcs: %d", dcs);
    return kGsm7;
}

// `size` bytes as upper-case hex text, allocated.
char *hexOf(const uint8_t *data, int size)
{
    // The extra zeroed byte is the terminator, so size 0 gives an empty string and NULL means only
    // that allocation failed.
    char *out = static_cast<char *>(calloc(size_t(size) * 2 + 1, 1));
    if (out == nullptr)
        return nullptr;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < size; i++) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
    return out;
}

// Converts and returns a NUL-terminated allocated text (or NULL).
char *convert(const void *from, int size, uint32_t fromSet, uint32_t toSet, int *outSize)
{
    int n = 0;
    void *converted = mlConvertStr(from, size, fromSet, toSet, &n);
    if (converted == nullptr)
        return nullptr;
    // Two zero bytes end the text because a UTF-16 result needs a whole zero unit. A failed
    // realloc leaves the old block allocated, hence the free below.
    char *out = static_cast<char *>(realloc(converted, size_t(n) + 2));
    if (out == nullptr) {
        free(converted);
        return nullptr;
    }
    out[n] = 0;
    out[n + 1] = 0;
    *outSize = n;
    return out;
}

// The size counts hex digits, not converted bytes: "A" as UTF-16BE is 00 41, which gives "0041"
// and 4.
char *convertHex(const void *from, int size, uint32_t fromSet, uint32_t toSet, int *outSize)
{
    int n = 0;
    char *mid = convert(from, size, fromSet, toSet, &n);
    if (mid == nullptr)
        return nullptr;
    char *hex = hexOf(reinterpret_cast<const uint8_t *>(mid), n);
    free(mid);
    *outSize = hex != nullptr ? n * 2 : 0;
    return hex;
}

// 8-bit data may contain zero octets, so callers must use the size and not strlen.
char *copyOf(const uint8_t *data, int size, int *outSize)
{
    char *out = static_cast<char *>(calloc(size_t(size) + 1, 1));
    if (out != nullptr) {
        memcpy(out, data, size_t(size));
        *outSize = size;
    }
    return out;
}

} // namespace
} // namespace ats::sms

using namespace ats::sms;

extern "C" {

// Both outputs are cleared before the data is checked, so a refusal after that point leaves NULL
// and 0. NULL data is accepted only with length 0.
bool atSmsGenerateUrc(const uint8_t *data, uint16_t length, char **dst, int *dstSize, uint8_t dcs)
{
    if (dst == nullptr || dstSize == nullptr)
        return false;
    *dst = nullptr;
    *dstSize = 0;
    if (data == nullptr && length != 0)
        return false;
    const uint8_t cscs = gAtSetting.cscs;
    int n = 0;
    char *out = nullptr;
    switch (alphabetOf(dcs)) {
    case kGsm7:
        // Only this alphabet refuses an unknown character set; the other two fall back to a
        // default.
        switch (cscs) {
        case kCscsHex:
            out = convertHex(data, length, ML_GSM, ML_CP936, &n);
            break;
        case kCscsUcs2:
            out = convertHex(data, length, ML_GSM, ML_UTF16BE, &n);
            break;
        case kCscsIra:
            out = convert(data, length, ML_GSM, ML_IRA, &n);
            break;
        case kCscsUtf8:
            out = convert(data, length, ML_GSM, ML_UTF8, &n);
            break;
        case kCscsGsm:
        case kCscsCp936:
            out = convert(data, length, ML_GSM, ML_CP936, &n);
            break;
        default:
            return false;
        }
        break;
    case kEight:
        switch (cscs) {
        case kCscsHex:
        case kCscsIra:
            out = hexOf(data, length);
            n = length * 2;
            break;
        case kCscsUcs2:
            // The octets are taken as CP936 text here, whereas the hex cases above show them
            // unconverted.
            out = convertHex(data, length, ML_CP936, ML_UTF16BE, &n);
            break;
        case kCscsUtf8:
            out = convert(data, length, ML_CP936, ML_UTF8, &n);
            break;
        default:
            out = copyOf(data, length, &n);
            break;
        }
        break;
    case kUcs2:
        // A last octet without its pair is no character.
        if (length & 1) {
            OSI_LOGI("UCS-2 text of %d octets: the last one dropped", length);
            length = uint16_t(length - 1);
        }
        switch (cscs) {
        case kCscsUcs2:
            // The data is already big-endian UCS-2, so its octets are written directly: 00 41
            // becomes "0041".
            out = hexOf(data, length);
            n = length * 2;
            break;
        case kCscsHex:
            out = convertHex(data, length, ML_UTF16BE, ML_CP936, &n);
            break;
        case kCscsUtf8:
            out = convert(data, length, ML_UTF16BE, ML_UTF8, &n);
            break;
        default:
            out = convert(data, length, ML_UTF16BE, ML_CP936, &n);
            break;
        }
        break;
    }
    if (out == nullptr)
        return false;
    *dst = out;
    *dstSize = n;
    return true;
}

char *atSmsDataUcs2ToLocal(const uint8_t *data, uint16_t size, int *dstSize)
{
    int n = 0;
    // Two hex digits for each octet, plus four zero bytes that remain behind the text as its
    // terminator.
    char *out = static_cast<char *>(calloc((size_t(size) + 2) * 2, 1));
    if (out != nullptr) {
        char *hex = hexOf(data, size);
        if (hex == nullptr) {
            free(out);
            out = nullptr;
        } else {
            memcpy(out, hex, size_t(size) * 2);
            free(hex);
            n = size * 2;
        }
    }
    if (out == nullptr)
        out = convert(data, size, ML_UTF16BE, ML_CP936, &n);
    if (dstSize != nullptr)
        *dstSize = out != nullptr ? n : 0;
    return out;
}

// The type decides which structure info is cast to, so the two must match. An unknown type returns
// false with the outputs cleared.
bool _smsNodeDataStr(uint8_t type, const void *info, char **dst, int *dstSize, uint8_t nSim)
{
    if (dst == nullptr || dstSize == nullptr || info == nullptr)
        return false;
    *dst = nullptr;
    *dstSize = 0;
    switch (type) {
    case AT_SMS_NODE_TEXT_NO_HRD: {
        const auto *t = static_cast<const CFW_SMS_TXT_DELIVERED_NO_HRD_INFO_V2 *>(info);
        // This node carries no coding scheme, so 0 is passed and the text is read as 7-bit.
        return atSmsGenerateUrc(t->data, t->length > sizeof t->data ? sizeof t->data : t->length, dst, dstSize, 0);
    }
    case AT_SMS_NODE_TEXT_WITH_HRD: {
        const auto *t = static_cast<const CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2 *>(info);
        return atSmsGenerateUrc(t->data, t->length > sizeof t->data ? sizeof t->data : t->length, dst, dstSize,
                                t->dcs);
    }
    case AT_SMS_NODE_TEXT_IND: {
        const auto *t = static_cast<const CFW_SMS_TXT_HRD_IND_V2 *>(info);
        return atSmsGenerateUrc(t->pData, t->nDataLen > sizeof t->pData ? sizeof t->pData : t->nDataLen, dst,
                                dstSize, t->dcs);
    }
    case AT_SMS_NODE_PDU: {
        const auto *p = static_cast<const CFW_SMS_PDU_INFO_V2 *>(info);
        uint16_t size = p->nDataSize > sizeof p->pData ? sizeof p->pData : p->nDataSize;
        // The 23 spare octets make room for a service centre put in front of a PDU that fills its
        // buffer.
        uint8_t withSca[sizeof p->pData + 23] = {};
        // The size goes in as the PDU's length and comes back with the centre included, so the hex
        // below must use the updated value.
        if (size == 0 || !atSmsPduAddSca(p->pData, withSca, &size, nSim))
            return false;
        char *hex = hexOf(withSca, size);
        if (hex == nullptr)
            return false;
        *dst = hex;
        *dstSize = size * 2;
        return true;
    }
    default:
        return false;
    }
}

} // extern "C"
