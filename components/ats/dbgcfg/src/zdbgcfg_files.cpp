// +ZDBGCFG's file rows: "fssize", "flst", "fdel", "fmt", and the blocking
// recursive removal zorv_rmdir_ex for callers off the AT line ("fdel" removes
// a tree one file per step on a timer of the line instead).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'D', 'B')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ats_dbgcfg.h"
#include "drv_debug_access.h"
#include "fs_mount.h"
#include "vfs.h"
#include "zdbgcfg_internal.h"
#include "zorv_at_dispatch.h"
#include "zv_sdmmc.h"

namespace {

using namespace dbgcfg;

constexpr unsigned kFileGapMs = 50;
constexpr size_t kChildRoom = VFS_PATH_MAX * 2;
constexpr size_t kTextRoom = VFS_PATH_MAX * 2 + 64;

// The removals of a tree come 50 ms apart, so that a large tree does not
// hold the flash for the whole time.
void pauseBeforeUnlink(const char *, void *) { osiThreadSleep(kFileGapMs); }

// "flst" and "fdel" go one file at a time, 50 ms apart. One thread runs the
// commands of every channel, so the gap is a timer of that thread, not a
// sleep on it: the handler starts a job and returns, each expiry does the
// next step, and the last step writes the final result. The running
// command owns the job and frees it when it ends; a job whose channel went
// away meanwhile frees itself at its next expiry and writes nothing.
struct FileJob {
    atCommand_t *cmd;
    struct zv_dispatch *engine;
    osiTimer_t *timer;
    void (*step)(FileJob *job);
    DIR *dir;               // "flst": the folder being read
    char path[kChildRoom];  // the folder or tree the command names
    char child[kChildRoom]; // one entry's path; for "fdel" the next file to go
    char text[kTextRoom];   // one answer line
};

void jobFree(FileJob *job)
{
    osiTimerDelete(job->timer);
    if (job->dir != nullptr)
        vfs_closedir(job->dir);
    free(job);
}

// The command's end (its final result), whoever wrote it.
void jobEnded(atCommand_t *cmd)
{
    auto *job = static_cast<FileJob *>(cmd->async_ctx);
    cmd->async_ctx = nullptr;
    if (job != nullptr)
        jobFree(job);
}

void jobTimerExpired(void *ctx)
{
    auto *job = static_cast<FileJob *>(ctx);
    if (!zorv_at_cmd_awaits(job->engine, job->cmd, job)) {
        ZV_LOG("file job of a closed channel dropped");
        if (job->cmd->async_ctx == job) {
            job->cmd->async_ctx = nullptr;
            job->cmd->async_ctx_destroy = nullptr;
        }
        return jobFree(job);
    }
    job->step(job);
}

// The job of `cmd` on `path`, owned by the command; NULL when memory is
// short or the path is longer than any the file system takes.
FileJob *jobStart(atCommand_t *cmd, const char *path, void (*step)(FileJob *))
{
    if (strlen(path) >= kChildRoom)
        return nullptr;
    auto *job = static_cast<FileJob *>(calloc(1, sizeof(FileJob)));
    if (job == nullptr)
        return nullptr;
    job->cmd = cmd;
    job->engine = cmd->engine;
    job->step = step;
    strcpy(job->path, path);
    job->timer = osiTimerCreate(zorv_at_get_engine_id(), jobTimerExpired, job);
    if (job->timer == nullptr) {
        jobFree(job);
        return nullptr;
    }
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = job;
    cmd->async_ctx_destroy = jobEnded;
    return job;
}

void jobNextAfterGap(FileJob *job) { osiTimerStart(job->timer, kFileGapMs); }

// "flst": the entries read up to the next file (subdirectories on the way
// are listed without a gap), or to the end and the final result.
void listStep(FileJob *job)
{
    const char *sep = job->path[strlen(job->path) - 1] == '/' ? "" : "/";
    while (struct dirent *entry = vfs_readdir(job->dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        const int length = snprintf(job->child, kChildRoom, "%s%s%s", job->path, sep, entry->d_name);
        if (length < 0 || length >= int(kChildRoom))
            continue;
        if (entry->d_type == DT_REG) {
            struct stat fst;
            const long size = vfs_stat(job->child, &fst) == 0 ? long(fst.st_size) : 0;
            snprintf(job->text, kTextRoom, "+ZDBGCFG: \"flst\",\"%s\",%ld", job->child, size);
            info(job->cmd, job->text);
            return jobNextAfterGap(job);
        }
        if (entry->d_type == DT_DIR) {
            snprintf(job->text, kTextRoom, "+ZDBGCFG: \"flst\",\"%s\"", job->child);
            info(job->cmd, job->text);
        }
    }
    ok(job->cmd); // ends the command, which frees the job
}

enum class Walk { FileFound, Emptied, Failed };

// Depth first below `dir`: removes the subdirectories that hold no file and
// stops at the first file, whose path it leaves in `file` (kChildRoom
// bytes). A listing is read again from its start after a removal, so that
// no entry is missed where a listing moves as entries go. Entries that are
// neither files nor directories are left (their directory's removal then
// fails).
Walk walkToFirstFile(const char *dir, char *file)
{
    char *child = static_cast<char *>(malloc(kChildRoom));
    if (child == nullptr)
        return Walk::Failed;
    const char *sep = dir[0] != 0 && dir[strlen(dir) - 1] == '/' ? "" : "/";
    Walk result = Walk::Emptied;
    for (bool again = true; again && result == Walk::Emptied;) {
        again = false;
        DIR *d = vfs_opendir(dir);
        if (d == nullptr) {
            result = Walk::Failed;
            break;
        }
        while (struct dirent *entry = vfs_readdir(d)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            if (entry->d_type != DT_REG && entry->d_type != DT_DIR)
                continue;
            const int length = snprintf(child, kChildRoom, "%s%s%s", dir, sep, entry->d_name);
            if (length < 0 || length >= int(kChildRoom)) {
                result = Walk::Failed;
                break;
            }
            if (entry->d_type == DT_REG) {
                memcpy(file, child, size_t(length) + 1);
                result = Walk::FileFound;
                break;
            }
            result = walkToFirstFile(child, file);
            if (result != Walk::Emptied)
                break;
            if (vfs_rmdir(child) != 0) {
                result = Walk::Failed;
                break;
            }
            again = true;
            break;
        }
        vfs_closedir(d);
    }
    free(child);
    return result;
}

// "fdel" on a tree: the next file waits its gap and is unlinked; when none
// is left, the tree's top goes too (the root is only emptied) and the
// command answers.
void removeStep(FileJob *job);

void removeNextOrFinish(FileJob *job)
{
    switch (walkToFirstFile(job->path, job->child)) {
    case Walk::FileFound:
        return jobNextAfterGap(job);
    case Walk::Failed:
        return cme(job->cmd, kExecFailed);
    case Walk::Emptied:
        break;
    }
    if (strcmp(job->path, "/") != 0) {
        if (vfs_rmdir(job->path) != 0)
            return cme(job->cmd, kExecFailed);
        ZV_LOG("del dir:%s", job->path);
    }
    ok(job->cmd);
}

void removeStep(FileJob *job)
{
    if (vfs_unlink(job->child) != 0)
        return cme(job->cmd, kExecFailed);
    removeNextOrFinish(job);
}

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
    struct stat st;
    if (vfs_stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        char *text = static_cast<char *>(malloc(kTextRoom));
        if (text == nullptr)
            return cme(cmd, kExecFailed);
        snprintf(text, kTextRoom, "+ZDBGCFG: \"flst\",\"%s\",%ld", path, long(st.st_size));
        infoOk(cmd, text);
        return free(text);
    }
    DIR *dir = vfs_opendir(path);
    if (dir == nullptr)
        return cme(cmd, kNotFound);
    FileJob *job = jobStart(cmd, path, listStep);
    if (job == nullptr) {
        vfs_closedir(dir);
        return cme(cmd, kExecFailed);
    }
    job->dir = dir;
    listStep(job);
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
        FileJob *job = jobStart(cmd, path, removeStep);
        if (job == nullptr)
            return cme(cmd, kExecFailed);
        return removeNextOrFinish(job);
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
