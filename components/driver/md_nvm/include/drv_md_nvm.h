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
 * from the diag channel (drvNvmSendCalibCmd) and their answers go back to it
 * through diagOutputPacket2; an answer that cannot be sent is traced and
 * dropped. */
#ifndef DRV_MD_NVM_H
#define DRV_MD_NVM_H

#include <stdint.h>

#include "diag.h"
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

/* The diag packet head of a calibration command: the diag channel's head. */
typedef diagMsgHead_t drvNvmDiagHead_t;

/* Opens channel 4 and starts "md_nvm" (stage 3, before the modem runs);
 * a channel that cannot be opened is fatal. */
void drvNvmIpcInit(void);

/* Forwards a calibration command (head followed by len - 8 data bytes)
 * through the region "psm_nv.bin"; a missing region is fatal, a command
 * larger than the region is answered as a bad command. */
void drvNvmSendCalibCmd(const drvNvmDiagHead_t *cmd);

/* Opens channel 1 for the diagnostic tap; the result carries no meaning. */
int ipc_at_init(void);


OSI_EXTERN_C_END

#endif
