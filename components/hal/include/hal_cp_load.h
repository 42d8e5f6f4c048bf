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

/* True when the release sequence ran: the modem's entry region ("cp.bin")
 * was loaded and the modem left reset. False when no region list is
 * loaded, it is empty, or the entry region could not be loaded (the modem
 * then stays in reset). Fatal faults of the image (an unreadable or corrupt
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
