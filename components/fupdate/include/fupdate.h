/* Firmware-update packages.
 *
 * An update arrives as a package file. This side checks that the package fits
 * the installed software and the free space, separates and verifies its
 * signature, marks it ready for the boot stage (which applies it before the
 * next start, outside this system), reports its contents and versions, and
 * notices the first boot after an update.
 *
 * Package layout (little-endian): the header fupdatePack_t, the two version
 * strings of `ver_name_size` bytes each, then `bulk_count` bulks, each a
 * 32-bit type and its fields (file names stored with their NUL, `fname_size`
 * a multiple of 4). Data that bulks point to (bundles of 8 bytes: offset into
 * the package, size; plain and inserted files: `comp_offset`, `comp_size`)
 * follows the bulks. Data is stored as it is to be written (`comp_size`
 * equals the new size). A signed package ends with the 608-byte signature
 * block of secure boot (drv_secure.h) over everything before it. */
#ifndef FUPDATE_H
#define FUPDATE_H

#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

extern const char *gFupdatePackFileName;  /* "/fota/fota.pack" */
extern const char *gFupdateSignFileName;  /* "/fota/fota.sign" */
extern const char *gFupdateStageFileName; /* "/fota/fota.stage" */
extern const char *gFupdateTempFileName;  /* "/fota/fota.tmp" */
#define FUPDATE_DONE_FILE_NAME "/fota/fota.type"
#define FUPDATE_DIR "/fota"

/* True only during the first boot after an update. */
extern bool gfupdateStat;

typedef enum {
    FUPDATE_IND_NOT_READY = 0,
    FUPDATE_IND_READY = 1,
    FUPDATE_IND_STARTED = 2,
    FUPDATE_IND_BACK_READY = 3,
    FUPDATE_IND_FINISHED = 4,
} fupdateIndicate_t;

/* The stage context, a safe file: where the boot stage stands. `block` is
 * the number of bulks applied while STARTED. */
typedef struct {
    uint32_t ind;
    uint32_t block;
} fupdateContext_t;
OSI_STATIC_ASSERT(sizeof(fupdateContext_t) == 8, "stage context is 8 bytes");

typedef enum {
    FUPDATE_STATUS_NOT_READY = 0,
    FUPDATE_STATUS_READY = 1,
    FUPDATE_STATUS_FINISHED = 2,
} fupdateStatus_t;

typedef struct {
    uint8_t magic[8];
    uint32_t file_size;
    uint32_t pack_crc; /* CRC-32 register (crc32VariantUpdate) of bytes 16 to the end */
    uint32_t header_size;
    uint32_t tmp_file_size;
    uint32_t bulk_count;
    uint32_t block_count;
    uint32_t ver_name_size;
} fupdatePack_t;
OSI_STATIC_ASSERT(sizeof(fupdatePack_t) == 36, "package header is 36 bytes");

typedef enum {
    BULK_PATCH_RAW_FLASH = 0,
    BULK_PATCH_BLOCKED_FILE = 1,
    BULK_PATCH_PLAIN_FILE = 2,
    BULK_PATCH_REMOVE_FILE = 3,
    BULK_PATCH_INSERT_FILE = 4,
} BulkPatchType;

/* A bundle: `size` bytes at `offset` of the package. */
typedef struct {
    uint32_t offset;
    uint32_t size;
} fupdateBundle_t;
OSI_STATIC_ASSERT(sizeof(fupdateBundle_t) == 8, "bundle descriptor is 8 bytes");

/* One bulk as parsed: the fields its type has, the others 0. `name` and
 * `bundles` point into the header buffer that was parsed. */
typedef struct {
    uint32_t type;
    uint32_t size; /* bytes the bulk takes in the header */
    uint32_t flash_name;
    uint32_t base_address;
    uint32_t fname_size;
    const char *name;
    uint32_t old_file_size, old_file_crc;
    uint32_t old_size, old_crc;
    uint32_t new_size, new_crc;
    uint32_t data_block_size;
    uint32_t comp_size, comp_offset;
    uint32_t bundle_count;
    const fupdateBundle_t *bundles;
} fupdateBulk_t;

/* The parsed header: version strings and where the bulks begin. */
typedef struct {
    fupdatePack_t head;
    const char *old_version;
    const char *new_version;
    uint32_t bulk_offset;
} fupdatePackInfo_t;

typedef enum {
    FUPDATE_CONTENT_INVALID = -1,
    FUPDATE_CONTENT_OTHERS = 0,
    FUPDATE_CONTENT_FLASH = 1,
    FUPDATE_CONTENT_FILE_UPDATE = 2,
    FUPDATE_CONTENT_FILE_REMOVE = 3,
    FUPDATE_CONTENT_FILE_INSERT = 4,
} fupdateContentType_t;

typedef struct {
    int type; /* fupdateContentType_t */
    int size;
    uint32_t name_size;
    char *name;
} fupdatePackContent_t;

typedef struct {
    int total_block_count;
    int pack_tmp_fsize;
    int current_tmp_fsize;
    int flash_calc;
    int block_size;
    int max_block_count;
    char mount_point[16];
    int mp_length;
} SpaceSize_t;

#define FUPDATE_SIG_SIZE 608u
#define FUPDATE_BLOCKED_MAX 1000u

fupdateStatus_t fupdateGetStatus(void);
/* Checks the package (and its signature) and marks it ready. */
bool fupdateSetReady(const char *curr_version);
void fupdateInvalidate(bool removePack);
/* Heap copies of the package's versions (caller frees). */
bool fupdateGetVersion(char **old_version, char **new_version);
/* Entries for the file bulks outside "/modem/"; 0 (list NULL) when none, -1
 * on failure. The caller frees each name and the array. */
int fupdateGetPackContent(fupdatePackContent_t **list);
int fupdateGetRequiredSpace(void);
bool fupdateIsTmpSpaceEnough(void);
/* Splits an appended signature off into the signature file and, with secure
 * boot on, verifies the package against it. */
bool fupdateCheckSignedPack(void);
/* The check the boot stage makes on the bytes it is about to install: with
 * secure boot on, the `size` package bytes must verify against the
 * signature file with the key fused into efuse; with it off there is no key
 * to check against, and the package's own checks are all there is. */
bool fupdateCheckPackSignature(const void *pack, uint32_t size);
void fupdateInitBootAfterFota(void);

/* ---- helpers, also used by the boot stage's model ---- */

/* Parses `size` header bytes: the version strings must be terminated within
 * `ver_name_size` bytes and the bulks must begin inside the header. */
bool fupdateParsePack(const void *header, uint32_t size, fupdatePackInfo_t *info);
/* Parses the bulk at `data` (`avail` bytes left in the header). False for an
 * unknown type, a field beyond `avail`, an empty, unterminated or unsafe name
 * (see fupdateNameAllowed), a blocked file with `data_block_size` 0 or too
 * many pieces, or bundles beyond the header. */
bool fupdateParseBulk(const void *data, uint32_t avail, fupdateBulk_t *bulk);
/* An update target's name: absolute, shorter than the VFS path limit, no
 * empty, "." or ".." component, and outside the package's own folder. */
bool fupdateNameAllowed(const char *name);
/* "<name>.NNN" into `out` (VFS path size); false when it does not fit. */
bool fupdateBlockedFname(char *out, size_t out_size, const char *name, unsigned index);
bool fupdateCheckFileSizeCrc(const char *fname, uint32_t size, uint32_t crc, uint32_t crc_offset);
bool fupdateCheckPlainFileSizeCrc(const fupdateBulk_t *bulk);
bool fupdateCheckBlockedFileSizeCrc(const fupdateBulk_t *bulk);
bool fupdateCheckFlashCrc(uint32_t flashName, uint32_t base, uint32_t size, uint32_t crc);
bool fupdateReadContext(fupdateContext_t *ctx);
bool fupdateWriteContext(const fupdateContext_t *ctx);
/* The last `size` bytes of the package. */
bool fupdateGetPackData(void *data, uint32_t size);
/* The package's CRC register over `length` bytes from byte 16 of the open
 * file `fd`. */
bool fupdatePackCrc(int fd, uint32_t file_size, uint32_t *crc);
int fupdateMapBlockCount(int size, int block_size);

OSI_EXTERN_C_END

#endif
