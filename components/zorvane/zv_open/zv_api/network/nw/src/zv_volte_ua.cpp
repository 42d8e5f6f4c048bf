// The IMS user agent in the modem's NV (item 2049, 255 bytes at offset 24),
// filled in once from the device identity at power-on, and the helpers that
// read and write a field of a modem NV item.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'U', 'A')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nvm.h"
#include "zv_dev.h"
#include "zv_open_internal.h"
#include "zv_volte.h"

namespace {

constexpr uint16_t kImsNvId = 2049;
constexpr uint32_t kUserAgentOffset = 24;
constexpr uint32_t kUserAgentSize = 255;

// The whole item in a new block of its size; NULL when it has none.
uint8_t *readItem(uint16_t nvid, int *size)
{
    *size = nvmReadItem(nvid, nullptr, 0);
    if (*size <= 0) {
        ZV_LOG("r nvid %d err", nvid);
        return nullptr;
    }
    auto *item = static_cast<uint8_t *>(malloc(size_t(*size)));
    if (item != nullptr && nvmReadItem(nvid, item, unsigned(*size)) != *size) {
        free(item);
        return nullptr;
    }
    return item;
}

} // namespace

extern "C" {

bool nvmGetNvParam(uint16_t nvid, uint32_t offset, void *data, uint32_t d_size)
{
    int size = 0;
    uint8_t *item = data != nullptr ? readItem(nvid, &size) : nullptr;
    if (item == nullptr)
        return false;
    const bool fits = offset <= uint32_t(size) && d_size <= uint32_t(size) - offset;
    if (fits)
        memcpy(data, item + offset, d_size);
    free(item);
    return fits;
}

bool nvmSetNvParam(uint16_t nvid, uint32_t offset, const void *data, uint32_t d_size)
{
    int size = 0;
    uint8_t *item = data != nullptr ? readItem(nvid, &size) : nullptr;
    if (item == nullptr)
        return false;
    bool ok = offset <= uint32_t(size) && d_size <= uint32_t(size) - offset;
    if (ok) {
        memcpy(item + offset, data, d_size);
        ok = nvmWriteItem(nvid, item, unsigned(size)) == size;
        if (!ok)
            ZV_LOG("w nvid/0x%d err", nvid);
    }
    free(item);
    return ok;
}

void zv_volte_user_agent_init(void)
{
    char ua[kUserAgentSize + 1] = {};
    if (!nvmGetNvParam(kImsNvId, kUserAgentOffset, ua, kUserAgentSize) || ua[0] != '\0')
        return;
    char maker[64] = {}, model[64] = {}, rev[64] = {};
    snprintf(maker, sizeof maker, "%s", ZV_DEV_MANUFACTURER);
    zv_dev_get_model(model, sizeof model);
    zv_dev_get_firmware_version(rev, sizeof rev);
    snprintf(ua, sizeof ua, "PRD-IR92/11 %s/%s-%s device-type/unknow-device mno-custom/none", maker, model, rev);
    nvmSetNvParam(kImsNvId, kUserAgentOffset, ua, kUserAgentSize);
}

} // extern "C"
