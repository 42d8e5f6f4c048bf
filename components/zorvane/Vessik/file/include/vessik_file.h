/* Files of the application image: paths carry the open API's drive prefixes
 * ("UFS:", "SD:", ...); results are the open API's codes except where a
 * function says otherwise. NV records are whole files under "/zvconfig/";
 * secure data is the open API's protected store. */
#ifndef VESSIK_FILE_H
#define VESSIK_FILE_H

#include <stdarg.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zv_file.h"

OSI_EXTERN_C_BEGIN

typedef ZFILE VessikFILE;

/* 0 when the open fails for bad input, a failed open, no space or a general
 * error; other negative codes (not found) unchanged. */
VessikFILE Vessik_fopen(const char *name, const char *mode);
int Vessik_fclose(VessikFILE file);
int Vessik_fsize(VessikFILE file);
int Vessik_ftell(VessikFILE file);
int Vessik_frewind(VessikFILE file);
/* Items read; 0 at the end of the file. */
int Vessik_fread(void *buffer, size_t size, size_t count, VessikFILE file);
int Vessik_fwrite(const void *buffer, size_t size, size_t count, VessikFILE file);
int Vessik_fseek(VessikFILE file, long offset, int origin);
int Vessik_fputc(int ch, VessikFILE file);
int Vessik_fputs(const char *text, VessikFILE file);
int Vessik_fgetc(VessikFILE file);
char *Vessik_fgets(char *text, int n, VessikFILE file);
int Vessik_fprintf(VessikFILE file, const char *format, ...);
int Vessik_fscanf(VessikFILE file, const char *format, ...);
int Vessik_frename(const char *old_name, const char *new_name);
int Vessik_frmdir(const char *path);
int Vessik_fstat(const char *path, struct stat *st);
/* 0 when the directory exists already. */
int Vessik_fmkdir(const char *path, uint32_t mode);
/* A directory or a file; -1 when the path does not exist. */
int Vessik_remove(const char *path);
ZDIR *Vessik_fdiropen(const char *path);
zdirent *Vessik_fdirread(ZDIR *dir);
int Vessik_fdirclose(ZDIR *dir);
int Vessik_fstatvfs(const char *path, zstat_vfs *state);
/* Free bytes of the user file system, whatever the letter. */
int64_t Vessik_fs_free_size(const char *disk);

/* 1 when the record exists (or the check fails otherwise than "not
 * exist"), 0 when it does not. */
int Vessik_NV_File_Exist(const char *name);
/* 0 when the whole record was written or read, -1 otherwise. */
int Vessik_NV_File_Write(const char *name, const void *buffer, uint32_t size);
int Vessik_NV_File_Read(const char *name, void *buffer, uint32_t size);
int Vessik_NV_File_Delete(const char *name);

typedef struct {
    uint8_t index;
    uint8_t *pBuffer;
    uint32_t len;
} Vessik_SecureData_t;

int Vessik_Securedata_Read(Vessik_SecureData_t *data);
int Vessik_Securedata_Store(Vessik_SecureData_t *data);

OSI_EXTERN_C_END

#endif
