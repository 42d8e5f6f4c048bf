/* The application-image loader and the export table.
 *
 * A separately built application image lives in its own flash window and
 * runs in its own RAM window. The loader checks its header, version,
 * signature (when secure boot is on) and CRC, copies and zeroes its RAM
 * sections, binds its import stubs to firmware functions by tag through the
 * export table, and returns its entry points. */
#ifndef APP_IMAGE_H
#define APP_IMAGE_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

#define APP_IMAGE_MAGIC 0x41505032u /* "2PPA" */
#define APP_IMAGE_HEADER_SIZE 128u
#define APP_IMAGE_SECTION_COUNT 6
#define APP_IMAGE_FLASH_START 0x60260000u
#define APP_IMAGE_FLASH_END 0x60340000u
#define APP_IMAGE_RAM_START 0x80EC0000u
#define APP_IMAGE_RAM_END 0x80FC0000u
/* Bytes after the image covered by its embedded signature. */
#define APP_IMAGE_SIGNATURE_SIZE 608u

enum {
    APP_SECTION_IGNORE = 0,
    APP_SECTION_COPY = 1,
    APP_SECTION_STUB = 2,
    APP_SECTION_ZERO = 3,
    APP_SECTION_XIP = 4,
};

typedef struct {
    uint32_t type;
    uint32_t offset; /* into the image */
    uint32_t size;
    uint32_t lma;    /* load address in RAM */
} appImageSection_t;

typedef struct {
    uint32_t magic;
    uint32_t image_size;
    uint32_t image_crc;
    uint32_t stub_version; /* major << 16 | minor */
    uint32_t enter;
    uint32_t exit;
    uint32_t get_param;
    uint32_t set_param;
    appImageSection_t sections[APP_IMAGE_SECTION_COUNT];
} appImageHeader_t;

typedef struct appImageHandler {
    void (*enter)(void *param);
    void (*exit)(void);
    bool (*get_param)(uint32_t id, void *value);
    bool (*set_param)(uint32_t id, const void *value);
} appImageHandler_t;

typedef struct {
    uint32_t tag;
    uint32_t address;
} appImageExport_t;

/* The export table, sorted by tag (generated from exports.list). */
extern const appImageExport_t gCoreApiTable[];
extern const uint32_t gCoreApiCount;
extern const uint32_t gCoreExportVersion;

/* Checks and loads the image at `address`; fills `handler` on success only. */
bool appImageFromMem(const void *address, appImageHandler_t *handler);
/* Binds an import-stub table of `size` bytes from `stub` into `dest`; false
 * as soon as one tag is not exported. */
bool appImageLoadStub(const void *stub, void *dest, uint32_t size);
/* The exported address of `tag`, or 0. */
uint32_t appImageExportFind(uint32_t tag);

OSI_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(appImageHeader_t) == APP_IMAGE_HEADER_SIZE, "image header is 128 bytes");
#endif

#endif
