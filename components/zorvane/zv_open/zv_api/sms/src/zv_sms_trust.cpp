// The trusted-number filter of incoming calls and messages: per SIM a set
// of switches and 20 numbers in "/config/trust_num_cfg.nv". A record that
// cannot be read filters nothing, as the setting's owner intends: the
// filter is a convenience of the application, not an access control.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'M', 'S')

#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "vfs.h"
#include "zv_open_internal.h"
#include "zv_sms.h"

namespace {

const char kTrustFile[] = "/config/trust_num_cfg.nv";
constexpr size_t kNumberLen = 21;
constexpr unsigned kNumbers = 20;
// The power-management tag of the modem's wake lock.
constexpr unsigned kModemWakeTag = 0x20205043;

struct TrustCtx {
    uint32_t trust_en; // en_uni bits 0..1, en_sleep 2..3, en_sms 4..5, en_call 6..7
    char trust_num[kNumbers][kNumberLen];
};
static_assert(sizeof(TrustCtx) == 424, "one SIM's record is 424 bytes");

bool readTrust(uint8_t nSim, TrustCtx *out)
{
    auto *all = static_cast<TrustCtx *>(calloc(2, sizeof(TrustCtx)));
    if (all == nullptr) {
        ZV_LOG("calloc trust fail");
        return false;
    }
    const bool ok = vfs_sfile_read(kTrustFile, all, 2 * sizeof(TrustCtx)) == ssize_t(2 * sizeof(TrustCtx));
    if (ok)
        *out = all[nSim];
    else
        ZV_LOG("get trust fail");
    free(all);
    return ok;
}

size_t boundedLen(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0)
        n++;
    return n;
}

bool matches(const char *number, size_t len, const char *entry)
{
    const size_t entryLen = boundedLen(entry, kNumberLen);
    if (entryLen == 0)
        return false;
    const bool international = number[0] == '+' || (number[0] == '0' && number[1] == '0');
    if (international) {
        // The entry may lack the country code: strictly shorter by at most
        // six characters and equal to the number's tail.
        return entryLen < len && len - entryLen <= 6 && memcmp(number + len - entryLen, entry, entryLen) == 0;
    }
    return entryLen == len && memcmp(number, entry, len) == 0;
}

} // namespace

extern "C" {

bool zorv_trust_num_check(uint8_t nSim, const char *phone_num, bool is_call)
{
    if (phone_num == nullptr || nSim >= 2)
        return false;
    const size_t len = boundedLen(phone_num, kNumberLen + 1);
    if (len > kNumberLen) {
        ZV_LOG("phone_num err");
        return false;
    }
    TrustCtx ctx;
    if (!readTrust(nSim, &ctx)) {
        ZV_LOG("get trust_ctx fail");
        return true;
    }
    const uint32_t en = ctx.trust_en;
    const unsigned enUni = en & 3, enSleep = (en >> 2) & 3, enSms = (en >> 4) & 3, enCall = (en >> 6) & 3;
    if ((is_call ? enCall : enSms) == 0)
        return true;
    const bool filtering =
        enUni != 0 || (enSleep == 1 && gAtSetting.csclk != 0 && zorv_get_pm_resume_source() == kModemWakeTag);
    if (!filtering)
        return true;
    ZV_LOG("phone_num:%s", phone_num);
    for (const auto &entry : ctx.trust_num) {
        if (matches(phone_num, len, entry))
            return true;
    }
    return false;
}

} // extern "C"
