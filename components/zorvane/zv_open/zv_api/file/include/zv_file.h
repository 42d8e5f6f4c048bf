/* The file family of the open API. Applications name files by drive prefix
 * ("UFS:config.txt", "SD:/log/a.txt"); every path is checked and converted to
 * the file system's real path here, and can never leave its drive's real
 * directory. Descriptors are the VFS's; a second open of a file already open
 * is refused (open-file registry). Results: descriptors, counts or 0, and
 * the codes below (component 0x8303) on failure. */
#ifndef ZV_FILE_H
#define ZV_FILE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vfs.h"
#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef int ZFILE;
typedef DIR ZDIR;
typedef struct dirent zdirent;
typedef struct statvfs zstat_vfs;

typedef enum {
    ZV_FILE_UFS = 0,
    ZV_FILE_SFS = 1,
    ZV_FILE_SD_1ST = 2,
    ZV_FILE_SD_2ND = 3,
    ZV_FILE_EMMC_1ST = 4,
    ZV_FILE_EMMC_2ND = 5,
    ZV_FILE_NAND = 6,
    ZV_FILE_NOR = 7,
    ZV_FILE_RAM = 8,
    ZV_FILE_EFS = 9,
    ZV_FILE_EXNSFFS = 10,
    ZV_FILE_NVM = 11,
    ZV_FILE_FOTA = 12,
    ZV_FILE_DATA = 13,
    ZV_FILE_PY = 14,
    ZV_FILE_BAK = 15,
    ZV_FILE_PY_EXT = 16,
    ZV_FILE_MAX = 17,
} ZV_FILETYPE;

typedef struct {
    uint8_t file_type;
    const char *type_name; /* prefix, or NULL */
    const char *path_name; /* real directory, or NULL */
} zv_file_type_list_t;
extern const zv_file_type_list_t zv_file_type_list[ZV_FILE_MAX + 1];

#define ZV_FILE_NAME_MAX 126        /* application name without ':' */
#define ZV_FILE_NAME_PREFIX_MAX 136 /* application name with ':' */
#define ZV_FILE_REAL_PATH_MAX 126
#define ZV_FILE_DIR_MAX 62          /* index of the last '/' at most */
#define ZV_FILE_LAST_NAME_MAX 63
#define ZV_SFS_DIR_NAME "zsfs"

typedef enum {
    ZV_FILE_OK = 0,
    ZV_FILE_INVALID_INPUT_VALUE = 0x83030190,
    ZV_FILE_LARGER_THAN_FILESIZE,
    ZV_FILE_READ_ZERO,
    ZV_FILE_DRIVE_FULL,
    ZV_FILE_MOV_ERROR,
    ZV_FILE_FILE_NOT_FOUND, /* 0x83030195 */
    ZV_FILE_INVALID_FILE_NAME,
    ZV_FILE_FILE_ALREADY_EXISTED,
    ZV_FILE_FAILED_TO_CREATE_FILE,
    ZV_FILE_FAILED_TO_WRITE_FILE, /* 0x83030199 */
    ZV_FILE_FAILED_TO_OPEN_FILE,
    ZV_FILE_FAILED_TO_READ_FILE,
    ZV_FILE_EXCEED_MAX_LENGTH,
    ZV_FILE_REACH_MAX_OPENFILE_NUM,
    ZV_FILE_IS_READONLY,
    ZV_FILE_GET_SIZE_FAIL,
    ZV_FILE_INVALID_FILE_DESCRIPTOR, /* 0x830301A0 */
    ZV_FILE_LIST_FILE_FAIL,
    ZV_FILE_DELETE_FILE_FAIL,
    ZV_FILE_GET_DISK_INFO_FAIL,
    ZV_FILE_NO_SPACE, /* 0x830301A4 */
    ZV_FILE_TIME_OUT,
    ZV_FILE_FILE_NOT_FOUND_2,
    ZV_FILE_FILE_TOO_LARGE,
    ZV_FILE_FILE_ALREADY_EXIST,
    ZV_FILE_INVALID_PARAMETER,
    ZV_FILE_ALREADY_OPERATION, /* 0x830301AA */
    ZV_FILE_ERROR_GENERAL,
    ZV_FILE_RENAME_ERROR,
    ZV_FILE_QUIT_DATE_MODE,
    ZV_FILE_CLOSE_FAIL, /* 0x830301AE */
    ZV_FILE_SEEK_FAIL,
    ZV_FILE_TELL_FAIL,
    ZV_FILE_FAILED_TO_GET_STAT,
    ZV_FILE_NOT_EXIST, /* 0x830301B2 */
    ZV_RENAME_FAIL,
    ZV_FILE_TRUNCATE_FAIL,
    ZV_FILE_NOT_OPEN,        /* 0x830301B5 */
    ZV_FILE_DEVICE_READONLY, /* 0x830301B6 */
    ZORV_FILE_ZIP_INVALID_FILE_NAME = 0x830301B7,
    ZORV_FILE_ZIP_FILE_NOT_FOUND,
    ZORV_FILE_ZIP_DEL_ERROR,
    ZORV_FILE_ZIP_UNZIP_ERROR = 0x830301BA,
    ZV_FILE_CREATE_EXCEED = 0x830301C2,
    ZV_DIR_MAKE_FAIL = 0x83030258,
    ZV_DIR_OPEN_FAIL,
    ZV_DIR_CLOSE_FAIL,
    ZV_DIR_READ_FAIL,
    ZV_DIR_TELL_FAIL,
    ZV_DIR_SEEK_FAIL,
    ZV_DIR_REMOVE_FAIL,       /* 0x8303025E */
    ZV_DIR_DIR_ALREADY_EXIST, /* 0x8303025F */
    ZV_DIR_DIR_NOT_EXIST,     /* 0x83030260 */
    ZV_FILE_ERROR_MAX = 0x83030261,
} zv_file_errcode_e;

/* ---- drive table and path rules ---- */

/* Application path to real path (`real_path`: at least 127 bytes): 0 and the
 * drive in *file_type; -1 for a bad path, an unmounted drive or NULL
 * arguments; -2 for a bad name. */
int zv_file_check_path(const char *input_path, char *real_path, uint8_t *file_type);
int zorv_file_is_name_valid(const char *file_name);
uint8_t zv_file_type_get(const char *path);
/* RFC 3986 dot-segment removal on a copy the caller frees; NULL for an empty
 * or NULL path or no memory. */
char *zorv_file_dedotdotify(const char *path);
uint8_t zorv_file_get_dir_level(const char *path);
bool zorv_file_check_path_is_mount(const char *real_path, uint8_t file_type);
/* Real path to application path; *type_name_length: buffer size in, length
 * written plus one out. */
int zv_file_path_type_convert(const char *path_name, char *type_name, uint32_t *type_name_length);
const char *zv_get_Letter_by_path(const char *path);
bool zv_file_check_support_sfs(const char *real_path, int fd);
int zv_file_get_mode(const char *mode);
uint32_t zv_fs_errocode_get(void);
int zv_filesys_get_state(zstat_vfs *state, const char *path);

/* ---- operations ---- */

ZFILE zv_fopen(const char *name, const char *mode);
ZFILE zv_fopen_ex(const char *name, const char *mode, uint32_t size);
ZFILE zv_open(const char *name, int flags);
ZFILE zv_open_ex(const char *name, int flags, bool real, uint32_t size);
int zv_fclose(ZFILE fd);
int zv_fread(void *buffer, size_t size, size_t num, ZFILE fd);
int zv_fwrite(const void *buffer, size_t size, size_t num, ZFILE fd);
int zv_fseek(ZFILE fd, long offset, int origin);
int zv_ftell(ZFILE fd);
int zv_frewind(ZFILE fd);
int zv_fstat(ZFILE fd, struct stat *st);
int zv_stat(const char *name, struct stat *st);
int zv_fsize(ZFILE fd);
int zv_file_exist(const char *name);
int zv_ftruncate(ZFILE fd, long length);
int zv_truncate(const char *name, long length);
int zv_fsync(ZFILE fd);
int zv_ferror(ZFILE fd);
int zv_fputc(int ch, ZFILE fd);
int zv_fputs(const char *text, ZFILE fd);
int zv_fgetc(ZFILE fd);
char *zv_fgets(char *str, int n, ZFILE fd);
int zv_fprintf(ZFILE fd, const char *format, ...);
int _zv_fprintf(ZFILE fd, const char *format, va_list ap);
int zv_fscanf(ZFILE fd, const char *format, ...);
int _zv_fscanf(ZFILE fd, const char *format, va_list ap);
int zv_remove(const char *name);
int zv_rename(const char *old_name, const char *new_name);
int zv_mkdir(const char *path, uint32_t mode);
ZDIR *zv_opendir(const char *path);
int zv_closedir(ZDIR *dir);
zdirent *zv_readdir(ZDIR *dir);
long zv_telldir(ZDIR *dir);
int zv_seekdir(ZDIR *dir, long offset);
int zv_rewinddir(ZDIR *dir);
int zv_rmdir(const char *path);
int zv_rmdir_ex(const char *path);
int64_t zv_fs_free_size(const char *name);
int64_t zv_fs_total_size(const char *name);
int64_t zv_fs_free_size_by_fd(ZFILE fd);

/* Drive reserves kept back from every free and total size. */
#define ZV_FILE_FLASH_RESERVE 84992
#define ZV_FILE_FLASH_RESERVE_LOW 78848
#define ZV_FILE_EFS_RESERVE 68608
#define ZV_FILE_EFS_RESERVE_LOW 62464
/* A write may exceed the free size reported by this much. */
#define ZV_FILE_WRITE_SLACK 3072

/* ---- NV items ---- */

#define ZV_NVM_DIR "/zvconfig/"
#define ZV_CUST_NVM_NAME "cust_nvm.nv"
#define ZV_CUST_NVM_MAX 1024
#define ZV_FAC_CUST_NVM_FILE "/factory/fac_cust_nvm.nv"
#define ZV_FAC_CUST_NVM_MAX 2000
#define ZV_FAC_VSIM_NVM_FILE "/factory/fac_vsim_nvm.nv"
#define ZV_FAC_VSIM_NVM_MAX 16384
#define ZV_FAC_NVITEM_MAX 10

typedef struct {
    uint16_t fac_nvitem_count;
    uint16_t fac_nvitem_length[ZV_FAC_NVITEM_MAX];
    uint16_t fac_nvitem_reserved[13];
} zv_fac_nvitem_t;
OSI_STATIC_ASSERT(sizeof(zv_fac_nvitem_t) == 48, "factory item header is 48 bytes");

int zv_nvm_fwrite(const char *name, const void *buffer, size_t size, size_t num);
int zv_nvm_fread(const char *name, void *buffer, size_t size, size_t num);
int zv_nvm_exist(const char *name);
int zv_nvm_remove(const char *name);
int zv_cust_nvm_fwrite(const void *buffer, size_t size, size_t num);
int zv_cust_nvm_fread(void *buffer, size_t size, size_t num);
int zv_fac_cust_nvm_fwrite_internal(const void *buffer, size_t size, size_t num);
int zv_fac_cust_nvm_fread_internal(void *buffer, size_t size, size_t num);
int zv_fac_cust_nvm_fread(uint8_t id, void *buffer, size_t size, size_t num);
int zv_fac_vsim_nvm_fwrite(const void *buffer, size_t size, size_t num);
int zv_fac_vsim_nvm_fread(void *buffer, size_t size, size_t num);

/* ---- open-file registry ---- */

typedef struct zv_file_open_list_s {
    char file_name[137];
    int file_open_mode;
    int fd;
    bool is_sfs;
    char real_path[ZV_FILE_REAL_PATH_MAX + 1]; /* what the name converted to */
    struct zv_file_open_list_s *next;
} zv_file_open_list_t;

int zv_fs_file_open(const char *name, const char *real_path, int flags, zv_file_open_list_t *entry);
int zv_fs_file_close(ZFILE fd);
/* By descriptor (name NULL) or by name: a copy of the entry; 0 or -1. */
int zv_get_file_info(ZFILE fd, const char *name, zv_file_open_list_t *info);
int zv_file_get_mode_by_fd(ZFILE fd);
int zv_open_file_get_cnt(void);
int zv_open_file_get_info(int pos, zv_file_open_list_t *info);
int zv_file_is_opened(const char *name);
int zv_file_is_opened_by_fd(ZFILE fd);
const char *zv_get_file_name_by_fd(ZFILE fd);
int zv_fs_file_stat(const char *name, const char *real_path, struct stat *st);
int zv_open_file_init(void);
void zv_file_sys_handle(void);
/* Power-down: closes every registered file (secure files are finished). */
void zv_file_close_all(void);

OSI_EXTERN_C_END

#endif
