/* The SD card commands: +ZSDMOUNT mounts and unmounts the card at
 * "/sdcard0", +ZMKFS formats it with FAT32, +ZFTCMD="SDTest" is the
 * production check that it is mounted. */
#ifndef ATS_SD_H
#define ATS_SD_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleZSDMOUNT(atCommand_t *cmd);
void atCmdHandleZMKFS(atCommand_t *cmd);
void atCmdHandleZFTCMD(atCommand_t *cmd);

OSI_EXTERN_C_END

#endif
