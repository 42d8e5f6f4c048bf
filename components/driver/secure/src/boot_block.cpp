/* The boot block's encryption under the chip's own key (see drv_boot_block.h
 * for the layout and why the steps come in this order). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'E', 'C', 'B')
#include "drv_boot_block.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "calclib.h"
#include "drv_secure.h"
#include "drv_spiflash.h"
#include "osi_api.h"

namespace {

/* The chip's unique id: double efuse blocks 12 and 13. */
constexpr uint32_t kUidBlockHigh = 12, kUidBlockLow = 13;
constexpr uint32_t kMaxBytes = DRV_BOOT_BLOCK_MAX_SECTORS * DRV_BOOT_SECTOR_SIZE;

static_assert(DRV_BOOT_STAGING_OFFSET >= kMaxBytes, "the staging copy follows the block");
static_assert(DRV_BOOT_STAGING_OFFSET + kMaxBytes <= DRV_BOOT_MARKER_OFFSET, "the marker follows the staging copy");
static_assert(DRV_BOOT_MARKER_DONE_OFFSET + sizeof(drvBootMarker_t) <= DRV_BOOT_AREA_SIZE, "the area holds it all");

/* The AES-128 key: the first half of SHA-256 over a purpose text and the
 * unique id, so the ROM derives the same key at every start and no key is
 * stored anywhere. False when the id cannot be read or is blank. */
bool chipKey(uint8_t key[16])
{
    uint32_t high = 0, low = 0;
    if (!drvEfuseRead(true, kUidBlockHigh, &high) || !drvEfuseRead(true, kUidBlockLow, &low) || (high | low) == 0)
        return false;
    static const char kPurpose[] = "boot block key";
    uint8_t input[sizeof kPurpose + 8];
    memcpy(input, kPurpose, sizeof kPurpose);
    for (int i = 0; i < 4; i++) {
        input[sizeof kPurpose + i] = uint8_t(high >> (24 - 8 * i));
        input[sizeof kPurpose + 4 + i] = uint8_t(low >> (24 - 8 * i));
    }
    uint8_t digest[32];
    bool ok = mbedtls_sha256_ret(input, sizeof input, digest, 0) == 0;
    mbedtls_platform_zeroize(input, sizeof input);
    if (ok)
        memcpy(key, digest, 16);
    mbedtls_platform_zeroize(digest, sizeof digest);
    return ok;
}

uint32_t markerCheck(const drvBootMarker_t &m) { return crc32Calc(&m, offsetof(drvBootMarker_t, check)); }

bool markerValid(const drvBootMarker_t &m, uint32_t magic)
{
    return m.magic == magic && m.sectors >= 1 && m.sectors <= DRV_BOOT_BLOCK_MAX_SECTORS && m.check == markerCheck(m);
}

bool readMarker(drvSpiFlash_t *d, uint32_t offset, drvBootMarker_t *m)
{
    return drvSpiFlashRead(d, offset, m, sizeof(*m));
}

/* The plain block's sectors into `buf`; false when the head or the body's
 * CRC does not hold (no plain block there). */
bool readPlainBlock(drvSpiFlash_t *d, uint8_t *buf, uint32_t *sectors)
{
    drvBootBlockHead_t head;
    if (!drvSpiFlashRead(d, 0, &head, sizeof head) || head.magic != DRV_BOOT_BLOCK_MAGIC ||
        head.size > kMaxBytes - sizeof head)
        return false;
    uint32_t n = (uint32_t(sizeof head) + head.size + DRV_BOOT_SECTOR_SIZE - 1) / DRV_BOOT_SECTOR_SIZE;
    if (!drvSpiFlashRead(d, 0, buf, n * DRV_BOOT_SECTOR_SIZE) ||
        crc32Calc(buf + sizeof head, head.size) != head.crc)
        return false;
    *sectors = n;
    return true;
}

bool writeSectors(drvSpiFlash_t *d, uint32_t offset, const uint8_t *data, uint32_t sectors)
{
    for (uint32_t i = 0; i < sectors; i++) {
        uint32_t at = offset + i * DRV_BOOT_SECTOR_SIZE;
        const uint8_t *from = data + i * DRV_BOOT_SECTOR_SIZE;
        if (!drvSpiFlashErase(d, at, DRV_BOOT_SECTOR_SIZE) || !drvSpiFlashWrite(d, at, from, DRV_BOOT_SECTOR_SIZE) ||
            !drvSpiFlashReadCheck(d, at, from, DRV_BOOT_SECTOR_SIZE)) {
            OSI_LOGE("boot block: sector at 0x%x not written", unsigned(at));
            return false;
        }
    }
    return true;
}

bool programMarker(drvSpiFlash_t *d, uint32_t offset, uint32_t magic, uint32_t sectors, uint32_t cipherCrc)
{
    drvBootMarker_t m = {magic, sectors, cipherCrc, 0};
    m.check = markerCheck(m);
    return drvSpiFlashWrite(d, offset, &m, sizeof m) && drvSpiFlashReadCheck(d, offset, &m, sizeof m);
}

bool reencrypt(drvSpiFlash_t *d, const uint8_t key[16], uint8_t *buf)
{
    drvBootMarker_t staged, done;
    if (!readMarker(d, DRV_BOOT_MARKER_OFFSET, &staged) || !readMarker(d, DRV_BOOT_MARKER_DONE_OFFSET, &done))
        return false;
    const bool haveStaged = markerValid(staged, DRV_BOOT_MARKER_STAGED);
    if (haveStaged && markerValid(done, DRV_BOOT_MARKER_DONE) && done.sectors == staged.sectors &&
        done.cipher_crc == staged.cipher_crc)
        return true; /* encrypted before */

    uint32_t sectors = 0, cipherCrc = 0;
    if (haveStaged && drvSpiFlashRead(d, DRV_BOOT_STAGING_OFFSET, buf, staged.sectors * DRV_BOOT_SECTOR_SIZE) &&
        crc32Calc(buf, staged.sectors * DRV_BOOT_SECTOR_SIZE) == staged.cipher_crc) {
        /* A cut stopped the rewrite of the block's sectors: the staging copy
         * (what the ROM starts now) goes on from where it was. */
        OSI_LOGI("boot block: going on with the staged copy");
        sectors = staged.sectors;
        cipherCrc = staged.cipher_crc;
    } else {
        if (!readPlainBlock(d, buf, &sectors)) {
            OSI_LOGE("boot block: no valid plain boot block, nothing changed");
            return false;
        }
        aesEncryptObj(buf, sectors * DRV_BOOT_SECTOR_SIZE, key);
        cipherCrc = crc32Calc(buf, sectors * DRV_BOOT_SECTOR_SIZE);
        if (!drvSpiFlashErase(d, DRV_BOOT_MARKER_OFFSET, DRV_BOOT_SECTOR_SIZE) ||
            !writeSectors(d, DRV_BOOT_STAGING_OFFSET, buf, sectors) ||
            !programMarker(d, DRV_BOOT_MARKER_OFFSET, DRV_BOOT_MARKER_STAGED, sectors, cipherCrc)) {
            OSI_LOGE("boot block: staging failed, the plain block stays");
            return false;
        }
    }
    if (!writeSectors(d, 0, buf, sectors) ||
        !programMarker(d, DRV_BOOT_MARKER_DONE_OFFSET, DRV_BOOT_MARKER_DONE, sectors, cipherCrc)) {
        OSI_LOGE("boot block: rewrite failed, the staged copy stays");
        return false;
    }
    OSI_LOGI("boot block: encrypted, %u sectors", unsigned(sectors));
    return true;
}

} // namespace

extern "C" bool drvSecureReencryptBootBlock(void)
{
    drvSpiFlash_t *d = drvSpiFlashOpen(DRV_NAME_SPI_FLASH);
    if (d == nullptr) {
        OSI_LOGE("boot block: no internal flash");
        return false;
    }
    uint8_t key[16];
    if (!chipKey(key)) {
        OSI_LOGE("boot block: the chip has no unique id, no key");
        return false;
    }
    auto *buf = static_cast<uint8_t *>(malloc(kMaxBytes));
    if (buf == nullptr) {
        mbedtls_platform_zeroize(key, sizeof key);
        return false;
    }
    /* The boot area is write-prohibited from start-up on: lifted for the
     * rewrite only, and put back as it was. */
    const bool prohibited = (d->block_prohibit[0] & 1u) != 0;
    drvSpiFlashClearRangeWriteProhibit(d, 0, DRV_BOOT_AREA_SIZE);
    bool ok = reencrypt(d, key, buf);
    if (prohibited)
        drvSpiFlashSetRangeWriteProhibit(d, 0, DRV_BOOT_AREA_SIZE);
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(buf, kMaxBytes);
    free(buf);
    return ok;
}
