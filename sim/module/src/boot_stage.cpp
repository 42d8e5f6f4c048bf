/* The boot stage's update installer, as a model (see sim_boot_stage.h). */
#include "sim_boot_stage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "drv_spiflash.h"
#include "fs_mount.h"
#include "fupdate.h"
#include "vfs.h"
#include "zv_fota.h"

namespace sim::bootstage {

namespace {

constexpr const char *kPackPaths[] = {"/user/fota.pac", "/fota/fota.pack"};
constexpr uint32_t kSector = 4096;

// Owns the malloc'ed package bytes and frees them on every way out of install, also when
// loadPackage gives up halfway. A copy would free them twice, so it is passed by reference.
struct Package {
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    fupdatePackInfo_t info{};
    ~Package() { free(bytes); }
};

/* The package an application made ready through the open API, named by
 * its record: taken when the record is whole and the file is the one it
 * measured (size and CRC of its first bytes). */
bool recordedPackage(char *path, size_t size)
{
    zv_fota_nv_cfg_param_t rec;
    if (vfs_file_read(ZV_FOTA_PACKNAME_FILE, &rec, sizeof(rec)) != ssize_t(sizeof(rec)))
        return false;
    uint32_t marker;
    memcpy(&marker, rec.FotaCheck, sizeof(marker));
    // The name must have its terminator inside the record before strlen may run on it, and must
    // fit the caller's buffer for the strcpy below.
    if (marker != ZV_FOTA_CHECK_MARKER || memchr(rec.PackFileName, 0, sizeof(rec.PackFileName)) == nullptr ||
        strlen(rec.PackFileName) >= size || vfs_file_size(rec.PackFileName) != ssize_t(rec.PackFileSize))
        return false;
    uint8_t head[120];
    // A package shorter than 120 bytes is measured over its whole length.
    uint32_t want = rec.PackFileSize < sizeof(head) ? rec.PackFileSize : uint32_t(sizeof(head));
    int fd = vfs_open(rec.PackFileName, VFS_O_RDONLY);
    bool ok = fd >= 0 && vfs_read(fd, head, want) == ssize_t(want) && crc32Calc(head, want) == rec.PackFileCrc;
    if (fd >= 0)
        vfs_close(fd);
    // The path is written only on success; loadPackage ignores the result and relies on its buffer
    // staying empty otherwise.
    if (ok)
        strcpy(path, rec.PackFileName);
    return ok;
}

bool loadPackage(Package &p)
{
    char recorded[172] = "";
    recordedPackage(recorded, sizeof(recorded));
    const char *paths[] = {recorded, kPackPaths[0], kPackPaths[1]};
    // The recorded package goes first, then the fixed paths. The first file large enough to hold a
    // header decides: if it fails a later check, the remaining paths are not tried.
    for (const char *path : paths) {
        if (path[0] == '\0')
            continue;
        ssize_t size = vfs_file_size(path);
        // The comparison is signed so that a negative size counts as too small instead of as a
        // huge file.
        if (size < ssize_t(sizeof(fupdatePack_t)))
            continue;
        p.bytes = static_cast<uint8_t *>(malloc(size_t(size)));
        if (p.bytes == nullptr || vfs_file_read(path, p.bytes, size_t(size)) != size)
            return false;
        p.size = uint32_t(size);
        fupdatePack_t h;
        memcpy(&h, p.bytes, sizeof(h));
        if (h.file_size != p.size || h.header_size > p.size)
            return false;
        uint32_t crc = crc32VariantUpdate(crc32VariantInit(), p.bytes + 16, p.size - 16);
        /* The CRC finds damage; only the signature tells a package from
         * someone who could write the file after it was marked ready. */
        return crc == h.pack_crc && fupdateParsePack(p.bytes, h.header_size, &p.info) &&
               fupdateCheckPackSignature(p.bytes, p.size);
    }
    return false;
}

bool bundleInside(const Package &p, const fupdateBundle_t &b)
{
    // Subtracting avoids the wrap that offset + size could have in 32 bits. In a package of 1000
    // bytes, offset 900 allows a size of 100 but not 101.
    return b.offset <= p.size && b.size <= p.size - b.offset;
}

bool writeFile(const Package &p, const char *name, uint32_t offset, uint32_t size)
{
    if (offset > p.size || size > p.size - offset)
        return false;
    vfs_mkfilepath(name, 0);
    return vfs_sfile_write(name, p.bytes + offset, size) == ssize_t(size);
}

bool applyFlash(const Package &p, const fupdateBulk_t &b)
{
    drvSpiFlash_t *flash = drvSpiFlashOpen(b.flash_name);
    uint32_t total = 0;
    for (uint32_t i = 0; i < b.bundle_count; i++) {
        if (!bundleInside(p, b.bundles[i]))
            return false;
        total += b.bundles[i].size;
    }
    // Rounded up to whole sectors: 5000 bytes erase 8192.
    uint32_t erase = (total + kSector - 1) / kSector * kSector;
    uint32_t capacity = drvSpiFlashCapacity(flash);
    // Everything is checked before the erase, so a bulk refused here leaves the flash as it was.
    // The base is compared with the capacity first, which keeps the subtraction from wrapping.
    if (flash == nullptr || b.base_address % kSector != 0 || b.base_address > capacity ||
        erase > capacity - b.base_address || !drvSpiFlashErase(flash, b.base_address, erase))
        return false;
    // The bundles land back to back in the flash, wherever they lie in the package.
    uint32_t at = b.base_address;
    for (uint32_t i = 0; i < b.bundle_count; i++) {
        if (!drvSpiFlashWrite(flash, at, p.bytes + b.bundles[i].offset, b.bundles[i].size))
            return false;
        at += b.bundles[i].size;
    }
    return true;
}

bool applyBlocked(const Package &p, const fupdateBulk_t &b)
{
    char piece[VFS_PATH_MAX];
    for (uint32_t i = 0; i < b.bundle_count; i++) {
        // Bundle i becomes piece i of the file, each piece being a file of its own.
        if (!fupdateBlockedFname(piece, sizeof(piece), b.name, i) ||
            !writeFile(p, piece, b.bundles[i].offset, b.bundles[i].size))
            return false;
    }
    /* Pieces the new content no longer has. */
    for (uint32_t i = b.bundle_count; i < FUPDATE_BLOCKED_MAX; i++) {
        if (!fupdateBlockedFname(piece, sizeof(piece), b.name, i) || vfs_unlink(piece) != 0)
            break;
    }
    return true;
}

bool applyBulk(const Package &p, const fupdateBulk_t &b)
{
    switch (b.type) {
    case BULK_PATCH_RAW_FLASH:
        return applyFlash(p, b);
    case BULK_PATCH_BLOCKED_FILE:
        return applyBlocked(p, b);
    case BULK_PATCH_PLAIN_FILE:
    case BULK_PATCH_INSERT_FILE:
        // The content is copied as it stands, with no unpacking, so a bulk whose stored and final
        // sizes differ is refused.
        return b.comp_size == b.new_size && writeFile(p, b.name, b.comp_offset, b.comp_size);
    case BULK_PATCH_REMOVE_FILE:
        vfs_unlink(b.name); /* gone already when a cut came after it */
        return true;
    default:
        return false;
    }
}

// Progress is kept in the stored context, so an interrupted installation resumes at the bulk it
// had reached. Refused clears the pending state; Failed leaves it, and the next call tries again.
Outcome install(fupdateContext_t ctx)
{
    Package p;
    if (!loadPackage(p)) {
        printf("boot stage: the update package does not check, not installed\n");
        fupdateContext_t refused = {FUPDATE_IND_NOT_READY, 0};
        fupdateWriteContext(&refused);
        return Outcome::Refused;
    }
    // A context already at STARTED keeps its block count, which is where the work resumes.
    if (ctx.ind == FUPDATE_IND_READY) {
        ctx = {FUPDATE_IND_STARTED, 0};
        if (!fupdateWriteContext(&ctx))
            return Outcome::Failed;
    }
    uint32_t pos = p.info.bulk_offset;
    for (uint32_t i = 0; i < p.info.head.bulk_count; i++) {
        fupdateBulk_t b;
        // Skipped bulks are parsed too, because each one's size is needed to find the next.
        if (!fupdateParseBulk(p.bytes + pos, p.info.head.header_size - pos, &b))
            return Outcome::Failed;
        pos += b.size;
        if (i < ctx.block)
            continue;
        if (!applyBulk(p, b)) {
            printf("boot stage: bulk %u of the update failed\n", unsigned(i));
            return Outcome::Failed;
        }
        // Stored only after the bulk is complete. A cut before this write makes the next run apply
        // the same bulk again from its beginning, so applying one twice must give the same result.
        ctx.block = i + 1;
        if (!fupdateWriteContext(&ctx))
            return Outcome::Failed;
    }
    uint32_t done = 1;
    fupdateContext_t finished = {FUPDATE_IND_FINISHED, 0};
    // The done file comes before the FINISHED context. After a cut between the two, the context
    // still says STARTED with all bulks counted, so the next run skips them and writes both again.
    if (vfs_sfile_write(FUPDATE_DONE_FILE_NAME, &done, sizeof(done)) != ssize_t(sizeof(done)) ||
        !fupdateWriteContext(&finished))
        return Outcome::Failed;
    printf("boot stage: update to %s installed\n", p.info.new_version);
    return Outcome::Installed;
}

} // namespace

// File systems that do not all mount are reported as NothingPending, and the context is not read.
// Both ways out unmount again.
Outcome installPendingUpdate()
{
    Outcome outcome = Outcome::NothingPending;
    if (!fsMountAll()) {
        fsUmountAll();
        return outcome;
    }
    fupdateContext_t ctx;
    if (fupdateReadContext(&ctx) && (ctx.ind == FUPDATE_IND_READY || ctx.ind == FUPDATE_IND_STARTED))
        outcome = install(ctx);
    fsUmountAll();
    fflush(stdout);
    return outcome;
}

} // namespace sim::bootstage
