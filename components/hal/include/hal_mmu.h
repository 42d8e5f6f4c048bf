/* The memory map as the MMU sees it: translation tables, access kinds and
 * the table of valid hardware ranges.
 *
 * Memory map: on-chip ROM 0x00000000..0x007FFFFF; SRAM 0x00800000..0x0083FFFF
 * (device space from 0x00880000 up to 0x008FFFFF); peripheral registers
 * 0x00900000..0x5FFFFFFF; flash window 0x60000000..0x7FFFFFFF; external RAM
 * 0x80000000..0x80FFFFFF, whose lower 0x980000 bytes belong to the modem and
 * the regions shared with it.
 *
 * Tables (ARMv7-A short descriptors, access-flag model): a 4096-entry first
 * level of 1 MiB sections, and 256-entry second levels of 4 KiB pages for
 * the first MiB, for SRAM and for each MiB of external RAM. */
#ifndef HAL_MMU_H
#define HAL_MMU_H

#include "hal_chip.h"
#include "osi_compiler.h"

/* Access kinds. */
#define HAL_MMU_ACCESS_CACHE_RWX 0     /* normal write-back, read/write, executable */
#define HAL_MMU_ACCESS_CACHE_RX 1      /* normal write-back, read-only, executable */
#define HAL_MMU_ACCESS_CACHE_R 2       /* normal write-back, read-only */
#define HAL_MMU_ACCESS_UNCACHE_RWX 3   /* normal non-cacheable, read/write, executable */
#define HAL_MMU_ACCESS_UNCACHE_RX 4    /* normal non-cacheable, read-only, executable */
#define HAL_MMU_ACCESS_UNCACHE_R 5     /* normal non-cacheable, read-only */
#define HAL_MMU_ACCESS_DEVICE_RW 6     /* strongly ordered, read/write */
#define HAL_MMU_ACCESS_DEVICE_R 7      /* strongly ordered, read-only (sections: read/write) */
/* Any kind above 7 makes the range fault. */

#define HAL_MMU_L1_ENTRIES 4096u
#define HAL_MMU_L2_ENTRIES 256u
#define HAL_MMU_EXTRAM_TABLES 16u

/* The tables, in the MMU area of external RAM: the first level, then the
 * second levels for the first MiB, SRAM and the 16 MiB of external RAM. */
#define gHalMmuTableL1 ((uint32_t *)(uintptr_t)CONFIG_MMU_L1_TABLE_ADDRESS)
#define gHalMmuTableL2Rom ((uint32_t *)(uintptr_t)CONFIG_MMU_L2_AREA_ADDRESS)
#define gHalMmuTableL2Sram (gHalMmuTableL2Rom + HAL_MMU_L2_ENTRIES)
#define gHalMmuTableL2ExtRam (gHalMmuTableL2Sram + HAL_MMU_L2_ENTRIES) /* 16 tables */

OSI_EXTERN_C_BEGIN

/* One valid hardware range [start, end]. */
typedef struct {
    uint32_t start;
    uint32_t end;
} halHwMapRange_t;
extern const halHwMapRange_t gHwMap[8];

/* Builds the tables (start-up stage 1) and invalidates the TLB. */
void halMmuCreateTable(void);
/* Within SRAM (0x00800000..0x008FFFFF) or external RAM: every 4 KiB page
 * touched by [start, start + size). Elsewhere the range must be 1 MiB
 * aligned in start and size (anything else stops the system). */
void halMmuSetAccess(uint32_t start, uint32_t size, uint32_t access);
/* Page 0 without access (enable) or readable (to reach the boot ROM's table). */
void halMmuSetNullProtection(bool enable);
/* Invalidates the whole TLB with the barriers around it. */
void halMmuInvalidateTlb(void);

/* True when one row of gHwMap holds the whole range. */
bool halHwMapValid(uint32_t address, uint32_t size);
/* True inside SRAM 0x00800000..0x0083FFFF or external RAM. */
bool ISRAM(uint32_t address);

OSI_EXTERN_C_END

#endif
