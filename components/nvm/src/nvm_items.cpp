/* The modem's NV items: the table, reads and writes of the two copies,
 * the calibration flags and transform, and the start-up conversion. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'V', 'M', ' ')
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fs_mount.h"
#include "nvm.h"
#include "nvm_internal.h"
#include "osi_api.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"

// Becomes 1 once either calibration item is recorded as transformed; nvmInit then leaves both
// items alone.
uint8_t Calib_Changed_flag;
uint8_t LTE_Calib_flag;
uint8_t GSM_Calib_flag;
// While nonzero, reads of the calibration items undo the transform whatever the two flags above
// say, and writes apply it if the module definition has the feature on.
uint8_t Calib_Write;

namespace nvm {
namespace {

constexpr uint16_t kLz4 = NVM_FLAG_FIXED_LZ4 | NVM_FLAG_RUNNING_LZ4;
constexpr const char *kFactory = "/factory";
constexpr const char *kFixed = NVM_FIXED_DIR;
constexpr const char *kRunning = NVM_RUNNING_DIR;

// Lookups take the first row that matches. Rows without a file name are the direct items, which
// must be routed to readDirect or writeDirect before a path is built. Rows without a running
// directory use their fixed file for both reads and writes.
const nvDescription_t kNvDesc[] = {
    {NVID_IMEI1, 0, nullptr, kFactory, nullptr},
    {NVID_IMEI2, 0, nullptr, kFactory, nullptr},
    {NVID_IMEI3, 0, nullptr, kFactory, nullptr},
    {NVID_IMEI4, 0, nullptr, kFactory, nullptr},
    {NVID_MODULE_DEF, 0, "module_def.bin", kFactory, nullptr},
    {NVID_CALIB_PARAM, 0, "calibparam.bin", kFactory, nullptr},
    {NVID_GSM_RF_CALIB, 0, "gsm_rf_calib.bin", kFactory, nullptr},
    {NVID_LTE_RF_CALIB, 0, "lte_rf_calib.bin", kFactory, nullptr},
    {623, 0, "golden_board.bin", kFactory, nullptr},
    {401, 0, "bt_config.bin", kFactory, nullptr},
    {635, kLz4, "audio_poc_nv.bin", kFixed, kRunning},
    {601, kLz4, "static_nv.bin", kFixed, kRunning},
    {602, kLz4, "phy_nv.bin", kFixed, kRunning},
    {603, kLz4, "dynamic_nv.bin", kFixed, kRunning},
    {604, kLz4, "static_nv_2.bin", kFixed, kRunning},
    {605, kLz4, "phy_nv_2.bin", kFixed, kRunning},
    {606, kLz4, "dynamic_nv_2.bin", kFixed, kRunning},
    {620, kLz4, "rf_nv.bin", kFixed, kRunning},
    {631, kLz4, "cfw_nv.bin", kFixed, kRunning},
    {632, kLz4, "audio_calib.bin", kFixed, kRunning},
    {402, kLz4, "db_record.bin", kRunning, kRunning},
    {442, kLz4, "bt_tmlx.bin", kFixed, kRunning},
    {634, kLz4, "audio_codec_nv.bin", kFixed, kRunning},
    {633, kLz4, "phy_nv_catm.bin", kFixed, kRunning},
    {496, kLz4, "sim_lock_customize_data.bin", kFixed, kRunning},
    {497, kLz4, "sim_lock_user_data.bin", kFixed, kRunning},
    {498, kLz4, "sim_lock_control_key.bin", kFixed, kRunning},
    {NVID_IMS_CSM_SETTING, kLz4, "ims_csm_setting.bin", kFixed, kRunning},
    {NVID_IMS_SAPP_SETTING, kLz4, "ims_sapp_setting.bin", kFixed, kRunning},
    {NVID_IMS_ISIM_SETTING, kLz4, "ims_isim_setting.bin", kFixed, kRunning},
    {NVID_SIM_DELTA, kLz4, "sim_delta_nv.bin", kFixed, kRunning},
    {NVID_SIM_DELTA_CARD2, kLz4, "sim_delta_nv_card2.bin", kFixed, kRunning},
    {NVID_PLMN_DELTA, kLz4, "plmn_delta_nv.bin", kFixed, kRunning},
    {NVID_PLMN_DELTA_CARD2, kLz4, "plmn_delta_nv_card2.bin", kFixed, kRunning},
};
// Adding or removing a row means changing this count as well.
static_assert(sizeof(kNvDesc) / sizeof(kNvDesc[0]) == 34, "the NV table has 34 rows");

/* Agreed with the modem's calibration tools. */
constexpr uint8_t kCalibTransform = 0xA5;

/* Module definition item: byte 0 holds the stored-transformed bits, byte 1
 * the feature switch. */
constexpr uint8_t kLteTransformedBits = 0x30;
// On reading, either of an item's two bits is enough to mark it as transformed; on writing, both
// are set.
constexpr uint8_t kGsmTransformedBits = 0xC0;

constexpr unsigned kPathMax = 96;

// The caller's buffer must hold kPathMax bytes. snprintf returns the full length the path needs,
// so 95 characters pass and 96, which would be cut, are refused.
bool pathOf(const char *dir, const char *name, char *path)
{
    int n = snprintf(path, kPathMax, "%s/%s", dir, name);
    return n > 0 && unsigned(n) < kPathMax;
}

unsigned optionOf(bool lz4) { return lz4 ? 0x20003u : 0x10003u; }

bool isCalibItem(unsigned nvid) { return nvid == NVID_GSM_RF_CALIB || nvid == NVID_LTE_RF_CALIB; }

// Meant for the two calibration ids only: an id other than the GSM one is judged by the LTE flag.
bool storedTransformed(unsigned nvid)
{
    return (nvid == NVID_GSM_RF_CALIB ? GSM_Calib_flag : LTE_Calib_flag) != 0 || Calib_Write != 0;
}

int readFile(const char *dir, const char *name, bool lz4, void *buf, unsigned size)
{
    char path[kPathMax];
    if (!pathOf(dir, name, path))
        return -1;
    // Both forms of the size query become one call without a buffer, so a buffer with size 0 is
    // not taken for a read of nothing.
    if (buf == nullptr || size == 0)
        return compSfileRead(path, nullptr, 0, optionOf(lz4));
    return compSfileRead(path, buf, int(size), optionOf(lz4));
}

int writeFile(const char *dir, const char *name, bool lz4, const void *buf, unsigned size)
{
    char path[kPathMax];
    if (!pathOf(dir, name, path))
        return -1;
    return compSfileWrite(path, buf, int(size), optionOf(lz4));
}

int readDescribed(const nvDescription_t &d, void *buf, unsigned size)
{
    // A size query finds out whether the running copy exists. Once it does, it is the one used: an
    // error in the real read is returned and does not fall back to the fixed copy.
    if (d.running_dname != nullptr && readFile(d.running_dname, d.fname, d.flags & NVM_FLAG_RUNNING_LZ4, nullptr, 0) >= 0)
        return readFile(d.running_dname, d.fname, d.flags & NVM_FLAG_RUNNING_LZ4, buf, size);
    return readFile(d.dname, d.fname, d.flags & NVM_FLAG_FIXED_LZ4, buf, size);
}

int writeDescribed(const nvDescription_t &d, const void *buf, unsigned size, bool fixed)
{
    // A fixed write leaves an existing running copy in place, and reads keep returning that copy
    // until nvmClearRunningItem removes it.
    if (fixed || d.running_dname == nullptr)
        return writeFile(d.dname, d.fname, d.flags & NVM_FLAG_FIXED_LZ4, buf, size);
    return writeFile(d.running_dname, d.fname, d.flags & NVM_FLAG_RUNNING_LZ4, buf, size);
}

int writeCalib(const nvDescription_t &d, const void *buf, unsigned size, bool fixed)
{
    // The call also refreshes the state flags from the module definition. Unless the feature is on
    // and Calib_Write is set, the bytes are stored exactly as given.
    if (nvmReadCalibItemFlag() != 1 || !Calib_Write)
        return writeDescribed(d, buf, size, fixed);
    // The transform works in place and the caller's buffer is const, so it is applied to a copy.
    auto *copy = static_cast<uint8_t *>(malloc(size));
    if (copy == nullptr)
        return -1;
    memcpy(copy, buf, size);
    nvmEncryptCalibItem(copy, size);
    int written = writeDescribed(d, copy, size, fixed);
    free(copy);
    // Records which item is now transformed, 1 for LTE and 2 for GSM, so that later reads undo it,
    // also after a restart.
    nvmWriteCalibItemFlag(d.nvid == NVID_LTE_RF_CALIB ? 1 : 2);
    return written;
}

int writeItem(unsigned nvid, const void *buf, unsigned size, bool fixed)
{
    if (buf == nullptr || size == 0)
        return -1;
    // Direct items come first because their rows have no file name to build a path from. They have
    // a single copy, so fixed makes no difference.
    if (isDirectItem(nvid))
        return writeDirect(nvid, buf, size);
    const nvDescription_t *d = nvmGetDescription(nvid);
    if (d == nullptr)
        return -1;
    if (isCalibItem(nvid))
        return writeCalib(*d, buf, size, fixed);
    return writeDescribed(*d, buf, size, fixed);
}

// Built from single bytes, so neither alignment nor the processor's byte order matters: 0x34, 0x12
// gives 0x1234.
unsigned le16At(const uint8_t *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

void putLe16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

/* A copy of the caller's item for a checksum to go into, or NULL when the
 * item cannot carry one (unknown, no running copy, shorter than the
 * checksum's place) or there is no memory. */
uint8_t *checksumCopy(unsigned nvid, const void *buf, unsigned size, const nvDescription_t **d)
{
    *d = nvmGetDescription(nvid);
    // Below 4 bytes the callers' unsigned size / 2 - 2 would wrap to a huge word count. With
    // exactly 4 it is 0, and the checksum is 0x1111.
    if (*d == nullptr || (*d)->running_dname == nullptr || buf == nullptr || size < 4)
        return nullptr;
    auto *copy = static_cast<uint8_t *>(malloc(size));
    if (copy != nullptr)
        memcpy(copy, buf, size);
    return copy;
}

// Takes over copy and frees it on success and failure alike. A short write counts as a failure.
int writeChecksummed(const nvDescription_t &d, uint8_t *copy, unsigned size)
{
    int written = writeDescribed(d, copy, size, false);
    free(copy);
    return written == int(size) ? written : -1;
}

/* A whole item in a heap buffer; its size through `size` (0: none). */
uint8_t *readWhole(unsigned nvid, int *size)
{
    *size = nvmReadItem(nvid, nullptr, 0);
    // Callers must test the returned pointer, since size may stay negative, or positive when the
    // allocation or the second read fails.
    if (*size <= 0)
        return nullptr;
    auto *buf = static_cast<uint8_t *>(malloc(unsigned(*size)));
    if (buf != nullptr && nvmReadItem(nvid, buf, unsigned(*size)) != *size) {
        free(buf);
        buf = nullptr;
    }
    return buf;
}

void convertCalibItems(int flag)
{
    int lteSize = 0, gsmSize = 0;
    uint8_t *lte = readWhole(NVID_LTE_RF_CALIB, &lteSize);
    // Without a readable LTE item nothing is converted, the GSM item included.
    if (lte == nullptr)
        return;
    uint8_t *gsm = readWhole(NVID_GSM_RF_CALIB, &gsmSize);
    if (flag == 1) {
        // Both items and the module definition live in "/factory", so all three writes sit between
        // the two remount calls.
        fsRemountFactory(0);
        nvmEncryptCalibItem(lte, unsigned(lteSize));
        // With Calib_Write at 0, writeCalib stores these bytes as they are, so the transform done
        // here is the only one.
        nvmWriteFixedItem(NVID_LTE_RF_CALIB, lte, unsigned(lteSize));
        if (gsm != nullptr) {
            nvmEncryptCalibItem(gsm, unsigned(gsmSize));
            nvmWriteFixedItem(NVID_GSM_RF_CALIB, gsm, unsigned(gsmSize));
        }
        // The value 3 marks both items, which makes later reads undo the transform and the next
        // nvmInit skip the conversion.
        nvmWriteCalibItemFlag(3);
        fsRemountFactory(1);
    }
    free(lte);
    free(gsm);
}

} // namespace
} // namespace nvm

using namespace nvm;

extern "C" {

// The result points into the constant table, so it stays valid and must not be freed.
const nvDescription_t *nvmGetDescription(unsigned nvid)
{
    for (const nvDescription_t &d : kNvDesc) {
        if (d.nvid == nvid)
            return &d;
    }
    return nullptr;
}

int nvmGetIdFromFileName(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const nvDescription_t &d : kNvDesc) {
        // Direct items have no name to compare and are skipped. The match is exact, without a
        // directory part.
        if (d.fname != nullptr && strcmp(d.fname, name) == 0)
            return d.nvid;
    }
    return -1;
}

int nvmReadItem(unsigned nvid, void *buf, unsigned size)
{
    if (isDirectItem(nvid))
        return readDirect(nvid, buf, size);
    const nvDescription_t *d = nvmGetDescription(nvid);
    if (d == nullptr)
        return -1;
    int read = readDescribed(*d, buf, size);
    // A size query also gives a positive result but fills no buffer, hence the tests of buf and
    // size. Only the bytes really read are transformed, which works for a partial read because
    // each byte stands alone.
    if (read > 0 && buf != nullptr && size != 0 && isCalibItem(nvid) && storedTransformed(nvid))
        nvmEncryptCalibItem(static_cast<uint8_t *>(buf), unsigned(read));
    return read;
}

int nvmWriteItem(unsigned nvid, const void *buf, unsigned size) { return writeItem(nvid, buf, size, false); }

int nvmWriteFixedItem(unsigned nvid, const void *buf, unsigned size) { return writeItem(nvid, buf, size, true); }

bool nvmClearRunningItem(unsigned nvid)
{
    const nvDescription_t *d = nvmGetDescription(nvid);
    if (d == nullptr)
        return false;
    // An item without a running copy has nothing to clear, which counts as success. This also
    // returns before a direct item's missing file name is used.
    if (d->running_dname == nullptr)
        return true;
    char path[kPathMax];
    if (!pathOf(d->running_dname, d->fname, path))
        return false;
    OSI_LOGI("nvm: clean running nv 0x%x", nvid);
    // Both the plain and the suffixed file name are removed, so neither form can hide the fixed
    // copy. The results are ignored, so a copy that was already gone still gives true. For
    // "db_record.bin" the two directories are the same, so its fixed copy goes too.
    vfs_unlink(path);
    char lz4[kPathMax + 8];
    snprintf(lz4, sizeof(lz4), "%s%s", path, COMP_SFILE_SUFFIX);
    vfs_unlink(lz4);
    return true;
}

uint16_t calculateCrc16(const void *words, unsigned count)
{
    const auto *p = static_cast<const uint8_t *>(words);
    uint16_t sum = 0;
    // count is in words, not bytes. The sum wraps at 16 bits: 0xFFFF and 0x0001 add up to 0, which
    // is returned as 0x1111. A null pointer gives 0x1111 as well.
    for (unsigned i = 0; p != nullptr && i < count; i++)
        sum = uint16_t(sum + le16At(p + 2 * i));
    return sum == 0 ? 0x1111 : sum;
}

int nvmWriteHeadCrcItem(unsigned nvid, const void *buf, unsigned size)
{
    OSI_LOGI("nvmWriteHeadCrcItem, =====> nvid %d", nvid);
    const nvDescription_t *d;
    uint8_t *copy = checksumCopy(nvid, buf, size, &d);
    if (copy == nullptr)
        return -1;
    // For 10 bytes this sums 3 words, bytes 4 to 9. The len field in bytes 2 and 3 is not covered,
    // nor is the last byte of an odd size.
    uint16_t crc = calculateCrc16(copy + offsetof(nvHeadCrc_t, reserved), size / 2 - 2);
    putLe16(copy + offsetof(nvHeadCrc_t, crc), crc);
    OSI_LOGI("nvid %d, head crc %d", nvid, crc);
    return writeChecksummed(*d, copy, size);
}

int nvmWriteTailCrcItem(unsigned nvid, const void *buf, unsigned size)
{
    OSI_LOGI("nvmWriteTailCrcItem, =====> nvid %d", nvid);
    const nvDescription_t *d;
    uint8_t *copy = checksumCopy(nvid, buf, size, &d);
    if (copy == nullptr)
        return -1;
    // For 10 bytes this sums bytes 0 to 5; the checksum goes into 6 and 7, and 8 and 9 become 0.
    uint16_t crc = calculateCrc16(copy, size / 2 - 2);
    uint8_t *tail = copy + size - 4;
    putLe16(tail, crc);
    tail[2] = tail[3] = 0;
    OSI_LOGI("nvid %d, size %d, tail crc %d, 0x%x/0x%x/0x%x/0x%x ", nvid, size, crc, tail[0], tail[1], tail[2], tail[3]);
    return writeChecksummed(*d, copy, size);
}

int nvmReadCalibItemFlag(void)
{
    uint8_t def[2] = {};
    if (nvmReadItem(NVID_MODULE_DEF, def, sizeof(def)) < int(sizeof(def)))
        return -1;
    OSI_LOGI("zorv nv flag: %X%X", def[1], def[0]);
    // Only the low half of byte 1 is the switch. When it is 0 the state flags are left as they
    // were.
    if ((def[1] & 0x0F) == 0)
        return 0;
    // Flags are set here but not cleared. Bytes 0x30, 0x01 set LTE_Calib_flag and
    // Calib_Changed_flag and return 1.
    if ((def[0] & kLteTransformedBits) != 0)
        LTE_Calib_flag = 1;
    if ((def[0] & kGsmTransformedBits) != 0)
        GSM_Calib_flag = 1;
    if (LTE_Calib_flag || GSM_Calib_flag)
        Calib_Changed_flag = 1;
    return 1;
}

void nvmWriteCalibItemFlag(int flag)
{
    int size = 0;
    // The whole item is read and written back so that its other bytes survive.
    uint8_t *def = readWhole(NVID_MODULE_DEF, &size);
    if (def == nullptr || size < 2) {
        free(def);
        return;
    }
    // Bits are only added: from 0x00, flag 1 gives 0x30, and a later flag 2 gives 0xF0.
    if (flag == 1) {
        def[0] |= kLteTransformedBits;
        LTE_Calib_flag = 1;
    } else if (flag == 2) {
        def[0] |= kGsmTransformedBits;
        GSM_Calib_flag = 1;
    } else {
        def[0] |= kLteTransformedBits | kGsmTransformedBits;
        LTE_Calib_flag = GSM_Calib_flag = 1;
    }
    Calib_Changed_flag = 1;
    // The module definition is not a calibration item, so this write does not come back here
    // through writeCalib.
    nvmWriteFixedItem(NVID_MODULE_DEF, def, unsigned(size));
    free(def);
}

void nvmEncryptCalibItem(uint8_t *data, unsigned size)
{
    // Subtracting twice from the same constant restores the byte, also across the wrap: 0xFF
    // becomes 0xA6, and 0xA6 becomes 0xFF again. Calling it twice therefore cancels out.
    for (unsigned i = 0; data != nullptr && i < size; i++)
        data[i] = uint8_t(kCalibTransform - data[i]);
}

void nvmInit(void)
{
    vfs_mkdir(NVM_FIXED_DIR, 0);
    vfs_mkdir(NVM_RUNNING_DIR, 0);
    // Must run before Calib_Changed_flag is tested, because this call sets that flag from the
    // stored bits.
    int flag = nvmReadCalibItemFlag();
    /* Without the module definition nothing says the items want the
     * transform, nor records that it was done: converting then could
     * transform them twice, so only a definition that asks converts. */
    if (flag != 1 || Calib_Changed_flag)
        return;
    convertCalibItems(flag);
}

} // extern "C"
