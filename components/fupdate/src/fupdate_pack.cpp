/* Parsing an update package's header and bulks, and the checks of what a
 * bulk expects to find: files, pieces of blocked files and flash ranges. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'U', 'P', 'D')
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "drv_spiflash.h"
#include "fupdate.h"
#include "osi_api.h"
#include "vfs.h"

namespace {

constexpr uint32_t kPieceSize = 64;
constexpr uint32_t kFlashChunk = 4096;

/* A cursor over the header bytes that refuses to read past them. */
struct Reader {
    const uint8_t *p;
    uint32_t avail;
    uint32_t pos = 0;
    bool ok = true;

    uint32_t u32()
    {
        if (!ok || avail - pos < 4) {
            ok = false;
            return 0;
        }
        uint32_t v;
        memcpy(&v, p + pos, 4);
        pos += 4;
        return v;
    }

    /* A name of `size` bytes (a multiple of 4), NUL-terminated inside. */
    const char *name(uint32_t size)
    {
        if (!ok || size == 0 || size % 4 != 0 || avail - pos < size) {
            ok = false;
            return nullptr;
        }
        const char *n = reinterpret_cast<const char *>(p + pos);
        if (memchr(n, '\0', size) == nullptr || n[0] == '\0') {
            ok = false;
            return nullptr;
        }
        pos += size;
        return n;
    }

    const fupdateBundle_t *bundles(uint32_t count)
    {
        if (!ok || count > (avail - pos) / sizeof(fupdateBundle_t)) {
            ok = false;
            return nullptr;
        }
        auto *b = reinterpret_cast<const fupdateBundle_t *>(p + pos);
        pos += count * sizeof(fupdateBundle_t);
        return b;
    }
};

bool fileNameOf(Reader &r, fupdateBulk_t *bulk)
{
    bulk->fname_size = r.u32();
    bulk->name = r.name(bulk->fname_size);
    if (!r.ok)
        return false;
    if (!fupdateNameAllowed(bulk->name)) {
        OSI_LOGE("fupdate: target name refused");
        return false;
    }
    return true;
}

bool parseFields(Reader &r, fupdateBulk_t *b)
{
    switch (b->type) {
    case BULK_PATCH_RAW_FLASH:
        b->flash_name = r.u32();
        b->base_address = r.u32();
        b->old_size = r.u32();
        b->old_crc = r.u32();
        b->bundle_count = r.u32();
        b->bundles = r.bundles(b->bundle_count);
        return r.ok;
    case BULK_PATCH_BLOCKED_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->old_file_size = r.u32();
        b->old_file_crc = r.u32();
        b->old_size = r.u32();
        b->old_crc = r.u32();
        b->new_size = r.u32();
        b->data_block_size = r.u32();
        b->bundle_count = r.u32();
        b->bundles = r.bundles(b->bundle_count);
        return r.ok && b->data_block_size != 0 && b->bundle_count <= FUPDATE_BLOCKED_MAX;
    case BULK_PATCH_PLAIN_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->old_size = r.u32();
        b->old_crc = r.u32();
        b->new_size = r.u32();
        b->comp_size = r.u32();
        b->comp_offset = r.u32();
        return r.ok;
    case BULK_PATCH_REMOVE_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->old_size = r.u32();
        b->old_crc = r.u32();
        return r.ok;
    case BULK_PATCH_INSERT_FILE:
        if (!fileNameOf(r, b))
            return false;
        b->new_size = r.u32();
        b->new_crc = r.u32();
        b->comp_size = r.u32();
        b->comp_offset = r.u32();
        return r.ok;
    default:
        return false;
    }
}

} // namespace

extern "C" {

bool fupdateNameAllowed(const char *name)
{
    if (name == nullptr || name[0] != '/')
        return false;
    size_t len = strlen(name);
    if (len >= VFS_PATH_MAX)
        return false;
    if (strncmp(name, FUPDATE_DIR "/", sizeof(FUPDATE_DIR)) == 0 || strcmp(name, FUPDATE_DIR) == 0)
        return false;
    /* The package's own files, wherever the start-up put them. */
    const char *own[] = {gFupdatePackFileName, gFupdateSignFileName, gFupdateStageFileName, gFupdateTempFileName};
    for (const char *path : own) {
        if (path != nullptr && strcmp(name, path) == 0)
            return false;
    }
    /* Every component is a plain name: not empty, not "." nor "..". */
    const char *c = name + 1;
    for (;;) {
        const char *end = strchr(c, '/');
        size_t n = end != nullptr ? size_t(end - c) : strlen(c);
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            return false;
        if (end == nullptr)
            return true;
        c = end + 1;
    }
}

bool fupdateParsePack(const void *header, uint32_t size, fupdatePackInfo_t *info)
{
    if (header == nullptr || info == nullptr || size < sizeof(fupdatePack_t))
        return false;
    memset(info, 0, sizeof(*info));
    memcpy(&info->head, header, sizeof(fupdatePack_t));
    const fupdatePack_t &h = info->head;
    const auto *bytes = static_cast<const uint8_t *>(header);
    uint32_t vsize = h.ver_name_size;
    if (h.header_size > size || vsize > (size - sizeof(fupdatePack_t)) / 2)
        return false;
    const char *old_version = reinterpret_cast<const char *>(bytes + sizeof(fupdatePack_t));
    const char *new_version = old_version + vsize;
    if (vsize == 0 || memchr(old_version, '\0', vsize) == nullptr || memchr(new_version, '\0', vsize) == nullptr)
        return false;
    info->old_version = old_version;
    info->new_version = new_version;
    info->bulk_offset = uint32_t(sizeof(fupdatePack_t)) + (2 * vsize & ~3u);
    return info->bulk_offset <= h.header_size;
}

bool fupdateParseBulk(const void *data, uint32_t avail, fupdateBulk_t *bulk)
{
    if (data == nullptr || bulk == nullptr)
        return false;
    memset(bulk, 0, sizeof(*bulk));
    Reader r{static_cast<const uint8_t *>(data), avail};
    bulk->type = r.u32();
    if (!r.ok || !parseFields(r, bulk))
        return false;
    bulk->size = r.pos;
    return true;
}

bool fupdateBlockedFname(char *out, size_t out_size, const char *name, unsigned index)
{
    if (index >= FUPDATE_BLOCKED_MAX)
        return false;
    int n = snprintf(out, out_size, "%s.%03u", name, index);
    return n > 0 && size_t(n) < out_size;
}

bool fupdateCheckFileSizeCrc(const char *fname, uint32_t size, uint32_t crc, uint32_t crc_offset)
{
    int fd = vfs_open(fname, VFS_O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = vfs_fstat(fd, &st) == 0 && uint32_t(st.st_size) == size && crc_offset <= size &&
              vfs_lseek(fd, off_t(crc_offset), VFS_SEEK_SET) == off_t(crc_offset);
    uint32_t value = crc32VariantInit();
    uint8_t buf[kPieceSize];
    for (uint32_t left = size - crc_offset; ok && left > 0;) {
        uint32_t n = left < kPieceSize ? left : kPieceSize;
        ok = vfs_read(fd, buf, n) == ssize_t(n);
        value = crc32VariantUpdate(value, buf, n);
        left -= n;
    }
    vfs_close(fd);
    if (ok && value != crc)
        OSI_LOGE("fupdate: %s crc 0x%08x, expected 0x%08x", fname, unsigned(value), unsigned(crc));
    return ok && value == crc;
}

bool fupdateCheckPlainFileSizeCrc(const fupdateBulk_t *bulk)
{
    return bulk != nullptr && fupdateCheckFileSizeCrc(bulk->name, bulk->old_size, bulk->old_crc, 0);
}

bool fupdateCheckBlockedFileSizeCrc(const fupdateBulk_t *bulk)
{
    if (bulk == nullptr)
        return false;
    uint32_t total = 0, value = crc32VariantInit();
    uint8_t buf[kPieceSize];
    char piece[VFS_PATH_MAX];
    for (unsigned i = 0; i < FUPDATE_BLOCKED_MAX; i++) {
        if (!fupdateBlockedFname(piece, sizeof(piece), bulk->name, i))
            return false;
        int fd = vfs_open(piece, VFS_O_RDONLY);
        if (fd < 0)
            break;
        ssize_t n;
        while ((n = vfs_read(fd, buf, sizeof(buf))) > 0) {
            value = crc32VariantUpdate(value, buf, size_t(n));
            total += uint32_t(n);
        }
        vfs_close(fd);
        if (n < 0)
            return false;
    }
    return total == bulk->old_size && value == bulk->old_crc;
}

bool fupdateCheckFlashCrc(uint32_t flashName, uint32_t base, uint32_t size, uint32_t crc)
{
    drvSpiFlash_t *flash = drvSpiFlashOpen(flashName);
    uint32_t capacity = drvSpiFlashCapacity(flash);
    if (flash == nullptr || base > capacity || size > capacity - base)
        return false;
    uint8_t *buf = static_cast<uint8_t *>(malloc(kFlashChunk));
    if (buf == nullptr)
        return false;
    uint32_t value = crc32VariantInit();
    bool ok = true;
    for (uint32_t pos = 0; ok && pos < size; pos += kFlashChunk) {
        uint32_t n = size - pos < kFlashChunk ? size - pos : kFlashChunk;
        ok = drvSpiFlashRead(flash, base + pos, buf, n);
        value = crc32VariantUpdate(value, buf, n);
    }
    free(buf);
    return ok && value == crc;
}

bool fupdatePackCrc(int fd, uint32_t file_size, uint32_t *crc)
{
    if (crc == nullptr || file_size < 16 || vfs_lseek(fd, 16, VFS_SEEK_SET) != 16)
        return false;
    uint32_t value = crc32VariantInit();
    uint8_t buf[kPieceSize];
    for (uint32_t left = file_size - 16; left > 0;) {
        uint32_t n = left < kPieceSize ? left : kPieceSize;
        if (vfs_read(fd, buf, n) != ssize_t(n))
            return false;
        value = crc32VariantUpdate(value, buf, n);
        left -= n;
    }
    *crc = value;
    return true;
}

int fupdateMapBlockCount(int size, int block_size)
{
    if (size < 0 || block_size < 1)
        return 0;
    if (size <= block_size - 96)
        return 1;
    int n = (size + block_size - 1) / block_size;
    if (size <= block_size * ((block_size - 96) / 2))
        return n + 1;
    int per = (block_size - 4) / 2;
    return n + 1 + (per > 0 ? (n + per - 1) / per : 0);
}

} // extern "C"
