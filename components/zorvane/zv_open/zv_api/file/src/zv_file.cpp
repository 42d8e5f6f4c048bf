// The file operations: the open-file registry (one open per file), the
// secure-store files through the encrypted store, the feed-watchdog timer
// around long operations and the per-drive space reserves.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'F', 'I', 'L')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fs_mount.h"
#include "osi_api.h"
#include "vfs.h"
#include "zorv_sfs.h"
#include "zv_dev.h"
#include "zv_file.h"
#include "zv_file_internal.h"
#include "zv_open_internal.h"

namespace {

constexpr uint32_t kFeedDogPeriodMs = 3000;
// Limits the text given to zv_rmdir_ex before conversion; the converted path still has to fit
// ZV_FILE_REAL_PATH_MAX.
constexpr size_t kRmdirPathMax = 394;
// Bounds one formatted write and also one line read by _zv_fscanf. One byte is kept for the
// terminator, so 2047 characters fit.
constexpr size_t kPrintfBuffer = 2048;
constexpr size_t kScanfBuffer = 1024;

// Guards the list below. It is null until zv_open_file_init has run, and RegistryLock then does
// nothing, so the init has to come before files are shared between tasks.
osiMutex_t *g_zv_file_open_list_lock = nullptr;
// Holds one heap entry for each file opened through zv_fs_file_open, oldest first. The list owns
// its entries, and unlinkEntry frees them.
zv_file_open_list_t *zv_file_open_list = nullptr;
osiTimer_t *file_feed_dog_timer = nullptr;
// True from a successful feedDogStart to the matching feedDogStop. It lets a second long operation
// see that the timer already has an owner.
bool gFeedDogRunning = false;

// Holds the registry mutex for the enclosing scope, so the early returns in the functions below
// release it too.
struct RegistryLock {
    RegistryLock()
    {
        if (g_zv_file_open_list_lock != nullptr)
            osiMutexLock(g_zv_file_open_list_lock);
    }
    ~RegistryLock()
    {
        if (g_zv_file_open_list_lock != nullptr)
            osiMutexUnlock(g_zv_file_open_list_lock);
    }
};

// Logs the misuse as well as reporting it. Each caller then returns its own failure code, before
// it reaches a mutex or the file system.
bool inIsr()
{
    if (!osiIsInIsr())
        return false;
    ZV_LOG("IRQ ERR");
    return true;
}

// Returns a pointer into the list, not a copy, so the caller must hold RegistryLock for as long as
// it uses the entry. The same holds for findByRealPath.
zv_file_open_list_t *findByFd(int fd)
{
    for (zv_file_open_list_t *e = zv_file_open_list; e != nullptr; e = e->next) {
        if (e->fd == fd)
            return e;
    }
    return nullptr;
}

/* Two names are the same file when they convert to the same real path. */
zv_file_open_list_t *findByRealPath(const char *real)
{
    for (zv_file_open_list_t *e = zv_file_open_list; e != nullptr; e = e->next) {
        if (strcmp(e->real_path, real) == 0)
            return e;
    }
    return nullptr;
}

void unlinkEntry(zv_file_open_list_t *entry)
{
    // Walking the links rather than the entries lets the head be removed like any other entry. An
    // entry that is not in the list is left alone and not freed.
    for (zv_file_open_list_t **p = &zv_file_open_list; *p != nullptr; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            free(entry);
            return;
        }
    }
}

void feedDog(void *) { zv_dev_feed_wdt(); }

/* Bytes of a statistic after the drive's reserve (or a code). */
int64_t afterReserve(int64_t bytes, int64_t reserve, int64_t low)
{
    // With the flash figures (reserve 84992, low 78848), 100000 bytes give 15008, 80000 give 0,
    // and 78848 or less give the negative ZV_FILE_NO_SPACE. The callers that write treat both 0
    // and the code as a full drive.
    if (bytes >= reserve)
        return bytes - reserve;
    if (bytes > low)
        return 0;
    return (int64_t)(int32_t)ZV_FILE_NO_SPACE;
}

// The step through int32_t turns the top bit of a code into a sign. Widened directly, 0x830301A4
// would be a positive 64-bit number and pass for a size of about 2 GB.
int64_t code64(uint32_t code) { return (int64_t)(int32_t)code; }

// Gives the free or total bytes of the drive that the name lies on, not of the file itself.
// Failures come back as negative codes, so callers test for a value below 0 before using the size.
int64_t zv_fs_get_size(bool total, const char *name)
{
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    uint8_t type = ZV_FILE_MAX;
    if (name == nullptr) {
        ZV_LOG("err input");
        return code64(ZV_FILE_INVALID_INPUT_VALUE);
    }
    // The drives whose mount point is missing are answered below, so the
    // conversion here does not insist on the mount.
    type = zv_file_type_get(name);
    if (zv_file_check_path(name, real, &type) != 0) {
        const char *mp = zvfile::driveMountPoint(type);
        // Separates two reasons for a failed conversion. An unknown drive, one without a mount
        // point or one that is mounted means the path itself was bad; a known drive with nothing
        // mounted gets the disk-info code instead.
        if (type == ZV_FILE_MAX || mp == nullptr || vfs_mount_handle(mp) != nullptr) {
            ZV_LOG("err old path");
            return code64(ZV_FILE_INVALID_INPUT_VALUE);
        }
        return code64(ZV_FILE_GET_DISK_INFO_FAIL);
    }
    // These drives report no sizes even when the path converts. As openChecked asks for the free
    // size before creating, an open with VFS_O_CREAT fails on them with the same code.
    switch (type) {
    case ZV_FILE_NAND:
    case ZV_FILE_NOR:
    case ZV_FILE_EXNSFFS:
        return code64(ZV_FILE_GET_DISK_INFO_FAIL);
    default:
        break;
    }
    zstat_vfs st;
    if (zv_filesys_get_state(&st, real) != 0) {
        ZV_LOG("fstate fail");
        return code64(ZV_FILE_FAILED_TO_GET_STAT);
    }
    // Both factors are widened before multiplying: 4096-byte blocks times 1048576 blocks is
    // 4294967296, one more than 32 bits can hold.
    int64_t bytes = (int64_t)st.f_bsize * (int64_t)(total ? st.f_blocks : st.f_bavail);
    // The reserve comes off the total as well as the free size, so the two figures stay
    // comparable.
    switch (type) {
    case ZV_FILE_UFS:
    case ZV_FILE_SFS:
    case ZV_FILE_FOTA:
    case ZV_FILE_DATA:
        return afterReserve(bytes, ZV_FILE_FLASH_RESERVE, ZV_FILE_FLASH_RESERVE_LOW);
    case ZV_FILE_EFS:
        return afterReserve(bytes, ZV_FILE_EFS_RESERVE, ZV_FILE_EFS_RESERVE_LOW);
    default:
        // SD and EMMC: no trace log is kept on the card, so nothing is reserved.
        return bytes;
    }
}

/* Steps of the open shared by the mode-string and the flag forms. */
ZFILE openChecked(const char *name, const char *real, int flags, bool sfs, uint32_t size)
{
    {
        // The refusals below all come before the file is opened, because opening with VFS_O_TRUNC
        // empties it. A call turned away for a second open, a full drive or a wrong secure mode
        // leaves the old contents intact.
        RegistryLock lock;
        if (findByRealPath(real) != nullptr) {
            ZV_LOG("re-open err");
            return (ZFILE)ZV_FILE_ALREADY_OPERATION;
        }
    }
    // Space matters only when the open may create a file; a plain read still works on a full
    // drive.
    if (flags & VFS_O_CREAT) {
        int64_t free_size = zv_fs_get_size(false, name);
        if (free_size < 0) {
            ZV_LOG("free size err");
            return (ZFILE)free_size;
        }
        if (free_size == 0) {
            ZV_LOG("NO free space");
            return (ZFILE)ZV_FILE_NO_SPACE;
        }
    }
    // A file is secure when the caller asked for it with the 'e' mode or when its real path
    // belongs to the secure store.
    sfs = sfs || zv_file_check_support_sfs(real, 0);
    // The comparison is exact: a secure file is either read only, or written from scratch. Append,
    // read-write and writing without truncation are refused.
    if (sfs && flags != VFS_O_RDONLY && flags != (VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC)) {
        ZV_LOG("sfs err mode:%d", flags);
        return (ZFILE)ZV_FILE_ERROR_GENERAL;
    }
    bool started = false;
    // Creating with truncation is treated as a long operation. The result in ok is not looked at,
    // so a timer that cannot start does not block the open.
    if ((flags & (VFS_O_CREAT | VFS_O_TRUNC)) == (VFS_O_CREAT | VFS_O_TRUNC)) {
        bool ok = true;
        started = zvfile::feedDogStart(ok);
    }
    ZFILE fd;
    if (size != 0) {
        fd = vfs_create(real, flags, size);
        if (fd < 0)
            fd = (ZFILE)ZV_FILE_FAILED_TO_OPEN_FILE;
    } else {
        zv_file_open_list_t entry = {};
        // Only is_sfs is taken from this entry by zv_fs_file_open, which overwrites the rest with
        // a copy of the registered one.
        entry.is_sfs = sfs;
        fd = zv_fs_file_open(name, real, flags, &entry);
        if (fd < 1)
            ZV_LOG("file open err");
    }
    // Stops the timer only if this call started it, and does so on the failure path too, since the
    // open error above does not return at once.
    if (started)
        zvfile::feedDogStop();
    if (fd < 1 || size != 0 || !sfs)
        return fd;
    // A secure descriptor also needs its record in the secure store before sfs_read or sfs_write
    // is used on it. If that fails, the file is closed through the registry so that its entry goes
    // too and the name can be opened again.
    if (zorv_sfs_file_proc_info_init(fd, flags) != 0) {
        ZV_LOG("sfs proc fail");
        zv_fs_file_close(fd);
        return (ZFILE)ZV_FILE_ERROR_GENERAL;
    }
    return fd;
}

// Asks by descriptor, with no path. Seeking and truncating use it to turn secure files away before
// the VFS is called.
bool sfsRefused(ZFILE fd)
{
    if (!zv_file_check_support_sfs(nullptr, fd))
        return false;
    ZV_LOG("sfs not allow");
    return true;
}

} // namespace

namespace zvfile {

// Returns true only when this call started the timer, and the caller then owes a feedDogStop.
// False with ok still true means another operation is already feeding the watchdog; false with ok
// false means the timer could not be created or started.
bool feedDogStart(bool &ok)
{
    ok = true;
    // The timer is created on first use and kept; feedDogStop only stops it, so later operations
    // start the same one again.
    if (file_feed_dog_timer == nullptr)
        file_feed_dog_timer = osiTimerCreate(OSI_TIMER_IN_SERVICE, feedDog, nullptr);
    if (file_feed_dog_timer == nullptr) {
        ZV_LOG("ftmr create err");
        ok = false;
        return false;
    }
    if (gFeedDogRunning)
        return false;
    if (!osiTimerStartPeriodic(file_feed_dog_timer, kFeedDogPeriodMs)) {
        ZV_LOG("ftmr start err");
        ok = false;
        return false;
    }
    gFeedDogRunning = true;
    return true;
}

// Call this only after feedDogStart returned true. Otherwise it would end the feeding that another
// operation still relies on.
void feedDogStop()
{
    osiTimerStop(file_feed_dog_timer);
    gFeedDogRunning = false;
}

} // namespace zvfile

extern "C" {

/* ---- registry ---- */

int zv_open_file_init(void)
{
    // A repeated call keeps the existing mutex, which other tasks may be holding, and goes on to
    // zorv_sfs_init again.
    if (g_zv_file_open_list_lock == nullptr)
        g_zv_file_open_list_lock = osiMutexCreate();
    if (g_zv_file_open_list_lock == nullptr) {
        ZV_LOG("failed to create open_file list");
        return -1;
    }
    zorv_sfs_init();
    return 0;
}

void zv_file_sys_handle(void)
{
    // Stage 2 calls this only when mounting every file system failed.
    fsUmountAll();
    // The root is mounted before the rest. A failure here or in the second mount ends in a panic,
    // so there is no error for the caller to handle.
    if (!fsMountFsPath("/", true)) {
        ZV_LOG("format sys");
        osiPanic();
    }
    if (!fsMountAll())
        osiPanic();
}

// Opens and registers in one step. It does not look for an entry with the same real path;
// openChecked does that before calling.
int zv_fs_file_open(const char *name, const char *real_path, int flags, zv_file_open_list_t *entry)
{
    if (name == nullptr || real_path == nullptr)
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    // The lock covers both the VFS open and the append, as zv_fs_file_close covers its close and
    // unlink. A descriptor number that the VFS hands out again therefore cannot meet the old entry
    // still in the list.
    RegistryLock lock;
    int fd = vfs_open(real_path, flags, 0666);
    if (fd < 0) {
        uint32_t code = zv_fs_errocode_get();
        ZV_LOG("open err %x", (unsigned)code);
        // A failure with no error code of its own gets the general open code, so that 0 is not
        // returned for a failed open.
        return (int)(code != 0 ? code : (uint32_t)ZV_FILE_FAILED_TO_OPEN_FILE);
    }
    // The zeroed memory terminates both names below, as strncpy copies at most one byte less than
    // each array holds.
    auto *node = (zv_file_open_list_t *)calloc(1, sizeof(zv_file_open_list_t));
    if (node == nullptr) {
        ZV_LOG("push list fail");
        // Without an entry zv_fclose would answer ZV_FILE_NOT_OPEN, and the descriptor could not
        // be released through it.
        vfs_close(fd);
        return (int)ZV_FILE_ERROR_GENERAL;
    }
    node->fd = fd;
    node->file_open_mode = flags;
    node->is_sfs = entry != nullptr && entry->is_sfs;
    strncpy(node->file_name, name, sizeof(node->file_name) - 1);
    strncpy(node->real_path, real_path, sizeof(node->real_path) - 1);
    // Appending at the end keeps the list in the order of opening, which is the order
    // zv_open_file_get_info counts in.
    zv_file_open_list_t **tail = &zv_file_open_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    // The new entry is the last one here, so the copy's next pointer is null.
    if (entry != nullptr)
        *entry = *node;
    return fd;
}

int zv_fs_file_close(ZFILE fd)
{
    RegistryLock lock;
    // The entry goes only after the VFS has closed the file. When the close fails the file stays
    // registered and still counts as open.
    if (vfs_close(fd) != 0) {
        ZV_LOG("close file %d fail", fd);
        return (int)ZV_FILE_CLOSE_FAIL;
    }
    zv_file_open_list_t *e = findByFd(fd);
    if (e == nullptr)
        ZV_LOG("cannot find fd %d in list", fd);
    else
        unlinkEntry(e);
    return 0;
}

int zv_get_file_info(ZFILE fd, const char *name, zv_file_open_list_t *info)
{
    if (info == nullptr)
        return -1;
    RegistryLock lock;
    zv_file_open_list_t *e = nullptr;
    // A name takes precedence over fd, which is then ignored. It is matched by its real path, so a
    // different spelling of the same file is found as well.
    if (name == nullptr) {
        e = findByFd(fd);
    } else {
        char real[ZV_FILE_REAL_PATH_MAX + 1];
        if (zv_file_check_path(name, real, nullptr) == 0)
            e = findByRealPath(real);
    }
    if (e == nullptr)
        return -1;
    *info = *e;
    // The caller may use the copy without the lock, so it must not lead into the list, whose
    // entries can be freed at any moment.
    info->next = nullptr;
    return 0;
}

int zv_file_get_mode_by_fd(ZFILE fd)
{
    zv_file_open_list_t info;
    // The -1 for an unregistered descriptor equals neither of the two secure modes, so the checks
    // in zv_fread and zv_fwrite refuse it.
    return zv_get_file_info(fd, nullptr, &info) == 0 ? info.file_open_mode : -1;
}

int zv_open_file_get_cnt(void)
{
    RegistryLock lock;
    int n = 0;
    for (zv_file_open_list_t *e = zv_file_open_list; e != nullptr; e = e->next)
        n++;
    return n;
}

int zv_open_file_get_info(int pos, zv_file_open_list_t *info)
{
    if (info == nullptr || pos < 0)
        return -1;
    RegistryLock lock;
    zv_file_open_list_t *e = zv_file_open_list;
    // Position 0 is the file opened longest ago. Files may be closed between a call to
    // zv_open_file_get_cnt and this one, so a position past the end is answered with -1.
    for (int i = 0; e != nullptr && i < pos; i++)
        e = e->next;
    if (e == nullptr)
        return -1;
    *info = *e;
    info->next = nullptr;
    return 0;
}

int zv_file_is_opened(const char *name)
{
    zv_file_open_list_t info;
    // Success is the descriptor itself here, whereas zv_file_is_opened_by_fd answers 0.
    return zv_get_file_info(0, name, &info) == 0 ? info.fd : -1;
}

int zv_file_is_opened_by_fd(ZFILE fd)
{
    RegistryLock lock;
    return findByFd(fd) != nullptr ? 0 : -1;
}

const char *zv_get_file_name_by_fd(ZFILE fd)
{
    RegistryLock lock;
    zv_file_open_list_t *e = findByFd(fd);
    // The name belongs to the registry entry and lasts only until the file is closed.
    // zv_get_file_info gives a copy that can be kept.
    return e != nullptr ? e->file_name : nullptr;
}

void zv_file_close_all(void)
{
    for (;;) {
        int fd;
        {
            // The lock is held only to read the first descriptor, because zv_fclose takes it again
            // itself.
            RegistryLock lock;
            if (zv_file_open_list == nullptr)
                return;
            fd = zv_file_open_list->fd;
        }
        if (zv_fclose(fd) != 0) {
            RegistryLock lock;
            zv_file_open_list_t *e = findByFd(fd);
            // An entry whose close failed is dropped by hand. It would otherwise stay first in the
            // list, and the loop would never end.
            if (e != nullptr)
                unlinkEntry(e);
        }
    }
}

/* ---- open, close, read, write ---- */

ZFILE zv_fopen_ex(const char *name, const char *mode, uint32_t size)
{
    if (inIsr())
        return (ZFILE)ZV_FILE_FAILED_TO_READ_FILE;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (name == nullptr || mode == nullptr || zv_file_check_path(name, real, nullptr) != 0) {
        ZV_LOG("err path");
        return (ZFILE)ZV_FILE_INVALID_INPUT_VALUE;
    }
    bool sfs = false;
    // The 'e' prefix asks for a secure file and is stripped before the mode is parsed: "ew"
    // becomes a secure "w". A lone "e" is passed on unchanged.
    if (strlen(mode) > 1 && mode[0] == 'e') {
        sfs = true;
        mode++;
    }
    int flags = zv_file_get_mode(mode);
    if (flags < 0) {
        ZV_LOG("err mode");
        return (ZFILE)ZV_FILE_INVALID_INPUT_VALUE;
    }
    ZFILE fd = openChecked(name, real, flags, sfs, size);
    if (fd > 0)
        ZV_LOG("fopen file %s, fd %d", name, fd);
    return fd;
}

ZFILE zv_fopen(const char *name, const char *mode) { return zv_fopen_ex(name, mode, 0); }

ZFILE zv_open_ex(const char *name, int flags, bool real, uint32_t size)
{
    if (inIsr())
        return (ZFILE)ZV_FILE_FAILED_TO_READ_FILE;
    char path[ZV_FILE_REAL_PATH_MAX + 1];
    if (name == nullptr) {
        ZV_LOG("err input");
        return (ZFILE)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // A real path is taken as it stands, without drive lookup or conversion, so only its length is
    // checked here: 126 characters and the terminator fill the buffer.
    if (real) {
        if (strlen(name) > ZV_FILE_REAL_PATH_MAX)
            return (ZFILE)ZV_FILE_INVALID_INPUT_VALUE;
        strcpy(path, name);
    } else if (zv_file_check_path(name, path, nullptr) != 0) {
        ZV_LOG("err path");
        return (ZFILE)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // There is no 'e' mode in this form, so a file counts as secure only through its real path.
    ZFILE fd = openChecked(name, path, flags, false, size);
    if (fd > 0)
        ZV_LOG("open file %s, fd %d", name, fd);
    return fd;
}

ZFILE zv_open(const char *name, int flags) { return zv_open_ex(name, flags, false, 0); }

int zv_fclose(ZFILE fd)
{
    if (inIsr())
        return (int)ZV_FILE_CLOSE_FAIL;
    if (fd < 1) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (zv_file_is_opened_by_fd(fd) != 0) {
        ZV_LOG("not open");
        return (int)ZV_FILE_NOT_OPEN;
    }
    // The secure-store record is released while the descriptor is still open. The call is made for
    // every file, secure or not.
    zorv_sfs_file_proc_info_delete(fd);
    int ret = zv_fs_file_close(fd);
    if (ret == 0)
        ZV_LOG("close fd %d", fd);
    else
        ZV_LOG("close fail");
    return ret;
}

int zv_fread(void *buffer, size_t size, size_t num, ZFILE fd)
{
    if (inIsr())
        return (int)ZV_FILE_FAILED_TO_READ_FILE;
    if (buffer == nullptr || size == 0 || num == 0 || fd < 1) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Results are counted in bytes, not in items as with the C library's fread: reading 10 items
    // of 4 bytes with 12 bytes left returns 12, not 3.
    size_t total = size * num;
    ssize_t n;
    if (zv_file_check_support_sfs(nullptr, fd)) {
        if (zv_file_get_mode_by_fd(fd) != VFS_O_RDONLY) {
            ZV_LOG("sfs not allow");
            return (int)ZV_FILE_FAILED_TO_READ_FILE;
        }
        n = sfs_read(fd, buffer, total);
    } else {
        n = vfs_read(fd, buffer, total);
    }
    if (n < 0) {
        ZV_LOG("read fail");
        return (int)ZV_FILE_FAILED_TO_READ_FILE;
    }
    // The end of the file is a negative code, not 0. A read loop has to tell ZV_FILE_READ_ZERO
    // from the real failures.
    if (n == 0) {
        ZV_LOG("read zero");
        return (int)ZV_FILE_READ_ZERO;
    }
    return (int)n;
}

int zv_fwrite(const void *buffer, size_t size, size_t num, ZFILE fd)
{
    if (inIsr())
        return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
    if (buffer == nullptr || size == 0 || num == 0 || fd < 1) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    size_t total = size * num;
    // The free size is looked up for each write through the registry, so an unregistered
    // descriptor fails here with ZV_FILE_NOT_OPEN.
    int64_t free_size = zv_fs_free_size_by_fd(fd);
    if (free_size < 0) {
        ZV_LOG("free size fail");
        return (int)free_size;
    }
    if (free_size == 0)
        return (int)ZV_FILE_NO_SPACE;
    // With 1000 bytes free, a write of 4072 bytes is let through and one of 4073 is refused. The
    // slack does not help a drive with nothing free, which was turned away above.
    if (free_size + ZV_FILE_WRITE_SLACK < (int64_t)total) {
        ZV_LOG("too large");
        return (int)ZV_FILE_FILE_TOO_LARGE;
    }
    ssize_t n;
    if (zv_file_check_support_sfs(nullptr, fd)) {
        if (zv_file_get_mode_by_fd(fd) != (VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC)) {
            ZV_LOG("sfs not allow");
            return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
        }
        n = sfs_write(fd, buffer, total);
    } else {
        n = vfs_write(fd, buffer, total);
    }
    // A short write is returned as its byte count, so callers must compare it with what they asked
    // for. Writing nothing counts as a failure.
    if (n > 0)
        return (int)n;
    ZV_LOG("fail write");
    return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
}

/* ---- positions, sizes, truncation ---- */

int zv_fseek(ZFILE fd, long offset, int origin)
{
    if (fd < 1) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Asking for the current position moves nothing and is let through in an interrupt; zv_ftell
    // makes exactly this call.
    if ((offset != 0 || origin != VFS_SEEK_CUR) && inIsr())
        return (int)ZV_FILE_SEEK_FAIL;
    if (sfsRefused(fd))
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    off_t pos = vfs_lseek(fd, offset, origin);
    if (pos < 0) {
        ZV_LOG("ret:%d", (int)pos);
        ZV_LOG("fail seek");
        return (int)ZV_FILE_SEEK_FAIL;
    }
    // Success is the new offset from the start of the file, not 0. Callers should test for a
    // negative result.
    return (int)pos;
}

int zv_ftell(ZFILE fd) { return zv_fseek(fd, 0, VFS_SEEK_CUR); }

int zv_frewind(ZFILE fd)
{
    int ret = zv_fseek(fd, 0, VFS_SEEK_SET);
    if (ret < 0)
        ZV_LOG("frewind fail");
    return ret;
}

int zv_fstat(ZFILE fd, struct stat *st)
{
    if (fd < 1 || st == nullptr) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    int ret;
    if (zv_file_check_support_sfs(nullptr, fd)) {
        // A secure file can be asked for its size only while open for reading; one being written
        // is refused.
        if (zv_file_get_mode_by_fd(fd) != VFS_O_RDONLY) {
            ZV_LOG("sfs not allow");
            return (int)ZV_FILE_INVALID_INPUT_VALUE;
        }
        ret = sfs_fstat(fd, nullptr, nullptr, st);
    } else {
        ret = vfs_fstat(fd, st);
    }
    if (ret != 0) {
        ZV_LOG("fstat fail");
        return (int)ZV_FILE_FAILED_TO_GET_STAT;
    }
    return 0;
}

int zv_fs_file_stat(const char *name, const char *real_path, struct stat *st)
{
    // Holding the lock keeps zv_fs_file_close from closing the descriptor between the lookup and
    // vfs_fstat.
    RegistryLock lock;
    zv_file_open_list_t *e = findByRealPath(real_path);
    // A file that is open is asked through its descriptor, any other by path. The codes differ
    // accordingly: failed stat for an open file, not existing for the rest.
    if (e != nullptr) {
        if (vfs_fstat(e->fd, st) != 0) {
            ZV_LOG("file %s %d %d stat err", name, e->fd, osiErrno);
            return (int)ZV_FILE_FAILED_TO_GET_STAT;
        }
        return 0;
    }
    if (vfs_stat(real_path, st) != 0) {
        ZV_LOG("file %s %d %d not open", name, -1, osiErrno);
        return (int)ZV_FILE_NOT_EXIST;
    }
    return 0;
}

int zv_stat(const char *name, struct stat *st)
{
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (name == nullptr || st == nullptr) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (zv_file_check_path(name, real, nullptr) != 0) {
        ZV_LOG("err path");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Secure files are answered by the secure store first, since the plain statistics below would
    // bypass it.
    if (zv_file_check_support_sfs(real, 0))
        return sfs_fstat(0, name, real, st) == 0 ? 0 : (int)ZV_FILE_FAILED_TO_GET_STAT;
    DIR *dir = vfs_opendir(real);
    // Opening the path as a directory is the test for being one. If it opens but has no
    // statistics, the result is made up: zeros and mode 0x41FF, which is octal 040777, a directory
    // with all permissions.
    if (dir != nullptr) {
        vfs_closedir(dir);
        if (vfs_stat(real, st) != 0) {
            memset(st, 0, sizeof(*st));
            st->st_mode = 0x41FF;
        }
        return 0;
    }
    return zv_fs_file_stat(name, real, st);
}

int zv_fsize(ZFILE fd)
{
    struct stat st;
    int ret = zv_fstat(fd, &st);
    return ret != 0 ? ret : (int)st.st_size;
}

int zv_file_exist(const char *name)
{
    struct stat st;
    // Any failure of zv_stat, a bad path included, reads as not existing. Directories count as
    // existing.
    return zv_stat(name, &st) == 0 ? 0 : (int)ZV_FILE_NOT_EXIST;
}

int zv_ftruncate(ZFILE fd, long length)
{
    if (inIsr())
        return (int)ZV_FILE_TRUNCATE_FAIL;
    if (fd < 1 || length < 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (sfsRefused(fd))
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    if (vfs_ftruncate(fd, length) != 0) {
        ZV_LOG("truncate fail");
        return (int)ZV_FILE_TRUNCATE_FAIL;
    }
    return 0;
}

int zv_truncate(const char *name, long length)
{
    if (inIsr())
        return (int)ZV_FILE_TRUNCATE_FAIL;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (name == nullptr || length < 0 || zv_file_check_path(name, real, nullptr) != 0) {
        ZV_LOG("err path");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (zv_file_check_support_sfs(real, 0)) {
        ZV_LOG("sfs not allow");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (vfs_truncate(real, length) != 0) {
        ZV_LOG("truncate fail");
        return (int)ZV_FILE_TRUNCATE_FAIL;
    }
    return 0;
}

int zv_fsync(ZFILE fd)
{
    if (inIsr())
        return (int)ZV_FILE_ERROR_GENERAL;
    if (fd < 1) {
        ZV_LOG("err fd");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (vfs_sync(fd) != 0) {
        ZV_LOG("sync fail");
        return (int)ZV_FILE_ERROR_GENERAL;
    }
    return 0;
}

int zv_ferror(ZFILE fd)
{
    // Tells only whether the descriptor is registered. Earlier read or write failures are not
    // remembered.
    if (zv_file_is_opened_by_fd(fd) == 0)
        return 0;
    ZV_LOG("err fd");
    return -1;
}

/* ---- characters and text ---- */

int zv_fputc(int ch, ZFILE fd)
{
    if (fd < 1)
        return -1;
    uint8_t b = (uint8_t)ch;
    // The byte is returned as 0 to 255, so 0xFF comes back as 255 and cannot be mistaken for the
    // -1 of a failure.
    return zv_fwrite(&b, 1, 1, fd) == 1 ? b : -1;
}

int zv_fgetc(ZFILE fd)
{
    if (fd < 1)
        return -1;
    uint8_t b;
    // The end of the file and a read error both give -1, and zv_fgets and _zv_fscanf treat them
    // alike.
    return zv_fread(&b, 1, 1, fd) == 1 ? b : -1;
}

int zv_fputs(const char *text, ZFILE fd)
{
    if (text == nullptr || fd < 1) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    size_t len = strlen(text);
    // zv_fwrite refuses a length of 0, so an empty text is answered here as a success.
    if (len == 0)
        return 0;
    return zv_fwrite(text, 1, len, fd);
}

char *zv_fgets(char *str, int n, ZFILE fd)
{
    if (str == nullptr || n < 1 || fd < 1)
        return nullptr;
    // Clearing the whole buffer terminates the string wherever the loop stops.
    memset(str, 0, (size_t)n);
    int i = 0;
    // From "ab\ncd" with n of 4, the first call gives "ab\n" and the second "cd". Null is returned
    // only when the input ends before the first byte; n of 1 gives an empty string and reads
    // nothing.
    while (i < n - 1) {
        int c = zv_fgetc(fd);
        if (c < 0)
            return i == 0 ? nullptr : str;
        str[i++] = (char)c;
        if (c == '\n')
            break;
    }
    return str;
}

int _zv_fprintf(ZFILE fd, const char *format, va_list ap)
{
    if (fd < 1 || format == nullptr)
        return -1;
    char *buf = (char *)calloc(1, kPrintfBuffer);
    if (buf == nullptr)
        return -1;
    // Longer output is cut to 2047 characters without an error, and the returned count covers only
    // what was written.
    vsnprintf(buf, kPrintfBuffer, format, ap);
    size_t len = strlen(buf);
    int ret = len == 0 ? 0 : zv_fwrite(buf, 1, len, fd);
    free(buf);
    return ret;
}

int zv_fprintf(ZFILE fd, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ret = _zv_fprintf(fd, format, ap);
    va_end(ap);
    return ret;
}

int zv_fscanf(ZFILE fd, const char *format, ...)
{
    if (fd < 1 || format == nullptr)
        return -1;
    // The extra zeroed byte terminates the text even when all 1024 bytes are read.
    char *buf = (char *)calloc(1, kScanfBuffer + 1);
    if (buf == nullptr)
        return -1;
    // The file position moves past everything read here, not just past what the format matched. A
    // second call goes on after this block, which suits a file scanned in one go.
    int n = zv_fread(buf, 1, kScanfBuffer, fd);
    int ret = -1;
    if (n > 0) {
        va_list ap;
        va_start(ap, format);
        ret = vsscanf(buf, format, ap);
        va_end(ap);
    }
    free(buf);
    return ret;
}

int _zv_fscanf(ZFILE fd, const char *format, va_list ap)
{
    if (fd < 1 || format == nullptr)
        return -1;
    char *buf = (char *)calloc(1, kPrintfBuffer);
    if (buf == nullptr)
        return -1;
    size_t i = 0;
    int ret = -1;
    bool ended = false;
    // Reads byte by byte up to a newline, so the next call starts on the following line, unlike
    // zv_fscanf with its whole block.
    while (i < kPrintfBuffer - 1) {
        int c = zv_fgetc(fd);
        if (c < 0) {
            ended = true;
            break;
        }
        buf[i++] = (char)c;
        if (c == '\n')
            break;
    }
    if (!ended || i > 0)
        ret = ended ? -1 : vsscanf(buf, format, ap);
    free(buf);
    return ret;
}

/* ---- remove and rename ---- */

int zv_remove(const char *name)
{
    if (inIsr())
        return (int)ZV_FILE_DELETE_FILE_FAIL;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    uint8_t type = ZV_FILE_MAX;
    if (name == nullptr || zv_file_check_path(name, real, &type) != 0) {
        ZV_LOG("not exist");
        return (int)ZV_FILE_DELETE_FILE_FAIL;
    }
    bool started = false;
    if (type == ZV_FILE_EFS || type == ZV_FILE_EXNSFFS) {
        bool ok = true;
        started = zvfile::feedDogStart(ok);
        // Unlike openChecked, a removal on these drives is not attempted when the watchdog timer
        // cannot be started.
        if (!ok)
            return (int)ZV_FILE_DELETE_FILE_FAIL;
    }
    int ret = vfs_unlink(real);
    // The error is read straight after the unlink, before the timer call comes in between.
    uint32_t code = ret != 0 ? zv_fs_errocode_get() : 0;
    if (started)
        zvfile::feedDogStop();
    if (ret != 0) {
        ZV_LOG("del err %x", (unsigned)code);
        return (int)(code != 0 ? code : (uint32_t)ZV_FILE_DELETE_FILE_FAIL);
    }
    return 0;
}

int zv_rename(const char *old_name, const char *new_name)
{
    if (inIsr())
        return (int)ZV_RENAME_FAIL;
    char from[ZV_FILE_REAL_PATH_MAX + 1], to[ZV_FILE_REAL_PATH_MAX + 1];
    if (old_name == nullptr || zv_file_check_path(old_name, from, nullptr) != 0) {
        ZV_LOG("err old path");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (new_name == nullptr || zv_file_check_path(new_name, to, nullptr) != 0) {
        ZV_LOG("err new path");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Nothing is copied here, so a move that vfs_rename cannot do by itself fails.
    if (vfs_rename(from, to) != 0) {
        ZV_LOG("rename fail");
        return (int)ZV_RENAME_FAIL;
    }
    return 0;
}

/* ---- directories ---- */

int zv_mkdir(const char *path, uint32_t mode)
{
    if (inIsr())
        return (int)ZV_DIR_MAKE_FAIL;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (path == nullptr || zv_file_check_path(path, real, nullptr) != 0) {
        ZV_LOG("err DIR");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (zorv_vfs_mkpath(real, (mode_t)mode) != 0) {
        // An existing directory has its own code, so callers that only need it to be there can
        // accept that result.
        if (osiErrno == OSI_EEXIST) {
            ZV_LOG("Dir exist");
            return (int)ZV_DIR_DIR_ALREADY_EXIST;
        }
        ZV_LOG("make dir fail");
        return (int)ZV_DIR_MAKE_FAIL;
    }
    return 0;
}

ZDIR *zv_opendir(const char *path)
{
    if (inIsr())
        return nullptr;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (path == nullptr || zv_file_check_path(path, real, nullptr) != 0) {
        ZV_LOG("err DIR");
        return nullptr;
    }
    DIR *dir = vfs_opendir(real);
    if (dir == nullptr)
        ZV_LOG("open dir fail");
    return dir;
}

int zv_closedir(ZDIR *dir)
{
    if (inIsr())
        return (int)ZV_DIR_CLOSE_FAIL;
    if (dir == nullptr) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // The VFS's own result is passed on here, not one of the directory codes.
    return vfs_closedir(dir);
}

zdirent *zv_readdir(ZDIR *dir)
{
    if (dir == nullptr || inIsr())
        return nullptr;
    struct dirent *e = vfs_readdir(dir);
    // Null also marks the normal end of a listing, so this line is logged once at the end of each
    // complete walk.
    if (e == nullptr)
        ZV_LOG("read dir fail");
    return e;
}

long zv_telldir(ZDIR *dir)
{
    if (dir == nullptr)
        return (long)ZV_FILE_INVALID_INPUT_VALUE;
    long pos = vfs_telldir(dir);
    if (pos < 0) {
        ZV_LOG("tell dir fail");
        return (long)ZV_DIR_TELL_FAIL;
    }
    return pos;
}

int zv_seekdir(ZDIR *dir, long offset)
{
    if (inIsr())
        return (int)ZV_DIR_SEEK_FAIL;
    if (dir == nullptr || offset < 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    vfs_seekdir(dir, offset);
    // The seek gives no result of its own, so reading the position back is how a failure is
    // noticed.
    if (vfs_telldir(dir) != offset) {
        ZV_LOG("seek dir fail");
        return (int)ZV_DIR_SEEK_FAIL;
    }
    return 0;
}

int zv_rewinddir(ZDIR *dir) { return zv_seekdir(dir, 0); }

int zv_rmdir(const char *path)
{
    if (inIsr())
        return (int)ZV_DIR_REMOVE_FAIL;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (path == nullptr || zv_file_check_path(path, real, nullptr) != 0) {
        ZV_LOG("err DIR");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Removes the one directory and does not empty it first; zv_rmdir_ex is the call for a whole
    // tree.
    if (vfs_rmdir(real) != 0) {
        ZV_LOG("remove dir fail");
        return (int)ZV_DIR_REMOVE_FAIL;
    }
    return 0;
}

namespace {

void logFileRemoval(const char *path, void *) { ZV_LOG("del file: %s", path); }

} // namespace

int zv_rmdir_ex(const char *path)
{
    if (inIsr())
        return (int)ZV_DIR_REMOVE_FAIL;
    if (path == nullptr || strlen(path) >= kRmdirPathMax) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // These drives are refused by the prefix as typed, before any conversion, so neither they nor
    // directories on them can be removed this way.
    static const char *const kRefused[] = {"NVM:", "FOTA:", "SFS:", "RAM:"};
    for (const char *refused : kRefused) {
        if (zvfile::hasPrefix(path, refused)) {
            ZV_LOG("err input");
            return (int)ZV_FILE_INVALID_INPUT_VALUE;
        }
    }
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    uint8_t type = ZV_FILE_MAX;
    if (zv_file_check_path(path, real, &type) != 0) {
        ZV_LOG("err DIR");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // The file system's one remover: a file or a subdirectory at any level
    // that cannot go fails the call, a whole drive ("UFS:", "/") included,
    // which is emptied and kept.
    size_t len = strlen(path);
    vfs_rmtree_t how = {};
    // "UFS:" ends in a colon, so its top directory is kept; "UFS:logs" does not, so logs itself is
    // removed with its contents.
    how.keep_top = path[len - 1] == ':' || strcmp(path, "/") == 0;
    how.before_unlink = logFileRemoval;
    bool started = false;
    if (type == ZV_FILE_EFS || type == ZV_FILE_EXNSFFS) {
        bool ok = true;
        started = zvfile::feedDogStart(ok);
        if (!ok)
            return (int)ZV_DIR_REMOVE_FAIL;
    }
    const int rc = vfs_rmtree(real, &how);
    if (started)
        zvfile::feedDogStop();
    // The flag set by vfs_rmtree tells which kind of item stopped it: a file gives the delete
    // code, otherwise the directory code is returned. Items removed before the failure stay
    // removed.
    if (rc != 0 && how.file_failed) {
        ZV_LOG("del fail");
        return (int)ZV_FILE_DELETE_FILE_FAIL;
    }
    if (rc != 0) {
        ZV_LOG("remove dir fail");
        return (int)ZV_DIR_REMOVE_FAIL;
    }
    if (!how.keep_top)
        ZV_LOG("del dir: %s", path);
    return 0;
}

/* ---- space ---- */

int64_t zv_fs_free_size(const char *name) { return zv_fs_get_size(false, name); }
int64_t zv_fs_total_size(const char *name) { return zv_fs_get_size(true, name); }

int64_t zv_fs_free_size_by_fd(ZFILE fd)
{
    zv_file_open_list_t info;
    if (zv_get_file_info(fd, nullptr, &info) != 0)
        return code64(ZV_FILE_NOT_OPEN);
    // The stored application name still carries its drive, so this gives the same answer as asking
    // by name, reserve included.
    return zv_fs_free_size(info.file_name);
}

} // extern "C"
