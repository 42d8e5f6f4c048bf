// What a data call is configured with: the check of a start's values, the
// default PDN (profile 1's attach bearer, kept with the AT settings, whose
// store keeps the password protected on flash), the network's default
// bearer with the APN remapping that uses it, and the APNs users typed.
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
// Guard the stored default PDN record and gUserApn. Each function below that takes the lock
// releases it on its single path out of the locked section.
void lockSettings();
void unlockSettings();
} // namespace zvdc

namespace {

constexpr unsigned kSims = 2;
constexpr int kProfiles = 7;
// Longest APN in characters, without a terminator; a text copy needs one byte more.
constexpr size_t kApnMax = 99;
constexpr size_t kCredMax = 64;
constexpr uint8_t kStackRatLte = 4;

// Indexed by SIM and cid - 1, under the settings lock. It lives in RAM only and starts zeroed, so
// an entry never saved reads as an empty APN. A 99-character APN fills its entry with no
// terminator.
uint8_t gUserApn[kSims][kProfiles][kApnMax];

// The range test comes first because callers index two-entry arrays with sim once this passes.
bool validSim(uint8_t sim) { return sim < kSims && zv_sim_is_valid(sim); }

// The characters a start accepts in an APN: letters, digits, '-', '.', '@'.
bool apnCharsOk(const char *apn)
{
    for (const char *c = apn; *c != 0; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '-' || *c == '.' || *c == '@';
        if (!ok)
            return false;
    }
    return true;
}

// A substring match: "ims" anywhere in the name counts, so "ims.net" does too.
bool isImsApn(const char *apn) { return strstr(apn, "IMS") != nullptr || strstr(apn, "ims") != nullptr; }

// The length of `s`, counting no further than max + 1 (so "too long" shows).
size_t boundedLen(const char *s, size_t max)
{
    // A null string gives 0, the same as an empty one. With max 99, a 120-character string gives
    // 100, which callers test as greater than the limit.
    size_t n = 0;
    while (s != nullptr && n <= max && s[n] != 0)
        n++;
    return n;
}

bool onLte(uint8_t sim) { return CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte; }

// The network appends ".mnc<digits>.mcc<digits>.gprs" to the APN it
// reports: the part before the first '.' followed by "mnc" or "MNC".
size_t operatorCut(const char *apn, size_t n)
{
    // For "internet.mnc001.mcc001.gprs" the match is at index 8, leaving "internet". The i + 3 < n
    // bound keeps the three-letter comparison inside the n bytes, since one caller passes the
    // bearer's raw name, cut by length rather than by a terminator.
    for (size_t i = 0; i + 3 < n; i++)
        if (apn[i] == '.' && (strncmp(apn + i + 1, "mnc", 3) == 0 || strncmp(apn + i + 1, "MNC", 3) == 0))
            return i;
    return n;
}

// The network's default bearer (LTE only); false when there is none.
bool networkDefaultBearer(uint8_t sim, CFW_GPRS_PDPCONT_DFTPDN_INFO *info)
{
    // Zeroed before the query, so off LTE the caller finds type 0 and no APN instead of stack
    // contents.
    memset(info, 0, sizeof *info);
    return onLte(sim) && CFW_GprsGetDefaultPdnInfo(info, CFW_SIM_ID(sim)) == 0;
}

void fillDftPdn(const AT_Gprs_CidInfo &c, CFW_GPRS_DFTPDN_INFO *out)
{
    // The sizes are used as stored, so the record must hold lengths already checked against the
    // limits, as zv_datacall_set_default_pdn_cfg does before storing one.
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

// Gives the modem `c` as the default PDN. A record never set stands for the
// empty one an undefined cid 1 leaves (IP, no APN, no credentials).
bool sendDftPdn(uint8_t sim, const AT_Gprs_CidInfo &c)
{
    CFW_GPRS_DFTPDN_INFO dft;
    fillDftPdn(c, &dft);
    // Without the marker, whatever was copied from the record is dropped and plain IP (type 1) is
    // sent. The rollback of a first-ever configuration relies on this.
    if (c.uCid != CFW_DFTPDN_SET_MARKER) {
        memset(&dft, 0, sizeof dft);
        dft.nPdpType = 1;
    }
    const bool taken = CFW_GprsSendCtxCfg_V2(&dft, CFW_SIM_ID(sim)) == 0;
    memset(&dft, 0, sizeof dft);
    return taken;
}

} // namespace

extern "C" {

// Checks the values in order and fills pdp_cont as it goes, returning at the first bad one. After
// an error pdp_cont may be partly filled, so it is usable only when the result is 0.
int zorv_check_datacall_param(uint8_t nSim, int profile_idx, int ip_version, const char *apn_name,
                              const char *username, const char *password, int auth_type,
                              CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont)
{
    if (pdp_cont == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    memset(pdp_cont, 0, sizeof *pdp_cont);
    if (!validSim(nSim) || profile_idx < 1 || profile_idx > kProfiles) {
        ZV_LOG("profile_idx error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    // Profiles 6 and 7 are refused only while IMS is set and the SIM is on LTE; otherwise they
    // pass like the others.
    if ((profile_idx == 6 || profile_idx == 7) && CFW_ImsIsSet(CFW_SIM_ID(nSim)) && onLte(nSim)) {
        ZV_LOG("profile %d not allowed in IMS ", profile_idx);
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (ip_version < 1 || ip_version > 3) {
        ZV_LOG("ip_version error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    // Only IPv6 alone (2) conflicts with NAT; dual stack (3) still brings an IPv4 side and is
    // accepted.
    if (ip_version == 2 && zv_datacall_nat_enabled(nSim, profile_idx)) {
        ZV_LOG("ipv6 not allowed in NAT");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    pdp_cont->nPdpType = pdp_cont->PdnType = uint8_t(ip_version);
    const size_t apnLen = boundedLen(apn_name, kApnMax);
    // A length of 100 here means "100 or more"; 99 is the longest accepted.
    if (apnLen > kApnMax) {
        ZV_LOG("apn_name length error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (apnLen > 0 && !apnCharsOk(apn_name)) {
        ZV_LOG("apn_name error");
        return ZV_DATACALL_INVALID_PARAM_ERR;
    }
    if (apnLen > 0) {
        memcpy(pdp_cont->pApn, apn_name, apnLen);
        pdp_cont->nApnSize = uint8_t(apnLen);
    } else {
        // No APN given: the network's default bearer's (or the stored default
        // PDN's when the network's names the IMS bearer).
        zv_default_pdp_info_t dft;
        // This call returns 1 for found, not 0 for success. When nothing is found the APN stays
        // empty and the check still goes on, so an empty APN is a valid result.
        if (zorv_get_default_pdn_info(nSim, &dft) == 1) {
            pdp_cont->nApnSize = dft.apn_size;
            memcpy(pdp_cont->pApn, dft.apn_name, dft.apn_size);
        }
    }
    // Null credentials count as length 0, so leaving them out is the same as passing empty
    // strings.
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
    // Cleared before the marker test, so a caller that gets the no-context code also gets an empty
    // configuration.
    memset(ctx, 0, sizeof *ctx);
    zvdc::lockSettings();
    // Index 0 is profile 1. The reference points into the shared settings, so it is used only
    // while the lock is held.
    const AT_Gprs_CidInfo &c = gAtSetting.g_staAtGprsCidInfo[nSim][0];
    int rc = ZV_DATACALL_NO_DFTPDN_CFG_CONTEXT;
    if (c.uCid == CFW_DFTPDN_SET_MARKER) {
        ctx->ip_version = c.nPdpType;
        ctx->auth_type = c.nAuthProt;
        memcpy(ctx->apn_name, c.pApn, c.nApnSize < kApnMax ? c.nApnSize : kApnMax);
        memcpy(ctx->username, c.uaUsername, c.nUsernameSize < kCredMax ? c.nUsernameSize : kCredMax);
        memcpy(ctx->password, c.uaPassword, c.nPasswordSize < kCredMax ? c.nPasswordSize : kCredMax);
        rc = 0;
    }
    zvdc::unlockSettings();
    return rc;
}

// Validates, builds the new record, sends it to the modem, then stores and saves it. A failure at
// any step leaves the stored record as it was.
int zv_datacall_set_default_pdn_cfg(uint8_t nSim, const zv_data_call_default_pdn_cfg_s *ctx)
{
    if (ctx == nullptr)
        return ZV_DATACALL_MEM_ADDR_NULL_ERR;
    if (!validSim(nSim) || ctx->ip_version < 1 || ctx->ip_version > 3 || ctx->auth_type < 0 || ctx->auth_type > 2)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // The limit is the last byte of each field, so counting stays inside the field even when it
    // has no terminator.
    const size_t apnLen = boundedLen(ctx->apn_name, sizeof ctx->apn_name - 1);
    const size_t userLen = boundedLen(ctx->username, sizeof ctx->username - 1);
    const size_t pwdLen = boundedLen(ctx->password, sizeof ctx->password - 1);
    // The length test must come before apnCharsOk, which reads until a terminator. An empty APN
    // passes both and is accepted.
    if (apnLen > kApnMax || userLen > kCredMax || pwdLen > kCredMax || !apnCharsOk(ctx->apn_name))
        return ZV_DATACALL_INVALID_PARAM_ERR;
    // Starting from zero keeps the unused ends of the arrays equal, which the byte comparison with
    // the stored record depends on.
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
    // Held through the modem call, the save and any rollback, so zv_datacall_get_default_pdn_cfg
    // cannot read a configuration that is later withdrawn.
    zvdc::lockSettings();
    AT_Gprs_CidInfo &stored = gAtSetting.g_staAtGprsCidInfo[nSim][0];
    // An identical configuration returns 0 without touching the modem or the settings file.
    if (memcmp(&stored, &next, sizeof next) != 0) {
        // The modem first: a refused configuration is not kept.
        if (!sendDftPdn(nSim, next)) {
            ZV_LOG("default pdn refused");
            rc = ZV_DATACALL_CFW_PDP_CTX_SET_ERR;
        } else {
            // Taken before the overwrite because a failed save needs the complete old record,
            // credentials included, to restore both sides.
            AT_Gprs_CidInfo before = stored;
            stored = next;
            // A configuration the settings file did not take would be gone at
            // the next start: the old one stays, here and in the modem.
            if (!atCfgAutoSave()) {
                ZV_LOG("default pdn: save error");
                stored = before;
                if (!sendDftPdn(nSim, before))
                    OSI_LOGE("default pdn: sim %d: the modem keeps the new one, the old one not taken back", nSim);
                rc = ZV_DATACALL_EXECUTE_ERR;
            }
            memset(&before, 0, sizeof before);
        }
    }
    zvdc::unlockSettings();
    // This working copy contains the password, so it is cleared on the refused and unchanged paths
    // as well.
    memset(&next, 0, sizeof next);
    return rc;
}

// Returns 1 with info filled, or 0 with info zeroed. The network's bearer is preferred; the stored
// default PDN is used only when the bearer is nameless or names IMS. With no bearer at all the
// stored one is not consulted.
int zorv_get_default_pdn_info(uint8_t nSim, zv_default_pdp_info_t *info)
{
    if (info == nullptr)
        return 0;
    memset(info, 0, sizeof *info);
    CFW_GPRS_PDPCONT_DFTPDN_INFO nw;
    if (nSim >= kSims || !networkDefaultBearer(nSim, &nw))
        return 0;
    // The extra zero byte keeps the copy terminated for the string searches that follow, even at
    // 99 characters.
    char apn[kApnMax + 1] = {};
    memcpy(apn, nw.AccessPointName, nw.APNLen < kApnMax ? nw.APNLen : kApnMax);
    if (apn[0] == 0 || isImsApn(apn)) {
        zv_data_call_default_pdn_cfg_s pdn;
        const bool usable = zv_datacall_get_default_pdn_cfg(nSim, &pdn) == 0 && pdn.apn_name[0] != 0 &&
                            !isImsApn(pdn.apn_name);
        if (usable) {
            info->pdp_type = uint8_t(pdn.ip_version);
            // boundedLen can return one more than its limit, so a limit of 98 caps the size at 99.
            info->apn_size = uint8_t(boundedLen(pdn.apn_name, kApnMax - 1));
            memcpy(info->apn_name, pdn.apn_name, info->apn_size);
        }
        memset(&pdn, 0, sizeof pdn);
        return usable ? 1 : 0;
    }
    // A type other than IPv6 (2) or dual stack (3) is reported as IPv4 (1).
    info->pdp_type = nw.nPdpType == 2 || nw.nPdpType == 3 ? nw.nPdpType : 1;
    info->apn_size = uint8_t(operatorCut(apn, strlen(apn)));
    memcpy(info->apn_name, apn, info->apn_size);
    return 1;
}

// Reports the bearer as the network gave it, apart from the operator suffix. Unlike
// zorv_get_default_pdn_info it does not replace an IMS bearer, so callers must test for that
// themselves.
int zv_datacall_get_default_pdn_info(uint8_t nSim, zv_data_call_default_pdn_info_s *ctx)
{
    if (!validSim(nSim) || ctx == nullptr)
        return ZV_DATACALL_INVALID_PARAM_ERR;
    if (!onLte(nSim))
        return ZV_DATACALL_NO_DFTPDN_INFO_CONTEXT;
    memset(ctx, 0, sizeof *ctx);
    CFW_GPRS_PDPCONT_DFTPDN_INFO nw;
    if (!networkDefaultBearer(nSim, &nw))
        return ZV_DATACALL_NO_DFTPDN_INFO_CONTEXT;
    // Stops one byte short of the field; with the zeroing above, the copied name stays terminated.
    const size_t n = nw.APNLen < sizeof ctx->apn_name - 1 ? nw.APNLen : sizeof ctx->apn_name - 1;
    memcpy(ctx->apn_name, nw.AccessPointName, operatorCut(reinterpret_cast<const char *>(nw.AccessPointName), n));
    const uint8_t type = nw.nPdpType;
    ctx->ip_version = type == 2 || type == 3 ? type : 1;
    // An address is copied only when the type includes that family and enough bytes are reported;
    // otherwise the field stays zero.
    if ((type == 1 || type == 3) && nw.PDPAddLen >= 4)
        memcpy(&ctx->ipv4, nw.PDPAddress, 4);
    if ((type == 2 || type == 3) && nw.PDPAddLen >= 16)
        memcpy(ctx->ipv6.addr, nw.PDPAddress + 4, 16);
    return 0;
}

// Returns 1 when the APN in pdp_cont was replaced by the network's, 0 when pdp_cont is unchanged.
// Only the APN and its size are altered; the type and credentials stay the record's.
int zv_datacall_apn_remap_handler(uint8_t nSim, uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 *pdp_cont)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles || pdp_cont == nullptr)
        return 0;
    zv_data_call_default_pdn_info_s nw;
    if (zv_datacall_get_default_pdn_info(nSim, &nw) != 0) {
        ZV_LOG("no default apn info");
        return 0;
    }
    if (nw.apn_name[0] != 0 && isImsApn(nw.apn_name))
        return 0;
    CFW_GPRS_PDPCONT_DFTPDN_INFO raw;
    // Fetched again because the call above turns an unknown type into 1, while the test below
    // needs the raw value.
    networkDefaultBearer(nSim, &raw);
    const uint8_t nwType = raw.nPdpType, recType = pdp_cont->nPdpType;
    // A network type of 1 or 2 serves only a record of that same type: network 1 with record 3 is
    // incompatible. Network 3 suits all three record types, and a record with type 0 is never
    // incompatible.
    const bool incompatible = recType != 0 && (nwType == 0 || (nwType == 1 && (recType == 2 || recType == 3)) ||
                                                (nwType == 2 && (recType == 1 || recType == 3)));
    const size_t nwLen = strlen(nw.apn_name);
    int remapped = 0, step = 0;
    // A compatible record with no APN always takes the network's. Otherwise only cid 1 can be
    // remapped, whatever its type, and only while its APN still equals the stored default PDN's.
    if (!incompatible && pdp_cont->nApnSize == 0) {
        step = 3;
        remapped = 1;
    } else if (cid == 1) {
        step = 4;
        zv_data_call_default_pdn_cfg_s pdn;
        // Zero padding lets the comparison cover all 99 bytes, so "net" does not match "network".
        char recApn[kApnMax] = {};
        memcpy(recApn, pdp_cont->pApn, pdp_cont->nApnSize < kApnMax ? pdp_cont->nApnSize : kApnMax);
        remapped = zv_datacall_get_default_pdn_cfg(nSim, &pdn) == 0 && memcmp(pdn.apn_name, recApn, kApnMax) == 0;
        memset(&pdn, 0, sizeof pdn);
    }
    if (remapped) {
        // Cleared first so that the end of a longer old APN does not remain behind a shorter new
        // one.
        memset(pdp_cont->pApn, 0, sizeof pdp_cont->pApn);
        memcpy(pdp_cont->pApn, nw.apn_name, nwLen);
        pdp_cont->nApnSize = uint8_t(nwLen);
    }
    ZV_LOG("remap:%d,step:%d,%s", remapped, step, nw.apn_name);
    return remapped;
}

// Applies the remapping to the modem's own record for cid. A readable record is written back only
// if it was remapped; an unreadable one is replaced by a fresh IPv4 record, with or without a
// network APN.
void zv_datacall_apn_remap_set_handler(uint8_t nSim, uint8_t cid)
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("pdp ctx get err");
        memset(&ctx, 0, sizeof ctx);
        zv_datacall_apn_remap_handler(nSim, cid, &ctx);
        // Set after the handler, which therefore sees type 0 and cannot reject the network's
        // bearer as incompatible.
        ctx.nPdpType = ctx.PdnType = 1;
    } else if (zv_datacall_apn_remap_handler(nSim, cid, &ctx) == 0) {
        memset(&ctx, 0, sizeof ctx);
        return;
    }
    ctx.nIsEmergency = 0;
    if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(nSim)) != 0)
        ZV_LOG("remap set err");
    memset(&ctx, 0, sizeof ctx);
}

void zv_datacall_cfw_init(void)
{
    for (uint8_t sim = 0; sim < kSims; sim++) {
        if (!zv_sim_is_valid(sim))
            continue;
        // Only mode 0 is changed; a SIM already in another mode keeps it.
        if (CFW_GprsGetDefaultPdnMode(CFW_SIM_ID(sim)) == 0)
            CFW_GprsSetDefaultPdnMode(1, CFW_SIM_ID(sim));
    }
}

// Copies a fixed 99 bytes whatever the text length, so apn_name must point to at least that many
// readable bytes. Bad arguments are ignored without a report.
void zv_datacall_user_apn_save(uint8_t nSim, uint8_t cid, const uint8_t *apn_name)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles || apn_name == nullptr)
        return;
    zvdc::lockSettings();
    memcpy(gUserApn[nSim][cid - 1], apn_name, kApnMax);
    zvdc::unlockSettings();
}

// Writes 99 bytes without adding a terminator, so the caller needs a buffer of that size, and one
// zeroed byte more to use the result as a string. On bad arguments the buffer is left untouched.
void zv_datacall_user_apn_read(uint8_t nSim, uint8_t cid, uint8_t *apn_name)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles || apn_name == nullptr)
        return;
    zvdc::lockSettings();
    memcpy(apn_name, gUserApn[nSim][cid - 1], kApnMax);
    zvdc::unlockSettings();
}

void zv_datacall_user_apn_clear(uint8_t nSim, uint8_t cid)
{
    if (!validSim(nSim) || cid < 1 || cid > kProfiles)
        return;
    zvdc::lockSettings();
    // Zeroing returns the entry to its startup state, so a later read gives an empty APN.
    memset(gUserApn[nSim][cid - 1], 0, kApnMax);
    zvdc::unlockSettings();
}

} // extern "C"
