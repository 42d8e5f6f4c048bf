/* The application image's littlefs volumes: the entry points and the volume
 * table, handed to the file system's littlefs adapter. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('V', 'S', 'I', 'K')

#include "vessik_lfs.h"

#include <string.h>

#include "osi_api.h"
#include "zv_file.h"

namespace {

// Keeps the image's littlefs entry points in gEntries and its volumes in lfs_path, and passes both
// to the adapter when either is updated. Vessik_lfs_register and Vessik_lfs_mount each change one
// of the two and then call handOver, which rebuilds the whole volume list. Mounting ends with
// lfsVfsMount on the same path. Vessik_Flash_DiskSym_get looks up the recorded volumes by flash
// name.
struct FsMap {
    char Letter[64];
    char reserved[64];
    char FlashName[64];
};

struct Volume {
    // Only the pointer is stored, so the text must stay valid and unchanged while the slot is in
    // use.
    const char *path; // the image's text; NULL: a free slot
    lfs1_t *lfs;
    uint32_t block_size;
    uint32_t block_count;
    FsMap fs_map;
};

Volume lfs_path[LFS_ADAPTER_VOLUMES];
lfs1_entries_t gEntries;

// Clearing first and copying at most 63 characters keeps the field terminated; NULL gives an empty
// one.
void copyText(char (&field)[64], const char *text)
{
    memset(field, 0, sizeof field);
    if (text != nullptr)
        strncpy(field, text, sizeof field - 1);
}

// The adapter keeps its own copy of the table.
void handOver()
{
    lfs1_path_block_info volumes[LFS_ADAPTER_VOLUMES] = {};
    unsigned count = 0;
    for (const Volume &v : lfs_path) {
        if (v.path == nullptr)
            continue;
        lfs1_path_block_info &out = volumes[count++];
        strncpy(out.path, v.path, sizeof out.path - 1);
        out.lfs = v.lfs;
        out.block_size = v.block_size;
        out.block_count = v.block_count;
        // Points into the static slot, so a later change of its names is seen through this
        // pointer.
        out.flash_map = const_cast<FsMap *>(&v.fs_map);
    }
    lfsAdapterRegister(&gEntries, volumes, count);
}

} // namespace

extern "C" {

void Vessik_lfs_register(lfs1_operation *ops)
{
    if (ops == nullptr)
        return;
    // Entries such as mount, format and file_opencfg are not taken over.
    lfs1_entries_t e = {};
    e.lfs1_file_open = ops->file_open;
    e.lfs1_file_read = ops->file_read;
    e.lfs1_file_write = ops->file_write;
    e.lfs1_file_close = ops->file_close;
    e.lfs1_remove = ops->remove;
    e.lfs1_mkdir = ops->mkdir;
    e.lfs1_dir_open = ops->dir_open;
    e.lfs1_dir_close = ops->dir_close;
    e.lfs1_dir_read = ops->dir_read;
    e.lfs1_dir_seek = ops->dir_seek;
    e.lfs1_dir_tell = ops->dir_tell;
    e.lfs1_file_sync = ops->file_sync;
    e.lfs1_file_seek = ops->file_seek;
    e.lfs1_file_truncate = ops->file_truncate;
    e.lfs1_stat = ops->stat;
    e.lfs1_file_size = ops->file_size;
    e.lfs1_rename = ops->rename;
    e.lfs1_traverse = ops->traverse;
    e.lfs1_unmount = ops->unmount;
    gEntries = e;
    handOver();
}

int Vessik_lfs_mount(const char *base_path, lfs1_operation *ops, const char *flash_name)
{
    // The length check keeps handOver from cutting the path.
    if (base_path == nullptr || ops == nullptr || strlen(base_path) >= sizeof(lfs1_path_block_info::path))
        return -1;
    Volume *slot = nullptr;
    for (Volume &v : lfs_path) {
        // Slots fill from the front and are not released here, so a recorded path is met before
        // the first free slot.
        if (v.path == nullptr || strcmp(v.path, base_path) == 0) {
            slot = &v;
            break;
        }
    }
    if (slot == nullptr) {
        OSI_LOGW("The number of disk is out of range, %s will not be mounted", base_path);
    } else {
        slot->path = base_path;
        copyText(slot->fs_map.FlashName, flash_name);
        copyText(slot->fs_map.Letter, zv_get_Letter_by_path(base_path));
        slot->lfs = ops->lfs;
        slot->block_size = ops->block_info != nullptr ? ops->block_info->block_size : 0;
        slot->block_count = ops->block_info != nullptr ? ops->block_info->block_count : 0;
        // Must come before lfsVfsMount, so that the adapter already has the volume when it is
        // mounted.
        handOver();
    }
    return lfsVfsMount(base_path) == 0 ? 0 : -1;
}

const char *Vessik_Flash_DiskSym_get(const char *flash_name)
{
    if (flash_name == nullptr)
        return nullptr;
    for (const Volume &v : lfs_path) {
        // The returned text belongs to the slot: it must not be freed, and mounting the same path
        // again rewrites it.
        if (v.path != nullptr && strcmp(v.fs_map.FlashName, flash_name) == 0)
            return v.fs_map.Letter;
    }
    return nullptr;
}

} // extern "C"
