/* The modem's calls into this processor that are not the SMS store: see
 * cfw_ap_services.h. They run on "rpc" while the modem waits, so they only
 * read settings, NV and the SIM-lock file, and never call the modem. What the
 * AT settings and the SIM-lock service hold comes through the hooks that
 * those layers name at start-up. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'F', 'W', 'A')

#include "cfw_ap_services.h"

#include <string.h>

#include "cfw_rpc_api.h"
#include "osi_api.h"

/* Modem NV (weak until the NV store is part of the build). */
extern "C" int nvmReadImeisvStr(int index, char *str) __attribute__((weak));

namespace {

// Bounds the SIM index in this code: 0 and 1 are accepted, and the hook table has one slot for
// each.
constexpr unsigned kSims = 2;
// The only nonzero card modes that sim_GetSimCardModeCB passes on; a hook returning anything else
// is logged and treated as 0.
constexpr uint16_t kVsimModes[] = {17, 33};

// Holds copies of the callers' hook structures, so a caller may drop its own after
// cfwVsimSetHooks. A null member means that the operation isn't offered.
cfwVsimHooks_t gVsimHooks[kSims] = {};
/* Named once at start-up, before the modem runs. */
const cfwApSettingsHooks_t *gSettingsHooks = nullptr;
// While this is null, CFW_GetSimLockStatusFromAP reports the module as locked, so it has to be set
// before the modem asks.
cfwApSimLockHook_t gSimLockHook = nullptr;

/* Operator default APNs: operator digits (filler 0xF) and APN. */
struct DefaultApn {
    // One digit per byte, not characters; a five-digit code has 0xF in the sixth place.
    uint8_t id[6];
    const char *apn;
};
constexpr DefaultApn kDefaultApns[] = {
    {{4, 6, 0, 0, 0, 0xF}, "cmnet"}, {{4, 6, 0, 0, 0, 4}, "cmnet"},   {{4, 6, 0, 0, 0, 6}, "cmnet"},
    {{4, 6, 0, 0, 0, 7}, "cmnet"},   {{4, 6, 0, 0, 2, 0xF}, "cmnet"}, {{4, 6, 0, 0, 4, 0xF}, "cmnet"},
    {{4, 6, 0, 0, 7, 0xF}, "cmnet"}, {{4, 6, 0, 0, 8, 0xF}, "cmnet"}, {{4, 6, 0, 0, 1, 0xF}, "3gnet"},
    {{4, 6, 0, 0, 6, 0xF}, "3gnet"}, {{4, 6, 0, 0, 3, 0xF}, "ctnet"}, {{4, 6, 0, 1, 1, 0xF}, "ctnet"},
    {{4, 6, 0, 1, 3, 0xF}, "ctnet"}, {{4, 6, 0, 1, 5, 0xF}, "ctnet"}, {{0, 0, 0, 0, 0, 0}, ""},
};
// The count must stay within the 60 entries that CFW_GetDefaultApn clears and fills, and this
// assertion makes a change of the table deliberate.
static_assert(sizeof kDefaultApns / sizeof kDefaultApns[0] == 15);

/* Operator APN table, sorted by numeric PLMN: APN, user and password. */
struct OperatorApn {
    // The code as a plain number, so leading zeros vanish: "00101" is stored as 101.
    uint32_t plmn;
    const char *apn, *user, *password;
};
// Must stay in ascending plmn order, because CFW_GetApnInfo searches it by halving; a row out of
// place could be missed.
constexpr OperatorApn kOperatorApns[] = {
    {101, "test", "", ""},
    {46000, "cmnet", "", ""},
    {46001, "3gnet", "", ""},
    {46011, "ctnet", "ctnet@mycdma.cn", "vnet.mobi"},
    {310260, "fast.t-mobile.com", "", ""},
};

// Copies at most room bytes and writes no terminator, so the destination must be zeroed first.
// Passing the field size less one guarantees a closing zero.
void copyText(char *dst, size_t room, const char *src)
{
    size_t n = 0;
    while (n < room && src[n] != 0)
        n++;
    memcpy(dst, src, n);
}

} // namespace

extern "C" {

bool cfwVsimSetHooks(uint8_t sim, const cfwVsimHooks_t *hooks)
{
    if (sim >= kSims)
        return false;
    // The structure is copied in several stores; the critical section keeps other code on this
    // processor from running while the slot is half old and half new.
    const uint32_t critical = osiEnterCritical();
    // Null hooks clear the slot, which withdraws the virtual SIM.
    gVsimHooks[sim] = hooks != nullptr ? *hooks : cfwVsimHooks_t{};
    osiExitCritical(critical);
    return true;
}

void CFW_GetIMEIFromAP(CFW_SIM_ID nSimID, uint8_t *pImei, uint8_t *pImeiLen)
{
    char imeisv[17] = {};
    // The weak reader is null when it isn't linked, so that test must come before the call. Any
    // result other than 16 characters gives length 0 and leaves pImei untouched.
    if (nvmReadImeisvStr == nullptr || nSimID >= kSims || nvmReadImeisvStr(int(nSimID), imeisv) != 16) {
        *pImeiLen = 0;
    } else {
        // Replaces the last two of the 16 digits, indexes 14 and 15, with the software version;
        // the 14 before them stay as read.
        memcpy(imeisv + 14, CFW_IMEISV_SVN, 2);
        memcpy(pImei, imeisv, 16);
        *pImeiLen = 16;
    }
    OSI_LOGI("CFW_GetIMEIFromAP nImeiLen: %d", *pImeiLen);
}

uint32_t CFW_GetBootCausesFromAP(void) { return osiGetBootCauses(); }

uint32_t CFW_GetDefaultApn(OPER_DEFAULT_APN_INFO_V2 *nDefaultApn)
{
    // Clears all 60 entries, so the caller must provide that many. Those beyond the table read as
    // zero, and copyText relies on the cleared bytes to end shorter names.
    memset(nDefaultApn, 0, sizeof(OPER_DEFAULT_APN_INFO_V2) * 60);
    unsigned i = 0;
    for (const DefaultApn &row : kDefaultApns) {
        memcpy(nDefaultApn[i].OperatorId, row.id, 6);
        copyText(reinterpret_cast<char *>(nDefaultApn[i].Defaultapn), sizeof nDefaultApn[i].Defaultapn, row.apn);
        i++;
    }
    return 0;
}

// Returns 0 with apn filled, or 1 with apn untouched when the code is malformed or not in the
// table.
uint32_t CFW_GetApnInfo(CFW_APNS_UNAME_UPWD *apn, uint8_t *plmn)
{
    /* Decimal digits only, at most 6, within the 7 bytes received. */
    uint32_t value = 0;
    unsigned digits = 0;
    for (; digits < 7 && plmn[digits] != 0; digits++) {
        // A seventh byte may only be the terminator: "310260" passes, while a seventh digit is
        // refused.
        if (plmn[digits] < '0' || plmn[digits] > '9' || digits == 6)
            return 1;
        value = value * 10 + uint32_t(plmn[digits] - '0');
    }
    // At least five digits are needed, so "101" fails although 101 is a key, whereas "00101" finds
    // it.
    if (digits < 5)
        return 1;
    // Searches the half-open range [low, high). For 46011 the middles are 2 (46001, too small), 4
    // (310260, too large) and then 3, the match.
    unsigned low = 0, high = sizeof kOperatorApns / sizeof kOperatorApns[0];
    while (low < high) {
        const unsigned mid = (low + high) / 2;
        if (kOperatorApns[mid].plmn == value) {
            memset(apn, 0, sizeof *apn);
            copyText(apn->apn, sizeof apn->apn - 1, kOperatorApns[mid].apn);
            copyText(apn->username, sizeof apn->username - 1, kOperatorApns[mid].user);
            copyText(apn->password, sizeof apn->password - 1, kOperatorApns[mid].password);
            return 0;
        }
        if (kOperatorApns[mid].plmn < value)
            low = mid + 1;
        else
            high = mid;
    }
    return 1;
}

// Turns digit bytes into text for CFW_GetApnInfo: {4,6,0,0,1,0xF} becomes "46001" and finds
// "3gnet", while {4,6,0,0,0,4} becomes "460004", which has no row, and gives false.
bool AT_GetOperatorDefaultApn(const uint8_t operator_id[6], CFW_APNS_UNAME_UPWD *apn)
{
    /* The digits up to the first filler make the operator code. */
    uint8_t text[7] = {};
    for (unsigned i = 0; i < 6 && operator_id[i] < 10; i++)
        text[i] = uint8_t('0' + operator_id[i]);
    return CFW_GetApnInfo(apn, text) == 0;
}

// Keeps the pointer, not a copy, so the structure must stay valid for as long as the modem can
// call in.
void cfwApSetSettingsHooks(const cfwApSettingsHooks_t *hooks) { gSettingsHooks = hooks; }

void cfwApSetSimLockHook(cfwApSimLockHook_t hook) { gSimLockHook = hook; }

// Returns 0 only when the hook reports success; a null record, a SIM index above 1 or an absent
// hook gives 1.
uint32_t CFW_GetDftPdnInfoFromAP(CFW_GPRS_DFTPDN_INFO *nDftPdn, CFW_SIM_ID nSimID)
{
    if (nDftPdn == nullptr || nSimID >= kSims)
        return 1;
    const cfwApSettingsHooks_t *hooks = gSettingsHooks;
    if (hooks == nullptr || hooks->default_pdn == nullptr)
        return 1;
    return hooks->default_pdn(uint8_t(nSimID), nDftPdn) ? 0 : 1;
}

uint8_t CFW_GetDefaultLteCidCtoA(void) { return CFW_DEFAULT_LTE_CID; }

uint32_t CFW_GetDetectMBS(uint8_t *pMode)
{
    const cfwApSettingsHooks_t *hooks = gSettingsHooks;
    *pMode = hooks != nullptr && hooks->detect_mbs != nullptr ? hooks->detect_mbs() : 0;
    return 0;
}

uint8_t CFW_NwGetLockBCCHCtoA(void)
{
    const cfwApSettingsHooks_t *hooks = gSettingsHooks;
    return hooks != nullptr && hooks->lock_bcch != nullptr ? hooks->lock_bcch() : 0;
}

// 1 means use the ISIM, which is also the answer for a null operator. A missing settings hook
// doesn't disable it; only a hook returning false does.
uint8_t CFW_NwIsUseISIM(char *plmnStr)
{
    if (plmnStr == nullptr) {
        OSI_LOGE("CFW_NwIsUseISIM wrong parameter");
        return 1;
    }
    const cfwApSettingsHooks_t *hooks = gSettingsHooks;
    if (hooks != nullptr && hooks->use_isim != nullptr && !hooks->use_isim()) {
        OSI_LOGI("CFW_NwIsUseISIM disable by at setting");
        return 0;
    }
    char plmn[8] = {};
    // Reads seven bytes whatever they hold, so the caller must supply that many; the eighth stays
    // zero and ends the string for the log and strcmp.
    memcpy(plmn, plmnStr, 7); /* what came is not trusted to end */
    OSI_LOGI("CFW_NwIsUseISIM plmnStr %s", plmn);
    return strcmp(plmn, "45202") == 0 ? 0 : 1;
}

// The hook receives a zeroed record and fills it in. The return value is 0 even in the locked
// fallback, so the outcome is in the record's status.
uint32_t CFW_GetSimLockStatusFromAP(CFW_SRV_SIMLOCKDATA_T *data)
{
    memset(data, 0, sizeof *data);
    if (gSimLockHook != nullptr) {
        gSimLockHook(data);
    } else {
        /* Nobody can say whether the module is locked: it stays locked. */
        OSI_LOGE("simlock: no SIM-lock service named, the module counts as locked");
        data->SIM_lock_status = CFW_SIM_LOCK_STATUS_ALL;
    }
    return 0;
}

// Supplies nothing: reports 1 and leaves ssim_info unwritten.
uint32_t CFW_GetSSimFileInfoFromAP(CFW_SSIM_FILE_INFO_T *ssim_info, CFW_SIM_ID nSimID)
{
    (void)ssim_info, (void)nSimID;
    return 1;
}

uint32_t CFW_SetSoftSimDefaultInfo(uint8_t *nImsi, uint8_t *nKey, uint8_t *nPlmn)
{
    (void)nImsi, (void)nKey, (void)nPlmn;
    return 1;
}

uint32_t CFW_WriteLongSmsInfo(uint8_t nStorage, uint8_t nStatus, uint32_t nParam1, uint32_t nParam2, uint8_t nSimID)
{
    (void)nStorage, (void)nStatus, (void)nParam1, (void)nParam2, (void)nSimID;
    return 1;
}

// Accepts the result without reading it and reports 0.
uint32_t CFW_WifiSentestGetResult(CFW_WIFISENTEST_RES wifi_res)
{
    (void)wifi_res;
    return 0;
}

uint16_t sim_GetSimCardModeCB(uint8_t nSimID)
{
    if (nSimID >= kSims || gVsimHooks[nSimID].card_mode == nullptr)
        return 0;
    const uint16_t mode = gVsimHooks[nSimID].card_mode(nSimID);
    if (mode == 0)
        return 0;
    for (uint16_t m : kVsimModes) {
        // A mode is reported only if the SIM can also be reset through a hook: 17 with a reset
        // hook gives 17, without one 0.
        if (mode == m)
            return gVsimHooks[nSimID].reset != nullptr ? mode : 0;
    }
    OSI_LOGW("vsim: card mode %u of SIM %u ignored", mode, nSimID);
    return 0;
}

// *ATRSize is the room on entry and the length on return. Without a reset hook the length is 0 and
// the result 0xFFFF.
uint16_t sim_VsimResetCB(uint8_t *ATRData, uint8_t *ATRSize, uint8_t nSimID)
{
    if (nSimID >= kSims || gVsimHooks[nSimID].reset == nullptr) {
        *ATRSize = 0;
        return 0xFFFF;
    }
    if (*ATRSize > 100) /* the answer holds 100 bytes */
        *ATRSize = 100;
    const uint16_t rc = gVsimHooks[nSimID].reset(nSimID, ATRData, ATRSize);
    // Limited again after the call, since the hook may have set a length larger than the room it
    // was given.
    if (*ATRSize > 100)
        *ATRSize = 100;
    return rc;
}

// Without a hook it returns 0 and writes nothing; otherwise it returns the hook's status word,
// with *RxSize going from room to length.
uint16_t sim_VsimProcessApduCB(uint16_t TxSize, uint8_t *RxData, uint16_t *RxSize, uint8_t nSimID, uint8_t *TxData)
{
    const uint8_t sim = nSimID & 0xFF;
    if (sim >= kSims || gVsimHooks[sim].apdu == nullptr)
        return 0;
    if (*RxSize > 280) /* the answer holds 280 bytes */
        *RxSize = 280;
    OSI_LOGI("VSIM APDU REQ: %u bytes", TxSize);
    // The hook takes its arguments in another order than this function: request and its size
    // first, then the answer and its size.
    const uint16_t sw = gVsimHooks[sim].apdu(sim, TxData, TxSize, RxData, RxSize);
    if (*RxSize > 280)
        *RxSize = 280;
    OSI_LOGI("VSIM APDU RSP: %u bytes, status 0x%04x", *RxSize, sw);
    return sw;
}

} // extern "C"
