// The per-profile settings of data calls: what applications write for
// profiles 2..7 (in the modem and in "pdp_context_cfg.nv"), the settings a
// start would use, the PPP server's backup, authentication changes that keep
// the modem, the default PDN and the AT settings in step, the saved
// automatic-authentication flags, and a context's DNS servers. Passwords go
// to flash sealed like the AT settings' and are never traced.
#include <stdarg.h>
#include <string.h>

#include "at_cfg.h"
#include "at_cfg_pb.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "netif_ps.h"
#include "vfs.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_open_internal.h"

namespace zvdc {
void lockSettings();
void unlockSettings();
void autoAuthFlags(bool out[2][7]);
void setAutoAuthFlags(const bool in[2][7]);
} // namespace zvdc

namespace {

constexpr unsigned kSims = 2;
constexpr int kProfiles = 7;
constexpr size_t kApnMax = 99;
constexpr size_t kCredMax = 64;
constexpr uint8_t kStackRatLte = 4;
// The modem's answer to a read of a valid cid with no context defined (its
// "invalid parameter"); any other failure says nothing of the context.
constexpr uint32_t kCfwErrNoContext = 0x10000003u;
constexpr size_t kDnsEntry = 21; // IPv4 in bytes 0..3, IPv6 in 4..19

// One record of "pdp_context_cfg.nv" (240 bytes, little-endian). The
// password's 64 bytes are sealed; its last byte and the padding carry the
// mark of a sealed record (an older file holds it in the clear).
struct FileRecord {
    int32_t ip_version;
    char apn_name[100];
    char username[65];
    uint8_t password[65];
    uint8_t sealMark[2];
    int32_t auth_type;
};
static_assert(sizeof(FileRecord) == 240, "pdp_context_cfg.nv record is 240 bytes");
static_assert(sizeof(zv_data_call_conf_s) == 240, "profile settings record is 240 bytes");
constexpr uint8_t kMark[3] = {'Z', 'P', 'C'};
constexpr uint32_t kSealSlot = 0x50440000u; // "PD" | profile: this file's keystreams only

zv_data_call_conf_s gTable[kProfiles]; // pdp_context_tbl: record i is profile i+1

struct Backup {
    uint8_t nSim, nCid;
    zv_data_call_conf_s backup;
};
Backup gBackup; // zorv_datacall_conf: one for the system

bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }
bool validPair(uint8_t sim, int p) { return validSim(sim) && p >= 1 && p <= kProfiles; }

size_t boundedLen(const char *s, size_t max)
{
    size_t n = 0;
    while (s != nullptr && n <= max && s[n] != 0)
        n++;
    return n;
}

template <size_t N>
void copyText(char (&dst)[N], const void *src, size_t n)
{
    memset(dst, 0, N);
    memcpy(dst, src, n < N - 1 ? n : N - 1);
}

void defaults(zv_data_call_conf_s *t)
{
    memset(t, 0, sizeof(zv_data_call_conf_s) * kProfiles);
    for (int i = 0; i < kProfiles; i++)
        t[i].ip_version = 1;
}

void sealRecord(const zv_data_call_conf_s &in, int profile, FileRecord *out)
{
    memset(out, 0, sizeof *out);
    out->ip_version = in.ip_version;
    memcpy(out->apn_name, in.apn_name, sizeof out->apn_name);
    memcpy(out->username, in.username, sizeof out->username);
    out->auth_type = in.auth_type;
    uint8_t plain[AT_CFG_PASSWORD_SIZE] = {}, sealed[AT_CFG_PASSWORD_SEALED_SIZE];
    memcpy(plain, in.password, boundedLen(in.password, kCredMax));
    atCfgPasswordSeal(plain, kSealSlot | uint32_t(profile), sealed);
    memcpy(out->password, sealed + 4, AT_CFG_PASSWORD_SIZE);
    out->password[64] = kMark[0];
    out->sealMark[0] = kMark[1];
    out->sealMark[1] = kMark[2];
    memset(plain, 0, sizeof plain);
}

void openRecord(const FileRecord &in, int profile, zv_data_call_conf_s *out)
{
    memset(out, 0, sizeof *out);
    out->ip_version = in.ip_version;
    copyText(out->apn_name, in.apn_name, sizeof in.apn_name);
    copyText(out->username, in.username, sizeof in.username);
    out->auth_type = in.auth_type;
    const bool sealedForm = in.password[64] == kMark[0] && in.sealMark[0] == kMark[1] && in.sealMark[1] == kMark[2];
    if (sealedForm) {
        uint8_t sealed[AT_CFG_PASSWORD_SEALED_SIZE] = {'Z', 'P', 'W', '1'}, plain[AT_CFG_PASSWORD_SIZE] = {};
        memcpy(sealed + 4, in.password, AT_CFG_PASSWORD_SIZE);
        atCfgPasswordOpen(sealed, sizeof sealed, kSealSlot | uint32_t(profile), plain);
        copyText(out->password, plain, sizeof plain);
        memset(plain, 0, sizeof plain);
    } else {
        copyText(out->password, in.password, sizeof in.password);
    }
}

// The whole table, sealed; false when the file was not written whole.
bool writeTable(const zv_data_call_conf_s *t)
{
    FileRecord file[kProfiles];
    for (int i = 0; i < kProfiles; i++)
        sealRecord(t[i], i + 1, &file[i]);
    const bool ok = vfs_sfile_write(ZV_PDP_CONTEXT_CFG_FILE, file, sizeof file) == ssize_t(sizeof file);
    memset(file, 0, sizeof file);
    return ok;
}

// 1 read whole, 0 short, -1 missing or unreadable.
int readTable(zv_data_call_conf_s *t)
{
    FileRecord file[kProfiles];
    const ssize_t n = vfs_sfile_read(ZV_PDP_CONTEXT_CFG_FILE, file, sizeof file);
    int rc = n == ssize_t(sizeof file) ? 1 : n >= 0 ? 0 : -1;
    if (rc == 1)
        for (int i = 0; i < kProfiles; i++)
            openRecord(file[i], i + 1, &t[i]);
    memset(file, 0, sizeof file);
    return rc;
}

bool imsProfile(uint8_t sim, int profile)
{
    return (profile == 6 || profile == 7) && CFW_ImsIsSet(CFW_SIM_ID(sim)) &&
           CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte;
}

// '-', '.', digits, letters; the settings writer also takes '_', a start '@'.
bool apnChars(const char *apn, char extra)
{
    for (const char *c = apn; *c != 0; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '-' || *c == '.' || *c == extra;
        if (!ok)
            return false;
    }
    return true;
}

bool readContext(uint8_t sim, int profile, CFW_GPRS_PDPCONT_INFO_V2 *ctx)
{
    return CFW_GprsGetPdpCxtV2(uint8_t(profile), ctx, CFW_SIM_ID(sim)) == 0;
}

bool writeContext(uint8_t sim, int profile, CFW_GPRS_PDPCONT_INFO_V2 *ctx)
{
    return CFW_GprsSetPdpCxtV2(uint8_t(profile), ctx, CFW_SIM_ID(sim)) == 0;
}

void wipe(void *p, size_t n) { memset(p, 0, n); }

/* A refused setter undoes what it had changed; when an undo is refused too,
 * the call still answers its execution error, and this says what was left
 * changed. */
void reportNotPutBack(const char *what, uint8_t sim, int profile)
{
    OSI_LOGE("pdp settings: sim %d profile %d: %s left changed, its old value not taken back", sim, profile, what);
}

/* The modem's context of the profile as it was: `before`, or none when it
 * had none. False when the modem refused. */
bool putContextBack(uint8_t sim, int profile, const CFW_GPRS_PDPCONT_INFO_V2 *before)
{
    if (before == nullptr)
        return CFW_GprsRemovePdpCxt(uint8_t(profile), CFW_SIM_ID(sim)) == 0;
    CFW_GPRS_PDPCONT_INFO_V2 ctx = *before;
    const bool put = writeContext(sim, profile, &ctx);
    wipe(&ctx, sizeof ctx);
    return put;
}

/* Profile 1's credentials into its default PDN `old`. False when it did not
 * take them (it keeps the old ones, here and in the modem). */
bool defaultPdnAuthFollows(uint8_t sim, const zv_data_call_default_pdn_cfg_s &old, uint8_t prot, const char *user,
                           size_t userLen, const char *pwd, size_t pwdLen)
{
    zv_data_call_default_pdn_cfg_s pdn = old;
    pdn.auth_type = prot;
    copyText(pdn.username, user, userLen);
    copyText(pdn.password, pwd, pwdLen);
    const bool taken = zv_datacall_set_default_pdn_cfg(sim, &pdn) == 0;
    wipe(&pdn, sizeof pdn);
    return taken;
}

/* The AT view of the profile's credentials, so that +CGAUTH and the saved
 * settings say what the modem uses. False when the settings file did not
 * take them: the old ones stay, as the next start would find them. */
bool atAuthFollows(uint8_t sim, int profile, uint8_t prot, const char *user, size_t userLen, const char *pwd,
                   size_t pwdLen)
{
    zvdc::lockSettings();
    AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[sim][profile];
    const bool same = s.nAuthProt == prot && s.nUsernameSize == userLen && memcmp(s.uaUsername, user, userLen) == 0 &&
                      s.nPasswordSize == pwdLen && memcmp(s.uaPassword, pwd, pwdLen) == 0;
    bool taken = true;
    if (!same) {
        AT_Gprs_CidInfo old = s;
        s.nAuthProt = prot;
        memset(s.uaUsername, 0, sizeof s.uaUsername);
        memset(s.uaPassword, 0, sizeof s.uaPassword);
        memcpy(s.uaUsername, user, userLen);
        s.nUsernameSize = uint8_t(userLen);
        memcpy(s.uaPassword, pwd, pwdLen);
        s.nPasswordSize = uint8_t(pwdLen);
        taken = atCfgAutoSave();
        if (!taken) {
            ZV_LOG("pdp auth: save error");
            s = old;
        }
        wipe(&old, sizeof old);
    }
    zvdc::unlockSettings();
    return taken;
}

/* Puts `next` in the row of `profile` when it differs from what is there:
 * the table changes only once the file holds the new record. False when the
 * file could not be written. Under the settings lock. */
bool storeRow(int profile, const zv_data_call_conf_s &next)
{
    zv_data_call_conf_s &row = gTable[profile - 1];
    if (memcmp(&row, &next, sizeof next) == 0)
        return true;
    zv_data_call_conf_s tmp[kProfiles];
    memcpy(tmp, gTable, sizeof tmp);
    tmp[profile - 1] = next;
    const bool written = writeTable(tmp);
    if (written)
        row = next;
    wipe(tmp, sizeof tmp);
    return written;
}

// Parses an IPv4 or IPv6 text into a DNS entry's part of its family.
int parseServer(const char *text, uint8_t pdpType, uint8_t *entry)
{
    ip4_addr_t v4;
    ip6_addr_t v6;
    if ((pdpType == 1 || pdpType == 3) && ip4addr_aton(text, &v4) != 0) {
        memcpy(entry, &v4.addr, 4);
        return 4;
    }
    if ((pdpType == 2 || pdpType == 3) && ip6addr_aton(text, &v6) != 0) {
        memcpy(entry + 4, v6.addr, 16);
        return 16;
    }
    return 0;
}

} // namespace

extern "C" {

void zv_datacall_pdp_context_tbl_init(void)
{
    zvdc::lockSettings();
    struct stat st;
    if (vfs_stat(ZV_PDP_CONTEXT_CFG_FILE, &st) == 0) {
        if (readTable(gTable) != 1) {
            for (int i = 0; i < kProfiles; i++) {
                gTable[i].ip_version = 1;
                gTable[i].auth_type = 0;
            }
        }
    } else {
        defaults(gTable);
        if (!writeTable(gTable))
            ZV_LOG("pdp cfg init write fail");
    }
    zvdc::unlockSettings();
}

int zv_datacall_set_pdp_context(uint8_t sim_id, int profile_idx, const zv_data_call_conf_s *pdp_context)
{
    if (!validSim(sim_id) || pdp_context == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    const zv_data_call_conf_s &in = *pdp_context;
    if (profile_idx < 1 || profile_idx > kProfiles || imsProfile(sim_id, profile_idx) || in.ip_version < 1 ||
        in.ip_version > 3 || (in.ip_version == 2 && zv_datacall_nat_enabled(sim_id, profile_idx))) {
        ZV_LOG("invalid param.");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    const size_t apnLen = boundedLen(in.apn_name, kApnMax), userLen = boundedLen(in.username, kCredMax),
                 pwdLen = boundedLen(in.password, kCredMax);
    if (apnLen > kApnMax || !apnChars(in.apn_name, '_')) {
        ZV_LOG("apn_name error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (userLen > kCredMax || pwdLen > kCredMax || in.auth_type < 0 || in.auth_type > 2) {
        ZV_LOG("username/password/auth_type error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    // Every value is checked: now the modem, keeping the fields of a
    // context that carries an interface. The context as it was (or that
    // there was none) is kept: a save refused afterwards puts it back. A
    // context that cannot be read could not be put back: nothing is changed.
    CFW_GPRS_PDPCONT_INFO_V2 before = {};
    const uint32_t readRc = CFW_GprsGetPdpCxtV2(uint8_t(profile_idx), &before, CFW_SIM_ID(sim_id));
    if (readRc != 0 && readRc != kCfwErrNoContext) {
        wipe(&before, sizeof before);
        ZV_LOG("get pdp cxt error 0x%x.", (unsigned)readRc);
        return ZV_DATACALL_EXECUTE_ERR;
    }
    const bool defined = readRc == 0;
    CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(sim_id, uint8_t(profile_idx)));
    if (ps != nullptr && ps->pdnType >= 1 && ps->pdnType <= 3 && defined)
        ctx = before;
    ctx.nPdpType = ctx.PdnType = uint8_t(in.ip_version);
    memset(ctx.pApn, 0, sizeof ctx.pApn);
    memcpy(ctx.pApn, in.apn_name, apnLen);
    ctx.nApnSize = uint8_t(apnLen);
    memset(ctx.pApnUser, 0, sizeof ctx.pApnUser);
    memcpy(ctx.pApnUser, in.username, userLen);
    ctx.nApnUserSize = uint8_t(userLen);
    memset(ctx.pApnPwd, 0, sizeof ctx.pApnPwd);
    memcpy(ctx.pApnPwd, in.password, pwdLen);
    ctx.nApnPwdSize = uint8_t(pwdLen);
    ctx.nAuthProt = uint8_t(in.auth_type);
    const bool set = writeContext(sim_id, profile_idx, &ctx);
    wipe(&ctx, sizeof ctx);
    if (!set) {
        wipe(&before, sizeof before);
        ZV_LOG("set pdp cxt error.");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    int rc = 0;
    if (profile_idx == 1) {
        zv_data_call_default_pdn_cfg_s pdn = {};
        pdn.ip_version = in.ip_version;
        pdn.auth_type = in.auth_type;
        copyText(pdn.apn_name, in.apn_name, apnLen);
        copyText(pdn.username, in.username, userLen);
        copyText(pdn.password, in.password, pwdLen);
        rc = zv_datacall_set_default_pdn_cfg(sim_id, &pdn);
        wipe(&pdn, sizeof pdn);
    } else {
        zv_data_call_conf_s next = {};
        next.ip_version = in.ip_version;
        next.auth_type = in.auth_type;
        copyText(next.apn_name, in.apn_name, apnLen);
        copyText(next.username, in.username, userLen);
        copyText(next.password, in.password, pwdLen);
        zvdc::lockSettings();
        if (!storeRow(profile_idx, next)) {
            ZV_LOG("save to nv error");
            rc = ZV_DATACALL_EXECUTE_ERR;
        }
        zvdc::unlockSettings();
        wipe(&next, sizeof next);
    }
    // The settings that were not kept (they keep their old values) leave
    // the modem's context as it was too.
    if (rc != 0 && !putContextBack(sim_id, profile_idx, defined ? &before : nullptr))
        reportNotPutBack("modem context", sim_id, profile_idx);
    wipe(&before, sizeof before);
    return rc;
}

void zv_datacall_pdp_context_forget(uint8_t sim_id, int profile_idx)
{
    if (!validPair(sim_id, profile_idx) || profile_idx == 1)
        return;
    zv_data_call_conf_s blank = {};
    blank.ip_version = 1;
    zvdc::lockSettings();
    if (!storeRow(profile_idx, blank))
        ZV_LOG("forget pdp cfg: save error");
    zvdc::unlockSettings();
}

int zv_datacall_get_pdp_context(uint8_t sim_id, int profile_idx, zv_data_call_conf_s *pdp_context)
{
    if (!validPair(sim_id, profile_idx) || pdp_context == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    memset(pdp_context, 0, sizeof *pdp_context);
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (readContext(sim_id, profile_idx, &ctx)) {
        pdp_context->ip_version = ctx.nPdpType;
        copyText(pdp_context->apn_name, ctx.pApn, ctx.nApnSize);
        copyText(pdp_context->username, ctx.pApnUser, ctx.nApnUserSize);
        copyText(pdp_context->password, ctx.pApnPwd, ctx.nApnPwdSize);
        pdp_context->auth_type = ctx.nAuthProt;
        wipe(&ctx, sizeof ctx);
        return 0;
    }
    ZV_LOG("gprs get pdp ctx failed, next read from nv.");
    if (profile_idx == 1)
        return zv_datacall_get_default_pdn_cfg(sim_id, pdp_context) == 0 ? 0 : int(ZV_DATACALL_EXECUTE_ERR);
    zv_data_call_conf_s tmp[kProfiles];
    int rc = ZV_DATACALL_EXECUTE_ERR;
    zvdc::lockSettings();
    if (readTable(tmp) == 1) {
        *pdp_context = tmp[profile_idx - 1];
        rc = 0;
    }
    zvdc::unlockSettings();
    wipe(tmp, sizeof tmp);
    return rc;
}

int zv_get_data_call_conf(uint8_t nSim, int profile_idx, zv_data_call_conf_s *conf)
{
    if (conf == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    if (!validPair(nSim, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    memset(conf, 0, sizeof *conf);
    zv_default_pdp_info_t dft;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    int source;
    if (!readContext(nSim, profile_idx, &ctx)) {
        conf->ip_version = 1;
        source = 0;
        if (zorv_get_default_pdn_info(nSim, &dft) == 1) {
            conf->ip_version = dft.pdp_type;
            copyText(conf->apn_name, dft.apn_name, dft.apn_size);
            source = 1;
        }
    } else {
        conf->ip_version = ctx.nPdpType;
        copyText(conf->username, ctx.pApnUser, ctx.nApnUserSize);
        copyText(conf->password, ctx.pApnPwd, ctx.nApnPwdSize);
        conf->auth_type = ctx.nAuthProt;
        char user[kApnMax + 1] = {};
        zv_datacall_user_apn_read(nSim, uint8_t(profile_idx), reinterpret_cast<uint8_t *>(user));
        const bool userApn = user[0] != 0 && (strlen(user) != ctx.nApnSize || memcmp(user, ctx.pApn, ctx.nApnSize) != 0);
        if (userApn) {
            copyText(conf->apn_name, user, strlen(user));
            source = 4;
        } else if (ctx.nApnSize > 0) {
            copyText(conf->apn_name, ctx.pApn, ctx.nApnSize);
            source = 5;
        } else if (zorv_get_default_pdn_info(nSim, &dft) == 1) {
            copyText(conf->apn_name, dft.apn_name, dft.apn_size);
            source = 2;
        } else {
            source = 3;
        }
        wipe(&ctx, sizeof ctx);
    }
    ZV_LOG("conf apn %s source %d", conf->apn_name, source);
    return 0;
}

int zv_datacall_backup_pdp_conf(uint8_t nSim, int profile_idx)
{
    zv_data_call_conf_s conf;
    const int rc = zv_get_data_call_conf(nSim, profile_idx, &conf);
    if (rc != 0)
        return rc;
    zvdc::lockSettings();
    gBackup.nSim = nSim;
    gBackup.nCid = uint8_t(profile_idx);
    gBackup.backup = conf;
    zvdc::unlockSettings();
    wipe(&conf, sizeof conf);
    return 0;
}

int zv_datacall_resume_pdp_conf(uint8_t nSim, int profile_idx)
{
    zvdc::lockSettings();
    const bool mine = gBackup.nCid != 0 && gBackup.nSim == nSim && gBackup.nCid == profile_idx;
    zv_data_call_conf_s conf = gBackup.backup;
    zvdc::unlockSettings();
    int rc = 0;
    if (mine) {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        rc = zorv_check_datacall_param(nSim, profile_idx, conf.ip_version, conf.apn_name, conf.username,
                                       conf.password, conf.auth_type, &ctx);
        if (rc == 0 && !writeContext(nSim, profile_idx, &ctx))
            rc = ZV_DATACALL_CFW_PDP_CTX_SET_ERR;
        wipe(&ctx, sizeof ctx);
    }
    wipe(&conf, sizeof conf);
    return rc;
}

int zv_datacall_set_pdp_auth(int nSim, int profile_idx, const zv_pdp_auth_context_s *pAuth)
{
    if (nSim < 0 || !validPair(uint8_t(nSim), profile_idx) || pAuth == nullptr || pAuth->autu_type > 2)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    const char *user = reinterpret_cast<const char *>(pAuth->username);
    const char *pwd = reinterpret_cast<const char *>(pAuth->password);
    const size_t userLen = boundedLen(user, 63), pwdLen = boundedLen(pwd, 63);
    if (userLen > 63 || pwdLen > 63)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    const uint8_t sim = uint8_t(nSim);
    CFW_GPRS_PDPCONT_INFO_V2 before;
    if (!readContext(sim, profile_idx, &before))
        return ZV_DATACALL_EXECUTE_ERR;
    // Profile 1's default PDN, when one is configured, as it was: put back
    // should a later step be refused.
    zv_data_call_default_pdn_cfg_s oldPdn = {};
    const bool pdnFollows = profile_idx == 1 && zv_datacall_get_default_pdn_cfg(sim, &oldPdn) == 0;
    CFW_GPRS_PDPCONT_INFO_V2 ctx = before;
    ctx.nAuthProt = pAuth->autu_type;
    memset(ctx.pApnUser, 0, sizeof ctx.pApnUser);
    memset(ctx.pApnPwd, 0, sizeof ctx.pApnPwd);
    memcpy(ctx.pApnUser, user, userLen);
    ctx.nApnUserSize = uint8_t(userLen);
    memcpy(ctx.pApnPwd, pwd, pwdLen);
    ctx.nApnPwdSize = uint8_t(pwdLen);
    const bool set = writeContext(sim, profile_idx, &ctx);
    wipe(&ctx, sizeof ctx);
    // The default PDN and the AT view follow the modem. A step not taken
    // keeps its old value itself; the steps made before it are undone, the
    // last first, so that no change is left half made (neither saved nor in
    // the modem).
    const uint8_t prot = pAuth->autu_type;
    bool done = false;
    if (set) {
        const bool pdnTaken = !pdnFollows || defaultPdnAuthFollows(sim, oldPdn, prot, user, userLen, pwd, pwdLen);
        done = pdnTaken && atAuthFollows(sim, profile_idx, prot, user, userLen, pwd, pwdLen);
        if (!done) {
            if (pdnFollows && pdnTaken && zv_datacall_set_default_pdn_cfg(sim, &oldPdn) != 0)
                reportNotPutBack("default pdn", sim, profile_idx);
            if (!writeContext(sim, profile_idx, &before))
                reportNotPutBack("modem context", sim, profile_idx);
        }
    }
    wipe(&before, sizeof before);
    wipe(&oldPdn, sizeof oldPdn);
    return done ? 0 : int(ZV_DATACALL_EXECUTE_ERR);
}

int zv_datacall_save_auto_auth_nv(void)
{
    bool flags[kSims][kProfiles];
    zvdc::autoAuthFlags(flags);
    uint8_t bytes[kSims * kProfiles];
    for (unsigned i = 0; i < sizeof bytes; i++)
        bytes[i] = flags[i / kProfiles][i % kProfiles] ? 1 : 0;
    if (vfs_sfile_write(ZV_DATACALL_AUTO_AUTH_FILE, bytes, sizeof bytes) != ssize_t(sizeof bytes)) {
        ZV_LOG("au wr err");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    return 0;
}

int zv_datacall_read_auto_auth_from_nv(void)
{
    uint8_t bytes[kSims * kProfiles];
    if (vfs_sfile_read(ZV_DATACALL_AUTO_AUTH_FILE, bytes, sizeof bytes) != ssize_t(sizeof bytes)) {
        ZV_LOG("au rd err");
        return ZV_DATACALL_EXECUTE_ERR;
    }
    bool flags[kSims][kProfiles];
    for (unsigned i = 0; i < sizeof bytes; i++)
        flags[i / kProfiles][i % kProfiles] = bytes[i] != 0;
    zvdc::setAutoAuthFlags(flags);
    return 0;
}

int zv_datacall_set_dns_server(uint8_t sim_id, int profile_idx, const char *new_pri, const char *new_sec)
{
    if (new_pri == nullptr && new_sec == nullptr)
        return ZV_DATACALL_EXECUTE_ERR;
    if (!validPair(sim_id, profile_idx))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!readContext(sim_id, profile_idx, &ctx))
        return ZV_DATACALL_EXECUTE_ERR;
    const uint8_t type = ctx.nPdpType;
    int rc = type >= 1 && type <= 3 ? 0 : int(ZV_DATACALL_EXECUTE_ERR);
    const char *texts[2] = {new_pri, new_sec};
    uint8_t dns[2 * kDnsEntry];
    memcpy(dns, ctx.pPdpDns, sizeof dns);
    if (ctx.nPdpDnsSize < sizeof dns) {
        // The short form (IPv4 only, four bytes each) becomes the full one.
        memset(dns, 0, sizeof dns);
        if (ctx.nPdpDnsSize >= 4)
            memcpy(dns, ctx.pPdpDns, 4);
        if (ctx.nPdpDnsSize >= 8)
            memcpy(dns + kDnsEntry, ctx.pPdpDns + 4, 4);
    }
    for (int k = 0; rc == 0 && k < 2; k++)
        if (texts[k] != nullptr && parseServer(texts[k], type, dns + k * kDnsEntry) == 0)
            rc = ZV_DATACALL_EXECUTE_ERR;
    if (rc == 0) {
        memcpy(ctx.pPdpDns, dns, sizeof dns);
        ctx.nPdpDnsSize = uint8_t(sizeof dns);
        if (!writeContext(sim_id, profile_idx, &ctx))
            rc = ZV_DATACALL_EXECUTE_ERR;
    }
    wipe(&ctx, sizeof ctx);
    return rc;
}

int zv_datacall_get_apn(int paracount, uint8_t sim_id, char *apn, ...)
{
    if (apn == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (paracount == 2) {
        zv_data_call_default_pdn_info_s info;
        if (zv_datacall_get_default_pdn_info(sim_id, &info) != 0)
            return ZV_DATACALL_EXECUTE_ERR;
        if (info.apn_name[0] != 0)
            memcpy(apn, info.apn_name, strlen(info.apn_name) + 1);
        return 0;
    }
    if (paracount != 3)
        return ZV_DATACALL_EXECUTE_ERR;
    va_list ap;
    va_start(ap, apn);
    const int cid = va_arg(ap, int);
    va_end(ap);
    if (!validSim(sim_id))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (cid < 1 || cid > kProfiles || !zv_datacall_get_sim_profile_is_active(sim_id, cid))
        return ZV_DATACALL_EXECUTE_ERR;
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (!readContext(sim_id, cid, &ctx))
        return ZV_DATACALL_EXECUTE_ERR;
    const size_t n = ctx.nApnSize < kApnMax ? ctx.nApnSize : kApnMax;
    memcpy(apn, ctx.pApn, n);
    apn[n] = 0;
    wipe(&ctx, sizeof ctx);
    return 0;
}

} // extern "C"
