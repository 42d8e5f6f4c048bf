/* The checks of what an update package's bulks expect to find: files,
 * pieces of blocked files and flash ranges. */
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

} // namespace

extern "C" {

// Compares the whole file's size with `size`, but runs the CRC only from `crc_offset` to the end:
// with size 100 and offset 16, bytes 16 to 99 are summed.
bool fupdateCheckFileSizeCrc(const char *fname, uint32_t size, uint32_t crc, uint32_t crc_offset)
{
    int fd = vfs_open(fname, VFS_O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    // The terms run in order, so the seek happens only once the size matches and the offset lies
    // within the file.
    bool ok = vfs_fstat(fd, &st) == 0 && uint32_t(st.st_size) == size && crc_offset <= size &&
              vfs_lseek(fd, off_t(crc_offset), VFS_SEEK_SET) == off_t(crc_offset);
    uint32_t value = crc32VariantInit();
    uint8_t buf[kPieceSize];
    // An offset beyond `size` makes this subtraction wrap, but `ok` is already false then and the
    // loop body never runs.
    for (uint32_t left = size - crc_offset; ok && left > 0;) {
        uint32_t n = left < kPieceSize ? left : kPieceSize;
        // A short read counts as a failure, so a partly filled buffer can never lead to a match.
        ok = vfs_read(fd, buf, n) == ssize_t(n);
        value = crc32VariantUpdate(value, buf, n);
        left -= n;
    }
    vfs_close(fd);
    // Only a complete read with a wrong CRC is logged; a missing file or a different size just
    // returns false.
    if (ok && value != crc)
        OSI_LOGE("fupdate: %s crc 0x%08x, expected 0x%08x", fname, unsigned(value), unsigned(crc));
    return ok && value == crc;
}

bool fupdateCheckPlainFileSizeCrc(const fupdateBulk_t *bulk)
{
    return bulk != nullptr && fupdateCheckFileSizeCrc(bulk->name, bulk->old_size, bulk->old_crc, 0);
}

// Runs one CRC across the pieces in index order, as if they were joined into a single file.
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
        // The first piece that does not open ends the file, so pieces after a gap are not counted
        // and the totals below decide.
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
    // Testing `base` first keeps `capacity - base` from wrapping, which `base + size` could do.
    if (flash == nullptr || base > capacity || size > capacity - base)
        return false;
    uint8_t *buf = static_cast<uint8_t *>(malloc(kFlashChunk));
    if (buf == nullptr)
        return false;
    uint32_t value = crc32VariantInit();
    bool ok = true;
    // A failed read ends the loop through `ok` instead of returning, so the buffer is still freed.
    // A size of 10000 is read as 4096, 4096 and 1808 bytes.
    for (uint32_t pos = 0; ok && pos < size; pos += kFlashChunk) {
        uint32_t n = size - pos < kFlashChunk ? size - pos : kFlashChunk;
        ok = drvSpiFlashRead(flash, base + pos, buf, n);
        value = crc32VariantUpdate(value, buf, n);
    }
    free(buf);
    return ok && value == crc;
}

// Sums everything after the first 16 bytes and sets `*crc` only on success. The descriptor stays
// open with its position moved, and a file of exactly 16 bytes gives the CRC's initial value.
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

} // extern "C"
