/* Loading and releasing the modem processor.
 *
 * halCpLoad fills every region of the shared-memory list that is marked for
 * loading: NV items from the modem NV store, files under "/modem" (plain, or
 * LZMA pieces "<name>.000", "<name>.001", ...), checks the signed images
 * when secure boot is on, passes the IMS NV items, writes the boot mode and
 * releases the modem from reset. Every region written must lie in the
 * modem's part of external RAM, outside the region list and the IPC area:
 * a list entry that points elsewhere is refused, never written. */
#ifndef HAL_CP_LOAD_H
#define HAL_CP_LOAD_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define HAL_CP_MODEM_DIR "/modem"
#define HAL_CP_IMS_DELTA_FILE "/modem/nvm/ims_delta_nv.bin"
/* Buffers of one LZMA piece: its file and what it unpacks to. */
#define HAL_CP_PIECE_BUFFER_SIZE (128u * 1024u)
#define HAL_CP_IMS_ITEM_COUNT 7u

/* One IMS item as the modem finds it (the information area). */
typedef struct {
    uint32_t address;
    uint32_t size;
} halCpImsNvInfo_t;

/* What the load takes from the layers above, named at start-up with
 * halCpLoadSetHooks (the files through halSetFileReader, hal_shmem.h). All
 * are set. Without them (or with one missing) the signatures could not be
 * checked, so halCpLoad loads nothing and keeps the modem in reset. */
typedef struct halCpLoadHooks {
    /* The modem NV store: reads item `nvid` (NULL `buf`: its size), as
     * nvmReadItem; the item a region's name stands for, or -1. */
    int (*nv_read)(unsigned nvid, void *buf, unsigned size);
    int (*nv_id_of_file)(const char *name);
    /* Secure boot, and the check of a signed image's embedded signature. */
    bool (*secure_boot_enabled)(void);
    bool (*signature_ok)(const void *image, uint32_t size);
    /* The IPC area's IMS NV: the delta area, the information area after it,
     * and the report of the delta file's copy. */
    uint32_t (*delta_nv_address)(void);
    uint32_t (*ims_nv_address)(void);
    void (*set_delta_nv)(uint32_t address, uint32_t size);
    /* Reads the IMS delta file (plain or compressed) into `buf` (NULL: its
     * size): the bytes, or -1. */
    int (*read_ims_delta)(const char *path, void *buf, int size);
    /* The model's features. */
    bool (*volte_enabled)(void);
    bool (*vbat_rf_switch)(void);
} halCpLoadHooks_t;
void halCpLoadSetHooks(const halCpLoadHooks_t *hooks);

/* True when the release sequence ran: the modem's entry region ("cp.bin")
 * was loaded and the modem left reset. False when no hooks are named, no
 * region list is loaded, it is empty, or the entry region could not be
 * loaded (the modem then stays in reset). Fatal faults of the image (an unreadable or corrupt
 * piece, a failed signature) panic. */
bool halCpLoad(void);

/* The modem's control register: it changes once the modem runs. */
uint32_t halCpControl(void);

/* Reads IMS item `nvid` into `buf` (at most `size` bytes): the bytes read,
 * 0 or negative when absent or failing. */
int readImsNvBuf(unsigned nvid, void *buf, unsigned size);
/* True for the IMS items 2048, 2049, 2067 and 2160..2163. */
bool prvCheckImsNV(unsigned nvid);

OSI_EXTERN_C_END

#endif
