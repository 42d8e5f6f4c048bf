/* Bluetooth test commands. */
#ifndef ATS_BT_H
#define ATS_BT_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

/* Every form: +CME ERROR: 3. */
void atCmdHandleVTBTCTRL(zv_at_cmd_t *cmd);
/* Any form: the sub-command's reply, then OK or ERROR. */
void atCmdHandle_VTBTTEST(zv_at_cmd_t *cmd);
void atCmdHandle_VTBLETEST(zv_at_cmd_t *cmd);

OSI_EXTERN_C_END

#endif
