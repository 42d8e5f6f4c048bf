/* The secure data store: up to sixteen small records (keys, calibration,
 * identities) in the 64 KiB "SECD" area of the internal flash, outside every
 * file system, so they survive a reformat. Each record has a slot in each of
 * the sixteen 4 KiB sectors; writes move round the sectors as a ring and the
 * older copy is spent only after the new one is written, so a power cut
 * leaves a readable copy. "UFS:secdat.bin", when present, mirrors the
 * records and restores one whose flash copies are gone: its first 3944 bytes
 * are one sector's slots as the copies were last written, and after them
 * each record has a 16-byte tag (HMAC-SHA256 under a key derived from the
 * device key of the encrypted file store, ZORV_SFS_KEY_FILE) over its copy.
 * A copy is restored only with its tag, so one changed or put into the file
 * by anyone but the store is refused; a device that still uses the built-in
 * default key gets no protection against someone who has the firmware. The
 * file is not encrypted: the records are readable in it. Results are plain
 * integers: 0 or a count, -1 invalid arguments, -2 no valid copy or a flash
 * failure, -3 no memory. */
#ifndef ZV_SECUREDATA_H
#define ZV_SECUREDATA_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZV_SECDAT_AREA_OFFSET 0x4C0000
#define ZV_SECDAT_SECTOR_SIZE 4096
#define ZV_SECDAT_SECTOR_COUNT 16
#define ZV_SECDAT_RECORD_MAX 16
#define ZV_SECDAT_SECTOR_USED 3944
#define ZV_SECDAT_BACKUP_FILE "UFS:secdat.bin"
#define ZV_SECDAT_MIRROR_TAG_SIZE 16

typedef struct {
    uint8_t index;
    uint8_t version; /* 0xFF live, 0x00 spent */
    uint16_t data_len;
    uint32_t crc;
} St_SecData;
OSI_STATIC_ASSERT(sizeof(St_SecData) == 8, "copy header is 8 bytes");

/* The most data bytes record `index` (1..16) holds; 0 for another index. */
uint32_t zv_securedata_max_len(uint8_t index);
/* Offset of record `index`'s slot within a sector (and the backup file). */
uint32_t zv_securedata_slot_offset(uint8_t index);
/* Offset of record `index`'s tag within the backup file. */
uint32_t zv_securedata_mirror_tag_offset(uint8_t index);

int zv_securedata_store(uint8_t index, const uint8_t *pdata, uint32_t len);
int zv_securedata_read(uint8_t index, uint8_t *pBuffer, uint32_t len);

OSI_EXTERN_C_END

#endif
