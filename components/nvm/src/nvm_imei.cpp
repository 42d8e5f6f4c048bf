/* The IMEI items (fields of the direct record in "/factory/imei.bin") and
 * their binary and text forms. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'V', 'M', ' ')
#include <string.h>

#include "nvm.h"
#include "nvm_internal.h"
#include "osi_api.h"
#include "vfs.h"

/* The module maker's production-mode flag (its AT layer owns it). */
extern "C" uint8_t zorv_production_mode __attribute__((weak));

namespace nvm {
namespace {

constexpr unsigned kImeiSize = 8;
/* Offsets of imei1..imei4 in the direct record. */
constexpr unsigned kImeiOffset[NVM_IMEI_COUNT] = {0, 8, 74, 82};
// Same order as kImeiOffset: a slot number from slotOf, or an IMEI index from the public
// functions, selects the matching entry in both arrays.
constexpr unsigned kImeiItem[NVM_IMEI_COUNT] = {NVID_IMEI1, NVID_IMEI2, NVID_IMEI3, NVID_IMEI4};

int slotOf(unsigned nvid)
{
    for (unsigned i = 0; i < NVM_IMEI_COUNT; i++) {
        if (kImeiItem[i] == nvid)
            return int(i);
    }
    return -1;
}

/* Digit n (0..14) of a binary IMEI. */
unsigned digitAt(const nvmImeiBin_t &bin, unsigned n)
{
    // Digit 0 sits in the high half of byte 0, whose low half is no digit. After that each byte
    // holds two digits, low half first: digit 1 is byte 1 low, digit 2 is byte 1 high, digit 14 is
    // byte 7 high.
    if (n == 0)
        return bin.nBcd[0] >> 4;
    unsigned byte = (n + 1) / 2;
    return (n % 2) == 1 ? bin.nBcd[byte] & 0x0F : bin.nBcd[byte] >> 4;
}

// The inverse of digitAt. The other half of the byte is kept, and digit must fit in four bits or
// it would spill into that half.
void setDigit(nvmImeiBin_t &bin, unsigned n, unsigned digit)
{
    if (n == 0) {
        bin.nBcd[0] = uint8_t(digit << 4 | (bin.nBcd[0] & 0x0F));
        return;
    }
    unsigned byte = (n + 1) / 2;
    if ((n % 2) == 1)
        bin.nBcd[byte] = uint8_t((bin.nBcd[byte] & 0xF0) | digit);
    else
        bin.nBcd[byte] = uint8_t((bin.nBcd[byte] & 0x0F) | digit << 4);
}

/* Luhn over the first 14 digits (3GPP TS 23.003). */
unsigned checkDigit(const nvmImeiBin_t &bin)
{
    // For 49015420323751 the plain digits add up to 22 and the doubled ones to 30, so the sum is
    // 52 and the check digit 8.
    unsigned sum = 0;
    for (unsigned n = 0; n < 14; n++) {
        // A half byte above 9 is folded into 0..9, so even an erased field gives a defined result.
        unsigned d = digitAt(bin, n) % 10;
        if (n % 2 == 1) {
            d *= 2;
            d = d / 10 + d % 10;
        }
        sum += d;
    }
    // The outer remainder turns 10 into 0 when the sum is already a multiple of ten.
    return (10 - sum % 10) % 10;
}

} // namespace

// The flag is a weak symbol, so its address is null in a program that does not define it. The
// address is tested first, and production mode then counts as off.
bool productionMode() { return &zorv_production_mode != nullptr && zorv_production_mode != 0; }

bool isDirectItem(unsigned nvid) { return slotOf(nvid) >= 0; }

int readDirect(unsigned nvid, void *buf, unsigned size)
{
    if (buf == nullptr || size == 0)
        return int(kImeiSize);
    if (size < kImeiSize)
        return -1;
    int slot = slotOf(nvid);
    if (slot < 0)
        return -1;
    uint8_t record[NVM_DIRECT_RECORD_SIZE];
    // Only the bytes up to the end of the wanted field must exist: 8 for the first IMEI, 90 for
    // the last. The signed cast keeps a negative read result below the limit.
    if (vfs_sfile_read(NVM_IMEI_FILE, record, sizeof(record)) < ssize_t(kImeiOffset[slot] + kImeiSize))
        return -1;
    memcpy(buf, record + kImeiOffset[slot], kImeiSize);
    return int(kImeiSize);
}

int writeDirect(unsigned nvid, const void *buf, unsigned size)
{
    int slot = slotOf(nvid);
    if (size != kImeiSize || slot < 0)
        return -1;
    uint8_t record[NVM_DIRECT_RECORD_SIZE];
    // The record is rewritten as a whole, so bytes that the file does not supply go out as 0xFF,
    // and the other fields keep what was read.
    memset(record, 0xFF, sizeof(record));
    vfs_sfile_read(NVM_IMEI_FILE, record, sizeof(record));
    uint8_t *field = record + kImeiOffset[slot];
    // An unchanged field costs no flash write and gives 0, so callers must take 0 as success.
    if (memcmp(field, buf, kImeiSize) == 0)
        return 0;
    memcpy(field, buf, kImeiSize);
    if (vfs_sfile_write(NVM_IMEI_FILE, record, sizeof(record)) < ssize_t(sizeof(record)))
        return -1;
    return int(kImeiSize);
}

} // namespace nvm

using namespace nvm;

extern "C" {

void nvmImeiBinFillHeadTail(nvmImeiBin_t *bin)
{
    if (bin == nullptr)
        return;
    // In the 3GPP mobile identity coding the low half 0xA means an odd number of digits and type
    // IMEI; below, 0x3 means an even number and type IMEISV.
    bin->nBcd[0] = uint8_t((bin->nBcd[0] & 0xF0) | 0x0A);
    setDigit(*bin, 14, checkDigit(*bin));
}

void nvmImeisvBinFillHeadTail(nvmImeisvBin_t *bin)
{
    if (bin == nullptr)
        return;
    bin->nBcd[0] = uint8_t((bin->nBcd[0] & 0xF0) | 0x03);
    // Sets the software version to 00: its first digit is the high half of byte 7, its second the
    // low half of byte 8, and 0xF fills the unused last half.
    bin->nBcd[7] &= 0x0F;
    bin->nBcd[8] = 0xF0;
}

bool nvmImeiStrToBin(const nvmImeiStr_t *str, nvmImeiBin_t *bin)
{
    if (str == nullptr || bin == nullptr)
        return false;
    memset(bin, 0, sizeof(*bin));
    for (unsigned n = 0; n < 15; n++) {
        char c = str->sz[n];
        if (c < '0' || c > '9')
            return false;
        // The fifteenth character must be a digit, but its value is replaced by the computed check
        // digit below.
        setDigit(*bin, n, unsigned(c - '0'));
    }
    nvmImeiBinFillHeadTail(bin);
    return true;
}

bool nvmImeiBinToStr(const nvmImeiBin_t *bin, nvmImeiStr_t *str)
{
    if (bin == nullptr || str == nullptr)
        return false;
    for (unsigned n = 0; n < 15; n++) {
        unsigned d = digitAt(*bin, n);
        // Refuses fields that hold no number, such as an erased one full of 0xFF. The text has no
        // terminating 0.
        if (d > 9)
            return false;
        str->sz[n] = char('0' + d);
    }
    return true;
}

bool nvmImeisvBinToStr(const nvmImeisvBin_t *bin, nvmImeisvStr_t *str)
{
    if (bin == nullptr || str == nullptr)
        return false;
    nvmImeiBin_t imei;
    // The first 14 digits lie as in an IMEI, so digitAt can read them from a copy of the first 8
    // bytes.
    memcpy(imei.nBcd, bin->nBcd, sizeof(imei.nBcd));
    for (unsigned n = 0; n < 14; n++)
        str->sz[n] = char('0' + digitAt(imei, n) % 10);
    str->sz[14] = char('0' + (bin->nBcd[7] >> 4) % 10);
    str->sz[15] = char('0' + (bin->nBcd[8] & 0x0F) % 10);
    return true;
}

int nvmReadImeiBin(int index, nvmImeiBin_t *bin)
{
    if (index < 0 || index >= int(NVM_IMEI_COUNT) || bin == nullptr)
        return -1;
    if (nvmReadItem(kImeiItem[index], bin->nBcd, sizeof(bin->nBcd)) != int(kImeiSize))
        return -1;
    nvmImeiBinFillHeadTail(bin);
    return int(kImeiSize);
}

int nvmReadImeiStr(int index, nvmImeiStr_t *str)
{
    nvmImeiBin_t bin;
    if (str == nullptr || nvmReadImeiBin(index, &bin) < 0 || !nvmImeiBinToStr(&bin, str))
        return -1;
    return 15;
}

int nvmReadImeisvStr(int index, nvmImeisvStr_t *str)
{
    nvmImeiStr_t imei;
    if (str == nullptr || nvmReadImeiStr(index, &imei) < 0)
        return -1;
    // Drops the check digit, which an IMEISV does not have, and appends version 00.
    memcpy(str->sz, imei.sz, 14);
    str->sz[14] = '0';
    str->sz[15] = '0';
    return 16;
}

int nvmWriteImeiStr(int index, const nvmImeiStr_t *str)
{
    if (!productionMode() || index < 0 || index >= int(NVM_IMEI_COUNT) || str == nullptr)
        return -1;
    nvmImeiBin_t bin;
    if (!nvmImeiStrToBin(str, &bin))
        return -1;
    // Tests for not negative because writeDirect reports 0 when the same IMEI is already stored.
    return nvmWriteItem(kImeiItem[index], bin.nBcd, sizeof(bin.nBcd)) >= 0 ? 15 : -1;
}

} // extern "C"
