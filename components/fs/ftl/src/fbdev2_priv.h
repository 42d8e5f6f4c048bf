/* Private record of a flash translation layer device. Tests include it to
 * check the RAM map against the flash. */
#ifndef FBDEV2_PRIV_H
#define FBDEV2_PRIV_H

#include "flash_block_device.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef struct fbdev2Priv {
    drvSpiFlash_t *flash;
    osiMutex_t *lock;
    bool read_only; /* no flash program or erase while set */
    uint8_t geom;   /* geometry check byte */
    uint32_t phys_start;
    uint32_t phys_size;
    uint32_t eb_size;
    uint32_t eb_count;
    /* pb_per_eb * (eb_count - 1) - 1: one erase block is the collection
     * spare, and one page lets a rewrite program the new copy before it
     * deletes the old one. */
    uint32_t lb_count;
    uint32_t pb_count;
    uint32_t pb_per_eb;
    uint32_t pb_size;
    uint32_t lb_size;
    uint32_t lb_read_count;
    uint32_t lb_write_count;
    uint32_t lb_erase_count;
    fbdevIndex_t next_use_eb; /* the spare: erased and filled by the next collection */
    uint8_t *pb_mem;          /* one page */
    fbdevIndex_t *lb2pb;      /* page of each logical block, or FBDEV_INDEX_NONE */
    uint32_t *pbstatus;       /* fbdev2PbStatus_t, two bits per page */
    uint32_t *eb_erase_count;
} fbdev2Priv_t;

/* Bytes of the two-bit page status array: pb_count / 4 rounded up to a
 * multiple of 4. */
#define FBDEV2_PBSTATUS_BYTES(pb_count) ((((pb_count) + 15u) / 16u) * 4u)

static inline unsigned fbdev2PbStatusGet(const fbdev2Priv_t *d, uint32_t pb)
{
    return (d->pbstatus[pb / 16] >> (2 * (pb % 16))) & 3u;
}

OSI_EXTERN_C_END

#endif
