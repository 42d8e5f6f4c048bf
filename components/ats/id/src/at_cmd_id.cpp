// Identity and version commands: +CGMI/+GMI, +CGMM/+GMM, +CGMR/+GMR, I,
// +ZGMR, +CVERSION, +CSUB, +ZINF, +CGSN/+GSN/+ZGSN, the production write of
// the IMEIs and the serial number (+EGMR) and the IMEI software-version
// number (+ZSVN).
//
// A value that cannot be read is an error, never a made-up value: a host
// that records the IMEI it is given must not record a default one.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'I', 'D')

#include "ats_id.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "fs_mount.h"
#include "nvm.h"
#include "osi_api.h"
#include "vfs.h"
#include "zorv_at_dispatch.h"

#define ZV_ID_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
const char mob_usb_manufacturer[] = "Zorvane";
const char mob_model_id[] = "KX310N";
const char mob_sw_rev[] = "KX310NTRBBR05A01M08_TEST0222";
const char mob_intra_sw_rev[] = "KX310NTRBBR05A01M08_TEST0222";
const char mob_sw_subrev[] = "V01";
const char mob_sw_qinfrev[] = "FFF";
// The value in use. zorv_read_zsvn and zorv_write_zsvn replace it, while zorv_svn_str keeps the
// built-in one, so that writing "FF" can bring it back.
char mob_imeisv_svn[3] = "01";
char zorv_svn_str[3] = "01";
}

namespace {

constexpr int kNotAllowed = 3;
constexpr int kExecNotSupported = 49;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;

// Date and time at which this source file was compiled, so an incremental build that leaves this
// file alone keeps the older stamp in +CVERSION.
constexpr const char kBuildDate[] = __DATE__;
constexpr const char kBuildTime[] = __TIME__;
constexpr const char kAuthors[] = "Authors: KTR";

// IMEI slots of +EGMR's types.
constexpr uint32_t kTypeSerial = 5, kTypeImei1 = 7, kTypeSvn = 9, kTypeImei2 = 10;

void reply(zv_at_cmd_t *cmd, const char *text) { zorv_atResp(cmd->engine, ATCI_RESULT_CODE_OK, ZORV_AT_RES_OK, text, 1); }
void cme(zv_at_cmd_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }

// A fixed text for the execute form, OK for the test form, error 49 else.
void fixedText(zv_at_cmd_t *cmd, const char *text)
{
    if (cmd->type == AT_CMD_EXE)
        return reply(cmd, text);
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    cme(cmd, kExecNotSupported);
}

// The IMEI of a slot as terminated text: the NV item holds 15 characters
// and no terminator.
bool readImei(int slot, char (&out)[16])
{
    nvmImeiStr_t imei;
    // Any count but 15 is a failed read. The digit test at the end also refuses an item that holds
    // something other than digits; the check digit itself is not verified here. Use out only after
    // a true result.
    if (nvmReadImeiStr(slot, &imei) != 15)
        return false;
    memcpy(out, imei.sz, sizeof imei.sz);
    out[15] = '\0';
    return utiImeiIsValidate(out, 15);
}

// Serial number 0 of the factory's phase-check record as terminated text.
bool readSerial(char (&out)[NVM_SN_MAX + 1])
{
    const int len = nvmReadSN(0, out, NVM_SN_MAX);
    if (len < 0)
        return false;
    // The buffer has one byte more than the read may fill, so a full field still gets its
    // terminator: with the 24-byte field, a length of 10 ends at out[10] and a length of 24 at
    // out[24].
    out[len < NVM_SN_MAX ? len : NVM_SN_MAX] = '\0';
    return true;
}

// A serial of at most 23 characters, written as the whole 24-byte field so
// that it always ends in a terminator.
int writeSerial(const char *value)
{
    if (strlen(value) > NVM_SN_MAX - 1)
        return kBadParam;
    // The zero fill overwrites what remains of a longer earlier serial: "ABC" goes out as 3
    // characters and 21 zero bytes.
    char field[NVM_SN_MAX] = {};
    memcpy(field, value, strlen(value));
    fsRemountFactory(0);
    // The result is kept rather than returned at once, so that fsRemountFactory(1) also runs after
    // a failed write.
    const int written = nvmWriteSN(0, field, NVM_SN_MAX);
    fsRemountFactory(1);
    return written == NVM_SN_MAX ? 0 : kExecFailed;
}

int simOf(zv_at_cmd_t *cmd)
{
    // Every value other than 1 becomes 0, so the result can be used directly as the IMEI slot for
    // readImei.
    int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return sim == 1 ? 1 : 0;
}

bool isHexF(char c) { return c == 'F' || c == 'f'; }

// "FF" (any case) or two decimal digits.
bool svnValid(const char *svn)
{
    // The length test comes before the indexing below. A mix such as "F1" fails both the "FF" test
    // and the digit test, and is refused.
    if (svn == nullptr || strlen(svn) != 2)
        return false;
    if (isHexF(svn[0]) && isHexF(svn[1]))
        return true;
    return svn[0] >= '0' && svn[0] <= '9' && svn[1] >= '0' && svn[1] <= '9';
}

bool readSvnFile(char (&out)[3])
{
    char buf[3] = {};
    // The file must yield all three bytes that zorv_write_zsvn stores, two characters and a
    // terminator. A shorter read counts as no file and leaves out untouched. The characters are
    // not checked here; zorv_read_zsvn does that before it uses them.
    if (vfs_sfile_read(ZORV_SVN_FILE, buf, sizeof buf) != ssize_t(sizeof buf))
        return false;
    memcpy(out, buf, 2);
    out[2] = '\0';
    return true;
}

// Writes an IMEI of 14 or 15 digits (the check digit is always computed).
int writeImei(int slot, const char *value)
{
    const unsigned len = strlen(value);
    if (len != 14 && len != 15) {
        if (slot == 0)
            ZV_ID_LOG("egmr set imei length error: %d", int(len));
        else
            ZV_ID_LOG("egmr set imei2 length error: %d", int(len));
        return kBadParam;
    }
    if (!utiImeiIsValidate(value, len)) {
        if (slot == 0)
            ZV_ID_LOG("egmr set imei invalid");
        else
            ZV_ID_LOG("egmr set imei2 invalid");
        return kBadParam;
    }
    nvmImeiStr_t imei;
    // Only the first 14 digits are taken. A 15th digit from the host is dropped without comparison
    // and the computed one stored in its place, so a wrong check digit is corrected, not refused.
    memcpy(imei.sz, value, 14);
    imei.sz[14] = utiAddImeiCheckSum(value, 14);
    fsRemountFactory(0);
    const int written = nvmWriteImeiStr(slot, &imei);
    fsRemountFactory(1);
    return written == 15 ? 0 : kExecFailed;
}

void egmrRead(zv_at_cmd_t *cmd, uint32_t type)
{
    char value[32] = {};
    bool ok = false;
    switch (type) {
    case kTypeSerial: {
        // A module whose serial was never written shows an empty one.
        char serial[NVM_SN_MAX + 1];
        if (readSerial(serial))
            memcpy(value, serial, sizeof serial);
        ok = true;
        break;
    }
    case kTypeImei1:
    case kTypeImei2: {
        char imei[16];
        ok = readImei(type == kTypeImei1 ? 0 : 1, imei);
        if (ok)
            memcpy(value, imei, sizeof imei);
        break;
    }
    case kTypeSvn:
        // This is the value in use, not the file's: after "FF" is stored, +ZSVN? shows "FF" while
        // this read shows the built-in number. The zeroed buffer supplies the terminator.
        memcpy(value, mob_imeisv_svn, 2);
        ok = true;
        break;
    default:
        return cme(cmd, kBadParam);
    }
    if (!ok)
        return cme(cmd, kExecFailed);
    char text[48];
    snprintf(text, sizeof text, "+EGMR: \"%s\"", value);
    reply(cmd, text);
}

void egmrWrite(zv_at_cmd_t *cmd, uint32_t type, const char *value)
{
    // Tested before the value is looked at, so outside production mode even a malformed IMEI gets
    // error 3 and not 53.
    if (zorv_production_mode != 1) {
        ZV_ID_LOG("not in production mode!");
        return cme(cmd, kNotAllowed);
    }
    // Types without a writer keep this initial error: 6 and 9 pass the handler's list but match no
    // branch below.
    int err = kBadParam;
    if (type == kTypeImei1 || type == kTypeImei2)
        err = writeImei(type == kTypeImei1 ? 0 : 1, value);
    else if (type == kTypeSerial)
        err = writeSerial(value);
    if (err != 0)
        return cme(cmd, err);
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

bool utiImeiIsValidate(const char *number, unsigned len)
{
    // The length must match exactly, which also keeps the loop inside the string.
    if (number == nullptr || strlen(number) != len)
        return false;
    for (unsigned i = 0; i < len; i++) {
        if (number[i] < '0' || number[i] > '9')
            return false;
    }
    return true;
}

char utiAddImeiCheckSum(const char *number, unsigned len)
{
    if (number == nullptr || len != 14)
        return 0;
    unsigned sum = 0;
    for (unsigned i = 0; i < 14; i++) {
        if (number[i] < '0' || number[i] > '9')
            return 0;
        unsigned d = unsigned(number[i] - '0');
        // Counting from 0, the odd positions are doubled, and subtracting 9 from a two-digit
        // product equals adding its digits. For "12345678901234" the plain digits give 29 and the
        // doubled ones 34, so the sum is 63.
        if (i % 2 == 1) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
    }
    // Multiplying by 9 gives the digit that lifts the sum to a multiple of 10, with no special
    // case when it already is one: 63 * 9 = 567 gives '7', and a sum of 70 gives '0'.
    return char('0' + (sum * 9) % 10);
}

int zorv_write_zsvn(const char *svn)
{
    if (!svnValid(svn))
        return -1;
    char stored[3];
    const bool haveFile = readSvnFile(stored);
    // Without a file the value in use already equals the request, so no file is created.
    if (!haveFile && strcmp(svn, mob_imeisv_svn) == 0) {
        ZV_ID_LOG("svn is default");
        return 0;
    }
    // The comparison is case-sensitive, so "ff" over a stored "FF" is written again.
    if (haveFile && strcmp(stored, svn) == 0) {
        ZV_ID_LOG("zsvn=%s, no change", svn);
        return 0;
    }
    const char data[3] = {svn[0], svn[1], '\0'};
    // The file is written before memory changes, so a failed write leaves mob_imeisv_svn as it
    // was.
    if (vfs_sfile_write(ZORV_SVN_FILE, data, sizeof data) != ssize_t(sizeof data)) {
        ZV_ID_LOG("zsvn=%s write failed", svn);
        return -1;
    }
    // The file keeps "FF" as a marker, but the value in use must be digits, so the built-in copy
    // is restored. That copy is the one zorv_read_zsvn saved at start-up.
    if (isHexF(svn[0]) && isHexF(svn[1]))
        memcpy(mob_imeisv_svn, zorv_svn_str, sizeof mob_imeisv_svn);
    else
        memcpy(mob_imeisv_svn, data, sizeof mob_imeisv_svn);
    return 0;
}

int zorv_read_zsvn(void)
{
    // Must come before the stored value is applied, or the built-in number would be lost. It runs
    // even when the file cannot be read, so a later "FF" still has a value to restore.
    memcpy(zorv_svn_str, mob_imeisv_svn, sizeof zorv_svn_str);
    char stored[3];
    if (!readSvnFile(stored)) {
        ZV_ID_LOG("zsvn read failed");
        return -1;
    }
    // "FF" and malformed contents both leave the built-in number in use, and the function still
    // returns 0; -1 means only that the file could not be read.
    if (!(isHexF(stored[0]) && isHexF(stored[1])) && svnValid(stored))
        memcpy(mob_imeisv_svn, stored, 2);
    mob_imeisv_svn[2] = '\0';
    return 0;
}

void atCmdHandleCGMI(zv_at_cmd_t *cmd) { fixedText(cmd, mob_usb_manufacturer); }
void atCmdHandleCGMM(zv_at_cmd_t *cmd) { fixedText(cmd, mob_model_id); }
void atCmdHandleCGMR(zv_at_cmd_t *cmd) { fixedText(cmd, mob_sw_rev); }

void atCmdHandleI(zv_at_cmd_t *cmd)
{
    char text[96];
    snprintf(text, sizeof text, "%s\r\n%s\r\nRevision: %s", mob_usb_manufacturer, mob_model_id, mob_sw_rev);
    reply(cmd, text);
}

void atCmdHandleZGMR(zv_at_cmd_t *cmd)
{
    reply(cmd, cmd->type == AT_CMD_TEST ? "+ZGMR=?" : mob_intra_sw_rev);
}

void atCmdHandleCVERSION(zv_at_cmd_t *cmd)
{
    char text[128];
    snprintf(text, sizeof text, "VERSION: %s\r\n%s %s\r\n%s", mob_sw_rev, kBuildDate, kBuildTime, kAuthors);
    reply(cmd, text);
}

void atCmdHandleCSUB(zv_at_cmd_t *cmd)
{
    char text[32];
    snprintf(text, sizeof text, "SubEdition: %s", mob_sw_subrev);
    reply(cmd, text);
}

void atCmdHandleZINF(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    reply(cmd, mob_sw_qinfrev);
}

void atCmdHandleCGSN(zv_at_cmd_t *cmd)
{
    // One handler serves several command names. The name picks the behaviour and is echoed as the
    // prefix of the test and set answers.
    const char *name = cmd->desc != nullptr ? cmd->desc->name : "+CGSN";
    const bool zgsn = strcasecmp(name, "+ZGSN") == 0;
    char text[64];
    switch (cmd->type) {
    case AT_CMD_TEST:
        if (zgsn)
            return atCmdRespOK(cmd->engine);
        snprintf(text, sizeof text, "%s: (0,1)", name);
        return reply(cmd, text);
    case AT_CMD_EXE: {
        char imei[16];
        if (!readImei(simOf(cmd), imei))
            return cme(cmd, kExecFailed);
        // The execute form of the standard names answers with the bare IMEI; only +ZGSN adds a
        // prefix.
        if (!zgsn)
            return reply(cmd, imei);
        snprintf(text, sizeof text, "+ZGSN: %s", imei);
        return reply(cmd, text);
    }
    case AT_CMD_SET: {
        if (zgsn)
            return cme(cmd, kExecNotSupported);
        bool paramok = cmd->param_count == 1;
        // The parameter is touched only once the count is known to be 1. Value 1 selects the IMEI
        // of the channel's SIM, 0 the serial number.
        const uint32_t which = paramok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &paramok) : 0;
        if (!paramok)
            return cme(cmd, kBadParam);
        // Sized for the longer of the two, the serial with its terminator; the 16-byte IMEI text
        // fits as well.
        char value[NVM_SN_MAX + 1];
        if (which == 1) {
            char imei[16];
            if (!readImei(simOf(cmd), imei))
                return cme(cmd, kExecFailed);
            memcpy(value, imei, sizeof imei);
        } else if (!readSerial(value)) {
            return cme(cmd, kExecFailed);
        }
        snprintf(text, sizeof text, "%s: \"%s\"", name, value);
        return reply(cmd, text);
    }
    default:
        return cme(cmd, kExecNotSupported);
    }
}

void atCmdHandleEGMR(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return reply(cmd, "+EGMR: (0,1),(5,7,9,10)");
    if (cmd->type != AT_CMD_SET)
        return atCmdRespError(cmd->engine);
    static const uint32_t kTypes[] = {5, 6, 7, 9, 10};
    // paramok carries the first failure forward: each later parse is skipped once it is false, so
    // params[1] is not read when the count or the mode is bad.
    bool paramok = cmd->param_count >= 2 && cmd->param_count <= 3;
    const uint32_t mode = paramok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &paramok) : 0;
    const uint32_t type = paramok ? zorv_atParamUintInList(cmd->params[1], kTypes, 5, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kBadParam);
    if (mode == 0) {
        if (cmd->param_count != 2)
            return cme(cmd, kBadParam);
        return egmrRead(cmd, type);
    }
    if (cmd->param_count != 3)
        return cme(cmd, kBadParam);
    const char *value = zorv_atParamStr(cmd->params[2], &paramok);
    // A coarse limit ahead of the exact ones in writeImei and writeSerial. It precedes the
    // production check, so 64 characters get error 53 in any mode.
    if (!paramok || value == nullptr || strlen(value) > 63)
        return cme(cmd, kBadParam);
    egmrWrite(cmd, type, value);
}

void at_zsvn_cmd_func(zv_at_cmd_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return reply(cmd, "+ZSVN: <svn>");
    case AT_CMD_READ: {
        char svn[3];
        // The stored text is shown as it is, "FF" included; the value in use stands in only when
        // there is no readable file.
        if (!readSvnFile(svn))
            memcpy(svn, mob_imeisv_svn, sizeof svn);
        snprintf(text, sizeof text, "+ZSVN: \"%s\"", svn);
        return reply(cmd, text);
    }
    case AT_CMD_SET: {
        // The SVN is part of the identity the network sees (the IMEISV):
        // like the IMEI it is written only in production mode.
        if (zorv_production_mode != 1) {
            ZV_ID_LOG("not in production mode!");
            return cme(cmd, kNotAllowed);
        }
        bool paramok = cmd->param_count == 1;
        const char *svn = paramok ? zorv_atParamStr(cmd->params[0], &paramok) : nullptr;
        // A null string needs no test here, because svnValid refuses it inside zorv_write_zsvn.
        if (!paramok || zorv_write_zsvn(svn) != 0)
            return atCmdRespError(cmd->engine);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

} // extern "C"
