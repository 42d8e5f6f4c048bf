// The SIM's preferred operators (+CPOL) and the choice of the list the
// modem checks (+CPLS). Requests go to the modem on "ZV_ATC"; the answers
// arrive on "ZUTIHandle" and end the command there.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'P', 'L')

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_nw.h"

extern "C" {
// One value serves both SIMs. The set form of +CPLS stores it before its file request goes out,
// and the read form prints it without asking the modem.
uint8_t g_CurrentPlmnList = 0;
}

namespace {

constexpr int kNotAllowed = 3;
constexpr int kOperationNotSupported = 52;
constexpr int kBadParam = 53;
// The longest operator name handled, without its terminator; the buffers are one byte larger. A
// longer name in a write is rejected, while a longer one in a listing is cut by snprintf.
constexpr size_t kNameMax = 32;
// A USIM entry: 3 bytes of PLMN and 2 of access technology; a SIM's has
// only the PLMN.
constexpr unsigned kUsimEntry = 5, kSimEntry = 3;

// The format of the last +CPOL write, kept for its answer.
uint8_t nFormat = 0;

// Maps whatever the dispatcher returns to 0 or 1, so the result can index the per-SIM settings
// without a further check.
CFW_SIM_ID simOf(atCommand_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return CFW_SIM_ID(sim == 1 ? 1 : 0);
}

// Binds `cb` to the AT engine's thread with `cmd` as its context, which is why the answer handlers
// can cast `ctx` straight back to atCommand_t.
uint16_t requestUti(osiEventCallback_t cb, atCommand_t *cmd)
{
    return cfwRequestUTIEx(cb, cmd, atEngineGetThreadId(), true);
}

// On a failure param1 carries the modem's error code instead of a count or a pointer, so the
// handlers test this before they touch param1.
bool errorAnswer(const osiEvent_t *event) { return CFW_EVENT_TYPE(event->param3) != 0; }

// A request the modem refused at once: its waiter goes, the mapped error.
void refused(atCommand_t *cmd, uint16_t uti, int code)
{
    // No answer will end this command, so the waiter is dropped first; it must not stay bound to a
    // command that the next line finishes.
    cfwReleaseUTI(uti);
    atCmdRespCmeError(cmd->engine, code);
}

// Ends a write or deletion. The format chosen with a write becomes the SIM's setting here, after
// the modem has accepted the entry, so a failed write leaves the old format in force.
void cpolAddDelRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (errorAnswer(event))
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(event->param1));
    // One parameter means a deletion, which names no format, so the stored one stays. The
    // two-parameter form never gets here, as cpolSet answers it itself.
    if (cmd->param_count != 1)
        gAtSetting.sim[simOf(cmd)].cpol_format = nFormat;
    atCmdRespOK(cmd->engine);
}

// The operator of a write as ASCII digits into `digits` (5 or 6); 0 when
// the operator is unknown or not 5 or 6 digits.
size_t operatorDigits(const char *oper, uint8_t format, char digits[7])
{
    // Format 2 is the numeric form and needs no lookup: the text itself must be 5 or 6 decimal
    // digits. The other formats are names that the modem's table has to resolve.
    if (format == 2) {
        const size_t n = strlen(oper);
        if (n != 5 && n != 6)
            return 0;
        for (size_t i = 0; i < n; i++) {
            if (oper[i] < '0' || oper[i] > '9')
                return 0;
        }
        memcpy(digits, oper, n);
        return n;
    }
    // This check must come before the strcpy below, since `name` has room for kNameMax characters
    // and the terminator.
    if (strlen(oper) > kNameMax)
        return 0;
    uint8_t id[6] = {};
    uint32_t index = 0;
    char name[kNameMax + 1];
    strcpy(name, oper);
    if (CFW_CfgNwGetOperatorIdWithIndex(id, reinterpret_cast<uint8_t *>(name), format, &index) != 0)
        return 0;
    // A last digit of 0x0F is the filler of a two-digit network code. {2,6,2,0,1,0x0F} gives n = 5
    // and "26201"; with 0 in the last place it would give n = 6 and "262010".
    const size_t n = id[5] == 0x0F ? 5 : 6;
    for (size_t i = 0; i < n; i++) {
        // Filler or any other non-decimal value among the digits in use makes the operator
        // unusable, so nothing outside '0'..'9' reaches the modem.
        if (id[i] > 9)
            return 0;
        digits[i] = char('0' + id[i]);
    }
    return n;
}

// The parameter count picks the form: 1 deletes the entry, 2 just changes the format, 3 writes an
// operator and 7 writes it with its access technologies. Counts of 4 to 6 fail further down. Bad
// input is answered here; an accepted deletion or write is answered in cpolAddDelRsp.
void cpolSet(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    atSimSetting_t &s = gAtSetting.sim[sim];
    const unsigned count = cmd->param_count;
    if (count < 1 || count > 7)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    bool good = true;
    // The index plays no part in this form and is not looked at. Nothing is sent to the modem, so
    // the new format holds at once.
    if (count == 2) {
        const uint32_t format = zorv_atParamDefUintInRange(cmd->params[1], s.cpol_format, 0, 2, &good);
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        s.cpol_format = uint8_t(format);
        return atCmdRespOK(cmd->engine);
    }
    // The default 0 lies outside the 1..255 that a given index has to meet, so it stands for an
    // index left out.
    const uint8_t index = uint8_t(zorv_atParamDefUintInRange(cmd->params[0], 0, 1, 255, &good));
    if (!good)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // Large enough for the longest write, 6 digits and one access byte. The zeros matter as well:
    // a deletion sends data[0] as it is set here.
    uint8_t data[8] = {};
    uint8_t size = 1; // a deletion: one zero byte
    uint8_t format = s.cpol_format;
    if (count >= 3) {
        format = uint8_t(zorv_atParamDefUintInRange(cmd->params[1], s.cpol_format, 0, 2, &good));
        const char *oper = zorv_atParamStr(cmd->params[2], &good);
        char digits[7] = {};
        // `oper` is used only when its parameter was read successfully. A bad parameter and an
        // unknown operator both end up as n = 0 and share one error.
        const size_t n = good ? operatorDigits(oper, format, digits) : 0;
        if (n == 0)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        uint8_t act = 0;
        if (count > 3) {
            if (count != 7)
                return atCmdRespCmeError(cmd->engine, kBadParam);
            // The four flags arrive in the order GSM, GSM compact, UTRAN, E-UTRAN and share
            // `good`, which is tested once after the last of them.
            const uint32_t gsm = zorv_atParamUintInRange(cmd->params[3], 0, 1, &good);
            const uint32_t compact = zorv_atParamUintInRange(cmd->params[4], 0, 1, &good);
            const uint32_t utran = zorv_atParamUintInRange(cmd->params[5], 0, 1, &good);
            const uint32_t eutran = zorv_atParamUintInRange(cmd->params[6], 0, 1, &good);
            if (!good)
                return atCmdRespCmeError(cmd->engine, kBadParam);
            // The modem's bit order differs from the parameter order: compact is bit 0, GSM bit 1,
            // E-UTRAN bit 2 and UTRAN bit 3. The parameters 1,0,0,1 (GSM and E-UTRAN) become 2 + 4
            // = 6.
            act = uint8_t(compact | gsm << 1 | eutran << 2 | utran << 3);
        }
        // The access byte follows the digits directly, so its place depends on their number:
        // "26201" puts it in data[5] and makes size 6, while a six-digit operator makes size 7.
        memcpy(data, digits, n);
        data[n] = act;
        size = uint8_t(n + 1);
    }
    // Must be set before the request goes out, because cpolAddDelRsp reads it on another thread
    // and could run as soon as the modem has the request.
    nFormat = format;
    const uint16_t uti = requestUti(cpolAddDelRsp, cmd);
    if (const uint32_t rc = CFW_SimWritePreferPLMN(index, data, size, uti, sim))
        refused(cmd, uti, atCfwToCmeError(rc));
}

// One entry of the file as "+CPOL: ..." into `out`; false for an empty one.
bool cpolEntryText(char *out, size_t size, unsigned index, const uint8_t *e, bool usim, uint8_t format)
{
    // A record with 0xFF in any of its three PLMN bytes counts as unused and gives no line.
    if (e[0] == 0xFF || e[1] == 0xFF || e[2] == 0xFF)
        return false;
    // The card stores the digits as swapped nibbles, with the third network digit in the high half
    // of byte 1. The bytes 62 F2 10 unpack to 2,6,2,0,1,F, which is operator 26201.
    const uint8_t id[6] = {uint8_t(e[0] & 0x0F), uint8_t(e[0] >> 4), uint8_t(e[1] & 0x0F),
                           uint8_t(e[2] & 0x0F), uint8_t(e[2] >> 4),  uint8_t(e[1] >> 4)};
    char name[kNameMax + 1] = {};
    if (format != 2) {
        zv_plmn_info_t row;
        uint8_t *mLong = nullptr, *mShort = nullptr;
        // The modem's lookup takes a pointer to writable bytes, so it gets a copy and `id` stays
        // const for the digits printed below.
        uint8_t modemId[6];
        memcpy(modemId, id, sizeof modemId);
        // The AT side's own operator table is asked first and the modem's second. If neither has a
        // name of the wanted length, `name` stays empty and the entry is printed as digits, still
        // with the format number that was asked for.
        if (zorv_nw_plmn_format_convert(id, ZORV_FORMAT_NUMERIC, &row) == 0 &&
            (format == 0 ? row.long_name : row.short_name) != nullptr)
            snprintf(name, sizeof name, "%s", format == 0 ? row.long_name : row.short_name);
        else if (CFW_CfgNwGetOperatorName(modemId, &mLong, &mShort) == 0 && (format == 0 ? mLong : mShort) != nullptr)
            snprintf(name, sizeof name, "%s", reinterpret_cast<const char *>(format == 0 ? mLong : mShort));
    }
    int n;
    if (name[0] != 0)
        n = snprintf(out, size, "+CPOL: %u,%u,\"%s\"", index, format, name);
    else if (id[5] == 0x0F)
        n = snprintf(out, size, "+CPOL: %u,%u,\"%u%u%u%u%u\"", index, format, id[0], id[1], id[2], id[3], id[4]);
    else
        n = snprintf(out, size, "+CPOL: %u,%u,\"%u%u%u%u%u%u\"", index, format, id[0], id[1], id[2], id[3], id[4],
                     id[5]);
    // snprintf returns the length it wanted, so n is compared with `size` before the subtraction,
    // which would otherwise wrap. The flags come out in the order a write takes them: e[3] = 0x40
    // and e[4] = 0x80 print ",1,0,0,1". A SIM's entry ends after three bytes, so there is no e[3]
    // or e[4] to read.
    if (usim && n > 0 && size_t(n) < size)
        snprintf(out + n, size - size_t(n), ",%d,%d,%d,%d", e[4] >> 7 & 1, e[4] >> 6 & 1, e[3] >> 7 & 1,
                 e[3] >> 6 & 1);
    return true;
}

// Lists the whole file in one go: param1 points to its bytes and param2 is their number. A null
// file counts as length 0 and the answer is a plain OK.
void cpolReadListRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (errorAnswer(event))
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(event->param1));
    const auto *file = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    // The loop below still reads the file after this call, which relies on the release being
    // deferred. Doing it here leaves a single place that has to care about ownership.
    if (file != nullptr)
        atMemFreeLater(const_cast<uint8_t *>(file));
    const CFW_SIM_ID sim = simOf(cmd);
    const bool usim = CFW_GetSimType(sim);
    const unsigned entry = usim ? kUsimEntry : kSimEntry;
    const unsigned length = file == nullptr ? 0 : unsigned(event->param2);
    char text[96];
    // An incomplete record at the end is dropped: 12 bytes of USIM data give records at 0 and 5,
    // and the one at 10 would need 15.
    for (unsigned pos = 0; pos + entry <= length; pos += entry) {
        // The printed index comes from the position, not from a count of printed lines, so gaps
        // stay visible. The USIM record at byte 10 is number 3 even if number 2 is empty.
        if (cpolEntryText(text, sizeof text, pos / entry + 1, file + pos, usim, gAtSetting.sim[sim].cpol_format))
            atCmdRespInfoText(cmd->engine, text);
    }
    atCmdRespOK(cmd->engine);
}

// Here param1 is the number of entries the list can hold: 20 gives "+CPOL: (1-20),(0-2)".
void cpolGetNumRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (errorAnswer(event))
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(event->param1));
    char text[48];
    snprintf(text, sizeof text, "+CPOL: (1-%u),(0-2)", unsigned(event->param1));
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

void cplsSelFileRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    if (errorAnswer(event))
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(event->param1));
    // The file status itself is not used, since its arrival is what counts as success, but its
    // buffer still has to be released.
    if (event->param1 != 0)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(event->param1)));
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

// The read and test forms return with the command still open; cpolReadListRsp or cpolGetNumRsp
// ends it later. If the modem turns the request down at once, refused() ends it instead.
void atCmdHandleCPOL(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_SET:
        return cpolSet(cmd);
    case AT_CMD_READ: {
        const uint16_t uti = requestUti(cpolReadListRsp, cmd);
        if (const uint32_t rc = CFW_SimReadPreferPLMN(uti, sim))
            refused(cmd, uti, atCfwToCmeError(rc));
        return;
    }
    case AT_CMD_TEST: {
        const uint16_t uti = requestUti(cpolGetNumRsp, cmd);
        if (const uint32_t rc = CFW_SimGetPrefOperatorListMaxNum(uti, sim))
            refused(cmd, uti, atCfwToCmeError(rc));
        return;
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

void atCmdHandleCPLS(atCommand_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    char text[32];
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool good = cmd->param_count <= 1;
        // No parameter at all selects list 0. The range 0..2 also protects the two file tables
        // below, which `list` indexes.
        const uint32_t list =
            good && cmd->param_count == 1 ? zorv_atParamDefUintInRange(cmd->params[0], 0, 0, 2, &good) : 0;
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        static const uint8_t kUsimFiles[] = {0x5C, 0x5D, 0x5E};
        static const uint8_t kSimFiles[] = {0x12, 0x30, 0x31};
        const uint8_t file = CFW_GetSimType(sim) ? kUsimFiles[list] : kSimFiles[list];
        g_CurrentPlmnList = uint8_t(list);
        CFW_SetCurrPreferPLMNList(uint8_t(list), sim);
        const uint16_t uti = requestUti(cplsSelFileRsp, cmd);
        // The outcome of the command is that of this status request: cplsSelFileRsp answers OK or
        // the modem's error, and a request turned down at once becomes a parameter error.
        if (CFW_SimGetFileStatus(file, uti, sim) != 0)
            refused(cmd, uti, kBadParam);
        return;
    }
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+CPLS: %d", g_CurrentPlmnList);
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+CPLS: (0-2)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
    }
}

} // extern "C"
