/* Flash translation layer: a window of SPI NOR flash as a block device of
 * small logical blocks that can be rewritten at will.
 *
 * NOR flash only clears bits, and sets them again only by erasing a whole
 * erase block, so every logical block write goes out of place into a fresh
 * physical page stamped with the logical block number and a 16-bit sequence
 * number; the page it replaces is deleted in place by programming its 8-byte
 * tail to zero. One erase block is always kept free: when no fresh page is
 * left, the layer erases it and moves into it the still-valid pages of the
 * least-worn erase block that holds deleted pages. The map from logical block
 * to page lives in RAM and is rebuilt at creation by scanning every page.
 *
 * Terms: an erase block (eb) is the flash's erase unit; a physical block or
 * page (pb) is the program unit of this layer; a logical block (lb) is what
 * the block device offers, `pb_size` - 12 bytes.
 *
 * On-flash page (little-endian, offsets from the start of the page):
 *   0            head: bits 0-7 geometry check byte, bits 8-31 erase count
 *                of the erase block holding the page
 *   4            data, pb_size - 12 bytes
 *   pb_size - 8  seq: sequence number of this copy of the logical block
 *   pb_size - 6  lb: logical block number
 *   pb_size - 4  crc: CRC-32 of bytes 0 .. pb_size - 5, never 0 nor
 *                0xFFFFFFFF (a computed 0 is stored as 1, all ones as
 *                0x7FFFFFFF), so an erased or deleted tail never passes
 * A deleted page has its 8 tail bytes programmed to zero; an erase block
 * whose first head word is 0 is quick-initialised (formatted, all deleted). */
#ifndef FLASH_BLOCK_DEVICE_H
#define FLASH_BLOCK_DEVICE_H

#include "osi_compiler.h"
#include "block_device.h"
#include "drv_spiflash.h"

OSI_EXTERN_C_BEGIN

/* Page and logical block numbers. */
typedef uint16_t fbdevIndex_t;
#define FBDEV_INDEX_NONE ((fbdevIndex_t)0xFFFF)

typedef uint16_t fbdev2Seq_t;

/* Version of the on-flash format, first word of the geometry record. */
#define FBDEV2_VERSION 0x00020000u
/* Greatest erase count a head can carry; a larger field (an erased head
 * reads 0xFFFFFF) is not a written head. */
#define FBDEV2_ERASE_COUNT_MAX 0xF00000u
/* Bytes of each page that are not logical block data (head and tail). */
#define FBDEV2_PAGE_OVERHEAD 12u

/* First word of every page. */
typedef struct fbdev2BlockHead {
    uint32_t geom_erase_count; /* bits 0-7 geometry byte, 8-31 erase count */
} fbdev2BlockHead_t;
OSI_STATIC_ASSERT(sizeof(fbdev2BlockHead_t) == 4, "page head is 4 bytes");

/* Last 8 bytes of every page. */
typedef struct fbdev2BlockTail {
    fbdev2Seq_t seq;
    uint16_t lb;
    uint32_t crc;
} fbdev2BlockTail_t;
OSI_STATIC_ASSERT(sizeof(fbdev2BlockTail_t) == 8, "page tail is 8 bytes");
OSI_STATIC_ASSERT(offsetof(fbdev2BlockTail_t, seq) == 0, "seq at tail byte 0");
OSI_STATIC_ASSERT(offsetof(fbdev2BlockTail_t, lb) == 2, "lb at tail byte 2");
OSI_STATIC_ASSERT(offsetof(fbdev2BlockTail_t, crc) == 4, "crc at tail byte 4");

/* The record whose CRC-8/ROHC is the geometry check byte, as five
 * little-endian words. Pages written under another geometry of the same
 * window carry another byte and are not taken as valid. */
typedef struct fbdev2Geom {
    uint32_t version; /* FBDEV2_VERSION */
    uint32_t phys_start;
    uint32_t phys_size;
    uint32_t eb_size;
    uint32_t pb_size;
} fbdev2Geom_t;
OSI_STATIC_ASSERT(sizeof(fbdev2Geom_t) == 20, "geometry record is 20 bytes");
OSI_STATIC_ASSERT(offsetof(fbdev2Geom_t, pb_size) == 16, "pb_size is the fifth word");

/* State of a page, two bits per page in RAM. The classification of a page
 * read from flash has three more results, never stored. */
typedef enum fbdev2PbStatus {
    FBDEV2_PB_ST_VALID = 0,    /* holds the current copy of a logical block */
    FBDEV2_PB_ST_DELETED = 1,  /* reusable only after its erase block is erased */
    FBDEV2_PB_ST_WRITABLE = 2, /* erased and not written since */
    FBDEV2_PB_ST_INVALID = 3,
    FBDEV2_PB_ST_QUICKINIT = 16,
    FBDEV2_PB_ST_EB_INVALID = 17,
} fbdev2PbStatus_t;

/* The window [phys_start, phys_start + phys_size) of `flash` as a block
 * device of `block_size` - 12 byte blocks (`block_size` is the page size,
 * `phys_erase_size` the erase block size). The map is rebuilt by scanning
 * the window. NULL for a bad geometry, a window beyond the flash, no memory,
 * or a window without a free erase block. A read-only device never programs
 * nor erases the flash. */
blockDevice_t *flashBlockDeviceCreateV2(drvSpiFlash_t *flash, uint32_t phys_start, uint32_t phys_size,
                                        uint32_t phys_erase_size, uint32_t block_size, bool read_only);

/* Quick-initialises every erase block of the window (programs the first
 * head word of each to zero, no erase): the next creation finds every block
 * erased. The window must have no live device. False for a bad geometry or
 * a window beyond the flash. */
bool flashBlockDeviceFormatV2(drvSpiFlash_t *flash, uint32_t phys_start, uint32_t phys_size,
                              uint32_t phys_erase_size, uint32_t block_size);

OSI_EXTERN_C_END

#endif
