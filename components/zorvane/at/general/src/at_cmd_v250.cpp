// V.250 basics (E, V, Q, X, Z, S0, S3..S5, &C, &D, &F, &W, &Y, &V), the main
// UART's serial settings (+ICF, +IPR, +IFC) and +CMEE, +CSCS, +CIND and +CEER.
//
// Every handler checks all of its parameters before it changes anything, so
// a refused command leaves the settings as they were.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'V', '2')

#include "at_cmd_v250.h"

#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "at_text.h"
#include "ats_cfw.h"
#include "osi_trace.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_network.h"
#include "zorv_setting_nv.h"
#include "zv_nw.h"

// ---- parts of the system these handlers call that are linked only in
// some builds (modem glue, audio, RTC); absent, the step is skipped ----
extern "C" {
// These symbols are weak, so a build that leaves one out links with its address null. Compare each
// with nullptr before calling it, as the callers below do.
uint32_t CFW_CfgSetConnectResultFormatCode(uint8_t nValue) __attribute__((weak));
void audevResetSettings(void) __attribute__((weak));
bool drvRtcUpdateTime(void) __attribute__((weak));
void CFW_nvmWriteStatic(uint8_t nSimID) __attribute__((weak));
}

namespace {

// +CME ERROR codes these handlers answer.
constexpr int32_t kNotAllowed = 3;
constexpr int32_t kNotSupported = 4;
constexpr int32_t kExecNotSupported = 49;
// Answered when a settings store or reset fails, when the modem refuses a format, and when a reply
// does not fit its buffer.
constexpr int32_t kExecFailed = 50;
constexpr int32_t kBadParam = 53;

// Compared with what dev_of returns. The serial handlers also write entry 0 of
// zorv_uart_current_setting, which belongs to the same port.
constexpr int kMainUart = 0;


void sysResp(struct zv_dispatch *engine, int32_t resultCode, int32_t code) { zorv_atCmdResp(engine, resultCode, code); }

int sysInfo(struct zv_dispatch *engine, const char *text, size_t length, int padding)
{
    return zorv_atCmdRespInfoNText(engine, text, length, padding);
}

int sysDevOf(struct zv_dispatch *engine) { return zorv_get_dev_by_dispatch(engine); }

int sysSimOf(struct zv_dispatch *engine) { return zorv_get_sim_by_dispatch(engine); }

const zorv_v250_dev_attr_t *sysAttrOf(struct zv_dispatch *engine)
{
    // The cast below reads one record type through the other. Equal size and an equal offset of
    // the last member tie the two layouts together; the order of the members before it must be
    // kept the same in both by hand.
    static_assert(sizeof(zorv_v250_dev_attr_t) == sizeof(atDeviceAttr_t), "the channel's attribute record");
    static_assert(offsetof(zorv_v250_dev_attr_t, parity_support) == offsetof(atDeviceAttr_t, parity_support),
                  "the channel's attribute record");
    const atDeviceAttr_t *attr = atDeviceAttribute(zorv_dispatch_get_device(engine));
    // A null attribute pointer passes through unchanged, and the +ICF handler answers it with a
    // parameter error.
    return reinterpret_cast<const zorv_v250_dev_attr_t *>(attr);
}

void sysSetSioHw(struct zv_dispatch *engine, zorv_v250_sio_t *p)
{
    // Filled by position, so the order has to follow the members of zv_sio_hw_param_t. Flow
    // control goes in as tx before rx, the reverse of the order in the +IFC text.
    zv_sio_hw_param_t param = {p->baud_flag, p->baud_value, p->ifc_flag, p->ifc_tx,
                               p->ifc_rx,    p->icf_flag,   p->icf_format, p->icf_parity};
    zorv_at_set_sio_hw_needed(engine, &param);
}

uint32_t sysSetConnectFormat(uint8_t x)
{
    // A build without the modem function reports 0, which the X handler takes as accepted, so the
    // setting is still stored on the channel.
    return CFW_CfgSetConnectResultFormatCode != nullptr ? CFW_CfgSetConnectResultFormatCode(x) : 0;
}

bool sysGetIndicator(zorv_v250_cind_t *out, int sim)
{
    // Since this function returns true in every case, the refusal branch of the +CIND read is
    // taken only with a replaced get_indicator slot.
    atCfwGetIndicator(out, uint8_t(sim));
    return true;
}

// constinit fills the table at compile time, so the slots are set before any run-time constructor
// could use them. The entries follow the member order of zorv_v250_ops_t.
constinit zorv_v250_ops_t gOps = {sysResp, sysInfo, sysDevOf, sysSimOf, sysAttrOf, sysSetSioHw, sysSetConnectFormat,
                                  sysGetIndicator};

// ---- answers ----
void ok(zv_at_cmd_t *cmd) { gOps.resp(cmd->engine, ATCI_RESULT_CODE_OK, 0); }
void cme(zv_at_cmd_t *cmd, int32_t code) { gOps.resp(cmd->engine, ATCI_RESULT_CODE_CME_ERROR, code); }
void info(zv_at_cmd_t *cmd, const char *text) { gOps.info(cmd->engine, text, strlen(text), 1); }
void infoOk(zv_at_cmd_t *cmd, const char *text)
{
    // The information text has to go out before the final result code, which ends the response to
    // the command.
    info(cmd, text);
    ok(cmd);
}

// An information text and OK; a text that did not fit whole is an error,
// never a reply cut short.
void reply(zv_at_cmd_t *cmd, const atcmd::TextBuilder &out)
{
    if (!out.complete())
        return cme(cmd, kExecFailed);
    infoOk(cmd, out.text());
}

// Set and execute share one path in the basic commands; the parameter count, not the type, decides
// whether the default applies.
bool isSetOrExe(const zv_at_cmd_t *cmd) { return cmd->type == AT_CMD_SET || cmd->type == AT_CMD_EXE; }

// The one optional value of a basic command: false for more than one
// parameter, a non-number or a value out of range.
bool oneValue(zv_at_cmd_t *cmd, uint32_t def, uint32_t min, uint32_t max, uint32_t *value)
{
    // Here *value is left unwritten, so callers must not read it after a false return.
    if (cmd->param_count > 1)
        return false;
    // The default is not checked against the range, so each caller has to pass one that lies
    // inside it.
    if (cmd->param_count == 0) {
        *value = def;
        return true;
    }
    bool paramok = true;
    *value = zorv_atParamDefUintInRange(cmd->params[0], def, min, max, &paramok);
    return paramok;
}

// E, V, Q, &C, &D: one optional value into one channel setting field.
void channelFlag(zv_at_cmd_t *cmd, zorv_at_chsetting_e type, uint32_t def, uint32_t max, int32_t other)
{
    // The caller picks the code for a wrong command type: 4 for E, V and Q, 3 for &C and &D.
    if (!isSetOrExe(cmd))
        return cme(cmd, other);
    uint32_t value;
    if (!oneValue(cmd, def, 0, max, &value))
        return cme(cmd, kBadParam);
    // The range check has already limited the value to max, at most 2 among the callers, so the
    // narrowing loses nothing.
    uint8_t v = uint8_t(value);
    zorv_at_set_all_chsetting(type, &v, 1);
    ok(cmd);
}

// S3, S4, S5: set 0..127 or read "%.3u"; anything else is not executable.
void sRegister(zv_at_cmd_t *cmd, zorv_at_chsetting_e type, uint32_t def, uint8_t current)
{
    // current is a byte, so the text is three digits and a terminator and fits the eight bytes. A
    // stored 13 reads back as "013".
    if (cmd->type == AT_CMD_READ) {
        char text[8];
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("%.3u", current);
        return reply(cmd, out);
    }
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kExecNotSupported);
    uint32_t value;
    // A set without a value stores the register's default, such as 13 for S3; 128 is refused.
    if (!oneValue(cmd, def, 0, 127, &value))
        return cme(cmd, kBadParam);
    uint8_t v = uint8_t(value);
    zorv_at_set_all_chsetting(type, &v, 1);
    ok(cmd);
}

// Falls back to SIM 0 when the channel's SIM is unknown or out of range, which keeps the index
// into gAtSetting.sim within bounds.
int simOf(zv_at_cmd_t *cmd)
{
    int sim = gOps.sim_of(cmd->engine);
    return sim >= 0 && sim < AT_CFG_SIM_COUNT ? sim : 0;
}

// An unknown channel gives -1 and so counts as not being the main UART. The serial handlers ask
// this for the set form; read and test are answered on any channel.
bool onMainUart(zv_at_cmd_t *cmd) { return gOps.dev_of(cmd->engine) == kMainUart; }

// The slot takes a non-const pointer, so it gets a local copy and cannot alter the caller's
// request. The flags in the request tell which group of values is meant.
void requestSio(zv_at_cmd_t *cmd, const zorv_v250_sio_t &req)
{
    zorv_v250_sio_t copy = req;
    gOps.set_sio_hw(cmd->engine, &copy);
}

// Rates shown by the +IPR test: those the automatic detection finds first.
const uint32_t autobaud_list[13] = {1200, 2400, 4800, 9600, 14400, 19200, 28800, 33600, 38400, 57600, 115200,
                                    230400, 460800};
// Rates shown second: every fixed rate +IPR accepts (its list without 0).
const uint32_t cbaud_list[21] = {1200,   2400,   4800,   9600,   10400,  14400,   19200,   28800,  33600,  38400, 57600,
                                 115200, 187500, 230400, 250000, 460800, 500000, 921600, 1000000, 1843200, 2100000};

// type is the index into the values array of the &V handler, so rows and array have to be changed
// together.
struct ConfigRow {
    int type;
    const char *name;
};
const ConfigRow zorv_config_type_tbl[13] = {{0, "&C"}, {1, "&D"}, {2, "&F"},  {3, "&W"},  {4, "E"},   {5, "Q"}, {6, "V"},
                                      {7, "X"},  {8, "Z"},  {9, "S0"}, {10, "S3"}, {11, "S4"}, {12, "S5"}};

// Returns null for a number that has no row, which the +CSCS read turns into an error.
const char *charsetName(uint8_t value)
{
    for (const zorv_ValueStrMap_t &row : gCharSetVSMap) {
        if (row.str != nullptr && row.value == value)
            return row.str;
    }
    return nullptr;
}

// Folds only the ASCII letters a to z, by subtracting 32, so the result does not depend on a
// locale.
bool equalNoCase(const char *a, const char *b)
{
    for (; *a != 0 && *b != 0; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? char(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? char(*b - 32) : *b;
        if (x != y)
            return false;
    }
    // True only if both strings ended together: "GSM" against "GSM7" leaves the loop with the
    // terminator facing '7' and is unequal.
    return *a == *b;
}

} // namespace

extern "C" {

// Rows are found by value or name, not by position, so value 3 may stand before value 2. The last
// row has a null name and is visited by the loops too, so each of them must test the name first.
constinit const zorv_ValueStrMap_t gCharSetVSMap[7] = {
    {0, "GSM"}, {1, "HEX"}, {3, "PCCP936"}, {2, "UCS2"}, {4, "IRA"}, {5, "UTF-8"}, {0, nullptr},
};

// The +IPR set passes the length 22 as a literal, and the test form prints cbaud_list instead. A
// new rate has to be entered in both lists and the lengths adjusted.
constinit const uint32_t baud_list[22] = {0,      1200,   2400,   4800,   9600,   10400,  14400,  19200,
                                          28800,  33600,  38400,  57600,  115200, 187500, 230400, 250000,
                                          460800, 500000, 921600, 1000000, 1843200, 2100000};

void zorv_v250_set_ops(const zorv_v250_ops_t *ops)
{
    // Every call starts again from the system's functions, so a slot replaced by an earlier call
    // does not survive unless it is given again.
    zorv_v250_ops_t sys = {sysResp, sysInfo, sysDevOf, sysSimOf, sysAttrOf, sysSetSioHw, sysSetConnectFormat,
                           sysGetIndicator};
    if (ops != nullptr) {
        // Only the slots given replace the system's.
        if (ops->resp) sys.resp = ops->resp;
        if (ops->info) sys.info = ops->info;
        if (ops->dev_of) sys.dev_of = ops->dev_of;
        if (ops->sim_of) sys.sim_of = ops->sim_of;
        if (ops->attr_of) sys.attr_of = ops->attr_of;
        if (ops->set_sio_hw) sys.set_sio_hw = ops->set_sio_hw;
        if (ops->set_connect_format) sys.set_connect_format = ops->set_connect_format;
        if (ops->get_indicator) sys.get_indicator = ops->get_indicator;
    }
    // The table is built aside and then copied whole. The copy is not atomic, so it must not
    // overlap a running handler.
    gOps = sys;
}

// The two numbers are the default for a missing value and the highest value allowed: a plain E
// stores 1, a plain Q stores 0, and &D takes 0 to 2.
void atCmdHandleE(zv_at_cmd_t *cmd) { channelFlag(cmd, ZORV_CHSETTING_ATE, 1, 1, kNotSupported); }
void atCmdHandleV(zv_at_cmd_t *cmd) { channelFlag(cmd, ZORV_CHSETTING_ATV, 1, 1, kNotSupported); }
void atCmdHandleQ(zv_at_cmd_t *cmd) { channelFlag(cmd, ZORV_CHSETTING_ATQ, 0, 1, kNotSupported); }
void atCmdHandleAndC(zv_at_cmd_t *cmd) { channelFlag(cmd, ZORV_CHSETTING_ANDC, 1, 1, kNotAllowed); }
void atCmdHandleAndD(zv_at_cmd_t *cmd) { channelFlag(cmd, ZORV_CHSETTING_ANDD, 1, 2, kNotAllowed); }

void atCmdHandleX(zv_at_cmd_t *cmd)
{
    if (!isSetOrExe(cmd))
        return cme(cmd, kExecNotSupported);
    // Unlike E, V and Q, where a missing value stores the default, X without one leaves both the
    // modem and the channel untouched.
    if (cmd->param_count == 0)
        return ok(cmd); // nothing asked, nothing changed
    uint32_t value;
    if (!oneValue(cmd, 4, 0, 4, &value))
        return cme(cmd, kBadParam);
    uint8_t v = uint8_t(value);
    // A format the modem refused is not the one in use: the channel keeps
    // the old one and the host hears of the refusal.
    uint32_t rc = gOps.set_connect_format(v);
    if (rc != 0) {
        OSI_LOGE("v250: modem refused X%u: %u", (unsigned)v, (unsigned)rc);
        return cme(cmd, kExecFailed);
    }
    // Reached only after the modem took the format, so the channel setting and the modem agree.
    zorv_at_set_all_chsetting(ZORV_CHSETTING_ATX, &v, 1);
    ok(cmd);
}

void atCmdHandleS0(zv_at_cmd_t *cmd)
{
    // A reference into the live settings, so the assignment at the end takes effect at once. S0 is
    // kept per SIM, while S3 to S5 are channel settings.
    atSimSetting_t &sim = gAtSetting.sim[simOf(cmd)];
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "0-255");
    if (cmd->type == AT_CMD_READ) {
        char text[8];
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("%.3u", sim.s0);
        return reply(cmd, out);
    }
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kExecNotSupported);
    uint32_t value;
    if (!oneValue(cmd, 0, 0, 255, &value))
        return cme(cmd, kBadParam);
    sim.s0 = uint8_t(value);
    ok(cmd);
}

// The defaults 13, 10 and 8 are the ASCII codes of carriage return, line feed and backspace.
void atCmdHandleS3(zv_at_cmd_t *cmd) { sRegister(cmd, ZORV_CHSETTING_S3, 13, zorv_at_get_chsetting()->s3); }
void atCmdHandleS4(zv_at_cmd_t *cmd) { sRegister(cmd, ZORV_CHSETTING_S4, 10, zorv_at_get_chsetting()->s4); }
void atCmdHandleS5(zv_at_cmd_t *cmd) { sRegister(cmd, ZORV_CHSETTING_S5, 8, zorv_at_get_chsetting()->s5); }

void atCmdHandleZ(zv_at_cmd_t *cmd)
{
    if (!isSetOrExe(cmd))
        return cme(cmd, kNotAllowed);
    uint32_t value;
    // Minimum and maximum are both 0, so Z and Z0 pass and Z1 is a parameter error.
    if (!oneValue(cmd, 0, 0, 0, &value))
        return cme(cmd, kBadParam);
    // The maker settings are read back before the profile is restored; a failure of the restore
    // does not undo this step.
    zorv_at_setting_read();
    atChannelSetting_t ch;
    if (!atCfgResetProfile(0, &ch))
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void atCmdHandleAndW(zv_at_cmd_t *cmd)
{
    if (!isSetOrExe(cmd))
        return cme(cmd, kNotAllowed);
    uint32_t value;
    if (!oneValue(cmd, 0, 0, 0, &value))
        return cme(cmd, kBadParam);
    // The running settings are copied into the saved set before any of the stores below runs.
    gAtSettingSave = gAtSetting;
    atChannelSetting_t ch = *zorv_at_get_chsetting();
    // A failure here ends the command at once, before the other stores are tried. The later ones
    // only clear the stored flag and let the rest run.
    if (!atCfgSave(0, &ch))
        return cme(cmd, kExecFailed);
    // The clock update does not count towards the result: its return value is dropped, and a build
    // without the function skips it.
    if (drvRtcUpdateTime != nullptr)
        drvRtcUpdateTime();
    // Every store is tried; one that failed leaves settings that the next
    // start will not find, so the host hears of it.
    bool stored = true;
    if (!atCfgAutoSave()) {
        OSI_LOGE("v250: &W auto-save failed");
        stored = false;
    }
    if (!zorv_at_setting_save()) {
        OSI_LOGE("v250: &W maker settings failed");
        stored = false;
    }
    if (!zorv_uart_setting_save()) {
        OSI_LOGE("v250: &W uart settings failed");
        stored = false;
    }
    if (CFW_nvmWriteStatic != nullptr)
        CFW_nvmWriteStatic(uint8_t(simOf(cmd)));
    // Tested only after the last store, so one failure yields one error but does not keep the
    // other settings from being saved.
    if (!stored)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void atCmdHandleAndY(zv_at_cmd_t *cmd)
{
    if (!isSetOrExe(cmd))
        return cme(cmd, kNotAllowed);
    uint32_t value;
    if (!oneValue(cmd, 0, 0, 1, &value))
        return cme(cmd, kBadParam);
    // Choosing the profile already in use answers OK without writing the file.
    if (gAtSetting.profile == value)
        return ok(cmd);
    uint8_t previous = gAtSetting.profile;
    gAtSetting.profile = uint8_t(value);
    if (!atCfgGlobalSave()) {
        // The choice did not reach the file: the running system keeps the
        // one the next start will load.
        gAtSetting.profile = previous;
        return cme(cmd, kExecFailed);
    }
    ok(cmd);
}

void atCmdHandleAndF(zv_at_cmd_t *cmd)
{
    if (!isSetOrExe(cmd))
        return cme(cmd, kNotAllowed);
    uint32_t value;
    if (!oneValue(cmd, 0, 0, 0, &value))
        return cme(cmd, kBadParam);
    if (audevResetSettings != nullptr)
        audevResetSettings();
    // The result is only remembered here, so that the factory reset below still runs when this
    // save fails.
    bool stored = zorv_at_setting_reset_default();
    atChannelSetting_t ch;
    // The reset must stay the first operand: with !stored in front, a failed maker save would
    // short-circuit the condition and skip the factory reset.
    if (!atCfgResetFactory(&ch) || !stored)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void atCmdHandleAndV(zv_at_cmd_t *cmd)
{
    if (!isSetOrExe(cmd))
        return cme(cmd, kNotAllowed);
    if (cmd->param_count != 0)
        return cme(cmd, kBadParam);
    const atChannelSetting_t &ch = *zorv_at_get_chsetting();
    // Indexed by ConfigRow::type, not by row position. Entries 2, 3 and 8 stand for &F, &W and Z,
    // which have no value to show and print 0. The row {4, "E"}, for example, prints values[4],
    // which is ch.ate.
    const int values[13] = {ch.andc, ch.andd, 0, 0, ch.ate, ch.atq, ch.atv, ch.atx, 0,
                            gAtSetting.sim[simOf(cmd)].s0, ch.s3, ch.s4, ch.s5};
    // With three digits per value the thirteen rows need 112 characters; a longer table must still
    // fit, or reply answers with an error.
    char text[192];
    atcmd::TextBuilder out(text, sizeof(text));
    for (const ConfigRow &row : zorv_config_type_tbl)
        out.append("%s: %d\r\n", row.name, values[row.type]);
    reply(cmd, out);
}

void atCmdHandleICF(zv_at_cmd_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ICF: (1-3),(0,1)");
    case AT_CMD_READ: {
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("+ICF: %d,%d", gAtSetting.icf_format, gAtSetting.icf_parity);
        return reply(cmd, out);
    }
    case AT_CMD_SET:
        break;
    default:
        return cme(cmd, kNotAllowed);
    }
    if (!onMainUart(cmd))
        return cme(cmd, kNotAllowed);
    if (cmd->param_count > 2)
        return cme(cmd, kBadParam);
    bool paramok = true;
    // A missing format becomes 3 and a missing parity 0. The upper limits 6 and 3 match the sizes
    // of format_support and parity_support.
    uint32_t format = cmd->param_count > 0 ? zorv_atParamDefUintInRange(cmd->params[0], 3, 0, 6, &paramok) : 3;
    // Both parses share one flag, which works only as long as a later good parameter does not set
    // it back to true.
    uint32_t parity = cmd->param_count > 1 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 3, &paramok) : 0;
    const zorv_v250_dev_attr_t *attr = gOps.attr_of(cmd->engine);
    // The order of the tests matters: the support tables are indexed only after the range check
    // and the null check have passed.
    if (!paramok || attr == nullptr || !attr->format_support[format] || !attr->parity_support[parity])
        return cme(cmd, kBadParam);
    // The format is kept in gAtSetting, which the read form shows, and in the UART record, which
    // &W saves. Both have to change together with the request to the port.
    gAtSetting.icf_format = uint8_t(format);
    gAtSetting.icf_parity = uint8_t(parity);
    zorv_uart_current_setting[0].icf_format = format;
    zorv_uart_current_setting[0].icf_parity = parity;
    // Starting from zero leaves the baud and flow-control flags false, so the request names only
    // the character format.
    zorv_v250_sio_t req = {};
    req.icf_flag = true;
    req.icf_format = uint8_t(format);
    req.icf_parity = uint8_t(parity);
    requestSio(cmd, req);
    ok(cmd);
}

void atCmdHandleIPR(zv_at_cmd_t *cmd)
{
    // Sized for the test reply, the longest text here: the two rate lists with their frame take
    // 221 characters.
    char text[320];
    switch (cmd->type) {
    case AT_CMD_TEST: {
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("+IPR: (");
        // The comma goes before every rate but the first. The cast makes the argument fit %lu
        // whatever type uint32_t is on the platform.
        for (size_t i = 0; i < sizeof(autobaud_list) / sizeof(autobaud_list[0]); i++)
            out.append(i ? ",%lu" : "%lu", (unsigned long)autobaud_list[i]);
        out.append("),(");
        for (size_t i = 0; i < sizeof(cbaud_list) / sizeof(cbaud_list[0]); i++)
            out.append(i ? ",%lu" : "%lu", (unsigned long)cbaud_list[i]);
        out.append(")");
        return reply(cmd, out);
    }
    case AT_CMD_READ: {
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("+IPR: %lu", (unsigned long)gAtSetting.ipr);
        return reply(cmd, out);
    }
    case AT_CMD_SET:
        break;
    default:
        return cme(cmd, kNotAllowed);
    }
    if (!onMainUart(cmd))
        return cme(cmd, kNotAllowed);
    // There is no default rate: exactly one parameter is required, and a rate outside baud_list is
    // refused. 0 is in the list and selects automatic detection.
    if (cmd->param_count != 1)
        return cme(cmd, kBadParam);
    bool paramok = true;
    uint32_t rate = zorv_atParamUintInList(cmd->params[0], baud_list, 22, &paramok);
    if (!paramok)
        return cme(cmd, kBadParam);
    // The rate lives in three places: the AT settings, the UART record and zorv_main_uart_cbaud.
    // All three are updated before the port is asked to change.
    gAtSetting.ipr = rate;
    zorv_uart_current_setting[0].baudrate = rate;
    zorv_main_uart_cbaud = rate;
    zorv_v250_sio_t req = {};
    req.baud_flag = true;
    req.baud_value = rate;
    requestSio(cmd, req);
    ok(cmd);
}

void atCmdHandleIFC(zv_at_cmd_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+IFC: (0,2),(0,2)");
    case AT_CMD_READ: {
        atcmd::TextBuilder out(text, sizeof(text));
        // Receive comes first and transmit second, the same order in which the set form takes its
        // parameters.
        out.append("+IFC: %d,%d", gAtSetting.ifc_rx, gAtSetting.ifc_tx);
        return reply(cmd, out);
    }
    case AT_CMD_SET:
        break;
    default:
        return cme(cmd, kNotAllowed);
    }
    if (!onMainUart(cmd))
        return cme(cmd, kNotAllowed);
    if (cmd->param_count > 2)
        return cme(cmd, kBadParam);
    // Only 0 and 2 are accepted; 1 lies between them but is refused, hence a list and not a range.
    static const uint32_t kFlow[] = {0, 2};
    bool paramok = true;
    uint32_t rx = cmd->param_count > 0 ? zorv_atParamDefUintInList(cmd->params[0], 0, kFlow, 2, &paramok) : 0;
    // A missing transmit value becomes 0 and does not keep the current one: +IFC=2 gives rx 2 and
    // tx 0.
    uint32_t tx = cmd->param_count > 1 ? zorv_atParamDefUintInList(cmd->params[1], 0, kFlow, 2, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kBadParam);
    gAtSetting.ifc_rx = uint8_t(rx);
    gAtSetting.ifc_tx = uint8_t(tx);
    zorv_uart_current_setting[0].ifc_rx = rx;
    zorv_uart_current_setting[0].ifc_tx = tx;
    zorv_v250_sio_t req = {};
    req.ifc_flag = true;
    req.ifc_rx = uint8_t(rx);
    req.ifc_tx = uint8_t(tx);
    requestSio(cmd, req);
    ok(cmd);
}

void atCmdHandleCMEE(zv_at_cmd_t *cmd)
{
    char text[24];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+CMEE: (0-2)");
    case AT_CMD_READ: {
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("+CMEE: %u", zorv_at_get_chsetting()->cmee);
        return reply(cmd, out);
    }
    case AT_CMD_SET: {
        uint32_t value;
        // A set without a value stores 0. The setting belongs to the channel settings, not to
        // gAtSetting.
        if (!oneValue(cmd, 0, 0, 2, &value))
            return cme(cmd, kBadParam);
        uint8_t v = uint8_t(value);
        zorv_at_set_all_chsetting(ZORV_CHSETTING_CMEE, &v, 1);
        return ok(cmd);
    }
    default:
        return cme(cmd, kNotAllowed);
    }
}

void atCmdHandleCSCS(zv_at_cmd_t *cmd)
{
    char text[32];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+CSCS: (\"GSM\",\"HEX\",\"PCCP936\",\"UCS2\",\"IRA\")");
    case AT_CMD_READ: {
        const char *name = charsetName(gAtSetting.cscs);
        // A stored number without a row in the table cannot be named, so the read fails instead of
        // printing an empty name.
        if (name == nullptr)
            return cme(cmd, kBadParam);
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("+CSCS: \"%s\"", name);
        return reply(cmd, out);
    }
    case AT_CMD_SET:
        break;
    default:
        return cme(cmd, kNotAllowed);
    }
    if (cmd->param_count != 1)
        return cme(cmd, kBadParam);
    bool paramok = true;
    const char *name = zorv_atParamStr(cmd->params[0], &paramok);
    if (!paramok || name == nullptr)
        return cme(cmd, kBadParam);
    for (const zorv_ValueStrMap_t &row : gCharSetVSMap) {
        // The null test must come before the comparison, because the closing row has no name to
        // compare.
        if (row.str != nullptr && equalNoCase(row.str, name)) {
            // Only the number is stored: "ucs2" matches the row with value 2, and a later read
            // prints the table's spelling "UCS2".
            gAtSetting.cscs = uint8_t(row.value);
            return ok(cmd);
        }
    }
    cme(cmd, kBadParam);
}

void atCmdHandleCIND(zv_at_cmd_t *cmd)
{
    int sim = simOf(cmd);
    atSimSetting_t &s = gAtSetting.sim[sim];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0,1)),(\"sounder\",(0,1)),"
                           "(\"message\",(0,1)),(\"call\",(0,1)),(\"roam\",(0,1)),(\"smsfull\",(0,1))");
    case AT_CMD_READ: {
        // Cleared first, so an indicator that the slot does not fill reads as 0. The values come
        // from the get_indicator slot, not from the fields that the set form writes.
        zorv_v250_cind_t v = {};
        if (!gOps.get_indicator(&v, sim))
            return cme(cmd, kNotSupported);
        char text[64];
        atcmd::TextBuilder out(text, sizeof(text));
        out.append("+CIND: %u,%u,%u,%d,%u,%d,%u,%u", v.battchg, v.signal, v.service, v.sounder,
                 v.message, v.call, v.roam, v.smsfull);
        return reply(cmd, out);
    }
    case AT_CMD_SET:
        break;
    default:
        return cme(cmd, kNotAllowed);
    }
    if (cmd->param_count > 8)
        return cme(cmd, kBadParam);
    // The order is that of the indicators in the test text and of the limits in max. The battery
    // field is shared by all SIMs; the other seven belong to the SIM of this channel.
    uint8_t *fields[8] = {&gAtSetting.cind_battchg, &s.cind_signal, &s.cind_service, &s.cind_sounder,
                          &s.cind_message,          &s.cind_call,   &s.cind_roam,    &s.cind_smsfull};
    const uint32_t max[8] = {5, 5, 1, 1, 1, 1, 1, 1};
    uint8_t values[8];
    bool paramok = true;
    for (unsigned i = 0; i < 8; i++) {
        // The current value serves as the default, so what is left out stays as it is: +CIND=3,2
        // changes battery and signal and keeps the other six.
        values[i] = i < cmd->param_count
                        ? uint8_t(zorv_atParamDefUintInRange(cmd->params[i], *fields[i], 0, max[i], &paramok))
                        : *fields[i];
    }
    if (!paramok)
        return cme(cmd, kBadParam);
    // Written in a second pass, so a bad last parameter cannot leave the earlier ones already
    // changed.
    for (unsigned i = 0; i < 8; i++)
        *fields[i] = values[i];
    ok(cmd);
}

// The last cause with which the network or the modem refused the SIM, as a
// number, as a text (report mode 1) or with its category (the +ZCEERCATCFG
// switch).
void atCmdHandleCEER(zv_at_cmd_t *cmd)
{
    const uint8_t sim = uint8_t(simOf(cmd));
    switch (cmd->type) {
    case AT_CMD_EXE: {
        zv_nw_at_cause_t last = {};
        char cause[128] = {};
        // The buffer is passed without its size, so its 128 bytes have to hold the longest text
        // zv_nw_get_cause_str can write.
        if (zv_nw_get_at_cause(sim, &last) != 0 || zv_nw_get_cause_str(&last.cause, cause) != 0)
            return cme(cmd, kBadParam);
        const zv_nw_cause_s &c = last.cause;
        char text[256];
        // The category switch takes precedence over the report mode, which is looked at only when
        // the switch is 0.
        if (zceercatcfg != 0) {
            // The bound keeps the id inside causeTypeText; an id from ZORV_NW_CAUSE_MAX upwards
            // gets an empty category.
            const char *category = c.causeId < ZORV_NW_CAUSE_MAX ? causeTypeText[c.causeId] : "";
            snprintf(text, sizeof text, "+CEER: \"\"%s\",%d,\"%s #%d\"\"", category, int(c.causeDetail), cause,
                     int(c.causeDetail));
        } else if (last.mode == 1 && cause[0] != '\0') {
            snprintf(text, sizeof text, "+CEER: %d,\"%s\"", int(c.causeId), cause);
        } else {
            // Used for mode 0 and also for mode 1 when the cause has no text. Id 2 with detail 33
            // gives "+CEER: 2,33".
            snprintf(text, sizeof text, "+CEER: %d,%d", int(c.causeId), int(c.causeDetail));
        }
        return infoOk(cmd, text);
    }
    case AT_CMD_READ: {
        zv_nw_at_cause_t last = {};
        if (zv_nw_get_at_cause(sim, &last) != 0)
            return cme(cmd, kBadParam);
        char text[24];
        snprintf(text, sizeof text, "+CEER: %d", last.mode);
        return infoOk(cmd, text);
    }
    case AT_CMD_TEST:
        return infoOk(cmd, "+CEER: (0,1)");
    case AT_CMD_SET: {
        // The count is tested first, so params[0] is read only when exactly one parameter was
        // given.
        bool paramok = cmd->param_count == 1;
        const uint32_t mode = paramok ? zorv_atParamUint(cmd->params[0], &paramok) : 0;
        // The mode is limited to 1 before it is narrowed to a byte; otherwise 256 would turn into
        // 0 and be accepted. The new mode is set only if the earlier tests passed.
        if (!paramok || mode > 1 || zv_nw_set_at_cause_mode(sim, uint8_t(mode)) != 0)
            return cme(cmd, kBadParam);
        return ok(cmd);
    }
    default:
        return cme(cmd, kNotAllowed);
    }
}

} // extern "C"
