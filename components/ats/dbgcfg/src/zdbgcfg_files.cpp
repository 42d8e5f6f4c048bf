// +ZDBGCFG's file rows: "fssize", "flst", "fdel", "fmt", and the recursive
// directory removal behind "fdel" (the file system's one remover).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'D', 'B')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ats_dbgcfg.h"
#include "drv_debug_access.h"
#include "fs_mount.h"
#include "vfs.h"
#include "zdbgcfg_internal.h"
#include "zv_sdmmc.h"

namespace {

constexpr unsigned kFileGapMs = 50;

// The removals of "fdel" come 50 ms apart, so that a large tree does not
// hold the flash for the whole time.
void pauseBeforeUnlink(const char *, void *) { osiThreadSleep(kFileGapMs); }

} // namespace

namespace dbgcfg {

void fssize(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *mount = textAt(cmd, 1);
    if (mount == nullptr)
        return cme(cmd, kNotAllowed);
    static const char *const kMounts[] = {"/", "/factory", "/modem", "/ext", "/sdcard0", "/sdcard1"};
    bool known = false;
    for (const char *m : kMounts)
        known = known || strcmp(m, mount) == 0;
    if (!known)
        return cme(cmd, kNotAllowed);
    if (strcmp(mount, "/ext") == 0 && zorv_spi6_ext_nor_flash_capacity == 0)
        return cme(cmd, kExecFailed);
    if ((strcmp(mount, "/sdcard0") == 0 && !zv_sdmmc_is_mount_ex(0)) ||
        (strcmp(mount, "/sdcard1") == 0 && !zv_sdmmc_is_mount_ex(1)))
        return cme(cmd, kExecFailed);
    struct statvfs st;
    if (vfs_statvfs(mount, &st) != 0)
        return cme(cmd, kExecFailed);
    char text[96];
    snprintf(text, sizeof text, "+ZDBGCFG: \"%s\",total:%llu,free:%llu", mount,
             (unsigned long long)st.f_bsize * st.f_blocks, (unsigned long long)st.f_bsize * st.f_bavail);
    infoOk(cmd, text);
}

void flst(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *path = textAt(cmd, 1);
    if (path == nullptr || path[0] == 0)
        return cme(cmd, kBadParam);
    char *text = static_cast<char *>(malloc(VFS_PATH_MAX * 2 + 64));
    if (text == nullptr)
        return cme(cmd, kExecFailed);
    const size_t room = VFS_PATH_MAX * 2 + 64;
    struct stat st;
    if (vfs_stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        snprintf(text, room, "+ZDBGCFG: \"flst\",\"%s\",%ld", path, long(st.st_size));
        infoOk(cmd, text);
        return free(text);
    }
    DIR *dir = vfs_opendir(path);
    if (dir == nullptr) {
        free(text);
        return cme(cmd, kNotFound);
    }
    const char *sep = path[strlen(path) - 1] == '/' ? "" : "/";
    char *child = static_cast<char *>(malloc(VFS_PATH_MAX * 2));
    struct dirent *entry;
    while (child != nullptr && (entry = vfs_readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const int length = snprintf(child, VFS_PATH_MAX * 2, "%s%s%s", path, sep, entry->d_name);
        if (length < 0 || length >= int(VFS_PATH_MAX * 2))
            continue;
        if (entry->d_type == DT_REG) {
            struct stat fst;
            const long size = vfs_stat(child, &fst) == 0 ? long(fst.st_size) : 0;
            snprintf(text, room, "+ZDBGCFG: \"flst\",\"%s\",%ld", child, size);
            info(cmd, text);
            osiThreadSleep(kFileGapMs);
        } else if (entry->d_type == DT_DIR) {
            snprintf(text, room, "+ZDBGCFG: \"flst\",\"%s\"", child);
            info(cmd, text);
        }
    }
    vfs_closedir(dir);
    free(child);
    free(text);
    ok(cmd);
}

void fdel(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *path = textAt(cmd, 1);
    if (path == nullptr || path[0] == 0)
        return cme(cmd, kBadParam);
    if (!changeAllowed(cmd))
        return;
    // An absolute path inside a mounted file system, without "." or "..":
    // nothing outside what it names is removed.
    if (strcmp(path, "/") != 0 && !drvDebugPathAllowed(path))
        return cme(cmd, kBadParam);
    struct stat st;
    if (vfs_stat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (zorv_rmdir_ex(path) != 0)
            return cme(cmd, kExecFailed);
        return ok(cmd);
    }
    if (vfs_unlink(path) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void fmt(atCommand_t *cmd)
{
    if (cmd->param_count != 2)
        return error(cmd);
    const char *path = textAt(cmd, 1);
    if (path == nullptr || strcmp(path, "/") != 0)
        return cme(cmd, kNotAllowed);
    if (!changeAllowed(cmd))
        return;
    if (!fsMountFormat("/"))
        return cme(cmd, kExecFailed);
    ok(cmd);
}

} // namespace dbgcfg

extern "C" {

int zorv_rmdir_ex(const char *path)
{
    if (path == nullptr || path[0] == 0)
        return dbgcfg::kExecFailed;
    // The file system's one remover: a file or subdirectory that stays is a
    // failure, whatever level it is on. The root is emptied, not removed.
    vfs_rmtree_t how = {};
    how.keep_top = strcmp(path, "/") == 0;
    how.before_unlink = pauseBeforeUnlink;
    if (vfs_rmtree(path, &how) != 0)
        return dbgcfg::kExecFailed;
    if (!how.keep_top)
        ZV_LOG("del dir:%s", path);
    return 0;
}

} // extern "C"
