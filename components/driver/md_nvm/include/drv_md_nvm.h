/* The modem's NV requests (IPC channel 4) and the diagnostic tap on the
 * modem's AT channel (IPC channel 1).
 *
 * The modem names an NV item by the shared-memory region that holds its
 * working copy; "md_nvm" serves the request through the modem NV store and
 * answers with the record sent back, para1 = 0 for success or 1 for failure.
 * Every address and size the modem gives is bounded by the region it names
 * (or by "ap_cp_sm" for the write-by-id request) before anything is read
 * or written there.
 *
 * Calibration commands of the PC tool travel the same channel: they come
 * from the diag channel and their answers go back to it. The diag channel
 * is not part of this build yet: it calls drvNvmSendCalibCmd when it joins,
 * and answers reach it through diagOutputPacket2 (declared here until its
 * own header exists); without it an answer is traced and dropped. */
#ifndef DRV_MD_NVM_H
#define DRV_MD_NVM_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DRV_NVM_CMD_READ 3u
#define DRV_NVM_CMD_WRITE 4u
#define DRV_NVM_CMD_CALIB 5u
#define DRV_NVM_CMD_WRITE_BY_ID 6u
#define DRV_NVM_CMD_CLEAN_RELOAD 7u
#define DRV_NVM_RESULT_OK 0u
#define DRV_NVM_RESULT_FAILED 1u

#define DRV_NVM_THREAD_PRIORITY 24u
#define DRV_NVM_THREAD_STACK 8192u
#define DRV_NVM_THREAD_EVENTS 32u

/* The diag packet head of a calibration command (the diag channel's
 * diagMsgHead_t): sequence number, length of head and data, type, subtype. */
typedef struct {
    uint32_t seq_num;
    uint16_t len;
    uint8_t type;
    uint8_t subtype;
} drvNvmDiagHead_t;
OSI_STATIC_ASSERT(sizeof(drvNvmDiagHead_t) == 8, "diag head is 8 bytes");

/* Opens channel 4 and starts "md_nvm" (stage 3, before the modem runs);
 * a channel that cannot be opened is fatal. */
void drvNvmIpcInit(void);

/* Forwards a calibration command (head followed by len - 8 data bytes)
 * through the region "psm_nv.bin"; a missing or too small region is fatal. */
void drvNvmSendCalibCmd(const drvNvmDiagHead_t *cmd);

/* Opens channel 1 for the diagnostic tap; the result carries no meaning. */
int ipc_at_init(void);

/* The diag channel's packet output (absent until it is built). */
bool diagOutputPacket2(const drvNvmDiagHead_t *head, const void *data, uint32_t size) OSI_WEAK;

OSI_EXTERN_C_END

#endif
