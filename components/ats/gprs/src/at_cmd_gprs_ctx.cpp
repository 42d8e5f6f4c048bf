// Packet-data contexts from the command line: +CGDCONT, +CGAUTH, +CGDEL and
// +CGPADDR. Each context lives in the modem, in the stored copy of the AT
// settings (saved; the store keeps the password protected on flash) and in
// the run-time copy; the modem is written first, so a refusal changes
// nothing. Credentials are never shown nor traced.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "at_cfg.h"
#include "at_gprs_common.h"
#include "osi_api.h"
#include "vfs.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zv_datacall.h"
#include "zv_nw.h"

namespace {

using namespace atgprs;

constexpr size_t kApnMax = 99;
constexpr size_t kCredMax = 64;
// An IPv4 text, a comma and an IPv6 text in eight groups.
constexpr size_t kAddressTextSize = 56;

struct TypeText {
    uint8_t value;
    const char *text;
};
constexpr TypeText kPdpTypes[] = {{1, "IP"}, {2, "IPV6"}, {3, "IPV4V6"}, {6, "PPP"}, {5, "Non-IP"}};

const char *typeText(uint8_t v)
{
    for (const TypeText &t : kPdpTypes)
        if (t.value == v)
            return t.text;
    return "IP";
}

bool typeValue(const char *text, uint8_t *v)
{
    for (const TypeText &t : kPdpTypes) {
        if (strcasecmp(t.text, text) == 0) {
            *v = t.value;
            return true;
        }
    }
    return false;
}

bool apnOk(const char *apn)
{
    if (strlen(apn) > kApnMax)
        return false;
    for (const char *c = apn; *c != 0; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '-' || *c == '.' || *c == '@';
        if (!ok)
            return false;
    }
    return true;
}

bool definedInModem(uint8_t sim, uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 *ctx)
{
    const bool ok = CFW_GprsGetPdpCxtV2(cid, ctx, CFW_SIM_ID(sim)) == 0;
    return ok;
}

void wipe(CFW_GPRS_PDPCONT_INFO_V2 *ctx) { memset(ctx, 0, sizeof *ctx); }

// The two +CGDCONT values only this processor keeps, per SIM and cid.
struct CgdcontFile {
    uint8_t bytes[AT_CGDCONT_FILE_SIZE];
    bool read; // false: missing or unreadable, counted as all zero
};

void cgdcontFileRead(CgdcontFile *f)
{
    memset(f->bytes, 0, sizeof f->bytes);
    f->read = vfs_sfile_read(AT_CGDCONT_FILE, f->bytes, sizeof f->bytes) == ssize_t(sizeof f->bytes);
    if (!f->read)
        memset(f->bytes, 0, sizeof f->bytes);
}

uint8_t *cgdcontPair(CgdcontFile *f, uint8_t sim, uint8_t cid) { return f->bytes + sim * 16 + cid * 2; }

// A failed write does not fail the command: the modem and the settings
// already hold the definition.
void cgdcontFileStore(CgdcontFile *f, uint8_t sim, uint8_t cid, uint8_t alloc, uint8_t emergency)
{
    uint8_t *pair = cgdcontPair(f, sim, cid);
    if (pair[0] == alloc && pair[1] == emergency)
        return;
    pair[0] = alloc;
    pair[1] = emergency;
    if (vfs_sfile_write(AT_CGDCONT_FILE, f->bytes, sizeof f->bytes) != ssize_t(sizeof f->bytes))
        OSI_LOGI("write cgdcont fail");
}

// Strict dotted decimal: `count` parts 0..255, nothing else.
bool parseDottedBytes(const char *text, uint8_t *out, unsigned count)
{
    const char *p = text;
    for (unsigned part = 0; part < count; part++) {
        unsigned v = 0, digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + unsigned(*p++ - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255 || *p != (part + 1 < count ? '.' : 0))
            return false;
        out[part] = uint8_t(v);
        if (part + 1 < count)
            p++;
    }
    return true;
}

// IPv6 in the colon form: eight groups of 1..4 hex digits, or fewer with one
// "::" standing for the zero groups left out, the last 32 bits optionally in
// dotted IPv4. No zone, no brackets, nothing after the address.
bool parseIpv6Colon(const char *text, uint8_t *out)
{
    uint16_t head[8], tail[8];
    unsigned nHead = 0, nTail = 0;
    bool gap = false;
    const char *p = text;
    if (p[0] == ':') {
        if (p[1] != ':')
            return false;
        gap = true;
        p += 2;
    }
    auto add = [&](uint16_t group) {
        if (nHead + nTail >= 8)
            return false;
        (gap ? tail[nTail++] : head[nHead++]) = group;
        return true;
    };
    while (*p != 0) {
        const char *end = p;
        unsigned v = 0;
        while (hexDigit(*end) >= 0 && end - p <= 4)
            v = v << 4 | unsigned(hexDigit(*end++));
        if (*end == '.') { // the IPv4 tail ends the address
            uint8_t v4[4];
            if (!parseDottedBytes(p, v4, 4) || !add(uint16_t(v4[0] << 8 | v4[1])) || !add(uint16_t(v4[2] << 8 | v4[3])))
                return false;
            break;
        }
        if (end == p || end - p > 4 || !add(uint16_t(v)))
            return false;
        p = end;
        if (*p == 0)
            break;
        if (*p++ != ':' || *p == 0)
            return false;
        if (*p == ':') {
            if (gap)
                return false;
            gap = true;
            p++;
        }
    }
    const unsigned groups = nHead + nTail;
    if (gap ? groups > 7 : groups != 8)
        return false;
    uint16_t all[8] = {};
    for (unsigned i = 0; i < nHead; i++)
        all[i] = head[i];
    for (unsigned i = 0; i < nTail; i++)
        all[8 - nTail + i] = tail[i];
    for (unsigned i = 0; i < 8; i++) {
        out[2 * i] = uint8_t(all[i] >> 8);
        out[2 * i + 1] = uint8_t(all[i]);
    }
    return true;
}

// An IPv6 address as a host may type it: the colon form, or the dotted form
// of 16 decimal bytes that 27.007 gives for <PDP_addr>. A bare number is no
// address of either form.
bool parseIpv6(const char *text, uint8_t *out)
{
    return strchr(text, ':') != nullptr ? parseIpv6Colon(text, out) : parseDottedBytes(text, out, 16);
}

// The requested address into the context record's layout: IPv4 in bytes
// 0..3 (size 4), IPv6 in bytes 4..19 (size 16). Only "IP" takes an IPv4 and
// only "IPV6" an IPv6 address; the others take theirs from the network.
bool parseAddress(uint8_t type, const char *text, uint8_t *addr, uint8_t *size)
{
    *size = 0;
    if (text[0] == 0)
        return true;
    if (type == 1 && parseDottedBytes(text, addr, 4)) {
        *size = 4;
        return true;
    }
    if (type == 2 && parseIpv6(text, addr + 4)) {
        *size = 16;
        return true;
    }
    return false;
}

// The default requested QoS a newly defined context gets.
// Forgets a context everywhere on this processor: definition and
// credentials. False when the settings file kept the old definition.
bool forgetStored(uint8_t sim, uint8_t cid)
{
    AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][cid];
    memset(&s, 0, sizeof s);
    const bool stored = atCfgAutoSave();
    memset(&gAtGprsRuntime[sim][cid], 0, sizeof gAtGprsRuntime[sim][cid]);
    zv_datacall_user_apn_clear(sim, cid);
    zv_datacall_pdp_context_forget(sim, cid); // what the open API stored for the profile
    return stored;
}

// Profile 1's attach bearer follows cid 1; an undefined cid 1 leaves an
// empty one (no credentials).
bool resetDefaultPdn(uint8_t sim)
{
    zv_data_call_default_pdn_cfg_s pdn = {};
    pdn.ip_version = 1;
    return zv_datacall_set_default_pdn_cfg(sim, &pdn) == 0;
}

void undefine(atCommand_t *cmd, uint8_t sim, uint8_t cid, CgdcontFile *file)
{
    CFW_GPRS_QOS qos = {};
    CFW_GprsSetReqQos(cid, &qos, CFW_SIM_ID(sim));
    CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
    if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // Every step runs; a settings file that kept the context is reported.
    const bool stored = forgetStored(sim, cid);
    CFW_GprsRemovePdpCxt(cid, CFW_SIM_ID(sim));
    if (cid == 1 && !resetDefaultPdn(sim))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    cgdcontFileStore(file, sim, cid, 0, 0);
    if (!stored)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void cgdcontSet(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    CgdcontFile file;
    cgdcontFileRead(&file);
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 8;
    const uint8_t cid = uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok));
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (activeState(sim, cid) == 1)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    if (cmd->param_count == 1)
        return undefine(cmd, sim, cid, &file);
    uint8_t type = 1;
    const char *typeStr = zorv_atParamDefStr(cmd->params[1], "IP", &ok);
    if (!ok || !typeValue(typeStr, &type))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (type == 2 && zv_datacall_nat_enabled(sim, cid)) {
        OSI_LOGI("ipv6 not allowed in NAT");
        return atCmdRespCmeError(cmd->engine, kBadParam);
    }
    if (type == 6)
        type = 1; // PPP runs over an IPv4 context
    const char *apn = cmd->param_count > 2 ? zorv_atParamDefStr(cmd->params[2], "", &ok) : "";
    const char *addrStr = cmd->param_count > 3 ? zorv_atParamDefStr(cmd->params[3], "", &ok) : "";
    const uint8_t dComp = cmd->param_count > 4 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[4], 0, 0, 3, &ok)) : 0;
    const uint8_t hComp = cmd->param_count > 5 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[5], 0, 0, 4, &ok)) : 0;
    const uint8_t alloc = cmd->param_count > 6 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[6], 0, 0, 1, &ok)) : 0;
    const uint8_t emergency =
        cmd->param_count > 7 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[7], 0, 0, 1, &ok)) : 0;
    if (!ok || !apnOk(apn))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
    if (!parseAddress(type, addrStr, ctx.pPdpAddr, &ctx.nPdpAddrSize))
        return atCmdRespCmeError(cmd->engine, kBadParam);

    // A redefinition keeps the credentials +CGAUTH gave the context.
    const AT_Gprs_CidInfo &stored = gAtSetting.g_staAtGprsCidInfo[sim][cid];
    ctx.nPdpType = ctx.PdnType = type;
    ctx.nDComp = dComp;
    ctx.nHComp = hComp;
    ctx.nApnSize = uint8_t(strlen(apn));
    memcpy(ctx.pApn, apn, ctx.nApnSize);
    ctx.nAuthProt = stored.nAuthProt;
    ctx.nApnUserSize = stored.nUsernameSize;
    memcpy(ctx.pApnUser, stored.uaUsername, stored.nUsernameSize);
    ctx.nApnPwdSize = stored.nPasswordSize;
    memcpy(ctx.pApnPwd, stored.uaPassword, stored.nPasswordSize);
    CFW_GPRS_QOS qos;
    defaultQos(&qos);
    CFW_GprsSetReqQos(cid, &qos, CFW_SIM_ID(sim));
    const bool taken = CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) == 0;
    wipe(&ctx);
    if (!taken)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    gAtGprsRuntime[sim][cid].uCid = cid;
    gAtGprsRuntime[sim][cid].uPCid = 0;
    gAtGprsRuntime[sim][cid].nPdpType = type;
    gAtGprsRuntime[sim][cid].nDComp = dComp;
    gAtGprsRuntime[sim][cid].nHComp = hComp;

    AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][cid];
    s.uCid = cid;
    s.nPdpType = type;
    s.nDComp = dComp;
    s.nHComp = hComp;
    memset(s.pApn, 0, sizeof s.pApn);
    s.nApnSize = uint8_t(strlen(apn));
    memcpy(s.pApn, apn, s.nApnSize);
    memset(s.pPdpAddr, 0, sizeof s.pPdpAddr);
    uint8_t addr[21] = {};
    parseAddress(type, addrStr, addr, &s.nPdpAddrSize);
    memcpy(s.pPdpAddr, addr, sizeof addr);
    cgdcontFileStore(&file, sim, cid, alloc, emergency);
    // The modem holds the context now; the rest follows it, and a settings
    // file that did not take it is reported once everything ran.
    const bool saved = atCfgAutoSave();

    if (cid == 1) {
        zv_data_call_default_pdn_cfg_s pdn = {};
        zv_datacall_get_default_pdn_cfg(sim, &pdn);
        pdn.ip_version = type <= 3 ? type : 1;
        memset(pdn.apn_name, 0, sizeof pdn.apn_name);
        memcpy(pdn.apn_name, apn, strlen(apn));
        const bool pdnOk = zv_datacall_set_default_pdn_cfg(sim, &pdn) == 0;
        memset(&pdn, 0, sizeof pdn);
        if (!pdnOk)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    uint8_t typed[kApnMax] = {};
    memcpy(typed, apn, strlen(apn));
    zv_datacall_user_apn_save(sim, cid, typed);
    if (!saved)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void cgdcontRead(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    CgdcontFile file;
    cgdcontFileRead(&file);
    for (uint8_t cid = 1; cid <= kCids; cid++) {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        if (!definedInModem(sim, cid, &ctx))
            continue;
        char apn[kApnMax + 1] = {};
        zv_datacall_user_apn_read(sim, cid, reinterpret_cast<uint8_t *>(apn));
        const AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][cid];
        // While the context is down the address it asks for is its setting;
        // once up, the address the network granted.
        char addr[kAddressTextSize];
        if (activeState(sim, cid) == 1 || !atGprsRequestedAddressText(s.pPdpAddr, s.nPdpAddrSize, addr, sizeof addr))
            zorv_pdpAddressToStr(sim, cid, &ctx, addr);
        char line[200];
        int n = snprintf(line, sizeof line, "+CGDCONT: %d,\"%s\",\"%s\",\"%s\",%d,%d", cid, typeText(ctx.nPdpType),
                         apn, addr, s.nDComp, s.nHComp);
        if (file.read)
            snprintf(line + n, sizeof line - size_t(n), ",%d,%d", cgdcontPair(&file, sim, cid)[0],
                     cgdcontPair(&file, sim, cid)[1]);
        wipe(&ctx);
        atCmdRespInfoText(cmd->engine, line);
    }
    atCmdRespOK(cmd->engine);
}

void cgauthSet(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    bool ok = cmd->param_count >= 2 && cmd->param_count <= 4;
    const uint8_t cid = uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok));
    const uint8_t prot = uint8_t(zorv_atParamUintInRange(cmd->params[1], 0, 2, &ok));
    const char *user = cmd->param_count > 2 ? zorv_atParamDefStr(cmd->params[2], "", &ok) : "";
    const char *pwd = cmd->param_count > 3 ? zorv_atParamDefStr(cmd->params[3], "", &ok) : "";
    if (!ok || gAtSetting.g_staAtGprsCidInfo[sim][cid].uCid == 0 || strlen(user) > kCredMax || strlen(pwd) > kCredMax)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // The rest of the context comes from the modem; when it cannot be read
    // nothing is written (an all-zero context would lose the APN).
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!definedInModem(sim, cid, &ctx))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    ctx.nAuthProt = prot;
    memset(ctx.pApnUser, 0, sizeof ctx.pApnUser);
    memset(ctx.pApnPwd, 0, sizeof ctx.pApnPwd);
    ctx.nApnUserSize = uint8_t(strlen(user));
    memcpy(ctx.pApnUser, user, ctx.nApnUserSize);
    ctx.nApnPwdSize = uint8_t(strlen(pwd));
    memcpy(ctx.pApnPwd, pwd, ctx.nApnPwdSize);
    const bool taken = CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) == 0;
    wipe(&ctx);
    if (!taken)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    gAtGprsRuntime[sim][cid].uCid = cid;
    AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][cid];
    s.nAuthProt = prot;
    memset(s.uaUsername, 0, sizeof s.uaUsername);
    memset(s.uaPassword, 0, sizeof s.uaPassword);
    s.nUsernameSize = uint8_t(strlen(user));
    memcpy(s.uaUsername, user, s.nUsernameSize);
    s.nPasswordSize = uint8_t(strlen(pwd));
    memcpy(s.uaPassword, pwd, s.nPasswordSize);
    const bool stored = atCfgAutoSave();
    if (cid == 1) {
        zv_data_call_default_pdn_cfg_s pdn = {};
        zv_datacall_get_default_pdn_cfg(sim, &pdn);
        if (pdn.ip_version == 0)
            pdn.ip_version = 1;
        pdn.auth_type = prot;
        memset(pdn.username, 0, sizeof pdn.username);
        memset(pdn.password, 0, sizeof pdn.password);
        memcpy(pdn.username, user, strlen(user));
        memcpy(pdn.password, pwd, strlen(pwd));
        const bool pdnOk = zv_datacall_set_default_pdn_cfg(sim, &pdn) == 0;
        memset(&pdn, 0, sizeof pdn);
        if (!pdnOk)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    if (!stored)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

// The password is never shown: the read form gives the protocol and the
// user name only (an empty string stands where the password would be).
void cgauthRead(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    for (uint8_t cid = 1; cid <= kCids; cid++) {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        if (!definedInModem(sim, cid, &ctx))
            continue;
        char user[kCredMax + 1] = {};
        memcpy(user, ctx.pApnUser, ctx.nApnUserSize < kCredMax ? ctx.nApnUserSize : kCredMax);
        char line[120];
        snprintf(line, sizeof line, "+CGAUTH: %d,%d,\"%s\",\"\"", cid, ctx.nAuthProt, user);
        wipe(&ctx);
        atCmdRespInfoText(cmd->engine, line);
    }
    atCmdRespOK(cmd->engine);
}

// Deletes an inactive defined context; false when nothing was deleted.
// `*saved` turns false when the settings file kept the context.
bool deleteContext(uint8_t sim, uint8_t cid, bool *saved)
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!definedInModem(sim, cid, &ctx))
        return false;
    wipe(&ctx);
    CFW_EQOS eqos = {};
    CFW_GprsSetCtxEQos(cid, &eqos, sim);
    CFW_GPRS_QOS qos = {};
    CFW_GprsSetReqQosUmts(cid, &qos, CFW_SIM_ID(sim));
    // Credentials leave the modem too before the context is removed.
    CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim));
    if (!forgetStored(sim, cid))
        *saved = false;
    CFW_GprsRemovePdpCxt(cid, CFW_SIM_ID(sim));
    CFW_GprsSetMinQos(cid, &qos, CFW_SIM_ID(sim));
    CFW_GprsSetReqQos(cid, &qos, CFW_SIM_ID(sim));
    if (cid == 1)
        resetDefaultPdn(sim);
    return true;
}

// The contexts the modem deleted; the store's error, not OK, when the
// settings file kept any of them (they would come back at the next start).
void replyDeleted(atCommand_t *cmd, const char *line, bool saved)
{
    if (saved)
        return reply(cmd, line);
    atCmdRespInfoText(cmd->engine, line);
    atCmdRespCmeError(cmd->engine, kExecFailed);
}

} // namespace

atGprsRuntimeCid_t gAtGprsRuntime[2][8];

extern "C" {

uint8_t AT_GprsGetActivePdpCount(uint8_t nSim)
{
    if (nSim > 1)
        return 0;
    uint8_t count = 0;
    for (uint8_t cid = 1; cid <= 7; cid++)
        if (gAtGprsRuntime[nSim][cid].uCid != 0 && atgprs::activeState(nSim, cid) == 1)
            count++;
    return count;
}

bool atGprsRequestedAddressText(const uint8_t *addr, uint8_t size, char *out, unsigned outSize)
{
    if (size == 4) {
        snprintf(out, outSize, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
        return true;
    }
    if (size == 16) {
        const uint8_t *a = addr + 4;
        snprintf(out, outSize, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
                 a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
        return true;
    }
    return false;
}

void atCmdHandleCGDCONT(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return cgdcontSet(cmd);
    case AT_CMD_READ:
        return cgdcontRead(cmd);
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+CGDCONT: (1-7),\"IP\",,,(0-3),(0-4),(0,1),(0,1)");
        atCmdRespInfoText(cmd->engine, "+CGDCONT: (1-7),\"PPP\",,,(0-3),(0-4),(0,1),(0,1)");
        atCmdRespInfoText(cmd->engine, "+CGDCONT: (1-7),\"IPV6\",,,(0-3),(0-4),(0,1),(0,1)");
        atCmdRespInfoText(cmd->engine, "+CGDCONT: (1-7),\"IPV4V6\",,,(0-3),(0-4),(0,1),(0,1)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespOK(cmd->engine);
    }
}

void atCmdHandleCGAUTH(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return cgauthSet(cmd);
    case AT_CMD_READ:
        return cgauthRead(cmd);
    case AT_CMD_TEST:
        return reply(cmd, "+CGAUTH: (1..7),(0..2),(0..64),(0..64)");
    default:
        return atCmdRespCmeError(cmd->engine, 49);
    }
}

void atCmdHandleCGDEL(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    char line[48];
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 1;
        const uint8_t cid = uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok));
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (activeState(sim, cid) != 0)
            return atCmdRespCmeError(cmd->engine, kNotAllowed);
        bool saved = true;
        if (!deleteContext(sim, cid, &saved))
            return atCmdRespOK(cmd->engine);
        snprintf(line, sizeof line, "+CGDEL: %d", cid);
        return replyDeleted(cmd, line, saved);
    }
    case AT_CMD_EXE: {
        int n = snprintf(line, sizeof line, "+CGDEL: ");
        bool any = false, saved = true;
        for (uint8_t cid = 1; cid <= kCids; cid++) {
            if (activeState(sim, cid) != 0 || !deleteContext(sim, cid, &saved))
                continue;
            n += snprintf(line + n, sizeof line - size_t(n), "%s%d", any ? "," : "", cid);
            any = true;
        }
        if (!any)
            return atCmdRespOK(cmd->engine);
        return replyDeleted(cmd, line, saved);
    }
    case AT_CMD_TEST:
        return reply(cmd, "+CGDEL: (1-7)");
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

void atCmdHandleCGPADDR(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->type == AT_CMD_READ)
        return atCmdRespCmeError(cmd->engine, 49);
    if (cmd->type == AT_CMD_TEST) {
        char line[48];
        int n = snprintf(line, sizeof line, "+CGPADDR: (");
        bool any = false;
        for (uint8_t cid = 1; cid <= kCids; cid++) {
            if (gAtGprsRuntime[sim][cid].uCid == 0)
                continue;
            n += snprintf(line + n, sizeof line - size_t(n), "%s%d", any ? "," : "", cid);
            any = true;
        }
        snprintf(line + n, sizeof line - size_t(n), ")");
        return reply(cmd, line);
    }
    uint8_t cids[kCids];
    unsigned count = 0;
    bool ok = cmd->param_count <= kCids;
    for (unsigned i = 0; ok && i < cmd->param_count; i++)
        cids[count++] = uint8_t(zorv_atParamUintInRange(cmd->params[i], 1, kCids, &ok));
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (count == 0)
        for (uint8_t cid = 1; cid <= kCids; cid++)
            cids[count++] = cid;
    for (unsigned i = 0; i < count; i++) {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        if (!definedInModem(sim, cids[i], &ctx))
            continue;
        char addr[kAddressTextSize], line[80];
        zorv_pdpAddressToStr(sim, cids[i], &ctx, addr);
        wipe(&ctx);
        snprintf(line, sizeof line, "+CGPADDR: %d,\"%s\"", cids[i], addr);
        atCmdRespInfoText(cmd->engine, line);
    }
    atCmdRespOK(cmd->engine);
}

} // extern "C"
