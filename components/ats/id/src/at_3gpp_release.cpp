// The 3GPP release the modem works to: one byte of its NV block 0, read
// and written through the engineering-mode calls.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'I', 'D')

#include "ats_id.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint8_t kNvBlock = 0;
constexpr uint16_t kReleaseOffset = 524;
constexpr uint8_t kFirstRelease = 8;
constexpr uint8_t kLastRelease = 13;
// The engineering command that tells the protocol stack whether it works to
// release 10 (sent for releases 10 and 13).
constexpr uint32_t kEngModule = 7, kEngRelease10 = 4;

} // namespace

extern "C" {

bool zorv_get_3gpp_release_version(uint8_t *version, uint8_t nSim)
{
    if (version == nullptr)
        return false;
    const uint8_t *block = CFW_EmodGetNvData(kNvBlock, nSim);
    if (block == nullptr)
        return false;
    *version = uint8_t(block[kReleaseOffset] + kFirstRelease);
    ZV_LOG("version=%d", *version);
    return true;
}

bool zorv_set_3gpp_release_version(uint8_t version, uint8_t nSim)
{
    if (version < kFirstRelease || version > kLastRelease)
        return false;
    uint8_t data = uint8_t(version - kFirstRelease);
    if (CFW_EmodSetNvData(kNvBlock, kReleaseOffset, 1, &data, nSim) != 0 || CFW_EmodSaveNvData(kNvBlock, nSim) != 0) {
        ZV_LOG("set release %d failed", version);
        return false;
    }
    if ((version == 10 || version == 13) &&
        CFW_EmodEngineerCmd(kEngModule, kEngRelease10, version == 10 ? 1 : 0, 0, 0) != 0) {
        ZV_LOG("release engineering command failed");
        return false;
    }
    return true;
}

} // extern "C"
