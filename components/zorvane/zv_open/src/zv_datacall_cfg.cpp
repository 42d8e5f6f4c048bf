// What a data call is configured with: the check of a start's values, the
// default PDN (profile 1's attach bearer, kept with the AT settings, whose
// store keeps the password protected on flash) and the APNs users typed.
// Credentials are never traced.
#include <string.h>

#include "at_cfg.h"
#include "cfw_ap_services.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "zv_common.h"
#include "zv_datacall.h"
#include "zv_open_internal.h"

namespace zvdc {
// Held around each access to gAtSetting and gUserApn below, so a reader can't see a half-written
// record. Every function that takes it releases it on a single path at its end, after argument
// checks that return before locking.
void lockSettings();
void unlockSettings();
} // namespace zvdc

namespace {

constexpr unsigned kSims = 2;
constexpr int kProfiles = 7;
constexpr size_t kApnMax = 99;
constexpr size_t kCredMax = 64;

// Indexed by SIM and by cid - 1, so cid 7 uses row 6. A row has no room for a terminator after a
// 99-character name; readers must stop at kApnMax bytes.
uint8_t gUserApn[kSims][kProfiles][kApnMax];

// The range test comes first because nSim also indexes the two-SIM arrays; zv_sim_is_valid is only
// asked about 0 and 1.
bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }

// The characters a start accepts in an APN: letters, digits, '-', '.', '@'.
bool apnCharsOk(const char *apn)
{
    // Needs a terminated string, so callers measure the length first. An empty name passes.
    for (const char *c = apn; *c != 0; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '-' || *c == '.' || *c == '@';
        if (!ok)
            return false;
    }
    return true;
}

bool isImsApn(const char *apn) { return strstr(apn, "IMS") != nullptr || strstr(apn, "ims") != nullptr; }

// The length of `s`, counting no further than max + 1 (so "too long" shows).
size_t boundedLen(const char *s, size_t max)
{
    // A null pointer counts as length 0. With max 64, a 70-character string stops at 65, which
    // callers see as greater than max; at most max + 1 bytes are read.
    size_t n = 0;
    while (s != nullptr && n <= max && s[n] != 0)
        n++;
    return n;
}

void fillDftPdn(const AT_Gprs_CidInfo &c, CFW_GPRS_DFTPDN_INFO *out)
{
    // The copies below use the record's own sizes without checking them, so the caller must pass
    // sizes already held to the limits, as zv_datacall_set_default_pdn_cfg does.
    memset(out, 0, sizeof *out);
    out->nPdpType = c.nPdpType;
    out->nAuthProt = c.nAuthProt;
    out->nApnSize = c.nApnSize;
    memcpy(out->pApn, c.pApn, c.nApnSize);
    out->nApnUserSize = c.nUsernameSize;
    memcpy(out->pApnUser, c.uaUsername, c.nUsernameSize);
    out->nApnPwdSize = c.nPasswordSize;
    memcpy(out->pApnPwd, c.uaPassword, c.nPasswordSize);
}

} // namespace

extern "C" {

int zorv_check_datacall_param(uint8_t nSim, int profile_idx, int ip_version, const char *apn_name,
                              const char *username, const char *password, int auth_type,
                              CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont)
{
    if (pdp_cont == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    // Cleared before the checks, so fields not reached stay zero. A later failure can still leave
    // some filled: a bad auth_type returns with the type and APN already set. Use the result only
    // when 0 is returned.
    memset(pdp_cont, 0, sizeof *pdp_cont);
    if (!validSim(nSim) || profile_idx < 1 || profile_idx > kProfiles) {
        ZV_LOG("profile_idx error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (ip_version < 1 || ip_version > 3) {
        ZV_LOG("ip_version error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    pdp_cont->nPdpType = pdp_cont->PdnType = uint8_t(ip_version);
    const size_t apnLen = boundedLen(apn_name, kApnMax);
    if (apnLen > kApnMax) {
        ZV_LOG("apn_name length error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    // Runs after the length check, which has shown that a terminator lies within the first 100
    // bytes.
    if (apnLen > 0 && !apnCharsOk(apn_name)) {
        ZV_LOG("apn_name error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (apnLen > 0) {
        memcpy(pdp_cont->pApn, apn_name, apnLen);
        pdp_cont->nApnSize = uint8_t(apnLen);
    } else {
        // No APN given: the stored default PDN's, unless it names the IMS bearer.
        zv_data_call_default_pdn_cfg_s dft;
        // This call takes the settings lock itself. If nothing is stored, or the stored APN is
        // empty or an IMS one, nApnSize stays 0 and the check still goes on to succeed.
        if (zv_datacall_get_default_pdn_cfg(nSim, &dft) == 0 && dft.apn_name[0] != 0 && !isImsApn(dft.apn_name)) {
            // Passing kApnMax - 1 caps the count at 99, because boundedLen may return one more
            // than its limit.
            pdp_cont->nApnSize = uint8_t(boundedLen(dft.apn_name, kApnMax - 1));
            memcpy(pdp_cont->pApn, dft.apn_name, pdp_cont->nApnSize);
        }
        memset(&dft, 0, sizeof dft);
    }
    // Null or empty credentials give length 0 and are accepted, whatever auth_type says.
    const size_t userLen = boundedLen(username, kCredMax), pwdLen = boundedLen(password, kCredMax);
    if (userLen > kCredMax) {
        ZV_LOG("username length error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (pwdLen > kCredMax) {
        ZV_LOG("password length error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (auth_type < 0 || auth_type > 2) {
        ZV_LOG("auth_type error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    memcpy(pdp_cont->pApnUser, username, userLen);
    pdp_cont->nApnUserSize = uint8_t(userLen);
    memcpy(pdp_cont->pApnPwd, password, pwdLen);
    pdp_cont->nApnPwdSize = uint8_t(pwdLen);
    pdp_cont->nAuthProt = uint8_t(auth_type);
    return 0;
}

int zv_datacall_get_default_pdn_cfg(uint8_t nSim, zv_data_call_default_pdn_cfg_s *ctx)
{
    if (ctx == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    if (!validSim(nSim))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // Clearing first means a caller gets an all-zero structure when no configuration is stored,
    // and zero bytes after each shorter string, since the stored fields are copied by length.
    memset(ctx, 0, sizeof *ctx);
    zvdc::lockSettings();
    const AT_Gprs_CidInfo &c = gAtSetting.g_staAtGprsCidInfo[nSim][0];
    int rc = ZV_DATACALL_NO_DFTPDN_CFG_CONTEXT;
    // Entry 0 counts as a default PDN only when uCid holds this marker; otherwise its contents are
    // ignored and the no-context error is returned.
    if (c.uCid == CFW_DFTPDN_SET_MARKER) {
        ctx->ip_version = c.nPdpType;
        ctx->auth_type = c.nAuthProt;
        // Stored sizes are capped again here, so a record with a larger size can't make the copy
        // run past the limit.
        memcpy(ctx->apn_name, c.pApn, c.nApnSize < kApnMax ? c.nApnSize : kApnMax);
        memcpy(ctx->username, c.uaUsername, c.nUsernameSize < kCredMax ? c.nUsernameSize : kCredMax);
        memcpy(ctx->password, c.uaPassword, c.nPasswordSize < kCredMax ? c.nPasswordSize : kCredMax);
        rc = 0;
    }
    zvdc::unlockSettings();
    return rc;
}

int zv_datacall_set_default_pdn_cfg(uint8_t nSim, const zv_data_call_default_pdn_cfg_s *ctx)
{
    if (ctx == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    if (!validSim(nSim) || ctx->ip_version < 1 || ctx->ip_version > 3 || ctx->auth_type < 0 || ctx->auth_type > 2)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // The limit is the array size less one, so the scan stays inside the field even when it has no
    // terminator; a completely full field then counts as its whole size.
    const size_t apnLen = boundedLen(ctx->apn_name, sizeof ctx->apn_name - 1);
    const size_t userLen = boundedLen(ctx->username, sizeof ctx->username - 1);
    const size_t pwdLen = boundedLen(ctx->password, sizeof ctx->password - 1);
    if (apnLen > kApnMax || userLen > kCredMax || pwdLen > kCredMax || !apnCharsOk(ctx->apn_name))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // Built in full outside the lock, starting from zeros, so that it can be compared with the
    // stored record byte by byte and unused tail bytes match.
    AT_Gprs_CidInfo next = {};
    next.uCid = CFW_DFTPDN_SET_MARKER;
    next.nPdpType = uint8_t(ctx->ip_version);
    next.nAuthProt = uint8_t(ctx->auth_type);
    next.nApnSize = uint8_t(apnLen);
    memcpy(next.pApn, ctx->apn_name, apnLen);
    next.nUsernameSize = uint8_t(userLen);
    memcpy(next.uaUsername, ctx->username, userLen);
    next.nPasswordSize = uint8_t(pwdLen);
    memcpy(next.uaPassword, ctx->password, pwdLen);

    int rc = 0;
    zvdc::lockSettings();
    AT_Gprs_CidInfo &stored = gAtSetting.g_staAtGprsCidInfo[nSim][0];
    // An identical configuration returns 0 without calling the modem or saving again.
    if (memcmp(&stored, &next, sizeof next) != 0) {
        // The modem first: a refused configuration is not kept.
        CFW_GPRS_DFTPDN_INFO dft;
        fillDftPdn(next, &dft);
        if (CFW_GprsSendCtxCfg_V2(&dft, CFW_SIM_ID(nSim)) != 0) {
            ZV_LOG("default pdn refused");
            rc = ZV_DATACALL_CFW_PDP_CTX_SET_ERR;
        } else {
            // Reached only once the modem call returned 0. On refusal the old record stays in
            // place and the caller gets ZV_DATACALL_CFW_PDP_CTX_SET_ERR.
            stored = next;
            atCfgAutoSave();
        }
        memset(&dft, 0, sizeof dft);
    }
    zvdc::unlockSettings();
    memset(&next, 0, sizeof next);
    return rc;
}

void zv_datacall_user_apn_save(uint8_t nSim, uint8_t cid, const uint8_t *apn_name)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles || apn_name == nullptr)
        return;
    zvdc::lockSettings();
    // Copies 99 bytes whatever the name's length, so the caller must supply a buffer that large,
    // not just a short string. Bad arguments are dropped silently, as the function returns
    // nothing.
    memcpy(gUserApn[nSim][cid - 1], apn_name, kApnMax);
    zvdc::unlockSettings();
}

void zv_datacall_user_apn_read(uint8_t nSim, uint8_t cid, uint8_t *apn_name)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles || apn_name == nullptr)
        return;
    zvdc::lockSettings();
    // The caller's buffer must hold 99 bytes, and no terminator is added. A row never saved, or
    // cleared, reads as zeros; with bad arguments the buffer is left untouched.
    memcpy(apn_name, gUserApn[nSim][cid - 1], kApnMax);
    zvdc::unlockSettings();
}

void zv_datacall_user_apn_clear(uint8_t nSim, uint8_t cid)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles)
        return;
    zvdc::lockSettings();
    // Zeroes one profile's row only; the SIM's other profiles and the stored default PDN are
    // unaffected.
    memset(gUserApn[nSim][cid - 1], 0, kApnMax);
    zvdc::unlockSettings();
}

} // extern "C"
