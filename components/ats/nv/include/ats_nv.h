/* NV and calibration commands. Reads are open; what writes the modem's NV
 * blocks or update flags or the RF calibration is taken only where the
 * debug tools may change the module (drvDebugWriteAllowed: a production or
 * debug boot, or the unlock setting), else +CME ERROR: 3. Offsets, addresses
 * and lengths must stay inside the NV block or the calibration area. */
#ifndef ATS_NV_H
#define ATS_NV_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleNVPC(zv_at_cmd_t *cmd);
void atCmdHandleNVGV(zv_at_cmd_t *cmd);
void atCmdHandleSSIT(zv_at_cmd_t *cmd);
void atCmdHandleRFCALIB(zv_at_cmd_t *cmd);
void atCmdHandleCFGNVUPFLAG(zv_at_cmd_t *cmd);
void atCmdHandleSIMLOCKTEST(zv_at_cmd_t *cmd);
void atCmdHandleCALIBINFO(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
