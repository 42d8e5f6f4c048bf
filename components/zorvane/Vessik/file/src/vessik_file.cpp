/* The application image's files, NV records and secure data over the open
 * API's file and secure-data families. */
#include "vessik_file.h"

#include "zv_securedata.h"

namespace {

constexpr uint32_t kInvalidInput = 0x83030190u;
constexpr uint32_t kOpenFailed = 0x8303019Au;
constexpr uint32_t kNoSpace = 0x830301A4u;
constexpr uint32_t kGeneralError = 0x830301ABu;
constexpr uint32_t kReadZero = 0x83030192u;
constexpr uint32_t kNotExist = 0x830301B2u;
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kDirectory = 0x4000;

} // namespace

extern "C" {

VessikFILE Vessik_fopen(const char *name, const char *mode)
{
    const ZFILE fd = zv_fopen(name, mode);
    const uint32_t code = uint32_t(fd);
    if (code == kInvalidInput || code == kOpenFailed || code == kNoSpace || code == kGeneralError)
        return 0;
    return fd;
}

int Vessik_fclose(VessikFILE file) { return zv_fclose(file); }
int Vessik_fsize(VessikFILE file) { return zv_fsize(file); }
int Vessik_ftell(VessikFILE file) { return zv_ftell(file); }
int Vessik_frewind(VessikFILE file) { return zv_frewind(file); }

int Vessik_fread(void *buffer, size_t size, size_t count, VessikFILE file)
{
    const int rc = zv_fread(buffer, size, count, file);
    return uint32_t(rc) == kReadZero ? 0 : rc;
}

int Vessik_fwrite(const void *buffer, size_t size, size_t count, VessikFILE file)
{
    return zv_fwrite(buffer, size, count, file);
}

int Vessik_fseek(VessikFILE file, long offset, int origin) { return zv_fseek(file, offset, origin); }
int Vessik_fputc(int ch, VessikFILE file) { return zv_fputc(ch, file); }
int Vessik_fputs(const char *text, VessikFILE file) { return zv_fputs(text, file); }
int Vessik_fgetc(VessikFILE file) { return zv_fgetc(file); }
char *Vessik_fgets(char *text, int n, VessikFILE file) { return zv_fgets(text, n, file); }

int Vessik_fprintf(VessikFILE file, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int rc = _zv_fprintf(file, format, ap);
    va_end(ap);
    return rc;
}

int Vessik_fscanf(VessikFILE file, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int rc = _zv_fscanf(file, format, ap);
    va_end(ap);
    return rc;
}

int Vessik_frename(const char *old_name, const char *new_name) { return zv_rename(old_name, new_name); }
int Vessik_frmdir(const char *path) { return zv_rmdir(path); }
int Vessik_fstat(const char *path, struct stat *st) { return zv_stat(path, st); }

int Vessik_fmkdir(const char *path, uint32_t mode)
{
    if (ZDIR *dir = zv_opendir(path)) {
        zv_closedir(dir);
        return 0;
    }
    return zv_mkdir(path, mode);
}

int Vessik_remove(const char *path)
{
    struct stat st = {};
    if (zv_stat(path, &st) != 0)
        return -1;
    if ((uint32_t(st.st_mode) & kTypeMask) == kDirectory)
        return zv_rmdir(path);
    return zv_remove(path);
}

ZDIR *Vessik_fdiropen(const char *path) { return zv_opendir(path); }
zdirent *Vessik_fdirread(ZDIR *dir) { return zv_readdir(dir); }
int Vessik_fdirclose(ZDIR *dir) { return zv_closedir(dir); }

int Vessik_fstatvfs(const char *path, zstat_vfs *state)
{
    char real[ZV_FILE_REAL_PATH_MAX + 1] = {};
    uint8_t type = 0;
    if (state == nullptr || zv_file_check_path(path, real, &type) != 0)
        return -1;
    return zv_filesys_get_state(state, real) == 0 ? 0 : -1;
}

int64_t Vessik_fs_free_size(const char *disk)
{
    (void)disk; // always the user file system
    return zv_fs_free_size("UFS:");
}

int Vessik_NV_File_Exist(const char *name) { return uint32_t(zv_nvm_exist(name)) == kNotExist ? 0 : 1; }

int Vessik_NV_File_Write(const char *name, const void *buffer, uint32_t size)
{
    const int n = zv_nvm_fwrite(name, buffer, size, 1);
    return n >= 0 && uint32_t(n) >= size ? 0 : -1;
}

int Vessik_NV_File_Read(const char *name, void *buffer, uint32_t size)
{
    const int n = zv_nvm_fread(name, buffer, size, 1);
    return n >= 0 && uint32_t(n) >= size ? 0 : -1;
}

int Vessik_NV_File_Delete(const char *name) { return zv_nvm_remove(name) == 0 ? 0 : -1; }

int Vessik_Securedata_Read(Vessik_SecureData_t *data)
{
    if (data == nullptr)
        return -1;
    return zv_securedata_read(data->index, data->pBuffer, data->len);
}

int Vessik_Securedata_Store(Vessik_SecureData_t *data)
{
    if (data == nullptr)
        return -1;
    return zv_securedata_store(data->index, data->pBuffer, data->len);
}

} // extern "C"
