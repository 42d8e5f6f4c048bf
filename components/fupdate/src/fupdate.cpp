/* Firmware-update packages: the checks before the boot stage is told to
 * apply one, what a package holds, and the first boot after an update. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'U', 'P', 'D')
#include <stdlib.h>
#include <string.h>

#include "drv_secure.h"
#include "fupdate.h"
#include "osi_api.h"
#include "vfs.h"

// These pointers can be reassigned, so the code below reads each path through its variable at the
// time of use and keeps no copy.
const char *gFupdatePackFileName = "/fota/fota.pack";
const char *gFupdateSignFileName = "/fota/fota.sign";
const char *gFupdateStageFileName = "/fota/fota.stage";
const char *gFupdateTempFileName = "/fota/fota.tmp";
bool gfupdateStat = false;

namespace {

// Covers the fields up to and including `header_size`: 8 bytes of magic and three 32-bit words.
// That is enough to decide how much to allocate for the whole header.
constexpr uint32_t kHeadProbe = 20;
// The least space ever asked for, and the margin added on top of any estimate; both are applied in
// fupdateGetRequiredSpace.
constexpr uint32_t kMinSpaceBytes = 65536;
constexpr uint32_t kSpaceMargin = 0x4000;
/* The header is read whole into memory; a larger one is not a package. */
constexpr uint32_t kHeaderMax = 256 * 1024;

// Returns -1 when the path cannot be examined, so callers can tell a missing file from an empty
// one, which gives 0.
ssize_t fileSize(const char *path)
{
    struct stat st;
    return vfs_stat(path, &st) == 0 ? ssize_t(st.st_size) : -1;
}

/* The package's header bytes (caller frees). */
uint8_t *readPackHeader(uint32_t *header_size)
{
    int fd = vfs_open(gFupdatePackFileName, VFS_O_RDONLY);
    if (fd < 0) {
        OSI_LOGE("fupdate: no package");
        return nullptr;
    }
    // Zeroed because only the first 20 bytes are read into it, and because a failed read still
    // logs `file_size` and hands out `header_size`.
    fupdatePack_t h = {};
    struct stat st;
    uint8_t *header = nullptr;
    // The size the header claims must equal the file's real size, and `header_size` must lie
    // between the 36 fixed bytes and kHeaderMax before it is used for an allocation. The order
    // matters too: `st` is read only once vfs_fstat has filled it.
    if (vfs_read(fd, &h, kHeadProbe) == ssize_t(kHeadProbe) && vfs_fstat(fd, &st) == 0 &&
        uint32_t(st.st_size) == h.file_size && h.header_size <= h.file_size && h.header_size >= sizeof(h) &&
        h.header_size <= kHeaderMax) {
        header = static_cast<uint8_t *>(malloc(h.header_size));
        // The probe moved the file position to 20, so the full read has to go back to the start
        // first.
        if (header != nullptr &&
            (vfs_lseek(fd, 0, VFS_SEEK_SET) != 0 || vfs_read(fd, header, h.header_size) != ssize_t(h.header_size))) {
            free(header);
            header = nullptr;
        }
    } else {
        OSI_LOGE("fupdate: package header refused, size %d", int(h.file_size));
    }
    // The CRC runs from byte 16 to the end of the file, so damage in the data behind the header
    // also refuses the package here, before anyone parses it.
    if (header != nullptr) {
        uint32_t crc = 0;
        if (!fupdatePackCrc(fd, h.file_size, &crc) || crc != h.pack_crc) {
            OSI_LOGE("fupdate: package crc 0x%08x, header says 0x%08x", unsigned(crc), unsigned(h.pack_crc));
            free(header);
            header = nullptr;
        }
    }
    vfs_close(fd);
    *header_size = h.header_size;
    // The size is set even when the result is null, so callers must test the pointer before
    // relying on it.
    return header;
}

/* The mount point of `path` among the mounted file systems: the longest
 * prefix that ends at a component boundary. */
bool mountPointOf(const char *path, char *out, size_t out_size)
{
    const char *mps[VFS_MOUNT_MAX];
    int count = vfs_mount_points(mps, VFS_MOUNT_MAX);
    size_t best = 0;
    bool found = false;
    for (int i = 0; i < count; i++) {
        size_t n = strlen(mps[i]);
        bool root = n == 1 && mps[i][0] == '/';
        // With "/" and "/fota" mounted, "/fota/fota.tmp" matches both and the longer wins, while
        // "/fotax" matches only the root, since the character after the prefix is neither a slash
        // nor the end.
        bool match = root || (strncmp(path, mps[i], n) == 0 && (path[n] == '/' || path[n] == '\0'));
        // `n < out_size` leaves room for the NUL that is copied along. A mount point too long for
        // `out` is passed over, and a shorter match may then be chosen.
        if (match && (!found || n > best) && n < out_size) {
            best = n;
            found = true;
            memcpy(out, mps[i], n + 1);
        }
    }
    return found;
}

bool onMountPoint(const char *name, const SpaceSize_t *space)
{
    char mp[sizeof(space->mount_point)];
    return mountPointOf(name, mp, sizeof(mp)) && strcmp(mp, space->mount_point) == 0;
}

// The space a bulk's new content takes at one time. A blocked file counts one piece: with pieces
// of 4096 bytes, a new size of 10000 gives 4096 and one of 1000 gives 1000. -1 marks types that
// write no file, and checkBulk leaves those out of the estimate.
int newBytesOf(const fupdateBulk_t &b)
{
    switch (b.type) {
    case BULK_PATCH_BLOCKED_FILE:
        return b.data_block_size < b.new_size ? int(b.data_block_size) : int(b.new_size);
    case BULK_PATCH_PLAIN_FILE:
    case BULK_PATCH_INSERT_FILE:
        return int(b.new_size);
    default:
        return -1;
    }
}

// Compares what is installed with the sizes and CRCs the bulk was made for. Removed and inserted
// files carry nothing that is compared here, so they pass.
bool checkBulkOld(const fupdateBulk_t &b)
{
    switch (b.type) {
    case BULK_PATCH_RAW_FLASH:
        return fupdateCheckFlashCrc(b.flash_name, b.base_address, b.old_size, b.old_crc);
    case BULK_PATCH_BLOCKED_FILE:
        return fupdateCheckBlockedFileSizeCrc(&b);
    case BULK_PATCH_PLAIN_FILE:
        return fupdateCheckPlainFileSizeCrc(&b);
    default:
        return true;
    }
}

/* Every bulk that points at data must point inside the package's data. */
bool dataInside(const fupdateBulk_t &b, uint32_t header_size, uint32_t file_size)
{
    // Compares by subtraction so that nothing wraps. In a 1000-byte package, offset 900 with size
    // 100 fits exactly; size 0xFFFFFFFF is refused, whereas offset + size would wrap round to 899.
    // `offset <= file_size` must be tested before the subtraction.
    auto inside = [&](uint32_t offset, uint32_t size) {
        return offset >= header_size && offset <= file_size && size <= file_size - offset;
    };
    if (b.type == BULK_PATCH_PLAIN_FILE || b.type == BULK_PATCH_INSERT_FILE)
        return b.comp_size == b.new_size && inside(b.comp_offset, b.comp_size);
    for (uint32_t i = 0; i < b.bundle_count; i++) {
        // Copied out because `bundles` points into the raw header bytes, where the version
        // strings' length decides the alignment.
        fupdateBundle_t d;
        memcpy(&d, &b.bundles[i], sizeof(d));
        if (!inside(d.offset, d.size))
            return false;
    }
    return true;
}

using BulkVisitor = bool (*)(const fupdateBulk_t &bulk, void *ctx);

/* Walks the bulks of a parsed header; false when one does not parse or the
 * visitor refuses it. */
bool forEachBulk(const uint8_t *header, const fupdatePackInfo_t &info, BulkVisitor visit, void *ctx)
{
    // `pos` must never pass `header_size`, or the unsigned subtraction below would wrap into a
    // huge length. fupdateParsePack keeps the starting offset inside the header, and
    // fupdateParseBulk accepts no bulk larger than the bytes left.
    uint32_t pos = info.bulk_offset;
    for (uint32_t i = 0; i < info.head.bulk_count; i++) {
        fupdateBulk_t b;
        if (!fupdateParseBulk(header + pos, info.head.header_size - pos, &b)) {
            OSI_LOGE("fupdate: bulk %u does not parse", unsigned(i));
            return false;
        }
        if (!dataInside(b, info.head.header_size, info.head.file_size)) {
            OSI_LOGE("fupdate: bulk %u points outside the package", unsigned(i));
            return false;
        }
        // The visitor sees a bulk only after it has parsed and its data was found inside the
        // package. Earlier bulks have been visited by the time a later one fails, so a visitor's
        // results count only when the whole walk returns true.
        if (!visit(b, ctx))
            return false;
        pos += b.size;
    }
    return true;
}

// State of one checking walk. `space` may be null, which turns the estimate off; `tmp_blocks` is
// the temporary file's fixed share; `index` serves the log only.
struct CheckCtx {
    SpaceSize_t *space;
    int tmp_blocks;
    unsigned index;
};

bool checkBulk(const fupdateBulk_t &b, void *p)
{
    auto *c = static_cast<CheckCtx *>(p);
    unsigned index = c->index++;
    if (!checkBulkOld(b)) {
        OSI_LOGE("fupdate: bulk %u (type %u) does not fit the installed software", index, unsigned(b.type));
        return false;
    }
    SpaceSize_t *s = c->space;
    int bytes = newBytesOf(b);
    // `bytes >= 0` must come before the mount point test: a raw flash bulk has no name to look up.
    // Files on other mount points do not draw on the temporary file's space.
    if (s != nullptr && bytes >= 0 && onMountPoint(b.name, s)) {
        // Each bulk is added to the temporary file's blocks alone, not to those of earlier bulks,
        // and the largest result is kept. With 10 temporary blocks and bulks of 3 and 7, the
        // totals are 13 and 17 and the maximum is 17.
        int blocks = c->tmp_blocks + fupdateMapBlockCount(bytes, s->block_size);
        s->total_block_count = blocks;
        if (blocks > s->max_block_count)
            s->max_block_count = blocks;
    }
    return true;
}

/* Reads and checks the package; with `curr_version` its old version must
 * match; with `space` the space estimate is filled in. */
bool checkPackHeaderAndSpace(const char *curr_version, SpaceSize_t *space)
{
    uint32_t header_size = 0;
    uint8_t *header = readPackHeader(&header_size);
    if (header == nullptr)
        return false;
    fupdatePackInfo_t info;
    bool ok = fupdateParsePack(header, header_size, &info);
    if (!ok)
        OSI_LOGE("fupdate: package header does not parse");
    // A package with an empty old version fits any installed one, and a null `curr_version` skips
    // the comparison.
    if (ok && curr_version != nullptr && info.old_version[0] != '\0' && strcmp(info.old_version, curr_version) != 0) {
        OSI_LOGE("fupdate: package is for version %s, this is %s", info.old_version, curr_version);
        ok = false;
    }
    CheckCtx ctx = {space, 0, 0};
    if (ok && space != nullptr) {
        // Seeds the maximum before the walk, so the temporary file is counted even when no bulk
        // writes to its mount point.
        ctx.tmp_blocks = fupdateMapBlockCount(int(info.head.tmp_file_size), space->block_size);
        space->pack_tmp_fsize = int(info.head.tmp_file_size);
        space->max_block_count = ctx.tmp_blocks;
    }
    ok = ok && forEachBulk(header, info, checkBulk, &ctx);
    // The version strings and the bulks' names point into this buffer, so it is freed only after
    // the walk.
    free(header);
    return ok;
}

// Must succeed before checkPackHeaderAndSpace is given this structure: it sets the mount point and
// the block size used there. A block size of 0 is refused because the estimate divides by it, and
// a missing temporary file counts as 0 bytes.
bool spaceOfTempFs(SpaceSize_t *space)
{
    memset(space, 0, sizeof(*space));
    if (!mountPointOf(gFupdateTempFileName, space->mount_point, sizeof(space->mount_point)))
        return false;
    space->mp_length = int(strlen(space->mount_point));
    struct statvfs sv;
    if (vfs_statvfs(space->mount_point, &sv) != 0 || sv.f_bsize == 0)
        return false;
    space->block_size = int(sv.f_bsize);
    ssize_t tmp = fileSize(gFupdateTempFileName);
    space->current_tmp_fsize = tmp > 0 ? int(tmp) : 0;
    return true;
}

/* Moves an appended signature block into the signature file and cuts it off
 * the package. */
void splitSignedPack(ssize_t pack_size)
{
    // An existing signature file means there is nothing to split, so a repeated call does not cut
    // another 608 bytes off the package. A file no longer than the block itself cannot hold a
    // package in front of it.
    if (pack_size <= ssize_t(FUPDATE_SIG_SIZE) || fileSize(gFupdateSignFileName) >= 0)
        return;
    uint8_t *sig = static_cast<uint8_t *>(malloc(FUPDATE_SIG_SIZE));
    if (sig == nullptr)
        return;
    // The last 608 bytes are cut off only if they carry a signature header; an unsigned package
    // keeps its full length.
    if (fupdateGetPackData(sig, FUPDATE_SIG_SIZE) && drvSecureContainValidSigHeader(sig)) {
        // The signature is stored before the package is cut: if the write fails, the truncation is
        // not attempted and the block is still at the package's end.
        if (vfs_sfile_write(gFupdateSignFileName, sig, FUPDATE_SIG_SIZE) == ssize_t(FUPDATE_SIG_SIZE) &&
            vfs_truncate(gFupdatePackFileName, off_t(pack_size - ssize_t(FUPDATE_SIG_SIZE))) == 0)
            OSI_LOGI("fupdate: signature split off the package");
        else
            OSI_LOGE("fupdate: signature could not be split off");
    }
    free(sig);
}

/* A checker started with the signature file's block; NULL (traced) when
 * there is no such file or the block does not start one. */
drvSigChecker_t *signFileChecker()
{
    if (fileSize(gFupdateSignFileName) != ssize_t(FUPDATE_SIG_SIZE)) {
        OSI_LOGE("fupdate: no signature of %u bytes", unsigned(FUPDATE_SIG_SIZE));
        return nullptr;
    }
    uint8_t *sig = static_cast<uint8_t *>(malloc(FUPDATE_SIG_SIZE));
    drvSigChecker_t *checker = nullptr;
    if (sig != nullptr && vfs_sfile_read(gFupdateSignFileName, sig, FUPDATE_SIG_SIZE) == ssize_t(FUPDATE_SIG_SIZE))
        checker = drvSigCheckerCreate(sig);
    free(sig);
    return checker;
}

bool verifyPackSignature()
{
    drvSigChecker_t *checker = signFileChecker();
    // Each step is taken only if the one before succeeded, so any failure leaves `fd` negative and
    // the result false.
    uint8_t *buf = checker != nullptr ? static_cast<uint8_t *>(malloc(FUPDATE_SIG_SIZE)) : nullptr;
    int fd = buf != nullptr ? vfs_open(gFupdatePackFileName, VFS_O_RDONLY) : -1;
    bool ok = false;
    if (fd >= 0) {
        ssize_t n;
        // The package is hashed in pieces; the signature size serves here only as a convenient
        // buffer length.
        while ((n = vfs_read(fd, buf, FUPDATE_SIG_SIZE)) > 0)
            drvSigCheckerUpdate(checker, buf, uint32_t(n));
        // `n` is 0 at the end of the file and negative after a read error, so a package that was
        // read only in part is never accepted.
        ok = n == 0 && drvSigCheckerFinalCheck(checker);
        vfs_close(fd);
    }
    drvSigCheckerDelete(checker);
    free(buf);
    return ok;
}

char *heapCopy(const char *s)
{
    size_t n = strlen(s) + 1;
    char *c = static_cast<char *>(malloc(n));
    if (c != nullptr)
        memcpy(c, s, n);
    return c;
}

// Shared by both passes of fupdateGetPackContent: with a null `list`, collectContent only counts;
// with an array, it fills it. `count` is also the next free slot.
struct ContentCtx {
    fupdatePackContent_t *list;
    int count;
    bool failed;
};

// For an updated file, `size` is the change and may be negative: 1000 to 1200 bytes gives 200,
// 1000 to 800 gives -200. Raw flash and blocked file bulks yield no entry. The name stays null
// until collectContent copies it.
bool contentOf(const fupdateBulk_t &b, fupdatePackContent_t *e)
{
    switch (b.type) {
    case BULK_PATCH_PLAIN_FILE:
        *e = {FUPDATE_CONTENT_FILE_UPDATE, int(b.new_size) - int(b.old_size), b.fname_size, nullptr};
        return true;
    case BULK_PATCH_REMOVE_FILE:
        *e = {FUPDATE_CONTENT_FILE_REMOVE, 0, b.fname_size, nullptr};
        return true;
    case BULK_PATCH_INSERT_FILE:
        *e = {FUPDATE_CONTENT_FILE_INSERT, int(b.new_size), b.fname_size, nullptr};
        return true;
    default:
        return false;
    }
}

bool collectContent(const fupdateBulk_t &b, void *p)
{
    auto *c = static_cast<ContentCtx *>(p);
    fupdatePackContent_t e;
    // contentOf goes first because it rejects raw flash bulks, which have no name to compare.
    // Returning true skips the bulk and keeps the walk going.
    if (!contentOf(b, &e) || strncmp(b.name, "/modem/", 7) == 0)
        return true;
    if (c->list != nullptr) {
        e.name = heapCopy(b.name);
        if (e.name == nullptr) {
            c->failed = true;
            return false;
        }
        c->list[c->count] = e;
    }
    // Advanced only after the entry is stored, so after a failed copy `count` covers just the
    // entries whose names must be freed.
    c->count++;
    return true;
}

void freeContent(fupdatePackContent_t *list, int count)
{
    for (int i = 0; i < count; i++)
        free(list[i].name);
    free(list);
}

} // namespace

extern "C" {

bool fupdateReadContext(fupdateContext_t *ctx)
{
    return ctx != nullptr && vfs_sfile_read(gFupdateStageFileName, ctx, sizeof(*ctx)) == ssize_t(sizeof(*ctx));
}

bool fupdateWriteContext(const fupdateContext_t *ctx)
{
    if (ctx == nullptr)
        return false;
    // The result is ignored because the folder may already exist; the write below decides.
    vfs_mkdir(FUPDATE_DIR, 0);
    return vfs_sfile_write(gFupdateStageFileName, ctx, sizeof(*ctx)) == ssize_t(sizeof(*ctx));
}

bool fupdateGetPackData(void *data, uint32_t size)
{
    int fd = vfs_open(gFupdatePackFileName, VFS_O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    // The size test comes before the seek, so the offset can't be negative when the package is
    // shorter than `size`.
    bool ok = vfs_fstat(fd, &st) == 0 && uint32_t(st.st_size) >= size &&
              vfs_lseek(fd, off_t(st.st_size) - off_t(size), VFS_SEEK_SET) >= 0 &&
              vfs_read(fd, data, size) == ssize_t(size);
    vfs_close(fd);
    return ok;
}

// A missing or short context, and the started and back-ready stages, all count as not ready.
fupdateStatus_t fupdateGetStatus(void)
{
    fupdateContext_t ctx;
    if (!fupdateReadContext(&ctx))
        return FUPDATE_STATUS_NOT_READY;
    if (ctx.ind == FUPDATE_IND_READY)
        return FUPDATE_STATUS_READY;
    if (ctx.ind == FUPDATE_IND_FINISHED)
        return FUPDATE_STATUS_FINISHED;
    return FUPDATE_STATUS_NOT_READY;
}

/* A package is marked ready only once its signature has been checked as
 * well: the boot stage installs what is marked, so the mark must never
 * stand for a package whose origin was not verified. */
bool fupdateSetReady(const char *curr_version)
{
    // Goes first also because it may cut the signature off, and readPackHeader then compares the
    // shortened file's size with the one in the header.
    if (!fupdateCheckSignedPack())
        return false;
    // No space structure is passed, so free space is not checked here; fupdateIsTmpSpaceEnough
    // does that separately.
    if (!checkPackHeaderAndSpace(curr_version, nullptr))
        return false;
    fupdateContext_t ctx = {FUPDATE_IND_READY, 0};
    if (!fupdateWriteContext(&ctx)) {
        OSI_LOGE("fupdate: stage context not written");
        return false;
    }
    OSI_LOGI("fupdate: package ready");
    return true;
}

void fupdateInvalidate(bool removePack)
{
    // The stage file goes first, so an interruption after it leaves no ready mark on a package
    // that is being removed. Without `removePack`, the package and its signature stay and can be
    // marked ready again.
    vfs_unlink(gFupdateStageFileName);
    vfs_unlink(gFupdateTempFileName);
    if (removePack) {
        vfs_unlink(gFupdateSignFileName);
        vfs_unlink(gFupdatePackFileName);
    }
}

bool fupdateGetVersion(char **old_version, char **new_version)
{
    if (old_version == nullptr || new_version == nullptr || fupdateGetStatus() == FUPDATE_STATUS_NOT_READY)
        return false;
    fupdatePack_t h;
    int fd = vfs_open(gFupdatePackFileName, VFS_O_RDONLY);
    if (fd < 0)
        return false;
    // The limit of 4096 bounds the allocation below to 8192 bytes. This path reads the fixed
    // header directly and does not repeat the CRC check.
    bool ok = vfs_read(fd, &h, sizeof(h)) == ssize_t(sizeof(h)) && h.ver_name_size > 0 && h.ver_name_size <= 4096;
    char *versions = ok ? static_cast<char *>(malloc(2 * h.ver_name_size)) : nullptr;
    // The file position is now just behind the fixed header, where the two strings lie: with a
    // size of 16, the old one starts at 0 and the new one at 16. Each needs a NUL in its own half,
    // since heapCopy measures with strlen.
    ok = versions != nullptr && vfs_read(fd, versions, 2 * h.ver_name_size) == ssize_t(2 * h.ver_name_size) &&
         memchr(versions, '\0', h.ver_name_size) != nullptr &&
         memchr(versions + h.ver_name_size, '\0', h.ver_name_size) != nullptr;
    vfs_close(fd);
    if (ok) {
        *old_version = heapCopy(versions);
        *new_version = heapCopy(versions + h.ver_name_size);
        ok = *old_version != nullptr && *new_version != nullptr;
        // One copy may have succeeded, so both are released (free accepts null). After a false
        // return the caller must not free either pointer.
        if (!ok) {
            free(*old_version);
            free(*new_version);
        }
    }
    free(versions);
    return ok;
}

int fupdateGetPackContent(fupdatePackContent_t **list)
{
    if (list == nullptr)
        return -1;
    *list = nullptr;
    uint32_t header_size = 0;
    uint8_t *header = readPackHeader(&header_size);
    fupdatePackInfo_t info;
    if (header == nullptr || !fupdateParsePack(header, header_size, &info)) {
        free(header);
        return -1;
    }
    // The first pass counts and the second fills, both through the same visitor, so the array has
    // exactly the number of slots needed. With nothing to list, the result is 0 and the list stays
    // null.
    ContentCtx count = {nullptr, 0, false};
    int result = -1;
    if (forEachBulk(header, info, collectContent, &count)) {
        result = 0;
        if (count.count > 0) {
            ContentCtx fill = {static_cast<fupdatePackContent_t *>(calloc(size_t(count.count), sizeof(fupdatePackContent_t))),
                               0, false};
            if (fill.list != nullptr && forEachBulk(header, info, collectContent, &fill)) {
                *list = fill.list;
                result = fill.count;
            } else if (fill.list != nullptr) {
                // Frees the names copied before the failure together with the array; the caller's
                // list is still null.
                freeContent(fill.list, fill.count);
                result = -1;
            } else {
                result = -1;
            }
        }
    }
    free(header);
    return result;
}

int fupdateGetRequiredSpace(void)
{
    SpaceSize_t space;
    // The second check also compares the installed files and flash with the package, so -1 can
    // mean an unsuitable package as well as an unreadable file system.
    if (!spaceOfTempFs(&space) || !checkPackHeaderAndSpace(nullptr, &space))
        return -1;
    // With 4096-byte blocks the floor is 65536 / 4096 + 1 = 17 blocks. An estimate of 10 blocks is
    // raised to that, giving 17 * 4096 + 16384 = 86016 bytes.
    int floor_blocks = int(kMinSpaceBytes) / space.block_size + 1;
    int blocks = space.max_block_count > floor_blocks ? space.max_block_count : floor_blocks;
    int required = space.block_size * blocks + int(kSpaceMargin);
    OSI_LOGI("fupdate: %d blocks of %d bytes, %d bytes required", blocks, space.block_size, required);
    return required;
}

bool fupdateIsTmpSpaceEnough(void)
{
    int required = fupdateGetRequiredSpace();
    char mp[16];
    struct statvfs sv;
    if (required < 0 || !mountPointOf(gFupdateTempFileName, mp, sizeof(mp)) || vfs_statvfs(mp, &sv) != 0)
        return false;
    // Widened before the multiplication so that a large file system does not overflow 32 bits. The
    // log line shows only the low 32 bits.
    uint64_t avail = uint64_t(sv.f_bavail) * sv.f_bsize;
    OSI_LOGI("fupdate: %u bytes free, %d required", unsigned(avail), required);
    return avail >= uint64_t(required);
}

bool fupdateCheckSignedPack(void)
{
    ssize_t size = fileSize(gFupdatePackFileName);
    if (size < 0) {
        OSI_LOGE("fupdate: package size unknown");
        return false;
    }
    // Done with secure boot off as well, so the package file has the same length for the later
    // size check either way.
    splitSignedPack(size);
    if (!drvSecureBootEnable()) {
        OSI_LOGI("fupdate: secure boot off, signature not checked");
        return true;
    }
    bool ok = verifyPackSignature();
    if (ok)
        OSI_LOGI("fupdate: package signature verified");
    else
        OSI_LOGE("fupdate: package signature refused");
    return ok;
}

bool fupdateCheckPackSignature(const void *pack, uint32_t size)
{
    if (!drvSecureBootEnable())
        return true;
    if (pack == nullptr)
        return false;
    // Checks the caller's bytes in memory, not the package file; only the signature is read from
    // storage. With no usable signature file the checker is null and the result is false.
    drvSigChecker_t *checker = signFileChecker();
    drvSigCheckerUpdate(checker, pack, size);
    const bool ok = checker != nullptr && drvSigCheckerFinalCheck(checker);
    drvSigCheckerDelete(checker);
    if (!ok)
        OSI_LOGE("fupdate: package signature refused");
    return ok;
}

void fupdateInitBootAfterFota(void)
{
    uint32_t marker = 0;
    // Only a complete marker holding 1 counts; a missing file, a short read or any other value
    // means an ordinary boot.
    if (vfs_sfile_read(FUPDATE_DONE_FILE_NAME, &marker, sizeof(marker)) != ssize_t(sizeof(marker)) || marker != 1)
        return;
    // Clearing the marker is what makes the next boot an ordinary one. If the write fails, that is
    // only logged, and this boot still counts as the first after the update.
    marker = 0;
    vfs_mkdir(FUPDATE_DIR, 0);
    if (vfs_sfile_write(FUPDATE_DONE_FILE_NAME, &marker, sizeof(marker)) != ssize_t(sizeof(marker)))
        OSI_LOGE("fupdate: update marker not cleared");
    gfupdateStat = true;
    OSI_LOGI("fupdate: first boot after an update");
}

} // extern "C"
