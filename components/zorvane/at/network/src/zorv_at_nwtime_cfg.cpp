// +ZLTS (the last network time) and +ZCEERCATCFG (the extended-error
// category switch, kept whole in "/configzceercatcfg.nv": a changed value is
// written, a bad one refused and the old one kept). Handlers run on
// "ZV_ATC".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'N', 'T')

#include <stdio.h>

#include "at_cfg.h"
#include "osi_api.h"
#include "vfs.h"
#include "zorv_at.h"
#include "zorv_at_network.h"
#include "zv_nw.h"

extern "C" {
// Answers two AT commands that share little beyond the response helpers. The time query takes the
// stored network time or the running clock, shifts it by the zone if asked, and splits it into
// calendar fields for one text line. The category switch lives in this variable and in a one-byte
// file. Each form of its command first makes sure the file has been loaded, so a query shows the
// stored value even right after start.
uint8_t zceercatcfg = 0;
}

namespace {

constexpr int kNotSupported = 4;
constexpr int kUnsupportedForm = 52;
constexpr int kBadParam = 53;
constexpr const char *kCatFile = "/configzceercatcfg.nv";

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
};

// UTC calendar fields of seconds since 1970 (days to civil date).
Civil civilOf(int64_t seconds)
{
    int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    // Day 0 moves to 1 March of year 0, so a leap day falls at the end of a counted year. Example:
    // 951782400 s is day 11016, shifted 730484, giving era 4, doe 146096, yoe 399, doy 365, mp 11,
    // hence 2000/02/29.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    c.year = int(int64_t(yoe) + era * 400 + (c.month <= 2));
    c.hour = unsigned(rest / 3600);
    c.minute = unsigned(rest / 60 % 60);
    c.second = unsigned(rest % 60);
    return c;
}

void zltsAnswer(zv_at_cmd_t *cmd, unsigned mode)
{
    const int64_t nitz = zorv_get_nitz_time();
    char text[80];
    // Without a network time every mode answers with an empty string, even those that read only
    // the clock.
    if (nitz == 0) {
        snprintf(text, sizeof text, "+ZLTS: \"\"");
    } else {
        int64_t t = nitz;
        if (mode == 1)
            t = osiEpochSecond();
        else if (mode == 2)
            t = osiEpochSecond() + int64_t(gAtSetting.timezone) * 900;
        const Civil c = civilOf(t);
        snprintf(text, sizeof text, "+ZLTS: \"%04d/%02u/%02u,%02u:%02u:%02u%+03d,%d\"", c.year, c.month, c.day,
                 c.hour, c.minute, c.second, int(gAtSetting.timezone), int(gAtSetting.timezone_dst));
    }
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

bool gCatLoaded = false;

// The stored switch, read once; a missing, short or damaged file leaves 0.
void loadCategory()
{
    if (gCatLoaded)
        return;
    // Set before the read, so a failed read is not repeated by later commands.
    gCatLoaded = true;
    uint8_t v = 0;
    if (vfs_sfile_read(kCatFile, &v, 1) == 1 && v <= 1)
        zceercatcfg = v;
    else
        OSI_LOGI("zceercatcfg: no valid setting stored, 0 used");
}

} // namespace

extern "C" {

void zorv_exec_zlts_cmd(zv_at_cmd_t *cmd)
{
    bool ok = true;
    switch (cmd->type) {
    case AT_CMD_EXE:
        return zltsAnswer(cmd, 0);
    case AT_CMD_SET: {
        // The count is tested before params[0] is touched; a wrong count leaves ok true, hence the
        // second test below.
        const uint32_t mode = cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 0, 2, &ok) : 0;
        if (cmd->param_count != 1 || !ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        return zltsAnswer(cmd, mode);
    }
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+ZLTS: (0-2)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void zorv_exec_zceercatcfg_cmd(zv_at_cmd_t *cmd)
{
    loadCategory();
    bool ok = true;
    char text[32];
    switch (cmd->type) {
    case AT_CMD_SET: {
        // A set without a parameter counts as 0.
        const uint32_t v = cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok) : 0;
        if (cmd->param_count > 1 || !ok)
            return atCmdRespError(cmd->engine);
        // The file is written first and the variable follows only on success, so the two agree; an
        // unchanged value costs no write.
        if (v != zceercatcfg) {
            const uint8_t byte = uint8_t(v);
            if (vfs_sfile_write(kCatFile, &byte, 1) != 1)
                return atCmdRespError(cmd->engine); // the old value stays
            zceercatcfg = byte;
        }
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+ZCEERCATCFG: %d", zceercatcfg);
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+ZCEERCATCFG: (0,1)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupportedForm);
    }
}

} // extern "C"
