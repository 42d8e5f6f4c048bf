/* The application-image loader: header, version, signature and CRC checks,
 * sections, and stub binding through the export table. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'P', 'P', 'I')

#include "app_image.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "calclib.h"
#include "drv_secure.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "osi_api.h"


// The high half must equal an image's major number and the low half caps its minor. With
// 0x00010000 only 0x00010000 passes: 0x00010001 asks for too high a minor, 0x00020000 for another
// major.
extern "C" const uint32_t gCoreExportVersion = 0x00010000;

static_assert(APP_IMAGE_RAM_START == CONFIG_APPIMG_RAM_ADDRESS &&
                  APP_IMAGE_RAM_END == CONFIG_APPIMG_RAM_ADDRESS + CONFIG_APPIMG_RAM_SIZE,
              "the image's RAM window is the chip's application-image area above the heap");

namespace {

bool inFlashWindow(uint32_t a) { return a >= APP_IMAGE_FLASH_START && a < APP_IMAGE_FLASH_END; }

// Subtracting start from the window's end, instead of adding size to start, keeps a huge size from
// wrapping past 32 bits. For example, start 0x80FBFF00 takes a size of 0x100 but not 0x101.
bool inRam(uint32_t start, uint32_t size)
{
    return start >= APP_IMAGE_RAM_START && start <= APP_IMAGE_RAM_END && size <= APP_IMAGE_RAM_END - start;
}

/* An entry point lies in the image or in the RAM window. */
bool entryValid(uint32_t entry, uint32_t image, uint32_t image_size)
{
    return (entry >= image && entry - image < image_size) || inRam(entry, 1);
}

bool versionAccepted(uint32_t v)
{
    uint32_t major = v >> 16, minor = v & 0xFFFF;
    return major == (gCoreExportVersion >> 16) && minor <= (gCoreExportVersion & 0xFFFF);
}

// The four bytes of image_crc at offset 8 count as zeros, since the stored value cannot cover
// itself; whatever builds an image must do the same. The size must be at least 12 or the last
// length wraps, which the caller's check against the header size ensures.
uint32_t imageCrc(const uint8_t *image, uint32_t size)
{
    static const uint8_t kZero[4] = {};
    uint32_t crc = crc32Update(crc32Init(), image, 8);
    crc = crc32Update(crc, kZero, 4);
    return crc32Update(crc, image + 12, size - 12);
}

bool withinImage(const appImageSection_t &s, uint32_t image_size)
{
    return s.offset <= image_size && s.size <= image_size - s.offset;
}

bool loadSection(const uint8_t *image, uint32_t image_size, const appImageSection_t &s)
{
    // An empty section passes before its type or addresses are looked at, so an unused all-zero
    // entry does no harm.
    if (s.size == 0)
        return true;
    switch (s.type) {
    case APP_SECTION_IGNORE:
        return true;
    case APP_SECTION_COPY:
        if (!inRam(s.lma, s.size) || !withinImage(s, image_size))
            return false;
        memcpy(reinterpret_cast<void *>(uintptr_t(s.lma)), image + s.offset, s.size);
        return true;
    case APP_SECTION_STUB:
        if (!inRam(s.lma, s.size) || !withinImage(s, image_size))
            return false;
        return appImageLoadStub(image + s.offset, reinterpret_cast<void *>(uintptr_t(s.lma)), s.size);
    case APP_SECTION_ZERO:
        if (!inRam(s.lma, s.size))
            return false;
        memset(reinterpret_cast<void *>(uintptr_t(s.lma)), 0, s.size);
        return true;
    case APP_SECTION_XIP:
        return withinImage(s, image_size);
    default:
        return false;
    }
}

} // namespace

// Binary search over the range from lo up to but not including hi. The table must stay in
// ascending tag order, or exported tags will be missed; an empty table gives 0.
extern "C" uint32_t appImageExportFind(uint32_t tag)
{
    uint32_t lo = 0, hi = gCoreApiCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t t = gCoreApiTable[mid].tag;
        if (t == tag)
            return gCoreApiTable[mid].address;
        if (t < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

extern "C" bool appImageLoadStub(const void *stub, void *dest, uint32_t size)
{
    const auto *in = static_cast<const uint8_t *>(stub);
    auto *out = static_cast<uint8_t *>(dest);
    // An entry is a word copied unchanged, then a tag that is replaced by its address. With size
    // 20 the entries at 0 and 8 are bound and the last 4 bytes are left unwritten.
    for (uint32_t at = 0; at + 8 <= size; at += 8) {
        uint32_t word0, tag;
        memcpy(&word0, in + at, 4);
        memcpy(&tag, in + at + 4, 4);
        uint32_t address = appImageExportFind(tag);
        if (address == 0) {
            OSI_LOGE("app image: tag 0x%08x is not exported", unsigned(tag));
            return false;
        }
        memcpy(out + at, &word0, 4);
        memcpy(out + at + 4, &address, 4);
    }
    return true;
}

extern "C" bool appImageFromMem(const void *address, appImageHandler_t *handler)
{
    uint32_t base = uint32_t(uintptr_t(address));
    OSI_LOGI("app image at 0x%08x", unsigned(base));
    if (handler == nullptr || base % 4 != 0 || !inFlashWindow(base))
        return false;
    appImageHeader_t h;
    memcpy(&h, address, sizeof(h));
    OSI_LOGI("app image: magic 0x%08x size %u version 0x%08x", unsigned(h.magic), unsigned(h.image_size),
             unsigned(h.stub_version));
    // The size is bounded before the signature, CRC and section steps rely on it. At base
    // 0x60330000 an image may take at most 0x10000 bytes.
    if (h.magic != APP_IMAGE_MAGIC || h.image_size <= APP_IMAGE_HEADER_SIZE ||
        h.image_size > APP_IMAGE_FLASH_END - base)
        return false;
    if (!versionAccepted(h.stub_version))
        return false;
    if (h.enter == 0 || !entryValid(h.enter, base, h.image_size))
        return false;
    // These three are optional, unlike enter: a zero passes and becomes a null pointer in the
    // handler, so the caller must test it before a call.
    for (uint32_t e : {h.exit, h.get_param, h.set_param}) {
        if (e != 0 && !entryValid(e, base, h.image_size))
            return false;
    }
    /* With secure boot off (its fuses not blown) an unsigned image loads, as
     * every other image of the chip does; with it on, the signature block
     * after the image must vouch for it. */
    if (drvSecureBootEnable()) {
        if (h.image_size + APP_IMAGE_SIGNATURE_SIZE > APP_IMAGE_FLASH_END - base ||
            !drvSecureEmbedSigCheck(address, h.image_size + APP_IMAGE_SIGNATURE_SIZE)) {
            OSI_LOGE("app image: signature check failed");
            return false;
        }
    }
    const auto *image = static_cast<const uint8_t *>(address);
    uint32_t crc = imageCrc(image, h.image_size);
    if (crc != h.image_crc) {
        OSI_LOGE("app image: crc 0x%08x, header says 0x%08x", unsigned(crc), unsigned(h.image_crc));
        return false;
    }
    // RAM is first written here, after the header, signature and CRC checks. Sections load in
    // header order, and a rejected one leaves the earlier ones in RAM.
    for (const appImageSection_t &s : h.sections) {
        if (!loadSection(image, h.image_size, s)) {
            OSI_LOGE("app image: section type %u rejected", unsigned(s.type));
            return false;
        }
    }
    handler->enter = reinterpret_cast<void (*)(void *)>(uintptr_t(h.enter));
    handler->exit = reinterpret_cast<void (*)(void)>(uintptr_t(h.exit));
    handler->get_param = reinterpret_cast<bool (*)(uint32_t, void *)>(uintptr_t(h.get_param));
    handler->set_param = reinterpret_cast<bool (*)(uint32_t, const void *)>(uintptr_t(h.set_param));
    OSI_LOGI("app image loaded: enter 0x%08x", unsigned(h.enter));
    // The sections just written can hold code, so the instruction cache is synchronised before the
    // caller can jump to an entry point.
    osiICacheSyncAll();
    return true;
}
