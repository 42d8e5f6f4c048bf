/* +CFUN: the radio of the channel's SIM on (1) or off (0, 4), and the reset
 * form (1,1). */
#ifndef ATS_CFUN_H
#define ATS_CFUN_H

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

void atCmdHandleCFUN(atCommand_t *cmd);

OSI_EXTERN_C_END

#endif
