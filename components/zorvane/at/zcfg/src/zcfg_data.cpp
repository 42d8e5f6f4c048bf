// +ZCFG data and device sub-settings: default bearer, NAT, USB network,
// 464XLAT, RTC behaviour, SIM-detection debounce and a few bytes of the AT
// layer's own. Each hands its value to the open-API family that owns it,
// which validates it further and stores it; a refused value changes nothing.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include <stdlib.h>
#include <string.h>

#include "drv_usb.h"
#include "osi_sysnv.h"
#include "zcfg_internal.h"
#include "zorv_usbnet.h"
#include "zorv_zcfg.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_rtc.h"
#include "zv_sim.h"
#include "zv_xlat.h"

using namespace zcfg;

// The network light's SIM, on dual-SIM dual-standby models.
extern "C" uint8_t zv_led_get_sim(void) __attribute__((weak));
// Weak: when nothing defines the function its address is null, which zorvane_exec_zcfg_led_sim_cmd
// tests before calling it.
extern "C" uint32_t zv_led_set_sim(uint8_t sim) __attribute__((weak));

namespace {

// The one failure of zv_datacall_set_nat that is answered as a bad parameter; other failures count
// as a failed execution.
constexpr uint32_t kNatInvalidParam = 0x86010003;
constexpr unsigned kApnMax = 98;
constexpr unsigned kUserMax = 63;
constexpr unsigned kSubnetTextMax = 15;
constexpr size_t kClatTextSize = 1024;

// A dotted IPv4 address (four decimal octets) into network byte order.
bool dottedToAddr(const char *text, uint32_t *addr)
{
    // The octets are gathered here first, so *addr is written only when the whole text has proved
    // good.
    uint8_t bytes[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        // Each octet needs at least one digit, so "1..2.3" and an empty text are refused.
        if (*p < '0' || *p > '9')
            return false;
        unsigned v = 0, digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + unsigned(*p++ - '0');
            // At most three digits and at most 255: "256" fails by value and "0001" by length.
            // Leading zeros do not mean octal, so "010" is ten.
            if (++digits > 3 || v > 255)
                return false;
        }
        bytes[i] = uint8_t(v);
        // The dot is consumed after the first three octets only; after the fourth, p stands at
        // whatever follows, which must be the end of the text.
        if (i < 3 && *p++ != '.')
            return false;
    }
    if (*p != '\0')
        return false;
    // Copying the octets in text order gives network byte order whatever the byte order of the
    // processor.
    memcpy(addr, bytes, 4);
    return true;
}

// _ipassign_addr_aton: a quoted string or, failing that, raw text.
bool ipassignAddrAton(zv_at_param_t *param, uint32_t *addr)
{
    bool good = true;
    const char *text = zorv_atParamStr(param, &good);
    if (!good) {
        // The failed quoted read left the flag false; it is set again so that the raw read is
        // judged by itself.
        good = true;
        text = zorv_atParamRawText(param, &good);
    }
    return good && text != nullptr && dottedToAddr(text, addr);
}

void addrText(uint32_t addr, char *out, size_t size)
{
    uint8_t b[4];
    memcpy(b, &addr, 4);
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Up to 8 hexadecimal digits, with or without "0x".
bool hexWord(zv_at_param_t *param, uint32_t *value)
{
    bool good = true;
    const char *text = zorv_atParamRawText(param, &good);
    if (!good || text == nullptr)
        return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    const size_t n = strlen(text);
    // Checked after the prefix is skipped, so "0x" alone is refused. Eight digits are exactly 32
    // bits, so the shifts below lose nothing.
    if (n == 0 || n > 8)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        const int d = zorv_atParamHex2Num(uint8_t(text[i]));
        if (d < 0)
            return false;
        // Each digit moves the earlier ones up by four bits: "1F" goes from 1 to 0x1F, which is
        // 31.
        v = v << 4 | uint32_t(d);
    }
    *value = v;
    return true;
}

// Reads one optional text. An empty position leaves the field as it was, sets *emptyPosition and
// still counts as success; the caller then has to refuse any later parameter. A text must be
// within max and also leave room for its terminator in size bytes.
bool textField(atCommand_t *cmd, unsigned index, unsigned max, char *field, size_t size, bool *emptyPosition)
{
    if (zorv_atParamIsEmpty(cmd->params[index])) {
        *emptyPosition = true;
        return true;
    }
    bool good = true;
    const char *text = zorv_atParamStr(cmd->params[index], &good);
    if (!good || text == nullptr || strlen(text) > max || strlen(text) >= size)
        return false;
    strcpy(field, text);
    return true;
}

} // namespace

extern "C" {

uint8_t g_cchoFormat = 0;
uint8_t zv_pdp_retrytimes = 0;
uint8_t zorv_dtr_gsm_cfg = 0;

void zorv_read_ccho_fmt_from_nv(void)
{
    if (!readByte(ZORV_CCHO_FMT_FILE, &g_cchoFormat))
        ZV_LOG("r g_cchoFormat fail");
}

bool zorv_str2mac(const char *text, uint8_t mac[6])
{
    // The exact length makes each index below valid: the last pair is read at offsets 15 and 16.
    if (text == nullptr || strlen(text) != 17)
        return false;
    uint8_t out[6];
    for (int i = 0; i < 6; i++) {
        const char *p = text + i * 3;
        const int hi = zorv_atParamHex2Num(uint8_t(p[0])), lo = zorv_atParamHex2Num(uint8_t(p[1]));
        // The colon is checked after the first five pairs only, as the sixth ends the text.
        if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':'))
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    // The caller's array is written only after all six pairs have passed.
    memcpy(mac, out, 6);
    return true;
}

void zorvane_exec_zcfg_pdp_retrytimes_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    if (isQuery(cmd)) {
        char text[48];
        snprintf(text, sizeof text, "+ZCFG: \"pdp/retrytimes\",%d\r\n", zv_pdp_retrytimes);
        return infoOk(cmd, text);
    }
    uint32_t v;
    if (!oneValue(cmd, 0, 10, &v))
        return error(cmd);
    // Only the variable changes; no file is written here.
    zv_pdp_retrytimes = uint8_t(v);
    ok(cmd);
}

void zorvane_exec_zcfg_dftpdn_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    zv_data_call_default_pdn_cfg_s conf;
    memset(&conf, 0, sizeof conf);
    if (cmd->param_count == 1) {
        if (zv_datacall_get_default_pdn_cfg(sim, &conf) != 0) {
            // When no configuration can be read, the query still ends with OK, after an empty
            // information text.
            atCmdRespInfoText(cmd->engine, "");
            return ok(cmd);
        }
        char text[400];
        snprintf(text, sizeof text, "+ZCFG: \"dftpdn\",%d,\"%s\",%d,\"%s\",\"%s\"", conf.ip_version, conf.apn_name,
                 conf.auth_type, conf.username, conf.password);
        return infoOk(cmd, text);
    }
    if (cmd->param_count > 6)
        return cme(cmd, kBadParam);
    // The change starts from the current configuration, so trailing parameters left out keep their
    // values; if it cannot be read, they start from zero.
    if (zv_datacall_get_default_pdn_cfg(sim, &conf) != 0) {
        ZV_LOG("no ctx");
        memset(&conf, 0, sizeof conf);
    }
    bool good = true, emptyPosition = false;
    for (unsigned i = 1; i < cmd->param_count && good; i++) {
        // An empty APN as the last parameter is accepted and keeps the stored name, but an empty
        // APN followed by an authentication type is refused.
        if (emptyPosition) {
            good = false; // a value after a position left empty
            break;
        }
        switch (i) {
        case 1:
            conf.ip_version = int(zorv_atParamUintInRange(cmd->params[i], 1, 3, &good));
            if (!good)
                ZV_LOG("pdnType fail");
            break;
        case 2:
            good = textField(cmd, i, kApnMax, conf.apn_name, sizeof conf.apn_name, &emptyPosition);
            if (!good)
                ZV_LOG("apn fail");
            break;
        case 3:
            conf.auth_type = int(zorv_atParamUintInRange(cmd->params[i], 0, 2, &good));
            if (!good)
                ZV_LOG("nAuthProt fail");
            break;
        case 4:
            good = textField(cmd, i, kUserMax, conf.username, sizeof conf.username, &emptyPosition);
            if (!good)
                ZV_LOG("username fail");
            break;
        default:
            good = textField(cmd, i, kUserMax, conf.password, sizeof conf.password, &emptyPosition);
            if (!good)
                ZV_LOG("pwd fail");
            break;
        }
    }
    // The configuration is handed over once, after all parameters have passed, so a bad password
    // does not leave a new APN behind.
    if (!good || zv_datacall_set_default_pdn_cfg(sim, &conf) != 0)
        return cme(cmd, kBadParam);
    ok(cmd);
}

void zorvane_exec_zcfg_nat_cid_cmd(atCommand_t *cmd)
{
    if (isQuery(cmd)) {
        const uint32_t stored = uint32_t(gSysnvNATCfg);
        // The low byte is shown in place and the bits above it are moved up by eight: a stored
        // 0x0102 is shown as 0x10002.
        const uint32_t shown = (stored & 0xFFu) | ((stored & ~0xFFu) << 8);
        char text[40];
        snprintf(text, sizeof text, "+ZCFG: \"nat/cid\",0x%lx", (unsigned long)shown);
        return infoOk(cmd, text);
    }
    uint32_t mask;
    if (cmd->param_count != 2 || !hexWord(cmd->params[1], &mask))
        return cme(cmd, kBadParam);
    const int r = zv_datacall_set_nat(mask);
    if (r == 0)
        return ok(cmd);
    // The result is an int while the constant has its top bit set, so it is compared as unsigned.
    cme(cmd, uint32_t(r) == kNatInvalidParam ? kBadParam : kExecFailed);
}

void zorvane_exec_zcfg_nat_ipassign_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->param_count == 1) {
        // One line goes out per type as it is read, so a failure on a later type sends the error
        // after the earlier lines.
        for (int type = 0; type < ZV_NAT_ASSIGN_TYPE_MAX; type++) {
            zv_nat_assign_cfg_s cfg;
            if (zv_datacall_get_nat_assign(sim, zv_nat_assign_type_e(type), &cfg) != 0)
                return cme(cmd, kExecFailed);
            char ip[16], gw[16], dns[16], text[96];
            addrText(cfg.ip_addr, ip, sizeof ip);
            addrText(cfg.gw_addr, gw, sizeof gw);
            addrText(cfg.dns_addr, dns, sizeof dns);
            snprintf(text, sizeof text, "+ZCFG: \"nat/ipassign\",%d,%d,\"%s\",\"%s\",\"%s\"", type, cfg.mode, ip,
                     gw, dns);
            atCmdRespInfoText(cmd->engine, text);
        }
        return ok(cmd);
    }
    // The name, the type and the mode, then up to three addresses; this upper limit also keeps the
    // index into fields below 3.
    if (cmd->param_count < 3 || cmd->param_count > 6)
        return cme(cmd, kBadParam);
    bool good = true;
    const uint32_t type = zorv_atParamUintInRange(cmd->params[1], 0, 1, &good);
    const uint32_t mode = zorv_atParamUintInRange(cmd->params[2], 0, 2, &good);
    // The form without addresses is accepted for mode 0 only: "0,0" passes and "0,1" is refused.
    if (!good || (cmd->param_count == 3 && mode != 0))
        return cme(cmd, kBadParam);
    zv_nat_assign_cfg_s cfg;
    memset(&cfg, 0, sizeof cfg);
    // Addresses that are not given keep their stored values; a failed read may have written part
    // of the struct, so it is cleared again.
    if (zv_datacall_get_nat_assign(sim, zv_nat_assign_type_e(type), &cfg) != 0)
        memset(&cfg, 0, sizeof cfg);
    if (cmd->param_count > 3) {
        // Only one of the two types may be in mode 2, so the other one is looked up first. Mode 2
        // always gets here, because the three-parameter form has been refused for it above.
        if (mode == 2) {
            zv_nat_assign_cfg_s other;
            const int otherType = type == 0 ? 1 : 0;
            if (zv_datacall_get_nat_assign(sim, zv_nat_assign_type_e(otherType), &other) != 0)
                return cme(cmd, kExecFailed);
            if (other.mode == 2)
                return cme(cmd, kBadParam);
        }
        uint32_t *fields[3] = {&cfg.ip_addr, &cfg.gw_addr, &cfg.dns_addr};
        for (unsigned i = 3; i < cmd->param_count; i++) {
            if (!ipassignAddrAton(cmd->params[i], fields[i - 3]))
                return cme(cmd, kBadParam);
        }
    }
    if (cfg.gw_addr == 0 && mode != 0) {
        uint8_t b[4];
        memcpy(b, &cfg.ip_addr, 4);
        b[3] = 1;
        memcpy(&cfg.gw_addr, b, 4);
    }
    cfg.mode = uint8_t(mode);
    if (zv_datacall_set_nat_assign(sim, zv_nat_assign_type_e(type), &cfg) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void zorvane_exec_zcfg_usbnet_cmd(atCommand_t *cmd)
{
    char text[40];
    // The test form only prints its line here; this handler sends no final result for it.
    if (cmd->type == AT_CMD_TEST) {
        snprintf(text, sizeof text, "+ZCFG: \"usbnet\",(%d,%d)", 1, 3);
        atCmdRespInfoText(cmd->engine, text);
        return;
    }
    if (isQuery(cmd)) {
        int type;
        if (zv_usbnet_get_type(&type) != 0)
            return cme(cmd, kBadParam);
        snprintf(text, sizeof text, "+ZCFG: \"usbnet\",%d", type);
        return infoOk(cmd, text);
    }
    static const uint32_t kTypes[] = {1, 3};
    bool good = cmd->param_count == 2;
    // The parameter is read only when the count is right, so params[1] is not touched when it may
    // not be there. The list has a gap: 2 is refused.
    const uint32_t type = good ? zorv_atParamUintInList(cmd->params[1], kTypes, 2, &good) : 0;
    if (!good)
        return cme(cmd, kBadParam);
    if (zv_usbnet_set_type(int(type)) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void zorvane_exec_zcfg_nat_subnet_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (isQuery(cmd)) {
        for (int profile = 1; profile <= 7; profile++) {
            zv_nat_subnet_config_s cfg;
            memset(&cfg, 0, sizeof cfg);
            // A profile that cannot be read or has no address is left out, so the query ends with
            // OK even when nothing is listed.
            if (zv_datacall_get_subnet(sim, profile, &cfg) != 0 || cfg.subnet_addr[0] == '\0')
                continue;
            // Both texts are ended by force before %s reads them.
            cfg.subnet_addr[sizeof cfg.subnet_addr - 1] = '\0';
            cfg.subnet_mask[sizeof cfg.subnet_mask - 1] = '\0';
            char text[80];
            snprintf(text, sizeof text, "+ZCFG: \"nat/subnet\",%d,\"%s\",\"%s\"", profile, cfg.subnet_addr,
                     cfg.subnet_mask);
            atCmdRespInfoText(cmd->engine, text);
        }
        return ok(cmd);
    }
    bool good = true;
    if (cmd->param_count != 2 && cmd->param_count != 4)
        return cme(cmd, kBadParam);
    const uint32_t profile = zorv_atParamUintInRange(cmd->params[1], 1, 7, &good);
    if (!good)
        return cme(cmd, kBadParam);
    // The profile number alone passes a null configuration for that profile instead of a new one.
    if (cmd->param_count == 2) {
        if (zv_datacall_set_subnet(sim, int(profile), nullptr) != 0)
            return cme(cmd, kExecFailed);
        return ok(cmd);
    }
    const char *addr = zorv_atParamStr(cmd->params[2], &good);
    const char *mask = zorv_atParamStr(cmd->params[3], &good);
    if (!good || addr == nullptr || mask == nullptr || strlen(addr) < 1 || strlen(addr) > kSubnetTextMax ||
        strlen(mask) < 1 || strlen(mask) > kSubnetTextMax)
        return cme(cmd, kBadParam);
    zv_nat_subnet_config_s cfg;
    memset(&cfg, 0, sizeof cfg);
    strcpy(cfg.subnet_addr, addr);
    strcpy(cfg.subnet_mask, mask);
    if (zv_datacall_set_subnet(sim, int(profile), &cfg) != 0)
        return cme(cmd, kBadParam);
    ok(cmd);
}

void zorvane_exec_zcfg_usbnetmac_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kUnsupportedForm);
    if (isQuery(cmd)) {
        char text[48];
        const uint8_t *m = g_ecmHostMac;
        snprintf(text, sizeof text, "+ZCFG: \"usbnetmac\",%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3],
                 m[4], m[5]);
        return infoOk(cmd, text);
    }
    if (cmd->param_count != 2)
        return cme(cmd, kBadParam);
    bool good = true;
    const char *text = zorv_atParamStr(cmd->params[1], &good);
    // The address is accepted without quotes too; the flag is set again before the second attempt.
    if (!good) {
        good = true;
        text = zorv_atParamRawText(cmd->params[1], &good);
    }
    uint8_t mac[6];
    if (!good || !zorv_str2mac(text, mac))
        return cme(cmd, kBadParam);
    if (zv_usbnet_set_mac(mac) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void zorvane_exec_zcfg_led_sim_cmd(atCommand_t *cmd)
{
    // This has to come before the query and the change, since both call the weak functions, and
    // calling a null address would crash. All three conditions must hold: the dual-SIM feature
    // value 2 and both functions present.
    if (zv_model_feature_ctx.dsim_feature != 2 || zv_led_get_sim == nullptr || zv_led_set_sim == nullptr)
        return cme(cmd, kNoFeature);
    if (cmd->param_count > 2)
        return error(cmd);
    if (isQuery(cmd)) {
        char text[32];
        snprintf(text, sizeof text, "+ZCFG: \"led/sim\",%d", zv_led_get_sim());
        return infoOk(cmd, text);
    }
    uint32_t v;
    if (!oneValue(cmd, 0, 1, &v))
        return error(cmd);
    // Choosing the SIM already in use is answered with OK without calling the setter.
    if (v != zv_led_get_sim())
        zv_led_set_sim(uint8_t(v));
    ok(cmd);
}

void zorvane_exec_rtc_cfg_cmd(atCommand_t *cmd)
{
    // The name and up to four values; the upper limit keeps the index i - 1 within the four
    // entries of fields.
    if (cmd->param_count < 1 || cmd->param_count > 5)
        return error(cmd);
    zv_rtc_cfg_t cfg;
    // Starting from the current settings lets a short command change only the first ones: with two
    // values given, nwt_cfg and tz_cfg stay as they are.
    zv_rtc_get_cfg(&cfg);
    if (isQuery(cmd)) {
        char text[48];
        snprintf(text, sizeof text, "+ZCFG: \"rtc/cfg\",%d,%d,%d,%d", cfg.nv_cfg, cfg.rtc_cfg, cfg.nwt_cfg,
                 cfg.tz_cfg);
        return infoOk(cmd, text);
    }
    uint8_t *fields[4] = {&cfg.nv_cfg, &cfg.rtc_cfg, &cfg.nwt_cfg, &cfg.tz_cfg};
    for (unsigned i = 1; i < cmd->param_count; i++) {
        bool good = true;
        // This range only makes sure that the value fits a byte; zv_rtc_set_cfg decides which
        // values are valid, and its invalid-parameter result becomes a bad parameter below.
        const uint32_t v = zorv_atParamUintInRange(cmd->params[i], 0, 255, &good);
        if (!good)
            return cme(cmd, kBadParam);
        *fields[i - 1] = uint8_t(v);
    }
    const uint32_t r = zv_rtc_set_cfg(&cfg);
    if (r == ZV_RTC_INVALID_PARAM_ERR)
        return cme(cmd, kBadParam);
    if (r != 0)
        return error(cmd);
    ok(cmd);
}

void zorvane_exec_dtr_cfg_cmd(atCommand_t *cmd)
{
    if (cmd->param_count == 1) {
        char text[32];
        snprintf(text, sizeof text, "+ZCFG: \"%s\",%d", "dtr/gsm", zorv_dtr_gsm_cfg);
        return infoOk(cmd, text);
    }
    uint32_t v;
    if (!oneValue(cmd, 0, 1, &v))
        return error(cmd);
    // The new value is held in memory only; nothing is stored here.
    zorv_dtr_gsm_cfg = uint8_t(v);
    ok(cmd);
}

void zorvane_exec_sim_det_debounce_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return error(cmd);
    if (isQuery(cmd)) {
        zv_sim_hotplug_debounce_cfg_s cfg;
        if (zv_sim_get_debounce_cfg(&cfg) != 0)
            return error(cmd);
        char text[64];
        snprintf(text, sizeof text, "+ZCFG: \"sim/det/debounce\",%lu,%lu", (unsigned long)cfg.count,
                 (unsigned long)cfg.interval);
        return infoOk(cmd, text);
    }
    // Both values have to be given together, so there is no stored configuration to read and merge
    // first.
    if (cmd->param_count != 3)
        return cme(cmd, kBadParam);
    bool good = true;
    zv_sim_hotplug_debounce_cfg_s cfg;
    cfg.count = zorv_atParamUintInRange(cmd->params[1], 0, 255, &good);
    cfg.interval = zorv_atParamUintInRange(cmd->params[2], 0, 65535, &good);
    // One check covers both values, and nothing has been handed over before it.
    if (!good)
        return cme(cmd, kBadParam);
    if (zv_sim_set_debounce_cfg(&cfg) != 0)
        return error(cmd);
    ok(cmd);
}

void zorvane_exec_zcfg_ccho_fmt_cmd(atCommand_t *cmd)
{
    if (cmd->param_count > 2)
        return error(cmd);
    // The same variable and file are used by zorv_read_ccho_fmt_from_nv, so the path must stay the
    // same in both places for a stored format to be loaded again.
    byteRow(cmd, {"ccho/fmt", &g_cchoFormat, ZORV_CCHO_FMT_FILE, false, kExecFailed});
}

void zorvane_exec_zcfg_clat_cmd(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return error(cmd);
    if (cmd->param_count == 1) {
        // The text may take 1024 bytes, so it is put on the heap rather than the stack; each way
        // out after this point has to free it.
        char *text = static_cast<char *>(malloc(kClatTextSize));
        if (text == nullptr)
            return error(cmd);
        if (zv_xlat_get_allparam_string(text, int(kClatTextSize)) != 0) {
            free(text);
            return error(cmd);
        }
        // Makes sure the text ends within the buffer before it is printed.
        text[kClatTextSize - 1] = '\0';
        atCmdRespInfoText(cmd->engine, text);
        free(text);
        return ok(cmd);
    }
    // Either the name and the first option alone, or the name and all eleven options; nothing in
    // between is accepted.
    if (cmd->param_count != 2 && cmd->param_count != 12)
        return cme(cmd, kBadParam);
    // (option, allowed values; none: a text) in the order they are applied.
    struct Step {
        int option;
        uint32_t values[7];
        unsigned count;
        uint32_t max; // a range 0..max when `count` is 0 and this is not 0
    };
    // The rows follow the order of the command's parameters, which is not the order of the option
    // numbers: the third value goes to option 10 and the fifth to option 9. Moving a row changes
    // which parameter feeds which option.
    static const Step kSteps[] = {
        {0, {}, 0, 1},  {1, {}, 0, 1},  {10, {}, 0, 0}, {2, {0, 32, 40, 48, 56, 64, 96}, 7, 0}, {9, {}, 0, 0},
        {3, {}, 0, 1},  {4, {0, 1, 2, 4, 8}, 5, 0},     {5, {}, 0, 1}, {6, {}, 0, 1}, {7, {}, 0, 2},
        {8, {}, 0, 2},
    };
    // The short form runs the first row only, which is option 0 with the range 0 to 1.
    const unsigned steps = cmd->param_count == 2 ? 1 : 11;
    for (unsigned i = 0; i < steps; i++) {
        const Step &s = kSteps[i];
        zv_at_param_t *param = cmd->params[i + 1];
        bool good = true;
        uint32_t r;
        // A row with neither a list nor a range is a text; it is passed with its length, not
        // counting the terminator.
        if (s.count == 0 && s.max == 0) {
            const char *text = zorv_atParamStr(param, &good);
            if (!good || text == nullptr)
                return error(cmd);
            r = zv_xlat_setopt(1, s.option, text, int(strlen(text)));
        } else {
            // A list wins over a range: option 2 takes 64 but not 63, while option 7 takes
            // anything from 0 to 2.
            const uint32_t v = s.count != 0 ? zorv_atParamUintInList(param, s.values, s.count, &good)
                                            : zorv_atParamUintInRange(param, 0, s.max, &good);
            if (!good)
                return error(cmd);
            // The 4 is the size of v in bytes and has to change if its type does.
            r = zv_xlat_setopt(1, s.option, &v, 4);
        }
        if (r != 0)
            return error(cmd);
    }
    ok(cmd);
}

} // extern "C"
