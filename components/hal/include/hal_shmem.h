/* Memory regions shared with the modem processor.
 *
 * The modem's build describes them in the file "/modem/mem_index_list": an
 * array of 32-byte records. At start-up the list is loaded and copied into
 * its own region ("mem_index_list"), where the modem reads it too; lookups
 * go to that copy. Before the modem starts, the access rights of this
 * processor to the shared memory are set from it. */
#ifndef HAL_SHMEM_H
#define HAL_SHMEM_H

#include "hal_chip.h"
#include "osi_compiler.h"

#define HAL_SHMEM_LIST_PATH "/modem/mem_index_list"
#define HAL_SHMEM_LIST_MAX_SIZE 4096u
#define HAL_SHMEM_NAME_SIZE 20u

/* Region flags. */
#define HAL_SHMEM_FLAG_LOAD (1u << 0)      /* loaded when the modem starts */
#define HAL_SHMEM_FLAG_READ_ONLY (1u << 1) /* read-only for this processor */
#define HAL_SHMEM_FLAG_LZMA (1u << 10)     /* content stored as LZMA pieces */

/* Regions every list has. */
#define HAL_SHMEM_REGION_LIST "mem_index_list"
#define HAL_SHMEM_REGION_IPC "ap_cp_sm"
#define HAL_SHMEM_REGION_CP_IMAGE "cp.bin"
#define HAL_SHMEM_REGION_PSM_NV "psm_nv.bin"
#define HAL_SHMEM_REGION_AP_RAM "ap.bin"

/* The IPC control area in SRAM. */
#define HAL_SHMEM_IPC_CTRL_ADDRESS 0x00802000u
#define HAL_SHMEM_IPC_CTRL_SIZE 0x1000u
/* External RAM below this belongs to the modem and the shared regions. */
#define HAL_SHMEM_MODEM_RAM_SIZE CONFIG_MODEM_RAM_SIZE

OSI_EXTERN_C_BEGIN

/* One region (little-endian, as the modem writes it). */
typedef struct {
    char name[HAL_SHMEM_NAME_SIZE]; /* NUL within the 20 bytes */
    uint32_t address;
    uint32_t size;
    uint32_t flags; /* HAL_SHMEM_FLAG_* */
} halShmemRegion_t;

OSI_STATIC_ASSERT(sizeof(halShmemRegion_t) == 32, "a region record is 32 bytes");
OSI_STATIC_ASSERT(offsetof(halShmemRegion_t, address) == 20, "address at byte 20");
OSI_STATIC_ASSERT(offsetof(halShmemRegion_t, size) == 24, "size at byte 24");
OSI_STATIC_ASSERT(offsetof(halShmemRegion_t, flags) == 28, "flags at byte 28");

/* The loaded list (in the "mem_index_list" region) and its length. */
extern const halShmemRegion_t *gMemIndexListAddress;
extern uint32_t gMemIndexListCount;

/* The files the region list and the modem's images are read from (under
 * "/modem"), through the file system's layer, which names them at start-up:
 * `size` gives a file's size in bytes, negative when it is missing; `read`
 * reads its first `size` bytes into `buf`: the bytes read, negative on
 * failure. Without them (NULL) every file reads as missing. */
typedef struct halFileReader {
    int (*size)(const char *path);
    int (*read)(const char *path, void *buf, uint32_t size);
} halFileReader_t;
void halSetFileReader(const halFileReader_t *reader);
/* The reader named last, or NULL. */
const halFileReader_t *halFileReader(void);

/* Loads the list; true only on the first successful load. */
bool halShareMemRegionLoad(void);
/* The region whose name equals the first 20 characters of `name`; NULL when
 * none (or nothing is loaded). */
const halShmemRegion_t *halShmemGetRegion(const char *name);
/* The region that starts at `address`, or NULL. */
const halShmemRegion_t *halShmemGetRegionByAddr(uint32_t address);
/* The number of regions, the list through `regions` (may be NULL). */
uint32_t halShmemGetAllRegions(const halShmemRegion_t **regions);
/* Sets this processor's access to the shared memory before the modem runs. */
void halShmemUpdateRamAccess(void);

OSI_EXTERN_C_END

#endif
