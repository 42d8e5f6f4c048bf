// The secure data store: per record a ring of sixteen slots (one per sector)
// of which exactly one holds the live copy once a write has finished; two
// live copies mean a write was cut before the older was spent, and then the
// one that follows the other round the ring is the newer.
//
// The backup file lies in the user drive, which applications and the file
// commands write: a copy in it is restored only with the tag the store wrote
// beside it (HMAC-SHA256 under a key derived from the device key of the
// encrypted file store), so a copy put there or changed by anyone else is
// refused instead of being taken into the flash ring.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'E', 'C')

#include "zv_securedata.h"

#include <stdlib.h>
#include <string.h>

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "calclib.h"
#include "drv_spiflash.h"
#include "osi_api.h"
#include "zorv_sfs.h"
#include "zv_file.h"
#include "zv_open_internal.h"

namespace {

constexpr uint32_t kHeader = sizeof(St_SecData);
constexpr int kNoSlot = -1;
constexpr int kPairWalkSteps = 33;

drvSpiFlash_t *flash()
{
    static drvSpiFlash_t *d = nullptr;
    if (d == nullptr)
        d = drvSpiFlashOpen(OSI_MAKE_TAG('S', 'F', 'L', '1'));
    return d;
}

uint32_t slotAddress(uint8_t index, int sector)
{
    return ZV_SECDAT_AREA_OFFSET + uint32_t(sector) * ZV_SECDAT_SECTOR_SIZE + zv_securedata_slot_offset(index);
}

uint32_t copyCrc(const St_SecData &h, const uint8_t *data)
{
    uint8_t head[4] = {h.index, h.version, uint8_t(h.data_len), uint8_t(h.data_len >> 8)};
    uint32_t crc = crc32Update(crc32Init(), head, sizeof(head));
    return crc32Update(crc, data, h.data_len);
}

/* A slot image (header and maximum data) and whether it is a live copy. */
bool validCopy(uint8_t index, const uint8_t *slot)
{
    St_SecData h;
    memcpy(&h, slot, kHeader);
    return h.version == 0xFF && h.index == index && h.data_len <= zv_securedata_max_len(index) &&
           copyCrc(h, slot + kHeader) == h.crc;
}

struct Census {
    int first = kNoSlot; /* first live slot in sector order */
    int count = 0;
    uint8_t version[ZV_SECDAT_SECTOR_COUNT];
};

bool takeCensus(uint8_t index, Census &c, uint8_t *slot)
{
    uint32_t size = kHeader + zv_securedata_max_len(index);
    for (int s = 0; s < ZV_SECDAT_SECTOR_COUNT; s++) {
        if (!drvSpiFlashRead(flash(), slotAddress(index, s), slot, size))
            return false;
        c.version[s] = slot[1];
        if (validCopy(index, slot)) {
            if (c.first == kNoSlot)
                c.first = s;
            c.count++;
        }
    }
    return true;
}

/* With two live copies: the newer one (the second of the first pair of
 * neighbours both marked live), or kNoSlot when no such pair exists. */
int newerOfTwo(const Census &c)
{
    int s = c.first;
    for (int step = 0; step < kPairWalkSteps; step++) {
        int next = (s + 1) % ZV_SECDAT_SECTOR_COUNT;
        if (c.version[s] == 0xFF && c.version[next] == 0xFF)
            return next;
        s = next;
    }
    return kNoSlot;
}

int slotToRead(const Census &c)
{
    if (c.count == 1)
        return c.first;
    if (c.count == 2) {
        int newer = newerOfTwo(c);
        return newer != kNoSlot ? newer : c.first;
    }
    return kNoSlot;
}

int slotToWrite(const Census &c)
{
    if (c.count == 0)
        return 0;
    if (c.count == 2) {
        int newer = newerOfTwo(c);
        if (newer != kNoSlot)
            return (newer + 1) % ZV_SECDAT_SECTOR_COUNT;
    }
    return (c.first + 1) % ZV_SECDAT_SECTOR_COUNT;
}

/* ---- the backup file's tags ---- */

constexpr uint32_t kTagSize = ZV_SECDAT_MIRROR_TAG_SIZE;
const char kTagLabel[] = "secure data mirror tag";

/* The tag of a copy (header and data_len data bytes): HMAC-SHA256, cut to
 * 16 bytes, under a key derived from the device key, so that the tag key
 * is never the file store's cipher key itself. False when it cannot be
 * computed. */
bool mirrorTag(const uint8_t *copy, uint32_t size, uint8_t tag[kTagSize])
{
    const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    uint8_t deviceKey[16];
    uint8_t tagKey[32];
    uint8_t full[32];
    zorv_sfs_get_key(deviceKey);
    bool ok = md != nullptr &&
              mbedtls_md_hmac(md, deviceKey, sizeof deviceKey, (const uint8_t *)kTagLabel, sizeof kTagLabel - 1,
                              tagKey) == 0 &&
              mbedtls_md_hmac(md, tagKey, sizeof tagKey, copy, size, full) == 0;
    if (ok)
        memcpy(tag, full, kTagSize);
    mbedtls_platform_zeroize(deviceKey, sizeof deviceKey);
    mbedtls_platform_zeroize(tagKey, sizeof tagKey);
    mbedtls_platform_zeroize(full, sizeof full);
    return ok;
}

/* Compares every byte, whatever the first difference. */
bool sameTag(const uint8_t a[kTagSize], const uint8_t b[kTagSize])
{
    uint8_t diff = 0;
    for (uint32_t i = 0; i < kTagSize; i++)
        diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

/* Whether `size` bytes at `offset` of the open file equal `bytes`. */
bool fileHolds(ZFILE fd, uint32_t offset, const uint8_t *bytes, uint32_t size)
{
    uint8_t *old = (uint8_t *)malloc(size);
    bool same = old != nullptr && zv_fseek(fd, (long)offset, VFS_SEEK_SET) == (int)offset &&
                zv_fread(old, 1, size, fd) == (int)size && memcmp(old, bytes, size) == 0;
    free(old);
    return same;
}

/* Writes `size` bytes at `offset` unless they are there already. */
bool fileKeeps(ZFILE fd, uint32_t offset, const uint8_t *bytes, uint32_t size)
{
    if (fileHolds(fd, offset, bytes, size))
        return true;
    return zv_fseek(fd, (long)offset, VFS_SEEK_SET) == (int)offset && zv_fwrite(bytes, 1, size, fd) == (int)size;
}

/* A file shorter than the sector image and the tags (one made for the
 * image alone, say) is filled up as an erased sector reads, so that every
 * slot and tag lies inside it. */
bool coverImageAndTags(ZFILE fd)
{
    const uint32_t end = zv_securedata_mirror_tag_offset(ZV_SECDAT_RECORD_MAX) + kTagSize;
    const int size = zv_fsize(fd);
    if (size < 0)
        return false;
    if (uint32_t(size) >= end)
        return true;
    const uint32_t missing = end - uint32_t(size);
    uint8_t *fill = (uint8_t *)malloc(missing);
    if (fill == nullptr)
        return false;
    memset(fill, 0xFF, missing);
    const bool ok = zv_fseek(fd, size, VFS_SEEK_SET) == size && zv_fwrite(fill, 1, missing, fd) == (int)missing;
    free(fill);
    return ok;
}

/* Writes the copy and its tag into the backup file where they differ
 * (never creates the file). The copy goes first: a cut between the two
 * leaves a copy whose tag does not match, which is never restored. */
void mirrorToBackup(uint8_t index, const uint8_t *copy, uint32_t size)
{
    ZFILE fd = zv_fopen(ZV_SECDAT_BACKUP_FILE, "rb+");
    if (fd <= 0) {
        ZV_LOG("[SECDAT] There is no file: %s", ZV_SECDAT_BACKUP_FILE);
        return;
    }
    if (!coverImageAndTags(fd))
        ZV_LOG("[SECDAT] %s cannot hold every slot and tag", ZV_SECDAT_BACKUP_FILE);
    uint32_t offset = zv_securedata_slot_offset(index);
    if (!fileHolds(fd, offset, copy, size)) {
        ZV_LOG("[SECDAT] data in file: %s is different ", ZV_SECDAT_BACKUP_FILE);
        if (zv_fseek(fd, (long)offset, VFS_SEEK_SET) == (int)offset)
            zv_fwrite(copy, 1, size, fd);
    }
    uint8_t tag[kTagSize];
    if (!mirrorTag(copy, size, tag) || !fileKeeps(fd, zv_securedata_mirror_tag_offset(index), tag, kTagSize))
        ZV_LOG("[SECDAT] the copy in %s is not authenticated", ZV_SECDAT_BACKUP_FILE);
    zv_fclose(fd);
}

/* Programs the copy into the slot, erasing and rewriting its sector when
 * the slot is not blank (the other records' slots read back first). */
bool programSlot(uint8_t index, int sector, const uint8_t *copy, uint32_t size)
{
    uint32_t addr = slotAddress(index, sector);
    uint8_t *buf = (uint8_t *)malloc(ZV_SECDAT_SECTOR_USED);
    if (buf == nullptr)
        return false;
    bool ok = drvSpiFlashRead(flash(), addr, buf, size);
    bool blank = ok;
    for (uint32_t i = 0; ok && i < size; i++)
        blank = blank && buf[i] == 0xFF;
    if (blank) {
        ok = drvSpiFlashWrite(flash(), addr, copy, size);
    } else if (ok) {
        uint32_t base = ZV_SECDAT_AREA_OFFSET + uint32_t(sector) * ZV_SECDAT_SECTOR_SIZE;
        ok = drvSpiFlashRead(flash(), base, buf, ZV_SECDAT_SECTOR_USED);
        memcpy(buf + zv_securedata_slot_offset(index), copy, size);
        ok = ok && drvSpiFlashErase(flash(), base, ZV_SECDAT_SECTOR_SIZE) &&
             drvSpiFlashWrite(flash(), base, buf, ZV_SECDAT_SECTOR_USED);
        osiThreadSleep(5);
    }
    free(buf);
    return ok;
}

/* The store's write of a prepared copy (header and data, `size` bytes). */
int writeCopy(uint8_t index, const uint8_t *copy, uint32_t size)
{
    uint32_t slotSize = kHeader + zv_securedata_max_len(index);
    uint8_t *slot = (uint8_t *)malloc(slotSize);
    if (slot == nullptr)
        return -3;
    Census c;
    if (!takeCensus(index, c, slot)) {
        free(slot);
        return -2;
    }
    int readable = slotToRead(c);
    if (readable != kNoSlot && drvSpiFlashRead(flash(), slotAddress(index, readable), slot, slotSize) &&
        memcmp(slot + 2, copy + 2, size - 2) == 0) {
        ZV_LOG("[SECDAT] no data changed, no need to write");
        free(slot);
        // The flash keeps it; a backup file made since (or one written
        // before its copies carried tags) is brought up to date.
        mirrorToBackup(index, copy, size);
        return 0;
    }
    free(slot);
    int target = slotToWrite(c);
    ZV_LOG("[SECDAT] write_addr:%08x", (unsigned)slotAddress(index, target));
    mirrorToBackup(index, copy, size);
    if (!programSlot(index, target, copy, size))
        return -2;
    // Only now are the other copies spent: a cut before leaves two live
    // copies, and the newer is found by its place in the ring.
    static const uint8_t kSpent = 0x00;
    for (int s = 0; s < ZV_SECDAT_SECTOR_COUNT; s++) {
        if (s != target && c.version[s] != 0x00)
            drvSpiFlashWrite(flash(), slotAddress(index, s) + 1, &kSpent, 1);
    }
    return 0;
}

int restoreFromBackup(uint8_t index, uint8_t *out, uint32_t len)
{
    ZFILE fd = zv_fopen(ZV_SECDAT_BACKUP_FILE, "rb");
    if (fd <= 0)
        return -2;
    uint32_t slotSize = kHeader + zv_securedata_max_len(index);
    uint8_t *slot = (uint8_t *)malloc(slotSize);
    if (slot == nullptr) {
        zv_fclose(fd);
        return -3;
    }
    long offset = (long)zv_securedata_slot_offset(index);
    long tagOffset = (long)zv_securedata_mirror_tag_offset(index);
    uint8_t stored[kTagSize], expected[kTagSize];
    bool ok = zv_fseek(fd, offset, VFS_SEEK_SET) == offset && zv_fread(slot, 1, slotSize, fd) == (int)slotSize &&
              validCopy(index, slot) && zv_fseek(fd, tagOffset, VFS_SEEK_SET) == tagOffset &&
              zv_fread(stored, 1, kTagSize, fd) == (int)kTagSize;
    zv_fclose(fd);
    St_SecData h;
    memcpy(&h, slot, kHeader);
    // Only a copy the store itself mirrored: one without its tag (changed,
    // put there by someone else, or mirrored before copies carried tags) is
    // not taken into the flash.
    if (ok && (!mirrorTag(slot, kHeader + h.data_len, expected) || !sameTag(stored, expected))) {
        ZV_LOG("[SECDAT] the copy in %s is not authenticated: not restored", ZV_SECDAT_BACKUP_FILE);
        ok = false;
    }
    int ret = -2;
    if (ok) {
        uint32_t n = h.data_len < len ? h.data_len : len;
        memcpy(out, slot + kHeader, n);
        writeCopy(index, slot, kHeader + h.data_len);
        ret = (int)n;
    }
    free(slot);
    return ret;
}

} // namespace

extern "C" {

uint32_t zv_securedata_max_len(uint8_t index)
{
    if (index >= 1 && index <= 8)
        return 52;
    if (index >= 9 && index <= 12)
        return 100;
    if (index == 13 || index == 14)
        return 500;
    if (index == 15 || index == 16)
        return 1000;
    return 0;
}

uint32_t zv_securedata_slot_offset(uint8_t index)
{
    uint32_t offset = 0;
    for (uint8_t k = 1; k < index && k <= ZV_SECDAT_RECORD_MAX; k++)
        offset += kHeader + zv_securedata_max_len(k);
    return offset;
}

uint32_t zv_securedata_mirror_tag_offset(uint8_t index)
{
    uint8_t k = index >= 1 && index <= ZV_SECDAT_RECORD_MAX ? index : 1;
    return ZV_SECDAT_SECTOR_USED + uint32_t(k - 1) * ZV_SECDAT_MIRROR_TAG_SIZE;
}

int zv_securedata_store(uint8_t index, const uint8_t *pdata, uint32_t len)
{
    uint32_t max = zv_securedata_max_len(index);
    if (max == 0 || pdata == nullptr || len < 1 || len > max)
        return -1;
    uint8_t *copy = (uint8_t *)malloc(kHeader + max);
    if (copy == nullptr)
        return -3;
    memset(copy, 0xFF, kHeader + max);
    St_SecData h = {index, 0xFF, uint16_t(len), 0};
    memcpy(copy + kHeader, pdata, len);
    h.crc = copyCrc(h, copy + kHeader);
    memcpy(copy, &h, kHeader);
    int ret = writeCopy(index, copy, kHeader + len);
    free(copy);
    // The write's own outcome is not reported, as callers expect.
    return ret == -3 ? -3 : 0;
}

int zv_securedata_read(uint8_t index, uint8_t *pBuffer, uint32_t len)
{
    uint32_t max = zv_securedata_max_len(index);
    if (max == 0 || pBuffer == nullptr || len == 0) {
        ZV_LOG("[SECDAT] para invalid index:%d, pBuffer:%08x, len:%d", index, (unsigned)(uintptr_t)pBuffer,
               (int)len);
        return -1;
    }
    uint8_t *slot = (uint8_t *)malloc(kHeader + max);
    if (slot == nullptr)
        return -3;
    Census c;
    if (!takeCensus(index, c, slot)) {
        free(slot);
        return -2;
    }
    int s = slotToRead(c);
    if (s == kNoSlot) {
        free(slot);
        return restoreFromBackup(index, pBuffer, len);
    }
    ZV_LOG("[SECDAT] %08x", (unsigned)slotAddress(index, s));
    int ret = -2;
    if (drvSpiFlashRead(flash(), slotAddress(index, s), slot, kHeader + max) && validCopy(index, slot)) {
        St_SecData h;
        memcpy(&h, slot, kHeader);
        uint32_t n = h.data_len < len ? h.data_len : len;
        memcpy(pBuffer, slot + kHeader, n);
        ret = (int)n;
    } else {
        ZV_LOG("[SECDAT] crc unmatch");
    }
    free(slot);
    return ret;
}

} // extern "C"
