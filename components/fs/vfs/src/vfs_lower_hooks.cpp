/* The files the layers below the file system read and write: the HAL's
 * region list and modem images, the kernel's PSM data. They own the hook
 * interfaces; the VFS fills them once a file system is registered (before,
 * every file would read as missing anyway). */
#include "hal_shmem.h"
#include "osi_pm.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"
#include "vfs_internal_hooks.h"

namespace {

int fileSize(const char *path) { return int(vfs_file_size(path)); }

int fileRead(const char *path, void *buf, uint32_t size) { return int(vfs_file_read(path, buf, size)); }

const halFileReader_t kFileReader = {fileSize, fileRead};

/* The PSM data is kept compressed only. */
int psmDataRead(const char *name, void *buf, int size)
{
    return compSfileRead(name, buf, size, COMP_SFILE_LZ4_MAY_EXIST);
}

int psmDataWrite(const char *name, const void *buf, int size)
{
    return compSfileWrite(name, buf, size, COMP_SFILE_LZ4_MAY_EXIST | COMP_SFILE_WRITE_LZ4);
}

const osiPsmDataStore_t kPsmDataStore = {psmDataRead, psmDataWrite};

} // namespace

void vfsLendFilesBelow()
{
    halSetFileReader(&kFileReader);
    osiSetPsmDataStore(&kPsmDataStore);
}
