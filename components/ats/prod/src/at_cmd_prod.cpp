// Production, factory and device-data commands: +ZPROD, +ZWSETMAC, +EBTADDR,
// +ZAUTHCODE, +ZCUSTNVM, +ZFACCUSTNVM, +ZBTNAME, +ZBTLEIBEACFG, +ZTEMP, +ZADC,
// +ZUESTAT and +ZTESTDEMO.
//
// The production mode gates every write of device identity and factory
// data, and only a production boot may turn it on: a channel that any host
// can reach must not be able to unlock the factory area by typing AT+ZPROD=1.
// The authorisation code is opaque data: never traced, and read back only
// where the factory's tools may look inside the module (a production or
// debug boot, or the debug ports' unlock), not on any channel in the field.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'P', 'D')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app_start.h"
#include "ats_id.h"
#include "ats_prod.h"
#include "drv_debug_access.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "zorv_at_dispatch.h"
#include "zorv_vfs_file.h"
#include "zv_adc.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_file.h"
#include "zv_nw.h"

// Each trace line carries the caller's address and the source line, so the format handed in must
// be a string literal that can be joined to the prefix. The ## lets the macro be used with no
// further arguments.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The Bluetooth controller's parameter store takes the address when it is linked.
extern "C" bool zorv_bt_ble_set_addr_dravik_nv(const uint8_t *addr) __attribute__((weak));

namespace {

// These numbers reach the host through atCmdRespCmeError, so changing one changes the command
// interface. Which one a failure maps to depends on the command: a failed write gives 50 for
// +ZWSETMAC but 53 for +ZCUSTNVM.
constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kNotSupportedHere = 49;
constexpr int kExecFailed = 50;
constexpr int kNoMemorySim = 51;
constexpr int kBadParam = 53;
constexpr int kNotFound = 62;

// Six digit pairs and five separators, 6 * 2 + 5 = 17. The stored record, ZORV_WIFI_MAC_SIZE, is
// one byte longer for the terminator.
constexpr unsigned kMacLength = 17;
constexpr unsigned kBtAddrDigits = 12;
constexpr unsigned kCustNvmMax = ZV_CUST_NVM_MAX;
// Exclusive limit used by facCustNvmSet for a single item and for the sum of all items, so one
// command carries at most 1999 characters.
constexpr unsigned kFacItemTextMax = 2000;

// Sends the information line and then the final OK. It returns void, which lets a handler end with
// "return infoOk(...)"; text from the heap is freed by the caller afterwards.
void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// Decides by the boot mode alone, not by zorv_production_mode: it is the condition for setting
// that flag, while inProductionMode tests the flag itself.
bool productionBoot()
{
    const osiBootMode_t mode = osiGetBootMode();
    return mode == OSI_BOOTMODE_CALIB || mode == OSI_BOOTMODE_CALIB_POST || mode == OSI_BOOTMODE_BBAT;
}

// Gate for the factory writes below. It only logs and returns false; the caller must send the
// error itself, which is 53 in facCustNvmSet and 50 in the other handlers that use it.
bool inProductionMode()
{
    if (zorv_production_mode == 1)
        return true;
    ZV_LOG("not in production mode!");
    return false;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six two-digit hexadecimal groups separated by ':'.
bool isMacText(const char *text)
{
    // The exact length is settled first, so the loop can index all 17 positions without running
    // past the terminator.
    if (strlen(text) != kMacLength)
        return false;
    for (unsigned i = 0; i < kMacLength; i++) {
        // Positions 2, 5, 8, 11 and 14 leave remainder 2 and must hold ':'; the others must be
        // digits. "01:23:45:67:89:ab" passes, while "01-23-45-67-89-ab" fails at position 2.
        if (i % 3 == 2 ? text[i] != ':' : !isHexDigit(text[i]))
            return false;
    }
    return true;
}

// Reads a factory text file of `size` bytes into `out` (size + 1 bytes),
// terminated whatever the file holds.
bool readFactoryText(const char *path, char *out, unsigned size)
{
    memset(out, 0, size + 1);
    // A short read still counts as success, with the rest of the buffer left zero. An empty file
    // or a negative result counts as failure.
    return zorv_vfs_sfile_read(path, out, size) > 0;
}

} // namespace

extern "C" {

void zorv_exec_zprod_cmd(atCommand_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZPROD=(0,1)");
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+ZPROD: %d", int(zorv_production_mode));
        return infoOk(cmd, text);
    case AT_CMD_SET: {
        // The same flag is passed through the parameter helpers and tested once at the end, so a
        // wrong parameter count and a bad value end in the same error. The other set handlers use
        // this pattern too.
        bool ok = cmd->param_count == 1;
        const uint32_t mode = zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok);
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Only switching on depends on the boot mode; mode 0 is accepted in any boot, so
        // production mode can always be left.
        if (mode == 1 && !productionBoot()) {
            ZV_LOG("production mode only in a production boot");
            return atCmdRespCmeError(cmd->engine, kNotAllowed);
        }
        zorv_production_mode = uint8_t(mode);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

void zorv_exec_zwsetmac_cmd(atCommand_t *cmd)
{
    // One byte more than the file record, because readFactoryText clears and terminates size + 1
    // bytes.
    char mac[ZORV_WIFI_MAC_SIZE + 1];
    char text[48];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZWSETMAC: <mac>");
    case AT_CMD_READ:
        if (!readFactoryText(ZORV_WIFI_MAC_FILE, mac, ZORV_WIFI_MAC_SIZE)) {
            ZV_LOG("get wifi mac failed");
            // A failed read is not an error here: the host gets an empty address, +ZWSETMAC: "",
            // followed by OK. +EBTADDR answers the same case with error 50.
            mac[0] = 0;
        }
        snprintf(text, sizeof text, "+ZWSETMAC: \"%s\"", mac);
        return infoOk(cmd, text);
    case AT_CMD_SET: {
        // The mode is tested before the parameters, so outside production mode even a malformed
        // address gets 50 rather than 53.
        if (!inProductionMode())
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        bool ok = cmd->param_count == 1;
        const char *given = zorv_atParamStr(cmd->params[0], &ok);
        if (!ok || !isMacText(given))
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Clearing first supplies the terminator: 17 characters are copied, but the file record is
        // 18 bytes long.
        memset(mac, 0, sizeof mac);
        memcpy(mac, given, kMacLength);
        // Anything but the full 18 bytes is a failure, so a partial write is not reported as OK.
        if (zorv_vfs_sfile_factory_write(ZORV_WIFI_MAC_FILE, mac, ZORV_WIFI_MAC_SIZE) != ZORV_WIFI_MAC_SIZE) {
            ZV_LOG("save wifi mac failed: %s", mac);
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        }
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

void zorv_exec_ebtaddr_cmd(atCommand_t *cmd)
{
    char addr[ZORV_BT_ADDR_SIZE + 1];
    char text[40];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+EBTADDR: <addr>");
    case AT_CMD_READ:
        if (!readFactoryText(ZORV_BT_ADDR_FILE, addr, ZORV_BT_ADDR_SIZE)) {
            ZV_LOG("get bt addr failed");
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        }
        snprintf(text, sizeof text, "+EBTADDR: \"%s\"", addr);
        return infoOk(cmd, text);
    case AT_CMD_SET: {
        if (!inProductionMode())
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        bool ok = cmd->param_count == 1;
        const char *given = zorv_atParamStr(cmd->params[0], &ok);
        // Binary form of the address, six bytes for the Bluetooth controller's store. The factory
        // file keeps the text form instead.
        uint8_t bytes[kBtAddrDigits / 2];
        // The order matters: the parameter must be valid before strlen reads it, and the length
        // must be 12 before the conversion reads 12 digits. The conversion also serves as the
        // check that every character is hexadecimal.
        if (!ok || strlen(given) != kBtAddrDigits || !zorv_convert_string_to_hex(given, kBtAddrDigits, bytes))
            return atCmdRespCmeError(cmd->engine, kBadParam);
        memset(addr, 0, sizeof addr);
        memcpy(addr, given, kBtAddrDigits);
        if (zorv_vfs_sfile_factory_write(ZORV_BT_ADDR_FILE, addr, ZORV_BT_ADDR_SIZE) != ZORV_BT_ADDR_SIZE)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        // The weak function has a null address when nothing links it, so it must be tested before
        // the call. A missing or failing store is only logged: the factory file is already written
        // by then and the command still answers OK.
        if (zorv_bt_ble_set_addr_dravik_nv == nullptr || !zorv_bt_ble_set_addr_dravik_nv(bytes))
            ZV_LOG("save dravik nv failed: %s", addr);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

void zorv_exec_zauthcode_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZAUTHCODE: (1,2),(0-108),<authcode>");
    if (cmd->type == AT_CMD_READ)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    // Operation 1 reads and needs the operation and a length; operation 2 writes and needs the
    // code as a third parameter as well. The count is narrowed further in the write branch.
    bool ok = cmd->param_count >= 2 && cmd->param_count <= 3;
    const uint32_t op = zorv_atParamUint(cmd->params[0], &ok);
    const uint32_t len = zorv_atParamUintInRange(cmd->params[1], 0, ZORV_AUTHCODE_LEN, &ok);
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    char code[ZORV_AUTHCODE_LEN + 1];
    if (op == 1) {
        // Reading depends on the debug access check, whereas writing further down depends on
        // production mode; the two conditions are separate.
        if (!drvDebugInspectAllowed()) {
            ZV_LOG("authorisation code read refused outside production and debug boots");
            return atCmdRespCmeError(cmd->engine, kNotAllowed);
        }
        // The buffer has 109 bytes and len is at most 108, so after clearing, the code is
        // terminated however much of it was asked for.
        memset(code, 0, sizeof code);
        // A length of 0 skips the file altogether and answers with an empty string, even when no
        // code is stored.
        if (len > 0 && zorv_vfs_sfile_read(ZORV_AUTHCODE_FILE, code, len) <= 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        // The extra 16 bytes cover the text around the code: 13 characters up to and including the
        // opening quote, then the closing quote. With 108 characters of code that makes 122 plus
        // the terminator, within the 125 allocated.
        char *text = static_cast<char *>(malloc(sizeof code + 16));
        if (text == nullptr)
            return atCmdRespCmeError(cmd->engine, kNoMemorySim);
        const int length = snprintf(text, sizeof code + 16, "+ZAUTHCODE: \"%s\"", code);
        // The code goes to the host only, never to the trace.
        zorv_atCmdRespSecretText(cmd->engine, text, size_t(length));
        memset(text, 0, sizeof code + 16);
        memset(code, 0, sizeof code);
        free(text);
        atCmdRespOK(cmd->engine);
        return;
    }
    if (op != 2)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (!inProductionMode())
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // A write without a third parameter leaves this null, and the next test turns that into error
    // 53 before strlen can see it.
    const char *given = cmd->param_count == 3 ? zorv_atParamStr(cmd->params[2], &ok) : nullptr;
    // The stated length and the real one must both be 108: a shorter code is refused even when the
    // two agree.
    if (!ok || given == nullptr || len != ZORV_AUTHCODE_LEN || strlen(given) != ZORV_AUTHCODE_LEN)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    memset(code, 0, sizeof code);
    memcpy(code, given, ZORV_AUTHCODE_LEN);
    const int written = zorv_vfs_sfile_factory_write(ZORV_AUTHCODE_FILE, code, sizeof code);
    memset(code, 0, sizeof code);
    if (written != int(sizeof code))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void zorv_exec_zcustnvm_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZCUSTNVM: <nvm data>");
    if (cmd->type == AT_CMD_READ) {
        // Room for the 11-character prefix and a full kCustNvmMax bytes of data, with 5 bytes to
        // spare.
        char *data = static_cast<char *>(calloc(1, kCustNvmMax + 16));
        if (data == nullptr)
            return atCmdRespCmeError(cmd->engine, kNoMemorySim);
        // Copies the prefix without its terminator, so the data read to offset 11 continues the
        // same string.
        memcpy(data, "+ZCUSTNVM: ", 11);
        const int got = zv_cust_nvm_fread(data + 11, 1, kCustNvmMax);
        if (got <= 0)
            data[11] = 0;
        // Data that fills the whole area may carry no terminator, so the last data byte is forced
        // to zero before the buffer is sent as a string.
        data[11 + kCustNvmMax - 1] = 0;
        infoOk(cmd, data);
        free(data);
        return;
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    bool ok = cmd->param_count == 1;
    const char *text = zorv_atParamStr(cmd->params[0], &ok);
    // The text must be shorter than the area, because its terminator is stored too; the longest
    // accepted text is kCustNvmMax - 1 characters, which the read form returns whole.
    if (!ok || strlen(text) >= kCustNvmMax)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // Storing the terminator marks where this text ends, so the read form stops there whatever
    // bytes follow it.
    if (zv_cust_nvm_fwrite(text, 1, strlen(text) + 1) != int(strlen(text) + 1))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    atCmdRespOK(cmd->engine);
}

namespace {

// Stores the parameters as one file: a header with the item count and lengths, the item bytes back
// to back without separators, and a zero byte. A first pass checks and measures everything, so
// nothing is allocated or written for a bad command. facCustNvmRead relies on this layout.
void facCustNvmSet(atCommand_t *cmd)
{
    // The upper bound protects both the items array and the length table in the header, which are
    // indexed by parameter number.
    if (cmd->param_count < 1 || cmd->param_count > ZV_FAC_NVITEM_MAX)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    zv_fac_nvitem_t head;
    memset(&head, 0, sizeof head);
    const char *items[ZV_FAC_NVITEM_MAX];
    unsigned total = 0;
    bool ok = true;
    for (unsigned i = 0; i < cmd->param_count; i++) {
        items[i] = zorv_atParamStr(cmd->params[i], &ok);
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        const size_t length = strlen(items[i]);
        // With 1500 characters already counted, an item of 499 is accepted and one of 500 is
        // refused, since 2000 reaches the limit. The limit also keeps each length within 16 bits.
        if (length >= kFacItemTextMax || total + length >= kFacItemTextMax)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        head.fac_nvitem_length[i] = uint16_t(length);
        total += unsigned(length);
    }
    // Factory data: written only by a module in production mode.
    if (!inProductionMode())
        return atCmdRespCmeError(cmd->engine, kBadParam);
    head.fac_nvitem_count = cmd->param_count;
    // For the items "ab" and "cde" the total is 5 and the file is the header plus 6 bytes; the
    // last byte stays zero from calloc.
    const unsigned fileSize = sizeof head + total + 1;
    uint8_t *file = static_cast<uint8_t *>(calloc(1, fileSize));
    if (file == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemorySim);
    memcpy(file, &head, sizeof head);
    unsigned at = sizeof head;
    for (unsigned i = 0; i < cmd->param_count; i++) {
        memcpy(file + at, items[i], head.fac_nvitem_length[i]);
        at += head.fac_nvitem_length[i];
    }
    const int written = zv_fac_cust_nvm_fwrite_internal(file, 1, fileSize);
    free(file);
    if (written != int(fileSize))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    atCmdRespOK(cmd->engine);
}

// Rebuilds the quoted, comma-separated list from the file written by facCustNvmSet. Each exit has
// to free what was allocated up to that point: the file buffer first, later the text as well.
void facCustNvmRead(atCommand_t *cmd)
{
    uint8_t *file = static_cast<uint8_t *>(calloc(1, ZV_FAC_CUST_NVM_MAX + 1));
    if (file == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemorySim);
    const int got = zv_fac_cust_nvm_fread_internal(file, 1, ZV_FAC_CUST_NVM_MAX);
    zv_fac_nvitem_t head;
    // The size is cast to int so that a negative read result compares correctly. A file holding no
    // more than the header is reported as not found, 62.
    if (got <= int(sizeof head)) {
        free(file);
        ZV_LOG("file not exist");
        return atCmdRespCmeError(cmd->engine, kNotFound);
    }
    memcpy(&head, file, sizeof head);
    // A header that does not fit what was read is a damaged file, not text.
    unsigned total = 0;
    // The count is checked before any length is read: a damaged count would otherwise run the loop
    // past the end of the length table.
    bool sound = head.fac_nvitem_count <= ZV_FAC_NVITEM_MAX;
    for (unsigned i = 0; sound && i < head.fac_nvitem_count; i++)
        total += head.fac_nvitem_length[i];
    // The items must lie within the bytes actually read. The closing zero byte is not demanded, so
    // a file that ends right after its last item is accepted.
    if (!sound || sizeof head + total > unsigned(got)) {
        free(file);
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    // The 16 bytes hold the 14-character prefix and the terminator; each item then needs at most 3
    // more for two quotes and a comma. The writes below are unchecked and depend on this sum.
    const size_t room = 16 + total + 3 * ZV_FAC_NVITEM_MAX;
    char *text = static_cast<char *>(malloc(room));
    if (text == nullptr) {
        free(file);
        return atCmdRespCmeError(cmd->engine, kNoMemorySim);
    }
    size_t at = size_t(snprintf(text, room, "+ZFACCUSTNVM: "));
    unsigned from = sizeof head;
    for (unsigned i = 0; i < head.fac_nvitem_count; i++) {
        if (i > 0)
            text[at++] = ',';
        text[at++] = '"';
        // Items have no separators in the file, so the header lengths alone decide where each one
        // ends. Lengths 2 and 3 over "abcde" give "ab","cde" in quotes.
        memcpy(text + at, file + from, head.fac_nvitem_length[i]);
        at += head.fac_nvitem_length[i];
        from += head.fac_nvitem_length[i];
        text[at++] = '"';
    }
    text[at] = 0;
    free(file);
    atCmdRespInfoNText(cmd->engine, text, at);
    atCmdRespOK(cmd->engine);
    free(text);
}

} // namespace

void zorv_exec_zfaccustnvm_cmd(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return facCustNvmSet(cmd);
    case AT_CMD_READ:
        return facCustNvmRead(cmd);
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void zorv_exec_zbtname_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type == AT_CMD_READ) {
        zv_bt_ble_local_name_s name;
        // The stored name is requested in its own encoding, so that the bytes sent match the code
        // type printed before them.
        if (!zorv_bt_ble_get_localname(&name, ZORV_BT_BLE_NEDD_TRANSTER))
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        char text[64];
        snprintf(text, sizeof text, "+ZBTNAME: %d,\"%s\"", int(name.code_type), name.name);
        return infoOk(cmd, text);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    bool ok = cmd->param_count == 2;
    const uint32_t codeType = zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok);
    const char *given = zorv_atParamStr(cmd->params[1], &ok);
    // The limit counts bytes, not characters: 22 fit beside the terminator. That is 11 two-byte
    // GBK characters, but only 7 characters that take three bytes each in UTF-8.
    if (!ok || strlen(given) >= ZORV_BT_NAME_SIZE)
        return atCmdRespError(cmd->engine);
    zv_bt_ble_local_name_s name;
    // Clears the whole record, which terminates the name and leaves no stray stack bytes behind a
    // short one.
    memset(&name, 0, sizeof name);
    memcpy(name.name, given, strlen(given));
    name.code_type = uint8_t(codeType);
    if (!zorv_bt_ble_set_localname(&name)) {
        ZV_LOG("set name error");
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    atCmdRespOK(cmd->engine);
}

void zorv_exec_zbtleibeacfg_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZBTLEIBEACFG: <UUID_l>,(0-65535),(0-65535)");
    if (cmd->type == AT_CMD_READ) {
        zv_ble_ibeacon_cfg_s cfg;
        if (!zorv_ble_read_ibeacon_cfg(&cfg))
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        char uuid[33];
        // Each round writes two digits and a terminator, and the next round overwrites that
        // terminator. The last one lands at index 32, the final byte of uuid.
        for (unsigned i = 0; i < sizeof cfg.uuid_l; i++)
            snprintf(uuid + 2 * i, 3, "%02x", cfg.uuid_l[i]);
        char text[80];
        snprintf(text, sizeof text, "+ZBTLEIBEACFG: \"%s\",%d,%d", uuid, int(cfg.major), int(cfg.minor));
        return infoOk(cmd, text);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    bool ok = cmd->param_count == 3;
    const char *uuid = zorv_atParamStr(cmd->params[0], &ok);
    // The range check makes the later narrowing of major and minor to 16 bits lossless.
    const uint32_t major = zorv_atParamUintInRange(cmd->params[1], 0, 65535, &ok);
    const uint32_t minor = zorv_atParamUintInRange(cmd->params[2], 0, 65535, &ok);
    zv_ble_ibeacon_cfg_s cfg;
    memset(&cfg, 0, sizeof cfg);
    // The text must be exactly 32 digits for the 16 bytes of uuid_l, without dashes. Checking the
    // length before converting keeps the conversion inside both the string and the array.
    if (!ok || strlen(uuid) != 2 * sizeof cfg.uuid_l || !zorv_convert_string_to_hex(uuid, 32, cfg.uuid_l)) {
        ZV_LOG("param error");
        return atCmdRespError(cmd->engine);
    }
    cfg.major = uint16_t(major);
    cfg.minor = uint16_t(minor);
    if (!zorv_ble_write_ibeacon_cfg(&cfg))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void zorv_exec_ztemp_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return atCmdRespCmeError(cmd->engine, kNotSupportedHere);
    int32_t temp = 0;
    if (zv_dev_get_temp_value(&temp) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    char text[48];
    // Only the first field carries a measurement; the other two are the constant 255.
    snprintf(text, sizeof text, "+ZTEMP: %ld,%d,%d", long(temp), 255, 255);
    infoOk(cmd, text);
}

void zorv_exec_zadc_cmd(atCommand_t *cmd)
{
    const unsigned count = zv_model_diff_ctx.adc_num;
    char text[48];
    if (cmd->type == AT_CMD_TEST) {
        // Two channels are shown as a list, (0,1); other counts as a range, so four channels give
        // (0-3).
        snprintf(text, sizeof text, count == 2 ? "+ZADC: (0,%d)" : "+ZADC: (0-%d)", int(count) - 1);
        return infoOk(cmd, text);
    }
    // Every type other than test and set is answered with a plain OK and no reading.
    if (cmd->type != AT_CMD_SET)
        return atCmdRespOK(cmd->engine);
    // A model without channels must fail here: count is unsigned, so count - 1 would wrap to the
    // largest value and no longer bound the channel.
    bool ok = cmd->param_count <= 1 && count > 0;
    const uint32_t channel =
        cmd->param_count == 0 ? 0 : zorv_atParamDefUintInRange(cmd->params[0], 0, 0, count - 1, &ok);
    uint32_t millivolts = 0;
    // The flag is tested first, so the converter is not started for a rejected channel.
    if (!ok || zv_adc_get_volt(uint8_t(channel), &millivolts) != 0)
        return atCmdRespError(cmd->engine);
    snprintf(text, sizeof text, "+ZADC: %d,%d", int(channel), int(millivolts));
    infoOk(cmd, text);
}

void zorv_exec_zuestat_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_READ) {
        // The state is kept per SIM, and the SIM follows from the engine the command arrived on.
        // The report switch is read and set without a SIM.
        const int sim = zorv_get_sim_by_dispatch(cmd->engine);
        char text[32];
        snprintf(text, sizeof text, "+ZUESTAT: %d,%d", int(zv_nw_get_ue_stat_report()),
                 int(zv_nw_get_ue_stat(uint8_t(sim))));
        return infoOk(cmd, text);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotSupportedHere);
    bool ok = cmd->param_count <= 1;
    // With no parameter the value is 0, so an empty set command turns the report off.
    const uint32_t enable = cmd->param_count == 0 ? 0 : zorv_atParamDefUintInRange(cmd->params[0], 0, 0, 1, &ok);
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (zv_nw_set_ue_stat_report(uint8_t(enable)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void zorv_exec_ztestdemo_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // The set form alone starts the application, and its parameters are not looked at. OK goes out
    // once this call has returned.
    zorv_app_start();
    atCmdRespOK(cmd->engine);
}

} // extern "C"
