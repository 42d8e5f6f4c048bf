// Mounting from the partition table: devices, windows and SFFS mounts.
//
// Formatting on failure is the only repair this layer performs, and it
// destroys what the device held. The root's record does not ask for it, so
// fsMountAll never formats "/"; only an explicit fsMountFsPath(..., true)
// (the start-up recovery) or fsMountFormat does, and every format is logged
// as an error naming the device. A failure that formatting cannot cure
// (memory shortage) never leads to a format.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'S', 'M', ' ')

#include "fs_mount.h"
#include "mount_internal.h"

#include <string.h>

#include "drv_spiflash.h"
#include "flash_block_device.h"
#include "osi_errno.h"
#include "osi_trace.h"
#include "sffs.h"
#include "vfs.h"

// Written by mountAllVisitor when it reaches the "FSYS" device record, even if that record's flags
// tell this scenario to ignore it.
uint32_t zorv_fsys_eb_size;

namespace fsmount {
namespace {

// Every SFFS instance is mounted with four cache entries.
constexpr uint32_t kSffsCacheCount = 4;

// Four-character names for "%.4s" in logs.
struct NameText {
    // Four name bytes and a terminator. Each object has its own buffer, so two names can appear in
    // one log call without overwriting each other.
    char text[5];
    explicit NameText(uint32_t name)
    {
        memcpy(text, &name, 4);
        text[4] = '\0';
    }
};

// Picks the flag that belongs to the running scenario. With flags 0x04 (bootloader ignore) and the
// APP scenario, the mask is 0x08 and the result 0, so the record is handled; in the bootloader it
// gives 0x04 and the record is skipped. Other scenarios get 0 for every flag.
uint32_t scenarioBits(uint32_t flags, uint32_t app_bit, uint32_t bootloader_bit)
{
    switch (kScenario) {
    case FS_SCENRARIO_APP:
        return flags & app_bit;
    case FS_SCENRARIO_BOOTLOADER:
        return flags & bootloader_bit;
    default:
        return 0;
    }
}

// Shared by the first attempt and the retry after a format, so both use the same window and
// geometry.
blockDevice_t *createFbdevOnce(drvSpiFlash_t *flash, const descFbdev_t *rec)
{
    return flashBlockDeviceCreateV2(flash, rec->offset, rec->size, rec->eb_size, rec->pb_size, false);
}

struct FindCtx {
    uint32_t type;
    bool (*match)(const void *record, const void *key);
    const void *key;
    const void *found;
};

bool findVisitor(uint32_t type, const void *record, void *ctx)
{
    auto *f = static_cast<FindCtx *>(ctx);
    // The first matching record wins; later duplicates are ignored.
    if (f->found == nullptr && type == f->type && f->match(record, f->key))
        f->found = record;
    // Returns true even after a match, because false would make the walk log a failure.
    return true;
}

// Checks the table again on each lookup and returns null if it is invalid or nothing matches. The
// result is the pointer the walk handed out, so callers use the record in place and must not free
// it.
const void *findRecord(uint32_t type, bool (*match)(const void *, const void *), const void *key)
{
    const descHeader_t *info = zorv_fs_part_info_init();
    if (!fsPartInfoIsValid(info, info->size))
        return nullptr;
    FindCtx ctx{type, match, key, nullptr};
    fsPartInfoWalk(info, findVisitor, &ctx);
    return ctx.found;
}

// Compares whole strings through a terminated copy, so "/app" does not match "/app/" or "/app/x".
bool sffsMountMatches(const void *record, const void *key)
{
    char path[DESC_MOUNT_LEN + 1];
    mountPathOf(static_cast<const descSffs_t *>(record), path);
    return strcmp(path, static_cast<const char *>(key)) == 0;
}

bool fbdevNameMatches(const void *record, const void *key)
{
    return static_cast<const descFbdev_t *>(record)->name == *static_cast<const uint32_t *>(key);
}

// ---- fsMountAll's visitor ----

bool mountSubpart(const descSubpart_t *rec)
{
    // A window that is already registered counts as done, which lets the table be walked again
    // without creating duplicates.
    if (isIgnored(rec->flags) || bdevRegistryFind(rec->name) != nullptr)
        return true;
    // The parent must already be registered, so its record has to come before this one in the
    // table.
    blockDevice_t *parent = bdevRegistryFind(rec->device);
    if (parent == nullptr) {
        OSI_LOGE("bprt %s: parent %s not found", NameText(rec->name).text, NameText(rec->device).text);
        return false;
    }
    blockDevice_t *part = partBlockDeviceCreate(parent, rec->offset, rec->count);
    if (part == nullptr) {
        OSI_LOGE("bprt %s: window %u+%u over %s failed", NameText(rec->name).text, (unsigned)rec->offset,
                 (unsigned)rec->count, NameText(rec->device).text);
        return false;
    }
    if (bdevRegistryAdd(rec->type, rec->name, part) != 0) {
        // Until registration succeeds the registry does not hold the window, so it is destroyed
        // here to avoid a leak.
        blockDeviceDestroy(part);
        OSI_LOGE("bprt %s: register failed", NameText(rec->name).text);
        return false;
    }
    return true;
}

bool mountSffsRecord(const descSffs_t *rec)
{
    if (isIgnored(rec->flags))
        return true;
    char path[DESC_MOUNT_LEN + 1];
    mountPathOf(rec, path);
    // An existing mount at this path is left untouched and counts as success.
    if (vfs_mount_handle(path) != nullptr)
        return true;
    blockDevice_t *bdev = bdevRegistryFind(rec->device);
    if (bdev == nullptr) {
        OSI_LOGE("sffs %s: device %s not found", path, NameText(rec->device).text);
        return false;
    }
    return mountSffs(rec, bdev, formatsOnFailure(rec->flags) ? Opt::FormatOnFail : Opt::NoFormat);
}

// Handles one record for fsMountAll. Returning false makes the whole walk fail, so true must also
// cover records that are deliberately skipped.
bool mountAllVisitor(uint32_t type, const void *record, void *)
{
    switch (type) {
    case DESC_TYPE_FBD2: {
        auto *rec = static_cast<const descFbdev_t *>(record);
        // Recorded before the ignore check, so other components get the erase block size even when
        // the device is not created.
        if (rec->name == OSI_MAKE_TAG('F', 'S', 'Y', 'S'))
            zorv_fsys_eb_size = rec->eb_size;
        if (isIgnored(rec->flags))
            return true;
        return createFbdev(rec, formatsOnFailure(rec->flags) ? Opt::FormatOnFail : Opt::NoFormat);
    }
    case DESC_TYPE_BPRT:
        return mountSubpart(static_cast<const descSubpart_t *>(record));
    case DESC_TYPE_SFFS:
        return mountSffsRecord(static_cast<const descSffs_t *>(record));
    default:
        return false;
    }
}

// The device under an SFFS record, created from its FBD2 record when it has
// one (a window device must already exist).
blockDevice_t *deviceForSffs(const descSffs_t *rec, Opt opt)
{
    const descFbdev_t *fbdev = findFbdevByName(rec->device);
    if (fbdev != nullptr && !createFbdev(fbdev, opt))
        return nullptr;
    // Looked up again even after createFbdev succeeded, because that also returns true when the
    // flash is absent and no device was registered.
    blockDevice_t *bdev = bdevRegistryFind(rec->device);
    if (bdev == nullptr)
        OSI_LOGE("sffs: device %s not found", NameText(rec->device).text);
    return bdev;
}

} // namespace

bool isIgnored(uint32_t flags)
{
    return scenarioBits(flags, DESC_FLAG_APP_IGNORE, DESC_FLAG_BOOTLOADER_IGNORE) != 0;
}

bool isReadOnly(uint32_t flags) { return scenarioBits(flags, DESC_FLAG_APP_RO, DESC_FLAG_BOOTLOADER_RO) != 0; }

bool formatsOnFailure(uint32_t flags)
{
    return scenarioBits(flags, DESC_FLAG_APP_FORMAT_ON_FAIL, DESC_FLAG_BOOTLOADER_FORMAT_ON_FAIL) != 0;
}

// The mount field may use all 64 bytes without a terminator, so the caller's buffer needs one more
// byte for it.
void mountPathOf(const descSffs_t *rec, char out[DESC_MOUNT_LEN + 1])
{
    memcpy(out, rec->mount, DESC_MOUNT_LEN);
    out[DESC_MOUNT_LEN] = '\0';
}

const descSffs_t *findSffsByMount(const char *path)
{
    return static_cast<const descSffs_t *>(findRecord(DESC_TYPE_SFFS, sffsMountMatches, path));
}

const descFbdev_t *findFbdevByName(uint32_t name)
{
    return static_cast<const descFbdev_t *>(findRecord(DESC_TYPE_FBD2, fbdevNameMatches, &name));
}

// True means there was nothing to fail on, not that the device exists: an absent flash also
// returns true. Callers that need the device must look it up in the registry.
bool createFbdev(const descFbdev_t *rec, Opt opt)
{
    if (bdevRegistryFind(rec->name) != nullptr)
        return true;
    NameText name(rec->name);
    drvSpiFlash_t *flash = drvSpiFlashOpen(rec->flash);
    // A flash that is not fitted only causes a warning, so the remaining records of the table can
    // still be handled.
    if (flash == nullptr) {
        OSI_LOGW("fbd2 %s: flash %s not present", name.text, NameText(rec->flash).text);
        return true;
    }
    blockDevice_t *bdev = createFbdevOnce(flash, rec);
    if (bdev == nullptr) {
        // Any option other than NoFormat leads to a format below. fsMountFormat therefore passes
        // NoFormat for the device and keeps FormatFirst for the file system.
        if (opt == Opt::NoFormat) {
            OSI_LOGE("fbd2 %s: create failed", name.text);
            return false;
        }
        OSI_LOGE("fbd2 %s: create failed, formatting 0x%x+0x%x: its content is lost", name.text,
                 (unsigned)rec->offset, (unsigned)rec->size);
        // The second create runs only if the format succeeded, and it assigns bdev inside the
        // condition; after this block bdev is non-null.
        if (!flashBlockDeviceFormatV2(flash, rec->offset, rec->size, rec->eb_size, rec->pb_size) ||
            (bdev = createFbdevOnce(flash, rec)) == nullptr) {
            OSI_LOGE("fbd2 %s: create after format failed", name.text);
            return false;
        }
    }
    // Once registered, the device stays until fsUmountAll destroys it; if registration fails it
    // has to be destroyed here.
    if (bdevRegistryAdd(rec->type, rec->name, bdev) != 0) {
        OSI_LOGE("fbd2 %s: register failed", name.text);
        blockDeviceDestroy(bdev);
        return false;
    }
    return true;
}

// Brings up the file system on an existing device. NoFormat tries once, FormatOnFail formats and
// retries after a failure other than memory shortage, and FormatFirst formats before its single
// attempt.
bool mountSffs(const descSffs_t *rec, blockDevice_t *bdev, Opt opt)
{
    char path[DESC_MOUNT_LEN + 1];
    mountPathOf(rec, path);
    bool read_only = isReadOnly(rec->flags);
    if (opt == Opt::FormatFirst && sffsVfsMkfs(bdev) != 0) {
        OSI_LOGE("sffs %s: format failed (%d)", path, osiErrno);
        return false;
    }
    // Cleared so that the value read after a failure belongs to this mount. A leftover OSI_ENOMEM
    // would otherwise wrongly prevent the format.
    osiErrno = 0;
    if (sffsVfsMount(path, bdev, kSffsCacheCount, rec->reserve_block, read_only) == 0)
        return true;
    // Saved before logging, which could change it, since the choice to format depends on it.
    int err = osiErrno;
    // FormatFirst ends here as well: a mount that fails on a freshly formatted device is not
    // followed by a second format.
    if (opt != Opt::FormatOnFail) {
        OSI_LOGE("sffs %s: mount failed (%d)", path, err);
        return false;
    }
    if (err == OSI_ENOMEM) {
        // Formatting cannot create memory; it would only destroy the files.
        OSI_LOGE("sffs %s: mount failed for lack of memory, not formatting", path);
        return false;
    }
    OSI_LOGE("sffs %s: mount failed (%d), formatting device %s: its files are lost", path, err,
             NameText(rec->device).text);
    // The mount is retried only after a successful format, with the same cache size, reserve and
    // read-only setting as the first attempt.
    if (sffsVfsMkfs(bdev) != 0 || sffsVfsMount(path, bdev, kSffsCacheCount, rec->reserve_block, read_only) != 0) {
        OSI_LOGE("sffs %s: mount after format failed (%d)", path, osiErrno);
        return false;
    }
    return true;
}

} // namespace fsmount

using namespace fsmount;

bool fsMountAll(void)
{
    if (kScenario == FS_SCENRARIO_UNKNOWN)
        return false;
    const descHeader_t *info = zorv_fs_part_info_init();
    // An invalid table is never walked. If the walk fails part way, devices and mounts already
    // made stay in place; nothing is rolled back.
    if (!fsPartInfoIsValid(info, info->size) || !fsPartInfoWalk(info, mountAllVisitor, nullptr))
        return false;
    // The 0 means a failed mount of the external flash does not format it.
    zorv_spi6_ext_nor_flash_mount(0);
    return true;
}

void fsUmountAll(void)
{
    // File systems go first because they still use the block devices that the next call destroys.
    vfs_umount_all();
    bdevRegistryDestroyAll();
    // "/ext" went with the others; its status must not claim otherwise.
    zorv_spi6_ext_norflash_mount_status = false;
}

blockDevice_t *fsFindBlockDeviceByName(uint32_t name) { return bdevRegistryFind(name); }

bool fsMountFsPath(const char *path, bool format_on_fail)
{
    if (kScenario == FS_SCENRARIO_UNKNOWN || path == nullptr)
        return false;
    const descSffs_t *rec = findSffsByMount(path);
    // The record is checked before the mount, so a path mounted by other means but without an SFFS
    // record still returns false.
    if (rec == nullptr)
        return false;
    if (vfs_mount_handle(path) != nullptr)
        return true;
    // One option serves both layers: with format_on_fail, the device may be formatted first and
    // the file system on it afterwards.
    Opt opt = format_on_fail ? Opt::FormatOnFail : Opt::NoFormat;
    blockDevice_t *bdev = deviceForSffs(rec, opt);
    return bdev != nullptr && mountSffs(rec, bdev, opt);
}

bool fsMountFormat(const char *path)
{
    if (kScenario == FS_SCENRARIO_UNKNOWN || path == nullptr)
        return false;
    const descSffs_t *rec = findSffsByMount(path);
    if (rec == nullptr)
        return false;
    // Formatting under a live mount would pull the blocks from under its
    // cache and open files, so a mount that will not go stops here.
    if (vfs_mount_handle(path) != nullptr && vfs_umount(path) != 0) {
        OSI_LOGE("format %s: unmount failed (%d)", path, osiErrno);
        return false;
    }
    // From here on the path is unmounted, and it stays so if the device, the format or the new
    // mount fails. NoFormat keeps the translation layer from being formatted.
    blockDevice_t *bdev = deviceForSffs(rec, Opt::NoFormat);
    return bdev != nullptr && mountSffs(rec, bdev, Opt::FormatFirst);
}

uint32_t zv_get_bdev_total_size(const char *path)
{
    if (path == nullptr)
        return 0;
    // The answer comes from the table alone, so nothing has to be mounted. A mount on a window
    // device has no FBD2 record of that name and gives 0.
    const descSffs_t *rec = findSffsByMount(path);
    const descFbdev_t *fbdev = rec != nullptr ? findFbdevByName(rec->device) : nullptr;
    return fbdev != nullptr ? fbdev->size : 0;
}

int fsRemountFactory(unsigned flags)
{
    int r = vfs_remount("/factory", flags);
    if (r != 0)
        OSI_LOGE("remount /factory %s failed (%d)", flags ? "read-only" : "read-write", osiErrno);
    return r;
}
