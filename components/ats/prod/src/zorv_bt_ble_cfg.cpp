// The Bluetooth/BLE local name and the iBeacon settings: whole-record files
// under "/config", cached in memory, shared by +ZBTNAME, +ZBTLEIBEACFG and
// the open API's Bluetooth layer; and the hexadecimal and character-set
// helpers they use.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'P', 'D')

#include <stdlib.h>
#include <string.h>

#include "ats_prod.h"
#include "ml.h"
#include "osi_api.h"
#include "zorv_vfs_file.h"

// Keeps two persistent records, the Bluetooth name and the iBeacon settings, behind setters and
// getters that meet in two global caches. A setter compares the request with the cache, writes the
// whole file, and updates the cache once the write has succeeded. A getter reads the file and
// refreshes the cache from it, so a later setter compares against what was last read. A GBK name
// is converted to UTF-8 for storage and, when the reader asks for it, converted back on the way
// out.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The Bluetooth stack takes a new name when it is linked.
extern "C" int zv_bt_ble_set_localname_protocol(const char *name) __attribute__((weak));

extern "C" {
zv_bt_ble_local_name_s zv_bt_ble_local_name;
zv_ble_ibeacon_cfg_s zv_ble_ibeacon_cfg;
}

namespace {

constexpr char kDefaultName[] = "zorv_bt_def";

// The length of `s` up to `limit` (the chip's C library has no strnlen).
unsigned boundedLength(const char *s, unsigned limit)
{
    // s[limit] is not read, so a result equal to limit means that no terminator was found within
    // the array.
    unsigned n = 0;
    while (n < limit && s[n] != 0)
        n++;
    return n;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" {

bool zorv_convert_string_to_hex(const char *str, unsigned length, uint8_t *hex)
{
    // Two digits make one byte, so an odd length is refused. A length of zero succeeds and stores
    // nothing.
    if (str == nullptr || hex == nullptr || length % 2 != 0)
        return false;
    for (unsigned i = 0; i < length; i += 2) {
        const int high = hexValue(str[i]), low = hexValue(str[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The high digit comes first: "1aF0" gives 0x1a, 0xf0. Bytes ahead of a bad pair are
        // already stored when false is returned, so the buffer is meaningful only after true.
        hex[i / 2] = uint8_t(high << 4 | low);
    }
    return true;
}

bool zorv_code_transfer(const char *from, int from_size, char *to, int *to_size, int type)
{
    uint32_t source, target;
    if (type == ZORV_CODE_CP936_UTF8) {
        source = ML_CP936;
        target = ML_UTF8;
    } else if (type == ZORV_CODE_UTF8_CP936) {
        source = ML_UTF8;
        target = ML_CP936;
    } else {
        ZV_LOG("type err");
        return false;
    }
    // *to_size is the capacity of `to` on entry and the length without the terminator on success.
    // On failure it keeps the capacity.
    if (from == nullptr || to == nullptr || to_size == nullptr || *to_size <= 0)
        return false;
    int converted = 0;
    char *text = static_cast<char *>(mlConvertStr(from, from_size, source, target, &converted));
    if (text == nullptr) {
        ZV_LOG("malloc err");
        return false;
    }
    // The terminator must fit too: the callers keep the result as text.
    if (converted >= *to_size) {
        ZV_LOG("to_size err=%d,%d", converted, *to_size);
        free(text);
        return false;
    }
    memcpy(to, text, size_t(converted));
    to[converted] = 0;
    *to_size = converted;
    free(text);
    return true;
}

bool zorv_bt_ble_set_localname(const zv_bt_ble_local_name_s *local_name)
{
    if (local_name == nullptr)
        return false;
    const unsigned length = boundedLength(local_name->name, ZORV_BT_NAME_SIZE);
    // A name that fills the whole array has no room for its terminator and is refused. The strcmp
    // below relies on this check.
    if (length >= ZORV_BT_NAME_SIZE) {
        ZV_LOG("param local_name error=%d", int(length));
        return false;
    }
    if (local_name->code_type == zv_bt_ble_local_name.code_type &&
        strcmp(local_name->name, zv_bt_ble_local_name.name) == 0) {
        ZV_LOG("same name");
        return true;
    }
    zv_bt_ble_local_name_s record;
    // The record is written to the file as raw bytes, so the space after the name has to be
    // defined too.
    memset(&record, 0, sizeof record);
    memcpy(record.name, local_name->name, length);
    record.code_type = local_name->code_type;
    if (local_name->code_type == ZORV_BT_BLE_CODE_GBK && length > 0) {
        int converted = 0;
        char *utf8 = static_cast<char *>(mlConvertStr(local_name->name, int(length), ML_CP936, ML_UTF8, &converted));
        if (utf8 == nullptr) {
            ZV_LOG("name conversion failed, kept as given");
        } else if (converted >= ZORV_BT_NAME_SIZE) {
            ZV_LOG("to_size err=%d,%d", converted, ZORV_BT_NAME_SIZE);
            free(utf8);
            return false;
        } else {
            // Cleared a second time so that no tail of the GBK bytes remains behind a shorter
            // UTF-8 result.
            memset(record.name, 0, sizeof record.name);
            memcpy(record.name, utf8, size_t(converted));
            free(utf8);
        }
    }
    // The file comes before the cache and the stack: if the write fails, both stay on the previous
    // name, and a retry is not mistaken for an unchanged name.
    if (zorv_vfs_cfg_nv_write(ZORV_BTBLE_NAME_FILE, &record, sizeof record) != int(sizeof record)) {
        ZV_LOG("write err");
        return false;
    }
    zv_bt_ble_local_name = record;
    // A weak function that is not linked has a null address, so a build without the Bluetooth
    // stack skips the call.
    if (zv_bt_ble_set_localname_protocol != nullptr)
        zv_bt_ble_set_localname_protocol(record.name);
    return true;
}

bool zorv_bt_ble_get_localname(zv_bt_ble_local_name_s *local_name, int type)
{
    if (local_name == nullptr)
        return false;
    zv_bt_ble_local_name_s record;
    memset(&record, 0, sizeof record);
    // A short read counts as a failure as well; the partly filled record is cleared before the
    // default name goes in.
    if (zorv_vfs_sfile_read(ZORV_BTBLE_NAME_FILE, &record, sizeof record) != int(sizeof record)) {
        ZV_LOG("read err");
        memset(&record, 0, sizeof record);
        memcpy(record.name, kDefaultName, sizeof kDefaultName);
    }
    // The bytes come from a file, so the terminator is forced before strlen or any caller relies
    // on it, and an unknown code type is read as UTF-8.
    record.name[ZORV_BT_NAME_SIZE - 1] = 0;
    if (record.code_type > ZORV_BT_BLE_CODE_GBK)
        record.code_type = ZORV_BT_BLE_CODE_UTF8;
    // The cache keeps the stored UTF-8 form; the conversion below changes the caller's copy alone.
    zv_bt_ble_local_name = record;
    *local_name = record;
    if (record.code_type == ZORV_BT_BLE_CODE_GBK && type == ZORV_BT_BLE_NEDD_TRANSTER && record.name[0] != 0) {
        char gbk[ZORV_BT_NAME_SIZE];
        int room = int(sizeof gbk);
        // If the conversion fails, the caller still gets true and the UTF-8 name copied above.
        if (zorv_code_transfer(record.name, int(strlen(record.name)), gbk, &room, ZORV_CODE_UTF8_CP936)) {
            memset(local_name->name, 0, sizeof local_name->name);
            memcpy(local_name->name, gbk, size_t(room));
        }
    }
    return true;
}

bool zorv_ble_write_ibeacon_cfg(const zv_ble_ibeacon_cfg_s *cfg)
{
    if (cfg == nullptr)
        return false;
    if (memcmp(cfg, &zv_ble_ibeacon_cfg, sizeof *cfg) == 0) {
        ZV_LOG("same_file");
        return true;
    }
    if (zorv_vfs_cfg_nv_write(ZORV_BLE_IBEACON_FILE, cfg, sizeof *cfg) != int(sizeof *cfg)) {
        ZV_LOG("write err");
        return false;
    }
    zv_ble_ibeacon_cfg = *cfg;
    return true;
}

bool zorv_ble_read_ibeacon_cfg(zv_ble_ibeacon_cfg_s *cfg)
{
    if (cfg == nullptr)
        return false;
    zv_ble_ibeacon_cfg_s record;
    const int got = zorv_vfs_sfile_read(ZORV_BLE_IBEACON_FILE, &record, sizeof record);
    // There is no default here, unlike for the name: a missing or short file leaves both the cache
    // and the caller's structure untouched.
    if (got != int(sizeof record)) {
        ZV_LOG("read err=%d", got);
        return false;
    }
    zv_ble_ibeacon_cfg = record;
    *cfg = record;
    return true;
}

} // extern "C"
