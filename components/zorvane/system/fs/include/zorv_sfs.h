/* The encrypted file store behind the file API's secure files: AES-128-CBC
 * over the whole file, the plain text padded with 'u' (0x75) to whole blocks
 * and followed by one lower-case hexadecimal digit, the pad count. A file of
 * 16k + 1 bytes holds 16k - pad plain bytes.
 *
 * The key is a per-device setting (the factory file ZORV_SFS_KEY_FILE, 16
 * bytes); a device without one uses the built-in default, so files written
 * before stay readable. The IV is fixed and there is no integrity check: the
 * store hides contents from someone who reads the flash without the key, but
 * does not detect changed cipher text, and equal plain-text starts give equal
 * cipher-text starts. */
#ifndef ZORV_SFS_H
#define ZORV_SFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZORV_SFS_KEY_FILE "/factory/zsfs_key.bin"
#define ZORV_SFS_PAD_BYTE 0x75

typedef struct sfs_proc_info_s sfs_proc_info_t;

/* Creates the state list and its lock (the file API's start-up); true when
 * both exist. */
bool zorv_sfs_init(void);
/* mode 0 (read): the stored size must be 16k + 1, k >= 1; 0 or -1. */
int zorv_sfs_file_proc_info_init(int fd, int mode);
sfs_proc_info_t *zorv_sfs_file_proc_info_get(int fd);
/* At close: finishes a file written with create and truncate; 0 or -1. */
int zorv_sfs_file_proc_info_delete(int fd);
void zorv_sfs_file_proc_info_deinit(int fd, sfs_proc_info_t *info);
ssize_t sfs_write(int fd, const void *data, size_t size);
ssize_t sfs_read(int fd, void *dst, size_t size);
/* By descriptor, or (fd < 1) by application name `fname` / real `path`. */
int sfs_fstat(int fd, const char *fname, const char *path, struct stat *st);
uint8_t zorv_file_hex_to_byte(char c);

/* The store key: the device's setting, else the default. */
void zorv_sfs_get_key(uint8_t key[16]);
/* Provisions the device's key (factory file); 0 or -1. */
int zorv_sfs_set_key(const uint8_t key[16]);

OSI_EXTERN_C_END

#endif
