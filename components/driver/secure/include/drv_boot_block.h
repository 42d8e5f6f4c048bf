/* The boot area of the internal flash (its first 64 KiB, offsets from the
 * start of the flash) and the boot block's encryption under the chip's own
 * key, as the boot ROM reads them.
 *
 * The boot block (the platform's boot loader) starts at 0 with a 16-byte
 * head {magic "BOOT", body size, CRC-32 of the body, 0} and its body, in at
 * most DRV_BOOT_BLOCK_MAX_SECTORS 4 KiB sectors. Provisioning encrypts the
 * sectors the block takes (AES-128, each 16-byte block on its own) with a key
 * the chip derives from its unique id, and does it so that a power cut at any
 * flash operation leaves a block the ROM can start:
 *
 * 1. the marker sector is erased, the encrypted sectors are written to the
 *    staging sectors and read back;
 * 2. the "staged" record goes into the marker sector: from then on the ROM
 *    starts the staging copy (it checks the copy's CRC-32);
 * 3. the block's own sectors are rewritten with the encrypted copy;
 * 4. the "done" record goes into the marker sector: the ROM starts the
 *    block's own, now encrypted, sectors.
 *
 * A record counts only when its check word (CRC-32 of the three words
 * before it) matches, so a record cut short while it was being programmed
 * counts as absent. Without a valid "staged" record the block's sectors are
 * plain. Provisioning again after a cut goes on from the records it finds. */
#ifndef DRV_BOOT_BLOCK_H
#define DRV_BOOT_BLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DRV_BOOT_AREA_SIZE 0x10000u
#define DRV_BOOT_SECTOR_SIZE 0x1000u
#define DRV_BOOT_BLOCK_MAX_SECTORS 6u
#define DRV_BOOT_STAGING_OFFSET 0x6000u
#define DRV_BOOT_MARKER_OFFSET 0xF000u
#define DRV_BOOT_MARKER_DONE_OFFSET 0xF100u /* its own page */

#define DRV_BOOT_BLOCK_MAGIC 0x544F4F42u     /* "BOOT" */
#define DRV_BOOT_MARKER_STAGED 0x44474153u   /* "SAGD" */
#define DRV_BOOT_MARKER_DONE 0x454E4F44u     /* "DONE" */

typedef struct {
    uint32_t magic; /* DRV_BOOT_BLOCK_MAGIC */
    uint32_t size;  /* body bytes after the head */
    uint32_t crc;   /* CRC-32 of the body */
    uint32_t reserved;
} drvBootBlockHead_t;

typedef struct {
    uint32_t magic;      /* DRV_BOOT_MARKER_STAGED or DRV_BOOT_MARKER_DONE */
    uint32_t sectors;    /* sectors of the encrypted block */
    uint32_t cipher_crc; /* CRC-32 of those sectors, encrypted */
    uint32_t check;      /* CRC-32 of the three words before */
} drvBootMarker_t;

OSI_STATIC_ASSERT(sizeof(drvBootBlockHead_t) == 16, "boot block head layout");
OSI_STATIC_ASSERT(sizeof(drvBootMarker_t) == 16, "boot marker layout");

/* Encrypts the boot block under the chip's key as above (or finishes an
 * encryption a power cut stopped). True when the block is encrypted (also
 * when it was already); false, with a plain or a staged block the ROM still
 * starts, when the chip has no unique id, there is no valid plain block,
 * or the flash refuses an operation. */
bool drvSecureReencryptBootBlock(void);

OSI_EXTERN_C_END

#endif
